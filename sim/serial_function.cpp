// The module's serial functions: CDC class requests, vendor queries and notifications.
#include "kelo/sim/serial_function.h"

#include <algorithm>
#include <cstring>

namespace kelo::sim {

namespace {
constexpr uint16_t kAbstractState = 1;

} // namespace

Bytes CdcNotification(uint8_t code, uint16_t value, uint16_t index, const Bytes& data)
{
    Bytes n(8 + data.size());
    const uint16_t length = static_cast<uint16_t>(data.size());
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
    return n;
}

SerialFunction::SerialFunction(Scheduler& scheduler, Bytes deviceDescriptor, const SerialLayout& layout)
    : Function(scheduler, std::move(deviceDescriptor), SerialConfiguration(layout)), layout_(layout)
{
}

void SerialFunction::SetBtstAnswer(Bytes answer)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    btstAnswer_ = std::move(answer);
}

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

void SerialFunction::SetEcho(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    echo_ = on;
}

void SerialFunction::OnBulkOut(const uint8_t* data, size_t length)
{
    bool echo;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        echo = echo_;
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
    const bool ours = request.index == layout_.interfaceNumber ||
                      (layout_.controlAndData && request.index == layout_.interfaceNumber + 1);
    if (type == 0x20 && (request.requestType & 0x1F) == 1 && ours) {
        return OnClass(request, transferred);
    }
    if (type == 0x40 && (request.requestType & 0x1F) == 0) {
        return OnVendor(request, transferred);
    }
    return USBD_STATUS_STALL_PID;
}

USBD_STATUS SerialFunction::OnClass(const ControlRequest& r, uint32_t* transferred)
{
    const bool in = (r.requestType & 0x80) != 0;
    const bool commFeatures = (layout_.acmCapabilities & 0x01) != 0 && layout_.acm;
    std::lock_guard<std::mutex> lock(stateMutex_);
    switch (r.request) {
    case cdc::kSetLineCoding:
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
    if (r.request == cdc::kVendorTrailer && r.value == 1 && trailerAnswer_ >= 0 && r.length >= 1) {
        r.data[0] = static_cast<uint8_t>(trailerAnswer_);
        *transferred = 1;
        return USBD_STATUS_SUCCESS;
    }
    return USBD_STATUS_STALL_PID;
}

} // namespace kelo::sim
