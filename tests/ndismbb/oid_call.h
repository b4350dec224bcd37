// An OID request as NDIS builds it, with a guarded buffer: shared by the tests on the fake and the USB
// transport.
#pragma once

#include <cstring>
#include <vector>

#include "kelo/ndis_host.h"

namespace kelo::test {

// One OID request with its buffer; the buffer is followed by guard bytes that must stay untouched.
struct OidCall {
    static constexpr size_t kGuard = 16;
    static constexpr uint8_t kGuardByte = 0xCC;
    NDIS_OID_REQUEST request{};
    std::vector<uint8_t> storage;

    OidCall(NDIS_REQUEST_TYPE type, NDIS_OID oid, size_t length, uintptr_t id = 1)
        : storage(length + kGuard, kGuardByte)
    {
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.RequestType = type;
        request.RequestId = (PVOID)id;
        request.RequestHandle = (NDIS_HANDLE)(id + 0x1000);
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = length > 0 ? storage.data() : nullptr;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)length;
    }
    uint8_t* Buffer() { return storage.data(); }
    bool GuardIntact(size_t from) const
    {
        for (size_t i = from; i < storage.size(); i++) {
            if (storage[i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }
    ULONG U32() const
    {
        ULONG v;
        std::memcpy(&v, storage.data(), 4);
        return v;
    }
    UINT Written() const { return request.DATA.QUERY_INFORMATION.BytesWritten; }
    UINT Needed() const { return request.DATA.QUERY_INFORMATION.BytesNeeded; }
};

// A little-endian 32-bit field of an answer's payload (0 past its end).
inline uint32_t PayloadU32(const std::vector<uint8_t>& p, size_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= p.size()) {
        std::memcpy(&v, p.data() + offset, 4);
    }
    return v;
}

} // namespace kelo::test
