// The stand-in's side of devices opened by "\\.\" names: CreateFileW asks the registered providers (a test's
// scripted device, or the bridge to the kernel stand-in's I/O manager) for a connection, and overlapped reads
// and writes, device-control requests, purges and cancels on the handle reach that connection. Written with
// fixed-width types only, so a provider may include it beside the kernel stand-in's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelo::win32 {

enum class IoKind { Read, Write };

// One overlapped read or write handed to a device. The device completes it exactly once, from any thread;
// its completion routine then runs on the thread that issued it, in that thread's alertable wait, in the
// order the operations were completed.
class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    virtual IoKind Kind() const = 0;
    // Read: room for Length() bytes, written by the device before it completes; write: the bytes to send.
    // Valid until the operation is completed.
    virtual uint8_t* Buffer() const = 0;
    virtual uint32_t Length() const = 0;
    // `error` is a Win32 error number (0 success); `bytes` is capped at Length(). False when the operation
    // was already completed (by the device or by a cancel).
    virtual bool Complete(uint32_t error, uint32_t bytes) = 0;
    virtual bool IsCompleted() const = 0;
};
using DeviceIoPtr = std::shared_ptr<DeviceIo>;

// One open handle on a device.
class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;
    // 0: the device took the operation and completes it now or later. Any other error refuses it: the call
    // fails with that error, and the operation must not be completed.
    virtual uint32_t Start(const DeviceIoPtr& io) = 0;
    // CancelIo, or the handle closing, for an operation still pending: by default it completes at once with
    // ERROR_OPERATION_ABORTED (995); a device may complete it later instead.
    virtual void Cancel(const DeviceIoPtr& io) { io->Complete(995, 0); }
    // A synchronous device-control request; the error number (0 success) and the bytes returned.
    virtual uint32_t Control(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                             uint32_t outputLength, uint32_t* returned) = 0;
    // PurgeComm and ClearCommError; devices that are not serial ports answer ERROR_INVALID_FUNCTION (1).
    virtual uint32_t Purge(uint32_t flags) { return 1; }
    virtual uint32_t ClearErrors() { return 1; }
    // The handle closed: every operation still pending has been cancelled first.
    virtual void Close() {}
};

struct DeviceOpen {
    std::wstring name;       // what follows "\\.\", as the caller wrote it
    uint32_t access = 0;     // GENERIC_READ | GENERIC_WRITE bits
    uint32_t shareMode = 0;
    bool overlapped = false; // FILE_FLAG_OVERLAPPED: only such handles take ReadFileEx and WriteFileEx
};

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    // ERROR_FILE_NOT_FOUND (2) when the name is not one of this provider's devices; 0 with the connection
    // when opened; any other error refuses the open.
    virtual uint32_t Open(const DeviceOpen& request, std::shared_ptr<DeviceConnection>* connection) = 0;
};

using ProviderId = uint64_t;
// Providers are asked in the order they were added; the first that knows the name decides.
ProviderId AddDeviceProvider(std::shared_ptr<DeviceProvider> provider);
void RemoveDeviceProvider(ProviderId id);

} // namespace kelo::win32
