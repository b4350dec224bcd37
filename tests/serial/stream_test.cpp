// Stream integrity of the receive path: every byte the module sends arrives once and in order, for both
// reader variants over several transfer and ring sizes, with the client reading along, behind a full ring
// (back-pressure), and across pauses and flushes.
#include <cstring>
#include <random>

#include "datapath_fixture.h"
#include "hvser_inspect.h"

namespace kelo::serial_test {
namespace {

struct StreamCase {
    const char* label;
    std::vector<std::pair<std::u16string, uint32_t>> dwords;
    ULONG multiRead;  // the variant the configuration gives
    ULONG transfer;   // transfer size the configuration gives
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) { return os << c.label; }

// The rings are the sizes the configuration gives (bits 0x400 and 0x800).
const StreamCase kStreamCases[] = {
    {"MultiDefault", {}, 1, 4096},
    {"MultiSmallTransfers", {{u"HVDriverMaxPipeXferSize", 1024}}, 1, 1024},
    {"MultiTwoRecords", {{u"HVDriverL2Buffers", 2}}, 1, 4096},
    {"MultiLargeRing", {{u"HVDriverConfig", 0x4000 | 0x8000 | 0x400}}, 1, 4096},
    {"MultiTwoRecordsSmallTransfers", {{u"HVDriverMaxPipeXferSize", 1024}, {u"HVDriverL2Buffers", 2}}, 1, 1024},
    {"SingleDefault", {{u"HVDriverConfig", 0x8000}}, 0, 4096},
    {"SingleSmallTransfers", {{u"HVDriverConfig", 0x8000}, {u"HVDriverMaxPipeXferSize", 1024}}, 0, 1024},
    {"SingleLargeRing", {{u"HVDriverConfig", 0x8000 | 0x800}}, 0, 4096},
};

class Stream : public DataPathTest, public ::testing::WithParamInterface<StreamCase> {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        OpenPort(GetParam().dwords);
        ASSERT_EQ(GetParam().multiRead, port_->MultiRead);
        ASSERT_EQ(GetParam().multiRead ? 0 : 1, port_->Reader.Single);
        ASSERT_EQ(GetParam().transfer, port_->MaxPipeTransferSize);
    }

    // The stream cut into chunks of 1 to 5,000 bytes (a seeded sequence, so a failure replays).
    std::vector<std::vector<uint8_t>> Chunks(size_t total, unsigned seed)
    {
        std::mt19937 random(seed);
        std::vector<std::vector<uint8_t>> chunks;
        for (size_t at = 0; at < total;) {
            size_t n = std::min<size_t>(1 + random() % 5000, total - at);
            chunks.push_back(Pattern(at, n));
            at += n;
        }
        return chunks;
    }

    void ExpectNoOverrun()
    {
        EXPECT_EQ(0u, Stats().BufferOverrunErrorCount);
        EXPECT_EQ(0u, CommStatus().Errors & 0x08) << "a queue overrun among the port's errors";
    }
};

TEST_P(Stream, EveryByteArrivesOnceInOrderWhileTheClientReads)
{
    const size_t total = 300 * 1000;
    std::vector<uint8_t> got;
    std::thread reader([&] { got = ReadAll(total, {1, 4096, 333, 70000, 17}); });
    for (const auto& chunk : Chunks(total, 13)) {
        Device()->PushBulkIn(chunk);
    }
    reader.join();
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == Pattern(0, total));
    EXPECT_EQ(total, Stats().ReceivedCount);
    ExpectNoOverrun();
}

TEST_P(Stream, AFullRingStopsIntakeAndLosesNothing)
{
    const size_t total = 200 * 1000 + port_->RingSize;
    for (const auto& chunk : Chunks(total, 7)) {
        Device()->PushBulkIn(chunk);
    }
    // Intake stops: the ring holds its mark, every record holds a transfer, no request is served and no transfer
    // is in flight, so nothing takes more; the rest stays with the device. (Between two transfers the reader can
    // show none in flight with a record still free, and with the ring short of its mark it is about to move a
    // held record's bytes in and submit again: neither is the stop, which the read thread's own test tells.)
    ASSERT_TRUE(Eventually([&] {
        return Device()->BulkInQueued() != 0 && InFlight() == 0 && RecordsAllHeld() && NothingCurrent() &&
               HVUSB_GetRxBytesAvailable(port_) >= port_->RingMark90 && IntakeStopped();
    })) << "intake did not stop at the ring's mark with every record held";
    const size_t held = Device()->BulkInQueued();
    EXPECT_TRUE(Eventually([&] { return Device()->BulkInQueued() == held; }));

    std::vector<uint8_t> got = ReadAll(total, {65536});
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == Pattern(0, total));
    ExpectNoOverrun();
}

TEST_P(Stream, PausesLoseNoByteAndFailNoRead)
{
    const size_t total = 100 * 1000;
    std::vector<uint8_t> got;
    std::thread reader([&] { got = ReadAll(total, {5000}); });
    size_t at = 0;
    for (const auto& chunk : Chunks(total, 3)) {
        // Full packets without a closing short packet: a pause cancels the transfer holding them.
        Device()->PushBulkInUnterminated(chunk);
        at += chunk.size();
        if (at % 3 == 0) {
            EXPECT_EQ(STATUS_SUCCESS, HVUSB_SuspendBulkInThread(port_));
            HVUSB_ResumeBulkInReader(&port_->Reader);
        }
    }
    // Whatever a last transfer still holds comes with a final pause.
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_SuspendBulkInThread(port_));
    HVUSB_ResumeBulkInReader(&port_->Reader);
    Device()->PushBulkIn({});
    reader.join();
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == Pattern(0, total));
}

TEST_P(Stream, AFlushDiscardsWhatCameBeforeAndKeepsWhatComesAfter)
{
    const size_t before = std::min<size_t>(3000, port_->RingSize / 2);
    Device()->PushBulkIn(Pattern(0, before));
    ASSERT_TRUE(Eventually([&] { return RingUsed() == before && Device()->ParkedOn(BulkInEndpoint()) != 0; }));
    Device()->PushBulkInUnterminated(Pattern(0, 100));
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_FlushReceive(port_));
    EXPECT_EQ(0u, RingUsed());

    const size_t total = 50 * 1000;
    std::vector<uint8_t> got;
    std::thread reader([&] { got = ReadAll(total, {777}); });
    for (const auto& chunk : Chunks(total, 5)) {
        Device()->PushBulkIn(chunk);
    }
    reader.join();
    EXPECT_TRUE(got == Pattern(0, total));
}

TEST_P(Stream, AFlushOfAFullPathDropsWhatTheDriverHeldAndNothingElse)
{
    // The ring and every record full, the rest still at the device.
    const size_t first = 3 * port_->RingSize + 64 * 1024;
    for (const auto& chunk : Chunks(first, 9)) {
        Device()->PushBulkIn(chunk);
    }
    ASSERT_TRUE(Eventually([&] {
        return Device()->BulkInQueued() != 0 && NothingCurrent() && RecordsAllHeld() &&
               HVUSB_GetRxBytesAvailable(port_) >= port_->RingMark90;
    }));
    const size_t taken = first - Device()->BulkInQueued();
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_FlushReceive(port_));

    const size_t second = 20 * 1000;
    for (const auto& chunk : Chunks(second, 10)) {
        Device()->PushBulkIn(chunk);
    }
    std::vector<uint8_t> expected = Pattern(taken, first - taken);
    std::vector<uint8_t> after = Pattern(0, second);
    expected.insert(expected.end(), after.begin(), after.end());
    std::vector<uint8_t> got = ReadAll(expected.size(), {4000});
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, Stream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
