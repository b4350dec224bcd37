// A test-side client of the kernel stand-in's I/O manager: opens a device by its link or name and sends create,
// cleanup, close, read, write and device-control requests the way a user-mode program's calls arrive, each
// synchronously or as a pending Request that can be waited on or cancelled. The Win32 stand-in builds on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/kernel_host.h"

namespace kelo::kernel {

struct OpenOptions {
    Identity caller = Identity::User;
    ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
    ULONG shareAccess = 0;
    ULONG createOptions = 0;
    ULONG process = 100;
    bool restricted = false;   // the caller's token is restricted   // the calling process (IoGetRequestorProcessId of the file's requests)
};

// An open file object on a device. Destroying it closes it (cleanup, then close) if still open.
class DeviceFile {
public:
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // Path forms: \\.\COM5, \??\COM5, \DosDevices\COM5, \Device\Name; anything after the device's name
    // (e.g. \\.\COM5\HDLService) becomes the FILE_OBJECT's FileName. The request goes to the top of the named
    // device's stack. Fails without sending an IRP when the name is unknown (STATUS_OBJECT_NAME_NOT_FOUND),
    // the caller is refused by the security descriptor (checked for the plain name, and for "<name>\anything"
    // when the stack is FILE_DEVICE_SECURE_OPEN) or the device is exclusive and open (STATUS_ACCESS_DENIED),
    // or the device is still initialising or deleted (STATUS_NO_SUCH_DEVICE).
    static NTSTATUS Open(std::u16string_view path, std::unique_ptr<DeviceFile>* file, const OpenOptions& options = {});

    PFILE_OBJECT FileObject() const;
    PDEVICE_OBJECT TargetDevice() const; // top of the stack the requests go to

    // Asynchronous forms return at once with the request (pending or already done).
    RequestPtr ReadAsync(ULONG length, LONGLONG offset = 0);
    RequestPtr WriteAsync(std::vector<uint8_t> data, LONGLONG offset = 0);
    // Buffering by the code's method: METHOD_BUFFERED copies input into a system buffer of max(in, out) bytes
    // and returns at most outputLength bytes; the direct methods give the output an MDL; METHOD_NEITHER passes
    // Type3InputBuffer and UserBuffer.
    RequestPtr IoctlAsync(ULONG code, std::vector<uint8_t> input, ULONG outputLength, bool internal = false);
    RequestPtr FlushAsync();
    // The next read, write, device-control or flush request is cancelled before it is sent, as the I/O
    // manager lets a CancelIo from another thread reach a request still on its way to the driver: it arrives
    // with Cancel set and no cancel routine.
    void CancelNextBeforeDelivery();

    // Synchronous forms wait (real time, `limit`); a request still pending then is a failure
    // (STATUS_IO_TIMEOUT is returned and the request stays pending).
    NTSTATUS Read(std::vector<uint8_t>* data, ULONG length, std::chrono::milliseconds limit = std::chrono::seconds(20));
    NTSTATUS Write(const std::vector<uint8_t>& data, ULONG_PTR* written = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    NTSTATUS Ioctl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, std::vector<uint8_t>* output = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

    // IRP_MJ_CLEANUP (once), then IRP_MJ_CLOSE (once). Close does both that remain.
    NTSTATUS Cleanup();
    NTSTATUS Close();
    bool IsOpen() const;

    struct State;

private:
    explicit DeviceFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace kelo::kernel
