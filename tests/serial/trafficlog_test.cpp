// The traffic log of an open port: its records, new files only (an existing file is never overwritten),
// owner-only files closed with the port, and the bounded hex dump.
#include "kelo/kernel_secure.h"
#include "serial_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kelo::serial_test {
namespace {

class TrafficLogTest : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        // One folder per process: runs of the same test in other builds or worktrees share the temp folder, and
        // the log names come from the virtual clock, so they are the same in every run.
        root_ = std::filesystem::temp_directory_path() /
                ("kelo_serial_log_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "C" / "Logs");
        k::SetFileRoot(root_.string());
        PortOptions options;
        options.driverStrings = {{u"HVDriverLoggingDirectory", u"\\??\\C:\\Logs"}};
        options.driverDwords = {{u"HVDriverConfig", 0x8000C000u}};
        pdo_ = Plug(u"COM5", options);
        ASSERT_NE(nullptr, Port(u"\\Device\\HVUSB_COM5_1"));
    }

    void TearDown() override
    {
        SerialTest::TearDown();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path OnlyLogFile(const char* kind, const std::string& portName = "COM5")
    {
        std::filesystem::path found;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "C" / "Logs")) {
            if (entry.path().filename().string().find(portName + kind) == 0) {
                found = entry.path();
            }
        }
        return found;
    }

    // Opens COM5; its reader and writer have created their logs when this returns.
    std::unique_ptr<k::DeviceFile> OpenPort()
    {
        auto file = Open(u"\\\\.\\COM5");
        EXPECT_NE(nullptr, file);
        EXPECT_TRUE(Eventually([&] { return !OnlyLogFile("Rx").empty() && !OnlyLogFile("Tx").empty(); }))
            << "the port's logs were never created";
        return file;
    }

    // The records of a log file: (type, data) in file order (time 8 bytes, type 1, length 4, data).
    static std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Records(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> records;
        for (size_t at = 0; at + 13 <= bytes.size();) {
            const uint32_t length = AsU32(bytes, at + 9);
            if (at + 13 + length > bytes.size()) {
                ADD_FAILURE() << "a record runs past the end of " << file;
                break;
            }
            records.emplace_back(bytes[at + 8], std::vector<uint8_t>(bytes.begin() + at + 13, bytes.begin() + at + 13 + length));
            at += 13 + length;
        }
        return records;
    }

    // The driver holds the file no longer: it opens for writing, which the log's own open does not share.
    static bool Closed(const std::filesystem::path& file)
    {
        const std::u16string path = u"\\??\\C:\\Logs\\" + k::FromUtf8(file.filename().string());
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
        IO_STATUS_BLOCK io;
        HANDLE handle = NULL;
        const NTSTATUS status = ZwCreateFile(&handle, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, NULL,
                                             FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        if (NT_SUCCESS(status)) {
            ZwClose(handle);
        }
        return NT_SUCCESS(status);
    }

    std::filesystem::path root_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// The traffic both ways goes into the port's two logs as records of time, type, length and data; the close of
// the port ends both with the end marker and closes them.
TEST_F(TrafficLogTest, RecordsHoldTheTrafficAndTheCloseClosesTheLogs)
{
    auto file = OpenPort();
    ASSERT_NE(nullptr, file);
    const std::vector<uint8_t> received = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> sent = {7, 8, 9};
    SerialOf(pdo_)->PushBulkIn(received);
    std::vector<uint8_t> got;
    ASSERT_EQ(STATUS_SUCCESS, file->Read(&got, (ULONG)received.size()));
    ASSERT_EQ(STATUS_SUCCESS, file->Write(sent));
    ASSERT_EQ(STATUS_SUCCESS, file->Close());

    const struct {
        const char* kind;
        uint8_t type;
        std::vector<uint8_t> data;
    } logs[] = {{"Rx", HVUSB_LOG_RX, received}, {"Tx", HVUSB_LOG_TX, sent}};
    for (const auto& log : logs) {
        SCOPED_TRACE(log.kind);
        const std::filesystem::path path = OnlyLogFile(log.kind);
        ASSERT_FALSE(path.empty());
        const auto records = Records(path);
        EXPECT_EQ(1, std::count(records.begin(), records.end(), std::make_pair(log.type, log.data)))
            << "no single record of the traffic";
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(std::make_pair((uint8_t)HVUSB_LOG_END, std::vector<uint8_t>{}), records.back())
            << "the log does not end with its end marker";
        struct stat st = {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_TRUE(Closed(path)) << "the log is still open after the port closed";
    }
}

TEST_F(TrafficLogTest, LogFilesAreForSystemAndAdministratorsOnly)
{
    auto file = OpenPort();
    ASSERT_NE(nullptr, file);
    for (const char* kind : {"Tx", "Rx"}) {
        EXPECT_EQ(std::u16string(HVUSB_LOG_FILE_SDDL), kelo::kernel::FileSddl(OnlyLogFile(kind).string())) << kind;
    }
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

// The names come from the (virtual) local time: an open at the same moment finds its names taken, and logs
// nothing rather than write into the files of the first.
TEST_F(TrafficLogTest, ExistingFileIsNeverOverwritten)
{
    auto file = OpenPort();
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(STATUS_SUCCESS, file->Write({7, 8, 9}));
    ASSERT_EQ(STATUS_SUCCESS, file->Close());
    const std::filesystem::path tx = OnlyLogFile("Tx");
    ASSERT_FALSE(tx.empty());
    const auto before = Records(tx);

    file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(STATUS_SUCCESS, file->Write({1, 2, 3}));
    ASSERT_EQ(STATUS_SUCCESS, file->Close());
    EXPECT_EQ(tx, OnlyLogFile("Tx"));
    EXPECT_TRUE(before == Records(tx)) << "the second open wrote into the first one's log";
}

struct DumpCase {
    const char* label;
    ULONG count;
    UCHAR level;
    const char* header;  // nullptr: nothing is traced
};

class DataDump : public ::testing::TestWithParam<DumpCase> {};

// The hex dump shows at most 128 bytes and only at trace level 6 or more.
TEST_P(DataDump, IsBoundedAndOffByDefault)
{
    k::Reset();
    HVSER_PORT_EXTENSION port = {};
    port.DebugMask = 1;
    port.DebugLevel = GetParam().level;
    std::memcpy(port.PortNameText, "COM5", 5);
    std::vector<UCHAR> data(GetParam().count);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (UCHAR)('A' + i % 26);
    }
    HVUSB_TraceDataDump(data.data(), 128, GetParam().count, "RxData", &port, 0);
    if (GetParam().header == nullptr) {
        EXPECT_TRUE(k::TraceLines().empty());
    } else {
        EXPECT_TRUE(k::TraceContains(GetParam().header));
        EXPECT_TRUE(k::TraceContains("  0000:  41 42 43 44 45 46 47 48   49 4A"));
        EXPECT_TRUE(k::TraceContains("END OF DATA BYTES"));
    }
    k::Reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, DataDump,
                         ::testing::Values(DumpCase{"Short", 20, 6, "--- <RxData> DATA 20/20 BYTES ---"},
                                           DumpCase{"Bounded", 300, 6, "--- <RxData> DATA 128/300 BYTES ---"},
                                           DumpCase{"DefaultLevel", 20, 4, nullptr}),
                         [](const ::testing::TestParamInfo<DumpCase>& p) { return std::string(p.param.label); });

} // namespace
} // namespace kelo::serial_test
