// Cleaning the lock directory: old files that nobody holds go; files held by
// another process (its owner, a scan's shared hold, a query), recent files
// and everything that is not a lock file stay untouched.
#include <zelm/clean.hpp>
#include <zelm/lock.hpp>

#include "locking/lock_directory.hpp"
#include "locking/ownership_probe.hpp"
#include "locking/query_lock.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelm::CleanSummary;
using zelm::clean_lock_directory;
using zelm::test::ChildProcess;

// Every lock identity in these tests comes from this one manager path, so devices differ only by
// the serial that lock_id builds.
constexpr char const* cleaner_manager_path = "/test/clean_manager.so";

// Each device number gives its own serial, so device 0 and device 1 get distinct lock file names
// in the same directory.
std::string lock_id(int device) {
    return zelm::detail::make_lock_id(cleaner_manager_path, {{"serial", "CLEAN-" + std::to_string(device)}});
}

// lstat reads the link itself rather than what it points to. The tests compare inodes before and
// after cleaning to show that a file was neither removed nor recreated.
ino_t inode_of_link(fs::path const& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Sets both access and modification time to two days back. AT_SYMLINK_NOFOLLOW dates a symbolic
// link itself and leaves its target alone.
void make_old(fs::path const& path) {
    struct timespec const two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Cleaning : public ::testing::Test {
protected:
    void SetUp() override {
        // The later counts assume that nothing holds device 0, so every test stops here if it
        // already looks held.
        ASSERT_FALSE(zelm::detail::is_device_occupied(lock_id(0)));  // creates the directory
    }

    fs::path file(int device, std::string_view suffix) const {
        return tmpdir_.lock_directory() / zelm::detail::lock_file_name(lock_id(device), suffix);
    }
    // A lock file as the library leaves it, last used two days ago.
    fs::path old_file(int device, std::string_view suffix) const {
        auto const path = file(device, suffix);
        // Query files get an empty JSON object as their body; ownership files stay empty.
        std::ofstream{path} << (suffix == zelm::detail::query_file_suffix ? "{}" : "");
        make_old(path);
        return path;
    }

    zelm::test::ScopedTmpdir tmpdir_;
};

// other_users is expected to be zero throughout. Each failure the cleaner reports becomes its own
// test failure with the file and reason, instead of only a mismatched count.
void expect_counts(CleanSummary const& summary, std::size_t removed, std::size_t kept) {
    EXPECT_EQ(summary.removed, removed);
    EXPECT_EQ(summary.kept, kept);
    EXPECT_EQ(summary.other_users, 0U);
    for (auto const& failure : summary.failures) {
        ADD_FAILURE() << failure.file << ": " << failure.reason;
    }
}

TEST_F(Cleaning, RemovesOldFilesThatNobodyHoldsAndTheDeviceStaysUsable) {
    auto const occupied = old_file(0, zelm::detail::ownership_file_suffix);
    auto const query = old_file(0, zelm::detail::query_file_suffix);

    // Two old files that nobody holds, one ownership file and one query file, so both count as
    // removed.
    expect_counts(clean_lock_directory(), 2, 0);

    EXPECT_FALSE(fs::exists(occupied));
    EXPECT_FALSE(fs::exists(query));
    // Taking device 0 after its file was deleted still succeeds, so removal does not leave the
    // device unusable.
    auto const lock = zelm::detail::OwnershipLock(lock_id(0), true);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(fs::exists(occupied)) << "taking the device again creates its file";
}

TEST_F(Cleaning, KeepsRecentFilesAndADryRunRemovesNothing) {
    auto const occupied = file(0, zelm::detail::ownership_file_suffix);  // created just now by SetUp
    auto const query = old_file(1, zelm::detail::query_file_suffix);

    // With the default age, the two-day-old query file of device 1 goes and the fresh ownership
    // file of device 0 stays.
    expect_counts(clean_lock_directory(), 1, 1);
    EXPECT_TRUE(fs::exists(occupied));
    EXPECT_FALSE(fs::exists(query));

    // With unused_for at zero, every unheld file is old enough. The dry run counts the file as
    // removed but leaves it, and the next call really removes it.
    expect_counts(clean_lock_directory({.unused_for = 0s, .dry_run = true}), 1, 0);
    EXPECT_TRUE(fs::exists(occupied));
    expect_counts(clean_lock_directory({.unused_for = 0s}), 1, 0);
    EXPECT_FALSE(fs::exists(occupied));
}

TEST_F(Cleaning, AnAcquisitionMarksTheOwnershipFileUsed) {
    auto const occupied = old_file(0, zelm::detail::ownership_file_suffix);
    { zelm::detail::OwnershipLock const owned(lock_id(0), true); }
    expect_counts(clean_lock_directory(), 0, 1);
    EXPECT_TRUE(fs::exists(occupied));
}

// Each way another process holds a lock file keeps it, however old; once the
// holder has let go the file goes.
TEST_F(Cleaning, KeepsFilesThatAnotherProcessHolds) {
    using zelm::detail::LockDirectory;
    // hold runs in the child and returns its lock as shared_ptr<void>, so the three lock types
    // share one signature; a null result means the hold failed.
    struct Case {
        char const* holder;
        std::string_view suffix;
        std::function<std::shared_ptr<void>()> hold;
    };
    std::vector<Case> const cases{
        {"owner", zelm::detail::ownership_file_suffix,
         [] { return std::make_shared<zelm::detail::OwnershipLock>(lock_id(0), true); }},
        {"scan's shared hold", zelm::detail::ownership_file_suffix,
         [] {
             auto hold = zelm::detail::FreeDeviceHold::take(lock_id(0), LockDirectory::open());
             // An empty result from take becomes nullptr. The child then sends 'x', and the
             // assertion on the reply stops the case.
             return hold ? std::make_shared<zelm::detail::FreeDeviceHold>(std::move(*hold)) : nullptr;
         }},
        {"query", zelm::detail::query_file_suffix,
         [] { return std::make_shared<zelm::detail::InterprocessLock>(lock_id(0)); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.holder);
        // Clears the directory, including SetUp's file, so each case starts with exactly its two
        // files.
        for (auto const& entry : fs::directory_iterator(tmpdir_.lock_directory())) {
            fs::remove(entry.path());
        }
        // path is the file the child holds; unheld is the same kind of file for device 1, which
        // nobody holds.
        auto const path = old_file(0, c.suffix);
        auto const unheld = old_file(1, c.suffix);
        ChildProcess holder([&](ChildProcess& self) {
            auto const held = c.hold();
            make_old(path);  // an owner marks the file used; only the lock is to keep it here
            self.send(held ? 'h' : 'x');
            self.receive();
            return 0;
        });
        // Waits until the child really holds the lock before cleaning.
        ASSERT_EQ(holder.receive(), 'h');
        auto const inode = inode_of_link(path);

        // Even with no minimum age, the unheld file is removed and the held file is kept.
        expect_counts(clean_lock_directory({.unused_for = 0s}), 1, 1);
        EXPECT_FALSE(fs::exists(unheld));
        ASSERT_TRUE(fs::exists(path));
        // An unchanged inode shows the held file was not deleted and recreated.
        EXPECT_EQ(inode_of_link(path), inode);

        // Lets the child release and exit, after which the same clean removes the file.
        holder.send();
        EXPECT_EQ(holder.wait(), 0);
        expect_counts(clean_lock_directory({.unused_for = 0s}), 1, 0);
        EXPECT_FALSE(fs::exists(path));
    }
}

// What is not a lock file of the library is neither opened nor removed nor
// counted, however old: a link (even to an old lock file elsewhere), a
// directory, a FIFO, a file with a second link, and names that are not a lock
// identity and a suffix.
TEST_F(Cleaning, LeavesEverythingButLockFilesUntouched) {
    zelm::test::TempDir const elsewhere;
    auto const target = elsewhere.path() / "target.lock";
    std::ofstream{target} << "keep";
    make_old(target);
    auto const directory = tmpdir_.lock_directory();
    // Drops device 0's file from SetUp so that the directory holds only entries that are not lock
    // files.
    fs::remove(file(0, zelm::detail::ownership_file_suffix));

    fs::create_symlink(target, file(1, zelm::detail::query_file_suffix));
    fs::create_directory(file(2, zelm::detail::query_file_suffix));
    ASSERT_EQ(mkfifo(file(3, zelm::detail::ownership_file_suffix).c_str(), 0666), 0);
    auto const linked = old_file(4, zelm::detail::query_file_suffix);
    // A second name gives this old, valid-looking query file a link count of two.
    fs::create_hard_link(linked, elsewhere.path() / "second link");
    std::vector<fs::path> const other_names{
        directory / "notes.txt",
        directory / (lock_id(5) + ".lock.bak"),
        directory / (lock_id(5) + ".other"),
        directory / "device_.lock",
        directory / "device_0a.lock",                // a leading zero
        directory / "device_ABC.occupied",           // upper case
        directory / "device_123456789abcdef01.lock", // more than 64 bits
        directory / "prefix_device_1.lock",
    };
    for (auto const& name : other_names) {
        std::ofstream{name} << "keep";
        make_old(name);
    }
    // These are dated after creation, so their age is not what spares them.
    make_old(file(1, zelm::detail::query_file_suffix));
    make_old(file(2, zelm::detail::query_file_suffix));
    make_old(file(3, zelm::detail::ownership_file_suffix));

    // Records every entry's path and inode so that any removal or replacement can be detected
    // afterwards.
    std::vector<std::pair<fs::path, ino_t>> before;
    for (auto const& entry : fs::directory_iterator(directory)) {
        before.emplace_back(entry.path(), inode_of_link(entry.path()));
    }

    // Zero kept as well as zero removed: none of these entries is counted at all.
    expect_counts(clean_lock_directory({.unused_for = 0s}), 0, 0);

    for (auto const& [path, inode] : before) {
        // symlink_status makes the link count as existing by itself, whatever it points to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
        EXPECT_EQ(inode_of_link(path), inode) << path;
    }
    // The target's content is unchanged, so the cleaner did not write to it through the link.
    EXPECT_EQ(zelm::test::read_file(target), "keep");
}

TEST_F(Cleaning, MissingDirectoryIsNotCreated) {
    // Unlike SetUp's query, cleaning must not recreate the directory; it just reports nothing
    // done.
    fs::remove_all(tmpdir_.lock_directory());
    expect_counts(clean_lock_directory({.unused_for = 0s}), 0, 0);
    EXPECT_FALSE(fs::exists(tmpdir_.lock_directory()));
}

TEST_F(Cleaning, LinkAtTheDirectoryIsRefused) {
    zelm::test::TempDir const elsewhere;
    // The real directory is moved aside and its path becomes a link to it, so an old lock file is
    // reachable through the link.
    fs::rename(tmpdir_.lock_directory(), elsewhere.path() / "moved");
    auto const moved_file =
        elsewhere.path() / "moved" / zelm::detail::lock_file_name(lock_id(0), zelm::detail::ownership_file_suffix);
    make_old(moved_file);
    fs::create_directory_symlink(elsewhere.path() / "moved", tmpdir_.lock_directory());

    EXPECT_EQ(zelm::test::runtime_error_of([] { clean_lock_directory({.unused_for = 0s}); }),
              "Cannot clean: lock directory " + tmpdir_.lock_directory().native() + " is a symbolic link");
    // The refusal happens before any file is touched.
    EXPECT_TRUE(fs::exists(moved_file));
}

TEST_F(Cleaning, UnsafeDirectoryIsRefusedAsForLocking) {
    // Changing a directory's owner needs root, so without it the test is skipped.
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the directory to another user needs root";
    }
    auto const query = old_file(0, zelm::detail::query_file_suffix);
    // Gives the directory to another uid. The cleaner then refuses with the same not-safe message
    // that locking gives, and the old query file survives.
    ASSERT_EQ(chown(tmpdir_.lock_directory().c_str(), 65534, 65534), 0);
    auto const message = zelm::test::runtime_error_of([] { clean_lock_directory({.unused_for = 0s}); });
    EXPECT_TRUE(message.starts_with("Lock directory " + tmpdir_.lock_directory().native() +
                                    " is not safe: owned by uid 65534"))
        << message;
    EXPECT_TRUE(fs::exists(query));
}

}  // namespace
