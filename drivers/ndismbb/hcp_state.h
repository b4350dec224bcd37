// State of the adapter's HCP client and of the answers it keeps for the OID path: one record embedded in
// MP_ADAPTER, so that the frame's context keeps its own layout.
#pragma once

#include <ndis.h>

#define HCP_VERSION_LABEL_SIZE 256
#define HCP_SERIAL_FIELD_SIZE 24
#define HCP_CARRIER_NAME_SIZE 255
#define MP_MULTICAST_AREA_SIZE 192

// Indexes of the identity strings (MP_ADAPTER.IdentityStrings).
#define HCP_ID_MANUFACTURER 0
#define HCP_ID_MODEL 1
#define HCP_ID_REVISION 2
#define HCP_ID_HARDWARE_REVISION 3
#define HCP_ID_UHVN_REVISION 4
#define HCP_ID_VOICE_NUMBER 5
#define HCP_ID_MOBILE_ID 6
#define HCP_ID_IMSI 7
#define HCP_ID_ICCID 8

// Cellular class learnt from the device capabilities.
#define HCP_CLASS_UNKNOWN 0
#define HCP_CLASS_CDMA 1
#define HCP_CLASS_GSM 2

// The ready-info record as the ready machine fills it (stored, or in a slot's payload): the fixed part and
// room for its telephone numbers, of which it keeps one.
#define READY_TN_CAPACITY 1

typedef struct _HCP_READY_RECORD {
    NDIS_WWAN_READY_INFO Info;
    WCHAR TelephoneNumbers[READY_TN_CAPACITY][WWAN_TN_LEN];
} HCP_READY_RECORD, *PHCP_READY_RECORD;

// Working state of one SMS chain: each SMS OID's slot has its own, and the unsolicited new-message chain
// has the adapter's, so that chains between steps never address each other's store or position.
#define HCP_SMS_EVENTS_WAITING_MAX 8    // new-message events kept while the previous one is announced

typedef struct _HCP_SMS_CHAIN {
    UCHAR Store;                // 0 UIM, 1 NV: the store the next storage-dependent request addresses
    ULONG ReadPosition;         // index read: the storage index; listed read: the position in the list
    ULONG UimCount;             // counts of the last list answer of each store
    ULONG NvCount;
    ULONG ListedCount;
} HCP_SMS_CHAIN, *PHCP_SMS_CHAIN;

typedef struct _MP_HCP_STATE {
    // Bring-up
    volatile LONG BringUpBusy;          // 1 while MPInitializeHcp runs; a second caller does nothing
    volatile LONG SmsReportsOn;         // 1 once a configuration OID switched the new-message reports on
    // Control service
    USHORT AddendumVersions[256][2];
    char VersionLabel[HCP_VERSION_LABEL_SIZE];
    UCHAR QosHeaderRequest;
    UCHAR QosHeader;
    // Device identity and capabilities (written on the worker and the bring-up thread)
    char Esn[HCP_SERIAL_FIELD_SIZE];
    char Imei[HCP_SERIAL_FIELD_SIZE];
    char Meid[HCP_SERIAL_FIELD_SIZE];
    volatile LONG CellularClass;
    UCHAR SimCapability;
    UCHAR MipMode;
    UCHAR MessageProtocol;
    UCHAR MessageProtocolKnown;
    UCHAR DataBearer;
    char CarrierName[HCP_CARRIER_NAME_SIZE];
    // Link rates and statistics
    volatile LONG RateReportRequested;  // bit 0: channel-rate events asked for
    volatile LONG RateReportConfirmed;  // bit 0: the device confirmed them
    ULONG DeviceTxOk;
    ULONG DeviceRxOk;
    ULONG DeviceTxErrors;
    ULONG DeviceRxErrors;
    // Ready state, PIN and radio (hcp_ready.cpp, hcp_pin.cpp, hcp_radio.cpp; written on the worker)
    HCP_READY_RECORD ReadyRecord;               // the stored READY_INFO record
    ULONG RadioHardware;                        // radio record: hardware and software state, 0 off, 1 on
    volatile LONG RadioSoftware;                // also written by the radio-set builder on the OID path
    UCHAR ControlKeyFacility;                   // facility of the next control-key status request, 0 to 4
    UCHAR ControlKeyLock;                       // 1: a control key blocks operation, 2: none does
    LONGLONG ControlKeyScanAt;                  // when the scan without a slot a busy module put off goes; 0 none
    UCHAR LastRemainingAttempts;
    // Signal strength (hcp_signal.cpp, worker)
    volatile LONG NetworkError;                 // reject cause of the last registration reject
    UCHAR ThresholdCode;                        // the code the next threshold request is built around
    // Registration and packet service (hcp_register.cpp, worker)
    ULONG PacketServiceState;                   // 1 attached, 2 detached, as last indicated
    ULONG CdmaAttachState;                      // 1 attached, 2 detached
    ULONG CsAttachState;                        // 1 circuit-switched domain attached, else 2
    UCHAR DeferredRegistration;
    UCHAR ManualRat;                            // technology of the last manual registration: 0, 4 GSM, 5 UMTS
    USHORT TechnologyPreference;                // the value the next Set Technology Preference carries
    volatile LONG ModemDataCall;                // 1 while the device reports a data call of its own
    UCHAR AuthPreference;                       // Start Network Interface's authentication: 0, 1 PAP, 2 CHAP, 3 both
    UCHAR KnownSessionDropped;                  // 1: the module reported the session of PacketDataHandle ended
    volatile LONG LateSessionUnreported;        // 1: the session of PacketDataHandle came past its connect's limit
                                                //    and the service has not been told it is up
    volatile LONG SessionLostInD3;              // 1: a session was activated when the device went to D3
    ULONG StrayHandle;                          // the session a stop without a slot ends (the service never
                                                //    told of it), 0 once the module ended it
    volatile LONG StrayStopRetries;             // stops of it left to send again when the module refuses one
    UCHAR VisibleNameIndex;                     // the visible network whose name is being fetched
    USHORT PlmnMcc;                             // the network the next Get PLMN Name asks for
    USHORT PlmnMnc;
    NDIS_WWAN_REGISTRATION_STATE SavedRegistration;   // records held while a new registration's name is fetched
    NDIS_WWAN_PACKET_SERVICE_STATE SavedPacket;
    // Short messages (hcp_sms*.cpp, worker)
    ULONG SmsUimCapacity;
    ULONG SmsNvCapacity;
    ULONG SmsMaxIndex;                          // UIM + NV capacity once the set-up finished, else 0
    ULONG SmsNewMessageIndex;                   // global index of the last announced message, 0 none
    UCHAR SmsSetupStore;                        // the store the set-up's next Get Storage Max Size asks
    HCP_SMS_CHAIN SmsEventChain;                // the unsolicited chain of a new-message event
    UCHAR SmsEventChainRunning;                 // 1 while that chain lists the stores for SmsNewMessageIndex
    UCHAR SmsEventChainClient;                  // the WMS client id it was started with
    LONGLONG SmsEventChainDeadline;             // interrupt time by which its answers are due
    ULONG SmsEventChainAwaited;                 // 1 + the transaction id of the list it awaits
    UCHAR SmsEventsWaiting;                     // events announced while it ran, oldest first
    ULONG SmsWaitingIndex[HCP_SMS_EVENTS_WAITING_MAX];
    // Locally answered OID state
    USHORT TransportProtocolType;
    USHORT TransportHeaderOffset;
    ULONG MulticastCount;
    UCHAR Multicast[MP_MULTICAST_AREA_SIZE];
} MP_HCP_STATE;
