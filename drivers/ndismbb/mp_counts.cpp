// One snapshot of the adapter's own counts: each read as its writers write it, so a reader on another
// thread sees a value that was really held.
#include "mp_counts.h"

void MPReadCounts(PMP_ADAPTER adapter, PMP_COUNTS counts)
{
    RtlZeroMemory(counts, sizeof(*counts));
    counts->PassesStarted = ReadAcquire(&adapter->PassesStarted);
    counts->PassesCompleted = ReadAcquire(&adapter->PassesCompleted);
    counts->ArmedTimers = ReadAcquire(&adapter->ArmedTimers);
    counts->SlotsInUse = ReadAcquire(&adapter->SlotsInUse);
    counts->OidTrackers = ReadAcquire(&adapter->OidTrackers);
    counts->QueuedCount = ReadAcquire(&adapter->QueuedCount);
    counts->MessagesInFlight = ReadAcquire(&adapter->MessagesInFlight);
    counts->TransmitPasses = ReadAcquire(&adapter->TransmitPasses);
    counts->CurrentTransmitRate = ReadULongAcquire(&adapter->CurrentTransmitRate);
    counts->CurrentReceiveRate = ReadULongAcquire(&adapter->CurrentReceiveRate);
    counts->DataBearer = ReadUCharAcquire(&adapter->Hcp.DataBearer);
    counts->DeviceTxOk = ReadULongAcquire(&adapter->Hcp.DeviceTxOk);
    counts->DeviceRxOk = ReadULongAcquire(&adapter->Hcp.DeviceRxOk);
    counts->DeviceTxErrors = ReadULongAcquire(&adapter->Hcp.DeviceTxErrors);
    counts->DeviceRxErrors = ReadULongAcquire(&adapter->Hcp.DeviceRxErrors);
    counts->ItemsIndicated = ReadAcquire(&adapter->ItemsIndicated);
    counts->SendsOutstanding = ReadAcquire(&adapter->SendsOutstanding);
    counts->DevicePowerState = ReadULongAcquire(&adapter->DevicePowerState);
    NdisAcquireSpinLock(&adapter->SlotLock);
    for (PLIST_ENTRY e = adapter->FreeSlots.Flink; e != &adapter->FreeSlots; e = e->Flink) {
        counts->SlotsFree++;
    }
    for (PLIST_ENTRY e = adapter->AwaitingSlots.Flink; e != &adapter->AwaitingSlots; e = e->Flink) {
        counts->SlotsAwaiting++;
    }
    NdisReleaseSpinLock(&adapter->SlotLock);
    NdisAcquireSpinLock(&adapter->ControlLock);
    counts->TimerArmedMask = adapter->TimerArmedMask;
    counts->ConnectDelayArmed = adapter->ConnectDelayArmed;
    counts->PollIntervalMs = adapter->PollIntervalMs;
    counts->SmsTryCount = adapter->SmsTryCount;
    counts->SmsPeriodMs = adapter->SmsPeriodMs;
    counts->GuardSlotSaved = (BOOLEAN)(adapter->GuardSlot != NULL);
    NdisReleaseSpinLock(&adapter->ControlLock);
}
