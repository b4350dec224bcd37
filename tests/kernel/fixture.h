// Fixtures of the kernel stand-in's tests: a clean kernel and virtual clock per test, with violations failing
// the test loudly (KernelTest) or only recorded for a test that expects them (VerifierTest).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelo/clock.h"
#include "kelo/kernel_host.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation& v) { ADD_FAILURE() << v.message; });
    }
    void TearDown() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook(nullptr);
    }
    kelo::clock::VirtualScope clock_;
};

class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook([](const kelo::kernel::Violation&) {});
    }
    void TearDown() override
    {
        kelo::kernel::Reset();
        kelo::kernel::SetViolationHook(nullptr);
    }
    size_t Count(kelo::kernel::Check check) { return kelo::kernel::ViolationCount(check); }
    kelo::clock::VirtualScope clock_;
};

// Waits (on the stand-in's state, not on time) until at least `n` threads are blocked in stand-in waits.
inline void WaitForBlockedWaits(size_t n)
{
    while (kelo::kernel::BlockedWaits() < n) {
        std::this_thread::yield();
    }
}

inline LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}
