// Apartment entries per thread.
#include "kelo_com_module.h"

#include <mutex>
#include <vector>

namespace {

// Keeps each thread's apartment depth and model, and a process-wide table from class id to
// creation routine. The apartment state is thread-local and needs no lock; registration and lookup
// both take gClassLock.
thread_local unsigned tDepth = 0;
thread_local DWORD tModel = 0;
std::atomic<unsigned> gUnbalanced{0};

struct InprocClass {
    CLSID clsid;
    kelo::com::CreateFunction create;
};
std::mutex gClassLock;
// Built on first use, so a registration made during static initialisation finds a constructed
// vector. Callers hold gClassLock while they use the reference.
std::vector<InprocClass>& Classes()
{
    static std::vector<InprocClass> classes;
    return classes;
}

} // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr) {
        return E_INVALIDARG;
    }
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    // The model binds only while the thread is inside; once the depth is back to 0 either model
    // may be chosen.
    if (tDepth > 0 && model != tModel) {
        return RPC_E_CHANGED_MODE;
    }
    tModel = model;
    return tDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // Returns without decrementing, as the unsigned depth would wrap to a huge value.
    if (tDepth == 0) {
        ++gUnbalanced;
        return;
    }
    --tDepth;
}

namespace kelo::com {

unsigned ApartmentDepth() { return tDepth; }

unsigned UnbalancedUninitializeCount() { return gUnbalanced.load(); }

} // namespace kelo::com

namespace kelo::com {

void RegisterInprocClass(REFCLSID clsid, CreateFunction create)
{
    std::lock_guard<std::mutex> guard(gClassLock);
    for (auto& entry : Classes()) {
        if (IsEqualCLSID(entry.clsid, clsid)) {
            entry.create = create;
            return;
        }
    }
    Classes().push_back({clsid, create});
}

CreateFunction FindInprocClass(REFCLSID clsid)
{
    std::lock_guard<std::mutex> guard(gClassLock);
    for (const auto& entry : Classes()) {
        if (IsEqualCLSID(entry.clsid, clsid)) {
            return entry.create;
        }
    }
    return nullptr;
}

} // namespace kelo::com
