// Facts kept between processes in the cache directory (see facts.h).
#include "compiler/driver/facts.h"

#include "compiler/backend/cache.h"
#include "compiler/backend/sha256.h"
#include "compiler/front/script.h"

namespace wuna::driver {

namespace {

// The key's 64 hex digits: a new reference, or null with the exception.
PyObject* keyText(const FactKey& key) {
    sha256::Hasher h;
    h.update(key.label, key.labelSize);
    if (key.extra) h.update(key.extra, key.extraLength);
    h.update(key.programKey, kKeyBytes);
    uint8_t digest[sha256::kDigest];
    h.finish(digest);
    char hex[2 * sha256::kDigest + 1];
    sha256::hex(digest, hex);
    return PyUnicode_FromStringAndSize(hex, 2 * sha256::kDigest);
}

// callFact with the key's text.
PyObject* callWithText(const char* name, PyObject* key, PyObject* value) {
    PyObject* fn = front::scriptFunction(name);
    if (!fn) return nullptr;
    // Asked for after the script ran (its first run runs Python, which may change the
    // setting and free the text it had).
    const char* directory = cacheDirectory();
    if (!directory) return Py_NewRef(Py_None);
    // Held through the call, which runs Python that may change the script's globals.
    Py_INCREF(fn);
    PyObject* result = value ? PyObject_CallFunction(fn, "sOO", directory, key, value)
                             : PyObject_CallFunction(fn, "sO", directory, key);
    Py_DECREF(fn);
    return result;
}

}  // namespace

PyObject* callFact(const char* name, const FactKey& key, PyObject* value) {
    PyObject* text = keyText(key);
    if (!text) return nullptr;
    PyObject* result = callWithText(name, text, value);
    Py_DECREF(text);
    return result;
}

bool clearOrdinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace wuna::driver
