// Waiting for a device another process owns: the next waiter gets it when
// it is released, waiters are served in the order they came, across real
// processes, and a wait ends with the holder's error at its time-out or
// with WaitCancelledError when cancelled. The queue's files follow the
// documented names, which the tests use to know that a waiter has queued.
#include <zelm/managed_device.hpp>
#include <zelm/owner.hpp>
#include <zelm/wait.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string const waited_for = R"({"model":"m","serial":"W1"})";

class Waiting : public ::testing::Test {
protected:
    void SetUp() override {
        plugin_ = zelm::test::install_test_plugin(plugins_.path(), "waiting_manager.so", json::object());
        manager_ = zelm::get_device_manager(plugin_);
        lock_id_ = zelm::detail::make_lock_id(manager_->get_path(), json::parse(waited_for));
    }

    // A process that owns the device until told to let go (send()).
    std::unique_ptr<zelm::test::ChildProcess> holder() {
        auto child = std::make_unique<zelm::test::ChildProcess>([this](zelm::test::ChildProcess& self) {
            auto const device = manager_->open_managed_device(waited_for);
            self.send();
            self.receive();
            return 0;
        });
        EXPECT_EQ(child->receive(), '.') << "the holder could not own the device";
        return child;
    }

    // A process that waits for the device, writes `name` to the order file
    // once it owns it, holds it a moment and exits.
    std::unique_ptr<zelm::test::ChildProcess> waiter(std::string const& name) {
        return std::make_unique<zelm::test::ChildProcess>([this, name](zelm::test::ChildProcess&) {
            auto const device = manager_->open_managed_device(waited_for, 30s);
            std::ofstream(order_file(), std::ios::app) << name << '\n';
            std::this_thread::sleep_for(10ms);
            return 0;
        });
    }

    fs::path order_file() const { return tmpdir_.path() / "order"; }

    fs::path ticket(int number) const {
        return tmpdir_.lock_directory() / (lock_id_ + ".ticket-" + std::to_string(number));
    }

    // Waits (bounded) until the waiter with ticket `number` has queued.
    void await_ticket(int number) const {
        for (auto const end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (fs::exists(ticket(number))) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "no waiter queued with ticket " << number;
    }

    std::vector<fs::path> tickets_left() const {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(tmpdir_.lock_directory())) {
            if (entry.path().filename().native().find(".ticket-") != std::string::npos) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    std::vector<std::string> order() const {
        std::vector<std::string> names;
        std::ifstream in(order_file());
        for (std::string line; std::getline(in, line);) {
            names.push_back(line);
        }
        return names;
    }

    zelm::test::ScopedTmpdir tmpdir_;
    zelm::test::TempDir plugins_;
    fs::path plugin_;
    std::shared_ptr<zelm::DeviceManager> manager_;
    std::string lock_id_;
};

TEST_F(Waiting, AFreeDeviceIsOwnedAtOnceAndLeavesNoTicket) {
    auto const device = manager_->open_managed_device(waited_for, 0ms);
    EXPECT_THROW(manager_->open_managed_device(waited_for), zelm::DeviceOccupiedError);
    EXPECT_TRUE(tickets_left().empty());
}

TEST_F(Waiting, WaitersAreServedInTheOrderTheyCame) {
    auto const held = holder();
    std::vector<std::unique_ptr<zelm::test::ChildProcess>> waiters;
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(waiter("waiter" + std::to_string(i)));
        expected.push_back("waiter" + std::to_string(i));
        await_ticket(i);
    }
    held->send();
    EXPECT_EQ(held->wait(), 0);
    for (auto& waiting : waiters) {
        EXPECT_EQ(waiting->wait_for(20s), 0);
    }
    EXPECT_EQ(order(), expected);
    EXPECT_TRUE(tickets_left().empty()) << "a served waiter left its ticket";
}

TEST_F(Waiting, AWaiterKilledInTheQueueIsSkipped) {
    auto const held = holder();
    auto first = waiter("first");
    await_ticket(0);
    auto killed = waiter("killed");
    await_ticket(1);
    auto last = waiter("last");
    await_ticket(2);
    killed->kill(SIGKILL);
    EXPECT_EQ(killed->wait(), 128 + SIGKILL);
    held->send();
    EXPECT_EQ(first->wait_for(20s), 0);
    EXPECT_EQ(last->wait_for(20s), 0);
    EXPECT_EQ(order(), (std::vector<std::string>{"first", "last"}));
    // The dead waiter's ticket stays for zelm clean; nothing else does.
    EXPECT_EQ(tickets_left(), std::vector<fs::path>{ticket(1)});
}

TEST_F(Waiting, TimesOutWithTheHoldersErrorAndLeavesTheQueue) {
    auto const held = holder();
    try {
        manager_->open_managed_device(waited_for, 50ms);
        FAIL() << "the device was owned while another process holds it";
    } catch (zelm::DeviceOccupiedError const& error) {
        ASSERT_TRUE(error.owner().has_value());
        EXPECT_EQ(error.owner()->pid, held->pid());
    }
    EXPECT_TRUE(tickets_left().empty());
    // The next waiter is not kept waiting by the one that left.
    auto next = waiter("next");
    await_ticket(1);
    held->send();
    EXPECT_EQ(next->wait_for(20s), 0);
    EXPECT_EQ(order(), std::vector<std::string>{"next"});
}

TEST_F(Waiting, ACancelledWaitThrowsAndLeavesTheQueue) {
    auto const held = holder();
    zelm::WaitCancellation const cancellation;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancellation.cancel();
    });
    EXPECT_THROW(manager_->open_managed_device(waited_for, 60s, &cancellation), zelm::WaitCancelledError);
    EXPECT_TRUE(cancellation.cancelled());
    EXPECT_TRUE(tickets_left().empty());
    // Cancelled stays cancelled, even for a device that is free.
    held->send();
    EXPECT_EQ(held->wait(), 0);
    EXPECT_THROW(manager_->open_managed_device(waited_for, 60s, &cancellation), zelm::WaitCancelledError);
    EXPECT_NO_THROW(manager_->open_managed_device(waited_for, 60s));
}

TEST_F(Waiting, AHostsDescriptorCancelsWhenReadable) {
    auto const held = holder();
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    zelm::WaitCancellation const cancellation(ends[0]);
    std::jthread writer([&] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(ends[1], "x", 1), 1);
    });
    EXPECT_THROW(manager_->open_managed_device(waited_for, 60s, &cancellation), zelm::WaitCancelledError);
    writer.join();
    ::close(ends[0]);
    ::close(ends[1]);
}

// A process forked by a waiter inherits its ticket's descriptor: once the
// waiter has left, the child must not keep the next waiter behind.
TEST_F(Waiting, AForkedChildOfAWaiterDoesNotHoldItsPlace) {
    auto const held = holder();
    zelm::WaitCancellation const cancellation;
    std::optional<zelm::test::ChildProcess> forked;
    std::jthread waiting([&] {
        EXPECT_THROW(manager_->open_managed_device(waited_for, 60s, &cancellation), zelm::WaitCancelledError);
    });
    await_ticket(0);
    forked.emplace([](zelm::test::ChildProcess& self) {
        self.receive();  // lives, with the inherited descriptors, until told
        return 0;
    });
    cancellation.cancel();
    waiting.join();
    auto next = waiter("next");
    await_ticket(1);
    held->send();
    EXPECT_EQ(next->wait_for(20s), 0);
    EXPECT_EQ(order(), std::vector<std::string>{"next"});
    forked->send();
    EXPECT_EQ(forked->wait(), 0);
}

}  // namespace
