// rt.eval, rt.exec and rt.loop, and the running of a node known while compiling: its
// semantic chosen now and compiled into the caller (or run as Python through the bridge);
// only a value known at run time alone goes through the runtime's node dispatcher
// (wn_run_value). See lower.h.
#include <cstring>

#include "compiler/backend/compile_error.h"
#include "compiler/backend/inputs.h"
#include "compiler/codegen/lower.h"
#include "host/tree/function_kind.h"
#include "host/tree/grammar.h"
#include "host/tree/index.h"
#include "wuna/runtime/helpers/run.h"

namespace wuna::compile {

namespace {

const llvmapi::Table& T = llvmapi::table;

constexpr char kOnlyAtRunTime[] = "a node only known at run time can't be used here";

// The value rt.eval gives a value that is no node: a plain int becomes the language's int;
// an int beyond 64 bits can't be one (the reference mode fails the run with "integer
// overflow"), which the operators' big-int check compiles.
Status plainValue(Emitter* e, Shape* value, Shape* out) {
    // The kind is changed in the caller's own shape before it is copied to *out, so a list item
    // passed here by address is relabelled in its list too. The number itself stays as it is.
    if (value->kind == ShapeKind::pint) value->kind = ShapeKind::int_;
    // The check is for an exact int: a bool or another subclass of int held as a py shape passes
    // through unchanged.
    if (value->kind == ShapeKind::py && PyLong_CheckExact(value->py))
        return refuseConstruct(e, "rt.eval of an int beyond 64 bits");
    *out = *value;
    return Status::ok;
}

// "no semantics to evaluate <kind>" at the node when this code runs; the value is None.
Status noSemantics(Emitter* e, uint32_t node, Shape* out) {
    Compiler* c = e->compiler;
    const ptree::GrammarInfo* g = c->tree->grammar;
    uint32_t k = ptree::kindOf(c->tree->nodes[node]);
    backend::List<char> text{};
    Status s = appendText(&text, "no semantics to evaluate ");
    // Without a grammar, or with a kind beyond its table, the message ends after "evaluate "
    // instead of reading past kindNames.
    if (s == Status::ok && g && k < g->kindCount)
        s = appendText(&text, g->kindNames[k].data, g->kindNames[k].length);
    ValueRef at = nullptr;
    if (s == Status::ok) s = literalGlobal(&c->module, text.items, text.count, &at);
    // The text is freed before the status is looked at, so a failed append or a failed global does
    // not leak it.
    text.free();
    if (s != Status::ok) return s;
    ValueRef args[] = {e->runContext, siteValue(e, int32_t(node)), at};
    if (Status err = callHelper(e, "wn_fail", args, 3, nullptr); err != Status::ok) return err;
    BasicBlockRef exit;
    if (Status err = errorExit(e, &exit); err != Status::ok) return err;
    // The branch to the error exit is unconditional, so the current block ends here. Status::ok
    // means that the failure was compiled, not that the run succeeds; the None shape lets the
    // caller go on compiling the code that follows.
    br(&e->builder, exit);
    *out = noneShape();
    return Status::ok;
}

// A function node without an exec semantic: a hoisted kind is made when its scope starts;
// any other is made now and stored into the variable its name child declares.
Status defineFunction(Emitter* e, uint32_t node, const host::FunctionKind* kind) {
    if (kind->hoist) return Status::ok;
    const ptree::Index* tree = e->compiler->tree;
    int64_t name = kind->nameLabel
                       ? ptree::childWithLabel(tree->nodes, tree->count, node, kind->nameLabel)
                       : -1;
    // The name is -1 when the kind has no name label or the node has no child under it. There is
    // then no variable to store into, and nothing is compiled.
    if (name < 0) return Status::ok;
    return defineFunctionHere(e, node, uint32_t(name));
}

// The frame of a captured block scope, when the variables' lowering did not make it: a new
// frame of the scope's layout under the current one, held in a stack slot the bridge is
// given (rt.fresh replaces it there).
Status enterCapturedScope(Emitter* e, uint32_t node) {
    Compiler* c = e->compiler;
    ModuleRecord* m = &c->module;
    Layout* layout;
    if (Status s = layoutOf(c, node, &layout); s != Status::ok) return s;
    ValueRef parent;
    if (Status s = currentFrame(e, &parent); s != Status::ok) return s;
    ValueRef frame;
    if (Status s = newFrameChecked(e, parent, layout->slots.count, int32_t(node), nullptr, &frame);
        s != Status::ok)
        return s;
    // frameScopesMade is a 64-bit mask with one bit for each open scope. With 63 scopes open the
    // new one takes bit 63; with 64 open it would need bit 64, a shift past the width of the mask.
    if (e->scopes.count >= 64) return refuseConstruct(e, "block scopes nested 64 deep");
    // The slot is allocated through the entry builder, so a scope inside a loop reuses one stack
    // slot instead of growing the stack on each pass. The store below stays at the current
    // position, because the frame is made anew each time.
    ValueRef slot = T.LLVMBuildAlloca(e->builder.entryBuilder, m->ptr, "");
    T.LLVMSetAlignment(slot, 8);
    openBlock(&e->builder);
    T.LLVMSetAlignment(T.LLVMBuildStore(e->builder.builder, frame, slot), 8);
    if (!e->scopes.push(ScopeEntry{slot, node})) return Status::outOfMemory;
    // The entry was pushed just before, so count - 1 is its index: the third open scope gives
    // count 3 and sets bit 2. Scopes entered by the variables' lowering do not get their bit here,
    // which keeps releaseFramesMadeAbove from releasing their frames.
    e->frameScopesMade |= uint64_t(1) << (e->scopes.count - 1);
    return Status::ok;
}

// Expects the innermost scope entry to be the one enterCapturedScope pushed. The release is
// compiled first, while the entry is still in the list, because releaseFramesMadeAbove reads the
// frame slot from it.
Status leaveCapturedScope(Emitter* e) {
    if (Status s = releaseFramesMadeAbove(e, e->scopes.count - 1); s != Status::ok) return s;
    e->scopes.count--;
    // After the decrement, count is the index of the entry just removed, so this clears its bit
    // and the next scope at that depth starts unmarked.
    e->frameScopesMade &= ~(uint64_t(1) << e->scopes.count);
    return Status::ok;
}

// Enters the node's block scope, unless its semantic is called as a piece, which enters the
// scope itself (the piece reads the variables through the frames it is given).
Status isBlockScope(Emitter* e, uint32_t node, bool exec, Entered* entered) {
    *entered = Entered::no;
    // Cleared on each call, so that a mark left by an earlier node does not apply to this one.
    e->cutNext = 0;
    if (runsAsPiece(e, node, exec)) {
        e->cutNext = 1;
        e->cutNode = node;
        // entered is still no here, so the caller's matching leaveScope compiles nothing for a
        // scope the piece handles.
        return Status::ok;
    }
    return enterNodeScope(e, node, entered);
}

}  // namespace

// Reports through *entered who made the scope's frame, which the caller must hand back to
// leaveScope. The variables' lowering is asked first; a frame is made here when it reports that it
// made none. A node that is not captured gets no scope.
Status enterNodeScope(Emitter* e, uint32_t node, Entered* entered) {
    *entered = Entered::no;
    if (!ptree::isCaptured(e->compiler->tree, node)) return Status::ok;
    bool made = false;
    if (Status s = enterBlockScope(e, node, &made); s != Status::ok) return s;
    if (made) {
        *entered = Entered::byVariables;
        return Status::ok;
    }
    *entered = Entered::here;
    return enterCapturedScope(e, node);
}

// Takes the value its matching enter call gave. Scopes must be left innermost first, because the
// Entered::here case pops the last entry, whatever node it belongs to.
Status leaveScope(Emitter* e, uint32_t node, Entered entered) {
    switch (entered) {
    case Entered::byVariables: return leaveBlockScope(e, node);
    case Entered::here: return leaveCapturedScope(e);
    default: return Status::ok;
    }
}

// Chooses the semantic to run and tells through *asExec which sort it is. A node run with exec
// falls back to its eval semantic when it has no exec one, except for a function kind: that one
// keeps the form none, so that emitExecNode goes on to define the function.
SemanticRef runningSemantic(Compiler* c, uint32_t node, bool exec, bool* asExec) {
    *asExec = exec;
    SemanticRef ref = semanticOf(c, node, exec);
    if (!exec || ref.form != SemanticForm::none || functionKindOf(c, node)) return ref;
    *asExec = false;
    return semanticOf(c, node, false);
}

// Makes its choice through runningSemantic, as emitEvalNode and emitExecNode do. If the two
// choices differed, a scope could be entered twice or not at all.
bool runsAsPiece(Emitter* e, uint32_t node, bool exec) {
    bool asExec;
    SemanticRef ref = runningSemantic(e->compiler, node, exec, &asExec);
    return ref.form == SemanticForm::compiled && cutsOut(e, ref);
}

// Compiles releases from the innermost scope outward and leaves scopes.count and the mask alone,
// so an early exit can use it while the scopes stay open for the code compiled next. With count 3,
// depth 1 and mask binary 101, scope index 2 is released, index 1 is skipped because its bit is
// clear, and index 0 is below the depth.
Status releaseFramesMadeAbove(Emitter* e, uint64_t depth) {
    ModuleRecord* m = &e->compiler->module;
    for (uint64_t i = e->scopes.count; i > depth; i--) {
        if (!(e->frameScopesMade >> (i - 1) & 1)) continue;
        openBlock(&e->builder);
        // The frame is loaded from its slot rather than taken from the value first stored, since
        // the slot may hold a replacement by now.
        ValueRef frame =
            T.LLVMBuildLoad2(e->builder.builder, m->ptr, e->scopes[i - 1].frameSlot, "");
        if (Status s = callHelper(e, "wn_frame_release", &frame, 1, nullptr); s != Status::ok)
            return s;
    }
    return Status::ok;
}

Status knownNode(Emitter* e, const Shape& shape, uint32_t* node) {
    if (shape.kind == ShapeKind::node) {
        *node = shape.node;
        return Status::ok;
    }
    if (Status s = beginConstructError(e); s != Status::ok) return s;
    if (Status s = appendText(&e->compiler->message, kOnlyAtRunTime); s != Status::ok) return s;
    return Status::unsupported;
}

// Tries in turn a compiled semantic, a Python one, the variable named by the node's symbol and,
// for a node with a single child, the value of that child. The order matters: a semantic wins over
// a symbol, and a symbol over the child. The caller has already dealt with the node's block scope.
Status emitEvalNode(Emitter* e, uint32_t node, Shape* out) {
    Compiler* c = e->compiler;
    bool asExec;
    SemanticRef ref = runningSemantic(c, node, false, &asExec);
    if (ref.form == SemanticForm::compiled) {
        if (Status s = callCompiledSemantic(e, ref, node, out); s != Status::ok) return s;
        // The reference mode makes every int a semantic returns the language's int (an I64,
        // whose arithmetic is checked), and fails the run on one beyond 64 bits.
        return emitBigIntCheck(e, out, int32_t(node), out);
    }
    if (ref.form == SemanticForm::python) return emitPySemantic(e, node, false, out);
    const ptree::Index* tree = c->tree;
    uint32_t symbol = tree->nodeSymbols ? tree->nodeSymbols[node] : ptree::kNone;
    if (symbol != ptree::kNone)
        return emitRtLoad(e, e->semantics.count ? e->semantics.last() : nullptr, node, out);
    Shape children;
    if (Status s = nodeChildrenWhenCompiling(e, node, &children); s != Status::ok) return s;
    // Going through emitRtEval enters the child's own scope and repeats the same choice, so a
    // chain of single-child nodes is unwrapped down to the first one that has a meaning. With no
    // children or with several, there is no one value to give, and the run fails at this node.
    if (children.list->length == 1) {
        Shape only = children.list->items[0];
        Semantic* s = e->semantics.count ? e->semantics.last() : nullptr;
        return emitRtEval(e, s, &only, out);
    }
    return noSemantics(e, node, out);
}

// Runs the node for its effect. Without a semantic, a function kind is defined and any other node
// has its children run in order, so unlike emitEvalNode a node with no children compiles to
// nothing instead of a failure.
Status emitExecNode(Emitter* e, uint32_t node) {
    Compiler* c = e->compiler;
    Shape value{};
    bool asExec;
    SemanticRef ref = runningSemantic(c, node, true, &asExec);
    Status s = Status::ok;
    if (ref.form == SemanticForm::compiled) {
        s = callCompiledSemantic(e, ref, node, &value);
    } else if (ref.form == SemanticForm::python) {
        // asExec is passed rather than true, because runningSemantic may have fallen back to the
        // eval semantic.
        s = emitPySemantic(e, node, asExec, &value);
    } else if (const host::FunctionKind* kind = functionKindOf(c, node)) {
        return defineFunction(e, node, kind);
    } else {
        Shape children;
        if (Status err = nodeChildrenWhenCompiling(e, node, &children); err != Status::ok)
            return err;
        return emitRtExec(e, &children);
    }
    if (s != Status::ok) return s;
    // An exec has no result, so what the semantic returned is released here.
    return release(e, value);
}

Status emitExecKnown(Emitter* e, uint32_t node) {
    Entered entered;
    if (Status s = isBlockScope(e, node, true, &entered); s != Status::ok) return s;
    if (Status s = emitExecNode(e, node); s != Status::ok) return s;
    return leaveScope(e, node, entered);
}

// Walks lists and tuples while compiling and runs their items in order, nested ones included; this
// and emitExecNode call each other down the tree. A value known at run time alone goes to
// emitRunValue, and its result is released.
Status emitRtExec(Emitter* e, Shape* value) {
    switch (value->kind) {
    case ShapeKind::node: return emitExecKnown(e, value->node);
    case ShapeKind::list:
        for (uint64_t i = 0; i < value->list->length; i++)
            if (Status s = emitRtExec(e, &value->list->items[i]); s != Status::ok) return s;
        return Status::ok;
    case ShapeKind::tuple:
        for (uint64_t i = 0; i < value->tuple.count; i++)
            if (Status s = emitRtExec(e, &value->tuple.items[i]); s != Status::ok) return s;
        return Status::ok;
    case ShapeKind::dyn: {
        Shape result;
        if (Status s =
                emitRunValue(e, int32_t(bridge::RunMode::exec), value, currentSite(e), &result);
            s != Status::ok)
            return s;
        return release(e, result);
    }
    default: return Status::ok;  // a value that is no node is not run
    }
}

Status emitRtEval(Emitter* e, Semantic*, Shape* value, Shape* out) {
    switch (value->kind) {
    case ShapeKind::node: {
        Entered entered;
        if (Status s = isBlockScope(e, value->node, false, &entered); s != Status::ok) return s;
        if (Status s = emitEvalNode(e, value->node, out); s != Status::ok) return s;
        return leaveScope(e, value->node, entered);
    }
    case ShapeKind::list: {
        // A list evaluates to a new list of the items' values, in the same order, with nested
        // lists handled by the recursion. A tuple has no case here and comes back as it is.
        front::ListRecord* values = front::newListRecord(e->compiler);
        if (!values) return Status::outOfMemory;
        for (uint64_t i = 0; i < value->list->length; i++) {
            Shape item;
            if (Status s = emitRtEval(e, nullptr, &value->list->items[i], &item); s != Status::ok)
                return s;
            if (Status s = front::appendItem(e->compiler, values, item); s != Status::ok) return s;
        }
        *out = Shape{};
        out->kind = ShapeKind::list;
        out->list = values;
        return Status::ok;
    }
    case ShapeKind::dyn:
        return emitRunValue(e, int32_t(bridge::RunMode::eval), value, currentSite(e), out);
    default: return plainValue(e, value, out);
    }
}

// Compiles a call to wn_run_value for both modes: the value is passed as a tag and a payload, and
// the result comes back through the emitter's out slot.
Status emitRunValue(Emitter* e, int32_t mode, Shape* value, int32_t site, Shape* out) {
    Compiler* c = e->compiler;
    c->callsPython = 1;
    Operand argument;
    if (Status s = materialize(e, *value, site, &argument); s != Status::ok) return s;
    ValueRef frameSlot;
    if (Status s = frameSlotForBridge(e, &frameSlot); s != Status::ok) return s;
    // The locals are spilled before the call and reloaded after it, since the code run by the node
    // may use the same variables; values kept from before the call could be stale.
    spillLocals(e);
    ValueRef args[] = {e->runContext,
                       constI32(e, mode),
                       siteValue(e, site),
                       argument.tag,
                       argument.payload,
                       frameSlot,
                       siteValue(e, currentScope(e)),
                       outSlot(e)};
    ValueRef status;
    if (Status s = callHelper(e, "wn_run_value", args, 8, &status); s != Status::ok) return s;
    reloadLocals(e);
    // The argument is released before the status is acted on, because dispatchRunStatus can branch
    // away and the release would then be missed on that path.
    if (Status s = release(e, dynShape(argument)); s != Status::ok) return s;
    if (Status s = dispatchRunStatus(e, status, site); s != Status::ok) return s;
    *out = dynShape(loadOperand(e, outSlot(e), KnownKind::unknown));
    return Status::ok;
}

// Compiles the body once and gives a bool that says whether the loop goes on: true when the body
// ends normally or continues, false when it breaks. No back edge is made here, so repeating is up
// to the code that tests the result.
Status emitRtLoop(Emitter* e, Semantic*, Shape* body, Shape* out) {
    ModuleRecord* m = &e->compiler->module;
    Builder* b = &e->builder;
    ValueRef goesOn = T.LLVMBuildAlloca(b->entryBuilder, m->i1, "");
    T.LLVMSetAlignment(goesOn, 8);
    openBlock(b);
    // The flag is set at the current position and not in the entry block: when this code runs
    // again, the slot may still hold the 0 of an earlier run.
    T.LLVMBuildStore(b->builder, T.LLVMConstInt(m->i1, 1, 0), goesOn);
    BasicBlockRef broke, continued, done;
    if (Status s = newBlock(b, "loop_break", &broke); s != Status::ok) return s;
    if (Status s = newBlock(b, "loop_continue", &continued); s != Status::ok) return s;
    if (Status s = newBlock(b, "loop_done", &done); s != Status::ok) return s;
    // The entry records how many semantics, scopes, tries and temporaries are open now, the depths
    // to which a break or continue inside the body has to unwind before it jumps to its block.
    RtLoopEntry entry{broke,           continued,      e->semantics.count,
                      e->scopes.count, e->tries.count, e->temporaries.count};
    if (!e->rtLoops.push(entry)) return Status::outOfMemory;
    e->controlDepth++;
    Status s = emitRtExec(e, body);
    // Both the entry and the depth are undone before the status is checked, so a failed body does
    // not leave this loop registered.
    e->rtLoops.count--;
    e->controlDepth--;
    if (s != Status::ok) return s;
    br(b, done);
    enter(b, broke);
    T.LLVMBuildStore(b->builder, T.LLVMConstInt(m->i1, 0, 0), goesOn);
    br(b, done);
    // A continue leaves the initial 1 in the flag, so it gives the same result as reaching the end
    // of the body.
    enter(b, continued);
    br(b, done);
    enter(b, done);
    ValueRef flag = T.LLVMBuildLoad2(b->builder, m->i1, goesOn, "");
    Operand o{};
    o.tag = constI64(e, 1);
    // The flag is widened without sign, so true becomes a payload of 1; a sign extension of the
    // one-bit value would give -1.
    o.payload = T.LLVMBuildZExt(b->builder, flag, m->i64, "");
    o.functionNode = kNoFunctionNode;
    o.kind = KnownKind::bool_;
    *out = dynShape(o);
    return Status::ok;
}

}  // namespace wuna::compile
