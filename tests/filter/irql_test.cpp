// The filter's IRQL contracts as the stand-in's verifier reports them: an entry called above the level it
// allows is reported by the entry's own check (PAGED_CODE or an IRQL assertion) before anything it calls
// could be; only the caller's own call (IoCallDriver above DISPATCH_LEVEL) is reported ahead of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_fixture.h"

namespace kelo::test {
namespace {

constexpr KIRQL kDeviceIrql = 5; // a device interrupt's level, above DISPATCH_LEVEL

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

class FilterIrqlTest;

struct IrqlCase {
    const char* name;
    KIRQL irql;
    void (FilterIrqlTest::*call)(KIRQL irql);
    size_t callerReports; // reports of the caller's own call, made before the entry runs
    const char* check;    // what the entry's report says
    const char* file;     // the filter's file whose check reports
};

void PrintTo(const IrqlCase& c, std::ostream* os) { *os << c.name; }

class FilterIrqlTest : public FilterTest, public ::testing::WithParamInterface<IrqlCase> {
public:
    // AddDevice of a second PDO, as a PnP manager that calls it at `irql` would.
    void AddDeviceAt(KIRQL irql)
    {
        kernel::PdoSpec spec;
        spec.instanceId = u"USB\\VID_1234&PID_5678\\0002";
        PDEVICE_OBJECT pdo = kernel::CreatePdo(spec);
        KIRQL old;
        KeRaiseIrql(irql, &old);
        kernel::AddDevice(driver_, pdo);
        KeLowerIrql(old);
        kernel::RemoveDevice(pdo);
    }

    // A request of `major`/`minor` sent to the filter device at `irql`, completed by the PDO.
    void SendAt(KIRQL irql, UCHAR major, UCHAR minor)
    {
        PIRP irp = IoAllocateIrp(filter_->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
        KIRQL old;
        KeRaiseIrql(irql, &old);
        IoCallDriver(filter_, irp);
        KeLowerIrql(old);
        IoFreeIrp(irp);
    }
    void PnpAt(KIRQL irql) { SendAt(irql, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES); }
    void InternalControlAt(KIRQL irql) { SendAt(irql, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0); }
    void PowerAt(KIRQL irql) { SendAt(irql, IRP_MJ_POWER, IRP_MN_QUERY_POWER); }

    // The IRQL rule reports made while `c` runs.
    std::vector<kernel::Violation> IrqlReports(const IrqlCase& c)
    {
        return kernel::ViolationsDuring(kernel::Check::IrqlRule, [&] { (this->*c.call)(c.irql); });
    }
};

TEST_P(FilterIrqlTest, AnEntryAboveItsLevelIsReportedByItsOwnCheckFirst)
{
    const IrqlCase& c = GetParam();
    std::vector<kernel::Violation> reports = IrqlReports(c);
    ASSERT_GT(reports.size(), c.callerReports) << c.name << " above its level was not reported by the filter";
    const std::string& entry = reports[c.callerReports].message;
    EXPECT_NE(entry.find(c.check), std::string::npos) << "the entry's report: " << entry;
    EXPECT_NE(entry.find(c.file), std::string::npos) << "the entry's report: " << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, FilterIrqlTest,
    ::testing::Values(
        IrqlCase{"AddDevice", DISPATCH_LEVEL, &FilterIrqlTest::AddDeviceAt, 0, "PAGED_CODE() at IRQL 2",
                 "filter/driver.cpp"},
        IrqlCase{"PnpRequest", DISPATCH_LEVEL, &FilterIrqlTest::PnpAt, 0, "PAGED_CODE() at IRQL 2",
                 "filter/passthrough.cpp"},
        IrqlCase{"PassedDownRequest", kDeviceIrql, &FilterIrqlTest::InternalControlAt, 1, "IRQL 5 where at most 2",
                 "filter/passthrough.cpp"},
        IrqlCase{"PowerRequest", kDeviceIrql, &FilterIrqlTest::PowerAt, 1, "IRQL 5 where at most 2",
                 "filter/passthrough.cpp"}),
    [](const ::testing::TestParamInfo<IrqlCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::test
