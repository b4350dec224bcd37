// The serial control handlers of a port: line coding, modem lines, handflow, modem and comm status,
// properties, statistics, the service key, the two pended waits, file information, and the settings blocks.
// A DATA port talks to the device through the CDC class requests; other serial-like ports keep the line
// settings locally. Every handler leaves Information 0 when it fails; set codes report no bytes.
#include "hvusb.h"

#define HVSER_CDC_GET_LINE_CODING   0x21
#define HVSER_CDC_SET_LINE_CODING   0x20
#define HVSER_CDC_SET_LINE_STATE    0x22
#define HVSER_LINE_CODING_BYTES     7
// Reported for a DATA port until a rate has been set or the device answers GET_LINE_CODING;
// 0x200000 is 2,097,152 baud.
#define HVSER_FALLBACK_DEVICE_RATE  0x200000u
#define HVSER_LOCAL_DEFAULT_RATE    115200u
// The port form codes 7 and 8 data bits as 2 and 3, while the CDC structure carries the plain
// numbers 7 and 8. Only byte 6 of the coding differs between the two forms, so it must be
// converted on each crossing.
#define HVSER_DATA_CODE_7           2
#define HVSER_DATA_CODE_8           3
#define HVSER_ERRORS_WHEN_ABSENT    0x1F

// Offset locates a pointer field inside the port extension; Size is the length of the pool block
// that field points to, not of the field itself.
typedef struct _HVSER_SETTINGS_BLOCK {
    SIZE_T Offset;
    SIZE_T Size;
} HVSER_SETTINGS_BLOCK;

// Allocation and release both walk this table, so a new settings block needs only a row here. The
// field at Offset must be a pointer, since both walks treat it as a PVOID.
static const HVSER_SETTINGS_BLOCK kSettingsBlocks[] = {
    { offsetof(HVSER_PORT_EXTENSION, Statistics), sizeof(SERIALPERF_STATS) },
    { offsetof(HVSER_PORT_EXTENSION, Properties), sizeof(SERIAL_COMMPROP) },
    { offsetof(HVSER_PORT_EXTENSION, CommStatus), sizeof(SERIAL_STATUS) },
    { offsetof(HVSER_PORT_EXTENSION, HandFlow), sizeof(SERIAL_HANDFLOW) },
    { offsetof(HVSER_PORT_EXTENSION, Timeouts), sizeof(SERIAL_TIMEOUTS) },
    { offsetof(HVSER_PORT_EXTENSION, SpecialChars), sizeof(SERIAL_CHARS) },
};

// The six settings blocks, zeroed; a failed allocation frees those already taken.
NTSTATUS HVSER_AllocateSerialSettings(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    // Each field is overwritten without a look at its old value, so a second call without
    // HVSER_FreeSerialSettings in between would leak the first set of blocks.
    for (const HVSER_SETTINGS_BLOCK& block : kSettingsBlocks) {
        PVOID* field = (PVOID*)((PUCHAR)port + block.Offset);
        *field = ExAllocatePoolWithTag(NonPagedPool, block.Size, HVUSB_POOL_TAG);
        if (*field == NULL) {
            // The release walks all the rows, not just those done so far. If the third allocation
            // fails, rows one and two are freed, row three is NULL and skipped, and rows four to
            // six must already be NULL from before the call.
            HVSER_FreeSerialSettings(port);
            return STATUS_NO_MEMORY;
        }
        RtlZeroMemory(*field, block.Size);
    }
    return STATUS_SUCCESS;
}

// Fields are set to NULL after the free, so a repeated call or one after a partial allocation does
// nothing more. No lock is taken: no handler may still be using the blocks.
VOID HVSER_FreeSerialSettings(PHVSER_PORT_EXTENSION Port)
{
    for (const HVSER_SETTINGS_BLOCK& block : kSettingsBlocks) {
        PVOID* field = (PVOID*)((PUCHAR)Port + block.Offset);
        if (*field != NULL) {
            ExFreePoolWithTag(*field, HVUSB_POOL_TAG);
            *field = NULL;
        }
    }
}

static ULONG HVSER_OutLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

static ULONG HVSER_InLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
}

// STATUS_SUCCESS when the request's buffers hold In and Out bytes (a missing buffer: STATUS_INVALID_PARAMETER).
static NTSTATUS HVSER_CheckBuffers(PVOID SystemBuffer, PIRP Irp, ULONG In, ULONG Out)
{
    if (SystemBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (HVSER_InLength(Irp) < In || HVSER_OutLength(Irp) < Out) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

static BOOLEAN HVSER_Present(PHVSER_PORT_EXTENSION Port)
{
    return (HVUSB_Flags(Port) & HVUSB_PNP_PRESENT) != 0;
}

// Relies on the numeric order of the port types: a type numbered at or above HVUSB_PORT_DIAG
// counts as local without being named here.
static BOOLEAN HVSER_LocalLinePort(UCHAR PortType)
{
    return PortType >= HVUSB_PORT_DIAG;
}

// One class request on the communication interface; Data follows the setup packet in Buffer.
static NTSTATUS HVSER_ClassRequest(PDEVICE_OBJECT PortDevice, PUCHAR Buffer, UCHAR RequestType, UCHAR Request,
                                   USHORT Value, USHORT Length, PULONG Transferred)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    const USHORT index = port->CommInterfaceNumber;

    *Transferred = 0;
    // An absent device fails the set requests here, while HVSER_GetLineCoding tests for presence
    // first and answers from the port's own copy instead.
    if (!HVSER_Present(port)) {
        return STATUS_DELETE_PENDING;
    }
    // The 16-bit fields go low byte first, as USB demands. GET_LINE_CODING on interface 2 gives A1
    // 21 00 00 02 00 07 00.
    Buffer[0] = RequestType;
    Buffer[1] = Request;
    Buffer[2] = (UCHAR)(Value & 0xFF);
    Buffer[3] = (UCHAR)(Value >> 8);
    Buffer[4] = (UCHAR)(index & 0xFF);
    Buffer[5] = (UCHAR)(index >> 8);
    Buffer[6] = (UCHAR)(Length & 0xFF);
    Buffer[7] = (UCHAR)(Length >> 8);
    // Buffer must hold 8 + Length bytes: data to send is already at Buffer + 8, and a reply is
    // read from there by the caller. Transferred is compared with the data length alone, without
    // the setup packet.
    return HVUSB_SendControlRequest(&port->Usb, Buffer, 8 + Length, Transferred);
}

// HVSER_GetLineCoding passes DataCode 0 for a data-bits count that has no port code, such as 5, 6
// or 16, and that is what makes the check fail for it.
static BOOLEAN HVSER_ValidCoding(UCHAR StopBits, UCHAR Parity, UCHAR DataCode)
{
    return StopBits <= 2 && Parity <= 4 && (DataCode == HVSER_DATA_CODE_7 || DataCode == HVSER_DATA_CODE_8);
}

// The line coding in the port's form (rate, stop bits, parity, data-bits code) at Buffer + 8: the device's
// answer when whole and valid, else the last one set, else 8N1.
NTSTATUS HVSER_GetLineCoding(PDEVICE_OBJECT PortDevice, PUCHAR Buffer)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    PUCHAR coding = Buffer + 8;
    const UCHAR type = port->PortType;
    UCHAR reply[8 + HVSER_LINE_CODING_BYTES] = {};
    ULONG transferred = 0;
    ULONG rate;
    NTSTATUS status;

    // These types are refused before anything is written, so the caller's buffer stays as it was.
    if (type == 0 || type == 2) {
        return STATUS_UNSUCCESSFUL;
    }
    rate = type == HVUSB_PORT_DATA ? HVSER_FALLBACK_DEVICE_RATE : HVSER_LOCAL_DEFAULT_RATE;
    // Copied as bytes because a UCHAR buffer promises no ULONG alignment. The result is built in
    // layers, default first, then the last coding set, then the device's answer, so each return
    // from here on leaves a complete coding behind.
    RtlCopyMemory(coding, &rate, 4);
    coding[4] = 0;
    coding[5] = 0;
    coding[6] = HVSER_DATA_CODE_8;
    if (port->LineCodingValid) {
        RtlCopyMemory(coding, port->LineCoding, HVSER_LINE_CODING_BYTES);
    }
    if (type != HVUSB_PORT_DATA || !HVSER_Present(port)) {
        return STATUS_SUCCESS;
    }
    status = HVSER_ClassRequest(PortDevice, reply, 0xA1, HVSER_CDC_GET_LINE_CODING, 0, HVSER_LINE_CODING_BYTES,
                                &transferred);
    // A short reply is dropped whole: with 5 bytes transferred not even the rate is used, and the
    // coding prepared above stands.
    if (!NT_SUCCESS(status) || transferred != HVSER_LINE_CODING_BYTES) {
        return STATUS_SUCCESS;                  // a failed GET_LINE_CODING never fails the caller
    }
    // The rate comes from any complete reply; the other three bytes are taken together and only
    // when all are valid. A reply of 9600 baud with 5 data bits thus gives 9600 with the stop
    // bits, parity and data code prepared above.
    RtlCopyMemory(coding, reply + 8, 4);
    const UCHAR code = reply[8 + 6] == 7 ? HVSER_DATA_CODE_7 : reply[8 + 6] == 8 ? HVSER_DATA_CODE_8 : 0;
    if (HVSER_ValidCoding(reply[8 + 4], reply[8 + 5], code)) {
        coding[4] = reply[8 + 4];
        coding[5] = reply[8 + 5];
        coding[6] = code;
    } else {
        HVUSB_Trace(port, 2, "device line coding %u/%u/%u not valid", reply[12], reply[13], reply[14]);
    }
    return STATUS_SUCCESS;
}

// Writes the coding at Buffer + 8 (port form) to the device or the local store.
static NTSTATUS HVSER_SetLineCoding(PDEVICE_OBJECT PortDevice, PUCHAR Buffer)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    const UCHAR type = port->PortType;
    UCHAR request[8 + HVSER_LINE_CODING_BYTES];
    ULONG transferred = 0;
    NTSTATUS status = STATUS_SUCCESS;

    // HVUSB_PORT_NO_PIPES can be read through HVSER_GetLineCoding but not set.
    if (type == 0 || type == 2 || type == HVUSB_PORT_NO_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }
    if (type == HVUSB_PORT_DATA) {
        // The device's form is built in a separate array, so that Buffer keeps the port form that
        // is stored below.
        RtlCopyMemory(request + 8, Buffer + 8, HVSER_LINE_CODING_BYTES);
        request[8 + 6] = Buffer[8 + 6] == HVSER_DATA_CODE_7 ? 7 : 8;
        status = HVSER_ClassRequest(PortDevice, request, 0x21, HVSER_CDC_SET_LINE_CODING, 0,
                                    HVSER_LINE_CODING_BYTES, &transferred);
    }
    // The copy is updated only after the device took the coding, so it holds the last accepted
    // setting. Local ports reach this with the initial STATUS_SUCCESS and just store it.
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(port->LineCoding, Buffer + 8, HVSER_LINE_CODING_BYTES);
        port->LineCodingValid = 1;
    }
    return status;
}

// A read-modify-write: the current coding is fetched, its rate replaced and the whole sent back,
// because CDC has no request for the rate alone. Setting 9600 on 8N1 gives 80 25 00 00 00 00 03 in
// port form, and the last byte goes out as 08.
NTSTATUS HVSER_SetBaudRate(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    UCHAR coding[8 + HVSER_LINE_CODING_BYTES] = {};
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, sizeof(ULONG), 0);

    Irp->IoStatus.Information = 0;
    if (NT_SUCCESS(status)) {
        status = HVSER_GetLineCoding(PortDevice, coding);
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(coding + 8, SystemBuffer, sizeof(ULONG));
        status = HVSER_SetLineCoding(PortDevice, coding);
    }
    return status;
}

// On a present DATA port this asks the device each time, so the answer can differ from the rate
// last set, for instance when the device rounds it.
NTSTATUS HVSER_GetBaudRate(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    UCHAR coding[8 + HVSER_LINE_CODING_BYTES] = {};
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, sizeof(ULONG));

    Irp->IoStatus.Information = 0;
    if (NT_SUCCESS(status)) {
        status = HVSER_GetLineCoding(PortDevice, coding);
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(SystemBuffer, coding + 8, sizeof(ULONG));
        Irp->IoStatus.Information = sizeof(ULONG);
    }
    return status;
}

// Word length 7 or 8, stop bits 0..2, parity 0..4; the rate is kept.
NTSTATUS HVSER_SetLineControl(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    UCHAR coding[8 + HVSER_LINE_CODING_BYTES] = {};
    // The cast comes before the buffer check; line may be read only once HVSER_CheckBuffers has
    // succeeded.
    const SERIAL_LINE_CONTROL* line = (const SERIAL_LINE_CONTROL*)SystemBuffer;
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, sizeof(SERIAL_LINE_CONTROL), 0);

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((line->WordLength != 7 && line->WordLength != 8) || line->StopBits > 2 || line->Parity > 4) {
        return STATUS_INVALID_PARAMETER;
    }
    status = HVSER_GetLineCoding(PortDevice, coding);
    if (NT_SUCCESS(status)) {
        // Stop bits and parity have the same values in SERIAL_LINE_CONTROL and in CDC, so only the
        // word length is translated. 7 data bits, even parity and one stop bit become 00 02 02
        // here and 00 02 07 on the wire.
        coding[8 + 4] = line->StopBits;
        coding[8 + 5] = line->Parity;
        coding[8 + 6] = line->WordLength == 7 ? HVSER_DATA_CODE_7 : HVSER_DATA_CODE_8;
        status = HVSER_SetLineCoding(PortDevice, coding);
    }
    return status;
}

NTSTATUS HVSER_GetHandflow(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, sizeof(SERIAL_HANDFLOW));

    Irp->IoStatus.Information = 0;
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(SystemBuffer, HVUSB_Port(PortDevice)->HandFlow, sizeof(SERIAL_HANDFLOW));
        Irp->IoStatus.Information = sizeof(SERIAL_HANDFLOW);
    }
    return status;
}

NTSTATUS HVSER_SetHandflow(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    const SERIAL_HANDFLOW* flow = (const SERIAL_HANDFLOW*)SystemBuffer;
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, sizeof(SERIAL_HANDFLOW), 0);

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // One forbidden bit rejects the request before anything is stored. 0x04 in ControlHandShake
    // fails, while 0x80000000 passes because the mask leaves the top bit out.
    if ((flow->ControlHandShake & 0x7FFFFF84u) || (flow->FlowReplace & 0x7FFFFF20u)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(HVUSB_Port(PortDevice)->HandFlow, flow, sizeof(SERIAL_HANDFLOW));
    // Handshake mode raises the line at once; other line modes are only stored. The results of the
    // two calls are not passed on, so success here means that the settings were stored, not that
    // the device took the line change.
    if (flow->FlowReplace & SERIAL_RTS_HANDSHAKE) {
        HVSER_SetRts(PortDevice);
    }
    if (flow->ControlHandShake & SERIAL_DTR_HANDSHAKE) {
        HVSER_SetDtr(PortDevice);
    }
    return STATUS_SUCCESS;
}

// After a fresh open the line bits that are set count as changes once.
VOID HVSER_ProcessPendingUartState(PDEVICE_OBJECT PortDevice, BOOLEAN NoCompletion)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    USHORT state;
    KIRQL irql;

    if (port->PortType == HVUSB_PORT_UNUSABLE) {
        return;
    }
    // Reading and zeroing in one hold of the lock keeps a state set by another holder from being
    // lost between the two steps or counted twice.
    KeAcquireSpinLock(&port->WaitLock, &irql);
    state = port->UartState;
    port->UartState = 0;
    KeReleaseSpinLock(&port->WaitLock, irql);
    // PnpFlags holds other bits as well, so clearing one is a read-modify-write that needs the
    // lock. The two locks are taken one after the other, never nested, which leaves no lock order
    // to keep.
    KeAcquireSpinLock(&port->DispatchLock, &irql);
    port->PnpFlags &= (USHORT)~HVUSB_PNP_FRESH_OPEN;
    KeReleaseSpinLock(&port->DispatchLock, irql);
    // The mask drops bits 0x08 and 0x80, so a state of 0x008B is passed on as 0x0003. Both spin
    // locks are released before this call.
    HVSER_ProcessSerialEvents(port, (USHORT)(state & 0xFF77), 0xFFFF, NoCompletion ? 1 : 0);
}

static VOID HVSER_AfterFreshOpen(PDEVICE_OBJECT PortDevice, BOOLEAN NoCompletion)
{
    if (HVUSB_Flags(HVUSB_Port(PortDevice)) & HVUSB_PNP_FRESH_OPEN) {
        HVSER_ProcessPendingUartState(PortDevice, NoCompletion);
    }
}

NTSTATUS HVSER_GetModemStatus(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    ULONG value = 0;
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    // A short buffer gives STATUS_INVALID_PARAMETER here, not the STATUS_BUFFER_TOO_SMALL that
    // HVSER_CheckBuffers would return.
    if (SystemBuffer == NULL || HVSER_OutLength(Irp) < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Must stay outside the WaitLock hold below: the pending-state step takes that lock itself,
    // and a spin lock cannot be acquired again by its holder.
    HVSER_AfterFreshOpen(PortDevice, FALSE);
    if (HVUSB_StateStarted(HVUSB_PortState(port))) {
        KeAcquireSpinLock(&port->WaitLock, &irql);
        // The upper four bits are the line levels (CTS, DSR, RI, DCD) and the lower four the
        // change bits of a UART modem status register; 0xB1 is reported as 0xB0. A port that is
        // not started reports 0 with success.
        value = port->ModemStatus & 0xF0;
        KeReleaseSpinLock(&port->WaitLock, irql);
    }
    *(PULONG)SystemBuffer = value;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_GetCommStatus(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    SERIAL_STATUS answer = {};
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, sizeof(SERIAL_STATUS));
    KIRQL irql;

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (HVUSB_StateStarted(HVUSB_PortState(port))) {
        KeAcquireSpinLock(&port->ReadLock, &irql);
        // Copy and reset share one lock hold, so an error recorded under this lock is reported
        // once: it is either in this answer or left for the next query.
        answer = *port->CommStatus;
        port->CommStatus->Errors = 0;
        port->CommStatus->EofReceived = 0;
        KeReleaseSpinLock(&port->ReadLock, irql);
    } else {
        // A port that is not started still completes with success; the caller learns of its state
        // from the error bits and the end-of-file mark.
        answer.Errors = HVSER_ERRORS_WHEN_ABSENT;
        answer.EofReceived = 1;
    }
    // The queue counts are fetched at query time and replace whatever the stored block held.
    answer.AmountInInQueue = HVUSB_GetRxBytesAvailable(port);
    answer.AmountInOutQueue = HVUSB_GetTxQueueBytes(port);
    answer.HoldReasons = 0;
    RtlCopyMemory(SystemBuffer, &answer, sizeof(answer));
    Irp->IoStatus.Information = sizeof(SERIAL_STATUS);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_GetProperties(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    // Zeroed first, so fields not filled in below read as 0; for MaxTxQueue that means no limit.
    // The answer is built from constants and RingSize, not from the port's Properties block.
    SERIAL_COMMPROP p = {};
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, sizeof(SERIAL_COMMPROP));

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    p.PacketLength = sizeof(SERIAL_COMMPROP);
    p.PacketVersion = 2;
    p.ServiceMask = 1;
    p.MaxRxQueue = port->RingSize;
    p.CurrentRxQueue = port->RingSize;
    p.MaxBaud = 0x10000000;
    p.ProvSubType = port->PortType == HVUSB_PORT_UNUSABLE ? 0 : 1;
    p.ProvCapabilities = 0xCF;
    p.SettableParams = 0x7F;
    p.SettableBaud = 0x1003FFFF;
    p.SettableData = 0x000F;
    p.SettableStopParity = 0x1F07;
    RtlCopyMemory(SystemBuffer, &p, sizeof(p));
    Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
    return STATUS_SUCCESS;
}

NTSTATUS HVSER_GetStats(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, sizeof(SERIALPERF_STATS));

    Irp->IoStatus.Information = 0;
    if (NT_SUCCESS(status)) {
        PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
        KIRQL irql;
        // The receive counters change under the read lock.
        KeAcquireSpinLock(&port->ReadLock, &irql);
        // The lock raises the IRQL to DISPATCH_LEVEL, where page faults are not allowed; the
        // Statistics block comes from NonPagedPool for such use.
        RtlCopyMemory(SystemBuffer, port->Statistics, sizeof(SERIALPERF_STATS));
        KeReleaseSpinLock(&port->ReadLock, irql);
        Irp->IoStatus.Information = sizeof(SERIALPERF_STATS);
    }
    return status;
}

// The service path as 8-bit text (each unit's low byte) with its NUL; the count leaves the NUL out.
NTSTATUS HVSER_GetServiceKey(PDEVICE_OBJECT PortDevice, PVOID SystemBuffer, PIRP Irp)
{
    // Length counts bytes without a NUL: an 80-byte path gives 40 characters and needs a 41-byte
    // output buffer.
    const ULONG length = gServicePath.Length / sizeof(WCHAR);
    PUCHAR out = (PUCHAR)SystemBuffer;
    NTSTATUS status = HVSER_CheckBuffers(SystemBuffer, Irp, 0, length + 1);

    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < length; i++) {
        out[i] = (UCHAR)(gServicePath.Buffer[i] & 0xFF);
    }
    out[length] = 0;
    Irp->IoStatus.Information = length;
    return STATUS_SUCCESS;
}

// New DTR and RTS bits: SET_CONTROL_LINE_STATE on a DATA port (the byte changes only when it succeeded),
// the byte alone on the other serial-like ports.
static NTSTATUS HVSER_SetLineState(PDEVICE_OBJECT PortDevice, UCHAR Bits, NTSTATUS Unusable)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    UCHAR setup[8];
    ULONG transferred = 0;
    NTSTATUS status = STATUS_SUCCESS;

    // The DTR and RTS bits sit where the CDC request expects them in its value field, so Bits is
    // sent unchanged. The request has no data stage, which is why an 8-byte setup buffer is
    // enough.
    Bits &= SERIAL_DTR_STATE | SERIAL_RTS_STATE;
    if (port->PortType == HVUSB_PORT_DATA) {
        status = HVSER_ClassRequest(PortDevice, setup, 0x21, HVSER_CDC_SET_LINE_STATE, Bits, 0, &transferred);
    } else if (!HVSER_LocalLinePort(port->PortType)) {
        // The caller chooses this status: HVSER_DropDtrRts reports STATUS_INVALID_PARAMETER and
        // the single-line handlers STATUS_UNSUCCESSFUL.
        return Unusable;
    }
    if (NT_SUCCESS(status)) {
        port->DtrRtsState = Bits;
    }
    return status;
}

NTSTATUS HVSER_SetDtr(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);

    if (!HVUSB_StateStarted(HVUSB_PortState(port))) {
        return STATUS_UNSUCCESSFUL;
    }
    // Each request carries both lines, so the other bit is taken from DtrRtsState: with only RTS
    // on (2) the new value is 3.
    return HVSER_SetLineState(PortDevice, (UCHAR)(port->DtrRtsState | SERIAL_DTR_STATE), STATUS_UNSUCCESSFUL);
}

NTSTATUS HVSER_ClrDtr(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    return HVSER_SetLineState(PortDevice, (UCHAR)(port->DtrRtsState & ~SERIAL_DTR_STATE), STATUS_UNSUCCESSFUL);
}

NTSTATUS HVSER_SetRts(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    return HVSER_SetLineState(PortDevice, (UCHAR)(port->DtrRtsState | SERIAL_RTS_STATE), STATUS_UNSUCCESSFUL);
}

NTSTATUS HVSER_ClrRts(PDEVICE_OBJECT PortDevice)
{
    PHVSER_PORT_EXTENSION port = HVUSB_Port(PortDevice);
    return HVSER_SetLineState(PortDevice, (UCHAR)(port->DtrRtsState & ~SERIAL_RTS_STATE), STATUS_UNSUCCESSFUL);
}

NTSTATUS HVSER_DropDtrRts(PDEVICE_OBJECT PortDevice)
{
    // Both lines fall in one request, so the device sees no state with only one of them dropped.
    return HVSER_SetLineState(PortDevice, 0, STATUS_INVALID_PARAMETER);
}

NTSTATUS HVSER_QueryInformation(PDEVICE_OBJECT PortDevice, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG out = stack->Parameters.QueryFile.Length;
    ULONG size;

    Irp->IoStatus.Information = 0;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        size = sizeof(FILE_STANDARD_INFORMATION);
        break;
    case FilePositionInformation:
        size = sizeof(FILE_POSITION_INFORMATION);
        break;
    // An unsupported class is refused before the buffer is looked at, so it gives
    // STATUS_INVALID_PARAMETER even with a short or missing buffer.
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (out < size || Irp->AssociatedIrp.SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The zeroed structure is the whole answer: a file size of 0 or a position of 0.
    RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, size);
    Irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}
