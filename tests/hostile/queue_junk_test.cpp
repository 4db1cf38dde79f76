// What another local user (`nobody`, for real) may plant in a device's
// queue of waiters: junk in the ticket counter, files, FIFOs and links at
// ticket names, tickets it holds. None of it may make a waiter follow a
// link, hang or own a device that is not free; at most it changes the order
// of service, or (a ticket held for ever) keeps waiters waiting until their
// time-out, as holding the device itself would.
#include "second_user.hpp"

#include <zelm/zelm.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace zelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Junk {
    char const* name;
    // Run as nobody in the lock directory, `id` being the device's identity.
    std::function<bool(fs::path const& directory, std::string const& id, fs::path const& secret)> plant;
    // What a waiting acquisition of the free device then meets: empty when it
    // owns the device, else the start of its error's message after the
    // directory's path.
    std::string refusal;
};

void PrintTo(Junk const& junk, std::ostream* out) { *out << junk.name; }

bool write_as_file(fs::path const& path, std::string const& content) {
    std::ofstream(path) << content;
    return chmod(path.c_str(), 0666) == 0;
}

class QueueJunk : public testing::TestWithParam<Junk> {
protected:
    void SetUp() override {
        if (auto const reason = hostile::second_user_unavailable()) {
            GTEST_SKIP() << *reason;
        }
        chmod(tmpdir_.path().c_str(), 01777);
        chmod(plugins_.path().c_str(), 0755);
        plugin_ = test::install_test_plugin(plugins_.path(), "junk_manager.so", {{"devices", {device_}}});
        // Root makes the lock directory, as the shipped tmpfiles.d snippet does.
        ASSERT_TRUE(fs::create_directory(tmpdir_.lock_directory()));
        ASSERT_EQ(chmod(tmpdir_.lock_directory().c_str(), 01777), 0);
        std::ofstream(secret_) << "root's own";
        chmod(secret_.c_str(), 0600);
    }

    std::shared_ptr<DeviceManager> manager() const { return get_device_manager(plugin_); }
    std::string id() const { return detail::make_lock_id(manager()->get_path(), device_); }

    test::ScopedTmpdir tmpdir_;
    test::TempDir plugins_;
    test::TempDir root_private_;
    fs::path const secret_ = root_private_.path() / "secret";
    json const device_ = {{"serial", "junk"}};
    fs::path plugin_;
};

TEST_P(QueueJunk, NeitherFollowedNorHangsNorOwnsWhatIsNotFree) {
    auto const& junk = GetParam();
    auto const directory = tmpdir_.lock_directory();
    ASSERT_EQ(hostile::run_as_nobody([&] { return junk.plant(directory, id(), secret_) ? 0 : 1; }), 0);
    auto const secret_before = hostile::snapshot(secret_);

    auto const message = test::runtime_error_of([&] { manager()->open_managed_device(device_.dump(), 5s); });
    if (junk.refusal.empty()) {
        EXPECT_EQ(message, "") << "the free device was not owned";
    } else {
        EXPECT_TRUE(message.starts_with("Cannot open device lock file: " + directory.native() + "/" + id() +
                                        junk.refusal))
            << message;
    }
    EXPECT_EQ(hostile::snapshot(secret_), secret_before);
    // Whatever stays in the queue, a waiter that comes next is served too.
    if (junk.refusal.empty()) {
        EXPECT_NO_THROW(manager()->open_managed_device(device_.dump(), 5s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, QueueJunk,
    testing::Values(
        Junk{"CounterNotANumber",
             [](auto const& dir, auto const& id, auto const&) { return write_as_file(dir / (id + ".queue"), "many"); },
             ""},
        Junk{"CounterAtTheLargestNumber",
             [](auto const& dir, auto const& id, auto const&) {
                 return write_as_file(dir / (id + ".queue"), "18446744073709551615\n");
             },
             ""},
        Junk{"CounterOf64KiB",
             [](auto const& dir, auto const& id, auto const&) {
                 return write_as_file(dir / (id + ".queue"), std::string(65536, '9'));
             },
             ""},
        Junk{"TicketFileAtTheNextNumber",
             [](auto const& dir, auto const& id, auto const&) {
                 return write_as_file(dir / (id + ".queue"), "3") && write_as_file(dir / (id + ".ticket-3"), "");
             },
             ""},
        Junk{"FifoAtTheNextNumber",
             [](auto const& dir, auto const& id, auto const&) {
                 return write_as_file(dir / (id + ".queue"), "0") &&
                        mkfifo((dir / (id + ".ticket-0")).c_str(), 0666) == 0;
             },
             ""},
        Junk{"LinkAtTheNextNumber",
             [](auto const& dir, auto const& id, auto const& secret) {
                 return write_as_file(dir / (id + ".queue"), "0") &&
                        symlink(secret.c_str(), (dir / (id + ".ticket-0")).c_str()) == 0;
             },
             ""},
        Junk{"EarlierTicketsOfWaitersGone",
             [](auto const& dir, auto const& id, auto const&) {
                 return write_as_file(dir / (id + ".queue"), "9") && write_as_file(dir / (id + ".ticket-8"), "") &&
                        write_as_file(dir / (id + ".ticket-2"), "") && mkfifo((dir / (id + ".ticket-5")).c_str(), 0666) == 0;
             },
             ""},
        Junk{"FifoAtTheCounter",
             [](auto const& dir, auto const& id, auto const&) { return mkfifo((dir / (id + ".queue")).c_str(), 0666) == 0; },
             ".queue: is not a regular file"},
        Junk{"LinkAtTheCounter",
             [](auto const& dir, auto const& id, auto const& secret) {
                 return symlink(secret.c_str(), (dir / (id + ".queue")).c_str()) == 0;
             },
             ".queue: is a symbolic link"}),
    [](auto const& param_info) { return std::string(param_info.param.name); });

// A ticket that another user holds before ours keeps us waiting while it is
// held, free device or not: the order of service is all it can change.
TEST_F(QueueJunk, AnEarlierTicketHeldByAnotherUserOnlyDelaysTheWaiter) {
    auto const directory = tmpdir_.lock_directory();
    auto const ticket = directory / (id() + ".ticket-0");
    test::ChildProcess holder([&](test::ChildProcess& self) {
        if (!hostile::become_nobody() || !write_as_file(directory / (id() + ".queue"), "1")) {
            return 1;
        }
        int const fd = ::open(ticket.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return 1;
        }
        self.send();
        self.receive();
        return 0;
    });
    ASSERT_EQ(holder.receive(), '.');
    EXPECT_THROW(manager()->open_managed_device(device_.dump(), 100ms), DeviceOccupiedError);
    EXPECT_NO_THROW(manager()->open_managed_device(device_.dump())) << "the device itself is free";
    holder.send();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_NO_THROW(manager()->open_managed_device(device_.dump(), 5s));
}

}  // namespace
}  // namespace zelm
