// PROPVARIANT with the value types the drivers store, its three life-cycle calls, and PROPERTYKEY.
#pragma once

#include "kelo_com.h"

typedef USHORT VARTYPE;
typedef SHORT VARIANT_BOOL;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPWSTR = 31,
    VT_FILETIME = 64,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
};

typedef struct tagCAUB {
    ULONG cElems;
    BYTE* pElems;
} CAUB;

// The value's storage follows vt: pointers (pwszVal, puuid, caub.pElems) are task memory owned by the
// PROPVARIANT and freed by PropVariantClear; punkVal holds a counted reference.
typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        FILETIME filetime;
        CLSID* puuid;
        LPWSTR pwszVal;
        IUnknown* punkVal;
        CAUB caub;
    };
} PROPVARIANT;
typedef PROPVARIANT* LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pvar)
{
    *pvar = PROPVARIANT{};
    pvar->vt = VT_EMPTY;
}
// Frees what the value owns and leaves it VT_EMPTY; DISP_E_TYPEMISMATCH (value left as it is) for a type
// the stand-in does not know.
HRESULT PropVariantClear(PROPVARIANT* pvar);
// Deep copy into an uninitialised destination; E_OUTOFMEMORY leaves the destination VT_EMPTY.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
typedef const PROPERTYKEY& REFPROPERTYKEY;

constexpr bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b)
{
    return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}

inline constexpr PROPERTYKEY PKEY_NULL = {GUID_NULL, 0};
