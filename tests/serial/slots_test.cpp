// The driver-wide thread slot table and its reaper: slots are taken lowest first and given back, a deleted
// port's dispatch thread is ended by the reaper (which alone closes what is left of it), and unload reaps
// what is still marked.
#include "serial_fixture.h"

#include <chrono>
#include <thread>

namespace kelo::serial_test {
namespace {

using SlotsTest = SerialTest;

static bool SlotInUse(LONG index)
{
    KIRQL irql;
    KeAcquireSpinLock(&gSlotTableLock, &irql);
    bool inUse = gSlotTable[index].InUse != 0;
    KeReleaseSpinLock(&gSlotTableLock, irql);
    return inUse;
}

static void WaitUntilFree(LONG index)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SlotInUse(index) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
}

TEST_F(SlotsTest, SlotsAreTakenLowestFirstAndGivenBack)
{
    EXPECT_EQ(0, HVUSB_AllocateThreadSlot());
    EXPECT_EQ(1, HVUSB_AllocateThreadSlot());
    EXPECT_EQ(2, HVUSB_AllocateThreadSlot());
    HVUSB_FreeThreadSlot(1);
    EXPECT_EQ(1, HVUSB_AllocateThreadSlot());
    // A marked slot without a thread is freed by the reaper.
    HVUSB_MarkThreadSlotForStop(0);
    WaitUntilFree(0);
    EXPECT_FALSE(SlotInUse(0));
    EXPECT_EQ(0, HVUSB_AllocateThreadSlot());
    for (LONG i = 0; i < 3; i++) {
        HVUSB_FreeThreadSlot(i);
    }
}

TEST_F(SlotsTest, FullTableRefusesTheNextSlot)
{
    for (LONG i = 0; i < HVUSB_SLOT_COUNT; i++) {
        ASSERT_EQ(i, HVUSB_AllocateThreadSlot());
    }
    EXPECT_EQ(-1, HVUSB_AllocateThreadSlot());
    NTSTATUS status = STATUS_SUCCESS;
    Plug(u"COM5", {}, &status);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, status);
    for (LONG i = 0; i < HVUSB_SLOT_COUNT; i++) {
        HVUSB_FreeThreadSlot(i);
    }
}

TEST_F(SlotsTest, DeletedPortsSlotIsReapedAndReused)
{
    PDEVICE_OBJECT a = Plug(u"COM5");
    Plug(u"COM6");
    PHVSER_PORT_EXTENSION portA = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, portA);
    const LONG slotA = portA->ThreadSlot;
    EXPECT_EQ(0, slotA);
    EXPECT_NE(nullptr, gSlotTable[slotA].ThreadObject);
    EXPECT_EQ(nullptr, gSlotTable[slotA].ThreadHandle);
    const size_t threadsBefore = k::RunningSystemThreads();

    Unplug(a);
    WaitUntilFree(slotA);
    EXPECT_FALSE(SlotInUse(slotA));
    EXPECT_EQ(nullptr, gSlotTable[slotA].ThreadObject);
    EXPECT_LT(k::RunningSystemThreads(), threadsBefore);

    Plug(u"COM7");
    PHVSER_PORT_EXTENSION portC = Port(u"\\Device\\HVUSB_COM7_3");
    ASSERT_NE(nullptr, portC);
    EXPECT_EQ(slotA, portC->ThreadSlot);
    EXPECT_EQ(0u, k::ViolationCount(k::Check::HandleMisuse));
}

TEST_F(SlotsTest, UnloadReapsSlotsStillMarked)
{
    const LONG slot = HVUSB_AllocateThreadSlot();
    ASSERT_GE(slot, 0);
    HVUSB_MarkThreadSlotForStop(slot);
    UnloadAndCheckClean();
    EXPECT_EQ(0u, k::ViolationCount(k::Check::ThreadLeft));
    EXPECT_EQ(0u, k::RunningSystemThreads());
}

} // namespace
} // namespace kelo::serial_test
