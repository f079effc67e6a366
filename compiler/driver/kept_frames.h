// The scopes of a program that need heap frames, kept between processes.
//
// Generation finds a function needing a heap frame (its variables are reached through rt by
// code compiled out of line or in Python) only while compiling code that needs it; the attempt
// is then thrown away and the module generated again with the frame. A later process of the
// program would find it out again at the same cost: for a program of Lua functions, about a
// third of a run's generation. So what a generation found is a fact in the cache directory
// (facts.h), one per program key and level, read before the program is generated at that level
// (rememberFrames) and written again when the generation found more (keepFrames). The fact
// holds little-endian u32 words: 1 when every function got a frame, else 0, then the scopes.
// A scope that would not have needed its frame costs speed, never correctness.
//
// The loops whose unrolling generation gave up on are kept the same way, in a fact of their
// own beside it: little-endian u64 kept keys (compile::keptLoopKey). Without them every later
// process would give up on them again in a first attempt, and compile the module twice.
//
// Only under the interpreter lock.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "compiler/backend/inputs.h"
#include "compiler/backend/keys.h"

namespace wuna::driver {

// At most this many scopes (or loops) are read from a fact; a longer one is not read.
inline constexpr uint64_t kMaxKeptFrames = 1 << 16;

// Fills known (empty on entry) with the frames and loops kept for the program key at the level.
// What can't be read is left out, its exception cleared. 0, or -1 with an interrupt
// (KeyboardInterrupt, SystemExit) raised while the file was read.
[[nodiscard]] int rememberFrames(const uint8_t programKey[kKeyBytes], uint32_t level,
                                 KnownFrames* known);

// Writes known under the program key and level when it grew. What can't be written is left
// out, its exception cleared. 0, or -1 with an interrupt raised while the file was written.
[[nodiscard]] int keepFrames(const uint8_t programKey[kKeyBytes], uint32_t level,
                             const KnownFrames* known);

}  // namespace wuna::driver
