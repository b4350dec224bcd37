// The control device of the network driver: the registration record the filter serves, the client records
// of the main node and of the per-service nodes, their request lists and write thread, and the routines of
// the dispatch table the filter routes into.
#pragma once

#include "hv_control_request.h"
#include "mp_adapter.h"
#include "irpqueue.h"

// Private control codes of the control device (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED).
#define IOCTL_HVDEV_WAIT_NOTIFY 0x00222004
#define IOCTL_HVDEV_GET_SERVICE_VERSION_INFO 0x0022205C
#define IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT 0x00223430
#define IOCTL_HVDEV_GET_CLIENT_ID 0x0022343C
#define IOCTL_HVDEV_GET_SERVICE_VERSION 0x00223440
#define IOCTL_HVDEV_GET_DEVICE_KEY 0x00223444
#define IOCTL_HVDEV_CREATE_EVENT 0x00223454
#define IOCTL_HVDEV_CREATE_EVENT_W 0x00223458
#define IOCTL_HVDEV_CLOSE_EVENT 0x0022345C

// Wait-notify results.
#define MPIOC_NOTIFY_DEVICE_GONE 1
#define MPIOC_NOTIFY_ALREADY_PENDING 2

// Releasing states: queued by the hang tick, then done (the node stays refused).
#define MPIOC_RELEASE_QUEUED 1
#define MPIOC_RELEASE_DONE 2

#define MPIOC_KIND_MAIN 0
#define MPIOC_KIND_SERVICE 1

#define MPIOC_NAME_SIZE 256
#define MPIOC_NAMES_BUFFER 1024
#define MPIOC_ERROR_LIMIT 6
// Largest service message a client may write: the user-mode bound of an HCP message.
#define MPIOC_MAX_WRITE 16640u
// Received messages a client that does not read may hold; the oldest goes first.
#define MPIOC_MAX_RECEIVED 64u
// Allocated nodes of one adapter that one process may hold without opening them; further allocations are
// refused until it opens some or the hang tick releases them (each holds a record, a device client id and up
// to MPIOC_MAX_RECEIVED messages).
#define MPIOC_MAX_UNOPENED 4u
// Nodes of one adapter one process may hold, opened or not: an opened one holds a system thread, a transport
// request and up to MPIOC_MAX_RECEIVED messages besides.
#define MPIOC_MAX_NODES 8u
// Poll step of the waits for a client's requests and for a concurrent thread stop.
#define MPIOC_POLL_MS 300
// The longest event name (characters) and the longest full name.
#define MPIOC_EVENT_NAME_MAX 255u
#define MPIOC_EVENT_PREFIX "\\BaseNamedObjects\\"

// Write-thread events, in the order the thread serves them.
typedef enum _MPIOC_THREAD_EVENT {
    MpiocSendDone = 0,
    MpiocCancelCurrent,
    MpiocCompletionPending,
    MpiocWriteQueued,
    MpiocStop,
    MpiocThreadEventCount
} MPIOC_THREAD_EVENT;

// Control-service waits of a user client (indexes into CtlEvents).
#define MPIOC_CTL_EVENT_CLIENT_ID 0
#define MPIOC_CTL_EVENT_RELEASE 1
#define MPIOC_CTL_EVENTS 4

// One received message waiting for a read.
typedef struct _MPIOC_MESSAGE {
    LIST_ENTRY Link;
    PUCHAR Data;
    ULONG Length;
} MPIOC_MESSAGE, *PMPIOC_MESSAGE;

typedef struct _MPIOC_CLIENT {
    // Under the driver-wide client-list lock
    UCHAR InUse;
    UCHAR Closing;
    UCHAR Releasing;        // the hang tick is giving the client id back: CREATE refuses the node
    UCHAR Removing;         // unlinked by a removal; nothing binds to it any more
    LONG OpenCount;
    LIST_ENTRY Link;
    UCHAR Kind;
    UCHAR ClientId;
    UCHAR ServiceType;
    ULONG OpenClientId;
    ULONG AllocatorProcess; // the process that allocated the node; only it may open it
    UCHAR Unopened;         // allocated and not opened yet: counts against its process, goes with the hang tick
    ULONG Serial;           // names the client to its files and as an event owner; never reused while the driver runs
    KEVENT CtlEvents[MPIOC_CTL_EVENTS];
    PMP_ADAPTER Adapter;
    volatile LONG Gone;     // the device is gone: only CLOSE and CLEANUP are served
    HV_CONTROL_DEVICE_REQUEST Registration;
    UNICODE_STRING LinkName;
    UNICODE_STRING DeviceName;
    char Name[MPIOC_NAME_SIZE];

    // Under the queue lock; the read queue's own lock is taken inside it, and alone by a cancel.
    HVUSB_IRP_QUEUE ReadQueue;
    HVUSB_IRP_QUEUE WriteQueue;     // the one being sent stays on it in flight (CurrentWrite)
    LIST_ENTRY ReceiveQueue;
    LIST_ENTRY CompletionList;
    ULONG ReceivedCount;
    UCHAR Purged;           // removal has emptied the lists: nothing more is queued
    KSPIN_LOCK QueueLock;
    KSPIN_LOCK IrpLock;     // the request queues' (irpqueue.h)
    PIRP AllocationInProgress;

    // Write thread
    PKTHREAD ThreadObject;
    HANDLE ThreadHandle;
    UCHAR ThreadStarting;
    UCHAR ThreadRunning;    // the thread serves the completion list
    NTSTATUS ThreadStartStatus;
    KEVENT Started;
    KEVENT ThreadEvents[MpiocThreadEventCount];
    KEVENT Exited;
    KEVENT StopDone;
    UCHAR SendOutstanding;
    UCHAR StopSending;
    PIRP CurrentWrite;
    PIRP TransportIrp;
    USHORT ErrorLimit;
    USHORT ConsecutiveFailures;
    LONG StopCount;

    HVUSB_IRP_QUEUE NotifyQueue;   // the wait-notify request, at most one; its lock is IrpLock
    LONG InFlight;
    KEVENT Idle;            // set whenever the in-flight count drops to 0
    KSPIN_LOCK IdleLock;    // held by a dereference from its decrement to its signal (innermost lock)
} MPIOC_CLIENT, *PMPIOC_CLIENT;

// ---- registration and clients (ioc_register.cpp, ioc_clients.cpp)
NTSTATUS MPIOCRegisterControlDevice(PMP_ADAPTER adapter);
// The new client is listed and holds one in-flight reference, which the creator drops with MPIOCDereference.
NTSTATUS MPIOCCreateClient(PMPIOC_CLIENT* client, UCHAR kind, PMP_ADAPTER adapter,
                           const HV_CONTROL_DEVICE_REQUEST* registration, PCUNICODE_STRING linkName,
                           PCUNICODE_STRING deviceName, const char* name);
// PASSIVE_LEVEL, client-list lock not held. Removes `client`, or every client of the adapter when it is NULL
// and `flag` is 0; waits until each removed client's requests are completed.
void MPIOCRemoveClients(PMP_ADAPTER adapter, PMPIOC_CLIENT client, ULONG flag);
// Caller holds the client-list lock: takes the client off the list for a removal by the caller.
void MPIOCDetachLocked(PMPIOC_CLIENT client);
// PASSIVE_LEVEL: stops, purges, deregisters (main client) and frees a detached client once idle.
void MPIOCRemoveDetached(PMPIOC_CLIENT client);
// Caller holds the client-list lock: TRUE when `process` holds as many nodes of the adapter (`except` left
// out) as it may, opened or not, or as many unopened ones.
BOOLEAN MPIOCProcessAtBoundLocked(PMP_ADAPTER adapter, ULONG process, PMPIOC_CLIENT except);
// PASSIVE_LEVEL, from driver entry (TRUE, once the client-list lock exists) and unload (FALSE, before it goes):
// the end of a process queues the nodes it allocated and never opened for the next tick's release.
void MPIOCWatchProcesses(BOOLEAN watch);
// The client's id and service as they are now (under the client-list lock, which must not be held).
UCHAR MPIOCClientIdOf(PMPIOC_CLIENT client, PUCHAR service);
// In-flight references: a request counts while the client serves or holds it.
void MPIOCReference(PMPIOC_CLIENT client);
void MPIOCDereference(PMPIOC_CLIENT client);

// ---- binding (ioc_bind.cpp)
// Binds the request to its client and takes an in-flight reference under the client-list lock.
NTSTATUS MPIOCBindRequest(PDEVICE_OBJECT device, PIRP irp, PMPIOC_CLIENT* client);
BOOLEAN MPIOCMatchClient(PMPIOC_CLIENT client, PIRP irp, ULONG service);
// What the file of a successful CREATE holds as its context: the client's serial.
PVOID MPIOCFileContextOf(PMPIOC_CLIENT client);
// Caller holds the client-list lock. By key (service, client id; 0xFF: the first with an id), or the next
// one after `previous` of the same service that has a client id.
PMPIOC_CLIENT MPIOCFindClient(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, PMPIOC_CLIENT previous);
BOOLEAN MPIOCAllowedWhenGone(PIRP irp);

// ---- dispatch and control codes (ioc_dispatch.cpp, ioc_ioctl.cpp, ioc_events.cpp, ioc_notify.cpp)
NTSTATUS MPIOCDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MPIOCDeviceControl(PMPIOC_CLIENT client, PIRP irp);
NTSTATUS MPIOCAllocateServiceClient(PMPIOC_CLIENT main, PIRP irp);
NTSTATUS MPIOCCreateEvent(PMPIOC_CLIENT client, PIRP irp, BOOLEAN wide);
NTSTATUS MPIOCCloseEvent(PMPIOC_CLIENT client, PIRP irp);
NTSTATUS MPIOCWaitNotify(PMPIOC_CLIENT client, PIRP irp);
void MPIOCSetNotifyResult(PIRP irp, ULONG value);
// Caller holds the queue lock.
void MPIOCSignalDeviceGoneLocked(PMPIOC_CLIENT client);
void MPIOCCancelNotify(PMPIOC_CLIENT client);

// ---- queues and delivery (ioc_queues.cpp)
NTSTATUS MPIOCRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MPIOCWrite(PDEVICE_OBJECT device, PIRP irp);
// Caller holds the queue lock: the request's status is final; the list is served later.
void MPIOCQueueFinishedLocked(PMPIOC_CLIENT client, PIRP irp, NTSTATUS status, ULONG_PTR information);
// Queue lock released: tells whoever serves the completion list, or serves it here.
void MPIOCKickCompletions(PMPIOC_CLIENT client);
void MPIOCCompleteFinished(PMPIOC_CLIENT client);
void MPIOCFlushQueue(PMPIOC_CLIENT client, PHVUSB_IRP_QUEUE queue, ULONG mode);
BOOLEAN MPIOCEndWriteLocked(PMPIOC_CLIENT client, PIRP irp, NTSTATUS status, ULONG_PTR information);
void MPIOCInitQueues(PMPIOC_CLIENT client);
void MPIOCPurgeClient(PMPIOC_CLIENT client, ULONG mode);
// Caller holds the queue lock.
void MPIOCWriteDoneLocked(PMPIOC_CLIENT client, ULONG length, NTSTATUS status);
ULONG MPGetMdlChainLength(PMDL mdl);

// ---- write thread (ioc_thread.cpp)
NTSTATUS MPIOCStartClientThread(PMPIOC_CLIENT client);
void MPIOCStopClientThread(PMPIOC_CLIENT client);

// The dispatch table sent with the registration.
extern HV_CONTROL_DISPATCH gMpiocDispatchTable[HVUSB_MAJOR_FUNCTIONS];
