// Descriptor bytes of the simulated module.
#include "kelo/sim/descriptors.h"

namespace kelo::sim {

// Builds USB descriptors byte by byte for the simulated functions. ConfigBuilder appends records
// to one body in call order, and Build puts the configuration header in front once the size and
// interface count are known. SerialConfiguration and NetworkConfiguration turn a layout into such
// a chain of calls, and the three layout functions supply ready settings. Call order matters,
// because class-specific and endpoint records belong to the interface record before them.
const uint8_t kMdlmGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                               0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

namespace {
constexpr uint8_t kEndpointBulk = 0x02;
constexpr uint8_t kEndpointInterrupt = 0x03;

// Low byte first, as USB requires: 0x0200 is stored as 0x00, 0x02.
void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
} // namespace

ConfigBuilder::ConfigBuilder(uint8_t attributes, uint8_t maxPower) : attributes_(attributes), maxPower_(maxPower) {}

ConfigBuilder& ConfigBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                                        uint8_t subclass, uint8_t protocol)
{
    body_.insert(body_.end(), {9, 0x04, number, alternate, numEndpoints, cls, subclass, protocol, 0});
    return *this;
}

ConfigBuilder& ConfigBuilder::Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket, uint8_t interval)
{
    body_.insert(body_.end(), {7, 0x05, address, type});
    Put16(body_, maxPacket);
    body_.push_back(interval);
    return *this;
}

ConfigBuilder& ConfigBuilder::CdcHeader()
{
    body_.insert(body_.end(), {5, cdc::kCsInterface, cdc::kSubtypeHeader, 0x10, 0x01});
    return *this;
}

ConfigBuilder& ConfigBuilder::Mdlm(const uint8_t guid[16])
{
    body_.insert(body_.end(), {21, cdc::kCsInterface, cdc::kSubtypeMdlm, 0x00, 0x01});
    body_.insert(body_.end(), guid, guid + 16);
    return *this;
}

ConfigBuilder& ConfigBuilder::MdlmDetail(uint8_t detail0, uint8_t detail1)
{
    body_.insert(body_.end(), {6, cdc::kCsInterface, cdc::kSubtypeMdlmDetail, 0x00, detail0, detail1});
    return *this;
}

ConfigBuilder& ConfigBuilder::Acm(uint8_t capabilities)
{
    body_.insert(body_.end(), {4, cdc::kCsInterface, cdc::kSubtypeAcm, capabilities});
    return *this;
}

ConfigBuilder& ConfigBuilder::Union(uint8_t control, uint8_t data)
{
    body_.insert(body_.end(), {5, cdc::kCsInterface, cdc::kSubtypeUnion, control, data});
    return *this;
}

// Appends the bytes without checking them, so a body can hold malformed records; the walk in Build
// has to cope with them.
ConfigBuilder& ConfigBuilder::Raw(const Bytes& bytes)
{
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes ConfigBuilder::Build() const
{
    // bNumInterfaces counts distinct interface numbers among well-formed interface descriptors.
    bool seen[256] = {};
    uint8_t interfaces = 0;
    // A record shorter than its own two-byte head ends the walk; a zero length would otherwise
    // never advance.
    for (size_t p = 0; p + 2 <= body_.size() && body_[p] >= 2; p += body_[p]) {
        // Alternate settings repeat the interface number and count once: interfaces 2, 3 and 3
        // again give 2.
        if (body_[p + 1] == 0x04 && body_[p] >= 9 && p + 9 <= body_.size() && !seen[body_[p + 2]]) {
            seen[body_[p + 2]] = true;
            ++interfaces;
        }
    }
    Bytes out{9, 0x02};
    // The total covers the 9-byte header too, so a 23-byte body gives 32.
    Put16(out, static_cast<uint16_t>(9 + body_.size()));
    // The 1 after the count is the configuration value, which the host must name when it selects
    // this configuration.
    out.insert(out.end(), {interfaces, 1, 0, attributes_, maxPower_});
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

Bytes ModuleDeviceDescriptor(uint16_t vendorId, uint16_t productId)
{
    Bytes d{18, 0x01};
    Put16(d, 0x0200);
    // Zero class, subclass and protocol leave the class to each interface; 64 is the packet size
    // of endpoint 0.
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});
    Put16(d, vendorId);
    Put16(d, productId);
    Put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

Bytes SerialConfiguration(const SerialLayout& l)
{
    const uint8_t endpoints = (l.bulkPipes ? 2 : 0) + (l.interruptPipe ? 1 : 0);
    ConfigBuilder b;
    if (l.controlAndData) {
        b.Interface(l.interfaceNumber, 0, 0, cdc::kClassComm, cdc::kSubclassObex, 0);
    } else {
        b.Interface(l.interfaceNumber, 0, endpoints, cdc::kClassVendor, cdc::kClassVendor, cdc::kClassVendor);
    }
    if (l.mdlm) {
        uint8_t guid[16];
        for (int i = 0; i < 16; ++i) {
            guid[i] = kMdlmGuid[i];
        }
        // Inverting the last byte, 0x5D to 0xA2, guarantees a GUID that differs while the record
        // stays well formed.
        if (!l.mdlmGuidMatches) {
            guid[15] ^= 0xFF;
        }
        b.CdcHeader().Mdlm(guid);
        if (l.mdlmDetail) {
            b.MdlmDetail(l.detail0, l.detail1);
        }
    }
    if (l.acm) {
        b.Acm(l.acmCapabilities);
    }
    // The data interface has an empty alternate 0 and an alternate 1 that declares the endpoints.
    // The endpoint records appended below therefore fall under alternate 1, which must come last.
    if (l.controlAndData) {
        const uint8_t data = static_cast<uint8_t>(l.interfaceNumber + 1);
        b.Union(l.interfaceNumber, data);
        b.Interface(data, 0, 0, cdc::kClassData, 0, 0);
        b.Interface(data, 1, endpoints, cdc::kClassData, 0, 0);
    }
    if (l.interruptPipe) {
        // Bit 0x80 marks the IN direction. With endpointBase 3 the interrupt pipe is 0x84 and the
        // bulk pair is 0x83 and 0x03.
        b.Endpoint(static_cast<uint8_t>(0x80 | (l.endpointBase + 1)), kEndpointInterrupt, l.interruptMaxPacket, 5);
    }
    if (l.bulkPipes) {
        b.Endpoint(static_cast<uint8_t>(0x80 | l.endpointBase), kEndpointBulk, l.bulkMaxPacket);
        b.Endpoint(l.endpointBase, kEndpointBulk, l.bulkMaxPacket);
    }
    return b.Build();
}

Bytes NetworkConfiguration(const NetworkLayout& l)
{
    ConfigBuilder b;
    const uint8_t n = l.interfaceNumber;
    // Must run right after the interface it describes, before that interface's endpoints, hence a
    // call in each branch.
    auto mdlm = [&] {
        if (l.mdlm) {
            b.CdcHeader().Mdlm(kMdlmGuid).MdlmDetail(l.detail0, l.detail1);
        }
    };
    if (l.ecm) {
        // The control interface declares one endpoint, the interrupt pipe; the bulk pair belongs
        // to alternate 1 of interface n + 1.
        b.Interface(n, 0, 1, cdc::kClassComm, cdc::kSubclassEthernet, 0).CdcHeader().Union(n, n + 1);
        mdlm();
        b.Endpoint(0x81, kEndpointInterrupt, l.interruptMaxPacket, 5);
        b.Interface(n + 1, 0, 0, cdc::kClassData, 0, 0);
        b.Interface(n + 1, 1, 2, cdc::kClassData, 0, 0);
        b.Endpoint(0x82, kEndpointBulk, l.bulkMaxPacket).Endpoint(0x02, kEndpointBulk, l.bulkMaxPacket);
    } else {
        b.Interface(n, 0, 3, cdc::kClassVendor, cdc::kClassVendor, cdc::kClassVendor);
        mdlm();
        b.Endpoint(0x81, kEndpointInterrupt, l.interruptMaxPacket, 5);
        b.Endpoint(0x82, kEndpointBulk, l.bulkMaxPacket).Endpoint(0x02, kEndpointBulk, l.bulkMaxPacket);
    }
    return b.Build();
}

SerialLayout ModemLayout()
{
    SerialLayout l;
    l.interfaceNumber = 2;
    l.endpointBase = 3;
    return l;
}

// Base 5 puts the bulk pair, if the layout has one, at 0x85 and 0x05, clear of the addresses
// derived from the modem's base 3.
SerialLayout DiagnosticsLayout()
{
    SerialLayout l;
    l.interfaceNumber = 3;
    l.interruptPipe = false;
    l.acm = false;
    l.endpointBase = 5;
    return l;
}

SerialLayout NmeaLayout()
{
    SerialLayout l;
    l.interfaceNumber = 4;
    l.interruptPipe = false;
    l.acm = false;
    l.endpointBase = 6;
    return l;
}

} // namespace kelo::sim
