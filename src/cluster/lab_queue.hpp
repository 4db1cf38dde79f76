// Waiting for a lab-wide device in the cluster: the waiters of every host in
// one queue, served in the order they came.
//
// Each waiter puts a key of its own under "/zelm/waiters/<lock identity>/",
// bound to its process's lease, so that a waiter that dies (or whose host is
// cut off) leaves the queue when its lease expires. The keys' creation
// revisions are the order. A waiter watches only the nearest key before its
// own (a departure wakes one waiter, not all); the first in line watches
// the owner's key and, once it is gone, creates it as every acquisition
// does. A waiter deletes its key when it leaves: served, timed out or
// cancelled.
#pragma once

#include "cluster/lab_claim.hpp"
#include "cluster/membership.hpp"
#include "locking/release_watch.hpp"

#include <zelm/device_manager.hpp>

#include <memory>
#include <string>

namespace zelm::detail {

// The prefix of the waiters' keys of the device `lock_id`.
std::string waiters_prefix(std::string const& lock_id);

// The device's key (`owner_key`) taken after every waiter that came earlier,
// in the cluster's queue under `prefix`. Throws cluster::HeldElsewhereError
// naming the holder once the watch's deadline has passed (DeviceOccupiedError
// without a holder when nobody holds the key then), WaitCancelledError when
// the wait is cancelled, and cluster::UnavailableError.
std::unique_ptr<LabClaim> claim_waiting(std::shared_ptr<Membership> const& membership, std::string const& owner_key,
                                        std::string const& prefix, ReleaseWatch const& watch);

// claim_waiting for a device that this process must own in its cluster
// (joined, the plug-in marks it lab-wide); null otherwise.
std::unique_ptr<LabClaim> claim_waiting_if_lab_wide(DeviceManager& manager, std::string const& manager_path,
                                                    std::string const& compact_description,
                                                    ReleaseWatch const& watch);

}  // namespace zelm::detail
