// The ownership lock, waited for: in the device's queue (wait_queue.hpp),
// then, first in line, for the lock itself, woken by its release.
#pragma once

#include "locking/release_watch.hpp"

#include <zelm/lock.hpp>

#include <memory>
#include <string>

namespace zelm::detail {

// The held ownership lock of the device `lock_id`, taken once every waiter
// that came earlier has been served or has left, and its owner has let go.
// Throws DeviceOccupiedError (naming the holder when it can) once the
// watch's deadline has passed, WaitCancelledError when the wait is
// cancelled (also before it starts), UnsafeLockDirectoryError and
// LockFileError as OwnershipLock does (LockFileError also for the queue's
// files), and std::system_error when the wait cannot sleep.
std::shared_ptr<OwnershipLock> wait_for_ownership_lock(std::string const& lock_id, ReleaseWatch& watch);

}  // namespace zelm::detail
