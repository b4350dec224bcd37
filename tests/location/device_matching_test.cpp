// Device matching: the token rules, the choice of the network adapter among the listed interfaces (present
// before stale, last match wins, a reference string required) and of the COM port's friendly name.
#include "device_matching.h"
#include "sensor_fixture.h"

#include <gtest/gtest.h>

namespace {

// Differs from kOtherAdapter only in the reference string after the last backslash, so a result
// tells which of the two was picked.
constexpr wchar_t kAdapter[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{0A1B}";
constexpr wchar_t kOtherAdapter[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{0C0D}";
constexpr wchar_t kNoReference[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&1A2B3C4D&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\";
// Same hardware ids but another instance (99999999 for 1A2B3C4D): a second device of the same
// model, which must not match.
constexpr wchar_t kOtherDevice[] =
    L"\\\\?\\USB#VID_1234&PID_5678&MI_00#7&99999999&0&0000#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{0A1B}";
// Both tokens are what is left after cutting five characters: vid_1234&pid_5678&mi_03 loses mi_03,
// and 7&1a2b3c4d&0&0003 loses &0003. The rest is common to the functions of one device, so the
// MI_00 adapter can be found from the MI_03 sensor. The tokens are lower case while the listed
// paths are mostly upper case, so matching has to ignore case.
constexpr wchar_t kHardware[] = L"vid_1234&pid_5678&";
constexpr wchar_t kInstance[] = L"7&1a2b3c4d&0";

TEST(DeviceTokens, SplitSkipsLeadingAndRepeatedSeparators)
{
    EXPECT_EQ((std::vector<std::wstring>{L"usb", L"vid_1&mi_03", L"7&1&0003"}),
              SplitTokens(L"\\\\usb\\\\vid_1&mi_03\\7&1&0003\\", L'\\'));
    // Input made of separators alone yields no tokens, not empty ones.
    EXPECT_EQ(std::vector<std::wstring>{}, SplitTokens(L"###", L'#'));
    EXPECT_EQ(L"vid_1234&pid_5678&", SharedPart(L"vid_1234&pid_5678&mi_03"));
    EXPECT_EQ(L"abcde", SharedPart(L"abcde")) << "five characters or fewer stay whole";
}

struct AdapterCase {
    const char* name;
    std::vector<DeviceInterfaceEntry> listed;
    std::wstring chosen;
};

class AdapterChoice : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterChoice, PicksThePresentAdapterOfTheSensorsOwnDevice)
{
    EXPECT_EQ(GetParam().chosen, MatchAdapterInterface(GetParam().listed, kHardware, kInstance));
}

// Presence outranks position: with kAdapter present and kOtherAdapter stale after it, the earlier
// one wins, while two present ones give the later. Expected paths go through Lowered because the
// match comes back in lower case, and an empty string stands for no match.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, AdapterChoice,
    ::testing::Values(AdapterCase{"SiblingAdapterMatchesLowerCased", {{kAdapter, true, L""}}, Lowered(kAdapter)},
                      AdapterCase{"NoReferenceStringNoMatch", {{kNoReference, true, L""}}, L""},
                      AdapterCase{"OtherCompositeDeviceNoMatch", {{kOtherDevice, true, L""}}, L""},
                      AdapterCase{"LastPresentMatchWins",
                                  {{kAdapter, true, L""}, {kOtherAdapter, true, L""}},
                                  Lowered(kOtherAdapter)},
                      AdapterCase{"PresentWinsOverALaterStaleOne",
                                  {{kAdapter, true, L""}, {kOtherAdapter, false, L""}},
                                  Lowered(kAdapter)},
                      AdapterCase{"StaleOneOnlyWhenNonePresent", {{kOtherAdapter, false, L""}}, Lowered(kOtherAdapter)},
                      AdapterCase{"NothingListed", {}, L""}),
    [](const ::testing::TestParamInfo<AdapterCase>& row) { return std::string(row.param.name); });

// An empty string occurs in every path, so a bare substring search would accept kAdapter here.
TEST(AdapterChoice, EmptyPartsMatchNothing)
{
    const std::vector<DeviceInterfaceEntry> listed = {{kAdapter, true, L""}};
    EXPECT_EQ(L"", MatchAdapterInterface(listed, L"", kInstance));
    EXPECT_EQ(L"", MatchAdapterInterface(listed, kHardware, L""));
}

// Unlike the adapter tests, this passes the whole tokens with mi_03 and 0003; the shared parts
// alone would fit the MI_02 modem port as well.
TEST(PortChoice, OnlyThePortOfTheSameFunctionGivesItsName)
{
    const std::wstring own = L"\\\\?\\USB#VID_1234&PID_5678&MI_03#7&1A2B3C4D&0&0003#{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
    const std::wstring sibling = L"\\\\?\\USB#VID_1234&PID_5678&MI_02#7&1A2B3C4D&0&0002#{86E0D1E0-8089-11D0-9CE4-08003E301F73}";
    const std::vector<DeviceInterfaceEntry> listed = {
        {own, true, L"NMEA (COM7)"}, {sibling, true, L"Modem (COM6)"}, {own, true, L""}};
    EXPECT_EQ(L"NMEA (COM7)", MatchPortFriendlyName(listed, L"vid_1234&pid_5678&mi_03", L"7&1a2b3c4d&0&0003"))
        << "a sibling port and an unreadable name leave the found name";
    EXPECT_EQ(L"", MatchPortFriendlyName({{own, false, L"NMEA (COM7)"}}, L"vid_1234&pid_5678&mi_03",
                                         L"7&1a2b3c4d&0&0003"))
        << "only present ports count";
}

TEST_F(SensorTest, AdapterLookupAsksTheSystemWithTheTokensTheSiblingFunctionsShare)
{
    BridgeScene& scene = BridgeScene::Get();
    scene.ClearInterfaces();
    scene.AddAdapter(kOtherDevice);
    scene.AddAdapter(kAdapter);
    scene.AddAdapter(kNoReference);
    scene.AddAdapter(kOtherAdapter, false);
    // Connecting a client starts the bridge with the chosen path, which is how the lookup's result
    // becomes visible to the test.
    ASSERT_EQ(S_OK, sensor_->OnClientConnect(nullptr, id_));
    EXPECT_EQ(Lowered(kAdapter), Bridge().LastStartPath()) << "the present sibling, not a stale or foreign one";
    sensor_->OnClientDisconnect(nullptr, id_);
}

TEST_F(SensorTest, AdapterLookupPassesOverAnInterfaceWhoseDetailsCannotBeRead)
{
    BridgeScene& scene = BridgeScene::Get();
    scene.ClearInterfaces();
    scene.AddAdapter(kAdapter);
    // It stands between two readable matches: a walk that ended at the failure would return
    // kAdapter, not kOtherAdapter.
    scene.AddAdapter(std::wstring(kOtherAdapter) + std::wstring(1100, L'x')); // longer than the detail buffer
    scene.AddAdapter(kOtherAdapter);
    ASSERT_EQ(S_OK, sensor_->OnClientConnect(nullptr, id_));
    EXPECT_EQ(Lowered(kOtherAdapter), Bridge().LastStartPath()) << "the walk goes on to the last match";
    sensor_->OnClientDisconnect(nullptr, id_);
}

TEST_F(SensorTest, PortFriendlyNameIsReadWholeOrNotAtAll)
{
    BridgeScene& scene = BridgeScene::Get();
    // Where wchar_t has four bytes, 200 characters take 800 bytes against a buffer of 520, and 520
    // / 4 = 130 gives the length bound checked below.
    scene.AddPort(L"VID_1234&PID_5678&MI_03", L"7&1A2B3C4D&0&0003", std::wstring(200, L'n')); // beyond 520 bytes
    CComPtr<IPortableDeviceKeyCollection> keys;
    ASSERT_EQ(S_OK, sensor_->OnGetSupportedProperties(nullptr, id_, &keys));
    PROPVARIANT name = Property(SENSOR_PROPERTY_FRIENDLY_NAME);
    ASSERT_EQ(VT_LPWSTR, name.vt);
    EXPECT_NE(std::wstring(200, L'n'), name.pwszVal) << "a name too long for the buffer is not taken";
    EXPECT_LT(std::wcslen(name.pwszVal), 130u);
    PropVariantClear(&name);
}

} // namespace
