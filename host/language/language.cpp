// The Language type: construction, release and collection, and the methods that define a
// language (see language/language.h). Registering a semantic itself happens in the Registrar
// (language/registrar.cpp); the checks and records it shares with the methods here (kinds, front
// cache, why map, hosts) are defined in this file.
#include "host/language/language.h"

#include <cstdlib>
#include <cstring>

#include "compiler/driver/modules.h"
#include "host/language/native_host.h"
#include "host/language/registrar.h"
#include "host/module/exceptions.h"
#include "host/module/startup.h"
#include "host/module/type_registry.h"
#include "host/run/compiled_module.h"
#include "host/run/program.h"
#include "host/run/repl.h"
#include "host/run/session.h"
#include "host/support/check.h"
#include "host/support/pymethods.h"
#include "wuna/runtime/args.h"
#include "wuna/runtime/pending_error.h"
#include "wuna/runtime/text.h"

namespace wuna::host {

namespace {

// Stands whenever max_depth is left out or given as None, since checkLanguageArg then leaves
// LanguageArgs as it was made.
constexpr int64_t kDefaultDepth = 1000;
constexpr int64_t kDefaultHotCalls = 1000;
// A larger max_depth is lowered to this silently, not refused: 5000000 becomes 1000000. Only
// values below 1 are errors.
constexpr int64_t kMostDepth = 1000000;

// Bytes kept of a function's file and name in a CompileError's message.
constexpr size_t kFileBytes = 512;
// Counted in UTF-8 bytes, not characters: a name of 100 two-byte characters takes 200 bytes and is
// cut to its first 64 characters.
constexpr size_t kNameBytes = 128;
constexpr size_t kMessageBytes = 1024;

LanguageObject* asLanguage(PyObject* self) { return reinterpret_cast<LanguageObject*>(self); }

// The length of text cut to at most limit bytes, on a UTF-8 character boundary.
constexpr size_t cutUtf8(const char* text, size_t length, size_t limit) {
    // A character that would straddle the limit is dropped whole, so the result may be a little
    // shorter than limit but still decodes.
    return text::utf8Prefix(text, length, limit);
}

// --- the language data -----------------------------------------------------------------

void setDefaults(LanguageObject* language) {
    // Touches the plain settings only. The pointers are left to tp_alloc, which zeroes them, and
    // to releaseLanguage, which nulls them; calling this on a filled language without releasing it
    // first would mark it unconstructed while it still owns its data.
    language->hotCalls = kDefaultHotCalls;
    language->maxDepth = uint32_t(kDefaultDepth);
    language->kindTablesBuilt = 0;
    language->strict = 0;
    language->constructed = 0;
}

// The object comes out zero-filled, so its grammar is null and languageOf refuses it until
// __init__ succeeds. The arguments are ignored here because languageInit parses them.
PyObject* languageNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) setDefaults(asLanguage(self));
    return self;
}

// The constructor's parameters, in signature order.
enum LanguageParam { PParser, PRules, PMaxDepth, PHotCalls, PStrict, PCount };
// The order must be that of LanguageParam: the values array and the index handed to
// checkLanguageArg both follow it. The flag marks the one required parameter, parser.
constexpr args::Param kLanguageParams[PCount] = {
    {"parser", true},     {"rules", false},  {"max_depth", false},
    {"hot_calls", false}, {"strict", false},
};

// The limits stay 64 bits wide until construct has checked their range, so a huge or negative
// number is judged as given and not after a narrowing cast.
struct LanguageArgs {
    int64_t maxDepth = kDefaultDepth;
    int64_t hotCalls = kDefaultHotCalls;
    int strict = 0;
};

// Converts each limit and the flag as soon as it is read.
int checkLanguageArg(void* context, size_t index, PyObject* value) {
    auto* out = static_cast<LanguageArgs*>(context);
    // Any object is accepted as the flag through its truth value; the truth test may itself raise,
    // which gives -1.
    if (index == PStrict) {
        out->strict = PyObject_IsTrue(value);
        return out->strict < 0 ? -1 : 0;
    }
    // The parser and the rules pass through untouched, to be read in construct. None for a limit
    // means the default, the same as leaving it out.
    if ((index != PMaxDepth && index != PHotCalls) || value == Py_None) return 0;
    const char* name = kLanguageParams[index].name;
    // Only int and its subclasses pass, so 10.0 is a TypeError while True counts as 1.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Language() argument '%s' has the wrong type", name);
        return -1;
    }
    // -1 is both a possible value and the sign of failure, so the pending exception decides. A
    // genuine -1 goes on and is refused by construct as below 1; an int too large for 64 bits
    // fails here with OverflowError.
    long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred()) return -1;
    (index == PMaxDepth ? out->maxDepth : out->hotCalls) = number;
    return 0;
}

// Every step after the arguments; -1 leaves the data released and an exception set.
int construct(LanguageObject* language, PyObject* parser, PyObject* rules,
              const LanguageArgs& given) {
    // Allocated on its own, not inside the language, because trees of loaded programs share it and
    // may outlive the language; after a successful read it is let go with dropGrammar and no
    // longer with free.
    auto* grammar = static_cast<ptree::GrammarInfo*>(calloc(1, sizeof(ptree::GrammarInfo)));
    if (!grammar) {
        PyErr_NoMemory();
        return -1;
    }
    if (ptree::readGrammar(parser, grammar) < 0) {
        free(grammar);
        return -1;
    }
    // calloc of zero elements may return null, which the check below would take for lack of
    // memory, so a grammar without kinds still gets one slot.
    size_t kinds = grammar->kindCount ? grammar->kindCount : 1;
    // Zeroed records have isFunction false: no kind defines functions until function() stores a
    // record for it.
    auto* functionKinds = static_cast<FunctionKind*>(calloc(kinds, sizeof(FunctionKind)));
    auto* evalPerKind = static_cast<PyObject**>(calloc(kinds, sizeof(PyObject*)));
    auto* execPerKind = static_cast<PyObject**>(calloc(kinds, sizeof(PyObject*)));
    // Made before anything is stored in the object: making a dict may run the collector, and
    // the code it runs may reach this language, which must then be empty or whole.
    PyObject* evals = PyDict_New();
    // Each dict is tried only if the one before was made, so testing hosts alone tells whether all
    // three exist.
    PyObject* execs = evals ? PyDict_New() : nullptr;
    PyObject* hosts = execs ? PyDict_New() : nullptr;
    bool made = functionKinds && evalPerKind && execPerKind && hosts;
    if (!made && !PyErr_Occurred()) PyErr_NoMemory();  // a calloc failed, not a dict
    // The ranges are checked after the allocations so that a bad limit and a failed allocation
    // share one cleanup. max_depth=0 and hot_calls=0 are both ValueErrors; 1 is the least allowed.
    if (made && given.maxDepth < 1) {
        PyErr_SetString(PyExc_ValueError, "max_depth must be at least 1");
        made = false;
    } else if (made && given.hotCalls < 1) {
        PyErr_SetString(PyExc_ValueError, "hot_calls must be at least 1");
        made = false;
    }
    if (!made) {
        // Empty dicts: releasing them runs no code.
        Py_XDECREF(evals);
        Py_XDECREF(execs);
        Py_XDECREF(hosts);
        free(functionKinds);
        free(evalPerKind);
        free(execPerKind);
        // The grammar was read successfully by now, so its contents have to go along with the
        // struct.
        ptree::dropGrammar(grammar);
        return -1;
    }
    // Reading the grammar and making the dicts ran Python code, which may have constructed
    // this language again; what that left goes before this construction fills the object
    // (and releasing it runs code too, which may do the same again). Nothing from here on
    // runs code, so the object is never seen half filled.
    while (language->grammar) releaseLanguage(language);
    // Ownership of the grammar, the arrays and the dicts passes to the object here; from now on
    // releaseLanguage is what frees them.
    language->grammar = grammar;
    language->functionKinds = functionKinds;
    language->evalPerKind = evalPerKind;
    language->execPerKind = execPerKind;
    language->evals = evals;
    language->execs = execs;
    language->hosts = hosts;
    language->parser = Py_NewRef(parser);
    // None and a missing argument both leave the field null, so a null test is enough to tell a
    // language without rules.
    if (rules && rules != Py_None) language->rules = Py_NewRef(rules);
    // Lowered to the limit before the cast: 5000000000 cast directly to 32 bits would wrap to
    // 705032704, while this gives 1000000.
    language->maxDepth = uint32_t(given.maxDepth < kMostDepth ? given.maxDepth : kMostDepth);
    language->hotCalls = given.hotCalls;
    language->strict = uint8_t(given.strict == 1);
    // Tells languageDealloc that there may be something to release. It goes back to 0 through
    // setDefaults only, not through releaseLanguage.
    language->constructed = 1;
    return 0;
}

// The arguments are parsed before the old data is released, so a call with bad arguments leaves an
// already constructed language as it was. A failure in construct comes after the release and
// leaves the language empty, with languageOf refusing it.
int languageInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = asLanguage(self);
    PyObject* values[PCount];
    LanguageArgs given;
    if (args::parse("Language", kLanguageParams, args, kwargs, values, checkLanguageArg, &given) <
        0)
        return -1;
    // A second __init__ starts again from the defaults.
    releaseLanguage(language);
    setDefaults(language);
    if (construct(language, values[PParser], values[PRules], given) == 0) return 0;
    // Python code run inside construct may have filled this same object through a nested __init__;
    // releasing again makes a failed constructor end with an empty language in that case too.
    releaseLanguage(language);
    setDefaults(language);
    return -1;
}

// Visits references the object owns. The entries of evalPerKind and execPerKind are borrowed from
// the evals and execs dicts, so they are left out: visiting them would report more references than
// the object holds and mislead the collector.
int languageTraverse(PyObject* self, visitproc visit, void* arg) {
    LanguageObject* language = asLanguage(self);
    // An instance of a heap type owns a reference to its type, so the collector must be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(language->parser);
    Py_VISIT(language->rules);
    Py_VISIT(language->evals);
    Py_VISIT(language->execs);
    Py_VISIT(language->hosts);
    Py_VISIT(language->types);
    for (size_t i = 0; i < language->frontCache.map.capacity; i++) {
        // The maps are walked slot by slot up to their capacity, and a null key marks an empty
        // slot. Here the function is reached through the cached value.
        auto& slot = language->frontCache.map.slots[i];
        if (slot.key) Py_VISIT(slot.value->function);
    }
    for (size_t i = 0; i < language->why.capacity; i++) {
        auto& slot = language->why.slots[i];
        // In the why map the key itself is the owned function, counted by keepWhy. The cast drops
        // const only because Py_VISIT needs a plain object pointer.
        if (slot.key) Py_VISIT(const_cast<PyObject*>(static_cast<const PyObject*>(slot.key)));
    }
    return 0;
}

// Breaks cycles such as a semantic whose globals hold the language. The object stays alive
// afterwards but empty, so a method called on it by a finalizer raises RuntimeError instead of
// using freed tables.
int languageClear(PyObject* self) {
    releaseLanguage(asLanguage(self));
    return 0;
}

// The order matters: untrack, release the contents, free the memory, then drop the type.
void languageDealloc(PyObject* self) {
    LanguageObject* language = asLanguage(self);
    PyTypeObject* type = Py_TYPE(self);
    // Done first, because releasing the contents can start a collection, which must not traverse
    // an object being torn down.
    PyObject_GC_UnTrack(self);
    // Zero for an object whose __init__ never ran or failed, which owns nothing. After
    // languageClear it is still 1, and the second release finds only nulls and empty maps.
    if (language->constructed) {
        // Releasing runs Python code (finalizers), which must not see or eat an exception
        // pending from whatever dropped the last reference.
        PendingError pending;
        pending.take();
        releaseLanguage(language);
        pending.restore();
    }
    type->tp_free(self);
    // Balances the reference each heap type instance holds. It comes last since tp_free is reached
    // through the type, which this may destroy; that is why the type was read before the object
    // was freed.
    Py_DECREF(type);
}

PyObject* languageRepr(PyObject*) { return PyUnicode_FromString("Language()"); }

// --- methods -------------------------------------------------------------------------

PyObject* types(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = languageOf(self);
    if (!language || args::exactly(args, kwargs, 1) < 0) return nullptr;
    PyObject* mapping = PyTuple_GET_ITEM(args, 0);
    // A dict is tested first only for clarity of the rule: either form is kept as it is, and
    // nothing in the mapping is checked here.
    if (!PyDict_Check(mapping) && !PyCallable_Check(mapping)) {
        PyErr_SetString(PyExc_TypeError,
                        "types() takes a dict of type names, or a function of a type's text");
        return nullptr;
    }
    // The new mapping is in place before the old one is released, since that release may run code
    // that reads the field. The dict itself is kept, not a copy, so later changes to it are seen.
    Py_XSETREF(language->types, Py_NewRef(mapping));
    Py_RETURN_NONE;
}

// Appends (fn, reason) for each semantic of the table that has a reason. Runs no Python
// code, so the tables cannot change under it.
int collectReasons(LanguageObject* language, PyObject** table, PyObject* pairs) {
    // Walks by kind, so a function registered for three kinds yields three equal pairs;
    // pythonSemantics folds them together when it keys by name.
    for (uint32_t k = 0; k < language->grammar->kindCount; k++) {
        PyObject* fn = table[k];
        // A null slot is a kind with no semantic. A function missing from the why map has no
        // recorded reason to run as Python and is skipped.
        Why* why = fn ? language->why.find(fn) : nullptr;
        if (!why) continue;
        PyObject* reason = PyUnicode_DecodeUTF8(why->text, Py_ssize_t(why->length), "replace");
        // The pair takes its own references to the function and the reason, which keeps the
        // function alive even if it is unregistered while the names are read.
        PyObject* pair = reason ? PyTuple_Pack(2, fn, reason) : nullptr;
        int added = pair ? PyList_Append(pairs, pair) : -1;
        Py_XDECREF(reason);
        Py_XDECREF(pair);
        if (added < 0) return -1;
    }
    return 0;
}

// Works in two passes: collectReasons snapshots the functions with their reasons, then their names
// are looked up with the language no longer touched. Two functions with the same __name__ share
// one entry, and the later one wins, exec semantics coming after eval ones.
PyObject* pythonSemantics(PyObject* self, PyObject*) {
    LanguageObject* language = languageOf(self);
    if (!language) return nullptr;
    // The per-kind tables are filled on demand, so they must be brought up to date before
    // collectReasons reads them.
    buildKindTables(language);
    // The reasons are taken first: reading a function's __name__ may run any code, even code
    // that registers semantics.
    PyObject* pairs = PyList_New(0);
    if (!pairs) return nullptr;
    if (collectReasons(language, language->evalPerKind, pairs) < 0 ||
        collectReasons(language, language->execPerKind, pairs) < 0) {
        Py_DECREF(pairs);
        return nullptr;
    }
    PyObject* result = PyDict_New();
    for (Py_ssize_t i = 0; result && i < PyList_GET_SIZE(pairs); i++) {
        PyObject* pair = PyList_GET_ITEM(pairs, i);
        PyObject* name = PyObject_GetAttrString(PyTuple_GET_ITEM(pair, 0), "__name__");
        // Clearing the result ends the loop through its condition and leaves the exception for the
        // caller; the null then returned reports it.
        if (!name || PyDict_SetItem(result, name, PyTuple_GET_ITEM(pair, 1)) < 0) Py_CLEAR(result);
        Py_XDECREF(name);
    }
    Py_DECREF(pairs);
    return result;
}

// "def name(a, b):\n" and the body, one statement per line at level 1.
bool printFunction(front::Printer& printer, const front::FunctionIR* ir) {
    // Every write can fail as the printer's buffer grows, and the first failure stops the
    // printing. The caller reports false as a MemoryError and frees the printer.
    if (!front::write(printer, "def ", 4) ||
        !front::write(printer, ir->name.data, size_t(ir->name.length)) ||
        !front::write(printer, "(", 1))
        return false;
    // The parameters are the first paramCount locals, so their names are taken from there; the
    // second test keeps the index inside the list.
    for (uint32_t i = 0; i < ir->paramCount && i < ir->locals.count; i++) {
        if (i && !front::write(printer, ", ", 2)) return false;
        const front::Text& name = ir->locals.items[i];
        if (!front::write(printer, name.data, size_t(name.length))) return false;
    }
    if (!front::write(printer, "):\n", 3)) return false;
    // A def with nothing under it would not be Python, so an empty body is shown as pass.
    if (ir->body.count == 0) return front::writeIndent(printer, 1) && front::writePass(printer);
    for (uint64_t i = 0; i < ir->body.count; i++)
        if (front::printStatement(printer, *ir, ir->body.items[i], 1) != Status::ok) return false;
    return true;
}

// Shares the cache with the compiler's front: asking for the text of a function also stores its
// lowered form, and a function the front can't take raises CompileError here just as when it is
// checked.
PyObject* ir(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = languageOf(self);
    if (!language || args::exactly(args, kwargs, 1) < 0) return nullptr;
    PyObject* fn = PyTuple_GET_ITEM(args, 0);
    // On success the function is in the front cache, which is what lets the lookup below be used
    // without a null test.
    if (frontCheck(language, fn) < 0) return nullptr;
    front::Printer printer;
    PyObject* text = nullptr;
    if (printFunction(printer, front::cachedFront(language->frontCache, fn)))
        text = PyUnicode_DecodeUTF8(printer.data, Py_ssize_t(printer.length), "replace");
    else
        PyErr_NoMemory();
    // Reached on success and on failure alike. The str has its own copy of the text by then, so
    // the buffer can go.
    front::freePrinter(printer);
    return text;
}

// eval() and exec(): a registrar for the kind argument.
PyObject* registrarFor(PyObject* self, PyObject* args, PyObject* kwargs, const char* name,
                       RegistrarTable table) {
    // The language is looked up before the arguments are parsed, so an unconstructed language is
    // reported first, whatever was passed.
    LanguageObject* language = languageOf(self);
    if (!language) return nullptr;
    static constexpr args::Param params[] = {{"kind", true}, {"native", false}};
    PyObject* values[2];
    if (args::parse(name, params, args, kwargs, values) < 0) return nullptr;
    // A native argument left out is a null entry, not None, and counts as true; native=None is
    // tested like any object and counts as false.
    int native = values[1] ? PyObject_IsTrue(values[1]) : 1;
    if (native < 0) return nullptr;
    // The truth test may run any code, even code that empties this language.
    if (!(language = languageOf(self)) || checkKinds(language, values[0]) < 0) return nullptr;
    // The registrar receives the kind as it was given, a str or a list, once every name in it is
    // known to exist. It gets the language object and not its inner data, which may be replaced
    // before the decorator is applied.
    return newRegistrar(self, values[0], table, native == 1);
}

PyObject* eval(PyObject* self, PyObject* args, PyObject* kwargs) {
    return registrarFor(self, args, kwargs, "eval", RegistrarTable::eval);
}

PyObject* exec(PyObject* self, PyObject* args, PyObject* kwargs) {
    return registrarFor(self, args, kwargs, "exec", RegistrarTable::exec);
}

}  // namespace

// Label 0 means none, which is why fieldLabel's result doubles as the found test. Optional covers
// only the fallback name: for a grammar without a label 'name', leaving name out gives 0, while
// name='title' with no such label is a ValueError.
int labelOf(const ptree::GrammarInfo* grammar, PyObject* given, const char* fallback, bool optional,
            uint8_t* out) {
    if (given && given != Py_None) {
        Py_ssize_t length;
        const char* text = args::strArg(given, "a label must be a str", &length);
        if (!text) return -1;
        *out = ptree::fieldLabel(grammar, text, size_t(length));
        if (!*out) {
            PyErr_Format(PyExc_ValueError, "the grammar has no label '%U'", given);
            return -1;
        }
        return 0;
    }
    *out = ptree::fieldLabel(grammar, fallback, strlen(fallback));
    // Reached only when the caller gave no label, so the message names the default that was tried
    // and asks for an explicit one.
    if (!*out && !optional) {
        PyErr_Format(PyExc_ValueError,
                     "the grammar has no label '%s': say which label is the function's %s",
                     fallback, fallback);
        return -1;
    }
    return 0;
}

namespace {

// A choice given as a str among fixed words (missing=, extra=): its index, or -1.
struct Choice {
    // Both texts are passed on as they stand, so each parameter can name itself and list its own
    // words in its errors.
    const char* notAStr;  // the TypeError's text
    const char* const* words;
    size_t count;
    const char* wrong;  // the ValueError's format, with one %U for the value (the str)
};

// The words in the order of MissingArgs and ExtraArgs: choose gives a word's index.
constexpr const char* kMissingWords[] = {"error", "none"};
constexpr const char* kExtraWords[] = {"error", "drop", "keep"};
// Makes a reordering of the enums that moves these values fail to build, since function() casts
// the index straight to the enum. The word counts in kMissing and kExtra are written by hand and
// must grow with the lists.
static_assert(uint8_t(MissingArgs::none) == 1 && uint8_t(ExtraArgs::keep) == 2);
constexpr Choice kMissing = {"missing must be a str", kMissingWords, 2,
                             "missing= is \"error\" or \"none\", not '%U'"};
constexpr Choice kExtra = {"extra must be a str", kExtraWords, 3,
                           "extra= is \"error\", \"drop\" or \"keep\", not '%U'"};

// Left out or None gives 0, the first word, which is 'error' in both lists. For extra='keep' the
// loop stops at index 2, which function() turns into ExtraArgs::keep.
int choose(const Choice& choice, PyObject* given, uint8_t* out) {
    *out = 0;
    if (!given || given == Py_None) return 0;
    Py_ssize_t length;
    const char* text = args::strArg(given, choice.notAStr, &length);
    if (!text) return -1;
    // Compared with its length: a str with a NUL in it is none of the words.
    for (size_t i = 0; i < choice.count; i++) {
        if (strlen(choice.words[i]) == size_t(length) && strcmp(text, choice.words[i]) == 0) {
            *out = uint8_t(i);
            return 0;
        }
    }
    PyErr_Format(PyExc_ValueError, choice.wrong, given);
    return -1;
}

// The kind's first index whose rule name (only) is name, or -1.
int32_t ruleIndex(const ptree::GrammarInfo* grammar, const char* name, size_t length) {
    // Several kinds can come from one rule, each alternative with its own class name, so the first
    // of them stands for the rule.
    for (uint32_t k = 0; k < grammar->kindCount; k++) {
        const ptree::Text& rule = grammar->ruleNames[k];
        if (rule.length == length && memcmp(rule.data, name, length) == 0) return int32_t(k);
    }
    return -1;
}

// The body can be named by a label or by a rule, and a label wins when both have the name. Exactly
// one way is recorded: a label with bodyRule set to kNoBodyRule, or a rule's index with bodyLabel
// 0.
int bodyOf(const ptree::GrammarInfo* grammar, PyObject* given, FunctionKind* record) {
    if (!given || given == Py_None) {
        record->bodyRule = kNoBodyRule;
        // Not optional, unlike the parameters and the name: a function kind whose grammar has no
        // 'body' label must say where its body is.
        return labelOf(grammar, nullptr, "body", false, &record->bodyLabel);
    }
    Py_ssize_t length;
    const char* text = args::strArg(given, "body must be a str", &length);
    if (!text) return -1;
    if (uint8_t label = ptree::fieldLabel(grammar, text, size_t(length))) {
        record->bodyLabel = label;
        record->bodyRule = kNoBodyRule;
        return 0;
    }
    int32_t rule = ruleIndex(grammar, text, size_t(length));
    if (rule < 0) {
        PyErr_Format(PyExc_ValueError,
                     "the grammar has no label or rule '%U' (the function's body)", given);
        return -1;
    }
    // What is stored is the index of the first kind made by that rule, as found by ruleIndex. The
    // marker kNoBodyRule is what tells a label's record from this one, so both fields are written
    // on every path.
    record->bodyRule = uint16_t(rule);
    record->bodyLabel = 0;
    return 0;
}

// The lengths are compared first, which keeps memcmp inside both texts and makes a name with a NUL
// in it differ from its shorter prefix. Since the rule's name also matches, one name can select
// every alternative of a rule.
bool kindMatches(const ptree::GrammarInfo* grammar, uint32_t k, const char* name, size_t length) {
    const ptree::Text& rule = grammar->ruleNames[k];
    const ptree::Text& kind = grammar->kindNames[k];
    return (rule.length == length && memcmp(rule.data, name, length) == 0) ||
           (kind.length == length && memcmp(kind.data, name, length) == 0);
}

// Builds the whole record on the stack and copies it into the table at the very end, so any error
// leaves the function kinds as they were.
PyObject* function(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = languageOf(self);
    if (!language) return nullptr;
    // These index both params and values, so the order of the two lists has to stay the same.
    enum { Kind, Params, Body, Name, Hoist, Missing, Extra, Count };
    static constexpr args::Param params[Count] = {
        {"kind", true},   {"params", false},  {"body", false},  {"name", false},
        {"hoist", false}, {"missing", false}, {"extra", false},
    };
    PyObject* values[Count];
    if (args::parse("function", params, args, kwargs, values) < 0) return nullptr;
    FunctionKind record{};
    record.isFunction = true;
    // Definitions are hoisted unless the caller says otherwise; as with the other flags, a failing
    // truth test gives -1.
    int hoist = values[Hoist] ? PyObject_IsTrue(values[Hoist]) : 1;
    if (hoist < 0) return nullptr;
    record.hoist = hoist == 1;
    // The truth test may run any code, even code that empties this language.
    if (!(language = languageOf(self))) return nullptr;
    const ptree::GrammarInfo* grammar = language->grammar;
    Py_ssize_t length;
    const char* kind = args::strArg(values[Kind], "kind must be a str", &length);
    if (!kind) return nullptr;
    // Checked up front so that the loop at the end is sure to store the record for at least one
    // kind.
    if (kindIndex(grammar, kind, size_t(length)) < 0) {
        PyErr_Format(PyExc_ValueError, "the grammar has no rule or -> class named '%U'",
                     values[Kind]);
        return nullptr;
    }
    // Plain bytes because choose writes an index; they become the enum types only after both words
    // were accepted.
    uint8_t missing = 0, extra = 0;
    if (choose(kMissing, values[Missing], &missing) < 0 ||
        choose(kExtra, values[Extra], &extra) < 0 ||
        labelOf(grammar, values[Params], "params", true, &record.paramsLabel) < 0 ||
        bodyOf(grammar, values[Body], &record) < 0 ||
        labelOf(grammar, values[Name], "name", true, &record.nameLabel) < 0)
        return nullptr;
    record.missing = MissingArgs(missing);
    record.extra = ExtraArgs(extra);
    // One call may fill several slots, when the name is a rule with several classes. A later call
    // for the same kind replaces the earlier record entirely and merges nothing.
    for (uint32_t k = 0; k < grammar->kindCount; k++)
        if (kindMatches(grammar, k, kind, size_t(length))) language->functionKinds[k] = record;
    Py_RETURN_NONE;
}

// Serves three forms: a name with an implementation stores it at once, a str alone returns a
// decorator, and a function alone is stored under its own __name__.
PyObject* host(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = languageOf(self);
    if (!language) return nullptr;
    static constexpr args::Param params[] = {{"func", true}, {"implementation", false}};
    PyObject* values[2];
    if (args::parse("host", params, args, kwargs, values) < 0) return nullptr;
    PyObject* func = values[0];
    PyObject* implementation = values[1];
    if (implementation && implementation != Py_None) {
        if (addHost(language, func, implementation) < 0) return nullptr;
        // Gives back the caller's function as a new reference, so the call can be used as an
        // expression.
        return Py_NewRef(implementation);
    }
    // Only a str lands here. The name is not checked against the grammar, because hosts answer to
    // builtin names and not to node kinds.
    if (PyUnicode_Check(func)) return newRegistrar(self, func, RegistrarTable::host, true);
    PyObject* name = PyObject_GetAttrString(func, "__name__");
    if (!name) return nullptr;
    // Reading __name__ may run any code, even code that empties this language.
    language = languageOf(self);
    // When the language was emptied meanwhile, languageOf has already set the exception, so -1 is
    // enough; the name still has to be released.
    int added = language ? addHost(language, name, func) : -1;
    Py_DECREF(name);
    // Returning the function is what keeps the decorated name bound to it in the caller's module.
    return added < 0 ? nullptr : Py_NewRef(func);
}

// The two sets differ in one letter each: 'b' can only be passed in and 'n' can only come back, so
// 'b:n' is a valid signature and 'n:b' is not.
bool isArgumentKind(char c) { return c == 'i' || c == 'f' || c == '?' || c == 'b'; }
bool isResultKind(char c) { return c == 'i' || c == 'f' || c == '?' || c == 'n'; }

// Checks the capsule's record completely before making anything: name, ABI, call pointer,
// signature shape, then its letters. Later code can therefore index the signature without testing
// it again.
PyObject* nativeHost(PyObject* self, PyObject* args, PyObject* kwargs) {
    LanguageObject* language = languageOf(self);
    if (!language || args::exactly(args, kwargs, 2) < 0) return nullptr;
    PyObject* name = PyTuple_GET_ITEM(args, 0);
    PyObject* capsule = PyTuple_GET_ITEM(args, 1);
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "a host function's name must be a str");
        return nullptr;
    }
    // The lookup fails with an exception for an object that is not a capsule and for a capsule of
    // another name, so no type test is needed before it.
    auto* record = static_cast<NativeRecord*>(PyCapsule_GetPointer(capsule, "wuna.native.v1"));
    if (!record) return nullptr;
    // The ABI number comes first because the meaning of the other fields depends on it; none of
    // them is read for a record of another ABI.
    if (record->abi != kNativeAbi) {
        PyErr_Format(PyExc_ValueError, "a native host function of ABI %u: wuna knows ABI 1",
                     unsigned(record->abi));
        return nullptr;
    }
    // Refused now rather than called through later: a call would jump to address 0.
    if (!record->call) {
        PyErr_SetString(PyExc_ValueError,
                        "a native host function's record has no call function (it is null)");
        return nullptr;
    }
    // A null signature is treated as empty text and then refused by the shape test with the usual
    // message.
    const char* signature = record->signature ? record->signature : "";
    size_t length = strlen(signature);
    const char* colon = strchr(signature, ':');
    // Without a colon the count is the whole length, which makes the test below fail: 'bi' gives
    // count 2 and length 2, where 4 is needed.
    size_t count = colon ? size_t(colon - signature) : length;
    // Demands exactly one letter after the colon: 'bi:i' has count 2 and length 4, and ':n' has
    // count 0 and length 2, a function without arguments. This also guarantees that
    // signature[count + 1] exists.
    if (count > kNativeMaxArgs || length != count + 2) {
        PyErr_Format(PyExc_ValueError,
                     "a native host function's signature is its arguments' kinds, ':', its "
                     "result's (\"bi:i\"; at most 8 arguments), not '%s'",
                     signature);
        return nullptr;
    }
    // The letters are checked before the object is made: a failure then has nothing to drop.
    for (size_t i = 0; i < count; i++) {
        if (!isArgumentKind(signature[i])) {
            // The cast keeps a byte above 127 positive where char is signed; a negative number is
            // out of range for the %c format and would raise a different error.
            PyErr_Format(PyExc_ValueError, "'%c' isn't a kind of argument (i, f, ?, b)",
                         static_cast<unsigned char>(signature[i]));
            return nullptr;
        }
    }
    // A second colon is caught here: 'i::' passes the shape test with count 1, and its result
    // letter is then ':'.
    if (!isResultKind(signature[count + 1])) {
        PyErr_Format(PyExc_ValueError, "'%c' isn't a kind of result (i, f, ?, n)",
                     static_cast<unsigned char>(signature[count + 1]));
        return nullptr;
    }
    PyObject* made =
        newNativeHost(capsule, record, name, uint32_t(count), signature, signature[count + 1]);
    if (!made) return nullptr;
    // Stored like any other host, so it replaces an earlier one of the same name. The dict takes
    // its own reference, which leaves ours to return or, on failure, to drop.
    if (addHost(language, name, made) < 0) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The methods of this file, in the class's table order, then load, session and repl (loading
// and sessions), compile and load_compiled (the compiled module file).
PyMethodDef languageMethods[] = {
    {"types", asPyCFunction(types), kKeywords,
     WUNA_DOC("types($self, mapping, /)",
              "types(mapping): what values of the language's types (nomos' types(): 'int', "
              "'list[int]', a struct's name) are, as Python types (int, float, bool, str, "
              "type(None), list, tuple, dict, wuna.Function, a record class): a dict by type "
              "name (or a generic's name: 'list' for 'list[int]'), or a function of the type's "
              "text. Compiled code then knows a node's kind from its type: checked once where "
              "it's made, unboxed after.")},
    {"python_semantics", WUNA_NO_ARGUMENTS(pythonSemantics),
     WUNA_DOC("python_semantics($self, /)",
              "python_semantics(): the semantics compiled programs run as Python, {name: why}: "
              "those marked native=False and those the compiler couldn't compile (where, and "
              "what): what to rewrite for speed.")},
    {"ir", asPyCFunction(ir), kKeywords,
     WUNA_DOC("ir($self, fn, /)",
              "ir(fn): a semantic (or any function) as the compiler's front reads it, as text "
              "(for tests, and to see what gets compiled).")},
    {"eval", asPyCFunction(eval), kKeywords,
     WUNA_DOC("eval($self, /, kind, native=True)",
              "@lang.eval(kind): the semantics of an expression kind (a -> class or rule name, "
              "or a list of them): fn(node, rt) -> value.")},
    {"exec", asPyCFunction(exec), kKeywords,
     WUNA_DOC("exec($self, /, kind, native=True)",
              "@lang.exec(kind): the semantics of a statement kind: fn(node, rt).")},
    {"function", asPyCFunction(function), kKeywords,
     WUNA_DOC("function($self, /, kind, params=None, body=None, name=None, hoist=True, "
              "missing=None, extra=None)",
              "function(kind, params='params', body='body', name='name', hoist=True): nodes of "
              "kind define functions, with those labels for their parameters, body and name.")},
    {"host", asPyCFunction(host), kKeywords,
     WUNA_DOC("host($self, /, func, implementation=None)",
              "@lang.host, @lang.host('name') or lang.host('name', fn): a Python function the "
              "program calls through the builtin of that name.")},
    {"native_host", asPyCFunction(nativeHost), kKeywords,
     WUNA_DOC("native_host($self, name, capsule, /)",
              "native_host(name, capsule): a native library's function (a 'wuna.native.v1' "
              "capsule) as the host function `name`, called by compiled code directly, without "
              "Python. Returns the wuna.NativeHost made for it.")},
    {"load", asPyCFunction(languageLoad), kKeywords,
     WUNA_DOC("load($self, /, source, path=None)",
              "load(source, path=None): parse and check a program (the parser, then the rules); "
              "a Program, or LoadError listing the errors (path names the source in them).")},
    {"session", WUNA_NO_ARGUMENTS(languageSession),
     WUNA_DOC("session($self, /)",
              "session(): a Session, to run programs one after another, each seeing the "
              "variables and functions the ones before it defined (a REPL's).")},
    {"repl", asPyCFunction(languageRepl), kKeywords,
     WUNA_DOC("repl($self, /, prompt=None, more=None, show=None)",
              "repl(prompt='> ', more='... ', show=None): an interactive session on input(): "
              "more lines while an entry isn't finished (an empty line ends it anyway); the "
              "value of an expression shown with show(value) (default: printed, unless None); "
              "errors printed and the session going on. Ctrl-D ends it, Ctrl-C drops or stops "
              "the entry.")},
    {"compile", asPyCFunction(languageCompile), kKeywords,
     WUNA_DOC("compile($self, /, source, output, path=None)",
              "compile(source, output, path=None): load the program, compile it and save it as "
              "a compiled module at `output` (Program.save()); returns the Program.")},
    {"load_compiled", asPyCFunction(languageLoadCompiled), kKeywords,
     WUNA_DOC("load_compiled($self, path, /)",
              "load_compiled(path): the Program a compiled module file holds (Program.save, "
              "Language.compile), its code taken from the file instead of compiled; ValueError "
              "for a file made by another wuna, for another definition of the language or for "
              "another CPU.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot languageSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(languageNew)},
    {Py_tp_init, reinterpret_cast<void*>(languageInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(languageDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(languageTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(languageClear)},
    {Py_tp_repr, reinterpret_cast<void*>(languageRepr)},
    {Py_tp_methods, languageMethods},
    {Py_tp_doc,
     const_cast<char*>(
         "Language(parser, rules=None, *, max_depth=1000, hot_calls=1000, strict=False): a "
         "language to run programs of: its pargo parser, its nomos rules (for names and their "
         "variables), and its semantics (eval, exec, function, host). load(source) parses and "
         "checks a program. strict=True: compiled code calling nothing in Python (what would "
         "is a CompileError, or a StrictError as it runs).")},
    {0, nullptr},
};

// --- the CompileError of a refused function ------------------------------------------------

// fn.__code__.<attribute>, or null (the error cleared).
PyObject* codeAttribute(PyObject* fn, const char* attribute) {
    // Either lookup may fail, for instance on a callable that is not a Python function. The error
    // is cleared because compileErrorOf has a fallback for each piece and would otherwise carry on
    // with an exception pending.
    PyObject* code = PyObject_GetAttrString(fn, "__code__");
    PyObject* value = code ? PyObject_GetAttrString(code, attribute) : nullptr;
    Py_XDECREF(code);
    if (!value) PyErr_Clear();
    return value;
}

}  // namespace

// Builds a CompileError whose text reads file:line:column: in name(): reason, with the same pieces
// as attributes. It returns nothing: an exception is set on every path, so callers just return -1
// after it.
void compileErrorOf(PyObject* fn, const front::Failure& failure) {
    const char* file = "<unknown>";
    size_t fileLength = strlen(file);
    // Held until the texts are built, because file points into this str's own UTF-8 buffer and
    // would dangle if it were released sooner. The same goes for pyName and name below.
    PyObject* filename = codeAttribute(fn, "co_filename");
    if (filename) {
        Py_ssize_t length;
        const char* text =
            PyUnicode_Check(filename) ? PyUnicode_AsUTF8AndSize(filename, &length) : nullptr;
        if (text) {
            file = text;
            fileLength = cutUtf8(text, size_t(length), kFileBytes);
        } else {
            // A file name may not be encodable, such as one with lone surrogates; the placeholder
            // then stays.
            PyErr_Clear();
        }
    }
    // The position packs the line in the low 32 bits and the column in the high 32. For
    // 0x0000000500000011 the line is 17 and the column 5.
    long long line = uint32_t(failure.position);
    long long column = uint32_t(failure.position >> 32);
    if (line == 0) {
        PyObject* first = codeAttribute(fn, "co_firstlineno");
        line = first ? PyLong_AsLongLong(first) : 0;
        if (line == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            line = 0;
        }
        Py_XDECREF(first);
    }
    const char* name = "?";
    size_t nameLength = 1;
    PyObject* pyName = PyObject_GetAttrString(fn, "__name__");
    if (pyName) {
        Py_ssize_t length;
        const char* text =
            PyUnicode_Check(pyName) ? PyUnicode_AsUTF8AndSize(pyName, &length) : nullptr;
        if (text) {
            name = text;
            nameLength = cutUtf8(text, size_t(length), kNameBytes);
        }
    }
    // Clears both a missing __name__ and a name that can't be encoded, so that the calls below
    // start with no exception pending.
    PyErr_Clear();
    size_t reasonLength =
        failure.length < front::kFailureText ? failure.length : front::kFailureText;
    char message[kMessageBytes];
    // Precisions are given for the texts because they are cut by length: without them printf would
    // run on to the next NUL, past the cut.
    int written =
        snprintf(message, sizeof message, "%.*s:%lld:%lld: in %.*s(): %.*s", int(fileLength), file,
                 line, column, int(nameLength), name, int(reasonLength), failure.text);
    // The pieces are cut so that the whole always fits.
    size_t messageLength = written < 0 ? 0 : size_t(written);

    PyObject* text = PyUnicode_DecodeUTF8(message, Py_ssize_t(messageLength), "replace");
    PyObject* fileText = PyUnicode_DecodeUTF8(file, Py_ssize_t(fileLength), "replace");
    PyObject* reason = PyUnicode_DecodeUTF8(failure.text, Py_ssize_t(reasonLength), "replace");
    PyObject* lineNumber = PyLong_FromLongLong(line);
    PyObject* columnNumber = PyLong_FromLongLong(column);
    Py_XDECREF(filename);
    Py_XDECREF(pyName);
    PyObject* error = nullptr;
    // The chain stops at the first failure, and error stays null until the object is made. A
    // failed step leaves its own exception, which is then raised in place of the CompileError.
    if (text && fileText && reason && lineNumber && columnNumber &&
        (error = PyObject_CallOneArg(compileErrorClass, text)) &&
        PyObject_SetAttrString(error, "file", fileText) == 0 &&
        PyObject_SetAttrString(error, "line", lineNumber) == 0 &&
        PyObject_SetAttrString(error, "column", columnNumber) == 0 &&
        PyObject_SetAttrString(error, "reason", reason) == 0)
        PyErr_SetObject(compileErrorClass, error);
    // Guarantees the promise that some exception is set, whichever step gave up.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    Py_XDECREF(error);
    Py_XDECREF(text);
    Py_XDECREF(fileText);
    Py_XDECREF(reason);
    Py_XDECREF(lineNumber);
    Py_XDECREF(columnNumber);
}

// Subclasses are allowed, which is why languageOf tests with PyObject_TypeCheck and not for the
// exact type. The GC flag is what makes the traverse and clear slots required.
PyType_Spec languageSpec = {"wuna.Language", int(sizeof(LanguageObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
                            languageSlots};

// The gate of the methods here: returns a borrowed pointer, or null with the exception set. It has
// to be called again after anything that may run Python code, since that code can empty or rebuild
// the language, leaving pointers such as the grammar stale.
LanguageObject* languageOf(PyObject* object) {
    if (!PyObject_TypeCheck(object, languageType)) {
        PyErr_Format(PyExc_TypeError, "a wuna.Language is needed, not '%s'",
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }
    LanguageObject* language = asLanguage(object);
    // The grammar stands for the whole construction, because construct stores it together with all
    // the tables and releaseLanguage nulls it together with them.
    if (!language->grammar) {
        PyErr_SetString(PyExc_RuntimeError,
                        "this Language has no grammar: its constructor, Language(parser, ...), "
                        "has not run (or failed)");
        return nullptr;
    }
    // Construction fills the object whole and release empties it whole, each without running
    // code in between: a grammar comes with every table.
    WUNA_CHECK(language->functionKinds && language->evalPerKind && language->execPerKind &&
               language->evals && language->execs && language->hosts && language->parser);
    return language;
}

// Can be called on an empty language, and is: languageInit does so on a new object. The flags
// hotCalls, maxDepth, strict and constructed are not reset here; callers that reuse the object
// follow up with setDefaults.
void releaseLanguage(LanguageObject* language) {
    // Everything is taken out of the object before anything is released: releasing a
    // reference may run any code, and code that reaches this language again finds it empty
    // (its methods refuse, or a new __init__ fills it afresh) rather than half released.
    ptree::GrammarInfo* grammar = language->grammar;
    // The references move to this array without any count changing; the loop further down drops
    // each once. A new owned field must be added both here and to the lines that null the fields.
    PyObject* references[] = {language->parser, language->rules, language->evals,
                              language->execs,  language->hosts, language->types};
    void* arrays[] = {language->functionKinds, language->evalPerKind, language->execPerKind};
    // A shallow copy takes over the cache's storage, and resetting the field below is what makes
    // the copy its only owner. The two id maps are moved the same way.
    front::Cache cache = language->frontCache;
    idmap::IdMap<Why> why = language->why;
    idmap::IdMap<void*> compilerMap = language->compilerMap;
    compile::EscapedSites* runTimeContainers = language->runTimeContainers;
    language->runTimeContainers = nullptr;
    language->grammar = nullptr;
    language->parser = language->rules = language->evals = nullptr;
    language->execs = language->hosts = language->types = nullptr;
    language->functionKinds = nullptr;
    language->evalPerKind = language->execPerKind = nullptr;
    language->frontCache = {};
    language->why = {};
    language->compilerMap = {};
    // The tables are gone, so a language filled again must not be taken to have them built.
    language->kindTablesBuilt = 0;

    // Trees of programs loaded from this language hold the grammar too: the last one frees it.
    ptree::dropGrammar(grammar);
    // Freed without releasing their entries: the functions in the per-kind tables belong to the
    // evals and execs dicts.
    for (void* array : arrays) free(array);
    compilerMap.clear();
    driver::freeRunTimeContainers(runTimeContainers);
    // From this line on arbitrary code may run, and may even construct this same language again.
    // The rest works on locals alone, so it can't release what such code put in the object.
    for (PyObject* reference : references) Py_XDECREF(reference);
    front::clearFronts(cache);
    // Undoes keepWhy entry by entry: the copied text was allocated there, and the key carries the
    // reference taken there. The map's own storage goes afterwards, once the walk is over.
    why.forEach([](const void* fn, Why reason) {
        free(reason.text);
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(fn)));
    });
    why.clear();
}

// Flattens the two dicts, keyed by name, into arrays indexed by kind, so a node's semantic is
// found by index. The entries are borrowed, so whoever changes a dict has to reset kindTablesBuilt
// before the arrays are used again.
void buildKindTables(LanguageObject* language) {
    if (language->kindTablesBuilt) return;
    // The dicts' keys are plain strs (exactStr): the lookups run no Python code, so neither
    // the grammar nor the dicts can change while the tables are filled.
    const ptree::GrammarInfo* grammar = language->grammar;
    // The kind's own name is tried before its rule's, so the more specific registration wins: with
    // evals holding 'add' and 'expr', a kind named add of rule expr gets the function of 'add',
    // and its siblings without an entry get that of 'expr'.
    for (uint32_t k = 0; k < grammar->kindCount; k++) {
        PyObject* ruleName = nullptr;
        for (int table = 0; table < 2; table++) {
            PyObject* dict = table ? language->execs : language->evals;
            PyObject* fn = PyDict_GetItemWithError(dict, grammar->pyNames[k]);
            if (!fn && !PyErr_Occurred()) {
                // Decoded only when a first lookup misses, and then shared by the eval and exec
                // rounds of the same kind.
                if (!ruleName)
                    ruleName = PyUnicode_DecodeUTF8(grammar->ruleNames[k].data,
                                                    grammar->ruleNames[k].length, "replace");
                if (ruleName) fn = PyDict_GetItemWithError(dict, ruleName);
            }
            PyErr_Clear();
            (table ? language->execPerKind : language->evalPerKind)[k] = fn;
        }
        Py_XDECREF(ruleName);
    }
    language->kindTablesBuilt = 1;
}

// Gives the first match only. A rule's name can fit several kinds, so callers use this to learn
// whether a name exists, and go through kindMatches to reach them all.
int32_t kindIndex(const ptree::GrammarInfo* grammar, const char* name, size_t length) {
    for (uint32_t k = 0; k < grammar->kindCount; k++)
        if (kindMatches(grammar, k, name, length)) return int32_t(k);
    return -1;
}

namespace {

// Only validates: the index found is thrown away, since the kind is registered by name.
int checkKind(LanguageObject* language, PyObject* kind) {
    Py_ssize_t length;
    const char* text = args::strArg(kind, "a kind is a str or a list of them", &length);
    if (!text) return -1;
    if (kindIndex(language->grammar, text, size_t(length)) < 0) {
        // The str itself, not its UTF-8: a NUL in the name would cut the text.
        PyErr_Format(PyExc_ValueError, "the grammar has no rule or -> class named '%U'", kind);
        return -1;
    }
    return 0;
}

}  // namespace

int checkKinds(LanguageObject* language, PyObject* kind) {
    // Must come before the sequence test, since a str is a sequence too: 'add' would otherwise be
    // checked as the kinds 'a', 'd' and 'd'.
    if (PyUnicode_Check(kind)) return checkKind(language, kind);
    // Narrower than PySequence_Fast, which takes any iterable: sets and generators are refused
    // here, so a one-shot iterator isn't used up by the check.
    if (!PySequence_Check(kind)) {
        PyErr_SetString(PyExc_TypeError, "a kind is a str or a list of them");
        return -1;
    }
    PyObject* items = PySequence_Fast(kind, "a kind is a str or a list of them");
    if (!items) return -1;
    // Iterating a sequence may run any code, even code that empties this language.
    if (!languageOf(reinterpret_cast<PyObject*>(language))) {
        Py_DECREF(items);
        return -1;
    }
    int result = 0;
    // Stops at the first bad name, whose exception is kept. An empty list has nothing to refuse
    // and passes.
    for (Py_ssize_t i = 0; result == 0 && i < PySequence_Fast_GET_SIZE(items); i++)
        result = checkKind(language, PySequence_Fast_GET_ITEM(items, i));
    Py_DECREF(items);
    return result;
}

// Makes sure the function's lowered form is in the front cache, so a caller may use cachedFront
// right after a 0. A function already there costs one lookup and is not read again.
int frontCheck(LanguageObject* language, PyObject* fn) {
    if (front::cachedFront(language->frontCache, fn)) return 0;
    front::FunctionIR* ir = nullptr;
    front::Failure failure{};
    switch (front::lowerFunction(&ir, fn, &failure)) {
    case Status::ok:
        // Lowering may run Python code (reading the function's source), even code that
        // emptied this language or had fn read already.
        if (!languageOf(reinterpret_cast<PyObject*>(language))) {
            front::freeFunction(ir);
            return -1;
        }
        // A nested call may have entered the same function while this one was lowering it. The
        // entry already there is kept, as others may be pointing at it, and the new copy is thrown
        // away.
        if (front::cachedFront(language->frontCache, fn)) {
            front::freeFunction(ir);
            return 0;
        }
        // The cache holds the lowered form from here on, and it lives until releaseLanguage clears
        // the cache.
        if (front::enterFront(language->frontCache, fn, ir) == Status::ok) return 0;
        PyErr_NoMemory();
        return -1;
    // The only outcome with a reason and a position to show, turned into a CompileError; the
    // others are Python exceptions or lack of memory.
    case Status::unsupported: compileErrorOf(fn, failure); return -1;
    case Status::pythonError:
        // The status says an exception was raised, but returning -1 with none set would be a
        // SystemError in the interpreter, so one is supplied.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    default: PyErr_NoMemory(); return -1;
    }
}

// The first reason for a function is the one kept; later calls succeed without changing it. The
// text is copied, so the caller's buffer may be temporary.
int keepWhy(LanguageObject* language, PyObject* fn, const char* text, size_t length) {
    if (language->why.find(fn)) return 0;
    // At least one byte is asked for, because malloc(0) may return null and an empty reason would
    // look like lack of memory. No NUL is added: the stored length bounds the text.
    char* copy = static_cast<char*>(malloc(length ? length : 1));
    if (!copy) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(copy, text, length);
    if (!language->why.put(fn, Why{copy, length})) {
        free(copy);
        PyErr_NoMemory();
        return -1;
    }
    // The map is keyed by address, so the function must stay alive: otherwise another object could
    // be made at the same address and inherit its reason. Counted only after the entry is in, so
    // the failures above have nothing to undo.
    Py_INCREF(fn);
    return 0;
}

// A str subclass is copied into a plain str. Either way the caller gets a new reference to
// release.
PyObject* exactStr(PyObject* text) {
    return PyUnicode_CheckExact(text) ? Py_NewRef(text) : PyUnicode_FromObject(text);
}

// Shared by host() and native_host(), so both kinds of host follow the same rules: a str name, a
// callable, and the last one stored under a name wins.
int addHost(LanguageObject* language, PyObject* name, PyObject* fn) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "a host function's name must be a str");
        return -1;
    }
    if (!PyCallable_Check(fn)) {
        PyErr_SetString(PyExc_TypeError, "a host function must be callable");
        return -1;
    }
    // Keyed by a plain str, so that looking a host up never runs a str subclass's __eq__ or
    // __hash__. The dict is held: dropping the host replaced may run any code.
    PyObject* key = exactStr(name);
    if (!key) return -1;
    PyObject* hosts = Py_NewRef(language->hosts);
    // The dict takes its own references to key and function, so the caller keeps those it had. An
    // existing entry of that name is replaced.
    int stored = PyDict_SetItem(hosts, key, fn);
    Py_DECREF(hosts);
    Py_DECREF(key);
    return stored;
}

}  // namespace wuna::host
