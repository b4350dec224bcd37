// System threads: creation on parked OS threads, exit, the thread objects and handles, the current thread, and
// the count of running system threads.
#include <pthread.h>

#include <deque>

#include "dispatcher.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;
using kelo::kernel::detail::DeadlineFrom;
using kelo::kernel::detail::DispatcherWait;
using namespace kelo::kernel::dispatch;

namespace kelo::kernel::dispatch {

int gSystemThreads = 0;

struct ThreadExit {};

struct StartArgs {
    PKTHREAD thread;
    PKSTART_ROUTINE routine;
    PVOID context;
};
thread_local PKTHREAD tCurrentThread = nullptr;

void RunSystemThread(std::unique_ptr<StartArgs> args)
{
    tManaged = true;
    tCurrentThread = args->thread;
    tSystemThreadIdentity = args->thread;
    kelo::kernel::detail::ResetIrqlState();
    try {
        args->routine(args->context);
    } catch (const ThreadExit&) {
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || kelo::kernel::detail::SpinLocksHeld() != 0) {
        Report(Check::IrqlRule, Format("system thread %p ended at IRQL %u holding %d spin lock(s)", (void*)args->thread,
                                       KeGetCurrentIrql(), kelo::kernel::detail::SpinLocksHeld()));
    }
    {
        std::lock_guard<StandInLock> guard(gDisp);
        SetState(&args->thread->Header, 1);
        gSystemThreads--;
        gActiveManaged--;
        SignalLocked(&args->thread->Header);
    }
    ObDereferenceObject(args->thread);
    kelo::kernel::detail::ResetIrqlState();
    tManaged = false;
    tCurrentThread = nullptr;
    tSystemThreadIdentity = nullptr;
}

// OS threads parked between system threads: creating one per system thread cost most of the time of drivers
// that start and stop threads often. A parked thread belongs to no system thread; each routine handed to it
// runs with a thread object, handle, identity and exit of its own, exactly as on a new thread.
constexpr int kMostParkedThreads = 64;
std::mutex& gParkLock = *new std::mutex;
std::condition_variable& gParkCv = *new std::condition_variable;
std::deque<StartArgs*>& gHandedOver = *new std::deque<StartArgs*>;
size_t gParked = 0;
size_t gOsThreads = 0;  // OS threads made for system threads and not yet ended, parked or running

// Gives `args` to a parked thread if one is free to take it; false: the caller starts a new OS thread.
bool HandToParkedThread(StartArgs* args)
{
    std::lock_guard<std::mutex> guard(gParkLock);
    if (gParked <= gHandedOver.size()) {
        return false;
    }
    gHandedOver.push_back(args);
    gParkCv.notify_one();
    return true;
}

// The next routine handed over, or null when enough threads are parked already (this one ends).
StartArgs* ParkForNext()
{
    std::unique_lock<std::mutex> lock(gParkLock);
    if (gParked >= kMostParkedThreads) {
        gOsThreads--;
        return nullptr;
    }
    gParked++;
    gParkCv.wait(lock, [] { return !gHandedOver.empty(); });
    gParked--;
    StartArgs* next = gHandedOver.front();
    gHandedOver.pop_front();
    return next;
}

void* SystemThreadMain(void* raw)
{
    kelo::kernel::RunWithoutWakeupPreemption();
    for (StartArgs* args = static_cast<StartArgs*>(raw); args != nullptr; args = ParkForNext()) {
        RunSystemThread(std::unique_ptr<StartArgs>(args));
    }
    return nullptr;
}

struct SystemThreadHandle : kelo::kernel::detail::HandleObject {
    PKTHREAD thread;
    explicit SystemThreadHandle(PKTHREAD t) : thread(t) {}
    ~SystemThreadHandle() override { ObDereferenceObject(thread); }
    const char* Kind() const override { return "thread"; }
    PVOID ReferencedObject() const override { return thread; }
};

} // namespace kelo::kernel::dispatch

namespace kelo::kernel {

void RunWithoutWakeupPreemption()
{
    // SCHED_BATCH: the host scheduler neither preempts on this thread's wake-up nor favours it as a sleeper.
    const sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

size_t RunningSystemThreads()
{
    std::lock_guard<StandInLock> guard(gDisp);
    return static_cast<size_t>(gSystemThreads);
}

bool WaitForSystemThreads(std::chrono::milliseconds limit)
{
    std::unique_lock<StandInLock> lock(gDisp);
    ObserverScope observer;
    return gObserverCv.wait_for(lock, limit, [] { return gSystemThreads == 0; });
}

size_t ParkedSystemThreads()
{
    std::lock_guard<std::mutex> guard(gParkLock);
    return gParked - gHandedOver.size();
}

size_t SystemThreadOsThreads()
{
    std::lock_guard<std::mutex> guard(gParkLock);
    return gOsThreads;
}

} // namespace kelo::kernel

// ---------------------------------------------------------------------------------------------- threads
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Report(Check::IrqlRule, Format("PsCreateSystemThread at IRQL %u", KeGetCurrentIrql()));
    }
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("PsTh"))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* thread = new KTHREAD{};
    InitHeader(&thread->Header, ThreadObject, 0);
    thread->KeloThread = thread;
    kelo::kernel::detail::RegisterObject(thread, kelo::kernel::detail::ObjKind::Thread, [thread] { delete thread; }, 2);
    *ThreadHandle = kelo::kernel::detail::InsertHandle(std::make_shared<SystemThreadHandle>(thread));
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = nullptr;
        ClientId->UniqueThread = thread;
    }
    {
        std::lock_guard<StandInLock> guard(gDisp);
        gSystemThreads++;
        gActiveManaged++;
    }
    pthread_t t;
    auto* args = new StartArgs{thread, StartRoutine, StartContext};
    if (HandToParkedThread(args)) {
        return STATUS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(gParkLock);
        gOsThreads++;
    }
    if (pthread_create(&t, nullptr, SystemThreadMain, args) != 0) {
        {
            std::lock_guard<std::mutex> guard(gParkLock);
            gOsThreads--;
        }
        delete args;
        {
            std::lock_guard<StandInLock> guard(gDisp);
            gSystemThreads--;
            gActiveManaged--;
        }
        ZwClose(*ThreadHandle);
        ObDereferenceObject(thread);
        *ThreadHandle = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pthread_detach(t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (tCurrentThread == nullptr || !tManaged) {
        Report(Check::Other, "PsTerminateSystemThread on a thread that is not a system thread");
    }
    throw ThreadExit{};
}

PKTHREAD KeGetCurrentThread()
{
    if (tCurrentThread == nullptr) {
        // A thread the stand-in did not create (a test thread): a thread object of its own, never signalled.
        auto* thread = new KTHREAD{};
        InitHeader(&thread->Header, ThreadObject, 0);
        thread->KeloThread = thread;
        kelo::kernel::detail::RegisterObject(thread, kelo::kernel::detail::ObjKind::Thread, [thread] { delete thread; }, 1);
        tCurrentThread = thread;
    }
    return tCurrentThread;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
HANDLE PsGetCurrentThreadId() { return KeGetCurrentThread(); }
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) { return 8; }
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) { return 0; }
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return 8; }
