// Sentences parsed per second over one second of a receiver's output, fed as the sensor receives it (ANSI
// text converted to UTF-16, parsed, each completed sentence's values read through its getter), one sentence
// per call and as one block, beside a pass over the same text that only finds each sentence and checks its
// checksum: the "ratio" counter is the parser's time over that pass's. Every timed call verifies what it
// parsed: the running checksum of the values it read equals that of a first call whose fix was checked.
#include "nmea_parser.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelo_win32_string.h"
#include "ratio.h"
#include "runs.h"

namespace {

std::string Sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X\r\n", sum);
    return "$" + body + tail;
}

const std::vector<std::string>& OneSecond()
{
    static const std::vector<std::string> sentences = {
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

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The baseline: finds each sentence of the text and checks its checksum; the count of good ones.
int ScanAndCheck(const std::string& text)
{
    int good = 0;
    size_t pos = 0;
    while ((pos = text.find('$', pos)) != std::string::npos) {
        const size_t lineFeed = text.find('\n', pos + 1);
        if (lineFeed == std::string::npos) {
            break;
        }
        unsigned sum = 0;
        size_t i = pos + 1;
        for (; i < lineFeed && text[i] != '*'; ++i) {
            sum ^= static_cast<unsigned char>(text[i]);
        }
        if (i + 2 < lineFeed && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0 &&
            static_cast<unsigned>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])) == sum) {
            ++good;
        }
        pos = lineFeed;
    }
    return good;
}

// What the sensor does with one piece of bridge text: convert, parse, read the values of each sentence.
class cSensorFeed {
public:
    int Feed(const char* text)
    {
        const size_t bytes = std::strlen(text);
        wide_.resize(bytes);
        const int length = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(bytes), wide_.data(), static_cast<int>(bytes));
        if (length <= 0) {
            return 0;
        }
        wide_.resize(static_cast<size_t>(length));
        int parsed = 0;
        parser_.ParseText(wide_, [&](int32_t kind, bool) {
            parsed += kind != NMEA_KIND_NONE ? 1 : 0;
            ReadValues(kind);
        });
        return parsed;
    }

private:
public:
    // A running sum of the bits of every value read since the last reset: each call of a fixed text must
    // give the sum of the first, checked call.
    uint64_t TakeChecksum()
    {
        const uint64_t sum = checksum_;
        checksum_ = 0;
        return sum;
    }

private:
    static uint64_t Bits(double value)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    void Add(double value) { checksum_ = checksum_ * 31 + Bits(value); }

    void ReadValues(int32_t kind)
    {
        double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
        int32_t i = 0, j = 0;
        switch (kind) {
        case NMEA_KIND_GGA:
            parser_.GetGgaValues(&a, &b, &c, &i, &j, &d, &e, &f);
            break;
        case NMEA_KIND_VTG:
            parser_.GetVtgValues(&a, &b, &c);
            break;
        case NMEA_KIND_RMC:
            parser_.GetRmcValues(&a, &b, &c, &d, &e, &f);
            break;
        case NMEA_KIND_GLL:
            parser_.GetGllValues(&a, &b, &c);
            break;
        case NMEA_KIND_GSA:
            parser_.GetGsaValues(&a, &i, &b, &c, &prns_);
            break;
        case NMEA_KIND_GSV:
            parser_.CopySatellites(&satellites_, &i);
            for (const NmeaSatellite& satellite : satellites_) {
                Add(satellite.prn);
            }
            break;
        case NMEA_KIND_PHXFI:
            parser_.GetPhxfiValues(&a, &b, &c, &d, &e);
            break;
        default:
            return;
        }
        if (kind == NMEA_KIND_GSA) {
            for (double prn : prns_) {
                Add(prn);
            }
        }
        for (double value : {a, b, c, d, e, f}) {
            Add(value);
        }
        checksum_ = checksum_ * 31 + static_cast<uint32_t>(i) + (static_cast<uint64_t>(static_cast<uint32_t>(j)) << 32);
        if (kind == NMEA_KIND_GGA) {
            lastLatitude_ = a;
        }
    }

public:
    double LastLatitude() const { return lastLatitude_; }

private:

    CNmeaParser parser_;
    uint64_t checksum_ = 0;
    double lastLatitude_ = 0;
    std::wstring wide_;
    std::vector<double> prns_;
    std::vector<NmeaSatellite> satellites_;
};

// One untimed call whose fix is checked, then the checksum every timed call must give again.
template <class FeedAll>
uint64_t CheckedChecksum(benchmark::State& state, cSensorFeed& feed, FeedAll& feedAll)
{
    if (!feedAll() || feed.LastLatitude() < 48.1172 || feed.LastLatitude() > 48.1174) {
        state.SkipWithError("the parser did not read the fix");
    }
    return feed.TakeChecksum();
}

void BM_NmeaOneSentencePerCall(benchmark::State& state)
{
    const auto& second = OneSecond();
    cSensorFeed feed;
    auto feedAll = [&] {
        int parsed = 0;
        for (const auto& sentence : second) {
            parsed += feed.Feed(sentence.c_str());
        }
        return parsed == static_cast<int>(second.size());
    };
    const uint64_t expected = CheckedChecksum(state, feed, feedAll);
    auto parse = [&] { return feedAll() && feed.TakeChecksum() == expected; };
    auto scan = [&] {
        int good = 0;
        for (const auto& sentence : second) {
            good += ScanAndCheck(sentence);
        }
        benchmark::DoNotOptimize(good);
        return good == static_cast<int>(second.size());
    };
    kelo_bench::RunBesideBaseline(state, parse, scan, static_cast<int64_t>(second.size()));
}
BENCHMARK(BM_NmeaOneSentencePerCall)->Apply(kelo_bench::WithRange);

void BM_NmeaOneSecondPerCall(benchmark::State& state)
{
    std::string block;
    for (const auto& sentence : OneSecond()) {
        block += sentence;
    }
    const int count = static_cast<int>(OneSecond().size());
    cSensorFeed feed;
    auto feedAll = [&] { return feed.Feed(block.c_str()) == count; };
    const uint64_t expected = CheckedChecksum(state, feed, feedAll);
    auto parse = [&] { return feedAll() && feed.TakeChecksum() == expected; };
    auto scan = [&] {
        const int good = ScanAndCheck(block);
        benchmark::DoNotOptimize(good);
        return good == count;
    };
    kelo_bench::RunBesideBaseline(state, parse, scan, count);
}
BENCHMARK(BM_NmeaOneSecondPerCall)->Apply(kelo_bench::WithRange);

} // namespace
