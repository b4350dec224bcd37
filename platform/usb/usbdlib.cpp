// Bounded configuration-descriptor helpers: every read stays inside the length the caller vouches for.
#include "usbdlib.h"
#include "wdm.h"

#include <cstring>

namespace {

// Walks the length-prefixed descriptors of a USB configuration and builds a select-configuration
// URB for interfaces chosen from it. The caller's length becomes a byte range [begin, end); the
// start position must lie in it, and each descriptor's length is checked against it before a walk
// uses or steps over the descriptor. The URB builder goes over its list twice, first to check the
// descriptors and add up the sizes, then to fill the allocation, so a bad list fails before any
// memory is taken.
struct Span {
    const UCHAR* begin;
    const UCHAR* end;
};

// The descriptor at p when it fits the span (bLength at least 2 and within the end), else NULL.
const USB_COMMON_DESCRIPTOR* DescriptorAt(const Span& span, const UCHAR* p)
{
    // bLength and the type take two bytes, so a single byte left at the end stops the walk before
    // either is read.
    if (p < span.begin || span.end - p < 2) {
        return nullptr;
    }
    const UCHAR length = p[0];
    // The callers advance by bLength, so a length of 0 would keep them at the same p for ever; the
    // lower bound guarantees progress. With 9 bytes left, a length of 9 passes and 10 fails.
    if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > span.end - p) {
        return nullptr;
    }
    return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
}

bool Matches(LONG wanted, UCHAR value)
{
    // The byte widens to a non-negative LONG, so a field of 0xFF compares as 255 and is not
    // mistaken for the -1 wildcard.
    return wanted == -1 || wanted == value;
}

bool ConfigurationSpan(const USB_CONFIGURATION_DESCRIPTOR* config, Span* span)
{
    if (config == nullptr || config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return false;
    }
    span->begin = reinterpret_cast<const UCHAR*>(config);
    span->end = span->begin + config->wTotalLength;
    return true;
}

bool InSpan(const Span& span, const void* p)
{
    // The end is exclusive: a search resumed just past the last descriptor gives false here, and
    // the parsers then return NULL.
    const UCHAR* q = static_cast<const UCHAR*>(p);
    return q >= span.begin && q < span.end;
}

} // namespace

// StartPosition itself can match, so to find the next descriptor pass the address just after the
// last one found. Only bLength bytes of the result are known to be in range; check bLength before
// casting to a larger type.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    if (DescriptorBuffer == nullptr) {
        return nullptr;
    }
    const Span span{static_cast<const UCHAR*>(DescriptorBuffer),
                    static_cast<const UCHAR*>(DescriptorBuffer) + TotalLength};
    if (!InSpan(span, StartPosition)) {
        return nullptr;
    }
    for (const UCHAR* p = static_cast<const UCHAR*>(StartPosition);;) {
        const USB_COMMON_DESCRIPTOR* d = DescriptorAt(span, p);
        if (d == nullptr) {
            return nullptr;
        }
        // There is no wildcard here: a DescriptorType of -1 matches nothing, unlike the fields of
        // USBD_ParseConfigurationDescriptorEx.
        if (d->bDescriptorType == DescriptorType) {
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        }
        p += d->bLength;
    }
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    Span span;
    if (!ConfigurationSpan(ConfigurationDescriptor, &span) || !InSpan(span, StartPosition)) {
        return nullptr;
    }
    for (const UCHAR* p = static_cast<const UCHAR*>(StartPosition);;) {
        const USB_COMMON_DESCRIPTOR* d = DescriptorAt(span, p);
        if (d == nullptr) {
            return nullptr;
        }
        // An interface descriptor too short for the fields read below is stepped over; it does not
        // end the walk.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            if (Matches(InterfaceNumber, i->bInterfaceNumber) && Matches(AlternateSetting, i->bAlternateSetting) &&
                Matches(InterfaceClass, i->bInterfaceClass) && Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
                Matches(InterfaceProtocol, i->bInterfaceProtocol)) {
                return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i);
            }
        }
        p += d->bLength;
    }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    Span span;
    if (!ConfigurationSpan(ConfigurationDescriptor, &span) || InterfaceList == nullptr ||
        InterfaceList[0].InterfaceDescriptor == nullptr) {
        return nullptr;
    }
    const size_t header = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    size_t total = header;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const UCHAR* p = reinterpret_cast<const UCHAR*>(e->InterfaceDescriptor);
        const USB_COMMON_DESCRIPTOR* d = InSpan(span, p) ? DescriptorAt(span, p) : nullptr;
        if (d == nullptr || d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
            d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return nullptr;
        }
        total += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        // Hdr.Length is a USHORT, so 0xFFFF is the largest total it can hold; 0x10000 would be cut
        // to 0 by the cast below.
        if (total > 0xFFFF) {
            return nullptr;
        }
    }
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, total, USBD_POOL_TAG));
    if (urb == nullptr) {
        return nullptr;
    }
    // The pool memory arrives uninitialized; clearing it makes the fields not set below zero. The
    // clear covers total, the size allocated, not sizeof(URB).
    std::memset(urb, 0, total);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(total), ConfigurationDescriptor);
    UCHAR* cursor = reinterpret_cast<UCHAR*>(urb) + header;
    // Same list and same size formula as the first pass, so cursor ends exactly at urb + total.
    // The list must not change between the two.
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        const USB_INTERFACE_DESCRIPTOR* d = e->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // Points into the URB, so it is valid only until the URB is freed.
        e->Interface = info;
        cursor += info->Length;
    }
    return urb;
}
