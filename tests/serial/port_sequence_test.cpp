// The COM port under sequences a program makes, drawn from a seed on virtual time, against a model of what
// the Win32 serial rules promise it: what it reads is the module's stream with the purged spans removed, in
// order, nothing twice, nothing received before an RXCLEAR; every read ends within the bound its time-outs
// give (a read of 0 bytes at once); a program that polls while the module streams gets every byte; the
// amount ClearCommError counts is never more than the module sent and the program has not read;
// SERIAL_EV_TXEMPTY only once written data left; the module gets exactly the bytes the program was told went
// (a retried piece sends none twice), on the multi-writer and on the single writer; a cancelled read keeps the
// bytes it took, a request cancelled on its way ends cancelled having done nothing; DTR and RTS read back and
// reach the module as the program set them; WaitCommEvent for EV_RXCHAR ends only once data came after the
// mask was armed, and a new mask ends the armed wait with no event; a WaitCommEvent for any mask of the receive
// and line events ends exactly when one of them happened since its mask was set, with those events (the
// module's line changes, CTS following DSR, and its data with or without the event character; a line change
// between the mask and the wait ends the wait at once, one made under the mask 0 never does), never for a
// framing or parity report, and otherwise stays armed until a new mask (a wait armed again under the same mask,
// once the program read what came, ends only for what comes next); a system sleep and wake loses nothing;
// what the module sends while the port is closed, awake or in selective suspend, waits for the next open, which
// wakes the port and reads it first; a surprise removal ends every waiting request and refuses what follows;
// the verifier's checks on every request, and the pool at rest once the port closed and went. On failure the
// seed and a shortened sequence are printed; each such sequence becomes a row of the regression table.
//
// A longer run by hand: KELO_PORT_SEQUENCE_SEEDS=<count> (and KELO_PORT_SEQUENCE_FIRST=<first seed>);
// KELO_PORT_SEQUENCE_SHORTEN=0 reports the first failing seed without shortening it (a planted fault's count).
#include "kelo/sanitized.h"
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <thread>
#include <atomic>
#include <sstream>

#include "write_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint32_t kTotalMs = 50;        // ReadTotalTimeoutConstant of the total mode

constexpr int kCiSeeds = kelo::kSanitized ? 10 : 100;
constexpr int kSteps = 60;
constexpr uint32_t kIdleSeconds = 2;    // the selective-suspend idle time of the port
constexpr uint32_t kMultiRead = 0x4000;
constexpr uint32_t kRetryPiece = 0x2000;
// The single writer (write unit 256) that retries a failed piece once; odd seeds run on it.
const std::vector<std::pair<std::u16string, uint32_t>> kSingleWriterRetrying = {
    {u"HVDriverConfig", kMultiRead | kRetryPiece}};

enum class OpKind {
    Burst,          // the module sends chunks (A: count, B: a size seed)
    PollRead,       // return-at-once read of A bytes
    TotalRead,      // read of A bytes under the total time-out, the clock moved past it
    ZeroRead,       // a read of 0 bytes (B: 1 while a total-mode read waits before it)
    PurgeRx,        // PURGE with RXCLEAR (A: 1 with RXABORT too, 2 with TXABORT too)
    CatchUp,        // the program polls until it has everything the module sent
    CommStatus,     // ClearCommError
    Write,          // WriteFile of A bytes
    Flush,          // FlushFileBuffers
    ZeroWrite,      // WriteFile of 0 bytes
    Time,           // the clock moves A ms
    FailedWrite,    // WriteFile whose first transfer fails once the module took A bytes of it
    CancelRead,     // a read of A bytes that waits (no time-outs), then CancelIo (B: 1 with data pushed first)
    EarlyCancel,    // CancelIo of a request still on its way to the port (A: 0 a read, 1 a write, 2 a flush)
    Line,           // A: 0..3 SET/CLR of DTR and RTS, 4 a break on and off
    RxCharWait,     // the mask changed to EV_RXCHAR, a WaitCommEvent, A bytes sent, the TXEMPTY mask again
    EventWait,      // the program reads all, sets the mask A (bits of kWaitEvents) and waits; the module changes its
                    // lines, sends data with or without the event character, or nothing (B: the module's seed)
    SleepWake,      // system sleep (S3) and wake with the port open; A bytes the module sends after the wake
    SuspendClosed,  // the program reads all, closes, the closed port idles into selective suspend, the program
                    // opens it again; A bytes the module sends after the open (B % 3: 1 bytes it sends after the
                    // close, 2 while the closed port is suspended)
    Removal,        // surprise removal with the port open (A: 1 with a read waiting): the sequence ends
    EventBeforeWait,  // as EventWait, but the module acts after the mask A (its line events) is set and before
                      // the program waits (B: the module's seed; B % 4 == 0: the mask is 0 while it acts, A set after)
};

struct Op {
    OpKind kind;
    uint32_t a = 0;
    uint32_t b = 0;
};

std::string Describe(const Op& op)
{
    static const char* const kNames[] = {"Burst", "PollRead", "TotalRead", "ZeroRead", "PurgeRx", "CatchUp",
                                         "CommStatus", "Write", "Flush", "ZeroWrite", "Time",
                                         "FailedWrite", "CancelRead", "EarlyCancel", "Line", "RxCharWait",
                                         "EventWait", "SleepWake", "SuspendClosed", "Removal",
                                         "EventBeforeWait"};
    std::ostringstream os;
    os << "{OpKind::" << kNames[(int)op.kind] << ", " << op.a << ", " << op.b << "}";
    return os.str();
}

// One line per operation: its weight and how its arguments are drawn.
struct Generator {
    OpKind kind;
    int weight;
    uint32_t (*a)(std::mt19937&);
};

// The events a program may wait for besides EV_TXEMPTY; bit i of an EventWait's A selects the i-th.
const ULONG kWaitEvents[] = {HVUSB_EV_RXCHAR, HVUSB_EV_RXFLAG, HVUSB_EV_CTS,   HVUSB_EV_DSR,
                             HVUSB_EV_RLSD,   HVUSB_EV_BREAK,  HVUSB_EV_ERR,   HVUSB_EV_RING};
constexpr UCHAR kEventChar = 0x7E;
// The lines a SERIAL_STATE reports (CTS is the port's own, following DSR).
constexpr ULONG kReportedLines = HVUSB_EV_DSR | HVUSB_EV_RLSD | HVUSB_EV_BREAK | HVUSB_EV_RING;

ULONG WaitMaskOf(uint32_t bits)
{
    ULONG mask = 0;
    for (size_t i = 0; i < std::size(kWaitEvents); i++) {
        mask |= (bits >> i) & 1 ? kWaitEvents[i] : 0;
    }
    return mask;
}

// The lines a SERIAL_STATE bitmap reports, as wait-mask bits (CTS follows DSR); framing and parity raise nothing.
ULONG LinesOf(uint16_t bitmap)
{
    const ULONG dsr = (bitmap & 0x2) ? HVUSB_EV_DSR | HVUSB_EV_CTS : 0;
    return dsr | ((bitmap & 0x1) ? HVUSB_EV_RLSD : 0) | ((bitmap & 0x4) ? HVUSB_EV_BREAK : 0) |
           ((bitmap & 0x8) ? HVUSB_EV_RING : 0);
}

uint32_t Uniform(std::mt19937& rng, uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
uint32_t ReadLength(std::mt19937& rng)
{
    const uint32_t lengths[] = {0, 1, 7, 64, 512, 4096, 20000};
    return lengths[Uniform(rng, 0, 6)];
}

const Generator kGenerators[] = {
    {OpKind::Burst, 14, [](std::mt19937& r) { return Uniform(r, 1, 3) == 1 ? Uniform(r, 10, 26) : Uniform(r, 1, 3); }},
    {OpKind::PollRead, 10, ReadLength},
    {OpKind::TotalRead, 5, ReadLength},
    {OpKind::ZeroRead, 3, [](std::mt19937&) { return 0u; }},
    {OpKind::PurgeRx, 4, [](std::mt19937& r) { return Uniform(r, 0, 2); }},
    {OpKind::CatchUp, 3, [](std::mt19937&) { return 0u; }},
    {OpKind::CommStatus, 4, [](std::mt19937&) { return 0u; }},
    {OpKind::Write, 4, [](std::mt19937& r) { return Uniform(r, 1, 3000); }},
    {OpKind::Flush, 3, [](std::mt19937&) { return 0u; }},
    {OpKind::ZeroWrite, 2, [](std::mt19937&) { return 0u; }},
    {OpKind::Time, 3, [](std::mt19937& r) { return Uniform(r, 1, 400); }},
    {OpKind::FailedWrite, 3, [](std::mt19937& r) { return Uniform(r, 0, 200); }},
    {OpKind::CancelRead, 3, [](std::mt19937& r) { return Uniform(r, 1, 3) == 1 ? 1u : 5000u; }},
    {OpKind::EarlyCancel, 2, [](std::mt19937& r) { return Uniform(r, 0, 2); }},
    {OpKind::Line, 3, [](std::mt19937& r) { return Uniform(r, 0, 4); }},
    {OpKind::RxCharWait, 3, [](std::mt19937& r) { return Uniform(r, 0, 2) == 0 ? 0u : Uniform(r, 1, 200); }},
    {OpKind::EventWait, 4, [](std::mt19937& r) { return Uniform(r, 0, 1) == 0 ? 1u << Uniform(r, 0, 7) : Uniform(r, 1, 255); }},
    {OpKind::SleepWake, 2, [](std::mt19937& r) { return Uniform(r, 1, 300); }},
    {OpKind::SuspendClosed, 2, [](std::mt19937& r) { return Uniform(r, 1, 300); }},
    {OpKind::Removal, 1, [](std::mt19937& r) { return Uniform(r, 0, 1); }},
    {OpKind::EventBeforeWait, 3, [](std::mt19937& r) { return Uniform(r, 0, 1) == 0 ? 1u << Uniform(r, 0, 7) : Uniform(r, 1, 255); }},
};

POWER_STATE SystemState(SYSTEM_POWER_STATE state)
{
    POWER_STATE p;
    p.SystemState = state;
    return p;
}

std::vector<Op> Draw(uint32_t seed, int steps)
{
    std::mt19937 rng(seed);
    int total = 0;
    for (const Generator& g : kGenerators) {
        total += g.weight;
    }
    std::vector<Op> ops;
    for (int i = 0; i < steps; i++) {
        int pick = (int)Uniform(rng, 0, (uint32_t)total - 1);
        const Generator* g = kGenerators;
        while (pick >= g->weight) {
            pick -= g->weight;
            g++;
        }
        // A removal ends the sequence: only in its second half, so that most seeds run long.
        if (g->kind == OpKind::Removal && i < steps / 2) {
            i--;
            continue;
        }
        ops.push_back({g->kind, g->a(rng), Uniform(rng, 0, 1000000)});
    }
    return ops;
}

// What the program is promised.
struct Model {
    std::vector<uint8_t> stream;        // every byte the module sent, in order
    std::vector<size_t> next;           // where the program's next byte may be in it (one place but after a purge)
    bool sentSinceEmpty = false;        // written data left since the last TXEMPTY
    std::vector<uint8_t> written;       // every byte the program wrote, in order
    ULONG dtrRts = 0;                   // the lines the program raised (GET_DTRRTS)
    ULONG lines = 0;                    // the lines the module reported, as wait-mask bits (LinesOf)
};

class PortSequence : public WritePathTest {
protected:
    // Runs the sequence on a port of its own; the first promise broken, or "" (the steps it ran in *Ran).
    std::string Run(const std::vector<Op>& ops, bool singleWriter, size_t* ran = nullptr)
    {
        PortOptions options;
        if (singleWriter) {
            options.driverDwords = kSingleWriterRetrying;
        }
        const uint64_t poolBefore = k::PoolOutstanding();
        // Selective suspend on: the port closed by a SuspendClosed idles into it.
        const std::u16string service = k::ServiceKeyPath(u"keloserial");
        k::RegSetDword(service, u"HVDriverSelectiveSuspendIdleTime", kIdleSeconds);
        k::RegSetDword(service, u"HVDriverPowerManagementEnabled", 1);
        pdo_ = Plug(u"COM5", options);
        PDEVICE_OBJECT device = HVSER_FindPortDevice(IoGetAttachedDevice(pdo_), PASSIVE_LEVEL);
        port_ = device != nullptr ? HVUSB_Port(device) : nullptr;
        file_ = Open(u"\\\\.\\COM5");
        wire_.clear();
        if (port_ == nullptr || file_ == nullptr || !Eventually([&] { return ReaderRuns() && WriterRuns(); })) {
            return "the port did not open";
        }
        model_ = Model{};
        model_.next = {0};
        rng_.seed(ops.empty() ? 1 : ops[0].b);
        std::string broken = SetMode(false);
        ULONG mask = HVUSB_EV_TXEMPTY;
        if (broken.empty() && file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0) != STATUS_SUCCESS) {
            broken = "SET_WAIT_MASK refused";
        }
        txWait_ = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        size_t step = 0;
        bool& removed = removed_;
        removed = false;
        for (; step < ops.size() && broken.empty() && !removed; step++) {
            removed = ops[step].kind == OpKind::Removal;
            broken = Apply(ops[step]);
            if (broken.empty() && !removed) {
                broken = CheckTxEmpty();
            }
            if (!broken.empty()) {
                broken = "step " + std::to_string(step) + " " + Describe(ops[step]) + ": " + broken;
            }
        }
        if (ran != nullptr) {
            *ran = step;
        }
        Close();
        // The reaper ends the port's dispatch thread and frees its slot after the removal.
        k::SetAutoAdvance(true);
        if (broken.empty() && !Eventually([&] { return k::PoolOutstanding() == poolBefore; }, std::chrono::seconds(3))) {
            broken = "the pool is not at rest after the port closed and went: " +
                     std::to_string(k::PoolOutstanding()) + " blocks outstanding, " + std::to_string(poolBefore) +
                     " before";
        }
        k::SetAutoAdvance(false);
        return broken;
    }

    bool removed_ = false;              // the sequence ended in a surprise removal

    // The port closed and gone, the pool as before it came (checked at the fixture's unload too).
    void Close()
    {
        LetTheClockRun();
        if (file_ != nullptr) {
            file_->Close();
            file_.reset();
        }
        txWait_.reset();
        if (pdo_ != nullptr && !removed_) {
            // As the PnP manager asks before a removal: the query takes back the closed port's selective suspend
            // (the idle request and wait-wake hold the port).
            k::RequestPtr query = k::SendPnpAsync(pdo_, IRP_MN_QUERY_REMOVE_DEVICE);
            FinishOnClock(query);
        }
        if (port_ != nullptr) {
            Eventually([&] {
                clock::AdvanceMs(10);
                return HVSER_IrpReferences(port_) == 0 && HVSER_ReadReferences(port_) == 0;
            });
        }
        if (pdo_ != nullptr) {
            Unplug(pdo_);
        }
        pdo_ = nullptr;
        port_ = nullptr;
        k::SetAutoAdvance(false);
    }

    std::string SetMode(bool total)
    {
        std::vector<uint8_t> in;
        for (uint32_t v : total ? std::vector<uint32_t>{0u, 0u, kTotalMs, 0u, 0u} : std::vector<uint32_t>{kMax, 0u, 0u, 0u, 0u}) {
            auto b = U32(v);
            in.insert(in.end(), b.begin(), b.end());
        }
        return file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, in, 0) == STATUS_SUCCESS ? "" : "SET_TIMEOUTS refused";
    }

    std::vector<uint8_t> RandomBytes(size_t length)
    {
        std::vector<uint8_t> data(length);
        for (uint8_t& byte : data) {
            byte = (uint8_t)rng_();
        }
        return data;
    }

    // The module sends these bytes as one transfer; the program is owed them.
    void Send(std::vector<uint8_t> data)
    {
        model_.stream.insert(model_.stream.end(), data.begin(), data.end());
        Device()->PushBulkIn(std::move(data));
    }

    // The program got these bytes: they must follow on from one place its next byte may be.
    std::string Took(const std::vector<uint8_t>& got)
    {
        if (got.empty()) {
            return "";
        }
        std::vector<size_t> still;
        for (size_t at : model_.next) {
            if (at + got.size() <= model_.stream.size() &&
                std::equal(got.begin(), got.end(), model_.stream.begin() + at)) {
                still.push_back(at + got.size());
            }
        }
        if (still.empty()) {
            std::ostringstream os;
            os << "read " << got.size() << " bytes that are not the module's stream where the program stood (next "
               << model_.next.front() << ".." << model_.next.back() << " of " << model_.stream.size() << " sent)";
            return os.str();
        }
        model_.next = still;
        return "";
    }

    std::string EndsWith(const k::RequestPtr& read, ULONG length)
    {
        if (read->Status() != STATUS_SUCCESS && read->Status() != STATUS_TIMEOUT) {
            std::ostringstream os;
            os << "a read ended with 0x" << std::hex << read->Status();
            return os.str();
        }
        if (read->Information() > length) {
            return "a read reported more bytes than it asked for";
        }
        return Took(read->Output());
    }

    std::string Apply(const Op& op)
    {
        switch (op.kind) {
        case OpKind::Burst: {
            std::mt19937 sizes(op.b);
            for (uint32_t i = 0; i < op.a; i++) {
                Send(RandomBytes(std::uniform_int_distribution<size_t>(1, port_->MaxPipeTransferSize)(sizes)));
            }
            return "";
        }
        case OpKind::PollRead: {
            k::RequestPtr read = file_->ReadAsync(op.a);
            if (!read->Done()) {
                read->Wait();
                return "a return-at-once read waited in the driver";
            }
            return EndsWith(read, op.a);
        }
        case OpKind::TotalRead: {
            std::string broken = SetMode(true);
            k::RequestPtr read = file_->ReadAsync(op.a);
            clock::AdvanceMs(kTotalMs);
            if (!read->Wait(std::chrono::seconds(10))) {
                return "a read under a 50 ms total time-out had not ended 50 ms later";
            }
            if (broken.empty()) {
                broken = EndsWith(read, op.a);
            }
            return broken.empty() ? SetMode(false) : broken;
        }
        case OpKind::ZeroRead: {
            std::string broken;
            k::RequestPtr before;
            if (op.b % 2 == 1) {
                broken = SetMode(true);
                before = file_->ReadAsync(1u << 20);
            }
            k::RequestPtr zero = file_->ReadAsync(0);
            if (!zero->Done()) {
                broken = "a read of 0 bytes waited in the driver";
            } else if (zero->Status() != STATUS_SUCCESS || zero->Information() != 0) {
                broken = "a read of 0 bytes did not end with success and nothing";
            }
            if (before != nullptr) {
                clock::AdvanceMs(kTotalMs);
                if (!before->Wait(std::chrono::seconds(10))) {
                    return "a read under a 50 ms total time-out had not ended 50 ms later";
                }
                if (!zero->Wait(std::chrono::seconds(10))) {
                    return broken;
                }
                std::string took = EndsWith(before, 1u << 20);
                broken = broken.empty() ? took : broken;
                if (broken.empty()) {
                    broken = SetMode(false);
                }
            }
            return broken;
        }
        case OpKind::PurgeRx: {
            const uint32_t masks[] = {0x8, 0xA, 0x9};
            const ULONG held = CommStatus().AmountInInQueue;
            if (file_->Ioctl(IOCTL_SERIAL_PURGE, U32(masks[op.a % 3]), 0) != STATUS_SUCCESS) {
                return "PURGE refused";
            }
            // What the port held is gone; its next byte is one the module had not yet handed over.
            const size_t from = model_.next.front() + held;
            model_.next.clear();
            for (size_t at = from; at <= model_.stream.size(); at++) {
                model_.next.push_back(at);
            }
            if (model_.next.empty()) {
                return "ClearCommError counted more than the module sent";
            }
            return "";
        }
        case OpKind::CatchUp: {
            const size_t end = model_.stream.size();
            std::string broken;
            const bool caught = Eventually(
                [&] {
                    k::RequestPtr read = file_->ReadAsync(4096);
                    if (!read->Done()) {
                        broken = "a return-at-once read waited in the driver";
                        read->Wait();
                        return true;
                    }
                    broken = EndsWith(read, 4096);
                    return !broken.empty() ||
                           (std::find(model_.next.begin(), model_.next.end(), end) != model_.next.end() &&
                            Device()->BulkInQueued() == 0 && CommStatus().AmountInInQueue == 0);
                },
                std::chrono::seconds(10));
            if (!broken.empty()) {
                return broken;
            }
            if (!caught) {
                std::ostringstream os;
                os << "polling stalled: the program stands at " << model_.next.front() << ".." << model_.next.back()
                   << " of " << end << " bytes sent";
                return os.str();
            }
            model_.next = {end};
            return "";
        }
        case OpKind::CommStatus: {
            const ULONG amount = CommStatus().AmountInInQueue;
            if (amount > model_.stream.size() - model_.next.front()) {
                std::ostringstream os;
                os << "ClearCommError counts " << amount << " bytes; the module sent only "
                   << model_.stream.size() - model_.next.front() << " the program has not read";
                return os.str();
            }
            return "";
        }
        case OpKind::Write:
        case OpKind::FailedWrite: {
            const std::vector<uint8_t> data = RandomBytes(op.kind == OpKind::Write ? op.a : op.a + 1 + op.b % 1000);
            if (op.kind == OpKind::FailedWrite) {
                kelo::sim::Fault fault;
                fault.kind = kelo::sim::Fault::Kind::Fail;
                fault.target = kelo::sim::Target::BulkOut;
                fault.length = op.a;
                Device()->AddFault(fault);
            }
            k::RequestPtr write = file_->WriteAsync(data);
            if (!FinishOnClock(write)) {
                return "a write never ended";
            }
            const ULONG_PTR written = write->Information();
            if (written > data.size() || (write->Status() == STATUS_SUCCESS) != (written == data.size())) {
                std::ostringstream os;
                os << "a write of " << data.size() << " bytes ended with 0x" << std::hex << write->Status() << std::dec
                   << " and " << written << " bytes";
                return os.str();
            }
            // The program's count is what the module took: a failed write reports what went.
            model_.written.insert(model_.written.end(), data.begin(), data.begin() + (long)written);
            model_.sentSinceEmpty = model_.sentSinceEmpty || written != 0;
            std::vector<uint8_t> wire = Device()->TakeBulkOut();
            wire_.insert(wire_.end(), wire.begin(), wire.end());
            if (wire_ != model_.written) {
                std::ostringstream os;
                os << "the module got " << wire_.size() << " bytes, the program was told of " << model_.written.size()
                   << (wire_.size() == model_.written.size() ? " (other bytes)" : "");
                return os.str();
            }
            return "";
        }
        case OpKind::Flush: {
            k::RequestPtr flush = file_->FlushAsync();
            if (!flush->Wait(std::chrono::seconds(10)) || flush->Status() != STATUS_SUCCESS) {
                return "a flush with nothing on the way did not end with success";
            }
            return "";
        }
        case OpKind::ZeroWrite:
            return file_->Write({}) == STATUS_SUCCESS ? "" : "a write of 0 bytes did not succeed";
        case OpKind::Time:
            clock::AdvanceMs(op.a);
            return "";
        case OpKind::CancelRead: {
            if (op.b % 2 == 1) {
                Send(RandomBytes(1 + op.b % 300));
            }
            std::string broken = SetMode(true);
            // No time-outs: the read waits until it is full or cancelled.
            std::vector<uint8_t> none(20, 0);
            if (broken.empty() && file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, none, 0) != STATUS_SUCCESS) {
                broken = "SET_TIMEOUTS refused";
            }
            k::RequestPtr read = file_->ReadAsync(op.a);
            if (!read->Done()) {
                k::Settle();
                read->Cancel();
            }
            if (!read->Wait(std::chrono::seconds(10))) {
                return "a cancelled read never ended";
            }
            if (read->Status() != STATUS_CANCELLED && read->Status() != STATUS_SUCCESS) {
                std::ostringstream os;
                os << "a cancelled read ended with 0x" << std::hex << read->Status();
                return os.str();
            }
            if (read->Status() == STATUS_SUCCESS && read->Information() != op.a) {
                return "a read with no time-outs ended with success before it was full";
            }
            // A cancelled read reports the bytes it had taken: they are the program's.
            if (broken.empty()) {
                broken = Took(read->Output());
            }
            return broken.empty() ? SetMode(false) : broken;
        }
        case OpKind::EarlyCancel: {
            file_->CancelNextBeforeDelivery();
            k::RequestPtr request = op.a == 0   ? file_->ReadAsync(64)
                                    : op.a == 1 ? file_->WriteAsync(std::vector<uint8_t>(64, 0xEE))
                                                : file_->FlushAsync();
            if (!request->Wait(std::chrono::seconds(10))) {
                return "a request cancelled on its way was left pending";
            }
            // A return-at-once read may be served before it looks at the cancel; anything else is cancelled.
            if (op.a == 0 && request->Status() == STATUS_SUCCESS) {
                return EndsWith(request, 64);
            }
            if (request->Status() != STATUS_CANCELLED || request->Information() != 0) {
                std::ostringstream os;
                os << "a request cancelled on its way ended with 0x" << std::hex << request->Status() << std::dec
                   << " and " << request->Information() << " bytes";
                return os.str();
            }
            return "";
        }
        case OpKind::RxCharWait: {
            // A new mask ends the armed wait at once with no event.
            if (file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_RXCHAR), 0) != STATUS_SUCCESS) {
                return "SET_WAIT_MASK refused";
            }
            if (!txWait_->Wait(std::chrono::seconds(10)) || txWait_->Status() != STATUS_SUCCESS ||
                txWait_->Output() != U32(0)) {
                return "a new mask did not end the armed wait with no event";
            }
            const bool idle = std::find(model_.next.begin(), model_.next.end(), model_.stream.size()) !=
                                  model_.next.end() &&
                              Device()->BulkInQueued() == 0 && CommStatus().AmountInInQueue == 0;
            k::RequestPtr rx = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            std::string broken;
            if (idle && k::Settle() && rx->Done()) {
                broken = "WaitCommEvent ended though nothing was received since the mask was armed";
            }
            if (broken.empty() && op.a != 0) {
                Send(RandomBytes(op.a));
                if (idle && (!rx->Wait(std::chrono::seconds(10)) || rx->Status() != STATUS_SUCCESS ||
                             rx->Output() != U32(HVUSB_EV_RXCHAR))) {
                    broken = "no EV_RXCHAR after the module sent data";
                }
            }
            if (file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_TXEMPTY), 0) != STATUS_SUCCESS) {
                return "SET_WAIT_MASK refused";
            }
            if (!rx->Wait(std::chrono::seconds(10))) {
                return "a new mask left the armed wait pending";
            }
            if (broken.empty() && rx->Status() != STATUS_SUCCESS) {
                broken = "the EV_RXCHAR wait ended with an error";
            }
            txWait_ = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            return broken;
        }
        case OpKind::EventWait: {
            const ULONG mask = WaitMaskOf(op.a);
            std::string broken = EventMask(mask);
            if (!broken.empty()) {
                return broken;
            }
            k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            broken = WaitEndsWith(wait, mask, 0);
            ULONG happened = 0;
            std::mt19937 module(op.b);
            for (uint32_t i = Uniform(module, 1, 3); i > 0 && broken.empty() && !wait->Done(); i--) {
                ULONG events = 0;
                broken = ModuleEvent(module, &events);
                happened |= events;
                if (broken.empty()) {
                    broken = WaitEndsWith(wait, mask, mask & happened);
                }
            }
            // A program that took its event reads what came and waits again under the same mask: only what
            // happens after that ends the new wait.
            if (broken.empty() && wait->Done() && Uniform(module, 0, 1) == 1) {
                broken = Apply({OpKind::CatchUp});
                wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
                if (broken.empty()) {
                    broken = WaitEndsWith(wait, mask, 0);
                }
                ULONG events = 0;
                if (broken.empty()) {
                    broken = ModuleEvent(module, &events);
                }
                if (broken.empty()) {
                    broken = WaitEndsWith(wait, mask, mask & events);
                }
            }
            return BackToTxEmpty(wait, broken);
        }
        case OpKind::EventBeforeWait: {
            // Line events only: data received before the wait is looked for by the receive path's own rule.
            const ULONG lineMask = WaitMaskOf(op.a) & ~(ULONG)(HVUSB_EV_RXCHAR | HVUSB_EV_RXFLAG);
            const ULONG mask = lineMask != 0 ? lineMask : (ULONG)HVUSB_EV_DSR;
            const bool zeroFirst = op.b % 4 == 0;
            std::string broken = EventMask(zeroFirst ? 0 : mask);
            if (!broken.empty()) {
                return broken;
            }
            std::mt19937 module(op.b);
            // What the module does before the wait is owed to it when the mask asked for it at the time.
            ULONG happened = 0;
            for (uint32_t i = Uniform(module, 1, 3); i > 0 && broken.empty(); i--) {
                ULONG events = 0;
                broken = ModuleEvent(module, &events);
                happened |= events;
            }
            if (zeroFirst && file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0) != STATUS_SUCCESS) {
                return "SET_WAIT_MASK refused";
            }
            // Under the mask 0 no change is owed.
            k::RequestPtr wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            if (broken.empty()) {
                broken = WaitEndsWith(wait, mask, zeroFirst ? 0 : mask & happened);
            }
            // Reported once: a wait armed again, once the program read what came, ends only for what comes next.
            if (broken.empty() && wait->Done()) {
                broken = Apply({OpKind::CatchUp});
                wait = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
                if (broken.empty()) {
                    broken = WaitEndsWith(wait, mask, 0);
                }
            }
            return BackToTxEmpty(wait, broken);
        }
        case OpKind::SleepWake: {
            k::RequestPtr sleep = k::SendPowerAsync(pdo_, IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemSleeping3));
            if (!FinishOnClock(sleep) || sleep->Status() != STATUS_SUCCESS) {
                return "the system sleep did not end with success";
            }
            k::RequestPtr wake = k::SendPowerAsync(pdo_, IRP_MN_SET_POWER, SystemPowerState, SystemState(PowerSystemWorking));
            if (!FinishOnClock(wake) || wake->Status() != STATUS_SUCCESS) {
                return "the wake did not end with success";
            }
            // What the module sends after the wake reaches the program (the next catch-up judges it).
            Send(RandomBytes(op.a));
            return "";
        }
        case OpKind::SuspendClosed: {
            std::string broken = Apply({OpKind::CatchUp});
            if (broken.empty()) {
                broken = Apply({OpKind::Flush});
            }
            if (!broken.empty()) {
                return broken;
            }
            if (file_->Close() != STATUS_SUCCESS) {
                return "the close did not succeed";
            }
            file_.reset();
            if (!FinishOnClock(txWait_)) {
                return "the close left WaitCommEvent waiting";
            }
            // What the module sends while nobody has the port open stays with it, and the next open reads it
            // first.
            const size_t owedFrom = model_.stream.size();
            const size_t whileClosed = op.b % 3 == 0 ? 0 : 1 + (op.b / 3) % 400;
            if (op.b % 3 == 1) {
                Send(RandomBytes(whileClosed));
            }
            bool suspended = false;
            for (uint32_t second = 0; second < 3 * kIdleSeconds && !suspended; second++) {
                clock::AdvanceMs(1000);
                k::Settle();
                suspended = HVSER_Suspended(port_) && HVSER_DevicePowerState(port_) != PowerDeviceD0;
            }
            if (!suspended) {
                return "the closed port did not go into selective suspend at its idle time";
            }
            if (op.b % 3 == 2) {
                Send(RandomBytes(whileClosed));
            }
            // The open waits for the device's power-up, which the clock moves on.
            std::atomic<bool> opened{false};
            NTSTATUS status = STATUS_PENDING;
            std::thread opener([&] {
                status = k::DeviceFile::Open(u"\\\\.\\COM5", &file_);
                opened.store(true);
            });
            const bool ended = Eventually([&] {
                clock::AdvanceMs(5);
                return opened.load();
            }, std::chrono::seconds(10));
            opener.join();
            if (!ended || status != STATUS_SUCCESS || file_ == nullptr) {
                return "the open of the suspended port did not end with success";
            }
            if (!Eventually([&] { return ReaderRuns() && WriterRuns(); })) {
                return "the reopened port's reader and writer did not run";
            }
            if (HVSER_Suspended(port_) || HVSER_DevicePowerState(port_) != PowerDeviceD0) {
                return "the open left the port suspended";
            }
            // A new open starts afresh: nothing it read before is owed again, the lines are down, TXEMPTY armed
            // again.
            model_.next = {owedFrom};
            model_.sentSinceEmpty = false;
            model_.dtrRts = 0;
            broken = SetMode(false);
            if (broken.empty() && file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_TXEMPTY), 0) != STATUS_SUCCESS) {
                broken = "SET_WAIT_MASK refused";
            }
            txWait_ = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
            Send(RandomBytes(op.a));
            return broken.empty() && whileClosed != 0 ? Apply({OpKind::CatchUp}) : broken;
        }
        case OpKind::Removal: {
            std::string broken = SetMode(true);
            std::vector<uint8_t> none(20, 0);
            if (broken.empty() && file_->Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, none, 0) != STATUS_SUCCESS) {
                broken = "SET_TIMEOUTS refused";
            }
            k::RequestPtr read = op.a == 1 ? file_->ReadAsync(1u << 20) : nullptr;
            k::RequestPtr removal = k::SendPnpAsync(pdo_, IRP_MN_SURPRISE_REMOVAL);
            if (!FinishOnClock(removal) || removal->Status() != STATUS_SUCCESS) {
                return "the surprise removal did not end with success";
            }
            // Every request the program had waiting ends; what a read reports is the module's stream.
            if (!FinishOnClock(txWait_)) {
                return "the removal left WaitCommEvent waiting";
            }
            if (read != nullptr) {
                if (!FinishOnClock(read)) {
                    return "the removal left a read waiting";
                }
                if (broken.empty()) {
                    broken = Took(read->Output());
                }
            }
            // The port refuses what follows; nothing reaches the module.
            k::RequestPtr write = file_->WriteAsync(std::vector<uint8_t>(16, 0x77));
            if (!FinishOnClock(write)) {
                return "a write after the removal never ended";
            }
            if (broken.empty() && (NT_SUCCESS(write->Status()) || write->Information() != 0)) {
                broken = "a write after the removal succeeded";
            }
            k::RequestPtr after = file_->ReadAsync(16);
            if (!FinishOnClock(after)) {
                return "a read after the removal never ended";
            }
            if (broken.empty() && after->Information() != 0) {
                broken = "a read after the removal returned data";
            }
            return broken;
        }
        case OpKind::Line: {
            static const ULONG kCodes[] = {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS,
                                           IOCTL_SERIAL_CLR_RTS};
            if (op.a == 4) {
                if (file_->Ioctl(IOCTL_SERIAL_SET_BREAK_ON, {}, 0) != STATUS_SUCCESS ||
                    file_->Ioctl(IOCTL_SERIAL_SET_BREAK_OFF, {}, 0) != STATUS_SUCCESS) {
                    return "a break was refused";
                }
            } else {
                if (file_->Ioctl(kCodes[op.a], {}, 0) != STATUS_SUCCESS) {
                    return "a DTR or RTS change was refused";
                }
                const ULONG bit = op.a < 2 ? SERIAL_DTR_STATE : SERIAL_RTS_STATE;
                model_.dtrRts = op.a % 2 == 0 ? (model_.dtrRts | bit) : (model_.dtrRts & ~bit);
            }
            std::vector<uint8_t> out;
            if (file_->Ioctl(IOCTL_SERIAL_GET_DTRRTS, {}, 4, &out) != STATUS_SUCCESS || out.size() != 4) {
                return "GET_DTRRTS refused";
            }
            // The lines as the program set them, and as the module was told.
            const uint16_t wire = Device()->ControlLineState();
            const ULONG told = ((wire & 1) ? SERIAL_DTR_STATE : 0) | ((wire & 2) ? SERIAL_RTS_STATE : 0);
            if (AsU32(out) != model_.dtrRts || told != model_.dtrRts) {
                std::ostringstream os;
                os << "the lines are 0x" << std::hex << AsU32(out) << " (the module told 0x" << told
                   << "), the program set 0x" << model_.dtrRts;
                return os.str();
            }
            return "";
        }
        }
        return "";
    }

    // From a port at rest (nothing received waiting, so every event a wait may end with is the module's doing
    // after this), with the event character set: the mask Mask ends the TXEMPTY wait with no event.
    std::string EventMask(ULONG mask)
    {
        std::string broken = Apply({OpKind::CatchUp});
        if (!broken.empty()) {
            return broken;
        }
        SERIAL_CHARS chars{};
        chars.EventChar = kEventChar;
        const auto* raw = reinterpret_cast<const uint8_t*>(&chars);
        if (file_->Ioctl(IOCTL_SERIAL_SET_CHARS, std::vector<uint8_t>(raw, raw + sizeof(chars)), 0) != STATUS_SUCCESS) {
            return "SET_CHARS refused";
        }
        if (file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(mask), 0) != STATUS_SUCCESS) {
            return "SET_WAIT_MASK refused";
        }
        if (!txWait_->Wait(std::chrono::seconds(10)) || txWait_->Status() != STATUS_SUCCESS ||
            txWait_->Output() != U32(0)) {
            return "a new mask did not end the armed wait with no event";
        }
        return "";
    }

    // The TXEMPTY mask again ends a wait still armed, with no event, and arms the TXEMPTY wait.
    std::string BackToTxEmpty(const k::RequestPtr& wait, std::string broken)
    {
        const bool armed = !wait->Done();
        if (file_->Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(HVUSB_EV_TXEMPTY), 0) != STATUS_SUCCESS) {
            return "SET_WAIT_MASK refused";
        }
        if (!wait->Wait(std::chrono::seconds(10))) {
            return "a new mask left the armed wait pending";
        }
        if (broken.empty() && armed && (wait->Status() != STATUS_SUCCESS || wait->Output() != U32(0))) {
            broken = "a new mask did not end the armed wait with no event";
        }
        txWait_ = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        return broken;
    }

    // One thing the module does while a program waits or is about to, drawn from Module; *Events gets the events the
    // port must raise for it, once it has taken it in.
    std::string ModuleEvent(std::mt19937& module, ULONG* events)
    {
        *events = 0;
        switch (Uniform(module, 0, 3)) {
        case 0: {
            // New line state (DCD, DSR, break, ring, and framing or parity errors, which raise nothing).
            const uint16_t bitmap = (uint16_t)Uniform(module, 0, 0x3F);
            const ULONG lines = LinesOf(bitmap);
            const ULONG changed = lines ^ model_.lines;
            model_.lines = lines;
            Device()->NotifySerialState(bitmap);
            *events = changed;
            if (Eventually([&] {
                    return Device()->NotificationsQueued() == 0 &&
                           (HVSER_UartState(port_) & kReportedLines) == (lines & kReportedLines);
                }, std::chrono::seconds(10))) {
                return "";
            }
            std::ostringstream os;
            os << std::hex << "the module reported the lines 0x" << bitmap << "; the port holds 0x"
               << (HVSER_UartState(port_) & kReportedLines) << ", not 0x" << (lines & kReportedLines);
            return os.str();
        }
        case 1:
        case 2: {
            // Data, with the event character somewhere in it or nowhere.
            const bool flagged = Uniform(module, 1, 2) == 1;
            std::vector<uint8_t> data = RandomBytes(Uniform(module, 1, 64));
            for (uint8_t& byte : data) {
                byte = byte == kEventChar ? (uint8_t)(kEventChar ^ 1) : byte;
            }
            if (flagged) {
                data[Uniform(module, 0, (uint32_t)data.size() - 1)] = kEventChar;
            }
            const size_t owed = model_.stream.size() - model_.next.front() + data.size();
            Send(std::move(data));
            *events = HVUSB_EV_RXCHAR | (flagged ? HVUSB_EV_RXFLAG : 0);
            return Eventually([&] { return CommStatus().AmountInInQueue == owed; }, std::chrono::seconds(10))
                       ? ""
                       : "the port did not take in what the module sent to a program at rest";
        }
        default:
            clock::AdvanceMs(100);
            return "";
        }
    }

    // WaitCommEvent ends exactly when an event of its mask happened since it was armed, with those events.
    std::string WaitEndsWith(const k::RequestPtr& wait, ULONG mask, ULONG expected)
    {
        std::ostringstream os;
        os << std::hex << "WaitCommEvent for 0x" << mask;
        if (expected == 0) {
            if (k::Settle() && wait->Done()) {
                os << " ended with 0x" << (wait->Output().size() == 4 ? AsU32(wait->Output()) : 0) << " (status 0x"
                   << wait->Status()
                   << ") though none of its events happened";
                return os.str();
            }
            return "";
        }
        if (!wait->Wait(std::chrono::seconds(10))) {
            os << " did not end though 0x" << expected << " happened";
            return os.str();
        }
        if (wait->Status() != STATUS_SUCCESS || wait->Output() != U32(expected)) {
            os << " ended with 0x" << (wait->Output().size() == 4 ? AsU32(wait->Output()) : 0) << " (status 0x"
               << wait->Status() << "), the events were 0x" << expected;
            return os.str();
        }
        return "";
    }

    // TXEMPTY completes the armed wait exactly when written data left since the last one.
    std::string CheckTxEmpty()
    {
        if (!k::Settle()) {
            return "the port's threads did not settle";
        }
        if (txWait_->Done() && !model_.sentSinceEmpty) {
            return "WaitCommEvent ended with TXEMPTY though no data was sent since the wait was armed";
        }
        if (!txWait_->Done() && model_.sentSinceEmpty) {
            return "no TXEMPTY after the written data left";
        }
        if (txWait_->Done()) {
            if (txWait_->Status() != STATUS_SUCCESS || txWait_->Output() != U32(HVUSB_EV_TXEMPTY)) {
                return "WaitCommEvent ended other than with EV_TXEMPTY";
            }
            model_.sentSinceEmpty = false;
            txWait_ = file_->IoctlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
        }
        return "";
    }

    // Drops steps while the sequence still fails, so what is printed is short enough to read.
    std::vector<Op> Shorten(std::vector<Op> ops, bool singleWriter)
    {
        size_t ran = ops.size();
        Run(ops, singleWriter, &ran);
        ops.resize(std::min(ran, ops.size()));
        for (size_t i = ops.size(); i-- > 0;) {
            std::vector<Op> fewer = ops;
            fewer.erase(fewer.begin() + (long)i);
            if (!Run(fewer, singleWriter).empty()) {
                ops = fewer;
            }
        }
        return ops;
    }

    void RunSeed(uint32_t seed)
    {
        const std::vector<Op> ops = Draw(seed, kSteps);
        const bool single = seed % 2 == 1;
        const std::string broken = Run(ops, single);
        if (broken.empty()) {
            return;
        }
        std::ostringstream os;
        os << "seed " << seed << (single ? " (single writer)" : "") << ": " << broken;
        const char* shorten = std::getenv("KELO_PORT_SEQUENCE_SHORTEN");
        if (shorten != nullptr && std::atoi(shorten) == 0) {
            ADD_FAILURE() << os.str();
            return;
        }
        const std::vector<Op> shortest = Shorten(ops, single);
        os << "\nshortened (" << shortest.size() << " steps): {";
        for (const Op& op : shortest) {
            os << Describe(op) << ", ";
        }
        os << "}\nfails with: " << Run(shortest, single);
        ADD_FAILURE() << os.str();
    }

    Model model_;
    std::mt19937 rng_;
    k::RequestPtr txWait_;
    std::vector<uint8_t> wire_;
};

TEST_F(PortSequence, SeedsKeepTheWin32SerialRules)
{
    const char* count = std::getenv("KELO_PORT_SEQUENCE_SEEDS");
    const char* first = std::getenv("KELO_PORT_SEQUENCE_FIRST");
    const int seeds = count != nullptr ? std::atoi(count) : kCiSeeds;
    const uint32_t from = first != nullptr ? (uint32_t)std::strtoul(first, nullptr, 10) : 1;
    for (int i = 0; i < seeds && !HasFailure(); i++) {
        RunSeed(from + (uint32_t)i);
    }
}

// Sequences the seeds found, kept as they were shortened.
struct Regression {
    const char* label;
    bool singleWriter;
    std::vector<Op> ops;
};

std::ostream& operator<<(std::ostream& os, const Regression& r) { return os << r.label; }

const Regression kRegressions[] = {
    // A read of 0 bytes queued, and every later read behind it.
    // An event character the port had reported (raised again for the unread data) ended a later wait for
    // EV_RXFLAG, set after the data was read, though none came since its mask (either mend below stops it).
    {"NewMaskReportsNoEventFromBeforeIt", false,
     {{OpKind::Burst, 2, 822885}, {OpKind::EventWait, 182, 441355}, {OpKind::EventWait, 2, 379210}}},
    // Data received while only TXEMPTY was waited for ended a later wait for EV_RXCHAR and EV_RLSD, set after
    // the program had read it all, with EV_RXCHAR beside the carrier the module raised.
    {"NewMaskReportsNoDataFromBeforeIt", false, {{OpKind::Burst, 2, 822885}, {OpKind::EventWait, 17, 1736}}},
    // The look for unread data after a transfer raised its event character again after the wait it ended, so
    // the next wait, armed once the program had read it all, ended with EV_RXFLAG for data without one.
    {"EventCharacterIsToldOnce", true, {{OpKind::EventWait, 87, 791800}}},
    {"ZeroLengthReadEndsAtOnce", false, {{OpKind::ZeroRead, 0, 274173}}},
    // Seed 2, with the recording of line changes undone: DSR rose (CTS with it) between SET_WAIT_MASK and
    // WAIT_ON_MASK, and the wait never ended.
    {"LineChangeBeforeTheWaitIsOwedToIt", false, {{OpKind::EventBeforeWait, 205, 702042}}},
    // A flush with nothing written raised TXEMPTY.
    {"FlushWithNothingWrittenRaisesNoTxEmpty", false, {{OpKind::Flush, 0, 894607}}},
    // RXCLEAR at the mark left what the reader's records held, and the next read returned it.
    {"RxClearAtTheMarkLeavesNothingReceived", false,
     {{OpKind::Burst, 13, 247888}, {OpKind::Burst, 17, 694824}, {OpKind::Burst, 17, 453172}, {OpKind::PurgeRx, 0, 278487},
      {OpKind::PollRead, 512, 492636}}},
    // Intake stopped at the mark and return-at-once reads never woke it.
    {"PollingPastTheMarkGetsEverything", false,
     {{OpKind::Burst, 26, 146756}, {OpKind::Burst, 16, 186260}, {OpKind::CatchUp, 0, 524548}}},
    // The single writer's retry resent the bytes the module had taken of the failed piece.
    {"RetriedPieceSendsNothingTwice", true, {{OpKind::FailedWrite, 161, 313424}}},
    // Found with the queue's look at Cancel undone: a write cancelled on its way went out.
    {"WriteCancelledOnItsWaySendsNothing", true, {{OpKind::EarlyCancel, 1, 379803}}},
    // Found with the read queue's kept count undone: a cancelled read lost the bytes it had taken.
    {"CancelledReadKeepsTheBytesItTook", true,
     {{OpKind::CatchUp, 0, 283525}, {OpKind::Burst, 2, 757666}, {OpKind::CancelRead, 5000, 718422},
      {OpKind::Burst, 1, 902835}, {OpKind::TotalRead, 7, 92217}}},
};

class PortSequenceRegression : public PortSequence, public ::testing::WithParamInterface<Regression> {};

TEST_P(PortSequenceRegression, StillKeepsTheRules)
{
    EXPECT_EQ("", Run(GetParam().ops, GetParam().singleWriter));
}

INSTANTIATE_TEST_SUITE_P(Found, PortSequenceRegression, ::testing::ValuesIn(kRegressions),
                         [](const auto& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
