// Fuzzes the configuration-descriptor helpers the drivers parse device-supplied descriptors with, and the
// network transport's own walk of them: the input is a configuration descriptor as a device returned it; the
// harness vouches only for the bytes it got.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hvusb_net.h"
#include "usbdlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) {
        return 0;
    }
    // The transport's walk checks wTotalLength against what was transferred itself.
    {
        std::vector<uint8_t> raw(data, data + size);
        HVUSB_CONFIG_CHOICE choice;
        HVNET_ChooseInterfaces(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(raw.data()), static_cast<ULONG>(size),
                               &choice);
    }
    // An exact-size copy whose wTotalLength claims no more than was returned (what a driver must check).
    std::vector<uint8_t> bytes(data, data + size);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    if (config->wTotalLength > size) {
        config->wTotalLength = static_cast<USHORT>(size);
    }
    USBD_INTERFACE_LIST_ENTRY list[17] = {};
    size_t count = 0;
    for (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
         i != nullptr && count < 16;
         i = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<uint8_t*>(i) + i->bLength, -1, -1, -1, -1,
                                                 -1)) {
        list[count++].InterfaceDescriptor = i;
        // Every descriptor between this interface and the next must be readable in full.
        for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(config, config->wTotalLength, i, USB_ENDPOINT_DESCRIPTOR_TYPE);
             d != nullptr;
             d = USBD_ParseDescriptors(config, config->wTotalLength, reinterpret_cast<uint8_t*>(d) + d->bLength,
                                       USB_ENDPOINT_DESCRIPTOR_TYPE)) {
            volatile uint8_t last = reinterpret_cast<const uint8_t*>(d)[d->bLength - 1];
            (void)last;
        }
    }
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (urb != nullptr) {
        for (size_t n = 0; n < count; ++n) {
            PUSBD_INTERFACE_INFORMATION info = list[n].Interface;
            for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
                info->Pipes[p].MaximumTransferSize = 4096;
            }
        }
        ExFreePool(urb);
    }
    return 0;
}
