// What the stand-in routines of doubles_hcp.cpp and doubles_frame.cpp record, for the tests of the frame.
// Goes away with those two files.
#pragma once

#include "mp_adapter.h"

#define KELO_DOUBLE_LOG 256

typedef struct _KELO_HCP_SENT {
    PMP_ADAPTER Adapter;
    UCHAR Service;
    USHORT MessageId;
    PMP_REQUEST_SLOT Slot;
    UCHAR SendNow;
} KELO_HCP_SENT;

typedef struct _KELO_HCP_ROUTED {
    PMP_ADAPTER Adapter;
    PKTHREAD Thread;
    NTSTATUS Status;
    ULONG Length;
    UCHAR Head[16];
} KELO_HCP_ROUTED;

typedef struct _KELO_DOUBLES {
    // doubles_hcp.cpp
    KELO_HCP_SENT Sent[KELO_DOUBLE_LOG];
    LONG SentCount;
    LONG SendsUnderControlLock;   // sends made while the adapter's control lock was held
    KELO_HCP_ROUTED Routed[KELO_DOUBLE_LOG];
    LONG RoutedCount;
    LONG RoutingNow;
    LONG RoutingOverlaps;
    LONG RouteDelayMs;            // a routing that takes this long (virtual clock), to widen races
    NTSTATUS CurrentSettingsStatus;
    // doubles_frame.cpp
    BOOLEAN InitializeHcpResult;
    UCHAR RawIpAfterBringUp;       // the raw-IP decision a bring-up would take
    LONG InitializeHcpCalls;
    LONG ControlDeviceCreates;
    LONG ControlDeviceRemoves;
    LONG DnsWrites;
    LONG IpConfigurations;
    LONG PnpKinds[8];
} KELO_DOUBLES;

extern KELO_DOUBLES gKeloDoubles;
void KeloDoublesReset(void);
