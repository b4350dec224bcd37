// Token rules of instance ids and interface paths, and the choice among the listed interfaces.
#include "device_matching.h"
#include "location_sensor.h"
#include "location_trace.h"

#include <cwctype>

namespace {

// Finds the adapter and the port that belong to the sensor's device by comparing pieces of text.
// An instance id is split at "\" and an interface path at "#"; in both, the second token is the
// hardware part and the third the instance part. The two Resolve methods copy the id under
// sensorLock_, search without the lock and take it again to store the result. The search goes
// through the Find methods, which list the interfaces and leave the choice to the Match functions.
constexpr size_t kFunctionPartLength = 5;

// The path's hardware and instance tokens contain the two parts; `reference` receives what follows the
// class GUID's "\" in the fourth token.
bool TokensMatch(const std::wstring& path, const std::wstring& hardwarePart, const std::wstring& instancePart,
                 std::wstring* reference)
{
    const std::vector<std::wstring> tokens = SplitTokens(Lowered(path), L'#');
    if (tokens.size() < 3 || tokens[1].find(hardwarePart) == std::wstring::npos ||
        tokens[2].find(instancePart) == std::wstring::npos) {
        return false;
    }
    if (reference != nullptr) {
        // A missing fourth token or "\" leaves the reference empty but is still a match; the
        // adapter search then rejects it, the port search does not ask for it.
        const size_t slash = tokens.size() > 3 ? tokens[3].find(L'\\') : std::wstring::npos;
        *reference = slash == std::wstring::npos ? std::wstring() : tokens[3].substr(slash + 1);
    }
    return true;
}

} // namespace

// Empty fields vanish, so "a##b#" at "#" gives "a" and "b". Empty text, or text of separators
// only, gives no tokens, so callers check the count before indexing.
std::vector<std::wstring> SplitTokens(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> tokens;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(separator, at);
        if (start == std::wstring::npos) {
            break;
        }
        const size_t end = text.find(separator, start);
        tokens.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        at = end == std::wstring::npos ? text.size() : end;
    }
    return tokens;
}

std::wstring Lowered(std::wstring text)
{
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

std::wstring SharedPart(const std::wstring& token)
{
    // "vid_1234&pid_5678&mi_03" becomes "vid_1234&pid_5678&", and "7&1a2b&0&0003" becomes
    // "7&1a2b&0". A token of five characters or fewer stays whole, so a non-empty token does not
    // become empty.
    return token.size() > kFunctionPartLength ? token.substr(0, token.size() - kFunctionPartLength) : token;
}

std::wstring MatchAdapterInterface(const std::vector<DeviceInterfaceEntry>& interfaces, const std::wstring& hardwarePart,
                                   const std::wstring& instancePart)
{
    std::wstring present;
    std::wstring absent;
    // An empty part would be found in every token and match any device.
    if (hardwarePart.empty() || instancePart.empty()) {
        return present;
    }
    for (const auto& entry : interfaces) {
        std::wstring reference;
        if (TokensMatch(entry.path, hardwarePart, instancePart, &reference) && !reference.empty()) {
            (entry.present ? present : absent) = Lowered(entry.path);
        }
    }
    // A stale interface of an earlier installation must not win over the adapter that is there.
    return present.empty() ? absent : present;
}

std::wstring MatchPortFriendlyName(const std::vector<DeviceInterfaceEntry>& interfaces, const std::wstring& hardwarePart,
                                   const std::wstring& instancePart)
{
    std::wstring name;
    if (hardwarePart.empty() || instancePart.empty()) {
        return name;
    }
    for (const auto& entry : interfaces) {
        // An entry without a readable name is skipped, so it does not erase a name found earlier.
        if (entry.present && TokensMatch(entry.path, hardwarePart, instancePart, nullptr) && !entry.friendlyName.empty()) {
            name = entry.friendlyName;
        }
    }
    return name;
}

HRESULT CLocationSensor::ResolveAdapterPath()
{
    std::wstring instanceId;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        // A path once found is kept and later calls skip the search. A failed search stores
        // nothing, so the next call tries again.
        if (!adapterInterfacePath_.empty()) {
            return S_OK;
        }
        instanceId = deviceInstanceId_;
    }
    // The sibling functions of one composite device share the tokens without their function parts.
    const std::vector<std::wstring> tokens = SplitTokens(instanceId, L'\\');
    const std::wstring path = tokens.size() >= 3 ? FindNetworkAdapterPath(SharedPart(tokens[1]), SharedPart(tokens[2]))
                                                 : std::wstring();
    if (path.empty()) {
        LocationTrace(LocationTraceLevel::Error, "sensor: no network adapter of this device");
        return E_FAIL;
    }
    std::lock_guard<std::mutex> guard(sensorLock_);
    adapterInterfacePath_ = path;
    return S_OK;
}

void CLocationSensor::ResolveComPortName()
{
    std::wstring instanceId;
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        if (!propertyValues_ || deviceInstanceId_.empty()) {
            LocationTrace(LocationTraceLevel::Information, "sensor: port name without store or instance id");
            return;
        }
        instanceId = deviceInstanceId_;
    }
    const std::vector<std::wstring> tokens = SplitTokens(instanceId, L'\\');
    // The whole tokens are used here, unlike for the adapter, because the port must be the
    // sensor's own function and not a sibling.
    const std::wstring name = tokens.size() >= 3 ? FindComPortFriendlyName(tokens[1], tokens[2]) : std::wstring();
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        // Stored even when empty, so a failed search clears an earlier name; the property below is
        // then left as it was.
        portFriendlyName_ = name;
    }
    if (!name.empty()) {
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_LPWSTR;
        // The variant only borrows the buffer of `name`, so it must not be passed to
        // PropVariantClear, which would free it.
        v.pwszVal = const_cast<LPWSTR>(name.c_str());
        SetPropertyValue(SENSOR_PROPERTY_FRIENDLY_NAME, &v);
    }
}
