// The USB layer's thread start and stop (usbthread.h).
#include "usbthread.h"

NTSTATUS HVUSB_CreateThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PKEVENT Exited, PKTHREAD* Object,
                            PHANDLE Handle)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE handle = NULL;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Routine, Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeWaitForSingleObject(Started, Executive, KernelMode, FALSE, NULL);
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, (PVOID*)Object, NULL);
    if (NT_SUCCESS(status)) {
        ZwClose(handle);
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    if (Handle != NULL) {
        *Handle = handle;
        return STATUS_SUCCESS;
    }
    KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);
    ZwClose(handle);
    return status;
}

VOID HVUSB_JoinThread(PKTHREAD* Object, PHANDLE Handle, PKEVENT Exited)
{
    if (*Object != NULL) {
        KeWaitForSingleObject(*Object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(*Object);
        *Object = NULL;
    }
    if (Handle != NULL && *Handle != NULL) {
        KeWaitForSingleObject(Exited, Executive, KernelMode, FALSE, NULL);
        ZwClose(*Handle);
        *Handle = NULL;
    }
}
