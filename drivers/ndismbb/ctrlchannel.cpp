// HCP control channel: control reads kept posted, the outgoing queue with its three send credits, single
// frame writes and the synchronous device-control call through the transport.
#include "hcp_client.h"

// Moves HCP frames between the adapter and its transport device, using IRPs that this driver
// allocates and frees itself. A read buffer goes from the free list to the posted list, then
// through the filled list to be routed, and back to the free list; ReadLock guards these lists.
// Outgoing frames wait in a queue until a send credit is free, and a response, a failed write or a
// deadline gives the credit back; QueueLock guards queue and credits. Neither lock is held while
// an IRP is handed over or a sender's callback runs, since completion may come inside the call.
typedef struct _MP_HCP_WRITE {
    PMP_ADAPTER Adapter;
    LONG CreditIndex;        // -1: not counted
    // Identifies one use of the credit slot, so a late failure cannot release a credit that has
    // since passed to another send.
    ULONG CreditSequence;
    MP_HCP_SEND_DONE Done;
    PVOID DoneContext;
    ULONG DoneTag;
    ULONG Length;
    // Start of a variable-length copy of the frame: the record is allocated as the offset of Frame
    // plus Length, so sizeof does not give its size.
    UCHAR Frame[1];
} MP_HCP_WRITE, *PMP_HCP_WRITE;

// System time in 100-nanosecond units, the unit of ReadRetryTime and the credit deadlines;
// millisecond constants are multiplied by 10000 before they are added to it.
static LONGLONG MPNow(void)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

static PIRP MPAllocateTransportIrp(PMP_ADAPTER adapter)
{
    PDEVICE_OBJECT device = adapter->TransportDevice;
    // Without a transport device the count falls back to one location plus the extra ones, so the
    // device pointer is not dereferenced here.
    CCHAR stack = (CCHAR)((device != NULL ? device->StackSize : 1) + HVUSB_IO_STACK_EXTRA);
    return IoAllocateIrp(stack, FALSE);
}

static void MPSetDeviceControl(PIRP irp, ULONG code, ULONG inputLength, ULONG outputLength)
{
    // An IRP the driver allocated has no current location of its own, so the parameters go in the
    // next one, which the called driver sees. This must be done before the IRP is handed over.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
}

// ---- control reads

// Returns FALSE when the read could not be handed over or the transport failed it before returning.
BOOLEAN MPPostHcpRead(PMP_ADAPTER adapter, PMP_HCP_READ_BUFFER buffer)
{
    PIRP irp = MPAllocateTransportIrp(adapter);
    if (irp == NULL) {
        // The caller has already put the buffer on the posted list and counted it; with no IRP
        // there will be no completion, so both steps are undone here.
        NdisAcquireSpinLock(&adapter->ReadLock);
        RemoveEntryList(&buffer->Link);
        InsertTailList(&adapter->FreeReadBuffers, &buffer->Link);
        InterlockedDecrement(&adapter->ReadsPosted);
        NdisReleaseSpinLock(&adapter->ReadLock);
        return FALSE;
    }
    irp->AssociatedIrp.SystemBuffer = buffer->Data;
    MPSetDeviceControl(irp, IOCTL_HVDEV_READ_CONTROL, 0, MPReadBufferSize(adapter));
    IoSetCompletionRoutine(irp, MPHcpReadComplete, buffer, TRUE, TRUE, TRUE);
    // The IRP must not be touched after this call, because the completion routine may already have
    // freed it. STATUS_PENDING passes NT_SUCCESS, so a read still waiting counts as handed over.
    return (BOOLEAN)NT_SUCCESS(HVUSB_CallDevice(adapter->TransportDevice, irp));
}

// Posts each free buffer until the list is empty, the adapter is dead or a handover fails. Returns
// FALSE during the back-off after such a failure, and when there was nothing to post.
BOOLEAN MPPostHcpReads(PMP_ADAPTER adapter)
{
    BOOLEAN posted = FALSE;

    if (MPNow() < adapter->ReadRetryTime) {
        return FALSE;
    }
    NdisAcquireSpinLock(&adapter->ReadLock);
    while ((ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) == 0 && !IsListEmpty(&adapter->FreeReadBuffers)) {
        PMP_HCP_READ_BUFFER buffer = CONTAINING_RECORD(RemoveHeadList(&adapter->FreeReadBuffers),
                                                       MP_HCP_READ_BUFFER, Link);
        // The buffer must be on the posted list and counted before the handover, because the
        // completion routine unlinks it from there, perhaps before the call returns.
        InsertTailList(&adapter->PostedReadBuffers, &buffer->Link);
        InterlockedIncrement(&adapter->ReadsPosted);
        // MPPostHcpRead and the completion routine both take ReadLock, so holding it across the
        // call would deadlock when a read completes inline.
        NdisReleaseSpinLock(&adapter->ReadLock);
        BOOLEAN handedOver = MPPostHcpRead(adapter, buffer);
        posted = TRUE;
        NdisAcquireSpinLock(&adapter->ReadLock);
        if (!handedOver) {
            // The transport cannot take reads now (gone, not started, no memory): no repost in this pass.
            InterlockedIncrement(&adapter->ReadSyncFailures);
            // For example, a back-off of 100 ms would add 1,000,000 units to the current time;
            // calls before that moment return at once.
            adapter->ReadRetryTime = MPNow() + (LONGLONG)MP_READ_RETRY_BACKOFF_MS * 10000;
            break;
        }
    }
    NdisReleaseSpinLock(&adapter->ReadLock);
    if (posted) {
        KeSetEvent(&adapter->CtlEvents[MpCtlEventReadsPosted], IO_NO_INCREMENT, FALSE);
    }
    return posted;
}

// Runs in the transport's completion context. The IRP's context is its own buffer, so pairing does not
// depend on completion order; a length beyond the buffer is refused, never copied.
NTSTATUS MPHcpReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_HCP_READ_BUFFER buffer = (PMP_HCP_READ_BUFFER)context;
    PMP_ADAPTER adapter = buffer->Adapter;
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR received = irp->IoStatus.Information;

    NdisAcquireSpinLock(&adapter->ReadLock);
    RemoveEntryList(&buffer->Link);
    // A cancelled read carries nothing to route, so its buffer skips the filled list and leaves
    // the ReadsPosted count here.
    if (status == STATUS_CANCELLED) {
        InterlockedDecrement(&adapter->ReadsPosted);
        InsertTailList(&adapter->FreeReadBuffers, &buffer->Link);
    } else {
        // Failed and oversized reads still go to the filled list, so the router sees their status.
        // With a 4096-byte buffer, a reported 5000 bytes would become STATUS_BUFFER_OVERFLOW with
        // length 0.
        if (received > MPReadBufferSize(adapter)) {
            status = STATUS_BUFFER_OVERFLOW;
            received = 0;
        }
        buffer->Status = status;
        buffer->ReceivedLength = (ULONG)received;
        // If the IRP comes back with a different system buffer, the bytes are brought into the
        // read buffer, the only place the router is given.
        if (irp->AssociatedIrp.SystemBuffer != buffer->Data && received > 0) {
            RtlMoveMemory(buffer->Data, irp->AssociatedIrp.SystemBuffer, received);
        }
        InsertTailList(&adapter->FilledReadBuffers, &buffer->Link);
    }
    NdisReleaseSpinLock(&adapter->ReadLock);
    MPKickWorker(adapter);
    IoFreeIrp(irp);
    // Stops the I/O manager from processing the IRP any further, which is required because it has
    // just been freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Routes filled buffers in the order they completed. ReadLock is dropped around the routing, so
// reads can complete meanwhile and are picked up by the same loop.
BOOLEAN MPProcessHcpReads(PMP_ADAPTER adapter)
{
    BOOLEAN processed = FALSE;
    NdisAcquireSpinLock(&adapter->ReadLock);
    while (!IsListEmpty(&adapter->FilledReadBuffers)) {
        PMP_HCP_READ_BUFFER buffer = CONTAINING_RECORD(RemoveHeadList(&adapter->FilledReadBuffers),
                                                       MP_HCP_READ_BUFFER, Link);
        NdisReleaseSpinLock(&adapter->ReadLock);
        HCP_RouteReceivedMessage(adapter, buffer);
        processed = TRUE;
        NdisAcquireSpinLock(&adapter->ReadLock);
        // The buffer becomes free only after routing, since a repost would let the transport
        // overwrite data still being read. ReadsPosted therefore counts buffers being filled,
        // waiting and being routed.
        InsertTailList(&adapter->FreeReadBuffers, &buffer->Link);
        InterlockedDecrement(&adapter->ReadsPosted);
    }
    NdisReleaseSpinLock(&adapter->ReadLock);
    return processed;
}

// ---- send credits

static BOOLEAN MPFrameKey(const UCHAR* frame, ULONG length, PUCHAR service, PUCHAR client, PUSHORT transaction,
                          PUCHAR flags)
{
    // Extracts the fields that pair a response with its request: service, client and transaction.
    // The length is checked before the first header byte is read.
    if (frame == NULL || length < HCP_MUX_HEADER_SIZE + HCP_CTL_HEADER_SIZE) {
        return FALSE;
    }
    *service = frame[4];
    *client = frame[5];
    *flags = frame[HCP_MUX_HEADER_SIZE];
    // Control frames carry a one-byte transaction id; other services carry two bytes, which is why
    // they need the longer length check below.
    if (*service == HCP_SVC_CTL) {
        *transaction = frame[HCP_MUX_HEADER_SIZE + 1];
        return TRUE;
    }
    if (length < HCP_SERVICE_MESSAGE_OFFSET) {
        return FALSE;
    }
    *transaction = HcpReadU16(frame + HCP_MUX_HEADER_SIZE + 1);
    return TRUE;
}

// Caller holds the queue lock.
static void MPFreeCreditLocked(PMP_ADAPTER adapter, ULONG index)
{
    adapter->Credits[index].InUse = FALSE;
    // Keeps the in-flight count from going below zero; a negative count would let more frames out
    // than there are credits.
    if (ReadNoFence(&adapter->MessagesInFlight) > 0) {
        InterlockedDecrement(&adapter->MessagesInFlight);
    }
}

static void MPReleaseCredit(PMP_ADAPTER adapter, LONG index, ULONG sequence)
{
    BOOLEAN released = FALSE;
    NdisAcquireSpinLock(&adapter->QueueLock);
    // Index and sequence must both match. If slot 1 was taken with sequence 7, answered, and
    // retaken with 8, a late failure of write 7 changes nothing and send 8 keeps its credit.
    if (index >= 0 && index < MP_MAX_SEND_CREDITS && adapter->Credits[index].InUse &&
        adapter->Credits[index].Sequence == sequence) {
        MPFreeCreditLocked(adapter, (ULONG)index);
        released = TRUE;
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    if (released) {
        MPKickWorker(adapter);
    }
}

// Gives back the credit of the request that this frame answers. Frames that are too short, or are
// not responses, leave the credits alone.
void MPReturnSendCredit(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    UCHAR service, client, flags;
    USHORT transaction;
    BOOLEAN released = FALSE;

    if (!MPFrameKey(frame, length, &service, &client, &transaction, &flags)) {
        return;
    }
    // The control service marks a response with a flag bit, the others with a value in the kind
    // field, so each needs its own test.
    BOOLEAN response = service == HCP_SVC_CTL ? (BOOLEAN)((flags & HCP_CTL_FLAG_RESPONSE) != 0)
                                              : (BOOLEAN)((flags & HCP_SVC_KIND_MASK) == HCP_SVC_KIND_RESPONSE);
    if (!response) {
        return;
    }
    NdisAcquireSpinLock(&adapter->QueueLock);
    for (ULONG i = 0; i < MP_MAX_SEND_CREDITS; i++) {
        MP_SEND_CREDIT* credit = &adapter->Credits[i];
        // All three parts must match, since different services or clients may use the same
        // transaction number. The search stops at the first match: one response returns one
        // credit.
        if (credit->InUse && credit->ServiceType == service && credit->ClientId == client &&
            credit->TransactionId == transaction) {
            MPFreeCreditLocked(adapter, i);
            released = TRUE;
            break;
        }
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    if (released) {
        MPKickWorker(adapter);
    }
}

// Frees each credit whose deadline has been reached, so that a device that stops answering cannot
// block the queue for good. Takes QueueLock itself, so the caller must not hold it.
void MPExpireSendCredits(PMP_ADAPTER adapter)
{
    LONGLONG now = MPNow();
    ULONG expired = 0;
    NdisAcquireSpinLock(&adapter->QueueLock);
    for (ULONG i = 0; i < MP_MAX_SEND_CREDITS; i++) {
        if (adapter->Credits[i].InUse && adapter->Credits[i].Deadline <= now) {
            MPFreeCreditLocked(adapter, i);
            expired++;
        }
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    if (expired > 0) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "%u HCP sends unanswered: credits returned", expired);
    }
}

// ---- frame writes

NTSTATUS MPWriteHcpMessageComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_HCP_WRITE write = (PMP_HCP_WRITE)context;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        InterlockedIncrement(&write->Adapter->SendFailures);
        // Only a failed write returns its credit here. After a successful one the credit stays
        // taken until the response arrives or the deadline passes.
        if (write->CreditIndex >= 0) {
            MPReleaseCredit(write->Adapter, write->CreditIndex, write->CreditSequence);
        }
    }
    // The sender learns the result on success as well as on failure. The callback runs in the
    // transport's completion context, so it must not block.
    if (write->Done != NULL) {
        write->Done(write->Adapter, write->DoneContext, write->DoneTag, irp->IoStatus.Status);
    }
    RtlSecureZeroMemory(write->Frame, write->Length);   // the frame may carry a PIN, key or password
    ExFreePoolWithTag(write, MP_TAG_GENERAL);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// STATUS_UNSUCCESSFUL only when nothing was handed over; otherwise STATUS_PENDING, and the completion
// routine reports the transport's result.
static NTSTATUS MPWriteHcpFrame(PMP_ADAPTER adapter, const void* frame, ULONG length, LONG creditIndex,
                                ULONG creditSequence, PMP_HCP_SEND_ENTRY entry = NULL)
{
    if (frame == NULL || length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP irp = MPAllocateTransportIrp(adapter);
    PMP_HCP_WRITE write =
        (PMP_HCP_WRITE)ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(MP_HCP_WRITE, Frame) + length, MP_TAG_GENERAL);
    if (irp == NULL || write == NULL) {
        if (irp != NULL) {
            IoFreeIrp(irp);
        }
        if (write != NULL) {
            ExFreePoolWithTag(write, MP_TAG_GENERAL);
        }
        return STATUS_UNSUCCESSFUL;
    }
    write->Adapter = adapter;
    write->CreditIndex = creditIndex;
    write->CreditSequence = creditSequence;
    // The callback data is copied because the caller frees the queue entry as soon as this
    // function returns, possibly before the write completes.
    write->Done = entry != NULL ? entry->Done : NULL;
    write->DoneContext = entry != NULL ? entry->DoneContext : NULL;
    write->DoneTag = entry != NULL ? entry->DoneTag : 0;
    write->Length = length;
    RtlCopyMemory(write->Frame, frame, length);
    irp->AssociatedIrp.SystemBuffer = write->Frame;
    MPSetDeviceControl(irp, IOCTL_HVDEV_SEND_CONTROL, length, 0);
    IoSetCompletionRoutine(irp, MPWriteHcpMessageComplete, write, TRUE, TRUE, TRUE);
    // The result is deliberately not returned: a failure reaches the completion routine, which
    // releases the credit and tells the sender. Reporting it here too would do both twice. Neither
    // the IRP nor the record may be used after this call.
    HVUSB_CallDevice(adapter->TransportDevice, irp);
    return STATUS_PENDING;
}

// Sends a frame at once, past the queue and without a credit: index -1 makes the completion
// routine skip the credit release. The frame is copied, so the caller may reuse its buffer on
// return.
NTSTATUS MPWriteHcpMessage(PMP_ADAPTER adapter, const void* frame, ULONG length)
{
    return MPWriteHcpFrame(adapter, frame, length, -1, 0);
}

// ---- outgoing queue

NTSTATUS MPQueueHcpMessage(PMP_ADAPTER adapter, const void* frame, ULONG length)
{
    return MPQueueHcpMessageEx(adapter, frame, length, NULL, NULL, 0);
}

// Copies the frame and queues it for the worker. After STATUS_PENDING a non-NULL callback is
// called once, when the frame is written, fails, or is dropped; after STATUS_UNSUCCESSFUL it is
// not called, and the caller cleans up its own context.
NTSTATUS MPQueueHcpMessageEx(PMP_ADAPTER adapter, const void* frame, ULONG length, MP_HCP_SEND_DONE done,
                             PVOID context, ULONG tag)
{
    if (frame == NULL || length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    PMP_HCP_SEND_ENTRY entry = (PMP_HCP_SEND_ENTRY)NdisAllocateMemoryWithTagPriority(
        adapter->AdapterHandle, FIELD_OFFSET(MP_HCP_SEND_ENTRY, Frame) + length, MP_TAG_ADAPTER, NormalPoolPriority);
    if (entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    entry->Done = done;
    entry->DoneContext = context;
    entry->DoneTag = tag;
    entry->FrameLength = length;
    RtlCopyMemory(entry->Frame, frame, length);
    // A silent device gives credits back only after their time-out: the queue behind them is bounded.
    BOOLEAN queued = FALSE;
    NdisAcquireSpinLock(&adapter->QueueLock);
    // The count is tested and raised under the same lock as the insertion, so two senders cannot
    // both take the last place.
    if (ReadNoFence(&adapter->QueuedCount) < MP_HCP_QUEUE_MAX) {
        InsertTailList(&adapter->OutgoingQueue, &entry->Link);
        InterlockedIncrement(&adapter->QueuedCount);
        queued = TRUE;
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    if (!queued) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP queue full: frame of %u bytes refused", length);
        RtlSecureZeroMemory(entry->Frame, length);
        NdisFreeMemory(entry, FIELD_OFFSET(MP_HCP_SEND_ENTRY, Frame) + length, 0);
        return STATUS_UNSUCCESSFUL;
    }
    MPKickWorker(adapter);
    return STATUS_PENDING;
}

static void MPFreeSendEntry(PMP_HCP_SEND_ENTRY entry);

// Works in two passes: matching entries move to a local list under the lock, then their senders
// are told with the lock released. A frame the worker has already taken off the queue is not found
// here.
void MPDropQueuedSlotFrames(PMP_ADAPTER adapter, PVOID context)
{
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    NdisAcquireSpinLock(&adapter->QueueLock);
    for (PLIST_ENTRY e = adapter->OutgoingQueue.Flink; e != &adapter->OutgoingQueue;) {
        PMP_HCP_SEND_ENTRY entry = CONTAINING_RECORD(e, MP_HCP_SEND_ENTRY, Link);
        // Step on before unlinking, because inserting the entry into the local list overwrites its
        // forward link.
        e = e->Flink;
        if (entry->Done == MPSlotSendDone && entry->DoneContext == context) {
            RemoveEntryList(&entry->Link);
            InsertTailList(&dropped, &entry->Link);
            InterlockedDecrement(&adapter->QueuedCount);
        }
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    while (!IsListEmpty(&dropped)) {
        PMP_HCP_SEND_ENTRY entry = CONTAINING_RECORD(RemoveHeadList(&dropped), MP_HCP_SEND_ENTRY, Link);
        entry->Done(adapter, entry->DoneContext, entry->DoneTag, STATUS_CANCELLED);   // told once, as purged
        MPFreeSendEntry(entry);
    }
}

// Considers only frames queued without a callback. The answer holds only for the moment of the
// check: once the worker has taken the frame off, this returns FALSE.
BOOLEAN MPQueueHoldsRequest(PMP_ADAPTER adapter, UCHAR service, USHORT messageId)
{
    BOOLEAN held = FALSE;
    NdisAcquireSpinLock(&adapter->QueueLock);
    for (PLIST_ENTRY e = adapter->OutgoingQueue.Flink; !held && e != &adapter->OutgoingQueue; e = e->Flink) {
        PMP_HCP_SEND_ENTRY entry = CONTAINING_RECORD(e, MP_HCP_SEND_ENTRY, Link);
        // The length test comes first so that the service byte at offset 4 and the message id at
        // offset 9 are read only from frames long enough to hold them.
        held = (BOOLEAN)(entry->Done == NULL && entry->FrameLength >= HCP_MIN_SERVICE_REQUEST_SIZE &&
                         entry->Frame[4] == service && HcpReadU16(entry->Frame + 9) == messageId);
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    return held;
}

static void MPFreeSendEntry(PMP_HCP_SEND_ENTRY entry)
{
    RtlSecureZeroMemory(entry->Frame, entry->FrameLength);   // the frame may carry a PIN, key or password
    // The size freed must equal the size allocated, and it is rebuilt from FrameLength, so that
    // field must not change while the entry lives.
    NdisFreeMemory(entry, FIELD_OFFSET(MP_HCP_SEND_ENTRY, Frame) + entry->FrameLength, 0);
}

// Every frame still queued, when nothing will send it any more: its sender learns STATUS_CANCELLED.
void MPPurgeHcpQueue(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->QueueLock);
    while (!IsListEmpty(&adapter->OutgoingQueue)) {
        PMP_HCP_SEND_ENTRY entry = CONTAINING_RECORD(RemoveHeadList(&adapter->OutgoingQueue), MP_HCP_SEND_ENTRY, Link);
        if (entry->Done != NULL) {
            // The entry is already unlinked, so the lock can be dropped for the callback; the loop
            // then starts again from the list head, whatever changed meanwhile.
            NdisReleaseSpinLock(&adapter->QueueLock);
            entry->Done(adapter, entry->DoneContext, entry->DoneTag, STATUS_CANCELLED);
            NdisAcquireSpinLock(&adapter->QueueLock);
        }
        MPFreeSendEntry(entry);
    }
    // Entries are not counted down one by one. The list is empty and the lock still held, so zero
    // is exact, even if frames were added during a callback.
    InterlockedExchange(&adapter->QueuedCount, 0);
    NdisReleaseSpinLock(&adapter->QueueLock);
}

// Caller holds the queue lock and has checked that a credit is free.
static LONG MPTakeCreditLocked(PMP_ADAPTER adapter, PMP_HCP_SEND_ENTRY entry, PULONG sequence)
{
    UCHAR service = 0, client = 0, flags = 0;
    USHORT transaction = 0;
    // A frame too short for a full key still takes a credit, with its transaction left at 0.
    MPFrameKey(entry->Frame, entry->FrameLength, &service, &client, &transaction, &flags);
    for (ULONG i = 0; i < MP_MAX_SEND_CREDITS; i++) {
        MP_SEND_CREDIT* credit = &adapter->Credits[i];
        if (!credit->InUse) {
            credit->InUse = TRUE;
            credit->ServiceType = service;
            credit->ClientId = client;
            credit->TransactionId = transaction;
            credit->Deadline = MPNow() + (LONGLONG)MP_SEND_CREDIT_TIMEOUT_MS * 10000;
            // A new number for each use of a slot is what lets MPReleaseCredit tell the current
            // holder from an earlier one.
            credit->Sequence = ++adapter->CreditSequence;
            *sequence = credit->Sequence;
            InterlockedIncrement(&adapter->MessagesInFlight);
            return (LONG)i;
        }
    }
    return -1;
}

// Sends queued frames in order while credits last. TRUE means that at least one entry left the
// queue, even if it was dropped or its write failed.
BOOLEAN MPSendQueuedHcpMessages(PMP_ADAPTER adapter)
{
    BOOLEAN sent = FALSE;
    // Expired credits are collected first, so that the loop below can use them in this same pass.
    MPExpireSendCredits(adapter);
    NdisAcquireSpinLock(&adapter->QueueLock);
    // With three credits, one in flight and five frames queued, two go out and three wait; the
    // release of a credit by a response or a failed write kicks the worker again.
    while (!IsListEmpty(&adapter->OutgoingQueue) && ReadNoFence(&adapter->MessagesInFlight) < MP_MAX_SEND_CREDITS) {
        PMP_HCP_SEND_ENTRY entry = CONTAINING_RECORD(RemoveHeadList(&adapter->OutgoingQueue), MP_HCP_SEND_ENTRY, Link);
        InterlockedDecrement(&adapter->QueuedCount);
        // MPSlotAwaitsRequest and the callback are called without QueueLock. The entry is off the
        // list by now, so purge and drop can no longer reach it.
        NdisReleaseSpinLock(&adapter->QueueLock);
        // The frame of a request whose OID has ended (its time limit, a failed send) goes nowhere: its answer
        // would act for a caller already answered. Only the worker takes credits, so one stays free.
        if (entry->Done == MPSlotSendDone && !MPSlotAwaitsRequest(adapter, entry->DoneContext, entry->DoneTag)) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "frame of an ended request dropped");
            entry->Done(adapter, entry->DoneContext, entry->DoneTag, STATUS_CANCELLED);
            MPFreeSendEntry(entry);
            sent = TRUE;
            NdisAcquireSpinLock(&adapter->QueueLock);
            continue;
        }
        ULONG sequence = 0;
        NdisAcquireSpinLock(&adapter->QueueLock);
        LONG index = MPTakeCreditLocked(adapter, entry, &sequence);
        NdisReleaseSpinLock(&adapter->QueueLock);
        // Failure here means nothing was handed over and no completion routine will run, so the
        // credit and the callback must be settled on the spot.
        if (!NT_SUCCESS(MPWriteHcpFrame(adapter, entry->Frame, entry->FrameLength, index, sequence, entry))) {
            InterlockedIncrement(&adapter->SendFailures);
            MPReleaseCredit(adapter, index, sequence);
            if (entry->Done != NULL) {
                entry->Done(adapter, entry->DoneContext, entry->DoneTag, STATUS_UNSUCCESSFUL);
            }
        }
        MPFreeSendEntry(entry);
        sent = TRUE;
        NdisAcquireSpinLock(&adapter->QueueLock);
    }
    NdisReleaseSpinLock(&adapter->QueueLock);
    return sent;
}

// ---- synchronous device control

NTSTATUS MPUsbIoctlSyncComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // The IRP is left alive for the waiting thread, which reads its status and frees it. Nothing
    // may touch the IRP after the event is set.
    KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one control code and waits without a time limit, so it must be called below DISPATCH_LEVEL
// with no spin lock held. The buffer serves as input and output, and length bounds both.
NTSTATUS MPUsbIoctlSync(PMP_ADAPTER adapter, ULONG code, PVOID buffer, ULONG length, PULONG returned)
{
    KEVENT event;
    NTSTATUS status;

    if (returned != NULL) {
        *returned = 0;
    }
    // Length must fit the fixed-size system buffer allocated below; a NULL buffer is accepted only
    // with length 0.
    if (length > MP_USB_IOCTL_MAX_INPUT || (buffer == NULL && length > 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(2, FALSE);
    PVOID system = ExAllocatePoolWithTag(NonPagedPool, MP_USB_IOCTL_MAX_INPUT, MP_TAG_GENERAL);
    if (irp == NULL || system == NULL) {
        if (irp != NULL) {
            IoFreeIrp(irp);
        }
        if (system != NULL) {
            ExFreePoolWithTag(system, MP_TAG_GENERAL);
        }
        return STATUS_UNSUCCESSFUL;
    }
    if (length > 0) {
        RtlCopyMemory(system, buffer, length);
    }
    irp->AssociatedIrp.SystemBuffer = system;
    irp->UserEvent = &event;
    MPSetDeviceControl(irp, code, length, length);   // the buffer is also the output
    IoSetCompletionRoutine(irp, MPUsbIoctlSyncComplete, adapter, TRUE, TRUE, TRUE);
    status = HVUSB_CallDevice(adapter->TransportDevice, irp);
    if (status == STATUS_PENDING) {
        // The event lives on this stack. A KernelMode wait keeps the stack resident, and returning
        // before completion would leave the completion routine with a dead event.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        // If length is 16 and the transport reports 20 bytes, the call fails with
        // STATUS_BUFFER_TOO_SMALL, copies nothing and leaves the returned count at 0.
        if (irp->IoStatus.Information > length) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            if (irp->IoStatus.Information > 0) {
                RtlCopyMemory(buffer, system, irp->IoStatus.Information);
            }
            if (returned != NULL) {
                *returned = (ULONG)irp->IoStatus.Information;
            }
        }
    }
    ExFreePoolWithTag(system, MP_TAG_GENERAL);
    IoFreeIrp(irp);
    return status;
}
