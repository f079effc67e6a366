// The cycle collector: cycles through lists, dicts, records, sets, exceptions, functions and
// frames freed; a scope's frame freed at its release with the functions only it holds; blocks
// held from outside kept with everything they reach; immortal blocks dropped from the lists;
// proxied blocks kept; a nested collection refused; the due rule; the orphans of an exited
// thread adopted by a full collection.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/native/python_test_support.h"
#include "wuna/runtime/gc.h"
#include "wuna/runtime/gil.h"
#include "wuna/runtime/pool.h"
#include "wuna/runtime/value.h"

namespace wuna {

namespace {

using namespace value;

// Each test starts from an empty collection (whatever earlier tests left is collected first)
// and must leave the thread's live block count where it found it.
class Collector : public ::testing::Test {
protected:
    void SetUp() override {
        state = gc::threadRecord();
        gc::collect(state, true, false);
        start = pool::liveBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(pool::liveBlocks(), start) << "blocks leaked or freed twice";
    }
    uint64_t full() { return gc::collect(state, true, false); }
    gc::State* state = nullptr;
    int64_t start = 0;
};

RecordClass* pairClass() {
    static Text fields[] = {{"a", 1}, {"b", 1}};
    static RecordClass cls{{"Pair", 4}, {"Pair", 4}, fields, 2, nullptr, nullptr, 0, 1, 0};
    return &cls;
}

Value listValue(List* l) { return Value::of(TagList, l); }

TEST_F(Collector, AListHoldingItselfIsFreedOnceDropped) {
    List* l = newList(0);
    incref(listValue(l));
    ASSERT_TRUE(listAppend(l, listValue(l)));
    EXPECT_EQ(full(), 0u) << "still held from outside";
    decref(listValue(l));
    EXPECT_EQ(full(), 1u);
}

TEST_F(Collector, ACycleThroughAListADictAndARecordIsFreedWhole) {
    List* l = newList(0);
    Dict* d = newDict();
    Record* r = newRecord(pairClass());
    Value key = Value::of(TagStr, newStr("k", 1));
    ASSERT_TRUE(listAppend(l, Value::of(TagDict, d)));  // the list takes d's reference
    ASSERT_TRUE(dictSet(d, key, Value::of(TagRecord, r)));
    decref(Value::of(TagRecord, r));
    decref(key);
    r->fields()[0] = listValue(l);  // the record takes l's reference
    r->fields()[1] = Value::integer(7);
    EXPECT_EQ(full(), 3u);
}

TEST_F(Collector, ACycleHeldFromOutsideSurvivesWithAllItReaches) {
    Record* a = newRecord(pairClass());
    Record* b = newRecord(pairClass());
    a->fields()[0] = Value::of(TagRecord, b);  // a takes b's reference
    incref(Value::of(TagRecord, a));
    b->fields()[0] = Value::of(TagRecord, a);
    Str* s = newStr("outside", 7);
    b->fields()[1] = Value::of(TagStr, s);  // b takes s's reference
    EXPECT_EQ(full(), 0u);
    EXPECT_EQ(a->h.flags & (FlagCandidate | FlagReachable | FlagGarbage), 0u);
    EXPECT_EQ(gc::listLength(&state->old), 2u) << "survivors are promoted";
    decref(Value::of(TagRecord, a));
    EXPECT_EQ(full(), 2u);
}

TEST_F(Collector, GarbageReleasesWhatItHeldOutsideItself) {
    List* keep = newList(0);
    List* cycle = newList(0);
    incref(listValue(keep));
    ASSERT_TRUE(listAppend(cycle, listValue(keep)));
    incref(listValue(cycle));
    ASSERT_TRUE(listAppend(cycle, listValue(cycle)));
    decref(listValue(cycle));
    EXPECT_EQ(keep->h.count, 2u);
    EXPECT_EQ(full(), 1u);
    EXPECT_EQ(keep->h.count, 1u);
    decref(listValue(keep));
}

// What a cycle held outside itself is released once, whatever its kind: a counted block and
// a Python object each lose the cycle's reference; an immortal block, an int and None are
// left as they were.
TEST_F(Collector, GarbageReleasesEachKindOfValueItHeldOutsideItself) {
    testing_support::needPython();
    gil::ensure(gil::current());
    Str* s = newStr("kept", 4);
    Tuple* forever = newTuple(1);
    makeImmortal(&forever->h);
    PyObject* py = PyUnicode_FromString("a Python object");
    ASSERT_NE(py, nullptr);
    Py_ssize_t pyCount = Py_REFCNT(py);
    List* cycle = newList(0);
    incref(Value::of(TagStr, s));  // the list takes these two references
    Py_INCREF(py);
    for (Value v : {Value::of(TagStr, s), Value::of(TagTuple, forever), Value::of(TagPy, py),
                    Value::integer(5), Value::none()})
        ASSERT_TRUE(listAppend(cycle, v));
    incref(listValue(cycle));
    ASSERT_TRUE(listAppend(cycle, listValue(cycle)));
    decref(listValue(cycle));
    EXPECT_EQ(full(), 1u);
    EXPECT_EQ(s->h.count, 1u);
    EXPECT_EQ(Py_REFCNT(py), pyCount);
    EXPECT_TRUE(immortal(&forever->h));
    decref(Value::of(TagStr, s));
    Py_DECREF(py);
    forever->h.count = 1;  // given back so that the test leaves no block behind
    decref(Value::of(TagTuple, forever));
    testing_support::endRun(gil::current());
}

TEST_F(Collector, AFunctionAndTheFrameItCapturedAreFreedTogether) {
    Frame* frame = newFrame(nullptr, 1);
    Str* name = newStr("f", 1);
    Function* f = newFunction(nullptr, frame, 0, name, 0, 0);
    decref(Value::of(TagStr, name));
    frame->slots()[0] = Value::of(TagFunction, f);  // the frame takes f's reference
    releaseCaptured(&frame->h);                     // the function holds the frame now
    EXPECT_EQ(full(), 2u);
}

// A frame of n slots whose slot 0 holds a function that captured it, as its scope leaves it
// just before the scope's release: the frame counts 2 (the scope, the function), the function
// 1 (the slot).
Frame* frameWithOwnFunction(uint64_t n, Function** own) {
    Frame* frame = newFrame(nullptr, n);
    Str* name = newStr("f", 1);
    *own = newFunction(nullptr, frame, 0, name, 0, 0);
    decref(Value::of(TagStr, name));
    frame->slots()[0] = Value::of(TagFunction, *own);
    return frame;
}

TEST_F(Collector, AScopesReleaseFreesItsFrameWithTheFunctionsOnlyTheFrameHolds) {
    Function* f = nullptr;
    Frame* frame = frameWithOwnFunction(4, &f);
    Str* name = newStr("g", 1);
    Function* g = newFunction(nullptr, frame, 1, name, 0, 0);
    decref(Value::of(TagStr, name));
    frame->slots()[1] = Value::of(TagFunction, g);
    List* kept = newList(0);  // a value the frame holds beside them, held outside too
    incref(listValue(kept));
    frame->slots()[2] = listValue(kept);
    Frame* parent = newFrame(nullptr, 0);
    frame->parent = parent;
    parent->h.count++;
    int64_t before = pool::liveBlocks();
    releaseFrame(frame);
    EXPECT_EQ(pool::liveBlocks(), before - 5) << "the frame, both functions and their names freed";
    EXPECT_EQ(kept->h.count, 1u) << "the frame's other values released";
    EXPECT_EQ(parent->h.count, 1u) << "the parent released";
    EXPECT_EQ(full(), 0u) << "nothing left for the collector";
    decref(listValue(kept));
    releaseCaptured(&parent->h);
}

// Whatever else holds the frame or its function leaves them to the collector; once that hold
// is let go the collector frees the cycle.
struct KeptShape {
    const char* what;
    void (*hold)(Frame* frame, Function* f, Frame** child);
    void (*letGo)(Frame* frame, Function* f, Frame* child);
};

const KeptShape kKeptShapes[] = {
    {"the function is held outside the frame too",
     [](Frame*, Function* f, Frame**) { incref(Value::of(TagFunction, f)); },
     [](Frame*, Function* f, Frame*) { decref(Value::of(TagFunction, f)); }},
    {"a child frame holds the frame",
     [](Frame* frame, Function*, Frame** child) { *child = newFrame(frame, 0); },
     [](Frame*, Function*, Frame* child) { releaseCaptured(&child->h); }},
    {"the function sits in two of its slots",
     [](Frame* frame, Function* f, Frame**) {
         incref(Value::of(TagFunction, f));
         frame->slots()[1] = Value::of(TagFunction, f);
     },
     [](Frame*, Function*, Frame*) {}},
    {"the scope's frame is shared by another scope",
     [](Frame* frame, Function*, Frame**) { frame->h.count++; },
     [](Frame* frame, Function*, Frame*) { releaseCaptured(&frame->h); }},
};

TEST_F(Collector, AScopesReleaseLeavesAFrameReachedOtherwiseToTheCollector) {
    for (const KeptShape& shape : kKeptShapes) {
        SCOPED_TRACE(shape.what);
        Function* f = nullptr;
        Frame* frame = frameWithOwnFunction(2, &f);
        Frame* child = nullptr;
        shape.hold(frame, f, &child);
        int64_t before = pool::liveBlocks();
        releaseFrame(frame);
        EXPECT_EQ(pool::liveBlocks(), before) << "nothing freed at the release";
        shape.letGo(frame, f, child);
        EXPECT_EQ(full(), 2u);
    }
}

TEST_F(Collector, AnImmortalFrameIsUntouchedByItsScopesRelease) {
    Function* f = nullptr;
    Frame* frame = frameWithOwnFunction(1, &f);
    frame->h.count = kImmortal;
    releaseFrame(frame);
    EXPECT_EQ(frame->h.count, kImmortal);
    frame->h.count = 2;  // given back so that the test leaves no block behind
    releaseFrame(frame);
    EXPECT_EQ(full(), 0u);
}

TEST_F(Collector, AnExceptionWhoseCauseIsItselfIsFreed) {
    Exc* e = newExc(9, Value::none(), Value::none(), Value::none(), 0);
    e->cause = Value::of(TagExc, e);
    incref(e->cause);
    decref(Value::of(TagExc, e));
    EXPECT_EQ(full(), 1u);
}

TEST_F(Collector, AYoungCollectionSeesOnlyWhatWasTrackedSinceTheLast) {
    List* old = newList(0);
    incref(listValue(old));
    ASSERT_TRUE(listAppend(old, listValue(old)));
    EXPECT_EQ(gc::collect(state, false, false), 0u);  // promoted while still held
    decref(listValue(old));
    List* young = newList(0);
    incref(listValue(young));
    ASSERT_TRUE(listAppend(young, listValue(young)));
    decref(listValue(young));
    EXPECT_EQ(gc::collect(state, false, false), 1u) << "only the young cycle";
    EXPECT_EQ(full(), 1u) << "the old one waits for a full collection";
}

TEST_F(Collector, AnImmortalBlockLeavesTheListsAndIsNeverACandidate) {
    Tuple* t = newTuple(1);
    makeImmortal(&t->h);
    EXPECT_EQ(full(), 0u);
    EXPECT_EQ(linkOf(&t->h)->next, nullptr);
    EXPECT_EQ(t->h.flags & FlagCandidate, 0u);
    t->h.count = 1;  // given back so that the test leaves no block behind
    decref(Value::of(TagTuple, t));
}

// The list is walked once to mark the candidates and unlink immortal blocks: immortal blocks
// first, between candidates and last must leave a list whose links still hold both ways.
TEST_F(Collector, ImmortalBlocksAmongCandidatesLeaveTheListsWhole) {
    auto immortalTuple = [] {
        Tuple* t = newTuple(1);
        makeImmortal(&t->h);
        return t;
    };
    auto cycle = [] {
        List* l = newList(0);
        incref(listValue(l));
        EXPECT_TRUE(listAppend(l, listValue(l)));
        decref(listValue(l));
        return l;
    };
    Tuple* first = immortalTuple();
    List* a = cycle();
    Tuple* second = immortalTuple();
    Tuple* third = immortalTuple();
    List* kept = cycle();
    incref(listValue(kept));  // held from outside: it survives
    List* b = cycle();
    Tuple* last = immortalTuple();
    (void)a;
    (void)b;
    uint64_t old = gc::listLength(&state->old);
    EXPECT_EQ(gc::collect(state, false, false), 2u) << "the two cycles, nothing else";
    for (Tuple* t : {first, second, third, last}) {
        EXPECT_EQ(linkOf(&t->h)->next, nullptr);
        EXPECT_EQ(t->h.flags & FlagCandidate, 0u);
    }
    // The survivor is old now, linked both ways, its marks cleared.
    const gc::Link* k = linkOf(&kept->h);
    EXPECT_EQ(k->next->prev, k);
    EXPECT_EQ(k->prev->next, k);
    EXPECT_EQ(kept->h.flags & (FlagCandidate | FlagReachable), 0u);
    EXPECT_EQ(gc::listLength(&state->old), old + 1);
    EXPECT_EQ(gc::listLength(&state->young), 0u);
    decref(listValue(kept));
    EXPECT_EQ(full(), 1u);
    for (Tuple* t : {first, second, third, last}) {
        t->h.count = 1;  // given back so that the test leaves no block behind
        decref(Value::of(TagTuple, t));
    }
}

TEST_F(Collector, AProxiedCycleStaysWhileNoProxyLayerCanSayItIsUnused) {
    // The proxy layer linked into this program installs its hook when it starts: take it
    // away for this test.
    auto inUse = gc::proxyInUse;
    gc::proxyInUse = nullptr;
    List* l = newList(0);
    incref(listValue(l));
    ASSERT_TRUE(listAppend(l, listValue(l)));
    decref(listValue(l));
    l->h.flags |= FlagProxy;
    EXPECT_EQ(gc::collect(state, true, true), 0u);
    EXPECT_EQ(gc::collect(state, true, false), 0u);
    l->h.flags &= ~FlagProxy;
    EXPECT_EQ(full(), 1u);
    gc::proxyInUse = inUse;
}

TEST_F(Collector, AProxyLayerThatAnswersUnusedLetsTheCycleGo) {
    testing_support::needPython();
    List* l = newList(0);
    incref(listValue(l));
    ASSERT_TRUE(listAppend(l, listValue(l)));
    decref(listValue(l));
    l->h.flags |= FlagProxy;
    static int asked = 0;
    asked = 0;
    gc::proxyInUse = [](void*) {
        asked++;
        return false;
    };
    auto released = services.proxyReleased;
    services.proxyReleased = [](Obj* o) {
        o->flags &= ~FlagProxy;
        return true;
    };
    EXPECT_EQ(gc::collect(state, true, false), 0u) << "not consulted: kept";
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(gc::collect(state, true, true), 1u);
    EXPECT_EQ(asked, 1);
    gc::proxyInUse = nullptr;
    services.proxyReleased = released;
    testing_support::endRun(gil::current());
}

TEST_F(Collector, ACollectionStartedDuringAnotherAnswersZero) {
    List* l = newList(0);
    incref(listValue(l));
    ASSERT_TRUE(listAppend(l, listValue(l)));
    decref(listValue(l));
    state->collecting = 1;
    EXPECT_EQ(full(), 0u);
    state->collecting = 0;
    EXPECT_EQ(full(), 1u);
}

TEST_F(Collector, TwoThousandTrackedBlocksStartAYoungCollection) {
    std::vector<Tuple*> kept;
    for (int i = 0; i < 2000; i++) kept.push_back(newTuple(0));
    EXPECT_EQ(state->youngCount, 2000);
    kept.push_back(newTuple(0));
    EXPECT_EQ(state->youngCount, 1) << "collected before the 2001st was tracked";
    EXPECT_EQ(gc::listLength(&state->old), 2000u);
    for (Tuple* t : kept) decref(Value::of(TagTuple, t));
}

TEST_F(Collector, AFullCollectionIsDueWhenTheOldGenerationGrewByAQuarterAnd2000) {
    state->oldAtFull = 8000;
    state->oldCount = 8000 + 4000;
    List* l = newList(0);
    incref(listValue(l));
    ASSERT_TRUE(listAppend(l, listValue(l)));
    EXPECT_EQ(gc::collect(state, false, false), 0u);  // promoted
    decref(listValue(l));
    gc::collectDue(state);  // 12001 - 8000 > 2000 + 2000: full, so the old cycle goes
    EXPECT_EQ(state->oldAtFull, state->oldCount);
    EXPECT_EQ(gc::listLength(&state->old), 0u);
}

TEST(CollectorOrphans, ACycleOfAnExitedThreadIsFreedByTheNextFullCollection) {
    gc::State* state = gc::threadRecord();
    gc::collect(state, true, false);
    std::thread([] {
        List* l = newList(0);
        incref(listValue(l));
        ASSERT_TRUE(listAppend(l, listValue(l)));
        decref(listValue(l));
        gc::threadRecord();  // watched, so that its exit hands the cycle over
    }).join();
    EXPECT_EQ(gc::collect(state, true, false), 1u);
}

}  // namespace

}  // namespace wuna
