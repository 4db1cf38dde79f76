// The cancellation of waiting acquisitions: a descriptor that becomes
// readable, which every wait polls beside what it waits for.
#include <zelm/wait.hpp>

#include "locking/system_calls.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelm {

WaitCancellation::WaitCancellation()
    : fd_(detail::system_calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owned_(true) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot make a wait cancellation");
    }
}

WaitCancellation::WaitCancellation(int descriptor) noexcept : fd_(descriptor), owned_(false) {}

WaitCancellation::~WaitCancellation() {
    if (owned_) {
        detail::system_calls().close(fd_);
    }
}

// An eventfd's counter only grows (it is never read), so it stays readable.
void WaitCancellation::cancel() const noexcept {
    std::uint64_t const one = 1;
    int const saved = errno;  // a signal handler must leave errno as it found it
    static_cast<void>(detail::system_calls().write(fd_, &one, sizeof one));
    errno = saved;
}

bool WaitCancellation::cancelled() const noexcept {
    struct pollfd readable {
        .fd = fd_, .events = POLLIN, .revents = 0
    };
    timespec const now{};
    return detail::system_calls().ppoll(&readable, 1, &now, nullptr) == 1;
}

}  // namespace zelm
