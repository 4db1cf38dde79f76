#include "locking/wait_queue.hpp"

#include "locking/directory_listing.hpp"
#include "locking/lock_identity.hpp"

#include <zelm/errors.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <ranges>
#include <vector>

namespace zelm::detail {
namespace {

// Attempts at a ticket file before giving up: a ticket number whose file is
// held (a number handed out twice, after someone wrote the counter) or is
// not a usable file (planted) costs one.
constexpr int ticket_attempts = 64;
// Consecutive openings of a lock file whose name went meanwhile (zelm clean
// removed it) before giving up: a name that keeps changing is not ours.
constexpr int reopen_attempts = 8;
// The longest counter text: a 64-bit number and a little more, so that
// longer content reads as garbage, not as a number's first digits.
constexpr std::size_t counter_text_size = 24;

[[noreturn]] void throw_unusable(LockDirectory const& directory, std::string const& name, std::string const& reason) {
    auto const path = directory.path() / name;
    throw LockFileError("Cannot open device lock file: " + path.native() + ": " + reason, path);
}

// As OwnershipLock refuses a directory: the file's path, then why.
void throw_if_refused(LockDirectory const& directory, std::string const& name) {
    if (directory.descriptor() >= 0) {
        return;
    }
    auto const& failure = directory.failure();
    if (failure.kind == LockFailure::Kind::unsafe_directory) {
        throw UnsafeLockDirectoryError(failure.reason, directory.path());
    }
    throw_unusable(directory, name, failure.reason);
}

int flock_retrying(int fd, int operation) {
    int result = system_calls().flock(fd, operation);
    while (result != 0 && errno == EINTR) {
        result = system_calls().flock(fd, operation);
    }
    return result;
}

// The counter's number; 0 for content that is no number (written by
// someone else), which can only change the order of service.
std::uint64_t read_counter(int fd) {
    std::array<char, counter_text_size> text{};
    auto const size = system_calls().pread(fd, text.data(), text.size(), 0);
    std::uint64_t number = 0;
    if (size <= 0) {
        return 0;
    }
    auto const end = text.data() + size;
    auto const [last, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && (last == end || *last == '\n') ? number : 0;
}

void write_counter(int fd, std::uint64_t number) {
    std::array<char, counter_text_size> text{};
    auto const end = std::to_chars(text.data(), text.data() + text.size() - 1, number).ptr;
    *end = '\n';
    auto const size = static_cast<std::size_t>(end + 1 - text.data());
    // A short or failed write leaves a counter that is garbage or behind:
    // the next waiter's ticket may then be taken already, and it moves on.
    if (system_calls().pwrite(fd, text.data(), size, 0) == static_cast<ssize_t>(size)) {
        system_calls().ftruncate(fd, static_cast<off_t>(size));
    }
}

// Unlocks before the descriptor closes: the waiters woken by the close find
// the lock free.
struct UnlockFirst {
    FileDescriptor fd;
    ~UnlockFirst() {
        if (fd) {
            system_calls().flock(fd.get(), LOCK_UN);
        }
    }
};

// A ticket before ours whose waiter still waits, opened to watch it.
struct Predecessor {
    std::string name;
    LockDirectory::OpenedFile file;
};

// Whether a waiter still holds the ticket `file` (named `name`): its
// exclusive lock is there, and the file still has its name.
bool still_waiting(LockDirectory const& directory, std::string const& name, LockDirectory::OpenedFile const& file) {
    if (flock_retrying(file.fd.get(), LOCK_SH | LOCK_NB) == 0) {
        system_calls().flock(file.fd.get(), LOCK_UN);
        return false;  // nobody holds it: a waiter that died
    }
    return errno == EWOULDBLOCK && directory.still_names(name.c_str(), file.status);
}

std::optional<Predecessor> waiting_ticket(LockDirectory const& directory, std::string name) {
    auto file = directory.open_existing(name.c_str());
    if (!file || unusable_because(file->status)) {
        return std::nullopt;
    }
    if (!still_waiting(directory, name, *file)) {
        return std::nullopt;
    }
    return Predecessor{std::move(name), std::move(*file)};
}

// The live ticket nearest before `number`: the one just before it, as
// usually; else every earlier ticket of the device in the directory, from
// the nearest on.
std::optional<Predecessor> nearest_waiting(LockDirectory const& directory, std::string const& lock_id,
                                           std::uint64_t number) {
    if (number == 0) {
        return std::nullopt;
    }
    if (auto previous = waiting_ticket(directory, ticket_file_name(lock_id, number - 1))) {
        return previous;
    }
    std::vector<std::uint64_t> earlier;
    auto const names = directory_names(directory, [&](std::string_view name) {
        auto const ticket = parse_ticket_file_name(name);
        if (ticket && ticket->lock_id == lock_id && ticket->number < number - 1) {
            earlier.push_back(ticket->number);
        }
        return false;
    });
    if (!names) {
        throw_unusable(directory, lock_id + std::string(ticket_file_infix) + "*",
                       std::string("cannot list: ") + std::strerror(names.error()));
    }
    std::ranges::sort(earlier, std::greater<>());
    for (auto const earlier_number : earlier) {
        if (auto found = waiting_ticket(directory, ticket_file_name(lock_id, earlier_number))) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string ticket_file_name(std::string_view lock_id, std::uint64_t number) {
    return lock_file_name(lock_id, std::string(ticket_file_infix) + std::to_string(number));
}

std::optional<TicketName> parse_ticket_file_name(std::string_view name) {
    auto const infix = name.rfind(ticket_file_infix);
    if (infix == std::string_view::npos) {
        return std::nullopt;
    }
    auto const lock_id = name.substr(0, infix);
    auto const digits = name.substr(infix + ticket_file_infix.size());
    std::uint64_t number = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    bool const canonical = !digits.empty() && (digits == "0" || digits.front() != '0');
    if (error != std::errc() || end != digits.data() + digits.size() || !canonical || !is_lock_id(lock_id)) {
        return std::nullopt;
    }
    return TicketName{lock_id, number};
}

std::optional<FileDescriptor> lock_file_waiting(LockDirectory const& directory, std::string const& name, int operation,
                                                OnExec on_exec, ReleaseWatch& watch) {
    throw_if_refused(directory, name);
    for (int reopened = 0; reopened < reopen_attempts; ++reopened) {
        auto file = directory.open_unlocked(name.c_str(), on_exec);
        if (!file) {
            throw_unusable(directory, name, file.error());
        }
        watch.watch(file->fd.get());  // before the try: a release after it wakes the wait
        for (;;) {
            int const result = flock_retrying(file->fd.get(), operation | LOCK_NB);
            int const error = errno;
            if (!directory.still_names(name.c_str(), file->status)) {
                break;  // removed or replaced: the file that has the name now counts
            }
            if (result == 0) {
                return std::move(file->fd);
            }
            if (error != EWOULDBLOCK) {
                throw_unusable(directory, name, std::strerror(error));
            }
            if (!watch.wait()) {
                return std::nullopt;
            }
            reopened = 0;
        }
    }
    throw_unusable(directory, name, "keeps being replaced");
}

QueueTicket::QueueTicket(LockDirectory const& directory, std::string lock_id, std::uint64_t number, std::string name,
                         LockDirectory::OpenedFile file)
    : directory_(&directory),
      lock_id_(std::move(lock_id)),
      number_(number),
      name_(std::move(name)),
      fd_(std::move(file.fd)),
      status_(file.status) {}

std::optional<QueueTicket> QueueTicket::take(LockDirectory const& directory, std::string const& lock_id,
                                             ReleaseWatch& watch) {
    auto const counter_name = lock_file_name(lock_id, queue_file_suffix);
    auto counter = lock_file_waiting(directory, counter_name, LOCK_EX, OnExec::close, watch);
    if (!counter) {
        return std::nullopt;
    }
    UnlockFirst const counter_lock{std::move(*counter)};
    auto const first = read_counter(counter_lock.fd.get());
    for (int attempt = 0; attempt < ticket_attempts; ++attempt) {
        auto const number = first + static_cast<std::uint64_t>(attempt);
        auto name = ticket_file_name(lock_id, number);
        auto held = directory.lock_file(name.c_str(), LOCK_EX | LOCK_NB, OnExec::close);
        if (!held) {
            continue;  // held by a live waiter, or not a file we can use
        }
        struct stat status {};
        if (system_calls().fstat(held->get(), &status) != 0) {
            continue;
        }
        write_counter(counter_lock.fd.get(), number + 1);
        // A stale ticket file taken over counts as new for zelm clean.
        system_calls().futimens(held->get(), nullptr);
        return QueueTicket(directory, lock_id, number, std::move(name),
                           LockDirectory::OpenedFile{std::move(*held), status});
    }
    throw_unusable(directory, counter_name, "no ticket file can be made");
}

QueueTicket::~QueueTicket() {
    if (!fd_) {
        return;  // moved from
    }
    // While we hold the lock nobody else (no zelm clean) removes the file,
    // so the name is still ours when it still names our file.
    if (directory_->still_names(name_.c_str(), status_)) {
        system_calls().unlinkat(directory_->descriptor(), name_.c_str(), 0);
    }
    system_calls().flock(fd_.get(), LOCK_UN);
}

bool QueueTicket::wait_until_first(ReleaseWatch& watch) const {
    for (;;) {
        auto const ahead = nearest_waiting(*directory_, lock_id_, number_);
        if (!ahead) {
            return true;
        }
        watch.watch(ahead->file.fd.get());
        // Watched first, then looked at: a departure in between is seen now,
        // one after it wakes the wait.
        while (still_waiting(*directory_, ahead->name, ahead->file)) {
            if (!watch.wait()) {
                return false;
            }
        }
    }
}

}  // namespace zelm::detail
