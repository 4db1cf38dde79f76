#include "cluster/lab_queue.hpp"

#include "cluster/lab_wide.hpp"
#include "cluster/owner_record.hpp"
#include "locking/lock_identity.hpp"

#include <zelm/wait.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <optional>

namespace zelm::detail {
namespace {

using Clock = ReleaseWatch::Clock;

// The longest one watch runs before the key is read again: a member that
// stopped answering must not hold a waiter for ever, and each new watch
// starts from a fresh revision.
constexpr auto watch_slice = std::chrono::seconds(30);

// A waiter's key, held until destroyed.
class QueueKey {
public:
    QueueKey(std::shared_ptr<Membership> membership, std::string const& prefix)
        : membership_(std::move(membership)), lease_(membership_->lease()) {
        static std::atomic<std::uint64_t> next{0};
        key_ = fmt::format("{}{:x}-{}", prefix, lease_->id(), next++);
        auto const record = owner_record(this_process_as_owner(membership_->options().host_id));
        created_ = membership_->client().put(key_, record, lease_->id());
    }
    ~QueueKey() {
        if (left_ || lease_->lost()) {
            return;  // deleted with the claim, or with the lease
        }
        try {
            membership_->client().delete_key(key_);
        } catch (std::exception const& e) {
            spdlog::warn("Cluster key {} not deleted: {}; it goes when lease {:x} expires", key_, e.what(),
                         lease_->id());
        }
    }
    QueueKey(QueueKey const&) = delete;
    QueueKey& operator=(QueueKey const&) = delete;

    std::string const& key() const { return key_; }
    // The key was deleted by the transaction that took the device.
    void left() { left_ = true; }

    // Waits until no key before this one is left under `prefix`: true, or
    // false once the deadline has passed.
    bool wait_until_first(std::string const& prefix, ReleaseWatch const& watch) const {
        for (;;) {
            auto const [waiters, revision] = membership_->client().list_prefix_at(prefix);
            std::optional<KeyValue> ahead;
            bool present = false;
            for (auto const& waiter : waiters) {
                present = present || waiter.key == key_;
                if (waiter.create_revision < created_ &&
                    (!ahead || waiter.create_revision > ahead->create_revision)) {
                    ahead = waiter;
                }
            }
            if (!present) {
                throw cluster::UnavailableError("the key of " + key_ + " is gone: the lease has lapsed");
            }
            if (!ahead) {
                return true;
            }
            if (!watch_deletion(*membership_, ahead->key, revision, watch)) {
                return false;
            }
        }
    }

    // Waits for `key` to be deleted after `revision`, a slice at a time:
    // true when it was (or the slice ended: look again), false once the
    // deadline has passed.
    static bool watch_deletion(Membership& membership, std::string const& key, std::int64_t revision,
                               ReleaseWatch const& watch) {
        auto const slice_end = std::min(watch.deadline(), Clock::now() + watch_slice);
        switch (membership.client().watch_for_delete(key, revision, slice_end, watch.cancel_fd())) {
        case EtcdClient::WatchOutcome::cancelled:
            throw WaitCancelledError();
        case EtcdClient::WatchOutcome::timed_out:
            return Clock::now() < watch.deadline();
        case EtcdClient::WatchOutcome::deleted:
            break;
        }
        return true;
    }

private:
    std::shared_ptr<Membership> membership_;
    std::shared_ptr<Lease> lease_;
    std::string key_;
    std::int64_t created_ = 0;
    bool left_ = false;
};

[[noreturn]] void throw_held(std::optional<KeyValue> const& holder) {
    if (holder) {
        throw cluster::HeldElsewhereError(parse_owner_record(holder->value));
    }
    throw DeviceOccupiedError(std::nullopt);
}

}  // namespace

std::string waiters_prefix(std::string const& lock_id) { return "/zelm/waiters/" + lock_id + "/"; }

std::unique_ptr<LabClaim> claim_waiting(std::shared_ptr<Membership> const& membership, std::string const& owner_key,
                                        std::string const& prefix, ReleaseWatch const& watch) {
    watch.throw_if_cancelled();
    QueueKey queued(membership, prefix);
    if (!queued.wait_until_first(prefix, watch)) {
        throw_held(membership->client().get(owner_key).first);
    }
    // Tried first and again after each deletion seen: a hand-over costs the
    // watch's event and one transaction, which creates the owner's key and
    // deletes the waiter's (waking the next waiter), no read in between.
    for (;;) {
        try {
            auto claim = std::make_unique<LabClaim>(membership, owner_key, queued.key());
            queued.left();
            return claim;
        } catch (cluster::HeldElsewhereError const&) {
            // held: watched from a revision read now
        }
        auto const [holder, revision] = membership->client().get(owner_key);
        if (holder && !QueueKey::watch_deletion(*membership, owner_key, revision, watch)) {
            throw_held(holder);
        }
    }
}

std::unique_ptr<LabClaim> claim_waiting_if_lab_wide(DeviceManager& manager, std::string const& manager_path,
                                                    std::string const& compact_description,
                                                    ReleaseWatch const& watch) {
    auto membership = current_membership();
    if (!membership || !marks_lab_wide(lab_wide_query_of(manager), manager, compact_description)) {
        return nullptr;
    }
    return claim_waiting(membership, owner_key_of(manager_path, compact_description),
                         waiters_prefix(make_lock_id_from_text(manager_path, compact_description)), watch);
}

}  // namespace zelm::detail
