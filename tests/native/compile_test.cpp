// The compiler core: every module declares the runtime helpers once with the types their
// letters spell, the overflow intrinsics and the inline wn_inc/wn_dec; declarations, symbols
// and numbered blocks; asking for code and rolling an attempt back (also in keep-module
// mode); key globals; frame layouts and retrying with frames; the compile loop's retries and
// its bound on retries that record nothing new.
#include <gtest/gtest.h>

#include <llvm-c/Core.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/backend/compile.h"
#include "compiler/backend/spec.h"
#include "host/language/language.h"
#include "host/tree/index.h"
#include "tests/native/backend_test_support.h"
#include "tests/native/compile_test_support.h"
#include "wuna/runtime/helpers/table.h"

namespace wuna {

namespace {

using namespace backend_testing;
using compile::FunctionRef;
// A reference, so calls made through T use whatever the table holds at that moment. The tests
// build instructions through it and inspect the result with the LLVM-C functions directly.
const llvmapi::Table& T = llvmapi::table;

using Compile = BackendTest;

TEST_F(Compile, ANewModuleDeclaresEveryHelperOnceAndTheInlineCountFunctions) {
    Bare bare("t_decl");
    compile::Compiler* c = &bare.c;
    compile::ModuleRecord* m = bare.m();
    for (const auto& h : helpers::helperSignatures) {
        FunctionRef* f = m->functions.find(backend::Text{h.name, strlen(h.name)});
        ASSERT_NE(f, nullptr) << h.name;
        // Its type spells its letters.
        size_t letters = strlen(h.signature);
        // The first letter is the return type, so a signature of n letters has n - 1 parameters:
        // "vpi" would be a void function of a pointer and an i32. The assertion stops the test on
        // a mismatch, because the vector below is sized from the letters while LLVM writes as many
        // entries as the type has.
        ASSERT_EQ(LLVMCountParamTypes(f->type), letters - 1) << h.name;
        std::vector<LLVMTypeRef> params(letters - 1);
        LLVMGetParamTypes(f->type, params.data());
        // The bound is inclusive because i walks the letters, not the parameters: letter 0 is
        // compared with the return type and letter i with params[i - 1].
        for (size_t i = 0; i <= params.size(); i++) {
            LLVMTypeRef t = i == 0 ? LLVMGetReturnType(f->type) : params[i - 1];
            char letter = h.signature[i];
            LLVMTypeRef expected = letter == 'v'   ? m->voidType
                                   : letter == 'b' ? m->i1
                                   : letter == 'p' ? m->ptr
                                   : letter == 'i' ? m->i32
                                                   : m->i64;
            EXPECT_EQ(t, expected) << h.name << " letter " << i;
        }
        EXPECT_EQ(LLVMGetLinkage(f->function), LLVMExternalLinkage) << h.name;
    }
    // The four beyond the helpers are wn_inc, wn_dec and their two bodies. The overflow intrinsics
    // are kept in c->overflow and add nothing to this map.
    EXPECT_EQ(m->functions.used, helpers::kHelperCount + 4);
    EXPECT_EQ(m->declared.count, 4u) << "the counting guards and bodies only";
    // The checkpoint stands after the four counting functions, so a roll-back that keeps the
    // module removes what was declared later and leaves these in place.
    EXPECT_EQ(c->declaredCheckpoint, 4u);
    uint64_t blocks = m->blockCount;
    // Six numbered blocks in wn_dec_body (counted1 to free6) and five in wn_inc_body, which has no
    // free block, make 11. The entry and start blocks and the three blocks of each guard carry no
    // number and are not in this count.
    EXPECT_EQ(blocks, 11u) << "counted, change, other, python, done (and free)";
    // Declaring again changes nothing.
    EXPECT_EQ(compile::declareHelpers(c), Status::ok);
    EXPECT_EQ(m->functions.used, helpers::kHelperCount + 4);
    EXPECT_EQ(m->blockCount, blocks);
    EXPECT_EQ(m->declared.count, 4u);
    // The module borrows the compiler's counter instead of having its own, which keeps key numbers
    // rising from one module to the next.
    EXPECT_EQ(m->keyCounter, &c->keyCounter);
    // The overflow intrinsics, on i64, with their {i64, i1} result.
    EXPECT_STREQ(LLVMGetValueName(c->overflow[0].function), "llvm.sadd.with.overflow.i64");
    EXPECT_STREQ(LLVMGetValueName(c->overflow[1].function), "llvm.ssub.with.overflow.i64");
    EXPECT_STREQ(LLVMGetValueName(c->overflow[2].function), "llvm.smul.with.overflow.i64");
    EXPECT_EQ(LLVMGetReturnType(c->overflow[0].type), m->checkedPair);
    // wn_dec_body: internal, its blocks; always inline once the finished module is known small.
    FunctionRef* dec = m->functions.find(backend::Text{"wn_dec_body", 11});
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(LLVMGetLinkage(dec->function), LLVMInternalLinkage);
    unsigned inlineKind = LLVMGetEnumAttributeKindForName("alwaysinline", 12);
    // The mark must be absent here: whether to inline depends on the size of the finished module,
    // which isn't known while the bodies are being built.
    EXPECT_EQ(LLVMGetEnumAttributeAtIndex(dec->function, LLVMAttributeFunctionIndex, inlineKind),
              nullptr);
    // Decides from the module's block count at the time of the call, here the 11 blocks above, so
    // it belongs after the last block has been added.
    compile::inlineCounting(c);
    EXPECT_NE(LLVMGetEnumAttributeAtIndex(dec->function, LLVMAttributeFunctionIndex, inlineKind),
              nullptr);
    std::vector<std::string> names;
    for (LLVMBasicBlockRef b = LLVMGetFirstBasicBlock(dec->function); b;
         b = LLVMGetNextBasicBlock(b))
        names.push_back(LLVMGetBasicBlockName(b));
    // The number at the end is the block's position among the numbered ones, so adding or
    // reordering a block in the body changes the names after it and this list with them.
    EXPECT_EQ(names, (std::vector<std::string>{"entry", "start", "counted1", "change2", "other3",
                                               "python4", "done5", "free6"}));
    FunctionRef* inc = m->functions.find(backend::Text{"wn_inc_body", 11});
    ASSERT_NE(inc, nullptr);
    EXPECT_EQ(LLVMCountBasicBlocks(inc->function), 7u) << "no free block";
    // The guards: a compare of the tag with the first tag that can hold a count, and a call of
    // the body behind it; internal, inlined with the bodies in a small module.
    for (const char* name : {"wn_inc", "wn_dec"}) {
        FunctionRef* guard = m->functions.find(backend::Text{name, 6});
        ASSERT_NE(guard, nullptr) << name;
        EXPECT_EQ(LLVMGetLinkage(guard->function), LLVMInternalLinkage) << name;
        EXPECT_NE(
            LLVMGetEnumAttributeAtIndex(guard->function, LLVMAttributeFunctionIndex, inlineKind),
            nullptr)
            << name;
        char* text = LLVMPrintValueToString(guard->function);
        std::string ir = text;
        LLVMDisposeMessage(text);
        // The comparison is unsigned and includes 4: tags 0 to 3 skip the call, and 4 and up reach
        // the body. The text is matched exactly, so the tag has to be the first parameter and the
        // payload the second.
        size_t test = ir.find("icmp uge i64 %0, 4");
        size_t call = ir.find(std::string("call void @") + name + "_body(i64 %0, i64 %1)");
        EXPECT_NE(test, std::string::npos) << ir;
        EXPECT_NE(call, std::string::npos) << ir;
        // The position in the printed text shows that the test comes before the call. With the
        // count of three blocks below, it checks that the guard stays a small branch around the
        // body.
        EXPECT_LT(test, call) << ir;
        EXPECT_EQ(LLVMCountBasicBlocks(guard->function), 3u) << ir;
    }
}

// A large module's fast code keeps its counting functions out of line: inlined at each of its
// thousands of releases they would make it several times bigger to emit.
TEST_F(Compile, ALargeModuleKeepsItsCountingFunctionsOutOfLine) {
    Bare bare("t_large");
    compile::ModuleRecord* m = bare.m();
    unsigned inlineKind = LLVMGetEnumAttributeKindForName("alwaysinline", 12);
    // The size is set by hand instead of emitting that many blocks, since the count is what
    // inlineCounting goes by. One past the bound is the smallest module treated as large.
    m->blockCount = compile::kInlineCountingBlocks + 1;
    compile::inlineCounting(&bare.c);
    const char* const names[] = {"wn_inc", "wn_dec", "wn_inc_body", "wn_dec_body"};
    for (const char* name : names) {
        FunctionRef* f = m->functions.find(backend::Text{name, strlen(name)});
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(LLVMGetEnumAttributeAtIndex(f->function, LLVMAttributeFunctionIndex, inlineKind),
                  nullptr)
            << name;
    }
    // The bound itself still counts as small. The same module is asked again, so this also shows
    // that the earlier call left nothing behind that would prevent marking now.
    m->blockCount = compile::kInlineCountingBlocks;
    compile::inlineCounting(&bare.c);
    for (const char* name : names)
        EXPECT_NE(LLVMGetEnumAttributeAtIndex(
                      m->functions.find(backend::Text{name, strlen(name)})->function,
                      LLVMAttributeFunctionIndex, inlineKind),
                  nullptr)
            << name;
}

// Code emitted at level 2 inlines its counting up to a size: left to it, the optimizer keeps a
// function called from thousands of places out of line, and every count is a call. Past the
// size the counts are kept out of line outright: inlined at thousands of places they made one
// module's emission five times longer. Marked on the module the emission gets, after its key;
// not below level 2, nor with a pargo that can't find a function by name.
TEST_F(Compile, AnOptimizedEmissionInlinesTheCountingOfAModuleUpToASize) {
    // The table is global and the loop below replaces it for one case, so a copy is kept to put
    // back. Leaving the empty table in place would affect later cases and other tests in the
    // process.
    const llvmapi::OptionalTable saved = llvmapi::optional;
    ASSERT_NE(saved.LLVMGetNamedFunction, nullptr) << "this pargo finds a function by name";
    unsigned inlineKind = LLVMGetEnumAttributeKindForName("alwaysinline", 12);
    unsigned noInlineKind = LLVMGetEnumAttributeKindForName("noinline", 8);
    enum class Mark { none, inlined, outOfLine };
    struct Case {
        const char* module;
        uint32_t level;
        uint64_t blocks;
        bool named;
        Mark mark;
        bool first;  // the state's first module
    };
    // Fast code inlines the counts of a module of at most kInlineCountingBlocks itself.
    const uint64_t fastInlined = compile::kInlineCountingBlocks;
    // One block too many for fast code to inline the counts itself, so a mark found on a body in
    // the midsize cases can come only from inlineCountingOptimized.
    const uint64_t midsize = compile::kInlineCountingBlocks + 1;
    const uint64_t limit = compile::kInlineCountsOptimized;
    // The cases sit on both sides of each bound. At level 2 a module of exactly the limit is
    // inlined and one block more is kept out of line. The state's first module keeps its bodies
    // unmarked at midsize, while a small first module shows the mark that fast code already gave
    // it. Levels 0 and 1 add no mark at either size.
    for (const Case& k : {Case{"t_opt_2_fast", 2, fastInlined, true, Mark::inlined, false},
                          Case{"t_opt_2", 2, midsize, true, Mark::inlined, false},
                          Case{"t_opt_2_limit", 2, limit, true, Mark::inlined, false},
                          Case{"t_opt_2_large", 2, limit + 1, true, Mark::outOfLine, false},
                          Case{"t_opt_2_first", 2, midsize, true, Mark::none, true},
                          Case{"t_opt_2_first_small", 2, fastInlined, true, Mark::inlined, true},
                          Case{"t_opt_1", 1, midsize, true, Mark::none, false},
                          Case{"t_opt_1_large", 1, limit + 1, true, Mark::none, false},
                          Case{"t_opt_0", 0, midsize, true, Mark::none, false},
                          Case{"t_opt_bare", 2, midsize, false, Mark::none, false}}) {
        SCOPED_TRACE(k.module);
        Bare bare(k.module);
        compile::ModuleRecord* m = bare.m();
        m->blockCount = k.blocks;
        // Fast code's marking runs first, so the optimized marking meets a module that may already
        // carry alwaysinline, as it does in the cases of fastInlined blocks.
        compile::inlineCounting(&bare.c);
        // An empty table has a null LLVMGetNamedFunction. The optimized marking must then leave
        // the module as it is instead of calling through the null pointer.
        llvmapi::optional = k.named ? saved : llvmapi::OptionalTable{};
        compile::inlineCountingOptimized(m->module, k.level, m->blockCount, k.first);
        // Put back straight after the one call that needs the changed table, before the checks and
        // before the next case builds its module.
        llvmapi::optional = saved;
        // Looks the function up in the module's own map, not through the optional table. A missing
        // function gives false, which the checks for an inlined mark would report as a failure.
        auto has = [&](const char* name, unsigned kind) {
            FunctionRef* f = m->functions.find(backend::Text{name, strlen(name)});
            return f && LLVMGetEnumAttributeAtIndex(f->function, LLVMAttributeFunctionIndex,
                                                    kind) != nullptr;
        };
        for (const char* name : {"wn_inc_body", "wn_dec_body"}) {
            EXPECT_EQ(has(name, inlineKind), k.mark == Mark::inlined) << name;
            EXPECT_EQ(has(name, noInlineKind), k.mark == Mark::outOfLine) << name;
        }
        // The guards are inlined into all optimized code, and into a small module's fast code.
        bool guardsInlined = k.level == 2 ? k.named : k.blocks <= fastInlined;
        // The guards follow a different rule from the bodies: in t_opt_2_large the bodies are out
        // of line and the guards still inlined, so the tag is tested in place and a call is made
        // only for tags of 4 and up.
        for (const char* name : {"wn_inc", "wn_dec"}) {
            EXPECT_EQ(has(name, inlineKind), guardsInlined) << name;
            EXPECT_FALSE(has(name, noInlineKind)) << name;
        }
    }
}

TEST_F(Compile, DeclaringANameTwiceGivesTheFirstDeclaration) {
    Bare bare("t_twice");
    compile::ModuleRecord* m = bare.m();
    FunctionRef a, b;
    llvmapi::TypeRef params[1] = {m->i64};
    ASSERT_EQ(compile::declareFunction(m, "t_twice", 7, m->i64, params, 1, 0, &a), Status::ok);
    // The second request differs in its result, parameters and linkage, so the checks can tell
    // which declaration was kept. It still returns ok: a conflict is not reported, and a caller
    // must use the type handed back, not the one it asked for.
    ASSERT_EQ(
        compile::declareFunction(m, "t_twice", 7, m->i1, nullptr, 0, compile::DeclareExported, &b),
        Status::ok);
    EXPECT_EQ(a.function, b.function);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(LLVMGetLinkage(a.function), LLVMInternalLinkage);
    unsigned noFloat = LLVMGetEnumAttributeKindForName("noimplicitfloat", 15);
    EXPECT_NE(LLVMGetEnumAttributeAtIndex(a.function, LLVMAttributeFunctionIndex, noFloat),
              nullptr);
    // The four counting functions and t_twice once. A second entry would make a roll-back deal
    // with the same function twice.
    EXPECT_EQ(m->declared.count, 5u);
}

TEST_F(Compile, FunctionSymbolsAndTheirTypes) {
    Bare bare("wnabc");
    compile::Compiler* c = &bare.c;
    FunctionRef main, f, t, t2;
    ASSERT_EQ(compile::llvmFunction(c, compile::kTopLevel, &main), Status::ok);
    ASSERT_EQ(compile::llvmFunction(c, 17, &f), Status::ok);
    // The typed entry shares the function's id and differs in one bit, so both forms of function
    // 17 can be asked for through the same call and get their own symbols, _f17 and _t17.
    ASSERT_EQ(compile::llvmFunction(c, 17 | compile::kTypedEntryBit, &t), Status::ok);
    EXPECT_STREQ(LLVMGetValueName(main.function), "wnabc_main");
    EXPECT_STREQ(LLVMGetValueName(f.function), "wnabc_f17");
    EXPECT_STREQ(LLVMGetValueName(t.function), "wnabc_t17");
    EXPECT_EQ(LLVMCountParamTypes(main.type), 2u);
    EXPECT_EQ(LLVMGetReturnType(main.type), c->module.i1);
    EXPECT_EQ(LLVMCountParamTypes(f.type), 6u);
    EXPECT_EQ(LLVMCountParamTypes(t.type), 4u) << "no argument kinds recorded";
    EXPECT_EQ(LLVMGetLinkage(f.function), LLVMExternalLinkage);
    uint8_t* kinds = static_cast<uint8_t*>(malloc(3));
    // The kinds have to be recorded before the typed entry is first declared, since its type is
    // built from them: four fixed parameters and one for each of the three kinds make the seven
    // expected below.
    ASSERT_NE(c->typedEntries.put(18, compile::TypedEntry{kinds, 3}), nullptr);
    ASSERT_EQ(compile::llvmFunction(c, 18 | compile::kTypedEntryBit, &t2), Status::ok);
    EXPECT_EQ(LLVMCountParamTypes(t2.type), 7u);
    EXPECT_EQ(LLVMGetReturnType(t2.type), c->module.valuePair);
    // The symbol writers append to the list without clearing it or ending it with a NUL, so three
    // calls leave one run of text, read back by its count. The ids try a lone zero, a typed entry
    // whose bit must not show in the number, and ten digits.
    backend::List<char> w;
    ASSERT_EQ(compile::functionSymbol(&w, backend::Text{"p", 1}, 0), Status::ok);
    ASSERT_EQ(compile::typedEntrySymbol(&w, backend::Text{"q", 1}, 7 | compile::kTypedEntryBit),
              Status::ok);
    ASSERT_EQ(compile::functionSymbol(&w, backend::Text{"r", 1}, 4294967294u), Status::ok);
    EXPECT_EQ(std::string(w.items, w.count), "p_f0q_t7r_f4294967294");
    w.free();
}

TEST_F(Compile, AskingForCodeQueuesOnceUntilRolledBack) {
    Bare bare("t_queue");
    compile::Compiler* c = &bare.c;
    FunctionRef f;
    ASSERT_EQ(compile::functionCode(c, 5, &f), Status::ok);
    // The second request finds the id in c->requested and queues nothing, yet still hands back the
    // function, so callers need not know whether they were first.
    ASSERT_EQ(compile::functionCode(c, 5, &f), Status::ok);
    EXPECT_EQ(c->worklist.count, 1u);
    EXPECT_EQ(c->recent.count, 1u);
    // Takes back what was asked for since the last checkpoint. The id has to leave c->requested
    // along with the worklist: if it stayed, the next attempt would believe its code was on the
    // way and never queue it.
    compile::forgetModule(c);
    EXPECT_EQ(c->worklist.count, 0u);
    EXPECT_EQ(c->requested.find(5), nullptr);
    ASSERT_EQ(compile::newModule(c), Status::ok);
    ASSERT_EQ(compile::functionCode(c, 5, &f), Status::ok);
    EXPECT_EQ(c->worklist.count, 1u);
    // Requested before the checkpoint stays requested after a later roll-back.
    ASSERT_EQ(compile::newModule(c), Status::ok);
    // Function 5 was asked for before the newModule just above, which moved the checkpoint past
    // it, so this roll-back has nothing of it to undo.
    compile::forgetModule(c);
    EXPECT_NE(c->requested.find(5), nullptr);
}

TEST_F(Compile, BlocksAreNumberedPerFunctionAndLongNamesBecomeB) {
    Bare bare("t_blocks");
    compile::ModuleRecord* m = bare.m();
    FunctionRef f;
    ASSERT_EQ(compile::declareFunction(m, "t_blocks", 8, m->voidType, nullptr, 0, 0, &f),
              Status::ok);
    compile::Builder b{};
    b.module = m;
    b.function = f.function;
    // The module's count already includes the blocks of the counting functions, while this
    // builder's numbers start at 1. The two counts are separate, so the check below compares with
    // a difference.
    uint64_t before = m->blockCount;
    llvmapi::BasicBlockRef x, y, z;
    ASSERT_EQ(compile::newBlock(&b, "entry_hot", &x), Status::ok);
    ASSERT_EQ(compile::newBlock(&b, "ok", &y), Status::ok);
    std::string longName(63, 'n');  // with "3" and the NUL: 65 bytes
    ASSERT_EQ(compile::newBlock(&b, longName.c_str(), &z), Status::ok);
    EXPECT_STREQ(LLVMGetBasicBlockName(x), "entry_hot1");
    EXPECT_STREQ(LLVMGetBasicBlockName(y), "ok2");
    EXPECT_STREQ(LLVMGetBasicBlockName(z), "b");
    std::string fits(62, 'n');  // with "4" and the NUL: 64 bytes
    // The long name before it became a plain "b" but still used up number 3, so this one is 4. The
    // number and the NUL count towards the 64 bytes of room: 62 + 1 + 1 just fits.
    ASSERT_EQ(compile::newBlock(&b, fits.c_str(), &z), Status::ok);
    EXPECT_EQ(std::string(LLVMGetBasicBlockName(z)), fits + "4");
    EXPECT_EQ(m->blockCount, before + 4);
    EXPECT_EQ(b.blocks.count, 4u);
    // Numbers of two digits and more, written high digit first; the room counts every digit.
    for (int i = 5; i < 12; i++) ASSERT_EQ(compile::newBlock(&b, "x", &z), Status::ok);
    EXPECT_STREQ(LLVMGetBasicBlockName(z), "x11");
    // With two digits the longest name that fits is one shorter: 61 + 2 + 1 = 64. The next block
    // tries 62 letters, needs 65 bytes and falls back to "b".
    ASSERT_EQ(compile::newBlock(&b, std::string(61, 'n').c_str(), &z), Status::ok);
    EXPECT_EQ(std::string(LLVMGetBasicBlockName(z)), std::string(61, 'n') + "12");
    ASSERT_EQ(compile::newBlock(&b, std::string(62, 'n').c_str(), &z), Status::ok);
    EXPECT_STREQ(LLVMGetBasicBlockName(z), "b1");  // LLVM tells it from the first "b"
    // Uses numbers 14 to 99, so that the block after the loop is the first with three digits.
    for (int i = 14; i < 100; i++) ASSERT_EQ(compile::newBlock(&b, "y", &z), Status::ok);
    ASSERT_EQ(compile::newBlock(&b, "y", &z), Status::ok);
    EXPECT_STREQ(LLVMGetBasicBlockName(z), "y100");
    b.blocks.free();
}

TEST_F(Compile, KeepModuleRollBackLeavesTheCheckpointsFunctions) {
    Bare bare("t_keep");
    compile::Compiler* c = &bare.c;
    compile::ModuleRecord* m = bare.m();
    FunctionRef kept, gone, caller;
    ASSERT_EQ(compile::declareFunction(m, "t_kept", 6, m->voidType, nullptr, 0, 0, &kept),
              Status::ok);
    c->keepModule = 1;
    ASSERT_EQ(compile::newModule(c), Status::ok);  // keeps the module, moves the checkpoint
    // The four counting functions and t_kept: all that was declared before newModule now lies
    // behind the checkpoint.
    EXPECT_EQ(c->declaredCheckpoint, 5u);
    ASSERT_EQ(compile::declareFunction(m, "t_gone", 6, m->voidType, nullptr, 0, 0, &gone),
              Status::ok);
    ASSERT_EQ(compile::declareFunction(m, "t_caller", 8, m->voidType, nullptr, 0, 0, &caller),
              Status::ok);
    {
        Emit e(m, caller.function);
        // Gives t_gone a use inside t_caller. LLVM doesn't allow a function to be deleted while
        // something still refers to it, so the roll-back has to deal with the callers' bodies too,
        // whichever of the two was declared first.
        compile::call(&e.b, "t_gone", nullptr, 0);
        T.LLVMBuildRetVoid(*e);
    }
    compile::forgetModule(c);
    EXPECT_EQ(LLVMGetNamedFunction(m->module, "t_gone"), nullptr);
    EXPECT_EQ(LLVMGetNamedFunction(m->module, "t_caller"), nullptr);
    EXPECT_NE(LLVMGetNamedFunction(m->module, "t_kept"), nullptr);
    // The map must forget the name as well as LLVM. An entry left behind would make the next
    // declaration of t_gone return a pointer to a deleted function.
    EXPECT_EQ(m->functions.find(backend::Text{"t_gone", 6}), nullptr);
    EXPECT_NE(m->functions.find(backend::Text{"t_kept", 6}), nullptr);
    EXPECT_NE(m->functions.find(backend::Text{"wn_dec", 6}), nullptr);
    EXPECT_NE(m->functions.find(backend::Text{"wn_binary", 9}), nullptr);
    // The helpers, the four counting functions and t_kept. Removing entries must also lower the
    // count and leave the other names findable, which the lookups above check for a helper and a
    // guard.
    EXPECT_EQ(m->functions.used, helpers::kHelperCount + 5);
    EXPECT_EQ(m->declared.count, 5u);
    // Declaring a rolled-back name again makes a new function, once.
    ASSERT_EQ(compile::declareFunction(m, "t_gone", 6, m->voidType, nullptr, 0, 0, &gone),
              Status::ok);
    EXPECT_EQ(m->declared.count, 6u);
    EXPECT_EQ(m->functions.used, helpers::kHelperCount + 6);
    c->keepModule = 0;
}

TEST_F(Compile, KeyGlobalsAreNumberedPerCompilerAndOnePerKeyAndModule) {
    Bare bare("t_key");
    compile::Compiler* c = &bare.c;
    llvmapi::ValueRef a, b;
    ASSERT_EQ(compile::keyGlobal(&c->module, 0x1000, &a), Status::ok);
    ASSERT_EQ(compile::keyGlobal(&c->module, 0x1000, &b), Status::ok);
    // Within one module a key has one global, so asking again neither uses a number nor adds a
    // second entry to the symbols.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(LLVMGetValueName(a), "t_key_k1");
    EXPECT_TRUE(LLVMIsDeclaration(a)) << "external: bound when loaded";
    EXPECT_EQ(c->module.symbols.count, 1u);
    EXPECT_STREQ(c->module.symbols[0].name, "t_key_k1");
    // The name and address are recorded together because the global is a declaration with no value
    // in the IR: this list is what ties the symbol to its address at load time.
    EXPECT_EQ(c->module.symbols[0].address, 0x1000u);
    ASSERT_EQ(compile::newModule(c), Status::ok);
    EXPECT_EQ(c->module.symbols.count, 0u);
    llvmapi::ValueRef again;
    ASSERT_EQ(compile::keyGlobal(&c->module, 0x1000, &again), Status::ok);
    // A new module needs a new global for the same key, but the number goes on from the compiler's
    // counter. Names from two modules of one compiler therefore don't clash.
    EXPECT_STREQ(LLVMGetValueName(again), "t_key_k2");
}

// ---- layouts and frames ----------------------------------------------------------------------

// A tree: 0 the root block; 1 function F; 2 a block in F; 3 a block in 2; 4 function G in 3;
// 5 a block in G. Kind 1 is the function kind.
struct Tree {
    // The index built in the constructor points into these arrays, so a Tree must stay where it
    // was made and outlive the compiler that reads it. A copy would still point at the original's
    // arrays.
    ptree::NodeRecord nodes[6];
    uint32_t parents[6] = {ptree::kNone, 0, 1, 2, 3, 4};
    host::FunctionKind kinds[2] = {};
    ptree::Index index{};
    Tree() {
        uint32_t kindOf[6] = {0, 1, 0, 0, 1, 0};
        // The tree is a single chain, each node the parent of the next, so 5 - i is the number of
        // nodes below node i: five under the root and none under node 5.
        for (int i = 0; i < 6; i++)
            nodes[i] =
                ptree::NodeRecord{0, 0, uint32_t(5 - i), pargo::layout::makeWord(kindOf[i], 0)};
        kinds[1].isFunction = 1;
        index.nodes = nodes;
        index.count = 6;
        index.parents = parents;
        index.functionKinds = kinds;
        index.functionKindCount = 2;
    }
};

TEST_F(Compile, MarkingAFunctionMarksItsBlockScopesAndNotNestedFunctions) {
    Tree tree;
    compile::Compiler c;
    compile::init(&c, &tree.index, "t", 1);
    compile::Layout* l[6];
    compile::Layout* global;
    // The layouts are made before marking and their pointers kept, so the checks below see the
    // change in the same objects. Asking for scope 3 again must give the same pointer, or marks
    // would be lost on a second layout.
    for (uint32_t i = 1; i < 6; i++) ASSERT_EQ(compile::layoutOf(&c, i, &l[i]), Status::ok);
    ASSERT_EQ(compile::layoutOf(&c, compile::kGlobalScope, &global), Status::ok);
    compile::Layout* same;
    ASSERT_EQ(compile::layoutOf(&c, 3, &same), Status::ok);
    EXPECT_EQ(same, l[3]);
    // Marking goes down from function 1 through blocks 2 and 3 and stops at node 4, because its
    // kind is a function. Block 5 lies below that and is left alone too.
    ASSERT_EQ(compile::markFrames(&c, 1), Status::ok);
    EXPECT_TRUE(l[1]->heapFrame && l[2]->heapFrame && l[3]->heapFrame);
    EXPECT_FALSE(l[4]->heapFrame || l[5]->heapFrame || global->heapFrame);
    ASSERT_EQ(compile::markFrames(&c, 4), Status::ok);
    EXPECT_TRUE(l[4]->heapFrame && l[5]->heapFrame);
    EXPECT_FALSE(global->heapFrame);
    // With frames everywhere, a new layout starts with one.
    c.allFrames = 1;
    compile::Layout* fresh;
    // Scope 77 isn't in the six-node tree: the layout is made from the id alone, with its heap
    // frame taken from allFrames.
    ASSERT_EQ(compile::layoutOf(&c, 77, &fresh), Status::ok);
    EXPECT_TRUE(fresh->heapFrame);
    compile::release(&c);
}

TEST_F(Compile, RetryingWithFramesIsGrantedOncePerScopeAndNotForCompiledFunctions) {
    Tree tree;
    compile::Compiler c;
    compile::init(&c, &tree.index, "t", 1);
    // Starts as true so that the first check proves the call wrote its answer.
    bool retry = true;
    ASSERT_EQ(compile::retryWithFrames(&c, &retry), Status::ok);
    EXPECT_FALSE(retry) << "no frame was needed";
    c.frameNeeded = 1;
    c.frameNeededScope = 4;
    // Grants the retry by giving function 4 its heap frame and clears the request. If the flag
    // stayed set, a later failure with another cause would look like a new request for a frame.
    ASSERT_EQ(compile::retryWithFrames(&c, &retry), Status::ok);
    EXPECT_TRUE(retry);
    EXPECT_FALSE(c.frameNeeded);
    compile::Layout* l;
    ASSERT_EQ(compile::layoutOf(&c, 5, &l), Status::ok);
    c.frameNeeded = 1;
    ASSERT_EQ(compile::retryWithFrames(&c, &retry), Status::ok);
    EXPECT_FALSE(retry) << "its layout has a heap frame already";
    c.frameNeeded = 1;
    c.frameNeededScope = 1;
    // Makes function 1 look compiled already. Emitted code can't follow a change in where its
    // scope's variables live, so the retry is refused although the scope has no heap frame yet.
    c.requested.put(1, 1);
    ASSERT_EQ(compile::retryWithFrames(&c, &retry), Status::ok);
    EXPECT_FALSE(retry) << "compiled in an earlier module";
    c.frameNeeded = 1;
    c.frameNeededScope = compile::kNoScope;
    ASSERT_EQ(compile::retryWithFrames(&c, &retry), Status::ok);
    EXPECT_FALSE(retry);
    compile::release(&c);
}

// ---- the compile loop ----------------------------------------------------------------------

// Emission of the top level that fails with 100 for its first attempts, asking for what the
// script says; it asks for function 9 each time, which a roll-back forgets.
struct Script {
    // The cases below fill these fields by position, so their order matters: {0, 3, true} means no
    // attempts so far, three failures, each asking for a frame. Only emissions of the top level
    // are counted.
    int attempts = 0;
    int failUntil = 0;        // attempts that fail with 100
    bool needFrames = false;  // a failing attempt asks for the frame of a new scope
    int needsUntil = 0;       // failing attempts up to this one record a need
    bool retryFlag = false;   // a failing attempt sets the retry flag
};

// Plays both parts in the loop: for the top level it follows the script, and for another id, here
// function 9 taken from the worklist, it emits a body that returns true.
Status scriptedFunction(void* user, compile::Compiler* c, uint32_t id) {
    Script* s = static_cast<Script*>(user);
    compile::FunctionRef f;
    // Declaring cannot run out of memory in these small modules: the results are not checked.
    if (id != compile::kTopLevel) {
        (void)compile::llvmFunction(c, id, &f);
        Emit e(&c->module, f.function);
        T.LLVMBuildRet(*e, T.LLVMConstInt(c->module.i1, 1, 0));
        return Status::ok;
    }
    s->attempts++;
    (void)compile::functionCode(c, 9, &f);
    // The attempt was counted just before, so the first is number 1: with failUntil 3, attempts 1
    // to 3 fail and the fourth emits the top level.
    if (s->attempts > s->failUntil) {
        compile::FunctionRef main;
        (void)compile::llvmFunction(c, compile::kTopLevel, &main);
        Emit e(&c->module, main.function);
        T.LLVMBuildRet(*e, T.LLVMConstInt(c->module.i1, 1, 0));
        return Status::ok;
    }
    if (s->needFrames) {
        c->frameNeeded = 1;
        // Gives 101, 102, 103 and so on. A repeated scope would already have its heap frame, and
        // the retry would be refused.
        c->frameNeededScope = uint32_t(100 + s->attempts);  // a new scope each time
    }
    // With needsUntil 6, attempts 1 to 6 record something new and the seventh doesn't, which is
    // where the loop must stop if the retry flag is all that is left.
    if (s->attempts <= s->needsUntil) compile::recordNeed(c);
    if (s->retryFlag) c->retry = 1;
    static const char text[] = "t.py:1:1: in f(): no";
    // Replaces the text of an earlier attempt instead of adding to it. The characters are pushed
    // without a NUL, so the message is read by its count.
    c->message.clear();
    for (const char* p = text; *p; p++) c->message.push(*p);
    return Status::unsupported;
}

TEST_F(Compile, TheCompileLoopRetriesWhileSomethingNewIsRecorded) {
    struct Case {
        const char* what;
        Script script;
        Status result;
        int attempts;
        const char* error;
    } cases[] = {
        {"at once", {0, 0}, Status::ok, 1, nullptr},
        {"no retry", {0, 1}, Status::unsupported, 1, nullptr},
        {"frames", {0, 3, true}, Status::ok, 4, nullptr},
        {"needs", {0, 10, false, 10}, Status::ok, 11, nullptr},
        {"retry flag alone",
         {0, 100, false, 0, true},
         Status::pythonError,
         1,
         "wuna: compiling the module asked for another attempt with nothing new to do "
         "differently (a wuna bug)"},
        {"needs, then the retry flag alone",
         {0, 100, false, 6, true},
         Status::pythonError,
         7,
         "wuna: compiling the module asked for another attempt with nothing new to do "
         "differently (a wuna bug)"},
    };
    // By reference, because the emitter counts attempts in the case's own script and the check
    // after the run reads them there.
    for (Case& k : cases) {
        Bare bare("t_loop");
        compile::Compiler* c = &bare.c;
        // No entry emitter is given, so the loop emits the top level through scriptedFunction. The
        // last one is null too, as the script queues no specialisations.
        compile::Emitters emitters{&k.script, nullptr, scriptedFunction, nullptr};
        EXPECT_EQ(compile::runLoop(c, compile::kTopLevel, emitters, PyExc_TypeError), k.result)
            << k.what;
        EXPECT_EQ(k.script.attempts, k.attempts) << k.what;
        // Empty for two different reasons: after success function 9 was taken off and emitted,
        // after failure its request was rolled back.
        EXPECT_EQ(c->worklist.count, 0u) << k.what;
        if (k.result == Status::ok) {
            EXPECT_NE(c->requested.find(9), nullptr) << k.what;
            // A first block shows that function 9 got its body from the worklist and was not
            // merely declared when the top level asked for it.
            EXPECT_NE(LLVMGetFirstBasicBlock(LLVMGetNamedFunction(c->module.module, "t_loop_f9")),
                      nullptr);
            EXPECT_EQ(takeError(), "");
            continue;
        }
        EXPECT_EQ(c->requested.find(9), nullptr) << "rolled back: " << k.what;
        // The two failures report in different places. A retry with nothing new raises a Python
        // exception of the class passed to runLoop, while a plain refusal leaves its text in
        // c->message for the caller.
        if (k.error) {
            PyObject* type;
            EXPECT_EQ(takeError(&type), k.error) << k.what;
            EXPECT_EQ(type, PyExc_TypeError) << "the CompileError class given";
        } else {
            EXPECT_EQ(std::string(c->message.items, c->message.count), "t.py:1:1: in f(): no");
        }
    }
}

TEST_F(Compile, AnEntryEmittedInPlaceOfAFunctionAndHelpersDrained) {
    // A thunk-like entry asks for function 3, which queues a specialisation.
    struct Log {
        std::vector<std::string> emitted;
        compile::HelperSpec* specialisation;
    } log;
    log.specialisation = static_cast<compile::HelperSpec*>(calloc(1, sizeof(compile::HelperSpec)));
    log.specialisation->symbol = strdup("t_drain_h1");
    // The length is kept beside the text and has to match it: "t_drain_h1" has ten characters.
    log.specialisation->symbolLength = 10;
    // The lambdas capture nothing, so they can be plain function pointers, and the log reaches
    // them through the user pointer.
    compile::Emitters emitters{
        &log,
        [](void* user, compile::Compiler* c) -> Status {
            static_cast<Log*>(user)->emitted.push_back("entry");
            FunctionRef f;
            return compile::functionCode(c, 3, &f);
        },
        [](void* user, compile::Compiler* c, uint32_t id) -> Status {
            Log* log = static_cast<Log*>(user);
            log->emitted.push_back("f" + std::to_string(id));
            // A specialisation goes on two lists: helpers keeps it, and helperWorklist holds it
            // until its code is emitted, which is why only the second must be empty at the end.
            if (!c->helpers.push(log->specialisation) ||
                !c->helperWorklist.push(log->specialisation))
                return Status::outOfMemory;
            return Status::ok;
        },
        [](void* user, compile::Compiler*, compile::HelperSpec* specialisation) -> Status {
            static_cast<Log*>(user)->emitted.push_back(specialisation->symbol);
            return Status::ok;
        },
    };
    Bare bare("t_drain");
    // With an entry emitter given, id 0 is not passed to the function emitter: the log below has
    // "entry" and no "f0". No error class is needed, as nothing here asks for a retry.
    EXPECT_EQ(compile::runLoop(&bare.c, 0, emitters, nullptr), Status::ok);
    // Each step queues the next, so the order shows the loop going on until both worklists are
    // drained: the entry asks for function 3, and emitting that queues the specialisation.
    EXPECT_EQ(log.emitted, (std::vector<std::string>{"entry", "f3", "t_drain_h1"}));
    EXPECT_EQ(bare.c.helperWorklist.count, 0u);
}

}  // namespace

}  // namespace wuna
