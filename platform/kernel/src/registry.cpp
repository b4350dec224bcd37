// The in-memory registry: keys by full path (case-insensitive), values with type and data, key handles, the
// Zw key routines and RtlWriteRegistryValue, and the test-side seeding and reading.
#include <map>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::RegValue;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::HandleObject;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::U16;
using kelo::kernel::detail::Upper;

namespace {

// The name keeps the spelling of the last write, because a write replaces the whole Value while
// the map entry is found by upper-cased name. Writing "Start" and then "START" leaves one value,
// listed as "START".
struct Value {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};
struct Key {
    // Spelling from the first creation, which later opens copy into their handles. An empty path
    // marks an entry that operator[] has only just inserted, so code that adds keys must fill it
    // in before it releases gLock.
    std::u16string path;
    std::map<std::u16string, Value> values; // by upper-cased name
};

// Guards gKeys and everything inside it. It is not recursive, so functions that take it
// themselves, such as RegSetValue and RegDeleteKey, must not be called with it held. The mutex and
// the map are allocated once and not freed, so they stay usable while static objects are being
// destroyed.
std::mutex& gLock = *new std::mutex;
// A flat map rather than a tree: the index is the cleaned, upper-cased full path, and a key's
// descendants are the entries whose index starts with that path and a backslash.
std::map<std::u16string, Key>& gKeys = *new std::map<std::u16string, Key>;

// Holds a path and not a pointer to a Key, because deletion and reset destroy map entries while
// handles may still be open. The value routines look the path up again on each call, which is how
// they come to return STATUS_KEY_DELETED.
struct KeyHandle : HandleObject {
    std::u16string path;
    explicit KeyHandle(std::u16string p) : path(std::move(p)) {}
    const char* Kind() const override { return "key"; }
};

std::u16string Clean(std::u16string_view path)
{
    std::u16string p(path);
    while (!p.empty() && p.back() == u'\\') {
        p.pop_back();
    }
    // "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet" and "...\ControlSet001" are one key set here.
    const std::u16string upper = Upper(p);
    const std::u16string cs1 = u"\\REGISTRY\\MACHINE\\SYSTEM\\CONTROLSET001";
    // The match is made on the upper-cased copy but the cut is made in p, so the tail keeps its
    // case. This relies on Upper keeping the length. A path shorter than the prefix compares
    // unequal.
    if (upper.compare(0, cs1.size(), cs1) == 0) {
        p = u"\\Registry\\Machine\\System\\CurrentControlSet" + p.substr(cs1.size());
    }
    return p;
}

// Cleans and upper-cases the path itself, so callers may pass it raw. gLock must be held, and the
// pointer is good only until the lock is released, since another thread may then erase the entry.
Key* FindKey(std::u16string_view path)
{
    auto it = gKeys.find(Upper(Clean(path)));
    return it == gKeys.end() ? nullptr : &it->second;
}

// Finds or creates the key together with its ancestors: for \A\B\C the loop adds \A and \A\B, and
// the last step adds \A\B\C. Keys that already exist keep their values and spelling. gLock must be
// held by the caller.
Key& CreateKeyLocked(std::u16string_view path)
{
    const std::u16string p = Clean(path);
    // Starts at 1 so that the leading backslash does not produce a key with an empty path.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] == u'\\') {
            const std::u16string parent = p.substr(0, i);
            auto& k = gKeys[Upper(parent)];
            if (k.path.empty()) {
                k.path = parent;
            }
        }
    }
    Key& key = gKeys[Upper(p)];
    if (key.path.empty()) {
        key.path = p;
    }
    return key;
}

// Null both when the lookup yields nothing and when the handle belongs to another kind of object,
// because the cast then fails. Callers turn either case into STATUS_INVALID_HANDLE.
std::shared_ptr<KeyHandle> KeyOf(HANDLE handle, const char* use)
{
    auto object = kelo::kernel::detail::LookupHandle(handle, use);
    return std::dynamic_pointer_cast<KeyHandle>(object);
}

// An empty name with a root directory means the root key itself, so no backslash is added then. A
// bad root handle also returns an empty path, so callers must test status before they use the
// result.
std::u16string ObjectPath(POBJECT_ATTRIBUTES attributes, NTSTATUS* status)
{
    *status = STATUS_SUCCESS;
    std::u16string name = attributes->ObjectName != nullptr ? U16(attributes->ObjectName) : std::u16string();
    if (attributes->RootDirectory != nullptr) {
        auto root = KeyOf(attributes->RootDirectory, "registry open relative to a handle");
        if (!root) {
            *status = STATUS_INVALID_HANDLE;
            return {};
        }
        return name.empty() ? root->path : root->path + u"\\" + name;
    }
    return name;
}

// The mask drops the flag bits above the low word. Bases end in a backslash so that the caller can
// append its path directly: RTL_REGISTRY_SERVICES with "Foo" gives ...\Services\Foo. With an empty
// path the backslash is left over, and Clean strips it later.
std::u16string RelativeBase(ULONG relativeTo)
{
    switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_ABSOLUTE: return u"";
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\CurrentUser\\";
    default: return u"";
    }
}

// Only reports the violation; the calling routine then carries on with its normal work.
void CheckPassive(const char* what)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("%s at IRQL %u", what, KeGetCurrentIrql()));
    }
}

} // namespace

namespace kelo::kernel {
namespace detail {

std::u16string KeyPathOfHandle(HANDLE handle, NTSTATUS* status)
{
    auto key = KeyOf(handle, "registry access");
    *status = key ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    return key ? key->path : std::u16string();
}

// Both branches take the path from the stored key, so handles opened under different spellings
// carry the same one. gLock is released before InsertHandle runs. When the key is missing and
// create is false, neither output is written.
NTSTATUS OpenKeyPath(std::u16string_view path, bool create, PHANDLE handle, PULONG disposition)
{
    std::u16string clean = Clean(path);
    {
        std::lock_guard<std::mutex> guard(gLock);
        Key* key = FindKey(clean);
        if (key == nullptr) {
            if (!create) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            clean = CreateKeyLocked(clean).path;
            if (disposition != nullptr) {
                *disposition = REG_CREATED_NEW_KEY;
            }
        } else {
            clean = key->path;
            if (disposition != nullptr) {
                *disposition = REG_OPENED_EXISTING_KEY;
            }
        }
    }
    *handle = InsertHandle(std::make_shared<KeyHandle>(clean));
    return STATUS_SUCCESS;
}

// Handles that are still open are not touched here, but their paths stop resolving until a key is
// created there again.
void ResetRegistry()
{
    std::lock_guard<std::mutex> guard(gLock);
    gKeys.clear();
}

} // namespace detail

void RegCreateKey(std::u16string_view key)
{
    std::lock_guard<std::mutex> guard(gLock);
    CreateKeyLocked(key);
}

bool RegKeyExists(std::u16string_view key)
{
    std::lock_guard<std::mutex> guard(gLock);
    return FindKey(key) != nullptr;
}

void RegDeleteKey(std::u16string_view key)
{
    std::lock_guard<std::mutex> guard(gLock);
    const std::u16string upper = Upper(Clean(key));
    for (auto it = gKeys.begin(); it != gKeys.end();) {
        // The prefix includes the backslash, so deleting \A\Foo also removes \A\Foo\Bar but leaves
        // \A\FooBar in place.
        if (it->first == upper || it->first.compare(0, upper.size() + 1, upper + u"\\") == 0) {
            it = gKeys.erase(it);
        } else {
            ++it;
        }
    }
}

// Creates the key and its ancestors when they are missing, unlike ZwSetValueKey, which needs a key
// that exists.
void RegSetValue(std::u16string_view key, std::u16string_view name, ULONG type, std::vector<uint8_t> data)
{
    std::lock_guard<std::mutex> guard(gLock);
    CreateKeyLocked(key).values[Upper(name)] = Value{std::u16string(name), type, std::move(data)};
}

void RegSetDword(std::u16string_view key, std::u16string_view name, uint32_t value)
{
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    RegSetValue(key, name, REG_DWORD, std::move(data));
}

void RegSetString(std::u16string_view key, std::u16string_view name, std::u16string_view value)
{
    // The extra zeroed unit is the terminator: "ab" is stored as 6 bytes and an empty string as 2.
    std::vector<uint8_t> data((value.size() + 1) * 2, 0);
    std::memcpy(data.data(), value.data(), value.size() * 2);
    RegSetValue(key, name, REG_SZ, std::move(data));
}

void RegSetMultiString(std::u16string_view key, std::u16string_view name, const std::vector<std::u16string>& values)
{
    // Each string gets its own NUL and one more closes the list: "a" and "bc" become a, 0, b, c,
    // 0, 0, which is 12 bytes. An empty list is stored as a single NUL.
    std::u16string all;
    for (auto& v : values) {
        all += v;
        all.push_back(0);
    }
    all.push_back(0);
    std::vector<uint8_t> data(all.size() * 2);
    std::memcpy(data.data(), all.data(), data.size());
    RegSetValue(key, name, REG_MULTI_SZ, std::move(data));
}

bool RegDeleteValue(std::u16string_view key, std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(gLock);
    Key* k = FindKey(key);
    return k != nullptr && k->values.erase(Upper(name)) != 0;
}

// Returns a copy made under gLock, so the result stays valid whatever later happens to the key.
std::optional<RegValue> RegGetValue(std::u16string_view key, std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(gLock);
    Key* k = FindKey(key);
    if (k == nullptr) {
        return std::nullopt;
    }
    auto it = k->values.find(Upper(name));
    if (it == k->values.end()) {
        return std::nullopt;
    }
    return RegValue{it->second.type, it->second.data};
}

// The type is not looked at: data of 4 bytes or more yields its first 4, and shorter data yields
// nullopt.
std::optional<uint32_t> RegGetDword(std::u16string_view key, std::u16string_view name)
{
    auto v = RegGetValue(key, name);
    if (!v || v->data.size() < 4) {
        return std::nullopt;
    }
    uint32_t value;
    std::memcpy(&value, v->data.data(), 4);
    return value;
}

std::optional<std::u16string> RegGetString(std::u16string_view key, std::u16string_view name)
{
    auto v = RegGetValue(key, name);
    if (!v) {
        return std::nullopt;
    }
    // The division drops an odd last byte, and the cut at the first NUL removes the terminator.
    // For a multi-string this leaves the first string; data without a NUL is returned whole.
    std::u16string s(v->data.size() / 2, 0);
    std::memcpy(&s[0], v->data.data(), s.size() * 2);
    const size_t nul = s.find(u'\0');
    if (nul != std::u16string::npos) {
        s.resize(nul);
    }
    return s;
}

// Names come in the order of their upper-cased forms. A missing key gives an empty list, just like
// a key without values.
std::vector<std::u16string> RegValueNames(std::u16string_view key)
{
    std::lock_guard<std::mutex> guard(gLock);
    std::vector<std::u16string> names;
    if (Key* k = FindKey(key)) {
        for (auto& [upper, v] : k->values) {
            names.push_back(v.name);
        }
    }
    return names;
}

std::u16string ServiceKeyPath(std::u16string_view serviceName)
{
    return std::u16string(kServicesKey) + u"\\" + std::u16string(serviceName);
}

} // namespace kelo::kernel

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    CheckPassive("ZwOpenKey");
    NTSTATUS status;
    const std::u16string path = ObjectPath(ObjectAttributes, &status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return kelo::kernel::detail::OpenKeyPath(path, false, KeyHandle, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    CheckPassive("ZwCreateKey");
    NTSTATUS status;
    const std::u16string path = ObjectPath(ObjectAttributes, &status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Unlike RegCreateKey, this routine refuses to invent ancestors: creating \A\B\C while \A\B is
    // absent fails. The test has to happen here, because OpenKeyPath would add them all. A
    // backslash at position 0 means a top-level key such as \Registry, which has no parent to look
    // for.
    const size_t slash = Clean(path).rfind(u'\\');
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (slash != std::u16string::npos && slash > 0 && FindKey(Clean(path).substr(0, slash)) == nullptr &&
            FindKey(path) == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    return kelo::kernel::detail::OpenKeyPath(path, true, KeyHandle, Disposition);
}

// Once the value is found, each supported class writes ResultLength before it looks at Length, so
// a caller can ask with zero and retry. A buffer shorter than the fixed header is left untouched.
// One that holds the header but not the rest gets the header and STATUS_BUFFER_OVERFLOW, without
// any name or data.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    CheckPassive("ZwQueryValueKey");
    auto key = KeyOf(KeyHandle, "ZwQueryValueKey");
    if (!key) {
        return STATUS_INVALID_HANDLE;
    }
    const std::u16string name = ValueName != nullptr ? U16(ValueName) : std::u16string();
    Value value;
    {
        std::lock_guard<std::mutex> guard(gLock);
        Key* k = FindKey(key->path);
        if (k == nullptr) {
            return STATUS_KEY_DELETED;
        }
        auto it = k->values.find(Upper(name));
        if (it == k->values.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Copied so that the output can be laid out after gLock is released.
        value = it->second;
    }
    const ULONG dataLength = static_cast<ULONG>(value.data.size());
    // In bytes and without a terminator; none is written to the output either.
    const ULONG nameLength = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    auto* out = static_cast<UCHAR*>(KeyValueInformation);
    ULONG fixed, needed;
    switch (KeyValueInformationClass) {
    // The header takes 12 bytes, so a DWORD needs 16: a Length of 8 is too small, 12 returns only
    // type and data length, and 16 succeeds.
    case KeyValuePartialInformation: {
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataLength;
        *ResultLength = needed;
        if (Length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataLength = dataLength;
        if (Length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (dataLength != 0) {
            std::memcpy(info->Data, value.data.data(), dataLength);
        }
        return STATUS_SUCCESS;
    }
    case KeyValueBasicInformation: {
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameLength;
        *ResultLength = needed;
        if (Length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->NameLength = nameLength;
        if (Length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(info->Name, value.name.data(), nameLength);
        return STATUS_SUCCESS;
    }
    case KeyValueFullInformation: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts on a 4-byte boundary behind the name. With a 20-byte header, the name
        // "Abc" ends at 26, so the data offset is 28 and a DWORD brings the total to 32.
        const ULONG dataOffset = static_cast<ULONG>(ALIGN_UP_BY(fixed + nameLength, 4));
        needed = dataOffset + dataLength;
        *ResultLength = needed;
        if (Length < fixed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataOffset = dataOffset;
        info->DataLength = dataLength;
        info->NameLength = nameLength;
        if (Length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(info->Name, value.name.data(), nameLength);
        if (dataLength != 0) {
            std::memcpy(out + dataOffset, value.data.data(), dataLength);
        }
        return STATUS_SUCCESS;
    }
    }
    // Reached for a class without a case above; ResultLength has not been written then.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize)
{
    CheckPassive("ZwSetValueKey");
    auto key = KeyOf(KeyHandle, "ZwSetValueKey");
    if (!key) {
        return STATUS_INVALID_HANDLE;
    }
    const std::u16string name = ValueName != nullptr ? U16(ValueName) : std::u16string();
    std::lock_guard<std::mutex> guard(gLock);
    Key* k = FindKey(key->path);
    if (k == nullptr) {
        return STATUS_KEY_DELETED;
    }
    const auto* bytes = static_cast<const uint8_t*>(Data);
    // Data may be null when DataSize is 0, since the range is then empty and an empty value is
    // stored.
    k->values[Upper(name)] = Value{name, Type, std::vector<uint8_t>(bytes, bytes + DataSize)};
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    CheckPassive("ZwDeleteValueKey");
    auto key = KeyOf(KeyHandle, "ZwDeleteValueKey");
    if (!key) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> guard(gLock);
    Key* k = FindKey(key->path);
    if (k == nullptr) {
        return STATUS_KEY_DELETED;
    }
    return k->values.erase(Upper(ValueName != nullptr ? U16(ValueName) : std::u16string())) ? STATUS_SUCCESS
                                                                                           : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Subkeys go too. gLock must not be held here, because RegDeleteKey takes it. The handle itself
// stays open, and deleting a key that is already gone also succeeds.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    auto key = KeyOf(KeyHandle, "ZwDeleteKey");
    if (!key) {
        return STATUS_INVALID_HANDLE;
    }
    kelo::kernel::RegDeleteKey(key->path);
    return STATUS_SUCCESS;
}

// The keys live only in memory, so there is nothing to flush and only the handle is checked.
NTSTATUS ZwFlushKey(HANDLE KeyHandle) { return KeyOf(KeyHandle, "ZwFlushKey") ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    CheckPassive("RtlWriteRegistryValue");
    std::u16string path;
    // With this flag Path is not a string but the key handle itself, passed through the pointer
    // parameter, so it must not reach U16.
    if (RelativeTo & RTL_REGISTRY_HANDLE) {
        NTSTATUS status;
        path = kelo::kernel::detail::KeyPathOfHandle(const_cast<PWSTR>(Path), &status);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        path = RelativeBase(RelativeTo) + U16(Path);
    }
    const auto* bytes = static_cast<const uint8_t*>(ValueData);
    kelo::kernel::RegSetValue(path, U16(ValueName), ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength));
    return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    CheckPassive("RtlDeleteRegistryValue");
    std::u16string path;
    if (RelativeTo & RTL_REGISTRY_HANDLE) {
        NTSTATUS status;
        path = kelo::kernel::detail::KeyPathOfHandle(const_cast<PWSTR>(Path), &status);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        path = RelativeBase(RelativeTo) + U16(Path);
    }
    // A missing key and a missing value end in the same status.
    if (!kelo::kernel::RegKeyExists(path)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return kelo::kernel::RegDeleteValue(path, U16(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    return kelo::kernel::RegKeyExists(RelativeBase(RelativeTo) + U16(Path)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
