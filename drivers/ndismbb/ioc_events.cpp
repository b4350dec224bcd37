// Named notification events that clients create through the control device and the adapter sets when it
// halts. Names live under a prefix of this adapter's control device, so that no client can open or signal
// another program's event; the creator gets an opaque token, and only it may close its event.
#include "mpioc.h"

// Create and close requests work on four parallel arrays in the adapter (event, handle, owner,
// token) that share one index and one count. MPIOCCreateEvent builds the full name first, then
// takes the adapter's event mutex while MPIOCAddEventLocked fills the entry after the last one and
// hands its token to the caller. MPIOCCloseEvent takes the same mutex, finds the entry by token
// and owner, and MPIOCRemoveEventLocked closes the gap. The entries in use therefore stay at
// indexes 0 to count - 1.
#define MPIOC_TOKEN_SIZE 8u

// The extra place stays zero: MPIOCBuildEventName clears the whole struct and MPIOCAppendChar
// stops at MPIOC_EVENT_NAME_MAX characters, so Text is terminated at any length.
typedef struct _MPIOC_EVENT_NAME {
    WCHAR Text[MPIOC_EVENT_NAME_MAX + 1];
    USHORT Length;   // characters
} MPIOC_EVENT_NAME;

static BOOLEAN MPIOCAppendChar(MPIOC_EVENT_NAME* name, WCHAR c)
{
    if (name->Length >= MPIOC_EVENT_NAME_MAX) {
        return FALSE;
    }
    name->Text[name->Length++] = c;
    return TRUE;
}

// "\BaseNamedObjects\<NetCfgInstanceId>_1_" then the client's name up to its first zero. A name that is
// empty, too long or holds a backslash is refused.
static BOOLEAN MPIOCBuildEventName(PMP_ADAPTER adapter, const UCHAR* input, ULONG inputLength, BOOLEAN wide,
                                   MPIOC_EVENT_NAME* name)
{
    char prefix[MPIOC_NAME_SIZE];
    // An odd last byte of wide input is ignored: 5 bytes give 2 characters.
    ULONG characters = wide ? inputLength / sizeof(WCHAR) : inputLength;
    ULONG used = 0;
    RtlZeroMemory(name, sizeof(*name));
    // The id is a counted string, so the precision bounds how much of it is read. A prefix that
    // would be cut short makes the print fail and the name is refused.
    if (characters == 0 || characters > MPIOC_EVENT_NAME_MAX ||
        !NT_SUCCESS(RtlStringCbPrintfA(prefix, sizeof(prefix), "%s%.*s_1_", MPIOC_EVENT_PREFIX,
                                       (int)adapter->NetCfgInstanceIdText.Length,
                                       adapter->NetCfgInstanceIdText.Buffer != NULL
                                           ? adapter->NetCfgInstanceIdText.Buffer : ""))) {
        return FALSE;
    }
    for (const char* p = prefix; *p != '\0'; p++) {
        if (!MPIOCAppendChar(name, (WCHAR)(UCHAR)*p)) {
            return FALSE;
        }
    }
    for (ULONG i = 0; i < characters; i++) {
        // Wide characters are put together from bytes, low byte first, so 41 00 gives 0x0041.
        // Narrow bytes are widened as they are, without a code page: 0xE9 becomes 0x00E9.
        WCHAR c = wide ? (WCHAR)(input[2 * i] | (input[2 * i + 1] << 8)) : (WCHAR)input[i];
        if (c == 0) {
            break;
        }
        if (c == u'\\' || !MPIOCAppendChar(name, c)) {
            return FALSE;
        }
        // Counts the client's characters alone, because name->Length already includes the prefix
        // and could not show an empty name.
        used++;
    }
    return (BOOLEAN)(used > 0);
}

// Caller holds the event lock.
static NTSTATUS MPIOCAddEventLocked(PMPIOC_CLIENT client, MPIOC_EVENT_NAME* name, PUCHAR output)
{
    PMP_ADAPTER adapter = client->Adapter;
    UNICODE_STRING text;
    HANDLE handle = NULL;
    ULONG index = adapter->UserEventCount;
    if (index >= MP_MAX_USER_EVENTS) {
        return STATUS_UNSUCCESSFUL;
    }
    text.Buffer = name->Text;
    text.Length = (USHORT)(name->Length * sizeof(WCHAR));
    text.MaximumLength = (USHORT)sizeof(name->Text);
    // Opens the event if one of that name exists already, so two entries can refer to one event,
    // each with its own handle and token.
    PKEVENT event = IoCreateNotificationEvent(&text, &handle);
    if (event == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The entry's own reference keeps the pointer valid apart from the handle;
    // MPIOCRemoveEventLocked drops it.
    ObReferenceObject(event);
    ULONG64 token = ++adapter->Ioc.NextToken;
    adapter->UserEvents[index] = event;
    adapter->UserEventHandles[index] = handle;
    adapter->Ioc.EventOwners[index] = client->Serial;
    adapter->Ioc.EventTokens[index] = token;
    adapter->UserEventCount = index + 1;
    RtlCopyMemory(output, &token, MPIOC_TOKEN_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS MPIOCCreateEvent(PMPIOC_CLIENT client, PIRP irp, BOOLEAN wide)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    MPIOC_EVENT_NAME name;
    NTSTATUS status;
    // The output size is checked before anything is created, so no event is made whose token could
    // not be returned.
    if (buffer == NULL || stack->Parameters.DeviceIoControl.InputBufferLength < 1 ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < MPIOC_TOKEN_SIZE ||
        !MPIOCBuildEventName(client->Adapter, buffer, stack->Parameters.DeviceIoControl.InputBufferLength, wide,
                             &name)) {
        return STATUS_UNSUCCESSFUL;
    }
    // A mutex and not a spin lock, because creating an event and closing its handle both need
    // PASSIVE_LEVEL.
    KeWaitForSingleObject(&client->Adapter->Ioc.EventLock, Executive, KernelMode, FALSE, NULL);
    // The buffer is both input and output; the name has been copied out of it by now, so the token
    // may overwrite it.
    status = MPIOCAddEventLocked(client, &name, buffer);
    KeReleaseMutex(&client->Adapter->Ioc.EventLock, FALSE);
    if (NT_SUCCESS(status)) {
        irp->IoStatus.Information = MPIOC_TOKEN_SIZE;
    }
    return status;
}

// Caller holds the event lock. Closes entry `index` and moves the later entries down one place.
static void MPIOCRemoveEventLocked(PMP_ADAPTER adapter, ULONG index)
{
    if (NT_SUCCESS(ZwClose(adapter->UserEventHandles[index]))) {
        adapter->UserEventHandles[index] = NULL;
    }
    ObDereferenceObject(adapter->UserEvents[index]);
    // With 4 entries and index 1, entries 2 and 3 move to 1 and 2, and place 3 is then cleared.
    // All four arrays must move together, or a token would lead to another entry's event.
    for (ULONG i = index; i + 1 < adapter->UserEventCount; i++) {
        adapter->UserEvents[i] = adapter->UserEvents[i + 1];
        adapter->UserEventHandles[i] = adapter->UserEventHandles[i + 1];
        adapter->Ioc.EventOwners[i] = adapter->Ioc.EventOwners[i + 1];
        adapter->Ioc.EventTokens[i] = adapter->Ioc.EventTokens[i + 1];
    }
    adapter->UserEventCount--;
    adapter->UserEvents[adapter->UserEventCount] = NULL;
    adapter->UserEventHandles[adapter->UserEventCount] = NULL;
}

NTSTATUS MPIOCCloseEvent(PMPIOC_CLIENT client, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PMP_ADAPTER adapter = client->Adapter;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG64 token;
    if (irp->AssociatedIrp.SystemBuffer == NULL ||
        stack->Parameters.DeviceIoControl.InputBufferLength < MPIOC_TOKEN_SIZE) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(&token, irp->AssociatedIrp.SystemBuffer, MPIOC_TOKEN_SIZE);
    KeWaitForSingleObject(&adapter->Ioc.EventLock, Executive, KernelMode, FALSE, NULL);
    for (ULONG i = 0; i < adapter->UserEventCount; i++) {
        // Another client's token fails just like an unknown one.
        if (adapter->UserEvents[i] != NULL && adapter->Ioc.EventTokens[i] == token &&
            adapter->Ioc.EventOwners[i] == client->Serial) {
            MPIOCRemoveEventLocked(adapter, i);
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseMutex(&adapter->Ioc.EventLock, FALSE);
    return status;
}
