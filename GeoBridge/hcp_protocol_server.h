// The protocol server of one HCP service: transaction ids, response matching, and the service's client node
// opened through the network driver's control device.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "protocol_server.h"

namespace geobridge {

// Control codes of the network driver's control device, as the bridge uses them.
constexpr DWORD IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT = 0x223430;
constexpr DWORD IOCTL_HVDEV_GET_DEVICE_KEY = 0x223444;

// Services that have a client node: 1 to 7, 9, 224 to 226.
bool IsNodeService(int32_t service);
// The client node name for `service` asked of the control device, empty on any failure.
std::wstring QueryServiceDevice(const std::wstring& controlDevice, int32_t service);
// The device key (MEID) known to the control device, empty on any failure.
std::wstring QueryDeviceKey(const std::wstring& controlDevice);
// Whether a node name answered by the control device has the only form the driver gives: the control
// device's own name (after its last "\"), "\" and the service number in decimal; device names are
// compared without regard to case, as the platform does.
bool IsExpectedNodeName(const std::wstring& controlDevice, int32_t service, const std::wstring& node);

class sHCPServiceBuffer;

class cHCPProtocolServer : public cProtocolServer {
public:
    // Room for the largest valid service message, so every message the node holds can be read.
    static constexpr uint32_t kReceiveBufferSize = kMaxMessageSize;
    static constexpr uint32_t kLogCapacity = 512;

    explicit cHCPProtocolServer(int32_t service);

    // Asks the control device for this service's client node, checks its name, keeps the device key and
    // opens the node.
    bool OpenService(const std::wstring& controlDevice);
    int32_t GetService() const { return service_; }
    std::wstring GetDeviceKey() const;

    bool CheckRequest(const sProtocolRequest& request) override;
    bool OnPortOpen() override { return true; }
    bool OnPortClose() override { return true; }
    // Writes the next transaction id (1 to 0xFFFF, never 0) into a valid service message in place.
    sProtocolBuffer StampTransaction(const sProtocolBuffer& buffer, bool* substitute) override;
    bool DecodeReceived(uint32_t bytes, uint32_t* logIndex, bool* abort) override;
    virtual bool MatchesCurrentRequest(const sHCPServiceBuffer& received);
    virtual bool AbortsTransmission() { return false; }

private:
    uint16_t transactionCounter_ = 0;
    int32_t service_;
    mutable std::mutex keyLock_;
    std::wstring deviceKey_;
};

} // namespace geobridge
