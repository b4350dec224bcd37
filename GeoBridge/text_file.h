// One table's text, read whole from a file or from a resource of a module, decoded to UTF-16 and handed
// out line by line.
#pragma once

#include <cstdint>
#include <string>

#include <kelo_win32_types.h>

namespace geobridge {

class cDB2TextFile {
public:
    static constexpr uint32_t kMaxFileSize = 8u * 1024u * 1024u;

    explicit cDB2TextFile(const std::wstring& fileName);
    cDB2TextFile(HMODULE module, const wchar_t* resourceType, uint16_t resourceId);
    virtual ~cDB2TextFile() = default;

    virtual bool IsReady() const { return status_ == 0; }
    uint32_t GetStatus() const { return status_; }   // a Win32 error number; 0 when ready
    const std::wstring& GetText() const { return text_; }

    // The next line without its LF and one CR before it; false when no line is left.
    bool ReadLine(std::wstring& line);

private:
    void Decode(const uint8_t* data, uint32_t size);

    std::wstring text_;
    size_t cursor_ = 0;
    uint32_t status_ = ERROR_FILE_NOT_FOUND;
    std::wstring fileName_;
};

} // namespace geobridge
