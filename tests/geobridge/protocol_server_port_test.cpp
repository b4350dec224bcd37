// The protocol server's port across its life: a failed read that leaves no oversized message behind, the
// read-failure count and the drain state across successes and reopens, opening again or closing while a
// write is in flight, a restart of the thread on a port that stayed open (and on one the device still holds),
// and an early response that belongs to one send only.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace geobridge::test {
namespace {

using Status = sRequestStatus;
constexpr uint16_t kMessage = 0x0021;
constexpr uint32_t kBufferTooSmall = 122;
constexpr uint32_t kGenFailure = 31;

class ProtocolServerPort : public ::testing::Test, public cServerTest {};

TEST_F(ProtocolServerPort, AnOrdinaryMessageAfterATooSmallFailureWithNothingLeftBehindIsLoggedNotDrained)
{
    devices.FailRead(kBufferTooSmall); // no oversized message stays queued behind this failure
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending() && devices.ReadsStarted() == 2; }));
    devices.Deliver(IndicationBytes(7, 4));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending() && devices.ReadsStarted() == 3; }));
    Sync();
    EXPECT_EQ(server->OversizedMessages(), 0u);
    ASSERT_EQ(server->GetLog().EntryCount(), 1u) << "the message was dropped as part of an oversized one";
    sHCPServiceBuffer logged(server->GetLog().FetchBuffer(0).GetBuffer());
    EXPECT_EQ(logged.GetMessageId(), 7);
}

// Each step fails the pending read, delivers a message, or opens the port again; the column says whether the
// server read again at once (no tick passes) or held its next read back for a tick.
struct ReadStep {
    enum Kind { Fail, TooSmall, Message, Reopen } kind;
    bool readAtOnce;
};

struct ReadFailureCase {
    const char* name;
    std::vector<ReadStep> steps;
    uint32_t logged;
};

class ProtocolServerReadFailures : public ::testing::TestWithParam<ReadFailureCase>, public cServerTest {};

TEST_P(ProtocolServerReadFailures, OneFailureInARowIsReadAgainAtOnceAndSuccessesAndReopensStartTheCountAgain)
{
    uint16_t message = 1;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const ReadStep& step = GetParam().steps[i];
        Sync();
        const uint32_t reads = devices.ReadsStarted();
        switch (step.kind) {
        case ReadStep::Fail:
            devices.FailRead(kGenFailure);
            break;
        case ReadStep::TooSmall:
            devices.FailRead(kBufferTooSmall);
            break;
        case ReadStep::Message:
            devices.Deliver(IndicationBytes(message++, 4));
            break;
        case ReadStep::Reopen:
            ASSERT_TRUE(server->OpenService(cScriptedDevices::kControlName)) << "step " << i;
            break;
        }
        if (step.readAtOnce) {
            ASSERT_TRUE(devices.WaitFor([&] { return devices.ReadPending() && devices.ReadsStarted() > reads; }))
                << "step " << i << ": no read issued at once";
        } else {
            Sync();
            Sync();
            EXPECT_FALSE(devices.ReadPending()) << "step " << i << ": read again without waiting a tick";
            // Tick by tick: a thread that has not yet gone back to its wait takes its tick from then on.
            for (int tick = 0; tick < 20 && !devices.ReadPending(); ++tick) {
                kelo::clock::AdvanceMs(100);
                Sync();
            }
            ASSERT_TRUE(devices.WaitFor([&] { return devices.ReadPending(); })) << "step " << i << ": never read again";
        }
    }
    Sync();
    EXPECT_EQ(server->GetLog().EntryCount(), GetParam().logged);
    EXPECT_EQ(server->OversizedMessages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolServerReadFailures,
    ::testing::Values(
        ReadFailureCase{"SecondFailureInARowWaits", {{ReadStep::Fail, true}, {ReadStep::Fail, false}}, 0},
        ReadFailureCase{"SuccessBetweenFailures",
                        {{ReadStep::Fail, true}, {ReadStep::Message, true}, {ReadStep::Fail, true}}, 1},
        ReadFailureCase{"ReopenAfterFailures",
                        {{ReadStep::Fail, true}, {ReadStep::Fail, false}, {ReadStep::Reopen, true}, {ReadStep::Fail, true}},
                        0},
        ReadFailureCase{"ReopenWhileDraining",
                        {{ReadStep::TooSmall, true}, {ReadStep::Reopen, true}, {ReadStep::Message, true}}, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// A message of exactly the largest size is an ordinary message whatever read failed before it: read whole
// into the receive buffer (or by the drain a too-small failure starts) and logged, never counted oversized.
TEST_F(ProtocolServerPort, AMessageOfTheLargestSizeRightAfterAFailedReadIsLogged)
{
    const struct {
        uint32_t failure;
        uint32_t size;
        uint32_t logged;
        uint32_t oversized;
    } cases[] = {
        {kGenFailure, kMaxMessageSize, 1, 0},
        {kBufferTooSmall, kMaxMessageSize, 1, 0},
        {kBufferTooSmall, kMaxMessageSize - 1, 1, 0},
        {kBufferTooSmall, kMaxMessageSize + 1, 0, 1},
    };
    uint32_t logged = 0;
    uint32_t oversized = 0;
    uint16_t message = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "failure " << c.failure << ", " << c.size << " bytes");
        Sync();
        const uint32_t reads = devices.ReadsStarted();
        devices.FailRead(c.failure);
        ASSERT_TRUE(devices.WaitFor([&] { return devices.ReadPending() && devices.ReadsStarted() > reads; }));
        devices.Deliver(IndicationBytes(message++, c.size - 10));
        ASSERT_TRUE(devices.WaitFor([&] { return devices.ReadPending() && devices.ReadsStarted() > reads + 1; }));
        Sync();
        logged += c.logged;
        oversized += c.oversized;
        ASSERT_EQ(server->GetLog().EntryCount(), logged);
        EXPECT_EQ(server->OversizedMessages(), oversized);
        if (c.logged != 0) {
            EXPECT_EQ(server->GetLog().FetchBuffer(logged - 1).GetSize(), c.size);
        }
    }
}

TEST_F(ProtocolServerPort, AReopenForgetsADrainAndReadsIntoTheReceiveBufferAgain)
{
    EXPECT_EQ(devices.PendingReadLength(), cHCPProtocolServer::kReceiveBufferSize);
    devices.FailRead(kBufferTooSmall);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending() && devices.ReadsStarted() == 2; }));
    EXPECT_GT(devices.PendingReadLength(), cHCPProtocolServer::kReceiveBufferSize) << "a drain reads any message";
    ASSERT_TRUE(server->OpenService(cScriptedDevices::kControlName));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending() && devices.ReadsStarted() == 3; }));
    EXPECT_EQ(devices.PendingReadLength(), cHCPProtocolServer::kReceiveBufferSize);
}

struct WriteInFlightCase {
    const char* name;
    bool reopen; // else close
};

class ProtocolServerWriteInFlight : public ::testing::TestWithParam<WriteInFlightCase>, public cServerTest {};

TEST_P(ProtocolServerWriteInFlight, EndsTheRequestWithAStatusAndLaterRequestsAreSent)
{
    devices.HoldWrites(true);
    const uint32_t stuck = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    if (GetParam().reopen) {
        ASSERT_TRUE(server->OpenService(cScriptedDevices::kControlName));
    } else {
        ASSERT_TRUE(server->ClosePort());
        EXPECT_FALSE(server->IsPortOpen());
        EXPECT_EQ(recorder.StatusesOf(stuck), (std::vector<Status>{{kRequestFailed, stuck, 995}})) << "ended by the close";
        ASSERT_TRUE(server->OpenService(cScriptedDevices::kControlName));
    }
    ASSERT_TRUE(recorder.WaitForCount(1)) << "the request in flight never ended";
    EXPECT_EQ(recorder.StatusesOf(stuck), (std::vector<Status>{{kRequestFailed, stuck, 995}}));
    devices.HoldWrites(false);
    AnswerEveryWrite();
    const uint32_t next = Submit(kMessage);
    ASSERT_TRUE(recorder.WaitForCount(3)) << "nothing was sent after the request in flight";
    EXPECT_EQ(recorder.StatusesOf(next).back().status, kRequestAnswered);
    EXPECT_EQ(devices.WriteCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolServerWriteInFlight,
                         ::testing::Values(WriteInFlightCase{"Reopen", true}, WriteInFlightCase{"Close", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ProtocolServerPort, AThreadStartedAgainOnAPortLeftOpenReadsAndSeesItsCompletionsOnTheSameHandle)
{
    AnswerEveryWrite();
    const uint32_t before = Submit(kMessage);
    ASSERT_TRUE(recorder.WaitForCount(2));
    const size_t opens = devices.Opened().size();
    ASSERT_TRUE(server->StopWorker()); // without closing the port
    ASSERT_TRUE(server->StartWorker());
    EXPECT_TRUE(server->IsPortOpen());
    EXPECT_TRUE(devices.WaitFor([this] { return devices.ReadPending(); })) << "the restarted thread does not read";
    const uint32_t after = Submit(kMessage);
    ASSERT_TRUE(recorder.WaitForCount(4)) << "the completions after the restart were lost";
    EXPECT_EQ(recorder.StatusesOf(after).back().status, kRequestAnswered);
    EXPECT_EQ(recorder.StatusesOf(before).back().status, kRequestAnswered);
    // The ending thread let its cancelled I/O complete, so nothing of it is left and the handle serves on.
    EXPECT_EQ(devices.Opened().size(), opens);
    EXPECT_EQ(devices.OpenNodes(), 1u);
}

// The device keeps a cancelled write, so the ending thread's drain runs out with it outstanding; its completion
// can no longer reach anyone, and a thread started again must not serve on that handle (its write would stay
// busy for ever): it opens the port anew and goes on sending and reading, cycle after cycle.
TEST_F(ProtocolServerPort, AThreadStartedAgainOnAPortTheDeviceStillHoldsOpensItAnewAndSendsAndReads)
{
    uint16_t indication = 1;
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        devices.OnWrite(nullptr);
        devices.HoldWrites(true);
        devices.KeepCancelledWrites(true);
        const size_t writes = devices.WriteCount();
        const uint32_t held = Submit(kMessage);
        ASSERT_NE(held, 0u);
        ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == writes + 1; }));
        const size_t opens = devices.Opened().size();
        ASSERT_TRUE(StopWorkerTickByTick()) << "the ending thread outwaited the stop";
        EXPECT_EQ(devices.HeldWrites(), 1u + cycle) << "the device let the write go";
        devices.HoldWrites(false);
        AnswerEveryWrite();
        ASSERT_TRUE(server->StartWorker());
        EXPECT_TRUE(server->IsPortOpen());
        EXPECT_EQ(devices.Opened().size(), opens + 1) << "the port the device still holds was not opened anew";
        EXPECT_EQ(devices.OpenNodes(), 1u) << "the old handle was kept";
        ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending(); })) << "the restarted thread does not read";
        const size_t statuses = recorder.Statuses().size();
        const uint32_t next = Submit(kMessage);
        ASSERT_TRUE(recorder.WaitForCount(statuses + 2)) << "nothing was sent after the restart";
        EXPECT_EQ(recorder.StatusesOf(next).back().status, kRequestAnswered);
        EXPECT_TRUE(recorder.StatusesOf(held).empty()) << "a request dropped by the stop was notified";
        const uint32_t logged = server->GetLog().EntryCount();
        devices.Deliver(IndicationBytes(indication++, 4));
        ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending(); }));
        Sync();
        EXPECT_EQ(server->GetLog().EntryCount(), logged + 1) << "the restarted thread does not read";
    }
    // Writes of closed handles the device still keeps hold nothing of the open one: the next restart serves on it.
    const size_t opens = devices.Opened().size();
    ASSERT_TRUE(StopWorkerTickByTick());
    ASSERT_TRUE(server->StartWorker());
    EXPECT_EQ(devices.Opened().size(), opens) << "opened anew for writes of handles long closed";
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending(); }));
    // The writes the device kept complete now, on handles long closed, for a thread that has ended.
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(devices.CompleteWrite(0));
    const size_t statuses = recorder.Statuses().size();
    const uint32_t last = Submit(kMessage);
    ASSERT_TRUE(recorder.WaitForCount(statuses + 2));
    EXPECT_EQ(recorder.StatusesOf(last).back().status, kRequestAnswered);
}

TEST_F(ProtocolServerPort, AnEarlyResponseAnswersItsOwnSendOnlyNotTheNext)
{
    devices.HoldWrites(true);
    const uint32_t id = Submit(kMessage, 0, 1000, 2, 0);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    const std::vector<uint8_t> first = devices.Writes()[0];
    devices.Deliver(ResponseBytes(TransactionIdOf(first), MessageIdOf(first)));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadsStarted() >= 2; }));
    Sync();
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(2));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(3));
    Sync();
    EXPECT_EQ(recorder.StatusesOf(id), (std::vector<Status>{{kRequestWritten, id, 1}, {kRequestAnswered, id, 0},
                                                            {kRequestWritten, id, 2}}))
        << "the second send is not answered by the first one's response";
    kelo::clock::AdvanceMs(1000);
    ASSERT_TRUE(recorder.WaitForCount(4));
    EXPECT_EQ(recorder.StatusesOf(id).back(), (Status{kRequestNoResponse, id, 0}));
}

TEST_F(ProtocolServerPort, AWriteOfAClosedHandleThatCompletesLateReachesNoCallback)
{
    devices.HoldWrites(true);
    devices.KeepCancelledWrites(true); // the node completes the old handle's write after the reopen
    const uint32_t old = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    ASSERT_TRUE(server->OpenService(cScriptedDevices::kControlName));
    ASSERT_TRUE(recorder.WaitForCount(1));
    const uint32_t next = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    ASSERT_TRUE(devices.CompleteWrite(0)); // the old handle's write, as long as the new one
    Sync();
    Sync();
    EXPECT_TRUE(recorder.StatusesOf(next).empty()) << "the old handle's completion ended the new request's write";
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(2));
    EXPECT_EQ(recorder.StatusesOf(old), (std::vector<Status>{{kRequestFailed, old, 995}}));
    EXPECT_EQ(recorder.StatusesOf(next), (std::vector<Status>{{kRequestWritten, next, 0}}));
}

} // namespace
} // namespace geobridge::test
