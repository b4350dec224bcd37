// Chief header of the serial driver's USB layer: the named port device's extension, the proxy extension,
// the driver-wide configuration, queue entries, thread slots, request records, the traffic-log record, and
// every routine of the device core. The data path's routines are declared in hvser_datapath.h.
#pragma once

#include <wdm.h>

#include "hvser_ioctl.h"
#include "hvusb_reader.h"
#include "hvusb_writer.h"
#include "hvusb_trafficlog.h"
#include "irpqueue.h"
#include "usbcore.h"
#include "usbthread.h"
#include "usbpower.h"

//
// Constants
//

#define HVUSB_POOL_TAG              KELO_POOL_TAG("HVDM")
#define HVUSB_SLOT_COUNT            2048
#define HVUSB_MAX_INTERFACES        16
static_assert(HVUSB_MAX_INTERFACES == HVUSB_USB_INTERFACES, "the USB layer's pipe table is the port's");
#define HVUSB_NAME_BUFFER_BYTES     1024
#define HVUSB_REG_STRING_BYTES      2048
#define HVUSB_PORT_NAME_MAX         15          // characters of a port name, [A-Za-z0-9_-]
#define HVUSB_SERVICE_NAME_BYTES    255
#define HVUSB_COM_LIST_BYTES        255
#define HVUSB_COM_LIST_APPEND_MAX   219
#define HVUSB_DRIVER_VERSION_BYTES  17
#define HVUSB_STAGING_BYTES         4096
#define HVUSB_INTERRUPT_BUFFER_BYTES 4096
#define HVUSB_WRITE_SLOT_COUNT      8
#define HVUSB_POWER_CONTEXT_COUNT   4
#define HVSER_L2_MAX                16          // L2 records of a serial port ("HVDriverL2Buffers" 2..16)
#define HVUSB_MAX_SELECTED_PIPES    8           // pipes of all interfaces of one configuration
#define HVUSB_PIPE_TRANSFER_SIZE    4096        // MaximumTransferSize of every configured pipe

// PnpFlags
#define HVUSB_PNP_PRESENT           0x0001
#define HVUSB_PNP_CONFIGURED        0x0002
#define HVUSB_PNP_STARTED           0x0004
#define HVUSB_PNP_STOPPED           0x0008
#define HVUSB_PNP_SURPRISE_REMOVED  0x0010
#define HVUSB_PNP_FRESH_OPEN        0x0020
#define HVUSB_PNP_PORT_OPEN         0x0040
#define HVUSB_PNP_REMOVED           0x0100
#define HVUSB_PNP_REMOVE_QUERIED    0x0400

// PortType
#define HVUSB_PORT_DATA             1
#define HVUSB_PORT_DIAG             3
#define HVUSB_PORT_NO_PIPES         4
#define HVUSB_PORT_UNUSABLE         0xFF

// DeviceFunction
#define HVUSB_FUNCTION_UNSET        0xFFFFFFFF
#define HVUSB_FUNCTION_GPS          1
#define HVUSB_FUNCTION_DOWNLOAD     2

// gAddDeviceState
#define HVUSB_ADD_IDLE              0
#define HVUSB_ADD_RUNNING           1
#define HVUSB_ADD_LAST_DELETED      2

// Completion-list kinds of HVUSB_DrainCompletionList
#define HVUSB_DRAIN_DISPATCH        0
#define HVUSB_DRAIN_READ            1
#define HVUSB_DRAIN_WRITE           2

// Serial event word (UartState) bits
#define HVUSB_EV_RXCHAR             0x0001
#define HVUSB_EV_RXFLAG             0x0002
#define HVUSB_EV_TXEMPTY            0x0004
#define HVUSB_EV_CTS                0x0008
#define HVUSB_EV_DSR                0x0010
#define HVUSB_EV_RLSD               0x0020
#define HVUSB_EV_BREAK              0x0040
#define HVUSB_EV_ERR                0x0080
#define HVUSB_EV_RING               0x0100
#define HVUSB_EV_RX80FULL           0x0400
#define HVUSB_EV_LINE_BITS          0x01F8
#define HVUSB_EV_EVENT_BITS         0xFE07

// ModemStatus bits
#define HVUSB_MSR_DCTS              0x01
#define HVUSB_MSR_DDSR              0x02
#define HVUSB_MSR_TERI              0x04
#define HVUSB_MSR_DDCD              0x08
#define HVUSB_MSR_CTS               0x10
#define HVUSB_MSR_DSR               0x20
#define HVUSB_MSR_RI                0x40
#define HVUSB_MSR_DCD               0x80

// Interrupt thread wait-table entries
enum {
    HVUSB_INT_TICK = 0,
    HVUSB_INT_EXIT,
    HVUSB_INT_URB_DONE,
    HVUSB_INT_SUSPEND_PIPE,
    HVUSB_INT_RESUME_PIPE,
    HVUSB_INT_READ_LIST,
    HVUSB_INT_WRITE_LIST,
    HVUSB_INT_DISPATCH_LIST,
    HVUSB_INT_WAIT_LIST,
    HVUSB_INT_IDLE_SUBMIT,
    HVUSB_INT_PAUSE,
    HVUSB_INT_IDLE_CALLBACK,
    HVUSB_INT_IDLE_COMPLETION,
    HVUSB_INT_IDLE_CALLBACK_DONE,
    HVUSB_INT_WAIT_COUNT
};

// Read thread wait-table entries
enum {
    HVUSB_READ_KICK = 0,
    HVUSB_READ_TERMINATE,
    HVUSB_READ_START_READING,
    HVUSB_READ_L2_COMPLETED,
    HVUSB_READ_FLUSH,
    HVUSB_READ_RING_DATA,
    HVUSB_READ_PURGE_MARKED,
    HVUSB_READ_WAIT_COUNT
};

// Read time-out modes (from ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant)
#define HVSER_READ_MODE_UNSET       0
#define HVSER_READ_MODE_WAIT        1
#define HVSER_READ_MODE_WAIT_MAX    2
#define HVSER_READ_MODE_TOTAL       3
#define HVSER_READ_MODE_IMMEDIATE   4
#define HVSER_READ_MODE_FIRST_DATA  5
#define HVSER_READ_MODE_RETURN      6
#define HVSER_READ_MODE_WAIT_ALL    7
#define HVSER_READ_MODE_TOTAL_MAXI  8
#define HVSER_READ_MODE_INTERVAL    9
#define HVSER_READ_MODE_INTERVAL_MAX 16
#define HVSER_READ_MODE_MIXED       17

//
// Records
//

// Driver-wide configuration, read from the driver key at every AddDevice.
typedef struct _HVUSB_DRIVER_CONFIG {
    UCHAR KeepReadingWhenFull;
    UCHAR RecoverOnErrors;
    UCHAR UnlimitedSyncWait;
    UCHAR RetryFailedWrite;
    UCHAR MultiRead;
    UCHAR MultiWrite;
    UCHAR UnbufferedLog;
    UCHAR TrafficLogging;
    USHORT ReadUnit;
    USHORT WriteUnit;
    ULONG RingSize;
    ULONG RetriesOnError;
    ULONG MaxPipeTransferSize;
    ULONG L2BufferCount;
    ULONG DebugMask;
    UCHAR DebugLevel;
    ULONG Resident;
    CHAR ComPortList[HVUSB_COM_LIST_BYTES];
    CHAR DriverVersion[HVUSB_DRIVER_VERSION_BYTES];
} HVUSB_DRIVER_CONFIG, *PHVUSB_DRIVER_CONFIG;

typedef struct _HVSER_PORT_LIST_NODE {
    PDEVICE_OBJECT PortDeviceObject;
    struct _HVSER_PORT_LIST_NODE* Next;
} HVSER_PORT_LIST_NODE, *PHVSER_PORT_LIST_NODE;

typedef struct _HVSER_PROXY_LIST_NODE {
    PDEVICE_OBJECT ProxyDeviceObject;
    struct _HVSER_PROXY_LIST_NODE* Next;
} HVSER_PROXY_LIST_NODE, *PHVSER_PROXY_LIST_NODE;

// Device extension of a proxy: the unnamed device in the PDO's stack.
typedef struct _HVSER_PROXY_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT ProxyDeviceObject;
    PDEVICE_OBJECT PortDeviceObject;
} HVSER_PROXY_EXTENSION, *PHVSER_PROXY_EXTENSION;

// The marks of one request waiting for the port's dispatch thread. The request itself is linked in
// DispatchQueue; its entry hangs on it (HVSER_DispatchEntryOf) and goes back to QueueEntryFreeList when the
// request leaves the queue.
typedef struct _HVUSB_QUEUE_ENTRY {
    LIST_ENTRY Link;                            // in QueueEntryFreeList
    PIRP Irp;
    PDEVICE_OBJECT ArrivalDevice;
    UCHAR HeldForPowerUp;
    UCHAR ControlFile;
} HVUSB_QUEUE_ENTRY, *PHVUSB_QUEUE_ENTRY;

// One entry of the driver-wide thread slot table: the port's dispatch thread and its wake-up events.
typedef struct _HVUSB_THREAD_SLOT {
    UCHAR InUse;
    KEVENT IrpQueuedEvent;
    KEVENT ReadRecoveryEvent;
    KEVENT WriteRecoveryEvent;
    KEVENT StartDataPathEvent;
    KEVENT ResumeEvent;
    KEVENT ResumeAckEvent;
    KEVENT IdleCancelEvent;
    KEVENT PowerUpEvent;
    UCHAR StopRequested;
    KEVENT ExitEvent;
    KEVENT ExitAckEvent;
    HANDLE ThreadHandle;
    PKTHREAD ThreadObject;
} HVUSB_THREAD_SLOT, *PHVUSB_THREAD_SLOT;

struct _HVSER_PORT_EXTENSION;

// Read or write request record of the data path. Recycled through the port's free lists.
typedef VOID (*PHVUSB_IO_DONE)(struct _HVUSB_IO_REQUEST* Request, ULONG Reason, BOOLEAN TakeLock);

typedef struct _HVUSB_IO_REQUEST {
    LIST_ENTRY FreeLink;                        // first: ReadRequestFreeList / WriteRequestFreeList
    PDEVICE_OBJECT PortDeviceObject;
    ULONG PurgeSequence;
    PUCHAR Data;
    ULONG Length;
    ULONG Transferred;
    PUCHAR TransferPointer;
    ULONG BytesLeft;
    NTSTATUS Status;
    PHVUSB_IO_DONE Done;
    PIRP Irp;
    KTIMER Timer;
    KDPC Dpc;
    UCHAR TimedOut;
    ULONG TimerPeriodMs;
    ULONG IntervalTimeoutMs;
    ULONGLONG TotalDeadline;                    // interrupt time the total time-out ends at; 0: none
    UCHAR TimerInitialised;
    UCHAR Aborted;
    UCHAR FirstData;
    UCHAR Kept;                                 // the ring had no room for the data handed over
    // References the read timer holds (queued, or fired with its DPC still to run), Interlocked; and, under
    // ReadLock, the mark of a record freed meanwhile, which the DPC then puts on the free list: a record is
    // never reused while its timer or DPC is still queued.
    volatile LONG TimerRefs;
    UCHAR FreeAfterTimer;
    UCHAR Flush;                                // IRP_MJ_FLUSH_BUFFERS: no data, completes when a writer takes it
    UCHAR Taken;                                // a writer has taken it (an immediate character goes after it)
    UCHAR Cancelled;                            // cancelled by its client while a writer had it: STATUS_CANCELLED
    struct _HVUSB_IO_REQUEST* Chain;            // next request of the read or write queue
} HVUSB_IO_REQUEST, *PHVUSB_IO_REQUEST;


typedef struct _HVUSB_POWER_CONTEXT {
    struct _HVSER_PORT_EXTENSION* Port;
    PIRP SystemIrp;
} HVUSB_POWER_CONTEXT, *PHVUSB_POWER_CONTEXT;

// The named port device's extension: all state of one COM port. Its type has a name of its own: the network
// driver's transport has an extension of another layout, and where both drivers are hosted in one process an
// inline routine over the one could otherwise be kept for the other.
typedef struct _HVSER_PORT_EXTENSION {
    HVUSB_USB_CORE Usb;                         // first: the USB layer reaches it from the port device

    // Names and identity (the port's device objects are the USB record's: Usb.Self, Usb.Pdo, Usb.LowerDevice):
    // set at creation and at binding to a PDO (the binding under DispatchLock); the links and interfaces
    // change on the PnP path only. Read freely.
    IO_REMOVE_LOCK RemoveLock;
    PIO_REMOVE_LOCK RemoveLockPointer;
    UNICODE_STRING ucUnprotectedLink;
    UNICODE_STRING ucDeviceMapEntry;
    UNICODE_STRING ucPortName;
    UNICODE_STRING InterfaceLinkName;
    ULONG DeviceType;
    CHAR PortNameText[HVUSB_PORT_NAME_MAX + 1];
    UCHAR NamesValid;
    UCHAR LinkCreated;                          // this port created ucUnprotectedLink (not a collision)
    UCHAR DeviceMapWritten;                     // this port wrote its SERIALCOMM value
    UCHAR StartFailed;                          // a start left the port unusable (its restart, its COM name):
                                                // reported as a failed device; DispatchLock
    ULONG DeviceFunction;
    LONG ThreadSlot;
    UNICODE_STRING LoggingDirectory;
    UCHAR LoggingDirectoryPresent;
    KEVENT SleepEvent;

    // PnP state, proxies and the dispatch queue: DispatchLock guards the group (HVUSB_PortState reads a
    // consistent view)
    KSPIN_LOCK DispatchLock;
    USHORT PnpFlags;
    UCHAR PortOpen;
    UCHAR RoutedOpen;
    UCHAR PortType;
    UCHAR Deleting;                             // the port device is being deleted: every request is refused
    UCHAR ResidentReuse;
    PDEVICE_OBJECT CurrentProxy;
    PHVSER_PROXY_LIST_NODE ProxyList;
    HVUSB_IRP_QUEUE DispatchQueue;              // under DispatchLock; power requests ahead of the others
    LIST_ENTRY QueueEntryFreeList;
    LIST_ENTRY DispatchCompletionList;

    // The dispatch thread: its start handshake on the starter's thread, the rest the thread's own
    KEVENT DispatchStartEvent;
    UCHAR DispatchThreadStarting;
    UCHAR DispatchThreadFlag;
    PHVUSB_QUEUE_ENTRY CurrentDispatchEntry;

    // Open and close: CloseGate and CreateCount interlocked, PortClosing written with release
    volatile LONG CloseGate;
    volatile LONG CreateCount;
    UCHAR PortClosing;
    UCHAR ClosingSuspend;

    // Device health: DeviceGone and DeviceRemoving written with release, read with acquire; the error counts
    // under ReadLock and WriteLock; all of them reset on the PnP path before the data path starts
    UCHAR DeviceGone;
    UCHAR DeviceRemoving;
    USHORT ReadErrorCount;
    USHORT WriteErrorCount;
    UCHAR ReadFailureLatch;
    UCHAR BulkInFailureLatch;
    UCHAR WriteFailureLatch;
    UCHAR OpenFailureLatch;

    // Configuration: copied from the driver's at creation, adjusted at USB start; read freely
    UCHAR KeepReadingWhenFull;
    UCHAR RecoverOnErrors;
    UCHAR RetryFailedWrite;
    UCHAR MultiRead;
    UCHAR MultiWrite;
    UCHAR TrafficLogging;
    UCHAR UnlimitedSyncWait;
    UCHAR UnbufferedLog;
    USHORT ReadUnit;
    USHORT ConfigWriteUnit;
    ULONG WriteUnit;
    ULONG RetriesOnError;
    ULONG MaxPipeTransferSize;
    ULONG L2BufferCount;
    ULONG DebugMask;
    UCHAR DebugLevel;

    // USB descriptors, configuration and pipes: set by the USB start (PnP path) before the data path runs,
    // read freely; InterruptPipeIndex is written with release (the interrupt thread parks and restores it)
    struct _USB_DEVICE_DESCRIPTOR* DeviceDescriptor;
    struct _USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;
    USHORT CommInterfaceNumber;
    USHORT BulkInMaxPacketSize;
    UCHAR InterruptPipeIndex;
    UCHAR SavedInterruptPipeIndex;
    USHORT VendorId;
    USHORT ProductId;
    UCHAR MdlmGuidMatched;
    UCHAR BtstQueryAllowed;
    UCHAR BtstMode;
    UCHAR TrailerQueryAllowed;
    UCHAR TrailerRemoval;
    UCHAR CommFeatureSupported;
    UCHAR DeviceFeatures;
    UCHAR RemoteWakeCapable;

    // Serial settings and line control: the blocks allocated with the port and set by the request handler;
    // the receive path adds to Statistics and CommStatus under ReadLock, the writers to Statistics under
    // WriteLock, and the time-outs change under ReadLock
    PSERIALPERF_STATS Statistics;
    PSERIAL_COMMPROP Properties;
    PSERIAL_STATUS CommStatus;
    PSERIAL_HANDFLOW HandFlow;
    PSERIAL_TIMEOUTS Timeouts;
    PSERIAL_CHARS SpecialChars;
    UCHAR LineCoding[7];
    UCHAR LineCodingValid;
    UCHAR DtrRtsState;
    ULONG HoldReasons;

    // Read path: ReadLock guards the group
    KSPIN_LOCK ReadLock;
    PHVUSB_IO_REQUEST ReadQueue;
    KSPIN_LOCK ReadIrpLock;                     // ReadIrps' lock, taken inside ReadLock
    HVUSB_IRP_QUEUE ReadIrps;                   // every pended read IRP, the one being served included
    PHVUSB_IO_REQUEST CurrentRead;
    LIST_ENTRY ReadRequestFreeList;
    LIST_ENTRY ReadCompletionList;
    UCHAR ReadTimeoutMode;
    UCHAR ReadIntervalPending;
    UCHAR ReadIntervalArmed;
    UCHAR ReadFirstData;
    ULONG ReadCompletionBatch;
    UCHAR ReadFilling;
    UCHAR RxEventsRaised;
    // The receive ring (ReadLock; its buffer, size and marks set with the port)
    ULONG RingSize;
    ULONG RingMark80;
    ULONG RingMark90;
    PUCHAR RingBuffer;
    PUCHAR RingReadPosition;
    PUCHAR RingWritePosition;
    UCHAR RingReset;

    // Read thread: one starter at a time (ReadThreadStarting, claimed under ReadLock), one terminator at a
    // time (ReadTerminateGate, interlocked); its state bytes written with release, read with acquire; its
    // wait table points at ReadEvents. The bulk-in reader's completion list is under its own lock
    // (Reader.Lock); the traffic log is the read thread's.
    HANDLE ReadThreadHandle;
    PKTHREAD ReadThread;
    volatile LONG ReadTerminateGate;            // one terminator at a time
    UCHAR ReadTerminating;
    UCHAR ReadThreadStarting;
    UCHAR ReadThreadExit;
    UCHAR PurgeInProgress;
    PVOID ReadWaitTable[HVUSB_READ_WAIT_COUNT];
    KEVENT ReadEvents[HVUSB_READ_WAIT_COUNT];
    KEVENT ReadStartedEvent;
    KEVENT ReadExitedEvent;
    KEVENT ReadFlushDoneEvent;
    KEVENT ReadDrainedEvent;
    HVUSB_BULKIN_READER Reader;                 // the bulk-in reader and its L2 records
    HANDLE RxLogFile;
    HVUSB_LOG_COUNTERS RxLogCounters;

    // Write path: WriteLock guards the group, the writer's slots and records included (it is the writer's
    // lock). The writer is the multi-buffer one, or the single writer on the same events; the staging buffer
    // and the traffic log are the writer thread's; the GPS events end the GPS commands' writes.
    KSPIN_LOCK WriteLock;
    PHVUSB_IO_REQUEST WriteQueue;
    PHVUSB_IO_REQUEST CurrentWrite;
    ULONG WritesTaken;                          // requests a writer has off the queue, not yet completed; WriteLock
    UCHAR TxSentSinceEmpty;                     // the device took data since TXEMPTY was last raised; WriteLock
    LIST_ENTRY WriteRequestFreeList;
    LIST_ENTRY WriteCompletionList;
    HVUSB_IRP_QUEUE WriteIrps;                  // every pended write IRP, in flight from its queueing to its end
    HVUSB_BULKOUT_WRITER Writer;
    PUCHAR TxStagingBuffer;
    ULONG TxStagingBufferSize;
    HANDLE TxLogFile;
    HVUSB_LOG_COUNTERS TxLogCounters;
    KEVENT GpsStartDoneEvent;
    KEVENT GpsStopDoneEvent;

    // Pended waits and serial events: WaitLock guards the group (and the power core below)
    KSPIN_LOCK WaitLock;
    ULONG WaitMask;                         // set with release; the receive path reads it with acquire
    HVUSB_IRP_QUEUE WaitOnMaskQueue;        // at most one; under WaitLock
    HVUSB_IRP_QUEUE NotifyQueue;            // at most one; under WaitLock
    USHORT UartState;
    USHORT LineEvents;                      // line changes in the wait mask no wait has reported yet
    UCHAR ModemStatus;
    LIST_ENTRY WaitCompletionList;
    HVUSB_IRP_QUEUE ControlNotifyQueue;     // at most one; under WaitLock
    // The private control interface: its name set on the PnP path, its open files counted interlocked
    UNICODE_STRING ControlInterfaceName;
    volatile LONG ControlOpenCount;

    // Power and idle: the power core (Usb.Power), the wait-wake request and WmiRegistered under WaitLock; the
    // power states (Usb.PowerIrps) and the Suspended, LowPower and SystemSleeping bytes written with release,
    // read with acquire; the capabilities and settings set on the PnP path and by WMI; PowerContextIndex
    // interlocked
    PIRP WaitWakeIrp;                           // our wait-wake request once it carries our completion routine,
                                                // until that runs or a canceller takes it (WaitLock)
    UCHAR WaitWakePending;                      // our wait-wake request is between issue and its callback (WaitLock)
    UCHAR WaitWakeRouted;                       // it reached the port and carries our completion routine (WaitLock)
    UCHAR WaitWakeCancelOwed;                   // a cancel came before it reached the port (WaitLock)
    volatile LONG WaitWakeShares;               // parties using a routed request: its completion routine, cancellers
    UCHAR WmiRegistered;
    UCHAR Suspended;
    UCHAR LowPower;
    UCHAR SystemSleeping;
    USHORT WdmLevel;
    UCHAR PowerManagementEnabled;
    UCHAR WaitWakeEnabled;
    ULONG WaitWakeSetting;
    ULONG SelectiveSuspendIdleTime;
    UCHAR SuspendWhileOpen;
    PVOID WmiLibContext[8];                     // WMI registration data, kept by the WMI control
    HVUSB_POWER_CONTEXT PowerContexts[HVUSB_POWER_CONTEXT_COUNT];
    ULONG PowerContextIndex;
    KEVENT SystemSleepSettleEvent;

    // Interrupt thread: its wait table points at the events below, in its order; its pause acknowledgement,
    // buffer and held idle completion are the thread's own. Its start, exit and suspend acknowledgements are
    // the USB record's (Usb.Interrupt).
    PVOID InterruptWaitTable[HVUSB_INT_WAIT_COUNT];
    KEVENT IntTickEvent;
    KEVENT IntExitEvent;
    KEVENT IntUrbDoneEvent;
    KEVENT IntSuspendPipeEvent;
    KEVENT IntResumePipeEvent;
    KEVENT ReadListEvent;
    KEVENT WriteListEvent;
    KEVENT DispatchListEvent;
    KEVENT WaitListEvent;
    KEVENT IdleSubmitEvent;
    KEVENT IntPauseEvent;
    KEVENT IdleCallbackEvent;
    KEVENT IdleCompletionEvent;
    KEVENT IdleCallbackDoneEvent;
    KEVENT IntPauseAckEvent;
    PUCHAR InterruptBuffer;
    ULONG IdleCompletionHeld;
    UCHAR IdleCompletionDeferred;

    // Counts and references: interlocked
    volatile LONG DataPathStarts;               // starts of the data path (diagnostics)
    volatile LONG PurgeSequence;
    volatile LONG DispatchEntriesAllocated;
    volatile LONG DispatchEntriesQueued;
    volatile LONG ReadRequestsQueued;
    volatile LONG ReadRequestsAllocated;
    volatile LONG WriteRequestsQueued;
    volatile LONG WriteRequestsAllocated;
    volatile LONG ReadIrpRefCount;
    volatile LONG WriteIrpRefCount;
    volatile LONG IrpRefCount;
    volatile LONG TimerRefCount;
    volatile LONG OpenRefCount;
    volatile LONG InDispatchCount;
    volatile LONG ForwardedCount;
    volatile LONG ReadsPendingCompletion;
} HVSER_PORT_EXTENSION, *PHVSER_PORT_EXTENSION;
static_assert(FIELD_OFFSET(HVSER_PORT_EXTENSION, Usb) == 0, "the USB layer reads the port's USB record by cast");

//
// Driver-wide state
//

extern CHAR gServiceName[HVUSB_SERVICE_NAME_BYTES];
extern UNICODE_STRING gServicePath;
extern HVUSB_DRIVER_CONFIG gDriverConfig;
extern PHVSER_PORT_LIST_NODE gPortDeviceList;
extern KSPIN_LOCK gPortListLock;
extern UCHAR gPortListLockReady;
extern USHORT gPortDeviceCount;
extern volatile LONG gDeviceInstanceCounter;
extern KEVENT gAddDeviceEvent;
extern LONG gAddDeviceState;
extern KSPIN_LOCK gAddDeviceStateLock;
extern PDRIVER_OBJECT gDriverObject;

extern PHVUSB_THREAD_SLOT gSlotTable;
extern KSPIN_LOCK gSlotTableLock;
extern KEVENT gReaperWorkEvent;
extern KEVENT gReaperExitEvent;
extern KEVENT gReaperStartedEvent;
extern KEVENT gReaperExitAckEvent;
extern HANDLE gReaperThreadHandle;
extern PKTHREAD gReaperThread;
extern volatile UCHAR gReaperStarting;

// Kept by the power requests; read by IOCTL_HVUSB_SYSTEM_POWER and IOCTL_HVUSB_DEVICE_POWER.
extern ULONG gLastSystemPowerState;
extern ULONG gLastDevicePowerState;
extern UCHAR gSystemSleeping;

//
// Driver entry, unload and named port devices
//

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID HVUSB_DriverUnload(PDRIVER_OBJECT DriverObject);
PDEVICE_OBJECT HVSER_FindPortDevice(PDEVICE_OBJECT DeviceObject, KIRQL CurrentIrql);
VOID HVSER_TracePortDevices(VOID);
// *Status (optional) says why no port was bound: STATUS_OBJECT_NAME_INVALID for a refused PortName.
PDEVICE_OBJECT HVSER_FindOrCreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, NTSTATUS* Status);
// Undo of a failed AddDevice: a reused port goes back to the resident state, a new one is deleted.
VOID HVSER_DiscardPortAfterAddDevice(PDEVICE_OBJECT PortDevice);
VOID HVSER_ReturnToResident(PDEVICE_OBJECT PortDevice);
// Unload: resident ports are retired (slots marked) before the reaper stops, and freed after.
VOID HVSER_RetireResidentPorts(VOID);
VOID HVSER_FreeResidentPorts(VOID);
PDEVICE_OBJECT HVSER_CreatePortDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                                      PUNICODE_STRING PortName, PCSTR PortNameText);
BOOLEAN HVSER_DeletePortDevice(PDEVICE_OBJECT PortDevice, PIRP RemoveIrp);
// PASSIVE_LEVEL, the port's threads ended. Frees everything that hangs off the extension; safe on a partly
// built one.
NTSTATUS HVSER_CleanupPortExtension(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_TraceIrp(PIRP Irp, PIO_STACK_LOCATION Stack, PDEVICE_OBJECT ArrivalDevice,
                    PDEVICE_OBJECT PortDevice, KIRQL CurrentIrql);
// TRUE when Name holds 1..15 characters of [A-Za-z0-9_-]; anything else never reaches a name or path.
BOOLEAN HVSER_IsValidPortName(PCUNICODE_STRING Name);

//
// AddDevice, proxy device and removal
//

NTSTATUS PnPAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS HVSER_AddProxyDevice(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy);
NTSTATUS HVSER_UnlinkProxyDevice(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy);
NTSTATUS HVSER_DetachProxyDevice(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT Proxy, PIRP RemoveIrp);
ULONG HVSER_GetDeviceTypeFromClass(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_RegisterPortInterface(PDEVICE_OBJECT PortDevice);
NTSTATUS HVUSB_QueryCapabilities(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_CapabilitiesDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS HVUSB_SyncIrpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
BOOLEAN HVSER_CreatePortLinks(PDEVICE_OBJECT PortDevice);
VOID HVSER_ReportStartResult(PHVSER_PORT_EXTENSION Port, BOOLEAN Usable);
VOID HVSER_RemovePortLinks(PDEVICE_OBJECT PortDevice);
VOID HVSER_NotifyDeviceGone(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVSER_CancelNotifyIrp(PDEVICE_OBJECT PortDevice);
NTSTATUS HVSER_CancelWaitOnMaskIrp(PDEVICE_OBJECT PortDevice);
VOID HVSER_InitPendedQueues(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVSER_KeepPended(PHVSER_PORT_EXTENSION Port, PHVUSB_IRP_QUEUE Queue, PIRP Irp);
NTSTATUS HVSER_StopPortIo(PDEVICE_OBJECT PortDevice);
// PnP requests of the request handler, on the dispatch thread (or the caller's thread for the minors run at
// once). Finishes the request itself: completes it or passes it down, and releases its reference.
NTSTATUS HVSER_DispatchPnp(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted);
// TRUE when a PnP request on ArrivalDevice is the port's own: it came on CurrentProxy, on the port device,
// or (for REMOVE and QUERY_REMOVE) while no proxy is current. DispatchLock held.
BOOLEAN HVSER_IsOwnPnpRequest(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT ArrivalDevice, BOOLEAN NullCounts);
// TRUE when DeviceObject is a proxy still in the port's ProxyList. DispatchLock held.
BOOLEAN HVSER_IsListedProxy(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT DeviceObject);
// Passes Irp to the lower device of ArrivalDevice and waits for it (a copied stack location).
NTSTATUS HVSER_PassDownAndWait(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp);
PDEVICE_OBJECT HVSER_LowerOf(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice);

//
// Registry configuration
//

NTSTATUS HVUSB_ReadDriverKeySettings(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo);
NTSTATUS HVSER_ReadPortSettings(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo, PDEVICE_OBJECT PortDevice);
VOID HVUSB_ReadServiceKeySettings(PHVSER_PORT_EXTENSION Port);

//
// USB start and configuration
//

// The start, the configuration and the selection are the USB layer's (usbconfig.h); the port's steps of
// them are its policy's hooks (usbstart.cpp), each with the contract its hook states in usbcore.h.
NTSTATUS HVSER_StartUsbDevice(PDEVICE_OBJECT PortDevice, ULONG CallerTag);
NTSTATUS HVSER_SelectInterfaces(PDEVICE_OBJECT PortDevice, struct _USB_CONFIGURATION_DESCRIPTOR* Config);
VOID HVSER_KeepConfiguration(PVOID Context, struct _USB_CONFIGURATION_DESCRIPTOR* Config);
VOID HVSER_NoteRemoteWake(PVOID Context, BOOLEAN Capable);
VOID HVSER_NotePipes(PVOID Context, struct _USBD_INTERFACE_INFORMATION* Info);
NTSTATUS HVUSB_DeconfigureDevice(PDEVICE_OBJECT PortDevice);

//
// IRP dispatch and the per-device dispatch thread
//

NTSTATUS HVUSB_DispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// IRQL <= DISPATCH_LEVEL (CallerIrql). Queues Irp, which arrived on ArrivalDevice, for the port's dispatch
// thread: STATUS_PENDING, or the request is completed with the status it was refused with, which is returned.
NTSTATUS HVSER_QueueIrp(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, KIRQL CallerIrql);
// The dispatch queue (irpqueue.h) on DispatchLock, set with the port's lists.
VOID HVSER_InitDispatchQueue(PHVSER_PORT_EXTENSION Port);
// The queue's sink, no lock held: a request cancelled while queued goes to DispatchCompletionList.
VOID HVUSB_QueuedIrpCancelRoutine(PVOID Owner, PIRP Irp);
// The entry of a request put in the dispatch queue, from the queue until the dispatch thread has run it.
PHVUSB_QUEUE_ENTRY HVSER_DispatchEntryOf(PIRP Irp);
NTSTATUS HVSER_ForwardToStackTop(PDEVICE_OBJECT PortDevice, PIRP Irp, ULONG CallerTag);
VOID HVUSB_FlushDispatchQueue(PHVSER_PORT_EXTENSION Port);
// Refuses (STATUS_DELETE_PENDING) the queued requests that came through a proxy that is going away.
VOID HVUSB_FlushProxyRequests(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Proxy);
BOOLEAN HVSER_CanRemoveDevice(PHVSER_PORT_EXTENSION Port, PIRP Irp);
VOID HVUSB_RequestPowerUp(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_PowerUpRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                              PVOID Context, PIO_STATUS_BLOCK IoStatus);
// Appends Irp (status and Information already set) to a completion list and wakes the interrupt thread.
// Any IRQL up to DISPATCH_LEVEL; Lock is the list's spin lock, not held by the caller.
VOID HVUSB_QueueForCompletion(PHVSER_PORT_EXTENSION Port, PLIST_ENTRY List, PKSPIN_LOCK Lock,
                              PKEVENT ListEvent, PIRP Irp);

//
// Request handler and control-code table
//

// PASSIVE_LEVEL, on the dispatch thread or, for the requests run at once, the caller's. Serves Irp for the
// port and completes it unless it stays pending (STATUS_PENDING). ArrivalDevice: the device it arrived on;
// ControlFile: it came on a control-interface file. *Deleted is set when the request deleted the port.
NTSTATUS HVSER_ProcessIrp(PDEVICE_OBJECT PortDevice, PDEVICE_OBJECT ArrivalDevice, PIRP Irp, PUCHAR Deleted,
                          UCHAR ControlFile);
NTSTATUS HVSER_CleanupPort(PDEVICE_OBJECT PortDevice, PIRP Irp);
NTSTATUS HVUSB_RestartAfterCancelStop(PDEVICE_OBJECT PortDevice, PIRP Irp);
// Serves one device-control request from the control-code table; sets Information. STATUS_PENDING and
// STATUS_TIMEOUT (immediate character): the request belongs to another path now and is not touched again.
NTSTATUS HVSER_DeviceControl(PDEVICE_OBJECT PortDevice, PIRP Irp);
// Finishing of a request by the request handler: the remove-lock release its kind calls for, then the
// completion. STATUS_PENDING leaves the request alone (whoever kept it marked it pending).
VOID HVUSB_FinishRequest(PHVSER_PORT_EXTENSION Port, PIRP Irp, NTSTATUS Status, BOOLEAN KeepOpenReference);
// Releases the remove-lock reference a request took in the common dispatch routine: tag null and
// OpenRefCount for a create or close (a close gives back its create's), else the request and *Counter.
VOID HVUSB_ReleaseRequestReference(PHVSER_PORT_EXTENSION Port, PIRP Irp, volatile LONG* Counter);
// Passes Irp down (skipping its stack location) and releases its reference.
NTSTATUS HVUSB_PassDownAndRelease(PHVSER_PORT_EXTENSION Port, PDEVICE_OBJECT Lower, PIRP Irp);

//
// Thread slot table and reaper
//

NTSTATUS HVUSB_InitializeThreadSlots(VOID);
LONG HVUSB_AllocateThreadSlot(VOID);
VOID HVUSB_ReaperThread(PVOID Context);
NTSTATUS HVUSB_ReapThreadSlot(LONG Index);
// Marks the slot for stop and wakes the reaper (port deletion).
VOID HVUSB_MarkThreadSlotForStop(LONG Index);
// Returns a slot that never got a thread (failed AddDevice).
VOID HVUSB_FreeThreadSlot(LONG Index);
// Stops the reaper and frees the table (unload).
VOID HVUSB_ReleaseThreadSlots(VOID);

//
// USB request layer
//

// The port's policy for the USB layer's synchronous requests, set with the port.
VOID HVSER_InitUsbCore(PHVSER_PORT_EXTENSION Port);
// The pipe requests and SET_COMM_FEATURE are the USB layer's (usbpipes.h).
NTSTATUS HVUSB_QueryBtstMode(PDEVICE_OBJECT PortDevice);
NTSTATUS HVUSB_QueryTrailerSupport(PDEVICE_OBJECT PortDevice);

//
// Registry readers, traffic log, completion lists and serial events
//

NTSTATUS HVUSB_QueryRegistryValue(HANDLE Key, PCWSTR ValueName, PKEY_VALUE_FULL_INFORMATION* Buffer);
NTSTATUS HVUSB_ReadRegistryString(HANDLE Key, PCWSTR ValueName, PUNICODE_STRING Value);
NTSTATUS HVUSB_ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value);
NTSTATUS HVUSB_AllocateUnicodeString(PUNICODE_STRING String, USHORT SizeBytes, PCSTR Label);
VOID HVUSB_FreeUnicodeString(PUNICODE_STRING String);
NTSTATUS HVSER_CreateLogFile(PHVSER_PORT_EXTENSION Port, ULONG Which);
NTSTATUS HVUSB_WriteLogRecord(PHVSER_PORT_EXTENSION Port, HANDLE File, PVOID Data, ULONG Length, UCHAR Type);
VOID HVUSB_Sleep(PHVSER_PORT_EXTENSION Port, LONGLONG RelativeTime);
BOOLEAN HVUSB_UnlinkRequest(PHVUSB_IO_REQUEST Request, PHVUSB_IO_REQUEST* Head);
CCHAR HVSER_GiveBackCompleted(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty);
VOID HVSER_ListDrained(PVOID Context, ULONG Kind);
VOID HVUSB_AbortQueuedRequests(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_ReadPowerSettings(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_WritePowerManagementEnabled(PHVSER_PORT_EXTENSION Port, ULONG Ignored, UCHAR Value);
VOID HVUSB_TraceDataDump(PVOID Data, ULONG Ignored, ULONG Count, PCSTR Label, PHVSER_PORT_EXTENSION Port,
                         ULONG Flag);
USHORT HVSER_ProcessSerialEvents(PHVSER_PORT_EXTENSION Port, USHORT NewBits, USHORT Mask, UCHAR QueryOnly);
VOID HVSER_ReportRecordedLineEvents(PHVSER_PORT_EXTENSION Port);

//
// Private control interface
//

VOID HVUSB_RegisterControlInterface(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_UnregisterControlInterface(PHVSER_PORT_EXTENSION Port);
BOOLEAN HVUSB_CompareCountedNames(PCUNICODE_STRING A, PCUNICODE_STRING B);
BOOLEAN HVUSB_ControlFileOp(PHVSER_PORT_EXTENSION Port, PIRP Irp);
NTSTATUS HVUSB_ControlWaitNotify(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp);
NTSTATUS HVUSB_CancelControlNotify(PDEVICE_OBJECT PortDevice);
NTSTATUS HVUSB_CancelControlNotifyOfFile(PDEVICE_OBJECT PortDevice, PFILE_OBJECT File);
// TRUE when Irp is on a control file and is not its cleanup, close or notify request (refused with
// STATUS_INVALID_DEVICE_REQUEST). Any IRQL up to DISPATCH_LEVEL.
BOOLEAN HVUSB_ControlFileRefused(PIRP Irp);
// Completes Irp at once with Status and no data; returns Status. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS HVUSB_CompleteAtOnce(PIRP Irp, NTSTATUS Status);
// IRP_MJ_READ (read.cpp) and IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS (write.cpp) of the driver: refused on a
// control file, else the USB layer's data entries. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS HVSER_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS HVSER_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
extern KSPIN_LOCK gControlInterfaceLock;
extern PHVSER_PORT_EXTENSION gControlInterfaceOwner;
// DriverEntry: no port owns the interface.
VOID HVUSB_ResetControlInterface(VOID);

//
// Power requests and device power states
//

BOOLEAN HVUSB_PowerPreCheck(PIRP Irp, PHVSER_PORT_EXTENSION Port, NTSTATUS* Status);
NTSTATUS HVUSB_PassPowerDownUntouched(PIRP Irp, PHVSER_PORT_EXTENSION Port);
// power: the port's steps of the layer's power-request path (usbpowerirp.h), its table in power.cpp, and
// the port's fields the path works on, set with the extension.
extern const HVUSB_POWER_IRP_POLICY kHvserPowerPolicy;
NTSTATUS HVUSB_QueryDevicePower(PHVSER_PORT_EXTENSION Port, DEVICE_POWER_STATE State);
NTSTATUS HVUSB_RequestDevicePowerForSystem(PHVSER_PORT_EXTENSION Port, PIRP SystemIrp);
VOID HVUSB_DevicePowerForSystemDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
// The record goes with its request (HVUSB_PowerRecordRequest); the completion gets Context back from
// HVUSB_PowerRecordDone.
PHVUSB_POWER_REQUEST_RECORD HVUSB_RecordPowerRequest(PHVSER_PORT_EXTENSION Port, DEVICE_POWER_STATE State,
                                                     PVOID Context);
VOID HVUSB_ProbeWdmVersion(PHVSER_PORT_EXTENSION Port);

//
// Selective suspend and wait-wake
//

// The idle timer, the idle request and the requests that wake the port are the USB layer's (usbidle.h),
// over the port's idle policy set here, with the port's other parts, before the port's first request.
VOID HVSER_InitIdle(PHVSER_PORT_EXTENSION Port);
// Cancels the pending idle request; the last of the cancellers and the completion frees it. PASSIVE_LEVEL,
// WaitLock not held.
VOID HVUSB_CancelIdleIrp(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_HandleWaitWakeIrp(PHVSER_PORT_EXTENSION Port, PIRP Irp);
NTSTATUS HVUSB_WaitWakeIrpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID HVUSB_ArmWaitWake(PHVSER_PORT_EXTENSION Port, ULONG Reason);
VOID HVUSB_WaitWakeDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                        PVOID Context, PIO_STATUS_BLOCK IoStatus);
VOID HVUSB_WakePowerUpDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PVOID Context, PIO_STATUS_BLOCK IoStatus);
VOID HVUSB_CancelWaitWake(PHVSER_PORT_EXTENSION Port, ULONG Reason);
NTSTATUS HVUSB_SetWaitWakeEnabled(PHVSER_PORT_EXTENSION Port, UCHAR Value);
VOID HVUSB_DisarmForSystemSleep(PHVSER_PORT_EXTENSION Port, SYSTEM_POWER_STATE State);

//
// WMI power-management control
//

VOID HVUSB_WmiRegister(PHVSER_PORT_EXTENSION Port);
VOID HVUSB_WmiDeregister(PHVSER_PORT_EXTENSION Port);
NTSTATUS HVUSB_DispatchSystemControl(PHVSER_PORT_EXTENSION Port, PIRP Irp);
NTSTATUS HVUSB_SetPowerManagementEnabled(PHVSER_PORT_EXTENSION Port, UCHAR Value);
// WMI library callbacks of the power-enable block (wmilib.h signatures).
NTSTATUS HVUSB_QueryWmiRegInfo(PDEVICE_OBJECT DeviceObject, PULONG RegFlags, PUNICODE_STRING InstanceName,
                               PUNICODE_STRING* RegistryPath, PUNICODE_STRING MofResourceName, PDEVICE_OBJECT* Pdo);
NTSTATUS HVUSB_QueryWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                                 ULONG InstanceCount, PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer);
NTSTATUS HVUSB_SetWmiDataBlock(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                               ULONG BufferSize, PUCHAR Buffer);
NTSTATUS HVUSB_SetWmiDataItem(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG GuidIndex, ULONG InstanceIndex,
                              ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer);

//
// Helpers shared by the device core
//

inline PHVSER_PORT_EXTENSION HVUSB_Port(PDEVICE_OBJECT PortDevice)
{
    return (PHVSER_PORT_EXTENSION)PortDevice->DeviceExtension;
}

// A consistent view of the port fields that several threads change under DispatchLock. Any IRQL up to
// DISPATCH_LEVEL, DispatchLock not held by the caller.
typedef struct _HVUSB_PORT_STATE {
    USHORT PnpFlags;
    UCHAR PortOpen;
    UCHAR RoutedOpen;
    UCHAR PortType;
    UCHAR Deleting;
} HVUSB_PORT_STATE;

inline HVUSB_PORT_STATE HVUSB_PortState(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_PORT_STATE state;
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    state.PnpFlags = Port->PnpFlags;
    state.PortOpen = Port->PortOpen;
    state.RoutedOpen = Port->RoutedOpen;
    state.PortType = Port->PortType;
    state.Deleting = Port->Deleting;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return state;
}

inline BOOLEAN HVUSB_StateStarted(const HVUSB_PORT_STATE& State)
{
    return (State.PnpFlags & (HVUSB_PNP_PRESENT | HVUSB_PNP_STARTED)) == (HVUSB_PNP_PRESENT | HVUSB_PNP_STARTED);
}

inline PDEVICE_OBJECT HVUSB_CurrentProxy(PHVSER_PORT_EXTENSION Port)
{
    PDEVICE_OBJECT proxy;
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    proxy = Port->CurrentProxy;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    return proxy;
}

inline USHORT HVUSB_Flags(PHVSER_PORT_EXTENSION Port)
{
    return HVUSB_PortState(Port).PnpFlags;
}

// Sets PortOpen / RoutedOpen / PortType under DispatchLock.
inline VOID HVUSB_SetPortByte(PHVSER_PORT_EXTENSION Port, UCHAR* Field, UCHAR Value)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    *Field = Value;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
}

// "HVDriverResident", read by every port's dispatch path.
inline ULONG HVUSB_ResidentSetting()
{
    return ReadULongNoFence(&gDriverConfig.Resident);
}

// Port-name tracing: only while the port's DebugMask is not 0 (driver-wide when Port is null).
void HVUSB_Trace(PHVSER_PORT_EXTENSION Port, ULONG Level, PCSTR Format, ...)
    __attribute__((format(printf, 3, 4)));
VOID HVUSB_TraceLine(PCSTR Label, ULONG Level, PCSTR Text);

#include "hvser_datapath.h"
