/*
 * Implements ReleaseWatch's sleeping. watch() gives each watched file a fresh non-blocking inotify
 * instance on its /proc/self/fd path. wait() takes a limit from sleep_limit(), then ppolls the
 * cancellation descriptor and the inotify instance until an event, that limit, or the deadline. An
 * event drains the queue and arms re-checks at first_recheck, growing fourfold per later wait.
 * Without an instance, every sleep is capped at fallback_interval. Callers watch before trying the
 * lock and wait after each failed try.
 */
#include "locking/release_watch.hpp"

#include <zelm/wait.hpp>

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace zelm::detail {
namespace {

// Every way a holder lets go of a lock file, or the name goes: a close (the
// holder's last descriptor, or a process ending), an unlink (a link count
// change), a removal or a rename.
constexpr std::uint32_t release_events =
    IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Floor keeps tv_nsec in range for negative durations too; 1.5 s becomes {1, 500000000}.
timespec as_timespec(ReleaseWatch::Clock::duration time) {
    auto const seconds = std::chrono::floor<std::chrono::seconds>(time);
    return {.tv_sec = static_cast<time_t>(seconds.count()),
            .tv_nsec = static_cast<long>(std::chrono::nanoseconds(time - seconds).count())};
}

}  // namespace

ReleaseWatch::ReleaseWatch(Clock::time_point deadline, int cancel_fd) noexcept
    : deadline_(deadline), cancel_fd_(cancel_fd) {}

ReleaseWatch::Clock::time_point ReleaseWatch::deadline_after(std::chrono::milliseconds wait) {
    auto const now = Clock::now();
    // The room left before the clock's maximum; a wait at least that long yields max rather than
    // overflowing, and a negative wait yields now.
    auto const left = std::chrono::duration_cast<Clock::duration>(Clock::time_point::max() - now);
    return wait >= left ? Clock::time_point::max() : now + std::max(wait, std::chrono::milliseconds::zero());
}

// A fresh instance per file: no event of the file watched before can wake a
// wait on this one.
void ReleaseWatch::watch(int fd) {
    // Dropped first, so a failed setup leaves no watch and sleeps fall back to fallback_interval.
    inotify_.reset();
    recheck_ = Clock::duration::zero();
    FileDescriptor instance(system_calls().inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!instance) {
        return;  // the fallback interval
    }
    auto const path = "/proc/self/fd/" + std::to_string(fd);
    if (system_calls().inotify_add_watch(instance.get(), path.c_str(), release_events) < 0) {
        return;
    }
    inotify_ = std::move(instance);
}

void ReleaseWatch::drain() const {
    std::array<char, 4096> events{};
    while (system_calls().read(inotify_.get(), events.data(), events.size()) > 0) {
    }
}

void ReleaseWatch::throw_if_cancelled() const {
    if (cancel_fd_ < 0) {
        return;
    }
    struct pollfd readable {
        .fd = cancel_fd_, .events = POLLIN, .revents = 0
    };
    timespec const now{};
    if (system_calls().ppoll(&readable, 1, &now, nullptr) == 1) {
        throw WaitCancelledError();
    }
}

ReleaseWatch::Clock::duration ReleaseWatch::sleep_limit() {
    if (!inotify_) {
        return fallback_interval;
    }
    // Returns the current limit, then grows the next one: 100 µs, 400 µs, 1.6 ms, and so on,
    // capped at one second. Zero means no limit.
    auto const limit = recheck_;
    if (recheck_ != Clock::duration::zero()) {
        recheck_ = std::min<Clock::duration>(recheck_ * 4, last_recheck);
    }
    return limit;
}

bool ReleaseWatch::wait() {
    auto const limit = sleep_limit();
    for (;;) {
        throw_if_cancelled();
        auto const now = Clock::now();
        if (now >= deadline_) {
            return false;
        }
        // Limited only when the limit ends before the deadline.
        bool const limited = limit != Clock::duration::zero() && limit < deadline_ - now;
        auto const timeout = as_timespec(limited ? limit : deadline_ - now);
        std::array<struct pollfd, 2> sources{{{.fd = cancel_fd_, .events = POLLIN, .revents = 0},
                                              {.fd = inotify_ ? inotify_.get() : -1, .events = POLLIN, .revents = 0}}};
        int const ready = system_calls().ppoll(sources.data(), sources.size(), &timeout, nullptr);
        // EINTR loops, recomputing the timeout against the deadline.
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Cannot wait for the device");
        }
        if (ready > 0 && (sources[1].revents & POLLIN) != 0) {
            drain();
            recheck_ = first_recheck;
            return true;
        }
        // A timeout without a limit means the deadline; the next pass returns false. A
        // cancellation wake loops to throw_if_cancelled.
        if (ready == 0 && limited) {
            return true;  // a re-check, or the fallback interval
        }
    }
}

}  // namespace zelm::detail
