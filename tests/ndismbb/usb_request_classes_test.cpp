// The transport's requests reached in the less usual orders: a write cancelled before the writer takes it,
// a write held twice, answers kept again once the backlog was full, a failed transfer whose request status
// says success.
#include "usb_data_fixture.h"

namespace kelo::test {
namespace {

using UsbRequestClasses = UsbDataTest;
using UsbHeldWrites = UsbFullSpeedDataTest;

// The writer's four slots are taken by writes the module holds: a fifth waits in the queue, and a cancel
// there ends it before the writer ever sees it.
TEST_F(UsbRequestClasses, AWriteCancelledBeforeTheWriterTakesItIsNeverSent)
{
    sim::Fault hang;
    hang.kind = sim::Fault::Kind::Hang;
    hang.target = sim::Target::BulkOut;
    hang.count = 4;
    gWorld->function->AddFault(hang);
    std::vector<std::shared_ptr<Call>> writes;
    std::vector<Frame> packets;
    for (int i = 0; i < 6; i++) {
        packets.push_back(Packet(100 + i, (uint8_t)i));
        writes.push_back(Write(packets.back()));
    }
    ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 4; }));
    ASSERT_EQ(HVUSB_IrpQueueDepth(&Ext()->WriteQueue), 2);
    IoCancelIrp(writes[4]->Irp());
    ASSERT_TRUE(Eventually([&] { return writes[4]->Completions() == 1; })) << "the queued write was not cancelled";
    EXPECT_EQ(writes[4]->Status(), STATUS_CANCELLED);
    EXPECT_EQ(writes[4]->Information(), 0u);
    IoCancelIrp(writes[0]->Irp());              // a slot comes back: the next write in the queue goes
    ASSERT_TRUE(Eventually([&] { return writes[5]->Completions() == 1; }));
    EXPECT_EQ(writes[5]->Status(), STATUS_SUCCESS);
    EXPECT_EQ(SentPackets(), std::vector<Frame>{packets[5]}) << "the cancelled write went to the module";
}

// A write the module takes part of, held, sent again, held again after another part: it goes on each time
// from where the module stopped, and ends with every byte counted once.
TEST_F(UsbHeldWrites, AWriteHeldTwiceKeepsTheBytesOfBothHolds)
{
    const Frame packet = Packet(400, 3);
    for (int hold = 0; hold < 2; hold++) {
        sim::Fault hang;
        hang.kind = sim::Fault::Kind::Hang;
        hang.target = sim::Target::BulkOut;
        hang.count = 1;
        hang.length = 128;                      // the module took this much of what it was sent
        gWorld->function->AddFault(hang);
        if (hold == 0) {
            Write(packet);
        } else {
            HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 1000);
        }
        ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 1; }))
            << "hold " << hold << ": the write did not reach the module";
        kernel::Settle();
        HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 0);   // no uplink: hold
        ASSERT_TRUE(Eventually([&] { return WritesInFlight() == 0; })) << "hold " << hold;
    }
    HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 1000);
    std::shared_ptr<Call> write = calls_.back();
    ASSERT_TRUE(Eventually([&] { return write->Completions() == 1; })) << "the held write never ended";
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    EXPECT_EQ(write->Information(), packet.size());
    EXPECT_EQ(Concat(SentPackets()), packet) << "bytes went twice or were lost across the holds";
}

// Once the backlog was full and the reads took it all, answers that find no read waiting are kept again.
TEST_F(UsbRequestClasses, AnswersAreKeptAgainAfterTheBacklogOnceFilled)
{
    auto answer = [](size_t n) { return Frame{(uint8_t)n, (uint8_t)(n >> 8), 0x5A}; };
    // The fixture's read takes the first answer.
    const size_t overflow = 2;
    size_t given = 0;
    for (; given < 1 + HVUSB_RESPONSE_BACKLOG + overflow; given++) {
        gWorld->endpoint.Respond(answer(given));
    }
    ASSERT_TRUE(ResponsesHandled(device_));
    ASSERT_EQ(ReadAcquire(&Ext()->ResponsesDropped), (LONG)overflow);
    for (size_t i = 0; i < HVUSB_RESPONSE_BACKLOG; i++) {
        auto read = Keep(Read());
        ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; })) << "kept answer " << i << " was not handed out";
        EXPECT_EQ(read->Output(), answer(1 + i));
    }
    const size_t later = 3;
    for (size_t i = 0; i < later; i++) {
        gWorld->endpoint.Respond(answer(given + i));
    }
    ASSERT_TRUE(ResponsesHandled(device_));
    EXPECT_EQ(ReadAcquire(&Ext()->ResponsesDropped), (LONG)overflow) << "answers dropped once the backlog was empty";
    for (size_t i = 0; i < later; i++) {
        auto read = Keep(Read());
        ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; })) << "later answer " << i << " was not kept";
        EXPECT_EQ(read->Output(), answer(given + i));
    }
}

// The bus fails a transfer: the request that made it is not reported as done.
TEST_F(UsbRequestClasses, ATransferTheBusFailsIsNeverReportedAsDone)
{
    struct Case {
        const char* name;
        sim::Target target;
        int request;
    };
    const Case cases[] = {
        {"a send-control request", sim::Target::Control, 0x00},
        {"a write", sim::Target::BulkOut, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Fault fail;
        fail.kind = sim::Fault::Kind::Fail;
        fail.target = c.target;
        fail.request = c.request;
        fail.status = USBD_STATUS_STALL_PID;
        gWorld->function->AddFault(fail);
        std::shared_ptr<Call> call = c.target == sim::Target::Control ? Keep(Send({1, 2, 3})) : Write(Packet(80, 9));
        ASSERT_TRUE(EventuallyMovingTheClock([&] { return call->Completions() == 1; }));
        EXPECT_FALSE(NT_SUCCESS(call->Status())) << "a failed transfer was reported as sent";
        gWorld->function->ClearFaults();
    }
}

// A device the miniport put in D3 has no interrupt transfer waiting at it, whatever the module announces
// meanwhile; the return to D0 posts it again and the announcement made in D3 is read.
TEST_F(UsbRequestClasses, NoInterruptTransferWaitsAtADeviceInD3)
{
    const uint8_t interrupt = Ext()->Usb.Pipes.InterfaceInfo[Ext()->InterruptInterface]->Pipes[Ext()->InterruptPipe].EndpointAddress;
    auto parked = [&] { return gWorld->function->ParkedOn(interrupt); };
    ASSERT_TRUE(Eventually([&] { return parked() == 1; })) << "no interrupt transfer in D0";
    HVUSB_SetDevicePowerState(device_, 4);
    ASSERT_TRUE(Eventually([&] { return ReadUCharAcquire(&Ext()->Suspended) == 1; })) << "the D3 halted no I/O";
    EXPECT_TRUE(Eventually([&] { return parked() == 0; })) << "an interrupt transfer stayed at the device in D3";
    gWorld->endpoint.Respond({7});
    gWorld->function->NotifyConnectionSpeed(100000000, 50000000);
    EXPECT_TRUE(Stays([&] { return parked() == 0; })) << "an interrupt transfer was posted to the device in D3";
    HVUSB_SetDevicePowerState(device_, 1);
    EXPECT_TRUE(Eventually([&] { return parked() == 1; })) << "the return to D0 posted no interrupt transfer";
    ASSERT_TRUE(Eventually([&] { return control_->Completions() == 1; })) << "the answer made in D3 was never read";
    EXPECT_EQ(control_->Output(), (Frame{7}));
}

} // namespace
} // namespace kelo::test
