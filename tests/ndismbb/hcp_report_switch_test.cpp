// The module's own reports switched on per service: a Set Event Report the module refuses leaves that service's
// reports off only until the next occasion the driver has to ask for them, which asks again and switches them on.
#include "kelo/clock.h"
#include "hcp_sms.h"
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// The occasions: every settled READY_INFO (device management), every SMS configuration OID (messaging) and
// every signal poll that is indicated (network access, the thresholds around the new value).
enum class Occasion { ReadyInfo, SmsConfiguration, SignalPoll };

struct ReportSwitchCase {
    const char* name;
    uint8_t service;
    uint16_t messageId;
    Occasion occasion;
    bool (*switchedOn)(const HcpDeviceStatus& status, uint8_t clientId);   // the module's reports to the client
};

const ReportSwitchCase kReportSwitchCases[] = {
    {"DeviceManagement", hcp::kServiceDms, HCP_DMS_SET_EVENT_REPORT, Occasion::ReadyInfo,
     [](const HcpDeviceStatus& s, uint8_t id) {
         auto asked = s.dmsReports.find(id);
         return asked != s.dmsReports.end() && !asked->second.empty();
     }},
    {"NewMessages", hcp::kServiceWms, HCP_WMS_SET_EVENT_REPORT, Occasion::SmsConfiguration,
     [](const HcpDeviceStatus& s, uint8_t id) { return s.wmsReports.count(id) != 0; }},
    {"SignalThresholds", hcp::kServiceNas, HCP_NAS_SET_EVENT_REPORT, Occasion::SignalPoll,
     [](const HcpDeviceStatus& s, uint8_t id) {
         auto asked = s.signalThresholds.find(id);
         return asked != s.signalThresholds.end() && !asked->second.empty();
     }},
};

class ReportSwitch : public MbbTest, public ::testing::WithParamInterface<ReportSwitchCase> {
protected:
    size_t SwitchRequestsSince(size_t from)
    {
        size_t n = 0;
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            n += received[i].frame.service == GetParam().service && received[i].frame.messageId == GetParam().messageId;
        }
        return n;
    }

    bool SwitchedOn()
    {
        const HcpDeviceStatus status = Device().Status();
        auto ids = status.clientIds.find(GetParam().service);
        if (ids == status.clientIds.end() || ids->second.size() != 1u) {
            ADD_FAILURE() << "the adapter does not hold one client id of service " << (int)GetParam().service;
            return false;
        }
        return GetParam().switchedOn(status, *ids->second.begin());
    }

    // One occasion to ask for the reports, run until what it sent has been answered and handled.
    void RunOccasion(uintptr_t id)
    {
        switch (GetParam().occasion) {
        case Occasion::ReadyInfo:
            Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, id);
            break;
        case Occasion::SmsConfiguration:
            Query(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, id);
            break;
        case Occasion::SignalPoll: {
            auto polls = [&] {
                size_t n = 0;
                for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SIGNAL_STATE)) {
                    n += i.requestId == nullptr;
                }
                return n;
            };
            const size_t before = polls();
            EXPECT_TRUE(AdvanceUntil([&] { return polls() > before; }, 500, 2 * HCP_SIGNAL_POLL_MS / 500))
                << "no signal poll was indicated";
            break;
        }
        }
        Settle();
    }
};

TEST_P(ReportSwitch, RefusedSwitchIsAskedForAgainAtTheNextOccasion)
{
    const ReportSwitchCase& c = GetParam();
    if (c.occasion == Occasion::SignalPoll) {   // a poll is indicated while ready, radio on and registered
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xA1);
        Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xA2);
        LearnRegistration();
    }
    ASSERT_FALSE(SwitchedOn()) << "the reports were on before the test";
    Device().FailMessage(c.service, c.messageId, 3, 1);
    const size_t mark = Mark();
    RunOccasion(0xA3);
    EXPECT_EQ(SwitchRequestsSince(mark), 1u);
    EXPECT_FALSE(SwitchedOn()) << "the module took the refused switch";
    RunOccasion(0xA4);
    EXPECT_EQ(SwitchRequestsSince(mark), 2u) << "the refused switch was not asked for again";
    EXPECT_TRUE(SwitchedOn()) << "the reports stayed off after the next occasion";
}

INSTANTIATE_TEST_SUITE_P(Services, ReportSwitch, ::testing::ValuesIn(kReportSwitchCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
