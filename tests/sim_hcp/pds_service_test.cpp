// Position service: the two switches the position bridge sends, and NMEA indications to subscribers only.
#include "hcp_test_util.h"

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// The text is given without a line ending, and the indication must carry exactly these characters.
constexpr char kSentence[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

class PositionService : public HcpDeviceTest {
protected:
    Result SwitchNmea(uint8_t clientId, uint8_t on)
    {
        // TLV 0x10 of message 0x01 is the switch, 1 for on and 0 for off. It affects just the
        // client named in the header.
        return *Request(kServicePds, clientId, 0x01, {U8Tlv(0x10, on)}).GetResult();
    }

    // The indications now available, as client ids, each checked to be an NMEA Event Report of `sentence`.
    std::vector<uint8_t> TakeIndications(std::string_view sentence)
    {
        std::vector<uint8_t> clients;
        // Drains the queue, so the returned ids show both who was told and in which order. An
        // empty result means that no frame was waiting.
        for (std::vector<uint8_t> raw = Take(); !raw.empty(); raw = Take()) {
            const Frame frame = Parse(raw);
            EXPECT_EQ(kMuxFlagsFromDevice, frame.muxFlags);
            EXPECT_EQ(kServicePds, frame.service);
            EXPECT_EQ(MessageKind::Indication, frame.Kind());
            EXPECT_EQ(0x01, frame.messageId);
            EXPECT_FALSE(frame.GetResult().has_value()) << "an indication has no result TLV";
            const Tlv* nmea = frame.Find(0x10);
            EXPECT_NE(nullptr, nmea);
            // An ASSERT cannot be used in a function that returns a value, so a missing TLV is
            // recorded above and its contents are skipped here.
            if (nmea != nullptr) {
                EXPECT_EQ(std::string(sentence), std::string(nmea->value.begin(), nmea->value.end()));
            }
            clients.push_back(frame.clientId);
        }
        return clients;
    }
};

TEST_F(PositionService, BridgeSwitchesFromTheWire)
{
    const uint8_t client = GetClientId(kServicePds);
    // The bytes are written out, so these cases do not depend on BuildRequest. In the first, 0x10
    // counts the 16 bytes after byte 0, followed by service 6 and the client, transaction 1,
    // message 0x0001, a TLV length of 4, and TLV 0x10 with the single byte 1.
    const struct {
        const char* name;
        std::vector<uint8_t> request;
        uint16_t error;
    } cases[] = {
        {"NMEA reporting on",
         Bytes({0x01, 0x10, 0x00, 0x00, 0x06, client, 0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01}),
         0},
        {"automatic tracking on",
         Bytes({0x01, 0x10, 0x00, 0x00, 0x06, client, 0x00, 0x02, 0x00, 0x31, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01}),
         0},
        {"automatic tracking without state",
         Bytes({0x01, 0x0C, 0x00, 0x00, 0x06, client, 0x00, 0x03, 0x00, 0x31, 0x00, 0x00, 0x00}), kErrorMalformedMessage},
        {"NMEA indicator of two bytes",
         Bytes({0x01, 0x11, 0x00, 0x00, 0x06, client, 0x00, 0x04, 0x00, 0x01, 0x00, 0x05, 0x00, 0x10, 0x02, 0x00, 0x01,
                0x00}),
         kErrorMalformedMessage},
        {"event report without indicators",
         Bytes({0x01, 0x0C, 0x00, 0x00, 0x06, client, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame answer = Exchange(c.request);
        // Bytes 7 and 9 are the low bytes of the transaction and message ids; the high bytes are 0
        // in all five requests.
        ExpectAnswers(answer, kServicePds, client, c.request[7], c.request[9]);
        EXPECT_EQ(c.error, answer.GetResult()->error);
        EXPECT_EQ(c.error == 0 ? 0 : 1, answer.GetResult()->result);
    }
    // Both switches were turned on by the first two requests. The refused ones after them, and the
    // report request without indicators, must leave them on.
    EXPECT_EQ(std::set<uint8_t>{client}, Device().Status().nmeaReports);
    EXPECT_EQ(std::set<uint8_t>{client}, Device().Status().autoTracking);
}

TEST_F(PositionService, NmeaReachesOnlySubscribedClients)
{
    const uint8_t a = GetClientId(kServicePds);
    const uint8_t b = GetClientId(kServicePds);
    const uint8_t dms = GetClientId(kServiceDms);
    // Ids are numbered per service, so the first client of each gets the same one. Delivery
    // therefore has to go by service and id together.
    ASSERT_EQ(a, dms) << "the same id in another service must not receive position reports";

    EXPECT_EQ(0u, Device().PushNmea(kSentence)) << "nobody asked yet";
    EXPECT_TRUE(TakeIndications(kSentence).empty());

    ASSERT_EQ(0, SwitchNmea(a, 1).result);
    EXPECT_EQ(1u, Device().PushNmea(kSentence));
    EXPECT_EQ(std::vector<uint8_t>{a}, TakeIndications(kSentence));

    ASSERT_EQ(0, SwitchNmea(b, 1).result);
    // The answers to the switch requests were notified as well, so the count starts again before
    // the push.
    notifications_ = 0;
    EXPECT_EQ(2u, Device().PushNmea("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48"));
    EXPECT_EQ(2u, notifications_) << "one notification per indication";
    EXPECT_EQ((std::vector<uint8_t>{a, b}), TakeIndications("$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48"));

    ASSERT_EQ(0, SwitchNmea(a, 0).result);
    Device().PushNmea(kSentence);
    // Switching one client off leaves the other's subscription in place.
    EXPECT_EQ(std::vector<uint8_t>{b}, TakeIndications(kSentence));

    ASSERT_EQ(0, ReleaseClientId(kServicePds, b).result);
    // Client a is switched off and b is released, so nobody is left to receive the sentence.
    EXPECT_EQ(0u, Device().PushNmea(kSentence)) << "a released client gets nothing";
    EXPECT_EQ(b, GetClientId(kServicePds)) << "the id is given again";
    // The release must have dropped the subscription, or the new holder of the id would inherit
    // it.
    EXPECT_EQ(0u, Device().PushNmea(kSentence)) << "and its new holder has not subscribed";
}

TEST_F(PositionService, EachSentenceIsOneIndicationInOrder)
{
    const uint8_t client = GetClientId(kServicePds);
    ASSERT_EQ(0, SwitchNmea(client, 1).result);
    const std::string sentences[] = {"$GPGGA,1*00", "$GPRMC,2*00", "$PHXFI,3*00"};
    for (const std::string& s : sentences) {
        Device().PushNmea(s);
    }
    // All three sentences were queued before the first is taken, so this checks first-in,
    // first-out order and that sentences are not merged.
    for (const std::string& s : sentences) {
        const Frame frame = Parse(Take());
        EXPECT_EQ(client, frame.clientId);
        ASSERT_NE(nullptr, frame.Find(0x10));
        EXPECT_EQ(s, std::string(frame.Find(0x10)->value.begin(), frame.Find(0x10)->value.end()));
    }
    EXPECT_TRUE(Take().empty());
}

TEST_F(PositionService, SentenceTooLongForAFrameIsNotSent)
{
    const uint8_t client = GetClientId(kServicePds);
    ASSERT_EQ(0, SwitchNmea(client, 1).result);
    // 65536 characters are one more than a 16-bit TLV length can express, so no indication is
    // built and none is counted.
    EXPECT_EQ(0u, Device().PushNmea(std::string(0x10000, 'x')));
    EXPECT_EQ(0u, Device().AvailableResponses());
    // The subscription survives the refused sentence, and the next one that fits is delivered.
    EXPECT_EQ(1u, Device().PushNmea(std::string(1000, 'x')));
}

} // namespace
} // namespace kelo::sim::test
