// The OID path under real concurrency: requests, cancels, failing sends and failing answers at once; at
// most three service frames are ever unanswered and every request is answered exactly once.
#include <atomic>
#include <random>
#include <thread>

#include "hcp_fixture.h"

namespace kelo::test {
namespace {

using HcpStressTest = HcpTest;

TEST_F(HcpStressTest, EveryRequestIsAnsweredOnceWithinTheCreditLimit)
{
    constexpr int kRounds = 4;
    constexpr int kPerRound = 24;
    const NDIS_OID oids[] = {OID_GEN_LINK_SPEED, OID_GEN_LINK_STATE, OID_WWAN_DEVICE_CAPS};
    std::atomic<bool> done{false};
    std::atomic<LONG> worst{0};
    std::atomic<uintptr_t> lastId{0};

    Device().FailMessage(sim::hcp::kServiceWds, 0x23, sim::hcp::kErrorInternal, 10);
    std::thread watcher([&] {
        while (!done) {
            LONG now = Counts(adapter_).MessagesInFlight;
            LONG seen = worst.load();
            while (now > seen && !worst.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
        }
    });
    std::thread canceller([&] {
        std::mt19937 random(7);
        while (!done) {
            uintptr_t last = lastId.load();
            if (last > 0) {
                ndis::CancelOidRequest(id_, (PVOID)(1 + random() % last));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread flaky([&] {
        bool failing = false;
        while (!done) {
            failing = !failing;
            fake_transport::SetSendStatus(transport_, failing ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
        fake_transport::SetSendStatus(transport_, STATUS_SUCCESS);
    });

    std::vector<std::unique_ptr<OidCall>> calls;
    size_t capsRequests = 0;
    for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < kPerRound; i++) {
            uintptr_t id = calls.size() + 1;
            NDIS_OID oid = oids[(round + i) % 3];
            calls.push_back(std::make_unique<OidCall>(NdisRequestQueryInformation, oid, sizeof(NDIS_LINK_STATE), id));
            NDIS_STATUS status = Send(*calls.back());
            lastId = id;
            // All slots busy is a refusal with a failure status; anything else is answered later.
            if (status == NDIS_STATUS_INDICATION_REQUIRED) {
                EXPECT_EQ(oid, (NDIS_OID)OID_WWAN_DEVICE_CAPS);
                capsRequests++;
            } else {
                EXPECT_TRUE(status == NDIS_STATUS_PENDING || status == NDIS_STATUS_SUCCESS ||
                            status == NDIS_STATUS_RESOURCES)
                    << std::hex << status;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    watcher.join();
    canceller.join();
    flaky.join();

    ASSERT_TRUE(Eventually([&] { return ndis::PendingOids(id_) == 0u && Counts(adapter_).SlotsInUse == 0; }));
    // NDIS queues requests while one is at the miniport: a queued capabilities query is answered by
    // indication once it reaches the miniport, and its caller learns that as the request's completion.
    for (const auto& completion : ndis::OidCompletions(id_)) {
        capsRequests += completion.status == NDIS_STATUS_INDICATION_REQUIRED;
    }
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == capsRequests; }));
    Settle();
    EXPECT_EQ(IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size(), capsRequests);
    EXPECT_LE(worst.load(), MP_MAX_SEND_CREDITS);
    EXPECT_EQ(Counts(adapter_).OidTrackers, 0);
}

} // namespace
} // namespace kelo::test
