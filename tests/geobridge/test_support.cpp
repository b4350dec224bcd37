// Fixtures shared by the protocol-database tests.
#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "text_utils.h"

namespace geobridge::test {

// Prepares the inputs the tests read. A cScratchFolder makes a unique directory, Write puts files
// into it, and the destructor deletes it with its contents. WriteTables turns each list of lines
// into one table file there, while MakeMessage and Bytes carry byte vectors into and out of
// protocol buffers.
cScratchFolder::cScratchFolder()
{
    // mkdtemp replaces the X's in place, so this must be a writable array, and path_ is taken from
    // it only after the call.
    char pattern[] = "/tmp/geobridge_test_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

cScratchFolder::~cScratchFolder()
{
    // The overload with an error code reports a failed removal without throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::wstring cScratchFolder::WidePath() const
{
    return Utf8ToWide(path_);
}

void cScratchFolder::Write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        // The last line gets its CR LF too; an empty list gives an empty text.
        text += line + "\r\n";
    }
    return text;
}

void WriteTables(const cScratchFolder& folder, const sTables& tables)
{
    folder.Write("Field.txt", JoinLines(tables.field));
    folder.Write("Struct.txt", JoinLines(tables.structs));
    folder.Write("Entity.txt", JoinLines(tables.entity));
    folder.Write("Enum.txt", JoinLines(tables.enums));
    folder.Write("EnumEntry.txt", JoinLines(tables.enumEntry));
}

std::wstring DeliveredTableFolder()
{
    return Utf8ToWide(GEOBRIDGE_TABLE_DIR);
}

sProtocolBuffer MakeMessage(const std::vector<uint8_t>& bytes, int32_t protocolType)
{
    return sProtocolBuffer(new sSharedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), protocolType));
}

std::vector<uint8_t> Bytes(const sProtocolBuffer& buffer)
{
    // An invalid buffer reads as no bytes, the same result as a valid buffer of size 0.
    if (!buffer.IsValid()) {
        return {};
    }
    return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

} // namespace geobridge::test
