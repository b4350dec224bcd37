// Adapter initialisation and halt against the fake transport: pools and tags, failures at every step,
// identities of several adapters, attributes in both NDIS generations, and the halt's order.
#include "miniport_fixture.h"
#include "oids.h"

namespace kelo::test {
namespace {

using MiniportAdapterTest = MiniportTest;

// Counts are taken after the load and compared again before the unload, so whatever the driver
// itself holds while loaded stays out of the comparison and a leak is pinned on the halt.
TEST_F(MiniportAdapterTest, InitialiseAndHaltLeaveEveryTagAtZero)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    const ndis::LiveObjects live = ndis::Live();
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(adapter->Flags & MP_FLAG_INITIALISED);
    EXPECT_EQ(TagCount("HVRN"), 4u);   // adapter, receive items, read buffers, slots
    EXPECT_EQ(ndis::Live().nblPools, live.nblPools + 1);
    // Each receive item owns one net buffer list, so the 20 new lists are the items built when the
    // registry sets no number.
    EXPECT_EQ(ndis::Live().netBufferLists, live.netBufferLists + 20);
    ndis::HaltAdapter(id);
    EXPECT_EQ(kernel::PoolOutstanding(), baseline) << "tags left after halt";
    EXPECT_TRUE(ndis::Live() == live);
    kernel::UnloadReport report = UnloadDriver();
    EXPECT_TRUE(report.clean()) << report.text();
}

// A timer routine that fell due as the halt began runs while the halt waits for its hold on the adapter, after
// the queues were purged: the HCP frames it queues are freed with the adapter, not left behind.
TEST_F(MiniportAdapterTest, TimerRoutineRunningIntoTheHaltLeavesNoFrameQueued)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    PDEVICE_OBJECT transport = Transport(adapter);
    Settle();
    // The hold has to be in place before the timer is armed and time moves, so that the routine is
    // caught when it falls due and stays pending until Release.
    TimerDpcHold sms(&adapter->Timers[MpTimerSmsSetup].Timer);
    // The control lock is held around the call because MPArmTimerLocked leaves the locking to its
    // caller.
    NdisAcquireSpinLock(&adapter->ControlLock);
    ASSERT_TRUE(MPArmTimerLocked(adapter, MpTimerSmsSetup, 15000));
    NdisReleaseSpinLock(&adapter->ControlLock);
    // Advances by exactly the armed period, the earliest moment at which the timer is due.
    kernel::AdvanceMsAndSettle(15000);
    ASSERT_TRUE(sms.Expired()) << "the SMS set-up timer did not fall due";
    // The halt needs a thread of its own: it blocks until the held routine has finished, and this
    // thread is the one that releases it.
    kernel::TestThread halt([&] { ndis::HaltAdapter(id); });
    // The halt has purged its queues and waits for the routine's hold.
    ASSERT_TRUE(Eventually([&] {
        // Surprise removal as the last minor means that the halt has begun but has not yet sent
        // the query for removal, and a queue count of zero means that the purge is done. Both are
        // needed, or the routine could run before the purge and its frame would be freed there,
        // leaving the late case untested. The empty check guards back().
        auto minors = fake_transport::PnpMinors(transport);
        return kernel::Settle() && !minors.empty() && minors.back() == IRP_MN_SURPRISE_REMOVAL &&
               ReadAcquire(&adapter->QueuedCount) == 0;
    })) << "the halt did not get to its wait for the adapter's holders";
    // From here the routine runs against queues already purged, and Join then waits for the halt
    // to finish.
    EXPECT_TRUE(sms.Release());
    halt.Join();
    EXPECT_EQ(kernel::PoolOutstanding(), baseline) << "a frame queued by the routine was left";
    kernel::UnloadReport report = UnloadDriver();
    EXPECT_TRUE(report.clean()) << report.text();
}

TEST_F(MiniportAdapterTest, RegistrationAttributesComeBeforeTheTransport)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    auto registration = ndis::RegistrationAttributes(id);
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->Header.Type, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
    EXPECT_EQ(registration->MiniportAdapterContext, adapter);
    EXPECT_EQ(registration->AttributeFlags, 0x26u);
    EXPECT_EQ(registration->CheckForHangTimeInSeconds, 2u);
    EXPECT_EQ(registration->InterfaceType, NdisInterfacePci);
}

TEST_F(MiniportAdapterTest, LinkDownIsIndicatedAtInitialisation)
{
    ndis::AdapterId id = 0;
    BringUp(&id);
    auto indications = ndis::Indications(id);
    ASSERT_GE(indications.size(), 1u);
    EXPECT_EQ(indications[0].code, NDIS_STATUS_LINK_STATE);
    // The exact size is asserted first because the copy below reads a whole NDIS_LINK_STATE from
    // the payload.
    ASSERT_EQ(indications[0].payload.size(), sizeof(NDIS_LINK_STATE));
    NDIS_LINK_STATE state;
    // Copied out because the payload is a plain byte buffer, which need not be aligned for the
    // structure.
    std::memcpy(&state, indications[0].payload.data(), sizeof(state));
    EXPECT_EQ(state.MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_EQ(state.XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(state.PauseFunctions, NdisPauseFunctionsUnknown);
    EXPECT_EQ(state.Header.Size, NDIS_SIZEOF_LINK_STATE_REVISION_1);
}

TEST_F(MiniportAdapterTest, TwoAdaptersGetDistinctNamesInstancesAndAddresses)
{
    PMP_ADAPTER first = BringUp(nullptr, 1);
    PMP_ADAPTER second = BringUp(nullptr, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first->Name, "hnet0001");
    EXPECT_STREQ(second->Name, "hnet0002");
    EXPECT_EQ(first->InstanceNumber, 1u);
    EXPECT_EQ(second->InstanceNumber, 2u);
    // Each adapter takes two entries of the instance table: the first has 0 and 1, so the second
    // starts at 2.
    EXPECT_EQ(first->HcpInstanceId, 0);
    EXPECT_EQ(first->SecondInstanceSlot, 1);
    EXPECT_EQ(second->HcpInstanceId, 2);
    EXPECT_NE(std::memcmp(first->PermanentAddress, second->PermanentAddress, 6), 0);
    // The last two bytes are the link id the device gave for the instance id (its base 0x0100 + instance).
    EXPECT_EQ(first->PermanentAddress[4], 0x01);
    EXPECT_EQ(first->PermanentAddress[5], 0);
    // The link id is stored high byte first: instance 2 gives 0x0102, so byte 4 is 0x01 and byte 5
    // is 2.
    EXPECT_EQ(second->PermanentAddress[5], 2);
    EXPECT_EQ(std::memcmp(first->PermanentAddress, first->CurrentAddress, 6), 0);
    EXPECT_NE(Transport(first), Transport(second));
}

TEST_F(MiniportAdapterTest, HaltSendsSurpriseRemovalThenOneQueryRemoveAndRemove)
{
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    // Read before the halt, which frees the adapter that leads to it.
    PDEVICE_OBJECT transport = Transport(adapter);
    ndis::HaltAdapter(id);
    // Comparing the whole sequence catches a repeated or extra request as well as a wrong order.
    EXPECT_EQ(fake_transport::PnpMinors(transport),
              (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(fake_transport::CloseCalls(transport), 1);
    EXPECT_TRUE(IsListEmpty(&gMp.UserClients));   // no control-device client outlives the halt
}

TEST_F(MiniportAdapterTest, BringUpFailureEndsInAFullHalt)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    deviceGoneAtCreate_ = true;   // the version query finds the device gone
    ndis::AdapterId id = 0;
    EXPECT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_FAILURE);
    PDEVICE_OBJECT transport = fake_transport::LastDevice();
    EXPECT_EQ(transport, nullptr);   // deleted: the record forgets its device
    EXPECT_EQ(kernel::PoolOutstanding(), baseline);
    // A bring-up that fails partway must also end any system thread it started, not just return
    // its memory.
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);
}

TEST_F(MiniportAdapterTest, TransportThatCannotBeCreatedFailsTheInitialisation)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    fake_transport::FailNextCreate();
    ndis::AdapterId id = 0;
    EXPECT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_FAILURE);
    EXPECT_EQ(kernel::PoolOutstanding(), baseline);
    // Zero marks a free entry, so an instance slot claimed before the transport failed must have
    // been given back.
    EXPECT_EQ(gMp.InstanceTable[0], 0);
}

// Every pool allocation of the initialisation fails in turn; each run ends cleanly (failure status,
// nothing left) or succeeds and halts cleanly.
TEST_F(MiniportAdapterTest, PoolFailureAtEachStepLeavesNothing)
{
    kernel::SetAutoAdvance(true);   // a bring-up request lost to a failure waits out its time-out
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    int failures = 0;
    // Each round fails a later allocation. The loop ends with the first run in which nothing was
    // injected, because n is then past the last allocation and every step has had its turn. The
    // bound of 400 only stops a run that never gets there.
    for (uint64_t n = 1; n < 400; n++) {
        const uint64_t injectedBefore = kernel::PoolInjectedFailures();
        kernel::PoolFailNth(n);
        ndis::AdapterId id = 0;
        NDIS_STATUS status = Initialize(NewPdo(), &id);
        // Cleared before the halt, so that an injection still pending cannot strike there or in
        // the next round.
        kernel::PoolClearFailures();
        const bool injected = kernel::PoolInjectedFailures() > injectedBefore;
        // Success is allowed even with an injected failure, since some allocations can be done
        // without; the adapter then has to halt without leaving anything.
        if (status == NDIS_STATUS_SUCCESS) {
            ndis::HaltAdapter(id);
        } else {
            failures++;
            // NDIS_STATUS is signed and error codes have the top bit set, so every failure is
            // negative.
            EXPECT_LT(status, 0) << "allocation " << n;
        }
        EXPECT_EQ(kernel::PoolOutstanding(), baseline) << "allocation " << n;
        EXPECT_EQ(kernel::RunningSystemThreads(), 0u) << "allocation " << n;
        // Each round creates a device object of its own and removes it here, so they do not pile
        // up in the fixture's list.
        kernel::RemoveDevice(pdos_.back());
        pdos_.pop_back();
        if (!injected) {
            break;
        }
    }
    // Guards against a loop that passes without testing anything, for example if the injection
    // stopped working and the first round ended it.
    EXPECT_GT(failures, 5);
}

TEST_F(MiniportAdapterTest, NdisCallFailureAtEachStepLeavesNothing)
{
    kernel::SetAutoAdvance(true);   // a bring-up request lost to a failure waits out its time-out
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const uint64_t baseline = kernel::PoolOutstanding();
    const ndis::LiveObjects live = ndis::Live();
    for (uint64_t n = 1; n < 200; n++) {
        const uint64_t before = ndis::CallCount();
        ndis::FailNthCall(n);
        ndis::AdapterId id = 0;
        NDIS_STATUS status = Initialize(NewPdo(), &id);
        // Counted before the halt, whose own NDIS calls would otherwise make a short
        // initialisation look as if it had reached call n.
        const bool reached = ndis::CallCount() - before >= n;
        ndis::ClearFailures();
        if (status == NDIS_STATUS_SUCCESS) {
            ndis::HaltAdapter(id);
        }
        EXPECT_EQ(kernel::PoolOutstanding(), baseline) << "call " << n;
        // Pool tags alone would miss NDIS objects such as pools and lists, so the live counts are
        // compared too.
        EXPECT_TRUE(ndis::Live() == live) << "call " << n;
        kernel::RemoveDevice(pdos_.back());
        pdos_.pop_back();
        if (!reached) {
            break;
        }
    }
}

TEST_F(MiniportAdapterTest, ReceiveItemsThatCannotAllBeBuiltShrinkThePool)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = NewPdo();
    kernel::RegSetDword(DriverKey(pdo), u"MPMaxDataReceives", 100);
    // Two configuration opens and the pool come first, then an MDL and a list per item: the 41st MDL fails.
    ndis::FailNthCall(3 + 40 * 2 + 1);
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(pdo, &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    // The setting is lowered from 100 to the number really built, so later users of it see the
    // true size of the pool.
    EXPECT_EQ(adapter->MPMaxDataReceives, 40u);
    EXPECT_EQ(adapter->FreeItems, 40);
}

TEST_F(MiniportAdapterTest, NoReceiveItemAtAllFailsTheInitialisation)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // The first MDL fails, so there are no items at all. A short pool is accepted, as above, but
    // an empty one is not.
    ndis::FailNext(ndis::Api::AllocateMdl, 1);
    ndis::AdapterId id = 0;
    EXPECT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_FAILURE);
}

TEST_F(MiniportAdapterTest, InstanceTableHoldsTwoSlotsPerAdapter)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // One adapter more than the table can serve: 128 adapters with two slots each use up its 256
    // entries.
    std::vector<MP_ADAPTER> adapters(129);
    for (int i = 0; i < 128; i++) {
        // The vector zeroes the records, but 0 is a valid slot, so both fields must be set to
        // MP_NO_INSTANCE first.
        adapters[i].HcpInstanceId = MP_NO_INSTANCE;
        adapters[i].SecondInstanceSlot = MP_NO_INSTANCE;
        // TRUE claims slots and FALSE gives them back. Entries are taken in order, so adapter i
        // holds 2i and 2i + 1.
        ASSERT_EQ(MPAssignInstanceSlots(&adapters[i], TRUE), STATUS_SUCCESS);
    }
    EXPECT_EQ(MPAssignInstanceSlots(&adapters[128], TRUE), STATUS_INSUFFICIENT_RESOURCES);
    // One entry free: the second slot stays empty, and giving back frees that one entry only.
    // The driver gives back the second slot of one adapter only: that adapter's record, its first slot put aside.
    const USHORT first = adapters[5].HcpInstanceId;
    // With the first slot hidden, the call gives back only the second. Adapter 5 holds 10 and 11,
    // so 11 becomes the one free entry.
    adapters[5].HcpInstanceId = MP_NO_INSTANCE;
    MPAssignInstanceSlots(&adapters[5], FALSE);
    adapters[5].HcpInstanceId = first;
    ASSERT_EQ(adapters[5].SecondInstanceSlot, MP_NO_INSTANCE);
    adapters[128].HcpInstanceId = MP_NO_INSTANCE;
    adapters[128].SecondInstanceSlot = MP_NO_INSTANCE;
    ASSERT_EQ(MPAssignInstanceSlots(&adapters[128], TRUE), STATUS_SUCCESS);
    // The only free entry becomes the first slot. The call still succeeds without a second one.
    EXPECT_EQ(adapters[128].HcpInstanceId, 11);
    EXPECT_EQ(adapters[128].SecondInstanceSlot, MP_NO_INSTANCE);
    MPAssignInstanceSlots(&adapters[128], FALSE);
    EXPECT_EQ(gMp.InstanceTable[11], 0);
    // Entry 10 still belongs to adapter 5. Giving back an adapter that has no second slot must not
    // touch a neighbour.
    EXPECT_EQ(gMp.InstanceTable[10], 1);
}

// One row holds the inputs (OS version and whether the module offers raw IP) followed by the
// attributes expected from them.
struct AttributesCase {
    const char* name;
    ULONG os;
    UCHAR rawIp;
    NDIS_MEDIUM medium;
    NDIS_PHYSICAL_MEDIUM physical;
    NET_IFTYPE ifType;
    ULONG access;
    ULONG macOptions;
    UCHAR revision;
    size_t size;
};

class GeneralAttributes : public MiniportTest, public ::testing::WithParamInterface<AttributesCase> {
protected:
    // The fixture asks for the version through this override, so each row runs under its own NDIS
    // generation.
    ULONG OsVersion() const override { return GetParam().os; }
};

TEST_P(GeneralAttributes, FollowTheModeAndTheDataFormat)
{
    const AttributesCase& c = GetParam();
    // Set before BringUp, because the medium is settled during initialisation.
    moduleConfig_.linkProtocols = c.rawIp ? 0x3 : 0x1;
    ndis::AdapterId id = 0;
    PMP_ADAPTER adapter = BringUp(&id);
    auto general = ndis::GeneralAttributes(id);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->Header.Revision, c.revision);
    EXPECT_EQ(general->Header.Size, c.size);
    EXPECT_EQ(general->MediaType, c.medium);
    // The adapter's own record must agree with what NDIS was told, or the data path would frame
    // packets for another medium.
    EXPECT_EQ(adapter->Medium, c.medium);
    EXPECT_EQ(general->PhysicalMediumType, c.physical);
    EXPECT_EQ(general->IfType, c.ifType);
    EXPECT_EQ(general->AccessType, c.access);
    EXPECT_EQ(general->MacOptions, c.macOptions);
    EXPECT_EQ(general->MtuSize, 1500u);
    EXPECT_EQ(general->SupportedPacketFilters, 0x2Fu);
    // The length is in bytes: 260 is 65 OIDs of four bytes each, so adding an OID to the list
    // changes it by four.
    EXPECT_EQ(general->SupportedOidListLength, 260u);
    EXPECT_EQ(general->SupportedStatistics, 0x0838000Cu);
    EXPECT_EQ(std::memcmp(general->PermanentMacAddress, adapter->PermanentAddress, 6), 0);
}

// The Vista row offers raw IP and still expects Ethernet, so the OS version overrides the module
// there. The two Windows 7 rows differ in the raw IP input alone, which changes the medium, the
// access type and the MAC options.
INSTANTIATE_TEST_SUITE_P(
    Modes, GeneralAttributes,
    ::testing::Values(
        AttributesCase{"Vista", kNt60, 1, NdisMedium802_3, NdisPhysicalMediumUnspecified, IF_TYPE_ETHERNET_CSMACD,
                       NET_IF_ACCESS_BROADCAST, 0x24D, 1, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1},
        AttributesCase{"Win7Ethernet", kNt61, 0, NdisMedium802_3, NdisPhysicalMediumWirelessWan, IF_TYPE_WWANPP,
                       NET_IF_ACCESS_BROADCAST, 0x24D, 2, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2},
        AttributesCase{"Win7RawIp", kNt61, 1, NdisMediumWirelessWan, NdisPhysicalMediumWirelessWan, IF_TYPE_WWANPP,
                       NET_IF_ACCESS_POINT_TO_POINT, 0, 2, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2}),
    [](const ::testing::TestParamInfo<AttributesCase>& p) { return p.param.name; });

} // namespace
} // namespace kelo::test
