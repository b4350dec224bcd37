// The protocol server against a scripted client node: request and transaction ids, one request at a time,
// repeats, time-outs, matching, cancels, a clock set back, the held-back and stale-signal cases, oversized
// messages, and the late-command hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "server_fixture.h"

namespace geobridge::test {
namespace {

using Status = sRequestStatus;
constexpr uint16_t kMessage = 0x0021;

class ProtocolServer : public ::testing::Test, public cServerTest {};

// Each request leaves two log entries and two statuses, so the third field of its statuses can be
// worked out from its place in the queue. Request ids come back from Submit, while transaction ids
// are read out of the written bytes, in the order of sending.
TEST_F(ProtocolServer, RequestIdsStartAtTwoAndTransactionIdsCountFromOne)
{
    // Set up before the first Submit, because the server's thread may write that request before
    // Submit has even returned.
    AnswerEveryWrite();
    const uint32_t first = Submit(kMessage);
    const uint32_t second = Submit(kMessage);
    const uint32_t third = Submit(kMessage);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(second, 3u);
    EXPECT_EQ(third, 4u);
    ASSERT_TRUE(recorder.WaitForCount(6));
    const auto writes = devices.Writes();
    ASSERT_EQ(writes.size(), 3u);
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(TransactionIdOf(writes[i]), i + 1) << "write " << i;
    }
    // Each request: written (its log index), then answered (the response's log index).
    EXPECT_EQ(recorder.StatusesOf(first), (std::vector<Status>{{kRequestWritten, first, 0}, {kRequestAnswered, first, 1}}));
    // The two requests before this one filled entries 0 to 3, so its write is entry 4 and its
    // response entry 5.
    EXPECT_EQ(recorder.StatusesOf(third), (std::vector<Status>{{kRequestWritten, third, 4}, {kRequestAnswered, third, 5}}));
    EXPECT_EQ(server->GetLog().EntryCount(), 6u);
}

// Calls StampTransaction directly on a server with no port opened and no thread started, which
// makes 65537 calls cheap. A plain 16-bit counter would give 0 at call 0x10000; the server must
// skip it, so that call gets 1 and the one after it gets 2.
TEST(HcpTransactionIds, WrapFromFfffToOneAndNeverUseZero)
{
    cHCPProtocolServer server(kPositionService);
    sProtocolBuffer message = RequestMessage(kMessage);
    struct Case {
        uint32_t call;
        uint16_t expected;
    };
    // Rows must stay in ascending order of call: the loop walks them once with next and never
    // looks back.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {0xFFFF, 0xFFFF}, {0x10000, 1}, {0x10001, 2}};
    size_t next = 0;
    for (uint32_t call = 1; call <= 0x10001; ++call) {
        // Starts as true so that the check below proves StampTransaction itself clears it. The id
        // is then read from the message that was passed in, which shows that it was stamped in
        // place.
        bool substitute = true;
        EXPECT_FALSE(server.StampTransaction(message, &substitute).IsValid());
        EXPECT_FALSE(substitute);
        const uint16_t id = TransactionIdOf(std::vector<uint8_t>(message.GetData(), message.GetData() + message.GetSize()));
        ASSERT_NE(id, 0) << "call " << call;
        if (next < std::size(cases) && cases[next].call == call) {
            EXPECT_EQ(id, cases[next].expected) << "call " << call;
            ++next;
        }
    }
    // Proves that each row was reached; a row out of order or beyond the last call would otherwise
    // be skipped in silence.
    EXPECT_EQ(next, std::size(cases));
}

// Holding the writes splits a request's life into two phases, write in flight and waiting for the
// response, and the test checks that neither phase lets another request out.
TEST_F(ProtocolServer, SendsOneRequestAtATime)
{
    devices.HoldWrites(true);
    const uint32_t first = Submit(kMessage);
    const uint32_t second = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    // Gives the thread its chance to send the second request wrongly. Without this the count of 1
    // could hold merely because the thread had not got that far.
    Sync();
    EXPECT_EQ(devices.WriteCount(), 1u) << "the second request waits while the first is written";
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(1));
    const uint32_t third = Submit(kMessage);
    Sync();
    EXPECT_EQ(devices.WriteCount(), 1u) << "and while it waits for its response";
    // Transaction id 1 belongs to the first send of this server, so this answer ends the first
    // request and frees the way for the second.
    devices.Deliver(ResponseBytes(1, kMessage));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    EXPECT_EQ(recorder.StatusesOf(first).back().status, kRequestAnswered);
    // The second request's write is itself held, so it has been sent but has no status yet.
    EXPECT_TRUE(recorder.StatusesOf(second).empty());
    EXPECT_TRUE(recorder.StatusesOf(third).empty());
}

// The log follows the order in which things were seen, the statuses follow the order a caller
// expects. The response is logged first, as entry 0, and the write as entry 1, yet kRequestWritten
// is still notified before kRequestAnswered.
TEST_F(ProtocolServer, AResponseReadBeforeItsWritesCompletionAnswersTheRequestOnceTheWriteIsDone)
{
    devices.HoldWrites(true);
    const uint32_t request = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    const std::vector<uint8_t> written = devices.Writes()[0];
    devices.Deliver(ResponseBytes(TransactionIdOf(written), MessageIdOf(written)));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadsStarted() >= 2; })); // the response was read
    Sync();
    EXPECT_TRUE(recorder.StatusesOf(request).empty()) << "nothing before the write is seen done";
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(2));
    EXPECT_EQ(recorder.StatusesOf(request), (std::vector<Status>{{kRequestWritten, request, 1}, {kRequestAnswered, request, 0}}));
}

struct RepeatCase {
    const char* name;
    uint32_t sends;
    // The first write comes before round 1 and each round adds at most one more, so five rounds
    // give 1 + 5 = 6 writes without a limit and stop at the number of sends with one.
    size_t writesAfterFiveRounds;
};

class ProtocolServerRepeats : public ::testing::TestWithParam<RepeatCase>, public cServerTest {};

// Submit takes the start delay, the response time, the number of sends and the repeat delay after
// the message id. Time moves by 99 ms and then 1 ms, so a repeat that came early or late by a
// millisecond would show.
TEST_P(ProtocolServerRepeats, WritesAgainARepeatDelayAfterEachFinish)
{
    AnswerEveryWrite();
    const uint32_t id = Submit(kMessage, 0, 1000, GetParam().sends, 100);
    ASSERT_TRUE(recorder.WaitForCount(2));
    for (size_t round = 1; round <= 5; ++round) {
        // Each finished send has two statuses, written and answered. With three sends, rounds 4
        // and 5 ask for 6 statuses again, which are already there, and then check that no further
        // write follows.
        ASSERT_TRUE(recorder.WaitForCount(2 * std::min(round, GetParam().writesAfterFiveRounds)));
        Sync(); // the finish has scheduled the next send
        kelo::clock::AdvanceMs(99);
        Sync();
        EXPECT_EQ(devices.WriteCount(), std::min(round, GetParam().writesAfterFiveRounds)) << "before the delay, round " << round;
        kelo::clock::AdvanceMs(1);
        Sync();
    }
    const size_t expected = GetParam().writesAfterFiveRounds;
    EXPECT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == expected; }));
    // The result of the cancel tells whether the request is still known to the server: one without
    // a limit is, while one that has used up its sends has been dropped.
    const bool stillQueued = server->CancelRequest(id);
    EXPECT_EQ(stillQueued, GetParam().sends == sProtocolRequest::kSendForever);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolServerRepeats,
                         ::testing::Values(RepeatCase{"ThreeSends", 3, 3},
                                           RepeatCase{"Unlimited", sProtocolRequest::kSendForever, 6}),
                         [](const auto& param) { return std::string(param.param.name); });

struct AnswerCase {
    const char* name;
    std::vector<uint8_t> answer; // transaction id 1, the first request's
    int32_t finalStatus;
    uint32_t logEntries;         // the request, and the answer when it is a valid received message
};

class ProtocolServerAnswers : public ::testing::TestWithParam<AnswerCase>, public cServerTest {};

// The write completes by itself and the answer, if there is one, is delivered by hand. The status
// count is taken at 999 ms of the 1000 ms response time: 2 if the answer matched, 1 if the request
// is still waiting.
TEST_P(ProtocolServerAnswers, OnlyTheMatchingResponseEndsTheRequestElseItTimesOut)
{
    const uint32_t id = Submit(kMessage, 0, 1000);
    ASSERT_TRUE(recorder.WaitForCount(1));
    if (!GetParam().answer.empty()) {
        devices.Deliver(GetParam().answer);
    }
    // Lets the thread deal with the answer and start its response timer before the clock moves;
    // otherwise the 999 ms would not be measured from the write.
    Sync();
    kelo::clock::AdvanceMs(999);
    Sync();
    const size_t early = recorder.Statuses().size();
    kelo::clock::AdvanceMs(1);
    ASSERT_TRUE(recorder.WaitForCount(2));
    Sync();
    const auto statuses = recorder.StatusesOf(id);
    // Exactly two, so an answered request does not get a time-out as well when its response time
    // passes.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].status, GetParam().finalStatus);
    EXPECT_EQ(early, GetParam().finalStatus == kRequestAnswered ? 2u : 1u) << "a time-out comes only at its time";
    EXPECT_EQ(server->GetLog().EntryCount(), GetParam().logEntries);
}

// Replaces byte 0, where the flags are, and leaves both ids as they were, so only the kind of
// message can decide the outcome. The vector must not be empty.
std::vector<uint8_t> WithFlags(std::vector<uint8_t> bytes, uint8_t flags)
{
    bytes[0] = flags;
    return bytes;
}

// The two rows with another id each change one id only, so a match needs both. The indication has
// both ids right and still does not end the request, though it is logged like any received
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolServerAnswers,
    ::testing::Values(AnswerCase{"Matching", ResponseBytes(1, kMessage), kRequestAnswered, 2},
                      AnswerCase{"OtherMessageId", ResponseBytes(1, kMessage + 1), kRequestNoResponse, 2},
                      AnswerCase{"OtherTransactionId", ResponseBytes(2, kMessage), kRequestNoResponse, 2},
                      AnswerCase{"Indication", WithFlags(ResponseBytes(1, kMessage), 0x04), kRequestNoResponse, 2},
                      AnswerCase{"RequestFormIsNoMessageFromTheDevice", WithFlags(ResponseBytes(1, kMessage), 0x00),
                                 kRequestNoResponse, 1},
                      AnswerCase{"Malformed", {0x02, 0x01, 0x00, 0x21, 0x00, 0x09, 0x00, 0x02}, kRequestNoResponse, 1},
                      AnswerCase{"None", {}, kRequestNoResponse, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// The flags bring the one request into the state in which it is cancelled: queued by a delay, held
// in its write, written but unanswered, or finished. The rows can name id 2 outright because it is
// the first id a server gives out.
struct CancelCase {
    const char* name;
    uint32_t delayMs;
    bool holdWrite;
    bool completeWrite;
    bool answer;
    bool cancelled;
    std::vector<Status> lastStatuses; // id 2; 0 in a status's id column is replaced by the request id
    uint32_t purges;
};

class ProtocolServerCancels : public ::testing::TestWithParam<CancelCase>, public cServerTest {};

// Only what the cancel itself adds is compared. The statuses are read straight after CancelRequest
// returns, with no wait between, so the notification must have been made by then.
TEST_P(ProtocolServerCancels, EndRequestsByTheirState)
{
    const CancelCase& c = GetParam();
    devices.HoldWrites(c.holdWrite);
    if (c.answer) {
        AnswerEveryWrite();
    }
    const uint32_t id = Submit(kMessage, c.delayMs);
    if (c.answer) {
        ASSERT_TRUE(recorder.WaitForCount(2));
    } else if (c.delayMs == 0) {
        ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    }
    if (c.completeWrite) {
        ASSERT_TRUE(devices.CompleteWrite(0));
    }
    // The thread must have taken in the write's completion, or the WaitingForResponse case would
    // be cancelled as a write in flight and expect the wrong status.
    Sync();
    const size_t before = recorder.Statuses().size();
    EXPECT_EQ(server->CancelRequest(id), c.cancelled);
    auto statuses = recorder.StatusesOf(id);
    // With a single request in the test, the count taken before the cancel equals the number of
    // that request's own earlier statuses, so dropping that many leaves the new ones.
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<std::ptrdiff_t>(std::min(before, statuses.size())));
    EXPECT_EQ(statuses, c.lastStatuses);
    EXPECT_EQ(devices.PurgeCount(), c.purges);
    // Well past the 5000 ms delay of the Queued case, so a request that was left in the queue
    // would be written by now.
    kelo::clock::AdvanceMs(10000);
    Sync();
    EXPECT_EQ(devices.WriteCount(), c.delayMs == 0 ? 1u : 0u) << "a cancelled request is not sent again";
}

// Only a write in flight needs a purge of the port. A queued request goes without a status, since
// nothing of it was ever sent, and cancelling a finished one returns false and notifies nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolServerCancels,
    ::testing::Values(CancelCase{"Queued", 5000, false, false, false, true, {}, 0},
                      CancelCase{"WriteInFlight", 0, true, false, false, true, {{kRequestFailed, 2, 995}}, 1},
                      CancelCase{"WaitingForResponse", 0, true, true, false, true, {{kRequestNoResponse, 2, 995}}, 0},
                      CancelCase{"Finished", 0, false, false, true, false, {}, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The request is due at 5000 ms and 100 ms have passed when the clock goes back an hour. Judged by
// its old due time it would wait that hour and 4.9 s more; the server must notice the jump and
// send it at once.
TEST_F(ProtocolServer, ClockSetBackMakesScheduledRequestsDueAtOnce)
{
    Submit(kMessage, 5000);
    kelo::clock::AdvanceMs(100);
    Sync();
    EXPECT_EQ(devices.WriteCount(), 0u);
    kelo::clock::SetBack(3600 * kelo::clock::kTicksPerSecond);
    // Both ticks together are 200 ms, far less than the 4900 ms still to go, so the write cannot
    // come from the delay simply running out.
    for (int tick = 0; tick < 2; ++tick) {
        kelo::clock::AdvanceMs(100); // the thread's tick notices the set-back
        Sync();
    }
    EXPECT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
}

TEST_F(ProtocolServer, ResponseTimerSignalLeftFromAnAnsweredRequestDoesNotEndTheNext)
{
    // The first request is answered while its response timer (0 ms) has already fired; the second one's
    // write is then held in flight.
    bool first = true;
    // Writes are held only from inside the first write's callback on, so the first request
    // completes normally and the second stays in flight until CompleteWrite.
    devices.OnWrite([this, &first](const std::vector<uint8_t>& written) {
        if (first) {
            first = false;
            devices.HoldWrites(true);
            devices.Deliver(ResponseBytes(TransactionIdOf(written), MessageIdOf(written)));
        }
    });
    const uint32_t answered = Submit(kMessage, 10, 0);
    const uint32_t next = Submit(kMessage, 10, 1000);
    // Makes both requests due in one step, so the second is sent straight after the first
    // finishes, when a signal left by the first one's timer would do harm.
    kelo::clock::AdvanceMs(10);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    Sync();
    Sync();
    EXPECT_EQ(recorder.StatusesOf(answered).back().status, kRequestAnswered);
    EXPECT_TRUE(recorder.StatusesOf(next).empty()) << "its write is still in flight";
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(3));
    // Entries 0 and 1 are the first request's write and response, so this write is entry 2.
    EXPECT_EQ(recorder.StatusesOf(next), (std::vector<Status>{{kRequestWritten, next, 2}}));
}

// The second request came due while the first was current, so its own due time has already passed
// by unused. The test moves no time after that, so the cancel itself has to start the next send.
TEST_F(ProtocolServer, CancellingTheCurrentRequestLetsTheQueuedOnesRun)
{
    devices.HoldWrites(true);
    const uint32_t current = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(1));
    Submit(kMessage); // due at once, held back behind the current one
    Sync();
    EXPECT_EQ(devices.WriteCount(), 1u);
    EXPECT_TRUE(server->CancelRequest(current));
    EXPECT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
}

// A cancel notifies its caller at once, but the device may still own the write. The next request
// must stay queued, with neither a status nor a write, until that completion has come in.
TEST_F(ProtocolServer, RequestAfterACancelledWriteWaitsForThatWriteInsteadOfFailing)
{
    devices.HoldWrites(true);
    const uint32_t cancelled = Submit(kMessage);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 1; }));
    EXPECT_TRUE(server->CancelRequest(cancelled)); // the node keeps the write in flight
    const uint32_t next = Submit(kMessage);
    Sync();
    EXPECT_TRUE(recorder.StatusesOf(next).empty());
    EXPECT_EQ(devices.WriteCount(), 1u);
    // Index 0 is the oldest write still held: here the cancelled one, and two lines further on the
    // new request's.
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    ASSERT_TRUE(devices.CompleteWrite(0));
    ASSERT_TRUE(recorder.WaitForCount(2));
    // Log index 0 shows that the cancelled write left no entry, although it did complete in the
    // end.
    EXPECT_EQ(recorder.StatusesOf(next), (std::vector<Status>{{kRequestWritten, next, 0}}));
}

// A failed write uses up one of the request's sends and is notified by itself. With 2 sends and no
// repeat delay that gives two writes and two failures, and then nothing more.
TEST_F(ProtocolServer, ShortOrFailedWritesPostFailureAndSendAgainWhileSendsRemain)
{
    devices.AnswerWrites(0, -1);
    const uint32_t id = Submit(kMessage, 0, 1000, 2, 0);
    ASSERT_TRUE(recorder.WaitForCount(2));
    EXPECT_EQ(recorder.StatusesOf(id), (std::vector<Status>{{kRequestFailed, id, 0}, {kRequestFailed, id, 0}}));
    EXPECT_EQ(devices.WriteCount(), 2u);
}

struct OversizeCase {
    const char* name;
    // The size of the value alone; IndicationBytes adds 10 bytes around it, so 16640 - 10 makes a
    // message of exactly 16640 bytes.
    uint32_t valueSize;
    uint32_t oversized; // counted as read whole and dropped
    bool logged;
};

class ProtocolServerOversize : public ::testing::TestWithParam<OversizeCase>, public cServerTest {};

// The small second message is the probe: it must be the last log entry in each case, whether the
// large one before it was logged or dropped.
TEST_P(ProtocolServerOversize, LargeMessagesAreReadOnceAndReadingGoesOn)
{
    devices.Deliver(IndicationBytes(1, GetParam().valueSize));
    devices.Deliver(IndicationBytes(2, 4));
    // At least one read for each of the two messages and one more now pending. A message too large
    // for the receive buffer may take an extra read, so the count is a lower bound.
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ReadPending() && devices.ReadsStarted() >= 3; }));
    Sync();
    EXPECT_EQ(server->OversizedMessages(), GetParam().oversized);
    const uint32_t entries = server->GetLog().EntryCount();
    ASSERT_EQ(entries, GetParam().logged ? 2u : 1u);
    sHCPServiceBuffer last(server->GetLog().FetchBuffer(entries - 1).GetBuffer());
    EXPECT_EQ(last.GetMessageId(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolServerOversize,
                         ::testing::Values(OversizeCase{"LargerThanEightKilobytes", 10000, 0, true},
                                           OversizeCase{"LargestValid", 16640 - 10, 0, true},
                                           OversizeCase{"BeyondTheProtocolMaximum", 20000, 1, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The message stays queued because no read can take it, so each new read fails at once. After two
// failures in a row the server must leave the next read to its 100 ms tick, or the thread would
// spin.
TEST_F(ProtocolServer, AMessageNoReadCanHoldIsTriedOncePerTickNotInATightLoop)
{
    devices.Deliver(IndicationBytes(1, 70000)); // fails every read, the large one too
    ASSERT_TRUE(devices.WaitFor([this] { return devices.ClearErrorsCount() == 2; }));
    Sync();
    Sync();
    EXPECT_EQ(devices.ReadsStarted(), 2u) << "the receive buffer, then once a buffer for any message";
    for (uint32_t tick = 1; tick <= 3; ++tick) {
        kelo::clock::AdvanceMs(100);
        Sync();
        Sync();
        // An upper bound only, because a thread that is not yet back in its wait can miss a tick.
        // That reading does go on is checked after the loop.
        EXPECT_LE(devices.ReadsStarted(), 2u + tick) << "tick " << tick;
    }
    EXPECT_TRUE(devices.WaitFor([this] { return devices.ReadsStarted() >= 3; }));
    EXPECT_EQ(server->GetLog().EntryCount(), 0u);
}

// Runs `call` on another thread and, once `started` holds, moves virtual time until the call has returned
// (its 10 s waits end).
template <class Call>
void RunOutWaits(Call call, const std::function<bool()>& started = [] { return true; })
{
    // Atomic because the calling thread sets it while this one polls it.
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    // Time must not move before this holds, or the call could give up before the server's thread
    // had taken the command. It is an EXPECT because an ASSERT would return past the join, and
    // destroying a joinable thread ends the process.
    EXPECT_TRUE(started());
    // Moves in small steps until the call is back, since nothing here tells when its wait begins:
    // a single large step could come before the wait and leave it hanging.
    while (!done) {
        kelo::clock::AdvanceMs(500);
        std::this_thread::yield();
    }
    caller.join();
}

// Covers a command given up while it runs (the cancel) and one given up before it was taken up
// (the second Submit). Once the thread is free, the next Submit must get the result of its own
// command, not a late signal from either.
TEST_F(ProtocolServer, ACommandItsCallerGaveUpOnNeitherRunsLateNorSatisfiesTheNextCaller)
{
    // The response time of 600000 ms keeps this request from timing out while virtual time is
    // moved to end the callers' waits.
    const uint32_t waiting = Submit(kMessage, 0, 600000);
    ASSERT_TRUE(recorder.WaitForCount(1));
    Sync();
    recorder.Hold(true); // the thread stays inside the cancel's Notify
    bool cancelled = true;
    RunOutWaits([&] { cancelled = server->CancelRequest(waiting); }, [this] { return recorder.WaitUntilHolding(); });
    EXPECT_FALSE(cancelled) << "it did not finish within its caller's wait";
    // Starts non-zero so that the 0 below must come from Submit.
    uint32_t late = 1;
    RunOutWaits([&] { late = Submit(kMessage); });
    EXPECT_EQ(late, 0u) << "the thread never took it up in time";
    recorder.Hold(false);
    const uint32_t next = Submit(kMessage);
    EXPECT_NE(next, 0u);
    ASSERT_TRUE(devices.WaitFor([this] { return devices.WriteCount() == 2; }));
    Sync();
    EXPECT_EQ(devices.WriteCount(), 2u) << "the given-up request was never queued";
    // The given-up request did not use up a transaction id either: the first write had 1 and this
    // one has 2.
    EXPECT_EQ(TransactionIdOf(devices.Writes()[1]), 2);
}

// A stop that gives up must leave the thread, its handle and the log in place, so that a second
// stop can succeed once the callback returns.
TEST_F(ProtocolServer, StopThatTimesOutKeepsTheThreadAndItsStateAndNeverKillsIt)
{
    const uint32_t id = Submit(kMessage);
    ASSERT_TRUE(recorder.WaitForCount(1));
    Sync(); // the response timer runs
    recorder.Hold(true);
    kelo::clock::AdvanceMs(1000); // the time-out's Notify holds the thread
    // The stop may begin only when the thread is known to be stuck in the callback; otherwise it
    // could end in time and the test would prove nothing.
    ASSERT_TRUE(recorder.WaitUntilHolding());
    bool stopped = true;
    RunOutWaits([&] { stopped = server->StopWorker(); });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(server->HasThread());
    EXPECT_EQ(server->GetLog().EntryCount(), 1u) << "nothing torn down under the running thread";
    recorder.Hold(false);
    EXPECT_TRUE(server->StopWorker());
    EXPECT_FALSE(server->HasThread());
    // The notification that was held still arrives: the thread finished its work before it ended.
    EXPECT_EQ(recorder.StatusesOf(id).back().status, kRequestNoResponse);
    EXPECT_TRUE(server->StartWorker()) << "the fixture closes and stops it again";
}

} // namespace
} // namespace geobridge::test
