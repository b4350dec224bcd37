// The module's serial functions: CDC class requests, vendor queries and notifications.
#include "kelo/sim/serial_function.h"

#include <algorithm>
#include <cstring>

namespace kelo::sim {

// Plays the device end of a USB serial function. Control requests enter through OnControl, which
// sorts them to OnClass or OnVendor and stalls the rest. Bulk data enters through OnBulkOut: a
// plain function echoes it or leaves it to the base class, while the other roles gather transfers
// into messages for OnMessage, which records them and answers as a modem or starts the GPS stream.
// The state these paths share is guarded by stateMutex_, which is released before data is pushed
// to the host.
const char kNmeaSecond[] =
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n"
    "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n"
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

namespace {
// The one feature selector the comm-feature requests accept in their value field; another value
// stalls.
constexpr uint16_t kAbstractState = 1;
constexpr int64_t kNmeaPeriodMs = 1000;
const char kGpsStart[] = "$GPS_START";
const char kGpsStop[] = "$GPS_STOP";
const char kModemOk[] = "\r\nOK\r\n";

// Looks at the first two characters alone, each in either case, so "at+x" and "ATTACH" both count.
// The size test comes first because a message may be empty after trimming.
bool IsAtCommand(const Bytes& m)
{
    return m.size() >= 2 && (m[0] == 'A' || m[0] == 'a') && (m[1] == 'T' || m[1] == 't');
}

bool Is(const Bytes& m, const char* text)
{
    return m == Bytes(text, text + std::strlen(text));
}

} // namespace

Bytes CdcNotification(uint8_t code, uint16_t value, uint16_t index, const Bytes& data)
{
    Bytes n;
    CdcNotificationInto(&n, code, value, index, data);
    return n;
}

// Resizes the caller's buffer and overwrites all of it, so one buffer can serve many
// notifications. It must not be the same object as data, which the resize would change. Two data
// bytes give 10 bytes in all, with 02 00 in the length field.
void CdcNotificationInto(Bytes* out, uint8_t code, uint16_t value, uint16_t index, const Bytes& data)
{
    Bytes& n = *out;
    n.resize(8 + data.size());
    const uint16_t length = static_cast<uint16_t>(data.size());
    // The 16-bit fields go low byte first whatever the byte order of the machine: a value of
    // 0x1234 is sent as 34 12.
    const uint8_t header[8] = {0xA1,
                               code,
                               static_cast<uint8_t>(value),
                               static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(index),
                               static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
    std::copy(header, header + 8, n.begin());
    std::copy(data.begin(), data.end(), n.begin() + 8);
}

// The base class is built before layout_, so the configuration has to come from the parameter and
// not from the member.
SerialFunction::SerialFunction(Scheduler& scheduler, Bytes deviceDescriptor, const SerialLayout& layout)
    : Function(scheduler, std::move(deviceDescriptor), SerialConfiguration(layout)), layout_(layout)
{
}

// An empty answer makes OnVendor stall this query.
void SerialFunction::SetBtstAnswer(Bytes answer)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    btstAnswer_ = std::move(answer);
}

// A negative answer makes OnVendor stall the query; otherwise its low byte is what the host reads.
void SerialFunction::SetTrailerAnswer(int answer)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    trailerAnswer_ = answer;
}

void SerialFunction::NotifySerialState(uint16_t bitmap)
{
    PushNotification(CdcNotification(cdc::kSerialState, 0, layout_.interfaceNumber,
                                      {static_cast<uint8_t>(bitmap), static_cast<uint8_t>(bitmap >> 8)}));
}

// Eight data bytes, downlink first, each speed low byte first: 115200 is 0x0001C200 and goes out
// as 00 C2 01 00.
void SerialFunction::NotifyConnectionSpeed(uint32_t downlink, uint32_t uplink)
{
    Bytes data;
    for (uint32_t v : {downlink, uplink}) {
        for (int i = 0; i < 4; ++i) {
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    PushNotification(CdcNotification(cdc::kConnectionSpeedChange, 0, layout_.interfaceNumber, data));
}

// Matters in the plain role alone, as OnBulkOut returns before the echo test for the others.
void SerialFunction::SetEcho(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    echo_ = on;
}

void SerialFunction::SetRole(SerialRole role)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    role_ = role;
}

bool SerialFunction::GpsStreaming() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return gpsOn_;
}

std::vector<Bytes> SerialFunction::Messages() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return messages_;
}

void SerialFunction::OnConfigurationChanged(bool configured)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!configured) {
        gpsOn_ = false;
        // An NMEA batch may already be scheduled; the new generation makes it return without
        // sending when its time comes.
        ++gpsGeneration_;
        pending_.clear();
    }
}

// A message the modem or GPS function took whole (trailing CR and LF dropped for the commands).
void SerialFunction::OnMessage(const Bytes& message)
{
    // The trimmed copy is for recording and comparing. The original is kept because a modem sends
    // back anything that is not an AT command unchanged, line ending included.
    Bytes command = message;
    while (!command.empty() && (command.back() == '\r' || command.back() == '\n')) {
        command.pop_back();
    }
    SerialRole role;
    uint64_t generation = 0;
    {
        // The role and generation are copied out here because StreamNmea takes the same mutex,
        // which is not recursive: calling it under the lock would deadlock.
        std::lock_guard<std::mutex> lock(stateMutex_);
        messages_.push_back(command);
        role = role_;
        if (role == SerialRole::Gps && (Is(command, kGpsStart) || Is(command, kGpsStop))) {
            gpsOn_ = Is(command, kGpsStart);
            // Start and stop both take a new number. If one start got 5 and a second gets 6, the
            // batch scheduled with 5 ends itself, so two starts do not leave two streams running.
            generation = ++gpsGeneration_;
        }
    }
    if (role == SerialRole::Modem) {
        PushBulkIn(IsAtCommand(command) ? Bytes(kModemOk, kModemOk + std::strlen(kModemOk)) : message);
    } else if (role == SerialRole::Gps && Is(command, kGpsStart)) {
        StreamNmea(generation);
    }
}

// One second of NMEA now, the next one a second of clock time later, until a stop or another start.
void SerialFunction::StreamNmea(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The flag alone is not enough: after a stop and a quick start it is true again, and the
        // older chain would carry on beside the new one.
        if (!gpsOn_ || generation != gpsGeneration_) {
            return;
        }
    }
    PushBulkIn(Bytes(kNmeaSecond, kNmeaSecond + std::strlen(kNmeaSecond)));
    scheduler_.After(kNmeaPeriodMs, [this, generation] { StreamNmea(generation); });
}

void SerialFunction::OnBulkOut(const uint8_t* data, size_t length)
{
    bool echo;
    SerialRole role;
    Bytes message;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        echo = echo_;
        role = role_;
        if (role != SerialRole::Plain) {
            pending_.insert(pending_.end(), data, data + length);
            // A transfer that does not fill its last packet ends the message. With 64-byte
            // packets, 64 bytes and then 10 make one message of 74, and 128 bytes need a
            // zero-length transfer after them. A packet size of 0 is tested before the modulo,
            // which would divide by it, and makes each transfer a message.
            ended = length == 0 || layout_.bulkMaxPacket == 0 || length % layout_.bulkMaxPacket != 0;
            if (ended) {
                // The swap also leaves pending_ empty for the next message.
                message.swap(pending_);
            }
        }
    }
    if (role != SerialRole::Plain) {
        // A zero-length transfer with nothing gathered before it ends no message, so none is
        // recorded or answered.
        if (ended && !message.empty()) {
            OnMessage(message);
        }
        return;
    }
    if (echo) {
        PushBulkIn(Bytes(data, data + length));
    } else {
        Function::OnBulkOut(data, length);
    }
}

std::array<uint8_t, 7> SerialFunction::LineCoding() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lineCoding_;
}

// Replaces the same seven bytes that the host's set request writes, so its next get request reads
// these.
void SerialFunction::SetLineCoding(const std::array<uint8_t, 7>& coding)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    lineCoding_ = coding;
}

uint16_t SerialFunction::ControlLineState() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return controlLineState_;
}

uint16_t SerialFunction::CommFeature() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return commFeature_;
}

int SerialFunction::Breaks() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return breaks_;
}

uint16_t SerialFunction::LastBreakDuration() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lastBreak_;
}

USBD_STATUS SerialFunction::OnControl(const ControlRequest& request, uint32_t* transferred)
{
    *transferred = 0;
    const uint8_t type = request.requestType & 0x60;
    // A function with separate control and data interfaces answers for both: with interface number
    // 2, an index of 2 or 3 is accepted.
    const bool ours = request.index == layout_.interfaceNumber ||
                      (layout_.controlAndData && request.index == layout_.interfaceNumber + 1);
    if (type == 0x20 && (request.requestType & 0x1F) == 1 && ours) {
        return OnClass(request, transferred);
    }
    // Vendor requests are addressed to the device (recipient 0), so the interface index is not
    // compared.
    if (type == 0x40 && (request.requestType & 0x1F) == 0) {
        return OnVendor(request, transferred);
    }
    return USBD_STATUS_STALL_PID;
}

USBD_STATUS SerialFunction::OnClass(const ControlRequest& r, uint32_t* transferred)
{
    const bool in = (r.requestType & 0x80) != 0;
    // Without both conditions the three comm-feature requests stall.
    const bool commFeatures = (layout_.acmCapabilities & 0x01) != 0 && layout_.acm;
    std::lock_guard<std::mutex> lock(stateMutex_);
    switch (r.request) {
    case cdc::kSetLineCoding:
        // A request longer than seven bytes is accepted and its first seven are used; a shorter
        // one would leave the copy reading past its data.
        if (in || r.length < lineCoding_.size()) {
            return USBD_STATUS_STALL_PID;
        }
        std::memcpy(lineCoding_.data(), r.data, lineCoding_.size());
        return USBD_STATUS_SUCCESS;
    case cdc::kGetLineCoding:
        if (!in) {
            return USBD_STATUS_STALL_PID;
        }
        *transferred = static_cast<uint32_t>(std::min<size_t>(r.length, lineCoding_.size()));
        std::memcpy(r.data, lineCoding_.data(), *transferred);
        return USBD_STATUS_SUCCESS;
    case cdc::kSetControlLineState:
        controlLineState_ = r.value;
        return USBD_STATUS_SUCCESS;
    case cdc::kSendBreak:
        // A value of 0, which ends a break in CDC, is counted too, so a break started and then
        // ended adds two.
        ++breaks_;
        lastBreak_ = r.value;
        return USBD_STATUS_SUCCESS;
    case cdc::kSetCommFeature:
        if (!commFeatures || in || r.value != kAbstractState || r.length < 2) {
            return USBD_STATUS_STALL_PID;
        }
        commFeature_ = static_cast<uint16_t>(r.data[0] | (r.data[1] << 8));
        return USBD_STATUS_SUCCESS;
    case cdc::kGetCommFeature:
        if (!commFeatures || !in || r.value != kAbstractState) {
            return USBD_STATUS_STALL_PID;
        }
        *transferred = std::min<uint32_t>(r.length, 2);
        {
            // Laid out low byte first, as the set request reads it; a host asking for one byte
            // gets the low one.
            const uint8_t v[2] = {static_cast<uint8_t>(commFeature_), static_cast<uint8_t>(commFeature_ >> 8)};
            std::memcpy(r.data, v, *transferred);
        }
        return USBD_STATUS_SUCCESS;
    case cdc::kClearCommFeature:
        if (!commFeatures || r.value != kAbstractState) {
            return USBD_STATUS_STALL_PID;
        }
        commFeature_ = 0;
        return USBD_STATUS_SUCCESS;
    default:
        return USBD_STATUS_STALL_PID;
    }
}

USBD_STATUS SerialFunction::OnVendor(const ControlRequest& r, uint32_t* transferred)
{
    if ((r.requestType & 0x80) == 0) {
        return USBD_STATUS_STALL_PID;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (r.request == cdc::kVendorBtst && !btstAnswer_.empty()) {
        *transferred = static_cast<uint32_t>(std::min<size_t>(r.length, btstAnswer_.size()));
        std::memcpy(r.data, btstAnswer_.data(), *transferred);
        return USBD_STATUS_SUCCESS;
    }
    // The length test guards the write to r.data[0]. A query that fails any of these conditions
    // falls through to the stall.
    if (r.request == cdc::kVendorTrailer && r.value == 1 && trailerAnswer_ >= 0 && r.length >= 1) {
        r.data[0] = static_cast<uint8_t>(trailerAnswer_);
        *transferred = 1;
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

} // namespace kelo::sim
