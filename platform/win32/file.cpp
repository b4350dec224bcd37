// Host files behind CreateFileW and whole-file reads; wide Win32 paths are mapped onto host paths.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <string_view>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "kelo_win32_base.h"
#include "kelo_win32_file.h"
#include "kelo_win32_io.h"
#include "kelo_win32_string.h"
#include "win32_handles.h"

namespace {

// Win32 file and folder-search calls carried out with C stdio, stat and directory reads on the
// host. A path goes through HostPath, which applies the drive roots kept in one mutex-guarded map.
// CreateFileW then wraps the opened stream in a FileObject in the shared handle table, and
// ReadFile, WriteFile and GetFileSize look it up there by type. A search works the same way with a
// FindObject: FindFirstFileExW fills it and delivers the first match, FindNextFileW steps through
// the rest, and FindClose ends it. Failures are reported through the last error together with
// FALSE or the call's invalid value.
class FileObject : public kelo::win32::detail::KernelObject {
public:
    // Takes over the stream, which must not be null because the destructor passes it to fclose
    // unchecked.
    explicit FileObject(std::FILE* file) : file_(file) {}
    ~FileObject() override { std::fclose(file_); }
    std::FILE* Get() const { return file_; }

private:
    std::FILE* file_;
};

// A folder search: the matching names, read once when the search starts.
class FindObject : public kelo::win32::detail::KernelObject {
public:
    std::vector<std::wstring> names;
    // Runs parallel to names: the same index describes the same entry in both.
    std::vector<struct stat> infos;
    // Index of the entry FindNextFileW delivers next; FindFirstFileExW sets it to 1 after handing
    // out entry 0.
    size_t next = 0;
};

// Keys are upper-case letters; hold the lock for every access to the map.
struct DriveRoots {
    std::mutex lock;
    std::map<wchar_t, std::string> roots;
};

DriveRoots& Roots()
{
    // Built on first use, so a call made during static initialisation elsewhere still finds a
    // constructed map.
    static DriveRoots roots;
    return roots;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    // The first call only measures and the second fills the buffer. A measurement of zero or less
    // gives an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    }
    return out;
}

// Pass errno straight from the failing call, before another library call can overwrite it.
DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    default:
        return ERROR_GEN_FAILURE;
    }
}

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    }
    return out;
}

// "*" any run, "?" any one character, letters without regard to case.
bool NameMatches(std::wstring_view pattern, std::wstring_view name)
{
    if (pattern.empty()) {
        return name.empty();
    }
    if (pattern.front() == L'*') {
        // Lets the star swallow 0, 1, 2 and so on up to all remaining characters. With "*.inf" and
        // "a.inf", skip 0 fails on '.' against 'a', and skip 1 leaves ".inf", which matches.
        for (size_t skip = 0; skip <= name.size(); ++skip) {
            if (NameMatches(pattern.substr(1), name.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    // Tested after the star case, so "*" still matches an empty remainder while "?" or a letter
    // needs a character.
    if (name.empty()) {
        return false;
    }
    const bool same = pattern.front() == L'?' || std::towlower(static_cast<wint_t>(pattern.front())) ==
                                                     std::towlower(static_cast<wint_t>(name.front()));
    return same && NameMatches(pattern.substr(1), name.substr(1));
}

// A strict ordering, as std::sort requires; names that differ only in case rank as equal.
bool LessIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
    });
}

DWORD AttributesOf(const struct stat& info)
{
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Only the owner's write bit counts. A folder without it gives 0x10 | 0x01 = 0x11.
    if ((info.st_mode & S_IWUSR) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

void FillFindData(const FindObject& search, size_t index, WIN32_FIND_DATAW* data)
{
    // The times, reserved fields and alternate name are not set below, so they reach the caller as
    // zero.
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = AttributesOf(search.infos[index]);
    const uint64_t size = static_cast<uint64_t>(search.infos[index].st_size);
    // A size of 0x140000000 (5 GiB) splits into high 1 and low 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    // The extra character is the terminator. It fits because the search dropped names of MAX_PATH
    // characters or more.
    std::wmemcpy(data->cFileName, search.names[index].c_str(), search.names[index].size() + 1);
}

} // namespace

namespace kelo::win32 {

bool IsAdministratorOnlyWritable(const std::wstring& win32Path)
{
    struct stat info {};
    if (win32Path.empty() || ::stat(HostPath(win32Path).c_str(), &info) != 0) {
        return false;
    }
    // Mode 0755 passes since 0755 & 022 is 0; 0775 leaves 020, the group's write bit, and fails.
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// With C mapped to "/srv/", "c:\a\b" becomes root "/srv" plus "/a/b", giving "/srv/a/b". With no
// root set for the drive the result is "/a/b".
std::string HostPath(const std::wstring& win32Path)
{
    std::wstring rest = win32Path;
    std::string root;
    if (rest.size() >= 2 && rest[1] == L':' && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'))) {
        // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, 'c' (0x63) into 'C'
        // (0x43), matching the key SetDriveRoot stores.
        const wchar_t drive = static_cast<wchar_t>(rest[0] & ~0x20);
        {
            DriveRoots& roots = Roots();
            // Held only while the root is copied; the conversion below works on local strings.
            std::lock_guard<std::mutex> guard(roots.lock);
            auto it = roots.roots.find(drive);
            root = it == roots.roots.end() ? std::string() : it->second;
        }
        rest.erase(0, 2);
        // The rest of the path brings its own separator, so trailing slashes go; a root of "/"
        // becomes empty.
        while (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
    }
    std::string path = ToUtf8(rest);
    // Working byte by byte is sound in UTF-8, where no byte of a multi-byte character equals a
    // backslash.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return root + path;
}

// The drive must be a letter, which is not checked here; a second call for the same letter
// replaces its root.
void SetDriveRoot(wchar_t drive, const std::string& root)
{
    DriveRoots& roots = Roots();
    std::lock_guard<std::mutex> guard(roots.lock);
    roots.roots[static_cast<wchar_t>(drive & ~0x20)] = root;
}

} // namespace kelo::win32

// The security and templateFile arguments are ignored, and shareMode and flagsAndAttributes matter
// only for device names.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must precede the path mapping, which would turn the device prefix into slashes.
    if (std::wstring_view(fileName).rfind(L"\\\\.\\", 0) == 0) {
        return kelo::win32::detail::OpenDevice(fileName + 4, desiredAccess, shareMode, flagsAndAttributes);
    }
    const std::string path = kelo::win32::HostPath(fileName);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // Checked up front because on some hosts fopen can open a folder for reading.
    if (exists && S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const char* mode = nullptr;
    switch (creationDisposition) {
    case OPEN_EXISTING:
        // Neither mode truncates, and both need the file to exist.
        mode = (desiredAccess & GENERIC_WRITE) != 0 ? "r+b" : "rb";
        break;
    case CREATE_ALWAYS:
        // Both modes empty an existing file; "w+b" additionally allows reading back.
        mode = (desiredAccess & GENERIC_READ) != 0 ? "w+b" : "wb";
        break;
    case CREATE_NEW:
        if (exists) {
            SetLastError(80); // ERROR_FILE_EXISTS
            return INVALID_HANDLE_VALUE;
        }
        mode = "w+b";
        break;
    case OPEN_ALWAYS:
        mode = exists ? "r+b" : "w+b";
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (creationDisposition == OPEN_EXISTING && !exists) {
        // errno still comes from the stat above; keep library calls out of the path between them.
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return kelo::win32::detail::InsertHandle(std::make_shared<FileObject>(file));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped)
{
    auto object = kelo::win32::detail::LookupHandleAs<FileObject>(file);
    if (object == nullptr || overlapped != nullptr) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (buffer == nullptr && bytesToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A zero-byte read skips fread, so a null buffer is accepted in that case.
    const size_t n = bytesToRead == 0 ? 0 : std::fread(buffer, 1, bytesToRead, object->Get());
    if (bytesRead != nullptr) {
        *bytesRead = static_cast<DWORD>(n);
    }
    // A short count alone may just be the end of the file; ferror tells a real failure apart.
    if (n < bytesToRead && std::ferror(object->Get())) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE; // a short count at the end of the file is success, as on the platform
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped)
{
    auto object = kelo::win32::detail::LookupHandleAs<FileObject>(file);
    if (object == nullptr || overlapped != nullptr || (buffer == nullptr && bytesToWrite != 0)) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t n = bytesToWrite == 0 ? 0 : std::fwrite(buffer, 1, bytesToWrite, object->Get());
    // Moves the data out of the stdio buffer so that the fstat in GetFileSize can count it, and
    // lets a read follow on the same stream.
    std::fflush(object->Get());
    if (bytesWritten != nullptr) {
        *bytesWritten = static_cast<DWORD>(n);
    }
    if (n != bytesToWrite) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh)
{
    auto object = kelo::win32::detail::LookupHandleAs<FileObject>(file);
    struct stat info {};
    if (object == nullptr || ::fstat(fileno(object->Get()), &info) != 0) {
        SetLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_GEN_FAILURE);
        return INVALID_FILE_SIZE;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Without this pointer the caller receives only the low 32 bits of the size.
    if (fileSizeHigh != nullptr) {
        *fileSizeHigh = static_cast<DWORD>(size >> 32);
    }
    SetLastError(ERROR_SUCCESS); // a size whose low part is all ones is told apart by the last error
    return static_cast<DWORD>(size);
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info {};
    // Folders are accepted here, unlike in CreateFileW.
    if (::stat(kelo::win32::HostPath(fileName).c_str(), &info) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(info);
}

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS infoLevel, void* findData, FINDEX_SEARCH_OPS searchOp,
                        void* searchFilter, DWORD additionalFlags)
{
    if (pattern == nullptr || findData == nullptr || infoLevel != FindExInfoStandard ||
        searchOp != FindExSearchNameMatch || searchFilter != nullptr || additionalFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring_view text(pattern);
    const size_t slash = text.find_last_of(L"\\/");
    // Keeps the trailing separator: "C:\*" gives folder "C:\" and pattern "*". Without it the
    // folder would be "C:", which maps to an empty host path when no root is set.
    const std::wstring folder(slash == std::wstring_view::npos ? std::wstring_view() : text.substr(0, slash + 1));
    const std::wstring_view namePattern = slash == std::wstring_view::npos ? text : text.substr(slash + 1);
    const std::string hostFolder = folder.empty() ? std::string(".") : kelo::win32::HostPath(folder);
    DIR* dir = ::opendir(hostFolder.c_str());
    if (dir == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<FindObject>();
    std::vector<std::pair<std::wstring, struct stat>> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::wstring name = FromUtf8(entry->d_name);
        struct stat info {};
        // The length limit protects the fixed cFileName array. stat comes last, so it runs only
        // for matching names, and an entry it cannot read is left out.
        if (name == L"." || name == L".." || name.size() >= MAX_PATH || !NameMatches(namePattern, name) ||
            ::stat((hostFolder + "/" + entry->d_name).c_str(), &info) != 0) {
            continue;
        }
        // Name and stat data stay paired until after the sort, then are split into the two
        // parallel vectors.
        found.emplace_back(name, info);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return LessIgnoringCase(a.first, b.first); });
    for (auto& [name, info] : found) {
        search->names.push_back(name);
        search->infos.push_back(info);
    }
    // A search without matches fails here, before a handle exists, so the caller has nothing to
    // close.
    if (search->names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    FillFindData(*search, 0, static_cast<WIN32_FIND_DATAW*>(findData));
    search->next = 1;
    SetLastError(ERROR_SUCCESS);
    return kelo::win32::detail::InsertHandle(search);
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* findData)
{
    auto search = kelo::win32::detail::LookupHandleAs<FindObject>(handle);
    if (search == nullptr || findData == nullptr) {
        SetLastError(search == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Stays true once the end is reached, so further calls keep giving ERROR_NO_MORE_FILES.
    if (search->next >= search->names.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    FillFindData(*search, search->next++, findData);
    return TRUE;
}

BOOL FindClose(HANDLE handle)
{
    // The typed lookup comes first so that a handle which is not a search is refused rather than
    // closed.
    if (kelo::win32::detail::LookupHandleAs<FindObject>(handle) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}
