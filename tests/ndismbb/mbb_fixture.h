// Fixture of the mobile-broadband state tests: an adapter brought up against a module configured per test,
// its cellular class learnt by DEVICE_CAPS as the WWAN service does first, and WWAN OIDs sent and their
// indications awaited.
#pragma once

#include <string>
#include <vector>

#include "hcp_fixture.h"
#include "hcp_mbb.h"
#include "kelo/clock.h"
#include "wwan_view.h"

namespace kelo::test {

class MbbTest : public HcpTest {
protected:
    void SetUp() override
    {
        moduleConfig_ = DefaultModuleConfig();
        Configure(moduleConfig_);
        HcpTest::SetUp();
        if (!HasFatalFailure()) {
            LearnCapabilities();
        }
    }

    virtual void Configure(sim::HcpDeviceConfig& config) {}

    void LearnCapabilities()
    {
        OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x77);
        ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
        Settle();
        ndis::ClearIndications(id_);
    }

    // The indication answering request `id`, waited for (virtual time moves when handlers wait on it).
    std::optional<ndis::Indication> AnswerOf(NDIS_STATUS code, uintptr_t id)
    {
        std::optional<ndis::Indication> found;
        AdvanceUntil(
            [&] {
                for (const auto& i : IndicationsOf(code)) {
                    if (i.requestId == (PVOID)id) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            100, 300);
        Settle();
        return found;
    }

    std::vector<uint8_t> Query(NDIS_OID oid, NDIS_STATUS code, uintptr_t id)
    {
        OidCall call(NdisRequestQueryInformation, oid, 0, id);
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        std::optional<ndis::Indication> answer = AnswerOf(code, id);
        EXPECT_TRUE(answer.has_value()) << "no answer to request " << id;
        return answer ? answer->payload : std::vector<uint8_t>{};
    }

    // The driver learns the module's registration as the WWAN service asks for it.
    void LearnRegistration() { Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xCD); }

    std::vector<uint8_t> Set(NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data, uintptr_t id)
    {
        OidCall call(NdisRequestSetInformation, oid, data.size(), id);
        std::copy(data.begin(), data.end(), call.Buffer());
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        std::optional<ndis::Indication> answer = AnswerOf(code, id);
        EXPECT_TRUE(answer.has_value()) << "no answer to request " << id;
        return answer ? answer->payload : std::vector<uint8_t>{};
    }

    // The DMS request frames the module received since `from`, parsed.
    std::vector<sim::hcp::Frame> DmsRequestsSince(size_t from)
    {
        std::vector<sim::hcp::Frame> out;
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == sim::hcp::kServiceDms) {
                out.push_back(received[i].frame);
            }
        }
        return out;
    }

    size_t Mark() { return Device().Received().size(); }

    bool Sent(const std::vector<sim::hcp::Frame>& frames, uint16_t messageId)
    {
        for (const auto& f : frames) {
            if (f.messageId == messageId) {
                return true;
            }
        }
        return false;
    }
};

// A module registered and attached as the WWAN service has learnt it (ready state, radio, registration,
// packet service), and sets answered in virtual time.
class WwanSetTest : public MbbTest {
protected:
    void SetUp() override
    {
        MbbTest::SetUp();
        if (!HasFatalFailure()) {
            Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xD0);
            Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0xD1);
            // What the WWAN service reads first: the registration and the attached domains.
            Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0xCE);
            Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0xCF);
            ndis::ClearIndications(id_);
        }
    }

    // Sends the set and waits (virtual time, up to 100 s) for its answer; `elapsedMs` is the time it took.
    std::vector<uint8_t> SetAndWait(NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data, uintptr_t id,
                                    int64_t* elapsedMs = nullptr)
    {
        OidCall call(NdisRequestSetInformation, oid, data.size(), id);
        std::copy(data.begin(), data.end(), call.Buffer());
        const clock::Ticks start = clock::InterruptNow();
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        std::vector<uint8_t> payload = WaitAnswer(code, id);
        if (elapsedMs != nullptr) {
            *elapsedMs = (clock::InterruptNow() - start) / clock::kTicksPerMs;
        }
        return payload;
    }

    std::vector<uint8_t> WaitAnswer(NDIS_STATUS code, uintptr_t id)
    {
        std::vector<uint8_t> found;
        bool answered = AdvanceUntil(
            [&] {
                for (const auto& i : IndicationsOf(code)) {
                    if (i.requestId == (PVOID)id) {
                        found = i.payload;
                        return true;
                    }
                }
                return false;
            },
            250, 400);
        EXPECT_TRUE(answered) << "no answer to request " << id;
        Settle();
        return found;
    }

    // Connects as the WWAN service does and waits until the main thread's connected work has reported the
    // link up (it pauses on the virtual clock first): a test that stops at the connect's answer leaves that
    // work half done. The connect's answer is returned.
    std::vector<uint8_t> ConnectAndWaitForLink(const std::vector<uint8_t>& request, uintptr_t id)
    {
        std::vector<uint8_t> answer = SetAndWait(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, request, id);
        if (answer.size() < sizeof(WwanHead) || StatusOf(answer) != (ULONG)NDIS_STATUS_SUCCESS) {
            return answer;
        }
        EXPECT_TRUE(AdvanceUntil(
            [&] {
                for (const auto& i : IndicationsOf(NDIS_STATUS_LINK_STATE)) {
                    if (i.requestId == nullptr &&
                        PayloadU32(i.payload, offsetof(NDIS_LINK_STATE, MediaConnectState)) ==
                            (ULONG)MediaConnectStateConnected) {
                        return true;
                    }
                }
                return false;
            },
            10, 300))
            << "the connected work did not report the link up";
        Settle();
        return answer;
    }

    size_t AnswersTo(NDIS_STATUS code, uintptr_t id)
    {
        size_t n = 0;
        for (const auto& i : IndicationsOf(code)) {
            n += i.requestId == (PVOID)id;
        }
        return n;
    }

    std::vector<sim::hcp::Frame> RequestsSince(size_t from, uint8_t service, uint16_t messageId)
    {
        std::vector<sim::hcp::Frame> out;
        auto received = Device().Received();
        for (size_t i = from; i < received.size(); i++) {
            if (received[i].frame.service == service && received[i].frame.messageId == messageId) {
                out.push_back(received[i].frame);
            }
        }
        return out;
    }
};

// Fails for every trace line holding one of the texts, as text or as hex bytes (spaced or joined), and
// when the text columns of the frame dumps, joined in order, hold one (a text cut across dump lines).
inline void ExpectNeverTraced(std::initializer_list<const char*> secrets)
{
    std::string columns;
    for (const std::string& line : kernel::TraceTexts()) {
        size_t bar = line.find(" |  ");
        if (bar != std::string::npos) {
            std::string text = line.substr(bar + 4);
            columns += text.substr(0, text.find('\r'));
        }
    }
    for (const char* secret : secrets) {
        EXPECT_EQ(columns.find(secret), std::string::npos) << "a frame dump shows " << secret;
        std::string spaced, joined;
        for (const char* ch = secret; *ch != 0; ch++) {
            char hex[12];
            snprintf(hex, sizeof(hex), "%02X", (unsigned)(unsigned char)*ch);
            spaced += (spaced.empty() ? "" : " ") + std::string(hex);
            joined += hex;
        }
        for (const std::string& line : kernel::TraceTexts()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(line.find(spaced), std::string::npos) << line;
            EXPECT_EQ(line.find(joined), std::string::npos) << line;
        }
    }
}

// From now on the pool notes every block freed still holding one of the texts, in 8 bits (a request frame) or
// in UTF-16 (a set's record).
inline void WatchFreedSecrets(std::initializer_list<const char*> secrets)
{
    std::vector<std::string> watched;
    for (const char* secret : secrets) {
        std::string wide;
        for (const char* ch = secret; *ch != 0; ch++) {
            wide += *ch;
            wide += '\0';
        }
        watched.push_back(secret);
        watched.push_back(wide);
    }
    kernel::PoolWatchFreedBytes(watched);
}

// Fails for every block freed holding a watched text since WatchFreedSecrets, and ends the watch.
inline void ExpectNoSecretFreedUnwiped()
{
    std::vector<ULONG> tags = kernel::PoolFreedWithWatchedBytes();
    kernel::PoolWatchFreedBytes({});
    for (ULONG tag : tags) {
        ADD_FAILURE() << "a block of tag '" << kernel::TagText(tag) << "' was freed holding a secret";
    }
}

} // namespace kelo::test
