// Fixture of the receive-path tests: one started data port on the simulated module, opened, with helpers
// that push bulk-in data, set the read time-outs, read, and wait for driver state (waiting on the state
// itself; virtual time moves only when a test moves it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kelo/clock.h"
#include "hvser_inspect.h"
#include "kelo/sim/serial_function.h"
#include "power_fixture.h"
#include "serial_fixture.h"

namespace kelo::serial_test {

class DataPathTest : public SerialTest {
protected:
    void SetUp() override { SerialTest::SetUp(); }

    // Plugs and opens COM5 with these driver-key values; the data path (interrupt, read and bulk-in reader
    // threads) is up when this returns.
    void OpenPort(const std::vector<std::pair<std::u16string, uint32_t>>& driverDwords = {})
    {
        PortOptions options;
        options.driverDwords = driverDwords;
        pdo_ = Plug(u"COM5", options);
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
        file_ = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file_);
        ASSERT_TRUE(Eventually([&] { return ReaderRuns(); }));
    }

    // The port's answers to GET_COMMSTATUS and GET_STATS, as a program reads them (zeros past a short answer).
    SERIAL_STATUS CommStatus() { return Answer<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS); }
    SERIALPERF_STATS Stats() { return Answer<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS); }

    template <class T>
    T Answer(ULONG code)
    {
        std::vector<uint8_t> out;
        T value{};
        EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(code, {}, sizeof(T), &out)) << "control code 0x" << std::hex << code;
        std::memcpy(&value, out.data(), std::min(out.size(), sizeof(T)));
        return value;
    }

    void TearDown() override
    {
        LetTheClockRun();
        if (file_ != nullptr) {
            file_->Close();
            file_.reset();
        }
        // Requests the close cancelled are completed by the interrupt thread, a batch below its threshold at
        // the thread's next tick on the virtual clock, which therefore moves here; a REMOVE that found them
        // outstanding would wait for the dispatch thread's next look on that clock.
        if (port_ != nullptr) {
            EXPECT_TRUE(Eventually([&] {
                clock::AdvanceMs(10);
                return HVSER_IrpReferences(port_) == 0 && HVSER_ReadReferences(port_) == 0;
            }));
        }
        SerialTest::TearDown();
    }

    kelo::sim::SerialFunction* Device() { return SerialOf(pdo_); }

    bool ReaderRuns() { return HVSER_ReaderRuns(port_); }

    UCHAR BulkInEndpoint()
    {
        const HVUSB_USB_PIPES& pipes = port_->Usb.Pipes;
        return pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].EndpointAddress;
    }

    // Transfers in flight on the bulk-in pipe.
    ULONG InFlight() { return HVSER_BulkInInFlight(port_); }
    // Every record holds a completed transfer: the reader has nothing left to submit into.
    bool RecordsAllHeld() { return HVSER_BulkInAllHeld(port_); }
    // No read request is being served (none is made again while the ring is 90 % full).
    bool NothingCurrent() { return HVSER_NoReadServed(port_); }
    // The read thread's stop: no read served and the ring at its mark or without room for the next record.
    bool IntakeStopped() { return HVSER_IntakeStopped(port_); }
    ULONG RingUsed() { return HVSER_RingUsed(port_); }

    // Reads exactly Total bytes in reads of the given sizes (cycled), each waiting until it is full.
    std::vector<uint8_t> ReadAll(size_t total, const std::vector<ULONG>& sizes)
    {
        std::vector<uint8_t> got;
        for (size_t i = 0; got.size() < total; i++) {
            const ULONG want = (ULONG)std::min<size_t>(sizes[i % sizes.size()], total - got.size());
            std::vector<uint8_t> part;
            NTSTATUS status = file_->Read(&part, want);
            EXPECT_EQ(STATUS_SUCCESS, status);
            if (status != STATUS_SUCCESS) {
                break;
            }
            got.insert(got.end(), part.begin(), part.end());
        }
        return got;
    }

    void SetTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant)
    {
        std::vector<uint8_t> in;
        for (uint32_t v : {interval, multiplier, constant, 0u, 0u}) {
            auto b = U32(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, in, 0));
    }

    // Bytes 0, 1, 2, ... of a stream, from Offset on.
    static std::vector<uint8_t> Pattern(size_t offset, size_t length)
    {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; i++) {
            data[i] = static_cast<uint8_t>((offset + i) * 7 + ((offset + i) >> 8));
        }
        return data;
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    PHVSER_PORT_EXTENSION port_ = nullptr;
    std::unique_ptr<k::DeviceFile> file_;
};

} // namespace kelo::serial_test
