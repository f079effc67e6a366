// wn_call_method: method calls of compiled code on any runtime value. See methods.h.
#include "wuna/runtime/helpers/methods.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstring>
#include <string_view>

#include "wuna/runtime/convert.h"
#include "wuna/runtime/equal.h"
#include "wuna/runtime/floatfmt.h"
#include "wuna/runtime/helpers/attrs.h"
#include "wuna/runtime/helpers/calls.h"
#include "wuna/runtime/helpers/containers.h"
#include "wuna/runtime/helpers/crossings.h"
#include "wuna/runtime/helpers/exceptions.h"
#include "wuna/runtime/helpers/nodes.h"
#include "wuna/runtime/helpers/osio.h"
#include "wuna/runtime/helpers/pycall.h"
#include "wuna/runtime/helpers/pyfunc.h"
#include "wuna/runtime/helpers/rtvars.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/helpers/tally.h"
#include "wuna/runtime/proxies.h"
#include "wuna/runtime/unicode.h"
#include "wuna/runtime/value.h"

namespace wuna::helpers {

namespace {

using value::Value;

constexpr gil::Location kMethodAt{"runtime", "helpers", "wn_call_method", 0, 0};
constexpr gil::Location kRecordMethodAt{"runtime", "helpers", "recordMethod", 0, 0};

// These are named arrays rather than plain literals because failAs takes the text as a template
// argument, and a string literal cannot be one.
constexpr char kSubstringNotFound[] = "substring not found";
constexpr char kEmptySeparator[] = "empty separator";
constexpr char kPopEmpty[] = "pop from empty list";
constexpr char kPopRange[] = "pop index out of range";

// The names with codes, sorted by length and then by bytes; kFirstOfLength[n] is the first
// entry at least n bytes long.
struct NamedCode {
    std::string_view name;
    MethodCode code;
};
constexpr NamedCode kNames[] = {
    {"add", MethodCode::add},
    {"get", MethodCode::get},
    {"hex", MethodCode::hex},
    {"pop", MethodCode::pop},
    {"copy", MethodCode::copy},
    {"find", MethodCode::find},
    {"join", MethodCode::join},
    {"clear", MethodCode::clear},
    {"count", MethodCode::count},
    {"index", MethodCode::index},
    {"lower", MethodCode::lower},
    {"other", MethodCode::other},
    {"rfind", MethodCode::rfind},
    {"split", MethodCode::split},
    {"strip", MethodCode::strip},
    {"union", MethodCode::union_},
    {"upper", MethodCode::upper},
    {"decode", MethodCode::decode},
    {"encode", MethodCode::encode},
    {"extend", MethodCode::extend},
    {"lstrip", MethodCode::lstrip},
    {"remove", MethodCode::remove},
    {"rindex", MethodCode::rindex},
    {"rstrip", MethodCode::rstrip},
    {"update", MethodCode::update},
    {"discard", MethodCode::discard},
    {"isalnum", MethodCode::isalnum},
    {"isalpha", MethodCode::isalpha},
    {"isdigit", MethodCode::isdigit},
    {"islower", MethodCode::islower},
    {"isspace", MethodCode::isspace},
    {"isupper", MethodCode::isupper},
    {"replace", MethodCode::replace},
    {"endswith", MethodCode::endswith},
    {"issubset", MethodCode::issubset},
    {"to_bytes", MethodCode::to_bytes},
    {"partition", MethodCode::partition},
    {"isdisjoint", MethodCode::isdisjoint},
    {"difference", MethodCode::difference},
    {"is_integer", MethodCode::is_integer},
    {"issuperset", MethodCode::issuperset},
    {"rpartition", MethodCode::rpartition},
    {"splitlines", MethodCode::splitlines},
    {"startswith", MethodCode::startswith},
    {"intersection", MethodCode::intersection},
    {"difference_update", MethodCode::difference_update},
    {"intersection_update", MethodCode::intersection_update},
    {"symmetric_difference", MethodCode::symmetric_difference},
    {"symmetric_difference_update", MethodCode::symmetric_difference_update},
};
// The entry "other" takes part in this count, so a method really called other gets the same code
// as an unknown name. The static_assert below stops the build when a code is added without a name
// here, or a name without a code.
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr size_t kShortestName = 3;
constexpr size_t kLongestName = 27;
static_assert(kNameCount == size_t(kMethodCodes));

// Two more slots than the longest name, so that first[length + 1] can still be read for a length
// of 27. That last slot, first[28], holds kNameCount and closes the final range.
struct LengthIndex {
    uint8_t first[kLongestName + 2];
};
// Runs at compile time and needs the table ordered by length, since it stops at the first name
// that is long enough. The four names of three bytes give first[3] = 0 and first[4] = 4; the three
// of four bytes then give first[5] = 7.
constexpr LengthIndex lengthIndex() {
    LengthIndex index{};
    for (size_t n = 0; n <= kLongestName + 1; n++) {
        size_t i = 0;
        while (i < kNameCount && kNames[i].name.size() < n) i++;
        index.first[n] = uint8_t(i);
    }
    return index;
}
constexpr LengthIndex kFirstOfLength = lengthIndex();

// Checks what the lookup depends on: lengths that never fall, and limits that match kShortestName
// and kLongestName. The order of names within one length is not checked and does not matter,
// because methodCode compares each name of that length until one matches.
constexpr bool namesSorted() {
    for (size_t i = 1; i < kNameCount; i++)
        if (kNames[i - 1].name.size() > kNames[i].name.size()) return false;
    for (size_t i = 0; i < kNameCount; i++)
        if (kNames[i].name.size() < kShortestName || kNames[i].name.size() > kLongestName)
            return false;
    return true;
}
static_assert(namesSorted());

// A value with TagBytes may lack FlagImmutable, so the tag alone is not enough before treating it
// as Python's bytes. Such a value is declined, both as a receiver and as an argument.
inline bool immutableBytes(Value v) {
    return v.tag == value::TagBytes && (v.as<value::Bytes>()->h.flags & value::FlagImmutable);
}

// Makes a fresh block holding a copy, so the caller may still edit the bytes in place before the
// value reaches anyone else. bytesMethod does this for lower and upper.
bool newBytes(Ctx* ctx, int32_t site, const uint8_t* data, uint64_t n, Value* out) {
    value::Bytes* b = value::newOwnedBytes(n);
    if (!b) {
        failOutOfMemory(ctx, site);
        return false;
    }
    // With n at zero the source pointer is not handed to memcpy, which may not be given a null
    // pointer even for no bytes.
    if (n) std::memcpy(b->data, data, n);
    b->h.flags |= value::FlagImmutable;
    *out = Value::of(value::TagBytes, b);
    return true;
}

// ---- bytes --------------------------------------------------------------------------------

uint64_t countBytes(const uint8_t* hay, uint64_t n, const uint8_t* needle, uint64_t m) {
    // An empty needle matches before each byte and once at the end, so "abc" gives 4. The loop
    // below could not count these, as it would not move forward.
    if (m == 0) return n + 1;
    uint64_t found = 0;
    uint64_t at = 0;
    while (at + m <= n) {
        const uint8_t* p = findIn(hay + at, n - at, needle, m);
        if (!p) break;
        found++;
        // The search resumes after the whole match, so matches do not overlap: "aa" is found twice
        // in "aaaa" and once in "aaa".
        at = uint64_t(p - hay) + m;
    }
    return found;
}

// The range from tab to carriage return is 9 to 13. The codes 28 to 31, which isStripChar takes as
// space for text, are not space for bytes.
inline bool asciiSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A null set means whitespace, while a set that is present but empty matches nothing: memchr over
// zero bytes finds none. The two must stay apart, because strip() and strip(b"") differ.
bool inByteSet(uint8_t c, const ByteSlice* set) {
    if (!set) return asciiSpace(c);
    return std::memchr(set->data, c, set->length) != nullptr;
}

// Strict UTF-8 as Python's decoder takes it.
bool validUtf8(const uint8_t* s, uint64_t n) {
    Utf8Error bad{};
    return checkUtf8(s, n, &bad);
}

// Follows the contract of the native methods here: kDeclined leaves the call to callMethodPython,
// kFailed means an error has already been raised, and kAnswered means *out is filled. Only the
// default error handling is done natively, so a second argument is declined, and so is undecodable
// data, for which Python builds the exact UnicodeDecodeError.
MethodAnswer bytesDecode(Ctx* ctx, int32_t site, value::Bytes* b, const Value* args,
                         uint64_t count, Value* out) {
    Codec codec = Codec::utf8;
    if (count > 1) return kDeclined;
    if (count == 1) {
        if (args[0].tag != value::TagStr) return kDeclined;
        codec = codecOf(args[0].as<value::Str>());
    }
    const uint8_t* data = b->data;
    uint64_t n = b->length;
    switch (codec) {
    case Codec::none: return kDeclined;
    case Codec::utf8:
        if (!validUtf8(data, n)) return kDeclined;
        return strResult(ctx, site, data, n, out) ? kAnswered : kFailed;
    case Codec::ascii:
        // Bytes below 0x80 are already valid UTF-8, so once the check passes the data becomes the
        // text unchanged.
        for (uint64_t i = 0; i < n; i++)
            if (data[i] >= 0x80) return kDeclined;
        return strResult(ctx, site, data, n, out) ? kAnswered : kFailed;
    case Codec::latin1: {
        // Counts the bytes that need two bytes in UTF-8, so that the buffer is sized once. The
        // extra byte in the malloc keeps the request above zero for empty input, where a null
        // result could otherwise be taken for lack of memory.
        uint64_t wide = 0;
        for (uint64_t i = 0; i < n; i++) wide += data[i] >= 0x80;
        uint8_t* text = static_cast<uint8_t*>(std::malloc(n + wide + 1));
        if (!text) {
            failOutOfMemory(ctx, site);
            return kFailed;
        }
        uint64_t k = 0;
        for (uint64_t i = 0; i < n; i++) {
            uint8_t c = data[i];
            if (c < 0x80) {
                text[k++] = c;
            } else {
                // A Latin-1 byte equals its code point, so two UTF-8 bytes are enough. For 0xE9
                // the top two bits give 0xC3 and the low six give 0xA9.
                text[k++] = uint8_t(0xC0 | (c >> 6));
                text[k++] = uint8_t(0x80 | (c & 0x3F));
            }
        }
        bool ok = strResult(ctx, site, text, k, out);
        std::free(text);
        return ok ? kAnswered : kFailed;
    }
    }
    return kDeclined;
}

// The separator must not be empty: findIn would match at once, the position would not advance and
// the loop would not end. bytesMethod declines that case before calling.
MethodAnswer bytesSplit(Ctx* ctx, int32_t site, value::Bytes* b, const ByteSlice& sep,
                        Value* out) {
    value::List* list = value::newList(0);
    if (!list) {
        failOutOfMemory(ctx, site);
        return kFailed;
    }
    // Each round cuts the piece from at to the next separator, or to the end. Splitting "a,,b" by
    // "," cuts 0 to 1, 2 to 2 and 3 to 4, giving "a", "" and "b". A separator at the very end
    // leaves one last empty piece, and empty input gives a list with one empty piece.
    uint64_t at = 0;
    for (;;) {
        const uint8_t* p = findIn(b->data + at, b->length - at, sep.data, sep.length);
        uint64_t end = p ? uint64_t(p - b->data) : b->length;
        value::Bytes* piece = value::bytesSlice(b, at, end);
        if (!piece || !value::listAppend(list, Value::of(value::TagBytes, piece))) {
            // A successful append hands the piece's reference to the list. After a failed one the
            // piece is still owned here, so it is released apart from the list, which releases the
            // pieces it already took.
            if (piece) value::decref(Value::of(value::TagBytes, piece));
            value::decref(Value::of(value::TagList, list));
            failOutOfMemory(ctx, site);
            return kFailed;
        }
        if (!p) break;
        at = end + sep.length;
    }
    *out = Value::of(value::TagList, list);
    return kAnswered;
}

// Works in two passes, one to count the matches and one to copy, so the result is allocated once
// at its final size. Both passes step through the data in the same way, which is what makes the
// bytes written equal the size computed. The old text must not be empty; bytesMethod declines
// that.
MethodAnswer bytesReplace(Ctx* ctx, int32_t site, value::Bytes* b, const ByteSlice& old,
                          const ByteSlice& with, Value* out) {
    uint64_t hits = countBytes(b->data, b->length, old.data, old.length);
    // Matches do not overlap, so hits * old.length is at most the length and the subtraction does
    // not wrap. Replacing "," by "--" in "a,b,c" gives 5 - 2 + 4 = 7.
    uint64_t size = b->length - hits * old.length + hits * with.length;
    value::Bytes* r = value::newOwnedBytes(size);
    if (!r) {
        failOutOfMemory(ctx, site);
        return kFailed;
    }
    r->h.flags |= value::FlagImmutable;
    uint64_t at = 0, k = 0;
    while (at < b->length) {
        const uint8_t* p = findIn(b->data + at, b->length - at, old.data, old.length);
        uint64_t end = p ? uint64_t(p - b->data) : b->length;
        std::memcpy(r->data + k, b->data + at, end - at);
        k += end - at;
        // The stretch after the last match has just been copied. When a match ends exactly at the
        // end of the data, the loop condition stops instead, with nothing left to copy.
        if (!p) break;
        std::memcpy(r->data + k, with.data, with.length);
        k += with.length;
        at = end + old.length;
    }
    *out = Value::of(value::TagBytes, r);
    return kAnswered;
}

MethodAnswer bytesJoin(Ctx* ctx, int32_t site, value::Bytes* b, Value iterable, Value* out) {
    Value items = Value::none();
    if (!itemsList(ctx, site, iterable, &items)) return kFailed;
    value::List* l = items.as<value::List>();
    // The first pass adds up the size, with a separator before each item but the first. Pieces of
    // 1, 2 and 3 bytes with a separator of 2 give 1 + 4 + 5 = 10. An empty list gives an empty
    // result.
    uint64_t size = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        if (!immutableBytes(l->items[i])) {
            value::decref(items);
            return kDeclined;
        }
        size += l->items[i].as<value::Bytes>()->length + (i ? b->length : 0);
    }
    value::Bytes* r = value::newOwnedBytes(size);
    // The items list is owned here from itemsList on, so each way out below that call releases it.
    if (!r) {
        value::decref(items);
        failOutOfMemory(ctx, site);
        return kFailed;
    }
    r->h.flags |= value::FlagImmutable;
    uint64_t k = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        if (i && b->length) {
            std::memcpy(r->data + k, b->data, b->length);
            k += b->length;
        }
        value::Bytes* piece = l->items[i].as<value::Bytes>();
        if (piece->length) std::memcpy(r->data + k, piece->data, piece->length);
        k += piece->length;
    }
    value::decref(items);
    *out = Value::of(value::TagBytes, r);
    return kAnswered;
}

// Native answers for the argument shapes handled here. Other shapes, such as find with a start
// position or split without a separator, are declined, so that Python applies its own rules and
// error texts.
MethodAnswer bytesMethod(Ctx* ctx, int32_t site, value::Bytes* b, MethodCode code,
                         const Value* args, uint64_t count, Value* out) {
    // Backing store for an int argument: byteNeedle points needle at this byte, so it has to live
    // as long as needle is used. For b"abc".find(98) it holds 98, the needle is one byte long and
    // the answer is 1.
    uint8_t one = 0;
    ByteSlice needle{};
    const uint8_t* data = b->data;
    uint64_t n = b->length;
    switch (code) {
    case MethodCode::find:
    case MethodCode::index: {
        if (count != 1 || !byteNeedle(args[0], &one, &needle)) return kDeclined;
        const uint8_t* p = findIn(data, n, needle.data, needle.length);
        // find reports a miss as -1, but index must raise, and declining lets Python raise its own
        // ValueError.
        if (!p && code == MethodCode::index) return kDeclined;
        *out = Value::pint(p ? int64_t(p - data) : -1);
        return kAnswered;
    }
    case MethodCode::rfind:
    case MethodCode::rindex: {
        if (count != 1 || !byteNeedle(args[0], &one, &needle)) return kDeclined;
        // An empty needle is found at the end, so rfind gives n for it where find gives 0.
        const uint8_t* last = findLastIn(data, n, needle.data, needle.length);
        int64_t at = last ? int64_t(last - data) : -1;
        if (at < 0 && code == MethodCode::rindex) return kDeclined;
        *out = Value::pint(at);
        return kAnswered;
    }
    case MethodCode::count:
        if (count != 1 || !byteNeedle(args[0], &one, &needle)) return kDeclined;
        *out = Value::pint(int64_t(countBytes(data, n, needle.data, needle.length)));
        return kAnswered;
    case MethodCode::startswith:
    case MethodCode::endswith: {
        if (count != 1) return kDeclined;
        bool prefix = code == MethodCode::startswith;
        if (immutableBytes(args[0])) {
            value::Bytes* a = args[0].as<value::Bytes>();
            *out = Value::boolean(bytesHasAffix(data, n, a->data, a->length, prefix));
            return kAnswered;
        }
        if (args[0].tag != value::TagTuple) return kDeclined;
        value::Tuple* t = args[0].as<value::Tuple>();
        bool any = false;
        for (uint64_t i = 0; i < t->count; i++) {
            // The loop goes on after a match so that each item's type is checked; a tuple holding
            // anything but immutable bytes is left to Python whole. An empty tuple answers false.
            if (!immutableBytes(t->items()[i])) return kDeclined;
            value::Bytes* a = t->items()[i].as<value::Bytes>();
            any = any || bytesHasAffix(data, n, a->data, a->length, prefix);
        }
        *out = Value::boolean(any);
        return kAnswered;
    }
    case MethodCode::decode: return bytesDecode(ctx, site, b, args, count, out);
    case MethodCode::hex: {
        if (count != 0) return kDeclined;
        static constexpr char digits[] = "0123456789abcdef";
        char* text = static_cast<char*>(std::malloc(2 * n + 1));
        if (!text) {
            failOutOfMemory(ctx, site);
            return kFailed;
        }
        for (uint64_t i = 0; i < n; i++) {
            // The high half of the byte comes first, so 0x3f becomes "3" and then "f".
            text[2 * i] = digits[data[i] >> 4];
            text[2 * i + 1] = digits[data[i] & 15];
        }
        bool ok = strResult(ctx, site, text, 2 * n, out);
        std::free(text);
        return ok ? kAnswered : kFailed;
    }
    case MethodCode::lower:
    case MethodCode::upper: {
        if (count != 0) return kDeclined;
        // The copy is changed in place through out, which is possible because nobody else holds it
        // yet. Only ASCII letters change, as in Python's bytes; bytes from 0x80 up stay as they
        // are.
        if (!newBytes(ctx, site, data, n, out)) return kFailed;
        uint8_t* w = out->as<value::Bytes>()->data;
        bool up = code == MethodCode::upper;
        for (uint64_t i = 0; i < n; i++) {
            if (up && w[i] >= 'a' && w[i] <= 'z') w[i] = uint8_t(w[i] - 32);
            if (!up && w[i] >= 'A' && w[i] <= 'Z') w[i] = uint8_t(w[i] + 32);
        }
        return kAnswered;
    }
    case MethodCode::strip:
    case MethodCode::lstrip:
    case MethodCode::rstrip: {
        if (count > 1) return kDeclined;
        ByteSlice chars{};
        const ByteSlice* set = nullptr;
        // None means the same as no argument, so set stays null and inByteSet tests for
        // whitespace.
        if (count == 1 && args[0].tag != value::TagNone) {
            if (!immutableBytes(args[0])) return kDeclined;
            chars = {args[0].as<value::Bytes>()->data, args[0].as<value::Bytes>()->length};
            set = &chars;
        }
        uint64_t start = 0, end = n;
        // strip runs both loops, lstrip only the first and rstrip only the second. The bound start
        // < end stops them when all bytes are stripped, which leaves an empty slice.
        if (code != MethodCode::rstrip)
            while (start < end && inByteSet(data[start], set)) start++;
        if (code != MethodCode::lstrip)
            while (end > start && inByteSet(data[end - 1], set)) end--;
        value::Bytes* r = value::bytesSlice(b, start, end);
        if (!r) {
            failOutOfMemory(ctx, site);
            return kFailed;
        }
        *out = Value::of(value::TagBytes, r);
        return kAnswered;
    }
    case MethodCode::split: {
        if (count != 1 || !immutableBytes(args[0])) return kDeclined;
        value::Bytes* sep = args[0].as<value::Bytes>();
        // Python refuses an empty separator with a ValueError, and bytesSplit could not finish
        // with one.
        if (sep->length == 0) return kDeclined;
        return bytesSplit(ctx, site, b, {sep->data, sep->length}, out);
    }
    case MethodCode::replace: {
        if (count != 2 || !immutableBytes(args[0]) || !immutableBytes(args[1])) return kDeclined;
        value::Bytes* old = args[0].as<value::Bytes>();
        value::Bytes* with = args[1].as<value::Bytes>();
        // Python puts the new text around each byte when the old one is empty. bytesReplace does
        // not cover that case.
        if (old->length == 0) return kDeclined;
        return bytesReplace(ctx, site, b, {old->data, old->length}, {with->data, with->length},
                            out);
    }
    case MethodCode::join:
        if (count != 1) return kDeclined;
        return bytesJoin(ctx, site, b, args[0], out);
    default: return kDeclined;
    }
}

// ---- int, float ---------------------------------------------------------------------------

// int.to_bytes with its keyword signed= as the third argument, through Python.
bool toBytesPython(Ctx* ctx, int32_t site, Value receiver, const Value* args, Value* out) {
    // The receiver, the length and the byte order are converted together; the third argument,
    // signed, is read only for its truth value.
    Value given[3] = {receiver, args[0], args[1]};
    PyObject* objs[3] = {};
    if (!objects(ctx, site, given, 3, objs)) {
        bridge::failFromPython(ctx, site);
        return false;
    }
    int sign = value::truthy(args[2]);
    // Each step runs only if the one before it succeeded, so the first failure leaves the later
    // pointers null and its Python error pending for pythonResult. The Py_XDECREF calls accept
    // those nulls, so one cleanup serves success and failure.
    PyObject* method = PyObject_GetAttrString(objs[0], "to_bytes");
    PyObject* positional = method ? PyTuple_Pack(2, objs[1], objs[2]) : nullptr;
    // signed is keyword-only in Python's int.to_bytes, so it cannot go into the positional tuple
    // with the other two.
    PyObject* keywords = positional ? Py_BuildValue("{s:O}", "signed", sign ? Py_True : Py_False)
                                    : nullptr;
    PyObject* result = keywords ? PyObject_Call(method, positional, keywords) : nullptr;
    Py_XDECREF(keywords);
    Py_XDECREF(positional);
    Py_XDECREF(method);
    for (PyObject* o : objs) Py_XDECREF(o);
    return pythonResult(ctx, site, result, out);
}

// Answers while the value fits an i128 and the length is 0 to 16 bytes. A value that does not fit
// the length is declined, so the OverflowError is Python's.
MethodAnswer intToBytes(Ctx* ctx, int32_t site, Value receiver, const Value* args,
                        uint64_t count, Value* out) {
    if (count != 2 && count != 3) return kDeclined;
    value::i128 v = 0;
    if (!value::wide(receiver, &v)) return kDeclined;
    if (!value::smallIntTag(args[0].tag)) return kDeclined;
    int64_t length = int64_t(args[0].payload);
    if (length < 0 || length > 16) return kDeclined;
    ByteOrder order = byteOrder(args[1]);
    if (order == ByteOrder::none) return kDeclined;
    bool sign = count == 3 && value::truthy(args[2]);
    if (value::faulted()) return kDeclined;
    bool fits;
    if (length == 16) {
        // The full width is kept apart because 1 << 128 is not defined for a 128-bit type. Any
        // i128 fits 16 signed bytes, and an unsigned result needs only a value that is not
        // negative.
        fits = sign || v >= 0;
    } else if (sign) {
        // For one byte half is 1 << 7 = 128, which allows -128 to 127. A length of zero would
        // shift by -1, so it is handled separately, and only the value 0 fits it.
        value::i128 half = length == 0 ? 0 : value::i128(1) << (8 * length - 1);
        fits = length == 0 ? v == 0 : (v >= -half && v < half);
    } else {
        // A length of zero needs no special case here: the limit is 1 << 0 = 1, so only 0 passes.
        fits = v >= 0 && v < (value::i128(1) << (8 * length));
    }
    if (!fits) return kDeclined;
    value::Bytes* r = value::newOwnedBytes(uint64_t(length));
    if (!r) {
        failOutOfMemory(ctx, site);
        return kFailed;
    }
    r->h.flags |= value::FlagImmutable;
    // Converting to unsigned gives the two's complement bits, which can then be shifted out from
    // the lowest byte. For -2 in two bytes, 0xFE comes first and 0xFF second; little order stores
    // them as they come, and big order puts 0xFE at index 1.
    unsigned __int128 u = (unsigned __int128)v;
    for (int64_t i = 0; i < length; i++) {
        uint8_t byte = uint8_t(u >> (8 * i));
        r->data[order == ByteOrder::little ? i : length - 1 - i] = byte;
    }
    *out = Value::of(value::TagBytes, r);
    return kAnswered;
}

MethodAnswer floatMethod(Ctx* ctx, int32_t site, double d, MethodCode code, uint64_t count,
                         Value* out) {
    if (count != 0) return kDeclined;
    // The finite test is needed for the infinities, which equal their own floor and would
    // otherwise count as integers.
    if (code == MethodCode::is_integer) {
        *out = Value::boolean(std::isfinite(d) && d == std::floor(d));
        return kAnswered;
    }
    if (code == MethodCode::hex) {
        char buf[kFloatHexBuffer];
        std::string_view text = floatHex(buf, d);
        return strResult(ctx, site, text.data(), text.size(), out) ? kAnswered : kFailed;
    }
    return kDeclined;
}

// ---- dict, list, tuple --------------------------------------------------------------------

// d.pop(key[, default]) of a hashable key: one lookup that removes the entry, so the key's
// __hash__ and __eq__ run once, as on Python's dict.
MethodAnswer dictPop(Ctx* ctx, int32_t site, value::Dict* d, const Value* args, uint64_t count,
                     Value* out) {
    if (value::readOnly(&d->h)) return kDeclined;
    Value found = Value::none();
    // dictTake hands over the entry's own reference, so the found value goes to the caller without
    // an incref. The default belongs to the caller's arguments and therefore gets one below.
    bool present = value::dictTake(d, args[0], &found);
    // The fault is checked before present is looked at, because a key's __hash__ or __eq__ may
    // have raised and then the result says nothing about the key.
    if (takeFault(ctx, site)) return kFailed;
    if (present) {
        *out = found;
        return kAnswered;
    }
    // A missing key without a default is Python's KeyError to raise.
    if (count == 1) return kDeclined;
    *out = args[1];
    value::incref(*out);
    return kAnswered;
}

// Handles get and pop with a key and an optional default; the other dict methods are declined.
// Whichever way it answers, *out holds a reference that the caller owns.
MethodAnswer dictMethod(Ctx* ctx, int32_t site, value::Dict* d, MethodCode code,
                        const Value* args, uint64_t count, Value* out) {
    if (code != MethodCode::get && code != MethodCode::pop) return kDeclined;
    if (count != 1 && count != 2) return kDeclined;
    // Python's pop answers an empty dict before it hashes the key: an unhashable one is no
    // TypeError there.
    if (code == MethodCode::pop && d->length == 0) {
        if (count == 1) {
            (void)raiseWith(ctx, site, errors::Kind::KeyError, args, 1);
            return kFailed;
        }
        *out = args[1];
        value::incref(*out);
        return kAnswered;
    }
    // Asked before any lookup, so an unhashable key ends here instead of being reported as
    // missing.
    if (!value::hashable(args[0])) {
        if (takeFault(ctx, site)) return kFailed;
        // Python's error names the value hashing stopped at (a tuple's first unhashable item,
        // depth first). A native one is named here: on the Python path it would cross as a
        // proxy and be named after the proxy's type. A Python object keeps Python's own text.
        if (unhashablePart(args[0]).tag == value::TagPy) return kDeclined;
        unhashableKey(ctx, site, args[0]);
        return kFailed;
    }
    if (code == MethodCode::pop) return dictPop(ctx, site, d, args, count, out);
    Value found = Value::none();
    bool present = value::dictGet(d, args[0], &found);
    if (takeFault(ctx, site)) return kFailed;
    *out = present ? found : (count == 2 ? args[1] : Value::none());
    // dictGet lends the value and the default belongs to the arguments, so the result needs a
    // reference of its own.
    value::incref(*out);
    return kAnswered;
}

// Serves count and index for both lists and tuples, which is why it takes the items and a pointer
// to the count instead of a container. In [1, 2, 1], count of 1 gives 2 and index of 2 gives 1.
MethodAnswer seqSearch(Ctx* ctx, int32_t site, const Value* items, const uint64_t* countOf,
                       MethodCode code, Value x, Value* out) {
    // Python objects, as the value sought or as an item, are left to Python. The whole sequence is
    // looked through before the first comparison, so this decline comes before any __eq__ has run.
    if (x.tag == value::TagPy) return kDeclined;
    for (uint64_t i = 0; i < *countOf; i++)
        if (items[i].tag == value::TagPy) return kDeclined;
    int64_t hits = 0;
    // An item's __eq__ may run Python and change a list: read its count each time.
    for (uint64_t i = 0; i < *countOf; i++) {
        bool same = value::equal(items[i], x);
        if (takeFault(ctx, site)) return kFailed;
        if (!same) continue;
        if (code == MethodCode::index) {
            *out = Value::pint(int64_t(i));
            return kAnswered;
        }
        hits++;
    }
    // Reaching this point with index means there was no match, and the ValueError is left to
    // Python.
    if (code == MethodCode::index) return kDeclined;
    *out = Value::pint(hits);
    return kAnswered;
}

// Methods that change the list are declined when it is read-only. Those without a case here, such
// as remove, go to Python.
MethodAnswer listMethod(Ctx* ctx, int32_t site, value::List* l, MethodCode code,
                        const Value* args, uint64_t count, Value* out) {
    switch (code) {
    case MethodCode::count:
    case MethodCode::index:
        if (count != 1) return kDeclined;
        return seqSearch(ctx, site, l->items, &l->count, code, args[0], out);
    case MethodCode::extend: {
        if (count != 1) return kDeclined;
        if (args[0].tag != value::TagList && args[0].tag != value::TagTuple) return kDeclined;
        if (value::readOnly(&l->h)) return kDeclined;
        bool isList = args[0].tag == value::TagList;
        // The length is taken once, before the loop. For a list extended by itself the count grows
        // with each append, so reading it each time would never end; with two items fixed here,
        // the result has four.
        uint64_t n = isList ? args[0].as<value::List>()->count : args[0].as<value::Tuple>()->count;
        for (uint64_t i = 0; i < n; i++) {
            // The list may be the argument itself: its storage moves as it grows.
            Value item = isList ? args[0].as<value::List>()->items[i]
                                : args[0].as<value::Tuple>()->items()[i];
            // listAppend takes over a reference when it succeeds, so one is made first and given
            // back if it fails. Items appended before a failure stay in the list.
            value::incref(item);
            if (!value::listAppend(l, item)) {
                value::decref(item);
                failOutOfMemory(ctx, site);
                return kFailed;
            }
        }
        *out = Value::none();
        return kAnswered;
    }
    case MethodCode::pop: {
        if (count > 1) return kDeclined;
        if (count == 1 && !value::smallIntTag(args[0].tag)) return kDeclined;
        if (value::readOnly(&l->h)) return kDeclined;
        if (l->count == 0) {
            failAs<errors::Kind::IndexError, kPopEmpty>(ctx, site);
            return kFailed;
        }
        // Without an argument the last item is meant. Negative positions count from the end: with
        // three items, -1 becomes 2, while -4 becomes -1 and is refused by the range check. The
        // item's reference moves from the list to the caller, so there is no incref.
        int64_t i = count ? int64_t(args[0].payload) : -1;
        if (i < 0) i += int64_t(l->count);
        if (i < 0 || uint64_t(i) >= l->count) {
            failAs<errors::Kind::IndexError, kPopRange>(ctx, site);
            return kFailed;
        }
        *out = value::listTake(l, uint64_t(i));
        return kAnswered;
    }
    default: return kDeclined;
    }
}

// ---- records ------------------------------------------------------------------------------

// The plain Python function of that name along the class's MRO (the first __dict__ entry of
// the name), borrowed; null when the first entry is anything else or there is none. Lock held.
PyObject* methodOfClass(PyObject* cls, PyObject* name) {
    // Something that is not a type has no MRO, and null then sends the call down the Python path.
    PyObject* mro = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_mro : nullptr;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject* entry = PyDict_GetItemWithError(dict, name);
        // The first entry decides even when it is not a function. A property or other object in a
        // subclass hides a function of the same name in a base, so searching further would call
        // the wrong thing.
        if (entry) return PyFunction_Check(entry) ? entry : nullptr;
        // PyDict_GetItemWithError returns null both for a missing name and for a failed lookup,
        // and only this test tells them apart. The error is cleared because the caller treats null
        // as a plain decline.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// The plain Python function of the name along the record class's MRO, or null; borrowed,
// from the module's cache or from the class (the caller holds it while it runs Python). A pair met before is answered from
// the module's cache without the lock; a miss searches the class under the lock and caches the
// answer when the name block is immortal (an interned name: its address never names another
// text). *locked tells whether the lock was taken here.
PyObject* recordMethodOf(Ctx* ctx, const value::RecordClass* cls, const value::Str* name,
                         bool* locked) {
    bridge::ModuleTables* tables = ctx->run->tables;
    bool cacheable = tables && value::immortal(&name->h);
    PyObject* f = nullptr;
    *locked = false;
    // A hit may carry null: a name known not to be a plain function is cached too, so calls for it
    // skip the search.
    if (cacheable && bridge::cachedRecordMethod(tables, cls, name, &f)) return f;
    value::claimLock(&kRecordMethodAt);
    *locked = true;
    // With "replace", bytes that are not valid UTF-8 become the replacement character instead of
    // failing the conversion.
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(name->bytes()),
                                          Py_ssize_t(name->length), "replace");
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    f = methodOfClass(cls->pyClass, text);
    Py_DECREF(text);
    if (cacheable) bridge::cacheRecordMethod(tables, cls, name, f);
    return f;
}

// Fields are searched before the class, since a value stored on an instance hides a plain method
// of the same name. Takes the name rather than a MethodCode, because a record's methods can have
// any name.
MethodAnswer recordMethod(Ctx* ctx, int32_t site, Value receiver, const value::Str* name,
                          const Value* args, uint64_t count, Value* out) {
    value::Record* r = receiver.as<value::Record>();
    value::RecordClass* cls = r->cls;
    for (uint64_t i = 0; cls && i < cls->fieldCount; i++) {
        const value::Text& field = cls->fields[i];
        if (field.length != name->length || std::memcmp(field.data, name->bytes(), name->length))
            continue;
        Value slot = r->fields()[i];
        // A field that was never set does not hide anything, so the search moves on to the class.
        if (slot.tag == value::TagUnset) break;
        Value result = Value::none();
        // A field's value is called as Python calls it (values as they are, Python's errors),
        // as in the reference mode, where the semantic's own code makes this call.
        ctx->plainCall = 1;
        if (!callOnce(ctx, site, slot, args, count, nullptr, &result)) return kFailed;
        // The call may come back as a tail call still to be made, and it is resolved here so that
        // such a value does not reach the caller as a result.
        if (result.tag == value::TagTail && !tailResolve(ctx, site, &result)) return kFailed;
        *out = result;
        return kAnswered;
    }
    // A description without its class has no methods to search: nothing is cached.
    if (!cls || !cls->pyClass || !ctx->run || count > 62) return kDeclined;
    // Tells whether the function came from the cache, without the lock, or from a search under it.
    // Only in the second case may its reference count be touched.
    bool locked;
    PyObject* f = recordMethodOf(ctx, cls, name, &locked);
    if (!f) return kDeclined;
    // Found under the lock: the cache may not hold it (a name that is no interned block, a
    // cache out of memory), and the call may run Python that takes it off its class.
    bool held = locked;
    if (held) Py_INCREF(f);
    // One place for the receiver and 62 for the arguments, which is where the limit on count above
    // comes from. Two arguments fill array[0] to array[2] and are passed on as a count of 3. The
    // entries are borrowed; no references are added for them.
    Value array[63];
    array[0] = receiver;
    for (uint64_t i = 0; i < count; i++) array[i + 1] = args[i];
    bridge::Offer offer = bridge::compiledCall(ctx, site, f, array, count + 1, false, out);
    // The lock is the thread's from the search on (a helper keeps it until the run ends).
    if (held) Py_DECREF(f);
    if (!offer.taken) return kDeclined;
    return offer.ok ? kAnswered : kFailed;
}

// "method <type>.<name>" on the run's tally.
void countMethod(Ctx* ctx, Value receiver, const value::Str* name) {
    // Leaves before any text is built, so calls cost almost nothing here when no report is wanted.
    if (!bridge::reporting(ctx)) return;
    char type[kCrossingNameMax];
    bridge::TallyText text;
    text.add("method ");
    text.add(type, crossingTypeName(receiver, type));
    text.add(".");
    text.add(reinterpret_cast<const char*>(name->bytes()), name->length);
    bridge::countCrossing(ctx, text);
}

// The native answer for the receiver, or declined.
MethodAnswer nativeMethod(Ctx* ctx, int32_t site, Value receiver, const value::Str* name,
                          MethodCode code, const Value* args, uint64_t count, Value* out) {
    uint64_t tag = receiver.tag == value::TagPint ? value::TagInt : receiver.tag;
    // A kind of receiver without a case is declined and handled by callMethodPython. Immutable
    // bytes, sets, dicts, lists, floats and strings are served by the method code; records and
    // runtime values need the name itself.
    switch (uint32_t(tag)) {
    case value::TagBytes:
        if (!immutableBytes(receiver)) return kDeclined;
        return bytesMethod(ctx, site, receiver.as<value::Bytes>(), code, args, count, out);
    case value::TagSet:
        return setMethod(ctx, site, receiver.as<value::Set>(), code, args, count, out);
    case value::TagBool:
    case value::TagInt:
    case value::TagBig:
        if (code != MethodCode::to_bytes) return kDeclined;
        // The third argument stands for the keyword signed, which the general Python path would
        // pass by position and Python would refuse. A native decline therefore goes to
        // toBytesPython here instead of being returned.
        if (count == 3) {
            MethodAnswer a = intToBytes(ctx, site, receiver, args, count, out);
            if (a.answered) return a;
            return toBytesPython(ctx, site, receiver, args, out) ? kAnswered : kFailed;
        }
        return intToBytes(ctx, site, receiver, args, count, out);
    case value::TagDict:
        return dictMethod(ctx, site, receiver.as<value::Dict>(), code, args, count, out);
    case value::TagRecord: return recordMethod(ctx, site, receiver, name, args, count, out);
    case value::TagList:
        return listMethod(ctx, site, receiver.as<value::List>(), code, args, count, out);
    case value::TagTuple: {
        bool search = code == MethodCode::count || code == MethodCode::index;
        if (!search || count != 1) return kDeclined;
        value::Tuple* t = receiver.as<value::Tuple>();
        return seqSearch(ctx, site, t->items(), &t->count, code, args[0], out);
    }
    case value::TagFloat:
        return floatMethod(ctx, site, value::asDouble(receiver.payload), code, count, out);
    case value::TagNodeIndex:
    case value::TagNode: {
        if (code != MethodCode::find || count != 1) return kDeclined;
        // The answer's handled flag takes the place of answered: when it is false, the call goes
        // on to Python like any other decline.
        nodes::Answer a = nodes::nodeFind(ctx, site, receiver, args[0], out);
        return {a.ok, a.handled};
    }
    case value::TagStr:
        return strMethod(ctx, site, receiver.as<value::Str>(), code, args, count, out);
    case value::TagRuntime: {
        bridge::RtCallResult r = bridge::rtValueMethod(
            ctx, site, receiver.tag, reinterpret_cast<value::Frame*>(uintptr_t(receiver.payload)),
            reinterpret_cast<const char*>(name->bytes()), name->length, args, count, out);
        return {r.ok, r.handled};
    }
    default: return kDeclined;
    }
}

}  // namespace

// Maps a name to its code, or to other when it is not in the table. "rfind" has five bytes, so
// only entries 7 to 16 are compared, and it matches at 12. A length with no names, such as 11,
// gives an empty range.
MethodCode methodCode(const char* name, size_t length) {
    // Keeps length + 1 within the index table; a longer name would read past its end.
    if (length < kShortestName || length > kLongestName) return MethodCode::other;
    std::string_view text(name, length);
    for (size_t i = kFirstOfLength.first[length]; i < kFirstOfLength.first[length + 1]; i++)
        if (kNames[i].name == text) return kNames[i].code;
    return MethodCode::other;
}

// The path for calls that nativeMethod declined. It counts the call, takes the lock, turns the
// receiver into a Python object and looks the method up, then offers it to compiled code before
// calling it through Python.
bool callMethodPython(Ctx* ctx, int32_t site, Value receiver, const value::Str* name,
                      const Value* args, uint64_t count, Value* out) {
    countMethod(ctx, receiver, name);
    claimAt(&kMethodAt, site, nullptr);
    PyObject* self = nullptr;
    if (!objects(ctx, site, &receiver, 1, &self)) {
        bridge::failFromPython(ctx, site);
        return false;
    }
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(name->bytes()),
                                          Py_ssize_t(name->length), "replace");
    PyObject* method = text ? proxies::methodOf(self, text) : nullptr;
    Py_XDECREF(text);
    Py_DECREF(self);
    // Null covers both a name that could not be made into a string and a method that could not be
    // found. In either case the pending Python error becomes the run's failure.
    if (!method) {
        bridge::failFromPython(ctx, site);
        return false;
    }
    bridge::Offer offer = bridge::compiledMethod(ctx, site, method, args, count, false, out);
    // A call that was taken is finished, even when it failed, and must not be made a second time
    // through Python.
    if (offer.taken) {
        Py_DECREF(method);
        return offer.ok;
    }
    bool ok = callPythonObject(ctx, site, &kMethodAt, method, args, count, out);
    Py_DECREF(method);
    return ok;
}

const uint8_t* findIn(const uint8_t* hay, uint64_t n, const uint8_t* needle, uint64_t m) {
    // An empty needle is found at the very start, so offsets computed from the result are 0.
    // Callers that step through the data must exclude it themselves.
    if (m == 0) return hay;
    if (m > n) return nullptr;
    if (m == 1) return static_cast<const uint8_t*>(std::memchr(hay, needle[0], n));
    return static_cast<const uint8_t*>(memmem(hay, n, needle, m));
}

const uint8_t* findLastIn(const uint8_t* hay, uint64_t n, const uint8_t* needle, uint64_t m) {
    if (m > n) return nullptr;
    // Starts one past the last possible position and lowers i inside the test, so the unsigned
    // counter reaches 0 without wrapping in the body. With n = 5 and m = 2 the positions tried are
    // 3, 2, 1 and 0.
    for (uint64_t i = n - m + 1; i-- > 0;)
        if (std::memcmp(hay + i, needle, m) == 0) return hay + i;
    return nullptr;
}

// Only these spellings, in any letter case, are known here. Another alias that Python accepts,
// such as "utf_8", gives none, and bytesDecode then declines.
Codec codecOf(const value::Str* name) {
    if (sameAsciiName(name, "utf-8") || sameAsciiName(name, "utf8")) return Codec::utf8;
    if (sameAsciiName(name, "ascii")) return Codec::ascii;
    for (std::string_view latin : {"latin-1", "latin1", "iso-8859-1"})
        if (sameAsciiName(name, latin)) return Codec::latin1;
    return Codec::none;
}

// Only s is folded to lower case, so the second argument must already be in lower case or it would
// not match.
bool sameAsciiName(const value::Str* s, std::string_view lower) {
    if (s->length != lower.size()) return false;
    for (size_t i = 0; i < lower.size(); i++) {
        uint8_t c = s->bytes()[i];
        if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
        if (c != uint8_t(lower[i])) return false;
    }
    return true;
}

// Shared ending for methods that return text: on failure the memory error is raised and *out is
// left untouched.
bool strResult(Ctx* ctx, int32_t site, const void* bytes, size_t length, Value* out) {
    value::Str* s = value::newStr(bytes, length);
    if (!s) {
        failOutOfMemory(ctx, site);
        return false;
    }
    *out = Value::of(value::TagStr, s);
    return true;
}

// On success the list owns the new string. On failure the string is released here, but the list
// remains the caller's to release.
bool appendNewStr(Ctx* ctx, int32_t site, value::List* list, const void* bytes, size_t length) {
    value::Str* s = value::newStr(bytes, length);
    if (s && value::listAppend(list, Value::of(value::TagStr, s))) return true;
    if (s) value::decref(Value::of(value::TagStr, s));
    failOutOfMemory(ctx, site);
    return false;
}

void failSubstringNotFound(Ctx* ctx, int32_t site) {
    failAs<errors::Kind::ValueError, kSubstringNotFound>(ctx, site);
}

void failEmptySeparator(Ctx* ctx, int32_t site) {
    failAs<errors::Kind::ValueError, kEmptySeparator>(ctx, site);
}

bool isStripChar(uint32_t cp, const uint8_t* set, size_t length) {
    if (!set) {
        // The whitespace of Python's str, which is wider than asciiSpace: it adds 28 to 31, 0x85,
        // the no-break space and the Unicode spaces.
        return (cp >= 9 && cp <= 13) || (cp >= 28 && cp <= 32) || cp == 0x85 || cp == 0xA0 ||
               cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
    }
    size_t i = 0;
    // The set is UTF-8 text, so it is walked by whole code points, moving on by the bytes each one
    // used. Comparing single bytes could match part of a longer character. An empty set matches
    // nothing.
    while (i < length) {
        size_t used = 1;
        uint32_t c = unicode::decode(set + i, length - i, &used);
        if (c == cp) return true;
        i += used;
    }
    return false;
}

uint64_t codepointCount(const uint8_t* bytes, size_t length) {
    // Bytes that are not valid UTF-8 are counted one by one. Valid text counts characters, so the
    // two bytes of "é" give 1.
    if (!validUtf8(bytes, length)) return length;
    return value::countCodePoints(bytes, length);
}

// The comparison is exact, so "Big" gives none, and intToBytes leaves the error to Python.
ByteOrder byteOrder(Value v) {
    if (v.tag != value::TagStr) return ByteOrder::none;
    std::string_view text = v.as<value::Str>()->text();
    if (text == "big") return ByteOrder::big;
    if (text == "little") return ByteOrder::little;
    return ByteOrder::none;
}

// Accepts what Python's bytes searches accept as a needle: bytes, or an int standing for one byte.
// The slice is borrowed, pointing either into the bytes object or at *one, so both must outlive
// its use. An int such as 256 is refused.
bool byteNeedle(Value v, uint8_t* one, ByteSlice* out) {
    if (immutableBytes(v)) {
        *out = {v.as<value::Bytes>()->data, v.as<value::Bytes>()->length};
        return true;
    }
    if (!value::smallIntTag(v.tag) || v.payload >= 256) return false;
    *one = uint8_t(v.payload);
    *out = {one, 1};
    return true;
}

bool bytesHasAffix(const uint8_t* data, uint64_t length, const uint8_t* affix,
                   uint64_t affixLength, bool prefix) {
    // Must come before the pointer is computed, because an affix longer than the data would put
    // the suffix position before its start. With 5 bytes and a suffix of 2, the comparison starts
    // at offset 3.
    if (affixLength > length) return false;
    if (affixLength == 0) return true;
    const uint8_t* at = prefix ? data : data + length - affixLength;
    return std::memcmp(at, affix, affixLength) == 0;
}

}  // namespace wuna::helpers

using wuna::helpers::Ctx;
using wuna::helpers::MethodAnswer;
using wuna::helpers::MethodCode;
using wuna::value::Value;

extern "C" {

// Entry point for compiled code: tries nativeMethod first and goes to Python only when that
// declines. The result is false when the call failed.
bool wn_call_method(void* c, int32_t site, int64_t tag, int64_t payload, void* name,
                    int32_t code, void* args, int64_t count, void* out) {
    auto* ctx = static_cast<Ctx*>(c);
    Value receiver = Value::words(tag, payload);
    // Both int tags are made one here, so the native and the Python path see the same receiver.
    if (receiver.tag == wuna::value::TagPint) receiver.tag = wuna::value::TagInt;
    auto* methodName = static_cast<const wuna::value::Str*>(name);
    auto* given = static_cast<const Value*>(args);
    auto* result = static_cast<Value*>(out);
    // Zero, negative or too large codes become other. Such a call can still be answered natively,
    // since records and runtime values are searched by name.
    MethodCode mc = code > 0 && code < wuna::helpers::kMethodCodes ? MethodCode(code)
                                                                   : MethodCode::other;
    MethodAnswer a = wuna::helpers::nativeMethod(ctx, site, receiver, methodName, mc, given,
                                                 uint64_t(count), result);
    // An answered call may still have failed. Its error is already raised, so it is returned as it
    // is and the method is not run again through Python.
    if (a.answered) return a.ok;
    return wuna::helpers::callMethodPython(ctx, site, receiver, methodName, given,
                                           uint64_t(count), result);
}

}  // extern "C"
