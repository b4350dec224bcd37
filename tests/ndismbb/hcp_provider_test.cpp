// Home provider against modules of each kind, and the text forms network names come in.
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

struct HomeCase {
    const char* name;
    // A plain function pointer, so a row's lambda must stay captureless; everything it changes has
    // to go through config.
    void (*configure)(HcpDeviceConfig& config);
    // When set, the ready info is queried before the home provider, so the second query runs after
    // the module has already answered about its SIM.
    bool readyFirst;
    NDIS_STATUS status;
    const char* providerId;
    const char* providerName;
};

// Rows with a failure status still expect an id and a name. GsmNameLookupFailing changes homeMcc
// but not mcc, and the id follows the home code: 311260 comes back along with the read failure.
const HomeCase kHomeCases[] = {
    {"GsmWithTheOperatorName", [](HcpDeviceConfig&) {}, false, NDIS_STATUS_SUCCESS, "310260", "Kelo"},
    {"GsmShortMnc",
     [](HcpDeviceConfig& c) {
         // Home and serving codes change together, so the two still agree. MNC 1 must be padded to
         // two digits, giving 26201, while 260 in the other rows keeps its three.
         c.network.homeMcc = c.network.mcc = 262;
         c.network.homeMnc = c.network.mnc = 1;
     },
     false, NDIS_STATUS_SUCCESS, "26201", "Kelo"},
    {"GsmWithoutNamesTakesTheCarrierName",
     [](HcpDeviceConfig& c) { c.network.spn = c.network.shortName = c.network.longName = ""; }, false,
     NDIS_STATUS_SUCCESS, "310260", "Generic"},
    {"GsmNameLookupFailing", [](HcpDeviceConfig& c) { c.network.homeMcc = 311; }, false, WWAN_STATUS_READ_FAILURE,
     "311260", "KeloNet"},
    {"CdmaSystemId",
     [](HcpDeviceConfig& c) {
         c.capabilities.radioInterfaces = {1};
         // A missing SIM is no error here: with this radio interface the row expects success and a
         // five-digit id, unlike the last row, where the same SIM setting ends in
         // WWAN_STATUS_SIM_NOT_INSERTED.
         c.sim.inserted = false;
     },
     false, NDIS_STATUS_SUCCESS, "04183", "KeloNet"},
    {"NoSimBeforeTheAnswer", [](HcpDeviceConfig& c) { c.sim.inserted = false; }, true, WWAN_STATUS_SIM_NOT_INSERTED,
     "310260", "KeloNet"},
};

class HomeProvider : public MbbTest, public ::testing::WithParamInterface<HomeCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(HomeProvider, ReportsTheSubscribersNetwork)
{
    const HomeCase& c = GetParam();
    if (c.readyFirst) {
        Query(OID_WWAN_READY_INFO, NDIS_STATUS_WWAN_READY_INFO, 0xF0);
    }
    std::vector<uint8_t> p = Query(OID_WWAN_HOME_PROVIDER, NDIS_STATUS_WWAN_HOME_PROVIDER, 0xF1);
    // Failures must also return the full-size record. A wrong size stops the test here, before the
    // record is read from the bytes.
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_HOME_PROVIDER));
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    WWAN_PROVIDER provider = RecordAt<NDIS_WWAN_HOME_PROVIDER>(p).Provider;
    EXPECT_EQ(TextOf(provider.ProviderId), c.providerId);
    // Expected in every row, including those whose status is a failure.
    EXPECT_EQ(provider.ProviderState, (ULONG)WWAN_PROVIDER_STATE_HOME);
    EXPECT_EQ(TextOf(provider.ProviderName), c.providerName);
}

// The row name becomes part of the test name, so googletest needs it unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modules, HomeProvider, ::testing::ValuesIn(kHomeCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- visible providers

struct VisibleEntry {
    std::string id;
    ULONG state;
    std::string name;
    ULONG dataClass;
};

// Walks the list by the bytes present and ignores ElementCount, so comparing the two shows whether
// the header matches its payload. A partial record at the end is dropped silently; only a check on
// the payload size can catch it.
std::vector<VisibleEntry> Entries(const std::vector<uint8_t>& p)
{
    std::vector<VisibleEntry> out;
    for (size_t i = 0; HoldsRecordAt<WWAN_PROVIDER>(p, sizeof(NDIS_WWAN_VISIBLE_PROVIDERS) + i * sizeof(WWAN_PROVIDER));
         i++) {
        WWAN_PROVIDER e = ElementAfter<WWAN_PROVIDER, NDIS_WWAN_VISIBLE_PROVIDERS>(p, i);
        out.push_back({TextOf(e.ProviderId), e.ProviderState, TextOf(e.ProviderName), e.WwanDataClass});
    }
    return out;
}

class VisibleProviders : public MbbTest {};

TEST_F(VisibleProviders, ScanListsTheNetworksWithStatesNamesAndClasses)
{
    std::vector<uint8_t> p = Query(OID_WWAN_VISIBLE_PROVIDERS, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, 0xF2);
    ASSERT_EQ(p.size(), sizeof(NDIS_WWAN_VISIBLE_PROVIDERS) + 2 * sizeof(WWAN_PROVIDER));
    EXPECT_EQ(StatusOf(p), 0u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_VISIBLE_PROVIDERS>(p).VisibleListHeader.ElementType, (ULONG)WwanStructProvider);
    EXPECT_EQ(RecordAt<NDIS_WWAN_VISIBLE_PROVIDERS>(p).VisibleListHeader.ElementCount, 2u);
    auto entries = Entries(p);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "310260");
    EXPECT_EQ(entries[0].state, 0x19u);   // visible, registered, home
    EXPECT_EQ(entries[0].name, "Kelo");   // the short name: the SPN goes first only for plain states
    // Bits 0x4, 0x8 and 0x10: UMTS, HSDPA and HSUPA. The second network's 0x3 is GPRS and EDGE.
    EXPECT_EQ(entries[0].dataClass, 0x1Cu);
    EXPECT_EQ(entries[1].id, "310410");
    EXPECT_EQ(entries[1].state, 0xAu);    // visible, forbidden
    EXPECT_EQ(entries[1].name, "Other");
    EXPECT_EQ(entries[1].dataClass, 0x3u);
}

TEST_F(VisibleProviders, NothingInSightIsNotFound)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) { c.network.visible.clear(); });
    std::vector<uint8_t> p = Query(OID_WWAN_VISIBLE_PROVIDERS, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, 0xF3);
    EXPECT_EQ(StatusOf(p), (ULONG)WWAN_STATUS_PROVIDERS_NOT_FOUND);
    // Just the list header, with no entry behind it.
    EXPECT_EQ(p.size(), 16u);
}

TEST_F(VisibleProviders, ListIsBoundedByThePayload)
{
    Device().UpdateConfig([](HcpDeviceConfig& c) {
        c.network.visible.clear();
        // Offers 70 networks, MNC 100 to 169, each with its own id so that the last survivor shows
        // where the list was cut.
        for (uint16_t mnc = 100; mnc < 170; mnc++) {
            c.network.visible.push_back({310, mnc, 0, "N", 4});
        }
    });
    std::vector<uint8_t> p = Query(OID_WWAN_VISIBLE_PROVIDERS, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, 0xF4);
    EXPECT_EQ(RecordAt<NDIS_WWAN_VISIBLE_PROVIDERS>(p).VisibleListHeader.ElementCount, 60u);
    // 16 + 60 * 68 = 4096 bytes; a 61st entry would make it 4164.
    EXPECT_EQ(p.size(), 16u + 60 * 68);
    // The first sixty are kept in order: 100 + 59 = 159.
    EXPECT_EQ(Entries(p).back().id, "310159");
}

struct CdmaVisibleCase {
    const char* name;
    void (*configure)(HcpDeviceConfig& config);
    NDIS_STATUS status;
    std::vector<VisibleEntry> entries;
};

// Common base for the CDMA rows; the lambdas call it and then change one network setting, so each
// differs from the home row in a single point.
void CdmaModule(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    // These two services are expected back as data class 0x30000, the 1xRTT and 1xEV-DO bits.
    c.network.dataServices = {6, 7};
}

const CdmaVisibleCase kCdmaVisible[] = {
    {"AtHomeNamesTheHomeSystem", CdmaModule, NDIS_STATUS_SUCCESS, {{"04183", 0x19, "KeloNet", 0x30000}}},
    {"RoamingNamesTheCarrier",
     [](HcpDeviceConfig& c) {
         CdmaModule(c);
         // Turns the expected state from 0x19 into 0x1C: visible and registered stay, while the
         // home bit 0x1 gives way to the preferred bit 0x4. The id becomes 00000 and the name the
         // carrier's.
         c.network.roaming = 0;
     },
     NDIS_STATUS_SUCCESS, {{"00000", 0x1C, "Generic", 0x30000}}},
    {"NotRegisteredFindsNone",
     [](HcpDeviceConfig& c) {
         CdmaModule(c);
         c.network.registrationState = 2;
     },
     WWAN_STATUS_PROVIDERS_NOT_FOUND, {}},
};

class CdmaVisibleProviders : public MbbTest, public ::testing::WithParamInterface<CdmaVisibleCase> {
protected:
    void Configure(HcpDeviceConfig& config) override { GetParam().configure(config); }
};

TEST_P(CdmaVisibleProviders, AnswerFromTheServingSystem)
{
    const CdmaVisibleCase& c = GetParam();
    std::vector<uint8_t> p = Query(OID_WWAN_VISIBLE_PROVIDERS, NDIS_STATUS_WWAN_VISIBLE_PROVIDERS, 0xF5);
    EXPECT_EQ(StatusOf(p), (ULONG)c.status);
    // Checked for the failing row too, whose reply must still carry a list header with a count of
    // zero.
    EXPECT_EQ(RecordAt<NDIS_WWAN_VISIBLE_PROVIDERS>(p).VisibleListHeader.ElementCount, (ULONG)c.entries.size());
    auto entries = Entries(p);
    // Has to stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(entries[i].id, c.entries[i].id);
        EXPECT_EQ(entries[i].state, c.entries[i].state);
        EXPECT_EQ(entries[i].name, c.entries[i].name);
        EXPECT_EQ(entries[i].dataClass, c.entries[i].dataClass);
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, CdmaVisibleProviders, ::testing::ValuesIn(kCdmaVisible),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(NetworkText, Gsm7BitUnpacking)
{
    // Characters are packed from the low bits up. In the first row 0xE8 gives 0x68, 'h', and its
    // top bit becomes the lowest bit of the next character: 0x32 shifted left by one, plus 1, is
    // 0x65, 'e'.
    const struct {
        std::vector<uint8_t> packed;
        std::string text;
    } rows[] = {
        {{0xE8, 0x32, 0x9B, 0xFD, 0x06}, "hello"},
        {{0xC8, 0x32, 0x9B, 0xFD, 0x0E, 0x01}, "Hello!"},
        {{0xC1, 0x60, 0x30, 0x18, 0x0C, 0x06, 0x83}, "AAAAAAAA"},   // 7 bytes give 8 characters
        {{0x41, 0x00, 0x00}, "A"},                                   // trailing zero characters dropped
    };
    for (const auto& row : rows) {
        UCHAR out[64] = {};
        ULONG count = HCP_UnpackGsm7Bit(row.packed.data(), (ULONG)row.packed.size(), out, sizeof(out));
        // Built from the returned count and not up to a terminator, so zero characters left at the
        // end would make the comparison fail.
        EXPECT_EQ(std::string((const char*)out, count), row.text);
    }
    UCHAR out[4];
    // A null source yields no characters even though the length says 3.
    EXPECT_EQ(HCP_UnpackGsm7Bit(NULL, 3, out, sizeof(out)), 0u);
}

TEST(NetworkText, Ucs2ToHostOrder)
{
    const struct {
        std::vector<uint8_t> in;
        // The caller's view of the byte order; a byte order mark in the text overrides it.
        bool swap;
        bool ok;
        std::vector<uint8_t> out;
    } rows[] = {
        {{0x00, 'A', 0x00, 'B'}, true, true, {'A', 0x00, 'B', 0x00}},
        {{0xFE, 0xFF, 0x00, 'A'}, true, true, {'A', 0x00}},           // big-endian mark: swapped, mark gone
        {{0xFF, 0xFE, 'A', 0x00}, true, true, {'A', 0x00}},           // little-endian mark cancels the swap
        {{'A', 0x00, 'B', 0x00}, false, true, {'A', 0x00, 'B', 0x00}},
        {{0x00, 'A'}, true, false, {0x00, 'A'}},                      // too short: unchanged
    };
    for (const auto& row : rows) {
        // The conversion works in place, so it gets a copy and the row stays intact.
        std::vector<uint8_t> text = row.in;
        // Counts bytes and is updated by the call: FE FF 00 41 goes in as 4 and comes back as 2
        // once the mark is removed.
        ULONG length = (ULONG)text.size();
        EXPECT_EQ(HCP_Ucs2ToHost(text.data(), &length, row.swap) != FALSE, row.ok);
        // Cuts off the bytes left behind when a mark was removed; without this the vector would
        // keep its old size and differ from the expected text.
        text.resize(length);
        EXPECT_EQ(text, row.out);
    }
}

} // namespace
} // namespace kelo::test
