// Packing the NMEA-reporting request, parsing an Event Report indication and parsing a profile list,
// each through the table-driven codec beside a hand-written encoding or decoding of the same bytes in the
// same run, so the cost of the tables against the hand-written limit shows as the "ratio" counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <kelo_win32_string.h>

#include "data_parser.h"
#include "hcp_core.h"
#include "hcpdb_resources.h"
#include "ratio.h"
#include "runs.h"
#include "service_message.h"
#include "text_utils.h"

using namespace geobridge;

namespace {

cCoreDatabase& Database()
{
    static cCoreDatabase* db = [] {
        auto* d = new cCoreDatabase;
        d->LoadFromResources(GetLibraryModule(), kHcpdbResourceType);
        return d;
    }();
    return *db;
}

const char kSentence[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

std::vector<uint8_t> EventReport()
{
    const size_t n = sizeof kSentence; // with its terminator
    std::vector<uint8_t> bytes = {0x04, 0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(n + 3), 0x00, 0x10,
                                  static_cast<uint8_t>(n), 0x00};
    for (size_t i = 0; i < n; ++i) {
        bytes.push_back(static_cast<uint8_t>(kSentence[i]));
    }
    return bytes;
}

// Text of ANSI bytes as the codec converts it.
std::wstring AnsiText(const uint8_t* bytes, int n)
{
    std::wstring text(static_cast<size_t>(n), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<const char*>(bytes), n, text.data(), n);
    }
    return text;
}

} // namespace

static void BM_PackNmeaRequest(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    sTlvInput input;
    input.key = {48, 1, 16};
    input.isText = true;
    input.text = L"1";
    const std::vector<sTlvInput> inputs{input};
    auto tables = [&] {
        sProtocolBuffer message = PackServiceMessage(db, inputs);
        benchmark::DoNotOptimize(message.GetData());
        return message.IsValid();
    };
    auto byHand = [] {
        const uint8_t tlv[] = {0x10, 0x01, 0x00, 0x01};
        sProtocolBuffer message = BuildServiceMessage(6, 1, false, false, tlv, sizeof tlv);
        benchmark::DoNotOptimize(message.GetData());
        return message.IsValid();
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_PackNmeaRequest)->Apply(kelo_bench::WithRange);

namespace {

// A record as the codec makes one, for the hand-written parses.
void AddRecord(std::vector<sParsedField>& records, const sDB2Field& row, uint32_t start, uint64_t value,
               std::wstring text, std::wstring name)
{
    sParsedField& record = records.emplace_back();
    record.field = row;
    record.start = start;
    record.value = value;
    record.valueText = std::move(text);
    record.name = std::move(name);
    record.decoded = true;
}

// Every member of every record equal: checked once before timing, so both sides build the same.
bool SameRecords(const std::vector<sParsedField>& a, const std::vector<sParsedField>& b)
{
    auto same = [](const sParsedField& x, const sParsedField& y) {
        return x.field.id == y.field.id && x.field.bitSize == y.field.bitSize && x.field.kind == y.field.kind &&
               x.field.typeOrEnum == y.field.typeOrEnum && x.field.hexDisplay == y.field.hexDisplay &&
               x.field.reservedFlag == y.field.reservedFlag && x.field.reservedInt == y.field.reservedInt &&
               x.field.name == y.field.name && x.start == y.start && x.value == y.value &&
               x.valueText == y.valueText && x.name == y.name && x.decoded == y.decoded;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The lean index the codec builds, by hand: a service message's header checked against its size, every TLV's
// offset by type, each TLV bounded by the message. No map, no allocation.
struct TlvIndexByHand {
    uint8_t types[32];
    uint32_t offsets[32];
    int count = 0;

    bool Build(const uint8_t* data, uint32_t size)
    {
        constexpr uint32_t kHeader = 7;
        if (size < kHeader || uint32_t(data[5] | (data[6] << 8)) != size - kHeader) {
            return false;
        }
        for (uint32_t at = kHeader; at < size;) {
            if (size - at < 3 || count == 32) {
                return false;
            }
            const uint32_t length = uint32_t(data[at + 1] | (data[at + 2] << 8));
            if (size - at - 3 < length) {
                return false;
            }
            types[count] = data[at];
            offsets[count++] = at;
            at += 3 + length;
        }
        return true;
    }
    const uint8_t* Find(const uint8_t* data, uint8_t type) const
    {
        for (int i = 0; i < count; i++) {
            if (types[i] == type) {
                return data + offsets[i];
            }
        }
        return nullptr;
    }
};

// The Event Report's one field as the tables give it: the bit size is the string's, set when it is read.
const sDB2Field kNmeaSentence{56003, 0, kKindPlain, kTypeAnsi, false, false, -1, L"NMEA Sentence"};

// By hand: index the message as the codec does and find TLV 0x10 of message 1; its text runs up to the
// terminator, which the string's bits include.
const uint8_t* FindEventReportSentence(const sProtocolBuffer& message, uint32_t& length)
{
    const uint8_t* data = message.GetData();
    TlvIndexByHand index;
    if (!message.IsValid() || !index.Build(data, message.GetSize()) || (data[3] | (data[4] << 8)) != 1) {
        return nullptr;
    }
    const uint8_t* tlv = index.Find(data, 0x10);
    if (tlv == nullptr) {
        return nullptr;
    }
    length = static_cast<uint32_t>(tlv[1] | (tlv[2] << 8));
    return tlv + 3;
}

// The same record the codec gives: the field row, start bit, value, value text and, when `named`, the name (a
// parse without naming leaves it empty).
bool ParseEventReportByHand(const sProtocolBuffer& message, std::vector<sParsedField>& records, bool named = true)
{
    uint32_t length = 0;
    const uint8_t* text = FindEventReportSentence(message, length);
    if (text == nullptr) {
        return false;
    }
    const size_t n = strnlen(reinterpret_cast<const char*>(text), length);
    records.reserve(1);
    AddRecord(records, kNmeaSentence, 0, 0, AnsiText(text, static_cast<int>(n)), named ? kNmeaSentence.name : L"");
    records.back().field.bitSize = 8u * static_cast<uint32_t>(n < length ? n + 1 : n);
    return true;
}

// The codec's records of the Event Report's sentence TLV, looked up as a caller finds it.
template <class OnRecords>
bool ParseEventReportByTables(cCoreDatabase& db, const sProtocolBuffer& message, OnRecords&& onRecords)
{
    const EntityKey kEventReport{50, 1, 16};
    for (const auto& record : ParseServiceMessage(message)) {
        if (record.key == kEventReport) {
            cDataParser parser(db, message, record.key, record.data, record.length);
            return parser.ReadAllFields() && onRecords(parser.GetFields());
        }
    }
    return false;
}

sProtocolBuffer EventReportMessage()
{
    const std::vector<uint8_t> bytes = EventReport();
    return sProtocolBuffer(new sSharedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), 23));
}

} // namespace

// The codec's record beside the same record built by hand.
static void BM_ParseEventReport(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const sProtocolBuffer message = EventReportMessage();
    {
        std::vector<sParsedField> records;
        if (!ParseEventReportByHand(message, records) ||
            !ParseEventReportByTables(db, message, [&](const auto& fields) { return SameRecords(fields, records); }) ||
            records[0].valueText.size() != sizeof kSentence - 1) {
            state.SkipWithError("the hand-written parse differs from the codec's");
            return;
        }
    }
    auto tables = [&] {
        return ParseEventReportByTables(db, message, [](const std::vector<sParsedField>& fields) {
            benchmark::DoNotOptimize(fields.data());
            return fields.size() == 1 && fields[0].valueText.size() == sizeof kSentence - 1;
        });
    };
    auto byHand = [&] {
        std::vector<sParsedField> records;
        const bool ok = ParseEventReportByHand(message, records);
        benchmark::DoNotOptimize(records.data());
        return ok && records[0].valueText.size() == sizeof kSentence - 1;
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_ParseEventReport)->Apply(kelo_bench::WithRange);

// As the bridge decodes each Event Report it delivers: the message's TLVs listed, the sentence TLV's fields read
// without formatting or naming and the list handed out; beside the same record built by hand (unnamed, as
// the bridge's is) and handed out. The form above
// (the codec's own lookup, its records formatted and named, looked at in place) is kept beside it.
static void BM_ParseEventReportAsTheBridgeDoes(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const sProtocolBuffer message = EventReportMessage();
    const EntityKey kNmeaSentence{50, 1, 16};
    auto asTheBridge = [&] {
        return cKeloHCPCore::ParseTlvFields(db, message, ParseServiceMessage(message), kNmeaSentence);
    };
    {
        std::vector<sParsedField> records;
        if (!ParseEventReportByHand(message, records, false) || !SameRecords(asTheBridge(), records) ||
            records[0].valueText.size() != sizeof kSentence - 1) {
            state.SkipWithError("the hand-written parse differs from the bridge's");
            return;
        }
    }
    auto tables = [&] {
        const std::vector<sParsedField> fields = asTheBridge();
        benchmark::DoNotOptimize(fields.data());
        return fields.size() == 1 && fields[0].valueText.size() == sizeof kSentence - 1;
    };
    auto byHand = [&] {
        std::vector<sParsedField> records;
        const bool ok = ParseEventReportByHand(message, records, false);
        benchmark::DoNotOptimize(records.data());
        return ok && records[0].valueText.size() == sizeof kSentence - 1;
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_ParseEventReportAsTheBridgeDoes)->Apply(kelo_bench::WithRange);

namespace {

// The sentence's text alone, converted by hand: no record, no list.
bool SentenceTextByHand(const sProtocolBuffer& message)
{
    std::wstring sentence;
    uint32_t length = 0;
    if (const uint8_t* text = FindEventReportSentence(message, length)) {
        const int n = static_cast<int>(strnlen(reinterpret_cast<const char*>(text), length));
        sentence = AnsiText(text, n);
    }
    benchmark::DoNotOptimize(sentence.data());
    return sentence.size() == sizeof kSentence - 1;
}

} // namespace

// The codec's record beside the sentence's text alone. Its ratio is the one above times the next one's: what
// the record itself costs (the list and the row's and the occurrence's names beside the text) is the codec's
// share here.
static void BM_ParseEventReportTextOnly(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const sProtocolBuffer message = EventReportMessage();
    auto tables = [&] {
        return ParseEventReportByTables(db, message, [](const std::vector<sParsedField>& fields) {
            benchmark::DoNotOptimize(fields.data());
            return fields.size() == 1 && fields[0].valueText.size() == sizeof kSentence - 1;
        });
    };
    kelo_bench::RunBesideBaseline(state, tables, [&] { return SentenceTextByHand(message); });
}
BENCHMARK(BM_ParseEventReportTextOnly)->Apply(kelo_bench::WithRange);

// The record by hand beside the text alone by hand: the least a parse that gives the record pays over one
// that gives the text.
static void BM_EventReportRecordOverTextByHand(benchmark::State& state)
{
    const sProtocolBuffer message = EventReportMessage();
    auto record = [&] {
        std::vector<sParsedField> records;
        const bool ok = ParseEventReportByHand(message, records);
        benchmark::DoNotOptimize(records.data());
        return ok && records[0].valueText.size() == sizeof kSentence - 1;
    };
    kelo_bench::RunBesideBaseline(state, record, [&] { return SentenceTextByHand(message); });
}
BENCHMARK(BM_EventReportRecordOverTextByHand)->Apply(kelo_bench::WithRange);

namespace {

// A response with an array of structs: the profile list, two profiles. By hand: the same records the
// codec gives (the field row, start bit, value, value text and element name of every field occurrence),
// the layout written out: the count, then per profile its type (named by its enumeration), index, name
// length and name, bounded by the payload. The two lists are compared once before timing.
const sDB2Field kNumberOfProfiles{50152, 8, kKindPlain, kTypeUInt8, false, false, -1, L"Number Of Profiles"};
const sDB2Field kProfileType{50132, 8, kKindEnum, 50004, false, false, -1, L"Profile Type"};
const sDB2Field kProfileIndex{50126, 8, kKindPlain, kTypeUInt8, false, false, -1, L"Profile Index"};
const sDB2Field kProfileNameLength{50153, 8, kKindPlain, kTypeUInt8, false, false, -1, L"Profile Name Length"};
const sDB2Field kProfileName{50154, 8, kKindPlain, kTypeFixedAnsi, false, false, -1, L"Profile Name"};

std::wstring ProfileTypeText(uint8_t type)
{
    switch (type) {
    case 0:
        return L"3GPP";
    case 1:
        return L"3GPP2";
    default:
        return DecimalText(type, false);
    }
}

// "Profile[i]." and the field's name, in one allocation.
std::wstring ProfileFieldName(uint8_t i, const std::wstring& field)
{
    const std::wstring index = DecimalText(i, false);
    std::wstring name;
    name.reserve(10 + index.size() + field.size());
    name.append(L"Profile[").append(index).append(L"].").append(field);
    return name;
}

bool ParseProfileListByHand(const std::vector<uint8_t>& payload, std::vector<sParsedField>& records)
{
    const uint8_t* p = payload.data();
    const uint8_t* end = p + payload.size();
    if (p == end) {
        return false;
    }
    const uint8_t count = *p++;
    records.reserve(1 + 4 * size_t{count});
    AddRecord(records, kNumberOfProfiles, 0, count, DecimalText(count, false), kNumberOfProfiles.name);
    for (uint8_t i = 0; i < count; ++i) {
        if (end - p < 3 || end - p - 3 < p[2]) {
            return false;
        }
        const uint32_t at = static_cast<uint32_t>(p - payload.data()) * 8;
        const uint8_t length = p[2];
        AddRecord(records, kProfileType, at, p[0], ProfileTypeText(p[0]), ProfileFieldName(i, kProfileType.name));
        AddRecord(records, kProfileIndex, at + 8, p[1], DecimalText(p[1], false), ProfileFieldName(i, kProfileIndex.name));
        AddRecord(records, kProfileNameLength, at + 16, length, DecimalText(length, false),
                  ProfileFieldName(i, kProfileNameLength.name));
        const size_t n = strnlen(reinterpret_cast<const char*>(p + 3), length);
        AddRecord(records, kProfileName, at + 24, 0, AnsiText(p + 3, static_cast<int>(n)),
                  ProfileFieldName(i, kProfileName.name));
        records.back().field.bitSize = 8u * length;
        p += 3 + length;
    }
    return true;
}

} // namespace

static void BM_ParseProfileList(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const std::vector<uint8_t> payload = {2, 0, 1, 8, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 1, 2, 3, 'w', 'a', 'p'};
    const uint8_t header[] = {0x02, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00};
    sProtocolBuffer message(new sSharedBuffer(header, sizeof header, 13));
    {
        cDataParser parser(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
        std::vector<sParsedField> records;
        if (!parser.ReadAllFields() || !ParseProfileListByHand(payload, records) ||
            !SameRecords(parser.GetFields(), records)) {
            state.SkipWithError("the hand-written parse differs from the codec's");
            return;
        }
    }
    auto tables = [&] {
        cDataParser parser(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
        const bool ok = parser.ReadAllFields();
        benchmark::DoNotOptimize(parser.GetFields().data());
        return ok;
    };
    auto byHand = [&] {
        std::vector<sParsedField> records;
        const bool ok = ParseProfileListByHand(payload, records);
        benchmark::DoNotOptimize(records.data());
        return ok;
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_ParseProfileList)->Apply(kelo_bench::WithRange);
