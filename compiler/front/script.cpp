// The front end's stored script: the Python it runs while reading functions, loaded once per
// process and kept.
#include "compiler/front/script.h"

#include "compiler/backend/keys.h"
#include "host/module/settings.h"
#include "wuna/runtime/convert.h"

namespace wuna::front {

namespace {

// source_of(f) gives the source of a function, frozen modules included (inspect cannot read
// those by itself), or raises OSError or TypeError when there is none, and SourceChanged (an
// OSError) when the function's file no longer makes the function's code. def_statements(source)
// parses such a source for the front end and the module scan alike. module_tree(filename,
// lines) gives a file's parsed tree, shared with the module scan.
//
// file_facts(filename, lines, kind, script, compute) keeps what is read from a file (each
// def's extent and the digest of each function's code here, the module scan's verdicts in the
// analyzer) beside compiled code in the cache directory, one small file per fact, named by a
// SHA-256 of the kind, the script that reads it, the interpreter's version and the file's
// text. Every compiled run, and every run that registers semantics, reads the language's
// modules: a later process then reads a few hundred bytes instead of parsing thousands of
// lines. Anything wrong with a stored fact (missing, unreadable, cut short, damaged, another
// key inside) makes it computed again and rewritten.
//
// folded_order(func, elts) gives a list of len(elts) indices, or None when no frozenset of
// func's code holds the display's values.
//
// At run time CPython builds the display by updating an empty set from the frozenset; the
// runtime builds it by inserting the items in the given order into a table sized for all of
// them at once. An order is right when the set it builds has the same size of table and
// iterates as CPython's. The set CPython builds is made here the same way, and its layout is
// read back from its iteration order: the items' slots are found by replaying CPython's probe
// (a run of linear probes from the home slot, then jumps stirred by the hash's high bits) so
// that each item's probe passes only slots that hold items; an item is then inserted after
// every item whose slot its probe passes. Neither the frozenset's iteration order nor the
// order it was filled in will do in general: a probe that jumps from near the table's end can
// put an item in a lower slot than the item it collided with, and the frozenset may have been
// filled more than once (the compiler refills it when merging the code's constants, a .pyc
// refills it in another order). Items equal across types (1 and 1.0) are matched by type too:
// the frozenset holds only the first of them, and the others go after the matched ones. When
// the layout can't be read (a table filled some other way) permutations of the frozenset's
// order are tried; when nothing is found the frozenset's order is the answer for more than
// four items (it is right for the items' order, if not for every later insertion), and there
// is none for fewer.
constexpr char kScript[] = R"PY(
import ast
import heapq
import itertools
import linecache
import marshal
import os
import re
import sys
import threading
import types


def _inspect():
    # inspect costs a process about ten milliseconds to import, and a def whose source the
    # module's tree gives never needs it.
    import inspect
    return inspect


# Per file: the linecache lines last parsed, their tree, and each def's node by its first line
# (its first decorator's line when it has any).
_trees = {}

# Put here by the loader: a function giving the cache directory, or None when there is none;
# and this script's text, which keys the facts it reads. Left as they are, nothing is kept on
# disk.
_cache_directory = None
_SCRIPT_TEXT = ''

# Per (file, kind): the linecache lines the fact was taken for, and the fact.
_facts = {}

# Per file: the linecache lines last scanned, and whether they are numbered as the parser
# numbers them.
_numbered = {}


def file_facts(filename, lines, kind, script, compute):
    # compute() gives the fact (a value marshal writes; never None) or raises, as module_tree
    # does for a file ast can't take; nothing is kept then.
    hit = _facts.get((filename, kind))
    if hit is not None and hit[0] is lines:
        return hit[1]
    directory = _cache_directory() if _cache_directory is not None else None
    key = _facts_key(lines, kind, script) if directory else None
    value = _read_fact(directory, key) if directory else None
    if value is None:
        value = compute()
        if directory:
            _write_fact(directory, key, value)
    _facts[(filename, kind)] = (lines, value)
    return value


def _facts_key(lines, kind, script):
    # This script's own text counts too: it parses the file (module_tree) for every kind.
    parts = [part.encode('utf-8', 'surrogatepass') + b'\0'
             for part in (kind, _SCRIPT_TEXT, script, sys.version)]
    parts.append(''.join(lines).encode('utf-8', 'surrogatepass'))
    return _sha256(b''.join(parts)).hex()


# A facts file: the key's 64 hex digits, the SHA-256 of the rest, then the fact as marshal
# writes it. The digest is checked before marshal reads a byte: a damaged file could otherwise
# make it allocate without bound or give a value of another shape.
_DIGEST = 32


def _read_fact(directory, key):
    path = os.path.join(directory, key + '.facts')
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError:
        return None
    head = len(key) + _DIGEST
    payload = data[head:]
    if data[:len(key)] != key.encode() or data[len(key):head] != _sha256(payload):
        return None
    try:
        value = marshal.loads(payload)
    except Exception:
        return None
    try:
        os.utime(path)  # its last use, which eviction goes by
    except OSError:
        pass
    return value


def _write_fact(directory, key, value):
    # Written whole under a name of this thread's, then renamed into place: a reader finds the
    # old file, the new one, or none. A temporary file left by a writer that died is removed
    # by eviction.
    path = os.path.join(directory, key + '.facts')
    temporary = '%s.%d.%d.tmp' % (path, os.getpid(), threading.get_ident())
    try:
        payload = marshal.dumps(value)
        with open(temporary, 'wb') as f:
            f.write(key.encode() + _sha256(payload) + payload)
        os.replace(temporary, path)
    except (OSError, ValueError):
        try:
            os.unlink(temporary)
        except OSError:
            pass


def def_facts(filename, lines):
    # Each def's name, last line, and its body's first line and column, by the def's first
    # line. The defs are found by line number, which is only right when linecache's entries
    # are the parser's lines (an entry made with str.splitlines also breaks at a form feed):
    # none is given otherwise.
    if not _numbered_as_parsed(filename, lines):
        return {}

    def compute():
        defs = module_tree(filename, lines)[1]
        return {first: (node.name, node.end_lineno, node.body[0].lineno, node.body[0].col_offset)
                for first, node in defs.items()}

    return file_facts(filename, lines, 'defs', _SCRIPT_TEXT, compute)


def module_tree(filename, lines):
    # One parse per file for as long as linecache keeps the same lines: the module scan and
    # the reading of every function defined in the file share it.
    hit = _trees.get(filename)
    if hit is not None and hit[0] is lines:
        return hit[1], hit[2]
    tree = ast.parse(''.join(lines))
    defs = {}
    # The defs are found by line number, which is only right when linecache's entries are the
    # parser's lines (an entry made with str.splitlines also breaks at a form feed).
    if _numbered_as_parsed(filename, lines):
        _find_defs(tree.body, defs)
    _trees[filename] = (lines, tree, defs)
    return tree, defs


def _numbered_as_parsed(filename, lines):
    # Asked once per function read: the answer is kept with the lines it is for, as a scan of
    # a long file costs more than the reading of a function.
    hit = _numbered.get(filename)
    if hit is not None and hit[0] is lines:
        return hit[1]
    answer = _scan_line_breaks(lines)
    _numbered[filename] = (lines, answer)
    return answer


def _scan_line_breaks(lines):
    # Every entry but the last ends with its one newline, and none holds another line break.
    last = len(lines) - 1
    for i, line in enumerate(lines):
        ends = line.endswith('\n')
        if not ends and i < last:
            return False
        inner = line[:-1] if ends else line
        if '\n' in inner or '\r' in inner:
            return False
    return True


_BODIES = ('body', 'orelse', 'finalbody', 'handlers', 'cases')


def _find_defs(body, defs):
    # A def is a statement: only statement lists (and the handlers and cases that hold them)
    # are walked, not the expressions.
    for node in body:
        if type(node) is ast.FunctionDef or type(node) is ast.AsyncFunctionDef:
            first = min([node.lineno] + [d.lineno for d in node.decorator_list])
            defs[first] = node
        for field in _BODIES:
            inner = getattr(node, field, None)
            if type(inner) is list:
                _find_defs(inner, defs)


def _indent(line):
    return len(line) - len(line.lstrip(' \t\f'))


# The lines inspect takes as a def's first line (its own pattern, but for lambdas).
_HEAD = re.compile(r'\s*def\s|\s*async\s+def\s|\s*@')


def _continued(line):
    # Also true of a comment that ends with a backslash, which continues nothing: such a def is
    # left to inspect too.
    return line.rstrip('\r\n').endswith('\\')


def _unwrapped(f):
    # As getsource does: a decorator's wrapper reads as what it wraps. None when the chain of
    # wrappers loops.
    if not hasattr(f, '__wrapped__'):
        return f
    try:
        return _inspect().unwrap(f)
    except ValueError:
        return None


def _file_lines(f, filename):
    # The lines linecache keeps of f's file, read with its module's loader when it has one.
    module = sys.modules.get(getattr(f, '__module__', None))
    module_globals = getattr(module, '__dict__', None) if module is not None else None
    return linecache.getlines(filename, module_globals)


def _def_source(f):
    # inspect.getsource's answer for a function defined by a def statement, or None when this
    # can't tell it for sure. getsource tokenizes the block in Python, a millisecond or more per
    # function; the module's parsed tree gives the same lines: through the def's last statement,
    # then the comments after it indented at least as deep as the body's first line, up to the
    # next line of code.
    f = _unwrapped(f)
    if not isinstance(f, types.FunctionType):
        return None
    code = f.__code__
    filename = code.co_filename
    # getsource takes a file that isn't there only through its module's loader or linecache,
    # and a relative name is not searched for along sys.path
    if not filename.endswith('.py'):
        return None
    if not (os.path.exists(filename) or filename in linecache.cache):
        return None
    linecache.checkcache(filename)
    lines = _file_lines(f, filename)
    first = code.co_firstlineno
    if not lines or first > len(lines):
        return None
    if not _HEAD.match(lines[first - 1]):
        return None
    try:
        found = def_facts(filename, lines).get(first)
    except Exception:  # a file ast can't take (too deep, not Python): inspect decides
        return None
    if found is None or found[0] != code.co_name:
        return None
    last, body_line, body_column = found[1], found[2], found[3]
    # A backslash joins the next line to the block's last line, or the body's first line to
    # the header: where the block ends is then the tokenizer's to say.
    if _continued(lines[last - 1]):
        return None
    if body_line > first and _continued(lines[body_line - 2]):
        return None
    # The body's indentation counts when its first statement starts a line of its own (the
    # block then opens with an indent); a body on the header's line has none.
    start = lines[body_line - 1]
    body_col0 = _indent(start) if body_column == _indent(start) else None
    for i in range(last, len(lines)):
        text = lines[i].lstrip(' \t\f')
        if text.startswith('#'):
            if body_col0 is not None and _indent(lines[i]) >= body_col0:
                last = i + 1
        elif text.strip():
            break
    return ''.join(lines[first - 1:last])


def def_statements(source):
    # The statements of a function's source, parsed with its text unchanged, and how many lines
    # were put above it. Dedenting would change what the function's multi-line strings hold: it
    # takes the margin off their lines too, and empties every line of nothing but spaces, even
    # inside a string. So an indented def (a method, a function defined in another) is parsed
    # as the block of an "if 1:" line: its columns stay the file's, its lines one further down.
    if source[:1] in (' ', '\t'):
        return ast.parse('if 1:\n' + source).body[0].body, 1
    return ast.parse(source).body, 0


class SourceChanged(OSError):
    # The function's file no longer holds the code the function was made from.
    pass


def source_of(f):
    text = _def_source(f)
    if text is None:
        text = _other_source(f)
    _check_made_from(f)
    return text


def _other_source(f):
    try:
        return _inspect().getsource(f)
    except OSError:
        code = getattr(f, '__code__', None)
        name = code.co_filename if code is not None else ''
        if name.startswith('<frozen ') and name.endswith('>'):
            module = sys.modules.get(name[8:-1])
            path = getattr(module, '__file__', None)
            lines = linecache.getlines(path) if path else []
            if len(lines) >= code.co_firstlineno:
                return ''.join(_inspect().getblock(lines[code.co_firstlineno - 1:]))
        raise


def _check_made_from(f):
    # Compiled code is made from the text of the function's file, the python mode runs the
    # function's own code: a file edited after its module was loaded (linecache then gives the
    # new text, shifted lines and all) would make compiled code of another program. The text
    # is held against the code: the file is compiled as the import compiled it, and the code
    # it makes at the function's first line, under its name, must be the function's.
    # SourceChanged when it isn't; nothing is checked of a file that isn't there, or that
    # doesn't compile.
    f = _unwrapped(f)
    code = getattr(f, '__code__', None)
    if type(code) is not types.CodeType:
        return
    filename = code.co_filename
    if not filename.endswith('.py') or not os.path.exists(filename):
        return
    lines = _file_lines(f, filename)
    if not lines:
        return
    try:
        made = code_facts(filename, lines)
    except Exception:
        return
    digest = made.get((code.co_firstlineno, code.co_name), b'')
    if digest is None:  # two functions of one name begin on that line: either may be it
        return
    if digest != _code_digest(code):
        raise SourceChanged('%s changed after %s() was made' % (filename, code.co_name))


def code_facts(filename, lines):
    # The digest of every function the file's text makes, by (first line, name); None where
    # two of one name begin on one line. The optimisation level counts: -O drops asserts.
    def compute():
        top = compile(''.join(lines), filename, 'exec', dont_inherit=True)
        made = {}
        work = [top]
        while work:
            for k in work.pop().co_consts:
                if type(k) is types.CodeType:
                    key = (k.co_firstlineno, k.co_name)
                    digest = _code_digest(k)
                    made[key] = digest if made.get(key, digest) == digest else None
                    work.append(k)
        return made

    kind = 'code %d' % sys.flags.optimize
    return file_facts(filename, lines, kind, _SCRIPT_TEXT, compute)


def _code_digest(code):
    # What the code does, not where it stands: line numbers are left out, and so is the file's
    # name. A nested function counts by its own digest. Taken of reprs, not of marshal's
    # bytes, which depend on how many references the objects have.
    what = (code.co_code, code.co_names, code.co_varnames, code.co_freevars, code.co_cellvars,
            code.co_flags, code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount,
            tuple(_const_key(k) for k in code.co_consts))
    return _sha256(repr(what).encode('utf-8', 'surrogatepass'))


def _const_key(k):
    # A frozenset iterates in the order it was filled, which a .pyc may change: its items go
    # in sorted.
    t = type(k)
    if t is types.CodeType:
        return _code_digest(k)
    if t is frozenset:
        return ('frozenset', sorted(repr(_const_key(i)) for i in k))
    if t is tuple:
        return ('tuple', tuple(_const_key(i) for i in k))
    return (t.__name__, k)


def _frozensets(code):
    for c in code.co_consts:
        if isinstance(c, frozenset):
            yield c
        elif hasattr(c, "co_consts"):
            yield from _frozensets(c)


def _same(a, b):
    return len(a) == len(b) and all(type(x) is type(y) and x == y for x, y in zip(a, b))


def _match(live, vals):
    used = set()
    first = []
    for x in live:
        for i, v in enumerate(vals):
            if i not in used and type(v) is type(x) and v == x:
                used.add(i)
                first.append(i)
                break
        else:
            return None
    return first


def _built(vals, order):
    s = set()
    s.update(dict.fromkeys(vals[i] for i in order))
    return s


_MOST_TRIED = 5040
_MOST_STEPS = 100000
_LINEAR_PROBES = 9
_PERTURB_SHIFT = 5
_WORD = (1 << sys.hash_info.width) - 1
# Two pointers; sys.maxsize is the pointer-sized index type's, which spares every process
# the struct import.
_ENTRY = 2 * ((sys.maxsize.bit_length() + 1) // 8)
_SMALL_TABLE = 8


def _mask(s):
    # The table of a set is its object's size beyond an empty set's, or the small table inside.
    extra = sys.getsizeof(s) - sys.getsizeof(set())
    return (extra // _ENTRY if extra else _SMALL_TABLE) - 1


def _probes(h, mask):
    # The slots CPython's set looks at for hash h, in order, without end.
    perturb = h & _WORD
    i = perturb & mask
    while True:
        if i + _LINEAR_PROBES <= mask:
            yield from range(i, i + _LINEAR_PROBES + 1)
        else:
            yield i
        perturb >>= _PERTURB_SHIFT
        i = (i * 5 + 1 + perturb) & mask


def _choices(h, mask, owner, need, last, left):
    # The slots above last an item of hash h can take when the slots up to last are filled as
    # owner says, need holds the slots above last later items must fill, and left items come
    # after it: each with the slots its probe passes first, all of which must hold items.
    bound = min(need) if need else mask + 1
    passed = []
    low = mask + 1
    found = []
    for s in _probes(h, mask):
        if s in owner:
            passed.append(s)
            continue
        if s <= last:
            return found  # this slot stays empty: the probe would end there
        if s < low and s <= bound:
            later = {t for t in passed if t not in owner}
            if len((later | need) - {s}) <= left:
                found.append((s, list(passed)))
        low = min(low, s)
        if low <= last + 1:
            return found  # every slot a later choice could take is passed
        passed.append(s)


def _before(passes, owner):
    # An insertion order in which each item comes after the items in the slots its probe
    # passes, items in slot order where free to; None when they wait on each other.
    n = len(passes)
    after = [[] for _ in range(n)]
    waits = [0] * n
    for k, passed in enumerate(passes):
        for j in {owner[s] for s in passed}:
            after[j].append(k)
            waits[k] += 1
    ready = [k for k in range(n) if not waits[k]]
    heapq.heapify(ready)
    order = []
    while ready:
        k = heapq.heappop(ready)
        order.append(k)
        for m in after[k]:
            waits[m] -= 1
            if not waits[m]:
                heapq.heappush(ready, m)
    return order if len(order) == n else None


def _filling(live, mask):
    # An order of indices into live (a table's items in slot order) whose insertion into an
    # empty table of mask + 1 slots lays the items out as that table, or None. The items get
    # rising slots in live's order, each on its probe, a search that backs up when a choice
    # leaves no slot for a later item; explicit frames keep a long display off the stack.
    n = len(live)
    hashes = [hash(x) for x in live]
    owner = {}
    need = set()
    passes = [None] * n
    undo = []
    frames = [iter(_choices(hashes[0], mask, owner, need, -1, n - 1))]
    steps = 0
    while frames:
        k = len(frames) - 1
        if len(undo) > k:
            s, added, needed = undo.pop()
            del owner[s]
            need -= added
            if needed:
                need.add(s)
        choice = next(frames[-1], None)
        if choice is None:
            frames.pop()
            continue
        steps += 1
        if steps > _MOST_STEPS:
            return None
        s, passed = choice
        added = {t for t in passed if t not in owner} - need
        needed = s in need
        need |= added
        need.discard(s)
        owner[s] = k
        passes[k] = passed
        undo.append((s, added, needed))
        if k + 1 < n:
            frames.append(iter(_choices(hashes[k + 1], mask, owner, need, s, n - k - 2)))
            continue
        if not need:
            order = _before(passes, owner)
            if order is not None:
                return order
    return None


def _candidates(vals, target, first):
    # The order read from the layout of the set CPython builds, then the fallbacks.
    built = list(target)
    inorder = _match(built, vals)
    if inorder is not None:
        order = _filling(built, _mask(target))
        if order is not None:
            yield [inorder[k] for k in order]
    yield first
    yield from itertools.islice(itertools.permutations(first), _MOST_TRIED)


def folded_order(func, elts):
    vals = [ast.literal_eval(e) for e in elts]
    want = frozenset(vals)
    for c in _frozensets(func.__code__):
        if c != want:
            continue
        live = list(c)
        first = _match(live, vals)
        if first is None:
            continue
        rest = [i for i in range(len(vals)) if i not in first]
        target = set()
        target.update(c)
        built = list(target)
        for t in _candidates(vals, target, first):
            s = _built(vals, list(t) + rest)
            if _same(list(s), built) and sys.getsizeof(s) == sys.getsizeof(target):
                return list(t) + rest
        if len(first) > 4:
            return first + rest
    return None
)PY";

PyObject* scriptGlobals = nullptr;  // kept for the life of the process

// _cache_directory() for the script: the cache directory's path, or None when there is none.
PyObject* cacheDirectory(PyObject*, PyObject*) {
    const char* directory = settings::cacheDirectory();
    if (!directory) Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefault(directory);
}

PyMethodDef cacheDirectoryDef = {"_cache_directory", cacheDirectory, METH_NOARGS, nullptr};

// What the script is given besides its text: the cache directory, the SHA-256 digest and the
// text that keys its facts. 0, or -1 with a Python exception.
int furnish(PyObject* globals) {
    PyObject* fn = PyCFunction_New(&cacheDirectoryDef, nullptr);
    if (!fn) return -1;
    int rc = PyDict_SetItemString(globals, "_cache_directory", fn);
    Py_DECREF(fn);
    if (rc < 0) return -1;
    fn = driver::newSha256Function();
    if (!fn) return -1;
    rc = PyDict_SetItemString(globals, "_sha256", fn);
    Py_DECREF(fn);
    if (rc < 0) return -1;
    return setScriptText(globals, kScript);
}

}  // namespace

int setScriptText(PyObject* globals, const char* text) {
    PyObject* value = PyUnicode_FromString(text);
    if (!value) return -1;
    int rc = PyDict_SetItemString(globals, "_SCRIPT_TEXT", value);
    Py_DECREF(value);
    return rc;
}

PyObject* storedScript() {
    if (scriptGlobals) return scriptGlobals;
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_DECREF(globals);
        return nullptr;
    }
    PyObject* code = convert::scriptCode(kScript);
    PyObject* result = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(code);
    if (!result) {
        Py_DECREF(globals);
        return nullptr;
    }
    Py_DECREF(result);
    // Running the script ran Python code, which may have read a function and so set the slot.
    if (scriptGlobals) {
        Py_DECREF(globals);
        return scriptGlobals;
    }
    if (furnish(globals) < 0) {
        Py_DECREF(globals);
        return nullptr;
    }
    scriptGlobals = globals;
    return scriptGlobals;
}

PyObject* scriptFunction(const char* name) {
    PyObject* globals = storedScript();
    if (!globals) return nullptr;
    PyObject* fn = PyDict_GetItemString(globals, name);
    if (!fn)
        PyErr_Format(PyExc_RuntimeError, "wuna: the front end's script has no %s (a wuna bug)",
                     name);
    return fn;
}

}  // namespace wuna::front
