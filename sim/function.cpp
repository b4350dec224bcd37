// The USB engine of one simulated function: descriptors, configuration, pipes, data queues and faults.
#include "kelo/sim/function.h"
#include "kelo/sim/serial_function.h"  // CdcNotificationInto

#include <algorithm>
#include <cstring>

#include "usbdlib.h"

namespace kelo::sim {

using kelo::usb::Transfer;

namespace {

// Answers URBs the way a USB device would. Submit checks a URB, applies a matching fault and
// records the transfer in held_, then normally queues an answer with the scheduler; Process later
// completes it or parks a read until a push brings data. The state is guarded by mutex_, and
// completions are gathered in a list under the lock and delivered after it is released, so that a
// completion may call back in. An entry marked busy belongs to the thread answering it, and
// cancel, abort and disconnect leave it alone.
bool IsControlFunction(USHORT f)
{
    // The vendor and class codes for device, interface and endpoint are consecutive; the two OTHER
    // codes lie outside that range and are tested by name.
    return (f >= URB_FUNCTION_VENDOR_DEVICE && f <= URB_FUNCTION_CLASS_ENDPOINT) || f == URB_FUNCTION_CLASS_OTHER ||
           f == URB_FUNCTION_VENDOR_OTHER;
}

bool IsPipeFunction(USHORT f)
{
    return f == URB_FUNCTION_ABORT_PIPE || f == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
           f == URB_FUNCTION_SYNC_RESET_PIPE || f == URB_FUNCTION_SYNC_CLEAR_STALL;
}

bool IsFeatureFunction(USHORT f)
{
    // Relies on the set and clear codes being numbered consecutively, from set-to-device to
    // clear-to-endpoint.
    return f >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && f <= URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
}

// bmRequestType of a class or vendor URB: direction from the flags, type and recipient from the function.
uint8_t RequestType(const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r)
{
    static const struct {
        USHORT function;
        uint8_t bits;
    } kTable[] = {
        {URB_FUNCTION_VENDOR_DEVICE, 0x40}, {URB_FUNCTION_VENDOR_INTERFACE, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0x42}, {URB_FUNCTION_VENDOR_OTHER, 0x43},
        {URB_FUNCTION_CLASS_DEVICE, 0x20}, {URB_FUNCTION_CLASS_INTERFACE, 0x21},
        {URB_FUNCTION_CLASS_ENDPOINT, 0x22}, {URB_FUNCTION_CLASS_OTHER, 0x23},
    };
    uint8_t bits = 0;
    for (const auto& e : kTable) {
        if (e.function == r.Hdr.Function) {
            bits = e.bits;
        }
    }
    // The table holds type and recipient only. A class request to an interface that reads data
    // becomes 0x80 | 0x21 = 0xA1.
    const uint8_t direction = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0x00;
    return static_cast<uint8_t>(direction | bits | r.RequestTypeReservedBits);
}

// Minimum Hdr.Length of each URB function the device serves.
size_t MinimumLength(USHORT f)
{
    // Only the part before the interface entries is required, since a URB that unconfigures the
    // device carries none. SelectConfiguration relies on this minimum when it subtracts the offset
    // of Interface from the length.
    if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
        return offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    }
    if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    }
    if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    }
    if (IsControlFunction(f)) {
        return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    }
    if (IsPipeFunction(f)) {
        return sizeof(struct _URB_PIPE_REQUEST);
    }
    if (IsFeatureFunction(f)) {
        return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    }
    // Unknown functions need just a header here; Process then rejects them with an
    // invalid-function status.
    return sizeof(struct _URB_HEADER);
}

// A failed transfer moved no data.
void ClearLength(URB* urb)
{
    // The length sits in a different union member for each kind of URB, so other kinds are left
    // untouched rather than having an unrelated field overwritten.
    const USHORT f = urb->UrbHeader.Function;
    if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    } else if (IsControlFunction(f)) {
        urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
    } else if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
    }
}

// A bulk-out transfer that hangs or fails after the device took its first `length` bytes: those bytes.
uint32_t TakePartialBulkOut(URB* urb, uint32_t length, Bytes* taken)
{
    // Zero means that nothing was taken, and `taken` then stays as it was, which Submit reads as
    // no data to hand over.
    if (length == 0 || urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
        (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) {
        return 0;
    }
    auto& r = urb->UrbBulkOrInterruptTransfer;
    // Capped by the transfer itself: a fault length of 100 on a 64-byte transfer takes 64.
    const uint32_t partial = std::min<uint32_t>(length, r.TransferBufferLength);
    const auto* data = static_cast<const uint8_t*>(kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL));
    taken->assign(data, data + partial);
    return partial;
}

} // namespace

Function::Function(Scheduler& scheduler, Bytes deviceDescriptor, Bytes configuration)
    : scheduler_(scheduler), deviceDescriptor_(std::move(deviceDescriptor)), configuration_(std::move(configuration))
{
}

Function::~Function()
{
    // Completes the transfers still waiting as gone, so that their owners are not left with a
    // request nobody will answer.
    Disconnect();
}

// Affects later descriptor reads and selections. Pipes already open keep the endpoint data copied
// when they were selected.
void Function::SetDescriptors(Bytes deviceDescriptor, Bytes configuration)
{
    std::lock_guard<Lock> lock(mutex_);
    deviceDescriptor_ = std::move(deviceDescriptor);
    configuration_ = std::move(configuration);
}

// Faults are tried in the order they were added, so an earlier one that matches hides a later one
// until it is used up.
void Function::AddFault(const Fault& fault)
{
    std::lock_guard<Lock> lock(mutex_);
    faults_.push_back(fault);
}

void Function::ClearFaults()
{
    std::lock_guard<Lock> lock(mutex_);
    faults_.clear();
}

// When set, the handler runs in place of Disconnect on a Vanish fault, so it decides what becomes
// of the other held transfers.
void Function::SetVanishHandler(std::function<void()> handler)
{
    std::lock_guard<Lock> lock(mutex_);
    onVanish_ = std::move(handler);
}

// Stores the state of a transfer, overwriting what an entry at the same address had. Lock held.
// The returned reference stays valid until that entry is dropped, because map nodes do not move
// when others come and go.
Function::Held& Function::Hold(Transfer* t, const Held& held)
{
    // One walk down the tree: where t is, or where it goes.
    auto it = held_.lower_bound(t);
    if (it == held_.end() || it->first != t) {
        if (spareHeld_.empty()) {
            it = held_.emplace_hint(it, t, held);
        } else {
            // Reuses a node that Drop set aside, so steady traffic needs no allocation. A node's
            // key may be changed only while it is outside the map, and its old contents are
            // overwritten below.
            auto node = std::move(spareHeld_.back());
            spareHeld_.pop_back();
            node.key() = t;
            it = held_.insert(it, std::move(node));
        }
    }
    it->second = held;
    return it->second;
}

// Takes an entry out of held_ but keeps up to 64 nodes for Hold to reuse. The iterator and any
// reference to the entry must not be used afterwards.
void Function::Drop(HeldMap::iterator it)
{
    constexpr size_t kSpareMax = 64;
    if (spareHeld_.size() < kSpareMax) {
        spareHeld_.push_back(held_.extract(it));
    } else {
        held_.erase(it);
    }
}

// The pointer leads into pipes_, so use it only while the lock is held: selecting again, a port
// reset or a disconnect empties the map.
Function::Pipe* Function::FindPipe(USBD_PIPE_HANDLE handle)
{
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : &it->second;
}

// For feature requests, which name an endpoint by address and not by pipe handle.
Function::Pipe* Function::FindEndpoint(uint8_t address)
{
    for (auto& p : pipes_) {
        if (p.second.endpoint == address) {
            return &p.second;
        }
    }
    return nullptr;
}

// Endpoint address a URB addresses, or -1 when it addresses none (or an unknown pipe).
int Function::EndpointOf(URB* urb)
{
    const USHORT f = urb->UrbHeader.Function;
    const Pipe* pipe = nullptr;
    if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        pipe = FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
    } else if (IsPipeFunction(f)) {
        pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    } else if (f == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || f == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
        // The address is the low byte of the index, and no open pipe is needed: index 0x0081 gives
        // 0x81.
        return urb->UrbControlFeatureRequest.Index & 0xFF;
    }
    return pipe == nullptr ? -1 : pipe->endpoint;
}

// Finds the first fault that applies to the URB and uses up one of its turns. With after = 2 and
// count = 1, two matching URBs pass, the third gets the fault, and the fault is removed. A count
// of zero or less is never used up. Lock held.
bool Function::MatchFault(URB* urb, Fault* out)
{
    const USHORT f = urb->UrbHeader.Function;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // A negative endpoint in the fault means no restriction. A URB that addresses no endpoint
        // yields -1, which cannot equal a restricted one.
        if (it->endpoint >= 0 && it->endpoint != EndpointOf(urb)) {
            continue;
        }
        bool match = false;
        switch (it->target) {
        case Target::Any: match = true; break;
        case Target::Descriptor:
            match = f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
                    (it->request < 0 || it->request == urb->UrbControlDescriptorRequest.DescriptorType);
            break;
        case Target::SelectConfiguration: match = f == URB_FUNCTION_SELECT_CONFIGURATION; break;
        case Target::Control:
            match = IsControlFunction(f) &&
                    (it->request < 0 || it->request == urb->UrbControlVendorClassRequest.Request);
            break;
        case Target::PipeRequest: match = IsPipeFunction(f); break;
        case Target::Feature: match = IsFeatureFunction(f); break;
        case Target::BulkIn:
        case Target::BulkOut:
        case Target::InterruptIn:
            if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                // Direction and type come from the open pipe, not from the URB's flags, so a URB
                // with an unknown handle matches none of these three targets.
                const Pipe* p = FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
                if (p != nullptr) {
                    const bool in = USB_ENDPOINT_DIRECTION_IN(p->endpoint);
                    match = (it->target == Target::InterruptIn && p->type == UsbdPipeTypeInterrupt) ||
                            (it->target == Target::BulkIn && p->type == UsbdPipeTypeBulk && in) ||
                            (it->target == Target::BulkOut && p->type == UsbdPipeTypeBulk && !in);
                }
            }
            break;
        }
        // The search goes on after counting down, so one URB can count down several faults and
        // still be hit by a later one.
        if (match && it->after > 0) {
            --it->after;
            continue;
        }
        if (match) {
            *out = *it;
            // The caller's copy is made before this, so erasing the fault does not affect it.
            if (it->count > 0 && --it->count == 0) {
                faults_.erase(it);
            }
            return true;
        }
    }
    return false;
}

// Decides under the lock what becomes of a transfer: an answer is scheduled, it is held without
// one, or it completes at once. Anything that can call out of this class is only noted there and
// done after the lock, in the order data, wake-up, completion, vanishing.
void Function::Submit(Transfer* t)
{
    URB* urb = t->Urb();
    USBD_STATUS immediate = USBD_STATUS_SUCCESS;
    NTSTATUS irpStatus = kelo::usb::kMapStatus;
    bool complete = false;
    bool vanish = false;
    bool scheduled = false;
    Bytes taken;  // what a hanging or failing bulk-out transfer has given the device
    uint32_t failedAfter = 0;
    {
        std::lock_guard<Lock> lock(mutex_);
        if (gone_) {
            immediate = USBD_STATUS_DEVICE_GONE;
            // Checked before any field specific to the function is read, since those fields may
            // lie beyond a short URB.
            complete = true;
        } else if (urb->UrbHeader.Length < MinimumLength(urb->UrbHeader.Function)) {
            immediate = USBD_STATUS_INVALID_PARAMETER;
            complete = true;
        } else {
            Fault fault;
            const bool faulted = MatchFault(urb, &fault);
            Held held;
            if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                held.pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
            }
            // These three kinds change a normal answer in size, time or reported length, so the
            // transfer still goes through the scheduler.
            if (!faulted || fault.kind == Fault::Kind::Short || fault.kind == Fault::Kind::Delay ||
                fault.kind == Fault::Kind::TotalLength) {
                if (faulted && fault.kind == Fault::Kind::Short) {
                    held.shortLimit = fault.length;
                }
                if (faulted && fault.kind == Fault::Kind::TotalLength) {
                    // The field it replaces has 16 bits, so 200000 becomes 65535. The value also
                    // stays non-negative, as GetDescriptor takes a negative one to mean no
                    // override.
                    held.totalLength = static_cast<int32_t>(std::min<uint32_t>(fault.length, 0xFFFF));
                }
                Schedule(t, Hold(t, held), faulted && fault.kind == Fault::Kind::Delay ? fault.delayMs : 0);
                scheduled = true;
            } else if (fault.kind == Fault::Kind::Hang || fault.kind == Fault::Kind::FailAtCancel) {
                // Held with no action queued, so no answer ever comes: it ends by cancel, pipe
                // abort or disconnect. The partial count lets a cancel report the bytes the device
                // took.
                held.partial = TakePartialBulkOut(urb, fault.length, &taken);
                if (fault.kind == Fault::Kind::FailAtCancel) {
                    held.cancelStatus = fault.status;
                }
                Hold(t, held);
            } else if (fault.kind == Fault::Kind::Stall) {
                // The stall outlasts this transfer: later ones on the pipe fail as well until a
                // request clears it. A URB without a pipe, such as a control request, just gets
                // the status once.
                Pipe* p = held.pipe != nullptr ? FindPipe(held.pipe) : nullptr;
                if (p != nullptr) {
                    p->stalled = true;
                }
                immediate = USBD_STATUS_STALL_PID;
                complete = true;
            } else if (fault.kind == Fault::Kind::Vanish) {
                immediate = USBD_STATUS_DEVICE_GONE;
                complete = true;
                vanish = true;
            } else {
                // What remains is a plain failure at once, with the fault's own statuses and the
                // bytes taken before it.
                failedAfter = TakePartialBulkOut(urb, fault.length, &taken);
                immediate = fault.status;
                irpStatus = fault.irpStatus;
                complete = true;
            }
        }
    }
    // Handed over before the completion below, so whoever sees the transfer fail can already find
    // its bytes. OnBulkOut takes the lock itself.
    if (!taken.empty()) {
        OnBulkOut(taken.data(), taken.size());
    }
    if (scheduled) {
        scheduler_.Wake();  // after the lock, which the answer takes first
    }
    if (complete) {
        // A URB that failed the length check is left unwritten, as its length field may not be
        // there. For the others, zero is set first and the partial count then replaces it.
        if (urb->UrbHeader.Length >= MinimumLength(urb->UrbHeader.Function)) {
            ClearLength(urb);
            if (failedAfter != 0) {
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = failedAfter;
            }
        }
        // Neither the transfer nor its URB is touched after this, since completing hands both back
        // to the owner.
        t->Complete(immediate, irpStatus);
    }
    if (vanish) {
        std::function<void()> handler;
        {
            // Copied under the lock and called without it, so the handler may use this object or
            // replace itself.
            std::lock_guard<Lock> lock(mutex_);
            handler = onVanish_;
        }
        if (handler) {
            handler();
        } else {
            Disconnect();
        }
    }
}

// Called with the lock held; the held entry must exist. The caller wakes the scheduler after the lock.
void Function::Schedule(Transfer* t, Held& held, int64_t delayMs)
{
    kelo::clock::Ticks due = kelo::clock::Now() + delayMs * kelo::clock::kTicksPerMs;
    // Keeps answers on one pipe in order. If a transfer is delayed to 50 ms and the next arrives
    // at 10 ms with no delay, the second is also due at 50, not ahead of the first. Transfers
    // without a pipe are not ordered this way.
    if (Pipe* p = held.pipe != nullptr ? FindPipe(held.pipe) : nullptr) {
        due = std::max(due, p->lastDue);
        p->lastDue = due;
    }
    held.delayed = delayMs > 0;
    // Two pointers: the std::function keeps them inline, so scheduling allocates nothing.
    held.action = scheduler_.Queue(due, [this, t] { Process(t); });
}

// Ends a held transfer early or with a result: it leaves the scheduler, the parked list and held_,
// and its completion is appended to `done` for after the lock. Lock held, and the entry must exist
// and not be busy.
void Function::Release(Transfer* t, std::vector<Completion>* done, USBD_STATUS status)
{
    auto it = held_.find(t);
    if (it->second.action != 0) {
        scheduler_.Cancel(it->second.action);
    }
    // The list is chosen from the entry and not from the pipe, because Disconnect clears the pipes
    // before it releases their transfers.
    if (it->second.parked) {
        std::deque<Transfer*>& list = parked_[it->second.notification];
        list.erase(std::find(list.begin(), list.end(), t));
    }
    if (status == USBD_STATUS_CANCELED) {
        // A cancelled transfer reports what it had received.
        ClearLength(t->Urb());
        if (it->second.partial != 0) {
            t->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength = it->second.partial;
        }
    }
    Drop(it);
    done->emplace_back(t, status);
}

// Call without the lock: a completion may submit the next transfer from inside this loop.
void Function::CompleteAll(const std::vector<Completion>& done)
{
    for (const auto& c : done) {
        // Cancelled transfers are exempt because Release has already set their length to the bytes
        // they received.
        if (!USBD_SUCCESS(c.second) && c.second != USBD_STATUS_CANCELED) {
            ClearLength(c.first->Urb());
        }
        c.first->Complete(c.second);
    }
}

void Function::Cancel(Transfer* t)
{
    std::vector<Completion> done;
    USBD_STATUS found = USBD_STATUS_CANCELED;
    {
        std::lock_guard<Lock> lock(mutex_);
        auto it = held_.find(t);
        // Not held means it was already answered; busy means an answer is running and will
        // complete it. Either way, completing it here would do so twice.
        if (it == held_.end() || it->second.busy) {
            return;
        }
        // Read first, because Release drops the entry that holds it.
        found = it->second.cancelStatus;
        Release(t, &done, USBD_STATUS_CANCELED);  // the length it reports: the bytes it had taken
    }
    // Completed directly, as CompleteAll would clear the length for any failure other than a
    // cancel.
    if (found != USBD_STATUS_CANCELED) {
        t->Complete(found);  // a failure that crossed the cancel, with those bytes
        return;
    }
    CompleteAll(done);
}

// Makes the device gone: waiting transfers complete with that status, and Submit refuses new ones
// from then on. Transfers marked busy are left to the thread answering them. A repeated call finds
// nothing left to release.
void Function::Disconnect()
{
    std::vector<Completion> done;
    {
        std::lock_guard<Lock> lock(mutex_);
        gone_ = true;
        pipes_.clear();
        selected_.clear();
        configurationHandle_ = nullptr;
        // Collected first, since Release removes entries from the map being walked.
        std::vector<Transfer*> all;
        for (auto& h : held_) {
            if (!h.second.busy) {
                all.push_back(h.first);
            }
        }
        for (Transfer* t : all) {
            Release(t, &done, USBD_STATUS_DEVICE_GONE);
        }
    }
    CompleteAll(done);
}

ULONG Function::PortStatus()
{
    std::lock_guard<Lock> lock(mutex_);
    return gone_ ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
}

// Forgets the configuration but keeps transfers, queued data and faults. Parked reads stay held
// although their pipes are unknown; ServeParked passes over them, and a cancel still ends them.
// Returns false once the device is gone.
bool Function::ResetPort()
{
    {
        std::lock_guard<Lock> lock(mutex_);
        if (gone_) {
            return false;
        }
        pipes_.clear();
        selected_.clear();
        configurationHandle_ = nullptr;
    }
    OnConfigurationChanged(false);
    return true;
}

namespace {

// The module thread's completion list for one answer, reusing the storage of the one before.
class ScratchCompletions {
public:
    using List = std::vector<std::pair<Transfer*, USBD_STATUS>>;
    // Takes over the thread's spare storage. A nested use, from a completion that pushes more
    // data, finds the spare empty and grows a list of its own, so the outer list is not disturbed.
    ScratchCompletions() { list.swap(Spare()); }
    ~ScratchCompletions()
    {
        // Cleared before it goes back, so the next user starts with an empty list that keeps its
        // capacity.
        list.clear();
        list.swap(Spare());
    }
    ScratchCompletions(const ScratchCompletions&) = delete;
    ScratchCompletions& operator=(const ScratchCompletions&) = delete;
    List list;

private:
    static List& Spare()
    {
        thread_local List spare;
        return spare;
    }
};

} // namespace

// The scheduled answer to one transfer. Quick requests are settled under the lock and completed
// after it; control and bulk-out requests are marked busy and run without it, as they call
// OnControl or OnBulkOut. A read with no data is parked and completes later, from a push.
void Function::Process(Transfer* t)
{
    ScratchCompletions scratch;
    std::vector<Completion>& done = scratch.list;
    bool configChanged = false;
    bool configured = false;
    {
        std::unique_lock<Lock> lock(mutex_);
        auto it = held_.find(t);
        // An answer whose transfer was cancelled meanwhile is stale, even when a new transfer at the same address
        // is held by now: that one waits for its own scheduled answer.
        if (it == held_.end() || it->second.action != scheduler_.Running()) {
            return;
        }
        // No longer queued, so Release will not try to cancel the action that is running now.
        it->second.action = 0;
        const uint32_t limit = it->second.shortLimit;
        const int32_t totalLength = it->second.totalLength;
        URB* urb = t->Urb();
        const USHORT f = urb->UrbHeader.Function;
        if (IsControlFunction(f)) {
            // Busy keeps cancel, abort and disconnect from removing the entry, so the iterator
            // stays valid while the lock is released.
            it->second.busy = true;
            // Logged under this hold of the lock: the answer then takes it only once more, to drop the entry.
            const ControlRequest request = ControlRequestOf(t);
            const bool valid = ValidControl(request);
            if (valid) {
                LogControlLocked(request);
            }
            lock.unlock();
            RunControl(t, it, limit, request, valid);
            return;
        }
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            status = GetDescriptor(urb, limit, totalLength);
        } else if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
            status = SelectConfiguration(urb);
            configChanged = USBD_SUCCESS(status);
            // Read under the lock for the call made after it; a selection with no descriptor
            // succeeds but leaves the device unconfigured.
            configured = configurationHandle_ != nullptr;
        } else if (IsPipeFunction(f)) {
            Drop(it);  // taken off first so that an abort does not count it among its victims
            status = PipeRequest(urb, &done);
            // The aborted transfers are already in the list, so they complete before the request
            // that aborted them.
            done.emplace_back(t, status);
            lock.unlock();
            CompleteAll(done);
            return;
        } else if (IsFeatureFunction(f)) {
            status = FeatureRequest(urb);
        } else if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            Pipe* pipe = FindPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
            if (pipe == nullptr) {
                status = USBD_STATUS_INVALID_PIPE_HANDLE;
            } else if (pipe->stalled) {
                // A zero-length transfer may come without a buffer; any other length needs an
                // address to copy to or from.
                status = USBD_STATUS_STALL_PID;
            } else if (urb->UrbBulkOrInterruptTransfer.TransferBufferLength != 0 &&
                       kelo::usb::TransferAddress(urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                                                  urb->UrbBulkOrInterruptTransfer.TransferBufferMDL) == nullptr) {
                status = USBD_STATUS_INVALID_PARAMETER;
            } else if (USB_ENDPOINT_DIRECTION_OUT(pipe->endpoint)) {
                it->second.busy = true;
                lock.unlock();
                RunBulkOut(t, it, limit);
                return;
            } else if (!TakeInData(t, limit, 0)) {
                // Nothing to give yet: the read waits, with no action queued, until ServeParked
                // finds data for it. The flag doubles as the list index, 1 for interrupt pipes and
                // 0 for the rest.
                it->second.parked = true;
                it->second.notification = pipe->type == UsbdPipeTypeInterrupt;
                parked_[it->second.notification].push_back(t);
                return;
            }
        } else {
            status = USBD_STATUS_INVALID_URB_FUNCTION;
        }
        Release(t, &done, status);
    }
    // Runs before the completion, so the change has been dealt with by the time the submitter
    // learns of success.
    if (configChanged) {
        OnConfigurationChanged(configured);
    }
    CompleteAll(done);
}

// Serves the device descriptor and the one configuration, both at index 0, and stalls anything
// else, strings included. Lock held.
USBD_STATUS Function::GetDescriptor(URB* urb, uint32_t limit, int32_t totalLength)
{
    auto& r = urb->UrbControlDescriptorRequest;
    const Bytes* source = nullptr;
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &deviceDescriptor_;
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &configuration_;
    }
    if (source == nullptr) {
        r.TransferBufferLength = 0;
        return USBD_STATUS_STALL_PID;
    }
    void* buffer = kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
    if (buffer == nullptr && r.TransferBufferLength != 0) {
        r.TransferBufferLength = 0;
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A shorter buffer gets the beginning and still succeeds: 9 bytes asked of a 75-byte
    // configuration yield its header alone.
    const size_t n = std::min<size_t>({r.TransferBufferLength, source->size(), limit});
    if (n != 0) {
        std::memcpy(buffer, source->data(), n);
    }
    // Replaces the total length, bytes 2 and 3, in the answer only: 0x1234 is written as 0x34,
    // 0x12. The stored descriptor keeps its value, and a read that ends earlier gets just the
    // bytes within it.
    if (source == &configuration_ && totalLength >= 0) {
        auto* answer = static_cast<uint8_t*>(buffer);
        for (size_t i = 2; i < 4 && i < n; ++i) {
            answer[i] = static_cast<uint8_t>(totalLength >> (8 * (i - 2)));
        }
    }
    r.TransferBufferLength = static_cast<ULONG>(n);
    return USBD_STATUS_SUCCESS;
}

// Opens the interfaces the URB lists and fills in their pipes. New pipes are collected in local
// variables and stored at the very end, so a selection that fails leaves the current configuration
// in force. Lock held.
USBD_STATUS Function::SelectConfiguration(URB* urb)
{
    auto& r = urb->UrbSelectConfiguration;
    if (r.ConfigurationDescriptor == nullptr) {
        pipes_.clear();
        selected_.clear();
        configurationHandle_ = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    // Interfaces and endpoints come from the device's own descriptor, walked within its real size.
    Bytes own = configuration_;
    if (own.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(own.data());
    // Clamped in the private copy, so the parser cannot be led past the real bytes by an
    // overstated total.
    config->wTotalLength = static_cast<USHORT>(std::min<size_t>({config->wTotalLength, own.size(), 0xFFFF}));
    if (r.ConfigurationDescriptor->bConfigurationValue != config->bConfigurationValue) {
        return USBD_STATUS_SET_CONFIG_FAILED;
    }
    std::map<USBD_PIPE_HANDLE, Pipe> pipes;
    std::vector<SelectedInterface> selected;
    uintptr_t next = nextHandle_;
    UCHAR* base = reinterpret_cast<UCHAR*>(urb);
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t end = urb->UrbHeader.Length;
    const size_t minimum = GET_USBD_INTERFACE_SIZE(0);
    if (end - offset < minimum) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    while (end - offset >= minimum) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        // The lower bound keeps the loop advancing and the upper bound keeps each entry inside the
        // URB, so `end - offset` cannot wrap.
        if (info->Length < minimum || info->Length > end - offset) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(config, config, info->InterfaceNumber,
                                                                          info->AlternateSetting, -1, -1, -1);
        if (d == nullptr) {
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        }
        // Checked before the pipes are written, since the caller's entry must have room for every
        // endpoint the descriptor declares.
        if (info->Length < GET_USBD_INTERFACE_SIZE(d->bNumEndpoints)) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        info->Class = d->bInterfaceClass;
        info->SubClass = d->bInterfaceSubClass;
        info->Protocol = d->bInterfaceProtocol;
        // Handles are numbers from a growing counter, not pointers. From a start of N, one
        // interface with two pipes gets N+0x10, N+0x20 and N+0x30, and the configuration gets
        // N+0x40. Handles from an earlier selection are thus not found among the new pipes.
        info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(next += 0x10);
        info->NumberOfPipes = d->bNumEndpoints;
        SelectedInterface& chosen = selected.emplace_back();
        chosen.number = d->bInterfaceNumber;
        chosen.alternateSetting = d->bAlternateSetting;
        chosen.interfaceClass = d->bInterfaceClass;
        // The interface's endpoints follow it, up to the next interface descriptor.
        size_t at = static_cast<size_t>(reinterpret_cast<UCHAR*>(d) - own.data()) + d->bLength;
        const size_t total = config->wTotalLength;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            PUSB_ENDPOINT_DESCRIPTOR e = nullptr;
            // Steps over class-specific records by their length and stops at the next interface or
            // at a record that does not fit. `at` carries on between pipes, so each endpoint is
            // used once.
            while (e == nullptr && total - at >= 2 && own[at] >= 2 && own[at] <= total - at &&
                   own[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
                if (own[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && own[at] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                    e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(own.data() + at);
                }
                at += own[at];
            }
            // Fewer endpoints than the interface declares fail the whole selection.
            if (e == nullptr) {
                return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
            }
            USBD_PIPE_INFORMATION& pi = info->Pipes[i];
            Pipe pipe;
            pipe.endpoint = e->bEndpointAddress;
            pipe.type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            pipe.maxPacket = e->wMaxPacketSize;
            pi.MaximumPacketSize = e->wMaxPacketSize;
            pi.EndpointAddress = e->bEndpointAddress;
            pi.Interval = e->bInterval;
            pi.PipeType = pipe.type;
            pi.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(next += 0x10);
            pipes.emplace(pi.PipeHandle, pipe);
            chosen.endpoints.push_back({pipe.endpoint, pipe.type, pipe.maxPacket});
        }
        offset += info->Length;
    }
    // Only here does the new configuration take effect, replacing pipes, interfaces and handle
    // together.
    nextHandle_ = next + 0x10;
    pipes_ = std::move(pipes);
    selected_ = std::move(selected);
    configurationHandle_ = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(nextHandle_);
    nextHandle_ += 0x10;
    r.ConfigurationHandle = configurationHandle_;
    return USBD_STATUS_SUCCESS;
}

// Carries out an abort or reset. Aborted transfers go to `done`, while the request's own status is
// returned for the caller to add. Lock held.
USBD_STATUS Function::PipeRequest(URB* urb, std::vector<Completion>* done)
{
    const USBD_PIPE_HANDLE handle = urb->UrbPipeRequest.PipeHandle;
    Pipe* pipe = FindPipe(handle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_ABORT_PIPE: {
        std::vector<Transfer*> victims;
        for (auto& h : held_) {
            // Matches everything held for the pipe, whether queued, parked or hanging, except a
            // transfer being answered at this moment.
            if (h.second.pipe == handle && !h.second.busy) {
                victims.push_back(h.first);
            }
        }
        for (Transfer* v : victims) {
            Release(v, done, USBD_STATUS_CANCELED);
        }
        break;
    }
    case URB_FUNCTION_SYNC_RESET_PIPE:
        break;  // the host side only: a stalled endpoint stays stalled
    // The two remaining requests both clear the stall, after which transfers on the pipe work
    // again.
    default:
        pipe->stalled = false;
        break;
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS Function::FeatureRequest(URB* urb)
{
    const auto& r = urb->UrbControlFeatureRequest;
    switch (r.Hdr.Function) {
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        if (r.FeatureSelector != USB_FEATURE_REMOTE_WAKEUP) {
            return USBD_STATUS_STALL_PID;
        }
        // The function code carries the new value: set turns the flag on, clear turns it off.
        remoteWakeup_ = r.Hdr.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE;
        return USBD_STATUS_SUCCESS;
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        // An endpoint that is not open in the current configuration gets a stall, like an
        // unsupported feature.
        Pipe* pipe = FindEndpoint(static_cast<uint8_t>(r.Index));
        if (r.FeatureSelector != USB_FEATURE_ENDPOINT_STALL || pipe == nullptr) {
            return USBD_STATUS_STALL_PID;
        }
        pipe->stalled = r.Hdr.Function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        return USBD_STATUS_SUCCESS;
    }
    default:
        return USBD_STATUS_SUCCESS;  // interface features: accepted, nothing to change
    }
}

// Fills a read from the queue its pipe type reads; false when there is nothing to give. Lock held.
bool Function::TakeInData(Transfer* t, uint32_t limit, uint32_t offset)
{
    // The pipe must exist, and `offset` counts bytes the read already holds. Call this only for a
    // read that will complete on success, because the buffer length is replaced by the number of
    // bytes received.
    auto& r = t->Urb()->UrbBulkOrInterruptTransfer;
    const Pipe* pipe = FindPipe(r.PipeHandle);
    std::deque<Bytes>& queue = pipe->type == UsbdPipeTypeInterrupt ? notifications_ : bulkIn_;
    if (queue.empty()) {
        return false;
    }
    Bytes& front = queue.front();
    // At most one queued packet goes into a read. With a 64-byte buffer, offset 10 and a 100-byte
    // packet, 54 bytes are copied, the length becomes 64, and on a bulk pipe 46 bytes stay queued.
    const size_t n = std::min<size_t>({r.TransferBufferLength - offset, front.size(), limit});
    if (n != 0) {
        std::memcpy(static_cast<uint8_t*>(kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL)) + offset,
                    front.data(), n);
    }
    r.TransferBufferLength = static_cast<ULONG>(offset + n);
    // A notification is used up by one read even when it did not fit; its remainder is dropped,
    // whereas bulk data waits for the next read.
    if (pipe->type == UsbdPipeTypeInterrupt && spareNotifications_.size() < kSpareNotifications) {
        spareNotifications_.push_back(std::move(front));  // its room serves the next notification
        queue.pop_front();
    } else if (pipe->type == UsbdPipeTypeInterrupt || n == front.size()) {
        queue.pop_front();
    } else {
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return true;
}

// Matches queued data with parked reads, oldest read first, and adds those served to `done`. Call
// it with the lock held after each addition to a queue; otherwise data and a waiting read could
// sit side by side.
void Function::ServeParked(std::vector<Completion>* done)
{
    const std::deque<Bytes>* queues[2] = {&bulkIn_, &notifications_};
    for (int kind = 0; kind < 2; kind++) {
        // Once its queue is empty no parked read of it can be served: the rest wait on without being looked at.
        std::deque<Transfer*>& list = parked_[kind];
        for (auto it = list.begin(); it != list.end() && !queues[kind]->empty();) {
            Transfer* t = *it;
            Held& h = held_[t];
            // A read whose pipe is gone keeps its place and is passed over, so it does not block
            // the reads behind it.
            if (FindPipe(h.pipe) == nullptr || !TakeInData(t, h.shortLimit, h.partial)) {
                ++it;
                continue;
            }
            it = list.erase(it);
            h.parked = false;
            Drop(held_.find(t));
            done->emplace_back(t, USBD_STATUS_SUCCESS);
        }
    }
}

void Function::PushBulkIn(const Bytes& data)
{
    PushBulkIn(Bytes(data));
}

// Each call queues one packet, and packets are not merged: two pushes of 10 bytes need two reads,
// even if the first has room for both.
void Function::PushBulkIn(Bytes&& data)
{
    std::vector<Completion> done;
    {
        std::lock_guard<Lock> lock(mutex_);
        bulkIn_.push_back(std::move(data));
        ServeParked(&done);
    }
    CompleteAll(done);
}

// Data is still assigned in order, and only the completions are turned round. With two parked
// reads and packets A and B, the first read gets A and the second B, but the second completes
// first.
void Function::PushBulkInCompletingInReverse(const std::vector<Bytes>& packets)
{
    std::vector<Completion> done;
    {
        std::lock_guard<Lock> lock(mutex_);
        for (const Bytes& packet : packets) {
            bulkIn_.push_back(packet);
        }
        ServeParked(&done);
    }
    std::reverse(done.begin(), done.end());
    CompleteAll(done);
}

void Function::PushNotification(const Bytes& notification)
{
    PushNotification(Bytes(notification));
}

void Function::PushNotification(Bytes&& notification)
{
    ScratchCompletions scratch;
    {
        std::lock_guard<Lock> lock(mutex_);
        notifications_.push_back(std::move(notification));
        ServeParked(&scratch.list);
    }
    CompleteAll(scratch.list);
}

void Function::PushCdcNotification(uint8_t code, uint16_t value, uint16_t index, const Bytes& data)
{
    ScratchCompletions scratch;
    {
        std::lock_guard<Lock> lock(mutex_);
        Bytes notification;
        // Takes a used buffer, with its capacity, that TakeInData set aside, so regular
        // notifications need no new allocation.
        if (!spareNotifications_.empty()) {
            notification.swap(spareNotifications_.back());
            spareNotifications_.pop_back();
        }
        CdcNotificationInto(&notification, code, value, index, data);
        notifications_.push_back(std::move(notification));
        ServeParked(&scratch.list);
    }
    CompleteAll(scratch.list);
}

// Puts data into a parked bulk read without ending it. A 64-byte read given 10 bytes stays parked
// with partial = 10; another 60 add 54, which completes it, and the last 6 are queued for the next
// read.
void Function::PushBulkInUnterminated(const Bytes& data)
{
    std::vector<Completion> done;
    {
        std::lock_guard<Lock> lock(mutex_);
        Transfer* t = nullptr;
        for (Transfer* p : parked_[0]) {
            const Pipe* pipe = FindPipe(held_[p].pipe);
            if (pipe != nullptr && pipe->type == UsbdPipeTypeBulk) {
                t = p;
                break;
            }
        }
        // Going straight into the read is right only when nothing is queued, or these bytes would
        // overtake older ones.
        if (t == nullptr || !bulkIn_.empty()) {
            // Behind data already waiting, or with no read to take it: it waits in order.
            bulkIn_.push_back(data);
            ServeParked(&done);
        } else {
            Held& h = held_[t];
            auto& r = t->Urb()->UrbBulkOrInterruptTransfer;
            const size_t n = std::min<size_t>(r.TransferBufferLength - h.partial, data.size());
            auto* buffer = static_cast<uint8_t*>(kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL));
            std::memcpy(buffer + h.partial, data.data(), n);
            h.partial += static_cast<uint32_t>(n);
            // A full buffer ends the read. Its URB length already equals the bytes received, so it
            // needs no change.
            if (h.partial == r.TransferBufferLength) {
                Release(t, &done, USBD_STATUS_SUCCESS);
            }
            // `h` may be gone by now, since a remainder exists only if the read filled up and was
            // released.
            if (n < data.size()) {
                bulkIn_.push_front(Bytes(data.begin() + static_cast<std::ptrdiff_t>(n), data.end()));
                ServeParked(&done);
            }
        }
    }
    CompleteAll(done);
}

// Fails the reads waiting for data on one endpoint. Transfers held by a Hang fault are not parked
// and stay as they are.
void Function::FailParked(uint8_t endpointAddress, USBD_STATUS status)
{
    std::vector<Completion> done;
    {
        std::lock_guard<Lock> lock(mutex_);
        std::vector<Transfer*> failing;
        for (const std::deque<Transfer*>& list : parked_) {
            for (Transfer* t : list) {
                const Pipe* pipe = FindPipe(held_.find(t)->second.pipe);
                if (pipe != nullptr && pipe->endpoint == endpointAddress) {
                    failing.push_back(t);
                }
            }
        }
        // Done in a second pass, because Release edits the list that the first one walks.
        for (Transfer* t : failing) {
            Release(t, &done, status);
        }
    }
    CompleteAll(done);
}

size_t Function::ParkedOn(uint8_t endpointAddress) const
{
    std::lock_guard<Lock> lock(mutex_);
    size_t n = 0;
    for (const std::deque<Transfer*>& list : parked_) {
        for (Transfer* t : list) {
            auto it = held_.find(t);
            // A parked read whose pipe has been closed is not counted, as it no longer belongs to
            // an endpoint.
            auto pipe = it == held_.end() ? pipes_.end() : pipes_.find(it->second.pipe);
            if (pipe != pipes_.end() && pipe->second.endpoint == endpointAddress) {
                ++n;
            }
        }
    }
    return n;
}

// Hands over everything collected and leaves the store empty. The bytes are joined, so the borders
// between transfers are found only in BulkOutTransfers.
Bytes Function::TakeBulkOut()
{
    std::lock_guard<Lock> lock(mutex_);
    Bytes out;
    out.swap(bulkOut_);
    return out;
}

// Counts bytes, not packets; NotificationsQueued counts whole notifications.
size_t Function::BulkInQueued() const
{
    std::lock_guard<Lock> lock(mutex_);
    size_t n = 0;
    for (const auto& b : bulkIn_) {
        n += b.size();
    }
    return n;
}

size_t Function::NotificationsQueued() const
{
    std::lock_guard<Lock> lock(mutex_);
    return notifications_.size();
}

// Runs without the lock on an entry marked busy. A Short fault lowers `limit`, so a 64-byte write
// with limit 10 delivers and reports 10 and still succeeds.
void Function::RunBulkOut(Transfer* t, HeldMap::iterator held, uint32_t limit)
{
    auto& r = t->Urb()->UrbBulkOrInterruptTransfer;
    const size_t n = std::min<size_t>(r.TransferBufferLength, limit);
    OnBulkOut(static_cast<const uint8_t*>(kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL)), n);
    r.TransferBufferLength = static_cast<ULONG>(n);
    {
        std::lock_guard<Lock> lock(mutex_);
        bulkOutTransfers_.push_back(static_cast<uint32_t>(n));
        // Dropped before the completion, which may submit the same transfer again and must not
        // find its old entry.
        Drop(held);
    }
    t->Complete(USBD_STATUS_SUCCESS);
}

std::vector<uint32_t> Function::BulkOutTransfers() const
{
    std::lock_guard<Lock> lock(mutex_);
    return bulkOutTransfers_;
}

void Function::OnBulkOut(const uint8_t* data, size_t length)
{
    std::lock_guard<Lock> lock(mutex_);
    bulkOut_.insert(bulkOut_.end(), data, data + length);
}

// The data pointer leads straight into the transfer's buffer, with no copy, so an answer written
// there reaches the caller. It must not be kept past the completion.
Function::ControlRequest Function::ControlRequestOf(Transfer* t)
{
    auto& r = t->Urb()->UrbControlVendorClassRequest;
    ControlRequest request{};
    request.requestType = RequestType(r);
    request.request = r.Request;
    request.value = r.Value;
    request.index = r.Index;
    request.data = static_cast<uint8_t*>(kelo::usb::TransferAddress(r.TransferBuffer, r.TransferBufferMDL));
    request.length = r.TransferBufferLength;
    return request;
}

// A control transfer's length field has 16 bits, hence the 0xFFFF bound; it also lets the log
// store the length without loss.
bool Function::ValidControl(const ControlRequest& request)
{
    return request.length <= 0xFFFF && (request.length == 0 || request.data != nullptr);
}

void Function::LogControlLocked(const ControlRequest& request)
{
    ControlRecord record{request.requestType, request.request, request.value, request.index,
                         static_cast<uint16_t>(request.length), {}};
    // Only data sent to the device is logged, as the buffer of a read has not been filled yet.
    if ((request.requestType & 0x80) == 0 && request.length != 0) {
        record.data.assign(request.data, request.data + request.length);
    }
    controlLog_.push_back(std::move(record));
}

void Function::RunControl(Transfer* t, HeldMap::iterator held, uint32_t limit, ControlRequest request, bool valid)
{
    auto& r = t->Urb()->UrbControlVendorClassRequest;
    const bool in = (request.requestType & 0x80) != 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint32_t transferred = 0;
    if (!valid) {
        status = USBD_STATUS_INVALID_PARAMETER;
    } else {
        if (in) {
            // The handler sees the reduced length, so it can tell how much to write.
            request.length = std::min(request.length, limit);
        }
        status = OnControl(request, &transferred);
        // A read reports what the handler wrote, capped: with limit 10 and a handler that says 18,
        // it is 10. A successful write counts as taken in full.
        transferred = in ? std::min(transferred, request.length) : (USBD_SUCCESS(status) ? request.length : 0);
    }
    r.TransferBufferLength = USBD_SUCCESS(status) ? transferred : 0;
    {
        std::lock_guard<Lock> lock(mutex_);
        Drop(held);
    }
    t->Complete(status);
}

// Refuses every request with a stall and no data.
USBD_STATUS Function::OnControl(const ControlRequest& request, uint32_t* transferred)
{
    *transferred = 0;
    return USBD_STATUS_STALL_PID;
}

std::vector<ControlRecord> Function::ControlLog() const
{
    std::lock_guard<Lock> lock(mutex_);
    return controlLog_;
}

void Function::ClearControlLog()
{
    std::lock_guard<Lock> lock(mutex_);
    controlLog_.clear();
}

bool Function::Configured() const
{
    std::lock_guard<Lock> lock(mutex_);
    return configurationHandle_ != nullptr;
}

Bytes Function::DeviceDescriptor() const
{
    std::lock_guard<Lock> lock(mutex_);
    return deviceDescriptor_;
}

std::vector<Function::SelectedInterface> Function::SelectedInterfaces() const
{
    std::lock_guard<Lock> lock(mutex_);
    return selected_;
}

bool Function::RemoteWakeupEnabled() const
{
    std::lock_guard<Lock> lock(mutex_);
    return remoteWakeup_;
}

void Function::SetRemoteWakeupEnabled(bool enabled)
{
    std::lock_guard<Lock> lock(mutex_);
    remoteWakeup_ = enabled;
}

bool Function::EndpointStalled(uint8_t endpointAddress) const
{
    std::lock_guard<Lock> lock(mutex_);
    for (const auto& p : pipes_) {
        if (p.second.endpoint == endpointAddress) {
            return p.second.stalled;
        }
    }
    // An address without an open pipe reads as not stalled.
    return false;
}

// Counts everything unfinished: queued, parked, hanging and in the middle of an answer.
size_t Function::HeldTransfers() const
{
    std::lock_guard<Lock> lock(mutex_);
    return held_.size();
}

size_t Function::DelayedAnswers() const
{
    std::lock_guard<Lock> lock(mutex_);
    size_t n = 0;
    for (const auto& h : held_) {
        // Counts answers still queued because of a delay. Once one starts to run its action is
        // zero, and it drops out even if the read is then parked.
        n += h.second.action != 0 && h.second.delayed ? 1 : 0;
    }
    return n;
}

bool Function::Gone() const
{
    std::lock_guard<Lock> lock(mutex_);
    return gone_;
}

} // namespace kelo::sim
