// The multi-buffer bulk-in reader both kernel drivers build in: a ring of second-level (L2) receive
// records with one bulk-in transfer in flight on every idle record, delivered strictly in record order to
// a consumer thread of the driver. What differs between the drivers (transfer length, when transfers may
// go, error recovery, flush, the consumer's wake-up) is the driver's policy.
#pragma once

#include <wdm.h>
#include <usbdi.h>

#define HVUSB_L2_MAX                32
#define HVUSB_L2_IDLE               0
#define HVUSB_L2_IN_FLIGHT          1
#define HVUSB_L2_COMPLETED          2

// Reader wait-table entries; the records' events follow.
enum {
    HVUSB_RDR_KICK = 0,
    HVUSB_RDR_STOP,
    HVUSB_RDR_GO,
    HVUSB_RDR_URB_DONE,
    HVUSB_RDR_FLUSH,
    HVUSB_RDR_PAUSE,
    HVUSB_RDR_RESUME,
    HVUSB_RDR_FIXED_COUNT
};

struct _HVUSB_BULKIN_READER;

// One second-level receive record. State, Status, Length and Filled are written by the reader while the
// record is in flight or completing, and by the consumer only once it has taken a completed record.
typedef struct _HVUSB_L2_BUFFER {
    LIST_ENTRY Link;                            // entry of the reader's completion list
    NTSTATUS Status;
    PUCHAR Data;
    ULONG Length;
    UCHAR Filled;
    struct _HVUSB_BULKIN_READER* Reader;
    UCHAR Index;
    PIRP Irp;
    PVOID Urb;
    volatile ULONG State;                       // HVUSB_L2_IDLE / IN_FLIGHT / COMPLETED
    KEVENT Event;
} HVUSB_L2_BUFFER, *PHVUSB_L2_BUFFER;

// What a driver decides for its reader. Every routine runs on the reader thread at PASSIVE_LEVEL unless
// said otherwise; Context is the driver's device extension.
typedef struct _HVUSB_READER_POLICY {
    // Bytes to ask for in the next transfer (at most the record size); NULL or 0: the whole record.
    ULONG (*TransferLength)(PVOID Context);
    // TRUE while transfers may be submitted (device present and started, reads enabled).
    BOOLEAN (*MaySubmit)(PVOID Context);
    // TRUE while the device is in low power or not there: the reader stays paused.
    BOOLEAN (*StaysPaused)(PVOID Context);
    // The bulk-in pipe's handle, NULL when there is none.
    USBD_PIPE_HANDLE (*Pipe)(PVOID Context);
    // A transfer finished (logging and dumps); the record holds its status and clamped length.
    VOID (*Completed)(PVOID Context, PHVUSB_L2_BUFFER Record);
    // A failed transfer (not a cancel) below the error limit: recovery of the pipe, if the driver does it here.
    VOID (*Failed)(PVOID Context, NTSTATUS Status);
    // TRUE when the device is declared gone: the reader pauses.
    BOOLEAN (*DeviceGone)(PVOID Context);
    // The consumer is told that a record completed. Any IRQL up to DISPATCH_LEVEL.
    VOID (*Wake)(PVOID Context);
    // Notes bus activity for selective suspend: each finished transfer, from its completion routine
    // (DISPATCH_LEVEL); a reader with ActivityOnThread notes a run of them once, on its thread.
    VOID (*Activity)(PVOID Context);
    // Marks the reader's start (rx log) and end (stop marker, end marker).
    VOID (*Started)(PVOID Context);
    VOID (*Stopped)(PVOID Context);
} HVUSB_READER_POLICY, *PHVUSB_READER_POLICY;

typedef struct _HVUSB_BULKIN_READER {
    const HVUSB_READER_POLICY* Policy;
    PVOID Context;
    PDEVICE_OBJECT LowerDevice;
    PHVUSB_L2_BUFFER Records;
    ULONG Count;
    ULONG RecordSize;
    volatile ULONG ReadIndex;                   // written by the consumer
    volatile ULONG SubmitIndex;                 // written by the reader
    volatile ULONG CompletionIndex;             // written by the reader
    LIST_ENTRY CompletionList;
    KSPIN_LOCK Lock;                            // guards CompletionList and the record events
    volatile UCHAR InFlight;
    ULONG InFlightCount;                        // the reader's own count of records in flight
    volatile UCHAR Paused;
    UCHAR Exiting;
    UCHAR Cancelling;                           // 0 none, else the HVUSB_RDR_* entry being served
    UCHAR Flushing;                             // cancelled data is discarded, not delivered
    UCHAR Starting;
    UCHAR Single;                               // one transfer at a time; empty transfers reuse the record
    // Set by the driver before the reader starts, with an Activity hook: a run of completions is noted once,
    // on the reader thread before its records go to the consumer, not in each completion routine.
    UCHAR ActivityOnThread;
    USHORT SubmitErrors;
    ULONG TransferErrors;                       // consecutive failed transfers
    ULONG ErrorLimit;                           // pause at this many consecutive failures
    KEVENT Events[HVUSB_RDR_FIXED_COUNT];
    KEVENT StartedEvent;
    KEVENT ExitedEvent;
    KEVENT FlushAckEvent;
    KEVENT PauseAckEvent;
    PVOID WaitTable[HVUSB_RDR_FIXED_COUNT + HVUSB_L2_MAX];
    HANDLE ThreadHandle;
    PKTHREAD Thread;
} HVUSB_BULKIN_READER, *PHVUSB_BULKIN_READER;

// Initialises the events, lock and lists of a zeroed reader. Any IRQL up to DISPATCH_LEVEL.
VOID HVUSB_InitializeReader(PHVUSB_BULKIN_READER Reader, const HVUSB_READER_POLICY* Policy, PVOID Context);
// Allocates Count records of RecordSize bytes with an IRP of StackSize each; a failure keeps the records
// already complete (Count lowered), none at all is STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
NTSTATUS HVUSB_AllocateL2Records(PHVUSB_BULKIN_READER Reader, ULONG Count, ULONG RecordSize, CCHAR StackSize);
VOID HVUSB_FreeL2Records(PHVUSB_BULKIN_READER Reader);
// Every record to idle and all indices to 0. Only while no transfer is in flight and the consumer is quiet.
VOID HVUSB_ResetL2Ring(PHVUSB_BULKIN_READER Reader);
// The record at the read index when its transfer has completed, else NULL. Consumer thread.
PHVUSB_L2_BUFFER HVUSB_CompletedL2Buffer(PHVUSB_BULKIN_READER Reader);
// Resets the record at the read index and advances it; wakes the reader when it was waiting for the record.
VOID HVUSB_ReleaseL2Buffer(PHVUSB_BULKIN_READER Reader);
// The first record in flight from the completion index up to the submit index, NULL when none.
PHVUSB_L2_BUFFER HVUSB_FindPendingL2Buffer(PHVUSB_BULKIN_READER Reader);
// Bytes held by completed records not yet delivered. Any IRQL.
ULONG HVUSB_L2BytesHeld(PHVUSB_BULKIN_READER Reader);

// Starts the reader thread and waits until it runs; STATUS_UNSUCCESSFUL when it failed at its start.
NTSTATUS HVUSB_StartBulkInReader(PHVUSB_BULKIN_READER Reader);
// Stops the reader (every transfer cancelled and completed) and waits for it. PASSIVE_LEVEL.
VOID HVUSB_StopBulkInReader(PHVUSB_BULKIN_READER Reader);
// Flush: cancels every transfer, discards what the records hold, acknowledges; reading goes on.
VOID HVUSB_FlushBulkInReader(PHVUSB_BULKIN_READER Reader);
// Pause: cancels every transfer (partial data is kept for delivery) and waits up to TimeoutMs for the
// acknowledgement; STATUS_UNSUCCESSFUL without a reader, STATUS_TIMEOUT when not acknowledged.
NTSTATUS HVUSB_PauseBulkInReader(PHVUSB_BULKIN_READER Reader, ULONG TimeoutMs);
VOID HVUSB_ResumeBulkInReader(PHVUSB_BULKIN_READER Reader);
// Wakes the reader for a submit pass (a record was released, reading may start).
VOID HVUSB_KickBulkInReader(PHVUSB_BULKIN_READER Reader);
BOOLEAN HVUSB_BulkInReaderRuns(PHVUSB_BULKIN_READER Reader);

// Prepares Irp (reused) and Urb for one bulk or interrupt IN transfer of at most Length bytes into Buffer,
// with Routine called on success, error and cancel.
VOID HVUSB_BuildInTransfer(PIRP Irp, PVOID Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                           PIO_COMPLETION_ROUTINE Routine, PVOID Context);
NTSTATUS HVUSB_L2BufferIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID HVUSB_MultiBulkInThread(PVOID Context);
