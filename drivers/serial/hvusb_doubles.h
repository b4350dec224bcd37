// Control of the stand-ins for the data-path routines that later work replaces (the write path, open and
// close, the serial control handlers): each records its calls and returns a result a test can script. Each
// entry goes when its real routine arrives.
#pragma once

#include "hvusb.h"

#define HVUSB_DOUBLE_LIST(X)                                                                                   \
    X(OpenPort) X(ClosePort) X(QueryInformation) X(SerialHandler) X(WaitOnMask) X(WaitNotify)             \
    X(GetServiceKey) X(StartDataPath) X(StopDataPath)

#define HVUSB_DOUBLE_ID(name) HVDBL_##name,
enum HVUSB_DOUBLE { HVUSB_DOUBLE_LIST(HVUSB_DOUBLE_ID) HVDBL_COUNT };
#undef HVUSB_DOUBLE_ID

typedef struct _HVUSB_DOUBLES {
    volatile LONG Calls[HVDBL_COUNT];
    volatile LONG Result[HVDBL_COUNT];  // NTSTATUS returned; PowerPreCheck and ResumeOnActivity: non-zero = TRUE
    volatile LONG StartPortType;        // PortType the USB start gives the port (default: a data port)
    PKEVENT volatile Gate[HVDBL_COUNT]; // when set, a gated stand-in waits for it (PASSIVE_LEVEL ones only)
    volatile LONG Order[64];            // ids of the gated stand-ins in the order they ran
    volatile LONG OrderCount;
} HVUSB_DOUBLES;

extern HVUSB_DOUBLES gHvDoubles;

// Counts back to 0 and every result to its default (success; FALSE for the boolean ones; data port).
VOID HVUSB_ResetDoubles(VOID);

inline LONG HVUSB_DoubleCalls(HVUSB_DOUBLE Id)
{
    return ReadAcquire(&gHvDoubles.Calls[Id]);
}

inline VOID HVUSB_SetDoubleResult(HVUSB_DOUBLE Id, LONG Result)
{
    InterlockedExchange(&gHvDoubles.Result[Id], Result);
}

inline VOID HVUSB_SetDoubleGate(HVUSB_DOUBLE Id, PKEVENT Gate)
{
    InterlockedExchangePointer((PVOID volatile*)&gHvDoubles.Gate[Id], Gate);
}

// Used by the stand-ins that run at PASSIVE_LEVEL: notes the order, then waits at the gate if one is set.
inline VOID HVUSB_DoubleGate(HVUSB_DOUBLE Id)
{
    LONG slot = InterlockedIncrement(&gHvDoubles.OrderCount) - 1;
    PKEVENT gate = (PKEVENT)ReadPointerAcquire((PVOID const volatile*)&gHvDoubles.Gate[Id]);

    if (slot < 64) {
        InterlockedExchange(&gHvDoubles.Order[slot], (LONG)Id);
    }
    if (gate != NULL) {
        KeWaitForSingleObject(gate, Executive, KernelMode, FALSE, NULL);
    }
}

// Used by the doubles: counts the call and returns the scripted result.
inline LONG HVUSB_DoubleCall(HVUSB_DOUBLE Id)
{
    InterlockedIncrement(&gHvDoubles.Calls[Id]);
    return ReadAcquire(&gHvDoubles.Result[Id]);
}
