// The transport's bulk data path inside: the receive side (hvusb_read.cpp: a read thread handing the shared
// multi-buffer reader's records to the miniport's read IRPs) and the transmit side (hvusb_write.cpp: the
// shared multi-writer sending the miniport's write IRPs). hvusb_data.cpp makes, frees and stops both.
#pragma once

#include "hvusb_net.h"
#include "hvusb_reader.h"
#include "hvusb_writer.h"

#define HVUSB_ETHERNET_HEADER 14
#define HVUSB_MAX_RX_PACKET 1514
#define HVUSB_L2_RECORDS 32
#define HVUSB_L2_RECORD_MIN 4096
#define HVUSB_L2_RECORD_MAX 32768
#define HVUSB_NET_WRITE_SLOTS 4
#define HVUSB_WRITER_HOLD_MS 10000

// The read thread's wait objects, in priority order.
typedef enum _HVUSB_READ_EVENT {
    HvusbReadKick = 0,
    HvusbReadTerminate,
    HvusbReadQueued,
    HvusbReadL2Completed,
    HvusbReadCleanup,
    HvusbReadPause,
    HvusbReadResume,
    HvusbReadEvents
} HVUSB_READ_EVENT;

typedef struct _HVUSB_DATA_PATH {
    // receive
    HVUSB_BULKIN_READER Reader;
    KEVENT ReadEvents[HvusbReadEvents];
    PVOID ReadWaits[HvusbReadEvents];
    KEVENT ReadStarted;
    KEVENT ReadExited;
    KEVENT ReadPauseAck;
    KEVENT ReadResumeAck;
    KEVENT ReadGate;                    // one start or stop of the read thread at a time
    PKTHREAD ReadThread;
    HANDLE ReadThreadHandle;            // kept only when the thread object could not be referenced
    NTSTATUS ReadStartStatus;
    volatile LONG ReadStartCallers;
    volatile LONG ReadStopCallers;
    volatile UCHAR ReadRuns;            // the read thread exists (set by its starter, cleared as it leaves)
    volatile UCHAR Terminating;         // new reads are refused
    volatile UCHAR DeliveryStopped;     // the read thread hands no packet out
    volatile UCHAR ReadsEnabled;        // the miniport resumed reads (the reader may submit)
    volatile LONG ReadCleanupPending;   // a cleanup waits for the read side's acknowledgement
    // transmit
    HVUSB_BULKOUT_WRITER Writer;
    KSPIN_LOCK WriterLock;              // the writer's slots and records; taken before the write queue's lock
    volatile LONG WriteCleanupPending;  // a cleanup waits for the writer's acknowledgement
    volatile UCHAR WriterAlive;         // the writer thread runs its loop (set and cleared by itself)
    ULONG FailedTransfers;              // consecutive failed bulk-out transfers (writer thread only)
    LIST_ENTRY FinishedWrites;          // finished by the writer, not yet listed for completion (writer thread only)
} HVUSB_DATA_PATH, *PHVUSB_DATA_PATH;

// A traffic log or a data trace that could keep a packet's bytes: without either, the data path skips both
// calls on every packet.
static inline BOOLEAN HVUSB_NetMayRecordData(PHVNET_DEVICE_EXTENSION Ext)
{
    return (BOOLEAN)(Ext->Config.TrafficLogging || (Ext->Config.DebugMask != 0 && Ext->Config.DebugLevel >= 6));
}

// hvusb_device.cpp: lists every IRP of Irps (linked through their list entries) for completion in one step,
// with one signal of the list's event; Irps is left empty. Any IRQL <= DISPATCH_LEVEL.
VOID HVUSB_ListAllForCompletion(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PLIST_ENTRY Irps);
// As HVUSB_ListAllForCompletion, the list's lock held by the caller (for writes, the write queue's lock).
VOID HVUSB_ListAllForCompletionLocked(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PLIST_ENTRY Irps);

// hvusb_read.cpp
VOID HVUSB_InitReadSide(PHVNET_DEVICE_EXTENSION Ext);
// PASSIVE_LEVEL: the transport's open starts the read thread without a read.
NTSTATUS HVUSB_StartReads(PHVNET_DEVICE_EXTENSION Ext);
VOID HVNET_TellReadThreadToEnd(PHVNET_DEVICE_EXTENSION Ext);
NTSTATUS HVNET_EndReadThread(PHVNET_DEVICE_EXTENSION Ext);
// The read side's part of a cleanup: its thread cancels the waiting reads and control reads and
// acknowledges; without a thread it is done here.
VOID HVUSB_CleanupReads(PHVNET_DEVICE_EXTENSION Ext);
// PASSIVE_LEVEL or APC_LEVEL: the transport's IRP_MJ_READ. Device may be NULL (none: refused). Completes the
// request at once or returns STATUS_PENDING; never both.
NTSTATUS HVNET_DispatchRead(PDEVICE_OBJECT Device, PIRP Irp);

// hvusb_write.cpp
VOID HVUSB_InitWriteSide(PHVNET_DEVICE_EXTENSION Ext);
// Starts the writer when there is none and queues the write (none: only the start).
NTSTATUS HVNET_QueueWrite(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp);
// The transport's IRP_MJ_WRITE entry.
NTSTATUS HVNET_DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp);
VOID HVNET_CancelQueuedWrites(PVOID Context);
VOID HVUSB_CleanupWrites(PHVNET_DEVICE_EXTENSION Ext);

// hvusb_dispatch.cpp: ors in a cleanup acknowledgement; the last bit completes the cleanup request.
VOID HVUSB_CompleteIrpWhenDone(PHVNET_DEVICE_EXTENSION Ext, USHORT Bits);
