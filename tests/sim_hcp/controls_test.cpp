// Test controls of the device: notification per frame, held and reordered answers, corrupted answers,
// chosen failures, ignored requests and the log of what arrived.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

class DeviceControls : public HcpDeviceTest {
protected:
    // Only builds the request; the test sends it. The id is a uint8_t because a control header has
    // a single byte for it.
    std::vector<uint8_t> Sync(uint8_t transactionId) { return BuildRequest(kServiceCtl, 0, transactionId, 0x27); }
};

TEST_F(DeviceControls, OneNotificationPerAvailableFrame)
{
    Send(Sync(1));
    EXPECT_EQ(1u, notifications_);
    Send(Sync(2));
    EXPECT_EQ(2u, notifications_);
    EXPECT_EQ(2u, Device().AvailableResponses());
    // Two bytes are too few even for the first header, so the device has nothing to answer. The
    // counts before and after show that no notification goes out.
    Send(Bytes({0x01, 0x02}));
    EXPECT_EQ(2u, notifications_) << "a dropped frame makes nothing available";
    EXPECT_EQ(1, Parse(Take()).transactionId);
    EXPECT_EQ(2, Parse(Take()).transactionId);
    EXPECT_TRUE(Take().empty());
}

TEST_F(DeviceControls, SinkReplacesTheCallbackWhileSet)
{
    size_t sunk = 0;
    Device().SetResponseAvailableSink([&sunk] { ++sunk; });
    Send(Sync(1));
    EXPECT_EQ(1u, sunk);
    EXPECT_EQ(0u, notifications_);
    // An empty function takes the sink away, and the fixture's callback gets notifications again.
    // Exactly one of the two is told about each frame.
    Device().SetResponseAvailableSink({});
    Send(Sync(2));
    EXPECT_EQ(1u, sunk);
    EXPECT_EQ(1u, notifications_);
}

TEST_F(DeviceControls, HeldAnswersAreReleasedInTheOrderAsked)
{
    const struct {
        HcpDevice::ReleaseOrder order;
        std::vector<uint16_t> transactions;
    } cases[] = {
        {HcpDevice::ReleaseOrder::InOrder, {1, 2, 3}},
        {HcpDevice::ReleaseOrder::Reversed, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        // Each order starts on a new device with the notification count back at zero, which the
        // exact counts below depend on.
        Reset(HcpDeviceConfig{});
        Device().HoldResponses();
        for (uint8_t t = 1; t <= 3; ++t) {
            Send(Sync(t));
        }
        // While held, an answer is neither announced nor readable; it is seen only in the held
        // count.
        EXPECT_EQ(0u, notifications_);
        EXPECT_EQ(0u, Device().AvailableResponses());
        EXPECT_EQ(3u, Device().HeldResponses());
        EXPECT_TRUE(Take().empty());

        EXPECT_EQ(3u, Device().ReleaseHeld(c.order));
        // Notifications are made up for at the release, one per frame, so a reader that counts
        // them still takes the right number.
        EXPECT_EQ(3u, notifications_);
        EXPECT_EQ(0u, Device().HeldResponses());
        for (uint16_t t : c.transactions) {
            EXPECT_EQ(t, Parse(Take()).transactionId);
        }
        Send(Sync(4));
        EXPECT_EQ(4, Parse(Take()).transactionId) << "holding ends with the release";
    }
}

TEST_F(DeviceControls, HeldFramesIncludeIndications)
{
    const uint8_t client = GetClientId(kServicePds);
    Request(kServicePds, client, 0x01, {U8Tlv(0x10, 1)});
    Device().HoldResponses();
    // The push reports one frame although the frame is held and not yet available.
    EXPECT_EQ(1u, Device().PushNmea("$GPGGA*00"));
    EXPECT_EQ(1u, Device().HeldResponses());
    EXPECT_EQ(0u, Device().AvailableResponses());
    EXPECT_EQ(1u, Device().ReleaseHeld());
    EXPECT_EQ(MessageKind::Indication, Parse(Take()).Kind());
}

TEST_F(DeviceControls, NextAnswerIsCorruptedOnceAsChosen)
{
    using C = HcpDevice::Corruption;
    const struct {
        const char* name;
        C kind;
        // Bytes left after a truncation; 0 stands for cutting just the last byte. The other kinds
        // do not use it.
        size_t keep;
        ParseStatus status; // of the corrupted answer
    } cases[] = {
        {"truncated by one", C::Truncated, 0, ParseStatus::MuxLengthMismatch},
        {"truncated into the mux header", C::Truncated, 4, ParseStatus::ShortMuxHeader},
        {"truncated into the message header", C::Truncated, 10, ParseStatus::MuxLengthMismatch},
        {"wrong length", C::WrongLength, 0, ParseStatus::MuxLengthMismatch},
        {"wrong client id", C::WrongClientId, 0, ParseStatus::Ok},
        {"wrong transaction id", C::WrongTransactionId, 0, ParseStatus::Ok},
        {"TLV past end", C::TlvPastEnd, 0, ParseStatus::TlvPastEnd},
    };
    // Both header forms are run because the transaction id has a different width in each, and with
    // it the position of everything behind it.
    for (const uint8_t service : {kServiceCtl, kServiceDms}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (service == kServiceCtl ? " (control)" : " (service)"));
            Reset(HcpDeviceConfig{});
            const uint8_t client = service == kServiceCtl ? 0 : GetClientId(service);
            const uint16_t message = service == kServiceCtl ? 0x27 : 0x21;
            const std::vector<uint8_t> request = BuildRequest(service, client, 0x77, message);
            Send(request);
            // An intact answer to the same request, used as the measure for the corrupted one and
            // for the one after it.
            const std::vector<uint8_t> sound = Take();

            Device().CorruptNext(c.kind, c.keep);
            Send(request);
            const std::vector<uint8_t> bad = Take();
            // A corrupted answer is announced like any other. The control case has two answers by
            // now, and the service case has three because getting the client id took one.
            EXPECT_EQ(1u + (service == kServiceCtl ? 1u : 2u), notifications_);
            Frame frame;
            EXPECT_EQ(c.status, ParseFrame(bad, frame));
            if (c.kind == C::Truncated) {
                // A cut to 10 bytes leaves the first six-byte header whole, so the parser notices
                // the wrong length before it gets to the incomplete message header.
                EXPECT_EQ(c.keep == 0 ? sound.size() - 1 : c.keep, bad.size());
            } else {
                EXPECT_EQ(sound.size(), bad.size());
            }
            if (c.kind == C::WrongClientId) {
                // The wrong ids leave the frame well formed, so the parser accepts it and only a
                // comparison with the request reveals them. The other id must stay correct, so
                // that each corruption tests one thing.
                EXPECT_NE(client, frame.clientId);
                EXPECT_EQ(0x77, frame.transactionId);
            }
            if (c.kind == C::WrongTransactionId) {
                EXPECT_NE(0x77, frame.transactionId);
                EXPECT_EQ(client, frame.clientId);
            }
            Send(request);
            // The request repeats the same transaction id, which lets the answers be compared byte
            // for byte.
            EXPECT_EQ(sound, Take()) << "only the next answer is corrupted";
        }
    }
}

TEST_F(DeviceControls, ChosenMessageFailsWithTheChosenError)
{
    const uint8_t client = GetClientId(kServiceDms);
    // The last argument is how many requests fail. The rule covers this one message of this one
    // service.
    Device().FailMessage(kServiceDms, 0x21, 0x1234, 2);
    for (int i = 0; i < 2; ++i) {
        const Frame failed = Request(kServiceDms, client, 0x21);
        ExpectAnswers(failed, kServiceDms, client, transaction_, 0x21);
        EXPECT_EQ(1, failed.GetResult()->result);
        EXPECT_EQ(0x1234, failed.GetResult()->error);
        // The failed answer carries its result and nothing else, none of the data a successful one
        // would bring.
        EXPECT_EQ(1u, failed.tlvs.size());
    }
    EXPECT_EQ(0, Request(kServiceDms, client, 0x21).GetResult()->result) << "two times, then as before";
    EXPECT_EQ(0, Request(kServiceDms, client, 0x22).GetResult()->result) << "other messages are untouched";

    // Without a count the failure lasts until ClearFaults, as the three tries show. GetClientId
    // gives 0 when the request fails.
    Device().FailMessage(kServiceCtl, 0x22, kErrorNoMemory);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, GetClientId(kServiceWds));
    }
    EXPECT_EQ(0u, Device().Status().clientIds[kServiceWds].size()) << "a failed request changes nothing";
    Device().ClearFaults();
    // The id is 1, so the three failed tries used up no ids.
    EXPECT_EQ(1, GetClientId(kServiceWds));
}

TEST_F(DeviceControls, IgnoredRequestGetsNoAnswer)
{
    Device().IgnoreMessage(kServiceCtl, 0x27, 1);
    Send(Sync(1));
    EXPECT_EQ(0u, notifications_);
    EXPECT_TRUE(Take().empty());
    // An ignored request is not carried out either: the sync is not counted. It still appears in
    // the log below, marked as unanswered.
    EXPECT_EQ(0u, Device().Status().syncs);
    Send(Sync(2));
    EXPECT_EQ(2, Parse(Take()).transactionId);
    const auto log = Device().Received();
    ASSERT_EQ(2u, log.size());
    EXPECT_FALSE(log[0].answered);
    EXPECT_TRUE(log[1].answered);
}

TEST_F(DeviceControls, LogKeepsEveryCommandWithItsFate)
{
    const std::vector<uint8_t> sync = Sync(9);
    const std::vector<uint8_t> cut = Bytes({0x01, 0x0B, 0x00});
    Send(sync);
    Send(cut);
    // A null pointer with length 0 is accepted as an empty command and gets its own log entry.
    Device().OnEncapsulatedCommand(nullptr, 0);
    const auto log = Device().Received();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(sync, log[0].bytes);
    EXPECT_EQ(ParseStatus::Ok, log[0].status);
    EXPECT_EQ(0x27, log[0].frame.messageId);
    EXPECT_EQ(9, log[0].frame.transactionId);
    EXPECT_TRUE(log[0].answered);
    EXPECT_EQ(cut, log[1].bytes);
    EXPECT_EQ(ParseStatus::ShortMuxHeader, log[1].status);
    EXPECT_FALSE(log[1].answered);
    EXPECT_TRUE(log[2].bytes.empty());
    Device().ClearReceived();
    EXPECT_TRUE(Device().Received().empty());
}

TEST_F(DeviceControls, ShortReadBufferGetsTheFrameStart)
{
    Send(Sync(1));
    Send(Sync(2));
    uint8_t small[5] = {};
    // A null buffer or a size of 0 returns 0 and leaves the queue alone, unlike a buffer that is
    // merely too small.
    EXPECT_EQ(0u, Device().TakeResponse(nullptr, 100));
    EXPECT_EQ(0u, Device().TakeResponse(small, 0));
    EXPECT_EQ(2u, Device().AvailableResponses()) << "no buffer takes nothing";
    EXPECT_EQ(5u, Device().TakeResponse(small, sizeof small));
    // The length bytes still describe the whole answer: 0x12 means 18 bytes after the first, 19 in
    // all. The 14 that did not fit cannot be read later.
    EXPECT_EQ(Bytes({0x01, 0x12, 0x00, 0x80, 0x00}), std::vector<uint8_t>(small, small + 5));
    EXPECT_EQ(2, Parse(Take()).transactionId) << "the cut frame is gone, the next one follows";
}

TEST_F(DeviceControls, NthRequestOfAKindFailsOrGoesUnanswered)
{
    const uint8_t client = GetClientId(kServiceDms);
    // The third and fourth 0x21 requests fail and the fifth succeeds again. Each rule counts only
    // its own message, so the 0x22 requests in between do not bring the failure forward.
    Device().FailNthMessage(kServiceDms, 0x21, 3, 0x1234, 2);
    Device().IgnoreNthMessage(kServiceDms, 0x22, 2);
    const struct {
        uint16_t messageId;
        bool answered;
        uint16_t result;
        uint16_t error;
    } rows[] = {
        {0x21, true, 0, 0},      {0x22, true, 0, 0},      {0x21, true, 0, 0},
        {0x22, false, 0, 0},     {0x21, true, 1, 0x1234}, {0x21, true, 1, 0x1234},
        {0x21, true, 0, 0},      {0x22, true, 0, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        Send(BuildRequest(kServiceDms, client, ++transaction_, row.messageId));
        const std::vector<uint8_t> answer = Take();
        // Stops the test on a mismatch, because the lines below would otherwise parse an empty
        // answer.
        ASSERT_EQ(row.answered, !answer.empty()) << "request " << i;
        if (!row.answered) {
            continue;
        }
        const Frame frame = Parse(answer);
        EXPECT_EQ(row.result, frame.GetResult()->result) << "request " << i;
        EXPECT_EQ(row.error, frame.GetResult()->error) << "request " << i;
    }

    // A rule still letting requests pass counts those another rule fails.
    Device().FailMessage(kServiceDms, 0x23, 0x11, 1);
    // The first request fails with 0x11 and is also counted here, so the second is the one that
    // fails with 0x22. Without a count this rule applies once, and the third request succeeds.
    Device().FailNthMessage(kServiceDms, 0x23, 2, 0x22);
    EXPECT_EQ(0x11, Request(kServiceDms, client, 0x23).GetResult()->error);
    EXPECT_EQ(0x22, Request(kServiceDms, client, 0x23).GetResult()->error);
    EXPECT_EQ(0, Request(kServiceDms, client, 0x23).GetResult()->result);
}

Frame Indication(uint8_t service, uint8_t clientId, uint16_t messageId, std::vector<Tlv> tlvs)
{
    Frame frame = MakeRequest(service, clientId, 0, messageId, std::move(tlvs));
    // Replaces the request flags, while the transaction id stays 0. Tests change further fields on
    // the returned frame before they push it.
    frame.messageFlags = kServiceFlagIndication;
    return frame;
}

TEST_F(DeviceControls, PushedFrameCarriesEveryMessageUnderTheFirstHeaders)
{
    Frame first = Indication(kServiceWms, 3, 0x01, {U8Tlv(0x10, 1)});
    first.messageFlags |= kServiceFlagCompound;
    const Frame second = Indication(kServiceWms, 3, 0x01, {U8Tlv(0x10, 2)});
    // The result counts frames, not messages: two messages in one frame give 1 and a single
    // notification.
    ASSERT_EQ(1u, Device().PushFrame({first, second}));
    EXPECT_EQ(1u, notifications_);
    const std::vector<uint8_t> bytes = Take();
    std::vector<Frame> messages;
    ASSERT_EQ(ParseStatus::Ok, ParseMessages(bytes, messages));
    ASSERT_EQ(2u, messages.size());
    // The device sets these flags itself when it pushes; the test left them alone.
    EXPECT_EQ(kMuxFlagsFromDevice, messages[0].muxFlags);
    EXPECT_EQ(kServiceFlagIndication | kServiceFlagCompound, messages[0].messageFlags);
    EXPECT_EQ(Bytes({2}), messages[1].Find(0x10)->value);

    Frame broadcast = Indication(kServiceNas, kBroadcastClientId, 0x24, {});
    broadcast.messageFlags = kServiceFlagResponse;
    // Message flags, client id and transaction id go out as given, so a test can send a response
    // that no request asked for.
    broadcast.transactionId = 0x4321;
    ASSERT_EQ(1u, Device().PushFrame({broadcast}));
    const Frame response = Parse(Take());
    EXPECT_EQ(MessageKind::Response, response.Kind()) << "the flags are the test's";
    EXPECT_EQ(kBroadcastClientId, response.clientId);
    EXPECT_EQ(0x4321, response.transactionId);
    EXPECT_EQ(0u, Device().PushFrame({}));
}

TEST_F(DeviceControls, JoinedFramesGoOutAsOneCompoundFrame)
{
    const uint8_t wms = GetClientId(kServiceWms);
    const uint8_t dms = GetClientId(kServiceDms);
    // Turns on reports for this client; without it the stored messages below would produce no
    // frames to join.
    Request(kServiceWms, wms, 0x01, {U8Tlv(0x10, 1)});
    const auto addUnread = [this](uint32_t index) {
        // The return value is the number of frames this change made available, so a report that is
        // kept back for joining counts as 0.
        return Device().UpdateConfig([index](HcpDeviceConfig& c) { c.messaging.store[0][index] = {1, 6, {0}}; });
    };

    Device().JoinNext(3);
    EXPECT_EQ(0u, addUnread(4));
    // One change that causes two reports, the second and third of the three. They complete the
    // joined frame, so the call returns 1.
    EXPECT_EQ(1u, Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.messaging.store[0][5] = {1, 6, {0}};
        c.messaging.store[0][6] = {1, 6, {0}};
    })) << "one frame becomes available, with the third";
    EXPECT_EQ(1u, Device().AvailableResponses());
    std::vector<Frame> messages;
    ASSERT_EQ(ParseStatus::Ok, ParseMessages(Take(), messages));
    ASSERT_EQ(3u, messages.size());
    // The device adds the compound flag to the first message when it joins several; the reports
    // themselves are plain indications.
    EXPECT_EQ(kServiceFlagIndication | kServiceFlagCompound, messages[0].messageFlags);
    EXPECT_EQ(wms, messages[0].clientId);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(0x01, messages[i].messageId);
        // The index starts at the second byte of the value, low byte first, so the messages show
        // 4, 5 and 6 in the order they were stored.
        EXPECT_EQ(static_cast<uint8_t>(4 + i), messages[i].Find(0x10)->value[1]) << "message " << i;
    }
    EXPECT_EQ(1u, addUnread(7)) << "the joining ended with the third frame";
    Take();

    // A frame of another kind, service or client ends the joining: what was joined goes out first.
    Device().JoinNext(2);
    EXPECT_EQ(0u, addUnread(8));
    Send(BuildRequest(kServiceDms, dms, ++transaction_, 0x21));
    // The answer cannot join a report, so both become available: first the waiting report, then
    // the answer.
    EXPECT_EQ(2u, Device().AvailableResponses());
    const Frame report = Parse(Take());
    EXPECT_EQ(kServiceFlagIndication, report.messageFlags) << "a frame joined alone goes out as made";
    EXPECT_EQ(kServiceDms, Parse(Take()).service);
    // The interrupted joining is not resumed. The report for index 9 goes out at once, although
    // only one of the two frames had been joined.
    EXPECT_EQ(1u, addUnread(9));
    Take();

    Device().JoinNext(2);
    EXPECT_EQ(0u, addUnread(10));
    Device().ClearFaults();
    EXPECT_EQ(1u, Device().AvailableResponses()) << "clearing sends what was joined";
    // Clearing also drops the rest of the joining, so the next report is not kept back.
    EXPECT_EQ(1u, addUnread(11));
}

} // namespace
} // namespace kelo::sim::test
