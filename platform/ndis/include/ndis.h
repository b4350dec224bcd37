// The NDIS 6 miniport interface of the stand-in, as the network driver uses it: registration, adapter
// attributes, configuration, status indications, OID requests, net-buffer lists, spin locks, events and
// timers. It sits on the kernel stand-in (wdm.h). Record sizes come from their own layout.
#pragma once

#include <stddef.h>

#include "wdm.h"

// Declares the contract between a miniport driver and NDIS; apart from the macros it holds no
// logic. The driver hands over a table of handlers when it registers, and NDIS then drives each
// adapter through them. Initialize receives the adapter handle and reports the adapter's context
// and abilities, and the later adapter handlers get that context back. OID requests and net-buffer
// lists come down through handlers and go back up through the matching NdisM completion calls, so
// ownership moves with them. Most records open with a header whose type, revision and size must
// agree.
typedef int NDIS_STATUS, *PNDIS_STATUS;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef ULONG NDIS_PORT_NUMBER;
typedef ULONG NDIS_ERROR_CODE;
typedef USHORT NET_IFTYPE;

// The system version the stand-in reports (a setting of the NDIS host; NT 6.1 unless a test says otherwise).
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

// Counts the bytes up to the end of the field, leaving out later fields and tail padding. With
// 8-byte pointers NDIS_CONFIGURATION_OBJECT gives 16 + 4 = 20 through Flags, while sizeof gives
// 24. The null pointer is never followed, because sizeof does not evaluate its operand.
#define NDIS_RTL_SIZEOF_THROUGH_FIELD(type, field) (offsetof(type, field) + sizeof(((type*)0)->field))

// ---- Status codes
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
// Its two top bits are clear, so NDIS_STATUS_IS_FAILURE is false for it. Test for it by name,
// because the operation has not finished and its buffers are still in use.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
// Also not a failure by the top-bit rule, although the data was refused.
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#define NDIS_STATUS_LINK_STATE ((NDIS_STATUS)0x40010017L)
// Severity bits 01 (0x40230001 >> 30 is 1), so this is not a failure. In mobile broadband it tells
// the caller that the real answer follows as a status indication.
#define NDIS_STATUS_INDICATION_REQUIRED ((NDIS_STATUS)0x40230001L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)0xC000000DL)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC001000CL)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)

// Mobile-broadband status indications.
#define NDIS_STATUS_WWAN_DEVICE_CAPS ((NDIS_STATUS)0x40041000L)
#define NDIS_STATUS_WWAN_READY_INFO ((NDIS_STATUS)0x40041001L)
#define NDIS_STATUS_WWAN_RADIO_STATE ((NDIS_STATUS)0x40041002L)
#define NDIS_STATUS_WWAN_PIN_INFO ((NDIS_STATUS)0x40041003L)
#define NDIS_STATUS_WWAN_PIN_LIST ((NDIS_STATUS)0x40041004L)
#define NDIS_STATUS_WWAN_HOME_PROVIDER ((NDIS_STATUS)0x40041005L)
#define NDIS_STATUS_WWAN_PREFERRED_PROVIDERS ((NDIS_STATUS)0x40041006L)
#define NDIS_STATUS_WWAN_VISIBLE_PROVIDERS ((NDIS_STATUS)0x40041007L)
#define NDIS_STATUS_WWAN_REGISTER_STATE ((NDIS_STATUS)0x40041008L)
#define NDIS_STATUS_WWAN_PACKET_SERVICE ((NDIS_STATUS)0x40041009L)
#define NDIS_STATUS_WWAN_SIGNAL_STATE ((NDIS_STATUS)0x4004100AL)
#define NDIS_STATUS_WWAN_CONTEXT_STATE ((NDIS_STATUS)0x4004100BL)
#define NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS ((NDIS_STATUS)0x4004100CL)
#define NDIS_STATUS_WWAN_SERVICE_ACTIVATION ((NDIS_STATUS)0x4004100DL)
#define NDIS_STATUS_WWAN_SMS_CONFIGURATION ((NDIS_STATUS)0x4004100EL)
#define NDIS_STATUS_WWAN_SMS_RECEIVE ((NDIS_STATUS)0x4004100FL)
#define NDIS_STATUS_WWAN_SMS_SEND ((NDIS_STATUS)0x40041010L)
#define NDIS_STATUS_WWAN_SMS_DELETE ((NDIS_STATUS)0x40041011L)
#define NDIS_STATUS_WWAN_SMS_STATUS ((NDIS_STATUS)0x40041012L)

// NDIS_STATUS values are failures when their two top bits are set (the NT rule).
#define NDIS_STATUS_IS_FAILURE(s) ((((ULONG)(s)) >> 30) == 3)

// Passed to NdisWriteErrorLogEntry as an event code, not returned as an NDIS_STATUS.
#define NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION 0xC0001391L

// ---- Object headers
typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    // Must match Size: a later revision appends fields, and the reader uses this pair to know how
    // far the record is valid.
    UCHAR Revision;
    // Bytes of the whole record including this header, normally taken from the NDIS_SIZEOF macro
    // of the same revision.
    USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

// The generic type, for records that have no type code of their own, such as NDIS_LINK_STATE.
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS 0x81
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9F
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9

// ---- Media and interface values
typedef enum _NDIS_MEDIUM { NdisMedium802_3 = 0, NdisMediumWirelessWan = 9 } NDIS_MEDIUM, *PNDIS_MEDIUM;
typedef enum _NDIS_PHYSICAL_MEDIUM {
    NdisPhysicalMediumUnspecified = 0,
    NdisPhysicalMediumWirelessWan = 8
} NDIS_PHYSICAL_MEDIUM;
typedef enum _NDIS_MEDIA_CONNECT_STATE {
    MediaConnectStateUnknown = 0,
    MediaConnectStateConnected = 1,
    MediaConnectStateDisconnected = 2
} NDIS_MEDIA_CONNECT_STATE;
typedef enum _NDIS_MEDIA_DUPLEX_STATE { MediaDuplexStateUnknown = 0 } NDIS_MEDIA_DUPLEX_STATE;
typedef enum _NDIS_SUPPORTED_PAUSE_FUNCTIONS {
    NdisPauseFunctionsUnsupported = 0,
    NdisPauseFunctionsUnknown = 4
} NDIS_SUPPORTED_PAUSE_FUNCTIONS;
typedef enum _NDIS_INTERFACE_TYPE { NdisInterfacePci = 5 } NDIS_INTERFACE_TYPE;
typedef enum _NDIS_HALT_ACTION { NdisHaltDeviceDisabled = 0, NdisHaltDeviceInstanceDeInitialized = 1 } NDIS_HALT_ACTION;
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 } NDIS_SHUTDOWN_ACTION;

// All 64 bits set. Compare against it before any arithmetic or ordering, since as a number it is
// larger than every real speed.
#define NDIS_LINK_SPEED_UNKNOWN ((ULONG64)-1)
#define NET_IF_ACCESS_BROADCAST 2
#define NET_IF_ACCESS_POINT_TO_POINT 3
#define NET_IF_DIRECTION_SENDRECEIVE 0
#define NET_IF_CONNECTION_DEDICATED 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_WWANPP 244

typedef union _NET_LUID {
    ULONG64 Value;
} NET_LUID, *PNET_LUID;

// ---- Handler types and the registration record
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG IfIndex;
    NET_LUID NetLuid;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;

typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;

typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    // The hardware is already gone when this arrives, so waiting for the device to answer can no
    // longer succeed; the halt comes afterwards.
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5
} NDIS_DEVICE_PNP_EVENT;

typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    // The values are not consecutive (2 is followed by 12), so they cannot index a dense table.
    NdisRequestMethod = 12
} NDIS_REQUEST_TYPE;

typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    // The caller's tag for the request: the cancel handler receives this value, and an indication
    // that answers the request carries it in its own RequestId.
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // RequestType chooses the valid arm. Oid and InformationBuffer lie at the same offsets in all
    // three, but what follows the first length does not: with 8-byte pointers, offset 20 is
    // BytesWritten in a query, BytesRead in a set and OutputBufferLength in a method request.
    // Writing a method result through the query arm would therefore overwrite the output length.
    union {
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            // Filled in when the buffer is too small, so that the caller can retry with this many
            // bytes.
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            // Input and output share InformationBuffer, so take what is needed from the input
            // before writing any output over it.
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    // Scratch space for the miniport while it holds the request; two pointers are enough for a
    // list entry that queues it.
    PVOID MiniportReserved[2];
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

// Declared ahead of its layout because the send and return handler types below take pointers to
// it.
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;

typedef NDIS_STATUS (*MINIPORT_SET_OPTIONS)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
// The one adapter handler that gets the driver's context instead of the adapter's, because the
// adapter context does not exist until this call registers it. The adapter handle must be kept:
// the NdisM calls need it.
typedef NDIS_STATUS (*MINIPORT_INITIALIZE)(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext,
                                           PNDIS_MINIPORT_INIT_PARAMETERS parameters);
// Returns nothing, so it cannot refuse. Timers, work and memory of the adapter must be finished
// with before it returns.
typedef void (*MINIPORT_HALT)(NDIS_HANDLE context, NDIS_HALT_ACTION action);
typedef void (*MINIPORT_UNLOAD)(PDRIVER_OBJECT driverObject);
typedef NDIS_STATUS (*MINIPORT_PAUSE)(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters);
typedef NDIS_STATUS (*MINIPORT_RESTART)(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters);
// Any result other than NDIS_STATUS_PENDING completes the request on return. After
// NDIS_STATUS_PENDING the miniport owes exactly one NdisMOidRequestComplete, which may run on
// another thread even before this handler has returned.
typedef NDIS_STATUS (*MINIPORT_OID_REQUEST)(NDIS_HANDLE context, PNDIS_OID_REQUEST request);
// Takes a chain linked through Next. There is no status to return, so a refused list also goes
// back through NdisMSendNetBufferListsComplete, with the reason in its Status.
typedef void (*MINIPORT_SEND_NET_BUFFER_LISTS)(NDIS_HANDLE context, PNET_BUFFER_LIST lists,
                                               NDIS_PORT_NUMBER port, ULONG flags);
// Gives indicated lists back to the miniport. The chain need not match the grouping or order in
// which they were indicated, so treat each list on its own.
typedef void (*MINIPORT_RETURN_NET_BUFFER_LISTS)(NDIS_HANDLE context, PNET_BUFFER_LIST lists, ULONG flags);
// Applies to queued lists whose CancelId equals cancelId. A cancelled list is still completed
// through the normal send completion; cancelling only makes that happen sooner.
typedef void (*MINIPORT_CANCEL_SEND)(NDIS_HANDLE context, PVOID cancelId);
// TRUE reports a hung adapter, which in NDIS leads to a call of the reset handler. It is called
// periodically, so it should return quickly.
typedef BOOLEAN (*MINIPORT_CHECK_FOR_HANG)(NDIS_HANDLE context);
typedef NDIS_STATUS (*MINIPORT_RESET)(NDIS_HANDLE context, PBOOLEAN addressingReset);
typedef void (*MINIPORT_DEVICE_PNP_EVENT_NOTIFY)(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event);
typedef void (*MINIPORT_SHUTDOWN)(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action);
// Only asks for an early end. The request must still be completed once, and it may already have
// completed by the time this runs, so an unknown id is normal.
typedef void (*MINIPORT_CANCEL_OID_REQUEST)(NDIS_HANDLE context, PVOID requestId);
// Not serialized with the ordinary OID handler, so state that both touch needs its own lock.
typedef NDIS_STATUS (*MINIPORT_DIRECT_OID_REQUEST)(NDIS_HANDLE context, PNDIS_OID_REQUEST request);
typedef void (*MINIPORT_CANCEL_DIRECT_OID_REQUEST)(NDIS_HANDLE context, PVOID requestId);

#define NDIS_WDM_DRIVER 0x00000002
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2

// Fields are only ever appended: the revision 1 size is measured through CancelOidRequestHandler,
// so inserting anything before it would change the size of both revisions.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    MINIPORT_SET_OPTIONS SetOptionsHandler;
    MINIPORT_INITIALIZE InitializeHandlerEx;
    MINIPORT_HALT HaltHandlerEx;
    MINIPORT_UNLOAD UnloadHandler;
    MINIPORT_PAUSE PauseHandler;
    MINIPORT_RESTART RestartHandler;
    MINIPORT_OID_REQUEST OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG CheckForHangHandlerEx;
    MINIPORT_RESET ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST CancelOidRequestHandler;
    MINIPORT_DIRECT_OID_REQUEST DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST CancelDirectOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;

// With 8-byte pointers the handlers start at offset 16. Revision 1 covers 15 of them, 16 + 15 * 8
// = 136 bytes; revision 2 adds the two direct OID handlers and reaches 152.
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelDirectOidRequestHandler)

// The driver context comes back as the second argument of the set-options and initialize handlers.
// The handle stored through driverHandle is the one to give to NdisMDeregisterMiniportDriver.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                        NDIS_HANDLE driverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics,
                                        PNDIS_HANDLE driverHandle);
void NdisMDeregisterMiniportDriver(NDIS_HANDLE driverHandle);

// ---- Adapter attributes
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM 0x00000002
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004
#define NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND 0x00000020
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 2
#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    // Becomes the first argument of the later adapter handlers, so it must point to memory that
    // lives until the halt handler is done.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    // The interval at which the host's timer calls CheckForHangHandlerEx.
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;

#define NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, InterfaceType)

typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_MEDIUM MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    // Largest payload in bytes, without the media header.
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG LookaheadSize;
    PVOID PowerManagementCapabilities;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // Number of valid bytes in the two address arrays below, which have a fixed room of 32; an
    // Ethernet address uses 6.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PVOID RecvScaleCapabilities;
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    NET_IFTYPE IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    PNDIS_OID SupportedOidList;
    // In bytes, not entries: a list of 10 OIDs has length 40.
    ULONG SupportedOidListLength;
    ULONG AutoNegotiationFlags;
    // Exists only in revision 2; a reader given a revision 1 record must not touch it.
    PVOID PowerManagementCapabilitiesEx;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;

// With 8-byte pointers this is 216 bytes; revision 2 adds one pointer and is 224.
#define NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, AutoNegotiationFlags)
#define NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx)

// Header overlays the header of both records, so Header.Type can be read first to learn which arm
// is valid. One call of NdisMSetMiniportAttributes thus carries one kind of attributes.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

// Called from the initialize handler, registration attributes before general ones, since the first
// call ties the miniport's context to the adapter.
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapterHandle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes);
// Of the three device objects, pdo is the bus driver's, fdo is the one NDIS made for the adapter,
// and nextLower is where the miniport sends its own IRPs.
void NdisMGetDeviceProperty(NDIS_HANDLE adapterHandle, PDEVICE_OBJECT* pdo, PDEVICE_OBJECT* fdo,
                            PDEVICE_OBJECT* nextLower, PVOID* allocatedResources,
                            PVOID* allocatedResourcesTranslated);

// ---- Configuration
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4
} NDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    // ParameterType selects the arm: both integer kinds use IntegerData, both string kinds use
    // StringData. The string is counted, its Length is in bytes, and a terminator must not be
    // assumed.
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle;
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_CONFIGURATION_OBJECT, Flags)

// Each successful open needs one NdisCloseConfiguration, on the error paths too.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE configuration);
void NdisCloseConfiguration(NDIS_HANDLE configuration);
// Check *status before using *value. In NDIS the returned parameter belongs to the configuration
// handle and goes away when that is closed, so copy strings and binary data first.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE configuration,
                           PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configuration, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER value);

// count is the number of ULONG values that follow; a different number or width of arguments makes
// the callee read the wrong data.
void NdisWriteErrorLogEntry(NDIS_HANDLE adapterHandle, NDIS_ERROR_CODE code, ULONG count, ...);

// ---- Status indications
#define NDIS_STATUS_INDICATION_REVISION_1 1
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    // Null for an unsolicited indication; otherwise the RequestId of the OID request being
    // answered.
    PVOID RequestId;
    // Needs to stay valid only for the duration of the call, so it may lie on the caller's stack.
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_STATUS_INDICATION, NdisReserved)

// Receivers run inside this call and may send an OID request straight back into the miniport. Do
// not hold a lock that the OID handler takes, or the thread deadlocks on itself.
void NdisMIndicateStatusEx(NDIS_HANDLE adapterHandle, PNDIS_STATUS_INDICATION indication);

#define NDIS_LINK_STATE_REVISION_1 1
typedef struct _NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    // Link speeds are in bits per second, or NDIS_LINK_SPEED_UNKNOWN.
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
    ULONG AutoNegotiationFlags;
} NDIS_LINK_STATE, *PNDIS_LINK_STATE;
#define NDIS_SIZEOF_LINK_STATE_REVISION_1 NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_LINK_STATE, AutoNegotiationFlags)
#define NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED 0x00000001
#define NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED 0x00000002

// ---- Statistics record of OID_GEN_STATISTICS
#define NDIS_STATISTICS_INFO_REVISION_1 1
typedef struct _NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;
    // Bit mask telling which of the counters below are maintained; a reader should ignore the
    // others.
    ULONG SupportedStatistics;
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;
// The counters start at offset 8 and there are 18 of them, so the size is 8 + 18 * 8 = 152 bytes.
#define NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 NDIS_RTL_SIZEOF_THROUGH_FIELD(NDIS_STATISTICS_INFO, ifHCOutBroadcastOctets)

// Packet filter bits.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
// Takes all multicast frames, whereas NDIS_PACKET_TYPE_MULTICAST takes only those whose address is
// in the multicast list. The bits combine: directed, multicast and broadcast together are 0x0B.
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020

typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    // The values run one ahead of the D number because 0 means unspecified: D3 is 4, not 3.
    NdisDeviceStateD3 = 4
} NDIS_DEVICE_POWER_STATE;

// ---- OID requests
void NdisMOidRequestComplete(NDIS_HANDLE adapterHandle, PNDIS_OID_REQUEST request, NDIS_STATUS status);

typedef struct _NDIS_GUID {
    GUID Guid;
    // Flags says which member applies: with fNDIS_GUID_TO_OID set it is Oid, otherwise the entry
    // maps the GUID to a status code.
    union {
        NDIS_OID Oid;
        NDIS_STATUS Status;
    };
    ULONG Size;
    ULONG Flags;
} NDIS_GUID, *PNDIS_GUID;
#define fNDIS_GUID_TO_OID 0x00000001
// With this flag Size is the size of one array element, not of the whole array.
#define fNDIS_GUID_ARRAY 0x00000004
#define fNDIS_GUID_ANSI_STRING 0x00000010
#define fNDIS_GUID_ENABLED 0x00000020

// ---- Net buffers, lists and MDLs
typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
// The data starts DataOffset bytes into MdlChain and may span several MDLs. CurrentMdl and
// CurrentMdlOffset name the same spot directly: with MDLs of 100 and 1500 bytes and a DataOffset
// of 120, they are the second MDL and 20. Change the two forms together. A walk must stop after
// DataLength bytes, as the MDLs can describe more memory than that.
struct _NET_BUFFER {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
};

struct _NET_BUFFER_LIST {
    PNET_BUFFER_LIST Next;
    PNET_BUFFER FirstNetBuffer;
    NDIS_HANDLE NdisPoolHandle;
    // Belongs to the miniport only while it owns the list, so nothing kept here survives
    // completing a send.
    PVOID MiniportReserved[2];
    NDIS_HANDLE SourceHandle;
    // For a send, the miniport writes the result here before completing the list, as the
    // completion call has no status argument.
    NDIS_STATUS Status;
    PVOID CancelId;
    ULONG Flags;
    ULONG NblFlags;
    PVOID NetBufferListInfo[4];    // indexed by NDIS_NET_BUFFER_LIST_INFO
};

typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    Ieee8021QNetBufferListInfo = 0,
    MediaSpecificInformation = 1,
    // The slot is pointer-sized but holds a 16-bit EtherType in network byte order: IPv4, 0x0800,
    // reads as 0x0008 on a little-endian machine.
    NetBufferListFrameType = 2,
    // Equals the length of NetBufferListInfo, so valid indexes are 0 to 3; keep the two in step.
    MaxNetBufferListInfo = 4
} NDIS_NET_BUFFER_LIST_INFO;
// Yields the slot itself, so it can be assigned to; the index is not checked.
#define NET_BUFFER_LIST_INFO(l, id) ((l)->NetBufferListInfo[(id)])

// The IPv4 and IPv6 bits go in NblFlags, not in Flags.
#define NDIS_NBL_FLAGS_IS_IPV4 0x00000200
#define NDIS_NBL_FLAGS_IS_IPV6 0x00000400

// Flags of the data-path calls: the caller runs at DISPATCH_LEVEL.
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001

#define NET_BUFFER_LIST_NEXT_NBL(l) ((l)->Next)
#define NET_BUFFER_LIST_FIRST_NB(l) ((l)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(l) ((l)->Status)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(l) ((l)->MiniportReserved)
#define NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(l) ((l)->CancelId)
#define NET_BUFFER_NEXT_NB(b) ((b)->Next)
#define NET_BUFFER_FIRST_MDL(b) ((b)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(b) ((b)->CurrentMdl)
#define NET_BUFFER_DATA_LENGTH(b) ((b)->DataLength)
#define NET_BUFFER_DATA_OFFSET(b) ((b)->DataOffset)

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    // Must be TRUE for a pool used with NdisAllocateNetBufferAndNetBufferList, which takes the
    // list and its net buffer in one allocation; DataSize is then 0, as the caller supplies the
    // MDLs.
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 \
    NDIS_RTL_SIZEOF_THROUGH_FIELD(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize)

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE ndisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS parameters);
// Free all lists of the pool first, including those still held above the miniport after an
// indication.
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
// The list only refers to mdlChain. Freeing the list does not free the MDL or its memory, so the
// caller releases the list, then the MDL, then the buffer.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT contextSize,
                                                       USHORT contextBackFill, PMDL mdlChain,
                                                       ULONG dataOffset, SIZE_T dataLength);
void NdisFreeNetBufferList(PNET_BUFFER_LIST list);
// Describes memory that already exists and copies nothing; the buffer must outlive the MDL.
PMDL NdisAllocateMdl(NDIS_HANDLE ndisHandle, PVOID virtualAddress, UINT length);
void NdisFreeMdl(PMDL mdl);

// Completes a pause that MiniportPause answered with NDIS_STATUS_PENDING.
void NdisMPauseComplete(NDIS_HANDLE adapterHandle);

// Takes a chain, so several sends can finish in one call. Once it is called the lists are no
// longer the miniport's and may be freed before it returns, so read any Next pointer still needed
// beforehand.
void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists, ULONG flags);
// count must equal the number of lists in the chain. The lists and their buffers belong to NDIS
// until the return handler hands them back, so they must not be reused when this call returns.
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists,
                                        NDIS_PORT_NUMBER port, ULONG count, ULONG flags);

// ---- Memory
typedef enum _EX_POOL_PRIORITY_NDIS { NormalPoolPriority = 16 } NDIS_POOL_PRIORITY;
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE ndisHandle, UINT length, ULONG tag,
                                        NDIS_POOL_PRIORITY priority);
// Reports failure through its status, unlike NdisAllocateMemoryWithTagPriority, which returns
// null.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* address, UINT length, ULONG tag);
void NdisFreeMemory(PVOID address, UINT length, UINT flags);

// ---- Spin locks, events, timers, sleeping
typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    // Acquire saves the caller's IRQL here and release restores it. It is meaningful only while
    // the lock is held.
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock);
// For callers already at DISPATCH_LEVEL: it leaves the IRQL alone and does not use OldIrql. Pair
// it with the Dpr release; the plain release would restore a stale IRQL.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock);

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

// Starts unset. Once set, the event stays set and releases all waiters until it is reset.
void NdisInitializeEvent(PNDIS_EVENT event);
void NdisSetEvent(PNDIS_EVENT event);
// Reset before starting the operation to be waited for; a reset afterwards can wipe out its signal
// and leave the waiter blocked.
void NdisResetEvent(PNDIS_EVENT event);
// Waits up to `milliseconds` (0: no limit); TRUE when the event was set.
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds);

// Runs from a DPC at DISPATCH_LEVEL, so it must not block or touch pageable memory. The driver's
// own pointer is the second argument.
typedef void (*PNDIS_TIMER_FUNCTION)(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2,
                                     PVOID systemSpecific3);
// The timer and DPC objects are embedded, so the memory must stay valid until the timer is
// cancelled or its routine has finished.
typedef struct _NDIS_TIMER {
    KTIMER Timer;
    KDPC Dpc;
    PNDIS_TIMER_FUNCTION Function;
    PVOID Context;
} NDIS_TIMER, *PNDIS_TIMER;

void NdisInitializeTimer(PNDIS_TIMER timer, PNDIS_TIMER_FUNCTION function, PVOID context);
// Fires once per call; a periodic routine arms it again itself. The unit is milliseconds, while
// NdisMSleep takes microseconds: 10 here matches 10000 there.
void NdisSetTimer(PNDIS_TIMER timer, UINT milliseconds);
// *cancelled is TRUE when the timer was still queued (its routine will not run for that arming).
void NdisCancelTimer(PNDIS_TIMER timer, PBOOLEAN cancelled);

// Sleeps the calling thread at PASSIVE_LEVEL for at least the given time on the stand-in's clock.
void NdisMSleep(ULONG microseconds);

#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))
#define NdisMoveMemory(d, s, n) RtlMoveMemory((d), (s), (n))
// RtlCompareMemory returns how many leading bytes match, so equality means the full n, the reverse
// of memcmp's zero. n is evaluated twice and must have no side effects.
#define NdisEqualMemory(a, b, n) (RtlCompareMemory((a), (b), (n)) == (n))
#define NdisInterlockedIncrement(p) InterlockedIncrement(p)
// Yields the value after the decrement, so a reference count has lost its last holder when the
// result is 0. Test this result instead of reading the variable again, which another thread may
// have changed.
#define NdisInterlockedDecrement(p) InterlockedDecrement(p)
#define NdisInitUnicodeString(s, t) RtlInitUnicodeString((s), (t))

// ---- Mobile-broadband records (the WWAN OIDs and indications)
#include "wwan.h"
