// A spin lock taken by code that runs at either IRQL (cancel routines and completions at DISPATCH_LEVEL, dispatch
// routines below it): at DISPATCH_LEVEL and above it is taken without a raise, below it with one. The IRQL
// returned is the one to release with.
#pragma once

#include <wdm.h>

FORCEINLINE KIRQL HVUSB_AcquireLockAt(PKSPIN_LOCK Lock, KIRQL CallerIrql)
{
    KIRQL irql = CallerIrql;

    if (CallerIrql >= DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(Lock);
    } else {
        KeAcquireSpinLock(Lock, &irql);
    }
    return irql;
}

FORCEINLINE VOID HVUSB_ReleaseLockAt(PKSPIN_LOCK Lock, KIRQL Irql)
{
    if (Irql >= DISPATCH_LEVEL) {
        KeReleaseSpinLockFromDpcLevel(Lock);
    } else {
        KeReleaseSpinLock(Lock, Irql);
    }
}
