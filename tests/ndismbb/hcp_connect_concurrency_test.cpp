// The connection meeting other work: surprise removal while the main thread waits for the current
// settings, the session dropped while the main thread's connected work pauses or while a connect-delay
// routine is about to run.
#include <atomic>
#include <thread>

#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

std::vector<uint8_t> ActivateRecord(uint32_t connectionId = 7)
{
    ContextRequest request;
    request.connectionId = connectionId;
    request.command = kActivate;
    return SetContextRecord(request);
}

class ConnectRace : public WwanSetTest {
protected:
    // The last context-state activation and link state raised on the adapter's own (0 when none).
    std::pair<ULONG, ULONG> LastContextAndLink()
    {
        std::pair<ULONG, ULONG> last{0u, 0u};
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == nullptr && i.code == NDIS_STATUS_WWAN_CONTEXT_STATE) {
                last.first = RecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload).ContextState.ActivationState;
            } else if (i.requestId == nullptr && i.code == NDIS_STATUS_LINK_STATE) {
                last.second = PayloadU32(i.payload, 4);
            }
        }
        return last;
    }

    // The medium as the adapter answers it: 1 disconnected, 0 connected.
    ULONG MediaDisconnected()
    {
        OidCall media(NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, sizeof(ULONG), 0xB0);
        EXPECT_EQ(Send(media), NDIS_STATUS_SUCCESS);
        return media.U32();
    }

    // After a drop's reports: a second connect is not refused for a context still counted active.
    void ExpectANewConnectIsTaken(uint32_t connectionId, uintptr_t id)
    {
        std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, ActivateRecord(connectionId), id);
        EXPECT_NE(StatusOf(p), (ULONG)WWAN_STATUS_MAX_ACTIVATED_CONTEXTS);
    }
};

// The drop is handled while the connected work (after the connect delay of a reconfiguration) sleeps:
// the work must not report the context activated or the link up once it wakes.
TEST_F(ConnectRace, SessionDroppedDuringTheConnectedWorkStaysReportedDown)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.reconfigureOnConnect = true; });
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, ActivateRecord(), 0xA8);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Counts(adapter_).ConnectDelayArmed, 1u);
    // The delay ends; the connected work clears the disconnected flag and sleeps before it reports (the settle
    // waits for the main thread to block in that sleep).
    kernel::AdvanceMsAndSettle(adapter_->ReconfigDelayMs);
    ASSERT_EQ(MediaDisconnected(), 0u) << "the connected work did not start";
    ndis::ClearIndications(id_);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.connected = false; });
    ASSERT_TRUE(Eventually([&] { return LastContextAndLink().second == (ULONG)MediaConnectStateDisconnected; }));
    Settle();
    kernel::AdvanceMsAndSettle(5);   // the connected work wakes
    EXPECT_EQ(LastContextAndLink(), std::make_pair(3u /* deactivated */, (ULONG)MediaConnectStateDisconnected));
    EXPECT_EQ(MediaDisconnected(), 1u);
    ExpectANewConnectIsTaken(8, 0xA9);
}

// A report of the dropped session meets a connect-delay routine that is about to run: the report waits for the
// routine outside the control lock (which the routine needs), and the drop is what stays reported.
TEST_F(ConnectRace, ReportWaitsForARunningConnectDelayRoutineAndTheDropStays)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.reconfigureOnConnect = true; });
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, ActivateRecord(), 0xAA);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Counts(adapter_).ConnectDelayArmed, 1u);
    const LONG armedWithDelay = Counts(adapter_).ArmedTimers;
    // The delay expires while its DPC waits for a processor: the timer has left the queue, its routine has
    // not run yet.
    TimerDpcHold delay(&adapter_->Timers[MpTimerConnectDelay].Timer);
    kernel::AdvanceMsAndSettle(adapter_->ReconfigDelayMs);
    ASSERT_TRUE(delay.Expired()) << "the connect delay did not expire";
    ndis::ClearIndications(id_);

    Device().UpdateConfig([](HcpDeviceConfig& c) { c.data.connected = false; });
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(&adapter_->TimerDoneEvent) == 1; }))
        << "the drop's report did not wait for the routine";
    EXPECT_EQ(LastContextAndLink().first, 0u) << "the drop was handled before the routine ran";
    ASSERT_TRUE(delay.Release());   // the routine runs on its DPC thread
    Settle();   // the drop's reports made; the connected work the routine started sleeps before it reports

    EXPECT_EQ(LastContextAndLink().first, 3u) << "the drop was not reported";
    kernel::AdvanceMsAndSettle(5);   // the connected work wakes
    EXPECT_EQ(LastContextAndLink(), std::make_pair(3u /* deactivated */, (ULONG)MediaConnectStateDisconnected));
    EXPECT_EQ(Counts(adapter_).ConnectDelayArmed, 0u);
    EXPECT_EQ(Counts(adapter_).ArmedTimers, armedWithDelay - 1) << "the delay gave its hold back once";
    EXPECT_EQ(MediaDisconnected(), 1u);
}

// A module that grants raw IP: the connected work asks for the current settings.
class RawIpConnectRace : public ConnectRace {
protected:
    void Configure(HcpDeviceConfig& config) override { config.linkProtocols = 0x2; }
};

TEST_F(RawIpConnectRace, SurpriseRemovalWhileTheSettingsAreAwaitedEndsWithinTheirWait)
{
    Device().IgnoreMessage(hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS);
    std::vector<uint8_t> p = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, ActivateRecord(), 0xA7);
    ASSERT_EQ(StatusOf(p), (ULONG)NDIS_STATUS_SUCCESS);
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
