// Binary values of the adapter's NDIS configuration, the transport's routines for the miniport; in the
// miniport's library so that the real and the fake transport share them. PASSIVE_LEVEL.
#include "hvusb_transport.h"

// Copies a binary value between a caller's buffer and the adapter's NDIS configuration, turning
// the NDIS status into an NTSTATUS. Reading does not report the length found: a value shorter than
// the buffer leaves the rest of it untouched, so a caller that depends on those bytes must fill
// them beforehand.
NTSTATUS HVUSB_ReadConfigBinary(NDIS_HANDLE configuration, PNDIS_STRING name, PVOID buffer, ULONG length)
{
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status;

    if (configuration == NULL || name == NULL || buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NdisReadConfiguration(&status, &parameter, configuration, name, NdisParameterBinary);
    if (status == NDIS_STATUS_RESOURCES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A value longer than the buffer is refused, not cut: 8 stored bytes against a length of 6
    // copy nothing.
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL || parameter->ParameterType != NdisParameterBinary ||
        parameter->ParameterData.BinaryData.Length > length) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(buffer, parameter->ParameterData.BinaryData.Buffer, parameter->ParameterData.BinaryData.Length);
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_WriteConfigBinary(NDIS_HANDLE configuration, PNDIS_STRING name, PVOID buffer, ULONG length)
{
    NDIS_CONFIGURATION_PARAMETER parameter;
    NDIS_STATUS status;

    // The value's length field is 16 bits wide; 0x10000 would be cut to 0.
    if (configuration == NULL || name == NULL || length > 0xFFFF) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(&parameter, sizeof(parameter));
    parameter.ParameterType = NdisParameterBinary;
    parameter.ParameterData.BinaryData.Length = (USHORT)length;
    parameter.ParameterData.BinaryData.Buffer = buffer;
    NdisWriteConfiguration(&status, configuration, name, &parameter);
    return status == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
