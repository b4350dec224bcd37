// Frames of several messages and broadcast responses as the module may send them: every message of a
// compound frame reaches its handler, a frame without the compound flag only its first, and a response
// addressed to every client answers no request.
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// A Get Serving System answer: registered on 310 260 ("KeloNet") or not registered, UMTS, WCDMA data.
hcp::Frame ServingSystemAnswer(uint8_t registrationState)
{
    hcp::Frame answer;
    answer.messageId = HCP_NAS_GET_SERVING_SYSTEM;
    hcp::Tlv plmn{0x12, {}};
    hcp::PutU16(plmn.value, 310);
    hcp::PutU16(plmn.value, 260);
    hcp::PutU8(plmn.value, 7);
    plmn.value.insert(plmn.value.end(), {'K', 'e', 'l', 'o', 'N', 'e', 't'});
    answer.tlvs = {hcp::BytesTlv(hcp::kResultTlvType, {0, 0, 0, 0}),
                   hcp::BytesTlv(0x01, {registrationState, 1, 1, 1, 1, 5}), hcp::BytesTlv(0x11, {1, 5}), plmn};
    return answer;
}

// A Set Event Report answer: a message the register query does not wait for.
hcp::Frame EventReportAnswer()
{
    hcp::Frame answer;
    answer.messageId = HCP_NAS_SET_EVENT_REPORT;
    answer.tlvs = {hcp::BytesTlv(hcp::kResultTlvType, {0, 0, 0, 0})};
    return answer;
}

class CompoundFrameTest : public WwanSetTest {
protected:
    // Sends a REGISTER_STATE query whose Get Serving System the module leaves for the test to answer; the
    // request as the module received it.
    hcp::Frame QueryUnanswered(OidCall& call)
    {
        Device().IgnoreMessage(hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, 1);
        const size_t mark = Mark();
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        std::vector<hcp::Frame> asked;
        EXPECT_TRUE(Eventually([&] {
            asked = RequestsSince(mark, hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM);
            return !asked.empty();
        })) << "the query sent no Get Serving System";
        return asked.empty() ? hcp::Frame{} : asked.front();
    }

    // The answer's messages under the request's headers.
    size_t Answer(const hcp::Frame& request, std::vector<hcp::Frame> messages, uint8_t flags,
                  uint8_t clientId)
    {
        messages.front().service = hcp::kServiceNas;
        messages.front().clientId = clientId;
        messages.front().transactionId = request.transactionId;
        messages.front().messageFlags = flags;
        return Device().PushFrame(messages);
    }
};

struct CompoundCase {
    const char* name;
    uint8_t flags;
    ULONG registerState;      // of the answer
    const char* providerId;
};

const CompoundCase kCompoundCases[] = {
    {"CompoundFrameReachesItsSecondMessage", hcp::kServiceFlagResponse | hcp::kServiceFlagCompound, 3, "310260"},
    {"WithoutTheFlagOnlyTheFirstCounts", hcp::kServiceFlagResponse, 0, ""},
};

class CompoundResponse : public CompoundFrameTest, public ::testing::WithParamInterface<CompoundCase> {};

TEST_P(CompoundResponse, EveryAnnouncedMessageIsHandled)
{
    const CompoundCase& c = GetParam();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_REGISTER_STATE, 0, 0xA1);
    const hcp::Frame request = QueryUnanswered(call);
    ASSERT_EQ(Answer(request, {EventReportAnswer(), ServingSystemAnswer(1)}, c.flags, request.clientId), 1u);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xA1);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_REGISTRATION_STATE));
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, c.registerState);
    EXPECT_EQ(TextOf(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.ProviderId), c.providerId);
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xA1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Frames, CompoundResponse, ::testing::ValuesIn(kCompoundCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CompoundFrameTest, BroadcastResponseAnswersNothing)
{
    OidCall call(NdisRequestQueryInformation, OID_WWAN_REGISTER_STATE, 0, 0xA2);
    const hcp::Frame request = QueryUnanswered(call);
    ndis::ClearIndications(id_);
    // A broadcast carrying the request's transaction id.
    ASSERT_EQ(Answer(request, {ServingSystemAnswer(1)}, hcp::kServiceFlagResponse, hcp::kBroadcastClientId), 1u);
    Settle();
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_REGISTER_STATE).empty()) << "a broadcast response answered the query";
    EXPECT_TRUE(IndicationsOf(NDIS_STATUS_WWAN_PACKET_SERVICE).empty()) << "a broadcast response was reported";

    ASSERT_EQ(Answer(request, {ServingSystemAnswer(1)}, hcp::kServiceFlagResponse, request.clientId), 1u);
    std::vector<uint8_t> p = WaitAnswer(NDIS_STATUS_WWAN_REGISTER_STATE, 0xA2);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_REGISTRATION_STATE));
    EXPECT_EQ(RecordAt<NDIS_WWAN_REGISTRATION_STATE>(p).RegistrationState.RegisterState, 3u)
        << "the request's own answer decides";
    EXPECT_EQ(AnswersTo(NDIS_STATUS_WWAN_REGISTER_STATE, 0xA2), 1u);
}

} // namespace
} // namespace kelo::test
