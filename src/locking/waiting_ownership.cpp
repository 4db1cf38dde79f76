#include "locking/waiting_ownership.hpp"

#include "locking/device_owner_lookup.hpp"
#include "locking/lock_directory.hpp"
#include "locking/wait_queue.hpp"

namespace zelm::detail {

std::shared_ptr<OwnershipLock> wait_for_ownership_lock(std::string const& lock_id, ReleaseWatch& watch) {
    watch.throw_if_cancelled();
    auto const directory = LockDirectory::open();
    auto const ticket = QueueTicket::take(directory, lock_id, watch);
    if (ticket && ticket->wait_until_first(watch)) {
        auto const name = lock_file_name(lock_id, ownership_file_suffix);
        // Inherited across exec, as every ownership lock's descriptor is.
        if (auto locked = lock_file_waiting(directory, name, LOCK_EX, OnExec::inherit, watch)) {
            // The file's modification time marks its last ownership (zelm clean).
            system_calls().futimens(locked->get(), nullptr);
            return std::make_shared<OwnershipLock>(directory.path() / name, locked->release());
        }
    }
    throw DeviceOccupiedError(owner_of_lock(lock_id));
}

}  // namespace zelm::detail
