// Packing the NMEA-reporting request, parsing an Event Report indication and parsing a profile list,
// each through the table-driven codec beside a hand-written encoding or decoding of the same bytes in the
// same run, so the cost of the tables against the hand-written limit shows as the "ratio" counter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <kelo_win32_string.h>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "ratio.h"
#include "service_message.h"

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
BENCHMARK(BM_PackNmeaRequest);

// By hand: validate the message, find TLV 0x10, convert its text up to the terminator.
static void BM_ParseEventReport(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const std::vector<uint8_t> bytes = EventReport();
    sProtocolBuffer message(new sSharedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), 23));
    const EntityKey kEventReport{50, 1, 16};
    auto tables = [&] {
        std::wstring sentence;
        for (const auto& record : ParseServiceMessage(message)) {
            if (record.key == kEventReport) {
                cDataParser parser(db, message, record.key, record.data, record.length);
                if (parser.ReadAllFields() && !parser.GetFields().empty()) {
                    sentence = parser.GetFields()[0].valueText;
                }
            }
        }
        benchmark::DoNotOptimize(sentence.data());
        return !sentence.empty();
    };
    auto byHand = [&] {
        std::wstring sentence;
        sHCPServiceBuffer view(message.GetBuffer());
        if (view.IsValid() && view.GetMessageId() == 1) {
            const auto& map = view.GetTlvMap();
            auto it = map.find(0x10);
            if (it != map.end()) {
                const uint8_t* tlv = view.GetData() + it->second;
                const int length = tlv[1] | (tlv[2] << 8);
                const char* text = reinterpret_cast<const char*>(tlv + 3);
                const int n = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
                sentence = AnsiText(tlv + 3, n);
            }
        }
        benchmark::DoNotOptimize(sentence.data());
        return !sentence.empty();
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_ParseEventReport);

// A response with an array of structs: the profile list, two profiles. By hand: the count, then per profile
// its type, index, name length and name, bounded by the payload.
static void BM_ParseProfileList(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const std::vector<uint8_t> payload = {2, 0, 1, 8, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 1, 2, 3, 'w', 'a', 'p'};
    const uint8_t header[] = {0x02, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00};
    sProtocolBuffer message(new sSharedBuffer(header, sizeof header, 13));
    auto tables = [&] {
        cDataParser parser(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
        const bool ok = parser.ReadAllFields();
        benchmark::DoNotOptimize(parser.GetFields().data());
        return ok;
    };
    struct sProfile {
        uint8_t type;
        uint8_t index;
        std::wstring name;
    };
    auto byHand = [&] {
        std::vector<sProfile> profiles;
        const uint8_t* p = payload.data();
        const uint8_t* end = p + payload.size();
        if (p == end) {
            return false;
        }
        const uint8_t count = *p++;
        for (uint8_t i = 0; i < count; ++i) {
            if (end - p < 3 || end - p - 3 < p[2]) {
                return false;
            }
            profiles.push_back(sProfile{p[0], p[1], AnsiText(p + 3, p[2])});
            p += 3 + p[2];
        }
        benchmark::DoNotOptimize(profiles.data());
        return profiles.size() == 2;
    };
    kelo_bench::RunBesideBaseline(state, tables, byHand);
}
BENCHMARK(BM_ParseProfileList);
