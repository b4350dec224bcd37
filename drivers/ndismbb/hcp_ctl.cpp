// The control-service client: control requests with their pending records, sent at once outside the
// credit-limited queue; the handlers of control responses and indications; the synchronous wrappers.
#include "hcp_client.h"
#include "mpioc.h"

// Builds control requests, sends each in its own IRP and matches the answer to its request by
// transaction id. HCP_CtlExchange drives one exchange: HCP_CtlRequest builds the frame and queues
// a pending record, HCP_CtlDispatch later takes that record and runs the handler for the message
// id, and the handler stores the result and sets the event on which the exchange waits. The
// pending list is shared by senders, send completions and the dispatcher under ControlLock, and
// whoever unlinks a record frees it. The version exchange has to come before Set Data Format,
// because the stored version decides which TLVs that request carries and which are read from its
// answer.
typedef struct _HCP_CTL_PENDING {
    LIST_ENTRY Link;
    // The key by which an answer finds its record; HCP_CtlDispatch compares it with the byte after
    // the control flags.
    UCHAR Transaction;
    UCHAR Service;          // the service a Get Client ID asked for
    // Either the adapter itself or a user client (PMPIOC_CLIENT). Handlers tell the two apart by
    // comparing with the adapter, and that decides where an id is stored and whose event is set.
    PVOID Owner;
    PIRP Irp;               // the send, until its completion ran
} HCP_CTL_PENDING, *PHCP_CTL_PENDING;

// `pending` is already off the list and belongs to HCP_CtlDispatch, which frees it after the call:
// a handler reads it but must neither free nor keep it.
typedef void (*HCP_CTL_HANDLER)(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending);

#define HCP_CTL_FRAME_HEADER (HCP_CTL_MESSAGE_OFFSET + HCP_MESSAGE_HEADER_SIZE)   // 12

// ---- builders

static PUCHAR HCP_CtlAllocateFrame(PMP_ADAPTER adapter, USHORT messageId, ULONG tlvBytes, PULONG length,
                                   PUCHAR transaction)
{
    // A request with one single-byte TLV has tlvBytes 4 and so a frame of 12 + 4 = 16 bytes. The
    // same total goes into the mux header, while the message header gets only the TLV part.
    ULONG total = HCP_CTL_FRAME_HEADER + tlvBytes;
    PUCHAR frame = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, total, MP_TAG_GENERAL);
    if (frame == NULL) {
        return NULL;
    }
    // Bytes that no builder writes go out as zero, never as stale pool contents.
    RtlZeroMemory(frame, total);
    *transaction = HCP_NextControlTransaction(adapter);
    PHCP_CTL_HEADER header = (PHCP_CTL_HEADER)(frame + HCP_MUX_HEADER_SIZE);
    PHCP_MESSAGE_HEADER message = (PHCP_MESSAGE_HEADER)(frame + HCP_CTL_MESSAGE_OFFSET);
    HcpWriteMuxHeader(frame, total, HCP_SVC_CTL, 0);
    header->CtlFlags = HCP_CTL_FLAG_REQUEST;
    header->TransactionId = *transaction;
    message->MessageId = messageId;
    message->TlvLength = (USHORT)tlvBytes;
    *length = total;
    return frame;
}

// A TLV is one type byte, two length bytes, then the value, so values start at index 3 and a TLV
// takes 3 + length bytes. Callers must have counted those bytes in tlvBytes.
static void HCP_CtlPutTlv(PUCHAR at, UCHAR type, USHORT length) { at[0] = type; HcpWriteU16(at + 1, length); }

// One builder per request: the frame of exactly its size, with the TLVs of its message.
static BOOLEAN HCP_CtlBuilds(USHORT messageId)
{
    // Keep this list equal to the cases of HCP_CtlBuild. HCP_CtlRequest uses it to tell why no
    // frame came back: a listed id means the allocation failed, an unlisted one means there was
    // nothing to send. An id added only to the builder would turn an allocation failure into
    // success.
    switch (messageId) {
    case HCP_CTL_SET_INSTANCE_ID:
    case HCP_CTL_GET_VERSION_INFO:
    case HCP_CTL_GET_CLIENT_ID:
    case HCP_CTL_RELEASE_CLIENT_ID:
    case HCP_CTL_SET_DATA_FORMAT:
    case HCP_CTL_SYNC:
        return TRUE;
    default:
        return FALSE;
    }
}

static PUCHAR HCP_CtlBuild(PMP_ADAPTER adapter, USHORT messageId, UCHAR service, UCHAR clientId, PULONG length,
                           PUCHAR transaction)
{
    PUCHAR frame = NULL;
    PUCHAR tlv;
    switch (messageId) {
    case HCP_CTL_SET_INSTANCE_ID:
    case HCP_CTL_GET_VERSION_INFO:
    case HCP_CTL_GET_CLIENT_ID:
        frame = HCP_CtlAllocateFrame(adapter, messageId, 4, length, transaction);
        if (frame != NULL) {
            tlv = frame + HCP_CTL_FRAME_HEADER;
            HCP_CtlPutTlv(tlv, 0x01, 1);
            // These three requests have the same shape, one TLV with a single byte, and differ
            // only in that byte: the instance id, 0xFF, or the service an id is wanted for.
            tlv[3] = messageId == HCP_CTL_SET_INSTANCE_ID ? (UCHAR)adapter->HcpInstanceId
                     : messageId == HCP_CTL_GET_VERSION_INFO ? (UCHAR)0xFF
                                                             : service;
        }
        break;
    case HCP_CTL_RELEASE_CLIENT_ID:
        frame = HCP_CtlAllocateFrame(adapter, messageId, 5, length, transaction);
        if (frame != NULL) {
            tlv = frame + HCP_CTL_FRAME_HEADER;
            HCP_CtlPutTlv(tlv, 0x01, 2);
            tlv[3] = service;
            tlv[4] = clientId;
        }
        break;
    case HCP_CTL_SET_DATA_FORMAT:
        // The first TLV takes 4 bytes (3 + 1) and the second 5 (3 + 2), hence 9. The second
        // therefore starts at tlv + 4 and its value at tlv + 7. Without DataFormatSupported only
        // the first is sent and the frame ends after it.
        frame = HCP_CtlAllocateFrame(adapter, messageId, adapter->DataFormatSupported ? 9 : 4, length, transaction);
        if (frame != NULL) {
            tlv = frame + HCP_CTL_FRAME_HEADER;
            HCP_CtlPutTlv(tlv, 0x01, 1);
            tlv[3] = adapter->Hcp.QosHeaderRequest;
            if (adapter->DataFormatSupported) {
                HCP_CtlPutTlv(tlv + 4, 0x10, 2);
                HcpWriteU16(tlv + 7, 3);   // link protocols 802.3 and IP
            }
        }
        break;
    case HCP_CTL_SYNC:
        frame = HCP_CtlAllocateFrame(adapter, messageId, 0, length, transaction);
        break;
    default:
        break;
    }
    return frame;
}

// ---- pending records and the send

// `answer`: the record is taken to run its answer's handler, counted in ControlAnswersInHand until done.
static PHCP_CTL_PENDING HCP_CtlTakeRecord(PMP_ADAPTER adapter, UCHAR transaction, PIRP irp, BOOLEAN answer)
{
    PHCP_CTL_PENDING found = NULL;
    NdisAcquireSpinLock(&adapter->ControlLock);
    for (PLIST_ENTRY e = adapter->PendingControlRequests.Flink; e != &adapter->PendingControlRequests; e = e->Flink) {
        PHCP_CTL_PENDING pending = CONTAINING_RECORD(e, HCP_CTL_PENDING, Link);
        // Two ways to search: a send completion knows only its IRP, an answer or a time-out only
        // the transaction id. When an IRP is given the transaction argument is ignored, which is
        // why the completion can pass 0.
        if (irp != NULL ? pending->Irp == irp : pending->Transaction == transaction) {
            RemoveEntryList(&pending->Link);
            found = pending;
            break;
        }
    }
    if (found != NULL && answer) {
        // Raised before the lock is released. A waiter that looks for its record under the same
        // lock and finds it gone thus sees the count already raised, and cannot slip past a
        // handler that is about to run.
        InterlockedIncrement(&adapter->ControlAnswersInHand);
    }
    NdisReleaseSpinLock(&adapter->ControlLock);
    return found;
}

static PHCP_CTL_PENDING HCP_CtlTakePending(PMP_ADAPTER adapter, UCHAR transaction, PIRP irp)
{
    return HCP_CtlTakeRecord(adapter, transaction, irp, FALSE);
}

#define HCP_CTL_HANDLER_SPINS 1000000   // of 1 us

// A waiter whose record an answer took: the answer's handler, which may touch the waiter's owner, is done
// before the waiter returns (and its owner may go). Handlers run a few steps: a bounded spin.
static void HCP_CtlWaitAnswersHandled(PMP_ADAPTER adapter)
{
    // The count covers answers for the whole adapter, so this may also wait for another request's
    // handler. A million stalls of 1 us bound it to about a second, after which it returns even
    // though the count is still above zero.
    for (ULONG spins = 0; ReadAcquire(&adapter->ControlAnswersInHand) > 0; spins++) {
        if (spins == HCP_CTL_HANDLER_SPINS) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "a control answer's handler never finished");
            return;
        }
        KeStallExecutionProcessor(1);
    }
}

NTSTATUS HCP_CtlDropPending(PMP_ADAPTER adapter, UCHAR transaction)
{
    // The result tells the waiter who won. Success means the record was still queued and no later
    // answer can find it; failure means an answer or a failed send had already taken it.
    PHCP_CTL_PENDING pending = HCP_CtlTakePending(adapter, transaction, NULL);
    if (pending == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(pending, MP_TAG_GENERAL);
    return STATUS_SUCCESS;
}

// Transport completion context. A failed send drops its record so that the waiter times out.
static NTSTATUS HCP_CtlSendComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PMP_ADAPTER adapter = (PMP_ADAPTER)context;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        // Nothing is found here if an answer or the waiter's time-out took the record first, and
        // then there is nothing to free.
        PHCP_CTL_PENDING pending = HCP_CtlTakePending(adapter, 0, irp);
        if (pending != NULL) {
            ExFreePoolWithTag(pending, MP_TAG_GENERAL);
        }
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "control send failed 0x%08X", (unsigned)irp->IoStatus.Status);
    } else {
        NdisAcquireSpinLock(&adapter->ControlLock);
        for (PLIST_ENTRY e = adapter->PendingControlRequests.Flink; e != &adapter->PendingControlRequests;
             e = e->Flink) {
            PHCP_CTL_PENDING pending = CONTAINING_RECORD(e, HCP_CTL_PENDING, Link);
            if (pending->Irp == irp) {
                pending->Irp = NULL;   // the IRP goes now; a later one may get its address
            }
        }
        NdisReleaseSpinLock(&adapter->ControlLock);
    }
    // The frame and the IRP end here whether the send succeeded or not; the record has its own
    // life and may still be waiting for its answer.
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, MP_TAG_GENERAL);
    IoFreeIrp(irp);
    // The IRP has just been freed, so the I/O manager must stop completing it and not touch it
    // again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Takes over both `frame` and `pending`, and the caller must not use either after the call.
// Without an IRP both are freed here. Otherwise the completion routine frees the frame, and the
// record goes to its answer, to the waiter's time-out or to a failed send.
static NTSTATUS HCP_CtlSend(PMP_ADAPTER adapter, PUCHAR frame, ULONG length, PHCP_CTL_PENDING pending)
{
    PDEVICE_OBJECT device = adapter->TransportDevice;
    PIRP irp = IoAllocateIrp((CCHAR)((device != NULL ? device->StackSize : 1) + HVUSB_IO_STACK_EXTRA), FALSE);
    if (irp == NULL) {
        ExFreePoolWithTag(frame, MP_TAG_GENERAL);
        ExFreePoolWithTag(pending, MP_TAG_GENERAL);
        return STATUS_UNSUCCESSFUL;
    }
    irp->AssociatedIrp.SystemBuffer = frame;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_HVDEV_SEND_CONTROL;
    next->Parameters.DeviceIoControl.InputBufferLength = length;
    next->Parameters.DeviceIoControl.OutputBufferLength = 0;
    // The IRP is noted and the record linked before the driver below is called: the completion and
    // even the answer may run before that call returns, and each has to find the record.
    pending->Irp = irp;
    NdisAcquireSpinLock(&adapter->ControlLock);
    InsertTailList(&adapter->PendingControlRequests, &pending->Link);
    NdisReleaseSpinLock(&adapter->ControlLock);
    // Asked for on success, error and cancel alike, since the completion routine is what frees the
    // frame and the IRP.
    IoSetCompletionRoutine(irp, HCP_CtlSendComplete, adapter, TRUE, TRUE, TRUE);
    // Dumped before the call, because the completion may have freed the frame by the time the call
    // returns.
    MPDumpHcpFrame(frame, length, "HCP TX", adapter, MP_TRACE_HCP, MP_LEVEL_VERBOSE);
    // A pending send counts as success too, since STATUS_PENDING passes NT_SUCCESS. Success
    // therefore says that the send was started, not that the device got or answered the request.
    return NT_SUCCESS(HVUSB_CallDevice(device, irp)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS HCP_CtlRequest(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, USHORT messageId, PUCHAR transaction,
                        PVOID owner)
{
    ULONG length = 0;
    UCHAR id = 0;
    // Major versions above 1 are refused. A table that still holds 0 passes, which lets the
    // requests that come before the version answer go out.
    if (adapter->ServiceVersions[HCP_SVC_CTL][0] > 1) {
        return STATUS_UNSUCCESSFUL;
    }
    if (HVUSB_IsDeviceGone(adapter->TransportDevice)) {
        return NDIS_STATUS_ADAPTER_REMOVED;
    }
    PUCHAR frame = HCP_CtlBuild(adapter, messageId, service, clientId, &length, &id);
    if (frame == NULL) {
        // An id with no builder (the indications among them) sends nothing and is no failure.
        return HCP_CtlBuilds(messageId) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    }
    PHCP_CTL_PENDING pending =
        (PHCP_CTL_PENDING)ExAllocatePoolWithTag(NonPagedPool, sizeof(HCP_CTL_PENDING), MP_TAG_GENERAL);
    if (pending == NULL) {
        ExFreePoolWithTag(frame, MP_TAG_GENERAL);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pending, sizeof(*pending));
    // Filled in completely before HCP_CtlSend links the record, since from then on the dispatcher
    // may read it.
    pending->Transaction = id;
    pending->Service = service;
    pending->Owner = owner;
    *transaction = id;
    return HCP_CtlSend(adapter, frame, length, pending);
}

// ---- handlers

static void HCP_CtlSignal(PMP_ADAPTER adapter, MP_CTL_EVENT event)
{
    // Most handlers signal after a refusal as well, so that the waiter doesn't sit out its
    // time-out. A successful exchange therefore means "answered"; whether the device agreed shows
    // only in the fields the handler stored.
    KeSetEvent(&adapter->CtlEvents[event], IO_NO_INCREMENT, FALSE);
}

static void HCP_CtlSetInstanceIdRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    HCP_READER value;
    USHORT link;
    // On a refusal or a missing TLV the LinkId keeps its former value, and HCP_CtlSetInstanceId
    // checks it before it builds addresses from it.
    if (HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) && HcpReadU16(&value, &link)) {
        adapter->LinkId = link;
    }
    HCP_CtlSignal(adapter, MpCtlEventInstanceId);
}

// Version entries: a count, then per service type, major and minor; the count is bounded by the data.
static void HCP_CtlStoreVersions(PHCP_READER reader, USHORT (*table)[2])
{
    UCHAR count = 0;
    HcpReadU8(reader, &count);
    for (ULONG i = 0; i < count; i++) {
        UCHAR type;
        USHORT major, minor;
        // An entry takes 5 bytes. With a count of 3 and only 12 bytes after it, two entries are
        // stored, and the third stops at its major number with 2 bytes used; the complete ones
        // stay.
        if (!HcpReadU8(reader, &type) || !HcpReadU16(reader, &major) || !HcpReadU16(reader, &minor)) {
            break;
        }
        table[type][0] = major;
        table[type][1] = minor;
    }
}

static void HCP_CtlStoreAddendum(PMP_ADAPTER adapter, PHCP_READER value)
{
    UCHAR labelLength = 0;
    const UCHAR* label;
    // Reading the label moves the reader past it, so that the same reader then stands at the count
    // of the version entries that follow.
    if (!HcpReadU8(value, &labelLength) || !HcpReadBytes(value, labelLength, &label)) {
        return;
    }
    RtlZeroMemory(adapter->Hcp.VersionLabel, sizeof(adapter->Hcp.VersionLabel));
    RtlCopyMemory(adapter->Hcp.VersionLabel, label, labelLength);
    HCP_CtlStoreVersions(value, adapter->Hcp.AddendumVersions);
}

static void HCP_CtlGetVersionInfoRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    if (HcpMessageSucceeded(message)) {
        ULONG offset = 0;
        UCHAR type;
        HCP_READER value;
        // Walks all TLVs instead of looking two up, so their order doesn't matter and other types
        // are passed over.
        while (HcpMessageNextTlv(message, &offset, &type, &value)) {
            if (type == 0x01) {
                HCP_CtlStoreVersions(&value, adapter->ServiceVersions);
            } else if (type == 0x10) {
                HCP_CtlStoreAddendum(adapter, &value);
            }
        }
    } else {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "Get Version Info failed");
    }
    // Worked out from the table after a failure too. Version 1.3 gives 1, while 1.2 gives 0 and an
    // unset major of 0 gives 0 whatever the minor. The flag selects the longer Set Data Format
    // request and the reading of the protocol in its answer.
    adapter->DataFormatSupported =
        (UCHAR)(adapter->ServiceVersions[HCP_SVC_CTL][0] != 0 && adapter->ServiceVersions[HCP_SVC_CTL][1] >= 3);
    HCP_CtlSignal(adapter, MpCtlEventVersion);
}

// A user client's new id, under the client-list lock (binding and delivery read these fields).
static void HCP_CtlStoreUserClient(PMPIOC_CLIENT client, UCHAR service, UCHAR clientId)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    client->ServiceType = service;
    client->ClientId = clientId;
    NdisReleaseSpinLock(gMp.UserClientLock);
}

// A user client's release answer: clears its id and service when they are the released ones.
static BOOLEAN HCP_CtlReleaseUserClient(PMPIOC_CLIENT client, UCHAR service, UCHAR clientId)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    // Compared and cleared in one hold of the lock, so that the pair can't change in between. Zero
    // is ruled out because it marks a client without an id, which an answer carrying 0 would
    // otherwise match.
    BOOLEAN held = (BOOLEAN)(clientId != 0 && client->ServiceType == service && client->ClientId == clientId);
    if (held) {
        client->ServiceType = 0;
        client->ClientId = 0;
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    if (held) {
        // Set after the fields are cleared, so the woken waiter finds the client without an id.
        KeSetEvent(&client->CtlEvents[MPIOC_CTL_EVENT_RELEASE], IO_NO_INCREMENT, FALSE);
    }
    return held;
}

static void HCP_CtlGetClientIdRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    HCP_READER value;
    UCHAR service, client;
    BOOLEAN answered = (BOOLEAN)(HcpMessageSucceeded(message) && HcpMessageFindTlv(message, 0x01, &value) &&
                                 HcpReadU8(&value, &service) && HcpReadU8(&value, &client));
    // An id for another service is treated as no answer: nothing is stored, but the waiter is
    // still woken below.
    if (answered && service != pending->Service) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "client id for service %u, asked for %u", service,
                pending->Service);
        answered = FALSE;
    }
    if (pending->Owner != adapter) {
        PMPIOC_CLIENT user = (PMPIOC_CLIENT)pending->Owner;
        if (answered) {
            HCP_CtlStoreUserClient(user, service, client);
        }
        KeSetEvent(&user->CtlEvents[MPIOC_CTL_EVENT_CLIENT_ID], IO_NO_INCREMENT, FALSE);
        return;
    }
    if (answered) {
        MPSetClientId(adapter, service, client);
    }
    HCP_CtlSignal(adapter, MpCtlEventClientId);
}

static void HCP_CtlReleaseClientIdRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    HCP_READER value;
    UCHAR service, client;
    // Unlike the other handlers this one sets no event on a refusal, nor below when the id isn't
    // the one held; the waiter then runs into its time-out and reports failure.
    if (!HcpMessageSucceeded(message) || !HcpMessageFindTlv(message, 0x01, &value) || !HcpReadU8(&value, &service) ||
        !HcpReadU8(&value, &client)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "Release Client ID failed");
        return;
    }
    if (pending->Owner != adapter) {
        if (!HCP_CtlReleaseUserClient((PMPIOC_CLIENT)pending->Owner, service, client)) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "released client %u of service %u not held", client,
                    service);
        }
    } else if (MPClientId(adapter, service) == client && client != 0) {
        MPSetClientId(adapter, service, 0);
        HCP_CtlSignal(adapter, MpCtlEventClientIdRelease);
    } else {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "released client %u of service %u not held", client, service);
    }
}

static void HCP_CtlSetDataFormatRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    HCP_READER value;
    USHORT protocol;
    BOOLEAN succeeded = HcpMessageSucceeded(message);
    // The requested QoS header takes effect only once the device has accepted it; after a refusal
    // the data path is left with 0.
    adapter->Hcp.QosHeader = succeeded ? adapter->Hcp.QosHeaderRequest : 0;
    // The protocol the device uses, on a refusal too.
    if (adapter->DataFormatSupported && HcpMessageFindTlv(message, 0x10, &value) && HcpReadU16(&value, &protocol)) {
        // The request offers 3, both protocols, and the answer names the one in use: 2 turns raw
        // IP on, and any other value, such as 1, turns it off. If the TLV is missing, RawIp stays
        // as it was.
        adapter->RawIp = (UCHAR)(protocol == 2 ? 1 : 0);
    }
    HCP_CtlSignal(adapter, MpCtlEventDataFormat);
}

static void HCP_CtlSyncRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PHCP_CTL_PENDING pending)
{
    if (!HcpMessageSucceeded(message)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "Sync failed");
    }
    HCP_CtlSignal(adapter, MpCtlEventSync);
}

// A revoked id of a user client: its node keeps its binding (the open client id) but sends and receives no
// more; its close then has nothing to release.
static void HCP_CtlRevokeUserClient(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId)
{
    NdisAcquireSpinLock(gMp.UserClientLock);
    // Found and changed in one hold of the lock. An indication for the broadcast id revokes no
    // user client.
    PMPIOC_CLIENT user = MPIOCFindClient(adapter, service, clientId, NULL);
    if (user != NULL && clientId != HCP_BROADCAST_CLIENT_ID) {
        user->ClientId = 0;
        user->InUse = 0;
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "client %u of service %u revoked for %s", clientId, service,
                user->Name);
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
}

// Revoke: looked up by the indicated service and client id (the frame's own mux fields are the control's).
static void HCP_CtlRevokeClientIdInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message)
{
    HCP_READER value;
    UCHAR service, client;
    if (HcpMessageFindTlv(message, 0x01, &value) && HcpReadU8(&value, &service) && HcpReadU8(&value, &client) &&
        client != 0) {
        // The adapter's own client is tried first, then the user clients. A client id of 0 was
        // turned away above, because MPClientId gives 0 for a service without an id and would
        // match it.
        if (MPClientId(adapter, service) == client) {
            MPSetClientId(adapter, service, 0);
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "client %u of service %u revoked", client, service);
        } else {
            HCP_CtlRevokeUserClient(adapter, service, client);
        }
    }
}

typedef struct _HCP_CTL_ROW {
    USHORT MessageId;
    HCP_CTL_HANDLER Handler;
} HCP_CTL_ROW;

// Each id that HCP_CtlBuilds accepts has its row here. A new request needs both: without a row its
// answer is only traced, no event is set and the waiter times out.
static const HCP_CTL_ROW gHcpCtlResponseRows[] = {
    {HCP_CTL_SET_INSTANCE_ID, HCP_CtlSetInstanceIdRsp},   {HCP_CTL_GET_VERSION_INFO, HCP_CtlGetVersionInfoRsp},
    {HCP_CTL_GET_CLIENT_ID, HCP_CtlGetClientIdRsp},       {HCP_CTL_RELEASE_CLIENT_ID, HCP_CtlReleaseClientIdRsp},
    {HCP_CTL_SET_DATA_FORMAT, HCP_CtlSetDataFormatRsp},   {HCP_CTL_SYNC, HCP_CtlSyncRsp},
};

static void HCP_CtlDispatchResponse(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, USHORT messageId,
                                    PHCP_CTL_PENDING pending)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gHcpCtlResponseRows); i++) {
        if (gHcpCtlResponseRows[i].MessageId == messageId) {
            gHcpCtlResponseRows[i].Handler(adapter, message, pending);
            return;
        }
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "control response 0x%02X has no handler", messageId);
}

// Only responses take pending records: an indication's transaction id is not a request's.
void HCP_CtlDispatch(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length)
{
    // Expects a length that covers the headers before the message and the two bytes of its id: the
    // subtraction is unsigned, and the id is read before the form is checked so that the trace can
    // name it.
    const UCHAR* raw = frame + HCP_CTL_MESSAGE_OFFSET;
    ULONG available = length - HCP_CTL_MESSAGE_OFFSET;
    USHORT messageId = HcpReadU16(raw);
    // A malformed message goes on as NULL rather than ending here, so a malformed response still
    // takes its record off the list.
    PHCP_MESSAGE_HEADER message = HcpMessageIsWellFormed(raw, available) ? (PHCP_MESSAGE_HEADER)raw : NULL;
    UCHAR kind = frame[HCP_MUX_HEADER_SIZE] & 0x03;

    if (message == NULL) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "malformed control message 0x%02X", messageId);
    }
    if (kind == HCP_CTL_FLAG_RESPONSE) {
        // Takes the record out before the handler runs, so a second answer with the same
        // transaction id finds none and is dropped. From here the answer counts as in hand.
        PHCP_CTL_PENDING pending = HCP_CtlTakeRecord(adapter, frame[HCP_MUX_HEADER_SIZE + 1], NULL, TRUE);
        if (pending == NULL) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "control response %u without request dropped",
                    frame[HCP_MUX_HEADER_SIZE + 1]);
            return;
        }
        HCP_CtlDispatchResponse(adapter, message, messageId, pending);
        ExFreePoolWithTag(pending, MP_TAG_GENERAL);
        // Lowered last, once the handler is done with the owner: at zero a waiter may return and
        // its client may go.
        InterlockedDecrement(&adapter->ControlAnswersInHand);
    } else if (kind == HCP_CTL_FLAG_INDICATION && messageId == HCP_CTL_REVOKE_CLIENT_ID_IND) {
        HCP_CtlRevokeClientIdInd(adapter, message);
    } else {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "control frame 0x%02X of kind %u", messageId, kind);
    }
}

// ---- synchronous wrappers

typedef struct _HCP_CTL_EXCHANGE {
    USHORT MessageId;
    MP_CTL_EVENT Event;
    // How many sends are allowed. Each one is a new request with its own transaction id, made only
    // after the one before it timed out; a request that can't be sent ends the exchange at once.
    ULONG Tries;
    ULONG WaitMs;
    // Before each try, give up when one of the MP_FLAGS_DEAD flags is set; GoneCheck does the same
    // for a transport device that is gone, with its own status.
    BOOLEAN StateCheck;
    BOOLEAN GoneCheck;
} HCP_CTL_EXCHANGE;

static const HCP_CTL_EXCHANGE gHcpSync = {HCP_CTL_SYNC, MpCtlEventSync, 2, 1000, TRUE, TRUE};
// With no answer at all this takes up to 50 x 500 ms = 25 s, whereas Sync gives up after 2 x 1000
// ms.
static const HCP_CTL_EXCHANGE gHcpVersion = {HCP_CTL_GET_VERSION_INFO, MpCtlEventVersion, 50, 500, TRUE, TRUE};
static const HCP_CTL_EXCHANGE gHcpClientId = {HCP_CTL_GET_CLIENT_ID, MpCtlEventClientId, 1, 5000, FALSE, FALSE};
static const HCP_CTL_EXCHANGE gHcpInstance = {HCP_CTL_SET_INSTANCE_ID, MpCtlEventInstanceId, 50, 500, TRUE, FALSE};
static const HCP_CTL_EXCHANGE gHcpFormat = {HCP_CTL_SET_DATA_FORMAT, MpCtlEventDataFormat, 1, 2000, FALSE, FALSE};
static const HCP_CTL_EXCHANGE gHcpRelease = {HCP_CTL_RELEASE_CLIENT_ID, MpCtlEventClientIdRelease, 1, 5000, FALSE,
                                             FALSE};

// PASSIVE_LEVEL. Sends and waits for the owner's event, trying again after a time-out where allowed.
static NTSTATUS HCP_CtlExchange(PMP_ADAPTER adapter, const HCP_CTL_EXCHANGE* exchange, UCHAR service, UCHAR client,
                                PVOID owner)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // For a user client only two events are told apart: any exchange other than Get Client ID
    // waits on the release event. Only those two exchanges may be run for a user client.
    PKEVENT event = owner == adapter ? &adapter->CtlEvents[exchange->Event]
                    : exchange->Event == MpCtlEventClientId
                        ? &((PMPIOC_CLIENT)owner)->CtlEvents[MPIOC_CTL_EVENT_CLIENT_ID]
                        : &((PMPIOC_CLIENT)owner)->CtlEvents[MPIOC_CTL_EVENT_RELEASE];
    // A user client's answer is taken by the worker; once it has stopped (surprise removal, halt) nothing else
    // would end the wait.
    const BOOLEAN user = (BOOLEAN)(owner != adapter);
    PVOID objects[2] = {event, &adapter->Worker.StopDone};
    // Drops a signal left over from an earlier exchange, which would otherwise end the first wait
    // before its answer came.
    KeClearEvent(event);
    for (ULONG attempt = 0; attempt < exchange->Tries; attempt++) {
        UCHAR transaction = 0;
        LARGE_INTEGER timeout;
        if (exchange->StateCheck && (ReadNoFence(&adapter->Flags) & MP_FLAGS_DEAD) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (user && KeReadStateEvent(&adapter->Worker.StopDone) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        if (exchange->GoneCheck && HVUSB_IsDeviceGone(adapter->TransportDevice)) {
            return NDIS_STATUS_ADAPTER_REMOVED;
        }
        status = HCP_CtlRequest(adapter, service, client, exchange->MessageId, &transaction, owner);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Negative means relative, in units of 100 ns: 500 ms becomes -5,000,000.
        timeout.QuadPart = -(LONGLONG)exchange->WaitMs * 10000;
        // Only the answer's event, at index 0, gives STATUS_SUCCESS; the worker's stop gives
        // STATUS_WAIT_1 and a time-out STATUS_TIMEOUT, and both go on as failures below. At most
        // two objects are waited for, so no wait block array is needed.
        NTSTATUS wait = KeWaitForMultipleObjects(user ? 2 : 1, objects, WaitAny, Executive, KernelMode, FALSE,
                                                 &timeout, NULL);
        KeClearEvent(event);
        if (wait == STATUS_SUCCESS) {
            return STATUS_SUCCESS;
        }
        status = STATUS_UNSUCCESSFUL;
        // Dropping the record keeps a late answer from reaching this owner. If it is already gone,
        // either an answer took it or a failed send did; in the second case the event stays clear
        // and the try counts as failed.
        if (!NT_SUCCESS(HCP_CtlDropPending(adapter, transaction)) && user) {
            // Its answer came as the wait ended: its handler is done with the client before the client may go.
            HCP_CtlWaitAnswersHandled(adapter);
            if (KeReadStateEvent(event) != 0) {
                KeClearEvent(event);
                return STATUS_SUCCESS;
            }
        }
    }
    return status;
}

NTSTATUS HCP_CtlSync(PMP_ADAPTER adapter) { return HCP_CtlExchange(adapter, &gHcpSync, 0, 0, adapter); }

NTSTATUS HCP_CtlGetVersionInfo(PMP_ADAPTER adapter)
{
    NTSTATUS status = HCP_CtlExchange(adapter, &gHcpVersion, 0, 0, adapter);
    // The device did answer, but with a major version this client doesn't speak; HCP_CtlRequest
    // refuses further control requests as well while that version is stored.
    if (NT_SUCCESS(status) && adapter->ServiceVersions[HCP_SVC_CTL][0] >= 2) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// A user client may hold one id and never one of the control service.
NTSTATUS HCP_CtlGetClientId(PMP_ADAPTER adapter, UCHAR service, PVOID owner)
{
    BOOLEAN held = owner == adapter ? (BOOLEAN)(MPClientId(adapter, service) != 0)
                                    : (BOOLEAN)(service == HCP_SVC_CTL || MPIOCClientIdOf((PMPIOC_CLIENT)owner, NULL) != 0);
    if (owner == NULL || held) {
        return STATUS_UNSUCCESSFUL;
    }
    // No id exists yet, hence client 0. Success only says that an answer came, so the id itself
    // has to be read from the owner.
    return HCP_CtlExchange(adapter, &gHcpClientId, service, 0, owner);
}

NTSTATUS HCP_CtlReleaseClientId(PMP_ADAPTER adapter, UCHAR service, PVOID owner)
{
    // For a user client the id comes from the client but the service from the caller. The two must
    // belong together, since the answer clears the client only when both match.
    UCHAR client = owner == NULL      ? 0
                   : owner == adapter ? MPClientId(adapter, service)
                                      : MPIOCClientIdOf((PMPIOC_CLIENT)owner, NULL);
    if (client == 0 || (ReadNoFence(&adapter->Flags) & MP_FLAG_SURPRISE_REMOVED) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return HCP_CtlExchange(adapter, &gHcpRelease, service, client, owner);
}

NTSTATUS HCP_CtlSetInstanceId(PMP_ADAPTER adapter)
{
    NTSTATUS status = HCP_CtlExchange(adapter, &gHcpInstance, 0, 0, adapter);
    if (NT_SUCCESS(status) && adapter->LinkId != MP_NO_LINK_ID) {
        // The link id becomes the last two bytes of the address: 0x1234 gives 0x12 in byte 4 and
        // 0x34 in byte 5. This comes before the copies, which take the finished address.
        adapter->PermanentAddress[4] = (UCHAR)(adapter->LinkId >> 8);
        adapter->PermanentAddress[5] = (UCHAR)adapter->LinkId;
        RtlCopyMemory(adapter->CurrentAddress, adapter->PermanentAddress, 6);
        RtlCopyMemory(adapter->PeerAddress, adapter->PermanentAddress, 6);
        // Only after the copy: the peer address has the same first five bytes and differs in the
        // last one.
        adapter->PeerAddress[5] = (UCHAR)adapter->SecondInstanceSlot;
    }
    return status;
}

NTSTATUS HCP_CtlSetDataFormat(PMP_ADAPTER adapter)
{
    NTSTATUS status = HCP_CtlExchange(adapter, &gHcpFormat, 0, 0, adapter);
    if (!NT_SUCCESS(status)) {
        // After a time-out no handler has run, so a value from an earlier exchange would otherwise
        // stay in force.
        adapter->Hcp.QosHeader = 0;
    }
    return status;
}
