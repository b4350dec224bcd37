// The mobile-broadband engine's device-state machines: the ready state, PIN and radio. Their
// device-management messages and the handlers and builders that the dispatcher and the receive tables name;
// the WWAN records and values they fill are the platform's (wwan.h).
#pragma once

#include "hcp_client.h"

// A CDMA device takes short messages of this many bytes.
#define READY_CDMA_SMS_BYTES 159

// Groups of the platform's data classes the registration steps tell apart.
#define HCP_DATA_CLASS_2G (WWAN_DATA_CLASS_GPRS | WWAN_DATA_CLASS_EDGE)
#define HCP_DATA_CLASS_HSPA (WWAN_DATA_CLASS_HSDPA | WWAN_DATA_CLASS_HSUPA)
#define HCP_DATA_CLASS_UMTS_FAMILY (WWAN_DATA_CLASS_UMTS | HCP_DATA_CLASS_HSPA)
#define HCP_DATA_CLASS_3G_AND_UP (HCP_DATA_CLASS_UMTS_FAMILY | WWAN_DATA_CLASS_LTE)
#define HCP_DATA_CLASS_GSM_FAMILY (HCP_DATA_CLASS_2G | HCP_DATA_CLASS_3G_AND_UP)

// ---- Device ready state (MP_ADAPTER.ReadyState)
#define MP_READY_NONE 0
#define MP_READY_OFF 1
#define MP_READY_READY 2
#define MP_READY_BAD_SIM 3
#define MP_READY_NO_SIM 4
#define MP_READY_LOCKED 5
#define MP_READY_NOT_ACTIVATED 6

#define MP_RADIO_UNKNOWN 0
#define MP_RADIO_OFF 1
#define MP_RADIO_ON 2

// Refusal sets of HCP_StatusByDeviceState: one bit per ready state, and radio off.
#define HCP_REFUSE_RADIO_OFF 0x1
#define HCP_REFUSE(state) (1u << (state))
// The ready-state refusal of the network answers: off, no SIM, locked (or a control key), bad SIM.
#define HCP_REFUSE_NOT_READY \
    (HCP_REFUSE(MP_READY_OFF) | HCP_REFUSE(MP_READY_NO_SIM) | HCP_REFUSE(MP_READY_LOCKED) | HCP_REFUSE(MP_READY_BAD_SIM))

// ---- Device-management messages of these machines
#define HCP_DMS_SET_EVENT_REPORT 0x01
#define HCP_DMS_EVENT_REPORT_IND 0x01
#define HCP_DMS_UIM_SET_PIN_PROTECTION 0x27
#define HCP_DMS_UIM_VERIFY_PIN 0x28
#define HCP_DMS_UIM_UNBLOCK_PIN 0x29
#define HCP_DMS_UIM_CHANGE_PIN 0x2A
#define HCP_DMS_UIM_GET_PIN_STATUS 0x2B
#define HCP_DMS_GET_OPERATING_MODE 0x2D
#define HCP_DMS_SET_OPERATING_MODE 0x2E
#define HCP_DMS_GET_ACTIVATION_STATE 0x31
#define HCP_DMS_ACTIVATE_AUTOMATIC 0x32
#define HCP_DMS_ACTIVATE_MANUAL 0x33
#define HCP_DMS_UIM_GET_ICCID 0x3C
#define HCP_DMS_UIM_GET_CONTROL_KEY_STATUS 0x40
#define HCP_DMS_UIM_SET_CONTROL_KEY_PROTECTION 0x41
#define HCP_DMS_UIM_UNBLOCK_CONTROL_KEY 0x42
#define HCP_DMS_GET_UIM_STATE 0x44

// Result-TLV errors these machines tell apart.
#define HCP_ERR_INCORRECT_PIN 12
#define HCP_ERR_ARGUMENT_TOO_LONG 19
#define HCP_ERR_DEVICE_IN_USE 23
#define HCP_ERR_DEVICE_UNSUPPORTED 25
#define HCP_ERR_NO_EFFECT 26
#define HCP_ERR_PIN_BLOCKED 35
#define HCP_ERR_PIN_ALWAYS_BLOCKED 36
#define HCP_ERR_ACCESS_DENIED 82
#define HCP_ERR_HARDWARE_RESTRICTED 83

// PIN status values of the device.
#define HCP_PIN_UNINITIALIZED 0
#define HCP_PIN_ENABLED_UNVERIFIED 1
#define HCP_PIN_ENABLED_VERIFIED 2
#define HCP_PIN_DISABLED 3
#define HCP_PIN_BLOCKED 4
#define HCP_PIN_BLOCKED_PERMANENTLY 5

// Operating modes the driver asks for.
#define HCP_MODE_ONLINE 0
#define HCP_MODE_PERSISTENT_LOW_POWER 6
#define HCP_MODE_MODE_ONLY_LOW_POWER 7

// Bounded waits of the handlers on the device-management sync event.
#define HCP_DEVICE_IN_USE_WAIT_MS 1000
#define HCP_SET_MODE_WAIT_MS 3000
#define HCP_LOW_POWER_WAIT_MS 4000
#define HCP_INFORMATION_RETRY_MS 5000
#define HCP_INFORMATION_RETRY_LIMIT 3   // re-sends of one request's Get Serving System before it fails

// ---- Signal strength
#define HCP_SIGNAL_POLL_MS 30000
#define HCP_SIGNAL_THRESHOLD_DEFAULT 5
#define HCP_RSSI_UNKNOWN 99
#define HCP_NAS_SET_EVENT_REPORT 0x02
#define HCP_NAS_EVENT_REPORT_IND 0x02

// ---- Registration and packet service
#define HCP_NAS_SERVING_SYSTEM_IND 0x24
#define HCP_NAS_GET_PLMN_NAME 0x44
#define HCP_NAS_GET_HOME_NETWORK 0x25
#define HCP_NAS_PERFORM_NETWORK_SCAN 0x21
#define HCP_NAS_INITIATE_NETWORK_REGISTER 0x22
#define HCP_NAS_INITIATE_ATTACH 0x23
#define HCP_NAS_SET_TECHNOLOGY_PREFERENCE 0x2A
#define HCP_NAS_GET_RF_INFO 0x31
#define HCP_ERR_NO_NETWORK_FOUND 13
#define HCP_ERR_INFORMATION_UNAVAILABLE 74
#define HCP_ERR_INVALID_REGISTER_ACTION 32
#define HCP_REGISTER_GUARD_MS 30000
#define HCP_ATTACH_GUARD_MS 20000
#define HCP_ATTACH_WAIT_MS 1000
#define HCP_ATTACH_WAIT_LIMIT 20

// ---- Shared engine helpers (hcp_ready.cpp)
LONG HCP_ReadyState(PMP_ADAPTER adapter);
void HCP_SetReadyState(PMP_ADAPTER adapter, LONG state);
LONG HCP_RadioState(PMP_ADAPTER adapter);
void HCP_SetRadioState(PMP_ADAPTER adapter, LONG state);
// The status of a request from the device state, in precedence order: the ready states of `refuse`, then
// radio off when asked; otherwise `status` (the device's answer).
NDIS_STATUS HCP_StatusByDeviceState(PMP_ADAPTER adapter, NDIS_STATUS status, ULONG refuse);
// TRUE when the slot serves `oid` with its payload; a slot of another OID gets `wrong` and is not touched.
BOOLEAN HCP_SlotServes(PMP_REQUEST_SLOT slot, NDIS_OID oid, ULONG payloadSize, NDIS_STATUS wrong);
PUCHAR HCP_Payload(PMP_REQUEST_SLOT slot);
// The request record's 32-bit field at `offset` (sets only; the OID entry checked the record's length).
ULONG HCP_SetField(PMP_REQUEST_SLOT slot, ULONG offset);
// The 32-bit `field` of the set's request record `type`, as HCP_SetField reads it.
#define HCP_SET_FIELD(slot, type, field) HCP_SetField((slot), (ULONG)offsetof(type, field))
// A request on the slot (or none), sent now; FALSE when it was not built or queued.
BOOLEAN HCP_SendDms(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT messageId, HCP_TLV_BUILDER builder);
// Set Event Report without a slot, so that the device reports later changes.
void HCP_SendDmsEventReport(PMP_ADAPTER adapter);
// Arms the SMS set-up timer unless it is armed or four tries were made. Control lock not held.
void HCP_ArmSmsSetup(PMP_ADAPTER adapter);
// Writes the stored READY_INFO record's header and ready state and indicates it. Worker thread.
void MPIndicateReadyInfo(PMP_ADAPTER adapter, ULONG wwanReadyState);
// Sets the device-management sync event, on which the start-up identity and the low-power request wait.
void HCP_SignalDmsSync(PMP_ADAPTER adapter);

// ---- Shared identity helpers (hcp_dms.cpp)
// Publishes the value as the identity string at `index` unless one is there; FALSE when none was stored.
BOOLEAN HCP_StoreIdentity(PMP_ADAPTER adapter, ULONG index, PHCP_READER value);
// ANSI text into a UTF-16 field of `units` code units, cut to fit, always terminated.
void HCP_PutText(PVOID field, ULONG units, const char* text);

// ---- Ready-state machine (hcp_ready.cpp)
USHORT HCP_DmsEventReportTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
UCHAR HCP_DmsSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetActivationStateRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetIccidRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetUimStateRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);

// ---- PIN (hcp_pin.cpp)
USHORT HCP_DmsVerifyPinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsSetPinProtectionTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsUnblockPinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsChangePinTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsControlKeyProtectionTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsUnblockControlKeyTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsControlKeyStatusTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
// Starts a control-key scan at facility 0, on the slot's own index (the ready machine's without a slot).
void HCP_StartControlKeyScan(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// The first request of an OID_WWAN_PIN set from its PIN type and operation; FALSE: not served.
BOOLEAN HCP_PinSetFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                               HCP_TLV_BUILDER* builder);
UCHAR HCP_DmsGetPinStatusRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsVerifyPinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsSetPinProtectionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsChangePinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsUnblockPinRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsSetControlKeyProtectionRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsUnblockControlKeyRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsGetControlKeyStatusRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsActivateAutomaticRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsActivateManualRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);

// ---- Radio and operating mode (hcp_radio.cpp)
USHORT HCP_DmsRadioStateTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_DmsLowPowerModeTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
UCHAR HCP_DmsGetOperatingModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_DmsSetOperatingModeRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// Puts the device into low-power mode before system sleep; waits up to 4 s for the answer. PASSIVE_LEVEL.
void HCP_DmsSetLowPowerMode(PMP_ADAPTER adapter);
// Asks the module its operating mode again after it has been in D3, once the radio state is known: the answer
// tells the service the radio state the module came back in.
void HCP_DmsRefreshRadioState(PMP_ADAPTER adapter);

// ---- Registration and packet service (hcp_register.cpp)
// Get PLMN Name for the network, on the slot or none, sent now; the frame length, 0 when nothing was sent.
ULONG HCP_NasGetPlmnName(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT mcc, USHORT mnc);
// The operator name (UTF-16, 21 units, zero-terminated) of a PLMN-name answer; FALSE when it has none.
BOOLEAN HCP_ParsePlmnName(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, BOOLEAN spnFirst, PUCHAR name);
UCHAR HCP_NasGetServingSystemRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// After an "Information Unavailable" answer: waits and asks Get Serving System again on the slot, at most
// HCP_INFORMATION_RETRY_LIMIT times per request; FALSE when the retries are used up or nothing was sent.
BOOLEAN HCP_RetryServingSystem(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasServingSystemInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasGetPlmnNameRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasGetHomeNetworkRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasPerformNetworkScanRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// ---- Register and attach requests and their guard (hcp_register_set.cpp)
// MCC and MNC of a provider id of 5 or 6 digits within its `units`; FALSE for any other text.
BOOLEAN HCP_ParseProviderId(const WCHAR* field, ULONG units, PUSHORT mcc, PUSHORT mnc);
USHORT HCP_NasRegisterTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_NasAttachTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
ULONG HCP_NasSetTechnologyPreference(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, USHORT preference);
// The first request of a PACKET_SERVICE set (dispatcher) and its extra work (a fresh attach-wait count).
BOOLEAN HCP_PacketSetFirstRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PUSHORT messageId,
                                  HCP_TLV_BUILDER* builder);
ULONG HCP_PacketSetExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength);
UCHAR HCP_NasGetRfInfoRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasInitiateNetworkRegisterRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasSetTechnologyPreferenceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasInitiateAttachRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// The slot that waits for a registration or attach result, or none. Worker thread.
PMP_REQUEST_SLOT HCP_GuardSlot(PMP_ADAPTER adapter);
// Forgets the guard when it is `slot` and cancels its timer; TRUE when it was. Control lock not held.
BOOLEAN HCP_ReleaseGuardSlot(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
// GSM 7-bit packed septets into one character per byte; the count without trailing zero characters.
ULONG HCP_UnpackGsm7Bit(const UCHAR* packed, ULONG bytes, PUCHAR output, ULONG capacity);
// Drops a leading byte-order mark (FF FE also cancels the swap) and swaps each unit when asked; FALSE and
// nothing changed for 2 bytes or less.
BOOLEAN HCP_Ucs2ToHost(PUCHAR text, PULONG length, BOOLEAN swap);

// ---- Signal strength (hcp_signal.cpp)
UCHAR HCP_DbmToRssiCode(CHAR dbm);
CHAR HCP_RssiCodeToDbm(LONG code);
LONG HCP_SignalThreshold(PMP_ADAPTER adapter);
UCHAR HCP_SignalStrengthToRssi(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message);
// NAS Set Event Report with thresholds around `code`; on the slot or none, queued when `sendNow`.
ULONG HCP_NasSetSignalThresholds(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR code, UCHAR sendNow);
// Starts the poll with the default interval unless it runs; the threshold goes back to its default.
void HCP_StartSignalPoll(PMP_ADAPTER adapter);
// The poll interval of a SIGNAL_STATE set (dispatcher extra work).
ULONG HCP_SignalStateSetExtra(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, ULONG frameLength);
UCHAR HCP_NasGetSignalStrengthRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasSetEventReportRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_NasEventReportInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// ---- Packet-data connection (hcp_connect.cpp)
#define HCP_WDS_START_NETWORK_INTERFACE 0x20
#define HCP_WDS_STOP_NETWORK_INTERFACE 0x21
#define HCP_WDS_PACKET_SERVICE_STATUS_IND 0x22
#define HCP_WDS_GET_CURRENT_SETTINGS 0x2D
USHORT HCP_WdsStartNetworkInterfaceTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WdsStopNetworkInterfaceTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
// The CONNECT steps once Get Serving System has answered on its slot.
void HCP_ConnectAfterServingSystem(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsStartNetworkInterfaceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsStopNetworkInterfaceRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsPacketServiceStatusInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// Modem Info Report: the device's own data call takes the adapter off the network until it ends.
UCHAR HCP_WdsModemInfoInd(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetCurrentSettingsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
// A UTF-16 field of a set record, within its `units`, as 8-bit text (`text` holds units + 1); FALSE for a
// unit above 0xFF.
BOOLEAN HCP_RequestText(const WCHAR* field, ULONG units, char* text, PULONG length);
// The network error of a failed GSM call: the session-management cause of the device's call-end reason.
USHORT HCP_CallEndReasonToCause(USHORT reason);
// ---- Provisioned contexts (hcp_context.cpp)
// The 32-bit `field` of a PROVISIONED_CONTEXTS set's context.
#define HCP_PROVISIONED_FIELD(slot, field) \
    HCP_SET_FIELD((slot), NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.field)
// The default context's password setting holds at most this many units.
#define HCP_CONTEXT_PASSWORD_SETTING_UNITS 8
NTSTATUS HCP_ReadContextValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PCWSTR name);
NTSTATUS HCP_WriteContextValue(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PCWSTR name);
// "CDMAContext" with its password as text (protected at rest). PASSIVE_LEVEL.
NTSTATUS HCP_LoadCdmaContext(PMP_ADAPTER adapter, PVOID buffer, ULONG length);
NTSTATUS HCP_SaveCdmaContext(PMP_ADAPTER adapter, PVOID buffer, ULONG length);
// The provisioned-context steps once Get Serving System has answered on its slot.
void HCP_ProvisionedAfterServingSystem(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot);
void HCP_InitProvisionedContexts(PMP_ADAPTER adapter, PUCHAR payload);
// The GSM default profile (hcp_profile.cpp).
#define HCP_WDS_MODIFY_PROFILE 0x28
#define HCP_WDS_GET_DEFAULT_SETTINGS 0x2C
USHORT HCP_WdsDefaultSettingsTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
USHORT HCP_WdsModifyProfileTlvs(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, PHCP_MESSAGE_HEADER message);
UCHAR HCP_WdsModifyProfileRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
UCHAR HCP_WdsGetDefaultSettingsRsp(PMP_ADAPTER adapter, PHCP_MESSAGE_HEADER message, PMP_REQUEST_SLOT slot);
