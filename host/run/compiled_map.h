// Program.map on native threads: one top-level function of the program's compiled code called
// once per item, on several threads at once, without the interpreter lock, the results given
// back in item order.
//
// The map runs on a run thread (run_thread.h), the coordinator, which sets up a compiled run
// of the program (compiled_run.h), finds the function (running the top level first when it
// has not run, and freezing the values the globals reach, so that no worker ever writes a
// shared reference count), converts every item's arguments to native values and starts the
// workers. Each worker has a helper context of its own, made like the coordinator's, and takes
// items one at a time from a shared atomic counter, so a slow item holds up no fixed share of
// the others. Every item runs, even after a failure, and the failure reported is the one of
// the lowest failing item, whatever the order in which the workers met theirs; an item whose
// failure is an exception that is no Exception (SystemExit) and the caller's Ctrl-C stop the
// workers from taking further items.
//
// A worker runs compiled code without the lock; the runtime helpers take it when they need
// Python, and the worker gives it back after every item, so workers that go through Python
// take turns and the others keep running. A strict language's workers note where their code
// first went into Python, and the map then raises StrictError.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "host/run/program.h"

namespace wuna::host {

// The number of CPUs the calling thread may run on (its affinity mask, up to 1024 CPUs); 1
// when the mask cannot be read. Cannot fail.
uint64_t availableCpus();

// The map itself, on the coordinator's run thread with the interpreter lock held, once the
// program's module is made: the function name (UTF-8, length bytes) called over items (a
// tuple or a list no one else changes: a tuple item is the arguments, any other item the one
// argument; bytes-like arguments become views), on at most threads workers. context: the
// rt.context object, or null. A new list, or null with the exception (KeyError for an unknown
// name, the lowest failing item's error, StrictError, MemoryError when no worker could start).
[[nodiscard]] PyObject* compiledMap(PyObject* programObject, ProgramRecord* program,
                                    const char* name, size_t length, PyObject* items,
                                    PyObject* context, uint64_t threads);

}  // namespace wuna::host
