// What the stand-in routines of doubles_hcp.cpp and doubles_frame.cpp record, for the tests of the frame.
// Goes away with those two files.
#pragma once

#include "mp_adapter.h"

typedef struct _KELO_DOUBLES {
    // doubles_hcp.cpp
    NTSTATUS CurrentSettingsStatus;
    // doubles_frame.cpp
    LONG ControlDeviceCreates;
    LONG ControlDeviceRemoves;
} KELO_DOUBLES;

extern KELO_DOUBLES gKeloDoubles;
void KeloDoublesReset(void);
