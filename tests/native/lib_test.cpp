// wn_lib against the running interpreter: bytes(), bytes.fromhex, int.from_bytes, struct
// packing (sizes in every mode, the formats left to Python), crc32 and adler32, and the OS
// operations in a temporary directory - the same value, or the same exception type and text,
// and the Python function called only where the native path declines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/native/differential.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/helpers/lib.h"
#include "wuna/runtime/helpers/osio.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using helpers::LibCode;
using testing_support::eval;
using testing_support::run;
using value::Value;

// Which side must have done the work. check() compares it with the number of calls the counting
// wrappers recorded: none for native, exactly one for python.
enum class Path { native, python };
constexpr Path N = Path::native;
constexpr Path P = Path::python;

// One call to compare. The args are Python expressions, not values: check() converts each to a
// native value and also pastes the same text into the Python call, so an expression must give
// equal results when evaluated twice.
struct LibCase {
    LibCode code;
    std::vector<const char*> args;
    Path path;
    // 0 or 1 stands for signed=False or signed=True of int.from_bytes. With the default, check()
    // calls the plain function without that keyword.
    int32_t flag = helpers::kNoSignedKeyword;
};

// The Python function of each code, as the code generator would find it.
constexpr const char* kFunctions[helpers::kLibCodes] = {
    "bytes",
    "bytes.fromhex",
    "int.from_bytes",
    "struct.unpack",
    "struct.unpack_from",
    "struct.pack",
    "zlib.crc32",
    "zlib.adler32",
    "len",
    "os.getenv",
    "os.getcwd",
    "os.path.isfile",
    "os.path.isdir",
    "os.path.exists",
    "os.path.realpath",
    "read_text",
    "read_bytes",
    "sys.stdin.read",
    "write_text",
    "os.makedirs",
    "os.chmod",
    "os.path.getsize",
    "os.replace",
    "time.time",
};

// The object the code generator passes with a call, where it is not the function above: the
// file operations pass open itself, which the runtime calls with the operation's mode and
// keywords for a path it does not take natively.
const char* passedFor(int32_t code) {
    // A null result tells SetUp to wrap the kFunctions entry of the same code instead. open needs
    // counting_keywords, whose wrapper forwards keywords and records only the positional
    // arguments.
    switch (LibCode(code)) {
    case LibCode::readText:
    case LibCode::readBytes:
    case LibCode::writeText: return "counting_keywords(open)";
    default: return nullptr;
    }
}

// Holds the table of Python functions that wn_lib may fall back on, each wrapped so that its calls
// are counted, and a temporary directory that Python code knows as tmp.
class Lib : public testing_support::Differential {
protected:
    void SetUp() override {
        Differential::SetUp();
        // These definitions must run before the table is filled, because kFunctions names
        // read_text, read_bytes and write_text, and passedFor names counting_keywords. tmp is
        // resolved once here, so paths built on it have no symbolic link in their leading part.
        run("import os, struct, sys, tempfile, time, zlib\n"
            "def read_text(p):\n"
            "    with open(p, encoding='utf-8') as f:\n"
            "        return f.read()\n"
            "def read_bytes(p):\n"
            "    with open(p, 'rb') as f:\n"
            "        return f.read()\n"
            "def write_text(p, t):\n"
            "    with open(p, 'w', encoding='utf-8') as f:\n"
            "        return f.write(t)\n"
            "def counting_keywords(fn):\n"
            "    def call(*args, **keywords):\n"
            "        calls.append(args)\n"
            "        return fn(*args, **keywords)\n"
            "    return call\n"
            "def signed(fn, flag):\n"
            "    return lambda *a: fn(*a, signed=bool(flag))\n"
            "tmp = os.path.realpath(tempfile.mkdtemp())\n");
        // The index is the LibCode itself, so kFunctions must stay in the order of that enum. A
        // new code needs its entry at the same position, or calls would fall back on the wrong
        // function.
        for (int32_t i = 0; i < helpers::kLibCodes; i++)
            functions[i] = passedFor(i) ? eval(passedFor(i)) : counting(kFunctions[i]);
        table = {functions, helpers::kLibCodes};
        // The context keeps a pointer to the member, not a copy, so table and functions have to
        // live as long as calls are made through ctx.
        ctx.moduleObjects = &table;
        // Reading the count also starts it again, which check() relies on when it expects exactly
        // one call in every Python case. The result is dropped here so that the first case starts
        // from zero.
        pythonCalls();
    }
    // The directory is removed while the namespace with tmp is still usable, and the base class is
    // torn down last. The array starts out null, so Py_XDECREF also copes with a SetUp that
    // stopped halfway.
    void TearDown() override {
        run("import shutil\nshutil.rmtree(tmp, ignore_errors=True)\n");
        for (PyObject* f : functions) Py_XDECREF(f);
        Differential::TearDown();
    }

    // Evaluates a Python expression and converts the result to a native value, which the caller
    // must release with value::decref. The second argument of convert tells it whether this
    // function holds the only reference to the object.
    Value nativeOf(const std::string& expression) {
        PyObject* o = eval(expression);
        Value v = Value::none();
        EXPECT_EQ(convert::convert(o, Py_REFCNT(o) == 1, &v), 0) << expression;
        Py_XDECREF(o);
        return v;
    }

    // The native outcome of the call against Python's (the real function, called after).
    void check(const LibCase& c) {
        std::string label = testing_support::callText(kFunctions[int32_t(c.code)], c.args);
        std::vector<Value> argv;
        for (const char* a : c.args) argv.push_back(nativeOf(a));
        Value out = Value::none();
        // The code is passed twice: once as the operation and once as the index of its function in
        // ctx's table. The two are equal here because SetUp fills the table in LibCode order.
        bool ok = wn_lib(&ctx, 5, int32_t(c.code), int32_t(c.code), argv.data(),
                         int64_t(argv.size()), c.flag, &out);
        // The count is taken straight after the native call, so it covers this case alone. The
        // comparison call below uses the plain Python function, which is not counted.
        size_t calls = pythonCalls();
        if (c.path == N) {
            EXPECT_EQ(calls, 0u) << label << " went to Python";
        } else {
            // A fallback still has its outcome compared below, so an exception raised by the
            // Python function has to come through wn_lib unchanged.
            EXPECT_EQ(calls, 1u) << label << " was done natively";
        }
        std::string fn = std::string("(") + kFunctions[int32_t(c.code)] + ")";
        // signed() binds the keyword first, so flag 1 gives the text signed(int.from_bytes,
        // 1)(b'...', 'big', ), which calls int.from_bytes with signed=True.
        if (c.flag != helpers::kNoSignedKeyword)
            fn = "signed(" + std::string(kFunctions[int32_t(c.code)]) + ", " +
                 std::to_string(c.flag) + ")";
        std::string call = fn + "(";
        // Every argument is followed by a comma, the last one too; Python accepts that in a call,
        // and a case without arguments gives a plain ().
        for (size_t i = 0; i < c.args.size(); i++) call += std::string(c.args[i]) + ", ";
        call += ")";
        // A null result is a normal outcome here: Python raised, and the pending exception is what
        // the native failure is compared with.
        PyObject* expected = PyRun_String(call.c_str(), Py_eval_input,
                                          testing_support::namespaceDict(),
                                          testing_support::namespaceDict());
        expectOutcome(label, ok, out, expected, true);
        for (Value v : argv) value::decref(v);
    }

    // Cases run in the order listed and share one temporary directory, so a later case may read
    // what an earlier one wrote.
    void checkAll(const std::vector<LibCase>& cases) {
        for (const LibCase& c : cases) check(c);
    }

    // The native outcome only (for operations that change the file system).
    bool call(LibCode code, const std::vector<const char*>& args, Value* out) {
        std::vector<Value> argv;
        for (const char* a : args) argv.push_back(nativeOf(a));
        // Unlike check(), this compares nothing and leaves the call count alone. After a false
        // return the failure stays recorded in ctx until expectFailureOf() or clearError() removes
        // it.
        bool ok = wn_lib(&ctx, 5, int32_t(code), int32_t(code), argv.data(), int64_t(argv.size()),
                         helpers::kNoSignedKeyword, out);
        for (Value v : argv) value::decref(v);
        return ok;
    }

    // The failure recorded against Python's exception of a statement.
    void expectFailureOf(const std::string& statement, const std::string& label) {
        // The text is evaluated with Py_eval_input, so it must be an expression such as a call,
        // not an assignment or a with block. It runs after the native attempt and has to fail on
        // the same file system state.
        PyObject* r = PyRun_String(statement.c_str(), Py_eval_input,
                                   testing_support::namespaceDict(),
                                   testing_support::namespaceDict());
        // ASSERT leaves only this helper, not the calling test. When Python does fail, its
        // exception stays pending for expectPythonError to compare with the one in ctx.
        ASSERT_EQ(r, nullptr) << label << ": Python did not fail";
        testing_support::expectPythonError(&ctx, label, false, Value::none());
        helpers::clearError(&ctx);
    }

    // Owned references, indexed by LibCode and released in TearDown.
    PyObject* functions[helpers::kLibCodes] = {};
    helpers::ObjectTable table{};
};

// bytes() takes a count, a list of values 0 to 255, or bytes; -1, 256 and a str without an
// encoding are left to Python for its exception. In fromhex, spaces may stand between pairs of
// digits, as in '0a ff 10', but '0 a' splits a pair and 'abc' has an odd digit, so both go to
// Python.
TEST_F(Lib, BytesFromhexAndFromBytes) {
    // The bytes ff fe read big-endian give 65534, or -2 when signed, and 65279 when read
    // little-endian and unsigned. 80 followed by fifteen zero bytes is -2**127, the least signed
    // 128-bit value, and stays native. Sixteen ff bytes unsigned are 2**128 - 1, beyond that
    // range, and seventeen bytes are too long even though their value is 0.
    checkAll({
        {LibCode::bytes, {}, N},
        {LibCode::bytes, {"3"}, N},
        {LibCode::bytes, {"-1"}, P},
        {LibCode::bytes, {"[1, 255]"}, N},
        {LibCode::bytes, {"[1, 256]"}, P},
        {LibCode::bytes, {"b'xy'"}, N},
        {LibCode::bytes, {"'ab'"}, P},
        {LibCode::bytesFromhex, {"'0a ff 10'"}, N},
        {LibCode::bytesFromhex, {"''"}, N},
        {LibCode::bytesFromhex, {"'0 a'"}, P},
        {LibCode::bytesFromhex, {"'abc'"}, P},
        {LibCode::intFromBytes, {"b'\\xff\\xfe'", "'big'"}, N},
        {LibCode::intFromBytes, {"b'\\xff\\xfe'", "'big'"}, N, 1},
        {LibCode::intFromBytes, {"b'\\xff\\xfe'", "'little'"}, N, 0},
        {LibCode::intFromBytes, {"b''", "'little'"}, N, 1},
        {LibCode::intFromBytes, {"b'\\x80' + bytes(15)", "'big'"}, N, 1},
        {LibCode::intFromBytes, {"b'\\xff' * 16", "'big'"}, P},
        {LibCode::intFromBytes, {"bytes(17)", "'big'"}, P},
        {LibCode::intFromBytes, {"b'\\x01'", "'middle'"}, P},
    });
    // Without a byte order: big from 3.11 on, Python's error on 3.10.
    checkAll({{LibCode::intFromBytes, {"b'\\x01\\x02'"}, PY_MINOR_VERSION >= 11 ? N : P}});
}

// Native mode aligns each item: in @bi the int starts at offset 4, giving 8, while the other
// prefixes pack it at offset 1, giving 5. The end is not padded unless a zero count asks for it:
// lh0l is 8 + 2 and then rounded up to 16 for the alignment of a long. A plain l takes 8 bytes,
// but 4 in the standard sizes of <.
TEST_F(Lib, StructSizesInEveryMode) {
    struct Sized {
        const char* format;
        uint64_t size;
    } sizes[] = {{"@bi", 8}, {"=bi", 5}, {"<bi", 5}, {">bi", 5}, {"!bi", 5},
                 {"l", 8},   {"<l", 4},  {"@lhl", 24}, {"lh0l", 16}, {"", 0},
                 {"<", 0},   {"3s i", 8}, {"@?d", 16}, {"=?d", 9}};
    for (const Sized& s : sizes) {
        size_t items = 0;
        uint64_t size = 0;
        bool big = false;
        // Null and 0 are passed for the two arguments in the middle, and the call must still
        // report the total size of the format. An empty format, or a prefix alone, is valid and
        // has size 0.
        ASSERT_TRUE(helpers::structItems(reinterpret_cast<const uint8_t*>(s.format),
                                         std::strlen(s.format), nullptr, 0, &items, &size, &big))
            << s.format;
        EXPECT_EQ(size, s.size) << s.format;
        // Python is asked for the size as well, so a mistaken number in the table above shows up
        // as a disagreement with calcsize.
        PyObject* py = eval(std::string("struct.calcsize('") + s.format + "')");
        EXPECT_EQ(PyLong_AsLong(py), long(s.size)) << s.format;
        Py_XDECREF(py);
    }
    // False means that the native path declines, not that the format is wrong. Python accepts e,
    // p, P and n, while a count parted from its letter, a count without a letter and a count that
    // overflows are errors there too.
    const char* invalid[] = {"e", "3 i", "i3", "p", "P", "n", "99999999999999999999999i"};
    for (const char* f : invalid) {
        size_t items = 0;
        uint64_t size = 0;
        bool big = false;
        EXPECT_FALSE(helpers::structItems(reinterpret_cast<const uint8_t*>(f), std::strlen(f),
                                          nullptr, 0, &items, &size, &big))
            << f;
    }
}

// Packing goes to Python when a value does not fit: 1e39 is above the largest float, though
// infinity packs, and 256 or -1 is no B. 2**64 - 1 is valid for Q but exceeds a signed 64-bit
// integer, so it is also left to Python. '3s' fills b'ab' up with a zero byte, '2x' takes no value
// at all, and ? turns 5 into true.
TEST_F(Lib, StructPackAndUnpack) {
    // Unpacking needs exactly the size of the format, so one byte or five for '<i' is Python's
    // error. '>hHbB?c' reads its eight bytes as -32768, 65535, -128, 128, True and b'z'.
    // unpack_from only needs enough bytes after the offset: '<h' at offset 1 reads 01 02 as 513,
    // while offset 2 leaves a single byte and fails.
    checkAll({
        {LibCode::structPack, {"'<i'", "-2"}, N},
        {LibCode::structPack, {"'>i'", "-2"}, N},
        {LibCode::structPack, {"'!H'", "65535"}, N},
        {LibCode::structPack, {"'@bi'", "1", "2"}, N},
        {LibCode::structPack, {"'3s'", "b'ab'"}, N},
        {LibCode::structPack, {"'2x'"}, N},
        {LibCode::structPack, {"'<?cfd'", "5", "b'z'", "1.5", "-2"}, N},
        {LibCode::structPack, {"'f'", "float('inf')"}, N},
        {LibCode::structPack, {"'f'", "1e39"}, P},
        {LibCode::structPack, {"'B'", "256"}, P},
        {LibCode::structPack, {"'B'", "-1"}, P},
        {LibCode::structPack, {"'<q'", "-2**63"}, N},
        {LibCode::structPack, {"'<Q'", "2**64 - 1"}, P},
        {LibCode::structPack, {"'ii'", "1"}, P},
        {LibCode::structPack, {"'e'", "1.0"}, P},
        {LibCode::structUnpack, {"'<i'", "b'\\xfe\\xff\\xff\\xff'"}, N},
        {LibCode::structUnpack, {"'L'", "b'\\xff' * 8"}, N},
        {LibCode::structUnpack, {"'0s'", "b''"}, N},
        {LibCode::structUnpack, {"'>hHbB?c'", "b'\\x80\\x00\\xff\\xff\\x80\\x80\\x02z'"}, N},
        {LibCode::structUnpack, {"'<fd'", "struct.pack('<fd', 0.1, 0.1)"}, N},
        {LibCode::structUnpack, {"'<i'", "b'\\x00'"}, P},
        {LibCode::structUnpack, {"'<i'", "b'\\x00' * 5"}, P},
        {LibCode::structUnpackFrom, {"'<h'", "b'\\x00\\x01\\x02'", "1"}, N},
        {LibCode::structUnpackFrom, {"'<h'", "b'\\x00\\x01\\x02'", "2"}, P},
        {LibCode::structUnpackFrom, {"'<h'", "b'\\x00\\x01\\x02'"}, N},
    });
}

// The second argument continues an earlier checksum, so crc32(b'world', crc32(b'hello ')) equals
// the checksum of b'hello world'. A start value of 2**40 + 7 counts only by its low 32 bits, that
// is as 7. The 20000 ff bytes make the adler32 sums large enough to need reducing modulo 65521
// along the way.
TEST_F(Lib, Checksums) {
    checkAll({
        {LibCode::crc32, {"b''"}, N},
        {LibCode::crc32, {"b'hello world'"}, N},
        {LibCode::crc32, {"b'world'", "zlib.crc32(b'hello ')"}, N},
        {LibCode::crc32, {"bytes(range(256)) * 40"}, N},
        {LibCode::crc32, {"b'x'", "2**40 + 7"}, N},
        {LibCode::crc32, {"'text'"}, P},
        {LibCode::adler32, {"b''", "5"}, N},
        {LibCode::adler32, {"b'hello world'"}, N},
        {LibCode::adler32, {"b'\\xff' * 20000"}, N},
        {LibCode::adler32, {"b'abc'", "zlib.adler32(b'xyz')"}, N},
    });
}

TEST_F(Lib, EnvironmentAndPathKinds) {
    // Assigning to os.environ also sets the variable in the process, which is how native code gets
    // to see it. environb can store a value that is not UTF-8.
    run("os.environ['WUNA_LIB_TEST'] = 'v\\u00e9'\n"
        "os.environb[b'WUNA_LIB_BAD'] = b'a\\xffb'\n"
        "open(os.path.join(tmp, 'f.txt'), 'w').close()\n");
    // The cases hold plain pointers into this string, so it must stay alive and unchanged until
    // checkAll returns.
    std::string tmpFile = "os.path.join(tmp, 'f.txt')";
    // A path with a zero byte simply does not exist for exists(), which answers natively, but
    // realpath, getenv and getsize leave it to Python to raise. realpath does not need the path to
    // exist: x is missing and tmp/x/../y still becomes tmp/y. A missing file in getsize is a
    // native failure with Python's exception, not a fallback.
    checkAll({
        {LibCode::getenv, {"'WUNA_LIB_TEST'"}, N},
        {LibCode::getenv, {"'WUNA_LIB_UNSET'"}, N},
        {LibCode::getenv, {"'WUNA_LIB_UNSET'", "'dflt'"}, N},
        // Not UTF-8: Python's own function, with its surrogate escapes.
        {LibCode::getenv, {"'WUNA_LIB_BAD'"}, P},
        {LibCode::getcwd, {}, N},
        {LibCode::isfile, {tmpFile.c_str()}, N},
        {LibCode::isfile, {"tmp"}, N},
        {LibCode::isdir, {"tmp"}, N},
        {LibCode::exists, {"tmp + '/missing'"}, N},
        {LibCode::exists, {"'a\\x00b'"}, N},
        {LibCode::isfile, {"os.fsencode(tmp)"}, P},
        {LibCode::realpath, {"tmp + '/x/../y'"}, N},
        {LibCode::realpath, {"tmp + '/f.txt/./'"}, N},
        {LibCode::realpath, {"'relative/x/..'"}, N},
        {LibCode::realpath, {"'a\\x00b'"}, P},
        {LibCode::getenv, {"'A\\x00B'"}, P},
        {LibCode::getsize, {tmpFile.c_str()}, N},
        {LibCode::getsize, {"tmp + '/missing'"}, N},
        {LibCode::getsize, {"'a\\x00b'"}, P},
    });
}

TEST_F(Lib, FilesInATemporaryDirectory) {
    // crlf.txt mixes all three line endings. The next three files break UTF-8 in different ways: a
    // byte that starts nothing, a sequence cut off by the end of the file, and a sequence followed
    // by a byte that does not continue it.
    run("with open(os.path.join(tmp, 'crlf.txt'), 'wb') as f: f.write(b'a\\r\\nb\\rc\\n')\n"
        "with open(os.path.join(tmp, 'bad.txt'), 'wb') as f: f.write(b'a\\xffb')\n"
        "with open(os.path.join(tmp, 'cut.txt'), 'wb') as f: f.write(b'\\xe2\\x82')\n"
        "with open(os.path.join(tmp, 'cont.txt'), 'wb') as f: f.write(b'x\\xe2\\x28')\n"
        "open(os.path.join(tmp, 'empty'), 'w').close()\n"
        "import pathlib\n");
    // Read as text, crlf.txt gives a\nb\nc\n, while readBytes keeps every byte. Missing files,
    // directories and decoding errors fail natively with Python's exceptions. The last two cases
    // read p.txt and q.txt, which the write cases just before them create, so their order matters.
    checkAll({
        {LibCode::readText, {"os.path.join(tmp, 'crlf.txt')"}, N},
        {LibCode::readBytes, {"os.path.join(tmp, 'crlf.txt')"}, N},
        {LibCode::readText, {"os.path.join(tmp, 'empty')"}, N},
        {LibCode::readBytes, {"os.path.join(tmp, 'empty')"}, N},
        {LibCode::readText, {"os.path.join(tmp, 'missing')"}, N},
        {LibCode::readText, {"tmp"}, N},
        {LibCode::readText, {"os.path.join(tmp, 'bad.txt')"}, N},
        {LibCode::readText, {"os.path.join(tmp, 'cut.txt')"}, N},
        {LibCode::readText, {"os.path.join(tmp, 'cont.txt')"}, N},
        {LibCode::readBytes, {"'a\\x00b'"}, P},
        // Paths of other kinds are the Python function's, as open() takes them.
        {LibCode::readText, {"pathlib.Path(tmp, 'crlf.txt')"}, P},
        {LibCode::readBytes, {"os.fsencode(os.path.join(tmp, 'crlf.txt'))"}, P},
        {LibCode::readText, {"None"}, P},
        {LibCode::writeText, {"pathlib.Path(tmp, 'p.txt')", "'a\\nb'"}, P},
        {LibCode::writeText, {"os.fsencode(os.path.join(tmp, 'q.txt'))", "'\\u00e9'"}, P},
        {LibCode::readText, {"pathlib.Path(tmp, 'p.txt')"}, P},
        {LibCode::readBytes, {"os.fsencode(os.path.join(tmp, 'q.txt'))"}, P},
    });
}

TEST_F(Lib, ReadingKeepsLineEndingsWhenAskedTo) {
    run("with open(os.path.join(tmp, 'crlf.txt'), 'wb') as f: f.write(b'a\\r\\nb\\rc')\n");
    Value path = nativeOf("os.path.join(tmp, 'crlf.txt')");
    Value out = Value::none();
    // The argument before &out is the flag; 1 makes readText keep the line endings, which the same
    // file loses under the default flag. 15 is the index of read_text in the function table.
    ASSERT_TRUE(wn_lib(&ctx, 1, int32_t(LibCode::readText), 15, &path, 1, 1, &out));
    EXPECT_EQ(out.as<value::Str>()->text(), "a\r\nb\rc");
    value::decref(out);
    value::decref(path);
}

// The end position covers only the bytes that could belong to one sequence. After e2 the byte 28
// cannot follow, so the error is 1 to 2 and leaves 28 out; f0 9f 98 is a good beginning cut short,
// so all three bytes count. ed a0 would start a surrogate, so a0 is already refused and only ed is
// covered.
TEST_F(Lib, DecodeErrorsCarryPythonsPositions) {
    struct Bad {
        const char* bytes;
        int64_t start;
        int64_t end;
        const char* reason;
    } cases[] = {{"b'a\\xffb'", 1, 2, "invalid start byte"},
                 {"b'\\xe2\\x82'", 0, 2, "unexpected end of data"},
                 {"b'x\\xe2\\x28'", 1, 2, "invalid continuation byte"},
                 {"b'\\xf0\\x9f\\x98'", 0, 3, "unexpected end of data"},
                 {"b'\\xed\\xa0\\x80'", 0, 1, "invalid continuation byte"}};
    for (const Bad& b : cases) {
        PyObject* data = eval(b.bytes);
        const char* raw = PyBytes_AS_STRING(data);
        // The interpreter decodes the bytes first, so the positions in the table are checked
        // against Python before the native ones are checked against Python.
        PyObject* r = PyUnicode_DecodeUTF8(raw, PyBytes_GET_SIZE(data), nullptr);
        ASSERT_EQ(r, nullptr);
        PyObject *type, *error, *tb;
        // The exception is taken off the interpreter while the native functions run, and put back
        // below for the comparison. It must be normalized because the position getters need an
        // exception object, and a fetched one may not be created yet.
        PyErr_Fetch(&type, &error, &tb);
        PyErr_NormalizeException(&type, &error, &tb);
        Py_ssize_t start = 0, end = 0;
        PyUnicodeDecodeError_GetStart(error, &start);
        PyUnicodeDecodeError_GetEnd(error, &end);
        EXPECT_EQ(start, b.start) << b.bytes;
        EXPECT_EQ(end, b.end) << b.bytes;
        helpers::Utf8Error mine{};
        const auto* bytes = reinterpret_cast<const uint8_t*>(raw);
        size_t length = size_t(PyBytes_GET_SIZE(data));
        EXPECT_FALSE(helpers::checkUtf8(bytes, length, &mine));
        EXPECT_EQ(int64_t(mine.start), start) << b.bytes;
        EXPECT_EQ(int64_t(mine.end), end) << b.bytes;
        EXPECT_STREQ(mine.reason, b.reason);
        Value out = Value::none();
        // checkUtf8 only reports the position; textResult must turn the same bytes into a failure
        // recorded in ctx.
        EXPECT_FALSE(helpers::textResult(&ctx, 1, bytes, length, true, &out));
        // This hands the three references back to the interpreter, so they are not released here.
        PyErr_Restore(type, error, tb);
        testing_support::expectPythonError(&ctx, b.bytes, false, out);
        helpers::clearError(&ctx);
        // raw and bytes point into data, so it can only be released after the last native call.
        Py_DECREF(data);
    }
}

TEST_F(Lib, MakedirsWritesReplacesAndModes) {
    Value out = Value::none();
    // a/b/c with a trailing slash makes all three; again fails; with exist_ok succeeds.
    ASSERT_TRUE(call(LibCode::makedirs, {"os.path.join(tmp, 'a/b/c/')"}, &out)) << failureText();
    PyObject* made = eval("os.path.isdir(os.path.join(tmp, 'a/b/c'))");
    EXPECT_EQ(made, Py_True);
    Py_XDECREF(made);
    // Without the third argument an existing directory is an error, as with Python's default
    // exist_ok=False.
    EXPECT_FALSE(call(LibCode::makedirs, {"os.path.join(tmp, 'a/b/c/')"}, &out));
    expectFailureOf("os.makedirs(os.path.join(tmp, 'a/b/c/'))", "makedirs twice");
    ASSERT_TRUE(call(LibCode::makedirs, {"os.path.join(tmp, 'a/b/c')", "0o777", "True"}, &out));
    run("open(os.path.join(tmp, 'plain'), 'w').close()\n");
    // exist_ok forgives an existing directory only; a plain file of that name still fails.
    EXPECT_FALSE(call(LibCode::makedirs, {"os.path.join(tmp, 'plain')", "0o777", "True"}, &out));
    expectFailureOf("os.makedirs(os.path.join(tmp, 'plain'), exist_ok=True)",
                    "makedirs over a file");
    EXPECT_FALSE(call(LibCode::makedirs, {"os.path.join(tmp, 'plain/x')"}, &out));
    expectFailureOf("os.makedirs(os.path.join(tmp, 'plain/x'))", "makedirs under a file");
    // The root always exists, and exist_ok is given as the integer 1 to show that it need not be a
    // bool.
    EXPECT_TRUE(call(LibCode::makedirs, {"'/'", "0o777", "1"}, &out));
    // None of the calls so far, failed ones included, went to Python. The calls made by
    // expectFailureOf do not count, since they use the os functions directly and not the wrappers
    // in the table.
    EXPECT_EQ(pythonCalls(), 0u);
    // Writing returns the code-point count; appending adds.
    Value count = Value::none();
    ASSERT_TRUE(call(LibCode::writeText, {"os.path.join(tmp, 'w.txt')", "'h\\u00e9llo'"}, &count));
    // The text has five code points but six UTF-8 bytes, so a byte count would show here.
    EXPECT_EQ(count.payload, 5u);
    ctx.site = 0;
    std::vector<Value> argv = {nativeOf("os.path.join(tmp, 'w.txt')"), nativeOf("'!'")};
    // Flag 1 makes writeText append; otherwise the file would hold only the exclamation mark
    // afterwards. 18 is the index of write_text in the function table.
    ASSERT_TRUE(wn_lib(&ctx, 1, int32_t(LibCode::writeText), 18, argv.data(), 2, 1, &out));
    for (Value v : argv) value::decref(v);
    PyObject* text = eval("read_text(os.path.join(tmp, 'w.txt'))");
    EXPECT_EQ(testing_support::pyStr(text), "h\u00e9llo!");
    Py_XDECREF(text);
    EXPECT_FALSE(call(LibCode::writeText, {"os.path.join(tmp, 'w.txt')", "5"}, &out));
    EXPECT_EQ(failureText(), "write() argument must be str, not int");
    helpers::clearError(&ctx);
    EXPECT_FALSE(call(LibCode::writeText, {"tmp", "'x'"}, &out));
    expectFailureOf("write_text(tmp, 'x')", "writing a directory");
    // Replace names both paths when it fails.
    ASSERT_TRUE(call(LibCode::replace, {"os.path.join(tmp, 'w.txt')", "os.path.join(tmp, 'v.txt')"},
                     &out));
    // The first replace moved w.txt away, so the same source is now missing and the call must
    // fail.
    EXPECT_FALSE(
        call(LibCode::replace, {"os.path.join(tmp, 'w.txt')", "os.path.join(tmp, 'u.txt')"}, &out));
    expectFailureOf("os.replace(os.path.join(tmp, 'w.txt'), os.path.join(tmp, 'u.txt'))",
                    "replacing a missing file");
    ASSERT_TRUE(call(LibCode::chmod, {"os.path.join(tmp, 'v.txt')", "0o600"}, &out));
    // The mask drops the file type bits of st_mode and leaves the permissions.
    PyObject* mode = eval("os.stat(os.path.join(tmp, 'v.txt')).st_mode & 0o777");
    EXPECT_EQ(PyLong_AsLong(mode), 0600);
    Py_XDECREF(mode);
    EXPECT_FALSE(call(LibCode::chmod, {"os.path.join(tmp, 'gone')", "0o600"}, &out));
    expectFailureOf("os.chmod(os.path.join(tmp, 'gone'), 0o600)", "chmod of a missing file");
    EXPECT_EQ(pythonCalls(), 0u);
}

TEST_F(Lib, TimeAndStdin) {
    Value out = Value::none();
    // time takes no arguments, so a null array with count 0 is passed; 23 is its index in the
    // function table.
    ASSERT_TRUE(wn_lib(&ctx, 1, int32_t(LibCode::time), 23, nullptr, 0, 2, &out));
    PyObject* now = eval("time.time()");
    // The two clocks are read one after the other, so they can only be compared with a tolerance.
    EXPECT_NEAR(value::asDouble(out.payload), PyFloat_AsDouble(now), 5.0);
    Py_XDECREF(now);
    Value one = Value::pint(1);
    EXPECT_FALSE(wn_lib(&ctx, 1, int32_t(LibCode::stdinRead), 17, &one, 1, 2, &out));
    // This text belongs to the native function itself, so it is compared as a literal and not with
    // an exception of Python.
    EXPECT_EQ(failureText(), "read() takes no arguments here");
    helpers::clearError(&ctx);
}

}  // namespace

}  // namespace wuna
