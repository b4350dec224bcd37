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
    LONG OidTrackers;
    LONG QueuedCount;
    LONG MessagesInFlight;
    LONG TransmitPasses;
} MP_COUNTS, *PMP_COUNTS;

// The interlocked counts with acquire reads, the timer state under the control lock that guards it.
void MPReadCounts(PMP_ADAPTER adapter, PMP_COUNTS counts);
