// Device identity and capabilities against modules of different kinds: the capabilities chain per cellular
// class, the carrier name, the model override, bounded device strings in the blob; and the control
// service's version rules.
#include <algorithm>
#include <atomic>

#include "hcp_fixture.h"
#include "hcp_mbb.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

struct ModuleCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    void (*check)(PMP_ADAPTER adapter, const std::vector<uint8_t>& caps);
    // After bring-up, before the capabilities are asked.
    void (*arrange)(PMP_ADAPTER adapter, HcpDevice& device) = nullptr;
    // Settings read as an adapter starts: the capabilities are then asked of a second adapter started with them.
    void (*registry)(const std::u16string& driverKey) = nullptr;
};

void PrintTo(const ModuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModuleKind : public HcpTest, public ::testing::WithParamInterface<ModuleCase> {
protected:
    void SetUp() override
    {
        moduleConfig_ = DefaultModuleConfig();
        GetParam().configure(moduleConfig_);
        HcpTest::SetUp();
    }

    std::vector<uint8_t> DeviceCaps()
    {
        ndis::ClearIndications(id_);
        OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x99);
        EXPECT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
        EXPECT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }));
        auto caps = IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS);
        return caps.empty() ? std::vector<uint8_t>{} : caps[0].payload;
    }
};

std::string Utf16At(const std::vector<uint8_t>& p, size_t offset, size_t units)
{
    std::string s;
    for (size_t i = 0; i < units && p[offset + 2 * i] != 0; i++) {
        s.push_back((char)p[offset + 2 * i]);
    }
    return s;
}

// The registry's model override in the adapter's driver key.
void ModelOverride(const std::u16string& driverKey)
{
    kernel::RegSetString(driverKey, u"MPModelId", u"KM-OVR");
}
// Overrides as long as the model field (its 32 units leave no room for the zero) and one unit shorter.
void FieldLongModelOverride(const std::u16string& driverKey)
{
    kernel::RegSetString(driverKey, u"MPModelId", std::u16string(WWAN_MODEL_LEN, u'V'));
}
void FieldShortModelOverride(const std::u16string& driverKey)
{
    kernel::RegSetString(driverKey, u"MPModelId", std::u16string(WWAN_MODEL_LEN - 1, u'V'));
}
// The model field's last unit, which a text cut to the field leaves zero.
USHORT LastModelUnit(const std::vector<uint8_t>& p)
{
    return (USHORT)(p[208 + 2 * (WWAN_MODEL_LEN - 1)] | (p[209 + 2 * (WWAN_MODEL_LEN - 1)] << 8));
}
void MobileBroadbandOff(const std::u16string&)
{
    kernel::RegSetDword(kernel::ServiceKeyPath(u"kelondis"), u"HVDriverMBOff", 1);
}

// The blob's entries: each a 16-bit length and that many bytes.
std::vector<USHORT> BlobEntryLengths(PMP_ADAPTER a)
{
    std::vector<USHORT> lengths;
    for (ULONG at = 0; lengths.size() < 10 && at + 2 <= a->DeviceInfoLength; at += 2 + lengths.back()) {
        lengths.push_back(HcpReadU16(a->DeviceInfo + at));
    }
    return lengths;
}

// A chain step answered with an error.
template <uint8_t Service, uint16_t Message>
void StepFails(PMP_ADAPTER, HcpDevice& device)
{
    device.FailMessage(Service, Message, hcp::kErrorInternal, 1);
}

bool Filled(const std::vector<uint8_t>& p, size_t offset)
{
    return p[offset] != 0;
}

const ModuleCase kModules[] = {
    {"GsmModule", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER a, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 12), 1u);
         EXPECT_EQ(Utf16At(p, 272, 32), "K3G_01.02.003 00080000");   // first word, blank, UHVN revision
     }},
    {"LastRadioWinsCdma",
     [](HcpDeviceConfig& c) {
         c.capabilities.radioInterfaces = {4, 1};
         c.identity.meid = "A0000012345678";
         c.mipMode = 1;
     },
     [](PMP_ADAPTER a, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 12), 2u);                 // CDMA
         EXPECT_EQ(PayloadU32(p, 24), 0x70000u);
         EXPECT_EQ(PayloadU32(p, 104), 0x2u | 0xCu);       // simple and mobile IP
         EXPECT_EQ(PayloadU32(p, 56), HCP_BandMaskToBandClass(0x02080004, 0));
         EXPECT_EQ(Utf16At(p, 108, 18), "A0000012345678");  // the MEID as device id
     }},
    {"DoCoMoCarrierAddsMultiCarrier", [](HcpDeviceConfig& c) { c.identity.uhvnRevision = "000D0000"; },
     [](PMP_ADAPTER a, const std::vector<uint8_t>& p) {
         EXPECT_STREQ(a->Hcp.CarrierName, "DoCoMo");
         EXPECT_EQ(PayloadU32(p, 104), 0x12u | 0x1u);
     }},
    {"CarrierIndexOutOfTheTable", [](HcpDeviceConfig& c) { c.identity.uhvnRevision = "00170000"; },
     [](PMP_ADAPTER a, const std::vector<uint8_t>&) { EXPECT_STREQ(a->Hcp.CarrierName, "Unknown"); }},
    {"RevisionWithoutBlankGivesTheUhvnAlone", [](HcpDeviceConfig& c) { c.identity.revision = "K3G"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) { EXPECT_EQ(Utf16At(p, 272, 32), "00080000"); }},
    {"LongEsnIsNotStored",
     [](HcpDeviceConfig& c) {
         c.capabilities.radioInterfaces = {1};
         c.identity.esn = std::string(24, '7');
     },
     [](PMP_ADAPTER a, const std::vector<uint8_t>& p) {
         EXPECT_EQ(a->Hcp.Esn[0], 0);
         EXPECT_EQ(Utf16At(p, 108, 18), "");
     }},
    {"LongStringsAreCutInTheBlobAndTheirLengthsSayIt",
     [](HcpDeviceConfig& c) {
         c.identity.model = std::string(300, 'M');
         c.identity.manufacturer = std::string(200, 'F');
     },
     [](PMP_ADAPTER a, const std::vector<uint8_t>& p) {
         EXPECT_LE(a->DeviceInfoLength, (ULONG)MP_DEVICE_INFO_SIZE);
         EXPECT_EQ(HcpReadU16(a->DeviceInfo), 128);   // the model's entry: 63 characters and the zero
         EXPECT_EQ(a->DeviceInfo[2 + 126], 0);
         EXPECT_EQ(Utf16At(p, 208, 32), std::string(31, 'M'));   // cut to the field, terminated
     }},
    {"MobileBroadbandOffEndsAfterTheFirstStep", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(PayloadU32(p, 12), 1u);            // the first step's fields
         EXPECT_EQ(PayloadU32(p, 20), 2u);
         EXPECT_EQ(PayloadU32(p, 24), 0u);            // nothing of the later steps
         EXPECT_EQ(PayloadU32(p, 104), 0u);
         EXPECT_FALSE(Filled(p, 144));
         EXPECT_FALSE(Filled(p, 208));
     },
     nullptr, MobileBroadbandOff},
    {"PlaceholderModelTakesTheOverride", [](HcpDeviceConfig& c) { c.identity.model = "88"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) { EXPECT_EQ(Utf16At(p, 208, 32), "KM-OVR"); }, nullptr,
     ModelOverride},
    {"OtherPlaceholderTakesTheOverride", [](HcpDeviceConfig& c) { c.identity.model = "12"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) { EXPECT_EQ(Utf16At(p, 208, 32), "KM-OVR"); }, nullptr,
     ModelOverride},
    {"ModelStartingWith88KeepsItsText", [](HcpDeviceConfig& c) { c.identity.model = "880"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) { EXPECT_EQ(Utf16At(p, 208, 32), "880"); }, nullptr,
     ModelOverride},
    {"OverrideAsLongAsTheFieldIsCutAndTerminated", [](HcpDeviceConfig& c) { c.identity.model = "88"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(Utf16At(p, 208, WWAN_MODEL_LEN), std::string(WWAN_MODEL_LEN - 1, 'V'));
         EXPECT_EQ(LastModelUnit(p), 0u);
     },
     nullptr, FieldLongModelOverride},
    {"OverrideOneShorterThanTheFieldIsKeptWhole", [](HcpDeviceConfig& c) { c.identity.model = "88"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(Utf16At(p, 208, WWAN_MODEL_LEN), std::string(WWAN_MODEL_LEN - 1, 'V'));
         EXPECT_EQ(LastModelUnit(p), 0u);
     },
     nullptr, FieldShortModelOverride},
    {"ModelAsLongAsTheFieldIsCutAndTerminated",
     [](HcpDeviceConfig& c) { c.identity.model = std::string(WWAN_MODEL_LEN, 'M'); },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(Utf16At(p, 208, WWAN_MODEL_LEN), std::string(WWAN_MODEL_LEN - 1, 'M'));
         EXPECT_EQ(LastModelUnit(p), 0u);
     }},
    {"PlaceholderWithoutOverrideStays", [](HcpDeviceConfig& c) { c.identity.model = "88"; },
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) { EXPECT_EQ(Utf16At(p, 208, 32), "88"); }},
    // A GSM device has no MEID or ESN: their blob entries are empty, of length 0.
    {"BlobEntriesOfAbsentNumbersAreEmpty", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER a, const std::vector<uint8_t>&) {
         std::vector<USHORT> lengths = BlobEntryLengths(a);
         ASSERT_EQ(lengths.size(), 10u);
         EXPECT_EQ(lengths[0], 12u);                   // "KM-3G" and its zero
         EXPECT_EQ(lengths[2], 0u);                    // MEID
         EXPECT_EQ(lengths[3], 0u);                    // ESN
         EXPECT_EQ(lengths[4], 2u * 16u);              // the IMEI's 15 digits and the zero
     }},
    // Errors in the chain: the capabilities and band steps end it, the others go on. A refused first step
    // leaves nothing to report and fails the request; after it the request succeeds.
    {"CapabilitiesRefusedFailsTheRequest", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), (ULONG)WWAN_STATUS_FAILURE);
         EXPECT_EQ(PayloadU32(p, 12), 0u);
         EXPECT_FALSE(Filled(p, 144));
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_DEVICE_CAPABILITIES>},
    {"MipModeRefusedGoesOn", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(PayloadU32(p, 24), 0x1Fu);
         EXPECT_TRUE(Filled(p, 272));
     },
     StepFails<hcp::kServiceWds, HCP_WDS_GET_MIP_MODE>},
    {"BandsRefusedEndsTheChain", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(PayloadU32(p, 24), 0x1Fu);         // the steps before it
         EXPECT_EQ(PayloadU32(p, 52), 0u);
         EXPECT_FALSE(Filled(p, 108));
         EXPECT_FALSE(Filled(p, 144));
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_BAND_CAPABILITIES>},
    {"SerialNumbersRefusedGoesOnWithTheStoredImei", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(p[108], '3');
         EXPECT_TRUE(Filled(p, 272));
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_SERIAL_NUMBERS>},
    {"MessageProtocolRefusedGivesNoSmsAndGoesOn", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(PayloadU32(p, 100), 0u);
         EXPECT_EQ(p[144], 'H');
         EXPECT_TRUE(Filled(p, 272));
     },
     StepFails<hcp::kServiceWms, HCP_WMS_GET_MESSAGE_PROTOCOL>},
    {"ManufacturerRefusedGoesOnWithTheStoredOne", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(p[144], 'H');
         EXPECT_EQ(p[208], 'K');
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_MANUFACTURER>},
    {"ModelRefusedGoesOnWithTheStoredOne", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(p[208], 'K');
         EXPECT_TRUE(Filled(p, 272));
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_MODEL>},
    {"RevisionRefusedEndsWithTheStoredOne", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER, const std::vector<uint8_t>& p) {
         EXPECT_EQ(PayloadU32(p, 4), 0u);
         EXPECT_EQ(Utf16At(p, 272, 32), "K3G_01.02.003 00080000");
     },
     StepFails<hcp::kServiceDms, HCP_DMS_GET_REVISION>},
    {"WithoutVersionAddendumTheLabelStaysEmpty", [](HcpDeviceConfig&) {},
     [](PMP_ADAPTER a, const std::vector<uint8_t>&) { EXPECT_EQ(a->Hcp.VersionLabel[0], 0); }},
    {"VersionAddendumIsStored",
     [](HcpDeviceConfig& c) {
         c.addendumLabel = "KELO";
         c.addendumVersions = {{hcp::kServiceWds, 2, 7}};
     },
     [](PMP_ADAPTER a, const std::vector<uint8_t>&) {
         EXPECT_STREQ(a->Hcp.VersionLabel, "KELO");
         EXPECT_EQ(a->Hcp.AddendumVersions[HCP_SVC_WDS][0], 2);
         EXPECT_EQ(a->Hcp.AddendumVersions[HCP_SVC_WDS][1], 7);
     }},
};

TEST_P(ModuleKind, AnswersItsCapabilitiesAndIdentity)
{
    if (GetParam().registry != nullptr) {
        PDEVICE_OBJECT pdo = NewPdo(2);
        GetParam().registry(DriverKey(pdo));
        ASSERT_EQ(Initialize(pdo, &id_), NDIS_STATUS_SUCCESS);
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        Settle();
    }
    if (GetParam().arrange != nullptr) {
        GetParam().arrange(adapter_, Device());
    }
    std::vector<uint8_t> caps = DeviceCaps();
    Settle();
    ASSERT_EQ(caps.size(), (size_t)HCP_DEVICE_CAPS_PAYLOAD_SIZE);
    GetParam().check(adapter_, caps);
}

// Each step of the capabilities chain, answered well but for a slot of another OID: the slot fails and
// nothing more is asked.
using ChainStep = UCHAR (*)(PMP_ADAPTER, PHCP_MESSAGE_HEADER, PMP_REQUEST_SLOT);

struct ForeignSlotCase {
    const char* name;
    ChainStep step;
    std::vector<hcp::Tlv> tlvs;   // after the result TLV
};

void PrintTo(const ForeignSlotCase& c, std::ostream* os)
{
    *os << c.name;
}

const ForeignSlotCase kForeignSlots[] = {
    {"Capabilities", HCP_DmsGetDeviceCapabilitiesRsp, {}},
    {"MipMode", HCP_WdsGetMipModeRsp, {hcp::U8Tlv(0x01, 1)}},
    {"Bands", HCP_DmsGetBandCapabilitiesRsp, {hcp::U64Tlv(0x01, 0x4)}},
    {"SerialNumbers", HCP_DmsGetDeviceSerialNumbersRsp, {}},
    {"MessageProtocol", HCP_WmsGetMessageProtocolRsp, {hcp::U8Tlv(0x01, 1)}},
    {"Manufacturer", HCP_DmsGetDeviceManufacturerRsp, {}},
    {"Model", HCP_DmsGetDeviceModelRsp, {}},
    {"Revision", HCP_DmsGetDeviceRevisionRsp, {}},
};

class ForeignSlot : public HcpTest, public ::testing::WithParamInterface<ForeignSlotCase> {};

TEST_P(ForeignSlot, FailsTheSlotAndAsksNothingMore)
{
    hcp::Frame answer;
    answer.muxFlags = hcp::kMuxFlagsFromDevice;
    answer.service = hcp::kServiceDms;
    answer.messageFlags = hcp::kServiceFlagResponse;
    answer.messageId = 0x20;
    answer.tlvs = {hcp::BytesTlv(hcp::kResultTlvType, {0, 0, 0, 0})};
    answer.tlvs.insert(answer.tlvs.end(), GetParam().tlvs.begin(), GetParam().tlvs.end());
    std::vector<uint8_t> bytes = hcp::BuildFrame(answer);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> payload(HCP_DEVICE_CAPS_PAYLOAD_SIZE, 0);
    MP_REQUEST_SLOT slot{};
    slot.Oid = OID_GEN_LINK_SPEED;
    slot.IndicationPayload = payload.data();
    slot.IndicationPayloadSize = (ULONG)payload.size();
    slot.ResultStatus = NDIS_STATUS_SUCCESS;
    const size_t sent = Device().Received().size();

    GetParam().step(adapter_, (PHCP_MESSAGE_HEADER)(bytes.data() + hcp::kMuxHeaderSize + hcp::kServiceHeaderSize),
                    &slot);
    Settle();
    EXPECT_EQ(slot.ResultStatus, NDIS_STATUS_FAILURE);
    EXPECT_EQ(PayloadU32(payload, 4), (uint32_t)NDIS_STATUS_FAILURE);
    EXPECT_EQ(PayloadU32(payload, 12), 0u);   // nothing filled
    EXPECT_EQ(payload[144], 0);
    EXPECT_EQ(Device().Received().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(Steps, ForeignSlot, ::testing::ValuesIn(kForeignSlots),
                         [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, ModuleKind, ::testing::ValuesIn(kModules),
                         [](const auto& row) { return std::string(row.param.name); });

class OlderControlService : public HcpTest {
protected:
    void SetUp() override
    {
        moduleConfig_ = DefaultModuleConfig();
        moduleConfig_.versions[0] = {hcp::kServiceCtl, 1, 2};
        HcpTest::SetUp();
    }
};

TEST_F(OlderControlService, BringsUpWithoutADataFormatAndAsksForNoProtocol)
{
    auto isFormat = [](const HcpDevice::Command& c) {
        return c.frame.service == hcp::kServiceCtl && c.frame.messageId == 0x26;
    };
    EXPECT_EQ(Counts(adapter_).DataFormatSupported, 0);
    auto bringUp = Device().Received();
    EXPECT_EQ(std::count_if(bringUp.begin(), bringUp.end(), isFormat), 0);
    EXPECT_EQ(HCP_CtlSetDataFormat(adapter_), STATUS_SUCCESS);
    auto received = Device().Received();
    auto format = std::find_if(received.begin(), received.end(), isFormat);
    ASSERT_NE(format, received.end());
    EXPECT_EQ(format->bytes.size(), 16u);
    EXPECT_EQ(format->frame.Find(0x10), nullptr);
}

class RawIpModule : public HcpTest {
protected:
    void SetUp() override
    {
        moduleConfig_ = DefaultModuleConfig();
        moduleConfig_.linkProtocols = 0x3;
        HcpTest::SetUp();
    }
};

TEST_F(RawIpModule, DataFormatWithIpChosenSetsRawIp)
{
    EXPECT_EQ(Counts(adapter_).RawIp, 1);
    EXPECT_EQ(Device().Status().linkProtocol, 2);
}

using ControlServiceTest = HcpTest;

TEST_F(ControlServiceTest, RefusedInstanceIdLeavesTheLinkIdAndAddresses)
{
    // A second adapter whose module refuses the instance id its bring-up asks for: it starts without a link id.
    fake_transport::SetCreateHook([this](PDEVICE_OBJECT device) {
        auto module = std::make_unique<sim::HcpDevice>(ModuleConfig());
        module->FailMessage(hcp::kServiceCtl, 0x20, hcp::kErrorInternal, 1);
        fake_transport::ConnectHcpDevice(device, module.get());
        modules_[device] = std::move(module);
    });
    adapter_ = BringUp(&id_, 2);
    ASSERT_NE(adapter_, nullptr);
    Settle();
    ASSERT_EQ(Counts(adapter_).LinkId, MP_NO_LINK_ID);
    UCHAR mac[6];
    std::memcpy(mac, Counts(adapter_).PermanentAddress, 6);
    Device().FailMessage(hcp::kServiceCtl, 0x20, hcp::kErrorInternal, 1);
    EXPECT_EQ(HCP_CtlSetInstanceId(adapter_), STATUS_SUCCESS);   // answered, if refused
    EXPECT_EQ(Counts(adapter_).LinkId, MP_NO_LINK_ID);
    EXPECT_EQ(std::memcmp(Counts(adapter_).PermanentAddress, mac, 6), 0);
}

TEST_F(ControlServiceTest, UnansweredSyncGivesUpAfterTwoWaitsAndALateAnswerChangesNothing)
{
    kernel::SetAutoAdvance(true);
    Device().HoldResponses();
    const auto start = clock::Now();
    EXPECT_EQ(HCP_CtlSync(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_GE(clock::Now() - start, 2000 * clock::kTicksPerMs);
    kernel::SetAutoAdvance(false);
    NdisAcquireSpinLock(&adapter_->ControlLock);
    EXPECT_TRUE(IsListEmpty(&adapter_->PendingControlRequests));   // both records dropped
    NdisReleaseSpinLock(&adapter_->ControlLock);
    Device().ReleaseHeld();   // the two late answers find no record
    Settle();
    EXPECT_FALSE(KeReadStateEvent(&adapter_->CtlEvents[MpCtlEventSync]));
}

TEST_F(ControlServiceTest, RevokeIndicationClearsTheAdaptersId)
{
    const UCHAR nas = MPClientId(adapter_, HCP_SVC_NAS);
    ASSERT_TRUE(Device().RevokeClientId(hcp::kServiceNas, nas));
    // The ids are read only once every driver thread waits (Settle), so the read cannot race the worker.
    ASSERT_TRUE(Eventually([&] { return kernel::Settle() && MPClientId(adapter_, HCP_SVC_NAS) == 0; }));
    EXPECT_NE(MPClientId(adapter_, HCP_SVC_WDS), 0);
}

// The peer address of the raw-IP framing is the adapter's address with its last byte the second instance.
TEST_F(ControlServiceTest, PeerAddressIsTheAdaptersWithTheSecondInstanceLast)
{
    const MP_COUNTS counts = Counts(adapter_);
    ASSERT_NE(counts.LinkId, MP_NO_LINK_ID);
    EXPECT_EQ(std::memcmp(counts.PeerAddress, counts.PermanentAddress, 5), 0);
    EXPECT_EQ(counts.PeerAddress[5], (UCHAR)counts.SecondInstanceSlot);
    EXPECT_NE(counts.PeerAddress[5], counts.PermanentAddress[5]);
    EXPECT_EQ(std::memcmp(counts.CurrentAddress, counts.PermanentAddress, 6), 0);
}

// A control service of major version 2: bring-up's version query fails, and from then on no control request
// is sent at all.
TEST_F(ControlServiceTest, MajorVersionTwoFailsTheVersionQueryAndEveryRequest)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.versions[0] = {hcp::kServiceCtl, 2, 0}; });
    EXPECT_EQ(HCP_CtlGetVersionInfo(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Counts(adapter_).CtlVersion[0], 2);
    const size_t sent = Device().Received().size();
    UCHAR transaction = 0;
    for (USHORT id : {HCP_CTL_SYNC, HCP_CTL_GET_CLIENT_ID, HCP_CTL_RELEASE_CLIENT_ID, HCP_CTL_SET_DATA_FORMAT}) {
        EXPECT_EQ(HCP_CtlRequest(adapter_, HCP_SVC_WDS, 1, id, &transaction, adapter_), STATUS_UNSUCCESSFUL) << id;
    }
    Settle();
    EXPECT_EQ(Device().Received().size(), sent);
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.versions[0] = {hcp::kServiceCtl, 1, 3}; });
}

// A release the device never answers times out and keeps the id.
TEST_F(ControlServiceTest, UnansweredReleaseTimesOutAndKeepsTheId)
{
    const UCHAR wds = MPClientId(adapter_, HCP_SVC_WDS);
    kernel::SetAutoAdvance(true);
    Device().IgnoreMessage(hcp::kServiceCtl, HCP_CTL_RELEASE_CLIENT_ID, 1);
    const auto start = clock::Now();
    EXPECT_EQ(HCP_CtlReleaseClientId(adapter_, HCP_SVC_WDS, adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_GE(clock::Now() - start, 5000 * clock::kTicksPerMs);
    kernel::SetAutoAdvance(false);
    EXPECT_EQ(MPClientId(adapter_, HCP_SVC_WDS), wds);
    EXPECT_FALSE(KeReadStateEvent(&adapter_->CtlEvents[MpCtlEventClientIdRelease]));
}

// Answers to a client-id request in flight, written as the device would send them: what the adapter keeps
// and whether the waiter's event is set.
struct ClientIdAnswerCase {
    const char* name;
    USHORT messageId;             // Get or Release Client ID, asked for the wireless-data service
    uint16_t result;
    uint8_t service, client;      // the answer's TLV 0x01; client 0xEE stands for the id the adapter holds
    UCHAR wdsAfter;               // 0xEE: the id the adapter held; the DMS id always stays
    MP_CTL_EVENT event;
    bool eventSet;
};

void PrintTo(const ClientIdAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr uint8_t kHeld = 0xEE;

const ClientIdAnswerCase kClientIdAnswers[] = {
    {"GetStoresTheIdOfItsService", HCP_CTL_GET_CLIENT_ID, hcp::kResultSuccess, hcp::kServiceWds, 9, 9,
     MpCtlEventClientId, true},
    {"GetForAnotherServiceStoresNothing", HCP_CTL_GET_CLIENT_ID, hcp::kResultSuccess, hcp::kServiceDms, 9, kHeld,
     MpCtlEventClientId, true},
    {"GetRefusedStoresNothingButAnswers", HCP_CTL_GET_CLIENT_ID, hcp::kResultFailure, hcp::kServiceWds, 9, kHeld,
     MpCtlEventClientId, true},
    {"ReleaseOfTheHeldIdClearsIt", HCP_CTL_RELEASE_CLIENT_ID, hcp::kResultSuccess, hcp::kServiceWds, kHeld, 0,
     MpCtlEventClientIdRelease, true},
    {"ReleaseOfAnotherIdKeepsItAndSetsNoEvent", HCP_CTL_RELEASE_CLIENT_ID, hcp::kResultSuccess, hcp::kServiceWds, 9,
     kHeld, MpCtlEventClientIdRelease, false},
    {"ReleaseRefusedSetsNoEvent", HCP_CTL_RELEASE_CLIENT_ID, hcp::kResultFailure, hcp::kServiceWds, kHeld, kHeld,
     MpCtlEventClientIdRelease, false},
};

class ControlAnswerTest : public HcpTest {
protected:
    // Routes a control response as the worker routes a control read.
    void Route(const hcp::Frame& frame)
    {
        std::vector<uint8_t> bytes = hcp::BuildFrame(frame);
        ASSERT_FALSE(bytes.empty());
        MP_HCP_READ_BUFFER buffer{};
        buffer.Status = STATUS_SUCCESS;
        buffer.ReceivedLength = (ULONG)bytes.size();
        buffer.Adapter = adapter_;
        buffer.Data = bytes.data();
        HCP_RouteReceivedMessage(adapter_, &buffer);
    }

    // A control response to the request in flight with `transaction`.
    static hcp::Frame ControlAnswer(UCHAR transaction, USHORT messageId, uint16_t result)
    {
        hcp::Frame answer;
        answer.muxFlags = hcp::kMuxFlagsFromDevice;
        answer.service = hcp::kServiceCtl;
        answer.messageFlags = hcp::kCtlFlagResponse;
        answer.transactionId = transaction;
        answer.messageId = messageId;
        std::vector<uint8_t> value;
        hcp::PutU16(value, result);
        hcp::PutU16(value, result == hcp::kResultSuccess ? hcp::kErrorNone : hcp::kErrorInternal);
        answer.tlvs = {hcp::BytesTlv(hcp::kResultTlvType, value)};
        return answer;
    }
};

class ClientIdAnswer : public ControlAnswerTest, public ::testing::WithParamInterface<ClientIdAnswerCase> {};

TEST_P(ClientIdAnswer, KeepsWhatTheAnswerSays)
{
    const ClientIdAnswerCase& c = GetParam();
    const UCHAR held = MPClientId(adapter_, HCP_SVC_WDS);
    const UCHAR dms = MPClientId(adapter_, HCP_SVC_DMS);
    ASSERT_NE(held, 0);
    Device().IgnoreMessage(hcp::kServiceCtl, c.messageId, 1);   // the answer below is the only one
    // The bring-up's waits took their answers' signals: a row that sets no event starts from a clear one.
    ASSERT_FALSE(KeReadStateEvent(&adapter_->CtlEvents[c.event])) << "the bring-up left the event set";
    UCHAR transaction = 0;
    ASSERT_EQ(HCP_CtlRequest(adapter_, HCP_SVC_WDS, held, c.messageId, &transaction, adapter_), STATUS_SUCCESS);
    Settle();

    hcp::Frame answer = ControlAnswer(transaction, c.messageId, c.result);
    answer.tlvs.push_back(hcp::BytesTlv(0x01, {c.service, c.client == kHeld ? held : c.client}));
    Route(answer);
    Settle();

    EXPECT_EQ(MPClientId(adapter_, HCP_SVC_WDS), c.wdsAfter == kHeld ? held : c.wdsAfter);
    EXPECT_EQ(MPClientId(adapter_, HCP_SVC_DMS), dms);
    EXPECT_EQ(KeReadStateEvent(&adapter_->CtlEvents[c.event]) != 0, c.eventSet);
    NdisAcquireSpinLock(&adapter_->ControlLock);
    EXPECT_TRUE(IsListEmpty(&adapter_->PendingControlRequests));   // the answer took its record
    NdisReleaseSpinLock(&adapter_->ControlLock);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientIdAnswer, ::testing::ValuesIn(kClientIdAnswers),
                         [](const auto& row) { return std::string(row.param.name); });

// The data-format answer: the protocol it names is the one the device uses, whether it granted the request
// or not; without the protocol the mode stays.
struct DataFormatAnswerCase {
    const char* name;
    uint16_t result;
    int protocol;   // the answer's TLV 0x10, -1: none
    UCHAR rawIpAfter;
};

void PrintTo(const DataFormatAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class DataFormatAnswer : public ControlAnswerTest, public ::testing::WithParamInterface<DataFormatAnswerCase> {};

TEST_P(DataFormatAnswer, TakesTheProtocolTheAnswerNames)
{
    const DataFormatAnswerCase& c = GetParam();
    ASSERT_EQ(Counts(adapter_).DataFormatSupported, 1);
    ASSERT_EQ(Counts(adapter_).RawIp, 0);
    Device().IgnoreMessage(hcp::kServiceCtl, HCP_CTL_SET_DATA_FORMAT, 1);
    UCHAR transaction = 0;
    ASSERT_EQ(HCP_CtlRequest(adapter_, HCP_SVC_CTL, 0, HCP_CTL_SET_DATA_FORMAT, &transaction, adapter_),
              STATUS_SUCCESS);
    Settle();
    hcp::Frame answer = ControlAnswer(transaction, HCP_CTL_SET_DATA_FORMAT, c.result);
    if (c.protocol >= 0) {
        answer.tlvs.push_back(hcp::BytesTlv(0x10, {(uint8_t)c.protocol, 0}));
    }
    Route(answer);
    Settle();
    EXPECT_EQ(Counts(adapter_).RawIp, c.rawIpAfter);
}

INSTANTIATE_TEST_SUITE_P(Table, DataFormatAnswer,
                         ::testing::Values(DataFormatAnswerCase{"GrantedIp", hcp::kResultSuccess, 2, 1},
                                           DataFormatAnswerCase{"GrantedEthernet", hcp::kResultSuccess, 1, 0},
                                           DataFormatAnswerCase{"RefusedButOnIp", hcp::kResultFailure, 2, 1},
                                           DataFormatAnswerCase{"RefusedWithoutProtocol", hcp::kResultFailure, -1, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

// Control ids with no request to build (the two indications, ids outside the service's range) send nothing,
// keep no record and are no failure.
TEST_F(ControlServiceTest, IdsWithoutARequestSendNothingAndSucceed)
{
    const size_t sent = Device().Received().size();
    for (int id : {HCP_CTL_REVOKE_CLIENT_ID_IND, HCP_CTL_INVALID_CLIENT_ID_IND, 0x1F, 0x28}) {
        UCHAR transaction = 0xAB;
        EXPECT_EQ(HCP_CtlRequest(adapter_, HCP_SVC_WDS, 1, (USHORT)id, &transaction, adapter_), STATUS_SUCCESS) << id;
        EXPECT_EQ(transaction, 0xAB) << id;
    }
    Settle();
    EXPECT_EQ(Device().Received().size(), sent);
    NdisAcquireSpinLock(&adapter_->ControlLock);
    EXPECT_TRUE(IsListEmpty(&adapter_->PendingControlRequests));
    NdisReleaseSpinLock(&adapter_->ControlLock);
}

} // namespace
} // namespace kelo::test

namespace kelo::test {
namespace {

// With mobile broadband off, DEVICE_CAPS asks the module for its capabilities alone: no signal poll, no
// wireless-data reports and no modem information.
class MobileBroadbandOffCaps : public HcpTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        kernel::RegSetDword(kernel::ServiceKeyPath(u"kelondis"), u"HVDriverMBOff", 1);
        adapter_ = BringUp(&id_);
        ASSERT_NE(adapter_, nullptr);
        transport_ = Transport(adapter_);
        Settle();
    }
};

// The start-up identity query with a module that answers each request a second late: every wait outlasts
// it, so each request goes out only once the one before it was answered.
using IdentityQueryTest = HcpTest;

TEST_F(IdentityQueryTest, EachRequestWaitsForAnAnswerASecondLate)
{
    const size_t identityRequests = 7;
    Device().HoldResponses();
    size_t from = Device().Received().size();
    std::atomic<bool> done{false};
    kernel::TestThread query([&] {
        HCP_DmsQueryDeviceIdentity(adapter_);
        done = true;
    });
    for (size_t answered = 0; answered < identityRequests; answered++) {
        ASSERT_TRUE(Eventually([&] { return Device().HeldResponses() > 0; }))
            << "identity request " << answered + 1 << " was not sent";
        kernel::AdvanceMsAndSettle(1000);
        EXPECT_EQ(ServiceCommandsSince(from), answered + 1) << "a request went out before the answer it waits for";
        Device().ReleaseOldestHeld();
    }
    ASSERT_TRUE(Eventually([&] { return done.load(); })) << "the identity query did not return";
    query.Join();
    Device().ReleaseHeld();
    EXPECT_EQ(ServiceCommandsSince(from), identityRequests);
}

TEST_F(MobileBroadbandOffCaps, AsksForTheCapabilitiesAlone)
{
    size_t from = Device().Received().size();
    OidCall call(NdisRequestQueryInformation, OID_WWAN_DEVICE_CAPS, 0, 0x9A);
    ASSERT_EQ(Send(call), NDIS_STATUS_INDICATION_REQUIRED);
    ASSERT_TRUE(Eventually([&] { return IndicationsOf(NDIS_STATUS_WWAN_DEVICE_CAPS).size() == 1u; }))
        << "DEVICE_CAPS was not answered";
    kernel::AdvanceMsAndSettle(HCP_SIGNAL_POLL_MS * 2);   // a poll, had one started, would have asked
    auto received = Device().Received();
    ASSERT_EQ(ServiceCommandsSince(from), 1u);
    for (size_t i = from; i < received.size(); i++) {
        if (received[i].frame.service != hcp::kServiceCtl) {
            EXPECT_EQ(received[i].frame.messageId, HCP_DMS_GET_DEVICE_CAPABILITIES);
        }
    }
}

} // namespace
} // namespace kelo::test
