// Code keys, cache files and looking code up (see cache.h).
#include "compiler/backend/cache.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/backend/containers.h"
#include "compiler/backend/driver.h"
#include "compiler/backend/llvmapi.h"
#include "compiler/backend/sha256.h"
#include "host/module/settings.h"
#include "wuna/runtime/spin.h"

namespace wuna::driver {

namespace {

bool identityMade = false;
uint8_t identity[32];

// Code entries of compiled module files: key -> bytes, never removed, so bytes taken out
// under the lock stay valid after it is released.
spin::Lock loadedCodeLock;
backend::KeyMap<KeptCode> loadedCode;

std::atomic<uint64_t> tmpCounter{0};

// The whole regular file; false on any failure, with errno ENOMEM when memory ran out. On
// success *fd is the still open descriptor.
bool readWhole(const char* path, uint8_t** bytes, uint64_t* size, int* fd) {
    int f = open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    struct stat info;
    if (fstat(f, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(f);
        errno = EINVAL;
        return false;
    }
    uint64_t length = uint64_t(info.st_size);
    uint8_t* data = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (!data) {
        close(f);
        errno = ENOMEM;
        return false;
    }
    uint64_t got = 0;
    while (got < length) {
        ssize_t n = read(f, data + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += uint64_t(n);
    }
    if (got != length) {
        free(data);
        close(f);
        errno = EIO;
        return false;
    }
    *bytes = data;
    *size = length;
    *fd = f;
    return true;
}

// A cache file read whole with its times set to now (a failure to set them is ignored).
bool readCacheFile(const char* path, uint8_t** bytes, uint64_t* size) {
    int fd;
    if (!readWhole(path, bytes, size, &fd)) return false;
    // The times of a hit mark its last use, which eviction goes by.
    futimens(fd, nullptr);
    close(fd);
    return true;
}

}  // namespace

bool readFile(const char* path, uint8_t** bytes, uint64_t* size) {
    int fd;
    if (!readWhole(path, bytes, size, &fd)) return false;
    close(fd);
    return true;
}

namespace {

constexpr size_t kScriptHead = 64 + sha256::kDigest;  // key hex, then the payload's digest

// The path of a script's code: cachePath's with ".pyc" for ".o". Null when cachePath is.
char* scriptPath(const uint8_t key[32]) {
    char* path = cachePath(key);
    if (!path) return nullptr;
    size_t length = strlen(path);
    char* longer = static_cast<char*>(realloc(path, length + 3));
    if (!longer) {
        free(path);
        return nullptr;
    }
    memcpy(longer + length - 1, "pyc", 4);
    return longer;
}

// The code kept in the file, or null (no Python exception) when it can't be used.
PyObject* readScriptCode(const char* path, const char hex[64]) {
    uint8_t* bytes;
    uint64_t size;
    if (!readCacheFile(path, &bytes, &size)) return nullptr;
    PyObject* code = nullptr;
    uint8_t digest[sha256::kDigest];
    if (size > kScriptHead && memcmp(bytes, hex, 64) == 0) {
        sha256::digest(bytes + kScriptHead, size - kScriptHead, digest);
        if (memcmp(bytes + 64, digest, sizeof digest) == 0)
            code = PyMarshal_ReadObjectFromString(
                reinterpret_cast<const char*>(bytes) + kScriptHead, Py_ssize_t(size - kScriptHead));
    }
    free(bytes);
    if (code && PyCode_Check(code)) return code;
    Py_XDECREF(code);
    PyErr_Clear();
    return nullptr;
}

// Keeps code in the file; a failure only means compiling again next time.
void writeScriptCode(const char* path, const char hex[64], PyObject* code) {
    PyObject* data = PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION);
    if (!data) {
        PyErr_Clear();
        return;
    }
    uint64_t length = uint64_t(PyBytes_GET_SIZE(data));
    auto* file = static_cast<uint8_t*>(malloc(kScriptHead + length));
    if (file) {
        memcpy(file, hex, 64);
        sha256::digest(PyBytes_AS_STRING(data), length, file + 64);
        memcpy(file + kScriptHead, PyBytes_AS_STRING(data), length);
        if (writeCacheFile(path, strlen(path), file, kScriptHead + length) == 0 &&
            settings::current.cacheSize != 0)
            settings::noteCacheWrite(kScriptHead + length);
        free(file);
    }
    Py_DECREF(data);
}

bool takeLoaded(const uint8_t key[32], KeptCode* out) {
    Key k;
    memcpy(k.bytes, key, 32);
    loadedCodeLock.lock();
    KeptCode* there = loadedCode.find(k);
    if (there) *out = *there;
    loadedCodeLock.unlock();
    return there != nullptr;
}

}  // namespace

const uint8_t* cacheIdentity() {
    if (identityMade) return identity;
    const llvmapi::Table& T = llvmapi::table;
    sha256::Hasher h;
    // "wuna-cache-1" and the LLVM version: 18 bytes for a 6-character version.
    h.update("wuna-cache-1", 12);
    h.update(llvmapi::kLlvmVersion, strlen(llvmapi::kLlvmVersion));
    char* cpu = T.LLVMGetHostCPUName();
    char* features = T.LLVMGetHostCPUFeatures();
    if (cpu) h.update(cpu, strlen(cpu));
    if (features) h.update(features, strlen(features));
    if (cpu) T.LLVMDisposeMessage(cpu);
    if (features) T.LLVMDisposeMessage(features);
    h.finish(identity);
    identityMade = true;
    return identity;
}

void cacheKey(uint8_t out[32], const char* ir, size_t length, uint32_t level, const char* target,
              size_t targetLength) {
    sha256::Hasher h;
    h.update(cacheIdentity(), 32);
    uint8_t levelBytes[4] = {uint8_t(level), uint8_t(level >> 8), uint8_t(level >> 16),
                             uint8_t(level >> 24)};
    h.update(levelBytes, 4);
    if (target) {
        h.update("target ", 7);
        h.update(target, targetLength);
        h.update("\n", 1);
    }
    h.update(ir, length);
    h.finish(out);
}

void moduleImage(LLVMOpaqueModule* module, ModuleImage* image) {
    const llvmapi::Table& T = llvmapi::table;
    const llvmapi::OptionalTable& O = llvmapi::optional;
    if (O.LLVMGetBufferStart && O.LLVMGetBufferSize) {
        image->buffer = T.LLVMWriteBitcodeToMemoryBuffer(module);
        if (image->buffer) {
            image->bytes = O.LLVMGetBufferStart(image->buffer);
            image->length = O.LLVMGetBufferSize(image->buffer);
            return;
        }
    }
    image->text = T.LLVMPrintModuleToString(module);
    image->bytes = image->text;
    image->length = strlen(image->text);
}

void freeModuleImage(ModuleImage* image) {
    const llvmapi::Table& T = llvmapi::table;
    if (image->buffer) T.LLVMDisposeMemoryBuffer(image->buffer);
    if (image->text) T.LLVMDisposeMessage(image->text);
    *image = ModuleImage{};
}

const char* cacheDirectory() { return settings::cacheDirectory(); }

char* cachePath(const uint8_t key[32]) {
    const char* dir = cacheDirectory();
    if (!dir) return nullptr;
    char hex[65];
    sha256::hex(key, hex);
    size_t dirLength = strlen(dir);
    char* path = static_cast<char*>(malloc(dirLength + 1 + 64 + 2 + 1));
    if (!path) return nullptr;
    memcpy(path, dir, dirLength);
    path[dirLength] = '/';
    memcpy(path + dirLength + 1, hex, 64);
    memcpy(path + dirLength + 65, ".o", 3);
    return path;
}

int writeCacheFile(const char* path, size_t length, const uint8_t* bytes, uint64_t size) {
    // A name no other writer uses: another process has another id, another thread of this
    // one another thread id, and one thread another counter value; created exclusively, so a
    // name left behind by a dead writer is never written into.
    char tmp[4096];
    int n = snprintf(tmp, sizeof tmp, "%.*s.%ld.%ld.%llu.tmp", int(length), path, long(getpid()),
                     long(syscall(SYS_gettid)), (unsigned long long)tmpCounter.fetch_add(1));
    if (n < 0 || size_t(n) >= sizeof tmp) return ENAMETOOLONG;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    uint64_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, bytes + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int error = w < 0 ? errno : EIO;
            close(fd);
            // Not left for eviction: the file may be a compiled module beside the user's own.
            unlink(tmp);
            return error;
        }
        done += uint64_t(w);
    }
    if (close(fd) != 0) {
        int error = errno;
        unlink(tmp);
        return error;
    }
    if (rename(tmp, path) != 0) {
        int error = errno;
        unlink(tmp);
        return error;
    }
    return 0;
}

// The interpreter's optimisation level (-O, -OO), which compiling follows; -1 with no
// exception left set when it can't be read.
long optimisationLevel() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    PyObject* level = flags ? PyObject_GetAttrString(flags, "optimize") : nullptr;
    long value = level ? PyLong_AsLong(level) : -1;
    Py_XDECREF(level);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return value;
}

PyObject* scriptCode(const char* source) {
    long magic = PyImport_GetMagicNumber();
    if (magic == -1 && PyErr_Occurred()) PyErr_Clear();
    long level = optimisationLevel();
    if (magic == -1 || level < 0) return Py_CompileString(source, "<wuna>", Py_file_input);
    sha256::Hasher h;
    static constexpr char kTag[] = "wuna script code\n";
    h.update(kTag, sizeof kTag - 1);
    uint8_t numbers[16];
    for (int i = 0; i < 8; i++) {
        numbers[i] = uint8_t(uint64_t(magic) >> (8 * i));
        numbers[8 + i] = uint8_t(uint64_t(level) >> (8 * i));
    }
    h.update(numbers, sizeof numbers);
    h.update(source, strlen(source));
    uint8_t key[32];
    h.finish(key);
    char hex[65];
    sha256::hex(key, hex);
    char* path = scriptPath(key);
    PyObject* code = path ? readScriptCode(path, hex) : nullptr;
    if (!code) {
        code = Py_CompileString(source, "<wuna>", Py_file_input);
        if (code && path) writeScriptCode(path, hex, code);
    }
    free(path);
    return code;
}

void* lookupCode(Compiled* state, const uint8_t key[32], char* err, size_t cap) {
    const llvmapi::Capsule* engine = state->engine;
    KeptCode kept;
    if (takeLoaded(key, &kept) && kept.bytes) {
        void* handle = engine->loadObject(kept.bytes, kept.size, err, cap);
        if (handle) {
            state->cacheLoads++;
            return handle;
        }
    }
    char* path = cachePath(key);
    if (!path) return nullptr;
    uint8_t* bytes;
    uint64_t size;
    if (!readCacheFile(path, &bytes, &size)) {
        free(path);
        return nullptr;
    }
    void* handle = engine->loadObject(bytes, size, err, cap);
    free(bytes);
    free(path);
    if (handle) state->cacheLoads++;
    return handle;
}

Status putLoadedCode(const uint8_t key[32], const uint8_t* bytes, uint64_t size) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!copy) return Status::outOfMemory;
    memcpy(copy, bytes, size);
    Key k;
    memcpy(k.bytes, key, 32);
    loadedCodeLock.lock();
    bool there = loadedCode.find(k) != nullptr;
    bool stored = there || loadedCode.put(k, KeptCode{copy, size}) != nullptr;
    loadedCodeLock.unlock();
    if (there || !stored) free(copy);
    return stored ? Status::ok : Status::outOfMemory;
}

bool codeBytes(const uint8_t key[32], uint8_t** bytes, uint64_t* size) {
    KeptCode kept;
    if (takeLoaded(key, &kept) && kept.bytes) {
        uint8_t* copy = static_cast<uint8_t*>(malloc(kept.size ? kept.size : 1));
        if (!copy) {
            errno = ENOMEM;
            return false;
        }
        memcpy(copy, kept.bytes, kept.size);
        *bytes = copy;
        *size = kept.size;
        return true;
    }
    char* path = cachePath(key);
    if (!path) {
        // cachePath is null without a directory, or when its text found no memory.
        errno = cacheDirectory() ? ENOMEM : ENOENT;
        return false;
    }
    bool found = readCacheFile(path, bytes, size);
    free(path);
    return found;
}

}  // namespace wuna::driver
