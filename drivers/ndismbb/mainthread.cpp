// The adapter's main thread (D0 return, stop, transmit, connection up, check-for-hang) and the thread
// start and stop helpers that the main thread and the worker share.
#include "mp_adapter.h"
#include "oids.h"
#include "usbthread.h"

void MPSleep(LONGLONG relative100ns)
{
    KEVENT never;
    LARGE_INTEGER timeout;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    timeout.QuadPart = relative100ns;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
}

BOOLEAN MPKickWorker(PMP_ADAPTER adapter)
{
    KeSetEvent(&adapter->WorkerKick, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOLEAN MPCheckForHangEx(NDIS_HANDLE context)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    KeSetEvent(&adapter->MainEvents[MpMainEventCheckForHang], IO_NO_INCREMENT, FALSE);
    return FALSE;
}

// Creator side of a thread start (HVUSB_StartThread). A thread that cannot run reports its status through
// StartStatus before it sets Started, and the creator then waits for it to end.
NTSTATUS MPStartThread(PMP_ADAPTER adapter, MP_THREAD* thread, PKSTART_ROUTINE routine)
{
    PAGED_CODE();
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_ThreadKept(&thread->Object, &thread->Handle)) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&thread->Started);
    thread->StartStatus = STATUS_PENDING;
    return HVUSB_StartThread(routine, adapter, &thread->Started, &thread->Stopped, &thread->StartStatus,
                             &thread->Object, &thread->Handle);
}

// One real stop at a time; every later caller waits until that stop has finished.
NTSTATUS MPStopThread(MP_THREAD* thread)
{
    PAGED_CODE();
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&thread->StopInProgress) > 1) {
        KeWaitForSingleObject(&thread->StopDone, Executive, KernelMode, FALSE, NULL);
        InterlockedDecrement(&thread->StopInProgress);
        return STATUS_SUCCESS;
    }
    if (HVUSB_ThreadKept(&thread->Object, &thread->Handle)) {
        KeClearEvent(&thread->Stopped);
        HVUSB_StopThread(&thread->Stop, &thread->Object, &thread->Handle, &thread->Stopped);
        KeClearEvent(&thread->Stopped);
    }
    // The waiters may free the thread's record as soon as StopDone is set: nothing of it is touched after.
    InterlockedDecrement(&thread->StopInProgress);
    KeSetEvent(&thread->StopDone, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS MPStartMainThread(PMP_ADAPTER adapter) { return MPStartThread(adapter, &adapter->Main, MPMainThread); }

NTSTATUS MPStopThreads(PMP_ADAPTER adapter)
{
    PAGED_CODE();
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = MPStopThread(&adapter->Main);
    NTSTATUS workerStatus = MPStopWorkerThread(adapter);
    return NT_SUCCESS(status) ? workerStatus : status;
}

void MPIndicateContextState(PMP_ADAPTER adapter, ULONG activationState)
{
    NDIS_WWAN_CONTEXT_STATE state;
    RtlZeroMemory(&state, sizeof(state));
    state.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    state.Header.Revision = NDIS_WWAN_CONTEXT_STATE_REVISION_1;
    state.Header.Size = sizeof(NDIS_WWAN_CONTEXT_STATE);
    state.uStatus = WWAN_STATUS_SUCCESS;
    state.ContextState.uNwError = 0;
    state.ContextState.ConnectionId = adapter->ConnectionId;
    state.ContextState.ActivationState = (WWAN_ACTIVATION_STATE)activationState;
    state.ContextState.VoiceCallState = WwanVoiceCallStateNone;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_WWAN_CONTEXT_STATE, &state, sizeof(state));
}

static void MPIndicateLinkUp(PMP_ADAPTER adapter)
{
    NDIS_LINK_STATE link;
    RtlZeroMemory(&link, sizeof(link));
    link.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    link.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    link.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    link.MediaConnectState = MediaConnectStateConnected;
    link.MediaDuplexState = MediaDuplexStateUnknown;
    link.XmitLinkSpeed = adapter->MaxTransmitRate;
    link.RcvLinkSpeed = adapter->MaxReceiveRate;
    link.PauseFunctions = NdisPauseFunctionsUnknown;
    link.AutoNegotiationFlags =
        NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED | NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED;
    MPIndicateStatus(adapter->AdapterHandle, NDIS_STATUS_LINK_STATE, &link, sizeof(link));
}

static ULONG MPConnectedReports(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    ULONG reports = adapter->ConnectedReports;
    NdisReleaseSpinLock(&adapter->ControlLock);
    return reports;
}

// Reports the context activated and the link up unless the session ended meanwhile, or a later "connected"
// report came, whose own connected work reports its session. The reports go out without the control lock (an
// overlying driver may answer them with an OID whose set-up takes it); a drop that came while they went out
// may have had its own reports overtaken, so they are made again after ours. FALSE: not reported, the media
// left (or reported again) disconnected.
static BOOLEAN MPReportConnectionUp(PMP_ADAPTER adapter, ULONG reports)
{
    BOOLEAN current;
    NdisAcquireSpinLock(&adapter->ControlLock);
    current = (BOOLEAN)(adapter->ConnectionEnded == 0 && adapter->ConnectedReports == reports);
    WriteRelease(current ? (volatile LONG*)&adapter->ConnectState : (volatile LONG*)&adapter->Disconnected, 1);
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (!current) {
        return FALSE;
    }
    InterlockedExchange(&adapter->Hcp.LateSessionUnreported, 0);
    MPIndicateContextState(adapter, WwanActivationStateActivated);
    MPIndicateLinkUp(adapter);
    NdisAcquireSpinLock(&adapter->ControlLock);
    BOOLEAN ended = (BOOLEAN)(adapter->ConnectionEnded != 0);
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (ended) {
        MPIndicateContextState(adapter, WwanActivationStateDeactivated);
        MPIndicateLinkDown(adapter);
    }
    return (BOOLEAN)!ended;
}

// Main thread: the interface rows and IP settings of a session the module has ended go before anything of a
// later session is asked for or programmed (its end and the next "connected" may both be waiting).
static void MPForgetEndedSession(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    ULONG ended = adapter->SessionsEnded;
    NdisReleaseSpinLock(&adapter->ControlLock);
    if (ended == adapter->SessionsEndedSeen) {
        return;
    }
    adapter->SessionsEndedSeen = ended;
    MPUnconfigureIpInterface(adapter);
    HCP_ClearIpSettings(adapter);
}

static void MPConnectionUp(PMP_ADAPTER adapter)
{
    KeClearEvent(&adapter->MainEvents[MpMainEventConnected]);
    ULONG reports = MPConnectedReports(adapter);
    MPForgetEndedSession(adapter);
    if (adapter->RawIp) {
        NTSTATUS status = HCP_WdsGetCurrentSettingsSync(adapter);
        HVUSB_SetIpOnlyHeader(adapter->TransportDevice);
        if (!NT_SUCCESS(status)) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "current settings failed: connection not reported");
            HCP_EndUnreportedLateSession(adapter);
            return;
        }
    }
    MPWriteDnsServers(adapter);
    WriteRelease((volatile LONG*)&adapter->Disconnected, 0);
    MPKickWorker(adapter);
    HVUSB_PauseReads(adapter->TransportDevice, TRUE);
    MPSleep(-5 * 10000);
    if (!MPReportConnectionUp(adapter, reports)) {
        HVUSB_PauseReads(adapter->TransportDevice, FALSE);   // the drop's pause may have come before ours
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "session ended during the connected work: not reported");
        return;
    }
    HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_GET_CHANNEL_RATES, NULL, 1);
    HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_GET_DATA_BEARER, NULL, 1);
    MPConfigureIpInterface(adapter);
}

// The D0 pass runs on the worker: the main thread asks for it and waits, so frames are only ever routed
// there, one at a time.
static BOOLEAN MPOnD0(PMP_ADAPTER adapter)
{
    KeClearEvent(&adapter->MainEvents[MpMainEventD0]);
    MPRunWorkerPassAndWait(adapter, MP_WORKER_PASS_TIMEOUT_MS);
    MPInitializeHcp(adapter);
    return TRUE;
}

// The adapter goes: nothing of a session stays on its interface.
static BOOLEAN MPOnStop(PMP_ADAPTER adapter)
{
    KeClearEvent(&adapter->Main.Stop);
    MPProcessSendQueue(adapter);
    MPUnconfigureIpInterface(adapter);
    return FALSE;
}

static BOOLEAN MPOnTransmit(PMP_ADAPTER adapter)
{
    InterlockedIncrement(&adapter->TransmitPasses);
    KeClearEvent(&adapter->MainEvents[MpMainEventTransmit]);
    MPProcessSendQueue(adapter);
    return TRUE;
}

static BOOLEAN MPOnConnected(PMP_ADAPTER adapter)
{
    MPConnectionUp(adapter);
    return TRUE;
}

// The tick also wakes the worker, which gives back the credits of sends left unanswered too long and
// retries control reads after a back-off.
static BOOLEAN MPOnCheckForHang(PMP_ADAPTER adapter)
{
    KeClearEvent(&adapter->MainEvents[MpMainEventCheckForHang]);
    MPIOCReleaseClosedClients(adapter);
    MPKickWorker(adapter);
    return TRUE;
}

static BOOLEAN MPOnSessionEnded(PMP_ADAPTER adapter)
{
    KeClearEvent(&adapter->MainEvents[MpMainEventSessionEnded]);
    MPForgetEndedSession(adapter);
    return TRUE;
}

typedef BOOLEAN (*MP_MAIN_ACTION)(PMP_ADAPTER adapter);
static const MP_MAIN_ACTION gMainActions[MpMainEventCount] = {MPOnD0, MPOnStop, MPOnTransmit, MPOnConnected,
                                                              MPOnCheckForHang, MPOnSessionEnded};

static void MPMainThreadFail(MP_THREAD* thread, NTSTATUS status)
{
    thread->StartStatus = status;
    KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
}

// A record left pending after a transmit pass waits for a change that the changer reports with the transmit
// event (its last write in flight completing, the sleep ending), so the list is not looked at before a wait:
// a waiting record would set the event again at once and keep the thread running until the change.
static void MPMainLoop(PMP_ADAPTER adapter, PKWAIT_BLOCK waitBlocks)
{
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(MpMainEventCount, adapter->MainWaitArray, WaitAny, Executive,
                                                   KernelMode, FALSE, NULL, waitBlocks);
        ULONG index = (ULONG)(status - STATUS_WAIT_0);
        if (index >= MpMainEventCount) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "main thread: unexpected wait result 0x%08X", status);
            continue;
        }
        if (!gMainActions[index](adapter)) {
            return;
        }
    }
}

void MPMainThread(PVOID context)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    MP_THREAD* thread = &adapter->Main;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        MPMainThreadFail(thread, STATUS_UNSUCCESSFUL);
        return;
    }
    PKWAIT_BLOCK waitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * MpMainEventCount, MP_TAG_GENERAL);
    if (waitBlocks == NULL) {
        MPMainThreadFail(thread, STATUS_NO_MEMORY);
        return;
    }
    if (!NT_SUCCESS(MPStartWorkerThread(adapter))) {
        ExFreePoolWithTag(waitBlocks, MP_TAG_GENERAL);
        MPMainThreadFail(thread, STATUS_UNSUCCESSFUL);
        return;
    }
    KeClearEvent(&thread->Stop);
    KeClearEvent(&thread->Stopped);
    KeClearEvent(&adapter->MainEvents[MpMainEventD0]);
    thread->StartStatus = STATUS_SUCCESS;
    KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
    MPMainLoop(adapter, waitBlocks);
    ExFreePoolWithTag(waitBlocks, MP_TAG_GENERAL);
    KeSetEvent(&thread->Stopped, IO_NO_INCREMENT, FALSE);
}
