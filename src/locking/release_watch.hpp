// How a waiting acquisition sleeps until a lock file it waits for may have
// been let go: woken by the kernel (inotify) when the file is closed,
// removed or renamed, never by a polling timer, until a deadline, or until
// the host cancels the wait.
//
// A flock is released when its holder's last descriptor closes (a process
// that dies closes them all), and a close is an inotify event. The kernel
// reports the close an instant before it drops the lock, so a waiter woken
// that finds the lock still held looks again shortly after: first after
// first_recheck, then at four times the time before, up to last_recheck,
// until the next event. Without that, a waiter that lost the race would
// sleep until the next event, which may never come.
#pragma once

#include "locking/file_descriptor.hpp"

#include <chrono>

namespace zelm::detail {

class ReleaseWatch {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto first_recheck = std::chrono::microseconds(100);
    static constexpr auto last_recheck = std::chrono::seconds(1);
    // How often a waiter looks without inotify (no instance left for this
    // user, no /proc to name a descriptor by): the fallback, not the rule.
    static constexpr auto fallback_interval = std::chrono::milliseconds(10);

    // `cancel_fd` ends waits once readable; -1 for none.
    ReleaseWatch(Clock::time_point deadline, int cancel_fd) noexcept;

    // From now on, wait() wakes when the file open as `fd` is closed by
    // anyone, removed or renamed (its inode, reached through /proc/self/fd,
    // so that no name is resolved twice). Replaces the file watched before.
    void watch(int fd);
    // Sleeps until the file watched may have been let go of (an event, a
    // re-check after one, or the fallback's interval): true; false once the
    // deadline has passed. Throws WaitCancelledError once the cancellation
    // is readable, and std::system_error when it cannot sleep.
    bool wait();
    // Throws WaitCancelledError when the cancellation is readable.
    void throw_if_cancelled() const;

    Clock::time_point deadline() const { return deadline_; }
    int cancel_fd() const { return cancel_fd_; }

    // Now plus `wait`, or the farthest time point when that is beyond it.
    static Clock::time_point deadline_after(std::chrono::milliseconds wait);

private:
    // How long the next sleep may last at most; none for no limit.
    Clock::duration sleep_limit();
    void drain() const;

    Clock::time_point deadline_;
    int cancel_fd_;
    FileDescriptor inotify_;
    // The next re-check after an event; zero when none is due.
    Clock::duration recheck_{};
};

}  // namespace zelm::detail
