// The network driver under the NDIS host's platform rules: OID requests at DISPATCH_LEVEL as well as
// PASSIVE_LEVEL, check-for-hang called on the host's own timer, and each entry's own IRQL contract.

#include "hcp_fixture.h"

namespace kelo::test {
namespace {

struct OidAtLevel {
    const char* name;
    NDIS_OID oid;
    ndis::Irql irql;
    NDIS_STATUS returned;
};

class OidLevelTest : public HcpTest, public ::testing::WithParamInterface<OidAtLevel> {};

TEST_P(OidLevelTest, RequestIsAnsweredAtEitherLevel)
{
    const OidAtLevel& c = GetParam();
    OidCall call(NdisRequestQueryInformation, c.oid, 4, 9);
    ASSERT_EQ(ndis::OidRequest(id_, &call.request, c.irql), c.returned);
    if (c.returned == NDIS_STATUS_PENDING) {
        EXPECT_EQ(ndis::WaitOidCompletion(id_, &call.request), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(call.Written(), 4u);
    EXPECT_NE(call.U32(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OidLevelTest,
    ::testing::Values(OidAtLevel{"LocalAtPassive", OID_GEN_MAXIMUM_SEND_PACKETS, ndis::Irql::Passive, NDIS_STATUS_SUCCESS},
                      OidAtLevel{"LocalAtDispatch", OID_GEN_MAXIMUM_SEND_PACKETS, ndis::Irql::Dispatch, NDIS_STATUS_SUCCESS},
                      OidAtLevel{"DeviceAtPassive", OID_GEN_LINK_SPEED, ndis::Irql::Passive, NDIS_STATUS_PENDING},
                      OidAtLevel{"DeviceAtDispatch", OID_GEN_LINK_SPEED, ndis::Irql::Dispatch, NDIS_STATUS_PENDING}),
    [](const auto& row) { return std::string(row.param.name); });

// The driver registered a 2-second interval; each tick wakes the worker through the main thread.
TEST_F(HcpTest, CheckForHangTicksOnTheHostsTimerAndWakesTheWorker)
{
    uint64_t ticks = ndis::CheckForHangTicks(id_);
    LONG passes = Counts(adapter_).PassesCompleted;
    kernel::AdvanceMsAndSettle(1999);
    EXPECT_EQ(ndis::CheckForHangTicks(id_), ticks);
    ASSERT_TRUE(AdvanceUntil([&] { return ndis::CheckForHangTicks(id_) == ticks + 1; }));
    EXPECT_TRUE(Eventually([&] { return Counts(adapter_).PassesCompleted > passes; }));
    kernel::AdvanceMsAndSettle(2000);
    EXPECT_EQ(ndis::CheckForHangTicks(id_), ticks + 2);
}

constexpr KIRQL kDeviceIrql = 5; // a device interrupt's level, above DISPATCH_LEVEL

class MiniportIrqlTest;

struct EntryAboveItsLevel {
    const char* name;
    KIRQL irql;
    void (MiniportIrqlTest::*call)();
    const char* check; // what the entry's own report says
    const char* file;  // the driver's file whose check reports
};

void PrintTo(const EntryAboveItsLevel& c, std::ostream* os) { *os << c.name; }

// Each entry NDIS calls checks its level first, so a caller above it is reported by the entry's own check
// before anything the entry calls could be.
class MiniportIrqlTest : public HcpTest, public ::testing::WithParamInterface<EntryAboveItsLevel> {
public:
    void Pause() { ndis::PauseAdapter(id_); }
    void Restart() { ndis::RestartAdapter(id_); }
    void PnpEvent() { ndis::DevicePnPEvent(id_, NdisDevicePnPEventPowerProfileChanged); }
    void CheckForHang() { ndis::CheckForHang(id_); }
    void Query()
    {
        OidCall call(NdisRequestQueryInformation, OID_GEN_MAXIMUM_SEND_PACKETS, 4, 9);
        ndis::OidRequest(id_, &call.request);
    }

    // The IRQL rule reports made while the case's entry is called at its level; the adapter is left paused
    // for the restart's row before the level is raised.
    std::vector<kernel::Violation> Reports(const EntryAboveItsLevel& c)
    {
        if (c.call == &MiniportIrqlTest::Restart) {
            ndis::PauseAdapter(id_);
            EXPECT_TRUE(ndis::WaitPaused(id_)) << "the adapter did not pause before the restart";
        }
        return kernel::ViolationsDuring(kernel::Check::IrqlRule, [&] {
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            (this->*c.call)();
            KeLowerIrql(old);
        });
    }
};

TEST_P(MiniportIrqlTest, AnEntryAboveItsLevelIsReportedByItsOwnCheckFirst)
{
    const EntryAboveItsLevel& c = GetParam();
    std::vector<kernel::Violation> reports = Reports(c);
    ASSERT_FALSE(reports.empty()) << c.name << " above its level was not reported by the driver";
    const std::string& entry = reports[0].message;
    EXPECT_NE(entry.find(c.check), std::string::npos) << "the entry's report: " << entry;
    EXPECT_NE(entry.find(c.file), std::string::npos) << "the entry's report: " << entry;
    if (ndis::State(id_) == ndis::AdapterState::Pausing) {
        EXPECT_TRUE(ndis::WaitPaused(id_)) << "the pause never completed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MiniportIrqlTest,
    ::testing::Values(
        EntryAboveItsLevel{"Pause", DISPATCH_LEVEL, &MiniportIrqlTest::Pause, "PAGED_CODE() at IRQL 2",
                           "ndismbb/pnp_power.cpp"},
        EntryAboveItsLevel{"Restart", DISPATCH_LEVEL, &MiniportIrqlTest::Restart, "PAGED_CODE() at IRQL 2",
                           "ndismbb/pnp_power.cpp"},
        EntryAboveItsLevel{"DevicePnPEvent", DISPATCH_LEVEL, &MiniportIrqlTest::PnpEvent, "PAGED_CODE() at IRQL 2",
                           "ndismbb/pnp_power.cpp"},
        EntryAboveItsLevel{"CheckForHang", kDeviceIrql, &MiniportIrqlTest::CheckForHang, "IRQL 5 where at most 2",
                           "ndismbb/mainthread.cpp"},
        EntryAboveItsLevel{"OidRequest", kDeviceIrql, &MiniportIrqlTest::Query, "IRQL 5 where at most 2",
                           "ndismbb/oid.cpp"}),
    [](const ::testing::TestParamInfo<EntryAboveItsLevel>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
