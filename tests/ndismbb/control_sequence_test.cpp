// The control device as several local programs use it, through the filter's secured device against the
// simulated module: operations drawn from a seed on virtual time (programs opening, allocating, reading,
// writing, cancelling and closing nodes, ending without closing, an ordinary user's open, the module sending
// faster than it is read, answering, failing and ignoring, the adapter surprise-removed, halted and plugged back
// while handles are held), a small model of what each program is promised, and its invariants after every step.
// A failing seed prints a shortened sequence, kept below as a regression row.
#include "kelo/sanitized.h"
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "control_fixture.h"

namespace kelo::test {
namespace {

// ---- the operations

enum class Op : uint8_t {
    OpenMain,
    CloseMain,
    UserOpen,
    Allocate,
    OpenNode,
    Read,
    Write,
    CancelRead,
    CloseNode,
    WaitNotify,
    Deliver,
    Burst,
    Broadcast,
    Tick,
    EndProcess,
    SurpriseRemove,
    Unplug,
    PlugIn,
};

// One step: the operation, the program (an index) and two choices whose meaning the operation gives.
struct Step {
    Op op;
    uint8_t program;
    uint8_t a;
    uint8_t b;
};

struct OpRow {
    Op op;
    unsigned weight;
    const char* name;
};

const OpRow kOps[] = {
    {Op::OpenMain, 6, "OpenMain"},        {Op::CloseMain, 2, "CloseMain"},   {Op::UserOpen, 1, "UserOpen"},
    {Op::Allocate, 8, "Allocate"},        {Op::OpenNode, 6, "OpenNode"},     {Op::Read, 10, "Read"},
    {Op::Write, 6, "Write"},              {Op::CancelRead, 3, "CancelRead"}, {Op::CloseNode, 3, "CloseNode"},
    {Op::WaitNotify, 2, "WaitNotify"},    {Op::Deliver, 10, "Deliver"},      {Op::Burst, 1, "Burst"},
    {Op::Broadcast, 2, "Broadcast"},      {Op::Tick, 3, "Tick"},             {Op::EndProcess, 1, "EndProcess"},
    {Op::SurpriseRemove, 1, "SurpriseRemove"}, {Op::Unplug, 2, "Unplug"},    {Op::PlugIn, 6, "PlugIn"},
};

const char* NameOf(Op op)
{
    for (const OpRow& row : kOps) {
        if (row.op == op) {
            return row.name;
        }
    }
    return "?";
}

std::vector<Step> Draw(uint32_t seed, size_t steps)
{
    std::mt19937 random(seed);
    unsigned total = 0;
    for (const OpRow& row : kOps) {
        total += row.weight;
    }
    std::vector<Step> out;
    for (size_t i = 0; i < steps; i++) {
        unsigned pick = random() % total;
        const OpRow* row = kOps;
        while (pick >= row->weight) {
            pick -= row->weight;
            row++;
        }
        out.push_back({row->op, (uint8_t)(random() % 3), (uint8_t)random(), (uint8_t)random()});
    }
    return out;
}

std::string Print(const std::vector<Step>& steps)
{
    std::ostringstream os;
    for (const Step& s : steps) {
        os << "    {Op::" << NameOf(s.op) << ", " << (int)s.program << ", " << (int)s.a << ", " << (int)s.b << "},\n";
    }
    return os.str();
}

constexpr uint8_t kService = HCP_SVC_PDS;
constexpr uint16_t kAnswered = kPdsSetEventReport;   // the module answers it
constexpr uint16_t kFailed = 0x5A;                   // unknown to the module: answered with an error
constexpr uint16_t kIgnored = 0x31;                  // the module is told never to answer it
const std::string kPin = "73194062";
const std::string kPassword = "apn-S3cr3t-word";
const size_t kModuleIds = sim::HcpDeviceConfig{}.clientIdsPerService;

// ---- the model: what each program was promised

struct Message {
    std::vector<uint8_t> bytes;   // empty for a module's answer, whose bytes the model does not know
    uint16_t transaction = 0;
    bool answer = false;
};

struct Pending {
    kernel::RequestPtr request;
    ULONG length = 0;
};

// An allocated node: unopened (no file) or opened by its program.
struct Node {
    FilePtr file;
    uint8_t id = 0;
    int plug = 0;                 // the plug it was allocated on
    bool ticked = false;          // unopened: a hang tick has marked it
    bool ended = false;           // unopened: its program ended; the next tick releases it
    std::deque<Message> owed;     // messages kept for it, oldest first
    std::deque<Pending> reads;    // its pending reads, oldest first
};

struct Program {
    ULONG process = 0;
    FilePtr main;
    int mainPlug = 0;
    std::vector<Node> nodes;      // in allocation order
};

enum class Adapter { Up, Gone, Down };

class ControlSequenceTest : public ControlDeviceTest {
protected:
    // As the control-device fixture, after a first module plugged in and out untouched: what the drivers
    // hold then is the pool at rest.
    void SetUp() override
    {
        ControlDeviceTest::SetUp();
        Unplug(false);
        restingBlocks_ = kernel::PoolUsage(MP_TAG_GENERAL).count;
        PlugIn();
    }
    // Runs the steps in the world SetUp made; the first broken promise, with its step, or nothing.
    std::optional<std::string> Run(const std::vector<Step>& steps);
    // Drops steps while the sequence still fails; the world is made again for each try.
    std::vector<Step> Shorten(std::vector<Step> steps);
    void Renew()
    {
        TearDown();
        SetUp();
    }

private:
    void Apply(const Step& step);
    void Fail(std::string what)
    {
        if (!failure_) {
            failure_ = std::move(what);
        }
    }
    void Expect(bool holds, const std::string& what)
    {
        if (!holds) {
            Fail(what);
        }
    }
    void ExpectEnded(const kernel::RequestPtr& request, NTSTATUS status, ULONG_PTR information, const std::string& what);

    static bool CanTake(const Program& p, Op op, int plug);
    Program& ProgramFor(const Step& step);
    Node* NodeOf(Program& program, uint8_t pick, bool opened);
    size_t HeldBy(const Program& program) const;
    void GiveToNode(Node& node, Message message);
    void OnDeviceGone();
    void ForgetPlug();

    void OpenMain(Program& p);
    void CloseMain(Program& p);
    void UserOpen();
    void Allocate(Program& p);
    void OpenNode(Program& p);
    void Read(Program& p, const Step& step);
    void Write(Program& p, const Step& step);
    void CancelRead(Program& p, const Step& step);
    void CloseNode(Program& p, const Step& step);
    void WaitNotify(Program& p);
    void Deliver(Program& p, const Step& step, size_t count);
    void Broadcast(const Step& step);
    void Tick();
    void EndProcess(Program& p);
    void CloseAll();

    // invariants
    void IdsAreTheModels();
    void NoFreedBlockHoldsASecret();
    void PendingRequestsStayPending();

    Program programs_[4];          // three programs, and the unopened nodes of the ones that ended
    Adapter adapter_ = Adapter::Up;
    int plug_ = 1;
    ULONG nextProcess_ = 0;
    uint16_t transaction_ = 0;
    kernel::RequestPtr notify_;    // the main client's one wait-notify
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> written_;   // per id on this plug: what reached the module
    std::optional<std::string> failure_;
    std::set<uint8_t> driverIds_;  // the ids of the service the network driver holds itself on this plug
    uint64_t restingBlocks_ = 0;
};

std::string Hex(NTSTATUS status)
{
    std::ostringstream os;
    os << "0x" << std::hex << (uint32_t)status;
    return os.str();
}

void ControlSequenceTest::ExpectEnded(const kernel::RequestPtr& request, NTSTATUS status, ULONG_PTR information,
                                      const std::string& what)
{
    if (!request->Wait(std::chrono::seconds(5))) {
        Fail(what + ": the request never ended");
        return;
    }
    if (request->Status() != status || request->Information() != information) {
        Fail(what + ": ended with " + Hex(request->Status()) + " and " + std::to_string(request->Information()) +
             " bytes, the program was promised " + Hex(status) + " and " + std::to_string(information));
    }
}

Node* ControlSequenceTest::NodeOf(Program& program, uint8_t pick, bool opened)
{
    std::vector<Node*> candidates;
    for (Node& n : program.nodes) {
        if ((n.file != nullptr) == opened) {
            candidates.push_back(&n);
        }
    }
    return candidates.empty() ? nullptr : candidates[pick % candidates.size()];
}

size_t ControlSequenceTest::HeldBy(const Program& program) const
{
    size_t held = 0;
    for (const Node& n : program.nodes) {
        held += n.plug == plug_ ? 1 : 0;
    }
    return held;
}

// A message for a node: the oldest pending read takes it when it fits (a read too short for it fails and the
// next is tried); otherwise it is kept, the oldest kept going at the cap.
void ControlSequenceTest::GiveToNode(Node& node, Message message)
{
    while (!node.reads.empty()) {
        Pending read = node.reads.front();
        node.reads.pop_front();
        const bool fits = message.answer ? read.length >= 512 : read.length >= message.bytes.size();
        if (!fits) {
            ExpectEnded(read.request, STATUS_BUFFER_TOO_SMALL, 0, "a pending read too short for a message");
            continue;
        }
        if (message.answer) {
            if (!read.request->Wait(std::chrono::seconds(5)) || read.request->Status() != STATUS_SUCCESS) {
                Fail("a pending read did not get the module's answer");
                return;
            }
            std::vector<uint8_t> out = read.request->Output();
            Expect(out.size() >= 3 && (out[0] & HCP_SVC_KIND_MASK) == HCP_SVC_KIND_RESPONSE &&
                       HcpReadU16(&out[1]) == message.transaction,
                   "a pending read got another message than the module's answer " +
                       std::to_string(message.transaction));
        } else {
            ExpectEnded(read.request, STATUS_SUCCESS, message.bytes.size(), "a pending read given a message");
            Expect(read.request->Output() == message.bytes, "a pending read got other bytes than its message");
        }
        return;
    }
    node.owed.push_back(std::move(message));
    if (node.owed.size() > MPIOC_MAX_RECEIVED) {
        node.owed.pop_front();
    }
}

// Surprise removal or halt: every wait-notify ends with 1; the pending reads stay until a close or the halt.
void ControlSequenceTest::OnDeviceGone()
{
    if (notify_ != nullptr) {
        ExpectEnded(notify_, STATUS_SUCCESS, 4, "the wait-notify at the device's going");
        Expect(PayloadOf(notify_) == MPIOC_NOTIFY_DEVICE_GONE, "the wait-notify did not tell the device gone");
        notify_ = nullptr;
    }
}

// The halt ended every pending read and freed every node; the handles kept are stale from now on.
void ControlSequenceTest::ForgetPlug()
{
    for (Program& p : programs_) {
        for (auto it = p.nodes.begin(); it != p.nodes.end();) {
            for (Pending& read : it->reads) {
                ExpectEnded(read.request, STATUS_CANCELLED, 0, "a pending read at the halt");
            }
            it->reads.clear();
            it->owed.clear();
            it = it->file == nullptr ? p.nodes.erase(it) : it + 1;
        }
    }
    written_.clear();
}

// A program with a main handle of an earlier plug closes it first, as one that noticed the replug.
void ControlSequenceTest::OpenMain(Program& p)
{
    if (p.main != nullptr && p.mainPlug == plug_) {
        return;
    }
    CloseMain(p);
    NTSTATUS status = STATUS_SUCCESS;
    FilePtr file = Open(MainPath(), &status, p.process);
    if (adapter_ == Adapter::Up) {
        Expect(status == STATUS_SUCCESS, "a program's open of the main node failed with " + Hex(status));
    } else {
        Expect(file == nullptr, "the main node opened while the module was gone");
    }
    p.main = std::move(file);
    p.mainPlug = plug_;
}

void ControlSequenceTest::CloseMain(Program& p)
{
    if (p.main == nullptr) {
        return;
    }
    Expect(p.main->Close() == STATUS_SUCCESS, "a close of the main node failed");
    if (p.mainPlug == plug_ && adapter_ != Adapter::Down && notify_ != nullptr) {
        ExpectEnded(notify_, STATUS_CANCELLED, 0, "the main client's wait-notify at a close of the main node");
        notify_ = nullptr;
    }
    p.main = nullptr;
}

void ControlSequenceTest::UserOpen()
{
    for (const std::u16string& path : {MainPath(), NodePath(kService)}) {
        FilePtr file;
        kernel::OpenOptions options;
        options.caller = kernel::Identity::User;
        options.process = 999;
        NTSTATUS status = DeviceFile::Open(path, &file, options);
        Expect(!NT_SUCCESS(status) && file == nullptr, "an ordinary user opened the control device");
    }
}

void ControlSequenceTest::Allocate(Program& p)
{
    if (p.main == nullptr) {
        return;
    }
    const auto before = adapter_ == Adapter::Up ? Device().Status().clientIds[kService] : std::set<uint8_t>{};
    const NTSTATUS status = ControlClient::Allocate(*p.main, kService);
    if (p.mainPlug != plug_ || adapter_ != Adapter::Up) {
        Expect(status == STATUS_UNSUCCESSFUL, "an allocation on a stale or gone main node ended with " + Hex(status));
        return;
    }
    size_t unopened = 0;
    for (const Node& n : p.nodes) {
        unopened += n.plug == plug_ && n.file == nullptr ? 1 : 0;
    }
    const bool atBound = HeldBy(p) >= MPIOC_MAX_NODES || unopened >= MPIOC_MAX_UNOPENED;
    const NTSTATUS promised = atBound ? STATUS_INSUFFICIENT_RESOURCES
                              : before.size() >= kModuleIds ? STATUS_UNSUCCESSFUL
                                                            : STATUS_SUCCESS;
    Expect(status == promised, "an allocation ended with " + Hex(status) + ", the program holds " +
                                   std::to_string(HeldBy(p)) + " nodes, " + std::to_string(unopened) +
                                   " unopened: promised " + Hex(promised));
    if (status != STATUS_SUCCESS) {
        return;
    }
    const auto after = Device().Status().clientIds[kService];
    Node node;
    node.plug = plug_;
    for (uint8_t id : after) {
        node.id = before.count(id) == 0 ? id : node.id;
    }
    Expect(node.id != 0, "an allocation took no id of the module");
    p.nodes.push_back(std::move(node));
}

void ControlSequenceTest::OpenNode(Program& p)
{
    Node* node = nullptr;
    for (Node& n : p.nodes) {
        if (n.file == nullptr && n.plug == plug_) {
            node = &n;
            break;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    FilePtr file = Open(NodePath(kService), &status, p.process);
    if (node == nullptr || adapter_ != Adapter::Up) {
        Expect(file == nullptr, "a program opened a node it was not given");
        return;
    }
    Expect(status == STATUS_SUCCESS, "the open of an allocated node failed with " + Hex(status));
    if (file == nullptr) {
        return;
    }
    Expect(ClientIdOf(*file) == node->id, "an opened node has another client id than its allocation");
    node->file = std::move(file);
}

void ControlSequenceTest::Read(Program& p, const Step& step)
{
    Node* node = NodeOf(p, step.a, true);
    if (node == nullptr) {
        return;
    }
    const bool live = node->plug == plug_ && adapter_ == Adapter::Up;
    const Message* head = live && !node->owed.empty() ? &node->owed.front() : nullptr;
    ULONG length = 512;
    switch (step.b % 4) {
    case 0:
        length = 2;
        break;
    case 1:
        length = head != nullptr && !head->answer ? (ULONG)head->bytes.size() : 512;
        break;
    case 2:
        length = head != nullptr && !head->answer ? (ULONG)head->bytes.size() - 1 : 2;
        break;
    default:
        break;
    }
    kernel::RequestPtr read = node->file->ReadAsync(length);
    if (!live) {
        ExpectEnded(read, STATUS_UNSUCCESSFUL, 0, "a read on a stale or gone node");
        return;
    }
    if (head == nullptr) {
        Settle();
        Expect(!read->Done(), "a read with nothing owed ended with " + Hex(read->Status()));
        node->reads.push_back({read, length});
        return;
    }
    const bool fits = head->answer ? length >= 512 : length >= head->bytes.size();
    if (!fits) {
        ExpectEnded(read, STATUS_BUFFER_TOO_SMALL, 0, "a read too short for the oldest message");
        return;
    }
    if (head->answer) {
        std::vector<uint8_t> out = read->Wait() ? read->Output() : std::vector<uint8_t>{};
        Expect(read->Status() == STATUS_SUCCESS && out.size() >= 3 &&
                   (out[0] & HCP_SVC_KIND_MASK) == HCP_SVC_KIND_RESPONSE && HcpReadU16(&out[1]) == head->transaction,
               "a read did not return the module's answer " + std::to_string(head->transaction) + " owed first");
    } else {
        ExpectEnded(read, STATUS_SUCCESS, head->bytes.size(), "a read of the oldest message");
        Expect(read->Output() == head->bytes, "a read returned other bytes than the oldest message owed");
    }
    node->owed.pop_front();
}

void ControlSequenceTest::Write(Program& p, const Step& step)
{
    Node* node = NodeOf(p, step.a, true);
    if (node == nullptr) {
        return;
    }
    const uint16_t kinds[] = {kAnswered, kFailed, kIgnored};
    const uint16_t messageId = kinds[step.b % 3];
    const uint16_t transaction = ++transaction_;
    std::vector<sim::hcp::Tlv> tlvs = {sim::hcp::U8Tlv(0x10, 0)};
    if (step.b & 0x10) {
        tlvs.push_back(sim::hcp::TextTlv(0x11, kPin));   // a PIN in the clear, as a verify request carries it
    }
    const std::vector<uint8_t> message = ServiceMessage(kService, transaction, messageId, tlvs);
    const size_t answersBefore = adapter_ == Adapter::Up ? Wire().AnswersTaken() : 0;
    kernel::RequestPtr write = node->file->WriteAsync(message);
    if (node->plug != plug_ || adapter_ != Adapter::Up) {
        ExpectEnded(write, STATUS_UNSUCCESSFUL, 0, "a write on a stale or gone node");
        return;
    }
    ExpectEnded(write, STATUS_SUCCESS, message.size(), "a write");
    written_[node->id].push_back(message);
    if (messageId == kIgnored) {
        Settle();
        return;
    }
    Expect(Eventually([&] { return Wire().AnswersTaken() > answersBefore; }), "the module's answer never came");
    Settle();
    Message answer;
    answer.transaction = transaction;
    answer.answer = true;
    GiveToNode(*node, std::move(answer));
}

void ControlSequenceTest::CancelRead(Program& p, const Step& step)
{
    Node* node = nullptr;
    for (Node& n : p.nodes) {
        node = node == nullptr && !n.reads.empty() ? &n : node;
    }
    if (node == nullptr) {
        return;
    }
    Pending read = node->reads.front();
    node->reads.pop_front();
    read.request->Cancel();
    ExpectEnded(read.request, STATUS_CANCELLED, 0, "a cancelled read");
}

void ControlSequenceTest::CloseNode(Program& p, const Step& step)
{
    Node* node = NodeOf(p, step.a, true);
    if (node == nullptr) {
        return;
    }
    if (step.b & 1) {
        Expect(node->file->Cleanup() == STATUS_SUCCESS || node->plug != plug_ || adapter_ != Adapter::Up,
               "a cleanup of a node failed");
    }
    Expect(node->file->Close() == STATUS_SUCCESS, "a close of a node failed");
    for (Pending& read : node->reads) {
        ExpectEnded(read.request, STATUS_CANCELLED, 0, "a pending read at its node's close");
    }
    Settle();
    p.nodes.erase(p.nodes.begin() + (node - p.nodes.data()));
}

void ControlSequenceTest::WaitNotify(Program& p)
{
    if (p.main == nullptr) {
        return;
    }
    kernel::RequestPtr request = p.main->IoctlAsync(IOCTL_HVDEV_WAIT_NOTIFY, {}, 4);
    if (p.mainPlug != plug_ || adapter_ != Adapter::Up) {
        ExpectEnded(request, STATUS_UNSUCCESSFUL, 0, "a wait-notify on a stale or gone main node");
    } else if (notify_ != nullptr) {
        // The value 2 is written, but a failure's output is not copied back.
        ExpectEnded(request, STATUS_UNSUCCESSFUL, 4, "a second wait-notify of the main client");
    } else {
        Settle();
        Expect(!request->Done(), "a wait-notify ended with nothing to tell");
        notify_ = request;
    }
}

// `count` indications from the module to one of the program's nodes, some with a password in them, back to
// back: faster than anyone reads.
void ControlSequenceTest::Deliver(Program& p, const Step& step, size_t count)
{
    Node* node = nullptr;
    if (!p.nodes.empty()) {
        node = &p.nodes[step.a % p.nodes.size()];
    }
    if (adapter_ != Adapter::Up || node == nullptr || node->plug != plug_) {
        return;
    }
    std::vector<Message> sent;
    for (size_t i = 0; i < count; i++) {
        std::vector<sim::hcp::Tlv> tlvs = {sim::hcp::BytesTlv(0x10, std::vector<uint8_t>((step.b + i) % 48, 0x5A))};
        if ((step.b + i) % 5 == 0) {
            tlvs.push_back(sim::hcp::TextTlv(0x17, kPassword));
        }
        const uint16_t transaction = ++transaction_;
        std::vector<uint8_t> frame = DeviceFrame(kService, node->id, HCP_SVC_KIND_INDICATION, kPdsEventReport, tlvs,
                                                 transaction);
        Message message;
        message.bytes.assign(frame.begin() + HCP_MUX_HEADER_SIZE, frame.end());
        message.transaction = transaction;
        sent.push_back(std::move(message));
        Wire().Inject(std::move(frame));
    }
    Expect(Eventually([&] { return Wire().InjectedWaiting() == 0; }), "the transport did not read the module's frames");
    Settle();
    for (Message& message : sent) {
        GiveToNode(*node, std::move(message));
    }
}

// An indication to every node of the service that has a client id, opened or not.
void ControlSequenceTest::Broadcast(const Step& step)
{
    if (adapter_ != Adapter::Up) {
        return;
    }
    const uint16_t transaction = ++transaction_;
    std::vector<uint8_t> frame = DeviceFrame(kService, HCP_BROADCAST_CLIENT_ID, HCP_SVC_KIND_INDICATION,
                                             kPdsEventReport, {sim::hcp::U8Tlv(0x10, step.b)}, transaction);
    Message message;
    message.bytes.assign(frame.begin() + HCP_MUX_HEADER_SIZE, frame.end());
    message.transaction = transaction;
    Wire().Inject(std::move(frame));
    Expect(Eventually([&] { return Wire().InjectedWaiting() == 0; }), "the transport did not read the broadcast");
    Settle();
    for (Program& p : programs_) {
        for (Node& n : p.nodes) {
            if (n.plug == plug_) {
                GiveToNode(n, message);
            }
        }
    }
}

// The hang tick: an unopened node goes on the second tick that sees it, or on the first after its program ended.
void ControlSequenceTest::Tick()
{
    if (adapter_ != Adapter::Up) {
        return;
    }
    ndis::CheckForHang(id_);
    Settle();
    for (Program& p : programs_) {
        for (auto it = p.nodes.begin(); it != p.nodes.end();) {
            if (it->file != nullptr || it->plug != plug_) {
                ++it;
                continue;
            }
            if (it->ended || it->ticked) {
                it = p.nodes.erase(it);
                continue;
            }
            it->ticked = true;
            ++it;
        }
    }
}

// A program killed: the platform closes its files, then tells of its end. It comes back as a new process.
void ControlSequenceTest::EndProcess(Program& p)
{
    while (NodeOf(p, 0, true) != nullptr) {
        CloseNode(p, {Op::CloseNode, 0, 0, 0});
    }
    CloseMain(p);
    kernel::EndProcess(p.process);
    Settle();
    for (Node& n : p.nodes) {
        n.ended = true;
        programs_[3].nodes.push_back(std::move(n));
    }
    p = Program{};
    p.process = ++nextProcess_;
}

void ControlSequenceTest::CloseAll()
{
    for (int i = 0; i < 3; i++) {
        while (NodeOf(programs_[i], 0, true) != nullptr) {
            CloseNode(programs_[i], {Op::CloseNode, 0, 0, 0});
        }
        CloseMain(programs_[i]);
    }
}

// ---- invariants

// The module holds exactly the ids of the nodes allocated on this plug and not yet given back.
void ControlSequenceTest::IdsAreTheModels()
{
    if (adapter_ != Adapter::Up) {
        return;
    }
    std::set<uint8_t> model = driverIds_;
    for (const Program& p : programs_) {
        for (const Node& n : p.nodes) {
            if (n.plug == plug_) {
                model.insert(n.id);
            }
        }
    }
    const std::set<uint8_t> module = Device().Status().clientIds[kService];
    Expect(module == model, "the module holds " + std::to_string(module.size()) + " ids of the service, the programs " +
                                std::to_string(model.size()));
    // Each write reached the module once, in order, under its node's id.
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> received;
    for (const auto& command : CommandsOf(Device(), kService)) {
        received[command.frame.clientId].push_back(
            std::vector<uint8_t>(command.bytes.begin() + HCP_MUX_HEADER_SIZE, command.bytes.end()));
    }
    for (const auto& [id, writes] : written_) {
        Expect(received[id] == writes, "the module did not get the writes of id " + std::to_string(id) +
                                           " once each and in order");
    }
    for (const auto& [id, got] : received) {
        Expect(written_.count(id) != 0, "the module got a write under id " + std::to_string(id) + " no node made");
    }
}

void ControlSequenceTest::NoFreedBlockHoldsASecret()
{
    for (ULONG tag : kernel::PoolFreedWithWatchedBytes()) {
        Fail("a block of tag '" + kernel::TagText(tag) + "' went back to the pool holding a PIN or a password");
    }
}

void ControlSequenceTest::PendingRequestsStayPending()
{
    for (const Program& p : programs_) {
        for (const Node& n : p.nodes) {
            for (const Pending& read : n.reads) {
                Expect(!read.request->Done(), "a pending read ended with " + Hex(read.request->Status()) +
                                                  " though nothing was owed to it");
            }
        }
    }
    Expect(notify_ == nullptr || !notify_->Done(), "the wait-notify ended with nothing to tell");
}

// ---- running

bool ControlSequenceTest::CanTake(const Program& p, Op op, int plug)
{
    auto any = [&](auto holds) { return std::any_of(p.nodes.begin(), p.nodes.end(), holds); };
    switch (op) {
    case Op::Read:
    case Op::Write:
    case Op::CloseNode:
        return any([](const Node& n) { return n.file != nullptr; });
    case Op::CancelRead:
        return any([](const Node& n) { return !n.reads.empty(); });
    case Op::OpenNode:
        return any([&](const Node& n) { return n.file == nullptr && n.plug == plug; });
    case Op::Deliver:
    case Op::Burst:
        return any([&](const Node& n) { return n.plug == plug; });
    case Op::CloseMain:
    case Op::WaitNotify:
        return p.main != nullptr;
    case Op::Allocate:
        return p.main != nullptr && p.mainPlug == plug;
    default:
        return true;
    }
}

// The program the step names, or the next one that can take its operation, so that few steps fall idle.
Program& ControlSequenceTest::ProgramFor(const Step& step)
{
    for (int i = 0; i < 3; i++) {
        Program& p = programs_[(step.program + i) % 3];
        if (CanTake(p, step.op, plug_)) {
            return p;
        }
    }
    return programs_[step.program % 3];
}

void ControlSequenceTest::Apply(const Step& step)
{
    Program& p = ProgramFor(step);
    switch (step.op) {
    case Op::OpenMain:
        OpenMain(p);
        break;
    case Op::CloseMain:
        CloseMain(p);
        break;
    case Op::UserOpen:
        UserOpen();
        break;
    case Op::Allocate:
        OpenMain(p);   // a program asks on its own main handle, opening one first
        Allocate(p);
        break;
    case Op::OpenNode:
        OpenNode(p);
        break;
    case Op::Read:
        Read(p, step);
        break;
    case Op::Write:
        Write(p, step);
        break;
    case Op::CancelRead:
        CancelRead(p, step);
        break;
    case Op::CloseNode:
        CloseNode(p, step);
        break;
    case Op::WaitNotify:
        WaitNotify(p);
        break;
    case Op::Deliver:
        Deliver(p, step, 1);
        break;
    case Op::Burst:
        Deliver(p, step, MPIOC_MAX_RECEIVED + 3);
        break;
    case Op::Broadcast:
        Broadcast(step);
        break;
    case Op::Tick:
        Tick();
        break;
    case Op::EndProcess:
        EndProcess(p);
        break;
    case Op::SurpriseRemove:
        if (adapter_ == Adapter::Up) {
            kernel::SetAutoAdvance(true);   // the transport's threads pause on the clock while the device is gone
            SurpriseRemove();
            Settle();
            adapter_ = Adapter::Gone;
            OnDeviceGone();
        }
        break;
    case Op::Unplug:
        if (adapter_ != Adapter::Down) {
            Unplug(adapter_ == Adapter::Up && (step.a & 1) != 0);   // else halted in order, or already gone
            adapter_ = Adapter::Down;
            OnDeviceGone();
            ForgetPlug();
            for (Node& n : programs_[3].nodes) {
                n.plug = 0;
            }
            programs_[3].nodes.clear();
        }
        break;
    case Op::PlugIn:
        if (adapter_ == Adapter::Down) {
            PlugIn();
            Device().IgnoreMessage(kService, kIgnored);
            driverIds_ = Device().Status().clientIds[kService];
            adapter_ = Adapter::Up;
            plug_++;
        }
        break;
    }
}

std::optional<std::string> ControlSequenceTest::Run(const std::vector<Step>& steps)
{
    failure_.reset();
    adapter_ = Adapter::Up;
    plug_ = 1;
    nextProcess_ = 1000;
    transaction_ = 0;
    notify_ = nullptr;
    written_.clear();
    for (int i = 0; i < 4; i++) {
        programs_[i] = Program{};
        programs_[i].process = 100 * (i + 1);   // the bridge, a diagnostics tool, another program
    }
    Device().IgnoreMessage(kService, kIgnored);
    driverIds_ = Device().Status().clientIds[kService];
    kernel::PoolWatchFreedBytes({kPin, kPassword});
    for (size_t i = 0; i < steps.size() && !failure_; i++) {
        Apply(steps[i]);
        IdsAreTheModels();
        NoFreedBlockHoldsASecret();
        PendingRequestsStayPending();
        if (failure_) {
            failure_ = "step " + std::to_string(i) + " (" + NameOf(steps[i].op) + "): " + *failure_;
        }
    }
    if (!failure_) {
        // After the last close and the adapter's halt, the control device holds nothing.
        CloseAll();
        // An orphan the filter kept for handles now closed goes with the next registration's deregistration.
        Apply({Op::PlugIn, 0, 0, 0});
        Apply({Op::Unplug, 0, 0, 0});
        NoFreedBlockHoldsASecret();
        const uint64_t blocks = kernel::PoolUsage(MP_TAG_GENERAL).count;
        Expect(blocks == restingBlocks_, "the network driver holds " + std::to_string(blocks) +
                                             " blocks after the last close and the halt, " +
                                             std::to_string(restingBlocks_) + " without an adapter");
        if (failure_) {
            failure_ = "at the end: " + *failure_;
        }
    }
    kernel::PoolWatchFreedBytes({});
    for (auto& p : programs_) {
        p = Program{};
    }
    notify_ = nullptr;
    return failure_;
}

std::vector<Step> ControlSequenceTest::Shorten(std::vector<Step> steps)
{
    for (size_t i = steps.size(); i-- > 0;) {
        std::vector<Step> shorter = steps;
        shorter.erase(shorter.begin() + (ptrdiff_t)i);
        Renew();
        if (Run(shorter)) {
            steps = std::move(shorter);
        }
    }
    return steps;
}

// Seeds and steps: a fixed list in CI (fewer under the sanitizers); KELO_CONTROL_SEQUENCE_SEEDS runs more.
constexpr uint32_t kSeeds = kelo::kSanitized ? 12 : 60;
constexpr size_t kSteps = 64;

uint32_t SeedCount()
{
    const char* more = std::getenv("KELO_CONTROL_SEQUENCE_SEEDS");
    return more != nullptr ? (uint32_t)std::strtoul(more, nullptr, 10) : kSeeds;
}

TEST_F(ControlSequenceTest, ProgramsUnplugsAndReplugsKeepEveryPromise)
{
    const uint32_t seeds = SeedCount();
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        if (seed > 1) {
            Renew();
        }
        const std::vector<Step> steps = Draw(seed, kSteps);
        std::optional<std::string> failure = Run(steps);
        if (failure) {
            std::vector<Step> shortest = Shorten(steps);
            Renew();
            std::optional<std::string> again = Run(shortest);
            ADD_FAILURE() << "seed " << seed << ", " << *failure << "\nshortened (" << (again ? *again : "passes alone")
                          << "), as a regression row:\n" << Print(shortest);
            return;
        }
    }
}

// ---- regression rows: sequences the seeds found, shortened

struct Row {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ControlSequenceRow : public ControlSequenceTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ControlSequenceRow, KeepsEveryPromise)
{
    std::optional<std::string> failure = Run(GetParam().steps);
    EXPECT_FALSE(failure) << *failure;
}

INSTANTIATE_TEST_SUITE_P(
    Found, ControlSequenceRow,
    ::testing::Values(
        // A node handle kept across a replug, whose id the fresh module gave another program (seed 10 with the
        // file bound to its client id again).
        Row{"StaleNodeReadAfterAnotherProgramGotItsId",
            {{Op::Allocate, 0, 240, 157}, {Op::Allocate, 0, 62, 33}, {Op::OpenNode, 1, 153, 126},
             {Op::OpenNode, 1, 140, 65}, {Op::Allocate, 2, 216, 137}, {Op::OpenNode, 2, 88, 50},
             {Op::CloseNode, 2, 16, 84}, {Op::Unplug, 2, 17, 178}, {Op::PlugIn, 0, 66, 67},
             {Op::Allocate, 1, 48, 117}, {Op::OpenNode, 2, 165, 11}, {Op::Read, 2, 136, 213}}},
        Row{"StaleNodeReadAndCloseWhileAnotherProgramReads",
            {{Op::Allocate, 0, 0, 0}, {Op::OpenNode, 0, 0, 0}, {Op::Unplug, 0, 1, 0}, {Op::PlugIn, 0, 0, 0},
             {Op::Allocate, 1, 0, 0}, {Op::OpenNode, 1, 0, 0}, {Op::Read, 1, 0, 3}, {Op::Read, 0, 0, 3},
             {Op::CloseNode, 0, 0, 0}, {Op::Deliver, 1, 0, 9}}},
        // A main handle kept across a replug: its wait-notify and its close reach the new main client.
        Row{"StaleMainWaitsForNotify",
            {{Op::OpenMain, 0, 0, 0}, {Op::Unplug, 0, 1, 0}, {Op::PlugIn, 0, 0, 0}, {Op::WaitNotify, 0, 0, 0}}},
        Row{"StaleMainCloseLeavesTheNewMainClientsNotify",
            {{Op::OpenMain, 0, 0, 0}, {Op::Unplug, 0, 1, 0}, {Op::PlugIn, 0, 0, 0}, {Op::OpenMain, 1, 0, 0},
             {Op::WaitNotify, 1, 0, 0}, {Op::CloseMain, 0, 0, 0}, {Op::Tick, 0, 0, 0}}},
        // The module faster than the reads of a node nobody opened yet: the transport keeps and drops answers
        // holding a password (seed 44 before they were wiped).
        Row{"BurstToAnUnopenedNode",
            {{Op::OpenMain, 0, 173, 66}, {Op::Allocate, 0, 101, 25}, {Op::Burst, 0, 167, 214}}},
        // One program allocating without opening past its bound (seed 47 with the bound of unopened nodes gone).
        Row{"FifthUnopenedNodeOfOneProgram",
            {{Op::Allocate, 0, 153, 114}, {Op::Allocate, 2, 160, 100}, {Op::Allocate, 0, 151, 155},
             {Op::Allocate, 1, 249, 95}, {Op::Allocate, 2, 254, 86}}}),
    [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
