// Messaging service: the message protocol, the SMSC address, the UIM and NV stores with their sizes, lists
// and raw reads, tags and deletes, sending with a message reference or a failure cause, the new-message
// Event Report, and the "Device Not Ready" answers of a module that is still starting.
#include "device_state.h"

namespace kelo::sim::detail {

namespace {

using namespace kelo::sim::hcp;

// Answers messaging requests by reading and changing the module's configured stores, and turns
// store changes into indications. Each request code leads through the row table to a handler,
// which checks the request's TLVs and then either fills the reply or fails it with an error code.
// The handlers share one countdown of not-ready answers, and the by-index ones share one lookup.
// Reports come from comparing two snapshots, so the caller takes ObserveWms before a change and
// passes the result to WmsEventReports after it.
constexpr uint16_t kEventReportIndication = 0x01;
constexpr uint16_t kErrorInvalidIndex = 49;
constexpr uint16_t kErrorNoEntry = 50;
constexpr uint16_t kErrorDeviceNotReady = 52;

// A module still starting answers its storage-dependent requests with "Device Not Ready".
bool NotReady(DeviceState& state, Reply& reply)
{
    // Taken by reference so that the countdown lasts across requests: with 2 configured, the first
    // two checks fail their requests and the third lets its request through. All handlers that ask
    // draw on the same count.
    size_t& left = state.config.messaging.notReadyAnswers;
    if (left == 0) {
        return false;
    }
    --left;
    reply.Fail(kErrorDeviceNotReady);
    return true;
}

// The store of a request's first byte; a store other than UIM (0) or NV (1) fails as malformed.
std::map<uint32_t, HcpShortMessage>* Store(DeviceState& state, uint8_t store, Reply& reply)
{
    if (store > 1) {
        reply.Fail(kErrorMalformedMessage);
        return nullptr;
    }
    // The check above also bounds this array index.
    return &state.config.messaging.store[store];
}

// The message at the store and storage index of a TLV value; 49 past the store's size, 50 for an empty place.
HcpShortMessage* FindMessage(DeviceState& state, const Tlv& tlv, Reply& reply)
{
    ValueReader reader(tlv.value);
    const std::optional<uint8_t> store = reader.U8();
    const std::optional<uint32_t> index = reader.U32();
    // A value too short for a store byte becomes 0xFF, which Store rejects as malformed, so the
    // store is known to be present further down.
    auto* messages = Store(state, store.value_or(0xFF), reply);
    if (messages == nullptr || !index) {
        return nullptr;
    }
    // The size is checked before the lookup: with a capacity of 10, index 10 gives 49, while an
    // unused index 9 gives 50.
    if (*index >= state.config.messaging.capacity[*store]) {
        reply.Fail(kErrorInvalidIndex);
        return nullptr;
    }
    auto it = messages->find(*index);
    if (it == messages->end()) {
        reply.Fail(kErrorNoEntry);
        return nullptr;
    }
    // Points into the map itself, so callers can change the message in place; the pointer is valid
    // until that entry is erased.
    return &it->second;
}

void GetMessageProtocol(DeviceState& state, const Frame&, Reply& reply)
{
    reply.tlvs.push_back(U8Tlv(0x01, state.config.messageProtocol));
}

void SetEventReport(DeviceState& state, const Frame& request, Reply& reply)
{
    bool ok = true;
    const Tlv* tlv = OptionalTlv(request, 0x10, 1, reply, ok);
    if (tlv == nullptr) {
        return;
    }
    if (tlv->value[0] != 0) {
        // Registration is kept per client ID, and WmsEventReports builds its frames from this set.
        // Without the TLV the registration stays as it was.
        state.status.wmsReports.insert(request.clientId);
    } else {
        state.status.wmsReports.erase(request.clientId);
    }
}

void GetSmscAddress(DeviceState& state, const Frame&, Reply& reply)
{
    const HcpMessaging& messaging = state.config.messaging;
    if (NotReady(state, reply)) {
        return;
    }
    if (messaging.smsc.empty()) {
        reply.Fail(kErrorNoEntry);
        return;
    }
    Tlv address{0x01, {}};
    address.value.insert(address.value.end(), messaging.smscType.begin(), messaging.smscType.end());
    // Forces the type field to exactly three bytes, cutting a longer one and padding a shorter one
    // with '0' characters, so that the length byte is always at offset 3.
    address.value.resize(3, '0');
    PutU8(address.value, static_cast<uint8_t>(messaging.smsc.size()));
    address.value.insert(address.value.end(), messaging.smsc.begin(), messaging.smsc.end());
    reply.tlvs.push_back(std::move(address));
}

// "Address": the text with its terminating zero.
void SetSmscAddress(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = request.Find(0x01);
    // The empty test must come before back(), which is undefined on an empty vector. A value of
    // just the zero byte is accepted and clears the address, after which GetSmscAddress answers
    // with no entry.
    if (tlv == nullptr || tlv->value.empty() || tlv->value.back() != 0) {
        reply.Fail(kErrorMalformedMessage);
        return;
    }
    state.config.messaging.smsc.assign(tlv->value.begin(), tlv->value.end() - 1);
}

void GetStorageMaxSize(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 1, reply);
    // The order decides the answer: a request without a usable TLV does not use up a not-ready
    // answer, and a wrong store is reported only once the module is ready.
    if (tlv == nullptr || NotReady(state, reply) || Store(state, tlv->value[0], reply) == nullptr) {
        return;
    }
    reply.tlvs.push_back(U32Tlv(0x01, state.config.messaging.capacity[tlv->value[0]]));
}

void ListMessages(DeviceState& state, const Frame& request, Reply& reply)
{
    bool ok = true;
    const Tlv* store = RequireTlv(request, 0x01, 1, reply);
    const Tlv* tag = store != nullptr ? OptionalTlv(request, 0x10, 1, reply, ok) : nullptr;
    // A null tag with ok still true means no filter, so ok has to be tested separately from the
    // pointer.
    if (store == nullptr || !ok || NotReady(state, reply)) {
        return;
    }
    const auto* messages = Store(state, store->value[0], reply);
    if (messages == nullptr) {
        return;
    }
    Tlv list{0x01, {}};
    // Collected apart because the count goes before the entries and is known only after the loop.
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    for (const auto& [index, message] : *messages) {
        if (tag == nullptr || message.tag == tag->value[0]) {
            PutU32(entries, index);
            PutU8(entries, message.tag);
            ++count;
        }
    }
    // A configured count replaces the real one but leaves the entries alone: three messages with a
    // claimed 5 give a count of 5 followed by three entries of five bytes each.
    PutU32(list.value, state.config.messaging.claimedListCount.value_or(count));
    list.value.insert(list.value.end(), entries.begin(), entries.end());
    reply.tlvs.push_back(std::move(list));
}

void RawRead(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 5, reply);
    if (tlv == nullptr || NotReady(state, reply)) {
        return;
    }
    const HcpShortMessage* message = FindMessage(state, *tlv, reply);
    if (message == nullptr) {
        return;
    }
    Tlv data{0x01, {message->tag, message->format}};
    // The claimed length changes only this field; the bytes that follow are still the whole stored
    // message.
    PutU16(data.value, state.config.messaging.claimedRawLength.value_or(static_cast<uint16_t>(message->raw.size())));
    data.value.insert(data.value.end(), message->raw.begin(), message->raw.end());
    reply.tlvs.push_back(std::move(data));
}

void ModifyTag(DeviceState& state, const Frame& request, Reply& reply)
{
    const Tlv* tlv = RequireTlv(request, 0x01, 6, reply);
    HcpShortMessage* message = tlv != nullptr ? FindMessage(state, *tlv, reply) : nullptr;
    if (message != nullptr) {
        // Byte 5 follows the store byte and the four index bytes. Setting the tag to 1 between two
        // snapshots makes the message count as newly arrived.
        message->tag = tlv->value[5];
    }
}

// One message (0x10 storage index), the messages of a tag (0x11), or the whole store.
void Delete(DeviceState& state, const Frame& request, Reply& reply)
{
    bool ok = true;
    const Tlv* storeTlv = RequireTlv(request, 0x01, 1, reply);
    const Tlv* index = storeTlv != nullptr ? OptionalTlv(request, 0x10, 4, reply, ok) : nullptr;
    const Tlv* tag = ok && storeTlv != nullptr ? OptionalTlv(request, 0x11, 1, reply, ok) : nullptr;
    auto* messages = storeTlv != nullptr && ok ? Store(state, storeTlv->value[0], reply) : nullptr;
    if (messages == nullptr || NotReady(state, reply)) {
        return;
    }
    if (index != nullptr) {
        // Joins the store byte and the four index bytes into the five-byte form FindMessage reads,
        // so a single delete gets the same 49 and 50 errors as a read. When an index is given, the
        // tag is not looked at.
        Tlv place{0x01, {storeTlv->value[0]}};
        place.value.insert(place.value.end(), index->value.begin(), index->value.end());
        if (FindMessage(state, place, reply) != nullptr) {
            messages->erase(ValueReader(index->value).U32().value());
        }
        return;
    }
    size_t erased = 0;
    for (auto it = messages->begin(); it != messages->end();) {
        const bool match = tag == nullptr || it->second.tag == tag->value[0];
        erased += match;
        // erase returns the following entry, which keeps the iterator valid while the map shrinks.
        it = match ? messages->erase(it) : std::next(it);
    }
    // Only a delete by tag fails when nothing matched; clearing an already empty store succeeds.
    if (tag != nullptr && erased == 0) {
        reply.Fail(kErrorNoEntry);
    }
}

// "Message Data": format, raw length, the raw message; the length must be what follows.
void RawSend(DeviceState& state, const Frame& request, Reply& reply)
{
    HcpMessaging& messaging = state.config.messaging;
    const Tlv* tlv = request.Find(0x01);
    if (tlv == nullptr) {
        reply.Fail(kErrorMalformedMessage);
        return;
    }
    ValueReader reader(tlv->value);
    const std::optional<uint8_t> format = reader.U8();
    const std::optional<uint16_t> length = reader.U16();
    // The format and length fields take three bytes, so a length of 10 needs a value of exactly 13
    // bytes; trailing bytes are refused as well as missing ones.
    if (!format || !length || reader.Remaining() != *length) {
        reply.Fail(kErrorMalformedMessage);
        return;
    }
    if (NotReady(state, reply)) {
        return;
    }
    if (messaging.sendFailure != 0) {
        reply.Fail(messaging.sendFailure);
        return;
    }
    state.status.messagesSent.push_back(HcpShortMessage{2, *format, std::vector<uint8_t>(tlv->value.begin() + 3, tlv->value.end())});
    // Reached only by accepted sends, so failed ones use up no reference: starting at 7, this
    // reply carries 7 and the next accepted send 8.
    reply.tlvs.push_back(U16Tlv(0x01, messaging.nextReference++));
}

// Pairs each message ID with its handler. A new request needs a row here; the table's row count
// follows from the array's size.
constexpr HandlerRow kWmsRows[] = {
    {0x01, SetEventReport},  {0x20, RawSend},        {0x22, RawRead},        {0x23, ModifyTag},
    {0x24, Delete},          {0x30, GetMessageProtocol}, {0x31, ListMessages}, {0x34, GetSmscAddress},
    {0x35, SetSmscAddress},  {0x36, GetStorageMaxSize},
};

} // namespace

const ServiceTable& WmsServiceTable()
{
    static const ServiceTable table{kServiceWms, kWmsRows, std::size(kWmsRows)};
    return table;
}

// Collects, per store, the indexes of the messages tagged 1. It copies indexes rather than
// pointers, so the snapshot outlives later deletes.
WmsObserved ObserveWms(const DeviceState& state)
{
    WmsObserved seen;
    for (uint8_t store = 0; store < 2; ++store) {
        for (const auto& [index, message] : state.config.messaging.store[store]) {
            if (message.tag == 1) {
                seen.unread[store].insert(index);
            }
        }
    }
    return seen;
}

// "Received MT Message": storage type and storage index.
std::vector<Frame> WmsEventReports(const DeviceState& state, const WmsObserved& before)
{
    std::vector<Frame> frames;
    const WmsObserved now = ObserveWms(state);
    for (uint8_t store = 0; store < 2; ++store) {
        for (uint32_t index : now.unread[store]) {
            // Only indexes missing from the earlier snapshot are reported. With index 3 before, 3
            // and 5 now, and two registered clients, the result is two frames, both for index 5. A
            // message deleted and replaced at the same index between snapshots, both tagged 1,
            // brings no report.
            if (before.unread[store].count(index) != 0) {
                continue;
            }
            for (uint8_t clientId : state.status.wmsReports) {
                Frame indication = MakeIndication(kServiceWms, clientId, kEventReportIndication);
                Tlv received{0x10, {store}};
                PutU32(received.value, index);
                indication.tlvs = {std::move(received)};
                frames.push_back(std::move(indication));
            }
        }
    }
    return frames;
}

} // namespace kelo::sim::detail
