// Freezing: making a value and everything it reaches immortal, so that threads sharing the
// program's globals never write a reference count. A frozen container is read-only from then
// on (value.h: its mutators refuse it), unless the walk is given FlagShared to set on each
// block, as module state taken over by compiled code is: immortal and still writable.
//
// The walk follows only the counted tags (str, list, tuple, dict, record, function, big int,
// bytes, function of the second kind, set, exception, counted node) and enters each block
// once (the visited set), so cycles and shared blocks end. Frames reached through functions
// and the global frame itself are walked slot by slot.
#pragma once
#include <cstdint>

#include "compiler/backend/containers.h"
#include "wuna/runtime/status.h"
#include "wuna/runtime/value_layout.h"

namespace wuna::driver {

using Visited = backend::U64Map<uint8_t>;

// The value of tag and its block, with what it reaches; flags are set on every block it
// freezes. ok, or outOfMemory (what was frozen so far stays frozen).
[[nodiscard]] Status freeze(Visited* visited, uint64_t tag, value::Obj* block, uint32_t flags = 0);

// A frame, its slots and its parents. ok, or outOfMemory.
[[nodiscard]] Status freezeFrame(Visited* visited, value::Frame* frame, uint32_t flags = 0);

// Keeps a block of module state taken over by compiled code (immortal, shared) for
// freezeSharedState. ok, or outOfMemory (the block is not kept). Needs the interpreter lock.
[[nodiscard]] Status keepSharedRoot(uint64_t tag, value::Obj* block);

// Makes what the kept module state reaches now immortal and shared (FlagShared): a value
// stored into it after it was taken over (by a run, a call, or Python through a proxy) is
// mortal, and the threads of a map reading it would count it at once, losing counts until one
// frees it under the others. ok, or outOfMemory (what was frozen so far stays frozen). Needs
// the interpreter lock, with no compiled code running that could change the state.
[[nodiscard]] Status freezeSharedState();

}  // namespace wuna::driver
