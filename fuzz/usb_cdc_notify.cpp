// Fuzzes the CDC notification decoder of the interrupt threads: the input is one interrupt transfer as the
// device sent it. The copy is exactly the transferred bytes, so any read past them is caught; a decoded kind
// must have had the bytes its fields come from.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../drivers/usb/cdcnotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::vector<uint8_t> bytes(data, data + size);
    HVUSB_CDC_NOTIFICATION n;
    const ULONG length = static_cast<ULONG>(size);
    // The transfer length may claim more than the buffer holds; only the buffer is read.
    const HVUSB_NOTIFY_KIND kind = HVUSB_DecodeNotification(bytes.data(), length + (size & 1) * 64, length, &n);
    if ((kind == HvusbNotifySerialState && size < HVUSB_CDC_SERIAL_STATE_BYTES) ||
        (kind == HvusbNotifySpeedChange && size < HVUSB_CDC_SPEED_CHANGE_BYTES) ||
        (kind != HvusbNotifyIgnored && size < HVUSB_CDC_HEADER_BYTES) || kind != n.Kind) {
        abort();
    }
    if ((HVUSB_SerialStateLineBits(n.SerialState) & ~0x0170) != 0) {
        abort();
    }
    return 0;
}
