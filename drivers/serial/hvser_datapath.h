// The serial data path and port control as the device core calls them: read and write dispatch, open and
// close of the COM port, the serial control handlers, and the port's worker threads.
#pragma once

#include "hvusb.h"

// PASSIVE_LEVEL or APC_LEVEL: a read or (Write) a write or flush that arrived on DeviceObject (NULL: none),
// served by the port that serves that device: completed at once, or STATUS_PENDING; never both.
NTSTATUS HVSER_DispatchData(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Write);
// The port's write or flush, let in: served at once (its Information set), kept (STATUS_PENDING), or the
// status it ends with.
NTSTATUS HVSER_ServeWrite(PHVSER_PORT_EXTENSION Port, PIRP Irp);
VOID HVSER_InitWriteIrps(PHVSER_PORT_EXTENSION Port);
// How HVSER_QueueWrite queues a write request
#define HVSER_WRITE_TIMED       0x1     // the request's total time-out is armed as it is queued
#define HVSER_WRITE_AT_HEAD     0x2     // ahead of every request no writer has taken yet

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
// PASSIVE_LEVEL, else STATUS_UNSUCCESSFUL. Starts the read thread unless it runs.
NTSTATUS HVSER_StartReadThread(PHVSER_PORT_EXTENSION Port);
// PASSIVE_LEVEL: ends the read thread and waits until it is gone; Mode is the caller's tag. Above it the
// thread is left alone and STATUS_UNSUCCESSFUL is returned.
NTSTATUS HVSER_TerminateReadThread(PHVSER_PORT_EXTENSION Port, ULONG Mode);
// PASSIVE_LEVEL (device creation), else STATUS_UNSUCCESSFUL. Starts the port's dispatch thread unless it runs.
NTSTATUS HVSER_StartDispatchThread(PHVSER_PORT_EXTENSION Port);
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
VOID HVUSB_CountReadError(PHVSER_PORT_EXTENSION Port, NTSTATUS Status);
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
// PASSIVE_LEVEL, the reader stopped. The reader's L2 receive records.
NTSTATUS HVSER_AllocateL2Buffers(PHVSER_PORT_EXTENSION Port);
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
