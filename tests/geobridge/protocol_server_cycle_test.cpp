// Start, open, exchange, close and stop cycles of a protocol server, and callers on several threads at
// once; run under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server_fixture.h"

namespace geobridge::test {
namespace {

TEST(ProtocolServerCycles, StartOpenExchangeCloseStopRepeatsCleanly)
{
    kelo::clock::VirtualScope clock;
    // Taken before the devices and the server exist, this is the count the end of the test must
    // come back to.
    const size_t handles = kelo::win32::OpenHandleCount();
    cScriptedDevices devices;
    devices.OnWrite([&](const std::vector<uint8_t>& written) {
        // The answer repeats the transaction and message ids of the written request, which tie it
        // to that request.
        devices.Deliver(ResponseBytes(TransactionIdOf(written), MessageIdOf(written)));
    });
    cStatusRecorder recorder;
    auto owned = std::make_unique<cHCPProtocolServer>(kPositionService);
    cHCPProtocolServer& server = *owned;
    for (int cycle = 0; cycle < 25; ++cycle) {
        ASSERT_TRUE(server.StartWorker()) << "cycle " << cycle;
        ASSERT_TRUE(server.OpenService(cScriptedDevices::kControlName));
        sProtocolBuffer message = RequestMessage(0x21);
        const uint32_t id = server.SubmitRequest(sProtocolRequest(message.GetBuffer(), 0, 1000, 1, 0, &recorder));
        ASSERT_NE(id, 0u);
        // The recorder is never emptied, so the target grows by two statuses a cycle: 2 after the
        // first, 50 after the last.
        ASSERT_TRUE(recorder.WaitForCount(2u * (cycle + 1)));
        // Even cycles close the port before stopping; odd cycles leave the closing to StopWorker.
        // Both must end with no device node open.
        if (cycle % 2 == 0) {
            EXPECT_TRUE(server.ClosePort()); // with the read outstanding
        }
        EXPECT_TRUE(server.StopWorker());
        EXPECT_EQ(server.GetLog().EntryCount(), 0u);
        if (cycle % 2 == 1) {
            // A start without OpenService must also close and stop without an error.
            EXPECT_TRUE(server.StartWorker());
            EXPECT_TRUE(server.ClosePort());
            EXPECT_TRUE(server.StopWorker());
        }
        EXPECT_EQ(devices.OpenNodes(), 0u);
    }
    devices.OnWrite(nullptr);
    // The server has to be gone before the handles are counted, or its own would still be
    // included.
    owned.reset();
    EXPECT_EQ(kelo::win32::OpenHandleCount(), handles);
}

TEST(ProtocolServerCycles, CallersOnSeveralThreadsWhileMessagesArrive)
{
    kelo::clock::VirtualScope clock;
    cServerTest test;
    test.AnswerEveryWrite();
    std::atomic<bool> stop{false};
    std::thread indications([&] {
        while (!stop) {
            test.devices.Deliver(IndicationBytes(1, 8));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> callers;
    std::atomic<uint32_t> submitted{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const uint32_t id = test.Submit(0x21, 0, 1000);
                if (id != 0) {
                    ++submitted;
                    // The answer may arrive before the cancel does, so its result is not checked.
                    test.server->CancelRequest(id);
                }
                test.server->IsPortOpen();
                // Other threads can add entries between the count and the fetch, so nothing is
                // expected of the buffer returned.
                test.server->GetLog().FetchBuffer(test.server->GetLog().EntryCount() - 1);
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    // Set only after the callers have joined, so indications keep arriving during all of their
    // calls.
    stop = true;
    indications.join();
    // Four threads with 50 requests each make 200, so every submit must have returned an id other
    // than 0.
    EXPECT_EQ(submitted.load(), 200u);
}

} // namespace
} // namespace geobridge::test
