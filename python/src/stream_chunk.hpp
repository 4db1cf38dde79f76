// The chunks a stream yields: read-only memoryviews over storage that Python
// owns from then on. A chunk the device handed over keeps the very storage it
// came in (moved, never copied); a borrowed view arrives already copied once
// (see ChunkQueue). The memoryview is Python's own bytes-like type: len,
// indexing, slicing without a copy, ==, hashing, bytes(), b"".join() and
// .hex() work as users expect, and the storage lives as long as any view of it.
#pragma once

#include "chunk_queue.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace zelm::python {

// The object a chunk's memoryview exports (memoryview.obj): it owns the
// chunk's bytes and never changes them, so the views are read-only and
// hashing them is sound. Once no view is left, the bytes go back to the
// queue they came from (see ChunkQueue::give_back).
class ChunkStorage {
public:
    ChunkStorage(std::vector<unsigned char>&& data, std::shared_ptr<ChunkQueue> from)
        : bytes(std::move(data)), queue(std::move(from)) {}
    ~ChunkStorage() { queue->give_back(std::move(bytes)); }
    ChunkStorage(ChunkStorage const&) = delete;
    ChunkStorage& operator=(ChunkStorage const&) = delete;

    pybind11::buffer_info buffer() const;

private:
    std::vector<unsigned char> bytes;
    std::shared_ptr<ChunkQueue> queue;
};

// A read-only memoryview (format "B") over `data`, a chunk taken from
// `queue`, which Python owns from now on. Call with the GIL held.
pybind11::memoryview chunk_view(std::vector<unsigned char>&& data, std::shared_ptr<ChunkQueue> queue);

// The storage's type, zelm._zelm.ChunkStorage, which Python only meets as a
// memoryview's `obj`.
void bind_chunk_storage(pybind11::module_& module);

}  // namespace zelm::python
