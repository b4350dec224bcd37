// Descriptor bytes of the simulated module: a builder for configuration descriptors and the module's own
// device and function descriptor sets (network, modem, diagnostics, NMEA) with their variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::sim {

using Bytes = std::vector<uint8_t>;

// CDC and vendor codes the module speaks.
namespace cdc {
constexpr uint8_t kClassComm = 0x02;
constexpr uint8_t kClassData = 0x0A;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kSubclassAcm = 0x02;
constexpr uint8_t kSubclassEthernet = 0x06;
constexpr uint8_t kSubclassMdlm = 0x0A;
constexpr uint8_t kSubclassObex = 0x0B;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kSubtypeHeader = 0x00;
constexpr uint8_t kSubtypeAcm = 0x02;
constexpr uint8_t kSubtypeUnion = 0x06;
constexpr uint8_t kSubtypeMdlm = 0x12;
constexpr uint8_t kSubtypeMdlmDetail = 0x13;
// Class requests.
constexpr uint8_t kSendEncapsulatedCommand = 0x00;
constexpr uint8_t kGetEncapsulatedResponse = 0x01;
constexpr uint8_t kSetCommFeature = 0x02;
constexpr uint8_t kGetCommFeature = 0x03;
constexpr uint8_t kClearCommFeature = 0x04;
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kGetLineCoding = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
// Notifications on the interrupt pipe.
constexpr uint8_t kNetworkConnection = 0x00;
constexpr uint8_t kResponseAvailable = 0x01;
constexpr uint8_t kSerialState = 0x20;
constexpr uint8_t kConnectionSpeedChange = 0x2A;
// The module's vendor requests (bmRequestType 0xC0).
constexpr uint8_t kVendorIdentity = 0x01;
constexpr uint8_t kVendorTrailer = 0x81;
constexpr uint8_t kVendorBtst = 0xFE;
} // namespace cdc

// The module's MDLM model identifier (bGUID of its MDLM functional descriptors).
extern const uint8_t kMdlmGuid[16];

// Builds one configuration descriptor; wTotalLength and bNumInterfaces are filled by Build().
class ConfigBuilder {
public:
    explicit ConfigBuilder(uint8_t attributes = 0xA0, uint8_t maxPower = 250);
    ConfigBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subclass,
                             uint8_t protocol);
    ConfigBuilder& Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket, uint8_t interval = 0);
    ConfigBuilder& CdcHeader();
    ConfigBuilder& Mdlm(const uint8_t guid[16]);
    ConfigBuilder& MdlmDetail(uint8_t detail0, uint8_t detail1);
    ConfigBuilder& Acm(uint8_t capabilities);
    ConfigBuilder& Union(uint8_t control, uint8_t data);
    ConfigBuilder& Raw(const Bytes& bytes);
    Bytes Build() const;

private:
    Bytes body_;
    uint8_t attributes_;
    uint8_t maxPower_;
};

// The module's device descriptor (USB 2.00, one configuration, composite).
Bytes ModuleDeviceDescriptor(uint16_t vendorId = 0x2A1C, uint16_t productId = 0x0101);

// Options of one serial function's descriptors. Defaults give the modem port as the module ships it.
struct SerialLayout {
    uint8_t interfaceNumber = 2;
    bool interruptPipe = true;  // false: a diagnostics-style port (bulk only)
    bool bulkPipes = true;
    uint16_t bulkMaxPacket = 512;
    uint16_t interruptMaxPacket = 16;
    bool mdlm = true;
    bool mdlmGuidMatches = true;
    bool mdlmDetail = true;
    uint8_t detail0 = 0x00;  // bit 0 with detail1 bit 0: "BTST" query; with detail1 bit 4: trailer query
    uint8_t detail1 = 0x00;
    bool acm = true;
    uint8_t acmCapabilities = 0x01;  // bit 0: the comm-feature requests
    uint8_t endpointBase = 0x02;     // endpoint numbers used: base (bulk), base + 1 (interrupt)
    // Control-and-data form: a CDC control interface (class 2, subclass 0x0B, no endpoints) carrying the
    // functional descriptors, then a CDC-data interface (number + 1) whose alternate setting 1 has the pipes.
    bool controlAndData = false;
};

// Options of the network function's descriptors.
struct NetworkLayout {
    uint8_t interfaceNumber = 0;
    bool ecm = false;  // true: CDC Ethernet control interface (interrupt) plus a CDC-data interface
    uint16_t bulkMaxPacket = 512;
    uint16_t interruptMaxPacket = 64;
    bool mdlm = true;
    uint8_t detail0 = 0x03;  // bits 0 and 1 with detail1 bit 1: the device answers the identity query
    uint8_t detail1 = 0x02;
};

Bytes SerialConfiguration(const SerialLayout& layout);
Bytes NetworkConfiguration(const NetworkLayout& layout);

// The three serial functions of the shipped module.
SerialLayout ModemLayout();        // interface 2: interrupt + bulk pipes
SerialLayout DiagnosticsLayout();  // interface 3: bulk pipes only
SerialLayout NmeaLayout();         // interface 4: bulk pipes only

} // namespace kelo::sim
