// The HCP device's receive path, its outgoing frame queue and the test controls that bend both.
#include "kelo/sim/hcp_device.h"

#include "device_state.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace kelo::sim {

namespace {

using namespace kelo::sim::hcp;

constexpr uint16_t kCtlReleaseClientIdIndication = 0x24;
constexpr uint16_t kPdsEventReport = 0x01;
constexpr uint8_t kNmeaSentenceTlv = 0x10;

// Headers are complete, so the request can be answered (with an error when its TLVs are not sound).
bool CanAnswer(ParseStatus status)
{
    return status == ParseStatus::Ok || status == ParseStatus::TlvLengthMismatch || status == ParseStatus::TlvPastEnd;
}

// Gives 8 for the control service and 9 for the others. It reads the service byte at index 4, so
// `bytes` must already hold a mux header.
size_t MessageOffset(const std::vector<uint8_t>& bytes)
{
    return kMuxHeaderSize + (bytes[4] == kServiceCtl ? kCtlHeaderSize : kServiceHeaderSize);
}

void StoreU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadU16(const std::vector<uint8_t>& bytes, size_t offset)
{
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Frames the device builds have their headers and, but for some indications, a first TLV.
void Corrupt(std::vector<uint8_t>& bytes, HcpDevice::Corruption kind, size_t keepBytes)
{
    // The fixed indexes below reach into the headers, so shorter frames are left as they are.
    if (bytes.size() < kMuxHeaderSize + kServiceHeaderSize + kMessageHeaderSize) {
        return;
    }
    const size_t firstTlv = MessageOffset(bytes) + kMessageHeaderSize;
    switch (kind) {
    case HcpDevice::Corruption::Truncated:
        // The result is always shorter than the frame: without `keepBytes` one byte goes, and a
        // larger request is capped at one byte less than the size.
        bytes.resize(keepBytes == 0 ? bytes.size() - 1 : std::min(keepBytes, bytes.size() - 1));
        break;
    case HcpDevice::Corruption::WrongLength:
        StoreU16(bytes, 1, static_cast<uint16_t>(LoadU16(bytes, 1) + 1));
        break;
    case HcpDevice::Corruption::WrongClientId:
        // 0xFE goes to 0x01, since adding one would give 0xFF.
        bytes[5] = bytes[5] == 0xFE ? 0x01 : static_cast<uint8_t>(bytes[5] + 1);
        break;
    case HcpDevice::Corruption::WrongTransactionId:
        // The control service has a one-byte transaction id, so a 16-bit store would spill into
        // the message id.
        if (bytes[4] == kServiceCtl) {
            ++bytes[7];
        } else {
            StoreU16(bytes, 7, static_cast<uint16_t>(LoadU16(bytes, 7) + 1));
        }
        break;
    case HcpDevice::Corruption::TlvPastEnd:
        if (bytes.size() >= firstTlv + kTlvHeaderSize) {
            // Claims one byte more than is left. In a 20-byte service response the first TLV
            // starts at 13 and has 4 value bytes, so 5 is stored. The mux and message lengths stay
            // right, so a parser gets as far as the TLV itself.
            StoreU16(bytes, firstTlv + 1, static_cast<uint16_t>(bytes.size() - firstTlv - kTlvHeaderSize + 1));
        }
        break;
    }
}

} // namespace

// Holds the state and does the work behind the public methods, which take `lock` around each call.
// Methods that queue frames return how many became available, and the caller passes that to Notify
// once the lock is released. Outgoing frames go through Emit, which may join them, and then
// through Queue, which may corrupt or hold them before they reach `ready`.
struct HcpDevice::Impl {
    // One rule set by a test. It first lets `passing` matching requests through, then applies to
    // `remaining` of them, or without end when that is kAlways. `error` matters only when `ignore`
    // is false.
    struct Fault {
        uint8_t service;
        uint16_t messageId;
        uint16_t error;
        bool ignore;
        size_t remaining;
        size_t passing; // requests still answered as usual before the rule applies
    };

    mutable std::mutex lock;
    detail::DeviceState state;
    std::mutex sinkLock; // taken alone, never with `lock`
    std::function<void()> sink;
    std::deque<std::vector<uint8_t>> ready;
    // Filled only while `holding` is set, and emptied by ReleaseHeld, which ends the holding.
    std::vector<std::vector<uint8_t>> held;
    bool holding = false;
    // Used up by the next frame that reaches Queue. The number is `keepBytes`, which matters for
    // Truncated alone.
    std::optional<std::pair<Corruption, size_t>> corruption;
    std::vector<Fault> faults;
    std::deque<Command> received; // the latest kReceivedLogSize commands
    size_t joinLeft = 0;          // frames still to join into `joined`
    // Non-empty only while `joinLeft` is above zero; code that sets the counter to zero must also
    // flush or clear this.
    std::vector<uint8_t> joined;

    // Queues one outgoing frame, joined into a compound frame while joining; returns the frames that became
    // available (0 when it is held or joined).
    size_t Emit(std::vector<uint8_t> bytes)
    {
        if (bytes.empty()) {
            return 0;
        }
        if (joinLeft == 0) {
            return Queue(std::move(bytes));
        }
        // Only the part behind the headers is appended, so those bytes do not count. The limit is
        // the largest size that the 16-bit mux length can describe.
        const bool fits = joined.empty() || joined.size() + bytes.size() - MessageOffset(bytes) <= 0x10000;
        // The compound frame has one header for all its messages, so service, client and flags
        // must agree; the compound bit is left out of the comparison because the first join sets
        // it. Control frames are not joined.
        const bool joins = bytes[4] != kServiceCtl && fits &&
                           (joined.empty() || (joined[4] == bytes[4] && joined[5] == bytes[5] &&
                                               ((joined[6] ^ bytes[6]) & ~kServiceFlagCompound) == 0));
        if (!joins) {
            // A frame that cannot join ends the joining. What was collected goes out first, so the
            // order in which the device made the frames is kept.
            joinLeft = 0;
            const size_t made = FlushJoined();
            return made + Queue(std::move(bytes));
        }
        if (joined.empty()) {
            joined = std::move(bytes);
        } else {
            // Two 20-byte service frames give 20 + 20 - 9 = 31 bytes and a mux length of 30. The
            // transaction id of the first frame stands for both. A frame that ends up alone does
            // not get the compound flag.
            joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(MessageOffset(bytes)), bytes.end());
            StoreU16(joined, 1, static_cast<uint16_t>(joined.size() - 1));
            joined[6] |= kServiceFlagCompound;
        }
        return --joinLeft == 0 ? FlushJoined() : 0;
    }

    size_t FlushJoined()
    {
        if (joined.empty()) {
            return 0;
        }
        std::vector<uint8_t> bytes = std::move(joined);
        // A moved-from vector has no guaranteed content, and later code takes an empty `joined` to
        // mean that nothing is pending.
        joined.clear();
        return Queue(std::move(bytes));
    }

    size_t Queue(std::vector<uint8_t> bytes)
    {
        // Corruption comes after joining, so a compound frame is bent as a whole, and before
        // holding, so a held frame is already corrupt when it is released.
        if (corruption) {
            Corrupt(bytes, corruption->first, corruption->second);
            corruption.reset();
        }
        if (holding) {
            held.push_back(std::move(bytes));
            return 0;
        }
        ready.push_back(std::move(bytes));
        return 1;
    }

    // The first fault rule that applies to this request of the message, used up by one; none when no rule
    // applies. Every rule still letting requests pass counts this one.
    std::optional<Fault> TakeFault(uint8_t service, uint16_t messageId)
    {
        // The scan goes on after a match so that later rules can count this request too. With one
        // rule for the first request and another for the second, request one uses up the first
        // rule and lowers `passing` of the other to 0, so request two meets the second rule.
        std::optional<Fault> taken;
        for (size_t i = 0; i < faults.size();) {
            Fault& rule = faults[i];
            if (rule.service != service || rule.messageId != messageId) {
                ++i;
                continue;
            }
            if (rule.passing > 0) {
                --rule.passing;
                ++i;
                continue;
            }
            if (taken) {
                ++i;
                continue;
            }
            // Copied before the rule may be erased. After an erase the index stays, because the
            // next rule has moved into its place.
            taken = rule;
            if (rule.remaining != kAlways && --rule.remaining == 0) {
                faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        return taken;
    }

    // Runs the request's handler; false when the device is told not to answer it.
    bool Dispatch(const Frame& request, detail::Reply& reply)
    {
        // Faults come before the service and client checks, so a rule also works for a service or
        // client the device does not know. The handler does not run then, and the state stays as
        // it was.
        if (const std::optional<Fault> fault = TakeFault(request.service, request.messageId)) {
            if (fault->ignore) {
                return false;
            }
            reply.Fail(fault->error);
            return true;
        }
        const detail::ServiceTable* table = detail::FindServiceTable(request.service);
        // The control service is exempt from the client check, since clients use it to get their
        // ids in the first place.
        if (table == nullptr || (request.service != kServiceCtl && !state.HasClient(request.service, request.clientId))) {
            reply.Fail(kErrorInvalidClientId);
            return true;
        }
        const detail::HandlerRow* row = table->Find(request.messageId);
        if (row == nullptr) {
            reply.Fail(kErrorInvalidCommand);
            return true;
        }
        row->handler(state, request, reply);
        return true;
    }

    // Echoes the service, client, transaction and message id, which is how the host matches the
    // answer to its request. The result TLV goes before the handler's own TLVs.
    static std::vector<uint8_t> BuildResponse(const Frame& request, detail::Reply& reply)
    {
        Frame response;
        response.muxFlags = kMuxFlagsFromDevice;
        response.service = request.service;
        response.clientId = request.clientId;
        response.messageFlags = request.service == kServiceCtl ? kCtlFlagResponse : kServiceFlagResponse;
        response.transactionId = request.transactionId;
        response.messageId = request.messageId;
        // When the answer is too big, the second attempt reports kErrorInternal in its place. The
        // TLVs are rebuilt on each attempt, so the old result does not remain in front of the new
        // one. An empty return is dropped by Emit.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Tlv result{kResultTlvType, {}};
            PutU16(result.value, reply.result);
            PutU16(result.value, reply.error);
            response.tlvs = {std::move(result)};
            response.tlvs.insert(response.tlvs.end(), reply.tlvs.begin(), reply.tlvs.end());
            std::vector<uint8_t> bytes = BuildFrame(response);
            if (!bytes.empty()) {
                return bytes;
            }
            reply.Fail(kErrorInternal); // the answer does not fit a frame
        }
        return {};
    }

    // Logs each command, also those it cannot answer. Only requests with complete headers go
    // further: responses and indications from the host are recorded and have no other effect.
    // Parsing runs on the copy in `command`, so the caller's buffer is not needed afterwards.
    size_t Receive(const uint8_t* frame, size_t length)
    {
        Command command;
        if (frame != nullptr) {
            command.bytes.assign(frame, frame + length);
        }
        command.status = ParseFrame(command.bytes.data(), command.bytes.size(), command.frame);
        size_t made = 0;
        if (CanAnswer(command.status) && command.frame.Kind() == MessageKind::Request) {
            detail::Reply reply;
            bool answer = true;
            // Must be taken before the handler runs, because EmitReports compares the state with
            // it to find what the request changed.
            const detail::Observed before = detail::Observe(state);
            if (command.status != ParseStatus::Ok) {
                reply.Fail(kErrorMalformedMessage);
            } else {
                answer = Dispatch(command.frame, reply);
            }
            if (answer) {
                made = Emit(BuildResponse(command.frame, reply));
                command.answered = true;
            }
            made += EmitReports(before);   // after the answer, as the device reports what it did
        }
        if (received.size() == kReceivedLogSize) {
            received.pop_front();
        }
        received.push_back(std::move(command));
        return made;
    }

    size_t EmitReports(const detail::Observed& before)
    {
        size_t made = 0;
        for (const Frame& indication : detail::Reports(state, before)) {
            made += Emit(BuildFrame(indication));
        }
        return made;
    }

    // Takes the id away without a request and tells the host through a control indication that
    // carries the service and id. An id that is not allocated yields no indication.
    size_t Revoke(uint8_t service, uint8_t clientId)
    {
        if (!state.HasClient(service, clientId)) {
            return 0;
        }
        state.status.clientIds[service].erase(clientId);
        state.DropClientState(service, clientId);
        Frame indication;
        indication.muxFlags = kMuxFlagsFromDevice;
        indication.service = kServiceCtl;
        indication.messageFlags = kCtlFlagIndication;
        indication.messageId = kCtlReleaseClientIdIndication;
        indication.tlvs = {BytesTlv(0x01, {service, clientId})};
        return Emit(BuildFrame(indication));
    }

    size_t Nmea(std::string_view sentence)
    {
        Frame indication;
        indication.muxFlags = kMuxFlagsFromDevice;
        indication.service = kServicePds;
        indication.messageFlags = kServiceFlagIndication;
        indication.messageId = kPdsEventReport;
        indication.tlvs = {TextTlv(kNmeaSentenceTlv, sentence)};
        size_t made = 0;
        // The frames differ only in the client id, so they have the same size: a sentence that is
        // too long fails on the first client, before any frame is out.
        for (uint8_t clientId : state.status.nmeaReports) {
            indication.clientId = clientId;
            std::vector<uint8_t> bytes = BuildFrame(indication);
            if (bytes.empty()) {
                return 0; // a sentence too long for a frame is not sent
            }
            made += Emit(std::move(bytes));
        }
        return made;
    }
};

HcpDevice::HcpDevice(HcpDeviceConfig config) : impl_(std::make_unique<Impl>())
{
    impl_->state.config = std::move(config);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HcpDevice::~HcpDevice() = default;

void HcpDevice::SetResponseAvailableSink(std::function<void()> sink)
{
    std::lock_guard<std::mutex> held(impl_->sinkLock);
    impl_->sink = std::move(sink);
}

// Must be called without `lock`: the callback may call TakeResponse, which takes it. The sink is
// copied for the same reason, so the callback can also replace it. A sink that is set takes
// precedence over `onResponseAvailable`, and the callback runs once for each frame.
void HcpDevice::Notify(size_t frames)
{
    if (frames == 0) {
        return;
    }
    std::function<void()> sink;
    {
        std::lock_guard<std::mutex> held(impl_->sinkLock);
        sink = impl_->sink;
    }
    const std::function<void()>& callback = sink ? sink : onResponseAvailable;
    for (size_t i = 0; i < frames && callback; ++i) {
        callback();
    }
}

void HcpDevice::OnEncapsulatedCommand(const uint8_t* frame, size_t length)
{
    size_t made = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        made = impl_->Receive(frame, length);
    }
    Notify(made);
}

// Removes the oldest frame and copies as much as fits; the frame is gone even if the buffer took
// only part of it. A null buffer or zero capacity leaves the queue alone.
size_t HcpDevice::TakeResponse(uint8_t* buffer, size_t capacity)
{
    std::lock_guard<std::mutex> held(impl_->lock);
    if (buffer == nullptr || capacity == 0 || impl_->ready.empty()) {
        return 0;
    }
    const std::vector<uint8_t> frame = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    const size_t copied = std::min(capacity, frame.size());
    std::memcpy(buffer, frame.data(), copied);
    return copied;
}

size_t HcpDevice::AvailableResponses() const
{
    std::lock_guard<std::mutex> held(impl_->lock);
    return impl_->ready.size();
}

size_t HcpDevice::PushNmea(std::string_view sentence)
{
    size_t made = 0;
    size_t all = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        const size_t heldBefore = impl_->held.size();
        made = impl_->Nmea(sentence);
        // Frames that were held are not in `made`, so the growth of the held list is added. Notify
        // still gets `made` alone, as held frames cannot be fetched yet.
        all = made + impl_->held.size() - heldBefore;
    }
    Notify(made);
    return all;
}

// Only the service, client id, message id and TLVs of `frame` are used; its flags and transaction
// id are not. The result is 0 while responses are held.
size_t HcpDevice::PushIndication(const Frame& frame)
{
    size_t made = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        Frame indication = detail::MakeIndication(frame.service, frame.clientId, frame.messageId);
        indication.tlvs = frame.tlvs;
        made = impl_->Emit(BuildFrame(indication));
    }
    Notify(made);
    return made;
}

size_t HcpDevice::PushFrame(const std::vector<Frame>& messages)
{
    size_t made = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        // Copied to mark the frame as coming from the device. Changing the first message is
        // enough, since the builder takes the headers from there. An empty list builds no frame
        // and returns 0.
        std::vector<Frame> frames = messages;
        if (!frames.empty()) {
            frames.front().muxFlags = kMuxFlagsFromDevice;
        }
        made = impl_->Emit(BuildMessagesFrame(frames));
    }
    Notify(made);
    return made;
}

bool HcpDevice::RevokeClientId(uint8_t service, uint8_t clientId)
{
    size_t made = 0;
    bool revoked = false;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        // Asked before Revoke erases the id. `made` could not tell, because it is also 0 when the
        // indication is held or joined.
        revoked = impl_->state.HasClient(service, clientId);
        made = impl_->Revoke(service, clientId);
    }
    Notify(made);
    return revoked;
}

// Drops all undelivered frames, client ids and the data connection, without any indication to the
// host. Frames collected for joining count as one lost frame. Fault rules, a pending corruption,
// the holding mode and the command log survive.
size_t HcpDevice::EnterD3()
{
    std::lock_guard<std::mutex> held(impl_->lock);
    const size_t lost = impl_->ready.size() + impl_->held.size() + (impl_->joined.empty() ? 0 : 1);
    impl_->ready.clear();
    impl_->held.clear();
    impl_->joined.clear();
    impl_->joinLeft = 0;
    detail::DeviceState& state = impl_->state;
    for (auto& [service, clientIds] : state.status.clientIds) {
        for (uint8_t clientId : clientIds) {
            state.DropClientState(service, clientId);
        }
        clientIds.clear();
    }
    state.config.data.connected = false;
    state.config.data.handle = 0;
    return lost;
}

void HcpDevice::HoldResponses()
{
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->holding = true;
}

// Held frames go behind those already available; Reversed turns round the held ones only. Holding
// ends here, so later frames are available at once.
size_t HcpDevice::ReleaseHeld(ReleaseOrder order)
{
    size_t released = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        impl_->holding = false;
        if (order == ReleaseOrder::Reversed) {
            std::reverse(impl_->held.begin(), impl_->held.end());
        }
        for (auto& frame : impl_->held) {
            impl_->ready.push_back(std::move(frame));
        }
        released = impl_->held.size();
        impl_->held.clear();
    }
    Notify(released);
    return released;
}

// Lets one frame through while holding goes on, so a test can step through the answers.
size_t HcpDevice::ReleaseOldestHeld()
{
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        if (impl_->held.empty()) {
            return 0;
        }
        impl_->ready.push_back(std::move(impl_->held.front()));
        impl_->held.erase(impl_->held.begin());
    }
    Notify(1);
    return 1;
}

size_t HcpDevice::HeldResponses() const
{
    std::lock_guard<std::mutex> held(impl_->lock);
    return impl_->held.size();
}

// A second call before the next frame replaces the first; they do not add up.
void HcpDevice::CorruptNext(Corruption kind, size_t keepBytes)
{
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->corruption = std::make_pair(kind, keepBytes);
}

void HcpDevice::FailMessage(uint8_t service, uint16_t messageId, uint16_t error, size_t times)
{
    FailNthMessage(service, messageId, 1, error, times);
}

void HcpDevice::IgnoreMessage(uint8_t service, uint16_t messageId, size_t times)
{
    IgnoreNthMessage(service, messageId, 1, times);
}

// `n` counts from 1: with n = 3 and times = 2, two requests are answered as usual and the third
// and fourth fail. Zero for either is refused, because n - 1 or the countdown of `times` would
// wrap to a huge number.
void HcpDevice::FailNthMessage(uint8_t service, uint16_t messageId, size_t n, uint16_t error, size_t times)
{
    if (times == 0 || n == 0) {
        return;
    }
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->faults.push_back({service, messageId, error, false, times, n - 1});
}

void HcpDevice::IgnoreNthMessage(uint8_t service, uint16_t messageId, size_t n, size_t times)
{
    if (times == 0 || n == 0) {
        return;
    }
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->faults.push_back({service, messageId, kErrorNone, true, times, n - 1});
}

// Frames left from an earlier call are sent first, so they do not mix with the new group or count
// towards it.
void HcpDevice::JoinNext(size_t frames)
{
    size_t made = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        made = impl_->FlushJoined();
        impl_->joinLeft = frames;
    }
    Notify(made);
}

void HcpDevice::ClearFaults()
{
    size_t made = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        impl_->faults.clear();
        // Reset before the flush, or the joined frame would still go out corrupted. Holding is not
        // a fault and stays on, in which case that frame goes to the held list.
        impl_->corruption.reset();
        impl_->joinLeft = 0;
        made = impl_->FlushJoined();
    }
    Notify(made);
}

// Compares the state before and after the change and sends the indications that follow from it.
// `change` runs under the lock, which is not recursive, so it must not call methods of this
// device.
size_t HcpDevice::UpdateConfig(const std::function<void(HcpDeviceConfig&)>& change)
{
    size_t made = 0;
    size_t all = 0;
    {
        std::lock_guard<std::mutex> held(impl_->lock);
        const size_t heldBefore = impl_->held.size();
        const detail::Observed before = detail::Observe(impl_->state);
        change(impl_->state.config);
        made = impl_->EmitReports(before);
        all = made + impl_->held.size() - heldBefore;
    }
    Notify(made);
    return all;
}

std::vector<HcpDevice::Command> HcpDevice::Received() const
{
    std::lock_guard<std::mutex> held(impl_->lock);
    return std::vector<Command>(impl_->received.begin(), impl_->received.end());
}

void HcpDevice::ClearReceived()
{
    std::lock_guard<std::mutex> held(impl_->lock);
    impl_->received.clear();
}

HcpDeviceStatus HcpDevice::Status() const
{
    std::lock_guard<std::mutex> held(impl_->lock);
    HcpDeviceStatus status = impl_->state.status;
    // The profile is kept in the configuration, so it is filled into the returned copy here.
    status.profile = impl_->state.config.profile;
    return status;
}

} // namespace kelo::sim
