// What a scan learns from the cluster: every lab-wide owner in one range
// request, made once a scan needs it and not again.
//
// The request is made when the scan meets its first lab-wide device, or,
// for a plug-in whose last scan in this process met one, started on a thread
// of its own when the scan reaches that plug-in, so that its round trip
// overlaps the probes of the devices before the lab-wide ones. A scan that
// meets no lab-wide device and no such plug-in asks nothing.
#pragma once

#include "cluster/etcd_client.hpp"
#include "cluster/lab_wide.hpp"
#include "cluster/membership.hpp"
#include "cluster/scanned_owners.hpp"

#include <zelm/scan.hpp>

#include <sys/types.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelm::detail {

// Every lab-wide owner (key → value), or why the cluster could not say.
struct LabOwners {
    std::map<std::string, std::string> owners;
    std::optional<std::string> unavailable;
};

class LabScan {
public:
    // Takes the membership of the moment; without one every device is local.
    LabScan();
    // Waits for a request started ahead (bounded by the client's time-out),
    // unless this is a child forked since, where its thread does not run.
    ~LabScan();
    LabScan(LabScan const&) = delete;
    LabScan& operator=(LabScan const&) = delete;

    // The result of a lab-wide device that the cluster decides: occupied when
    // its key exists, failed when the cluster cannot answer. None for a
    // device that is not lab-wide or whose key does not exist: the scan goes
    // on as for any device.
    std::optional<ScanResult> judge(std::string const& plugin_path, DeviceManager& manager,
                                    std::string const& manager_path, std::string const& description);

    // Hands the owners seen to scanned_lab_owner.
    void publish();

private:
    bool lab_wide(DeviceManager& manager, std::string const& description);
    // Called for every device: notes which plug-ins have lab-wide devices,
    // and starts the request ahead for one that had them last time.
    void reach_plugin(std::string const& plugin_path);
    void start_ahead();
    LabOwners const& owners();

    std::shared_ptr<Membership> membership_;
    std::weak_ptr<DeviceManager> queried_manager_;
    LabWideQuery query_ = nullptr;
    std::string plugin_;          // the plug-in of the devices judged last
    bool plugin_lab_wide_ = false;  // whether it has met a lab-wide device
    std::future<LabOwners> ahead_;
    pid_t ahead_process_ = 0;  // the process whose thread answers ahead_
    std::optional<LabOwners> owners_;
    std::map<ScannedOwners::Key, std::optional<cluster::Owner>> judged_;
};

}  // namespace zelm::detail
