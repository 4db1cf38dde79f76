// A bus that cannot be reached is told once while it stays down: a host that
// lists or scans again and again hears of it once, and again only after it
// has come back and gone down anew.
#include "modbus_test_support.hpp"

#include <etcd_peers.hpp>
#include <log_capture.hpp>

#include <zelm/scan.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>

namespace zelm::modbus_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The warnings among the lines logged (listings also log their counts at
// debug level).
std::vector<std::string> warnings(test::LogCapture const& log) {
    std::vector<std::string> found;
    std::ranges::copy_if(log.lines(), std::back_inserter(found),
                         [](std::string const& line) { return line.starts_with("warning "); });
    return found;
}

// One bus refused from the start (a loopback port nobody listens on), one
// whose server dies after the first listing.
TEST_F(ModbusTest, ABusThatIsDownIsWarnedAboutOnceWhileItStaysDown) {
    cluster_test::RefusingEndpoint const refused;
    ModbusSimulator simulator(Transport::tcp, {.units = {1}});
    auto const refused_bus = "tcp:127.0.0.1:" + std::to_string(refused.port());
    use_config({{"buses",
                 {{{"tcp", "127.0.0.1:" + std::to_string(refused.port())}, {"units", {1}}, {"timeout_ms", 200}},
                  bus_config(simulator, {}, {1}, {{"timeout_ms", 200}})}}});
    test::LogCapture const log;

    EXPECT_EQ(listed(), std::vector<nlohmann::json>{description(simulator.bus(), 1)});
    EXPECT_THAT(warnings(log), ElementsAre(StartsWith("warning modbus: cannot connect to " + refused_bus + ": ")));

    simulator.kill();
    EXPECT_EQ(scan_devices({plugin_path}).size(), 0U);
    EXPECT_EQ(listed(), std::vector<nlohmann::json>());
    EXPECT_EQ(scan_devices({plugin_path}).size(), 0U);
    EXPECT_THAT(warnings(log), ElementsAre(StartsWith("warning modbus: cannot connect to " + refused_bus + ": "),
                                         StartsWith("warning modbus: cannot connect to " + simulator.bus() + ": ")));
}

}  // namespace
}  // namespace zelm::modbus_test
