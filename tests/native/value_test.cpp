// Values and blocks: the constructors and their layouts, counting and immortality, the order
// and depth of releases, list summaries, dict growth and insertion order, str code points,
// interned literals, int helpers, type names, and native equality, hashing and truth.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/native/python_test_support.h"
#include "tests/native/test_names.h"
#include "wuna/runtime/gc.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/pool.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using namespace value;

// Hands the caller the one count of a new block, so each result needs a decref of its own or a
// place in something that takes the count over, such as a list or a tuple slot.
Value str(std::string_view s) { return Value::of(TagStr, newStr(s.data(), s.size())); }

using testing_support::caseName;
using testing_support::endRun;
using testing_support::needPython;

// Every test checks that it leaves the thread's live block count where it found it.
class Blocks : public ::testing::Test {
protected:
    void SetUp() override { start = pool::liveBlocks(); }
    // GoogleTest runs this after each test body, so a block released once too often shows here
    // just as a leak does, even when the body's own checks passed.
    void TearDown() override {
        EXPECT_EQ(pool::liveBlocks(), start) << "blocks leaked or freed twice";
    }
    // The count before the test body. A test that leaves an immortal block behind on purpose adds
    // one here, so that TearDown still balances.
    int64_t start = 0;
};

// Describes a class of two fields, x and y. The field array is static because the returned
// description is built on it and outlives this call. With slots set, a new record's fields start
// as unset, without it as None. With eq set, records compare by their contents, without it by
// identity.
RecordClass pointClass(bool slots, bool eq) {
    static Text fields[] = {{"x", 1}, {"y", 1}};
    return RecordClass{{"Point", 5}, {"geo.Point", 9}, fields,         2, nullptr,
                       nullptr,      uint8_t(eq),      uint8_t(slots), 0};
}

// ---- Constructors ----------------------------------------------------------------------------

TEST_F(Blocks, EveryConstructorWritesItsHeaderAndFields) {
    Str* s = newStr("abc", 3);
    ASSERT_NE(s, nullptr);
    // A new block starts with one count, which belongs to whoever called the constructor.
    EXPECT_EQ(s->h.count, 1u);
    EXPECT_EQ(s->h.kind, TagStr);
    EXPECT_EQ(s->h.flags, 0u);
    EXPECT_EQ(s->text(), "abc");
    // A plain str starts with hash 0 and no offset index. Both are filled in later, unlike a
    // literal, which carries its hash from the start.
    EXPECT_EQ(s->hash, 0u);
    EXPECT_EQ(s->index, nullptr);

    Big* b = newBig(i128(1) << 100);
    EXPECT_EQ(b->h.kind, TagBig);
    EXPECT_EQ(b->get(), i128(1) << 100);

    Tuple* t = newTuple(3);
    EXPECT_EQ(t->h.kind, TagTuple);
    // A non-null link means the block is on one of the collector's lists. A tuple is there from
    // birth, whatever it holds.
    EXPECT_NE(linkOf(&t->h)->next, nullptr);
    // The items start as None, which counting ignores, so a tuple can be released before its slots
    // are filled, as this one is at the end of the test.
    for (uint64_t i = 0; i < 3; i++) EXPECT_EQ(t->items()[i].tag, TagNone);

    List* l = newList(0);
    // An empty list has every summary bit set, since no item has ruled one out yet, and it stays
    // off the collector's lists until an item clears them all.
    EXPECT_EQ(l->h.flags, uint32_t(SummaryAll));
    EXPECT_EQ(l->capacity, kListInline);
    EXPECT_EQ(l->items, l->inlineItems);
    EXPECT_EQ(linkOf(&l->h)->next, nullptr);
    // Asking for more room than the inline slots give an array outside the block, of exactly the
    // size asked for.
    List* wideList = newList(40);
    EXPECT_EQ(wideList->capacity, 40u);
    EXPECT_TRUE(wideList->outOfLine());

    Dict* d = newDict();
    // A new dict has no table at all: entries and index appear with the first insertion. It is
    // tracked at once, though, where an empty list is not.
    EXPECT_EQ(d->length + d->used + d->capacity, 0u);
    EXPECT_EQ(d->entries, nullptr);
    EXPECT_EQ(d->index, nullptr);
    EXPECT_NE(linkOf(&d->h)->next, nullptr);

    RecordClass slots = pointClass(true, true), plain = pointClass(false, true);
    Record* rs = newRecord(&slots);
    Record* rp = newRecord(&plain);
    // Only the slots flag differs between the two classes, so it alone decides between unset and
    // None.
    EXPECT_EQ(rs->fields()[1].tag, TagUnset);
    EXPECT_EQ(rp->fields()[1].tag, TagNone);

    Bytes* owned = newOwnedBytes(0);
    EXPECT_EQ(owned->h.flags, FlagOwnsData | FlagImmutable);
    // Even with length 0 the data pointer is set, so null can't be used to recognise empty bytes.
    EXPECT_NE(owned->data, nullptr);
    EXPECT_EQ(owned->owner, nullptr);

    Frame* parent = newFrame(nullptr, 2);
    Frame* child = newFrame(parent, 3);
    EXPECT_EQ(child->h.kind, KindFrame);
    // The child takes a count of its own on the parent, next to the one the test holds from making
    // it.
    EXPECT_EQ(parent->h.count, 2u);
    EXPECT_EQ(child->slots()[2].tag, TagUnset);

    // The function takes its own counts on the frame and on the name: the child goes from 1 to 2
    // and the str from 1 to 2. The flags word is stored as given.
    Function* f = newFunction(nullptr, child, 7, s, 99, FlagBury | 2);
    EXPECT_EQ(f->h.flags, FlagBury | 2);
    EXPECT_EQ(child->h.count, 2u);
    EXPECT_EQ(s->h.count, 2u);
    EXPECT_EQ(f->index, 7u);

    Closure* c = newClosure(&parent->h, nullptr, 99, nullptr);
    EXPECT_EQ(c->h.kind, TagClosure);
    // Three holders now: the test, the child frame and the closure.
    EXPECT_EQ(parent->h.count, 3u);

    // The exception counts its arguments and message for itself. The str reaches 3 with the test,
    // the function and the exception holding it. The cause isn't a parameter and starts as None.
    Exc* e = newExc(24, Value::of(TagTuple, t), Value::none(), Value::of(TagStr, s), 5);
    EXPECT_EQ(e->cause.tag, TagNone);
    EXPECT_EQ(t->h.count, 2u);
    EXPECT_EQ(s->h.count, 3u);

    Node* n = newNode(nullptr, 4);
    EXPECT_EQ(n->h.kind, TagNode);

    // This drops only the counts the constructors gave the test. Blocks that are shared survive
    // until their last holder goes: the str falls from 3 to 2 with the exception, to 1 with the
    // function and to 0 on its own turn.
    for (Value v :
         {Value::of(TagExc, e), Value::of(TagClosure, c), Value::of(TagFunction, f),
          Value::of(TagStr, s), Value::of(TagBig, b), Value::of(TagTuple, t), Value::of(TagList, l),
          Value::of(TagList, wideList), Value::of(TagDict, d), Value::of(TagRecord, rs),
          Value::of(TagRecord, rp), Value::of(TagBytes, owned), Value::of(TagNode, n)})
        decref(v);
    // The function is gone, so the child is down to the test's count and this frees it, which
    // takes one from the parent. The closure has gone too, so the next line drops the parent's
    // last count.
    releaseCaptured(&child->h);
    releaseCaptured(&parent->h);
}

TEST_F(Blocks, TheEmptyTupleIsTrackedWithNoItems) {
    gc::State* s = gc::threadRecord();
    int64_t young = s->youngCount;
    Tuple* t = newTuple(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(s->youngCount, young + 1);
    decref(Value::of(TagTuple, t));
    // Freeing a tracked block also takes it out of the young count, so short-lived blocks don't
    // bring the next collection closer.
    EXPECT_EQ(s->youngCount, young);
}

TEST_F(Blocks, ImpossibleSizesGiveNullAndCountNothing) {
    // A value is two 64-bit words, 16 bytes. About 2^61 of them would need 2^65 bytes, more than a
    // 64-bit size can express, so the size computation has to notice the overflow instead of
    // wrapping round to a small allocation.
    EXPECT_EQ(newTuple(UINT64_MAX / 8), nullptr);
    EXPECT_EQ(newList(UINT64_MAX / 8), nullptr);
    EXPECT_EQ(newFrame(nullptr, UINT64_MAX / 4), nullptr);
}

TEST_F(Blocks, BytesSlicesCopyOwnedDataAndShareViews) {
    needPython();
    Bytes* owned = newOwnedBytes(5);
    std::memcpy(owned->data, "hello", 5);
    // The bounds are half open: 1 to 4 of "hello" gives "ell". The slice of owned data has its own
    // storage and the same flags as its source.
    Bytes* copy = bytesSlice(owned, 1, 4);
    EXPECT_NE(copy->data, owned->data + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->data), copy->length), "ell");
    EXPECT_EQ(copy->h.flags, FlagOwnsData | FlagImmutable);
    EXPECT_EQ(typeName(Value::of(TagBytes, copy)), "bytes");

    // Creating the Python object and making a view on it happen with the interpreter lock held,
    // which is given up again before the counts are checked.
    gil::Record* r = gil::enter();
    PyObject* owner = PyByteArray_FromStringAndSize("abcdef", 6);
    Py_ssize_t before = Py_REFCNT(owner);
    // The view takes its own reference to the owner, so the memory it points into stays valid for
    // as long as the view lives.
    Bytes* view = newBytesView(reinterpret_cast<uint8_t*>(PyByteArray_AsString(owner)), 6, owner);
    gil::leave(r);
    EXPECT_EQ(Py_REFCNT(owner), before + 1);
    // A view has neither the owning nor the immutable flag, and it is shown under another type
    // name than owned bytes.
    EXPECT_EQ(view->h.flags, 0u);
    EXPECT_EQ(typeName(Value::of(TagBytes, view)), "Bytes");
    // Slicing a view copies nothing: the part points two bytes into the same memory. It takes a
    // reference to the owner itself, so it may outlive the view it was cut from.
    Bytes* part = bytesSlice(view, 2, 5);
    EXPECT_EQ(part->data, view->data + 2);
    EXPECT_EQ(part->owner, owner);
    EXPECT_EQ(Py_REFCNT(owner), before + 2);
    // Freeing the view and the part each gives back one reference to the owner. The test doesn't
    // hold the interpreter lock here, so releasing must see to that itself.
    for (Bytes* x : {owned, copy, view, part}) decref(Value::of(TagBytes, x));
    EXPECT_EQ(Py_REFCNT(owner), before);
    r = gil::enter();
    Py_DECREF(owner);
    gil::leave(r);
    endRun(r);
}

// ---- Counting ----------------------------------------------------------------------------------

struct TagCase {
    const char* name;
    uint64_t tag;
    // GoogleTest finds this by argument-dependent lookup and prints a case by its name instead of
    // by its raw bytes.
    friend void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }
};

class ScalarCounting : public ::testing::TestWithParam<TagCase> {};

TEST_P(ScalarCounting, ChangesNothing) {
    // The payload points at a block-like word: counting must not touch it.
    Obj decoy{5, TagList, 0};
    int64_t live = pool::liveBlocks();
    int64_t tag = int64_t(GetParam().tag);
    // One count up and two down, on purpose unbalanced: if a tag were counted by mistake, the
    // decoy would end at 4 instead of 5. Starting at 5 keeps such a mistake from reaching zero and
    // freeing a block on the stack.
    wn_incref(tag, int64_t(uintptr_t(&decoy)));
    wn_decref(tag, int64_t(uintptr_t(&decoy)));
    wn_decref(tag, int64_t(uintptr_t(&decoy)));
    EXPECT_EQ(decoy.count, 5u);
    EXPECT_EQ(pool::liveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Values, ScalarCounting,
                         ::testing::Values(TagCase{"None", TagNone}, TagCase{"Bool", TagBool},
                                           TagCase{"Int", TagInt}, TagCase{"Float", TagFloat},
                                           TagCase{"NodeIndex", TagNodeIndex},
                                           TagCase{"Pint", TagPint}, TagCase{"Unset", TagUnset},
                                           TagCase{"Tail", TagTail},
                                           TagCase{"Captured", TagCaptured},
                                           TagCase{"Deleted", TagDeleted}),
                         caseName<TagCase>);

// An rt value (its scope in the tag word's high half) holds its frame: a list that keeps it
// past the frame's last other holder keeps the frame, and the frame goes with the last count,
// through the exported helpers as through the runtime's own counting.
TEST_F(Blocks, AnRtValueHoldsItsFrame) {
    // The lowest scope, an ordinary one and one with all 32 bits set: the tag has to be recognised
    // as counted whatever its high half holds.
    for (uint64_t scope : {uint64_t(0), uint64_t(3), uint64_t(0xffffffff)}) {
        Frame* parent = newFrame(nullptr, 1);
        Frame* frame = newFrame(parent, 2);
        Value rt{TagRuntime | (scope << 32), uint64_t(uintptr_t(frame))};
        EXPECT_TRUE(counted(rt.tag));
        // The frame goes from 1 to 3 here and to 2 with the wn_decref below. One of those two
        // belongs to the frame's maker, the other is the one the list takes over without adding to
        // it.
        wn_incref(int64_t(rt.tag), int64_t(rt.payload));
        wn_incref(int64_t(rt.tag), int64_t(rt.payload));
        EXPECT_EQ(frame->h.count, 3u);
        wn_decref(int64_t(rt.tag), int64_t(rt.payload));
        List* l = newList(0);
        ASSERT_TRUE(listAppend(l, rt));  // takes the count left
        EXPECT_EQ(frame->h.count, 2u);
        releaseCaptured(&frame->h);   // the frame's running function returned
        releaseCaptured(&parent->h);  // so did its caller
        // The list's value is now the frame's only holder, and the frame in turn is the parent's
        // only holder, so releasing the list frees all three blocks.
        EXPECT_EQ(frame->h.count, 1u);
        EXPECT_EQ(parent->h.count, 1u);
        decref(Value::of(TagList, l));  // the list goes, and the frames with it
    }
}

TEST_F(Blocks, AnImmortalBlockIsNeverCountedOrFreed) {
    Str* s = newStr("forever", 7);
    makeImmortal(&s->h);
    // The block started with a count of 1, so the first of these would free it if immortality
    // weren't checked.
    for (int i = 0; i < 10; i++) wn_decref(TagStr, int64_t(uintptr_t(s)));
    wn_incref(TagStr, int64_t(uintptr_t(s)));
    EXPECT_EQ(s->h.count, kImmortal);
    EXPECT_EQ(s->text(), "forever");
    start += 1;  // it stays allocated for the process
}

TEST_F(Blocks, WnFreeFreesABlockCompiledCodeBroughtToZero) {
    Tuple* t = newTuple(1);
    // Writing a slot directly adds no count: the tuple takes over the one that str returned and
    // gives it up when it is freed.
    t->items()[0] = str("inner");
    t->h.count = 0;  // compiled code's inline release
    // Expects a block whose count is already zero. It releases what the block holds as well as the
    // block, or TearDown would find the inner str still live.
    wn_free(TagTuple, int64_t(uintptr_t(t)));
}

// ---- Releasing ------------------------------------------------------------------------------

TEST_F(Blocks, ANestedListAMillionDeepFreesWithoutRecursion) {
    // listAppend takes over the inner list's count, so every list has exactly one holder and a
    // single decref of the outermost sets off the whole chain. A release that called itself for
    // each level would overflow the stack at this depth.
    List* inner = newList(0);
    for (int i = 0; i < 1000000; i++) {
        List* outer = newList(0);
        ASSERT_NE(outer, nullptr);
        ASSERT_TRUE(listAppend(outer, Value::of(TagList, inner)));
        inner = outer;
    }
    decref(Value::of(TagList, inner));
}

// The owner of the home pool keeps its pending chain beside that pool, other threads their own:
// two threads freeing nested lists at once each free every block of theirs, in constant stack,
// whichever of them holds the home pool.
TEST_F(Blocks, NestedListsFreedOnTwoThreadsAtOnceFreeEveryBlock) {
    pool::current();  // the test's thread holds the home pool
    ASSERT_EQ(pool::home_owner.load(), pool::threadId());
    auto nestedAndFreed = [](int depth, int64_t* left) {
        // Live blocks are counted per thread, so each thread measures its own before and after,
        // and the two runs don't disturb each other's figures.
        int64_t before = pool::liveBlocks();
        List* inner = newList(0);
        for (int i = 0; i < depth; i++) {
            List* outer = newList(0);
            // Returning early leaves the result at its starting value of -1, so a failed
            // allocation shows up as a failed check in the test's thread.
            if (!outer || !listAppend(outer, Value::of(TagList, inner))) return;
            inner = outer;
        }
        decref(Value::of(TagList, inner));
        *left = pool::liveBlocks() - before;
    };
    int64_t leftHere = -1;
    int64_t leftThere = -1;
    std::thread other([&] { nestedAndFreed(200000, &leftThere); });
    // Runs while the other thread does the same work, so that both can have a pending chain at the
    // same time. The results are read only after the join.
    nestedAndFreed(200000, &leftHere);
    other.join();
    EXPECT_EQ(leftHere, 0);
    EXPECT_EQ(leftThere, 0);
    EXPECT_EQ(pool::home_owner.load(), pool::threadId());
}

TEST_F(Blocks, AFrameChainAMillionDeepFreesWithoutRecursion) {
    Frame* f = nullptr;
    for (int i = 0; i < 1000000; i++) {
        Frame* next = newFrame(f, 1);
        ASSERT_NE(next, nullptr);
        // The new frame has counted its parent, so the loop gives up its own count and the chain
        // holds itself together. In the first round f is null, so releaseCaptured has to accept
        // null; the cast passes it on without going through a member of f.
        releaseCaptured(reinterpret_cast<Obj*>(f));
        f = next;
    }
    releaseCaptured(&f->h);
}

// Builders of nested values; each returns one new reference.
struct Shape {
    const char* name;
    std::function<Value()> make;
    friend void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }
};

// Takes over the counts of the items it is given, since listAppend does, so callers can pass
// freshly made values without releasing them.
Value listOf(std::initializer_list<Value> items) {
    List* l = newList(0);
    for (Value v : items) listAppend(l, v);
    return Value::of(TagList, l);
}

// Takes over the items' counts by storing them straight into the slots.
Value tupleOf(std::initializer_list<Value> items) {
    Tuple* t = newTuple(items.size());
    uint64_t i = 0;
    for (Value v : items) t->items()[i++] = v;
    return Value::of(TagTuple, t);
}

// dictSet takes counts of its own, unlike listAppend, so the ones that came with each key and
// value are dropped here. Callers still hand over fresh values, just as with listOf and tupleOf.
Value dictOf(std::initializer_list<std::pair<Value, Value>> items) {
    Dict* d = newDict();
    for (auto [k, v] : items) {
        dictSet(d, k, v);
        decref(k);
        decref(v);
    }
    return Value::of(TagDict, d);
}

// Lives at namespace scope because a record refers to its class after the function that made it
// has returned.
RecordClass shapeClass = pointClass(false, true);

const Shape shapes[] = {
    {"list of lists",
     [] { return listOf({listOf({str("a"), Value::integer(1)}), listOf({}), Value::real(2.5)}); }},
    {"long list",
     [] {
         List* l = newList(0);
         // Even positions hold plain ints and odd ones strs, so the list both outgrows its inline
         // slots and mixes counted with uncounted items.
         for (int i = 0; i < 100; i++)
             listAppend(l, i % 2 ? str(std::to_string(i)) : Value::pint(i));
         return Value::of(TagList, l);
     }},
    {"dict of str keys",
     [] { return dictOf({{str("k1"), listOf({str("v")})}, {str("k2"), tupleOf({str("w")})}}); }},
    {"dict grown past 8",
     [] {
         // Fifty keys exceed the first capacity of 8, so the table is replaced on the way and each
         // key and value has to survive the move with its count unchanged.
         Dict* d = newDict();
         for (int i = 0; i < 50; i++) {
             Value k = str("key" + std::to_string(i)), v = listOf({Value::integer(i)});
             dictSet(d, k, v);
             decref(k);
             decref(v);
         }
         return Value::of(TagDict, d);
     }},
    {"tuple holding a list and a big int",
     [] {
         Value big;
         // 2^90 doesn't fit in 64 bits, so this makes a block, whose count the tuple below takes
         // over.
         intValue(i128(1) << 90, &big);
         return tupleOf({listOf({str("x")}), big, Value::none()});
     }},
    {"record",
     [] {
         Record* r = newRecord(&shapeClass);
         r->fields()[0] = str("field");
         r->fields()[1] = dictOf({{Value::integer(1), str("one")}});
         return Value::of(TagRecord, r);
     }},
    {"function with frames",
     [] {
         Frame* outer = newFrame(nullptr, 1);
         outer->slots()[0] = listOf({str("captured")});
         Frame* inner = newFrame(outer, 2);
         // The inner frame holds the outer one by now. Giving up the maker's count here and for
         // the inner frame and the name below leaves the function as the only holder, so that one
         // decref frees everything.
         releaseCaptured(&outer->h);
         Str* name = newStr("f", 1);
         Function* f = newFunction(nullptr, inner, 0, name, 0, 0);
         releaseCaptured(&inner->h);
         decref(Value::of(TagStr, name));
         return Value::of(TagFunction, f);
     }},
    {"closure",
     [] {
         Frame* frame = newFrame(nullptr, 1);
         frame->slots()[0] = str("x");
         Closure* c = newClosure(&frame->h, nullptr, 0, nullptr);
         // Leaves the closure as the frame's only holder.
         releaseCaptured(&frame->h);
         return Value::of(TagClosure, c);
     }},
    {"exception with a cause",
     [] {
         Value args = tupleOf({str("boom")}), msg = str("boom");
         Exc* e = newExc(24, args, Value::none(), msg, 3);
         // The exception has taken its own counts on both, so the maker's are given up.
         decref(args);
         decref(msg);
         Value causeArgs = tupleOf({});
         Exc* cause = newExc(5, causeArgs, Value::none(), Value::none(), 1);
         decref(causeArgs);
         e->cause = Value::of(TagExc, cause);  // the exception takes over this reference
         return Value::of(TagExc, e);
     }},
    {"non-ASCII str with its offset index",
     [] {
         std::string text;
         for (int i = 0; i < 300; i++) text += "é";
         Value v = str(text);
         // Asking for an offset is what makes the str build its index. The 300 characters take two
         // bytes each, so position 250 is byte 500. The index has to go when the str does.
         charOffset(v.as<Str>(), 250);
         return v;
     }},
};

class Nested : public ::testing::TestWithParam<Shape> {};

TEST_P(Nested, BuildingAndFreeingReturnsTheBlockCountToItsStart) {
    // This class doesn't derive from Blocks, so the test takes its own starting count.
    int64_t start = pool::liveBlocks();
    Value v = GetParam().make();
    // Guards against a maker that builds nothing, which would pass the final check without testing
    // any release.
    EXPECT_GT(pool::liveBlocks(), start);
    decref(v);
    EXPECT_EQ(pool::liveBlocks(), start);
}

INSTANTIATE_TEST_SUITE_P(Values, Nested, ::testing::ValuesIn(shapes), caseName<Shape>);

TEST_F(Blocks, AFrameReleasesItsSlotsBeforeItsParent) {
    // Slot values and the parent are released in that order: watch it through a proxy
    // registry that records which blocks reached zero.
    needPython();
    // Static because the callback below captures nothing and can reach only static storage. It is
    // cleared since its contents would otherwise last into a repeated run.
    static std::vector<Obj*> order;
    order.clear();
    // The services are shared by the whole program, so they are put back once the observed release
    // is over.
    Services saved = services;
    services.proxyReleased = [](Obj* o) {
        // Called when a block with the proxy flag reaches zero. Clearing the flag and returning
        // true lets the release go on and free the block.
        order.push_back(o);
        o->flags &= ~FlagProxy;
        return true;
    };
    Frame* parent = newFrame(nullptr, 0);
    parent->h.flags |= FlagProxy;  // never for real frames; here only to observe
    Frame* f = newFrame(parent, 2);
    releaseCaptured(&parent->h);
    Value a = str("a"), b = str("b");
    a.as<Str>()->h.flags |= FlagProxy;
    b.as<Str>()->h.flags |= FlagProxy;
    f->slots()[0] = a;
    f->slots()[1] = b;
    releaseCaptured(&f->h);
    services = saved;
    // Strs pass through the registry; the parent frame (a captured block) never does.
    ASSERT_EQ(order.size(), 2u);
    // Both strs have been freed by now, so only their addresses are compared and nothing is read
    // from them.
    EXPECT_EQ(order[0], &a.as<Str>()->h);
    EXPECT_EQ(order[1], &b.as<Str>()->h);
    endRun(gil::current());
}

TEST_F(Blocks, AProxyHoldingTheBlockKeepsItAliveAndReadable) {
    needPython();
    static Obj* kept = nullptr;
    Services saved = services;
    services.proxyReleased = [](Obj* o) {
        // Returning false stops the release: the block keeps its contents and its flag with a
        // count of 0, and freeing it becomes the registry's business.
        kept = o;
        return false;  // the proxy owns it now
    };
    List* l = newList(0);
    listAppend(l, str("still here"));
    l->h.flags |= FlagProxy;
    decref(Value::of(TagList, l));
    services = saved;
    ASSERT_EQ(kept, &l->h);
    // The count did reach zero, so what keeps the list and its str alive is the callback's answer
    // alone.
    EXPECT_EQ(l->h.count, 0u);
    EXPECT_EQ(l->items[0].as<Str>()->text(), "still here");
    // The proxy's own release frees it later.
    l->h.flags &= ~FlagProxy;
    // The count is already zero, so this must be wn_free and not decref. With the flag cleared the
    // registry isn't asked again, and the str inside goes along with the list.
    wn_free(TagList, int64_t(uintptr_t(l)));
    endRun(gil::current());
}

TEST_F(Blocks, ABlockCountedAgainByPythonDuringAFreeStaysAlive) {
    // Releasing a list's first item runs Python (here: its proxy's release) that takes a new
    // reference to the list's second item through that item's proxy. The second item must then
    // survive the list, with its count intact.
    needPython();
    static Str* revived = nullptr;
    Services saved = services;
    services.proxyReleased = [](Obj* o) {
        // Runs first for "first" and raises the other str from 1 to 2. When the list then gives up
        // its second item, the count falls to 1 and not to zero. The comparison keeps the str from
        // being counted again when its own turn comes.
        if (o != &revived->h) incref(Value::of(TagStr, revived));
        o->flags &= ~FlagProxy;
        return true;
    };
    Value first = str("first"), second = str("second");
    revived = second.as<Str>();
    first.as<Str>()->h.flags |= FlagProxy;
    revived->h.flags |= FlagProxy;
    Value l = listOf({first, second});
    decref(l);
    EXPECT_EQ(revived->h.count, 1u);
    EXPECT_EQ(revived->text(), "second");
    // Drops the count taken in the callback. The str still has its proxy flag, so this has to come
    // before the services are restored: the callback clears the flag and lets the str be freed.
    decref(second);
    services = saved;
    endRun(gil::current());
}

TEST_F(Blocks, WithoutAProxyRegistryAProxyFlagIsClearedAndTheBlockFreed) {
    // The proxy layer linked into this program installs its registry when it starts: take it
    // away for this test.
    auto released = services.proxyReleased;
    // With no registry to ask, the release has to test for null before calling it and treat the
    // block like one without a proxy.
    services.proxyReleased = nullptr;
    Tuple* t = newTuple(1);
    t->h.flags |= FlagProxy;
    decref(Value::of(TagTuple, t));
    services.proxyReleased = released;
}

// ---- Lists --------------------------------------------------------------------------------------

struct SummaryCase {
    const char* name;
    // The tags of the items to append, in order.
    std::vector<uint64_t> tags;
    // The summary bits that should be left after the appends; 0 means that no single kind covers
    // all the items.
    uint32_t summary;
    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
};

class ListSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ListSummary, NarrowsByTagAndTracksWhenEmpty) {
    List* l = newList(0);
    // Only TagStr needs a real block. The other tags are scalars, so a payload can be written by
    // hand: 1 for most, and the bit pattern of the double 1.0 for a float.
    for (uint64_t tag : GetParam().tags)
        listAppend(
            l, tag == TagStr ? str("s") : Value{tag, tag == TagFloat ? 0x3ff0000000000000ull : 1});
    EXPECT_EQ(l->h.flags & SummaryAll, GetParam().summary);
    // The list is linked into the collector's lists exactly when no summary bit is left. A list of
    // ints, pints or floats alone holds nothing to trace and stays out, while mixed scalars or a
    // single None are enough to bring it in.
    EXPECT_EQ(linkOf(&l->h)->next != nullptr, GetParam().summary == 0);
    decref(Value::of(TagList, l));
}

// Each append keeps only the bits that also fit the new item's tag. TagInt followed by TagPint
// therefore gives 0, although both stand for Python ints.
INSTANTIATE_TEST_SUITE_P(Values, ListSummary,
                         ::testing::Values(SummaryCase{"Empty", {}, SummaryAll},
                                           SummaryCase{"IntInt", {TagInt, TagInt}, SummaryInt},
                                           SummaryCase{"Pint", {TagPint}, SummaryPint},
                                           SummaryCase{"Float", {TagFloat}, SummaryFloat},
                                           SummaryCase{"IntFloat", {TagInt, TagFloat}, 0},
                                           SummaryCase{"IntPint", {TagInt, TagPint}, 0},
                                           SummaryCase{"FloatStr", {TagFloat, TagStr}, 0},
                                           SummaryCase{"None", {TagNone}, 0}),
                         caseName<SummaryCase>);

TEST_F(Blocks, AListGrowsPastItsInlineSlotsKeepingOrder) {
    List* l = newList(0);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(listAppend(l, Value::integer(i)));
    EXPECT_TRUE(l->outOfLine());
    EXPECT_GE(l->capacity, 100u);
    // Moving out of the inline slots must carry the items already there, so the check starts from
    // the first.
    for (int i = 0; i < 100; i++) EXPECT_EQ(int64_t(l->items[i].payload), i);
    decref(Value::of(TagList, l));
}

// ---- Dicts
// ---------------------------------------------------------------------------------------

// Deletes a key as the dict methods do: the entry keeps its place, marked deleted.
void deleteKey(Dict* d, uint64_t position) {
    DictEntry& e = d->entries[position];
    // The entry gives up both counts before it is marked. Only length goes down: used still
    // includes the entry, so positions of later keys don't change, and the room comes back only
    // when the table is rebuilt.
    decref(e.key);
    decref(e.value);
    e.key.tag = TagDeleted;
    d->length--;
}

// Walks up to used and not length, since deleted entries leave gaps among the live ones. It reads
// payloads as numbers, so it suits dicts with int keys only.
std::vector<int64_t> liveKeys(Dict* d) {
    std::vector<int64_t> keys;
    for (uint64_t i = 0; i < d->used; i++)
        if (d->entries[i].key.tag != TagDeleted) keys.push_back(int64_t(d->entries[i].key.payload));
    return keys;
}

TEST_F(Blocks, TheFirstInsertionMakesCapacityEight) {
    Dict* d = newDict();
    ASSERT_TRUE(dictSet(d, Value::integer(1), Value::integer(2)));
    EXPECT_EQ(d->capacity, 8u);
    EXPECT_EQ(d->length, 1u);
    Value got;
    ASSERT_TRUE(dictGet(d, Value::pint(1), &got));  // tags 2 and 18 are the same key
    EXPECT_EQ(got.payload, 2u);
    // 1.0 equals 1 and hashes like it, so it finds the same entry, as in Python.
    EXPECT_TRUE(dictGet(d, Value::real(1.0), &got));
    EXPECT_FALSE(dictGet(d, Value::integer(3), &got));
    decref(Value::of(TagDict, d));
}

// Sets a key to a new str, giving up the maker's reference.
bool setStr(Dict* d, Value key, std::string_view text) {
    // dictSet counts the value for itself, so the maker's count is dropped whether or not the
    // insertion worked. The key isn't released, which suits the int keys the tests pass.
    Value v = str(text);
    bool done = dictSet(d, key, v);
    decref(v);
    return done;
}

TEST_F(Blocks, ADictFullOfUsedEntriesGrowsToSixteenKeepingInsertionOrder) {
    Dict* d = newDict();
    for (int i = 0; i < 8; i++) ASSERT_TRUE(setStr(d, Value::integer(i * 10), "v"));
    EXPECT_EQ(d->capacity, 8u);
    // Positions 2 and 5 hold the keys 20 and 50. Afterwards 6 keys are live but all 8 entries are
    // used, so the next insertion finds no free entry.
    deleteKey(d, 2);
    deleteKey(d, 5);
    EXPECT_EQ(d->used, 8u);
    ASSERT_TRUE(setStr(d, Value::integer(99), "new"));
    // Whether to grow is decided by used entries, not live ones. The rebuild leaves the two
    // deleted entries behind, so used drops from 8 to 6 and the new key makes it 7, equal to
    // length again.
    EXPECT_EQ(d->capacity, 16u);
    EXPECT_EQ(d->length, 7u);
    EXPECT_EQ(d->used, 7u);
    EXPECT_EQ(liveKeys(d), (std::vector<int64_t>{0, 10, 30, 40, 60, 70, 99}));
    for (int64_t k : {0, 10, 30, 40, 60, 70, 99}) {
        Value got;
        EXPECT_TRUE(dictGet(d, Value::integer(k), &got)) << k;
    }
    Value got;
    EXPECT_FALSE(dictGet(d, Value::integer(20), &got));
    decref(Value::of(TagDict, d));
}

TEST_F(Blocks, SettingAnExistingKeyReplacesTheValueInPlace) {
    Dict* d = newDict();
    // Two separate blocks with the same text, so a match has to come from comparing contents and
    // not addresses.
    Value first = str("key"), again = str("key"), other = str("other");
    dictSet(d, first, Value::integer(1));
    dictSet(d, other, Value::integer(2));
    ASSERT_TRUE(dictSet(d, again, Value::integer(3)));
    EXPECT_EQ(d->length, 2u);
    EXPECT_EQ(d->entries[0].key.payload, first.payload);  // the key it already held
    EXPECT_EQ(d->entries[0].value.payload, 3u);
    // The dict kept the key it had and took no count on the one passed in, which only the test
    // holds.
    EXPECT_EQ(again.as<Str>()->h.count, 1u);
    for (Value v : {first, again, other}) decref(v);
    decref(Value::of(TagDict, d));
}

TEST_F(Blocks, DeletingAKeyMarksItsEntryAndKeepsTheOthersInOrder) {
    Dict* d = newDict();
    Value a = str("a"), b = str("b"), c = str("c"), absent = str("z");
    // Each value is made in the call itself, so nothing here keeps its maker's count; the next
    // line gives that up by way of the entries.
    for (Value k : {a, b, c}) ASSERT_TRUE(dictSet(d, k, str("v")));
    for (uint64_t i = 0; i < 3; i++) decref(d->entries[i].value);  // the dict's are the only
    Value lookupB = str("b");
    ASSERT_TRUE(dictDelete(d, lookupB));
    EXPECT_FALSE(dictDelete(d, lookupB));
    EXPECT_FALSE(dictDelete(d, absent));
    EXPECT_EQ(d->length, 2u);
    EXPECT_EQ(d->used, 3u);
    EXPECT_EQ(d->entries[1].key.tag, TagDeleted);
    // Payload and value are cleared along with the mark, so the entry no longer points to blocks
    // it has released.
    EXPECT_EQ(d->entries[1].key.payload, 0u);
    EXPECT_EQ(d->entries[1].value.tag, 0u);
    EXPECT_EQ(b.as<Str>()->h.count, 1u);  // the dict's reference to the key is gone
    Value got;
    EXPECT_FALSE(dictGet(d, lookupB, &got));
    EXPECT_TRUE(dictGet(d, c, &got));
    // A key set again after its deletion goes to the end.
    ASSERT_TRUE(dictSet(d, lookupB, Value::integer(7)));
    // The three earlier entries all still count as used, so the new one is at position 3. It holds
    // the key block passed this time and not the deleted one.
    EXPECT_EQ(d->entries[3].key.payload, lookupB.payload);
    for (Value v : {a, b, c, absent, lookupB}) decref(v);
    decref(Value::of(TagDict, d));
}

TEST_F(Blocks, TakingAKeyHandsItsValueOverAndDropsTheKey) {
    Dict* d = newDict();
    Value a = str("a"), b = str("b"), value = str("value of b");
    ASSERT_TRUE(dictSet(d, a, Value::integer(1)));
    ASSERT_TRUE(dictSet(d, b, value));
    Value lookupB = str("b"), got = Value::none();
    // The value's count moves from the dict to got, neither raised nor lowered, and the taker has
    // to release it.
    ASSERT_TRUE(dictTake(d, lookupB, &got));
    EXPECT_EQ(got.payload, value.payload);
    EXPECT_EQ(value.as<Str>()->h.count, 2u);  // the dict's reference, now the taker's
    EXPECT_EQ(b.as<Str>()->h.count, 1u);      // the dict's reference to the key is gone
    EXPECT_EQ(d->length, 1u);
    EXPECT_EQ(d->entries[1].key.tag, TagDeleted);
    Value again = Value::none();
    EXPECT_FALSE(dictTake(d, lookupB, &again));
    EXPECT_EQ(again.tag, 0u);  // untouched when absent
    decref(got);
    makeImmortal(&d->h);
    // The key is present this time; the dict refuses only because it is immortal.
    EXPECT_FALSE(dictTake(d, a, &again));
    EXPECT_EQ(d->length, 1u);
    // Undoes the immortality by hand. Without it the final decref would leave the dict allocated
    // and TearDown would report it.
    d->h.count = 1;
    for (Value v : {a, b, value, lookupB}) decref(v);
    decref(Value::of(TagDict, d));
}

TEST_F(Blocks, AnImmortalListOrDictRefusesEveryNativeChange) {
    List* l = newList(0);
    ASSERT_TRUE(listAppend(l, Value::integer(1)));
    Dict* d = newDict();
    Value key = str("k");
    ASSERT_TRUE(dictSet(d, key, Value::integer(1)));
    makeImmortal(&l->h);
    makeImmortal(&d->h);
    // The refused values are plain ints, which own no block, so a refused call leaves nothing to
    // release whatever it does with its arguments.
    EXPECT_FALSE(listAppend(l, Value::integer(2)));
    EXPECT_FALSE(listInsert(l, 0, Value::integer(2)));
    EXPECT_FALSE(dictSet(d, key, Value::integer(2)));
    EXPECT_FALSE(dictSet(d, Value::integer(5), Value::integer(2)));
    EXPECT_FALSE(dictDelete(d, key));
    EXPECT_EQ(l->count, 1u);
    EXPECT_EQ(d->length, 1u);
    // Reading still works, and the value is the old one: the refused calls changed nothing.
    Value got;
    ASSERT_TRUE(dictGet(d, key, &got));
    EXPECT_EQ(got.payload, 1u);
    EXPECT_NE(std::string(readOnlyText(TagList)).find("can't be changed"), std::string::npos);
    // Thawed, so that the test leaves no block behind.
    l->h.count = 1;
    d->h.count = 1;
    decref(Value::of(TagList, l));
    decref(Value::of(TagDict, d));
    decref(key);
}

TEST_F(Blocks, InsertingMovesTheLaterItemsUpAndGrowsOnce) {
    List* l = newList(0);
    for (int64_t i = 0; i < 4; i++) ASSERT_TRUE(listAppend(l, Value::integer(i)));
    ASSERT_TRUE(listReserve(l, 20));
    EXPECT_EQ(l->capacity, 20u);
    // The items go from 0, 1, 2, 3 to 0, 0.5, 1, 2, 3. The next insertion is at 5, equal to the
    // count, and so appends the 9. That makes six items, and position 7 is refused.
    ASSERT_TRUE(listInsert(l, 1, Value::real(0.5)));
    ASSERT_TRUE(listInsert(l, 5, Value::integer(9)));
    EXPECT_FALSE(listInsert(l, 7, Value::integer(9)));  // past the end
    std::vector<uint64_t> tags;
    for (uint64_t i = 0; i < l->count; i++) tags.push_back(l->items[i].tag);
    EXPECT_EQ(tags, (std::vector<uint64_t>{TagInt, TagFloat, TagInt, TagInt, TagInt, TagInt}));
    EXPECT_EQ(l->h.flags & SummaryAll, 0u);  // an int and a float: no summary left
    // Removes the item and hands it over, closing the gap: 0, 1, 2, 3, 9 are left, with the 9 at
    // position 4.
    Value taken = listTake(l, 1);
    EXPECT_EQ(taken.tag, TagFloat);
    EXPECT_EQ(l->count, 5u);
    EXPECT_EQ(l->items[4].payload, 9u);
    decref(Value::of(TagList, l));
}

// "k<i>". Built by appending: GCC 12 warns falsely (-Wrestrict) about an overlapping copy
// inside "k" + std::to_string(i) once it is inlined here.
std::string numberedKey(int i) {
    std::string key = "k";
    key += std::to_string(i);
    return key;
}

TEST_F(Blocks, ManyKeysStayFindableAndOrdered) {
    Dict* d = newDict();
    for (int i = 0; i < 1000; i++) {
        Value k = str(numberedKey(i));
        ASSERT_TRUE(dictSet(d, k, Value::integer(i)));
        decref(k);
    }
    EXPECT_EQ(d->length, 1000u);
    // A step of 37 samples 28 keys, from 0 to 999 inclusive, and so covers entries made before and
    // after the table grew.
    for (int i = 0; i < 1000; i += 37) {
        Value k = str(numberedKey(i)), got;
        ASSERT_TRUE(dictGet(d, k, &got));
        EXPECT_EQ(int64_t(got.payload), i);
        // Nothing was deleted, so key number i must still be at position i after all the growth.
        EXPECT_EQ(d->entries[i].key.as<Str>()->text(), k.as<Str>()->text());
        decref(k);
    }
    decref(Value::of(TagDict, d));
}

// ---- Strs
// ----------------------------------------------------------------------------------------

struct TextCase {
    const char* name;
    std::string bytes;
    // The number of code points for valid UTF-8, otherwise the number of bytes. "FourByte" has 8 +
    // 1 + 3 = 12 characters in 15 bytes, while "Overlong" isn't valid and gives its 3 bytes.
    uint64_t chars;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class CodePoints : public ::testing::TestWithParam<TextCase> {};

TEST_P(CodePoints, AreCountedOrTheByteLengthWhenNotUtf8) {
    Str* s = newStr(GetParam().bytes.data(), GetParam().bytes.size());
    EXPECT_EQ(s->chars, GetParam().chars);
    decref(Value::of(TagStr, s));
}

INSTANTIATE_TEST_SUITE_P(Values, CodePoints,
                         ::testing::Values(TextCase{"Empty", "", 0},
                                           TextCase{"Ascii", "plain ascii text, longer than 8", 31},
                                           TextCase{"TwoByte", "h\xc3\xa9llo", 5},
                                           TextCase{"ThreeByte", "\xe2\x82\xac", 1},
                                           TextCase{"FourByte", "abcdefgh\xf0\x9f\x98\x80xyz", 12},
                                           TextCase{"InvalidLead", "\xff", 1},
                                           TextCase{"RunsPastTheEnd", "ab\xc3", 3},
                                           TextCase{"BadContinuation", "\xc3\x28xx", 4},
                                           TextCase{"Overlong", "\xc0\xafz", 3},
                                           TextCase{"Surrogate", "\xed\xa0\x80", 3},
                                           TextCase{"AboveMax", "\xf4\x90\x80\x80", 4}),
                         caseName<TextCase>);

TEST_F(Blocks, CharOffsetsWalkFromTheIndexOfEvery64thCodePoint) {
    std::string text;
    std::vector<size_t> offsets;
    // Characters of one, two, three and four bytes in turn, so every four of them take 10 bytes
    // and no fixed width can give the right offset.
    const char* pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (int i = 0; i < 500; i++) {
        offsets.push_back(text.size());
        text += pieces[i % 4];
    }
    // The position just past the last character is a legal argument as well and gives the byte
    // length.
    offsets.push_back(text.size());
    Str* s = newStr(text.data(), text.size());
    ASSERT_EQ(s->chars, 500u);
    // The positions lie on both sides of an index entry and at both ends. Code point 64 starts at
    // byte 160, after 16 rounds of 10 bytes, and 65 is one single-byte step further, at 161.
    // Position 500 is the end, at 1250.
    for (uint64_t cp : {0, 1, 63, 64, 65, 200, 499, 500})
        EXPECT_EQ(charOffset(s, cp), offsets[cp]) << cp;
    EXPECT_NE(s->index, nullptr);
    Str* ascii = newStr("abcdef", 6);
    EXPECT_EQ(charOffset(ascii, 4), 4u);
    // With one byte for each character the position is already the offset, so no index is made.
    EXPECT_EQ(ascii->index, nullptr);
    decref(Value::of(TagStr, s));
    decref(Value::of(TagStr, ascii));
}

// Uses no Blocks fixture, because interned blocks are immortal and stay allocated after the test.
TEST(Literals, TheSameTextGivesTheSameImmortalBlock) {
    Str* a = literal("interned", 8);
    Str* b = literal("interned", 8);
    Str* c = literal("interned!", 9);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_GE(a->h.count, kImmortal);
    Value same = str("interned");
    EXPECT_EQ(a->hash, hashOf(same));  // carried from birth, as computed later
    decref(same);
    Big* x = bigLiteral(i128(1) << 80);
    EXPECT_EQ(x, bigLiteral(i128(1) << 80));
    EXPECT_GE(x->h.count, kImmortal);
    // Many literals: the table grows and keeps them all.
    std::vector<Str*> many;
    // Each text is a temporary that ends with its statement, so the table can't rely on the
    // caller's bytes. The second loop passes fresh copies and must get the same addresses back,
    // whatever growth happened in between.
    for (int i = 0; i < 500; i++)
        many.push_back(literal(("lit" + std::to_string(i)).data(), 3 + std::to_string(i).size()));
    for (int i = 0; i < 500; i++)
        EXPECT_EQ(literal(("lit" + std::to_string(i)).data(), 3 + std::to_string(i).size()),
                  many[i]);
}

TEST(Literals, ThreadsInterningTheSameTextsAgree) {
    // Each thread fills a vector of its own, so the only thing they share is the literal table.
    // The vectors are compared after all threads have been joined.
    std::vector<Str*> seen[4];
    std::vector<std::thread> threads;
    for (auto& out : seen)
        threads.emplace_back([&out] {
            for (int i = 0; i < 200; i++)
                out.push_back(
                    literal(("shared" + std::to_string(i)).data(), 6 + std::to_string(i).size()));
        });
    for (auto& t : threads) t.join();
    // Compares pointers one by one: for each text, all four threads must have received the same
    // block, even where they asked for it at the same moment.
    for (int i = 1; i < 4; i++) EXPECT_EQ(seen[i], seen[0]);
}

// ---- Ints and text
// -------------------------------------------------------------------------------

TEST_F(Blocks, IntValueGivesPlainIntsUntilTheyNeedABigBlock) {
    Value v;
    ASSERT_TRUE(intValue(INT64_MAX, &v));
    EXPECT_EQ(v.tag, TagPint);
    ASSERT_TRUE(intValue(i128(INT64_MIN), &v));
    EXPECT_EQ(v.tag, TagPint);
    // One more than the largest 64-bit int is the first positive value that needs a block. The
    // results before it were plain ints, so v could be overwritten without a release.
    ASSERT_TRUE(intValue(i128(INT64_MAX) + 1, &v));
    EXPECT_EQ(v.tag, TagBig);
    i128 back;
    ASSERT_TRUE(wide(v, &back));
    EXPECT_TRUE(back == i128(INT64_MAX) + 1);
    decref(v);
    // A bool counts as an int here, while a float is refused even when its value is whole, and a
    // str even when it spells a number.
    EXPECT_TRUE(wide(Value::boolean(true), &back) && back == 1);
    Value s = str("1");
    for (Value no : {Value::real(1.0), s, Value::none()}) EXPECT_FALSE(wide(no, &back));
    decref(s);
}

TEST(Text, PrintWideWritesDecimal) {
    // The last two cases are the largest and the smallest 128-bit values. The smallest has no
    // positive counterpart in the type, so its digits can't be had by simply negating it first.
    struct {
        i128 v;
        const char* text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {-1, "-1"},
                 {100, "100"},
                 {INT64_MIN, "-9223372036854775808"},
                 {i128(UINT64_MAX) * 1000, "18446744073709551615000"},
                 {~(i128(1) << 127), "170141183460469231731687303715884105727"},
                 {i128(1) << 127, "-170141183460469231731687303715884105728"}};
    for (auto& c : cases) {
        char out[kWideDigits];
        // printWide returns the length it wrote, and the string is built from that, so no
        // terminating zero is needed.
        EXPECT_EQ(std::string(out, printWide(out, c.v)), c.text);
    }
}

TEST_F(Blocks, TypeNamesAreTheNamesPythonShows) {
    // Has to outlive the record, whose type name is read from it: the short name "Point", not the
    // qualified "geo.Point".
    RecordClass cls = pointClass(false, false);
    Record* r = newRecord(&cls);
    Value s = str("x");
    struct {
        Value v;
        const char* name;
    } cases[] = {{Value::none(), "NoneType"},
                 {Value::boolean(true), "bool"},
                 {Value::integer(1), "int"},
                 {Value::pint(1), "int"},
                 {Value::real(1.0), "float"},
                 {s, "str"},
                 {Value::of(TagRecord, r), "Point"},
                 {Value{TagNodeIndex, 3}, "Node"},
                 {Value{TagRuntime | (uint64_t(5) << 32), 0}, "CompiledRuntime"},
                 {Value{TagUnset, 0}, "object"}};
    for (auto& c : cases) EXPECT_EQ(typeName(c.v), c.name);
    decref(s);
    decref(Value::of(TagRecord, r));
}

// ---- Equality, hashing, truth
// --------------------------------------------------------------------

TEST_F(Blocks, EqualValuesHashAlikeAcrossTags) {
    Value big70, big5;
    ASSERT_TRUE(intValue(i128(1) << 70, &big70));
    // Builds a big block for a value that intValue would give as a plain int, to show that
    // equality and hashing go by the number and not by how it is stored.
    Big* five = newBig(5);
    big5 = Value::of(TagBig, five);
    Value a = str("same"), b = str("same");
    std::pair<Value, Value> equalPairs[] = {{Value::boolean(true), Value::integer(1)},
                                            {Value::integer(1), Value::real(1.0)},
                                            {Value::pint(-3), Value::integer(-3)},
                                            {big70, Value::real(std::ldexp(1.0, 70))},
                                            {big5, Value::integer(5)},
                                            {Value::real(0.0), Value::real(-0.0)},
                                            {a, b},
                                            {Value::none(), Value::none()}};
    for (auto [x, y] : equalPairs) {
        EXPECT_TRUE(equal(x, y));
        // Tested both ways round, since the two tags may take different paths, and with equal
        // hashes, without which a dict would miss a key that compares equal.
        EXPECT_TRUE(equal(y, x));
        EXPECT_EQ(hashOf(x), hashOf(y));
    }
    double nan = std::nan("");
    // INT64_MAX is 2^63 - 1, which a double can't hold: converted, it rounds to 2^63 and would
    // look equal, so the comparison has to be exact. NaN differs even from itself.
    std::pair<Value, Value> unequal[] = {
        {Value::integer(INT64_MAX), Value::real(std::ldexp(1.0, 63))},
        {Value::real(nan), Value::real(nan)},
        {Value::integer(1), a},
        {Value::real(0.5), Value::integer(0)}};
    for (auto [x, y] : unequal) EXPECT_FALSE(equal(x, y));
    // The tuples differ only in 1 against 1.0, so both equality and hash must follow the rules for
    // the items.
    Value t1 = tupleOf({str("p"), Value::integer(1)}), t2 = tupleOf({str("p"), Value::real(1.0)});
    EXPECT_TRUE(equal(t1, t2));
    EXPECT_EQ(hashOf(t1), hashOf(t2));
    for (Value v : {big70, big5, a, b, t1, t2}) decref(v);
}

TEST_F(Blocks, ContainersCompareByContents) {
    needPython();  // comparing records hash through their fields as Python objects
    Value d1 = dictOf({{str("a"), Value::integer(1)}, {str("b"), listOf({Value::integer(2)})}});
    // Same contents as the first dict, but in another insertion order and with other number tags,
    // neither of which may matter.
    Value d2 = dictOf({{str("b"), listOf({Value::real(2.0)})}, {str("a"), Value::pint(1)}});
    Value d3 = dictOf({{str("a"), Value::integer(1)}, {str("b"), listOf({Value::integer(3)})}});
    EXPECT_TRUE(equal(d1, d2));
    EXPECT_FALSE(equal(d1, d3));
    // Two classes that differ only in their eq flag. All the records have the same None fields, so
    // the pairs below are equal by contents or unequal by identity because of that flag alone.
    RecordClass eqClass = pointClass(false, true), idClass = pointClass(false, false);
    Record *r1 = newRecord(&eqClass), *r2 = newRecord(&eqClass), *r3 = newRecord(&idClass),
           *r4 = newRecord(&idClass);
    EXPECT_TRUE(equal(Value::of(TagRecord, r1), Value::of(TagRecord, r2)));
    EXPECT_EQ(hashOf(Value::of(TagRecord, r1)), hashOf(Value::of(TagRecord, r2)));
    EXPECT_FALSE(equal(Value::of(TagRecord, r3), Value::of(TagRecord, r4)));
    for (Value v : {d1, d2, d3, Value::of(TagRecord, r1), Value::of(TagRecord, r2),
                    Value::of(TagRecord, r3), Value::of(TagRecord, r4)})
        decref(v);
    endRun(gil::current());
}

TEST_F(Blocks, TruthIsPythons) {
    Value empty = str(""), full = str("x");
    Bytes* none = newOwnedBytes(0);
    Bytes* one = newOwnedBytes(1);
    Value el = listOf({}), fl = listOf({Value::none()});
    // The edge cases: negative zero is false and NaN true, a list holding only None is true
    // because its length decides, and a node index is true even when it is 0.
    struct {
        Value v;
        bool truth;
    } cases[] = {{Value::none(), false},
                 {Value::boolean(false), false},
                 {Value::integer(0), false},
                 {Value::pint(-1), true},
                 {Value::real(-0.0), false},
                 {Value::real(std::nan("")), true},
                 {empty, false},
                 {full, true},
                 {Value::of(TagBytes, none), false},
                 {Value::of(TagBytes, one), true},
                 {el, false},
                 {fl, true},
                 {Value{TagNodeIndex, 0}, true}};
    for (auto& c : cases) EXPECT_EQ(wn_truthy(int64_t(c.v.tag), int64_t(c.v.payload)), c.truth);
    for (Value v : {empty, full, Value::of(TagBytes, none), Value::of(TagBytes, one), el, fl})
        decref(v);
}

TEST(Python, ObjectsAreCountedAndJudgedUnderTheLock) {
    needPython();
    gil::Record* r = gil::enter();
    PyObject* empty = PyList_New(0);
    PyObject* full = Py_BuildValue("[i]", 1);
    gil::leave(r);
    Py_ssize_t before = Py_REFCNT(full);
    // Called without the interpreter lock held: for a Python object the helper has to enter and
    // leave it by itself.
    wn_incref(TagPy, int64_t(uintptr_t(full)));
    EXPECT_EQ(Py_REFCNT(full), before + 1);
    wn_decref(TagPy, int64_t(uintptr_t(full)));
    EXPECT_EQ(Py_REFCNT(full), before);
    EXPECT_FALSE(wn_truthy(TagPy, int64_t(uintptr_t(empty))));
    EXPECT_TRUE(wn_truthy(TagPy, int64_t(uintptr_t(full))));
    // No helper left the lock entered. A missing leave would show here as a depth above 0.
    EXPECT_EQ(r->depth, 0u);
    r = gil::enter();
    Py_DECREF(empty);
    Py_DECREF(full);
    gil::leave(r);
    endRun(r);
}

TEST_F(Blocks, WnFailHandsTheTextToTheFailureRecord) {
    // Static so that the callback, which captures nothing, can write to them.
    static std::string recorded;
    static int32_t site = 0;
    Services saved = services;
    Value msg = str("it broke");
    EXPECT_FALSE(wn_fail(nullptr, 3, msg.as<Str>()));  // no failure record yet: still false
    services.fail = [](void*, int32_t s, const uint8_t* text, size_t n) {
        recorded.assign(reinterpret_cast<const char*>(text), n);
        site = s;
        return true;
    };
    // Still false although the callback returned true: the result reports the failure itself and
    // not whether it was recorded.
    EXPECT_FALSE(wn_fail(nullptr, 7, msg.as<Str>()));
    services = saved;
    EXPECT_EQ(recorded, "it broke");
    EXPECT_EQ(site, 7);
    decref(msg);
}

// ---- Collector hooks
// -------------------------------------------------------------------------------

TEST_F(Blocks, TrackedBlocksCountAsYoungUntilACollectionIsDue) {
    gc::State* s = gc::threadRecord();
    // Holding every tuple keeps them all alive, so the collection can free none of them and has to
    // promote them.
    std::vector<Value> made;
    // Fill the young generation; the 2001st constructor finds a collection due first.
    while (s->youngCount < gc::kYoungLimit) made.push_back(Value::of(TagTuple, newTuple(0)));
    made.push_back(Value::of(TagTuple, newTuple(0)));
    // The collection runs before the new tuple is tracked, so that tuple alone is young
    // afterwards.
    EXPECT_EQ(s->youngCount, 1);
    EXPECT_GE(gc::listLength(&s->old), uint64_t(gc::kYoungLimit));  // the survivors were promoted
    EXPECT_EQ(gc::listLength(&s->young), 1u);
    for (Value v : made) decref(v);
}

TEST_F(Blocks, ACollectionDropsImmortalBlocksFromTheLists) {
    gc::State* s = gc::threadRecord();
    Tuple* t = newTuple(0);
    makeImmortal(&t->h);
    gc::collect(s, false, false);
    // The collection took the tuple off its list without freeing it; a null link is how a block
    // that isn't tracked looks.
    EXPECT_EQ(linkOf(&t->h)->next, nullptr);
    start += 1;  // immortal: stays allocated
}

}  // namespace

}  // namespace wuna
