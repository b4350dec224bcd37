// Provisioned contexts: the CDMA context kept in the adapter's "CDMAContext" value (the default one created
// on first query, a set stored and read back), the password only ever at rest in its protected form, the
// request checks, registry failures and the device-state refusal.
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

constexpr uint32_t kAppend = 0xFFFFFFFF;

void CdmaModule(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    c.identity.mobileIdNumber = "5550100123";
    c.network.dataServices = {6, 7, 8};
    c.messageProtocol = 0;
}

struct Context {
    uint32_t id = 1;
    uint32_t type = 1;
    std::string access = "#777", user = "username", password;
    uint32_t compression = 0;
    uint32_t auth = 0;
};

void PutUtf16(uint8_t* field, const std::string& text)
{
    for (size_t i = 0; i < text.size(); i++) {
        field[2 * i] = (uint8_t)text[i];
    }
}

std::string GetUtf16(const uint8_t* field, size_t units)
{
    std::string text;
    for (size_t i = 0; i < units && (field[2 * i] != 0 || field[2 * i + 1] != 0); i++) {
        text.push_back((char)field[2 * i]);
    }
    return text;
}

std::vector<uint8_t> ContextRecord(const Context& c)
{
    std::vector<uint8_t> b(WWAN_CONTEXT_SIZE, 0);
    PutU32At(b, WWAN_CONTEXT_ID, c.id);
    PutU32At(b, WWAN_CONTEXT_TYPE, c.type);
    PutUtf16(b.data() + WWAN_CONTEXT_ACCESS_STRING, c.access);
    PutUtf16(b.data() + WWAN_CONTEXT_USER_NAME, c.user);
    PutUtf16(b.data() + WWAN_CONTEXT_PASSWORD, c.password);
    PutU32At(b, WWAN_CONTEXT_COMPRESSION, c.compression);
    PutU32At(b, WWAN_CONTEXT_AUTH_TYPE, c.auth);
    return b;
}

std::vector<uint8_t> SetProvisionedRecord(const Context& c, const std::string& providerId = "")
{
    std::vector<uint8_t> b = OneFieldRecord(SET_PROVISIONED_SIZE, 0, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = (uint8_t)(SET_PROVISIONED_SIZE & 0xFF);
    b[3] = (uint8_t)(SET_PROVISIONED_SIZE >> 8);
    std::vector<uint8_t> context = ContextRecord(c);
    std::copy(context.begin(), context.end(), b.begin() + SET_PROVISIONED_CONTEXT);
    PutUtf16(b.data() + SET_PROVISIONED_PROVIDER_ID, providerId);
    return b;
}

// The text as the registry would hold it in the clear: UTF-16LE.
std::vector<uint8_t> Utf16Bytes(const std::string& text)
{
    std::vector<uint8_t> b;
    for (char ch : text) {
        b.push_back((uint8_t)ch);
        b.push_back(0);
    }
    return b;
}

bool Holds(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part)
{
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

class ProvisionedContexts : public WwanSetTest {
protected:
    void Configure(HcpDeviceConfig& config) override { CdmaModule(config); }

    std::u16string Key() const { return DriverKey(pdos_.front()); }

    std::optional<std::vector<uint8_t>> Stored()
    {
        std::optional<kernel::RegValue> value = kernel::RegGetValue(Key(), u"CDMAContext");
        if (!value) {
            return std::nullopt;
        }
        return value->data;
    }

    std::vector<uint8_t> QueryContexts(uintptr_t id)
    {
        return Query(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS, id);
    }

    std::vector<uint8_t> SetContext(const Context& c, uintptr_t id, const std::string& providerId = "")
    {
        return SetAndWait(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS,
                          SetProvisionedRecord(c, providerId), id);
    }

    // The first element of an answer, or an empty record when the list is empty.
    static Context Element(const std::vector<uint8_t>& payload)
    {
        Context c{0, 0, "", "", "", 0, 0};
        if (PayloadU32(payload, PROVISIONED_COUNT) == 0 || payload.size() < PROVISIONED_FIRST + WWAN_CONTEXT_SIZE) {
            return c;
        }
        const uint8_t* e = payload.data() + PROVISIONED_FIRST;
        c.id = PayloadU32(payload, PROVISIONED_FIRST + WWAN_CONTEXT_ID);
        c.type = PayloadU32(payload, PROVISIONED_FIRST + WWAN_CONTEXT_TYPE);
        c.access = GetUtf16(e + WWAN_CONTEXT_ACCESS_STRING, SET_CONTEXT_ACCESS_UNITS);
        c.user = GetUtf16(e + WWAN_CONTEXT_USER_NAME, SET_CONTEXT_USER_UNITS);
        c.password = GetUtf16(e + WWAN_CONTEXT_PASSWORD, SET_CONTEXT_USER_UNITS);
        c.auth = PayloadU32(payload, PROVISIONED_FIRST + WWAN_CONTEXT_AUTH_TYPE);
        return c;
    }
};

// ---- query

struct QueryCase {
    const char* name;
    const char* passwordSetting;       // nullptr: the installer wrote none
    std::optional<Context> stored;     // written in the clear before the query (an older record)
    std::string access, user, password;  // reported
};

class ProvisionedQuery : public ProvisionedContexts, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ProvisionedQuery, ReportsTheStoredOrDefaultContextAndKeepsThePasswordProtected)
{
    const QueryCase& c = GetParam();
    if (c.passwordSetting != nullptr) {
        std::u16string setting(c.passwordSetting, c.passwordSetting + std::strlen(c.passwordSetting));
        kernel::RegSetString(Key(), u"MPContextPassword", setting);
    }
    if (c.stored) {
        kernel::RegSetValue(Key(), u"CDMAContext", REG_BINARY, ContextRecord(*c.stored));
    }

    std::vector<uint8_t> payload = QueryContexts(0xE1);

    EXPECT_EQ(PayloadU32(payload, 4), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(PayloadU32(payload, PROVISIONED_ELEMENT_TYPE), (ULONG)WwanStructContext);
    EXPECT_EQ(PayloadU32(payload, PROVISIONED_COUNT), 1u);
    ASSERT_EQ(payload.size(), (size_t)PROVISIONED_FIRST + WWAN_CONTEXT_SIZE);
    Context e = Element(payload);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.access, c.access);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.password, c.password);
    std::optional<std::vector<uint8_t>> stored = Stored();
    ASSERT_TRUE(stored.has_value()) << "the context is left in the registry";
    EXPECT_EQ(stored->size(), (size_t)WWAN_CONTEXT_SIZE);
    if (!c.stored && !c.password.empty()) {
        EXPECT_FALSE(Holds(*stored, Utf16Bytes(c.password))) << "the default password is stored in the clear";
    }
    // Read again: the same context, from the stored value.
    EXPECT_EQ(Element(QueryContexts(0xE2)).password, c.password);
    ExpectNeverTraced({"velmorix", "older-secret"});
}

INSTANTIATE_TEST_SUITE_P(
    Cdma, ProvisionedQuery,
    ::testing::Values(QueryCase{"DefaultWithTheInstalledPassword", "velmorix", std::nullopt, "#777", "username",
                                "velmorix"},
                      QueryCase{"DefaultWithoutASettingHasNoPassword", nullptr, std::nullopt, "#777", "username", ""},
                      QueryCase{"SettingCutToEightUnits", "velmorix-and-more", std::nullopt, "#777", "username",
                                "velmorix"},
                      QueryCase{"RecordStoredInTheClearIsRead", "velmorix",
                                Context{1, 1, "#777", "olduser", "older-secret", 0, 2}, "#777", "olduser",
                                "older-secret"}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- set

struct SetCase {
    const char* name;
    Context request;
    NDIS_STATUS status;
    std::optional<uint32_t> storedId;    // nullopt: nothing stored
};

class ProvisionedSet : public ProvisionedContexts, public ::testing::WithParamInterface<SetCase> {};

TEST_P(ProvisionedSet, StoresAnAcceptableContextWithItsPasswordProtected)
{
    const SetCase& c = GetParam();
    const size_t mark = Device().Received().size();

    std::vector<uint8_t> payload = SetContext(c.request, 0xE3);

    EXPECT_EQ(PayloadU32(payload, 4), (ULONG)c.status);
    EXPECT_EQ(ServiceCommandsSince(mark), 1u) << "only Get Serving System goes to the device";
    std::optional<std::vector<uint8_t>> stored = Stored();
    ASSERT_EQ(stored.has_value(), c.storedId.has_value());
    if (!stored) {
        return;
    }
    EXPECT_EQ(PayloadU32(*stored, WWAN_CONTEXT_ID), *c.storedId);
    EXPECT_FALSE(Holds(*stored, Utf16Bytes(c.request.password))) << "the password is stored in the clear";
    Context back = Element(QueryContexts(0xE4));
    EXPECT_EQ(back.id, *c.storedId);
    EXPECT_EQ(back.access, c.request.access);
    EXPECT_EQ(back.user, c.request.user);
    EXPECT_EQ(back.password, c.request.password);
    EXPECT_EQ(back.auth, c.request.auth);
    ExpectNeverTraced({c.request.password.c_str()});
}

INSTANTIATE_TEST_SUITE_P(
    Cdma, ProvisionedSet,
    ::testing::Values(
        SetCase{"ContextOne", Context{1, 1, "#777", "kelo", "p4ssw0rd!", 0, 1}, NDIS_STATUS_SUCCESS, 1u},
        SetCase{"AppendBecomesOne", Context{kAppend, 1, "", "kelo", "append-secret", 0, 0}, NDIS_STATUS_SUCCESS, 1u},
        SetCase{"MsChapV2Accepted", Context{1, 1, "#777", "kelo", "chap-secret", 0, 3}, NDIS_STATUS_SUCCESS, 1u},
        SetCase{"IdZero", Context{0, 1, "#777", "kelo", "zero-secret", 0, 0}, WWAN_STATUS_INVALID_PARAMETERS,
                std::nullopt},
        SetCase{"IdTwo", Context{2, 1, "#777", "kelo", "two-secret", 0, 0}, WWAN_STATUS_INVALID_PARAMETERS,
                std::nullopt},
        SetCase{"NotInternet", Context{1, 2, "#777", "kelo", "type-secret", 0, 0}, WWAN_STATUS_INVALID_PARAMETERS,
                std::nullopt},
        SetCase{"Compressed", Context{1, 1, "#777", "kelo", "comp-secret", 1, 0}, WWAN_STATUS_INVALID_PARAMETERS,
                std::nullopt},
        SetCase{"UnknownAuth", Context{1, 1, "#777", "kelo", "auth-secret", 0, 4}, WWAN_STATUS_INVALID_PARAMETERS,
                std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ProvisionedContexts, UnterminatedTextsAreCutToTheirFields)
{
    Context c{1, 1, std::string(SET_CONTEXT_ACCESS_UNITS, 'a'), std::string(SET_CONTEXT_USER_UNITS, 'u'),
              std::string(SET_CONTEXT_USER_UNITS, 'p'), 0, 0};
    EXPECT_EQ(PayloadU32(SetContext(c, 0xE5), 4), (ULONG)NDIS_STATUS_SUCCESS);
    Context back = Element(QueryContexts(0xE6));
    EXPECT_EQ(back.access, std::string(SET_CONTEXT_ACCESS_UNITS - 1, 'a'));
    EXPECT_EQ(back.user, std::string(SET_CONTEXT_USER_UNITS - 1, 'u'));
    EXPECT_EQ(back.password, std::string(SET_CONTEXT_USER_UNITS - 1, 'p'));
}

TEST_F(ProvisionedContexts, TheStoredFormDependsOnTheMachine)
{
    Context c{1, 1, "#777", "kelo", "machine-secret", 0, 0};
    SetContext(c, 0xE7);
    ASSERT_TRUE(Stored().has_value());
    std::vector<uint8_t> first = *Stored();
    kernel::SetMachineKey(0x1234);
    SetContext(c, 0xE8);
    ASSERT_TRUE(Stored().has_value());
    std::vector<uint8_t> second = *Stored();
    EXPECT_FALSE(std::equal(first.begin() + WWAN_CONTEXT_PASSWORD,
                            first.begin() + WWAN_CONTEXT_PASSWORD + WWAN_CONTEXT_PASSWORD_BYTES,
                            second.begin() + WWAN_CONTEXT_PASSWORD));
    EXPECT_EQ(Element(QueryContexts(0xE9)).password, "machine-secret");
}

TEST_F(ProvisionedContexts, ShortSetIsRefusedWithTheLengthItNeeds)
{
    OidCall call(NdisRequestSetInformation, OID_WWAN_PROVISIONED_CONTEXTS, SET_PROVISIONED_SIZE - 1, 0xEA);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)SET_PROVISIONED_SIZE);
}

// ---- registry failures

TEST_F(ProvisionedContexts, RegistryFailuresAreReported)
{
    const struct {
        bool set;
        NDIS_STATUS status;
        ULONG count;
    } cases[] = {
        {true, WWAN_STATUS_WRITE_FAILURE, 0},
        {false, WWAN_STATUS_READ_FAILURE, 0},
    };
    uintptr_t id = 0xF0;
    for (const auto& c : cases) {
        ndis::FailNext(ndis::Api::OpenConfiguration, 3);
        std::vector<uint8_t> payload = c.set ? SetContext(Context{1, 1, "#777", "kelo", "fail-secret", 0, 0}, id++)
                                             : QueryContexts(id++);
        ndis::ClearFailures();
        EXPECT_EQ(PayloadU32(payload, 4), (ULONG)c.status) << (c.set ? "set" : "query");
        EXPECT_EQ(PayloadU32(payload, PROVISIONED_COUNT), c.count);
        EXPECT_FALSE(Stored().has_value());
    }
}

// ---- device state

class ProvisionedGsm : public ProvisionedContexts {
protected:
    void Configure(HcpDeviceConfig& config) override { config.sim.inserted = false; }
};

TEST_F(ProvisionedGsm, NoSimRefusesQueryAndSet)
{
    EXPECT_EQ(PayloadU32(QueryContexts(0xF5), 4), (ULONG)WWAN_STATUS_SIM_NOT_INSERTED);
    EXPECT_EQ(PayloadU32(SetContext(Context{1, 1, "", "kelo", "gsm-secret", 0, 0}, 0xF6), 4),
              (ULONG)WWAN_STATUS_SIM_NOT_INSERTED);
    EXPECT_FALSE(Stored().has_value());
}

// ---- GSM: the device's default profile

class GsmProfile : public ProvisionedContexts {
protected:
    void Configure(HcpDeviceConfig& config) override {}
};

struct ProfileQueryCase {
    const char* name;
    HcpProfile profile;                  // on the module; its IMSI is 310150123456789
    ULONG count;                         // elements reported
    std::string access, user, password;  // of the element
    uint32_t auth;
};

void PrintTo(const ProfileQueryCase& c, std::ostream* os) { *os << c.name; }

class GsmProfileQuery : public Traced<GsmProfile>, public ::testing::WithParamInterface<ProfileQueryCase> {};

TEST_P(GsmProfileQuery, ReportsTheDefaultProfileOfTheSubscriber)
{
    const ProfileQueryCase& c = GetParam();
    Device().UpdateConfig([&](HcpDeviceConfig& config) { config.profile = c.profile; });
    const size_t mark = Mark();

    std::vector<uint8_t> payload = QueryContexts(0xA1);

    EXPECT_EQ(PayloadU32(payload, 4), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, 0x2C).size(), 1u);
    EXPECT_EQ(PayloadU32(payload, PROVISIONED_ELEMENT_TYPE), (ULONG)WwanStructContext);
    ASSERT_EQ(PayloadU32(payload, PROVISIONED_COUNT), c.count);
    EXPECT_EQ(payload.size(), (size_t)PROVISIONED_FIRST + c.count * WWAN_CONTEXT_SIZE);
    if (c.count == 0) {
        return;
    }
    Context e = Element(payload);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.access, c.access);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.password, c.password);
    EXPECT_EQ(e.auth, c.auth);
    ExpectNeverTraced({"gsm-secret"});
}

INSTANTIATE_TEST_SUITE_P(
    Gsm, GsmProfileQuery,
    ::testing::Values(
        ProfileQueryCase{"Profile1AlwaysReported", {"profile1", "kelo.net", "kelo", "gsm-secret", 2}, 1, "kelo.net",
                         "kelo", "gsm-secret", 2},
        ProfileQueryCase{"OperatorOfTheImsiReported", {"310150", "op.apn", "", "", 1}, 1, "op.apn", "", "", 1},
        ProfileQueryCase{"OtherOperatorNotReported", {"26201", "other.apn", "kelo", "gsm-secret", 0}, 0, "", "", "",
                         0},
        ProfileQueryCase{"UnnamedReported", {"", "kelo.net", "", "", 0}, 1, "kelo.net", "", "", 0},
        ProfileQueryCase{"LongAccessPointCutToItsField", {"profile1", std::string(150, 'a'), "", "", 0}, 1,
                         std::string(SET_CONTEXT_ACCESS_UNITS - 1, 'a'), "", "", 0},
        ProfileQueryCase{"UnknownAuthenticationLeftNone", {"profile1", "kelo.net", "", "", 3}, 1, "kelo.net", "", "",
                         0}),
    [](const auto& param) { return std::string(param.param.name); });

struct ProfileSetCase {
    const char* name;
    Context request;
    std::string providerId;
    NDIS_STATUS status;
    std::optional<HcpProfile> stored;    // the module's profile afterwards; nullopt: no Modify Profile sent
};

void PrintTo(const ProfileSetCase& c, std::ostream* os) { *os << c.name; }

class GsmProfileSet : public Traced<GsmProfile>, public ::testing::WithParamInterface<ProfileSetCase> {};

TEST_P(GsmProfileSet, WritesAnAcceptableContextToTheDefaultProfile)
{
    const ProfileSetCase& c = GetParam();
    const HcpProfile before = Device().Status().profile;
    const size_t mark = Mark();

    std::vector<uint8_t> payload = SetContext(c.request, 0xA2, c.providerId);

    EXPECT_EQ(PayloadU32(payload, 4), (ULONG)c.status);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, 0x28).size(), c.stored ? 1u : 0u);
    const HcpProfile after = Device().Status().profile;
    const HcpProfile& expected = c.stored ? *c.stored : before;
    EXPECT_EQ(after.name, expected.name);
    EXPECT_EQ(after.apn, expected.apn);
    EXPECT_EQ(after.userName, expected.userName);
    EXPECT_EQ(after.password, expected.password);
    EXPECT_EQ(after.authentication, expected.authentication);
    ExpectNeverTraced({"gsm-secret"});
}

INSTANTIATE_TEST_SUITE_P(
    Gsm, GsmProfileSet,
    ::testing::Values(
        ProfileSetCase{"Pap", Context{1, 1, "kelo.net", "kelo", "gsm-secret", 0, 1}, "310150", NDIS_STATUS_SUCCESS,
                       HcpProfile{"310150", "kelo.net", "kelo", "gsm-secret", 1}},
        ProfileSetCase{"ChapAppended", Context{kAppend, 1, "kelo.net", "kelo", "gsm-secret", 0, 2}, "",
                       NDIS_STATUS_SUCCESS, HcpProfile{"", "kelo.net", "kelo", "gsm-secret", 2}},
        ProfileSetCase{"EmptyTextsClearTheProfile", Context{1, 1, "", "", "", 0, 0}, "", NDIS_STATUS_SUCCESS,
                       HcpProfile{"", "", "", "", 0}},
        ProfileSetCase{"UnterminatedTextsBoundedByTheirFields",
                       Context{1, 1, std::string(SET_CONTEXT_ACCESS_UNITS, 'a'), "kelo", "gsm-secret", 0, 0},
                       "3101501", NDIS_STATUS_SUCCESS,
                       HcpProfile{"3101501", std::string(SET_CONTEXT_ACCESS_UNITS, 'a'), "kelo", "gsm-secret", 0}},
        ProfileSetCase{"MsChapV2Refused", Context{1, 1, "kelo.net", "kelo", "gsm-secret", 0, 3}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt},
        ProfileSetCase{"IdTwoRefused", Context{2, 1, "kelo.net", "kelo", "gsm-secret", 0, 0}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt},
        ProfileSetCase{"CompressionRefused", Context{1, 1, "kelo.net", "kelo", "gsm-secret", 1, 0}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(GsmProfile, SetThenQueryReportsTheWrittenProfile)
{
    ASSERT_EQ(PayloadU32(SetContext(Context{1, 1, "fresh.apn", "kelo", "gsm-secret", 0, 1}, 0xA3, "310150"), 4),
              (ULONG)NDIS_STATUS_SUCCESS);
    Context back = Element(QueryContexts(0xA4));
    EXPECT_EQ(back.access, "fresh.apn");
    EXPECT_EQ(back.user, "kelo");
    EXPECT_EQ(back.password, "gsm-secret");
    EXPECT_EQ(back.auth, 1u);
    EXPECT_FALSE(Stored().has_value()) << "a GSM profile is the device's, not the registry's";
}

TEST_F(GsmProfile, DeviceFailuresAreReportedAsReadAndWriteFailures)
{
    Device().FailMessage(sim::hcp::kServiceWds, 0x2C, sim::hcp::kErrorInternal);
    Device().FailMessage(sim::hcp::kServiceWds, 0x28, sim::hcp::kErrorInternal);
    std::vector<uint8_t> query = QueryContexts(0xA5);
    EXPECT_EQ(PayloadU32(query, 4), (ULONG)WWAN_STATUS_READ_FAILURE);
    EXPECT_EQ(PayloadU32(query, PROVISIONED_COUNT), 0u);
    EXPECT_EQ(PayloadU32(SetContext(Context{1, 1, "kelo.net", "kelo", "gsm-secret", 0, 0}, 0xA6), 4),
              (ULONG)WWAN_STATUS_WRITE_FAILURE);
}

} // namespace
} // namespace kelo::test
