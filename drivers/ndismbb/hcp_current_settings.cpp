// The IP settings of a raw-IP connection: Get Current Settings sent by the main thread's connected work,
// which waits for the worker to store the answer.
#include "hcp_mbb.h"

#define HCP_REQUESTED_SETTINGS 0x310   // DNS, IP address, gateway and mask
#define HCP_CURRENT_SETTINGS_WAIT_MS 3000

static USHORT HCP_WdsCurrentSettingsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message)
{
    return HcpAppendTlvU32(message, 0x10, HCP_REQUESTED_SETTINGS) ? HcpReadU16((const UCHAR*)message + 2)
                                                                   : HCP_TLV_OVERFLOW;
}

NTSTATUS HCP_WdsGetCurrentSettingsSync(PMP_ADAPTER adapter)
{
    LARGE_INTEGER timeout;
    if (MPClientId(adapter, HCP_SVC_WDS) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&adapter->SettingsEvent);
    if (HCP_SendRequest(adapter, NULL, HCP_SVC_WDS, HCP_WDS_GET_CURRENT_SETTINGS, HCP_WdsCurrentSettingsTlvs, 1) ==
        0) {
        return STATUS_UNSUCCESSFUL;
    }
    timeout.QuadPart = -(LONGLONG)HCP_CURRENT_SETTINGS_WAIT_MS * 10000;
    if (KeWaitForSingleObject(&adapter->SettingsEvent, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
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

// Worker thread. The waiting main thread is told in every case.
UCHAR HCP_WdsGetCurrentSettingsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot)
{
    BOOLEAN ok = HcpMessageSucceeded(message);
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
    KeSetEvent(&adapter->SettingsEvent, IO_NO_INCREMENT, FALSE);
    return ok ? HCP_HANDLER_OK : HCP_HANDLER_ERROR;
}
