// Reads and writes of a service node, the completion list every finished request goes through, flush and
// purge, and the delivery of received frames to the nodes' clients.
//
// A queued read is owned by whoever takes it from its queue (irpqueue.h), whose lock nests inside the
// client's queue lock, so that a read and a delivery see the receive list and the read queue in one step. A
// write is on the same kind of queue and stays on it in flight while it is sent: its cancel then asks the
// write thread to stop the transport's request, and the write ends once, by the thread or by the queue's
// sink. A queued request holds an in-flight reference on its client, which keeps the record alive for its
// cancel.
#include "mpioc.h"
#include "hcp_client.h"

static void MPIOCUnlink(PLIST_ENTRY entry)
{
    RemoveEntryList(entry);
    InitializeListHead(entry);
}

static PIRP MPIOCTakeHead(PLIST_ENTRY list)
{
    PLIST_ENTRY entry = RemoveHeadList(list);
    InitializeListHead(entry);
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

// A kept message may hold a PIN, a key or a password in the clear: it goes back to the pool wiped.
static void MPIOCFreeMessage(PMPIOC_MESSAGE message)
{
    RtlSecureZeroMemory(message->Data, message->Length);
    ExFreePoolWithTag(message->Data, MP_TAG_GENERAL);
    ExFreePoolWithTag(message, MP_TAG_GENERAL);
}

ULONG MPGetMdlChainLength(PMDL mdl)
{
    ULONG length = 0;
    for (; mdl != NULL; mdl = mdl->Next) {
        length += MmGetMdlByteCount(mdl);
    }
    return length;
}

// The data of a read or write: its MDL's system address and chain length, else the system buffer and the
// request's length.
static PUCHAR MPIOCRequestBuffer(PIRP irp, PULONG length)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (irp->MdlAddress != NULL) {
        *length = MPGetMdlChainLength(irp->MdlAddress);
        return (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority);
    }
    *length = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
    return (PUCHAR)irp->AssociatedIrp.SystemBuffer;
}

static NTSTATUS MPIOCCompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- completion list

void MPIOCQueueFinishedLocked(PMPIOC_CLIENT client, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(&client->CompletionList, &irp->Tail.Overlay.ListEntry);
}

void MPIOCCompleteFinished(PMPIOC_CLIENT client)
{
    KIRQL irql;
    MPIOCReference(client);
    for (;;) {
        KeAcquireSpinLock(&client->QueueLock, &irql);
        PIRP irp = IsListEmpty(&client->CompletionList) ? NULL : MPIOCTakeHead(&client->CompletionList);
        KeReleaseSpinLock(&client->QueueLock, irql);
        if (irp == NULL) {
            break;
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        MPIOCDereference(client);
    }
    MPIOCDereference(client);
}

void MPIOCKickCompletions(PMPIOC_CLIENT client)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    BOOLEAN finished = (BOOLEAN)!IsListEmpty(&client->CompletionList);
    BOOLEAN threadServes = (BOOLEAN)(client->ThreadRunning != 0);
    if (finished && threadServes) {
        KeSetEvent(&client->ThreadEvents[MpiocCompletionPending], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (finished && !threadServes) {
        MPIOCCompleteFinished(client);
    }
}

// ---- cancels: the request's reference keeps its client.

// A read or a wait-notify cancelled while queued, unlinked, with no lock held.
static VOID MPIOCEndCancelled(PMPIOC_CLIENT client, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    MPIOCQueueFinishedLocked(client, irp, STATUS_CANCELLED, 0);
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCKickCompletions(client);
}

static VOID MPIOCReadCancel(PVOID owner, PIRP irp) { MPIOCEndCancelled((PMPIOC_CLIENT)owner, irp); }
static VOID MPIOCNotifyCancel(PVOID owner, PIRP irp) { MPIOCEndCancelled((PMPIOC_CLIENT)owner, irp); }

// A write cancelled while queued (STATUS_CANCELLED), or ended by the write thread while its cancel stopped
// it (the status it ended with), unlinked, with no lock held.
static VOID MPIOCWriteEnded(PVOID owner, PIRP irp)
{
    PMPIOC_CLIENT client = (PMPIOC_CLIENT)owner;
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    MPIOCQueueFinishedLocked(client, irp, irp->IoStatus.Status, irp->IoStatus.Information);
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCKickCompletions(client);
}

// A write cancelled while it is sent: the write thread cancels the transport's request, whose end ends it.
static VOID MPIOCWriteCancel(PVOID owner, PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    KeSetEvent(&((PMPIOC_CLIENT)owner)->ThreadEvents[MpiocCancelCurrent], IO_NO_INCREMENT, FALSE);
}

void MPIOCInitQueues(PMPIOC_CLIENT client)
{
    KeInitializeSpinLock(&client->IrpLock);
    HVUSB_InitIrpQueue(&client->ReadQueue, &client->IrpLock, MPIOCReadCancel, client);
    HVUSB_InitIrpQueue(&client->NotifyQueue, &client->IrpLock, MPIOCNotifyCancel, client);
    HVUSB_InitIrpQueue(&client->WriteQueue, &client->IrpLock, MPIOCWriteEnded, client);
    HVUSB_IrpQueueStopInFlight(&client->WriteQueue, MPIOCWriteCancel);
}

// ---- read

// Caller holds the queue lock; the receive queue is not empty. Gives the oldest message to the read.
static NTSTATUS MPIOCReadMessageLocked(PMPIOC_CLIENT client, PIRP irp, PULONG_PTR information)
{
    ULONG length = 0;
    PUCHAR buffer = MPIOCRequestBuffer(irp, &length);
    PMPIOC_MESSAGE message = CONTAINING_RECORD(client->ReceiveQueue.Flink, MPIOC_MESSAGE, Link);
    *information = 0;
    if (buffer == NULL || length < message->Length) {
        return STATUS_BUFFER_TOO_SMALL;   // the message stays first
    }
    MPIOCUnlink(&message->Link);
    client->ReceivedCount--;
    RtlCopyMemory(buffer, message->Data, message->Length);
    *information = message->Length;
    MPIOCFreeMessage(message);
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCRefuseRead(PMPIOC_CLIENT client, PIRP irp)
{
    ULONG length = 0;
    PUCHAR buffer = MPIOCRequestBuffer(irp, &length);
    if (client->Kind == MPIOC_KIND_MAIN || MPIOCClientIdOf(client, NULL) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ReadNoFence(&client->Gone)) {
        return STATUS_UNSUCCESSFUL;
    }
    return irp->Cancel ? STATUS_CANCELLED : STATUS_PENDING;
}

typedef NTSTATUS (*MPIOC_REFUSAL)(PMPIOC_CLIENT client, PIRP irp);

// Binds a read or write and applies its refusals: STATUS_PENDING (with the binding's reference) when it goes
// on, otherwise the status it has been completed with.
static NTSTATUS MPIOCEnter(PDEVICE_OBJECT device, PIRP irp, MPIOC_REFUSAL refuse, PMPIOC_CLIENT* client)
{
    NTSTATUS status = MPIOCBindRequest(device, irp, client);
    if (!NT_SUCCESS(status)) {
        return MPIOCCompleteNow(irp, status, 0);
    }
    status = refuse(*client, irp);
    if (status != STATUS_PENDING) {
        MPIOCCompleteNow(irp, status, 0);
        MPIOCDereference(*client);
    }
    return status;
}

// PASSIVE_LEVEL. Completes the read at once or queues it (STATUS_PENDING).
NTSTATUS MPIOCRead(PDEVICE_OBJECT device, PIRP irp)
{
    PMPIOC_CLIENT client = NULL;
    KIRQL irql;
    ULONG_PTR information = 0;
    NTSTATUS status = MPIOCEnter(device, irp, MPIOCRefuseRead, &client);
    if (status != STATUS_PENDING) {
        return status;
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&client->QueueLock, &irql);
    if (client->Purged) {
        status = STATUS_UNSUCCESSFUL;
    } else if (IsListEmpty(&client->ReceiveQueue)) {
        MPIOCReference(client);
        if (HVUSB_IrpQueueInsert(&client->ReadQueue, irp, FALSE) == STATUS_PENDING) {
            KeReleaseSpinLock(&client->QueueLock, irql);
            MPIOCDereference(client);
            return STATUS_PENDING;
        }
        MPIOCDereference(client);
        status = STATUS_CANCELLED;
    } else {
        status = MPIOCReadMessageLocked(client, irp, &information);
    }
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCCompleteNow(irp, status, information);
    MPIOCDereference(client);
    return STATUS_PENDING;
}

// ---- write

static NTSTATUS MPIOCRefuseWrite(PMPIOC_CLIENT client, PIRP irp)
{
    ULONG length = 0;
    PUCHAR buffer = MPIOCRequestBuffer(irp, &length);
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (buffer == NULL || length > MPIOC_MAX_WRITE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->Cancel) {
        return STATUS_CANCELLED;
    }
    UCHAR service = 0;
    UCHAR clientId = MPIOCClientIdOf(client, &service);
    if (ReadNoFence(&client->Gone) || client->Kind == MPIOC_KIND_MAIN || clientId == 0 || service == 0 ||
        length <= HCP_MUX_HEADER_SIZE) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_PENDING;
}

// PASSIVE_LEVEL. Queues the write for the node's write thread, or completes it at once when refused.
NTSTATUS MPIOCWrite(PDEVICE_OBJECT device, PIRP irp)
{
    PMPIOC_CLIENT client = NULL;
    KIRQL irql;
    NTSTATUS status = MPIOCEnter(device, irp, MPIOCRefuseWrite, &client);
    if (status != STATUS_PENDING) {
        return status;
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&client->QueueLock, &irql);
    BOOLEAN wasEmpty = (BOOLEAN)(HVUSB_IrpQueueDepth(&client->WriteQueue) == 0);
    BOOLEAN queued = FALSE;
    if (!client->Purged && client->ThreadRunning) {
        MPIOCReference(client);
        queued = (BOOLEAN)(HVUSB_IrpQueueInsert(&client->WriteQueue, irp, FALSE) == STATUS_PENDING);
        if (!queued) {
            MPIOCDereference(client);
        }
    }
    status = queued ? STATUS_PENDING : client->Purged || !client->ThreadRunning ? STATUS_UNSUCCESSFUL
                                                                                : STATUS_CANCELLED;
    KeReleaseSpinLock(&client->QueueLock, irql);
    if (queued && wasEmpty) {
        KeSetEvent(&client->ThreadEvents[MpiocWriteQueued], IO_NO_INCREMENT, FALSE);
    }
    if (!queued) {
        MPIOCCompleteNow(irp, status, 0);
    }
    MPIOCDereference(client);
    return STATUS_PENDING;
}

// Caller holds the queue lock. Ends the current write with the transport's status and counts the node's
// consecutive failed sends.
void MPIOCWriteDoneLocked(PMPIOC_CLIENT client, ULONG length, NTSTATUS status)
{
    PIRP irp = client->CurrentWrite;
    if (NT_ERROR(status) && status != STATUS_CANCELLED) {
        client->ConsecutiveFailures++;
        if (client->ConsecutiveFailures > client->ErrorLimit) {
            client->StopSending = 1;
            client->ConsecutiveFailures = client->ErrorLimit;
        }
    } else {
        client->ConsecutiveFailures = 0;
    }
    client->CurrentWrite = NULL;
    if (irp != NULL && MPIOCEndWriteLocked(client, irp, status, NT_SUCCESS(status) ? length : 0)) {
        KeSetEvent(&client->ThreadEvents[MpiocCompletionPending], IO_NO_INCREMENT, FALSE);
    }
}

// Caller holds the queue lock. Ends the write in flight with `status`: finished now, or by the queue's sink
// when its cancel is stopping it (FALSE).
BOOLEAN MPIOCEndWriteLocked(PMPIOC_CLIENT client, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    if (!HVUSB_IrpQueueEndFlight(&client->WriteQueue, irp)) {
        return FALSE;
    }
    MPIOCQueueFinishedLocked(client, irp, status, information);
    return TRUE;
}

// ---- flush and purge

// Caller holds the queue lock: every request of the queue that can be taken is finished as cancelled; the
// others are left to their cancel.
static void MPIOCFlushQueueLocked(PMPIOC_CLIENT client, PHVUSB_IRP_QUEUE queue)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    HVUSB_IrpQueueTakeAll(queue, NULL, NULL, &taken, FALSE);
    while (!IsListEmpty(&taken)) {
        MPIOCQueueFinishedLocked(client, MPIOCTakeHead(&taken), STATUS_CANCELLED, 0);
    }
}

static void MPIOCFreeMessagesLocked(PMPIOC_CLIENT client)
{
    while (!IsListEmpty(&client->ReceiveQueue)) {
        MPIOCFreeMessage(CONTAINING_RECORD(RemoveHeadList(&client->ReceiveQueue), MPIOC_MESSAGE, Link));
    }
    client->ReceivedCount = 0;
}

void MPIOCFlushQueue(PMPIOC_CLIENT client, PHVUSB_IRP_QUEUE queue, ULONG mode)
{
    KIRQL irql;
    KeAcquireSpinLock(&client->QueueLock, &irql);
    MPIOCFlushQueueLocked(client, queue);
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCKickCompletions(client);
}

// Mode 0 cleanup, 1 close or device gone, 2 and 3 removal: from a removal on nothing more is queued.
void MPIOCPurgeClient(PMPIOC_CLIENT client, ULONG mode)
{
    KIRQL irql;
    MPTrace(client->Adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE, "purge %s, mode %u", client->Name, mode);
    KeAcquireSpinLock(&client->QueueLock, &irql);
    if (mode >= 2) {
        client->Purged = 1;
    }
    MPIOCFlushQueueLocked(client, &client->ReadQueue);
    MPIOCFlushQueueLocked(client, &client->WriteQueue);
    MPIOCFreeMessagesLocked(client);
    KeReleaseSpinLock(&client->QueueLock, irql);
    MPIOCKickCompletions(client);
}

// ---- delivery

// Caller holds the queue lock. Hands the message to the oldest pending read that can take it; FALSE when no
// read took it. Reads too short for it fail with STATUS_BUFFER_TOO_SMALL.
static BOOLEAN MPIOCGiveToReadLocked(PMPIOC_CLIENT client, const UCHAR* message, ULONG length, PBOOLEAN finished)
{
    PIRP irp;
    while ((irp = HVUSB_IrpQueueTakeFirst(&client->ReadQueue, NULL, NULL)) != NULL) {
        ULONG capacity = 0;
        PUCHAR buffer;
        *finished = TRUE;
        buffer = MPIOCRequestBuffer(irp, &capacity);
        if (buffer == NULL || capacity < length) {
            MPIOCQueueFinishedLocked(client, irp, STATUS_BUFFER_TOO_SMALL, 0);
            continue;
        }
        RtlCopyMemory(buffer, message, length);
        MPIOCQueueFinishedLocked(client, irp, STATUS_SUCCESS, length);
        return TRUE;
    }
    return FALSE;
}

// Caller holds the queue lock. Keeps the frame's message for a later read; a client that does not read keeps
// at most MPIOC_MAX_RECEIVED messages, the oldest going first. The dump is the frame's, whose TLVs are left
// out where they may carry a PIN, a key or a password.
static void MPIOCKeepMessageLocked(PMPIOC_CLIENT client, const UCHAR* frame, ULONG frameLength)
{
    const UCHAR* message = frame + HCP_MUX_HEADER_SIZE;
    ULONG length = frameLength - HCP_MUX_HEADER_SIZE;
    PMPIOC_MESSAGE node = (PMPIOC_MESSAGE)ExAllocatePoolWithTag(NonPagedPool, sizeof(MPIOC_MESSAGE), MP_TAG_GENERAL);
    PUCHAR data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, MP_TAG_GENERAL);
    if (node == NULL || data == NULL) {
        if (node != NULL) {
            ExFreePoolWithTag(node, MP_TAG_GENERAL);
        }
        if (data != NULL) {
            ExFreePoolWithTag(data, MP_TAG_GENERAL);
        }
        MPTrace(client->Adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "%s: message dropped, no memory", client->Name);
        return;
    }
    if (client->ReceivedCount >= MPIOC_MAX_RECEIVED) {
        MPIOCFreeMessage(CONTAINING_RECORD(RemoveHeadList(&client->ReceiveQueue), MPIOC_MESSAGE, Link));
        client->ReceivedCount--;
        MPTrace(client->Adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "%s: not read, oldest message dropped", client->Name);
    }
    RtlCopyMemory(data, message, length);
    node->Data = data;
    node->Length = length;
    InsertTailList(&client->ReceiveQueue, &node->Link);
    client->ReceivedCount++;
    MPDumpHcpFrame(frame, frameLength, "HcpData", client->Adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE);
}

// Caller holds the client-list lock (which keeps the client) and not its queue lock.
static void MPIOCDeliverTo(PMPIOC_CLIENT client, const UCHAR* frame, ULONG length)
{
    const UCHAR* message = frame + HCP_MUX_HEADER_SIZE;
    ULONG messageLength = length - HCP_MUX_HEADER_SIZE;
    BOOLEAN finished = FALSE;
    KeAcquireSpinLockAtDpcLevel(&client->QueueLock);
    if (!client->Purged && !MPIOCGiveToReadLocked(client, message, messageLength, &finished)) {
        MPIOCKeepMessageLocked(client, frame, length);
    }
    BOOLEAN threadServes = (BOOLEAN)(client->ThreadRunning != 0);
    if (finished && threadServes) {
        KeSetEvent(&client->ThreadEvents[MpiocCompletionPending], IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLockFromDpcLevel(&client->QueueLock);
    if (finished && !threadServes) {
        MPIOCCompleteFinished(client);
    }
}

// Worker thread. A broadcast indication goes to every client of its service that has a client id; any other
// frame only to the client with its service and client id.
void HCP_DeliverToClients(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    if (frame == NULL || length < HCP_SERVICE_MESSAGE_OFFSET || gMp.UserClientLock == NULL) {
        return;   // no header byte is read before the length is known to hold it
    }
    UCHAR service = frame[4];
    UCHAR clientId = frame[5];
    BOOLEAN broadcast = (BOOLEAN)(clientId == HCP_BROADCAST_CLIENT_ID);
    if (broadcast && (frame[HCP_MUX_HEADER_SIZE] & HCP_SVC_KIND_MASK) != HCP_SVC_KIND_INDICATION) {
        return;
    }
    NdisAcquireSpinLock(gMp.UserClientLock);
    PMPIOC_CLIENT client = MPIOCFindClient(adapter, service, clientId, NULL);
    while (client != NULL) {
        MPIOCDeliverTo(client, frame, length);
        client = broadcast ? MPIOCFindClient(adapter, service, clientId, client) : NULL;
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
}
