// The position scene runs end to end and reports the position it was fed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "demo_position.h"

TEST(DemoPositionScene, RunsAndPrintsTheLatitudeItWasFed)
{
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    KeloDemoPositionScene(out);
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    EXPECT_NE(text.find("00 01 00 01 00 04 00 10 01 00 01"), std::string::npos) << text;
    EXPECT_NE(text.find("00 01 00 31 00 04 00 01 01 00 01"), std::string::npos) << text;
    EXPECT_NE(text.find("latitude   48.117300 degrees"), std::string::npos) << text;
    EXPECT_NE(text.find("state READY"), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    EXPECT_LT(lines, 40u);
}
