// COM basics of the user-mode stand-in: HRESULTs, GUIDs and their text form, IUnknown, the task allocator,
// in-process object creation, and CComPtr for counted references.
#pragma once

#include "kelo_win32_time.h"
#include "kelo_win32_types.h"
#include "kelo_win32_guid.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef float FLOAT;
typedef double DOUBLE;
typedef WCHAR OLECHAR;
typedef const WCHAR* PCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef int32_t SCODE;

#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

constexpr HRESULT NOERROR = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD x)
{
    return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                        : static_cast<HRESULT>((x & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}


// The interface id of a C++ interface type, as __uuidof gives it on the platform's compiler.
template <class Interface>
struct KeloInterfaceId;
#define KELO_DECLARE_IID(Interface, iid)                                                                       \
    template <>                                                                                                \
    struct KeloInterfaceId<Interface> {                                                                        \
        static constexpr GUID value = iid;                                                                     \
    }
#define __uuidof(Interface) (KeloInterfaceId<std::remove_cv_t<std::remove_reference_t<Interface>>>::value)
#define IID_PPV_ARGS(pp)                                                                                       \
    KeloInterfaceId<std::remove_cv_t<std::remove_reference_t<decltype(**(pp))>>>::value,                      \
        reinterpret_cast<void**>(pp)

class IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
KELO_DECLARE_IID(IUnknown, IID_IUnknown);

// Task allocator: blocks handed across an interface are freed by the receiver with CoTaskMemFree.
LPVOID CoTaskMemAlloc(size_t cb);
LPVOID CoTaskMemRealloc(LPVOID pv, size_t cb);
void CoTaskMemFree(LPVOID pv);

// Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case. StringFromGUID2 returns the characters
// written including the terminator (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// *lplpsz is task memory.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
// Accepts exactly the braced form (hex digits of either case); anything else gives CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT CoCreateGuid(GUID* pguid);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// Creates one of the stand-in's in-process classes (the portable-device containers).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

namespace kelo::com {

// Test hook: the nth CoCreateInstance from now (1 = the next one) fails with E_OUTOFMEMORY; 0 disarms.
void FailCreateInstanceAt(int nth);

// A COM object's reference count, starting at 1 for the creator's reference.
class RefCount {
public:
    ULONG Add() { return ++count_; }
    ULONG Drop() { return --count_; }

private:
    std::atomic<ULONG> count_{1};
};

} // namespace kelo::com

// A counted reference: released when it goes out of scope.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T* other) : p(other) { AddRefIf(); }
    CComPtr(const CComPtr& other) : p(other.p) { AddRefIf(); }
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* other)
    {
        if (other != nullptr) {
            other->AddRef();
        }
        Release();
        p = other;
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        if (this != std::addressof(other)) {
            Release();
            p = other.p;
            other.p = nullptr;
        }
        return *this;
    }

    T* operator->() const { return p; }
    operator T*() const { return p; }
    T** operator&() { return &p; }

    void Release()
    {
        T* old = p;
        p = nullptr;
        if (old != nullptr) {
            old->Release();
        }
    }
    void Attach(T* other)
    {
        Release();
        p = other;
    }
    T* Detach()
    {
        T* old = p;
        p = nullptr;
        return old;
    }
    HRESULT CopyTo(T** out) const
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = p;
        AddRefIf();
        return S_OK;
    }

    T* p = nullptr;

private:
    void AddRefIf() const
    {
        if (p != nullptr) {
            p->AddRef();
        }
    }
};
