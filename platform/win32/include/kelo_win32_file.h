// Files of the user-mode stand-in: wide Win32 paths map onto host paths ('\' becomes '/', a drive letter
// maps to a root that tests may set).
#pragma once

#include <string>

#include "kelo_win32_time.h"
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

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1, FindExSearchLimitToDevices = 2 };
constexpr DWORD ERROR_NO_MORE_FILES = 18;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
DWORD GetFileAttributesW(LPCWSTR fileName);

// A search of one folder: `pattern` is the folder followed by a name pattern with "*" and "?" (matched
// without regard to case). Names are returned in the order of the platform's file system (sorted by name
// without regard to case); "." and ".." are never returned. End with FindClose.
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS infoLevel, void* findData, FINDEX_SEARCH_OPS searchOp,
                        void* searchFilter, DWORD additionalFlags);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE search);

inline HANDLE CreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                         DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    return CreateFileW(fileName, desiredAccess, shareMode, security, creationDisposition, flagsAndAttributes, templateFile);
}
inline DWORD GetFileAttributes(LPCWSTR fileName) { return GetFileAttributesW(fileName); }

namespace kelo::win32 {

// The host path a Win32 path names.
std::string HostPath(const std::wstring& win32Path);

// The file or folder can be changed only by administrators (on the host: owned by root and writable by
// no group or other user), as the platform's protected program folders are. False when it does not exist.
bool IsAdministratorOnlyWritable(const std::wstring& win32Path);

// Maps drive letter `drive` to host folder `root` (default: the host root "/").
void SetDriveRoot(wchar_t drive, const std::string& root);

} // namespace kelo::win32
