// A hostile local user, played for real by `nobody` while the test itself is
// root: what it plants in the shared lock directory, the cache records it
// writes, a lock directory it keeps to itself, and two users who share
// devices in good faith through the sticky directory.
#include "second_user.hpp"

#include "locking/system_calls.hpp"
#include "scan/query_cache.hpp"

#include <zelm/zelm.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace zelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using hostile::nobody_gid;
using hostile::nobody_uid;
using hostile::run_as_nobody;
using hostile::snapshot;
using test::runtime_error_of;

// Appended to a device's lock id: the ownership file's name and the cache record's name.
constexpr char const* occupied_suffix = ".occupied";
constexpr char const* cache_suffix = ".lock";


// Results as one letter each: F found with the serial its description asks
// for, W found with another, O occupied, Q query failed.
std::string letters(ScanResults const& results) {
    std::string text;
    for (auto const& result : results) {
        if (auto const* found = std::get_if<DeviceFound>(&result)) {
            // A 'W' would mean that a record made for another device was served as this device's
            // description.
            text += found->serial_number == json::parse(found->description).at("serial") ? 'F' : 'W';
        } else {
            text += std::holds_alternative<DeviceOccupied>(result) ? 'O' : 'Q';
        }
    }
    return text;
}

void make_old(fs::path const& path) {
    // A year back, so the file counts as unused for any age threshold, and any later write would
    // show as a changed mtime in a snapshot.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

class HostileUser : public testing::Test {
protected:
    void SetUp() override {
        // Each fixture needs root and `nobody`; without them the test is skipped instead of
        // failing.
        if (auto const reason = hostile::second_user_unavailable()) {
            GTEST_SKIP() << *reason;
        }
        // Like /tmp: any user may create names here, the lock directory's included.
        chmod(tmpdir_.path().c_str(), 01777);
        // Readable by `nobody`, so its children can load the plugin; the events file is opened to
        // 0666 so that their events land in the same log.
        chmod(plugins_.path().c_str(), 0755);
        std::ofstream{events_};
        chmod(events_.c_str(), 0666);
        plugin_ = test::install_test_plugin(plugins_.path(), "hostile_manager.so",
                                            {{"devices", devices_}, {"events", events_.native()}});
        // Owned by `nobody`, so a child running as `nobody` can create files there, such as the
        // source of a planted hard link.
        fs::create_directory(nobody_home());
        ASSERT_EQ(chown(nobody_home().c_str(), nobody_uid(), nobody_gid()), 0);
    }
    // Tests replace openat or pread in the process-wide seam; putting the real calls back keeps
    // that from leaking into the next test.
    void TearDown() override { detail::system_calls() = detail::real_system_calls(); }

    std::shared_ptr<DeviceManager> manager() const { return get_device_manager(plugin_); }
    std::string lock_id(json const& device) const { return detail::make_lock_id(manager()->get_path(), device); }
    fs::path lock_file(json const& device, char const* suffix) const {
        return tmpdir_.lock_directory() / (lock_id(device) + suffix);
    }
    std::size_t opens(json const& device) const {
        // The plugin logs one "open" event per device opening, so this counts the live queries and
        // ownership attempts made by every process.
        return test::count_events(test::read_events_without_pid(events_), "open " + device.dump());
    }
    std::unique_ptr<Device> own(json const& device) const {
        auto const owner = manager();
        // Opening comes first, so a refused ownership still counts one open, and the opened device
        // is handed to manage_device even if the lock is then refused.
        return owner->manage_device(owner->open_device(device.dump()), device.dump());
    }
    fs::path nobody_home() const { return tmpdir_.path() / "nobody_home"; }
    // Root makes the lock directory, as the shipped tmpfiles.d snippet does:
    // one that nobody made would be refused by root's processes.
    void make_lock_directory_as_root() const {
        // ASSERT_TRUE fails if the directory already exists, so this must run before anything
        // probes or scans.
        ASSERT_TRUE(fs::create_directory(tmpdir_.lock_directory()));
        ASSERT_EQ(chmod(tmpdir_.lock_directory().c_str(), 01777), 0);
    }

    test::ScopedTmpdir tmpdir_;
    test::TempDir plugins_;
    test::TempDir root_private_;  // 0700, root's: what planted links point at
    fs::path const events_ = plugins_.path() / "events";
    // The target receives whatever is planted; the neighbour is the control that must keep
    // working.
    json const target_ = {{"serial", "target"}};
    json const neighbour_ = {{"serial", "neighbour"}};
    json const devices_ = {target_, neighbour_};
    fs::path plugin_;
};

// --- things planted where lock files belong ----------------------------------

enum class Where { lock_directory, ownership_file, cache_file };
enum class What { symbolic_link, fifo, hard_link };

struct Plant {
    char const* name;
    Where where;
    What what;
    char const* reason;  // in the acquisition's error, when ownership is refused
};

void PrintTo(Plant const& plant, std::ostream* out) { *out << plant.name; }

class PlantedByAnotherUser : public HostileUser, public testing::WithParamInterface<Plant> {
protected:
    fs::path spot() const {
        // Every enumerator returns inside the switch, so the empty path after it is never reached
        // for a valid parameter.
        switch (GetParam().where) {
        case Where::lock_directory:
            return tmpdir_.lock_directory();
        case Where::ownership_file:
            return lock_file(target_, occupied_suffix);
        case Where::cache_file:
            return lock_file(target_, cache_suffix);
        }
        return {};
    }

    // Root's own things that a planted link points at; nobody's own file for
    // a hard link (the kernel lets nobody link no other).
    fs::path target() const {
        switch (GetParam().what) {
        case What::symbolic_link:
            // A link in place of the lock directory points at root's private directory; a link in
            // place of a file points at root's secret file.
            return GetParam().where == Where::lock_directory ? root_private_.path() : root_private_.path() / "secret";
        case What::fifo:
            // A FIFO is its own target, so both snapshots in the test describe the same planted
            // FIFO.
            return spot();
        case What::hard_link:
            return nobody_home() / "own";
        }
        return {};
    }

    void prepare_root_secrets() const {
        // 0600 and old: root's secret that nobody cannot read, whose content and mtime must
        // survive anything root does.
        std::ofstream(root_private_.path() / "secret") << "keep me";
        chmod((root_private_.path() / "secret").c_str(), 0600);
        make_old(root_private_.path() / "secret");
    }

    int plant_as_nobody() const {
        // The paths are worked out before forking, so the child only makes the one system call
        // that the case is about.
        auto const where = spot();
        auto const what = target();
        return run_as_nobody([&] {
            switch (GetParam().what) {
            case What::symbolic_link:
                return symlink(what.c_str(), where.c_str()) == 0 ? 0 : 1;
            case What::fifo:
                return mkfifo(where.c_str(), 0666) == 0 ? 0 : 1;
            case What::hard_link:
                // The file is created as `nobody` inside nobody_home, so the following link()
                // makes a second name for a file `nobody` owns.
                std::ofstream(what) << "nobody's own";
                chmod(what.c_str(), 0600);
                return link(what.c_str(), where.c_str()) == 0 ? 0 : 1;
            }
            return 1;
        });
    }
};

TEST_P(PlantedByAnotherUser, IsRefusedLeftAloneAndBlocksNothing) {
    auto const& plant = GetParam();
    prepare_root_secrets();
    // Probing as root first lets root make the lock directory; a plant of the directory itself has
    // to come before the directory exists, so that case skips the probe.
    if (plant.where != Where::lock_directory) {
        ASSERT_FALSE(detail::is_device_occupied(lock_id(neighbour_)));  // root makes the lock directory
    }
    ASSERT_EQ(plant_as_nobody(), 0);
    if (plant.what == What::hard_link) {
        // Writing the content set the mtime to now; making it old lets any later write by root
        // show up in the snapshot.
        make_old(target());
    }
    auto const target_before = snapshot(target());
    auto const spot_before = snapshot(spot());

    if (plant.where == Where::cache_file) {
        // Ownership does not depend on the cache file; the scan does without it.
        EXPECT_FALSE(detail::is_device_occupied(lock_id(target_)));
        EXPECT_NE(own(target_), nullptr);
        EXPECT_EQ(letters(scan_devices({plugin_})), "FF");
        EXPECT_EQ(opens(target_), 2u) << "the owner's open and one live query";
    } else {
        // A refused ownership file must read as occupied, never as free. A planted directory
        // blocks every device ("OO"); a planted ownership file blocks only the target ("OF").
        EXPECT_TRUE(detail::is_device_occupied(lock_id(target_)));
        auto const message = runtime_error_of([&] { own(target_); });
        auto const prefix = "Cannot open device lock file: " + lock_file(target_, occupied_suffix).native() + ": ";
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        // The case's reason has to come after the prefix, in the part of the message that
        // describes what is wrong with the path.
        EXPECT_NE(message.find(plant.reason, prefix.size()), std::string::npos) << message;
        auto const expected = plant.where == Where::lock_directory ? "OO" : "OF";
        EXPECT_EQ(letters(scan_devices({plugin_})), expected);
        EXPECT_EQ(opens(target_), 1u) << "only the refused owner's open";
    }
    // Nothing that root did followed the plant: both the thing it points at and the plant itself
    // are unchanged.
    EXPECT_EQ(snapshot(target()), target_before);
    EXPECT_EQ(snapshot(spot()), spot_before);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedByAnotherUser,
    testing::Values(Plant{"SymlinkAtLockDirectory", Where::lock_directory, What::symbolic_link, "lock directory"},
                    Plant{"SymlinkAtOwnershipFile", Where::ownership_file, What::symbolic_link, "is a symbolic link"},
                    Plant{"FifoAtOwnershipFile", Where::ownership_file, What::fifo, "is not a regular file"},
                    Plant{"HardLinkAtOwnershipFile", Where::ownership_file, What::hard_link, "has 2 hard links"},
                    Plant{"SymlinkAtCacheFile", Where::cache_file, What::symbolic_link, ""},
                    Plant{"FifoAtCacheFile", Where::cache_file, What::fifo, ""},
                    Plant{"HardLinkAtCacheFile", Where::cache_file, What::hard_link, ""}),
    [](auto const& test_case) { return std::string(test_case.param.name); });

// --- cache records written by another user -----------------------------------

struct PlantedRecord {
    char const* name;
    std::string content;
    off_t size = 0;  // a larger size makes the file sparse beyond the content
};

void PrintTo(PlantedRecord const& record, std::ostream* out) { *out << record.name; }

std::string nested_info(std::size_t depth) {
    // Example: nested_info(2) is {"info":[[]]}. Callers drop the leading brace with substr(1) so
    // that the rest follows "{$target,".
    return R"({"info":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Global so that the plain function pointer in the seam can update it; it is reset and read only
// in the victim's child.
std::size_t largest_read = 0;

ssize_t measuring_pread(int fd, void* buffer, size_t size, off_t offset) {
    // Records the largest buffer any pread asks for, then reads for real, so the scan behaves
    // normally.
    largest_read = std::max(largest_read, size);
    return detail::real_system_calls().pread(fd, buffer, size, offset);
}

class RecordOfAnotherUser : public HostileUser, public testing::WithParamInterface<PlantedRecord> {
protected:
    // `content` with "$target" or "$neighbour" replaced by the members that
    // name that device in a record, so that nothing but what a case is about
    // makes the record unusable.
    std::string naming(std::string content) const {
        // Only the first occurrence of each placeholder is replaced. The dumped object loses its
        // braces, so "$target" becomes "device":{"serial":"target"},"manager":"<path>" and the
        // record is well formed apart from the case's own flaw.
        for (auto const& [placeholder, device] : {std::pair{"$target", &target_}, std::pair{"$neighbour", &neighbour_}}) {
            if (auto const at = content.find(placeholder); at != std::string::npos) {
                auto const members = json{{"device", *device}, {"manager", manager()->get_path().native()}}.dump();
                content.replace(at, std::string_view(placeholder).size(), members.substr(1, members.size() - 2));
            }
        }
        return content;
    }
};

// nobody scans first, as a user in good faith would, then rewrites the
// target's record. Root's scan must treat it as a miss, read no more than a
// record may hold, and still take the neighbour's record as it is.
TEST_P(RecordOfAnotherUser, IsAMissThatCostsOneLiveQueryAndNothingElse) {
    auto const cache = lock_file(target_, cache_suffix);
    auto const& record = GetParam();
    auto const content = naming(record.content);
    // Root makes the directory so that root's processes accept it; nobody's scan then creates both
    // devices' records, owned by `nobody`.
    make_lock_directory_as_root();
    ASSERT_EQ(run_as_nobody([&] {
                  if (letters(scan_devices({plugin_})) != "FF") {
                      return 1;
                  }
                  std::ofstream(cache, std::ios::binary | std::ios::trunc) << content;
                  // truncate beyond the content makes a sparse file, e.g. off_t{4} << 30 =
                  // 4294967296 bytes for "Huge"; exit code 2 reports that it failed.
                  return record.size > 0 && truncate(cache.c_str(), record.size) != 0 ? 2 : 0;
              }),
              0);

    // A child keeps the replaced pread and the measurement out of the test process, and turns a
    // crash into an exit code above 128.
    int const victim = test::run_in_child([&] {
        largest_read = 0;
        detail::system_calls().pread = measuring_pread;
        if (letters(scan_devices({plugin_})) != "FF") {
            return 1;
        }
        // The scan may skip a record but must never ask for more bytes than one record may hold,
        // whatever size the file reports.
        return largest_read <= detail::max_record_size ? 0 : 2;
    });

    EXPECT_EQ(victim, 0) << "1: a wrong result, 2: a read larger than a record, above 128: a crash";
    EXPECT_EQ(opens(target_), 2u) << "nobody's query and one live query for root";
    EXPECT_EQ(opens(neighbour_), 1u) << "the neighbour's record served root";
    std::ifstream in(cache);
    // Root's live query replaced nobody's record, so the file parses as one object carrying the
    // real serial.
    EXPECT_EQ(json::parse(in).at("info").at("Serial Number"), "target") << "the record was rewritten whole";
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordOfAnotherUser,
    testing::Values(PlantedRecord{"Huge", R"({$target,"info":{"Serial Number":"forged"}})", off_t{4} << 30},
                    PlantedRecord{"DeeplyNested", "{$target," + nested_info(400'000).substr(1)},
                    PlantedRecord{"InvalidUtf8", "{$target,\"info\":{\"Serial Number\":\"\xff\xfe\"}}"},
                    PlantedRecord{"ErrorThatIsNotText", R"({$target,"info":{"Serial Number":"forged"},"error":7})"},
                    PlantedRecord{"NotAnObject", R"(["forged"])"},
                    PlantedRecord{"AnotherDevicesRecord", R"({$neighbour,"info":{"Serial Number":"forged"}})"},
                    PlantedRecord{"WithoutTheDevice", R"({"info":{"Serial Number":"forged"}})"}),
    [](auto const& test_case) { return std::string(test_case.param.name); });

// --- a lock directory that another user keeps to itself ----------------------

struct Precreated {
    char const* name;
    mode_t mode;
    // With 0700 `nobody` cannot even search the directory, so the error names the directory; with
    // 0755 it can search but not create files.
    bool directory_unreadable;  // the reason then names the directory itself
};

void PrintTo(Precreated const& precreated, std::ostream* out) { *out << precreated.name; }

class LockDirectoryOfAnotherUser : public HostileUser, public testing::WithParamInterface<Precreated> {};

TEST_P(LockDirectoryOfAnotherUser, MakesEveryDeviceOccupiedAndOwnershipFailClearly) {
    auto const directory = tmpdir_.lock_directory();
    // Made by root here, so from the child's side it is another user's directory, without the
    // sticky world-writable mode.
    fs::create_directory(directory);
    chmod(directory.c_str(), GetParam().mode);
    auto const before = snapshot(directory);
    auto const reason = GetParam().directory_unreadable ? "lock directory " + directory.native() + " Permission denied"
                                                        : std::string("Permission denied");
    auto const expected =
        "Cannot open device lock file: " + lock_file(target_, occupied_suffix).native() + ": " + reason;

    // Every check runs as `nobody`; the numbered exit codes say which step went wrong.
    int const result = run_as_nobody([&] {
        if (!detail::is_device_occupied(lock_id(target_))) {
            return 1;
        }
        if (letters(scan_devices({plugin_})) != "OO") {
            return 2;
        }
        auto const message = runtime_error_of([&] { own(target_); });
        if (message != expected) {
            // The exit code only says which check failed, so the actual message is printed to
            // stderr from the child.
            std::fprintf(stderr, "unexpected error: \"%s\"\n", message.c_str());
            return 3;
        }
        return 0;
    });

    EXPECT_EQ(result, 0) << "1: probed free, 2: scanned as not occupied, 3: another error";
    EXPECT_EQ(snapshot(directory), before) << "another user's directory keeps its mode and content";
    EXPECT_EQ(opens(target_), 1u) << "only the refused owner's own open";
    // A refused manage_device must still destroy the device it was given, not leak it.
    EXPECT_EQ(test::count_events(test::read_events_without_pid(events_), "device_destroyed " + target_.dump()), 1u)
        << "the device handed to manage_device was destroyed";
}

INSTANTIATE_TEST_SUITE_P(Modes, LockDirectoryOfAnotherUser,
                         testing::Values(Precreated{"Mode0700", 0700, true}, Precreated{"Mode0755", 0755, false}),
                         [](auto const& test_case) { return std::string(test_case.param.name); });

// --- two users sharing devices in good faith ----------------------------------

// One user's process, stepped by one-letter commands naming a device by its
// index; each answer is some letters and a '.'.
class Actor {
public:
    Actor(bool as_nobody, fs::path const& plugin, json const& devices)
        : process_([as_nobody, plugin, devices](test::ChildProcess& self) {
              return serve(self, as_nobody, plugin, devices);
          }) {}

    // 'o' when occupied, 'f' when free.
    char probe(int device) { return ask('p', device).front(); }
    // 'y' owned, 'b' "Device is already occupied", 'e' another error.
    char own(int device) { return ask('o', device).front(); }
    void release(int device) { ask('r', device); }
    // The scan ignores the device index, so 0 is sent only to keep every command two characters
    // long.
    std::string scan() { return ask('s', 0); }

private:
    std::string ask(char command, int device) {
        process_.send(command);
        process_.send(static_cast<char>('0' + device));
        std::string answer;
        // The answer is read up to the '.', and a '\0' is taken to mean that the child is gone,
        // which ends the test with an error instead of hanging.
        for (char letter = process_.receive(); letter != '.'; letter = process_.receive()) {
            if (letter == '\0') {
                throw std::runtime_error("an actor process ended early");
            }
            answer += letter;
        }
        // An empty answer such as release's becomes "-", so front() in probe and own always has a
        // character to read.
        return answer.empty() ? std::string(1, '-') : answer;
    }

    static void reply(test::ChildProcess& self, std::string const& answer) {
        for (char const letter : answer) {
            self.send(letter);
        }
        self.send('.');
    }

    static bool occupied(DeviceManager& manager, json const& device) {
        return detail::is_device_occupied(detail::make_lock_id(manager.get_path(), device));
    }

    static char try_to_own(DeviceManager& manager, std::string const& description,
                           std::map<int, std::unique_ptr<Device>>& owned, int device) {
        try {
            // The device is kept in the map, so the lock is held until release erases it.
            owned[device] = manager.manage_device(manager.open_device(description), description);
            return 'y';
        } catch (std::runtime_error const& error) {
            // Only this exact message counts as the other user holding the device; any other
            // failure is 'e'.
            return std::string_view(error.what()) == "Device is already occupied" ? 'b' : 'e';
        }
    }

    static int serve(test::ChildProcess& self, bool as_nobody, fs::path const& plugin, json const& devices) {
        if (as_nobody && !hostile::become_nobody()) {
            return 100;
        }
        // A strict umask, so the check at the end of the sharing test shows that lock files get
        // mode 0666 anyway.
        umask(077);
        auto const manager = get_device_manager(plugin);
        std::map<int, std::unique_ptr<Device>> owned;
        for (char command = self.receive(); command != '\0'; command = self.receive()) {
            // Devices are sent as one digit, so at most ten can be addressed.
            int const device = self.receive() - '0';
            auto const description = devices[device].dump();
            switch (command) {
            case 'p':
                reply(self, occupied(*manager, devices[device]) ? "o" : "f");
                break;
            case 'o':
                reply(self, std::string(1, try_to_own(*manager, description, owned, device)));
                break;
            case 'r':
                owned.erase(device);
                reply(self, "");
                break;
            // Any command other than p, o and r is a scan.
            default:
                reply(self, letters(scan_devices({plugin})));
            }
        }
        return 0;
    }

    test::ChildProcess process_;
};

struct Sharing {
    char const* name;
    bool nobody_first;  // nobody makes the lock files, in a directory root made
};

void PrintTo(Sharing const& sharing, std::ostream* out) { *out << sharing.name; }

class SharedBetweenUsers : public HostileUser, public testing::WithParamInterface<Sharing> {
protected:
    // A third device that only the first probe touches, so that probe can create the lock
    // directory without creating records for the other two.
    json const spare_ = {{"serial", "spare"}};
};

// The first user's process makes the lock files (and, when it is root's, the
// directory); root then opens lock files that nobody made in its directory:
// the case that protected_regular refuses to an O_CREAT open.
TEST_P(SharedBetweenUsers, BothProbeOwnAndUseTheCache) {
    hostile::note_protected_regular();
    // The emulated protected_regular rule stays in place for this test; TearDown puts the real
    // openat back.
    detail::system_calls().openat = hostile::protected_regular_openat;
    json const devices = {target_, neighbour_, spare_};
    test::write_plugin_config(plugin_, {{"devices", devices}, {"events", events_.native()}});
    bool const maker_is_nobody = GetParam().nobody_first;
    if (maker_is_nobody) {
        // Root refuses a lock directory made by `nobody`, so when `nobody` makes the files, root
        // still has to make the directory.
        make_lock_directory_as_root();
    }
    // The guest's scan is the first to touch the target, so the target's files belong to the
    // guest: root (0) when `nobody` is the maker, and `nobody` otherwise.
    uid_t const guest_uid = maker_is_nobody ? 0 : nobody_uid();
    Actor maker(maker_is_nobody, plugin_, devices);
    Actor guest(!maker_is_nobody, plugin_, devices);

    ASSERT_EQ(maker.probe(2), 'f');
    ASSERT_EQ(snapshot(tmpdir_.lock_directory()).mode & 07777, 01777u);
    ASSERT_EQ(maker.own(1), 'y');
    // The target and spare are free, and the neighbour is held by the maker, so the guest's scan
    // creates and fills the target's record.
    EXPECT_EQ(guest.scan(), "FOF");
    EXPECT_EQ(snapshot(lock_file(target_, occupied_suffix)).owner, guest_uid);
    EXPECT_EQ(snapshot(lock_file(target_, cache_suffix)).owner, guest_uid);

    maker.release(1);
    EXPECT_EQ(maker.scan(), "FFF");
    EXPECT_EQ(guest.scan(), "FFF");
    // The maker's scan found the guest's record for the target, so the only open of the target is
    // still the guest's query.
    EXPECT_EQ(opens(target_), 1u) << "the maker used the guest's record";
    EXPECT_EQ(opens(neighbour_), 2u) << "the maker's own, then its query; the guest used the maker's record";

    ASSERT_EQ(maker.own(0), 'y');
    // Ownership passes back and forth: each user must see the other's hold as occupied and get the
    // "already occupied" refusal, not another error.
    EXPECT_EQ(guest.probe(0), 'o');
    EXPECT_EQ(guest.own(0), 'b');
    EXPECT_EQ(guest.scan(), "OFF");
    maker.release(0);
    ASSERT_EQ(guest.own(0), 'y');
    EXPECT_EQ(maker.probe(0), 'o');
    EXPECT_EQ(maker.own(0), 'b');
    guest.release(0);
    EXPECT_EQ(maker.probe(0), 'f');

    for (auto const& entry : fs::directory_iterator(tmpdir_.lock_directory())) {
        // Every lock file has to be 0666 so that the other user can open it, even though both
        // actors run with umask 077.
        EXPECT_EQ(snapshot(entry.path()).mode & 07777, 0666u) << entry.path() << " despite umask 077";
    }
}

INSTANTIATE_TEST_SUITE_P(Makers, SharedBetweenUsers,
                         testing::Values(Sharing{"RootFirst", false}, Sharing{"NobodyFirstInRootsDirectory", true}),
                         [](auto const& test_case) { return std::string(test_case.param.name); });

// --- cleaning a directory that users share ------------------------------------

// Another user's clean removes its own unused files and skips root's, however
// old, without a failure: in the sticky directory it may not remove them.
TEST_F(HostileUser, CleanSkipsOtherUsersFilesAndRemovesItsOwn) {
    make_lock_directory_as_root();
    // Root's scan makes two files per device, an ownership file and a cache record, four in all,
    // each then made old.
    ASSERT_EQ(letters(scan_devices({plugin_})), "FF");
    std::vector<std::pair<fs::path, hostile::Snapshot>> roots;
    for (auto const& entry : fs::directory_iterator(tmpdir_.lock_directory())) {
        make_old(entry.path());
        roots.emplace_back(entry.path(), snapshot(entry.path()));
    }
    ASSERT_EQ(roots.size(), 4u);
    // nobody's probe below is expected to leave this ownership file behind, as the one unused file
    // that nobody owns.
    auto const own = tmpdir_.lock_directory() / "device_abc.occupied";

    EXPECT_EQ(run_as_nobody([&] {
                  if (detail::is_device_occupied("device_abc")) {
                      return 1;
                  }
                  make_old(own);
                  // Zero means that every file counts as unused, whatever its age.
                  auto const summary = clean_lock_directory({.unused_for = std::chrono::seconds(0)});
                  // It should remove only its own file, and count root's four as other users'
                  // files, not as kept files or failures.
                  bool const as_expected = summary.removed == 1 && summary.kept == 0 &&
                                           summary.other_users == 4 && summary.failures.empty();
                  return as_expected ? 0 : 2;
              }),
              0);

    EXPECT_FALSE(fs::exists(own));
    for (auto const& [path, before] : roots) {
        EXPECT_EQ(snapshot(path), before) << path;
    }
}

}  // namespace
}  // namespace zelm
