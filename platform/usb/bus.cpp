// The stand-in's USB bus driver: PDOs per function, URB dispatch, cancellation and removal.
#include "kelo/usb_bus.h"

#include <atomic>

namespace kelo::usb {

namespace {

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
    for (const auto& m : kStatusMap) {
        if (m.usbd == status) {
            return m.nt;
        }
    }
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}


struct Bus::PdoState {
    Function* function = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::atomic<bool> gone{false};
    std::atomic<size_t> pending{0};
    std::atomic<size_t> completed{0};
};

namespace {

// One URB IRP between the bus and its function. Three shares keep it alive: the function's (until it
// completes), the cancel routine's (until it ran or can no longer run) and the dispatch routine's (until
// Submit has returned). Whoever drops the last share completes the IRP, so it completes exactly once.
class BusTransfer final : public Transfer {
public:
    BusTransfer(PIRP irp, URB* urb, Bus::PdoState* pdo) : irp_(irp), urb_(urb), pdo_(pdo) {}

    URB* Urb() override { return urb_; }

    void Complete(USBD_STATUS status, NTSTATUS irpStatus) override
    {
        status_ = status;
        irpStatus_ = irpStatus == kMapStatus ? NtStatusFromUsbd(status) : irpStatus;
        if (IoSetCancelRoutine(irp_, nullptr) != nullptr) {
            Release();  // the cancel routine can no longer run: drop its share too
        }
        Release();
    }

    void Release()
    {
        if (shares_.fetch_sub(1) == 1) {
            Finish();
        }
    }

    // Completes before the function ever saw it (cancelled while being dispatched).
    void FinishUnsubmitted(USBD_STATUS status)
    {
        status_ = status;
        irpStatus_ = NtStatusFromUsbd(status);
        Finish();
    }

    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp)
    {
        auto* self = static_cast<BusTransfer*>(irp->Tail.Overlay.DriverContext[0]);
        IoReleaseCancelSpinLock(irp->CancelIrql);
        self->cancelRequested_.store(true);
        self->pdo_->function->Cancel(self);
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
        pdo_->pending.fetch_sub(1);
        pdo_->completed.fetch_add(1);
        PIRP irp = irp_;
        delete this;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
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

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status)
{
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
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    auto* transfer = new BusTransfer(irp, urb, pdo);
    pdo->pending.fetch_add(1);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = transfer;
    IoSetCancelRoutine(irp, &BusTransfer::CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        transfer->FinishUnsubmitted(USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    pdo->function->Submit(transfer);
    // A cancel that arrived while the function was taking the transfer over may have found nothing to cancel.
    if (transfer->CancelRequested()) {
        pdo->function->Cancel(transfer);
    }
    transfer->Release();
    return STATUS_PENDING;
}

NTSTATUS InternalDeviceControl(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return SubmitUrb(pdo, irp, static_cast<URB*>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (out == nullptr) {
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        }
        *out = pdo->gone.load() ? 0 : pdo->function->PortStatus();
        return CompleteNow(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (pdo->gone.load()) {
            return CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
        }
        return CompleteNow(irp, pdo->function->ResetPort() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        // Selective suspend is not served yet.
        return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    default:
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void FillCapabilities(Bus::PdoState* pdo, PDEVICE_CAPABILITIES caps)
{
    if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        return;
    }
    caps->Removable = 1;
    caps->SurpriseRemovalOK = 1;
    caps->UniqueID = 0;
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 1;
    caps->WakeFromD2 = 1;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
    }
    caps->SystemWake = PowerSystemSleeping3;
    caps->DeviceWake = PowerDeviceD2;
}

NTSTATUS Pnp(Bus::PdoState* pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
        // The PnP manager reports the device missing: from now on it is gone for its URBs too.
        if (!pdo->gone.exchange(true)) {
            pdo->function->Disconnect();
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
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

NTSTATUS Power(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Wait-wake is not served yet.
    const NTSTATUS status = stack->MinorFunction == IRP_MN_WAIT_WAKE ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    return CompleteNow(irp, status);
}

NTSTATUS Dispatch(Bus::PdoState* pdo, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return InternalDeviceControl(pdo, irp);
    case IRP_MJ_PNP:
        return Pnp(pdo, irp);
    case IRP_MJ_POWER:
        return Power(irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return CompleteNow(irp, irp->IoStatus.Status);
    default:
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

Bus::Bus() = default;
Bus::~Bus() = default;

PDEVICE_OBJECT Bus::AddFunction(Function* function, kelo::kernel::PdoSpec spec)
{
    auto state = std::make_unique<PdoState>();
    PdoState* raw = state.get();
    raw->function = function;
    spec.handler = [raw](PDEVICE_OBJECT, PIRP irp) { return Dispatch(raw, irp); };
    spec.busContext = raw;
    raw->pdo = kelo::kernel::CreatePdo(spec);
    std::lock_guard<std::mutex> lock(mutex_);
    pdos_.push_back(std::move(state));
    return raw->pdo;
}

namespace {
Bus::PdoState* StateOf(PDEVICE_OBJECT pdo)
{
    return static_cast<Bus::PdoState*>(kelo::kernel::PdoContext(pdo));
}
} // namespace

void Bus::MarkGone(PDEVICE_OBJECT pdo)
{
    PdoState* state = StateOf(pdo);
    if (state == nullptr || state->gone.exchange(true)) {
        return;
    }
    state->function->Disconnect();
}

bool Bus::IsGone(PDEVICE_OBJECT pdo) const
{
    PdoState* state = StateOf(pdo);
    return state != nullptr && state->gone.load();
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

} // namespace kelo::usb
