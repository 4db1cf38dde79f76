// The queue of the processes waiting for one device, in its lock directory:
// waiters are served in the order they arrived, across processes.
//
// "<identity>.queue" holds the next ticket's number (decimal text), read and
// advanced under its exclusive lock. Each waiter holds an exclusive lock on
// a file of its own ticket, "<identity>.ticket-<number>", while it waits,
// and waits until no ticket before its own is held: it watches only the
// nearest live one (so a departure wakes one waiter, not all), skipping
// those whose waiter has gone (a process that dies lets go of its lock).
// The first in line then waits for the ownership lock itself. A waiter
// removes its ticket when it leaves, served, timed out or cancelled;
// tickets of waiters that died stay until `zelm clean` removes them.
//
// Nothing in these files is trusted: whatever anyone writes there can only
// change who is served first, never let two processes own a device, since
// ownership is the ownership lock's alone.
#pragma once

#include "locking/file_descriptor.hpp"
#include "locking/lock_directory.hpp"
#include "locking/release_watch.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::detail {

// "<lock_id>.ticket-<number>".
std::string ticket_file_name(std::string_view lock_id, std::uint64_t number);

struct TicketName {
    std::string_view lock_id;
    std::uint64_t number;
};
// The identity and number of a ticket file's name; none for any other name.
std::optional<TicketName> parse_ticket_file_name(std::string_view name);

// Takes flock(`operation`) on `name` in `directory` (opened and checked as
// lock_file does), waiting while others hold it, until the watch's
// deadline: the locked descriptor, or none once the deadline has passed.
// Throws UnsafeLockDirectoryError for a refused directory, LockFileError
// "Cannot open device lock file: <path>: <reason>" for a file that cannot
// be used, and what ReleaseWatch::wait throws.
std::optional<FileDescriptor> lock_file_waiting(LockDirectory const& directory, std::string const& name, int operation,
                                                OnExec on_exec, ReleaseWatch& watch);

// A waiter's place in a device's queue, held until destroyed.
class QueueTicket {
public:
    // Takes the next ticket of the device `lock_id`; none once the watch's
    // deadline has passed. Throws as lock_file_waiting does, and
    // LockFileError when no ticket file can be made.
    static std::optional<QueueTicket> take(LockDirectory const& directory, std::string const& lock_id,
                                           ReleaseWatch& watch);

    QueueTicket(QueueTicket&&) noexcept = default;
    QueueTicket& operator=(QueueTicket&&) noexcept = delete;
    // Leaves the queue: removes the ticket file, then lets go of it.
    ~QueueTicket();

    // Waits until no waiter that came earlier is still waiting: true, or
    // false once the watch's deadline has passed. Throws what
    // ReleaseWatch::wait throws.
    bool wait_until_first(ReleaseWatch& watch) const;

    std::uint64_t number() const { return number_; }

private:
    QueueTicket(LockDirectory const& directory, std::string lock_id, std::uint64_t number, std::string name,
                LockDirectory::OpenedFile file);

    LockDirectory const* directory_;
    std::string lock_id_;
    std::uint64_t number_;
    std::string name_;
    FileDescriptor fd_;
    struct stat status_;
};

}  // namespace zelm::detail
