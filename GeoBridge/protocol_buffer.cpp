// Counted message buffers, their handles and the HCP service-message validation.
#include "protocol_buffer.h"

#include <cstring>
#include <new>

#include <kelo/clock.h>

namespace geobridge {
namespace {

struct ServiceTypes {
    uint32_t service;
    int32_t received;
};

constexpr ServiceTypes kServiceTypes[] = {
    {0, 11}, {1, 13}, {2, 15}, {3, 17}, {4, 19}, {5, 21}, {6, 23}, {7, 25}, {224, 27}, {225, 29}, {226, 31}, {9, 33},
};

bool SizeInRange(uint32_t size)
{
    return size >= 1 && size <= kMaxMessageSize;
}

uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

int32_t ServiceToProtocolType(uint32_t service, bool sent)
{
    for (const auto& entry : kServiceTypes) {
        if (entry.service == service) {
            return entry.received + (sent ? 1 : 0);
        }
    }
    return -1;
}

bool IsRxProtocolType(int32_t type)
{
    return type >= 11 && type <= 33 && (type % 2) == 1;
}

bool IsTxProtocolType(int32_t type)
{
    return type >= 12 && type <= 34 && (type % 2) == 0;
}

std::atomic<uint64_t> sSharedBuffer::live_{0};

sSharedBuffer::sSharedBuffer(const uint8_t* data, uint32_t size, int32_t protocolType) : protocolType_(protocolType)
{
    live_.fetch_add(1, std::memory_order_relaxed);
    if (data != nullptr && SizeInRange(size)) {
        data_.reset(new (std::nothrow) uint8_t[size]);
        if (data_ != nullptr) {
            std::memcpy(data_.get(), data, size);
            size_ = size;
        }
    }
}

sSharedBuffer::sSharedBuffer(uint32_t size, std::unique_ptr<uint8_t[]> memory, int32_t protocolType)
    : protocolType_(protocolType)
{
    live_.fetch_add(1, std::memory_order_relaxed);
    if (memory != nullptr && SizeInRange(size)) {
        data_ = std::move(memory);
        size_ = size;
    }
}

sSharedBuffer::~sSharedBuffer()
{
    if (data_ != nullptr) {
        data_[0] = 0;
    }
    live_.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t sSharedBuffer::LiveCount()
{
    return live_.load(std::memory_order_relaxed);
}

void sSharedBuffer::AddRef()
{
    refCount_.fetch_add(1, std::memory_order_relaxed);
}

void sSharedBuffer::Release()
{
    // Without a reference no handle shares the buffer; otherwise the decrement publishes this holder's use of
    // the bytes, and the holder that takes the count to 0 sees every other holder's before it deletes them.
    if (refCount_.load(std::memory_order_relaxed) == 0 || refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

uint32_t sSharedBuffer::GetRefCount() const
{
    return refCount_.load(std::memory_order_acquire);
}

sProtocolBuffer::sProtocolBuffer() : timeStamp_(kelo::clock::Now()) {}

sProtocolBuffer::sProtocolBuffer(sSharedBuffer* buffer) : buffer_(buffer), timeStamp_(kelo::clock::Now())
{
    if (buffer_ != nullptr) {
        buffer_->AddRef();
    }
    valid_ = buffer_ != nullptr && SizeInRange(buffer_->GetSize());
}

sProtocolBuffer::sProtocolBuffer(const sProtocolBuffer& other)
    : buffer_(other.buffer_), timeStamp_(other.timeStamp_), valid_(other.valid_)
{
    if (buffer_ != nullptr) {
        buffer_->AddRef();
    }
}

sProtocolBuffer& sProtocolBuffer::operator=(const sProtocolBuffer& other)
{
    if (buffer_ != other.buffer_) {
        if (other.buffer_ != nullptr) {
            other.buffer_->AddRef();
        }
        if (buffer_ != nullptr) {
            buffer_->Release();
        }
        buffer_ = other.buffer_;
    }
    timeStamp_ = other.timeStamp_;
    valid_ = other.valid_;
    return *this;
}

sProtocolBuffer::~sProtocolBuffer()
{
    if (buffer_ != nullptr) {
        buffer_->Release();
    }
}

bool sProtocolBuffer::Recheck()
{
    valid_ = buffer_ != nullptr && SizeInRange(buffer_->GetSize());
    return valid_;
}

const uint8_t* sProtocolBuffer::GetData() const
{
    return IsValid() ? buffer_->GetData() : nullptr;
}

uint32_t sProtocolBuffer::GetSize() const
{
    return IsValid() ? buffer_->GetSize() : 0;
}

int32_t sProtocolBuffer::GetProtocolType() const
{
    return buffer_ != nullptr ? buffer_->GetProtocolType() : -1;
}

sProtocolRequest::sProtocolRequest(sSharedBuffer* buffer, uint32_t scheduleDelayMs, uint32_t responseTimeoutMs,
                                   uint32_t sendCount, uint32_t repeatDelayMs, const cProtocolNotification* notifier)
    : sProtocolBuffer(buffer),
      scheduleDelay_(scheduleDelayMs),
      responseTimeout_(responseTimeoutMs),
      sendCount_(sendCount),
      repeatDelay_(repeatDelayMs),
      notifier_(notifier != nullptr ? notifier->Clone() : nullptr)
{
}

sProtocolRequest::sProtocolRequest(const sProtocolRequest& other)
    : sProtocolBuffer(other),
      scheduleDelay_(other.scheduleDelay_),
      responseTimeout_(other.responseTimeout_),
      sendCount_(other.sendCount_),
      repeatDelay_(other.repeatDelay_),
      notifier_(other.notifier_ != nullptr ? other.notifier_->Clone() : nullptr)
{
}

sProtocolRequest& sProtocolRequest::operator=(const sProtocolRequest& other)
{
    if (this != &other) {
        sProtocolBuffer::operator=(other);
        scheduleDelay_ = other.scheduleDelay_;
        responseTimeout_ = other.responseTimeout_;
        sendCount_ = other.sendCount_;
        repeatDelay_ = other.repeatDelay_;
        notifier_ = other.notifier_ != nullptr ? other.notifier_->Clone() : nullptr;
    }
    return *this;
}

sProtocolRequest::~sProtocolRequest() = default;

sHCPServiceBuffer::sHCPServiceBuffer(sSharedBuffer* buffer) : sProtocolBuffer(buffer)
{
    sHCPServiceBuffer::Recheck();
}

bool IndexServiceMessage(const uint8_t* data, uint32_t size, int32_t protocolType, cServiceTlvIndex& index)
{
    if (protocolType < 11 || protocolType > 34 || size < kServiceHeaderSize) {
        return false;
    }
    const uint8_t flags = data[0];
    const bool response = (flags & kFlagResponse) != 0;
    const bool indication = (flags & kFlagIndication) != 0;
    if ((flags & kFlagCompound) != 0 || (response && indication)) {
        return false;
    }
    if (!indication && ReadU16(data + 1) == 0) {
        return false;
    }
    if ((response || indication) ? !IsRxProtocolType(protocolType) : !IsTxProtocolType(protocolType)) {
        return false;
    }
    const uint32_t tlvLength = ReadU16(data + 5);
    if (size != kServiceHeaderSize + tlvLength) {
        return false;
    }
    uint32_t total = 0;
    while (total < tlvLength) {
        if (tlvLength - total < 3) {
            return false;
        }
        const uint32_t at = kServiceHeaderSize + total;
        const uint32_t length = ReadU16(data + at + 1);
        if (3 + length > tlvLength - total) {
            return false;
        }
        index.Add(data[at], at);
        total += 3 + length;
    }
    return true;
}

bool sHCPServiceBuffer::Recheck()
{
    tlvMap_.clear();
    valid_ = false;
    if (!sProtocolBuffer::Recheck()) {
        return false;
    }
    valid_ = false;
    cServiceTlvIndex index;
    if (!IndexServiceMessage(buffer_->GetData(), buffer_->GetSize(), buffer_->GetProtocolType(), index)) {
        return false;
    }
    index.ForEach([this](uint8_t type, uint32_t at) { tlvMap_.emplace_hint(tlvMap_.end(), type, at); });
    valid_ = true;
    return true;
}

uint16_t sHCPServiceBuffer::GetTransactionId() const
{
    return IsValid() ? ReadU16(buffer_->GetData() + 1) : 0;
}

uint16_t sHCPServiceBuffer::GetMessageId() const
{
    return IsValid() ? ReadU16(buffer_->GetData() + 3) : 0;
}

uint8_t sHCPServiceBuffer::GetControlFlags() const
{
    return IsValid() ? buffer_->GetData()[0] : 0;
}

sProtocolBuffer BuildServiceMessage(uint32_t service, uint16_t messageId, bool response, bool indication,
                                    const uint8_t* payload, uint32_t payloadLength)
{
    const uint32_t n = payload == nullptr ? 0 : std::min(payloadLength, kMaxMessageSize - kServiceHeaderSize);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[kServiceHeaderSize + n]);
    if (bytes == nullptr) {
        return sProtocolBuffer();
    }
    bytes[0] = response ? kFlagResponse : (indication ? kFlagIndication : 0);
    bytes[1] = 1;
    bytes[2] = 0;
    bytes[3] = static_cast<uint8_t>(messageId);
    bytes[4] = static_cast<uint8_t>(messageId >> 8);
    bytes[5] = static_cast<uint8_t>(n);
    bytes[6] = static_cast<uint8_t>(n >> 8);
    if (n != 0) {
        std::memcpy(bytes.get() + kServiceHeaderSize, payload, n);
    }
    const int32_t type = ServiceToProtocolType(service, !response && !indication);
    auto* buffer = new (std::nothrow) sSharedBuffer(kServiceHeaderSize + n, std::move(bytes), type);
    return buffer == nullptr ? sProtocolBuffer() : sProtocolBuffer(buffer);
}

} // namespace geobridge
