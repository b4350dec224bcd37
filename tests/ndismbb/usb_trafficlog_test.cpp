// The transport's Tx and Rx traffic logs: the records its read and write paths write, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelo/kernel_secure.h"
#include "usb_data_fixture.h"

namespace kelo::test {
namespace {

// A record as read back from a file, with its own copy of the bytes that followed the header.
struct LogRecord {
    LONGLONG time;
    UCHAR type;
    Frame data;
};

// Logging as the settings give it: bit 31 of the configuration and a directory, stored before the device is
// made, so that each data thread opens its log as it starts.
class UsbTrafficLogTest : public UsbDataTest {
protected:
    // The derived fixture overrides this to clear the logging bit while all other settings stay
    // the same.
    virtual bool LoggingOn() const { return true; }
    void StoreSettings(const std::u16string& driverKey) override
    {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories. Leftovers are removed first, since the tests count the files they
        // find.
        root_ = std::filesystem::temp_directory_path() /
                ("kelo_net_log_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "C" / "Logs");
        kernel::SetFileRoot(root_.string());
        kernel::RegSetDword(driverKey, u"HVDriverConfig", LoggingOn() ? 0x80000000u : 0u);
        // The directory is stored even with logging off, so that a missing file is down to the
        // configuration bit and not to a missing path. Under the file root, the drive letter is a
        // plain directory named C.
        kernel::RegSetString(driverKey, u"HVDriverLoggingDirectory", u"\\??\\C:\\Logs");
        // The records are later expected to carry exactly this time, so a test that compares them
        // must not move the clock in between.
        KeQuerySystemTime(&start_);
    }
    // Both threads end, which closes the logs.
    void StopThreads()
    {
        // Stopping writes the closing records of each log too, so the files are complete only
        // after this call.
        EXPECT_EQ(STATUS_SUCCESS, HVNET_TerminateReadThread(Ext()));
        HVUSB_TerminateWriteThread(&Ext()->Usb, 0);
    }
    void TearDown() override
    {
        // The base fixture is torn down first, so that the directory is removed only after the
        // device's part of the test is over.
        UsbDataTest::TearDown();
        std::filesystem::remove_all(root_);
    }
    std::vector<std::filesystem::path> LogFiles(const char* kind) const
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(root_ / "C" / "Logs")) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The rest of the name holds the time and is not compared.
            if (entry.path().filename().string().rfind(std::string("Net") + kind, 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    static std::vector<LogRecord> Records(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<LogRecord> records;
        size_t at = 0;
        // The file is a run of headers, each followed by as many data bytes as its Length says.
        // The loop stops when less than a whole header is left; the check after it then reports
        // the remainder as trailing bytes.
        while (at + sizeof(HVUSB_LOG_RECORD) <= bytes.size()) {
            HVUSB_LOG_RECORD header;
            // The header is copied out because a record can start at any byte offset, depending on
            // the data lengths before it.
            std::memcpy(&header, bytes.data() + at, sizeof(header));
            at += sizeof(header);
            if (at + header.Length > bytes.size()) {
                ADD_FAILURE() << "record runs past the end of " << file;
                break;
            }
            records.push_back({header.Time, header.Type, Frame(bytes.begin() + at, bytes.begin() + at + header.Length)});
            at += header.Length;
        }
        EXPECT_EQ(at, bytes.size()) << "trailing bytes in " << file;
        return records;
    }

    // One packet received and one sent, then the threads stopped: every log file that will be made is made.
    void ExchangeOnePacketEachWayAndStop()
    {
        auto read = ReadData();
        gWorld->function->PushBulkIn(Packet(60, 1));
        // Each transfer is awaited before the stop, which would otherwise cancel it and leave no
        // packet to log.
        EXPECT_TRUE(Eventually([&] { return read->Completions() == 1; }));
        auto write = Write(Packet(90, 2));
        EXPECT_TRUE(Eventually([&] { return write->Completions() == 1; }));
        StopThreads();
    }

    std::filesystem::path root_;
    LARGE_INTEGER start_{};
};

struct ExpectedRecord {
    UCHAR type;
    int packet;                         // index of the packet it holds, -1 none
};

TEST_F(UsbTrafficLogTest, ShortExchangeGivesTheseRecordsInTheRxAndTxFiles)
{
    const Frame received = Packet(60, 1);
    const Frame sent = Packet(90, 2);
    auto read = ReadData();
    gWorld->function->PushBulkIn(received);
    ASSERT_TRUE(Eventually([&] { return read->Completions() == 1; }));
    auto write = Write(sent);
    ASSERT_TRUE(Eventually([&] { return write->Completions() == 1; }));
    StopThreads();

    // A failure record holds the status itself as data, so the expected frame is the bytes of
    // STATUS_CANCELLED as they lie in memory.
    NTSTATUS cancelled = STATUS_CANCELLED;
    const Frame cancelStatus((UCHAR*)&cancelled, (UCHAR*)&cancelled + sizeof(cancelled));
    const Frame packets[] = {received, sent, cancelStatus};
    // The stop cancels the transfer in flight on every record: one failure record each.
    std::vector<ExpectedRecord> rx = {{HVUSB_LOG_RX, 0}};
    // With the one received packet before them and the suspend and end records after them, the Rx
    // file holds HVUSB_L2_RECORDS + 3 records.
    rx.insert(rx.end(), HVUSB_L2_RECORDS, ExpectedRecord{HVUSB_LOG_RX_ERROR, 2});
    rx.insert(rx.end(), {{HVUSB_LOG_SUSPEND, -1}, {HVUSB_LOG_END, -1}});
    // The Tx log has no failure records, because the only write completed before the stop.
    const struct {
        const char* kind;
        std::vector<ExpectedRecord> records;
    } files[] = {
        {"Rx", rx},
        {"Tx", {{HVUSB_LOG_TX, 1}, {HVUSB_LOG_SUSPEND, -1}, {HVUSB_LOG_END, -1}}},
    };
    for (const auto& f : files) {
        const auto found = LogFiles(f.kind);
        ASSERT_EQ(1u, found.size()) << f.kind;
        const auto records = Records(found[0]);
        // The sizes must agree before the loop, which indexes both lists with the same counter.
        ASSERT_EQ(f.records.size(), records.size()) << f.kind;
        for (size_t i = 0; i < f.records.size(); i++) {
            EXPECT_EQ(f.records[i].type, records[i].type) << f.kind << " record " << i;
            EXPECT_EQ(start_.QuadPart, records[i].time) << f.kind << " record " << i;
            const Frame none;
            // An index of -1 stands for a record without data, which is compared with an empty
            // frame.
            EXPECT_EQ(f.records[i].packet >= 0 ? packets[f.records[i].packet] : none, records[i].data)
                << f.kind << " record " << i;
        }
    }
}

TEST_F(UsbTrafficLogTest, LogFilesAreForSystemAndAdministratorsOnly)
{
    ExchangeOnePacketEachWayAndStop();
    for (const char* kind : {"Rx", "Tx"}) {
        const auto found = LogFiles(kind);
        ASSERT_EQ(1u, found.size()) << kind;
        // The descriptor is compared as a whole string, so an added entry fails as well as a
        // missing one.
        EXPECT_EQ(std::u16string(HVUSB_LOG_FILE_SDDL), kelo::kernel::FileSddl(found[0].string())) << kind;
    }
}

class UsbTrafficLogOffTest : public UsbTrafficLogTest {
protected:
    bool LoggingOn() const override { return false; }
};

TEST_F(UsbTrafficLogOffTest, WithLoggingOffNoFileIsMade)
{
    // Packets pass both ways and both threads are stopped before the check, so the two logs have
    // had every occasion to be made.
    ExchangeOnePacketEachWayAndStop();
    EXPECT_TRUE(LogFiles("Rx").empty());
    EXPECT_TRUE(LogFiles("Tx").empty());
}

} // namespace
} // namespace kelo::test
