// The stand-in's secure devices (SDDL read into admitted identities, restricted tokens), named notification
// events and the process a request comes from.
#include "fixture.h"

#include "kelo/kernel_named.h"
#include "kelo/kernel_secure.h"

namespace {

using kelo::kernel::Identity;

struct SddlCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of characters
    // googletest accepts there, such as letters and digits.
    const char* name;
    std::u16string sddl;
    bool valid;
    // Compared only when valid is true; for refused texts it is left empty and ignored.
    std::vector<Identity> admitted;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of its raw bytes.
void PrintTo(const SddlCase& c, std::ostream* os) { *os << c.name; }

class SddlTest : public KernelTest, public ::testing::WithParamInterface<SddlCase> {};

TEST_P(SddlTest, ReadsTheAdmittedIdentities)
{
    std::vector<Identity> admitted;
    EXPECT_EQ(kelo::kernel::detail::ParseSddl(GetParam().sddl, &admitted), GetParam().valid);
    if (GetParam().valid) {
        // Vector equality also checks order and duplicates, so the expected lists must follow the
        // order in which the parser adds identities.
        EXPECT_EQ(admitted, GetParam().admitted);
    }
}

// WD stands for everyone yet yields four identities without RestrictedCode, which is admitted only
// through an explicit RC entry. Each refused text departs from an accepted form in one point: no P
// flag, a deny entry, an empty rights field, an unknown SID or a missing closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Texts, SddlTest,
    ::testing::Values(
        SddlCase{"SystemAndAdministrators", u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)", true,
                 {Identity::System, Identity::Administrators}},
        SddlCase{"LocalServiceAndRestricted", u"D:P(A;;GRGWGX;;;LS)(A;;GRGWGX;;;RC)", true,
                 {Identity::LocalService, Identity::RestrictedCode}},
        SddlCase{"EveryoneAdmitsUsers", u"D:P(A;;GR;;;WD)", true,
                 {Identity::System, Identity::Administrators, Identity::LocalService, Identity::User}},
        SddlCase{"NoProtectedDacl", u"D:(A;;GA;;;SY)", false, {}},
        SddlCase{"DenyEntry", u"D:P(D;;GA;;;SY)", false, {}},
        SddlCase{"NoRights", u"D:P(A;;;;;SY)", false, {}},
        SddlCase{"UnknownSid", u"D:P(A;;GA;;;XX)", false, {}},
        SddlCase{"Unclosed", u"D:P(A;;GA;;;SY", false, {}}),
    [](const ::testing::TestParamInfo<SddlCase>& p) { return std::string(p.param.name); });

class SecureDeviceTest : public KernelTest {};

TEST_F(SecureDeviceTest, KeepsItsDescriptorAndRefusesAnUnreadableOne)
{
    PDRIVER_OBJECT driver = nullptr;
    // The entry routine only returns success; the driver is loaded because creating a device needs
    // a driver object.
    ASSERT_EQ(kelo::kernel::LoadDriver(u"securetest", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; },
                                       &driver),
              STATUS_SUCCESS);
    UNICODE_STRING name, sddl, bad;
    RtlInitUnicodeString(&name, u"\\Device\\SecureTest");
    RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)");
    // Names an owner and a group but has no D: part, so there is no access list to read.
    RtlInitUnicodeString(&bad, u"O:BAG:SY");
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &bad, nullptr, &device),
              STATUS_INVALID_PARAMETER);
    // The refused creation must not leave the name taken, since the next call creates a device
    // under that same name.
    EXPECT_FALSE(kelo::kernel::DeviceExists(u"\\Device\\SecureTest"));
    ASSERT_EQ(IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &device),
              STATUS_SUCCESS);
    EXPECT_EQ(kelo::kernel::DeviceSddl(device), std::optional<std::u16string>(u"D:P(A;;GA;;;SY)"));
    // The device is deleted before its driver is unloaded, because it belongs to that driver
    // object.
    IoDeleteDevice(device);
    EXPECT_TRUE(kelo::kernel::UnloadDriver(driver).clean());
}

class NamedEventTest : public KernelTest {};

TEST_F(NamedEventTest, ASecondCreateOpensTheSameEventAndTheLastHandleTakesTheName)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\Shared");
    HANDLE first = nullptr, second = nullptr;
    PKEVENT a = IoCreateNotificationEvent(&name, &first);
    PKEVENT b = IoCreateNotificationEvent(&name, &second);
    ASSERT_NE(a, nullptr);
    // Both creates give the same event object but separate handles, and each handle has to be
    // closed.
    EXPECT_EQ(a, b);
    EXPECT_NE(first, second);
    KeSetEvent(a, IO_NO_INCREMENT, FALSE);
    // The lookup ignores case: SHARED finds the event created as Shared. The result has three
    // outcomes: nullopt for no such name, otherwise whether the event is signalled.
    EXPECT_EQ(kelo::kernel::NamedEventSignalled(u"\\BaseNamedObjects\\SHARED"), std::optional<bool>(true));
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    // One handle is still open, so the name must survive the first close. It disappears with the
    // second.
    EXPECT_TRUE(kelo::kernel::NamedEventSignalled(u"\\BaseNamedObjects\\Shared").has_value());
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(kelo::kernel::NamedEventSignalled(u"\\BaseNamedObjects\\Shared"), std::nullopt);
}

TEST_F(NamedEventTest, KernelRequestsComeFromTheSystemProcess)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    // This IRP is built by hand and never sent, so the mode is set here to mark it as a kernel
    // request.
    irp->RequestorMode = KernelMode;
    EXPECT_EQ(IoGetRequestorProcessId(irp), KELO_SYSTEM_PROCESS_ID);
    IoFreeIrp(irp);
}

} // namespace
