// The transport's bulk data path as a whole: made with the extension, started with the transport's open,
// stopped by close, stop and removal, told of a cleanup; and its IRP_MJ_READ entry. Its receive side is
// hvusb_read.cpp, its transmit side (with the IRP_MJ_WRITE entry) hvusb_write.cpp.
#include "hvusb_data.h"

NTSTATUS HVUSB_InitDataPath(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = (PHVUSB_DATA_PATH)ExAllocatePoolWithTag(NonPagedPool, sizeof(*data), HVUSB_TAG_BUFFER);

    if (data == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(data, sizeof(*data));
    Ext->Data = data;
    HVUSB_InitReadSide(Ext);
    HVUSB_InitWriteSide(Ext);
    return STATUS_SUCCESS;
}

// Only once both threads have ended.
VOID HVUSB_FreeDataPath(PHVNET_DEVICE_EXTENSION Ext)
{
    PHVUSB_DATA_PATH data = Ext->Data;

    if (data == NULL) {
        return;
    }
    HVUSB_FreeL2Records(&data->Reader);
    HVUSB_FreeWriterSlots(&data->Writer);
    Ext->Usb.Data.Writer = NULL;
    ExFreePoolWithTag(data, HVUSB_TAG_BUFFER);
    Ext->Data = NULL;
}

// PASSIVE_LEVEL, the transport's open: the read thread and the writer start.
NTSTATUS HVNET_StartReadThread(PHVNET_DEVICE_EXTENSION Ext)
{
    NTSTATUS status = HVUSB_StartReads(Ext);

    if (NT_SUCCESS(status)) {
        HVNET_QueueWrite(Ext, NULL);
    }
    return status;
}

NTSTATUS HVNET_TerminateReadThread(PHVNET_DEVICE_EXTENSION Ext)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        HVNET_TellReadThreadToEnd(Ext);
        return STATUS_UNSUCCESSFUL;
    }
    return HVNET_EndReadThread(Ext);
}

// PASSIVE_LEVEL. Both threads end: no transfer is in flight when it returns, and the waiting reads and
// writes are cancelled.
VOID HVUSB_StopIo(PHVNET_DEVICE_EXTENSION Ext)
{
    if (Ext->Data == NULL) {
        return;
    }
    HVNET_TerminateReadThread(Ext);
    HVUSB_TerminateWriteThread(&Ext->Usb, 0);
}

// A cleanup (its pipes aborted): each side cancels what waits and acknowledges.
VOID HVUSB_CleanupDataIo(PHVNET_DEVICE_EXTENSION Ext)
{
    HVUSB_CleanupReads(Ext);
    HVUSB_CleanupWrites(Ext);
}
