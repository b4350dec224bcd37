// A getter on another thread sees every sentence wholly before or wholly after it is parsed.
#include "nmea_sentences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(NmeaConcurrency, GetterNeverSeesHalfASentence)
{
    CNmeaParser parser;
    std::atomic<bool> done{false};
    std::atomic<long> mixed{0};
    std::thread reader([&] {
        while (!done.load()) {
            double latitude, longitude, altitude, utc, hdop, geoid;
            int32_t quality, used;
            parser.GetGgaValues(&latitude, &longitude, &altitude, &quality, &used, &utc, &hdop, &geoid);
            // The loop below writes i % 90 as both latitude and longitude and i % 50 as both time
            // and satellite count, so i = 95 gives 5, 5, 45 and 45, and an inequality here is a
            // mix of two sentences. A time of DBL_MAX is passed over as not yet read.
            if (utc != DBL_MAX && (latitude != longitude || static_cast<double>(used) != utc)) {
                ++mixed;
            }
        }
    });
    char body[128];
    for (int i = 0; i < 20000; ++i) {
        const int degrees = i % 90;
        std::snprintf(body, sizeof(body), "GPGGA,%d,%02d00.000,N,%03d00.000,E,1,%d,0.9,1.0,M,1.0,M,,", i % 50,
                      degrees, degrees, i % 50);
        parser.ParseText(Nmea(body));
    }
    // Set before the join, or the reader would loop forever.
    done = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
}

} // namespace
