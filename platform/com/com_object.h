// The IUnknown half of the stand-in's in-process objects, and their creation for a requested interface.
#pragma once

#include "kelo_com.h"
#include "kelo_com_module.h"

#include <new>

namespace kelo::com {

// One interface besides IUnknown; the object deletes itself with its last reference.
template <class Interface>
class CUnknownBase : public Interface {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.Add(); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    virtual ~CUnknownBase() = default;

private:
    RefCount refs_;
};

} // namespace kelo::com
