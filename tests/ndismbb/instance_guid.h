// The NetCfgInstanceId of the n-th adapter of a test, which names its control device.
#pragma once

#include <string>

namespace kelo::test {

inline std::u16string InstanceGuid(int n)
{
    const char16_t* hex = u"0123456789ABCDEF";
    std::u16string s = u"{5B33AC9D-1732-46D8-8861-3170000000";
    s.push_back(hex[(n >> 4) & 0xF]);
    s.push_back(hex[n & 0xF]);
    s.push_back(u'}');
    return s;
}

} // namespace kelo::test
