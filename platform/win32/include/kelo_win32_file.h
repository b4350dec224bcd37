// Files of the user-mode stand-in: wide Win32 paths map onto host paths ('\' becomes '/', a drive letter
// maps to a root that tests may set).
#pragma once

#include <string>

#include "kelo_win32_types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001u;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001u;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;


struct OVERLAPPED;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
DWORD GetFileAttributesW(LPCWSTR fileName);

inline HANDLE CreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                         DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    return CreateFileW(fileName, desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes, templateFile);
}
inline DWORD GetFileAttributes(LPCWSTR fileName) { return GetFileAttributesW(fileName); }

namespace kelo::win32 {

// The host path a Win32 path names.
std::string HostPath(const std::wstring& win32Path);

// Maps drive letter `drive` to host folder `root` (default: the host root "/").
void SetDriveRoot(wchar_t drive, const std::string& root);

} // namespace kelo::win32
