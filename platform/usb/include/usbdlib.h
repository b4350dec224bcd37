// Configuration-descriptor helpers of the USB bus interface and the URB build helpers. The parsers never
// read outside the configuration descriptor's wTotalLength (or the given total length): a descriptor whose
// bLength is below 2 or reaches past the end ends the walk. The caller must make sure that wTotalLength
// bytes were actually returned by the device before it parses.
#pragma once

#include "usbdi.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;  // NULL ends the list
    PUSBD_INTERFACE_INFORMATION Interface;          // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Pool tag of the URBs that USBD_CreateConfigurationRequestEx allocates ("USBD"); free them with ExFreePool.
#define USBD_POOL_TAG 0x44425355u

// First interface descriptor at or after StartPosition whose fields match; -1 matches any value.
// NULL when there is none, or when StartPosition lies outside the configuration descriptor.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// First descriptor of DescriptorType at or after StartPosition within DescriptorBuffer[0, TotalLength).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// A select-configuration URB for the listed interfaces (each with its pipes at the default maximum transfer
// size), allocated from non-paged pool; sets each entry's Interface to its record inside the URB. NULL when
// an interface descriptor lies outside the configuration, the list is empty, the URB would exceed 64 KB or
// the allocation fails.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST* r = &urb->UrbControlDescriptorRequest;
    r->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMDL;
    r->TransferBuffer = transferBuffer;
    r->DescriptorType = descriptorType;
    r->Index = descriptorIndex;
    r->LanguageId = languageId;
    r->UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor)
{
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* r = &urb->UrbBulkOrInterruptTransfer;
    r->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r->Hdr.Length = length;
    r->PipeHandle = pipeHandle;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMDL;
    r->TransferBuffer = transferBuffer;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link)
{
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* r = &urb->UrbControlVendorClassRequest;
    r->Hdr.Function = function;
    r->Hdr.Length = length;
    r->TransferBufferLength = transferBufferLength;
    r->TransferBufferMDL = transferBufferMDL;
    r->TransferBuffer = transferBuffer;
    r->RequestTypeReservedBits = reservedBits;
    r->Request = request;
    r->Value = value;
    r->Index = index;
    r->TransferFlags = transferFlags;
    r->UrbLink = link;
}

inline void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link)
{
    (void)link;
    struct _URB_CONTROL_FEATURE_REQUEST* r = &urb->UrbControlFeatureRequest;
    r->Hdr.Function = function;
    r->Hdr.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    r->FeatureSelector = featureSelector;
    r->Index = index;
}
