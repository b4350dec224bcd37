// Request slots against a module that answers late, never, or while a send of the slot is still reported:
// one owner ends a slot, once, and the slot comes back empty for the next OID.
#include "hcp_mbb.h"
#include "mbb_fixture.h"
#include "sms_fixture.h"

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

// The worker wakes for the limit itself: an OID the module leaves unanswered ends at its limit, not at the
// adapter's next check-for-hang tick up to 2 s later.
TEST_P(UnansweredRequest, EndsAtItsLimitNotAtTheNextTick)
{
    const UnansweredCase& c = GetParam();
    ndis::ClearIndications(id_);
    Device().HoldResponses();
    OidCall call(c.type, c.oid, c.length, 0x79);
    ASSERT_EQ(Send(call), c.returned);
    ASSERT_TRUE(Eventually([&] { return Counts(adapter_).SlotsInUse == 1; })) << "the OID took no slot";
    kernel::AdvanceMsAndSettle(c.limitMs - 20);
    EXPECT_EQ(Answers(call), 0u) << "answered before its time limit";
    kernel::AdvanceMsAndSettle(40);
    EXPECT_EQ(Answers(call), 1u) << "not answered within 20 ms of its time limit";
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0) << "the slot did not come back at the limit";
    Device().ReleaseHeld();
    Settle();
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

// A short-message read: the unread message's read mark goes out (the module never answers it), then the
// list of the next store; that list's answer raises the read's more-data indication, which the overlying
// driver holds while the read mark's send fails. The read ends failed as that handler ends, not at the read
// mark's time limit, and the read the handler chained after the failure never reaches the module.
class SendFailsWhileHandled : public SmsTest {
protected:
    void StoreMessages(sim::HcpMessaging& m) override
    {
        m.store[0] = {{0, sim::HcpShortMessage{HCP_WMS_TAG_MT_NOT_READ, 6, GsmRaw(4)}}};
        m.store[1] = {{0, sim::HcpShortMessage{0, 6, GsmRaw(4)}}};
    }
    void TearDown() override
    {
        ndis::SetStatusSink(id_, {});
        SmsTest::TearDown();
    }
};

TEST_F(SendFailsWhileHandled, EndsTheOidAsTheHandlerEndsNotAtTheTimeLimit)
{
    const uintptr_t id = 0x5D;
    // The sink holds the worker in a wait the stand-in sees, so that Settle lets the send completions run.
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    struct Release {
        PKEVENT event;
        ~Release() { KeSetEvent(event, IO_NO_INCREMENT, FALSE); }
    } releaseOnExit{&release};
    ndis::SetStatusSink(id_, [&](const ndis::Indication& i) {
        if (i.code == NDIS_STATUS_WWAN_SMS_RECEIVE && i.requestId == (PVOID)id &&
            StatusOf(i.payload) == (uint32_t)WWAN_STATUS_SMS_MORE_DATA) {
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        }
    });
    Device().IgnoreMessage(sim::hcp::kServiceWms, HCP_WMS_MODIFY_TAG, 1);
    const size_t sentBefore = fake_transport::SentFrames(transport_).size();
    const size_t receivedBefore = Device().Received().size();
    fake_transport::HoldSends(transport_, true);   // the module answers each send; its completion waits
    const auto record = SmsReadRecord(WwanSmsFlagAll, 0);
    OidCall call(NdisRequestQueryInformation, OID_WWAN_SMS_READ, record.size(), id);
    std::copy(record.begin(), record.end(), call.Buffer());
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return kernel::WaitsOn(&release) == 1; }))
        << "the list of the second store raised no more-data indication";
    // Every send since the hold is still held, in order: the read mark's completes failed, the earlier ones
    // as sent.
    const auto sent = fake_transport::SentFrames(transport_);
    ASSERT_EQ(fake_transport::HeldSends(transport_), sent.size() - sentBefore);
    size_t mark = sentBefore;
    while (mark < sent.size() && !(sent[mark].size() >= HCP_MIN_SERVICE_REQUEST_SIZE &&
                                   sent[mark][4] == HCP_SVC_WMS && HcpReadU16(&sent[mark][9]) == HCP_WMS_MODIFY_TAG)) {
        mark++;
    }
    ASSERT_LT(mark, sent.size()) << "the unread message's read mark was not sent";
    fake_transport::CompleteHeldSends(transport_, STATUS_SUCCESS, mark - sentBefore);
    fake_transport::CompleteHeldSends(transport_, STATUS_DEVICE_NOT_CONNECTED, 1);
    Settle();   // the send completions have run; the worker still waits in the indication
    ASSERT_EQ(kernel::WaitsOn(&release), 1u);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    fake_transport::HoldSends(transport_, false);
    fake_transport::CompleteHeldSends(transport_, STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_RECEIVE)) {
            if (i.requestId == (PVOID)id && StatusOf(i.payload) != (uint32_t)WWAN_STATUS_SMS_MORE_DATA) {
                return true;
            }
        }
        return false;
    })) << "the read whose send failed during a handler was not ended when the handler ended";
    Settle();
    std::vector<uint32_t> statuses;
    for (const auto& i : IndicationsOf(NDIS_STATUS_WWAN_SMS_RECEIVE)) {
        if (i.requestId == (PVOID)id) {
            statuses.push_back(StatusOf(i.payload));
        }
    }
    EXPECT_EQ(statuses, (std::vector<uint32_t>{(uint32_t)WWAN_STATUS_SMS_MORE_DATA, (uint32_t)WWAN_STATUS_FAILURE}));
    EXPECT_EQ(Counts(adapter_).SlotsInUse, 0);
    EXPECT_EQ(RequestsSince(receivedBefore, sim::hcp::kServiceWms, HCP_WMS_RAW_READ).size(), 1u)
        << "the second store's message was read for an ended request";
}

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
