// The hold command: owns one device until interrupted, for a while, or while
// a command runs, so that people, scripts and tests can keep others off it.
#include "child_command.hpp"
#include "commands.hpp"
#include "device_session.hpp"
#include "escape.hpp"
#include "exit_status.hpp"
#include "output.hpp"
#include "signals.hpp"

#include <zelm/cluster.hpp>
#include <zelm/managed_device.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <sys/signalfd.h>
#include <string.h>
#include <unistd.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace zelm::tool {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

[[noreturn]] void throw_interrupted(int signal, char const* while_doing) {
    throw std::runtime_error(fmt::format("interrupted by SIG{} {}", sigabbrev_np(signal), while_doing));
}

// A descriptor that is readable while SIGINT or SIGTERM is pending (they are
// blocked): the library's wait polls it, so either signal ends the wait at
// once. It is never read; TerminationSignals takes the signal afterwards.
class PendingSignals {
public:
    explicit PendingSignals(TerminationSignals const& signals)
        : fd_(::signalfd(-1, &signals.blocked(), SFD_CLOEXEC | SFD_NONBLOCK)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot watch SIGINT and SIGTERM");
        }
    }
    ~PendingSignals() { ::close(fd_); }
    PendingSignals(PendingSignals const&) = delete;
    PendingSignals& operator=(PendingSignals const&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

// Owns the device; with `wait`, waits in the device's queue (the library's:
// on this machine, and in the cluster for a lab-wide device) until the
// holder lets go, that many seconds pass, or SIGINT or SIGTERM comes.
DeviceSession own(HoldOptions const& options, TerminationSignals& signals) {
    if (!options.wait) {
        return open_managed_device(options.target);
    }
    auto const chosen = choose_device(options.target);
    PendingSignals const pending(signals);
    WaitCancellation const cancellation(pending.get());
    auto const time = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*options.wait));
    try {
        return open_chosen_device(chosen, DeviceWait{time, &cancellation});
    } catch (WaitCancelledError const&) {
        throw_interrupted(signals.poll().value_or(SIGTERM), "while waiting for the device");
    } catch (OccupiedError const& e) {
        std::throw_with_nested(OccupiedError(fmt::format("{} (waited {} s)", e.what(), *options.wait), e.holder()));
    }
}

// Waits for SIGINT/SIGTERM, or until `seconds` have passed when given.
// Returns the signal that ended the wait, if one did.
std::optional<int> wait_until_done(TerminationSignals& signals, std::optional<double> seconds) {
    if (!seconds) {
        return signals.wait(std::nullopt);
    }
    auto const deadline = deadline_after(*seconds);
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (auto signal = signals.wait(deadline - now)) {
            return signal;
        }
    }
    return std::nullopt;
}

std::string holding_line(std::string const& name, std::optional<double> seconds) {
    auto const until = seconds ? fmt::format("for {} s", *seconds) : std::string("until interrupted");
    return fmt::format("holding {} {}", name, until);
}

// An owner that has lost a lab-wide device's ownership must stop: the loss
// ends the hold as SIGTERM would (the command, if any, gets the SIGTERM),
// and the tool then fails naming the loss. The callback runs on the
// cluster's keep-alive thread; the signal reaches the main thread's wait,
// since every thread blocks it.
void stop_on_ownership_loss(DeviceSession const& session) {
    if (auto* const managed = dynamic_cast<ManagedDevice*>(session.device.get())) {
        managed->on_ownership_lost([](std::string const&) { ::kill(::getpid(), SIGTERM); });
    }
}

void fail_if_ownership_lost(DeviceSession const& session) {
    auto* const managed = dynamic_cast<ManagedDevice*>(session.device.get());
    if (auto const reason = managed != nullptr ? managed->ownership_lost() : std::nullopt) {
        throw std::runtime_error(
            fmt::format("gave up {}: {}", session.name, cluster::OwnershipLostError(*reason).what()));
    }
}

// Runs the command while the session owns the device; standard output is
// the command's alone.
void run_holding(DeviceSession& session, std::vector<std::string> const& command, TerminationSignals& signals) {
    if (auto const signal = signals.poll()) {
        throw_interrupted(*signal, "before the command started");
    }
    int const status = run_child_command(command, signals);
    fail_if_ownership_lost(session);
    session.device.reset();
    if (status != exit_success) {
        throw ExitStatus(status);
    }
}

}  // namespace

void run_hold(HoldOptions const& options) {
    TerminationSignals signals;  // first: plug-in threads must inherit the blocked mask
    // A script may stop reading once it has seen the holding line; the
    // release must not die of a broken pipe.
    std::signal(SIGPIPE, SIG_IGN);
    auto session = own(options, signals);
    stop_on_ownership_loss(session);
    if (!options.command.empty()) {
        run_holding(session, options.command, signals);
        return;
    }
    print_stdout(escaped(holding_line(session.name, options.seconds)) + "\n");
    auto const signal = wait_until_done(signals, options.seconds);
    fail_if_ownership_lost(session);
    session.device.reset();
    print_stdout(escaped(fmt::format("released {}{}", session.name,
                                     signal ? fmt::format(" on SIG{}", sigabbrev_np(*signal)) : "")) +
                 "\n");
}

}  // namespace zelm::tool
