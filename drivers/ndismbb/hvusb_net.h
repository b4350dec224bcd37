// The network driver's USB transport inside: the pseudo device's extension and the routines its parts share.
// Parts: hvusb_device.cpp (the device, its table, queues and completion lists, the power hook, the adapter
// map), hvusb_dispatch.cpp (the dispatch thread and the encapsulated control channel), hvusb_usbreq.cpp (the
// synchronous USB requests), hvusb_config.cpp (descriptors, selection, identity and start-up),
// hvusb_interrupt.cpp (the interrupt pipe and the completion thread), hvusb_settings.cpp (settings, traffic
// logs, notification slots), hvusb_data.cpp with hvusb_read.cpp and hvusb_write.cpp (the bulk data path).
#pragma once

#include <ndis.h>
#include <usbdi.h>

#include "cdcnotify.h"
#include "hvusb_trafficlog.h"
#include "hvusb_transport.h"
#include "irpqueue.h"
#include "usbcore.h"
#include "usbthread.h"
#include "usbpower.h"
#include "usbsetup.h"

#define HVUSB_TAG_DEVICE KELO_POOL_TAG("1000")
#define HVUSB_TAG_EXTENSION KELO_POOL_TAG("2000")
#define HVUSB_TAG_MAP KELO_POOL_TAG("HMAP")
#define HVUSB_TAG_BUFFER KELO_POOL_TAG("HVDM")

#define HVUSB_MAX_INTERFACES 16
static_assert(HVUSB_MAX_INTERFACES == HVUSB_USB_INTERFACES, "the USB layer's pipe table is the transport's");
#define HVUSB_MAX_SELECTED 15
#define HVUSB_NO_PIPE 0xFF
#define HVUSB_IDENTITY_BYTES 16
#define HVUSB_NAME_CHARS 15
#define HVUSB_RECENT_STATUSES 5
#define HVUSB_RESPONSE_BACKLOG 64    // answers kept for read-control requests not yet posted

// State flags.
#define HVUSB_STATE_PRESENT 0x0001
#define HVUSB_STATE_STARTED 0x0004
#define HVUSB_STATE_GOING_AWAY 0x0010
#define HVUSB_STATE_REMOVED 0x0100

// The miniport's last device power word (PowerWanted): I/O halted for a low state, or resumed in D0.
#define HVUSB_POWER_WANT_HALT 1
#define HVUSB_POWER_WANT_RESUME 2

// Port types.
#define HVUSB_PORT_NONE 0
#define HVUSB_PORT_WITH_INTERRUPT 1
#define HVUSB_PORT_WITHOUT_INTERRUPT 2

// Cleanup acknowledgement bits: read thread (0x1, 0x8), write thread (0x2).
#define HVUSB_ACK_READ 0x0001
#define HVUSB_ACK_WRITE 0x0002
#define HVUSB_ACK_READ_DRAINED 0x0008
#define HVUSB_ACK_ALL (HVUSB_ACK_READ | HVUSB_ACK_WRITE | HVUSB_ACK_READ_DRAINED)

// Kinds of queues, completion lists and outstanding counts.
typedef enum _HVUSB_KIND {
    HvusbKindControl = 0,
    HvusbKindRead = 1,
    HvusbKindWrite = 2,
    HvusbKindOther = 3,
} HVUSB_KIND;

// Recent-status slots read by HVUSB_IsDeviceGone.
typedef enum _HVUSB_RECENT {
    HvusbRecentSync = 0,
    HvusbRecentInterrupt = 1,
    HvusbRecentBulkIn = 2,
    HvusbRecentBulkOut = 3,
} HVUSB_RECENT;

// The dispatch thread's wait objects, in priority order.
typedef enum _HVUSB_DISPATCH_EVENT {
    HvusbDispatchStop = 0,
    HvusbDispatchIrpQueued,
    HvusbDispatchResponse,          // points at the device's response event
    HvusbDispatchCancelControl,
    HvusbDispatchPower,             // the miniport's last device power word changed (PowerWanted)
    HvusbDispatchWake,
    HvusbDispatchReads,             // the miniport's last word on the reads changed (ReadsWanted)
    HvusbDispatchEvents
} HVUSB_DISPATCH_EVENT;

// The interrupt thread's wait objects, in priority order.
typedef enum _HVUSB_INT_EVENT {
    HvusbIntOwn = 0,
    HvusbIntExit,
    HvusbIntTransferDone,
    HvusbIntSuspend,
    HvusbIntResume,
    HvusbIntReadList,
    HvusbIntWriteList,
    HvusbIntControlList,
    HvusbIntOtherList,
    HvusbIntSubmitIdle,             // the idle timer fired
    HvusbIntHoldIdle,               // an idle callback is lowering the device
    HvusbIntIdleQueued,             // an idle request came back
    HvusbIntReleaseIdle,            // the idle callback is done
    HvusbIntEvents
} HVUSB_INT_EVENT;

// Driver-wide settings, rewritten at each creation and copied into each new extension.
typedef struct _HVUSB_DRIVER_CONFIG {
    BOOLEAN Flag2;
    BOOLEAN NoTimeout;
    BOOLEAN TrafficLogging;
    BOOLEAN MultiRead;
    BOOLEAN MultiWrite;
    ULONG RetriesOnError;
    ULONG MaxPipeTransferSize;
    ULONG L2Buffers;
    ULONG DebugMask;
    UCHAR DebugLevel;
} HVUSB_DRIVER_CONFIG, *PHVUSB_DRIVER_CONFIG;

typedef struct _HVUSB_NOTIFICATION_SLOT {
    LIST_ENTRY Link;
    UCHAR Identity[HVUSB_IDENTITY_BYTES];
    KEVENT Events[HVUSB_MAX_INTERFACES];
    volatile LONG Counters[HVUSB_MAX_INTERFACES];
} HVUSB_NOTIFICATION_SLOT, *PHVUSB_NOTIFICATION_SLOT;

// What a bounds-checked walk of a configuration descriptor found (hvusb_config.cpp).
typedef struct _HVUSB_CONFIG_CHOICE {
    BOOLEAN Ecm;
    BOOLEAN MdlmModel;
    BOOLEAN CommFeatureSupported;
    UCHAR MdlmCaps[2];
    UCHAR SpeedBits;
    ULONG Count;
    PUSB_INTERFACE_DESCRIPTOR Interfaces[HVUSB_MAX_SELECTED];
} HVUSB_CONFIG_CHOICE, *PHVUSB_CONFIG_CHOICE;

struct _HVNET_DEVICE_EXTENSION {
    HVUSB_USB_CORE Usb;  // first: the USB layer reaches it from the device
    // links
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT MiniportFdo;
    PMP_ADAPTER Adapter;
    // remove lock: one reference per request in the table until it completes
    IO_REMOVE_LOCK RemoveLockStorage;
    PIO_REMOVE_LOCK RemoveLock;
    // USB descriptors and the selection
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    ULONG ConfigLength;
    PURB SelectUrb;
    BOOLEAN EcmMode;
    UCHAR InterruptInterface;
    UCHAR InterruptPipe;
    UCHAR PortType;
    BOOLEAN MdlmModel;
    UCHAR MdlmCaps[2];
    BOOLEAN CommFeatureSupported;
    UCHAR SpeedBits;
    USHORT VendorId;
    USHORT ProductId;
    UCHAR Identity[HVUSB_IDENTITY_BYTES];
    BOOLEAN IdentityValid;
    // serialisation of PnP work
    KMUTEX StateMutex;
    KEVENT StateEvent;
    // open state and cleanup
    volatile UCHAR Open;
    USHORT CleanupAck;
    PIRP CleanupIrp;
    // locks: queue (dispatch and control-read queues, control list, cleanup), read, write, other
    KSPIN_LOCK QueueLock;
    KSPIN_LOCK ReadLock;
    KSPIN_LOCK WriteLock;
    KSPIN_LOCK OtherLock;
    HVUSB_IRP_QUEUE DispatchQueue;
    HVUSB_IRP_QUEUE ControlReadQueue;
    HVUSB_IRP_QUEUE ReadQueue;
    HVUSB_IRP_QUEUE WriteQueue;
    PIRP CurrentDispatchIrp;
    LIST_ENTRY CompletionLists[4];  // by HVUSB_KIND
    volatile LONG Outstanding[4];   // dispatch path (control and other), reads, writes
    volatile LONG StateFlags;
    volatile UCHAR Removed;
    volatile UCHAR Removing;
    char Name[HVUSB_NAME_CHARS + 1];
    // power
    volatile UCHAR PoweredDown;
    volatile UCHAR IdlePowerDown;
    volatile UCHAR LowPower;          // the system goes to sleep: no idle decisions, no bulk transfers
    volatile UCHAR SleepResponseHold; // the system goes to sleep and the module took its low-power request:
                                      // answers are no longer read
    volatile UCHAR Suspended;
    volatile UCHAR LowPowerReadHold;
    volatile UCHAR DataConnectionUp;
    volatile LONG NdisDevicePowerState;
    // the miniport's last words, each written before its dispatch event is set and read by the dispatch
    // thread after it cleared the event: however many calls came before the thread looked, it acts on the
    // last one (a disconnect and a reconnect, a D0 and a D3, served in the order they came)
    volatile LONG ReadsWanted;        // 1: the data connection is up and the reads are to run
    volatile LONG PowerWanted;        // HVUSB_POWER_WANT_*, 0 before the first word
    volatile LONG ResumeResetWanted;  // a return from the miniport's own power-down resets the pipes
    // response notification: the extension's own or a notification slot's
    PKEVENT ResponseEvent;
    volatile LONG* ResponseCounter;
    volatile LONG OwnResponseCounter;
    KEVENT OwnResponseEvent;
    volatile LONG RecentStatus[HVUSB_RECENT_STATUSES];
    // dispatch thread
    KEVENT DispatchEvents[HvusbDispatchEvents];
    PVOID DispatchWaits[HvusbDispatchEvents];
    KEVENT DispatchStarted;
    KEVENT DispatchExited;
    KEVENT CancelControlAck;
    PKTHREAD DispatchThread;
    HANDLE DispatchThreadHandle;     // kept only where its object could not be referenced
    NTSTATUS DispatchStartStatus;
    volatile LONG DispatchStopCallers;
    volatile LONG DispatchStopping;
    USHORT ResponseErrors;
    BOOLEAN ReadUntilEmpty;          // dispatch thread only: the device may hold answers no counter shows
    // answers that found no read-control request waiting, oldest first, each handed to the next one posted;
    // BacklogLock guards the list and its depth and is taken before the queue lock
    KSPIN_LOCK BacklogLock;
    LIST_ENTRY ResponseBacklog;
    ULONG BacklogDepth;
    volatile LONG ResponsesDropped;  // answers lost because the backlog was full
    // interrupt thread: the completion engine and the interrupt pipe (its thread is the USB record's,
    // Usb.Interrupt); the buffer lives from the thread's start to its stop
    KEVENT IntEvents[HvusbIntEvents];
    PVOID IntWaits[HvusbIntEvents];
    PUCHAR IntBuffer;
    ULONG IntBufferSize;
    // traffic logs
    UNICODE_STRING LoggingDirectory;
    BOOLEAN LoggingEnabled;
    HANDLE TxLog;
    HANDLE RxLog;
    LONGLONG TxOffset;
    LONGLONG RxOffset;
    // configuration copy and IP-only header
    HVUSB_DRIVER_CONFIG Config;
    BOOLEAN IpOnly;
    UCHAR IpOnlyHeader[14];
    // the pseudo device's table
    PDRIVER_DISPATCH Table[HVUSB_MAJOR_FUNCTIONS];
    // the bulk data path (hvusb_data.cpp)
    struct _HVUSB_DATA_PATH* Data;
    // device power and selective suspend (hvusb_power.cpp, hvusb_idle.cpp); PowerLock guards Usb.Power
    KSPIN_LOCK PowerLock;
    volatile LONG IdleTimerRefs;
    volatile LONG PowerOutstanding;  // driver-issued power requests and the idle request
    ULONG IdleSeconds;
    NTSTATUS LastIdleSubmit;         // interrupt thread only
    BOOLEAN IdleCompletionHeld;      // interrupt thread only
    BOOLEAN IdleCompletionDeferred;  // interrupt thread only
};
static_assert(FIELD_OFFSET(HVNET_DEVICE_EXTENSION, Usb) == 0, "the USB layer reads the transport's USB record by cast");

// Driver-wide state of the transport.
typedef struct _HVUSB_NET_GLOBALS {
    PDRIVER_DISPATCH SavedMajor[HVUSB_MAJOR_FUNCTIONS];
    volatile LONG SystemPowerState;
    HVUSB_DRIVER_CONFIG Config;
    char DriverVersion[17];
    LIST_ENTRY Slots;
    KSPIN_LOCK SlotLock;
    KSPIN_LOCK ResponseLock;
    BOOLEAN SlotsReady;
} HVUSB_NET_GLOBALS;

extern HVUSB_NET_GLOBALS gHvusbNet;

inline PHVNET_DEVICE_EXTENSION HVUSB_Ext(PDEVICE_OBJECT Device)
{
    return (PHVNET_DEVICE_EXTENSION)Device->DeviceExtension;
}
inline LONG HVUSB_State(PHVNET_DEVICE_EXTENSION Ext) { return ReadAcquire(&Ext->StateFlags); }
inline BOOLEAN HVNET_PresentAndStarted(PHVNET_DEVICE_EXTENSION Ext)
{
    const LONG both = HVUSB_STATE_PRESENT | HVUSB_STATE_STARTED;
    return (BOOLEAN)((HVUSB_State(Ext) & both) == both);
}
VOID HVUSB_ChangeState(PHVNET_DEVICE_EXTENSION Ext, LONG Clear, LONG Set);
VOID HVUSB_NetTrace(PHVNET_DEVICE_EXTENSION Ext, ULONG Level, PCSTR Format, ...);
// Traces the first bytes of an HCP frame: its multiplexing and service-message headers, never its TLVs.
VOID HVUSB_TraceFrameHeader(PHVNET_DEVICE_EXTENSION Ext, PCSTR Label, const UCHAR* Frame, ULONG Length);
VOID HVUSB_NetSleepMs(ULONG Milliseconds);

// hvusb_device.cpp
NTSTATUS HVUSB_CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// Lists a finished IRP for completion at PASSIVE_LEVEL by the interrupt thread; any IRQL <= DISPATCH_LEVEL.
VOID HVUSB_ListForCompletion(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp);
VOID HVNET_DrainCompletions(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind);
// hvusb_write.cpp, PASSIVE_LEVEL: the interrupt thread's drain of the write list (in one step, each write then
// completed as HVNET_DrainCompletions completes it).
VOID HVNET_DrainWriteCompletions(PHVNET_DEVICE_EXTENSION Ext);
CCHAR HVNET_GiveBackCompleted(PVOID Context, PIRP Irp, ULONG Kind, BOOLEAN ListEmpty);
NTSTATUS HVNET_CleanupExtension(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_DrainAllCompletionLists(PHVNET_DEVICE_EXTENSION Ext);
// Gives back a request's remove-lock reference and outstanding count (for those completed on entry).
VOID HVUSB_ReleaseRequest(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp);
NTSTATUS HVUSB_AcquireRequest(PHVNET_DEVICE_EXTENSION Ext, HVUSB_KIND Kind, PIRP Irp);
VOID HVUSB_CancelAllIrpQueues(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_CancelIrpQueue(PHVNET_DEVICE_EXTENSION Ext, PHVUSB_IRP_QUEUE Queue, HVUSB_KIND Kind,
                          HVUSB_QUEUE_MATCH Match);
NTSTATUS HVUSB_OpenDevice(PDEVICE_OBJECT Device);
VOID HVUSB_HaltIo(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Wait);

// hvusb_dispatch.cpp
NTSTATUS HVUSB_DispatchDirect(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS HVUSB_DispatchQueued(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS HVUSB_StopDispatchThread(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_InitDispatchState(PHVNET_DEVICE_EXTENSION Ext);
NTSTATUS HVUSB_SendEncapsulatedCommand(PDEVICE_OBJECT Device, UCHAR Interface, PIRP Irp);
// Reads one answer; Transferred (optional) receives its length, 0 when the device had none.
NTSTATUS HVUSB_GetEncapsulatedResponse(PDEVICE_OBJECT Device, UCHAR Interface, PULONG Transferred);
// IRQL <= DISPATCH_LEVEL. A read-control request takes the oldest kept answer, or waits for the next one.
NTSTATUS HVUSB_QueueControlRead(PHVNET_DEVICE_EXTENSION Ext, PIRP Irp);
VOID HVUSB_FreeResponseBacklog(PHVNET_DEVICE_EXTENSION Ext);
UCHAR HVUSB_EncapsulatedInterface(PHVNET_DEVICE_EXTENSION Ext);

// hvusb_usbreq.cpp
// The transport's policy for the USB layer's synchronous requests, set with the extension.
VOID HVUSB_InitNetUsbCore(PHVNET_DEVICE_EXTENSION Ext);
// The pipe requests and SET_COMM_FEATURE are the USB layer's (usbpipes.h).
NTSTATUS HVUSB_SetControlLineState(PDEVICE_OBJECT Device);
NTSTATUS HVUSB_ForwardIoctlToLower(PDEVICE_OBJECT Device, PIRP Irp);

// hvusb_config.cpp
NTSTATUS HVNET_ChooseInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG Transferred,
                                PHVUSB_CONFIG_CHOICE Choice);
// The start, the configuration and the selection are the USB layer's (usbconfig.h); the transport's steps of
// them are its policy's hooks, each with the contract its hook states in usbcore.h.
NTSTATUS HVNET_StartUsbDevice(PDEVICE_OBJECT Device, ULONG CallerTag);
NTSTATUS HVNET_SelectInterfaces(PDEVICE_OBJECT Device, PUSB_CONFIGURATION_DESCRIPTOR Config);
VOID HVNET_KeepConfiguration(PVOID Context, PUSB_CONFIGURATION_DESCRIPTOR Config);
VOID HVUSB_FreeUsbConfiguration(PHVNET_DEVICE_EXTENSION Ext);

// hvusb_interrupt.cpp
// Binds the USB record's interrupt thread (usbinterrupt.h) to the transport's wait table and policy.
VOID HVUSB_InitInterruptState(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_OnResponseAvailable(PHVNET_DEVICE_EXTENSION Ext, const HVUSB_CDC_NOTIFICATION* Notification);

// hvusb_settings.cpp
NTSTATUS HVNET_ReadDriverKeySettings(PMP_ADAPTER Adapter);
NTSTATUS HVUSB_ReadLoggingDirectory(PMP_ADAPTER Adapter, PHVNET_DEVICE_EXTENSION Ext);
NTSTATUS HVUSB_BuildLogFileName(PCUNICODE_STRING Directory, BOOLEAN Tx, const TIME_FIELDS* Time, PWCHAR Name,
                                SIZE_T NameBytes);
VOID HVUSB_CreateLogFile(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx);
VOID HVUSB_CloseLogFiles(PHVNET_DEVICE_EXTENSION Ext);
// PASSIVE_LEVEL, by the thread that owns the Tx or Rx log: one record; the end marker and close.
VOID HVUSB_NetLogRecord(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx, PVOID Data, ULONG Length, UCHAR Type);
VOID HVUSB_EndLogFile(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Tx);
// Hex dump of at most 128 bytes under Label, with tracing at level 6 or more.
VOID HVUSB_NetDataDump(PHVNET_DEVICE_EXTENSION Ext, PVOID Data, ULONG Length, PCSTR Label);
PHVUSB_NOTIFICATION_SLOT HVUSB_FindNotificationSlot(const UCHAR Identity[HVUSB_IDENTITY_BYTES]);
PHVUSB_NOTIFICATION_SLOT HVUSB_CreateNotificationSlot(const UCHAR Identity[HVUSB_IDENTITY_BYTES]);
VOID HVUSB_FreeNotificationSlots(PHVUSB_NOTIFICATION_SLOT Slot);
PKEVENT HVUSB_GetNotificationEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface);
volatile LONG* HVUSB_GetNotificationCounter(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface);
VOID HVUSB_ClearNotificationCounter(PHVNET_DEVICE_EXTENSION Ext, ULONG Interface);
VOID HVUSB_AcquireSlotLock(PKIRQL Irql);
VOID HVUSB_ReleaseSlotLock(KIRQL Irql);

// hvusb_data.cpp: the bulk data path
NTSTATUS HVUSB_InitDataPath(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_FreeDataPath(PHVNET_DEVICE_EXTENSION Ext);
NTSTATUS HVUSB_LoopbackPacket(PDEVICE_OBJECT Device, PVOID Packet, ULONG Length);
// The transport's hooks of the layer's data path (usbdata.h).
extern const HVUSB_DATA_POLICY kNetDataPolicy;
// PASSIVE_LEVEL. Starts the read thread and the writer unless they run.
NTSTATUS HVNET_StartReadThread(PHVNET_DEVICE_EXTENSION Ext);
// PASSIVE_LEVEL: ends the read thread and waits until it is gone. Above it the thread is only told, and
// STATUS_UNSUCCESSFUL is returned.
NTSTATUS HVNET_TerminateReadThread(PHVNET_DEVICE_EXTENSION Ext);
// PASSIVE_LEVEL (device creation), else STATUS_UNSUCCESSFUL. Starts the dispatch thread unless it runs.
NTSTATUS HVNET_StartDispatchThread(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_StopIo(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_SetReadState(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Pause);
VOID HVUSB_SetWriteState(PHVNET_DEVICE_EXTENSION Ext, BOOLEAN Pause);
VOID HVUSB_CleanupDataIo(PHVNET_DEVICE_EXTENSION Ext);
BOOLEAN HVNET_SpeedChangeApplies(PVOID Context, ULONG Downlink, ULONG Uplink);
VOID HVNET_DownlinkChanged(PVOID Context, BOOLEAN Pause);
VOID HVNET_HoldWriterForUplink(PVOID Context);
VOID HVUSB_AbortDataIo(PHVNET_DEVICE_EXTENSION Ext);

// hvusb_power.cpp: device power requests; hvusb_idle.cpp: selective suspend
VOID HVUSB_InitPowerState(PHVNET_DEVICE_EXTENSION Ext);
VOID HVUSB_FreePowerState(PHVNET_DEVICE_EXTENSION Ext);
// A hold of the remove lock for driver-issued power work, counted as outstanding.
BOOLEAN HVUSB_HoldForPower(PHVNET_DEVICE_EXTENSION Ext, PVOID Tag);
VOID HVUSB_UnholdForPower(PHVNET_DEVICE_EXTENSION Ext, PVOID Tag);
ULONG HVUSB_DeviceState(PHVNET_DEVICE_EXTENSION Ext);
// power: the transport's steps of the layer's power-request path (usbpowerirp.h), its table in hvusb_power.cpp.
extern const HVUSB_POWER_IRP_POLICY kHvnetPowerPolicy;
// A device SET_POWER that the transport asked for itself (an outstanding record of its state).
BOOLEAN HVUSB_ClaimPowerIrp(PDEVICE_OBJECT Device, PIRP Irp);
// Interrupt thread: one of the idle events (HvusbIntSubmitIdle .. HvusbIntReleaseIdle) ended its wait.
VOID HVUSB_OnIdleEvent(PHVNET_DEVICE_EXTENSION Ext, ULONG Index);
VOID HVUSB_DrainIdleCompletions(PHVNET_DEVICE_EXTENSION Ext);
// The idle timer, the idle request and the requests that wake the device are the USB layer's (usbidle.h),
// over the transport's idle policy set here, with the power core, before the first request.
VOID HVNET_InitIdle(PHVNET_DEVICE_EXTENSION Ext);
// Queue lock held or the IRP owned: a request that wakes a suspended device.
BOOLEAN HVUSB_IsWakingRequest(PIRP Irp, PVOID Context);
