// COM stand-in rules: GUID text, PROPVARIANT ownership, the portable-device containers, object creation.
#include "kelo_portable_device.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace {

constexpr GUID kGuid = {0x1A2B3C4D, 0x5E6F, 0x4A0B, {0x8C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62, 0x73}};
constexpr PROPERTYKEY kKeyA = {kGuid, 2};
constexpr PROPERTYKEY kKeyB = {kGuid, 3};

TEST(ComGuid, TextFormRoundTrips)
{
    // The text takes 38 characters and a terminator. The returned count includes the terminator,
    // and a buffer of 38 is refused with 0.
    WCHAR text[39];
    ASSERT_EQ(39, StringFromGUID2(kGuid, text, 39));
    EXPECT_STREQ(L"{1A2B3C4D-5E6F-4A0B-8C1D-2E3F40516273}", text);
    EXPECT_EQ(0, StringFromGUID2(kGuid, text, 38));
    GUID back{};
    // Lower-case digits must parse to the same value.
    EXPECT_EQ(S_OK, CLSIDFromString(L"{1a2b3c4d-5e6f-4a0b-8c1d-2e3f40516273}", &back));
    EXPECT_EQ(kGuid, back);
    LPOLESTR allocated = nullptr;
    ASSERT_EQ(S_OK, StringFromCLSID(kGuid, &allocated));
    EXPECT_STREQ(text, allocated);
    CoTaskMemFree(allocated);
}

TEST(ComGuid, MalformedTextIsRefused)
{
    // In order: empty, no braces, no closing brace, text after the brace, a missing hyphen, a
    // digit that is not hexadecimal, and a last group one digit short.
    for (const wchar_t* bad : {L"", L"0C15D503-D017-47CE-9016-7B3F978721CC", L"{0C15D503-D017-47CE-9016-7B3F978721CC",
                               L"{0C15D503-D017-47CE-9016-7B3F978721CC}x", L"{0C15D503-D017-47CE-90167B3F978721CC}",
                               L"{0C15D50G-D017-47CE-9016-7B3F978721CC}", L"{0C15D503-D017-47CE-9016-7B3F978721C}"}) {
        // Starts with a known value so that a partial write by a failed parse would show.
        GUID out = kGuid;
        EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(bad, &out));
        EXPECT_EQ(kGuid, out) << "unchanged";
    }
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(nullptr, nullptr));
}

TEST(ComGuid, NewGuidsAreRandomVersionFour)
{
    GUID a, b;
    ASSERT_EQ(S_OK, CoCreateGuid(&a));
    ASSERT_EQ(S_OK, CoCreateGuid(&b));
    EXPECT_NE(a, b);
    // The top four bits of Data3 hold the version, 4 for random; the top two bits of Data4[0] are
    // the variant, binary 10.
    EXPECT_EQ(0x4000, a.Data3 & 0xF000);
    EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
}

TEST(ComErrors, Win32ErrorsBecomeHresults)
{
    // The error code fills the low half under 0x8007: 50 is 0x32 and 1168 is 0x490. Success must
    // stay 0 and not become 0x80070000.
    EXPECT_EQ(static_cast<HRESULT>(0x80070032), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(static_cast<HRESULT>(0x80070490), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
}

TEST(ComPropVariant, CopiesOwnTheirStorage)
{
    GUID guid = kGuid;
    BYTE bytes[] = {1, 2, 3};
    WCHAR text[] = L"text";
    // These point at local arrays, not at task memory, so they must not be passed to
    // PropVariantClear, which would try to free them. The copies are cleared instead.
    PROPVARIANT sources[3];
    for (auto& s : sources) {
        PropVariantInit(&s);
    }
    sources[0].vt = VT_LPWSTR;
    sources[0].pwszVal = text;
    sources[1].vt = VT_CLSID;
    sources[1].puuid = &guid;
    sources[2].vt = VT_VECTOR | VT_UI1;
    sources[2].caub.cElems = 3;
    sources[2].caub.pElems = bytes;
    for (const auto& source : sources) {
        PROPVARIANT copy;
        ASSERT_EQ(S_OK, PropVariantCopy(&copy, &source));
        EXPECT_EQ(source.vt, copy.vt);
        // Picks the pointer member that belongs to the variant's type; the last branch serves the
        // byte vector.
        const auto storage = [](const PROPVARIANT& v) -> const void* {
            return v.vt == VT_LPWSTR ? static_cast<const void*>(v.pwszVal)
                                     : v.vt == VT_CLSID ? static_cast<const void*>(v.puuid) : v.caub.pElems;
        };
        EXPECT_NE(storage(source), storage(copy)) << "deep copy";
        EXPECT_EQ(S_OK, PropVariantClear(&copy));
        EXPECT_EQ(VT_EMPTY, copy.vt);
    }
    PROPVARIANT unknownType;
    PropVariantInit(&unknownType);
    unknownType.vt = 0x7777;
    // Left uninitialised on purpose: the VT_EMPTY check below shows that a failed copy still sets
    // its target.
    PROPVARIANT copy;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, PropVariantCopy(&copy, &unknownType));
    EXPECT_EQ(VT_EMPTY, copy.vt);
}

// Uses EXPECT because a gtest ASSERT returns without a value and cannot be used in a function that
// returns one. After a failure the pointer handed back may be null.
CComPtr<IPortableDeviceValues> NewValues()
{
    CComPtr<IPortableDeviceValues> values;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&values)));
    return values;
}

TEST(ComPortableDeviceValues, TypedValuesKeepTheirKeysInOrder)
{
    auto values = NewValues();
    ASSERT_EQ(S_OK, values->SetUnsignedIntegerValue(kKeyA, 7));
    ASSERT_EQ(S_OK, values->SetStringValue(kKeyB, L"b"));
    // The key keeps position 0 although its type changes from integer to float, which the GetAt
    // below relies on.
    ASSERT_EQ(S_OK, values->SetFloatValue(kKeyA, 1.5f));
    DWORD count = 0;
    values->GetCount(&count);
    EXPECT_EQ(2u, count) << "a key set again is replaced in place";
    PROPERTYKEY key;
    PROPVARIANT v;
    ASSERT_EQ(S_OK, values->GetAt(0, &key, &v));
    EXPECT_TRUE(IsEqualPropertyKey(kKeyA, key));
    EXPECT_EQ(VT_R4, v.vt);
    // With two entries the valid positions are 0 and 1.
    EXPECT_EQ(E_INVALIDARG, values->GetAt(2, &key, &v));

    ULONG number = 0;
    // The value is now a float, and a typed getter refuses another type rather than converting it.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, values->GetUnsignedIntegerValue(kKeyA, &number));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), values->GetValue({kGuid, 9}, &v));
    LPWSTR text = nullptr;
    ASSERT_EQ(S_OK, values->GetStringValue(kKeyB, &text));
    EXPECT_STREQ(L"b", text);
    CoTaskMemFree(text);

    HRESULT error = S_OK;
    // From here kKeyB is overwritten with one type after another, and each getter must see the
    // latest.
    values->SetErrorValue(kKeyB, E_UNEXPECTED);
    EXPECT_EQ(S_OK, values->GetErrorValue(kKeyB, &error));
    EXPECT_EQ(E_UNEXPECTED, error);
    GUID guid{};
    values->SetGuidValue(kKeyB, kGuid);
    EXPECT_EQ(S_OK, values->GetGuidValue(kKeyB, &guid));
    EXPECT_EQ(kGuid, guid);
    BYTE bytes[] = {9, 8};
    values->SetBufferValue(kKeyB, bytes, 2);
    BYTE* out = nullptr;
    DWORD size = 0;
    ASSERT_EQ(S_OK, values->GetBufferValue(kKeyB, &out, &size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ(8, out[1]);
    // The buffer, like the string above, is the caller's to free.
    CoTaskMemFree(out);

    EXPECT_EQ(S_OK, values->RemoveValue(kKeyA));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), values->RemoveValue(kKeyA));
    // kKeyB is still held here, so Clear has an entry to drop.
    values->Clear();
    values->GetCount(&count);
    EXPECT_EQ(0u, count);
}

TEST(ComCollections, KeysAndValueSetsAreHeldInOrder)
{
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&keys)));
    keys->Add(kKeyA);
    keys->Add(kKeyB);
    PROPERTYKEY key;
    ASSERT_EQ(S_OK, keys->GetAt(1, &key));
    EXPECT_TRUE(IsEqualPropertyKey(kKeyB, key));
    EXPECT_EQ(E_INVALIDARG, keys->GetAt(2, &key));
    // Removes kKeyA and leaves kKeyB as the single entry.
    EXPECT_EQ(S_OK, keys->RemoveAt(0));
    DWORD count = 0;
    keys->GetCount(&count);
    EXPECT_EQ(1u, count);

    CComPtr<IPortableDeviceValuesCollection> sets;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PortableDeviceValuesCollection, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_PPV_ARGS(&sets)));
    auto values = NewValues();
    values->SetSignedIntegerValue(kKeyA, -3);
    ASSERT_EQ(S_OK, sets->Add(values));
    EXPECT_EQ(E_POINTER, sets->Add(nullptr));
    CComPtr<IPortableDeviceValues> back;
    ASSERT_EQ(S_OK, sets->GetAt(0, &back));
    // The same pointer comes back: the collection holds a reference to the object and not a copy
    // of it.
    EXPECT_EQ(values.p, back.p);
    LONG number = 0;
    EXPECT_EQ(S_OK, back->GetSignedIntegerValue(kKeyA, &number));
    EXPECT_EQ(-3, number);
}

TEST(ComCreation, OnlyKnownInProcessClassesAreCreated)
{
    void* object = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    // Serves below as the outer object; being non-null is enough to ask for aggregation, which is
    // refused.
    CComPtr<IPortableDeviceValues> values = NewValues();
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CoCreateInstance(CLSID_PortableDeviceValues, values, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
    // The class is known but does not offer this interface, a different error from an unknown
    // class.
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IPortableDeviceKeyCollection, &object));
    EXPECT_EQ(nullptr, object);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, values->QueryInterface(IID_PPV_ARGS(&unknown)));
    // A raw pointer does not release itself, so the reference QueryInterface added is given back
    // by hand.
    unknown->Release();
}

TEST(ComCreation, InjectedFailureHitsTheNthCreation)
{
    // Counted from this call: the first creation succeeds, the second fails, and the third
    // succeeds again, so the failure happens once.
    kelo::com::FailCreateInstanceAt(2);
    EXPECT_TRUE(NewValues() != nullptr);
    CComPtr<IPortableDeviceValues> failed;
    EXPECT_EQ(E_OUTOFMEMORY,
              CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&failed)));
    EXPECT_EQ(nullptr, failed.p);
    EXPECT_TRUE(NewValues() != nullptr);
}

} // namespace
