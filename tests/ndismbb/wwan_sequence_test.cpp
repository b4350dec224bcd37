// The WWAN surface as the mobile-broadband service uses it, over the miniport, the HCP engine and the real
// USB transport against the simulated module: operations drawn from a seed on virtual time (OIDs several at
// once, the module answering at once, late, never or failing, its own reports, time), a small model of what
// the service is promised, and the invariants checked after every step. A failing seed is printed with a
// shortened sequence, which becomes a row of the regression table.
#include "kelo/sanitized.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <future>

#include "hcp_sms.h"
#include "instance_guid.h"
#include "mp_counts.h"
#include "usb_connection_fixture.h"

namespace kelo::test {
namespace {

using kelo::kSanitized;

constexpr const char* kPin = "2468";
constexpr const char* kPassword = "seq-pw-5150";
constexpr int64_t kOidLimitMs = 130000;         // the longest chain of requests, each within its own limit
constexpr int64_t kScanLimitMs = 200000;        // a network scan
constexpr int64_t kAnnounceLimitMs = 310000;    // a new message behind a full queue of unanswered chains
constexpr LONG kQueueBound = MP_HCP_QUEUE_MAX;  // HCP frames queued to go out
constexpr int64_t kPauseLimitMs = 2000;         // a pause ends within this, whatever the module holds
constexpr int64_t kSendWaitMs = 100;            // a list the module takes completes within this
constexpr int64_t kPowerLimitMs = 10000;        // a system power request ends within this, the module silent
constexpr int64_t kHaltLimitMs = 10000;         // a halt ends within this, whatever the module holds
constexpr int64_t kAdvanceStepMs = 1000;        // the longest step of virtual time at once
constexpr uint8_t kModeOnline = 0;              // the module's operating mode with its radio on

// ---- the model: what the service was promised

struct Outstanding {
    NDIS_OID oid = 0;
    bool set = false;
    bool byIndication = false;       // answered by an indication of `code`; otherwise by its completion
    NDIS_STATUS code = 0;
    int64_t dueMs = 0;
    std::unique_ptr<OidCall> call;
};

struct Model {
    std::map<uintptr_t, Outstanding> oids;   // request id -> the OID outstanding
    size_t indicationsSeen = 0;
    size_t completionsSeen = 0;
    std::vector<int64_t> announcementsDue;   // one per new message the module reported, oldest first
    size_t announced = 0;
    bool toldConnected = false;              // the last context state the service was told: activated
    bool linkUp = false;                     // the last link state the stack was told: connected
    bool broughtBack = false;                // the module brought a session back on its own in this run
    std::vector<std::unique_ptr<TestNbl>> lists;   // lists sent, kept until the end (some complete late)
    std::string dataWrong;                   // what a data-path or pause operation saw break
    bool removed = false;                    // the module was pulled out: only the halt is left
    bool halted = false;                     // the adapter was halted: nothing of it is left to ask
    uintptr_t nextId = 0x5000;
};

// One step: an operation of the table with the seed of its own choices (dropping a step while shortening
// leaves the others' choices as they were).
struct Step {
    size_t op;
    uint32_t seed;
};

class WwanSequence;
using Rng = std::mt19937;
std::vector<uint8_t> Connect(uint32_t command);   // the connect OID's record for the service's context

struct Operation {
    const char* name;
    unsigned weight;
    std::function<void(WwanSequence&, Rng&)> run;
};

class WwanSequence : public UsbTransportTest {
public:
    // ---- entry points the operations use

    int64_t NowMs() const { return (int64_t)(clock::InterruptNow() / clock::kTicksPerMs); }

    // Sends one OID as NDIS would and enters it in the model when the driver keeps it.
    void Oid(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data,
             size_t length = 0)
    {
        const uintptr_t id = ++model_.nextId;
        auto call = std::make_unique<OidCall>(type, oid, length != 0 ? length : data.size(), id);
        std::copy(data.begin(), data.end(), call->Buffer());
        const NDIS_STATUS status = ndis::OidRequest(id_, &call->request);
        if (status != NDIS_STATUS_PENDING && status != NDIS_STATUS_INDICATION_REQUIRED) {
            return;   // answered at once
        }
        Outstanding o;
        o.oid = oid;
        o.set = type == NdisRequestSetInformation;
        o.byIndication = status == NDIS_STATUS_INDICATION_REQUIRED;
        o.code = code;
        o.dueMs = NowMs() + (oid == OID_WWAN_VISIBLE_PROVIDERS ? kScanLimitMs : kOidLimitMs);
        o.call = std::move(call);
        model_.oids.emplace(id, std::move(o));
    }
    void Query(NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data = {}, size_t length = 0)
    {
        Oid(NdisRequestQueryInformation, oid, code, data, length != 0 ? length : 4096);
    }
    void Set(NDIS_OID oid, NDIS_STATUS code, const std::vector<uint8_t>& data)
    {
        Oid(NdisRequestSetInformation, oid, code, data);
    }

    sim::HcpDevice& Device() { return *plug_->hcp; }

    // A message arrives at the module; one it reports to a client the driver holds is owed an announcement
    // (none is reported in D3, nor after it until the driver switched the reports on again for its new client).
    // It comes from the network, so only to a module whose radio is on: in low power (the service's radio off,
    // or what a sleep left) the module is off the network. Then the driver polls nothing and lets the device
    // sleep with wake off, so a report made then would wait, unread, for the driver's next request.
    void NewMessage(Rng& rng)
    {
        const uint8_t store = (uint8_t)(rng() % 2);
        bool added = false;
        const size_t reports = Device().UpdateConfig([&](sim::HcpDeviceConfig& c) {
            if (c.radio.operatingMode != kModeOnline) {
                return;
            }
            for (uint32_t i = 0; i < c.messaging.capacity[store] && !added; i++) {
                if (c.messaging.store[store].count(i) == 0) {
                    c.messaging.store[store][i] = sim::HcpShortMessage{1, 6, {0x00, 0x04, 0x0B, 0x91}};
                    added = true;
                }
            }
        });
        if (added && reports != 0) {
            model_.announcementsDue.push_back(NowMs() + kAnnounceLimitMs);
        }
    }

    // Time goes on as on a real clock, a second at most at once: the driver's timers and passes then run near
    // when they fall due. One long jump would fire a timer due early in it only at its end, and a chain of
    // requests started then (each within its limit from its send) would end past what the service is promised.
    void Advance(int64_t ms)
    {
        for (; ms > kAdvanceStepMs; ms -= kAdvanceStepMs) {
            kernel::AdvanceMsAndSettle(kAdvanceStepMs);
        }
        kernel::AdvanceMsAndSettle(ms);
    }

    // A connect whose serving system the module answers at once and its session's start after `ms`.
    void ConnectStartedAfter(int64_t ms)
    {
        Device().HoldResponses();
        Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Connect(kActivate));
        kernel::Settle();
        Device().ReleaseOldestHeld();
        kernel::Settle();
        Advance(ms);
        Device().ReleaseHeld();
    }

    // The module's data session as it holds it now.
    sim::HcpDataSession Session()
    {
        sim::HcpDataSession data;
        Device().UpdateConfig([&](sim::HcpDeviceConfig& c) { data = c.data; });
        return data;
    }

    // The module ends its session on its own (coverage lost); it reports the end.
    void DropSession()
    {
        Device().UpdateConfig([](sim::HcpDeviceConfig& c) { c.data.connected = false; });
    }

    // The session the service started comes back, with a new address, on one stack or both.
    void BringSessionBack(Rng& r)
    {
        const uint32_t stacks = 1 + r() % 3;   // 1 IPv4, 2 IPv6, 3 both
        const uint8_t host = (uint8_t)(2 + r() % 200);
        Device().UpdateConfig([&](sim::HcpDeviceConfig& c) {
            if (c.data.connected || c.data.handle == 0) {
                return;   // up already, or never started by the service
            }
            c.data.ipv4 = (stacks & 1) != 0 ? (0x0A400100u | host) : 0;
            c.data.gateway = (stacks & 1) != 0 ? 0x0A400101u : 0;
            c.data.ipv6 = (stacks & 2) != 0;
            c.data.connected = true;
            model_.broughtBack = true;
        });
    }

    // The next `count` bulk-out transfers fail, or hang until cancelled.
    void FaultWrites(sim::Fault::Kind kind, int count)
    {
        sim::Fault fault;
        fault.kind = kind;
        fault.target = sim::Target::BulkOut;
        fault.count = count;
        plug_->function->AddFault(fault);
    }

    // The next `count` encapsulated commands fail at the bus: the module never sees them.
    void FailEncapsulatedCommands(int count)
    {
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::Fail;
        fault.target = sim::Target::Control;
        fault.request = 0x00;   // SEND_ENCAPSULATED_COMMAND
        fault.count = count;
        plug_->function->AddFault(fault);
    }

    static ULONG NetworkOrder(uint32_t hostOrder)
    {
        return (ULONG)(((hostOrder >> 24) & 0xFF) | ((hostOrder >> 8) & 0xFF00) | ((hostOrder << 8) & 0xFF0000) |
                       ((hostOrder & 0xFF) << 24));
    }

    size_t PacketsAtModule()
    {
        size_t n = 0;
        for (const sim::Bytes& b : plug_->function->TakePackets()) {
            n += !b.empty();
        }
        return n;
    }

    // A list of `frames` packets as the stack sends it. One that completes in its time is checked at once:
    // success only when the module took every frame, and each frame counted once, as sent when the module
    // took it, else as an error. One the module holds completes later (a pause cancels it).
    // Link-down reports so far: each follows the end of a data connection, which clears the counters.
    size_t LinkDownsSoFar()
    {
        size_t downs = 0;
        for (const ndis::Indication& i : ndis::Indications(id_)) {
            if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(NDIS_LINK_STATE)) {
                NDIS_LINK_STATE link;
                std::memcpy(&link, i.payload.data(), sizeof(link));
                downs += link.MediaConnectState == MediaConnectStateDisconnected;
            }
        }
        return downs;
    }

    void SendPackets(size_t frames)
    {
        PacketsAtModule();
        const bool othersHeld = ndis::PendingSends(id_) != 0;   // their frames may reach the module meanwhile
        const size_t downs = LinkDownsSoFar();
        MP_COUNTS before;
        MPReadCounts(adapter_, &before);
        std::vector<Frame> packets;
        for (size_t i = 0; i < frames; i++) {
            packets.push_back(UdpPacket(4, 60 + i));
        }
        model_.lists.push_back(std::make_unique<TestNbl>(packets));
        TestNbl& nbl = *model_.lists.back();
        const uint64_t completions = ndis::SendCompletionCount(id_);
        ndis::SendNetBufferLists(id_, nbl.List());
        for (int64_t ms = 0; ms < kSendWaitMs && ndis::SendCompletionCount(id_) == completions; ms += 5) {
            Advance(5);
        }
        if (ndis::SendCompletionCount(id_) == completions) {
            return;
        }
        kernel::Settle();
        const size_t taken = PacketsAtModule();
        MP_COUNTS after;
        MPReadCounts(adapter_, &after);
        if (othersHeld || LinkDownsSoFar() != downs || after.Traffic.FramesSent < before.Traffic.FramesSent ||
            after.Traffic.SendErrors < before.Traffic.SendErrors) {
            return;   // another list's frames went meanwhile, or a session's end cleared the counters
        }
        const ULONG64 sent = after.Traffic.FramesSent - before.Traffic.FramesSent;
        const ULONG64 errors = after.Traffic.SendErrors - before.Traffic.SendErrors;
        std::ostringstream wrong;
        if (nbl.Status() == NDIS_STATUS_SUCCESS && taken < frames) {
            wrong << "a list completed with success though the module took " << taken << " of its " << frames
                  << " frames";
        } else if (sent != taken || sent + errors != frames) {
            wrong << "a list of " << frames << " frames, " << taken << " taken by the module, counted " << sent
                  << " sent and " << errors << " errors";
        }
        if (model_.dataWrong.empty()) {
            model_.dataWrong = wrong.str();
        }
    }

    // NDIS pauses the adapter (before a trip to a low power state and a halt); the pause ends within its
    // limit, whatever the module holds. False when it did not (the operation saw it break).
    bool Pause(const char* why)
    {
        ndis::PauseAdapter(id_);
        for (int64_t ms = 0; ms < kPauseLimitMs && ndis::State(id_) != ndis::AdapterState::Paused; ms += 100) {
            Advance(100);
        }
        if (ndis::State(id_) != ndis::AdapterState::Paused) {
            MP_COUNTS counts;
            MPReadCounts(adapter_, &counts);
            if (model_.dataWrong.empty()) {
                model_.dataWrong = std::string("a pause ") + why + " did not end within " +
                                   std::to_string(kPauseLimitMs) + " ms (" + std::to_string(counts.SendsOutstanding) +
                                   " sends outstanding, " + std::to_string(ndis::HeldReceives(id_)) +
                                   " received lists held)";
            }
            return false;
        }
        return true;
    }

    void PauseAndRestart()
    {
        if (Pause("alone")) {
            ndis::RestartAdapter(id_);
        }
    }

    // The device power NDIS sets (OID_PNP_SET_POWER), or the query before a sleep.
    void DevicePower(NDIS_OID oid, NDIS_DEVICE_POWER_STATE state)
    {
        std::vector<uint8_t> data(sizeof(ULONG));
        const ULONG value = (ULONG)state;
        std::memcpy(data.data(), &value, sizeof(value));
        Oid(oid == OID_PNP_SET_POWER ? NdisRequestSetInformation : NdisRequestQueryInformation, oid, 0, data);
    }

    // The power manager's system set-power at the module's PDO; the transport's low-power request waits on the
    // clock for the module's answer, so time moves until it is done, within its limit.
    void SystemPower(SYSTEM_POWER_STATE state)
    {
        auto done = std::async(std::launch::async,
                               [pdo = plug_->pdo, state] { return kernel::SendSystemPower(pdo, IRP_MN_SET_POWER, state); });
        int64_t ms = 0;
        for (; ms < kPowerLimitMs && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ms += 10) {
            Advance(10);
        }
        done.wait();   // the stand-in bounds it in real time
        if (ms >= kPowerLimitMs && model_.dataWrong.empty()) {
            model_.dataWrong = "system power request S" + std::to_string((int)state - 1) + " did not end within " +
                               std::to_string(kPowerLimitMs) + " ms";
        }
    }

    // A trip of the device to D3 and back, the system awake or asleep, as NDIS makes it: a pause, the power
    // OIDs, the module's reports meanwhile, the return to D0 and the restart.
    void TripToD3(bool systemSleeps, Rng& r, const std::function<void()>& afterQuery = {})
    {
        if (!Pause(systemSleeps ? "before a sleep" : "before D3")) {
            return;
        }
        if (systemSleeps) {
            SystemPower(PowerSystemSleeping3);
            DevicePower(OID_PNP_QUERY_POWER, NdisDeviceStateD3);
            if (afterQuery) {
                afterQuery();
            }
        }
        DevicePower(OID_PNP_SET_POWER, NdisDeviceStateD3);
        kernel::Settle();
        if (Device().EnterD3() != 0) {
            // A report the module had made and not yet delivered is lost with its client.
            model_.announcementsDue.resize(model_.announced);
        }
        Advance(1 + r() % 5000);
        if (r() % 2 == 0) {
            // Stored while the device is down, its client ids forgotten: the module has no client to report it
            // to, and the service finds it in the store.
            NewMessage(r);
        }
        if (systemSleeps) {
            SystemPower(PowerSystemWorking);
        }
        DevicePower(OID_PNP_SET_POWER, NdisDeviceStateD0);
        kernel::Settle();
        ndis::RestartAdapter(id_);
        if (systemSleeps) {
            // The driver left the module in low power for the sleep: the service turns the radio on again, as
            // it does after every wake.
            Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(WwanRadioOn));
        }
    }

    // The module is pulled out: the bus fails what it holds and NDIS tells the miniport; the halt follows at
    // the end of the run. What the module reported and was not yet announced can no longer be.
    void PullOut()
    {
        bus_.MarkGone(plug_->pdo);
        auto done = std::async(std::launch::async, [id = id_] { ndis::DevicePnPEvent(id, NdisDevicePnPEventSurpriseRemoved); });
        for (int64_t ms = 0; ms < kHaltLimitMs && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
             ms += 10) {
            Advance(10);
        }
        if (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            Hung("the surprise removal");
        }
        model_.removed = true;
        model_.announcementsDue.resize(model_.announced);
    }

    // A halt or removal that never ends cannot be recovered from: the seed and the steps so far are printed
    // (a regression row by hand, KELO_WWAN_STEPS) and the run ends.
    [[noreturn]] void Hung(const char* what)
    {
        std::printf("seed %u: %s did not end within %lld ms; the steps:\n%s", seed_, what, (long long)kHaltLimitMs,
                    Describe(trail_).c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }

    // NDIS halts the adapter with the module as it is (answers and writes held, requests unanswered): the
    // halt ends within its limit; what it leaves is judged by the stand-in (every OID and list completed
    // once) and the invariants that need no adapter.
    void Halt()
    {
        const bool paused = ndis::State(id_) == ndis::AdapterState::Paused;
        auto done = std::async(std::launch::async, [id = id_] { ndis::HaltAdapter(id); });
        int64_t ms = 0;
        for (; ms < kHaltLimitMs && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ms += 10) {
            Advance(10);
        }
        if (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            Hung(paused ? "the halt of the paused adapter" : "the halt");
        }
        model_.halted = true;
        model_.oids.clear();   // each completed once, or the stand-in says so
        model_.announcementsDue.resize(model_.announced);
        model_.linkUp = false;
        model_.toldConnected = false;
        adapter_ = nullptr;
    }

    // ---- the invariants, one each, named for the promise; each returns what the service would see

    // Every indication and completion answers an OID outstanding, once, with a payload of its type.
    std::string EachOidIsAnsweredOnceWithItsType()
    {
        const std::vector<ndis::Indication> indications = ndis::Indications(id_);
        for (; model_.indicationsSeen < indications.size(); model_.indicationsSeen++) {
            const ndis::Indication& i = indications[model_.indicationsSeen];
            std::string wrong = IndicationHoldsItsType(i);
            if (!wrong.empty()) {
                return wrong;
            }
            Learn(i);
            if (i.requestId == nullptr) {
                continue;
            }
            auto o = model_.oids.find((uintptr_t)i.requestId);
            if (o == model_.oids.end() || !o->second.byIndication) {
                return Hex("an indication answers request ", (uintptr_t)i.requestId) + " that was not waiting";
            }
            if (o->second.code != i.code) {
                return Hex("OID ", o->second.oid) + Hex(" answered with indication ", i.code);
            }
            if (i.code == NDIS_STATUS_WWAN_SMS_RECEIVE && i.payload.size() >= sizeof(NDIS_WWAN_SMS_RECEIVE) &&
                StatusOf(i.payload) == (WWAN_STATUS)WWAN_STATUS_SMS_MORE_DATA) {
                continue;   // more indications follow for the read
            }
            model_.oids.erase(o);
        }
        const std::vector<ndis::OidCompletion> completions = ndis::OidCompletions(id_);
        for (; model_.completionsSeen < completions.size(); model_.completionsSeen++) {
            const ndis::OidCompletion& c = completions[model_.completionsSeen];
            auto o = model_.oids.find((uintptr_t)c.request->RequestId);
            if (o == model_.oids.end() || o->second.byIndication) {
                return Hex("a completion ends request ", (uintptr_t)c.request->RequestId) + " that was not pending";
            }
            model_.oids.erase(o);
        }
        return {};
    }

    // No OID waits past its limit, whatever the module does.
    std::string EachOidIsAnsweredWithinItsLimit()
    {
        for (const auto& [id, o] : model_.oids) {
            if (NowMs() > o.dueMs) {
                return Hex("OID ", o.oid) + Hex(" (request ", id) + ") is still unanswered past its limit";
            }
        }
        return {};
    }

    // A new message the module reported is announced, whatever request the module leaves unanswered.
    std::string EachNewMessageIsAnnounced()
    {
        if (model_.announced < model_.announcementsDue.size() &&
            NowMs() > model_.announcementsDue[model_.announced]) {
            return "a new message the module reported was never announced (" + std::to_string(model_.announced) +
                   " of " + std::to_string(model_.announcementsDue.size()) + ")";
        }
        return {};
    }

    // The frames waiting to go to the module stay bounded while it is silent.
    std::string OutgoingQueueStaysBounded()
    {
        MP_COUNTS counts;
        MPReadCounts(adapter_, &counts);
        if (counts.QueuedCount > kQueueBound) {
            return "the outgoing HCP queue holds " + std::to_string(counts.QueuedCount) + " frames";
        }
        return {};
    }

    // At the end: a session the service was told of can be ended, and the module holds none it was not.
    std::string EverySessionCanBeEnded()
    {
        if (std::getenv("KELO_WWAN_VERBOSE") != nullptr && adapter_ != nullptr) {
            MP_COUNTS counts;
            MPReadCounts(adapter_, &counts);
            for (const std::string& line : kernel::TraceTexts()) {
                if (line.find("|  ") == std::string::npos) {
                    std::printf("  trace: %s\n", line.c_str());
                }
            }
            std::printf("  before the end: connection %u, state %u, handle 0x%X\n", (unsigned)counts.ConnectionId,
                        (unsigned)counts.ConnectState, (unsigned)counts.PacketDataHandle);
        }
        if (model_.removed || model_.halted) {
            return {};   // no module to hold a session, or no adapter to end one
        }
        Device().ClearFaults();
        // The driver can end only what it has heard of: an answer the module made last (a late Start's, its
        // session kept for the service) may still wait to be read, and the connected work to report it.
        for (int second = 0; second < 120 && !Informed(); second++) {
            Advance(1000);
            std::string wrong = CheckAfterStep();
            if (!wrong.empty()) {
                return wrong;
            }
        }
        if (model_.toldConnected && !Session().connected) {
            // The module answers again and every report it made has been heard (Quiesce).
            return "the service was told a session is up that the module no longer holds";
        }
        if (model_.broughtBack && !model_.toldConnected) {
            // A session the module brought back on its own (its settings perhaps refused) is not the service's
            // to end.
            DropSession();
            kernel::Settle();
        }
        if (model_.toldConnected) {
            ContextRequest request;
            request.connectionId = 1;
            request.command = kDeactivate;
            Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, SetContextRecord(request));
            std::string wrong = Quiesce();
            if (!wrong.empty()) {
                return wrong;
            }
        }
        bool held = false;
        Device().UpdateConfig([&](sim::HcpDeviceConfig& c) { held = c.data.connected; });
        if (held && !model_.toldConnected) {
            return "the module holds a session the service was never told of, or was told had ended";
        }
        if (held) {
            return "the disconnect of a session the service was told of left it at the module";
        }
        return {};
    }

    // No freed pool block holds the PIN or the password.
    std::string NoSecretIsFreedInTheClear()
    {
        const std::vector<ULONG> tags = kernel::PoolFreedWithWatchedBytes();
        if (!tags.empty()) {
            return "a block of tag '" + kernel::TagText(tags.front()) + "' was freed holding a secret";
        }
        return {};
    }

    // Sends counted and completed as the module took them; pauses ended (seen by the operations).
    std::string EachListCompletesWithItsWritesAndEachPauseEnds() { return model_.dataWrong; }

    // The driver has heard every report of the module, and its main thread waits on its events: no connected
    // work or session end is under way. Heard means routed: the module holds and has ready no frame, and the
    // worker waits for its next pass. A worker in one of its bounded waits (the few seconds a new radio mode
    // settles in) has not yet read the reports the module sent meanwhile: a session's drop and return then
    // reach the driver, and the link state follows, once the wait ends.
    bool Informed()
    {
        return Device().HeldResponses() == 0 && Device().AvailableResponses() == 0 &&
               kernel::WaitsOn(&adapter_->WorkerKick) > 0u &&
               kernel::WaitsOn(&adapter_->MainEvents[MpMainEventConnected]) > 0u;
    }

    // The link is up only with the settings of the session the module holds now.
    std::string LinkIsUpOnlyWithTheLiveSessionsSettings()
    {
        if (!model_.linkUp || !Informed()) {
            return {};
        }
        const sim::HcpDataSession data = Session();
        if (!data.connected) {
            return {};   // its end is on its way to the main thread
        }
        MP_COUNTS counts;
        MPReadCounts(adapter_, &counts);
        if (counts.Ipv4Address != NetworkOrder(data.ipv4) || (counts.Ipv6Reported != 0) != data.ipv6) {
            return Hex("the link is up with IPv4 address ", counts.Ipv4Address) +
                   Hex(" while the session has ", NetworkOrder(data.ipv4)) +
                   (data.ipv6 ? " and IPv6" : " and no IPv6");
        }
        return {};
    }

    // The interface holds the address of the live session and none once it has ended.
    std::string InterfaceHoldsOnlyTheLiveSessionsAddress()
    {
        if (!Informed()) {
            return {};
        }
        const sim::HcpDataSession data = Session();
        std::vector<ULONG> rows;
        for (const MIB_UNICASTIPADDRESS_ROW& row : ndis::UnicastAddressRows()) {
            if (row.InterfaceLuid.Value == kConnectionLuid) {
                rows.push_back(row.Address.Ipv4.sin_addr.S_addr);
            }
        }
        const bool live = model_.linkUp && data.ipv4 != 0;   // the end of a session may still be on its way
        if (!live && !rows.empty()) {
            return Hex("the interface keeps address ", rows.front()) + " with no session up";
        }
        if (!model_.linkUp) {
            std::string wrong = InterfaceIsBare();
            if (!wrong.empty()) {
                return wrong + " with no session up";
            }
        }
        if (live && (rows.size() != 1 || rows.front() != NetworkOrder(data.ipv4))) {
            return Hex("the interface holds ", rows.size()) + Hex(" addresses, the session has ", NetworkOrder(data.ipv4));
        }
        return {};
    }

    // What the interface keeps of a session: none of its addresses, routes or name servers.
    static std::string InterfaceIsBare()
    {
        for (const MIB_UNICASTIPADDRESS_ROW& row : ndis::UnicastAddressRows()) {
            if (row.InterfaceLuid.Value == kConnectionLuid) {
                return Hex("the interface keeps address ", row.Address.Ipv4.sin_addr.S_addr);
            }
        }
        for (const MIB_IPFORWARD_ROW2& row : ndis::ForwardRows()) {
            if (row.InterfaceLuid.Value == kConnectionLuid) {
                return "the interface keeps a route";
            }
        }
        for (const char16_t* stack : {u"Tcpip", u"Tcpip6"}) {
            auto value = kernel::RegGetValue(std::u16string(kernel::kServicesKey) + u"\\" + stack +
                                                 u"\\Parameters\\Interfaces\\" + InstanceGuid(1),
                                             u"NameServer");
            if (value && value->data.size() >= 2 && (value->data[0] != 0 || value->data[1] != 0)) {
                return std::string("the interface keeps name servers in ") + (stack[5] == u'6' ? "Tcpip6" : "Tcpip");
            }
        }
        return {};
    }

    // Once the adapter is halted: nothing of a session is left on the interface.
    std::string NothingOfASessionOutlivesTheHalt()
    {
        if (!model_.halted) {
            return {};
        }
        std::string wrong = InterfaceIsBare();
        return wrong.empty() ? wrong : wrong + " after the halt";
    }

    // The stand-in's verifier and NDIS rules hold.
    std::string NoPlatformRuleIsBroken()
    {
        std::lock_guard<std::mutex> lock(violationLock_);
        return violations_.empty() ? std::string() : "the platform reports: " + violations_.front();
    }

    std::string CheckAfterStep()
    {
        if (model_.halted) {
            for (auto invariant : {&WwanSequence::NoPlatformRuleIsBroken, &WwanSequence::NoSecretIsFreedInTheClear,
                                   &WwanSequence::EachListCompletesWithItsWritesAndEachPauseEnds,
                                   &WwanSequence::NothingOfASessionOutlivesTheHalt}) {
                std::string wrong = (this->*invariant)();
                if (!wrong.empty()) {
                    return wrong;
                }
            }
            return {};
        }
        for (auto invariant : {&WwanSequence::EachOidIsAnsweredOnceWithItsType,
                               &WwanSequence::EachOidIsAnsweredWithinItsLimit, &WwanSequence::EachNewMessageIsAnnounced,
                               &WwanSequence::OutgoingQueueStaysBounded, &WwanSequence::NoSecretIsFreedInTheClear,
                               &WwanSequence::NoPlatformRuleIsBroken,
                               &WwanSequence::EachListCompletesWithItsWritesAndEachPauseEnds,
                               &WwanSequence::LinkIsUpOnlyWithTheLiveSessionsSettings,
                               &WwanSequence::InterfaceHoldsOnlyTheLiveSessionsAddress}) {
            std::string wrong = (this->*invariant)();
            if (!wrong.empty()) {
                return wrong;
            }
        }
        return {};
    }

    // The module answers from now on; time runs until every OID and announcement is owed no more. The
    // invariants are judged with the threads at rest: what the module released (or a request just sent) is
    // being routed meanwhile, and a check between a session's end and its link-down report would read the
    // interface of the one and the link state of the other.
    std::string Quiesce()
    {
        // The bus too: a failure of the next commands a last step left pending would fail the end's disconnect.
        Device().ClearFaults();
        plug_->function->ClearFaults();
        Device().ReleaseHeld();
        kernel::Settle();
        for (int i = 0; i < 400; i++) {
            std::string wrong = CheckAfterStep();
            if (!wrong.empty()) {
                return wrong;
            }
            if (model_.oids.empty() && model_.announced >= model_.announcementsDue.size()) {
                return {};
            }
            Advance(1000);
        }
        return CheckAfterStep();
    }

    // ---- runs

    std::vector<Step> Draw(uint32_t seed, size_t steps)
    {
        Rng rng(seed);
        unsigned total = 0;
        for (const Operation& op : Operations()) {
            total += op.weight;
        }
        std::vector<Step> out;
        for (size_t s = 0; s < steps; s++) {
            unsigned pick = rng() % total;
            size_t op = 0;
            while (pick >= Operations()[op].weight) {
                pick -= Operations()[op].weight;
                op++;
            }
            out.push_back(Step{op, (uint32_t)rng()});
        }
        // The run's end: a halt with the module as the steps left it, a removal before the halt, or the module
        // answering again before the halt (Quiesce).
        const uint32_t end = rng() % 3;
        for (size_t op = 0; end != 0 && op < Operations().size(); op++) {
            if (std::strcmp(Operations()[op].name, end == 1 ? "halt" : "module pulled out") == 0) {
                out.push_back(Step{op, (uint32_t)rng()});
            }
        }
        return out;
    }

    // Runs the steps in a fresh world; empty when every invariant held, else the failing step and why.
    std::string Run(const std::vector<Step>& steps)
    {
        std::string wrong = StartWorld();
        for (size_t s = 0; wrong.empty() && s < steps.size() && !model_.removed && !model_.halted; s++) {
            trail_.assign(steps.begin(), steps.begin() + (ptrdiff_t)s + 1);
            Rng rng(steps[s].seed);
            if (std::getenv("KELO_WWAN_VERBOSE") != nullptr) {
                std::printf("step %zu at %lld ms: {%zu, %u} %s\n", s, (long long)NowMs(), steps[s].op,
                            (unsigned)steps[s].seed, Operations()[steps[s].op].name);
            }
            Operations()[steps[s].op].run(*this, rng);
            kernel::Settle();
            wrong = CheckAfterStep();
            if (!wrong.empty()) {
                wrong = "step " + std::to_string(s) + " (" + Operations()[steps[s].op].name + "): " + wrong;
            }
        }
        for (auto [stage, check] : {std::pair{"once the module answers", &WwanSequence::Quiesce},
                                    std::pair{"at the end", &WwanSequence::EverySessionCanBeEnded},
                                    std::pair{"at the end", &WwanSequence::NoSecretIsFreedInTheClear},
                                    std::pair{"at the halt", &WwanSequence::HaltToRest}}) {
            if (wrong.empty()) {
                wrong = (this->*check)();
                if (!wrong.empty()) {
                    wrong = std::string(stage) + ": " + wrong;
                }
            }
        }
        if (std::getenv("KELO_WWAN_VERBOSE") != nullptr) {
            for (const auto& c : Device().Received()) {
                if (c.frame.service != sim::hcp::kServiceCtl) {
                    std::printf("  module got service %u message 0x%02X%s\n", (unsigned)c.frame.service,
                                (unsigned)c.frame.messageId, c.answered ? "" : " (unanswered)");
                }
            }
            std::printf("%zu steps: %zu indications, %zu completions, %zu messages announced, %lld ms\n",
                        steps.size(), model_.indicationsSeen, model_.completionsSeen, model_.announced,
                        (long long)NowMs());
        }
        StopWorld();
        return wrong;
    }

    // What a failure says, without the step it came at: a shorter sequence must fail the same way.
    static std::string KindOf(const std::string& wrong)
    {
        size_t from = wrong.rfind("): ", 40);
        std::string kind = wrong.compare(0, 5, "step ") == 0 && from != std::string::npos ? wrong.substr(from + 3) : wrong;
        return kind.substr(0, 60);
    }

    // Drops steps while the run still fails the same way, so the sequence printed is short enough to read.
    std::vector<Step> Shorten(std::vector<Step> steps, const std::string& kind, size_t budget)
    {
        for (size_t chunk = steps.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
            for (size_t at = 0; at + chunk <= steps.size() && budget > 0;) {
                std::vector<Step> fewer(steps.begin(), steps.begin() + (ptrdiff_t)at);
                fewer.insert(fewer.end(), steps.begin() + (ptrdiff_t)(at + chunk), steps.end());
                budget--;
                if (KindOf(Run(fewer)) == kind) {
                    steps = std::move(fewer);
                } else {
                    at += chunk;
                }
            }
        }
        return steps;
    }

    std::string Describe(const std::vector<Step>& steps)
    {
        std::ostringstream text;
        for (const Step& s : steps) {
            text << "{" << s.op << ", " << s.seed << "}, // " << Operations()[s.op].name << "\n";
        }
        return text.str();
    }

    void RunSeeds(uint32_t first, size_t count, size_t steps, const std::vector<uint32_t>& skipped = {})
    {
        for (uint32_t seed = first; seed < first + count; seed++) {
            if (std::find(skipped.begin(), skipped.end(), seed) != skipped.end()) {
                continue;
            }
            std::vector<Step> drawn = Draw(seed, steps);
            seed_ = seed;
            std::string wrong = Run(drawn);
            if (!wrong.empty() && std::getenv("KELO_WWAN_SURVEY") != nullptr) {
                std::printf("seed %u: %s\n", seed, wrong.c_str());   // every failing seed, unshortened
                continue;
            }
            if (!wrong.empty()) {
                std::vector<Step> shortest = Shorten(drawn, KindOf(wrong), kSanitized ? 10 : 60);
                ADD_FAILURE() << "seed " << seed << ": " << wrong << "\nshortened (" << shortest.size()
                              << " steps, fails with: " << Run(shortest) << "):\n"
                              << Describe(shortest);
                return;
            }
        }
    }

    static const std::vector<Operation>& Operations();

    // A session brought up, a trip to D3 and back, a second connect; empty when each did what the service is
    // promised, else what did not happen. With `reportHeldAtTheQuery` the main thread's report of the first
    // session is held in the service's status handler until the sleep's power query has taken the link down.
    std::string SessionThroughD3(bool systemSleeps, size_t linkDownsAfterD3, bool reportHeldAtTheQuery = false)
    {
        std::string wrong = StartWorld();
        const auto until = [&](const std::function<bool()>& done, const char* what) {
            for (int s = 0; s < 120 && wrong.empty() && !done(); s++) {
                Advance(500);
                wrong = CheckAfterStep();
            }
            if (wrong.empty() && !done()) {
                wrong = std::string(what) + " within 60 s";
            }
        };
        const auto sessionUp = [&] { return model_.linkUp && model_.toldConnected && model_.oids.empty(); };
        KEVENT release;   // a wait the stand-in sees: Settle and time go on while the report is held
        KeInitializeEvent(&release, NotificationEvent, !reportHeldAtTheQuery);
        struct Release {
            PKEVENT event;
            ~Release() { KeSetEvent(event, IO_NO_INCREMENT, FALSE); }
        } releaseOnExit{&release};
        if (reportHeldAtTheQuery) {
            ndis::SetStatusSink(id_, [&](const ndis::Indication& i) {
                if (i.code == NDIS_STATUS_WWAN_CONTEXT_STATE && i.requestId == nullptr &&
                    HoldsRecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload) &&
                    RecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload).ContextState.ActivationState ==
                        WwanActivationStateActivated) {
                    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
                }
            });
        }
        Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Connect(kActivate));
        if (reportHeldAtTheQuery) {
            until([&] { return model_.oids.empty() && kernel::WaitsOn(&release) == 1; },
                  "the connect was not answered with the session's report held");
        } else {
            until(sessionUp, "the connect did not bring the link up");
        }
        const size_t downs = LinkDownsSoFar();
        Rng rng(7);
        if (wrong.empty()) {
            TripToD3(systemSleeps, rng, [&] {
                KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
                kernel::Settle();
            });
            if (Session().connected) {
                wrong = "the module kept its session through D3";
            }
        }
        until([&] { return !model_.toldConnected; }, "the service was not told that the session ended");
        if (wrong.empty() && (model_.linkUp || LinkDownsSoFar() - downs != linkDownsAfterD3)) {
            wrong = "the link is " + std::string(model_.linkUp ? "up" : "down") + " after " +
                    std::to_string(LinkDownsSoFar() - downs) + " link-downs since the D3";
        }
        if (wrong.empty() && systemSleeps) {
            // The driver put the module in low power for the sleep and it stays there: the service turns its
            // radio on again, as it does after a wake. (Whether the driver had heard the module's low-power
            // report before the D3 depends on the threads: its connect was then refused, the radio off.)
            Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(WwanRadioOn));
            until([&] { return model_.oids.empty(); }, "the radio set after the wake was not answered");
        }
        if (wrong.empty()) {
            Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Connect(kActivate));
            until(sessionUp, "a connect after D0 did not bring a session up");
        }
        for (auto check : {&WwanSequence::Quiesce, &WwanSequence::EverySessionCanBeEnded, &WwanSequence::HaltToRest}) {
            if (wrong.empty()) {
                wrong = (this->*check)();
            }
        }
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        ndis::SetStatusSink(id_, {});
        StopWorld();
        return wrong;
    }

protected:
    void SetUp() override {}   // each run builds its own world
    void TearDown() override
    {
        if (running_) {
            StopWorld();
        }
    }

private:
    std::string StartWorld()
    {
        UsbTransportTest::SetUp();
        running_ = true;
        {
            std::lock_guard<std::mutex> lock(violationLock_);
            violations_.clear();
        }
        kernel::SetViolationHook([this](const kernel::Violation& v) {
            std::lock_guard<std::mutex> lock(violationLock_);
            violations_.push_back(v.message);
        });
        model_ = Model{};
        kernel::SetTraceEcho(std::getenv("KELO_WWAN_ECHO") != nullptr);
        sim::HcpDeviceConfig config = DefaultHcp();
        config.linkProtocols = 0x2;
        config.data.apn = "kelo.net";
        config.profile.userName = "kelo";
        config.profile.password = kPassword;
        plug_ = &Plug({}, config);
        if (std::getenv("KELO_WWAN_ECHO") != nullptr) {
            kernel::RegSetDword(kernel::DriverKeyPath(plug_->pdo), u"HvDriverDebugMask", 0xFF);
        }
        if (LoadDriver() != STATUS_SUCCESS ||
            ndis::InitializeAdapter(plug_->pdo, &id_, kConnectionLuid) != NDIS_STATUS_SUCCESS) {
            return "the adapter did not come up";
        }
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        std::vector<std::string> watched = {kPin, kPassword};
        for (const char* secret : {kPin, kPassword}) {
            std::string wide;
            for (const char* ch = secret; *ch != 0; ch++) {
                wide += *ch;
                wide += '\0';
            }
            watched.push_back(wide);
        }
        kernel::PoolWatchFreedBytes(watched);
        // What the service reads first.
        const std::pair<NDIS_OID, NDIS_STATUS> first[] = {
            {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS},
            {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO},
            {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE},
            {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE},
            {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE},
            {OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION},
        };
        for (const auto& [oid, code] : first) {
            Query(oid, code);
            std::string wrong = Quiesce();
            if (!wrong.empty()) {
                return "bring-up: " + wrong;
            }
        }
        return {};
    }

    // After halt: nothing of the adapter is left in the pool, and no rule was broken on the way.
    std::string HaltToRest()
    {
        if (!model_.halted) {
            kernel::SetAutoAdvance(true);
            ndis::HaltAdapter(id_);
            kernel::Settle();
            kernel::SetAutoAdvance(false);
            model_.halted = true;
            adapter_ = nullptr;
        }
        std::string wrong = NoPlatformRuleIsBroken();
        if (wrong.empty()) {
            wrong = NothingOfASessionOutlivesTheHalt();
        }
        if (wrong.empty() && !(ndis::Live() == ndis::LiveObjects{})) {
            wrong = "NDIS objects of the adapter are left after its halt";
        }
        return wrong;
    }

    void StopWorld()
    {
        running_ = false;
        kernel::PoolWatchFreedBytes({});
        UsbTransportTest::TearDown();
        plug_ = nullptr;
        adapter_ = nullptr;
        id_ = 0;
    }

    static std::string Hex(const char* what, uint64_t value)
    {
        std::ostringstream text;
        text << what << "0x" << std::hex << value;
        return text.str();
    }

    static bool IsWwanStatus(uint32_t status) { return status == 0 || (status & 0x3FFF0000u) == 0x00040000u; }

    // A ready state is a ready state; every other WWAN record's status is a WWAN status.
    static std::string IndicationHoldsItsType(const ndis::Indication& i)
    {
        if ((i.code & 0xFFFFF000u) != 0x40041000u) {
            return {};   // not a WWAN record
        }
        if (i.code == NDIS_STATUS_WWAN_READY_INFO) {
            if (!HoldsRecordAt<NDIS_WWAN_READY_INFO>(i.payload) ||
                (uint32_t)RecordAt<NDIS_WWAN_READY_INFO>(i.payload).ReadyInfo.ReadyState >
                    (uint32_t)WwanReadyStateDeviceLocked) {
                return Hex("a READY_INFO indication holds ready state ",
                           HoldsRecordAt<NDIS_WWAN_READY_INFO>(i.payload)
                               ? (uint32_t)RecordAt<NDIS_WWAN_READY_INFO>(i.payload).ReadyInfo.ReadyState
                               : 0xFFFFFFFFu);
            }
            return {};
        }
        if (!HoldsRecordAt<WwanHead>(i.payload) || !IsWwanStatus((uint32_t)StatusOf(i.payload))) {
            return Hex("indication ", i.code) +
                   Hex(" holds status ", HoldsRecordAt<WwanHead>(i.payload) ? (uint32_t)StatusOf(i.payload) : 0u);
        }
        return {};
    }

    // What the service learns from an indication: sessions and announcements.
    void Learn(const ndis::Indication& i)
    {
        if (std::getenv("KELO_WWAN_INDICATIONS") != nullptr) {
            std::fprintf(stderr, "  %lld ms: indication 0x%08X of request %p, status 0x%08X\n", (long long)NowMs(),
                        (unsigned)i.code, i.requestId, HoldsRecordAt<WwanHead>(i.payload) ? (unsigned)StatusOf(i.payload) : 0u);
        }
        if (i.code == NDIS_STATUS_WWAN_CONTEXT_STATE && HoldsRecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload) &&
            StatusOf(i.payload) == 0) {
            const ULONG state = RecordAt<NDIS_WWAN_CONTEXT_STATE>(i.payload).ContextState.ActivationState;
            if (state == WwanActivationStateActivated) {
                model_.toldConnected = true;
            } else if (state == WwanActivationStateDeactivated) {
                model_.toldConnected = false;
            }
        }
        if (i.code == NDIS_STATUS_LINK_STATE && i.payload.size() >= sizeof(NDIS_LINK_STATE)) {
            NDIS_LINK_STATE link;
            std::memcpy(&link, i.payload.data(), sizeof(link));
            model_.linkUp = link.MediaConnectState == MediaConnectStateConnected;
        }
        if (i.code == NDIS_STATUS_WWAN_SMS_STATUS && i.requestId == nullptr &&
            HoldsRecordAt<NDIS_WWAN_SMS_STATUS>(i.payload) &&
            (RecordAt<NDIS_WWAN_SMS_STATUS>(i.payload).SmsStatus.uFlag & WWAN_SMS_FLAG_NEW_MESSAGE) != 0) {
            model_.announced++;
        }
    }

    Model model_;
    uint32_t seed_ = 0;          // the seed being run (0: a row by hand)
    std::vector<Step> trail_;    // the steps run so far
    std::mutex violationLock_;
    std::vector<std::string> violations_;
    Plugged* plug_ = nullptr;
    PMP_ADAPTER adapter_ = nullptr;
    ndis::AdapterId id_ = 0;
    bool running_ = false;
};

// ---- the operations: each one line, what it does through the driver or the module

std::vector<uint8_t> Connect(uint32_t command)
{
    ContextRequest request;
    request.connectionId = 1;
    request.command = command;
    request.access = "kelo.net";
    return SetContextRecord(request);
}

// A request of the module's that a fault operation may hit.
struct ModuleMessage {
    uint8_t service;
    uint16_t messageId;
};
const ModuleMessage kFaultable[] = {
    {sim::hcp::kServiceDms, HCP_DMS_GET_OPERATING_MODE}, {sim::hcp::kServiceDms, HCP_DMS_UIM_GET_PIN_STATUS},
    {sim::hcp::kServiceDms, HCP_DMS_UIM_VERIFY_PIN},     {sim::hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM},
    {sim::hcp::kServiceNas, HCP_NAS_GET_SIGNAL_STRENGTH}, {sim::hcp::kServiceNas, HCP_NAS_INITIATE_ATTACH},
    {sim::hcp::kServiceWds, HCP_WDS_START_NETWORK_INTERFACE}, {sim::hcp::kServiceWds, HCP_WDS_STOP_NETWORK_INTERFACE},
    {sim::hcp::kServiceWms, HCP_WMS_LIST_MESSAGES},     {sim::hcp::kServiceWms, HCP_WMS_RAW_SEND},
    {sim::hcp::kServiceWms, HCP_WMS_RAW_READ},          {sim::hcp::kServiceWms, HCP_WMS_DELETE},
};
const ModuleMessage& AnyMessage(Rng& r) { return kFaultable[r() % RTL_NUMBER_OF(kFaultable)]; }

const std::vector<Operation>& WwanSequence::Operations()
{
    using W = WwanSequence;
    static const std::vector<Operation> table = {
        {"query ready info", 3, [](W& w, Rng&) { w.Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO); }},
        {"query radio", 2, [](W& w, Rng&) { w.Query(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE); }},
        {"query pin", 2, [](W& w, Rng&) { w.Query(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO); }},
        {"query register", 2, [](W& w, Rng&) { w.Query(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE); }},
        {"query packet service", 2,
         [](W& w, Rng&) { w.Query(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE); }},
        {"query signal", 2, [](W& w, Rng&) { w.Query(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE); }},
        {"query connect", 1, [](W& w, Rng&) { w.Query(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE); }},
        {"query contexts", 1,
         [](W& w, Rng&) { w.Query(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS); }},
        {"query sms configuration", 1,
         [](W& w, Rng&) { w.Query(OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION); }},
        {"query sms status", 1, [](W& w, Rng&) { w.Query(OID_WWAN_SMS_STATUS, NDIS_STATUS_WWAN_SMS_STATUS); }},
        {"read all sms", 1,
         [](W& w, Rng&) {
             NDIS_WWAN_SMS_READ r = NewRecord<NDIS_WWAN_SMS_READ>();
             r.SmsRead.SmsFormat = WwanSmsFormatPdu;
             r.SmsRead.ReadFilter.Flag = WwanSmsFlagAll;
             w.Query(OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, BytesOf(r), sizeof(r));
         }},
        {"send sms", 1,
         [](W& w, Rng&) {
             NDIS_WWAN_SMS_SEND r = NewRecord<NDIS_WWAN_SMS_SEND>();
             r.SmsSend.SmsFormat = WwanSmsFormatPdu;
             r.SmsSend.u.Pdu.Size = 3;
             PutText(r.SmsSend.u.Pdu.PduData, "00112233");
             w.Set(OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, BytesOf(r));
         }},
        {"delete sms", 1,
         [](W& w, Rng& r) {
             NDIS_WWAN_SMS_DELETE d = NewRecord<NDIS_WWAN_SMS_DELETE>();
             d.SmsFilter.Flag = WwanSmsFlagIndex;
             d.SmsFilter.MessageIndex = 1 + r() % 30;
             w.Set(OID_WWAN_SMS_DELETE, NDIS_STATUS_WWAN_SMS_DELETE, BytesOf(d));
         }},
        {"enter pin", 1,
         [](W& w, Rng&) {
             w.Set(OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, SetPinRecord(WwanPinTypePin1, WwanPinOperationEnter, kPin));
         }},
        {"radio on or off", 1,
         [](W& w, Rng& r) { w.Set(OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, SetRadioRecord(r() % 2)); }},
        {"register automatic", 1,
         [](W& w, Rng&) {
             w.Set(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, SetRegisterRecord(0, "", 0));
         }},
        {"attach or detach", 1,
         [](W& w, Rng& r) {
             w.Set(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(r() % 2));
         }},
        {"connect", 2, [](W& w, Rng&) { w.Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Connect(kActivate)); }},
        {"disconnect", 1,
         [](W& w, Rng&) { w.Set(OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, Connect(kDeactivate)); }},
        {"module ignores a request", 2, [](W& w, Rng& r) {
             const ModuleMessage& m = AnyMessage(r);
             w.Device().IgnoreMessage(m.service, m.messageId, 1 + r() % 3);
         }},
        {"module fails a request", 2, [](W& w, Rng& r) {
             const ModuleMessage& m = AnyMessage(r);
             w.Device().FailMessage(m.service, m.messageId, (uint16_t)(1 + r() % 80), 1);
         }},
        {"module holds its answers", 1, [](W& w, Rng&) { w.Device().HoldResponses(); }},
        {"module answers late", 1, [](W& w, Rng& r) { w.Advance(1 + r() % 2000); w.Device().ReleaseHeld(); }},
        {"module stays silent", 1, [](W& w, Rng& r) {
             w.Device().HoldResponses();
             w.Advance(25000 + r() % 40000);
             w.Device().ReleaseHeld();
         }},
        {"module reports a new message", 2, [](W& w, Rng& r) { w.NewMessage(r); }},
        {"module reports the signal", 1, [](W& w, Rng& r) {
             w.Device().UpdateConfig([&](sim::HcpDeviceConfig& c) { c.signal.dbm = (int8_t)(-50 - (int)(r() % 60)); });
         }},
        {"time passes", 6, [](W& w, Rng& r) { w.Advance(1 + r() % 1500); }},
        {"a long time passes", 2, [](W& w, Rng& r) { w.Advance(5000 + r() % 60000); }},
        {"connect answered late", 1, [](W& w, Rng& r) { w.ConnectStartedAfter(1 + r() % 50000); }},
        {"poll the signal every second", 1, [](W& w, Rng&) {
             w.Set(OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, SetSignalRecord(1, 0));
         }},
        {"module silent for minutes", 1, [](W& w, Rng& r) {
             w.Device().HoldResponses();
             for (int second = 60 + (int)(r() % 120); second > 0; second--) {
                 w.Advance(1000);
             }
             w.Device().ReleaseHeld();
         }},
        {"query ready info behind a silent module", 1, [](W& w, Rng& r) {
             w.Device().IgnoreMessage(sim::hcp::kServiceDms, HCP_DMS_GET_OPERATING_MODE, 1 + r() % 2);
             w.Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO);
         }},
        // The data path and the session's life.
        {"send packets", 3, [](W& w, Rng& r) { w.SendPackets(1 + r() % 3); }},
        {"module fails a write", 1, [](W& w, Rng&) { w.FaultWrites(sim::Fault::Kind::Fail, 1); }},
        {"module holds its writes", 1, [](W& w, Rng& r) { w.FaultWrites(sim::Fault::Kind::Hang, 1 + (int)(r() % 2)); }},
        {"pause and restart", 1, [](W& w, Rng&) { w.PauseAndRestart(); }},
        {"module drops the session", 1, [](W& w, Rng&) { w.DropSession(); }},
        {"module brings the session back", 2, [](W& w, Rng& r) { w.BringSessionBack(r); }},
        {"module refuses the settings", 1, [](W& w, Rng& r) {
             w.Device().FailMessage(sim::hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, (uint16_t)(1 + r() % 80), 1);
         }},
        {"module never answers the settings", 1,
         [](W& w, Rng&) { w.Device().IgnoreMessage(sim::hcp::kServiceWds, HCP_WDS_GET_CURRENT_SETTINGS, 1); }},
        // Power and the adapter's end.
        {"device to D3 and back", 1, [](W& w, Rng& r) { w.TripToD3(false, r); }},
        {"system sleeps and wakes", 1, [](W& w, Rng& r) { w.TripToD3(true, r); }},
        // Nothing but the halt follows these: Draw ends a sequence with one of them, or with neither.
        {"module pulled out", 0, [](W& w, Rng&) { w.PullOut(); }},
        {"halt", 0, [](W& w, Rng&) { w.Halt(); }},
        // Added after the two above, so that the regression rows keep their operation numbers.
        {"bus fails the next encapsulated commands", 1, [](W& w, Rng& r) { w.FailEncapsulatedCommands(1 + (int)(r() % 2)); }},
        // The module's silence where the driver gives up on its own: the stores' lists of a new message's chain,
        // a connect's start past its limit, the serving system a register or attach set waits on.
        {"new message whose lists go unanswered", 1, [](W& w, Rng& r) {
             w.Device().IgnoreMessage(sim::hcp::kServiceWms, HCP_WMS_LIST_MESSAGES, 1 + r() % 3);
             w.NewMessage(r);
         }},
        {"connect answered past its limit", 1, [](W& w, Rng& r) { w.ConnectStartedAfter(31000 + r() % 20000); }},
        {"register or attach behind an unanswered serving system", 2, [](W& w, Rng& r) {
             w.Device().IgnoreMessage(sim::hcp::kServiceNas, HCP_NAS_GET_SERVING_SYSTEM, 1 + r() % 3);
             if (r() % 2 == 0) {
                 w.Set(OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, SetRegisterRecord(0, "", 0));
             } else {
                 w.Set(OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, SetPacketRecord(r() % 2));
             }
         }},
    };
    return table;
}

// ---- the regression rows: shortened sequences that once failed

struct Regression {
    const char* name;
    std::vector<Step> steps;
};

// A step names its operation by its place in the table: new operations go at the table's end.
const Regression kRegressions[] = {
    {"Nothing", {}},
    {"ConnectThenRadioChange", {{17, 1254742338}, {14, 1291144573}}},
    {"TwoConnectsBehindHeldAnswers", {{21, 4169934101}, {17, 816451434}, {17, 2314705250}}},
    {"ConnectsAnsweredAfterTheirLimit",
     {{20, 3649132778}, {21, 4169934101}, {17, 816451434}, {17, 2314705250}, {23, 1551354659}}},
    {"ConnectThenReadyInfoFails", {{17, 1330801319}, {20, 2822975437}, {0, 731603184}}},
    // The session drops and comes back on IPv6 alone while the worker waits for a new radio mode to settle in.
    {"SessionReturnsWhileTheRadioModeSettles",
     {{17, 821575657}, {28, 2516055988}, {14, 3927304182}, {36, 139007709}, {37, 2686039028}}},
    // The power query before the sleep took the link down, and the D3 left the session's address.
    {"SleepAfterAConnectLeavesNoAddress", {{17, 515183663}, {41, 2141303910}}},
    // The new WMS client of the bring-up after the sleep had no new-message reports.
    {"NewMessageAfterASleep", {{41, 629318717}, {24, 1254742338}}},
    // Found while the module kept its client ids and their session across D3; they pass since it forgets them
    // there, as a module does, and the driver ends the session it had with them.
    // A new message after a sleep the module met holding its answers.
    {"NewMessageAfterASleepBehindHeldAnswers", {{21, 87222034}, {41, 1481088250}, {24, 4064050145}}},
    // The session's drop and return after a D3.
    {"DropAndReturnAfterD3", {{17, 1858112325}, {40, 49421026}, {36, 1388757579}, {37, 2552596548}}},
    // A new message after a D3 the module met holding its answers.
    {"NewMessageAfterD3BehindHeldAnswers", {{21, 1007761042}, {40, 48947964}, {24, 478068607}}},
    // A new message the module reported and still held when it went to D3 was owed an announcement.
    {"NewMessageHeldAtD3", {{21, 3683176739}, {24, 1787585563}, {40, 1132599313}}},
    // A session the module brought back after a drop, lost in a sleep whose power query had taken the link down:
    // the service was not told it ended (depends on the threads' timing).
    {"SessionBackThenSleep", {{17, 3104697122}, {36, 1240240664}, {37, 381939555}, {41, 2686615409}, {21, 2134175376}}},
    // A message for a module whose radio the service had turned off, the device asleep for idle: the model had
    // it arrive, though the module is off the network (and the driver, polling nothing, never woke the device).
    {"NoMessageWithTheRadioOff", {{14, 3691267713}, {21, 1840907991}, {24, 326562580}, {27, 3939652560}}},
    // The same in the low power a sleep left, the service not yet having turned the radio on again (seed 136).
    {"NoMessageInTheLowPowerOfASleep",
     {{41, 4120360394}, {21, 173405999}, {26, 2159298464}, {23, 1907834848}, {22, 4173794203}, {26, 1171854746},
      {27, 1107942282}, {37, 677176554}, {24, 1673963266}, {20, 547169132}}},
    // A new message whose chain the module leaves without its stores' lists is announced once the chain's time is up.
    {"NewMessageWhoseListsGoUnanswered", {{45, 2925668821}}},
    // A second connect's Start answered past its limit: the driver keeps the late session and reports it, but
    // the end was judged before it had read the answer (seed 213).
    {"LateStartHeardBeforeTheEnd", {{23, 1597380408}, {28, 2759388912}, {28, 2278055183}}},
    // The same late session, its settings refused so that it went unreported: the driver's stop of it met a
    // refusal the first step had left for Stop Network Interface, and the module kept the session (seed 213).
    {"UnreportedLateSessionStopRefusedOnce",
     {{20, 2001000985}, {29, 1866850339}, {23, 1597380408}, {28, 2759388912}, {38, 3560378522}, {28, 2278055183}}},
    // A bus failure of the next commands left pending by the last step failed the end's disconnect, as it
    // should; the module answers from then on, the bus too (seed 333).
    {"NoBusFailureLeftForTheEndsDisconnect",
     {{22, 1968176428}, {40, 1112864232}, {23, 1183215229}, {17, 752055879}, {44, 512751244}}},
};

TEST_F(WwanSequence, RegressionRows)
{
    if (const char* row = std::getenv("KELO_WWAN_STEPS")) {
        // A sequence by hand: "op:seed,op:seed,...".
        std::vector<Step> steps;
        for (const char* p = row; *p != 0;) {
            char* end = nullptr;
            size_t op = std::strtoul(p, &end, 10);
            uint32_t seed = (uint32_t)std::strtoul(end + 1, &end, 10);
            steps.push_back(Step{op, seed});
            p = *end == ',' ? end + 1 : end;
        }
        EXPECT_EQ(Run(steps), "");
        return;
    }
    for (const Regression& row : kRegressions) {
        std::string wrong = Run(row.steps);
        EXPECT_EQ(wrong, "") << row.name;
    }
}

constexpr size_t kStepsPerSeed = 80;

// Fixed seeds in CI (fewer under the sanitizers). By hand: KELO_WWAN_SEEDS and KELO_WWAN_FIRST_SEED run more,
// KELO_WWAN_SURVEY lists every failing seed unshortened, KELO_WWAN_VERBOSE prints what each run saw.
TEST_F(WwanSequence, FixedSeeds)
{
    const char* count = std::getenv("KELO_WWAN_SEEDS");
    const char* first = std::getenv("KELO_WWAN_FIRST_SEED");
    RunSeeds(first != nullptr ? (uint32_t)std::strtoul(first, nullptr, 10) : 1,
             count != nullptr ? std::strtoul(count, nullptr, 10) : (kSanitized ? 10 : 60), kStepsPerSeed);
}

// A session up when the device goes to D3 ends there: the module forgets it with its client ids. Once the
// device is back the service is told the context is deactivated and the link is down (the sleep took it down
// already), the interface keeps none of its settings, and a connect brings a new session up.
// A report of the session still on its way when the sleep's power query takes the link down is not made after
// it: the service is told the context is activated and at once deactivated, and the link goes down again.
struct SessionAtD3Case {
    const char* name;
    bool systemSleeps;
    size_t linkDownsAfterD3;        // link-down indications from the D3 trip on
    bool reportHeldAtTheQuery;
};

const SessionAtD3Case kSessionsAtD3[] = {
    {"SelectiveSuspend", false, 1, false},
    {"SystemSleep", true, 1, false},
    {"SleepWhileTheSessionIsReported", true, 2, true},
};

TEST_F(WwanSequence, SessionUpAtD3IsEndedWithTheClientIds)
{
    for (const SessionAtD3Case& c : kSessionsAtD3) {
        EXPECT_EQ(SessionThroughD3(c.systemSleeps, c.linkDownsAfterD3, c.reportHeldAtTheQuery), "") << c.name;
    }
}

} // namespace
} // namespace kelo::test
