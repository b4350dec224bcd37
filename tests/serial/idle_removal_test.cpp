// The removal of a closed port that idled down, as when a user disables an idle device: the remove query
// brings the device back to D0 and takes the idle request and wait-wake back before it answers, the removal
// then ends with nothing left holding the port, and a cancelled query lets the port idle down again with
// wait-wake armed again.
#include "power_fixture.h"

namespace kelo::serial_test {
namespace {

struct IdledCase {
    const char* label;
    UCHAR remoteWakeCapable;    // 1: the port arms wait-wake when it lowers the device
};

std::ostream& operator<<(std::ostream& os, const IdledCase& c) { return os << c.label; }

class IdledPortRemoval : public PowerTest, public ::testing::WithParamInterface<IdledCase> {
protected:
    IdledPortRemoval() { remoteWakeup_ = GetParam().remoteWakeCapable == 1; }

    // A client opened and closed the port; it then idles down to D2 with the idle request at the bus.
    void UseThenIdleDown()
    {
        std::unique_ptr<k::DeviceFile> file = Open(u"\\\\.\\COM5");
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(STATUS_SUCCESS, file->Close());
        IdleUntilSuspended();
        ASSERT_EQ(PowerDeviceD2, bus_.DevicePower(pdo_));
        ASSERT_EQ(GetParam().remoteWakeCapable == 1, bus_.WaitWakePending(pdo_));
    }

    // The query completes while time moves; on its answer the device is up and nothing the port armed is out.
    void QueryRemoveCompletes()
    {
        k::RequestPtr query = k::SendPnpAsync(pdo_, IRP_MN_QUERY_REMOVE_DEVICE);
        ASSERT_TRUE(TickUntil([&] { return query->Done(); }))
            << "the remove query of the idled port did not complete: device D" << DeviceState() - 1
            << ", idle request at the bus " << bus_.IdleRequestPending(pdo_) << ", wait-wake pending "
            << bus_.WaitWakePending(pdo_) << ", holds " << Holds();
        EXPECT_EQ(STATUS_SUCCESS, query->Status());
        EXPECT_EQ(PowerDeviceD0, bus_.DevicePower(pdo_));
        EXPECT_FALSE(bus_.IdleRequestPending(pdo_)) << "the idle request is still at the bus";
        EXPECT_FALSE(bus_.WaitWakePending(pdo_)) << "wait-wake is still armed";
        EXPECT_TRUE(TickUntil([&] { return Holds() == 0; })) << "still held by " << Holds() << " requests";
    }
};

TEST_P(IdledPortRemoval, TheQueryBringsTheDeviceBackAndTheRemoveEndsClean)
{
    UseThenIdleDown();
    QueryRemoveCompletes();
    // While the removal is asked for, idle time does not lower the device again.
    k::AdvanceMsAndSettle((int64_t)idleSeconds_ * 2000);
    EXPECT_EQ(PowerDeviceD0, bus_.DevicePower(pdo_));
    EXPECT_FALSE(bus_.IdleRequestPending(pdo_));

    // The stand-in reports a request still pending at the port or a device still attached to the PDO when
    // the REMOVE deletes it; the unload checks the pool.
    Unplug(pdo_);
    pdo_ = nullptr;
    EXPECT_EQ(nullptr, PortDevice(u"\\Device\\HVUSB_COM5_1")) << "the port device was not deleted";
}

TEST_P(IdledPortRemoval, AfterTheCancelThePortIdlesDownAgainWithWaitWakeArmed)
{
    UseThenIdleDown();
    QueryRemoveCompletes();
    ASSERT_EQ(STATUS_SUCCESS, k::CancelRemoveDevice(pdo_));
    IdleUntilSuspended();
    EXPECT_EQ(PowerDeviceD2, bus_.DevicePower(pdo_));
    EXPECT_EQ(GetParam().remoteWakeCapable == 1, bus_.WaitWakePending(pdo_))
        << "wait-wake not armed as it was before the query";
    // A second query finds the device down again and completes the same way.
    QueryRemoveCompletes();
}

INSTANTIATE_TEST_SUITE_P(Wake, IdledPortRemoval,
                         ::testing::Values(IdledCase{"WithoutWaitWake", 0}, IdledCase{"WithWaitWakeArmed", 1}),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
