// Driver entry and unload of the network driver, the driver-wide state and the two tables NDIS reads.
#include "mp_adapter.h"
#include "mpioc.h"
#include "oids.h"

// Brings the network driver up and down. DriverEntry zeroes the shared state, detects the NDIS
// level, builds the handler table for that level, sets up the lists and locks, and only then
// registers with NDIS, which from there on calls in through the table. The steps share gMp, whose
// Ndis6 and Ndis620 flags decide the layout of the table and whether registration happens at all.
// A failing step undoes what was done before it, and MPUnload takes down a driver that did load.
MP_GLOBALS gMp;
// Holds the driver's own pool copy of its service key path. It stays empty when the path was empty
// or could not be copied, and it need not be zero-terminated, so readers must go by Length.
UNICODE_STRING gServicePath;

// The bound is repeated in the extern declaration in mp_adapter.h, so adding or removing an OID
// means changing both. Too small a bound fails to compile; too large a one leaves zero OIDs at the
// end of the list.
const NDIS_OID gSupportedOids[65] = {
    OID_GEN_SUPPORTED_LIST, OID_GEN_HARDWARE_STATUS, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE,
    OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_TRANSMIT_BLOCK_SIZE, OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_MAC_OPTIONS, OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_DRIVER_VERSION, OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_PNP_CAPABILITIES, OID_802_3_PERMANENT_ADDRESS, OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST, OID_802_3_MAXIMUM_LIST_SIZE, OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_SUPPORTED_GUIDS, OID_GEN_VENDOR_ID, OID_PNP_QUERY_POWER, OID_PNP_SET_POWER, OID_GEN_LINK_SPEED,
    OID_GEN_VENDOR_DESCRIPTION, OID_GEN_PROTOCOL_OPTIONS, OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_PHYSICAL_MEDIUM, OID_GEN_XMIT_OK, OID_GEN_RCV_OK, OID_GEN_XMIT_ERROR, OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER, OID_GEN_BROADCAST_FRAMES_XMIT, OID_GEN_BROADCAST_FRAMES_RCV,
    OID_802_3_MAC_OPTIONS, OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS, OID_WWAN_DRIVER_CAPS, OID_WWAN_DEVICE_CAPS, OID_WWAN_READY_INFO,
    OID_WWAN_RADIO_STATE, OID_WWAN_PIN, OID_WWAN_PIN_LIST, OID_WWAN_HOME_PROVIDER, OID_WWAN_VISIBLE_PROVIDERS,
    OID_WWAN_REGISTER_STATE, OID_WWAN_SIGNAL_STATE, OID_WWAN_PACKET_SERVICE, OID_WWAN_PROVISIONED_CONTEXTS,
    OID_WWAN_CONNECT, OID_WWAN_SMS_CONFIGURATION, OID_WWAN_SMS_READ, OID_WWAN_SMS_SEND, OID_WWAN_SMS_DELETE,
    OID_WWAN_SMS_STATUS, OID_GEN_INTERRUPT_MODERATION, OID_GEN_LINK_PARAMETERS, OID_GEN_STATISTICS,
    OID_GEN_LINK_STATE, OID_KELO_DEVICE_INFO,
};

// Maps a GUID to OID_KELO_DEVICE_INFO, so that WMI clients can ask for the device information
// without issuing the OID themselves.
const NDIS_GUID gSupportedGuids[1] = {
    {{0xDE81837E, 0xBD78, 0x4EC8, {0xAB, 0xA8, 0x89, 0xB7, 0xD0, 0x26, 0xC1, 0xCF}},
     {OID_KELO_DEVICE_INFO},
     256,
     fNDIS_GUID_TO_OID | fNDIS_GUID_ANSI_STRING | fNDIS_GUID_ARRAY | fNDIS_GUID_ENABLED},
};

// A size in bytes, not a count: 65 OIDs of 4 bytes give 260.
static void MPInitSupportedOidListSize(void) { gMp.SupportedOidListSize = sizeof(gSupportedOids); }
static void MPInitSupportedGuidListSize(void) { gMp.SupportedGuidListSize = sizeof(gSupportedGuids); }

// Windows Vista brought NDIS 6.0 and Windows 7 brought NDIS 6.20. On Windows 7 and later both
// flags are set, on Vista only Ndis6, on older systems neither. This has to run after gMp is
// zeroed and before MPBuildCharacteristics reads the flags.
void MPDetectNdisVersion(void)
{
    gMp.Ndis6 = FALSE;
    gMp.Ndis620 = FALSE;
    if (RtlIsNtDdiVersionAvailable(0x06000000)) {
        gMp.Ndis6 = TRUE;
    }
    if (RtlIsNtDdiVersionAvailable(0x06010000)) {
        gMp.Ndis6 = TRUE;
        gMp.Ndis620 = TRUE;
    }
}

void MPInitGlobals(void)
{
    RtlZeroMemory(&gHvusbDriver, sizeof(gHvusbDriver));
    // The sizeof of the literal counts the terminator, so 9 bytes are copied.
    RtlCopyMemory(gHvusbDriver.DeviceName, "hvusbnet", sizeof("hvusbnet"));
    // Works as a lock: the event starts signaled, one waiter gets through and resets it, and the
    // next waits until it is set again.
    KeInitializeEvent(&gHvusbDriver.CreateLock, SynchronizationEvent, TRUE);
    HVUSB_InitNotificationSlots();
}

// Clearing the handle makes a repeated call do nothing, as does a call before registration has
// succeeded.
void MPDeregisterDriver(void)
{
    if (gMp.Ndis6 && gMp.DriverHandle != NULL) {
        NdisMDeregisterMiniportDriver(gMp.DriverHandle);
        gMp.DriverHandle = NULL;
    }
}

// There are no optional handlers to register; success lets the registration go on.
NDIS_STATUS MPSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext)
{
    PAGED_CODE();
    return NDIS_STATUS_SUCCESS;
}

// The record is zeroed as a whole: its size depends on the build, never on a literal.
static void MPBuildCharacteristics(PNDIS_MINIPORT_DRIVER_CHARACTERISTICS chars)
{
    RtlZeroMemory(chars, sizeof(*chars));
    chars->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    // Revision, size and version number must agree, since NDIS checks them together. Revision 2
    // belongs to NDIS 6.20, revision 1 to 6.0.
    if (gMp.Ndis620) {
        chars->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        chars->MajorNdisVersion = 6;
        chars->MinorNdisVersion = 20;
    } else {
        chars->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        chars->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        chars->MajorNdisVersion = 6;
        chars->MinorNdisVersion = 0;
    }
    chars->MajorDriverVersion = 2;
    chars->MinorDriverVersion = 0;
    chars->Flags = NDIS_WDM_DRIVER;
    chars->SetOptionsHandler = MPSetOptions;
    chars->InitializeHandlerEx = MPInitializeEx;
    chars->HaltHandlerEx = MPHaltEx;
    chars->UnloadHandler = MPUnload;
    chars->PauseHandler = MPPause;
    chars->RestartHandler = MPRestart;
    chars->OidRequestHandler = MPOidRequest;
    chars->SendNetBufferListsHandler = MPSendNetBufferLists;
    chars->ReturnNetBufferListsHandler = MPReturnNetBufferLists;
    chars->CancelSendHandler = MPCancelSend;
    chars->CheckForHangHandlerEx = MPCheckForHangEx;
    chars->ResetHandlerEx = MPResetEx;
    chars->DevicePnPEventNotifyHandler = MPDevicePnPEventNotify;
    chars->ShutdownHandlerEx = MPShutdownEx;
    chars->CancelOidRequestHandler = MPCancelOidRequest;
    // These two members lie beyond the size announced for revision 1, so they are filled in only
    // for revision 2.
    if (gMp.Ndis620) {
        chars->DirectOidRequestHandler = MPDirectOidRequest;
        chars->CancelDirectOidRequestHandler = MPCancelDirectOidRequest;
    }
}

static void MPFreeServicePath(void)
{
    if (gServicePath.Buffer != NULL) {
        ExFreePoolWithTag(gServicePath.Buffer, MP_TAG_GENERAL);
    }
    // Leaves no stale pointer behind, so a second call is harmless.
    RtlZeroMemory(&gServicePath, sizeof(gServicePath));
}

// The path passed to DriverEntry is valid only until that routine returns, so later users need a
// copy.
static void MPCopyServicePath(PUNICODE_STRING registryPath)
{
    RtlZeroMemory(&gServicePath, sizeof(gServicePath));
    if (registryPath->Length == 0) {
        return;
    }
    // Exactly Length bytes, with no room for a terminator: a path of 50 characters gets 100 bytes.
    gServicePath.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, registryPath->Length, MP_TAG_GENERAL);
    if (gServicePath.Buffer == NULL) {
        MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_ERROR, "DriverEntry: no memory for the service path");
        // Running out of memory here does not stop the driver from loading; the path just stays
        // empty.
        return;
    }
    // Must be set before the copy, because RtlCopyUnicodeString copies no more than the
    // destination's MaximumLength.
    gServicePath.MaximumLength = registryPath->Length;
    RtlCopyUnicodeString(&gServicePath, registryPath);
}

// More than a trace: DriverEntry gives up with STATUS_UNSUCCESSFUL when the conversion to ANSI
// fails.
static NTSTATUS MPTraceRegistryPath(PUNICODE_STRING registryPath)
{
    ANSI_STRING text;
    NTSTATUS status = RtlUnicodeStringToAnsiString(&text, registryPath, TRUE);
    if (NT_SUCCESS(status)) {
        MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_INFO, "DriverEntry: %Z", &text);
        RtlFreeAnsiString(&text);
    }
    return status;
}

static void MPResetDriverLists(void)
{
    // The client lock is a separate allocation, which the caller must have made before this call.
    NdisAllocateSpinLock(gMp.UserClientLock);
    InitializeListHead(&gMp.UserClients);
    InitializeListHead(&gMp.AdapterMap);
    InitializeListHead(&gMp.Adapters);
    NdisAllocateSpinLock(&gMp.AdapterLock);
    // Written with release after the map's list head and its lock are initialised, so a reader
    // that sees 1 with an acquire read also sees both of them ready.
    WriteUCharRelease(&gMp.AdapterMapReady, 1);
    gMp.MacCounter = 0;
    gMp.SystemPowerState = 0;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    NTSTATUS status = STATUS_SUCCESS;

    RtlZeroMemory(&gMp, sizeof(gMp));
    MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_INFO, "DriverEntry: built " __DATE__ " " __TIME__);
    MPDetectNdisVersion();
    MPInitSupportedOidListSize();
    MPInitSupportedGuidListSize();
    gMp.DriverObject = driverObject;
    MPInitGlobals();

    // The loop runs once; `break` takes each failure to the common clean-up below it.
    do {
        if (!NT_SUCCESS(MPTraceRegistryPath(registryPath))) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        MPCopyServicePath(registryPath);
        if (gMp.Ndis6) {
            MPBuildCharacteristics(&chars);
        }
        gMp.UserClientLock = (PNDIS_SPIN_LOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(NDIS_SPIN_LOCK),
                                                                    MP_TAG_CLIENT_LOCK);
        if (gMp.UserClientLock == NULL) {
            MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_ERROR, "DriverEntry: no memory for the client lock");
            // Nothing is registered yet, so the handle is still NULL and this call does nothing.
            MPDeregisterDriver();
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(gMp.UserClientLock, sizeof(NDIS_SPIN_LOCK));
        // The lists and locks have to exist before registration, after which NDIS may start
        // adapters that use them.
        MPResetDriverLists();
        if (gMp.Ndis6) {
            status = NdisMRegisterMiniportDriver(driverObject, registryPath, NULL, &chars, &gMp.DriverHandle);
            if (status != NDIS_STATUS_SUCCESS) {
                MPTrace(NULL, MP_TRACE_INIT, MP_LEVEL_ERROR, "DriverEntry: registration failed 0x%08X", status);
                // A failed registration leaves no handle to give back, and NULL keeps the next
                // call from passing one to NDIS.
                gMp.DriverHandle = NULL;
                MPDeregisterDriver();
                ExFreePoolWithTag(gMp.UserClientLock, MP_TAG_CLIENT_LOCK);
                gMp.UserClientLock = NULL;
                break;
            }
        }
        // NDIS fills in the driver object's dispatch table during registration, so a change to
        // that table has to come after it.
        HVUSB_HookPowerDispatch(driverObject);
        MPIOCWatchProcesses(TRUE);
        status = NDIS_STATUS_SUCCESS;
    } while (FALSE);

    // MPUnload is not called for a driver whose DriverEntry failed, so the path copy has to be
    // freed here.
    if (!NT_SUCCESS(status)) {
        MPFreeServicePath();
    }
    return status;
}

void MPUnload(PDRIVER_OBJECT driverObject)
{
    PAGED_CODE();
    // Ends the process watching that DriverEntry turned on as its last step.
    MPIOCWatchProcesses(FALSE);
    HVUSB_UnloadLayer(driverObject);
    HVUSB_RemoveAdapterMapping(NULL);
    if (gMp.UserClientLock != NULL) {
        ExFreePoolWithTag(gMp.UserClientLock, MP_TAG_CLIENT_LOCK);
        gMp.UserClientLock = NULL;
    }
    MPDeregisterDriver();
}
