// The IP settings of a raw-IP connection: Get Current Settings sent by the main thread's connected work,
// which waits for the worker to store the answer.
#include "hcp_mbb.h"

#define HCP_REQUESTED_SETTINGS 0x310   // DNS, IP address, gateway and mask
#define HCP_CURRENT_SETTINGS_WAIT_MS 3000

// The request's service header lies just before its message: the answer awaited carries its transaction id.
static USHORT HCP_WdsCurrentSettingsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    USHORT transaction = HcpReadU16((const UCHAR*)message - HCP_SERVICE_HEADER_SIZE + 1);
    NdisAcquireSpinLock(&adapter->ControlLock);
    adapter->SettingsAwaited = 1u + transaction;
    adapter->SettingsAnswered = 0;
    NdisReleaseSpinLock(&adapter->ControlLock);
    return HcpAppendTlvU32(message, 0x10, HCP_REQUESTED_SETTINGS) ? HcpReadU16((const UCHAR*)message + 2)
                                                                   : HCP_TLV_OVERFLOW;
}

// Main thread, while no answer is awaited (the worker stores only an awaited one): the next session's
// settings start from none, so a refused or missing answer leaves nothing of the last session's.
void HCP_ClearIpSettings(PMP_ADAPTER adapter)
{
    adapter->Ipv4Valid = 0;
    adapter->Ipv4Address = 0;
    adapter->Ipv4Gateway = 0;
    adapter->Ipv4Mask = 0;
    RtlZeroMemory(adapter->Ipv4Dns, sizeof(adapter->Ipv4Dns));
    adapter->Ipv6Reported = 0;
    RtlZeroMemory(adapter->Ipv6Dns, sizeof(adapter->Ipv6Dns));
}

// Ends the wait: a later answer is not stored. TRUE when the awaited answer came and succeeded.
static BOOLEAN HCP_EndSettingsWait(PMP_ADAPTER adapter)
{
    NdisAcquireSpinLock(&adapter->ControlLock);
    BOOLEAN answered = (BOOLEAN)(adapter->SettingsAnswered != 0);
    adapter->SettingsAwaited = 0;
    adapter->SettingsAnswered = 0;
    NdisReleaseSpinLock(&adapter->ControlLock);
    return answered;
}

// Success only on a successful answer to this request that holds an address.
NTSTATUS HCP_WdsGetCurrentSettingsSync(PMP_ADAPTER adapter)
{
    LARGE_INTEGER timeout;
    if (MPClientId(adapter, HCP_SVC_WDS) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    HCP_ClearIpSettings(adapter);
    KeClearEvent(&adapter->SettingsEvent);
    if (HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_GET_CURRENT_SETTINGS, HCP_WdsCurrentSettingsTlvs, 1) ==
        0) {
        HCP_EndSettingsWait(adapter);
        return STATUS_UNSUCCESSFUL;
    }
    timeout.QuadPart = -(LONGLONG)HCP_CURRENT_SETTINGS_WAIT_MS * 10000;
    KeWaitForSingleObject(&adapter->SettingsEvent, Executive, KernelMode, FALSE, &timeout);
    if (!HCP_EndSettingsWait(adapter)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "current settings refused or not answered");
        return STATUS_UNSUCCESSFUL;
    }
    return adapter->Ipv4Address != 0 || adapter->Ipv6Reported ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The device's 32-bit number in network order (first octet at the lowest address).
static ULONG HCP_NetworkOrder(ULONG value)
{
    return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

typedef struct _HCP_SETTING_ROW {
    UCHAR Type;
    SIZE_T Field;   // offset of the adapter's ULONG
} HCP_SETTING_ROW;

static const HCP_SETTING_ROW gSettingRows[] = {
    {0x15, FIELD_OFFSET(MP_ADAPTER, Ipv4Dns[0])},
    {0x16, FIELD_OFFSET(MP_ADAPTER, Ipv4Dns[1])},
    {0x20, FIELD_OFFSET(MP_ADAPTER, Ipv4Gateway)},
    {0x21, FIELD_OFFSET(MP_ADAPTER, Ipv4Mask)},
};

// One TLV of the answer, by its own length: an IPv6 address is not a 4-byte value.
static void HCP_StoreSetting(PMP_ADAPTER adapter, UCHAR type, PHCP_READER value)
{
    ULONG number = 0;
    if (type == 0x25) {
        adapter->Ipv6Reported = 1;
        return;
    }
    if (HcpReaderRemaining(value) != 4 || !HcpReadU32(value, &number)) {
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "current setting 0x%02X skipped", type);
        return;
    }
    if (type == 0x1E) {
        adapter->Ipv4Valid = 1;
        adapter->Ipv4Address = number == 0xFFFFFFFF ? 0 : HCP_NetworkOrder(number);
        adapter->Ipv6Reported = number == 0xFFFFFFFF ? 1 : adapter->Ipv6Reported;
        return;
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(gSettingRows); i++) {
        if (gSettingRows[i].Type == type) {
            *(PULONG)((PUCHAR)adapter + gSettingRows[i].Field) = HCP_NetworkOrder(number);
            return;
        }
    }
    MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "current setting 0x%02X not used", type);
}

// Worker thread. Only the answer the main thread waits for is taken, under the control lock that its wait's
// end takes: a late answer of an earlier request, or a second one, changes nothing.
UCHAR HCP_WdsGetCurrentSettingsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
    NdisAcquireSpinLock(&adapter->ControlLock);
    if (adapter->SettingsAwaited != 1u + adapter->ResponseTransaction) {
        NdisReleaseSpinLock(&adapter->ControlLock);
        MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_INFO, "current settings answer 0x%04X not awaited: ignored",
                adapter->ResponseTransaction);
        return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
    }
    if (ok && adapter->DataFormatSupported == 1) {
        ULONG offset = 0;
        UCHAR type;
        HCP_READER value;
        while (HcpMessageNextTlv(message, &offset, &type, &value)) {
            if (type != 0x02) {
                HCP_StoreSetting(adapter, type, &value);
            }
        }
    }
    adapter->SettingsAwaited = 0;
    adapter->SettingsAnswered = ok;
    KeSetEvent(&adapter->SettingsEvent, IO_NO_INCREMENT, FALSE);
    NdisReleaseSpinLock(&adapter->ControlLock);
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}
