// The serial data path and port control as the device core calls them: read and write dispatch, open and
// close of the COM port, the serial control handlers, and the port's worker threads.
#pragma once

#include "hvusb.h"

// The port's reads and writes under the layer's HVUSB_DispatchRead and HVUSB_DispatchWrite (usbdata.h).
NTSTATUS HVSER_AdmitData(PVOID Context, PIRP Irp, BOOLEAN Write);
NTSTATUS HVSER_ServeRead(PVOID Context, PIRP Irp);
NTSTATUS HVSER_ServeWrite(PVOID Context, PIRP Irp);
VOID HVSER_GiveBackData(PVOID Context, PIRP Irp, BOOLEAN Write);
VOID HVSER_InitWriteIrps(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVSER_QueueWrite(PVOID Context, PIRP Irp, PVOID Request, ULONG How);
PHVUSB_USB_CORE HVSER_ServingCore(PDEVICE_OBJECT DeviceObject, KIRQL CurrentIrql);

// Open and close take a request record holding the port device and the create or close request; neither
// completes the request nor releases the remove lock.
NTSTATUS HVSER_OpenPort(PHVUSB_IO_REQUEST Request);
NTSTATUS HVSER_ClosePort(PHVUSB_IO_REQUEST Request);
NTSTATUS HVSER_QueryInformation(PDEVICE_OBJECT PortDevice, PIRP Irp);

// Serial control handlers: check the lengths of their code, set Information, do not complete. A handler
// that keeps the request marks it pending before anyone else can complete it and returns STATUS_PENDING;
// the caller does not touch the request after that.
NTSTATUS HVSER_SetBaudRate(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetBaudRate(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_SetLineControl(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_SetTimeouts(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetTimeouts(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetHandflow(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_SetHandflow(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetModemStatus(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetCommStatus(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetProperties(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetStats(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_GetServiceKey(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVSER_SetDtr(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_ClrDtr(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_SetRts(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_ClrRts(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_Purge(PDEVICE_OBJECT PortDevice, PIRP Irp);
// 0x102 (STATUS_TIMEOUT): the transmit path owns the request now.
NTSTATUS HVSER_ImmediateChar(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
// STATUS_PENDING: held in WaitOnMaskQueue, completed later through WaitCompletionList.
NTSTATUS HVSER_WaitOnMask(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
// STATUS_PENDING: held in NotifyQueue. A second request: value 2, Information 4, STATUS_UNSUCCESSFUL.
NTSTATUS HVSER_WaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
VOID HVSER_CompleteWaitOnMask(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVSER_GetLineCoding(PDEVICE_OBJECT PortDevice, PUCHAR Buffer);
NTSTATUS HVSER_AllocateSerialSettings(PDEVICE_OBJECT PortDevice);
VOID HVSER_FreeSerialSettings(PHVSER_PORT_EXTENSION Port);
VOID HVSER_SendGpsCommand(PHVSER_PORT_EXTENSION Port, ULONG Command);
NTSTATUS HVSER_DropDtrRts(PDEVICE_OBJECT PortDevice);
VOID HVSER_ProcessPendingUartState(PDEVICE_OBJECT PortDevice, BOOLEAN NoCompletion);

// Interrupt thread (the USB layer's, usbinterrupt.h, on the port's policy in intthread.cpp): keeps the
// interrupt transfer posted, decodes the notifications (notify.cpp), serves the four completion lists and
// the idle entries.
VOID HVUSB_TerminateInterruptThread(PHVSER_PORT_EXTENSION Port);
// Fills the wait table and binds the USB record's interrupt thread to it; once, as the port is set up.
VOID HVUSB_FillInterruptWaitTable(PHVSER_PORT_EXTENSION Port);
// Interrupt thread, PASSIVE_LEVEL: the Transferred bytes of one notification (never read past the buffer).
VOID HVUSB_OnNotification(PHVSER_PORT_EXTENSION Port, const UCHAR* Buffer, ULONG Transferred);
VOID HVUSB_OnSerialState(PHVSER_PORT_EXTENSION Port, USHORT Bitmap);
BOOLEAN HVSER_SpeedChangeApplies(PVOID Context, ULONG Downlink, ULONG Uplink);
VOID HVSER_DownlinkChanged(PVOID Context, BOOLEAN Pause);
VOID HVSER_HoldWriterForUplink(PVOID Context);

NTSTATUS HVUSB_StartDataPath(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_StopDataPath(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_SuspendBulkInThread(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_ReadThreadRoutine(PVOID Context);
// The receive side's flush (purge of the input): the reader's transfers are cancelled and what the records
// hold is discarded, the read being filled is cancelled; waits at most 2 s. PASSIVE_LEVEL.
NTSTATUS HVUSB_FlushReceive(PHVSER_PORT_EXTENSION Port);
// ReadLock held. A read took bytes out of the ring: intake stopped at the mark resumes.
VOID HVUSB_ResumeIntake(PHVSER_PORT_EXTENSION Port);
// ReadLock held. The ring holds its 90 % mark or has no room for the next completed record: intake stops
// while no read is served.
BOOLEAN HVUSB_RingNearlyFull(PHVSER_PORT_EXTENSION Port);
extern const HVUSB_READER_POLICY kSerialReaderPolicy;
NTSTATUS HVUSB_SuspendWriteThread(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_StartWriteThread(PHVSER_PORT_EXTENSION Port);
// The port's hooks of the layer's data path (usbdata.h).
extern const HVUSB_DATA_POLICY kPortDataPolicy;
NTSTATUS HVSER_StartReadThread(PVOID Context);
NTSTATUS HVSER_EndReadThread(PVOID Context, ULONG Mode);
VOID HVSER_TraceWriterStop(PVOID Context, ULONG Reason);

// Read requests (read.cpp), time-outs (readtimeout.cpp) and the receive ring (ring.cpp). "ReadLock held"
// routines run inside the port's read spin lock; it nests only the wait lock and the dispatch lock.
VOID HVUSB_ResetRingBuffer(PHVSER_PORT_EXTENSION Port, ULONG CallerTag);
// TakeLock FALSE: ReadLock held by the caller.
VOID HVUSB_SignalRxEvents(PHVSER_PORT_EXTENSION Port, ULONG TakeLock, ULONG Unused);
ULONG HVUSB_RingUsed(PHVSER_PORT_EXTENSION Port);
ULONG HVUSB_RingRoom(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_RewindRing(PHVSER_PORT_EXTENSION Port);
ULONG HVUSB_GetRxBytesAvailable(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_CopyToRingBuffer(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length);
BOOLEAN HVUSB_CopyFromRingBuffer(PHVSER_PORT_EXTENSION Port, PIRP Irp, PHVUSB_IO_REQUEST Request);
ULONG HVUSB_StripPacketTrailer(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length);
VOID HVUSB_QueueReadCompletion(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status);
VOID HVUSB_FreeReadRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request);
PHVUSB_IO_REQUEST HVUSB_FindReadRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp);
NTSTATUS HVUSB_QueueReadRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp);
NTSTATUS HVUSB_EnqueueReadRequest(PHVUSB_IO_REQUEST Request, BOOLEAN ForIrp);
VOID HVUSB_CompleteReadRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, NTSTATUS Status);
VOID HVUSB_ReadRequestDone(PHVUSB_IO_REQUEST Request, ULONG Reason, BOOLEAN TakeLock);
VOID HVSER_InitReadQueue(PHVSER_PORT_EXTENSION Port);
BOOLEAN HVSER_PendReadIrp(PHVUSB_IO_REQUEST Request);
BOOLEAN HVSER_TakeReadIrp(PHVSER_PORT_EXTENSION Port, PIRP Irp);
VOID HVUSB_PurgeMarkedReads(PHVSER_PORT_EXTENSION Port);
#define HVUSB_MARK_TIMED_OUT 0
#define HVUSB_MARK_ABORTED   1
BOOLEAN HVUSB_FinishMarkedReads(PHVSER_PORT_EXTENSION Port, ULONG Mark, NTSTATUS Status);
VOID HVUSB_AbortCurrentRead(PHVSER_PORT_EXTENSION Port);
ULONG HVSER_ReadBatchThreshold(LONG Outstanding);
UCHAR HVSER_ReadTimeoutMode(ULONG Interval, ULONG Multiplier, ULONG Constant);
ULONG HVSER_TotalReadTimeout(ULONG Multiplier, ULONG Wanted, ULONG Constant);
VOID HVSER_ApplyTimeouts(PHVSER_PORT_EXTENSION Port, const SERIAL_TIMEOUTS* Timeouts);
BOOLEAN HVUSB_StartReadTimeout(PHVUSB_IO_REQUEST Request);
BOOLEAN HVUSB_StartReadIntervalTimer(PHVUSB_IO_REQUEST Request);
VOID HVUSB_CancelReadTimer(PHVUSB_IO_REQUEST Request);
VOID HVUSB_ReadTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2);
PHVUSB_BULKIN_READER HVSER_L2Layout(PVOID Context, PULONG Count, PULONG RecordSize, CCHAR* StackSize);
NTSTATUS HVUSB_AllocateWriteSlots(PHVSER_PORT_EXTENSION Port);

// Write requests (write.cpp), their time-out (writetimeout.cpp) and the writers (writethread.cpp).
// "WriteLock held" routines run inside the port's write spin lock; it nests only the wait lock and the
// dispatch lock.
#define HVUSB_DONE_WRITTEN          7           // reasons of a write request's completion callback
#define HVUSB_DONE_PURGED           8
#define HVUSB_DONE_ABORTED          9           // queued requests aborted at close and cleanup
VOID HVUSB_WriteRequestDone(PHVUSB_IO_REQUEST Request, ULONG Reason, BOOLEAN TakeLock);
VOID HVUSB_FreeWriteRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request);
VOID HVUSB_QueueWriteCompletion(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status);
VOID HVUSB_TimeOutWriteRequest(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request);
// How an expired write ends: STATUS_CANCELLED when its client cancelled it, else STATUS_TIMEOUT.
NTSTATUS HVUSB_ExpiredWriteStatus(PHVUSB_IO_REQUEST Request);
// IOCTL_SERIAL_IMMEDIATE_CHAR's byte: STATUS_PENDING when the write path owns the request, else its status.
NTSTATUS HVUSB_SubmitWrite(PDEVICE_OBJECT PortDevice, PIRP Irp);
ULONG HVUSB_GetTxQueueBytes(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_PurgeMarkedWrites(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_CancelQueuedWrites(PHVSER_PORT_EXTENSION Port);
ULONG HVSER_TotalWriteTimeout(ULONG Multiplier, ULONG Length, ULONG Constant);
BOOLEAN HVUSB_StartWriteTimer(PHVUSB_IO_REQUEST Request);
VOID HVUSB_WriteTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2);
VOID HVUSB_FinishTakenWrite(PHVSER_PORT_EXTENSION Port, PHVUSB_IO_REQUEST Request, ULONG Transferred,
                            NTSTATUS Status);
PHVUSB_IO_REQUEST HVUSB_FindWrittenRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp);
ULONG HVSER_FramedLength(ULONG Length);
ULONG HVSER_FramedDataBytes(ULONG Framed);
NTSTATUS HVUSB_WriteIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID HVUSB_WriteThread(PVOID Context);
extern const HVUSB_WRITER_POLICY kSerialWriterPolicy;
// The device is gone: the mark set, the started flag cleared, the wait-notify request told when Notify.
VOID HVSER_DeclareDeviceGone(PHVSER_PORT_EXTENSION Port, BOOLEAN Notify);
