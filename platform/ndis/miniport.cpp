// The miniport's side of NDIS: registration and NDIS's entries in the driver object, adapter attributes and
// device properties, the error log, status indications, and the completions and receive indications a miniport
// gives the host.
#include "ndis_internal.h"

using namespace kelo::ndis;
using namespace kelo::ndis::detail;

namespace {

// NDIS's entries in the miniport's driver object.
NTSTATUS NdisDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Finds the adapter for the device, then either passes the request to the device below or
    // completes it here. The lock covers the lookup and is dropped before IoCallDriver, which runs
    // other drivers' code.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    AdapterRecord* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // Adapters are keyed by id, so finding one by its device object takes a scan. No match
        // leaves `record` null, and the request is then completed below.
        for (auto& [id, r] : S().adapters) {
            if (r->fdo == device) {
                record = r.get();
            }
        }
    }
    // NDIS starts the next power IRP at its own level, whether it passes the request down or completes it.
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    // PnP and power requests go down the stack, but just for a known adapter with a device below
    // it. Skipping the stack location lets the lower driver use this one. The IRP belongs to that
    // driver after IoCallDriver and must not be touched again.
    if ((stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER) && record != nullptr &&
        record->nextLower != nullptr) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(record->nextLower, irp);
    }
    // A power request with nowhere to go succeeds; any other major function, PnP on an unknown
    // device included, is refused. The status is kept in a local because the IRP may be gone once
    // IoCompleteRequest has run.
    NTSTATUS status = stack->MajorFunction == IRP_MJ_POWER ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void NdisUnload(PDRIVER_OBJECT driver)
{
    MINIPORT_UNLOAD unload = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The handler is fetched under the lock and called after it is released, so an unload
        // routine that waits for another thread does not block that thread on the host's state. A
        // driver other than the registered one gets no call, nor does a miniport with a null
        // UnloadHandler.
        if (S().miniport && S().miniport->driver == driver) {
            unload = S().miniport->characteristics.UnloadHandler;
        }
    }
    if (unload != nullptr) {
        unload(driver);
    }
}

bool CharacteristicsValid(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c)
{
    if (c->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS) {
        return false;
    }
    // Revision and size have to match as a pair: a revision 2 header carrying the revision 1 size
    // fails both tests.
    bool rev1 = c->Header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 &&
                c->Header.Size == NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    bool rev2 = c->Header.Revision == NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 &&
                c->Header.Size == NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    if (!rev1 && !rev2) {
        return false;
    }
    // A well-formed revision 2 table is still refused when the host plays an OS version below
    // 0x06010000.
    if (rev2 && S().osVersion < 0x06010000) {
        return false;
    }
    // These handlers are called elsewhere with no null test, so a table lacking one is turned away
    // here. UnloadHandler is not among them, which is why NdisUnload tests it.
    return c->InitializeHandlerEx != nullptr && c->HaltHandlerEx != nullptr && c->OidRequestHandler != nullptr &&
           c->SendNetBufferListsHandler != nullptr && c->ReturnNetBufferListsHandler != nullptr &&
           c->PauseHandler != nullptr && c->RestartHandler != nullptr && c->CancelSendHandler != nullptr;
}

} // namespace

namespace kelo::ndis {
// Lock held: wakes the waiters when a count one of them waits for on this adapter is reached.
static void NotifyIfAwaited(const std::multiset<std::pair<AdapterId, uint64_t>>& awaited, AdapterId id, uint64_t total)
{
    // Pairs sort by adapter, then count, so this lands on the adapter's smallest awaited count,
    // and testing that one is enough. With {1,5}, {1,9} and {2,3} awaited, adapter 1 at total 4
    // wakes nobody and at total 5 wakes the waiters, each of which rechecks its own count.
    auto it = awaited.lower_bound({id, 0});
    if (it != awaited.end() && it->first == id && it->second <= total) {
        S().changed.notify_all();
    }
}

} // namespace kelo::ndis

// ---------------------------------------------------------------------------------------------- driver side
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return (BOOLEAN)(version <= OsVersion()); }

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                        NDIS_HANDLE driverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics,
                                        PNDIS_HANDLE driverHandle)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    *driverHandle = nullptr;
    // An injected failure returns before the driver object is touched, with the handle already
    // null.
    if (Injected(Api::RegisterMiniport, &status)) {
        return status;
    }
    if (characteristics == nullptr || !CharacteristicsValid(characteristics)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    MiniportRecord record;
    record.driver = driverObject;
    record.registryPath = registryPath != nullptr ? kelo::kernel::ToU16(*registryPath) : std::u16string();
    record.characteristics = *characteristics;
    record.registered = true;
    // The bound is inclusive: IRP_MJ_MAXIMUM_FUNCTION is the last valid index of the table.
    // Dispatch routines the driver set before registering are overwritten.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
        driverObject->MajorFunction[i] = NdisDispatch;
    }
    driverObject->DriverUnload = NdisUnload;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // There is one miniport slot, so a second registration replaces the first. The handle given
    // out is the driver object itself, which NdisMDeregisterMiniportDriver compares with the
    // stored driver.
    S().miniport = record;
    *driverHandle = driverObject;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE driverHandle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    if (!S().miniport || !S().miniport->registered || S().miniport->driver != driverHandle) {
        Problem("NdisMDeregisterMiniportDriver of a miniport that is not registered");
        return;
    }
    // The record stays, marked as not registered, so NdisUnload can still find the unload handler.
    // A second deregistration fails the test above and is reported.
    S().miniport->registered = false;
}

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapterHandle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    AdapterRecord* record = FromHandle(adapterHandle);
    // Arguments are checked ahead of the injection point, so a call with a bad handle does not use
    // up an injected failure.
    if (record == nullptr || attributes == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (Injected(Api::SetAttributes, &status)) {
        return status;
    }
    const NDIS_OBJECT_HEADER& h = attributes->Header;
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    // The header's type says which member of the attributes union is filled in, so it is tested
    // before any member is read.
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
        if (!HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                      NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1)) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        record->registration = attributes->RegistrationAttributes;
        // This context is what the miniport's handlers are given from now on; the adapter handle
        // is for calls in the other direction.
        record->context = attributes->RegistrationAttributes.MiniportAdapterContext;
        return NDIS_STATUS_SUCCESS;
    }
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
        bool rev1 = HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                             NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1);
        bool rev2 = HeaderIs(h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                             NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2);
        if (!rev1 && !rev2) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        // Order is enforced: registration attributes come first, and general attributes sent
        // before them are reported and dropped.
        if (!record->registration) {
            Problem("general attributes before registration attributes");
            return NDIS_STATUS_FAILURE;
        }
        // A shallow copy: pointers inside the structure still refer to the miniport's memory.
        record->general = attributes->GeneralAttributes;
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

void NdisMGetDeviceProperty(NDIS_HANDLE adapterHandle, PDEVICE_OBJECT* pdo, PDEVICE_OBJECT* fdo,
                            PDEVICE_OBJECT* nextLower, PVOID* allocatedResources, PVOID* allocatedResourcesTranslated)
{
    // Each output pointer is optional. An unknown handle gives null for the device objects instead
    // of an error, so the caller has to test what it gets.
    AdapterRecord* record = FromHandle(adapterHandle);
    if (pdo != nullptr) {
        *pdo = record != nullptr ? record->pdo : nullptr;
    }
    if (fdo != nullptr) {
        *fdo = record != nullptr ? record->fdo : nullptr;
    }
    if (nextLower != nullptr) {
        *nextLower = record != nullptr ? record->nextLower : nullptr;
    }
    // Both resource lists come back null, for a known adapter as well.
    if (allocatedResources != nullptr) {
        *allocatedResources = nullptr;
    }
    if (allocatedResourcesTranslated != nullptr) {
        *allocatedResourcesTranslated = nullptr;
    }
}

void NdisWriteErrorLogEntry(NDIS_HANDLE adapterHandle, NDIS_ERROR_CODE code, ULONG count, ...)
{
    ErrorLogEntry entry;
    entry.adapter = adapterHandle;
    entry.code = code;
    va_list args;
    va_start(args, count);
    // Each extra argument is read as a ULONG, so the caller must pass at least `count` values of
    // that size; a larger count would read past the arguments.
    for (ULONG i = 0; i < count; i++) {
        entry.values.push_back(va_arg(args, ULONG));
    }
    va_end(args);
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    S().errorLog.push_back(entry);
}

// ---- status indications and completions
void NdisMIndicateStatusEx(NDIS_HANDLE adapterHandle, PNDIS_STATUS_INDICATION indication)
{
    // The handle is compared with known records and not dereferenced, so a stale one ends in a
    // report.
    AdapterRecord* record = FromHandle(adapterHandle);
    if (record == nullptr || indication == nullptr) {
        Problem("status indication on an unknown adapter");
        return;
    }
    if (!HeaderIs(indication->Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                  NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)) {
        Problem("status indication 0x%08X with a bad header", (unsigned)indication->StatusCode);
        return;
    }
    // The status buffer is the miniport's and is good during this call, so its bytes are copied
    // for later readers.
    Indication copy;
    copy.code = indication->StatusCode;
    copy.requestId = indication->RequestId;
    const uint8_t* p = (const uint8_t*)indication->StatusBuffer;
    if (p != nullptr && indication->StatusBufferSize > 0) {
        copy.payload.assign(p, p + indication->StatusBufferSize);
        // The payload's leading bytes are also kept as an object header when there are enough of
        // them. A shorter payload leaves `copy.header` as constructed. memcpy avoids assuming that
        // the buffer is aligned.
        if (indication->StatusBufferSize >= sizeof(NDIS_OBJECT_HEADER)) {
            std::memcpy(&copy.header, p, sizeof(NDIS_OBJECT_HEADER));
        }
    }
    StatusSink sink;
    {
        std::lock_guard<std::recursive_mutex> lock(S().mutex);
        // The sink is copied under the lock and called outside it, so replacing the adapter's sink
        // meanwhile does not disturb this call.
        sink = record->statusSink;
        // With no sink the copy can be moved into the record; otherwise it is needed again after
        // the lock is dropped.
        if (!sink) {
            record->indications.Add(std::move(copy));
            S().changed.notify_all();
            return;
        }
        record->indications.Add(copy);
        S().changed.notify_all();
    }
    // As a protocol's status handler runs: inside the indication, on the miniport's thread, at its IRQL.
    sink(copy);
}

void NdisMOidRequestComplete(NDIS_HANDLE adapterHandle, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromHandle(adapterHandle);
    // Erasing doubles as the ownership test: a second completion of the same request finds nothing
    // to erase and is reported.
    if (record == nullptr || record->pendingOids.erase(request) == 0) {
        Problem("OID request %p completed twice or never pending", (void*)request);
        return;
    }
    record->oidCompletions.Add({request, status});
    S().changed.notify_all();
    // The miniport's single OID slot is freed just when this request occupied it; the next queued
    // request can then start.
    if (record->oidInMiniport == request) {
        record->oidInMiniport = nullptr;
        StartNextOid(record);
    }
}

void NdisMPauseComplete(NDIS_HANDLE adapterHandle)
{
    std::lock_guard<std::recursive_mutex> lock(S().mutex);
    AdapterRecord* record = FromHandle(adapterHandle);
    if (record == nullptr || record->state != AdapterState::Pausing) {
        Problem("NdisMPauseComplete of an adapter that is not pausing");
        return;
    }
    // Checked before the state changes and before waiters wake, so what it finds belongs to this
    // pause.
    CheckPausedQuiet(record);
    record->state = AdapterState::Paused;
    // Tells PauseAdapter, if its handler call is still running, that the pause was completed by
    // this route; a success return on top of it is then reported.
    record->pauseCompletedEarly = true;
    S().changed.notify_all();
}

// A caller that says it runs at DISPATCH_LEVEL must.
static void CheckDispatchFlag(ULONG flags, ULONG dispatchFlag, const char* routine)
{
    // The test goes one way: the flag below DISPATCH_LEVEL is reported, while running at
    // DISPATCH_LEVEL without the flag passes.
    if ((flags & dispatchFlag) != 0 && KeGetCurrentIrql() != DISPATCH_LEVEL) {
        Problem("%s with the dispatch-level flag below DISPATCH_LEVEL", routine);
    }
}

// NDIS may call back into the miniport from an indication (a protocol sends from its completion handler): a
// miniport that makes one holding its own spin lock deadlocks there.
static void CheckNoSpinLockHeld(const char* routine)
{
    // This reports and carries on; the completion or indication is still processed.
    if (const int held = kelo::kernel::SpinLocksHeld()) {
        Problem("%s called holding %d spin lock(s): NDIS may call back into the miniport from it", routine, held);
    }
}

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists, ULONG flags)
{
    CheckDispatchFlag(flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, "NdisMSendNetBufferListsComplete");
    CheckNoSpinLockHeld("NdisMSendNetBufferListsComplete");
    // Completions are gathered under the lock and handed to the sink after it. The chain must be
    // fully walked by then, since a sink that frees a list would take its Next pointer with it.
    std::vector<SendCompletion> done;
    SendCompleteSink sink;
    {
        HostState& s = S();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        AdapterRecord* record = FromHandleLocked(s, adapterHandle);
        if (record != nullptr) {
            sink = record->sendCompleteSink;
        }
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next) {
            // With an unknown adapter, each list in the chain gets its own report.
            if (record == nullptr || !record->pendingSends.Erase(l)) {
                Problem("send %p completed twice or never sent", (void*)l);
                continue;
            }
            record->sendCompletions.Add({l, l->Status});
            if (sink) {
                done.push_back({l, l->Status});
            }
        }
        if (record != nullptr) {
            // Done once per call, after the whole chain is counted, so a long chain wakes waiters
            // at most once here.
            NotifyIfAwaited(s.awaitedSends, record->id, record->sendCompletions.total);
        }
    }
    // The list belongs to its sender again: the sink may free it.
    for (size_t i = 0; sink && i < done.size(); i++) {
        sink(done[i].list, done[i].status);
    }
}

// The bytes a NET_BUFFER describes, walked through its MDL chain.
static std::vector<uint8_t> NetBufferBytes(PNET_BUFFER nb)
{
    std::vector<uint8_t> bytes;
    // DataOffset counts from the start of the chain. With MDLs of 100 and 200 bytes, offset 120
    // and length 50, the first MDL is passed over, `skip` drops to 20, and bytes 20 to 69 of the
    // second are taken.
    ULONG skip = nb->DataOffset;
    ULONG wanted = nb->DataLength;
    for (PMDL mdl = nb->MdlChain; mdl != nullptr && bytes.size() < wanted; mdl = mdl->Next) {
        ULONG count = mdl->ByteCount;
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const uint8_t* p = (const uint8_t*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) + skip;
        size_t take = std::min<size_t>(count - skip, wanted - bytes.size());
        bytes.insert(bytes.end(), p, p + take);
        skip = 0;
    }
    // A chain that ends early gives fewer than DataLength bytes.
    return bytes;
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                                        ULONG count, ULONG flags)
{
    CheckDispatchFlag(flags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, "NdisMIndicateReceiveNetBufferLists");
    CheckNoSpinLockHeld("NdisMIndicateReceiveNetBufferLists");
    AdapterRecord* record = nullptr;
    bool queue = false;
    ReceiveSink sink;
    std::vector<std::vector<uint8_t>> forSink;
    {
        HostState& s = S();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        record = FromHandleLocked(s, adapterHandle);
        if (record == nullptr) {
            Problem("receive indication on an unknown adapter");
            return;
        }
        sink = record->receiveSink;
        // Paused is reported, while Pausing is accepted, since receives may still arrive until the
        // pause completes. The lists are recorded either way.
        if (record->state == AdapterState::Paused) {
            Problem("adapter %d: a receive indication while paused", record->id);
        }
        ULONG n = 0;
        // `n` advances in the loop header, so a duplicate skipped by `continue` still counts
        // toward the comparison with `count`.
        for (PNET_BUFFER_LIST l = lists; l != nullptr; l = l->Next, n++) {
            if (!record->heldByHost.Insert(l)) {
                Problem("received list %p indicated while NDIS still holds it", (void*)l);
                continue;
            }
            ReceivedFrame frame;
            // The list's first NET_BUFFER alone is recorded. A list without one is logged with
            // length 0 and still goes back to the miniport.
            PNET_BUFFER nb = l->FirstNetBuffer;
            frame.nblFlags = l->NblFlags;
            // The frame type is stored in the pointer-sized slot itself, not behind it; the casts
            // keep its low 16 bits.
            frame.frameType = (USHORT)(ULONG_PTR)l->NetBufferListInfo[NetBufferListFrameType];
            frame.length = nb != nullptr ? nb->DataLength : 0;
            if (s.recordReceiveData && nb != nullptr) {
                frame.data = NetBufferBytes(nb);
            }
            // The sink's copy is taken now: once queued for return, the list may go back to the miniport.
            if (sink && nb != nullptr) {
                forSink.push_back(NetBufferBytes(nb));
            }
            record->received.Add(std::move(frame));
            record->toReturn.push_back(l);
        }
        if (n != count) {
            Problem("receive indication of %u lists said %u", n, count);
        }
        // Read under the lock, together with the lists just added to `toReturn`.
        queue = !record->holdReceives;
        NotifyIfAwaited(s.awaitedReceives, record->id, record->received.total);
    }
    for (const std::vector<uint8_t>& bytes : forSink) {
        sink(bytes.data(), bytes.size());
    }
    if (queue) {
        // Queued after the sink has seen this call's frames. Inserting a DPC that is already
        // queued does nothing, which is harmless: one run takes all of `toReturn`.
        KeInsertQueueDpc(&record->returnDpc, nullptr, nullptr);
    }
}

