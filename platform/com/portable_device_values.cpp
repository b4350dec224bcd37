// IPortableDeviceValues: an ordered list of (key, PROPVARIANT) pairs with typed setters and getters.
#include "kelo_portable_device.h"

#include "com_object.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

namespace kelo::com {
namespace {

// Stores PROPVARIANTs by property key in a vector, with at most one entry per key. Setters build
// or copy a value and end in Store, which replaces or appends; typed getters go through GetTyped
// and GetValue, which hand back a private copy. The list owns the memory of its stored values and
// frees it on replacement, removal, Clear and destruction. The mutex is taken in the innermost
// methods that touch the vector, so the typed wrappers call them without holding it.
class CPortableDeviceValues final : public CUnknownBase<IPortableDeviceValues> {
public:
    ~CPortableDeviceValues() { Clear(); }

    STDMETHODIMP GetCount(DWORD* pcelt) override
    {
        if (pcelt == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(lock_);
        *pcelt = static_cast<DWORD>(items_.size());
        return S_OK;
    }

    STDMETHODIMP GetAt(DWORD index, PROPERTYKEY* pKey, PROPVARIANT* pValue) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= items_.size()) {
            return E_INVALIDARG;
        }
        // Either output may be null. The value is copied first, so a failed copy leaves *pKey
        // unwritten; on success the caller owns the copy and must clear it.
        if (pValue != nullptr) {
            const HRESULT hr = PropVariantCopy(pValue, &items_[index].value);
            if (FAILED(hr)) {
                return hr;
            }
        }
        if (pKey != nullptr) {
            *pKey = items_[index].key;
        }
        return S_OK;
    }

    STDMETHODIMP SetValue(REFPROPERTYKEY key, const PROPVARIANT* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        // `copy` needs no initialising, since PropVariantCopy overwrites its target without
        // reading it. Copying before Store takes the lock also means that a failed copy leaves the
        // key's old value in place.
        PROPVARIANT copy;
        const HRESULT hr = PropVariantCopy(&copy, pValue);
        if (FAILED(hr)) {
            return hr;
        }
        return Store(key, copy);
    }

    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        // Held through the copy, so that no other thread can free the stored memory while it is
        // being duplicated.
        std::lock_guard<std::mutex> guard(lock_);
        const Item* item = Find(key);
        if (item == nullptr) {
            // A missing key gives the caller VT_EMPTY, which can be cleared like any other result.
            PropVariantInit(pValue);
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        return PropVariantCopy(pValue, &item->value);
    }

    STDMETHODIMP SetStringValue(REFPROPERTYKEY key, LPCWSTR Value) override
    {
        if (Value == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_LPWSTR;
        // `v` only borrows the caller's string. SetValue duplicates it, so `v` must not be cleared
        // here.
        v.pwszVal = const_cast<LPWSTR>(Value);
        return SetValue(key, &v);
    }

    STDMETHODIMP GetStringValue(REFPROPERTYKEY key, LPWSTR* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT v;
        HRESULT hr = GetTyped(key, VT_LPWSTR, &v);
        // The duplicated string passes to the caller, who frees it with CoTaskMemFree; that is why
        // `v` is not cleared.
        if (SUCCEEDED(hr)) {
            *pValue = v.pwszVal;
        }
        return hr;
    }

    STDMETHODIMP SetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG Value) override
    {
        // Tag and union member must match between a setter and its getter. Types are not
        // converted: a 5 stored here as VT_UI4 and read with GetSignedIntegerValue gives
        // DISP_E_TYPEMISMATCH.
        return SetPlain(key, VT_UI4, &PROPVARIANT::ulVal, Value);
    }
    STDMETHODIMP GetUnsignedIntegerValue(REFPROPERTYKEY key, ULONG* pValue) override
    {
        return GetPlain(key, VT_UI4, pValue, &PROPVARIANT::ulVal);
    }
    STDMETHODIMP SetSignedIntegerValue(REFPROPERTYKEY key, LONG Value) override
    {
        return SetPlain(key, VT_I4, &PROPVARIANT::lVal, Value);
    }
    STDMETHODIMP GetSignedIntegerValue(REFPROPERTYKEY key, LONG* pValue) override
    {
        return GetPlain(key, VT_I4, pValue, &PROPVARIANT::lVal);
    }
    STDMETHODIMP SetFloatValue(REFPROPERTYKEY key, FLOAT Value) override
    {
        return SetPlain(key, VT_R4, &PROPVARIANT::fltVal, Value);
    }
    STDMETHODIMP GetFloatValue(REFPROPERTYKEY key, FLOAT* pValue) override
    {
        return GetPlain(key, VT_R4, pValue, &PROPVARIANT::fltVal);
    }
    STDMETHODIMP SetErrorValue(REFPROPERTYKEY key, HRESULT Value) override
    {
        return SetPlain(key, VT_ERROR, &PROPVARIANT::scode, Value);
    }
    STDMETHODIMP GetErrorValue(REFPROPERTYKEY key, HRESULT* pValue) override
    {
        return GetPlain(key, VT_ERROR, pValue, &PROPVARIANT::scode);
    }
    STDMETHODIMP SetBoolValue(REFPROPERTYKEY key, BOOL Value) override
    {
        // VARIANT_TRUE is -1, not 1, so any nonzero BOOL is normalised: 2 is stored as -1 and read
        // back as TRUE.
        return SetPlain(key, VT_BOOL, &PROPVARIANT::boolVal, Value ? VARIANT_TRUE : VARIANT_FALSE);
    }
    STDMETHODIMP GetBoolValue(REFPROPERTYKEY key, BOOL* pValue) override
    {
        // VARIANT_BOOL is 16 bits wide and BOOL 32, so the value is read into a local and
        // converted.
        VARIANT_BOOL b = VARIANT_FALSE;
        const HRESULT hr = GetPlain(key, VT_BOOL, &b, &PROPVARIANT::boolVal);
        if (SUCCEEDED(hr)) {
            *pValue = b != VARIANT_FALSE ? TRUE : FALSE;
        }
        return hr;
    }
    STDMETHODIMP SetGuidValue(REFPROPERTYKEY key, REFGUID Value) override
    {
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_CLSID;
        // Borrowed as in SetStringValue; SetValue makes the copy that is kept.
        v.puuid = const_cast<CLSID*>(&Value);
        return SetValue(key, &v);
    }
    STDMETHODIMP GetGuidValue(REFPROPERTYKEY key, GUID* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT v;
        HRESULT hr = GetTyped(key, VT_CLSID, &v);
        // SetValue can store a VT_CLSID with a null pointer, which reads as GUID_NULL. The caller
        // gets the GUID by value, so the temporary copy is freed here.
        if (SUCCEEDED(hr)) {
            *pValue = v.puuid != nullptr ? *v.puuid : GUID_NULL;
            PropVariantClear(&v);
        }
        return hr;
    }
    STDMETHODIMP SetBufferValue(REFPROPERTYKEY key, BYTE* pValue, DWORD cbValue) override
    {
        // Null with length 0 is a valid empty buffer.
        if (pValue == nullptr && cbValue != 0) {
            return E_POINTER;
        }
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_VECTOR | VT_UI1;
        v.caub.cElems = cbValue;
        v.caub.pElems = pValue;
        return SetValue(key, &v);
    }
    STDMETHODIMP GetBufferValue(REFPROPERTYKEY key, BYTE** ppValue, DWORD* pcbValue) override
    {
        if (ppValue == nullptr || pcbValue == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT v;
        HRESULT hr = GetTyped(key, VT_VECTOR | VT_UI1, &v);
        // The block passes to the caller, to be freed with CoTaskMemFree. An empty buffer set from
        // null comes back as null with count 0; one set from a non-null pointer comes back as a
        // non-null block with count 0.
        if (SUCCEEDED(hr)) {
            *ppValue = v.caub.pElems;
            *pcbValue = v.caub.cElems;
        }
        return hr;
    }
    STDMETHODIMP RemoveValue(REFPROPERTYKEY key) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (IsEqualPropertyKey(it->key, key)) {
                // Item has no destructor, so erase alone would leak the value. Returning at once
                // avoids using the iterator that erase invalidates, and a key has no second entry
                // to look for.
                PropVariantClear(&it->value);
                items_.erase(it);
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    STDMETHODIMP Clear() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& item : items_) {
            PropVariantClear(&item.value);
        }
        items_.clear();
        return S_OK;
    }

private:
    // Copied bitwise when the vector grows, which moves ownership along; a destructor that cleared
    // `value` would free memory still in use.
    struct Item {
        PROPERTYKEY key;
        PROPVARIANT value;
    };

    // A value that owns no memory, stored under the key.
    template <class Member, class T>
    HRESULT SetPlain(REFPROPERTYKEY key, VARTYPE vt, Member PROPVARIANT::*member, T value)
    {
        // With nothing to duplicate, this skips SetValue and its copy and goes straight to Store.
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = vt;
        v.*member = value;
        return Store(key, v);
    }

    // Call with lock_ held; the pointer is valid only until items_ next changes.
    Item* Find(REFPROPERTYKEY key)
    {
        for (auto& item : items_) {
            if (IsEqualPropertyKey(item.key, key)) {
                return &item;
            }
        }
        return nullptr;
    }

    // Takes ownership of `value` (already a private copy).
    HRESULT Store(REFPROPERTYKEY key, PROPVARIANT& value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        Item* item = Find(key);
        if (item != nullptr) {
            // Replacing in place frees the old value and keeps the key's index, so GetAt order is
            // that of first insertion.
            PropVariantClear(&item->value);
            item->value = value;
            return S_OK;
        }
        // On failure the vector is unchanged and `value` is still owned here, so it is freed
        // before returning.
        try {
            items_.push_back(Item{key, value});
        } catch (const std::bad_alloc&) {
            PropVariantClear(&value);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // A copy of the key's value when it has type vt; DISP_E_TYPEMISMATCH otherwise.
    HRESULT GetTyped(REFPROPERTYKEY key, VARTYPE vt, PROPVARIANT* out)
    {
        HRESULT hr = GetValue(key, out);
        // The tag must match exactly. A mismatched copy is cleared, so callers have nothing to
        // free after a failure.
        if (SUCCEEDED(hr) && out->vt != vt) {
            PropVariantClear(out);
            hr = DISP_E_TYPEMISMATCH;
        }
        return hr;
    }

    // Meant for types that own no memory, since `v` is dropped without a clear. *pValue is written
    // only on success.
    template <class T, class Member>
    HRESULT GetPlain(REFPROPERTYKEY key, VARTYPE vt, T* pValue, Member member)
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        PROPVARIANT v;
        const HRESULT hr = GetTyped(key, vt, &v);
        if (SUCCEEDED(hr)) {
            *pValue = v.*member;
        }
        return hr;
    }

    std::mutex lock_;
    std::vector<Item> items_;
};

} // namespace

HRESULT CreatePortableDeviceValues(REFIID riid, void** ppv)
{
    return CreateObject<CPortableDeviceValues>(riid, ppv);
}

} // namespace kelo::com
