// Malformed requests: dropped when their headers cannot be trusted, answered "Malformed Message" when only
// their TLVs are bad; never read past the bytes given.
#include "hcp_test_util.h"

#include <random>

namespace kelo::sim::test {
namespace {

using namespace kelo::sim::hcp;

// Dropped means no answer and no notification; Malformed means a well-formed answer with result 1
// and the malformed-message error.
enum class Fate { Dropped, Malformed };

class MalformedRequests : public HcpDeviceTest {};

TEST_F(MalformedRequests, AreDroppedOrAnsweredWithAnError)
{
    // The first id of this service, built into the service-level frames below so that they fail
    // for their shape and not for an unknown client.
    const uint8_t dms = GetClientId(kServiceDms);
    // Bytes 1 and 2 hold the mux length, low byte first, counting everything after byte 0: a whole
    // 12-byte frame says 0x0B. Byte 4 is the service and byte 5 the client. The control header
    // then has a one-byte transaction id, the other services a two-byte one. The TLV cases keep
    // the mux length right, so only the inner lengths are wrong: "TLV length past the frame"
    // announces 8 bytes where 4 follow.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Fate fate;
    } cases[] = {
        {"empty", {}, Fate::Dropped},
        {"one byte", Bytes({0x01}), Fate::Dropped},
        {"five bytes", Bytes({0x01, 0x04, 0x00, 0x00, 0x00}), Fate::Dropped},
        {"interface type 0", Bytes({0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00, 0x00, 0x00}),
         Fate::Dropped},
        {"mux length one too many", Bytes({0x01, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00, 0x00, 0x00}),
         Fate::Dropped},
        {"mux length one too few", Bytes({0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00, 0x00, 0x00}),
         Fate::Dropped},
        {"mux length 0xFFFF", Bytes({0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00}), Fate::Dropped},
        {"control header cut", Bytes({0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), Fate::Dropped},
        {"message header cut", Bytes({0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x27, 0x00}), Fate::Dropped},
        {"service header cut", Bytes({0x01, 0x0B, 0x00, 0x00, 0x02, dms, 0x00, 0x01, 0x00, 0x21, 0x00, 0x00}),
         Fate::Dropped},
        {"response sent by the host",
         Bytes({0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x27, 0x00, 0x00, 0x00}), Fate::Dropped},
        {"indication sent by the host",
         Bytes({0x01, 0x0C, 0x00, 0x00, 0x02, dms, 0x04, 0x01, 0x00, 0x21, 0x00, 0x00, 0x00}), Fate::Dropped},
        {"TLV length past the frame",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00, 0x08, 0x00, 0x01, 0x01, 0x00, 0x02}),
         Fate::Malformed},
        {"TLV length short of the frame",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00, 0x02, 0x00, 0x01, 0x01, 0x00, 0x02}),
         Fate::Malformed},
        {"TLV value past the message",
         Bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00, 0x04, 0x00, 0x01, 0xFF, 0xFF, 0x02}),
         Fate::Malformed},
        {"TLV header cut",
         Bytes({0x01, 0x0E, 0x00, 0x00, 0x02, dms, 0x00, 0x01, 0x00, 0x21, 0x00, 0x02, 0x00, 0x01, 0x00}),
         Fate::Malformed},
        {"two messages in a compound request",
         Bytes({0x01, 0x10, 0x00, 0x00, 0x02, dms, 0x01, 0x01, 0x00, 0x21, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00}),
         Fate::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client-id request above and earlier answered cases have raised the counter, so it
        // starts again for this case.
        notifications_ = 0;
        // A copy of exactly the frame's size, so ASan sees any read past it.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        Device().OnEncapsulatedCommand(exact.get(), c.bytes.size());
        const std::vector<uint8_t> answer = Take();
        if (c.fate == Fate::Dropped) {
            EXPECT_TRUE(answer.empty());
            EXPECT_EQ(0u, notifications_);
            continue;
        }
        const Frame frame = Parse(answer);
        // The transaction id is byte 7 of a control frame; the answered service frames all use 1.
        // The message id starts at byte 8 or, after the longer service header, at byte 9. Its low
        // byte is enough because the high byte is 0 in these cases.
        ExpectAnswers(frame, c.bytes[4], c.bytes[5], c.bytes[4] == kServiceCtl ? c.bytes[7] : 1,
                      c.bytes[4] == kServiceCtl ? c.bytes[8] : c.bytes[9]);
        EXPECT_EQ(1, frame.GetResult()->result);
        EXPECT_EQ(kErrorMalformedMessage, frame.GetResult()->error);
    }
    // Three of the malformed cases are Get Client ID requests for the DMS service. Had one been
    // carried out, a second id would show up in the sets checked here.
    EXPECT_TRUE(Device().Status().clientIds[kServiceCtl].empty());
    EXPECT_EQ(std::set<uint8_t>{dms}, Device().Status().clientIds[kServiceDms]) << "no malformed request acted";
    // Ids are handed out in sequence, so 2 also shows that no malformed request used one up.
    EXPECT_EQ(2, GetClientId(kServiceDms)) << "the device still answers";
}

// Every answer the device gives is a sound frame, whatever it was sent.
TEST_F(MalformedRequests, MutatedRequestsNeverGiveAnUnsoundAnswer)
{
    const uint8_t pds = GetClientId(kServicePds);
    // Well-formed starting points for the control, position and DMS services. One releases the
    // position client and the last uses a DMS client nobody requested, so the registered clients
    // may change while the rounds run.
    const std::vector<std::vector<uint8_t>> seeds = {
        BuildRequest(kServiceCtl, 0, 1, 0x21, {U8Tlv(0x01, 0xFF)}),
        BuildRequest(kServiceCtl, 0, 2, 0x26, {U8Tlv(0x01, 0), U16Tlv(0x10, 3)}),
        BuildRequest(kServiceCtl, 0, 3, 0x23, {BytesTlv(0x01, {kServicePds, pds})}),
        BuildRequest(kServicePds, pds, 4, 0x01, {U8Tlv(0x10, 1)}),
        BuildRequest(kServiceDms, 1, 5, 0x25),
    };
    // A fixed seed with plain modulo gives the same sequence on each run and with any standard
    // library, so a failing round number can be replayed. The standard distributions would not
    // promise that.
    std::mt19937 random(20261218);
    for (int round = 0; round < 5000; ++round) {
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        // One to three edits, each of which overwrites a byte, cuts the tail or appends a byte.
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 3) {
            case 0: bytes[random() % bytes.size()] = static_cast<uint8_t>(random()); break;
            // The new size runs from 0 to the present size: 12 bytes give a remainder of 0 to 12,
            // where 12 changes nothing and 0 empties the frame.
            case 1: bytes.resize(random() % (bytes.size() + 1)); break;
            default: bytes.push_back(static_cast<uint8_t>(random())); break;
            }
            // Leaves the edit loop, because a further overwrite would compute a remainder by zero.
            // The empty frame is still sent.
            if (bytes.empty()) {
                break;
            }
        }
        Device().OnEncapsulatedCommand(bytes.data(), bytes.size());
        // A mutated request may give no answer at all. Draining the queue keeps a frame from being
        // blamed on a later round.
        for (std::vector<uint8_t> answer = Take(); !answer.empty(); answer = Take()) {
            Frame frame;
            // Stops at the first unsound frame, since the kind of a frame that failed to parse
            // means nothing.
            ASSERT_EQ(ParseStatus::Ok, ParseFrame(answer, frame)) << "round " << round;
            EXPECT_NE(MessageKind::Request, frame.Kind());
        }
    }
}

} // namespace
} // namespace kelo::sim::test
