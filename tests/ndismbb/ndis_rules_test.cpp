// The network driver under the NDIS host's platform rules: OID requests at DISPATCH_LEVEL as well as
// PASSIVE_LEVEL, and check-for-hang called on the host's own timer.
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

} // namespace
} // namespace kelo::test
