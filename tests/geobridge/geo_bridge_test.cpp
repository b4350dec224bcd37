// The position bridge against a scripted position service: the two switches on the wire, NMEA sentences to
// the callback, retries until the modem appears, Stop from the callback with a Start right after, a broken
// connection noticed and made again, and the device-key export's buffer rule.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "geo_bridge.h"
#include "kelo_win32_base.h"
#include "geobridge.h"
#include "server_fixture.h"

namespace geobridge::test {
namespace {

const std::string kPath = "\\\\?\\usb#vid_1a2b&pid_3c4d&mi_02#6&2f0e1c&0&0002#{ad498944-762f-11d0-8dcb-00c04fc3358c}"
                          "\\{7c1e0d2a-4b7f-4e8c-9a61-3f2b5d8c0e14}";
const std::wstring kWidePath(kPath.begin(), kPath.end());

std::vector<uint8_t> NmeaIndication(const std::string& sentence)
{
    std::vector<uint8_t> bytes = IndicationBytes(1, static_cast<uint32_t>(sentence.size()));
    std::copy(sentence.begin(), sentence.end(), bytes.begin() + 10);
    return bytes;
}

std::vector<uint8_t> Success(const std::vector<uint8_t>& request)
{
    return ResponseBytes(TransactionIdOf(request), MessageIdOf(request));
}

// What the callbacks received; one bridge at a time uses it.
struct sSentences {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::function<void()> onSentence;
};
sSentences* gSentences = nullptr;

void Collect(const char* sentence)
{
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> guard(gSentences->lock);
        gSentences->texts.emplace_back(sentence);
        then = gSentences->onSentence;
    }
    gSentences->changed.notify_all();
    if (then) {
        then();
    }
}

class cListedBridge : public cGeoBridge {
public:
    std::vector<sListedDevice> ListDevices() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++listings;
        return devices;
    }
    int Listings()
    {
        std::lock_guard<std::mutex> guard(lock);
        return listings;
    }
    int listings = 0;
    void SetDevices(std::vector<sListedDevice> listed)
    {
        std::lock_guard<std::mutex> guard(lock);
        devices = std::move(listed);
    }
    std::mutex lock;
    std::vector<sListedDevice> devices;
};

class GeoBridgeWorker : public ::testing::Test {
protected:
    GeoBridgeWorker()
    {
        gSentences = &sentences;
        devices.OnWrite([this](const std::vector<uint8_t>& w) { devices.Deliver(Success(w)); });
        bridge = std::make_unique<cListedBridge>();
        EXPECT_TRUE(bridge->Setup());
    }
    ~GeoBridgeWorker() override
    {
        bridge->Stop();
        bridge.reset();
        devices.OnWrite(nullptr);
        gSentences = nullptr;
        EXPECT_EQ(sSharedBuffer::LiveCount(), baselineBuffers) << "message buffers outlived their last handle";
    }
    // A callback that stopped the bridge says so; the test thread waits for it.
    void NotifyStopped()
    {
        std::lock_guard<std::mutex> guard(sentences.lock);
        stopped = true;
        sentences.changed.notify_all();
    }
    bool WaitUntilStopped()
    {
        std::unique_lock<std::mutex> lock(sentences.lock);
        return sentences.changed.wait_for(lock, std::chrono::seconds(10), [&] { return stopped; });
    }
    bool WaitForSentences(size_t count)
    {
        std::unique_lock<std::mutex> lock(sentences.lock);
        return sentences.changed.wait_for(lock, std::chrono::seconds(10), [&] { return sentences.texts.size() >= count; });
    }
    // Polls `ready` (real time, at most `limit`); the state it reads has no event of its own.
    static bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(2))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return ready();
    }
    // Moves time a second at a time until `ready` holds (at most `seconds` steps).
    static bool AdvanceUntil(const std::function<bool()>& ready, int seconds)
    {
        for (int i = 0; i < seconds && !ready(); ++i) {
            kelo::clock::AdvanceMs(1000);
            Eventually(ready);
        }
        return ready();
    }

    kelo::clock::VirtualScope clock;
    const uint64_t baselineBuffers = sSharedBuffer::LiveCount();
    cScriptedDevices devices;
    sSentences sentences;
    bool stopped = false; // under sentences.lock
    std::unique_ptr<cListedBridge> bridge;
};

TEST_F(GeoBridgeWorker, SwitchesReportingAndTrackingOnWithTheExactBytesAndDeliversSentences)
{
    bridge->SetDevices({{kPath, ""}});
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect));
    ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 2; }));
    const auto writes = devices.Writes();
    EXPECT_EQ(writes[0], (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x10, 0x01, 0x00, 0x01}));
    EXPECT_EQ(writes[1], (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x31, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01}));
    devices.Deliver(NmeaIndication("$GPGGA,1*00"));
    devices.Deliver(ResponseBytes(9, 1));            // a response with message id 1 is no report
    std::vector<uint8_t> otherTlv = IndicationBytes(1, 4);
    otherTlv[7] = 0x11;                              // an Event Report without the NMEA TLV is no sentence
    devices.Deliver(otherTlv);
    devices.Deliver(NmeaIndication("$GPRMC,2*00"));
    ASSERT_TRUE(WaitForSentences(2));
    std::lock_guard<std::mutex> guard(sentences.lock);
    EXPECT_EQ(sentences.texts, (std::vector<std::string>{"$GPGGA,1*00", "$GPRMC,2*00"}));
}

TEST_F(GeoBridgeWorker, RetriesEverySecondUntilTheModemAppears)
{
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect));
    EXPECT_FALSE(bridge->Start(kWidePath, &Collect)) << "one worker at a time";
    ASSERT_TRUE(Eventually([&] { return bridge->Listings() >= 1; }));
    EXPECT_TRUE(AdvanceUntil([&] { return bridge->Listings() >= 2; }, 3)) << "looked again a second later";
    EXPECT_EQ(devices.OpenNodes(), 0u);
    bridge->SetDevices({{kPath, ""}});
    EXPECT_TRUE(AdvanceUntil([&] { return devices.WriteCount() == 2; }, 3));
    devices.Deliver(NmeaIndication("$GPGSA,3*00"));
    EXPECT_TRUE(WaitForSentences(1));
}

TEST_F(GeoBridgeWorker, StopFromTheCallbackThenStartLeavesOneWorker)
{
    bridge->SetDevices({{kPath, ""}});
    std::atomic<int> callbacks{0};
    sentences.onSentence = [&] {
        const int n = ++callbacks;
        if (n == 1) { // the next two sentences arrive together, so they are forwarded in one batch
            cProtocolLog& log = bridge->GetServer(kPositionService)->GetLog();
            const uint32_t before = log.EntryCount();
            devices.Deliver(NmeaIndication("$GPGGA,2*00"));
            devices.Deliver(NmeaIndication("$GPGGA,3*00"));
            EXPECT_TRUE(Eventually([&] { return log.EntryCount() >= before + 2; }));
        } else if (n == 2) {
            EXPECT_TRUE(bridge->Stop()); // returns at once on the worker
            NotifyStopped();
        }
    };
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect));
    ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 2; }));
    devices.Deliver(NmeaIndication("$GPGGA,1*00"));
    ASSERT_TRUE(WaitUntilStopped());
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect)) << "waits for the ending worker first";
    ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 4; })) << "the new worker switched on again";
    EXPECT_EQ(devices.OpenNodes(), 1u);
    EXPECT_TRUE(bridge->Stop());
    EXPECT_EQ(devices.OpenNodes(), 0u);
    EXPECT_EQ(callbacks.load(), 2) << "no callback after the stop, not even in the same batch";
}

// Stopped from its own callback and then only looked at (as an unload does): once the worker has ended it
// is joined and released there, without a later Start or Stop from another thread.
TEST_F(GeoBridgeWorker, AWorkerStoppedFromItsCallbackIsReleasedOnceItHasEnded)
{
    bridge->SetDevices({{kPath, ""}});
    const size_t handles = kelo::win32::OpenHandleCount();
    sentences.onSentence = [&] {
        EXPECT_TRUE(bridge->Stop());
        NotifyStopped();
    };
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect));
    ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 2; }));
    devices.Deliver(NmeaIndication("$GPGGA,1*00"));
    ASSERT_TRUE(WaitUntilStopped());
    EXPECT_TRUE(Eventually([&] { return !bridge->HasWorker(); }, std::chrono::seconds(10)))
        << "the ended worker is still held";
    EXPECT_EQ(devices.OpenNodes(), 0u);
    EXPECT_EQ(kelo::win32::OpenHandleCount(), handles) << "the worker's thread handle is still open";
}

TEST_F(GeoBridgeWorker, ABrokenConnectionIsNoticedAndMadeAgain)
{
    bridge->SetDevices({{kPath, ""}});
    ASSERT_TRUE(bridge->Start(kWidePath, &Collect));
    ASSERT_TRUE(devices.WaitFor([&] { return devices.WriteCount() == 2; }));
    // Sentences before the break take the log past what the new connection's switches fill: the new log
    // counts from 0 again, and so must the bridge.
    for (const char* sentence : {"$GPGGA,1*00", "$GPGGA,2*00", "$GPGGA,3*00"}) {
        devices.Deliver(NmeaIndication(sentence));
    }
    ASSERT_TRUE(WaitForSentences(3));
    bridge->SetDevices({}); // the adapter restarts: gone from the list for a while
    for (int i = 0; i < 5 && devices.OpenNodes() != 0; ++i) {
        kelo::clock::AdvanceMs(cGeoBridge::kConnectedWaitMs); // the worker's long wait runs out
        Eventually([&] { return devices.OpenNodes() == 0; }, std::chrono::milliseconds(200));
    }
    ASSERT_EQ(devices.OpenNodes(), 0u) << "the worker noticed and disconnected";
    // The first sentence of the new connection comes just before the second switch's answer, so it is in the
    // new log before the worker looks at that log.
    devices.OnWrite([this](const std::vector<uint8_t>& w) {
        if (devices.WriteCount() == 4) {
            devices.Deliver(NmeaIndication("$GPGGA,5*00"));
        }
        devices.Deliver(Success(w));
    });
    bridge->SetDevices({{kPath, ""}});
    EXPECT_TRUE(AdvanceUntil([&] { return devices.WriteCount() == 4; }, 3));
    EXPECT_TRUE(WaitForSentences(4)) << "the first sentence of the new connection was skipped";
}

TEST(GeoBridgeStartArguments, MissingPathOrCallbackIsRefused)
{
    kelo::clock::VirtualScope clock;
    cGeoBridge bridge;
    EXPECT_FALSE(bridge.Start(L"", &Collect));
    EXPECT_FALSE(bridge.Start(kWidePath, nullptr));
    EXPECT_TRUE(bridge.Stop());
}

struct KeyCase {
    const char* name;
    std::wstring path;
    uint32_t size;
    bool copied;
    std::wstring text; // what the buffer holds afterwards
};

class DeviceKeyExport : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKeyExport, CopiesTheKeyOnlyWhenItFits)
{
    kelo::clock::VirtualScope clock;
    cScriptedDevices devices;
    devices.SetDeviceKey("A0000012345678");
    std::vector<wchar_t> buffer(32, L'x');
    EXPECT_EQ(GeoBridgeGetDeviceKey(GetParam().path.c_str(), GetParam().size, buffer.data()) != 0, GetParam().copied);
    EXPECT_EQ(std::wstring(buffer.data()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceKeyExport,
    ::testing::Values(KeyCase{"Fits", kWidePath, 15, true, L"A0000012345678"},
                      KeyCase{"OneUnitShort", kWidePath, 14, false, L""},
                      KeyCase{"NoReferenceString", L"\\\\?\\usb#vid_1&pid_2#i#{c}", 15, false, L""},
                      KeyCase{"ReferenceNotAGuid", L"\\\\?\\usb#vid_1&pid_2#i#{c}\\..\\..\\pipe\\x", 15, false, L""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(GeoBridgeExports, StopAsTheFirstCallCreatesTheBridge)
{
    kelo::clock::VirtualScope clock;
    EXPECT_EQ(GeoBridgeStop(), 1);
    EXPECT_EQ(GeoBridgeStart(nullptr, &Collect), 0);
    std::vector<wchar_t> buffer(4, L'x');
    EXPECT_EQ(GeoBridgeGetDeviceKey(kWidePath.c_str(), 0, buffer.data()), 0);
    EXPECT_EQ(buffer[0], L'x') << "a zero size leaves the buffer alone";
}

} // namespace
} // namespace geobridge::test
