// Reads of a COM port against the simulated module: served from the ring at once, waiting for data, a port
// without bulk-in pipe, and the packet trailer a module in trailer mode appends.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

TEST_F(DataPathTest, ReadWaitsForDataAndGetsItInOrder)
{
    OpenPort();
    k::RequestPtr read = file_->ReadAsync(6);
    Device()->PushBulkIn({1, 2, 3});
    Device()->PushBulkIn({4, 5, 6, 7});
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(STATUS_SUCCESS, read->Status());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), read->Output());

    std::vector<uint8_t> rest;
    ASSERT_TRUE(Eventually([&] { return RingUsed() == 1; }));
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&rest, 1));
    EXPECT_EQ((std::vector<uint8_t>{7}), rest);
}


// A module in trailer mode ends transfers of 64n + 5 and 64n + 6 bytes with DE AD BE EF, which the port drops;
// any other transfer, or one without those four bytes at its end, is data as it came.
struct TrailerCase {
    const char* label;
    bool trailerMode;   // the module announced the trailer and the port asked for it
    size_t length;      // the transfer's length, its last four bytes the trailer unless `foreignEnd`
    bool foreignEnd;
    size_t kept;        // bytes the read gets
};

std::ostream& operator<<(std::ostream& os, const TrailerCase& c) { return os << c.label; }

const TrailerCase kTrailerCases[] = {
    {"SeventyBytes", true, 70, false, 66},
    {"SixtyNineBytes", true, 69, false, 65},
    {"OneHundredThirtyFour", true, 134, false, 130},
    {"FiveBytes", true, 5, false, 1},
    {"SeventyOneBytesKept", true, 71, false, 71},
    {"SixtyEightBytesKept", true, 68, false, 68},
    {"ThirtyEightBytesKept", true, 38, false, 38},
    {"FourBytesKept", true, 4, false, 4},
    {"OtherEndKept", true, 70, true, 70},
    {"NotInTrailerMode", false, 70, false, 70},
};

class Trailer : public DataPathTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(Trailer, IsDroppedOnlyFromTheTransfersThatCarryIt)
{
    const TrailerCase& c = GetParam();
    PortOptions options;
    options.start = false;
    options.layout = kelo::sim::ModemLayout();
    options.layout->detail0 = 0x01;
    options.layout->detail1 = 0x10;
    pdo_ = Plug(u"COM5", options);
    Device()->SetTrailerAnswer(c.trailerMode ? 1 : 0);
    ASSERT_EQ(STATUS_SUCCESS, Start(pdo_));
    port_ = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port_);
    file_ = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file_);
    ASSERT_TRUE(Eventually([&] { return ReaderRuns(); })) << "the port's readers never started";

    std::vector<uint8_t> transfer = Pattern(0, c.length);
    const std::vector<uint8_t> trailer = {0xDE, 0xAD, 0xBE, 0xEF};
    std::copy(trailer.begin() + (trailer.size() - std::min(trailer.size(), c.length)), trailer.end(),
              transfer.end() - std::min(trailer.size(), c.length));
    if (c.foreignEnd) {
        transfer.back() = 0xEE;
    }
    Device()->PushBulkIn(transfer);
    std::vector<uint8_t> got;
    ASSERT_EQ(STATUS_SUCCESS, file_->Read(&got, (ULONG)c.kept));
    EXPECT_TRUE(std::vector<uint8_t>(transfer.begin(), transfer.begin() + c.kept) == got);
    EXPECT_EQ(0u, CommStatus().AmountInInQueue) << "bytes of the transfer were left after what the read got";
}

INSTANTIATE_TEST_SUITE_P(Transfers, Trailer, ::testing::ValuesIn(kTrailerCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
