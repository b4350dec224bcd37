// What a value request promises its client, for the sensor's tests and its fuzz target alike: one value for
// each distinct key asked (a key with property id 0 is skipped), and S_FALSE exactly when one of those
// values is an error.
#pragma once

#include "kelo_sensors.h"

#include <string>
#include <vector>

// What a client would see wrong in the answer `hr` and `values` to a request of `keys`, or nothing.
inline std::string ValueAnswerWrong(HRESULT hr, IPortableDeviceKeyCollection* keys, IPortableDeviceValues* values)
{
    std::vector<PROPERTYKEY> distinct;
    DWORD asked = 0;
    keys->GetCount(&asked);
    for (DWORD i = 0; i < asked; ++i) {
        PROPERTYKEY key{};
        keys->GetAt(i, &key);
        bool seen = key.pid == 0;
        for (const PROPERTYKEY& d : distinct) {
            seen = seen || IsEqualPropertyKey(d, key);
        }
        if (!seen) {
            distinct.push_back(key);
        }
    }
    if (FAILED(hr) || values == nullptr) {
        return "a value request failed";
    }
    DWORD answered = 0;
    values->GetCount(&answered);
    if (answered != distinct.size()) {
        return "a value request answered " + std::to_string(answered) + " values for " + std::to_string(distinct.size()) +
               " distinct keys";
    }
    bool anyError = false;
    for (const PROPERTYKEY& key : distinct) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (FAILED(values->GetValue(key, &value))) {
            return "a value request left out a key it was asked";
        }
        anyError = anyError || value.vt == VT_ERROR;
        PropVariantClear(&value);
    }
    if ((hr == S_FALSE) != anyError) {
        return anyError ? "a value request with an error value answered S_OK" : "a value request without an error answered S_FALSE";
    }
    return {};
}
