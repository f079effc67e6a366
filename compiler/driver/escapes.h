// The containers a program's compiled code makes at run time, kept between processes.
//
// A list or dict made by a display is a compile-time container until it escapes inside
// run-time control flow; the compiler finds that out halfway through a module, throws the
// attempt away and compiles the module again with the display made at run time (the
// language's compile::EscapedSites). A later process of the program would find it out again
// at the same cost: a whole module compiled twice, on every run. So the set is kept as a fact
// in the cache directory (the front end's facts files: a key, a digest, marshal's bytes),
// under a key made of the program key: read before a program's first compile in a process
// (rememberContainers), written again after a compiled run that added to it
// (keepContainers).
//
// An entry names a display by its kind and position in its source file (displayKey) and its
// function by an identity that the fast and the optimized state of a program give alike, as
// does every later process of the same program key (the key covers the language's definition
// and the program's source). An entry that matches nothing costs a lookup; one that matches a
// display that would not have escaped makes that container at run time, which is slower and
// never wrong. A fact that can't be read is one that is not there.
//
// Only under the interpreter lock.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdint>

#include "compiler/backend/keys.h"
#include "host/run/program.h"

namespace wuna::compile {
struct EscapedSites;
}

namespace wuna::driver {

// One kept entry: compile::EscapedSite as the fact holds it.
struct KeptEscape {
    uint64_t place;         // EscapedSite::place
    uint64_t keptFunction;  // EscapedSite::keptFunction
    int32_t index;
    uint32_t zero;
};
static_assert(sizeof(KeptEscape) == 24, "the fact's entries are 24 bytes");
static_assert(std::endian::native == std::endian::little, "the fact is written little-endian");

// At most this many entries are read from a fact; a longer one is not read.
inline constexpr uint64_t kMaxKeptEscapes = 1 << 16;

// The language's set, made on its first use. Null with MemoryError.
compile::EscapedSites* runTimeContainersOf(host::LanguageObject* language);

// Adds the entries kept for the program key to the language's set (once per key in a row:
// a set read for the key last is left alone). The set kept under the key read before is
// written first when it grew. What can't be read or written is left out, its exception
// cleared. 0, or -1 with an interrupt (KeyboardInterrupt, SystemExit: an exception that is no
// Exception) raised while the file was read or written.
[[nodiscard]] int rememberContainers(host::ProgramRecord* program,
                                     const uint8_t programKey[kKeyBytes]);

// Writes the language's set under the program key it was read for when it grew since it was
// read or written. An exception set on entry is set again on return. 0, or -1 with an
// interrupt raised while the file was written (it replaces an exception set on entry).
[[nodiscard]] int keepContainers(const host::ProgramRecord* program);

}  // namespace wuna::driver
