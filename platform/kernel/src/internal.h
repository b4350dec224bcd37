// Shared internals of the kernel stand-in: the verifier's report call, the dispatcher lock that guards every
// scheduling state (dispatcher objects, timers, DPCs, work, remove locks), object and handle tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelo/futex_lock.h"
#include "kelo/kernel_host.h"
#include "wdm.h"

namespace kelo::kernel::detail {

// ---- the stand-in's own locks: the dispatcher lock and the IRP table's, each taken several times by every
// request and held for a few stores: the host side's futex lock.
using StandInLock = kelo::FutexLock;

// ---- memory forgotten at Reset stays reachable here (a stray thread may still use it)
void Bury(const void* p);

// ---- verifier
void Report(Check check, const std::string& message, ULONG tag = 0, const void* object = nullptr);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Ptr(const void* p);
void ResetVerifier();

// ---- IRQL and spin locks
void SetIrql(KIRQL irql);
int SpinLocksHeld();
bool OwnsSpinLock(PKSPIN_LOCK lock);
void ResetIrqlState();
void ForgetSpinLocksIn(const void* begin, size_t size); // the memory goes: its locks' order records go with it
void ResetLockOrder();

// ---- failure injection shared by pool and object allocations: true = this attempt must fail
bool InjectFailure(ULONG tag);
void ResetPool();
void CheckPoolIntegrity(); // guard bytes of live blocks and poison of freed ones (reports PoolCorruption)
PVOID PoolAllocInternal(SIZE_T bytes, ULONG tag, bool zero, bool inject); // stand-in-made pool buffers

// ---- dispatcher
StandInLock& DispatcherLock();
void DispatcherChanged(); // with the lock held: notify waiters
clock::Ticks DeadlineFrom(PLARGE_INTEGER timeout); // INT64_MAX for NULL
// Blocks the calling thread (the lock held by `lock`) until canSatisfy(context) (then consume(context) runs,
// unless null) or the deadline. Only a SignalWaiters of one of `keys` (the objects waited on) re-checks the
// wait: the signaller runs consume() for the waiter, in arrival order, and wakes that thread alone. Registered
// for Settle and auto-advance. `removeLockWait` names a remove-lock wait (keys[0] its state), reported when it
// can never end. Returns true when satisfied; `lock` may then be released (the caller must not rely on holding it).
using WaitTest = bool (*)(void* context);
using WaitAction = void (*)(void* context);
bool DispatcherWait(std::unique_lock<StandInLock>& lock, WaitTest canSatisfy, WaitAction consume, void* context,
                    clock::Ticks deadline, const void* const* keys = nullptr, size_t keyCount = 0,
                    const char* removeLockWait = nullptr);
void SignalWaiters(const void* key); // with the lock held
// Runs `job` on a stand-in worker thread at PASSIVE_LEVEL.
void QueueJob(std::function<void()> job);
bool ActiveObjectIn(const void* begin, size_t size, std::string* what);
// Takes queued timers and DPCs inside [begin, begin + size) off their queues (their memory goes); says which.
std::vector<std::string> CancelActiveObjectsIn(const void* begin, size_t size);
// What is still queued for a driver that unloads: its devices' work items; with `lastDriver` every queued
// timer with a DPC and every queued DPC too (taken off their queues).
std::vector<std::string> ActiveObjectsAtUnload(PDRIVER_OBJECT driver, bool lastDriver);
void ResetDispatcher();
void ResetEventSignalHolds();   // events.cpp: every held KeSetEvent goes on
void MarkManagedThread(); // the calling thread is a stand-in thread (counted for Settle and auto-advance)
void ManagedBegin();      // a managed thread starts running work (lock held)
void ManagedEnd();        // ... and stops (lock held)
// While alive, a stand-in thread blocked outside the dispatcher (a host wait on a driver's completion) counts as
// waiting for Settle and auto-advance.
struct HostWaitScope {
    HostWaitScope();
    ~HostWaitScope();
    HostWaitScope(const HostWaitScope&) = delete;
    HostWaitScope& operator=(const HostWaitScope&) = delete;
};

// ---- remove locks (dispatcher lock)
void RemoveLocksAtDelete(const void* begin, size_t size, PDEVICE_OBJECT device); // reports holders
void ForgetRemoveLocks(const void* begin, size_t size); // when the memory goes

// ---- objects and handles
enum class ObjKind { Thread, Device, File, Other };
void RegisterObject(const void* object, ObjKind kind, std::function<void()> destroy, LONG initialRefs = 1);
bool IsObject(const void* object, ObjKind* kind = nullptr);

struct HandleObject {
    virtual ~HandleObject() = default;
    virtual const char* Kind() const = 0;
    virtual PVOID ReferencedObject() const { return nullptr; } // for ObReferenceObjectByHandle
};
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object of a live handle (null, with a HandleMisuse violation, for a closed or unknown one).
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, const char* use);
void ResetHandles();

// ---- IRPs
PIRP AllocateIrpInternal(CCHAR stackSize); // not subject to failure injection
struct FinalCompletion {
    std::function<void(PIRP)> onFinal; // runs once the IRP has unwound past its top; owns nothing of the IRP
    UCHAR major = 0;
    ULONG method = 0;
    ULONG outputLength = 0;
    bool checkInformation = false;
};
void SetFinalCompletion(PIRP irp, FinalCompletion final);
void FreeIrpInternal(PIRP irp);
// A request past its final completion (and a freed IRP) is filled with kCompletedIrpFill.
void FillCompletedIrp(PIRP irp); // the IRP's record must be live (the table's lock need not be held)
// A request's system buffer is exactly its length, as the platform's, with guard bytes behind it, checked at the
// request's final completion (a write past the length is a BufferOverrun).
constexpr size_t kSystemBufferGuard = 16;
void* AllocateSystemBuffer(size_t length, bool zero); // malloc'd, with its guard; free with std::free
void FillSystemBufferGuard(void* buffer, size_t length);
void CheckSystemBufferGuard(const void* buffer, size_t length, PIRP irp);
PMDL AllocateMdlInternal(PVOID va, ULONG length); // not subject to failure injection
void CheckIrpsAtDelete(PDEVICE_OBJECT device);
// A device used after IoDeleteDevice (or, with `onlyFreed`, after its last reference went too) is reported with
// `use`; true then.
bool DeviceDeleted(PDEVICE_OBJECT device, const char* use, bool onlyFreed = false);
void ResetIrps();

// ---- devices
struct DevicePriv;
DevicePriv* Priv(PDEVICE_OBJECT device);
bool IsPdo(PDEVICE_OBJECT device);
// A device being deleted that is still registered with WMI is reported, and its registration dropped.
void WmiCheckAtDelete(PDEVICE_OBJECT device);
std::u16string NormalizeName(std::u16string_view name);
std::u16string Upper(std::u16string_view s);
// Resolves an object path through links to a device and the rest of the path.
PDEVICE_OBJECT ResolveDevice(std::u16string_view path, std::u16string* remainder, NTSTATUS* status);
void ResetIo();
struct OpenCheck {
    PDEVICE_OBJECT named = nullptr; // referenced
    PDEVICE_OBJECT top = nullptr;   // referenced
    std::u16string remainder;
};
NTSTATUS CheckOpen(std::u16string_view path, Identity caller, OpenCheck* out, bool restricted = false);
void NoteOpen(PDEVICE_OBJECT named, int delta);

// ---- registry
std::u16string KeyPathOfHandle(HANDLE handle, NTSTATUS* status);
NTSTATUS OpenKeyPath(std::u16string_view path, bool create, PHANDLE handle, PULONG disposition);
void ResetRegistry();

// ---- files, trace, time
void ResetFiles();
void ResetTrace();
void ResetTime();

// ---- strings
std::u16string U16(PCWSTR s);
std::u16string U16(PCUNICODE_STRING s);
NTSTATUS MakePoolUnicodeString(std::u16string_view text, ULONG tag, PUNICODE_STRING out);
std::u16string GuidText(const GUID& g); // {xxxxxxxx-...} lower case

} // namespace kelo::kernel::detail
