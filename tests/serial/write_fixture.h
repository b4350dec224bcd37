// Fixture of the transmit-path tests: the receive-path fixture's open data port, with helpers that script
// the bulk-out pipe (faults aimed at it) and look at the writer's state through the port's read hook.
#pragma once

#include "datapath_fixture.h"

namespace kelo::serial_test {

class WritePathTest : public DataPathTest {
protected:
    UCHAR BulkOutEndpoint()
    {
        const HVUSB_USB_PIPES& pipes = port_->Usb.Pipes;
        return pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkOutPipeIndex].EndpointAddress;
    }

    // A fault on the next `count` bulk-out transfers.
    void FaultOut(kelo::sim::Fault::Kind kind, int count, int64_t delayMs = 0)
    {
        kelo::sim::Fault fault;
        fault.kind = kind;
        fault.target = kelo::sim::Target::BulkOut;
        fault.count = count;
        fault.delayMs = delayMs;
        Device()->AddFault(fault);
    }

    ULONG InFlightWrites() { return HVSER_WritesInFlight(port_); }
    ULONG QueuedWrites() { return HVSER_WritesQueued(port_); }

    bool WriterRuns() { return HVUSB_WriterRuns(&port_->Writer) != FALSE; }

    void SetWriteTimeouts(uint32_t multiplier, uint32_t constant)
    {
        std::vector<uint8_t> in;
        for (uint32_t v : {0u, 0u, 0u, multiplier, constant}) {
            auto b = U32(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, in, 0));
    }

    // Waits (moving virtual time by StepMs while it waits) for the request to finish.
    bool FinishOnClock(const k::RequestPtr& request, int64_t stepMs = 5)
    {
        return Eventually([&] {
            if (!request->Done()) {
                clock::AdvanceMs(stepMs);
            }
            return request->Done();
        });
    }
};

} // namespace kelo::serial_test
