// The run lock: compiled code started from Python runs one run at a time.
//
// Compiled code runs without the interpreter lock, and what it stores into a program's
// globals or into the module state a language's code took over is reference counted without
// atomics: two Python threads running compiled code at once that store into one place would
// each release the value the other is storing (a crash). So every compiled run, Program.call
// and Program.map holds this process-wide lock from the start of its run record to its end,
// as the interpreter lock keeps the python mode's runs apart; a map's items run side by side
// under the map's one claim, by the map's own rules. A thread waits for the lock with the
// interpreter lock given up, so that the run holding it can still cross into Python.
//
// A thread's end hands the blocks on its collector lists to the process (pool::ExitHook),
// which must not meet a run unlinking blocks from those lists: the exit of a thread that
// leaves blocks there takes the lock too, unless the thread worked for a holder, which waits
// for its end still holding it. (A thread that only read through proxies leaves none.)
//
// Proxies used from Python threads outside the holder's runs wait only for stretches, the
// times compiled code runs without the interpreter lock (below), not for the whole run: a
// run in a host function may be waiting for such a thread.
//
// Claims nest: a run's host function calling Program.call claims again on the same thread.
// A thread that works for a holder while the holder waits for it (a run thread it started, a
// map's worker) borrows the holder's claim, and its own claims only count. A Python thread
// that the holder's own Python waits for (a host function joining a thread that calls
// compiled code) is neither, and waits until the holder's run ends.
#pragma once
#include <pthread.h>

namespace wuna::runlock {

// Claims the lock for this thread; called with the interpreter lock held, which is given up
// while another thread holds the run lock. Cannot fail.
void claim();

// Gives back one claim of this thread; the last claim of the thread that took the lock
// unlocks it. Cannot fail.
void release();

// Whether this thread holds or borrows the lock. Cannot fail.
bool held();

// Whether this thread holds the lock by one claim of its own, borrowing none: no run of the
// process is in progress around that claim (none of them can run compiled code while the
// claim's run starts). Cannot fail.
bool outermost();

// Whether this thread borrows its holder's claim side by side with siblings (a map's worker
// among several). Cannot fail.
bool sideBySide();

// Around a thread's exit work (no interpreter lock held) when the thread leaves blocks on its
// collector lists: takes the lock unless this thread holds it or worked for a holder. Cannot
// fail.
void claimForExit();
void releaseForExit();

// Stretches: compiled code running without the interpreter lock. A proxy's operation from a
// thread outside the holder's runs waits while one goes on; with the interpreter lock held it
// is kept apart from everything else that touches blocks, and stretches only begin under
// that lock.
// beginStretch: this thread is about to give up the interpreter lock and run compiled code.
// endStretch: it is about to take the lock back (does nothing outside a stretch). Cannot fail.
void beginStretch();
void endStretch();
// Called with the interpreter lock held, which is given up while waiting. Cannot fail.
void awaitStretches();

// For its lifetime, the thread it is made on borrows the claim of the thread that started it,
// when that one held the lock (`holderHeld`, read on the starting thread); the thread is then
// marked as working for the holder until it ends. Threads that borrow one claim side by side
// (a map's workers) give their siblings' lock: a claim of one of them on its own (a host
// function calling Program.call) takes it, so that their own runs go one at a time too; it is
// waited for as the run lock is. Cannot fail.
class Borrow {
public:
    explicit Borrow(bool holderHeld, pthread_mutex_t* siblings = nullptr);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    bool borrowed_;
};

}  // namespace wuna::runlock
