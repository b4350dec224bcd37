// What a port keeps for itself, read the way its own code reads it (an acquire read of an interlocked count,
// a field kept under a lock under that lock), for tests that must look while the port's threads run.
#pragma once

#include "hvusb.h"

LONG HVSER_OpenReferences(PHVSER_PORT_EXTENSION Port);   // creates not yet closed
LONG HVSER_IrpReferences(PHVSER_PORT_EXTENSION Port);    // other requests inside the dispatch routines
LONG HVSER_DispatchEntriesQueued(PHVSER_PORT_EXTENSION Port); // requests waiting for the dispatch thread
BOOLEAN HVSER_WaitWakeIssued(PHVSER_PORT_EXTENSION Port); // the port's wait-wake between issue and completion
LONG HVSER_WaitWakeShares(PHVSER_PORT_EXTENSION Port);   // parties still using that wait-wake
ULONG HVSER_DevicePowerState(PHVSER_PORT_EXTENSION Port); // the device power state the port last set
BOOLEAN HVSER_Suspended(PHVSER_PORT_EXTENSION Port);      // lowered by its idle callback, not yet resumed
BOOLEAN HVSER_IdleTimerArmed(PHVSER_PORT_EXTENSION Port); // the selective-suspend idle timer is armed
UCHAR HVSER_IdleBusyBits(PHVSER_PORT_EXTENSION Port);    // activity that keeps the idle request back
PIRP HVSER_WaitWakeRequest(PHVSER_PORT_EXTENSION Port); // the port's own wait-wake request, if any
ULONG HVSER_SystemPowerState(PHVSER_PORT_EXTENSION Port); // the system power state the port last noted
BOOLEAN HVSER_SystemSleeping(PHVSER_PORT_EXTENSION Port); // marked by a system set-power to a sleep state
LONG HVSER_ControlOpens(PHVSER_PORT_EXTENSION Port);     // control-interface files open on the port
BOOLEAN HVSER_CleanupRunning(PHVSER_PORT_EXTENSION Port); // a cleanup of the port has begun, not yet ended
BOOLEAN HVSER_IsPowerContext(PHVSER_PORT_EXTENSION Port, PVOID Tag); // a remove-lock tag one of its power requests holds
DEVICE_POWER_STATE HVSER_DeviceStateFor(PHVSER_PORT_EXTENSION Port, SYSTEM_POWER_STATE State); // from its map
UCHAR HVSER_InterruptPipeIndex(PHVSER_PORT_EXTENSION Port); // the pipe its interrupt transfer uses (0xFF: suspended)
BOOLEAN HVSER_InterruptPipeStopped(PHVSER_PORT_EXTENSION Port); // its interrupt thread posts nothing until a resume
BOOLEAN HVSER_BulkInPaused(PHVSER_PORT_EXTENSION Port);  // its bulk-in reader submits nothing until resumed
USHORT HVSER_UartState(PHVSER_PORT_EXTENSION Port);      // line and event bits the notifications set
UCHAR HVSER_ModemStatus(PHVSER_PORT_EXTENSION Port);     // the modem-status byte with its change bits
LONG HVSER_ReadReferences(PHVSER_PORT_EXTENSION Port);   // read requests inside the read path
BOOLEAN HVSER_ReaderRuns(PHVSER_PORT_EXTENSION Port);     // the bulk-in reader's and the read path's threads run
ULONG HVSER_BulkInInFlight(PHVSER_PORT_EXTENSION Port);   // bulk-in transfers at the bus
BOOLEAN HVSER_BulkInAllHeld(PHVSER_PORT_EXTENSION Port);  // every reader record holds a completed transfer
BOOLEAN HVSER_NoReadServed(PHVSER_PORT_EXTENSION Port);   // no read request current or queued
BOOLEAN HVSER_IntakeStopped(PHVSER_PORT_EXTENSION Port);  // none served and the ring nearly full: no intake
ULONG HVSER_RingUsed(PHVSER_PORT_EXTENSION Port);         // bytes waiting in the receive ring
ULONG HVSER_WritesInFlight(PHVSER_PORT_EXTENSION Port);   // bulk-out transfers the writer has at the bus
ULONG HVSER_WritesQueued(PHVSER_PORT_EXTENSION Port);     // write requests waiting for the writer
PIRP HVSER_IdleRequest(PHVSER_PORT_EXTENSION Port);       // the idle request the port has out, if any
ULONG HVSER_PowerRequests(PHVSER_PORT_EXTENSION Port);    // device power requests it issued, not yet done
