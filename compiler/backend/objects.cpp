// The compiler's compile-time memory and Python objects (see compile.h): the arena that shapes
// and records live in, the object list of what compiled code refers to, and the held list of
// the sources of compile-time containers.
#include "compiler/backend/compile.h"

#include <cstdlib>

#include "host/support/arena.h"

namespace wuna::compile {

void* take(Compiler* c, size_t size) {
    if (!c->arena) c->arena = arena::newArena();
    if (!c->arena) return nullptr;
    return arena::take(c->arena, size);
}

namespace {

// Appends object to the table, making its chunk (and the directory, with the first item);
// false when memory ran out or the table is full (nothing changed).
bool appendObject(helpers::ObjectTable* table, PyObject* object) {
    uint64_t at = table->count;
    if (at >= helpers::kObjectChunk * helpers::kObjectChunks) return false;
    if (!table->chunks) {
        table->chunks = static_cast<PyObject***>(calloc(helpers::kObjectChunks, sizeof(void*)));
        if (!table->chunks) return false;
    }
    PyObject**& chunk = table->chunks[at >> helpers::kObjectChunkBits];
    if (!chunk) chunk = static_cast<PyObject**>(calloc(helpers::kObjectChunk, sizeof(void*)));
    if (!chunk) return false;
    (*table)[at] = object;
    table->count = at + 1;
    return true;
}

}  // namespace

void releaseObjects(Compiler* c) {
    helpers::ObjectTable* table = &c->objects;
    for (uint64_t i = 0; i < table->count; i++) Py_DECREF((*table)[i]);
    if (table->chunks)
        for (uint64_t i = 0; i < helpers::kObjectChunks; i++) free(table->chunks[i]);
    free(table->chunks);
    table->chunks = nullptr;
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
