// Object references (threads, devices, file objects) and the handle table with its double-close check.
#include <map>
#include <set>
#include <unordered_map>

#include "internal.h"
#include "kelo/kernel_host.h"

using kelo::kernel::Check;
using kelo::kernel::detail::Format;
using kelo::kernel::detail::HandleObject;
using kelo::kernel::detail::ObjKind;
using kelo::kernel::detail::Ptr;
using kelo::kernel::detail::Report;

namespace {

// One registered object, kept in gObjects under its address. ObfReferenceObject and
// ObfDereferenceObject move refs, and the step to zero erases the record and runs destroy. With an
// initial count of 1, one reference and two dereferences go 1, 2, 1, 0.
struct ObjRec {
    ObjKind kind;
    LONG refs;
    std::function<void()> destroy;
};

// Allocated once and not deleted, like the tables below, so code that still runs during process
// exit finds them intact.
std::mutex& gObjLock = *new std::mutex;
std::unordered_map<const void*, ObjRec>& gObjects = *new std::unordered_map<const void*, ObjRec>;

std::mutex& gHandleLock = *new std::mutex;
std::map<ULONG_PTR, std::shared_ptr<HandleObject>>& gHandles = *new std::map<ULONG_PTR, std::shared_ptr<HandleObject>>;
// Values that ZwClose has taken out of gHandles. They tell a double close from a handle that is
// simply unknown.
std::set<ULONG_PTR>& gClosed = *new std::set<ULONG_PTR>;
// Goes up by 4 per handle (0x1000, 0x1004, 0x1008) and is not rewound by ResetHandles. If a value
// came back, a stale handle would reach a newer object and the double-close check would miss it.
ULONG_PTR gNextHandle = 0x1000;
std::atomic<int64_t> gReferenceByHandleFailures{0};

// One injected failure of ObReferenceObjectByHandle, where any are left.
bool TakeReferenceByHandleFailure()
{
    int64_t left = gReferenceByHandleFailures.load();
    while (left != 0) {
        // A positive count is used up one per call, while a negative one is written back unchanged
        // and so fails without end. A failed exchange reloads left, so two threads cannot both
        // take the last failure.
        if (gReferenceByHandleFailures.compare_exchange_weak(left, left < 0 ? left : left - 1)) {
            return true;
        }
    }
    return false;
}

// The four types are distinct marker values. This code compares them but does not follow them as
// pointers.
POBJECT_TYPE gThreadType = reinterpret_cast<POBJECT_TYPE>(static_cast<ULONG_PTR>(1));
POBJECT_TYPE gFileType = reinterpret_cast<POBJECT_TYPE>(static_cast<ULONG_PTR>(2));
POBJECT_TYPE gEventType = reinterpret_cast<POBJECT_TYPE>(static_cast<ULONG_PTR>(3));
POBJECT_TYPE gDeviceType = reinterpret_cast<POBJECT_TYPE>(static_cast<ULONG_PTR>(4));

} // namespace

POBJECT_TYPE* PsThreadType = &gThreadType;
POBJECT_TYPE* IoFileObjectType = &gFileType;
POBJECT_TYPE* ExEventObjectType = &gEventType;
POBJECT_TYPE* IoDeviceObjectType = &gDeviceType;

namespace kelo::kernel::detail {

void RegisterObject(const void* object, ObjKind kind, std::function<void()> destroy, LONG initialRefs)
{
    std::lock_guard<std::mutex> guard(gObjLock);
    // Registering an address again replaces its record: the old count is lost and the old destroy
    // does not run.
    gObjects[object] = ObjRec{kind, initialRefs, std::move(destroy)};
}

bool IsObject(const void* object, ObjKind* kind)
{
    std::lock_guard<std::mutex> guard(gObjLock);
    auto it = gObjects.find(object);
    if (it == gObjects.end()) {
        return false;
    }
    if (kind != nullptr) {
        *kind = it->second.kind;
    }
    return true;
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> object)
{
    std::lock_guard<std::mutex> guard(gHandleLock);
    const ULONG_PTR value = gNextHandle;
    gNextHandle += 4;
    gHandles[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

// The result shares ownership, so the object outlives a ZwClose on another thread for as long as
// the caller keeps it.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, const char* use)
{
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    {
        std::lock_guard<std::mutex> guard(gHandleLock);
        auto it = gHandles.find(value);
        if (it != gHandles.end()) {
            return it->second;
        }
    }
    Report(Check::HandleMisuse, Format("%s with the %s handle %p", use, gClosed.count(value) ? "closed" : "unknown", handle),
           0, handle);
    return nullptr;
}

void ResetHandles()
{
    // Collects the objects under the lock and drops them after it. A HandleObject destructor that
    // closes another handle would otherwise block on gHandleLock, which is not recursive.
    std::map<ULONG_PTR, std::shared_ptr<HandleObject>> old;
    {
        std::lock_guard<std::mutex> guard(gHandleLock);
        old.swap(gHandles);
        gClosed.clear();
    }
    gReferenceByHandleFailures = 0;
    old.clear();
}

} // namespace kelo::kernel::detail

namespace kelo::kernel {

void ObFailReferencesByHandle(int64_t count) { gReferenceByHandleFailures = count; }

} // namespace kelo::kernel

NTSTATUS ZwClose(HANDLE Handle)
{
    const auto value = reinterpret_cast<ULONG_PTR>(Handle);
    std::shared_ptr<HandleObject> object;
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(gHandleLock);
        auto it = gHandles.find(value);
        if (it != gHandles.end()) {
            object = std::move(it->second);
            gHandles.erase(it);
            gClosed.insert(value);
        } else {
            closed = gClosed.count(value) != 0;
        }
    }
    if (!object) {
        Report(Check::HandleMisuse,
               closed ? Format("ZwClose of the handle %p, which is already closed (double close)", Handle)
                      : Format("ZwClose of the unknown handle %p", Handle),
               0, Handle);
        return STATUS_INVALID_HANDLE;
    }
    // This may be the last owner, so it is let go only after gHandleLock has been released.
    object.reset();
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object)
{
    std::lock_guard<std::mutex> guard(gObjLock);
    auto it = gObjects.find(Object);
    if (it == gObjects.end()) {
        Report(Check::Other, "ObReferenceObject of the unknown object " + Ptr(Object), 0, Object);
        return 0;
    }
    return ++it->second.refs;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    // Filled only by the call that reaches zero, and run after gObjLock is released, because
    // destroying one object may dereference another. The record is already erased by then, so a
    // late dereference is reported as unknown.
    std::function<void()> destroy;
    LONG refs;
    {
        std::lock_guard<std::mutex> guard(gObjLock);
        auto it = gObjects.find(Object);
        if (it == gObjects.end()) {
            Report(Check::Other, "ObDereferenceObject of the unknown (or freed) object " + Ptr(Object), 0, Object);
            return 0;
        }
        refs = --it->second.refs;
        if (refs == 0) {
            destroy = std::move(it->second.destroy);
            gObjects.erase(it);
        }
    }
    if (destroy) {
        destroy();
    }
    return refs;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode)
{
    // An unknown object yields a count of 0 and thus STATUS_INVALID_PARAMETER. The access mask,
    // type and mode are not checked.
    return ObfReferenceObject(Object) > 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    *Object = nullptr;
    auto object = kelo::kernel::detail::LookupHandle(Handle, "ObReferenceObjectByHandle");
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // Only thread handles can be referenced; a null ObjectType skips the type comparison but not
    // the check of the kind.
    if (std::string(object->Kind()) != "thread" || (ObjectType != nullptr && ObjectType != *PsThreadType)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Asked after the handle and type checks, so a call that is wrong anyway does not use up an
    // injected failure.
    if (TakeReferenceByHandleFailure()) {
        return STATUS_ACCESS_DENIED;
    }
    PVOID thread = object->ReferencedObject();
    // This reference belongs to the caller and is separate from the handle: ZwClose does not take
    // it back.
    ObfReferenceObject(thread);
    *Object = thread;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}
