// The worker thread of a filter device and its queue of private requests (irpqueue.h: whoever takes a
// request's cancel routine owns it). At stop the queue closes: whatever is still queued ends with
// STATUS_DELETE_PENDING, and so does every request that arrives after it, so that no request is lost and the
// removal never waits for a cancel.
#include "flt.h"
#include "usbthread.h"

#define FLT_WORKER_WAIT_MS 1000

static void FLT_FinishPrivateRequest(PFLT_DEVICE_EXTENSION extension, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&extension->RemoveLock, irp);
}

// A request cancelled while queued, unlinked, with no lock held.
static VOID FLT_QueuedRequestCancelled(PVOID owner, PIRP irp)
{
    FLT_FinishPrivateRequest((PFLT_DEVICE_EXTENSION)owner, irp, STATUS_CANCELLED);
}

void FLT_InitRequestQueue(PFLT_DEVICE_EXTENSION extension)
{
    HVUSB_InitIrpQueue(&extension->Queue, &extension->Lock, FLT_QueuedRequestCancelled, extension);
}

NTSTATUS FLT_QueuePrivateRequest(PFLT_DEVICE_EXTENSION extension, PIRP irp)
{
    ASSERT_IRQL_LE(DISPATCH_LEVEL);
    // Once queued the request may end at once (the worker's stop, a cancel), and with it its remove-lock hold:
    // the removal may then delete the device before the worker is woken. The device is kept until then.
    ObReferenceObject(extension->Self);
    NTSTATUS status = HVUSB_IrpQueueInsert(&extension->Queue, irp, FALSE);
    if (status == STATUS_PENDING) {
        KeSetEvent(&extension->Work, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(extension->Self);
        return STATUS_PENDING;
    }
    ObDereferenceObject(extension->Self);
    if (status == STATUS_DELETE_PENDING) {
        // The worker has drained its queue for the last time, or will: nothing queued now would be served,
        // and the removal would wait for its remove-lock hold for ever.
        FLT_TRACE(extension, FLT_TRACE_WARNING, "private request refused: the worker is stopping");
        irp->IoStatus.Information = 0;
        FLT_FinishPrivateRequest(extension, irp, STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    IoMarkIrpPending(irp);
    FLT_FinishPrivateRequest(extension, irp, STATUS_CANCELLED);
    return STATUS_PENDING;
}

// Serves every queued request; from the stop on, they end with STATUS_DELETE_PENDING.
static void FLT_ServeQueue(PFLT_DEVICE_EXTENSION extension, BOOLEAN stopping)
{
    PIRP irp;
    while ((irp = HVUSB_IrpQueueTakeFirst(&extension->Queue, NULL, NULL)) != NULL) {
        NTSTATUS status = STATUS_DELETE_PENDING;
        irp->IoStatus.Information = 0;
        if (!stopping && KeReadStateEvent(&extension->Stop) == 0) {
            status = FLT_ServePrivateRequest(extension, irp);
        } else {
            FLT_TRACE(extension, FLT_TRACE_WARNING, "worker: a private request ends with the stop");
        }
        FLT_FinishPrivateRequest(extension, irp, status);
    }
}

static void FLT_Started(PFLT_DEVICE_EXTENSION extension, NTSTATUS status)
{
    extension->WorkerStartStatus = status;
    KeSetEvent(&extension->Started, IO_NO_INCREMENT, FALSE);
}

// PASSIVE_LEVEL system thread, one per filter device; it tells its starter how it started in every case.
static void FLT_WorkerThread(PVOID context)
{
    PAGED_CODE();
    PFLT_DEVICE_EXTENSION extension = (PFLT_DEVICE_EXTENSION)context;
    PVOID objects[2] = {&extension->Work, &extension->Stop};
    LARGE_INTEGER timeout;
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KWAIT_BLOCK) * 2, FLT_TAG);
    if (waitBlocks == NULL) {
        FLT_TRACE(extension, FLT_TRACE_ERROR, "worker: no memory for its wait blocks");
        FLT_Started(extension, STATUS_NO_MEMORY);
        KeSetEvent(&extension->Exited, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_NO_MEMORY);
    }
    FLT_Started(extension, STATUS_SUCCESS);
    timeout.QuadPart = -(LONGLONG)FLT_WORKER_WAIT_MS * 10000;
    for (;;) {
        NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, waitBlocks);
        if (wait == STATUS_WAIT_0 + 1) {
            break;
        }
        FLT_ServeQueue(extension, FALSE);
    }
    FLT_ServeQueue(extension, TRUE);
    ExFreePoolWithTag(waitBlocks, FLT_TAG);
    KeSetEvent(&extension->Exited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL, from AddDevice. The worker's start status is the result.
NTSTATUS FLT_StartWorkerThread(PFLT_DEVICE_EXTENSION extension)
{
    PAGED_CODE();
    if (extension->Kind != FLT_KIND_FILTER || KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_ThreadKept(&extension->WorkerObject, &extension->WorkerHandle)) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&extension->Started);
    return HVUSB_StartThread(FLT_WorkerThread, extension, &extension->Started, &extension->Exited,
                             &extension->WorkerStartStatus, &extension->WorkerObject, &extension->WorkerHandle);
}

// PASSIVE_LEVEL. The first caller stops the worker and waits for it without limit; a concurrent caller
// returns once that stop is over.
void FLT_StopWorkerThread(PFLT_DEVICE_EXTENSION extension)
{
    PAGED_CODE();
    LARGE_INTEGER step;
    step.QuadPart = -(LONGLONG)FLT_POLL_MS * 10000;
    if (extension->Kind != FLT_KIND_FILTER || KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return;
    }
    if (InterlockedIncrement(&extension->StopCount) == 1) {
        KeClearEvent(&extension->StopDone);
        HVUSB_IrpQueueClose(&extension->Queue);
        HVUSB_StopThread(&extension->Stop, &extension->WorkerObject, &extension->WorkerHandle, &extension->Exited);
        KeSetEvent(&extension->StopDone, IO_NO_INCREMENT, FALSE);
    } else {
        while (HVUSB_ThreadKept(&extension->WorkerObject, &extension->WorkerHandle)) {
            KeWaitForSingleObject(&extension->StopDone, Executive, KernelMode, FALSE, &step);
        }
    }
    InterlockedDecrement(&extension->StopCount);
}
