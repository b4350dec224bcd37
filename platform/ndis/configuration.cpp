// A miniport's configuration: opened on its adapter's registry key (or on a device's driver key, for a host
// that runs the transport without a miniport) in the kernel stand-in's registry, read and written by keyword.
#include "kelo/ndis_device_configuration.h"
#include "ndis_internal.h"

using namespace kelo::ndis;
using namespace kelo::ndis::detail;

// ---- configuration
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE configuration)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *configuration = nullptr;
    if (object == nullptr || !HeaderIs(object->Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                                       NDIS_CONFIGURATION_OBJECT_REVISION_1, NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The handle is either an adapter, whose driver key is found through its pdo, or a device with
    // a configuration key of its own. The adapter wins if both match, and neither is an error.
    AdapterRecord* record = FromHandle(object->NdisHandle);
    const std::optional<std::u16string> deviceKey = DeviceConfigurationKey(object->NdisHandle);
    if (record == nullptr && !deviceKey) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Comes after the parameter checks, so an injected failure never hides a bad call.
    if (Injected(Api::OpenConfiguration, &status)) {
        return status;
    }
    auto* c = new Configuration();
    c->adapter = record;
    c->key = record != nullptr ? kelo::kernel::DriverKeyPath(record->pdo) : *deviceKey;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The set of open configurations is what read, write and close check a handle against; a
    // handle not entered here would be refused by all three.
    S().configurations.insert(c);
    *configuration = c;
    return NDIS_STATUS_SUCCESS;
}

// Deleting the configuration also ends the life of the parameters, strings and blobs that
// NdisReadConfiguration handed out from it, so callers must copy what they need before closing.
void NdisCloseConfiguration(NDIS_HANDLE configuration)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    // Erases by pointer value alone, so an unknown or already closed handle is reported without
    // being dereferenced.
    if (S().configurations.erase(c) == 0) {
        Problem("NdisCloseConfiguration of a handle that is not open");
        return;
    }
    delete c;
}

static std::u16string KeyName(PNDIS_STRING keyword)
{
    return keyword != nullptr ? kelo::kernel::ToU16(*keyword) : std::u16string();
}

// Wraps the text without copying it. Length counts bytes and no terminator, so "12" gives 4. A
// base of 16 reads the same text as 0x12. False means the text could not be converted.
static bool ParseInteger(const std::u16string& text, ULONG base, ULONG* value)
{
    UNICODE_STRING s;
    s.Buffer = (PWCH)text.data();
    s.Length = (USHORT)(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return NT_SUCCESS(RtlUnicodeStringToInteger(&s, base, value));
}

// Status and value are set to failure and null first, so each early return below already reports a
// failed read. On success the parameter belongs to the configuration and the caller must not free
// it.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE configuration,
                           PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type)
{
    *status = NDIS_STATUS_FAILURE;
    *value = nullptr;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    if (S().configurations.count(c) == 0) {
        Problem("NdisReadConfiguration on a handle that is not open");
        return;
    }
    std::optional<kelo::kernel::RegValue> stored = kelo::kernel::RegGetValue(c->key, KeyName(keyword));
    if (!stored) {
        return;
    }
    NDIS_CONFIGURATION_PARAMETER parameter{};
    const std::vector<uint8_t>& data = stored->data;
    if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
        ULONG number = 0;
        // An integer may be stored as a 4-byte REG_DWORD or as text. The requested type matters
        // only for text: "10" gives 10 for NdisParameterInteger and 16 for
        // NdisParameterHexInteger, while a stored DWORD is returned unchanged.
        if (stored->type == REG_DWORD && data.size() == 4) {
            std::memcpy(&number, data.data(), 4);
        } else if (stored->type == REG_SZ) {
            std::u16string text((const char16_t*)data.data(), data.size() / 2);
            // Registry strings usually include their terminator in the data, and it must not reach
            // the parser as part of the number.
            while (!text.empty() && text.back() == u'\0') {
                text.pop_back();
            }
            if (!ParseInteger(text, type == NdisParameterHexInteger ? 16 : 10, &number)) {
                return;
            }
        } else {
            return;
        }
        parameter.ParameterType = type;
        parameter.ParameterData.IntegerData = number;
    } else if (type == NdisParameterString || type == NdisParameterMultiString) {
        if (stored->type != REG_SZ && stored->type != REG_MULTI_SZ && stored->type != REG_EXPAND_SZ) {
            return;
        }
        std::u16string text((const char16_t*)data.data(), data.size() / 2);
        // A single string ends at the first null. A multi-string keeps its inner nulls, as they
        // separate the entries, so its Length covers them as well.
        if (type == NdisParameterString) {
            size_t end = text.find(u'\0');
            if (end != std::u16string::npos) {
                text.resize(end);
            }
        }
        // The returned buffer points into this kept copy, not into the registry value, which is a
        // local that ends with the call.
        c->strings.push_back(text);
        std::u16string& kept = c->strings.back();
        parameter.ParameterType = type;
        parameter.ParameterData.StringData.Buffer = (PWCH)kept.data();
        parameter.ParameterData.StringData.Length = (USHORT)(kept.size() * sizeof(WCHAR));
        // Length leaves out the terminator and MaximumLength counts the one std::u16string keeps
        // after its text: "auto" gives 8 and 10.
        parameter.ParameterData.StringData.MaximumLength = (USHORT)((kept.size() + 1) * sizeof(WCHAR));
    } else if (type == NdisParameterBinary) {
        if (stored->type != REG_BINARY) {
            return;
        }
        c->blobs.push_back(data);
        parameter.ParameterType = NdisParameterBinary;
        parameter.ParameterData.BinaryData.Buffer = c->blobs.back().data();
        parameter.ParameterData.BinaryData.Length = (USHORT)c->blobs.back().size();
    } else {
        return;
    }
    c->parameters.push_back(parameter);
    *value = &c->parameters.back();
    *status = NDIS_STATUS_SUCCESS;
}

// Stores the value under the type its ParameterType selects: both integer kinds become a DWORD, so
// the hex marking is not kept. Types without a case, multi-strings among them, fail and leave the
// registry unchanged.
void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configuration, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER value)
{
    *status = NDIS_STATUS_FAILURE;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    auto* c = (Configuration*)configuration;
    if (S().configurations.count(c) == 0 || value == nullptr) {
        Problem("NdisWriteConfiguration on a handle that is not open");
        return;
    }
    std::u16string name = KeyName(keyword);
    switch (value->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        kelo::kernel::RegSetDword(c->key, name, value->ParameterData.IntegerData);
        break;
    case NdisParameterString: {
        const NDIS_STRING& s = value->ParameterData.StringData;
        // Length is in bytes, so 8 bytes make a view of 4 characters; the caller's buffer needs no
        // terminator.
        kelo::kernel::RegSetString(c->key, name, std::u16string_view((const char16_t*)s.Buffer, s.Length / 2));
        break;
    }
    case NdisParameterBinary: {
        const BINARY_DATA& b = value->ParameterData.BinaryData;
        const uint8_t* p = (const uint8_t*)b.Buffer;
        kelo::kernel::RegSetValue(c->key, name, REG_BINARY, std::vector<uint8_t>(p, p + b.Length));
        break;
    }
    default:
        return;
    }
    *status = NDIS_STATUS_SUCCESS;
}

