// Handles on devices opened by "\\.\" names and their overlapped I/O: each operation completes once, and its
// completion routine is queued to the issuing thread in completion order.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "kelo_win32_base.h"
#include "kelo_win32_device.h"
#include "kelo_win32_io.h"
#include "win32_handles.h"

namespace {

using kelo::win32::DeviceConnection;
using kelo::win32::DeviceIo;
using kelo::win32::DeviceIoPtr;
using kelo::win32::DeviceProvider;
using kelo::win32::IoKind;
using kelo::win32::detail::ThreadState;

// Opens devices through registered providers and runs overlapped reads and writes on them.
// OpenDevice asks the providers in turn until one answers for the name, then puts the connection
// behind a table handle. StartIo lists an operation as pending before the connection sees it;
// Complete takes it off the list and queues the caller's routine to the issuing thread. CancelIo
// and the closing of a handle copy the pending list under the file's lock but call the connection
// without it, because a cancelled operation may complete at once and take that same lock.
struct Providers {
    std::mutex lock;
    std::map<kelo::win32::ProviderId, std::shared_ptr<DeviceProvider>> byId; // ids grow, so order = addition
    kelo::win32::ProviderId next = 1;
};

Providers& AllProviders()
{
    // Never destroyed, so providers can still be added or removed from static destructors.
    static Providers* providers = new Providers;
    return *providers;
}

class Operation;

// The open file behind a device handle; outlives the handle while operations are pending.
struct DeviceFile {
    // This and overlapped are set in OpenDevice before the handle exists and not changed
    // afterwards, so they are read without the lock.
    std::shared_ptr<DeviceConnection> connection;
    bool overlapped = false;
    std::mutex lock;
    std::vector<std::shared_ptr<Operation>> pending; // guarded by lock
};

// One read or write. It must be created on the issuing thread, because the constructor takes that
// thread's state as the target of the completion, and it must be owned by a shared_ptr for
// shared_from_this to work.
class Operation : public DeviceIo, public std::enable_shared_from_this<Operation> {
public:
    Operation(IoKind kind, uint8_t* buffer, uint32_t length, LPOVERLAPPED overlapped,
              LPOVERLAPPED_COMPLETION_ROUTINE routine, std::shared_ptr<DeviceFile> file)
        : kind_(kind), buffer_(buffer), length_(length), overlapped_(overlapped), routine_(routine),
          issuer_(kelo::win32::detail::CurrentThreadState()), file_(std::move(file))
    {
    }
    IoKind Kind() const override { return kind_; }
    uint8_t* Buffer() const override { return buffer_; }
    uint32_t Length() const override { return length_; }
    bool IsCompleted() const override { return completed_.load(); }
    const ThreadState* Issuer() const { return issuer_.get(); }

    bool Complete(uint32_t error, uint32_t bytes) override
    {
        // A cancel can race with a normal completion; the exchange lets one caller through, and
        // the other gets false and queues nothing.
        if (completed_.exchange(true)) {
            return false;
        }
        // A connection that reports 100 bytes for a 64-byte request is cut to 64, so the routine
        // is not told of more than the buffer holds.
        bytes = std::min(bytes, length_);
        // The caller must hold its own reference to the operation: this may drop the list's, and
        // members are read afterwards. If the file is already gone there is no list to leave.
        if (auto file = file_.lock()) {
            std::lock_guard<std::mutex> guard(file->lock);
            auto& pending = file->pending;
            pending.erase(std::remove(pending.begin(), pending.end(), shared_from_this()), pending.end());
        }
        LPOVERLAPPED overlapped = overlapped_;
        LPOVERLAPPED_COMPLETION_ROUTINE routine = routine_;
        // Values are captured instead of this, since the operation may be gone when the thread
        // runs the routine. The OVERLAPPED is written only then, so it must stay valid until the
        // routine has been called.
        kelo::win32::detail::QueueApc(issuer_, [overlapped, routine, error, bytes] {
            overlapped->Internal = error;
            overlapped->InternalHigh = bytes;
            routine(error, bytes, overlapped);
        });
        return true;
    }

private:
    IoKind kind_;
    // The caller's own memory, not a copy; it must stay valid until the operation has completed.
    uint8_t* buffer_;
    uint32_t length_;
    LPOVERLAPPED overlapped_;
    LPOVERLAPPED_COMPLETION_ROUTINE routine_;
    // Holding the state also keeps its address from being reused by a new thread, which the
    // comparison in CancelIo relies on.
    std::shared_ptr<ThreadState> issuer_;
    // Weak, because the file's pending list owns the operation; a strong pointer back would keep
    // both alive in a cycle.
    std::weak_ptr<DeviceFile> file_;
    std::atomic<bool> completed_{false};
};

// The handle-table entry: closing the last handle cancels what is pending and closes the connection.
class DeviceHandle : public kelo::win32::detail::KernelObject {
public:
    explicit DeviceHandle(std::shared_ptr<DeviceFile> opened) : file(std::move(opened)) {}
    ~DeviceHandle() override
    {
        std::vector<std::shared_ptr<Operation>> pending;
        {
            std::lock_guard<std::mutex> guard(file->lock);
            pending = file->pending;
        }
        // An operation may complete between the copy and this call, so Cancel can receive one that
        // is already finished.
        for (const auto& op : pending) {
            file->connection->Cancel(op);
        }
        // Comes after the cancels. A call that has already looked up the file keeps the connection
        // object alive beyond this point.
        file->connection->Close();
    }
    std::shared_ptr<DeviceFile> file;
};

// Returns the file, not the handle object, so a call in progress does not hold the handle open:
// CloseHandle on another thread can cancel and close while that call still runs.
std::shared_ptr<DeviceFile> LookupDevice(HANDLE handle)
{
    auto object = kelo::win32::detail::LookupHandleAs<DeviceHandle>(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->file;
}

// TRUE means only that the operation was started; its result arrives through the routine.
BOOL StartIo(HANDLE handle, IoKind kind, const void* buffer, DWORD length, LPOVERLAPPED overlapped,
             LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
    auto file = LookupDevice(handle);
    if (file == nullptr) {
        return FALSE;
    }
    // A null buffer is accepted only with length 0, and a handle opened without
    // FILE_FLAG_OVERLAPPED is refused.
    if (!file->overlapped || overlapped == nullptr || routine == nullptr || (buffer == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto op = std::make_shared<Operation>(kind, static_cast<uint8_t*>(const_cast<void*>(buffer)), length, overlapped,
                                          routine, file);
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    {
        std::lock_guard<std::mutex> guard(file->lock);
        // Listed before Start, since the operation may complete inside it or on another thread;
        // added later, a finished operation would stay in the list. The lock is released first
        // because Complete takes it.
        file->pending.push_back(op);
    }
    const uint32_t error = file->connection->Start(op);
    // A connection that returns an error here must not also complete the operation, or the routine
    // would run for a call that reported failure.
    if (error != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> guard(file->lock);
        auto& pending = file->pending;
        pending.erase(std::remove(pending.begin(), pending.end(), op), pending.end());
        SetLastError(error);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// On success the last error is left as it was, whereas StartIo resets it.
BOOL Answer(uint32_t error)
{
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

namespace kelo::win32 {

ProviderId AddDeviceProvider(std::shared_ptr<DeviceProvider> provider)
{
    Providers& providers = AllProviders();
    std::lock_guard<std::mutex> guard(providers.lock);
    const ProviderId id = providers.next++;
    providers.byId.emplace(id, std::move(provider));
    return id;
}

void RemoveDeviceProvider(ProviderId id)
{
    Providers& providers = AllProviders();
    std::lock_guard<std::mutex> guard(providers.lock);
    // An unknown id is ignored. An OpenDevice already under way has its own reference and may
    // still call the provider after this returns. A provider's destructor can run here under the
    // lock, so it must not add or remove providers.
    providers.byId.erase(id);
}

namespace detail {

HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD shareMode, DWORD flags)
{
    DeviceOpen request;
    request.name = name;
    request.access = access;
    request.shareMode = shareMode;
    request.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    // Copied so that Open runs without the registry lock and a provider may itself add or remove
    // providers.
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        Providers& all = AllProviders();
        std::lock_guard<std::mutex> guard(all.lock);
        for (const auto& [id, provider] : all.byId) {
            providers.push_back(provider);
        }
    }
    // Also the answer when no provider is registered.
    uint32_t error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<DeviceConnection> connection;
    for (const auto& provider : providers) {
        error = provider->Open(request, &connection);
        // Only "not found" moves on to the next provider; any other error, such as access denied,
        // ends the search and is reported.
        if (error != ERROR_FILE_NOT_FOUND) {
            break;
        }
    }
    // The other calls use the connection without a null check, so success without one is turned
    // into a failure.
    if (error == ERROR_SUCCESS && connection == nullptr) {
        error = ERROR_GEN_FAILURE;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<DeviceFile>();
    file->connection = std::move(connection);
    file->overlapped = request.overlapped;
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<DeviceHandle>(std::move(file)));
}

} // namespace detail
} // namespace kelo::win32

BOOL ReadFileEx(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPOVERLAPPED overlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE completion)
{
    return StartIo(file, IoKind::Read, buffer, bytesToRead, overlapped, completion);
}

BOOL WriteFileEx(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPOVERLAPPED overlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE completion)
{
    return StartIo(file, IoKind::Write, buffer, bytesToWrite, overlapped, completion);
}

// Cancels only what the calling thread issued on this handle, and returns TRUE even when there was
// nothing to cancel.
BOOL CancelIo(HANDLE handle)
{
    auto file = LookupDevice(handle);
    if (file == nullptr) {
        return FALSE;
    }
    const ThreadState* self = kelo::win32::detail::CurrentThreadState().get();
    std::vector<std::shared_ptr<Operation>> mine;
    {
        std::lock_guard<std::mutex> guard(file->lock);
        for (const auto& op : file->pending) {
            if (op->Issuer() == self) {
                mine.push_back(op);
            }
        }
    }
    for (const auto& op : mine) {
        file->connection->Cancel(op);
    }
    return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputLength, LPVOID output, DWORD outputLength,
                     LPDWORD returned, LPOVERLAPPED overlapped)
{
    auto file = LookupDevice(device);
    if (file == nullptr) {
        return FALSE;
    }
    // Runs synchronously on the calling thread, so an OVERLAPPED is refused even on a handle
    // opened for overlapped I/O.
    if (overlapped != nullptr || (input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t count = 0;
    const uint32_t error = file->connection->Control(code, static_cast<const uint8_t*>(input), inputLength,
                                                     static_cast<uint8_t*>(output), outputLength, &count);
    // Written on failure too, and limited to the output size: a count of 20 for an 8-byte buffer
    // is returned as 8.
    if (returned != nullptr) {
        *returned = std::min<uint32_t>(count, outputLength);
    }
    return Answer(error);
}

BOOL PurgeComm(HANDLE handle, DWORD flags)
{
    auto file = LookupDevice(handle);
    return file == nullptr ? FALSE : Answer(file->connection->Purge(flags));
}

BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status)
{
    auto file = LookupDevice(handle);
    if (file == nullptr) {
        return FALSE;
    }
    // Both outputs are set to zero before the connection is asked, so they say nothing about the
    // line; only the return value and last error carry the connection's answer.
    if (errors != nullptr) {
        *errors = 0;
    }
    if (status != nullptr) {
        *status = COMSTAT{};
    }
    return Answer(file->connection->ClearErrors());
}
