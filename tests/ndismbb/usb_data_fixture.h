// The transport's bulk data path on the simulated module: reads resumed as the miniport does once it runs,
// a control read posted as the miniport keeps them (writes need one), the module's IP routing off so that
// every bulk-out transfer is kept for the test.
#pragma once

#include <memory>
#include <vector>

#include "hvusb_data.h"
#include "usb_device_fixture.h"

namespace kelo::test {

class UsbDataTest : public UsbDeviceTest {
protected:
    void SetUp() override
    {
        UsbDeviceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        gWorld->function->SetIpRouting(false);
        control_ = Keep(Read());
        ASSERT_TRUE(EnableReads(device_)) << "the reads did not start";
    }
    // Requests still waiting are cancelled and awaited before their IRPs go.
    void TearDown() override
    {
        for (auto& call : calls_) {
            if (call->Completions() == 0) {
                IoCancelIrp(call->Irp());
            }
        }
        for (auto& call : calls_) {
            AwaitCompletions({call.get()});
            EXPECT_LE(call->Completions(), 1);
        }
        calls_.clear();
        control_.reset();
        UsbDeviceTest::TearDown();
    }
    std::shared_ptr<Call> Keep(std::unique_ptr<Call> call)
    {
        calls_.push_back(std::move(call));
        return calls_.back();
    }

    std::shared_ptr<Call> ReadData(ULONG length = HVUSB_DATA_READ_LENGTH)
    {
        return Keep(std::make_unique<Call>(device_, IRP_MJ_READ, 0, Frame{}, length));
    }
    std::shared_ptr<Call> Write(Frame packet)
    {
        return Keep(std::make_unique<Call>(device_, IRP_MJ_WRITE, 0, std::move(packet), 0));
    }
    std::shared_ptr<Call> Loopback(Frame packet)
    {
        const ULONG length = (ULONG)packet.size();
        return Keep(std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_LOOPBACK_DATA_PKT,
                                           std::move(packet), length));
    }
    // A cleanup the miniport's way; it completes once both data threads have acknowledged.
    std::shared_ptr<Call> Cleanup() { return Keep(std::make_unique<Call>(device_, IRP_MJ_CLEANUP, 0, Frame{}, 0)); }

    // Waits while moving the virtual clock: pipe recoveries sleep 5 ms of it.
    template <class Done>
    static bool EventuallyMovingTheClock(Done done)
    {
        return Eventually([&] {
            clock::AdvanceMs(5);
            return done();
        });
    }
    uint8_t Endpoint(UCHAR pipe) const
    {
        return Ext()->Usb.Pipes.InterfaceInfo[Ext()->Usb.Pipes.DataInterfaceNumber]->Pipes[pipe].EndpointAddress;
    }
    size_t BulkInParked() const { return kelo::test::BulkInParked(device_); }
    LONG ReadsQueued() const { return HVUSB_IrpQueueDepth(&Ext()->ReadQueue); }
    // Under the writer's lock, as the writer changes it.
    ULONG WritesInFlight() const
    {
        KIRQL irql;
        KeAcquireSpinLock(&Ext()->Data->WriterLock, &irql);
        const ULONG count = Ext()->Data->Writer.InFlightCount;
        KeReleaseSpinLock(&Ext()->Data->WriterLock, irql);
        return count;
    }
    static Frame Packet(size_t length, uint8_t seed)
    {
        Frame f(length);
        for (size_t i = 0; i < length; i++) {
            f[i] = (uint8_t)(seed + i * 7);
        }
        if (length != 0) {
            f[0] = (uint8_t)(0x45);             // an IPv4 packet
        }
        return f;
    }
    static Frame Concat(const std::vector<Frame>& frames)
    {
        Frame all;
        for (const Frame& f : frames) {
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }
    std::vector<Frame> SentPackets()
    {
        std::vector<Frame> out;
        for (auto& p : gWorld->function->TakePackets()) {
            out.push_back(p);
        }
        return out;
    }

    std::vector<std::shared_ptr<Call>> calls_;
    std::shared_ptr<Call> control_;
};

// The module's bulk pipes with full-speed (64-byte) packets: the data path is not a USB 2.0 one, so a hold
// ends the transfers in flight.
class UsbFullSpeedDataTest : public UsbDataTest {
protected:
    sim::NetworkLayout Layout() const override
    {
        sim::NetworkLayout layout;
        layout.bulkMaxPacket = 64;
        return layout;
    }
};

} // namespace kelo::test
