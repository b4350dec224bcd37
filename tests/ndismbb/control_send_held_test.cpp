// Writes of service nodes while a send is held in the transport: one send at a time, a cancel of the send in
// flight, and a halt with a send in flight. The fake transport holds a send as a pending request; the real one
// sends synchronously, so these run on the fake.
#include "control_fake_fixture.h"

namespace kelo::test {
namespace {

// Holds service-node writes at the fake transport and checks what reaches it, in which order, and
// how each request ends. Each test opens nodes through main_, turns holding on before it writes,
// and polls until one send is held. Only then does it complete the send, cancel the write or halt
// the adapter, so the outcome does not depend on thread timing. halted_ tells TearDown whether
// there is still a transport to release.
class ControlSendHeldTest : public fake::ControlFakeTransportTest {
protected:
    void SetUp() override
    {
        ControlFakeTransportTest::SetUp();
        main_ = OpenMain();
        ASSERT_NE(main_, nullptr);
    }
    void TearDown() override
    {
        // A halted adapter is freed, its transport with it.
        if (!halted_) {
            // Holding goes off first: completing a send lets the next queued write go out, and
            // that one would otherwise be held in its turn.
            fake_transport::HoldSends(TransportDevice(), false);
            fake_transport::CompleteHeldSends(TransportDevice(), STATUS_SUCCESS);
        }
        main_.reset();
        ControlFakeTransportTest::TearDown();
    }
    FilePtr Node(uint8_t service = HCP_SVC_PDS)
    {
        FilePtr node = OpenService(*main_, service);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one; on failure the caller gets the null pointer.
        EXPECT_NE(node, nullptr);
        return node;
    }
    std::vector<fake_transport::Frame> SentOf(uint8_t service)
    {
        std::vector<fake_transport::Frame> out;
        for (auto& f : fake_transport::SentFrames(TransportDevice())) {
            // The length is checked first, so that byte 4, the service, is not read from a shorter
            // frame.
            if (f.size() >= HCP_MUX_HEADER_SIZE && f[4] == service) {
                out.push_back(f);
            }
        }
        return out;
    }
    FilePtr main_;
    bool halted_ = false;
};

TEST_F(ControlSendHeldTest, ThreeWritesLeaveOneAfterAnother)
{
    FilePtr node = Node();
    fake_transport::HoldSends(TransportDevice(), true);
    std::vector<kernel::RequestPtr> writes;
    for (uint8_t i = 0; i < 3; i++) {
        writes.push_back(node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 0x10 + i, 0x20)));
    }
    for (uint8_t i = 0; i < 3; i++) {
        ASSERT_TRUE(Eventually([&] { return fake_transport::HeldSends(TransportDevice()) == 1; }));
        // Eventually returns as soon as the count is 1; settling gives a wrongly started second
        // send time to show.
        Settle();
        EXPECT_EQ(fake_transport::HeldSends(TransportDevice()), 1u) << "a second send while one is outstanding";
        auto sent = SentOf(HCP_SVC_PDS);
        // A held send is already among the sent frames, so the last one is the send outstanding.
        // Its transaction, at offset 7, must be 0x10, 0x11, then 0x12.
        EXPECT_EQ(HcpReadU16(&sent.back()[7]), 0x10 + i);
        fake_transport::CompleteHeldSends(TransportDevice(), STATUS_SUCCESS, 1);
        ASSERT_TRUE(writes[i]->Wait());
        EXPECT_EQ(writes[i]->Status(), STATUS_SUCCESS);
    }
}

TEST_F(ControlSendHeldTest, CancellingTheWriteBeingSentCancelsTheTransportRequest)
{
    FilePtr node = Node();
    fake_transport::HoldSends(TransportDevice(), true);
    auto write = node->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    // Without this wait the cancel could reach the write before its send is in the transport.
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldSends(TransportDevice()) == 1; }));
    write->Cancel();
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_CANCELLED);   // the transport's status
    EXPECT_EQ(fake_transport::HeldSends(TransportDevice()), 0u);
}

TEST_F(ControlSendHeldTest, HaltWithOpenClientsEndsEverythingAndDeregisters)
{
    FilePtr pds = OpenService(*main_, HCP_SVC_PDS);
    FilePtr wds = OpenService(*main_, HCP_SVC_WDS);
    ASSERT_NE(pds, nullptr);
    ASSERT_NE(wds, nullptr);
    auto notify = main_->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    auto read = wds->ReadAsync(64);
    fake_transport::HoldSends(TransportDevice(), true);
    auto write = pds->WriteAsync(ServiceMessage(HCP_SVC_PDS, 1, 0x20));
    ASSERT_TRUE(Eventually([&] { return fake_transport::HeldSends(TransportDevice()) == 1; }));
    // Written only once the first send is held, so it waits behind that send and the halt meets
    // both states.
    auto queued = pds->WriteAsync(ServiceMessage(HCP_SVC_PDS, 2, 0x20));
    std::vector<uint8_t> token;
    ASSERT_EQ(main_->Ioctl(IOCTL_HVDEV_CREATE_EVENT, {'h', 'a', 'l', 't'}, 8, &token), STATUS_SUCCESS);
    std::u16string eventName = u"\\BaseNamedObjects\\" + InstanceGuid(1) + u"_1_halt";
    // false means the event exists unsignalled; nullopt, expected after the halt, means the name
    // is gone.
    EXPECT_EQ(kernel::NamedEventSignalled(eventName), std::optional<bool>(false));
    ASSERT_EQ(ControlDevices(), 1u);

    ndis::HaltAdapter(id_);
    // Set before the first ASSERT below: a failing one returns at once, and TearDown would then
    // use the freed transport.
    halted_ = true;

    ASSERT_TRUE(notify->Wait());
    // The wait-notify ends with a value to deliver, while the read and both writes end as
    // cancelled.
    EXPECT_EQ(PayloadOf(notify), MPIOC_NOTIFY_DEVICE_GONE);
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_CANCELLED) << "the send in flight was cancelled";
    ASSERT_TRUE(queued->Wait());
    EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
        EXPECT_TRUE(IsListEmpty(&gMp.UserClients));
    EXPECT_EQ(kernel::NamedEventSignalled(eventName), std::nullopt) << "set and released at halt";
    // Deregistered with handles open: the control device stays, orphaned, and serves only closes.
    EXPECT_EQ(ControlDevices(), 1u);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(MainPath(), &status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> data;
    // A read begun after the halt is refused, unlike the one pending across it, which was
    // cancelled.
    EXPECT_EQ(pds->Read(&data, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pds->Close(), STATUS_SUCCESS);
    EXPECT_EQ(main_->Close(), STATUS_SUCCESS);
}

} // namespace
} // namespace kelo::test
