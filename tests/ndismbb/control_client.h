// The client side of the control-device tests: frames and payloads as the clients and the module write them,
// and the control device opened and driven as the local-service account.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hcp_frame.h"
#include "kelo/kernel_client.h"
#include "kelo/sim/hcp_codec.h"
#include "instance_guid.h"
#include "mpioc.h"

namespace kelo::test {

constexpr uint16_t kPdsSetEventReport = 0x01;
constexpr uint16_t kPdsEventReport = 0x01;

// A service message (no multiplexing header) as a client writes it.
inline std::vector<uint8_t> ServiceMessage(uint8_t service, uint16_t transaction, uint16_t messageId,
                                           std::vector<sim::hcp::Tlv> tlvs = {})
{
    std::vector<uint8_t> frame = sim::hcp::BuildRequest(service, 0, transaction, messageId, std::move(tlvs));
    return std::vector<uint8_t>(frame.begin() + HCP_MUX_HEADER_SIZE, frame.end());
}

// A frame from the device to (service, client) with a message of the given kind flags.
inline std::vector<uint8_t> DeviceFrame(uint8_t service, uint8_t client, uint8_t kindFlags, uint16_t messageId,
                                        std::vector<sim::hcp::Tlv> tlvs = {}, uint16_t transaction = 0)
{
    sim::hcp::Frame frame;
    frame.muxFlags = sim::hcp::kMuxFlagsFromDevice;
    frame.service = service;
    frame.clientId = client;
    frame.messageFlags = kindFlags;
    frame.transactionId = transaction;
    frame.messageId = messageId;
    frame.tlvs = std::move(tlvs);
    return sim::hcp::BuildFrame(frame);
}

inline uint64_t U64Of(const std::vector<uint8_t>& bytes)
{
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
    return v;
}

inline uint32_t PayloadOf(const kernel::RequestPtr& request)
{
    uint32_t v = 0;
    auto out = request->Output();
    std::memcpy(&v, out.data(), out.size() < 4 ? out.size() : 4);
    return v;
}

inline std::vector<uint8_t> BytesOf(uint64_t v)
{
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

using kernel::DeviceFile;
using FilePtr = std::unique_ptr<DeviceFile>;

struct ControlClient {
    static std::u16string MainPath(int n = 1) { return u"\\\\.\\" + InstanceGuid(n) + u"_1"; }
    static std::u16string NodePath(uint8_t service, int n = 1)
    {
        return MainPath(n) + u"\\" + kernel::FromUtf8(std::to_string(service));
    }

    static FilePtr Open(const std::u16string& path, NTSTATUS* status = nullptr, ULONG process = 100)
    {
        FilePtr file;
        kernel::OpenOptions options;
        options.caller = kernel::Identity::LocalService;
        options.process = process;
        NTSTATUS s = DeviceFile::Open(path, &file, options);
        if (status != nullptr) {
            *status = s;
        }
        return file;
    }

    static FilePtr OpenMain() { return Open(MainPath()); }

    // IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT; the node name it returns.
    static NTSTATUS Allocate(DeviceFile& main, uint8_t service, std::string* node = nullptr, ULONG output = 64)
    {
        std::vector<uint8_t> out;
        NTSTATUS status = main.Ioctl(IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {service}, output, &out);
        if (node != nullptr) {
            *node = std::string(out.begin(), out.end());
        }
        return status;
    }

    // Allocates and opens a node of the service; null when either fails.
    static FilePtr OpenService(DeviceFile& main, uint8_t service, ULONG process = 100)
    {
        if (Allocate(main, service) != STATUS_SUCCESS) {
            return nullptr;
        }
        return Open(NodePath(service), nullptr, process);
    }

    static uint8_t ClientIdOf(DeviceFile& node)
    {
        std::vector<uint8_t> out;
        return node.Ioctl(IOCTL_HVDEV_GET_CLIENT_ID, {}, 1, &out) == STATUS_SUCCESS && out.size() == 1 ? out[0] : 0;
    }
};

} // namespace kelo::test
