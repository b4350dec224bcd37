// Life of the control device's clients: surprise removal and halt with open clients, who may open a node,
// the hang tick's release of nodes nobody opened, revoked ids, and the named events.
#include <set>

#include "control_fixture.h"

namespace kelo::test {
namespace {

// Drives the control device through its open handles and checks what its clients see when the
// adapter goes away, a tick passes, an id is revoked or a module is replaced. SetUp opens a main
// handle, through which most tests allocate service nodes, that is, reserve them for a later open.
// A test then triggers the driver event and reads the outcome from request statuses, the simulated
// module's client ids, named events and driver state. Settle and Eventually stand between trigger
// and check because the driver finishes much of this work asynchronously.
class ControlLifecycleTest : public ControlDeviceTest {
protected:
    // The base fixture has to come up first, since the open needs its adapter. A failed assertion
    // here makes googletest skip the test body but still run TearDown.
    void SetUp() override
    {
        ControlDeviceTest::SetUp();
        main_ = OpenMain();
        ASSERT_NE(main_, nullptr);
    }
    // The main handle is dropped before the base teardown, so the fixture does not keep a client
    // open while the adapter under it is taken down.
    void TearDown() override
    {
        main_.reset();
        ControlDeviceTest::TearDown();
    }
    // Two check-for-hang ticks, each served by the main thread.
    void Tick()
    {
        ndis::CheckForHang(id_);
        // Settling lets the work started by the hang check finish before the caller looks at ids,
        // pool counts or opens.
        Settle();
    }
    // Belongs to process 100: a node allocated through it opens for 100 and is refused to 200.
    FilePtr main_;
};

TEST_F(ControlLifecycleTest, SecondWaitNotifyFailsWithTwoAndSurpriseRemovalEndsTheFirstWithOne)
{
    // With nothing to report the wait stays pending. The 4 is the output size, room for one 32-bit
    // notification value.
    auto first = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    Settle();
    EXPECT_FALSE(first->Done());
    // One wait may be pending on a client. The second ends at once with a failure and leaves the
    // first one waiting.
    auto second = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    ASSERT_TRUE(second->Wait());
    EXPECT_EQ(second->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second->Information(), 4u);   // the value 2; a failure's output is not copied back

    FilePtr node = OpenService(*main_, HCP_SVC_PDS);
    ASSERT_NE(node, nullptr);
    // A node has a wait of its own: this one is accepted while the main client's is still pending,
    // and the removal has to end both.
    auto nodeNotify = node->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    auto read = node->ReadAsync(64);
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    for (auto& notify : {first, nodeNotify}) {
        ASSERT_TRUE(notify->Wait());
        EXPECT_EQ(notify->Status(), STATUS_SUCCESS);
        EXPECT_EQ(PayloadOf(notify), MPIOC_NOTIFY_DEVICE_GONE);
    }
    // Gone: only cleanup and close are served; the pending read stays until close or halt purges it.
    EXPECT_EQ(node->Write(ServiceMessage(HCP_SVC_PDS, 1, 0x20)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_GET_SERVICE_VERSION, {6}, 4), STATUS_UNSUCCESSFUL);
    // The close is what ends the pending read, so the read is waited for only afterwards, and it
    // ends cancelled rather than failed.
    EXPECT_EQ(node->Close(), STATUS_SUCCESS);
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

TEST_F(ControlLifecycleTest, CancelledWaitNotifyEndsCancelledAndCleanupEndsAnother)
{
    auto notify = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    Settle();
    notify->Cancel();
    ASSERT_TRUE(notify->Wait());
    EXPECT_EQ(notify->Status(), STATUS_CANCELLED);
    // If the cancelled wait still occupied the client's slot, this one would fail at once as a
    // second wait. Staying pending shows the slot was freed.
    auto again = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    Settle();
    EXPECT_FALSE(again->Done()) << "the cancelled request no longer counts";
    // Cleanup alone, without a close, is enough to end a pending wait.
    EXPECT_EQ(main_->Cleanup(), STATUS_SUCCESS);
    ASSERT_TRUE(again->Wait());
    EXPECT_EQ(again->Status(), STATUS_CANCELLED);
}

TEST_F(ControlLifecycleTest, NamedEventIsSetWhenTheAdapterHalts)
{
    std::vector<uint8_t> token;
    // The wide form takes UTF-16 little-endian bytes, so w,0,k,0 is the two-character name "wk".
    // The output is an 8-byte token.
    ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT_W, {'w', 0, 'k', 0}, 8, &token), STATUS_SUCCESS);
    // The event's full name is the directory, the instance GUID, "_1_" and the requested name, so
    // the request for "wk" ends in "_1_wk".
    std::u16string name = u"\\BaseNamedObjects\\" + InstanceGuid(1) + u"_1_wk";
    // Without this second handle the event would vanish when the halt releases the driver's own,
    // and the query below would return nullopt instead of true.
    HANDLE watcher = kernel::CreateNamedEvent(name);   // a program that waits on it holds it open
    ndis::HaltAdapter(id_);
    EXPECT_EQ(kernel::NamedEventSignalled(name), std::optional<bool>(true));
    ZwClose(watcher);
}

TEST_F(ControlLifecycleTest, EventsLiveUnderTheAdapterAndAnotherProgramsEventIsNeverTouched)
{
    HANDLE victim = kernel::CreateNamedEvent(u"\\BaseNamedObjects\\Victim");
    std::vector<uint8_t> token;
    // Asking for "Victim" succeeds because the driver puts its adapter prefix in front: it creates
    // another object and does not open the one above.
    ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'V', 'i', 'c', 't', 'i', 'm'}, 8, &token), STATUS_SUCCESS);
    // The name is "..\V". A request that tries to climb out of the prefix is refused outright.
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'.', '.', '\\', 'V'}, 8), STATUS_UNSUCCESSFUL);
    ndis::HaltAdapter(id_);
    // The halt signals the adapter's own events, so a false here shows that the event named plain
    // "Victim" was not among them. False also differs from nullopt: the object still exists.
    EXPECT_EQ(kernel::NamedEventSignalled(u"\\BaseNamedObjects\\Victim"), std::optional<bool>(false));
    ZwClose(victim);
}

TEST_F(ControlLifecycleTest, ClosingTheSecondOfThreeEventsLeavesTheOthersUsable)
{
    std::vector<uint64_t> tokens;
    // Three distinct one-letter names. Each output is decoded into the 64-bit token that a later
    // close passes back as its input.
    for (char c : {'a', 'b', 'c'}) {
        std::vector<uint8_t> out;
        ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {(uint8_t)c}, 8, &out), STATUS_SUCCESS);
        tokens.push_back(U64Of(out));
    }
    EXPECT_EQ(adapter_->UserEventCount, 3u);
    // The middle entry goes first, then the last, then the first, so the remaining tokens must
    // keep working after the table has lost a neighbour on either side.
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, BytesOf(tokens[1]), 0), STATUS_SUCCESS);
    // A token dies with its event: the repeated close fails, and the count stays at 2 instead of
    // dropping again.
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, BytesOf(tokens[1]), 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->UserEventCount, 2u);
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, BytesOf(tokens[2]), 0), STATUS_SUCCESS);
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, BytesOf(tokens[0]), 0), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->UserEventCount, 0u);
}

TEST_F(ControlLifecycleTest, AClientClosesOnlyItsOwnEvents)
{
    // A second handle on the main node. It shares the main client with main_, so it may close an
    // event created through the other handle.
    FilePtr other = OpenMain();
    std::vector<uint8_t> out;
    ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'m'}, 8, &out), STATUS_SUCCESS);
    FilePtr node = OpenService(*main_, HCP_SVC_PDS);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, out, 0), STATUS_UNSUCCESSFUL) << "another client's event";
    // The refused close must leave the event in place, otherwise the owner's close below would
    // fail.
    EXPECT_EQ(adapter_->UserEventCount, 1u);
    EXPECT_EQ(other->Ioctl(IOCTL_HVDEV_CLOSE_EVENT, out, 0), STATUS_SUCCESS) << "the main client owns it";
}

TEST_F(ControlLifecycleTest, TableOfEventsIsBounded)
{
    // The names e0, e1 and so on differ, as does the final "x", so the last refusal comes from the
    // full table and not from a repeated name.
    for (uint32_t i = 0; i < MP_MAX_USER_EVENTS; i++) {
        std::string name = "e" + std::to_string(i);
        ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, std::vector<uint8_t>(name.begin(), name.end()), 8),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'x'}, 8), STATUS_UNSUCCESSFUL);
}

// ---- who may open a node, and when

TEST_F(ControlLifecycleTest, ANodeAllocatedByOneProcessCannotBeOpenedByAnother)
{
    // Allocating reserves the node for the calling process without opening it.
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    // The refused open by process 200 must not use the node up: the owner's open right after it
    // still succeeds.
    EXPECT_EQ(Open(NodePath(HCP_SVC_PDS), &status, 200), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    FilePtr own = Open(NodePath(HCP_SVC_PDS), &status, 100);
    EXPECT_NE(own, nullptr);
    EXPECT_EQ(Open(NodePath(HCP_SVC_PDS), &status, 100), nullptr) << "open once only";
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(ControlLifecycleTest, TwoUnopenedNodesOfOneServiceBindInAllocationOrder)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    auto ids = Device().Status().clientIds[HCP_SVC_PDS];
    FilePtr first = Open(NodePath(HCP_SVC_PDS));
    FilePtr second = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Ids are expected to grow in allocation order, so the smaller one on the first handle shows
    // that the older node was bound first.
    EXPECT_LT(ClientIdOf(*first), ClientIdOf(*second));
}

TEST_F(ControlLifecycleTest, NodeNobodyOpensLosesItsClientIdOnTheSecondTick)
{
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    // The count includes the id the driver holds for itself, hence the comparison with held - 1
    // below and not with zero.
    size_t held = Device().Status().clientIds[HCP_SVC_PDS].size();
    Tick();
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].size(), held) << "the first tick only marks it";
    Tick();
    // The id goes back to the module asynchronously, so the test polls instead of checking once
    // after the tick.
    EXPECT_TRUE(Eventually([&] { return Device().Status().clientIds[HCP_SVC_PDS].size() == held - 1; }));
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(NodePath(HCP_SVC_PDS), &status), nullptr);
}

TEST_F(ControlLifecycleTest, OpenBeforeTheSecondTickKeepsTheNode)
{
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    Tick();
    // The node already carries the first tick's mark. Opening it has to cancel that, or the next
    // tick would release a node in use.
    FilePtr node = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(node, nullptr);
    // Two more ticks, because a node that was marked afresh after the open would be released only
    // on the second of them.
    Tick();
    Tick();
    uint8_t id = ClientIdOf(*node);
    EXPECT_NE(id, 0);
    // A nonzero id shows the driver still has the node bound, and the count shows that the module
    // agrees.
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].count(id), 1u);
}

TEST_F(ControlLifecycleTest, AllocationWithoutAClientIdLeavesNoRecord)
{
    Device().UpdateConfig([](sim::HcpDeviceConfig& c) { c.clientIdsPerService = 1; });   // the driver holds it
    EXPECT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_UNSUCCESSFUL);
    size_t clients = 0;
    // The list is circular with its head in gMp, so the walk ends when it is back at the head. A
    // record left behind by the failed allocation would make the count 2.
    for (PLIST_ENTRY e = gMp.UserClients.Flink; e != &gMp.UserClients; e = e->Flink) {
        clients++;
    }
    EXPECT_EQ(clients, 1u) << "only the main client";
}

TEST_F(ControlLifecycleTest, RevokedIdStopsTheNodeWhichStillCloses)
{
    FilePtr node = OpenService(*main_, HCP_SVC_PDS);
    ASSERT_NE(node, nullptr);
    uint8_t id = ClientIdOf(*node);
    // The revocation starts at the module, and the driver learns of it later. The client id
    // reading 0 is the sign that it has, hence the polling below.
    ASSERT_TRUE(Device().RevokeClientId(HCP_SVC_PDS, id));
    EXPECT_TRUE(Eventually([&] { return ClientIdOf(*node) == 0; }));
    EXPECT_EQ(node->Write(ServiceMessage(HCP_SVC_PDS, 1, 0x20)), STATUS_UNSUCCESSFUL);
    // A node without an id has nothing left to send, yet its handle must still close normally.
    EXPECT_EQ(node->Close(), STATUS_SUCCESS);
}

// The halt clears the control lines first, while its control device still stands: the module holds that
// request until the clock moves, so the open comes while the adapter halts.
TEST_F(ControlLifecycleTest, MainNodeRefusesOpensWhileTheAdapterHalts)
{
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::Delay;
    fault.target = sim::Target::Control;
    fault.request = 0x22;   // SET_CONTROL_LINE_STATE
    fault.delayMs = 1000;
    function_->AddFault(fault);
    // The halt blocks until its delayed request is answered, so it runs on a thread of its own
    // while this one tries the open.
    kernel::TestThread halt([&] { ndis::HaltAdapter(id_); });
    // One delayed answer proves that the halt has begun and cannot finish. Opening earlier could
    // meet an adapter that is still running.
    ASSERT_TRUE(Eventually([&] { return function_->DelayedAnswers() == 1; }))
        << "the halt did not clear the control lines";
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(MainPath(), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // Moving the clock by exactly the fault's delay releases the answer and lets the halt run to
    // its end.
    kernel::AdvanceMsAndSettle(1000);
    halt.Join();
    EXPECT_EQ(ndis::AdapterContext(id_), nullptr) << "the halt did not end";
}

// ---- handles kept across an unplug and a replug

// The bridge is slow to notice the module went: it keeps its main and node handles while a fresh module is
// plugged in, whose control device is the same one taken over, and a diagnostics tool gets the same client id
// from the fresh module. Nothing of the stale handles reaches the tool's node.
TEST_F(ControlLifecycleTest, HandlesKeptAcrossAReplugReachNothingOfTheProgramHoldingTheSameIdNow)
{
    FilePtr stale = OpenService(*main_, HCP_SVC_PDS);
    ASSERT_NE(stale, nullptr);
    const uint8_t id = ClientIdOf(*stale);
    ASSERT_NE(id, 0);
    // Both handles stay open across the replug, so they refer to a client of the module that is
    // gone.
    Unplug();
    PlugIn();

    // A process other than the one that owns the stale handles.
    constexpr ULONG kTool = 200;
    FilePtr toolMain = Open(MainPath(), nullptr, kTool);
    ASSERT_NE(toolMain, nullptr);
    FilePtr tool = OpenService(*toolMain, HCP_SVC_PDS, kTool);
    ASSERT_NE(tool, nullptr);
    // The precondition of the whole test: with different ids, a driver that matched clients by id
    // alone would pass unnoticed.
    ASSERT_EQ(ClientIdOf(*tool), id) << "the fresh module no longer hands the same id out";
    // These two requests act as probes. They must stay pending through everything the stale
    // handles do below.
    auto toolRead = tool->ReadAsync(512);
    auto toolNotify = toolMain->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);

    // A stale read has to fail at once. If it waited instead, it would be queued where the tool's
    // messages arrive.
    auto staleRead = stale->ReadAsync(512);
    Settle();
    EXPECT_TRUE(staleRead->Done()) << "the stale handle's read waits on the tool's node";
    EXPECT_EQ(staleRead->Status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ClientIdOf(*stale), 0) << "the stale handle learnt the tool's client id";
    EXPECT_EQ(stale->Write(ServiceMessage(HCP_SVC_PDS, 1, 0x20)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(main_->Ioctl(IOCTL_HVDEV_GET_SERVICE_VERSION, {HCP_SVC_PDS}, 4), STATUS_UNSUCCESSFUL);
    // Closing a node normally returns its id. Here the same number belongs to the tool, so the
    // close must release nothing at the module.
    EXPECT_EQ(stale->Close(), STATUS_SUCCESS);
    EXPECT_EQ(main_->Close(), STATUS_SUCCESS);
    Settle();
    EXPECT_FALSE(toolRead->Done()) << "the stale close ended the tool's read";
    EXPECT_FALSE(toolNotify->Done()) << "the stale close ended the tool's wait-notify";
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].count(id), 1u) << "the stale close gave the tool's id back";

    // Beyond being undisturbed, the tool's node has to work in both directions: an indication ends
    // its read, and its write reaches the module under its id.
    ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_PDS, id, HCP_SVC_KIND_INDICATION, kPdsEventReport)));
    ASSERT_TRUE(toolRead->Wait());
    EXPECT_EQ(toolRead->Status(), STATUS_SUCCESS) << "the tool's node stopped";
    ULONG_PTR written = 0;
    EXPECT_EQ(tool->Write(ServiceMessage(HCP_SVC_PDS, 2, kPdsSetEventReport, {sim::hcp::U8Tlv(0x10, 1)}), &written),
              STATUS_SUCCESS);
    EXPECT_EQ(CommandsOf(Device(), HCP_SVC_PDS).back().frame.clientId, id);
}

// ---- what nodes nobody opens may hold, and for how long

// Records and kept messages of the control device (and whatever else the driver holds under its general tag).
uint64_t GeneralPool() { return kernel::PoolUsage(MP_TAG_GENERAL).count; }

TEST_F(ControlLifecycleTest, ANodeAllocatedOnAHandleThatClosedAtOnceIsStillOpenedAfterwards)
{
    // The position bridge asks for its node on a handle of its own, closes that, then opens the node.
    FilePtr asking = OpenMain();
    ASSERT_NE(asking, nullptr);
    // An allocated node belongs to the process, not to the handle that asked for it, so closing
    // that handle must leave it waiting to be opened.
    ASSERT_EQ(Allocate(*asking, HCP_SVC_PDS), STATUS_SUCCESS);
    EXPECT_EQ(asking->Close(), STATUS_SUCCESS);
    Settle();
    FilePtr node = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(node, nullptr) << "the node went with the handle that asked for it";
    EXPECT_NE(ClientIdOf(*node), 0);
}

TEST_F(ControlLifecycleTest, OneProcessHoldsABoundedNumberOfUnopenedNodes)
{
    for (ULONG i = 0; i < MPIOC_MAX_UNOPENED; i++) {
        ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS) << "node " << i;
    }
    Settle();
    // Baselines are taken after settling, so that only what a refused allocation leaves behind
    // could change them.
    const size_t held = Device().Status().clientIds[HCP_SVC_PDS].size();
    const uint64_t pool = GeneralPool();
    EXPECT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Allocate(*main_, HCP_SVC_WDS), STATUS_INSUFFICIENT_RESOURCES) << "the bound is the process's, not a service's";
    Settle();
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].size(), held) << "no id taken for a refused node";
    EXPECT_EQ(GeneralPool(), pool) << "no record kept for a refused node";

    FilePtr otherProcess = Open(MainPath(), nullptr, 200);
    ASSERT_NE(otherProcess, nullptr);
    EXPECT_EQ(Allocate(*otherProcess, HCP_SVC_PDS), STATUS_SUCCESS) << "another process has a bound of its own";
    // Opening one node takes the unopened count from MPIOC_MAX_UNOPENED to one below it, which is
    // the room the next allocation uses.
    FilePtr node = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Allocate(*main_, HCP_SVC_WDS), STATUS_SUCCESS) << "an opened node no longer counts";
}

TEST_F(ControlLifecycleTest, OneProcessHoldsABoundedNumberOfNodesOpenedOrNot)
{
    std::vector<FilePtr> nodes;
    for (ULONG i = 0; i < MPIOC_MAX_NODES; i++) {
        // OpenService allocates and opens in one go, so the nodes do not pile up against the limit
        // on unopened ones. Alternating services shows that this bound too is counted over the
        // process.
        nodes.push_back(OpenService(*main_, i % 2 == 0 ? HCP_SVC_PDS : HCP_SVC_WDS));
        ASSERT_NE(nodes.back(), nullptr) << "node " << i;
    }
    Settle();
    const auto held = Device().Status().clientIds;
    const uint64_t pool = GeneralPool();
    EXPECT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_INSUFFICIENT_RESOURCES);
    Settle();
    EXPECT_EQ(Device().Status().clientIds, held) << "an id taken for a refused node";
    EXPECT_EQ(GeneralPool(), pool) << "a record kept for a refused node";
    FilePtr otherProcess = Open(MainPath(), nullptr, 200);
    ASSERT_NE(otherProcess, nullptr);
    EXPECT_NE(OpenService(*otherProcess, HCP_SVC_PDS, 200), nullptr) << "another process has a bound of its own";
    // One close brings the process from MPIOC_MAX_NODES to one below, so the next OpenService fits
    // again.
    EXPECT_EQ(nodes[0]->Close(), STATUS_SUCCESS);
    Settle();
    EXPECT_NE(OpenService(*main_, HCP_SVC_PDS), nullptr) << "a closed node still counts";
}

TEST_F(ControlLifecycleTest, NodesAnEndedProcessNeverOpenedGoAtTheFirstTick)
{
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);   // another process's, which stays
    Settle();
    const size_t held = Device().Status().clientIds[HCP_SVC_PDS].size();
    const uint64_t pool = GeneralPool();
    FilePtr ending = Open(MainPath(), nullptr, 200);
    ASSERT_NE(ending, nullptr);
    ASSERT_EQ(Allocate(*ending, HCP_SVC_PDS), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(*ending, HCP_SVC_WDS), STATUS_SUCCESS);
    // Closing the handle does not release the two nodes by itself. Ending the process is what lets
    // the next tick take them.
    EXPECT_EQ(ending->Close(), STATUS_SUCCESS);
    kernel::EndProcess(200);
    // One tick is enough for an ended process, while the node of the running process is only
    // marked by it and can still be opened below.
    Tick();
    EXPECT_TRUE(Eventually([&] { return GeneralPool() == pool; })) << "the ended process's nodes are still held";
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS].size(), held) << "their ids went back to the module";
    FilePtr node = Open(NodePath(HCP_SVC_PDS));
    ASSERT_NE(node, nullptr) << "the node of the process that goes on was released with them";
    EXPECT_NE(ClientIdOf(*node), 0);
}

struct UnopenedTickCase {
    // Used as the test's name suffix as well as in failure output.
    const char* name;
    bool revoked;   // the module revoked the node's id before the ticks
};

// Googletest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const UnopenedTickCase& c, std::ostream* os) { *os << c.name; }

class ControlUnopenedTickTest : public ControlLifecycleTest, public ::testing::WithParamInterface<UnopenedTickCase> {};

TEST_P(ControlUnopenedTickTest, TheSecondTickFreesTheNodesRecordAndMessages)
{
    Settle();
    const std::set<uint8_t> before = Device().Status().clientIds[HCP_SVC_PDS];
    const uint64_t pool = GeneralPool();
    ASSERT_EQ(Allocate(*main_, HCP_SVC_PDS), STATUS_SUCCESS);
    uint8_t id = 0;
    const std::set<uint8_t> after = Device().Status().clientIds[HCP_SVC_PDS];
    // Finds the id that was not there before: with {1} before and {1, 2} after, id ends as 2. With
    // no new id it stays 0 and the assertion stops the test.
    for (uint8_t held : after) {
        id = before.count(held) == 0 ? held : id;
    }
    ASSERT_NE(id, 0);
    // The message arrives for a node nobody has opened and is kept with it, so the tick has both a
    // record and a message to free.
    ASSERT_TRUE(Deliver(DeviceFrame(HCP_SVC_PDS, id, HCP_SVC_KIND_INDICATION, kPdsEventReport)));
    // With the id already gone from the module, the ticks must still free the local record.
    if (GetParam().revoked) {
        ASSERT_TRUE(Device().RevokeClientId(HCP_SVC_PDS, id));
        Settle();
    }
    // Guards the equality below, which would prove nothing if the allocation and the message had
    // taken no pool.
    EXPECT_GT(GeneralPool(), pool);
    Tick();
    Tick();
    EXPECT_TRUE(Eventually([&] { return GeneralPool() == pool; })) << "the record or its message is still held";
    EXPECT_EQ(Device().Status().clientIds[HCP_SVC_PDS], before);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(NodePath(HCP_SVC_PDS), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

// The generator turns the case names into test name suffixes, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Nodes, ControlUnopenedTickTest,
                         ::testing::Values(UnopenedTickCase{"Allocated", false}, UnopenedTickCase{"Revoked", true}),
                         [](const ::testing::TestParamInfo<UnopenedTickCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
