// The chunks a stream yields: read-only memoryviews over storage that Python
// owns from then on. A chunk the device handed over keeps the very storage it
// came in (moved, never copied); a borrowed view arrives already copied once
// (see ChunkQueue). The memoryview is Python's own bytes-like type: len,
// indexing, slicing without a copy, ==, hashing, bytes(), b"".join() and
// .hex() work as users expect, and the storage lives as long as any view of it.
// The views export a zelm.ChunkStorage (their `obj`): the chunk's bytes,
// never changed, so the views are read-only and hashing them is sound. Once
// no view is left, the bytes go back to the queue they came from (see
// ChunkQueue::give_back).
#pragma once

#include "chunk_queue.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace zelm::python {

// A read-only memoryview (format "B") over `data`, a chunk taken from
// `queue`, which Python owns from now on. Call with the GIL held.
pybind11::memoryview chunk_view(std::vector<unsigned char>&& data, std::shared_ptr<ChunkQueue> queue);

// Makes zelm.ChunkStorage, which the package does not export.
void bind_chunk_storage(pybind11::module_& module);

}  // namespace zelm::python
