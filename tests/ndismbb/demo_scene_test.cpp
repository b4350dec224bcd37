// The demonstration program's network scene runs to its end and tells the adapter's life.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelo/kernel_host.h"
#include "ndis_scene.h"

TEST(DemoNetworkScene, BringsTheAdapterUpAndHaltsIt)
{
    kelo::kernel::Reset();
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    KeloDemoNetworkScene(out);
    std::fclose(out);
    std::string story(text, size);
    std::free(text);
    EXPECT_NE(story.find("registered with NDIS 6.20"), std::string::npos) << story;
    EXPECT_NE(story.find("adapter hnet0001: initialised"), std::string::npos) << story;
    EXPECT_NE(story.find("5 HCP requests queued, 3 sent"), std::string::npos) << story;
    EXPECT_NE(story.find("5 responses routed"), std::string::npos) << story;
    EXPECT_NE(story.find("nothing left allocated"), std::string::npos) << story;
    EXPECT_EQ(kelo::kernel::PoolOutstanding(), 0u);
    kelo::kernel::Reset();
}
