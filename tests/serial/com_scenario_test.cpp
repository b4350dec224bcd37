// End-to-end COM scenarios against the simulated module's modem and GPS functions: a client session on the
// modem port (time-outs, "AT" answered, a DSR wait, purge, close and reopen) with nothing left behind, and
// the GPS port streaming NMEA between the open's "$GPS_START" and the close's "$GPS_STOP".
#include <thread>

#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

using kelo::sim::Bytes;
using kelo::sim::SerialRole;

Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

class ComScenario : public SerialTest {
protected:
    PDEVICE_OBJECT PlugFunction(const std::u16string& name, const kelo::sim::SerialLayout& layout, SerialRole role,
                                uint32_t deviceFunction = 0xFFFFFFFF)
    {
        PortOptions options;
        options.layout = layout;
        if (deviceFunction != 0xFFFFFFFF) {
            options.driverDwords = {{u"HVDeviceFunction", deviceFunction}};
        }
        PDEVICE_OBJECT pdo = Plug(name, options);
        SerialOf(pdo)->SetRole(role);
        return pdo;
    }

    static void SetTimeouts(k::DeviceFile& file, uint32_t writeConstant)
    {
        std::vector<uint8_t> in;
        for (uint32_t v : {0u, 0u, 0u, 0u, writeConstant}) {
            auto b = U32(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        ASSERT_EQ(STATUS_SUCCESS, file.Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, in, 0));
    }

    // Writes Command and reads the Answer's length back.
    static Bytes Exchange(k::DeviceFile& file, const char* command, size_t answerLength)
    {
        ULONG_PTR written = 0;
        EXPECT_EQ(STATUS_SUCCESS, file.Write(Text(command), &written));
        EXPECT_EQ(std::strlen(command), written);
        std::vector<uint8_t> answer;
        EXPECT_EQ(STATUS_SUCCESS, file.Read(&answer, (ULONG)answerLength));
        return answer;
    }
};

TEST_F(ComScenario, AModemSessionAnswersWaitsPurgesAndReopensLeavingNothing)
{
    const size_t threadsIdle = k::RunningSystemThreads();
    PDEVICE_OBJECT pdo = PlugFunction(u"COM7", kelo::sim::ModemLayout(), SerialRole::Modem);
    const size_t threadsClosed = k::RunningSystemThreads();
    std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM7");
    ASSERT_NE(nullptr, file);
    SetTimeouts(*file, 500);
    EXPECT_EQ(Text("\r\nOK\r\n"), Exchange(*file, "AT", 6));

    ASSERT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_DSR), 0));
    k::RequestPtr wait = file->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    SerialOf(pdo)->NotifySerialState(0x0002);   // DSR raised
    ASSERT_TRUE(wait->Wait());
    EXPECT_EQ(STATUS_SUCCESS, wait->Status());
    EXPECT_EQ(U32(HVUSB_EV_DSR), wait->Output());

    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_PURGE, U32(0xF), 0));
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_TRUE(Eventually([&] { return k::RunningSystemThreads() == threadsClosed; }));

    file = Open(u"\\\\.\\COM7");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(Text("\r\nOK\r\n"), Exchange(*file, "ATI\r", 6));
    EXPECT_EQ(Text("hello"), Exchange(*file, "hello", 5));   // what the modem does not know comes back
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_TRUE(Eventually([&] { return k::RunningSystemThreads() == threadsClosed; }));
    Unplug(pdo);
    EXPECT_TRUE(Eventually([&] { return k::RunningSystemThreads() <= threadsIdle + 1; }));
    // The fixture's tear-down unloads the driver and finds every pool allocation (IRPs included) returned.
}

TEST_F(ComScenario, TheGpsPortDeliversNmeaBetweenOpenAndClose)
{
    PDEVICE_OBJECT pdo = PlugFunction(u"COM8", kelo::sim::NmeaLayout(), SerialRole::Gps, HVUSB_FUNCTION_GPS);
    std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM8");
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(Eventually([&] { return SerialOf(pdo)->GpsStreaming(); }));
    const size_t second = std::strlen(kelo::sim::kNmeaSecond);
    std::vector<uint8_t> nmea;
    ASSERT_EQ(STATUS_SUCCESS, file->Read(&nmea, (ULONG)second));
    EXPECT_EQ(Text(kelo::sim::kNmeaSecond), nmea);
    clock::AdvanceMs(1000);                      // the next second of output
    ASSERT_EQ(STATUS_SUCCESS, file->Read(&nmea, (ULONG)second));
    EXPECT_EQ(Text(kelo::sim::kNmeaSecond), nmea);
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_FALSE(SerialOf(pdo)->GpsStreaming());
    EXPECT_EQ((std::vector<Bytes>{Text("$GPS_START"), Text("$GPS_STOP")}), SerialOf(pdo)->Messages());
}

TEST_F(ComScenario, GpsCommandsGoToTheGpsPortOnly)
{
    PDEVICE_OBJECT modem = PlugFunction(u"COM7", kelo::sim::ModemLayout(), SerialRole::Modem);
    std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM7");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_TRUE(SerialOf(modem)->Messages().empty());
}

// A device that takes no bulk-out data cannot hold the close: the stop command is given up after 5 s.
TEST_F(ComScenario, AGpsCommandTheDeviceNeverTakesIsGivenUpAfterFiveSeconds)
{
    PDEVICE_OBJECT pdo = PlugFunction(u"COM8", kelo::sim::NmeaLayout(), SerialRole::Gps, HVUSB_FUNCTION_GPS);
    std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM8");
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(Eventually([&] { return SerialOf(pdo)->GpsStreaming(); }));
    kelo::sim::Fault hang;
    hang.kind = kelo::sim::Fault::Kind::Hang;
    hang.target = kelo::sim::Target::BulkOut;
    SerialOf(pdo)->AddFault(hang);
    std::atomic<bool> closed{false};
    NTSTATUS status = STATUS_PENDING;
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM8_1");
    std::thread closer([&] {
        status = file->Close();
        closed = true;
    });
    // The clock moves while the stop command is on the bus, until the port gives it up.
    auto onBus = [&] {
        KIRQL irql;
        KeAcquireSpinLock(&port->WriteLock, &irql);
        const bool inFlight = port->Writer.InFlightCount == 1;
        KeReleaseSpinLock(&port->WriteLock, irql);
        return inFlight;
    };
    ASSERT_TRUE(Eventually(onBus));
    int64_t movedMs = 0;
    // Each step lets every timer, DPC and thread it made due run before the next: the give-up is seen at the
    // step it falls in, however slowly the machine runs.
    while (onBus() && movedMs < 60000) {
        k::AdvanceMsAndSettle(100);
        movedMs += 100;
    }
    ASSERT_TRUE(Eventually([&] { return closed.load(); }));
    closer.join();
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_GE(movedMs, 5000);
    EXPECT_LT(movedMs, 6000) << "given up at 5 s, not by anything later";
    EXPECT_TRUE(SerialOf(pdo)->GpsStreaming());  // the stop never reached the device
}

} // namespace
} // namespace kelo::serial_test
