// Tracing of the control-device filter. A device's lines go out only while its debug mask is non-zero and
// the line's level is within the mask's low four bits; the device's debug name opens each line.
#include <stdarg.h>

#include "flt.h"

#define FLT_TRACE_LINE 256

BOOLEAN FLT_Traces(ULONG debugMask, ULONG level)
{
    return (BOOLEAN)(debugMask != 0 && level <= (debugMask & FLT_TRACE_LEVEL_BITS) && KeloTraceEnabled(level));
}

// Any IRQL: the line is formatted into a buffer of its own.
void FLT_Trace(PCSTR debugName, ULONG debugMask, ULONG level, PCSTR format, ...)
{
    char line[FLT_TRACE_LINE];
    va_list args;

    if (!FLT_Traces(debugMask, level)) {
        return;
    }
    va_start(args, format);
    RtlStringCbVPrintfA(line, sizeof(line), format, args);
    va_end(args);
    KeloTrace(level, 0, "%s: %s", debugName, line);
}

typedef struct _FLT_PNP_NAME {
    UCHAR Minor;
    PCSTR Name;
} FLT_PNP_NAME;

#define FLT_PNP_NAME_ROW(minor) {minor, #minor}
static const FLT_PNP_NAME gFltPnpNames[] = {
    FLT_PNP_NAME_ROW(IRP_MN_START_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_REMOVE_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_REMOVE_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_CANCEL_REMOVE_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_STOP_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_STOP_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_CANCEL_STOP_DEVICE),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_DEVICE_RELATIONS),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_INTERFACE),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_CAPABILITIES),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_RESOURCES),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_RESOURCE_REQUIREMENTS),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_DEVICE_TEXT),
    FLT_PNP_NAME_ROW(IRP_MN_FILTER_RESOURCE_REQUIREMENTS),
    FLT_PNP_NAME_ROW(IRP_MN_READ_CONFIG),
    FLT_PNP_NAME_ROW(IRP_MN_WRITE_CONFIG),
    FLT_PNP_NAME_ROW(IRP_MN_EJECT),
    FLT_PNP_NAME_ROW(IRP_MN_SET_LOCK),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_ID),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_PNP_DEVICE_STATE),
    FLT_PNP_NAME_ROW(IRP_MN_QUERY_BUS_INFORMATION),
    FLT_PNP_NAME_ROW(IRP_MN_DEVICE_USAGE_NOTIFICATION),
    FLT_PNP_NAME_ROW(IRP_MN_SURPRISE_REMOVAL),
};

PCSTR FLT_PnpMinorName(UCHAR minor)
{
    for (ULONG i = 0; i < RTL_NUMBER_OF(gFltPnpNames); i++) {
        if (gFltPnpNames[i].Minor == minor) {
            return gFltPnpNames[i].Name;
        }
    }
    return "unknown_pnp_irp";
}
