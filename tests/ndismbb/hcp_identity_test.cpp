// Device identity and capabilities against modules of different kinds: the capabilities chain per cellular
// class, the carrier name, the model override, bounded device strings in the blob; and the control
// service's version rules.
#include <algorithm>

#include "hcp_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

struct ModuleCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    void (*check)(PMP_ADAPTER adapter, const std::vector<uint8_t>& caps);
};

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
    std::vector<uint8_t> caps = DeviceCaps();
    ASSERT_EQ(caps.size(), (size_t)HCP_DEVICE_CAPS_PAYLOAD_SIZE);
    GetParam().check(adapter_, caps);
}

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
    EXPECT_EQ(adapter_->DataFormatSupported, 0);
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
    EXPECT_EQ(adapter_->RawIp, 1);
    EXPECT_EQ(Device().Status().linkProtocol, 2);
}

using ControlServiceTest = HcpTest;

TEST_F(ControlServiceTest, RefusedInstanceIdLeavesTheLinkIdAndAddresses)
{
    UCHAR mac[6];
    std::memcpy(mac, adapter_->PermanentAddress, 6);
    adapter_->LinkId = MP_NO_LINK_ID;
    Device().FailMessage(hcp::kServiceCtl, 0x20, hcp::kErrorInternal, 1);
    EXPECT_EQ(HCP_CtlSetInstanceId(adapter_), STATUS_SUCCESS);   // answered, if refused
    EXPECT_EQ(adapter_->LinkId, MP_NO_LINK_ID);
    EXPECT_EQ(std::memcmp(adapter_->PermanentAddress, mac, 6), 0);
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
    const UCHAR nas = adapter_->ClientIds[HCP_SVC_NAS];
    ASSERT_TRUE(Device().RevokeClientId(hcp::kServiceNas, nas));
    // The ids are read only once every driver thread waits (Settle), so the read cannot race the worker.
    ASSERT_TRUE(Eventually([&] { return kernel::Settle() && adapter_->ClientIds[HCP_SVC_NAS] == 0; }));
    EXPECT_NE(adapter_->ClientIds[HCP_SVC_WDS], 0);
}

} // namespace
} // namespace kelo::test
