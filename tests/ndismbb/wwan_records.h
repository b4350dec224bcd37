// The set records of the WWAN OIDs as the WWAN service fills them: shared by the tests on the fake and the
// USB transport.
#pragma once

#include <string>
#include <vector>

#include "hcp_mbb.h"

namespace kelo::test {

inline void PutU32At(std::vector<uint8_t>& b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[offset + i] = (uint8_t)(v >> (8 * i));
    }
}

// NDIS_WWAN_SET_PIN with its texts as UTF-16; `fill` fills all 12 units of the PIN (no terminator).
inline std::vector<uint8_t> SetPinRecord(uint32_t type, uint32_t operation, const std::string& pin,
                                         const std::string& newPin = "")
{
    std::vector<uint8_t> b(SET_PIN_SIZE, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = SET_PIN_SIZE;
    PutU32At(b, SET_PIN_TYPE, type);
    PutU32At(b, SET_PIN_OPERATION, operation);
    for (size_t i = 0; i < pin.size() && i < SET_PIN_UNITS; i++) {
        b[SET_PIN_PIN + 2 * i] = (uint8_t)pin[i];
    }
    for (size_t i = 0; i < newPin.size() && i < SET_PIN_UNITS; i++) {
        b[SET_PIN_NEW_PIN + 2 * i] = (uint8_t)newPin[i];
    }
    return b;
}

// A set record of one 32-bit field after its object header.
inline std::vector<uint8_t> OneFieldRecord(size_t size, size_t offset, uint32_t value)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (uint8_t)size;
    PutU32At(b, offset, value);
    return b;
}

inline std::vector<uint8_t> SetRadioRecord(uint32_t action)
{
    return OneFieldRecord(SET_RADIO_SIZE, SET_RADIO_ACTION, action);
}

// NDIS_WWAN_SET_REGISTER_STATE; the provider id fills its 7 units without a terminator when 7 long.
inline std::vector<uint8_t> SetRegisterRecord(uint32_t action, const std::string& providerId, uint32_t dataClass)
{
    std::vector<uint8_t> b = OneFieldRecord(SET_REGISTER_SIZE, SET_REGISTER_ACTION, action);
    for (size_t i = 0; i < providerId.size() && i < SET_REGISTER_PROVIDER_UNITS; i++) {
        b[SET_REGISTER_PROVIDER_ID + 2 * i] = (uint8_t)providerId[i];
    }
    PutU32At(b, SET_REGISTER_DATA_CLASS, dataClass);
    return b;
}

inline std::vector<uint8_t> SetPacketRecord(uint32_t action)
{
    return OneFieldRecord(SET_PACKET_SIZE, SET_PACKET_ACTION, action);
}

inline std::string Utf16Text(const std::vector<uint8_t>& p, size_t offset, size_t units)
{
    std::string s;
    for (size_t i = 0; i < units && offset + 2 * i + 1 < p.size() && p[offset + 2 * i] != 0; i++) {
        s.push_back((char)p[offset + 2 * i]);
    }
    return s;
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

inline void PutText(std::vector<uint8_t>& b, size_t offset, const std::string& text, size_t units)
{
    for (size_t i = 0; i < text.size() && i < units; i++) {
        b[offset + 2 * i] = (uint8_t)text[i];
    }
}

inline std::vector<uint8_t> SetContextRecord(const ContextRequest& r)
{
    std::vector<uint8_t> b = OneFieldRecord(SET_CONTEXT_SIZE, SET_CONTEXT_CONNECTION_ID, r.connectionId);
    b[2] = (uint8_t)(SET_CONTEXT_SIZE & 0xFF);
    b[3] = (uint8_t)(SET_CONTEXT_SIZE >> 8);
    PutU32At(b, SET_CONTEXT_COMMAND, r.command);
    PutText(b, SET_CONTEXT_ACCESS_STRING, r.fillAccess ? std::string(SET_CONTEXT_ACCESS_UNITS, 'a') : r.access,
            SET_CONTEXT_ACCESS_UNITS);
    PutText(b, SET_CONTEXT_USER_NAME, r.user, SET_CONTEXT_USER_UNITS);
    PutText(b, SET_CONTEXT_PASSWORD, r.password, SET_CONTEXT_USER_UNITS);
    PutU32At(b, SET_CONTEXT_COMPRESSION, r.compression);
    PutU32At(b, SET_CONTEXT_AUTH_TYPE, r.auth);
    return b;
}

} // namespace kelo::test
