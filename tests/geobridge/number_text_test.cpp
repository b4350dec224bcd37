// Number texts of the codec read exactly as the C library prints the same values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "text_utils.h"

namespace geobridge {
namespace {

// The value goes through variable arguments, so its type must match the conversion in `format`;
// callers cast to the long long types for that reason.
template <class Value>
std::wstring Printed(const wchar_t* format, Value value)
{
    wchar_t text[64];
    std::swprintf(text, 64, format, value);
    return text;
}

const uint64_t kValues[] = {0, 1, 9, 10, 15, 16, 255, 256, 4095, 65535, 65536, 2147483647ull, 2147483648ull,
                            4294967295ull, 4294967296ull, 1234567890123456789ull, 9223372036854775807ull,
                            9223372036854775808ull, 18446744073709551615ull};

TEST(NumberText, HexadecimalAsPrintedWithAMinimumOfDigits)
{
    for (uint64_t value : kValues) {
        for (uint32_t digits : {1u, 2u, 4u, 8u, 16u}) {
            SCOPED_TRACE(testing::Message() << value << " in " << digits);
            // For 4 digits the format becomes 0x%04llX: 255 gives 0x00FF, while 65536 gives
            // 0x10000, as the digit count is a minimum and cuts nothing off.
            EXPECT_EQ(Printed((L"0x%0" + std::to_wstring(digits) + L"llX").c_str(), static_cast<unsigned long long>(value)),
                      HexText(value, digits));
        }
    }
}

TEST(NumberText, DecimalAsPrintedWithItsSign)
{
    for (uint64_t value : kValues) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Printed(L"%llu", static_cast<unsigned long long>(value)), DecimalText(value, false));
        // Zero has no negative form, and magnitudes above 2^63 don't fit a signed 64-bit number.
        if (value != 0 && value <= 9223372036854775808ull) {
            // DecimalText takes the magnitude and a flag for the minus sign, so value 10 with true
            // must read -10.
            const long long negative = static_cast<long long>(0 - value); // two's complement of the magnitude
            EXPECT_EQ(Printed(L"%lld", negative), DecimalText(value, true));
        }
    }
}

} // namespace
} // namespace geobridge
