// Two processes handing a device over, for the hand-over figures: one holds
// it and lets go at a moment it notes, the other waits for it and notes when
// it has the device and has used it. Both clocks are CLOCK_MONOTONIC, one
// clock for every process of the machine.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelm::bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
inline std::int64_t now_ns() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

// A one-way pipe between a forked child and the parent.
class Channel {
public:
    Channel() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
    }
    ~Channel() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;

    void send(std::int64_t value) const {
        if (::write(ends_[1], &value, sizeof value) != sizeof value) {
            ::_exit(3);
        }
    }
    std::int64_t receive() const {
        std::int64_t value = 0;
        if (::read(ends_[0], &value, sizeof value) != sizeof value) {
            throw std::runtime_error("a hand-over process ended early");
        }
        return value;
    }

private:
    int ends_[2] = {-1, -1};
};

template <typename Body>
pid_t fork_running(Body const& body) {
    pid_t const pid = ::fork();
    if (pid == 0) {
        try {
            body();
            ::_exit(0);
        } catch (...) {
            ::_exit(4);
        }
    }
    if (pid < 0) {
        throw std::runtime_error("cannot fork");
    }
    return pid;
}

inline void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("hand-over process {} failed (status {})", pid, status));
    }
}

// How one side holds the device and waits for it, in a process of its own.
struct Ownership {
    std::function<std::function<void()>()> hold;  // returns the release
    std::function<void()> wait_then_use;          // returns once the device is used
};

// One hand-over between two processes: the holder releases at t0 (given the
// word `settle` after the waiter started, time for it to reach its wait),
// the waiter owns and uses the device at t1. t1 - t0, in seconds.
inline double handover_once(Ownership const& side, std::chrono::milliseconds settle) {
    Channel held;
    Channel go;
    Channel waiting;
    Channel released;
    Channel used;
    pid_t const holder = fork_running([&] {
        auto const release = side.hold();
        held.send(0);
        go.receive();
        auto const start = now_ns();
        release();
        released.send(start);
    });
    held.receive();
    pid_t const waiter = fork_running([&] {
        waiting.send(0);
        side.wait_then_use();
        used.send(now_ns());
    });
    waiting.receive();
    std::this_thread::sleep_for(settle);
    go.send(0);
    auto const start = released.receive();
    auto const end = used.receive();
    reap(holder);
    reap(waiter);
    return static_cast<double>(end - start) * 1e-9;
}

// Hand-overs by `measured` and by `floor` in pairs, one right after the
// other, in turns going first, so that both meet the same load.
struct PairedHandovers {
    std::vector<double> measured;  // seconds
    std::vector<double> floor;
    std::vector<double> ratios;  // each pair's measured / floor
};

inline PairedHandovers paired_handovers(Ownership const& measured, Ownership const& floor, int pairs,
                                        std::chrono::milliseconds settle) {
    PairedHandovers times;
    for (int pair = 0; pair < pairs; ++pair) {
        bool const measured_first = pair % 2 == 0;
        double const first = handover_once(measured_first ? measured : floor, settle);
        double const second = handover_once(measured_first ? floor : measured, settle);
        times.measured.push_back(measured_first ? first : second);
        times.floor.push_back(measured_first ? second : first);
        times.ratios.push_back(times.measured.back() / times.floor.back());
    }
    return times;
}

}  // namespace zelm::bench
