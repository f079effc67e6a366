// Helpers compiled out of line and typed entries, emitted into modules of their own, loaded
// through the code engine and run: the typed-entry dispatch of a generic entry counting its
// calls and calling wn_speculate exactly at hot_calls, then running a linked typed entry only
// for the argument kinds it accepts; speculation itself (kinds read from the lanes, given up for
// mixed kinds); the statuses of an out-of-line call dispatched to their blocks; a frame made
// for one call whose changes come back into the stack slots; and the call sites: shared and
// separate specialisations, the hot-site record with its single wn_specialize, and the
// refusals with their texts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler/backend/inputs.h"
#include "compiler/codegen/lower.h"
#include "tests/native/differential.h"
#include "tests/native/toolkit_support.h"
#include "wuna/runtime/helpers/profiles.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using namespace toolkit_testing;
using compile::KnownKind;
using compile::Shape;
using compile::ShapeKind;
// LLVM's C functions are reached through this table. Only the raised-control test uses it
// directly, to build its exit blocks by hand; the other tests go through the emitters.
const llvmapi::Table& T = llvmapi::table;

// The id under which profiles, typed entries and compile requests are looked up in these tests.
// GenericEntry repeats the number by hand in its symbol "_g13".
constexpr uint32_t kFunctionNode = 13;
constexpr uint64_t kGenericMarker = 777;

// What a typed entry returns by value: the two words of a value, tag first. The tag can also carry
// an outcome that is no value, as typedFails shows.
struct Pair {
    uint64_t tag;
    uint64_t payload;
};

// A generic entry: (ctx, outer, args, count, receiver, result) -> ok.
using Generic = bool (*)(helpers::Ctx*, void*, value::Value*, int64_t, value::Value*,
                         value::Value*);

// Typed entries of two int parameters standing in for compiled ones.
Pair typedSum(helpers::Ctx*, void*, void*, int64_t, int64_t a, int64_t b) {
    // The two ints arrive as bare payloads with their tags already dropped. The sum is therefore
    // right only if the dispatch compared the tags before it called.
    return Pair{value::TagInt, uint64_t(a + b)};
}
// Reports failure through the tag alone. The generic entry must turn this tag into a false return,
// and the payload of 0 means nothing.
Pair typedFails(helpers::Ctx*, void*, void*, int64_t, int64_t, int64_t) {
    return Pair{0xFFFF0001u, 0};
}
// Takes the four leading parameters and no values, which is the signature for a function without
// parameters. The 99 sets it apart from the generic marker.
Pair typedNone(helpers::Ctx*, void*, void*, int64_t) { return Pair{value::TagInt, 99}; }
// The fifth parameter matters here: five arguments share four lanes, so the sum also shows that
// each argument reached its own place. For example 1 to 5 give 15.
Pair typedSum5(helpers::Ctx*, void*, void*, int64_t, int64_t a, int64_t b, int64_t c, int64_t d,
               int64_t f) {
    return Pair{value::TagInt, uint64_t(a + b + c + d + f)};
}

// Filled by recordSpeculation, a plain function that gets no pointer to the test and so needs a
// global. SetUp empties it, otherwise the ids of one test would be counted in the next.
std::vector<int64_t> speculated;
// Takes the place of the compiler's own speculate function. It notes the id and compiles nothing,
// so no typed entry gets linked and later calls stay generic.
void recordSpeculation(void*, int64_t id) { speculated.push_back(id); }

class OutOfLineLower : public toolkit_testing::EngineFixture<testing_support::Differential> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        speculated.clear();
        ir.name = front::Text{"helper", 6};
        ir.fileName = front::Text{"t.py", 4};
        ir.firstLine = 3;
        ir.paramCount = 2;
    }

    // Copies by pointer and count, so the compiler's message needs no terminating zero.
    std::string message(compile::Compiler* c) {
        return std::string(c->message.items, c->message.count);
    }

    // Specialisations keep a pointer to this record, so it has to outlive the compiler states of a
    // test. Its function field stays null except in two tests, which set it and put it back to
    // null.
    front::FunctionIR ir{};
};

// ---- typed entries ----------------------------------------------------------------------------

// A generic entry of n parameters (two unless given) whose body stores the marker as its
// result.
struct GenericEntry {
    // Owns the compiler, its profiles and the loaded code. The profile and fn below are usable
    // only while this state lives, that is until the destructor.
    driver::Compiled* state = newState();
    // Lent to the compiler by address during the constructor, only to carry the threshold.
    driver::CompileInputs inputs{};
    helpers::EntryProfile* profile = nullptr;
    std::string ir;
    Generic fn = nullptr;

    // Emits the entry, loads it and looks up its profile. It only records the outcome: fn or
    // profile stays null if a step failed, so each test asserts on them before it calls.
    explicit GenericEntry(uint64_t hotCalls, uint32_t n = 2) {
        compile::Compiler* c = &state->compiler;
        compile::ModuleRecord* m = &c->module;
        inputs.hotCalls = hotCalls;
        c->inputs = &inputs;
        // The same text names the function when it is emitted and finds it after loading, so both
        // uses must take this one variable.
        std::string symbol = symbolOf(state, "_g13");
        {
            // The parameter types follow the Generic signature one by one: ctx, outer, args,
            // count, receiver, result. The block around f ends its life before the module is
            // loaded.
            Function f(c, symbol.c_str(), kFunctionNode,
                       {m->ptr, m->ptr, m->ptr, m->i64, m->ptr, m->ptr});
            // The dispatch reads the arguments, their count and the result slot from these fields,
            // not from the parameters. They have to be set before emitTypedDispatch runs.
            f.e.outerFrame = f.param(1);
            f.e.argumentArray = f.param(2);
            f.e.argumentCount = f.param(3);
            f.e.receiverPointer = f.param(4);
            f.e.resultSlot = f.param(5);
            llvmapi::BasicBlockRef generic;
            // Null for the declared kinds means that they are not known, and this makes the
            // dispatch count calls in a profile. Afterwards emission goes on in the generic path,
            // so the two stores below run only when no typed entry was taken.
            EXPECT_EQ(compile::emitTypedDispatch(&f.e, kFunctionNode, n, nullptr, &generic),
                      Status::ok);
            compile::storeWord(&f.e, compile::constI64(&f.e, value::TagInt), f.e.resultSlot);
            compile::storeWord(&f.e, compile::constI64(&f.e, kGenericMarker),
                               compile::slotPayload(&f.e, f.e.resultSlot));
            // The text has to be taken while f is alive. Asking for it also finishes the function,
            // so nothing may be emitted after this line.
            ir = f.ir();
        }
        // The threshold is part of the emitted code by now: the entry still speculates at the
        // right call although the compiler no longer sees the inputs.
        c->inputs = nullptr;
        // The table holds pointers to profiles, so find gives a pointer to a pointer, or null when
        // the dispatch made no profile. The loaded code updates the same profile that the tests
        // read.
        helpers::EntryProfile** found = c->profiles.find(kFunctionNode);
        profile = found ? *found : nullptr;
        fn = reinterpret_cast<Generic>(loadAndFind(state, symbol));
    }
    // Frees the state together with the code behind fn and the profile. A test must read all it
    // needs from the profile before the entry goes out of scope.
    ~GenericEntry() { driver::Compiled::free(state); }

    // One call with these tags and payloads; ok, and the result in *out.
    bool call(helpers::Ctx* ctx, std::vector<value::Value> args, value::Value* out) {
        *out = value::Value::none();
        // The count comes from the vector and not from the function's parameter count, so a test
        // passes too few or too many arguments simply by the length of its list. The outer frame
        // and the receiver are null because the emitted body uses neither.
        return fn(ctx, nullptr, args.data(), int64_t(args.size()), nullptr, out);
    }
};

// A checked int, with TagInt. A plain int is written out in the tests with TagPint: the payload is
// the same and only the tag tells the two apart.
value::Value ints(int64_t v) { return value::Value::integer(v); }

// The threshold is 3 and five calls are made. The speculation call must happen on the third and
// not again on the fourth and fifth, though the count keeps rising past the threshold.
TEST_F(OutOfLineLower, AGenericEntryCountsItsCallsAndSpeculatesOnceAtHotCalls) {
    GenericEntry entry(3);
    ASSERT_NE(entry.fn, nullptr);
    ASSERT_NE(entry.profile, nullptr);
    // One call in the text is not enough to show one call at run time, so the loop below also
    // counts what was recorded.
    EXPECT_EQ(countOf(entry.ir, "call void @wn_speculate"), 1u) << entry.ir;
    for (const char* block : {"entry_count", "entry_hot", "entry_check", "entry_count_ok",
                              "entry_typed", "entry_generic"})
        EXPECT_NE(entry.ir.find(block), std::string::npos) << block;
    // Lives on this test's stack while ctx belongs to the fixture. That is why ctx.run is cleared
    // again after the loop.
    helpers::RunRecord run{};
    run.module = entry.state;
    ctx.run = &run;
    // With the recorder in place no typed entry is ever published, so calls four and five still
    // take the generic path and are still counted.
    bridge::compilerApi.speculate = recordSpeculation;
    value::Value out;
    for (int k = 1; k <= 5; k++) {
        ASSERT_TRUE(entry.call(&ctx, {ints(k), ints(10)}, &out));
        EXPECT_EQ(out.payload, kGenericMarker) << "call " << k;
        // Only the third call reaches the threshold; it still runs generically.
        EXPECT_EQ(speculated.size(), k >= 3 ? 1u : 0u) << "call " << k;
    }
    ctx.run = nullptr;
    EXPECT_EQ(speculated[0], int64_t(kFunctionNode));
    // All five calls are counted, those after the threshold too, because the recorder neither
    // links an entry nor parks the count as compile::speculate does.
    EXPECT_EQ(entry.profile->callCount, 5u);
    EXPECT_EQ(entry.profile->seenMask, 0x40004u);  // bit 2 (int) in lanes 0 and 1
    EXPECT_EQ(entry.profile->parameterCount, 2u);
}

// Links typedSum by hand, without any speculation, and checks which calls reach it. The two ints 2
// and 40 must give 42, and every other row must fall back to the generic body.
TEST_F(OutOfLineLower, ALinkedTypedEntryRunsOnlyForTheArgumentKindsItAccepts) {
    GenericEntry entry(3);
    ASSERT_NE(entry.fn, nullptr);
    // The mask has one lane of 16 bits for each argument, lowest first: 0x4 in lane 0 and 0x4 in
    // lane 1 give 0x40004, an int in both. It must describe what typedSum really takes, since
    // typedSum can't check.
    helpers::publishTypedEntry(entry.profile, 0x40004u, uint64_t(uintptr_t(&typedSum)));
    struct Row {
        const char* what;
        std::vector<value::Value> args;
        uint64_t payload;
    } rows[] = {
        {"two ints", {ints(2), ints(40)}, 42},
        // A plain int would lose its widening in a typed entry of checked ints.
        {"an int from Python", {value::Value{value::TagPint, 5}, ints(1)}, kGenericMarker},
        {"a float", {value::Value::real(1.5), ints(1)}, kGenericMarker},
        {"None", {value::Value::none(), ints(1)}, kGenericMarker},
        {"three arguments", {ints(1), ints(2), ints(3)}, kGenericMarker},
        {"one argument", {ints(1)}, kGenericMarker},
    };
    // One linked entry serves all rows. A refused call still succeeds, with the generic body's
    // result, so call must return true in each row.
    for (const Row& row : rows) {
        value::Value out;
        ASSERT_TRUE(entry.call(&ctx, row.args, &out)) << row.what;
        // Both paths give an int tag, so this line holds for either; the payload on the next line
        // tells them apart.
        EXPECT_EQ(out.tag, uint64_t(value::TagInt)) << row.what;
        EXPECT_EQ(out.payload, row.payload) << row.what;
    }
    // Linked: calls no longer count.
    EXPECT_EQ(entry.profile->callCount, 0u);
}

// A plain int has lane value 5 and a checked one 4, and the bits of 4 are contained in 5. Testing
// only for bits outside the mask would let a checked int into a plain lane; the row "checked,
// checked" needs the lanes compared for equality.
TEST_F(OutOfLineLower, AnIntEntersOnlyATypedEntryOfItsOwnTag) {
    GenericEntry entry(3);
    ASSERT_NE(entry.fn, nullptr);
    // Lane 0 a plain int (lane value 5), lane 1 a checked int.
    helpers::publishTypedEntry(entry.profile, 0x40005u, uint64_t(uintptr_t(&typedSum)));
    // The payloads equal those of the checked ints in the rows, so only the tag can decide. When
    // the entry is taken, 5 + 1 gives 6.
    value::Value plain5{value::TagPint, 5}, plain1{value::TagPint, 1};
    struct Row {
        const char* what;
        std::vector<value::Value> args;
        uint64_t payload;
    } rows[] = {
        {"plain, checked", {plain5, ints(1)}, 6},
        {"checked, checked", {ints(5), ints(1)}, kGenericMarker},
        {"plain, plain", {plain5, plain1}, kGenericMarker},
        {"None, checked", {value::Value::none(), ints(1)}, kGenericMarker},
    };
    for (const Row& row : rows) {
        value::Value out;
        ASSERT_TRUE(entry.call(&ctx, row.args, &out)) << row.what;
        EXPECT_EQ(out.payload, row.payload) << row.what;
    }
}

// A call that is accepted but fails inside the typed entry must not be retried in the generic
// body: the result is false and the typed entry's tag, not the marker.
TEST_F(OutOfLineLower, AFailingTypedEntryMakesTheGenericEntryFail) {
    GenericEntry entry(3);
    ASSERT_NE(entry.fn, nullptr);
    helpers::publishTypedEntry(entry.profile, 0x40004u, uint64_t(uintptr_t(&typedFails)));
    value::Value out;
    EXPECT_FALSE(entry.call(&ctx, {ints(1), ints(2)}, &out));
    // The tag is handed through to the result slot unchanged, so the caller can see which outcome
    // it was.
    EXPECT_EQ(out.tag, 0xFFFF0001u);
}

// The two ends of the lane scheme: no argument at all, and one more than the four lanes of the
// mask. Both must get the same blocks and a profile with the true parameter count.
TEST_F(OutOfLineLower, NoParametersOrFiveGetTheDispatchAndAProfileToo) {
    for (uint32_t n : {0u, 5u}) {
        GenericEntry entry(3, n);
        ASSERT_NE(entry.fn, nullptr) << n;
        ASSERT_NE(entry.profile, nullptr) << n;
        EXPECT_EQ(entry.profile->parameterCount, n);
        EXPECT_EQ(countOf(entry.ir, "call void @wn_speculate"), 1u) << entry.ir;
        for (const char* block : {"entry_count", "entry_check", "entry_typed", "entry_generic"})
            EXPECT_NE(entry.ir.find(block), std::string::npos) << block << " " << n;
    }
}

// Without parameters there are no lanes to compare, so the argument count is the only check left
// before the typed entry.
TEST_F(OutOfLineLower, WithoutParametersTheTypedEntryTakesNoArguments) {
    GenericEntry entry(3, 0);
    ASSERT_NE(entry.fn, nullptr);
    value::Value out;
    // Before anything is published the call must stay generic, even though an unset mask and the
    // mask for no parameters are both 0. A matching mask alone does not make an entry linked.
    ASSERT_TRUE(entry.call(&ctx, {}, &out));
    EXPECT_EQ(out.payload, kGenericMarker);
    helpers::publishTypedEntry(entry.profile, 0, uint64_t(uintptr_t(&typedNone)));
    ASSERT_TRUE(entry.call(&ctx, {}, &out));
    EXPECT_EQ(out.payload, 99u);
    // The mask for no parameters has no lane that could refuse this int, so the count comparison
    // has to do it.
    ASSERT_TRUE(entry.call(&ctx, {ints(1)}, &out));
    EXPECT_EQ(out.payload, kGenericMarker) << "an argument too many";
}

// Arguments 0 and 4 share lane 0: each is held against it, so a checked int never rides in
// with a plain one (their lane values OR to the plain int's).
TEST_F(OutOfLineLower, FiveArgumentsShareTheLanesAndEachMustFitItsOwn) {
    // Lane value 5, against 4 for a checked int.
    const value::Value plain{value::TagPint, 1};
    struct Row {
        const char* what;
        // The lanes from the low end belong to arguments 0 to 3, and argument 4 goes back to lane
        // 0. Take the mask ending in 5 with a plain first and a checked fifth: 5 | 4 is 5, which
        // looks right, but the fifth alone is 4 and not 5, so the call has to go generic.
        uint64_t accepted;
        std::vector<value::Value> args;
        uint64_t payload;
    } rows[] = {
        {"five checked ints", 0x0004000400040004u, {ints(1), ints(2), ints(3), ints(4), ints(5)},
         15},
        {"a float fifth", 0x0004000400040004u,
         {ints(1), ints(2), ints(3), ints(4), value::Value::real(1.0)}, kGenericMarker},
        {"a plain int fifth", 0x0004000400040004u, {ints(1), ints(2), ints(3), ints(4), plain},
         kGenericMarker},
        {"plain first and fifth", 0x0004000400040005u, {plain, ints(2), ints(3), ints(4), plain},
         1 + 2 + 3 + 4 + 1},
        {"plain first, checked fifth", 0x0004000400040005u,
         {plain, ints(2), ints(3), ints(4), ints(5)}, kGenericMarker},
        {"four arguments", 0x0004000400040004u, {ints(1), ints(2), ints(3), ints(4)},
         kGenericMarker},
    };
    for (const Row& row : rows) {
        // Each row gets an entry of its own because the accepted masks differ between rows.
        GenericEntry entry(3, 5);
        ASSERT_NE(entry.fn, nullptr);
        helpers::publishTypedEntry(entry.profile, row.accepted, uint64_t(uintptr_t(&typedSum5)));
        value::Value out;
        ASSERT_TRUE(entry.call(&ctx, row.args, &out)) << row.what;
        EXPECT_EQ(out.payload, row.payload) << row.what;
    }
}

// When the kinds are declared there is nothing to learn from calls: the dispatch compares with a
// fixed mask and asks for the typed entry at once. The function is only read as text here and
// never loaded.
TEST_F(OutOfLineLower, DeclaredKindsCallTheTypedEntryWithoutAProfile) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    compile::ModuleRecord* m = &c->module;
    Function f(c, "t_d", kFunctionNode, {m->ptr, m->ptr, m->ptr, m->i64, m->ptr, m->ptr});
    f.e.argumentArray = f.param(2);
    f.e.argumentCount = f.param(3);
    f.e.receiverPointer = f.param(4);
    f.e.resultSlot = f.param(5);
    // Passed in place of the null that GenericEntry gives. This array is what turns the profile
    // off.
    KnownKind kinds[2] = {KnownKind::float_, KnownKind::list};
    llvmapi::BasicBlockRef generic;
    ASSERT_EQ(compile::emitTypedDispatch(&f.e, kFunctionNode, 2, kinds, &generic), Status::ok);
    std::string text = f.ir();
    // No profile means no counting, and the next line checks that there is no speculation call
    // either.
    EXPECT_EQ(c->profiles.find(kFunctionNode), nullptr);
    EXPECT_EQ(text.find("wn_speculate"), std::string::npos);
    // The accepted mask: float (bit 3) in lane 0, list (bit 5) in lane 1.
    EXPECT_NE(text.find(std::to_string(0x200008)), std::string::npos) << text;
    // The kinds are recorded under the function's id, one byte for each parameter, in parameter
    // order.
    compile::TypedEntry* recorded = c->typedEntries.find(kFunctionNode);
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->count, 2u);
    EXPECT_EQ(recorded->kinds[0], uint8_t(KnownKind::float_));
    EXPECT_EQ(recorded->kinds[1], uint8_t(KnownKind::list));
    // The id with kTypedEntryBit set names the typed entry, which keeps this request apart from
    // one for the function's plain id.
    EXPECT_NE(c->requested.find(kFunctionNode | compile::kTypedEntryBit), nullptr);
    // An empty text means that LLVM found the module well formed.
    EXPECT_EQ(verify(m), "");
    driver::Compiled::free(state);
}

// ---- speculation ------------------------------------------------------------------------------

struct CompileProbe {
    // The ids asked for, in order. An empty list shows that speculation gave up before it compiled
    // anything.
    std::vector<uint32_t> ids;
    // The address to hand out as the compiled code. It is never called, only compared; 0 makes the
    // probe fail.
    uint64_t address;
};
// Stands in for the compile step: 0 with an address on success, -1 on failure. It raises no Python
// error itself, so a test that needs one pending sets it beforehand.
int probeCompile(void* user, uint32_t id, uint64_t* address) {
    auto* probe = static_cast<CompileProbe*>(user);
    probe->ids.push_back(id);
    *address = probe->address;
    return probe->address ? 0 : -1;
}

// Runs compile::speculate on profiles filled in by hand. A typed entry is compiled only if each
// lane holds exactly one supported kind and no call came with another argument count.
TEST_F(OutOfLineLower, SpeculationCompilesForSingleKindLanesAndGivesUpOnOthers) {
    struct Row {
        const char* what;
        // The kind number is the bit number plus one. In 0x80004 lane 0 is 4, bit 2, so kind 3
        // (int), and lane 1 is 8, bit 3, so kind 4 (float). A lane of 0xC has bits 2 and 3 set,
        // two kinds, and gives up. A value of 0 means "never called" with one parameter but is
        // complete with none.
        uint64_t seen;
        uint32_t n;
        bool compiled;
        // Empty where nothing is compiled. With more than four parameters the lanes repeat: for
        // six, arguments 4 and 5 read lanes 0 and 1 again, so 4, 2, 4, 4 gives the kinds 3, 2, 3,
        // 3, 3, 2.
        std::vector<uint8_t> kinds;
    } rows[] = {
        {"int, float", 0x80004, 2, true, {3, 4}},
        {"bool, list", 0x200002, 2, true, {2, 6}},
        {"int then float in one lane", 0x0000C, 1, false, {}},
        {"another argument count", 0x8004 | helpers::kCountMismatchMask, 1, false, {}},
        {"a str", 0x10, 1, false, {}},
        {"never called", 0, 1, false, {}},
        {"no parameters", 0, 0, true, {}},
        {"five ints, lanes shared", 0x0004000400040004u, 5, true, {3, 3, 3, 3, 3}},
        {"five: int first, float fifth (lane 0 is 12)", 0x000400040004000Cu, 5, false, {}},
        {"six: bool second and sixth", 0x0004000400020004u, 6, true, {3, 2, 3, 3, 3, 2}},
    };
    for (const Row& row : rows) {
        compile::Compiler c;
        compile::init(&c, nullptr, "t", 1);
        // The last field, the int tags, is 0 here. An int lane is then taken as checked ints,
        // which is why the accepted mask below equals the seen one.
        helpers::EntryProfile profile{0, 3, row.seen, 0, row.n, 0};
        // The table keeps the address, not a copy: the checks below read speculate's changes from
        // this local. The profile must therefore stay in place until the compiler is released.
        ASSERT_TRUE(c.profiles.put(kFunctionNode, &profile));
        CompileProbe probe{{}, 0x1000};
        compile::speculate(&c, kFunctionNode, probeCompile, &probe);
        // The count is parked whether speculation compiled or gave up, so a function that can't be
        // specialised is not tried again.
        EXPECT_EQ(profile.callCount, helpers::kParkedCount) << row.what;
        EXPECT_EQ(probe.ids.size(), row.compiled ? 1u : 0u) << row.what;
        if (row.compiled) {
            // The request is for the typed entry, so the id carries the extra bit.
            EXPECT_EQ(probe.ids[0], kFunctionNode | compile::kTypedEntryBit) << row.what;
            EXPECT_EQ(profile.typedEntry, 0x1000u) << row.what;
            EXPECT_EQ(profile.acceptedMask, row.seen) << row.what;
            compile::TypedEntry* kinds = c.typedEntries.find(kFunctionNode);
            ASSERT_NE(kinds, nullptr) << row.what;
            EXPECT_EQ(std::vector<uint8_t>(kinds->kinds, kinds->kinds + kinds->count), row.kinds)
                << row.what;
        } else {
            EXPECT_EQ(profile.typedEntry, 0u) << row.what;
        }
        compile::release(&c);
    }
}

// The seen mask has a single bit for ints of both tags; a second word of lanes tells which tags
// came. One tag in a lane settles the parameter's kind, both tags give up.
TEST_F(OutOfLineLower, SpeculationMakesAnIntParameterOfTheOneIntTagItSaw) {
    struct Row {
        const char* what;
        // Bit 0 of a lane stands for checked ints and bit 1 for plain ones. In 0x10002 lane 0 is
        // 2, plain, and lane 1 is 1, checked, so the accepted mask is 5 in lane 0 and 4 in lane 1:
        // 0x40005. In 0x10003 lane 0 has both bits.
        uint64_t intTags;
        bool compiled;
        std::vector<uint8_t> kinds;
        uint64_t accepted;
    } rows[] = {
        {"plain ints only", 0x20002, true, {compile::kPlainIntKind, compile::kPlainIntKind},
         0x50005},
        {"checked ints only", 0x10001, true, {3, 3}, 0x40004},
        {"plain, then checked", 0x10002, true, {compile::kPlainIntKind, 3}, 0x40005},
        {"both tags in one lane", 0x10003, false, {}, 0},
    };
    for (const Row& row : rows) {
        compile::Compiler c;
        compile::init(&c, nullptr, "t", 1);
        // Ints were seen in both lanes in every row, so only the tags word can make the outcomes
        // differ.
        helpers::EntryProfile profile{0, 3, 0x40004, 0, 2, row.intTags};
        ASSERT_TRUE(c.profiles.put(kFunctionNode, &profile));
        CompileProbe probe{{}, 0x1000};
        compile::speculate(&c, kFunctionNode, probeCompile, &probe);
        EXPECT_EQ(probe.ids.size(), row.compiled ? 1u : 0u) << row.what;
        // After giving up the mask is still the 0 it started with.
        EXPECT_EQ(profile.acceptedMask, row.accepted) << row.what;
        if (row.compiled) {
            compile::TypedEntry* kinds = c.typedEntries.find(kFunctionNode);
            ASSERT_NE(kinds, nullptr) << row.what;
            EXPECT_EQ(std::vector<uint8_t>(kinds->kinds, kinds->kinds + kinds->count), row.kinds)
                << row.what;
        }
        compile::release(&c);
    }
}

// Arguments 0 and 4 share lane 0 of the int-tags word too: a checked int in one and a plain
// one in the other is both tags in one lane.
TEST_F(OutOfLineLower, SpeculationGivesUpOnBothIntTagsInASharedLane) {
    // The value is the tags of lane 0, shared by arguments 0 and 4: 3 is both tags, 1 checked
    // only, 2 plain only. The other three lanes are always checked, so lane 0 alone decides.
    for (uint64_t intTags : {uint64_t(0x3), uint64_t(0x1), uint64_t(0x2)}) {
        compile::Compiler c;
        compile::init(&c, nullptr, "t", 1);
        helpers::EntryProfile profile{0, 3, 0x0004000400040004u, 0, 5, intTags | 0x0001000100010000u};
        ASSERT_TRUE(c.profiles.put(kFunctionNode, &profile));
        CompileProbe probe{{}, 0x1000};
        compile::speculate(&c, kFunctionNode, probeCompile, &probe);
        EXPECT_EQ(probe.ids.size(), intTags == 3 ? 0u : 1u) << intTags;
        // The plain lane must set both parameters that read it, the first and the fifth. In the
        // accepted mask this shows once, as 5 in lane 0.
        if (intTags == 2) {
            compile::TypedEntry* kinds = c.typedEntries.find(kFunctionNode);
            ASSERT_NE(kinds, nullptr);
            ASSERT_EQ(kinds->count, 5u);
            EXPECT_EQ(kinds->kinds[0], compile::kPlainIntKind);
            EXPECT_EQ(kinds->kinds[4], compile::kPlainIntKind);
            EXPECT_EQ(profile.acceptedMask, 0x0004000400040005u);
        }
        compile::release(&c);
    }
}

// The kinds are recorded for the compile step, so a failure must empty them again; otherwise they
// would describe a typed entry that does not exist.
TEST_F(OutOfLineLower, AFailedSpeculationLeavesNoTypedEntryAndNoKinds) {
    compile::Compiler c;
    compile::init(&c, nullptr, "t", 1);
    helpers::EntryProfile profile{0, 3, 0x40004, 0, 2, 0};
    ASSERT_TRUE(c.profiles.put(kFunctionNode, &profile));
    CompileProbe probe{{}, 0};
    // The probe only returns -1, so the error that a failing compile leaves behind is set here.
    // Speculation is optional and must clear it, or the running program would see an exception it
    // did not cause.
    PyErr_SetString(PyExc_RuntimeError, "compile failed");
    compile::speculate(&c, kFunctionNode, probeCompile, &probe);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(profile.typedEntry, 0u);
    // The record itself remains in the table; that it is empty is what says there are no kinds.
    compile::TypedEntry* kinds = c.typedEntries.find(kFunctionNode);
    ASSERT_NE(kinds, nullptr);
    EXPECT_EQ(kinds->count, 0u);
    compile::release(&c);
}

// ---- raised control -----------------------------------------------------------------------------

// A program function (ctx, status, result) -> ok that dispatches status after a call whose
// returned value sits in the scratch slot (42); "done" stores 1.
using Dispatch = bool (*)(helpers::Ctx*, int32_t, value::Value*);

// Emits the branch on an out-of-line call's status and runs it with each status from 0 to 5. The
// result slot starts as None, so a row that expects None also shows that nothing was written.
TEST_F(OutOfLineLower, RaisedStatusesReachTheirBlocks) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    compile::ModuleRecord* m = &c->module;
    std::string symbol = symbolOf(state, "_raised");
    std::string text;
    {
        Function f(c, symbol.c_str(), kFunctionNode, {m->ptr, m->i32, m->ptr});
        f.e.resultSlot = f.param(2);
        // emitRaisedControl only branches to the error and return blocks. Both have to exist and
        // be set as targets before it is called.
        llvmapi::BasicBlockRef error = T.LLVMAppendBasicBlockInContext(m->context, f.fn, "error");
        llvmapi::BasicBlockRef ret = T.LLVMAppendBasicBlockInContext(m->context, f.fn, "return");
        // A builder of its own fills the two blocks, so the function's builder keeps its place in
        // the entry block.
        llvmapi::BuilderRef b = T.LLVMCreateBuilderInContext(m->context);
        T.LLVMPositionBuilderAtEnd(b, error);
        T.LLVMBuildRet(b, T.LLVMConstInt(m->i1, 0, 0));
        T.LLVMPositionBuilderAtEnd(b, ret);
        T.LLVMBuildRet(b, T.LLVMConstInt(m->i1, 1, 0));
        T.LLVMDisposeBuilder(b);
        f.e.errorTarget = error;
        f.e.returnBlock = ret;
        // The scratch slot is where the call would have left a returned value. Status 2 must bring
        // this 42 to the result slot, while status 1 must ignore it.
        compile::storeWord(&f.e, compile::constI64(&f.e, value::TagInt), f.e.scratch);
        compile::storeWord(&f.e, compile::constI64(&f.e, 42), compile::slotPayload(&f.e, f.e.scratch));
        ASSERT_EQ(compile::emitRaisedControl(&f.e, f.param(1), 7), Status::ok) << message(c);
        // Emission continues in the "done" block, so these stores run only for status 1. The
        // payload of 1 tells this path from the returned 42.
        compile::storeWord(&f.e, compile::constI64(&f.e, value::TagInt), f.e.resultSlot);
        compile::storeWord(&f.e, compile::constI64(&f.e, 1), compile::slotPayload(&f.e, f.e.resultSlot));
        text = f.ir();
    }
    // The line break before the name matches a label at the start of a line. Without it "done"
    // would also be found inside "not_done" or in a branch that names the block.
    for (const char* block : {"done", "not_done", "raised_error", "control", "raised_tail_call",
                              "raised_jump", "raised_return", "raised_loop", "raised_break",
                              "raised_continue", "after_tail"})
        EXPECT_NE(text.find(std::string("\n").append(block)), std::string::npos) << block << text;
    auto fn = reinterpret_cast<Dispatch>(loadAndFind(state, symbol));
    ASSERT_NE(fn, nullptr);
    start = pool::liveBlocks();  // the module's literals live as long as it
    struct Row {
        int32_t status;
        bool ok;
        uint64_t tag;
        uint64_t payload;
    } rows[] = {
        {1, true, value::TagInt, 1},         // done: on after the call
        {0, false, value::TagNone, 0},       // failed: the error exit
        {2, true, value::TagInt, 42},        // returned: the helper's value returned
        {5, true, 0xFFFF0002u, 0},           // a tail call left for the caller
        {3, false, value::TagNone, 0},       // break outside a loop fails
        {4, false, value::TagNone, 0},       // continue outside a loop fails
    };
    for (const Row& row : rows) {
        // Set afresh for each row, since the failing rows expect to find this None untouched.
        value::Value out = value::Value::none();
        EXPECT_EQ(fn(&ctx, row.status, &out), row.ok) << row.status;
        EXPECT_EQ(out.tag, row.tag) << row.status;
        EXPECT_EQ(out.payload, row.payload) << row.status;
        // Each status can leave something behind in the context. A new one for each row keeps an
        // error of one status from showing in the next; the conversion context has to be set again
        // because the new Ctx starts empty.
        helpers::endCtx(&ctx);
        ctx = helpers::Ctx{};
        ctx.conversion = *convert::defaultContext();
    }
    driver::Compiled::free(state);
}

// With jumpsAsStatus set, a tail call leaves the helper as the status 5. This is the same number
// that the dispatch in the test above takes to its tail-call block, so the two must change
// together.
TEST_F(OutOfLineLower, ATailCallInsideAnOutOfLineHelperIsItsStatus) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    compile::ModuleRecord* m = &c->module;
    Function f(c, "t_tail", compile::kNoFunctionScope, {m->ptr});
    f.e.modes.jumpsAsStatus = 1;
    ASSERT_EQ(compile::emitTailCall(&f.e, -3), Status::ok);
    EXPECT_NE(f.ir().find("ret i32 5"), std::string::npos);
    driver::Compiled::free(state);
}

// ---- call frames ------------------------------------------------------------------------------

// (ctx, out) -> ok: two stack slots holding 5 and 6, a frame made for a call, slot 0 of the
// frame changed to 9 as a helper would, the frame released; out = stack slot 0.
using FrameCase = bool (*)(helpers::Ctx*, value::Value*);

// How a call's frame is asked for: a call that hands over no rt (the values moved into a frame
// made for it), or one that does (the function's lent frame, released at its end).
struct CallFrameRoad {
    // Both the ending of the function's symbol and the label shown when a check fails.
    const char* name;
    // Chooses the emitter: true for emitRuntimeCallFrame, false for emitCallFrame.
    bool runtime;
    // The kind of frame the emitter must report back, which decides how the frame is released
    // later.
    compile::CallFrame::Made made;
};

// The generated function starts with 5 in stack slot 0, and the change to 9 is made only in the
// frame. Reading 9 from the stack slot at the end proves that the change was copied back.
TEST_F(OutOfLineLower, AFrameMadeForACallGivesItsChangesBackToTheStackSlots) {
    static constexpr CallFrameRoad kRoads[] = {
        {"_moved", false, compile::CallFrame::kMoved},
        {"_lent", true, compile::CallFrame::kLent},
    };
    for (const CallFrameRoad& road : kRoads) {
        SCOPED_TRACE(road.name);
        driver::Compiled* state = newState();
        compile::Compiler* c = &state->compiler;
        compile::ModuleRecord* m = &c->module;
        std::string symbol = symbolOf(state, road.name);
        // The function holds only a pointer to the layout, so it is declared outside the inner
        // block and its slots are freed by hand at the end of the round.
        compile::Layout layout{};
        ASSERT_TRUE(layout.slots.push(0));
        {
            Function f(c, symbol.c_str(), kFunctionNode, {m->ptr, m->ptr});
            f.e.layout = &layout;
            // Says that the call stands inside an expression. At 0 a function without a frame is
            // refused, as the test further down shows.
            f.e.outOfLineNesting = 1;
            // Where a frame that can't be made fails the run: the run returns false.
            f.addErrorBlock();
            // The order of the pushes gives the slot numbers: 5 is slot 0 and 6 is slot 1.
            for (int64_t v : {5, 6}) {
                llvmapi::ValueRef slot = compile::valueSlot(&f.e);
                compile::storeWord(&f.e, compile::constI64(&f.e, value::TagInt), slot);
                compile::storeWord(&f.e, compile::constI64(&f.e, uint64_t(v)),
                                   compile::slotPayload(&f.e, slot));
                ASSERT_TRUE(f.e.localSlots.push(slot));
            }
            compile::CallFrame frame{};
            Status made = road.runtime ? compile::emitRuntimeCallFrame(&f.e, 0, &frame)
                                       : compile::emitCallFrame(&f.e, 0, &frame);
            ASSERT_EQ(made, Status::ok) << message(c);
            ASSERT_EQ(frame.made, road.made);
            // The first slot lies 32 bytes into the frame. The number is written out here and has
            // to follow the frame's layout.
            llvmapi::ValueRef slot0 = compile::byteOffset(&f.e, frame.frame, 32);
            // Only the payload is overwritten. The int tag checked at the end must therefore have
            // gone into the frame with the 5 and come back with the 9.
            compile::storeWord(&f.e, compile::constI64(&f.e, 9), compile::slotPayload(&f.e, slot0));
            // Both releases are called on both roads. The count of one release in the text shows
            // that for each road only one of the two calls emits it.
            ASSERT_EQ(compile::emitCallFrameRelease(&f.e, frame), Status::ok);
            ASSERT_EQ(compile::releaseLentFrame(&f.e), Status::ok);
            // Read after the release, when the stack slot is again the place where the value
            // lives.
            llvmapi::ValueRef local = f.e.localSlots[0];
            compile::storeWord(&f.e, compile::loadWord(&f.e, local), f.param(1));
            compile::storeWord(&f.e, compile::loadWord(&f.e, compile::slotPayload(&f.e, local)),
                               compile::slotPayload(&f.e, f.param(1)));
            std::string text = f.ir();
            EXPECT_EQ(countOf(text, "@wn_frame_new"), 1u);
            EXPECT_EQ(countOf(text, "@wn_frame_release"), 1u);
            // A null frame (memory ran out) goes to the error exit before any store through it.
            EXPECT_NE(text.find("frame_failed"), std::string::npos) << text;
        }
        auto fn = reinterpret_cast<FrameCase>(loadAndFind(state, symbol));
        ASSERT_NE(fn, nullptr);
        value::Value out;
        ASSERT_TRUE(fn(&ctx, &out));
        EXPECT_EQ(out.tag, uint64_t(value::TagInt));
        EXPECT_EQ(out.payload, 9u);
        layout.slots.free();
        driver::Compiled::free(state);
    }
}

// A function with a heap frame of its own hands that frame over with rt: nothing is made.
TEST_F(OutOfLineLower, ACallHandingOverRtInAFunctionWithItsOwnFramePassesThatFrame) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    Function f(c, "t_ownframe", kFunctionNode, {c->module.ptr});
    f.e.outOfLineNesting = 1;
    // The flag and the pointer below go together: the flag says that there is a frame, and the
    // pointer is what gets handed over.
    f.e.hasOwnFrame = 1;
    f.e.ownFrame = f.param(0);
    compile::CallFrame frame{};
    ASSERT_EQ(compile::emitRuntimeCallFrame(&f.e, 0, &frame), Status::ok) << message(c);
    // With kNone there is nothing to release, since the frame belongs to the function and not to
    // the call.
    EXPECT_EQ(frame.made, compile::CallFrame::kNone);
    EXPECT_EQ(frame.frame, f.param(0));
    EXPECT_EQ(countOf(f.ir(), "@wn_frame_new"), 0u);
    f.finish();
    driver::Compiled::free(state);
}

// The nesting is left at 0 here, so no frame can be made for this one call. The refusal is a
// request: it names the scope that needs a frame, so that the function can be compiled again with
// one.
TEST_F(OutOfLineLower, OutsideAnExpressionAFunctionWithoutAFrameIsCompiledAgainWithOne) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    Function f(c, "t_noframe", kFunctionNode, {c->module.ptr});
    compile::CallFrame frame{};
    EXPECT_EQ(compile::emitCallFrame(&f.e, 0, &frame), Status::unsupported);
    EXPECT_EQ(c->frameNeeded, 1);
    EXPECT_EQ(c->frameNeededScope, kFunctionNode);
    EXPECT_NE(message(c).find("compiled again with frames"), std::string::npos);
    f.finish();
    driver::Compiled::free(state);
}

// ---- call sites --------------------------------------------------------------------------------

Shape constant(ShapeKind kind, int64_t v = 0) {
    // Starts from zeroes, so v counts only for pint and bool_, which keep it in different fields.
    // For the other kinds only the kind is set.
    Shape s{};
    s.kind = kind;
    if (kind == ShapeKind::pint) s.int_ = v;
    if (kind == ShapeKind::bool_) s.bool_ = uint8_t(v);
    return s;
}

// One unfinished function into which a test emits as many helper calls as it needs.
// Specialisations and sites collect in the same compiler, which is how the tests see what is
// shared.
struct SiteModule {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    driver::CompileInputs inputs{};
    // Made with new because it can only be built once the inputs are in place, and has to be gone
    // before the state is freed.
    Function* f;
    explicit SiteModule(uint64_t hotCalls) {
        inputs.hotCalls = hotCalls;
        c->inputs = &inputs;
        compile::ModuleRecord* m = &c->module;
        f = new Function(c, "t_sites", compile::kNoFunctionScope, {m->ptr, m->ptr, m->i64, m->i64});
        // Given a frame of its own, the function passes this one to each call, and no frame code
        // clutters the text that the tests search.
        f->e.ownFrame = f->param(1);
        f->e.hasOwnFrame = 1;
        f->addErrorBlock();
    }
    ~SiteModule() {
        // The order matters: the function works on the state's compiler, so it goes first and the
        // state last.
        delete f;
        c->inputs = nullptr;
        driver::Compiled::free(state);
    }
    // A value known only at run time, built from the function's tag and payload parameters. Every
    // use yields the same key, so two calls with it can share a specialisation.
    Shape dyn() {
        compile::Operand o{};
        o.tag = f->param(2);
        o.payload = f->param(3);
        o.functionNode = compile::kNoFunctionNode;
        return compile::dynShape(o);
    }
    // Emits one call and drops its result at once. After a refusal there is no result to release,
    // and the status goes back to the test unchanged.
    Status call(front::FunctionIR* helper, std::vector<Shape> args) {
        Shape out;
        Status s = compile::emitHelperCall(&f->e, helper, 7, args.data(), uint32_t(args.size()),
                                           &out);
        if (s == Status::ok) s = compile::release(&f->e, out);
        return s;
    }
};

// The key is made of the argument shapes: a constant None or bool counts with its value and a
// run-time value only as dyn. Two equal calls give one specialisation; True in place of None gives
// a second.
TEST_F(OutOfLineLower, CallsWithTheSameKeyShareASpecialisationAndOthersGetTheirOwn) {
    SiteModule site(2);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::none), site.dyn()}), Status::ok);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::none), site.dyn()}), Status::ok);
    EXPECT_EQ(site.c->helpers.count, 1u);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::bool_, 1), site.dyn()}), Status::ok);
    EXPECT_EQ(site.c->helpers.count, 2u);
    // Each specialisation waits once to be compiled, although the first one is called twice.
    EXPECT_EQ(site.c->helperWorklist.count, 2u);
    std::string h0 = symbolOf(site.state, "_h0"), h1 = symbolOf(site.state, "_h1");
    EXPECT_EQ(std::string(site.c->helpers[0]->symbol), h0);
    EXPECT_EQ(std::string(site.c->helpers[1]->symbol), h1);
    // Only dyn values and constants compiled in: nothing to specialise on at run time.
    EXPECT_EQ(site.c->sites.count, 0u);
    std::string text = site.f->ir();
    // The opening bracket ends the name, so a longer symbol that begins the same way is not
    // counted.
    EXPECT_EQ(countOf(text, "call i32 @" + h0 + "("), 2u) << text;
    EXPECT_EQ(countOf(text, "call i32 @" + h1 + "("), 1u) << text;
    EXPECT_EQ(text.find("wn_specialize"), std::string::npos);
    EXPECT_EQ(verify(&site.c->module), "");
    start = pool::liveBlocks();  // the module's literals (the jump texts) live as long as it
}

// Unlike None or a bool, an int constant is passed at run time at first. The site remembers that
// it was 5, and once the site has run hot_calls times it may ask for a version with 5 compiled in.
TEST_F(OutOfLineLower, AConstantPassedAtRunTimeGetsASiteThatSpecialisesOnceWhenHot) {
    SiteModule site(2);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::pint, 5), site.dyn()}), Status::ok)
        << message(site.c);
    ASSERT_EQ(site.c->sites.count, 1u);
    // The keys hold what the call site knew, including the constant 5. The flags say that both
    // arguments travel in the argument array.
    compile::HelperSite* record = site.c->sites[0];
    EXPECT_EQ(record->keys[0].kind, ShapeKind::pint);
    EXPECT_EQ(record->keys[0].int_, 5);
    EXPECT_EQ(record->keys[1].kind, ShapeKind::dyn);
    EXPECT_EQ(record->flags[0], 1);
    EXPECT_EQ(record->flags[1], 1);
    // The specialisation takes both at run time.
    ASSERT_EQ(site.c->helpers.count, 1u);
    EXPECT_EQ(site.c->helpers[0]->shapes[0].kind, ShapeKind::dyn);
    std::string text = site.f->ir();
    EXPECT_EQ(countOf(text, "call void @wn_specialize"), 1u) << text;
    for (const char* block : {"site_special", "site_generic", "site_hot", "site_call", "site_done"})
        EXPECT_NE(text.find(block), std::string::npos) << block;
    EXPECT_NE(text.find(" 2\n"), std::string::npos);  // compared with hot_calls
    // The cell is read only through the process's functions: its version with acquire order
    // (a plain load could see the address before the code behind it), its count atomically.
    std::string cell;
    // The code refers to the cell by a symbol, so its name is found here by comparing addresses.
    // The names have a length and need not end in a zero.
    for (size_t i = 0; i < site.c->module.symbols.count; i++) {
        const compile::KeySymbol& k = site.c->module.symbols[i];
        if (k.address == uint64_t(uintptr_t(record->cell))) cell = std::string(k.name, k.length);
    }
    ASSERT_NE(cell, "");
    EXPECT_EQ(text.find("load i64, ptr @" + cell), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "(ptr @" + cell + ")"), 2u) << text;
    EXPECT_EQ(verify(&site.c->module), "");
    start = pool::liveBlocks();
}

// Keeps the specialisations as pointers, so that a test can tell the same one handed over twice
// from two equal ones.
struct SpecializeProbe {
    std::vector<compile::HelperSpec*> specs;
    uint64_t address;
};
// Works like probeCompile, but raises the Python error itself when it fails, as a real compile
// would.
int probeSpecialize(void* user, compile::HelperSpec* spec, uint64_t* address) {
    auto* probe = static_cast<SpecializeProbe*>(user);
    probe->specs.push_back(spec);
    *address = probe->address;
    if (!probe->address) PyErr_SetString(PyExc_RuntimeError, "compile failed");
    return probe->address ? 0 : -1;
}

// Runs the same site once with a compile that succeeds and once with one that fails. Both rounds
// share the checks because a failure leaves the cell at 0, the very address the probe gave.
TEST_F(OutOfLineLower, AHotSiteGetsAVersionForItsConstantsPublishedInItsCell) {
    for (uint64_t address : {uint64_t(0x3000), uint64_t(0)}) {
        SiteModule site(2);
        ASSERT_EQ(site.call(&ir, {constant(ShapeKind::pint, 5), site.dyn()}), Status::ok);
        ASSERT_EQ(site.c->sites.count, 1u);
        SpecializeProbe probe{{}, address};
        compile::specializeSite(site.c, 0, probeSpecialize, &probe);
        compile::specializeSite(site.c, 1, probeSpecialize, &probe);  // no such site
        ASSERT_EQ(probe.specs.size(), 1u);
        compile::HelperSpec* spec = probe.specs[0];
        EXPECT_EQ(std::string(spec->symbol), symbolOf(site.state, "_s1"));
        // In the general version this argument was dyn; here the int is part of the
        // specialisation.
        EXPECT_EQ(spec->shapes[0].kind, ShapeKind::pint);
        EXPECT_EQ(spec->shapes[1].kind, ShapeKind::dyn);
        ASSERT_NE(spec->argumentFlags, nullptr);
        // The constant is known to the new version, yet the call site builds the same argument
        // array for both versions, so the place must stay counted.
        EXPECT_EQ(spec->argumentFlags[0], 1);  // still in the argument array
        EXPECT_EQ(helpers::siteEntryOf(site.c->sites[0]->cell), address);
        EXPECT_FALSE(PyErr_Occurred());
        start = pool::liveBlocks();
    }
}

// Three sites see the constants 5, 5 and 6. The second must reuse the first one's version, but its
// own cell still has to be filled, or it would go on calling the general version.
TEST_F(OutOfLineLower, ASiteEqualToAnEarlierOneGetsItsVersionAndEverySiteAsksOnce) {
    SiteModule site(2);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(site.call(&ir, {constant(ShapeKind::pint, i == 2 ? 6 : 5), site.dyn()}),
                  Status::ok);
    ASSERT_EQ(site.c->sites.count, 3u);
    SpecializeProbe probe{{}, 0x3000};
    for (int64_t i = 0; i < 3; i++) compile::specializeSite(site.c, i, probeSpecialize, &probe);
    // Sites 0 and 1 saw the same constant: one version, handed over twice; site 2 its own.
    ASSERT_EQ(probe.specs.size(), 3u);
    EXPECT_EQ(probe.specs[1], probe.specs[0]);
    EXPECT_NE(probe.specs[2], probe.specs[0]);
    // The probe ran three times but only two versions were made, and only versions count against
    // the module's limit.
    EXPECT_EQ(site.c->runtimeSpecialisations, 2u);
    for (int64_t i = 0; i < 3; i++) {
        EXPECT_EQ(helpers::siteEntryOf(site.c->sites[size_t(i)]->cell), 0x3000u);
        // Every site is parked after its one request, including the one that got an existing
        // version.
        EXPECT_EQ(site.c->sites[size_t(i)]->cell->callCount, helpers::kParkedCount);
    }
    start = pool::liveBlocks();
}

// Checks both sides of the limit with two different constants, so that the second can't simply
// reuse the first one's version.
TEST_F(OutOfLineLower, TheModuleMakesNoMoreThan256SpecialisationsAtRunTime) {
    SiteModule site(2);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::pint, 5), site.dyn()}), Status::ok);
    ASSERT_EQ(site.call(&ir, {constant(ShapeKind::pint, 6), site.dyn()}), Status::ok);
    SpecializeProbe probe{{}, 0x3000};
    // Set by hand to one below the limit instead of making 255 versions.
    site.c->runtimeSpecialisations = 255;
    compile::specializeSite(site.c, 0, probeSpecialize, &probe);  // the 256th
    compile::specializeSite(site.c, 1, probeSpecialize, &probe);  // the 257th is not made
    EXPECT_EQ(probe.specs.size(), 1u);
    EXPECT_EQ(site.c->runtimeSpecialisations, 256u);
    EXPECT_EQ(helpers::siteEntryOf(site.c->sites[1]->cell), 0u);
    // A site refused because of the limit is parked as well, so it does not ask again and keeps
    // calling the general version.
    EXPECT_EQ(site.c->sites[1]->cell->callCount, helpers::kParkedCount);
    start = pool::liveBlocks();
}

// Calls the functions that the generated code uses, without any generated code. The counters
// return the value after adding, so the first call gives 1; this is what gets compared with
// hot_calls.
TEST_F(OutOfLineLower, SiteCountsAreAtomicAndTheEntryIsPublishedWithRelease) {
    helpers::SiteCell cell{};
    for (uint64_t k = 1; k <= 3; k++) EXPECT_EQ(wuna_site_count(&cell), k);
    // An entry of 0 means that no version is there yet; counting alone must not change it.
    EXPECT_EQ(wuna_site_entry(&cell), 0u);
    helpers::publishSiteEntry(&cell, 0x2000);
    EXPECT_EQ(helpers::siteEntryOf(&cell), 0x2000u);
    EXPECT_EQ(wuna_site_entry(&cell), 0x2000u);
    helpers::EntryProfile profile{};
    // Each call adds its kinds to the mask by OR: 0x4 and then 0x80000 leave 0x80004.
    EXPECT_EQ(wuna_profile_count(&profile, 0x4, 0), 1u);
    EXPECT_EQ(wuna_profile_count(&profile, 0x80000, 0), 2u);
    EXPECT_EQ(profile.seenMask, 0x80004u);
}

// Four threads make 20000 calls each on the same profile and cell. Adding without atomic steps
// would lose some of the 80000 counts.
TEST_F(OutOfLineLower, CallsOnSeveralThreadsLoseNoCountAndNoKind) {
    helpers::EntryProfile profile{};
    helpers::SiteCell cell{};
    constexpr uint64_t kThreads = 4, kCalls = 20000;
    std::vector<std::thread> threads;
    // Thread t sets bit 2 in lane t: bit 2 for the first thread, bit 50 for the last. If one
    // thread's OR overwrote another's, a lane could be missing from the final mask.
    for (uint64_t t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (uint64_t k = 0; k < kCalls; k++) {
                (void)wuna_profile_count(&profile, uint64_t(1) << (16 * t + 2), 0);
                (void)wuna_site_count(&cell);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(profile.callCount, kThreads * kCalls);
    EXPECT_EQ(profile.seenMask, 0x0004000400040004u);
    EXPECT_EQ(cell.callCount, kThreads * kCalls);
}

TEST_F(OutOfLineLower, TheGuardsOtherPathCallsTheHelperWithItsParametersCurrentValues) {
    // The guard of a helper of two parameters is inlined; its else calls the helper out of
    // line (expression kind 33). The parameters hold a constant 5 and None, both known while
    // compiling: the call takes them out of the locals, 5 at run time (and worth a site
    // record), None compiled into the specialisation.
    SiteModule site(2);
    compile::Semantic* body = compile::newSemantic(site.c, &ir, 3, 7);
    ASSERT_NE(body, nullptr);
    // Compile-time values in the locals stand for the arguments that the inlined guard was given.
    body->locals[0].state = compile::LocalState::comptime;
    body->locals[0].shape = constant(ShapeKind::pint, 5);
    body->locals[1].state = compile::LocalState::comptime;
    body->locals[1].shape = constant(ShapeKind::none);
    front::Expr call{};
    call.kind = front::ExprKind::outOfLine;
    call.position = front::makePosition(4, 2);
    Shape out;
    ASSERT_EQ(compile::emitClosure(&site.f->e, body, &call, &out), Status::ok) << message(site.c);
    ASSERT_EQ(compile::release(&site.f->e, out), Status::ok);
    // The nesting is raised only while the call is emitted and must be back at 0, or later calls
    // would be taken as standing inside an expression.
    EXPECT_EQ(site.f->e.outOfLineNesting, 0u);
    // The call takes the values over, so the locals are left empty and the closure's end has
    // nothing to release twice.
    for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(body->locals[i].state, compile::LocalState::empty);
    ASSERT_EQ(site.c->helpers.count, 1u);
    compile::HelperSpec* spec = site.c->helpers[0];
    EXPECT_EQ(spec->function, &ir);
    ASSERT_EQ(spec->argumentCount, 2u);
    // The two constants part ways here: 5 becomes a run-time argument of the general version, None
    // is built into it.
    EXPECT_EQ(spec->shapes[0].kind, ShapeKind::dyn);
    EXPECT_EQ(spec->shapes[1].kind, ShapeKind::none);
    ASSERT_EQ(site.c->sites.count, 1u);
    EXPECT_EQ(site.c->sites[0]->keys[0].int_, 5);
    std::string text = site.f->ir();
    EXPECT_NE(text.find("@" + std::string(spec->symbol) + "("), std::string::npos) << text;
    EXPECT_EQ(verify(&site.c->module), "");
    compile::endSemantic(body);
    start = pool::liveBlocks();
}

TEST_F(OutOfLineLower, AListTheHelperOnlyReadsIsKeyedOnWithACopyOfItsOwn) {
    // The analyzer reads the helpers' source: they live in a file of their own.
    std::string path = testing::TempDir() + "outofline_readonly.py";
    {
        // The inner block closes the file, so the text is fully written before run_path reads it.
        std::ofstream file(path);
        file << "def reads(xs, y):\n    return len(xs) + y\n\n\n"
                "def writes(xs, y):\n    xs.append(y)\n    return y\n";
    }
    // run_path returns the dictionary of the file's globals, which is why the helpers are looked
    // up below as dictionary items.
    PyObject* module = testing_support::eval("__import__('runpy').run_path('" + path + "')");
    ASSERT_NE(module, nullptr);
    struct Row {
        const char* helper;
        bool keyed;
    } rows[] = {{"reads", true}, {"writes", false}};
    for (const Row& row : rows) {
        SiteModule site(2);
        // A borrowed reference, valid only while the dictionary is held. This is why the field is
        // cleared before the dictionary is released at the end.
        ir.function = PyDict_GetItemString(module, row.helper);
        ASSERT_NE(ir.function, nullptr);
        front::ListRecord* items = front::newListRecord(site.c);
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(front::appendItem(site.c, items, constant(ShapeKind::pint, 1)), Status::ok);
        ASSERT_EQ(front::appendItem(site.c, items, constant(ShapeKind::pint, 2)), Status::ok);
        Shape list{};
        list.kind = ShapeKind::list;
        list.list = items;
        // None is compiled in and never worth a site, so whether a site is recorded depends on the
        // list alone: yes for the helper that reads it, no for the one that appends to it.
        ASSERT_EQ(site.call(&ir, {list, constant(ShapeKind::none)}), Status::ok)
            << message(site.c);
        EXPECT_FALSE(PyErr_Occurred());
        // The specialisation takes the list at run time either way.
        ASSERT_EQ(site.c->helpers.count, 1u);
        EXPECT_EQ(site.c->helpers[0]->shapes[0].kind, ShapeKind::dyn);
        ASSERT_EQ(site.c->sites.count, row.keyed ? 1u : 0u) << row.helper;
        if (row.keyed) {
            const Shape& key = site.c->sites[0]->keys[0];
            ASSERT_EQ(key.kind, ShapeKind::list);
            EXPECT_NE(key.list, items);  // the caller may still change its own
            ASSERT_EQ(key.list->length, 2u);
            // The copy must have the contents as well as the length: the second item is the 2
            // appended above.
            EXPECT_EQ(key.list->items[1].int_, 2);
            EXPECT_EQ(site.c->sites[0]->flags[0], 1);
        }
        (void)site.f->ir();  // finishes the function
        EXPECT_EQ(verify(&site.c->module), "");
        start = pool::liveBlocks();
    }
    ir.function = nullptr;
    Py_DECREF(module);
}

// Some compile-time shapes have no form in which they could be passed at run time. The call is
// refused with the position of the helper and a text naming the kind.
TEST_F(OutOfLineLower, ArgumentsThatCantBeGivenAndWrongCountsFailToCompile) {
    struct Row {
        ShapeKind kind;
        const char* text;
    } rows[] = {
        {ShapeKind::rtMethod, "a rt_method can't be given to a helper compiled out of line"},
        {ShapeKind::control, "a control can't be given to a helper compiled out of line"},
        {ShapeKind::method, "a method can't be given to a helper compiled out of line"},
    };
    for (const Row& row : rows) {
        SiteModule site(2);
        EXPECT_EQ(site.call(&ir, {constant(row.kind), constant(ShapeKind::none)}),
                  Status::unsupported);
        std::string text = message(site.c);
        EXPECT_NE(text.find("t.py:3:"), std::string::npos) << text;
        // Only the end of the message is compared, since the position stands in front of it.
        EXPECT_EQ(text.substr(text.size() - strlen(row.text)), row.text);
        // The refusal comes before a specialisation is registered, so nothing is left waiting to
        // be compiled.
        EXPECT_EQ(site.c->helpers.count, 0u);
    }
    SiteModule site(2);
    // Three arguments for the two parameters set in SetUp.
    EXPECT_EQ(site.call(&ir, {constant(ShapeKind::none), constant(ShapeKind::none),
                              constant(ShapeKind::none)}),
              Status::unsupported);
    std::string text = message(site.c);
    EXPECT_NE(text.find("called with 3 arguments, takes 2"), std::string::npos) << text;
}

// ---- the function of a specialisation -------------------------------------------------------------

TEST_F(OutOfLineLower, ASpecialisationsFunctionHasItsSymbolAndSignature) {
    driver::Compiled* state = newState();
    compile::Compiler* c = &state->compiler;
    // Any Python function object will do, as the body is empty. The reference is owned here and
    // given back at the end.
    ir.function = testing_support::eval("len");
    Shape shapes[2] = {constant(ShapeKind::none), constant(ShapeKind::none)};
    compile::HelperSpec spec{};
    spec.function = &ir;
    spec.shapes = shapes;
    spec.argumentCount = 2;
    spec.origin = ir.function;
    // Writes the symbol into spec. The spec is a local that no compiler table owns, so the test
    // frees the symbol itself.
    ASSERT_EQ(compile::helperName(c, compile::SpecLetter::helperSite, &spec), Status::ok);
    // The status is asserted only further down, after the text is at hand, so a failure in the
    // signature check can show the function's code.
    Status s = compile::emitHelperSpec(c, &spec);
    // The module's literal (the text of a call that finds no stack left) lives as long as it.
    start = pool::liveBlocks();
    compile::FunctionRef* fn = c->module.functions.find(backend::Text{spec.symbol, spec.symbolLength});
    ASSERT_NE(fn, nullptr);
    std::string text = irOf(fn->function);
    // The result is an i32 status, not a bool: 1 for done and 0 for failed, the same numbers that
    // the caller's dispatch tests.
    EXPECT_NE(text.find("define i32 @" + std::string(spec.symbol) +
                        "(ptr %0, ptr %1, ptr %2, i32 %3, i32 %4, ptr %5, ptr %6, ptr %7)"),
              std::string::npos)
        << text;
    ASSERT_EQ(s, Status::ok) << message(c);
    // An empty body: None stored through the result pointer, status done; "error" gives failed.
    EXPECT_NE(text.find("\nerror"), std::string::npos) << text;
    // A call that finds its frame below the run's stack floor fails before the body.
    EXPECT_NE(text.find("\nstack_too_deep"), std::string::npos) << text;
    EXPECT_NE(text.find("llvm.frameaddress"), std::string::npos) << text;
    EXPECT_NE(text.find("ret i32 1"), std::string::npos) << text;
    EXPECT_NE(text.find("ret i32 0"), std::string::npos) << text;
    EXPECT_EQ(verify(&c->module), "");
    // Emitting must add the function's blocks to the compiler's running total.
    EXPECT_GT(c->specialisationBlocks, 0u);
    free(spec.symbol);
    Py_DECREF(ir.function);
    ir.function = nullptr;
    driver::Compiled::free(state);
}

}  // namespace

}  // namespace wuna
