// The transport's configuration: the bounds-checked walk of configuration descriptors as a table (run it
// under the address sanitizer), the pseudo device made against every descriptor variant of the module's
// network function, and malformed descriptors that fail the adapter's start cleanly.
#include "usb_device_fixture.h"
#include "usb_fixture.h"

#include "hcp_client.h"
#include "kelo/sim/descriptors.h"

namespace kelo::test {
namespace {

using sim::Bytes;

// Transfer types as an endpoint descriptor's bmAttributes encodes them. The endpoint addresses
// used with them carry the direction in the top bit, so 0x81 and 0x82 are IN and 0x02 is OUT.
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

// The endpoints argument sets only the count the interface descriptor declares; three endpoint
// descriptors are appended whatever it says. The byte offsets patched by the tests below depend on
// the order of descriptors built here.
Bytes VendorFunction(uint8_t number = 0, uint8_t endpoints = 3)
{
    sim::ConfigBuilder b;
    b.Interface(number, 0, endpoints, 0xFF, 0xFF, 0xFF).CdcHeader().Mdlm(sim::kMdlmGuid).MdlmDetail(3, 2);
    b.Endpoint(0x81, kInterrupt, 64, 5).Endpoint(0x82, kBulk, 512).Endpoint(0x02, kBulk, 512);
    return b.Build();
}

// One row of the walk's table. The fields selected, ecm and mdlm are compared only when status is
// a success, so failing rows just fill them with zeros.
struct ParseCase {
    const char* name;
    Bytes bytes;
    ULONG transferred;  // 0: all the bytes
    NTSTATUS status;
    ULONG selected;
    bool ecm;
    bool mdlm;
};

// Takes its bytes by value, so the caller's good configuration stays intact and each row differs
// from it in one byte. The index is not checked and must lie inside the array.
Bytes Patched(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

std::vector<ParseCase> ParseCases()
{
    const Bytes good = VendorFunction();
    // This comes to 50, the bLength byte of the interrupt endpoint. Three endpoints of 7 bytes
    // follow it, so the whole configuration is 71 bytes.
    const size_t firstEndpoint = 9 + 9 + 5 + 21 + 6;  // config, interface, header, MDLM, detail
    Bytes shortMdlm = good;
    // The descriptor starts at offset 23 and really takes 21 bytes. With a length of 20 the walk
    // looks for the next descriptor at 43, which is still the last byte of this one.
    shortMdlm[9 + 9 + 5] = 20;  // the MDLM descriptor says 20 bytes: no model check, and the walk breaks
    Bytes extraInterfaces;
    {
        sim::ConfigBuilder b;
        for (uint8_t i = 0; i < 16; i++) {
            b.Interface(i, 0, 0, 0xFF, 0, 0);
        }
        extraInterfaces = b.Build();
        extraInterfaces[4] = 15;  // bNumInterfaces within bounds; the walk still finds 16
    }
    sim::NetworkLayout ecm;
    ecm.ecm = true;
    sim::NetworkLayout noMdlm;
    noMdlm.mdlm = false;
    // Offsets in the patched rows count from the 9-byte configuration descriptor: 9 + 2 is
    // bInterfaceNumber, 9 + 4 is bNumEndpoints and 4 is bNumInterfaces. The row at size - 7 hits
    // the last endpoint's bLength, where 8 reaches one byte past the end. Too many declared
    // interfaces has its own status, STATUS_NO_MEMORY, unlike the other failures.
    return {
        {"module as shipped", good, 0, STATUS_SUCCESS, 1, false, true},
        {"CDC Ethernet", sim::NetworkConfiguration(ecm), 0, STATUS_SUCCESS, 2, true, true},
        {"no MDLM descriptors", sim::NetworkConfiguration(noMdlm), 0, STATUS_SUCCESS, 1, false, false},
        {"fewer bytes than wTotalLength", good, (ULONG)good.size() - 1, STATUS_UNSUCCESSFUL, 0, false, false},
        {"header only", good, 9, STATUS_UNSUCCESSFUL, 0, false, false},
        {"bLength 0", Patched(good, firstEndpoint, 0), 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"bLength 1", Patched(good, firstEndpoint, 1), 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"descriptor past the end", Patched(good, good.size() - 7, 8), 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"interface number 16", Patched(good, 9 + 2, 16), 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"more endpoints declared than present", Patched(good, 9 + 4, 4), 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"short MDLM descriptor", shortMdlm, 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"sixteen interfaces to select", extraInterfaces, 0, STATUS_UNSUCCESSFUL, 0, false, false},
        {"seventeen interfaces declared", Patched(good, 4, 17), 0, STATUS_NO_MEMORY, 0, false, false},
    };
}

TEST(UsbConfigWalk, ConfigurationsAreWalkedWithinTheirBytes)
{
    for (const ParseCase& c : ParseCases()) {
        // An exact-size heap copy: a read past it is an address-sanitizer report.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        HVUSB_CONFIG_CHOICE choice;
        // The two truncated rows pass 70 and 9 while the copy still holds all 71 bytes, so there
        // it is the returned status that shows the transferred length was respected.
        const ULONG transferred = c.transferred != 0 ? c.transferred : (ULONG)c.bytes.size();
        EXPECT_EQ(HVNET_ChooseInterfaces((PUSB_CONFIGURATION_DESCRIPTOR)copy.get(), transferred, &choice), c.status)
            << c.name;
        // The choice is not initialised here, so its fields are read only after the walk has
        // succeeded.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(choice.Count, c.selected) << c.name;
            EXPECT_EQ(!!choice.Ecm, c.ecm) << c.name;
            EXPECT_EQ(!!choice.MdlmModel, c.mdlm) << c.name;
        }
    }
}

TEST(UsbConfigWalk, AnAlternateSettingWithBulkPipesReplacesTheSettingBeforeIt)
{
    sim::ConfigBuilder b;
    // Both descriptors carry interface number 0: setting 0 has no endpoints and setting 1 has the
    // two bulk pipes. A count of 1 below shows that the second took the first one's place and was
    // not added beside it.
    b.Interface(0, 0, 0, 0xFF, 0xFF, 0xFF).Interface(0, 1, 2, 0xFF, 0xFF, 0xFF);
    b.Endpoint(0x82, kBulk, 512).Endpoint(0x02, kBulk, 512);
    Bytes bytes = b.Build();
    HVUSB_CONFIG_CHOICE choice;
    ASSERT_EQ(HVNET_ChooseInterfaces((PUSB_CONFIGURATION_DESCRIPTOR)bytes.data(), (ULONG)bytes.size(), &choice),
              STATUS_SUCCESS);
    ASSERT_EQ(choice.Count, 1u);
    EXPECT_EQ(choice.Interfaces[0]->bAlternateSetting, 1);
    EXPECT_FALSE(choice.CommFeatureSupported);
    EXPECT_EQ(choice.SpeedBits & 2, 2);
}

// ---- the pseudo device against the module's variants

struct VariantCase {
    const char* name;
    sim::NetworkLayout layout;
    UCHAR dataInterface;
    // Kept apart from dataInterface because the two differ for CDC Ethernet, where the data pipes
    // are on interface 1 and encapsulated commands go to interface 0.
    UCHAR encapsulatedInterface;
    UCHAR portType;
    bool identity;
    UCHAR speedBits;
};

std::vector<VariantCase> VariantCases()
{
    sim::NetworkLayout shipped;
    sim::NetworkLayout ecm;
    ecm.ecm = true;
    sim::NetworkLayout noMdlm;
    noMdlm.mdlm = false;
    sim::NetworkLayout noIdentityBits;
    // The MDLM descriptors stay in place here and only the detail value is cleared, so identity
    // must come out false for a different reason than in the noMdlm layout.
    noIdentityBits.detail1 = 0;
    sim::NetworkLayout fullSpeed;
    fullSpeed.bulkMaxPacket = 64;
    fullSpeed.interruptMaxPacket = 8;
    sim::NetworkLayout moved;
    // A number other than 0 shows that the interface is taken from the descriptors and not
    // assumed.
    moved.interfaceNumber = 5;
    return {
        {"as shipped", shipped, 0, 0, HVUSB_PORT_WITH_INTERRUPT, true, 1 | 4},
        {"CDC Ethernet", ecm, 1, 0, HVUSB_PORT_WITH_INTERRUPT, true, 1 | 2 | 4},
        {"no MDLM", noMdlm, 0, 0, HVUSB_PORT_WITH_INTERRUPT, false, 1 | 4},
        {"no identity capability", noIdentityBits, 0, 0, HVUSB_PORT_WITH_INTERRUPT, false, 1 | 4},
        {"full-speed packets", fullSpeed, 0, 0, HVUSB_PORT_WITH_INTERRUPT, true, 1},
        {"interface 5", moved, 5, 5, HVUSB_PORT_WITH_INTERRUPT, true, 1 | 4},
    };
}

class UsbVariants : public UsbTransportTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(UsbVariants, TheAdapterComesUpAndItsControlChannelWorks)
{
    const VariantCase& c = GetParam();
    Plugged& p = Plug(c.layout);
    PMP_ADAPTER adapter = BringUp(p);
    // Has to be an ASSERT, since the lines after it dereference the adapter and its extension.
    ASSERT_NE(adapter, nullptr);
    PHVNET_DEVICE_EXTENSION ext = Ext(adapter);
    EXPECT_EQ(ext->Usb.Pipes.DataInterfaceNumber, c.dataInterface);
    EXPECT_EQ(HVUSB_EncapsulatedInterface(ext), c.encapsulatedInterface);
    EXPECT_EQ(HVUSB_GetInterfaceNumber(adapter->TransportDevice), c.dataInterface);
    EXPECT_EQ(ext->PortType, c.portType);
    EXPECT_EQ(!!ext->IdentityValid, c.identity);
    EXPECT_EQ(ext->SpeedBits, c.speedBits);
    // Holds for the full-speed layout too, whose interrupt packets are only 8 bytes, so the buffer
    // cannot simply be one packet long.
    EXPECT_GE(ext->IntBufferSize, 16u);
    // Bring-up exchanged HCP frames with the module over the encapsulated channel, and its answers came back.
    EXPECT_GT(p.function->EncapsulatedCommands(), 3u);
    // Exactly one sync means bring-up did not have to start the HCP exchange over.
    EXPECT_EQ(p.hcp->Status().syncs, 1u);
    EXPECT_NE(MPClientId(adapter, HCP_SVC_WDS), 0);
    EXPECT_NE(MPClientId(adapter, HCP_SVC_DMS), 0);
    EXPECT_EQ(p.function->ControlLineState(), c.layout.ecm ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Module, UsbVariants, ::testing::ValuesIn(VariantCases()),
                         [](const ::testing::TestParamInfo<VariantCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "full-speed packets" becomes
                             // "full_speed_packets". Row names must remain distinct after this
                             // replacement.
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// ---- malformed descriptors fail the start and leave nothing behind

using UsbMalformed = UsbTransportTest;

TEST_F(UsbMalformed, AdaptersOnMalformedDescriptorsFailToStartAndLeaveNothing)
{
    const Bytes device = sim::ModuleDeviceDescriptor();
    Bytes noBulkIn;
    {
        sim::ConfigBuilder b;
        b.Interface(0, 0, 2, 0xFF, 0xFF, 0xFF).Endpoint(0x81, kInterrupt, 64, 5).Endpoint(0x02, kBulk, 512);
        noBulkIn = b.Build();
    }
    Bytes splitBulk;
    {
        sim::ConfigBuilder b;
        // Both bulk directions exist in this configuration, but OUT is on interface 0 and IN on
        // interface 1, so neither interface has a complete pair.
        b.Interface(0, 0, 2, 0xFF, 0xFF, 0xFF).Endpoint(0x81, kInterrupt, 64, 5).Endpoint(0x02, kBulk, 512);
        b.Interface(1, 0, 1, 0xFF, 0xFF, 0xFF).Endpoint(0x82, kBulk, 512);
        splitBulk = b.Build();
    }
    Bytes badDevice = device;
    // USB 2.0 allows 8, 16, 32 or 64 here, so 9 is invalid while the configuration paired with it
    // is good.
    badDevice[7] = 9;  // bMaxPacketSize0
    const Bytes good = VendorFunction();
    struct Case {
        const char* name;
        Bytes device;
        Bytes config;
    };
    // Each row breaks either the device descriptor or the configuration, never both, so a failed
    // start can be put down to one cause. Offset 5 in the last row is bConfigurationValue.
    const Case cases[] = {
        {"bLength 0", device, Patched(good, 9 + 9 + 5 + 21 + 6, 0)},
        {"interface 16", device, Patched(good, 9 + 2, 16)},
        {"missing endpoint descriptors", device, Patched(good, 9 + 4, 5)},
        {"no bulk-in pipe", device, noBulkIn},
        {"bulk pipes on two interfaces", device, splitBulk},
        {"device descriptor", badDevice, good},
        {"configuration value 2", device, Patched(good, 5, 2)},
    };
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        sim::Function& function = module_->AddRaw(c.device, c.config);
        kernel::PdoSpec spec;
        spec.className = u"Net";
        // The case name makes the instance id different for each device, whereas the
        // NetCfgInstanceId below is the same in every pass; the previous device is removed before
        // the next one uses it.
        spec.instanceId = u"USB\\VID_2A1C&PID_0101&MI_00\\RAW" + kernel::FromUtf8(c.name);
        PDEVICE_OBJECT pdo = bus_.AddFunction(&function, spec);
        kernel::RegSetString(kernel::DriverKeyPath(pdo), u"NetCfgInstanceId",
                             u"{5B33AC9D-1732-46D8-8861-317000000099}");
        ndis::AdapterId id = 0;
        // An EXPECT, so that a row that wrongly starts is reported and its device is still removed
        // before the next row runs.
        EXPECT_NE(ndis::InitializeAdapter(pdo, &id), NDIS_STATUS_SUCCESS) << c.name;
        kernel::RemoveDevice(pdo);
    }
}

} // namespace
} // namespace kelo::test
