// The traffic log: record layout, new files only (an existing file is never overwritten), owner-only files,
// and no file without a logging directory.
#include "kelo/kernel_secure.h"
#include "serial_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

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
        Plug(u"COM5", options);
        port_ = Port(u"\\Device\\HVUSB_COM5_1");
        ASSERT_NE(nullptr, port_);
    }

    void TearDown() override
    {
        for (HANDLE* h : {&port_->TxLogFile, &port_->RxLogFile}) {
            if (*h != NULL) {
                ZwClose(*h);
                *h = NULL;
            }
        }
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

    std::filesystem::path root_;
    PHVUSB_DEVICE_EXTENSION port_ = nullptr;
};

TEST_F(TrafficLogTest, RecordHoldsTimeTypeLengthAndData)
{
    ASSERT_EQ(STATUS_SUCCESS, HVSER_CreateLogFile(port_, 1));
    ASSERT_NE(nullptr, port_->RxLogFile);
    UCHAR data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_WriteLogRecord(port_, port_->RxLogFile, data, sizeof(data), HVUSB_LOG_RX));
    ZwClose(port_->RxLogFile);
    port_->RxLogFile = NULL;

    std::filesystem::path file = OnlyLogFile("Rx");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(18u, std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(18u, bytes.size());
    EXPECT_EQ(HVUSB_LOG_RX, bytes[8]);
    EXPECT_EQ(5u, AsU32(bytes, 9));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), std::vector<uint8_t>(bytes.begin() + 13, bytes.end()));
    struct stat st = {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TrafficLogTest, LogFilesAreForSystemAndAdministratorsOnly)
{
    const struct {
        ULONG which;
        const char* kind;
        HANDLE* file;
    } cases[] = {{0, "Tx", &port_->TxLogFile}, {1, "Rx", &port_->RxLogFile}};
    for (const auto& c : cases) {
        ASSERT_EQ(STATUS_SUCCESS, HVSER_CreateLogFile(port_, c.which)) << c.kind;
        ASSERT_NE(nullptr, *c.file) << c.kind;
        ZwClose(*c.file);
        *c.file = NULL;
        EXPECT_EQ(std::u16string(HVUSB_LOG_FILE_SDDL), kelo::kernel::FileSddl(OnlyLogFile(c.kind).string())) << c.kind;
    }
}

TEST_F(TrafficLogTest, ExistingFileIsNeverOverwritten)
{
    // The name comes from the (virtual) local time, so the same moment gives the same name.
    ASSERT_EQ(STATUS_SUCCESS, HVSER_CreateLogFile(port_, 0));
    ASSERT_NE(nullptr, port_->TxLogFile);
    UCHAR data[3] = {7, 8, 9};
    HVUSB_WriteLogRecord(port_, port_->TxLogFile, data, sizeof(data), HVUSB_LOG_TX);
    ZwClose(port_->TxLogFile);
    port_->TxLogFile = NULL;
    std::filesystem::path file = OnlyLogFile("Tx");
    ASSERT_FALSE(file.empty());
    const auto size = std::filesystem::file_size(file);

    HVSER_CreateLogFile(port_, 0);
    EXPECT_EQ(nullptr, port_->TxLogFile);
    EXPECT_EQ(size, std::filesystem::file_size(file));
}

TEST_F(TrafficLogTest, NoDirectoryNoFile)
{
    // A port configured for logging but with no logging directory in its driver key.
    PortOptions options;
    options.driverDwords = {{u"HVDriverConfig", 0x8000C000u}};
    Plug(u"COM6", options);
    PHVUSB_DEVICE_EXTENSION port = Port(u"\\Device\\HVUSB_COM6_2");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, HVSER_CreateLogFile(port, 0));
    EXPECT_EQ(nullptr, port->TxLogFile);
}

TEST_F(TrafficLogTest, LoggingOffWritesNothing)
{
    // A port with a logging directory whose configuration leaves logging off.
    PortOptions options;
    options.driverStrings = {{u"HVDriverLoggingDirectory", u"\\??\\C:\\Logs"}};
    options.driverDwords = {{u"HVDriverConfig", 0x0000C000u}};
    Plug(u"COM6", options);
    PHVUSB_DEVICE_EXTENSION port = Port(u"\\Device\\HVUSB_COM6_2");
    ASSERT_NE(nullptr, port);
    ASSERT_EQ(STATUS_SUCCESS, HVSER_CreateLogFile(port, 1));
    UCHAR data[2] = {1, 2};
    EXPECT_EQ(STATUS_SUCCESS, HVUSB_WriteLogRecord(port, port->RxLogFile, data, sizeof(data), HVUSB_LOG_RX));
    const std::filesystem::path file = OnlyLogFile("Rx", "COM6");
    ASSERT_FALSE(file.empty()) << "no receive log was created";
    EXPECT_EQ(0u, std::filesystem::file_size(file));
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
    HVUSB_DEVICE_EXTENSION port = {};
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
