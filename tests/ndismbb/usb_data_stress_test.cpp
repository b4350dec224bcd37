// The data path under races: cancels against deliveries and slot completions, pauses against resumes, and a
// close while everything is in flight. Every request completes exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "usb_data_fixture.h"

namespace kelo::test {
namespace {

// Sixty reads meet thirty packets while the thirty even-numbered reads are being cancelled. The
// thirty odd-numbered reads are enough to take every packet even if each cancel wins its race. An
// even-numbered read may end either way, with a packet or as cancelled, but it has to end.
TEST_F(UsbDataTest, CancelsRacingDeliveriesCompleteEveryReadOnceAndLoseNoPacket)
{
    constexpr int kRounds = 60;
    std::vector<std::shared_ptr<Call>> reads;
    for (int i = 0; i < kRounds; i++) {
        reads.push_back(ReadData());
    }
    // The vector is complete before this thread starts and is not changed afterwards, so both
    // threads may read it without a lock.
    std::thread canceller([&] {
        for (int i = 0; i < kRounds; i += 2) {
            IoCancelIrp(reads[i]->Irp());
        }
    });
    for (int i = 0; i < kRounds / 2; i++) {
        gWorld->function->PushBulkIn(Packet(80, (uint8_t)i));
    }
    canceller.join();
    auto delivered = [&] {
        int n = 0;
        for (auto& r : reads) {
            n += (r->Completions() == 1 && r->Status() == STATUS_SUCCESS) ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(Eventually([&] {
        for (int i = 0; i < kRounds; i += 2) {
            if (reads[i]->Completions() == 0) {
                return false;
            }
        }
        // An empty read queue also ends the wait. Packets still held at that point are counted by
        // the last check.
        return delivered() == kRounds / 2 || ReadsQueued() == 0;
    }));
    kernel::Settle();
    for (auto& r : reads) {
        // An odd-numbered read that found no packet is still pending here with no completion,
        // hence at most one; TearDown cancels it.
        EXPECT_LE(r->Completions(), 1);
        if (r->Completions() == 1 && r->Status() != STATUS_SUCCESS) {
            EXPECT_EQ(r->Status(), STATUS_CANCELLED);
            EXPECT_EQ(r->Information(), 0u);
        }
    }
    // Every packet went to a read or still waits in its record for one.
    EXPECT_EQ(delivered() + (int)(HVUSB_L2BytesHeld(&Ext()->Data->Reader) / 80), kRounds / 2);
}

TEST_F(UsbDataTest, PausesRacingResumesLeaveTheReadsWorking)
{
    std::thread pauser([&] {
        for (int i = 0; i < 40; i++) {
            HVUSB_SetReadState(Ext(), TRUE);
        }
    });
    std::thread resumer([&] {
        for (int i = 0; i < 40; i++) {
            HVUSB_SetReadState(Ext(), FALSE);
        }
    });
    pauser.join();
    resumer.join();
    // The last of the racing calls may have been a pause. One resume after both joins fixes the
    // state, so the read below must get its packet.
    HVUSB_SetReadState(Ext(), FALSE);
    auto read = ReadData();
    const Frame packet = Packet(90, 1);
    gWorld->function->PushBulkIn(packet);
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    EXPECT_EQ(read->Output(), packet);
}

TEST_F(UsbDataTest, CancelsRacingSlotCompletionsCompleteEveryWriteOnce)
{
    constexpr int kWrites = 80;
    std::vector<std::shared_ptr<Call>> writes;
    std::vector<Frame> packets;
    for (int i = 0; i < kWrites; i++) {
        packets.push_back(Packet(200, (uint8_t)i));
    }
    std::thread writer([&] {
        for (int i = 0; i < kWrites; i++) {
            writes.push_back(Write(packets[i]));
        }
    });
    // The writer is joined before the cancels start because Write appends to calls_ and to this
    // vector without a lock. The race is between the cancels and the transfers already under way.
    writer.join();
    std::thread canceller([&] {
        for (int i = 0; i < kWrites; i += 3) {
            IoCancelIrp(writes[i]->Irp());
        }
    });
    canceller.join();
    ASSERT_TRUE(Eventually([&] {
        int done = 0;
        for (auto& w : writes) {
            done += w->Completions();
        }
        // The sum alone could hide a write completed twice beside one not completed at all; the
        // check for each write below tells them apart.
        return done == kWrites;
    }));
    kernel::Settle();
    size_t sentBytes = 0;
    for (auto& w : writes) {
        EXPECT_EQ(w->Completions(), 1);
        if (w->Status() == STATUS_SUCCESS) {
            EXPECT_EQ(w->Information(), 200u);
        } else {
            EXPECT_EQ(w->Status(), STATUS_CANCELLED);
        }
        sentBytes += w->Information();
    }
    size_t moduleBytes = 0;
    for (auto& p : SentPackets()) {
        moduleBytes += p.size();
    }
    // What the writes report as sent must equal what the module received, so a cancelled write may
    // not claim bytes that never arrived, nor hide bytes that did.
    EXPECT_EQ(moduleBytes, sentBytes);
}

TEST_F(UsbFullSpeedDataTest, CancelsDuringHoldsCompleteEveryWriteOnce)
{
    constexpr int kWrites = 40;
    sim::Fault delay;
    delay.kind = sim::Fault::Kind::Delay;
    delay.target = sim::Target::BulkOut;
    // With -1 the delay applies to every bulk-out transfer until ClearFaults.
    delay.count = -1;
    delay.delayMs = 1;
    gWorld->function->AddFault(delay);
    std::vector<std::shared_ptr<Call>> writes;
    for (int i = 0; i < kWrites; i++) {
        writes.push_back(Write(Packet(150, (uint8_t)i)));
    }
    std::thread holder([&] {
        for (int i = 0; i < 10; i++) {
            HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 0);
            // Each round ends with a release, and only this thread changes the speed, so sending
            // is allowed again once it is joined.
            HVUSB_OnConnectionSpeedChange(&Ext()->Usb, 1000, 1000);
        }
    });
    std::thread canceller([&] {
        for (int i = 0; i < kWrites; i += 2) {
            IoCancelIrp(writes[i]->Irp());
        }
    });
    canceller.join();
    // Delayed transfers need the virtual clock to move, so this thread advances it while the holds
    // are going on; the wait further down does the same for what is left.
    std::thread clock([&] {
        for (int i = 0; i < 200; i++) {
            kelo::clock::AdvanceMs(1);
            std::this_thread::yield();
        }
    });
    holder.join();
    clock.join();
    gWorld->function->ClearFaults();
    ASSERT_TRUE(Eventually([&] {
        kelo::clock::AdvanceMs(1);
        int done = 0;
        for (auto& w : writes) {
            done += w->Completions();
        }
        return done == kWrites;
    }));
    kernel::Settle();
    for (auto& w : writes) {
        EXPECT_EQ(w->Completions(), 1);
        // A write interrupted by a hold can be sent in parts. The parts together must not report
        // more than the packet's 150 bytes.
        EXPECT_LE(w->Information(), 150u);
    }
}

TEST_F(UsbDataTest, CloseWhileEverythingIsInFlightCompletesEveryRequestOnce)
{
    std::vector<std::shared_ptr<Call>> reads;
    std::vector<std::shared_ptr<Call>> writes;
    for (int i = 0; i < 20; i++) {
        reads.push_back(ReadData());
        writes.push_back(Write(Packet(300, (uint8_t)i)));
    }
    std::thread pusher([&] {
        for (int i = 0; i < 30; i++) {
            gWorld->function->PushBulkIn(Packet(64, (uint8_t)i));
        }
    });
    // The close runs while the other thread still pushes packets, so deliveries meet a reader that
    // is being stopped.
    HVUSB_CloseDevice(device_);
    pusher.join();
    for (auto& c : reads) {
        AwaitCompletions({c.get()});
        // The status is not checked, since the race decides whether a read gets a packet or is
        // cancelled; only the single completion is certain.
        EXPECT_EQ(c->Completions(), 1);
    }
    for (auto& c : writes) {
        AwaitCompletions({c.get()});
        EXPECT_EQ(c->Completions(), 1);
    }
}

} // namespace
} // namespace kelo::test
