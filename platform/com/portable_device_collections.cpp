// IPortableDeviceKeyCollection and IPortableDeviceValuesCollection: ordered lists of keys and of counted
// references to value stores.
#include "kelo_portable_device.h"

#include "com_object.h"

#include <mutex>
#include <new>
#include <vector>

namespace kelo::com {
namespace {

// Keeps two ordered lists behind COM interfaces, one of property keys held by value and one of
// pointers to value stores. Each list has its own mutex, which its methods take for every look at
// or change to the vector. The pointer list owns one reference per entry: Add takes it, RemoveAt
// and Clear give it back, and GetAt hands the caller a further one.
class CPortableDeviceKeyCollection final : public CUnknownBase<IPortableDeviceKeyCollection> {
public:
    STDMETHODIMP GetCount(DWORD* pcElems) override
    {
        if (pcElems == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(lock_);
        *pcElems = static_cast<DWORD>(keys_.size());
        return S_OK;
    }
    STDMETHODIMP GetAt(DWORD dwIndex, PROPERTYKEY* pKey) override
    {
        if (pKey == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (dwIndex >= keys_.size()) {
            return E_INVALIDARG;
        }
        *pKey = keys_[dwIndex];
        return S_OK;
    }
    STDMETHODIMP Add(REFPROPERTYKEY Key) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        // No C++ exception may cross a COM method, so a failed allocation becomes a status;
        // push_back then leaves the list as it was.
        try {
            keys_.push_back(Key);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    STDMETHODIMP Clear() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        keys_.clear();
        return S_OK;
    }
    STDMETHODIMP RemoveAt(DWORD dwIndex) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (dwIndex >= keys_.size()) {
            return E_INVALIDARG;
        }
        // Later keys move down by one: with A, B, C, RemoveAt(1) leaves C at index 1, so remove
        // several from the highest index down.
        keys_.erase(keys_.begin() + dwIndex);
        return S_OK;
    }

private:
    std::mutex lock_;
    std::vector<PROPERTYKEY> keys_;
};

class CPortableDeviceValuesCollection final : public CUnknownBase<IPortableDeviceValuesCollection> {
public:
    // The vector would drop only the raw pointers, so the references must be released here.
    ~CPortableDeviceValuesCollection() override { Clear(); }

    STDMETHODIMP GetCount(DWORD* pcElems) override
    {
        if (pcElems == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(lock_);
        *pcElems = static_cast<DWORD>(items_.size());
        return S_OK;
    }
    STDMETHODIMP GetAt(DWORD dwIndex, IPortableDeviceValues** ppValues) override
    {
        if (ppValues == nullptr) {
            return E_POINTER;
        }
        // The lock is held until after AddRef; otherwise a concurrent RemoveAt could release the
        // last reference before the caller has its own.
        std::lock_guard<std::mutex> guard(lock_);
        if (dwIndex >= items_.size()) {
            *ppValues = nullptr;
            return E_INVALIDARG;
        }
        *ppValues = items_[dwIndex];
        (*ppValues)->AddRef();
        return S_OK;
    }
    STDMETHODIMP Add(IPortableDeviceValues* pValues) override
    {
        if (pValues == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(lock_);
        try {
            // Stored before AddRef, so a failed push_back leaves the reference count untouched.
            items_.push_back(pValues);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        pValues->AddRef();
        return S_OK;
    }
    STDMETHODIMP Clear() override
    {
        std::vector<IPortableDeviceValues*> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            old.swap(items_);
        }
        // Released with the lock free: a last Release runs the item's destruction, and a call from
        // there back into this list would deadlock on the non-recursive mutex.
        for (auto* item : old) {
            item->Release();
        }
        return S_OK;
    }
    STDMETHODIMP RemoveAt(DWORD dwIndex) override
    {
        IPortableDeviceValues* item = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (dwIndex >= items_.size()) {
                return E_INVALIDARG;
            }
            // The list's reference passes to `item` and is released below, outside the lock as in
            // Clear.
            item = items_[dwIndex];
            items_.erase(items_.begin() + dwIndex);
        }
        item->Release();
        return S_OK;
    }

private:
    std::mutex lock_;
    std::vector<IPortableDeviceValues*> items_;
};

} // namespace

HRESULT CreatePortableDeviceKeyCollection(REFIID riid, void** ppv)
{
    return CreateObject<CPortableDeviceKeyCollection>(riid, ppv);
}

HRESULT CreatePortableDeviceValuesCollection(REFIID riid, void** ppv)
{
    return CreateObject<CPortableDeviceValuesCollection>(riid, ppv);
}

} // namespace kelo::com
