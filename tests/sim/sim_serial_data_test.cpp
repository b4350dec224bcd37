// The serial function's data as a real device sends it: unterminated packets that a cancel returns
// partially, reads served in order behind them, the modem's echo, and raw notifications.
#include <thread>

#include "sim_fixture.h"

namespace kelo::sim::test {
namespace {

class SerialData : public FunctionTest {
protected:
    void SetUp() override { ASSERT_EQ(Configure(modem_, &pipes_), USBD_STATUS_SUCCESS); }

    // Waits (real time, for the module's thread) until n reads are parked on the bulk-in pipe.
    bool WaitParked(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (modem_.ParkedOn(bulkIn_) != n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    SerialFunction modem_{scheduler_, device_, ModemLayout()};
    Pipes pipes_;
    const UCHAR bulkIn_ = 0x83, bulkOut_ = 0x03, interrupt_ = 0x84;
};

struct PartialCase {
    const char* label;
    size_t unterminated;  // bytes sent without a closing short packet
    ULONG buffer;
    bool cancel;
    USBD_STATUS status;
    ULONG length;         // the transfer's length when done
};

TEST_F(SerialData, UnterminatedPacketsCompleteWhenFullOrOnCancelWithWhatArrived)
{
    const PartialCase cases[] = {
        {"CancelledKeepsItsBytes", 128, 512, true, USBD_STATUS_CANCELED, 128},
        {"CancelledEmpty", 0, 512, true, USBD_STATUS_CANCELED, 0},
        {"FullCompletes", 512, 512, false, USBD_STATUS_SUCCESS, 512},
    };
    for (const PartialCase& c : cases) {
        TestTransfer read;
        BuildTransfer(read, pipes_[bulkIn_], c.buffer, true);
        modem_.Submit(&read);
        EXPECT_TRUE(WaitParked(1)) << c.label;
        if (c.unterminated != 0) {
            modem_.PushBulkInUnterminated(Bytes(c.unterminated, 0x11));
        }
        if (c.cancel) {
            EXPECT_FALSE(read.Done()) << c.label;
            modem_.Cancel(&read);
        }
        ASSERT_TRUE(read.Wait()) << c.label;
        EXPECT_EQ(c.status, read.Status()) << c.label;
        EXPECT_EQ(c.length, read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength) << c.label;
    }
}

TEST_F(SerialData, DataAfterAnUnterminatedPieceFollowsItInOrder)
{
    TestTransfer first;
    BuildTransfer(first, pipes_[bulkIn_], 8, true);
    modem_.Submit(&first);
    EXPECT_TRUE(WaitParked(1));
    modem_.PushBulkInUnterminated({1, 2, 3});
    modem_.PushBulkIn({4, 5, 6, 7, 8, 9, 10});   // completes the first read behind its three bytes
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(8u, first.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(first.data.begin(), first.data.begin() + 8));
    TestTransfer second;
    BuildTransfer(second, pipes_[bulkIn_], 8, true);
    modem_.Submit(&second);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(2u, second.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
    EXPECT_EQ((Bytes{9, 10}), Bytes(second.data.begin(), second.data.begin() + 2));
}

TEST_F(SerialData, TheModemEchoesWhatIsWritten)
{
    modem_.SetEcho(true);
    TestTransfer write;
    BuildTransfer(write, pipes_[bulkOut_], 4, false, {'p', 'i', 'n', 'g'});
    modem_.Submit(&write);
    ASSERT_TRUE(write.Wait());
    EXPECT_TRUE(modem_.TakeBulkOut().empty());
    TestTransfer read;
    BuildTransfer(read, pipes_[bulkIn_], 64, true);
    modem_.Submit(&read);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ((Bytes{'p', 'i', 'n', 'g'}),
              Bytes(read.data.begin(), read.data.begin() + read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength));
}

TEST_F(SerialData, RawNotificationsArriveAsTheyAre)
{
    modem_.NotifyRaw({0xA1, 0x20, 0, 0});   // a short, malformed SERIAL_STATE
    TestTransfer read;
    BuildTransfer(read, pipes_[interrupt_], 64, true);
    modem_.Submit(&read);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(4u, read.Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength);
}

} // namespace
} // namespace kelo::sim::test
