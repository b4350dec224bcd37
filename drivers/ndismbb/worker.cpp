// The adapter's worker thread: every pass posts the control and data reads, sends queued HCP frames and
// routes received frames, one at a time, on this thread only.
#include "mp_adapter.h"

NTSTATUS MPStartWorkerThread(PMP_ADAPTER adapter)
{
    return MPStartThread(adapter, &adapter->Worker, MPWorkerThread);
}

NTSTATUS MPStopWorkerThread(PMP_ADAPTER adapter) { return MPStopThread(&adapter->Worker); }

BOOLEAN MPWorkerPass(PMP_ADAPTER adapter)
{
    BOOLEAN any = FALSE;
    BOOLEAN progress;
    InterlockedIncrement(&adapter->PassesStarted);
    // Passes never overlap: a second thread here would route frames concurrently.
    LONG overlapping = InterlockedExchange(&adapter->PassThread, 1);
    ASSERT(overlapping == 0);
    do {
        progress = FALSE;
        progress |= HCP_RunGuardExpiry(adapter);
        progress |= MPExpireOverdueSlots(adapter);
        progress |= MPSendDelayedSlotRequests(adapter);
        progress |= MPEndSettledSlots(adapter);
        progress |= HCP_SendDueControlKeyScan(adapter);
        progress |= HCP_SmsExpireEventChain(adapter);
        progress |= MPPostHcpReads(adapter);
        progress |= MPRepostReceives(adapter);
        progress |= MPSendQueuedHcpMessages(adapter);
        progress |= MPProcessHcpReads(adapter);
        any |= progress;
    } while (progress);
    InterlockedExchange(&adapter->PassThread, 0);
    InterlockedIncrement(&adapter->PassesCompleted);
    KeSetEvent(&adapter->WorkerPassDone, IO_NO_INCREMENT, FALSE);
    return any;
}

// Kicks the worker and waits (bounded) for a pass that started after the kick.
BOOLEAN MPRunWorkerPassAndWait(PMP_ADAPTER adapter, ULONG timeoutMs)
{
    LARGE_INTEGER timeout;
    LONG started = ReadAcquire(&adapter->PassesStarted);
    timeout.QuadPart = -(LONGLONG)timeoutMs * 10000;
    MPKickWorker(adapter);
    for (;;) {
        KeClearEvent(&adapter->WorkerPassDone);
        if (ReadAcquire(&adapter->PassesCompleted) > started) {
            return TRUE;
        }
        if (KeWaitForSingleObject(&adapter->WorkerPassDone, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
            return FALSE;
        }
    }
}

void MPWorkerThread(PVOID context)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    MP_THREAD* thread = &adapter->Worker;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        thread->StartStatus = STATUS_UNSUCCESSFUL;
        KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
        return;
    }
    PKWAIT_BLOCK waitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * 3, MP_TAG_WORKER_WAIT);
    if (waitBlocks == NULL) {
        thread->StartStatus = STATUS_NO_MEMORY;
        KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeClearEvent(&thread->Stop);
    KeClearEvent(&thread->Stopped);
    KeClearEvent(&adapter->WorkerKick);
    thread->StartStatus = STATUS_SUCCESS;
    KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
    for (;;) {
        // A slot's delayed request, settle or time limit, or a put-off scan without a slot, wakes the worker
        // when it falls due, not at the next tick.
        LARGE_INTEGER timeout;
        LONGLONG wake = MPNextSlotWakeTime(adapter);
        LONGLONG scan = HCP_ControlKeyScanTime(adapter);
        if (scan != 0 && (wake == 0 || scan < wake)) {
            wake = scan;
        }
        LONGLONG left = wake - (LONGLONG)KeQueryInterruptTime();
        timeout.QuadPart = left > 0 ? -left : 0;
        // Index 0 is the stop event: when stop and kick are both set, stop wins.
        NTSTATUS status = KeWaitForMultipleObjects(2, adapter->WorkerWaitArray, WaitAny, Executive, KernelMode,
                                                   FALSE, wake != 0 ? &timeout : NULL, waitBlocks);
        if (status == STATUS_WAIT_0) {
            KeClearEvent(&thread->Stop);
            break;
        }
        if (status == STATUS_WAIT_1 || status == STATUS_TIMEOUT) {
            KeClearEvent(&adapter->WorkerKick);
            MPWorkerPass(adapter);
        }
    }
    ExFreePoolWithTag(waitBlocks, MP_TAG_WORKER_WAIT);
    KeSetEvent(&thread->Stopped, IO_NO_INCREMENT, FALSE);
}
