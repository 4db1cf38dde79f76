// The fault injector's wrappers. The seam holds plain function pointers, so
// the injector's state is a single file-level object.
#include "fault_injector.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace zelm::faults {
namespace {

using detail::real_system_calls;
using detail::system_calls;

// Shared by every wrapper: installed lets only one injector exist, counting switches counting on,
// armed is the one fault waiting to strike, fired records that it struck, and counts holds how
// many calls of each kind have been seen, indexed by the Call value.
struct State {
    bool installed = false;
    bool counting = false;
    std::optional<Fault> armed;
    bool fired = false;
    CallCounts counts{};
};
// The wrappers are plain function pointers in the seam with no context of their own, so this
// single object is the only place they can reach the injector's state.
State state;

// Every entry of the seam is a function pointer with a kind of its own.
static_assert(sizeof(detail::SystemCalls) == call_kinds * sizeof(void (*)()), "a seam entry without a Call kind");

// pass runs the real call; fail returns -1 with errno set; shorten halves the size, which only
// pread and pwrite act on, since the other wrappers test only for fail and make the real call.
enum class Verdict { pass, fail, shorten };

// Counts the call and says what to do with it.
Verdict next(Call call) {
    // Before count_only or arm, and after disarm, calls are neither counted nor faulted.
    if (!state.counting) {
        return Verdict::pass;
    }
    // Counting from 1: with counts zeroed, the first pwrite makes counts[pwrite] 1, so a
    // Fault{pwrite, 1, ENOSPC} strikes that very call.
    int const nth = ++state.counts[static_cast<std::size_t>(call)];
    // The count passes nth exactly once, so an armed fault strikes at most once per count_only or
    // arm.
    if (!state.armed || state.armed->call != call || state.armed->nth != nth) {
        return Verdict::pass;
    }
    // Set for a short transfer as well as a failure, so a test can tell whether its fault was
    // reached at all.
    state.fired = true;
    if (state.armed->error == 0) {
        return Verdict::shorten;
    }
    // errno is set here and nothing in the wrappers touches it before they return -1.
    errno = state.armed->error;
    return Verdict::fail;
}

int open_call(char const* path, int flags, mode_t mode) {
    return next(Call::open) == Verdict::fail ? -1 : real_system_calls().open(path, flags, mode);
}
int mkdir_call(char const* path, mode_t mode) {
    return next(Call::mkdir) == Verdict::fail ? -1 : real_system_calls().mkdir(path, mode);
}
int openat_call(int directory, char const* path, int flags, mode_t mode) {
    return next(Call::openat) == Verdict::fail ? -1 : real_system_calls().openat(directory, path, flags, mode);
}
int close_call(int fd) {
    // A faulted close still closes the real descriptor, saving errno first because the real close
    // may change it; so no descriptor is left open, and the caller sees -1 with the chosen error.
    if (next(Call::close) == Verdict::fail) {
        int const error = errno;
        real_system_calls().close(fd);
        errno = error;
        return -1;
    }
    return real_system_calls().close(fd);
}
int fstat_call(int fd, struct stat* status) {
    return next(Call::fstat) == Verdict::fail ? -1 : real_system_calls().fstat(fd, status);
}
int fstatat_call(int directory, char const* path, struct stat* status, int flags) {
    return next(Call::fstatat) == Verdict::fail ? -1 : real_system_calls().fstatat(directory, path, status, flags);
}
int fchmod_call(int fd, mode_t mode) {
    return next(Call::fchmod) == Verdict::fail ? -1 : real_system_calls().fchmod(fd, mode);
}
int flock_call(int fd, int operation) {
    return next(Call::flock) == Verdict::fail ? -1 : real_system_calls().flock(fd, operation);
}
int dup_above_call(int fd, int lowest) {
    return next(Call::dup_above) == Verdict::fail ? -1 : real_system_calls().dup_above(fd, lowest);
}
int dup_above_cloexec_call(int fd, int lowest) {
    return next(Call::dup_above_cloexec) == Verdict::fail ? -1 : real_system_calls().dup_above_cloexec(fd, lowest);
}
ssize_t pread_call(int fd, void* buffer, size_t size, off_t offset) {
    switch (next(Call::pread)) {
    case Verdict::fail:
        return -1;
    case Verdict::shorten:
        // Half of what was asked, rounded down: 4096 becomes 2048, and a one-byte read becomes a
        // zero-byte one.
        return real_system_calls().pread(fd, buffer, size / 2, offset);
    default:
        return real_system_calls().pread(fd, buffer, size, offset);
    }
}
ssize_t pwrite_call(int fd, void const* buffer, size_t size, off_t offset) {
    switch (next(Call::pwrite)) {
    case Verdict::fail:
        return -1;
    case Verdict::shorten:
        // Halved the same way as pread: 10 bytes asked become 5 written.
        return real_system_calls().pwrite(fd, buffer, size / 2, offset);
    default:
        return real_system_calls().pwrite(fd, buffer, size, offset);
    }
}
int ftruncate_call(int fd, off_t length) {
    return next(Call::ftruncate) == Verdict::fail ? -1 : real_system_calls().ftruncate(fd, length);
}
int futimens_call(int fd, struct timespec const times[2]) {
    return next(Call::futimens) == Verdict::fail ? -1 : real_system_calls().futimens(fd, times);
}
int unlinkat_call(int directory, char const* path, int flags) {
    return next(Call::unlinkat) == Verdict::fail ? -1 : real_system_calls().unlinkat(directory, path, flags);
}
int inotify_init1_call(int flags) {
    return next(Call::inotify_init1) == Verdict::fail ? -1 : real_system_calls().inotify_init1(flags);
}
int inotify_add_watch_call(int fd, char const* path, uint32_t mask) {
    return next(Call::inotify_add_watch) == Verdict::fail ? -1 : real_system_calls().inotify_add_watch(fd, path, mask);
}
int ppoll_call(struct pollfd* fds, nfds_t count, struct timespec const* timeout, sigset_t const* mask) {
    return next(Call::ppoll) == Verdict::fail ? -1 : real_system_calls().ppoll(fds, count, timeout, mask);
}
ssize_t read_call(int fd, void* buffer, size_t size) {
    return next(Call::read) == Verdict::fail ? -1 : real_system_calls().read(fd, buffer, size);
}
int eventfd_call(unsigned int initial, int flags) {
    return next(Call::eventfd) == Verdict::fail ? -1 : real_system_calls().eventfd(initial, flags);
}
ssize_t write_call(int fd, void const* buffer, size_t size) {
    return next(Call::write) == Verdict::fail ? -1 : real_system_calls().write(fd, buffer, size);
}

}  // namespace

char const* name_of(Call call) {
    // Must list the names in the order of the Call enumerators, since the value indexes this
    // array.
    static constexpr std::array<char const*, call_kinds> names{
        "open",  "mkdir",     "openat",            "close", "fstat",  "fstatat",  "fchmod",
        "flock", "dup_above", "dup_above_cloexec", "pread", "pwrite", "ftruncate", "futimens", "unlinkat",
        "inotify_init1", "inotify_add_watch", "ppoll", "read", "eventfd", "write"};
    return names[static_cast<std::size_t>(call)];
}

std::string describe(Fault const& fault) {
    // For example Fault{pread, 3, 0} reads "pread call 3: short transfer", and Fault{open, 2,
    // ENOENT} reads "open call 2: ENOENT".
    auto const what = fault.error == 0 ? std::string("short transfer") : std::string(strerrorname_np(fault.error));
    return std::string(name_of(fault.call)) + " call " + std::to_string(fault.nth) + ": " + what;
}

std::vector<int> errors_for(Call call) {
    // 0 appears only for pread and pwrite, the only wrappers that act on a short transfer.
    switch (call) {
    case Call::open:
        return {ENOENT, EACCES, EMFILE, ELOOP};
    case Call::mkdir:
        return {EEXIST, EACCES, ENOSPC};
    case Call::openat:
        return {ENOENT, EEXIST, EACCES, EMFILE, EINTR};
    case Call::close:
        return {EINTR, EIO};
    case Call::fstat:
        return {EIO};
    case Call::fstatat:
        return {ENOENT, EIO};
    case Call::fchmod:
        return {EPERM};
    case Call::flock:
        return {EWOULDBLOCK, EINTR, ENOLCK};
    case Call::dup_above:
    case Call::dup_above_cloexec:
        return {EMFILE};
    case Call::pread:
        return {EIO, 0};
    case Call::pwrite:
        return {ENOSPC, 0};
    case Call::ftruncate:
        return {EIO};
    case Call::futimens:
        return {EPERM, EROFS};
    case Call::unlinkat:
        return {EPERM, ENOENT, EROFS};
    case Call::inotify_init1:
        return {EMFILE, ENOSYS};
    case Call::inotify_add_watch:
        return {ENOENT, ENOSPC};
    case Call::ppoll:
        return {EINTR, ENOMEM};
    case Call::read:
        return {EINTR, EIO};
    case Call::eventfd:
        return {EMFILE};
    case Call::write:
        return {EINTR, EAGAIN};
    }
    // Reached only for a value outside the enumerators, which gets no faults.
    return {};
}

FaultInjector::FaultInjector() {
    // state is a single object, so a second injector would overwrite the first's table and counts.
    if (state.installed) {
        throw std::logic_error("only one FaultInjector at a time");
    }
    // Reset before installing, so counting stays off until count_only or arm and calls in between
    // pass uncounted.
    state = State{};
    state.installed = true;
    system_calls() = detail::SystemCalls{
        .open = open_call,
        .mkdir = mkdir_call,
        .openat = openat_call,
        .close = close_call,
        .fstat = fstat_call,
        .fstatat = fstatat_call,
        .fchmod = fchmod_call,
        .flock = flock_call,
        .dup_above = dup_above_call,
        .dup_above_cloexec = dup_above_cloexec_call,
        .pread = pread_call,
        .pwrite = pwrite_call,
        .ftruncate = ftruncate_call,
        .futimens = futimens_call,
        .unlinkat = unlinkat_call,
        .inotify_init1 = inotify_init1_call,
        .inotify_add_watch = inotify_add_watch_call,
        .ppoll = ppoll_call,
        .read = read_call,
        .eventfd = eventfd_call,
        .write = write_call,
    };
}

FaultInjector::~FaultInjector() {
    // Restores the real table and clears installed, so another injector may be made afterwards.
    system_calls() = real_system_calls();
    state = State{};
}

void FaultInjector::count_only() {
    // Counts start at zero here, so the nth of an armed fault counts from this point.
    state.counts = {};
    state.armed.reset();
    state.fired = false;
    state.counting = true;
}

void FaultInjector::arm(Fault const& fault) {
    // Resets counts and fired first, then arms, so the fault's nth counts calls made after arm.
    count_only();
    state.armed = fault;
}

void FaultInjector::disarm() {
    // Leaves counts and fired as they were, so a test can still read them after disarming.
    state.counting = false;
    state.armed.reset();
}

CallCounts const& FaultInjector::counts() const { return state.counts; }
bool FaultInjector::fired() const { return state.fired; }

}  // namespace zelm::faults
