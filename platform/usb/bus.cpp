// The stand-in's USB bus driver: PDOs per function, URB dispatch, cancellation and removal.
#include "kelo/usb_bus.h"

#include <atomic>
#include <new>

#include "usbioctl.h"

namespace kelo::usb {

namespace {

// Several USBD codes may share one NTSTATUS, as a transaction error and babble do, so the mapping
// cannot be turned round.
struct StatusMap {
    USBD_STATUS usbd;
    NTSTATUS nt;
};

// IRP status of a completed URB; any other failure is STATUS_UNSUCCESSFUL.
const StatusMap kStatusMap[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},
    {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
    {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    {USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
    {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_NOT_READY},
    {USBD_STATUS_XACT_ERROR, STATUS_DEVICE_DATA_ERROR},
    {USBD_STATUS_BABBLE_DETECTED, STATUS_DEVICE_DATA_ERROR},
};

} // namespace

NTSTATUS NtStatusFromUsbd(USBD_STATUS status)
{
    // The first matching row decides. A code without a row falls through to the sign test:
    // USBD_STATUS_STALL_PID is an error code, so it becomes STATUS_UNSUCCESSFUL.
    for (const auto& m : kStatusMap) {
        if (m.usbd == status) {
            return m.nt;
        }
    }
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}


// What the bus knows about one PDO. It is reached through the PDO's context and through the
// request handler, both as plain pointers, so it must outlive the requests sent to that PDO.
struct Bus::PdoState {
    ~PdoState();
    // Storage of finished transfers, taken by the next ones: a URB costs no allocation.
    void* TakeTransferStorage();
    // Takes raw memory: the transfer in it must have been destroyed already.
    void GiveTransferStorage(void* storage);

    // Not owned; the function must outlive the requests and calls that reach it through this
    // pointer.
    Function* function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // Goes from false to true once. The exchange that sets it decides who calls Disconnect.
    std::atomic<bool> gone{false};
    // URBs accepted by SubmitUrb and not yet finished. One refused at once, for a null URB or a
    // device that is gone, counts neither here nor in `completed`.
    std::atomic<size_t> pending{0};
    std::atomic<size_t> completed{0};
    // Requests the bus holds pending; each leaves under heldLock, by its completer only after it won the
    // cancel-routine exchange, or by its cancel routine.
    std::mutex heldLock;
    // One slot for each kind of held request: a second request of the same kind is refused as
    // busy.
    PIRP idleIrp = nullptr;
    PIRP waitWakeIrp = nullptr;
    PIRP powerUpIrp = nullptr;          // a device set-power to D0 held by HoldDevicePowerUp
    // Affects requests that arrive later; clearing it does not release one already held, which
    // ReleaseDevicePowerUp does.
    std::atomic<bool> holdPowerUp{false};
    PIRP startIrp = nullptr;            // a START held by HoldStart
    std::atomic<bool> holdStart{false};
    PIRP controlIrp = nullptr;          // a device-control request held by HoldDeviceControl
    std::atomic<bool> holdControl{false};
    // Used when the cancel routine completes a held device-control request; HoldDeviceControl sets
    // it.
    std::atomic<NTSTATUS> controlCancelStatus{STATUS_CANCELLED};
    // Counted after the driver's callback has returned, so a raised count means the callback is
    // over.
    std::atomic<size_t> idleCallbacks{0};
    std::atomic<bool> idleCallbackInSubmit{false};
    // The state last asked for by a device set-power, even while that request is still held.
    std::atomic<int> devicePower{PowerDeviceD0};
    std::vector<DEVICE_POWER_STATE> deviceStateMap;  // under heldLock; empty: the default map
    SYSTEM_POWER_STATE systemWake = PowerSystemSleeping3;  // under heldLock
    // The storage given back last waits in a `spareTransfer` slot, taken and given without the lock: with a
    // slot for each of the two transfers a function usually has in flight (a read parked on its interrupt
    // pipe and the one being answered), a transfer needs neither the lock nor the vector.
    static constexpr size_t kSpareSlots = 2;
    // Null marks an empty slot. The pointers change hands by atomic exchange, so a block has one
    // owner at a time.
    std::atomic<void*> spareTransfer[kSpareSlots] = {};
    // Guards the overflow vector alone and is separate from `heldLock`, so transfers do not
    // contend with held requests.
    std::mutex spareLock;
    std::vector<void*> spareTransfers;
};

namespace {

// One URB IRP between the bus and its function. Three shares keep it alive: the function's (until it
// completes), the cancel routine's (until it ran or can no longer run) and the dispatch routine's (until
// Submit has returned). Whoever drops the last share completes the IRP, so it completes exactly once.
class BusTransfer final : public Transfer {
public:
    // Made in storage from TakeTransferStorage with placement new; Finish destroys it and gives
    // the storage back, so it must not be deleted.
    BusTransfer(PIRP irp, URB* urb, Bus::PdoState* pdo) : irp_(irp), urb_(urb), pdo_(pdo) {}

    URB* Urb() override { return urb_; }

    void Complete(USBD_STATUS status, NTSTATUS irpStatus) override
    {
        // Both statuses are stored before a share is dropped, because the thread that drops the
        // last one, perhaps another, reads them in Finish.
        status_ = status;
        // `kMapStatus` asks for the NTSTATUS to be derived from the USBD status; another value is
        // used as given.
        irpStatus_ = irpStatus == kMapStatus ? NtStatusFromUsbd(status) : irpStatus;
        // A non-null result means the cancel routine had not been taken, so it will not run.
        // Without a cancel, the shares go from 3 to 1 here, and SubmitUrb drops the last after
        // Submit returns. If the cancel routine has been taken already, it drops its own share.
        if (IoSetCancelRoutine(irp_, nullptr) != nullptr) {
            Release();  // the cancel routine can no longer run: drop its share too
        }
        Release();
    }

    void Release()
    {
        // fetch_sub returns the value before the subtraction, so 1 means this was the last share.
        // The object may be gone when this returns, so callers must not touch it again.
        if (shares_.fetch_sub(1) == 1) {
            Finish();
        }
    }

    // Completes before the function ever saw it (cancelled while being dispatched).
    void FinishUnsubmitted(USBD_STATUS status)
    {
        // Skips the share count: the function never got its share and the cancel routine has been
        // withdrawn, so the dispatch routine is the sole owner.
        status_ = status;
        irpStatus_ = NtStatusFromUsbd(status);
        Finish();
    }

    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp)
    {
        // Read while the cancel spin lock is still held; SubmitUrb stores the pointer before it
        // sets this routine.
        auto* self = static_cast<BusTransfer*>(irp->Tail.Overlay.DriverContext[0]);
        // The I/O manager calls a cancel routine with the cancel spin lock held. It must be
        // released first, with the IRQL saved in the IRP, as the function's Cancel may complete
        // the transfer.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        // Set before Cancel is called: if SubmitUrb still reads false after Submit, this Cancel
        // comes after Submit and can find the transfer.
        self->cancelRequested_.store(true);
        self->pdo_->function->Cancel(self);
        // The cancel routine's share has kept the transfer alive through Cancel, even if the
        // function completed it there.
        self->Release();
    }

    bool CancelRequested() const { return cancelRequested_.load(); }

private:
    // The platform's USB stack completes URBs at DISPATCH_LEVEL.
    void Finish()
    {
        urb_->UrbHeader.Status = status_;
        irp_->IoStatus.Status = irpStatus_;
        irp_->IoStatus.Information = 0;
        // The counters change before the IRP is completed, so a completion routine that looks at
        // them sees this URB as finished.
        pdo_->pending.fetch_sub(1);
        pdo_->completed.fetch_add(1);
        // Copied to locals because the members are gone once the destructor has run.
        PIRP irp = irp_;
        Bus::PdoState* pdo = pdo_;
        this->~BusTransfer();
        // Given back before completion, so a driver that sends its next URB from the completion
        // routine can reuse this storage.
        pdo->GiveTransferStorage(this);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Last use of the IRP: its owner may free or reuse it during this call.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }

    PIRP irp_;
    URB* urb_;
    Bus::PdoState* pdo_;
    std::atomic<int> shares_{3};
    std::atomic<bool> cancelRequested_{false};
    USBD_STATUS status_ = USBD_STATUS_SUCCESS;
    NTSTATUS irpStatus_ = STATUS_SUCCESS;
};

} // namespace

Bus::PdoState::~PdoState()
{
    // What lies in the slots and the vector is raw memory whose transfers were destroyed in
    // Finish, so releasing the memory is enough. Deleting a null slot does nothing.
    for (auto& slot : spareTransfer) {
        ::operator delete(slot.load());
    }
    for (void* storage : spareTransfers) {
        ::operator delete(storage);
    }
}

void* Bus::PdoState::TakeTransferStorage()
{
    for (auto& slot : spareTransfer) {
        // A cheap look first, so that an empty slot costs no exchange.
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            continue;
        }
        // Another thread may have emptied the slot since the look; the exchange then yields null
        // and the search goes on. The acquire pairs with the release in GiveTransferStorage.
        if (void* storage = slot.exchange(nullptr, std::memory_order_acquire)) {
            return storage;
        }
    }
    {
        std::lock_guard<std::mutex> lock(spareLock);
        if (!spareTransfers.empty()) {
            // Takes the block given back last.
            void* storage = spareTransfers.back();
            spareTransfers.pop_back();
            return storage;
        }
    }
    // Reached when nothing is spare. Blocks all have the size of a BusTransfer, so any of them
    // fits the next transfer.
    return ::operator new(sizeof(BusTransfer));
}

void Bus::PdoState::GiveTransferStorage(void* storage)
{
    for (auto& slot : spareTransfer) {
        // Declared afresh for each slot, because a failed compare-exchange overwrites it with the
        // value it found.
        void* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, storage, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
    // Both slots are taken, as when three transfers finish before a new one starts: the third
    // block goes into the vector.
    std::lock_guard<std::mutex> lock(spareLock);
    spareTransfers.push_back(storage);
}

namespace {

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status)
{
    // The status is returned from the argument and not read back from the IRP, which may be freed
    // once it is completed. Used as a dispatch result, it agrees with the status in the IRP.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SubmitUrb(Bus::PdoState* pdo, PIRP irp, URB* urb)
{
    if (urb == nullptr) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    if (pdo->gone.load()) {
        // A driver may look at the URB's own status as well as the IRP's, so both say that the
        // device is gone.
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    auto* transfer = new (pdo->TakeTransferStorage()) BusTransfer(irp, urb, pdo);
    pdo->pending.fetch_add(1);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    // Marked before anyone else can complete the IRP. From here on each path returns
    // STATUS_PENDING, even if the transfer has finished by then.
    IoMarkIrpPending(irp);
    // Must be stored before the cancel routine is set, as that routine finds the transfer through
    // it.
    irp->Tail.Overlay.DriverContext[0] = transfer;
    IoSetCancelRoutine(irp, &BusTransfer::CancelRoutine);
    // A cancel that came before the routine was set found nothing to call, so it is caught here.
    // If the exchange yields null, the cancel routine has been taken and will run; the transfer
    // then goes to the function as usual, and its shares settle who finishes it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        transfer->FinishUnsubmitted(USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    // The function may complete the transfer inside this call; the dispatch share keeps it alive
    // for the check below.
    pdo->function->Submit(transfer);
    // A cancel that arrived while the function was taking the transfer over may have found nothing to cancel.
    if (transfer->CancelRequested()) {
        // The function can be asked to cancel a transfer twice, here and from the cancel routine,
        // or after it has completed it, and must bear both.
        pdo->function->Cancel(transfer);
    }
    transfer->Release();
    return STATUS_PENDING;
}

// ---- held requests: the idle notification and wait-wake

PIRP* HeldSlot(Bus::PdoState* pdo, PIRP irp)
{
    // Slots are matched by the IRP's address. The caller must hold `heldLock`, since the returned
    // slot is read and cleared afterwards.
    if (pdo->idleIrp == irp) {
        return &pdo->idleIrp;
    }
    if (pdo->powerUpIrp == irp) {
        return &pdo->powerUpIrp;
    }
    if (pdo->controlIrp == irp) {
        return &pdo->controlIrp;
    }
    return pdo->waitWakeIrp == irp ? &pdo->waitWakeIrp : nullptr;
}

void HeldCancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    auto* pdo = static_cast<Bus::PdoState*>(kelo::kernel::PdoContext(device));
    // Released before `heldLock` is taken, so the two locks are not held together.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    bool mine = false;
    NTSTATUS status = STATUS_CANCELLED;
    {
        std::lock_guard<std::mutex> lock(pdo->heldLock);
        if (PIRP* slot = HeldSlot(pdo, irp)) {
            // A device-control request may finish as it is cancelled, with the status the test chose.
            status = slot == &pdo->controlIrp ? pdo->controlCancelStatus.load() : STATUS_CANCELLED;
            *slot = nullptr;
            mine = true;
        }
    }
    // Completed after `heldLock` is released: a completion routine may ask the bus about its held
    // requests, which takes the same lock, and the mutex is not recursive.
    if (mine) {
        CompleteNow(irp, status);
    }
}

// Takes the request out of its slot unless its cancel routine already owns it; completes it then.
bool CompleteHeld(Bus::PdoState* pdo, PIRP Bus::PdoState::*slot, NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> lock(pdo->heldLock);
        PIRP held = pdo->*slot;
        // Under `heldLock` the IRP in the slot cannot be replaced. A null result from the exchange
        // means a cancel has already claimed it, so the slot is left for the cancel routine.
        if (held != nullptr && IoSetCancelRoutine(held, nullptr) != nullptr) {
            pdo->*slot = nullptr;
            irp = held;
        }
    }
    if (irp == nullptr) {
        // Nothing was held, or a cancel got there first; either way the caller has completed
        // nothing.
        return false;
    }
    CompleteNow(irp, status);
    return true;
}

// Holds the request pending in `slot`; STATUS_DEVICE_BUSY when one is held there already.
NTSTATUS HoldRequest(Bus::PdoState* pdo, PIRP irp, PIRP Bus::PdoState::*slot)
{
    {
        std::lock_guard<std::mutex> lock(pdo->heldLock);
        if (pdo->*slot != nullptr) {
            return CompleteNow(irp, STATUS_DEVICE_BUSY);
        }
        // The order matters: the request is marked pending and put in its slot before the cancel
        // routine is set, because from then on a cancel can claim it.
        IoMarkIrpPending(irp);
        pdo->*slot = irp;
        IoSetCancelRoutine(irp, &HeldCancelRoutine);
    }
    // A cancel that came before the routine was set called nothing, so the request would stay
    // held. CompleteHeld completes it here unless a later cancel has claimed the routine.
    if (irp->Cancel) {
        CompleteHeld(pdo, slot, STATUS_CANCELLED);
    }
    return STATUS_PENDING;
}

// Holds a copy of the callback information, so the callback does not depend on the submitter's
// buffer. RunIdleCallback frees both this and the work item once it has been handed over.
struct IdleWork {
    Bus::PdoState* pdo;
    USB_IDLE_CALLBACK_INFO info;
    PIO_WORKITEM item;
};

// The hub's side of selective suspend: the callback runs on the bus's own thread or, when the test asks for
// it, inside the submitting call; a real hub does either, and a driver must bear both.
void RunIdleCallback(PDEVICE_OBJECT, PVOID context)
{
    auto* work = static_cast<IdleWork*>(context);
    bool pending;
    {
        std::lock_guard<std::mutex> lock(work->pdo->heldLock);
        // The request may have been cancelled or completed while the work item was queued; the
        // driver is then not called back.
        pending = work->pdo->idleIrp != nullptr;
    }
    if (pending && !work->pdo->gone.load()) {
        // Called without `heldLock`, because the driver may power down or cancel the request from
        // inside its callback, and both can need that lock.
        work->info.IdleCallback(work->info.IdleContext);
        work->pdo->idleCallbacks.fetch_add(1);
    }
    IoFreeWorkItem(work->item);
    delete work;
}

NTSTATUS SubmitIdle(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (info == nullptr || info->IdleCallback == nullptr) {
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    if (pdo->gone.load()) {
        return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    // Allocated before the request is held: a failure here can simply complete the IRP, with
    // nothing to take back out of the slot.
    PIO_WORKITEM item = IoAllocateWorkItem(pdo->pdo);
    if (item == nullptr) {
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    auto* work = new IdleWork{pdo, *info, item};
    const NTSTATUS status = HoldRequest(pdo, irp, &Bus::PdoState::idleIrp);
    // HoldRequest has already completed the IRP as busy, so just the unused work is freed and the
    // status passed on.
    if (status != STATUS_PENDING) {
        IoFreeWorkItem(item);
        delete work;
        return status;
    }
    // In this mode the driver's callback runs before its submitting call has returned. The request
    // is in its slot by then, so RunIdleCallback finds it pending.
    if (pdo->idleCallbackInSubmit.load()) {
        RunIdleCallback(pdo->pdo, work);
    } else {
        IoQueueWorkItem(item, &RunIdleCallback, DelayedWorkQueue, work);
    }
    return STATUS_PENDING;
}

// The device has gone: what the bus holds fails.
void FailHeld(Bus::PdoState* pdo)
{
    // The power-up request ends with success although the device is gone, while the other two
    // report it as not connected. An empty slot is passed over, so calling this again does no
    // harm.
    CompleteHeld(pdo, &Bus::PdoState::powerUpIrp, STATUS_SUCCESS);
    CompleteHeld(pdo, &Bus::PdoState::waitWakeIrp, STATUS_DEVICE_NOT_CONNECTED);
    CompleteHeld(pdo, &Bus::PdoState::idleIrp, STATUS_DEVICE_NOT_CONNECTED);
}

NTSTATUS InternalDeviceControl(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Every branch either completes the IRP or hands it to a routine that completes or holds it;
    // none may leave it untouched.
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(pdo, irp, static_cast<URB*>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (out == nullptr) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        }
        *out = pdo->gone.load() ? 0 : pdo->function->PortStatus();
        // The query succeeds for a device that is gone too: the zero port status tells the caller.
        return CompleteNow(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (pdo->gone.load()) {
            return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
        }
        return CompleteNow(irp, pdo->function->ResetPort() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(pdo, irp);
    default:
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void FillCapabilities(Bus::PdoState* pdo, PDEVICE_CAPABILITIES caps)
{
    // A structure that is missing, too small or of another version is left untouched; the query
    // still completes with success.
    if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        return;
    }
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 1;
    caps->UniqueID = 0;
    // D1 is not offered and D2 is, together with wake from D2, which has to agree with
    // `DeviceWake` below.
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 1;
    caps->WakeFromD2 = 1;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
    }
    caps->DeviceWake = PowerDeviceD2;
    std::lock_guard<std::mutex> lock(pdo->heldLock);
    caps->SystemWake = pdo->systemWake;
    // The map is indexed by SYSTEM_POWER_STATE and overwrites the defaults from entry 0 on. A map
    // of 5 entries sets the states up to PowerSystemSleeping3 and leaves hibernate and shutdown at
    // D3; entries from PowerSystemMaximum on are ignored.
    for (size_t s = 0; s < pdo->deviceStateMap.size() && s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = pdo->deviceStateMap[s];
    }
}

NTSTATUS Pnp(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starts from the status the IRP arrived with, because a bus driver must not change it for a
    // minor function it does not handle.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
        // The PnP manager reports the device missing: from now on it is gone for its URBs too.
        if (!pdo->gone.exchange(true)) {
            // Called once for a device, whether this request or MarkGone reports the removal
            // first.
            pdo->function->Disconnect();
        }
        FailHeld(pdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // A remove ends held requests but does not set `gone`; surprise removal and MarkGone do
        // that.
        FailHeld(pdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_START_DEVICE:
        // The START stays pending, and with it the stack above, until ReleaseStart completes it
        // with a chosen status.
        if (pdo->holdStart.load()) {
            return HoldRequest(pdo, irp, &Bus::PdoState::startIrp);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        FillCapabilities(pdo, stack->Parameters.DeviceCapabilities.Capabilities);
        status = STATUS_SUCCESS;
        break;
    default:
        break;  // left as it came
    }
    return CompleteNow(irp, status);
}

NTSTATUS Power(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Must come while the IRP still belongs to this driver, so before the paths below complete or
    // hold it.
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        if (pdo->gone.load()) {
            return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
        }
        return HoldRequest(pdo, irp, &Bus::PdoState::waitWakeIrp);
    }
    // System power requests and queries fall through and succeed at once; only a device set-power
    // changes the recorded state.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        // Recorded before the hold is considered, so DevicePower already reports D0 while the
        // power-up is still held.
        pdo->devicePower.store(stack->Parameters.Power.State.DeviceState);
        if (stack->Parameters.Power.State.DeviceState == PowerDeviceD0 && pdo->holdPowerUp.load()) {
            return HoldRequest(pdo, irp, &Bus::PdoState::powerUpIrp);
        }
    }
    return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS Dispatch(Bus::PdoState* pdo, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return InternalDeviceControl(pdo, irp);
    case IRP_MJ_PNP:
        return Pnp(pdo, irp);
    case IRP_MJ_POWER:
        return Power(pdo, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        // Passed back with the status it came with, as the bus does not handle these requests.
        return CompleteNow(irp, irp->IoStatus.Status);
    case IRP_MJ_DEVICE_CONTROL:
        if (pdo->holdControl.load()) {
            return HoldRequest(pdo, irp, &Bus::PdoState::controlIrp);
        }
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

// Defaulted here, where PdoState is a complete type, because destroying the owning pointers in
// `pdos_` needs its definition.
Bus::Bus() = default;
Bus::~Bus() = default;

// The function is not owned and must outlive the PDO's use. The handler and the bus context given
// in `spec` are replaced.
PDEVICE_OBJECT Bus::AddFunction(Function* function, kelo::kernel::PdoSpec spec)
{
    auto state = std::make_unique<PdoState>();
    PdoState* raw = state.get();
    raw->function = function;
    // Captures the plain pointer, because `state` is moved into `pdos_` below; the object it
    // points to does not move when that vector grows.
    spec.handler = [raw](PDEVICE_OBJECT device, PIRP irp) {
        // A function driver that still sends to its PDO after the bus deleted it has lost track of removal.
        if (kelo::kernel::ReportIfDeleted(device, "a request to the USB bus")) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
                stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
                URB* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
                if (urb != nullptr) {
                    // The URB gets its status as well, as in SubmitUrb, so a driver that reads
                    // just the URB sees the failure. Dispatch is not entered for a deleted PDO.
                    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
                }
            }
            return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
        }
        return Dispatch(raw, irp);
    };
    spec.busContext = raw;
    raw->pdo = kelo::kernel::CreatePdo(spec);
    std::lock_guard<std::mutex> lock(mutex_);
    pdos_.push_back(std::move(state));
    return raw->pdo;
}

namespace {
Bus::PdoState* StateOf(PDEVICE_OBJECT pdo)
{
    // May be null for a PDO without a context, so the callers below check it and answer with
    // false, zero or no action.
    return static_cast<Bus::PdoState*>(kelo::kernel::PdoContext(pdo));
}
} // namespace

void Bus::MarkGone(PDEVICE_OBJECT pdo)
{
    PdoState* state = StateOf(pdo);
    // The exchange lets one caller through, so a second MarkGone, or one after a surprise removal,
    // does nothing.
    if (state == nullptr || state->gone.exchange(true)) {
        return;
    }
    // `gone` is already set, so URBs submitted from now on are refused while the function ends
    // those it has.
    state->function->Disconnect();
    FailHeld(state);
}

bool Bus::IsGone(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    return state != nullptr && state->gone.load();
}

void Bus::SetDeviceStateMap(PDEVICE_OBJECT pdo, const std::vector<DEVICE_POWER_STATE>& map)
{
    PdoState* state = StateOf(pdo);
    if (state != nullptr) {
        std::lock_guard<std::mutex> lock(state->heldLock);
        // Takes effect at the next capabilities query; an answer given earlier is not changed.
        state->deviceStateMap = map;
    }
}

void Bus::SetSystemWake(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state)
{
    PdoState* pdoState = StateOf(pdo);
    if (pdoState != nullptr) {
        std::lock_guard<std::mutex> lock(pdoState->heldLock);
        pdoState->systemWake = state;
    }
}

size_t Bus::PendingUrbs(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    return state == nullptr ? 0 : state->pending.load();
}

size_t Bus::CompletedUrbs(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    return state == nullptr ? 0 : state->completed.load();
}

bool Bus::IdleRequestPending(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->heldLock);
    return state->idleIrp != nullptr;
}

size_t Bus::IdleCallbacks(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    // Rises by one for each callback that was really made; a work item that found its request gone
    // is not counted.
    return state == nullptr ? 0 : state->idleCallbacks.load();
}

void Bus::CallIdleCallbackInSubmit(PDEVICE_OBJECT pdo, bool inSubmit)
{
    if (PdoState* state = StateOf(pdo)) {
        state->idleCallbackInSubmit.store(inSubmit);
    }
}

bool Bus::WaitWakePending(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->heldLock);
    return state->waitWakeIrp != nullptr;
}

DEVICE_POWER_STATE Bus::DevicePower(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    // PowerDeviceUnspecified stands for a PDO without state; a new PDO starts at D0.
    return state == nullptr ? PowerDeviceUnspecified : (DEVICE_POWER_STATE)state->devicePower.load();
}

void Bus::HoldDevicePowerUp(PDEVICE_OBJECT pdo, bool hold)
{
    if (PdoState* state = StateOf(pdo)) {
        state->holdPowerUp.store(hold);
    }
}

bool Bus::DevicePowerUpHeld(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->heldLock);
    return state->powerUpIrp != nullptr;
}

bool Bus::ReleaseDevicePowerUp(PDEVICE_OBJECT pdo)
{
    PdoState* state = StateOf(pdo);
    // False when no power-up is held or a cancel has claimed it.
    return state != nullptr && CompleteHeld(state, &PdoState::powerUpIrp, STATUS_SUCCESS);
}

void Bus::HoldStart(PDEVICE_OBJECT pdo, bool hold)
{
    if (PdoState* state = StateOf(pdo)) {
        state->holdStart.store(hold);
    }
}

bool Bus::StartHeld(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->heldLock);
    return state->startIrp != nullptr;
}

bool Bus::ReleaseStart(PDEVICE_OBJECT pdo, NTSTATUS status)
{
    PdoState* state = StateOf(pdo);
    return state != nullptr && CompleteHeld(state, &PdoState::startIrp, status);
}

void Bus::HoldDeviceControl(PDEVICE_OBJECT pdo, bool hold, NTSTATUS onCancel)
{
    if (PdoState* state = StateOf(pdo)) {
        // The cancel status is stored before holding is switched on, so a request held because of
        // this call finds its status in place.
        state->controlCancelStatus.store(onCancel);
        state->holdControl.store(hold);
    }
}

bool Bus::DeviceControlHeld(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state->heldLock);
    return state->controlIrp != nullptr;
}

bool Bus::ReleaseDeviceControl(PDEVICE_OBJECT pdo, NTSTATUS status)
{
    PdoState* state = StateOf(pdo);
    // Completes the held request with the caller's status; the status chosen for a cancel plays no
    // part here.
    return state != nullptr && CompleteHeld(state, &PdoState::controlIrp, status);
}

bool Bus::RemoteWake(PDEVICE_OBJECT pdo)
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr) {
        return false;
    }
    // Both calls are made before the results are combined: `||` on the calls themselves would
    // leave the idle request pending whenever a wait-wake was completed. The result is true if
    // either was held.
    const bool woke = CompleteHeld(state, &PdoState::waitWakeIrp, STATUS_SUCCESS);
    const bool idle = CompleteHeld(state, &PdoState::idleIrp, STATUS_SUCCESS);
    return woke || idle;
}

} // namespace kelo::usb
