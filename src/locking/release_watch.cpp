#include "locking/release_watch.hpp"

#include <zelm/wait.hpp>

#include <sys/inotify.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

namespace zelm::detail {
namespace {

// Every way a holder lets go of a lock file, or the name goes: a close (the
// holder's last descriptor, or a process ending), an unlink (a link count
// change), a removal or a rename.
constexpr std::uint32_t release_events =
    IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ReleaseWatch::ReleaseWatch(Clock::time_point deadline, int cancel_fd) noexcept
    : deadline_(deadline), cancel_fd_(cancel_fd) {}

ReleaseWatch::Clock::time_point ReleaseWatch::deadline_after(std::chrono::milliseconds wait) {
    auto const now = Clock::now();
    auto const left = std::chrono::duration_cast<Clock::duration>(Clock::time_point::max() - now);
    return wait >= left ? Clock::time_point::max() : now + std::max(wait, std::chrono::milliseconds::zero());
}

// A fresh instance per file: no event of the file watched before can wake a
// wait on this one.
void ReleaseWatch::watch(int fd) {
    inotify_.reset();
    settle_ = false;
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

int ReleaseWatch::timeout_ms(Clock::time_point now, Clock::duration cap) const {
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline_ - now, cap));
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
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
    if (system_calls().poll(&readable, 1, 0) == 1) {
        throw WaitCancelledError();
    }
}

bool ReleaseWatch::wait() {
    bool const settling = std::exchange(settle_, false);
    Clock::duration const cap = !inotify_ ? Clock::duration(fallback_interval)
                                : settling ? Clock::duration(settle_time)
                                           : Clock::duration::max();
    for (;;) {
        throw_if_cancelled();
        auto const now = Clock::now();
        if (now >= deadline_) {
            return false;
        }
        std::array<struct pollfd, 2> sources{{{.fd = cancel_fd_, .events = POLLIN, .revents = 0},
                                              {.fd = inotify_ ? inotify_.get() : -1, .events = POLLIN, .revents = 0}}};
        int const ready = system_calls().poll(sources.data(), sources.size(), timeout_ms(now, cap));
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Cannot wait for the device");
        }
        if (ready == 0 && Clock::now() < deadline_) {
            return true;  // the settle time or the fallback interval passed
        }
        if (ready > 0 && (sources[1].revents & POLLIN) != 0) {
            drain();
            settle_ = true;
            return true;
        }
    }
}

}  // namespace zelm::detail
