// Facts the driver keeps between processes in the cache directory: what compiling a program
// found out that the next process would otherwise find out again at the cost of a whole
// attempt (the containers its code makes at run time, the scopes that need heap frames).
//
// A fact is a facts file of the front end's stored script (a key, a digest, marshal's bytes;
// a damaged file reads as none). Its key is the 64 hex digits of a SHA-256 over a label
// naming what the fact holds (with its NUL), optional extra bytes, and the program key, which
// covers the language's definition and the program's source. A fact that can't be read is one
// that is not there; one that can't be written is not kept.
//
// Only under the interpreter lock.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "compiler/backend/keys.h"

namespace wuna::driver {

// What a fact's key is made of: label (labelSize bytes, its NUL included), extra
// (extraLength bytes; null for none) and the program key.
struct FactKey {
    const char* label;
    size_t labelSize;
    const uint8_t* extra;
    size_t extraLength;
    const uint8_t* programKey;  // kKeyBytes
};

// The stored script's name(directory, key[, value]) with the cache directory and the fact's
// key: its result (a new reference; None when there is no directory), or null with the
// exception.
PyObject* callFact(const char* name, const FactKey& key, PyObject* value);

// Clears the exception unless it is an interrupt (KeyboardInterrupt, SystemExit: no Exception),
// which is left set for the caller to raise. true when cleared.
bool clearOrdinary();

}  // namespace wuna::driver
