// The stand-in's WWAN records: each field at the byte offset the platform gives it, so that a driver filling
// a record field by field writes the bytes a reader of the indication expects. A wrong layout fails the build.
#include <gtest/gtest.h>

#include <cstring>

#include "ndis.h"

namespace kelo::test {
namespace {

// The nested path is measured from the start of the outer record, so each offset includes the
// header and any status ahead of the payload. The stringised type and field become the message, so
// a failed build names the field that moved.
#define KELO_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// The size check covers what the offset checks cannot see: the length of the last field and the
// padding after it.
#define KELO_SIZE(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)

// The payload follows a four-byte header, so the first field of a record without a status lies at
// 4.
KELO_AT(NDIS_WWAN_DRIVER_CAPS, DriverCaps.ulMajorVersion, 4);
KELO_AT(NDIS_WWAN_DRIVER_CAPS, DriverCaps.ulMaxMessageSize, 8);
KELO_AT(NDIS_WWAN_DRIVER_CAPS, DriverCaps.ulDriverCaps, 12);
KELO_SIZE(NDIS_WWAN_DRIVER_CAPS, 16);

KELO_AT(NDIS_WWAN_DEVICE_CAPS, uStatus, 4);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanDeviceType, 8);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanCellularClass, 12);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanVoiceClass, 16);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanSimClass, 20);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanDataClass, 24);
// The text takes the 24 bytes from 28 to 52, so a change in its array length would shift every
// field after it.
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.CustomDataClass, 28);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanGsmBandClass, 52);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanCdmaBandClass, 56);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.CustomBandClass, 60);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanSmsCaps, 100);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.WwanControlCaps, 104);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.DeviceId, 108);
// The three strings are 64 bytes apart (144, 208, 272) and the last ends at 336, where the context
// count begins.
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.Manufacturer, 144);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.Model, 208);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.FirmwareInfo, 272);
KELO_AT(NDIS_WWAN_DEVICE_CAPS, DeviceCaps.MaxActivatedContexts, 336);
KELO_SIZE(NDIS_WWAN_DEVICE_CAPS, 340);

KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.ReadyState, 4);
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.EmergencyMode, 8);
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.SubscriberId, 12);
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.SimIccId, 44);
// 86 is no multiple of four, so this must stay a 16-bit field: it fills the two bytes before the
// list header at 88. A naturally aligned 32-bit field would itself start at 88 and push the list
// header on.
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.CdmaShortMsgSize, 86);
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.TNListHeader.ElementType, 88);
KELO_AT(NDIS_WWAN_READY_INFO, ReadyInfo.TNListHeader.ElementCount, 92);
KELO_SIZE(NDIS_WWAN_READY_INFO, 96);

// The state record carries its status at 4 and its payload from 8. The set record has no status,
// so its action follows the header directly at 4. The other pairs of report and set records below
// differ by the same four bytes.
KELO_AT(NDIS_WWAN_RADIO_STATE, uStatus, 4);
KELO_AT(NDIS_WWAN_RADIO_STATE, RadioState.HwRadioState, 8);
KELO_AT(NDIS_WWAN_RADIO_STATE, RadioState.SwRadioState, 12);
KELO_SIZE(NDIS_WWAN_RADIO_STATE, 16);
KELO_AT(NDIS_WWAN_SET_RADIO_STATE, RadioAction, 4);
KELO_SIZE(NDIS_WWAN_SET_RADIO_STATE, 8);

KELO_AT(NDIS_WWAN_PIN_INFO, PinInfo.PinType, 8);
KELO_AT(NDIS_WWAN_PIN_INFO, PinInfo.PinState, 12);
KELO_AT(NDIS_WWAN_PIN_INFO, PinInfo.AttemptsRemaining, 16);
KELO_SIZE(NDIS_WWAN_PIN_INFO, 20);
// The descriptors are 16 bytes each and start at 8, so the one with index n lies at 8 + 16n: Pin2
// (1) at 24, the network PIN (4) at 72, the custom one (9) at 152. Ten of them end at 168, the
// size of the record. Inserting or reordering one breaks the offsets after it.
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescPin1, 8);
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescPin2, 24);
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescDeviceSimPin, 40);
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescNetworkPin, 72);
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescCorporatePin, 120);
KELO_AT(NDIS_WWAN_PIN_LIST, PinList.WwanPinDescCustom, 152);
KELO_AT(WWAN_PIN_DESC, PinFormat, 4);
KELO_AT(WWAN_PIN_DESC, PinLengthMin, 8);
KELO_AT(WWAN_PIN_DESC, PinLengthMax, 12);
KELO_SIZE(NDIS_WWAN_PIN_LIST, 168);
KELO_AT(NDIS_WWAN_SET_PIN, PinAction.PinType, 4);
KELO_AT(NDIS_WWAN_SET_PIN, PinAction.PinOperation, 8);
// Both PIN buffers take 24 bytes: 12 to 36 for the current one, 36 to 60 for the new one.
KELO_AT(NDIS_WWAN_SET_PIN, PinAction.Pin, 12);
KELO_AT(NDIS_WWAN_SET_PIN, PinAction.NewPin, 36);
KELO_SIZE(NDIS_WWAN_SET_PIN, 60);

KELO_AT(NDIS_WWAN_HOME_PROVIDER, Provider.ProviderId, 8);
KELO_AT(NDIS_WWAN_HOME_PROVIDER, Provider.ProviderState, 24);
KELO_AT(NDIS_WWAN_HOME_PROVIDER, Provider.ProviderName, 28);
KELO_AT(NDIS_WWAN_HOME_PROVIDER, Provider.WwanDataClass, 72);
KELO_SIZE(NDIS_WWAN_HOME_PROVIDER, 76);
KELO_AT(NDIS_WWAN_VISIBLE_PROVIDERS, VisibleListHeader.ElementType, 8);
KELO_AT(NDIS_WWAN_VISIBLE_PROVIDERS, VisibleListHeader.ElementCount, 12);
KELO_SIZE(NDIS_WWAN_VISIBLE_PROVIDERS, 16);
// The offsets here count from the start of a list element. Adding 8 for header and status gives
// those of the home provider record: 16 becomes 24, 20 becomes 28, 64 becomes 72, and the size 68
// becomes 76.
KELO_AT(WWAN_PROVIDER, ProviderState, 16);
KELO_AT(WWAN_PROVIDER, ProviderName, 20);
KELO_AT(WWAN_PROVIDER, WwanDataClass, 64);
KELO_SIZE(WWAN_PROVIDER, 68);

KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.uNwError, 8);
KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.RegisterState, 12);
KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.RegisterMode, 16);
KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.ProviderId, 20);
// The provider id takes 14 bytes here, since the name that follows needs only two-byte alignment:
// 20 + 14 = 34. In WWAN_PROVIDER a 32-bit field follows the id, which rounds 14 up to 16.
KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.ProviderName, 34);
KELO_AT(NDIS_WWAN_REGISTRATION_STATE, RegistrationState.RoamingText, 76);
KELO_SIZE(NDIS_WWAN_REGISTRATION_STATE, 204);
KELO_AT(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.ProviderId, 4);
KELO_AT(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.RegisterAction, 20);
KELO_AT(NDIS_WWAN_SET_REGISTER_STATE, SetRegisterState.WwanDataClass, 24);
KELO_SIZE(NDIS_WWAN_SET_REGISTER_STATE, 28);

KELO_AT(NDIS_WWAN_PACKET_SERVICE_STATE, PacketService.uNwError, 8);
KELO_AT(NDIS_WWAN_PACKET_SERVICE_STATE, PacketService.PacketServiceState, 12);
KELO_AT(NDIS_WWAN_PACKET_SERVICE_STATE, PacketService.AvailableDataClass, 16);
KELO_AT(NDIS_WWAN_PACKET_SERVICE_STATE, PacketService.CurrentDataClass, 20);
KELO_SIZE(NDIS_WWAN_PACKET_SERVICE_STATE, 24);
KELO_AT(NDIS_WWAN_SET_PACKET_SERVICE, PacketServiceAction, 4);
KELO_SIZE(NDIS_WWAN_SET_PACKET_SERVICE, 8);

KELO_AT(NDIS_WWAN_SIGNAL_STATE, SignalState.Rssi, 8);
KELO_AT(NDIS_WWAN_SIGNAL_STATE, SignalState.ErrorRate, 12);
KELO_AT(NDIS_WWAN_SIGNAL_STATE, SignalState.RssiInterval, 16);
KELO_AT(NDIS_WWAN_SIGNAL_STATE, SignalState.RssiThreshold, 20);
KELO_SIZE(NDIS_WWAN_SIGNAL_STATE, 24);
KELO_AT(NDIS_WWAN_SET_SIGNAL_INDICATION, SignalIndication.RssiInterval, 4);
KELO_AT(NDIS_WWAN_SET_SIGNAL_INDICATION, SignalIndication.RssiThreshold, 8);
KELO_SIZE(NDIS_WWAN_SET_SIGNAL_INDICATION, 12);

KELO_AT(NDIS_WWAN_CONTEXT_STATE, ContextState.uNwError, 8);
KELO_AT(NDIS_WWAN_CONTEXT_STATE, ContextState.ConnectionId, 12);
KELO_AT(NDIS_WWAN_CONTEXT_STATE, ContextState.ActivationState, 16);
KELO_AT(NDIS_WWAN_CONTEXT_STATE, ContextState.VoiceCallState, 20);
KELO_SIZE(NDIS_WWAN_CONTEXT_STATE, 24);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ConnectionId, 4);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.ActivationCommand, 8);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AccessString, 12);
// The access string takes 202 bytes (12 to 214) and the user name 512 (214 to 726). A password of
// 512 bytes ends at 1238, and two bytes of padding bring the compression field to 1240.
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.UserName, 214);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.Password, 726);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.Compression, 1240);
KELO_AT(NDIS_WWAN_SET_CONTEXT_STATE, SetContextState.AuthType, 1244);
KELO_SIZE(NDIS_WWAN_SET_CONTEXT_STATE, 1248);

KELO_AT(WWAN_CONTEXT, ContextType, 4);
KELO_AT(WWAN_CONTEXT, AccessString, 8);
// The strings have the same lengths as in the set record above. The offsets are four lower because
// no header comes first: 210 against 214, 722 against 726.
KELO_AT(WWAN_CONTEXT, UserName, 210);
KELO_AT(WWAN_CONTEXT, Password, 722);
KELO_AT(WWAN_CONTEXT, Compression, 1236);
KELO_AT(WWAN_CONTEXT, AuthType, 1240);
KELO_SIZE(WWAN_CONTEXT, 1244);
KELO_AT(NDIS_WWAN_PROVISIONED_CONTEXTS, ContextListHeader.ElementType, 8);
KELO_AT(NDIS_WWAN_PROVISIONED_CONTEXTS, ContextListHeader.ElementCount, 12);
KELO_SIZE(NDIS_WWAN_PROVISIONED_CONTEXTS, 16);
KELO_AT(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.ContextId, 4);
KELO_AT(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.AuthType, 1244);
// The context starts at 4 and is 1244 bytes long, which puts the provider id at 1248. Its 14 bytes
// end at 1262, and padding rounds the record up to 1264.
KELO_AT(NDIS_WWAN_SET_PROVISIONED_CONTEXT, ProvisionedContext.ProviderId, 1248);
KELO_SIZE(NDIS_WWAN_SET_PROVISIONED_CONTEXT, 1264);
// The set record's context is a WWAN_CONTEXT followed by the provider id.
KELO_AT(WWAN_SET_CONTEXT, ProviderId, sizeof(WWAN_CONTEXT));
// AuthType is the last field of the shared part, so a field added or resized before it in only one
// of the two types shows up here.
KELO_AT(WWAN_SET_CONTEXT, AuthType, offsetof(WWAN_CONTEXT, AuthType));

KELO_AT(NDIS_WWAN_SERVICE_ACTIVATION_STATUS, ServiceActivationStatus.uNwError, 8);
KELO_AT(NDIS_WWAN_SERVICE_ACTIVATION_STATUS, ServiceActivationStatus.uVendorSpecificBufferSize, 12);
KELO_SIZE(NDIS_WWAN_SERVICE_ACTIVATION_STATUS, 16);

KELO_AT(NDIS_WWAN_SMS_CONFIGURATION, SmsConfiguration.ScAddress, 8);
KELO_AT(NDIS_WWAN_SMS_CONFIGURATION, SmsConfiguration.SmsFormat, 24);
KELO_AT(NDIS_WWAN_SMS_CONFIGURATION, SmsConfiguration.ulMaxMessageIndex, 28);
KELO_SIZE(NDIS_WWAN_SMS_CONFIGURATION, 32);
KELO_AT(NDIS_WWAN_SET_SMS_CONFIGURATION, SetSmsConfiguration.ScAddress, 4);
KELO_AT(NDIS_WWAN_SET_SMS_CONFIGURATION, SetSmsConfiguration.SmsFormat, 20);
KELO_SIZE(NDIS_WWAN_SET_SMS_CONFIGURATION, 24);
KELO_AT(NDIS_WWAN_SMS_READ, SmsRead.SmsFormat, 4);
KELO_AT(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.Flag, 8);
KELO_AT(NDIS_WWAN_SMS_READ, SmsRead.ReadFilter.MessageIndex, 12);
KELO_SIZE(NDIS_WWAN_SMS_READ, 16);
KELO_AT(NDIS_WWAN_SMS_RECEIVE, SmsListHeader.ElementType, 8);
KELO_AT(NDIS_WWAN_SMS_RECEIVE, SmsListHeader.ElementCount, 12);
KELO_SIZE(NDIS_WWAN_SMS_RECEIVE, 16);
KELO_AT(WWAN_SMS_PDU_RECORD, MsgStatus, 4);
KELO_AT(WWAN_SMS_PDU_RECORD, Size, 8);
// Size is a single byte, so the PDU bytes start at the odd offset 9 with no padding between.
// Widening Size would move them. The 392 bytes of a payload with one record are the 16-byte list
// record above plus these 376.
KELO_AT(WWAN_SMS_PDU_RECORD, PduData, 9);
KELO_SIZE(WWAN_SMS_PDU_RECORD, 376);   // a receive payload with one record is 392 bytes
KELO_AT(NDIS_WWAN_SMS_SEND, SmsSend.SmsFormat, 4);
KELO_AT(NDIS_WWAN_SMS_SEND, SmsSend.u.Pdu.Size, 8);
KELO_AT(NDIS_WWAN_SMS_SEND, SmsSend.u.Pdu.PduData, 9);
KELO_SIZE(NDIS_WWAN_SMS_SEND, 376);
KELO_AT(NDIS_WWAN_SMS_SEND_STATUS, MessageReference, 8);
KELO_SIZE(NDIS_WWAN_SMS_SEND_STATUS, 12);
KELO_AT(NDIS_WWAN_SMS_DELETE, SmsFilter.Flag, 4);
KELO_AT(NDIS_WWAN_SMS_DELETE, SmsFilter.MessageIndex, 8);
KELO_SIZE(NDIS_WWAN_SMS_DELETE, 12);
KELO_SIZE(NDIS_WWAN_SMS_DELETE_STATUS, 8);
KELO_AT(NDIS_WWAN_SMS_STATUS, SmsStatus.uFlag, 8);
KELO_AT(NDIS_WWAN_SMS_STATUS, SmsStatus.MessageIndex, 12);
KELO_SIZE(NDIS_WWAN_SMS_STATUS, 16);

// Each class is a bit of its own, so a record can report several in one field: UMTS with HSDPA is
// 0xC. The CDMA classes start at 0x10000, clear of the GSM ones.
static_assert(WWAN_DATA_CLASS_GPRS == 0x1 && WWAN_DATA_CLASS_EDGE == 0x2 && WWAN_DATA_CLASS_UMTS == 0x4 &&
                  WWAN_DATA_CLASS_HSDPA == 0x8 && WWAN_DATA_CLASS_HSUPA == 0x10 && WWAN_DATA_CLASS_LTE == 0x20 &&
                  WWAN_DATA_CLASS_1XRTT == 0x10000 && WWAN_DATA_CLASS_1XEVDO == 0x20000 &&
                  WWAN_DATA_CLASS_1XEVDO_REVA == 0x40000,
              "WWAN data classes");
// These are bits as well: a home provider that is visible and registered reads 0x1 | 0x8 | 0x10 =
// 0x19.
static_assert(WWAN_PROVIDER_STATE_HOME == 0x1 && WWAN_PROVIDER_STATE_FORBIDDEN == 0x2 &&
                  WWAN_PROVIDER_STATE_PREFERRED == 0x4 && WWAN_PROVIDER_STATE_VISIBLE == 0x8 &&
                  WWAN_PROVIDER_STATE_REGISTERED == 0x10,
              "WWAN provider states");

// The enumerations travel as 32-bit fields.
static_assert(sizeof(WWAN_READY_STATE) == 4 && sizeof(WWAN_PIN_TYPE) == 4 && sizeof(WWAN_SMS_FLAG) == 4,
              "WWAN enumerations are 32-bit");

// Reads byte by byte, so neither the alignment of the offset nor the byte order of the host
// matters: 44 33 22 11 gives 0x11223344. The caller must leave four readable bytes at the offset.
uint32_t U32At(const unsigned char* p, size_t offset)
{
    // Each byte is widened before its shift. Left as a promoted int, a top byte of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return (uint32_t)p[offset] | ((uint32_t)p[offset + 1] << 8) | ((uint32_t)p[offset + 2] << 16) |
           ((uint32_t)p[offset + 3] << 24);
}

// A record filled field by field reads back at the platform's offsets as little-endian bytes.
TEST(WwanRecords, FieldsLandAtThePlatformOffsets)
{
    NDIS_WWAN_REGISTRATION_STATE r;
    // Clearing the whole record covers the padding and the fields left unset, so a value that
    // lands elsewhere leaves zeros at the offset checked instead of stack contents.
    std::memset(&r, 0, sizeof(r));
    r.uStatus = (WWAN_STATUS)WWAN_STATUS_NOT_REGISTERED;
    // Four different bytes, so a shifted or reversed field cannot pass by chance.
    r.RegistrationState.uNwError = 0x11223344;
    r.RegistrationState.RegisterState = WwanRegisterStateRoaming;
    r.RegistrationState.RegisterMode = WwanRegisterModeManual;
    r.RegistrationState.ProviderName[0] = u'K';
    // Writing the last element tests the length of the array as well as its start: 64 characters
    // from 76 put the last one at 76 + 2 * 63 = 202.
    r.RegistrationState.RoamingText[WWAN_ROAMTEXT_LEN - 1] = u'z';
    const unsigned char* b = (const unsigned char*)&r;
    EXPECT_EQ(U32At(b, 4), 0xC0040008u) << "the WWAN status is not at 4";
    EXPECT_EQ(U32At(b, 8), 0x11223344u) << "the network error is not at 8";
    EXPECT_EQ(U32At(b, 12), 4u) << "the register state is not at 12";
    EXPECT_EQ(U32At(b, 16), 2u) << "the register mode is not at 16";
    // Characters are UTF-16, so the low byte comes first and holds the whole ASCII value.
    EXPECT_EQ(b[34], 'K') << "the provider name does not start at 34";
    EXPECT_EQ(b[202], 'z') << "the roaming text does not end at 204";
}

// One row for each enumerator; the name is kept because the failure message would otherwise show
// two bare numbers.
struct EnumCase {
    const char* name;
    unsigned value;
    unsigned expected;
};

// The values the platform gives the enumerations a driver reports.
TEST(WwanRecords, EnumerationValues)
{
    const EnumCase cases[] = {
        {"WwanReadyStateDeviceLocked", WwanReadyStateDeviceLocked, 6},
        {"WwanReadyStateNotActivated", WwanReadyStateNotActivated, 5},
        {"WwanPinTypeCorporatePuk", WwanPinTypeCorporatePuk, 17},
        {"WwanPinTypeSubsidyLock", WwanPinTypeSubsidyLock, 10},
        {"WwanRegisterStateDenied", WwanRegisterStateDenied, 6},
        {"WwanPacketServiceStateDetached", WwanPacketServiceStateDetached, 4},
        {"WwanActivationStateDeactivated", WwanActivationStateDeactivated, 3},
        {"WwanStructSmsPdu", WwanStructSmsPdu, 3},
        {"WwanStructProvider", WwanStructProvider, 2},
        {"WwanSmsFlagDraft", WwanSmsFlagDraft, 5},
        {"WwanMsgStatusSent", WwanMsgStatusSent, 3},
        {"WwanAuthProtocolChap", WwanAuthProtocolChap, 2},
    };
    for (const EnumCase& c : cases) {
        // EXPECT lets the loop go on, so one run reports every value that differs.
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
}

} // namespace
} // namespace kelo::test
