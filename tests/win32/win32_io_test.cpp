// Overlapped device I/O of the Win32 stand-in against a device whose operations the test completes: refused
// and unknown opens, completion routines only in the issuer's alertable waits and in completion order,
// cancels by the issuing thread, and a close with I/O pending.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <kelo_win32.h>
#include <kelo_win32_device.h>

namespace {

using kelo::win32::DeviceIoPtr;

// State shared by the fixture, the provider and its connections. Operations stay in started in the
// order they were issued, so a test picks one by its issue index, and the lock lets other threads
// look them up.
struct HeldDevice {
    std::mutex lock;
    std::vector<DeviceIoPtr> started;
    // Any value but 0 is the error the next opens of the device fail with.
    uint32_t refuse = 0;
    bool closed = false;

    // An index that was not started throws from at() instead of reading past the end.
    DeviceIoPtr At(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock);
        return started.at(i);
    }
};

class HeldConnection : public kelo::win32::DeviceConnection {
public:
    explicit HeldConnection(HeldDevice* device) : device_(device) {}
    // Returning 0 without completing the operation leaves it pending until the test calls Complete
    // on it or a cancel ends it.
    uint32_t Start(const DeviceIoPtr& io) override
    {
        std::lock_guard<std::mutex> guard(device_->lock);
        device_->started.push_back(io);
        return 0;
    }
    uint32_t Control(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* returned) override
    {
        *returned = 0;
        return ERROR_INVALID_FUNCTION;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> guard(device_->lock);
        device_->closed = true;
    }

private:
    HeldDevice* device_;
};

class HeldProvider : public kelo::win32::DeviceProvider {
public:
    explicit HeldProvider(HeldDevice* device) : device_(device) {}
    uint32_t Open(const kelo::win32::DeviceOpen& request, std::shared_ptr<kelo::win32::DeviceConnection>* connection) override
    {
        // The path opened is \\.\Held, but the provider is asked for the name without its device
        // prefix.
        if (request.name != L"Held") {
            return ERROR_FILE_NOT_FOUND;
        }
        if (device_->refuse != 0) {
            return device_->refuse;
        }
        *connection = std::make_shared<HeldConnection>(device_);
        return 0;
    }

private:
    HeldDevice* device_;
};

struct Completion {
    DWORD error;
    DWORD bytes;
    size_t which;
};
// A completion routine gets no context argument, so Record finds its list here. The pointer is set
// only on the test's own thread: a routine run on another thread would find null.
thread_local std::vector<Completion>* tCompletions = nullptr;

// The OVERLAPPED has to stay the first member: Record casts its address back to the whole struct
// to read the tag.
struct TaggedOverlapped {
    OVERLAPPED overlapped{};
    size_t which = 0;
};

void Record(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
    tCompletions->push_back({error, bytes, reinterpret_cast<TaggedOverlapped*>(overlapped)->which});
}

class Win32DeviceIo : public ::testing::Test {
protected:
    Win32DeviceIo() : provider_(kelo::win32::AddDeviceProvider(std::make_shared<HeldProvider>(&device_)))
    {
        tCompletions = &completions_;
    }
    // The body runs before the members are destroyed, so the provider is removed while the device
    // it points to still exists.
    ~Win32DeviceIo() override
    {
        tCompletions = nullptr;
        kelo::win32::RemoveDeviceProvider(provider_);
    }
    HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED)
    {
        return CreateFileW(L"\\\\.\\Held", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    HeldDevice device_;
    kelo::win32::ProviderId provider_;
    std::vector<Completion> completions_;
};

TEST_F(Win32DeviceIo, UnknownAndRefusedOpensFail)
{
    EXPECT_EQ(CreateFileW(L"\\\\.\\Nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    device_.refuse = ERROR_ACCESS_DENIED;
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Win32DeviceIo, CompletionRoutinesRunInAlertableWaitsInCompletionOrder)
{
    HANDLE plain = Open(0);
    uint8_t buffer[8] = {};
    TaggedOverlapped first, second;
    first.which = 1;
    second.which = 2;
    // The refused read must not reach the device, or it would take index 0, which the lines below
    // use for the real read.
    EXPECT_FALSE(ReadFileEx(plain, buffer, sizeof(buffer), &first.overlapped, &Record)) << "not opened overlapped";
    CloseHandle(plain);
    HANDLE file = Open();
    ASSERT_TRUE(ReadFileEx(file, buffer, sizeof(buffer), &first.overlapped, &Record));
    const uint8_t out[3] = {1, 2, 3};
    ASSERT_TRUE(WriteFileEx(file, out, sizeof(out), &second.overlapped, &Record));
    std::memcpy(device_.At(0)->Buffer(), "abcd", 4);
    // The write, issued second, is completed first, so the expected order 2, 1 differs from the
    // issue order. An operation completes once, hence the refused third call. The join makes sure
    // both completions are in before the waits below.
    std::thread([&] {
        EXPECT_TRUE(device_.At(1)->Complete(0, 3));
        EXPECT_TRUE(device_.At(0)->Complete(0, 99)); // bytes are capped at the read's length
        EXPECT_FALSE(device_.At(0)->Complete(0, 1));
    }).join();
    SleepEx(0, FALSE);
    EXPECT_TRUE(completions_.empty());
    // One alertable wait runs both routines, though its time-out is 0. The read reports 8 bytes,
    // not 99, because its buffer holds 8.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    ASSERT_EQ(completions_.size(), 2u);
    EXPECT_EQ(completions_[0].which, 2u);
    EXPECT_EQ(completions_[0].bytes, 3u);
    EXPECT_EQ(completions_[1].which, 1u);
    EXPECT_EQ(completions_[1].bytes, 8u);
    EXPECT_EQ(first.overlapped.InternalHigh, 8u);
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
    CloseHandle(file);
}

TEST_F(Win32DeviceIo, CancelReachesOnlyTheCallersOperationsAndCloseCancelsTheRest)
{
    HANDLE file = Open();
    uint8_t buffer[4] = {};
    TaggedOverlapped mine;
    mine.which = 1;
    ASSERT_TRUE(ReadFileEx(file, buffer, sizeof(buffer), &mine.overlapped, &Record));
    // The call succeeds even though this thread has issued nothing to cancel.
    std::thread([&] { EXPECT_TRUE(CancelIo(file)); }).join();
    EXPECT_FALSE(device_.At(0)->IsCompleted()) << "another thread's cancel leaves it";
    EXPECT_TRUE(CancelIo(file));
    EXPECT_TRUE(device_.At(0)->IsCompleted());
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].error, ERROR_OPERATION_ABORTED);
    TaggedOverlapped pending;
    pending.which = 2;
    ASSERT_TRUE(ReadFileEx(file, buffer, sizeof(buffer), &pending.overlapped, &Record));
    // The routine still runs after the handle is closed, so the OVERLAPPED and the buffer must
    // live until the alertable wait that follows.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(device_.closed);
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    ASSERT_EQ(completions_.size(), 2u);
    EXPECT_EQ(completions_[1].which, 2u);
    EXPECT_EQ(completions_[1].error, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIo(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
