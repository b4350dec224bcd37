// Requests a program cancelled while they were still on their way to the port (CancelIo from another thread,
// the thread's exit): each arrives with Cancel set and no cancel routine, and every queue of the port that
// would pend it refuses it, completing it cancelled at once, with nothing done and nothing left behind: the
// port's references at rest, the module sent nothing, and the same request sent again served as usual.
#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr ULONG kEvRxChar = 0x0001;

struct EarlyCancel {
    const char* label;
    // Sends the request (the one the stand-in cancels on its way).
    k::RequestPtr (*send)(k::DeviceFile& file);
    // What the same request sent again must do, the port having lost nothing: "" or what went wrong.
    std::string (*again)(k::DeviceFile& file, kelo::sim::SerialFunction* device);
};

std::ostream& operator<<(std::ostream& os, const EarlyCancel& c) { return os << c.label; }

std::string Finished(const k::RequestPtr& request, NTSTATUS status, ULONG_PTR information)
{
    if (!request->Wait(std::chrono::seconds(10))) {
        return "the request sent again never ended";
    }
    if (request->Status() != status || request->Information() != information) {
        return "the request sent again ended with another status or count";
    }
    return "";
}

const EarlyCancel kCases[] = {
    // The read queue: a read with nothing in the ring would pend there.
    {"WaitingRead", [](k::DeviceFile& f) { return f.ReadAsync(10); },
     [](k::DeviceFile& f, kelo::sim::SerialFunction* device) {
         k::RequestPtr read = f.ReadAsync(3);
         device->PushBulkIn({1, 2, 3});
         std::string broken = Finished(read, STATUS_SUCCESS, 3);
         return broken.empty() && read->Output() != std::vector<uint8_t>{1, 2, 3} ? "the read got other bytes" : broken;
     }},
    // The write queue: the writer would take it.
    {"Write", [](k::DeviceFile& f) { return f.WriteAsync(std::vector<uint8_t>(300, 0x5A)); },
     [](k::DeviceFile& f, kelo::sim::SerialFunction* device) {
         std::string broken = Finished(f.WriteAsync({7, 8}), STATUS_SUCCESS, 2);
         return broken.empty() && device->TakeBulkOut() != std::vector<uint8_t>{7, 8}
                    ? "the module got other bytes than the write sent again (the cancelled one went?)"
                    : broken;
     }},
    // The pended waits.
    {"WaitOnMask", [](k::DeviceFile& f) { return f.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4); },
     [](k::DeviceFile& f, kelo::sim::SerialFunction* device) {
         k::RequestPtr wait = f.IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
         device->PushBulkIn({9});
         std::string broken = Finished(wait, STATUS_SUCCESS, 4);
         return broken.empty() && wait->Output() != U32(kEvRxChar) ? "the wait sent again ended without RXCHAR" : broken;
     }},
    // The dispatch queue: a serial control code its thread runs.
    {"QueuedControlCode", [](k::DeviceFile& f) { return f.IoctlAsync(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)); },
     [](k::DeviceFile& f, kelo::sim::SerialFunction*) {
         return Finished(f.IoctlAsync(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)), STATUS_SUCCESS,
                         sizeof(SERIAL_STATUS));
     }},
    // The dispatch queue: a flush.
    {"Flush", [](k::DeviceFile& f) { return f.FlushAsync(); },
     [](k::DeviceFile& f, kelo::sim::SerialFunction*) { return Finished(f.FlushAsync(), STATUS_SUCCESS, 0); }},
};

class CancelledOnTheWay : public WritePathTest, public ::testing::WithParamInterface<EarlyCancel> {};

TEST_P(CancelledOnTheWay, EndsCancelledAtOnceAndLeavesNothing)
{
    OpenPort();
    ASSERT_TRUE(Eventually([&] { return WriterRuns(); }));
    ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(kEvRxChar), 0));

    file_->CancelNextBeforeDelivery();
    k::RequestPtr cancelled = GetParam().send(*file_);
    ASSERT_TRUE(cancelled->Wait(std::chrono::seconds(10))) << "a request cancelled on its way was left pending";
    EXPECT_EQ(STATUS_CANCELLED, cancelled->Status());
    EXPECT_EQ(0u, cancelled->Information());
    EXPECT_TRUE(Eventually([&] {
        return HVSER_IrpReferences(port_) == 0 && HVSER_ReadReferences(port_) == 0 &&
               HVSER_DispatchEntriesQueued(port_) == 0;
    })) << "the cancelled request's reference, or its place in the dispatch queue's count, was kept";
    EXPECT_TRUE(Device()->TakeBulkOut().empty()) << "the module got bytes of a cancelled write";

    EXPECT_EQ("", GetParam().again(*file_, Device()));
}

INSTANTIATE_TEST_SUITE_P(Port, CancelledOnTheWay, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
