// The compiled-code cache: code keys, the on-disk cache files, and looking code up.
//
// A code key is the SHA-256 of the cache identity (which pins the LLVM version and this
// machine's CPU name and features, computed once per process), the optimisation level, the
// target line of an ahead-of-time build, and the module itself (moduleImage: its bitcode, or
// its IR text with a pargo that can't hand over a buffer's bytes): identical modules share
// code across programs and processes, and a cache directory shared between machines never
// loads foreign code. A cache file is "<directory>/<64 hex digits>.o" holding exactly the
// object bytes. It is written under a temporary name unique to the writer (process id, thread
// id and a counter, created exclusively) and renamed into place, so a reader sees no file or a
// complete one, even when several threads of one process write the same key at once.
//
// lookupCode looks first in loadedCode (code entries of compiled module files, filled by
// whoever loads them, never emptied), then on disk; a hit on disk sets the file's times to
// now, which is what makes its modification time the time of last use for eviction
// (settings::evictCache). Eviction accounting after a write is settings::noteCacheWrite.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wuna/runtime/status.h"

struct LLVMOpaqueModule;
struct LLVMOpaqueMemoryBuffer;
typedef struct _object PyObject;

namespace wuna::driver {

struct Compiled;

// The 32-byte cache identity. The LLVM table must be loaded.
const uint8_t* cacheIdentity();

// out = SHA-256(identity, level as u32 little-endian, ["target " target "\n"], IR text).
void cacheKey(uint8_t out[32], const char* ir, size_t length, uint32_t level, const char* target,
              size_t targetLength);

// The bytes a finished module's code key is taken over. Bitcode describes the module as
// completely as its IR text does, is written about three times faster and is a sixth of the
// size to hash; every run takes the key of every module it uses, cached or not, so this is
// part of the fixed cost of a run. The text stays for a capsule without LLVMGetBufferStart or
// LLVMGetBufferSize. Exactly one of buffer and text owns bytes.
struct ModuleImage {
    const char* bytes = nullptr;
    size_t length = 0;
    LLVMOpaqueMemoryBuffer* buffer = nullptr;
    char* text = nullptr;
};

// Fills image from module (left as it is). The LLVM table must be loaded; never fails.
void moduleImage(LLVMOpaqueModule* module, ModuleImage* image);

// Releases what moduleImage made and empties image; an empty image is left alone.
void freeModuleImage(ModuleImage* image);

// The cache directory, or null when there is none (settings::cacheDirectory).
const char* cacheDirectory();

// "<directory>/<key hex>.o" on the C heap, or null exactly when there is no directory (or
// memory ran out).
char* cachePath(const uint8_t key[32]);

// The code object of a script embedded in the module, compiled as "<wuna>" (the host's
// runtime::HostApi::scriptCode). Compiling the module's scripts took about 15 ms of every
// process that used them, so the code is kept in the cache directory as
// "<directory>/<key hex>.pyc": the key's 64 hex digits, the SHA-256 of the rest, then the code
// as marshal writes it. The key is the SHA-256 of the interpreter's bytecode magic number, its
// optimisation level and the source, so another Python, another -O or another script never
// reads it. A file that is missing, damaged or unreadable is passed over (the digest is
// checked before marshal reads a byte) and the script compiled, and written when there is a
// directory. A new reference, or null with the exception of compiling. Needs the interpreter
// lock.
PyObject* scriptCode(const char* source);

// The whole regular file at path, malloc'd (not null when empty), in *bytes and *size. false
// when it can't be read, errno ENOMEM when memory ran out.
bool readFile(const char* path, uint8_t** bytes, uint64_t* size);

// Writes the bytes under path through a temporary file. 0, or an errno value; no file ever
// appears under path unless it is complete.
int writeCacheFile(const char* path, size_t length, const uint8_t* bytes, uint64_t size);

// Loaded code for the key: from loadedCode, else from the cache file. A handle (the state's
// loads count raised), or null (the engine's text, if any, left in err).
void* lookupCode(Compiled* state, const uint8_t key[32], char* err, size_t cap);

// Adds a copy of object bytes to loadedCode under the key (a later copy for the key is
// ignored). ok, or outOfMemory (nothing added).
Status putLoadedCode(const uint8_t key[32], const uint8_t* bytes, uint64_t size);

// A malloc'd copy of the object bytes of a key: from loadedCode, else the cache file (whose
// times are set to now). false when neither has them, errno ENOMEM when memory ran out.
bool codeBytes(const uint8_t key[32], uint8_t** bytes, uint64_t* size);

}  // namespace wuna::driver
