// The private control codes of the control device, as a table, and the allocation of a service node.
#include "mpioc.h"
#include "hcp_client.h"

// Device-control requests are matched to a handler here, and service nodes are allocated.
// MPIOCDeviceControl packs the request into this struct, looks its code up in gMpiocIoctls and
// returns the handler's status. Buffer serves as input and output at once, so a handler must take
// its input before it writes. An allocation claims its main client, creates a node, obtains a
// client id and writes the node's name, then decides under the client-list lock whether the node
// stays.
typedef struct _MPIOC_IOCTL {
    PIRP Irp;
    PUCHAR Buffer;
    ULONG Input;
    ULONG Output;
} MPIOC_IOCTL, *PMPIOC_IOCTL;

// A handler returns the status and sets IoStatus.Information, but does not complete the request:
// MPIOCDispatch does that for any status except STATUS_PENDING.
typedef NTSTATUS (*MPIOC_IOCTL_HANDLER)(PMPIOC_CLIENT client, PMPIOC_IOCTL call);

typedef struct _MPIOC_IOCTL_ROW {
    ULONG Code;
    MPIOC_IOCTL_HANDLER Handler;
} MPIOC_IOCTL_ROW;

// Once this returns STATUS_PENDING the request may already be completed on another thread, so
// nothing after it may touch the request.
static NTSTATUS MPIOCWaitNotifyCode(PMPIOC_CLIENT client, PMPIOC_IOCTL call) { return MPIOCWaitNotify(client, call->Irp); }

// The input's service byte, or FALSE (STATUS_INVALID_PARAMETER) when there is none or it is 0xFF.
static BOOLEAN MPIOCServiceByte(PMPIOC_IOCTL call, ULONG leastOutput, PUCHAR service)
{
    if (call->Input < 1 || call->Buffer == NULL || call->Output < leastOutput) {
        return FALSE;
    }
    *service = call->Buffer[0];
    // The callers index their version tables with this byte, so the highest index they use is
    // 0xFE.
    return (BOOLEAN)(*service != 0xFF);
}

static NTSTATUS MPIOCServiceVersionInfo(PMPIOC_CLIENT client, PMPIOC_IOCTL call)
{
    PMP_ADAPTER adapter = client->Adapter;
    UCHAR service;
    if (!MPIOCServiceByte(call, 8, &service)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The subtraction cannot wrap, since MPIOCServiceByte required at least 8 bytes of output. An
    // output of 8 gives no label, one of 20 gives 12 bytes of it, as long as that is within
    // HCP_VERSION_LABEL_SIZE - 1.
    ULONG label = call->Output - 8 < HCP_VERSION_LABEL_SIZE - 1 ? call->Output - 8 : HCP_VERSION_LABEL_SIZE - 1;
    // This overwrites the input byte, which is why the service was copied out first.
    HcpWriteU16(call->Buffer, adapter->ServiceVersions[service][0]);
    HcpWriteU16(call->Buffer + 2, adapter->ServiceVersions[service][1]);
    HcpWriteU16(call->Buffer + 4, adapter->Hcp.AddendumVersions[service][0]);
    HcpWriteU16(call->Buffer + 6, adapter->Hcp.AddendumVersions[service][1]);
    RtlCopyMemory(call->Buffer + 8, adapter->Hcp.VersionLabel, label);
    call->Irp->IoStatus.Information = 8 + label;
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCServiceVersion(PMPIOC_CLIENT client, PMPIOC_IOCTL call)
{
    UCHAR service;
    if (!MPIOCServiceByte(call, 4, &service)) {
        return STATUS_INVALID_PARAMETER;
    }
    HcpWriteU16(call->Buffer, client->Adapter->ServiceVersions[service][0]);
    HcpWriteU16(call->Buffer + 2, client->Adapter->ServiceVersions[service][1]);
    call->Irp->IoStatus.Information = 4;
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCGetClientId(PMPIOC_CLIENT client, PMPIOC_IOCTL call)
{
    if (call->Buffer == NULL || call->Output < 1 || client->Kind != MPIOC_KIND_SERVICE) {
        return STATUS_UNSUCCESSFUL;
    }
    // A node that holds no client id still succeeds and reports 0.
    call->Buffer[0] = MPIOCClientIdOf(client, NULL);
    call->Irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCGetDeviceKey(PMPIOC_CLIENT client, PMPIOC_IOCTL call)
{
    const char* meid = client->Adapter->Hcp.Meid;
    size_t length = 0;
    // An empty key is refused, and the output must have room for the terminator too: a key of 15
    // characters needs 16 bytes.
    if (!NT_SUCCESS(RtlStringCbLengthA(meid, sizeof(client->Adapter->Hcp.Meid), &length)) || length == 0 ||
        call->Buffer == NULL || call->Output < length + 1) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(call->Buffer, meid, length);
    call->Buffer[length] = '\0';
    call->Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

static NTSTATUS MPIOCAllocate(PMPIOC_CLIENT client, PMPIOC_IOCTL call)
{
    return client->Kind == MPIOC_KIND_MAIN ? MPIOCAllocateServiceClient(client, call->Irp) : STATUS_UNSUCCESSFUL;
}

static NTSTATUS MPIOCCreateEventA(PMPIOC_CLIENT client, PMPIOC_IOCTL call) { return MPIOCCreateEvent(client, call->Irp, FALSE); }
static NTSTATUS MPIOCCreateEventW(PMPIOC_CLIENT client, PMPIOC_IOCTL call) { return MPIOCCreateEvent(client, call->Irp, TRUE); }
static NTSTATUS MPIOCCloseEventCode(PMPIOC_CLIENT client, PMPIOC_IOCTL call) { return MPIOCCloseEvent(client, call->Irp); }

// The first row with a matching code wins, so each code belongs here once.
static const MPIOC_IOCTL_ROW gMpiocIoctls[] = {
    {IOCTL_HVDEV_WAIT_NOTIFY, MPIOCWaitNotifyCode},
    {IOCTL_HVDEV_GET_SERVICE_VERSION_INFO, MPIOCServiceVersionInfo},
    {IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, MPIOCAllocate},
    {IOCTL_HVDEV_GET_CLIENT_ID, MPIOCGetClientId},
    {IOCTL_HVDEV_GET_SERVICE_VERSION, MPIOCServiceVersion},
    {IOCTL_HVDEV_GET_DEVICE_KEY, MPIOCGetDeviceKey},
    {IOCTL_HVDEV_CREATE_EVENT, MPIOCCreateEventA},
    {IOCTL_HVDEV_CREATE_EVENT_W, MPIOCCreateEventW},
    {IOCTL_HVDEV_CLOSE_EVENT, MPIOCCloseEventCode},
};

// PASSIVE_LEVEL. Returns the status to complete with, or STATUS_PENDING for a pended wait-notify.
NTSTATUS MPIOCDeviceControl(PMPIOC_CLIENT client, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    MPIOC_IOCTL call;
    call.Irp = irp;
    call.Buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    call.Input = stack->Parameters.DeviceIoControl.InputBufferLength;
    call.Output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    for (ULONG i = 0; i < RTL_NUMBER_OF(gMpiocIoctls); i++) {
        if (gMpiocIoctls[i].Code == stack->Parameters.DeviceIoControl.IoControlCode) {
            return gMpiocIoctls[i].Handler(client, &call);
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// ---- allocation

// Under the client-list lock: one allocation at a time per main client.
static BOOLEAN MPIOCBeginAllocation(PMPIOC_CLIENT main, PIRP irp)
{
    BOOLEAN begun = FALSE;
    NdisAcquireSpinLock(gMp.UserClientLock);
    // The stored request only marks the main client as busy. A second allocation fails at once
    // instead of waiting, and MPIOCAllocateServiceClient clears the mark when it settles the node.
    if (main->AllocationInProgress == NULL) {
        main->AllocationInProgress = irp;
        begun = TRUE;
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    return begun;
}

// The node name "<base>_1\<service>" with its terminator into the output; FALSE when it does not fit.
static BOOLEAN MPIOCWriteNodeName(PMPIOC_CLIENT main, UCHAR service, PMPIOC_IOCTL call)
{
    char node[MPIOC_NAME_SIZE];
    size_t length = 0;
    const char* base = main->Name;
    // Leaves base after the last backslash: a main name "\Device\abc_1" with service 3 gives
    // "abc_1\3". A name without a backslash is used whole.
    for (const char* p = main->Name; *p != '\0'; p++) {
        if (*p == '\\') {
            base = p + 1;
        }
    }
    if (!NT_SUCCESS(RtlStringCbPrintfA(node, sizeof(node), "%s\\%d", base, (int)service)) ||
        !NT_SUCCESS(RtlStringCbLengthA(node, sizeof(node), &length)) || call->Buffer == NULL ||
        call->Output < length + 1) {
        return FALSE;
    }
    RtlCopyMemory(call->Buffer, node, length + 1);
    call->Irp->IoStatus.Information = length;
    return TRUE;
}

// Runs in three steps: refusals that leave nothing to undo, then creation and the client id with
// no spin lock held, then the decision under the client-list lock. After MPIOCBeginAllocation
// succeeds there must be no early return, or the main client would stay busy.
NTSTATUS MPIOCAllocateServiceClient(PMPIOC_CLIENT main, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    MPIOC_IOCTL call = {irp, (PUCHAR)irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                        stack->Parameters.DeviceIoControl.OutputBufferLength};
    PMPIOC_CLIENT client = NULL;
    char name[MPIOC_NAME_SIZE];
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    BOOLEAN keep = FALSE;
    BOOLEAN release = FALSE;   // a client id to give back

    if (call.Input < 1 || call.Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Taken now, because MPIOCWriteNodeName later puts the name in the same buffer.
    UCHAR service = call.Buffer[0];
    ULONG process = IoGetRequestorProcessId(irp);
    NdisAcquireSpinLock(gMp.UserClientLock);
    // An early refusal, before anything is created. It is not final, as the lock is dropped again;
    // the bound is checked once more below.
    BOOLEAN bounded = MPIOCProcessAtBoundLocked(main->Adapter, process, NULL);
    NdisReleaseSpinLock(gMp.UserClientLock);
    if (bounded) {
        MPTrace(main->Adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "allocation refused: process %u holds all the nodes it may",
                (unsigned)process);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!MPIOCBeginAllocation(main, irp)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(RtlStringCbPrintfA(name, sizeof(name), "%s\\%d", main->Name, (int)service)) &&
        NT_SUCCESS(MPIOCCreateClient(&client, MPIOC_KIND_SERVICE, main->Adapter, &main->Registration,
                                     &main->LinkName, &main->DeviceName, name))) {
        NdisAcquireSpinLock(gMp.UserClientLock);   // the client is on the list the bound is counted over
        client->AllocatorProcess = process;
        NdisReleaseSpinLock(gMp.UserClientLock);
        MPInitializeHcp(main->Adapter);
        HCP_CtlGetClientId(main->Adapter, service, client);
        // Success is read from the node itself: a client id of 0 means that none was given.
        keep = (BOOLEAN)(MPIOCClientIdOf(client, NULL) != 0);
        if (keep && MPIOCWriteNodeName(main, service, &call)) {
            status = STATUS_SUCCESS;
        }
    }
    BOOLEAN detached = FALSE;
    NdisAcquireSpinLock(gMp.UserClientLock);
    main->AllocationInProgress = NULL;
    // The busy mark covers one main client, so a process can have allocations running through
    // several. With one place left, two of them can both pass the first check, and this one
    // decides.
    if (client != NULL && keep && MPIOCProcessAtBoundLocked(main->Adapter, process, client)) {
        keep = FALSE;   // another allocation of the process reached the bound meanwhile
        status = STATUS_INSUFFICIENT_RESOURCES;
        release = TRUE;
    }
    if (client != NULL) {
        // MPIOCOpenServiceLocked refuses a node whose InUse is 0, so the node can be opened only
        // from here on. A successful open clears Unopened.
        client->InUse = keep;
        client->Unopened = keep;
        // A node already marked Removing is left to whoever marked it, so it is not taken off the
        // list twice.
        if (!keep && !client->Removing) {
            MPIOCDetachLocked(client);   // a node without a client id would only hold memory until halt
            detached = TRUE;
        }
    }
    NdisReleaseSpinLock(gMp.UserClientLock);
    if (client != NULL) {
        MPIOCDereference(client);
    }
    // Only a node that this call detached is touched after the reference is dropped. The client id
    // goes back first, because that call still needs the node, and MPIOCRemoveDetached comes last.
    if (detached) {
        if (release) {
            HCP_CtlReleaseClientId(main->Adapter, service, client);
        }
        MPIOCRemoveDetached(client);
    }
    return status;
}
