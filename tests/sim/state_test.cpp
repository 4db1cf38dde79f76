// Simulated device state kept between processes: what one process writes the
// next reads back; a scan neither reads nor writes it; a state directory that
// another user could reach is refused; a saved file that cannot be trusted,
// or was saved under another configuration, is ignored.
#include "sim_test_support.hpp"

#include <zelm/scan.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace zelm::sim_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the simulated device in this process through open, and in separate sim_probe processes,
// then checks what survives between them by reading the files in the state directory. change sets
// register 2 to 9 and memory byte 5 to 171. shown reports both values in the same line form that
// sim_probe prints. The parameterised suites cover where the directory is placed, things planted
// at its name, damage done to a saved file, and configuration edits between opens. Each case
// expects the device either to restore the changed values or to start from the configured ones.
json const kept_device = {{"serial", "KEEP-1"}};

// Register 2 starts at 7, memory byte 5 at 5; a change makes them 9 and 171.
json device_members() {
    return {{"registers", {{"count", 8}, {"values", {{"2", 7}}}}}, {"memory_size", 64}};
}

// The probe steps in sim_probe's argument form. The two line vectors are what show_steps prints
// after a change and before any change.
std::vector<std::string> const change_steps{"set:2=9", "write:5=171"};
std::vector<std::string> const show_steps{"get:2", "read:5"};
std::vector<std::string> const changed_lines{"register 2 9", "memory 5 171"};
std::vector<std::string> const configured_lines{"register 2 7", "memory 5 5"};

class SimStateTest : public SimTest {
protected:
    void SetUp() override { use_config(one_device(kept_device, device_members())); }

    fs::path state_directory() const { return dir() / "zelm-sim"; }

    // The files in the state directory, with their content.
    std::map<fs::path, std::string> saved_files() const {
        std::map<fs::path, std::string> files;
        // A state directory that does not exist yet gives an empty map instead of a throw from
        // directory_iterator.
        if (fs::is_directory(state_directory())) {
            for (auto const& entry : fs::directory_iterator(state_directory())) {
                files[entry.path()] = read_file(entry.path());
            }
        }
        return files;
    }

    // The one state file, once the device has saved its state.
    fs::path state_file() const {
        auto const files = saved_files();
        EXPECT_EQ(files.size(), 1U);
        // Returns an empty path after the expectation fails, so a caller carries on without
        // throwing.
        return files.empty() ? fs::path() : files.begin()->first;
    }

    // Runs sim_probe on the device with these steps; its standard output
    // (what it prints, and the library's and the plug-in's log lines).
    std::vector<std::string> probe(std::vector<std::string> const& steps) {
        // Arguments: the mode "device", the plug-in path and the device description, followed by
        // the steps.
        std::vector<std::string> arguments{"device", plugin_path.native(), kept_device.dump()};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        // Each probe writes over the same output file, so only the latest run's lines are read.
        auto const output = probe_output_.path() / "probe.out";
        Probe process(arguments, output);
        EXPECT_EQ(process.wait(), 0) << "sim_probe " << ::testing::PrintToString(steps);
        return read_lines(output);
    }

    // What the device shows in this process.
    std::vector<std::string> shown() {
        // Opens the device afresh on each call, so the values come from whatever state that open
        // restored.
        auto const device = open(kept_device);
        unsigned char byte = 0;
        EXPECT_EQ(device->read(5, 1, &byte), 0);
        // A failed register read prints as 0.
        return {"register 2 " + std::to_string(device->get_register_sync(2).value_or(0)),
                "memory 5 " + std::to_string(byte)};
    }

    void change() {
        auto const device = open(kept_device);
        // The sync form sends the value to the device instead of leaving it staged.
        ASSERT_EQ(device->set_register_sync(2, 9, 0), 0);
        unsigned char const byte = 171;
        ASSERT_EQ(device->write(5, 1, &byte), 0);
    }

private:
    test::TempDir probe_output_;
};

std::vector<std::string> values_only(std::vector<std::string> lines) {
    // Drops the log lines, leaving only the value lines that the probe's get and read steps print.
    std::erase_if(lines, [](std::string const& line) {
        return !line.starts_with("register ") && !line.starts_with("memory ");
    });
    return lines;
}

// Each file's content and inode: a file saved again with the same content
// is a new file.
std::map<fs::path, std::string> with_inodes(std::map<fs::path, std::string> files) {
    for (auto& [path, content] : files) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        content += " (inode " + std::to_string(status.st_ino) + ")";
    }
    return files;
}

TEST_F(SimStateTest, WhatOneProcessWritesTheNextReadsBackAndScansLeaveAlone) {
    auto config = one_device(kept_device, device_members());
    // Each open of the device adds one line to this file, which is counted at the end.
    config["open_log"] = "opens.log";
    use_config(config);
    // Each in a process and a lock directory of its own, so that its query
    // cache is cold and it opens the device.
    auto const scan = [&](char const* name) {
        auto const tmpdir = dir() / name;
        fs::create_directory(tmpdir);
        EXPECT_EQ(test::run_in_child([&] {
                      // TMPDIR is set only in the child, so each scan gets a lock directory of its
                      // own and the parent's stays untouched.
                      setenv("TMPDIR", tmpdir.c_str(), 1);
                      return scan_devices({plugin_path}).size() == 1 ? 0 : 1;
                  }),
                  0);
    };

    scan("first-scan");
    EXPECT_FALSE(fs::exists(state_directory())) << "a scan, which only queries, looked for saved state";
    EXPECT_EQ(values_only(probe(show_steps)), configured_lines);
    EXPECT_TRUE(saved_files().empty()) << "a read saved state";

    // Change steps print no value lines.
    EXPECT_THAT(values_only(probe(change_steps)), ElementsAre());
    auto const saved = with_inodes(saved_files());
    ASSERT_EQ(saved.size(), 1U);
    // The directory is owner-only (0700) and the file is owner read-write (0600).
    EXPECT_EQ(fs::status(state_directory()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(saved.begin()->first).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(values_only(probe(show_steps)), changed_lines);
    scan("second-scan");
    EXPECT_EQ(read_lines(dir() / "opens.log").size(), 5U) << "two scans and three probes open the device";
    // Comparing inodes too catches a scan or read that rewrote the file with the same content.
    EXPECT_EQ(with_inodes(saved_files()), saved) << "a scan or a read saved state";
    EXPECT_EQ(values_only(probe(show_steps)), changed_lines);
}

struct Location {
    char const* name;
    // XDG_RUNTIME_DIR: a leading "/" stands for the test's directory; a
    // relative path is set as it is.
    std::optional<std::string> runtime_dir;
    std::string state_directory;             // relative to the test's directory
};

std::ostream& operator<<(std::ostream& stream, Location const& location) { return stream << location.name; }

class SimStateLocationTest : public SimStateTest, public ::testing::WithParamInterface<Location> {};

TEST_P(SimStateLocationTest, StateLivesInTheFamilysDirectory) {
    auto const& location = GetParam();
    fs::create_directory(dir() / "runtime");
    std::optional<std::string> runtime_dir = location.runtime_dir;
    if (runtime_dir && runtime_dir->starts_with("/")) {
        // "/runtime" becomes the test directory's runtime subdirectory, while a relative value is
        // left as it is.
        runtime_dir = (dir() / runtime_dir->substr(1)).native();
    }
    ScopedEnv const runtime("XDG_RUNTIME_DIR", runtime_dir);
    // {uid} is filled with the effective uid, so "zelm-sim-{uid}" becomes, for uid 1000,
    // zelm-sim-1000 under the test directory.
    auto const expected =
        dir() / fmt::format(fmt::runtime(location.state_directory), fmt::arg("uid", ::geteuid()));

    change();

    ASSERT_TRUE(fs::is_directory(expected));
    // Exactly one entry: the saved state file.
    EXPECT_EQ(std::distance(fs::directory_iterator(expected), fs::directory_iterator()), 1);
    EXPECT_EQ(shown(), changed_lines);
}

// A relative XDG_RUNTIME_DIR is not used: state goes to the same per-uid directory as when the
// variable is unset.
INSTANTIATE_TEST_SUITE_P(Cases, SimStateLocationTest,
                         ::testing::Values(Location{"RuntimeDirectory", "/runtime", "runtime/zelm-sim"},
                                           Location{"NoRuntimeDirectory", std::nullopt, "zelm-sim-{uid}"},
                                           Location{"RelativeRuntimeDirectory", "runtime", "zelm-sim-{uid}"}),
                         [](auto const& test) { return std::string(test.param.name); });

// Another user's doing at the state directory's name.
struct Planted {
    char const* name;
    // Set for cases that chown, which only root can do; those cases are skipped for other users.
    bool needs_root;
    void (*plant)(fs::path const& state_directory);
};

std::ostream& operator<<(std::ostream& stream, Planted const& planted) { return stream << planted.name; }

// The mode is applied after creation, so the process umask cannot narrow it.
void directory_with_mode(fs::path const& path, fs::perms mode) {
    fs::create_directory(path);
    fs::permissions(path, mode);
}

// Every file and directory under `root` with its content.
std::map<fs::path, std::string> tree(fs::path const& root) {
    std::map<fs::path, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        // Directories and links get a marker instead of content, so a new entry of any kind is
        // still noticed.
        entries[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : "(not a file)";
    }
    return entries;
}

class SimStateRefusedTest : public SimStateTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(SimStateRefusedTest, StateIsNotKeptAndNothingIsWrittenThere) {
    if (GetParam().needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a directory to another user";
    }
    GetParam().plant(state_directory());
    // Taken after planting, so only what the probe does afterwards counts.
    auto const before = tree(dir());

    // The steps change the state, reopen twice and change again; either reopen would show the
    // change if the state were kept.
    auto const lines = probe({"set:2=9", "write:5=171", "reopen", "get:2", "read:5", "reopen", "set:2=1"});

    EXPECT_EQ(values_only(lines), configured_lines) << "an open kept the state of the one before";
    auto const warnings = std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
        return line.find("keep no state") != std::string::npos;
    });
    // Exactly one "keep no state" warning across every open in the probe's process, and the output
    // names the directory.
    EXPECT_EQ(warnings, 1) << ::testing::PrintToString(lines);
    EXPECT_THAT(::testing::PrintToString(lines), HasSubstr(state_directory().native()));
    EXPECT_EQ(tree(dir()), before) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimStateRefusedTest,
    ::testing::Values(Planted{"LinkToADirectory", false,
                              [](fs::path const& path) {
                                  directory_with_mode(path.parent_path() / "elsewhere", fs::perms::owner_all);
                                  // A relative link to an owner-only directory beside it, so the
                                  // target alone would pass a mode check.
                                  fs::create_directory_symlink("elsewhere", path);
                              }},
                      Planted{"RegularFile", false, [](fs::path const& path) { std::ofstream(path) << "x"; }},
                      Planted{"GroupWritable", false,
                              [](fs::path const& path) {
                                  directory_with_mode(path, fs::perms::owner_all | fs::perms::group_all);
                              }},
                      Planted{"WritableByOthers", false,
                              [](fs::path const& path) {
                                  directory_with_mode(path, fs::perms::owner_all | fs::perms::others_write |
                                                                fs::perms::others_exec);
                              }},
                      Planted{"OwnedByAnotherUser", true,
                              [](fs::path const& path) {
                                  directory_with_mode(path, fs::perms::owner_all);
                                  // Gives the directory to another uid and gid, which needs root.
                                  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                              }}),
    [](auto const& test) { return std::string(test.param.name); });

// What is done to a saved state file.
struct Damage {
    char const* name;
    void (*damage)(fs::path const& file, json const& saved);
    bool saved_again = true;  // false where the damage is something that saving must not replace
};

std::ostream& operator<<(std::ostream& stream, Damage const& damage) { return stream << damage.name; }

// Truncates first, so a shorter text leaves no tail of the old content.
void replace_with(fs::path const& file, std::string const& text) { std::ofstream(file, std::ios::trunc) << text; }

// Takes saved by value, so only the written copy carries the changed member.
void replace_member(fs::path const& file, json saved, char const* member, json const& value) {
    saved[member] = value;
    replace_with(file, saved.dump());
}

// A JSON array nested `depth` levels deep.
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class SimStateIgnoredTest : public SimStateTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(SimStateIgnoredTest, TheDeviceStartsFromTheConfiguredStateAndSavesAgain) {
    change();
    // saved is the content before damage. After a fresh change the file has to equal it again,
    // showing that the state was saved anew.
    auto const file = state_file();
    auto const saved = json::parse(read_file(file));

    GetParam().damage(file, saved);

    // The damaged file is passed over and the device starts from the configured values.
    EXPECT_EQ(shown(), configured_lines);
    if (GetParam().saved_again) {
        change();
        EXPECT_EQ(json::parse(read_file(state_file())), saved) << "the state was not saved afresh";
        EXPECT_EQ(shown(), changed_lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimStateIgnoredTest,
    ::testing::Values(
        Damage{"NotJson", [](fs::path const& file, json const&) { replace_with(file, "registers: 2=9"); }},
        Damage{"Truncated",
               [](fs::path const& file, json const& saved) {
                   // Drops the last two characters, leaving JSON that does not close.
                   replace_with(file, saved.dump().substr(0, saved.dump().size() - 2));
               }},
        Damage{"Empty", [](fs::path const& file, json const&) { replace_with(file, ""); }},
        Damage{"Oversized",
               [](fs::path const& file, json const& saved) {
                   // Appends 1 MiB of spaces, which is still valid JSON, so only a limit on size
                   // can reject the file.
                   replace_with(file, saved.dump() + std::string(std::size_t{1} << 20, ' '));
               }},
        Damage{"NestedTooDeep",
               [](fs::path const& file, json const& saved) {
                   auto text = saved.dump();
                   // Inserts after the opening brace a member holding arrays nested 100000 deep;
                   // the rest of the document is unchanged.
                   text.insert(1, "\"deep\":" + nested_array(100000) + ",");
                   replace_with(file, text);
               }},
        Damage{"AnotherDescription",
               [](fs::path const& file, json const& saved) {
                   // The description member now names another device.
                   replace_member(file, saved, "description", R"({"serial":"KEEP-2"})");
               }},
        Damage{"AnotherFormat",
               [](fs::path const& file, json const& saved) { replace_member(file, saved, "format", 2); }},
        Damage{"RegisterBeyondTheFile",
               [](fs::path const& file, json const& saved) {
                   // Register 8 lies outside the eight-register file.
                   replace_member(file, saved, "registers", {{2, 9}, {8, 1}});
               }},
        Damage{"RegisterValueTooLarge",
               [](fs::path const& file, json const& saved) {
                   // 0x1'0000'0000 is 2^32, one past what 32 bits can hold.
                   replace_member(file, saved, "registers", {{2, 0x1'0000'0000ULL}});
               }},
        Damage{"MemoryBeyondTheEnd",
               [](fs::path const& file, json const& saved) {
                   // At offset 63, four hex digits make two bytes, and the second falls past the
                   // 64-byte end; offset 5 with "ab" is valid by itself.
                   replace_member(file, saved, "memory", {{5, "ab"}, {63, "abcd"}});
               }},
        Damage{"OddHexDigits",
               [](fs::path const& file, json const& saved) { replace_member(file, saved, "memory", {{5, "abc"}}); }},
        Damage{"NotHex",
               [](fs::path const& file, json const& saved) { replace_member(file, saved, "memory", {{5, "zz"}}); }},
        Damage{"ADirectory",
               [](fs::path const& file, json const&) {
                   // A directory now stands where the file was, and saving has to leave it there,
                   // hence saved_again is false.
                   fs::remove(file);
                   fs::create_directory(file);
               },
               false},
        Damage{"ALinkToAValidFile",
               [](fs::path const& file, json const&) {
                   // Moves the valid file two levels up and links it back by a relative path, so
                   // the content is valid but is reached through a link.
                   fs::rename(file, file.parent_path().parent_path() / "saved.json");
                   fs::create_symlink("../saved.json", file);
               }}),
    [](auto const& test) { return std::string(test.param.name); });

// An edit of the configuration between two opens.
struct Edit {
    char const* name;
    json members;               // merged into the device's configuration
    bool keeps_state;           // whether the saved state still applies
    // The lines expected from shown when keeps_state is false.
    std::vector<std::string> shown_when_started_over;
};

std::ostream& operator<<(std::ostream& stream, Edit const& edit) { return stream << edit.name; }

class SimStateConfigurationTest : public SimStateTest, public ::testing::WithParamInterface<Edit> {};

TEST_P(SimStateConfigurationTest, AnEditOfTheConfiguredStateStartsOver) {
    change();
    ASSERT_EQ(shown(), changed_lines);
    // Releases the manager before the new configuration is set, so the next open loads the edited
    // one.
    release_manager();
    auto members = device_members();
    // merge_patch replaces only the members it names; RegisterCount changes count and keeps
    // values.
    members.merge_patch(GetParam().members);
    use_config(one_device(kept_device, members));

    EXPECT_EQ(shown(), GetParam().keeps_state ? changed_lines : GetParam().shown_when_started_over);
}

// Only an edit of info keeps the state; InitialRegisterValue starts over with register 2 at the
// new value 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimStateConfigurationTest,
    ::testing::Values(Edit{"InitialRegisterValue",
                           {{"registers", {{"values", {{"2", 8}}}}}},
                           false,
                           {"register 2 8", "memory 5 5"}},
                      Edit{"RegisterCount", {{"registers", {{"count", 9}}}}, false, configured_lines},
                      Edit{"MemorySize", {{"memory_size", 128}}, false, configured_lines},
                      Edit{"Information", {{"info", {{"Model", "renamed"}}}}, true, {}},
                      Edit{"StateNotKept", {{"keep_state", false}}, false, configured_lines}),
    [](auto const& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zelm::sim_test
