// Fixture of the short-message tests: a registered GSM module with messages in its stores, the SMS request
// records, and the indications of one request in order.
#pragma once

#include <string>
#include <vector>

#include "hcp_sms.h"
#include "mbb_fixture.h"

namespace kelo::test {

// A GSM raw message: the SMSC part (length byte and 7 bytes), then a TPDU of `tpdu` bytes.
inline std::vector<uint8_t> GsmRaw(size_t tpdu, uint8_t seed = 0x10)
{
    std::vector<uint8_t> raw = {0x07, 0x91, 0x51, 0x55, 0x10, 0x09, 0xF9, 0x00};
    for (size_t i = 0; i < tpdu; i++) {
        raw.push_back((uint8_t)(seed + i));
    }
    return raw;
}

inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char digits[3];
    for (uint8_t b : bytes) {
        snprintf(digits, sizeof(digits), "%02X", b);
        s += digits;
    }
    return s;
}

inline std::vector<uint8_t> SmsReadRecord(uint32_t flag, uint32_t index, uint32_t format = WwanSmsFormatPdu)
{
    NDIS_WWAN_SMS_READ r = NewRecord<NDIS_WWAN_SMS_READ>();
    r.SmsRead.SmsFormat = (WWAN_SMS_FORMAT)format;
    r.SmsRead.ReadFilter.Flag = (WWAN_SMS_FLAG)flag;
    r.SmsRead.ReadFilter.MessageIndex = index;
    return BytesOf(r);
}

inline std::vector<uint8_t> SmsDeleteRecord(uint32_t flag, uint32_t index)
{
    NDIS_WWAN_SMS_DELETE r = NewRecord<NDIS_WWAN_SMS_DELETE>();
    r.SmsFilter.Flag = (WWAN_SMS_FLAG)flag;
    r.SmsFilter.MessageIndex = index;
    return BytesOf(r);
}

// NDIS_WWAN_SMS_SEND with the PDU as text (GSM) or bytes (CDMA) after its size byte.
inline std::vector<uint8_t> SmsSendRecord(uint8_t size, const std::string& pdu, uint32_t format = WwanSmsFormatPdu)
{
    NDIS_WWAN_SMS_SEND r = NewRecord<NDIS_WWAN_SMS_SEND>();
    r.SmsSend.SmsFormat = (WWAN_SMS_FORMAT)format;
    r.SmsSend.u.Pdu.Size = size;
    PutText(r.SmsSend.u.Pdu.PduData, pdu);
    return BytesOf(r);
}

inline std::vector<uint8_t> SmsConfigRecord(const std::string& address, uint32_t format = WwanSmsFormatPdu)
{
    NDIS_WWAN_SET_SMS_CONFIGURATION r = NewRecord<NDIS_WWAN_SET_SMS_CONFIGURATION>();
    PutText(r.SetSmsConfiguration.ScAddress, address);
    r.SetSmsConfiguration.SmsFormat = (WWAN_SMS_FORMAT)format;
    return BytesOf(r);
}

// An SMS_RECEIVE payload with one message.
constexpr size_t kOneMessageSize = sizeof(NDIS_WWAN_SMS_RECEIVE) + sizeof(WWAN_SMS_PDU_RECORD);

// The first message of an SMS_RECEIVE payload (zeros when it holds none).
inline WWAN_SMS_PDU_RECORD FirstMessage(const std::vector<uint8_t>& p)
{
    if (!HoldsRecordAt<WWAN_SMS_PDU_RECORD>(p, sizeof(NDIS_WWAN_SMS_RECEIVE))) {
        WWAN_SMS_PDU_RECORD none;
        std::memset(&none, 0, sizeof(none));
        return none;
    }
    return ElementAfter<WWAN_SMS_PDU_RECORD, NDIS_WWAN_SMS_RECEIVE>(p);
}

inline std::string PduText(const std::vector<uint8_t>& p) { return TextOf(FirstMessage(p).PduData); }

// One SMS_RECEIVE indication as a row: its status, element count and record.
struct SmsRecord {
    uint32_t status;
    uint32_t count;
    uint32_t index;
    uint32_t messageStatus;
    uint32_t size;
    bool operator==(const SmsRecord& o) const
    {
        return status == o.status && count == o.count && index == o.index && messageStatus == o.messageStatus &&
               size == o.size;
    }
};

inline std::ostream& operator<<(std::ostream& os, const SmsRecord& r)
{
    return os << "{status 0x" << std::hex << r.status << std::dec << ", count " << r.count << ", index " << r.index
              << ", message status " << r.messageStatus << ", size " << r.size << "}";
}

inline SmsRecord RecordOf(const std::vector<uint8_t>& p)
{
    NDIS_WWAN_SMS_RECEIVE r = RecordAt<NDIS_WWAN_SMS_RECEIVE>(p);
    WWAN_SMS_PDU_RECORD m = FirstMessage(p);
    return SmsRecord{r.uStatus, r.SmsListHeader.ElementCount, m.MessageIndex, (uint32_t)m.MsgStatus, m.Size};
}

class SmsTest : public WwanSetTest {
protected:
    void SetUp() override
    {
        WwanSetTest::SetUp();
        if (!HasFatalFailure()) {
            // What the WWAN service asks first; it also tells the driver the stores' sizes.
            Query(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, 0xC0);
            ndis::ClearIndications(id_);
        }
    }

    void Configure(sim::HcpDeviceConfig& config) override { StoreMessages(config.messaging); }
    virtual void StoreMessages(sim::HcpMessaging& messaging) {}

    // Every indication of `code` answering request `id`, in order, once the last (not more-data) one came.
    std::vector<std::vector<uint8_t>> Answers(NDIS_STATUS code, uintptr_t id)
    {
        std::vector<std::vector<uint8_t>> out;
        AdvanceUntil(
            [&] {
                out.clear();
                for (const auto& i : IndicationsOf(code)) {
                    if (i.requestId == (PVOID)id) {
                        out.push_back(i.payload);
                    }
                }
                return !out.empty() && StatusOf(out.back()) != (uint32_t)WWAN_STATUS_SMS_MORE_DATA;
            },
            100, 300);
        Settle();
        return out;
    }

    std::vector<std::vector<uint8_t>> Read(const std::vector<uint8_t>& record, uintptr_t id)
    {
        OidCall call(NdisRequestQueryInformation, OID_WWAN_SMS_READ, record.size(), id);
        std::copy(record.begin(), record.end(), call.Buffer());
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        return Answers(NDIS_STATUS_WWAN_SMS_RECEIVE, id);
    }

    std::vector<SmsRecord> Records(const std::vector<std::vector<uint8_t>>& answers)
    {
        std::vector<SmsRecord> out;
        for (const auto& p : answers) {
            out.push_back(RecordOf(p));
        }
        return out;
    }

    sim::HcpMessaging Messaging()
    {
        sim::HcpMessaging copy;
        Device().UpdateConfig([&](sim::HcpDeviceConfig& c) { copy = c.messaging; });
        return copy;
    }

    size_t WmsRequests(size_t from, uint16_t messageId)
    {
        return RequestsSince(from, sim::hcp::kServiceWms, messageId).size();
    }
};

} // namespace kelo::test
