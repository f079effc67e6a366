// The shared immortal values of the helpers (see helpers.h); filled by the module's start-up.
#include "wuna/runtime/helpers/helpers.h"

#include <patchlevel.h>

#include <atomic>

#include "wuna/runtime/gc.h"
#include "wuna/runtime/value.h"

namespace wuna::helpers {

value::Tuple* empty_tuple = nullptr;
value::Str* ascii_chars[kAsciiChars] = {};
uint32_t python_minor = PY_MINOR_VERSION;

// The runtime's empty tuple, made immortal at start-up or on first need before it. Two
// threads may both find it missing: one compare-and-swap publishes one of their tuples (the
// pointer is the last thing written, with release ordering) and the other is given back.
value::Tuple* emptyTuple() {
    std::atomic_ref<value::Tuple*> slot(empty_tuple);
    value::Tuple* shared = slot.load(std::memory_order_acquire);
    if (shared) return shared;
    value::Tuple* made = value::newTuple(0);
    if (!made) return nullptr;
    value::makeImmortal(&made->h);
    // Shared by every thread and never freed: no collector list of one thread holds it.
    gc::untrack(value::linkOf(&made->h));
    if (slot.compare_exchange_strong(shared, made, std::memory_order_acq_rel)) return made;
    // Immortal blocks are never freed by a count; this one was never seen by anyone else.
    made->h.count = 1;
    value::decref(value::TagTuple, uint64_t(uintptr_t(made)));
    return shared;
}

}  // namespace wuna::helpers
