// What the adapter counts for itself (passes, armed timers, requests in flight), read as one snapshot by
// whoever watches it from another thread while the adapter's threads run: the tests do, and only through
// this.
#pragma once

#include "mp_adapter.h"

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
} MP_COUNTS, *PMP_COUNTS;

// The interlocked counts with acquire reads, the timer state under the control lock and the slot lists under
// the slot lock that guard them; the report values only the worker writes, once the worker is at rest.
void MPReadCounts(PMP_ADAPTER adapter, PMP_COUNTS counts);
