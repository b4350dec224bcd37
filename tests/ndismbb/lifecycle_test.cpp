// Life events of a connected adapter: pause and restart as the platform runs them, cancel-send, surprise
// removal followed by halt, device power (D3 and D0) and the purge of what halt finds.
#include "datapath_fixture.h"
#include "hcp_fixture.h"

namespace kelo::test {
namespace {

class LifecycleTest : public DataPathTest {};

// A traffic counter as the adapter answers NDIS's statistics query.
ULONG64 Counter(ndis::AdapterId id, NDIS_OID oid)
{
    OidCall call(NdisRequestQueryInformation, oid, sizeof(ULONG64), 0x5C);
    NDIS_STATUS status = ndis::OidRequest(id, &call.request);
    if (status == NDIS_STATUS_PENDING) {
        status = ndis::WaitOidCompletion(id, &call.request).value_or(NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the query of OID 0x" << std::hex << oid << " failed";
    ULONG64 value = 0;
    std::memcpy(&value, call.Buffer(), call.request.DATA.QUERY_INFORMATION.BytesWritten == 8 ? 8 : 4);
    return value;
}

TEST_F(LifecycleTest, PauseWaitsForTheListsTheStackStillHolds)
{
    Connect();
    ndis::HoldReceives(id_, true);
    uint64_t received = ndis::ReceiveCount(id_);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 65)));
    ASSERT_TRUE(ndis::WaitReceives(id_, received + 2));
    EXPECT_EQ(ndis::PauseAdapter(id_), NDIS_STATUS_PENDING);
    EXPECT_EQ(ndis::State(id_), ndis::AdapterState::Pausing);
    EXPECT_EQ(Counts(adapter_).ItemsIndicated, 2);
    ndis::ReturnHeldReceives(id_);
    EXPECT_TRUE(ndis::WaitPaused(id_));
    EXPECT_EQ(Counts(adapter_).ItemsIndicated, 0);
    ndis::HoldReceives(id_, false);
    // While paused nothing is posted; a restart posts the returned items again.
    Settle();
    EXPECT_EQ(fake_transport::PendingDataReads(transport_), adapter_->MPMaxDataReceives - 2);
    EXPECT_EQ(ndis::RestartAdapter(id_), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return fake_transport::PendingDataReads(transport_) == adapter_->MPMaxDataReceives; }));
}

// A device that holds its writes (hung firmware, still enumerated) does not hold the pause: the writes in
// flight are cancelled, their list completes aborted and the pause ends; the next write after the restart goes.
TEST_F(LifecycleTest, PauseCancelsTheWritesTheDeviceHoldsAndEnds)
{
    Connect();
    fake_transport::HoldWrites(transport_, true);
    TestNbl nbl({UdpPacket(4, 64), UdpPacket(4, 65)});
    ndis::SendNetBufferLists(id_, nbl.List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 2; }));
    const NDIS_STATUS pause = ndis::PauseAdapter(id_);
    EXPECT_TRUE(pause == NDIS_STATUS_SUCCESS || pause == NDIS_STATUS_PENDING) << pause;
    EXPECT_TRUE(ndis::WaitPaused(id_)) << "the pause waited for the writes the device holds";
    EXPECT_EQ(nbl.Status(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(fake_transport::HeldWrites(transport_), 0u);
    EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
    EXPECT_EQ(Counts(adapter_).Traffic.SendErrors, 2u);
    fake_transport::HoldWrites(transport_, false);
    EXPECT_EQ(ndis::RestartAdapter(id_), NDIS_STATUS_SUCCESS);
    TestNbl after({UdpPacket(4, 66)});
    EXPECT_EQ(SendAndWait(after), NDIS_STATUS_SUCCESS);
}

// A halt (which pauses first) ends the same way while the device holds a write.
TEST_F(LifecycleTest, HaltEndsWhileTheDeviceHoldsAWrite)
{
    Connect();
    fake_transport::HoldWrites(transport_, true);
    TestNbl nbl({UdpPacket(4, 64)});
    ndis::SendNetBufferLists(id_, nbl.List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 1; }));
    ndis::HaltAdapter(id_);
    EXPECT_EQ(nbl.Status(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(ndis::Live().netBufferLists, 0u);
}

TEST_F(LifecycleTest, IdlePauseCompletesAtOnceAndAReceiveWhilePausedIsDropped)
{
    Connect();
    EXPECT_EQ(ndis::PauseAdapter(id_), NDIS_STATUS_SUCCESS);
    uint64_t received = ndis::ReceiveCount(id_);
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
    Settle();
    EXPECT_EQ(ndis::ReceiveCount(id_), received);
    EXPECT_EQ(Counter(id_, OID_GEN_RCV_ERROR), 1u) << "the receive while paused was not counted dropped";
    EXPECT_EQ(ndis::RestartAdapter(id_), NDIS_STATUS_SUCCESS);
}

// Lists the main thread has not started yet: cancel completes the ones with the id, at dispatch level. The
// lists wait while the main thread pauses in the connected work (the virtual clock holds it there).
TEST_F(LifecycleTest, CancelSendCompletesOnlyTheWaitingListsWithThatId)
{
    const size_t linksBefore = LinkUps();
    StartSession();
    ASSERT_TRUE(WaitMainInConnectedWork(adapter_));
    TestNbl first({UdpPacket(4, 64)});
    TestNbl kept({UdpPacket(4, 65)});
    TestNbl last({UdpPacket(4, 66)});
    first.SetCancelId((PVOID)0x77);
    kept.SetCancelId((PVOID)0x78);
    last.SetCancelId((PVOID)0x77);
    for (TestNbl* nbl : {&first, &kept, &last}) {
        ndis::SendNetBufferLists(id_, nbl->List());
    }
    ndis::CancelSends(id_, (PVOID)0x99, ndis::Irql::Dispatch);
    EXPECT_EQ(ndis::PendingSends(id_), 3u) << "an id no list carries completes nothing";
    ndis::CancelSends(id_, (PVOID)0x77, ndis::Irql::Dispatch);
    EXPECT_EQ(ndis::PendingSends(id_), 1u);
    EXPECT_EQ(first.Status(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(last.Status(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(Counter(id_, OID_GEN_XMIT_ERROR), 2u);
    ASSERT_TRUE(AdvanceUntil([&] { return LinkUps() > linksBefore; })) << "the link was not reported up";
    ASSERT_TRUE(Eventually([&] { return ndis::PendingSends(id_) == 0; })) << "the kept list was not sent";
    EXPECT_EQ(kept.Status(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(fake_transport::Writes(transport_).size(), 1u);
}

TEST_F(LifecycleTest, SurpriseRemovalFailsWhatWaitsAndLaterSendsAndHaltLeavesNothing)
{
    Connect();
    fake_transport::HoldWrites(transport_, true);
    TestNbl inFlight({UdpPacket(4, 64)});
    ndis::SendNetBufferLists(id_, inFlight.List());
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldWrites(transport_) == 1; }));
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(ReadAcquire(&adapter_->Flags) & MP_FLAG_SURPRISE_REMOVED, MP_FLAG_SURPRISE_REMOVED);
    TestNbl late({UdpPacket(4, 65)});
    ndis::SendNetBufferLists(id_, late.List());
    EXPECT_EQ(late.Status(), NDIS_STATUS_FAILURE) << "a send after removal completes at once";
    auto minors = fake_transport::PnpMinors(transport_);
    ASSERT_EQ(minors.size(), 1u);
    EXPECT_EQ(minors[0], IRP_MN_SURPRISE_REMOVAL);
    // The transport ended the write it held, cancelled, when it learnt of the removal: the list says so.
    EXPECT_EQ(inFlight.Status(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(Counts(adapter_).SendsOutstanding, 0);
    ndis::HaltAdapter(id_);
    EXPECT_EQ(ndis::Live().netBufferLists, 0u);
}

TEST_F(LifecycleTest, SurpriseRemovalAbortsTheOidWaitingForItsAnswer)
{
    Connect();
    Module(adapter_).HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, 5);
    ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return Module(adapter_).HeldResponses() > 0; }));
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(ndis::WaitOidCompletion(id_, &call.request), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    EXPECT_EQ(Counts(adapter_).SlotsAwaiting, 0u);
    Module(adapter_).ReleaseHeld();
}

// The OID of a slot still waiting for its answer completes as aborted and the slot is free again; the
// answer that comes later finds no slot.
TEST_F(LifecycleTest, AbortingAwaitingSlotsCompletesTheirOidsAndFreesThem)
{
    Module(adapter_).HoldResponses();
    OidCall call(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, 4, 6);
    ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return Module(adapter_).HeldResponses() > 0; }));
    MPAbortAwaitingSlots(adapter_);
    EXPECT_EQ(ndis::WaitOidCompletion(id_, &call.request), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    EXPECT_EQ(Counts(adapter_).SlotsFree, adapter_->MPMaxCtrlSends);
    Module(adapter_).ReleaseHeld();
    Settle();
    EXPECT_EQ(ndis::OidCompletionCount(id_), 1u);
}

// ---- device power: what a D3 notification does depends on whether the system sleeps
struct PowerCase {
    const char* name;
    ULONG systemState;
    size_t linkDowns;
    ULONG64 framesReceivedAfter;
};

class PowerTest : public DataPathTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, D3DropsClientIdsAndTakesTheLinkDownOnlyWhenTheSystemSleeps)
{
    const PowerCase& c = GetParam();
    Connect();
    ASSERT_TRUE(fake_transport::DeliverPacket(transport_, UdpPacket(4, 64)));
    ASSERT_TRUE(ndis::WaitReceives(id_, 1));
    Settle();
    ndis::ClearIndications(id_);
    ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, (SYSTEM_POWER_STATE)c.systemState),
              STATUS_SUCCESS);
    ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 4), STATUS_SUCCESS);
    size_t downs = 0;
    for (const auto& i : ndis::Indications(id_)) {
        downs += i.code == NDIS_STATUS_LINK_STATE;
    }
    EXPECT_EQ(downs, c.linkDowns);
    EXPECT_EQ(Counter(id_, OID_GEN_RCV_OK), c.framesReceivedAfter);
    EXPECT_EQ(MPClientId(adapter_, HCP_SVC_WDS), 0);
    const size_t wdsIds = Module(adapter_).Status().clientIds[HCP_SVC_WDS].size();
    ASSERT_EQ(HVUSB_SetDevicePowerState(transport_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(AdvanceUntil([&] { return Module(adapter_).Status().clientIds[HCP_SVC_WDS].size() > wdsIds; }))
        << "D0 did not bring HCP up again (no new wireless-data client id)";
    Settle();
    EXPECT_EQ(Counts(adapter_).DevicePowerState, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerTest,
                         ::testing::Values(PowerCase{"SelectiveSuspend", 1, 0, 1}, PowerCase{"SystemSleep", 4, 1, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
