// Typed reads of the WWAN records an adapter indicates: a payload is copied into the stand-in's type of the
// record (no alignment assumed), after checking it is long enough to hold one.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "wwan_records.h"

namespace kelo::test {

// Whether a record of type T fits in the payload at `offset` (an element after a list header, say).
template <typename T>
bool HoldsRecordAt(const std::vector<uint8_t>& payload, size_t offset = 0)
{
    return offset <= payload.size() && payload.size() - offset >= sizeof(T);
}

// The record of type T at `offset`; a payload too short for one fails the calling test and reads as zeros.
template <typename T>
T RecordAt(const std::vector<uint8_t>& payload, size_t offset = 0)
{
    static_assert(std::is_trivially_copyable_v<T>, "a WWAN record is plain bytes");
    T record;
    std::memset(&record, 0, sizeof(record));
    if (!HoldsRecordAt<T>(payload, offset)) {
        ADD_FAILURE() << "a payload of " << payload.size() << " bytes holds no record of " << sizeof(T)
                      << " bytes at " << offset;
        return record;
    }
    std::memcpy(&record, payload.data() + offset, sizeof(T));
    return record;
}

// The `index`th element of type E after a record of type T (the telephone numbers after the ready info,
// the contexts after their list header, the messages after theirs).
template <typename E, typename T>
E ElementAfter(const std::vector<uint8_t>& payload, size_t index = 0)
{
    return RecordAt<E>(payload, sizeof(T) + index * sizeof(E));
}

// What every indication record but the ready info opens with: its object header and the WWAN status.
struct WwanHead {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
};
static_assert(offsetof(NDIS_WWAN_RADIO_STATE, uStatus) == offsetof(WwanHead, uStatus));
static_assert(offsetof(NDIS_WWAN_CONTEXT_STATE, uStatus) == offsetof(WwanHead, uStatus));
static_assert(offsetof(NDIS_WWAN_SMS_RECEIVE, uStatus) == offsetof(WwanHead, uStatus));

// The WWAN status of an indication's payload, whichever record it is.
inline WWAN_STATUS StatusOf(const std::vector<uint8_t>& payload) { return RecordAt<WwanHead>(payload).uStatus; }

} // namespace kelo::test
