// Requests the stand-in sends on behalf of a test: an IRP whose final completion fills a waitable state.
#include "request.h"

namespace kelo::kernel::detail {

// The state owns the MDL and the IRP; the buffers they refer to are members and are destroyed only
// after this body has run.
RequestState::~RequestState()
{
    if (mdl != nullptr) {
        IoFreeMdl(mdl);
    }
    if (irp != nullptr) {
        FreeIrpInternal(irp);
    }
}

// Shorter data is padded with zeros: 4 bytes with a length of 16 give 12 zeros and then the guard.
// The guard exists even for length 0, so Finish still checks it.
void* RequestState::SetSystemBuffer(std::vector<uint8_t> data, size_t length)
{
    system = std::move(data);
    system.resize(length + kSystemBufferGuard);
    systemLength = length;
    FillSystemBufferGuard(system.data(), length);
    return length == 0 ? nullptr : system.data();
}

// The guard check and collect run without the lock, before done is set, so a waiter that sees done
// also sees the collected output.
void RequestState::Finish(PIRP finished)
{
    if (!system.empty()) {
        CheckSystemBufferGuard(system.data(), systemLength, finished);
    }
    if (collect) {
        collect(finished, *this);
    }
    std::function<void()> after;
    {
        std::lock_guard<std::mutex> guard(lock);
        status = finished->IoStatus.Status;
        information = finished->IoStatus.Information;
        FillCompletedIrp(finished);
        done = true;
        // Moved out and called after the lock is released, because the callback may query the
        // request, and those methods take the same non-recursive mutex.
        after = std::move(onDone);
    }
    cv.notify_all();
    if (after) {
        after();
    }
}

bool RequestImpl::Wait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(state_->lock);
    // Completion alone is not enough: a worker may still be inside IoCallDriver. False means the
    // limit passed first.
    return state_->cv.wait_for(guard, limit, [this] { return state_->done && state_->returned; });
}

bool RequestImpl::Done() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->done;
}

NTSTATUS RequestImpl::Status() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->done ? state_->status : STATUS_PENDING;
}

ULONG_PTR RequestImpl::Information() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->information;
}

std::vector<uint8_t> RequestImpl::Output() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->output;
}

std::vector<uint8_t> RequestImpl::TakeOutput()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return std::move(state_->output);
}

BOOLEAN RequestImpl::Cancel()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->done) {
            return FALSE;
        }
    }
    // Called without the lock, since cancelling can complete the IRP on this thread and enter
    // Finish, which takes it.
    return IoCancelIrp(state_->irp);
}

std::shared_ptr<RequestImpl> NewRequest(PDEVICE_OBJECT top, UCHAR major, bool checkInformation, ULONG outputLength)
{
    auto state = std::make_shared<RequestState>();
    state->irp = AllocateIrpInternal(top->StackSize);
    IoGetNextIrpStackLocation(state->irp)->MajorFunction = major;
    FinalCompletion final;
    final.major = major;
    final.outputLength = outputLength;
    final.checkInformation = checkInformation;
    // The captured pointer keeps the state alive until completion, even if the caller drops the
    // request.
    final.onFinal = [state](PIRP irp) { state->Finish(irp); };
    SetFinalCompletion(state->irp, std::move(final));
    return std::make_shared<RequestImpl>(state);
}

void SendNow(PDEVICE_OBJECT top, const std::shared_ptr<RequestImpl>& request)
{
    IoCallDriver(top, request->State()->irp);
}

void SendOnWorker(PDEVICE_OBJECT top, const std::shared_ptr<RequestImpl>& request)
{
    // Keeps the device alive while the job is queued. The job drops the reference before it sets
    // returned, so after a successful Wait it is gone.
    ObReferenceObject(top);
    std::shared_ptr<RequestState> state = request->State();
    state->returned = false;
    PIRP irp = state->irp;
    QueueJob([top, irp, state] {
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->returned = true;
        }
        state->cv.notify_all();
    });
}

} // namespace kelo::kernel::detail
