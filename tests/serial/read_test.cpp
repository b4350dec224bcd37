// Reads of a COM port against the simulated module: served from the ring at once, waiting for data, and
// a port without bulk-in pipe.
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

} // namespace
} // namespace kelo::serial_test
