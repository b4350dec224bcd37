// The stand-in's power manager: driver-issued power IRPs (PoRequestPowerIrp), the record of PoSetPowerState,
// the configurable WDM version, and the test side that sends system and device power requests.
#include <deque>
#include <mutex>

#include "internal.h"
#include "request.h"

namespace {

// Guards all the state below. It is not recursive and PoRequestPowerIrp takes it, so IRPs are sent
// only after it has been released.
std::mutex gPowerLock;
UCHAR gWdmMajor = 6;
UCHAR gWdmMinor = 0xFF;  // every 6.x version answers TRUE until a test says otherwise
std::vector<kelo::kernel::PowerStateCall> gPowerStateCalls;
std::vector<kelo::kernel::PowerIrpCall> gPowerIrpCalls;
// Requests still to be refused: a positive number counts down, and a negative one refuses without
// end.
int64_t gPoRequestFailures = 0;

// Driver-issued power IRPs made but not yet sent (HoldRequestedPowerIrps), oldest first.
struct HeldPowerIrp {
    PDEVICE_OBJECT top;
    PIRP irp;
    kelo::kernel::PowerIrpCall call;
};
bool gHoldRequested = false;
std::deque<HeldPowerIrp> gHeldPowerIrps;

// Takes over the caller's reference on top and drops it once IoCallDriver has returned, so the
// device object stays valid while the job waits. Both pointers are captured by value because this
// frame may be gone by then.
void SendRequested(PDEVICE_OBJECT top, PIRP irp)
{
    kelo::kernel::detail::QueueJob([top, irp] {
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
    });
}

} // namespace

namespace kelo::kernel::detail {

void ResetPower()
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    gWdmMajor = 6;
    gWdmMinor = 0xFF;
    gPowerStateCalls.clear();
    gPowerIrpCalls.clear();
    gPoRequestFailures = 0;
    gHoldRequested = false;
    if (!gHeldPowerIrps.empty()) {
        // Their devices may be gone: the IRPs are forgotten with the rest of the test's IRPs.
        Report(Check::PowerRule, Format("Reset with %zu requested power IRP(s) still held, never sent",
                                        gHeldPowerIrps.size()));
        gHeldPowerIrps.clear();
    }
}

} // namespace kelo::kernel::detail

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    // A different major version decides alone, and the minor counts only when the majors match.
    // With 6 and 0xFF set, 5.9 and 6.3 are available but 10.0 is not.
    if (MajorVersion != gWdmMajor) {
        return MajorVersion < gWdmMajor ? TRUE : FALSE;
    }
    return MinorVersion <= gWdmMinor ? TRUE : FALSE;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    POWER_STATE previous;
    // The answer for a device and type with no earlier call.
    previous.DeviceState = PowerDeviceUnspecified;
    // The log doubles as the current state: searched from the newest entry, the first match of
    // device and type is the previous state. System and device states are thus tracked apart. The
    // new call is appended after the search, or it would find itself.
    for (auto it = gPowerStateCalls.rbegin(); it != gPowerStateCalls.rend(); ++it) {
        if (it->device == DeviceObject && it->type == Type) {
            previous = it->state;
            break;
        }
    }
    gPowerStateCalls.push_back(kelo::kernel::PowerStateCall{DeviceObject, Type, State});
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    {
        std::lock_guard<std::mutex> guard(gPowerLock);
        // Logged before any check, so PowerIrpCalls also lists requests that are then refused or
        // rejected.
        gPowerIrpCalls.push_back(kelo::kernel::PowerIrpCall{DeviceObject, MinorFunction, PowerState});
        // An injected refusal comes before the check of the minor function, so even an invalid
        // request uses one up.
        if (gPoRequestFailures != 0) {
            if (gPoRequestFailures > 0) {
                gPoRequestFailures--;
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE && MinorFunction != IRP_MN_POWER_SEQUENCE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // Requests enter at the top of the device stack, whichever device asked. The reference taken
    // here travels with the IRP, through the held list if need be, until SendRequested drops it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = kelo::kernel::detail::AllocateIrpInternal(top->StackSize);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // A wait-wake IRP carries a system state in its own parameter block. The other requests are
    // always marked as device power here; system power comes from the test side.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
    }
    // The status the requester sees if no driver on the way sets another one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    kelo::kernel::detail::FinalCompletion final;
    final.major = IRP_MJ_POWER;
    // As on the platform, the IRP is freed once the callback has run.
    final.onFinal = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
        // A copy on the stack, so the callback does not get a pointer into the IRP itself.
        IO_STATUS_BLOCK io = done->IoStatus;
        if (CompletionFunction != nullptr) {
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &io);
        }
        kelo::kernel::detail::FreeIrpInternal(done);
    };
    // Must be in place before the IRP is sent, because it may complete, and be freed, at any time
    // after that.
    kelo::kernel::detail::SetFinalCompletion(irp, std::move(final));
    // Handed out before the send for the same reason: the caller's variable is set by the time the
    // callback can run.
    if (Irp != nullptr) {
        *Irp = irp;
    }
    {
        std::lock_guard<std::mutex> guard(gPowerLock);
        if (gHoldRequested) {
            gHeldPowerIrps.push_back(HeldPowerIrp{top, irp, kelo::kernel::PowerIrpCall{DeviceObject, MinorFunction,
                                                                                       PowerState}});
            // The driver gets the same answer as for a sent request and cannot tell that its IRP
            // is being held.
            return STATUS_PENDING;
        }
    }
    SendRequested(top, irp);
    return STATUS_PENDING;
}

namespace kelo::kernel {

void SetWdmVersion(UCHAR major, UCHAR minor)
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    gWdmMajor = major;
    gWdmMinor = minor;
}

std::vector<PowerStateCall> PowerStateCalls()
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    return gPowerStateCalls;
}

std::vector<PowerIrpCall> PowerIrpCalls()
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    return gPowerIrpCalls;
}

void HoldRequestedPowerIrps(bool hold)
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    // Switching this off affects new requests only. IRPs already held stay in the list until
    // SendHeldPowerIrp picks them.
    gHoldRequested = hold;
}

std::vector<PowerIrpCall> HeldPowerIrps()
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    std::vector<PowerIrpCall> held;
    for (const HeldPowerIrp& h : gHeldPowerIrps) {
        // The position in this list is the index that SendHeldPowerIrp expects.
        held.push_back(h.call);
    }
    return held;
}

bool SendHeldPowerIrp(size_t index)
{
    HeldPowerIrp chosen{};
    {
        std::lock_guard<std::mutex> guard(gPowerLock);
        if (index >= gHeldPowerIrps.size()) {
            return false;
        }
        chosen = gHeldPowerIrps[index];
        // Later entries move up by one: with three held, sending index 0 makes the old index 1 the
        // new 0. Any index may be chosen, so requests can be sent out of order.
        gHeldPowerIrps.erase(gHeldPowerIrps.begin() + (std::ptrdiff_t)index);
    }
    SendRequested(chosen.top, chosen.irp);
    return true;
}

void PoFailRequests(int64_t count)
{
    std::lock_guard<std::mutex> guard(gPowerLock);
    gPoRequestFailures = count;
}

RequestPtr SendPowerAsync(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    // The reference keeps the top device alive until the request has been handed to the worker,
    // and is dropped right after that.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    auto request = detail::NewRequest(top, IRP_MJ_POWER, false, 0);
    PIRP irp = request->State()->irp;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
        // The caller chooses the type here, so this path can send system power, which
        // PoRequestPowerIrp does not.
        stack->Parameters.Power.Type = type;
        stack->Parameters.Power.State = state;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    detail::SendOnWorker(top, request);
    ObDereferenceObject(top);
    return request;
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    RequestPtr request = SendPowerAsync(pdo, minor, type, state);
    // After 20 seconds the caller gets STATUS_IO_TIMEOUT and a report. The IRP is not cancelled
    // here, so a driver may still complete it later.
    if (!request->Wait(std::chrono::seconds(20))) {
        detail::Report(Check::Other, detail::Format("power request (minor 0x%x) to %p not completed within 20 s", minor,
                                                    (void*)pdo));
        return STATUS_IO_TIMEOUT;
    }
    return request->Status();
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state)
{
    POWER_STATE s;
    // POWER_STATE is a union, so the member that is set must match the type passed along:
    // SystemState here, DeviceState in SendDevicePower.
    s.SystemState = state;
    return SendPower(pdo, minor, SystemPowerState, s);
}

NTSTATUS SendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state)
{
    POWER_STATE s;
    s.DeviceState = state;
    return SendPower(pdo, minor, DevicePowerState, s);
}

} // namespace kelo::kernel
