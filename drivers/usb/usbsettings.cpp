// Settings steps both drivers take alike: the driver version, for traces only.
#include "usbsettings.h"

VOID HVUSB_ReadDriverVersion(const UNICODE_STRING* Text, PCHAR Version, ULONG Bytes)
{
    RtlZeroMemory(Version, Bytes);
    if (Text == NULL || Text->Buffer == NULL) {
        return;
    }
    // The version is plain ASCII; a wider character is only cut to its low byte, as a trace can show it.
    for (ULONG i = 0; i < Text->Length / sizeof(WCHAR) && i + 1 < Bytes; i++) {
        Version[i] = (CHAR)Text->Buffer[i];
    }
}
