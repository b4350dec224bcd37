// The serial driver's IRQL contracts as the stand-in's verifier reports them: an entry called above the level
// it allows is reported by the entry's own check (PAGED_CODE or an IRQL assertion) before anything it calls
// could be; only the caller's own call (IoCallDriver above DISPATCH_LEVEL) is reported ahead of it.
#include <string>
#include <vector>

#include "serial_fixture.h"

namespace kelo::serial_test {
namespace {

constexpr KIRQL kDeviceIrql = 5; // a device interrupt's level, above DISPATCH_LEVEL

NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class SerialIrqlTest;

struct IrqlCase {
    const char* name;
    KIRQL irql;
    void (SerialIrqlTest::*call)(KIRQL irql);
    size_t callerReports; // reports of the caller's own call, made before the entry runs
    const char* check;    // what the entry's report says
    const char* file;     // the driver's file whose check reports
};

void PrintTo(const IrqlCase& c, std::ostream* os) { *os << c.name; }

class SerialIrqlTest : public SerialTest, public ::testing::WithParamInterface<IrqlCase> {
public:
    // AddDevice of a new port's PDO, as a PnP manager that calls it at `irql` would.
    void AddDeviceAt(KIRQL irql)
    {
        k::PdoSpec spec;
        spec.className = u"Ports";
        spec.instanceId = u"USB\\VID_1234&PID_5678&MI_09\\0001";
        PDEVICE_OBJECT pdo = bus_.AddFunction(&module_->AddSerial(LayoutFor(portType_)), spec);
        k::RegSetString(k::DeviceKeyPath(pdo), u"PortName", u"COM9");
        KIRQL old;
        KeRaiseIrql(irql, &old);
        k::AddDevice(driver_, pdo);
        KeLowerIrql(old);
        pdos_.push_back(pdo);
    }

    // A request of `major`/`minor` sent to the top of a started port's stack at `irql`, kept once completed.
    void SendAt(KIRQL irql, UCHAR major, UCHAR minor)
    {
        file_ = Open(u"\\\\.\\COM5");
        ASSERT_NE(file_, nullptr) << "COM5 did not open";
        PDEVICE_OBJECT target = file_->TargetDevice();
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        next->FileObject = file_->FileObject();
        IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
        KIRQL old;
        KeRaiseIrql(irql, &old);
        IoCallDriver(target, irp);
        KeLowerIrql(old);
        // A read waits for data: cancel it so it is given back before the port goes.
        IoCancelIrp(irp);
        ASSERT_TRUE(Eventually([&] { return KeReadStateEvent(&done) != 0; }))
            << "the request sent at IRQL " << int(irql) << " was not completed after its cancel";
        IoFreeIrp(irp);
        file_.reset();
    }
    void PnpAt(KIRQL irql) { SendAt(irql, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES); }
    void ReadAt(KIRQL irql) { SendAt(irql, IRP_MJ_READ, 0); }

    // The IRQL rule reports made while `c` runs.
    std::vector<k::Violation> IrqlReports(const IrqlCase& c)
    {
        return k::ViolationsDuring(k::Check::IrqlRule, [&] { (this->*c.call)(c.irql); });
    }

    std::unique_ptr<k::DeviceFile> file_;
};

TEST_P(SerialIrqlTest, AnEntryAboveItsLevelIsReportedByItsOwnCheckFirst)
{
    const IrqlCase& c = GetParam();
    Plug(u"COM5");
    std::vector<k::Violation> reports = IrqlReports(c);
    ASSERT_GT(reports.size(), c.callerReports) << c.name << " above its level was not reported by the driver";
    const std::string& entry = reports[c.callerReports].message;
    EXPECT_NE(entry.find(c.check), std::string::npos) << "the entry's report: " << entry;
    EXPECT_NE(entry.find(c.file), std::string::npos) << "the entry's report: " << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SerialIrqlTest,
    ::testing::Values(
        IrqlCase{"AddDevice", DISPATCH_LEVEL, &SerialIrqlTest::AddDeviceAt, 0, "PAGED_CODE() at IRQL 2",
                 "serial/adddevice.cpp"},
        IrqlCase{"PnpRequest", kDeviceIrql, &SerialIrqlTest::PnpAt, 1, "IRQL 5 where at most 2",
                 "serial/dispatch.cpp"},
        IrqlCase{"PnpRequestAtDispatch", DISPATCH_LEVEL, &SerialIrqlTest::PnpAt, 0, "PAGED_CODE() at IRQL 2",
                 "serial/dispatch.cpp"},
        IrqlCase{"ReadRequest", kDeviceIrql, &SerialIrqlTest::ReadAt, 1, "IRQL 5 where at most 2",
                 "serial/read.cpp"}),
    [](const ::testing::TestParamInfo<IrqlCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace kelo::serial_test
