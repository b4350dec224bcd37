// The power-request path written once over the USB record: dispatch by minor function, the completion
// routines, the device set-power in both directions and the power-up work item.
#include "irpqueue.h"
#include "usbcore.h"

#include "usbpower.h"

// Moves a power request from the dispatch thread to the lower driver and back while keeping the
// recorded device state in step. HVUSB_DispatchPower picks a route by minor function and power
// type, and the route passes the request down untouched, refuses it, or attaches a completion
// routine. On the way to a low state the record changes before the request goes down; on the way
// back to D0 it changes only in a work item, after the lower drivers have succeeded. Starting the
// next power IRP and giving back the hold belong to the end of a request's path, here or in a
// policy hook that takes the request over.
static const HVUSB_POWER_IRP_POLICY* HVUSB_PowerPolicy(PHVUSB_USB_CORE Usb) { return Usb->Policy->Power; }

static ULONG HVUSB_CurrentDeviceState(PHVUSB_USB_CORE Usb) { return ReadULongAcquire(&Usb->PowerIrps.DeviceState); }

// The release store pairs with the acquire load in HVUSB_CurrentDeviceState: a thread that reads
// the new state also sees what was written before it.
static VOID HVUSB_RecordDeviceState(PHVUSB_USB_CORE Usb, DEVICE_POWER_STATE State)
{
    WriteULongRelease(&Usb->PowerIrps.DeviceState, (ULONG)State);
}

static VOID HVUSB_ReleasePowerIrp(PHVUSB_USB_CORE Usb, PIRP Irp) { HVUSB_PowerPolicy(Usb)->Release(Usb->Context, Irp); }

SYSTEM_POWER_STATE HVUSB_SystemStateOf(PIO_STACK_LOCATION Stack)
{
    ULONG raw;

    RtlCopyMemory(&raw, &Stack->Parameters.Power.State, sizeof(raw));
    // A number beyond the enumeration collapses to PowerSystemMaximum, so 9 becomes 7, which the
    // range test in HVUSB_QuerySystemPower then refuses.
    return raw <= PowerSystemMaximum ? (SYSTEM_POWER_STATE)raw : PowerSystemMaximum;
}

DEVICE_POWER_STATE HVUSB_DeviceStateOf(PIO_STACK_LOCATION Stack)
{
    ULONG raw;

    RtlCopyMemory(&raw, &Stack->Parameters.Power.State, sizeof(raw));
    return raw <= PowerDeviceMaximum ? (DEVICE_POWER_STATE)raw : PowerDeviceMaximum;
}

VOID HVUSB_FixPowerCapabilities(PHVUSB_USB_CORE Usb)
{
    HVUSB_FixCapabilityMap(&Usb->PowerIrps.Capabilities);
}

// Match test for HVUSB_IrpQueueInsertBehind. It lets power requests overtake other requests while
// keeping their own order of arrival.
static BOOLEAN HVUSB_IsPowerIrp(PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    return (BOOLEAN)(IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER);
}

NTSTATUS HVUSB_QueuePowerIrpFirst(PHVUSB_IRP_QUEUE DispatchQueue, PIRP Irp)
{
    // With P1, R1, R2 queued, where only P1 is a power request, a new P2 gives P1, P2, R1, R2.
    return HVUSB_IrpQueueInsertBehind(DispatchQueue, Irp, HVUSB_IsPowerIrp, NULL);
}

VOID HVUSB_ResumeDeviceThreads(PHVUSB_USB_CORE Usb)
{
    HVUSB_PowerPolicy(Usb)->ResumeThreads(Usb->Context);
}

// Any IRQL up to DISPATCH_LEVEL. The hold goes back before the completion, so that a requester that sees its
// request complete finds nothing of it still held.
VOID HVUSB_FinishPowerIrp(PHVUSB_USB_CORE Usb, PIRP Irp, NTSTATUS Status)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // Has to come before the completion, while the current stack location is still this driver's
    // and the IRP still exists.
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    HVUSB_ReleasePowerIrp(Usb, Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Dispatch thread: the device the request goes down to, read before its stack location changes.
static PDEVICE_OBJECT HVUSB_PowerLowerOf(PHVUSB_USB_CORE Usb, PIRP Irp)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);

    return policy->Lower != NULL ? policy->Lower(Usb->Context, Irp) : Usb->LowerDevice;
}

static VOID HVUSB_PassDownWith(PHVUSB_USB_CORE Usb, PIRP Irp, PIO_COMPLETION_ROUTINE Routine)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLowerOf(Usb, Irp);

    // Copy first, then set the routine: the copy clears the next location's control flags, so a
    // routine set earlier would not be called.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // Registered for success, error and cancel alike, because the routine is where the hold goes
    // back and the next power IRP starts.
    IoSetCompletionRoutine(Irp, Routine, Usb, TRUE, TRUE, TRUE);
    PoCallDriver(lower, Irp);
}

NTSTATUS HVUSB_PassUnheldPowerIrpDown(PHVUSB_USB_CORE Usb, PIRP Irp)
{
    PDEVICE_OBJECT lower = HVUSB_PowerLowerOf(Usb, Irp);

    // No completion routine will run for this request, so the next power IRP is started now,
    // before the skip moves the stack location away from this driver.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(lower, Irp);
}

NTSTATUS HVUSB_PassPowerIrpDown(PHVUSB_USB_CORE Usb, PIRP Irp)
{
    const NTSTATUS status = HVUSB_PassUnheldPowerIrpDown(Usb, Irp);

    // The hold is kept across the call into the lower driver and given back only once that call
    // has returned.
    HVUSB_ReleasePowerIrp(Usb, Irp);
    return status;
}

//
// Dispatch (dispatch thread, PASSIVE_LEVEL, the request's hold taken)
//

NTSTATUS HVUSB_QuerySystemPower(PHVUSB_USB_CORE Usb, ULONG State)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);

    // The driver's refusal wins over the range test, so its own status reaches the requester even
    // for a state that is out of range.
    if (policy->MayQuerySystem != NULL) {
        NTSTATUS status = policy->MayQuerySystem(Usb->Context, (SYSTEM_POWER_STATE)State);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Both PowerSystemUnspecified (0) and the PowerSystemMaximum that stands for an out-of-range
    // number fail here.
    return (State >= PowerSystemWorking && State <= PowerSystemShutdown) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS HVUSB_NoteSystemPowerState(PHVUSB_USB_CORE Usb, ULONG State)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);

    // Stored before the hook runs, so a hook that reads the record finds the new state.
    WriteULongRelease(&Usb->PowerIrps.SystemState, State);
    if (policy->SystemStateNoted != NULL) {
        policy->SystemStateNoted(Usb->Context, (SYSTEM_POWER_STATE)State);
    }
    return STATUS_SUCCESS;
}

static VOID HVUSB_SetSystemPower(PHVUSB_USB_CORE Usb, PIRP Irp, SYSTEM_POWER_STATE State)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);

    // Runs while SystemState still holds the previous value; HVUSB_NoteSystemPowerState overwrites
    // it next.
    if (policy->SystemSetArrived != NULL) {
        policy->SystemSetArrived(Usb->Context, State);
    }
    HVUSB_NoteSystemPowerState(Usb, State);
    HVUSB_PassDownWith(Usb, Irp, HVUSB_SystemPowerIrpDone);
}

static VOID HVUSB_SetDevicePowerAndPass(PHVUSB_USB_CORE Usb, PIRP Irp, DEVICE_POWER_STATE State)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);
    // Read first, because HVUSB_SetDevicePower may skip the stack location that the Lower hook
    // looks at.
    PDEVICE_OBJECT lower = HVUSB_PowerLowerOf(Usb, Irp);

    if (policy->DeviceSetArrived != NULL) {
        policy->DeviceSetArrived(Usb->Context, State);
    }
    HVUSB_SetDevicePower(Usb, Irp, State);
    // Serves both outcomes of HVUSB_SetDevicePower: a copied location with a completion routine,
    // or a skipped one without.
    PoCallDriver(lower, Irp);
}

static VOID HVUSB_QueryPower(PHVUSB_USB_CORE Usb, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);
    NTSTATUS status = STATUS_SUCCESS;
    PIO_COMPLETION_ROUTINE routine;

    if (Stack->Parameters.Power.Type == SystemPowerState) {
        status = HVUSB_QuerySystemPower(Usb, (ULONG)HVUSB_SystemStateOf(Stack));
        routine = HVUSB_SystemPowerIrpDone;
    } else {
        if (policy->QueryDevice != NULL) {
            status = policy->QueryDevice(Usb->Context, HVUSB_DeviceStateOf(Stack));
        }
        // Shared with the set-power path; the routine checks the minor function, so a query
        // records no state.
        routine = HVUSB_DevicePowerDownDone;
    }
    if (!NT_SUCCESS(status)) {
        HVUSB_CoreTrace(Usb, 2, "power query refused: 0x%08X", (unsigned)status);
        // A refused query ends here and the lower drivers do not see it.
        HVUSB_FinishPowerIrp(Usb, Irp, status);
        return;
    }
    HVUSB_PassDownWith(Usb, Irp, routine);
}

VOID HVUSB_DispatchPower(PHVUSB_USB_CORE Usb, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);
    const BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState;
    const BOOLEAN device = stack->Parameters.Power.Type == DevicePowerState;

    PAGED_CODE();
    // Without a WaitWake hook the request falls through to the last branch and is passed down like
    // any request not served here.
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE && policy->WaitWake != NULL) {
        // Fetched before the hook, which may change the stack location while preparing the
        // request.
        PDEVICE_OBJECT lower = HVUSB_PowerLowerOf(Usb, Irp);
        policy->WaitWake(Usb->Context, Irp);
        PoCallDriver(lower, Irp);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER && system) {
        HVUSB_SetSystemPower(Usb, Irp, HVUSB_SystemStateOf(stack));
    } else if (stack->MinorFunction == IRP_MN_SET_POWER && device) {
        HVUSB_SetDevicePowerAndPass(Usb, Irp, HVUSB_DeviceStateOf(stack));
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER && (system || device)) {
        HVUSB_QueryPower(Usb, Irp, stack);
    } else {
        // Also takes set and query requests whose power type is neither system nor device.
        HVUSB_PassPowerIrpDown(Usb, Irp);
    }
}

//
// Device set-power
//

NTSTATUS HVUSB_SetDevicePower(PHVUSB_USB_CORE Usb, PIRP Irp, DEVICE_POWER_STATE State)
{
    if (State != PowerDeviceD0) {
        return HVUSB_SetDevicePowerDown(Usb, Irp, State);
    }
    // PowerDeviceD0 is 1, so a larger value means a low state that needs the power-up work. The
    // record stays low until HVUSB_PowerUpWorkItem runs, after the lower drivers have powered the
    // device.
    if (HVUSB_CurrentDeviceState(Usb) > PowerDeviceD0) {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, HVUSB_DevicePowerUpDone, Usb, TRUE, TRUE, TRUE);
        return STATUS_SUCCESS;
    }
    // The device is already up, so nothing has to happen on completion: no routine is set and the
    // request's bookkeeping ends here.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    HVUSB_ReleasePowerIrp(Usb, Irp);
    return STATUS_SUCCESS;
}

// Only a real low state halts I/O; a change between low states only records the new one. The state is set
// before the request goes down, so that nothing new starts while it is on its way.
NTSTATUS HVUSB_SetDevicePowerDown(PHVUSB_USB_CORE Usb, PIRP Irp, DEVICE_POWER_STATE State)
{
    const ULONG current = HVUSB_CurrentDeviceState(Usb);

    // D0 to D3 (1 to 4) calls LeavingD0, while D2 to D3 (3 to 4) does not, since I/O was halted
    // when the device left D0.
    if (current == PowerDeviceD0 && State >= PowerDeviceD1 && State <= PowerDeviceD3) {
        // The hook runs while the record still says D0; the new state is stored only after it
        // returns.
        HVUSB_PowerPolicy(Usb)->LeavingD0(Usb->Context, State);
    } else {
        // The enumeration is one ahead of the state's name, so PowerDeviceD3 (4) prints as D3.
        HVUSB_CoreTrace(Usb, 4, "device power D%u to D%u: nothing to halt", current - 1, (ULONG)State - 1);
    }
    HVUSB_RecordDeviceState(Usb, State);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HVUSB_DevicePowerDownDone, Usb, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

//
// Completion routines (up to DISPATCH_LEVEL)
//

NTSTATUS HVUSB_SystemPowerIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_USB_CORE usb = (PHVUSB_USB_CORE)Context;
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(usb);

    UNREFERENCED_PARAMETER(DeviceObject);
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // A routine that lets completion go on must carry the pending mark up to its own stack
    // location, or the drivers above would misjudge how the request ended.
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    // System queries arrive here as well as sets. On this path the routine neither starts the next
    // power IRP nor releases the hold, so the hook has to do both.
    if (NT_SUCCESS(Irp->IoStatus.Status) && policy->SystemDone != NULL) {
        return policy->SystemDone(usb->Context, Irp);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleasePowerIrp(usb, Irp);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_USB_CORE usb = (PHVUSB_USB_CORE)Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    // Queries share this routine and must leave both the recorded state and the reported one
    // alone.
    if (NT_SUCCESS(Irp->IoStatus.Status) && stack->MinorFunction == IRP_MN_SET_POWER) {
        PDEVICE_OBJECT reported = HVUSB_PowerPolicy(usb)->ReportArrivalDevice ? DeviceObject : usb->Self;
        HVUSB_RecordDeviceState(usb, HVUSB_DeviceStateOf(stack));
        PoSetPowerState(reported, DevicePowerState, stack->Parameters.Power.State);
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleasePowerIrp(usb, Irp);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, in the work item: D0 recorded and reported, the driver's threads resumed, then the request
// completes; its hold goes back before that.
static VOID HVUSB_PowerUpWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PHVUSB_POWER_UP_WORK work = (PHVUSB_POWER_UP_WORK)Context;
    PHVUSB_USB_CORE usb = (PHVUSB_USB_CORE)work->Extension;
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(usb);
    // Copied out because the work record is freed before the request is completed.
    PIRP irp = work->Irp;
    POWER_STATE state = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State;

    UNREFERENCED_PARAMETER(DeviceObject);
    PAGED_CODE();
    // Recorded before BackInD0 and the resume, so that a thread that wakes and checks the state
    // already finds D0.
    HVUSB_RecordDeviceState(usb, PowerDeviceD0);
    if (policy->BackInD0 != NULL) {
        policy->BackInD0(usb->Context);
    }
    PoSetPowerState(usb->Self, DevicePowerState, state);
    HVUSB_ResumeDeviceThreads(usb);
    HVUSB_FreePowerUpWork(work);
    PoStartNextPowerIrp(irp);
    policy->Resumed(usb->Context);
    HVUSB_ReleasePowerIrp(usb, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static NTSTATUS HVUSB_QueuePowerUpWork(PHVUSB_USB_CORE Usb, PIRP Irp)
{
    const HVUSB_POWER_IRP_POLICY* policy = HVUSB_PowerPolicy(Usb);
    PDEVICE_OBJECT owner = policy->WorkOwner != NULL ? policy->WorkOwner(Usb->Context) : Usb->Self;

    return HVUSB_QueuePowerUpWorkItem(owner, Usb, Irp, HVUSB_PowerUpWorkItem, policy->WorkTag);
}

// The passive-level part of a power-up goes to a work item; without one the request completes with the
// lower drivers' status and the device state stays as it was.
NTSTATUS HVUSB_DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PHVUSB_USB_CORE usb = (PHVUSB_USB_CORE)Context;

    UNREFERENCED_PARAMETER(DeviceObject);
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // Done before the work item is queued, since from then on the request belongs to that item.
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status) && HVUSB_QueuePowerUpWork(usb, Irp) == STATUS_PENDING) {
        // Stops the completion here until the work item calls IoCompleteRequest. Irp must not be
        // touched after a successful queueing, as the item may already have finished it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(Irp);
    HVUSB_ReleasePowerIrp(usb, Irp);
    return STATUS_SUCCESS;
}
