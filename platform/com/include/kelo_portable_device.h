// Portable-device containers as in-process objects: an ordered (key, value) store, a key collection and a
// collection of value stores, created with CoCreateInstance; plus the WPD object keys the sensors use.
#pragma once

#include "kelo_propvariant.h"

// Declares the abstract interfaces of the three containers, with the ids that tie them to object
// creation. A caller hands one of the class ids to CoCreateInstance together with IID_PPV_ARGS,
// which finds the interface id through the KELO_DECLARE_IID lines, and receives a counted pointer.
// A value store maps PROPERTYKEYs to PROPVARIANTs, and the values collection refers to such stores
// by counted reference, so a store can be reached from several places. The HRESULT reports how a
// call went, while results come back through pointer parameters.
class IPortableDeviceValues : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* pcelt) = 0;
    // pKey and pValue may each be null; pValue receives a copy.
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) = 0;
    // Replaces the key's value or appends the key; the value is copied.
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) = 0;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a key not held.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) = 0;
    // From here on come typed setters and getters, which spare the caller from filling in or
    // clearing a PROPVARIANT.
    virtual HRESULT STDMETHODCALLTYPE SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) = 0;
    // *pValue is task memory.
    virtual HRESULT STDMETHODCALLTYPE GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSignedIntegerValue(REFPROPERTYKEY key, LONG Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFloatValue(REFPROPERTYKEY key, FLOAT Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFloatValue(REFPROPERTYKEY key, FLOAT* pValue) = 0;
    // The HRESULT passed in is plain data to be stored; whether storing it worked is told by the
    // returned HRESULT, so the two must not be mixed up.
    virtual HRESULT STDMETHODCALLTYPE SetErrorValue(REFPROPERTYKEY key, HRESULT Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) = 0;
    // Takes a BOOL, whereas a PROPVARIANT holds a VARIANT_BOOL whose true is -1. Code that reads
    // the raw variant should compare with VARIANT_FALSE, not with 1.
    virtual HRESULT STDMETHODCALLTYPE SetBoolValue(REFPROPERTYKEY key, BOOL Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGuidValue(REFPROPERTYKEY key, REFGUID Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGuidValue(REFPROPERTYKEY key, GUID* pValue) = 0;
    // The length travels with the pointer because the bytes carry no terminator and may contain
    // zeros.
    virtual HRESULT STDMETHODCALLTYPE SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) = 0;
    // *ppValue is task memory.
    virtual HRESULT STDMETHODCALLTYPE GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveValue(REFPROPERTYKEY key) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

protected:
    // Protected and not virtual, so deleting through an interface pointer does not compile; a
    // holder gives up its reference with Release.
    ~IPortableDeviceValues() = default;
};

// A list of keys without values, reached by index rather than by key.
class IPortableDeviceKeyCollection : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* pcElems) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD dwIndex, PROPERTYKEY* pKey) = 0;
    virtual HRESULT STDMETHODCALLTYPE Add(REFPROPERTYKEY Key) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAt(DWORD dwIndex) = 0;

protected:
    ~IPortableDeviceKeyCollection() = default;
};

// Holds whole value stores by index. The pointer GetAt hands out must be released by the caller,
// which CComPtr does when it goes out of scope.
class IPortableDeviceValuesCollection : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* pcElems) = 0;
    // *ppValues is a counted reference.
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD dwIndex, IPortableDeviceValues** ppValues) = 0;
    // Keeps a counted reference to pValues.
    virtual HRESULT STDMETHODCALLTYPE Add(IPortableDeviceValues* pValues) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAt(DWORD dwIndex) = 0;

protected:
    ~IPortableDeviceValuesCollection() = default;
};

// An interface id names the set of methods wanted, and QueryInterface compares against it. As
// inline constants they can be defined in a header that many sources include.
inline constexpr IID IID_IPortableDeviceValues = {
    0x6848F6F2, 0x3155, 0x4F86, {0xB6, 0xF5, 0x26, 0x3E, 0xEE, 0xAB, 0x31, 0x43}};
inline constexpr IID IID_IPortableDeviceKeyCollection = {
    0xDADA2357, 0xE0AD, 0x492E, {0x98, 0xDB, 0xDD, 0x61, 0xC5, 0x3B, 0xA3, 0x53}};
inline constexpr IID IID_IPortableDeviceValuesCollection = {
    0x6E3F2D79, 0x4E07, 0x48C4, {0x82, 0x08, 0xD8, 0xC2, 0xE5, 0xAF, 0x4A, 0x99}};
// These specialisations make __uuidof and IID_PPV_ARGS work for the interfaces. The general
// template has no definition, so an interface without such a line fails to compile there instead
// of yielding a wrong id.
KELO_DECLARE_IID(IPortableDeviceValues, IID_IPortableDeviceValues);
KELO_DECLARE_IID(IPortableDeviceKeyCollection, IID_IPortableDeviceKeyCollection);
KELO_DECLARE_IID(IPortableDeviceValuesCollection, IID_IPortableDeviceValuesCollection);

// A class id selects which object to build, separately from the interface asked of it.
// CoCreateInstance compares the requested id with these three before it looks at registered
// classes.
inline constexpr CLSID CLSID_PortableDeviceValues = {
    0x0C15D503, 0xD017, 0x47CE, {0x90, 0x16, 0x7B, 0x3F, 0x97, 0x87, 0x21, 0xCC}};
inline constexpr CLSID CLSID_PortableDeviceKeyCollection = {
    0xDE2D022D, 0x2480, 0x43BE, {0x97, 0xF0, 0xD1, 0xFA, 0x2C, 0xF9, 0x8F, 0x4F}};
inline constexpr CLSID CLSID_PortableDeviceValuesCollection = {
    0x3882134D, 0x14CF, 0x4220, {0x9C, 0xB4, 0x43, 0x5F, 0x86, 0xD8, 0x3F, 0x60}};

// A key is a GUID plus a number, and IsEqualPropertyKey needs both to match. The two keys here
// share the number 2 and differ by GUID alone.
inline constexpr PROPERTYKEY WPD_OBJECT_ID = {
    {0xEF6B490D, 0x5CD8, 0x437A, {0xAF, 0xFC, 0xDA, 0x8B, 0x60, 0xEE, 0x4A, 0x3C}}, 2};
inline constexpr PROPERTYKEY WPD_FUNCTIONAL_OBJECT_CATEGORY = {
    {0x8F052D93, 0xABCA, 0x4FC5, {0xA5, 0xAC, 0xB0, 0x1D, 0xF4, 0xDB, 0xE5, 0x98}}, 2};
