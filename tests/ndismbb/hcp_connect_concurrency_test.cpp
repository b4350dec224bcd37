// The connection meeting other work: surprise removal while the main thread waits for the current
// settings.
#include <atomic>
#include <thread>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

std::vector<uint8_t> ActivateRecord()
{
    std::vector<uint8_t> b = OneFieldRecord(SET_CONTEXT_SIZE, SET_CONTEXT_CONNECTION_ID, 7);
    b[2] = (uint8_t)(SET_CONTEXT_SIZE & 0xFF);
    b[3] = (uint8_t)(SET_CONTEXT_SIZE >> 8);
    PutU32At(b, SET_CONTEXT_COMMAND, 1);
    return b;
}

class ConnectRace : public WwanSetTest {};

TEST_F(ConnectRace, SurpriseRemovalWhileTheSettingsAreAwaitedEndsWithinTheirWait)
{
    adapter_->RawIp = 1;
    Device().IgnoreMessage(hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS);
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, ActivateRecord(), 0xA7);
    ASSERT_EQ(PayloadU32(p, WWAN_STATUS_OFFSET), (ULONG)NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& c : Device().Received()) {
            if (c.frame.service == hcp::kServiceWds && c.frame.messageId == HCP_WDS_GET_CURRENT_SETTINGS) {
                return true;
            }
        }
        return false;
    }));
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
        removed.store(true);
    });
    bool ended = AdvanceUntil([&] { return removed.load(); }, 100, 60);
    AdvanceUntil([&] { return removed.load(); }, 1000, 120);   // lets a longer wait end before the join
    removal.join();
    EXPECT_TRUE(ended) << "surprise removal waited longer than the settings wait";
    EXPECT_EQ(adapter_->Ipv4Address, 0u);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
    UnloadDriver();
}

} // namespace
} // namespace kelo::test
