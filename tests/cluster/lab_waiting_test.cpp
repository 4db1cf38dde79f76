// Waiting for a lab-wide device: the waiters of every host queue in the
// cluster and are served in the order they came, a waiter that dies leaves
// the queue with its lease, and a wait ends with the holder's error at its
// time-out or with WaitCancelledError, leaving the queue either way. Each
// host is a lab_host process with a host id and a TMPDIR of its own.
#include "lab_test_support.hpp"

#include <zelm/cluster.hpp>
#include <zelm/managed_device.hpp>
#include <zelm/wait.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace zelm::cluster_test {
namespace {

using namespace std::chrono_literals;

constexpr char const* waiters_prefix = "/zelm/waiters/";

class LabWaiting : public LabTest {
protected:
    std::string endpoints() const { return cluster_.endpoint_list(); }

    // How many waiters' keys the cluster holds, as etcdctl reads them.
    std::size_t waiters() const {
        std::istringstream keys(cluster_.etcdctl({"get", "--prefix", "--keys-only", waiters_prefix}));
        std::size_t count = 0;
        for (std::string line; std::getline(keys, line);) {
            count += line.empty() ? 0 : 1;
        }
        return count;
    }

    // Waits (bounded) until `count` waiters have queued.
    void await_waiters(std::size_t count) const {
        for (auto const end = std::chrono::steady_clock::now() + event_timeout;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
            if (waiters() == count) {
                return;
            }
        }
        FAIL() << "waiters queued: " << waiters() << ", not " << count;
    }

    // A host of its own, on a machine of its own.
    LabHost& host(std::string const& host_id, std::string const& action) {
        machines_.push_back(std::make_unique<test::TempDir>());
        hosts_.push_back(std::make_unique<LabHost>(machines_.back()->path(), endpoints(), host_id, action));
        return *hosts_.back();
    }

    void join_as(std::string const& host_id) {
        cluster::join(cluster_.endpoints(), {.host_id = host_id, .ttl = test_ttl});
    }

    EtcdCluster cluster_;
    std::vector<std::unique_ptr<test::TempDir>> machines_;
    std::vector<std::unique_ptr<LabHost>> hosts_;
};

std::string owned_by(LabHost const& host) { return "owned " + std::to_string(host.pid()); }

TEST_F(LabWaiting, WaitersOfEveryHostAreServedInTheOrderTheyCame) {
    auto& holder = host("holder", "hold");
    ASSERT_EQ(holder.next_line(), owned_by(holder));
    std::vector<LabHost*> waiting;
    for (auto const* name : {"host-b", "host-c", "host-d"}) {
        waiting.push_back(&host(name, "wait"));
        await_waiters(waiting.size());
    }
    auto* releasing = &holder;
    for (auto* const next : waiting) {
        releasing->program().signal(SIGTERM);
        EXPECT_EQ(releasing->program().wait_for(event_timeout), 0);
        ASSERT_EQ(next->next_line(), owned_by(*next));
        releasing = next;
    }
    EXPECT_EQ(waiters(), 0U) << "a served waiter left its key";
}

// A dead waiter's key goes with its lease, after which the next one is
// served; until then it keeps its place.
TEST_F(LabWaiting, AWaiterThatDiesLeavesTheQueueWithItsLease) {
    auto& holder = host("holder", "hold");
    ASSERT_EQ(holder.next_line(), owned_by(holder));
    auto& dying = host("host-b", "wait");
    await_waiters(1);
    auto& next = host("host-c", "wait");
    await_waiters(2);
    dying.program().signal(SIGKILL);
    EXPECT_EQ(dying.program().wait_for(event_timeout), 128 + SIGKILL);
    holder.program().signal(SIGTERM);
    EXPECT_EQ(next.next_line(), owned_by(next));
}

TEST_F(LabWaiting, ATimedOutWaitNamesTheHolderAndLeavesTheQueue) {
    auto& holder = host("holder", "hold");
    ASSERT_EQ(holder.next_line(), owned_by(holder));
    join_as("tester");
    try {
        manager().open_managed_device(lab_device, 200ms);
        FAIL() << "owned a device that another host holds";
    } catch (cluster::HeldElsewhereError const& error) {
        EXPECT_EQ(error.lab_owner().host, "holder");
        EXPECT_EQ(error.lab_owner().pid, holder.pid());
    }
    EXPECT_EQ(waiters(), 0U);
}

TEST_F(LabWaiting, ACancelledWaitThrowsAtOnceAndLeavesTheQueue) {
    auto& holder = host("holder", "hold");
    ASSERT_EQ(holder.next_line(), owned_by(holder));
    join_as("tester");
    WaitCancellation const cancellation;
    std::jthread canceller([&] {
        await_waiters(1);
        cancellation.cancel();
    });
    EXPECT_THROW(manager().open_managed_device(lab_device, 60s, &cancellation), WaitCancelledError);
    canceller.join();
    EXPECT_EQ(waiters(), 0U);
    // The holder still holds it, and a waiter that comes later is served.
    auto& next = host("host-c", "wait");
    await_waiters(1);
    holder.program().signal(SIGTERM);
    EXPECT_EQ(next.next_line(), owned_by(next));
}

}  // namespace
}  // namespace zelm::cluster_test
