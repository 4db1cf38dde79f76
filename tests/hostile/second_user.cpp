// Switching to a second user, snapshots of planted things, and the emulated
// protected_regular rule.
#include "second_user.hpp"

#include "locking/system_calls.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace zelm::hostile {

// The group list and gid are changed before the uid, because once setuid gives up root the process
// may no longer change its groups; the && chain stops at the first failing step, and a missing
// `nobody` fails before any change is made.
bool become_nobody() {
    passwd const* const nobody = getpwnam("nobody");
    return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
           setuid(nobody->pw_uid) == 0;
}

int run_as_nobody(std::function<int()> const& body) {
    // The switch happens only in the forked child, so the test process stays root; `body` is
    // captured by reference, and the child runs it as soon as the switch succeeds.
    return test::run_in_child([&body] { return become_nobody() ? body() : 100; });
}

std::optional<std::string> second_user_unavailable() {
    if (geteuid() != 0) {
        return "needs root to act as a second user";
    }
    if (getpwnam("nobody") == nullptr) {
        return "no user nobody on this machine";
    }
    return std::nullopt;
}

// getpwnam's result is used without a null check, so both id helpers depend on
// second_user_unavailable() having found the user.
uid_t nobody_uid() { return getpwnam("nobody")->pw_uid; }
gid_t nobody_gid() { return getpwnam("nobody")->pw_gid; }

bool Snapshot::operator==(Snapshot const& other) const {
    // timespec has no operator==, so the seconds and nanoseconds are compared one by one; any
    // rewrite or touch of a path that was made old therefore shows up as a difference.
    return mode == other.mode && owner == other.owner && size == other.size && links == other.links &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           content == other.content;
}

Snapshot snapshot(std::filesystem::path const& path) {
    Snapshot taken;
    struct stat status {};
    // lstat describes a symbolic link itself, not what it points at. A missing path keeps all
    // fields zero and gets a marker as its content, so two snapshots of the same missing path
    // compare equal.
    if (lstat(path.c_str(), &status) != 0) {
        taken.content = "<missing>";
        return taken;
    }
    taken.mode = status.st_mode;
    taken.owner = status.st_uid;
    taken.size = status.st_size;
    taken.links = status.st_nlink;
    taken.modified = status.st_mtim;
    // Only a regular file is read, so a planted FIFO is never opened for reading, which could
    // block with no writer, and a symbolic link is never followed.
    if (S_ISREG(status.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        taken.content = bytes.str();
    } else if (S_ISDIR(status.st_mode)) {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(path)) {
            names.push_back(entry.path().filename());
        }
        // directory_iterator's order is unspecified, so the names are sorted to make two listings
        // of the same directory compare equal.
        std::ranges::sort(names);
        for (auto const& name : names) {
            taken.content += name + "\n";
        }
    }
    return taken;
}

std::ostream& operator<<(std::ostream& out, Snapshot const& snapshot) {
    // The mode is printed in octal and the stream is switched back to decimal for the later
    // fields; content is cut to 64 characters so that a huge planted file does not flood the
    // failure message.
    return out << "mode " << std::oct << snapshot.mode << std::dec << ", owner " << snapshot.owner << ", size "
               << snapshot.size << ", links " << snapshot.links << ", mtime " << snapshot.modified.tv_sec << "."
               << snapshot.modified.tv_nsec << ", content \"" << snapshot.content.substr(0, 64) << "\"";
}

void note_protected_regular() {
    static bool noted = false;
    // std::exchange returns the old value, so only the first call in the process gets past this
    // line and prints.
    if (std::exchange(noted, true)) {
        return;
    }
    std::ifstream in("/proc/sys/fs/protected_regular");
    // Stays -1 when the sysctl file cannot be read, and is then reported as not set.
    int setting = -1;
    in >> setting;
    std::cout << "[ note     ] fs.protected_regular = " << setting
              << (setting > 0 ? ": set, so the kernel itself refuses O_CREAT on another user's lock file here"
                              : ": not set, so the tests apply the kernel's rule through the system-call seam")
              << '\n';
}

int protected_regular_openat(int directory, char const* name, int flags, mode_t mode) {
    auto const& real = detail::real_system_calls();
    // Only O_CREAT without O_EXCL is checked, because an O_EXCL open of an existing name fails
    // anyway. Example: root (euid 0) opening a file owned by uid 65534 in a root-owned 01777
    // directory gets 65534 != 0 on both checks, so EACCES.
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
        struct stat parent {};
        struct stat file {};
        // The real calls are used instead of the seam, so this check never goes back through
        // itself when it is installed as the seam's openat.
        if (real.fstat(directory, &parent) == 0 && real.fstatat(directory, name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(file.st_mode) && (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0 &&
            file.st_uid != parent.st_uid && file.st_uid != geteuid()) {
            errno = EACCES;
            return -1;
        }
    }
    return real.openat(directory, name, flags, mode);
}

}  // namespace zelm::hostile
