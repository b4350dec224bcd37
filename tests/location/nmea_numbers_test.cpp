// The field readers give exactly what the C library's wide conversions give for the same field: the
// plain digit forms read directly and every other form through the library.
#include "nmea_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>

namespace {

double LibraryDouble(const std::wstring& field) { return std::wcstod(field.c_str(), nullptr); }

int32_t LibraryInt(const std::wstring& field)
{
    return static_cast<int32_t>(std::clamp<long long>(std::wcstoll(field.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

uint64_t Bits(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The field read before a comma and as the last field before the checksum; both must agree.
template <class Number, class Reader>
Number ReadField(const std::wstring& field, Reader reader)
{
    Number values[2] = {};
    const wchar_t* const ends[] = {L",9", L"*47"};
    for (int i = 0; i < 2; ++i) {
        const std::wstring text = field + ends[i];
        std::wstring_view view = text;
        EXPECT_TRUE(reader(view, &values[i]));
        EXPECT_EQ(std::wstring_view(ends[i] + 1), view);
    }
    EXPECT_EQ(0, std::memcmp(&values[0], &values[1], sizeof(Number)));
    return values[0];
}

double ReadDoubleField(const std::wstring& field) { return ReadField<double>(field, CNmeaParser::ReadDouble); }

int32_t ReadIntField(const std::wstring& field) { return ReadField<int32_t>(field, CNmeaParser::ReadInt); }

// Plain forms, forms at the edges of the direct reading, and forms only the library reads.
const wchar_t* const kFields[] = {
    L"0", L"-0", L"+0", L"0.0", L"-0.0", L"4807.038", L"01131.000", L"022.4", L"-12.5", L"+3.25", L"5.", L".5",
    L"-.5", L".", L"-", L"+", L"1.2.3", L"0.1", L"0.3", L"123519.00", L"9007199254740992", L"9007199254740993",
    L"900719925474099.3", L"0.0000000000000000000001", L"0.00000000000000000000001", L"1234567890123456",
    L"12345678901234567", L"99999999999999999999", L"2147483647", L"2147483648", L"-2147483648", L"-2147483649",
    L"999999999999999999", L"1000000000000000000", L"0000000000000000000007", L" 12", L"\t-3", L"12 ", L"1e5",
    L"1E-3", L"0x1A", L"-0x10", L"inf", L"-Infinity", L"nan", L"1e400", L"-1e400", L"1e-400", L"12M", L"M",
    L"3.14159265358979323846", L"45.000000000000001", L"\u0661\u0662", L"1\u00E9",
};

TEST(NmeaNumbers, DoubleFieldsReadAsTheLibraryReadsThem)
{
    for (const wchar_t* field : kFields) {
        SCOPED_TRACE(testing::Message() << "field #" << (&field - kFields));
        EXPECT_EQ(Bits(LibraryDouble(field)), Bits(ReadDoubleField(field)));
    }
}

TEST(NmeaNumbers, IntegerFieldsReadAsTheLibraryReadsThem)
{
    for (const wchar_t* field : kFields) {
        SCOPED_TRACE(testing::Message() << "field #" << (&field - kFields));
        EXPECT_EQ(LibraryInt(field), ReadIntField(field));
    }
}

// Random digit forms of every length the direct reading takes and a little beyond, with and without a
// sign and a decimal point, compared bit for bit.
TEST(NmeaNumbers, RandomDigitFormsReadAsTheLibraryReadsThem)
{
    std::mt19937_64 random(26);
    for (int round = 0; round < 20000; ++round) {
        std::wstring field;
        const int sign = static_cast<int>(random() % 3);
        field += sign == 0 ? L"" : sign == 1 ? L"-" : L"+";
        const size_t digits = 1 + random() % 19;
        const size_t point = random() % (digits + 2); // beyond the digits: no point
        for (size_t i = 0; i < digits; ++i) {
            if (i == point) {
                field += L'.';
            }
            field += static_cast<wchar_t>(L'0' + random() % 10);
        }
        SCOPED_TRACE(std::string(field.begin(), field.end()));
        ASSERT_EQ(Bits(LibraryDouble(field)), Bits(ReadDoubleField(field)));
        ASSERT_EQ(LibraryInt(field), ReadIntField(field));
    }
}

} // namespace
