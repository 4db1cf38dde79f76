// What a command says about plug-ins besides the device it is about. A
// Modbus bus that is down (a refused loopback port) is warned about by a
// scan, once; a command that chooses a device lists every plug-in, and tells
// what they logged meanwhile only when no device is chosen, where it may be
// why.
#include "tool_test_support.hpp"

#include <etcd_peers.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelm::tool_test {
namespace {

namespace fs = std::filesystem;

std::filesystem::path const modbus_plugin{ZELM_MODBUS_PLUGIN};

class PluginDiagnostics : public ToolTest {
protected:
    PluginDiagnostics() {
        fs::copy_file(sim_plugin, plugins_.path() / sim_plugin.filename());
        fs::copy_file(modbus_plugin, plugins_.path() / modbus_plugin.filename());
        nlohmann::json const config{
            {"buses", {{{"tcp", "127.0.0.1:" + std::to_string(down_.port())}, {"units", {1}}, {"timeout_ms", 200}}}}};
        std::ofstream(scratch() / "modbus.json") << config.dump();
    }

    Outcome run(std::vector<std::string> const& arguments) const {
        return run_zelm(arguments,
                        {{"ZELM_PLUGIN_DIR", plugins_.path().native()},
                         {"ZELM_MODBUS_CONFIG", (scratch() / "modbus.json").native()}});
    }

    std::string bus_warning() const {
        return "zelm: warning: modbus: cannot connect to tcp:127.0.0.1:" + std::to_string(down_.port()) +
               ": Connection refused";
    }

private:
    cluster_test::RefusingEndpoint const down_;
    test::TempDir const plugins_;
};

TEST_F(PluginDiagnostics, ADownBusIsToldByScansAndByAChoiceThatFindsNothingOnly) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool warns;
    };
    std::vector<Case> const cases{
        {{"scan"}, 0, true},
        {{"plugins"}, 0, true},
        // Chosen by serial number: every plug-in is scanned.
        {{"info", "SIM-0001"}, 0, false},
        // Chosen by description: every plug-in is listed.
        {{"reg", "get", R"({"model":"sim-counter","serial":"SIM-0001"})", "0"}, 0, false},
        {{"hold", "SIM-0002", "--for", "0"}, 0, false},
        // Nothing matches: the bus that is down may be why.
        {{"info", "unit=1"}, 2, true},
    };
    for (auto const& [arguments, status, warns] : cases) {
        auto const outcome = run(arguments);
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        EXPECT_EQ(outcome.status, status) << outcome.err;
        auto const lines = lines_of(outcome.err);
        auto const warnings = std::ranges::count(lines, bus_warning());
        EXPECT_EQ(warnings, warns ? 1 : 0) << outcome.err;
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(warnings) + (status == 0 ? 0U : 1U)) << outcome.err;
    }
}

}  // namespace
}  // namespace zelm::tool_test
