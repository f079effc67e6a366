// pargo's LLVM capsule without Python: modules built through the C functions that the
// capsule's lookup gives (as compiled-code generators use them), emitted, loaded into the one
// JIT of this process, called, and released. Every test uses symbol names of its own, since
// all tests of a run share the JIT.
#include <gtest/gtest.h>

#include <llvm-c/Core.h>
#include <llvm-c/Object.h>
#include <llvm/Config/llvm-config.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "llvm/capsule.h"

namespace pargo {

namespace {

// Every test reaches the engine through this record of function pointers, as a client that holds
// only the capsule would.
const llvmcapsule::Capsule* cap() { return llvmcapsule::capsule(); }

// Null is still returned after the failure is noted, so the report names the missing function
// before anything calls through the pointer.
void* need(const char* name) {
    void* f = cap()->lookup(name);
    if (!f) ADD_FAILURE() << "lookup has no " << name;
    return f;
}

// The LLVM functions the tests build with, every one taken from the capsule's lookup.
#define API(name) decltype(&::name) name = reinterpret_cast<decltype(&::name)>(need(#name))
// Each line declares a member with the name and exact type of the C function and fills it from
// lookup. The :: in the macro is needed because the member hides the global function of the same
// name. A test that builds with another function needs a line for it here.
struct Api {
    API(LLVMContextCreate);
    API(LLVMModuleCreateWithNameInContext);
    API(LLVMInt1TypeInContext);
    API(LLVMInt8TypeInContext);
    API(LLVMInt64TypeInContext);
    API(LLVMDoubleTypeInContext);
    API(LLVMPointerTypeInContext);
    API(LLVMFunctionType);
    API(LLVMAddFunction);
    API(LLVMAddGlobal);
    API(LLVMSetInitializer);
    API(LLVMSetGlobalConstant);
    API(LLVMSetLinkage);
    API(LLVMGetParam);
    API(LLVMConstInt);
    API(LLVMGetEnumAttributeKindForName);
    API(LLVMCreateEnumAttribute);
    API(LLVMAddAttributeAtIndex);
    API(LLVMLookupIntrinsicID);
    API(LLVMGetIntrinsicDeclaration);
    API(LLVMAppendBasicBlockInContext);
    API(LLVMCreateBuilderInContext);
    API(LLVMDisposeBuilder);
    API(LLVMPositionBuilderAtEnd);
    API(LLVMBuildRet);
    API(LLVMBuildAdd);
    API(LLVMBuildMul);
    API(LLVMBuildCall2);
    API(LLVMBuildLoad2);
    API(LLVMBuildPtrToInt);
    API(LLVMBuildIntToPtr);
    API(LLVMVoidTypeInContext);
};
#undef API

// The lookups run once, on first use. C++ makes the initialization of a local static safe between
// threads, which matters because the worker threads of one test call this too.
const Api& api() {
    static Api a;
    return a;
}

// One module in a context of its own, with helpers for the shapes the tests need. The module
// and context go to the engine at emit(); a Module never emitted disposes nothing (the tests
// always emit).
struct Module {
    const Api& a = api();
    LLVMContextRef ctx;
    LLVMModuleRef mod;
    LLVMBuilderRef b;
    LLVMTypeRef i64, i8, ptr;
    // Module, builder and types must all come from the one context, since LLVM does not allow
    // mixing objects of different contexts.
    explicit Module(const char* name) {
        ctx = a.LLVMContextCreate();
        mod = a.LLVMModuleCreateWithNameInContext(name, ctx);
        b = a.LLVMCreateBuilderInContext(ctx);
        i64 = a.LLVMInt64TypeInContext(ctx);
        i8 = a.LLVMInt8TypeInContext(ctx);
        ptr = a.LLVMPointerTypeInContext(ctx, 0);
    }
    // Only the builder is released here, because mod and ctx are no longer this object's after
    // emit().
    ~Module() { a.LLVMDisposeBuilder(b); }

    // fn(i64 params...) -> i64, positioned at its entry block.
    LLVMValueRef function(const char* name, unsigned params = 0) {
        // This moves the builder into the new function, so the return of the previous function
        // must be built before the next one is started.
        LLVMValueRef f = a.LLVMAddFunction(mod, name, fnType(params));
        a.LLVMPositionBuilderAtEnd(b, a.LLVMAppendBasicBlockInContext(ctx, f, "entry"));
        return f;
    }
    // All parameters and the result are i64, which lets the tests call the code through a plain
    // int64_t function pointer. The final 0 means that the function is not variadic.
    LLVMTypeRef fnType(unsigned params) {
        std::vector<LLVMTypeRef> ps(params, i64);
        return a.LLVMFunctionType(i64, ps.data(), params, 0);
    }
    // Adds a function without a body, which leaves an undefined symbol in the object for
    // loadObject to resolve.
    LLVMValueRef declare(const char* name, unsigned params) {
        return a.LLVMAddFunction(mod, name, fnType(params));
    }
    // The final 1 marks the value as signed, so negative numbers can be passed.
    LLVMValueRef constant(int64_t v) { return a.LLVMConstInt(i64, static_cast<uint64_t>(v), 1); }
    // Pointers carry no type in LLVM, so the call needs the function type. It is rebuilt from the
    // number of arguments, hence f must take exactly that many i64 values and return i64.
    LLVMValueRef call(LLVMValueRef f, std::vector<LLVMValueRef> args) {
        return a.LLVMBuildCall2(b, fnType(args.size()), f, args.data(), args.size(), "");
    }
    // The kind is looked up by its text, such as alwaysinline, and attached to the function itself
    // rather than to its result or a parameter. The 0 is the attribute's value, which kinds of
    // this sort do not use.
    void attribute(LLVMValueRef f, const char* kind) {
        unsigned id = a.LLVMGetEnumAttributeKindForName(kind, std::strlen(kind));
        a.LLVMAddAttributeAtIndex(f, LLVMAttributeFunctionIndex,
                                  a.LLVMCreateEnumAttribute(ctx, id, 0));
    }

    // The object bytes, or an empty vector with the engine's text in *why.
    std::vector<uint8_t> emit(uint32_t level, std::string* why = nullptr,
                              const char* target = nullptr) {
        // A Module can be emitted only once, since this call passes mod and ctx on to the engine.
        char err[2048] = "";
        uint64_t size = 0;
        uint8_t* bytes =
            cap()->emitObject(mod, level, target, nullptr, nullptr, &size, err, sizeof err);
        // Without why a failure fails the test; with it the caller expects that an error may come
        // and gets the text to examine.
        if (!bytes) {
            if (why)
                *why = err;
            else
                ADD_FAILURE() << "emitObject: " << err;
            return {};
        }
        // The bytes are copied so that the engine's buffer can go back through freeBytes at once;
        // the engine allocated it, so the engine must free it.
        std::vector<uint8_t> out(bytes, bytes + size);
        cap()->freeBytes(bytes);
        return out;
    }
};

// Loads an object into the shared JIT and returns its handle, which the caller must pass to
// release(), or null on failure. why works as in emit().
void* load(const std::vector<uint8_t>& object, std::string* why = nullptr) {
    char err[2048] = "";
    void* h = cap()->loadObject(object.data(), object.size(), err, sizeof err);
    if (!h) {
        if (why)
            *why = err;
        else
            ADD_FAILURE() << "loadObject: " << err;
    }
    return h;
}

// names and addresses are parallel, and only the length of names is passed on, so addresses must
// be at least as long. Returns 0 on success and never fails the test itself; why is overwritten on
// each call, also on success.
int define(std::vector<const char*> names, std::vector<uint64_t> addresses,
           std::string* why = nullptr) {
    char err[2048] = "";
    int rc = cap()->defineSymbols(names.data(), addresses.data(), names.size(), err, sizeof err);
    if (why) *why = err;
    return rc;
}

// Calls a loaded function that takes nothing and returns i64. An unknown name fails the test and
// gives -1 instead of a jump to address 0.
int64_t call0(const char* name) {
    uint64_t f = cap()->symbolAddress(name);
    EXPECT_NE(f, 0u) << name;
    return f ? reinterpret_cast<int64_t (*)()>(f)() : -1;
}

// The names of the symbols an object's symbol table holds (local ones too).
std::vector<std::string> objectSymbols(const std::vector<uint8_t>& object) {
    std::vector<std::string> names;
    // The object is parsed with LLVM's own reader, from a copy of the bytes. The iterator reads
    // from the binary and the binary from the buffer, so they are disposed in that order below.
    LLVMMemoryBufferRef buf = LLVMCreateMemoryBufferWithMemoryRangeCopy(
        reinterpret_cast<const char*>(object.data()), object.size(), "object");
    char* msg = nullptr;
    LLVMBinaryRef bin = LLVMCreateBinary(buf, nullptr, &msg);
    // The failure has to be reported here: the empty list returned would let a test that expects a
    // symbol to be absent pass.
    if (!bin) {
        ADD_FAILURE() << msg;
        LLVMDisposeMessage(msg);
        LLVMDisposeMemoryBuffer(buf);
        return names;
    }
    LLVMSymbolIteratorRef it = LLVMObjectFileCopySymbolIterator(bin);
    // Each name is copied into a string, because LLVM's pointers are only good while the binary
    // exists.
    for (; !LLVMObjectFileIsSymbolIteratorAtEnd(bin, it); LLVMMoveToNextSymbol(it))
        names.push_back(LLVMGetSymbolName(it));
    LLVMDisposeSymbolIterator(it);
    LLVMDisposeBinary(bin);
    LLVMDisposeMemoryBuffer(buf);
    return names;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
        if (x == s) return true;
    return false;
}

// The native function behind the helper symbols. Its signature matches what Module::declare(name,
// 1) gives, so generated code can call it directly.
extern "C" int64_t engineTestTwice(int64_t x) { return 2 * x; }

// The version text must agree both with the library that is running, asked through LLVMGetVersion,
// and with the headers used at build time. Repeated calls of capsule() must give the same record.
TEST(LlvmCapsule, RecordHasAbiAndTheLlvmVersion) {
    EXPECT_EQ(cap()->abi, 2u);
    // The version pargo was built with, which is the library's it runs with.
    unsigned major = 0, minor = 0, patch = 0;
    LLVMGetVersion(&major, &minor, &patch);
    EXPECT_EQ(std::string(cap()->version),
              std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
    EXPECT_STREQ(cap()->version, LLVM_VERSION_STRING);
    EXPECT_EQ(cap(), llvmcapsule::capsule());
}

// The functions compiled-code generation reaches by name, in its table's order.
const char* tableNames[] = {"LLVMContextCreate",
                            "LLVMContextDispose",
                            "LLVMModuleCreateWithNameInContext",
                            "LLVMDisposeModule",
                            "LLVMGetModuleContext",
                            "LLVMPrintModuleToString",
                            "LLVMWriteBitcodeToMemoryBuffer",
                            "LLVMParseBitcodeInContext2",
                            "LLVMDisposeMemoryBuffer",
                            "LLVMGetHostCPUName",
                            "LLVMGetHostCPUFeatures",
                            "LLVMDisposeMessage",
                            "LLVMInt1TypeInContext",
                            "LLVMInt8TypeInContext",
                            "LLVMIntTypeInContext",
                            "LLVMInt32TypeInContext",
                            "LLVMInt64TypeInContext",
                            "LLVMDoubleTypeInContext",
                            "LLVMVoidTypeInContext",
                            "LLVMPointerTypeInContext",
                            "LLVMStructTypeInContext",
                            "LLVMArrayType2",
                            "LLVMFunctionType",
                            "LLVMGlobalGetValueType",
                            "LLVMTypeOf",
                            "LLVMConstInt",
                            "LLVMConstNull",
                            "LLVMConstStringInContext2",
                            "LLVMConstStructInContext",
                            "LLVMConstArray2",
                            "LLVMConstInBoundsGEP2",
                            "LLVMConstIntToPtr",
                            "LLVMAddGlobal",
                            "LLVMConstPtrToInt",
                            "LLVMSetInitializer",
                            "LLVMSetGlobalConstant",
                            "LLVMSetLinkage",
                            "LLVMSetUnnamedAddress",
                            "LLVMSetAlignment",
                            "LLVMAddFunction",
                            "LLVMDeleteFunction",
                            "LLVMReplaceAllUsesWith",
                            "LLVMSetValueName2",
                            "LLVMGetPoison",
                            "LLVMGetParam",
                            "LLVMGetEnumAttributeKindForName",
                            "LLVMCreateEnumAttribute",
                            "LLVMAddAttributeAtIndex",
                            "LLVMLookupIntrinsicID",
                            "LLVMGetIntrinsicDeclaration",
                            "LLVMAppendBasicBlockInContext",
                            "LLVMGetBasicBlockTerminator",
                            "LLVMGetLastInstruction",
                            "LLVMInstructionEraseFromParent",
                            "LLVMCreateBuilderInContext",
                            "LLVMDisposeBuilder",
                            "LLVMPositionBuilderAtEnd",
                            "LLVMBuildRet",
                            "LLVMBuildRetVoid",
                            "LLVMBuildBr",
                            "LLVMBuildCondBr",
                            "LLVMBuildUnreachable",
                            "LLVMBuildAdd",
                            "LLVMBuildSub",
                            "LLVMBuildMul",
                            "LLVMBuildSDiv",
                            "LLVMBuildSRem",
                            "LLVMBuildAnd",
                            "LLVMBuildOr",
                            "LLVMBuildXor",
                            "LLVMBuildShl",
                            "LLVMBuildLShr",
                            "LLVMBuildAShr",
                            "LLVMBuildICmp",
                            "LLVMBuildFCmp",
                            "LLVMBuildAlloca",
                            "LLVMBuildLoad2",
                            "LLVMBuildStore",
                            "LLVMBuildInBoundsGEP2",
                            "LLVMBuildZExt",
                            "LLVMBuildSExt",
                            "LLVMBuildBitCast",
                            "LLVMBuildPtrToInt",
                            "LLVMBuildIntToPtr",
                            "LLVMBuildPhi",
                            "LLVMAddIncoming",
                            "LLVMBuildCall2",
                            "LLVMBuildSelect",
                            "LLVMBuildExtractValue"};
// The count catches a lost comma, which would join two neighbouring names into one string without
// any error from the compiler.
static_assert(sizeof tableNames / sizeof tableNames[0] == 89);

TEST(LlvmCapsule, LookupKnowsEveryTableFunction) {
    for (const char* name : tableNames) EXPECT_NE(cap()->lookup(name), nullptr) << name;
    // These three are not in the table above but must be found as well.
    EXPECT_NE(cap()->lookup("LLVMAddAlias2"), nullptr);
    EXPECT_NE(cap()->lookup("LLVMGetBufferStart"), nullptr);
    EXPECT_NE(cap()->lookup("LLVMGetBufferSize"), nullptr);
}

// The pointers must equal those linked into this test. Otherwise a second copy of LLVM would be in
// the process, and objects made by one could not be handed to the other.
TEST(LlvmCapsule, LookupGivesTheFunctionItselfAndNullForOthers) {
    EXPECT_EQ(cap()->lookup("LLVMBuildSelect"), reinterpret_cast<void*>(&LLVMBuildSelect));
    EXPECT_EQ(cap()->lookup("LLVMAddAlias2"), reinterpret_cast<void*>(&LLVMAddAlias2));
    EXPECT_EQ(cap()->lookup("LLVMGetBufferSize"), reinterpret_cast<void*>(&LLVMGetBufferSize));
    EXPECT_EQ(cap()->lookup("NoSuchFunction"), nullptr);
    // A name with its last letter missing must not match, so lookup has to compare whole names.
    // Empty and null names give null too.
    EXPECT_EQ(cap()->lookup("LLVMBuildSelec"), nullptr);
    EXPECT_EQ(cap()->lookup(""), nullptr);
    EXPECT_EQ(cap()->lookup(nullptr), nullptr);
}

TEST(LlvmEngine, ConstantFunctionAtEveryLevelLoadsRunsAndIsReleased) {
    for (uint32_t level : {0u, 1u, 2u}) {
        // The level is part of the name, since all loaded code shares one set of symbols in the
        // JIT.
        std::string name = "t_const_" + std::to_string(level);
        Module m("constant");
        m.function(name.c_str());
        // The results are 42, 43 and 44, so code left over from another level would be noticed.
        api().LLVMBuildRet(m.b, m.constant(42 + level));
        std::vector<uint8_t> object = m.emit(level);
        ASSERT_FALSE(object.empty());
        // The object must begin with the ELF magic bytes. The literal is split after \x7f because
        // E is a hexadecimal digit and would be read as part of the escape.
        EXPECT_EQ(std::memcmp(object.data(),
                              "\x7f"
                              "ELF",
                              4),
                  0);
        void* h = load(object);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call0(name.c_str()), 42 + level);
        // After this the code may no longer be called, and its symbol must be gone, as the next
        // check shows.
        cap()->release(h);
        EXPECT_EQ(cap()->symbolAddress(name.c_str()), 0u) << "released code keeps its symbol";
        // Its names are free again: the same object loads a second time.
        h = load(object);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call0(name.c_str()), 42 + level);
        cap()->release(h);
    }
}

// One definition serves both levels: symbols given by defineSymbols do not belong to a loaded
// object and stay when the callers are released.
TEST(LlvmEngine, CallsAHelperGivenByDefineSymbols) {
    std::string why;
    ASSERT_EQ(define({"t_helper_twice"}, {reinterpret_cast<uint64_t>(&engineTestTwice)}, &why), 0)
        << why;
    // symbolAddress answers for defined symbols as well as for loaded code.
    EXPECT_EQ(cap()->symbolAddress("t_helper_twice"), reinterpret_cast<uint64_t>(&engineTestTwice));
    for (uint32_t level : {0u, 2u}) {
        std::string name = "t_helper_caller_" + std::to_string(level);
        Module m("helper");
        LLVMValueRef twice = m.declare("t_helper_twice", 1);
        LLVMValueRef f = m.function(name.c_str(), 1);
        LLVMValueRef r = m.call(twice, {api().LLVMGetParam(f, 0)});
        // The function returns twice(x) + 1, so 20 gives 41 and -5 gives -9. The negative input
        // also checks that the sign survives the call.
        api().LLVMBuildRet(m.b, api().LLVMBuildAdd(m.b, r, m.constant(1), ""));
        void* h = load(m.emit(level));
        ASSERT_NE(h, nullptr);
        auto fn = reinterpret_cast<int64_t (*)(int64_t)>(cap()->symbolAddress(name.c_str()));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(20), 41);
        EXPECT_EQ(fn(-5), -9);
        cap()->release(h);
    }
}

// A key global: an external i8 whose address is the object's; the code must reach exactly
// that address, wherever the code and the object are.
TEST(LlvmEngine, ReadsAKeyGlobalAtTheDefinedAddress) {
    // The cell is static because its address stays defined in the JIT after the test has ended.
    static int64_t cell = 0x1234567890;
    std::string why;
    ASSERT_EQ(define({"t_key_k1"}, {reinterpret_cast<uint64_t>(&cell)}, &why), 0) << why;
    for (uint32_t level : {0u, 2u}) {
        std::string addrName = "t_key_address_" + std::to_string(level);
        std::string loadName = "t_key_load_" + std::to_string(level);
        Module m("key");
        // A global without an initializer is external. Its type i8 says nothing about the size of
        // the cell: the first function returns only the address, and the second loads a full i64
        // from it.
        LLVMValueRef k = api().LLVMAddGlobal(m.mod, m.i8, "t_key_k1");
        m.function(addrName.c_str());
        api().LLVMBuildRet(m.b, api().LLVMBuildPtrToInt(m.b, k, m.i64, ""));
        m.function(loadName.c_str());
        api().LLVMBuildRet(m.b, api().LLVMBuildLoad2(m.b, m.i64, k, ""));
        void* h = load(m.emit(level));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(static_cast<uint64_t>(call0(addrName.c_str())),
                  reinterpret_cast<uint64_t>(&cell));
        EXPECT_EQ(call0(loadName.c_str()), 0x1234567890);
        // Changing the cell between calls shows that the code reads it each time and holds no
        // value from compile time. It is set back afterwards for the next level.
        cell = 7;
        EXPECT_EQ(call0(loadName.c_str()), 7);
        cell = 0x1234567890;
        cap()->release(h);
    }
}

// The module's own data (a private constant, as string literals are) is reached from code
// loaded far from the first 2 GiB, which only position-independent code does.
TEST(LlvmEngine, ReadsItsOwnPrivateConstant) {
    for (uint32_t level : {0u, 2u}) {
        std::string name = "t_private_read_" + std::to_string(level);
        Module m("private");
        // Both levels can use the same name, because a private global is never visible outside its
        // own module.
        LLVMValueRef g = api().LLVMAddGlobal(m.mod, m.i64, "t_private_cell");
        api().LLVMSetInitializer(g, m.constant(0x5eed));
        api().LLVMSetGlobalConstant(g, 1);
        api().LLVMSetLinkage(g, LLVMPrivateLinkage);
        m.function(name.c_str());
        // At level 2 the optimizer may replace this load by the constant, so level 0 is the one
        // that surely reads the data through its address.
        api().LLVMBuildRet(m.b, api().LLVMBuildLoad2(m.b, m.i64, g, ""));
        void* h = load(m.emit(level));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call0(name.c_str()), 0x5eed);
        cap()->release(h);
    }
}

// The second module only declares t_chain_base, and the JIT must find it in the object loaded
// before. The result is 5 * 3 = 15, across objects made at different levels.
TEST(LlvmEngine, LaterObjectsCallEarlierOnes) {
    Module first("first");
    first.function("t_chain_base");
    api().LLVMBuildRet(first.b, first.constant(5));
    void* h1 = load(first.emit(0));
    ASSERT_NE(h1, nullptr);
    Module second("second");
    LLVMValueRef base = second.declare("t_chain_base", 0);
    second.function("t_chain_top");
    api().LLVMBuildRet(second.b,
                       api().LLVMBuildMul(second.b, second.call(base, {}), second.constant(3), ""));
    void* h2 = load(second.emit(2));
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(call0("t_chain_top"), 15);
    // The caller is released before the code it calls, so no loaded code is left with a call into
    // freed memory.
    cap()->release(h2);
    cap()->release(h1);
}

TEST(LlvmEngine, ProcessFunctionsResolve) {
    // cos from libm, and memset for a large llvm.memset.
    Module m("process");
    LLVMTypeRef dbl = api().LLVMDoubleTypeInContext(m.ctx);
    LLVMTypeRef cosType = api().LLVMFunctionType(dbl, &dbl, 1, 0);
    LLVMValueRef cosFn = api().LLVMAddFunction(m.mod, "cos", cosType);
    LLVMTypeRef fType = api().LLVMFunctionType(dbl, &dbl, 1, 0);
    LLVMValueRef f = api().LLVMAddFunction(m.mod, "t_process_cos", fType);
    // Module::function() cannot be used here because it only makes i64 signatures, so the function
    // and its entry block are built by hand.
    api().LLVMPositionBuilderAtEnd(m.b, api().LLVMAppendBasicBlockInContext(m.ctx, f, "entry"));
    LLVMValueRef arg = api().LLVMGetParam(f, 0);
    api().LLVMBuildRet(m.b, api().LLVMBuildCall2(m.b, cosType, cosFn, &arg, 1, ""));

    // t_process_fill(p): memset(p, 7, 4096) through the intrinsic; returns 0.
    LLVMValueRef fill = m.function("t_process_fill", 1);
    const char* memsetName = "llvm.memset";
    // The intrinsic is looked up by its base name, and the two overload types, destination pointer
    // and length, then select the variant to declare in this module.
    unsigned id = api().LLVMLookupIntrinsicID(memsetName, std::strlen(memsetName));
    LLVMTypeRef overloads[] = {m.ptr, m.i64};
    LLVMValueRef memsetFn = api().LLVMGetIntrinsicDeclaration(m.mod, id, overloads, 2);
    LLVMTypeRef memsetArgs[] = {m.ptr, m.i8, m.i64, api().LLVMInt1TypeInContext(m.ctx)};
    LLVMTypeRef memsetType =
        api().LLVMFunctionType(api().LLVMVoidTypeInContext(m.ctx), memsetArgs, 4, 0);
    // The address comes in as an i64, the only parameter type that m.function() offers, and is
    // turned back into a pointer.
    LLVMValueRef ptrArg = api().LLVMBuildIntToPtr(m.b, api().LLVMGetParam(fill, 0), m.ptr, "");
    // Destination, fill byte 7, length 4096, and 0 for a write that is not volatile.
    LLVMValueRef args[] = {ptrArg, api().LLVMConstInt(m.i8, 7, 0), m.constant(4096),
                           api().LLVMConstInt(api().LLVMInt1TypeInContext(m.ctx), 0, 0)};
    api().LLVMBuildCall2(m.b, memsetType, memsetFn, args, 4, "");
    api().LLVMBuildRet(m.b, m.constant(0));

    void* h = load(m.emit(2));
    ASSERT_NE(h, nullptr);
    auto cosCall = reinterpret_cast<double (*)(double)>(cap()->symbolAddress("t_process_cos"));
    ASSERT_NE(cosCall, nullptr);
    // The argument is a parameter of the generated function, so the cosine cannot be worked out at
    // compile time and cos must really be called.
    EXPECT_DOUBLE_EQ(cosCall(0.5), std::cos(0.5));
    std::vector<uint8_t> block(4096, 0);
    reinterpret_cast<int64_t (*)(int64_t)>(cap()->symbolAddress("t_process_fill"))(
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(block.data())));
    // The first and last bytes together show that the fill reached the whole block.
    EXPECT_EQ(block.front(), 7);
    EXPECT_EQ(block.back(), 7);
    // The process's functions are not the engine's symbols.
    EXPECT_EQ(cap()->symbolAddress("cos"), 0u);
    cap()->release(h);
}

// A module with an internal helper f_inc called by f; `inline` makes f_inc alwaysinline.
std::vector<uint8_t> withInternalHelper(const char* prefix, bool alwaysInline, uint32_t level) {
    Module m("inline");
    std::string inc = std::string(prefix) + "_inc", top = std::string(prefix) + "_top";
    LLVMValueRef f = m.function(inc.c_str(), 1);
    // Internal linkage keeps the helper out of reach of other objects, which allows LLVM to drop
    // it once no call is left.
    api().LLVMSetLinkage(f, LLVMInternalLinkage);
    if (alwaysInline)
        m.attribute(f, "alwaysinline");
    else
        m.attribute(f, "noinline");
    api().LLVMBuildRet(m.b, api().LLVMBuildAdd(m.b, api().LLVMGetParam(f, 0), m.constant(1), ""));
    LLVMValueRef g = m.function(top.c_str(), 1);
    // The helper is applied twice, so the result is the argument plus 2. The helper's return was
    // built before m.function() moved the builder to this function.
    api().LLVMBuildRet(m.b, m.call(f, {m.call(f, {api().LLVMGetParam(g, 0)})}));
    return m.emit(level);
}

TEST(LlvmEngine, AlwaysInlineFunctionsAreInlinedAtLevelZero) {
    std::vector<uint8_t> inlined = withInternalHelper("t_ai", true, 0);
    std::vector<uint8_t> kept = withInternalHelper("t_ni", false, 0);
    ASSERT_FALSE(inlined.empty());
    ASSERT_FALSE(kept.empty());
    // Without the attribute level 0 keeps the helper as a (local) function; with it, no trace.
    EXPECT_TRUE(contains(objectSymbols(kept), "t_ni_inc"));
    // Finding the outer function proves that the symbol list was read, so the absence of the
    // helper in the next check means something.
    EXPECT_TRUE(contains(objectSymbols(inlined), "t_ai_top"));
    EXPECT_FALSE(contains(objectSymbols(inlined), "t_ai_inc"));
    void* h = load(inlined);
    ASSERT_NE(h, nullptr);
    // 40 + 1 + 1 gives 42, so inlining has kept both calls' effect.
    EXPECT_EQ(reinterpret_cast<int64_t (*)(int64_t)>(cap()->symbolAddress("t_ai_top"))(40), 42);
    EXPECT_EQ(cap()->symbolAddress("t_ai_inc"), 0u);
    cap()->release(h);
}

TEST(LlvmEngine, NamedTargetTripleEmitsLoadableCode) {
    Module m("target");
    m.function("t_target_fn");
    api().LLVMBuildRet(m.b, m.constant(9));
    std::string why;
    // The triple is named instead of left null. The code is also loaded and called, so the test
    // needs a machine of this very kind.
    std::vector<uint8_t> object = m.emit(2, &why, "x86_64-pc-linux-gnu");
    ASSERT_FALSE(object.empty()) << why;
    void* h = load(object);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(call0("t_target_fn"), 9);
    cap()->release(h);
}

TEST(LlvmEngine, ThreadsEmitAtOnceWhileAnotherLoads) {
    constexpr int threads = 4, perThread = 6;
    // Each worker appends only to its own element and the outer vector never changes size, so no
    // lock is needed. This thread reads the results only after the workers have joined.
    std::vector<std::vector<std::vector<uint8_t>>> objects(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop variable changes while the worker runs; objects
        // is shared by reference.
        workers.emplace_back([t, &objects] {
            for (int i = 0; i < perThread; i++) {
                std::string name = "t_thread_" + std::to_string(t) + "_" + std::to_string(i);
                // Every module has a context of its own, which LLVM requires when several threads
                // build at once.
                Module m("thread");
                LLVMValueRef f = m.function(name.c_str(), 1);
                api().LLVMBuildRet(m.b, api().LLVMBuildMul(m.b, api().LLVMGetParam(f, 0),
                                                           m.constant(t * 100 + i), ""));
                // The levels go 0, 1, 2, 0, 1, 2, so different levels are emitted at the same
                // time.
                objects[t].push_back(m.emit(i % 3));
            }
        });
    }
    // Meanwhile this thread loads, calls and releases code of its own.
    for (int i = 0; i < 20; i++) {
        std::string name = "t_thread_main_" + std::to_string(i);
        Module m("main");
        m.function(name.c_str());
        api().LLVMBuildRet(m.b, m.constant(i));
        // Emitting, loading and releasing here overlap with the emission in the workers, which is
        // the case under test.
        void* h = load(m.emit(0));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call0(name.c_str()), i);
        cap()->release(h);
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; t++) {
        ASSERT_EQ(objects[t].size(), static_cast<size_t>(perThread));
        for (int i = 0; i < perThread; i++) {
            ASSERT_FALSE(objects[t][i].empty());
            void* h = load(objects[t][i]);
            ASSERT_NE(h, nullptr);
            std::string name = "t_thread_" + std::to_string(t) + "_" + std::to_string(i);
            // Each function multiplies by its own number, so mixed-up objects would show: thread
            // 2, object 3 gives 3 * 203 = 609.
            EXPECT_EQ(reinterpret_cast<int64_t (*)(int64_t)>(cap()->symbolAddress(name.c_str()))(3),
                      3 * (t * 100 + i));
            cap()->release(h);
        }
    }
}

TEST(LlvmEngine, UndefinedSymbolFailsTheLoadByName) {
    Module m("undefined");
    LLVMValueRef missing = m.declare("t_undef_missing_helper", 0);
    m.function("t_undef_user");
    api().LLVMBuildRet(m.b, m.call(missing, {}));
    // Emitting succeeds, since an undefined symbol is ordinary in an object; only loading has to
    // resolve it.
    std::vector<uint8_t> object = m.emit(0);
    ASSERT_FALSE(object.empty());
    std::string why;
    EXPECT_EQ(load(object, &why), nullptr);
    // The error must name the missing symbol, and the object's own function must not become
    // visible after the failed load.
    EXPECT_NE(why.find("t_undef_missing_helper"), std::string::npos) << why;
    EXPECT_EQ(cap()->symbolAddress("t_undef_user"), 0u);
    // Nothing of the failed load stays: once the name is given, the same object loads.
    ASSERT_EQ(define({"t_undef_missing_helper"},
                     {reinterpret_cast<uint64_t>(+[]() -> int64_t { return 77; })}),
              0);
    void* h = load(object, &why);
    ASSERT_NE(h, nullptr) << why;
    // The helper defined in the meantime returns 77, and the unchanged bytes now reach it.
    EXPECT_EQ(call0("t_undef_user"), 77);
    cap()->release(h);
}

TEST(LlvmEngine, DefineSymbolsAcceptsTheSameAddressAndRefusesAnother) {
    // The variables only provide three different addresses. They are static because the
    // definitions outlive the test.
    static char a, b, c;
    auto at = [](const char& x) { return reinterpret_cast<uint64_t>(&x); };
    std::string why;
    ASSERT_EQ(define({"t_def_a", "t_def_b"}, {at(a), at(b)}, &why), 0) << why;
    // The runtime's helpers are given once per process, and a failed first attempt retried.
    EXPECT_EQ(define({"t_def_a", "t_def_b"}, {at(a), at(b)}, &why), 0) << why;
    // A batch may mix known and new names: t_def_b is repeated with its address, and t_def_c is
    // added.
    EXPECT_EQ(define({"t_def_b", "t_def_c"}, {at(b), at(c)}, &why), 0) << why;
    EXPECT_EQ(cap()->symbolAddress("t_def_c"), at(c));

    // A batch is taken whole or not at all. t_def_d would be fine alone, but t_def_a already has
    // another address, so neither is changed.
    EXPECT_NE(define({"t_def_d", "t_def_a"}, {at(c), at(b)}, &why), 0);
    EXPECT_NE(why.find("t_def_a"), std::string::npos) << why;
    EXPECT_EQ(cap()->symbolAddress("t_def_a"), at(a));
    EXPECT_EQ(cap()->symbolAddress("t_def_d"), 0u) << "a refused batch defined part of itself";

    // The same rule holds within one batch: a name given twice needs the same address both times,
    // as the t_def_f case shows.
    EXPECT_NE(define({"t_def_e", "t_def_e"}, {at(a), at(b)}, &why), 0);
    EXPECT_NE(why.find("t_def_e"), std::string::npos) << why;
    EXPECT_EQ(define({"t_def_f", "t_def_f"}, {at(a), at(a)}, &why), 0) << why;

    // An empty name is refused, while an empty batch succeeds and does nothing.
    EXPECT_NE(define({"t_def_g", ""}, {at(a), at(b)}, &why), 0);
    EXPECT_EQ(define({}, {}, &why), 0);
}

TEST(LlvmEngine, DefineSymbolsRefusesANameLoadedCodeDefines) {
    Module m("clash");
    m.function("t_clash_fn");
    api().LLVMBuildRet(m.b, m.constant(1));
    void* h = load(m.emit(0));
    ASSERT_NE(h, nullptr);
    std::string why;
    // The name belongs to loaded code, so it cannot be defined at another address, and the loaded
    // function must still answer 1 afterwards.
    EXPECT_NE(define({"t_clash_fn"}, {reinterpret_cast<uint64_t>(&engineTestTwice)}, &why), 0);
    EXPECT_NE(why.find("t_clash_fn"), std::string::npos) << why;
    EXPECT_EQ(call0("t_clash_fn"), 1);
    cap()->release(h);
}

TEST(LlvmEngine, BrokenModulesAndBadRequestsFailWithText) {
    std::string why;
    {
        Module m("broken");  // a block without a terminator
        m.function("t_broken_fn");
        EXPECT_TRUE(m.emit(0, &why).empty());
        EXPECT_NE(why.find("broken"), std::string::npos) << why;
    }
    {
        Module m("level");
        m.function("t_level_fn");
        api().LLVMBuildRet(m.b, m.constant(1));
        // Levels 0 to 2 are accepted elsewhere in these tests; 3 is refused, and the text has to
        // say which level was asked for.
        EXPECT_TRUE(m.emit(3, &why).empty());
        EXPECT_NE(why.find("level 3"), std::string::npos) << why;
    }
    {
        Module m("triple");
        m.function("t_triple_fn");
        api().LLVMBuildRet(m.b, m.constant(1));
        // A triple that LLVM does not know must come back as an error that quotes it.
        EXPECT_TRUE(m.emit(0, &why, "nonsense-machine-none").empty());
        EXPECT_NE(why.find("nonsense-machine-none"), std::string::npos) << why;
    }
    char err[2048] = "";
    uint64_t size = 0;
    // A null module is an error with text too, not a crash.
    EXPECT_EQ(cap()->emitObject(nullptr, 0, nullptr, nullptr, nullptr, &size, err, sizeof err),
              nullptr);
    EXPECT_NE(err[0], 0);
}

TEST(LlvmEngine, LoadObjectRefusesWhatIsNotAnObject) {
    std::string why;
    // 64 bytes of 0xab have no ELF header, so they cannot be read as an object.
    std::vector<uint8_t> junk(64, 0xab);
    EXPECT_EQ(load(junk, &why), nullptr);
    EXPECT_FALSE(why.empty());
    char err[16] = "x";
    EXPECT_EQ(cap()->loadObject(nullptr, 0, err, sizeof err), nullptr);
    EXPECT_NE(err[0], 0);
    // Releasing a null handle is allowed and does nothing, so a caller may release the result of a
    // failed load.
    cap()->release(nullptr);
}

TEST(LlvmEngine, ErrorTextIsCutToTheBuffer) {
    std::vector<uint8_t> junk(64, 0xab);
    char err[8];
    // The buffer is filled without a zero byte, so the length 7 below proves that the engine cut
    // its text and wrote the terminator in the eighth and last place.
    std::memset(err, 'z', sizeof err);
    EXPECT_EQ(cap()->loadObject(junk.data(), junk.size(), err, sizeof err), nullptr);
    EXPECT_EQ(std::strlen(err), 7u);
    char untouched = 'q';
    // With a size of 0 nothing may be written, not even a terminator, and the load still has to
    // report its failure by returning null.
    EXPECT_EQ(cap()->loadObject(junk.data(), junk.size(), &untouched, 0), nullptr);
    EXPECT_EQ(untouched, 'q');
    // Null and unknown names both give 0, so callers need only one test for a missing symbol.
    EXPECT_EQ(cap()->symbolAddress(nullptr), 0u);
    EXPECT_EQ(cap()->symbolAddress("t_never_defined_anywhere"), 0u);
}

}  // namespace

}  // namespace pargo
