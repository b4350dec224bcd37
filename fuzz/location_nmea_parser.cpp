// Fuzz entry over the NMEA parser: the input is cut into pieces (first byte: piece length) and fed as
// text, as the bridge callback would; the parser's bounds must hold after every piece.
#include "nmea_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : data[0];
    CNmeaParser parser;
    for (size_t pos = 1; pos < size; pos += piece) {
        std::wstring text;
        for (size_t i = pos; i < size && i < pos + piece; ++i) {
            // Bytes above 0x7F as wide characters beyond 8 bits too, so the checksum's narrowing is reached.
            text.push_back(data[i] < 0xF0 ? static_cast<wchar_t>(data[i]) : static_cast<wchar_t>(0x100 + data[i]));
        }
        parser.ParseText(text);
        if (parser.CarryOverLength() > CNmeaParser::kMaxCarryOver) {
            std::abort();
        }
    }
    std::vector<NmeaSatellite> satellites;
    int32_t inView = 0;
    parser.CopySatellites(&satellites, &inView);
    if (satellites.size() > CNmeaParser::kMaxSatellites) {
        std::abort();
    }
    double d[8];
    int32_t n[2];
    std::vector<double> prns;
    parser.GetGgaValues(&d[0], &d[1], &d[2], &n[0], &n[1], &d[3], &d[4], &d[5]);
    parser.GetGsaValues(&d[0], &n[0], &d[1], &d[2], &prns);
    if (prns.size() > 12) {
        std::abort();
    }
    NmeaTimeToFileTime(d[3]);
    return 0;
}
