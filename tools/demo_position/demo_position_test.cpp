// The position scene runs the whole road and shows the fixes the module's sentences made, one per second.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "demo_position.h"

TEST(DemoPositionScene, ShowsTheModulesFixesArrivingAtTheSensorClient)
{
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    KeloDemoPositionScene(out);
    // The scene has just finished writing, so the file position equals the length of its output.
    // The buffer must be sized from it before the rewind sets it back to zero.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    // The expected coordinates are the sentences' degrees and minutes turned into decimal degrees:
    // 4807.0380 is 48 + 7.0380 / 60 = 48.117300, and 01131.0060 is 11 + 31.0060 / 60 = 11.516767.
    const char* const lines[] = {
        "its control device registered through the filter",
        "a client connected and subscribed",
        "Set Event Report (0x0001), TLV 0x10 = 01",
        "Set Service Auto-Tracking State (0x0031), TLV 0x01 = 01",
        "$PHXFI,123519.0,4807.0380,N,01131.0000,E,545.4,12.5*7F (1 indication)",
        "client: state READY, fix 1 arrived:\n"
        "  latitude 48.117300, longitude 11.516667 degrees, altitude 545.4 m above sea level\n"
        "  speed 12.4 knots, heading 84.4 degrees true\n"
        "  accuracy 12.5 m error radius, 8 satellites used\n",
        "client: state READY, fix 2 arrived:\n"
        "  latitude 48.117310, longitude 11.516767 degrees, altitude 545.6 m above sea level\n"
        "  speed 12.6 knots, heading 85.0 degrees true\n"
        "  accuracy 10.0 m error radius, 9 satellites used\n",
    };
    // Each text is looked up from the start of the output, so its presence is checked but not its
    // order.
    for (const char* line : lines) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    size_t count = 0;
    for (char c : text) {
        count += c == '\n';
    }
    // Keeps the scene's output short: a change that prints 40 lines or more fails here.
    EXPECT_LT(count, 40u);
}
