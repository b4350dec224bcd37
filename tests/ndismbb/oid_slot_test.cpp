// Request slots against a module that answers late, never, or while a send of the slot is still reported:
// one owner ends a slot, once, and the slot comes back empty for the next OID.
#include "hcp_mbb.h"
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using OidSlotTest = HcpTest;

struct UnansweredCase {
    const char* name;
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    size_t length;
    NDIS_STATUS returned;          // what the OID entry returns
    NDIS_STATUS indication;        // the indication that answers it (0: answered by completion)
    uint32_t limitMs;              // the request's time limit
};

void PrintTo(const UnansweredCase& c, std::ostream* os)
{
    *os << c.name;
}

const UnansweredCase kUnanswered[] = {
    {"LinkStateCompletesFailed", NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE),
     NDIS_STATUS_PENDING, 0,
     MP_DEVICE_REQUEST_TIMEOUT_MS},
    {"ProvisionedContextsIndicatedFailed", NdisRequestQueryInformation, OID_WWAN_PROVISIONED_CONTEXTS, 0,
     NDIS_STATUS_INDICATION_REQUIRED, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS, MP_DEVICE_REQUEST_TIMEOUT_MS},
    {"NetworkScanWaitsLonger", NdisRequestQueryInformation, OID_WWAN_VISIBLE_PROVIDERS, 0,
     NDIS_STATUS_INDICATION_REQUIRED, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, MP_NETWORK_SCAN_TIMEOUT_MS},
};

// On a module whose capabilities the adapter has learned (a GSM module: visible providers are scanned for):
// how an OID was answered, by its indication (`indication`) or by its completion (0).
template <class Case>
class UnansweredRequestBase : public MbbTest, public ::testing::WithParamInterface<Case> {
protected:
    size_t Answers(const OidCall& call, NDIS_STATUS indication)
    {
        if (indication != 0) {
            return IndicationsOf(indication).size();
        }
        size_t n = 0;
        for (const auto& done : ndis::OidCompletions(id_)) {
            n += done.request == &call.request;
        }
        return n;
    }
    uint32_t AnswerStatus(const OidCall& call, NDIS_STATUS indication)
    {
        if (indication != 0) {
            return PayloadU32(IndicationsOf(indication).front().payload, 4);
        }
        return (uint32_t)*Completion(call);
    }
};

class UnansweredRequest : public UnansweredRequestBase<UnansweredCase> {
protected:
    size_t Answers(const OidCall& call) { return UnansweredRequestBase::Answers(call, GetParam().indication); }
    uint32_t AnswerStatus(const OidCall& call) { return UnansweredRequestBase::AnswerStatus(call, GetParam().indication); }
};

// The module holds its answer past the request's time limit: the OID is answered once, as failed, its slot
// comes back, and the late answer changes nothing.
TEST_P(UnansweredRequest, FailsItsOidOnceAtTheTimeLimitAndGivesTheSlotBack)
{
    const UnansweredCase& c = GetParam();
    ndis::ClearIndications(id_);
    Device().HoldResponses();
    OidCall call(c.type, c.oid, c.length, 0x77);
    ASSERT_EQ(Send(call), c.returned);
    ASSERT_TRUE(Eventually([&] { return Counts(adapter_).SlotsInUse == 1; })) << "the OID took no slot";
    kernel::AdvanceMsAndSettle(c.limitMs - 2000);
    EXPECT_EQ(Answers(call), 0u) << "answered before its time limit";
    ASSERT_TRUE(AdvanceUntil([&] { return Answers(call) != 0; }, 1000, 10))
        << "the unanswered request's OID was not answered after its time limit";
    EXPECT_EQ(AnswerStatus(call), (uint32_t)(c.indication != 0 ? WWAN_STATUS_FAILURE : NDIS_STATUS_FAILURE));
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the slot did not come back";
    Device().ReleaseHeld();
    Settle();
    EXPECT_EQ(Answers(call), 1u) << "the late answer answered the OID again";
    // The slot serves the next OID with the module's answer.
    OidCall next(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x78);
    ASSERT_EQ(Send(next), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(next), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, UnansweredRequest, ::testing::ValuesIn(kUnanswered),
                         [](const auto& row) { return std::string(row.param.name); });

// The sends of a device-capabilities chain are reported late; the module answers each at once but leaves
// one request of the chain unanswered. The failure of sends it has answered already ends nothing: the
// chain still waits, and only the unanswered request's time limit ends it, once.
TEST_F(OidSlotTest, LateFailureOfAnAnsweredSendLeavesTheChainToItsOwner)
{
    ndis::ClearIndications(id_);
    fake_transport::HoldSends(transport_, true);
    Device().IgnoreMessage(sim::hcp::kServiceDms, HCP_DMS_GET_MODEL, 1);
    const size_t from = Device().Received().size();
    auto modelAsked = [&] {
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == sim::hcp::kServiceDms && received[i].frame.messageId == HCP_DMS_GET_MODEL) {
                return true;
            }
        }
        return false;
    };
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x51);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually(modelAsked)) << "the chain did not reach the model request";
    Settle();
    const size_t held = fake_transport::HeldSends(transport_);
    ASSERT_GE(held, 2u) << "the chain's earlier sends are not held";
    fake_transport::CompleteHeldSends(transport_, STATUS_DEVICE_NOT_CONNECTED, held - 1);   // all but the model's
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).empty()) << "a failed send of an answered request "
                                                                        "ended the chain";
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 1);
    fake_transport::HoldSends(transport_, false);
    fake_transport::CompleteHeldSends(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil([&] { return !IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).empty(); }, 1000,
                             MP_DEVICE_REQUEST_TIMEOUT_MS / 1000 + 10))
        << "the unanswered model request never ended the chain";
    Settle();
    auto caps = IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].requestId, (PVOID)0x51);
    EXPECT_EQ(PayloadU32(caps[0].payload, 4), (uint32_t)WWAN_STATUS_FAILURE);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    // The slot comes back empty: the next OID on it sends its own request only and completes.
    const size_t before = Device().Received().size();
    OidCall next(NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), 0x52);
    ASSERT_EQ(Send(next), NDIS_STATUS_PENDING);
    EXPECT_EQ(Completion(next), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ServiceCommandsSince(before), 1u);
}

struct FailedSendCase {
    const char* name;
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    size_t length;
    NDIS_STATUS returned;     // what the OID entry returns
    NDIS_STATUS indication;   // the indication that answers it (0: answered by completion)
    uint32_t status;          // the status it is answered with: of the indication's type, or the completion's
};

void PrintTo(const FailedSendCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailedSendCase kFailedSends[] = {
    {"CompletionCarriesAnNdisStatus", NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE),
     NDIS_STATUS_PENDING, 0, (uint32_t)NDIS_STATUS_FAILURE},
    {"ContextsIndicationCarriesAWwanStatus", NdisRequestQueryInformation, OID_WWAN_PROVISIONED_CONTEXTS, 0,
     NDIS_STATUS_INDICATION_REQUIRED, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS, (uint32_t)WWAN_STATUS_FAILURE},
    {"SmsStatusIndicationCarriesAWwanStatus", NdisRequestQueryInformation, OID_WWAN_SMS_STATUS, 0,
     NDIS_STATUS_INDICATION_REQUIRED, NDIS_STATUS_WWAN_SMS_STATUS, (uint32_t)WWAN_STATUS_FAILURE},
};

class FailedSend : public UnansweredRequestBase<FailedSendCase> {};

// The transport fails the OID's only send (the device gone or powered down): the OID is answered at once,
// once, as failed, with a status its record holds (a WWAN status in a WWAN indication), and the slot comes back.
TEST_P(FailedSend, AnswersItsOidOnceWithAStatusOfItsType)
{
    const FailedSendCase& c = GetParam();
    ndis::ClearIndications(id_);
    fake_transport::SetSendStatus(transport_, STATUS_DEVICE_NOT_CONNECTED);
    OidCall call(c.type, c.oid, c.length, 0x79);
    ASSERT_EQ(Send(call), c.returned);
    ASSERT_TRUE(Eventually([&] { return Answers(call, c.indication) != 0; })) << "the OID of the failed send was "
                                                                                 "not answered";
    Settle();
    ASSERT_EQ(Answers(call, c.indication), 1u) << "the OID of the failed send was answered twice";
    EXPECT_EQ(AnswerStatus(call, c.indication), c.status);
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the slot did not come back";
}

INSTANTIATE_TEST_SUITE_P(Table, FailedSend, ::testing::ValuesIn(kFailedSends),
                         [](const auto& row) { return std::string(row.param.name); });

struct CopyFailureCase {
    const char* name;
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    size_t length;
    ULONG tag;   // the pool tag of the buffer copy that fails
};

void PrintTo(const CopyFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const CopyFailureCase kCopyFailures[] = {
    {"Set", NdisRequestSetInformation, OID_WWAN_RADIO_STATE, 16, MP_TAG_OID_SET},
    {"Query", NdisRequestQueryInformation, OID_GEN_LINK_STATE, sizeof(NDIS_LINK_STATE), MP_TAG_OID_QUERY},
};

class BufferCopyFails : public HcpTest, public ::testing::WithParamInterface<CopyFailureCase> {};

// Without a copy of the request's buffer nothing goes to the module: the OID is refused for want of memory
// and the slot comes back.
TEST_P(BufferCopyFails, RefusesTheOidWithoutSendingAnything)
{
    const CopyFailureCase& c = GetParam();
    const size_t before = Device().Received().size();
    OidCall call(c.type, c.oid, c.length, 0x60);
    if (c.type == NdisRequestSetInformation) {
        call.Buffer()[0] = NDIS_OBJECT_TYPE_DEFAULT;   // a radio-off record
        call.Buffer()[1] = 1;
        call.Buffer()[2] = (uint8_t)c.length;
    }
    kernel::PoolFailTag(c.tag, 1);
    const NDIS_STATUS status = Send(call);
    kernel::PoolClearFailures();
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    Settle();
    EXPECT_EQ(ServiceCommandsSince(before), 0u) << "a request went out without its buffer";
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    EXPECT_TRUE(ndis::OidCompletions(id_).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BufferCopyFails, ::testing::ValuesIn(kCopyFailures),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace kelo::test
