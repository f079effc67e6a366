// Facts kept between processes in the cache directory (see facts.h).
#include "compiler/driver/facts.h"

#include "compiler/backend/cache.h"
#include "compiler/backend/sha256.h"
#include "compiler/front/script.h"

namespace wuna::driver {

PyObject* factKey(const char* label, size_t labelSize, const uint8_t* extra, size_t extraLength,
                  const uint8_t programKey[kKeyBytes]) {
    sha256::Hasher h;
    h.update(label, labelSize);
    if (extra) h.update(extra, extraLength);
    h.update(programKey, kKeyBytes);
    uint8_t digest[sha256::kDigest];
    h.finish(digest);
    char hex[2 * sha256::kDigest + 1];
    sha256::hex(digest, hex);
    return PyUnicode_FromStringAndSize(hex, 2 * sha256::kDigest);
}

PyObject* callFact(const char* name, PyObject* key, PyObject* value) {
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

bool clearOrdinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace wuna::driver
