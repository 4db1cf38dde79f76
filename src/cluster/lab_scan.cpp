#include "cluster/lab_scan.hpp"

#include "cluster/owner_record.hpp"

#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

namespace zelm::detail {
namespace {

// The plug-ins (by path as scanned) whose last scan in this process met a
// lab-wide device.
class LabWidePlugins {
public:
    bool contains(std::string const& plugin_path) const {
        std::lock_guard const lock(mutex_);
        return paths_.contains(plugin_path);
    }
    void record(std::string const& plugin_path, bool lab_wide) {
        std::lock_guard const lock(mutex_);
        if (lab_wide) {
            paths_.insert(plugin_path);
        } else {
            paths_.erase(plugin_path);
        }
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

// Never destroyed: a scan may run from another static object's destructor.
LabWidePlugins& lab_wide_plugins() {
    static auto* const instance = new LabWidePlugins;
    return *instance;
}

LabOwners read_lab_owners(Membership& membership) {
    LabOwners read;
    try {
        for (auto& entry : membership.client().list_prefix(cluster::owners_prefix)) {
            read.owners.emplace(std::move(entry.key), std::move(entry.value));
        }
    } catch (cluster::UnavailableError const& e) {
        read.unavailable = e.what();
    } catch (std::exception const& e) {
        read.unavailable = cluster::UnavailableError(e.what()).what();
    }
    return read;
}

}  // namespace

LabScan::LabScan() : membership_(current_membership()) {}

LabScan::~LabScan() {
    if (ahead_.valid() && ahead_process_ != ::getpid()) {
        // A forked child: the thread that would make the future ready is
        // its parent's, so waiting for it here would never end.
        new std::future<LabOwners>(std::move(ahead_));  // leaked on purpose
    }
}

bool LabScan::lab_wide(DeviceManager& manager, std::string const& description) {
    // Held weakly: a manager unloaded after its plug-in's devices may be
    // followed by another at the same address, whose library is another.
    if (queried_manager_.lock().get() != &manager) {
        queried_manager_ = manager.weak_from_this();
        query_ = lab_wide_query_of(manager);
    }
    return marks_lab_wide(query_, manager, description);
}

void LabScan::reach_plugin(std::string const& plugin_path) {
    if (plugin_path == plugin_) {
        return;
    }
    if (!plugin_.empty()) {
        lab_wide_plugins().record(plugin_, plugin_lab_wide_);
    }
    plugin_ = plugin_path;
    plugin_lab_wide_ = false;
    if (!owners_ && !ahead_.valid() && lab_wide_plugins().contains(plugin_path)) {
        start_ahead();
    }
}

void LabScan::start_ahead() {
    try {
        ahead_ = std::async(std::launch::async, [membership = membership_] { return read_lab_owners(*membership); });
        ahead_process_ = ::getpid();
    } catch (std::system_error const&) {
        // No thread to be had: the request is made when it is needed.
    }
}

LabOwners const& LabScan::owners() {
    if (!owners_) {
        if (ahead_.valid() && ahead_process_ == ::getpid()) {
            owners_ = ahead_.get();
        } else {
            owners_ = read_lab_owners(*membership_);
        }
    }
    return *owners_;
}

std::optional<ScanResult> LabScan::judge(std::string const& plugin_path, DeviceManager& manager,
                                         std::string const& manager_path, std::string const& description) {
    if (!membership_) {
        return std::nullopt;
    }
    reach_plugin(plugin_path);
    if (!lab_wide(manager, description)) {
        return std::nullopt;
    }
    plugin_lab_wide_ = true;
    auto const& read = owners();
    if (read.unavailable) {
        return DeviceQueryFailed{plugin_path, description, *read.unavailable};
    }
    auto const found = read.owners.find(owner_key_of(manager_path, description));
    auto& judged = judged_[{plugin_path, description}];
    if (found == read.owners.end()) {
        judged.reset();
        return std::nullopt;
    }
    judged = parse_owner_record(found->second);
    return DeviceOccupied{plugin_path, description};
}

void LabScan::publish() {
    if (!plugin_.empty()) {
        lab_wide_plugins().record(plugin_, plugin_lab_wide_);
    }
    scanned_owners().update(std::move(judged_));
}

}  // namespace zelm::detail
