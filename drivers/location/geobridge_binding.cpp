// The position bridge library bound by path from the system folder: its start and stop exports by name,
// and the stop of an outstanding start before the library is freed.
#include "geobridge_binding.h"
#include "location_trace.h"

#include "kelo_win32.h"

#include <cwctype>

namespace {

constexpr wchar_t kLibraryUnderSystem[] = L"drivers\\UMDF\\GeoBridge.dll";

// Serves trace text: each wide character is narrowed to one char, while Load passes the wide path
// to LoadLibraryW.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

template <class Function>
Function Export(HMODULE module, const char* name)
{
    // Through the generic function type, as every caller of GetProcAddress converts its result.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

} // namespace

CGeoBridgeBinding::CGeoBridgeBinding() { Unload(); }

CGeoBridgeBinding::~CGeoBridgeBinding() { Unload(); }

std::wstring CGeoBridgeBinding::BuildDllPath()
{
    wchar_t folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        LocationTrace(LocationTraceLevel::Error, "binding: no system folder");
        return {};
    }
    std::wstring path(folder);
    // With C:\Windows\System32, first is 0 and last is 18, so substr keeps 19 characters; a folder
    // of nothing but blanks gives npos and ends as an empty path.
    const size_t first = path.find_first_not_of(L" \t\r\n");
    const size_t last = path.find_last_not_of(L" \t\r\n");
    path = first == std::wstring::npos ? std::wstring() : path.substr(first, last - first + 1);
    if (path.empty()) {
        LocationTrace(LocationTraceLevel::Error, "binding: empty system folder");
        return path;
    }
    if (path.back() != L'\\') {
        path += L'\\';
    }
    path += kLibraryUnderSystem;
    LocationTrace(LocationTraceLevel::Information, "binding: library %s", Narrow(path).c_str());
    return path;
}

bool CGeoBridgeBinding::Load()
{
    // Drops an earlier binding first, so a repeated Load neither leaks a module reference nor
    // leaves a start outstanding.
    Unload();
    loadedHere_ = true;
    const std::wstring path = BuildDllPath();
    module_ = path.empty() ? nullptr : LoadLibraryW(path.c_str()); // an absolute path only, never searched for
    if (module_ != nullptr) {
        start_ = Export<GeoBridgeStartFunction>(module_, "GeoBridgeStart");
        stop_ = Export<GeoBridgeStopFunction>(module_, "GeoBridgeStop");
    }
    // Both exports are needed. With one missing, Unload frees the module again, so a failed Load
    // leaves the object as freshly constructed.
    if (start_ == nullptr || stop_ == nullptr) {
        LocationTrace(LocationTraceLevel::Error, "binding: bridge library %s", module_ == nullptr ? "not loaded" : "lacks an export");
        Unload();
        return false;
    }
    return true;
}

void CGeoBridgeBinding::Unload()
{
    // The stop has to come before FreeLibrary: it calls through stop_ into the library, whose
    // worker may still be delivering sentences.
    if (started_) {
        Stop();
    }
    if (module_ != nullptr && loadedHere_) {
        FreeLibrary(module_);
    }
    start_ = nullptr;
    stop_ = nullptr;
    module_ = nullptr;
    loadedHere_ = false;
    started_ = false;
}

bool CGeoBridgeBinding::Start(const std::wstring& deviceInterfacePath, GeoBridgeNmeaCallback callback)
{
    const bool started = start_ != nullptr && start_(deviceInterfacePath.c_str(), callback) != 0;
    // A failed second start does not cancel an earlier successful one, which Unload still has to
    // stop.
    started_ = started_ || started;
    LocationTrace(LocationTraceLevel::Information, "binding: start %s", started ? "succeeded" : "failed");
    return started;
}

bool CGeoBridgeBinding::Stop()
{
    const bool stopped = stop_ != nullptr && stop_() != 0;
    // Cleared whatever the bridge answered, so Unload does not stop a second time.
    started_ = false;
    LocationTrace(LocationTraceLevel::Information, "binding: stop %s", stopped ? "succeeded" : "failed");
    return stopped;
}
