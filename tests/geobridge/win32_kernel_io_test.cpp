// Win32 device I/O reaching a kernel driver through the kernel stand-in's I/O manager: overlapped write and
// read with completion routines, a device-control request, and unknown names.
#include <gtest/gtest.h>

#include <vector>

#include <kelo/clock.h>
#include <kelo_win32.h>
#include <kelo_win32_kernel_io.h>

#include "ktest_host.h"

namespace geobridge::test {
namespace {

// Sends a write, a read and two control requests through the Win32 calls to a test driver and
// checks what comes back. Each overlapped call carries a Done in its OVERLAPPED; Record fills it
// on completion, and AwaitCompletion waits until its error leaves the initial 0xFFFFFFFF. The
// driver must be up and the device provider installed before the device is opened, and the
// teardown runs in the reverse order.
struct Done {
    DWORD error = 0xFFFFFFFFu;
    DWORD bytes = 0;
};

void Record(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
    // ReadFileEx and WriteFileEx do not use hEvent themselves, which leaves it free to carry a
    // pointer.
    auto* done = static_cast<Done*>(overlapped->hEvent);
    done->error = error;
    done->bytes = bytes;
}

// Waits alertably until the routine of `done` has run.
void AwaitCompletion(const Done& done)
{
    // Completion routines run only while the issuing thread waits alertably. The loop is needed
    // because SleepEx also returns after some other routine has run.
    while (done.error == 0xFFFFFFFFu) {
        SleepEx(INFINITE, TRUE);
    }
}

TEST(Win32KernelDevices, OverlappedIoAndControlRequestsReachTheDriver)
{
    kelo::clock::VirtualScope clock;
    std::string problem;
    ASSERT_TRUE(BringUpKTest(&problem)) << problem;
    const kelo::win32::ProviderId provider = kelo::win32::InstallKernelDevices();
    EXPECT_EQ(CreateFileW(L"\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE file = CreateFileW(L"\\\\.\\KTEST0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const uint8_t out[] = {1, 2, 3, 4};
    Done wrote;
    // The block, its buffer and the Done must stay alive until the routine has run, so the wait
    // comes before anything leaves scope.
    OVERLAPPED writeBlock{};
    writeBlock.hEvent = &wrote;
    ASSERT_TRUE(WriteFileEx(file, out, sizeof(out), &writeBlock, &Record));
    AwaitCompletion(wrote);
    EXPECT_EQ(wrote.error, 0u);
    EXPECT_EQ(wrote.bytes, 4u);
    // Asks for 3 of the 4 bytes written and gets the first three.
    uint8_t in[3] = {};
    Done read;
    OVERLAPPED readBlock{};
    readBlock.hEvent = &read;
    ASSERT_TRUE(ReadFileEx(file, in, sizeof(in), &readBlock, &Record));
    AwaitCompletion(read);
    EXPECT_EQ(read.bytes, 3u);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 3), (std::vector<uint8_t>{1, 2, 3}));
    uint8_t echo[3] = {10, 20, 30};
    // The driver returns each byte plus one, cut to the output size: 10, 20, 30 becomes 11, 21,
    // and 2 bytes are reported.
    uint8_t answer[2] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(file, kKTestEcho, echo, sizeof(echo), answer, sizeof(answer), &returned, nullptr));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 2), (std::vector<uint8_t>{11, 21}));
    // A control code the driver does not know must fail, not succeed with no data.
    EXPECT_FALSE(DeviceIoControl(file, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(file));
    kelo::win32::RemoveDeviceProvider(provider);
    EXPECT_TRUE(FinishKTest(&problem)) << problem;
}

} // namespace
} // namespace geobridge::test
