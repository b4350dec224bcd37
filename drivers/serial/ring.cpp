// The port's receive ring: storing received chunks (never over unread data), copying out into read IRPs,
// the receive events for unread data, and the device's packet trailer.
#include "hvusb.h"

#define HVSER_ERROR_QUEUEOVERRUN    0x00000008
#define HVSER_FLOW_ERROR_CHAR       0x00000004
#define HVSER_TRAILER_BYTES         4

static const UCHAR kTrailer[HVSER_TRAILER_BYTES] = { 0xDE, 0xAD, 0xBE, 0xEF };

// ReadLock held. Bytes stored and not yet read.
ULONG HVUSB_RingUsed(PHVSER_PORT_EXTENSION Port)
{
    LONG_PTR used;

    if (Port->RingReset) {
        return 0;
    }
    used = Port->RingWritePosition - Port->RingReadPosition;
    if (used < 0) {
        used += (LONG_PTR)Port->RingSize;
    }
    return (ULONG)used;
}

// ReadLock held. Room for a new chunk: the write position never reaches the read position, so a full ring
// can never look empty.
ULONG HVUSB_RingRoom(PHVSER_PORT_EXTENSION Port)
{
    return Port->RingSize - 1 - HVUSB_RingUsed(Port);
}

// ReadLock held.
VOID HVUSB_RewindRing(PHVSER_PORT_EXTENSION Port)
{
    Port->RingReset = 1;
    Port->RingReadPosition = Port->RingBuffer;
    Port->RingWritePosition = Port->RingBuffer;
}

// The ring emptied below the 90 % mark: intake stopped there takes records again (a polling program's reads
// would never wake the read thread).
VOID HVUSB_ResetRingBuffer(PHVSER_PORT_EXTENSION Port, ULONG CallerTag)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    HVUSB_RewindRing(Port);
    HVUSB_ResumeIntake(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
}

// Any IRQL up to DISPATCH_LEVEL, ReadLock not held. Ring bytes plus the bytes completed records hold.
ULONG HVUSB_GetRxBytesAvailable(PHVSER_PORT_EXTENSION Port)
{
    ULONG used;
    KIRQL irql;

    KeAcquireSpinLock(&Port->ReadLock, &irql);
    used = HVUSB_RingUsed(Port);
    KeReleaseSpinLock(&Port->ReadLock, irql);
    return used + HVUSB_L2BytesHeld(&Port->Reader);
}

static VOID HVUSB_RingStore(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length)
{
    PUCHAR end = Port->RingBuffer + Port->RingSize;
    const ULONG first = (ULONG)(end - Port->RingWritePosition) < Length ? (ULONG)(end - Port->RingWritePosition)
                                                                         : Length;

    RtlCopyMemory(Port->RingWritePosition, Data, first);
    RtlCopyMemory(Port->RingBuffer, Data + first, Length - first);
    Port->RingWritePosition += first;
    if (Port->RingWritePosition == end) {
        Port->RingWritePosition = Port->RingBuffer;
    }
    Port->RingWritePosition += Length - first;
    Port->RingReset = 0;
}

static BOOLEAN HVUSB_ChunkHasEventChar(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length)
{
    const UCHAR eventChar = Port->SpecialChars != NULL ? Port->SpecialChars->EventChar : 0;

    if (!(ReadULongAcquire(&Port->WaitMask) & HVUSB_EV_RXFLAG) || eventChar == 0) {
        return FALSE;
    }
    for (ULONG i = 0; i < Length; i++) {
        if (Data[i] == eventChar) {
            return TRUE;
        }
    }
    return FALSE;
}

// ReadLock held. Into the error word IOCTL_SERIAL_GET_COMMSTATUS answers (and clears).
static VOID HVUSB_NoteQueueOverrun(PHVSER_PORT_EXTENSION Port)
{
    if (Port->CommStatus != NULL) {
        Port->CommStatus->Errors |= HVSER_ERROR_QUEUEOVERRUN;
    }
}

// An overrun is marked by the ErrorChar in place of the last stored byte.
static VOID HVUSB_MarkOverrun(PHVSER_PORT_EXTENSION Port)
{
    HVUSB_NoteQueueOverrun(Port);
    if (Port->HandFlow != NULL && (Port->HandFlow->FlowReplace & HVSER_FLOW_ERROR_CHAR) && !Port->RingReset &&
        Port->SpecialChars != NULL) {
        PUCHAR last = Port->RingWritePosition == Port->RingBuffer ? Port->RingBuffer + Port->RingSize - 1
                                                                  : Port->RingWritePosition - 1;
        *last = Port->SpecialChars->ErrorChar;
    }
}

// ReadLock held. Stores the chunk when it fits, else counts it as an overrun; raises the receive events.
VOID HVUSB_CopyToRingBuffer(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length)
{
    const ULONG used = HVUSB_RingUsed(Port);
    const ULONG room = HVUSB_RingRoom(Port);
    USHORT events = 0;

    if (used > Port->RingMark90) {
        HVUSB_NoteQueueOverrun(Port);
        return;
    }
    if (Length > room) {
        if (Port->Statistics != NULL) {
            Port->Statistics->BufferOverrunErrorCount += Length - room;
        }
        HVUSB_MarkOverrun(Port);
    } else if (Length != 0) {
        HVUSB_RingStore(Port, Data, Length);
        events |= HVUSB_EV_RXCHAR;
        if (used + Length > Port->RingMark80) {
            events |= HVUSB_EV_RX80FULL;
        }
    }
    if (HVUSB_ChunkHasEventChar(Port, Data, Length)) {
        events |= HVUSB_EV_RXFLAG;
    }
    if (Port->Statistics != NULL) {
        Port->Statistics->ReceivedCount += Length;
    }
    if (events != 0) {
        // A waiter is told of this arrival once: the look for unread data that follows the transfer must not
        // raise it again (the next read IRP looks anew).
        if (events & ReadULongAcquire(&Port->WaitMask)) {
            Port->RxEventsRaised = 1;
        }
        HVSER_ProcessSerialEvents(Port, events, events, FALSE);
    }
}

// ReadLock held. Moves up to what the IRP still wants; *Copied gets the bytes moved by this call.
static BOOLEAN HVUSB_RingCopyOut(PHVSER_PORT_EXTENSION Port, PIRP Irp, PULONG Copied)
{
    ULONG length = 0;
    PUCHAR destination = HVUSB_ReadDestination(Irp, &length);
    const ULONG_PTR delivered = Irp->IoStatus.Information;
    const ULONG used = HVUSB_RingUsed(Port);
    PUCHAR end = Port->RingBuffer + Port->RingSize;
    ULONG wanted;
    ULONG n;
    ULONG first;

    *Copied = 0;
    if (destination == NULL || delivered >= length) {
        return destination != NULL;
    }
    wanted = length - (ULONG)delivered;
    if (used == 0) {
        return FALSE;
    }
    n = wanted < used ? wanted : used;
    first = (ULONG)(end - Port->RingReadPosition) < n ? (ULONG)(end - Port->RingReadPosition) : n;
    RtlCopyMemory(destination + delivered, Port->RingReadPosition, first);
    RtlCopyMemory(destination + delivered + first, Port->RingBuffer, n - first);
    Port->RingReadPosition += first;
    if (Port->RingReadPosition == end) {
        Port->RingReadPosition = Port->RingBuffer;
    }
    Port->RingReadPosition += n - first;
    if (Port->RingReadPosition == Port->RingWritePosition) {
        HVUSB_RewindRing(Port);
    }
    Irp->IoStatus.Information = delivered + n;
    *Copied = n;
    return wanted <= used;
}

// ReadLock held. TRUE when the IRP is to be completed now.
BOOLEAN HVUSB_CopyFromRingBuffer(PHVSER_PORT_EXTENSION Port, PIRP Irp, PHVUSB_IO_REQUEST Request)
{
    ULONG copied = 0;
    const BOOLEAN full = HVUSB_RingCopyOut(Port, Irp, &copied);
    ULONG length = 0;

    if (Request == NULL) {
        return Port->ReadTimeoutMode == HVSER_READ_MODE_FIRST_DATA ? (copied != 0 || full) : full;
    }
    if (Request->TimedOut) {
        return TRUE;
    }
    HVUSB_ReadDestination(Irp, &length);
    if (!full && Irp->IoStatus.Information != 0 && Request->IntervalTimeoutMs != 0 && copied != 0) {
        if (!HVUSB_StartReadIntervalTimer(Request)) {
            return copied != 0;
        }
        return FALSE;
    }
    if (Request->FirstData) {
        return copied != 0 || full;
    }
    return full;
}

// ReadLock held when TakeLock is FALSE. Raises RXCHAR and RXFLAG once per arriving read for unread data.
VOID HVUSB_SignalRxEvents(PHVSER_PORT_EXTENSION Port, ULONG TakeLock, ULONG Unused)
{
    const UCHAR eventChar = Port->SpecialChars != NULL ? Port->SpecialChars->EventChar : 0;
    USHORT events = 0;
    KIRQL irql = PASSIVE_LEVEL;

    if (TakeLock) {
        KeAcquireSpinLock(&Port->ReadLock, &irql);
    }
    if (!Port->RingReset && !Port->RxEventsRaised) {
        const ULONG mask = ReadULongAcquire(&Port->WaitMask);   // set under WaitLock, which this path does not hold

        if (mask & HVUSB_EV_RXCHAR) {
            events |= HVUSB_EV_RXCHAR;
        }
        if ((mask & HVUSB_EV_RXFLAG) && eventChar != 0) {
            PUCHAR p = Port->RingReadPosition;
            for (ULONG n = HVUSB_RingUsed(Port); n != 0; n--) {
                if (*p == eventChar) {
                    events |= HVUSB_EV_RXFLAG;
                    break;
                }
                p = (p + 1 == Port->RingBuffer + Port->RingSize) ? Port->RingBuffer : p + 1;
            }
        }
        if (events != 0) {
            Port->RxEventsRaised = 1;
            HVSER_ProcessSerialEvents(Port, events, events, FALSE);
        }
    }
    if (TakeLock) {
        KeReleaseSpinLock(&Port->ReadLock, irql);
    }
}

// Drops the 4-byte trailer a device in trailer mode appends to transfers of 64n + 5 or 64n + 6 bytes.
ULONG HVUSB_StripPacketTrailer(PHVSER_PORT_EXTENSION Port, const UCHAR* Data, ULONG Length)
{
    const ULONG tail = Length % 64;

    if (!Port->TrailerRemoval || Length <= HVSER_TRAILER_BYTES || (tail != 5 && tail != 6) ||
        RtlCompareMemory(Data + Length - HVSER_TRAILER_BYTES, kTrailer, HVSER_TRAILER_BYTES) !=
            HVSER_TRAILER_BYTES) {
        return Length;
    }
    return Length - HVSER_TRAILER_BYTES;
}
