// The set records of the WWAN OIDs as the WWAN service fills them: shared by the tests on the fake and the
// USB transport, and the fuzz rig.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "hcp_mbb.h"

namespace kelo::test {

// A record of the WWAN stand-in's type T, zeroed, with the object header the WWAN service puts on it.
template <typename T>
T NewRecord()
{
    static_assert(std::is_trivially_copyable_v<T>, "a WWAN record is plain bytes");
    T record;
    std::memset(&record, 0, sizeof(record));
    record.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    record.Header.Revision = NDIS_WWAN_REVISION_1;
    record.Header.Size = (USHORT)sizeof(T);
    return record;
}

// The record as the request's buffer holds it.
template <typename T>
std::vector<uint8_t> BytesOf(const T& record)
{
    static_assert(std::is_trivially_copyable_v<T>, "a WWAN record is plain bytes");
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// An ASCII text as UTF-16 in a WCHAR field; a text of the field's length or more fills every unit (no
// terminator) and loses the rest.
template <size_t N>
void PutText(WCHAR (&field)[N], const std::string& text)
{
    for (size_t i = 0; i < text.size() && i < N; i++) {
        field[i] = (WCHAR)(uint8_t)text[i];
    }
}

// The same for a field of bytes (an SMS address, a PDU as text).
template <size_t N>
void PutText(CHAR (&field)[N], const std::string& text)
{
    for (size_t i = 0; i < text.size() && i < N; i++) {
        field[i] = text[i];
    }
}

// A WCHAR field's text up to its terminator or its end, each unit taken as one ASCII character.
template <size_t N>
std::string TextOf(const WCHAR (&field)[N])
{
    std::string s;
    for (size_t i = 0; i < N && field[i] != 0; i++) {
        s.push_back((char)field[i]);
    }
    return s;
}

// A byte field's text up to its terminator or its end.
template <size_t N>
std::string TextOf(const CHAR (&field)[N])
{
    std::string s;
    for (size_t i = 0; i < N && field[i] != 0; i++) {
        s.push_back(field[i]);
    }
    return s;
}

// NDIS_WWAN_SET_PIN with its texts as UTF-16; a PIN of 12 characters fills every unit (no terminator).
inline NDIS_WWAN_SET_PIN SetPin(uint32_t type, uint32_t operation, const std::string& pin,
                                const std::string& newPin = "")
{
    NDIS_WWAN_SET_PIN r = NewRecord<NDIS_WWAN_SET_PIN>();
    r.PinAction.PinType = (WWAN_PIN_TYPE)type;
    r.PinAction.PinOperation = (WWAN_PIN_OPERATION)operation;
    PutText(r.PinAction.Pin, pin);
    PutText(r.PinAction.NewPin, newPin);
    return r;
}

inline std::vector<uint8_t> SetPinRecord(uint32_t type, uint32_t operation, const std::string& pin,
                                         const std::string& newPin = "")
{
    return BytesOf(SetPin(type, operation, pin, newPin));
}

inline std::vector<uint8_t> SetRadioRecord(uint32_t action)
{
    NDIS_WWAN_SET_RADIO_STATE r = NewRecord<NDIS_WWAN_SET_RADIO_STATE>();
    r.RadioAction = (WWAN_RADIO)action;
    return BytesOf(r);
}

// NDIS_WWAN_SET_REGISTER_STATE; the provider id fills its 7 units without a terminator when 7 long.
inline std::vector<uint8_t> SetRegisterRecord(uint32_t action, const std::string& providerId, uint32_t dataClass)
{
    NDIS_WWAN_SET_REGISTER_STATE r = NewRecord<NDIS_WWAN_SET_REGISTER_STATE>();
    PutText(r.SetRegisterState.ProviderId, providerId);
    r.SetRegisterState.RegisterAction = (WWAN_REGISTER_ACTION)action;
    r.SetRegisterState.WwanDataClass = dataClass;
    return BytesOf(r);
}

inline std::vector<uint8_t> SetPacketRecord(uint32_t action)
{
    NDIS_WWAN_SET_PACKET_SERVICE r = NewRecord<NDIS_WWAN_SET_PACKET_SERVICE>();
    r.PacketServiceAction = (WWAN_PACKET_SERVICE_ACTION)action;
    return BytesOf(r);
}

inline std::vector<uint8_t> SetSignalRecord(uint32_t intervalSeconds, uint32_t threshold)
{
    NDIS_WWAN_SET_SIGNAL_INDICATION r = NewRecord<NDIS_WWAN_SET_SIGNAL_INDICATION>();
    r.SignalIndication.RssiInterval = intervalSeconds;
    r.SignalIndication.RssiThreshold = threshold;
    return BytesOf(r);
}

constexpr uint32_t kActivate = 1, kDeactivate = 0;

struct ContextRequest {
    uint32_t connectionId = 7;
    uint32_t command = kActivate;
    std::string access, user, password;
    uint32_t compression = 0;
    uint32_t auth = 0;
    bool fillAccess = false;   // every unit of the access string set, no terminator
};

inline NDIS_WWAN_SET_CONTEXT_STATE SetContext(const ContextRequest& request)
{
    NDIS_WWAN_SET_CONTEXT_STATE r = NewRecord<NDIS_WWAN_SET_CONTEXT_STATE>();
    WWAN_SET_CONTEXT_STATE& s = r.SetContextState;
    s.ConnectionId = request.connectionId;
    s.ActivationCommand = (WWAN_ACTIVATION_COMMAND)request.command;
    PutText(s.AccessString, request.fillAccess ? std::string(WWAN_ACCESSSTRING_LEN, 'a') : request.access);
    PutText(s.UserName, request.user);
    PutText(s.Password, request.password);
    s.Compression = (WWAN_COMPRESSION)request.compression;
    s.AuthType = (WWAN_AUTH_PROTOCOL)request.auth;
    return r;
}

inline std::vector<uint8_t> SetContextRecord(const ContextRequest& request) { return BytesOf(SetContext(request)); }

} // namespace kelo::test
