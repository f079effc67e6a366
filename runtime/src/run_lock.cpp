// The run lock (see run_lock.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "wuna/runtime/run_lock.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace wuna::runlock {

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// This thread's claims; a borrowing thread starts at 1, so that its claims never unlock.
thread_local uint32_t claims = 0;

// This thread borrowed a holder's claim: the holder waits for its end, exit work included.
thread_local bool forHolder = false;

// This thread borrows a holder's claim now.
thread_local bool borrowing = false;

// Whether this thread's exit work took the lock.
thread_local bool exitClaimed = false;

// The siblings' lock of a thread borrowing side by side with others, or null.
thread_local pthread_mutex_t* siblings = nullptr;

// The threads in a stretch, and whether this one is.
std::atomic<uint32_t> stretches{0};
thread_local bool inStretch = false;

// A child made by fork has only the thread that forked: the lock is taken again for that
// thread's own claims, and there is no stretch.
void afterForkInChild() {
    pthread_mutex_init(&lock, nullptr);
    if (claims > 0 && !borrowing) pthread_mutex_lock(&lock);
    stretches.store(0, std::memory_order_release);
    inStretch = false;
}

pthread_once_t forkHandler = PTHREAD_ONCE_INIT;

void installForkHandler() { (void)pthread_atfork(nullptr, nullptr, afterForkInChild); }

// Sleeps until no thread is in a stretch (the interpreter lock given up).
void waitForNoStretch() {
    for (uint32_t n; (n = stretches.load(std::memory_order_acquire)) != 0;)
        stretches.wait(n, std::memory_order_acquire);
}

// Takes the mutex, waiting with the interpreter lock (held on entry) given up.
void take(pthread_mutex_t* mutex) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    Py_BEGIN_ALLOW_THREADS pthread_mutex_lock(mutex);
    Py_END_ALLOW_THREADS
}

}  // namespace

void claim() {
    claims++;
    // A sibling's first claim of its own (the borrowed one is the first).
    if (claims == 2 && siblings) take(siblings);
    if (claims > 1) return;
    (void)pthread_once(&forkHandler, installForkHandler);
    take(&lock);
}

void release() {
    claims--;
    if (claims == 1 && siblings) pthread_mutex_unlock(siblings);
    if (claims == 0) pthread_mutex_unlock(&lock);
}

bool held() { return claims > 0; }

bool outermost() { return claims == 1 && !borrowing; }

bool sideBySide() { return siblings != nullptr; }

void claimForExit() {
    exitClaimed = claims == 0 && !forHolder;
    if (exitClaimed) pthread_mutex_lock(&lock);
}

void releaseForExit() {
    if (exitClaimed) pthread_mutex_unlock(&lock);
    exitClaimed = false;
}

void beginStretch() {
    if (inStretch) return;
    inStretch = true;
    stretches.fetch_add(1, std::memory_order_acq_rel);
}

void endStretch() {
    if (!inStretch) return;
    inStretch = false;
    if (stretches.fetch_sub(1, std::memory_order_acq_rel) == 1) stretches.notify_all();
}

void awaitStretches() {
    // A thread of the holder's runs is one of them: its own Python is no stretch, and the
    // others' (a map's workers) are the map's business.
    if (claims > 0) return;
    // Stretches begin under the interpreter lock: once none is found with it held, none
    // begins before this thread gives it up.
    while (stretches.load(std::memory_order_acquire) != 0) {
        Py_BEGIN_ALLOW_THREADS waitForNoStretch();
        Py_END_ALLOW_THREADS
    }
}

Borrow::Borrow(bool holderHeld, pthread_mutex_t* shared) : borrowed_(holderHeld && claims == 0) {
    if (!borrowed_) return;
    claims = 1;
    forHolder = true;
    borrowing = true;
    siblings = shared;
}

Borrow::~Borrow() {
    if (!borrowed_) return;
    claims = 0;
    borrowing = false;
    siblings = nullptr;
}

}  // namespace wuna::runlock
