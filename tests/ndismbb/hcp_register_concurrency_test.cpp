// The registration guard meeting other work: the guard timer falling due while the module's Serving System
// report of the wanted state is on its way, in both orders.
#include "kelo/clock.h"
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

class GuardRace : public MbbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GuardRace, TimerAndReportCompleteTheSetOnce)
{
    const bool reportFirst = GetParam();
    Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xB0);
    Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xB1);
    for (uintptr_t id = 0xB2; id < 0xB8; id++) {
        ndis::ClearIndications(id_);
        OidCall call(NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, sizeof(NDIS_WWAN_SET_REGISTER_STATE), id);
        std::vector<uint8_t> record = SetRegisterRecord(0, "", 0);
        std::copy(record.begin(), record.end(), call.Buffer());
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(AdvanceUntil([&] { return HCP_GuardSlot(adapter_) != nullptr; }, 10, 200));
        Settle();
        // A report of the registered module (roaming flips), held until the timer falls due with it.
        Device().HoldResponses();
        Device().UpdateConfig([&](HcpDeviceConfig& c) { c.network.roaming = (id % 2) == 0 ? 1 : 0; });
        kernel::AdvanceMsAndSettle(HCP_REGISTER_GUARD_MS - 10);
        if (reportFirst) {
            Device().ReleaseHeld();
            clock::AdvanceMs(10);
        } else {
            clock::AdvanceMs(10);
            Device().ReleaseHeld();
        }
        std::optional<ndis::Indication> answer = AnswerOf(NDIS_STATUS_WWAN_REGISTER_STATE, id);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(StatusOf(answer->payload), (ULONG)NDIS_STATUS_SUCCESS);
        kernel::AdvanceMsAndSettle(HCP_REGISTER_GUARD_MS);
        size_t answers = 0;
        for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE)) {
            answers += i.requestId == (PVOID)id;
        }
        EXPECT_EQ(answers, 1u);
        EXPECT_EQ(HCP_GuardSlot(adapter_), nullptr);
        EXPECT_EQ(Counts(adapter_).ArmedTimers, 1) << "only the signal poll";
        EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    }
    EXPECT_EQ(ndis::Problems(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Orders, GuardRace, ::testing::Bool(),
                         [](const auto& row) { return std::string(row.param ? "ReportFirst" : "TimerFirst"); });

} // namespace
} // namespace kelo::test
