// The module's descriptor sets: exact wire layout of what the drivers parse (interfaces, endpoints and
// packet sizes, the MDLM, MDLM detail and ACM functional descriptors), over the shipped layouts and variants.
#include <gtest/gtest.h>

#include <cstring>

#include "kelo/sim/descriptors.h"
#include "usbdlib.h"

namespace kelo::sim {
namespace {

// Builds the simulated module's device and configuration descriptors and checks their bytes,
// walking the configurations with USBD parsing routines. Inspect reduces one configuration to a
// Shape of counts and capability values, and the layout test compares it field by field with the
// Shape written beside each case. In a Shape, zero counts and -1 values mean that nothing of that
// kind was found, so an absent descriptor differs from one holding 0. The last test looks across
// the four default functions together, since they must not share interface numbers or endpoint
// addresses.
struct Shape {
    int interfaces = 0;       // interface descriptors (all alternate settings)
    int bulkIn = 0, bulkOut = 0, interrupt = 0;
    uint16_t bulkMaxPacket = 0;
    bool guid = false;        // an MDLM descriptor with the module's GUID
    int detail0 = -1, detail1 = -1;
    int acm = -1;             // bmCapabilities
};

// Takes the configuration by value because the USBD routines want non-const pointers and the cases
// are const. The checks inside are EXPECTs, since a googletest ASSERT cannot be used in a function
// that returns a value. A malformed descriptor is therefore reported while the walk goes on.
Shape Inspect(Bytes config)
{
    Shape s;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    EXPECT_EQ(c->wTotalLength, config.size());
    // The parser returns the first descriptor of the type at or after the start position, so the
    // next search has to begin bLength bytes further on; starting at d itself would find the same
    // one again.
    for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_INTERFACE_DESCRIPTOR_TYPE); d;
         d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                   USB_INTERFACE_DESCRIPTOR_TYPE)) {
        ++s.interfaces;
    }
    for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_ENDPOINT_DESCRIPTOR_TYPE); d;
         d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                   USB_ENDPOINT_DESCRIPTOR_TYPE)) {
        auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
        const int type = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        // Interrupt endpoints are set apart before the direction is looked at, so they add nothing
        // to the bulk counts or to bulkMaxPacket. Any other type is counted as bulk.
        if (type == USB_ENDPOINT_TYPE_INTERRUPT) {
            ++s.interrupt;
        } else if (USB_ENDPOINT_DIRECTION_IN(e->bEndpointAddress)) {
            ++s.bulkIn;
        } else {
            ++s.bulkOut;
            // The packet size is taken from the OUT endpoint, so a layout without bulk pipes keeps
            // 0, as the "interrupt only" and "no endpoints" cases expect.
            s.bulkMaxPacket = e->wMaxPacketSize;
        }
    }
    // Class-specific descriptors share one type value; the subtype in byte 2 tells them apart. A
    // subtype not listed here is passed over without a failure.
    for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, c, cdc::kCsInterface); d;
         d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength, cdc::kCsInterface)) {
        const UCHAR* b = reinterpret_cast<const UCHAR*>(d);
        if (b[2] == cdc::kSubtypeMdlm) {
            // Five bytes come before the GUID and the GUID takes 16, which gives the length of 21
            // and the compare at offset 5.
            EXPECT_EQ(b[0], 21);
            s.guid = std::memcmp(b + 5, kMdlmGuid, 16) == 0;
        } else if (b[2] == cdc::kSubtypeMdlmDetail) {
            // The two detail bytes sit at offsets 4 and 5, so the descriptor must be at least 6
            // bytes long; more is allowed.
            EXPECT_GE(b[0], 6);
            s.detail0 = b[4];
            s.detail1 = b[5];
        } else if (b[2] == cdc::kSubtypeAcm) {
            EXPECT_EQ(b[0], 4);
            s.acm = b[3];
        }
    }
    return s;
}

TEST(ModuleDescriptors, DeviceDescriptorIsUsb2WithOneConfiguration)
{
    const Bytes d = ModuleDeviceDescriptor(0x2A1C, 0x0101);
    // Fatal, because the cast below reads a whole USB_DEVICE_DESCRIPTOR from these bytes.
    ASSERT_EQ(d.size(), sizeof(USB_DEVICE_DESCRIPTOR));
    auto* dd = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(d.data());
    EXPECT_EQ(dd->bLength, 18);
    EXPECT_EQ(dd->bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(dd->bcdUSB, 0x0200);
    EXPECT_EQ(dd->bMaxPacketSize0, 64);
    EXPECT_EQ(dd->idVendor, 0x2A1C);
    EXPECT_EQ(dd->idProduct, 0x0101);
    EXPECT_EQ(dd->bNumConfigurations, 1);
}

TEST(ModuleDescriptors, FunctionLayouts)
{
    // Each variant starts from ModemLayout and changes one aspect, so a difference from the
    // "modem" row comes from that setting. Turning off both pipe groups, for example, takes {1, 1,
    // 1, 1, 512, ...} to {1, 0, 0, 0, 0, ...} and leaves the functional descriptors as they were.
    SerialLayout otherGuid = ModemLayout();
    otherGuid.mdlmGuidMatches = false;
    SerialLayout btst = ModemLayout();
    btst.detail0 = 0x01;
    btst.detail1 = 0x01;
    SerialLayout fullSpeed = ModemLayout();
    fullSpeed.bulkMaxPacket = 64;
    SerialLayout interruptOnly = ModemLayout();
    interruptOnly.bulkPipes = false;
    SerialLayout none = ModemLayout();
    none.bulkPipes = false;
    none.interruptPipe = false;
    SerialLayout controlAndData = ModemLayout();
    controlAndData.controlAndData = true;
    NetworkLayout ecm;
    ecm.ecm = true;
    struct Case {
        const char* name;
        Bytes config;
        // Expected values in the order of Shape's fields. The ECM and control-and-data rows expect
        // 3 interface descriptors because the data interface appears twice, once for each
        // alternate setting, beside the control interface.
        Shape shape;
    } cases[] = {
        {"network", NetworkConfiguration({}), {1, 1, 1, 1, 512, true, 0x03, 0x02, -1}},
        {"network ECM", NetworkConfiguration(ecm), {3, 1, 1, 1, 512, true, 0x03, 0x02, -1}},
        {"modem", SerialConfiguration(ModemLayout()), {1, 1, 1, 1, 512, true, 0, 0, 0x01}},
        {"diagnostics", SerialConfiguration(DiagnosticsLayout()), {1, 1, 1, 0, 512, true, 0, 0, -1}},
        {"NMEA", SerialConfiguration(NmeaLayout()), {1, 1, 1, 0, 512, true, 0, 0, -1}},
        {"foreign GUID", SerialConfiguration(otherGuid), {1, 1, 1, 1, 512, false, 0, 0, 0x01}},
        {"BTST detail", SerialConfiguration(btst), {1, 1, 1, 1, 512, true, 0x01, 0x01, 0x01}},
        {"full-speed bulk", SerialConfiguration(fullSpeed), {1, 1, 1, 1, 64, true, 0, 0, 0x01}},
        {"interrupt only", SerialConfiguration(interruptOnly), {1, 0, 0, 1, 0, true, 0, 0, 0x01}},
        {"no endpoints", SerialConfiguration(none), {1, 0, 0, 0, 0, true, 0, 0, 0x01}},
        {"control and data", SerialConfiguration(controlAndData), {3, 1, 1, 1, 512, true, 0, 0, 0x01}},
    };
    for (const Case& c : cases) {
        const Shape s = Inspect(c.config);
        EXPECT_EQ(s.interfaces, c.shape.interfaces) << c.name;
        EXPECT_EQ(s.bulkIn, c.shape.bulkIn) << c.name;
        EXPECT_EQ(s.bulkOut, c.shape.bulkOut) << c.name;
        EXPECT_EQ(s.interrupt, c.shape.interrupt) << c.name;
        EXPECT_EQ(s.bulkMaxPacket, c.shape.bulkMaxPacket) << c.name;
        EXPECT_EQ(s.guid, c.shape.guid) << c.name;
        EXPECT_EQ(s.detail0, c.shape.detail0) << c.name;
        EXPECT_EQ(s.detail1, c.shape.detail1) << c.name;
        EXPECT_EQ(s.acm, c.shape.acm) << c.name;
    }
}

TEST(ModuleDescriptors, ShippedFunctionsHaveDistinctInterfacesAndEndpoints)
{
    const Bytes configs[] = {NetworkConfiguration({}), SerialConfiguration(ModemLayout()),
                             SerialConfiguration(DiagnosticsLayout()), SerialConfiguration(NmeaLayout())};
    // Declared outside the loop so that a number used by one function is still marked when the
    // next is walked. The index is a UCHAR, so 256 entries cover every value. Endpoint addresses
    // include the direction bit, which lets 0x83 and 0x03 count as two.
    bool interfaces[256] = {}, endpoints[256] = {};
    for (const Bytes& b : configs) {
        Bytes config = b;
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        EXPECT_EQ(c->bConfigurationValue, 1);
        // Each of these layouts has one interface descriptor. A layout with alternate settings
        // would repeat its interface number and trip the check below.
        for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_INTERFACE_DESCRIPTOR_TYPE); d;
             d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                       USB_INTERFACE_DESCRIPTOR_TYPE)) {
            const UCHAR n = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d)->bInterfaceNumber;
            EXPECT_FALSE(interfaces[n]) << int(n);
            interfaces[n] = true;
        }
        for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, c->wTotalLength, c, USB_ENDPOINT_DESCRIPTOR_TYPE); d;
             d = USBD_ParseDescriptors(c, c->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                       USB_ENDPOINT_DESCRIPTOR_TYPE)) {
            const UCHAR a = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d)->bEndpointAddress;
            EXPECT_FALSE(endpoints[a]) << int(a);
            endpoints[a] = true;
        }
    }
}

} // namespace
} // namespace kelo::sim
