// The definition hash, program keys and module keys (see keys.h).
#include "compiler/backend/keys.h"

#include <cstring>
#include <initializer_list>

#include "compiler/backend/compile_error.h"
#include "compiler/backend/containers.h"
#include "compiler/backend/messages.h"
#include "compiler/backend/sha256.h"
#include "host/tree/function_kind.h"
#include "wuna/runtime/convert.h"

namespace wuna::driver {

namespace {

// Every item goes in as repr(item) in UTF-8 and one NUL. Code goes in field by field, its
// file name cut to the last path component (moving the semantics' directory keeps the hash).
//
// What the compiler folds into code while it compiles is hashed with the function it belongs
// to, so that a changed value never finds code made with the old one: the defaults, the
// contents of closure cells, and every module global a function's code (nested code
// included) names, described by folded(). A function reached that way is hashed like a
// semantic, once (seen). Nothing that shows an address goes in: an object whose repr does is
// described by its type's name alone.
constexpr const char* kScript = R"PY(
FIELDS = ("co_name", "co_filename", "co_firstlineno", "co_argcount", "co_posonlyargcount",
          "co_kwonlyargcount", "co_flags", "co_varnames", "co_freevars", "co_cellvars",
          "co_names", "co_code", "co_linetable", "co_exceptiontable")

_PLAIN = (type(None), bool, int, float, complex, str, bytes)


def _class(v):
    # The class a value answers for: compiled code's views of the module values it adopted
    # (wuna.Record, wuna.List, wuna.Dict) answer as the class of the value they stand for, so
    # that a value hashes the same before and after a compiled run adopted it.
    k = getattr(v, "__class__", None)
    return k if isinstance(k, type) else type(v)


def definition(parser, tables, hosts, rest):
    # The hash of every item's repr, each followed by a NUL byte, taken in one update at the
    # end: thousands of updates took about as long as the reprs.
    parts = []

    def put(item):
        parts.append(repr(item).encode("utf-8", "replace"))

    seen = set()

    def code(c):
        for name in FIELDS:
            value = getattr(c, name, None)
            if name == "co_filename" and isinstance(value, str):
                value = value.replace("\\", "/").rsplit("/", 1)[-1]
            put(value)
        for const in c.co_consts:
            if hasattr(const, "co_code"):
                code(const)
            elif isinstance(const, frozenset):
                put(("frozenset", sorted(repr(x) for x in const)))
            else:
                put((type(const).__name__, const))

    def names(c, out):
        out.extend(c.co_names)
        for const in c.co_consts:
            if hasattr(const, "co_code"):
                names(const, out)
        return out

    def folded(v, depth):
        if isinstance(v, _PLAIN):
            return (type(v).__name__, v)
        if depth > 16 or id(v) in seen:
            return (_class(v).__name__, "...")
        if isinstance(v, type):
            return ("class", getattr(v, "__module__", None), getattr(v, "__qualname__", None))
        if type(v).__name__ == "module":
            return ("module", getattr(v, "__name__", None))
        if isinstance(v, (tuple, list, set, frozenset, dict)):
            seen.add(id(v))
            try:
                if isinstance(v, dict):
                    return (_class(v).__name__,
                            [(folded(k, depth + 1), folded(x, depth + 1)) for k, x in v.items()])
                items = [folded(x, depth + 1) for x in v]
                if isinstance(v, (set, frozenset)):
                    items.sort(key=repr)
                return (_class(v).__name__, items)
            finally:
                seen.discard(id(v))
        if hasattr(v, "__code__"):
            fn(v)
            return ("function", getattr(v, "__qualname__", None))
        try:
            text = repr(v)
        except Exception:
            text = None
        if text is not None and " at 0x" in text:
            text = None
        return (_class(v).__qualname__, text)

    def fn(f):
        c = getattr(f, "__code__", None)
        if c is None:
            put((type(f).__name__, getattr(f, "__name__", None), getattr(f, "signature", None)))
            return
        if id(f) in seen:
            put(("function again", getattr(f, "__qualname__", None)))
            return
        seen.add(id(f))
        code(c)
        put(folded(getattr(f, "__defaults__", None), 0))
        put(folded(getattr(f, "__kwdefaults__", None), 0))
        cells = []
        for cell in getattr(f, "__closure__", None) or ():
            try:
                cells.append(folded(cell.cell_contents, 0))
            except ValueError:
                cells.append("empty cell")
        put(cells)
        g = getattr(f, "__globals__", None)
        if isinstance(g, dict):
            for name in sorted(set(names(c, []))):
                if name in g:
                    put((name, folded(g[name], 0)))
        put(("comptime", bool(getattr(f, "__wuna_comptime__", False))))

    for method in ("rules", "actions", "fields", "labels", "literals"):
        try:
            put(getattr(parser, method)())
        except Exception:
            put(method)
    for table in tables:
        for key in sorted(table, key=repr):
            put(key)
            value = table[key]
            for f in value if isinstance(value, (list, tuple)) else (value,):
                fn(f)
    for key in sorted(hosts, key=repr):
        put(key)
        fn(hosts[key])
    put(rest)
    parts.append(b"")
    return _sha256(b"\0".join(parts))
)PY";

// `_sha256(data)`, the digest as bytes; null with the exception for an object without a buffer.
PyObject* sha256Digest(PyObject*, PyObject* data) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so a non-contiguous view is refused with
    // an exception just as an object without a buffer is. After this succeeds, the view must be
    // released on every way out.
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    uint8_t out[sha256::kDigest];
    // The digest goes into a local array, so the caller's buffer can be released before the bytes
    // object is made; if making it fails, its null and exception pass straight through.
    sha256::digest(view.buf, size_t(view.len), out);
    PyBuffer_Release(&view);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), sha256::kDigest);
}

// Python keeps a pointer to this record in each function object made from it, so it must have
// static storage and outlive them all. METH_O means exactly one positional argument, which arrives
// directly as data and not in a tuple.
PyMethodDef sha256Def = {"_sha256", sha256Digest, METH_O, nullptr};

// The script's definition function, kept for the process once it ran.
PyObject* definitionFunction = nullptr;

// Returns a borrowed reference that definitionFunction owns, so callers must not release it. Only
// a success is kept: after a failure the pointer stays null, and the next call runs the script
// again from the start.
PyObject* loadDefinition() {
    if (definitionFunction) return definitionFunction;
    PyObject* ns = convert::runScript(kScript);
    if (!ns) return nullptr;
    PyObject* digest = newSha256Function();
    // `_sha256` can be added after the script has run because only the body of definition names
    // it, and Python looks a global up when the line using it runs. It must be there before
    // definition is first called. A failed newSha256Function takes the same error path as a failed
    // insert, with its exception already set.
    int given = digest ? PyDict_SetItemString(ns, "_sha256", digest) : -1;
    Py_XDECREF(digest);
    if (given < 0) {
        Py_DECREF(ns);
        return nullptr;
    }
    PyObject* f = PyDict_GetItemString(ns, "definition");
    if (f) {
        // PyDict_GetItemString lends its reference, so a reference of our own is taken before the
        // namespace is released below. The function keeps its globals alive, and with them
        // `_sha256`.
        definitionFunction = Py_NewRef(f);
    } else {
        PyErr_SetString(PyExc_RuntimeError,
                        "wuna: the definition script has no definition() (a wuna bug)");
    }
    Py_DECREF(ns);
    return definitionFunction;
}

// These words, like those of extraName, become part of the settings text that definitionHash
// hashes. Changing the spelling of one changes the hash of each language whose text contains it,
// and so its program and module keys.
const char* missingName(host::MissingArgs m) {
    return m == host::MissingArgs::none ? "none" : "error";
}

const char* extraName(host::ExtraArgs e) {
    switch (e) {
    case host::ExtraArgs::error: return "error";
    case host::ExtraArgs::drop: return "drop";
    case host::ExtraArgs::keep: return "keep";
    }
    return "keep";
}

// The pieces in order: texts, and numbers (written in decimal).
struct Piece {
    // Null selects the number, so a text piece carries a 0 that is never read, and a number piece
    // must give nullptr here even when its number is 0.
    const char* text;  // null: the number
    uint64_t number;
};

// Stops at the first append that fails and leaves the earlier pieces in out. The caller still owns
// the list and must free it on false as well as on true.
bool appendPieces(backend::List<char>* out, std::initializer_list<Piece> pieces) {
    for (const Piece& p : pieces) {
        Status s =
            p.text ? compile::appendText(out, p.text) : compile::appendDecimal(out, p.number);
        if (s != Status::ok) return false;
    }
    return true;
}

// Writes one record for each function kind, then the settings. With made-up values, kind 7 could
// give "7:.{ .params = 1, .body = 2, .body_rule = 0, .name = 3, .hoist = true, .missing = .error,
// .extra = .drop };", and the end could read "max_depth=100;hot_calls=8;strict=false". The text is
// hashed, so its spacing, order and punctuation matter as much as its values.
bool writeSettings(const host::FunctionKind* kinds, uint32_t count, uint32_t maxDepth,
                   uint64_t hotCalls, bool strict, backend::List<char>* out) {
    // A null kinds gives no records whatever count says; the settings at the end are still
    // written.
    for (uint32_t i = 0; kinds && i < count; i++) {
        const host::FunctionKind& k = kinds[i];
        // Kinds that are not functions are left out, but i still counts them, so each record
        // starts with its real kind number. If kinds 0 and 2 are functions and 1 is not, the
        // records start with "0:" and "2:".
        if (!k.isFunction) continue;
        bool ok = appendPieces(out, {{nullptr, i},
                                     {":.{ .params = ", 0},
                                     {nullptr, k.paramsLabel},
                                     {", .body = ", 0},
                                     {nullptr, k.bodyLabel},
                                     {", .body_rule = ", 0},
                                     {nullptr, k.bodyRule},
                                     {", .name = ", 0},
                                     {nullptr, k.nameLabel},
                                     {", .hoist = ", 0},
                                     {k.hoist ? "true" : "false", 0},
                                     {", .missing = .", 0},
                                     {missingName(k.missing), 0},
                                     {", .extra = .", 0},
                                     {extraName(k.extra), 0},
                                     {" };", 0}});
        if (!ok) return false;
    }
    return appendPieces(out, {{"max_depth=", 0},
                              {nullptr, maxDepth},
                              {";hot_calls=", 0},
                              {nullptr, hotCalls},
                              {";strict=", 0},
                              {strict ? "true" : "false", 0}});
}

}  // namespace

PyObject* newSha256Function() { return PyCFunction_New(&sha256Def, nullptr); }

void badDefinitionHash(PyObject* cls) {
    PyErr_SetString(cls, "the language's definition hash isn't 32 bytes");
}

PyObject* settingsText(const host::FunctionKind* kinds, uint32_t count, uint32_t maxDepth,
                       uint64_t hotCalls, bool strict) {
    backend::List<char> text{};
    if (!writeSettings(kinds, count, maxDepth, hotCalls, strict, &text)) {
        // A failed write can leave part of the text behind, so the list is freed here too.
        text.free();
        return PyErr_NoMemory();
    }
    // Decoding copies the characters into the new str, which is why the list can be freed before s
    // is returned. A null s goes to the caller with the decoder's exception.
    PyObject* s =
        PyUnicode_DecodeUTF8(text.items ? text.items : "", Py_ssize_t(text.count), "replace");
    text.free();
    return s;
}

int definitionHash(PyObject* parser, PyObject* evals, PyObject* execs, PyObject* hosts,
                   PyObject* settings, PyObject* types, uint8_t out[kKeyBytes]) {
    PyObject* definition = loadDefinition();
    if (!definition) return -1;
    // The format builds the script's four arguments: parser, the tuple (evals, execs) as tables,
    // hosts, and the tuple (settings, types) as rest. The script hashes the tables in the order
    // given, so swapping evals and execs would change the hash. A null types becomes None because
    // "O" needs a real object.
    PyObject* result = PyObject_CallFunction(definition, "O(OO)O(OO)", parser, evals, execs, hosts,
                                             settings, types ? types : Py_None);
    if (!result) return -1;
    if (!PyBytes_Check(result)) {
        PyErr_Format(PyExc_TypeError, "the language's definition hash must be bytes, not '%s'",
                     Py_TYPE(result)->tp_name);
        // The message reads the type's name through result, so result is released only after the
        // exception is formatted.
        Py_DECREF(result);
        return -1;
    }
    // The length is checked before the copy because memcpy below always reads kKeyBytes bytes. On
    // every failure out is left as it was.
    if (PyBytes_GET_SIZE(result) != Py_ssize_t(kKeyBytes)) {
        Py_DECREF(result);
        badDefinitionHash(PyExc_RuntimeError);
        return -1;
    }
    memcpy(out, PyBytes_AS_STRING(result), kKeyBytes);
    Py_DECREF(result);
    return 0;
}

int programKey(const uint8_t hash[kKeyBytes], PyObject* source, uint8_t out[kKeyBytes]) {
    Py_ssize_t length = 0;
    const char* text = convert::strArg(source, "source", &length);
    if (!text) return -1;
    sha256::Hasher h;
    // The hash goes first and has a fixed length, so the source always starts at byte 32 and no
    // separator is needed to tell the two apart.
    h.update(hash, kKeyBytes);
    h.update(text, size_t(length));
    h.finish(out);
    return 0;
}

bool moduleKey(const uint8_t key[kKeyBytes], const void* language, PyObject* path,
               uint8_t out[kKeyBytes]) {
    const char* text = nullptr;
    Py_ssize_t length = 0;
    // Null and None both leave text null, and then nothing is hashed after the address. An empty
    // path adds no bytes either, so it gives the same key as no path.
    if (path && path != Py_None) {
        text = convert::strArg(path, "path", &length);
        if (!text) {
            // The result is a plain bool, so the caller is not told of an exception; one left set
            // would surface later in unrelated Python calls.
            PyErr_Clear();
            return false;
        }
    }
    uint8_t address[8];
    uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(language));
    // Shifting takes the lowest byte first whatever the machine's byte order: 0x1234 gives 0x34,
    // 0x12 and six zero bytes. Widening to 64 bits keeps the field at eight bytes on every
    // platform, so the path always starts at byte 40 of the hashed data.
    for (int i = 0; i < 8; i++) address[i] = uint8_t(a >> (8 * i));
    sha256::Hasher h;
    h.update(key, kKeyBytes);
    h.update(address, sizeof address);
    if (text) h.update(text, size_t(length));
    h.finish(out);
    return true;
}

}  // namespace wuna::driver
