// The kernel half of the position scene's road: the module, the filter and the network driver's adapter.
#include "road_kernel.h"

#include <chrono>

#include "flt.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_codec.h"
#include "kelo/sim/hcp_device.h"
#include "kelo/sim/hcp_device_endpoint.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "mp_adapter.h"

namespace kelo::demo {
namespace {

// Start stores this as the adapter's NetCfgInstanceId and AdapterGuid hands it to the user-mode
// half, which ends its adapter path with it. Both halves must use the same value.
constexpr char16_t kAdapterGuid[] = u"{5B33AC9D-1732-46D8-8861-317000000001}";

// Lets the stand-in's threads run until `done` holds, at most 30 s of real time (a Settle returns at once
// when the stand-in is at rest, so a count of them would bound nothing).
template <class Done>
bool SettleUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so one that comes true during the last Settle
    // still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        kernel::Settle(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives a readable name to the two requests the scene expects. PositionRequests prints the number
// beside it, so a request under the general name can still be told apart.
const char* PositionMessageName(uint16_t id)
{
    switch (id) {
    case 0x0001:
        return "Set Event Report";
    case 0x0031:
        return "Set Service Auto-Tracking State";
    default:
        return "position-service request";
    }
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Room for the longest piece: a space, two hex digits and the terminating null. The bytes 01
    // and 0A become "01 0A", and an empty vector gives an empty string.
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

} // namespace

// Members are destroyed in reverse order, so the endpoint goes before the HCP device it was built
// on, and both go before the module and the bus. Keep that order when adding members.
struct RoadKernel::sState {
    usb::Bus bus;
    sim::Module module;
    sim::NetworkFunction* function = nullptr;
    std::unique_ptr<sim::HcpDevice> hcp;
    std::unique_ptr<sim::HcpDeviceEndpoint> endpoint;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT filter = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    // Zero means there is no adapter to halt.
    ndis::AdapterId id = 0;
};

RoadKernel::RoadKernel() : state_(std::make_unique<sState>()) {}

// The order of the adapter's removal: halted, its stack removed, the network driver and then the filter
// unloaded, and only then the module's function loses its HCP device.
RoadKernel::~RoadKernel()
{
    // Start can stop at any step, so each step is undone only if its handle was set.
    sState& s = *state_;
    if (s.id != 0) {
        ndis::HaltAdapter(s.id);
    }
    if (s.pdo != nullptr) {
        kernel::RemoveDevice(s.pdo);
    }
    if (s.driver != nullptr) {
        kernel::UnloadDriver(s.driver);
    }
    if (s.filter != nullptr) {
        kernel::UnloadDriver(s.filter);
    }
    if (s.function != nullptr) {
        s.function->AttachHcp(nullptr);
    }
}

std::string RoadKernel::AdapterGuid() const
{
    // std::end of the array lies past the terminating null, hence the minus one. Narrowing each
    // char16_t to char loses nothing because the GUID text is plain ASCII.
    return std::string(std::begin(kAdapterGuid), std::end(kAdapterGuid) - 1);
}

bool RoadKernel::Start(FILE* out)
{
    sState& s = *state_;
    ndis::Reset();
    s.function = &s.module.AddNetwork({});
    s.hcp = std::make_unique<sim::HcpDevice>();
    s.endpoint = std::make_unique<sim::HcpDeviceEndpoint>(*s.hcp);
    // The HCP device is attached to the function before the bus makes a PDO for it, so the
    // function is complete before any driver sees it.
    s.function->AttachHcp(s.endpoint.get());
    kernel::PdoSpec spec;
    spec.className = u"Net";
    spec.instanceId = u"USB\\VID_1234&PID_5678&MI_00\\7&1A2B3C4D&0&0000";
    s.pdo = s.bus.AddFunction(s.function, spec);
    // The registry value is in place before either driver is loaded and before the adapter is
    // initialised.
    kernel::RegSetString(kernel::DriverKeyPath(s.pdo), u"NetCfgInstanceId", kAdapterGuid);
    // The filter is loaded and added to the PDO's stack before the network driver is loaded and
    // its adapter initialised. Each step runs only if the one before succeeded, so `status` keeps
    // the first failure for the message below.
    NTSTATUS status = kernel::LoadDriver(u"kelofilter", FltDriverEntry, &s.filter);
    if (NT_SUCCESS(status)) {
        status = kernel::AddDevice(s.filter, s.pdo);
    }
    if (NT_SUCCESS(status)) {
        status = kernel::LoadDriver(u"kelondis", DriverEntry, &s.driver);
    }
    if (!NT_SUCCESS(status)) {
        std::fprintf(out, "kernel: the filter or the network driver did not load (0x%08X)\n", (unsigned)status);
        return false;
    }
    std::fprintf(out, "kernel: control-device filter attached in the adapter's stack, network driver loaded\n");
    if (ndis::InitializeAdapter(s.pdo, &s.id) != NDIS_STATUS_SUCCESS) {
        // Resets the id after a failed initialisation so that the destructor does not halt an
        // adapter that never came up.
        s.id = 0;
        std::fprintf(out, "kernel: the adapter did not come up\n");
        return false;
    }
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(s.id);
    const bool registered = SettleUntil([&] {
        for (PDEVICE_OBJECT d = s.filter->DeviceObject; d != nullptr; d = d->NextDevice) {
            if (((PFLT_CONTROL_DEVICE_EXTENSION)d->DeviceExtension)->Kind == FLT_KIND_CONTROL) {
                return true;
            }
        }
        return false;
    });
    std::fprintf(out, "adapter %s: up over the USB transport; its control device %s\n", adapter->Name,
                 registered ? "registered through the filter" : "NOT registered");
    return registered;
}

bool RoadKernel::WaitReportingOn()
{
    // Both settings must have reached the module; one alone keeps the wait going until it times
    // out and gives false.
    return SettleUntil([&] {
        const auto status = state_->hcp->Status();
        return !status.nmeaReports.empty() && !status.autoTracking.empty();
    });
}

// Goes through what the module received and keeps the position service's commands in their order
// there. A command with TLV 0x10 holding the byte 01 gives "Set Event Report (0x0001), TLV 0x10 =
// 01"; one without TLVs gives just the name and number.
std::vector<std::string> RoadKernel::PositionRequests() const
{
    std::vector<std::string> lines;
    for (const auto& command : state_->hcp->Received()) {
        if (command.frame.service != sim::hcp::kServicePds) {
            continue;
        }
        char head[80];
        std::snprintf(head, sizeof head, "%s (0x%04X)", PositionMessageName(command.frame.messageId),
                      command.frame.messageId);
        std::string line = head;
        for (const auto& tlv : command.frame.tlvs) {
            char type[24];
            std::snprintf(type, sizeof type, ", TLV 0x%02X = ", tlv.type);
            line += type + Hex(tlv.value);
        }
        lines.push_back(line);
    }
    return lines;
}

size_t RoadKernel::PushNmea(const std::string& sentence) { return state_->hcp->PushNmea(sentence); }

} // namespace kelo::demo
