// The tool's contract with scripts: exit statuses, one-line errors, help and
// version, and the lock identity it prints.
#include "tool_test_support.hpp"

#include <zelm/lock.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace zelm::tool_test {
namespace {

using nlohmann::json;

// A selector given as a JSON description. Calls that need a valid description reuse it, so only
// the argument under test is wrong.
std::string const description = R"({"serial":"SIM-0001"})";

// One call the tool must reject as misused; name labels the test case.
struct BadCall {
    char const* name;
    std::vector<std::string> arguments;
    std::string named;  // what the error line must name
};

// Prints only the case name, so gtest messages never dump long arguments such as the
// 120000-character nested description.
void PrintTo(BadCall const& call, std::ostream* out) { *out << call.name; }

class UsageErrors : public ToolTest, public ::testing::WithParamInterface<BadCall> {};

TEST_P(UsageErrors, ExitWithStatusTwoAndOneLine) {
    auto const outcome = run_zelm(GetParam().arguments);

    // Usage errors exit with 2, print nothing on standard output, and print exactly one line on
    // standard error that starts with the tool's name.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    ASSERT_EQ(lines_of(outcome.err).size(), 1U) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("zelm")) << outcome.err;
    // named may be a whole phrase, such as the quoted bad value, or just the option that the error
    // concerns.
    EXPECT_NE(outcome.err.find(GetParam().named), std::string::npos) << outcome.err;
}

// The sim plug-in's path as a string, because arguments are strings.
std::string const sim_plugin_text = sim_plugin.native();

// The cases cover missing, unknown or extra words; out-of-range numbers (zero, negative, infinite,
// NaN, and beyond a double or the clock); description JSON that is malformed, too deep, or holds
// numbers that would be read as other numbers; misplaced hold commands; bad register and memory
// arguments; and bad cluster options. The lambda makes each case's name its test name.
INSTANTIATE_TEST_SUITE_P(
    Calls, UsageErrors,
    ::testing::Values(BadCall{"NoCommand", {}, "subcommand is required"},
                      BadCall{"UnknownCommand", {"frobnicate"}, "unknown command \"frobnicate\""},
                      BadCall{"UnknownOption", {"scan", "--fast"}, "--fast"},
                      BadCall{"ZeroJobs", {"scan", "--jobs", "0"}, "--jobs"},
                      BadCall{"JobsNotANumber", {"scan", "--jobs", "many"}, "--jobs: wants a number, not \"many\""},
                      BadCall{"TimeoutWithoutIsolate", {"scan", "--timeout", "5"}, "--isolate"},
                      BadCall{"ZeroTimeout", {"scan", "--isolate", "--timeout", "0"}, "--timeout"},
                      BadCall{"MissingSelector", {"hold", sim_plugin_text}, "SELECTOR is required"},
                      BadCall{"DescriptionNotJson", {"hold", sim_plugin_text, "{serial: 1}"}, "SELECTOR: not a JSON"},
                      BadCall{"RowZero", {"info", "@0"}, "SELECTOR: rows of the scan's table are numbered from 1"},
                      BadCall{"NegativeHoldTime", {"hold", sim_plugin_text, description, "--for", "-1"}, "--for"},
                      BadCall{"HoldTimeBeyondTheClock", {"hold", sim_plugin_text, description, "--for", "1e10"}, "--for"},
                      BadCall{"InfiniteHoldTime", {"hold", sim_plugin_text, description, "--for", "inf"}, "--for"},
                      BadCall{"HoldTimeNotANumber", {"hold", sim_plugin_text, description, "--for", "nan"}, "--for"},
                      BadCall{"HoldTimeBeyondADouble", {"hold", sim_plugin_text, description, "--for", "1e400"}, "--for"},
                      BadCall{"InfiniteTimeout", {"scan", "--isolate", "--timeout", "inf"}, "--timeout"},
                      BadCall{"TimeoutBeyondTheClock", {"scan", "--isolate", "--timeout", "1e10"}, "--timeout"},
                      // As deep as one argument can be (the kernel caps it at 128 KiB).
                      BadCall{"DeepDescription",
                              {"hold", sim_plugin_text, std::string(60000, '[') + std::string(60000, ']')},
                              "nested deeper than 128 levels"},
                      // Numbers that would be read as other numbers, naming their devices.
                      BadCall{"DescriptionNumberBeyondADouble",
                              {"info", sim_plugin_text, R"({"serial":1e400})"},
                              "SELECTOR: device description: the number 1e400 is beyond the range of a double"},
                      BadCall{"DescriptionIntegerBeyond64Bits",
                              {"hold", R"({"serial":18446744073709551616})"},
                              "the integer 18446744073709551616 does not fit in 64 bits"},
                      BadCall{"DescriptionNumberTooSmall",
                              {"who", sim_plugin_text, R"({"serial":-1e-400})"},
                              "the number -1e-400 is too small to tell from 0"},
                      BadCall{"LockIdDescriptionNumberBeyondADouble",
                              {"lock-id", "--manager-path", "/x", R"([{"a":-1e400}])"},
                              "the number -1e400 is beyond the range of a double"},
                      BadCall{"HoldTimeAndCommand",
                              {"hold", sim_plugin_text, description, "--for", "1", "--", "true"},
                              "--for and a command exclude each other"},
                      BadCall{"HoldCommandBeforeTheSeparator",
                              {"hold", sim_plugin_text, description, "true"},
                              "the command to run goes after \"--\""},
                      BadCall{"HoldSeparatorWithoutCommand", {"hold", sim_plugin_text, description, "--"},
                              "no command after \"--\""},
                      BadCall{"RegisterWithoutAction", {"reg"}, "zelm reg:"},
                      BadCall{"UnknownRegisterAction", {"reg", "fetch"}, "unknown command \"fetch\""},
                      BadCall{"AddressNotANumber", {"reg", "get", sim_plugin_text, description, "0x1g"}, "ADDRESS"},
                      BadCall{"AddressTooLarge", {"reg", "get", sim_plugin_text, description, "0x100000000"}, "ADDRESS"},
                      BadCall{"MissingValue", {"reg", "set", sim_plugin_text, description, "1"}, "VALUE"},
                      BadCall{"MissingCount", {"read", sim_plugin_text, description, "0"}, "COUNT"},
                      BadCall{"CountTooLarge", {"read", sim_plugin_text, description, "0", "0x40000001"},
                              "COUNT: \"0x40000001\": at most"},
                      BadCall{"OddHexDigits", {"write", sim_plugin_text, description, "0", "abc"}, "BYTES"},
                      BadCall{"NotHex", {"write", sim_plugin_text, description, "0", "zz"}, "\"zz\""},
                      BadCall{"ExtraArgument", {"lock-id", "/x", description, "more"}, "more"},
                      BadCall{"BadClusterEndpoint", {"--cluster", "ftp://x", "scan"}, "Bad cluster endpoint: ftp://x"},
                      BadCall{"BadHostId",
                              {"--cluster", "http://127.0.0.1:9", "--host-id", "a/b", "scan"},
                              "Bad cluster host id: a/b"},
                      BadCall{"ShortClusterTtl",
                              {"--cluster", "http://127.0.0.1:9", "--cluster-ttl", "1", "scan"},
                              "Bad cluster time-to-live"},
                      BadCall{"UnknownCommandAfterCluster",
                              {"--cluster", "http://127.0.0.1:9", "frobnicate"},
                              "unknown command \"frobnicate\""}),
    [](auto const& param_info) { return std::string(param_info.param.name); });

// Same shape as BadCall, for calls that parse but whose operation then fails.
struct FailingCall {
    char const* name;
    std::vector<std::string> arguments;
    std::string named;  // what the error line must name
};

void PrintTo(FailingCall const& call, std::ostream* out) { *out << call.name; }

class FailedOperations : public ToolTest, public ::testing::WithParamInterface<FailingCall> {};

// Failures of the operation itself exit with 1, print nothing on standard output, and leave one
// error line that names the path at fault.
TEST_P(FailedOperations, ExitWithStatusOneAndNameWhatFailed) {
    auto const outcome = run_zelm(GetParam().arguments);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    ASSERT_EQ(lines_of(outcome.err).size(), 1U) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().named), std::string::npos) << outcome.err;
}

// Each case names a path that does not exist: a plug-in file, a plug-in directory for scan and for
// plugins, and the directory of a stream's output file.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailedOperations,
    ::testing::Values(
        FailingCall{"MissingPlugin", {"hold", "/nonexistent/x_manager.so", description}, "/nonexistent/x_manager.so"},
        FailingCall{"MissingDirectory", {"scan", "/nonexistent/plugins"}, "/nonexistent/plugins"},
        FailingCall{"MissingPluginsDirectory", {"plugins", "/nonexistent/plugins"}, "/nonexistent/plugins"},
        FailingCall{"UnwritableStreamOutput",
                    // Opened once the device is owned, so the device must be one that is listed.
                    {"stream", sim_plugin_text, R"({"model":"sim-counter","serial":"SIM-0001"})", "0", "--bytes", "1", "-o",
                     "/nonexistent/out.bin"},
                    "/nonexistent/out.bin"}),
    [](auto const& param_info) { return std::string(param_info.param.name); });

// The tool's lock-id output must match the library's make_lock_id for the same manager path and
// parsed description. The cases use absolute and relative paths and JSON of several kinds.
TEST_F(ToolTest, LockIdOfAManagerPathIsTheLibrarysLockIdentity) {
    struct Case {
        std::string manager_path;
        std::string description;
    };
    std::vector<Case> const cases{
        {"/opt/zelm/plugins/sim_manager.so", R"({"serial":"SIM-0001","model":"sim-counter"})"},
        // Member order and spacing do not change a description.
        {"/opt/zelm/plugins/sim_manager.so", R"({ "model": "sim-counter", "serial": "SIM-0001" })"},
        {"relative/x_manager.so", R"("just a string")"},
        {"/dev/bench", "[1, 2.5, null]"},
    };
    for (auto const& c : cases) {
        // Tags any failure with the case's path and description.
        SCOPED_TRACE(c.manager_path + " " + c.description);
        auto const outcome = run_ok({"lock-id", "--manager-path", c.manager_path, c.description});
        // The expected value comes from the parsed description. The two spellings of the first
        // device parse to equal values, because nlohmann::json keeps object members sorted by key.
        EXPECT_EQ(outcome.out, detail::make_lock_id(c.manager_path, json::parse(c.description)) + "\n");
    }
}

// Every command must be listed in the top-level help and must answer its own --help with a usage
// text.
TEST_F(ToolTest, HelpDescribesEveryCommandAndVersionNamesTheTool) {
    auto const help = run_ok({"--help"});
    for (auto const* command :
         {"scan", "plugins", "hold", "info", "status", "reg", "read", "write", "stream", "lock-id", "who"}) {
        SCOPED_TRACE(command);
        // A listing line starts with a newline and two spaces before the command name.
        auto const listed = help.out.find(std::string("\n  ") + command);  // "who, owner" for an alias
        // ASSERT, because the index arithmetic below needs a found position.
        ASSERT_NE(listed, std::string::npos) << help.out;
        // The character after the name must be a space or a comma, so a name is not matched as a
        // prefix of a longer word. For "who", listed + 3 + 3 skips the newline, the two spaces and
        // "who", and lands on the space or on the comma of "who, owner".
        EXPECT_NE(std::string(" ,").find(help.out.at(listed + 3 + std::strlen(command))), std::string::npos);
        // Each command's own help must contain "Usage:".
        auto const own = run_ok({command, "--help"});
        EXPECT_TRUE(own.out.find("Usage:") != std::string::npos) << own.out;
    }
    // The version line is exactly the tool's name, the built-in ZELM_TOOL_VERSION and a newline.
    EXPECT_EQ(run_ok({"--version"}).out, std::string("zelm ") + ZELM_TOOL_VERSION + "\n");
}

}  // namespace
}  // namespace zelm::tool_test
