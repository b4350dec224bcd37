// The network driver's scene of the demonstration program: the driver registers with NDIS, one adapter
// comes up on the simulated module's network function through the USB transport (HCP bring-up over the
// encapsulated control channel, the device's identity), answers the device capabilities by a status
// indication, halts, and the driver unloads with nothing left behind.
#include "ndis_scene.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "mp_adapter.h"
#include "hcp_client.h"
#include "hcp_mbb.h"
#include "hcp_sms.h"
#include "host_packets.h"
#include "kelo/kernel_host.h"
#include "hvusb_net.h"
#include "kelo/ndis_host.h"
#include "kelo/sim/hcp_device_endpoint.h"
#include "kelo/sim/module.h"
#include "kelo/usb_bus.h"
#include "mp_adapter.h"

namespace {

// Up to 2000 tries with a sleep of 1 ms between them, so at least two seconds pass before it gives
// up. It stops at the first success, so a condition may also store what it found; the last call
// after the loop decides the result of a wait that ran out.
template <class Done>
bool WaitFor(Done done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Printing a null string with %s is undefined, so a missing identity string gets a visible text
// instead.
const char* Text(const char* s) { return s != nullptr ? s : "(none)"; }

// A UTF-16 field of the capabilities record as plain text.
std::string Field(const std::vector<uint8_t>& payload, size_t offset, size_t units)
{
    std::string text;
    // Stops at the field's length, at the payload's end or at a zero unit, whichever comes first.
    // The test on the second byte of a unit keeps a payload cut in the middle of a character from
    // being read past its end.
    for (size_t i = 0; i < units && offset + 2 * i + 1 < payload.size(); i++) {
        char16_t c = (char16_t)(payload[offset + 2 * i] | (payload[offset + 2 * i + 1] << 8));
        if (c == 0) {
            break;
        }
        // Characters beyond ASCII are shown as a question mark, so the output stays plain text.
        text.push_back(c < 0x80 ? (char)c : '?');
    }
    return text;
}

// Little-endian, so the bytes 01 00 00 00 give 1. A payload too short for the four bytes gives 0.
// The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
// not fit a signed int.
uint32_t U32(const std::vector<uint8_t>& p, size_t o)
{
    return o + 4 <= p.size() ? (uint32_t)(p[o] | (p[o + 1] << 8) | (p[o + 2] << 16) | ((uint32_t)p[o + 3] << 24)) : 0;
}

// A payload as the WWAN record it is (zeros past its end).
template <typename T>
T Record(const std::vector<uint8_t>& p)
{
    T r;
    std::memset(&r, 0, sizeof(r));
    // Copies the smaller of the two sizes, so a short payload leaves zeros and a longer one loses
    // its tail, such as the elements after a list header. Copying also avoids reading the record
    // from a badly aligned address.
    std::memcpy(&r, p.data(), p.size() < sizeof(r) ? p.size() : sizeof(r));
    return r;
}

// A request record as the WWAN service hands it over: zeroed, with its object header.
template <typename T>
T NewRecord()
{
    T r;
    std::memset(&r, 0, sizeof(r));
    r.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    r.Header.Revision = NDIS_WWAN_REVISION_1;
    // The size is that of the whole record, not of the header alone.
    r.Header.Size = (USHORT)sizeof(T);
    return r;
}

// The counterpart of Record: a plain byte copy, so T must be a structure without pointers to data
// of its own that would have to travel along.
template <typename T>
std::vector<uint8_t> Bytes(const T& r)
{
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &r, sizeof(T));
    return b;
}

// A WCHAR field of a record as plain text.
template <size_t N>
std::string Text(const WCHAR (&field)[N])
{
    std::string text;
    // A field filled to its last character has no terminator, so the array's length bounds the
    // loop as well.
    for (size_t i = 0; i < N && field[i] != 0; i++) {
        text.push_back(field[i] < 0x80 ? (char)field[i] : '?');
    }
    return text;
}

// Sends nothing to the module: it prints what the adapter has stored while it was being
// initialised, together with the module's own count of syncs. The per-service arrays are indexed
// by the service number.
void ShowBringUp(FILE* out, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module)
{
    std::fprintf(out, "adapter %s: HCP brought up: %zu syncs, control service %u.%u, client ids WDS %u DMS %u NAS %u "
                      "WMS %u PDS %u, link id 0x%04X, %s framing\n",
                 adapter->Name, module.Status().syncs, adapter->ServiceVersions[HCP_SVC_CTL][0],
                 adapter->ServiceVersions[HCP_SVC_CTL][1], adapter->ClientIds[HCP_SVC_WDS], adapter->ClientIds[HCP_SVC_DMS],
                 adapter->ClientIds[HCP_SVC_NAS], adapter->ClientIds[HCP_SVC_WMS], adapter->ClientIds[HCP_SVC_PDS],
                 (unsigned)adapter->LinkId, adapter->RawIp ? "raw IP" : "802.3");
    std::fprintf(out, "adapter %s: device identity: %s %s, revision %s, hardware %s, IMEI %s, carrier %s\n",
                 adapter->Name, Text(HCP_IdentityString(adapter, HCP_ID_MANUFACTURER)),
                 Text(HCP_IdentityString(adapter, HCP_ID_MODEL)), Text(HCP_IdentityString(adapter, HCP_ID_REVISION)),
                 Text(HCP_IdentityString(adapter, HCP_ID_HARDWARE_REVISION)), adapter->Hcp.Imei,
                 adapter->Hcp.CarrierName);
    std::fprintf(out, "adapter %s: device-information block of %u bytes\n", adapter->Name, adapter->DeviceInfoLength);
}

// Asks for the capabilities and shows the raw record by offsets. The request's return value and
// the answer are separate things: the data comes later, in a status indication.
void ShowDeviceCaps(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter)
{
    using namespace kelo;
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.RequestType = NdisRequestQueryInformation;
    request.RequestId = (PVOID)0x51;
    request.DATA.QUERY_INFORMATION.Oid = OID_WWAN_DEVICE_CAPS;
    // Cleared before the request goes out, so that a capabilities indication found below cannot be
    // an older one, and one that arrives at once is not lost.
    ndis::ClearIndications(id);
    NDIS_STATUS status = ndis::OidRequest(id, &request);
    // Takes a fresh look at the indications on each call and returns a copy, so the result stays
    // usable when more of them arrive.
    auto caps = [&]() -> std::optional<ndis::Indication> {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            if (i.code == NDIS_STATUS_WWAN_DEVICE_CAPS) {
                return i;
            }
        }
        return std::nullopt;
    };
    // The outcome of the wait is not needed, because the indication is fetched again below and its
    // absence handled there.
    WaitFor([&] { return caps().has_value(); });
    std::fprintf(out, "adapter %s: OID_WWAN_DEVICE_CAPS returned 0x%08X\n", adapter->Name, (unsigned)status);
    auto indication = caps();
    if (!indication) {
        std::fprintf(out, "adapter %s: no DEVICE_CAPS indication\n", adapter->Name);
        return;
    }
    const std::vector<uint8_t>& p = indication->payload;
    // Offsets count from the start of the payload. The object header takes the first 4 bytes, so
    // the status is at 4 and the capabilities proper start at 8.
    std::fprintf(out, "adapter %s: DEVICE_CAPS indicated for request %p: status 0x%08X, cellular class %u, data class "
                      "0x%X, band class 0x%X, SMS caps %u, control caps 0x%X\n",
                 adapter->Name, indication->requestId, U32(p, 4), U32(p, 12), U32(p, 24), U32(p, 52), U32(p, 100),
                 U32(p, 104));
    // The text fields lie one behind the other in UTF-16: the device id has 18 units from 108 and
    // ends at 144, where the manufacturer's 32 units begin; the model follows at 208 and the
    // firmware at 272.
    std::fprintf(out, "adapter %s: capabilities: manufacturer %s, model %s, firmware %s, device id %s\n",
                 adapter->Name, Field(p, 144, 32).c_str(), Field(p, 208, 32).c_str(), Field(p, 272, 32).c_str(),
                 Field(p, 108, 18).c_str());
}

// One WWAN OID answered by its indication (real time, bounded); a set carries `data`, so does a query that
// has a request record.
std::optional<kelo::ndis::Indication> AskWwan(kelo::ndis::AdapterId id, NDIS_OID oid, NDIS_STATUS code,
                                              uintptr_t requestId, std::vector<uint8_t> data = {},
                                              bool query = false)
{
    using namespace kelo;
    NDIS_OID_REQUEST request{};
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    // No data makes a query and data makes a set, unless the caller says that the data belongs to
    // a query, as for reading a message.
    request.RequestType = data.empty() || query ? NdisRequestQueryInformation : NdisRequestSetInformation;
    request.RequestId = (PVOID)requestId;
    // Sets are filled in through the query member too: in the request's union both begin with the
    // OID, the buffer and its length.
    request.DATA.QUERY_INFORMATION.Oid = oid;
    // The vector is this function's own copy, so the buffer stays valid until the wait below is
    // over.
    request.DATA.QUERY_INFORMATION.InformationBuffer = data.empty() ? nullptr : data.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)data.size();
    std::optional<ndis::Indication> found;
    // Any other return value means that no indication will follow, so waiting for one would only
    // cost the full two seconds.
    if (ndis::OidRequest(id, &request) != NDIS_STATUS_INDICATION_REQUIRED) {
        return found;
    }
    WaitFor([&] {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            // Code and request id must both match. The id tells this answer from an earlier one
            // with the same code and from the module's unsolicited reports, which the callers
            // recognise by a null id.
            if (i.code == code && i.requestId == (PVOID)requestId) {
                // Storing the copy and returning true ends the wait; if the time runs out, the
                // caller gets an empty result.
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The names follow the values of WWAN_READY_STATE from 0, so 6 is "device locked"; a value beyond
// the table gives a question mark.
const char* ReadyName(uint32_t state)
{
    static const char* const names[] = {"off", "initialized", "SIM not inserted", "bad SIM", "failure",
                                        "not activated", "device locked"};
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "?";
}

// Serves the answer to a query and the module's own report alike; the caller's "how" tells them
// apart in the output.
void ShowReady(FILE* out, PMP_ADAPTER adapter, const char* how, const std::vector<uint8_t>& p)
{
    WWAN_READY_INFO ready = Record<NDIS_WWAN_READY_INFO>(p).ReadyInfo;
    std::fprintf(out, "adapter %s: READY_INFO %s: %s, subscriber %s, SIM %s, %u telephone number(s) %s\n",
                 adapter->Name, how, ReadyName(ready.ReadyState), Text(ready.SubscriberId).c_str(),
                 Text(ready.SimIccId).c_str(), ready.TNListHeader.ElementCount,
                 Field(p, sizeof(NDIS_WWAN_READY_INFO), WWAN_TN_LEN).c_str());
}

// A module whose SIM asks for its PIN: the ready state says locked, the PIN is entered, and the module's
// own report brings the adapter to ready; then the radio, the network and the signal.
std::string Dotted(ULONG networkOrder)
{
    char text[16];
    // The address lies in memory as it travels, so on a little-endian machine the first octet is
    // the lowest byte: 0x0100000A is 10.0.0.1. The longest text has 15 characters and fills the
    // buffer together with its terminator.
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", networkOrder & 0xFF, (networkOrder >> 8) & 0xFF,
                  (networkOrder >> 16) & 0xFF, networkOrder >> 24);
    return text;
}

// The WWAN service registers the module (still searching) automatically and connects with its access point;
// the connected work of the main thread then reads the IP settings and reports the link.
bool RegisterAndConnect(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module)
{
    using namespace kelo;
    // Set before the registration is asked for, so the request finds a module that is not
    // registered yet. The access point name is the same one the connect below asks for.
    module.UpdateConfig([](sim::HcpDeviceConfig& c) {
        c.network.registrationState = 2;
        c.data.apn = "kelo.net";
    });
    // Apart from its header the record stays zero, and zero is the action for automatic
    // registration.
    std::vector<uint8_t> reg = Bytes(NewRecord<NDIS_WWAN_SET_REGISTER_STATE>());
    // Without an answer no line is printed and the connect is tried all the same; the link decides
    // the function's result.
    if (auto r = AskWwan(id, OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0x68, reg)) {
        NDIS_WWAN_REGISTRATION_STATE answer = Record<NDIS_WWAN_REGISTRATION_STATE>(r->payload);
        std::fprintf(out, "adapter %s: registered automatically: status 0x%08X, state %u (3 home), provider %s\n",
                     adapter->Name, answer.uStatus, (unsigned)answer.RegistrationState.RegisterState,
                     Text(answer.RegistrationState.ProviderId).c_str());
    }
    NDIS_WWAN_SET_CONTEXT_STATE connect = NewRecord<NDIS_WWAN_SET_CONTEXT_STATE>();
    // The number is this side's own choice for the connection; the answer carries it back as the
    // context printed below.
    connect.SetContextState.ConnectionId = 1;
    connect.SetContextState.ActivationCommand = WwanActivationCommandActivate;
    const char apn[] = "kelo.net";
    // Widens the ASCII name character by character. The terminator is not copied, since the record
    // was zeroed.
    for (size_t i = 0; apn[i] != 0; i++) {
        connect.SetContextState.AccessString[i] = (WCHAR)apn[i];
    }
    // An old link report would satisfy the wait further down. The clearing comes before the
    // connect and not after its answer, because the link may be reported while the answer is still
    // awaited.
    ndis::ClearIndications(id);
    if (auto c = AskWwan(id, OID_WWAN_CONNECT, NDIS_STATUS_WWAN_CONTEXT_STATE, 0x69, Bytes(connect))) {
        NDIS_WWAN_CONTEXT_STATE answer = Record<NDIS_WWAN_CONTEXT_STATE>(c->payload);
        std::fprintf(out, "adapter %s: connect to %s: status 0x%08X, context %u, activation state %u (1 activated)\n",
                     adapter->Name, apn, answer.uStatus, answer.ContextState.ConnectionId,
                     (unsigned)answer.ContextState.ActivationState);
    }
    // The activation answer alone does not mean that packets can flow, so this waits for the link
    // report. Behind the 4-byte header comes the connect state, where 1 means connected.
    bool up = WaitFor([&] {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            if (i.code == NDIS_STATUS_LINK_STATE && i.requestId == nullptr && U32(i.payload, 4) == 1) {
                return true;
            }
        }
        return false;
    });
    // The addresses are read after that wait, since the driver's connected work fills them in;
    // with the link still down they may not be set yet.
    std::fprintf(out, "adapter %s: link %s, IP address %s, gateway %s, mask %s, DNS %s and %s\n", adapter->Name,
                 up ? "up" : "still down", Dotted(adapter->Ipv4Address).c_str(), Dotted(adapter->Ipv4Gateway).c_str(),
                 Dotted(adapter->Ipv4Mask).c_str(), Dotted(adapter->Ipv4Dns[0]).c_str(),
                 Dotted(adapter->Ipv4Dns[1]).c_str());
    return up;
}

// A short message sent as a GSM PDU, and one the module receives: announced, then read by its index.
void SendAndReceiveMessage(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module)
{
    using namespace kelo;
    // A plain query ahead of the first message; its answer is not shown.
    AskWwan(id, OID_WWAN_SMS_CONFIGURATION, NDIS_STATUS_WWAN_SMS_CONFIGURATION, 0x6A);
    const char pdu[] = "0011000B916105551001F00000AA05E8329BFD06";   // no SMSC part, "hello"
    NDIS_WWAN_SMS_SEND send = NewRecord<NDIS_WWAN_SMS_SEND>();
    send.SmsSend.SmsFormat = WwanSmsFormatPdu;
    // The size counts octets without the SMSC part: 40 hex digits are 20 octets, less the one SMSC
    // length octet gives 19.
    send.SmsSend.u.Pdu.Size = (sizeof(pdu) - 1) / 2 - 1;
    // The PDU travels as hex text. Its terminator is left out of the copy, the zeroed record has
    // one already.
    std::memcpy(send.SmsSend.u.Pdu.PduData, pdu, sizeof(pdu) - 1);
    if (auto sent = AskWwan(id, OID_WWAN_SMS_SEND, NDIS_STATUS_WWAN_SMS_SEND, 0x6B, Bytes(send))) {
        std::fprintf(out, "adapter %s: SMS sent: status 0x%08X, the module holds %zu sent message(s)\n", adapter->Name,
                     Record<NDIS_WWAN_SMS_SEND_STATUS>(sent->payload).uStatus, module.Status().messagesSent.size());
    }
    // Must come before the message is put into the store, so that the announcement found below
    // belongs to this message and cannot be wiped out by the clearing.
    ndis::ClearIndications(id);
    // The message is put straight into the module's storage, as if the network had delivered it;
    // the announcement must then come from the module without a request.
    module.UpdateConfig([](sim::HcpDeviceConfig& c) {
        c.messaging.store[0][2] = sim::HcpShortMessage{1, 6, {0x00, 0x04, 0x0B, 0x91, 0x61, 0x05, 0x55, 0x10, 0x02,
                                                              0xF0, 0x00, 0x00, 0x02, 0xC8, 0x34}};
    });
    std::optional<ndis::Indication> status;
    // A null request id marks an indication nobody asked for, which is what an incoming message
    // produces.
    WaitFor([&] {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            if (i.code == NDIS_STATUS_WWAN_SMS_STATUS && i.requestId == nullptr) {
                status = i;
                return true;
            }
        }
        return false;
    });
    // Without an announcement there is no index to read, so the scene leaves this part out.
    if (!status) {
        return;
    }
    WWAN_SMS_STATUS announced = Record<NDIS_WWAN_SMS_STATUS>(status->payload).SmsStatus;
    NDIS_WWAN_SMS_READ read = NewRecord<NDIS_WWAN_SMS_READ>();
    read.SmsRead.SmsFormat = WwanSmsFormatPdu;
    read.SmsRead.ReadFilter.Flag = WwanSmsFlagIndex;
    // The index comes from the announcement and is not assumed, so the read goes to the message
    // the module has reported.
    read.SmsRead.ReadFilter.MessageIndex = announced.MessageIndex;
    // The final "true" keeps this a query although it carries a record, the read filter; without
    // it AskWwan would send a set.
    if (auto got = AskWwan(id, OID_WWAN_SMS_READ, NDIS_STATUS_WWAN_SMS_RECEIVE, 0x6C, Bytes(read), true)) {
        // The message follows the list header.
        std::vector<uint8_t> element;
        // An answer without a message leaves the element empty, and Record then gives a zeroed
        // message. The test also keeps the start of the range from lying beyond its end.
        if (got->payload.size() > sizeof(NDIS_WWAN_SMS_RECEIVE)) {
            element.assign(got->payload.begin() + sizeof(NDIS_WWAN_SMS_RECEIVE), got->payload.end());
        }
        WWAN_SMS_PDU_RECORD message = Record<WWAN_SMS_PDU_RECORD>(element);
        // The PDU's digits may fill their array without a terminator, so the precision bounds the
        // printing.
        std::fprintf(out, "adapter %s: SMS received at index %u (flag 0x%X): status %u (0 new), size %u, PDU %.*s\n",
                     adapter->Name, announced.MessageIndex, announced.uFlag, (unsigned)message.MsgStatus, message.Size,
                     (int)sizeof(message.PduData), message.PduData);
    }
}

// Walks through a start as the WWAN service would see it: locked SIM, PIN, ready, radio,
// registration, packet service, connection, signal and messages. A query that gets no answer just
// leaves out its line, and the rest goes on.
void ShowMobileBroadband(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module)
{
    using namespace kelo;
    // The PIN is switched on in the module before the first question, so that the ready state has
    // a lock to report.
    module.UpdateConfig([](sim::HcpDeviceConfig& c) { c.sim.pin1.enabled = true; });
    ndis::ClearIndications(id);
    if (auto ready = AskWwan(id, OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0x61)) {
        ShowReady(out, adapter, "answered", ready->payload);
    }
    // The same OID is used twice: here without data, which asks for the PIN state, and below with
    // a record, which enters the PIN.
    if (auto pin = AskWwan(id, OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, 0x62)) {
        WWAN_PIN_INFO info = Record<NDIS_WWAN_PIN_INFO>(pin->payload).PinInfo;
        std::fprintf(out, "adapter %s: PIN state: type %u, state %u (enter), %u attempts left\n", adapter->Name,
                     (unsigned)info.PinType, (unsigned)info.PinState, info.AttemptsRemaining);
    }
    NDIS_WWAN_SET_PIN enter = NewRecord<NDIS_WWAN_SET_PIN>();
    enter.PinAction.PinType = WwanPinTypePin1;
    enter.PinAction.PinOperation = WwanPinOperationEnter;
    // The digits are widened into a zeroed field, so the terminator is in place.
    for (int i = 0; i < 4; i++) {
        enter.PinAction.Pin[i] = (WCHAR)('1' + i);
    }
    // The ready report may arrive while the PIN's answer is still awaited, so the old indications
    // are cleared before the PIN is sent and not afterwards.
    ndis::ClearIndications(id);
    if (auto entered = AskWwan(id, OID_WWAN_PIN, NDIS_STATUS_WWAN_PIN_INFO, 0x63, Bytes(enter))) {
        std::fprintf(out, "adapter %s: PIN1 entered: status 0x%08X\n", adapter->Name,
                     Record<NDIS_WWAN_PIN_INFO>(entered->payload).uStatus);
    }
    // Answers to this program's own queries carry an id; a null id shows that the driver passed on
    // the change by itself.
    std::optional<ndis::Indication> unsolicited;
    WaitFor([&] {
        for (const ndis::Indication& i : ndis::Indications(id)) {
            if (i.code == NDIS_STATUS_WWAN_READY_INFO && i.requestId == nullptr) {
                unsolicited = i;
                return true;
            }
        }
        return false;
    });
    if (unsolicited) {
        ShowReady(out, adapter, "indicated by the module's report", unsolicited->payload);
    }
    if (auto radio = AskWwan(id, OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE, 0x64)) {
        WWAN_RADIO_STATE state = Record<NDIS_WWAN_RADIO_STATE>(radio->payload).RadioState;
        std::fprintf(out, "adapter %s: radio: hardware %s, software %s\n", adapter->Name,
                     state.HwRadioState ? "on" : "off", state.SwRadioState ? "on" : "off");
    }
    if (auto reg = AskWwan(id, OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE, 0x66)) {
        WWAN_REGISTRATION_STATE state = Record<NDIS_WWAN_REGISTRATION_STATE>(reg->payload).RegistrationState;
        std::fprintf(out, "adapter %s: registration: state %u (3 home), provider %s, %s\n", adapter->Name,
                     (unsigned)state.RegisterState, Text(state.ProviderId).c_str(), Text(state.ProviderName).c_str());
    }
    if (auto packet = AskWwan(id, OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE, 0x67)) {
        WWAN_PACKET_SERVICE state = Record<NDIS_WWAN_PACKET_SERVICE_STATE>(packet->payload).PacketService;
        std::fprintf(out, "adapter %s: packet service: state %u (2 attached), data classes 0x%X available, 0x%X current\n",
                     adapter->Name, (unsigned)state.PacketServiceState, state.AvailableDataClass, state.CurrentDataClass);
    }
    // The result is not used here: the scene looks at the adapter's connect state before it sends
    // a ping.
    RegisterAndConnect(out, id, adapter, module);
    if (auto signal = AskWwan(id, OID_WWAN_SIGNAL_STATE, NDIS_STATUS_WWAN_SIGNAL_STATE, 0x65)) {
        WWAN_SIGNAL_STATE state = Record<NDIS_WWAN_SIGNAL_STATE>(signal->payload).SignalState;
        std::fprintf(out, "adapter %s: signal: RSSI code %u (99: unknown), polled every %u s, threshold %u\n",
                     adapter->Name, state.Rssi, state.RssiInterval, state.RssiThreshold);
    }
    SendAndReceiveMessage(out, id, adapter, module);
}

// Four echo requests from the connection's address to its gateway, each sent through the miniport's send
// path; the module's peer answers them and the replies come back through the receive path.
void ShowPing(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::NetworkFunction& function)
{
    using namespace kelo;
    const int count = 4;
    const std::string target = Dotted(adapter->Ipv4Gateway);
    std::fprintf(out, "adapter %s: PING %s from %s: 56 data bytes\n", adapter->Name, target.c_str(),
                 Dotted(adapter->Ipv4Address).c_str());
    int received = 0;
    for (int sequence = 1; sequence <= count; sequence++) {
        // The sequence number changes with each round, so a late reply to an earlier request does
        // not pass for the reply to this one.
        std::vector<uint8_t> request = Ipv4EchoRequest(adapter->Ipv4Address, adapter->Ipv4Gateway, 0x4B4C,
                                                       (uint16_t)sequence, 56);
        // Built anew for each request. The miniport works on this object's memory until it
        // completes the send, so the packet must outlive the completion.
        HostPacket packet(request.data(), request.size());
        // Both counters are read before the send. Read afterwards, they could already include a
        // fast completion or reply, and waiting for one more would run into the time limit.
        const uint64_t sends = ndis::SendCompletionCount(id);
        const uint64_t receives = ndis::ReceiveCount(id);
        const auto start = std::chrono::steady_clock::now();
        ndis::SendNetBufferLists(id, packet.List());
        // The two waits have their own limits of two seconds, so a request with neither completion
        // nor reply costs about four seconds.
        const bool sent = ndis::WaitSendCompletions(id, sends + 1, std::chrono::seconds(2));
        const bool answered = ndis::WaitReceives(id, receives + 1, std::chrono::seconds(2));
        // The time runs until the send has completed and a frame has come in, so it is the longer
        // of the two.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::vector<ndis::ReceivedFrame> frames = ndis::ReceivedFrames(id);
        // The newest frame is the one compared. A receive count that went up is not enough, since
        // the frame could be something other than the echo reply.
        if (sent && answered && !frames.empty() && IsEchoReplyTo(frames.back().data, request)) {
            received++;
            // Counts as ping does, without the 20-byte IP header: a packet of 84 bytes is shown as
            // 64. Byte 8 of the header is the time to live.
            std::fprintf(out, "adapter %s: %zu bytes from %s: icmp_seq=%d ttl=%u time=%.2f ms\n", adapter->Name,
                         frames.back().data.size() - 20, target.c_str(), sequence, (unsigned)frames.back().data[8], ms);
        } else {
            std::fprintf(out, "adapter %s: icmp_seq=%d: no reply (send %s)\n", adapter->Name, sequence,
                         sent ? "completed" : "still pending");
        }
        if (!sent) {
            // The list stays with the miniport: wait for it before its packet goes.
            ndis::WaitSendCompletions(id, sends + 1);
        }
    }
    // Integer arithmetic: three replies out of four give (4 - 3) * 100 / 4 = 25 percent. The
    // peer's own count shows on which side a lost packet went missing.
    std::fprintf(out, "adapter %s: %d packets transmitted, %d received, %d%% packet loss; the module's peer "
                      "answered %llu echo requests\n",
                 adapter->Name, count, received, (count - received) * 100 / count,
                 (unsigned long long)function.Peer().Count().echoes);
}

} // namespace

// Brings an initialised adapter to a connection without the PIN, message and ping parts of the
// scene. The five queries must be answered first; it returns false at the first one that is not,
// and otherwise tells whether the link came up.
bool KeloDemoConnect(FILE* out, kelo::ndis::AdapterId id, PMP_ADAPTER adapter, kelo::sim::HcpDevice& module)
{
    using namespace kelo;
    const std::pair<NDIS_OID, NDIS_STATUS> first[] = {
        {OID_WWAN_DEVICE_CAPS, NDIS_STATUS_WWAN_DEVICE_CAPS},
        {OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO},
        {OID_WWAN_RADIO_STATE, NDIS_STATUS_WWAN_RADIO_STATE},
        {OID_WWAN_REGISTER_STATE, NDIS_STATUS_WWAN_REGISTER_STATE},
        {OID_WWAN_PACKET_SERVICE, NDIS_STATUS_WWAN_PACKET_SERVICE},
    };
    // Counting up from here gives the five queries 0x70 to 0x74, apart from the ids the other
    // functions use, so no answer can be taken for another's.
    uintptr_t requestId = 0x70;
    for (const auto& q : first) {
        if (!AskWwan(id, q.first, q.second, requestId++)) {
            std::fprintf(out, "adapter %s: OID 0x%08X not answered\n", adapter->Name, (unsigned)q.first);
            return false;
        }
    }
    return RegisterAndConnect(out, id, adapter, module);
}

namespace {

const char* MediumName(NDIS_MEDIUM medium) { return medium == NdisMediumWirelessWan ? "wireless WAN" : "802.3"; }

// What the transport's USB start chose at the network function, as the module took it: the interface
// carrying the bulk pipes (CDC Ethernet's data class, or the vendor's own), the device's ids, and whether an
// interrupt pipe announces the responses.
void ShowTransportSelection(FILE* out, PMP_ADAPTER adapter, const kelo::sim::Function& function)
{
    const kelo::sim::Function::SelectedInterface* data = nullptr;
    const kelo::sim::Function::SelectedEndpoint* interrupt = nullptr;
    // Kept in a local variable because the two pointers above are made to point into it; they
    // would dangle if the loop ran over a temporary.
    const std::vector<kelo::sim::Function::SelectedInterface> selected = function.SelectedInterfaces();
    for (const kelo::sim::Function::SelectedInterface& chosen : selected) {
        for (const kelo::sim::Function::SelectedEndpoint& endpoint : chosen.endpoints) {
            // The first interface with a bulk pipe and the first interrupt pipe are kept; the null
            // tests stop later ones from replacing them. The two may be on different interfaces,
            // as in CDC Ethernet.
            if (endpoint.type == UsbdPipeTypeBulk && data == nullptr) {
                data = &chosen;
            } else if (endpoint.type == UsbdPipeTypeInterrupt && interrupt == nullptr) {
                interrupt = &endpoint;
            }
        }
    }
    const kelo::sim::Bytes device = function.DeviceDescriptor();
    // The length test protects the cast below, which reads the vendor and product ids.
    if (data == nullptr || device.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        std::fprintf(out, "adapter %s: the module has no bulk pipes selected\n", adapter->Name);
        return;
    }
    const auto* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device.data());
    // The default text stays when no interrupt pipe was selected, which is not treated as a
    // failure.
    char pipe[48] = "no interrupt pipe";
    if (interrupt != nullptr) {
        std::snprintf(pipe, sizeof(pipe), "interrupt pipe 0x%02X", interrupt->address);
    }
    std::fprintf(out, "adapter %s: USB transport on interface %u (%s), vendor %04X product %04X, %s\n", adapter->Name,
                 data->number, data->interfaceClass == kelo::sim::cdc::kClassData ? "CDC Ethernet" : "vendor function",
                 d->idVendor, d->idProduct, pipe);
}

} // namespace

KeloDemoModule::KeloDemoModule(const char16_t* instance, const char16_t* instanceGuid)
    : function(usb.AddNetwork({})), endpoint(hcp)
{
    // The HCP side is attached before the function appears on the bus, so a driver that starts on
    // the PDO finds it answering.
    function.AttachHcp(&endpoint);
    kelo::kernel::PdoSpec spec;
    spec.className = u"Net";
    spec.instanceId = instance;
    pdo = bus.AddFunction(&function, spec);
    // The adapter's key hangs on the PDO, so it can be written only now, and it has to be there
    // before the adapter is initialised.
    kelo::kernel::RegSetString(kelo::kernel::DriverKeyPath(pdo), u"NetCfgInstanceId", instanceGuid);
    // What the installer writes into the adapter's key: the default context's password is a setting, never a
    // value compiled into the driver.
    kelo::kernel::RegSetString(kelo::kernel::DriverKeyPath(pdo), u"MPContextPassword", u"velmorix");
}

// The device goes first, while its function can still answer. Then the function lets go of the
// endpoint, which is a member here and is about to be destroyed.
KeloDemoModule::~KeloDemoModule()
{
    kelo::kernel::RemoveDevice(pdo);
    function.AttachHcp(nullptr);
}

// Runs the driver's whole life: load, initialise, show, halt, unload. An early failure is printed
// and ends the scene, after undoing what had been set up until then.
void KeloDemoNetworkScene(FILE* out)
{
    using namespace kelo;
    ndis::Reset();

    // Declared before the driver is loaded, so on each way out the module is destroyed after the
    // driver has been unloaded.
    KeloDemoModule plugged(u"USB\\VID_2A1C&PID_0101&MI_00\\DEMO", u"{5B33AC9D-1732-46D8-8861-317E1421B29E}");
    sim::NetworkFunction& function = plugged.function;
    sim::HcpDevice& module = plugged.hcp;
    PDEVICE_OBJECT pdo = plugged.pdo;

    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = kernel::LoadDriver(u"kelondis", DriverEntry, &driver);
    if (!NT_SUCCESS(status)) {
        std::fprintf(out, "network driver: could not load (0x%08X)\n", (unsigned)status);
        return;
    }
    // Read only after the load has succeeded, because the registration is made by the driver's
    // entry routine.
    auto miniport = ndis::Miniport();
    std::fprintf(out, "network driver: loaded, registered with NDIS %u.%u (record revision %u, %u bytes)\n",
                 miniport->characteristics.MajorNdisVersion, miniport->characteristics.MinorNdisVersion,
                 miniport->characteristics.Header.Revision, miniport->characteristics.Header.Size);

    ndis::AdapterId id = 0;
    status = ndis::InitializeAdapter(pdo, &id);
    if (status != NDIS_STATUS_SUCCESS) {
        std::fprintf(out, "network adapter: initialisation failed (0x%08X)\n", (unsigned)status);
        // The driver is loaded although no adapter came up, so it still has to be unloaded before
        // the module goes.
        kernel::UnloadDriver(driver);
        return;
    }
    // This is the driver's own adapter structure, which the functions below read directly. It is
    // valid until HaltAdapter, and so is the MAC pointer into it.
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    const UCHAR* mac = adapter->PermanentAddress;
    std::fprintf(out, "adapter %s: initialised, MAC %02X-%02X-%02X-%02X-%02X-%02X, HCP instance slots %u and %u\n",
                 adapter->Name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], adapter->HcpInstanceId,
                 adapter->SecondInstanceSlot);
    std::fprintf(out, "adapter %s: settings: %u receive items, %u request slots, %u control reads of %u bytes\n",
                 adapter->Name, adapter->MPMaxDataReceives, adapter->MPMaxCtrlSends, adapter->MPMaxCtrlReceives,
                 adapter->MPCtrlReceiveSize + 8);
    auto general = ndis::GeneralAttributes(id);
    if (general) {
        std::fprintf(out, "adapter %s: presents the %s medium, interface type %u\n", adapter->Name,
                     MediumName(general->MediaType), general->IfType);
    }
    ShowTransportSelection(out, adapter, function);
    // The transport's queue lives in its device extension and, like the adapter, must not be
    // touched after the halt.
    PHVNET_DEVICE_EXTENSION transport = HVUSB_Ext(adapter->TransportDevice);
    // The worker thread posts the reads in its own time, so the depth may still be growing here.
    // If the wait runs out, the next line shows the number actually reached.
    WaitFor([&] { return HVUSB_IrpQueueDepth(&transport->ControlReadQueue) == (LONG)adapter->MPMaxCtrlReceives; });
    std::fprintf(out, "adapter %s: worker thread keeps %ld control reads posted at the USB transport\n", adapter->Name,
                 (long)HVUSB_IrpQueueDepth(&transport->ControlReadQueue));
    std::fprintf(out, "adapter %s: %zu HCP frames went out as SEND_ENCAPSULATED_COMMAND\n", adapter->Name,
                 function.EncapsulatedCommands());
    // From here the order counts: the stored bring-up data needs no traffic, the capabilities are
    // a single request, and the mobile broadband part makes the connection that the ping uses.
    ShowBringUp(out, adapter, module);
    ShowDeviceCaps(out, id, adapter);
    ShowMobileBroadband(out, id, adapter, module);
    // Without a connection there is no gateway address to send to, so the ping is left out.
    if (adapter->ConnectState == 1) {
        ShowPing(out, id, adapter, function);
    }

    // The adapter is halted before the driver is unloaded, since its threads and timers run the
    // driver's code. From here on "adapter" and "transport" must not be used.
    ndis::HaltAdapter(id);
    std::fprintf(out, "network adapter: halted (threads stopped, timers cancelled, transport closed and removed)\n");
    // The report lists what the driver has left behind; its text is printed when it is not empty
    // of findings.
    kernel::UnloadReport report = kernel::UnloadDriver(driver);
    std::fprintf(out, "network driver: unloaded, %s\n", report.clean() ? "nothing left allocated" : report.text().c_str());
}
