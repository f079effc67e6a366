// The compiler's compile-time memory and Python objects (see compile.h): the arena that shapes
// and records live in, the object table of what compiled code refers to, and the held list of
// the sources of compile-time containers.
#include "compiler/backend/compile.h"

#include <sys/mman.h>

#include "host/support/arena.h"

namespace wuna::compile {

void* take(Compiler* c, size_t size) {
    if (!c->arena) c->arena = arena::newArena();
    if (!c->arena) return nullptr;
    return arena::take(c->arena, size);
}

namespace {

constexpr size_t kObjectBytes = helpers::kObjectCapacity * sizeof(PyObject*);

// Appends object to the table, reserving its array with the first item; false when the
// address space could not be had (a strict overcommit policy counts the whole reservation)
// or the table is full (nothing changed).
bool appendObject(helpers::ObjectTable* table, PyObject* object) {
    if (table->count >= helpers::kObjectCapacity) return false;
    if (!table->items) {
        void* reserved = mmap(nullptr, kObjectBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return false;
        table->items = static_cast<PyObject**>(reserved);
    }
    table->items[table->count] = object;
    table->count++;
    return true;
}

}  // namespace

void releaseObjects(Compiler* c) {
    helpers::ObjectTable* table = &c->objects;
    for (uint64_t i = 0; i < table->count; i++) Py_DECREF(table->items[i]);
    if (table->items) munmap(table->items, kObjectBytes);
    table->items = nullptr;
    table->count = 0;
}

Status pinObject(Compiler* c, PyObject* object, uint32_t* index) {
    uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(object));
    if (uint32_t* there = c->objectIndex.find(key)) {
        if (index) *index = *there;
        return Status::ok;
    }
    uint32_t at = uint32_t(c->objects.count);
    if (!appendObject(&c->objects, object)) return Status::outOfMemory;
    if (!c->objectIndex.put(key, at)) {
        c->objects.items[at] = nullptr;
        c->objects.count--;
        return Status::outOfMemory;
    }
    Py_INCREF(object);
    if (index) *index = at;
    return Status::ok;
}

Status holdObject(Compiler* c, PyObject* object) {
    if (!c->held.push(object)) return Status::outOfMemory;
    Py_INCREF(object);
    return Status::ok;
}

}  // namespace wuna::compile
