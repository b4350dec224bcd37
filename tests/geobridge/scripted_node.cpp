// The scripted control device and client nodes behind the Win32 stand-in's device namespace.
#include "scripted_node.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>

namespace geobridge::test {
namespace {

// Simulates a control device and its client nodes for tests, with one locked state shared by the
// test-facing object, the provider and every connection. An open goes to the provider, which
// matches the name and creates a control or node connection; reads and writes then reach the
// node's Start. A read waits in a single slot until a message is queued, while a write is recorded
// and either completed at once or held until the test completes it. Changes that a test may wait
// for are made under the lock and followed by a notification, which is what lets WaitFor wake.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kAllocateClient = 0x223430;
constexpr uint32_t kGetDeviceKey = 0x223444;

// Both sides of a name comparison pass through this, so device names match whatever their case.
std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

} // namespace

// Owned jointly through shared_ptr: a connection that is still open keeps the state alive after
// the cScriptedDevices object and its provider are gone. Every field below is read and written
// with the lock held.
struct cScriptedDevices::sState {
    mutable std::recursive_mutex lock; // recursive: the accessors may be called inside WaitFor's predicate
    // The _any variant is needed because std::condition_variable works only with std::mutex, not
    // with a recursive one.
    std::condition_variable_any changed;
    // Same text as kNodeName, so by default the name handed out is one the provider accepts in
    // Open.
    std::string nodeAnswer = "{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1\\6";
    bool nodeAnswerOk = true;
    std::string deviceKey = "A0000012345678";
    bool deviceKeyOk = true;
    bool unterminated = false;
    uint32_t refuseControl = 0;
    uint32_t refuseNode = 0;
    bool holdWrites = false;
    bool keepCancelledWrites = false;
    uint32_t writeError = 0;
    // Added to the length of a write to give the byte count reported: 11 bytes with a delta of -1
    // complete as 10.
    int32_t writeDelta = 0;
    std::function<void(const std::vector<uint8_t>&)> responder;
    std::deque<std::vector<uint8_t>> messages;
    kelo::win32::DeviceIoPtr pendingRead;
    std::deque<kelo::win32::DeviceIoPtr> heldWrites;
    std::deque<std::vector<uint8_t>> heldBytes; // what each held write was given, in the same order
    uint32_t changedWrites = 0;                 // held writes whose buffer no longer held that at completion
    std::vector<std::vector<uint8_t>> writes;
    uint32_t readsStarted = 0;
    uint32_t clearErrors = 0;
    uint32_t purges = 0;
    std::vector<std::wstring> opened;
    size_t openNodes = 0;

    // Lock held. Completes the pending read with the first message when there is one.
    void ServeRead()
    {
        // Called from both sides, when a read starts and when a message is delivered, so whichever
        // comes second makes the match.
        if (pendingRead == nullptr || messages.empty()) {
            return;
        }
        // The read leaves the slot before it is completed, so a later Deliver, FailRead or Cancel
        // cannot find it there and complete it a second time.
        kelo::win32::DeviceIoPtr read = std::move(pendingRead);
        pendingRead = nullptr;
        const std::vector<uint8_t>& message = messages.front();
        // The read that is too small is used up, but the message is not: the next read is tried
        // against the same message and gets it if its buffer is large enough.
        if (message.size() > read->Length()) {
            read->Complete(kErrorInsufficientBuffer, 0); // it stays first, as the driver keeps it
            return;
        }
        std::memcpy(read->Buffer(), message.data(), message.size());
        read->Complete(0, static_cast<uint32_t>(message.size()));
        // Popped last because message is a reference into the deque and is still used by the copy
        // and the completion above.
        messages.pop_front();
    }
};

namespace {

using State = cScriptedDevices::sState;

class ControlConnection : public kelo::win32::DeviceConnection {
public:
    explicit ControlConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    uint32_t Start(const kelo::win32::DeviceIoPtr&) override { return kErrorInvalidFunction; }
    uint32_t Control(uint32_t code, const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t outputLength,
                     uint32_t* returned) override
    {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        *returned = 0;
        // The allocate request counts only with exactly one input byte. With any other length no
        // text is chosen and the call ends in kErrorGenFailure, as for an unknown code.
        const bool allocate = code == kAllocateClient && inputLength == 1;
        const std::string* text = allocate ? &state_->nodeAnswer : code == kGetDeviceKey ? &state_->deviceKey : nullptr;
        const bool ok = allocate ? state_->nodeAnswerOk : state_->deviceKeyOk;
        // Truncation is allowed here: the 14-character default key fills a 10-byte buffer with its
        // first 10 characters, and a 64-byte buffer gets 14 bytes with no zero after them.
        if (text != nullptr && ok && state_->unterminated) {
            *returned = std::min(static_cast<uint32_t>(text->size()), outputLength);
            std::memcpy(output, text->data(), *returned);
            return 0;
        }
        // The terminator has to fit too, so the 14-character default key needs 15 bytes, and a
        // 14-byte buffer fails without being written to.
        if (text == nullptr || !ok || text->size() + 1 > outputLength) {
            return kErrorGenFailure;
        }
        std::memcpy(output, text->c_str(), text->size() + 1);
        *returned = static_cast<uint32_t>(text->size() + 1);
        return 0;
    }

private:
    std::shared_ptr<State> state_;
};

class NodeConnection : public kelo::win32::DeviceConnection {
public:
    explicit NodeConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Returns 0 for every read and write, meaning only that it was accepted. The outcome, scripted
    // errors included, arrives through Complete on the request.
    uint32_t Start(const kelo::win32::DeviceIoPtr& io) override
    {
        // Copied out under the lock and called after it is released, so the test's code does not
        // run with the device locked and another thread can replace the responder meanwhile.
        std::function<void(const std::vector<uint8_t>&)> responder;
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::recursive_mutex> guard(state_->lock);
            if (io->Kind() == kelo::win32::IoKind::Read) {
                ++state_->readsStarted;
                // A message that was queued before this read arrived is served at once by the next
                // call.
                state_->pendingRead = io;
                state_->ServeRead();
            } else {
                // A private copy, because the buffer belongs to the caller; CompleteWrite later
                // compares the buffer with it.
                bytes.assign(io->Buffer(), io->Buffer() + io->Length());
                state_->writes.push_back(bytes);
                if (state_->holdWrites) {
                    state_->heldWrites.push_back(io);
                    state_->heldBytes.push_back(bytes);
                } else {
                    // An unheld write completes before the responder runs, so an answer delivered
                    // by the responder follows the completion of the write it answers.
                    io->Complete(state_->writeError, static_cast<uint32_t>(static_cast<int32_t>(io->Length()) + state_->writeDelta));
                }
                // Set for writes only; after a read it stays empty and the call below is skipped.
                responder = state_->responder;
            }
        }
        state_->changed.notify_all();
        if (responder) {
            responder(bytes);
        }
        return 0;
    }
    // Takes the request out of the read slot or the held writes and completes it with an error and
    // no bytes. With keepCancelledWrites set, a held write is left in place and not completed, so
    // its buffer stays in use until CompleteWrite.
    void Cancel(const kelo::win32::DeviceIoPtr& io) override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(state_->lock);
            if (state_->pendingRead == io) {
                state_->pendingRead = nullptr;
            }
            auto& held = state_->heldWrites;
            const auto at = std::find(held.begin(), held.end(), io);
            const bool keep = state_->keepCancelledWrites && at != held.end();
            if (!keep && at != held.end()) {
                // The index comes from the iterator, so this erase must precede held.erase, which
                // invalidates it. Both deques lose the same position, otherwise later writes would
                // be compared with the wrong bytes.
                state_->heldBytes.erase(state_->heldBytes.begin() + (at - held.begin()));
                held.erase(at);
            }
            if (!keep) {
                io->Complete(995, 0);
            }
        }
        state_->changed.notify_all();
    }
    uint32_t Control(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* returned) override
    {
        *returned = 0;
        return kErrorInvalidFunction;
    }
    // The node keeps a write in flight: the purge is only counted.
    uint32_t Purge(uint32_t) override { return Count(&State::purges); }
    uint32_t ClearErrors() override { return Count(&State::clearErrors); }
    // Balances the increment made in Open. The count falls on Close and not on destruction, so a
    // node that was dropped without being closed still shows in OpenNodes.
    void Close() override
    {
        {
            std::lock_guard<std::recursive_mutex> guard(state_->lock);
            --state_->openNodes;
        }
        state_->changed.notify_all();
    }

private:
    // The member pointer selects which counter to raise, so Purge and ClearErrors share the
    // locking and notification. Both report success.
    uint32_t Count(uint32_t State::*counter)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(state_->lock);
            // shared_ptr has no ->* operator, hence the raw pointer.
            ++(state_.get()->*counter);
        }
        state_->changed.notify_all();
        return 0;
    }
    std::shared_ptr<State> state_;
};

class Provider : public kelo::win32::DeviceProvider {
public:
    explicit Provider(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The name is recorded as it was asked for, before any check, so Opened also lists refused
    // opens. A name that matches neither device gives kErrorFileNotFound and leaves the connection
    // unset.
    uint32_t Open(const kelo::win32::DeviceOpen& request, std::shared_ptr<kelo::win32::DeviceConnection>* connection) override
    {
        const std::wstring name = Upper(request.name);
        uint32_t error = kErrorFileNotFound;
        {
            std::lock_guard<std::recursive_mutex> guard(state_->lock);
            state_->opened.push_back(request.name);
            if (name == Upper(cScriptedDevices::kControlName)) {
                error = state_->refuseControl;
                if (error == 0) {
                    *connection = std::make_shared<ControlConnection>(state_);
                }
            } else if (name == Upper(cScriptedDevices::kNodeName)) {
                // A scripted refusal comes first; without one, a node opened without the
                // overlapped flag is refused with 87.
                error = state_->refuseNode != 0 ? state_->refuseNode : request.overlapped ? 0 : 87;
                if (error == 0) {
                    ++state_->openNodes;
                    *connection = std::make_shared<NodeConnection>(state_);
                }
            }
        }
        state_->changed.notify_all();
        return error;
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace

// state_ is declared before provider_ in the class, so it already exists when the provider
// receives its share.
cScriptedDevices::cScriptedDevices()
    : state_(std::make_shared<sState>()), provider_(kelo::win32::AddDeviceProvider(std::make_shared<Provider>(state_)))
{
}

cScriptedDevices::~cScriptedDevices()
{
    kelo::win32::RemoveDeviceProvider(provider_);
}

void cScriptedDevices::SetNodeAnswer(const std::string& text, bool succeed)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->nodeAnswer = text;
    state_->nodeAnswerOk = succeed;
}

void cScriptedDevices::SetDeviceKey(const std::string& text, bool succeed)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->deviceKey = text;
    state_->deviceKeyOk = succeed;
}

void cScriptedDevices::AnswerUnterminated(bool unterminated)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->unterminated = unterminated;
}

void cScriptedDevices::RefuseControlOpen(uint32_t error)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->refuseControl = error;
}

void cScriptedDevices::RefuseNodeOpen(uint32_t error)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->refuseNode = error;
}

// Affects writes that start from now on. Switching it off does not release writes already held;
// each of those still needs CompleteWrite.
void cScriptedDevices::HoldWrites(bool hold)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->holdWrites = hold;
}

void cScriptedDevices::KeepCancelledWrites(bool keep)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->keepCancelledWrites = keep;
}

// Applies to writes completed on arrival; a held write takes its result from the arguments of
// CompleteWrite instead.
void cScriptedDevices::AnswerWrites(uint32_t error, int32_t bytesDelta)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->writeError = error;
    state_->writeDelta = bytesDelta;
}

// An empty function stops the calls for later writes. One that Start has already copied out may
// still run after this returns.
void cScriptedDevices::OnWrite(std::function<void(const std::vector<uint8_t>&)> responder)
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->responder = std::move(responder);
}

// With no read pending the message stays queued, in order, for a later read.
void cScriptedDevices::Deliver(std::vector<uint8_t> message)
{
    {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        state_->messages.push_back(std::move(message));
        state_->ServeRead();
    }
    state_->changed.notify_all();
}

// Does nothing when no read is pending: the error is not kept for the next read. Queued messages
// are left alone.
void cScriptedDevices::FailRead(uint32_t error)
{
    {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        if (state_->pendingRead != nullptr) {
            kelo::win32::DeviceIoPtr read = std::move(state_->pendingRead);
            state_->pendingRead = nullptr;
            read->Complete(error, 0);
        }
    }
    state_->changed.notify_all();
}

// Returns false when no write is held, otherwise what Complete answers.
bool cScriptedDevices::CompleteWrite(uint32_t error, int32_t bytesDelta)
{
    bool done = false;
    {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        if (!state_->heldWrites.empty()) {
            kelo::win32::DeviceIoPtr write = std::move(state_->heldWrites.front());
            state_->heldWrites.pop_front();
            // Sent from the caller's buffer as it completes, as a device transmitting until then does: the
            // buffer must still hold what it was given.
            const std::vector<uint8_t> sent(write->Buffer(), write->Buffer() + write->Length());
            state_->changedWrites += sent != state_->heldBytes.front() ? 1 : 0;
            state_->heldBytes.pop_front();
            done = write->Complete(error, static_cast<uint32_t>(static_cast<int32_t>(write->Length()) + bytesDelta));
        }
    }
    state_->changed.notify_all();
    return done;
}

// Returns the predicate's last result, so false means it still did not hold at the time limit. Do
// not call it from inside another predicate: the wait gives up one level of the recursive lock,
// and the device would stay locked for other threads.
bool cScriptedDevices::WaitFor(const std::function<bool()>& ready)
{
    std::unique_lock<std::recursive_mutex> lock(state_->lock);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), ready);
}

std::vector<std::vector<uint8_t>> cScriptedDevices::Writes() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->writes;
}

size_t cScriptedDevices::WriteCount() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->writes.size();
}
size_t cScriptedDevices::HeldWrites() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->heldWrites.size();
}
uint32_t cScriptedDevices::ReadsStarted() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->readsStarted;
}
bool cScriptedDevices::ReadPending() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->pendingRead != nullptr;
}
uint32_t cScriptedDevices::PendingReadLength() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->pendingRead != nullptr ? state_->pendingRead->Length() : 0;
}
uint32_t cScriptedDevices::ChangedWrites() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->changedWrites;
}
uint32_t cScriptedDevices::ClearErrorsCount() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->clearErrors;
}
uint32_t cScriptedDevices::PurgeCount() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->purges;
}
size_t cScriptedDevices::OpenNodes() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->openNodes;
}

std::vector<std::wstring> cScriptedDevices::Opened() const
{
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    return state_->opened;
}

} // namespace geobridge::test
