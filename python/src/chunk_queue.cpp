/*
 * Carries a stream's events from the device's thread to the Python iterator. put() turns each
 * event into a chunk or an end. put_chunk() blocks while the queue is full, and try_take() and
 * take_for() hand chunks out in order, then the end. One mutex guards chunks, bytes, end and
 * closed, while the atomic `ready` lets take_for() look for an item without that mutex. Storage
 * that Python gives back waits under its own mutex until the next put_chunk() on the device's
 * thread collects it; put_end() and close() stop collecting.
 */
#include "chunk_queue.hpp"

#include <thread>
#include <utility>

namespace zelm::python {

namespace Events = DataStream::Events;

namespace {

// About what a futex wait and the wake-up that ends it cost on a virtual
// machine: how long the iterator looks for a chunk before it sleeps.
constexpr std::chrono::microseconds look_before_sleeping{50};

}  // namespace

void ChunkQueue::put(DataStream::Event&& event) {
    std::visit(
        [this](auto&& received) {
            using Received = std::decay_t<decltype(received)>;
            if constexpr (std::is_same_v<Received, Events::OwnedData>) {
                put_chunk(std::move(received.data));
            } else if constexpr (std::is_same_v<Received, Events::DataView>) {
                // A view's bytes stay the stream's, so they are copied into a new vector; owned
                // data above is moved in instead.
                put_chunk({received.data.begin(), received.data.end()});
            } else if constexpr (std::is_same_v<Received, Events::Error>) {
                put_end({std::move(received.message)});
            } else {
                // Every other event kind ends the stream without an error message.
                put_end({});
            }
        },
        std::move(event));
}

void ChunkQueue::put_chunk(std::vector<unsigned char>&& data) {
    auto const done = take_given_back(false);  // freed here, after the chunk it makes room for
    std::unique_lock lock(mutex);
    // has_room() always admits a chunk into an empty queue, however large it is, so one oversized
    // chunk never blocks forever; close() also ends this wait, and the chunk is then dropped.
    taken.wait(lock, [this] { return closed || has_room(); });
    if (closed) {
        return;
    }
    bytes += data.size();
    chunks.push_back(std::move(data));
    // The release store pairs with take_for()'s acquire load, so an iterator that sees `ready` and
    // then locks finds the chunk.
    ready.store(true, std::memory_order_release);
    added.notify_one();
}

void ChunkQueue::put_end(End&& received) {
    auto const done = take_given_back(true);
    std::lock_guard const lock(mutex);
    // Only the first end is kept, so a later Stop cannot replace an earlier Error's message.
    if (!end) {
        end = std::move(received);
    }
    ready.store(true, std::memory_order_release);
    added.notify_all();
}

std::optional<ChunkQueue::Item> ChunkQueue::try_take() {
    std::lock_guard const lock(mutex);
    return take_locked();
}

std::optional<ChunkQueue::Item> ChunkQueue::take_for(std::chrono::milliseconds timeout) {
    auto const stop_looking = std::chrono::steady_clock::now() + look_before_sleeping;
    while (!ready.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < stop_looking) {
        std::this_thread::yield();
    }
    std::unique_lock lock(mutex);
    added.wait_for(lock, timeout, [this] { return has_item(); });
    return take_locked();
}

std::optional<ChunkQueue::Item> ChunkQueue::take_locked() {
    // close() cleared the chunks, so from then on every take answers an end without error, even if
    // the stream recorded an error.
    if (closed) {
        return End{};
    }
    if (chunks.empty()) {
        // With no chunk left, this is the recorded end, or nullopt while the stream still runs.
        return end;
    }
    auto data = std::move(chunks.front());
    chunks.pop_front();
    bytes -= data.size();
    ready.store(has_item(), std::memory_order_relaxed);
    // This wakes the producer only at half capacity, so wake-ups come in batches. For example,
    // with capacity 8, takes that leave 7, 6 or 5 chunks wake no one, and the take that leaves 4
    // does, provided bytes are also at most half.
    if (chunks.size() <= capacity / 2 && bytes <= byte_capacity / 2) {
        taken.notify_one();
    }
    return Chunk{std::move(data)};
}

void ChunkQueue::close() {
    auto const done = take_given_back(true);
    std::lock_guard const lock(mutex);
    closed = true;
    ready.store(true, std::memory_order_release);
    chunks.clear();
    bytes = 0;
    taken.notify_all();
    added.notify_all();
}

void ChunkQueue::give_back(std::vector<unsigned char> storage) {
    std::lock_guard const lock(given_back_mutex);
    // Storage given back after the stream ended, or beyond `capacity` items, is dropped: it is
    // freed on this thread when `storage` goes out of scope.
    if (taking_back && given_back.size() < capacity) {
        given_back.push_back(std::move(storage));
    }
}

std::vector<std::vector<unsigned char>> ChunkQueue::take_given_back(bool stop_taking) {
    std::lock_guard const lock(given_back_mutex);
    // Once stopped, collection stays stopped; a later call with false cannot restart it.
    taking_back = taking_back && !stop_taking;
    return std::exchange(given_back, {});
}

}  // namespace zelm::python
