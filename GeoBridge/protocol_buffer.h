// Message buffers of the position bridge: the counted byte buffer, its handle, the scheduled request, the
// validated HCP service-message view and its writer, and the protocol types that tag buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace geobridge {

constexpr uint32_t kMaxMessageSize = 16640;   // largest user-mode HCP service message
constexpr uint32_t kServiceHeaderSize = 7;    // flags, transaction id, message id, TLV length
constexpr uint8_t kFlagCompound = 0x01;
constexpr uint8_t kFlagResponse = 0x02;
constexpr uint8_t kFlagIndication = 0x04;
constexpr int32_t kCommandProtocolType = 0;   // command buffers inside a protocol server

// Service number to protocol type: the received type, plus 1 when `sent`; -1 for an unknown service.
int32_t ServiceToProtocolType(uint32_t service, bool sent);
bool IsRxProtocolType(int32_t type);
bool IsTxProtocolType(int32_t type);

// One message's bytes with a reference count. Born with count 0; handles (sProtocolBuffer) hold the
// references and the last release deletes it. Counts change atomically: a handle's copy costs no lock.
class sSharedBuffer {
public:
    // Copies `size` bytes when `data` is given and the size is 1 to 16,640; otherwise the buffer is empty.
    sSharedBuffer(const uint8_t* data, uint32_t size, int32_t protocolType);
    // Adopts `memory` when the size is 1 to 16,640; otherwise frees it and the buffer is empty.
    sSharedBuffer(uint32_t size, std::unique_ptr<uint8_t[]> memory, int32_t protocolType);
    sSharedBuffer(const sSharedBuffer&) = delete;
    sSharedBuffer& operator=(const sSharedBuffer&) = delete;

    void AddRef();
    // Drops one reference (none held: the unreferenced buffer itself) and deletes the buffer at 0.
    void Release();

    const uint8_t* GetData() const { return data_.get(); }
    uint8_t* GetWritableData() { return data_.get(); }
    uint32_t GetSize() const { return size_; }
    int32_t GetProtocolType() const { return protocolType_; }
    uint32_t GetRefCount() const;
    // Buffers of the process not yet deleted: a leak of one per message shows in it.
    static uint64_t LiveCount();

protected:
    virtual ~sSharedBuffer();

private:
    static std::atomic<uint64_t> live_;

    std::unique_ptr<uint8_t[]> data_;
    uint32_t size_ = 0;
    int32_t protocolType_ = 0;
    std::atomic<uint32_t> refCount_{0};
};

// A counted handle on an sSharedBuffer, stamped with the stand-in clock's system time at construction.
// A handle keeps a reference on any buffer it is given, empty ones included, so nothing handed to a
// handle is ever leaked; it is valid only while the buffer holds 1 to 16,640 bytes.
class sProtocolBuffer {
public:
    sProtocolBuffer();
    explicit sProtocolBuffer(sSharedBuffer* buffer);
    sProtocolBuffer(const sProtocolBuffer& other);
    sProtocolBuffer& operator=(const sProtocolBuffer& other);
    virtual ~sProtocolBuffer();

    virtual bool IsValid() const { return valid_; }
    virtual bool Recheck();

    const uint8_t* GetData() const;        // none when not valid
    uint32_t GetSize() const;              // 0 when not valid
    int32_t GetProtocolType() const;       // -1 without a buffer
    int64_t GetTimeStamp() const { return timeStamp_; } // FILETIME units
    sSharedBuffer* GetBuffer() const { return buffer_; }

protected:
    sSharedBuffer* buffer_ = nullptr;
    int64_t timeStamp_ = 0;
    bool valid_ = false;
};

class cProtocolNotification {
public:
    virtual ~cProtocolNotification() = default;
    virtual std::unique_ptr<cProtocolNotification> Clone() const = 0;
    virtual void Notify(int32_t status, uint32_t requestId, uint32_t value) = 0;
};

// One message to send through a protocol server, with its schedule.
class sProtocolRequest : public sProtocolBuffer {
public:
    static constexpr uint32_t kSendForever = 0xFFFFFFFFu;

    sProtocolRequest(sSharedBuffer* buffer, uint32_t scheduleDelayMs, uint32_t responseTimeoutMs, uint32_t sendCount,
                     uint32_t repeatDelayMs, const cProtocolNotification* notifier);
    sProtocolRequest(const sProtocolRequest& other);
    sProtocolRequest& operator=(const sProtocolRequest& other);
    ~sProtocolRequest() override;

    uint32_t GetScheduleDelay() const { return scheduleDelay_; }
    uint32_t GetResponseTimeout() const { return responseTimeout_; }
    uint32_t GetSendCount() const { return sendCount_; }
    uint32_t GetRepeatDelay() const { return repeatDelay_; }
    cProtocolNotification* GetNotifier() const { return notifier_.get(); }

private:
    uint32_t scheduleDelay_;
    uint32_t responseTimeout_;
    uint32_t sendCount_;
    uint32_t repeatDelay_;
    std::unique_ptr<cProtocolNotification> notifier_;
};

// The index of the lowest set bit of a word that is not 0: the compiler's instruction where it has one, a
// plain loop elsewhere.
inline uint32_t LowestSetBit(uint64_t bits)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<uint32_t>(__builtin_ctzll(bits));
#else
    uint32_t index = 0;
    for (; (bits & 1) == 0; bits >>= 1) {
        ++index;
    }
    return index;
#endif
}

// The TLVs of one service message by type: where the last TLV of each type starts (its type byte).
class cServiceTlvIndex {
public:
    void Add(uint8_t type, uint32_t at)
    {
        uint64_t& word = present_[type / 64];
        const uint64_t bit = uint64_t{1} << (type % 64);
        count_ += (word & bit) == 0 ? 1 : 0;
        word |= bit;
        at_[type] = at;
    }

    // Distinct types indexed.
    uint32_t Count() const { return count_; }

    // Calls onTlv(type, position) in ascending type.
    template <class OnTlv>
    void ForEach(OnTlv&& onTlv) const
    {
        for (uint32_t word = 0; word < 4; ++word) {
            for (uint64_t bits = present_[word]; bits != 0; bits &= bits - 1) {
                const uint32_t type = word * 64 + LowestSetBit(bits);
                onTlv(static_cast<uint8_t>(type), at_[type]);
            }
        }
    }

private:
    uint64_t present_[4] = {};
    uint32_t count_ = 0;
    uint32_t at_[256]; // meaningful where present
};

// The service-message validation over a message's bytes and protocol type (a buffer of 1 to 16,640
// bytes): true, with its TLVs in `index`, only for a valid message.
bool IndexServiceMessage(const uint8_t* data, uint32_t size, int32_t protocolType, cServiceTlvIndex& index);

// A validated view of one HCP service message; Recheck is the message validation.
class sHCPServiceBuffer : public sProtocolBuffer {
public:
    explicit sHCPServiceBuffer(sSharedBuffer* buffer);
    bool Recheck() override;

    // TLV type to the offset of that TLV's type byte in the message (a later TLV of a type wins).
    const std::map<uint8_t, uint32_t>& GetTlvMap() const { return tlvMap_; }
    uint16_t GetTransactionId() const;
    uint16_t GetMessageId() const;
    uint8_t GetControlFlags() const;

private:
    std::map<uint8_t, uint32_t> tlvMap_;
};

// A new service message (transaction id 1) holding at most 16,633 payload bytes; the handle is empty
// when memory runs out.
sProtocolBuffer BuildServiceMessage(uint32_t service, uint16_t messageId, bool response, bool indication,
                                    const uint8_t* payload, uint32_t payloadLength);

} // namespace geobridge
