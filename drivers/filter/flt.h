// The control-device filter: one filter device in each network adapter's USB stack that passes every request
// down, and on the network driver's request creates the secured named control device whose requests it
// routes into the network driver's dispatch table.
#pragma once

#include "hv_control_request.h"
#include "irpqueue.h"

#define FLT_TAG KELO_POOL_TAG("TFil")
#define FLT_KIND_FILTER 1u
#define FLT_KIND_CONTROL 2u
#define FLT_MAJOR_FUNCTIONS (IRP_MJ_MAXIMUM_FUNCTION + 1)
#define FLT_SERVICE_NAME_SIZE 255
#define FLT_DEBUG_NAME_SIZE 32
#define FLT_MAX_NAME_BYTES 512u
#define FLT_POLL_MS 300

// Trace levels; the low four bits of a device's debug mask are the highest level it traces.
#define FLT_TRACE_ERROR 1u
#define FLT_TRACE_WARNING 2u
#define FLT_TRACE_INFO 3u
#define FLT_TRACE_VERBOSE 4u
#define FLT_TRACE_LEVEL_BITS 0xFu

// Only the system, administrators and the local-service account (the position bridge's host) may open a
// control device; restricted code may when its identity may.
#define FLT_CONTROL_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;LS)(A;;GRGWGX;;;RC)"

typedef HV_CONTROL_DISPATCH FLT_CONTROL_DISPATCH;

// PnP states of a filter device.
#define FLT_PNP_NOT_STARTED 0
#define FLT_PNP_STARTED 1
#define FLT_PNP_STOP_PENDING 2
#define FLT_PNP_STOPPED 3
#define FLT_PNP_REMOVE_PENDING 4
#define FLT_PNP_SURPRISE_REMOVED 5
#define FLT_PNP_REMOVED 6

typedef struct _FLT_DEVICE_EXTENSION {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    ULONG PnpState;
    ULONG PreviousPnpState;
    IO_REMOVE_LOCK RemoveLock;
    KSPIN_LOCK Lock;                 // the queue's
    PKTHREAD WorkerObject;
    HANDLE WorkerHandle;
    NTSTATUS WorkerStartStatus;
    KEVENT Started;
    KEVENT Work;                     // a private request was queued
    KEVENT Stop;
    KEVENT Exited;
    KEVENT StopDone;
    LONG StopCount;
    HVUSB_IRP_QUEUE Queue;           // private requests for the worker; closed once it is told to stop
    char DebugName[FLT_DEBUG_NAME_SIZE];
    ULONG DebugMask;
} FLT_DEVICE_EXTENSION, *PFLT_DEVICE_EXTENSION;

typedef struct _FLT_CONTROL_NODE {
    LIST_ENTRY Link;
    PVOID CallerContext;
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    FLT_CONTROL_DISPATCH Table[FLT_MAJOR_FUNCTIONS];
    PDEVICE_OBJECT ControlDevice;
    PDEVICE_OBJECT FilterDevice;     // the one that created it or took it over last; only compared, never used
    LONG Routing;                    // requests being routed into the table
    BOOLEAN Closing;                 // no new routing; the table is being taken away
    KEVENT RoutingDone;              // set when Routing drops to 0
} FLT_CONTROL_NODE, *PFLT_CONTROL_NODE;

typedef struct _FLT_CONTROL_DEVICE_EXTENSION {
    ULONG Kind;
    LONG OpenHandles;
    char DebugName[FLT_DEBUG_NAME_SIZE];
    ULONG DebugMask;
} FLT_CONTROL_DEVICE_EXTENSION, *PFLT_CONTROL_DEVICE_EXTENSION;

typedef struct _FLT_GLOBALS {
    PDRIVER_OBJECT Driver;
    char ServiceName[FLT_SERVICE_NAME_SIZE];
    // Lock order (README.md): RegistrationEvent, then NodeLock.
    KEVENT RegistrationEvent;        // synchronisation event: find-or-create and removal, PASSIVE_LEVEL
    KSPIN_LOCK NodeLock;             // the node list's links, each node's table, caller context, Closing, Routing
    LIST_ENTRY Nodes;
    LONG DebugNameCounter;
} FLT_GLOBALS;

extern FLT_GLOBALS gFlt;

// driver.cpp
extern "C" NTSTATUS FltDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS FLT_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
void FLT_Unload(PDRIVER_OBJECT driver);
NTSTATUS FLT_ReadDeviceSettings(PDEVICE_OBJECT pdo, PFLT_DEVICE_EXTENSION extension);
void FLT_TakeServiceName(PCUNICODE_STRING registryPath);

// passthrough.cpp
NTSTATUS FLT_DispatchPassThrough(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FLT_DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FLT_DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FLT_PassDown(PFLT_DEVICE_EXTENSION extension, PIRP irp);

// worker.cpp
NTSTATUS FLT_StartWorkerThread(PFLT_DEVICE_EXTENSION extension);
void FLT_StopWorkerThread(PFLT_DEVICE_EXTENSION extension);
// Queues a private request for the worker (it keeps its remove-lock hold); STATUS_PENDING or the status
// it was completed with.
NTSTATUS FLT_QueuePrivateRequest(PFLT_DEVICE_EXTENSION extension, PIRP irp);
void FLT_InitRequestQueue(PFLT_DEVICE_EXTENSION extension);

// trace.cpp
BOOLEAN FLT_Traces(ULONG debugMask, ULONG level);
// Traces one line under the device's debug name when its mask lets `level` through.
void FLT_Trace(PCSTR debugName, ULONG debugMask, ULONG level, PCSTR format, ...);
// The name of a PnP minor function for the trace ("unknown_pnp_irp" for codes it does not list).
PCSTR FLT_PnpMinorName(UCHAR minor);
// A line of a filter or control device (any extension with DebugName and DebugMask).
#define FLT_TRACE(extension, level, ...) FLT_Trace((extension)->DebugName, (extension)->DebugMask, (level), __VA_ARGS__)

// control.cpp
NTSTATUS FLT_DispatchIo(PDEVICE_OBJECT device, PIRP irp);
// PASSIVE_LEVEL, on the worker: serves one private request and returns its status (Information set).
NTSTATUS FLT_ServePrivateRequest(PFLT_DEVICE_EXTENSION extension, PIRP irp);
// Deregisters the control device of this filter device (at its removal).
void FLT_DeleteControlDeviceOf(PDEVICE_OBJECT filterDevice);
// Deletes every node, link and control device left (at unload).
void FLT_DeleteAllControlDevices(void);
