// Work items and the stand-in's jobs, run at PASSIVE_LEVEL on a growing pool of worker threads.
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

constexpr ULONG kWorkMagic = KELO_POOL_TAG("IoWk");
// Allocated and never freed, as are the containers below, so detached workers still waiting at
// process exit do not lose them to static destruction.
std::condition_variable_any& gJobCv = *new std::condition_variable_any;

std::deque<std::function<void()>>& gJobs = *new std::deque<std::function<void()>>;
int gWorkers = 0;
// Workers waiting for a job, including one already notified that has not yet retaken gDisp. Its
// job is then still in gJobs, so the comparison in QueueJob stays balanced.
int gIdleWorkers = 0;
std::unordered_set<PIO_WORKITEM>& gWorkItems = *new std::unordered_set<PIO_WORKITEM>;

// Holds gDisp except while waiting and while a job runs, so the counters and the queue change only
// under the lock. The loop has no exit: a worker, once started, stays in the pool.
void WorkerThread()
{
    kelo::kernel::RunWithoutWakeupPreemption();
    tManaged = true;
    std::unique_lock<StandInLock> lock(gDisp);
    for (;;) {
        gIdleWorkers++;
        if (gJobs.empty()) {
            gJobCv.wait(lock, [] { return !gJobs.empty(); });
            gQueueThreadWakeups++;
        }
        gIdleWorkers--;
        std::function<void()> job = std::move(gJobs.front());
        gJobs.pop_front();
        gActiveManaged++;
        lock.unlock();
        // Each job starts from a clean IRQL state, and the second reset below keeps a job that
        // returned at a raised IRQL from affecting the next one on this thread.
        kelo::kernel::detail::ResetIrqlState();
        job();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL || kelo::kernel::detail::SpinLocksHeld() != 0) {
            Report(Check::IrqlRule, Format("work item returned at IRQL %u holding %d spin lock(s)", KeGetCurrentIrql(),
                                           kelo::kernel::detail::SpinLocksHeld()));
        }
        kelo::kernel::detail::ResetIrqlState();
        // Destroys the job's captures while gDisp is not held, so their destructors may run code
        // that takes the lock.
        job = nullptr;
        lock.lock();
        gActiveManaged--;
        Changed();
    }
}

} // namespace kelo::kernel::dispatch

namespace kelo::kernel::detail {

void QueueJob(std::function<void()> job)
{
    {
        std::lock_guard<StandInLock> guard(gDisp);
        gJobs.push_back(std::move(job));
        // A worker is added when waiting jobs outnumber idle workers. With one idle worker, the
        // first job starts no thread; a second queued before that worker wakes makes 2 > 1 and
        // starts one. This lets a job block on a later job, up to 64 workers; beyond that, jobs
        // wait their turn.
        if (static_cast<int>(gJobs.size()) > gIdleWorkers && gWorkers < 64) {
            gWorkers++;
            std::thread(WorkerThread).detach();
        }
        Changed();
    }
    gJobCv.notify_one(); // after the lock, which the woken worker takes first
}

} // namespace kelo::kernel::detail

// ---------------------------------------------------------------------------------------------- work items
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (kelo::kernel::detail::InjectFailure(kWorkMagic)) {
        return nullptr;
    }
    auto* item = new IO_WORKITEM{kWorkMagic, DeviceObject, false, false, nullptr, nullptr};
    std::lock_guard<StandInLock> guard(gDisp);
    gWorkItems.insert(item);
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    std::lock_guard<StandInLock> guard(gDisp);
    // The set is searched by address before the item is read, so a freed pointer is reported
    // without being dereferenced.
    if (gWorkItems.count(IoWorkItem) == 0) {
        Report(Check::WorkItemMisuse, "IoFreeWorkItem of an unknown or freed work item " + Ptr(IoWorkItem), 0, IoWorkItem);
        return;
    }
    if (IoWorkItem->Queued) {
        Report(Check::WorkItemMisuse, "IoFreeWorkItem of the queued work item " + Ptr(IoWorkItem), 0, IoWorkItem);
        return; // kept: its routine still runs
    }
    gWorkItems.erase(IoWorkItem);
    delete IoWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    PDEVICE_OBJECT device;
    {
        std::lock_guard<StandInLock> guard(gDisp);
        if (gWorkItems.count(IoWorkItem) == 0) {
            Report(Check::WorkItemMisuse, "IoQueueWorkItem of an unknown or freed work item " + Ptr(IoWorkItem), 0, IoWorkItem);
            return;
        }
        if (IoWorkItem->Queued) {
            Report(Check::WorkItemMisuse, "IoQueueWorkItem of the already queued work item " + Ptr(IoWorkItem), 0, IoWorkItem);
            return;
        }
        // Set under the same lock hold as the test above, so of two threads queueing the same item
        // only one gets through.
        IoWorkItem->Queued = true;
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
        device = IoWorkItem->DeviceObject;
    }
    // Keeps the device object alive until the routine has returned; the job drops this reference
    // as its last step.
    ObReferenceObject(device);
    kelo::kernel::detail::QueueJob([IoWorkItem, device] {
        PIO_WORKITEM_ROUTINE routine;
        PVOID context;
        {
            std::lock_guard<StandInLock> guard(gDisp);
            routine = IoWorkItem->Routine;
            context = IoWorkItem->Context;
            // Cleared before the routine is called, so the routine may queue the same item again
            // or free it. Routine and context were copied out first, because queueing again
            // overwrites both fields.
            IoWorkItem->Queued = false;
            IoWorkItem->Running = true;
        }
        routine(device, context); // may free the work item
        {
            std::lock_guard<StandInLock> guard(gDisp);
            // The routine may have freed the item, so it is looked up again before being written
            // to.
            if (gWorkItems.count(IoWorkItem) != 0) {
                IoWorkItem->Running = false;
            }
        }
        ObDereferenceObject(device);
    });
}
