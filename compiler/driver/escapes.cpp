// The containers a program's compiled code makes at run time, kept between processes (see
// escapes.h).
#include "compiler/driver/escapes.h"

#include <cstdlib>
#include <cstring>

#include "compiler/backend/cache.h"
#include "compiler/backend/keys.h"
#include "compiler/codegen/emitter.h"
#include "compiler/driver/facts.h"
#include "host/language/language.h"

namespace wuna::driver {

namespace {

// callFact under the program's key: the script's result, or null with the exception.
PyObject* callContainersFact(const char* name, const uint8_t programKey[kKeyBytes],
                             PyObject* value) {
    static const char kLabel[] = "wuna run-time containers 1";
    return callFact(name, {kLabel, sizeof kLabel, nullptr, 0, programKey}, value);
}

// Whether the set holds an entry read from disk with the key's place, function and index.
bool readAlready(const compile::EscapedSites* set, const compile::EscapedSite& key) {
    for (size_t i = 0; i < set->keys.count; i++) {
        const compile::EscapedSite& k = set->keys[i];
        if (!k.site && k.place == key.place && k.keptFunction == key.keptFunction &&
            k.index == key.index)
            return true;
    }
    return false;
}

// The program's language's set as it stands now, or null (no exception left set).
compile::EscapedSites* currentSet(const host::ProgramRecord* program) {
    host::LanguageObject* language = host::languageOf(program->language);
    if (!language) {
        PyErr_Clear();
        return nullptr;
    }
    return language->runTimeContainers;
}

// Whether the fact's value is a whole number of well-formed entries, and not too many.
bool wellFormed(PyObject* value) {
    if (!PyBytes_Check(value)) return false;
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size % Py_ssize_t(sizeof(KeptEscape)) != 0) return false;
    if (uint64_t(size) / sizeof(KeptEscape) > kMaxKeptEscapes) return false;
    const char* bytes = PyBytes_AS_STRING(value);
    for (Py_ssize_t at = 0; at < size; at += Py_ssize_t(sizeof(KeptEscape))) {
        KeptEscape kept;
        memcpy(&kept, bytes + at, sizeof kept);
        if (kept.zero != 0) return false;
    }
    return true;
}

// Adds the entries of a well-formed value that the set lacks, until the set can take no more.
// An entry this process found out for the same display does not stand for one read: it
// matches its own expression only, and the read one every state's.
void addKept(compile::EscapedSites* set, PyObject* value) {
    const char* bytes = PyBytes_AS_STRING(value);
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    for (Py_ssize_t at = 0; at < size; at += Py_ssize_t(sizeof(KeptEscape))) {
        KeptEscape kept;
        memcpy(&kept, bytes + at, sizeof kept);
        compile::EscapedSite key{nullptr, 0, kept.index, kept.place, kept.keptFunction};
        if (readAlready(set, key)) continue;
        if (!set->keys.push(key)) return;
    }
}

// The set's first entries (at most kMaxKeptEscapes) as the fact holds them: a new bytes
// object, or null with MemoryError.
PyObject* packed(const compile::EscapedSites* set, uint64_t count) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(count * sizeof(KeptEscape)));
    if (!bytes) return nullptr;
    char* out = PyBytes_AS_STRING(bytes);
    for (uint64_t i = 0; i < count; i++) {
        const compile::EscapedSite& k = set->keys[i];
        KeptEscape kept{k.place, k.keptFunction, k.index, 0};
        memcpy(out + i * sizeof kept, &kept, sizeof kept);
    }
    return bytes;
}

// keepContainers without the saving of a pending exception: 0, or -1 with an interrupt;
// clears any other exception of its own.
int keepGrown(const host::ProgramRecord* program) {
    compile::EscapedSites* set = currentSet(program);
    if (!set || !set->hasDiskKey || set->keys.count <= set->onDisk) return 0;
    if (!cacheDirectory()) return 0;
    uint64_t count = set->keys.count < kMaxKeptEscapes ? set->keys.count : kMaxKeptEscapes;
    uint8_t key[kKeyBytes];
    memcpy(key, set->diskKey, kKeyBytes);
    PyObject* bytes = packed(set, count);
    if (!bytes) return clearOrdinary() ? 0 : -1;
    PyObject* result = callContainersFact("_write_fact", key, bytes);
    Py_DECREF(bytes);
    if (!result) return clearOrdinary() ? 0 : -1;
    Py_DECREF(result);
    // Writing ran Python, which may have freed the set or read it for another program. What
    // the set holds beyond the entries a fact takes is never written: it counts as kept, so
    // that a full set is not written again after every run.
    set = currentSet(program);
    if (set && set->hasDiskKey && memcmp(set->diskKey, key, kKeyBytes) == 0)
        set->onDisk = set->keys.count;
    return 0;
}

}  // namespace

compile::EscapedSites* runTimeContainersOf(host::LanguageObject* language) {
    if (language->runTimeContainers) return language->runTimeContainers;
    language->runTimeContainers =
        static_cast<compile::EscapedSites*>(calloc(1, sizeof(compile::EscapedSites)));
    if (!language->runTimeContainers) PyErr_NoMemory();
    return language->runTimeContainers;
}

int rememberContainers(host::ProgramRecord* program, const uint8_t programKey[kKeyBytes]) {
    host::LanguageObject* language = host::languageOf(program->language);
    compile::EscapedSites* set = language ? runTimeContainersOf(language) : nullptr;
    if (!set) return clearOrdinary() ? 0 : -1;
    if (set->hasDiskKey && memcmp(set->diskKey, programKey, kKeyBytes) == 0) return 0;
    if (keepGrown(program) < 0) return -1;
    // Keeping ran Python: the set is looked up again.
    set = currentSet(program);
    if (!set) return 0;
    memcpy(set->diskKey, programKey, kKeyBytes);
    set->hasDiskKey = 1;
    set->onDisk = set->keys.count;
    if (!cacheDirectory()) return 0;
    PyObject* value = callContainersFact("_read_fact", programKey, nullptr);
    if (!value) return clearOrdinary() ? 0 : -1;
    // Reading ran Python too; what it read goes to the set only while the set is still the
    // one read for this key.
    set = currentSet(program);
    if (set && set->hasDiskKey && memcmp(set->diskKey, programKey, kKeyBytes) == 0 &&
        wellFormed(value)) {
        addKept(set, value);
        set->onDisk = set->keys.count;
    }
    Py_DECREF(value);
    return 0;
}

int keepContainers(const host::ProgramRecord* program) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (keepGrown(program) == 0) {
        PyErr_Restore(type, value, traceback);
        return 0;
    }
    // The interrupt stands in for what was pending.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return -1;
}

}  // namespace wuna::driver
