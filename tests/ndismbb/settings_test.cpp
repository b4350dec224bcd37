// Registry settings of the adapter as one table (absent: default; out of range: nearer bound), the
// NetCfgInstanceId check before any path or name is built, and the service-key switch.
#include <optional>

#include "miniport_fixture.h"

namespace kelo::test {
namespace {

// Checks how registry values become adapter fields during initialisation. The tests load the
// driver, create a device object, write values under its driver key or the service key, and only
// then call Initialize, because a value written later would miss the read. The results are taken
// from the MP_ADAPTER that NDIS holds as the adapter's context. Tests that need no special value
// use BringUp instead. One test makes the configuration open fail and checks the error log and the
// pool balance.
struct SettingCase {
    const char16_t* name;
    std::optional<uint32_t> stored;   // nullopt: absent
    uint32_t expected;
    // A pointer to member, so one test body can check a different ULONG field for each row.
    ULONG MP_ADAPTER::*field;
};

class MiniportSettingsTable : public MiniportTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MiniportSettingsTable, AbsentGivesDefaultOutOfRangeGivesNearerBound)
{
    const SettingCase& c = GetParam();
    kernel::SetAutoAdvance(true);   // a read buffer too small for the answers: bring-up waits its time-outs out
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = NewPdo();
    // An absent value is simply not written, which is different from storing 0: MPMaxDataSends
    // gives 5 when absent but 1 when stored as 0.
    if (c.stored) {
        kernel::RegSetDword(DriverKey(pdo), c.name, *c.stored);
    }
    ndis::AdapterId id = 0;
    // Out-of-range values do not fail the initialisation; they are brought into range.
    ASSERT_EQ(Initialize(pdo, &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    EXPECT_EQ(adapter->*c.field, c.expected);
}

// Rows with a stored value show either a clamp or a value kept as it is. MPReconfigDelay stored as
// 100 becomes 200 and 10000 becomes 5000, while VlanId 42 stays 42. The MPQosPendingPackets row
// with 0x80000000 needs an unsigned comparison: taken as signed it would be negative and land on
// the lower bound 3 instead of 0x7FFFFFFF. HvDriverDebugMask keeps all 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, MiniportSettingsTable,
    ::testing::Values(
        SettingCase{u"MPMaxDataSends", std::nullopt, 5, &MP_ADAPTER::MPMaxDataSends},
        SettingCase{u"MPMaxDataSends", 0, 1, &MP_ADAPTER::MPMaxDataSends},
        SettingCase{u"MPMaxDataSends", 101, 100, &MP_ADAPTER::MPMaxDataSends},
        SettingCase{u"MPMaxDataReceives", std::nullopt, 20, &MP_ADAPTER::MPMaxDataReceives},
        SettingCase{u"MPMaxDataReceives", 7, 7, &MP_ADAPTER::MPMaxDataReceives},
        SettingCase{u"MPMaxCtrlSends", std::nullopt, 20, &MP_ADAPTER::MPMaxCtrlSends},
        SettingCase{u"MPMaxCtrlSends", 1000, 100, &MP_ADAPTER::MPMaxCtrlSends},
        SettingCase{u"MPCtrlSendSize", std::nullopt, 1024, &MP_ADAPTER::MPCtrlSendSize},
        SettingCase{u"MPCtrlSendSize", 70000, 65535, &MP_ADAPTER::MPCtrlSendSize},
        SettingCase{u"MPMaxCtrlReceives", std::nullopt, 20, &MP_ADAPTER::MPMaxCtrlReceives},
        SettingCase{u"MPMaxCtrlReceives", 0, 1, &MP_ADAPTER::MPMaxCtrlReceives},
        SettingCase{u"MPCtrlReceiveSize", std::nullopt, 4096, &MP_ADAPTER::MPCtrlReceiveSize},
        SettingCase{u"MPCtrlReceiveSize", 0, 1, &MP_ADAPTER::MPCtrlReceiveSize},
        SettingCase{u"MPCtrlReceiveSize", 70000, 65535, &MP_ADAPTER::MPCtrlReceiveSize},
        SettingCase{u"MPLLHeaderBytes", std::nullopt, 0, &MP_ADAPTER::MPLLHeaderBytes},
        SettingCase{u"MPLLHeaderBytes", 2000, 1024, &MP_ADAPTER::MPLLHeaderBytes},
        SettingCase{u"HvDriverDebugMask", std::nullopt, 0, &MP_ADAPTER::DebugMask},
        SettingCase{u"HvDriverDebugMask", 0xFFFFFFFF, 0xFFFFFFFF, &MP_ADAPTER::DebugMask},
        SettingCase{u"MPNumClients", std::nullopt, 16, &MP_ADAPTER::MPNumClients},
        SettingCase{u"MPNumClients", 256, 255, &MP_ADAPTER::MPNumClients},
        SettingCase{u"MPReconfigDelay", std::nullopt, 500, &MP_ADAPTER::ReconfigDelayMs},
        SettingCase{u"MPReconfigDelay", 100, 200, &MP_ADAPTER::ReconfigDelayMs},
        SettingCase{u"MPReconfigDelay", 10000, 5000, &MP_ADAPTER::ReconfigDelayMs},
        SettingCase{u"VlanId", std::nullopt, 0, &MP_ADAPTER::VlanId},
        SettingCase{u"VlanId", 42, 42, &MP_ADAPTER::VlanId},
        SettingCase{u"MPQosPendingPackets", std::nullopt, 8, &MP_ADAPTER::MPQosPendingPackets},
        SettingCase{u"MPQosPendingPackets", 2, 3, &MP_ADAPTER::MPQosPendingPackets},
        SettingCase{u"MPQosPendingPackets", 0x80000000u, 0x7FFFFFFF, &MP_ADAPTER::MPQosPendingPackets},
        SettingCase{u"NetLuidIndex", std::nullopt, 0, &MP_ADAPTER::NetLuidIndex},
        SettingCase{u"NetLuidIndex", 77, 77, &MP_ADAPTER::NetLuidIndex}));

class MiniportVistaSettings : public MiniportTest {
protected:
    // Replaces the system version the base fixture reports, so the driver in these tests finds NT
    // 6.0.
    ULONG OsVersion() const override { return kNt60; }
};

// Both values are present in the key, so the 0 and the null buffer below can only mean that they
// were not taken over. The table above shows the same NetLuidIndex of 77 arriving under the
// default version.
TEST_F(MiniportVistaSettings, NdisSixTwentyRowsAreNotRead)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = NewPdo();
    kernel::RegSetDword(DriverKey(pdo), u"NetLuidIndex", 77);
    kernel::RegSetString(DriverKey(pdo), u"MPModelId", u"K-1");
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(pdo, &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    EXPECT_EQ(adapter->NetLuidIndex, 0u);
    EXPECT_EQ(adapter->ModelId.Buffer, nullptr);
}

using MiniportSettingsTest = MiniportTest;

// The two paths differ only in the service name in front, and the id is appended with its braces.
TEST_F(MiniportSettingsTest, GoodInstanceIdBuildsBothInterfacePaths)
{
    PMP_ADAPTER adapter = BringUp();
    std::u16string id = InstanceGuid(1);
    EXPECT_EQ(kernel::ToU16(adapter->NetCfgInstanceId), id);
    EXPECT_EQ(kernel::ToU16(adapter->TcpipInterfacePath), u"Tcpip\\Parameters\\Interfaces\\" + id);
    EXPECT_EQ(kernel::ToU16(adapter->Tcpip6InterfacePath), u"Tcpip6\\Parameters\\Interfaces\\" + id);
    // Built from pointer and length, so the comparison does not rely on a terminating zero in the
    // narrow copy.
    EXPECT_EQ(std::string(adapter->NetCfgInstanceIdText.Buffer, adapter->NetCfgInstanceIdText.Length),
              kernel::ToUtf8(id));
    // The capacity is the fixed constant, not the length of this particular path.
    EXPECT_EQ(adapter->TcpipInterfacePath.MaximumLength, MP_TCPIP_PATH_BYTES);
}

class BadInstanceIds : public MiniportTest, public ::testing::WithParamInterface<const char16_t*> {};

// A malformed id does not stop the adapter from coming up. It leaves all four strings without a
// buffer, so code that uses them has to cope with null.
TEST_P(BadInstanceIds, AreTreatedAsAbsentBeforeAnyPathIsBuilt)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = NewPdo();
    kernel::RegSetString(DriverKey(pdo), u"NetCfgInstanceId", GetParam());
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(pdo, &id), NDIS_STATUS_SUCCESS);
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    EXPECT_EQ(adapter->NetCfgInstanceId.Buffer, nullptr);
    EXPECT_EQ(adapter->NetCfgInstanceIdText.Buffer, nullptr);
    EXPECT_EQ(adapter->TcpipInterfacePath.Buffer, nullptr);
    EXPECT_EQ(adapter->Tcpip6InterfacePath.Buffer, nullptr);
}

// The values break the braced GUID form in different ways: a missing closing brace, no braces,
// text after a complete GUID, a backslash where a hyphen belongs, and G, which is no hex digit.
// The last has both braces but holds a relative path. A backslash matters most, since the id
// becomes the last component of a registry path.
INSTANTIATE_TEST_SUITE_P(Values, BadInstanceIds,
                         ::testing::Values(u"", u"{5B33AC9D-1732-46D8-8861-317E1421B29E", u"5B33AC9D-1732-46D8-8861-317E1421B29E",
                                           u"{5B33AC9D-1732-46D8-8861-317E1421B29E}\\..\\Evil",
                                           u"{5B33AC9D\\1732-46D8-8861-317E1421B29E}",
                                           u"{5B33AC9D-1732-46D8-8861-317E1421B29G}",
                                           u"{..\\..\\..\\..\\Services\\Tcpip\\Parameters}"));

TEST_F(MiniportSettingsTest, ConfigurationThatCannotBeOpenedFailsWithAnErrorLogEntry)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // Measured after the driver has loaded, so that only what the failed initialisation allocated
    // is compared at the end.
    const uint64_t baseline = kernel::PoolOutstanding();
    // The MAC step opens the configuration first; the parameters step is the second open.
    PDEVICE_OBJECT pdo = NewPdo();
    ndis::FailNthCall(2);
    ndis::AdapterId id = 0;
    EXPECT_EQ(Initialize(pdo, &id), NDIS_STATUS_FAILURE);
    auto log = ndis::ErrorLog();
    // An assertion that ends the test, because the lines below index into the log; the same holds
    // for the count of values.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, (NDIS_ERROR_CODE)NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    ASSERT_EQ(log[0].values.size(), 3u);
    // The log keeps the status of the failed open, while Initialize itself returns the general
    // NDIS_STATUS_FAILURE.
    EXPECT_EQ(log[0].values[0], (ULONG)NDIS_STATUS_RESOURCES);
    EXPECT_EQ(log[0].values[1], 160u);
    // Compared as bytes in memory, so the expected tag reads in order whatever the byte order of a
    // ULONG.
    EXPECT_EQ(std::memcmp(&log[0].values[2], "HVER", 4), 0);
    EXPECT_EQ(kernel::PoolOutstanding(), baseline);
}

// Type and bytes are given separately, so a case can store data that does not fit its declared
// type.
struct MbOffCase {
    ULONG type;
    std::vector<uint8_t> data;
    UCHAR expected;
};

class MbOffSetting : public MiniportTest, public ::testing::WithParamInterface<MbOffCase> {};

TEST_P(MbOffSetting, OnlyADwordOfOneSetsTheFlag)
{
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // This switch lives under the driver's service key, not under the adapter's driver key like
    // the settings above.
    kernel::RegSetValue(kernel::ServiceKeyPath(u"kelondis"), u"HVDriverMBOff", GetParam().type, GetParam().data);
    ndis::AdapterId id = 0;
    ASSERT_EQ(Initialize(NewPdo(), &id), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(((PMP_ADAPTER)ndis::AdapterContext(id))->MbOff, GetParam().expected);
}

// Only a REG_DWORD of four bytes holding 1 sets the flag. The bytes 2, 0, 0, 0 give 0, so the test
// is for exactly one, not for non-zero. The same four bytes as REG_BINARY, a DWORD cut to two
// bytes and the text "1" all leave it clear.
INSTANTIATE_TEST_SUITE_P(Values, MbOffSetting,
                         ::testing::Values(MbOffCase{REG_DWORD, {1, 0, 0, 0}, 1}, MbOffCase{REG_DWORD, {2, 0, 0, 0}, 0},
                                           MbOffCase{REG_DWORD, {0, 0, 0, 0}, 0},
                                           MbOffCase{REG_BINARY, {1, 0, 0, 0}, 0},
                                           MbOffCase{REG_DWORD, {1, 0}, 0},
                                           MbOffCase{REG_SZ, {'1', 0, 0, 0}, 0}));

// Absence is checked apart from the table, whose cases all store some value.
TEST_F(MiniportSettingsTest, MissingMbOffValueLeavesTheFlagClear)
{
    PMP_ADAPTER adapter = BringUp();
    EXPECT_EQ(adapter->MbOff, 0);
}

} // namespace
} // namespace kelo::test
