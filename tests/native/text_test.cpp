// The text of native values against the running interpreter: repr of floats (random bits by
// the thousand, subnormals, the edges of the positional form), the fixed-precision float
// types and float.hex; repr of every code point (block by block, so the printable tables are
// checked whole for this interpreter's Unicode version), of ill-formed UTF-8 and of bytes;
// containers with their recursion markers; the whole-value fallback through Python and its
// failures; format(x, spec) over generated specs for ints, floats and strs, with the cases the
// native path must answer without Python; f-string joins. Every test leaves the thread's live
// block count where it found it (the fixture checks).
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/native/differential.h"
#include "tests/native/python_values.h"
#include "wuna/runtime/convert.h"
#include "wuna/runtime/floatfmt.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/format.h"
#include "wuna/runtime/helpers/strrepr.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/unicode.h"

namespace wuna {

namespace {

using namespace value;
using testing_support::eval;
using testing_support::fromPython;
using testing_support::run;

// The text is copied out before t is released, because the UTF-8 pointer belongs to t. A str that
// has no UTF-8 form, such as one with a lone surrogate, gives "<no text>", and the error this
// raised is cleared so that it does not stay pending for the next Python call.
std::string pyText(PyObject* o, bool repr = true) {
    PyObject* t = repr ? PyObject_Repr(o) : PyObject_Str(o);
    Py_ssize_t n = 0;
    const char* u = t ? PyUnicode_AsUTF8AndSize(t, &n) : nullptr;
    std::string s = u ? std::string(u, size_t(n)) : "<no text>";
    Py_XDECREF(t);
    PyErr_Clear();
    return s;
}

// The copy goes by length, so NUL bytes inside the list survive and no terminator is needed. The
// list still belongs to the caller, who frees its data.
std::string bytesOf(const helpers::ByteList& b) {
    return std::string(reinterpret_cast<const char*>(b.data), b.length);
}

// A value of another tag gives a marker text, so a wrong result shows up as a failed comparison
// and its payload is not read as a Str.
std::string strOf(Value v) {
    if (v.tag != TagStr) return "<not a str>";
    return std::string(v.as<Str>()->text());
}

// Fixture for comparing native texts with Python's. Values handed to keep or str live until
// TearDown, after the test body has returned, so whatever they point to must outlive the body too.
class ValueText : public testing_support::WithPython {
protected:
    void SetUp() override {
        WithPython::SetUp();
        ctx = helpers::Ctx{};
        ctx.conversion = *convert::defaultContext();
        // The hooks are global to the process, so they are saved before makeProxy is replaced and
        // put back in TearDown; otherwise later tests would run with copyProxy.
        savedHooks = convert::hooks;
        convert::hooks.makeProxy = testing_support::copyProxy;
    }
    // The held references are dropped before the base class's TearDown, since the live block count
    // can match only once they are gone. Report mode is switched off here as well, so a test that
    // called watchCrossings need not undo it.
    void TearDown() override {
        for (Value v : held) decref(v);
        held.clear();
        helpers::endCtx(&ctx);
        convert::hooks = savedHooks;
        record->report = 0;
        WithPython::TearDown();
    }
    // Takes over the caller's reference without adding one. A value that is also released
    // elsewhere needs an incref first, or TearDown releases it once too often.
    Value keep(Value v) {
        held.push_back(v);
        return v;
    }
    Value str(const std::string& s) { return keep(Value::of(TagStr, newStr(s.data(), s.size()))); }
    // Starts from an empty list and frees its data itself, so callers get a plain string. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the comparison goes on with whatever was written.
    std::string repr(Value v) {
        helpers::ByteList out{};
        EXPECT_TRUE(helpers::reprInto(&ctx, v, &out));
        std::string s = bytesOf(out);
        std::free(out.data);
        return s;
    }
    std::string strText(Value v) {
        helpers::ByteList out{};
        EXPECT_TRUE(helpers::strInto(&ctx, v, &out));
        std::string s = bytesOf(out);
        std::free(out.data);
        return s;
    }
    // Whether a call reached Python: report mode notes the first crossing of the thread.
    void watchCrossings() {
        // The recorded flag stays set once a crossing is noted, so it is cleared here, and a test
        // calls this again before each stretch it wants to judge separately.
        record->report = 1;
        record->recorded = 0;
    }
    bool crossed() const { return record->recorded != 0; }

    helpers::Ctx ctx{};
    convert::Hooks savedHooks{};
    std::vector<Value> held;
};

// ---- floats --------------------------------------------------------------------------------

std::vector<double> floatCases() {
    // The list mixes hand-picked edges with generated values. 1e308 * 10 overflows to infinity, so
    // both infinities are among the cases, while NaN is left to tests of its own. The seed is
    // fixed, which makes a failing value come back on the next run.
    std::vector<double> xs = {0.0,     -0.0,     0.1,     1e16,   1e15,    1e22,   1e23,
                              1e-4,    1e-5,     0.00001, 1.5e-7, 5e-324,  -5e-324,
                              1e-310,  2.2250738585072014e-308,  1.7976931348623157e308,
                              123.25,  1e100,    9999999999999998.0, 0.3, 2.0 / 3, 100.0,
                              1234567890123456.7, 12345678901234567.0, 1e-323, 4.35,
                              std::ldexp(1.0, -1074) * 3, 0.5, 1.0, -1.0, 9.5, 1e308 * 10,
                              -1e308 * 10};
    std::mt19937_64 rng(20240517);
    for (int i = 0; i < 4000; i++) {
        // Random bits rather than random numbers spread the cases over the whole exponent range; a
        // uniform draw over the values would hardly reach the small magnitudes. memcpy
        // reinterprets the bits without breaking the aliasing rules.
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, 8);
        if (!std::isnan(x)) xs.push_back(x);
    }
    // Subnormals, and short decimals whose shortest form is the one written.
    for (int i = 0; i < 300; i++) xs.push_back(std::ldexp(double(rng() >> 12), -1074));
    // The integer part runs from -1000000 to 1000000 and the power of ten from -20 to 19, so the
    // results fall on both sides of the switch between positional and exponent form.
    for (int i = 0; i < 500; i++)
        xs.push_back(double(int64_t(rng() % 2000001) - 1000000) * std::pow(10.0, int(rng() % 40) - 20));
    return xs;
}

// ASSERT stops at the first mismatch instead of printing thousands, and hexfloat names the exact
// double, which a rounded decimal would not.
TEST_F(ValueText, FloatReprIsPythons) {
    for (double x : floatCases()) {
        char buf[kFloatReprBuffer];
        PyObject* o = PyFloat_FromDouble(x);
        ASSERT_EQ(std::string(floatRepr(buf, x)), pyText(o)) << std::hexfloat << x;
        Py_DECREF(o);
    }
}

// The four patterns are a quiet NaN, the same with the sign bit set, and two with the quiet bit
// clear, one positive and one negative. Neither sign nor payload may reach the text: "-nan", as
// some C libraries print it, would be wrong.
TEST_F(ValueText, NanOfEverySignAndPayloadIsNan) {
    char buf[kFloatReprBuffer];
    for (uint64_t bits : {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000001ull,
                          0xfff4000000000123ull}) {
        double x;
        std::memcpy(&x, &bits, 8);
        EXPECT_EQ(floatRepr(buf, x), "nan");
    }
}

TEST_F(ValueText, FixedPrecisionTypesArePythons) {
    const char* specs[] = {"e",   ".0e", ".3e", ".16e", "E",  "f",  ".0f", ".2f", ".12f", "F",
                           "g",   ".0g", ".1g", ".3g",  ".17g", ".25g", "G", "#g", "#.3g",
                           "#.0e", "#.0f", "#.0g", ".30f", ".100e"};
    std::vector<double> xs = floatCases();
    // The cut keeps the hand-picked values at the front and several hundred of the random ones,
    // because each value is formatted once for every spec below.
    xs.resize(600);
    xs.push_back(INFINITY);
    xs.push_back(NAN);
    for (const char* spec : specs) {
        // The spec is taken apart by hand to get the arguments of floatfmt::format: "#.3g" gives
        // type 'g', alternate true and precision 3, while "G" has no dot and gets Python's default
        // of 6. strtoull stops at the type letter.
        char type = spec[std::strlen(spec) - 1];
        bool alternate = spec[0] == '#';
        const char* dot = std::strchr(spec, '.');
        uint64_t precision = dot ? std::strtoull(dot + 1, nullptr, 10) : 6;
        PyObject* specObject = PyUnicode_FromString(spec);
        for (double x : xs) {
            // The formatter is tested on magnitudes, and Python is given the same m, so no sign
            // appears on either side.
            double m = std::fabs(x);
            char buf[floatfmt::kFormatBuffer];
            std::string_view text;
            PyObject* o = PyFloat_FromDouble(m);
            PyObject* expected = PyObject_Format(o, specObject);
            std::string want = pyText(expected, false);
            // Declining is allowed, but only where the text is really long. The largest double
            // under "f" has 309 digits, a point and 6 decimals, 316 characters, so a refusal there
            // passes; a refusal of a text of 300 characters or fewer fails the test.
            if (floatfmt::format(buf, sizeof buf, type, precision, alternate, m, &text))
                EXPECT_EQ(std::string(text), want) << spec << " " << std::hexfloat << m;
            else
                EXPECT_GT(want.size(), 300u) << "declined though it fits: " << spec << " " << m;
            Py_XDECREF(expected);
            Py_DECREF(o);
        }
        Py_DECREF(specObject);
    }
}

// The refusals cover a precision that is too large by itself, one of 2**31 that would not fit a
// signed 32-bit int, and 390 decimals that become too many with the 301 integer digits of 1e300.
// 'd' is refused as a type. The last call shows that 300 decimals, 302 characters for 1.5, are
// still accepted.
TEST_F(ValueText, FixedPrecisionDeclinesWhatItsBufferCannotHold) {
    char buf[floatfmt::kFormatBuffer];
    std::string_view text;
    EXPECT_FALSE(floatfmt::format(buf, sizeof buf, 'f', 400, false, 1.5, &text));
    EXPECT_FALSE(floatfmt::format(buf, sizeof buf, 'f', uint64_t(1) << 31, false, 1.5, &text));
    EXPECT_FALSE(floatfmt::format(buf, sizeof buf, 'f', 390, false, 1e300, &text));
    EXPECT_FALSE(floatfmt::format(buf, sizeof buf, 'd', 6, false, 1.5, &text));
    EXPECT_TRUE(floatfmt::format(buf, sizeof buf, 'f', 300, false, 1.5, &text));
}

TEST_F(ValueText, FloatHexIsPythons) {
    std::vector<double> xs = floatCases();
    xs.push_back(INFINITY);
    xs.push_back(-INFINITY);
    xs.push_back(NAN);
    PyObject* hex = PyUnicode_FromString("hex");
    for (double x : xs) {
        char buf[helpers::kFloatHexBuffer];
        PyObject* o = PyFloat_FromDouble(x);
        PyObject* expected = PyObject_CallMethodNoArgs(o, hex);
        ASSERT_EQ(std::string(helpers::floatHex(buf, x)), pyText(expected, false)) << x;
        Py_DECREF(expected);
        Py_DECREF(o);
    }
    Py_DECREF(hex);
}

// A process that set a locale with a decimal comma still gets Python's text. The locale is
// compiled once into the build tree when the machine has none installed.
TEST_F(ValueText, NoTextDependsOnTheCLocale) {
    // The process's locale comes back however the test ends.
    struct Restore {
        // The name is copied because setlocale returns a pointer into storage that a later call
        // may overwrite. As a destructor, the restore also runs when ASSERT or GTEST_SKIP returns
        // early.
        std::string saved = std::setlocale(LC_NUMERIC, nullptr);
        ~Restore() { std::setlocale(LC_NUMERIC, saved.c_str()); }
    } restore;
    const char* names[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"};
    bool set = false;
    // The || stops calling setlocale after the first name that works, so a later name cannot
    // replace it. A failed call returns null and leaves the locale as it was.
    for (const char* name : names) set = set || std::setlocale(LC_NUMERIC, name);
    if (!set) {
        std::string dir = std::string(WUNA_BUILD_DIR) + "/test-locales";
        std::string made = dir + "/de_DE.UTF-8";
        std::string command = "mkdir -p '" + dir + "' && (test -d '" + made +
                              "' || localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1)";
        if (std::system(command.c_str()) == 0) {
            // LOCPATH tells the C library where to look for compiled locales. It is needed only
            // while setlocale loads the one just built, and is removed at once so that later
            // lookups use the normal places.
            setenv("LOCPATH", dir.c_str(), 1);
            set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
            unsetenv("LOCPATH");
        }
    }
    if (!set) GTEST_SKIP() << "no locale with a decimal comma could be set";
    char c[16];
    // A control: the C library itself must print a comma here, otherwise the checks below would
    // pass without showing anything.
    std::snprintf(c, sizeof c, "%.1f", 1.5);
    EXPECT_STREQ(c, "1,5") << "the locale did not take effect";
    char buf[floatfmt::kFormatBuffer];
    std::string_view text;
    EXPECT_EQ(floatRepr(buf, 1.5), "1.5");
    ASSERT_TRUE(floatfmt::format(buf, sizeof buf, 'f', 1, false, 1.5, &text));
    EXPECT_EQ(text, "1.5");
    // The alternate form keeps trailing zeros, so six significant digits of 1234.5 are "1234.50".
    ASSERT_TRUE(floatfmt::format(buf, sizeof buf, 'g', 6, true, 1234.5, &text));
    EXPECT_EQ(text, "1234.50");
    // The whole path is checked too: the comma in the result is the separator the spec asks for,
    // and the decimal point must still be a point.
    Value out{};
    ASSERT_TRUE(wn_format(&ctx, 1, TagFloat, Value::real(1234.5).payload, 0,
                          str(",.2f").as<Str>(), &out));
    EXPECT_EQ(strOf(keep(out)), "1,234.50");
}

// ---- strs and bytes ------------------------------------------------------------------------

// Every code point, block by block: strRepr of the block's UTF-8 against repr() of the str.
TEST_F(ValueText, StrReprOfEveryCodePointIsThisInterpretersRepr) {
    // PySys_GetObject returns a borrowed reference, so it is not released, whereas the attribute
    // read from it is a new one and is.
    PyObject* python = PySys_GetObject("version_info");
    PyObject* minorObject = PyObject_GetAttrString(python, "minor");
    long minor = PyLong_AsLong(minorObject);
    Py_DECREF(minorObject);
    for (uint32_t start = 0; start < 0x110000; start += 0x1000) {
        std::string utf8;
        for (uint32_t cp = start; cp < start + 0x1000; cp++) {
            // Surrogates have no UTF-8 form and the strict decoder below would refuse them. They
            // all lie in the block at U+D000, which is therefore tested with its first 0x800 code
            // points alone.
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            uint8_t b[4];
            utf8.append(reinterpret_cast<char*>(b), unicode::encode(cp, b));
        }
        PyObject* o = PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), "strict");
        ASSERT_NE(o, nullptr);
        helpers::ByteList out{};
        Status s = helpers::strRepr(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &out);
        // For 3.10 to 3.13 the tables must answer every block themselves, so a refusal is a
        // failure. For other versions a refusal is accepted.
        if (minor >= 10 && minor <= 13) {
            ASSERT_EQ(s, Status::ok) << std::hex << start;
            ASSERT_EQ(bytesOf(out), pyText(o)) << "block at U+" << std::hex << start;
        } else {
            // An interpreter newer than the tables: a text is native or Python's, never wrong.
            if (s == Status::ok) {
                EXPECT_EQ(bytesOf(out), pyText(o)) << std::hex << start;
            }
        }
        std::free(out.data);
        Py_DECREF(o);
    }
}

// printableIn takes the minor version as an argument, so all four versions are checked in one run
// and no interpreter or fixture is needed. Column i stands for 3.(10 + i): U+1F6DC, with no, no,
// yes, yes, becomes printable in 3.12.
TEST(UnicodeVersions, CodePointsThatChangedBetweenVersionsFollowTheInterpreter) {
    using unicode::Printable;
    struct Case {
        uint32_t cp;
        Printable in[4];  // 3.10 to 3.13
    };
    const Case cases[] = {
        {0x2EBF0, {Printable::no, Printable::no, Printable::no, Printable::yes}},   // 15.1
        {0x1F6DD, {Printable::no, Printable::yes, Printable::yes, Printable::yes}}, // 14.0
        {0x1F6DC, {Printable::no, Printable::no, Printable::yes, Printable::yes}},  // 15.0
        {0x1F600, {Printable::yes, Printable::yes, Printable::yes, Printable::yes}},
        {0x2028, {Printable::no, Printable::no, Printable::no, Printable::no}},
        {0xE0001, {Printable::no, Printable::no, Printable::no, Printable::no}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(unicode::printableIn(c.cp, 10 + i), c.in[i]) << std::hex << c.cp << " 3." << 10 + i;
    // An interpreter the tables do not know decides what may have changed; what cannot
    // change is still answered.
    EXPECT_EQ(unicode::printableIn(0x2EBF0, 14), Printable::unknown);
    // This code point is unassigned in the known versions, and a later Unicode version may assign
    // it, so neither yes nor no would be certain.
    EXPECT_EQ(unicode::printableIn(0x323B0, 14), Printable::unknown);
    EXPECT_EQ(unicode::printableIn(0x1F600, 14), Printable::yes);
    // A control, a private-use code point and a noncharacter keep their categories in every
    // Unicode version, so the answer is no even for an interpreter beyond the tables.
    EXPECT_EQ(unicode::printableIn(0x85, 14), Printable::no);
    EXPECT_EQ(unicode::printableIn(0xE000, 14), Printable::no);
    EXPECT_EQ(unicode::printableIn(0xFFFF, 14), Printable::no);
}

TEST_F(ValueText, StrReprEdgeCases) {
    // The first two cases fix the choice of quotes. A text with ' and no " is put in double
    // quotes; one with both goes back to single quotes and escapes the '. The others cover the
    // short escapes, the four- and eight-digit escapes, and printable text that passes through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b\t\n\r", "'a\\\\b\\t\\n\\r'"},
        {std::string("\x00\x7f\xc2\xa0\xc2\xad", 6).c_str(), nullptr},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        {"\xc3\xa9", "'\xc3\xa9'"},
        {"", "''"},
    };
    for (auto [text, want] : cases) {
        if (!want) continue;
        EXPECT_EQ(repr(str(text)), want) << text;
    }
    // The length is given because the text begins with a NUL, where a plain C string would end.
    // The six bytes are four code points, U+0000, U+007F, U+00A0 and U+00AD; none is printable,
    // and all are below U+0100, so each takes the two-digit escape.
    EXPECT_EQ(repr(str(std::string("\x00\x7f\xc2\xa0\xc2\xad", 6))), "'\\x00\\x7f\\xa0\\xad'");
}

// Ill-formed UTF-8 reads as Python's "replace" reads it, and no byte past the end is read:
// each case is copied into a block of exactly its size, which the address sanitizer guards.
TEST_F(ValueText, IllFormedUtf8ReadsAsPythonReplacesIt) {
    const std::string cases[] = {
        "\xc3",          "\xe2\x82",        "\xf0\x9f\x98",    "a\xf0\x9f",       "\x80",
        "\xff\xfe",      "\xed\xa0\x80",    "\xe0\x80\x80",    "\xf4\x90\x80\x80", "\xc0\xaf",
        "x\xe2\x28\xa1", "\xf0\x28\x8c\xbc", "\xc3\xa9\xc3",   "\xf5\x80",       "abc\xe2\x82\xac\xe2",
    };
    // How many replacement characters appear is part of the check. Python reads the cut-off
    // "\xf0\x9f\x98" as one U+FFFD but the encoded surrogate "\xed\xa0\x80" as three, one for each
    // byte.
    for (const std::string& c : cases) {
        std::vector<uint8_t> exact(c.begin(), c.end());
        uint8_t* block = static_cast<uint8_t*>(std::malloc(exact.size()));
        std::memcpy(block, exact.data(), exact.size());
        helpers::ByteList out{};
        ASSERT_EQ(helpers::strRepr(block, exact.size(), &out), Status::ok);
        PyObject* o = PyUnicode_DecodeUTF8(c.data(), Py_ssize_t(c.size()), "replace");
        EXPECT_EQ(bytesOf(out), pyText(o));
        helpers::CodepointList cps{};
        // codepoints decodes the same block separately from strRepr, so it is held to the same
        // reading: the same count and the same code point at each index.
        ASSERT_EQ(helpers::codepoints(block, exact.size(), &cps), Status::ok);
        EXPECT_EQ(int64_t(cps.count), int64_t(PyUnicode_GET_LENGTH(o)));
        // The loop is bounded by both lengths because the count check above does not stop the
        // test, and a wrong count must not lead to a read past either end.
        for (uint64_t i = 0; i < cps.count && i < uint64_t(PyUnicode_GET_LENGTH(o)); i++)
            EXPECT_EQ(cps.items[i], uint32_t(PyUnicode_READ_CHAR(o, Py_ssize_t(i))));
        helpers::freeCodepoints(&cps);
        Py_DECREF(o);
        std::free(out.data);
        std::free(block);
    }
}

TEST_F(ValueText, BytesReprIsPythons) {
    const char* cases[] = {"b''", "bytes(range(256))", "b\"it's\"", "b'it\\'s \"x\"'",
                           "b'\\\\\\t\\n\\r\\x7f\\x80\\xff'", "b'\"'"};
    for (const char* c : cases) {
        PyObject* o = eval(c);
        Value v = keep(fromPython(o));
        v.as<Bytes>()->h.flags |= FlagImmutable;
        EXPECT_EQ(repr(v), pyText(o)) << c;
        // In Python the str of a bytes object is its repr, so both native texts are compared with
        // the same string.
        EXPECT_EQ(strText(v), pyText(o)) << c;
        Py_DECREF(o);
    }
}

TEST_F(ValueText, PyReprQuotesMessagesInAFixedBuffer) {
    char buf[16];
    std::string_view out;
    ASSERT_TRUE(helpers::pyRepr("caf\xc3\xa9", 5, buf, sizeof buf, &out));
    EXPECT_EQ(out, "'caf\xc3\xa9'");
    ASSERT_TRUE(helpers::pyRepr("it's\x01", 5, buf, sizeof buf, &out));
    EXPECT_EQ(out, "\"it's\\x01\"");
    // Sixteen characters and two quotes need 18 bytes and the buffer has 16. The next case has 14
    // bytes, which would just fit with the quotes, but its newline is written as two characters
    // and makes it 17, so the room must be measured after escaping.
    EXPECT_FALSE(helpers::pyRepr("0123456789abcdef", 16, buf, sizeof buf, &out));
    EXPECT_FALSE(helpers::pyRepr("0123456789abc\n", 14, buf, sizeof buf, &out));
}

TEST_F(ValueText, FieldNamesAndDecodeErrors) {
    helpers::ByteList out{};
    ASSERT_EQ(helpers::printFieldName(&out, "x"), Status::ok);
    // This call adds to the list that already holds "x=", so both printers must append. The decode
    // text starts at the quote that closes the codec's name; what comes before it is left to the
    // caller.
    ASSERT_EQ(helpers::printDecodeError(&out, 0xab, 12), Status::ok);
    EXPECT_EQ(bytesOf(out), "x=' codec can't decode byte 0xab in position 12: ");
    std::free(out.data);
}

// ---- containers and other values -----------------------------------------------------------

TEST_F(ValueText, ScalarsAndTuplesAreWrittenAsPythonWritesThem) {
    const char* cases[] = {"None", "True", "False", "0", "-5", "2**63 - 1", "-(2**63)",
                           "2**100", "-(2**127)", "1.5", "-0.0", "1e16", "'é'", "()", "(1,)",
                           "(1, 'a', (2.5, None), ((),))", "[]", "[1, [2, 'x'], (3,)]"};
    for (const char* c : cases) {
        PyObject* o = eval(c);
        Value v = keep(fromPython(o));
        // Watching starts after the conversion, so a crossing made while building the value is not
        // blamed on the text.
        watchCrossings();
        EXPECT_EQ(repr(v), pyText(o)) << c;
        EXPECT_EQ(strText(v), pyText(o, false)) << c;
        EXPECT_FALSE(crossed()) << c << " went through Python";
        Py_DECREF(o);
    }
}

// The marker stands for a container that is already being written, not for one that was merely
// seen before. The list therefore appears once in full and is cut at its second level, and inside
// a tuple it still prints as [[...]].
TEST_F(ValueText, RecursionMarkers) {
    List* l = newList(0);
    Value lv = keep(Value::of(TagList, l));
    // The list's slot needs a reference of its own, because the one from newList now belongs to
    // held.
    incref(lv);
    listAppend(l, lv);
    EXPECT_EQ(repr(lv), "[[...]]");
    Tuple* t = newTuple(1);
    incref(lv);
    t->items()[0] = lv;
    EXPECT_EQ(repr(keep(Value::of(TagTuple, t))), "([[...]],)");
    Dict* d = newDict();
    Value dv = keep(Value::of(TagDict, d));
    ASSERT_TRUE(dictSet(d, str("k"), dv));  // the dict takes its own reference
    EXPECT_EQ(repr(dv), "{'k': {...}}");
    // The cycles are broken by hand so the blocks go back.
    Value inner = l->items[0];
    // The count goes to zero before the element is released, so the list no longer claims a slot
    // whose reference has been given back. Without this the list would keep itself alive and the
    // block count would not match.
    l->count = 0;
    decref(inner);
    // Storing None under an equal key replaces the dict's reference to itself, which breaks the
    // second cycle.
    ASSERT_TRUE(dictSet(d, str("k"), Value::none()));
}

TEST_F(ValueText, DictsAndSetsShowLiveEntriesInOrder) {
    Dict* d = newDict();
    Value dv = keep(Value::of(TagDict, d));
    EXPECT_EQ(repr(dv), "{}");
    for (int i = 0; i < 5; i++) ASSERT_TRUE(dictSet(d, Value::integer(i), Value::real(i + 0.5)));
    // A deleted entry keeps its place with the deleted tag.
    decref(d->entries[1].key);
    decref(d->entries[1].value);
    d->entries[1].key = Value{TagDeleted, 0};
    d->entries[1].value = Value::none();
    // The length counts live entries while the slots stay where they are, so a writer that used it
    // as the end of the slots would stop at key 3 and lose key 4.
    d->length--;
    EXPECT_EQ(repr(dv), "{0: 0.5, 2: 2.5, 3: 3.5, 4: 4.5}");
}

// A set shows its elements in its table's order, which is the order Python shows for the
// same elements added in the same order.
TEST_F(ValueText, SetsShowTheirTablesOrder) {
    const char* cases[] = {"[]", "[1]", "[3, 1, 2]", "['b', 'a', 'c', 'é']",
                           "list(range(40, 0, -3))", "[1.5, -2, 'x', (1, 2), None]"};
    for (const char* c : cases) {
        PyObject* items = eval(c);
        std::vector<Value> values = testing_support::itemsOf(items);
        Set* s = set::make();
        Value sv = keep(Value::of(TagSet, s));
        for (Value v : values) {
            // The set takes its own reference, so the one from itemsOf is released right after.
            // The order matches Python's only if elementHash gives Python's hashes and the table
            // places and grows alike; str hashes normally change from process to process, so the
            // expected text is built here and not written down.
            ASSERT_TRUE(set::addHashed(s, v, set::elementHash(v)));
            decref(v);
        }
        PyObject* built = PySet_New(items);
        EXPECT_EQ(repr(sv), pyText(built)) << c;
        Py_DECREF(built);
        Py_DECREF(items);
    }
}

// A record of a class without a Python class (a standalone program's) is written natively,
// with "..." where it holds itself; one whose class is Python's is Python's to write.
TEST_F(ValueText, RecordsWithoutAPythonClass) {
    static Text fields[] = {{"x", 1}, {"next", 4}};
    // The class is static because the record is released in TearDown, after the locals of this
    // test are gone, and it still points to its class then.
    static RecordClass cls{{"Node", 4}, {"m.Node", 6}, fields, 2, nullptr, nullptr, 0, 0, 0};
    Record* r = newRecord(&cls);
    Value rv = keep(Value::of(TagRecord, r));
    r->fields()[0] = Value::real(1.5);
    EXPECT_EQ(repr(rv), "Node(x=1.5, next=None)");
    incref(rv);
    r->fields()[1] = rv;
    EXPECT_EQ(repr(rv), "Node(x=1.5, next=...)");
    EXPECT_EQ(strText(rv), "Node(x=1.5, next=...)");
    // Clearing the field and dropping its reference ends the cycle, leaving the one reference that
    // held owns.
    r->fields()[1] = Value::none();
    decref(rv);
    helpers::OpenList open{};
    helpers::ByteList out{};
    RecordClass python = cls;
    python.pyClass = Py_None;  // any Python class: the text is not native
    r->cls = &python;
    // nativeStr is called directly to see the refusal itself; reprInto would go on to Python after
    // it.
    EXPECT_EQ(helpers::nativeStr(rv.tag, rv.payload, &out, helpers::TextRepr, &open),
              Status::notNative);
    // The copy named python is a local, so the record must point back to the static class before
    // the test returns.
    r->cls = &cls;
    helpers::freeOpen(&open);
    std::free(out.data);
}

TEST_F(ValueText, ExceptionValues) {
    struct Case {
        errors::Kind kind;
        const char* args;
        const char* repr;
        const char* str;
    };
    // With a single argument the str is that argument's str, except for KeyError, which shows its
    // repr: 'a' keeps its quotes. No arguments give an empty str, and two or more give the text of
    // the whole tuple.
    const Case cases[] = {
        {errors::Kind::KeyError, "('a',)", "KeyError('a')", "'a'"},
        {errors::Kind::ValueError, "('a',)", "ValueError('a')", "a"},
        {errors::Kind::ValueError, "()", "ValueError()", ""},
        {errors::Kind::ValueError, "(1, 2)", "ValueError(1, 2)", "(1, 2)"},
        {errors::Kind::TypeError, "((1,),)", "TypeError((1,))", "(1,)"},
    };
    for (const Case& c : cases) {
        PyObject* args = eval(c.args);
        Value a = fromPython(args);
        Py_DECREF(args);
        Exc* e = newExc(uint32_t(c.kind), a, Value::none(), Value::none(), 0);
        // The exception holds its own reference to the arguments, so this one is given back.
        decref(a);
        Value ev = keep(Value::of(TagExc, e));
        EXPECT_EQ(repr(ev), c.repr);
        EXPECT_EQ(strText(ev), c.str);
    }
}

TEST_F(ValueText, AValueWithoutNativeTextIsWrittenWholeByPython) {
    PyObject* o = eval("[1, 'a', [2, object.__new__(type('P', (), {'__repr__': lambda s: 'P!'}))]]");
    Value v = keep(fromPython(o));
    helpers::ByteList out{};
    // The list starts with text already in it to show what the fallback must keep. By the time the
    // native writer meets the P object it may have written part of the list; that part has to go
    // before Python's text is added, while "x=" has to stay.
    ASSERT_TRUE(helpers::appendBytes(&out, "x=", 2));
    EXPECT_TRUE(helpers::reprInto(&ctx, v, &out));
    EXPECT_EQ(bytesOf(out), "x=[1, 'a', [2, P!]]");
    std::free(out.data);
    Py_DECREF(o);
    {
        helpers::OpenList open{};
        helpers::ByteList partial{};
        EXPECT_EQ(helpers::nativeStr(v.tag, v.payload, &partial, helpers::TextRepr, &open),
                  Status::notNative);
        EXPECT_EQ(open.count, 0u) << "containers pop themselves on the way out";
        helpers::freeOpen(&open);
        std::free(partial.data);
    }
}

TEST_F(ValueText, AFailingPythonTextIsAFailureWithNothingPending) {
    // The two classes fail at different points. Bad raises inside its method, while Lone returns a
    // str, but one with a lone surrogate that cannot be encoded as UTF-8.
    const char* objects[] = {
        "object.__new__(type('Bad', (), {'__repr__': lambda s: 1/0, '__str__': lambda s: 1/0}))",
        "object.__new__(type('Lone', (), {'__repr__': lambda s: '\\ud800', "
        "'__str__': lambda s: '\\udc00'}))",
    };
    for (const char* source : objects) {
        PyObject* o = eval(source);
        Value v = keep(fromPython(o));
        Py_DECREF(o);
        for (bool asRepr : {true, false}) {
            helpers::ByteList out{};
            bool done = asRepr ? helpers::reprInto(&ctx, v, &out) : helpers::strInto(&ctx, v, &out);
            EXPECT_FALSE(done) << source;
            // The failure is reported by the return value, and an exception left pending in the
            // interpreter would disturb the next Python call.
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            std::free(out.data);
        }
    }
}

TEST_F(ValueText, NestingTooDeepForTheNativeStackGoesToPython) {
    Value v = Value::integer(1);
    // Each new tuple takes over the reference to the one before, so only the outermost has to be
    // kept.
    for (int i = 0; i < 600; i++) {
        Tuple* t = newTuple(1);
        t->items()[0] = v;
        v = Value::of(TagTuple, t);
    }
    keep(v);
    helpers::OpenList open{};
    helpers::ByteList out{};
    EXPECT_EQ(helpers::nativeStr(v.tag, v.payload, &out, helpers::TextRepr, &open),
              Status::notNative);
    helpers::freeOpen(&open);
    std::free(out.data);
    // Python can still write this, as 600 levels are below its default recursion limit of 1000.
    // The expected text is 600 opening brackets, the 1, and 600 times ",)", since a tuple of one
    // element keeps its comma.
    std::string want = std::string(600, '(') + "1";
    for (int i = 0; i < 600; i++) want += ",)";
    EXPECT_EQ(repr(v), want);
}

// ---- format ---------------------------------------------------------------------------------

struct Formatted {
    bool done;
    std::string text;  // the result, or the exception's type name and text
};

// native and python reduce a result or an exception to the same Formatted, so errors are compared
// by type name and message just as texts are.
class Format : public ValueText {
protected:
    Formatted native(Value v, int32_t conversion, const std::string& spec) {
        Value out{};
        Value specValue = str(spec);
        bool done = wn_format(&ctx, 1, int64_t(v.tag), int64_t(v.payload), conversion,
                              specValue.as<Str>(), &out);
        Formatted f{done, ""};
        if (done) {
            f.text = strOf(out);
            // The result is a new reference and only its text is needed, so it is released here.
            // In the failing branch clearError empties the context, so the error of one spec is
            // not taken for that of the next.
            decref(out);
        } else {
            EXPECT_NE(ctx.fetched, nullptr) << spec;
            if (ctx.fetched)
                f.text = std::string(Py_TYPE(ctx.fetched)->tp_name) + ": " + pyText(ctx.fetched, false);
            helpers::clearError(&ctx);
        }
        return f;
    }
    Formatted python(PyObject* o, const std::string& spec) {
        PyObject* s = PyUnicode_FromStringAndSize(spec.data(), Py_ssize_t(spec.size()));
        PyObject* r = PyObject_Format(o, s);
        Py_DECREF(s);
        Formatted f{r != nullptr, ""};
        if (r) {
            f.text = pyText(r, false);
            Py_DECREF(r);
        } else {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            // A fetched exception may not be an instance yet; normalizing makes it one, so that
            // its str is the message the user would see. The fetch also passes the three
            // references to this function, which releases them.
            PyErr_NormalizeException(&t, &v, &tb);
            f.text = std::string(reinterpret_cast<PyTypeObject*>(t)->tp_name) + ": " + pyText(v, false);
            Py_XDECREF(t);
            Py_XDECREF(v);
            Py_XDECREF(tb);
        }
        return f;
    }
};

TEST_F(Format, GeneratedSpecsGivePythonsTextOrError) {
    // The parts are joined in the order of the format grammar: fill and alignment, sign, '#', '0',
    // width, grouping, precision, type. A draw may give "*^+#13,.3f". Repeated empty strings make
    // a part absent more often, and draws such as "dd" or a bare "." are there for the errors. The
    // seed is fixed.
    PyObject* specs = eval(
        "(lambda R: [R.choice(['', '', '*<', '*>', '*^', '*=', '<', '>', '^', '=', '\\u20ac^', "
        "'0=', ' >']) + R.choice(['', '', '+', '-', ' ']) + R.choice(['', '#']) + "
        "R.choice(['', '', '0']) + R.choice(['', '', '1', '7', '13', '30']) + "
        "R.choice(['', '', ',', '_']) + R.choice(['', '', '.0', '.1', '.3', '.12', '.']) + "
        "R.choice(['', 'b', 'c', 'd', 'o', 'x', 'X', 'n', 'e', 'E', 'f', 'F', 'g', 'G', '%', "
        "'s', 'z', 'dd']) for _ in range(2500)])(__import__('random').Random(7))");
    PyObject* values = eval(
        "[0, 5, -5, 255, 1234, -1234567, 12345678, 2**63 - 1, -(2**63), 2**100, -(2**90) + 7,"
        " 0.0, -0.0, 1.5, -1.5, 0.5, 1234567.891, 1e16, 1e-7, 123.456, 1e300, 5e-324,"
        " float('inf'), float('-inf'), float('nan'), -float('nan'),"
        " '', 'ab', 'h\\u00e9llo w\\u00f6rld', '\\u20ac\\u20ac', \"it's\"]");
    std::vector<Value> natives = testing_support::itemsOf(values);
    for (Value v : natives) keep(v);
    Py_ssize_t nValues = PyList_GET_SIZE(values);
    std::mt19937 rng(11);
    int nativeCount = 0, total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(specs); i++) {
        std::string spec = PyUnicode_AsUTF8(PyList_GET_ITEM(specs, i));
        for (int k = 0; k < 4; k++) {
            Py_ssize_t j = Py_ssize_t(rng() % uint32_t(nValues));
            PyObject* o = PyList_GET_ITEM(values, j);
            watchCrossings();
            Formatted got = native(natives[size_t(j)], 0, spec);
            bool wasNative = !crossed();
            Formatted want = python(o, spec);
            // What Python formats, the native path formats too, but for the types and
            // values it leaves to Python by design.
            std::string shown = pyText(o);
            // A float with a precision but no type is one of the cases left out: ".3" ends in a
            // digit, ".3f" does not. The search for the dot comes first, so back() is not called
            // on an empty spec. The last three comparisons match floats alone, because the repr of
            // a str has quotes.
            bool leftToPython = spec.find_first_of("ncz") != std::string::npos ||
                                (PyFloat_Check(o) && spec.find('.') != std::string::npos &&
                                 spec.back() >= '0' && spec.back() <= '9') ||
                                shown == "inf" || shown == "-inf" || shown == "nan";
            if (want.done && !leftToPython) {
                nativeCount += wasNative;
                total++;
            }
            ASSERT_EQ(got.done, want.done) << pyText(o) << " spec " << spec << ": " << want.text;
            ASSERT_EQ(got.text, want.text) << pyText(o) << " spec " << spec;
        }
    }
    // Guards against an empty result: the next check would also hold with zero of zero. There are
    // 10000 pairs, and enough of them must be valid and expected to stay native.
    EXPECT_GT(total, 2000);
    EXPECT_EQ(nativeCount, total) << nativeCount << " of " << total << " were native";
    Py_DECREF(specs);
    Py_DECREF(values);
}

TEST_F(Format, EdgeCasesAndWhichOfThemStayNative) {
    struct Case {
        const char* value;
        int32_t conversion;
        const char* spec;
        const char* text;  // null: the same as Python's
        bool native;
    };
    // In "010," the width counts the separators: 1234 becomes "00,001,234", ten characters. For a
    // str the '0' only sets the fill, so "05" pads 'ab' on the right. Two failures depend on more
    // than the spec's form: "d" after conversion 115 meets a str, and "2000000" is a valid width
    // that the native path leaves to Python.
    const Case cases[] = {
        {"1234", 0, "010,", "00,001,234", true},
        {"255", 0, "#_x", "0xff", true},
        {"12345678", 0, "_o", "5706_0516", true},
        {"5", 0, "^4", " 5  ", true},
        {"-5", 0, "=+6", "-    5", true},
        {"'ab'", 0, "05", "ab000", true},
        {"-1.5", 0, "010.2f", "-000001.50", true},
        {"-0.0", 0, "f", "-0.000000", true},
        {"-float('nan')", 0, "f", "nan", true},
        {"1e16", 0, "#", "1.e+16", true},
        {"0.5", 0, "%", "50.000000%", true},
        {"'ab'", 0, "\xe2\x82\xac^6", "\xe2\x82\xac\xe2\x82\xac" "ab\xe2\x82\xac\xe2\x82\xac", true},
        {"'h\\u00e9llo'", 0, ".2", "h\xc3\xa9", true},
        {"255", 0, "#010_x", nullptr, true},
        {"-1234.5", 0, "012,.1f", nullptr, true},
        {"1.5", 0, ".3", nullptr, false},
        {"1.5", 0, "n", nullptr, false},
        {"65", 0, "c", nullptr, false},
        {"255", 0, ",x", nullptr, false},
        {"1.5", 0, "d", nullptr, false},
        {"5", 0, ".2d", nullptr, false},
        {"5", 0, "99999999999999999999d", nullptr, false},
        {"5", 0, "2000000", nullptr, false},
        {"1.5", 0, ".99999999999999999999f", nullptr, false},
        {"1.5", 0, ".500f", nullptr, false},
        {"5", 115, "d", nullptr, false},
        {"5", 0, "d", "5", true},
        {"5", 114, "", "5", false},
        {"None", 0, "", "None", true},
        {"True", 115, "", "True", true},
        {"1.5", 114, "", "1.5", true},
        {"[1]", 0, "", "[1]", false},
        {"'x'", 97, "", "'x'", false},
        {"'\\u00e9'", 97, "", "'\\xe9'", false},
        {"1.5", 0, "z", nullptr, false},
    };
    for (const Case& c : cases) {
        PyObject* o = eval(c.value);
        Value v = keep(fromPython(o));
        watchCrossings();
        Formatted got = native(v, c.conversion, c.spec);
        bool wasNative = !crossed();
        // The conversion is the character code of r, a or s, and is applied before the spec, as in
        // an f-string. Every branch gives a new reference, so one release fits them all.
        PyObject* converted = c.conversion == 114   ? PyObject_Repr(o)
                              : c.conversion == 97  ? PyObject_ASCII(o)
                              : c.conversion == 115 ? PyObject_Str(o)
                                                    : Py_NewRef(o);
        Formatted want = python(converted, c.spec);
        Py_DECREF(converted);
        EXPECT_EQ(got.done, want.done) << c.value << " " << c.spec << ": " << want.text;
        EXPECT_EQ(got.text, want.text) << c.value << " " << c.spec;
        if (c.text) {
            EXPECT_EQ(got.text, c.text) << c.value << " " << c.spec;
        }
        EXPECT_EQ(wasNative, c.native) << c.value << " " << c.spec;
        Py_DECREF(o);
    }
}

TEST_F(Format, AStrWithNoSpecIsTheSameStr) {
    Value s = str("abc");
    Value out{};
    ASSERT_TRUE(wn_format(&ctx, 1, int64_t(s.tag), int64_t(s.payload), 0, nullptr, &out));
    // Equal payloads mean the same block came back and not a copy. It carries a further reference,
    // which is released apart from the one held.
    EXPECT_EQ(out.payload, s.payload);
    decref(out);
}

TEST(Grouping, ZeroFillRunsThroughTheSeparators) {
    struct Case {
        const char* digits;
        char grouping;
        size_t group;
        int64_t minimum;
        const char* want;
    };
    // The minimum is a width that includes separators, and a text may not begin with one: "1" with
    // minimum 4 would be ",001", so another zero makes it "0,001", five characters. Hex digits
    // group by four, giving "000_00ff" for 8. With no separator the digits come back as they are,
    // whatever the minimum, and no digits read as "0".
    const Case cases[] = {
        {"1234", ',', 3, 10, "00,001,234"}, {"1234", ',', 3, 0, "1,234"},
        {"123", ',', 3, 0, "123"},          {"", ',', 3, 0, "0"},
        {"ff", '_', 4, 8, "000_00ff"},      {"1234567", '_', 3, 4, "1_234_567"},
        {"12", 0, 3, 10, "12"},             {"1", ',', 3, 4, "0,001"},
    };
    for (const Case& c : cases) {
        char buf[helpers::kGroupBuffer];
        std::string_view out;
        ASSERT_TRUE(helpers::grouped(c.digits, std::strlen(c.digits), c.grouping, c.group,
                                     c.minimum, buf, &out));
        EXPECT_EQ(out, c.want) << c.digits << " " << c.minimum;
    }
    char buf[helpers::kGroupBuffer];
    std::string_view out;
    // A minimum of 600 is more than the buffer can take, and the call must say so instead of
    // writing a shortened number.
    EXPECT_FALSE(helpers::grouped("1", 1, ',', 3, 600, buf, &out));
}

TEST_F(Format, ConcatJoinsParts) {
    Value parts[] = {str("a"), str("\xc3\xa9"), str(""), str("xyz")};
    Value out{};
    ASSERT_TRUE(wn_concat(&ctx, 1, parts, 4, &out));
    EXPECT_EQ(strOf(out), "a\xc3\xa9xyz");
    // chars counts code points and not bytes: the joined text has six bytes, and the two of U+00E9
    // count as one.
    EXPECT_EQ(out.as<Str>()->chars, 5u);
    decref(out);
    ASSERT_TRUE(wn_concat(&ctx, 1, parts, 0, &out));
    EXPECT_EQ(strOf(out), "");
    decref(out);
}

TEST_F(Format, FloatHexOfAFloatIsNativeAndOfAnythingElseIsPythons) {
    Value out{};
    watchCrossings();
    // The sign of negative zero has to survive in the payload, so "-0x0.0p+0" also shows that the
    // value is not tested by comparing it with zero.
    ASSERT_TRUE(wn_float_hex(&ctx, 1, 0, TagFloat, Value::real(-0.0).payload, &out));
    EXPECT_EQ(strOf(out), "-0x0.0p+0");
    EXPECT_FALSE(crossed());
    decref(out);
    PyObject* hex = eval("float.hex");
    PyObject* table[] = {hex};
    helpers::ObjectTable objects{table, std::size(table)};
    ctx.moduleObjects = &objects;
    // Python's float.hex refuses an int, so the expected outcome is a TypeError kept in the
    // context, and not a hex text of 5.0.
    EXPECT_FALSE(wn_float_hex(&ctx, 1, 0, TagPint, 5, &out));
    ASSERT_NE(ctx.fetched, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(ctx.fetched, PyExc_TypeError));
    helpers::clearError(&ctx);
    // The table is a local of this test, while the context is used again in TearDown, so the
    // pointer is taken out first.
    ctx.moduleObjects = nullptr;
    Py_DECREF(hex);
}

}  // namespace

}  // namespace wuna
