// A serial function of the module (modem, diagnostics or NMEA port): CDC class requests on its interface,
// the module's vendor queries, bulk data both ways and serial-state notifications on its interrupt pipe.
#pragma once

#include <array>
#include <mutex>

#include "kelo/sim/function.h"

namespace kelo::sim {

// What the function does with the messages the host writes. A message ends with a transfer that does not
// fill its last packet (a short or zero-length one): data that ends on a packet boundary waits for more.
enum class SerialRole : uint8_t {
    Plain,  // every byte goes to the bulk-out queue (TakeBulkOut) as it arrives
    Modem,  // "AT..." is answered with "\r\nOK\r\n"; anything else is sent back as it came
    Gps,    // "$GPS_START" starts a stream of NMEA (one second of a receiver's output each second of
            // clock time), "$GPS_STOP" ends it
};

// One second of a receiver's output, CR LF line ends.
extern const char kNmeaSecond[];

class SerialFunction : public Function {
public:
    SerialFunction(Scheduler& scheduler, Bytes deviceDescriptor, const SerialLayout& layout);

    const SerialLayout& Layout() const { return layout_; }

    // Answer of the "BTST" vendor query (0xFE); empty: the device stalls it.
    void SetBtstAnswer(Bytes answer);
    // Answer byte of the trailer vendor query (0x81); -1: the device stalls it.
    void SetTrailerAnswer(int answer);

    // Sends SERIAL_STATE with the CDC bitmap (bit 0 DCD, 1 DSR, 2 break, 3 ring, 4 framing, 5 parity).
    void NotifySerialState(uint16_t bitmap);
    // Sends CONNECTION_SPEED_CHANGE with the two bit rates.
    void NotifyConnectionSpeed(uint32_t downlink, uint32_t uplink);
    // Sends these bytes as one notification, whatever they hold (a short or malformed one).
    void NotifyRaw(const Bytes& bytes) { PushNotification(bytes); }
    // The modem answers what the host writes to it by sending it back on its bulk-in pipe.
    void SetEcho(bool on);
    void SetRole(SerialRole role);
    bool GpsStreaming() const;
    // Messages the function has taken (modem commands, GPS commands), in order.
    std::vector<Bytes> Messages() const;

    std::array<uint8_t, 7> LineCoding() const;
    // The coding the device answers GET_LINE_CODING with from now on.
    void SetLineCoding(const std::array<uint8_t, 7>& coding);
    uint16_t ControlLineState() const;
    uint16_t CommFeature() const;  // ABSTRACT_STATE
    int Breaks() const;            // SEND_BREAK requests seen
    uint16_t LastBreakDuration() const;

protected:
    USBD_STATUS OnControl(const ControlRequest& request, uint32_t* transferred) override;
    void OnBulkOut(const uint8_t* data, size_t length) override;
    void OnConfigurationChanged(bool configured) override;

private:
    USBD_STATUS OnClass(const ControlRequest& request, uint32_t* transferred);
    USBD_STATUS OnVendor(const ControlRequest& request, uint32_t* transferred);
    void OnMessage(const Bytes& message);
    void StreamNmea(uint64_t generation);

    const SerialLayout layout_;
    mutable std::mutex stateMutex_;
    std::array<uint8_t, 7> lineCoding_{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};  // 115200 8N1
    uint16_t controlLineState_ = 0;
    uint16_t commFeature_ = 0;
    int breaks_ = 0;
    uint16_t lastBreak_ = 0;
    Bytes btstAnswer_;
    int trailerAnswer_ = -1;
    bool echo_ = false;
    SerialRole role_ = SerialRole::Plain;
    Bytes pending_;                 // a message not yet ended by a short packet
    std::vector<Bytes> messages_;
    uint64_t gpsGeneration_ = 0;    // a start or stop ends the stream of an earlier start
    bool gpsOn_ = false;
};

// A CDC notification record: bmRequestType 0xA1, code, wValue, wIndex, then the data with its wLength.
Bytes CdcNotification(uint8_t code, uint16_t value, uint16_t index, const Bytes& data);
// The same into `out`, in the room it has.
void CdcNotificationInto(Bytes* out, uint8_t code, uint16_t value, uint16_t index, const Bytes& data);

} // namespace kelo::sim
