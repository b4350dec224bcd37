// The adapter's share of the control device: the named-event table's owners and tokens beside the event
// objects and handles of MP_ADAPTER, and the count of running client write threads.
#pragma once

#include <ndis.h>

typedef struct _MP_IOC_STATE {
    KMUTEX EventLock;               // the named-event table (UserEvents, UserEventHandles and these); PASSIVE_LEVEL
    ULONG EventOwners[512];         // serial of the client that created the entry
    ULONG64 EventTokens[512];       // what the creator was given in place of the handle
    ULONG64 NextToken;
    LONG WriteThreads;
    UCHAR Ready;                    // the fields above are initialised
} MP_IOC_STATE;
