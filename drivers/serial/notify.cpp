// The serial driver's handlers of the CDC notifications its interrupt thread receives: serial state into
// line state, modem status and wait-on-mask events; connection speed changes into pauses of the pipes.
#include "hvusb.h"

#include "cdcnotify.h"

#define HVUSB_STATE_LINE_MASK       0x0170      // DSR, RLSD, BREAK, RING
#define HVUSB_WRITER_HOLD_MS        10000

VOID HVUSB_OnSerialState(PHVSER_PORT_EXTENSION Port, USHORT Bitmap)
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
VOID HVSER_HoldWriterForUplink(PVOID Context)
{
    PHVSER_PORT_EXTENSION Port = (PHVSER_PORT_EXTENSION)Context;

    if (!HVUSB_WriterRuns(&Port->Writer) || !Port->MultiWrite) {
        return;
    }
    HVUSB_HoldWriter(&Port->Writer, HVUSB_WRITER_HOLD_MS);
}

// The layer's speed change (usbdata.h) is traced, and acted on only while the port is open.
BOOLEAN HVSER_SpeedChangeApplies(PVOID Context, ULONG Downlink, ULONG Uplink)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    HVUSB_Trace(port, 3, "connection speed: down %u, up %u", (unsigned)Downlink, (unsigned)Uplink);
    return HVUSB_PortState(port).PortOpen ? TRUE : FALSE;
}

// A resume only where a read thread runs the reader.
VOID HVSER_DownlinkChanged(PVOID Context, BOOLEAN Pause)
{
    PHVSER_PORT_EXTENSION port = (PHVSER_PORT_EXTENSION)Context;

    if (Pause) {
        HVUSB_SuspendBulkInThread(port);
    } else if (port->ReadThread != NULL || port->ReadThreadHandle != NULL) {
        HVUSB_ResumeBulkInReader(&port->Reader);
    }
}

VOID HVUSB_OnNotification(PHVSER_PORT_EXTENSION Port, const UCHAR* Buffer, ULONG Transferred)
{
    HVUSB_CDC_NOTIFICATION n;

    switch (HVUSB_DecodeNotification(Buffer, Transferred, HVUSB_INTERRUPT_BUFFER_BYTES, &n)) {
    case HvusbNotifySerialState:
        HVUSB_OnSerialState(Port, n.SerialState);
        break;
    case HvusbNotifySpeedChange:
        HVUSB_OnConnectionSpeedChange(&Port->Usb, n.DownlinkRate, n.UplinkRate);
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
