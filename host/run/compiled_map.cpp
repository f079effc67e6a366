// Program.map on native threads (see run/compiled_map.h).
//
// The job's spin lock guards only pointer and index moves: nothing that can run Python (and
// so hand the interpreter lock to a worker that would then spin) happens while it is held.
// A failure's context is ended by the worker that made it, or, once it was kept, by the
// coordinator after every worker is gone: its blocks sit on the collector lists of the thread
// that made them, which no other running thread may touch.
#include "host/run/compiled_map.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "compiler/backend/containers.h"
#include "compiler/backend/driver.h"
#include "compiler/backend/freeze.h"
#include "host/language/language.h"
#include "host/run/compiled_run.h"
#include "host/run/run_thread.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/gc.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/helpers/calls.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/proxies.h"
#include "wuna/runtime/run_lock.h"
#include "wuna/runtime/spin.h"
#include "wuna/runtime/value.h"

namespace wuna::host {

namespace {

constexpr uint64_t kNoFailure = ~uint64_t(0);

// One item's arguments: native values the job owns.
struct Arguments {
    value::Value* values;
    uint64_t count;
};

// A failing item's context, kept for its error; the list's head is the lowest failing item,
// the rest are failures it replaced, ended with it.
struct SavedFailure {
    helpers::Ctx ctx;
    SavedFailure* next;
};

// What the coordinator shares with every worker. Workers take items through next, add their
// lock takes to lockTakes, and touch the failure and strict fields only under lock.
struct MapJob {
    value::Value function;  // frozen with the globals when items run side by side
    Arguments* arguments;
    uint64_t count;
    value::Value* results;  // zero until the item succeeded
    CompiledRun* run;       // the coordinator's: workers copy their set-up from it
    uint32_t maxDepth;
    uint64_t stackBytes;  // each worker's stack, set before the first starts
    bool strict;
    std::atomic<uint64_t> next;
    std::atomic<uint64_t> lockTakes;
    std::atomic<bool> stop;                // an item's exception ends the map
    const std::atomic<bool>* interrupted;  // the caller's Ctrl-C, or null
    spin::Lock lock;
    uint64_t lowest;         // the lowest failing item, kNoFailure while none failed
    SavedFailure* failed;    // that item's failure first
    gil::Crossing crossing;  // a strict worker's first way into Python
    bool crossed;
    bool sideBySide;           // more than one worker (run_lock.h's siblings)
    pthread_mutex_t siblings;  // side by side, the workers' own runs go one at a time
};

// Whether workers should take no further item.
bool stopped(const MapJob* job) {
    return job->stop.load(std::memory_order_relaxed) ||
           (job->interrupted && job->interrupted->load(std::memory_order_relaxed));
}

// Whether a failure is an exception that is no Exception (a SystemExit, a KeyboardInterrupt
// raised by Python code): as it ends a run, it ends the map. Under the interpreter lock.
bool endsTheMap(const helpers::Ctx* ctx) {
    if (helpers::passesThrough(ctx)) return true;
    PyObject* raised = ctx->reraise ? ctx->reraise : ctx->fetched;
    return raised && !PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// Gives back the interpreter lock a helper took during the item.
void releaseLock(gil::Record* r) {
    if (!r->ensured) return;
    r->held = 0;
    r->ensured = 0;
    runlock::beginStretch();
    PyGILState_Release(PyGILState_STATE(r->state));
}

// Whether ending the context needs the interpreter lock: it holds Python objects.
bool holdsPython(const helpers::Ctx* ctx) {
    return ctx->runtimes || ctx->caughtCount || ctx->reraise || ctx->fetched;
}

// Item i failed on ctx: its context is kept when it is the lowest failure so far, else ended;
// ctx is then made afresh for the next item.
void keepFailure(MapJob* job, helpers::Ctx* ctx, uint64_t i) {
    gil::ensure(gil::current());
    // The rt objects of the item point at this context, which is about to be reused.
    bridge::unbindRuntimes(ctx);
    if (endsTheMap(ctx)) job->stop.store(true, std::memory_order_relaxed);
    auto* saved = static_cast<SavedFailure*>(malloc(sizeof(SavedFailure)));
    bool kept = false;
    job->lock.lock();
    if (saved && i < job->lowest) {
        memcpy(static_cast<void*>(&saved->ctx), ctx, sizeof *ctx);
        saved->next = job->failed;
        job->failed = saved;
        job->lowest = i;
        kept = true;
    }
    job->lock.unlock();
    if (!kept) {
        free(saved);
        helpers::endCtx(ctx);
    }
    job->run->fillCtx(ctx, runThreadFloor());
}

void runItem(MapJob* job, helpers::Ctx* ctx, uint64_t i) {
    const Arguments& a = job->arguments[i];
    value::Value result = value::Value::none();
    bool ok =
        helpers::callOnce(ctx, helpers::kNoSite, job->function, a.values, a.count, nullptr,
                          &result) &&
        (result.tag != value::TagTail || helpers::tailResolve(ctx, helpers::kNoSite, &result));
    if (ok)
        job->results[i] = result;
    else
        keepFailure(job, ctx, i);
}

// A strict worker's first crossing into Python becomes the job's unless one is kept already.
void keepCrossing(MapJob* job) {
    job->lock.lock();
    if (!job->crossed) {
        job->crossing = *gil::crossing();
        job->crossed = true;
    }
    job->lock.unlock();
}

// A worker's end: the cycles among its blocks collected before the thread's pool goes to the
// process, its context ended, a strict crossing kept, the lock given back.
void finishWorker(MapJob* job, helpers::Ctx* ctx, gil::Record* r) {
    (void)gc::collect(gc::threadRecord(), true, false);
    if (holdsPython(ctx)) gil::ensure(r);
    helpers::endCtx(ctx);
    if (job->strict && r->recorded) keepCrossing(job);
    r->report = 0;
    r->recorded = 0;
    releaseLock(r);
}

void* mapWorker(void* arg) {
    auto* job = static_cast<MapJob*>(arg);
    // The map's run holds the run lock until its workers are joined.
    // Side by side, stores into globals found at run time are refused (rtvars.h).
    runlock::Borrow borrowed(true, job->sideBySide ? &job->siblings : nullptr);
    runthread::Worker thread;
    runthread::beginWorker(&thread, job->stackBytes);
    gil::Record* r = gil::current();
    uint64_t takes = r->ensures;
    r->report = job->strict ? 1 : 0;
    r->recorded = 0;
    helpers::Ctx ctx;
    job->run->fillCtx(&ctx, runThreadFloor());
    helpers::Ctx* previous = helpers::setCurrentCtx(&ctx);
    while (!stopped(job)) {
        uint64_t i = job->next.fetch_add(1);
        if (i >= job->count) break;
        runItem(job, &ctx, i);
        releaseLock(r);
    }
    finishWorker(job, &ctx, r);
    helpers::setCurrentCtx(previous);
    job->lockTakes.fetch_add(r->ensures - takes);
    runthread::endWorker(&thread);
    return nullptr;
}

// Item i's arguments as native values (a tuple item spread, any other the one argument,
// bytes-like ones as views). 0, or -1 with the exception and nothing kept.
int convertItem(PyObject* item, Arguments* out) {
    PyObject* given = PyTuple_Check(item) ? Py_NewRef(item) : PyTuple_Pack(1, item);
    PyObject* arguments = given ? proxies::wrapData(given) : nullptr;
    Py_XDECREF(given);
    if (!arguments) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(arguments);
    // One more than the count: an empty call still has an array to point at.
    auto* values = static_cast<value::Value*>(calloc(size_t(n) + 1, sizeof(value::Value)));
    Py_ssize_t done = 0;
    while (values && done < n) {
        PyObject* a = PyTuple_GET_ITEM(arguments, done);
        if (convert::convert(a, false, &values[done]) < 0) break;
        done++;
    }
    Py_DECREF(arguments);
    if (!values || done < n) {
        while (done > 0) value::decref(values[--done]);
        free(values);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    *out = Arguments{values, uint64_t(n)};
    return 0;
}

// A value that came out of the program, given back as an argument of two items, would be one
// block whose count workers change at once: refused, naming the items. 0, or -1 with the
// exception (ValueError, or MemoryError).
int refuseShared(MapJob* job) {
    backend::U64Map<uint64_t> firstItem;  // block address -> the first item it is given to
    int rc = 0;
    for (uint64_t i = 0; rc == 0 && i < job->count; i++) {
        const Arguments& a = job->arguments[i];
        for (uint64_t k = 0; rc == 0 && k < a.count; k++) {
            value::Value v = a.values[k];
            if (!value::counted(v.tag) || value::immortal(v.as<value::Obj>())) continue;
            auto key = uint64_t(uintptr_t(v.payload));
            uint64_t* first = firstItem.find(key);
            if (!first && !firstItem.put(key, i)) {
                PyErr_NoMemory();
                rc = -1;
            }
            if (!first || *first == i) continue;
            std::string_view type = value::typeName(v);
            std::string name(type);
            PyErr_Format(PyExc_ValueError,
                         "map(): items %llu and %llu are given one %s the program made; items run "
                         "at once, so give it to one item only",
                         (unsigned long long)*first, (unsigned long long)i, name.c_str());
            rc = -1;
        }
    }
    firstItem.free();
    return rc;
}

int convertItems(PyObject* items, MapJob* job) {
    for (uint64_t i = 0; i < job->count; i++)
        if (convertItem(PySequence_Fast_GET_ITEM(items, Py_ssize_t(i)), &job->arguments[i]) < 0)
            return -1;
    return refuseShared(job);
}

// Starts up to n workers and waits for them with the interpreter lock released. The number
// started: 0 when none could be. Stacks sized for compiled code that the system refuses
// are asked for again at the reference mode's size.
uint64_t runWorkers(MapJob* job, uint64_t n) {
    auto* threads = static_cast<pthread_t*>(calloc(n, sizeof(pthread_t)));
    if (!threads) return 0;
    job->sideBySide = n > 1;
    uint64_t started = 0;
    Py_BEGIN_ALLOW_THREADS;
    started = runthread::startThreads(job->maxDepth, runthread::kCompiledPerLevel, mapWorker, job,
                                      threads, n, &job->stackBytes);
    for (uint64_t i = 0; i < started; i++) pthread_join(threads[i], nullptr);
    Py_END_ALLOW_THREADS;
    free(threads);
    return started;
}

// The results as a list in item order, or null with the exception.
PyObject* resultList(MapJob* job) {
    PyObject* list = PyList_New(Py_ssize_t(job->count));
    for (uint64_t i = 0; list && i < job->count; i++) {
        PyObject* item = resultForPython(job->run, job->results[i]);
        if (!item)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

// What the map gives, in this order: no worker, a strict language gone into Python, the
// lowest failure, else the results.
PyObject* outcome(MapJob* job, uint64_t started) {
    if (!started) return PyErr_NoMemory();
    if (job->crossed) {
        job->run->crossing = job->crossing;
        job->run->reportStrict();
        return nullptr;
    }
    if (job->failed) {
        job->run->raiseFailureOf(&job->failed->ctx);
        return nullptr;
    }
    return resultList(job);
}

void releaseJob(MapJob* job) {
    for (uint64_t i = 0; i < job->count; i++) {
        value::decref(job->results[i]);
        if (!job->arguments[i].values) continue;
        for (uint64_t k = 0; k < job->arguments[i].count; k++)
            value::decref(job->arguments[i].values[k]);
        free(job->arguments[i].values);
    }
    free(job->arguments);
    free(job->results);
    while (SavedFailure* f = job->failed) {
        job->failed = f->next;
        helpers::endCtx(&f->ctx);
        free(f);
    }
}

PyObject* mapFunction(CompiledRun* run, value::Value function, PyObject* items, uint64_t threads) {
    MapJob job{};
    job.function = function;
    job.run = run;
    job.count = uint64_t(PySequence_Fast_GET_SIZE(items));
    job.lowest = kNoFailure;
    LanguageObject* language = languageOf(run->program->language);
    if (!language) return nullptr;
    job.maxDepth = language->maxDepth;
    job.strict = language->strict;
    job.interrupted = runthread::stopFlag();
    pthread_mutex_init(&job.siblings, nullptr);
    job.arguments = static_cast<Arguments*>(calloc(job.count + 1, sizeof(Arguments)));
    job.results = static_cast<value::Value*>(calloc(job.count + 1, sizeof(value::Value)));
    PyObject* result = nullptr;
    if (!job.arguments || !job.results) {
        PyErr_NoMemory();
    } else if (convertItems(items, &job) == 0) {
        uint64_t n = threads < job.count ? threads : job.count;
        uint64_t started = runWorkers(&job, n ? n : 1);
        run->program->lockCount += job.lockTakes.load();
        result = outcome(&job, started);
    }
    if (job.arguments && job.results) {
        releaseJob(&job);
    } else {
        free(job.arguments);
        free(job.results);
    }
    pthread_mutex_destroy(&job.siblings);
    return result;
}

}  // namespace

uint64_t availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? uint64_t(n) : 1;
}

PyObject* compiledMap(PyObject* programObject, ProgramRecord* program, const char* name,
                      size_t length, PyObject* items, PyObject* context, uint64_t threads) {
    CompiledRun run;
    if (run.begin(programObject, program, context, runThreadFloor(), false) < 0) return nullptr;
    PyObject* result = nullptr;
    value::Value function;
    if (compiledFunction(&run, name, length, &function) == 0) {
        // Module state the code took over stays writable, and so do the program's global
        // variables: two items storing into either at once would each release the value the
        // other is storing or reading (a crash). The items of code that can store into them
        // run one after another, as the python mode runs them.
        const compile::Compiler& compiler = run.state->compiler;
        if (compiler.nativeState.count || compiler.storesGlobals) threads = 1;
        uint64_t count = uint64_t(PySequence_Fast_GET_SIZE(items));
        // Items side by side share what the globals reach: frozen first, so that module
        // state they reach is read-only too. What runs, calls and Python stored into module
        // state since it was taken over is mortal: made shared (and writable) here, except
        // while compiled code runs around this map (a run whose host function asked for it,
        // when this map's claim of the run lock is not its thread's outermost): that code may
        // be changing the state, and the walk would read what it frees.
        bool sideBySide = threads > 1 && count > 1;
        if (!sideBySide || freezeGlobals(program) == 0) {
            Status frozen = runlock::outermost() ? driver::freezeSharedState() : Status::ok;
            if (frozen == Status::ok)
                result = mapFunction(&run, function, items, threads);
            else
                PyErr_NoMemory();
        }
    }
    run.end();
    return result;
}

}  // namespace wuna::host
