// Provisioned contexts: the CDMA context kept in the adapter's "CDMAContext" value (the default one created
// on first query, a set stored and read back), the password only ever at rest in its protected form, the
// request checks, registry failures and the device-state refusal.
#include "mbb_fixture.h"

namespace kelo::test {
namespace {

using namespace kelo::sim;

// The context id a caller sends to append a context instead of naming one. The set tables below
// show it treated like id 1: the CDMA record is stored with id 1, and on GSM the default profile
// is written.
constexpr uint32_t kAppend = 0xFFFFFFFF;

// Puts the module in the state the registry-backed tests run on. The SIM is absent here too, yet
// queries and sets succeed, while ProvisionedGsm, which only removes the SIM, is refused; the
// other settings make that difference, so keep them together.
void CdmaModule(HcpDeviceConfig& c)
{
    c.capabilities.radioInterfaces = {1};
    c.sim.inserted = false;
    c.identity.mobileIdNumber = "5550100123";
    c.network.dataServices = {6, 7, 8};
    c.messageProtocol = 0;
}

// A context in plain types, used both to build requests and to hold what an answer carried. The
// case tables fill it by position, so the member order matters: Context{1, 1, "#777", "kelo",
// "p4ssw0rd!", 0, 1} means id 1, type 1, the three texts, compression 0 and auth 1. Reordering
// members would silently change those rows.
struct Context {
    uint32_t id = 1;
    uint32_t type = 1;
    std::string access = "#777", user = "username", password;
    uint32_t compression = 0;
    uint32_t auth = 0;
};

// A caller's 32-bit value in an enumerated field as the caller wrote it, an unknown one included.
template <typename Field>
void PutRaw(Field& field, uint32_t value)
{
    // The copy below writes sizeof(value) bytes, so a field of another width would be overrun or
    // left half written. Copying the bytes lets a test send a number the enumeration does not
    // name, such as auth 4 in the UnknownAuth row.
    static_assert(sizeof(Field) == sizeof(value), "a 32-bit field");
    std::memcpy(&field, &value, sizeof(value));
}

WWAN_CONTEXT ContextOf(const Context& c)
{
    WWAN_CONTEXT r;
    // The whole record goes out as bytes, so the space behind short texts and any padding must be
    // zero and not leftover stack contents.
    std::memset(&r, 0, sizeof(r));
    r.ContextId = c.id;
    r.ContextType = (WWAN_CONTEXT_TYPE)c.type;
    PutText(r.AccessString, c.access);
    PutText(r.UserName, c.user);
    PutText(r.Password, c.password);
    PutRaw(r.Compression, c.compression);
    PutRaw(r.AuthType, c.auth);
    return r;
}

// The context as a bare WWAN_CONTEXT with a readable password. The query test writes these bytes
// straight into the registry to play an older record.
std::vector<uint8_t> ContextRecord(const Context& c) { return BytesOf(ContextOf(c)); }

// Builds the set request by way of ContextOf, so that queries and sets share one encoding of the
// texts, and then copies field by field, because WWAN_SET_CONTEXT is a separate type that also
// carries a provider id.
std::vector<uint8_t> SetProvisionedRecord(const Context& c, const std::string& providerId = "")
{
    NDIS_WWAN_SET_PROVISIONED_CONTEXT r = NewRecord<NDIS_WWAN_SET_PROVISIONED_CONTEXT>();
    WWAN_CONTEXT context = ContextOf(c);
    WWAN_SET_CONTEXT& s = r.ProvisionedContext;
    s.ContextId = context.ContextId;
    s.ContextType = context.ContextType;
    // The arrays are copied whole and not as strings: a text that fills its field has no
    // terminator, and a string copy would run past the end. Such texts must reach the driver
    // unchanged for the unterminated-text tests.
    std::memcpy(s.AccessString, context.AccessString, sizeof(s.AccessString));
    std::memcpy(s.UserName, context.UserName, sizeof(s.UserName));
    std::memcpy(s.Password, context.Password, sizeof(s.Password));
    PutRaw(s.Compression, c.compression);
    PutRaw(s.AuthType, c.auth);
    PutText(s.ProviderId, providerId);
    return BytesOf(r);
}

// The text as the registry would hold it in the clear: UTF-16LE.
std::vector<uint8_t> Utf16Bytes(const std::string& text)
{
    std::vector<uint8_t> b;
    for (char ch : text) {
        // Low byte first, then a zero high byte, which is right for ASCII only: "ab" becomes 61 00
        // 62 00. Passwords used in these tests must therefore stay ASCII.
        b.push_back((uint8_t)ch);
        b.push_back(0);
    }
    return b;
}

// A plain byte search at any offset, not only at even ones. An empty part is found in any
// non-empty bytes, so callers must not use it to prove that an empty password is absent.
bool Holds(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part)
{
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// Base for the tests of this OID: it sends queries and sets through the driver and reads the
// registry value beside it. It sets up a CDMA module; the GSM fixtures derive from it and override
// Configure again, keeping the same helpers.
class ProvisionedContexts : public WwanSetTest {
protected:
    void Configure(HcpDeviceConfig& config) override { CdmaModule(config); }

    // The key belongs to the first adapter, so the fixture must already have created one: front()
    // on an empty list is undefined.
    std::u16string Key() const { return DriverKey(pdos_.front()); }

    // Reads the value directly and not through a query, so a test sees the bytes as they are at
    // rest, password protection included. Looking does not create the default context, which a
    // query would do; nullopt means the value is absent.
    std::optional<std::vector<uint8_t>> Stored()
    {
        std::optional<kernel::RegValue> value = kernel::RegGetValue(Key(), u"CDMAContext");
        if (!value) {
            return std::nullopt;
        }
        return value->data;
    }

    // Returns the answer's payload, from which the tests take both the status and the context
    // list. Each request within a test is given an id of its own.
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
        // Everything is cleared explicitly, because the member defaults of Context ("#777",
        // "username") equal the default context and a missing element would then look like a real
        // answer.
        Context c{0, 0, "", "", "", 0, 0};
        // The count alone is not enough: an answer that announces an element but is too short to
        // hold it also yields the empty record, so the test fails on its expectations and not by
        // reading past the payload.
        if (RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementCount == 0 ||
            !HoldsRecordAt<WWAN_CONTEXT>(payload, sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS))) {
            return c;
        }
        WWAN_CONTEXT e = ElementAfter<WWAN_CONTEXT, NDIS_WWAN_PROVISIONED_CONTEXTS>(payload);
        c.id = e.ContextId;
        c.type = e.ContextType;
        c.access = TextOf(e.AccessString);
        c.user = TextOf(e.UserName);
        c.password = TextOf(e.Password);
        // Compression is not copied back, so it stays 0 in the result whatever the answer holds; a
        // test that needs it must read the element itself.
        c.auth = e.AuthType;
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
        // Widens each character to one UTF-16 unit, which is enough for the ASCII settings in the
        // table.
        std::u16string setting(c.passwordSetting, c.passwordSetting + std::strlen(c.passwordSetting));
        kernel::RegSetString(Key(), u"MPContextPassword", setting);
    }
    // Must come before the first query, which would otherwise find no value and create the
    // default. When a record is present it wins over the password setting: the last row sets both
    // and expects "older-secret".
    if (c.stored) {
        kernel::RegSetValue(Key(), u"CDMAContext", REG_BINARY, ContextRecord(*c.stored));
    }

    std::vector<uint8_t> payload = QueryContexts(0xE1);

    EXPECT_EQ(StatusOf(payload), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementType, (ULONG)WwanStructContext);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementCount, 1u);
    // Stops the test here if the size is wrong: exactly one element follows the header, with
    // nothing behind it.
    ASSERT_EQ(payload.size(), sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS) + sizeof(WWAN_CONTEXT));
    Context e = Element(payload);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.access, c.access);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.password, c.password);
    std::optional<std::vector<uint8_t>> stored = Stored();
    ASSERT_TRUE(stored.has_value()) << "the context is left in the registry";
    // The protected password has to fit in the record's own field, since the stored value keeps
    // the size of a WWAN_CONTEXT.
    EXPECT_EQ(stored->size(), sizeof(WWAN_CONTEXT));
    // Checked only for a default context with a password. A record the test itself wrote in the
    // clear is outside this check, and an empty password would be found in any bytes.
    if (!c.stored && !c.password.empty()) {
        EXPECT_FALSE(Holds(*stored, Utf16Bytes(c.password))) << "the default password is stored in the clear";
    }
    // Read again: the same context, from the stored value.
    EXPECT_EQ(Element(QueryContexts(0xE2)).password, c.password);
    ExpectNeverTraced({"velmorix", "older-secret"});
}

// The setting is cut to eight units, so "velmorix-and-more" is reported as "velmorix". The lambda
// supplies the test names, which GoogleTest requires to be unique within the suite and made of
// letters, digits and underscores.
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
    // Taken once the fixture is up, so commands sent during start-up are not counted. The count of
    // one holds for accepted and refused rows alike.
    const size_t mark = Device().Received().size();

    std::vector<uint8_t> payload = SetContext(c.request, 0xE3);

    EXPECT_EQ(StatusOf(payload), (ULONG)c.status);
    EXPECT_EQ(ServiceCommandsSince(mark), 1u) << "only Get Serving System goes to the device";
    std::optional<std::vector<uint8_t>> stored = Stored();
    // An assertion and not an expectation, because *c.storedId is read below: once both sides
    // agree and a value is stored, the expected id is known to exist.
    ASSERT_EQ(stored.has_value(), c.storedId.has_value());
    if (!stored) {
        return;
    }
    // Read from the raw record and not from a query, so the append row proves that 1 itself was
    // written and not 0xFFFFFFFF translated on the way back.
    EXPECT_EQ(RecordAt<WWAN_CONTEXT>(*stored).ContextId, *c.storedId);
    EXPECT_FALSE(Holds(*stored, Utf16Bytes(c.request.password))) << "the password is stored in the clear";
    Context back = Element(QueryContexts(0xE4));
    EXPECT_EQ(back.id, *c.storedId);
    EXPECT_EQ(back.access, c.request.access);
    EXPECT_EQ(back.user, c.request.user);
    EXPECT_EQ(back.password, c.request.password);
    EXPECT_EQ(back.auth, c.request.auth);
    ExpectNeverTraced({c.request.password.c_str()});
}

// Each refused row differs from an acceptable one in a single field (id 0, id 2, type 2,
// compression 1 or auth 4), so a failure points at one check. Auth 3 is accepted here, unlike in
// the GSM table below.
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

// A text of WWAN_ACCESSSTRING_LEN characters leaves no room for a terminator in its field. The set
// still succeeds, and the query returns one character less, the last unit having gone to the
// terminator.
TEST_F(ProvisionedContexts, UnterminatedTextsAreCutToTheirFields)
{
    Context c{1, 1, std::string(WWAN_ACCESSSTRING_LEN, 'a'), std::string(WWAN_USERNAME_LEN, 'u'),
              std::string(WWAN_USERNAME_LEN, 'p'), 0, 0};
    EXPECT_EQ(StatusOf(SetContext(c, 0xE5)), (ULONG)NDIS_STATUS_SUCCESS);
    Context back = Element(QueryContexts(0xE6));
    EXPECT_EQ(back.access, std::string(WWAN_ACCESSSTRING_LEN - 1, 'a'));
    EXPECT_EQ(back.user, std::string(WWAN_USERNAME_LEN - 1, 'u'));
    EXPECT_EQ(back.password, std::string(WWAN_USERNAME_LEN - 1, 'p'));
}

TEST_F(ProvisionedContexts, TheStoredFormDependsOnTheMachine)
{
    Context c{1, 1, "#777", "kelo", "machine-secret", 0, 0};
    SetContext(c, 0xE7);
    ASSERT_TRUE(Stored().has_value());
    std::vector<uint8_t> first = *Stored();
    // The same context is set again under another key, so a difference between the stored
    // passwords comes from the key and not from the request. The second set must precede the query
    // below, which then reads a record made under the current key.
    kernel::SetMachineKey(0x1234);
    SetContext(c, 0xE8);
    ASSERT_TRUE(Stored().has_value());
    std::vector<uint8_t> second = *Stored();
    // Only the password fields are compared; the rest of the record is not expected to depend on
    // the machine.
    EXPECT_NE(std::memcmp(RecordAt<WWAN_CONTEXT>(first).Password, RecordAt<WWAN_CONTEXT>(second).Password,
                          sizeof(WWAN_CONTEXT::Password)),
              0);
    EXPECT_EQ(Element(QueryContexts(0xE9)).password, "machine-secret");
}

TEST_F(ProvisionedContexts, ShortSetIsRefusedWithTheLengthItNeeds)
{
    // One byte short is the tightest length that must be refused. The request goes through Send
    // directly, because the refusal is its return value and there is no answer payload to wait
    // for.
    OidCall call(NdisRequestSetInformation, OID_WWAN_PROVISIONED_CONTEXTS, sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT) - 1,
                 0xEA);
    EXPECT_EQ(Send(call), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(call.Needed(), (UINT)sizeof(NDIS_WWAN_SET_PROVISIONED_CONTEXT));
}

// ---- registry failures

TEST_F(ProvisionedContexts, RegistryFailuresAreReported)
{
    // The set row runs first and must leave nothing behind, so the query row also starts without a
    // stored context.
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
        // Armed just before the request and cleared straight after it, so the failures touch this
        // row alone and cannot leak into the next one or into teardown.
        ndis::FailNext(ndis::Api::OpenConfiguration, 3);
        std::vector<uint8_t> payload = c.set ? SetContext(Context{1, 1, "#777", "kelo", "fail-secret", 0, 0}, id++)
                                             : QueryContexts(id++);
        ndis::ClearFailures();
        EXPECT_EQ(StatusOf(payload), (ULONG)c.status) << (c.set ? "set" : "query");
        EXPECT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementCount, c.count);
        // Holds for the query row too: a query that cannot reach the configuration must not leave
        // a default context behind.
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
    EXPECT_EQ(StatusOf(QueryContexts(0xF5)), (ULONG)WWAN_STATUS_SIM_NOT_INSERTED);
    EXPECT_EQ(StatusOf(SetContext(Context{1, 1, "", "kelo", "gsm-secret", 0, 0}, 0xF6)),
              (ULONG)WWAN_STATUS_SIM_NOT_INSERTED);
    // The query was refused before it could create the default context, and the set before it
    // could write its own.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const ProfileQueryCase& c, std::ostream* os) { *os << c.name; }

class GsmProfileQuery : public Traced<GsmProfile>, public ::testing::WithParamInterface<ProfileQueryCase> {};

TEST_P(GsmProfileQuery, ReportsTheDefaultProfileOfTheSubscriber)
{
    const ProfileQueryCase& c = GetParam();
    // Replaces the profile on the running module, and before the mark, so the answer has to come
    // from the single 0x2C request counted below.
    Device().UpdateConfig([&](HcpDeviceConfig& config) { config.profile = c.profile; });
    const size_t mark = Mark();

    std::vector<uint8_t> payload = QueryContexts(0xA1);

    EXPECT_EQ(StatusOf(payload), (ULONG)NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, 0x2C).size(), 1u);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementType, (ULONG)WwanStructContext);
    ASSERT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(payload).ContextListHeader.ElementCount, c.count);
    EXPECT_EQ(payload.size(), sizeof(NDIS_WWAN_PROVISIONED_CONTEXTS) + c.count * sizeof(WWAN_CONTEXT));
    // With no element to report, the header-only size checked above is the whole answer.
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

// Whether a profile is reported depends on its name: "profile1" and an empty name are, and so is
// "310150", the leading digits of the IMSI 310150123456789, while "26201" does not match and gives
// an empty list with success. Auth 3 in a profile is reported as 0, and 150 characters of access
// point come back as WWAN_ACCESSSTRING_LEN - 1.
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
                         std::string(WWAN_ACCESSSTRING_LEN - 1, 'a'), "", "", 0},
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
    // A copy made before the request, because a refused row is compared with it to show that every
    // checked field of the profile is unchanged.
    const HcpProfile before = Device().Status().profile;
    const size_t mark = Mark();

    std::vector<uint8_t> payload = SetContext(c.request, 0xA2, c.providerId);

    EXPECT_EQ(StatusOf(payload), (ULONG)c.status);
    EXPECT_EQ(RequestsSince(mark, sim::hcp::kServiceWds, 0x28).size(), c.stored ? 1u : 0u);
    const HcpProfile after = Device().Status().profile;
    // Both branches are const lvalues of the same type, so the reference binds to an existing
    // profile and makes no copy.
    const HcpProfile& expected = c.stored ? *c.stored : before;
    EXPECT_EQ(after.name, expected.name);
    EXPECT_EQ(after.apn, expected.apn);
    EXPECT_EQ(after.userName, expected.userName);
    EXPECT_EQ(after.password, expected.password);
    EXPECT_EQ(after.authentication, expected.authentication);
    ExpectNeverTraced({"gsm-secret"});
}

// The provider id becomes the profile's name, and empty texts overwrite the old ones instead of
// leaving them. An access string that fills its field reaches the module with all
// WWAN_ACCESSSTRING_LEN characters, whereas the CDMA path returns one less. Auth 3 is refused here
// and sends no request to change the profile.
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
                       Context{1, 1, std::string(WWAN_ACCESSSTRING_LEN, 'a'), "kelo", "gsm-secret", 0, 0},
                       "3101501", NDIS_STATUS_SUCCESS,
                       HcpProfile{"3101501", std::string(WWAN_ACCESSSTRING_LEN, 'a'), "kelo", "gsm-secret", 0}},
        ProfileSetCase{"MsChapV2Refused", Context{1, 1, "kelo.net", "kelo", "gsm-secret", 0, 3}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt},
        ProfileSetCase{"IdTwoRefused", Context{2, 1, "kelo.net", "kelo", "gsm-secret", 0, 0}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt},
        ProfileSetCase{"CompressionRefused", Context{1, 1, "kelo.net", "kelo", "gsm-secret", 1, 0}, "",
                       WWAN_STATUS_INVALID_PARAMETERS, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(GsmProfile, SetThenQueryReportsTheWrittenProfile)
{
    // The provider id matters for the read back: "310150" matches the subscriber's operator,
    // whereas under a name like "26201" the query would report no element.
    ASSERT_EQ(StatusOf(SetContext(Context{1, 1, "fresh.apn", "kelo", "gsm-secret", 0, 1}, 0xA3, "310150")),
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
    // Both messages fail with the same device error, so the different statuses below must come
    // from the operation: 0x2C serves the query and 0x28 the set.
    Device().FailMessage(sim::hcp::kServiceWds, 0x2C, sim::hcp::kErrorInternal);
    Device().FailMessage(sim::hcp::kServiceWds, 0x28, sim::hcp::kErrorInternal);
    std::vector<uint8_t> query = QueryContexts(0xA5);
    EXPECT_EQ(StatusOf(query), (ULONG)WWAN_STATUS_READ_FAILURE);
    EXPECT_EQ(RecordAt<NDIS_WWAN_PROVISIONED_CONTEXTS>(query).ContextListHeader.ElementCount, 0u);
    EXPECT_EQ(StatusOf(SetContext(Context{1, 1, "kelo.net", "kelo", "gsm-secret", 0, 0}, 0xA6)),
              (ULONG)WWAN_STATUS_WRITE_FAILURE);
}

// ---- the password of an answer is wiped before its payload goes back to the pool

struct WipeCase {
    const char* name;
    bool cdma;   // CDMA: the stored context's password; GSM: the module's default profile's
};

// Derives from WwanSetTest directly, since one fixture covers both kinds of module and picks the
// configuration from the case.
class ProvisionedPasswordWipe : public WwanSetTest, public ::testing::WithParamInterface<WipeCase> {
protected:
    void Configure(HcpDeviceConfig& config) override
    {
        // GoogleTest sets the parameter before it constructs the fixture, so it can already be
        // read here during set-up.
        if (GetParam().cdma) {
            CdmaModule(config);
        } else {
            config.profile.userName = "kelo";
            // Must stay equal to the GSM literal in the test below, which searches the freed
            // blocks for that text.
            config.profile.password = "gsm-wipe-secret";
        }
    }
};

TEST_P(ProvisionedPasswordWipe, NoPayloadIsFreedHoldingThePassword)
{
    const std::string password = GetParam().cdma ? "cdma-wipe-secret" : "gsm-wipe-secret";
    // A CDMA module has no such password until one is set; on GSM, Configure has already placed it
    // in the profile.
    if (GetParam().cdma) {
        SetAndWait(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS,
                   SetProvisionedRecord(Context{1, 1, "#777", "kelo", password, 0, 1}), 0xEA);
    }
    const std::vector<uint8_t> wide = Utf16Bytes(password);
    // Watches for the single-byte and the UTF-16 form. The range constructor keeps the zero high
    // bytes, where a C string would end at the first one. The watch starts after the set, so
    // blocks freed earlier are not counted.
    kernel::PoolWatchFreedBytes({password, std::string(wide.begin(), wide.end())});
    std::vector<uint8_t> p = Query(OID_WWAN_PROVISIONED_CONTEXTS, NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS, 0xEB);
    Settle();
    // Read after Settle, so that blocks freed late in the request are included, and before the
    // watch is replaced by an empty one, which keeps frees during teardown out of it.
    std::vector<ULONG> tags = kernel::PoolFreedWithWatchedBytes();
    kernel::PoolWatchFreedBytes({});
    EXPECT_TRUE(Holds(p, wide)) << "the answer does not carry the password, so the watch proves nothing";
    // Reports one failure for each tag and does not stop at the first, so a single run names all
    // the blocks concerned.
    for (ULONG tag : tags) {
        ADD_FAILURE() << "a block of tag '" << kernel::TagText(tag) << "' was freed holding the password";
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, ProvisionedPasswordWipe,
                         ::testing::Values(WipeCase{"Cdma", true}, WipeCase{"Gsm", false}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace kelo::test
