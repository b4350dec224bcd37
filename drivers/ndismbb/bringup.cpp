// HCP bring-up: sync, versions, the five client ids, device identity, instance id, data format, the new-message
// reports switched on before and the radio state the module came back in. Runs at PASSIVE_LEVEL on the
// initialisation thread and later on the main thread; never twice at once.
#include "hcp_mbb.h"
#include "hcp_sms.h"

static const UCHAR gMpClientServices[] = {HCP_SVC_WDS, HCP_SVC_DMS, HCP_SVC_NAS, HCP_SVC_WMS, HCP_SVC_PDS};

// Gives back at the device the ids obtained before a failure, so that no bring-up leaks device ids.
static void MPReleaseObtainedClientIds(PMP_ADAPTER adapter, ULONG obtained)
{
    for (ULONG i = 0; i < obtained; i++) {
        UCHAR service = gMpClientServices[i];
        if (MPClientId(adapter, service) != 0 && !NT_SUCCESS(HCP_CtlReleaseClientId(adapter, service, adapter))) {
            MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "client id of service %u not released", service);
        }
    }
}

NTSTATUS MPAllocateClientIds(PMP_ADAPTER adapter)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;
    for (i = 0; i < RTL_NUMBER_OF(gMpClientServices); i++) {
        status = HCP_CtlGetClientId(adapter, gMpClientServices[i], adapter);
        if (NT_SUCCESS(status) && MPClientId(adapter, gMpClientServices[i]) == 0) {
            status = STATUS_UNSUCCESSFUL;   // answered, but refused
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "client id of service %u: 0x%08X", gMpClientServices[i],
                (unsigned)status);
        MPReleaseObtainedClientIds(adapter, i);
        HVUSB_ClearControlLineState(adapter->TransportDevice);
        MPClearClientIds(adapter);
    }
    return status;
}

NTSTATUS MPReadDeviceInfo(PMP_ADAPTER adapter)
{
    PAGED_CODE();
    if (MPClientId(adapter, HCP_SVC_DMS) == 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "no DMS client: device identity not read");
        return STATUS_UNSUCCESSFUL;
    }
    HCP_DmsQueryDeviceIdentity(adapter);
    const char* maker = HCP_IdentityString(adapter, HCP_ID_MANUFACTURER);
    const char* model = HCP_IdentityString(adapter, HCP_ID_MODEL);
    MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "device %s %s", maker != NULL ? maker : "-",
            model != NULL ? model : "-");
    HCP_BuildDeviceInfoBlob(adapter);
    return STATUS_SUCCESS;
}

static BOOLEAN MPRunBringUp(PMP_ADAPTER adapter)
{
    if (!NT_SUCCESS(HCP_CtlSync(adapter))) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "HCP sync failed");
    }
    NTSTATUS status = HCP_CtlGetVersionInfo(adapter);
    if (status == NDIS_STATUS_ADAPTER_REMOVED) {
        return FALSE;
    }
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "HCP versions: 0x%08X", (unsigned)status);
        return TRUE;
    }
    status = MPAllocateClientIds(adapter);
    MPReadDeviceInfo(adapter);
    if (NT_SUCCESS(status)) {
        HCP_CtlSetInstanceId(adapter);
        if (adapter->DataFormatSupported) {
            HCP_CtlSetDataFormat(adapter);
        }
        HCP_SmsRestoreReports(adapter);
        HCP_DmsRefreshRadioState(adapter);
    }
    return TRUE;
}

// FALSE only when the device went away during the bring-up.
BOOLEAN MPInitializeHcp(PMP_ADAPTER adapter)
{
    PAGED_CODE();
    BOOLEAN result = TRUE;
    if (MPClientId(adapter, HCP_SVC_WDS) != 0) {
        return TRUE;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "HCP bring-up above PASSIVE_LEVEL skipped");
        return TRUE;
    }
    // Client ids lost in D3: the session the module forgot with them is ended first.
    HCP_EndSessionLostInD3(adapter);
    if (InterlockedCompareExchange(&adapter->Hcp.BringUpBusy, 1, 0) != 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "HCP bring-up already running");
        return TRUE;
    }
    if (MPClientId(adapter, HCP_SVC_WDS) == 0) {
        result = MPRunBringUp(adapter);
    }
    InterlockedExchange(&adapter->Hcp.BringUpBusy, 0);
    return result;
}
