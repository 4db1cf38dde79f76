// Finding the units that answer on the configured buses: each unit id is
// sent one cheap request (read holding register 0); any answer, an
// exception included, means a device is there, while silence or a
// gateway's "no response" exception means none is. The buses are probed at
// the same time, each bus one unit after another (a line carries one
// transaction at a time), so a full RTU bus takes at most its units times
// its timeout.
#pragma once

#include "bus_config.hpp"
#include "bus_identity.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelm::modbus {

struct BusListing {
    std::string bus;                         // as configured
    std::optional<BusIdentity> identity{};  // none when the bus could not be identified
    std::vector<int> units{};  // the units found, ascending
    std::size_t probed = 0;  // units sent a request
    double elapsed_ms = 0;
    std::optional<std::string> failure{};  // why the bus could not be probed at all

    // {"Units probed": ..., "Units found": ..., "Listing ms": ...}, and
    // "Listing error" when the bus failed.
    nlohmann::json to_json() const;
};

// What a listing does with a unit before it sends it anything.
enum class UnitProbe {
    send,  // sent the probe; listed when it answers
    list,  // listed without being sent anything: another process owns it,
           // and nobody touches a device that another process owns
    skip,  // neither sent anything nor listed: who owns it cannot be told,
           // and it never answered on this machine
};
using ProbeDecision = std::function<UnitProbe(BusConfig const& bus, BusIdentity const& identity, int unit)>;

// Identifies one bus and probes it, logging nothing. Never throws but
// std::bad_alloc: a bus that cannot be identified or reached is a listing
// with a failure.
BusListing probe_bus(BusConfig const& bus, ProbeDecision const& decide);

// Probes every bus, all at once, and returns their listings in order. Logs
// nothing but each bus's counts at debug level, on the calling thread: which
// failures are news is the caller's to say.
std::vector<BusListing> probe_buses(std::vector<BusConfig> const& buses, ProbeDecision const& decide);

}  // namespace zelm::modbus
