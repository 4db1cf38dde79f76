/*
 * Lists the lock directory's names through a descriptor of its own, opened relative to the shared
 * one. Once fdopendir succeeds, closedir closes that descriptor; on failure it is closed by hand.
 * Any errno ends the listing.
 */
#include "locking/directory_listing.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

namespace zelm::detail {

std::expected<std::vector<std::string>, int> directory_names(LockDirectory const& directory,
                                                             std::function<bool(std::string_view)> const& keep) {
    int const fd = system_calls().openat(directory.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
        int const error = errno;
        // A failed fdopendir leaves the descriptor open, so it is closed here.
        system_calls().close(fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error; only a nonzero errno tells them
        // apart.
        errno = 0;
        dirent const* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(errno);
            }
            return names;
        }
        if (keep(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
}

}  // namespace zelm::detail
