// Programs that poll: reads with return-at-once time-outs never wait in the driver, so only they can let the
// receive path take data again once the ring reached its 90 % mark. The streaming GPS port with pauses past
// the mark, and a halved ring whose records alone hold more than the mark.
#include <atomic>
#include <cstring>
#include <memory>

#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr ULONG kRing = 81920;
constexpr ULONG kPoll = 4096;

class PollingRead : public DataPathTest {
protected:
    // {MAXDWORD, 0, 0}: every read returns at once with what the port holds.
    void ReturnAtOnce()
    {
        std::vector<uint8_t> in;
        for (uint32_t v : {kMax, 0u, 0u, 0u, 0u}) {
            auto b = U32(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, in, 0));
    }

    // AmountInInQueue of IOCTL_SERIAL_GET_COMMSTATUS: what the port holds for reads.
    ULONG Held()
    {
        return CommStatus().AmountInInQueue;
    }

    ULONG RxQueueSize()
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP), &out));
        return AsU32(out, offsetof(SERIAL_COMMPROP, CurrentRxQueue));
    }

    // One second of clock time, with what the module does in it done (its next second then counts from now).
    void NextSecond()
    {
        clock::AdvanceMs(1000);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        module_->ModuleScheduler().At(clock::Now(), [ran] { ran->store(true); });
        ASSERT_TRUE(Eventually([&] { return ran->load(); })) << "the module's actions of this second did not run";
    }

    // One polling read; it returns at once, with or without data.
    void Poll(std::vector<uint8_t>* got)
    {
        k::RequestPtr read = file_->ReadAsync(kPoll);
        ASSERT_TRUE(read->Done()) << "a return-at-once read waited in the driver";
        ASSERT_EQ(STATUS_SUCCESS, read->Status());
        const std::vector<uint8_t> part = read->Output();
        got->insert(got->end(), part.begin(), part.end());
    }

    // Polls until Total bytes arrived (bounded: a receive path that stalled never gets there).
    bool PollUntil(std::vector<uint8_t>* got, size_t total)
    {
        return Eventually([&] {
            Poll(got);
            return got->size() >= total || ::testing::Test::HasFatalFailure();
        });
    }
};

// Of the module's NMEA stream nothing is lost, doubled or reordered, however often the program pauses long
// enough for the ring to reach its mark.
TEST_F(PollingRead, AGpsProgramPollingWithPausesPastTheMarkGetsEveryByteInOrder)
{
    PortOptions options;
    options.layout = kelo::sim::NmeaLayout();
    options.driverDwords = {{u"HVDeviceFunction", HVUSB_FUNCTION_GPS}};
    PDEVICE_OBJECT pdo = pdo_ = Plug(u"COM8", options);
    port_ = Port(u"\\Device\\HVUSB_COM8_1");
    SerialOf(pdo)->SetRole(kelo::sim::SerialRole::Gps);
    file_ = Open(u"\\\\.\\COM8");
    ASSERT_NE(nullptr, file_);
    ASSERT_TRUE(Eventually([&] { return SerialOf(pdo)->GpsStreaming(); }));
    ReturnAtOnce();
    ASSERT_EQ(kRing, RxQueueSize());

    const size_t second = std::strlen(kelo::sim::kNmeaSecond);
    const size_t pauseSeconds = kRing / second + 20;   // more than the whole ring holds
    size_t sent = 1;                                   // the start sends its first second at once
    std::vector<uint8_t> got;
    for (int round = 0; round < 3; round++) {
        // The program reads along for a while ...
        for (int s = 0; s < 30; s++) {
            NextSecond();
            sent++;
            Poll(&got);
            ASSERT_FALSE(HasFatalFailure());
        }
        // ... then looks away until the ring holds its mark and intake has stopped.
        for (size_t s = 0; s < pauseSeconds && !HasFatalFailure(); s++) {
            NextSecond();
            sent++;
        }
        ASSERT_TRUE(Eventually([&] { return Held() >= kRing * 9 / 10; }))
            << "round " << round << ": the ring never reached its mark (" << Held() << " bytes held)";
        ASSERT_TRUE(PollUntil(&got, sent * second))
            << "round " << round << ": polling stalled at " << got.size() << " of " << sent * second << " bytes";
    }
    ASSERT_EQ(sent * second, got.size());
    for (size_t at = 0; at < got.size(); at += second) {
        ASSERT_EQ(0, std::memcmp(got.data() + at, kelo::sim::kNmeaSecond, second)) << "second at byte " << at;
    }
    EXPECT_EQ(0u, Held());
}

// A ring halved by a failed allocation and sixteen full records: the records alone hold more than the ring's
// mark, yet once the polls drain the ring below it the records go into the ring again.
TEST_F(PollingRead, RecordsHoldingMoreThanTheMarkOfAHalvedRingStillReachThePolls)
{
    PortOptions options;
    options.start = false;
    options.driverDwords = {{u"HVDriverL2Buffers", 16}};
    PDEVICE_OBJECT pdo = nullptr;
    // The ring is the only allocation whose failure AddDevice survives with a halved ring.
    for (uint64_t n = 1; n < 400 && pdo == nullptr; n++) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        const uint64_t injected = k::PoolInjectedFailures();
        k::PoolFailNth(n);
        PDEVICE_OBJECT candidate = Plug(u"COM5", options, &status);
        k::PoolClearFailures();
        PDEVICE_OBJECT port = NT_SUCCESS(status) ? HVSER_FindPortDevice(IoGetAttachedDevice(candidate), PASSIVE_LEVEL)
                                                 : nullptr;
        if (k::PoolInjectedFailures() > injected && port != nullptr && HVUSB_Port(port)->RingSize == kRing / 2) {
            pdo = candidate;
        } else {
            Unplug(candidate);
        }
    }
    ASSERT_NE(nullptr, pdo) << "no allocation failure halved the ring";
    pdo_ = pdo;
    port_ = HVUSB_Port(HVSER_FindPortDevice(IoGetAttachedDevice(pdo), PASSIVE_LEVEL));
    ASSERT_EQ(STATUS_SUCCESS, Start(pdo));
    file_ = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file_);
    ReturnAtOnce();
    ASSERT_EQ(kRing / 2, RxQueueSize());

    // Sixteen transfers wait at the device; their data comes at once and the first record completes last, so
    // the read thread finds fifteen full records behind the first when it stores it: intake stops there.
    const size_t transfer = 4096;
    ASSERT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) == 16; }));
    std::vector<kelo::sim::Bytes> packets;
    for (size_t i = 0; i < 16; i++) {
        packets.push_back(Pattern(i * transfer, transfer));
    }
    Device()->PushBulkInCompletingInReverse(packets);
    const size_t total = 32 * transfer;
    for (size_t at = 16 * transfer; at < total; at += transfer) {
        Device()->PushBulkIn(Pattern(at, transfer));
    }
    ASSERT_TRUE(Eventually([&] { return Held() >= 16 * transfer; })) << Held() << " bytes held";

    std::vector<uint8_t> got;
    ASSERT_TRUE(PollUntil(&got, total)) << "polling stalled at " << got.size() << " of " << total << " bytes";
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == Pattern(0, total));
}

} // namespace
} // namespace kelo::serial_test
