// The overlapped device port of a protocol server: one handle in the device namespace, at most one read and
// one write outstanding, completions delivered to the port's callbacks on the thread that issued them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <kelo_win32.h>

namespace geobridge {

class cWinCommCallback {
public:
    virtual ~cWinCommCallback() = default;
    virtual void OnComplete(DWORD error, DWORD bytes) = 0;
};

class cWinComm {
public:
    cWinComm();
    virtual ~cWinComm();
    cWinComm(const cWinComm&) = delete;
    cWinComm& operator=(const cWinComm&) = delete;

    void SetCallbacks(cWinCommCallback* receive, cWinCommCallback* send);
    virtual bool HasCallbacks() const;
    // Opens "\\.\" + name (a name that already starts with "\\.\" as it stands), shared unless exclusive,
    // for overlapped I/O; an open port is closed first. The name is kept without the prefix.
    virtual bool Open(const std::wstring& name, bool exclusive);
    // Closes the handle; operations still outstanding complete without reaching the callbacks. True when
    // nothing was open, else CloseHandle's answer.
    virtual bool Close();
    // False when a callback is missing, an operation of that kind is outstanding, or the device refused it
    // (the last error is kept). A read's buffer must stay valid until the completion has been delivered. A
    // write's bytes are kept alive by `owner`, held with the operation until its completion is delivered or
    // the port is destroyed: a write abandoned with its handle (or its thread) may still be sent from them.
    virtual bool BeginRead(uint8_t* buffer, uint32_t size);
    virtual bool BeginWrite(const uint8_t* buffer, uint32_t size, std::shared_ptr<const void> owner);
    virtual std::wstring GetPortName() const { return portName_; }

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE GetHandle() const { return handle_; }
    bool IsReadBusy() const { return readBusy_; }
    bool IsWriteBusy() const { return writeBusy_; }
    // Operations issued on this port whose completion has not been delivered yet (closed ones included).
    size_t OutstandingCount() const { return blocks_.size(); }
    // Those of them issued on the open handle.
    size_t OutstandingOnOpenHandle() const;

private:
    struct sIoBlock;
    static void ReadCompletionRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
    static void WriteCompletionRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
    // A completion of this port's current handle reaches its callback; a stale one only frees its block.
    static void Deliver(LPOVERLAPPED overlapped, bool read, DWORD error, DWORD bytes);
    // Frees the block of a delivered completion; false when it belongs to a handle since closed.
    bool ReleaseBlock(LPOVERLAPPED overlapped);
    bool Begin(bool read, uint8_t* buffer, uint32_t size, std::shared_ptr<const void> owner);

    std::wstring portName_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    cWinCommCallback* receive_ = nullptr;
    cWinCommCallback* send_ = nullptr;
    bool readBusy_ = false;
    bool writeBusy_ = false;
    uint32_t openGeneration_ = 0; // advanced by every close, so a late completion of an old handle is told apart
    std::list<std::unique_ptr<sIoBlock>> blocks_;
};

} // namespace geobridge
