// The scopes of a program that need heap frames, kept between processes (see kept_frames.h).
#include "compiler/driver/kept_frames.h"

#include <bit>
#include <cstring>

#include "compiler/backend/cache.h"
#include "compiler/driver/facts.h"

namespace wuna::driver {

namespace {

static_assert(std::endian::native == std::endian::little, "the fact is written little-endian");

// callFact under the key of the program key and level: the script's result, or null with the
// exception.
PyObject* callFramesFact(const char* name, const uint8_t programKey[kKeyBytes], uint32_t level,
                         PyObject* value) {
    static const char kLabel[] = "wuna frame scopes 1";
    uint8_t extra[4];
    memcpy(extra, &level, sizeof extra);
    return callFact(name, {kLabel, sizeof kLabel, extra, sizeof extra, programKey}, value);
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

}  // namespace

int rememberFrames(const uint8_t programKey[kKeyBytes], uint32_t level, KnownFrames* known) {
    if (!cacheDirectory()) return 0;
    PyObject* value = callFramesFact("_read_fact", programKey, level, nullptr);
    if (!value) return clearOrdinary() ? 0 : -1;
    if (wellFormed(value)) readScopes(value, known);
    Py_DECREF(value);
    return 0;
}

int keepFrames(const uint8_t programKey[kKeyBytes], uint32_t level, const KnownFrames* known) {
    if (!known->grew || !cacheDirectory()) return 0;
    PyObject* bytes = packed(known);
    if (!bytes) return clearOrdinary() ? 0 : -1;
    PyObject* result = callFramesFact("_write_fact", programKey, level, bytes);
    Py_DECREF(bytes);
    if (!result) return clearOrdinary() ? 0 : -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace wuna::driver
