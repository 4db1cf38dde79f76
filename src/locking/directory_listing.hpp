// The names in the lock directory, for the work that looks at every file of
// a kind: removing unused ones, finding the waiters queued for a device.
#pragma once

#include "locking/lock_directory.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::detail {

// The names in `directory` that `keep` accepts, read through a descriptor of
// its own (the directory's is shared with every lock taken in it). Fails
// with the errno.
std::expected<std::vector<std::string>, int> directory_names(LockDirectory const& directory,
                                                             std::function<bool(std::string_view)> const& keep);

}  // namespace zelm::detail
