// The configuration-descriptor helpers over well-formed and malformed descriptor sets: every walk stays
// inside wTotalLength (the buffers are exactly that long, so the address sanitizer sees any overread).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

#include "usbdlib.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Header with wTotalLength = 9 + body, then the body.
Bytes Config(const Bytes& body, UCHAR numInterfaces = 1)
{
    const size_t total = 9 + body.size();
    // wTotalLength is stored low byte first. An interface and two endpoints make a body of 9 + 7 +
    // 7 = 23 bytes, so the total is 32 and the two bytes are 32 and 0; a total of 300 would give
    // 44 and 1.
    Bytes c{9, 2, UCHAR(total), UCHAR(total >> 8), numInterfaces, 1, 0, 0xA0, 50};
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

// Interface 0, alternate setting 0, which declares two endpoints. The declared number is just a
// byte here: several cases put fewer endpoint descriptors behind it.
const Bytes kIf0{9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0};
// Bulk endpoint 1, IN because bit 7 of 0x81 is set. The packet size bytes 0x00, 0x02 are
// little-endian for 512. kEpOut differs only in the direction bit.
const Bytes kEpIn{7, 5, 0x81, 2, 0x00, 0x02, 0};
const Bytes kEpOut{7, 5, 0x01, 2, 0x00, 0x02, 0};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct Case {
    const char* name;
    Bytes config;
    // Each alternate setting has its own descriptor and counts separately: interface 0 plus two
    // settings of interface 1 make 3.
    int interfaces;  // interface descriptors the Ex parser finds walking from the start
    int endpoints;   // endpoint descriptors USBD_ParseDescriptors finds
    // Depends on finding at least one interface. Missing or damaged endpoint descriptors do not
    // make the request fail.
    bool request;    // USBD_CreateConfigurationRequestEx over the found interfaces succeeds
};

std::vector<Case> Cases()
{
    Bytes totalTooSmall = Config(Cat({kIf0, kEpIn, kEpOut}));
    totalTooSmall[2] = 8;  // wTotalLength below the header itself
    Bytes lengthPastEnd = Config(Cat({kIf0, kEpIn, Bytes{7, 5, 0x01, 2, 0x00}}));
    lengthPastEnd[2] = UCHAR(lengthPastEnd.size());  // the last endpoint claims 7 bytes, 5 remain
    // The descriptor claims 9 bytes but only 5 follow the header, so the total is 14 and the
    // interface must not be reported.
    Bytes interfaceCut = Config(Bytes{9, 4, 0, 0, 0});
    // A bLength below 2 cannot cover the length and type bytes, and 0 would never move the walk
    // on, so the walk ends there: with bLength 0 after kIf0, the interface is found but the valid
    // kEpOut behind it is not, giving 1 and 0. An endpoint descriptor of length 4 is short but can
    // be stepped over, so it counts and kEpOut is still reached, giving 2.
    return {
        {"well formed", Config(Cat({kIf0, kEpIn, kEpOut})), 1, 2, true},
        {"two interfaces and alternate settings",
         Config(Cat({kIf0, kEpIn, kEpOut, Bytes{9, 4, 1, 0, 0, 0x0A, 0, 0, 0}, Bytes{9, 4, 1, 1, 2, 0x0A, 0, 0, 0},
                     Bytes{7, 5, 0x82, 2, 0x40, 0, 0}, Bytes{7, 5, 0x02, 2, 0x40, 0, 0}}),
                2),
         3, 4, true},
        {"header only", Config({}, 0), 0, 0, false},
        {"wTotalLength below 9", totalTooSmall, 0, 0, false},
        {"bLength 0 ends the walk", Config(Cat({kIf0, Bytes{0, 5, 0x81, 2, 0, 2, 0}, kEpOut})), 1, 0, true},
        {"bLength 1 ends the walk", Config(Cat({kIf0, Bytes{1, 5}, kEpIn})), 1, 0, true},
        {"descriptor reaching past the end", lengthPastEnd, 1, 1, true},
        {"interface descriptor cut short", interfaceCut, 0, 0, false},
        {"short interface descriptor is not an interface",
         Config(Cat({Bytes{5, 4, 0, 0, 2}, kEpIn, kEpOut})), 0, 2, false},
        {"short endpoint descriptor still walked", Config(Cat({kIf0, Bytes{4, 5, 0x81, 2}, kEpOut})), 1, 2, true},
        {"zero endpoints", Config(Bytes{9, 4, 0, 0, 0, 0xFF, 0, 0, 0}), 1, 0, true},
        {"wrong descriptor type instead of interface", Config(Cat({Bytes{9, 7, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0},
                                                                    kEpIn, kEpOut})),
         0, 2, false},
        {"interface number 16", Config(Bytes{9, 4, 16, 0, 0, 0xFF, 0, 0, 0}), 1, 0, true},
        {"interface number 255", Config(Bytes{9, 4, 255, 0, 0, 0xFF, 0, 0, 0}), 1, 0, true},
        {"class-specific descriptors between", Config(Cat({kIf0, Bytes{5, 0x24, 0, 0x10, 1}, kEpIn,
                                                            Bytes{4, 0x24, 2, 1}, kEpOut})),
         1, 2, true},
    };
}

class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, WalksStayInsideAndFindWhatIsThere)
{
    const Case& c = GetParam();
    // An exact-size heap copy: any read past wTotalLength is an address-sanitizer error.
    const size_t total = std::min<size_t>(c.config.size(), c.config[2] | (c.config[3] << 8));
    // The fixed header must be readable even when wTotalLength denies it: with a total of 8 the
    // buffer still gets 9 bytes.
    std::vector<UCHAR> buffer(c.config.begin(), c.config.begin() + std::max<size_t>(total, 9));
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.data());

    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Each step restarts the search just behind the interface found last, using its own bLength.
    // The parser must therefore accept a start position at the very end of the set and return
    // null.
    for (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
         i != nullptr;
         i = USBD_ParseConfigurationDescriptorEx(config, reinterpret_cast<PUCHAR>(i) + i->bLength, -1, -1, -1, -1,
                                                 -1)) {
        list.push_back({i, nullptr});
        // Ends the test if the parser keeps returning descriptors without moving forward; no case
        // has this many interfaces. The endpoint walk below has a similar limit.
        ASSERT_LE(list.size(), 16u);
    }
    EXPECT_EQ(static_cast<int>(list.size()), c.interfaces);

    int endpoints = 0;
    for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(config, config->wTotalLength, config,
                                                          USB_ENDPOINT_DESCRIPTOR_TYPE);
         d != nullptr; d = USBD_ParseDescriptors(config, config->wTotalLength, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                                 USB_ENDPOINT_DESCRIPTOR_TYPE)) {
        ++endpoints;
        ASSERT_LE(endpoints, 64);
    }
    EXPECT_EQ(endpoints, c.endpoints);

    // The request builder reads the list up to an entry with a null descriptor. If no interface
    // was found, this is the only entry and the builder must return null.
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
    EXPECT_EQ(urb != nullptr, c.request);
    if (urb != nullptr) {
        // Leaves out the terminating entry. The builder has set Interface in the others to point
        // into the URB.
        for (size_t i = 0; i + 1 < list.size(); ++i) {
            ASSERT_NE(list[i].Interface, nullptr);
            EXPECT_EQ(list[i].Interface->InterfaceNumber, list[i].InterfaceDescriptor->bInterfaceNumber);
            // The pipe count comes from bNumEndpoints, not from the endpoint descriptors present:
            // in the bLength 0 case it is 2 although the walk finds none.
            EXPECT_EQ(list[i].Interface->NumberOfPipes, list[i].InterfaceDescriptor->bNumEndpoints);
        }
        ExFreePool(urb);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ParserTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             // Test names may hold only letters, digits and underscores, so
                             // "header only" becomes "header_only". Names in the table must stay
                             // different after this replacement.
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(DescriptorParser, FiltersByNumberAlternateAndClass)
{
    Bytes c = Config(Cat({kIf0, kEpIn, Bytes{9, 4, 1, 0, 0, 0x0A, 0, 0, 0}, Bytes{9, 4, 1, 1, 1, 0x0A, 0, 0, 0},
                          kEpOut}),
                     2);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
    // The arguments after the start position are interface number, alternate setting, class,
    // subclass and protocol. Asking for 1, 1 must skip setting 0 of the same interface, which has
    // no endpoints, and return the one with a single endpoint.
    PUSB_INTERFACE_DESCRIPTOR alt = USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(alt->bNumEndpoints, 1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 0x0A, -1, -1)->bInterfaceNumber, 1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, -1, -1, -1, -1), nullptr);
    // A start position outside the descriptor finds nothing.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, c.data() + c.size(), -1, -1, -1, -1, -1), nullptr);
    // Also refused are a start one byte before the set and a missing configuration descriptor.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, c.data() - 1, -1, -1, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(nullptr, c.data(), -1, -1, -1, -1, -1), nullptr);
}

TEST(DescriptorParser, CreateRefusesInterfacesOutsideTheDescriptor)
{
    Bytes c = Config(Cat({kIf0, kEpIn, kEpOut}));
    // The copy has the same bytes as the interface in the set but lies in another buffer, so it
    // must be refused for its address, not its contents.
    Bytes other = kIf0;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
    USBD_INTERFACE_LIST_ENTRY list[] = {{reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(other.data()), nullptr},
                                        {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, empty), nullptr);
    // An endpoint descriptor passed off as an interface.
    USBD_INTERFACE_LIST_ENTRY wrong[] = {{reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 18), nullptr},
                                         {nullptr, nullptr}};
    // Offset 18 is 9 bytes of header plus 9 of interface, where kEpIn begins. The pointer lies
    // inside the set, so only the descriptor itself can give it away.
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, wrong), nullptr);
}

TEST(SelectConfigurationRequest, SizedForEachInterfaceAndItsPipes)
{
    Bytes c = Config(Cat({kIf0, kEpIn, kEpOut, Bytes{9, 4, 1, 0, 0, 0x0A, 0, 0, 0}, Bytes{9, 4, 2, 0, 1, 0xFF, 0, 0, 0},
                          Bytes{7, 5, 0x83, 3, 0x10, 0, 5}}),
                     3);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
    // One entry more than there are interfaces: the zeroed last one ends the list.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    for (int n = 0; n < 3; ++n) {
        list[n].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, n, 0, -1, -1, -1);
        ASSERT_NE(list[n].InterfaceDescriptor, nullptr);
    }
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Three interfaces with 2 + 0 + 1 = 3 pipes in total.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    // The first interface record is the one built into the URB. The others follow without gaps, so
    // a reader finds the next record by adding Length, as checked at the end of the loop.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[0].Interface), reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface));
    const ULONG pipes[] = {2, 0, 1};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(list[n].Interface->Length, GET_USBD_INTERFACE_SIZE(pipes[n]));
        EXPECT_EQ(list[n].Interface->InterfaceNumber, n);
        EXPECT_EQ(list[n].Interface->NumberOfPipes, pipes[n]);
        for (ULONG p = 0; p < pipes[n]; ++p) {
            EXPECT_EQ(list[n].Interface->Pipes[p].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
            // Handles stay null in the new request; they get values only when the configuration is
            // selected.
            EXPECT_EQ(list[n].Interface->Pipes[p].PipeHandle, nullptr);
        }
        if (n > 0) {
            EXPECT_EQ(reinterpret_cast<PUCHAR>(list[n].Interface),
                      reinterpret_cast<PUCHAR>(list[n - 1].Interface) + list[n - 1].Interface->Length);
        }
    }
    ExFreePool(urb);
}

// The parsers and tests lay these structures directly over raw descriptor bytes, so any padding
// would shift the later fields. bNumConfigurations at 17 is the last byte of the 18-byte device
// descriptor.
TEST(DescriptorRecords, LayoutIsTheWireFormat)
{
    EXPECT_EQ(offsetof(USB_DEVICE_DESCRIPTOR, bcdUSB), 2u);
    EXPECT_EQ(offsetof(USB_DEVICE_DESCRIPTOR, idVendor), 8u);
    EXPECT_EQ(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations), 17u);
    EXPECT_EQ(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), 2u);
    EXPECT_EQ(offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes), 7u);
    EXPECT_EQ(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints), 4u);
    EXPECT_EQ(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize), 4u);
    EXPECT_EQ(offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval), 6u);
}

} // namespace
