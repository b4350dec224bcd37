// The module's HCP device behind its network function: takes whole request frames (as
// SEND_ENCAPSULATED_COMMAND carries them), answers from a small state model, and hands out response and
// indication frames one at a time (as GET_ENCAPSULATED_RESPONSE reads them). Tests can make it misbehave.
#pragma once

#include "kelo/sim/hcp_codec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::sim {

struct HcpServiceVersion {
    uint8_t service = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
};

// What the device tells about itself. An empty string is an identity the device does not have.
struct HcpIdentity {
    std::string manufacturer = "Halverin";
    std::string model = "KM-3G";
    std::string revision = "K3G_01.02.003 release";
    std::string uhvnRevision = "00080000";
    std::string hardwareRevision = "1.0";
    std::string esn;
    std::string imei = "356938035643809";
    std::string meid;
    std::string voiceNumber = "+15550100";
    std::string mobileIdNumber;
    std::string imsi = "310150123456789";
};

struct HcpCapabilities {
    uint32_t maxTxRate = 5'760'000;
    uint32_t maxRxRate = 7'200'000;
    uint8_t dataServiceCapability = 1;
    uint8_t simCapability = 2;
    std::vector<uint8_t> radioInterfaces = {4, 5}; // GSM, UMTS
    uint64_t bandMask = 0x0000'0000'0208'0004;
};

struct HcpChannelRates {
    uint32_t currentTx = 384'000;
    uint32_t currentRx = 3'600'000;
    uint32_t maxTx = 5'760'000;
    uint32_t maxRx = 7'200'000;
};

struct HcpPacketStatistics {
    uint32_t txOk = 0;
    uint32_t rxOk = 0;
    uint32_t txErrors = 0;
    uint32_t rxErrors = 0;
    uint32_t txOverflows = 0;
    uint32_t rxOverflows = 0;
};

// One PIN of the SIM. Wrong entries count the verify retries down to blocked (the PUK then unblocks it)
// and the unblock retries down to blocked for good.
struct HcpPin {
    static constexpr uint8_t kVerifyTries = 3;
    static constexpr uint8_t kUnblockTries = 10;
    std::string code;
    std::string puk;
    bool enabled = false;
    bool verified = false;
    uint8_t verifyRetries = kVerifyTries;
    uint8_t unblockRetries = kUnblockTries;
};

// A control key (network personalisation and its kin) of one facility, 0 to 4.
struct HcpControlKey {
    uint8_t state = 0;   // 0 deactivated, 1 activated, 2 blocked
    std::string key;
    std::string unblockKey;
    uint8_t verifyRetries = 3;
    uint8_t unblockRetries = 10;
    bool blockingWhileDeactivated = false;   // its status answer carries "Blocking" even while deactivated
};

struct HcpSim {
    bool inserted = true;
    bool unavailable = false;   // the UIM state reads 255
    HcpPin pin1{"1234", "12345678"};
    HcpPin pin2{"5678", "87654321"};
    HcpControlKey controlKeys[5];
    std::string iccid = "89014103211118510720";
};

struct HcpRadio {
    uint8_t operatingMode = 0;        // 0 online, 1 low power, 3 offline, 6 persistent low power, ...
    bool switchOff = false;           // the hardware radio switch restricts the radio
    bool switchLeavesModeOnline = false;   // under the switch the mode still reads online (restricted)
};

// The signal as the network-access service reports it.
struct HcpSignal {
    int8_t dbm = -75;
    uint8_t radioInterface = 5;                             // 0 none, 1 CDMA 1x, 2 HRPD, 4 GSM, 5 UMTS
    std::vector<std::pair<int8_t, uint8_t>> list;           // "Signal Strength List": dBm and interface
};

// The network the module is registered with, as the serving system tells it, and the names it gives.
struct HcpNetwork {
    uint8_t registrationState = 1;                 // 0 not registered, 1 registered, 2 searching, 3 denied
    uint8_t csAttach = 1;                          // 1 attached, 2 detached
    uint8_t psAttach = 1;
    std::optional<uint8_t> roaming;                // 0 roaming, 1 home, 2 partner; none: not sent
    std::vector<uint8_t> radioInterfaces = {5};
    std::vector<uint8_t> dataServices = {1, 2, 5, 3};   // GPRS, EDGE, WCDMA, HSDPA
    uint16_t mcc = 310;
    uint16_t mnc = 260;
    std::string description = "KeloNet";
    std::string spn = "Kelo";
    std::string shortName = "Kelo";
    std::string longName = "Kelo Mobile";
    uint16_t homeMcc = 310;                        // the subscriber's home network
    uint16_t homeMnc = 260;
    std::string homeDescription = "KeloNet";
    uint16_t systemId = 4183;                      // CDMA home system
    struct Visible {
        uint16_t mcc, mnc;
        uint8_t status;                            // bit 0 current, bit 2 home, bit 4 forbidden, bit 6 preferred
        std::string description;
        uint8_t rat;                               // 4 GSM, 5 UMTS
    };
    std::vector<Visible> visible = {{310, 260, 0x05, "KeloNet", 5}, {310, 410, 0x10, "Other", 4}};
    bool registerTakesEffect = true;               // false: register and attach commands are accepted only
};

// The packet-data session: what Start Network Interface must carry, and the IP settings it brings.
struct HcpDataSession {
    std::string apn;                               // GSM: the access point; empty takes any
    std::string userName;                          // with a user name, these credentials are required
    std::string password;
    bool connected = false;                        // a session is up (Packet Service Status reports it)
    uint32_t handle = 0;                           // of the running session
    uint8_t clientId = 0;                          // the wireless-data client that started it (its reports)
    uint32_t ipv4 = 0x0A400102;                    // host order: 10.64.1.2
    uint32_t gateway = 0x0A400101;
    uint32_t mask = 0xFFFFFF00;
    uint32_t dns[2] = {0x0A000035, 0x0A000036};
    bool ipv6 = false;                             // the settings also carry a 16-byte IPv6 address TLV
    bool reconfigureOnConnect = false;             // the "connected" report asks for a reconfiguration
    bool modemCall = false;                        // a data call of the device's own (Modem Info Reports)
    uint8_t bearer = 4;                            // data bearer technology: 1 CDMA 1x ... 4 WCDMA ... 9
    uint8_t dormancy = 2;                          // 1 traffic channel dormant, 2 active
};

// The default profile (3GPP, index 1): Get Default Settings reads it, Modify Profile writes it.
struct HcpProfile {
    std::string name = "profile1";
    std::string apn = "kelo.net";
    std::string userName;
    std::string password;
    uint8_t authentication = 0;                    // 0 none, 1 PAP, 2 CHAP
};

// One short message in a store of the module.
struct HcpShortMessage {
    uint8_t tag = 1;                               // 0 MT read, 1 MT not read, 2 MO sent, 3 MO not sent
    uint8_t format = 6;                            // 0 CDMA, 6 GSM/WCDMA
    std::vector<uint8_t> raw;                      // GSM: the SMSC part (its length byte first), then the TPDU
};

using HcpMessageStore = std::map<uint32_t, HcpShortMessage>;  // storage index -> message

// The messaging service: the SMSC, the two stores (UIM 0 and NV 1, storage index -> message), sending.
// A message added by UpdateConfig with the tag MT not read is announced to the clients that asked for it.
struct HcpMessaging {
    std::string smscType = "145";                  // address type, three characters
    std::string smsc = "15550199";
    uint32_t capacity[2] = {20, 10};
    // Each store built explicitly: with a defaulted array member clang does not emit the maps' constructors.
    HcpMessageStore store[2]{HcpMessageStore(), HcpMessageStore()};
    size_t notReadyAnswers = 0;                    // still starting: the next storage, list, read and send
                                                   // requests answer "Device Not Ready" (52)
    uint16_t sendFailure = 0;                      // a failure cause every send answers with; 0: sends succeed
    uint16_t nextReference = 1;                    // the message reference of the next send
    std::optional<uint32_t> claimedListCount;      // list answers claim this count whatever they carry
    std::optional<uint16_t> claimedRawLength;      // raw-read answers claim this length
};

struct HcpDeviceConfig {
    std::vector<HcpServiceVersion> versions = {
        {hcp::kServiceCtl, 1, 3}, {hcp::kServiceWds, 1, 5}, {hcp::kServiceDms, 1, 3},
        {hcp::kServiceNas, 1, 1}, {hcp::kServiceWms, 1, 1}, {hcp::kServicePds, 1, 0},
    };
    std::string addendumLabel;                  // with a label, Get Version Info also carries TLV 0x10
    std::vector<HcpServiceVersion> addendumVersions;
    size_t clientIdsPerService = 8;             // ids 1..N of every service but control; at most 254
    uint16_t linkIdBase = 0x0100;               // Set Instance ID answers base + instance
    uint16_t linkProtocols = 0x3;               // bit 0 802.3, bit 1 IP
    HcpIdentity identity;
    HcpCapabilities capabilities;
    HcpChannelRates channelRates;
    HcpPacketStatistics packetStatistics;
    uint8_t mipMode = 0;
    uint8_t messageProtocol = 1;                // 0 CDMA, 1 GSM/WCDMA
    HcpSim sim;                                 // a module without a UIM: sim.inserted false
    HcpRadio radio;
    HcpSignal signal;
    HcpNetwork network;
    HcpDataSession data;
    HcpMessaging messaging;
    HcpProfile profile;
    uint16_t activationState = 1;               // CDMA: 0 not activated, 1 activated
    size_t controlKeyBusyAnswers = 0;           // the next control-key status requests answer "Device In Use"
};

// A copy of the device's state, for tests.
struct HcpDeviceStatus {
    std::map<uint8_t, std::set<uint8_t>> clientIds; // service -> allocated ids
    std::optional<uint8_t> instanceId;
    uint16_t linkProtocol = 1;                      // data format: 1 802.3, 2 IP
    uint8_t qosHeader = 0;
    size_t syncs = 0;
    std::set<uint8_t> channelRateReports;          // WDS clients that switched channel-rate reporting on
    std::set<uint8_t> modemInfoReports;            // WDS clients that asked for connection-status reports
    std::set<uint8_t> bearerReports;               // WDS clients that switched data-bearer reporting on
    std::set<uint8_t> dormancyReports;             // WDS clients that switched dormancy reporting on
    std::map<uint8_t, uint32_t> statisticsReports; // WDS client -> the transfer-statistics mask it asked for
    std::set<uint8_t> nmeaReports;                 // PDS clients that switched NMEA reporting on
    std::set<uint8_t> autoTracking;                // PDS clients that switched automatic tracking on
    std::map<uint8_t, std::set<uint8_t>> dmsReports; // DMS client -> Set Event Report TLVs switched on
    std::vector<uint8_t> operatingModesSet;        // every mode Set Operating Mode accepted, in order
    std::map<uint8_t, std::vector<int8_t>> signalThresholds; // NAS client -> thresholds it reports across
    std::vector<uint16_t> technologyPreferences;   // every Set Technology Preference accepted, in order
    std::vector<std::vector<hcp::Tlv>> sessionStarts; // the TLVs of every Start Network Interface, in order
    std::set<uint8_t> wmsReports;                  // WMS clients that asked for new-message reports
    std::vector<HcpShortMessage> messagesSent;     // every raw message a send accepted, in order
    HcpProfile profile;                            // the default profile as Modify Profile left it
};

class HcpDevice {
public:
    static constexpr size_t kAlways = static_cast<size_t>(-1);
    static constexpr size_t kReceivedLogSize = 4096; // older commands leave the log

    enum class Corruption {
        Truncated,          // the frame is cut short; its mux length still counts the whole frame
        WrongLength,        // the mux length claims one byte more than is sent
        WrongClientId,      // another client id than the request's
        WrongTransactionId, // another transaction id than the request's
        TlvPastEnd,         // the first TLV's length runs one byte past the end of the frame
    };

    enum class ReleaseOrder { InOrder, Reversed };

    // One command as it arrived, with what the device made of it.
    struct Command {
        std::vector<uint8_t> bytes;
        hcp::ParseStatus status = hcp::ParseStatus::Ok;
        hcp::Frame frame;      // header fields valid from TlvLengthMismatch on
        bool answered = false; // false: dropped or ignored
    };

    explicit HcpDevice(HcpDeviceConfig config = {});
    ~HcpDevice();
    HcpDevice(const HcpDevice&) = delete;
    HcpDevice& operator=(const HcpDevice&) = delete;

    // A whole HCP frame from the host, mux header first. Malformed frames are answered with an error or
    // dropped; the bytes are never read past `length`.
    void OnEncapsulatedCommand(const uint8_t* frame, size_t length);

    // Copies the oldest available frame and removes it; returns its length, 0 when none is available. A
    // buffer shorter than the frame receives its first `capacity` bytes, as a short transfer would.
    size_t TakeResponse(uint8_t* buffer, size_t capacity);
    size_t AvailableResponses() const;

    // Called, without the device's lock, once for every frame that becomes available. Set it before the
    // first command and leave it while commands flow.
    std::function<void()> onResponseAvailable;

    // The same notification through a sink that may be set or cleared (empty function) on any thread at any
    // time; while a sink is set it is called instead of onResponseAvailable.
    void SetResponseAvailableSink(std::function<void()> sink);

    // Sends one NMEA Event Report indication per PDS client that switched NMEA reporting on; returns how
    // many were made.
    size_t PushNmea(std::string_view sentence);

    // Sends an indication of the test's making (service, client id, message id and TLVs taken from `frame`);
    // returns 1 when it was made.
    size_t PushIndication(const hcp::Frame& frame);

    // Sends one frame of the test's making: the first message's service, client id, message flags and
    // transaction id (with the device's mux flags), then every message's id and TLVs one after the other. The
    // compound flag is as the first message's flags have it, so a frame may carry more messages than it
    // announces. Returns 1 when it was made.
    size_t PushFrame(const std::vector<hcp::Frame>& messages);

    // Takes a client id back as the device may do on its own: frees it and sends the control service's
    // Release Client ID Indication. False when the id is not allocated.
    bool RevokeClientId(uint8_t service, uint8_t clientId);

    // The module goes to D3 with its USB device: it forgets every client id and what each client switched on,
    // the data session ends with the client that started it, unreported (no client is left to tell), and the
    // frames the host had not taken yet (held ones too) are lost. Holding goes on as it was. Returns the frames
    // lost.
    size_t EnterD3();

    // Test controls.
    // Holding keeps every frame the device makes (answers and indications) until ReleaseHeld, which makes
    // them available in the order asked, ends holding and returns their count.
    void HoldResponses();
    size_t ReleaseHeld(ReleaseOrder order = ReleaseOrder::InOrder);
    // Makes the oldest held frame available and goes on holding; returns 1, or 0 when none is held.
    size_t ReleaseOldestHeld();
    size_t HeldResponses() const;
    // Corrupts the next frame the device makes; Truncated keeps `keepBytes` (0: all but the last byte).
    void CorruptNext(Corruption kind, size_t keepBytes = 0);
    // The next `times` requests of the message fail with `error` (result 1) or get no answer at all; their
    // handler does not run. Rules are kept in the order given; ClearFaults drops them and a pending
    // corruption.
    void FailMessage(uint8_t service, uint16_t messageId, uint16_t error, size_t times = kAlways);
    void IgnoreMessage(uint8_t service, uint16_t messageId, size_t times = kAlways);
    // The same from the n-th request of the message on (1: the next one): the n - 1 before it are answered
    // as usual. Every rule counts the requests of its message from the time it is given.
    void FailNthMessage(uint8_t service, uint16_t messageId, size_t n, uint16_t error, size_t times = 1);
    void IgnoreNthMessage(uint8_t service, uint16_t messageId, size_t n, size_t times = 1);
    // The next `frames` frames the device makes (answers and indications) go out as one compound frame under
    // the first one's headers, as long as they share its service, client id and message kind. A control
    // frame, or one that differs or would not fit, ends the joining early: what was joined goes out first. A
    // frame joined alone goes out as it was made.
    void JoinNext(size_t frames);
    // Drops the fault rules, a pending corruption and the joining; what was already joined goes out.
    void ClearFaults();
    // Changes the configuration under the device's lock; later requests see the change. A change of what
    // the device-management Event Report carries (PIN1 state, activation, operating mode, UIM state, radio
    // switch) is announced to the clients that asked for it, so is a signal that crosses a threshold a
    // network-access client set, a change of the channel rates, data bearer, dormancy or packet statistics to
    // the wireless-data clients that switched its report on, and a change of the serving system to every
    // network-access client;
    // returns the indications made.
    size_t UpdateConfig(const std::function<void(HcpDeviceConfig&)>& change);
    // The latest commands, oldest first.
    std::vector<Command> Received() const;
    void ClearReceived();
    HcpDeviceStatus Status() const;

private:
    void Notify(size_t frames);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kelo::sim
