// The device side of the position bridge: the protocol database, one protocol server per wanted service,
// connecting to a listed network adapter of a supported device, and the request exchange on the position
// service with its result codes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core_database.h"
#include "device_plugins.h"
#include "data_parser.h"
#include "service_message.h"
#include "hcp_protocol_server.h"

namespace geobridge {

// Last-error codes of the core.
enum eCoreError : int32_t {
    kCoreOk = 0,
    kCoreNoServerOrLostStatus = 2,
    kCoreNoMessage = 3,
    kCoreKeyWithoutNode = 4,
    kCoreNoDevice = 6,
    kCoreNoControlDevice = 7,
    kCoreNotConnected = 8,
    kCoreServiceNotOpened = 10,
    kCoreRefused = 11,
    kCoreRequestFailed = 12,
    kCoreNoResponse = 13,
    kCoreNoStatusNotSent = 14,
    kCoreNoStatusAfterSend = 15,
    kCoreNoResult = 16,
};
constexpr int32_t kDeviceErrorBase = 1000; // a failed HCP result: 1000 + the device's error (1003 for 0)

// Narrow text (the thread's code page) to UTF-16 and back.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

struct sListedDevice {
    std::string path; // lower-cased device-interface path
    std::string key;  // device key, may be empty
};

class cKeloHCPCore {
public:
    static constexpr int32_t kPositionService = 6;
    static constexpr uint32_t kStatusWaitMs = 2000;
    static constexpr uint32_t kResponseTimeoutMs = 2000;
    static constexpr uint32_t kInterfaceDetailBytes = 4104;

    cKeloHCPCore() = default;
    virtual ~cKeloHCPCore();
    cKeloHCPCore(const cKeloHCPCore&) = delete;
    cKeloHCPCore& operator=(const cKeloHCPCore&) = delete;

    virtual bool Setup();
    virtual bool Teardown();
    // The present network adapters of supported devices, in enumeration order.
    virtual std::vector<sListedDevice> ListDevices();
    // Node and key absent: "nullptr"; a key needs a node.
    virtual bool Connect(const std::string* node, const std::string* key);
    virtual bool Disconnect();
    virtual bool QueryConnectedDevice(std::string* node, std::string* key);

    cHCPProtocolServer* GetServer(int32_t service) const;
    // The response to `message` on the position service, or an empty buffer (the reason in the last error).
    sProtocolBuffer SendRequest(sSharedBuffer* message);
    int32_t SendAndGetResult(sSharedBuffer* message);

    // The fields of the first TLV of `message` whose entity key is `key`, read once without formatting or
    // naming; empty for a key of fewer than 3 numbers or no such TLV.
    static std::vector<sParsedField> ParseTlvFields(cCoreDatabase& database, const sProtocolBuffer& message,
                                                    const std::vector<sTlvRecord>& tlvs, const EntityKey& key);

    // The path rule: the second "#" token is the hardware id; the fourth token's part after "\" is the
    // reference string, accepted only as a brace-enclosed GUID, and the control device is it + "_1".
    static bool ParseDevicePath(const std::string& path, std::string* hardwareId, std::wstring* controlDevice);
    static bool ParseDevicePath(const std::wstring& path, std::string* hardwareId, std::wstring* controlDevice);

    int32_t GetLastError() const { return lastError_; }
    const std::string& GetConnectedNode() const { return node_; }
    const std::string& GetConnectedKey() const { return key_; }
    cCoreDatabase& GetDatabase() { return database_; }

protected:
    void AddWantedService(int32_t service, bool required) { wanted_.insert({service, required}); }
    std::set<std::string>& SupportedHardwareIds() { return supportedIds_; }

private:
    bool IsRequired(int32_t service) const;
    bool Fail(int32_t code);
    int32_t AwaitStatuses(cStatusQueue& queue, uint32_t requestId, cHCPProtocolServer& server, sProtocolBuffer* response);

    cCoreDatabase database_;
    std::set<std::pair<int32_t, bool>> wanted_;
    std::map<int32_t, std::unique_ptr<cHCPProtocolServer>> servers_;
    std::string node_;
    std::string key_;
    int32_t lastError_ = kCoreOk;
    cDeviceRegistry registry_;
    std::set<std::string> supportedIds_;
};

} // namespace geobridge
