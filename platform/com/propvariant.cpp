// PROPVARIANT life cycle: clear frees what the value type owns, copy duplicates it.
#include "kelo_propvariant.h"

#include <cstring>
#include <cwchar>

namespace {

// Clears and copies PROPVARIANTs by switching on the type tag. Both functions handle the same
// owning types and let IsPlainValue decide the rest, refusing unlisted tags with
// DISP_E_TYPEMISMATCH. A new owning type therefore needs a case in both switches, with
// CoTaskMemAlloc memory to match the CoTaskMemFree in clear.
bool IsPlainValue(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_FILETIME:
        return true;
    default:
        return false;
    }
}

void* Duplicate(const void* source, size_t size)
{
    // At least one byte is requested, so a null result means only that memory ran out.
    void* copy = CoTaskMemAlloc(size == 0 ? 1 : size);
    if (copy != nullptr && size != 0) {
        std::memcpy(copy, source, size);
    }
    return copy;
}

} // namespace

HRESULT PropVariantClear(PROPVARIANT* pvar)
{
    if (pvar == nullptr) {
        return S_OK;
    }
    switch (pvar->vt) {
    case VT_LPWSTR:
        CoTaskMemFree(pvar->pwszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pvar->puuid);
        break;
    case VT_VECTOR | VT_UI1:
        CoTaskMemFree(pvar->caub.pElems);
        break;
    case VT_UNKNOWN:
        if (pvar->punkVal != nullptr) {
            pvar->punkVal->Release();
        }
        break;
    default:
        // An unknown tag may own something, so the value is left untouched.
        if (!IsPlainValue(pvar->vt)) {
            return DISP_E_TYPEMISMATCH;
        }
        break;
    }
    // Resetting to VT_EMPTY makes a second clear harmless.
    PropVariantInit(pvar);
    return S_OK;
}

HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc)
{
    if (pvarDest == nullptr || pvarSrc == nullptr) {
        return E_POINTER;
    }
    // Carries over the tag and any plain value; the cases below replace owned pointers. The
    // target's old content is not freed.
    PROPVARIANT copy = *pvarSrc;
    bool ok = true;
    switch (pvarSrc->vt) {
    case VT_LPWSTR:
        if (pvarSrc->pwszVal != nullptr) {
            // The terminator counts: "COM5" takes 5 WCHARs.
            copy.pwszVal = static_cast<LPWSTR>(
                Duplicate(pvarSrc->pwszVal, (std::wcslen(pvarSrc->pwszVal) + 1) * sizeof(WCHAR)));
            ok = copy.pwszVal != nullptr;
        }
        break;
    case VT_CLSID:
        if (pvarSrc->puuid != nullptr) {
            copy.puuid = static_cast<CLSID*>(Duplicate(pvarSrc->puuid, sizeof(CLSID)));
            ok = copy.puuid != nullptr;
        }
        break;
    case VT_VECTOR | VT_UI1:
        if (pvarSrc->caub.pElems != nullptr) {
            copy.caub.pElems = static_cast<BYTE*>(Duplicate(pvarSrc->caub.pElems, pvarSrc->caub.cElems));
            ok = copy.caub.pElems != nullptr;
        }
        break;
    case VT_UNKNOWN:
        if (pvarSrc->punkVal != nullptr) {
            // The object is shared, and this reference is balanced by the Release in
            // PropVariantClear.
            pvarSrc->punkVal->AddRef();
        }
        break;
    default:
        if (!IsPlainValue(pvarSrc->vt)) {
            PropVariantInit(pvarDest);
            return DISP_E_TYPEMISMATCH;
        }
        break;
    }
    if (!ok) {
        // Leaves the caller an empty value instead of an unset one.
        PropVariantInit(pvarDest);
        return E_OUTOFMEMORY;
    }
    *pvarDest = copy;
    return S_OK;
}
