#include "stream_chunk.hpp"

#include <memory>
#include <utility>

namespace py = pybind11;

namespace zelm::python {

py::buffer_info ChunkStorage::buffer() const {
    return {bytes.data(), static_cast<py::ssize_t>(bytes.size())};  // const data: read-only
}

py::memoryview chunk_view(std::vector<unsigned char>&& data, std::shared_ptr<ChunkQueue> queue) {
    auto storage = py::cast(std::make_unique<ChunkStorage>(std::move(data), std::move(queue)));
    return py::memoryview(storage);
}

void bind_chunk_storage(py::module_& module) {
    py::class_<ChunkStorage>(module, "ChunkStorage", py::buffer_protocol(),
                             "The bytes of one chunk of a stream, which the chunk's memoryview reads in place.")
        .def_buffer(&ChunkStorage::buffer);
}

}  // namespace zelm::python
