// Packing the NMEA-reporting request and parsing an Event Report indication per second, through the
// table-driven codec and by hand, so the cost of the tables against the hand-written limit shows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <kelo_win32_string.h>

#include "data_parser.h"
#include "hcpdb_resources.h"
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

} // namespace

static void BM_PackNmeaRequest_Tables(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    sTlvInput input;
    input.key = {48, 1, 16};
    input.isText = true;
    input.text = L"1";
    const std::vector<sTlvInput> inputs{input};
    for (auto _ : state) {
        sProtocolBuffer message = PackServiceMessage(db, inputs);
        benchmark::DoNotOptimize(message.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackNmeaRequest_Tables);

static void BM_PackNmeaRequest_ByHand(benchmark::State& state)
{
    for (auto _ : state) {
        const uint8_t tlv[] = {0x10, 0x01, 0x00, 0x01};
        sProtocolBuffer message = BuildServiceMessage(6, 1, false, false, tlv, sizeof tlv);
        benchmark::DoNotOptimize(message.GetData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackNmeaRequest_ByHand);

static void BM_ParseEventReport_Tables(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const std::vector<uint8_t> bytes = EventReport();
    sProtocolBuffer message(new sSharedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), 23));
    for (auto _ : state) {
        std::wstring sentence;
        for (const auto& record : ParseServiceMessage(message)) {
            if (record.key == EntityKey{50, 1, 16}) {
                cDataParser parser(db, message, record.key, record.data, record.length);
                if (parser.ReadAllFields() && !parser.GetFields().empty()) {
                    sentence = parser.GetFields()[0].valueText;
                }
            }
        }
        benchmark::DoNotOptimize(sentence.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEventReport_Tables);

// The same work by hand: validate the message, find TLV 0x10, convert its text up to the terminator.
static void BM_ParseEventReport_ByHand(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = EventReport();
    sProtocolBuffer message(new sSharedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), 23));
    for (auto _ : state) {
        std::wstring sentence;
        sHCPServiceBuffer view(message.GetBuffer());
        if (view.IsValid() && view.GetMessageId() == 1) {
            const auto map = view.GetTlvMap();
            auto it = map.find(0x10);
            if (it != map.end()) {
                const uint8_t* tlv = view.GetData() + it->second;
                const int length = tlv[1] | (tlv[2] << 8);
                const char* text = reinterpret_cast<const char*>(tlv + 3);
                const int n = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
                sentence.resize(static_cast<size_t>(n));
                if (n > 0) {
                    MultiByteToWideChar(CP_THREAD_ACP, 0, text, n, sentence.data(), n);
                }
            }
        }
        benchmark::DoNotOptimize(sentence.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEventReport_ByHand);

// A response with an array of structs: the profile list, two profiles.
static void BM_ParseProfileList_Tables(benchmark::State& state)
{
    cCoreDatabase& db = Database();
    const std::vector<uint8_t> payload = {2, 0, 1, 8, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 1, 2, 3, 'w', 'a', 'p'};
    const uint8_t header[] = {0x02, 0x01, 0x00, 0x2A, 0x00, 0x00, 0x00};
    sProtocolBuffer message(new sSharedBuffer(header, sizeof header, 13));
    for (auto _ : state) {
        cDataParser parser(db, message, {34, 42, 1}, payload.data(), static_cast<uint32_t>(payload.size()));
        benchmark::DoNotOptimize(parser.ReadAllFields());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseProfileList_Tables);
