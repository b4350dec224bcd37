// Fuzzes the engine's answers and indications on the registration, provider, packet, connect, signal and
// messaging paths. Each input asks one WWAN OID of those paths (a query, or a set with a record the input
// chooses from) and, for every request of its exchange, routes answers built from the input's bytes before the
// module's own (falsified as the chain target falsifies them); before the OID and between its exchanges it
// routes the module's reports of those paths (serving system, network-access and wireless-data event reports,
// packet service status, message arrival) with TLVs from the input. The module may fail one message of the
// paths. One adapter is brought up once and learns what the WWAN service reads first; the virtual clock moves
// so that guards and credits expire. End checks per input: the OID completed once (a WWAN OID with its
// indications, each of its request id and within its payload), nothing written past the request's buffer, no
// OID left waiting and no request slot held, and the pool of every tag as the input found it. A request
// whose deciding command (the register, attach, start, stop or scan command) got only failed answers, the
// module's or the input's, must not report success; a scan the module answered lists the providers it sees.
// A verifier violation or a stand-in problem is a finding (abort).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hcp_mbb.h"
#include "hcp_sms.h"
#include "mp_counts.h"
#include "ndismbb_rig.h"
#include "wwan_records.h"

namespace {

using namespace kelo;

// Bytes past the request's buffer that must stay as they were.
constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuardByte = 0xA5;

std::vector<uint8_t> NoRecord(uint8_t) { return {}; }

std::vector<uint8_t> RegisterRecord(uint8_t choice)
{
    static const char* const providers[] = {"", "310260", "310410", "311480"};
    return test::SetRegisterRecord(choice & 1, providers[(choice >> 1) & 3], (choice & 0x08) ? 0x1C : 0);
}

std::vector<uint8_t> PacketRecord(uint8_t choice) { return test::SetPacketRecord(choice & 1); }

std::vector<uint8_t> ContextRecord(uint8_t choice)
{
    test::ContextRequest request;
    request.connectionId = 1 + (choice & 3);
    request.command = (choice & 0x04) ? test::kDeactivate : test::kActivate;
    request.access = (choice & 0x08) ? "kelo.net" : "";
    return test::SetContextRecord(request);
}

std::vector<uint8_t> SignalRecord(uint8_t choice)
{
    return test::SetSignalRecord((choice & 0x80) ? 0xFFFFFFFF : (choice & 0x0F),
                                 (choice & 0x40) ? 0xFFFFFFFF : ((choice >> 4) & 0x03));
}

std::vector<uint8_t> SmsReadRecord(uint8_t choice)
{
    NDIS_WWAN_SMS_READ r = test::NewRecord<NDIS_WWAN_SMS_READ>();
    r.SmsRead.SmsFormat = WwanSmsFormatPdu;
    r.SmsRead.ReadFilter.Flag = (WWAN_SMS_FLAG)(choice % 5);
    r.SmsRead.ReadFilter.MessageIndex = (choice >> 3) & 0x07;
    return test::BytesOf(r);
}

// The command whose answer decides a set (none: message 0).
struct Deciding {
    uint8_t service;
    uint16_t message;
};

Deciding NoDeciding(uint8_t) { return {0, 0}; }
Deciding RegisterDeciding(uint8_t) { return {HCP_SVC_NAS, HCP_NAS_INITIATE_NETWORK_REGISTER}; }
Deciding AttachDeciding(uint8_t) { return {HCP_SVC_NAS, HCP_NAS_INITIATE_ATTACH}; }
Deciding ScanDeciding(uint8_t) { return {HCP_SVC_NAS, HCP_NAS_PERFORM_NETWORK_SCAN}; }
Deciding ContextDeciding(uint8_t choice)   // as ContextRecord chooses the command
{
    const uint16_t command = (choice & 0x04) ? HCP_WDS_STOP_NETWORK_INTERFACE : HCP_WDS_START_NETWORK_INTERFACE;
    return {HCP_SVC_WDS, command};
}

struct AskedOid {
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    std::vector<uint8_t> (*record)(uint8_t choice);   // the set's record, or the query's input
    NDIS_STATUS indication;
    bool several;   // answered by more than one indication (a read of every message)
    Deciding (*deciding)(uint8_t choice);
};

const AskedOid kOids[] = {
    {NdisRequestQueryInformation, OID_WWAN_REGISTER_STATE, NoRecord, NDIS_STATUS_WWAN_REGISTER_STATE, false,
     NoDeciding},
    {NdisRequestSetInformation, OID_WWAN_REGISTER_STATE, RegisterRecord, NDIS_STATUS_WWAN_REGISTER_STATE, false,
     RegisterDeciding},
    {NdisRequestQueryInformation, OID_WWAN_HOME_PROVIDER, NoRecord, NDIS_STATUS_WWAN_HOME_PROVIDER, false, NoDeciding},
    {NdisRequestQueryInformation, OID_WWAN_VISIBLE_PROVIDERS, NoRecord, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, false,
     ScanDeciding},
    {NdisRequestQueryInformation, OID_WWAN_PACKET_SERVICE, NoRecord, NDIS_STATUS_WWAN_PACKET_SERVICE, false,
     NoDeciding},
    {NdisRequestSetInformation, OID_WWAN_PACKET_SERVICE, PacketRecord, NDIS_STATUS_WWAN_PACKET_SERVICE, false,
     AttachDeciding},
    {NdisRequestSetInformation, OID_WWAN_CONNECT, ContextRecord, NDIS_STATUS_WWAN_CONTEXT_STATE, false,
     ContextDeciding},
    {NdisRequestQueryInformation, OID_WWAN_SIGNAL_STATE, NoRecord, NDIS_STATUS_WWAN_SIGNAL_STATE, false, NoDeciding},
    {NdisRequestSetInformation, OID_WWAN_SIGNAL_STATE, SignalRecord, NDIS_STATUS_WWAN_SIGNAL_STATE, false,
     NoDeciding},
    {NdisRequestQueryInformation, OID_WWAN_SMS_READ, SmsReadRecord, NDIS_STATUS_WWAN_SMS_RECEIVE, true, NoDeciding},
    {NdisRequestQueryInformation, OID_WWAN_SMS_CONFIGURATION, NoRecord, NDIS_STATUS_WWAN_SMS_CONFIGURATION, false,
     NoDeciding},
    {NdisRequestQueryInformation, OID_WWAN_SMS_STATUS, NoRecord, NDIS_STATUS_WWAN_SMS_STATUS, false, NoDeciding},
};

// Errors after which a command's handler goes on as after success ("No Effect"), or asks again.
bool TakenAsSuccess(uint16_t code) { return code == HCP_ERR_NO_EFFECT || code == HCP_ERR_INFORMATION_UNAVAILABLE; }

// Messages of the paths whose module answer an input may turn into a failed result.
const struct {
    uint8_t service;
    uint16_t message;
} kMessages[] = {
    {HCP_SVC_NAS, HCP_NAS_GET_SERVING_SYSTEM},    {HCP_SVC_NAS, HCP_NAS_GET_RF_INFO},
    {HCP_SVC_NAS, HCP_NAS_INITIATE_NETWORK_REGISTER}, {HCP_SVC_NAS, HCP_NAS_INITIATE_ATTACH},
    {HCP_SVC_NAS, HCP_NAS_GET_HOME_NETWORK},      {HCP_SVC_NAS, HCP_NAS_PERFORM_NETWORK_SCAN},
    {HCP_SVC_NAS, HCP_NAS_GET_PLMN_NAME},         {HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH},
    {HCP_SVC_NAS, HCP_NAS_SET_EVENT_REPORT},      {HCP_SVC_WDS, HCP_WDS_START_NETWORK_INTERFACE},
    {HCP_SVC_WDS, HCP_WDS_STOP_NETWORK_INTERFACE}, {HCP_SVC_WDS, HCP_WDS_GET_CURRENT_SETTINGS},
    {HCP_SVC_WMS, HCP_WMS_LIST_MESSAGES},         {HCP_SVC_WMS, HCP_WMS_RAW_READ},
    {HCP_SVC_WMS, HCP_WMS_GET_SMSC_ADDRESS},      {HCP_SVC_WMS, HCP_WMS_GET_STORAGE_MAX_SIZE},
};

// The module's reports of the paths.
const struct {
    uint8_t service;
    uint16_t message;
} kReports[] = {
    {HCP_SVC_NAS, HCP_NAS_SERVING_SYSTEM_IND},
    {HCP_SVC_NAS, HCP_NAS_EVENT_REPORT_IND},
    {HCP_SVC_WDS, HCP_WDS_PACKET_SERVICE_STATUS_IND},
    {HCP_SVC_WDS, HCP_WDS_SET_EVENT_REPORT},
    {HCP_SVC_WMS, HCP_WMS_EVENT_REPORT_IND},
};

template <class T, size_t N>
constexpr size_t CountOf(const T (&)[N])
{
    return N;
}

class AnswersRig : public fuzz::AdapterRig {
public:
    AnswersRig() : AdapterRig("ndismbb_hcp_answers", sim::HcpDeviceConfig{})
    {
        // What the WWAN service reads first: the class, ready state, radio, registration, attach, message store.
        const NDIS_OID learnt[][2] = {
            {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS},   {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO},
            {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE},   {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE},
            {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE},
            {OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION},
        };
        for (const auto& [oid, indication] : learnt) {
            const AskedOid asked{NdisRequestQueryInformation, oid, NoRecord, (NDIS_STATUS)indication, false,
                                 NoDeciding};
            Request request(asked, 0, ++requests_);
            const NDIS_STATUS status = ndis::OidRequest(id_, &request.oid);
            Settle();
            if (status != NDIS_STATUS_INDICATION_REQUIRED || !AwaitAnswer(asked, request)) {
                fuzz::Finding(target_, "bring-up", "OID " + std::to_string(oid) + " was not answered");
            }
        }
        Settle();
        kernel::ClearTrace();
        ndis::ClearIndications(id_);
    }

    void Run(const uint8_t* data, size_t size)
    {
        Input input{data, size};
        const std::map<ULONG, kernel::TagUsage> poolBefore = kernel::PoolUsage();
        // Reports at rest first, with nothing of this input in flight.
        for (uint8_t n = input.Next() % 3; n > 0; n--) {
            RouteReport(input);
            Settle();
        }
        const AskedOid& asked = kOids[input.Next() % CountOf(kOids)];
        const uint8_t choice = input.Next();
        const uint8_t fault = input.Next();
        Deciding failed{0, 0};   // the message the module fails once, with `failedCode`
        uint16_t failedCode = 0;
        if (fault & 0x80) {
            const auto& m = kMessages[(fault & 0x7F) % CountOf(kMessages)];
            failed = {m.service, m.message};
            failedCode = (uint16_t)(1 + input.Next() % 80);
            module_->FailMessage(m.service, m.message, failedCode, 1);
        }
        const Deciding deciding = asked.deciding(choice);
        answers_.clear();
        module_->HoldResponses();
        module_->ClearReceived();   // the log holds this input's requests only, so reading it stays cheap
        ndis::ClearIndications(id_);
        Request request(asked, choice, ++requests_);
        const uint64_t completedBefore = ndis::OidCompletionCount(id_);
        const NDIS_STATUS status = ndis::OidRequest(id_, &request.oid);
        Settle();
        // Each request of the exchange: the input's answers and reports first, then the module's.
        for (int step = 0; step < 16 && module_->HeldResponses() > 0; step++) {
            const std::vector<sim::HcpDevice::Command> received = module_->Received();
            const uint8_t plan = input.Next();
            // Routed one after another, as the worker routes frames read together; their follow-ups then run.
            if (!received.empty()) {
                for (uint8_t n = 0; n < plan % 4; n++) {
                    const RoutedAnswer answer = RouteFalsifiedAnswer(received.back().frame, input);
                    if (Decides(deciding, received.back().frame) && answer.matched) {
                        NoteAnswer(received.back().frame.transactionId,
                                   {answer.failed && !TakenAsSuccess(answer.code), false});
                    }
                }
            }
            if (plan & 0x80) {
                RouteReport(input);
            }
            Settle();
            NoteModuleAnswers(deciding, failed, failedCode);
            module_->ReleaseHeld();
            Settle();
        }
        module_->ClearFaults();
        NoteModuleAnswers(deciding, failed, failedCode);
        module_->ReleaseHeld();
        Settle();
        if (status == NDIS_STATUS_INDICATION_REQUIRED) {
            AwaitAnswer(asked, request);
        } else if (status == NDIS_STATUS_PENDING) {
            AwaitCompletion(completedBefore);
        }
        Judge(asked, request, status, completedBefore);
        AwaitNoOidWaiting();
        // Now and then past the credits' time-out, so that those of frames no answer came for are given back.
        if (++inputs_ % 16 == 0) {
            kernel::AdvanceMsAndSettle(11000);
        }
        NoteModuleAnswers(deciding, failed, failedCode);   // commands the module answered at once, holding ended
        JudgeDecided(asked, request, status);
        CheckNdisAtRest();
        CheckPoolAsFound(poolBefore, std::to_string(asked.oid) + (asked.type == NdisRequestSetInformation ? " set"
                                                                                                          : " query"));
    }

private:
    // One OID request with its buffer: the record, then guard bytes the driver must never write.
    struct Request {
        Request(const AskedOid& asked, uint8_t choice, uint64_t number)
        {
            record = asked.record(choice);
            buffer.assign(record.size() + kGuardBytes, kGuardByte);
            std::copy(record.begin(), record.end(), buffer.begin());
            oid.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
            oid.RequestType = asked.type;
            oid.RequestId = (PVOID)(uintptr_t)(0x100 + (number & 0xFF));
            oid.RequestHandle = (NDIS_HANDLE)0x1001;
            PVOID data = record.empty() ? nullptr : buffer.data();
            if (asked.type == NdisRequestSetInformation) {
                oid.DATA.SET_INFORMATION.Oid = asked.oid;
                oid.DATA.SET_INFORMATION.InformationBuffer = data;
                oid.DATA.SET_INFORMATION.InformationBufferLength = (UINT)record.size();
            } else {
                oid.DATA.QUERY_INFORMATION.Oid = asked.oid;
                oid.DATA.QUERY_INFORMATION.InformationBuffer = data;
                oid.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)record.size();
            }
        }
        bool GuardIntact() const
        {
            for (size_t i = record.size(); i < buffer.size(); i++) {
                if (buffer[i] != kGuardByte) {
                    return false;
                }
            }
            return true;
        }
        std::vector<uint8_t> record;
        std::vector<uint8_t> buffer;
        NDIS_OID_REQUEST oid{};
    };

    // One report of the paths, with the adapter's client id of its service and TLVs from the input.
    void RouteReport(Input& input)
    {
        const auto& report = kReports[input.Next() % CountOf(kReports)];
        const uint8_t kind = input.Next();
        std::vector<uint8_t> tlvs;
        for (uint8_t n = input.Next() % 4; n > 0; n--) {
            const uint8_t type = input.Next();
            const uint8_t length = input.Next() % 24;
            sim::hcp::PutU8(tlvs, type);
            sim::hcp::PutU16(tlvs, length);
            for (uint8_t i = 0; i < length; i++) {
                tlvs.push_back(input.Next());
            }
        }
        const uint8_t clientId = (kind & 0x07) == 2 ? (uint8_t)(adapter_->ClientIds[report.service] + 1)
                                                     : adapter_->ClientIds[report.service];
        RouteFrame(report.service, clientId, HCP_SVC_KIND_INDICATION, 0, report.message, tlvs, kind, input);
    }

    size_t AnswersOf(const AskedOid& asked, const Request& request)
    {
        size_t n = 0;
        for (const auto& i : ndis::Indications(id_)) {
            n += i.code == asked.indication && i.requestId == request.oid.RequestId;
        }
        return n;
    }

    // Virtual time moves (guards, the module's delayed work) in steps of a second until the answer came, for
    // a minute at most.
    bool AwaitAnswer(const AskedOid& asked, const Request& request)
    {
        for (int i = 0; i < 60 && AnswersOf(asked, request) == 0; i++) {
            kernel::AdvanceMsAndSettle(1000);
        }
        return AnswersOf(asked, request) != 0;
    }

    void AwaitCompletion(uint64_t completedBefore)
    {
        for (int i = 0; i < 60 && ndis::OidCompletionCount(id_) == completedBefore; i++) {
            kernel::AdvanceMsAndSettle(1000);
        }
    }

    void AwaitNoOidWaiting()
    {
        for (int i = 0; i < 60 && ndis::PendingOids(id_) != 0; i++) {
            kernel::AdvanceMsAndSettle(1000);
        }
        if (ndis::PendingOids(id_) != 0) {
            fuzz::Finding(target_, "OID left waiting", std::to_string(ndis::PendingOids(id_)) + " pending");
        }
        MP_COUNTS counts;
        MPReadCounts(adapter_, &counts);
        if (counts.SlotsInUse != 0 || counts.GuardSlotSaved) {
            fuzz::Finding(target_, "request slot left held", std::to_string(counts.SlotsInUse) + " in use");
        }
    }

    void Judge(const AskedOid& asked, const Request& request, NDIS_STATUS status, uint64_t completedBefore)
    {
        const std::string what = std::to_string(asked.oid) + (asked.type == NdisRequestSetInformation ? " set" : " query");
        const uint64_t completions = ndis::OidCompletionCount(id_) - completedBefore;
        if (completions != (status == NDIS_STATUS_PENDING ? 1u : 0u)) {
            fuzz::Finding(target_, "OID completed more or less than once", what + ": " + std::to_string(completions));
        }
        if (!request.GuardIntact()) {
            fuzz::Finding(target_, "written past the request's buffer", what);
        }
        const UINT written = asked.type == NdisRequestSetInformation ? request.oid.DATA.SET_INFORMATION.BytesRead
                                                                     : request.oid.DATA.QUERY_INFORMATION.BytesWritten;
        if (written > request.record.size()) {
            fuzz::Finding(target_, "answered past the request's buffer", what + ": " + std::to_string(written));
        }
        if (status != NDIS_STATUS_INDICATION_REQUIRED) {
            return;
        }
        size_t answers = 0;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.requestId == request.oid.RequestId && i.code != asked.indication) {
                fuzz::Finding(target_, "request answered by another indication", what + ": " + std::to_string(i.code));
            }
            if (i.header.Size > i.payload.size()) {
                fuzz::Finding(target_, "indication header past its payload",
                              std::to_string(i.header.Size) + " of " + std::to_string(i.payload.size()));
            }
            answers += i.requestId == request.oid.RequestId;
        }
        if (answers == 0 || (answers > 1 && !asked.several)) {
            fuzz::Finding(target_, "not indicated once", what + ": " + std::to_string(answers));
        }
    }

    static bool Decides(const Deciding& deciding, const sim::hcp::Frame& frame)
    {
        return deciding.message != 0 && frame.service == deciding.service && frame.messageId == deciding.message;
    }

    // The first answer the driver took for a deciding command (by its transaction): failed or not.
    struct Answer {
        bool failed;
        bool module;   // the module's own answer, not one of the input's
    };
    void NoteAnswer(uint16_t transaction, Answer answer) { answers_.emplace(transaction, answer); }

    // The module's answers to the deciding commands it has received: the first of the message it was told to
    // fail fails, every other is its own (taken as not failed); a command it left unanswered decides nothing.
    void NoteModuleAnswers(const Deciding& deciding, const Deciding& failed, uint16_t failedCode)
    {
        size_t seen = 0;
        for (const auto& command : module_->Received()) {
            if (!Decides(deciding, command.frame)) {
                continue;
            }
            const bool failedOnce = seen++ == 0 && failed.service == deciding.service &&
                                    failed.message == deciding.message && !TakenAsSuccess(failedCode);
            if (command.answered || failedOnce) {
                NoteAnswer(command.frame.transactionId, {failedOnce, true});
            }
        }
    }

    // A set whose every deciding command was answered failed reports a failure.
    void JudgeDecided(const AskedOid& asked, const Request& request, NDIS_STATUS status)
    {
        if (answers_.empty() || status != NDIS_STATUS_INDICATION_REQUIRED) {
            return;
        }
        bool allFailed = true, allTheModules = true;
        for (const auto& [transaction, answer] : answers_) {
            allFailed &= answer.failed;
            allTheModules &= answer.module && !answer.failed;
        }
        if (allTheModules && asked.oid == OID_WWAN_VISIBLE_PROVIDERS) {
            JudgeVisibleProviders(request);
        }
        if (!allFailed) {
            return;
        }
        for (const auto& i : ndis::Indications(id_)) {
            uint32_t reported = 0;
            if (i.requestId == request.oid.RequestId && i.payload.size() >= 8) {
                std::memcpy(&reported, i.payload.data() + 4, sizeof(reported));   // after the object header
            }
            if (i.requestId == request.oid.RequestId && i.payload.size() >= 8 && reported == NDIS_STATUS_SUCCESS) {
                fuzz::Finding(target_, "a failure reported as success",
                              std::to_string(asked.oid) + ": " + std::to_string(answers_.size()) +
                                  " deciding commands, each answered failed");
            }
        }
    }

    // A scan the module itself answered lists what it sees: as many providers, each with the id of one of them.
    void JudgeVisibleProviders(const Request& request)
    {
        const std::vector<sim::HcpNetwork::Visible>& visible = sim::HcpDeviceConfig{}.network.visible;
        for (const auto& i : ndis::Indications(id_)) {
            NDIS_WWAN_VISIBLE_PROVIDERS record{};
            if (i.requestId != request.oid.RequestId || i.payload.size() < sizeof(record)) {
                continue;
            }
            std::memcpy(&record, i.payload.data(), sizeof(record));
            const ULONG count = record.VisibleListHeader.ElementCount;
            if (record.uStatus != (WWAN_STATUS)NDIS_STATUS_SUCCESS) {
                continue;
            }
            if (count != visible.size() ||
                i.payload.size() < sizeof(record) + count * sizeof(WWAN_PROVIDER)) {
                fuzz::Finding(target_, "visible providers listed other than the module sees",
                              std::to_string(count) + " listed, " + std::to_string(visible.size()) + " seen");
            }
            for (ULONG n = 0; n < count && n < visible.size(); n++) {
                WWAN_PROVIDER provider;
                std::memcpy(&provider, i.payload.data() + sizeof(record) + n * sizeof(WWAN_PROVIDER), sizeof(provider));
                std::string id;
                for (size_t u = 0; u < WWAN_PROVIDERID_LEN && provider.ProviderId[u] != 0; u++) {
                    id.push_back((char)provider.ProviderId[u]);
                }
                bool known = false;
                for (const auto& v : visible) {
                    known |= id == std::to_string(v.mcc) + std::to_string(v.mnc);
                }
                if (!known) {
                    fuzz::Finding(target_, "visible provider the module does not see", id);
                }
            }
        }
    }

    std::map<uint16_t, Answer> answers_;   // deciding command's transaction -> the first answer taken for it
    uint64_t requests_ = 0;
    uint64_t inputs_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<AnswersRig>().Run(data, size);
    return 0;
}
