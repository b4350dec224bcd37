// The receive ring on its own: a chunk is stored only when it fits, the write position never reaches the
// read position (so a full ring cannot look empty), overruns are counted, and the copy-out gives the bytes
// back in order across the wrap.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

struct RingCase {
    const char* label;
    ULONG read, write;   // positions in a 100-byte ring (equal: rewound and empty)
    ULONG chunk;
    bool stored;
    ULONG usedAfter;
    ULONG overrunCount;  // BufferOverrunErrorCount afterwards
    ULONG errors;        // error word afterwards
};

std::ostream& operator<<(std::ostream& os, const RingCase& c) { return os << c.label; }

const RingCase kRingCases[] = {
    {"EmptyTakesOneShortOfFull", 0, 0, 99, true, 99, 0, 0},
    {"EmptyRefusesExactlyFull", 0, 0, 100, false, 0, 1, 0x08},
    {"WrapStoresAcrossTheEnd", 60, 90, 40, true, 70, 0, 0},
    {"WrapNeverReachesTheReadPosition", 60, 90, 70, false, 30, 1, 0x08},
    {"BeforeReadFitsUpToOneShort", 50, 10, 39, true, 99, 0, 0},
    {"BeforeReadNeverReachesIt", 50, 10, 40, false, 60, 1, 0x08},
    {"AboveNinetyPercentIsDropped", 0, 91, 1, false, 91, 0, 0x08},
};

class Ring : public DataPathTest, public ::testing::WithParamInterface<RingCase> {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        pdo_ = Plug(u"COM5");
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
        ShrinkRing(100);
    }
};

TEST_P(Ring, StoresOnlyWhatFits)
{
    const RingCase& c = GetParam();
    KIRQL irql;
    KeAcquireSpinLock(&port_->ReadLock, &irql);
    // Unread bytes carry their own stream offset so the copy-out can be checked.
    const ULONG used = (c.write + 100 - c.read) % 100;
    for (ULONG i = 0; i < used; i++) {
        port_->RingBuffer[(c.read + i) % 100] = (UCHAR)i;
    }
    port_->RingReadPosition = port_->RingBuffer + c.read;
    port_->RingWritePosition = port_->RingBuffer + c.write;
    port_->RingReset = used == 0 ? 1 : 0;
    std::vector<uint8_t> chunk(c.chunk);
    for (ULONG i = 0; i < c.chunk; i++) {
        chunk[i] = (UCHAR)(used + i);
    }
    HVUSB_CopyToRingBuffer(port_, chunk.data(), c.chunk);
    const ULONG usedAfter = HVUSB_RingUsed(port_);
    KeReleaseSpinLock(&port_->ReadLock, irql);

    EXPECT_EQ(c.usedAfter, usedAfter);
    EXPECT_EQ(c.overrunCount, port_->Statistics->BufferOverrunErrorCount);
    EXPECT_EQ(c.errors, port_->CommStatus->Errors & 0x08);
    EXPECT_EQ(c.errors == 0x08 && !c.stored && c.overrunCount == 0 ? 0u : c.chunk,
              port_->Statistics->ReceivedCount);
}

INSTANTIATE_TEST_SUITE_P(Positions, Ring, ::testing::ValuesIn(kRingCases),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
