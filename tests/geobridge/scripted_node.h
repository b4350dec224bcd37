// A scripted network-driver control device and its client nodes, reached through the Win32 stand-in's
// device namespace: the control device answers the client-node and device-key requests as scripted; a node
// keeps one message queue for reads (a message larger than the read fails it and stays first, as the driver
// does), records every write and completes it at once or holds it for the test, sending a held write from
// the caller's buffer when it completes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <kelo_win32_device.h>

namespace geobridge::test {

class cScriptedDevices {
public:
    static constexpr const wchar_t* kControlName = L"{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1";
    static constexpr const wchar_t* kNodeName = L"{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6";

    cScriptedDevices();
    ~cScriptedDevices();
    cScriptedDevices(const cScriptedDevices&) = delete;
    cScriptedDevices& operator=(const cScriptedDevices&) = delete;

    // Script (any thread).
    void SetNodeAnswer(const std::string& text, bool succeed = true); // the client-node name the control device gives
    void SetDeviceKey(const std::string& text, bool succeed = true);
    // Answers fill the caller's buffer with as much of the text as fits and no terminator.
    void AnswerUnterminated(bool unterminated);
    void RefuseControlOpen(uint32_t error);  // 0: accept
    void RefuseNodeOpen(uint32_t error);
    void HoldWrites(bool hold);              // held writes wait for CompleteWrite
    void KeepCancelledWrites(bool keep);     // a cancelled held write stays held, completed only by CompleteWrite
    void AnswerWrites(uint32_t error, int32_t bytesDelta); // how writes complete (error, length + delta)
    // Called for every write as it arrives (outside the device's lock); may Deliver an answer.
    void OnWrite(std::function<void(const std::vector<uint8_t>&)> responder);

    // Device side (any thread).
    void Deliver(std::vector<uint8_t> message);   // to the open node's reads
    void FailRead(uint32_t error);                // the pending read fails with `error`
    // The oldest held write, sent from the caller's buffer as it completes.
    bool CompleteWrite(uint32_t error, int32_t bytesDelta = 0);
    // Waits (real time, at most 10 s) until `ready` holds under the device's lock.
    bool WaitFor(const std::function<bool()>& ready);

    // Records; also usable inside WaitFor's predicate.
    std::vector<std::vector<uint8_t>> Writes() const;
    size_t WriteCount() const;
    size_t HeldWrites() const;
    uint32_t ReadsStarted() const;
    bool ReadPending() const;
    uint32_t PendingReadLength() const; // 0 without a pending read
    // Held writes whose buffer, when they completed, no longer held the bytes they were given.
    uint32_t ChangedWrites() const;
    uint32_t ClearErrorsCount() const;
    uint32_t PurgeCount() const;
    std::vector<std::wstring> Opened() const; // every name an open asked for, in order
    size_t OpenNodes() const;

    struct sState;

private:
    std::shared_ptr<sState> state_;
    kelo::win32::ProviderId provider_;
};

} // namespace geobridge::test
