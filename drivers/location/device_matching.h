// Device matching: the sensor's own instance id names its USB composite device; the network adapter and the
// COM port of the same device are found among the interfaces the system lists by the tokens they share.
#pragma once

#include <string>
#include <vector>

// One device interface as the system lists it.
struct DeviceInterfaceEntry {
    std::wstring path;
    bool present = true;
    // The device's friendly name, empty when it could not be read.
    std::wstring friendlyName;
};

// The text split at `separator`: runs of separators count as one, leading ones are skipped.
std::vector<std::wstring> SplitTokens(const std::wstring& text, wchar_t separator);
// Lower-case, as the system compares instance ids and interface paths.
std::wstring Lowered(std::wstring text);
// A token without its last five characters (the function's own part), when it is longer than that.
std::wstring SharedPart(const std::wstring& token);

// The lower-cased path of the adapter interface whose hardware and instance tokens contain `hardwarePart` and
// `instancePart` and that has a reference string; the last present match wins, a non-present one only when
// no present interface matches. Empty when nothing matches or either part is empty.
std::wstring MatchAdapterInterface(const std::vector<DeviceInterfaceEntry>& interfaces, const std::wstring& hardwarePart,
                                   const std::wstring& instancePart);
// The friendly name of the last matching port interface whose name could be read; empty when none.
std::wstring MatchPortFriendlyName(const std::vector<DeviceInterfaceEntry>& interfaces, const std::wstring& hardwarePart,
                                   const std::wstring& instancePart);
