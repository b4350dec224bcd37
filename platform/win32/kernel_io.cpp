// The kernel stand-in's devices as Win32 devices. Only the fixed-width device-provider header is included
// beside the kernel's headers, whose base types differ from the Win32 stand-in's. Each pending read or write
// is watched by a small thread until its IRP completes; its status becomes a Win32 error number.
#include <atomic>
#include <cstring>
#include <thread>

#include "kelo/kernel_client.h"
#include "kelo_win32_device.h"
#include "kelo_win32_kernel_io.h"

namespace kelo::win32 {
namespace {

// Opens kernel devices for the Win32 side and turns their asynchronous requests into completions
// with Win32 error numbers. The provider opens a device under a fixed caller identity and wraps
// the file in a shared connection. Each read or write is recorded in the connection's pending
// list, then handed to a detached thread that waits for the request, copies read data back,
// removes the entry and completes the operation. Control requests run on the caller's thread
// instead. One lock guards the file and the pending list, and after Close new reads, writes and
// controls are refused.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

struct StatusMap {
    NTSTATUS status;
    uint32_t error;
};

// STATUS_NO_SUCH_DEVICE maps to the same number as the fallback in ErrorOf; a status missing from
// the table reaches callers as that general failure.
constexpr StatusMap kStatusMap[] = {
    {STATUS_OBJECT_NAME_NOT_FOUND, kErrorFileNotFound},
    {STATUS_OBJECT_NAME_INVALID, kErrorInvalidName},
    {STATUS_ACCESS_DENIED, kErrorAccessDenied},
    {STATUS_SHARING_VIOLATION, kErrorSharingViolation},
    {STATUS_NO_SUCH_DEVICE, kErrorGenFailure},
    {STATUS_NOT_SUPPORTED, kErrorNotSupported},
    {STATUS_INVALID_PARAMETER, kErrorInvalidParameter},
    {STATUS_INVALID_DEVICE_REQUEST, kErrorInvalidFunction},
    {STATUS_BUFFER_TOO_SMALL, kErrorInsufficientBuffer},
    {STATUS_BUFFER_OVERFLOW, kErrorMoreData},
    {STATUS_CANCELLED, kErrorOperationAborted},
    {STATUS_DEVICE_NOT_CONNECTED, kErrorDeviceNotConnected},
};

uint32_t ErrorOf(NTSTATUS status)
{
    // The success test comes first, so the table needs no success entries. STATUS_BUFFER_OVERFLOW
    // (0x80000005) is a warning and not a success, so it passes on to the table and becomes 234.
    if (NT_SUCCESS(status)) {
        return 0;
    }
    for (const auto& entry : kStatusMap) {
        if (entry.status == status) {
            return entry.error;
        }
    }
    return kErrorGenFailure;
}

kernel::Identity IdentityOf(KernelCaller caller)
{
    switch (caller) {
    case KernelCaller::System:
        return kernel::Identity::System;
    case KernelCaller::Administrators:
        return kernel::Identity::Administrators;
    case KernelCaller::LocalService:
        return kernel::Identity::LocalService;
    // Leaves the switch instead of returning, so a value outside the enumerators also ends as
    // User.
    case KernelCaller::User:
        break;
    }
    return kernel::Identity::User;
}

std::u16string ToU16(const std::wstring& text)
{
    std::u16string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char16_t>(c)); // device names are within the basic plane
    }
    return out;
}

// Must be owned by a shared_ptr, as KernelProvider::Open arranges: Start calls shared_from_this,
// which throws otherwise.
class KernelConnection : public DeviceConnection, public std::enable_shared_from_this<KernelConnection> {
public:
    explicit KernelConnection(std::unique_ptr<kernel::DeviceFile> file) : file_(std::move(file)) {}

    // A result of 0 means only that the request was started. Its outcome, failure included,
    // arrives later through io->Complete; a nonzero result means that no completion will follow.
    uint32_t Start(const DeviceIoPtr& io) override
    {
        kernel::RequestPtr request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (file_ == nullptr) {
                return kErrorGenFailure;
            }
            request = io->Kind() == IoKind::Read
                          ? file_->ReadAsync(io->Length())
                          : file_->WriteAsync(std::vector<uint8_t>(io->Buffer(), io->Buffer() + io->Length()));
            // Recorded before the watcher thread exists, so the watcher is sure to find the entry
            // that it erases.
            pending_.emplace_back(io, request);
        }
        // The thread is detached, so it holds its own reference to the connection; without it,
        // lock_ and pending_ could be destroyed while Watch still needs them.
        std::thread([self = shared_from_this(), io, request] { self->Watch(io, request); }).detach();
        return 0;
    }

    void Cancel(const DeviceIoPtr& io) override
    {
        kernel::RequestPtr request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& [op, req] : pending_) {
                if (op == io) {
                    request = req;
                }
            }
        }
        // Cancelled outside the lock, which the watcher needs to finish. An operation no longer in
        // the list has already been taken off by its watcher, and nothing happens.
        if (request != nullptr) {
            request->Cancel(); // the watcher completes it with the driver's answer
        }
    }

    uint32_t Control(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                     uint32_t outputLength, uint32_t* returned) override
    {
        // Held through the whole Ioctl call, so Close, Start and Cancel on this connection wait
        // until the driver has answered.
        std::lock_guard<std::mutex> guard(lock_);
        *returned = 0;
        if (file_ == nullptr) {
            return kErrorGenFailure;
        }
        std::vector<uint8_t> answer;
        const NTSTATUS status = file_->Ioctl(code, std::vector<uint8_t>(input, input + inputLength), outputLength, &answer);
        // Data is copied whatever the status, so a caller can get partial data along with an
        // error. An answer of 10 bytes for a 4-byte output copies 4 and reports 4.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(answer.size(), outputLength));
        if (n != 0) {
            std::memcpy(output, answer.data(), n);
        }
        *returned = n;
        return ErrorOf(status);
    }

    void Close() override
    {
        std::unique_ptr<kernel::DeviceFile> file;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Taking the file out under the lock makes later calls see a closed connection and a
            // second Close do nothing, while the file's own Close runs without the lock.
            file = std::move(file_);
        }
        if (file != nullptr) {
            file->Close();
        }
    }

private:
    void Watch(const DeviceIoPtr& io, const kernel::RequestPtr& request)
    {
        // The 100 ms only bounds one wait; the loop goes on until the request completes, however
        // long that takes.
        while (!request->Wait(std::chrono::milliseconds(100))) {
        }
        const std::vector<uint8_t> output = request->Output();
        if (io->Kind() == IoKind::Read && !output.empty()) {
            std::memcpy(io->Buffer(), output.data(), std::min<size_t>(output.size(), io->Length()));
        }
        {
            // The entry goes before io->Complete runs, so a Cancel made from then on finds
            // nothing, and completion code runs without the lock.
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->first == io) {
                    pending_.erase(it);
                    break;
                }
            }
        }
        io->Complete(ErrorOf(request->Status()), static_cast<uint32_t>(request->Information()));
    }

    std::mutex lock_;
    std::unique_ptr<kernel::DeviceFile> file_;                    // under lock_; none once closed
    std::vector<std::pair<DeviceIoPtr, kernel::RequestPtr>> pending_; // under lock_
};

class KernelProvider : public DeviceProvider {
public:
    explicit KernelProvider(KernelCaller caller) : caller_(caller) {}
    uint32_t Open(const DeviceOpen& request, std::shared_ptr<DeviceConnection>* connection) override
    {
        kernel::OpenOptions options;
        options.caller = IdentityOf(caller_);
        options.access = request.access;
        options.shareAccess = request.shareMode;
        std::unique_ptr<kernel::DeviceFile> file;
        const NTSTATUS status = kernel::DeviceFile::Open(u"\\\\.\\" + ToU16(request.name), &file, options);
        // The name comes without the device prefix: COM3 is opened as \\.\COM3. On failure
        // *connection is left untouched.
        if (!NT_SUCCESS(status)) {
            return ErrorOf(status);
        }
        *connection = std::make_shared<KernelConnection>(std::move(file));
        return 0;
    }

private:
    KernelCaller caller_;
};

} // namespace

ProviderId InstallKernelDevices(KernelCaller caller)
{
    return AddDeviceProvider(std::make_shared<KernelProvider>(caller));
}

} // namespace kelo::win32
