// The overlapped device port. Every operation has its own control block, kept until its completion is
// delivered, so a completion that arrives after the handle was closed (and perhaps opened again) is known
// as stale and reaches no callback.
#include "win_comm.h"

#include <algorithm>

namespace geobridge {
namespace {

constexpr wchar_t kDevicePrefix[] = L"\\\\.\\";
// Must match the characters of kDevicePrefix without its terminator; both the comparison and the
// stripping in Open count on it.
constexpr size_t kDevicePrefixLength = 4;

// A name shorter than the prefix simply compares unequal, so it needs no length test.
bool HasDevicePrefix(const std::wstring& name)
{
    return name.compare(0, kDevicePrefixLength, kDevicePrefix) == 0;
}

} // namespace

// State of one operation, allocated on its own so that its address stays fixed while the system
// holds it. `port` leads the static completion routines back to the object, and `generation`
// records which opening the operation belongs to.
struct cWinComm::sIoBlock {
    OVERLAPPED overlapped{}; // first member: the completion's OVERLAPPED is the block
    cWinComm* port = nullptr;
    uint32_t generation = 0;
    std::shared_ptr<const void> owner; // of a write's bytes
};

cWinComm::cWinComm() = default;

// A virtual call from a destructor runs this class's Close, not an override's.
cWinComm::~cWinComm()
{
    Close();
}

// The pointers are not owned, so both objects must outlive their use here. Open and Begin refuse
// to work until both are set.
void cWinComm::SetCallbacks(cWinCommCallback* receive, cWinCommCallback* send)
{
    receive_ = receive;
    send_ = send;
}

bool cWinComm::HasCallbacks() const
{
    return receive_ != nullptr && send_ != nullptr;
}

bool cWinComm::Open(const std::wstring& name, bool exclusive)
{
    if (!HasCallbacks() || name.empty()) {
        return false;
    }
    // The old handle goes first, as it could otherwise block an exclusive open of the same device.
    // If the new open then fails, the port stays closed.
    if (IsOpen()) {
        Close();
    }
    const std::wstring path = HasDevicePrefix(name) ? name : kDevicePrefix + name;
    const DWORD share = exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    handle_ = handle;
    // "COM3" is opened with the prefix in front and kept as "COM3"; a name given with the prefix
    // is kept in the same short form.
    portName_ = path.substr(kDevicePrefixLength);
    return true;
}

// The busy flags are cleared at once, so a new handle can start operations while old completions
// are still due. Their blocks stay in blocks_ until those arrive. The handle is forgotten even if
// CloseHandle fails.
bool cWinComm::Close()
{
    bool closed = true;
    if (IsOpen()) {
        closed = CloseHandle(handle_) != FALSE;
        handle_ = INVALID_HANDLE_VALUE;
        readBusy_ = false;
        writeBusy_ = false;
        // An operation begun at generation 0 finds 1 here when it completes late, and is thus
        // known as stale.
        ++openGeneration_;
    }
    portName_.clear();
    return closed;
}

size_t cWinComm::OutstandingOnOpenHandle() const
{
    if (!IsOpen()) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                             [this](const auto& block) { return block->generation == openGeneration_; }));
}

// The shared path of reads and writes. A refusal by the checks at the top starts nothing and
// leaves the last error as it was.
bool cWinComm::Begin(bool read, uint8_t* buffer, uint32_t size, std::shared_ptr<const void> owner)
{
    bool& busy = read ? readBusy_ : writeBusy_;
    if (!HasCallbacks() || !IsOpen() || busy) {
        return false;
    }
    auto block = std::make_unique<sIoBlock>();
    block->port = this;
    block->generation = openGeneration_;
    block->owner = std::move(owner);
    // Taken before the move below empties `block`; the block itself does not change its address.
    LPOVERLAPPED overlapped = &block->overlapped;
    // Listed before the I/O starts: if the list cannot grow, nothing is under way yet and the busy
    // flag is still clear.
    blocks_.push_back(std::move(block));
    busy = true;
    const BOOL started = read ? ReadFileEx(handle_, buffer, size, overlapped, &ReadCompletionRoutine)
                              : WriteFileEx(handle_, buffer, size, overlapped, &WriteCompletionRoutine);
    if (!started) {
        // Saved because freeing the block, and with it perhaps the owner's bytes, may change the
        // last error the caller is to see.
        const DWORD error = GetLastError();
        busy = false;
        blocks_.pop_back();
        SetLastError(error);
        return false;
    }
    return true;
}

bool cWinComm::BeginRead(uint8_t* buffer, uint32_t size)
{
    return Begin(true, buffer, size, nullptr);
}

bool cWinComm::BeginWrite(const uint8_t* buffer, uint32_t size, std::shared_ptr<const void> owner)
{
    // The cast only serves the signature shared with reads; WriteFileEx does not modify the
    // buffer.
    return Begin(false, const_cast<uint8_t*>(buffer), size, std::move(owner));
}

bool cWinComm::ReleaseBlock(LPOVERLAPPED overlapped)
{
    auto* block = reinterpret_cast<sIoBlock*>(overlapped);
    // Read before the erase below, which destroys the block and drops its hold on the write's
    // bytes.
    const bool current = block->generation == openGeneration_;
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->get() == block) {
            blocks_.erase(it);
            break;
        }
    }
    return current;
}

// The port is fetched first because ReleaseBlock frees the block that names it. A stale completion
// leaves the busy flags alone, as they now belong to a newer handle. For a current one the flag is
// cleared before the callback, so OnComplete can begin the next operation of the same kind.
void cWinComm::Deliver(LPOVERLAPPED overlapped, bool read, DWORD error, DWORD bytes)
{
    cWinComm* port = reinterpret_cast<sIoBlock*>(overlapped)->port;
    if (!port->ReleaseBlock(overlapped) || !port->HasCallbacks()) {
        return;
    }
    (read ? port->readBusy_ : port->writeBusy_) = false;
    (read ? port->receive_ : port->send_)->OnComplete(error, bytes);
}

// The system calls this only while the issuing thread is in an alertable wait, so a thread that
// never waits that way sees no completions.
void cWinComm::ReadCompletionRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
    Deliver(overlapped, true, error, bytes);
}

void cWinComm::WriteCompletionRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
    Deliver(overlapped, false, error, bytes);
}

} // namespace geobridge
