// The four adapter timers and the arming rule. Every armed timer holds one reference on the adapter's
// remove lock; its routine or a successful cancel gives it back. The routines decide what to send under
// the control lock and send after releasing it, so no adapter lock is ever held across HCP_SendRequest.
#include "mp_adapter.h"

#define MP_TIMER_BIT(kind) (1u << (kind))

BOOLEAN MPArmTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind, ULONG milliseconds)
{
    if ((ReadNoFence(&adapter->Flags) & (MP_FLAG_HALTING | MP_FLAG_SURPRISE_REMOVED)) != 0) {
        return FALSE;
    }
    if ((adapter->TimerArmedMask & MP_TIMER_BIT(kind)) != 0) {
        return TRUE;
    }
    if (!NT_SUCCESS(IoAcquireRemoveLock(adapter->RemoveLock, NULL))) {
        return FALSE;
    }
    adapter->TimerArmedMask |= MP_TIMER_BIT(kind);
    InterlockedIncrement(&adapter->ArmedTimers);
    switch (kind) {
    case MpTimerConnectDelay:
        adapter->ConnectDelayArmed = 1;
        break;
    case MpTimerSignalPoll:
        WriteNoFence(&adapter->PollIntervalMs, (LONG)milliseconds);
        break;
    case MpTimerSmsSetup:
        adapter->SmsPeriodMs = milliseconds;
        break;
    default:
        break;
    }
    NdisSetTimer(&adapter->Timers[kind], milliseconds);
    return TRUE;
}

// Gives back the hold of one arming; the remove lock goes last because its release may let the adapter go.
static void MPDisarmed(PMP_ADAPTER adapter)
{
    InterlockedDecrement(&adapter->ArmedTimers);
    IoReleaseRemoveLock(adapter->RemoveLock, NULL);
}

ULONG MPCancelTimersLocked(PMP_ADAPTER adapter, BOOLEAN includeConnectDelay)
{
    ULONG cancelled = 0;
    WriteNoFence(&adapter->PollIntervalMs, 0);
    for (ULONG kind = 0; kind < MpTimerCount; kind++) {
        BOOLEAN wasQueued = FALSE;
        if (kind == MpTimerConnectDelay && !includeConnectDelay) {
            continue;
        }
        if ((adapter->TimerArmedMask & MP_TIMER_BIT(kind)) == 0) {
            continue;
        }
        NdisCancelTimer(&adapter->Timers[kind], &wasQueued);
        if (wasQueued) {
            adapter->TimerArmedMask &= ~MP_TIMER_BIT(kind);
            if (kind == MpTimerConnectDelay) {
                adapter->ConnectDelayArmed = 0;
            }
            cancelled++;
            MPDisarmed(adapter);
        }
    }
    return cancelled;
}

BOOLEAN MPCancelTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind)
{
    BOOLEAN wasQueued = FALSE;
    if ((adapter->TimerArmedMask & MP_TIMER_BIT(kind)) == 0) {
        return FALSE;
    }
    NdisCancelTimer(&adapter->Timers[kind], &wasQueued);
    if (wasQueued) {
        adapter->TimerArmedMask &= ~MP_TIMER_BIT(kind);
        MPDisarmed(adapter);
    }
    return wasQueued;
}

BOOLEAN MPRearmTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind, ULONG milliseconds)
{
    if ((adapter->TimerArmedMask & MP_TIMER_BIT(kind)) == 0) {
        return MPArmTimerLocked(adapter, kind, milliseconds);
    }
    NdisSetTimer(&adapter->Timers[kind], milliseconds);   // replaces the pending expiry; the hold stays
    return TRUE;
}

void MPWaitConnectDelayRoutine(PMP_ADAPTER adapter)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)adapter->ReconfigDelayMs * 10000;
    KeWaitForSingleObject(&adapter->TimerDoneEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&adapter->TimerDoneEvent);
}

// Halt's cancellation. A connect delay whose routine is already running is awaited outside the lock,
// because that routine needs the control lock itself.
void MPCancelAllTimers(PMP_ADAPTER adapter)
{
    BOOLEAN waitForRoutine = FALSE;
    NdisAcquireSpinLock(&adapter->ControlLock);
    MPCancelTimersLocked(adapter, FALSE);
    if (adapter->ConnectDelayArmed) {
        BOOLEAN wasQueued = FALSE;
        NdisCancelTimer(&adapter->Timers[MpTimerConnectDelay], &wasQueued);
        if (wasQueued) {
            adapter->TimerArmedMask &= ~MP_TIMER_BIT(MpTimerConnectDelay);
            adapter->ConnectDelayArmed = 0;
            MPDisarmed(adapter);
        } else {
            waitForRoutine = TRUE;
        }
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (waitForRoutine) {
        MPWaitConnectDelayRoutine(adapter);
    }
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->ConnectDelayArmed = 0;
    NdisReleaseSpinLock(&adapter->ControlLock);
}

void MPReconfigTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    NdisDprAcquireSpinLock(&adapter->ControlLock);
    adapter->ConnectionEnded = 0;
    adapter->ConnectedReports++;
    KeSetEvent(&adapter->MainEvents[MpMainEventConnected], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&adapter->TimerDoneEvent, IO_NO_INCREMENT, FALSE);
    adapter->ConnectDelayArmed = 0;
    adapter->TimerArmedMask &= ~MP_TIMER_BIT(MpTimerConnectDelay);
    NdisDprReleaseSpinLock(&adapter->ControlLock);
    MPDisarmed(adapter);
}

// Re-arms with a fresh hold for the new arming; this run's own hold is given back after it has sent.
void MPSignalPollTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    BOOLEAN poll;
    NdisDprAcquireSpinLock(&adapter->ControlLock);
    poll = (BOOLEAN)(ReadAcquire(&adapter->RadioState) == 2);   // the worker writes it with release
    adapter->TimerArmedMask &= ~MP_TIMER_BIT(MpTimerSignalPoll);
    LONG interval = adapter->PollIntervalMs;
    if (interval > 0) {
        MPArmTimerLocked(adapter, MpTimerSignalPoll, (ULONG)interval);
    }
    NdisDprReleaseSpinLock(&adapter->ControlLock);
    // One poll waits at most: a silent device would otherwise find one more queued every interval.
    if (poll && !MPQueueHoldsRequest(adapter, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH)) {
        HCP_SendRequest(adapter, NULL, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH, NULL, 1);
    }
    MPDisarmed(adapter);
}

void MPSmsSetupTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    BOOLEAN haveSmsc;
    NdisDprAcquireSpinLock(&adapter->ControlLock);
    haveSmsc = (BOOLEAN)(adapter->SmscAddress[0] != '\0');
    adapter->SmsTryCount++;
    adapter->SmsPeriodMs = 0;
    adapter->TimerArmedMask &= ~MP_TIMER_BIT(MpTimerSmsSetup);
    NdisDprReleaseSpinLock(&adapter->ControlLock);
    HCP_SendRequest(adapter, NULL, HCP_SVC_DMS, HCP_DMS_GET_IMSI, NULL, 1);
    if (haveSmsc) {
        HCP_SendRequest(adapter, NULL, HCP_SVC_WMS, HCP_WMS_GET_STORAGE_MAX_SIZE, HCP_WmsStorageMaxSizeTlvs, 1);
    } else {
        HCP_SendRequest(adapter, NULL, HCP_SVC_WMS, HCP_WMS_GET_SMSC_ADDRESS, NULL, 1);
    }
    MPDisarmed(adapter);
}

// Only tells the worker: the slot belongs to the worker, which re-asks the serving system on it.
void MPRegisterGuardTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    NdisDprAcquireSpinLock(&adapter->ControlLock);
    adapter->TimerArmedMask &= ~MP_TIMER_BIT(MpTimerRegisterGuard);
    if (adapter->GuardSlot != NULL) {
        WriteNoFence((volatile LONG*)&adapter->GuardFired, 1);
    }
    NdisDprReleaseSpinLock(&adapter->ControlLock);
    MPKickWorker(adapter);
    MPDisarmed(adapter);
}

void MPForgetGuardSlot(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->GuardSlot = NULL;
    WriteNoFence((volatile LONG*)&adapter->GuardFired, 0);
    MPCancelTimerLocked(adapter, MpTimerRegisterGuard);
    NdisReleaseSpinLock(&adapter->ControlLock);
}
