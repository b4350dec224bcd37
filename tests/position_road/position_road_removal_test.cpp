// The module pulled out while the bridge waits for an answer: the exchange ends with an error, the sensor's
// removal does not hang on the bridge, its client sees no fix after the removal, and the kernel side ends
// every request and thread and gives its pool back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "kelo/kernel_host.h"
#include "position_road_fixture.h"

namespace kelo::test {
namespace {

constexpr uint8_t kPositionService = 6;
constexpr uint16_t kSetEventReport = 0x0001;
constexpr uint16_t kSetAutoTracking = 0x0031;

// Runs `body` on its own thread for at most 20 s of real time (the whole test takes about two, inside the
// test's time-out); a hang fails by name and ends the program, since the stuck thread cannot be taken back.
void UnderWatchdog(const char* what, std::function<void()> body)
{
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within 20 s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

class PositionRoadRemoval : public PositionRoad {
protected:
    bool Unanswered(uint16_t messageId)
    {
        for (const auto& command : CommandsOf(Device(), kPositionService)) {
            if (command.frame.messageId == messageId && !command.answered) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(PositionRoadRemoval, AnExchangeInFlightEndsWithTheModuleAndTheClientSeesNoFixAfterIt)
{
    // The module switches NMEA reports on but never answers the auto-tracking request: the bridge's second
    // exchange stays in flight with no driver thread held (the request went out, its answer never comes).
    Device().IgnoreMessage(kPositionService, kSetAutoTracking);
    const size_t handlesBefore = road::UserSide::OpenHandles();
    ASSERT_TRUE(user_->StartSensor());
    EXPECT_TRUE(user_->ClientGetsData()) << "the client's data request failed before the removal";
    ASSERT_TRUE(SettleUntil([&] { return Unanswered(kSetAutoTracking); }))
        << "the bridge's auto-tracking request did not reach the module within 30 s; the module received:"
        << ReceivedCommands();
    ASSERT_EQ(CommandsOf(Device(), kPositionService)[0].frame.messageId, kSetEventReport);
    const size_t receivedBeforeRemoval = Device().Received().size();

    // Surprise removal of the whole module: the bus first, then what the PnP manager and NDIS tell the
    // network driver, then the sensor's device on the same module.
    bus_.MarkGone(pdo_);
    ndis::DevicePnPEvent(id_, NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(kernel::SurpriseRemoveDevice(pdo_), STATUS_SUCCESS);
    // The module's sentences after the removal never reach anyone.
    for (const char* sentence : kSecondOfOutput) {
        Device().PushNmea(sentence);
    }
    Device().PushNmea(kFix);
    // The sensor's removal stops the bridge and waits for its worker, so it returns only once the exchange
    // in flight has ended.
    bool removed = false;
    UnderWatchdog("the sensor's surprise removal (it waits for the bridge's worker, whose exchange is in flight)",
                  [&] { removed = user_->SurpriseRemoveSensor(); });
    EXPECT_TRUE(removed) << "the framework's surprise-removal sequence failed";
    EXPECT_EQ(road::UserSide::OpenHandles(), handlesBefore)
        << "the bridge still holds handles (its worker, its events, the control device) after the sensor's removal";

    // Then NDIS halts the adapter and the PnP manager removes its stack; the transport's threads end with it.
    UnderWatchdog("the adapter's halt after the surprise removal", [&] { ndis::HaltAdapter(id_); });
    UnderWatchdog("the removal of the adapter's stack", [&] { kernel::RemoveDevice(pdo_); });
    pdo_ = nullptr;
    EXPECT_TRUE(kernel::WaitForSystemThreads()) << "the drivers' threads did not end within 10 s of the removal";
    EXPECT_EQ(kernel::RunningSystemThreads(), 0u);

    const road::ClientFix fix = user_->TakeFix();
    EXPECT_FALSE(fix.ready) << "the client saw the sensor READY without a single sentence forwarded";
    EXPECT_EQ(fix.dataEvents, 0u) << "a fix reached the client after the module had gone";
    EXPECT_EQ(Device().Received().size(), receivedBeforeRemoval)
        << "a request reached the module after its removal; the module received:" << ReceivedCommands();
}

} // namespace
} // namespace kelo::test
