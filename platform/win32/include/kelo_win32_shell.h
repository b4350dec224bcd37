// Shell-folder look-up: each folder id maps to a folder that tests set; an unset folder is not reported.
#pragma once

#include <string>

#include "kelo_win32_types.h"

constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Writes the folder (at most MAX_PATH characters with the terminator) into `path`.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
inline HRESULT SHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    return SHGetFolderPathW(owner, folder, token, flags, path);
}

namespace kelo::win32 {

// Sets (or with an empty text, removes) the folder that SHGetFolderPathW reports for `folder`.
void SetShellFolder(int folder, const std::wstring& path);

} // namespace kelo::win32
