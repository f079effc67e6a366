// The compiled module file: a program and the native code compiled for it as one file, written
// by Program.save and read by Language.load_compiled, which loads the program without
// compiling it; Language.compile loads, compiles and saves in one call.
//
// The file, little-endian, with no padding and no checksum (bytes after the last entry are
// not read):
//
//   "WUNAMOD1" | u32 V, version text | definition hash (32) | CPU stamp (32)
//   | u32 P, path in UTF-8 (empty: none) | u64 S, source in UTF-8 | u32 N
//   | N entries: code key (32) | u64 L | L bytes of the object file
//
// The three stamps must match the reader's: the version, the language's definition hash and
// the cache identity (the CPU and LLVM). The code keys are the driver's cache keys, so that a
// compiled run of the loaded program finds each object in the process's loaded-code table
// (backend/cache.h) where it would look it up on disk. A file is checked whole before any of
// it is used: a refused file leaves the loaded-code table as it was.
//
// Everything here runs with the interpreter lock held.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace wuna::host {

// Program.save(path): writes the program's compiled module file, compiling what it must
// first (optimized code). None, or null with the exception: TypeError "WrongArgumentCount"
// or "path must be a str", compiling's, RuntimeError when a key's code is neither kept in
// memory nor in the cache, OSError "can't write the compiled module <path>", MemoryError.
[[nodiscard]] PyObject* programSave(PyObject* self, PyObject* args, PyObject* kwargs);

// Language.load_compiled(path): the Program of a compiled module file, its code entries put
// into the loaded-code table. New reference, or null with the exception: OSError "can't read
// the compiled module <path>", ValueError for a file cut short or made for another version,
// language definition or CPU, the definition hash's, loading's (LoadError), MemoryError.
[[nodiscard]] PyObject* languageLoadCompiled(PyObject* self, PyObject* args, PyObject* kwargs);

// Language.compile(source, output, path=None): load as Language.load does, then save to
// output as Program.save does. The Program, or null with the exception of either.
[[nodiscard]] PyObject* languageCompile(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace wuna::host
