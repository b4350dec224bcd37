// Shell folders, each set by a test (or the demonstration program) rather than read from a system.
#include <cwchar>
#include <map>
#include <mutex>

#include "kelo_win32_base.h"
#include "kelo_win32_shell.h"

namespace {

// The single lock covers the whole map, so a path set on one thread can be read on another.
struct ShellFolders {
    std::mutex lock;
    std::map<int, std::wstring> folders;
};

ShellFolders& Folders()
{
    static ShellFolders folders;
    return folders;
}

} // namespace

namespace kelo::win32 {

void SetShellFolder(int folder, const std::wstring& path)
{
    ShellFolders& folders = Folders();
    std::lock_guard<std::mutex> guard(folders.lock);
    // An empty path removes the entry, and SHGetFolderPathW then fails for that number.
    if (path.empty()) {
        folders.folders.erase(folder);
    } else {
        folders.folders[folder] = path;
    }
}

} // namespace kelo::win32

HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Cleared before the lookup, so a failing call leaves an empty string in the buffer.
    path[0] = 0;
    ShellFolders& folders = Folders();
    std::lock_guard<std::mutex> guard(folders.lock);
    // Only the low byte selects the folder, so 0x801A finds the entry 0x1A. SetShellFolder stores
    // its number unmasked.
    auto it = folders.folders.find(folder & 0xFF);
    if (it == folders.folders.end()) {
        return E_FAIL;
    }
    // The terminator needs room too: with a MAX_PATH of 260 the longest path copied has 259
    // characters.
    if (it->second.size() >= MAX_PATH) {
        return E_FAIL;
    }
    std::wmemcpy(path, it->second.c_str(), it->second.size() + 1);
    return S_OK;
}
