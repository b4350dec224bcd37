// The transport as the miniport uses it, under operations drawn from a seed on virtual time against the
// simulated module: the reads enabled and paused (connect, disconnect), device D3 and D0, both while the
// dispatch thread is busy with a request, speed-change reports, packets from the network, data reads posted
// and cancelled, control requests and answers, floods of answers, failed response reads past the error
// limit. After every step a small model of what the miniport is promised is checked: bulk-in transfers in
// flight exactly while its last word is "connected" and the device is in D0, every packet of a connection
// once and in order and none of an ended one, every answer to the read waiting for it in order, a queued
// request served within one answer, every request completed once, and at the end the pool at rest.
#include "kelo/sanitized.h"
#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <sstream>
#include <string>

#include "hcp_mbb.h"
#include "usb_device_fixture.h"
#include "usb_power_fixture.h"

namespace kelo::test {
namespace {

using kelo::kSanitized;

constexpr int kSteps = 40;
constexpr ULONG kRetriesOnError = 6;        // the smallest error limit the settings allow
constexpr int64_t kDispatchHoldMs = 1000;   // within the transport's limit on a synchronous request
constexpr size_t kBacklogRoom = 48;         // answers given ahead of the reads, below the backlog's bound

// ---- the operations

enum class OpKind {
    Connect,
    Disconnect,
    DeviceD3,
    DeviceD0,
    BusyPair,       // two of Connect, Disconnect, D3, D0 while the dispatch thread is inside a request
    SpeedChange,
    Packet,
    PostRead,
    CancelRead,
    PostControlRead,
    Answer,
    Flood,          // answers announced while the thread is busy, a request queued behind them
    FailedReads,    // the next response reads fail past the error limit
    Send,
};

const char* OpName(OpKind kind)
{
    static const char* const names[] = {"Connect",    "Disconnect",   "DeviceD3",       "DeviceD0", "BusyPair",
                                        "SpeedChange", "Packet",      "PostRead",       "CancelRead",
                                        "PostControlRead", "Answer",  "Flood",          "FailedReads", "Send"};
    return names[(int)kind];
}

struct Op {
    OpKind kind;
    int a = 0;   // BusyPair: even, the second call undoes the first, else it is a % 4; Flood: answers
    int b = 0;   // BusyPair: the first call (Connect, Disconnect, D3, D0); FailedReads: failures past the limit
};

// Weighted generators: what is drawn, and how often.
struct Weighted {
    OpKind kind;
    int weight;
};
const Weighted kWeights[] = {
    {OpKind::Connect, 6},  {OpKind::Disconnect, 5},     {OpKind::DeviceD3, 3}, {OpKind::DeviceD0, 4},
    {OpKind::BusyPair, 9}, {OpKind::SpeedChange, 3},    {OpKind::Packet, 10},  {OpKind::PostRead, 8},
    {OpKind::CancelRead, 2}, {OpKind::PostControlRead, 6}, {OpKind::Answer, 6}, {OpKind::Flood, 3},
    {OpKind::FailedReads, 2}, {OpKind::Send, 3},
};

std::vector<Op> Draw(uint32_t seed, int steps)
{
    std::mt19937 random(seed);
    int total = 0;
    for (const Weighted& w : kWeights) {
        total += w.weight;
    }
    std::vector<Op> ops;
    for (int i = 0; i < steps; i++) {
        int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
        Op op{OpKind::Send};
        for (const Weighted& w : kWeights) {
            if (pick < w.weight) {
                op.kind = w.kind;
                break;
            }
            pick -= w.weight;
        }
        op.a = std::uniform_int_distribution<int>(0, 40)(random);
        op.b = std::uniform_int_distribution<int>(0, 3)(random);
        ops.push_back(op);
    }
    return ops;
}

std::string Describe(const std::vector<Op>& ops)
{
    std::ostringstream out;
    for (const Op& op : ops) {
        out << "{OpKind::" << OpName(op.kind) << ", " << op.a << ", " << op.b << "}, ";
    }
    return out.str();
}

// ---- the model: what the miniport was told and is owed

struct Model {
    bool connected = false;    // its last word on the reads
    bool d0 = true;            // its last device power word
    uint32_t connection = 0;   // the connection its last "connected" began
    uint32_t pushed = 0;       // packets of that connection the module gave
    uint32_t delivered = 0;    // of those, delivered to reads
    uint16_t answers = 0;      // answers the module was given
    uint16_t answered = 0;     // answers that reached a read
    size_t controlReads = 0;   // read-control requests posted
};

// ---- one run

class TransportRun {
public:
    explicit TransportRun(std::string* failure) : failure_(failure) {}

    bool Begin()
    {
        kernel::Reset();
        kernel::SetViolationHook([this](const kernel::Violation& v) { Fail("the stand-in saw: " + v.message); });
        UsbWorld::Make({});
        kernel::RegSetDword(kernel::DriverKeyPath(gWorld->pdo), u"HVDriverRetriesOnError", kRetriesOnError);
        if (kernel::LoadDriver(u"hvusbdevice", UsbDeviceDriverEntry, &driver_) != STATUS_SUCCESS) {
            Fail("the driver did not load");
            return false;
        }
        device_ = gWorld->Create(driver_);
        if (device_ == nullptr) {
            Fail("the device was not made");
            return false;
        }
        return true;
    }

    void End()
    {
        kernel::SetAutoAdvance(true);
        for (auto& read : reads_) {
            IoCancelIrp(read->Irp());
        }
        for (auto& read : controlReads_) {
            IoCancelIrp(read->Irp());
        }
        std::vector<Call*> all;
        for (auto& c : reads_) all.push_back(c.get());
        for (auto& c : controlReads_) all.push_back(c.get());
        if (!Eventually([&] { return std::all_of(all.begin(), all.end(), [](Call* c) { return c->Completions() == 1; }); })) {
            Fail("a request cancelled at the end never completed");
        }
        CheckEachCompletedOnce();
        if (!Eventually([&] { return std::all_of(sends_.begin(), sends_.end(), [](auto& c) { return c->Completions() == 1; }); })) {
            Fail("a send-control request never completed");
        }
        reads_.clear();
        controlReads_.clear();
        sends_.clear();
        done_.clear();
        UsbWorld::Destroy(device_);
        device_ = nullptr;
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        if (!report.clean()) {
            Fail("unload: " + report.text());
        }
        if (kernel::PoolOutstanding() != 0) {
            Fail("the pool is not at rest after removal: " + std::to_string(kernel::PoolOutstanding()) + " blocks");
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    // Applies one operation (one whose precondition the model does not meet is skipped) and checks the
    // invariants; false at the first failure.
    bool Step(const Op& op)
    {
        Apply(op);
        for (int i = 0; i < 30; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
        Collect();
        ReadsInFlightExactlyWhileConnectedInD0();
        AnswersReachTheirReadsInOrder();
        CheckEachCompletedOnce();
        return failure_->empty();
    }

private:
    void Fail(const std::string& what)
    {
        if (failure_->empty()) {
            *failure_ = what;
        }
    }

    void Connect()
    {
        if (!model_.connected) {
            model_.connection++;
            model_.pushed = 0;
            model_.delivered = 0;
        }
        model_.connected = true;
        HVUSB_PauseReads(device_, TRUE);
    }
    void Disconnect()
    {
        model_.connected = false;
        HVUSB_PauseReads(device_, FALSE);
    }
    void D3()
    {
        model_.d0 = false;
        HVUSB_SetDevicePowerState(device_, 4);
    }
    void D0()
    {
        model_.d0 = true;
        HVUSB_SetDevicePowerState(device_, 1);
    }
    void MiniportCall(int which)
    {
        switch (which) {
        case 0: Connect(); break;
        case 1: Disconnect(); break;
        case 2: D3(); break;
        default: D0(); break;
        }
    }

    size_t BacklogRoom() const
    {
        const size_t ahead = model_.answers > model_.controlReads ? model_.answers - model_.controlReads : 0;
        return ahead < kBacklogRoom ? kBacklogRoom - ahead : 0;
    }

    void Answer()
    {
        const uint16_t tag = model_.answers++;
        gWorld->endpoint.Respond({0xA5, (uint8_t)(tag & 0xFF), (uint8_t)(tag >> 8)});
    }

    // The module holds the next send on the clock, so the dispatch thread is inside it until time moves.
    bool HoldDispatchThread()
    {
        DelayNextSend(kDispatchHoldMs);
        sends_.push_back(Send());
        if (!Eventually([] { return gWorld->function->DelayedAnswers() == 1; })) {
            Fail("a send-control request never reached the module");
            return false;
        }
        return true;
    }

    std::unique_ptr<Call> Send()
    {
        return std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL, Frame{0x01, 0x02}, 0);
    }

    void Apply(const Op& op)
    {
        switch (op.kind) {
        case OpKind::Connect: Connect(); break;
        case OpKind::Disconnect: Disconnect(); break;
        case OpKind::DeviceD3: D3(); break;
        case OpKind::DeviceD0: D0(); break;
        case OpKind::BusyPair:
            if (model_.d0 && HoldDispatchThread()) {
                // Half the pairs undo what the first call did: the order the thread serves them decides.
                MiniportCall(op.b);
                MiniportCall(op.a % 2 == 0 ? op.b ^ 1 : op.a % 4);
                kernel::AdvanceMsAndSettle(kDispatchHoldMs);
            }
            break;
        case OpKind::SpeedChange: gWorld->function->NotifyConnectionSpeed(100000000, 50000000); break;
        case OpKind::Packet:
            // Only where a transfer waits for it: a packet the module keeps past the connection is the
            // module's, not the transport's.
            if (model_.connected && model_.d0 && BulkInParked(device_) > 0) {
                Frame packet(60, 0x45);
                const uint32_t seq = model_.pushed++;
                std::memcpy(&packet[4], &model_.connection, 4);
                std::memcpy(&packet[8], &seq, 4);
                gWorld->function->PushBulkIn(packet);
            }
            break;
        case OpKind::PostRead:
            if (reads_.size() < 6) {
                reads_.push_back(std::make_unique<Call>(device_, IRP_MJ_READ, 0, Frame{}, HVUSB_DATA_READ_LENGTH));
            }
            break;
        case OpKind::CancelRead:
            if (!reads_.empty()) {
                IoCancelIrp(reads_.front()->Irp());
            }
            break;
        case OpKind::PostControlRead:
            if (controlReads_.size() < 8) {
                controlReads_.push_back(std::make_unique<Call>(device_, IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_READ_CONTROL,
                                                               Frame{}, HVUSB_MAX_CONTROL_RESPONSE));
                model_.controlReads++;
            }
            break;
        case OpKind::Answer:
            if (BacklogRoom() > 0) {
                Answer();
            }
            break;
        case OpKind::Flood: Flood(std::min<size_t>(BacklogRoom(), 10 + op.a)); break;
        case OpKind::FailedReads:
            if (model_.d0 && BacklogRoom() > 0) {
                sim::Fault failRead;
                failRead.target = sim::Target::Control;
                failRead.request = 0x01;   // GET_ENCAPSULATED_RESPONSE
                failRead.count = (int)kRetriesOnError + 1 + op.b;
                gWorld->function->AddFault(failRead);
                Answer();
            }
            break;
        case OpKind::Send:
            if (model_.d0) {
                auto send = Send();
                if (!Eventually([&] { return send->Completions() == 1; })) {
                    Fail("a send-control request to a device in D0 never completed");
                } else if (send->Status() != STATUS_SUCCESS) {
                    Fail("a send-control request to a device in D0 failed");
                }
            }
            break;
        }
    }

    // Answers announced while the thread is busy, then a request queued behind them: it goes out after at
    // most one of them.
    void Flood(size_t count)
    {
        // The module records a frame once it has taken it: the held one first, the queued one after it.
        const size_t queuedFrame = gWorld->endpoint.Frames().size() + 1;
        if (!model_.d0 || count < 2 || !HoldDispatchThread()) {
            return;
        }
        for (size_t i = 0; i < count; i++) {
            Answer();
        }
        volatile LONG* counter = (volatile LONG*)ReadPointerAcquire((PVOID volatile*)&HVUSB_Ext(device_)->ResponseCounter);
        if (!Eventually([&] { return (size_t)ReadAcquire(counter) >= count; })) {
            Fail("the announcements were never counted");
            return;
        }
        const size_t taken = gWorld->endpoint.Taken();
        sends_.push_back(Send());
        kernel::AdvanceMsAndSettle(kDispatchHoldMs);
        if (!Eventually([&] { return gWorld->endpoint.Frames().size() > queuedFrame; })) {
            Fail("the request queued behind a flood of answers never went out");
        } else if (gWorld->endpoint.TakenBeforeFrame(queuedFrame) - taken > 1) {
            Fail("the request queued behind a flood waited for " +
                 std::to_string(gWorld->endpoint.TakenBeforeFrame(queuedFrame) - taken) + " answers");
        }
    }

    // Completed data and control reads, judged as they leave the lists.
    void Collect()
    {
        for (auto it = reads_.begin(); it != reads_.end();) {
            Call& read = **it;
            if (read.Completions() == 0) {
                ++it;
                continue;
            }
            if (read.Status() == STATUS_SUCCESS) {
                PacketOfTheLiveConnectionOnceInOrder(read.Output());
            } else if (read.Status() != STATUS_CANCELLED) {
                Fail("a data read failed: status " + std::to_string(read.Status()));
            }
            done_.push_back(std::move(*it));
            it = reads_.erase(it);
        }
        for (auto it = controlReads_.begin(); it != controlReads_.end();) {
            Call& read = **it;
            if (read.Completions() == 0) {
                break;   // answers reach the reads oldest first
            }
            const Frame expected = {0xA5, (uint8_t)(model_.answered & 0xFF), (uint8_t)(model_.answered >> 8)};
            if (read.Status() != STATUS_SUCCESS || read.Output() != expected) {
                Fail("a control read got another answer than the next one owed (answer " +
                     std::to_string(model_.answered) + ")");
            }
            model_.answered++;
            done_.push_back(std::move(*it));
            it = controlReads_.erase(it);
        }
    }

    void PacketOfTheLiveConnectionOnceInOrder(const Frame& packet)
    {
        uint32_t connection = 0;
        uint32_t seq = 0;
        if (packet.size() != 60) {
            Fail("a read got a packet of " + std::to_string(packet.size()) + " bytes");
            return;
        }
        std::memcpy(&connection, &packet[4], 4);
        std::memcpy(&seq, &packet[8], 4);
        if (!model_.connected || connection != model_.connection) {
            Fail("a packet of an ended connection (" + std::to_string(connection) + ") reached the miniport");
        } else if (seq != model_.delivered) {
            Fail("packet " + std::to_string(seq) + " of the connection came where " + std::to_string(model_.delivered) +
                 " was owed");
        } else {
            model_.delivered++;
        }
    }

    void ReadsInFlightExactlyWhileConnectedInD0()
    {
        const size_t parked = BulkInParked(device_);
        const size_t held = model_.pushed - model_.delivered;
        const size_t expected = model_.connected && model_.d0 ? HVUSB_L2_RECORDS - held : 0;
        // Records are handed out strictly in order: behind a packet that waits for a read, the records a
        // power-down emptied wait too, until the miniport's next read takes it.
        const bool blockedBehindAPacket = held != 0 && parked < expected;
        if (parked != expected && !(blockedBehindAPacket && model_.connected && model_.d0)) {
            Fail("bulk-in transfers in flight: " + std::to_string(parked) + ", owed " + std::to_string(expected) +
                 (model_.connected ? " (connected" : " (disconnected") + (model_.d0 ? ", D0)" : ", D3)"));
        }
        if (model_.connected && model_.d0 && held != 0 && !reads_.empty()) {
            Fail("a packet of the connection waits while a read does");
        }
    }

    void AnswersReachTheirReadsInOrder()
    {
        if (!model_.d0) {
            return;   // a device in D3 is not asked for its answers
        }
        const size_t owed = std::min<size_t>(model_.answers, model_.controlReads);
        if (model_.answered != owed) {
            Fail("answers that reached their reads: " + std::to_string(model_.answered) + ", owed " +
                 std::to_string(owed));
        }
    }

    void CheckEachCompletedOnce()
    {
        for (auto* list : {&reads_, &controlReads_, &sends_, &done_}) {
            for (auto& call : *list) {
                if (call->Completions() > 1) {
                    Fail("a request completed twice");
                }
            }
        }
    }

    std::string* failure_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    Model model_;
    std::deque<std::unique_ptr<Call>> reads_;
    std::deque<std::unique_ptr<Call>> controlReads_;
    std::deque<std::unique_ptr<Call>> sends_;
    std::deque<std::unique_ptr<Call>> done_;
};

// Runs the operations on a fresh run of its kind (TransportRun, SleepRun); the failure and the step it came at, empty
// when every invariant held.
template <class RunKind, class Operation>
std::string RunOps(const std::vector<Operation>& ops, size_t* failedAt)
{
    std::string failure;
    RunKind run(&failure);
    *failedAt = ops.size();
    if (run.Begin()) {
        for (size_t i = 0; i < ops.size(); i++) {
            if (!run.Step(ops[i])) {
                *failedAt = i;
                break;
            }
        }
    }
    run.End();
    return failure;
}

// Drops steps while the sequence still fails, within a bound of runs: the failing sequence short enough to
// read.
constexpr int kShortenRuns = 16;
template <class RunKind, class Operation>
std::vector<Operation> Shorten(std::vector<Operation> ops, size_t failedAt)
{
    int runs = 0;
    ops.resize(std::min(ops.size(), failedAt + 1));
    for (size_t i = ops.size(); i-- > 0 && runs++ < kShortenRuns;) {
        std::vector<Operation> fewer = ops;
        fewer.erase(fewer.begin() + (std::ptrdiff_t)i);
        size_t at = 0;
        if (!RunOps<RunKind>(fewer, &at).empty()) {
            fewer.resize(std::min(fewer.size(), at + 1));
            ops = fewer;
            i = std::min(i, ops.size());
        }
    }
    return ops;
}

template <class RunKind, class Operation>
void Judge(const std::string& label, const std::vector<Operation>& ops, bool shorten)
{
    size_t failedAt = 0;
    const std::string failure = RunOps<RunKind>(ops, &failedAt);
    if (failure.empty()) {
        return;
    }
    std::string shortened;
    if (shorten) {
        shortened = Describe(Shorten<RunKind>(ops, failedAt));
    }
    ADD_FAILURE() << label << ": at step " << failedAt << " (" << OpName(ops[failedAt < ops.size() ? failedAt : 0].kind)
                  << "): " << failure << "\n  shortened: " << shortened;
}

// Sequences a seed found once, kept as rows.
struct Regression {
    const char* name;
    std::vector<Op> ops;
};
const Regression kRegressions[] = {
    {"a disconnect then a reconnect while the thread is busy", {{OpKind::Connect}, {OpKind::BusyPair, 0, 1}}},
    {"a D0 then a D3 while the thread is busy", {{OpKind::Connect}, {OpKind::BusyPair, 0, 3}}},
    {"a connect while in D3", {{OpKind::DeviceD3}, {OpKind::Connect}}},
    {"a packet held across a disconnect", {{OpKind::Connect}, {OpKind::Packet}, {OpKind::Disconnect},
                                           {OpKind::PostRead}, {OpKind::SpeedChange}, {OpKind::Connect}}},
    {"failed response reads past the limit", {{OpKind::PostControlRead}, {OpKind::FailedReads, 0, 0}}},
    {"a flood of answers before a queued request", {{OpKind::Flood, 20, 0}}},
    {"a speed change before the first connection", {{OpKind::SpeedChange}}},
    {"an answer before its read", {{OpKind::Answer}, {OpKind::PostControlRead}}},
};

TEST(TransportSequence, RegressionRows)
{
    for (const Regression& row : kRegressions) {
        Judge<TransportRun>(row.name, row.ops, false);
    }
}

// Fixed seeds in CI, one test each; fewer under the sanitizers.
constexpr uint32_t kFixedSeeds = 24;
constexpr uint32_t kSanitizedSeeds = 8;

class TransportSeed : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TransportSeed, KeepsEveryPromise)
{
    if (kSanitized && GetParam() > kSanitizedSeeds) {
        GTEST_SKIP() << "fewer seeds under the sanitizers";
    }
    Judge<TransportRun>("seed " + std::to_string(GetParam()), Draw(GetParam(), kSteps), true);
}

INSTANTIATE_TEST_SUITE_P(Fixed, TransportSeed, ::testing::Range(1u, kFixedSeeds + 1));

// A longer run by hand: KELO_TRANSPORT_SEEDS=n runs the n seeds after the fixed ones.
TEST(TransportSequence, SeedsAskedForByHand)
{
    const char* count = std::getenv("KELO_TRANSPORT_SEEDS");
    if (count == nullptr) {
        GTEST_SKIP() << "KELO_TRANSPORT_SEEDS not set";
    }
    const uint32_t last = kFixedSeeds + (uint32_t)std::strtoul(count, nullptr, 10);
    for (uint32_t seed = kFixedSeeds + 1; seed <= last && !HasFailure(); seed++) {
        Judge<TransportRun>("seed " + std::to_string(seed), Draw(seed, kSteps), true);
    }
}

// ---- the transport under the real miniport: system sleep and wake
//
// The miniport's own calls into the transport as the platform drives them: the system's set-power through the
// miniport's power hook (the module's low-power request on a trip to S3 or deeper), also while the dispatch
// thread is inside a request, the device's D3 that follows and the working state and D0 of the wake, the
// reads enabled and paused, selective suspend as the idle time and the hub make it, and the module's
// announcements, each taken up on its own round. After every step: each system set-power completed, and
// within a bound well short of the low-power request's time limit (the module's answer reached the request
// waiting for it); the low-power request went once per trip; while the system sleeps the response count stays
// below the clearing round; bulk-in transfers are at the device exactly while the reads are wanted and it is
// in D0; at the end the halt is clean, every request completed once and the pool at rest.

enum class SleepOpKind {
    Connect,
    Disconnect,
    Sleep,          // a system set-power to S3 (a odd: S4)
    BusySleep,      // the same while the dispatch thread is inside a request
    DeviceD3,       // the device's D3 that follows a system sleep
    Wake,           // the working state, then the device's D0 if it was in D3
    Announce,       // the module announces answers, one per dispatch round (a % 16 of them)
    Idle,           // the idle time passes
    RemoteWake,     // the hub wakes the selectively suspended device
};

const char* OpName(SleepOpKind kind)
{
    static const char* const names[] = {"Connect", "Disconnect", "Sleep", "BusySleep", "DeviceD3",
                                        "Wake",    "Announce",   "Idle",  "RemoteWake"};
    return names[(int)kind];
}

struct SleepOp {
    SleepOpKind kind;
    int a = 0;
};

struct SleepWeighted {
    SleepOpKind kind;
    int weight;
};
const SleepWeighted kSleepWeights[] = {
    {SleepOpKind::Connect, 4}, {SleepOpKind::Disconnect, 3}, {SleepOpKind::Sleep, 5},      {SleepOpKind::BusySleep, 3},
    {SleepOpKind::DeviceD3, 4}, {SleepOpKind::Wake, 6},      {SleepOpKind::Announce, 8},   {SleepOpKind::Idle, 2},
    {SleepOpKind::RemoteWake, 2},
};

constexpr int kSleepSteps = 24;
// Virtual time a system set-power may take: the module answers the low-power request at once, and a request
// the dispatch thread is inside delays it by at most its own hold.
constexpr int64_t kSetPowerBoundMs = 1000;
static_assert(kSetPowerBoundMs + kDispatchHoldMs < HCP_LOW_POWER_WAIT_MS,
              "a set-power that waited out the low-power request must break the bound");
// The dispatch thread clears the response count every tenth round it holds answers for sleep.
constexpr LONG kSleepClearRounds = 10;

std::vector<SleepOp> DrawSleep(uint32_t seed, int steps)
{
    std::mt19937 random(seed);
    int total = 0;
    for (const SleepWeighted& w : kSleepWeights) {
        total += w.weight;
    }
    std::vector<SleepOp> ops;
    for (int i = 0; i < steps; i++) {
        int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
        SleepOp op{SleepOpKind::Wake};
        for (const SleepWeighted& w : kSleepWeights) {
            if (pick < w.weight) {
                op.kind = w.kind;
                break;
            }
            pick -= w.weight;
        }
        op.a = std::uniform_int_distribution<int>(0, 40)(random);
        ops.push_back(op);
    }
    return ops;
}

std::string Describe(const std::vector<SleepOp>& ops)
{
    std::ostringstream out;
    for (const SleepOp& op : ops) {
        out << "{SleepOpKind::" << OpName(op.kind) << ", " << op.a << "}, ";
    }
    return out.str();
}

// What the miniport was told and is owed across sleep.
struct SleepModel {
    bool connected = false;   // its last word on the reads
    bool asleep = false;      // the system is in S3 or deeper
    bool d3 = false;          // the device's D3 of that sleep came
    size_t trips = 0;         // trips to S3 or deeper: the low-power requests owed at the module
};

// One run, on the power tests' fixture: the adapter up through the bus, the real miniport above the transport.
class SleepRun : public UsbPowerTest {
public:
    explicit SleepRun(std::string* failure) : failure_(failure) {}

    bool Begin()
    {
        SetUp();
        kernel::SetViolationHook([this](const kernel::Violation& v) { Fail("the stand-in saw: " + v.message); });
        Up();
        if (adapter_ == nullptr) {
            Fail("the adapter did not come up");
            return false;
        }
        return failure_->empty();
    }

    void End()
    {
        // The halt and the unload are judged by the fixture's teardown; its findings are this run's.
        const bool failedBefore = ::testing::Test::HasFailure();
        if (plugged_one_ != nullptr) {
            HaltMovingTime();
            if (!ndis::Problems().empty()) {
                Fail("NDIS saw: " + ndis::Problems().front());
            }
        }
        for (auto& call : held_) {
            if (call->Completions() != 1) {
                Fail("a request that held the dispatch thread completed " + std::to_string(call->Completions()) +
                     " times");
            }
        }
        held_.clear();
        TearDown();
        if (!failedBefore && ::testing::Test::HasFailure()) {
            Fail("the halt, the unload or the pool after them (above)");
        }
    }

    bool Step(const SleepOp& op)
    {
        Apply(op);
        for (int i = 0; i < 30; i++) {
            kernel::AdvanceMsAndSettle(10);
        }
        ReadsAtTheDeviceExactlyWhileWantedInD0();
        OneLowPowerRequestPerTrip();
        ResponseCountClearedWhileAsleep();
        return failure_->empty();
    }

private:
    void TestBody() override {}

    void Fail(const std::string& what)
    {
        if (failure_->empty()) {
            *failure_ = what;
        }
    }

    PDEVICE_OBJECT Transport() const { return adapter_->TransportDevice; }
    uint8_t BulkInEndpoint() const
    {
        const HVUSB_USB_PIPES& pipes = X()->Usb.Pipes;
        return pipes.InterfaceInfo[pipes.DataInterfaceNumber]->Pipes[pipes.BulkInPipeIndex].EndpointAddress;
    }
    LONG ResponseCount() const
    {
        return ReadAcquire((volatile LONG*)ReadPointerAcquire((PVOID volatile*)&X()->ResponseCounter));
    }
    // Selectively suspended, as the bus sees it: the idle time may pass on its own while nothing happens.
    bool SelectivelySuspended() const
    {
        return bus_.IdleRequestPending(Pdo()) && bus_.DevicePower(Pdo()) == PowerDeviceD2;
    }

    // A system set-power through the miniport's hook, judged by the virtual time it took.
    void SystemSetPower(SYSTEM_POWER_STATE state, int64_t boundMs)
    {
        const clock::Ticks start = clock::Now();
        const NTSTATUS status = SystemPower(state);
        const int64_t tookMs = (clock::Now() - start) / clock::kTicksPerMs;
        if (status != STATUS_SUCCESS) {
            Fail("a system set-power to S" + std::to_string((int)state - 1) + " failed: " + std::to_string(status));
        } else if (tookMs > boundMs) {
            Fail("a system set-power to S" + std::to_string((int)state - 1) + " took " + std::to_string(tookMs) +
                 " ms (bound " + std::to_string(boundMs) + ")");
        }
    }

    // From selective suspend the low-power request waits at the device until its time limit: the device is
    // not woken for the system's sleep.
    void Sleep(const SleepOp& op, int64_t boundMs)
    {
        if (SelectivelySuspended()) {
            boundMs = HCP_LOW_POWER_WAIT_MS + kSetPowerBoundMs;
        }
        SystemSetPower(op.a % 2 ? PowerSystemHibernate : PowerSystemSleeping3, boundMs);
        model_.trips++;
        model_.asleep = true;
    }

    // The module holds the next send on the clock: the dispatch thread is inside it until time moves.
    bool HoldDispatchThread()
    {
        const size_t delayed = plugged_one_->function->DelayedAnswers();
        DelayNextSend(kDispatchHoldMs, plugged_one_->function);
        held_.push_back(std::make_unique<Call>(Transport(), IRP_MJ_DEVICE_CONTROL, IOCTL_HVDEV_SEND_CONTROL,
                                               Frame{0x01, 0x02}, 0));
        if (!Eventually([&] { return plugged_one_->function->DelayedAnswers() == delayed + 1; })) {
            Fail("a send-control request never reached the module");
            return false;
        }
        return true;
    }

    void Apply(const SleepOp& op)
    {
        switch (op.kind) {
        case SleepOpKind::Connect:
            model_.connected = true;
            HVUSB_PauseReads(Transport(), TRUE);
            break;
        case SleepOpKind::Disconnect:
            model_.connected = false;
            HVUSB_PauseReads(Transport(), FALSE);
            break;
        case SleepOpKind::Sleep:
            if (!model_.asleep) {
                Sleep(op, kSetPowerBoundMs);
            }
            break;
        case SleepOpKind::BusySleep:
            if (!model_.asleep && !SelectivelySuspended() && HoldDispatchThread()) {
                Sleep(op, kSetPowerBoundMs + kDispatchHoldMs);
            }
            break;
        case SleepOpKind::DeviceD3:
            if (model_.asleep && !model_.d3) {
                model_.d3 = true;
                HVUSB_SetDevicePowerState(Transport(), 4);
            }
            break;
        case SleepOpKind::Wake:
            // As the platform orders them: the system's sleep, the device's D3, the working state, its D0.
            if (model_.asleep && model_.d3) {
                SystemSetPower(PowerSystemWorking, kSetPowerBoundMs);
                model_.asleep = false;
                model_.d3 = false;
                HVUSB_SetDevicePowerState(Transport(), 1);
            }
            break;
        case SleepOpKind::Announce:
            for (int i = 0; i < op.a % 16; i++) {
                plugged_one_->function->NotifyResponseAvailable();
                kernel::Settle();
                kernel::AdvanceMsAndSettle(20);
            }
            break;
        case SleepOpKind::Idle:
            if (!model_.asleep) {
                kernel::AdvanceMsAndSettle((int64_t)X()->IdleSeconds * 1000 + 10);
            }
            break;
        case SleepOpKind::RemoteWake:
            if (SelectivelySuspended()) {
                bus_.RemoteWake(Pdo());
                if (!BackInD0()) {
                    Fail("the remote wake did not bring the device back to D0");
                }
            }
            break;
        }
        if (!model_.asleep) {
            // A set-power to D0 or a request the module held may still be on its way: no step begins on it.
            AdvanceUntil([&] { return SelectivelySuspended() || bus_.DevicePower(Pdo()) == PowerDeviceD0; });
        }
    }

    // Between the system's sleep and the device's D3 the reads that run go on until the D3, and a connect
    // waits for the D0: no count is owed there.
    void ReadsAtTheDeviceExactlyWhileWantedInD0()
    {
        if (model_.asleep && !model_.d3) {
            return;
        }
        const bool d0 = !model_.asleep && !SelectivelySuspended() && bus_.DevicePower(Pdo()) == PowerDeviceD0;
        const size_t parked = plugged_one_->function->ParkedOn(BulkInEndpoint());
        const size_t expected = model_.connected && d0 ? HVUSB_L2_RECORDS : 0;
        if (parked != expected) {
            Fail("bulk-in transfers at the device: " + std::to_string(parked) + ", owed " + std::to_string(expected) +
                 (model_.connected ? " (connected" : " (disconnected") +
                 (model_.asleep ? ", asleep)" : d0 ? ", D0)" : ", selectively suspended)"));
        }
    }

    void OneLowPowerRequestPerTrip()
    {
        if (LowPowerRequests() != model_.trips) {
            Fail("low-power requests at the module: " + std::to_string(LowPowerRequests()) + ", trips to sleep " +
                 std::to_string(model_.trips));
        }
    }

    void ResponseCountClearedWhileAsleep()
    {
        if (model_.asleep && ResponseCount() >= kSleepClearRounds) {
            Fail("the response count reached " + std::to_string(ResponseCount()) + " while the system sleeps");
        }
    }

    std::string* failure_;
    SleepModel model_;
    std::deque<std::unique_ptr<Call>> held_;   // the requests that held the dispatch thread
};

struct SleepRegression {
    const char* name;
    std::vector<SleepOp> ops;
};
const SleepRegression kSleepRegressions[] = {
    {"a sleep and a wake", {{SleepOpKind::Sleep, 0}, {SleepOpKind::Wake, 0}}},
    {"announcements while the system sleeps", {{SleepOpKind::Sleep, 1}, {SleepOpKind::Announce, 15}}},
    {"announcements after the device's D3 of a sleep",
     {{SleepOpKind::Sleep, 0}, {SleepOpKind::DeviceD3, 0}, {SleepOpKind::Announce, 15}, {SleepOpKind::Wake, 0}}},
    {"a sleep while the dispatch thread is busy",
     {{SleepOpKind::Connect, 0}, {SleepOpKind::BusySleep, 0}, {SleepOpKind::DeviceD3, 0}, {SleepOpKind::Wake, 0}}},
    {"a sleep from selective suspend",
     {{SleepOpKind::Idle, 0}, {SleepOpKind::Sleep, 0}, {SleepOpKind::DeviceD3, 0}, {SleepOpKind::Wake, 0}}},
};

TEST(TransportSleepSequence, RegressionRows)
{
    for (const SleepRegression& row : kSleepRegressions) {
        Judge<SleepRun>(row.name, row.ops, false);
    }
}

constexpr uint32_t kSleepFixedSeeds = 12;
constexpr uint32_t kSleepSanitizedSeeds = 4;

class TransportSleepSeed : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TransportSleepSeed, KeepsEveryPromise)
{
    if (kSanitized && GetParam() > kSleepSanitizedSeeds) {
        GTEST_SKIP() << "fewer seeds under the sanitizers";
    }
    Judge<SleepRun>("seed " + std::to_string(GetParam()), DrawSleep(GetParam(), kSleepSteps), true);
}

INSTANTIATE_TEST_SUITE_P(Fixed, TransportSleepSeed, ::testing::Range(1u, kSleepFixedSeeds + 1));

// A longer run by hand: KELO_TRANSPORT_SLEEP_SEEDS=n runs the n seeds after the fixed ones.
TEST(TransportSleepSequence, SeedsAskedForByHand)
{
    const char* count = std::getenv("KELO_TRANSPORT_SLEEP_SEEDS");
    if (count == nullptr) {
        GTEST_SKIP() << "KELO_TRANSPORT_SLEEP_SEEDS not set";
    }
    const uint32_t last = kSleepFixedSeeds + (uint32_t)std::strtoul(count, nullptr, 10);
    for (uint32_t seed = kSleepFixedSeeds + 1; seed <= last && !HasFailure(); seed++) {
        Judge<SleepRun>("seed " + std::to_string(seed), DrawSleep(seed, kSleepSteps), true);
    }
}

} // namespace
} // namespace kelo::test
