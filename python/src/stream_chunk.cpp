#include "stream_chunk.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <utility>

namespace py = pybind11;

namespace zelm::python {

namespace {

struct ChunkStorage {
    std::vector<unsigned char> bytes;
    std::shared_ptr<ChunkQueue> queue;

    ~ChunkStorage() { queue->give_back(std::move(bytes)); }
};

// A chunk's storage as a Python object. Written on Python's own type API, not
// as a pybind11 class: one is made and dropped for every chunk, and a pybind11
// instance costs a registry entry, type look-ups and a buffer description on
// the heap each time, about as long as the device takes to deliver a chunk.
struct StorageObject {
    PyObject_HEAD
    ChunkStorage storage;
    PyObject* weak_references;
};

PyTypeObject* storage_type = nullptr;

int storage_buffer(PyObject* self, Py_buffer* view, int flags) {
    auto const& bytes = reinterpret_cast<StorageObject*>(self)->storage.bytes;
    // Read-only: a request for a writable buffer fails with BufferError.
    return PyBuffer_FillInfo(view, self, const_cast<unsigned char*>(bytes.data()),
                             static_cast<Py_ssize_t>(bytes.size()), 1, flags);
}

void storage_deallocate(PyObject* self) {
    auto* const object = reinterpret_cast<StorageObject*>(self);
    if (object->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    object->storage.~ChunkStorage();
    auto* const type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef storage_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StorageObject, weak_references), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot storage_slots[] = {
    {Py_tp_doc, const_cast<char*>("The bytes of one chunk of a stream, which the chunk's memoryview reads in place.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&storage_deallocate)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&storage_buffer)},
    {Py_tp_members, storage_members},
    {0, nullptr},
};

PyType_Spec storage_spec = {
    "zelm.ChunkStorage", sizeof(StorageObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    storage_slots,
};

}  // namespace

py::memoryview chunk_view(std::vector<unsigned char>&& data, std::shared_ptr<ChunkQueue> queue) {
    auto* const made = storage_type->tp_alloc(storage_type, 0);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    auto* const object = reinterpret_cast<StorageObject*>(made);
    new (&object->storage) ChunkStorage{std::move(data), std::move(queue)};
    object->weak_references = nullptr;
    return py::memoryview(py::reinterpret_steal<py::object>(made));
}

void bind_chunk_storage(py::module_& module) {
    auto type = py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), &storage_spec, nullptr));
    if (!type) {
        throw py::error_already_set();
    }
    storage_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    module.add_object("ChunkStorage", type);  // the module keeps the type for the process's life
}

}  // namespace zelm::python
