// Named notification events (IoCreateNotificationEvent) in the stand-in's object namespace, the process a
// user-mode request comes from (the opener of its file object), and the routines told of a process's end.
#include <algorithm>
#include <map>
#include <shared_mutex>

#include "internal.h"
#include "kelo/kernel_named.h"

using kelo::kernel::detail::HandleObject;

namespace {

// The KEVENT lives inside the record, so a PKEVENT handed out is valid only as long as the record
// is. The name keeps the spelling of whoever created the event; the map key is its Upper form.
struct NamedEvent {
    KEVENT event;
    std::u16string name;
};

// Guards both gNamed and gFileProcess. Like the other globals here it is allocated and never
// freed, so handles closed during static destruction still find it alive.
std::mutex& gNamedLock = *new std::mutex;
std::map<std::u16string, NamedEvent*>& gNamed = *new std::map<std::u16string, NamedEvent*>;
// File object address to the process that opened it. A file without an entry counts as opened by
// the system process.
std::map<const void*, ULONG>& gFileProcess = *new std::map<const void*, ULONG>;
// Held shared while routines are called, so that a removal waits for the calls running.
std::shared_mutex& gProcessNotifyLock = *new std::shared_mutex;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE>& gProcessNotify = *new std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE>;
constexpr size_t kMaxProcessNotify = 64;

// A handle holds one reference on its event; the last reference takes the name out of the namespace.
struct EventHandle : HandleObject {
    // Takes over the reference OpenOrCreate made for the caller and adds none of its own; the
    // destructor gives that one back.
    explicit EventHandle(NamedEvent* e) : named(e) {}
    ~EventHandle() override { ObfDereferenceObject(&named->event); }
    const char* Kind() const override { return "event"; }
    PVOID ReferencedObject() const override { return &named->event; }
    NamedEvent* named;
};

// Runs as the event's cleanup callback and takes gNamedLock, which is not recursive, so the last
// reference must not be dropped with that lock held.
void Forget(NamedEvent* e)
{
    {
        std::lock_guard<std::mutex> guard(gNamedLock);
        auto it = gNamed.find(kelo::kernel::detail::Upper(e->name));
        // The entry may belong to another event: after ResetNamedEvents empties the map, the same
        // name can be created anew while an old handle lives on. Without the pointer comparison,
        // the old event's end would remove the new one's name.
        if (it != gNamed.end() && it->second == e) {
            gNamed.erase(it);
        }
    }
    delete e;
}

// With gNamedLock held: the event of `key`, created when missing; one reference more for the caller.
NamedEvent* OpenOrCreate(const std::u16string& key, const std::u16string& name)
{
    auto it = gNamed.find(key);
    if (it != gNamed.end()) {
        ObfReferenceObject(&it->second->event);
        return it->second;
    }
    auto* e = new NamedEvent;
    KeInitializeEvent(&e->event, NotificationEvent, FALSE);
    e->name = name;
    kelo::kernel::detail::RegisterObject(&e->event, kelo::kernel::detail::ObjKind::Other, [e] { Forget(e); });
    gNamed[key] = e;
    return e;
}

} // namespace

// Names with the same Upper form share one event, whose state a later opener finds unchanged. The
// returned pointer carries no reference of its own: the handle keeps the event alive. On failure
// both the result and the handle are null.
PKEVENT IoCreateNotificationEvent(PUNICODE_STRING EventName, PHANDLE EventHandleOut)
{
    *EventHandleOut = nullptr;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        kelo::kernel::detail::Report(kelo::kernel::Check::IrqlRule, "IoCreateNotificationEvent above PASSIVE_LEVEL");
        return nullptr;
    }
    if (EventName == nullptr || EventName->Buffer == nullptr || EventName->Length == 0) {
        return nullptr;
    }
    const std::u16string name = kelo::kernel::detail::U16(EventName);
    NamedEvent* e;
    {
        std::lock_guard<std::mutex> guard(gNamedLock);
        e = OpenOrCreate(kelo::kernel::detail::Upper(name), name);
    }
    *EventHandleOut = kelo::kernel::detail::InsertHandle(std::make_shared<EventHandle>(e));
    return &e->event;
}

// A null request, a kernel-mode one, one without a file object and one whose file was never noted
// all give the system process id.
ULONG IoGetRequestorProcessId(PIRP Irp)
{
    PFILE_OBJECT file = Irp != nullptr ? Irp->Tail.Overlay.OriginalFileObject : nullptr;
    if (Irp == nullptr || Irp->RequestorMode == KernelMode || file == nullptr) {
        return KELO_SYSTEM_PROCESS_ID;
    }
    std::lock_guard<std::mutex> guard(gNamedLock);
    auto it = gFileProcess.find(file);
    return it != gFileProcess.end() ? it->second : KELO_SYSTEM_PROCESS_ID;
}

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        kelo::kernel::detail::Report(kelo::kernel::Check::IrqlRule, "PsSetCreateProcessNotifyRoutine above PASSIVE_LEVEL");
        return STATUS_INVALID_PARAMETER;
    }
    // Exclusive, so it waits until EndProcess has finished its calls: once a removal returns, the
    // routine is no longer running. A routine must therefore not register or remove from inside
    // its own call.
    std::unique_lock<std::shared_mutex> guard(gProcessNotifyLock);
    auto it = std::find(gProcessNotify.begin(), gProcessNotify.end(), NotifyRoutine);
    if (Remove) {
        if (it == gProcessNotify.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        gProcessNotify.erase(it);
        return STATUS_SUCCESS;
    }
    // Null, a duplicate and a routine beyond the limit are refused alike: with 64 registered, the
    // 65th fails.
    if (NotifyRoutine == nullptr || it != gProcessNotify.end() || gProcessNotify.size() >= kMaxProcessNotify) {
        return STATUS_INVALID_PARAMETER;
    }
    gProcessNotify.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}

namespace kelo::kernel {

void EndProcess(ULONG process)
{
    std::shared_lock<std::shared_mutex> guard(gProcessNotifyLock);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE routine : gProcessNotify) {
        // FALSE marks an exit rather than a creation, and the system process is always given as
        // the parent.
        routine((HANDLE)(ULONG_PTR)KELO_SYSTEM_PROCESS_ID, (HANDLE)(ULONG_PTR)process, FALSE);
    }
}

std::optional<bool> NamedEventSignalled(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(gNamedLock);
    auto it = gNamed.find(detail::Upper(name));
    if (it == gNamed.end()) {
        return std::nullopt;
    }
    // Read under the lock, since Forget needs it before it can delete the event.
    return KeReadStateEvent(&it->second->event) != 0;
}

// Ordered by the Upper keys, though each name is returned in its creator's spelling.
std::vector<std::u16string> NamedEvents()
{
    std::lock_guard<std::mutex> guard(gNamedLock);
    std::vector<std::u16string> names;
    for (const auto& entry : gNamed) {
        names.push_back(entry.second->name);
    }
    return names;
}

HANDLE CreateNamedEvent(std::u16string_view name)
{
    std::u16string text(name);
    UNICODE_STRING u;
    u.Buffer = reinterpret_cast<PWCH>(&text[0]);
    // Length counts bytes, not characters: a name of 5 characters gives 10. An empty name gives 0,
    // which is refused, so the handle stays null.
    u.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    HANDLE handle = nullptr;
    IoCreateNotificationEvent(&u, &handle);
    return handle;
}

namespace detail {

// Process 0 means no opener and removes the entry, so a later file object at the same address does
// not inherit it.
void NoteFileProcess(const void* file, ULONG process)
{
    std::lock_guard<std::mutex> guard(gNamedLock);
    if (process == 0) {
        gFileProcess.erase(file);
    } else {
        gFileProcess[file] = process;
    }
}

void ResetNamedEvents()
{
    std::lock_guard<std::mutex> guard(gNamedLock);
    gNamed.clear();    // the events stay reachable through any buried handle
    gFileProcess.clear();
    std::unique_lock<std::shared_mutex> notify(gProcessNotifyLock);
    if (!gProcessNotify.empty()) {
        Report(Check::Other, Format("Reset with %zu process-notify routine(s) still registered (a driver that "
                                    "unloaded without removing its routine)", gProcessNotify.size()));
        gProcessNotify.clear();
    }
}

} // namespace detail
} // namespace kelo::kernel
