// The serial driver's handlers of the CDC notifications its interrupt thread receives: serial state into
// line state, modem status and wait-on-mask events; connection speed changes into pauses of the pipes.
#include "hvusb.h"

#include "cdcnotify.h"

#define HVUSB_STATE_LINE_MASK       0x0170      // DSR, RLSD, BREAK, RING
#define HVUSB_WRITER_HOLD_100NS     (-10LL * 10000000)  // 10 s

VOID HVUSB_OnSerialState(PHVUSB_DEVICE_EXTENSION Port, USHORT Bitmap)
{
    const USHORT bits = HVUSB_SerialStateLineBits(Bitmap);
    BOOLEAN freshOpen;
    KIRQL irql;

    if (Bitmap & 0x0030) {
        HVUSB_Trace(Port, 2, "serial state reports%s%s", (Bitmap & 0x10) ? " framing" : "",
                    (Bitmap & 0x20) ? " parity" : "");
    }
    KeAcquireSpinLock(&Port->DispatchLock, &irql);
    freshOpen = (Port->PnpFlags & HVUSB_PNP_FRESH_OPEN) ? TRUE : FALSE;
    Port->PnpFlags &= (USHORT)~HVUSB_PNP_FRESH_OPEN;
    KeReleaseSpinLock(&Port->DispatchLock, irql);
    if (freshOpen) {
        KeAcquireSpinLock(&Port->WaitLock, &irql);
        Port->UartState &= HVUSB_EV_EVENT_BITS & (USHORT)~HVUSB_EV_LINE_BITS;
        KeReleaseSpinLock(&Port->WaitLock, irql);
    }
    HVSER_ProcessSerialEvents(Port, bits, HVUSB_STATE_LINE_MASK, FALSE);
}

// Holds the writer when the uplink stops. Only a multi-buffer writer acknowledges a hold; the single
// writer cannot hold, so the only completer of the port's requests never waits for it.
static VOID HVUSB_HoldWriter(PHVUSB_DEVICE_EXTENSION Port)
{
    LARGE_INTEGER timeout;
    const BOOLEAN writer = Port->WriteThread != NULL || Port->WriteThreadHandle != NULL;

    if (!writer || !Port->MultiWrite) {
        return;
    }
    timeout.QuadPart = HVUSB_WRITER_HOLD_100NS;
    KeClearEvent(&Port->WriteSuspendAckEvent);
    KeSetEvent(&Port->WritePauseEvent, IO_NO_INCREMENT, FALSE);
    if (KeWaitForSingleObject(&Port->WriteSuspendAckEvent, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
        KeClearEvent(&Port->WritePauseEvent);
    }
}

VOID HVUSB_OnConnectionSpeedChange(PHVUSB_DEVICE_EXTENSION Port, ULONG Downlink, ULONG Uplink)
{
    HVUSB_Trace(Port, 3, "connection speed: down %u, up %u", (unsigned)Downlink, (unsigned)Uplink);
    if (!HVUSB_PortState(Port).PortOpen) {
        return;
    }
    if (Downlink == 0) {
        HVUSB_SuspendBulkInThread(Port);
    } else if (Port->ReadThread != NULL || Port->ReadThreadHandle != NULL) {
        HVUSB_ResumeBulkInReader(&Port->Reader);
    }
    if (Uplink != 0) {
        KeSetEvent(&Port->WriteResumeEvent, IO_NO_INCREMENT, FALSE);
    } else {
        HVUSB_HoldWriter(Port);
    }
}

VOID HVUSB_OnNotification(PHVUSB_DEVICE_EXTENSION Port, const UCHAR* Buffer, ULONG Transferred)
{
    HVUSB_CDC_NOTIFICATION n;

    switch (HVUSB_DecodeNotification(Buffer, Transferred, HVUSB_INTERRUPT_BUFFER_BYTES, &n)) {
    case HvusbNotifySerialState:
        HVUSB_OnSerialState(Port, n.SerialState);
        break;
    case HvusbNotifySpeedChange:
        HVUSB_OnConnectionSpeedChange(Port, n.DownlinkRate, n.UplinkRate);
        break;
    case HvusbNotifyNetworkConnection:
    case HvusbNotifyResponseAvailable:
        HVUSB_Trace(Port, 4, "notification 0x%02X value %u index %u length %u", n.Code, n.Value, n.Index,
                    n.Length);
        break;
    default:
        HVUSB_Trace(Port, 3, "notification of %u bytes ignored", (unsigned)Transferred);
        break;
    }
}
