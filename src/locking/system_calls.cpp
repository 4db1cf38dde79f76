// The real system calls behind the seam of system_calls.hpp.
#include "locking/system_calls.hpp"

#include <sys/eventfd.h>
#include <sys/inotify.h>

namespace zelm::detail {
namespace {

// open and openat are variadic, so lambdas give them the table's fixed signatures.
SystemCalls const real{
    .open = [](char const* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .mkdir = ::mkdir,
    .openat = [](int directory, char const* path, int flags, mode_t mode) {
        return ::openat(directory, path, flags, mode);
    },
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fchmod = ::fchmod,
    .flock = ::flock,
    .dup_above = [](int fd, int lowest) { return ::fcntl(fd, F_DUPFD, lowest); },
    .dup_above_cloexec = [](int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); },
    .pread = ::pread,
    .pwrite = ::pwrite,
    .ftruncate = ::ftruncate,
    .futimens = ::futimens,
    .unlinkat = ::unlinkat,
    .inotify_init1 = ::inotify_init1,
    .inotify_add_watch = ::inotify_add_watch,
    .ppoll = ::ppoll,
    .read = ::read,
    .eventfd = ::eventfd,
    .write = ::write,
};

// A mutable copy that tests overwrite; it starts as the real calls.
SystemCalls current = real;

}  // namespace

// Every call site reads through this table, so replaced entries take effect at once.
SystemCalls& system_calls() { return current; }
// What tests copy back to undo their replacements.
SystemCalls const& real_system_calls() { return real; }

}  // namespace zelm::detail
