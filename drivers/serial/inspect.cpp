// Locked and acquire reads of what a port keeps for itself (see hvser_inspect.h).
#include "hvser_datapath.h"
#include "hvser_inspect.h"
#include "usblist.h"

// Gives outside code a view of one port's counters, power state, reader and writer without
// changing any of it. Single values that other threads publish atomically are read with acquire.
// Pointers, lists and values that belong together are read under the lock that guards them, which
// is dropped before returning. A result is therefore a snapshot that may be out of date by the
// time the caller looks at it.
LONG HVSER_OpenReferences(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->OpenRefCount);
}

// HVUSB_HoldPort raises this after it gets the remove lock and HVUSB_UnholdPort lowers it before
// releasing, so 0 does not yet prove that the remove lock is free.
LONG HVSER_IrpReferences(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->IrpRefCount);
}

LONG HVSER_DispatchEntriesQueued(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->DispatchEntriesQueued);
}

// TRUE from the moment HVUSB_ArmWaitWake claims the single request until HVUSB_WaitWakeDone runs,
// so it can be TRUE while HVSER_WaitWakeRequest still returns NULL.
BOOLEAN HVSER_WaitWakeIssued(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    BOOLEAN issued = Port->WaitWakePending == 1;

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return issued;
}

// Routing the request sets 1 for its completion routine. A cancel makes it 2, the routine drops it
// to 1 and leaves the request alone, and the canceller drops it to 0 and completes it.
LONG HVSER_WaitWakeShares(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->WaitWakeShares);
}

ULONG HVSER_DevicePowerState(PHVSER_PORT_EXTENSION Port)
{
    return ReadULongAcquire(&Port->Usb.PowerIrps.DeviceState);
}

BOOLEAN HVSER_Suspended(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->Suspended) != 0;
}

BOOLEAN HVSER_IdleTimerArmed(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    // Any flag bit counts as armed.
    BOOLEAN armed = Port->Usb.Power.IdleFlags != 0;

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return armed;
}

UCHAR HVSER_IdleBusyBits(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    UCHAR bits = Port->Usb.Power.IdleBusyBits;

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return bits;
}

// NULL before the request is routed and again once a canceller or the completion routine takes it.
// The pointer carries no share, so the request may be freed after the unlock: compare it, don't
// dereference it.
PIRP HVSER_WaitWakeRequest(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    PIRP irp = Port->WaitWakeIrp;

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return irp;
}

ULONG HVSER_SystemPowerState(PHVSER_PORT_EXTENSION Port)
{
    return ReadULongAcquire(&Port->Usb.PowerIrps.SystemState);
}

BOOLEAN HVSER_SystemSleeping(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->SystemSleeping) != 0;
}

LONG HVSER_ControlOpens(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->ControlOpenCount);
}

BOOLEAN HVSER_CleanupRunning(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN running;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    running = Port->DispatchThreadFlag == 1;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return running;
}

// Addresses only: the contexts are fixed slots of the port, whatever they hold.
BOOLEAN HVSER_IsPowerContext(PHVSER_PORT_EXTENSION Port, PVOID Tag)
{
    for (ULONG i = 0; i < HVUSB_POWER_CONTEXT_COUNT; i++) {
        // Only the exact start of a slot matches; a pointer into the middle of one does not.
        if (Tag == &Port->PowerContexts[i]) {
            return TRUE;
        }
    }
    return FALSE;
}

// Written only by QUERY_CAPABILITIES on the PnP path: read once that request has completed.
DEVICE_POWER_STATE HVSER_DeviceStateFor(PHVSER_PORT_EXTENSION Port, SYSTEM_POWER_STATE State)
{
    // DeviceState has PowerSystemMaximum entries, so that value itself would already index past
    // the end.
    return State < PowerSystemMaximum ? Port->Usb.PowerIrps.Capabilities.DeviceState[State] : PowerDeviceUnspecified;
}

// The interrupt thread writes the index and its stopped flag with release (the index before it
// acknowledges a suspend, the flag once a pass); the reader writes its pause flag the same way.
UCHAR HVSER_InterruptPipeIndex(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->InterruptPipeIndex);
}

BOOLEAN HVSER_InterruptPipeStopped(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->Usb.Interrupt.PipeStopped) != 0;
}

BOOLEAN HVSER_BulkInPaused(PHVSER_PORT_EXTENSION Port)
{
    return ReadUCharAcquire(&Port->Reader.Paused) != 0;
}

USHORT HVSER_UartState(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    USHORT state;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    state = Port->UartState;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    return state;
}

UCHAR HVSER_ModemStatus(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    UCHAR status;

    KeAcquireSpinLock(&Port->WaitLock, &irql);
    status = Port->ModemStatus;
    KeReleaseSpinLock(&Port->WaitLock, irql);
    return status;
}

LONG HVSER_ReadReferences(PHVSER_PORT_EXTENSION Port)
{
    return ReadAcquire(&Port->ReadIrpRefCount);
}

BOOLEAN HVSER_ReaderRuns(PHVSER_PORT_EXTENSION Port)
{
    // The two pointers are read one after the other without a lock, so a start or stop in between
    // can show one thread and not the other.
    return ReadPointerAcquire((PVOID const volatile*)&Port->Reader.Thread) != NULL &&
           ReadPointerAcquire((PVOID const volatile*)&Port->ReadThread) != NULL;
}

ULONG HVSER_BulkInInFlight(PHVSER_PORT_EXTENSION Port)
{
    ULONG n = 0;

    // Each record is read on its own with no lock, so the sum can mix moments while requests
    // complete or are sent again.
    for (ULONG i = 0; i < Port->Reader.Count; i++) {
        n += ReadULongAcquire(&Port->Reader.Records[i].State) == HVUSB_L2_IN_FLIGHT ? 1 : 0;
    }
    return n;
}

BOOLEAN HVSER_BulkInAllHeld(PHVSER_PORT_EXTENSION Port)
{
    // With a Count of 0 the loop finds nothing to object to and the answer is TRUE.
    for (ULONG i = 0; i < Port->Reader.Count; i++) {
        if (ReadULongAcquire(&Port->Reader.Records[i].State) != HVUSB_L2_COMPLETED) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN HVSER_NoReadServed(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN none;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    // Both are tested under one hold of ReadLock, so the answer describes a single moment.
    none = Port->CurrentRead == NULL && Port->ReadQueue == NULL;
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return none;
}

// The read thread's own test for stopping intake: no read served and the ring nearly full.
BOOLEAN HVSER_IntakeStopped(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    BOOLEAN stopped;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    stopped = Port->CurrentRead == NULL && Port->ReadQueue == NULL && HVUSB_RingNearlyFull(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return stopped;
}

ULONG HVSER_RingUsed(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    ULONG used;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    used = HVUSB_RingUsed(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return used;
}

ULONG HVSER_WritesInFlight(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    ULONG n;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    n = Port->Writer.InFlightCount;
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return n;
}

ULONG HVSER_WritesQueued(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql;
    ULONG n = 0;

    KeAcquireSpinLock(&Port->WriteLock, &irql);
    // WriteLock keeps the chain still during the walk; without it a request could be unlinked
    // while its Chain is being followed.
    for (PHVUSB_IO_REQUEST r = Port->WriteQueue; r != NULL; r = r->Chain) {
        n++;
    }
    KeReleaseSpinLock(&Port->WriteLock, irql);
    return n;
}

// The request may be freed by its completion or a canceller once the lock is dropped, so the
// result serves only for a NULL test or a comparison.
PIRP HVSER_IdleRequest(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    PIRP irp = Port->Usb.Power.IdleRequest;

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return irp;
}

ULONG HVSER_PowerRequests(PHVSER_PORT_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Usb.Power);
    // The length comes from walking the list, so the lock must cover the whole call.
    ULONG n = HVUSB_ListLength(&Port->Usb.Power.PowerRequestList);

    HVUSB_UnlockPower(&Port->Usb.Power, irql);
    return n;
}
