// for loops: over items known while compiling the body is unrolled, one copy per item with the
// target bound to that item (up to kForUnrollItems items; more run at run time); any other
// iterable runs as one native loop that walks a run-time list or tuple by index, or counts a
// range. A value not known to be a list or tuple is first made something a loop can walk
// (wn_iter_items): the runtime's own list, tuple, dict or set itself, a str a list of its
// characters, any other value a Python iterator. Each turn then takes one item (wn_iter_next),
// so that a generator or an endless iterator runs only as far as the loop does and a body
// that changes a dict or set fails the next turn, as in Python.
#include <initializer_list>
#include <iterator>
#include <utility>
#include "compiler/codegen/control_support.h"
#include "wuna/runtime/helpers/containers.h"
#include "wuna/runtime/value.h"

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;

// A range call's arguments, when the callee is the builtin range: *isRange set.
Status rangeCall(Emitter* e, Semantic* s, const front::Expr* iterable, bool* isRange) {
    *isRange = false;
    if (iterable->kind != front::ExprKind::call) return Status::ok;
    const auto& call = iterable->call;
    if (call.callee->kind != front::ExprKind::global ||
        !front::textIs(call.callee->global, "range"))
        return Status::ok;
    if (call.keywords.count || call.arguments.count < 1 || call.arguments.count > 3)
        return Status::ok;
    for (uint64_t i = 0; i < call.arguments.count; i++)
        if (call.arguments.items[i]->kind == front::ExprKind::starred) return Status::ok;
    Shape callee;
    if (Status err = emitGlobal(e, s, call.callee->global, call.callee->position, &callee);
        err != Status::ok)
        return err;
    *isRange =
        callee.kind == ShapeKind::py && callee.py == reinterpret_cast<PyObject*>(&PyRange_Type);
    return release(e, callee);
}

bool constantInt(const Shape& shape, int64_t* out) {
    switch (shape.kind) {
    case ShapeKind::int_:
    case ShapeKind::pint: *out = shape.int_; return true;
    case ShapeKind::bool_: *out = shape.bool_; return true;
    default: return false;
    }
}

// The items of range(args) when every argument is a constant and they are few enough to
// unroll: *done set.
Status constantRange(Emitter* e, const Shape* args, uint64_t n, ForItems* out, bool* done) {
    *done = false;
    int64_t bounds[3] = {0, 0, 1};
    for (uint64_t i = 0; i < n; i++) {
        int64_t v;
        if (!constantInt(args[i], &v)) return Status::ok;
        bounds[n == 1 ? 1 : i] = v;
    }
    int64_t start = bounds[0], stop = bounds[1], step = bounds[2];
    if (step == 0) return Status::ok;  // the run-time range fails with Python's words
    __int128 span = step > 0 ? __int128(stop) - start : __int128(start) - stop;
    __int128 stride = step > 0 ? __int128(step) : -__int128(step);
    __int128 count = span <= 0 ? 0 : (span + stride - 1) / stride;
    if (count > __int128(kForUnrollItems)) return Status::ok;
    Shape* items = takeArray<Shape>(e->compiler, size_t(count));
    if (!items) return Status::outOfMemory;
    for (int64_t i = 0; i < int64_t(count); i++) {
        items[i].kind = ShapeKind::pint;
        items[i].int_ = int64_t(start + __int128(i) * step);
    }
    out->iterable = noneShape();
    out->items = items;
    out->count = uint64_t(count);
    out->runTime = 0;
    *done = true;
    return Status::ok;
}

// The run-time count of range(args): wn_range checks the arguments and gives start, stop and
// step.
Status rangeSource(Emitter* e, Semantic* s, const Shape* args, uint64_t n, ForItems* out) {
    ModuleRecord* m = &e->compiler->module;
    llvmapi::ValueRef array;
    if (Status err = valueArray(e, args, n, s->site, &array); err != Status::ok) return err;
    llvmapi::ValueRef answer =
        T.LLVMBuildAlloca(e->builder.entryBuilder, T.LLVMArrayType2(m->i64, 3), "");
    T.LLVMSetAlignment(answer, 8);
    storeLocation(e);
    llvmapi::ValueRef callArgs[5] = {e->runContext, siteValue(e, s->site), array, constI64(e, n),
                                     answer};
    llvmapi::ValueRef ok = callNamed(&e->builder, "wn_range", callArgs, 5);
    if (Status err = releaseSlots(e, array, n); err != Status::ok) return err;
    if (Status err = checkOk(e, ok); err != Status::ok) return err;
    LoopSource& source = out->source;
    source = LoopSource{};
    source.kind = LoopKind::range;
    llvmapi::ValueRef* slots[3] = {&source.index, &source.stop, &source.step};
    for (uint64_t i = 0; i < 3; i++) {
        llvmapi::ValueRef index = constI64(e, i);
        openBlock(&e->builder);
        llvmapi::ValueRef at =
            T.LLVMBuildInBoundsGEP2(e->builder.builder, m->i64, answer, &index, 1, "");
        *slots[i] = wordSlot(e);
        storeWord(e, loadWord(e, at), *slots[i]);
    }
    out->runTime = 1;
    return Status::ok;
}

Status emitRange(Emitter* e, Semantic* s, const front::Expr* iterable, ForItems* out) {
    const auto& call = iterable->call;
    uint64_t n = call.arguments.count;
    Shape args[3];
    for (uint64_t i = 0; i < n; i++) {
        if (Status err = emitExpr(e, s, call.arguments.items[i], &args[i]); err != Status::ok) {
            for (uint64_t k = 0; k < i; k++) (void)release(e, args[k]);
            return err;
        }
        if (!e->temporaries.push(args[i])) return Status::outOfMemory;
    }
    e->temporaries.cut(e->temporaries.count - n);
    bool done;
    if (Status err = constantRange(e, args, n, out, &done); err != Status::ok || done) return err;
    return rangeSource(e, s, args, n, out);
}

// A list or tuple operand made the walked sequence of a run-time loop.
Status sequenceSource(Emitter* e, Semantic* s, Operand value, ForItems* out) {
    llvmapi::ValueRef slot;
    if (Status err = newLoopSlot(e, s, &slot); err != Status::ok) return err;
    if (value.kind != KnownKind::list && value.kind != KnownKind::tuple) {
        llvmapi::ValueRef args[5] = {e->runContext, siteValue(e, s->site), value.tag, value.payload,
                                     e->scratch};
        llvmapi::ValueRef ok;
        if (Status err = callHelper(e, "wn_iter_items", args, 5, &ok); err != Status::ok)
            return err;
        if (Status err = release(e, dynShape(value)); err != Status::ok) return err;
        if (Status err = checkOk(e, ok); err != Status::ok) return err;
        value = loadOperand(e, e->scratch, KnownKind::unknown);
    }
    // The slot may still hold the sequence of an earlier turn of an enclosing loop that was
    // left early (any() decided, a failure caught around the loop): dropped before the store.
    if (Status err = releaseSlot(e, slot); err != Status::ok) return err;
    if (Status err = storeOperand(e, slot, &value); err != Status::ok) return err;
    out->source = LoopSource{};
    out->source.kind = value.kind == KnownKind::list || value.kind == KnownKind::tuple
                           ? LoopKind::list
                           : LoopKind::iterated;
    out->source.list = slot;
    out->source.site = siteValue(e, s->site);
    out->runTime = 1;
    return Status::ok;
}

// The shape's item, as the run-time sequence of items is read from while unrolling.
Shape itemOf(const Shape& iterable, const Shape* items, uint64_t i) {
    if (iterable.kind == ShapeKind::list) return iterable.list->items[i];
    return items[i];
}

uint64_t itemCount(const ForItems& it) {
    // A list the body changes while it is unrolled is read at its length now, as Python's
    // iteration reads it at each step.
    return it.iterable.kind == ShapeKind::list ? it.iterable.list->length : it.count;
}

// The target variables and what the body and else statements change get their slots.
Status prepareLoopLocals(Emitter* e, Semantic* s, const front::Stmt* statement) {
    const auto& f = statement->for_;
    LocalSet set;
    Status err = targetVariables(f.target, &set);
    if (err == Status::ok) err = changedVariables(f.body.items, f.body.count, &set);
    if (err == Status::ok) err = changedVariables(f.orelse.items, f.orelse.count, &set);
    if (err == Status::ok) err = materializeSet(e, s, set);
    set.free();
    return err;
}

// The loop at run time over the source.
Status emitFor(Emitter* e, Semantic* s, const front::Stmt* statement, LoopSource source) {
    const auto& f = statement->for_;
    Builder* b = &e->builder;
    if (Status err = prepareLoopLocals(e, s, statement); err != Status::ok) return err;
    loopInit(e, &source);
    llvmapi::BasicBlockRef head, next, body, orelse, end;
    for (auto [block, name] :
         {std::pair{&head, "for"}, std::pair{&next, "for_next"}, std::pair{&body, "for_body"},
          std::pair{&orelse, "for_else"}, std::pair{&end, "endfor"}})
        if (Status err = newBlock(b, name, block); err != Status::ok) return err;
    enter(b, head);
    e->controlDepth++;
    llvmapi::ValueRef more;
    Status err = loopTest(e, source, &more);
    if (err == Status::ok) {
        condBr(b, more, body, orelse);
        enter(b, body);
        s->controlDepth++;
        err = loopItem(e, s, source, f.target, statement->position);
        TargetMarks marks;
        if (err == Status::ok) err = clearTargetMarks(s, f.target, &marks);
        LoopEntry entry{end, next, e->tries.count, nullptr, s->controlDepth, s->tryDepth};
        if (err == Status::ok) err = pushLoop(e, s, entry);
        if (err == Status::ok) {
            err = lowerRegion(e, s, f.body);
            popLoop(s);
        }
        restoreTargetMarks(s, &marks);
        if (err == Status::ok) {
            enter(b, next);
            err = loopStep(e, source);
        }
        if (err == Status::ok) {
            br(b, head);
            enter(b, orelse);
            err = lowerStatements(e, s, f.orelse);
        }
        s->controlDepth--;
    }
    if (err == Status::ok) {
        enter(b, end);
        err = loopRelease(e, source);
    }
    e->controlDepth--;
    return err;
}

// The iterable a loop is unrolled over, on e->unrolling while its iterations are compiled, so
// that the statements of the first do not drop the items of the others, and a return gives it
// back (releaseUnrolled). It is a live temporary too: a failure caught outside the loop gives
// it back on the way to the handler, as the loop's end is not on that way.
class Unrolling {
public:
    Unrolling(Emitter* e, const Semantic* s, const Shape& iterable)
        : e_(e),
          unrolled_(e->unrolling.count),
          live_(e->temporaries.count),
          pushed_(e->unrolling.push({iterable, s}) && e->temporaries.push(iterable)) {}
    ~Unrolling() {
        e_->unrolling.cut(unrolled_);
        e_->temporaries.cut(live_);
    }
    Unrolling(const Unrolling&) = delete;
    Unrolling& operator=(const Unrolling&) = delete;
    bool pushed() const { return pushed_; }

private:
    Emitter* e_;
    size_t unrolled_;
    size_t live_;
    bool pushed_;
};

// A tuple (and the tuples in it) given items arrays of its own; the items move, references and
// all.
Status ownTupleItems(Emitter* e, Shape* value) {
    if (value->kind != ShapeKind::tuple) return Status::ok;
    Shape* items = takeArray<Shape>(e->compiler, value->tuple.count);
    if (!items) return Status::outOfMemory;
    for (uint64_t i = 0; i < value->tuple.count; i++) {
        items[i] = value->tuple.items[i];
        if (Status err = ownTupleItems(e, &items[i]); err != Status::ok) return err;
    }
    value->tuple.items = items;
    return Status::ok;
}

// The target's copy of an unrolled item. A tuple gets items of its own: a list or dict in it
// that the body makes at run time becomes, in the target's tuple, a reference the target
// gives back, which the iterable, giving back its own items, must not find in its tuple too.
// A list or dict an earlier turn made at run time (x.pop() in `for x in (l, l)`) is that
// run-time container now, not the items it had while compiling.
Status unrolledItem(Emitter* e, const Shape& item, Shape* out) {
    if (item.kind == ShapeKind::tuple) {
        Shape* items = takeArray<Shape>(e->compiler, item.tuple.count);
        if (!items) return Status::outOfMemory;
        for (uint64_t i = 0; i < item.tuple.count; i++)
            if (Status err = unrolledItem(e, item.tuple.items[i], &items[i]); err != Status::ok)
                return err;
        *out = item;
        out->tuple.items = items;
        return Status::ok;
    }
    if (Status err = ownCopy(e, item, out); err != Status::ok) return err;
    if (out->kind != ShapeKind::list && out->kind != ShapeKind::dict) return Status::ok;
    return takeMade(e, out);
}

// One copy of the body per item.
Status unrollFor(Emitter* e, Semantic* s, const front::Stmt* statement, const ForItems& it) {
    const auto& f = statement->for_;
    Builder* b = &e->builder;
    llvmapi::BasicBlockRef end;
    if (Status err = newBlock(b, "endfor", &end); err != Status::ok) return err;
    Unrolling pinned(e, s, it.iterable);
    if (!pinned.pushed()) return Status::outOfMemory;
    bool finished = true;
    for (uint64_t i = 0; i < itemCount(it); i++) {
        if (i >= kForUnrollItems)
            return refuseConstruct(e, "a for loop over a list that grows while it is unrolled");
        Shape copy;
        if (Status err = unrolledItem(e, itemOf(it.iterable, it.items, i), &copy);
            err != Status::ok)
            return err;
        if (Status err = emitAssign(e, s, f.target, &copy, statement->position); err != Status::ok)
            return err;
        // Inside run-time control flow the target has a slot: assigned here for this copy.
        TargetMarks marks;
        bool stop = false;
        Status err = clearTargetMarks(s, f.target, &marks);
        if (err == Status::ok) err = unrolledIteration(e, s, f.body, end, f.iterable, &stop);
        restoreTargetMarks(s, &marks);
        if (err != Status::ok) return err;
        if (stop) {
            finished = false;
            break;
        }
    }
    if (finished)
        if (Status err = lowerStatements(e, s, f.orelse); err != Status::ok) return err;
    enter(b, end);
    return releaseIterated(e, s, it.iterable);
}

}  // namespace

bool plainReference(const front::Expr* x) {
    while (x->kind == front::ExprKind::attribute) x = x->attribute.object;
    return x->kind == front::ExprKind::local || x->kind == front::ExprKind::global;
}

namespace {

// The iterable when it is X.keys(), X.values() or X.items() with no arguments and X a plain
// reference (so that no other call of the loop's iterable starts where it does), else null.
const front::Expr* viewCallOf(const front::Expr* iterable) {
    if (iterable->kind != front::ExprKind::call) return nullptr;
    const auto& call = iterable->call;
    if (call.arguments.count || call.keywords.count) return nullptr;
    const front::Expr* callee = call.callee;
    if (callee->kind != front::ExprKind::attribute || !plainReference(callee->attribute.object))
        return nullptr;
    front::Text name = callee->attribute.name;
    for (const char* view : {"keys", "values", "items"})
        if (front::textIs(name, view)) return iterable;
    return nullptr;
}

// settle: the loop's end, where every way on joins, after which the list and the lists it
// nests are given back for good (a nested list the semantic also tracks is not dropped again
// after the statement); otherwise a way out of the loop (a return), where the loop's end still
// gives them back on its own path.
Status releaseIteratedWith(Emitter* e, Semantic* s, const Shape& iterable, bool settle) {
    if (iterable.kind == ShapeKind::tuple) return release(e, iterable);
    if (iterable.kind != ShapeKind::list || walkHeld(&s, 1, iterable.list)) return Status::ok;
    if (!holdsUnreleased(iterable)) return Status::ok;
    bool dropped;
    return dropContainer(e, s, iterable, settle ? DropEffect::settle : DropEffect::path, &dropped);
}

}  // namespace

Status releaseIterated(Emitter* e, Semantic* s, const Shape& iterable) {
    return releaseIteratedWith(e, s, iterable, true);
}

Status releaseUnrolled(Emitter* e, Semantic* s) {
    for (size_t i = e->unrolling.count; i-- > 0;) {
        if (e->unrolling[i].owner != s) continue;
        if (Status err = releaseIteratedWith(e, s, e->unrolling[i].iterable, false);
            err != Status::ok)
            return err;
    }
    return Status::ok;
}

Status toLoopSource(Emitter* e, Semantic* s, const Shape& value, ForItems* out) {
    *out = ForItems{};
    if (value.kind == ShapeKind::list && !value.list->madeAtRunTime) {
        out->iterable = value;
        out->items = value.list->items;
        out->count = value.list->length;
        return Status::ok;
    }
    if (value.kind == ShapeKind::tuple) {
        // Items of its own: a variable's tuple read here shares its items when they hold no
        // reference, and a list the body makes at run time puts the variable's reference there,
        // which the loop's end, giving back the iterable's items, would give back too.
        out->iterable = value;
        if (Status err = ownTupleItems(e, &out->iterable); err != Status::ok) return err;
        out->items = out->iterable.tuple.items;
        out->count = value.tuple.count;
        return Status::ok;
    }
    Operand o;
    if (Status err = materialize(e, value, s->site, &o); err != Status::ok) return err;
    return sequenceSource(e, s, o, out);
}

Status emitForBuiltin(Emitter* e, Semantic* s, const front::Expr* iterable, ForItems* out) {
    *out = ForItems{};
    bool isRange;
    if (Status err = rangeCall(e, s, iterable, &isRange); err != Status::ok) return err;
    if (isRange) return emitRange(e, s, iterable, out);
    Shape value;
    const front::Expr* outerCall = e->viewCall;
    llvmapi::ValueRef outerCode = e->viewCode;
    e->viewCall = viewCallOf(iterable);
    e->viewCode = nullptr;
    Status err;
    {
        // Iterated at once and never seen again: a zip or an enumerate here may be a list.
        IteratedAtOnce mark(e, iterable);
        err = emitExpr(e, s, iterable, &value);
    }
    llvmapi::ValueRef view = e->viewCode;
    e->viewCall = outerCall;
    e->viewCode = outerCode;
    if (err != Status::ok) return err;
    if ((err = toLoopSource(e, s, value, out)) != Status::ok) return err;
    // The view call gave its dict: the loop walks it, giving what the view gives.
    if (view && out->runTime && out->source.kind == LoopKind::iterated) out->source.view = view;
    return Status::ok;
}

Status itemsAtRunTime(Emitter* e, Semantic* s, ForItems* items) {
    Shape sequence = items->iterable;
    if (sequence.kind != ShapeKind::list && sequence.kind != ShapeKind::tuple) {
        // Items made while compiling (a range's): a tuple of them.
        sequence.kind = ShapeKind::tuple;
        sequence.tuple.items = const_cast<Shape*>(items->items);
        sequence.tuple.count = items->count;
    }
    Operand o;
    if (Status err = materialize(e, sequence, s->site, &o); err != Status::ok) return err;
    return sequenceSource(e, s, o, items);
}

namespace {

// The turn's item taken into e->scratch, where loopItem finds it: *more is whether there was
// one; a failed next goes to the error exit.
Status iteratedTest(Emitter* e, const LoopSource& source, llvmapi::ValueRef* more) {
    Builder* b = &e->builder;
    Operand walked = loadOperand(e, source.list, KnownKind::unknown);
    llvmapi::ValueRef args[6] = {e->runContext,  source.site,  walked.tag,
                                 walked.payload, source.index, e->scratch};
    llvmapi::ValueRef step;
    if (Status err = callHelper(e, "wn_iter_next", args, 6, &step); err != Status::ok) return err;
    auto outcome = [e](helpers::IterStep s) { return constI32(e, int32_t(s)); };
    llvmapi::ValueRef ok = icmp(b, llvmapi::IntNE, step, outcome(helpers::IterStep::failed));
    if (Status err = checkOk(e, ok); err != Status::ok) return err;
    *more = icmp(b, llvmapi::IntEQ, step, outcome(helpers::IterStep::item));
    return Status::ok;
}

// The loop's LoopState, at its start: index 0, the size of a dict or set not read yet.
void iteratedInit(Emitter* e, LoopSource* source) {
    ModuleRecord* m = &e->compiler->module;
    source->index = T.LLVMBuildAlloca(e->builder.entryBuilder,
                                      T.LLVMArrayType2(m->i64, helpers::kLoopStateWords), "");
    T.LLVMSetAlignment(source->index, 8);
    const int64_t start[] = {0, helpers::kSizeUnread, 0, int64_t(helpers::LoopView::keys)};
    static_assert(std::size(start) == helpers::kLoopStateWords);
    constexpr uint64_t kViewWord = offsetof(helpers::LoopState, view) / 8;
    for (uint64_t i = 0; i < helpers::kLoopStateWords; i++) {
        llvmapi::ValueRef index = constI64(e, i);
        openBlock(&e->builder);
        llvmapi::ValueRef at =
            T.LLVMBuildInBoundsGEP2(e->builder.builder, m->i64, source->index, &index, 1, "");
        bool view = i == kViewWord && source->view;
        storeWord(e, view ? source->view : constI64(e, uint64_t(start[i])), at);
    }
}

// A list made for the loop alone (a display, a comprehension, what a call or an operator made)
// is reached by nothing the body runs.
bool madeForTheLoop(const front::Expr* iterable) {
    switch (iterable->kind) {
    case front::ExprKind::list:
    case front::ExprKind::listComp:
    case front::ExprKind::call:
    case front::ExprKind::binary: return true;
    default: return false;
    }
}

}  // namespace

Status newLoopSlot(Emitter* e, Semantic* s, llvmapi::ValueRef* out) {
    if (Status err = newListedSlot(e, s, out); err != Status::ok) return err;
    return s->loopSlots.push(*out) ? Status::ok : Status::outOfMemory;
}

Status releaseLoopSlots(Emitter* e, const Semantic* s, size_t mark) {
    for (size_t i = s->loopSlots.count; i-- > mark;)
        if (Status err = releaseSlot(e, s->loopSlots[i]); err != Status::ok) return err;
    return Status::ok;
}

bool walkedAtRunTime(const front::Expr* iterable, const ForItems& items) {
    if (madeForTheLoop(iterable) || items.iterable.kind != ShapeKind::list) return false;
    for (uint64_t i = 0; i < items.count; i++) {
        const Shape& item = items.items[i];
        if (mayHoldReference(item) || item.kind == ShapeKind::list || item.kind == ShapeKind::dict)
            return true;
    }
    return false;
}

void loopInit(Emitter* e, LoopSource* source) {
    if (source->kind == LoopKind::range) return;
    if (source->kind == LoopKind::iterated) return iteratedInit(e, source);
    source->index = wordSlot(e);
    storeWord(e, constI64(e, 0), source->index);
}

Status loopTest(Emitter* e, const LoopSource& source, llvmapi::ValueRef* out) {
    Builder* b = &e->builder;
    // wn_iter_next keeps the loop's place itself.
    if (source.kind == LoopKind::iterated) return iteratedTest(e, source, out);
    llvmapi::ValueRef current = loadWord(e, source.index);
    if (source.kind == LoopKind::range) {
        llvmapi::ValueRef stop = loadWord(e, source.stop), step = loadWord(e, source.step);
        llvmapi::ValueRef up = icmp(b, llvmapi::IntSGT, step, constI64(e, 0));
        llvmapi::ValueRef below = icmp(b, llvmapi::IntSLT, current, stop);
        llvmapi::ValueRef above = icmp(b, llvmapi::IntSGT, current, stop);
        openBlock(b);
        *out = T.LLVMBuildSelect(b->builder, up, below, above, "");
        return Status::ok;
    }
    Operand list = loadOperand(e, source.list, KnownKind::list);
    llvmapi::ValueRef args[2] = {list.tag, list.payload};
    llvmapi::ValueRef length = callNamed(b, "wn_list_len", args, 2);
    *out = icmp(b, llvmapi::IntSLT, current, length);
    return Status::ok;
}

Status loopItem(Emitter* e, Semantic* s, const LoopSource& source, const front::Target& target,
                front::Position at) {
    Operand item;
    if (source.kind == LoopKind::range) {
        item = constantOperand(e, value::TagPint, 0, KnownKind::int_);
        item.payload = loadWord(e, source.index);
    } else if (source.kind == LoopKind::iterated) {
        // Taken by the loop's test.
        item = loadOperand(e, e->scratch, KnownKind::unknown);
    } else {
        llvmapi::ValueRef current = loadWord(e, source.index);
        Operand list = loadOperand(e, source.list, KnownKind::list);
        llvmapi::ValueRef args[4] = {list.tag, list.payload, current, e->scratch};
        callNamed(&e->builder, "wn_list_at", args, 4);
        item = loadOperand(e, e->scratch, KnownKind::unknown);
    }
    Shape value = dynShape(item);
    return emitAssign(e, s, target, &value, at);
}

Status loopStep(Emitter* e, const LoopSource& source) {
    Builder* b = &e->builder;
    if (source.kind == LoopKind::iterated) return Status::ok;
    llvmapi::ValueRef current = loadWord(e, source.index);
    if (source.kind != LoopKind::range) {
        openBlock(b);
        storeWord(e, T.LLVMBuildAdd(b->builder, current, constI64(e, 1), ""), source.index);
        return Status::ok;
    }
    // A step past the 64-bit bounds ends the range instead of wrapping.
    llvmapi::ValueRef step = loadWord(e, source.step), stop = loadWord(e, source.stop);
    FunctionRef add = e->compiler->overflow[0];
    llvmapi::ValueRef args[2] = {current, step};
    openBlock(b);
    llvmapi::ValueRef sum = T.LLVMBuildCall2(b->builder, add.type, add.function, args, 2, "");
    llvmapi::ValueRef value = T.LLVMBuildExtractValue(b->builder, sum, 0, "");
    llvmapi::ValueRef overflowed = T.LLVMBuildExtractValue(b->builder, sum, 1, "");
    storeWord(e, T.LLVMBuildSelect(b->builder, overflowed, stop, value, ""), source.index);
    return Status::ok;
}

Status loopRelease(Emitter* e, const LoopSource& source) {
    if (source.kind == LoopKind::range) return Status::ok;
    return releaseSlot(e, source.list);
}

Status lowerFor(Emitter* e, Semantic* s, const front::Stmt* statement) {
    ForItems it;
    if (Status err = emitForBuiltin(e, s, statement->for_.iterable, &it); err != Status::ok)
        return err;
    const front::Expr* iterable = statement->for_.iterable;
    if (!it.runTime &&
        (loopAtRunTime(iterable) || it.count > kForUnrollItems || walkedAtRunTime(iterable, it)))
        if (Status err = itemsAtRunTime(e, s, &it); err != Status::ok) return err;
    if (it.runTime) return emitFor(e, s, statement, it.source);
    return unrollFor(e, s, statement, it);
}

}  // namespace wuna::compile
