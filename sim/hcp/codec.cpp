// HCP frame parser and builder: every read is bounded by the received length.
#include "kelo/sim/hcp_codec.h"

namespace kelo::sim::hcp {

namespace {

// Little-endian, so the bytes 34 12 give 0x1234. There is no bounds check: callers must have made
// sure that two bytes are there.
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The two header forms differ in the transaction id, one byte for the control service and two for
// the others, so all that follows shifts by one byte.
size_t ServiceHeaderSize(uint8_t service) { return service == kServiceCtl ? kCtlHeaderSize : kServiceHeaderSize; }

} // namespace

// The type bits sit at different places: bits 0 and 1 in control messages, bits 1 and 2 elsewhere.
// For the other services bit 0 is masked out and does not change the kind. A combination without a
// case of its own is Other.
MessageKind Frame::Kind() const
{
    if (service == kServiceCtl) {
        switch (messageFlags & 0x03) {
        case 0: return MessageKind::Request;
        case kCtlFlagResponse: return MessageKind::Response;
        case kCtlFlagIndication: return MessageKind::Indication;
        default: return MessageKind::Other;
        }
    }
    switch (messageFlags & 0x06) {
    case 0: return MessageKind::Request;
    case kServiceFlagResponse: return MessageKind::Response;
    case kServiceFlagIndication: return MessageKind::Indication;
    default: return MessageKind::Other;
    }
}

// The first match wins when a type occurs twice. The pointer leads into `tlvs`, so it dangles once
// that vector changes or the frame is gone.
const Tlv* Frame::Find(uint8_t type) const
{
    for (const Tlv& tlv : tlvs) {
        if (tlv.type == type) {
            return &tlv;
        }
    }
    return nullptr;
}

// The value holds two 16-bit numbers, result then error: 01 00 03 00 gives {1, 3}. A missing TLV
// and one of another size both give nullopt.
std::optional<Result> Frame::GetResult() const
{
    const Tlv* tlv = Find(kResultTlvType);
    if (tlv == nullptr || tlv->value.size() != 4) {
        return std::nullopt;
    }
    return Result{ReadU16(tlv->value.data()), ReadU16(tlv->value.data() + 2)};
}

const char* ToString(ParseStatus status)
{
    switch (status) {
    case ParseStatus::Ok: return "ok";
    case ParseStatus::ShortMuxHeader: return "short mux header";
    case ParseStatus::BadInterfaceType: return "bad interface type";
    case ParseStatus::MuxLengthMismatch: return "mux length mismatch";
    case ParseStatus::ShortMessageHeader: return "short message header";
    case ParseStatus::TlvLengthMismatch: return "TLV length mismatch";
    case ParseStatus::TlvPastEnd: return "TLV past end";
    }
    return "?";
}

// Reads the mux header and the service header; from TlvLengthMismatch on the header fields of `out` are valid.
static ParseStatus ParseHeaders(const uint8_t* data, size_t length, Frame& out)
{
    // Drops what an earlier parse left, so a reused frame does not collect old TLVs.
    out = Frame{};
    if (data == nullptr || length < kMuxHeaderSize) {
        return ParseStatus::ShortMuxHeader;
    }
    out.interfaceType = data[0];
    out.muxLength = ReadU16(data + 1);
    out.muxFlags = data[3];
    out.service = data[4];
    out.clientId = data[5];
    if (out.interfaceType != kInterfaceType) {
        return ParseStatus::BadInterfaceType;
    }
    // The mux length counts every byte but the first, so a 20-byte frame carries 19. Missing and
    // surplus bytes are both refused, which lets the later steps use `length` as the end of the
    // data.
    if (static_cast<size_t>(out.muxLength) + 1 != length) {
        return ParseStatus::MuxLengthMismatch;
    }
    const size_t headerSize = ServiceHeaderSize(out.service);
    // Guarantees one whole message header, which ParseFrame then reads without a check of its own.
    if (length < kMuxHeaderSize + headerSize + kMessageHeaderSize) {
        return ParseStatus::ShortMessageHeader;
    }
    out.messageFlags = data[kMuxHeaderSize];
    out.transactionId = headerSize == kCtlHeaderSize ? data[kMuxHeaderSize + 1] : ReadU16(data + kMuxHeaderSize + 1);
    return ParseStatus::Ok;
}

// Reads the TLVs of the message at `offset`, which end at `end`.
static ParseStatus ParseTlvs(const uint8_t* data, size_t offset, size_t end, Frame& out)
{
    while (offset < end) {
        if (end - offset < kTlvHeaderSize) {
            return ParseStatus::TlvPastEnd;
        }
        const uint16_t valueLength = ReadU16(data + offset + 1);
        // The check above keeps this difference from wrapping below zero. A length of zero is
        // valid and stores an empty value.
        if (end - offset - kTlvHeaderSize < valueLength) {
            return ParseStatus::TlvPastEnd;
        }
        const uint8_t* value = data + offset + kTlvHeaderSize;
        out.tlvs.push_back(Tlv{data[offset], std::vector<uint8_t>(value, value + valueLength)});
        // A 4-byte value moves the offset by 7, onto the next type byte or exactly onto `end`.
        offset += kTlvHeaderSize + valueLength;
    }
    return ParseStatus::Ok;
}

// Accepts exactly one message. A frame with several fails with TlvLengthMismatch, because its
// first message ends before the frame does; ParseMessages reads those. On failure `out` keeps what
// was read so far, which is what lets the device answer a request with unsound TLVs.
ParseStatus ParseFrame(const uint8_t* data, size_t length, Frame& out)
{
    const ParseStatus headers = ParseHeaders(data, length, out);
    if (headers != ParseStatus::Ok) {
        return headers;
    }
    const size_t messageOffset = kMuxHeaderSize + ServiceHeaderSize(out.service);
    out.messageId = ReadU16(data + messageOffset);
    out.tlvLength = ReadU16(data + messageOffset + 2);

    const size_t tlvStart = messageOffset + kMessageHeaderSize;
    if (tlvStart + out.tlvLength != length) {
        return ParseStatus::TlvLengthMismatch;
    }
    return ParseTlvs(data, tlvStart, length, out);
}

// Reads one message or several behind a single mux and service header. On failure `out` keeps the
// messages read before the bad one, so callers must look at the status and not just at the count.
ParseStatus ParseMessages(const uint8_t* data, size_t length, std::vector<Frame>& out)
{
    out.clear();
    Frame headers;
    const ParseStatus status = ParseHeaders(data, length, headers);
    if (status != ParseStatus::Ok) {
        return status;
    }
    size_t offset = kMuxHeaderSize + ServiceHeaderSize(headers.service);
    while (offset < length) {
        if (length - offset < kMessageHeaderSize) {
            return ParseStatus::ShortMessageHeader;
        }
        // Each message starts as a copy of the shared headers, so it carries the same service,
        // client and transaction id as its neighbours.
        Frame message = headers;
        message.messageId = ReadU16(data + offset);
        message.tlvLength = ReadU16(data + offset + 2);
        const size_t tlvStart = offset + kMessageHeaderSize;
        if (length - tlvStart < message.tlvLength) {
            return ParseStatus::TlvLengthMismatch;
        }
        // The limit is the end of this message, not of the frame, so a TLV cannot run into the
        // next message.
        const ParseStatus tlvs = ParseTlvs(data, tlvStart, tlvStart + message.tlvLength, message);
        if (tlvs != ParseStatus::Ok) {
            return tlvs;
        }
        offset = tlvStart + message.tlvLength;
        out.push_back(std::move(message));
    }
    return ParseStatus::Ok;
}

// Appends the message header and TLVs of `frame`; false when its TLVs do not fit 16 bits.
static bool PutMessage(std::vector<uint8_t>& out, const Frame& frame)
{
    // Sizes are summed and checked before the first write, so a refused message leaves `out` as it
    // was.
    size_t tlvBytes = 0;
    for (const Tlv& tlv : frame.tlvs) {
        if (tlv.value.size() > 0xFFFF) {
            return false;
        }
        tlvBytes += kTlvHeaderSize + tlv.value.size();
    }
    if (tlvBytes > 0xFFFF) {
        return false;
    }
    PutU16(out, frame.messageId);
    // The length comes from the TLVs themselves; `frame.tlvLength` is ignored and need not be kept
    // current.
    PutU16(out, static_cast<uint16_t>(tlvBytes));
    for (const Tlv& tlv : frame.tlvs) {
        PutU8(out, tlv.type);
        PutU16(out, static_cast<uint16_t>(tlv.value.size()));
        out.insert(out.end(), tlv.value.begin(), tlv.value.end());
    }
    return true;
}

// Only the first message supplies the mux and service header; those fields of the later ones are
// ignored. The message flags go out as given, so a caller that joins messages must set the
// compound flag itself. An empty result means there were no messages or they did not fit.
std::vector<uint8_t> BuildMessagesFrame(const std::vector<Frame>& messages)
{
    if (messages.empty()) {
        return {};
    }
    const Frame& first = messages.front();
    std::vector<uint8_t> out;
    PutU8(out, first.interfaceType);
    PutU16(out, 0); // the mux length, once the size is known
    PutU8(out, first.muxFlags);
    PutU8(out, first.service);
    PutU8(out, first.clientId);
    PutU8(out, first.messageFlags);
    if (ServiceHeaderSize(first.service) == kCtlHeaderSize) {
        PutU8(out, static_cast<uint8_t>(first.transactionId));
    } else {
        PutU16(out, first.transactionId);
    }
    for (const Frame& message : messages) {
        // The mux length has 16 bits and leaves out the first byte, so 65536 bytes is the largest
        // frame.
        if (!PutMessage(out, message) || out.size() - 1 > 0xFFFF) {
            return {};
        }
    }
    // Fills in the placeholder, low byte first: 20 bytes in all store 13 00.
    out[1] = static_cast<uint8_t>(out.size() - 1);
    out[2] = static_cast<uint8_t>((out.size() - 1) >> 8);
    return out;
}

std::vector<uint8_t> BuildFrame(const Frame& frame) { return BuildMessagesFrame({frame}); }

// Fields not set here, such as the interface type and the flags, keep the defaults of Frame.
Frame MakeRequest(uint8_t service, uint8_t clientId, uint16_t transactionId, uint16_t messageId, std::vector<Tlv> tlvs)
{
    Frame frame;
    frame.service = service;
    frame.clientId = clientId;
    frame.transactionId = transactionId;
    frame.messageId = messageId;
    frame.tlvs = std::move(tlvs);
    return frame;
}

std::vector<uint8_t> BuildRequest(uint8_t service, uint8_t clientId, uint16_t transactionId, uint16_t messageId,
                                  std::vector<Tlv> tlvs)
{
    return BuildFrame(MakeRequest(service, clientId, transactionId, messageId, std::move(tlvs)));
}

void PutU8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }

void PutU16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The low half goes first, so 0x12345678 is written as 78 56 34 12.
void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    PutU16(out, static_cast<uint16_t>(value));
    PutU16(out, static_cast<uint16_t>(value >> 16));
}

void PutU64(std::vector<uint8_t>& out, uint64_t value)
{
    PutU32(out, static_cast<uint32_t>(value));
    PutU32(out, static_cast<uint32_t>(value >> 32));
}

Tlv U8Tlv(uint8_t type, uint8_t value) { return Tlv{type, {value}}; }

Tlv U16Tlv(uint8_t type, uint16_t value)
{
    Tlv tlv{type, {}};
    PutU16(tlv.value, value);
    return tlv;
}

Tlv U32Tlv(uint8_t type, uint32_t value)
{
    Tlv tlv{type, {}};
    PutU32(tlv.value, value);
    return tlv;
}

Tlv U64Tlv(uint8_t type, uint64_t value)
{
    Tlv tlv{type, {}};
    PutU64(tlv.value, value);
    return tlv;
}

// The text goes in without a terminator or a length of its own; the TLV length is what ends it.
Tlv TextTlv(uint8_t type, std::string_view text) { return Tlv{type, std::vector<uint8_t>(text.begin(), text.end())}; }

Tlv BytesTlv(uint8_t type, std::vector<uint8_t> bytes) { return Tlv{type, std::move(bytes)}; }

// Little-endian: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. A read past the end returns nullopt and
// leaves the offset alone, so a shorter read can still follow. `width` must not exceed 8, or the
// shift would leave the 64 bits.
std::optional<uint64_t> ValueReader::Read(size_t width)
{
    if (Remaining() < width) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(data_[offset_ + i]) << (8 * i);
    }
    offset_ += width;
    return value;
}

std::optional<uint8_t> ValueReader::U8()
{
    auto v = Read(1);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

std::optional<uint16_t> ValueReader::U16()
{
    auto v = Read(2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}

std::optional<uint32_t> ValueReader::U32()
{
    auto v = Read(4);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

std::optional<uint64_t> ValueReader::U64() { return Read(8); }

// The caller supplies the length, often from a field read just before. Zero gives an empty string
// rather than nullopt, and zero bytes inside the text are kept.
std::optional<std::string> ValueReader::Text(size_t length)
{
    if (Remaining() < length) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return text;
}

} // namespace kelo::sim::hcp
