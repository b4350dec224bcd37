// The device core: connect and disconnect over the protocol servers, the connection check, and the request
// exchange whose status queue is shared with the request's notifier, so a status that arrives after the
// exchange gave up (a cancel that failed, a command that ended late) is dropped instead of written into
// freed memory.
#include "hcp_core.h"

#include <cctype>
#include <cwctype>

#include "hcpdb_resources.h"
#include "text_utils.h"

namespace geobridge {
namespace {

constexpr uint32_t kStatusQueueCapacity = 12;
// SendAndGetResult looks for this TLV in a response and accepts it only with a 4-byte value.
constexpr uint8_t kResultTlv = 0x02;

} // namespace

// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted or written. Empty text and a failed conversion both give an empty string.
std::wstring Widen(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    return wide;
}

// A character the thread's code page lacks is replaced, so narrowing and widening again may not
// restore the text.
std::string Narrow(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    }
    return narrow;
}

namespace {

std::wstring LowerWide(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

std::string LowerNarrow(std::string text)
{
    for (char& c : text) {
        // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is
        // undefined behaviour.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "{" 8-4-4-4-12 hexadecimal digits "}".
bool IsBracedGuid(std::wstring_view text)
{
    static constexpr size_t kLength = 38;
    if (text.size() != kLength || text.front() != L'{' || text.back() != L'}') {
        return false;
    }
    for (size_t i = 1; i + 1 < kLength; ++i) {
        // Index 0 is the brace, so 8 digits fill 1 to 8 and the first dash sits at 9; groups of
        // four then put the others at 14, 19 and 24.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(text[i]))) {
            return false;
        }
    }
    return true;
}

// A missing token reads as an empty view, so ParseDevicePath needs no count check of its own.
std::wstring_view TokenAt(const std::vector<std::wstring_view>& tokens, size_t index)
{
    return index < tokens.size() ? tokens[index] : std::wstring_view();
}

// Low byte first: 0x34 0x12 gives 0x1234.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

cKeloHCPCore::~cKeloHCPCore()
{
    cKeloHCPCore::Teardown();
}

bool cKeloHCPCore::Setup()
{
    database_.LoadFromResources(GetLibraryModule(), kHcpdbResourceType); // a failed load fails later codec calls
    // The scan must come before the ids are collected from the registry; with no ids collected,
    // ListDevices lists nothing.
    ScanPluginFolder(registry_);
    supportedIds_ = CollectHardwareIds(registry_, {0, 5}); // the kinds that serve as the network adapter
    for (const auto& [service, required] : wanted_) {
        auto server = std::make_unique<cHCPProtocolServer>(service);
        if (!server->CanStart()) {
            if (required) {
                // Drops the servers already made for other services, so a failed Setup leaves none
                // behind.
                Teardown();
                return false;
            }
            continue;
        }
        servers_[service] = std::move(server);
    }
    return true;
}

bool cKeloHCPCore::Teardown()
{
    // Ports are closed and workers stopped before the servers are destroyed. The wanted services
    // are kept, so Setup can build the servers again.
    Disconnect();
    servers_.clear();
    ClearDeviceRegistry(registry_);
    supportedIds_.clear();
    return true;
}

std::vector<sListedDevice> cKeloHCPCore::ListDevices()
{
    std::vector<sListedDevice> devices;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_NDIS_LAN_CLASS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return devices;
    }
    std::vector<uint8_t> buffer(kInterfaceDetailBytes);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_NDIS_LAN_CLASS, index, &data); ++index) {
        // The API expects the size of the fixed structure here, not of the whole buffer, which is
        // passed separately.
        detail->cbSize = sizeof(*detail);
        // An interface whose details cannot be read is passed over; the ones after it are still listed.
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, kInterfaceDetailBytes, nullptr, nullptr)) {
            continue;
        }
        // Lower-casing comes before parsing, so the hardware id is looked up among the supported
        // ids in lower case.
        const std::string path = Narrow(LowerWide(detail->DevicePath));
        std::string hardwareId;
        std::wstring control;
        if (!ParseDevicePath(path, &hardwareId, &control) || hardwareId.empty() || supportedIds_.count(hardwareId) == 0) {
            continue;
        }
        devices.push_back({path, Narrow(QueryDeviceKey(control))});
    }
    SetupDiDestroyDeviceInfoList(set);
    return devices;
}

bool cKeloHCPCore::IsRequired(int32_t service) const
{
    // Looks for the exact pair, so a service added only as optional is not found.
    return wanted_.count({service, true}) != 0;
}

bool cKeloHCPCore::Fail(int32_t code)
{
    lastError_ = code;
    return false;
}

bool cKeloHCPCore::ParseDevicePath(const std::string& path, std::string* hardwareId, std::wstring* controlDevice)
{
    return ParseDevicePath(Widen(path), hardwareId, controlDevice);
}

bool cKeloHCPCore::ParseDevicePath(const std::wstring& wide, std::string* hardwareId, std::wstring* controlDevice)
{
    // The tokens are views into the path text, so what is kept from them is copied into the
    // results before returning.
    std::vector<std::wstring_view> tokens;
    SplitTokens(L"#", wide, tokens);
    std::vector<std::wstring_view> parts;
    SplitTokens(L"\\", TokenAt(tokens, 3), parts);
    const std::wstring_view reference = TokenAt(parts, 1);
    if (reference.empty() || !IsBracedGuid(reference)) {
        return false; // anything else could name another device or a path once "\\.\" is put in front
    }
    *hardwareId = Narrow(std::wstring(TokenAt(tokens, 1)));
    *controlDevice = std::wstring(reference) + L"_1";
    return true;
}

bool cKeloHCPCore::Connect(const std::string* node, const std::string* key)
{
    lastError_ = kCoreOk;
    // Checked before the Disconnect below, so this error leaves an existing connection as it was.
    if (node == nullptr && key != nullptr) {
        return Fail(kCoreKeyWithoutNode);
    }
    Disconnect();
    // Disconnect leaves kCoreNotConnected behind when there was no connection; that is no error
    // here.
    lastError_ = kCoreOk;
    const std::vector<sListedDevice> devices = ListDevices();
    if (devices.empty()) {
        return Fail(kCoreNoDevice);
    }
    const sListedDevice* match = nullptr;
    for (const sListedDevice& device : devices) {
        // Without a node the first listed device is taken. With a node and a non-empty key both
        // must match, ignoring case. With a node alone, or an empty key, the comparison is exact,
        // and since ListDevices lower-cases its paths, a node with capitals is not found.
        bool matches = node == nullptr;
        if (node != nullptr && key != nullptr && !key->empty()) {
            matches = LowerWide(Widen(*node)) == LowerWide(Widen(device.path)) && LowerNarrow(*key) == LowerNarrow(device.key);
        } else if (node != nullptr) {
            matches = Widen(*node) == Widen(device.path);
        }
        if (matches) {
            match = &device;
            break;
        }
    }
    if (match == nullptr) {
        return Fail(kCoreNoDevice);
    }
    std::string hardwareId;
    std::wstring control;
    if (!ParseDevicePath(match->path, &hardwareId, &control)) {
        return Fail(kCoreNoControlDevice);
    }
    node_ = match->path;
    key_ = match->key;
    for (auto& [service, server] : servers_) {
        server->StartWorker();
        // Only a required service that fails to open ends the attempt; an optional one stays in
        // the map without an open port.
        if (!server->OpenService(control) && IsRequired(service)) {
            // Disconnect sets the last error itself, so the real reason is stored after it. It
            // also closes the servers opened earlier in this loop.
            Disconnect();
            return Fail(kCoreServiceNotOpened);
        }
    }
    if (servers_.empty()) {
        Disconnect();
        return Fail(kCoreServiceNotOpened);
    }
    lastError_ = kCoreOk;
    return true;
}

bool cKeloHCPCore::Disconnect()
{
    lastError_ = kCoreOk;
    // The remembered node is what marks a connection. The servers are closed either way, but the
    // result and the last error tell whether there was one.
    const bool connected = !node_.empty();
    if (!connected) {
        lastError_ = kCoreNotConnected;
    }
    node_.clear();
    key_.clear();
    for (auto& [service, server] : servers_) {
        server->ClosePort();
        server->StopWorker();
    }
    return connected;
}

bool cKeloHCPCore::QueryConnectedDevice(std::string* node, std::string* key)
{
    lastError_ = kCoreOk;
    node->clear();
    key->clear();
    // The ports of required services are checked first, which spares the device enumeration when
    // one is already closed.
    bool portsOpen = true;
    for (auto& [service, server] : servers_) {
        if (IsRequired(service) && !server->IsPortOpen()) {
            portsOpen = false;
            break;
        }
    }
    if (node_.empty() || !portsOpen) {
        return Fail(kCoreNotConnected);
    }
    const std::vector<sListedDevice> devices = ListDevices();
    if (devices.empty()) {
        return Fail(kCoreNoDevice);
    }
    for (const sListedDevice& device : devices) {
        if (device.path != node_) {
            continue;
        }
        // No key was known when connecting, so the path alone decides and the returned key stays
        // empty. Otherwise another device at the same path, with another key, does not count as
        // the connected one.
        if (key_.empty()) {
            *node = device.path;
            return true;
        }
        if (device.key == key_) {
            *node = device.path;
            *key = device.key;
            return true;
        }
    }
    return Fail(kCoreNoDevice);
}

cHCPProtocolServer* cKeloHCPCore::GetServer(int32_t service) const
{
    // The map keeps ownership; the pointer is good until Teardown clears the servers.
    auto it = servers_.find(service);
    return it == servers_.end() ? nullptr : it->second.get();
}

sProtocolBuffer cKeloHCPCore::SendRequest(sSharedBuffer* message)
{
    lastError_ = kCoreOk;
    if (message == nullptr) {
        Fail(kCoreNoMessage);
        return sProtocolBuffer();
    }
    // Shared with the notifier's clones only weakly: a late status finds it gone and is dropped.
    auto queue = std::make_shared<cStatusQueue>(kStatusQueueCapacity, true);
    const cProtocolQueueNotification notifier(queue);
    const sProtocolRequest request(message, 0, kResponseTimeoutMs, 1, 1, &notifier);
    cHCPProtocolServer* server = GetServer(kPositionService);
    if (server == nullptr) {
        Fail(kCoreNoServerOrLostStatus);
        return sProtocolBuffer();
    }
    if (node_.empty() || !server->IsPortOpen()) {
        Fail(kCoreNotConnected);
        return sProtocolBuffer();
    }
    const uint32_t id = server->SubmitRequest(request);
    if (id == 0) {
        Fail(kCoreRefused);
        return sProtocolBuffer();
    }
    sProtocolBuffer response;
    int32_t code = AwaitStatuses(*queue, id, *server, &response);
    // In these three cases no final status was read, so the request may still be pending and is
    // cancelled. After a failed, unanswered or answered status there is nothing to cancel.
    if (code == kCoreNoServerOrLostStatus || code == kCoreNoStatusNotSent || code == kCoreNoStatusAfterSend) {
        server->CancelRequest(id);
    }
    if (code >= kCoreRequestFailed && code <= kCoreNoStatusAfterSend) {
        std::string scratchNode, scratchKey;
        if (!QueryConnectedDevice(&scratchNode, &scratchKey)) {
            code = lastError_; // the device has gone (6) or its port closed (8)
        }
    }
    // Written last because QueryConnectedDevice overwrites the last error: with code 13 and the
    // device still present it leaves 0, and this line restores 13.
    lastError_ = code;
    return response;
}

int32_t cKeloHCPCore::AwaitStatuses(cStatusQueue& queue, uint32_t requestId, cHCPProtocolServer& server,
                                    sProtocolBuffer* response)
{
    // Counts the statuses already read, across waits, so several that arrive before one wake-up
    // are handled in order and none twice.
    uint32_t next = 0;
    bool sent = false;
    for (;;) {
        // The limit applies to each wait, not to the whole exchange: a written status is followed
        // by a fresh wait of up to kStatusWaitMs for the answer.
        const DWORD wait = WaitForSingleObject(queue.GetEvent(), kStatusWaitMs);
        if (wait == WAIT_TIMEOUT || wait == WAIT_ABANDONED_0) {
            return sent ? kCoreNoStatusAfterSend : kCoreNoStatusNotSent;
        }
        const uint32_t count = queue.GetRunningCount();
        for (; next < count; ++next) {
            sRequestStatus entry;
            if (!queue.GetAt(next, entry)) {
                return kCoreNoServerOrLostStatus;
            }
            switch (entry.status) {
            case kRequestFailed:
                return kCoreRequestFailed;
            case kRequestWritten:
                // Not final: it only decides whether a later timeout is reported as code 15
                // instead of 14.
                sent = true;
                break;
            case kRequestNoResponse:
                return kCoreNoResponse;
            case kRequestAnswered:
                *response = server.GetLog().FetchBuffer(entry.value);
                return kCoreOk;
            default:
                break;
            }
        }
    }
}

std::vector<sParsedField> cKeloHCPCore::ParseTlvFields(cCoreDatabase& database, const sProtocolBuffer& message,
                                                       const std::vector<sTlvRecord>& tlvs, const EntityKey& key)
{
    if (tlvs.empty() || key.size() < 3) {
        return {};
    }
    for (const sTlvRecord& tlv : tlvs) {
        if (tlv.key == key) {
            // The search ends at the first match even if the parser finds no fields in it, so an
            // empty result does not prove that the TLV was absent.
            cDataParser parser(database, message, key, tlv.data, tlv.length);
            parser.ReadAllFields(false, false);
            return parser.GetFields();
        }
    }
    return {};
}

int32_t cKeloHCPCore::SendAndGetResult(sSharedBuffer* message)
{
    const sProtocolBuffer response = SendRequest(message);
    if (!response.IsValid()) {
        // An answer whose buffer could not be fetched from the log arrives with kCoreOk, and is
        // reported as a lost status instead of success.
        return lastError_ != kCoreOk ? lastError_ : kCoreNoServerOrLostStatus;
    }
    sHCPServiceBuffer view(response.GetBuffer());
    const auto tlvs = view.GetTlvMap();
    const auto result = tlvs.find(kResultTlv);
    // The map gives the TLV's offset: one type byte, a two-byte length at +1, then the value at
    // +3. The test for a missing TLV must stand before the length is read through the iterator.
    if (!view.IsValid() || (view.GetControlFlags() & kFlagResponse) == 0 || result == tlvs.end() ||
        ReadU16(view.GetData() + result->second + 1) != 4) {
        lastError_ = kCoreNoResult;
        return kCoreNoResult;
    }
    const uint8_t* value = view.GetData() + result->second + 3;
    if (ReadU16(value) == 0) {
        return kCoreOk;
    }
    const uint16_t error = ReadU16(value + 2);
    // Value bytes 01 00 05 00 mean result 1 with error 5, returned as 1005. The last error stays
    // kCoreOk, since the exchange itself worked; only the return value carries the device's error.
    return kDeviceErrorBase + (error == 0 ? 3 : error);
}

} // namespace geobridge
