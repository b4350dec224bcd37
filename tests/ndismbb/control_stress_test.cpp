// Several clients open, allocate, write, read, cancel and close on the control device while the adapter is
// surprise-removed and halted; every request ends once, nothing leaks, and the sanitizers stay quiet.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_fixture.h"

namespace kelo::test {
namespace {

class ControlStressTest : public ControlDeviceTest {
protected:
    static void ClientRound(uint8_t service);
};

// One client's round; any outcome is allowed, but every request must end.
void ControlStressTest::ClientRound(uint8_t service)
{
    FilePtr main = Open(MainPath());
    if (main == nullptr) {
        return;
    }
    auto notify = main->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    if (Allocate(*main, service) == STATUS_SUCCESS) {
        FilePtr node = Open(NodePath(service));
        if (node != nullptr) {
            auto read = node->ReadAsync(256);
            auto write = node->WriteAsync(ServiceMessage(service, 7, 0x20));
            auto second = node->ReadAsync(256);
            second->Cancel();
            EXPECT_TRUE(write->Wait());
            EXPECT_TRUE(second->Wait());
            node->Close();
            EXPECT_TRUE(read->Wait());
        }
    }
    main->Close();
    EXPECT_TRUE(notify->Wait());
}

TEST_F(ControlStressTest, ClientsRacingSurpriseRemovalAndHaltEndEveryRequest)
{
    constexpr int kClients = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::mutex mutex;
    std::condition_variable progress;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        uint8_t service = i % 2 == 0 ? HCP_SVC_PDS : HCP_SVC_WDS;
        clients.emplace_back([&, service] {
            while (!stop.load()) {
                ClientRound(service);
                rounds.fetch_add(1);
                progress.notify_all();
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(progress.wait_for(lock, std::chrono::seconds(60), [&] { return rounds.load() >= 3 * kClients; }));
    }
    // Time passes while the removal and the halt run, as on a machine: the transport's dispatch thread may be
    // in its response-read retry (a 10 ms sleep after each failed read) when the removal reaches it.
    std::atomic<bool> halted{false};
    std::thread clockMover([&] {
        while (!halted.load()) {
            clock::AdvanceMs(1);
            std::this_thread::yield();
        }
    });
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    ndis::HaltAdapter(id_);
    halted = true;
    clockMover.join();
    int atHalt = rounds.load();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(progress.wait_for(lock, std::chrono::seconds(60), [&] { return rounds.load() >= atHalt + kClients; }));
    }
    stop.store(true);
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_TRUE(IsListEmpty(&gMp.UserClients));
}

TEST_F(ControlStressTest, ClosesRacingReadsAndDeliveriesOnOneNode)
{
    FilePtr main = OpenMain();
    ASSERT_NE(main, nullptr);
    for (int round = 0; round < 20; round++) {
        FilePtr node = OpenService(*main, HCP_SVC_PDS);
        ASSERT_NE(node, nullptr);
        uint8_t id = ClientIdOf(*node);
        std::vector<kernel::RequestPtr> reads;
        for (int i = 0; i < 4; i++) {
            reads.push_back(node->ReadAsync(64));
        }
        std::thread device([&] {
            for (int i = 0; i < 4; i++) {
                Wire().Inject(DeviceFrame(HCP_SVC_PDS, id, HCP_SVC_KIND_INDICATION, kPdsEventReport));
            }
        });
        std::thread canceller([&] { reads[1]->Cancel(); });
        node->Close();
        device.join();
        canceller.join();
        for (auto& r : reads) {
            ASSERT_TRUE(r->Wait());
        }
        Settle();
    }
}

} // namespace
} // namespace kelo::test
