// Waiting for a device that another owner holds: the cancellation that ends
// a waiting acquisition early (DeviceManager::open_managed_device with a
// wait, <zelm/device_manager.hpp>) and the error it then throws.
//
// Waiters are served in the order they began to wait, across the processes
// of a machine (and, for a lab-wide device in a cluster, across the hosts
// of the lab), and a released device goes to the next waiter at once: the
// release wakes it, no timer does.
#pragma once

#include <zelm/export.hpp>

#include <stdexcept>

namespace zelm {

// Ends the waits that watch it, from any thread or from a signal handler.
// One cancellation may serve many waits, one after another or at once; once
// cancelled it stays cancelled.
class ZELM_API WaitCancellation {
public:
    // A cancellation of its own (an eventfd). Throws std::system_error when
    // the descriptor cannot be made.
    WaitCancellation();
    // A cancellation that the host signals by making `descriptor` readable:
    // a signalfd of the signals the host blocks, the reading end of a pipe,
    // an eventfd. The wait only polls it, never reads it, and it stays the
    // host's, open for as long as this object is used. cancel() writes to
    // it, so give a descriptor that may be written to, or do not call it.
    // Never throws.
    explicit WaitCancellation(int descriptor) noexcept;
    ~WaitCancellation();
    WaitCancellation(WaitCancellation const&) = delete;
    WaitCancellation& operator=(WaitCancellation const&) = delete;

    // Cancels every wait that watches this, now and later. Async-signal-safe
    // (one write). Never throws.
    void cancel() const noexcept;
    // True once cancelled (the descriptor is readable). Never throws.
    bool cancelled() const noexcept;
    // The descriptor that waits poll. Never throws.
    int descriptor() const noexcept { return fd_; }

private:
    int fd_;
    bool owned_;
};

// Thrown by a waiting acquisition that its cancellation ended: "Wait for
// device cancelled". Nothing is held and nothing was opened.
class ZELM_API WaitCancelledError : public std::runtime_error {
public:
    WaitCancelledError();
    ~WaitCancelledError() override;
    WaitCancelledError(WaitCancelledError const&) = default;
    WaitCancelledError& operator=(WaitCancelledError const&) = default;
};

}  // namespace zelm
