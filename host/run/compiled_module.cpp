// The compiled module file (see compiled_module.h).
#include "host/run/compiled_module.h"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compiler/backend/cache.h"
#include "compiler/backend/containers.h"
#include "compiler/backend/driver.h"
#include "compiler/backend/llvmapi.h"
#include "compiler/backend/tiers.h"
#include "compiler/driver/modules.h"
#include "host/language/language.h"
#include "host/run/program.h"
#include "wuna/runtime/args.h"
#include "wuna/runtime/version.h"

namespace wuna::host {

namespace {

constexpr char kMagic[] = "WUNAMOD1";
constexpr size_t kMagicBytes = sizeof kMagic - 1;
constexpr size_t kStamp = 32;  // the definition hash, the CPU stamp, a code key
constexpr char kPathNotStr[] = "path must be a str";
constexpr char kCodeGone[] =
    "the compiled code of the program isn't at hand any more (the cache cleared?): load the "
    "program again, then save it";
constexpr char kCantWrite[] = "can't write the compiled module";
constexpr char kCantRead[] = "can't read the compiled module";

// The UTF-8 text of a file path argument. Null with TypeError "path must be a str", or with
// OSError "<failure> <path>" for a text holding a NUL, which names no file (what comes before
// it must not be read or written).
const char* filePath(PyObject* path, const char* failure) {
    Py_ssize_t length;
    const char* text = args::strArg(path, kPathNotStr, &length);
    if (text && strlen(text) != size_t(length)) {
        PyErr_Format(PyExc_OSError, "%s %U", failure, path);
        return nullptr;
    }
    return text;
}

// One code entry: where its key and object bytes are (in the file, the module state's store,
// or a copy owned here).
struct Entry {
    const uint8_t* key;
    const uint8_t* bytes;
    uint64_t size;
    uint8_t* owned;  // malloc'd copy to free, or null
};

void freeEntries(backend::List<Entry>* entries) {
    for (size_t i = 0; i < entries->count; i++) free((*entries)[i].owned);
    entries->free();
}

// ---- writing ------------------------------------------------------------------------------

// The file's numbers are little-endian, as this machine's are: they are copied as they lie.
static_assert(std::endian::native == std::endian::little, "the file is written little-endian");

struct Writer {
    uint8_t* at;
    void put(const void* data, size_t length) {
        if (length) memcpy(at, data, length);
        at += length;
    }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
};

// Whether the key is among the first count entries.
bool collected(const backend::List<Entry>& entries, const uint8_t* key) {
    for (size_t i = 0; i < entries.count; i++)
        if (memcmp(entries[i].key, key, kStamp) == 0) return true;
    return false;
}

// The object bytes of every key of the state, each once, in the order of the key list: kept
// in memory when the state has them, else a copy from the loaded-code table or the cache
// file. 0, or -1 with RuntimeError (a key's code is gone) or MemoryError.
int collectEntries(const driver::Compiled* state, backend::List<Entry>* out) {
    for (size_t i = 0; i < state->keys.count; i++) {
        const uint8_t* key = state->keys[i].bytes;
        if (collected(*out, key)) continue;
        Entry entry{key, nullptr, 0, nullptr};
        if (const driver::KeptCode* kept = state->codeStore.find(state->keys[i])) {
            entry.bytes = kept->bytes;
            entry.size = kept->size;
        } else if (driver::codeBytes(key, &entry.owned, &entry.size)) {
            entry.bytes = entry.owned;
        } else {
            if (errno == ENOMEM)
                PyErr_NoMemory();
            else
                PyErr_SetString(PyExc_RuntimeError, kCodeGone);
            return -1;
        }
        if (!out->push(entry)) {
            free(entry.owned);
            PyErr_NoMemory();
            return -1;
        }
    }
    return 0;
}

// The UTF-8 text of the program's path: empty for none. Null with TypeError when the path
// is no str, or with the encoding error.
const char* programPath(const ProgramRecord* program, Py_ssize_t* length) {
    *length = 0;
    if (!program->path || program->path == Py_None) return "";
    return args::strArg(program->path, kPathNotStr, length);
}

// The file's bytes in *out (malloc'd, *size long). 0, or -1 with the exception.
int buildFile(const ProgramRecord* program, const uint8_t hash[32],
              const backend::List<Entry>& entries, uint8_t** out, size_t* size) {
    Py_ssize_t sourceLength, pathLength;
    const char* source = PyUnicode_AsUTF8AndSize(program->source, &sourceLength);
    if (!source) return -1;
    const char* path = programPath(program, &pathLength);
    if (!path) return -1;
    const char* version = version::wuna;
    size_t versionLength = strlen(version);
    size_t total = kMagicBytes + 4 + versionLength + 2 * kStamp + 4 + size_t(pathLength) + 8 +
                   size_t(sourceLength) + 4;
    for (size_t i = 0; i < entries.count; i++) {
        if (entries[i].size > SIZE_MAX - total - kStamp - 8) {
            PyErr_NoMemory();
            return -1;
        }
        total += kStamp + 8 + size_t(entries[i].size);
    }
    auto* bytes = static_cast<uint8_t*>(malloc(total));
    if (!bytes) {
        PyErr_NoMemory();
        return -1;
    }
    Writer w{bytes};
    w.put(kMagic, kMagicBytes);
    w.u32(uint32_t(versionLength));
    w.put(version, versionLength);
    w.put(hash, kStamp);
    w.put(driver::cacheIdentity(), kStamp);
    w.u32(uint32_t(pathLength));
    w.put(path, size_t(pathLength));
    w.u64(uint64_t(sourceLength));
    w.put(source, size_t(sourceLength));
    w.u32(uint32_t(entries.count));
    for (size_t i = 0; i < entries.count; i++) {
        w.put(entries[i].key, kStamp);
        w.u64(entries[i].size);
        w.put(entries[i].bytes, size_t(entries[i].size));
    }
    *out = bytes;
    *size = total;
    return 0;
}

// The definition hash of the program's language. 0, or -1 with the exception.
int definitionHashOf(PyObject* languageObject, uint8_t out[32]) {
    LanguageObject* language = languageOf(languageObject);
    if (!language) return -1;
    return driver::languageHash(language, out);
}

// Saves the program (its code compiled and collected) to path. 0, or -1 with the exception.
int saveProgram(ProgramRecord* program, PyObject* path) {
    const char* text = filePath(path, kCantWrite);
    if (!text) return -1;
    if (driver::ensureCompiled(program, true) < 0) return -1;
    // Code that background jobs are still emitting reaches the cache only when they end.
    driver::waitForPendingTierJobs();
    uint8_t hash[32];
    if (definitionHashOf(program->language, hash) < 0) return -1;
    // Computing the hash ran Python, which may have dropped the program's module state.
    const driver::Compiled* state = program->moduleState;
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, kCodeGone);
        return -1;
    }
    backend::List<Entry> entries;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    int rc = collectEntries(state, &entries);
    if (rc == 0) rc = buildFile(program, hash, entries, &bytes, &size);
    freeEntries(&entries);
    if (rc < 0) return -1;
    int error = driver::writeCacheFile(text, strlen(text), bytes, size);
    free(bytes);
    if (error != 0) {
        PyErr_Format(PyExc_OSError, "%s %U", kCantWrite, path);
        return -1;
    }
    return 0;
}

// ---- reading ------------------------------------------------------------------------------

struct Reader {
    const uint8_t* at;
    size_t left;
    // The next n bytes, or null when fewer are left.
    const uint8_t* take(size_t n) {
        if (n > left) return nullptr;
        const uint8_t* p = at;
        at += n;
        left -= n;
        return p;
    }
    bool u32(uint64_t* v) {
        const uint8_t* p = take(4);
        uint32_t n = 0;
        if (p) memcpy(&n, p, 4);
        *v = n;
        return p != nullptr;
    }
    bool u64(uint64_t* v) {
        const uint8_t* p = take(8);
        if (p) memcpy(v, p, 8);
        return p != nullptr;
    }
    // A field of the given length; null when the file ends first.
    const uint8_t* field(uint64_t length) { return length > left ? nullptr : take(size_t(length)); }
};

// The fields of a file, pointing into its bytes.
struct ModuleFile {
    const uint8_t* version;
    uint64_t versionLength;
    const uint8_t* hash;
    const uint8_t* stamp;
    const uint8_t* path;
    uint64_t pathLength;
    const uint8_t* source;
    uint64_t sourceLength;
    uint64_t entryCount;
    const uint8_t* entries;  // the first entry
};

// Reads the fields in the order of the layout, and walks every entry: false when the magic is
// wrong or any of them would end past the end of the file.
bool parseFile(const uint8_t* bytes, uint64_t size, ModuleFile* out) {
    Reader r{bytes, size};
    const uint8_t* magic = r.take(kMagicBytes);
    if (!magic || memcmp(magic, kMagic, kMagicBytes) != 0) return false;
    ModuleFile f{};
    if (!r.u32(&f.versionLength) || !(f.version = r.field(f.versionLength))) return false;
    if (!(f.hash = r.take(kStamp)) || !(f.stamp = r.take(kStamp))) return false;
    if (!r.u32(&f.pathLength) || !(f.path = r.field(f.pathLength))) return false;
    if (!r.u64(&f.sourceLength) || !(f.source = r.field(f.sourceLength))) return false;
    if (!r.u32(&f.entryCount)) return false;
    f.entries = r.at;
    for (uint64_t i = 0; i < f.entryCount; i++) {
        uint64_t length = 0;
        if (!r.take(kStamp) || !r.u64(&length) || !r.field(length)) return false;
    }
    *out = f;
    return true;
}

// Raises ValueError "<path> <text>".
void refuse(PyObject* path, const char* text) {
    PyErr_Format(PyExc_ValueError, "%U %s", path, text);
}

// Checks the version, the definition hash and the CPU stamp against this process. 0, or -1
// with the exception.
int checkStamps(const ModuleFile& f, PyObject* languageObject, PyObject* path) {
    const char* ours = version::wuna;
    if (f.versionLength != strlen(ours) || memcmp(f.version, ours, f.versionLength) != 0) {
        PyObject* theirs = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(f.version),
                                                Py_ssize_t(f.versionLength), "replace");
        if (!theirs) return -1;
        PyErr_Format(PyExc_ValueError,
                     "%U was compiled by wuna %U, this is wuna %s: compile it again", path, theirs,
                     ours);
        Py_DECREF(theirs);
        return -1;
    }
    uint8_t hash[32];
    if (definitionHashOf(languageObject, hash) < 0) return -1;
    if (!llvmapi::load()) return -1;
    if (memcmp(hash, f.hash, kStamp) != 0) {
        refuse(path,
               "was compiled for another definition of the language (its grammar, semantics or "
               "host functions changed since): compile it again");
        return -1;
    }
    if (memcmp(driver::cacheIdentity(), f.stamp, kStamp) != 0) {
        refuse(path, "was compiled for another CPU (or another LLVM): compile it again");
        return -1;
    }
    return 0;
}

// Puts every entry into the loaded-code table; a key there already keeps its code, and an
// entry the table can't take is dropped (its code is compiled again when needed).
void putEntries(const ModuleFile& f) {
    Reader r{f.entries, SIZE_MAX};
    for (uint64_t i = 0; i < f.entryCount; i++) {
        const uint8_t* key = r.take(kStamp);
        uint64_t length = 0;
        (void)r.u64(&length);  // the file was walked whole by parseFile
        const uint8_t* bytes = r.field(length);
        (void)driver::putLoadedCode(key, bytes, length);
    }
}

// The program of a checked file: its source and path decoded (errors replaced; no path when
// empty) and loaded as Language.load loads. New reference, or null with the exception.
PyObject* loadFileProgram(const ModuleFile& f, PyObject* languageObject) {
    PyObject* source = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(f.source),
                                            Py_ssize_t(f.sourceLength), "replace");
    if (!source) return nullptr;
    PyObject* path = f.pathLength ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(f.path),
                                                         Py_ssize_t(f.pathLength), "replace")
                                  : Py_NewRef(Py_None);
    if (!path) {
        Py_DECREF(source);
        return nullptr;
    }
    ProgramRecord record;
    int rc = loadProgram(&record, languageObject, source, path);
    Py_DECREF(source);
    Py_DECREF(path);
    if (rc < 0) return nullptr;
    return newProgramObject(&record);
}

// Language.load_compiled's work once the path is a str.
PyObject* loadCompiled(PyObject* languageObject, PyObject* path, const char* text) {
    uint8_t* bytes;
    uint64_t size;
    if (!driver::readFile(text, &bytes, &size)) {
        if (errno == ENOMEM) return PyErr_NoMemory();
        PyErr_Format(PyExc_OSError, "%s %U", kCantRead, path);
        return nullptr;
    }
    ModuleFile f;
    PyObject* program = nullptr;
    if (!parseFile(bytes, size, &f)) {
        refuse(path, "isn't a compiled module of wuna's (or it's cut short)");
    } else if (checkStamps(f, languageObject, path) == 0) {
        putEntries(f);
        program = loadFileProgram(f, languageObject);
    }
    free(bytes);
    return program;
}

}  // namespace

PyObject* programSave(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (args::exactly(args, kwargs, 1) < 0) return nullptr;
    ProgramRecord* program = programOf(self);
    if (!program) return nullptr;
    // The program stays alive while Python runs in the middle (compiling, hashing).
    Py_INCREF(self);
    int rc = saveProgram(program, PyTuple_GET_ITEM(args, 0));
    Py_DECREF(self);
    return rc < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* languageLoadCompiled(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (args::exactly(args, kwargs, 1) < 0) return nullptr;
    if (!languageOf(self)) return nullptr;
    PyObject* path = PyTuple_GET_ITEM(args, 0);
    const char* text = filePath(path, kCantRead);
    return text ? loadCompiled(self, path, text) : nullptr;
}

PyObject* languageCompile(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!languageOf(self)) return nullptr;
    static constexpr args::Param params[] = {{"source", true}, {"output", true}, {"path", false}};
    PyObject* values[3];
    if (args::parse("compile", params, args, kwargs, values) < 0) return nullptr;
    ProgramRecord record;
    if (loadProgram(&record, self, values[0], values[2]) < 0) return nullptr;
    PyObject* program = newProgramObject(&record);
    if (!program) return nullptr;
    ProgramRecord* held = programOf(program);
    if (!held || saveProgram(held, values[1]) < 0) {
        Py_DECREF(program);
        return nullptr;
    }
    return program;
}

}  // namespace wuna::host
