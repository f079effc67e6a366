// Reading a function: the context's shared operations on syntax nodes, refusals, and the
// front entry.
#include <cstdlib>
#include <cstring>

#include "compiler/front/front.h"
#include "compiler/front/lower.h"
#include "wuna/runtime/convert.h"

namespace wuna::front {

// Turns a live Python function into a FunctionIR: lowerFunction fetches the source, and
// readDefinition parses it through the script, checks the parameters, collects the names, lowers
// the body and builds the record. A Lowering carries the state these steps share, such as the
// arena, the locals table, the line offset and the refusal. The helpers before them read
// attributes of syntax nodes and answer in Status codes: pythonError leaves an exception pending,
// unsupported leaves a text in the Failure. Nodes and texts are allocated in the arena of the
// outermost Lowering, found through the parent links, so those of nested readings are freed
// together with the rest.
Arena& arenaOf(Lowering& lowering) {
    Lowering* outermost = &lowering;
    while (outermost->parent) outermost = outermost->parent;
    return outermost->arena;
}

// The count goes up on the Lowering passed in, not on the outermost one, so a nested reading
// counts its own nodes although the memory is shared. On outOfMemory *out is null and nothing is
// counted.
Status newExpr(Lowering& lowering, ExprKind kind, Position position, Expr** out) {
    *out = static_cast<Expr*>(take(arenaOf(lowering), sizeof(Expr)));
    if (!*out) return Status::outOfMemory;
    (*out)->kind = kind;
    (*out)->position = position;
    lowering.exprCount++;
    return Status::ok;
}

// The new reference is stored in out before the type is checked, so out holds the object even when
// the result is the TypeError.
Status listAttr(PyObject* node, const char* name, Owned* out) {
    out->object = PyObject_GetAttrString(node, name);
    if (!out->object) return Status::pythonError;
    if (PyList_Check(out->object)) return Status::ok;
    PyErr_Format(PyExc_TypeError, "%s must be a list", name);
    return Status::pythonError;
}

// A missing attribute and a None both leave the fallback in *out. Any other error, including a
// number too large for a long long, comes back as pythonError.
Status intAttr(PyObject* node, const char* name, int64_t fallback, int64_t* out) {
    *out = fallback;
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Status::pythonError;
        PyErr_Clear();
        return Status::ok;
    }
    if (value != Py_None) {
        long long number = PyLong_AsLongLong(value);
        // -1 is also an ordinary value, so only a pending exception marks a failed conversion.
        if (number == -1 && PyErr_Occurred()) {
            Py_DECREF(value);
            return Status::pythonError;
        }
        *out = number;
    }
    Py_DECREF(value);
    return Status::ok;
}

Status nodePosition(Lowering& lowering, PyObject* node, Position* out) {
    int64_t line, column;
    if (Status s = intAttr(node, "lineno", 0, &line); s != Status::ok) return s;
    if (Status s = intAttr(node, "col_offset", 0, &column); s != Status::ok) return s;
    if (line < 0) line = 0;
    if (column < 0) column = 0;
    line += lowering.lineBase;
    *out = makePosition(uint32_t(line < 0 ? 0 : line), uint32_t(column + 1));
    return Status::ok;
}

bool sameText(Text a, Text b) {
    // Two empty texts are equal without a look at their data, which keeps a null pointer away from
    // memcmp.
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

bool hasName(List<Text> names, Text name) {
    for (uint64_t i = 0; i < names.count; i++)
        if (sameText(names.items[i], name)) return true;
    return false;
}

namespace {

// Compares slots, not names, because a comprehension's variable and a local of the function may
// have the same name.
bool comprehensionOnly(const Lowering& lowering, uint32_t local) {
    for (uint32_t i = 0; i < lowering.comprehensionLocals.count; i++)
        if (lowering.comprehensionLocals.items[i] == local) return true;
    return false;
}

}  // namespace

bool findLocal(const Lowering& lowering, Text name, uint32_t* out) {
    // Runs from the newest entry back, so when a name is scoped twice the later entry wins. A
    // scoped name also hides a function local of the same name, which is looked up only after this
    // loop.
    for (uint32_t i = lowering.scoped.count; i > 0; i--) {
        if (sameText(lowering.scoped.items[i - 1].name, name)) {
            *out = lowering.scoped.items[i - 1].local;
            return true;
        }
    }
    return findFunctionLocal(lowering, name, out);
}

bool findFunctionLocal(const Lowering& lowering, Text name, uint32_t* out) {
    for (uint32_t i = 0; i < lowering.locals.count; i++) {
        // A name match isn't enough: a slot made only for a comprehension is in the same table,
        // and giving it out would tie the function's own name to the comprehension's variable. The
        // search goes on past it.
        if (sameText(lowering.locals.items[i], name) && !comprehensionOnly(lowering, i)) {
            *out = i;
            return true;
        }
    }
    return false;
}

Status strText(Lowering& lowering, PyObject* value, const char* what, Text* out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str", what);
        return Status::pythonError;
    }
    Py_ssize_t length;
    // The bytes belong to the str object, so they are copied into the arena, and the Text stays
    // valid after the caller drops its reference. A str with a lone surrogate has no UTF-8 form
    // and fails here with UnicodeEncodeError, the error droppedNoUtf8 looks for.
    const char* bytes = PyUnicode_AsUTF8AndSize(value, &length);
    if (!bytes) return Status::pythonError;
    return copyText(arenaOf(lowering), bytes, size_t(length), out) ? Status::ok
                                                                   : Status::outOfMemory;
}

// Call it only with an exception pending. True means that the error was a text without a UTF-8
// form and is now cleared; false leaves the exception in place for the caller to pass on.
bool droppedNoUtf8() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    return true;
}

Status nameAttr(Lowering& lowering, PyObject* node, const char* name, Text* out) {
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) return Status::pythonError;
    Status s = strText(lowering, value, name, out);
    Py_DECREF(value);
    return s;
}

Status className(PyObject* node, ClassName* out) {
    out->length = 0;
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(node)), "__name__");
    if (!name) return Status::pythonError;
    Py_ssize_t length;
    const char* bytes = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
    if (!bytes) {
        // The UTF-8 conversion sets its own exception, but a name that isn't a str has set none
        // yet, and pythonError promises a pending one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a class name must be a str");
        Py_DECREF(name);
        return Status::pythonError;
    }
    // A name longer than the buffer keeps only its beginning, and no terminator is written, so
    // readers must go by length.
    size_t kept = size_t(length) < sizeof out->text ? size_t(length) : sizeof out->text;
    memcpy(out->text, bytes, kept);
    out->length = kept;
    Py_DECREF(name);
    return Status::ok;
}

// The syntax tree marks an absent child with None, as for the value of a bare return. That gives
// ok with a null *out, so callers must test the pointer as well as the status.
Status optionalExprAttr(Lowering& lowering, PyObject* node, const char* name, Expr** out) {
    *out = nullptr;
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) return Status::pythonError;
    Status s = value == Py_None ? Status::ok : lowerExpr(lowering, value, out);
    Py_DECREF(value);
    return s;
}

Status lowerStmtsAttr(Lowering& lowering, PyObject* node, const char* name, StmtList* out) {
    *out = StmtList{nullptr, 0};
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) return Status::pythonError;
    // Counts how many statement lists deep the lowering is, and goes down again even when lowering
    // fails. readDefinition lowers the function's own body through lowerStmts directly, so that
    // outermost list isn't counted.
    lowering.blockDepth++;
    Status s = lowerStmts(lowering, value, out);
    lowering.blockDepth--;
    Py_DECREF(value);
    return s;
}

Status refuse(Lowering& lowering, Position position,
              std::initializer_list<std::string_view> parts) {
    // The length doubles as the mark of an earlier refusal, so a reading must start with a Failure
    // whose length is 0, or its own text is never written.
    Failure* failure = lowering.failure;
    if (failure->length) return Status::unsupported;  // the first refusal stands
    size_t length = 0;
    for (std::string_view part : parts) {
        // Once the buffer is full, room is 0 and the remaining parts copy nothing.
        size_t room = kFailureText - length;
        size_t kept = part.size() < room ? part.size() : room;
        memcpy(failure->text + length, part.data(), kept);
        length += kept;
    }
    // A cut inside a UTF-8 character drops the character's first bytes too.
    if (length == kFailureText) {
        // Steps back over continuation bytes to the last lead byte. If a three-byte character was
        // cut after its second byte, 2 bytes are there and 3 are needed, so the text now ends
        // before that character. A text that fills the buffer with whole characters loses nothing.
        size_t end = length;
        while (end > 0 && (uint8_t(failure->text[end - 1]) & 0xC0) == 0x80) end--;
        if (end > 0 && uint8_t(failure->text[end - 1]) >= 0xC0) {
            size_t need = uint8_t(failure->text[end - 1]) >= 0xF0   ? 4
                          : uint8_t(failure->text[end - 1]) >= 0xE0 ? 3
                                                                    : 2;
            if (length - (end - 1) < need) length = end - 1;
        }
    }
    failure->length = length;
    failure->position = position;
    return Status::unsupported;
}

Status refuse(Lowering& lowering, Position position, std::string_view text) {
    return refuse(lowering, position, {text});
}

Status constructRefused(Lowering& lowering, Position position, std::string_view words) {
    return refuse(lowering, position, {words, " can't be compiled"});
}

namespace {

// Python objects taken during a reading, released together whatever the outcome.
struct Taken {
    // Room for 16 references, which a function that keeps more would have to raise;
    // readDefinition, the largest user here, keeps five.
    PyObject* objects[16] = {};
    int count = 0;
    // Takes over the reference it is given. Null passes through without being stored, so the
    // result of a call can be wrapped and then tested in one go.
    PyObject* keep(PyObject* object) {
        if (object) objects[count++] = object;
        return object;
    }
    ~Taken() {
        for (int i = count; i > 0; i--) Py_DECREF(objects[i - 1]);
    }
};

// The source text through source_of; a missing source is a refusal, and so is a wrapper's (a
// function with __wrapped__, as functools.wraps leaves it): its source reads as the function
// it wraps, whose code is not what calling it runs.
Status sourceOf(Lowering& lowering, PyObject* fn, PyObject** out) {
    *out = nullptr;
    if (PyObject_HasAttrString(fn, "__wrapped__"))
        return refuse(lowering, 0,
                      {"a wrapper (a function with __wrapped__) isn't compiled: its source is the "
                       "function it wraps"});
    PyObject* sourceOf = scriptFunction("source_of");
    if (sourceOf) *out = PyObject_CallOneArg(sourceOf, fn);
    if (*out) return Status::ok;
    // OSError and TypeError are taken to mean that the function has no readable source, which is a
    // refusal. Any other exception is a failure of the run and stays pending.
    if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        return Status::pythonError;
    // The script's own class: found before the error is cleared, which the lookup leaves be.
    PyObject* changedClass = scriptFunction("SourceChanged");
    // Only an OSError or a TypeError gets this far, so SourceChanged must derive from one of them
    // for its own message to be chosen.
    bool changed = changedClass && PyErr_ExceptionMatches(changedClass);
    PyErr_Clear();
    // The name serves only the message: if it can't be read, the error is dropped and the text
    // stays "?". Running out of memory is still reported as such.
    PyObject* qualname = PyObject_GetAttrString(fn, "__qualname__");
    Text text{"?", 1};
    Status s = qualname ? strText(lowering, qualname, "__qualname__", &text) : Status::ok;
    Py_XDECREF(qualname);
    if (s == Status::pythonError || !qualname) PyErr_Clear();
    if (s == Status::outOfMemory) return s;
    std::string_view name(text.data, text.length);
    if (changed)
        return refuse(lowering, 0,
                      {"the source of ", name,
                       "() isn't the code it runs: its file changed after it was loaded"});
    return refuse(lowering, 0, {"the source of ", name, "() isn't available"});
}

// The statements of the source's tree through the script's def_statements (parsed with the
// source's text unchanged, which its comment says why) in *statements, borrowed from *parsed,
// a new reference; and how many lines it put above the source. ok, or pythonError.
Status parseSource(PyObject* source, PyObject** parsed, PyObject** statements, int64_t* above) {
    *parsed = nullptr;
    PyObject* parse = scriptFunction("def_statements");
    if (!parse) return Status::pythonError;
    *parsed = PyObject_CallOneArg(parse, source);
    if (!*parsed) return Status::pythonError;
    // *parsed already holds its reference when this check or the number below fails, so the caller
    // must release it whatever the status.
    if (!PyTuple_Check(*parsed) || PyTuple_GET_SIZE(*parsed) != 2) {
        PyErr_SetString(PyExc_TypeError, "def_statements must give (statements, lines above)");
        return Status::pythonError;
    }
    *statements = PyTuple_GET_ITEM(*parsed, 0);
    *above = PyLong_AsLongLong(PyTuple_GET_ITEM(*parsed, 1));
    return *above == -1 && PyErr_Occurred() ? Status::pythonError : Status::ok;
}

Status nonEmptyList(PyObject* node, const char* name, bool* out) {
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) return Status::pythonError;
    // A negative length means that the object has no length or that asking for it raised, and the
    // exception is then pending.
    Py_ssize_t size = PyObject_Length(value);
    Py_DECREF(value);
    if (size < 0) return Status::pythonError;
    *out = size > 0;
    return Status::ok;
}

Status attrIsNone(PyObject* node, const char* name, bool* out) {
    PyObject* value = PyObject_GetAttrString(node, name);
    if (!value) return Status::pythonError;
    *out = value == Py_None;
    Py_DECREF(value);
    return Status::ok;
}

constexpr std::string_view kPlainParams =
    "only plain parameters can be compiled (no keyword-only or positional-only ones)";

// The parameter checks, then the parameters and *args enter the locals table.
Status readParameters(Lowering& lowering, PyObject* def, Position position, uint32_t* params,
                      uint32_t* defaults, bool* varargs) {
    PyObject* args = PyObject_GetAttrString(def, "args");
    if (!args) return Status::pythonError;
    Taken taken;
    taken.keep(args);
    for (const char* name : {"posonlyargs", "kwonlyargs", "kw_defaults"}) {
        bool nonEmpty;
        if (Status s = nonEmptyList(args, name, &nonEmpty); s != Status::ok) return s;
        if (nonEmpty) return refuse(lowering, position, kPlainParams);
    }
    PyObject* defaultList = taken.keep(PyObject_GetAttrString(args, "defaults"));
    if (!defaultList) return Status::pythonError;
    // Defaults belong to the last parameters, so their number is enough to tell which are
    // required: with a, b, c and one default, a and b are. The default expressions themselves
    // aren't lowered here.
    Py_ssize_t defaultCount = PyObject_Length(defaultList);
    if (defaultCount < 0) return Status::pythonError;
    bool noKwarg;
    if (Status s = attrIsNone(args, "kwarg", &noKwarg); s != Status::ok) return s;
    if (!noKwarg) return refuse(lowering, position, "**kwargs can't be compiled");
    PyObject* list = taken.keep(PyObject_GetAttrString(args, "args"));
    if (!list) return Status::pythonError;
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "args must be a list");
        return Status::pythonError;
    }
    // Parameters are entered in the order they are declared, and before the other locals, because
    // readDefinition calls collectLocals only after this function.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        Text name;
        uint32_t local;
        if (Status s = nameAttr(lowering, PyList_GET_ITEM(list, i), "arg", &name); s != Status::ok)
            return s;
        if (Status s = localIndex(lowering, name, &local); s != Status::ok) return s;
    }
    *params = uint32_t(PyList_GET_SIZE(list));
    *defaults = uint32_t(defaultCount);
    PyObject* vararg = taken.keep(PyObject_GetAttrString(args, "vararg"));
    if (!vararg) return Status::pythonError;
    *varargs = vararg != Py_None;
    // *args is entered after the plain parameters, in line with paramCount, which counts it as one
    // more parameter at the end.
    if (*varargs) {
        Text name;
        uint32_t local;
        if (Status s = nameAttr(lowering, vararg, "arg", &name); s != Status::ok) return s;
        if (Status s = localIndex(lowering, name, &local); s != Status::ok) return s;
    }
    return Status::ok;
}

constexpr char kOnlyDef[] = "only functions defined with def can be compiled";

// Steps after the source is known: the tree, the bases, the def, the names, the body.
Status readDefinition(Lowering& lowering, PyObject* fn, PyObject* source, FunctionIR** out) {
    Taken taken;
    // The script parses with the ast it imported once; a process that can't import ast now
    // still fails the reading here, as the reading's first step.
    PyObject* ast = taken.keep(convert::importedModule("ast"));
    if (!ast) return Status::pythonError;
    PyObject* tree = nullptr;
    PyObject* body = nullptr;
    int64_t above = 0;
    Status parsed = parseSource(source, &tree, &body, &above);
    // Kept before the status is looked at, since parseSource can fail with a reference already in
    // tree. body is borrowed from tree and is valid only while taken holds it.
    taken.keep(tree);
    // The lines of a lambda written inside a display or a call (`{"+": lambda a, b: a + b,`)
    // are no statement of their own: such a function is refused, not a failure of the run.
    if (parsed == Status::pythonError && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
        PyErr_Clear();
        return refuse(lowering, 0, kOnlyDef);
    }
    if (parsed != Status::ok) return parsed;

    PyObject* code = taken.keep(PyObject_GetAttrString(fn, "__code__"));
    if (!code) return Status::pythonError;
    PyObject* filename = taken.keep(PyObject_GetAttrString(code, "co_filename"));
    if (!filename) return Status::pythonError;
    if (Status s = strText(lowering, filename, "co_filename", &lowering.fileName); s != Status::ok)
        return s;
    int64_t firstLine;
    if (Status s = intAttr(code, "co_firstlineno", 0, &firstLine); s != Status::ok) return s;
    Text name;
    if (Status s = nameAttr(lowering, fn, "__name__", &name); s != Status::ok) return s;
    if (Status s = nameAttr(lowering, fn, "__qualname__", &lowering.qualname); s != Status::ok)
        return s;

    if (!PyList_Check(body) || PyList_GET_SIZE(body) == 0) {
        PyErr_SetString(PyExc_ValueError, "the source holds no statement");
        return Status::pythonError;
    }
    // Only the first statement is read. An async def or an assignment of a lambda is a node of
    // another class, so the test below refuses it.
    PyObject* def = PyList_GET_ITEM(body, 0);
    ClassName kind;
    if (Status s = className(def, &kind); s != Status::ok) return s;
    if (!kind.is("FunctionDef")) return refuse(lowering, 0, kOnlyDef);

    // The parser counts the source's first line as 1 plus the lines put above it.
    lowering.lineBase = (firstLine > 1 ? firstLine : 1) - 1 - above;
    Position position;
    if (Status s = nodePosition(lowering, def, &position); s != Status::ok) return s;

    uint32_t params = 0, defaults = 0;
    bool varargs = false;
    if (Status s = readParameters(lowering, def, position, &params, &defaults, &varargs);
        s != Status::ok)
        return s;
    PyObject* statements = taken.keep(PyObject_GetAttrString(def, "body"));
    if (!statements) return Status::pythonError;
    // Declarations are gathered before locals because a name declared global is no local in Python
    // even where the function assigns it. The body is lowered last, once the names have been
    // collected.
    if (Status s = collectDeclarations(lowering, statements); s != Status::ok) return s;
    // This Lowering has no parent, even if Python defined the function inside another one, so
    // there is no enclosing reading whose local the name could stand for.
    if (lowering.nonlocals.count)
        return refuse(lowering, position, "`nonlocal` outside a nested function");
    if (Status s = collectLocals(lowering, statements); s != Status::ok) return s;
    StmtList lowered;
    if (Status s = lowerStmts(lowering, statements, &lowered); s != Status::ok) return s;

    // Allocated only after lowering has succeeded, so the earlier failures have no record to free.
    // It lies outside the arena because it is to own the arena itself.
    auto* ir = static_cast<FunctionIR*>(calloc(1, sizeof(FunctionIR)));
    if (!ir) return Status::outOfMemory;
    ir->name = name;
    ir->fileName = lowering.fileName;
    // Read only now that the body is lowered, so that slots added on the way are in the list too.
    ir->locals = lowering.locals.list();
    ir->body = lowered;
    ir->qualname = lowering.qualname;
    ir->nested = lowering.nested.list();
    ir->firstLine = uint32_t(firstLine < 0 ? 0 : firstLine);
    // For def f(a, b=1, *args), params is 2 and defaults is 1, so paramCount is 3 and
    // requiredCount is 1.
    ir->paramCount = params + (varargs ? 1 : 0);
    // Both numbers are unsigned, so without the test a default count above params would wrap round
    // to a huge number.
    ir->requiredCount = params > defaults ? params - defaults : 0;
    ir->exprCount = lowering.exprCount;
    ir->hasVarargs = varargs;
    // The nested readings keep this address, so the record must not be moved or copied elsewhere
    // later; lowerFunction hands on the same pointer.
    for (uint64_t i = 0; i < ir->nested.count; i++) ir->nested.items[i]->parent = ir;
    if (Status s = analyzeClosures(ir, lowering.arena); s != Status::ok) {
        // Frees only the record. The arena still belongs to the Lowering, and lowerFunction frees
        // it when it sees the failure.
        free(ir);
        return s;
    }
    *out = ir;
    return Status::ok;
}

}  // namespace

// On success the caller gets a record that holds the arena and a reference to fn. On failure *out
// stays null, and the status tells whether to look in failure or at the pending exception.
Status lowerFunction(FunctionIR** out, PyObject* fn, Failure* failure) {
    *out = nullptr;
    Lowering lowering{};
    lowering.failure = failure;
    lowering.function = fn;
    PyObject* source;
    Status s = sourceOf(lowering, fn, &source);
    FunctionIR* ir = nullptr;
    if (s == Status::ok) {
        s = readDefinition(lowering, fn, source, &ir);
        Py_DECREF(source);
    }
    if (s != Status::ok) {
        // This frees the nodes and texts read so far in one step, including those of nested
        // readings. The refusal survives because its text was copied into the caller's Failure.
        freeArena(lowering.arena);
        return s;
    }
    // The arena moves into the record, which now holds the function too.
    ir->arena = lowering.arena;
    // The record needs its own reference because it stores the function pointer. It is taken only
    // on the success path, so the failures above have nothing to undo.
    Py_INCREF(fn);
    ir->function = fn;
    *out = ir;
    return Status::ok;
}

}  // namespace wuna::front
