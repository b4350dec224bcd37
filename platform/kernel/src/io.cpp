// IRPs: allocation, stack locations, IoCallDriver, completion with completion routines, cancellation under the
// cancel spin lock, the stand-in-built requests, MDLs, and the IRP checks of the verifier.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

using kelo::kernel::Check;
using kelo::kernel::detail::FinalCompletion;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

// One IoCallDriver still inside its dispatch routine: whether the location it dispatched was marked pending
// when the request was completed (a pass-down with a skipped location shares the location, so calls chain).
struct CallFrame {
    // Links the frames of one stack location, innermost first. Frames live on the stacks of the
    // calling threads, so IofCallDriver must unlink its own before it returns.
    CallFrame* outer = nullptr;
    // Set by IofCompleteRequest when it unwinds the location while the dispatch routine is still
    // running. After that the location's contents no longer tell anything about this call.
    bool completed = false;
    // Saved at completion, because IofCompleteRequest clears the Control byte straight after. If
    // the request was not completed yet, IofCallDriver reads the mark itself when the dispatch
    // routine returns.
    bool markedPending = false;
    bool passedDownPending = false; // it passed the request down and the lower driver returned STATUS_PENDING
};

// The checks' own state for one IRP, kept apart from the IRP so that a driver's writes, the memset
// of IoReuseIrp and the completed-IRP fill leave it intact. It stays readable while the freed IRP
// is in quarantine.
struct IrpPriv {
    struct Location;
    IrpPriv(Location* locations, int n) : loc{locations, static_cast<size_t>(n)} {}
    // 0 while a driver owns the request, 1 once it is being or has been completed. It goes back to
    // 0 before a completion routine runs and in IoReuseIrp; exchanging in a 1 and finding a 1
    // there is a double completion.
    std::atomic<int> completions{0};
    // Lets IofCompleteRequest see that a completion routine freed the IRP, without reading the
    // IRP, which is overwritten by then.
    bool freed = false;
    // True from SetFinalCompletion until IofCompleteRequest takes the callback out. An IRP that
    // passes its top location without it has nobody to finish it, and that is reported.
    bool hasFinal = false;
    FinalCompletion final;
    struct Location {
        PDEVICE_OBJECT device = nullptr; // device the stack location was dispatched to (until unwound)
        bool returned = false;           // ... and whose dispatch routine has returned (the driver holds it)
        bool returnedPending = false;    // ... with STATUS_PENDING: its completion must find the location marked
        UCHAR major = 0;
        UCHAR minor = 0;
        CallFrame* frame = nullptr;      // innermost IoCallDriver of the location still in its dispatch routine
    };
    // The IRP's locations, in the IRP's own allocation (the stand-in makes one IRP per transfer).
    struct Locations {
        // Indexed by CurrentLocation - 1: index 0 is the lowest driver's location and count - 1
        // the top one.
        Location* first;
        size_t count;
        size_t size() const { return count; }
        Location& operator[](size_t i) { return first[i]; }
        Location* begin() { return first; }
        Location* end() { return first + count; }
    } loc;
    // A query or set-power: every driver it reaches starts the next power IRP once, a set-power goes down to
    // the bus driver, and a system set-power never fails.
    struct Power {
        // Set at the first dispatch as a query or set-power; the rules are checked at the final
        // completion only if it is set.
        bool tracked = false;
        UCHAR minor = 0;
        POWER_STATE_TYPE type = SystemPowerState;
        // Counts IoCallDriver calls, so a driver reached through a skipped location counts as
        // well.
        int dispatches = 0;
        int starts = 0;
        bool reachedPdo = false;
    } power;
};

// Just before each IRP, in the same allocation: its record, so that an IRP operation finds it without the
// table. The check word holds the IRP's address mixed with a constant while the IRP is live; it is cleared
// when the IRP is freed, and an unknown address almost never has it, so both go on to the table's verdict.
struct IrpHeader {
    // Stored with release and loaded with acquire, so a thread that sees a matching word also sees
    // the priv pointer written before it.
    std::atomic<uintptr_t> check{0};
    IrpPriv* priv = nullptr;
};
static_assert(sizeof(IrpHeader) % alignof(std::max_align_t) == 0, "the IRP after the header keeps its alignment");
// Mixing in the address means that a check word copied along with a block's bytes to another
// address does not match there.
constexpr uintptr_t kIrpCheck = 0x4B656C6F49727021ull;

// Plain pointer arithmetic, meaningful only for an IRP from AllocateIrpInternal. The header is
// also the start of the heap block, so this is the pointer that has to go to free.
IrpHeader* HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(irp) - 1; }
// Rounds up to a multiple of alignment: 13 with alignment 8 gives (13 + 7) / 8 * 8 = 16, and 16
// stays 16.
constexpr size_t AlignUp(size_t n, size_t alignment) { return (n + alignment - 1) / alignment * alignment; }
uintptr_t CheckOf(PIRP irp) { return reinterpret_cast<uintptr_t>(irp) ^ kIrpCheck; }

// This lock and the tables below are allocated once and not deleted, so no static destructor takes
// them away from a thread still running at process exit.
kelo::kernel::detail::StandInLock& gIrpLock = *new kelo::kernel::detail::StandInLock; // a leaf: nothing is taken inside it
// Live IRPs, completed ones included until they are freed.
std::unordered_map<PIRP, IrpPriv*>& gIrps = *new std::unordered_map<PIRP, IrpPriv*>;
// IRPs in quarantine. Their blocks are still allocated, so the allocator cannot hand out the same
// address and a late use can be told from an unknown pointer.
std::unordered_map<PIRP, IrpPriv*>& gFreed = *new std::unordered_map<PIRP, IrpPriv*>;
// The order of freeing, oldest at the front; it decides which block is given back next.
std::deque<PIRP>& gQuarantine = *new std::deque<PIRP>;
// MDLs not yet freed, by address, so that IoFreeMdl can refuse an unknown or already freed one
// without reading it.
std::unordered_set<PMDL>& gMdls = *new std::unordered_set<PMDL>;
constexpr size_t kQuarantine = 4096;
KSPIN_LOCK gCancelLock = 0;
constexpr ULONG kMdlMagic = KELO_POOL_TAG("IoMd");

// The stack locations follow the IRP directly in memory, lowest driver first. Stack(irp) + n is
// therefore one past the top one, the position of an IRP not yet sent.
PIO_STACK_LOCATION Stack(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }
// Completion on another thread may clear Control with an atomic store at the same time, so the
// read is atomic too. Relaxed is enough, as only this byte's value is wanted.
UCHAR ControlOf(PIO_STACK_LOCATION stack) { return __atomic_load_n(&stack->Control, __ATOMIC_RELAXED); }

// The table's verdict on an IRP whose check word does not match: kept out of line, so that every IRP operation
// pays only for the check word.
[[gnu::noinline]] IrpPriv* LookupInTable(PIRP irp, const char* use)
{
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        auto it = gIrps.find(irp);
        // Reached for a live IRP whose check word was overwritten: the table still knows it, so
        // the operation goes on.
        if (it != gIrps.end()) {
            return it->second;
        }
        if (gFreed.count(irp) != 0) {
            // Jumping out of the block releases the lock first, so that Report runs without it.
            goto freed;
        }
    }
    Report(Check::IrpUseAfterFree, Format("%s of %p, which is not an IRP of the stand-in", use, (void*)irp), 0, irp);
    return nullptr;
freed:
    Report(Check::IrpUseAfterFree, Format("%s of the IRP %p after it was freed", use, (void*)irp), 0, irp);
    return nullptr;
}

// Gives the IRP's record, or null after a report, in which case the caller must give up without
// touching the IRP. A null IRP skips the header read and ends in the table's report of an unknown
// IRP.
inline IrpPriv* Lookup(PIRP irp, const char* use)
{
    if (irp != nullptr && HeaderOf(irp)->check.load(std::memory_order_acquire) == CheckOf(irp)) {
        return HeaderOf(irp)->priv;
    }
    return LookupInTable(irp, use);
}

// A dispatch routine returns STATUS_PENDING exactly when it marked the request pending.
void CheckPendingContract(PIRP irp, PDEVICE_OBJECT device, UCHAR major, UCHAR minor, NTSTATUS status, bool markedPending)
{
    // The mark arrives as an argument and only the IRP's address is printed, because the request
    // may already be completed and overwritten when this runs.
    if (status == STATUS_PENDING && !markedPending) {
        Report(Check::PendingContract,
               Format("dispatch routine of major 0x%x minor 0x%x on device %p returned STATUS_PENDING for IRP %p "
                      "without IoMarkIrpPending",
                      major, minor, (void*)device, (void*)irp),
               0, irp);
    } else if (status != STATUS_PENDING && markedPending) {
        Report(Check::PendingContract,
               Format("dispatch routine of major 0x%x minor 0x%x on device %p marked IRP %p pending and returned "
                      "0x%08x",
                      major, minor, (void*)device, (void*)irp, (unsigned)status),
               0, irp);
    }
}

// A location whose dispatch routine returned STATUS_PENDING completed without the pending mark: the platform's
// I/O manager then leaves the final completion to a dispatch return that has already happened, and the caller
// waits for ever. Reported loudly; the stand-in still finishes the request, so that no test hangs.
[[gnu::noinline, gnu::cold]] void ReportLostMark(PIRP irp, PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                                 const char* when)
{
    Report(Check::PendingMarkLost,
           Format("IRP %p (major 0x%x minor 0x%x) at device %p returned STATUS_PENDING and completed %s without its "
                  "pending mark: a completion routine returned without STATUS_MORE_PROCESSING_REQUIRED and without "
                  "IoMarkIrpPending while PendingReturned was set (on the platform the caller is never woken)",
                  (void*)irp, major, minor, (void*)device, when),
           0, irp);
}

// Used by IofCallDriver in place of the driver's own dispatch routine. The status is returned as a
// constant, since the IRP may be freed once IoCompleteRequest has run.
NTSTATUS DeletedDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
}

// The dispatch routine for a major function above the table's range or without an entry, and for a
// device without a driver object. Like the one above, it completes the request before it returns.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

namespace kelo::kernel::detail {

PMDL AllocateMdlInternal(PVOID va, ULONG length)
{
    auto* mdl = new MDL{};
    mdl->Size = sizeof(MDL);
    mdl->Magic = kMdlMagic;
    // StartVa takes the whole address and ByteOffset stays 0, so the two together give the
    // buffer's address without any page rounding.
    mdl->StartVa = va;
    mdl->ByteOffset = 0;
    mdl->ByteCount = length;
    // The buffer is reachable at its own address, so the system mapping is that same address and
    // no pages are mapped.
    mdl->MappedSystemVa = va;
    mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
    std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
    gMdls.insert(mdl);
    return mdl;
}

// Makes an IRP that is live but not sent, with no final completion. The caller owns it until
// FreeIrpInternal or IoFreeIrp; requests that finish by themselves need SetFinalCompletion as
// well.
PIRP AllocateIrpInternal(CCHAR stackSize)
{
    // An IRP has at least one location: sizes of 0 and below are taken as 1.
    const int n = stackSize < 1 ? 1 : stackSize;
    const size_t size = sizeof(IRP) + static_cast<size_t>(n) * sizeof(IO_STACK_LOCATION);
    // One block: the header, the IRP and its stack locations, then the IRP's record and its locations.
    const size_t privAt = AlignUp(sizeof(IrpHeader) + size, alignof(IrpPriv));
    const size_t locationsAt = AlignUp(privAt + sizeof(IrpPriv), alignof(IrpPriv::Location));
    const size_t total = locationsAt + static_cast<size_t>(n) * sizeof(IrpPriv::Location);
    // The IRP and its stack locations get no constructor call, so the zeroed block is what makes
    // their pointers null and their flags clear.
    auto* block = static_cast<unsigned char*>(std::calloc(1, total));
    // The check word starts at 0, so the IRP does not count as live until the store at the end.
    auto* header = new (block) IrpHeader;
    auto* irp = reinterpret_cast<PIRP>(header + 1);
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = static_cast<CHAR>(n);
    // One above the top. With n = 3 it starts at 4, and the first IoCallDriver moves it to 3,
    // which is index 2.
    irp->CurrentLocation = static_cast<CHAR>(n + 1);
    irp->Tail.Overlay.CurrentStackLocation = Stack(irp) + n;
    irp->RequestorMode = KernelMode;
    auto* locations = reinterpret_cast<IrpPriv::Location*>(block + locationsAt);
    for (int i = 0; i < n; i++) {
        new (&locations[i]) IrpPriv::Location;
    }
    auto* priv = new (block + privAt) IrpPriv(locations, n);
    header->priv = priv;
    std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
    // Table entry and check word are set under one hold of the lock, so no holder of the lock sees
    // one without the other.
    gIrps[irp] = priv;
    header->check.store(CheckOf(irp), std::memory_order_release);
    return irp;
}

constexpr unsigned char kSystemBufferGuardFill = 0xFD;

// Type and Size stay (the IRP is still told by them); Cancel and CancelRoutine keep their values (no cancel
// routine, as completion requires): a client's IoCancelIrp racing the completion touches them, finding nothing to
// call.
void FillCompletedIrp(PIRP irp)
{
    auto* bytes = reinterpret_cast<unsigned char*>(irp);
    const size_t start = offsetof(IRP, Size) + sizeof(irp->Size);
    const size_t cancel = offsetof(IRP, Cancel);
    const size_t afterCancel = cancel + sizeof(irp->Cancel);
    const size_t routine = offsetof(IRP, CancelRoutine);
    const size_t afterRoutine = routine + sizeof(irp->CancelRoutine);
    // The fill covers the stack locations too, since a driver may read its parameters there after
    // completion. It stops before the IRP's record, which later checks still need.
    const size_t end = sizeof(IRP) + HeaderOf(irp)->priv->loc.size() * sizeof(IO_STACK_LOCATION);
    // Three ranges leave out Cancel and CancelRoutine. They depend on the members lying in the
    // order Size, Cancel, CancelRoutine; in another order the subtractions would wrap around to
    // huge lengths.
    std::memset(bytes + start, kCompletedIrpFill, cancel - start);
    std::memset(bytes + afterCancel, kCompletedIrpFill, routine - afterCancel);
    std::memset(bytes + afterRoutine, kCompletedIrpFill, end - afterRoutine);
}

// The guard begins at byte `length`, directly behind the usable part, so the buffer must have been
// allocated with kSystemBufferGuard extra bytes.
void FillSystemBufferGuard(void* buffer, size_t length)
{
    std::memset(static_cast<unsigned char*>(buffer) + length, kSystemBufferGuardFill, kSystemBufferGuard);
}

// The caller gives the buffer back with std::free. A length of 0 still yields a block, made up of
// the guard alone.
void* AllocateSystemBuffer(size_t length, bool zero)
{
    void* buffer = zero ? std::calloc(1, length + kSystemBufferGuard) : std::malloc(length + kSystemBufferGuard);
    FillSystemBufferGuard(buffer, length);
    return buffer;
}

// `length` must be the one given to AllocateSystemBuffer, or the comparison looks at the wrong
// bytes. A request without a system buffer passes null.
void CheckSystemBufferGuard(const void* buffer, size_t length, PIRP irp)
{
    if (buffer == nullptr) {
        return;
    }
    const auto* guard = static_cast<const unsigned char*>(buffer) + length;
    for (size_t i = 0; i < kSystemBufferGuard; i++) {
        if (guard[i] != kSystemBufferGuardFill) {
            // Only the first changed byte is reported. For a 16-byte buffer, a write to offset 16
            // shows up as i = 0.
            Report(Check::BufferOverrun,
                   Format("IRP %p: its %zu-byte system buffer %p was written past its end (byte %zu behind it)",
                          (void*)irp, length, buffer, i),
                   0, irp);
            return;
        }
    }
}

// Attaches what has to happen once the last location is unwound. It must be called before the
// request is sent; an IRP that is not in the live table is ignored silently.
void SetFinalCompletion(PIRP irp, FinalCompletion final)
{
    std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
    auto it = gIrps.find(irp);
    if (it != gIrps.end()) {
        it->second->final = std::move(final);
        it->second->hasFinal = true;
    }
}

} // namespace kelo::kernel::detail

namespace {

// The IRP and its record an IRP's free pushed out of quarantine, given back once the table's lock is released.
struct Evicted {
    // Null when the quarantine had room, or when the IRP to free was not in the live table;
    // GiveBack then does nothing.
    PIRP irp = nullptr;
    IrpPriv* priv = nullptr;
};

// With gIrpLock held. A freed IRP stays in quarantine until kQuarantine later ones, filled like a completed one.
Evicted FreeIrpLocked(PIRP irp)
{
    Evicted evicted;
    auto it = gIrps.find(irp);
    if (it == gIrps.end()) {
        // A second free of the same IRP ends here without effect; IoFreeIrp has reported it
        // through Lookup before.
        return evicted;
    }
    it->second->freed = true;
    // The word is cleared before the contents are overwritten, so a Lookup that starts later goes
    // to the table and finds the IRP among the freed ones.
    HeaderOf(irp)->check.store(0, std::memory_order_release);
    kelo::kernel::detail::FillCompletedIrp(irp);
    gFreed.insert(gIrps.extract(it)); // the table's node moves, nothing is allocated
    gQuarantine.push_back(irp);
    // The new IRP is pushed first, so the 4097th free makes the size 4097 and pushes out the
    // oldest one, leaving 4096.
    if (gQuarantine.size() > kQuarantine) {
        evicted.irp = gQuarantine.front();
        gQuarantine.pop_front();
        auto f = gFreed.find(evicted.irp);
        if (f != gFreed.end()) {
            evicted.priv = f->second;
            gFreed.erase(f);
        }
    }
    return evicted;
}

// Without the lock, since every IRP operation of every thread takes it.
void GiveBack(const Evicted& evicted)
{
    if (evicted.irp != nullptr) {
        if (evicted.priv != nullptr) {
            // The record lies inside the block freed below, so it is destroyed first; that
            // releases what a final completion still held.
            evicted.priv->~IrpPriv(); // its locations need no destruction
        }
        std::free(HeaderOf(evicted.irp));
    }
}

} // namespace

namespace kelo::kernel::detail {

// Frees without asking whether the request is pending. The final completions use it, and IoFreeIrp
// does once it has reported a pending IRP.
void FreeIrpInternal(PIRP irp)
{
    Evicted evicted;
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        evicted = FreeIrpLocked(irp);
    }
    GiveBack(evicted);
}

void CheckIrpsAtDelete(PDEVICE_OBJECT device)
{
    // The texts are collected under the lock and reported after it is released.
    std::vector<std::string> reports;
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        for (auto& [irp, priv] : gIrps) {
            // A request being completed, or completed already, is no longer held by a driver.
            if (priv->completions.load() != 0) {
                continue;
            }
            for (size_t i = 0; i < priv->loc.size(); i++) {
                // `returned` is true only once the dispatch routine has returned, so a device
                // deleted from inside its own dispatch routine is not blamed for that request.
                // Remove-device is left out because deleting the device is part of handling it.
                if (priv->loc[i].device == device && priv->loc[i].returned &&
                    !(priv->loc[i].major == IRP_MJ_PNP && priv->loc[i].minor == IRP_MN_REMOVE_DEVICE)) {
                    reports.push_back(Format("IRP %p (major 0x%x minor 0x%x) still pending at device %p when it is deleted",
                                             (void*)irp, priv->loc[i].major, priv->loc[i].minor, (void*)device));
                    // One report per IRP, even if several of its locations name the device.
                    break;
                }
            }
        }
    }
    for (auto& r : reports) {
        Report(Check::IrpPendingAtDelete, r, 0, device);
    }
}

void ResetIrps()
{
    std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
    for (auto& entry : gIrps) {
        // IRPs of earlier tests are forgotten, not freed: a later use of one is reported as of an unknown IRP.
        HeaderOf(entry.first)->check.store(0, std::memory_order_release);
        Bury(HeaderOf(entry.first)); // its record is in the same block
    }
    // gFreed and the quarantine are left alone, so an IRP freed in an earlier test and still held
    // there is reported as used after its free.
    gIrps.clear();
}

} // namespace kelo::kernel::detail

using kelo::kernel::detail::AllocateIrpInternal;
using kelo::kernel::detail::AllocateMdlInternal;
using kelo::kernel::detail::FreeIrpInternal;
using kelo::kernel::detail::SetFinalCompletion;

// The IRP gets no final completion: the allocator's own completion routine has to stop the
// unwinding and free it. ChargeQuota has no effect.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("IoIr"))) {
        return nullptr;
    }
    return AllocateIrpInternal(StackSize);
}

VOID IoFreeIrp(PIRP Irp)
{
    IrpPriv* priv = Lookup(Irp, "IoFreeIrp");
    if (priv == nullptr) {
        return;
    }
    // The check and the free under one hold of the table's lock; a request still pending is reported first,
    // outside the lock, and freed after.
    PDEVICE_OBJECT pendingAt = nullptr;
    Evicted evicted;
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        for (size_t i = 0; i < priv->loc.size(); i++) {
            // A device is recorded from dispatch until the location is unwound. An allocator may
            // thus free its IRP in its own completion routine: every location was unwound before
            // that routine was called.
            if (priv->loc[i].device != nullptr && priv->completions.load() == 0) {
                pendingAt = priv->loc[i].device;
                break;
            }
        }
        if (pendingAt == nullptr) {
            evicted = FreeIrpLocked(Irp);
        }
    }
    if (pendingAt != nullptr) {
        Report(Check::IrpUseAfterFree,
               Format("IoFreeIrp of the IRP %p while it is pending at device %p", (void*)Irp, (void*)pendingAt), 0, Irp);
        FreeIrpInternal(Irp);
        return;
    }
    GiveBack(evicted);
}

// Gives the value AllocateIrpInternal stores in Size for stack sizes from 1 up. The header and the
// record around the IRP are not counted.
USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpPriv* priv = Lookup(Irp, "IoReuseIrp");
    if (priv == nullptr) {
        return;
    }
    // These three survive the reuse, so they are saved before the memset wipes them.
    const CHAR n = Irp->StackCount;
    const USHORT size = Irp->Size;
    const UCHAR flags = Irp->AllocationFlags;
    // Size spans the IRP and its stack locations but neither the header before nor the record
    // behind, so the IRP stays live and known.
    std::memset(Irp, 0, size);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = size;
    Irp->StackCount = n;
    Irp->AllocationFlags = flags;
    Irp->CurrentLocation = static_cast<CHAR>(n + 1);
    Irp->Tail.Overlay.CurrentStackLocation = Stack(Irp) + n;
    Irp->IoStatus.Status = Iostatus;
    std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
    priv->completions = 0;
    priv->power = IrpPriv::Power{};
    // The frame lists are not reset, since each frame belongs to an IoCallDriver call that removes
    // it on its own return.
    for (auto& location : priv->loc) {
        location.device = nullptr;
        location.returned = false;
        location.returnedPending = false;
    }
}

// DeviceObject is not used, and the call has no failure path: it sets the routine on the next
// stack location just as the plain form does.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

// Moves the IRP one location down, records who has it, runs the dispatch routine and then judges
// its return. The early refusals neither complete the IRP nor move its location, so the caller
// still holds it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IrpPriv* priv = Lookup(Irp, "IoCallDriver");
    if (priv == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceObject == nullptr) {
        Report(Check::Other, Format("IoCallDriver of IRP %p to a NULL device", (void*)Irp), 0, Irp);
        return STATUS_INVALID_PARAMETER;
    }
    // Sending down is allowed again inside a completion routine, because IofCompleteRequest sets
    // the count back to 0 before it calls one.
    if (priv->completions.load() != 0) {
        Report(Check::IrpCompletedSentDown,
               Format("IoCallDriver of IRP %p to device %p after it was completed (status 0x%08x)", (void*)Irp,
                      (void*)DeviceObject, (unsigned)Irp->IoStatus.Status),
               0, Irp);
        return STATUS_INVALID_PARAMETER;
    }
    // With StackCount 1 the IRP starts at location 2. The first call takes it to 1, and a second
    // one without a skip is refused here.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::IrpStackOverflow,
               Format("IoCallDriver of IRP %p to device %p with no stack location left (StackCount %d)", (void*)Irp,
                      (void*)DeviceObject, Irp->StackCount),
               0, Irp);
        return STATUS_INVALID_PARAMETER;
    }
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("IoCallDriver at IRQL %u", irql), 0, Irp);
    }
    // A deleted device still referenced gets requests (its driver fails them); freed memory gets none.
    const bool deviceDeleted = kelo::kernel::detail::DeviceDeleted(DeviceObject, "IoCallDriver", true);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // IoCancelIrp and IofCompleteRequest later take the device for cancel and completion routines
    // from this field.
    stack->DeviceObject = DeviceObject;
    // Copied now, because the reports after the dispatch may come when the stack location has
    // already been overwritten.
    const UCHAR major = stack->MajorFunction;
    const UCHAR minor = stack->MinorFunction;
    CallFrame frame;
    // A location passed down with its caller's pending mark (a skipped location) says nothing of this driver.
    const bool markedByCaller = (ControlOf(stack) & SL_PENDING_RETURNED) != 0;
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        const size_t index = static_cast<size_t>(Irp->CurrentLocation - 1);
        priv->loc[index].device = DeviceObject;
        // A skipped location is dispatched again for the next driver, so the previous driver's
        // state has to be cleared.
        priv->loc[index].returned = false;
        priv->loc[index].major = major;
        priv->loc[index].minor = stack->MinorFunction;
        if (major == IRP_MJ_POWER && (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)) {
            priv->power.tracked = true;
            priv->power.minor = minor;
            priv->power.type = stack->Parameters.Power.Type;
            priv->power.dispatches++;
            // Once true it stays true for this IRP. A deleted device does not count, and IsPdo is
            // not asked about it.
            priv->power.reachedPdo = priv->power.reachedPdo || (!deviceDeleted && kelo::kernel::detail::IsPdo(DeviceObject));
        }
        // Several drivers can share one location through skips; each call puts its frame in front
        // of the others, and completion then updates the whole chain.
        frame.outer = priv->loc[index].frame;
        priv->loc[index].frame = &frame;
    }
    PDRIVER_DISPATCH dispatch = nullptr;
    if (deviceDeleted) {
        dispatch = DeletedDeviceRequest; // its driver may be gone: the request fails here
    } else if (major <= IRP_MJ_MAXIMUM_FUNCTION && DeviceObject->DriverObject != nullptr) {
        dispatch = DeviceObject->DriverObject->MajorFunction[major];
    }
    if (dispatch == nullptr) {
        dispatch = InvalidDeviceRequest;
    }
    // Worked out before the dispatch, as CurrentLocation may have moved or been overwritten by the
    // time it returns.
    const size_t index = static_cast<size_t>(Irp->CurrentLocation - 1);
    // From here on the IRP may be completed, freed, or in use by another thread. What follows
    // relies on the record, the frame and the saved values, and looks at the IRP's state under the
    // lock.
    const NTSTATUS status = dispatch(DeviceObject, Irp);
    bool markedPending;
    {
        // Still at this device after its dispatch routine returned: the driver holds it (queued or pending).
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        // Three things must hold: the IRP is live, it has the same record, and the location still
        // names this device, so it was neither unwound nor passed on by a skip. The relaxed load
        // is enough because the word of a published IRP changes only under this lock.
        if (HeaderOf(Irp)->check.load(std::memory_order_relaxed) == CheckOf(Irp) && HeaderOf(Irp)->priv == priv &&
            priv->loc[index].device == DeviceObject) {
            priv->loc[index].returned = true;
            // Pending without a mark of its own is the contract's report below; passed down, the mark must come.
            priv->loc[index].returnedPending =
                status == STATUS_PENDING && !frame.completed && (frame.passedDownPending || markedByCaller);
        }
        // If the request was completed, IofCompleteRequest has already saved the mark in the frame
        // and cleared Control.
        if (!frame.completed) {
            frame.markedPending = (ControlOf(stack) & SL_PENDING_RETURNED) != 0;
        }
        markedPending = frame.markedPending;
        // Another thread may have passed the request down from this location meanwhile (a skipped location
        // dispatched again): this frame is then inside the chain, and leaving it there would leave a dead frame.
        for (CallFrame** link = &priv->loc[index].frame; *link != nullptr; link = &(*link)->outer) {
            // The frame can sit anywhere in the chain, so the walk keeps the address of the link
            // to change and needs no special case for the first one.
            if (*link == &frame) {
                *link = frame.outer;
                break;
            }
        }
        // Returning the lower driver's STATUS_PENDING needs no mark of one's own: completion carries it up.
        if (status == STATUS_PENDING) {
            // The outer frame is a driver that skipped its location, and so shares this one.
            if (frame.outer != nullptr) {
                frame.outer->passedDownPending = true;
            }
            // A driver that used a location of its own sits one index higher. With two locations,
            // the lower driver is index 0 and its caller's frame, if any, index 1; the top
            // location has none above it.
            if (index + 1 < priv->loc.size() && priv->loc[index + 1].frame != nullptr) {
                priv->loc[index + 1].frame->passedDownPending = true;
            }
        }
    }
    // Returning Irp->IoStatus.Status after IoCompleteRequest yields this value, once the IRP has
    // been filled.
    if (frame.completed && static_cast<ULONG>(status) == kelo::kernel::kCompletedIrpStatus) {
        Report(Check::IrpUsedAfterCompletion,
               Format("dispatch routine of major 0x%x minor 0x%x on device %p returned 0x%08x, the fill of a completed "
                      "IRP: it read IRP %p after the request was completed",
                      major, minor, (void*)DeviceObject, (unsigned)status, (void*)Irp),
               0, Irp);
    }
    // Only a mark the driver was itself responsible for is held against it: one already set by the
    // caller, or a STATUS_PENDING handed up from below, is excused. In those cases a request
    // completed without the mark is reported as lost here, and one completed later by
    // IofCompleteRequest through returnedPending.
    if (!markedByCaller && !(status == STATUS_PENDING && frame.passedDownPending)) {
        CheckPendingContract(Irp, DeviceObject, major, minor, status, markedPending);
    } else if (status == STATUS_PENDING && frame.completed && !markedPending) {
        ReportLostMark(Irp, DeviceObject, major, minor, "before its dispatch routine returned");
    }
    if (KeGetCurrentIrql() != irql) {
        Report(Check::IrqlRule,
               Format("dispatch routine of major 0x%x on device %p returned at IRQL %u, entered at %u", major,
                      (void*)DeviceObject, KeGetCurrentIrql(), irql));
    }
    return status;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
VOID PoStartNextPowerIrp(PIRP Irp)
{
    IrpPriv* priv = Lookup(Irp, "PoStartNextPowerIrp");
    if (priv != nullptr) {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        // Only counts; CheckPowerRules compares the total with the number of dispatches when the
        // request ends.
        priv->power.starts++;
    }
}

namespace {

// At the final completion of a query or set-power.
void CheckPowerRules(PIRP irp, const IrpPriv::Power& power)
{
    // Reads the IRP's status, so it has to run before the final completion frees the IRP.
    const char* what = power.minor == IRP_MN_SET_POWER ? "set-power" : "query-power";
    const char* type = power.type == SystemPowerState ? "system" : "device";
    // Too few calls are reported, extra ones are not: 3 dispatches with 2 starts is a violation, 3
    // with 4 is not.
    if (power.starts < power.dispatches) {
        Report(Check::PowerRule,
               Format("%s %s IRP %p completed (status 0x%08x) after %d drivers had it, with %d PoStartNextPowerIrp "
                      "calls",
                      type, what, (void*)irp, (unsigned)irp->IoStatus.Status, power.dispatches, power.starts),
               0, irp);
    }
    if (power.minor == IRP_MN_SET_POWER && !power.reachedPdo) {
        Report(Check::PowerRule,
               Format("%s set-power IRP %p completed (status 0x%08x) without reaching the bus driver", type, (void*)irp,
                      (unsigned)irp->IoStatus.Status),
               0, irp);
    }
    if (power.minor == IRP_MN_SET_POWER && power.type == SystemPowerState && !NT_SUCCESS(irp->IoStatus.Status)) {
        Report(Check::PowerRule,
               Format("system set-power IRP %p failed with 0x%08x: no driver may fail one", (void*)irp,
                      (unsigned)irp->IoStatus.Status),
               0, irp);
    }
}

} // namespace

// Walks the IRP up from its current location, calling completion routines on the way, and runs the
// final completion past the top. A routine may stop the walk; a later call then carries on from
// where it stopped.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IrpPriv* priv = Lookup(Irp, "IoCompleteRequest");
    if (priv == nullptr) {
        return;
    }
    // Of two threads completing at once, exactly one finds 0 and does the unwinding; the other
    // reports and leaves the IRP alone.
    if (priv->completions.exchange(1) != 0) {
        Report(Check::DoubleCompletion,
               Format("IRP %p completed twice (status 0x%08x, Information %lu)", (void*)Irp, (unsigned)Irp->IoStatus.Status,
                      (unsigned long)Irp->IoStatus.Information),
               0, Irp);
        return;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Report(Check::IrqlRule, Format("IoCompleteRequest at IRQL %u", KeGetCurrentIrql()), 0, Irp);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(Check::Other, Format("IRP %p completed with STATUS_PENDING", (void*)Irp), 0, Irp);
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        Report(Check::CancelRule, Format("IRP %p completed with its cancel routine still set", (void*)Irp), 0, Irp);
    }
    // With StackCount 3 and completion at location 1, the rounds handle 1, 2 and 3, and the loop
    // ends at 4. An IRP that was never sent skips the loop.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        bool lostMark = false;
        PDEVICE_OBJECT lostAt = nullptr;
        {
            std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
            const size_t index = static_cast<size_t>(Irp->CurrentLocation - 1);
            // Judged before Control is cleared below, and only for a driver that returned
            // STATUS_PENDING while the request was still open.
            lostMark = priv->loc[index].returnedPending && (ControlOf(stack) & SL_PENDING_RETURNED) == 0;
            lostAt = priv->loc[index].device;
            // Forgotten before the completion routine runs, so the routine may free the IRP, and
            // the device may be deleted, without this location counting as pending.
            priv->loc[index].device = nullptr;
            priv->loc[index].returned = false;
            priv->loc[index].returnedPending = false;
            // Each call sharing the location gets the result now, as its dispatch routine may
            // return after the IRP is gone.
            for (CallFrame* f = priv->loc[index].frame; f != nullptr; f = f->outer) {
                f->completed = true;
                f->markedPending = (ControlOf(stack) & SL_PENDING_RETURNED) != 0;
            }
        }
        if (lostMark) {
            ReportLostMark(Irp, lostAt, stack->MajorFunction, stack->MinorFunction, "after its dispatch routine returned");
        }
        // A copy, since the location is wiped before the routine is chosen and called.
        const UCHAR control = ControlOf(stack);
        Irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // Cleared so that a location used again for another send does not run this routine a
        // second time.
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        __atomic_store_n(&stack->Control, (UCHAR)0, __ATOMIC_RELAXED);
        // A completion routine is stored in the location below its driver's own. Stepping up first
        // makes the driver's own location the current one while its routine runs.
        IoSkipCurrentIrpStackLocation(Irp);
        const NTSTATUS status = Irp->IoStatus.Status;
        // One matching flag is enough. A cancelled request that still succeeded runs a routine set
        // only for cancel, and a failed one runs it for error or, with Cancel set, for cancel.
        const bool invoke = routine != nullptr &&
                            ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                             (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // Null for the routine of whoever allocated the IRP without a location of its own,
            // since nothing lies above the top.
            PDEVICE_OBJECT device =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            priv->completions = 0; // the routine's driver owns the IRP again
            const KIRQL irql = KeGetCurrentIrql();
            const NTSTATUS result = routine(device, Irp, context);
            if (KeGetCurrentIrql() != irql) {
                Report(Check::IrqlRule, Format("completion routine %p returned at IRQL %u, entered at %u", (void*)routine,
                                               KeGetCurrentIrql(), irql));
            }
            // The driver has the IRP back and may already have freed or resent it, so nothing of
            // it is touched here. Its next IoCompleteRequest resumes the walk.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
            // Reads the record, which outlives the free in quarantine; the IRP's own fields are
            // already overwritten.
            if (priv->freed) {
                Report(Check::IrpUseAfterFree,
                       Format("completion routine %p freed IRP %p and returned 0x%08x instead of "
                              "STATUS_MORE_PROCESSING_REQUIRED",
                              (void*)routine, (void*)Irp, (unsigned)result),
                       0, Irp);
                return;
            }
            // Claims the IRP again for the rest of the walk. A 1 found here means that it was
            // completed during the routine, and that other call has taken over.
            if (priv->completions.exchange(1) != 0) {
                Report(Check::DoubleCompletion,
                       Format("IRP %p completed again while its completion routine %p returned 0x%08x", (void*)Irp,
                              (void*)routine, (unsigned)result),
                       0, Irp);
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine called for this location, the pending mark is carried up here; a
            // routine that was called has to do it itself. The top location has none above it to
            // mark.
            IoMarkIrpPending(Irp);
        }
    }
    if (!priv->hasFinal) {
        Report(Check::Other,
               Format("IRP %p from IoAllocateIrp completed past its top stack location (its allocator's completion "
                      "routine must return STATUS_MORE_PROCESSING_REQUIRED)",
                      (void*)Irp),
               0, Irp);
        return;
    }
    FinalCompletion final;
    IrpPriv::Power power;
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        // Moved to a local so that the callback runs without the lock, which FreeIrpInternal
        // inside it takes, and does not depend on the IRP's record.
        final = std::move(priv->final);
        priv->hasFinal = false;
        power = priv->power;
    }
    if (power.tracked) {
        CheckPowerRules(Irp, power);
    }
    // Warnings are checked as well as successes, because the built requests copy data back for
    // both. With an output length of 512, Information 513 is reported and 512 is not.
    if (final.checkInformation && !NT_ERROR(Irp->IoStatus.Status) && Irp->IoStatus.Information > final.outputLength) {
        Report(Check::InformationOverflow,
               Format("IRP %p (major 0x%x) completed with Information %lu above the caller's %s length %u", (void*)Irp,
                      final.major, (unsigned long)Irp->IoStatus.Information,
                      final.major == IRP_MJ_READ ? "read" : "output", final.outputLength),
               0, Irp);
    }
    if (final.onFinal) {
        final.onFinal(Irp);
    }
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&gCancelLock, Irql); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&gCancelLock, Irql); }

// Returns TRUE only if a cancel routine was called. With FALSE the request is at most marked as
// cancelled, and its driver finds that out by looking at Cancel.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    if (Lookup(Irp, "IoCancelIrp") == nullptr) {
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken, so a driver that installs its routine too late to be called
    // can still see the flag afterwards.
    Irp->Cancel = TRUE;
    // Swapping in null takes the routine away from everyone else, so it is not called twice and a
    // driver that clears it later learns that cancellation has begun.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        Report(Check::CancelRule, Format("IRP %p has a cancel routine but no current stack location", (void*)Irp), 0, Irp);
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine has to release the cancel spin lock itself and needs this level to do so.
    Irp->CancelIrql = irql;
    // Called with the cancel spin lock held. The routine may complete the request, so the IRP's
    // contents are not read after it.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    if (kelo::kernel::detail::OwnsSpinLock(&gCancelLock)) {
        Report(Check::CancelRule, Format("cancel routine %p returned holding the cancel spin lock", (void*)routine), 0, Irp);
        // Released on the routine's behalf, so that the next user of the lock does not wait for
        // ever.
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------- built requests
namespace {

// Fills the next stack location, ready for the caller's IoCallDriver, and picks the buffer method
// from the device's flags. Only the synchronous form gets a final completion that copies back,
// cleans up and signals.
PIRP BuildFsd(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
              PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock, bool synchronous)
{
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("IoIr"))) {
        return nullptr;
    }
    PIRP irp = AllocateIrpInternal(DeviceObject->StackSize);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(MajorFunction);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    void* system = nullptr;
    PMDL mdl = nullptr;
    // For other major functions Buffer and Length do not reach the driver.
    const bool transfer = MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE;
    if (transfer) {
        stack->Parameters.Read.Length = Length;
        // Read and write parameters share one layout, so the Read member serves for both. A
        // missing offset means 0.
        stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
        // Buffered I/O is tested first, so it wins if a device has both flags; with neither, the
        // driver gets the caller's pointer as it is.
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            system = kelo::kernel::detail::AllocateSystemBuffer(Length, false);
            if (MajorFunction == IRP_MJ_WRITE && Length) {
                std::memcpy(system, Buffer, Length);
            }
            irp->AssociatedIrp.SystemBuffer = system;
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            mdl = AllocateMdlInternal(Buffer, Length);
            irp->MdlAddress = mdl;
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    // No final completion here: the caller's completion routine must clean up the buffers, free
    // the IRP and return STATUS_MORE_PROCESSING_REQUIRED.
    if (!synchronous) {
        return irp;
    }
    FinalCompletion final;
    final.major = static_cast<UCHAR>(MajorFunction);
    final.outputLength = Length;
    final.checkInformation = MajorFunction == IRP_MJ_READ;
    // Everything is captured by value because this function has returned long before completion.
    // The pointers are not copied deeply, so the caller's buffer, event and status block must last
    // until then.
    final.onFinal = [system, mdl, Buffer, Length, MajorFunction](PIRP done) {
        kelo::kernel::detail::CheckSystemBufferGuard(system, Length, done);
        if (system != nullptr && MajorFunction == IRP_MJ_READ && !NT_ERROR(done->IoStatus.Status)) {
            // Copies what the driver reported, but no more than fits: with Length 512, Information
            // 100 copies 100 bytes and 600 copies 512.
            std::memcpy(Buffer, system, std::min<ULONG_PTR>(done->IoStatus.Information, Length));
        }
        std::free(system);
        if (mdl != nullptr) {
            IoFreeMdl(mdl);
        }
        // Taken out of the IRP now, as FreeIrpInternal overwrites these fields.
        PIO_STATUS_BLOCK iosb = done->UserIosb;
        PKEVENT event = done->UserEvent;
        if (iosb != nullptr) {
            *iosb = done->IoStatus;
        }
        FreeIrpInternal(done);
        if (event != nullptr) {
            // Signalled last: the waiter may reuse the event, the status block and the buffer as
            // soon as it wakes, so all of them must be finished with.
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
    };
    SetFinalCompletion(irp, std::move(final));
    return irp;
}

} // namespace

// Builds a control request whose buffers follow the method in the low two bits of the control
// code. The final completion it attaches releases everything, so the caller must not touch the IRP
// after sending it.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    if (kelo::kernel::detail::InjectFailure(KELO_POOL_TAG("IoIr"))) {
        return nullptr;
    }
    PIRP irp = AllocateIrpInternal(DeviceObject->StackSize);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    void* system = nullptr;
    PMDL mdl = nullptr;
    if (method == METHOD_BUFFERED) {
        // Input and output share one buffer sized for the larger. With 16 bytes in and 64 out it
        // has 64 bytes, the input in the first 16 and zeros in the other 48.
        const ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size != 0) {
            // Zeroed so that output the driver counts but does not write comes back as zeros and
            // not as old heap contents.
            system = kelo::kernel::detail::AllocateSystemBuffer(size, true);
            if (InputBufferLength != 0) {
                std::memcpy(system, InputBuffer, InputBufferLength);
            }
        }
        irp->AssociatedIrp.SystemBuffer = system;
    } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        // For both direct methods the input is copied and the output goes through an MDL straight
        // to the caller's buffer, so there is nothing to copy back.
        if (InputBufferLength != 0) {
            system = kelo::kernel::detail::AllocateSystemBuffer(InputBufferLength, false);
            std::memcpy(system, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
        }
        if (OutputBufferLength != 0) {
            mdl = AllocateMdlInternal(OutputBuffer, OutputBufferLength);
            irp->MdlAddress = mdl;
        }
    } else {
        // The driver gets both caller pointers untouched, with no copy, no guard and no check of
        // Information.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    FinalCompletion final;
    final.major = stack->MajorFunction;
    final.method = method;
    final.outputLength = OutputBufferLength;
    final.checkInformation = method != METHOD_NEITHER;
    // Has to repeat the size chosen above, since the guard lies directly behind it. For
    // METHOD_NEITHER the system buffer is null and the value is not used.
    const size_t systemLength =
        method == METHOD_BUFFERED ? std::max(InputBufferLength, OutputBufferLength) : InputBufferLength;
    final.onFinal = [system, systemLength, mdl, OutputBuffer, OutputBufferLength, method](PIRP done) {
        kelo::kernel::detail::CheckSystemBufferGuard(system, systemLength, done);
        if (method == METHOD_BUFFERED && system != nullptr && OutputBufferLength != 0 && !NT_ERROR(done->IoStatus.Status)) {
            std::memcpy(OutputBuffer, system, std::min<ULONG_PTR>(done->IoStatus.Information, OutputBufferLength));
        }
        std::free(system);
        if (mdl != nullptr) {
            // Frees the description only; the memory it describes stays the caller's.
            IoFreeMdl(mdl);
        }
        PIO_STATUS_BLOCK iosb = done->UserIosb;
        PKEVENT event = done->UserEvent;
        if (iosb != nullptr) {
            *iosb = done->IoStatus;
        }
        // Status block and event were fetched before this, and the event is set after it, for the
        // same reasons as in BuildFsd.
        FreeIrpInternal(done);
        if (event != nullptr) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
    };
    SetFinalCompletion(irp, std::move(final));
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock, true);
}

// There is no event to wait on, and the IRP remains the caller's to free.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
    return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, nullptr, IoStatusBlock, false);
}

// ---------------------------------------------------------------------------------------------- MDLs
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    if (kelo::kernel::detail::InjectFailure(kMdlMagic)) {
        return nullptr;
    }
    PMDL mdl = AllocateMdlInternal(VirtualAddress, Length);
    if (Irp != nullptr) {
        // A secondary buffer is appended to the IRP's chain, or becomes its first MDL if there is
        // none yet; any other takes the first place itself.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    {
        std::lock_guard<kelo::kernel::detail::StandInLock> guard(gIrpLock);
        // The erase decides under the lock which of two frees wins, and the address is looked up
        // without reading the MDL. Only this MDL goes; others linked through Next need calls of
        // their own.
        if (gMdls.erase(Mdl) == 0) {
            goto bad;
        }
    }
    delete Mdl;
    return;
bad:
    Report(Check::Other, "IoFreeMdl of an unknown or freed MDL " + Ptr(Mdl), 0, Mdl);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    // Nothing is probed or pinned and AccessMode and Operation are ignored: the call only sets the
    // flag that MmUnlockPages clears.
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) { MemoryDescriptorList->MdlFlags &= ~MDL_PAGES_LOCKED; }

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    // Falls back to the buffer's own address when no system address is recorded; Priority plays no
    // part.
    return Mdl->MappedSystemVa != nullptr ? Mdl->MappedSystemVa : MmGetMdlVirtualAddress(Mdl);
}
