// HCP frames as the module sees them on its control channel: constants of the wire format, a parser of one
// whole frame into header, service message and TLV list, and a builder of frames from those parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::sim::hcp {

// Service types.
constexpr uint8_t kServiceCtl = 0;
constexpr uint8_t kServiceWds = 1;
constexpr uint8_t kServiceDms = 2;
constexpr uint8_t kServiceNas = 3;
constexpr uint8_t kServiceQos = 4;
constexpr uint8_t kServiceWms = 5;
constexpr uint8_t kServicePds = 6;

// Multiplexing header.
constexpr uint8_t kInterfaceType = 1;
constexpr uint8_t kMuxFlagsFromHost = 0x00;
constexpr uint8_t kMuxFlagsFromDevice = 0x80;
constexpr uint8_t kBroadcastClientId = 0xFF;

// Header sizes; a control frame without TLVs is 12 bytes, a service frame 13.
constexpr size_t kMuxHeaderSize = 6;
constexpr size_t kCtlHeaderSize = 2;     // control flags, 8-bit transaction id
constexpr size_t kServiceHeaderSize = 3; // control flags, 16-bit transaction id
constexpr size_t kMessageHeaderSize = 4; // message id, TLV length
constexpr size_t kTlvHeaderSize = 3;     // type, 16-bit length

// Message kinds in the control flags of the control service and of every other service.
constexpr uint8_t kCtlFlagResponse = 0x01;
constexpr uint8_t kCtlFlagIndication = 0x02;
constexpr uint8_t kServiceFlagCompound = 0x01;
constexpr uint8_t kServiceFlagResponse = 0x02;
constexpr uint8_t kServiceFlagIndication = 0x04;

// Result TLV, first in every response: 16-bit result (0 success, 1 failure), 16-bit error.
constexpr uint8_t kResultTlvType = 0x02;
constexpr uint16_t kResultSuccess = 0;
constexpr uint16_t kResultFailure = 1;

// Error numbers the module answers with. 0 to 3 and 74 are the device's own numbering; 5, 7 and 71 are the
// module's choice for the cases the driver only sees as a failed result.
constexpr uint16_t kErrorNone = 0;
constexpr uint16_t kErrorMalformedMessage = 1;
constexpr uint16_t kErrorNoMemory = 2;
constexpr uint16_t kErrorInternal = 3;
constexpr uint16_t kErrorClientIdsExhausted = 5;
constexpr uint16_t kErrorInvalidClientId = 7;
constexpr uint16_t kErrorInvalidCommand = 71;
constexpr uint16_t kErrorInformationUnavailable = 74;
// Device-management errors of the SIM, PIN and radio model.
constexpr uint16_t kErrorIncorrectPin = 12;
constexpr uint16_t kErrorArgumentTooLong = 19;
constexpr uint16_t kErrorDeviceInUse = 23;
constexpr uint16_t kErrorNoEffect = 26;
constexpr uint16_t kErrorNoNetworkFound = 13;
constexpr uint16_t kErrorInvalidProfile = 10;
constexpr uint16_t kErrorCallFailed = 14;
constexpr uint16_t kErrorOutOfCall = 15;
constexpr uint16_t kErrorInvalidRegisterAction = 32;
constexpr uint16_t kErrorPinBlocked = 35;
constexpr uint16_t kErrorPinAlwaysBlocked = 36;
constexpr uint16_t kErrorUimUninitialized = 51;
constexpr uint16_t kErrorAccessDenied = 82;
constexpr uint16_t kErrorHardwareRestricted = 83;

enum class MessageKind { Request, Response, Indication, Other };

struct Tlv {
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

struct Result {
    uint16_t result = 0;
    uint16_t error = 0;
};

// One frame with a single service message. Lengths are as read by ParseFrame; BuildFrame computes its own.
struct Frame {
    uint8_t interfaceType = kInterfaceType;
    uint16_t muxLength = 0;
    uint8_t muxFlags = kMuxFlagsFromHost;
    uint8_t service = 0;
    uint8_t clientId = 0;
    uint8_t messageFlags = 0;
    uint16_t transactionId = 0; // 8 bits used in the control service
    uint16_t messageId = 0;
    uint16_t tlvLength = 0;
    std::vector<Tlv> tlvs;

    MessageKind Kind() const;
    const Tlv* Find(uint8_t type) const;
    // The result TLV when it is present with its 4 bytes.
    std::optional<Result> GetResult() const;
};

// How far a parse got. From TlvLengthMismatch on, every header field of the frame is valid.
enum class ParseStatus {
    Ok,
    ShortMuxHeader,     // fewer than 6 bytes
    BadInterfaceType,   // first byte is not 1
    MuxLengthMismatch,  // mux length is not the received length minus 1
    ShortMessageHeader, // too short for the service (or control) header and the message header
    TlvLengthMismatch,  // the message's TLV length does not end where the frame ends
    TlvPastEnd,         // a TLV's length runs past the message
};
const char* ToString(ParseStatus status);

// Parses the whole frame; one message only, so bytes after it are a TlvLengthMismatch.
ParseStatus ParseFrame(const uint8_t* data, size_t length, Frame& out);
inline ParseStatus ParseFrame(const std::vector<uint8_t>& bytes, Frame& out)
{
    return ParseFrame(bytes.data(), bytes.size(), out);
}

// Writes the frame with its mux and TLV lengths computed from its parts; empty when they do not fit 16 bits.
std::vector<uint8_t> BuildFrame(const Frame& frame);

// A frame of several messages back to back: the first message's headers (its message flags as given, so the
// compound flag is the caller's to set) and every message's id and TLVs; empty when none is given or the
// lengths do not fit 16 bits.
std::vector<uint8_t> BuildMessagesFrame(const std::vector<Frame>& messages);

// Parses a service frame of one or more messages back to back, whatever its compound flag says; each message
// comes out with the frame's headers. On a failure `out` holds the messages read before it.
ParseStatus ParseMessages(const uint8_t* data, size_t length, std::vector<Frame>& out);
inline ParseStatus ParseMessages(const std::vector<uint8_t>& bytes, std::vector<Frame>& out)
{
    return ParseMessages(bytes.data(), bytes.size(), out);
}

// A request as the host sends it: mux flags 0, message flags 0.
Frame MakeRequest(uint8_t service, uint8_t clientId, uint16_t transactionId, uint16_t messageId,
                  std::vector<Tlv> tlvs = {});
std::vector<uint8_t> BuildRequest(uint8_t service, uint8_t clientId, uint16_t transactionId, uint16_t messageId,
                                  std::vector<Tlv> tlvs = {});

// TLVs with little-endian values.
Tlv U8Tlv(uint8_t type, uint8_t value);
Tlv U16Tlv(uint8_t type, uint16_t value);
Tlv U32Tlv(uint8_t type, uint32_t value);
Tlv U64Tlv(uint8_t type, uint64_t value);
Tlv TextTlv(uint8_t type, std::string_view text); // no terminator
Tlv BytesTlv(uint8_t type, std::vector<uint8_t> bytes);

// Appends a little-endian value to a TLV value under construction.
void PutU8(std::vector<uint8_t>& out, uint8_t value);
void PutU16(std::vector<uint8_t>& out, uint16_t value);
void PutU32(std::vector<uint8_t>& out, uint32_t value);
void PutU64(std::vector<uint8_t>& out, uint64_t value);

// Bounded little-endian reads from a TLV value: a read past the end gives nullopt and moves nothing.
class ValueReader {
public:
    explicit ValueReader(const std::vector<uint8_t>& value) : data_(value.data()), size_(value.size()) {}
    std::optional<uint8_t> U8();
    std::optional<uint16_t> U16();
    std::optional<uint32_t> U32();
    std::optional<uint64_t> U64();
    std::optional<std::string> Text(size_t length);
    size_t Remaining() const { return size_ - offset_; }

private:
    std::optional<uint64_t> Read(size_t width);
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace kelo::sim::hcp
