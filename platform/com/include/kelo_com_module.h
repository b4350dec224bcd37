// COM's class factories, apartments and the module record of an in-process server (as ATL keeps it): the
// count of objects and locks that decides whether the library may be unloaded.
#pragma once

#include "kelo_com.h"

#include <atomic>
#include <new>
#include <tuple>

class IClassFactory : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
KELO_DECLARE_IID(IClassFactory, IID_IClassFactory);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

// Per thread: S_OK for the first entry, S_FALSE for a nested one of the same model, RPC_E_CHANGED_MODE for
// another model. Every successful call is paired with one CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

namespace kelo::com {

// Apartment entries the calling thread has not left yet.
unsigned ApartmentDepth();
// Unbalanced CoUninitialize calls seen in this process (each one is a fault of the caller).
unsigned UnbalancedUninitializeCount();

// Makes CoCreateInstance create `clsid` through `create` (the platform's registered in-process classes, such
// as the sensor class extension); a second registration of the same class replaces the first.
using CreateFunction = HRESULT (*)(REFIID riid, void** ppv);
void RegisterInprocClass(REFCLSID clsid, CreateFunction create);
// The registered creation routine of `clsid`, or null.
CreateFunction FindInprocClass(REFCLSID clsid);

// The module record of an in-process server: objects alive plus server locks.
class DllModule {
public:
    LONG Lock() { return ++locks_; }
    LONG Unlock() { return --locks_; }
    LONG GetLockCount() const { return locks_.load(); }
    // S_OK when nothing of the module is outstanding, else S_FALSE.
    HRESULT DllCanUnloadNow() const { return locks_.load() == 0 ? S_OK : S_FALSE; }

private:
    std::atomic<LONG> locks_{0};
};

// A new object answering `riid`; the creation reference is dropped, so a refused interface frees it.
template <class Object>
HRESULT CreateObject(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    auto* object = new (std::nothrow) Object();
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// An in-process object answering IUnknown and each of `Interfaces`, counted, deleting itself with its last
// reference, and holding a lock on its module (when given one) while it lives, as ATL's objects do.
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        void* found = nullptr;
        (Match<Interfaces>(riid, &found) || ...);
        if (found == nullptr && IsEqualIID(riid, IID_IUnknown)) {
            found = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
        }
        if (found == nullptr) {
            found = QueryOther(riid);
        }
        if (found == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        *ppv = found;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    explicit ComObject(DllModule* module = nullptr) : module_(module)
    {
        if (module_ != nullptr) {
            module_->Lock();
        }
    }
    virtual ~ComObject()
    {
        if (module_ != nullptr) {
            module_->Unlock();
        }
    }
    // Further interfaces (a base interface, a private id); the pointer is counted by QueryInterface.
    virtual void* QueryOther(REFIID riid) { return nullptr; }

private:
    using FirstInterface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    template <class Interface>
    bool Match(REFIID riid, void** found)
    {
        if (IsEqualIID(riid, __uuidof(Interface))) {
            *found = static_cast<Interface*>(this);
        }
        return *found != nullptr;
    }

    DllModule* const module_;
    std::atomic<ULONG> refs_{1};
};

} // namespace kelo::com
