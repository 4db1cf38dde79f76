// The hand-over between a stream's callback, on the device's thread, and the
// Python iterator: a bounded queue of chunks that ends with the stream's end.
// The callback never touches Python; the iterator waits without the GIL.
//
// Waking a thread costs more than a chunk of a fast stream takes to arrive,
// so neither side is woken for each chunk: the iterator looks for a while
// before it sleeps (as long as a sleep and a wake-up would cost, so it never
// loses more than twice what sleeping at once would), and a device held back
// by a full queue is woken once half of it is taken.
//
// The storage of chunks Python is done with goes back to the device's thread,
// which frees it after it has the next chunk, as a consumer on that thread
// would: the allocator then reuses it at once. Freed by Python's thread, a
// chunk would go back to the device thread's arena under that arena's lock,
// often right after it was taken, and the allocator would hand the arena's top
// back to the system, only to fault it in again for the next chunk.
#pragma once

#include <zelm/device.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelm::python {

class ChunkQueue {
public:
    struct Chunk {
        std::vector<unsigned char> data;
    };
    // The stream ended: Stop, or Error with its message. Also what take()
    // answers once the queue is closed and empty.
    struct End {
        std::optional<std::string> error;
    };
    using Item = std::variant<Chunk, End>;

    // Holds `most_chunks` chunks and `most_bytes` bytes at most (but always
    // one chunk, however large).
    ChunkQueue(std::size_t most_chunks, std::size_t most_bytes) : capacity(most_chunks), byte_capacity(most_bytes) {}

    // Called by the stream: queues a chunk, waiting while the queue is full
    // and until it is closed (the chunk is then dropped), or records the end.
    void put(DataStream::Event&& event);
    // The next chunk, or the end once every chunk before it was taken, if
    // there is one now.
    std::optional<Item> try_take();
    // As try_take, but waits until there is one, for `timeout` at most.
    std::optional<Item> take_for(std::chrono::milliseconds timeout);
    // Ends the queue for both sides: put() stops waiting and drops chunks,
    // take() answers an end without error from now on.
    void close();
    // The storage of a taken chunk that Python is done with: kept for the
    // device's thread to free while the stream runs, else freed here.
    void give_back(std::vector<unsigned char> storage);

private:
    void put_chunk(std::vector<unsigned char>&& data);
    void put_end(End&& end);
    // Call with `mutex` held.
    std::optional<Item> take_locked();
    bool has_item() const { return !chunks.empty() || end || closed; }
    bool has_room() const { return chunks.size() < capacity && (chunks.empty() || bytes < byte_capacity); }
    // The storage given back so far, for the caller to free; with
    // `stop_taking`, storage given back from now on is freed at once.
    std::vector<std::vector<unsigned char>> take_given_back(bool stop_taking);

    std::size_t const capacity;
    std::size_t const byte_capacity;
    std::mutex mutex;
    std::condition_variable taken;
    std::condition_variable added;
    std::deque<std::vector<unsigned char>> chunks;
    std::size_t bytes = 0;  // in `chunks`
    std::optional<End> end;
    bool closed = false;
    // has_item(), for the iterator to look at without the mutex.
    std::atomic<bool> ready{false};

    // Apart from the chunks, so that giving back and taking do not contend.
    std::mutex given_back_mutex;
    std::vector<std::vector<unsigned char>> given_back;  // as many as `capacity` at most
    bool taking_back = true;  // until the stream ends or the queue is closed
};

}  // namespace zelm::python
