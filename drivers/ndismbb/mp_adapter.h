// The network driver's per-adapter context and the records it owns (receive items, HCP read buffers,
// request slots), with the driver-wide state that every adapter shares.
#pragma once

#include <ndis.h>

#include "hcp_frame.h"
#include "hcp_state.h"
#include "mpioc_state.h"
#include "hvusb_transport.h"

#define MP_TAG_ADAPTER KELO_POOL_TAG("HVRN")
#define MP_TAG_GENERAL KELO_POOL_TAG("HVDM")
#define MP_TAG_CLIENT_LOCK KELO_POOL_TAG("0000")
#define MP_TAG_WORKER_WAIT KELO_POOL_TAG("WRK1")
#define MP_TAG_OID_TRACKER KELO_POOL_TAG("HOID")

// Adapter flags.
#define MP_FLAG_RESET 0x01
#define MP_FLAG_HALTING 0x04
#define MP_FLAG_SURPRISE_REMOVED 0x08
#define MP_FLAG_INITIALISED 0x10
#define MP_FLAG_PAUSED 0x20
#define MP_FLAGS_DEAD 0x0F    // refuse work while any of these is set

// What of a session the driver has put on its interface (IpProgrammed).
#define MP_IP_PROGRAMMED_ROWS 0x1        // an IPv4 address and default route
#define MP_IP_PROGRAMMED_TCPIP 0x2       // the Tcpip interface key's NameServer
#define MP_IP_PROGRAMMED_TCPIP6 0x4      // the Tcpip6 interface key's NameServer

#define MP_NO_INSTANCE 256
#define MP_NO_LINK_ID 0xF0000000u
#define MP_ADAPTER_NAME_SIZE 36
#define MP_MAX_USER_EVENTS 512
#define MP_DEVICE_INFO_SIZE 1300
#define MP_RECEIVE_DATA_SIZE 3028
#define MP_IDENTITY_STRINGS 9
#define MP_MAX_SEND_CREDITS 3
#define MP_TCPIP_PATH_BYTES 1024

// How long a counted HCP send may stay unanswered before its credit is given back.
#define MP_SEND_CREDIT_TIMEOUT_MS 10000
// Frames the outgoing HCP queue holds at most behind the counted sends.
#define MP_HCP_QUEUE_MAX 32
// How long a request slot waits for the device to answer one of its requests before its OID fails; a
// network scan takes the module much longer than any other request, and a short message's submission waits
// for the network's own submission timer (up to 45 s) before the module answers.
#define MP_DEVICE_REQUEST_TIMEOUT_MS 30000
#define MP_NETWORK_SCAN_TIMEOUT_MS 180000
#define MP_SMS_SUBMIT_TIMEOUT_MS 60000
// Longest time initialisation waits for the worker's first posting of the control reads.
#define MP_READS_POSTED_TIMEOUT_MS 10000
// Longest time the main thread waits for the worker's pass after a return to D0.
#define MP_WORKER_PASS_TIMEOUT_MS 5000
// Back-off after a control read that the transport failed before it returned.
#define MP_READ_RETRY_BACKOFF_MS 100
// Bounds of halt's polls: receive reads draining, queues going idle.
#define MP_HALT_RECEIVE_DRAIN_MS 5000
#define MP_HALT_IDLE_POLLS 30

typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;

// One receive item; all items of an adapter are one array.
typedef struct _MP_RECEIVE_ITEM {
    LIST_ENTRY Link;
    PMDL Mdl;
    PNET_BUFFER_LIST NetBufferList;
    PIRP ReadIrp;
    ULONG Index;
    PUCHAR Data;
    UCHAR DataArea[MP_RECEIVE_DATA_SIZE];
} MP_RECEIVE_ITEM, *PMP_RECEIVE_ITEM;

// One HCP read buffer; the completion of its control read finds it through the IRP's context.
typedef struct _MP_HCP_READ_BUFFER {
    LIST_ENTRY Link;
    ULONG ReceivedLength;
    NTSTATUS Status;
    PMP_ADAPTER Adapter;
    PUCHAR Data;          // MPCtrlReceiveSize + 8 bytes, following the record
} MP_HCP_READ_BUFFER, *PMP_HCP_READ_BUFFER;

// Told once how a queued frame's send ended: the transport's status, or a failure when it was never
// handed over (no memory, purged). Runs in the transport's completion context or on the worker.
typedef void (*MP_HCP_SEND_DONE)(PMP_ADAPTER adapter, PVOID context, ULONG tag, NTSTATUS status);

// One queued outgoing HCP frame.
typedef struct _MP_HCP_SEND_ENTRY {
    LIST_ENTRY Link;
    MP_HCP_SEND_DONE Done;    // optional
    PVOID DoneContext;
    ULONG DoneTag;
    ULONG FrameLength;
    UCHAR Frame[1];
} MP_HCP_SEND_ENTRY, *PMP_HCP_SEND_ENTRY;

// A counted send awaiting its answer: the key that a reply must carry to return the credit.
typedef struct _MP_SEND_CREDIT {
    BOOLEAN InUse;
    UCHAR ServiceType;
    UCHAR ClientId;
    USHORT TransactionId;
    ULONG Sequence;       // tells a later use of the same entry apart
    LONGLONG Deadline;    // system time after which the credit is returned unanswered
} MP_SEND_CREDIT;

// One OID request in flight, followed in memory by MPCtrlSendSize bytes.
typedef struct _MP_REQUEST_SLOT {
    LIST_ENTRY Link;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    PULONG BytesDone;
    PULONG BytesNeeded;
    NDIS_OID Oid;
    ULONG IsSet;
    PNDIS_OID_REQUEST Request;
    ULONG SequenceNumber;
    LIST_ENTRY RequestBlocks;  // HCP_REQUEST_BLOCKs still unanswered
    NDIS_STATUS ResultStatus;
    NDIS_STATUS ReturnStatus;
    NDIS_STATUS IndicationCode;
    ULONG IndicationPayloadSize;
    PVOID IndicationPayload;
    NDIS_REQUEST_TYPE RequestType;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    NDIS_OID RequestOid;
    PVOID BufferCopy;
    ULONG BufferCopyLength;
    ULONG BytesDoneCount;
    ULONG BytesNeededCount;
    ULONG ListState;          // MP_SLOT_ON_* of the list the slot is on (slot lock)
    ULONG Handling;           // an answer's handler runs on it: only that dispatch may end it (slot lock)
    ULONG SendFailedWhileHandled;   // one of its sends failed meanwhile: the dispatch ends it failed (slot lock)
    PVOID ChainContext;       // working state of the slot's chain (pool, MP_TAG_GENERAL), freed with the slot
    UCHAR ControlKeyFacility; // facility of the slot's next control-key status request: its scan is its own
    UCHAR AttachWaits;        // attach waits of the slot's packet-service set, counted on the worker only
    ULONG InformationRetries; // Get Serving System re-sent after "Information Unavailable" (worker)
    LONGLONG SettleUntil;     // interrupt time until which the module settles: the slot neither sends nor ends
} MP_REQUEST_SLOT, *PMP_REQUEST_SLOT;

// The four adapter timers.
typedef enum _MP_TIMER_KIND {
    MpTimerConnectDelay = 0,
    MpTimerSignalPoll = 1,
    MpTimerSmsSetup = 2,
    MpTimerRegisterGuard = 3,
    MpTimerCount = 4
} MP_TIMER_KIND;

// Control-service events, in order.
typedef enum _MP_CTL_EVENT {
    MpCtlEventInstanceId = 0,
    MpCtlEventVersion,
    MpCtlEventDmsResponse,
    MpCtlEventClientId,
    MpCtlEventClientIdRelease,
    MpCtlEventDataFormat,
    MpCtlEventSync,
    MpCtlEventReadsPosted,
    MpCtlEventCount
} MP_CTL_EVENT;

// Main thread wait array, in index order.
typedef enum _MP_MAIN_EVENT {
    MpMainEventD0 = 0,
    MpMainEventStop,
    MpMainEventTransmit,
    MpMainEventConnected,
    MpMainEventCheckForHang,
    MpMainEventSessionEnded,    // the module ended the data session: its interface rows go
    MpMainEventCount
} MP_MAIN_EVENT;

typedef struct _MP_THREAD {
    HANDLE Handle;
    PKTHREAD Object;
    NTSTATUS StartStatus;      // written by the thread before it sets Started
    KEVENT Started;
    KEVENT Stopped;
    KEVENT Stop;
    KEVENT StopDone;           // set when the one real stop has finished; never cleared
    LONG StopInProgress;
} MP_THREAD;

struct _MP_ADAPTER {
    // Identity and links
    LIST_ENTRY AdapterLink;
    LONG BusyCount;
    ULONG InstanceNumber;
    UNICODE_STRING NetCfgInstanceId;
    UNICODE_STRING TcpipInterfacePath;
    UNICODE_STRING Tcpip6InterfacePath;
    ANSI_STRING NetCfgInstanceIdText;
    NDIS_MEDIUM Medium;
    USHORT InterfaceType;
    ULONG NetLuidIndex;
    NET_LUID InterfaceLuid;
    USHORT HcpInstanceId;
    ULONG LinkId;
    NDIS_EVENT IdleEvent;
    LONG ArmedTimers;
    IO_REMOVE_LOCK RemoveLockStorage;
    PIO_REMOVE_LOCK RemoveLock;
    char Name[MP_ADAPTER_NAME_SIZE];
    ULONG DebugMask;

    // Mobile-broadband state (HCP client)
    ULONG DeviceClass;
    ULONG PacketDataHandle;
    ULONG ConnectionId;
    volatile LONG SignalThreshold;   // RSSI code steps the device reports (hcp_signal.cpp)
    ULONG RegisterMode;
    volatile LONG ReadyState;    // device ready state (hcp_mbb.h); read on any thread
    volatile LONG RadioState;    // 0 unknown, 1 off, 2 on
    ULONG RegisterState;
    ULONG ConnectState;          // 0 unknown, 1 connected, 2 disconnected; written on several threads: release writes
    char SmscAddress[64];
    UCHAR MbOff;
    UNICODE_STRING ModelId;
    PVOID EngineBuffer;

    // Devices and state
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT NextLowerDevice;
    PDEVICE_OBJECT TransportDevice;
    UCHAR RemoveSent;
    NDIS_HANDLE AdapterHandle;
    volatile LONG Flags;
    UCHAR PermanentAddress[6];
    UCHAR CurrentAddress[6];
    ULONG OidSequence;

    // Timers (guarded by the control lock)
    NDIS_TIMER Timers[MpTimerCount];
    ULONG TimerArmedMask;        // one bit per MP_TIMER_KIND: armed, holding the remove lock
    ULONG ConnectDelayArmed;
    ULONG ReconfigDelayMs;
    KEVENT TimerDoneEvent;
    LONG PollIntervalMs;
    ULONG SmsTryCount;
    ULONG SmsPeriodMs;
    PMP_REQUEST_SLOT GuardSlot;
    ULONG GuardFired;            // the guard timer fell due; the worker re-asks the serving system (read unlocked)

    // Send side
    NDIS_SPIN_LOCK SendLock;
    LONG SendsOutstanding;
    LIST_ENTRY PendingSends;
    LIST_ENTRY SendsInProgress;
    LIST_ENTRY SendBufferCache;    // MP_SEND_BUFFERs no send entry holds, kept for the next (send lock)
    ULONG SendBuffersCached;
    LIST_ENTRY SendRecordCache;    // MP_SEND_RECORDs of completed lists, kept for the next (send lock)
    ULONG SendRecordsCached;
    LONG WriteCancellers;          // MPCancelIssuedWrites runs (send lock)
    LIST_ENTRY ParkedSendBuffers;  // buffers of writes finished meanwhile, their IRPs kept for it (send lock)
    LONG OidTrackers;
    LIST_ENTRY PendingOids;

    // Receive side
    NDIS_SPIN_LOCK ReceiveLock;
    LONG ItemsOut;
    LONG ItemsIndicated;
    LONG ReadsInFlight;
    LONG FreeItems;
    LIST_ENTRY FreeItemList;
    LIST_ENTRY InUseItemList;
    NDIS_HANDLE NblPool;
    PMP_RECEIVE_ITEM ReceiveItems;

    // HCP reads
    NDIS_SPIN_LOCK ReadLock;
    LONG ReadsPosted;
    LIST_ENTRY FreeReadBuffers;
    LIST_ENTRY PostedReadBuffers;
    LIST_ENTRY FilledReadBuffers;
    PUCHAR ReadBufferArray;
    LONGLONG ReadRetryTime;      // no control read is posted before this system time
    LONG ReadSyncFailures;

    // HCP send queue
    NDIS_SPIN_LOCK QueueLock;
    LONG QueuedCount;
    LIST_ENTRY OutgoingQueue;
    LONG MessagesInFlight;
    MP_SEND_CREDIT Credits[MP_MAX_SEND_CREDITS];
    ULONG CreditSequence;
    LONG SendFailures;

    // Request slots
    NDIS_SPIN_LOCK SlotLock;
    LONG RequestTags;         // numbers the request blocks of the slots (interlocked)
    LONG SlotsInUse;
    LIST_ENTRY FreeSlots;
    LIST_ENTRY SentSlots;
    LIST_ENTRY AwaitingSlots;
    PUCHAR SlotArray;

    // OID-visible state and statistics
    ULONG PacketFilter;
    ULONG Lookahead;
    ULONG64 FramesSent;
    ULONG64 FramesReceived;
    ULONG64 SendErrors;
    ULONG64 ReceiveErrors;
    ULONG64 ReceivesDropped;

    // Registry settings
    ULONG MPMaxDataSends;
    ULONG MPMaxDataReceives;
    ULONG MPMaxCtrlSends;
    ULONG MPCtrlSendSize;
    ULONG MPMaxCtrlReceives;
    ULONG MPCtrlReceiveSize;
    ULONG MPLLHeaderBytes;

    // Link state
    LONG LinkRate0;
    LONG LinkRate1;
    ULONG MaxTransmitRate;
    ULONG MaxReceiveRate;
    ULONG CurrentTransmitRate;   // from the device's channel-rate events
    ULONG CurrentReceiveRate;
    ULONG Disconnected;
    ULONG ConnectionEnded;       // control lock: the session ended after it was last reported up
    ULONG ConnectedReports;      // control lock: the module's "connected" reports and connect delays ended
    ULONG SessionsEnded;         // control lock: sessions the module ended
    ULONG SessionsEndedSeen;     // main thread: the ends whose interface rows and settings are gone
    ULONG MPNumClients;

    // HCP client state
    UCHAR ClientIds[256];
    NDIS_SPIN_LOCK ControlLock;
    LIST_ENTRY PendingControlRequests;
    volatile LONG ControlAnswersInHand;   // answers taken off PendingControlRequests, their handler still running
    LONG ControlTransaction;
    LONG ServiceTransaction;
    USHORT ServiceVersions[256][2];
    KEVENT CtlEvents[MpCtlEventCount];
    PVOID IdentityStrings[MP_IDENTITY_STRINGS];

    // Power and PnP
    KEVENT PnpDoneEvent;
    NDIS_SPIN_LOCK PnpLock;
    ULONG SystemPowerState;
    ULONG LastDevicePowerRequest;
    ULONG DevicePowerState;
    LONG Sleeping;            // the system goes to S3 or deeper (release writes, acquire reads)

    // Threads
    MP_THREAD Main;
    KEVENT MainEvents[MpMainEventCount];   // D0, stop (Main.Stop aliases index 1), transmit, connected, hang,
                                           // session ended
    PVOID MainWaitArray[MpMainEventCount];
    ULONG VlanId;
    ULONG MPQosPendingPackets;
    MP_THREAD Worker;
    KEVENT WorkerKick;
    KEVENT WorkerPassDone;
    PVOID WorkerWaitArray[2];
    LONG PassesStarted;
    LONG PassesCompleted;
    LONG TransmitPasses;         // main-thread passes through the send queue (interlocked)
    volatile LONG PassThread;    // nonzero while a pass runs (checks that passes never overlap)
    UCHAR DataFormatSupported;
    UCHAR RawIp;

    // IP settings
    ULONG Ipv4Valid;
    ULONG Ipv4Address;
    ULONG Ipv4Gateway;
    ULONG Ipv4Mask;
    ULONG Ipv4Dns[2];
    ULONG Ipv6Reported;
    USHORT Ipv6Dns[2][8];
    KEVENT SettingsEvent;
    ULONG SettingsAwaited;       // control lock: 1 + the transaction id of the answer the main thread waits for
    ULONG SettingsAnswered;      // control lock: that answer came and succeeded
    USHORT ResponseTransaction;  // worker: the transaction id of the response frame being routed
    volatile LONG IpProgrammed;  // MP_IP_PROGRAMMED_*: what of a session this driver has put on the interface

    // Link-layer peer and user events
    USHORT SecondInstanceSlot;
    UCHAR PeerAddress[6];
    PKEVENT UserEvents[MP_MAX_USER_EVENTS];
    HANDLE UserEventHandles[MP_MAX_USER_EVENTS];
    ULONG UserEventCount;
    UCHAR DeviceInfo[MP_DEVICE_INFO_SIZE];
    ULONG DeviceInfoLength;
    UCHAR PowerHookFlag;
    MP_HCP_STATE Hcp;           // HCP client state (hcp_state.h)

    // Data path and life events (mp_datapath.h)
    ULONG64 BytesSent;
    ULONG64 FailedWrites;
    ULONG64 NetBuffersNotSent;
    ULONG64 BytesReceived;
    ULONG64 MalformedFrames;     // sent frames dropped for their length or kind (send lock)
    LONG ReceivePostFailures;    // receive items that got no read request
    LONG PausePending;           // MPPause answered NDIS_STATUS_PENDING; the last completion ends it
    LONG ReceiveRetryPass;       // worker pass in which a synchronously failed read may be posted again
    LONG DataPathCallers;        // data-path handlers and completions running now; the adapter is freed at 0
    MP_IOC_STATE Ioc;           // control-device state (mpioc_state.h)
};

// A service's client id, 0 while none is held. The ids are single bytes written with release and read with
// acquire: the halt clears them while the worker may still route late answers by them.
inline UCHAR MPClientId(PMP_ADAPTER adapter, ULONG service) { return ReadUCharAcquire(&adapter->ClientIds[service]); }
inline void MPSetClientId(PMP_ADAPTER adapter, ULONG service, UCHAR client)
{
    WriteUCharRelease(&adapter->ClientIds[service], client);
}
inline void MPClearClientIds(PMP_ADAPTER adapter)
{
    for (ULONG service = 0; service < RTL_NUMBER_OF(adapter->ClientIds); service++) {
        MPSetClientId(adapter, service, 0);
    }
}

// Driver-wide state.
typedef struct _MP_GLOBALS {
    BOOLEAN Ndis6;
    BOOLEAN Ndis620;
    PDRIVER_OBJECT DriverObject;
    NDIS_HANDLE DriverHandle;
    LIST_ENTRY UserClients;
    PNDIS_SPIN_LOCK UserClientLock;
    LIST_ENTRY Adapters;
    NDIS_SPIN_LOCK AdapterLock;
    LIST_ENTRY AdapterMap;
    UCHAR AdapterMapReady;          // the map and its lock are set up (DriverEntry); read acquire
    UCHAR InstanceTable[256];
    LONG AdapterCounter;
    LONG MacCounter;
    ULONG SystemPowerState;
    ULONG SupportedOidListSize;
    ULONG SupportedGuidListSize;
} MP_GLOBALS;

extern MP_GLOBALS gMp;
extern UNICODE_STRING gServicePath;
extern const NDIS_OID gSupportedOids[65];
extern const NDIS_GUID gSupportedGuids[1];

#define MP_VENDOR_PREFIX0 0x02
#define MP_VENDOR_PREFIX1 0x4B
#define MP_VENDOR_PREFIX2 0x4C

// ---- Driver entry and helpers (miniport.cpp)
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void MPUnload(PDRIVER_OBJECT driverObject);
void MPDetectNdisVersion(void);
void MPInitGlobals(void);
void MPDeregisterDriver(void);
NDIS_STATUS MPSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
const char* MPOidName(NDIS_OID oid);
void MPDumpBuffer(const void* buffer, ULONG show, ULONG total, const char* label, PMP_ADAPTER adapter,
                  ULONG flag, ULONG level);
// Dumps an HCP frame (mux header first) but never the TLVs of a message that carries a PIN or PUK.
void MPDumpHcpFrame(const void* frame, ULONG length, const char* label, PMP_ADAPTER adapter, ULONG flag,
                    ULONG level);
BOOLEAN MPHcpFrameCarriesSecret(const UCHAR* frame, ULONG length);

// Trace flags and levels of the adapter's traces (low four bits of the debug mask are the level).
#define MP_TRACE_INIT 0x10
#define MP_TRACE_HCP 0x20
#define MP_TRACE_DATA 0x40
#define MP_LEVEL_ERROR 1
#define MP_LEVEL_INFO 3
#define MP_LEVEL_VERBOSE 5
BOOLEAN MPTraces(PMP_ADAPTER adapter, ULONG flag, ULONG level);
void MPTrace(PMP_ADAPTER adapter, ULONG flag, ULONG level, const char* format, ...);

// ---- Adapter lifetime (adapter.cpp)
NDIS_STATUS MPAllocateAdapter(PMP_ADAPTER* adapter);
NDIS_STATUS MPInitializeEx(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext,
                           PNDIS_MINIPORT_INIT_PARAMETERS parameters);
void MPHaltEx(NDIS_HANDLE context, NDIS_HALT_ACTION action);
void MPHaltOnInitFailure(PMP_ADAPTER adapter);
void MPFreeAdapter(PMP_ADAPTER adapter);
NDIS_STATUS MPInitMacAddress(PMP_ADAPTER adapter);
NDIS_STATUS MPAllocateResources(PMP_ADAPTER adapter);
NDIS_STATUS MPAllocateReceivePool(PMP_ADAPTER adapter);
void MPFreeReceivePool(PMP_ADAPTER adapter);
NTSTATUS MPAssignInstanceSlots(PMP_ADAPTER adapter, BOOLEAN take);
void MPAddToAdapterList(PMP_ADAPTER adapter);
void MPRemoveFromAdapterList(PMP_ADAPTER adapter);
NDIS_STATUS MPSetGeneralAttributes(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter);
void MPIndicateStatus(NDIS_HANDLE adapterHandle, NDIS_STATUS code, PVOID buffer, ULONG length);
void MPIndicateLinkDown(PMP_ADAPTER adapter);
// NDIS_STATUS_WWAN_CONTEXT_STATE without a request id: the adapter's connection in `activationState`.
void MPIndicateContextState(PMP_ADAPTER adapter, ULONG activationState);
// Waits (bounded by the reconfiguration delay) for a connect-delay routine that already runs, then
// clears its done event. Control lock not held.
void MPWaitConnectDelayRoutine(PMP_ADAPTER adapter);
ULONG MPReadBufferSize(PMP_ADAPTER adapter);
PMP_HCP_READ_BUFFER MPReadBufferAt(PMP_ADAPTER adapter, ULONG index);

// ---- Registry settings (settings.cpp)
NDIS_STATUS MPReadParameters(NDIS_HANDLE adapterHandle, PMP_ADAPTER adapter);
NDIS_STATUS MPOpenConfiguration(NDIS_HANDLE adapterHandle, PNDIS_HANDLE configuration);
NDIS_STATUS MPReadIntParameter(NDIS_HANDLE configuration, ULONG index, PULONG value, ULONG defaultValue,
                               ULONG minimum, ULONG maximum);
NDIS_STATUS MPReadStringParameter(NDIS_HANDLE configuration, ULONG index, PUNICODE_STRING value);
void MPReadMbOffSetting(PMP_ADAPTER adapter);
BOOLEAN MPIsBracedGuid(PCUNICODE_STRING text);

// Registry parameter table: one row per adapter parameter.
typedef struct _MP_PARAMETER {
    PCWSTR Name;
    BOOLEAN IsString;
    BOOLEAN Ndis620Only;
    ULONG Default;
    ULONG Minimum;
    ULONG Maximum;
    SIZE_T Offset;    // field of MP_ADAPTER for integers
} MP_PARAMETER;
extern const MP_PARAMETER gMpParameters[15];
#define MP_PARAM_NETCFG_INSTANCE_ID 10
#define MP_PARAM_MODEL_ID 14

// ---- Main thread and timers (mainthread.cpp, timers.cpp)
NTSTATUS MPStartThread(PMP_ADAPTER adapter, MP_THREAD* thread, PKSTART_ROUTINE routine);
NTSTATUS MPStopThread(MP_THREAD* thread);
NTSTATUS MPStartMainThread(PMP_ADAPTER adapter);
void MPMainThread(PVOID context);
NTSTATUS MPStopThreads(PMP_ADAPTER adapter);
BOOLEAN MPCheckForHangEx(NDIS_HANDLE context);
BOOLEAN MPKickWorker(PMP_ADAPTER adapter);
void MPSleep(LONGLONG relative100ns);
void MPTimerRoutine(PVOID s1, PVOID context, PVOID s2, PVOID s3);
void MPReconfigTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);
void MPSignalPollTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);
void MPSmsSetupTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);
void MPRegisterGuardTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);
// Worker thread: a guard whose timer fell due asks the serving system on its slot; TRUE when it sent.
BOOLEAN HCP_RunGuardExpiry(PMP_ADAPTER adapter);
BOOLEAN HCP_SmsExpireEventChain(PMP_ADAPTER adapter);
// Worker pass: the ready machine's control-key scan, put off by a busy module, goes again when due; TRUE when it went.
BOOLEAN HCP_SendDueControlKeyScan(PMP_ADAPTER adapter);
// The interrupt time that scan falls due; 0 when none is put off.
LONGLONG HCP_ControlKeyScanTime(PMP_ADAPTER adapter);
// Ends, failed, every request slot whose device request is past its time limit; TRUE when one ended.
BOOLEAN MPExpireOverdueSlots(PMP_ADAPTER adapter);
// Sends the delayed slot requests whose time came; TRUE when one went.
BOOLEAN MPSendDelayedSlotRequests(PMP_ADAPTER adapter);
// Worker pass: a slot whose module has settled ends, when its requests are all answered.
BOOLEAN MPEndSettledSlots(PMP_ADAPTER adapter);
// The interrupt time the next delayed slot request or slot settle falls due; 0 when there is none.
LONGLONG MPNextSlotWakeTime(PMP_ADAPTER adapter);
// Forgets any guard slot and cancels its timer, as its slot is aborted or purged. Control lock not held.
void MPForgetGuardSlot(PMP_ADAPTER adapter);
// The arming rule: caller holds the control lock. Arms `kind` unless it is armed already; refused
// (FALSE) while the adapter halts or is surprise-removed, or when the remove lock cannot be acquired.
BOOLEAN MPArmTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind, ULONG milliseconds);
// Cancels every armed timer; caller holds the control lock. Returns the timers cancelled while queued.
ULONG MPCancelTimersLocked(PMP_ADAPTER adapter, BOOLEAN includeConnectDelay);
void MPCancelAllTimers(PMP_ADAPTER adapter);
// Caller holds the control lock. Cancels an armed timer; TRUE when it was still queued (its hold given back).
BOOLEAN MPCancelTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind);
// Caller holds the control lock. Arms the timer, or restarts an armed one with the new period.
BOOLEAN MPRearmTimerLocked(PMP_ADAPTER adapter, MP_TIMER_KIND kind, ULONG milliseconds);

// ---- HCP control channel and worker (ctrlchannel.cpp, worker.cpp)
BOOLEAN MPPostHcpReads(PMP_ADAPTER adapter);
BOOLEAN MPPostHcpRead(PMP_ADAPTER adapter, PMP_HCP_READ_BUFFER buffer);
NTSTATUS MPHcpReadComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
BOOLEAN MPProcessHcpReads(PMP_ADAPTER adapter);
NTSTATUS MPQueueHcpMessage(PMP_ADAPTER adapter, const void* frame, ULONG length);
// As MPQueueHcpMessage, and `done` (if given) learns how the send ended; it is not called when queuing fails.
NTSTATUS MPQueueHcpMessageEx(PMP_ADAPTER adapter, const void* frame, ULONG length, MP_HCP_SEND_DONE done,
                             PVOID context, ULONG tag);
// Whether a request of no slot with that service and message waits in the outgoing queue. No spin lock held.
BOOLEAN MPQueueHoldsRequest(PMP_ADAPTER adapter, UCHAR service, USHORT messageId);
BOOLEAN MPSendQueuedHcpMessages(PMP_ADAPTER adapter);
void MPPurgeHcpQueue(PMP_ADAPTER adapter);
NTSTATUS MPWriteHcpMessage(PMP_ADAPTER adapter, const void* frame, ULONG length);
NTSTATUS MPWriteHcpMessageComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS MPUsbIoctlSync(PMP_ADAPTER adapter, ULONG code, PVOID buffer, ULONG length, PULONG returned);
NTSTATUS MPUsbIoctlSyncComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// The receive path calls this for every received service frame that is not a broadcast: a reply to a
// counted send gives its credit back; anything else changes nothing.
void MPReturnSendCredit(PMP_ADAPTER adapter, const UCHAR* frame, ULONG length);
void MPExpireSendCredits(PMP_ADAPTER adapter);
NTSTATUS MPStartWorkerThread(PMP_ADAPTER adapter);
NTSTATUS MPStopWorkerThread(PMP_ADAPTER adapter);
void MPWorkerThread(PVOID context);
BOOLEAN MPWorkerPass(PMP_ADAPTER adapter);
BOOLEAN MPRunWorkerPassAndWait(PMP_ADAPTER adapter, ULONG timeoutMs);
#define MP_USB_IOCTL_MAX_INPUT 4096u

// ---- Other parts of the frame (declared here; see doubles_frame.cpp)
BOOLEAN MPInitializeHcp(PMP_ADAPTER adapter);
NTSTATUS MPSendPnpIrpToUsb(PMP_ADAPTER adapter, ULONG kind, BOOLEAN followWithRemove);
BOOLEAN MPQueuesIdle(PMP_ADAPTER adapter, const char* label);
void MPPurgeQueues(PMP_ADAPTER adapter);
BOOLEAN MPRepostReceives(PMP_ADAPTER adapter);
BOOLEAN MPProcessSendQueue(PMP_ADAPTER adapter);
NTSTATUS MPIOCCreateControlDevice(PMP_ADAPTER adapter);
void MPIOCCancelClientIo(PMP_ADAPTER adapter, BOOLEAN purge);
void MPIOCRemoveControlDevice(PMP_ADAPTER adapter);
void MPIOCReleaseClosedClients(PMP_ADAPTER adapter);
NTSTATUS MPWriteDnsServers(PMP_ADAPTER adapter);
void MPConfigureIpInterface(PMP_ADAPTER adapter);
void MPPowerStateNotify(PMP_ADAPTER adapter, ULONG state);
NDIS_STATUS MPPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters);
NDIS_STATUS MPRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters);
NDIS_STATUS MPOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request);
void MPCancelOidRequest(NDIS_HANDLE context, PVOID requestId);
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE context, PNDIS_OID_REQUEST request);
void MPCancelDirectOidRequest(NDIS_HANDLE context, PVOID requestId);
void MPSendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG flags);
void MPReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags);
void MPCancelSend(NDIS_HANDLE context, PVOID cancelId);
NDIS_STATUS MPResetEx(NDIS_HANDLE context, PBOOLEAN addressingReset);
void MPDevicePnPEventNotify(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event);
void MPShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action);

#define MP_PNP_QUERY_REMOVE 0
#define MP_PNP_REMOVE 1
#define MP_PNP_SURPRISE_REMOVAL 2
#define MP_PNP_QUERY_STOP 3
#define MP_PNP_STOP 4

// ---- HCP client routines the frame calls (declared here, built by the HCP client)
typedef USHORT (*HCP_TLV_BUILDER)(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
ULONG HCP_SendRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR service, USHORT messageId,
                      HCP_TLV_BUILDER builder, UCHAR sendNow);
void HCP_RouteReceivedMessage(PMP_ADAPTER adapter, PMP_HCP_READ_BUFFER buffer);
NTSTATUS HCP_WdsGetCurrentSettingsSync(PMP_ADAPTER adapter);
void HCP_ClearIpSettings(PMP_ADAPTER adapter);
void HCP_EndUnreportedLateSession(PMP_ADAPTER adapter);
void HCP_EndSessionLostInD3(PMP_ADAPTER adapter);
void HCP_MarkConnectionEnded(PMP_ADAPTER adapter);
USHORT HCP_WmsStorageMaxSizeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
void HCP_FreeSlotRequests(PMP_REQUEST_SLOT slot);
// Frees a request block, what its frame was written with wiped first: a PIN, key or password.
void HCP_FreeRequestBlock(PHCP_REQUEST_BLOCK block);

// HCP message ids the frame sends.
#define HCP_NAS_GET_SIGNAL_STRENGTH 0x20
#define HCP_NAS_GET_SERVING_SYSTEM 0x24
#define HCP_DMS_GET_IMSI 0x43
#define HCP_WMS_GET_STORAGE_MAX_SIZE 0x36
#define HCP_WMS_GET_SMSC_ADDRESS 0x34
#define HCP_WDS_GET_CHANNEL_RATES 0x23
#define HCP_WDS_GET_DATA_BEARER 0x37
#define HCP_DMS_UIM_SET_PIN_PROTECTION 0x27
#define HCP_DMS_UIM_CHANGE_PIN 0x2A

#define MP_SMS_SETUP_PERIOD_MS 15000
#define MP_SMS_SETUP_MAX_TRIES 4

#include "mp_datapath.h"
