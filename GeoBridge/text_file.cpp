// Reading table texts from files and resources, with the byte-order-mark rules of the tables.
#include "text_file.h"

#include <memory>
#include <new>
#include <vector>

#include <kelo_win32.h>

namespace geobridge {
namespace {

// The limit bears on the stored copy of the name; the open in the constructor uses the name at its
// full length.
constexpr size_t kMaxNameLength = 520;

// Ties the handle to the constructor's scope, so the early returns for size, memory and read
// failures close it as well.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { CloseHandle(handle); }
};

} // namespace

// Reads the whole file into memory and leaves the choice of encoding to Decode. A failure on the
// way puts a Win32 error into status_ and returns with text_ still empty.
cDB2TextFile::cDB2TextFile(const std::wstring& fileName) : fileName_(fileName.substr(0, kMaxNameLength))
{
    // status_ keeps its initial ERROR_FILE_NOT_FOUND here, so an empty name counts as a missing
    // file.
    if (fileName.empty()) {
        return;
    }
    HANDLE file = CreateFileW(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        status_ = GetLastError();
        return;
    }
    HandleCloser closer{file};
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    // INVALID_FILE_SIZE could also be the low half of a real size, so the last error tells the two
    // apart. A nonzero high half means at least 4 GiB. A file of exactly kMaxFileSize bytes is
    // still accepted.
    if ((low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) || high != 0 || low > kMaxFileSize) {
        status_ = ERROR_GEN_FAILURE;
        return;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(low);
    } catch (const std::bad_alloc&) {
        status_ = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    DWORD read = 0;
    // An empty file skips the read and still goes through Decode, which makes it a ready, empty
    // text.
    if (low != 0 && (!ReadFile(file, bytes.data(), low, &read, nullptr) || read != low)) {
        // A short read that reports success has no error of its own; taking its 0 as the status
        // would make the object look ready.
        status_ = read != low && GetLastError() == ERROR_SUCCESS ? ERROR_GEN_FAILURE : GetLastError();
        return;
    }
    Decode(bytes.data(), low);
}

// The resource bytes are decoded in place from the loaded module, so there is no buffer to read
// into and nothing to free.
cDB2TextFile::cDB2TextFile(HMODULE module, const wchar_t* resourceType, uint16_t resourceId)
{
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(resourceId), resourceType);
    if (resource == nullptr) {
        status_ = GetLastError();
        return;
    }
    const DWORD size = SizeofResource(module, resource);
    if (size == 0) {
        status_ = ERROR_RESOURCE_DATA_NOT_FOUND; // an empty table resource is not ready
        return;
    }
    // Cleared so that an old error is not taken for one of the two calls below; if they set none,
    // the fallback status is used.
    SetLastError(ERROR_SUCCESS);
    HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
    if (data == nullptr) {
        status_ = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_RESOURCE_DATA_NOT_FOUND;
        return;
    }
    Decode(static_cast<const uint8_t*>(data), size);
}

// The first bytes choose the encoding: FF FE or FE FF with an even size is UTF-16, everything else
// is 8-bit text. So an odd size goes to the 8-bit branch even with a UTF-16 mark.
void cDB2TextFile::Decode(const uint8_t* data, uint32_t size)
{
    const bool even = size != 0 && size % 2 == 0;
    if (even && data[0] == 0xFF && data[1] == 0xFE) {
        text_.reserve((size - 2) / 2);
        for (uint32_t i = 2; i + 1 < size; i += 2) {
            // Low byte first: 41 00 gives 0x0041, the letter A.
            text_.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
        }
    } else if (even && data[0] == 0xFE && data[1] == 0xFF) {
        std::unique_ptr<uint8_t[]> swapped(new (std::nothrow) uint8_t[size]);
        if (swapped == nullptr) {
            status_ = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        // The mark is swapped along with the text, so the loop after this one starts at 2 to pass
        // over it. The bytes 00 41 become 41 00.
        for (uint32_t i = 0; i + 1 < size; i += 2) {
            swapped[i] = data[i + 1];
            swapped[i + 1] = data[i];
        }
        text_.reserve((size - 2) / 2);
        for (uint32_t i = 2; i + 1 < size; i += 2) {
            text_.push_back(static_cast<wchar_t>(swapped[i] | (swapped[i + 1] << 8)));
        }
    } else if (size != 0) {
        // A UTF-8 byte-order mark (as editors save a table) says the rest is UTF-8; it is no part of the
        // first row. Other 8-bit text is in the thread's ANSI code page.
        const bool utf8 = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
        const UINT codePage = utf8 ? CP_UTF8 : CP_THREAD_ACP;
        const char* const bytes = reinterpret_cast<const char*>(data) + (utf8 ? 3 : 0);
        const int length = static_cast<int>(size - (utf8 ? 3 : 0));
        // With no output buffer the call returns the number of wide characters needed. A file
        // holding just the UTF-8 mark has length 0, which the call would refuse, so it is left out
        // and the text is empty.
        const int n = length == 0 ? 0 : MultiByteToWideChar(codePage, 0, bytes, length, nullptr, 0);
        if (length != 0 && n <= 0) {
            status_ = GetLastError();
            return;
        }
        text_.assign(static_cast<size_t>(n), L'\0');
        if (n != 0) {
            MultiByteToWideChar(codePage, 0, bytes, length, text_.data(), n);
        }
    }
    status_ = 0;
}

// For "a\r\nb" the first call finds the LF at 2, drops the CR, returns "a" and moves the cursor to
// 3; the second returns "b" and the third false. A blank line returns true with an empty string,
// and an LF at the very end adds no further line.
bool cDB2TextFile::ReadLine(std::wstring& line)
{
    if (cursor_ >= text_.size()) {
        return false;
    }
    const size_t lf = text_.find(L'\n', cursor_);
    const size_t stop = lf == std::wstring::npos ? text_.size() : lf;
    size_t length = stop - cursor_;
    // The length test keeps a blank line from looking at the character before the cursor.
    if (length != 0 && text_[cursor_ + length - 1] == L'\r') {
        --length;
    }
    line.assign(text_, cursor_, length);
    cursor_ = lf == std::wstring::npos ? text_.size() : lf + 1;
    return true;
}

} // namespace geobridge
