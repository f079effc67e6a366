// The compiled run of a program's top level, and what a run of compiled code sets up for the
// runtime helpers it calls.
//
// A compiled run sets up the run record (run.h's RunRecord: the program, the module state,
// its bridge tables, the semantic lookup, the error builders) and the helper context on the
// running thread's stack, makes the top-level frame, and calls the module's entry with the
// interpreter lock released. The outcome, in this order: a strict language whose code went
// into Python raises StrictError (even when the run succeeded); a successful entry gives None;
// a failure becomes the Python exception it saved, or a wuna.Error with code "runtime" and the
// call stack, worded as the reference mode words it.
//
// A run happens on a run thread (run_thread.h). A compiled Program.call happens on the calling
// thread when the module's code runs no semantic or value through Python and the thread's
// stack has room for max_depth levels; otherwise on a run thread too. A run or call may start
// on a thread where another run's compiled code is waiting for Python code it called (a host
// function calling Program.call): the inner run puts the outer one's claim of the interpreter
// lock and its crossing note aside and gives them back when it ends, so each run releases
// only what it took.
// Everything here needs the interpreter lock on entry and holds it on return.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "host/run/compiled_view.h"
#include "host/run/program.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/tally.h"

namespace wuna::driver {
struct Compiled;
}

namespace wuna::host {

// The record and context of one run of compiled code on this thread. begin fills both and
// makes the context the thread's current one; end tears them down and restores the previous
// context and the recursion limit. begin: 0, or -1 with MemoryError (nothing to end).
struct CompiledRun {
    helpers::RunRecord run;
    helpers::Ctx ctx;
    bridge::Tally tally;
    ProgramRecord* program;
    PyObject* programObject;
    driver::Compiled* state;
    helpers::Ctx* previous;
    int recursionLimit;  // the limit before the run raised it
    uint32_t depthLimit;  // the language's max_depth
    CompiledView view;  // the program as the run record shows it to the runtime
    // A strict run's first crossing into Python, copied from the thread's note when the
    // native call ends (a later run on this thread may write the note again).
    gil::Crossing crossing;

    [[nodiscard]] int begin(PyObject* programObject, ProgramRecord* program, PyObject* context,
                            uint64_t stackFloor, bool report);
    // Calls entry(ctx, frame) with the lock released, counting the lock takes on the program
    // and, in a strict language, taking the first crossing into Python. ok: the entry's
    // answer; *crossed: whether a strict run went into Python (the crossing copied into
    // crossing). The thread's lock record is as it was before, the lock held.
    bool callNative(bool (*entry)(helpers::Ctx*, void*), void* frame, bool* crossed);
    // A helper context for this run's program and module, as begin sets up ctx, with no
    // failure and no call stack: the context each Program.map worker runs its items with.
    // Cannot fail.
    void fillCtx(helpers::Ctx* c, uint64_t stackFloor);
    // The run's failure raised (-1 always): the exception it saved, else a wuna.Error.
    int raiseCtxFailure();
    // The same for the failure recorded on another context of this run (a map's item).
    int raiseFailureOf(helpers::Ctx* failed);
    // StrictError naming where the run went into Python (-1 always).
    int reportStrict();
    void end();
};

// Program.run in the 'compiled' mode (and 'auto' while it runs like it): the module made
// sure of, then the run on a run thread; report=True replaces the program's
// crossings by the run's. None, or null with the exception.
[[nodiscard]] PyObject* compiledRun(PyObject* programObject, ProgramRecord* program, bool report);

// Program.compiled_ir(): the program's LLVM IR before optimization, generated into a
// throwaway module state. A str, or null with the exception.
[[nodiscard]] PyObject* compiledIr(ProgramRecord* program);

// The lowest address of the calling thread's stack, kept per thread after the first answer;
// 0 when the thread's attributes cannot tell. Cannot fail.
uintptr_t stackBounds();

// The native stack floor of compiled code on a thread whose stack was sized for the run (a
// run thread, a map's worker): the stack's lowest address plus kCompiledMargin; 0 when
// the thread's bounds are unknown. The depth limit bounds calls of program functions there,
// but semantics that run as Python and evaluate nodes that do too recurse with no call
// counted: the floor stops them. Cannot fail.
uint64_t runThreadFloor();

// Where a compiled call into the program's module state may run: the native stack floor for
// a call on this thread (the stack's lowest address plus kCallingMargin), or 0 for a run
// thread: when the module's code can run a semantic or a value through Python (Python needs
// the stack a run thread is sized with), when the stack's bounds are unknown, or when less
// than max_depth x 4096 bytes plus the margin lies below the current position. Cannot fail.
uint64_t callingThreadFloor(uint32_t maxDepth, const driver::Compiled* state);

// A compiled function's result as Python gets it from Program.call or Program.map: converted,
// and an exact int beyond 64 bits (one that Python gave the program and the function passed
// through) refused as the reference mode's calls refuse it, with IntegerOverflow "integer
// overflow". New reference, or null with the exception.
[[nodiscard]] PyObject* resultForPython(CompiledRun* run, value::Value result);

// The value of the program's top-level function name (UTF-8, length bytes), borrowed from the
// global frame: the top level run first when there is none yet. 0 with *function, or -1 with
// the exception (KeyError "the program defines no function '<name>'", the top level's
// failure, StrictError).
[[nodiscard]] int compiledFunction(CompiledRun* run, const char* name, size_t length,
                                   value::Value* function);

// The values the program's global frame reaches made immortal, once per program, before a
// map's items share them side by side: compiled code then reads them and changes none (a
// change is refused with the read-only TypeError text). A compiled Program.call leaves them
// as they are: calls run one at a time (the run lock), and a call changes the program's
// tables as the python mode's calls do. 0, or -1 with MemoryError.
[[nodiscard]] int freezeGlobals(ProgramRecord* program);

// The 'compiled' Program.call once the program's module is made (driver::ensureCompiled):
// the top-level function name (UTF-8, length bytes) of the program called with the arguments
// (a tuple), with the native stack floor (0: none, on a run thread). The top level runs once,
// when no global frame exists yet; then the values the globals reach are frozen, once per
// program. New reference, or null with the exception (KeyError "the program defines no
// function '<name>'", the top level's failure, the call's, StrictError).
[[nodiscard]] PyObject* compiledCall(PyObject* programObject, ProgramRecord* program,
                                     const char* name, size_t length, PyObject* args,
                                     PyObject* context, uint64_t stackFloor);

}  // namespace wuna::host
