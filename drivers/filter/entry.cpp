// The filter driver's entry point as the system calls it.
#include "flt.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return FltDriverEntry(driver, registryPath);
}
