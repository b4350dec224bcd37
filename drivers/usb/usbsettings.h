// Settings steps both drivers take alike, whatever their settings are read from.
#pragma once

#include <wdm.h>

// Any IRQL. The driver version kept for traces: Text (NULL: the value was not read) as 8-bit text of at most
// Bytes - 1 characters, terminated; empty without Text.
VOID HVUSB_ReadDriverVersion(const UNICODE_STRING* Text, PCHAR Version, ULONG Bytes);
