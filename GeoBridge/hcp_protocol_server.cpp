// The HCP protocol server and the control-device queries that find a service's client node.
#include "hcp_protocol_server.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>

namespace geobridge {
namespace {

constexpr uint32_t kNodeNameRoom = 2600; // the answer is read into 2,599 bytes of a zeroed 2,600
constexpr uint32_t kDeviceKeyRoom = 64;  // and the key into 63 of 64, so both stay terminated

std::wstring AnsiToWide(const char* text)
{
    // Length -1 makes the count include the terminator: "abc" gives 4, cut back to 3 below. A
    // count of 1 is empty text and 0 a failure. The input must be terminated.
    const int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

// One synchronous request on the control device; the answer as text, empty on any failure.
std::wstring AskControlDevice(const std::wstring& controlDevice, DWORD code, const std::vector<uint8_t>& input,
                              uint32_t room)
{
    if (controlDevice.empty()) {
        return {};
    }
    const std::wstring path = L"\\\\.\\" + controlDevice;
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<char> output(room, '\0');
    DWORD returned = 0;
    // The API takes a non-const input pointer, hence the cast; a query without input passes null
    // and size 0.
    const BOOL ok = DeviceIoControl(device, code, input.empty() ? nullptr : const_cast<uint8_t*>(input.data()),
                                    static_cast<DWORD>(input.size()), output.data(), room - 1, &returned, nullptr);
    CloseHandle(device);
    // Success with zero bytes returned counts as no answer too.
    return ok && returned != 0 ? AnsiToWide(output.data()) : std::wstring();
}

} // namespace

bool IsNodeService(int32_t service)
{
    // Service 8 is refused. The highest number accepted is 226, so QueryServiceDevice can send the
    // service as a single byte.
    return (service >= 1 && service <= 7) || service == 9 || (service >= 224 && service <= 226);
}

std::wstring QueryServiceDevice(const std::wstring& controlDevice, int32_t service)
{
    if (!IsNodeService(service)) {
        return {};
    }
    // The braces make a vector of one byte holding the service number, not a vector of that size.
    return AskControlDevice(controlDevice, IOCTL_HVDEV_ALLOCATE_SERVICE_CLIENT, {static_cast<uint8_t>(service)},
                            kNodeNameRoom);
}

std::wstring QueryDeviceKey(const std::wstring& controlDevice)
{
    return AskControlDevice(controlDevice, IOCTL_HVDEV_GET_DEVICE_KEY, {}, kDeviceKeyRoom);
}

bool IsExpectedNodeName(const std::wstring& controlDevice, int32_t service, const std::wstring& node)
{
    // For control device "{guid}_1" and service 6 the expected name is "{guid}_1\6", compared
    // without regard to case. Only the part after a last backslash counts, and if that is empty
    // every name is refused.
    const size_t lastSeparator = controlDevice.rfind(L'\\');
    const std::wstring base = lastSeparator == std::wstring::npos ? controlDevice : controlDevice.substr(lastSeparator + 1);
    const std::wstring expected = base + L"\\" + std::to_wstring(service);
    auto same = [](wchar_t a, wchar_t b) { return std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b)); };
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from the second text as the first one has.
    return !base.empty() && node.size() == expected.size() && std::equal(node.begin(), node.end(), expected.begin(), same);
}

cHCPProtocolServer::cHCPProtocolServer(int32_t service)
    : cProtocolServer(ServiceToProtocolType(static_cast<uint32_t>(service), false),
                      ServiceToProtocolType(static_cast<uint32_t>(service), true), kReceiveBufferSize, kLogCapacity),
      service_(service)
{
}

bool cHCPProtocolServer::OpenService(const std::wstring& controlDevice)
{
    if (!IsNodeService(service_)) {
        return false;
    }
    const std::wstring node = QueryServiceDevice(controlDevice, service_);
    if (node.empty() || !IsExpectedNodeName(controlDevice, service_, node)) {
        return false; // a name of any other form could lead the open outside the device's nodes
    }
    {
        // The device is asked before the lock is taken, so GetDeviceKey does not wait for the
        // driver. An empty key does not stop the port from being opened.
        const std::wstring key = QueryDeviceKey(controlDevice);
        std::lock_guard<std::mutex> guard(keyLock_);
        deviceKey_ = key;
    }
    return OpenPort(node);
}

std::wstring cHCPProtocolServer::GetDeviceKey() const
{
    // Returns a copy made under the lock, so a later OpenService cannot change it under the
    // caller.
    std::lock_guard<std::mutex> guard(keyLock_);
    return deviceKey_;
}

bool cHCPProtocolServer::CheckRequest(const sProtocolRequest& request)
{
    if (!request.IsValid()) {
        return false;
    }
    sHCPServiceBuffer message(request.GetBuffer());
    return message.IsValid();
}

sProtocolBuffer cHCPProtocolServer::StampTransaction(const sProtocolBuffer& buffer, bool* substitute)
{
    *substitute = false;
    // After 0xFFFF comes 1, not 0, because MatchesCurrentRequest treats a sent id of 0 as
    // unmatched.
    transactionCounter_ = transactionCounter_ == 0xFFFF ? 1 : static_cast<uint16_t>(transactionCounter_ + 1);
    sHCPServiceBuffer message(buffer.GetBuffer());
    if (message.IsValid()) {
        uint8_t* bytes = buffer.GetBuffer()->GetWritableData();
        // The id is written into the message itself, low byte first: 0x1234 becomes 34 12.
        // MatchesCurrentRequest later reads it back from the request to recognise the answer.
        bytes[1] = static_cast<uint8_t>(transactionCounter_);
        bytes[2] = static_cast<uint8_t>(transactionCounter_ >> 8);
    }
    // Stamping was done in place, so no substitute buffer is handed back.
    return sProtocolBuffer();
}

bool cHCPProtocolServer::DecodeReceived(uint32_t bytes, uint32_t* logIndex, bool* abort)
{
    *logIndex = cProtocolLog::kNoIndex;
    *abort = false;
    if (bytes == 0) {
        return false;
    }
    sHCPServiceBuffer received(new sSharedBuffer(ReceiveBuffer(), bytes, ReceivedProtocolType()));
    if (!received.IsValid()) {
        return false; // not a service message: dropped
    }
    // Logged before matching: an indication answers no request and gives false here, yet it must
    // be in the log, where ForwardNmeaIndications finds it.
    const uint32_t index = GetLog().AppendBuffer(received);
    if (!MatchesCurrentRequest(received)) {
        return false;
    }
    *logIndex = index;
    return true;
}

bool cHCPProtocolServer::MatchesCurrentRequest(const sHCPServiceBuffer& received)
{
    const sRequestRecord* current = CurrentRequest();
    // A request still being written counts as well, since its answer can arrive before the write
    // is seen as finished.
    if (current == nullptr || (!current->waiting && !current->writing) || !received.IsValid()) {
        return false;
    }
    sHCPServiceBuffer sent(current->request.GetBuffer());
    if (!sent.IsValid() || (received.GetControlFlags() & kFlagResponse) == 0) {
        return false;
    }
    const uint16_t sentId = sent.GetTransactionId();
    // Both ids must agree. If request 8 is current, a late response to request 7 stays in the log
    // but is not taken as the answer.
    return sentId != 0 && sentId == received.GetTransactionId() && sent.GetMessageId() == received.GetMessageId();
}

} // namespace geobridge
