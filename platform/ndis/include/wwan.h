// The mobile-broadband (WWAN) records of the NDIS 6.20 interface, as the network driver fills them: the
// payloads of the NDIS_STATUS_WWAN_* indications and the request records of the OID_WWAN_* sets, their
// enumerations, sizes and WWAN status values. Little-endian, natural alignment; every indication record
// but the ready info opens with its object header and the WWAN status. Included by ndis.h.
#pragma once

// ---- WWAN status values (an NDIS_STATUS in the indications)
typedef ULONG WWAN_STATUS;
#define WWAN_STATUS_SUCCESS 0
// The leading hex digit is the NTSTATUS severity: 0xC marks an error and 0x4 information. As a
// signed NDIS_STATUS an error is negative, but the uStatus fields are WWAN_STATUS, an unsigned
// ULONG, so compare them with these constants by equality and not with a sign test.
#define WWAN_STATUS_BUSY ((NDIS_STATUS)0xC0040002L)
#define WWAN_STATUS_FAILURE ((NDIS_STATUS)0xC0040003L)
#define WWAN_STATUS_SIM_NOT_INSERTED ((NDIS_STATUS)0xC0040004L)
#define WWAN_STATUS_BAD_SIM ((NDIS_STATUS)0xC0040005L)
#define WWAN_STATUS_PIN_REQUIRED ((NDIS_STATUS)0xC0040006L)
// Severity 0x4, so it is positive as an NDIS_STATUS and passes a success test although it is not
// WWAN_STATUS_SUCCESS. WWAN_STATUS_SMS_MORE_DATA behaves the same way.
#define WWAN_STATUS_PIN_DISABLED ((NDIS_STATUS)0x40040007L)
#define WWAN_STATUS_NOT_REGISTERED ((NDIS_STATUS)0xC0040008L)
#define WWAN_STATUS_PROVIDERS_NOT_FOUND ((NDIS_STATUS)0xC0040009L)
#define WWAN_STATUS_NO_DEVICE_SUPPORT ((NDIS_STATUS)0xC004000AL)
#define WWAN_STATUS_PROVIDER_NOT_VISIBLE ((NDIS_STATUS)0xC004000BL)
#define WWAN_STATUS_PACKET_SVC_DETACHED ((NDIS_STATUS)0xC004000DL)
#define WWAN_STATUS_MAX_ACTIVATED_CONTEXTS ((NDIS_STATUS)0xC004000EL)
#define WWAN_STATUS_NOT_INITIALIZED ((NDIS_STATUS)0xC004000FL)
#define WWAN_STATUS_CONTEXT_NOT_ACTIVATED ((NDIS_STATUS)0xC0040011L)
#define WWAN_STATUS_INVALID_ACCESS_STRING ((NDIS_STATUS)0xC0040013L)
#define WWAN_STATUS_INVALID_USER_NAME_PWD ((NDIS_STATUS)0xC0040014L)
#define WWAN_STATUS_RADIO_POWER_OFF ((NDIS_STATUS)0xC0040015L)
#define WWAN_STATUS_INVALID_PARAMETERS ((NDIS_STATUS)0xC0040016L)
#define WWAN_STATUS_READ_FAILURE ((NDIS_STATUS)0xC0040017L)
#define WWAN_STATUS_WRITE_FAILURE ((NDIS_STATUS)0xC0040018L)
#define WWAN_STATUS_SMS_MEMORY_FAILURE ((NDIS_STATUS)0xC0040101L)
#define WWAN_STATUS_SMS_INVALID_MEMORY_INDEX ((NDIS_STATUS)0xC0040102L)
#define WWAN_STATUS_SMS_UNKNOWN_SMSC_ADDRESS ((NDIS_STATUS)0xC0040103L)
#define WWAN_STATUS_SMS_NETWORK_TIMEOUT ((NDIS_STATUS)0xC0040104L)
#define WWAN_STATUS_SMS_UNKNOWN_ERROR ((NDIS_STATUS)0xC0040106L)
#define WWAN_STATUS_SMS_FILTER_NOT_SUPPORTED ((NDIS_STATUS)0xC0040107L)
#define WWAN_STATUS_SMS_MORE_DATA ((NDIS_STATUS)0x40040108L)
#define WWAN_STATUS_SMS_ENCODING_NOT_SUPPORTED ((NDIS_STATUS)0xC004010AL)
#define WWAN_STATUS_SMS_FORMAT_NOT_SUPPORTED ((NDIS_STATUS)0xC004010BL)

// ---- Field lengths, in WCHAR unless named otherwise
#define WWAN_CUSTOM_DATA_CLASS_LEN 12
#define WWAN_CUSTOM_BAND_CLASS_LEN 20
#define WWAN_DEVICEID_LEN 18
#define WWAN_MANUFACTURER_LEN 32
#define WWAN_MODEL_LEN 32
#define WWAN_FIRMWARE_LEN 32
// An IMSI has at most 15 digits, which leaves one WCHAR for the terminator.
#define WWAN_SUBSCRIBERID_LEN 16
#define WWAN_SIMICCID_LEN 21
#define WWAN_TN_LEN 16
#define WWAN_PIN_LEN 12
// A GSM provider ID is a 3-digit country code and a 2 or 3-digit network code, so 6 digits and the
// terminator fill the field. The odd length causes padding in the records where a ULONG or an
// enumeration follows it.
#define WWAN_PROVIDERID_LEN 7
#define WWAN_PROVIDERNAME_LEN 21
#define WWAN_ROAMTEXT_LEN 64
#define WWAN_ACCESSSTRING_LEN 101
#define WWAN_USERNAME_LEN 256
#define WWAN_PASSWORD_LEN 256
#define WWAN_SMS_ADDRESS_MAX_LEN 16       // bytes: at most 15 characters and the terminator
#define WWAN_SMS_PDU_HEX_BUF_LEN 367      // bytes: a GSM PDU of 183 bytes as hex text and its terminator
// Stands in a context ID field to ask for a new entry instead of naming an existing one, so it
// must not be used as an index.
#define WWAN_CONTEXT_ID_APPEND 0xFFFFFFFF

// ---- Enumerations
typedef enum _WWAN_STRUCT_TYPE {
    // Goes into WWAN_LIST_HEADER.ElementType and tells the reader which element layout, and so
    // which stride, applies to the array behind the record.
    WwanStructTN = 0,
    WwanStructContext = 1,
    WwanStructProvider = 2,
    WwanStructSmsPdu = 3
} WWAN_STRUCT_TYPE;

typedef enum _WWAN_DEVICE_TYPE {
    WwanDeviceTypeUnknown = 0,
    WwanDeviceTypeEmbedded = 1,
    WwanDeviceTypeRemovable = 2,
    WwanDeviceTypeRemote = 3
} WWAN_DEVICE_TYPE;

typedef enum _WWAN_CELLULAR_CLASS {
    WwanCellularClassUnknown = 0,
    WwanCellularClassGsm = 1,
    WwanCellularClassCdma = 2
} WWAN_CELLULAR_CLASS;

typedef enum _WWAN_VOICE_CLASS {
    WwanVoiceClassUnknown = 0,
    WwanVoiceClassNoVoice = 1,
    WwanVoiceClassSeparateVoiceData = 2,
    WwanVoiceClassSimultaneousVoiceData = 3
} WWAN_VOICE_CLASS;

typedef enum _WWAN_SIM_CLASS {
    WwanSimClassUnknown = 0,
    WwanSimClassSimLogical = 1,
    WwanSimClassSimRemovable = 2
} WWAN_SIM_CLASS;

// Data classes (WwanDataClass, AvailableDataClass, CurrentDataClass) and SMS capabilities are bit sets.
#define WWAN_DATA_CLASS_NONE 0x00000000
// Classes combine with OR: a device with GPRS, EDGE and UMTS reports 0x1 | 0x2 | 0x4 = 0x7. NONE
// is zero and has no bit to mask, so test for it by equality.
#define WWAN_DATA_CLASS_GPRS 0x00000001
#define WWAN_DATA_CLASS_EDGE 0x00000002
#define WWAN_DATA_CLASS_UMTS 0x00000004
#define WWAN_DATA_CLASS_HSDPA 0x00000008
#define WWAN_DATA_CLASS_HSUPA 0x00000010
#define WWAN_DATA_CLASS_LTE 0x00000020
// The CDMA classes start at bit 16, clear of the GSM family in the low half, so one ULONG can hold
// both families.
#define WWAN_DATA_CLASS_1XRTT 0x00010000
#define WWAN_DATA_CLASS_1XEVDO 0x00020000
#define WWAN_DATA_CLASS_1XEVDO_REVA 0x00040000
#define WWAN_SMS_CAPS_NONE 0x00000000
#define WWAN_SMS_CAPS_PDU_RECEIVE 0x00000001
#define WWAN_SMS_CAPS_PDU_SEND 0x00000002

// The ready info has no uStatus, so a missing or bad SIM and a failed device are reported through
// this value. Zero means off, which is also what a cleared record says.
typedef enum _WWAN_READY_STATE {
    WwanReadyStateOff = 0,
    WwanReadyStateInitialized = 1,
    WwanReadyStateSimNotInserted = 2,
    WwanReadyStateBadSim = 3,
    WwanReadyStateFailure = 4,
    WwanReadyStateNotActivated = 5,
    WwanReadyStateDeviceLocked = 6
} WWAN_READY_STATE;

typedef enum _WWAN_EMERGENCY_MODE { WwanEmergencyModeOff = 0, WwanEmergencyModeOn = 1 } WWAN_EMERGENCY_MODE;

// Used both for reported states and for the requested RadioAction, so a cleared request asks for
// the radio to be switched off.
typedef enum _WWAN_RADIO { WwanRadioOff = 0, WwanRadioOn = 1 } WWAN_RADIO;

// PIN and PUK values do not lie at one fixed distance: PIN1 to PUK1 is 2 to 11, a step of 9, but
// the network PIN to its PUK is 6 to 14, a step of 8, because the device SIM PIN (4) has no PUK
// here. Map them case by case, not by arithmetic.
typedef enum _WWAN_PIN_TYPE {
    WwanPinTypeNone = 0,
    WwanPinTypeCustom = 1,
    WwanPinTypePin1 = 2,
    WwanPinTypePin2 = 3,
    WwanPinTypeDeviceSimPin = 4,
    WwanPinTypeDeviceFirstSimPin = 5,
    WwanPinTypeNetworkPin = 6,
    WwanPinTypeNetworkSubsetPin = 7,
    WwanPinTypeSvcProviderPin = 8,
    WwanPinTypeCorporatePin = 9,
    WwanPinTypeSubsidyLock = 10,
    WwanPinTypePuk1 = 11,
    WwanPinTypePuk2 = 12,
    WwanPinTypeDeviceFirstSimPuk = 13,
    WwanPinTypeNetworkPuk = 14,
    WwanPinTypeNetworkSubsetPuk = 15,
    WwanPinTypeSvcProviderPuk = 16,
    WwanPinTypeCorporatePuk = 17
} WWAN_PIN_TYPE;

typedef enum _WWAN_PIN_STATE { WwanPinStateNone = 0, WwanPinStateEnter = 1 } WWAN_PIN_STATE;

// Enter is zero, so a cleared WWAN_PIN_ACTION is an Enter request and not an empty one.
typedef enum _WWAN_PIN_OPERATION {
    WwanPinOperationEnter = 0,
    WwanPinOperationEnable = 1,
    WwanPinOperationDisable = 2,
    WwanPinOperationChange = 3
} WWAN_PIN_OPERATION;

typedef enum _WWAN_PIN_MODE {
    WwanPinModeNotSupported = 0,
    WwanPinModeEnabled = 1,
    WwanPinModeDisabled = 2
} WWAN_PIN_MODE;

typedef enum _WWAN_PIN_FORMAT {
    WwanPinFormatUnknown = 0,
    WwanPinFormatNumeric = 1,
    WwanPinFormatAlphaNumeric = 2
} WWAN_PIN_FORMAT;

// Home, roaming and partner (3 to 5) are the registered states. Denied is 6, so a test such as "at
// least home" would wrongly take a refused device as registered.
typedef enum _WWAN_REGISTER_STATE {
    WwanRegisterStateUnknown = 0,
    WwanRegisterStateDeregistered = 1,
    WwanRegisterStateSearching = 2,
    WwanRegisterStateHome = 3,
    WwanRegisterStateRoaming = 4,
    WwanRegisterStatePartner = 5,
    WwanRegisterStateDenied = 6
} WWAN_REGISTER_STATE;

// These values are one higher than those of WWAN_REGISTER_ACTION, since zero is taken by Unknown:
// the action Manual is 1, which as a mode means Automatic. Convert with a switch, not a cast.
typedef enum _WWAN_REGISTER_MODE {
    WwanRegisterModeUnknown = 0,
    WwanRegisterModeAutomatic = 1,
    WwanRegisterModeManual = 2
} WWAN_REGISTER_MODE;

typedef enum _WWAN_REGISTER_ACTION {
    WwanRegisterActionAutomatic = 0,
    WwanRegisterActionManual = 1
} WWAN_REGISTER_ACTION;

// Provider states are a bit set.
#define WWAN_PROVIDER_STATE_HOME 0x00000001
// A home network that is visible and in use carries 0x1 | 0x8 | 0x10 = 0x19, so test single bits
// instead of comparing the whole value.
#define WWAN_PROVIDER_STATE_FORBIDDEN 0x00000002
#define WWAN_PROVIDER_STATE_PREFERRED 0x00000004
#define WWAN_PROVIDER_STATE_VISIBLE 0x00000008
#define WWAN_PROVIDER_STATE_REGISTERED 0x00000010

// Here the transitional state comes before the settled one: Attaching is 1 and Attached 2.
// WWAN_ACTIVATION_STATE has them the other way round, so the two cannot share a conversion.
typedef enum _WWAN_PACKET_SERVICE_STATE {
    WwanPacketServiceStateUnknown = 0,
    WwanPacketServiceStateAttaching = 1,
    WwanPacketServiceStateAttached = 2,
    WwanPacketServiceStateDetaching = 3,
    WwanPacketServiceStateDetached = 4
} WWAN_PACKET_SERVICE_STATE;

// Attach is zero, the opposite polarity to WWAN_ACTIVATION_COMMAND, where zero is Deactivate.
// Passing a boolean "on" straight into this field would detach.
typedef enum _WWAN_PACKET_SERVICE_ACTION {
    WwanPacketServiceActionAttach = 0,
    WwanPacketServiceActionDetach = 1
} WWAN_PACKET_SERVICE_ACTION;

// Activated is 1 and Activating 2, so comparing by order does not show progress. A context is up
// at exactly WwanActivationStateActivated.
typedef enum _WWAN_ACTIVATION_STATE {
    WwanActivationStateUnknown = 0,
    WwanActivationStateActivated = 1,
    WwanActivationStateActivating = 2,
    WwanActivationStateDeactivated = 3,
    WwanActivationStateDeactivating = 4
} WWAN_ACTIVATION_STATE;

typedef enum _WWAN_ACTIVATION_COMMAND {
    WwanActivationCommandDeactivate = 0,
    WwanActivationCommandActivate = 1
} WWAN_ACTIVATION_COMMAND;

typedef enum _WWAN_VOICE_CALL_STATE {
    WwanVoiceCallStateNone = 0,
    WwanVoiceCallStateInProgress = 1,
    WwanVoiceCallStateHangUp = 2
} WWAN_VOICE_CALL_STATE;

typedef enum _WWAN_CONTEXT_TYPE {
    WwanContextTypeNone = 0,
    WwanContextTypeInternet = 1,
    WwanContextTypeVpn = 2,
    WwanContextTypeVoice = 3,
    WwanContextTypeVideoShare = 4,
    WwanContextTypeCustom = 5
} WWAN_CONTEXT_TYPE;

typedef enum _WWAN_COMPRESSION { WwanCompressionNone = 0, WwanCompressionEnable = 1 } WWAN_COMPRESSION;

typedef enum _WWAN_AUTH_PROTOCOL {
    WwanAuthProtocolNone = 0,
    WwanAuthProtocolPap = 1,
    WwanAuthProtocolChap = 2,
    WwanAuthProtocolMsChapV2 = 3
} WWAN_AUTH_PROTOCOL;

typedef enum _WWAN_SMS_FORMAT { WwanSmsFormatPdu = 0, WwanSmsFormatCdma = 1 } WWAN_SMS_FORMAT;

// Selects messages in a read or delete filter. The numbering is not that of WWAN_MSG_STATUS: New,
// Old, Sent and Draft are 2, 3, 4 and 5 here but 0, 1, 3 and 2 there, so subtracting 2 would swap
// drafts and sent messages.
typedef enum _WWAN_SMS_FLAG {
    WwanSmsFlagAll = 0,
    WwanSmsFlagIndex = 1,
    WwanSmsFlagNew = 2,
    WwanSmsFlagOld = 3,
    WwanSmsFlagSent = 4,
    WwanSmsFlagDraft = 5
} WWAN_SMS_FLAG;

typedef enum _WWAN_MSG_STATUS {
    WwanMsgStatusNew = 0,
    WwanMsgStatusOld = 1,
    WwanMsgStatusDraft = 2,
    WwanMsgStatusSent = 3
} WWAN_MSG_STATUS;

// SMS status flags (WWAN_SMS_STATUS.uFlag).
#define WWAN_SMS_FLAG_NONE 0x00
// A bit set, so a full store and a new message can be reported together as 0x3.
#define WWAN_SMS_FLAG_STORE_FULL 0x01
#define WWAN_SMS_FLAG_NEW_MESSAGE 0x02

// ---- Common pieces
typedef struct _WWAN_LIST_HEADER {
    // The elements are not a member of the record. They begin where the fixed part ends, and
    // ElementCount does not include that part. A count of zero leaves the fixed part alone.
    WWAN_STRUCT_TYPE ElementType;
    ULONG ElementCount;
} WWAN_LIST_HEADER, *PWWAN_LIST_HEADER;

// Belongs in the Revision field of the NDIS_OBJECT_HEADER that opens the records below. The header
// is 4 bytes: type, revision and a 16-bit size.
#define NDIS_WWAN_REVISION_1 1

// ---- Driver capabilities
#define WWAN_MAJOR_VERSION 1

typedef struct _WWAN_DRIVER_CAPS {
    ULONG ulMajorVersion;
    ULONG ulMaxMessageSize;
    ULONG ulDriverCaps;
} WWAN_DRIVER_CAPS, *PWWAN_DRIVER_CAPS;

// Without a uStatus the payload starts at offset 4, directly after the object header, and not at 8
// as in the status-bearing records.
typedef struct _NDIS_WWAN_DRIVER_CAPS {
    NDIS_OBJECT_HEADER Header;
    WWAN_DRIVER_CAPS DriverCaps;
} NDIS_WWAN_DRIVER_CAPS, *PNDIS_WWAN_DRIVER_CAPS;

// ---- Device capabilities
typedef struct _WWAN_DEVICE_CAPS {
    // With 4-byte enumerations and 2-byte WCHARs this structure is 332 bytes and has no padding,
    // because the text fields have even lengths and keep the ULONGs aligned. Changing a length to
    // an odd number would add hidden bytes.
    WWAN_DEVICE_TYPE WwanDeviceType;
    WWAN_CELLULAR_CLASS WwanCellularClass;
    WWAN_VOICE_CLASS WwanVoiceClass;
    WWAN_SIM_CLASS WwanSimClass;
    ULONG WwanDataClass;
    WCHAR CustomDataClass[WWAN_CUSTOM_DATA_CLASS_LEN];
    ULONG WwanGsmBandClass;
    ULONG WwanCdmaBandClass;
    WCHAR CustomBandClass[WWAN_CUSTOM_BAND_CLASS_LEN];
    ULONG WwanSmsCaps;
    ULONG WwanControlCaps;
    WCHAR DeviceId[WWAN_DEVICEID_LEN];
    WCHAR Manufacturer[WWAN_MANUFACTURER_LEN];
    WCHAR Model[WWAN_MODEL_LEN];
    WCHAR FirmwareInfo[WWAN_FIRMWARE_LEN];
    ULONG MaxActivatedContexts;
} WWAN_DEVICE_CAPS, *PWWAN_DEVICE_CAPS;

typedef struct _NDIS_WWAN_DEVICE_CAPS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_DEVICE_CAPS DeviceCaps;
} NDIS_WWAN_DEVICE_CAPS, *PNDIS_WWAN_DEVICE_CAPS;

// ---- Ready info: the telephone numbers (WCHAR[WWAN_TN_LEN] each) follow the record, counted by TNListHeader.
typedef struct _WWAN_READY_INFO {
    // SimIccId has an odd length: it ends at offset 82, CdmaShortMsgSize takes that byte, and one
    // byte of padding brings TNListHeader to 84. The structure is 92 bytes.
    WWAN_READY_STATE ReadyState;
    WWAN_EMERGENCY_MODE EmergencyMode;
    WCHAR SubscriberId[WWAN_SUBSCRIBERID_LEN];
    WCHAR SimIccId[WWAN_SIMICCID_LEN];
    UCHAR CdmaShortMsgSize;
    WWAN_LIST_HEADER TNListHeader;
} WWAN_READY_INFO, *PWWAN_READY_INFO;

// The fixed part is 4 + 92 = 96 bytes, and each telephone number adds 16 WCHARs, or 32 bytes. A
// record with two numbers therefore needs 96 + 2 * 32 = 160 bytes.
typedef struct _NDIS_WWAN_READY_INFO {
    NDIS_OBJECT_HEADER Header;
    WWAN_READY_INFO ReadyInfo;
} NDIS_WWAN_READY_INFO, *PNDIS_WWAN_READY_INFO;

#define WWAN_CDMA_SHORT_MSG_SIZE_MAX 160

// ---- Radio state
typedef struct _WWAN_RADIO_STATE {
    // A report keeps the hardware and the software switch apart, while the set record below has a
    // single RadioAction.
    WWAN_RADIO HwRadioState;
    WWAN_RADIO SwRadioState;
} WWAN_RADIO_STATE, *PWWAN_RADIO_STATE;

typedef struct _NDIS_WWAN_RADIO_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_RADIO_STATE RadioState;
} NDIS_WWAN_RADIO_STATE, *PNDIS_WWAN_RADIO_STATE;

typedef struct _NDIS_WWAN_SET_RADIO_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_RADIO RadioAction;
} NDIS_WWAN_SET_RADIO_STATE, *PNDIS_WWAN_SET_RADIO_STATE;

// ---- PIN
typedef struct _WWAN_PIN_INFO {
    // PinType names the PIN or PUK that PinState and AttemptsRemaining refer to. The count belongs
    // to that type alone, so it must be replaced when the type changes, for example from PIN1 to
    // PUK1.
    WWAN_PIN_TYPE PinType;
    WWAN_PIN_STATE PinState;
    ULONG AttemptsRemaining;
} WWAN_PIN_INFO, *PWWAN_PIN_INFO;

typedef struct _NDIS_WWAN_PIN_INFO {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_PIN_INFO PinInfo;
} NDIS_WWAN_PIN_INFO, *PNDIS_WWAN_PIN_INFO;

typedef struct _WWAN_PIN_DESC {
    WWAN_PIN_MODE PinMode;
    WWAN_PIN_FORMAT PinFormat;
    ULONG PinLengthMin;
    ULONG PinLengthMax;
} WWAN_PIN_DESC, *PWWAN_PIN_DESC;

// Ten descriptors of 16 bytes, 160 in all. Their order is not quite that of WWAN_PIN_TYPE: types 2
// (PIN1) to 10 (subsidy lock) sit at index type - 2, but Custom, type 1, comes last at index 9.
// The PUK types have no descriptor.
typedef struct _WWAN_PIN_LIST {
    WWAN_PIN_DESC WwanPinDescPin1;
    WWAN_PIN_DESC WwanPinDescPin2;
    WWAN_PIN_DESC WwanPinDescDeviceSimPin;
    WWAN_PIN_DESC WwanPinDescDeviceFirstSimPin;
    WWAN_PIN_DESC WwanPinDescNetworkPin;
    WWAN_PIN_DESC WwanPinDescNetworkSubsetPin;
    WWAN_PIN_DESC WwanPinDescSvcProviderPin;
    WWAN_PIN_DESC WwanPinDescCorporatePin;
    WWAN_PIN_DESC WwanPinDescSubsidyLock;
    WWAN_PIN_DESC WwanPinDescCustom;
} WWAN_PIN_LIST, *PWWAN_PIN_LIST;

typedef struct _NDIS_WWAN_PIN_LIST {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_PIN_LIST PinList;
} NDIS_WWAN_PIN_LIST, *PNDIS_WWAN_PIN_LIST;

typedef struct _WWAN_PIN_ACTION {
    WWAN_PIN_TYPE PinType;
    WWAN_PIN_OPERATION PinOperation;
    WCHAR Pin[WWAN_PIN_LEN];
    // A Change needs the current PIN in Pin and its replacement here. Unblocking a GSM SIM
    // likewise takes both the PUK and a new PIN.
    WCHAR NewPin[WWAN_PIN_LEN];
} WWAN_PIN_ACTION, *PWWAN_PIN_ACTION;

typedef struct _NDIS_WWAN_SET_PIN {
    NDIS_OBJECT_HEADER Header;
    WWAN_PIN_ACTION PinAction;
} NDIS_WWAN_SET_PIN, *PNDIS_WWAN_SET_PIN;

// ---- Providers and registration
typedef struct _WWAN_PROVIDER {
    // The odd text lengths leave two gaps: ProviderId ends at 14 and ProviderState starts at 16,
    // ProviderName ends at 62 and WwanDataClass starts at 64. An element is thus 68 bytes. Clear
    // it before filling, or the gaps carry old memory contents to the receiver.
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    ULONG ProviderState;
    WCHAR ProviderName[WWAN_PROVIDERNAME_LEN];
    ULONG WwanDataClass;
} WWAN_PROVIDER, *PWWAN_PROVIDER;

typedef struct _NDIS_WWAN_HOME_PROVIDER {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_PROVIDER Provider;
} NDIS_WWAN_HOME_PROVIDER, *PNDIS_WWAN_HOME_PROVIDER;

// The WWAN_PROVIDER elements follow the record, counted by VisibleListHeader.
typedef struct _NDIS_WWAN_VISIBLE_PROVIDERS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_LIST_HEADER VisibleListHeader;
} NDIS_WWAN_VISIBLE_PROVIDERS, *PNDIS_WWAN_VISIBLE_PROVIDERS;

typedef struct _WWAN_REGISTRATION_STATE {
    // The error code given by the network, separate from uStatus, which holds the WWAN status of
    // the operation.
    ULONG uNwError;
    WWAN_REGISTER_STATE RegisterState;
    WWAN_REGISTER_MODE RegisterMode;
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    WCHAR ProviderName[WWAN_PROVIDERNAME_LEN];
    WCHAR RoamingText[WWAN_ROAMTEXT_LEN];
} WWAN_REGISTRATION_STATE, *PWWAN_REGISTRATION_STATE;

typedef struct _NDIS_WWAN_REGISTRATION_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_REGISTRATION_STATE RegistrationState;
} NDIS_WWAN_REGISTRATION_STATE, *PNDIS_WWAN_REGISTRATION_STATE;

// ProviderId is 14 bytes, so two bytes of padding come before RegisterAction at offset 16. The
// field order differs from WWAN_REGISTRATION_STATE, so the two cannot be copied over one another.
typedef struct _WWAN_SET_REGISTER_STATE {
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
    WWAN_REGISTER_ACTION RegisterAction;
    ULONG WwanDataClass;
} WWAN_SET_REGISTER_STATE, *PWWAN_SET_REGISTER_STATE;

typedef struct _NDIS_WWAN_SET_REGISTER_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_SET_REGISTER_STATE SetRegisterState;
} NDIS_WWAN_SET_REGISTER_STATE, *PNDIS_WWAN_SET_REGISTER_STATE;

// ---- Packet service
typedef struct _WWAN_PACKET_SERVICE {
    ULONG uNwError;
    WWAN_PACKET_SERVICE_STATE PacketServiceState;
    // Both fields take WWAN_DATA_CLASS bits: this one for what is available, the next for what is
    // in use.
    ULONG AvailableDataClass;
    ULONG CurrentDataClass;
} WWAN_PACKET_SERVICE, *PWWAN_PACKET_SERVICE;

typedef struct _NDIS_WWAN_PACKET_SERVICE_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_PACKET_SERVICE PacketService;
} NDIS_WWAN_PACKET_SERVICE_STATE, *PNDIS_WWAN_PACKET_SERVICE_STATE;

typedef struct _NDIS_WWAN_SET_PACKET_SERVICE {
    NDIS_OBJECT_HEADER Header;
    WWAN_PACKET_SERVICE_ACTION PacketServiceAction;
} NDIS_WWAN_SET_PACKET_SERVICE, *PNDIS_WWAN_SET_PACKET_SERVICE;

// ---- Signal state
#define WWAN_RSSI_UNKNOWN 99
// GSM signal reports code the error rate as 0 to 7 and the signal strength as 0 to 31, with 99 for
// not known. Check for 99 before scaling either value, or an unknown signal would look like the
// strongest one.
#define WWAN_ERROR_RATE_UNKNOWN 99

typedef struct _WWAN_SIGNAL_STATE {
    ULONG Rssi;
    ULONG ErrorRate;
    ULONG RssiInterval;
    ULONG RssiThreshold;
} WWAN_SIGNAL_STATE, *PWWAN_SIGNAL_STATE;

typedef struct _NDIS_WWAN_SIGNAL_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_SIGNAL_STATE SignalState;
} NDIS_WWAN_SIGNAL_STATE, *PNDIS_WWAN_SIGNAL_STATE;

// The same two settings as at the end of WWAN_SIGNAL_STATE, so a report can show the interval and
// threshold in force beside the measured values.
typedef struct _WWAN_SET_SIGNAL_INDICATION {
    ULONG RssiInterval;
    ULONG RssiThreshold;
} WWAN_SET_SIGNAL_INDICATION, *PWWAN_SET_SIGNAL_INDICATION;

typedef struct _NDIS_WWAN_SET_SIGNAL_INDICATION {
    NDIS_OBJECT_HEADER Header;
    WWAN_SET_SIGNAL_INDICATION SignalIndication;
} NDIS_WWAN_SET_SIGNAL_INDICATION, *PNDIS_WWAN_SET_SIGNAL_INDICATION;

// ---- Connection (context state)
typedef struct _WWAN_CONTEXT_STATE {
    ULONG uNwError;
    // Matches the ConnectionId of the WWAN_SET_CONTEXT_STATE request, which is how a report is
    // tied to the connection it answers for.
    ULONG ConnectionId;
    WWAN_ACTIVATION_STATE ActivationState;
    WWAN_VOICE_CALL_STATE VoiceCallState;
} WWAN_CONTEXT_STATE, *PWWAN_CONTEXT_STATE;

typedef struct _NDIS_WWAN_CONTEXT_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_CONTEXT_STATE ContextState;
} NDIS_WWAN_CONTEXT_STATE, *PNDIS_WWAN_CONTEXT_STATE;
// Equal to NDIS_WWAN_REVISION_1, so either name puts the same value in the header.
#define NDIS_WWAN_CONTEXT_STATE_REVISION_1 1

// The three strings take 202 + 512 + 512 bytes and the structure 1244, two of them padding before
// Compression. That is a large share of a kernel stack, so a pool buffer suits it better than a
// local. UserName and Password are plain text, so take care where the record is copied or logged.
typedef struct _WWAN_SET_CONTEXT_STATE {
    ULONG ConnectionId;
    WWAN_ACTIVATION_COMMAND ActivationCommand;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
} WWAN_SET_CONTEXT_STATE, *PWWAN_SET_CONTEXT_STATE;

typedef struct _NDIS_WWAN_SET_CONTEXT_STATE {
    NDIS_OBJECT_HEADER Header;
    WWAN_SET_CONTEXT_STATE SetContextState;
} NDIS_WWAN_SET_CONTEXT_STATE, *PNDIS_WWAN_SET_CONTEXT_STATE;

// ---- Provisioned contexts: the WWAN_CONTEXT elements follow the record, counted by ContextListHeader.
typedef struct _WWAN_CONTEXT {
    ULONG ContextId;
    WWAN_CONTEXT_TYPE ContextType;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
} WWAN_CONTEXT, *PWWAN_CONTEXT;

typedef struct _NDIS_WWAN_PROVISIONED_CONTEXTS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_LIST_HEADER ContextListHeader;
} NDIS_WWAN_PROVISIONED_CONTEXTS, *PNDIS_WWAN_PROVISIONED_CONTEXTS;

// WWAN_CONTEXT with a ProviderId added at the end, which brings it to 1260 bytes. It must not
// serve as a list element, since the stride of the provisioned context list is 1244.
typedef struct _WWAN_SET_CONTEXT {
    // An existing context, or WWAN_CONTEXT_ID_APPEND to ask for a new one.
    ULONG ContextId;
    WWAN_CONTEXT_TYPE ContextType;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    WWAN_COMPRESSION Compression;
    WWAN_AUTH_PROTOCOL AuthType;
    WCHAR ProviderId[WWAN_PROVIDERID_LEN];
} WWAN_SET_CONTEXT, *PWWAN_SET_CONTEXT;

typedef struct _NDIS_WWAN_SET_PROVISIONED_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    WWAN_SET_CONTEXT ProvisionedContext;
} NDIS_WWAN_SET_PROVISIONED_CONTEXT, *PNDIS_WWAN_SET_PROVISIONED_CONTEXT;

// ---- Service activation
typedef struct _WWAN_SERVICE_ACTIVATION_STATUS {
    ULONG uNwError;
    // The size of vendor data that is not a member here. The fixed record ends at 16 bytes
    // whatever this value says.
    ULONG uVendorSpecificBufferSize;
} WWAN_SERVICE_ACTIVATION_STATUS, *PWWAN_SERVICE_ACTIVATION_STATUS;

typedef struct _NDIS_WWAN_SERVICE_ACTIVATION_STATUS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_SERVICE_ACTIVATION_STATUS ServiceActivationStatus;
} NDIS_WWAN_SERVICE_ACTIVATION_STATUS, *PNDIS_WWAN_SERVICE_ACTIVATION_STATUS;

// ---- Short messages
typedef struct _WWAN_SMS_CONFIGURATION {
    // Single-byte CHAR text, unlike the WCHAR strings of the other records, so a wide string must
    // be converted and not copied.
    CHAR ScAddress[WWAN_SMS_ADDRESS_MAX_LEN];
    WWAN_SMS_FORMAT SmsFormat;
    ULONG ulMaxMessageIndex;
} WWAN_SMS_CONFIGURATION, *PWWAN_SMS_CONFIGURATION;

typedef struct _NDIS_WWAN_SMS_CONFIGURATION {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_SMS_CONFIGURATION SmsConfiguration;
} NDIS_WWAN_SMS_CONFIGURATION, *PNDIS_WWAN_SMS_CONFIGURATION;

// The report without ulMaxMessageIndex: the size of the message store is told by the device and
// cannot be set.
typedef struct _WWAN_SET_SMS_CONFIGURATION {
    CHAR ScAddress[WWAN_SMS_ADDRESS_MAX_LEN];
    WWAN_SMS_FORMAT SmsFormat;
} WWAN_SET_SMS_CONFIGURATION, *PWWAN_SET_SMS_CONFIGURATION;

typedef struct _NDIS_WWAN_SET_SMS_CONFIGURATION {
    NDIS_OBJECT_HEADER Header;
    WWAN_SET_SMS_CONFIGURATION SetSmsConfiguration;
} NDIS_WWAN_SET_SMS_CONFIGURATION, *PNDIS_WWAN_SET_SMS_CONFIGURATION;

// MessageIndex matters when Flag is WwanSmsFlagIndex. The other flags choose messages by their
// state, or all of them.
typedef struct _WWAN_SMS_FILTER {
    WWAN_SMS_FLAG Flag;
    ULONG MessageIndex;
} WWAN_SMS_FILTER, *PWWAN_SMS_FILTER;

typedef struct _WWAN_SMS_READ {
    WWAN_SMS_FORMAT SmsFormat;
    WWAN_SMS_FILTER ReadFilter;
} WWAN_SMS_READ, *PWWAN_SMS_READ;

typedef struct _NDIS_WWAN_SMS_READ {
    NDIS_OBJECT_HEADER Header;
    WWAN_SMS_READ SmsRead;
} NDIS_WWAN_SMS_READ, *PNDIS_WWAN_SMS_READ;

typedef struct _WWAN_SMS_PDU_RECORD {
    ULONG MessageIndex;
    WWAN_MSG_STATUS MsgStatus;
    // The longest hex text has 366 characters, more than a UCHAR can hold, while the 183 bytes it
    // encodes do fit. A count of characters would wrap: 366 becomes 110.
    UCHAR Size;
    // Starts at offset 9 and ends at 376, a multiple of 4, so elements follow one another without
    // padding. Another buffer length would change the stride.
    CHAR PduData[WWAN_SMS_PDU_HEX_BUF_LEN];
} WWAN_SMS_PDU_RECORD, *PWWAN_SMS_PDU_RECORD;

// The WWAN_SMS_PDU_RECORD elements follow the record, counted by SmsListHeader.
typedef struct _NDIS_WWAN_SMS_RECEIVE {
    // Two messages take 16 + 2 * 376 = 768 bytes.
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_LIST_HEADER SmsListHeader;
} NDIS_WWAN_SMS_RECEIVE, *PNDIS_WWAN_SMS_RECEIVE;

typedef struct _WWAN_SMS_SEND_PDU {
    UCHAR Size;
    CHAR PduData[WWAN_SMS_PDU_HEX_BUF_LEN];
} WWAN_SMS_SEND_PDU, *PWWAN_SMS_SEND_PDU;

typedef struct _WWAN_SMS_SEND {
    WWAN_SMS_FORMAT SmsFormat;
    // The union has a PDU arm and no other, so u.Pdu goes with WwanSmsFormatPdu in SmsFormat.
    union {
        WWAN_SMS_SEND_PDU Pdu;
    } u;
} WWAN_SMS_SEND, *PWWAN_SMS_SEND;

typedef struct _NDIS_WWAN_SMS_SEND {
    NDIS_OBJECT_HEADER Header;
    WWAN_SMS_SEND SmsSend;
} NDIS_WWAN_SMS_SEND, *PNDIS_WWAN_SMS_SEND;

typedef struct _NDIS_WWAN_SMS_SEND_STATUS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    ULONG MessageReference;
} NDIS_WWAN_SMS_SEND_STATUS, *PNDIS_WWAN_SMS_SEND_STATUS;

// WwanSmsFlagAll is zero, so a cleared filter selects the whole store. Set Flag on purpose before
// a delete is carried out.
typedef struct _NDIS_WWAN_SMS_DELETE {
    NDIS_OBJECT_HEADER Header;
    WWAN_SMS_FILTER SmsFilter;
} NDIS_WWAN_SMS_DELETE, *PNDIS_WWAN_SMS_DELETE;

typedef struct _NDIS_WWAN_SMS_DELETE_STATUS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
} NDIS_WWAN_SMS_DELETE_STATUS, *PNDIS_WWAN_SMS_DELETE_STATUS;

typedef struct _WWAN_SMS_STATUS {
    // Takes the WWAN_SMS_FLAG_ bits, not values of the WWAN_SMS_FLAG enumeration, although the
    // names are alike: 2 means a new message in both, but 1 is a full store here and "by index"
    // there.
    ULONG uFlag;
    ULONG MessageIndex;
} WWAN_SMS_STATUS, *PWWAN_SMS_STATUS;

typedef struct _NDIS_WWAN_SMS_STATUS {
    NDIS_OBJECT_HEADER Header;
    WWAN_STATUS uStatus;
    WWAN_SMS_STATUS SmsStatus;
} NDIS_WWAN_SMS_STATUS, *PNDIS_WWAN_SMS_STATUS;
