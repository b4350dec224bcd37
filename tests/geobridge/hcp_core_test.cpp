// The device core against a scripted list of adapters and the scripted control device and node: connect
// result codes, the path rule, the request exchange's result codes, and a status notifier that cannot
// outlive its queue.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "hcp_core.h"
#include "hcpdb_resources.h"
#include "server_fixture.h"
#include "test_support.h"

namespace geobridge::test {
namespace {

// Exercises the core in isolation: a subclass supplies the adapter list and a scripted device
// object stands in for the driver, so each result code can be provoked at will. The connect tests
// vary the list, the requested node and key and the refused opens; the exchange tests connect
// first and then script what happens to one write. Time is virtual, so a wait runs out only when a
// test advances the clock. The remaining tests check path parsing, TLV decoding and the lifetime
// of the status queue without any connection.
const std::string kPath = "\\\\?\\usb#vid_1a2b&pid_3c4d&mi_02#6&2f0e1c&0&0002#{ad498944-762f-11d0-8dcb-00c04fc3358c}"
                          "\\{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14}";
// Differs from kPath only in the instance segment. Hardware id and braced GUID are the same in
// both, so nothing short of the whole path or the key tells the two adapters apart.
const std::string kOtherPath = "\\\\?\\usb#vid_1a2b&pid_3c4d&mi_02#6&99&0&0002#{ad498944-762f-11d0-8dcb-00c04fc3358c}"
                               "\\{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14}";

// Replaces device enumeration with a list the test sets. The list can change while a request is
// running, because the NothingAndGone case empties it from inside the write callback; hence the
// lock, and hence ListDevices returning a copy instead of a reference.
class cListedCore : public cKeloHCPCore {
public:
    // Done in the constructor so that the service is registered before Setup runs; the tests later
    // reach its server through GetServer(kPositionService).
    cListedCore() { AddWantedService(kPositionService, true); }
    std::vector<sListedDevice> ListDevices() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return devices;
    }
    void SetDevices(std::vector<sListedDevice> listed)
    {
        std::lock_guard<std::mutex> guard(lock);
        devices = std::move(listed);
    }
    std::mutex lock;
    std::vector<sListedDevice> devices;
};

// hardwareId and control count only when parsed is true. For a refused path the test expects the
// outputs to be unchanged instead.
struct PathCase {
    const char* name;
    std::string path;
    bool parsed;
    std::string hardwareId;
    std::wstring control;
};

class DevicePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePath, GivesTheHardwareIdAndTheControlDeviceOfABracedGuidOnly)
{
    // A non-empty start value tells an output left alone from one that was cleared, which an empty
    // string could not.
    std::string hardwareId = "untouched";
    std::wstring control = L"untouched";
    EXPECT_EQ(cKeloHCPCore::ParseDevicePath(GetParam().path, &hardwareId, &control), GetParam().parsed);
    EXPECT_EQ(hardwareId, GetParam().parsed ? GetParam().hardwareId : "untouched");
    EXPECT_EQ(control, GetParam().parsed ? GetParam().control : L"untouched");
}

// The control device name is the reference string after the last backslash with "_1" appended, in
// the letter case of the path. Doubled '#' or '\' characters count as one separator. A reference
// that is not a full GUID in braces is refused, even when it is wrong by a single digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevicePath,
    ::testing::Values(
        PathCase{"Adapter", kPath, true, "vid_1a2b&pid_3c4d&mi_02", L"{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14}_1"},
        PathCase{"RunsOfSeparators", "\\\\?\\usb##vid_1&pid_2#inst##{c}\\\\{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}", true,
                 "vid_1&pid_2", L"{7C1E0D2A-4B7F-4E8C-9A61-3F2B5D8C0E14}_1"},
        PathCase{"NoReferenceString", "\\\\?\\usb#vid_1&pid_2#inst#{c}", false, "", L""},
        PathCase{"ReferenceWithDots", "\\\\?\\usb#vid_1&pid_2#inst#{c}\\..", false, "", L""},
        PathCase{"ReferenceWithSlash", "\\\\?\\usb#vid_1&pid_2#inst#{c}\\x/../../y", false, "", L""},
        PathCase{"GuidWithoutBraces", "\\\\?\\usb#vid_1&pid_2#inst#{c}\\7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14", false, "", L""},
        PathCase{"GuidWithANonHexDigit", "\\\\?\\usb#vid_1&pid_2#inst#{c}\\{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e1g}", false, "", L""}),
    [](const auto& param) { return std::string(param.param.name); });

// An absent node or key reaches Connect as a null pointer, which is not the same as an empty
// string: KeyWithoutNode passes an empty key and is still refused for having one. A refuseNode of
// 0 refuses nothing.
struct ConnectCase {
    const char* name;
    std::optional<std::string> node;
    std::optional<std::string> key;
    std::vector<sListedDevice> listed;
    uint32_t refuseNode;
    bool connected;
    int32_t code;
    std::string connectedKey;
};

class CoreConnect : public ::testing::TestWithParam<ConnectCase> {};

// Checks that the whole visible state agrees with the outcome. After a failed connect no key or
// node is reported and no node stays open; the Disconnect that follows then fails too and replaces
// the connect error with kCoreNotConnected.
TEST_P(CoreConnect, ConnectsToTheMatchingAdapterOrSaysWhyNot)
{
    const ConnectCase& c = GetParam();
    kelo::clock::VirtualScope clock;
    cScriptedDevices devices;
    // Must be scripted before Connect, since that is the call that opens the node.
    devices.RefuseNodeOpen(c.refuseNode);
    cListedCore core;
    ASSERT_TRUE(core.Setup());
    core.SetDevices(c.listed);
    EXPECT_EQ(core.Connect(c.node ? &*c.node : nullptr, c.key ? &*c.key : nullptr), c.connected);
    EXPECT_EQ(core.GetLastError(), c.code);
    EXPECT_EQ(core.GetConnectedKey(), c.connectedKey);
    EXPECT_EQ(core.GetConnectedNode().empty(), !c.connected);
    EXPECT_EQ(devices.OpenNodes(), c.connected ? 1u : 0u);
    std::string node, key;
    EXPECT_EQ(core.QueryConnectedDevice(&node, &key), c.connected);
    EXPECT_EQ(core.Disconnect(), c.connected);
    EXPECT_EQ(core.GetLastError(), c.connected ? kCoreOk : kCoreNotConnected);
    EXPECT_FALSE(core.GetServer(kPositionService)->HasThread()) << "every disconnect stops the servers";
}

// The order matters: a connect without a node must take the first entry. The keys are lower case
// so that the upper-case requests below really test the comparison.
const std::vector<sListedDevice> kTwo = {{kPath, "a0000012345678"}, {kOtherPath, "b0000000000001"}};
std::string Upper(std::string text)
{
    for (char& ch : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

// A node alone is compared exactly, while a node with a key is compared without regard to case,
// and both must match the same entry. The connected key is reported as listed, so asking for
// "B0000000000001" gives "b0000000000001". The path in NoControlDevice has no reference string
// from which to form a control device name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreConnect,
    ::testing::Values(
        ConnectCase{"KeyWithoutNode", std::nullopt, std::string(""), kTwo, 0, false, kCoreKeyWithoutNode, ""},
        ConnectCase{"NothingListed", std::nullopt, std::nullopt, {}, 0, false, kCoreNoDevice, ""},
        ConnectCase{"NoNodeTakesTheFirst", std::nullopt, std::nullopt, kTwo, 0, true, kCoreOk, "a0000012345678"},
        ConnectCase{"NodeSelects", kOtherPath, std::nullopt, kTwo, 0, true, kCoreOk, "b0000000000001"},
        ConnectCase{"UpperCaseNodeWithoutKeyFindsNothing", Upper(kPath), std::nullopt, kTwo, 0, false, kCoreNoDevice, ""},
        ConnectCase{"UpperCaseNodeWithKeyMatches", Upper(kOtherPath), std::string("B0000000000001"), kTwo, 0, true, kCoreOk,
                    "b0000000000001"},
        ConnectCase{"KeyOfAnotherAdapter", kPath, std::string("b0000000000001"), kTwo, 0, false, kCoreNoDevice, ""},
        ConnectCase{"FirstOfTwoMatches", kPath, std::nullopt, {{kPath, "first"}, {kPath, "second"}}, 0, true, kCoreOk, "first"},
        ConnectCase{"NoControlDevice", std::nullopt, std::nullopt, {{"\\\\?\\usb#vid_1&pid_2#i#{c}", ""}}, 0, false,
                    kCoreNoControlDevice, ""},
        ConnectCase{"PositionServiceNotOpened", std::nullopt, std::nullopt, kTwo, 5, false, kCoreServiceNotOpened, ""}),
    [](const auto& param) { return std::string(param.param.name); });

// A response to `request` with a result TLV of `resultLength` bytes (0: none, at most 8) holding result and
// error, then zeros.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& request, uint16_t result, uint16_t error, uint16_t resultLength)
{
    std::vector<uint8_t> bytes = ResponseBytes(TransactionIdOf(request), MessageIdOf(request));
    // Keeps only the 7 header bytes, with the ids that pair the response with its request, and
    // drops whatever payload ResponseBytes added.
    bytes.resize(7);
    if (resultLength != 0) {
        // Both numbers are little-endian 16-bit values: result 1 with error 25 becomes 01 00 19
        // 00, followed by zeros up to 8 bytes.
        const uint8_t value[8] = {static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8),
                                  static_cast<uint8_t>(error), static_cast<uint8_t>(error >> 8)};
        bytes.insert(bytes.end(), {0x02, static_cast<uint8_t>(resultLength), 0x00});
        bytes.insert(bytes.end(), value, value + resultLength);
    } else {
        // A well-formed TLV of another type, so the case tests a missing result and not an empty
        // payload.
        bytes.insert(bytes.end(), {0x11, 0x01, 0x00, 0x00});
    }
    // The payload length goes into the header last, once the size is known. A 4-byte result gives
    // 3 + 4 = 7, and the filler TLV gives 4. One byte is enough, as the largest payload is 3 + 8 =
    // 11.
    bytes[5] = static_cast<uint8_t>(bytes.size() - 7);
    return bytes;
}

// With Nothing the write completes but no response follows; NothingAndGone also empties the
// adapter list during the write; HoldWrite leaves the write itself unfinished.
enum class Reply { Answer, FailWrite, Nothing, NothingAndGone, HoldWrite };

struct ExchangeCase {
    const char* name;
    Reply reply;
    uint16_t result, error, resultLength;
    std::vector<int32_t> codes; // either is right where the server's and the caller's 2000 ms meet
    uint32_t purges = 0;        // the core cancelled a request it gave up on while its write was in flight
};

class CoreExchange : public ::testing::TestWithParam<ExchangeCase> {};

// SendAndGetResult blocks until it has a result or gives up, so it runs on its own thread while
// this one moves the virtual clock. Replies that end the request by themselves need no clock steps
// and go straight to the join.
TEST_P(CoreExchange, ReportsTheResultOrWhyThereIsNone)
{
    const ExchangeCase& c = GetParam();
    kelo::clock::VirtualScope clock;
    cScriptedDevices devices;
    cListedCore core;
    ASSERT_TRUE(core.Setup());
    core.SetDevices(kTwo);
    ASSERT_TRUE(core.Connect(nullptr, nullptr));
    // Makes sure the server has a read in flight before a write can trigger an answer.
    ASSERT_TRUE(devices.WaitFor([&] { return devices.ReadPending(); }));
    if (c.reply == Reply::Answer) {
        // The answer is built from the bytes actually written, because the transaction id it must
        // repeat is not known here beforehand.
        devices.OnWrite([&](const std::vector<uint8_t>& w) { devices.Deliver(Answer(w, c.result, c.error, c.resultLength)); });
    } else if (c.reply == Reply::FailWrite) {
        devices.AnswerWrites(ERROR_GEN_FAILURE, 0);
    } else if (c.reply == Reply::NothingAndGone) {
        // The list is emptied only after the connect has used it. The lost adapter therefore shows
        // in the result code alone: kCoreNoDevice instead of one of the two codes expected for
        // NoAnswer.
        devices.OnWrite([&](const std::vector<uint8_t>&) { core.SetDevices({}); });
    } else if (c.reply == Reply::HoldWrite) {
        devices.HoldWrites(true);
    }
    sProtocolBuffer message = RequestMessage(0x21);
    std::atomic<bool> done{false};
    // A plain int is enough here because it is read only after the join. The done flag is polled
    // while the thread runs and so has to be atomic.
    int32_t code = -1;
    std::thread caller([&] {
        code = core.SendAndGetResult(message.GetBuffer());
        done = true;
    });
    if (c.reply == Reply::Nothing || c.reply == Reply::NothingAndGone || c.reply == Reply::HoldWrite) {
        ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 1; }));
        // The write is logged just before its status goes to the caller: time moves only after that.
        if (c.reply != Reply::HoldWrite) {
            ASSERT_TRUE(devices.WaitFor([&] { return core.GetServer(kPositionService)->GetLog().EntryCount() == 1; }));
        }
        // The server's response time-out and the caller's status wait run out. Each step first takes the
        // server's API mutex (a command that finds nothing), so time never runs on while the caller's own
        // cancel of the request waits for the server thread.
        while (!done) {
            core.GetServer(kPositionService)->CancelRequest(0xFFFFFF00u);
            kelo::clock::AdvanceMs(100);
            std::this_thread::yield();
        }
    }
    caller.join();
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << "code " << code;
    EXPECT_EQ(devices.PurgeCount(), c.purges);
    // Lets a held write finish late, after the core has given the request up. Moving the clock 10
    // seconds on then leaves ample room for a repeated send, which the write count below would
    // show.
    devices.HoldWrites(false);
    devices.CompleteWrite(0);
    kelo::clock::AdvanceMs(10000);
    EXPECT_FALSE(core.GetServer(kPositionService)->CancelRequest(0xFFFFFF00u)); // the server has seen all of it
    EXPECT_EQ(devices.WriteCount(), 1u) << "a request the core is done with is never sent again";
    // The callback refers to core, which is declared after devices and so is destroyed first; it
    // is removed before that can matter.
    devices.OnWrite(nullptr);
    core.Teardown();
    EXPECT_EQ(devices.OpenNodes(), 0u);
}

// Only a result TLV of exactly 4 bytes counts: 2, 3 and 5 bytes all give kCoreNoResult, even
// though the values in them are zero. A device error is reported as 1000 plus its number, so 25
// gives 1025, but an error of 0 gives 1003.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreExchange,
    ::testing::Values(ExchangeCase{"Success", Reply::Answer, 0, 0, 4, {kCoreOk}},
                      ExchangeCase{"DeviceError", Reply::Answer, 1, 25, 4, {1025}},
                      ExchangeCase{"DeviceErrorZero", Reply::Answer, 1, 0, 4, {1003}},
                      ExchangeCase{"NoResultTlv", Reply::Answer, 0, 0, 0, {kCoreNoResult}},
                      ExchangeCase{"ShortResultTlv", Reply::Answer, 0, 0, 2, {kCoreNoResult}},
                      ExchangeCase{"LongResultTlv", Reply::Answer, 0, 0, 5, {kCoreNoResult}},
                      ExchangeCase{"ResultTlvOfThreeBytes", Reply::Answer, 0, 0, 3, {kCoreNoResult}},
                      ExchangeCase{"WriteNeverCompletes", Reply::HoldWrite, 0, 0, 0, {kCoreNoStatusNotSent}, 1},
                      ExchangeCase{"WriteFails", Reply::FailWrite, 0, 0, 0, {kCoreRequestFailed}},
                      ExchangeCase{"NoAnswer", Reply::Nothing, 0, 0, 0, {kCoreNoResponse, kCoreNoStatusAfterSend}},
                      ExchangeCase{"NoAnswerAndTheAdapterWent", Reply::NothingAndGone, 0, 0, 0, {kCoreNoDevice}}),
    [](const auto& param) { return std::string(param.param.name); });

// The null message is tried while nothing is connected, which also fixes the order of the checks:
// the missing message is reported before the missing connection.
TEST(CoreExchangeRefusals, NoMessageOrNoConnectionSubmitsNothing)
{
    kelo::clock::VirtualScope clock;
    cScriptedDevices devices;
    cListedCore core;
    ASSERT_TRUE(core.Setup());
    EXPECT_EQ(core.SendAndGetResult(nullptr), kCoreNoMessage);
    sProtocolBuffer message = RequestMessage(0x21);
    EXPECT_EQ(core.SendAndGetResult(message.GetBuffer()), kCoreNotConnected);
    EXPECT_EQ(devices.WriteCount(), 0u);
}

TEST(StatusNotifier, BoundToASharedQueueDropsStatusesOnceTheQueueIsGone)
{
    // With make_shared the object and its counts would share one block, which a weak reference
    // keeps allocated, and a late access would then not touch freed memory.
    std::shared_ptr<cStatusQueue> queue(new cStatusQueue(12, true)); // its own block: freed at the last owner
    const cProtocolQueueNotification notifier(queue);
    // The original notifier stays in scope as well, so the expiry check below covers both it and
    // the clone.
    std::unique_ptr<cProtocolNotification> clone = notifier.Clone();
    clone->Notify(kRequestWritten, 2, 0);
    EXPECT_EQ(queue->GetRunningCount(), 1u);
    std::weak_ptr<cStatusQueue> watch = queue;
    queue.reset();
    EXPECT_TRUE(watch.expired()) << "the notifier does not keep the queue alive";
    clone->Notify(kRequestAnswered, 2, 1); // must not touch the freed queue
}

} // namespace
} // namespace geobridge::test

namespace geobridge::test {
namespace {

struct TlvFieldsCase {
    const char* name;
    EntityKey key;
    std::vector<std::wstring> texts; // value texts of the parsed fields
};

class CoreTlvFields : public ::testing::TestWithParam<TlvFieldsCase> {};

// Walks a message with two TLVs and expects the fields of the one named by the key's third number,
// here 16 for type 0x10.
TEST_P(CoreTlvFields, DecodesTheFirstTlvOfTheKeyOnly)
{
    cCoreDatabase database;
    ASSERT_TRUE(database.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    // TLV 0x01 "XYZ" before TLV 0x10 "$GP": only the TLV of the key is decoded.
    std::vector<uint8_t> bytes = {0x04, 0x00, 0x00, 0x01, 0x00, 12, 0x00, 0x01, 3, 0, 'X', 'Y', 'Z', 0x10, 3, 0, '$', 'G', 'P'};
    // The 12 in the header is the payload length: two TLVs, each with 3 bytes of type and length
    // and 3 bytes of value.
    const sProtocolBuffer message = MakeMessage(bytes, 23);
    std::vector<std::wstring> texts;
    for (const sParsedField& field : cKeloHCPCore::ParseTlvFields(database, message, ParseServiceMessage(message), GetParam().key)) {
        texts.push_back(field.valueText);
    }
    EXPECT_EQ(texts, GetParam().texts);
}

// A key without a TLV number, or with one the message does not contain (17 is 0x11), gives an
// empty list and not the fields of some other TLV.
INSTANTIATE_TEST_SUITE_P(Cases, CoreTlvFields,
                         ::testing::Values(TlvFieldsCase{"NmeaSentence", {50, 1, 16}, {L"$GP"}},
                                           TlvFieldsCase{"KeyOfTwoNumbers", {50, 1}, {}},
                                           TlvFieldsCase{"OtherTlv", {50, 1, 17}, {}}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace geobridge::test
