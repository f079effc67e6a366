// Items, ranges and slices for compiled code (see items.h).
#include "wuna/runtime/helpers/items.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wuna/runtime/convert.h"
#include "wuna/runtime/equal.h"
#include "wuna/runtime/helpers/containers.h"
#include "wuna/runtime/helpers/crossings.h"
#include "wuna/runtime/helpers/ctx.h"
#include "wuna/runtime/helpers/helpers.h"
#include "wuna/runtime/helpers/run.h"
#include "wuna/runtime/helpers/table.h"
#include "wuna/runtime/unicode.h"
#include "wuna/runtime/value.h"

namespace wuna::helpers {

using value::Value;

namespace {

// Serves compiled code that works with raw tag and payload words: it lists a container's items,
// turns range() arguments into a start, stop and step record, and slices. A slice of a str, bytes,
// list or tuple with plain int or None bounds is reduced to a first index and a count, and a
// copier for that type then walks the count. Other containers and bounds are converted to Python
// objects and sliced by the interpreter. The range and slice entry points write their result
// through the out pointer when they succeed and otherwise return false with the failure recorded
// at the call site.
constexpr gil::Location kRangePython{"helpers", "runtime/src/helpers/items.cpp", "wn_range", 0, 0};

// failAs takes its text as a template argument, so each message is a named constant array; a
// string literal can't be passed there directly.
inline constexpr char kRangeBeyond[] = "range() beyond 64-bit ints isn't supported in compiled code";
inline constexpr char kRangeZeroStep[] = "range() arg 3 must not be zero";
inline constexpr char kSliceZeroStep[] = "slice step cannot be zero";
constexpr auto failRangeBeyond = failAs<errors::Kind::OverflowError, kRangeBeyond>;
constexpr auto failRangeZeroStep = failAs<errors::Kind::ValueError, kRangeZeroStep>;
constexpr auto failSliceZeroStep = failAs<errors::Kind::ValueError, kSliceZeroStep>;

// Appends v with one more reference; false when memory runs out (nothing appended).
bool appendCopy(value::List* l, Value v) {
    // The reference is taken before the append so that the list owns one from the moment it holds
    // the item. When the append fails it is given back, leaving v's count as it was.
    value::incref(v);
    if (value::listAppend(l, v)) return true;
    value::decref(v);
    return false;
}

// ---- wn_range ------------------------------------------------------------------------------------

// One argument of range() as a 64-bit int; false with the failure recorded.
bool rangeArgument(Ctx* ctx, int32_t site, Value v, int64_t* out) {
    // Bools and the two small int tags carry their number in the payload, so True counts as 1. A
    // TagBig value is refused by its tag alone, without reading its digits.
    switch (v.tag) {
    case value::TagBool:
    case value::TagInt:
    case value::TagPint: *out = int64_t(v.payload); return true;
    case value::TagBig: failRangeBeyond(ctx, site); return false;
    case value::TagPy: {
        // The Python C API calls below need the interpreter lock; the native cases return without
        // claiming it.
        value::claimLock(&kRangePython);
        // Runs the object's __index__, so integer-like objects are accepted while a float raises
        // Python's TypeError. The result is a new reference that must be released here.
        PyObject* index = PyNumber_Index(v.as<PyObject>());
        if (!index) {
            bridge::failFromPython(ctx, site);
            return false;
        }
        int overflow = 0;
        // Overflow is reported through the flag, with no Python exception set. The flag has to be
        // tested rather than the result, since -1 is also a valid argument.
        long long x = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (overflow) {
            failRangeBeyond(ctx, site);
            return false;
        }
        *out = int64_t(x);
        return true;
    }
    default: {
        // Same wording as Python's own TypeError, with the type's name in quotes.
        std::string text = "'";
        text += value::typeName(v);
        text += "' object cannot be interpreted as an integer";
        failKind(ctx, site, errors::Kind::TypeError, text.data(), text.size());
        return false;
    }
    }
}

// ---- wn_slice ------------------------------------------------------------------------------------

bool sliceBound(Value v) {
    // These tags either mean a bound left out or have a payload that reads as a signed 64-bit
    // index. A big int, a float or an object with __index__ fails the test, and the whole slice
    // then goes to Python.
    return v.tag == value::TagNone || v.tag == value::TagBool || v.tag == value::TagInt ||
           v.tag == value::TagPint;
}

// Forwards a bound ends in 0..length, backwards in -1..length-1, because a backwards stop must be
// able to lie before index 0. With length 5, -2 becomes 3 either way; -9 becomes 0 forwards and -1
// backwards; 9 becomes 5 forwards and 4 backwards.
int64_t clampBound(int64_t x, int64_t length, bool backwards) {
    if (x < 0) {
        // Can't overflow: x is negative and length is not.
        x += length;
        if (x < 0) x = backwards ? -1 : 0;
    } else if (x >= length) {
        x = backwards ? length - 1 : length;
    }
    return x;
}

// The selected code points of a str that is not ASCII; null when memory runs out.
value::Str* strSliceWide(value::Str* s, int64_t start, int64_t count, int64_t step) {
    // With step 1 the code points are adjacent, so two offset lookups suffice and no table is
    // built.
    if (step == 1) {
        // One run of code points: its two ends from the str's own offset index.
        size_t from = value::charOffset(s, uint64_t(start));
        size_t to = value::charOffset(s, uint64_t(start + count));
        return value::newStr(s->bytes() + from, to - from);
    }
    const uint8_t* bytes = s->bytes();
    size_t length = size_t(s->length);
    // Stepping needs the byte position of arbitrary code points, hence a table. The extra entry
    // holds the end of the text, so offsets[i + 1] - offsets[i] is also the width of the last one.
    // For "aé€" the table is 0, 1, 3, 6 and the widths are 1, 2, 3.
    auto* offsets = static_cast<size_t*>(std::malloc((size_t(s->chars) + 1) * sizeof(size_t)));
    if (!offsets) return nullptr;
    size_t n = 0;
    // Both limits matter: the first keeps decoding inside the text, the second keeps n inside the
    // table.
    for (size_t at = 0; at < length && n < s->chars; n++) {
        size_t used = 1;
        offsets[n] = at;
        unicode::decode(bytes + at, length - at, &used);
        at += used;
    }
    offsets[n] = length;
    size_t total = 0;
    // A first pass adds up the widths so that the buffer can be allocated once at its exact size;
    // the second pass must visit the same indexes.
    for (int64_t k = 0, i = start; k < count; k++, i += step)
        total += offsets[i + 1] - offsets[i];
    // malloc(0) may return null, which would be mistaken for running out of memory, so an empty
    // selection asks for one byte.
    auto* buffer = static_cast<uint8_t*>(std::malloc(total ? total : 1));
    value::Str* result = nullptr;
    if (buffer) {
        size_t at = 0;
        for (int64_t k = 0, i = start; k < count; k++, i += step) {
            size_t width = offsets[i + 1] - offsets[i];
            std::memcpy(buffer + at, bytes + offsets[i], width);
            at += width;
        }
        result = value::newStr(buffer, total);
        std::free(buffer);
    }
    // Reached with or without a buffer, so the table is freed on both ways out.
    std::free(offsets);
    return result;
}

value::Str* strSlice(value::Str* s, int64_t start, int64_t count, int64_t step) {
    // The code point and byte counts are equal just when each character takes one byte. In that
    // case an index is also a byte offset, and the rest of this function relies on it.
    if (s->chars != s->length) return strSliceWide(s, start, count, step);
    if (step == 1) return value::newStr(s->bytes() + start, size_t(count));
    auto* buffer = static_cast<uint8_t*>(std::malloc(count ? size_t(count) : 1));
    if (!buffer) return nullptr;
    // "abcdef" with start 4, count 2 and step -2 reads indexes 4 and 2 and gives "ec".
    for (int64_t k = 0, i = start; k < count; k++, i += step) buffer[k] = s->bytes()[i];
    value::Str* result = value::newStr(buffer, size_t(count));
    std::free(buffer);
    return result;
}

value::Bytes* bytesSlice(value::Bytes* b, int64_t start, int64_t count, int64_t step) {
    // A view's slice is a view of the same owner; an empty one starts at 0.
    if (step == 1)
        return count ? value::bytesSlice(b, uint64_t(start), uint64_t(start + count))
                     : value::bytesSlice(b, 0, 0);
    // Bytes picked with a step are not one run, so no view can describe them and they are copied
    // into a block of their own.
    value::Bytes* result = value::newOwnedBytes(uint64_t(count));
    if (!result) return nullptr;
    for (int64_t k = 0, i = start; k < count; k++, i += step) result->data[k] = b->data[i];
    return result;
}

value::List* listSlice(value::List* l, int64_t start, int64_t count, int64_t step) {
    value::List* result = value::newList(uint64_t(count));
    if (!result) return nullptr;
    for (int64_t k = 0, i = start; k < count; k++, i += step) {
        if (!appendCopy(result, l->items[i])) {
            // The unfinished list has no other owner, so it is released before null reports the
            // lack of memory.
            value::decref(Value::of(value::TagList, result));
            return nullptr;
        }
    }
    return result;
}

value::Tuple* tupleSlice(value::Tuple* t, int64_t start, int64_t count, int64_t step) {
    // The tuple gets its final count at once and its slots are stored directly. Nothing after this
    // allocation can fail, so there is no half-filled tuple to clean up.
    value::Tuple* result = value::newTuple(uint64_t(count));
    if (!result) return nullptr;
    for (int64_t k = 0, i = start; k < count; k++, i += step) {
        Value item = t->items()[i];
        value::incref(item);
        result->items()[k] = item;
    }
    return result;
}

// A str is measured in code points, not bytes, since slice bounds count characters. The default
// case assumes a tuple: wn_slice sends other tags to Python before asking.
int64_t lengthOf(Value v) {
    switch (v.tag) {
    case value::TagStr: return int64_t(v.as<value::Str>()->chars);
    case value::TagBytes: return int64_t(v.as<value::Bytes>()->length);
    case value::TagList: return int64_t(v.as<value::List>()->count);
    default: return int64_t(v.as<value::Tuple>()->count);
    }
}

// container[start:stop:step] through Python.
bool pythonSlice(Ctx* ctx, int32_t site, Value container, const Value bounds[3], Value* out) {
    const Value values[4] = {container, bounds[0], bounds[1], bounds[2]};
    PyObject* objs[4] = {};
    if (!objects(ctx, site, values, 4, objs)) {
        bridge::failFromPython(ctx, site);
        return false;
    }
    // PySlice_New takes references of its own to the bounds, so the converted objects can all be
    // released below whether or not the slice was made.
    PyObject* slice = PySlice_New(objs[1], objs[2], objs[3]);
    // A failed slice leaves item null with Python's exception set, so both failures reach
    // pythonResult in the same form.
    PyObject* item = slice ? PyObject_GetItem(objs[0], slice) : nullptr;
    Py_XDECREF(slice);
    for (PyObject* o : objs) Py_DECREF(o);
    return pythonResult(ctx, site, item, out);
}

}  // namespace

// Expects a step that is neither 0, which would divide by zero, nor INT64_MIN, whose negation
// overflows. The start is meaningful only when the count is above 0: for an empty span it may lie
// outside the container.
SliceSpan sliceSpan(int64_t length, bool hasStart, int64_t start, bool hasStop, int64_t stop,
                    int64_t step) {
    bool backwards = step < 0;
    // The flags are needed because no number can stand for a missing bound: an explicit stop of -1
    // with length 5 becomes 4, while a missing backwards stop is a real -1.
    int64_t from = hasStart ? clampBound(start, length, backwards) : backwards ? length - 1 : 0;
    int64_t to = hasStop ? clampBound(stop, length, backwards) : backwards ? -1 : length;
    int64_t count = 0;
    // Rounds up the distance over the step. Start 1, stop 8, step 3 gives (8 - 1 - 1) / 3 + 1 = 3,
    // for indexes 1, 4 and 7.
    if (!backwards && to > from) count = (to - from - 1) / step + 1;
    // Length 5 with step -2 and no bounds runs from 4 to -1: (4 + 1 - 1) / 2 + 1 = 3, for indexes
    // 4, 2 and 0.
    if (backwards && to < from) count = (from - to - 1) / -step + 1;
    return {from, count};
}

}  // namespace wuna::helpers

using wuna::helpers::Ctx;
using wuna::value::Value;
namespace helpers = wuna::helpers;
namespace value = wuna::value;

extern "C" {

bool wn_items(void* c, int32_t site, int64_t tag, int64_t payload, void* out) {
    return helpers::itemsList(static_cast<Ctx*>(c), site, Value{uint64_t(tag), uint64_t(payload)},
                              static_cast<Value*>(out));
}

bool wn_range(void* c, int32_t site, void* argsArg, int64_t count, void* out) {
    auto* ctx = static_cast<Ctx*>(c);
    const auto* args = static_cast<const Value*>(argsArg);
    // Checked before any argument is read, since numbers below has room for three.
    if (count < 1 || count > 3) {
        // Python's own words for a call with the wrong number of arguments.
        char text[64];
        int n = count < 1 ? snprintf(text, sizeof text,
                                     "range expected at least 1 argument, got %lld", (long long)count)
                          : snprintf(text, sizeof text,
                                     "range expected at most 3 arguments, got %lld", (long long)count);
        // The fixed text is 40 characters and the count at most 20, so the buffer holds it whole
        // and n is its true length.
        helpers::failKind(ctx, site, wuna::errors::Kind::TypeError, text, uint64_t(n));
        return false;
    }
    int64_t numbers[3] = {0, 0, 1};
    // Arguments are converted from left to right and before the step is tested, so a wrong type is
    // reported ahead of a zero step.
    for (int64_t i = 0; i < count; i++)
        if (!helpers::rangeArgument(ctx, site, args[i], &numbers[i])) return false;
    if (count == 3 && numbers[2] == 0) {
        helpers::failRangeZeroStep(ctx, site);
        return false;
    }
    // A lone argument is the stop, not the start: range(5) gives {0, 5, 1}, while range(2, 5)
    // gives {2, 5, 1} with the step taken from the defaults above.
    helpers::RangeRecord r = count == 1 ? helpers::RangeRecord{0, numbers[0], 1}
                                        : helpers::RangeRecord{numbers[0], numbers[1], numbers[2]};
    *static_cast<helpers::RangeRecord*>(out) = r;
    return true;
}

bool wn_slice(void* c, int32_t site, int64_t tag, int64_t payload, int64_t startTag,
              int64_t startPayload, int64_t stopTag, int64_t stopPayload, int64_t stepTag,
              int64_t stepPayload, void* out) {
    auto* ctx = static_cast<Ctx*>(c);
    auto* result = static_cast<Value*>(out);
    Value v{uint64_t(tag), uint64_t(payload)};
    const Value bounds[3] = {{uint64_t(startTag), uint64_t(startPayload)},
                             {uint64_t(stopTag), uint64_t(stopPayload)},
                             {uint64_t(stepTag), uint64_t(stepPayload)}};
    bool container = v.tag == value::TagStr || v.tag == value::TagBytes ||
                     v.tag == value::TagList || v.tag == value::TagTuple;
    // One unsuitable bound is enough to send the whole slice to Python, which then also makes the
    // zero step check.
    if (!container || !helpers::sliceBound(bounds[0]) || !helpers::sliceBound(bounds[1]) ||
        !helpers::sliceBound(bounds[2]))
        return helpers::pythonSlice(ctx, site, v, bounds, result);
    int64_t step = bounds[2].tag == value::TagNone ? 1 : int64_t(bounds[2].payload);
    // Must come before sliceSpan, which divides by the step.
    if (step == 0) {
        helpers::failSliceZeroStep(ctx, site);
        return false;
    }
    // Python clamps the step so that its negation is still an index.
    if (step == INT64_MIN) step = -INT64_MAX;
    // The payload of a None bound is passed along too, but sliceSpan doesn't read it when the flag
    // is false.
    helpers::SliceSpan span = helpers::sliceSpan(
        helpers::lengthOf(v), bounds[0].tag != value::TagNone, int64_t(bounds[0].payload),
        bounds[1].tag != value::TagNone, int64_t(bounds[1].payload), step);
    void* block;
    switch (v.tag) {
    case value::TagStr: block = helpers::strSlice(v.as<value::Str>(), span.start, span.count, step); break;
    case value::TagBytes:
        block = helpers::bytesSlice(v.as<value::Bytes>(), span.start, span.count, step);
        break;
    case value::TagList: block = helpers::listSlice(v.as<value::List>(), span.start, span.count, step); break;
    default: block = helpers::tupleSlice(v.as<value::Tuple>(), span.start, span.count, step); break;
    }
    // The bounds were clamped and the tag checked, so a null block is taken to mean that memory
    // ran out.
    if (!block) {
        helpers::failOutOfMemory(ctx, site);
        return false;
    }
    *result = Value{v.tag, uint64_t(uintptr_t(block))};
    return true;
}

}  // extern "C"
