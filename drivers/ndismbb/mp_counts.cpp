// One snapshot of the adapter's own counts: each read as its writers write it, so a reader on another
// thread sees a value that was really held.
#include "mp_counts.h"
#include "usblist.h"

// Copies the send counters under SendLock and then the receive counters under ReceiveLock. Values
// within one group belong to the same moment as far as writers hold that group's lock, but the two
// groups may be from different moments. The caller must hold neither lock, since NDIS spin locks
// are not recursive, and traffic must be resident memory because it is written at DISPATCH_LEVEL.
void MPReadTraffic(PMP_ADAPTER adapter, PMP_TRAFFIC traffic)
{
    NdisAcquireSpinLock(&adapter->SendLock);
    traffic->FramesSent = adapter->FramesSent;
    traffic->SendErrors = adapter->SendErrors;
    traffic->BytesSent = adapter->BytesSent;
    traffic->FailedWrites = adapter->FailedWrites;
    traffic->NetBuffersNotSent = adapter->NetBuffersNotSent;
    NdisReleaseSpinLock(&adapter->SendLock);
    // SendLock is already released here, so the two locks are never nested and this function
    // imposes no order between them.
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    traffic->FramesReceived = adapter->FramesReceived;
    traffic->BytesReceived = adapter->BytesReceived;
    traffic->ReceiveErrors = adapter->ReceiveErrors;
    traffic->ReceivesDropped = adapter->ReceivesDropped;
    NdisReleaseSpinLock(&adapter->ReceiveLock);
}

// Fills counts in two ways: single fields by lock-free acquire reads, then groups that must agree
// under their own lock, one lock at a time. The result as a whole is not from one instant. Call it
// with none of the four locks held.
void MPReadCounts(PMP_ADAPTER adapter, PMP_COUNTS counts)
{
    // Clears padding as well as fields, so nothing left in the caller's buffer passes for a count.
    RtlZeroMemory(counts, sizeof(*counts));
    // No lock ties this read to the next. If 5 is read here and both counters reach 6 before the
    // next line, the snapshot holds 5 started and 6 completed, so a difference taken from them can
    // be negative.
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
    counts->DataFormatSupported = ReadUCharAcquire(&adapter->DataFormatSupported);
    counts->RawIp = ReadUCharAcquire(&adapter->RawIp);
    // PeerAddress sets the bound for all three arrays, so the others must be at least as long.
    // Acquire covers one byte at a time.
    for (ULONG i = 0; i < RTL_NUMBER_OF(counts->PeerAddress); i++) {
        counts->PermanentAddress[i] = ReadUCharAcquire(&adapter->PermanentAddress[i]);
        counts->CurrentAddress[i] = ReadUCharAcquire(&adapter->CurrentAddress[i]);
        counts->PeerAddress[i] = ReadUCharAcquire(&adapter->PeerAddress[i]);
    }
    counts->SecondInstanceSlot = ReadUShortAcquire(&adapter->SecondInstanceSlot);
    counts->CtlVersion[0] = ReadUShortAcquire(&adapter->ServiceVersions[HCP_SVC_CTL][0]);
    counts->CtlVersion[1] = ReadUShortAcquire(&adapter->ServiceVersions[HCP_SVC_CTL][1]);
    counts->LinkId = ReadULongAcquire(&adapter->LinkId);
    counts->CellularClass = ReadAcquire(&adapter->Hcp.CellularClass);
    counts->ModemDataCall = ReadAcquire(&adapter->Hcp.ModemDataCall);
    counts->RegisterState = ReadULongAcquire(&adapter->RegisterState);
    counts->ConnectState = ReadULongAcquire(&adapter->ConnectState);
    counts->ConnectionId = ReadULongAcquire(&adapter->ConnectionId);
    counts->PacketDataHandle = ReadULongAcquire(&adapter->PacketDataHandle);
    // Read ahead of the address fields: acquire keeps the later reads from moving before it.
    counts->Ipv4Valid = ReadULongAcquire(&adapter->Ipv4Valid);
    counts->Ipv4Address = ReadULongAcquire(&adapter->Ipv4Address);
    counts->Ipv4Gateway = ReadULongAcquire(&adapter->Ipv4Gateway);
    counts->Ipv4Mask = ReadULongAcquire(&adapter->Ipv4Mask);
    counts->Ipv4Dns[0] = ReadULongAcquire(&adapter->Ipv4Dns[0]);
    counts->Ipv4Dns[1] = ReadULongAcquire(&adapter->Ipv4Dns[1]);
    counts->Ipv6Reported = ReadULongAcquire(&adapter->Ipv6Reported);
    counts->FreeItems = ReadAcquire(&adapter->FreeItems);
    counts->ItemsOut = ReadAcquire(&adapter->ItemsOut);
    counts->ReceivePostFailures = ReadAcquire(&adapter->ReceivePostFailures);
    // Must stay outside the ReceiveLock hold below, because MPReadTraffic takes that lock itself
    // and would deadlock.
    MPReadTraffic(adapter, &counts->Traffic);
    NdisAcquireSpinLock(&adapter->ReceiveLock);
    // Both lengths come from one hold, so an item moved between the lists under this lock is not
    // counted twice or missed. They can still differ from FreeItems and ItemsOut, read earlier
    // without it.
    counts->ItemsFreeListed = HVUSB_ListLength(&adapter->FreeItemList);
    counts->ItemsInUseListed = HVUSB_ListLength(&adapter->InUseItemList);
    NdisReleaseSpinLock(&adapter->ReceiveLock);
    NdisAcquireSpinLock(&adapter->SlotLock);
    counts->SlotsFree = HVUSB_ListLength(&adapter->FreeSlots);
    counts->SlotsAwaiting = HVUSB_ListLength(&adapter->AwaitingSlots);
    NdisReleaseSpinLock(&adapter->SlotLock);
    NdisAcquireSpinLock(&adapter->ControlLock);
    // Plain reads are enough here, as ControlLock supplies the ordering.
    counts->TimerArmedMask = adapter->TimerArmedMask;
    counts->ConnectDelayArmed = adapter->ConnectDelayArmed;
    counts->PollIntervalMs = adapter->PollIntervalMs;
    counts->SmsTryCount = adapter->SmsTryCount;
    counts->SmsPeriodMs = adapter->SmsPeriodMs;
    // Only whether a slot is saved is copied; the pointer itself stays behind the lock.
    counts->GuardSlotSaved = (BOOLEAN)(adapter->GuardSlot != NULL);
    NdisReleaseSpinLock(&adapter->ControlLock);
}
