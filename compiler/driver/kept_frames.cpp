// The scopes of a program that need heap frames, kept between processes (see kept_frames.h).
#include "compiler/driver/kept_frames.h"

#include <bit>
#include <cstring>

#include "compiler/backend/cache.h"
#include "compiler/driver/facts.h"

namespace wuna::driver {

namespace {

static_assert(std::endian::native == std::endian::little, "the fact is written little-endian");

// The labels of the two facts.
constexpr char kFramesLabel[] = "wuna frame scopes 1";
constexpr char kLoopsLabel[] = "wuna loops given up 1";

// callFact for the fact labelled (its size with the NUL) under the key of the program key and
// level: the script's result, or null with the exception.
PyObject* callLevelFact(const char* label, size_t labelSize, const char* name,
                        const uint8_t programKey[kKeyBytes], uint32_t level, PyObject* value) {
    uint8_t extra[4];
    memcpy(extra, &level, sizeof extra);
    return callFact(name, {label, labelSize, extra, sizeof extra, programKey}, value);
}

// Whether the fact's value is its flag word and a bounded number of scope words.
bool wellFormed(PyObject* value) {
    if (!PyBytes_Check(value)) return false;
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size < 4 || size % 4 != 0 || uint64_t(size) / 4 - 1 > kMaxKeptFrames) return false;
    uint32_t flag;
    memcpy(&flag, PyBytes_AS_STRING(value), sizeof flag);
    return flag <= 1;
}

// Fills known from a well-formed value until it can take no more.
void readScopes(PyObject* value, KnownFrames* known) {
    const char* bytes = PyBytes_AS_STRING(value);
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    uint32_t word;
    memcpy(&word, bytes, sizeof word);
    known->allFrames = uint8_t(word);
    for (Py_ssize_t at = 4; at < size; at += 4) {
        memcpy(&word, bytes + at, sizeof word);
        if (!known->scopes.push(word)) return;
    }
}

// The fact's value for known: a new bytes object, or null with MemoryError.
PyObject* packed(const KnownFrames* known) {
    uint64_t count = known->scopes.count < kMaxKeptFrames ? known->scopes.count : kMaxKeptFrames;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(4 + 4 * count));
    if (!bytes) return nullptr;
    char* out = PyBytes_AS_STRING(bytes);
    uint32_t flag = known->allFrames ? 1 : 0;
    memcpy(out, &flag, sizeof flag);
    for (uint64_t i = 0; i < count; i++) memcpy(out + 4 + 4 * i, &known->scopes[i], 4);
    return bytes;
}

// The loops' fact: a bounded number of little-endian u64 kept keys. Fills known's loops from a
// well-formed value until they can take no more.
void readLoops(PyObject* value, KnownFrames* known) {
    if (!PyBytes_Check(value)) return;
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size % 8 != 0 || uint64_t(size) / 8 > kMaxKeptFrames) return;
    const char* bytes = PyBytes_AS_STRING(value);
    for (Py_ssize_t at = 0; at < size; at += 8) {
        uint64_t word;
        memcpy(&word, bytes + at, sizeof word);
        if (!known->loops.push(word)) return;
    }
}

// The loops' fact for known: a new bytes object, or null with MemoryError.
PyObject* packedLoops(const KnownFrames* known) {
    uint64_t count = known->loops.count < kMaxKeptFrames ? known->loops.count : kMaxKeptFrames;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(8 * count));
    if (bytes && count) memcpy(PyBytes_AS_STRING(bytes), known->loops.items, 8 * count);
    return bytes;
}

void readFrames(PyObject* value, KnownFrames* known) {
    if (wellFormed(value)) readScopes(value, known);
}

// Reads the fact labelled into known with fill. 0, or -1 with an interrupt.
template <size_t N>
int remember(const char (&label)[N], const uint8_t programKey[kKeyBytes], uint32_t level,
             KnownFrames* known, void (*fill)(PyObject*, KnownFrames*)) {
    PyObject* value = callLevelFact(label, N, "_read_fact", programKey, level, nullptr);
    if (!value) return clearOrdinary() ? 0 : -1;
    fill(value, known);
    Py_DECREF(value);
    return 0;
}

// Writes the fact labelled with bytes (consumed; null: packing them ran out of memory). 0, or
// -1 with an interrupt.
template <size_t N>
int keep(const char (&label)[N], const uint8_t programKey[kKeyBytes], uint32_t level,
         PyObject* bytes) {
    if (!bytes) return clearOrdinary() ? 0 : -1;
    PyObject* result = callLevelFact(label, N, "_write_fact", programKey, level, bytes);
    Py_DECREF(bytes);
    if (!result) return clearOrdinary() ? 0 : -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace

int rememberFrames(const uint8_t programKey[kKeyBytes], uint32_t level, KnownFrames* known) {
    if (!cacheDirectory()) return 0;
    if (remember(kFramesLabel, programKey, level, known, readFrames) < 0) return -1;
    return remember(kLoopsLabel, programKey, level, known, readLoops);
}

int keepFrames(const uint8_t programKey[kKeyBytes], uint32_t level, const KnownFrames* known) {
    if (!known->grew || !cacheDirectory()) return 0;
    if (keep(kFramesLabel, programKey, level, packed(known)) < 0) return -1;
    return keep(kLoopsLabel, programKey, level, packedLoops(known));
}

}  // namespace wuna::driver
