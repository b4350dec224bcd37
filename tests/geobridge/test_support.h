// Fixtures of the protocol-database tests: a capturing message sink, scratch folders, and databases
// loaded from table texts written out for one test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_database.h"
#include "protocol_buffer.h"

namespace geobridge::test {

struct sLogged {
    std::wstring text;
    uint32_t level;
    bool operator==(const sLogged& other) const { return text == other.text && level == other.level; }
};

class cCapturingLog : public cDB2StatusLog {
public:
    void Log(const std::wstring& text, uint32_t level) override { messages.push_back({text, level}); }
    void Log(const wchar_t* text, uint32_t level) override { messages.push_back({text == nullptr ? L"" : text, level}); }
    std::vector<sLogged> messages;
};

// A folder under /tmp removed (with its files) at the end of the scope.
class cScratchFolder {
public:
    cScratchFolder();
    ~cScratchFolder();
    cScratchFolder(const cScratchFolder&) = delete;
    cScratchFolder& operator=(const cScratchFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::wstring WidePath() const;
    // Writes `bytes` as the file `name` of the folder.
    void Write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// The five table texts of a test database; lines are joined with CR LF.
struct sTables {
    std::vector<std::string> field, structs, entity, enums, enumEntry;
};

std::string JoinLines(const std::vector<std::string>& lines);
void WriteTables(const cScratchFolder& folder, const sTables& tables);

// The delivered table folder of the source tree.
std::wstring DeliveredTableFolder();

// A message buffer of `bytes` with a protocol type, as the receive path builds it.
sProtocolBuffer MakeMessage(const std::vector<uint8_t>& bytes, int32_t protocolType);
std::vector<uint8_t> Bytes(const sProtocolBuffer& buffer);

} // namespace geobridge::test
