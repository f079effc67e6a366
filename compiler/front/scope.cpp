// Scope analysis: which names a function declares global or nonlocal, which its defs bind,
// and its locals table, whose order numbers the locals.
#include <cstring>

#include "compiler/front/lower.h"
#include "wuna/runtime/convert.h"

namespace wuna::front {

// The index of a name in the locals table, which is added at the end when absent. The names a, b,
// a give 0, 1, 0: an index stays fixed once given, so the order of the calls decides the
// numbering.
Status localIndex(Lowering& lowering, Text name, uint32_t* out) {
    for (uint32_t i = 0; i < lowering.locals.count; i++) {
        const Text& local = lowering.locals.items[i];
        // The length is compared first, and memcmp is skipped for two empty names, whose data
        // pointers may be null.
        if (local.length == name.length &&
            (name.length == 0 || memcmp(local.data, name.data, name.length) == 0)) {
            *out = i;
            return Status::ok;
        }
    }
    Text copy;
    Arena& arena = arenaOf(lowering);
    // The table keeps its own copy in the arena, so an entry does not depend on how long the
    // caller's bytes live.
    if (!copyText(arena, name.data, name.length, &copy) || !lowering.locals.push(arena, copy))
        return Status::outOfMemory;
    *out = lowering.locals.count - 1;
    return Status::ok;
}

namespace {

// An attribute that must be a list: a new reference, or null with a Python exception. A
// missing attribute gives an empty answer through *absent when absent is given.
PyObject* listAttr(PyObject* node, const char* name, bool* absent = nullptr) {
    // With absent given, a missing attribute returns null with no exception, so the caller must
    // look at *absent before it treats null as an error. Without it, a missing attribute raises
    // AttributeError.
    if (absent) {
        *absent = false;
        if (!PyObject_HasAttrString(node, name)) {
            *absent = true;
            return nullptr;
        }
    }
    PyObject* value = PyObject_GetAttrString(node, name);
    if (value && !PyList_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list", name);
        Py_CLEAR(value);
    }
    return value;
}

// This reads what collectDeclarations gathered, so the declarations of the whole function must be
// collected before its locals. Otherwise a name declared global could be given a local's number.
bool isDeclared(const Lowering& lowering, Text name) {
    return hasName(lowering.globals, name) || hasName(lowering.nonlocals, name);
}

// For each list attribute of the node that exists among body, orelse, finalbody: walk(list).
template <typename Walk>
Status walkBlocks(PyObject* node, Walk walk) {
    // The order of this list is part of the numbering: names in a loop's body come before those in
    // its else. A statement with none of the three attributes, such as an assignment, gives ok
    // without a call of walk.
    for (const char* name : {"body", "orelse", "finalbody"}) {
        bool absent;
        PyObject* list = listAttr(node, name, &absent);
        if (absent) continue;
        if (!list) return Status::pythonError;
        Status s = walk(list);
        Py_DECREF(list);
        if (s != Status::ok) return s;
    }
    return Status::ok;
}

// Appends each name of a global or nonlocal statement to the given table. Nothing looks for
// duplicates, so a name declared twice is stored twice, which does not change the answer of
// isDeclared.
Status declare(Lowering& lowering, PyObject* node, Growing<Text>& into) {
    PyObject* names = listAttr(node, "names");
    if (!names) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(names); i++) {
        Text name;
        s = strText(lowering, PyList_GET_ITEM(names, i), "a name", &name);
        if (s == Status::ok && !into.push(arenaOf(lowering), name)) s = Status::outOfMemory;
    }
    Py_DECREF(names);
    return s;
}

// The name an import alias binds: asname, else the name (for import, up to its first dot).
Status boundName(Lowering& lowering, PyObject* alias, bool cutAtDot, Text* out) {
    PyObject* asname = PyObject_GetAttrString(alias, "asname");
    if (!asname) return Status::pythonError;
    Status s;
    // An alias given with "as" is used whole, since it is a plain identifier: "import a.b as c"
    // binds c.
    if (asname != Py_None) {
        s = strText(lowering, asname, "asname", out);
    } else {
        s = nameAttr(lowering, alias, "name", out);
        if (s == Status::ok && cutAtDot) {
            const void* dot = memchr(out->data, '.', out->length);
            // Only the length shrinks and the data pointer stays: "os.path" goes from length 7 to
            // 2 and reads as "os", the name that "import os.path" binds.
            if (dot) out->length = uint64_t(static_cast<const char*>(dot) - out->data);
        }
    }
    Py_DECREF(asname);
    return s;
}

Status localsOfImport(Lowering& lowering, PyObject* statement, bool cutAtDot) {
    PyObject* names = listAttr(statement, "names");
    if (!names) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(names); i++) {
        Text name;
        uint32_t local;
        s = boundName(lowering, PyList_GET_ITEM(names, i), cutAtDot, &name);
        if (s == Status::ok) s = localIndex(lowering, name, &local);
    }
    Py_DECREF(names);
    return s;
}

// Target names of each item of a list attribute (or of one item's attribute).
Status targetsOfList(Lowering& lowering, PyObject* node, const char* name, const char* inner) {
    PyObject* list = listAttr(node, name);
    if (!list) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(list); i++) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!inner) {
            s = collectTargetNames(lowering, item);
            continue;
        }
        PyObject* target = PyObject_GetAttrString(item, inner);
        if (!target) {
            s = Status::pythonError;
        } else {
            // None stands for a with item that has no "as" part, and binds nothing.
            if (target != Py_None) s = collectTargetNames(lowering, target);
            Py_DECREF(target);
        }
    }
    Py_DECREF(list);
    return s;
}

Status targetOfAttr(Lowering& lowering, PyObject* node, const char* name) {
    PyObject* target = PyObject_GetAttrString(node, name);
    if (!target) return Status::pythonError;
    Status s = collectTargetNames(lowering, target);
    Py_DECREF(target);
    return s;
}

// For each handler in order, the name after "as" is numbered first and then the names its body
// binds. A handler without a name has None there, and only its body is walked.
Status localsOfHandlers(Lowering& lowering, PyObject* statement) {
    PyObject* handlers = listAttr(statement, "handlers");
    if (!handlers) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(handlers); i++) {
        PyObject* handler = PyList_GET_ITEM(handlers, i);
        PyObject* name = PyObject_GetAttrString(handler, "name");
        if (!name) {
            s = Status::pythonError;
            break;
        }
        if (name != Py_None) {
            Text text;
            uint32_t local;
            s = strText(lowering, name, "a name", &text);
            if (s == Status::ok && !findLocal(lowering, text, &local))
                s = localIndex(lowering, text, &local);
        }
        Py_DECREF(name);
        if (s != Status::ok) break;
        PyObject* body = listAttr(handler, "body");
        if (!body) {
            s = Status::pythonError;
            break;
        }
        s = collectLocals(lowering, body);
        Py_DECREF(body);
    }
    Py_DECREF(handlers);
    return s;
}

// Handlers are not among the blocks walkBlocks knows, because each is a node with a body of its
// own. A global statement inside an except clause is found through here.
Status declarationsOfHandlers(Lowering& lowering, PyObject* statement) {
    PyObject* handlers = listAttr(statement, "handlers");
    if (!handlers) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(handlers); i++) {
        PyObject* body = listAttr(PyList_GET_ITEM(handlers, i), "body");
        if (!body) {
            s = Status::pythonError;
            break;
        }
        s = collectDeclarations(lowering, body);
        Py_DECREF(body);
    }
    Py_DECREF(handlers);
    return s;
}

// Numbers the names one statement binds, then those of the statements nested in it. The steps run
// in a fixed order: walrus targets, the statement's own targets, its blocks, its handlers. So "x =
// (y := 1)" gives y index 0 and x index 1.
Status localsOfStatement(Lowering& lowering, PyObject* statement) {
    ClassName kind;
    if (Status s = className(statement, &kind); s != Status::ok) return s;
    // A nested function's name goes to defNames and gets no local index here. Its body is a scope
    // of its own, so it is not walked and its names do not enter this table.
    if (kind.is("FunctionDef")) {
        Text name;
        if (Status s = nameAttr(lowering, statement, "name", &name); s != Status::ok) return s;
        return lowering.defNames.push(arenaOf(lowering), name) ? Status::ok : Status::outOfMemory;
    }
    // This sees the statement's own expressions, such as the test of an if. Statements nested in
    // its blocks are passed over there and have their turn when collectLocals reaches them below,
    // which keeps the numbering in one order.
    if (Status s = collectWalrusTargets(lowering, statement); s != Status::ok) return s;
    Status s = Status::ok;
    if (kind.is("For"))
        s = targetOfAttr(lowering, statement, "target");
    else if (kind.is("With"))
        s = targetsOfList(lowering, statement, "items", "optional_vars");
    else if (kind.is("Assign") || kind.is("Delete"))
        s = targetsOfList(lowering, statement, "targets", nullptr);
    else if (kind.is("AugAssign") || kind.is("AnnAssign"))
        s = targetOfAttr(lowering, statement, "target");
    else if (kind.is("Import") || kind.is("ImportFrom"))
        s = localsOfImport(lowering, statement, kind.is("Import"));
    if (s != Status::ok) return s;
    // These kinds hold no nested statements, so the attribute lookups of walkBlocks are spared. A
    // del counts as binding its name, as it does in Python, which is why its targets were
    // collected above.
    if (kind.is("Import") || kind.is("ImportFrom") || kind.is("Delete")) return Status::ok;
    s = walkBlocks(statement, [&](PyObject* list) { return collectLocals(lowering, list); });
    // Handlers come after all three blocks, the finally block included. If the try body binds a,
    // "except E as e" binds b in its body, and the finally block binds c, the order is a, c, e, b.
    if (s != Status::ok || !kind.is("Try")) return s;
    return localsOfHandlers(lowering, statement);
}

}  // namespace

// Gathers the global and nonlocal names of one function, at any depth of its blocks. The argument
// must be a list, since its size and items are read without a check; listAttr gives that guarantee
// for the nested ones.
Status collectDeclarations(Lowering& lowering, PyObject* statements) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements); i++) {
        PyObject* statement = PyList_GET_ITEM(statements, i);
        ClassName kind;
        if (Status s = className(statement, &kind); s != Status::ok) return s;
        Status s = Status::ok;
        if (kind.is("Global")) {
            s = declare(lowering, statement, lowering.globals);
        } else if (kind.is("Nonlocal")) {
            s = declare(lowering, statement, lowering.nonlocals);
        } else if (kind.is("FunctionDef") || kind.is("AsyncFunctionDef") || kind.is("ClassDef")) {
            continue;
        } else {
            s = walkBlocks(statement,
                           [&](PyObject* list) { return collectDeclarations(lowering, list); });
            if (s == Status::ok && kind.is("Try")) s = declarationsOfHandlers(lowering, statement);
        }
        if (s != Status::ok) return s;
    }
    return Status::ok;
}

// Walks in source order and stops at the first failure; names numbered before it stay in the
// table. The argument must be a list, as for collectDeclarations.
Status collectLocals(Lowering& lowering, PyObject* statements) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements); i++)
        if (Status s = localsOfStatement(lowering, PyList_GET_ITEM(statements, i)); s != Status::ok)
            return s;
    return Status::ok;
}

Status collectTargetNames(Lowering& lowering, PyObject* target) {
    ClassName kind;
    if (Status s = className(target, &kind); s != Status::ok) return s;
    if (kind.is("Name")) {
        Text name;
        uint32_t local;
        if (Status s = nameAttr(lowering, target, "id", &name); s != Status::ok) return s;
        // A name declared global or nonlocal is stored outside this function, so assigning to it
        // makes no local.
        if (isDeclared(lowering, name)) return Status::ok;
        return localIndex(lowering, name, &local);
    }
    if (kind.is("Tuple") || kind.is("List"))
        return targetsOfList(lowering, target, "elts", nullptr);
    // An attribute or subscript target, as in "p.x = 1" or "d[k] = 1", changes an object and binds
    // no name.
    return Status::ok;
}

namespace {

// ast.AST, kept for the process once read: a borrowed class, or null with the exception.
PyTypeObject* astClass() {
    static PyObject* kept = nullptr;
    if (kept) return reinterpret_cast<PyTypeObject*>(kept);
    PyObject* ast = convert::importedModule("ast");
    PyObject* cls = ast ? PyObject_GetAttrString(ast, "AST") : nullptr;
    Py_XDECREF(ast);
    if (cls && !PyType_Check(cls)) {
        Py_CLEAR(cls);
        PyErr_SetString(PyExc_TypeError, "ast.AST must be a class");
    }
    // A failure stores null, so the next call tries again. On success the one reference is held
    // here, and callers must not release what they get.
    kept = cls;
    return reinterpret_cast<PyTypeObject*>(cls);
}

// Appends value to out when it is a node. 0, or -1 with the exception.
int addNode(PyTypeObject* ast, PyObject* value, PyObject* out) {
    // Field values that are not nodes, such as the string of a name, a constant's number or None,
    // are passed over with 0. The list takes its own reference to a node.
    return PyObject_TypeCheck(value, ast) ? PyList_Append(out, value) : 0;
}

// The children of node in ast.iter_child_nodes's order (its fields in _fields order, a missing
// field skipped, the nodes of a list field in order), read here: every node of a function is
// visited, and a call into the ast module per node cost more than the reading around it. A
// new list, or null with the exception.
PyObject* childNodes(PyObject* node) {
    PyTypeObject* ast = astClass();
    // A null runs down this chain: after a first failure the later steps are skipped, the loop
    // does not start, and null is returned with the exception of that failure.
    PyObject* fields = ast ? PyObject_GetAttrString(node, "_fields") : nullptr;
    PyObject* names = fields ? PySequence_Tuple(fields) : nullptr;
    Py_XDECREF(fields);
    PyObject* out = names ? PyList_New(0) : nullptr;
    for (Py_ssize_t i = 0; out && i < PyTuple_GET_SIZE(names); i++) {
        PyObject* value = PyObject_GetAttr(node, PyTuple_GET_ITEM(names, i));
        // Only AttributeError means a missing field. Another exception sets failed below, which
        // clears out and so ends the loop.
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            continue;
        }
        int failed = value ? 0 : -1;
        if (value && PyList_Check(value)) {
            for (Py_ssize_t j = 0; failed == 0 && j < PyList_GET_SIZE(value); j++)
                failed = addNode(ast, PyList_GET_ITEM(value, j), out);
        } else if (value) {
            failed = addNode(ast, value, out);
        }
        Py_XDECREF(value);
        // Clearing out both drops the partial list and stops the loop, whose condition tests it.
        if (failed) Py_CLEAR(out);
    }
    Py_XDECREF(names);
    return out;
}

}  // namespace

// Finds the walrus targets in the expressions under node. The kind of node itself is not tested,
// so a statement can be passed in although its kind is in the skipped list. Comprehensions are not
// in that list: "[y := f(x) for x in xs]" gives y, which Python binds in the enclosing function,
// while x is not collected.
Status collectWalrusTargets(Lowering& lowering, PyObject* node) {
    // The statement kinds are here because a nested statement is not part of its parent's own
    // expressions. Lambda is here because a walrus inside one binds in the lambda's own scope.
    static constexpr std::string_view kSkipped[] = {"Lambda",    "FunctionDef", "AsyncFunctionDef",
                                                    "ClassDef",  "Expr",        "Assign",
                                                    "AugAssign", "AnnAssign",   "If",
                                                    "While",     "For",         "Return",
                                                    "Raise",     "Assert",      "Try",
                                                    "Break",     "Continue",    "Pass",
                                                    "Delete",    "Import",      "ImportFrom",
                                                    "With",      "Global",      "Nonlocal",
                                                    "Match",     "AsyncFor",    "AsyncWith",
                                                    "TryStar"};
    // The list owns a reference to each child, so the borrowed items stay alive through the
    // recursion until it is released at the end.
    PyObject* list = childNodes(node);
    if (!list) return Status::pythonError;
    Status s = Status::ok;
    for (Py_ssize_t i = 0; s == Status::ok && i < PyList_GET_SIZE(list); i++) {
        PyObject* child = PyList_GET_ITEM(list, i);
        ClassName kind;
        if ((s = className(child, &kind)) != Status::ok) break;
        bool skipped = false;
        for (std::string_view name : kSkipped) skipped = skipped || kind.is(name);
        if (skipped) continue;
        if (kind.is("NamedExpr")) {
            PyObject* target = PyObject_GetAttrString(child, "target");
            Text name;
            // A walrus target is a plain name in Python's grammar, so its id is read directly,
            // without collectTargetNames.
            s = target ? nameAttr(lowering, target, "id", &name) : Status::pythonError;
            Py_XDECREF(target);
            uint32_t local;
            if (s == Status::ok && !isDeclared(lowering, name))
                s = localIndex(lowering, name, &local);
            if (s != Status::ok) break;
        }
        // The search goes on below a walrus as well, since its value may hold another: "(a := (b
        // := 1))" numbers a first, then b.
        s = collectWalrusTargets(lowering, child);
    }
    Py_DECREF(list);
    return s;
}

}  // namespace wuna::front
