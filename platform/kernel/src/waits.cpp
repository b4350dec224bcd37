// Waits on dispatcher objects (KeWaitForSingleObject, KeWaitForMultipleObjects with WaitAny and WaitAll), their
// IRQL rule, and delays.
#include <thread>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

namespace {

// `thread` is the waiting thread's identity (a mutex its owner holds can be taken again).
bool CanTake(const DISPATCHER_HEADER* h, void* thread)
{
    return h->SignalState > 0 || (h->Type == MutantObject && h->Owner == thread);
}

void Take(DISPATCHER_HEADER* h, void* thread)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        SetState(h, 0);
        break;
    case SemaphoreObject:
        SetState(h, h->SignalState - 1);
        break;
    case MutantObject:
        SetState(h, h->SignalState - 1);
        h->Owner = thread;
        break;
    default:
        break;
    }
}

// A wait that may block above APC_LEVEL is a violation; it is then served as a poll (a blocked DISPATCH_LEVEL
// thread would hang the test where the platform would stop the machine).
bool CheckWaitIrql(const char* what, bool zeroTimeout)
{
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !zeroTimeout)) {
        Report(Check::IrqlRule, Format("%s with %s time-out at IRQL %u", what, zeroTimeout ? "a zero" : "a non-zero", irql));
        return false;
    }
    return true;
}

// The objects of one KeWaitForMultipleObjects call, what satisfies it and which object did (WaitAny).
struct MultiWait {
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    ULONG count = 0;
    WAIT_TYPE type = WaitAny;
    void* me = nullptr;
    ULONG result = 0;  // written by whoever consumes, read by the waiter once satisfied
    ULONG firstReady = 0; // WaitAny: what the last CanSatisfy found, taken by the Consume that follows it

    bool CanSatisfy()
    {
        for (ULONG i = 0; i < count; i++) {
            const bool can = CanTake(headers[i], me);
            if (type == WaitAny && can) {
                firstReady = i;
                return true;
            }
            if (type == WaitAll && !can) {
                return false;
            }
        }
        return type == WaitAll;
    }

    // Only under the lock hold of a CanSatisfy that said yes.
    void Consume()
    {
        if (type == WaitAny) {
            Take(headers[firstReady], me);
            result = firstReady;
            return;
        }
        for (ULONG i = 0; i < count; i++) {
            Take(headers[i], me);
        }
        result = 0;
    }
};

} // namespace

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    const bool mayBlock = CheckWaitIrql("KeWaitForMultipleObjects", Timeout != nullptr && Timeout->QuadPart == 0);
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        Report(Check::DispatcherMisuse, Format("KeWaitForMultipleObjects with %u objects", Count));
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        Report(Check::DispatcherMisuse,
               Format("KeWaitForMultipleObjects with %u objects and no wait-block array (more than %d need one)", Count,
                      THREAD_WAIT_OBJECTS));
    }
    if (WaitType != WaitAny && WaitType != WaitAll) {
        Report(Check::DispatcherMisuse, Format("KeWaitForMultipleObjects with wait type %d", (int)WaitType));
        return STATUS_INVALID_PARAMETER;
    }
    const clk::Ticks deadline = mayBlock ? DeadlineFrom(Timeout) : clk::Now();
    std::unique_lock<StandInLock> lock(gDisp);
    MultiWait wait;
    wait.count = Count;
    wait.type = WaitType;
    wait.me = Me();
    // One pass checks the objects and finds whether the wait is satisfied at once (most are).
    ULONG firstReady = Count;
    bool allReady = true;
    for (ULONG i = 0; i < Count; i++) {
        wait.headers[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
        if (!ValidHeader(wait.headers[i], "KeWaitForMultipleObjects")) {
            return STATUS_INVALID_PARAMETER;
        }
        if (WaitBlockArray != nullptr) {
            WaitBlockArray[i].Object = Object[i];
            WaitBlockArray[i].WaitKey = static_cast<USHORT>(i);
            WaitBlockArray[i].WaitType = static_cast<UCHAR>(WaitType);
            WaitBlockArray[i].Thread = wait.me;
        }
        if (!CanTake(wait.headers[i], wait.me)) {
            allReady = false;
        } else if (firstReady == Count) {
            firstReady = i;
        }
    }
    if (WaitType == WaitAny ? firstReady != Count : allReady) {
        wait.firstReady = firstReady;
        wait.Consume();
        return static_cast<NTSTATUS>(STATUS_WAIT_0 + wait.result);
    }
    const void* const* keys = reinterpret_cast<const void* const*>(wait.headers);
    if (!BlockLocked(
            lock, [](void* w) { return static_cast<MultiWait*>(w)->CanSatisfy(); },
            [](void* w) { static_cast<MultiWait*>(w)->Consume(); }, &wait, deadline, keys, Count, nullptr)) {
        return STATUS_TIMEOUT;
    }
    const ULONG result = wait.result;
    return static_cast<NTSTATUS>(STATUS_WAIT_0 + result);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    if (KeGetCurrentIrql() > APC_LEVEL) {
        Report(Check::IrqlRule, Format("KeDelayExecutionThread at IRQL %u", KeGetCurrentIrql()));
        return STATUS_SUCCESS;
    }
    if (Interval == nullptr || Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    const clk::Ticks deadline = DeadlineFrom(Interval);
    std::unique_lock<StandInLock> lock(gDisp);
    DispatcherWait(lock, [](void*) { return false; }, nullptr, nullptr, deadline);
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { std::this_thread::yield(); }
