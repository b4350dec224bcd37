// Locked and acquire reads of what a port keeps for itself (see hvser_inspect.h).
#include "hvser_inspect.h"

LONG HVSER_OpenReferences(PHVUSB_DEVICE_EXTENSION Port)
{
    return ReadAcquire(&Port->OpenRefCount);
}

LONG HVSER_IrpReferences(PHVUSB_DEVICE_EXTENSION Port)
{
    return ReadAcquire(&Port->IrpRefCount);
}

LONG HVSER_DispatchEntriesQueued(PHVUSB_DEVICE_EXTENSION Port)
{
    return ReadAcquire(&Port->DispatchEntriesQueued);
}

BOOLEAN HVSER_WaitWakeIssued(PHVUSB_DEVICE_EXTENSION Port)
{
    KIRQL irql = HVUSB_LockPower(&Port->Power);
    BOOLEAN issued = Port->WaitWakePending == 1;

    HVUSB_UnlockPower(&Port->Power, irql);
    return issued;
}

LONG HVSER_WaitWakeShares(PHVUSB_DEVICE_EXTENSION Port)
{
    return ReadAcquire(&Port->WaitWakeShares);
}
