// The write thread of an opened service node: frames each queued write with the multiplexing header and
// sends it to the transport, one at a time, and serves the node's completion list.
#include "mpioc.h"
#include "hcp_client.h"
#include "usbthread.h"

// Runs one system thread per opened node that takes writes from the client's queue, frames them
// and sends them with a single reused request. The loop alternates between a sending step and a
// wait on the client's events; the completion routine only signals, and the thread itself then
// records the result. Queue state, CurrentWrite and SendOutstanding are shared with other callers
// under QueueLock, while the sender structure belongs to the thread alone. A stop cancels the
// request in flight, waits for it to come back, flushes the queue and only then lets the thread
// end.
typedef struct _MPIOC_SENDER {
    PMPIOC_CLIENT Client;
    PIRP Irp;               // the one transport request, reused for every send
    PUCHAR Frame;
    ULONG Capacity;
    ULONG CurrentLength;    // data length of the write being sent
    BOOLEAN StopSeen;
} MPIOC_SENDER, *PMPIOC_SENDER;

// May run at DISPATCH_LEVEL, so it leaves all work to the thread. STATUS_MORE_PROCESSING_REQUIRED
// keeps the I/O manager from finishing the request, which the thread still owns and will reuse or
// free.
static NTSTATUS MPIOCSendComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMPIOC_CLIENT client = (PMPIOC_CLIENT)context;
    KeSetEvent(&client->ThreadEvents[MpiocSendDone], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends the taken write with `status` (through the queue's sink where its cancel is stopping it).
static void MPIOCFailCurrent(PMPIOC_CLIENT client, NTSTATUS status)
{
    KIRQL irql;
    // CurrentWrite is taken and cleared in one hold of the lock, so no other path can find the
    // same write and end it twice. MPIOCCompleteFinished is called only after the release.
    KeAcquireSpinLock(&client->QueueLock, &irql);
    PIRP irp = client->CurrentWrite;
    client->CurrentWrite = NULL;
    if (irp != NULL) {
        MPIOCEndWriteLocked(client, irp, status, 0);
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCCompleteFinished(client);
}

// The frame buffer may hold a PIN, a key or a password a program wrote: it goes back to the pool wiped.
static void MPIOCFreeFrame(PMPIOC_SENDER sender)
{
    if (sender->Frame != NULL) {
        RtlSecureZeroMemory(sender->Frame, sender->Capacity);
        ExFreePoolWithTag(sender->Frame, MP_TAG_GENERAL);
        sender->Frame = NULL;
    }
    sender->Capacity = 0;
}

// Grows the buffer only when needed and does not keep the old contents. After a write of 100 bytes
// the capacity is 107; a write of 50 needs 57 and reuses it, one of 101 needs 108 and gets a new
// buffer. On failure Frame is NULL and Capacity 0, so the next call tries again.
static BOOLEAN MPIOCEnsureFrame(PMPIOC_SENDER sender, ULONG length)
{
    if (sender->Frame != NULL && sender->Capacity >= length + 7) {
        return TRUE;
    }
    MPIOCFreeFrame(sender);
    sender->Frame = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length + 7, MP_TAG_GENERAL);
    sender->Capacity = sender->Frame != NULL ? length + 7 : 0;
    return (BOOLEAN)(sender->Frame != NULL);
}

static void MPIOCSendFrame(PMPIOC_SENDER sender, ULONG frameLength)
{
    PMPIOC_CLIENT client = sender->Client;
    PIRP irp = sender->Irp;
    KIRQL irql;
    // Resets the request from its previous trip; the buffer, stack location and completion routine
    // must therefore be set again for each send.
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->AssociatedIrp.SystemBuffer = sender->Frame;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_HVDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = frameLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    IoSetCompletionRoutine(irp, MPIOCSendComplete, client, TRUE, TRUE, TRUE);
    // The flag goes up before the call, because the request can already be completed when the call
    // returns.
    KeAcquireSpinLock(&client->QueueLock, &irql);
    client->SendOutstanding = 1;
    KeReleaseSpinLock(&client->QueueLock, irql);
    NTSTATUS status = HVUSB_CallDevice(client->Adapter->TransportDevice, irp);
    // The returned status is only traced. The result of the write is read from the request's
    // IoStatus once MpiocSendDone is served.
    if (status != STATUS_PENDING) {
        MPTrace(client->Adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE, "%s: send returned 0x%08X", client->Name,
                (unsigned)status);
    }
}

// Takes the oldest write and sends it; FALSE when there is nothing to send now.
static BOOLEAN MPIOCSendNext(PMPIOC_SENDER sender)
{
    PMPIOC_CLIENT client = sender->Client;
    KIRQL irql;
    PIRP irp = NULL;
    // The test for an outstanding send, the removal from the queue and the setting of CurrentWrite
    // share one hold of the lock, so a write is never seen as neither queued nor current.
    KeAcquireSpinLock(&client->QueueLock, &irql);
    if (!client->SendOutstanding) {
        irp = HVUSB_IrpQueueTakeForFlight(&client->WriteQueue, NULL, NULL);
        if (irp != NULL) {
            client->CurrentWrite = irp;
        }
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (irp == NULL) {
        return FALSE;
    }
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const void* data = irp->MdlAddress != NULL ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority)
                                               : irp->AssociatedIrp.SystemBuffer;
    if (irp->MdlAddress != NULL) {
        length = MPGetMdlChainLength(irp->MdlAddress);
    }
    // Only this write fails; TRUE makes the caller's loop go on with the next one, as no send went
    // out to wake the thread later.
    if (data == NULL || !MPIOCEnsureFrame(sender, length)) {
        MPIOCFailCurrent(client, STATUS_INSUFFICIENT_RESOURCES);
        return TRUE;
    }
    UCHAR service = 0;
    UCHAR clientId = MPIOCClientIdOf(client, &service);
    HCP_BuildMuxHeader(client->Adapter, service, clientId, data, length, sender->Frame);
    sender->CurrentLength = length;
    MPIOCSendFrame(sender, length + HCP_MUX_HEADER_SIZE);
    // FALSE although a write was sent: the single request is now out, and the next write has to
    // wait for MpiocSendDone.
    return FALSE;
}

// The sending step; FALSE when the thread is to end.
static BOOLEAN MPIOCSendingStep(PMPIOC_SENDER sender)
{
    PMPIOC_CLIENT client = sender->Client;
    // With a stop or a lost device the queued writes are flushed instead of sent. A lost device
    // alone does not end the thread: it keeps waiting and flushes what arrives later, until
    // StopSeen is set.
    if (!client->StopSending && !HVUSB_IsDeviceGone(client->Adapter->TransportDevice)) {
        while (MPIOCSendNext(sender)) {
        }
        return TRUE;
    }
    MPIOCFlushQueue(client, &client->WriteQueue, 1);
    return (BOOLEAN)!sender->StopSeen;
}

static void MPIOCServeEvent(PMPIOC_SENDER sender, ULONG index)
{
    PMPIOC_CLIENT client = sender->Client;
    KIRQL irql;
    BOOLEAN cancel = FALSE;
    // Cleared before the work, so a signal raised while the event is being served wakes the loop
    // again instead of being lost.
    KeClearEvent(&client->ThreadEvents[index]);
    switch (index) {
    case MpiocSendDone:
        KeAcquireSpinLock(&client->QueueLock, &irql);
        client->SendOutstanding = 0;
        // CurrentLength is the data length without the multiplexing header, so the writer's count
        // does not include the header bytes.
        MPIOCWriteDoneLocked(client, sender->CurrentLength, sender->Irp->IoStatus.Status);
        KeReleaseSpinLock(&client->QueueLock, irql);
        break;
    case MpiocCancelCurrent:
        KeAcquireSpinLock(&client->QueueLock, &irql);
        cancel = (BOOLEAN)(client->CurrentWrite != NULL && client->SendOutstanding);
        KeReleaseSpinLock(&client->QueueLock, irql);
        break;
    case MpiocCompletionPending:
        MPIOCCompleteFinished(client);
        break;
    case MpiocStop:
        // The event has just been cleared, so StopSeen is what remembers the stop for the later
        // turns of the loop.
        sender->StopSeen = TRUE;
        KeAcquireSpinLock(&client->QueueLock, &irql);
        client->StopSending = 1;
        cancel = (BOOLEAN)(client->SendOutstanding != 0);
        KeReleaseSpinLock(&client->QueueLock, irql);
        break;
    // Other events need no work here: waking the loop is enough, since it runs the sending step
    // before it waits again.
    default:
        break;
    }
    // Done after the lock is released, because IoCancelIrp can run the lower driver's cancel
    // routine and the completion before it returns.
    if (cancel) {
        IoCancelIrp(sender->Irp);   // only this thread gives the request out and takes it back
    }
}

static BOOLEAN MPIOCSendOutstanding(PMPIOC_CLIENT client)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    BOOLEAN outstanding = (BOOLEAN)(client->SendOutstanding != 0);
    KeReleaseSpinLock(&client->QueueLock, irql);
    return outstanding;
}

static void MPIOCWriteLoop(PMPIOC_SENDER sender, PKWAIT_BLOCK waitBlocks)
{
    PMPIOC_CLIENT client = sender->Client;
    PVOID objects[MpiocThreadEventCount];
    for (ULONG i = 0; i < MpiocThreadEventCount; i++) {
        objects[i] = &client->ThreadEvents[i];
    }
    for (;;) {
        // After a stop the sending step is skipped while a send is out, so the loop waits for
        // MpiocSendDone. The loop thus returns only with StopSeen set and no request outstanding,
        // which is what allows the thread to free the request and the frame.
        if (!(sender->StopSeen && MPIOCSendOutstanding(client)) && !MPIOCSendingStep(sender)) {
            return;
        }
        NTSTATUS wait = KeWaitForMultipleObjects(MpiocThreadEventCount, objects, WaitAny, Executive, KernelMode,
                                                 FALSE, NULL, waitBlocks);
        ULONG index = (ULONG)(wait - STATUS_WAIT_0);
        if (index < MpiocThreadEventCount) {
            MPIOCServeEvent(sender, index);
        }
    }
}

static void MPIOCThreadStarted(PMPIOC_CLIENT client, NTSTATUS status)
{
    // The status is stored before the event is set, so whoever wakes on Started reads the final
    // value.
    client->ThreadStartStatus = status;
    KeSetEvent(&client->Started, IO_NO_INCREMENT, FALSE);
}

// System thread, one per opened service node. Tells its starter how it started in every case.
static void MPIOCClientWriteThread(PVOID context)
{
    PMPIOC_CLIENT client = (PMPIOC_CLIENT)context;
    PMP_ADAPTER adapter = client->Adapter;
    MPIOC_SENDER sender;
    KIRQL irql;
    RtlZeroMemory(&sender, sizeof(sender));
    sender.Client = client;
    // The wait covers more objects than the wait blocks built into a thread can serve, so it needs
    // its own array, which must be nonpaged.
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(KWAIT_BLOCK) * MpiocThreadEventCount, MP_TAG_GENERAL);
    PDEVICE_OBJECT transport = adapter->TransportDevice;
    // The request needs a stack location for each driver from the transport device downwards.
    // Without a transport device, 1 stands in for its StackSize.
    sender.Irp = IoAllocateIrp((CCHAR)((transport != NULL ? transport->StackSize : 1) + HVUSB_IO_STACK_EXTRA), FALSE);
    // Held for the whole life of the thread, with the client as the tag; the release must name the
    // same tag.
    BOOLEAN locked = (BOOLEAN)NT_SUCCESS(IoAcquireRemoveLock(adapter->RemoveLock, client));
    if (waitBlocks == NULL || sender.Irp == NULL || !locked) {
        if (waitBlocks != NULL) {
            ExFreePoolWithTag(waitBlocks, MP_TAG_GENERAL);
        }
        if (sender.Irp != NULL) {
            IoFreeIrp(sender.Irp);
        }
        if (locked) {
            IoReleaseRemoveLock(adapter->RemoveLock, client);
        }
        MPIOCThreadStarted(client, STATUS_INSUFFICIENT_RESOURCES);
        KeSetEvent(&client->Exited, IO_NO_INCREMENT, FALSE);
        // Does not return, so the code below runs only with the wait blocks, the request and the
        // remove lock all obtained.
        PsTerminateSystemThread(STATUS_INSUFFICIENT_RESOURCES);
    }
    InterlockedIncrement(&adapter->Ioc.WriteThreads);
    KeAcquireSpinLock(&client->QueueLock, &irql);
    // An earlier thread of this client leaves StopSending at 1, and without the reset the new one
    // would flush every write.
    client->StopSending = 0;
    client->SendOutstanding = 0;
    client->CurrentWrite = NULL;
    client->ThreadRunning = 1;
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCThreadStarted(client, STATUS_SUCCESS);

    MPIOCWriteLoop(&sender, waitBlocks);

    KeAcquireSpinLock(&client->QueueLock, &irql);
    client->ThreadRunning = 0;
    KeReleaseSpinLock(&client->QueueLock, irql);
    // The loop no longer serves MpiocCompletionPending, so the list is served once more for
    // entries added during its last turn.
    MPIOCCompleteFinished(client);
    IoFreeIrp(sender.Irp);
    ExFreePoolWithTag(waitBlocks, MP_TAG_GENERAL);
    MPIOCFreeFrame(&sender);
    InterlockedDecrement(&adapter->Ioc.WriteThreads);
    IoReleaseRemoveLock(adapter->RemoveLock, client);
    // Comes last, since a stopper waiting on Exited may go on at once; `client` is not touched
    // after it.
    KeSetEvent(&client->Exited, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// PASSIVE_LEVEL, at the open of the node. The node's status is the thread's start status.
NTSTATUS MPIOCStartClientThread(PMPIOC_CLIENT client)
{
    KIRQL irql;
    BOOLEAN busy;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    KeAcquireSpinLock(&client->QueueLock, &irql);
    // ThreadStarting is tested and claimed under the lock, so two concurrent opens create one
    // thread. The caller that finds a thread kept or starting gets STATUS_SUCCESS without waiting
    // for it, unless Purged is set, which refuses in either case.
    busy = (BOOLEAN)(HVUSB_ThreadKept(&client->ThreadObject, &client->ThreadHandle) || client->ThreadStarting);
    BOOLEAN removed = client->Purged;   // a removal has begun: no thread may outlive it
    if (!busy && !removed) {
        client->ThreadStarting = 1;
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (busy || removed) {
        return removed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    // Both events may still be set from an earlier run. They are cleared before the thread exists,
    // as a later clear could wipe out its own signal.
    KeClearEvent(&client->Started);
    KeClearEvent(&client->Exited);
    NTSTATUS status = HVUSB_StartThread(MPIOCClientWriteThread, client, &client->Started, &client->Exited,
                                        &client->ThreadStartStatus, &client->ThreadObject, &client->ThreadHandle);
    KeAcquireSpinLock(&client->QueueLock, &irql);
    client->ThreadStarting = 0;
    KeReleaseSpinLock(&client->QueueLock, irql);
    return status;
}

// PASSIVE_LEVEL. The first caller stops the thread and waits for its end; a concurrent caller waits until
// that stop is over.
void MPIOCStopClientThread(PMPIOC_CLIENT client)
{
    LARGE_INTEGER step;
    // Negative means relative, in units of 100 ns: 10 ms would be -100000.
    step.QuadPart = -(LONGLONG)MPIOC_POLL_MS * 10000;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return;
    }
    if (InterlockedIncrement(&client->StopCount) == 1) {
        KeClearEvent(&client->StopDone);
        HVUSB_StopThread(&client->ThreadEvents[MpiocStop], &client->ThreadObject, &client->ThreadHandle,
                         &client->Exited);
        KeSetEvent(&client->StopDone, IO_NO_INCREMENT, FALSE);
    } else {
        // The thread is tested again after each wait, so a timeout or a StopDone left from an
        // earlier stop does not let this caller out early.
        while (HVUSB_ThreadKept(&client->ThreadObject, &client->ThreadHandle)) {
            KeWaitForSingleObject(&client->StopDone, Executive, KernelMode, FALSE, &step);
        }
    }
    InterlockedDecrement(&client->StopCount);
}
