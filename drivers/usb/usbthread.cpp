// The USB layer's thread start and stop (usbthread.h).
#include "usbthread.h"

// Starts kernel threads and waits for them to end, using two caller-owned slots as the only record
// of a thread. A start fills one slot: the object slot normally, the handle slot if referencing
// the object fails. Join waits on whichever is filled, gives up that reference or handle and
// empties the slot, so a later stop finds nothing to do.
NTSTATUS HVUSB_CreateThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PKEVENT Exited, PKTHREAD* Object,
                            PHANDLE Handle)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    PKTHREAD object = NULL;
    NTSTATUS status;

    // The exit event is the joiner's (HVUSB_JoinThread): nothing here waits for a thread that nobody stops.
    UNREFERENCED_PARAMETER(Exited);
    if (Handle == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A kernel handle is valid in any process context, so the join may close it from a different
    // process than the creator's.
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // There is no timeout: Routine must set Started on its failure paths too, or the creator waits
    // forever.
    KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
    // Published with release: another thread may ask whether the thread runs (an acquire read of either).
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, (PVOID*)&object, NULL);
    if (NT_SUCCESS(status)) {
        WritePointerRelease((PVOID volatile*)Object, object);
        // The reference taken above keeps the thread object valid without the handle.
        ZwClose(handle);
        return STATUS_SUCCESS;
    }
    WritePointerRelease((PVOID volatile*)Object, NULL);
    WritePointerRelease((PVOID volatile*)Handle, handle);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_StartThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PKEVENT Exited,
                           const NTSTATUS* StartStatus, PKTHREAD* Object, PHANDLE Handle)
{
    NTSTATUS status;

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = HVUSB_CreateThread(Routine, Context, Started, Exited, Object, Handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Written before Started was set, which the creation waited for.
    status = *StartStatus;
    if (!NT_SUCCESS(status)) {
        // No Stop event is set here, so a thread that reports failure must end by itself.
        HVUSB_JoinThread(Object, Handle, Exited);
    }
    return status;
}

VOID HVUSB_JoinThread(PKTHREAD* Object, PHANDLE Handle, PKEVENT Exited)
{
    PKTHREAD object = (PKTHREAD)ReadPointerAcquire((PVOID const volatile*)Object);

    if (object != NULL) {
        // A thread must not join itself, as this wait ends only when that thread has terminated.
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(object);
        WritePointerRelease((PVOID volatile*)Object, NULL);
    }
    if (Handle != NULL && ReadPointerAcquire((PVOID const volatile*)Handle) != NULL) {
        KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);
        ZwClose(*Handle);
        WritePointerRelease((PVOID volatile*)Handle, NULL);
    }
}

BOOLEAN HVUSB_StopThread(PKEVENT Stop, PKTHREAD* Object, PHANDLE Handle, PKEVENT Exited)
{
    if (!HVUSB_ThreadKept(Object, Handle)) {
        return FALSE;
    }
    // Signalled before the join, which would otherwise wait on a thread never told to end.
    KeSetEvent(Stop, IO_NO_INCREMENT, FALSE);
    HVUSB_JoinThread(Object, Handle, Exited);
    return TRUE;
}
