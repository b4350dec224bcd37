// The bounded queue and the status notifier, including handles shared across threads.
#include <gtest/gtest.h>

#include <thread>

#include <kelo_win32.h>

#include "locked_queue.h"
#include "test_support.h"

namespace geobridge {
namespace {

TEST(LockedQueue, KeepsTheNewestItemsByRunningIndex)
{
    // The log holds 512 items and numbers them in push order from 0. After 600 pushes the first
    // 600 - 512 = 88 are gone, so index 87 fails, 88 is the oldest still held and 599 the newest.
    cLockedQueue<sProtocolBuffer> log(512, true);
    sProtocolBuffer message = test::MakeMessage({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24);
    uint32_t index = 0;
    for (uint32_t i = 0; i < 600; ++i) {
        ASSERT_TRUE(log.Push(message, &index));
        EXPECT_EQ(index, i);
    }
    sProtocolBuffer item;
    EXPECT_FALSE(log.GetAt(87, item));
    EXPECT_TRUE(log.GetAt(88, item));
    EXPECT_TRUE(log.GetAt(599, item));
    EXPECT_FALSE(log.GetAt(600, item));
    EXPECT_EQ(log.GetRunningCount(), 600u);
    // Pushing copies the handle and not the bytes, so all held items count on one buffer. `item`
    // still has its reference from index 599, because the failed fetch of 600 leaves it alone.
    EXPECT_EQ(message.GetBuffer()->GetRefCount(), 512u + 2u); // held items, `message`, `item`
    // Clearing also restarts the numbering, so an index remembered from before it no longer names
    // the same item.
    log.Clear();
    EXPECT_EQ(log.GetRunningCount(), 0u);
    EXPECT_FALSE(log.GetAt(0, item));
}

TEST(LockedQueue, SignalsItsEventOnPush)
{
    cLockedQueue<uint32_t> queue(16, true);
    // A timeout of 0 polls the event without blocking.
    EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), WAIT_TIMEOUT);
    queue.Push(7);
    EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(queue.GetEvent(), 0), WAIT_TIMEOUT); // auto-reset
    cLockedQueue<uint32_t> silent(16, false);
    EXPECT_EQ(silent.GetEvent(), nullptr);
    EXPECT_TRUE(silent.Push(1));
}

TEST(QueueNotification, PostsValidStatusesAndDropsTheOldest)
{
    cLockedQueue<sRequestStatus> statuses(12, true);
    cProtocolQueueNotification notifier(&statuses);
    auto clone = notifier.Clone();
    for (uint32_t i = 0; i < 13; ++i) {
        // The clone writes into the same queue as `notifier`. Thirteen statuses go into 12 places,
        // so entry 0 drops out; the last, i = 12, has status 12 % 4 = 0 and value 120.
        clone->Notify(static_cast<int32_t>(i % 4), i, i * 10);
    }
    // Statuses 5 and -1 are refused before they reach the queue, so the running count stays at 13.
    notifier.Notify(5, 99, 0);
    notifier.Notify(-1, 99, 0);
    EXPECT_EQ(statuses.GetRunningCount(), 13u);
    sRequestStatus entry;
    EXPECT_FALSE(statuses.GetAt(0, entry));
    ASSERT_TRUE(statuses.GetAt(1, entry));
    EXPECT_EQ(entry.requestId, 1u);
    ASSERT_TRUE(statuses.GetAt(12, entry));
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.value, 120u);
}

TEST(ProtocolBufferThreads, HandlesReleasedOnTwoThreadsDeleteTheBufferOnce)
{
    for (int round = 0; round < 200; ++round) {
        sProtocolBuffer a = test::MakeMessage({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 24);
        sProtocolBuffer b = a;
        // Each thread drops its handle by assigning an empty one, so the two releases can overlap;
        // the rounds repeat this to vary the timing.
        std::thread one([held = std::move(a)]() mutable { held = sProtocolBuffer(); });
        std::thread two([held = std::move(b)]() mutable { held = sProtocolBuffer(); });
        one.join();
        two.join();
    }
}

TEST(LockedQueueThreads, ProducerAndWaitingReader)
{
    cLockedQueue<uint32_t> queue(512, true);
    constexpr uint32_t kItems = 2000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kItems; ++i) {
            queue.Push(i);
        }
    });
    uint32_t next = 0;
    uint64_t sum = 0;
    while (next < kItems) {
        // The event resets itself and several pushes may merge into one signal, so each wake-up
        // drains up to the running count. The 10 ms limit makes the loop look again even without a
        // signal.
        WaitForSingleObject(queue.GetEvent(), 10);
        uint32_t item = 0;
        while (next < queue.GetRunningCount()) {
            if (queue.GetAt(next, item)) {
                sum += item;
            }
            ++next; // an item dropped before the reader got to it is skipped
        }
    }
    producer.join();
    EXPECT_EQ(queue.GetRunningCount(), kItems);
    // The exact sum depends on how many items were dropped first. It can't be 0, since the newest
    // item, 1999, is still held when the reader gets to it.
    EXPECT_GT(sum, 0u);
}

} // namespace
} // namespace geobridge
