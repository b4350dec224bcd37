// Registry, kernel files, counted strings, bounded formatting, time fields and tracing of the kernel stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "kelo/kernel_secure.h"

using namespace kelo::kernel;

namespace {

class Services : public KernelTest {};

// The path is taken by value because UNICODE_STRING wants a writable pointer, and the copy stays
// alive until ZwOpenKey has returned. The handle is null unless the open supplies one; after a
// success the caller closes it.
HANDLE OpenKey(std::u16string path, NTSTATUS* status)
{
    // Both lengths count bytes without a terminator, so a path of 10 characters gives 20. The
    // USHORT fields limit a path to 32767 characters.
    UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), &path[0]};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    *status = ZwOpenKey(&key, KEY_READ, &attributes);
    return key;
}

std::string TempFolder()
{
    // A writable array rather than a pointer to a literal, since mkdtemp replaces the X characters
    // in place. Tests that use the folder remove it themselves.
    char pattern[] = "/tmp/kelo-kernel-XXXXXX";
    return mkdtemp(pattern);
}

NTSTATUS CreateFile(const char16_t* path, ULONG disposition, ULONG options, ULONG share, HANDLE* handle,
                    ACCESS_MASK access = GENERIC_WRITE)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    // SYNCHRONIZE is added to the access because FILE_SYNCHRONOUS_IO_NONALERT requires it. Writes
    // on the handle then finish before ZwWriteFile returns.
    return ZwCreateFile(handle, access | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

} // namespace

TEST_F(Services, RegistryQueryReportsNeededLengths)
{
    const std::u16string key = ServiceKeyPath(u"keloserial") + u"\\Parameters";
    RegSetDword(key, u"HVDriverWriteUnit", 4096);
    RegSetString(key, u"PortName", u"COM5");
    NTSTATUS status;
    HANDLE h = OpenKey(key, &status);
    ASSERT_EQ(STATUS_SUCCESS, status);
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"PortName");
    UCHAR buffer[64];
    ULONG needed = 0;
    // The fixed part of the structure before its data. "COM5" with its terminator takes 5 * 2 = 10
    // bytes, so the full answer needs header + 10.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // Four bytes cannot hold even the fixed part, so the status is BUFFER_TOO_SMALL, but the
    // needed length is still reported.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, ZwQueryValueKey(h, &value, KeyValuePartialInformation, buffer, 4, &needed));
    EXPECT_EQ(header + 10, needed);
    // Here the fixed part fits and only the data is cut short, which gives BUFFER_OVERFLOW
    // instead. The type is filled in, and DataLength gives the full 10 bytes, not the 2 that had
    // room.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, ZwQueryValueKey(h, &value, KeyValuePartialInformation, buffer, header + 2, &needed));
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(static_cast<ULONG>(REG_SZ), info->Type);
    EXPECT_EQ(10u, info->DataLength);
    EXPECT_EQ(STATUS_SUCCESS, ZwQueryValueKey(h, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &needed));
    // Reading the data as a terminated string works because the stored 10 bytes include the
    // terminator.
    EXPECT_EQ(u"COM5", std::u16string(reinterpret_cast<const char16_t*>(info->Data)));
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Nope");
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &needed));
    ULONG v = 7;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Written");
    EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(h, &name, 0, REG_DWORD, &v, sizeof(v)));
    // Reading back as "written" shows that value names ignore case. A missing value turns into 0
    // and fails the comparison instead of throwing.
    EXPECT_EQ(7u, RegGetDword(key, u"written").value_or(0));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(h));
    OpenKey(u"\\Registry\\Machine\\System\\Nothing", &status);
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status);
}

TEST_F(Services, SerialCommValueIsWrittenIntoTheDeviceMap)
{
    WCHAR port[] = u"COM5";
    // The size is in bytes and includes the terminator, 10 for "COM5". The value's name is the
    // device and its data the port.
    EXPECT_EQ(STATUS_SUCCESS,
              RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\HVUSB_COM5_1", REG_SZ, port, sizeof(port)));
    // Written by a path relative to the device map and read by the full key, so both must lead to
    // the same place.
    EXPECT_EQ(u"COM5", RegGetString(kSerialCommKey, u"\\Device\\HVUSB_COM5_1").value_or(u""));
    EXPECT_EQ(STATUS_SUCCESS, RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\HVUSB_COM5_1"));
    EXPECT_FALSE(RegGetValue(kSerialCommKey, u"\\Device\\HVUSB_COM5_1").has_value());
}

TEST_F(Services, PdoKeysOpenThroughTheDevice)
{
    PDEVICE_OBJECT pdo = CreatePdo({});
    // Stored by key path and read below through a handle opened from the device, which shows that
    // both reach the same key.
    RegSetString(DeviceKeyPath(pdo), u"PortName", u"COM7");
    HANDLE key = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key));
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"PortName");
    UCHAR buffer[64];
    ULONG needed;
    EXPECT_EQ(STATUS_SUCCESS, ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &needed));
    ZwClose(key);
    // The driver key must open as well, although this test stores nothing in it.
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key));
    ZwClose(key);
    IoDeleteDevice(pdo);
}

TEST_F(Services, KernelFilesMapIntoTheFolderWithPrivateModes)
{
    const std::string root = TempFolder();
    SetFileRoot(root);
    HANDLE dir = nullptr, file = nullptr, second = nullptr;
    // The folder has to come first: creating a file in a missing folder is refused, as the check
    // on C:\missing shows. FILE_OPEN_IF accepts a folder that exists and creates one that does
    // not.
    ASSERT_EQ(STATUS_SUCCESS, CreateFile(u"\\??\\C:\\logs", FILE_OPEN_IF, FILE_DIRECTORY_FILE, 0, &dir));
    ZwClose(dir);
    // This handle stays open through the next two checks, as the sharing check depends on it.
    ASSERT_EQ(STATUS_SUCCESS, CreateFile(u"\\??\\C:\\logs\\COM5Tx.log", FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_SHARE_READ, &file));
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              CreateFile(u"\\??\\C:\\logs\\COM5Tx.log", FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_SHARE_READ, &second));
    // The second open offers to share everything, but it asks for write access while the first
    // handle shares only reading, so the first handle's share mode decides.
    EXPECT_EQ(STATUS_SHARING_VIOLATION,
              CreateFile(u"\\??\\C:\\logs\\COM5Tx.log", FILE_OPEN, FILE_NON_DIRECTORY_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &second));
    char first[] = "abcd";
    char later[] = "XY";
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER offset{};
    EXPECT_EQ(STATUS_SUCCESS, ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, first, 4, &offset, nullptr));
    EXPECT_EQ(4u, iosb.Information);
    // Starts two bytes past the end of "abcd", leaving a gap at offsets 4 and 5 that must read
    // back as zeros.
    offset.QuadPart = 6;
    EXPECT_EQ(STATUS_SUCCESS, ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, later, 2, &offset, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(file));
    const std::string host = HostPath(u"\\??\\C:\\logs\\COM5Tx.log");
    EXPECT_EQ(root + "/C/logs/COM5Tx.log", host);
    std::ifstream in(host, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The length 8 is given explicitly because the expected text holds two zero bytes, at which a
    // plain C string would end.
    EXPECT_EQ(std::string("abcd\0\0XY", 8), content.str());
    struct stat st{};
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A path with ".." is refused as a name rather than resolved, so it cannot lead out of the
    // root folder.
    EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, CreateFile(u"\\??\\C:\\logs\\..\\escape", FILE_CREATE, 0, 0, &second));
    EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, CreateFile(u"\\??\\C:\\missing\\x.log", FILE_CREATE, 0, 0, &second));
    std::string cleanup = "rm -rf '" + root + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

TEST_F(Services, CreatedFilesKeepTheirDescriptor)
{
    const std::string root = TempFolder();
    SetFileRoot(root);
    UNICODE_STRING privateOnly = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    UNICODE_STRING unreadable = RTL_CONSTANT_STRING(u"O:BAG:SY");
    // The recorded field is what FileSddl must answer afterwards: the exact text if a descriptor
    // was given, and nullopt both for a file made without one and for a creation that was refused.
    const struct {
        const char16_t* path;
        PUNICODE_STRING descriptor;
        NTSTATUS status;
        std::optional<std::u16string> recorded;
    } cases[] = {
        {u"\\??\\C:\\with.log", &privateOnly, STATUS_SUCCESS, std::u16string(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)")},
        {u"\\??\\C:\\without.log", nullptr, STATUS_SUCCESS, std::nullopt},
        {u"\\??\\C:\\bad.log", &unreadable, STATUS_INVALID_PARAMETER, std::nullopt},
    };
    for (const auto& c : cases) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, c.descriptor);
        IO_STATUS_BLOCK iosb;
        // Reset for each case, so the check below closes only a handle that this case's creation
        // supplied.
        HANDLE file = nullptr;
        EXPECT_EQ(c.status, ZwCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0));
        if (file != nullptr) {
            ZwClose(file);
        }
        // Asked after the handle is closed, so the descriptor must be kept with the file and not
        // with the open handle.
        EXPECT_EQ(c.recorded, FileSddl(HostPath(c.path)));
    }
    std::string cleanup = "rm -rf '" + root + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

TEST_F(Services, BoundedFormattingCases)
{
    struct Case {
        const char* expected;
        NTSTATUS status;
        // The size in bytes told to the routine, which may be less than the 64 bytes really there.
        // With 4, "abcdef" is cut to "abc" plus the terminator.
        size_t size;
        std::function<NTSTATUS(char*, size_t)> format;
    };
    UNICODE_STRING u = RTL_CONSTANT_STRING(u"COM5");
    // In a narrow format %S and %ws take wide text and %wZ a pointer to a counted string. The last
    // case checks padding: %3s turns "-x" into " -x", and %-1s turns an empty string into one
    // blank, giving " -x- -".
    const std::vector<Case> cases = {
        {"7 -3 ff FF", STATUS_SUCCESS, 64, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "%u %d %x %X", 7u, -3, 255u, 255u); }},
        {"05:007", STATUS_SUCCESS, 64, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "%02u:%03u", 5u, 7u); }},
        {"port COM5 \\Device\\X", STATUS_SUCCESS, 64,
         [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "port %S %ws", u"COM5", u"\\Device\\X"); }},
        {"[COM5] 4294967295", STATUS_SUCCESS, 64,
         [&u](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "[%wZ] %lu", &u, 0xFFFFFFFFu); }},
        {"12345678901234", STATUS_SUCCESS, 64,
         [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "%I64u", 12345678901234ULL); }},
        {"abc", STATUS_BUFFER_OVERFLOW, 4, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "abcdef"); }},
        {"", STATUS_INVALID_PARAMETER, 0, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "x"); }},
        {" -x- -", STATUS_SUCCESS, 64, [](char* b, size_t n) { return RtlStringCbPrintfA(b, n, "%3s-%-1s-", "-x", "", 0); }},
    };
    for (const Case& c : cases) {
        char buffer[64] = {};
        EXPECT_EQ(c.status, c.format(buffer, c.size)) << c.expected;
        // With a size of 0 the routine has no room even for a terminator, so the buffer is not
        // compared.
        if (c.size != 0) {
            EXPECT_STREQ(c.expected, buffer);
        }
    }
    char pointer[32];
    // Pointers print as 16 upper-case hexadecimal digits, padded with zeros and without a 0x
    // prefix.
    RtlStringCbPrintfA(pointer, sizeof(pointer), "%p", reinterpret_cast<void*>(0xABC));
    EXPECT_STREQ("0000000000000ABC", pointer);
    WCHAR wide[16];
    // In a wide format the meanings swap: %s takes wide text and %S narrow text.
    EXPECT_EQ(STATUS_SUCCESS, RtlStringCbPrintfW(wide, sizeof(wide), u"%s_%u %S", u"HVUSB", 1u, "x"));
    EXPECT_EQ(u"HVUSB_1 x", std::u16string(wide));
    // This routine counts characters where the Cb ones count bytes. Room for 4 leaves 3 characters
    // and the terminator, so "COM12" becomes "COM".
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, RtlStringCchCopyW(wide, 4, u"COM12"));
    EXPECT_EQ(u"COM", std::u16string(wide));
    // A precision bounds what is read: a counted string with no terminator (the address sanitizer sees a read
    // past these heap blocks).
    auto narrow = std::make_unique<char[]>(3);
    std::memcpy(narrow.get(), "COM", 3);
    auto counted = std::make_unique<char16_t[]>(3);
    // Six bytes are three UTF-16 units, filling the block exactly and leaving no terminator.
    std::memcpy(counted.get(), u"Dir", 6);
    RtlStringCbPrintfA(pointer, sizeof(pointer), "%.*s|", 3, narrow.get());
    EXPECT_STREQ("COM|", pointer);
    EXPECT_EQ(STATUS_SUCCESS, RtlStringCbPrintfW(wide, sizeof(wide), u"%.*s\\Net", 3, counted.get()));
    EXPECT_EQ(u"Dir\\Net", std::u16string(wide));
}

TEST_F(Services, CountedStringRoutines)
{
    WCHAR storage[12];
    UNICODE_STRING s;
    // The capacity is 12 * 2 = 24 bytes. The two appends below put 4 + 4 characters in it, hence
    // the length of 16.
    RtlInitEmptyUnicodeString(&s, storage, sizeof(storage));
    EXPECT_EQ(STATUS_SUCCESS, RtlAppendUnicodeToString(&s, u"\\??\\"));
    EXPECT_EQ(STATUS_SUCCESS, RtlAppendUnicodeToString(&s, u"COM5"));
    EXPECT_EQ(16u, s.Length);
    // Seven more characters would need 16 + 14 = 30 bytes. The append fails as a whole, and the
    // length stays at 16.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, RtlAppendUnicodeToString(&s, u"TOOLONG"));
    EXPECT_EQ(16u, s.Length);
    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\??\\com5");
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &other, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&s, &other, FALSE));
    UNICODE_STRING number = RTL_CONSTANT_STRING(u"0x1F");
    ULONG value = 0;
    // Base 0 means that the prefix chooses the base: 0x selects hexadecimal, and 1F is 31.
    EXPECT_EQ(STATUS_SUCCESS, RtlUnicodeStringToInteger(&number, 0, &value));
    EXPECT_EQ(31u, value);
    WCHAR digits[8];
    UNICODE_STRING text;
    RtlInitEmptyUnicodeString(&text, digits, sizeof(digits));
    EXPECT_EQ(STATUS_SUCCESS, RtlIntegerToUnicodeString(255, 16, &text));
    EXPECT_EQ(u"FF", ToU16(text));
    ANSI_STRING ansi;
    // TRUE makes the routine allocate the result's buffer, so RtlFreeAnsiString must release it
    // before the pool check at the end.
    EXPECT_EQ(STATUS_SUCCESS, RtlUnicodeStringToAnsiString(&ansi, &other, TRUE));
    EXPECT_EQ(std::string("\\??\\com5"), std::string(ansi.Buffer, ansi.Length));
    RtlFreeAnsiString(&ansi);
    UNICODE_STRING copy;
    WCHAR small[3];
    RtlInitEmptyUnicodeString(&copy, small, sizeof(small));
    // This routine returns no status, so the length is the only sign of truncation: 3 of the 8
    // characters fit, which is 6 bytes.
    RtlCopyUnicodeString(&copy, &other);
    EXPECT_EQ(6u, copy.Length) << "copies what fits";
    EXPECT_EQ(0u, PoolOutstanding());
}

// A secure wipe clears exactly its range, whatever its start's alignment and its length, and nothing beside.
TEST_F(Services, SecureWipeClearsExactlyItsRange)
{
    // Lengths below, at and above a machine word are paired with aligned and unaligned starts. {0,
    // 0} must clear nothing, {7, 9} takes one byte up to an 8-byte boundary and then a full word,
    // and {5, 4108} is a long run with uneven ends.
    const struct {
        size_t offset;
        size_t length;
    } cases[] = {{0, 0}, {0, 1}, {0, 8}, {0, 64}, {1, 7}, {1, 8}, {3, 21}, {7, 1}, {7, 9}, {5, 4108}};
    for (const auto& c : cases) {
        // The 16 extra bytes after the range reveal a wipe that runs too far, and the offset bytes
        // before it one that starts too early. The filler is non-zero so that an untouched byte
        // differs from a cleared one.
        std::vector<UCHAR> memory(c.offset + c.length + 16, 0xA5);
        RtlSecureZeroMemory(memory.data() + c.offset, c.length);
        for (size_t i = 0; i < memory.size(); i++) {
            const bool inside = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(inside ? 0 : 0xA5, memory[i])
                << "byte " << i << " of a wipe of " << c.length << " bytes at offset " << c.offset;
        }
    }
}

TEST_F(Services, TimeFieldsOfTheVirtualClock)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&now, &fields);
    EXPECT_EQ(2026, fields.Year);
    EXPECT_EQ(1, fields.Month);
    EXPECT_EQ(1, fields.Day);
    EXPECT_EQ(0, fields.Hour);
    // Weekdays count from Sunday as 0.
    EXPECT_EQ(4, fields.Weekday) << "2026-01-01 is a Thursday";
    // Moves the clock from midnight to 13:05:09.250, which is 47,109 seconds and 250 milliseconds,
    // or 47,109,250 ms.
    kelo::clock::AdvanceMs(((13 * 60 + 5) * 60 + 9) * 1000LL + 250);
    KeQuerySystemTime(&now);
    LARGE_INTEGER local;
    ExSystemTimeToLocalTime(&now, &local);
    RtlTimeToTimeFields(&local, &fields);
    EXPECT_EQ(13, fields.Hour);
    EXPECT_EQ(5, fields.Minute);
    EXPECT_EQ(9, fields.Second);
    EXPECT_EQ(250, fields.Milliseconds);
    LARGE_INTEGER back;
    ASSERT_TRUE(RtlTimeFieldsToTime(&fields, &back));
    // The fields came from the local time, so getting the system time back shows that the two have
    // no offset here. They resolve only milliseconds, which is enough because the clock was moved
    // by whole ones.
    EXPECT_EQ(now.QuadPart, back.QuadPart);
}

TEST_F(Services, TraceLinesAreKeptForTheTest)
{
    KeloTrace(3, 0x10, "port %s opened (%u)", "COM5", 2u);
    DbgPrint("plain %d\n", 5);
    auto lines = TraceLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("port COM5 opened (2)", lines[0].text);
    EXPECT_EQ(3u, lines[0].level);
    // The newline that ended the DbgPrint format is not part of the kept line.
    EXPECT_EQ("plain 5", lines[1].text);
    EXPECT_TRUE(TraceContains("COM5"));
    ClearTrace();
    EXPECT_TRUE(TraceLines().empty());
}

// Without a trace session nothing is kept, and a line sent anyway counts as formatted in vain; a reset starts
// a session again.
TEST_F(Services, WithoutATraceSessionLinesAreNotKeptAndCountAsFormattedInVain)
{
    SetTracesKept(false);
    // Callers can ask this before building a message; the next line traces without asking, and
    // that is what gets counted.
    EXPECT_FALSE(KeloTraceEnabled(1));
    KeloTrace(3, 0, "not kept %d", 1);
    EXPECT_TRUE(TraceLines().empty());
    EXPECT_EQ(TracesFormattedInVain(), 1u);
    // Brings the session back and also sets the count to zero.
    Reset();
    EXPECT_TRUE(KeloTraceEnabled(1));
    EXPECT_EQ(TracesFormattedInVain(), 0u);
    KeloTrace(3, 0, "kept");
    EXPECT_TRUE(TraceContains("kept"));
}

// A fixture that resets the stand-in before it switches the clock to virtual time still gets an interrupt
// time that moves with that clock (relative timers run on it, so a driver compares the two).
TEST(InterruptTime, MovesWithTheVirtualClockWhenTheResetCameFirst)
{
    // Runs before the virtual clock exists, so the reset sees the ordinary clock; that order is
    // the point of this test.
    kelo::kernel::Reset();
    {
        kelo::clock::VirtualScope clock;
        // Read after the switch to virtual time, as the checks below compare only distances from
        // this value.
        const ULONGLONG start = KeQueryInterruptTime();
        kelo::clock::AdvanceMs(250);
        // Interrupt time counts units of 100 ns, 10,000 to the millisecond, so 250 ms add
        // 2,500,000.
        EXPECT_EQ(start + 250 * 10000ULL, KeQueryInterruptTime());
        kelo::clock::AdvanceMs(1000);
        // Measured from the start again, so both advances count: 250 + 1000 = 1250 ms.
        EXPECT_EQ(start + 1250 * 10000ULL, KeQueryInterruptTime());
    }
    kelo::kernel::Reset();
}
