// Sentences parsed per second over one second of a receiver's output, fed as the bridge feeds it (one
// sentence per call) and as one block.
#include "nmea_parser.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X\r\n", sum);
    const std::string text = "$" + body + tail;
    return std::wstring(text.begin(), text.end());
}

const std::vector<std::wstring>& OneSecond()
{
    static const std::vector<std::wstring> sentences = {
        Sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
        Sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
        Sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"),
        Sentence("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00"),
        Sentence("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,"),
        Sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
        Sentence("GPVTG,084.4,T,081.3,M,022.4,N,041.5,K"),
        Sentence("GPGLL,4807.038,N,01131.000,E,123519,A,"),
        Sentence("PHXFI,123519.0,4807.038,N,01131.000,E,545.4,12.5"),
    };
    return sentences;
}

void BM_NmeaOneSentencePerCall(benchmark::State& state)
{
    CNmeaParser parser;
    const auto& second = OneSecond();
    for (auto _ : state) {
        for (const auto& sentence : second) {
            benchmark::DoNotOptimize(parser.ParseText(sentence));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(second.size()));
}
BENCHMARK(BM_NmeaOneSentencePerCall);

void BM_NmeaOneSecondPerCall(benchmark::State& state)
{
    CNmeaParser parser;
    std::wstring block;
    for (const auto& sentence : OneSecond()) {
        block += sentence;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.ParseText(block));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(OneSecond().size()));
}
BENCHMARK(BM_NmeaOneSecondPerCall);

} // namespace
