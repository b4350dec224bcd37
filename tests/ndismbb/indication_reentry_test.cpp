// Status indications reach an overlying driver that answers them at once with a synchronous OID request
// into the miniport, from inside the indication (a device-capabilities query, whose set-up takes the
// adapter's control lock). No indication may be raised with a lock the OID path takes.
#include <deque>

#include "datapath_fixture.h"
#include "hcp_client.h"
#include "oid_call.h"

namespace kelo::test {
namespace {

class IndicationReentryTest : public DataPathTest {
public:
    void SetUp() override
    {
        DataPathTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Settle();
        baseline_ = Answerable();
        ndis::SetStatusSink(id_, [this](const ndis::Indication& indication) { OnIndication(indication); });
    }

    void TearDown() override
    {
        ndis::SetStatusSink(id_, {});
        Settle();
        DataPathTest::TearDown();
    }

    // Every indication but the capabilities' own is answered with one capabilities query.
    void OnIndication(const ndis::Indication& indication)
    {
        if (indication.code == NDIS_STATUS_WWAN_DEVICE_CAPS) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0xCA00 + calls_.size());
        reentered_.push_back({indication.code, ndis::OidRequest(id_, &calls_.back().request)});
        answered_++;
    }

    // The indications the overlying driver answers with a query (all but the capabilities') the host holds.
    size_t Answerable()
    {
        size_t n = 0;
        for (const auto& i : ndis::Indications(id_)) {
            n += i.code != NDIS_STATUS_WWAN_DEVICE_CAPS;
        }
        return n;
    }

    // The host records an indication before the overlying driver sees it, and queues that driver's query
    // when another is at the miniport: a query of the test's own sent before those have been served would
    // wait behind them in the host. So the test waits until every indication recorded has been answered and
    // the host holds no request.
    void WaitForTheOverlyingDriver()
    {
        ASSERT_TRUE(Eventually([&] {
            const size_t recorded = Answerable();
            std::lock_guard<std::mutex> lock(mutex_);
            return answered_ + baseline_ == recorded && ndis::PendingOids(id_) == 0;
        })) << "the overlying driver's queries from inside the indications were not all served";
    }

    // The status each re-entering query returned for indications of `code`.
    std::vector<NDIS_STATUS> ReenteredFrom(NDIS_STATUS code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<NDIS_STATUS> out;
        for (const auto& r : reentered_) {
            if (r.first == code) {
                out.push_back(r.second);
            }
        }
        return out;
    }

    void ConnectAndWait() { Connect(); }
    void DropSession()
    {
        Connect();
        ASSERT_FALSE(HasFatalFailure());
        Settle();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reentered_.clear();
        }
        Module(adapter_).UpdateConfig([](sim::HcpDeviceConfig& c) { c.data.connected = false; });
        ASSERT_TRUE(Eventually([&] { return !ReenteredFrom(NDIS_STATUS_WWAN_CONTEXT_STATE).empty(); }))
            << "the session's end was not indicated";
    }
    // The sink's record starts again, so that a row sees only what its trigger raised.
    void Forget()
    {
        WaitForTheOverlyingDriver();
        ASSERT_FALSE(HasFatalFailure());
        // The capabilities query switches the module's reports on.
        OidCall caps(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0xCAFE);
        ASSERT_EQ(ndis::OidRequest(id_, &caps.request), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] {
            for (const auto& i : ndis::Indications(id_)) {
                if (i.code == NDIS_STATUS_WWAN_DEVICE_CAPS && i.requestId == (PVOID)0xCAFE) {
                    return true;
                }
            }
            return false;
        })) << "the capabilities were not indicated";
        Settle();
        std::lock_guard<std::mutex> lock(mutex_);
        reentered_.clear();
    }
    void SleepQueryPower()
    {
        Connect();
        ASSERT_FALSE(HasFatalFailure());
        Forget();
        ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        WaitForTheOverlyingDriver();
        ASSERT_FALSE(HasFatalFailure());
        OidCall query(NdisRequestQueryInformation, OID_PNP_QUERY_POWER, 4, 0x9B);
        const ULONG d3 = NdisDeviceStateD3;
        std::memcpy(query.Buffer(), &d3, 4);
        EXPECT_EQ(ndis::OidRequest(id_, &query.request), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(kernel::SendSystemPower(pdos_.back(), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    }
    // A WWAN query answered by its indication, waited for.
    void QueryAndWait(NDIS_OID oid, NDIS_STATUS code, uintptr_t id)
    {
        WaitForTheOverlyingDriver();
        ASSERT_FALSE(HasFatalFailure());
        OidCall call(NdisRequestQueryInformation, oid, 0, id);
        ASSERT_EQ(ndis::OidRequest(id_, &call.request), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] {
            for (const auto& i : ndis::Indications(id_)) {
                if (i.code == code && i.requestId == (PVOID)id) {
                    return true;
                }
            }
            return false;
        })) << "query 0x" << std::hex << oid << " was not answered";
    }
    // A ready module's serving system changes: the registration and packet service are reported.
    void ServingSystemChange()
    {
        QueryAndWait(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xE7);
        QueryAndWait(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xE8);
        Forget();
        Module(adapter_).UpdateConfig([](sim::HcpDeviceConfig& c) { c.network.registrationState = 0; });
    }
    void QueryReadyInfo()
    {
        WaitForTheOverlyingDriver();
        ASSERT_FALSE(HasFatalFailure());
        ready_ = std::make_unique<OidCall>(NdisRequestQueryInformation, OID_WWAN_READY_INFO, 0, 0xBEEF);
        ASSERT_EQ(ndis::OidRequest(id_, &ready_->request), NDIS_STATUS_INDICATION_REQUIRED);
    }

private:
    std::mutex mutex_;
    std::deque<OidCall> calls_;
    std::vector<std::pair<NDIS_STATUS, NDIS_STATUS>> reentered_;
    size_t answered_ = 0;    // indications the sink has answered
    size_t baseline_ = 0;    // answerable indications recorded before the sink was set
    std::unique_ptr<OidCall> ready_;
};

struct ReentryCase {
    const char* name;
    void (IndicationReentryTest::*trigger)();
    NDIS_STATUS code;   // an indication the trigger raises
};

void PrintTo(const ReentryCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReentryCase kSites[] = {
    {"ConnectionUpContextState", &IndicationReentryTest::ConnectAndWait, NDIS_STATUS_WWAN_CONTEXT_STATE},
    {"ConnectionUpLinkState", &IndicationReentryTest::ConnectAndWait, NDIS_STATUS_LINK_STATE},
    {"SessionEnd", &IndicationReentryTest::DropSession, NDIS_STATUS_WWAN_CONTEXT_STATE},
    {"AnsweredWwanQuery", &IndicationReentryTest::QueryReadyInfo, NDIS_STATUS_WWAN_READY_INFO},
    {"QueryPowerLinkDown", &IndicationReentryTest::SleepQueryPower, NDIS_STATUS_LINK_STATE},
    {"RegisterStateReport", &IndicationReentryTest::ServingSystemChange, NDIS_STATUS_WWAN_REGISTER_STATE},
    {"PacketServiceReport", &IndicationReentryTest::ServingSystemChange, NDIS_STATUS_WWAN_PACKET_SERVICE},
};

class IndicationSite : public IndicationReentryTest, public ::testing::WithParamInterface<ReentryCase> {};

// The fixture's verifier hook fails the test on a spin lock taken again by the thread that holds it.
TEST_P(IndicationSite, TakesASynchronousOidFromInsideTheIndication)
{
    const ReentryCase& c = GetParam();
    (this->*c.trigger)();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Eventually([&] { return !ReenteredFrom(c.code).empty(); }))
        << "the indication did not reach the overlying driver";
    // Inside an indication an OID request raised, the host queues the query behind that request.
    for (NDIS_STATUS status : ReenteredFrom(c.code)) {
        EXPECT_TRUE(status == NDIS_STATUS_INDICATION_REQUIRED || status == NDIS_STATUS_PENDING)
            << "the query from inside the indication: 0x" << std::hex << status;
    }
    Settle();
}

INSTANTIATE_TEST_SUITE_P(Table, IndicationSite, ::testing::ValuesIn(kSites),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
