// The front end's stored script: source_of(f), the source of a function (frozen modules
// included), folded_order(func, elts), the insertion order of a folded set display, and
// module_tree and file_facts, a file's parsed tree and what is read from it, kept on disk in
// the cache directory. Run once per process into a module dict of its own, kept for the life
// of the process; a failed run is tried again by the next caller.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace wuna::front {

// The script's globals: borrowed, kept for the process; null with a Python exception when the
// script can't be run.
PyObject* storedScript();

// The script's function of that name: borrowed, kept for the process; null with a Python
// exception when the script can't be run or defines no such name.
PyObject* scriptFunction(const char* name);

// Puts text into globals as _SCRIPT_TEXT, which keys the facts a script keeps on disk (a
// changed script reads its files again). 0, or -1 with a Python exception.
int setScriptText(PyObject* globals, const char* text);

}  // namespace wuna::front
