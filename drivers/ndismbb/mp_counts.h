// What the adapter counts for itself (passes, armed timers, requests in flight), read as one snapshot by
// whoever watches it from another thread while the adapter's threads run: the tests do, and only through
// this.
#pragma once

#include "mp_adapter.h"

// The traffic counters as the send and receive paths keep them, each read under the lock its path writes it with.
typedef struct _MP_TRAFFIC {
    ULONG64 FramesSent;
    ULONG64 SendErrors;
    ULONG64 BytesSent;
    ULONG64 FailedWrites;
    ULONG64 NetBuffersNotSent;
    ULONG64 FramesReceived;
    ULONG64 BytesReceived;
    ULONG64 ReceiveErrors;
    ULONG64 ReceivesDropped;
} MP_TRAFFIC, *PMP_TRAFFIC;

// The statistics OIDs answer from this, as does the snapshot below.
void MPReadTraffic(PMP_ADAPTER adapter, PMP_TRAFFIC traffic);

typedef struct _MP_COUNTS {
    LONG PassesStarted;
    LONG PassesCompleted;
    LONG ArmedTimers;
    ULONG TimerArmedMask;     // one bit per MP_TIMER_KIND
    ULONG ConnectDelayArmed;
    LONG PollIntervalMs;
    ULONG SmsTryCount;
    ULONG SmsPeriodMs;
    BOOLEAN GuardSlotSaved;
    LONG SlotsInUse;
    ULONG SlotsFree;          // on the free list
    ULONG SlotsAwaiting;      // waiting for the module's answer
    LONG ItemsIndicated;      // receive items the stack still holds
    LONG SendsOutstanding;
    ULONG DevicePowerState;   // the last one NDIS set
    LONG OidTrackers;
    LONG QueuedCount;
    LONG MessagesInFlight;
    LONG TransmitPasses;
    // What the module's wireless-data reports left (worker-written; no OID answers them).
    UCHAR DataBearer;
    ULONG CurrentTransmitRate;
    ULONG CurrentReceiveRate;
    ULONG DeviceTxOk;
    ULONG DeviceRxOk;
    ULONG DeviceTxErrors;
    ULONG DeviceRxErrors;
    // What the module's answers at bring-up and connection left (worker-written, read once it is at rest).
    UCHAR DataFormatSupported;
    UCHAR RawIp;
    UCHAR PermanentAddress[6];
    UCHAR CurrentAddress[6];
    UCHAR PeerAddress[6];
    USHORT SecondInstanceSlot;
    USHORT CtlVersion[2];     // the control service's major and minor version
    ULONG LinkId;
    LONG CellularClass;
    LONG ModemDataCall;
    ULONG RegisterState;
    ULONG ConnectState;
    ULONG ConnectionId;
    ULONG PacketDataHandle;
    ULONG Ipv4Valid;
    ULONG Ipv4Address;
    ULONG Ipv4Gateway;
    ULONG Ipv4Mask;
    ULONG Ipv4Dns[2];
    ULONG Ipv6Reported;
    MP_TRAFFIC Traffic;
    // The receive items.
    LONG FreeItems;
    LONG ItemsOut;
    LONG ReceivePostFailures;
    ULONG ItemsFreeListed;    // on the free list
    ULONG ItemsInUseListed;   // on the in-use list
} MP_COUNTS, *PMP_COUNTS;

// The interlocked counts with acquire reads, the timer state under the control lock, the slot lists under the
// slot lock, the traffic counters and receive lists under the send and receive locks that guard them; the
// values only the worker writes (reports, bring-up and connection settings), once the worker is at rest.
void MPReadCounts(PMP_ADAPTER adapter, PMP_COUNTS counts);
