// Fuzzes the network driver's control device as a user-mode program drives it, through the filter's secured
// device: each input is a short program of operations on a few handles (opens of the main node and of service
// nodes as one of two processes, the private codes or raw ones with any lengths and bytes, reads of any length,
// writes of raw bytes or of a well-formed service message, cancels, cleanups and closes), with frames from the
// module to any service and client, hang ticks and moves of the clock between them. One adapter is brought up
// once against the simulated module, with the control-device filter below its transport serving the
// registration. After each program every handle is closed and two hang ticks release the nodes it allocated
// and never opened; then every request must have completed (a second completion is a verifier violation), none
// with more bytes than its buffer, each with a status its kind may end with, a read with a whole service
// message, and the pool must be back at rest tag by tag; every write that succeeded reached the module, and none
// reached it more often than it was written. A verifier violation, a request left pending, a status or a byte
// count a program was not promised, or pool a program left behind is a finding (abort).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flt.h"
#include "hcp_frame.h"
#include "kelo/kernel_client.h"
#include "mpioc.h"
#include "ndismbb_rig.h"

namespace {

using namespace kelo;

// Allocations of one tag a program may leave for good (a record the engine sets up once and replaces); a leak
// per program passes this within a short run.
constexpr uint64_t kTagSlack = 0;
constexpr size_t kFiles = 4;
constexpr size_t kSteps = 48;
// The longest a release of a client id may wait for the module (its exchange's time limit, and a margin).
constexpr int kReleaseSeconds = 12;

const ULONG kCodes[] = {
    IOCTL_HVDEV_WAIT_NOTIFY,   IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT,
    IOCTL_HVDEV_GET_CLIENT_ID, IOCTL_HVDEV_GET_SERVICE_VERSION,      IOCTL_HVDEV_GET_DEVICE_KEY,
    IOCTL_HVDEV_CREATE_EVENT,  IOCTL_HVDEV_CREATE_EVENT_W,           IOCTL_HVDEV_CLOSE_EVENT,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
const uint8_t kServices[] = {HCP_SVC_WDS, HCP_SVC_DMS, HCP_SVC_NAS, HCP_SVC_WMS, HCP_SVC_PDS, HCP_SVC_CTL};
constexpr size_t kServiceCount = sizeof(kServices) / sizeof(kServices[0]);
const ULONG kProcesses[] = {100, 200};

constexpr char16_t kInstance[] = u"{5B33AC9D-1732-46D8-8861-317000000001}";

using fuzz::Program;

enum class Kind { Control, Read, Write };

struct Sent {
    kernel::RequestPtr request;
    ULONG_PTR buffer;            // the most it may answer
    Kind kind = Kind::Control;
    std::vector<uint8_t> data;   // a write's bytes
};

// The statuses a program may see a read or a write end with (a device control's depend on its code).
bool Promised(Kind kind, NTSTATUS status)
{
    switch (kind) {
    case Kind::Read:
        return status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL || status == STATUS_CANCELLED ||
               status == STATUS_UNSUCCESSFUL || status == STATUS_INVALID_PARAMETER;
    case Kind::Write:
        return status == STATUS_SUCCESS || status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL ||
               status == STATUS_INVALID_PARAMETER || status == STATUS_INSUFFICIENT_RESOURCES;
    default:
        return true;
    }
}

// A caller blocked in a request the driver serves synchronously (an allocation's or a close's exchange with
// the module, a send waiting for a credit) waits as long as the driver's own time limits say: while it waits and
// every thread is blocked, the virtual clock moves on to the next deadline.
class CallerWaits {
public:
    CallerWaits() { kernel::SetAutoAdvance(true); }
    ~CallerWaits() { kernel::SetAutoAdvance(false); }
    CallerWaits(const CallerWaits&) = delete;
    CallerWaits& operator=(const CallerWaits&) = delete;
};

// A service (by table or any byte) the way a program names it.
uint8_t PickService(Program& program)
{
    const uint8_t pick = program.Byte();
    return pick < 0xF0 ? kServices[pick % kServiceCount] : program.Byte();
}

class ControlDeviceRig {
public:
    ControlDeviceRig()
    {
        kernel::Reset();
        // Every thread of the drivers, the stand-ins and the fake transport is one the stand-in sees.
        kernel::SetSettleMargin(std::chrono::microseconds(0));
        kernel::SetViolationHook([](const kernel::Violation& v) { Fail("verifier violation", v.message); });
        ndis::Reset();
        fake_transport::Reset();
        ndis::SetOsVersion(0x06010000);
        sim::HcpDeviceConfig config;
        config.linkProtocols = 0x1;
        module_ = std::make_unique<sim::HcpDevice>(config);
        // The filter over a bare bus device, below the transport: it serves the registration and owns the
        // control device whose requests it routes into the network driver.
        if (kernel::LoadDriver(u"kelofilter", FltDriverEntry, &filter_) != STATUS_SUCCESS) {
            Fail("bring-up", "the filter did not load");
        }
        kernel::PdoSpec spec;
        spec.className = u"Net";
        filterPdo_ = kernel::CreatePdo(spec);
        if (kernel::AddDevice(filter_, filterPdo_) != STATUS_SUCCESS || kernel::StartDevice(filterPdo_) != STATUS_SUCCESS) {
            Fail("bring-up", "the filter device did not start");
        }
        PDEVICE_OBJECT filterDevice = filterPdo_->AttachedDevice;
        fake_transport::SetCreateHook([this, filterDevice](PDEVICE_OBJECT device) {
            fake_transport::ConnectHcpDevice(device, module_.get());
            fake_transport::SetForwardDevice(device, filterDevice);
        });
        if (kernel::LoadDriver(u"kelondis", DriverEntry, &driver_) != STATUS_SUCCESS) {
            Fail("bring-up", "the driver did not load");
        }
        pdo_ = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\0001");
        kernel::RegSetString(kernel::DriverKeyPath(pdo_), u"NetCfgInstanceId", kInstance);
        if (ndis::InitializeAdapter(pdo_, &id_) != NDIS_STATUS_SUCCESS) {
            Fail("bring-up", "the adapter did not initialise");
        }
        transport_ = ((PMP_ADAPTER)ndis::AdapterContext(id_))->TransportDevice;
        Settle();
        std::unique_ptr<kernel::DeviceFile> main;
        if (Open(MainPath(), 0, &main) != STATUS_SUCCESS) {
            Fail("bring-up", "the control device did not open");
        }
        main->Close();
        Settle();
        kernel::ClearTrace();
        baseline_ = kernel::PoolUsage();
    }

    // Halts (the network driver deregisters, the filter deletes the control device) and unloads both drivers
    // with the module connected, so that the halt's exchanges are answered.
    ~ControlDeviceRig()
    {
        fake_transport::ConnectHcpDevice(transport_, module_.get());
        ndis::HaltAdapter(id_);
        // The pool is counted for the whole stand-in: the filter's device (its worker) goes before either
        // driver's unload is judged.
        kernel::RemoveDevice(filterPdo_);
        kernel::UnloadReport report = kernel::UnloadDriver(driver_);
        kernel::RemoveDevice(pdo_);
        fake_transport::DisconnectHcpDevice(transport_);
        kernel::UnloadReport filterReport = kernel::UnloadDriver(filter_);
        if (!report.clean() || !filterReport.clean()) {
            Fail("unload", report.text() + filterReport.text());
        }
        kernel::SetViolationHook({});
        kernel::Reset();
    }

    void Run(const uint8_t* data, size_t size)
    {
        Program program(data, size);
        module_->ClearReceived();   // it keeps only the latest commands
        std::unique_ptr<kernel::DeviceFile> files[kFiles];
        bool cleaned[kFiles] = {};
        std::vector<Sent> sent;
        for (size_t steps = 0; program.More() && steps < kSteps; steps++) {
            Step(program, files, cleaned, sent);
        }
        for (auto& file : files) {
            if (file != nullptr) {
                CallerWaits waits;
                file->Close();
            }
        }
        Settle();
        for (const Sent& s : sent) {
            if (!s.request->Wait(std::chrono::seconds(10))) {
                Fail("request left pending after every handle closed", std::to_string(s.request->Status()));
            }
            if (s.request->Information() > s.buffer) {
                Fail("answered past its buffer",
                     std::to_string(s.request->Information()) + " of " + std::to_string(s.buffer));
            }
            JudgeEnd(s);
        }
        JudgeWrites(sent);
        sent.clear();
        // Nodes nobody opened are kept for their process until the second tick, whose release of their ids
        // may wait for the module up to its time limit.
        for (int tick = 0; tick < 2; tick++) {
            ndis::CheckForHang(id_);
            Settle();
        }
        for (int second = 0; second < kReleaseSeconds && !PoolAtRest(); second++) {
            kernel::AdvanceMsAndSettle(1000);
        }
        CheckPoolByTag();
        kernel::ClearTrace();
    }

private:
    [[noreturn]] static void Fail(const char* what, const std::string& detail)
    {
        fuzz::Finding("ndismbb_control_device", what, detail);
    }

    static void Settle()
    {
        if (!kernel::Settle()) {
            Fail("stand-in did not come to rest", "");
        }
    }

    static std::u16string MainPath() { return std::u16string(u"\\\\.\\") + kInstance + u"_1"; }

    // A request ends with a status its kind may end with; a read that succeeded holds a whole service message
    // (the module's frames shorter than their headers reach no one) and a write that succeeded all its bytes.
    static void JudgeEnd(const Sent& s)
    {
        const NTSTATUS status = s.request->Status();
        if (!Promised(s.kind, status)) {
            Fail(s.kind == Kind::Read ? "a read ended with a status it was not promised"
                                      : "a write ended with a status it was not promised",
                 std::to_string(status));
        }
        if (s.kind == Kind::Read && status == STATUS_SUCCESS && s.request->Information() != 0 &&
            s.request->Information() < HCP_SERVICE_MESSAGE_OFFSET - HCP_MUX_HEADER_SIZE) {
            Fail("a read returned less than a service message", std::to_string(s.request->Information()));
        }
        if (s.kind != Kind::Control && status != STATUS_SUCCESS && s.request->Information() != 0) {
            Fail("a failed request reported bytes", std::to_string(status));
        }
        if (s.kind == Kind::Write && status == STATUS_SUCCESS && s.request->Information() != s.data.size()) {
            Fail("a write that succeeded reported another length",
                 std::to_string(s.request->Information()) + " of " + std::to_string(s.data.size()));
        }
    }

    // Every write of bytes that succeeded reached the module behind its multiplexing header, and none reached
    // it more often than programs wrote it.
    void JudgeWrites(const std::vector<Sent>& sent) const
    {
        std::map<std::vector<uint8_t>, size_t> succeeded;
        std::map<std::vector<uint8_t>, size_t> written;
        for (const Sent& s : sent) {
            if (s.kind == Kind::Write && !s.data.empty()) {   // an empty write succeeds without a frame
                written[s.data]++;
                succeeded[s.data] += s.request->Status() == STATUS_SUCCESS ? 1 : 0;
            }
        }
        std::map<std::vector<uint8_t>, size_t> received;
        const std::vector<sim::HcpDevice::Command> commands = module_->Received();
        for (const sim::HcpDevice::Command& command : commands) {
            const std::vector<uint8_t>& bytes = command.bytes;
            if (bytes.size() > HCP_MUX_HEADER_SIZE) {
                received[std::vector<uint8_t>(bytes.begin() + HCP_MUX_HEADER_SIZE, bytes.end())]++;
            }
        }
        for (const auto& [data, count] : written) {
            const size_t got = received.count(data) != 0 ? received.at(data) : 0;
            if (got < succeeded.at(data)) {
                Fail("a write that succeeded never reached the module", std::to_string(data.size()) + " bytes");
            }
            if (got > count) {
                Fail("a write reached the module more often than it was written",
                     std::to_string(got) + " of " + std::to_string(count));
            }
        }
    }

    static NTSTATUS Open(const std::u16string& path, ULONG process, std::unique_ptr<kernel::DeviceFile>* file)
    {
        kernel::OpenOptions options;
        options.caller = kernel::Identity::LocalService;
        options.process = process;
        return kernel::DeviceFile::Open(path, file, options);
    }

    // A frame from the module: mux header, one message of any kind and id, TLV bytes as given.
    static std::vector<uint8_t> ModuleFrame(Program& program)
    {
        const uint8_t service = PickService(program);
        const uint8_t pick = program.Byte();
        const uint8_t client = pick < 0x80 ? (uint8_t)(1 + pick % 8) : pick < 0xC0 ? HCP_BROADCAST_CLIENT_ID : program.Byte();
        const uint8_t kind = program.Byte() & (HCP_SVC_KIND_MASK | HCP_SVC_FLAG_COMPOUND);
        const uint8_t transaction = program.Byte();
        const uint8_t message = program.Byte();
        std::vector<uint8_t> tlvs = program.Bytes(program.Byte() % 40);
        std::vector<uint8_t> frame = {0x01, 0, 0, 0x80, service, client, kind, transaction, 0, message, 0,
                                      (uint8_t)tlvs.size(), 0};
        frame.insert(frame.end(), tlvs.begin(), tlvs.end());
        frame[1] = (uint8_t)((frame.size() - 1) & 0xFF);
        frame[2] = (uint8_t)((frame.size() - 1) >> 8);
        return frame;
    }

    void Step(Program& program, std::unique_ptr<kernel::DeviceFile> (&files)[kFiles], bool (&cleaned)[kFiles],
              std::vector<Sent>& sent)
    {
        const uint8_t op = program.Byte();
        const size_t slot = (op >> 4) % kFiles;
        std::unique_ptr<kernel::DeviceFile>& file = files[slot];
        // As a program can: no request on a handle after its cleanup (the handle is closed then).
        const bool usable = file != nullptr && file->IsOpen() && !cleaned[slot];
        switch (op & 0x0F) {
        case 0:   // open the main node
        case 1: { // open a service node by its number
            const ULONG process = kProcesses[(op >> 6) & 1];
            if (file == nullptr) {
                const std::u16string path = (op & 0x0F) == 0 ? MainPath()
                                                             : MainPath() + u"\\" +
                                                                   kernel::FromUtf8(std::to_string(PickService(program)));
                CallerWaits waits;
                Open(path, process, &file);
                cleaned[slot] = false;
            }
            break;
        }
        case 2:
            if (file != nullptr && file->IsOpen() && !cleaned[slot]) {
                CallerWaits waits;
                file->Cleanup();
                cleaned[slot] = true;
            }
            break;
        case 3:
            if (file != nullptr) {
                CallerWaits waits;
                file->Close();
                file.reset();
            }
            break;
        case 4: { // device control: a private code or any other
            const uint8_t pick = program.Byte();
            const ULONG code = pick == 0xFF ? program.U32() : kCodes[pick % kCodeCount];
            std::vector<uint8_t> input = program.Bytes(program.Byte() % 48);
            if (code == IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT && !input.empty() && (pick & 0x80) == 0) {
                input[0] = kServices[input[0] % kServiceCount];
            }
            const ULONG output = program.Byte() % 80;
            if (usable) {
                CallerWaits waits;
                sent.push_back({file->IoctlAsync(code, std::move(input), output), output, Kind::Control, {}});
            }
            break;
        }
        case 5: { // read
            const ULONG length = (ULONG)program.Byte() * 2;
            if (usable) {
                sent.push_back({file->ReadAsync(length), length, Kind::Read, {}});
            }
            break;
        }
        case 6: { // write: a service message with a header of its own, or raw bytes
            const uint8_t form = program.Byte();
            std::vector<uint8_t> data;
            if (form & 1) {
                std::vector<uint8_t> tlvs = program.Bytes(program.Byte() % 24);
                data = {0x00, program.Byte(), 0x00, program.Byte(), 0x00, (uint8_t)tlvs.size(), 0x00};
                data.insert(data.end(), tlvs.begin(), tlvs.end());
            } else {
                data = program.Bytes(program.Byte() % 64);
            }
            if (usable) {
                const ULONG_PTR length = data.size();
                kernel::RequestPtr write = file->WriteAsync(data);
                sent.push_back({std::move(write), length, Kind::Write, std::move(data)});
            }
            break;
        }
        case 7:   // cancel the request sent n requests ago
            if (!sent.empty()) {
                sent[sent.size() - 1 - program.Byte() % sent.size()].request->Cancel();
            }
            break;
        case 8:   // a frame from the module, for the oldest control read the driver posted
            fake_transport::DeliverResponse(transport_, ModuleFrame(program));
            break;
        case 9:   // the hang tick, served by the main thread
            ndis::CheckForHang(id_);
            Settle();
            break;
        case 10:  // move the clock (up to 2.55 s)
            kernel::AdvanceMsAndSettle((int64_t)program.Byte() * 10);
            break;
        default:  // let the threads run
            Settle();
            break;
        }
    }

    bool PoolAtRest() const
    {
        for (const auto& [tag, usage] : kernel::PoolUsage()) {
            auto base = baseline_.find(tag);
            if (usage.count > (base != baseline_.end() ? base->second.count : 0) + kTagSlack) {
                return false;
            }
        }
        return true;
    }

    // With every handle closed and the ticks past, nothing a program made is held any more: no node, kept
    // message, event or request block of its.
    void CheckPoolByTag()
    {
        for (const auto& [tag, usage] : kernel::PoolUsage()) {
            auto base = baseline_.find(tag);
            const uint64_t atRest = base != baseline_.end() ? base->second.count : 0;
            if (usage.count > atRest + kTagSlack) {
                Fail("pool left behind", kernel::TagText(tag) + ": " + std::to_string(usage.count) +
                                             " outstanding, " + std::to_string(atRest) + " at rest");
            }
        }
    }

    clock::VirtualScope clock_;
    std::unique_ptr<sim::HcpDevice> module_;
    PDRIVER_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT filterPdo_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    ndis::AdapterId id_ = 0;
    PDEVICE_OBJECT transport_ = nullptr;
    std::map<ULONG, kernel::TagUsage> baseline_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<ControlDeviceRig>().Run(data, size);
    return 0;
}
