// Provisioned contexts (OID_WWAN_PROVISIONED_CONTEXTS) after the serving-system check: the CDMA context kept
// in the adapter's registry value "CDMAContext", with its password stored only in the protected form of the
// machine's protection service; a GSM device's default profile goes to the device (hcp_profile.cpp). Worker thread, PASSIVE_LEVEL. Passwords are never traced.
#include "hcp_mbb.h"

#define HCP_CONTEXT_PROTECTED 0x5050    // in the record's padding: the Password field is protected

static const WCHAR kCdmaContextValue[] = u"CDMAContext";
static const WCHAR kContextPasswordSetting[] = u"MPContextPassword";

// ---- registry value

static NTSTATUS HCP_ContextValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PCWSTR name, BOOLEAN write)
{
    NDIS_HANDLE configuration = NULL;
    NDIS_STRING valueName;
    NTSTATUS status;
    RtlInitUnicodeString(&valueName, name);
    if (MPOpenConfiguration(adapter->AdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    status = write ? HVUSB_WriteConfigBinary(configuration, &valueName, buffer, length)
                   : HVUSB_ReadConfigBinary(configuration, &valueName, buffer, length);
    NdisCloseConfiguration(configuration);
    if (status == STATUS_INSUFFICIENT_RESOURCES && !write) {
        return status;
    }
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS HCP_ReadContextValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PCWSTR name)
{
    return HCP_ContextValue(adapter, buffer, length, name, FALSE);
}

NTSTATUS HCP_WriteContextValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PCWSTR name)
{
    return HCP_ContextValue(adapter, buffer, length, name, TRUE);
}

// The protection mark sits in the record's padding after the Password field.
static PUSHORT HCP_ProtectionMark(PWWAN_CONTEXT record)
{
    return (PUSHORT)((PUCHAR)record + NDIS_RTL_SIZEOF_THROUGH_FIELD(WWAN_CONTEXT, Password));
}

// Every text of a record ends within its field, whoever wrote the record.
static void HCP_TerminateContextTexts(PWWAN_CONTEXT record)
{
    record->AccessString[WWAN_ACCESSSTRING_LEN - 1] = 0;
    record->UserName[WWAN_USERNAME_LEN - 1] = 0;
    record->Password[WWAN_PASSWORD_LEN - 1] = 0;
}

// The stored record with its password as text; a record stored with a plain password is read as it is.
NTSTATUS HCP_LoadCdmaContext(PMP_ADAPTER adapter, PVOID buffer, ULONG length)
{
    PWWAN_CONTEXT record = (PWWAN_CONTEXT)buffer;
    NTSTATUS status;
    if (length < sizeof(WWAN_CONTEXT)) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(record, sizeof(WWAN_CONTEXT));
    status = HCP_ReadContextValue(adapter, record, sizeof(WWAN_CONTEXT), kCdmaContextValue);
    if (NT_SUCCESS(status) && *HCP_ProtectionMark(record) == HCP_CONTEXT_PROTECTED) {
        status = KeloUnprotectData(record->Password, sizeof(record->Password));
        *HCP_ProtectionMark(record) = 0;
    }
    if (NT_SUCCESS(status)) {
        HCP_TerminateContextTexts(record);
    }
    return status;
}

// Stores the record with its password protected; the caller's record is left as it was.
NTSTATUS HCP_SaveCdmaContext(PMP_ADAPTER adapter, PVOID buffer, ULONG length)
{
    PWWAN_CONTEXT stored = NULL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (length >= sizeof(WWAN_CONTEXT)) {
        stored = (PWWAN_CONTEXT)ExAllocatePoolWithTag(PagedPool, sizeof(WWAN_CONTEXT), MP_TAG_GENERAL);
    }
    if (stored != NULL) {
        RtlCopyMemory(stored, buffer, sizeof(WWAN_CONTEXT));
        HCP_TerminateContextTexts(stored);
        *HCP_ProtectionMark(stored) = HCP_CONTEXT_PROTECTED;
        status = KeloProtectData(stored->Password, sizeof(stored->Password));
        if (NT_SUCCESS(status)) {
            status = HCP_WriteContextValue(adapter, stored, sizeof(WWAN_CONTEXT), kCdmaContextValue);
        }
        RtlSecureZeroMemory(stored, sizeof(WWAN_CONTEXT));
        ExFreePoolWithTag(stored, MP_TAG_GENERAL);
    }
    return status;
}

// ---- the default CDMA context

// The default password is the adapter setting the installer writes; without it the password is empty.
static void HCP_DefaultContextPassword(PMP_ADAPTER adapter, PWCHAR field)
{
    NDIS_HANDLE configuration = NULL;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status;
    NDIS_STRING name;
    RtlInitUnicodeString(&name, kContextPasswordSetting);
    if (MPOpenConfiguration(adapter->AdapterHandle, &configuration) != NDIS_STATUS_SUCCESS) {
        return;
    }
    NdisReadConfiguration(&status, &parameter, configuration, &name, NdisParameterString);
    if (status == NDIS_STATUS_SUCCESS && parameter != NULL && parameter->ParameterType == NdisParameterString &&
        parameter->ParameterData.StringData.Buffer != NULL) {
        ULONG units = parameter->ParameterData.StringData.Length / sizeof(WCHAR);
        if (units > HCP_CONTEXT_PASSWORD_SETTING_UNITS) {
            units = HCP_CONTEXT_PASSWORD_SETTING_UNITS;
        }
        RtlCopyMemory(field, parameter->ParameterData.StringData.Buffer, units * sizeof(WCHAR));
    }
    NdisCloseConfiguration(configuration);
}

static void HCP_PutDefaultCdmaContext(PMP_ADAPTER adapter, PWWAN_CONTEXT record)
{
    RtlZeroMemory(record, sizeof(*record));
    record->ContextId = 1;
    record->ContextType = WwanContextTypeInternet;
    HCP_PutText(record->AccessString, WWAN_ACCESSSTRING_LEN, "#777");
    HCP_PutText(record->UserName, WWAN_USERNAME_LEN, "username");
    HCP_DefaultContextPassword(adapter, record->Password);
}

// The payload's one context element, after the list header.
static PWWAN_CONTEXT HCP_ContextElement(PMP_REQUEST_SLOT slot)
{
    return (PWWAN_CONTEXT)((PNDIS_WWAN_PROVISIONED_CONTEXTS)HCP_Payload(slot) + 1);
}

// ---- the OID's steps

static NDIS_STATUS HCP_QueryCdmaContext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    PWWAN_CONTEXT element = HCP_ContextElement(slot);
    if (!NT_SUCCESS(HCP_LoadCdmaContext(adapter, element, sizeof(*element)))) {
        HCP_PutDefaultCdmaContext(adapter, element);
        if (!NT_SUCCESS(HCP_SaveCdmaContext(adapter, element, sizeof(*element)))) {
            RtlSecureZeroMemory(element, sizeof(*element));
            return WWAN_STATUS_READ_FAILURE;
        }
    }
    ((PNDIS_WWAN_PROVISIONED_CONTEXTS)HCP_Payload(slot))->ContextListHeader.ElementCount = 1;
    slot->IndicationPayloadSize = sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS) + sizeof(*element);
    return NDIS_STATUS_SUCCESS;
}

// The request's context is acceptable for this class of device.
static BOOLEAN HCP_ContextAcceptable(PMP_REQUEST_SLOT slot, ULONG highestAuth)
{
    ULONG id = HCP_PROVISIONED_FIELD(slot, ContextId);
    return (BOOLEAN)((id == 1 || id == WWAN_CONTEXT_ID_APPEND) &&
                     HCP_PROVISIONED_FIELD(slot, ContextType) == WwanContextTypeInternet &&
                     HCP_PROVISIONED_FIELD(slot, Compression) == WwanCompressionNone &&
                     HCP_PROVISIONED_FIELD(slot, AuthType) <= highestAuth);
}

static NDIS_STATUS HCP_SetCdmaContext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    // The request's context up to its provider id is a WWAN_CONTEXT, the record stored.
    PWWAN_SET_CONTEXT record = &((PNDIS_WWAN_SET_PROVISIONED_CONTEXT)slot->BufferCopy)->ProvisionedContext;
    if (!HCP_ContextAcceptable(slot, WwanAuthProtocolMsChapV2)) {
        return WWAN_STATUS_INVALID_PARAMETERS;
    }
    record->ContextId = 1;
    return NT_SUCCESS(HCP_SaveCdmaContext(adapter, record, sizeof(WWAN_CONTEXT))) ? NDIS_STATUS_SUCCESS
                                                                                  : WWAN_STATUS_WRITE_FAILURE;
}

// The GSM device keeps its default profile itself: the request goes on to the device on the slot.
static NDIS_STATUS HCP_SetGsmContext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    if (!HCP_ContextAcceptable(slot, WwanAuthProtocolChap)) {
        return WWAN_STATUS_INVALID_PARAMETERS;
    }
    return HCP_SendRequest(adapter, slot, HCP_SVC_WDS, HCP_WDS_MODIFY_PROFILE, HCP_WdsModifyProfileTlvs, 1) != 0
               ? NDIS_STATUS_SUCCESS
               : WWAN_STATUS_WRITE_FAILURE;
}

static NDIS_STATUS HCP_QueryGsmContext(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    return HCP_SendRequest(adapter, slot, HCP_SVC_WDS, HCP_WDS_GET_DEFAULT_SETTINGS, HCP_WdsDefaultSettingsTlvs,
                           1) != 0
               ? NDIS_STATUS_SUCCESS
               : WWAN_STATUS_READ_FAILURE;
}

void HCP_ProvisionedAfterServingSystem(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot)
{
    LONG cellularClass = ReadAcquire(&adapter->Hcp.CellularClass);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (cellularClass == HCP_CLASS_CDMA || cellularClass == HCP_CLASS_GSM) {
        status = HCP_StatusByDeviceState(adapter, NDIS_STATUS_SUCCESS, HCP_REFUSE_NOT_READY);
    }
    if (status != NDIS_STATUS_SUCCESS || cellularClass == HCP_CLASS_UNKNOWN) {
        // refused by the device state, or nothing to do for an unknown class
    } else if (cellularClass == HCP_CLASS_GSM) {
        status = slot->IsSet ? HCP_SetGsmContext(adapter, slot) : HCP_QueryGsmContext(adapter, slot);
    } else if (slot->IsSet) {
        status = HCP_SetCdmaContext(adapter, slot);
    } else {
        status = HCP_QueryCdmaContext(adapter, slot);
    }
    HCP_SetSlotResult(slot, status);
}

void HCP_InitProvisionedContexts(PMP_ADAPTER adapter, PUCHAR payload)
{
    UNREFERENCED_PARAMETER(adapter);
    ((PNDIS_WWAN_PROVISIONED_CONTEXTS)payload)->ContextListHeader.ElementType = WwanStructContext;
}
