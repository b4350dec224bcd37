// Timers: the timer queue, the timer thread that fires due timers (queueing their DPCs), moves a virtual clock
// on when every thread waits (auto-advance) and reports remove-lock waits that can never end.
#include <algorithm>
#include <thread>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

namespace kelo::kernel::dispatch {

// Fires due kernel timers from one detached thread, which sleeps on this condition variable and
// does its bookkeeping under gDisp. Setting a timer records it in the shared queue, starts the
// thread on first use, and wakes it only when its planned look would come too late. On each pass
// the due timers become signalled and their DPCs are queued, or stored if the DPC is held. Between
// passes the same thread moves an idle virtual clock to the next deadline and looks for
// remove-lock waits that have stalled.
std::condition_variable_any& gTimerCv = *new std::condition_variable_any;

// Set under gDisp before the listener is added, so OnClockAdvance is registered once however many
// timers are set.
bool gClockListener = false;

TimerQueue& gTimers = *new TimerQueue;
// An entry means the timer's DPC is held. A null dpc in it says that no firing has been caught
// yet.
std::map<PKTIMER, HeldTimerDpc>& gHeldTimerDpcs = *new std::map<PKTIMER, HeldTimerDpc>;
bool gTimerThread = false;
// While the timer thread sleeps: the clock time of its next look at the timers without being told (a virtual
// clock's advance tells it), and the clock kind it planned that with; INT64_MIN while it runs.
clk::Ticks gTimerLookAt = INT64_MIN;
bool gTimerLookVirtual = false;

// The caller holds gDisp. The whole queue is walked, past timers not yet due, so nothing here
// relies on an order by due time.
void FireDueTimersLocked(clk::Ticks now)
{
    for (auto it = gTimers.begin(); it != gTimers.end();) {
        PKTIMER timer = it->first;
        TimerRec& rec = it->second;
        if (rec.due > now) {
            ++it;
            continue;
        }
        SetState(&timer->Header, 1);
        auto held = gHeldTimerDpcs.find(timer);
        if (rec.dpc != nullptr && held != gHeldTimerDpcs.end()) {
            // Only the first firing under a hold is kept; later firings of a periodic timer leave
            // its DPC and arguments unchanged.
            if (held->second.dpc == nullptr) {
                held->second = HeldTimerDpc{rec.dpc, (PVOID)(ULONG_PTR)(ULONG)now, (PVOID)(ULONG_PTR)(ULONG)(now >> 32)};
            }
        } else if (rec.dpc != nullptr) {
            // The DPC's two system arguments are the low and high 32 bits of the firing time:
            // 0x100000002 is passed as 2 and 1.
            InsertDpcLocked(rec.dpc, (PVOID)(ULONG_PTR)(ULONG)now, (PVOID)(ULONG_PTR)(ULONG)(now >> 32));
            gDpcCv.notify_one();
        }
        if (rec.periodMs > 0) {
            rec.due += rec.periodMs * clk::kTicksPerMs;
            // A late pass fires a periodic timer once and drops the missed periods. With a period
            // of 10 ms and a due time of 100 ms, a pass at 105 ms plans 110 ms, but a pass at 135
            // ms plans 145 ms.
            if (rec.due <= now) {
                rec.due = now + rec.periodMs * clk::kTicksPerMs;
            }
            ++it;
        } else {
            MarkQueued(&timer->Header, false);
            it = gTimers.erase(it);
        }
        // Comes after the queue update and uses the copied pointer, because erase has ended the
        // life of rec for a one-shot timer.
        SignalLocked(&timer->Header);
    }
}

// Loops for the life of the process and holds gDisp except while it sleeps, advances the clock or
// reports.
void TimerThread()
{
    std::unique_lock<StandInLock> lock(gDisp);
    uint64_t idleGen = 0;
    int idleSeen = 0;
    // Starts at a value gGen is not expected to hold, so the first pass starts the stall
    // measurement afresh.
    uint64_t stallGen = UINT64_MAX;
    auto stallSince = std::chrono::steady_clock::now();
    for (;;) {
        const clk::Ticks now = clk::Now();
        FireDueTimersLocked(now);
        const bool idle = IdleLocked(now, false);
        if (gAutoAdvance && clk::IsVirtual() && idle) {
            if (idleSeen > 0 && idleGen == gGen) {
                idleSeen++;
            } else {
                idleSeen = 1;
                idleGen = gGen;
            }
            const clk::Ticks next = NextDeadlineLocked();
            // The clock moves only on the third idle pass in a row with gGen unchanged, which
            // gives threads just woken time to show activity. INT64_MAX means there is no deadline
            // to move to.
            if (idleSeen >= 3 && next != INT64_MAX && next > now) {
                idleSeen = 0;
                lock.unlock(); // clock listeners may call into the stand-in
                clk::Advance(next - now);
                lock.lock();
                Changed();
            }
        } else {
            idleSeen = 0;
        }
        // Any activity restarts the measurement. It uses the steady clock, so jumps of a virtual
        // clock don't count towards gStallLimit.
        if (!idle || stallGen != gGen) {
            stallGen = gGen;
            stallSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stallSince >= gStallLimit) {
            std::vector<std::string> reports;
            ReportStalledRemoveLockWaitsLocked(&reports);
            if (!reports.empty()) {
                // The texts are gathered under gDisp but reported without it, as Report runs the
                // test's hook.
                lock.unlock();
                for (auto& r : reports) {
                    Report(Check::RemoveLockWaitNeverEnds, r);
                }
                lock.lock();
            }
        }
        // Idle watching (auto-advance, stalled waits) polls; otherwise a new timer or a clock advance wakes us.
        auto slice = std::chrono::milliseconds(gAutoAdvance || (idle && gWaiters.size != 0) ? 1 : 50);
        if (!clk::IsVirtual() && !gTimers.empty()) {
            const clk::Ticks next = NextDeadlineLocked();
            // Ticks are 100 ns, so dividing by 10 gives microseconds. Both roundings go up so that
            // the thread doesn't wake just before the deadline: 25000 ticks become 2501 us, then 3
            // ms.
            const auto untilNext = std::chrono::microseconds(std::max<clk::Ticks>(0, next - clk::Now()) / 10 + 1);
            slice = std::min<std::chrono::milliseconds>(slice, std::chrono::ceil<std::chrono::milliseconds>(untilNext));
        }
        gTimerLookVirtual = clk::IsVirtual();
        // Under a virtual clock only a timer due by now needs a wake-up, as an advance announces
        // the later ones. On the real clock with a 50 ms slice, a timer due in 20 ms wakes the
        // thread and one due in 80 ms doesn't.
        gTimerLookAt = gTimerLookVirtual ? clk::Now() + 1 : clk::Now() + slice.count() * clk::kTicksPerMs;
        gTimerCv.wait_for(lock, slice);
        gTimerLookAt = INT64_MIN;
    }
}

// The caller holds gDisp, so the flags need no other guard and the new thread can't begin its
// first pass until the caller lets go.
void StartTimerThreadLocked()
{
    if (!gTimerThread) {
        gTimerThread = true;
        std::thread(TimerThread).detach();
    }
    if (!gClockListener) {
        gClockListener = true;
        clk::AddListener(OnClockAdvance);
    }
}

} // namespace kelo::kernel::dispatch

// ---------------------------------------------------------------------------------------------- timers
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // The timer leaves the queue before its header is rebuilt; otherwise the old entry would still
    // fire on the fresh timer.
    if (gTimers.Remove(Timer)) {
        Report(Check::DispatcherMisuse, "KeInitializeTimer on the queued timer " + Ptr(Timer), 0, Timer);
    }
    InitHeader(&Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    Timer->DueTime.QuadPart = 0;
    Timer->Period = 0;
    Timer->Dpc = nullptr;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

// Returns TRUE if the timer was already queued, in which case the new due time, period and DPC
// take over. A call at too high an IRQL is reported but still carried out.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("KeSetTimer at IRQL %u", KeGetCurrentIrql()), 0, Timer);
    }
    const clk::Ticks due = DeadlineFrom(&DueTime);
    std::lock_guard<StandInLock> guard(gDisp);
    if (!ValidHeader(&Timer->Header, "KeSetTimer")) {
        return FALSE;
    }
    // Checked before the timer is touched, so a refused call leaves its state and any queued entry
    // as they were.
    if (Dpc != nullptr && Dpc->Magic != kDpcMagic) {
        Report(Check::DispatcherMisuse, "KeSetTimer with an uninitialised DPC " + Ptr(Dpc), 0, Dpc);
        return FALSE;
    }
    SetState(&Timer->Header, 0);
    // The mark must be set along with the queue entry, because KeCancelTimer trusts a clear mark
    // without taking the lock.
    MarkQueued(&Timer->Header, true);
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    const bool wasQueued = gTimers.Set(Timer, TimerRec{due, Period, Dpc});
    StartTimerThreadLocked();
    // A timer due after the sleeping timer thread's next look is fired by that look: no wake-up for it.
    if (due < gTimerLookAt || gTimerLookAt == INT64_MIN || clk::IsVirtual() != gTimerLookVirtual) {
        gTimerCv.notify_one();
    }
    Changed();
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    // Most cancels find the timer not queued: that needs no lock, as a timer is queued only with its mark set.
    if (__atomic_load_n(&Timer->Header.Inserted, __ATOMIC_ACQUIRE) == 0) {
        return FALSE;
    }
    std::lock_guard<StandInLock> guard(gDisp);
    // The timer may have fired between the unlocked look and the lock, so the answer comes from
    // the queue and not from the mark. A DPC already queued or held by a firing is not withdrawn
    // here.
    const bool wasQueued = gTimers.Remove(Timer);
    MarkQueued(&Timer->Header, false);
    if (wasQueued) {
        Changed();
    }
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return StateUnlocked(&Timer->Header) > 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------------------------- held timer DPCs
namespace kelo::kernel {

// Holding a timer twice is harmless to a caught DPC: emplace leaves an existing entry alone.
void HoldTimerDpc(PKTIMER timer)
{
    std::lock_guard<StandInLock> guard(gDisp);
    gHeldTimerDpcs.emplace(timer, HeldTimerDpc{});
}

bool TimerDpcHeld(PKTIMER timer)
{
    std::lock_guard<StandInLock> guard(gDisp);
    auto it = gHeldTimerDpcs.find(timer);
    return it != gHeldTimerDpcs.end() && it->second.dpc != nullptr;
}

// Ends the hold in either case, and returns true only if a firing was caught. That DPC is then
// queued with the arguments of its original firing time.
bool ReleaseTimerDpc(PKTIMER timer)
{
    {
        std::lock_guard<StandInLock> guard(gDisp);
        auto it = gHeldTimerDpcs.find(timer);
        if (it == gHeldTimerDpcs.end()) {
            return false;
        }
        const HeldTimerDpc held = it->second;
        gHeldTimerDpcs.erase(it);
        if (held.dpc == nullptr) {
            return false;
        }
        InsertDpcLocked(held.dpc, held.a1, held.a2);
    }
    gDpcCv.notify_one();
    return true;
}

} // namespace kelo::kernel
