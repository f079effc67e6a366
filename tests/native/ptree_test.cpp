// The parse-tree index: refusing malformed tree capsules, parents and direct children, line
// starts, the node-to-symbol map, captured block scopes, symbol scopes and hoisted
// definitions, on hand-made trees and on trees of the Lua example (parsed and analysed through
// an embedded interpreter importing pargo and nomos from the build directory).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/tree/function_kind.h"
#include "host/tree/index.h"
#include "nomos/analysis_layout.h"
#include "pargo/tree_layout.h"
#include "tests/native/test_names.h"

namespace wuna {

namespace {

using ptree::kNone;
using ptree::NodeRecord;
using testing_support::caseName;

// Nodes stand in preorder and descendants counts the whole subtree, not only direct children, so
// the subtree of node i fills i to i + descendants. Kind and label share one packed word; label 0,
// the default, marks a child without a label.
NodeRecord node(uint32_t start, uint32_t end, uint32_t descendants, uint32_t kind,
                uint8_t label = 0) {
    return {start, end, descendants, pargo::layout::makeWord(kind, label)};
}

// One symbol of a hand-made analysis.
struct Sym {
    std::string name;
    // A node index, or kNone for a builtin, which is declared nowhere in the tree; the same goes
    // for scope.
    uint32_t declaring;
    uint32_t scope;
    std::vector<uint32_t> references;
    bool builtin = false;
};

// A hand-made "nomos.analysis.v2" record and the memory it points into, laid out as nomos
// lays it out.
struct Analysis {
    // The capsule holds raw pointers into records and references, and each record points into
    // names, so the three vectors must stay unchanged in size while the capsule is in use. A copy
    // of an Analysis would still point into the vectors of its source.
    std::vector<nomos::layout::SymbolRecord> records;
    std::vector<uint32_t> references;
    std::vector<std::string> names;
    ptree::AnalysisCapsule capsule{};

    explicit Analysis(const std::vector<Sym>& symbols) {
        // Reserving first keeps the strings where they are. A short string may store its
        // characters inside the object itself, so a reallocation during the loop would leave the
        // name pointers of earlier records dangling.
        names.reserve(symbols.size());
        records.assign(symbols.size(), nomos::layout::SymbolRecord{});
        // All references go into one flat array, in symbol order, and each record names its slice
        // by first index and count. With {7, 2}, {} and {4} the slices are (0, 2), (2, 0) and (2,
        // 1).
        for (const Sym& s : symbols)
            references.insert(references.end(), s.references.begin(), s.references.end());
        uint32_t first = 0;
        for (size_t k = 0; k < symbols.size(); k++) {
            const Sym& s = symbols[k];
            names.push_back(s.name);
            nomos::layout::SymbolRecord& r = records[k];
            r.name = names.back().data();
            r.nameLength = s.name.size();
            r.index = uint32_t(k);
            r.declaringNode = s.declaring;
            r.scopeNode = s.scope;
            r.firstReference = first;
            r.referenceCount = uint32_t(s.references.size());
            r.flags = s.builtin ? uint32_t(nomos::layout::builtinFlag) : 0u;
            first += r.referenceCount;
        }
        capsule.abi = ptree::kAnalysisAbi;
        capsule.symbolCount = uint32_t(symbols.size());
        // An empty analysis is passed as null pointers with zero counts, whatever data() of an
        // empty vector would return.
        capsule.symbols = symbols.empty() ? nullptr : records.data();
        capsule.referenceTotal = references.size();
        capsule.references = references.empty() ? nullptr : references.data();
    }
};

// Kinds of the hand-made trees: 0 a block, 1 a name, 2 a function definition.
constexpr uint32_t kBlock = 0, kName = 1, kFunction = 2;
// Labels start at 1 because 0 is what node() gives a child without one.
constexpr uint8_t kNameLabel = 1, kBodyLabel = 2;

// The table is indexed by kind number, so it needs an entry for each of the three kinds; only
// kFunction is marked as a function, and the two arguments vary how its name is found and whether
// it hoists.
std::vector<host::FunctionKind> functionKinds(uint8_t nameLabel = kNameLabel, bool hoist = true) {
    std::vector<host::FunctionKind> kinds(3);
    kinds[kFunction].isFunction = true;
    kinds[kFunction].nameLabel = nameLabel;
    kinds[kFunction].hoist = hoist;
    return kinds;
}

// An index that frees itself.
struct Built {
    ptree::Index* index = nullptr;
    Status code = Status::ok;
    ptree::Refusal refusal;
    // An empty kinds vector becomes a null table with count 0, which lets a test build an index
    // that knows no functions. The outcome is kept in code and refusal rather than asserted here,
    // so that refusals can be tested too.
    Built(const ptree::TreeCapsule& tree, const ptree::AnalysisCapsule* analysis = nullptr,
          const std::vector<host::FunctionKind>& kinds = {}) {
        code = ptree::build(nullptr, kinds.empty() ? nullptr : kinds.data(), uint32_t(kinds.size()),
                            &tree, analysis, &index, &refusal);
    }
    // This also runs after a refusal, when index is still null.
    ~Built() { ptree::freeIndex(index); }
};

// A tree record over the nodes and text, as pargo fills one. Its node pointer is not const
// (pargo writes through it); the index only reads.
ptree::TreeCapsule capsuleOf(const std::vector<NodeRecord>& nodes, const std::string& text) {
    // The record borrows both arguments: it holds pointers into the vector and the string together
    // with their lengths, and copies neither.
    ptree::TreeCapsule tree{};
    tree.abi = ptree::kTreeAbi;
    tree.nodeCount = uint32_t(nodes.size());
    tree.nodes = const_cast<NodeRecord*>(nodes.data());
    tree.text = text.data();
    tree.textLength = text.size();
    return tree;
}

// Copying the pointer and count into a vector lets the tests compare whole lists. Scope is a
// function's node index, or -1 for the global scope.
std::vector<uint32_t> hoistedIn(const ptree::Index* index, int64_t scope) {
    uint32_t count;
    const uint32_t* items = ptree::hoisted(index, scope, &count);
    return std::vector<uint32_t>(items, items + count);
}

// ---- refusals -----------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::vector<NodeRecord> nodes;
    bool nullNodes;
    // A fragment that the refusal text must contain, not the whole text.
    const char* reason;
    bool noCount = false;  // the node array is there, its count 0
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refused : public ::testing::TestWithParam<RefusalCase> {};

// Each case starts from a filled record and then overrides the pointer or the count, so a null
// array and a zero count are tested apart. A refusal means three things together: the unsupported
// status, no index, and a reason text.
TEST_P(Refused, IsAValueWithAReasonNeverARead) {
    const RefusalCase& c = GetParam();
    ptree::TreeCapsule tree = capsuleOf(c.nodes, "text");
    if (c.nullNodes) tree.nodes = nullptr;
    if (c.noCount) tree.nodeCount = 0;
    Built built(tree);
    EXPECT_EQ(built.code, Status::unsupported);
    EXPECT_EQ(built.index, nullptr);
    ASSERT_NE(built.refusal.text, nullptr);
    EXPECT_NE(std::string(built.refusal.text).find(c.reason), std::string::npos)
        << built.refusal.text;
}

// In RootRunsPast the root claims 2 descendants, which needs 1 + 2 = 3 nodes where the array has
// 2. In the wrapping case the root is consistent (1 + 1 = 2), so only the check of node 1 can
// refuse the tree, and only if its sum is not cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Capsules, Refused,
    ::testing::Values(RefusalCase{"NullNodeArray", {node(0, 4, 0, kBlock)}, true, "no node array"},
                      RefusalCase{"NoNodes", {node(0, 4, 0, kBlock)}, false, "no nodes", true},
                      RefusalCase{"RootRunsPast",
                                  {node(0, 4, 2, kBlock), node(0, 1, 0, kName)},
                                  false,
                                  "run past"},
                      // 1 + 0xFFFFFFFF wraps to 0 in 32 bits.
                      RefusalCase{"DescendantsWrapIn32Bits",
                                  {node(0, 4, 1, kBlock), node(0, 1, 0xFFFFFFFFu, kName)},
                                  false,
                                  "run past"}),
    caseName<RefusalCase>);

TEST(PtreeIndex, RefusesATextWhoseOffsetsWouldNotFit32Bits) {
    // Node offsets and line starts are u32: the length alone is refused, the text never read.
    std::vector<NodeRecord> nodes = {node(0, 1, 0, kBlock)};
    ptree::TreeCapsule tree = capsuleOf(nodes, "x");
    // This is 2^32 - 1, the largest value a u32 can hold, and it is already refused. Only one byte
    // of text exists behind the claimed length.
    tree.textLength = 0xFFFFFFFFull;
    Built built(tree);
    EXPECT_EQ(built.code, Status::unsupported);
    EXPECT_EQ(built.index, nullptr);
    ASSERT_NE(built.refusal.text, nullptr);
    EXPECT_NE(std::string(built.refusal.text).find("4 GiB"), std::string::npos);
}

// The tree itself is valid, so the refusal can only come from the analysis: it claims 3 symbols
// while its value-initialised symbols pointer is null.
TEST(PtreeIndex, RefusesSymbolsWithoutRecords) {
    std::vector<NodeRecord> nodes = {node(0, 1, 0, kBlock)};
    ptree::AnalysisCapsule analysis{};
    analysis.abi = ptree::kAnalysisAbi;
    analysis.symbolCount = 3;
    Built built(capsuleOf(nodes, "x"), &analysis);
    EXPECT_EQ(built.code, Status::unsupported);
    EXPECT_EQ(built.index, nullptr);
    ASSERT_NE(built.refusal.text, nullptr);
    EXPECT_NE(std::string(built.refusal.text).find("no symbol records"), std::string::npos);
}

// ---- shape: parents, children, lines ------------------------------------------------------

TEST(PtreeIndex, OneNodeTree) {
    // The only node has the function kind but no name child and no analysis behind it, so the
    // global hoist list must stay empty even though the root is a function.
    std::vector<NodeRecord> nodes = {node(0, 1, 0, kFunction)};
    Built built(capsuleOf(nodes, "x"), nullptr, functionKinds());
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_EQ(built.index->parents[0], kNone);
    EXPECT_TRUE(hoistedIn(built.index, -1).empty());
    EXPECT_EQ(ptree::childWithLabel(built.index->nodes, 1, 0, kNameLabel), -1);
}

TEST(PtreeIndex, ParentsAndDirectChildrenOnly) {
    // 0 block { 1 name:block { 2 body:name }, 3 body:block { 4 name:name } }
    std::vector<NodeRecord> nodes = {
        node(0, 9, 4, kBlock), node(0, 4, 1, kBlock, kNameLabel), node(1, 2, 0, kName, kBodyLabel),
        node(5, 9, 1, kBlock, kBodyLabel), node(6, 7, 0, kName, kNameLabel)};
    Built built(capsuleOf(nodes, "abcdefghi"));
    ASSERT_EQ(built.code, Status::ok);
    std::vector<uint32_t> parents(built.index->parents, built.index->parents + 5);
    // The counts alone give the shape. The first child of node 0 is 1; its sibling comes after its
    // subtree, at 1 + 1 + 1 = 3; the next would be at 3 + 1 + 1 = 5, the end of the array. So 2
    // belongs to 1 and 4 to 3.
    EXPECT_EQ(parents, (std::vector<uint32_t>{kNone, 0, 1, 0, 3}));
    // Node 2 is a grandchild labelled body: the direct child 3 is found instead.
    EXPECT_EQ(ptree::childWithLabel(nodes.data(), 5, 0, kBodyLabel), 3);
    EXPECT_EQ(ptree::childWithLabel(nodes.data(), 5, 0, kNameLabel), 1);
    EXPECT_EQ(ptree::childWithLabel(nodes.data(), 5, 4, kNameLabel), -1);  // a leaf
    EXPECT_EQ(ptree::childWithLabel(nodes.data(), 5, 1, kNameLabel), -1);  // 4 is no child of 1
    EXPECT_EQ(ptree::childWithLabel(nodes.data(), 5, 7, kNameLabel), -1);  // past the array
}

struct LinesCase {
    const char* name;
    std::string text;
    // Byte offsets at which lines begin; line n starts at starts[n - 1].
    std::vector<uint32_t> starts;
    friend void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }
};

class LineStarts : public ::testing::TestWithParam<LinesCase> {};

// Lines are numbered from 1, and lineOf and lineStart must undo each other at every line start. A
// final newline opens one more, empty line: "a\nb\n" has 4 bytes and its third line starts at 4,
// so lineOf must also accept an offset equal to the text length.
TEST_P(LineStarts, OnePlusOneAfterEachNewline) {
    const LinesCase& c = GetParam();
    std::vector<NodeRecord> nodes = {node(0, uint32_t(c.text.size()), 0, kBlock)};
    Built built(capsuleOf(nodes, c.text));
    ASSERT_EQ(built.code, Status::ok);
    std::vector<uint32_t> starts(built.index->lineStarts,
                                 built.index->lineStarts + built.index->lineCount);
    EXPECT_EQ(starts, c.starts);
    for (uint32_t line = 1; line <= starts.size(); line++) {
        EXPECT_EQ(ptree::lineOf(built.index, starts[line - 1]), line);
        EXPECT_EQ(ptree::lineStart(built.index, line), starts[line - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LineStarts,
                         ::testing::Values(LinesCase{"Empty", "", {0}},
                                           LinesCase{"TwoLines", "a\nb\n", {0, 2, 4}},
                                           LinesCase{"OnlyNewlines", "\n\n", {0, 1, 2}},
                                           LinesCase{"OneLine", "one line", {0}}),
                         caseName<LinesCase>);

TEST(PtreeIndex, NullTextIsEmpty) {
    std::vector<NodeRecord> nodes = {node(0, 0, 0, kBlock)};
    ptree::TreeCapsule tree = capsuleOf(nodes, "");
    tree.text = nullptr;
    tree.textLength = 99;  // not read without a text
    Built built(tree);
    ASSERT_EQ(built.code, Status::ok);
    // The null pointer overrides the claimed length of 99. The text then counts as empty, which
    // still has one line.
    EXPECT_EQ(built.index->textLength, 0u);
    EXPECT_EQ(built.index->lineCount, 1u);
    EXPECT_EQ(ptree::lineOf(built.index, 5), 1u);
}

// ---- symbols ------------------------------------------------------------------------------

TEST(PtreeIndex, NodeSymbolsSkipWhatLiesOutsideTheTree) {
    // 0 block { 1 name, 2 name }
    std::vector<NodeRecord> nodes = {node(0, 3, 2, kBlock), node(0, 1, 0, kName),
                                     node(2, 3, 0, kName)};
    Analysis analysis({
        {"a", 1, 0, {7, 2}},  // a reference past the tree is skipped
        {"b", kNone, kNone, {}, true},
        {"c", 9, 0, {}},  // declared past the tree: nothing set
        {"", 2, 0, {}},   // a later symbol takes node 2 over
    });
    Built built(capsuleOf(nodes, "a b"), &analysis.capsule);
    ASSERT_EQ(built.code, Status::ok);
    std::vector<uint32_t> bound(built.index->nodeSymbols, built.index->nodeSymbols + 3);
    // Symbol 0 takes node 1 by its declaration and node 2 by its reference, while node 7 does not
    // exist in a tree of 3. Symbol 3 then claims node 2 by declaring there. Nothing names the
    // root, so it stays kNone.
    EXPECT_EQ(bound, (std::vector<uint32_t>{kNone, 0, 3}));
    ASSERT_EQ(built.index->symbolCount, 4u);
    // The name is read by its length, as the symbol keeps a pointer and a length and nothing here
    // promises a terminating zero.
    EXPECT_EQ(std::string(built.index->symbols[0].name, built.index->symbols[0].length), "a");
    EXPECT_EQ(built.index->symbols[1].builtin, 1);
    EXPECT_EQ(ptree::symbolScope(built.index, 1), -1);  // a builtin: the global scope
}

// A bad count is cut down rather than refused: the build succeeds, and the one real reference
// still binds node 2 to symbol 0.
TEST(PtreeIndex, ReferencesPastTheArrayAreNotRead) {
    std::vector<NodeRecord> nodes = {node(0, 3, 2, kBlock), node(0, 1, 0, kName),
                                     node(2, 3, 0, kName)};
    Analysis analysis({{"a", 1, 0, {2}}});
    // The record claims more references than the array holds.
    analysis.records[0].referenceCount = 1000;
    Built built(capsuleOf(nodes, "a b"), &analysis.capsule);
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_EQ(built.index->nodeSymbols[2], 0u);
}

// A program: 0 block { 1 block { 2 name (declares v), 3 function { 4 name (uses v) } } }
// The function kind (2) encloses node 4; node 1 is a block scope.
std::vector<NodeRecord> closureTree() {
    return {node(0, 9, 4, kBlock), node(0, 9, 3, kBlock), node(1, 2, 0, kName),
            node(3, 9, 1, kFunction), node(5, 6, 0, kName, kBodyLabel)};
}

// The scope of v is block 1, and its use at node 4 lies under function 3, which is itself inside
// that block. A function thus stands between the use and the scope, so the block is captured and
// becomes the scope of v in its own right.
TEST(PtreeIndex, BlockNamedFromANestedFunctionIsCaptured) {
    std::vector<NodeRecord> nodes = closureTree();
    Analysis analysis({{"v", 2, 1, {4}}});
    Built built(capsuleOf(nodes, "xxxxxxxxx"), &analysis.capsule, functionKinds());
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_TRUE(ptree::isCaptured(built.index, 1));
    EXPECT_EQ(ptree::symbolScope(built.index, 0), 1);
    EXPECT_EQ(built.index->scopes[0], 1);  // cached
}

TEST(PtreeIndex, BlockNamedOnlyFromItsOwnFunctionIsNotCaptured) {
    std::vector<NodeRecord> nodes = closureTree();
    // No function lies between node 2 and block 1, so the block needs no scope of its own, and v
    // moves out to the nearest enclosing function or, as here, to the global scope.
    Analysis analysis({{"v", 2, 1, {2}}});  // used at its own node only
    Built built(capsuleOf(nodes, "xxxxxxxxx"), &analysis.capsule, functionKinds());
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_FALSE(ptree::isCaptured(built.index, 1));
    EXPECT_EQ(ptree::symbolScope(built.index, 0), -1);  // no function around: the global scope
}

TEST(PtreeIndex, RootAndFunctionScopesAreNeverCaptured) {
    std::vector<NodeRecord> nodes = closureTree();
    // Both symbols are used at node 4. The use of g crosses function 3 on its way to the root, yet
    // the root is reported as the global scope -1 and not as node 0. The scope of p is function 3
    // itself, so no block is involved.
    Analysis analysis({{"g", 2, 0, {4}}, {"p", 4, 3, {4}}});
    Built built(capsuleOf(nodes, "xxxxxxxxx"), &analysis.capsule, functionKinds());
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_FALSE(ptree::isCaptured(built.index, 0));
    EXPECT_FALSE(ptree::isCaptured(built.index, 3));
    EXPECT_EQ(ptree::symbolScope(built.index, 0), -1);
    EXPECT_EQ(ptree::symbolScope(built.index, 1), 3);  // the function itself
}

// The tree and symbol are those of the captured case; only the kinds table is missing. Without it,
// node 3 is an ordinary node, the use at 4 crosses no function, and block 1 is not captured.
TEST(PtreeIndex, WithoutFunctionKindsNothingIsAFunction) {
    std::vector<NodeRecord> nodes = closureTree();
    Analysis analysis({{"v", 2, 1, {4}}});
    Built built(capsuleOf(nodes, "xxxxxxxxx"), &analysis.capsule);
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_FALSE(ptree::isFunctionNode(built.index, 3));
    EXPECT_FALSE(ptree::isCaptured(built.index, 1));
}

// ---- hoisting -----------------------------------------------------------------------------

// 0 block { 1 function { 2 name:name (declares f, scope 0) 3 body:block { 4 function { 5 name:name
// (declares h, scope 1) } } } 6 function (no name child) }
std::vector<NodeRecord> hoistTree() {
    // Node 1 has 4 descendants, 2 to 5, so node 6 is its sibling under the root. Offsets run to
    // 20, which is why the tests pass a text of 20 characters.
    return {node(0, 20, 6, kBlock),           node(0, 15, 4, kFunction),
            node(1, 2, 0, kName, kNameLabel), node(3, 15, 2, kBlock, kBodyLabel),
            node(4, 14, 1, kFunction),        node(5, 6, 0, kName, kNameLabel),
            node(16, 20, 0, kFunction)};
}

// A definition goes to the scope of the symbol its name child declares, not to the node it sits
// in. Function 4 lies in block 3, but h has scope 1, so it is listed under function 1. The scope
// of f is the root, listed as -1. Function 6 has no name child and appears in neither list.
TEST(PtreeIndex, NamedDefinitionsHoistIntoTheirNamesScope) {
    std::vector<NodeRecord> nodes = hoistTree();
    Analysis analysis({{"f", 2, 0, {}}, {"h", 5, 1, {}}});
    Built built(capsuleOf(nodes, std::string(20, 'x')), &analysis.capsule, functionKinds());
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_EQ(hoistedIn(built.index, -1), (std::vector<uint32_t>{1}));
    EXPECT_EQ(hoistedIn(built.index, 1), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(hoistedIn(built.index, 4).empty());
}

struct NoHoistCase {
    const char* name;
    uint8_t nameLabel;
    uint8_t hoist;
    friend void PrintTo(const NoHoistCase& c, std::ostream* os) { *os << c.name; }
};

class NoHoist : public ::testing::TestWithParam<NoHoistCase> {};

// The tree and symbols are those of the test above, where both lists are filled, so an empty list
// here comes from the changed function kind alone.
TEST_P(NoHoist, HoistsNothing) {
    std::vector<NodeRecord> nodes = hoistTree();
    Analysis analysis({{"f", 2, 0, {}}, {"h", 5, 1, {}}});
    Built built(capsuleOf(nodes, std::string(20, 'x')), &analysis.capsule,
                functionKinds(GetParam().nameLabel, GetParam().hoist));
    ASSERT_EQ(built.code, Status::ok);
    EXPECT_TRUE(hoistedIn(built.index, -1).empty());
    EXPECT_TRUE(hoistedIn(built.index, 1).empty());
}

// With kBodyLabel as the name label, function 1 finds block 3, which declares no symbol, and
// function 4 has no child with that label at all, so neither has a name to hoist by.
INSTANTIATE_TEST_SUITE_P(FunctionKinds, NoHoist,
                         ::testing::Values(NoHoistCase{"NoNameLabel", 0, 1},
                                           NoHoistCase{"HoistOff", kNameLabel, 0},
                                           NoHoistCase{"AnotherNameLabel", kBodyLabel, 1}),
                         caseName<NoHoistCase>);

// ---- the Lua example ----------------------------------------------------------------------

// The interpreter, started once with its lock released (as the other native tests do).
void needPython() {
    // Initialising with 0 installs no Python signal handlers. PyEval_SaveThread then gives up the
    // lock that initialising took, so that every later use can pair PyGILState_Ensure with
    // PyGILState_Release, whatever thread it runs on.
    if (Py_IsInitialized()) return;
    Py_InitializeEx(0);
    PyEval_SaveThread();
}

// A Lua program parsed and analysed by the example's parser and rules, and its index built
// with the example's three function kinds (named by their "name" label, hoisted).
class LuaProgram {
public:
    // Construction never fails outright: if the script cannot run or the build refuses, ok()
    // answers false and the tests skip themselves.
    explicit LuaProgram(const std::string& source) {
        needPython();
        PyGILState_STATE gil = PyGILState_Ensure();
        scope_ = PyDict_New();
        PyObject* text = PyUnicode_FromString(source.c_str());
        // The dictionary takes its own reference to the text, so the one made here is dropped
        // right after.
        PyDict_SetItemString(scope_, "source", text);
        Py_XDECREF(text);
        // The script runs with scope_ as both globals and locals, so what it assigns (tree,
        // analysis, rules, name_label, kinds) can be fetched from that dictionary afterwards. The
        // name label is the field's position plus 1, since 0 stands for no label: a field at
        // position 0 gets label 1.
        PyObject* result = PyRun_String(
            "import sys\n"
            "sys.path[:0] = ["
            "'" WUNA_BUILD_DIR "', '" WUNA_SOURCE_DIR
            "/examples/lua']\n"
            "import lualang as lua\n"
            "tree = lua.parser.parse_tree(source)\n"
            "analysis = lua.rules.analyze(tree)\n"
            "rules = lua.parser.rules()\n"
            "name_label = lua.parser.fields().index('name') + 1\n"
            "kinds = [rules.index(k) for k in ('FunctionStat', 'LocalFunction', 'FunctionExpr')]\n",
            Py_file_input, scope_, scope_);
        // PyErr_Print also clears the exception, and the lock must be released on this early
        // return as well. index_ stays null, which is what ok() looks for.
        if (!result) {
            PyErr_Print();
            PyGILState_Release(gil);
            return;
        }
        Py_DECREF(result);
        // PyCapsule_GetPointer checks the capsule's name against the layout's name and gives null
        // if they differ. The pointer is valid only while the capsule lives, which is why item()
        // keeps a reference to it.
        auto* tree = static_cast<const ptree::TreeCapsule*>(
            PyCapsule_GetPointer(item("tree", "capsule"), pargo::layout::treeCapsuleName));
        auto* analysis = static_cast<const ptree::AnalysisCapsule*>(
            PyCapsule_GetPointer(item("analysis", "capsule"), nomos::layout::analysisCapsuleName));
        PyObject* rules = PyDict_GetItemString(scope_, "rules");
        // One entry for each grammar rule, because a node's kind is the position of its rule in
        // this list. Entries not filled in below stay non-functions.
        kinds_.assign(size_t(PyList_GET_SIZE(rules)), host::FunctionKind{});
        uint8_t nameLabel = uint8_t(PyLong_AsLong(PyDict_GetItemString(scope_, "name_label")));
        PyObject* functionKinds = PyDict_GetItemString(scope_, "kinds");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functionKinds); i++) {
            host::FunctionKind& kind = kinds_[PyLong_AsSize_t(PyList_GET_ITEM(functionKinds, i))];
            kind.isFunction = true;
            kind.hoist = true;
            kind.nameLabel = nameLabel;
        }
        code_ = ptree::build(nullptr, kinds_.data(), uint32_t(kinds_.size()), tree, analysis,
                             &index_, nullptr);
        PyGILState_Release(gil);
    }
    // The index goes first, while the capsules it was built from are still alive. The lock is
    // needed for the reference counts.
    ~LuaProgram() {
        PyGILState_STATE gil = PyGILState_Ensure();
        ptree::freeIndex(index_);
        for (PyObject* o : kept_) Py_DECREF(o);
        Py_XDECREF(scope_);
        PyGILState_Release(gil);
    }

    // code_ starts as ok and keeps that value if the script fails before the build, so the status
    // alone would not show the failure; the null index does.
    bool ok() const { return index_ && code_ == Status::ok; }
    ptree::Index* index() const { return index_; }

    // The kind number of a rule.
    uint32_t kind(const char* rule) {
        // The lock is taken here because the tests call this after the constructor has released
        // it. An unknown rule gives kNone.
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* rules = PyDict_GetItemString(scope_, "rules");
        uint32_t found = kNone;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); i++)
            if (PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(rules, i), rule) == 0)
                found = uint32_t(i);
        PyGILState_Release(gil);
        return found;
    }

    // The first node of a rule that starts on a line.
    uint32_t nodeAt(const char* rule, uint32_t line) {
        // Nodes are in preorder, so where several nodes of the rule start on the line, the one
        // returned is the outermost or leftmost. Lines count from 1.
        uint32_t k = kind(rule);
        for (uint32_t i = 0; i < index_->count; i++)
            if (ptree::kindOf(index_->nodes[i]) == k &&
                ptree::lineOf(index_, index_->nodes[i].start) == line)
                return i;
        return kNone;
    }

    // The first symbol of a name.
    uint32_t symbol(const std::string& name) {
        // Symbols are searched in index order, so a name declared twice gives only its first
        // symbol. Test programs should use distinct names for what they look up.
        for (uint32_t k = 0; k < index_->symbolCount; k++)
            if (std::string(index_->symbols[k].name, index_->symbols[k].length) == name) return k;
        return kNone;
    }

    int32_t scopeOf(const std::string& name) { return ptree::symbolScope(index_, symbol(name)); }

private:
    // scope[name].attribute, kept alive for the test.
    PyObject* item(const char* name, const char* attribute) {
        // The dictionary lookup gives a borrowed reference, but the attribute is a new one; kept_
        // owns it until the destructor drops it.
        PyObject* value = PyObject_GetAttrString(PyDict_GetItemString(scope_, name), attribute);
        kept_.push_back(value);
        return value;
    }

    PyObject* scope_ = nullptr;
    std::vector<PyObject*> kept_;
    std::vector<host::FunctionKind> kinds_;
    ptree::Index* index_ = nullptr;
    Status code_ = Status::ok;
};

std::string readSample(const char* name) {
    std::string path = std::string(WUNA_SOURCE_DIR "/examples/lua/samples/") + name;
    // Binary mode keeps the bytes as they are on disk, so no newline is translated and offsets
    // match the file. A file that cannot be opened gives an empty string.
    FILE* f = fopen(path.c_str(), "rb");
    std::string text;
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// The numbers passed to nodeAt are line numbers in closures.lua, so adding or removing lines in
// that sample means changing them here.
TEST(PtreeLua, ClosuresInLoopsCaptureTheirBlocks) {
    LuaProgram lua(readSample("closures.lua"));
    if (!lua.ok()) GTEST_SKIP() << "pargo, nomos or the Lua example did not load";
    ptree::Index* index = lua.index();
    // for i = 1, 3 do local twice ... function() return i + twice end end
    uint32_t loop = lua.nodeAt("NumericFor", 4);
    // The lookup is asserted first so that kNone is never used as a node index below.
    ASSERT_NE(loop, kNone);
    EXPECT_TRUE(ptree::isCaptured(index, loop));
    EXPECT_EQ(lua.scopeOf("i"), int32_t(loop));
    EXPECT_EQ(lua.scopeOf("twice"), int32_t(loop));
    // while ... do local seen = k; acc[k] = function() return seen end end: the body block.
    uint32_t body = lua.nodeAt("Block", 24);
    ASSERT_NE(body, kNone);
    EXPECT_TRUE(ptree::isCaptured(index, body));
    EXPECT_EQ(lua.scopeOf("seen"), int32_t(body));
    // n is pair's local, named from inc and get: a function scope, never captured.
    uint32_t pair = lua.nodeAt("LocalFunction", 11);
    EXPECT_FALSE(ptree::isCaptured(index, pair));
    EXPECT_EQ(lua.scopeOf("n"), int32_t(pair));
    EXPECT_EQ(lua.scopeOf("makers"), -1);
    EXPECT_EQ(lua.scopeOf("print"), -1);
    // local function pair() hoists into the top level, inc and get into pair.
    EXPECT_EQ(hoistedIn(index, -1), (std::vector<uint32_t>{pair}));
    EXPECT_EQ(hoistedIn(index, pair), (std::vector<uint32_t>{lua.nodeAt("LocalFunction", 13),
                                                             lua.nodeAt("LocalFunction", 14)}));
}

TEST(PtreeLua, LoopVariablesUsedOnlyInTheirFunctionLiveInIt) {
    LuaProgram lua(
        "local total = 0\n"
        "for i = 1, 3 do local sq = i * i total = total + sq end\n"
        "local function f() for j = 1, 2 do local t = j end end\n");
    if (!lua.ok()) GTEST_SKIP() << "pargo, nomos or the Lua example did not load";
    EXPECT_FALSE(ptree::isCaptured(lua.index(), lua.nodeAt("NumericFor", 2)));
    EXPECT_EQ(lua.scopeOf("sq"), -1);
    uint32_t f = lua.nodeAt("LocalFunction", 3);
    EXPECT_FALSE(ptree::isCaptured(lua.index(), lua.nodeAt("NumericFor", 3)));
    EXPECT_EQ(lua.scopeOf("t"), int32_t(f));
    EXPECT_EQ(lua.scopeOf("j"), int32_t(f));
}

}  // namespace

}  // namespace wuna
