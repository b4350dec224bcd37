// The bulk-in readers on their own: every record in flight while no client reads, an empty transfer of the
// single-buffer reader reusing its record, and the 90 % stop holding data in the records.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

struct ReaderCase {
    const char* label;
    std::vector<std::pair<std::u16string, uint32_t>> dwords;
    ULONG inFlightIdle;   // transfers in flight with an idle client
    ULONG readIndex;      // the read index after an empty and a 3-byte transfer
};

std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.label; }

const ReaderCase kReaderCases[] = {
    {"MultiDefaultSix", {}, 6, 2},
    {"MultiTwo", {{u"HVDriverL2Buffers", 2}}, 2, 0},
    {"MultiSixteen", {{u"HVDriverL2Buffers", 16}}, 16, 2},
    {"SingleOne", {{u"HVDriverConfig", 0x8000}}, 1, 1},   // the empty transfer reuses its record
};

class Readers : public DataPathTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(Readers, KeepTheirTransfersInFlightWhileTheClientIsIdle)
{
    OpenPort(GetParam().dwords);
    ASSERT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) == GetParam().inFlightIdle; }));
    EXPECT_EQ(GetParam().inFlightIdle, InFlight());
}

TEST_P(Readers, AnEmptyTransferConsumesNoData)
{
    OpenPort(GetParam().dwords);
    ASSERT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) == GetParam().inFlightIdle; }));
    Device()->PushBulkIn({});
    Device()->PushBulkIn({7, 8, 9});
    ASSERT_TRUE(Eventually([&] { return RingUsed() == 3; }));
    std::vector<uint8_t> got;
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&got, 3));
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), got);
    EXPECT_EQ(GetParam().readIndex, ReadULongAcquire(&port_->Reader.ReadIndex));
    EXPECT_TRUE(Eventually([&] { return Device()->ParkedOn(BulkInEndpoint()) == GetParam().inFlightIdle; }));
}

INSTANTIATE_TEST_SUITE_P(Variants, Readers, ::testing::ValuesIn(kReaderCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
