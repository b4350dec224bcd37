// A fake of the network driver's USB transport for tests and demonstrations: the internal device object,
// its dispatch table and the transport's driver-wide services, with the device played by the test.
#include "fake_transport.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "mp_adapter.h"

// Stands in for the USB transport below the miniport, with the test playing the device. Requests
// enter through HVUSB_CallDevice, go by the device's own table to a dispatch routine and usually
// wait on a queue until a test call, a responder or a packet peer supplies the result. Finished
// requests pass through CompleteLater to one global list, which DrainDeferred empties in order at
// DISPATCH_LEVEL. A global mutex guards the device list and the queues. Device states outlive
// their device objects until Reset, so a test can still read what was recorded.
HVUSB_DRIVER_BLOCK gHvusbDriver;

namespace kelo::fake_transport {
namespace {

// Everything the fake knows about one device: the behaviour a test has set, the requests now
// waiting and the record of past traffic. The global list owns it, and the device extension holds
// a plain pointer to it.
struct DeviceState {
    PDEVICE_OBJECT device = nullptr;
    // Set once the device object is deleted. The entry stays in the list, so its device pointer
    // must no longer be followed.
    bool deleted = false;
    // While false, device controls, reads and writes are refused with STATUS_DELETE_PENDING. PnP
    // requests are still accepted.
    bool started = true;
    // Is reported through HVUSB_IsDeviceGone and nothing else: it does not stop queued or new
    // requests by itself.
    bool gone = false;
    NTSTATUS sendStatus = STATUS_SUCCESS;
    bool holdSends = false;
    // Zero means no failure. Any other value completes each new control read at once with that
    // status, without queuing it.
    NTSTATUS readFailure = 0;
    // Answer to the register and deregister control codes while no forward device is set.
    NTSTATUS forwardStatus = STATUS_SUCCESS;
    ULONG_PTR forwardInformation = 0;
    PDEVICE_OBJECT forwardDevice = nullptr;   // the lower device that serves them instead, when set
    Responder responder;
    std::function<void()> readQueued;
    std::function<void()> controlLineCleared;
    std::function<void()> closing;
    std::function<void()> ipOnlyHeaderSet;
    std::deque<PIRP> controlReads;
    std::deque<PIRP> dataReads;
    std::deque<PIRP> heldSends;
    // Every control frame, recorded on arrival even when its send is held or will fail.
    std::vector<Frame> sent;
    std::vector<Frame> writes;
    // Can be switched off for long traffic runs so that the writes record stops growing. The peer
    // still gets the packets.
    bool recordWrites = true;
    bool holdWrites = false;
    NTSTATUS writeStatus = STATUS_SUCCESS;
    std::deque<PIRP> heldWrites;
    PacketPeer peer;
    std::deque<Frame> inbound;       // packets for the host waiting for a data read
    bool ipOnly = false;             // bulk-in packets get the Ethernet header below
    UCHAR ipOnlyHeader[14] = {};
    std::vector<UCHAR> pnp;
    int closes = 0;
};

// A request completion the transport hands to its own context: the completion DPC, at DISPATCH_LEVEL.
struct Deferred {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

// State shared by all devices. The main mutex is recursive because locked functions call StateOf,
// which locks it again. The completion list has its own lock, so finishing a request never needs
// the main one.
struct Global {
    std::recursive_mutex mutex;
    std::vector<std::unique_ptr<DeviceState>> devices;
    bool failNextCreate = false;
    std::function<void(PDEVICE_OBJECT)> createHook;
    Counters counters;
    // The dispatch entries as they stood before the power hook was laid. The hook calls the saved
    // power entry.
    PDRIVER_DISPATCH savedMajor[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::mutex deferredMutex;
    std::deque<Deferred> deferred;
    std::recursive_mutex drainMutex;    // one drainer at a time keeps the completions in order
    KDPC completionDpc;
    bool dpcReady = false;
};

// Builds the shared state on first use, so callers do not depend on the order in which globals are
// initialised.
Global& G()
{
    static Global g;
    return g;
}

// Extension of the fake's device object. Requests are dispatched by this table and not by the
// driver object's entries, and a null slot means the function is not implemented.
typedef struct _FAKE_EXTENSION {
    PMP_ADAPTER Adapter;
    PDRIVER_DISPATCH Table[IRP_MJ_MAXIMUM_FUNCTION + 1];
    DeviceState* State;
} FAKE_EXTENSION;

DeviceState* StateOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    // Searches newest first because entries of deleted devices stay in the list and a new device
    // object may get the same address. The latest entry is then the live one.
    for (auto it = G().devices.rbegin(); it != G().devices.rend(); ++it) {
        if ((*it)->device == device) {
            return it->get();
        }
    }
    return nullptr;
}

// The state of a device a request was dispatched to: its extension holds it, no search needed.
DeviceState* DispatchedState(PDEVICE_OBJECT device) { return ((FAKE_EXTENSION*)device->DeviceExtension)->State; }

// Completes at once in the caller's context: refusals in the dispatch routine and cancellations.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs the completions handed over so far, oldest first, at DISPATCH_LEVEL.
void DrainDeferred()
{
    // Held across the whole run so that two drainers cannot interleave completions. It is
    // recursive because a completion routine may close the device, which drains again on the same
    // thread.
    std::lock_guard<std::recursive_mutex> drain(G().drainMutex);
    for (;;) {
        Deferred next;
        {
            // The list lock covers just the removal. Completing under it would deadlock as soon as
            // the completion routine sent a request that called CompleteLater, because this mutex
            // is not recursive.
            std::lock_guard<std::mutex> lock(G().deferredMutex);
            if (G().deferred.empty()) {
                return;
            }
            next = G().deferred.front();
            G().deferred.pop_front();
        }
        KIRQL old;
        // Completion routines then run at the level they would see from a real DPC, so code that
        // needs a lower level shows up in tests.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Complete(next.irp, next.status, next.information);
        KeLowerIrql(old);
    }
}

VOID CompletionDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2) { DrainDeferred(); }

// A queued request the device has finished: completed later, from the transport's own context at
// DISPATCH_LEVEL, in the order finished. The DPC is queued for the first of a run only: a drainer takes
// every completion handed over until it finds none left.
void CompleteLater(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    bool first;
    {
        std::lock_guard<std::mutex> lock(G().deferredMutex);
        if (!G().dpcReady) {
            KeInitializeDpc(&G().completionDpc, CompletionDpc, nullptr);
            G().dpcReady = true;
        }
        // Must be read before the push. With the list empty, this completion starts a run and
        // needs the DPC; with others waiting, the run already under way will reach it.
        first = G().deferred.empty();
        G().deferred.push_back({irp, status, information});
    }
    // Queued after the list lock is released, since a DPC that runs at once would take the same
    // lock in DrainDeferred.
    if (first) {
        KeInsertQueueDpc(&G().completionDpc, nullptr, nullptr);
    }
}

void CancelQueued(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held and must release it at the level
    // saved in the request. This comes before the mutex is taken, so the two locks are never
    // nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DeviceState* state = StateOf(device);
    bool found = false;
    if (state != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        // The request does not say which queue it is on, so all four are searched.
        for (auto* queue : {&state->controlReads, &state->dataReads, &state->heldSends, &state->heldWrites}) {
            auto it = std::find(queue->begin(), queue->end(), irp);
            if (it != queue->end()) {
                queue->erase(it);
                found = true;
            }
        }
    }
    // Completed here just when this routine took it off a queue, and after the mutex is released,
    // because completion can run the owner's code, which may send a new request.
    if (found) {
        Complete(irp, STATUS_CANCELLED, 0);
    }
}

// Queues with a cancel routine; a request cancelled before its routine was set completes at once. The
// request is not touched once it is on the queue: a delivery may complete it, and its owner send it again,
// at once.
NTSTATUS Queue(DeviceState* state, std::deque<PIRP>* queue, PIRP irp)
{
    // Marked before it can be seen on the queue, since another thread may complete it from then
    // on. Having marked it, the function must return STATUS_PENDING on each path, the cancelled
    // one included.
    IoMarkIrpPending(irp);
    bool cancelled = false;
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        // The routine is set before the Cancel flag is tested. In the other order, a cancel
        // arriving between the two would find no routine and the request would wait on the queue
        // unnoticed.
        IoSetCancelRoutine(irp, CancelQueued);
        // A cancel that took the routine already waits for this lock and must find the request queued.
        cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (!cancelled) {
            queue->push_back(irp);
        }
    }
    if (cancelled) {
        Complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

// The oldest queued request that is not being cancelled, taken off its queue.
PIRP TakeOldest(std::deque<PIRP>* queue)
{
    // Null means either that the queue is empty or that its head is being cancelled. Callers treat
    // both as nothing to take, and a request behind such a head waits for a later call.
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    while (!queue->empty()) {
        PIRP irp = queue->front();
        queue->pop_front();
        // Whoever clears the cancel routine owns the request. A non-null result means no cancel
        // can start on it any more, so the caller may complete it.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            return irp;
        }
        // Its cancel routine runs and completes it; give it back so that routine finds it.
        queue->push_front(irp);
        return nullptr;
    }
    return nullptr;
}

// Declared here because PumpInbound and the loopback control need them before their definitions.
// The default arguments belong to these first declarations and are not repeated below.
bool DeliverRaw(DeviceState* s, const Frame& framed, ULONG_PTR* information = nullptr, NTSTATUS status = STATUS_SUCCESS);
bool DeliverTo(DeviceState* s, const Frame& packet, ULONG_PTR* information = nullptr);

// Hands waiting inbound packets to queued data reads, oldest first.
void PumpInbound(DeviceState* state)
{
    for (;;) {
        Frame packet;
        {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            // Needs both a packet and a read, so it is run after either side gains one: from
            // DispatchRead, DispatchWrite and QueueInbound.
            if (state->inbound.empty() || state->dataReads.empty()) {
                return;
            }
            packet = std::move(state->inbound.front());
            state->inbound.pop_front();
        }
        // Delivery fails when the head read is being cancelled. The packet goes back to the front,
        // so it is still the next one delivered. A read whose buffer is too small counts as
        // delivered and uses the packet up.
        if (!DeliverTo(state, packet)) {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            state->inbound.push_front(std::move(packet));
            return;
        }
    }
}

NTSTATUS SendControl(DeviceState* state, PIRP irp, ULONG length)
{
    const uint8_t* data = (const uint8_t*)irp->AssociatedIrp.SystemBuffer;
    // A copy, because the send may be completed and its buffer released before the responder looks
    // at the frame.
    Frame frame(data, data + length);
    Responder responder;
    bool hold;
    NTSTATUS sendStatus;
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        state->sent.push_back(frame);
        responder = state->responder;
        sendStatus = state->sendStatus;
        // A new send also waits while older ones are still held, even after holding is switched
        // off. With two held, a third joins behind them and cannot overtake.
        hold = state->holdSends || !state->heldSends.empty();
    }
    // A held send can be cancelled, as a send waiting in the real transport can; the others complete from
    // the transport's own DPC.
    if (hold) {
        Queue(state, &state->heldSends, irp);
    } else {
        IoMarkIrpPending(irp);
        CompleteLater(irp, sendStatus, 0);
    }
    // Called without the mutex and after the send was handed on, so the responder may deliver a
    // response or change settings. It runs for held and failing sends too.
    if (responder) {
        responder(state->device, frame);
    }
    return STATUS_PENDING;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceState* state = DispatchedState(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (state == nullptr || !state->started) {
        return Complete(irp, STATUS_DELETE_PENDING, 0);
    }
    switch (code) {
    case IOCTL_HVDEV_SEND_CONTROL:
        return SendControl(state, irp, stack->Parameters.DeviceIoControl.InputBufferLength);
    case IOCTL_HVDEV_READ_CONTROL:
        if (state->readFailure != 0) {
            return Complete(irp, state->readFailure, 0);
        }
    {
        // The read is on the queue before the hook runs, so a hook that delivers a response finds
        // it. The request itself is not touched afterwards, as it may already be complete.
        NTSTATUS status = Queue(state, &state->controlReads, irp);
        std::function<void()> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            hook = state->readQueued;
        }
        if (hook) {
            hook();
        }
        return status;
    }
    case IOCTL_HVDEV_LOOPBACK_DATA_PKT: {
        const uint8_t* data = (const uint8_t*)irp->AssociatedIrp.SystemBuffer;
        // The packet length comes from OutputBufferLength. The frame goes raw to the oldest data
        // read, without the IP-only header, because it already has its final form. With no read
        // waiting the packet is dropped, and the control request still succeeds.
        DeliverRaw(state, Frame(data, data + stack->Parameters.DeviceIoControl.OutputBufferLength));
        IoMarkIrpPending(irp);
        CompleteLater(irp, STATUS_SUCCESS, 0);
        return STATUS_PENDING;
    }
    case IOCTL_HVDEV_REGISTER_CONTROL_DEVICE:
    case IOCTL_HVDEV_DEREGISTER_CONTROL_DEVICE:
        if (state->forwardDevice != nullptr) {
            // Skipping the stack location lets the lower device see the same control code and
            // lengths. No completion routine may be set on this path, since this level gives up
            // its location.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(state->forwardDevice, irp);
        }
        return Complete(irp, state->forwardStatus, state->forwardInformation);
    default:
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceState* state = DispatchedState(device);
    if (state == nullptr || !state->started) {
        return Complete(irp, STATUS_DELETE_PENDING, 0);
    }
    // The read is queued first and matched with waiting packets afterwards, so it takes its turn
    // behind older reads. Even when a packet is ready, the result is pending and the completion
    // comes later.
    NTSTATUS status = Queue(state, &state->dataReads, irp);
    PumpInbound(state);
    return status;
}

// Writes go to the device's peer, whose answers wait for data reads; a held write stays pending.
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceState* state = DispatchedState(device);
    if (state == nullptr || !state->started) {
        return Complete(irp, STATUS_DELETE_PENDING, 0);
    }
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // An empty write succeeds at once: it is not recorded, not held and never reaches the peer.
    if (length == 0) {
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    const uint8_t* data = (const uint8_t*)irp->AssociatedIrp.SystemBuffer;
    // Copied before the request is handed on, because recording and the peer use the data after
    // the write may have completed.
    Frame packet(data, data + length);
    PacketPeer peer;
    bool hold;
    NTSTATUS status;
    IoMarkIrpPending(irp);
    {
        // Settings are read together under the lock, so one write sees a consistent set even if
        // the test changes them meanwhile.
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        if (state->recordWrites) {
            state->writes.push_back(packet);
        }
        peer = state->peer;
        status = state->writeStatus;
        hold = state->holdWrites;
    }
    if (hold) {
        Queue(state, &state->heldWrites, irp);    // cancellable, as the transport's write queue
    } else {
        // A successful write reports its full length, 60 for a 60-byte packet, and a failed one
        // reports 0.
        CompleteLater(irp, status, NT_SUCCESS(status) ? length : 0);
    }
    // The peer runs outside the mutex and sees the packet whatever becomes of the write, held or
    // failed. Its answers join the end of the inbound queue in the order returned.
    if (peer) {
        for (Frame& answer : peer(packet)) {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            state->inbound.push_back(std::move(answer));
        }
        PumpInbound(state);
    }
    return STATUS_PENDING;
}

void FlushQueues(DeviceState* state);

// A surprise removal ends the device's I/O: what it held completes cancelled.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceState* state = DispatchedState(device);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (state != nullptr) {
        {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            // Each minor code is kept in arrival order, so a test can check the sequence of PnP
            // requests. All of them are answered with success.
            state->pnp.push_back(minor);
        }
        if (minor == IRP_MN_SURPRISE_REMOVAL) {
            FlushQueues(state);
        }
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Ends all waiting I/O before a device closes or goes: reads, held sends and held writes complete
// as cancelled, and the completions have run when it returns. Inbound packets are left where they
// are.
void FlushQueues(DeviceState* state)
{
    for (;;) {
        PIRP irp = TakeOldest(&state->controlReads);
        if (irp == nullptr) {
            irp = TakeOldest(&state->dataReads);
        }
        if (irp == nullptr) {
            break;
        }
        CompleteLater(irp, STATUS_CANCELLED, 0);
    }
    // The count is left at its default in both calls, and each stops early when its queue has
    // nothing more to take.
    CompleteHeldSends(state->device, STATUS_CANCELLED);
    CompleteHeldWrites(state->device, STATUS_CANCELLED);
    DrainDeferred();
    // Nothing is left for the DPC: it is not left queued behind a device that goes.
    if (G().dpcReady) {
        KeRemoveQueueDpc(&G().completionDpc);
    }
    // A completion handed over between the first drain and the removal may have queued the DPC
    // that was just removed. This second drain picks it up, otherwise it would stay in the list
    // without a DPC to run it.
    DrainDeferred();
}

} // namespace

// ---- test side
void Reset()
{
    // Destroys the device states, to which extensions hold plain pointers. Devices must therefore
    // have finished their I/O and be closed or deleted before this is called.
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    G().devices.clear();
    G().failNextCreate = false;
    G().createHook = {};
    G().counters = Counters{};
}

// Works once: HVUSB_CreateDevice clears the flag when it returns NULL, and the next creation goes
// ahead.
void FailNextCreate() { G().failNextCreate = true; }

// The hook runs inside HVUSB_CreateDevice with the mutex held, once for each device created, until
// it is replaced or Reset clears it.
void SetCreateHook(std::function<void(PDEVICE_OBJECT)> hook)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    G().createHook = std::move(hook);
}

// In order of creation, including devices already deleted, whose pointers serve as keys for the
// record and must not be dereferenced.
std::vector<PDEVICE_OBJECT> Devices()
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    std::vector<PDEVICE_OBJECT> all;
    for (auto& d : G().devices) {
        all.push_back(d->device);
    }
    return all;
}

// Looks at the newest entry alone: if that one is deleted the result is null, even when an older
// device still exists.
PDEVICE_OBJECT LastDevice()
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    return G().devices.empty() || G().devices.back()->deleted ? nullptr : G().devices.back()->device;
}

void SetStarted(PDEVICE_OBJECT device, bool started)
{
    if (DeviceState* s = StateOf(device)) {
        s->started = started;
    }
}

void SetDeviceGone(PDEVICE_OBJECT device, bool gone)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->gone = gone;
    }
}

void SetSendStatus(PDEVICE_OBJECT device, NTSTATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->sendStatus = status;
    }
}

// Switching this off does not release sends already held. They wait for CompleteHeldSends, and new
// sends line up behind them until that queue is empty.
void HoldSends(PDEVICE_OBJECT device, bool hold)
{
    if (DeviceState* s = StateOf(device)) {
        s->holdSends = hold;
    }
}

size_t HeldSends(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->heldSends.size() : 0;
}

// Completes up to count sends, oldest first, and stops early when none is left or the head is
// being cancelled.
void CompleteHeldSends(PDEVICE_OBJECT device, NTSTATUS status, size_t count)
{
    DeviceState* s = StateOf(device);
    for (size_t i = 0; s != nullptr && i < count; i++) {
        PIRP irp = TakeOldest(&s->heldSends);
        if (irp == nullptr) {
            return;
        }
        CompleteLater(irp, status, 0);
    }
}

// DispatchWrite looks at this flag alone. After it is switched off, new writes complete in the
// normal way while those already held still wait for CompleteHeldWrites.
void HoldWrites(PDEVICE_OBJECT device, bool hold)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->holdWrites = hold;
    }
}

size_t HeldWrites(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->heldWrites.size() : 0;
}

void CompleteHeldWrites(PDEVICE_OBJECT device, NTSTATUS status, size_t count)
{
    DeviceState* s = StateOf(device);
    for (size_t i = 0; s != nullptr && i < count; i++) {
        PIRP irp = TakeOldest(&s->heldWrites);
        if (irp == nullptr) {
            return;
        }
        // The length is read from the stack location before the request is handed over, because
        // afterwards its owner may reuse it.
        CompleteLater(irp, status,
                      NT_SUCCESS(status) ? IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length : 0);
    }
}

void SetWriteStatus(PDEVICE_OBJECT device, NTSTATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->writeStatus = status;
    }
}

void RecordWrites(PDEVICE_OBJECT device, bool on)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->recordWrites = on;
    }
}

void SetPacketPeer(PDEVICE_OBJECT device, PacketPeer peer)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->peer = std::move(peer);
    }
}

// The packet waits when no data read is pending, whereas DeliverPacket returns false in that case
// and keeps nothing.
void QueueInbound(PDEVICE_OBJECT device, const Frame& packet)
{
    DeviceState* s = StateOf(device);
    if (s == nullptr) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        s->inbound.push_back(packet);
    }
    // Runs after the lock scope has ended, since delivery takes its own locks and should not hold
    // the mutex longer than needed.
    PumpInbound(s);
}

size_t WaitingPackets(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->inbound.size() : 0;
}

void FailReadsAtOnce(PDEVICE_OBJECT device, NTSTATUS status)
{
    if (DeviceState* s = StateOf(device)) {
        s->readFailure = status;
    }
}

void SetResponder(PDEVICE_OBJECT device, Responder responder)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->responder = std::move(responder);
    }
}

void SetControlReadQueued(PDEVICE_OBJECT device, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->readQueued = std::move(hook);
    }
}

void SetControlLineCleared(PDEVICE_OBJECT device, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->controlLineCleared = std::move(hook);
    }
}

void SetClosing(PDEVICE_OBJECT device, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->closing = std::move(hook);
    }
}

void SetIpOnlyHeaderSet(PDEVICE_OBJECT device, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->ipOnlyHeaderSet = std::move(hook);
    }
}

void SetForwardReply(PDEVICE_OBJECT device, NTSTATUS status, ULONG_PTR information)
{
    if (DeviceState* s = StateOf(device)) {
        s->forwardStatus = status;
        s->forwardInformation = information;
    }
}

void SetForwardDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT lower)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (DeviceState* s = StateOf(device)) {
        s->forwardDevice = lower;
    }
}

size_t PendingControlReads(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->controlReads.size() : 0;
}

// Completes the oldest control read with a response. When status or information is given it
// replaces the computed value, so a test can report a length or status that does not match the
// data copied.
bool DeliverResponse(PDEVICE_OBJECT device, const Frame& response, ULONG_PTR* information, const NTSTATUS* status)
{
    DeviceState* s = StateOf(device);
    // An oversized response is refused before a read is taken, so the read stays queued for the
    // next call.
    if (s == nullptr || response.size() > HVUSB_MAX_CONTROL_RESPONSE) {
        return false;
    }
    PIRP irp = TakeOldest(&s->controlReads);
    if (irp == nullptr) {
        return false;
    }
    ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // A response longer than the buffer is cut: 100 bytes into a 64-byte buffer copy 64, report 64
    // and complete with STATUS_BUFFER_TOO_SMALL.
    size_t copied = std::min<size_t>(capacity, response.size());
    if (copied > 0) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, response.data(), copied);
    }
    NTSTATUS completion = copied < response.size() ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
    CompleteLater(irp, status != nullptr ? *status : completion, information != nullptr ? *information : copied);
    return true;
}

std::vector<Frame> SentFrames(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->sent : std::vector<Frame>{};
}

size_t PendingDataReads(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->dataReads.size() : 0;
}

// In IP-only mode every bulk-in packet gets the prepared Ethernet header, its EtherType chosen by the
// packet's own IP version (a dual-stack connection carries both).
namespace {
bool IpOnly(DeviceState* s)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    return s->ipOnly;
}

// Copies the prepared 14 bytes under the lock, since HVUSB_SetIpOnlyHeader can rewrite them, and
// puts the packet behind them.
Frame WithIpOnlyHeader(DeviceState* s, const Frame& packet)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    Frame framed(s->ipOnlyHeader, s->ipOnlyHeader + 14);
    // The top four bits of an IP packet hold its version: 0x45 gives 4 and EtherType 0800, 0x60
    // gives 6 and 86DD. An empty packet or another version keeps the prepared EtherType.
    if (!packet.empty() && (packet[0] >> 4) == 4) {
        framed[12] = 0x08;
        framed[13] = 0x00;
    } else if (!packet.empty() && (packet[0] >> 4) == 6) {
        framed[12] = 0x86;
        framed[13] = 0xDD;
    }
    framed.insert(framed.end(), packet.begin(), packet.end());
    return framed;
}

// Completes the oldest data read with the frame exactly as given (a looped-back packet).
bool DeliverRaw(DeviceState* s, const Frame& framed, ULONG_PTR* information, NTSTATUS status)
{
    PIRP irp = TakeOldest(&s->dataReads);
    if (irp == nullptr) {
        return false;
    }
    ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // The limit applies to the frame with any added header, so a 1500-byte IP packet needs room
    // for 1514. A smaller buffer ends the read with an error, and true is returned because a read
    // was used.
    if (framed.size() > capacity) {
        CompleteLater(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return true;
    }
    std::memcpy(irp->AssociatedIrp.SystemBuffer, framed.data(), framed.size());
    CompleteLater(irp, status, information != nullptr ? *information : framed.size());
    return true;
}
} // namespace

namespace {
// Adds the Ethernet header when the device is in IP-only mode and otherwise passes the packet on
// unchanged.
bool DeliverTo(DeviceState* s, const Frame& packet, ULONG_PTR* information)
{
    return IpOnly(s) ? DeliverRaw(s, WithIpOnlyHeader(s, packet), information) : DeliverRaw(s, packet, information);
}
} // namespace

bool DeliverPacket(PDEVICE_OBJECT device, const Frame& packet, ULONG_PTR* information)
{
    DeviceState* s = StateOf(device);
    return s != nullptr && DeliverTo(s, packet, information);
}

// Hands over the data together with a status of the test's choice, so a read can end in failure
// although its buffer was filled.
bool DeliverPacketWithStatus(PDEVICE_OBJECT device, const Frame& packet, NTSTATUS status)
{
    DeviceState* s = StateOf(device);
    return s != nullptr && DeliverRaw(s, IpOnly(s) ? WithIpOnlyHeader(s, packet) : packet, nullptr, status);
}

std::vector<Frame> Writes(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->writes : std::vector<Frame>{};
}

std::vector<UCHAR> PnpMinors(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->pnp : std::vector<UCHAR>{};
}

// Returns a copy, so later events do not change a value the test has already taken.
Counters GlobalCounters()
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    return G().counters;
}

int CloseCalls(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    DeviceState* s = StateOf(device);
    return s != nullptr ? s->closes : 0;
}

} // namespace kelo::fake_transport

using namespace kelo::fake_transport;

// ---- the transport's interface
NTSTATUS HVUSB_CallDevice(PDEVICE_OBJECT device, PIRP irp)
{
    // Takes the step IoCallDriver would take: the caller's prepared next location becomes the
    // current one before the dispatch routine reads it.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device == NULL) {
        // A request must not be completed with a cancel routine still set, so any leftover routine
        // is cleared on these two refusal paths.
        IoSetCancelRoutine(irp, NULL);
        return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    }
    stack->DeviceObject = device;
    FAKE_EXTENSION* extension = (FAKE_EXTENSION*)device->DeviceExtension;
    // The lookup goes to the device's own table because the driver object's entries belong to
    // NDIS, which installed them.
    PDRIVER_DISPATCH entry = extension->Table[stack->MajorFunction];
    if (entry == NULL) {
        IoSetCancelRoutine(irp, NULL);
        return Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
    }
    return entry(device, irp);
}

void HVUSB_InitNotificationSlots(void)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    G().counters.notificationSlotsInit++;
}

static PMP_ADAPTER MappedAdapter(PDEVICE_OBJECT fdo);

// The system state a set-power names reaches the adapter before NDIS sees the request, as the real
// transport's hook passes it on.
NTSTATUS HVUSB_PowerDispatchHook(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Device power states also arrive as set-power requests, so the type is checked before the
    // state is read as a system state.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState) {
        PMP_ADAPTER adapter = MappedAdapter(device);
        // A device without a mapping has no adapter to tell. The request still goes on to the
        // saved entry.
        if (adapter != NULL) {
            MPNoteSystemPower(adapter, (ULONG)stack->Parameters.Power.State.SystemState);
        }
    }
    PDRIVER_DISPATCH saved = G().savedMajor[IRP_MJ_POWER];
    if (saved != NULL) {
        return saved(device, irp);
    }
    return Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
}

// Has to run after NDIS has filled the driver object, because it saves those entries. Run it once
// per load: a second run would save the hook as its own target, and the hook would call itself.
void HVUSB_HookPowerDispatch(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        G().savedMajor[i] = driverObject->MajorFunction[i];
    }
    if (driverObject->MajorFunction[IRP_MJ_POWER] != NULL) {
        driverObject->MajorFunction[IRP_MJ_POWER] = HVUSB_PowerDispatchHook;
        G().counters.powerHooked++;
    }
}

void HVUSB_UnloadLayer(PDRIVER_OBJECT driverObject)
{
    if (gServicePath.Buffer != NULL) {
        ExFreePoolWithTag(gServicePath.Buffer, MP_TAG_GENERAL);
    }
    // Zeroed even when nothing was allocated, so a repeated unload or a later load does not see a
    // freed pointer.
    RtlZeroMemory(&gServicePath, sizeof(gServicePath));
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    G().counters.unloadLayer++;
}

// Links a functional device object to its adapter in the driver-wide map. gMp.AdapterLock guards
// the list, and HVUSB_RemoveAdapterMapping frees the nodes.
typedef struct _FAKE_MAP_NODE {
    LIST_ENTRY Link;
    PDEVICE_OBJECT Fdo;
    PMP_ADAPTER Adapter;
} FAKE_MAP_NODE;

#define FAKE_TAG_MAP KELO_POOL_TAG("HMAP")

void HVUSB_AddAdapterMapping(PDEVICE_OBJECT fdo, PMP_ADAPTER adapter)
{
    FAKE_MAP_NODE* node = (FAKE_MAP_NODE*)ExAllocatePoolWithTag(NonPagedPool, sizeof(FAKE_MAP_NODE), FAKE_TAG_MAP);
    // Without memory the mapping is left out silently. Lookups for this device then return NULL,
    // and the power hook skips the note to the adapter.
    if (node == NULL) {
        return;
    }
    node->Fdo = fdo;
    node->Adapter = adapter;
    NdisAcquireSpinLock(&gMp.AdapterLock);
    InsertTailList(&gMp.AdapterMap, &node->Link);
    NdisReleaseSpinLock(&gMp.AdapterLock);
}

static PMP_ADAPTER MappedAdapter(PDEVICE_OBJECT fdo)
{
    PMP_ADAPTER found = NULL;
    // The list head and its lock may be used once this flag is set. The acquire read makes sure
    // that their initialisation is visible when the flag is.
    if (!ReadUCharAcquire(&gMp.AdapterMapReady)) {
        return NULL;
    }
    NdisAcquireSpinLock(&gMp.AdapterLock);
    for (PLIST_ENTRY e = gMp.AdapterMap.Flink; e != &gMp.AdapterMap && found == NULL; e = e->Flink) {
        FAKE_MAP_NODE* node = CONTAINING_RECORD(e, FAKE_MAP_NODE, Link);
        if (node->Fdo == fdo) {
            found = node->Adapter;
        }
    }
    NdisReleaseSpinLock(&gMp.AdapterLock);
    // The pointer is returned after the lock is released and carries no reference, so the caller
    // relies on the adapter staying alive while it uses it.
    return found;
}

// Removes the mappings of one device, or every mapping when fdo is NULL.
void HVUSB_RemoveAdapterMapping(PDEVICE_OBJECT fdo)
{
    LIST_ENTRY removed;
    InitializeListHead(&removed);
    if (!ReadUCharAcquire(&gMp.AdapterMapReady)) {
        return;
    }
    NdisAcquireSpinLock(&gMp.AdapterLock);
    for (PLIST_ENTRY e = gMp.AdapterMap.Flink; e != &gMp.AdapterMap;) {
        FAKE_MAP_NODE* node = CONTAINING_RECORD(e, FAKE_MAP_NODE, Link);
        // Steps on before the node is unlinked, because RemoveEntryList and the insertion below
        // change its links.
        e = e->Flink;
        if (fdo == NULL || node->Fdo == fdo) {
            RemoveEntryList(&node->Link);
            // Removed nodes gather on a local list so that the pool is called after the spin lock
            // is released.
            InsertTailList(&removed, &node->Link);
        }
    }
    NdisReleaseSpinLock(&gMp.AdapterLock);
    while (!IsListEmpty(&removed)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&removed), FAKE_MAP_NODE, Link), FAKE_TAG_MAP);
    }
}

PDEVICE_OBJECT HVUSB_CreateDevice(PMP_ADAPTER adapter, PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo,
                                  PDEVICE_OBJECT fdo, PDEVICE_OBJECT nextLower, ULONG reserved,
                                  const char* adapterName)
{
    PDEVICE_OBJECT device = NULL;
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        if (G().failNextCreate) {
            G().failNextCreate = false;
            return NULL;
        }
    }
    // The extension comes back zeroed, so every table slot not filled below is NULL and
    // HVUSB_CallDevice refuses it.
    if (!NT_SUCCESS(IoCreateDevice(driverObject, sizeof(FAKE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) {
        return NULL;
    }
    // A driver that creates a device outside its entry routine has to clear this flag itself,
    // otherwise the I/O manager lets nothing attach or open it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    FAKE_EXTENSION* extension = (FAKE_EXTENSION*)device->DeviceExtension;
    extension->Adapter = adapter;
    extension->Table[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    extension->Table[IRP_MJ_READ] = DispatchRead;
    extension->Table[IRP_MJ_WRITE] = DispatchWrite;
    extension->Table[IRP_MJ_PNP] = DispatchPnp;
    auto state = std::make_unique<DeviceState>();
    state->device = device;
    // Taken before the unique pointer moves into the global list. The move does not relocate the
    // state, so this pointer stays valid until Reset.
    extension->State = state.get();
    std::lock_guard<std::recursive_mutex> lock(G().mutex);
    if (adapterName != NULL) {
        RtlStringCbCopyA(gHvusbDriver.DeviceName, sizeof(gHvusbDriver.DeviceName), adapterName);
    }
    G().devices.push_back(std::move(state));
    // Called after the state is listed, so the hook can already use the test functions on the new
    // device. They lock the mutex again on the same thread, which it allows.
    if (G().createHook) {
        G().createHook(device);
    }
    return device;
}

void HVUSB_DeleteDevice(PDEVICE_OBJECT device)
{
    if (device == NULL) {
        return;
    }
    DeviceState* state = StateOf(device);
    if (state != NULL) {
        // The queues are emptied before the device object is released, because the completions
        // still refer to requests sent to it. The state remains, marked deleted.
        FlushQueues(state);
        state->deleted = true;
    }
    IoDeleteDevice(device);
}

NTSTATUS HVUSB_CloseDevice(PDEVICE_OBJECT device)
{
    DeviceState* state = StateOf(device);
    if (state != NULL) {
        std::function<void()> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(G().mutex);
            state->closes++;
            G().counters.close++;
            // The hook is copied under the lock, called without it and run before the flush, so a
            // test can act while requests are still waiting. Closing does not clear started.
            hook = state->closing;
        }
        if (hook) {
            hook();
        }
        FlushQueues(state);
    }
    return STATUS_SUCCESS;
}

NTSTATUS HVUSB_ClearControlLineState(PDEVICE_OBJECT device)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        G().counters.clearControlLine++;
        // The call is counted even when the device is unknown; the hook needs a device state.
        if (DeviceState* s = StateOf(device)) {
            hook = s->controlLineCleared;
        }
    }
    if (hook) {
        hook();
    }
    return STATUS_SUCCESS;
}

BOOLEAN HVUSB_IsDeviceGone(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(kelo::fake_transport::G().mutex);
    kelo::fake_transport::DeviceState* state = kelo::fake_transport::StateOf(device);
    return (BOOLEAN)(state != nullptr && state->gone);
}
// 0xFF is the answer when there is no device, since 0 is a valid interface number.
UCHAR HVUSB_GetInterfaceNumber(PDEVICE_OBJECT device) { return device != NULL ? 0 : 0xFF; }
NTSTATUS HVUSB_SetDevicePowerState(PDEVICE_OBJECT device, ULONG state)
{
    if (device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    FAKE_EXTENSION* extension = (FAKE_EXTENSION*)device->DeviceExtension;
    // The fake has no power transition to wait for, so the adapter is told of the new state within
    // the call.
    MPPowerStateNotify(extension->Adapter, state);
    return STATUS_SUCCESS;
}
void HVUSB_NotifyDevicePower(PHVNET_DEVICE_EXTENSION extension, ULONG state) {}
void HVUSB_StopForDevicePowerDown(PHVNET_DEVICE_EXTENSION extension, ULONG state) {}
void HVUSB_SetIpOnlyHeader(PDEVICE_OBJECT device)
{
    DeviceState* state = StateOf(device);
    if (device == NULL || state == nullptr) {
        return;
    }
    PMP_ADAPTER adapter = ((FAKE_EXTENSION*)device->DeviceExtension)->Adapter;
    std::function<void()> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(G().mutex);
        // The mode is for raw IP adapters that present Ethernet to NDIS. With NDIS 6.20 and the
        // wireless WAN medium, packets go up as plain IP and need no header.
        state->ipOnly = adapter->RawIp && !(gMp.Ndis620 && adapter->Medium == NdisMediumWirelessWan);
        // Received frames are addressed to the host, so the adapter's own address is the
        // destination in bytes 0 to 5 and the peer's is the source in bytes 6 to 11.
        std::memcpy(state->ipOnlyHeader, adapter->CurrentAddress, 6);
        std::memcpy(state->ipOnlyHeader + 6, adapter->PeerAddress, 6);
        // IPv6 is chosen just when no IPv4 address is known and IPv6 has been reported; with
        // neither, IPv4 stands. WithIpOnlyHeader still corrects the type for each packet it
        // recognises.
        bool ipv4 = adapter->Ipv4Address != 0 || !adapter->Ipv6Reported;
        state->ipOnlyHeader[12] = ipv4 ? 0x08 : 0x86;
        state->ipOnlyHeader[13] = ipv4 ? 0x00 : 0xDD;
        hook = state->ipOnlyHeaderSet;
    }
    if (hook) {
        hook();
    }
}
void HVUSB_PauseReads(PDEVICE_OBJECT device, BOOLEAN connected) {}
NTSTATUS HVUSB_PurgeWrites(PDEVICE_OBJECT device) { return STATUS_SUCCESS; }
// Reports failure each time and writes nothing, so callers take the path for a configuration that
// cannot be written.
NTSTATUS HVUSB_WriteConfigString(NDIS_HANDLE configuration, ULONG nameIndex, const char* text, ULONG type)
{
    return STATUS_UNSUCCESSFUL;
}
