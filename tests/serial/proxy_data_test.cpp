// Reads and writes that come down the PnP stack arrive on the port's proxy (the device attached to the
// PDO), not on the named port device: the driver finds the port the proxy serves and serves them there.
#include "datapath_fixture.h"

namespace kelo::serial_test {
namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class ProxyDataTest : public DataPathTest {
protected:
    // Sends a read or write of Buffer's bytes, on the client's file, to the top of the PDO's stack and waits
    // (bounded) for it; *Information receives the bytes it moved.
    NTSTATUS SendToProxy(UCHAR major, std::vector<uint8_t>* buffer, ULONG_PTR* information)
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo_);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        KEVENT done;
        LARGE_INTEGER limit;

        EXPECT_NE(top, k::FindDevice(u"\\Device\\HVUSB_COM5_1")) << "the PDO's stack ends in the named device";
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->AssociatedIrp.SystemBuffer = buffer->data();
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->FileObject = file_->FileObject();
        if (major == IRP_MJ_READ) {
            next->Parameters.Read.Length = static_cast<ULONG>(buffer->size());
        } else {
            next->Parameters.Write.Length = static_cast<ULONG>(buffer->size());
        }
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        limit.QuadPart = -20LL * 10000000;
        NTSTATUS status = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit);
        ObDereferenceObject(top);
        if (status != STATUS_SUCCESS) {
            ADD_FAILURE() << "the request sent to the proxy did not complete in 20 s";
            return STATUS_IO_TIMEOUT;           // the IRP is left to the driver
        }
        status = irp->IoStatus.Status;
        *information = irp->IoStatus.Information;
        IoFreeIrp(irp);
        return status;
    }
};

TEST_F(ProxyDataTest, AReadOnTheProxyTakesThePortsInput)
{
    OpenPort();
    Device()->PushBulkIn(Pattern(0, 8));
    ASSERT_TRUE(Eventually([&] { return Stats().ReceivedCount == 8; })) << "the port did not receive the bytes";

    std::vector<uint8_t> buffer(8);
    ULONG_PTR read = 0;
    EXPECT_EQ(STATUS_SUCCESS, SendToProxy(IRP_MJ_READ, &buffer, &read));
    ASSERT_EQ(8u, read);
    EXPECT_TRUE(buffer == Pattern(0, 8));
}

TEST_F(ProxyDataTest, AWriteOnTheProxyIsSentByThePort)
{
    OpenPort();
    Device()->SetEcho(true);

    std::vector<uint8_t> data = Pattern(3, 6);
    ULONG_PTR written = 0;
    EXPECT_EQ(STATUS_SUCCESS, SendToProxy(IRP_MJ_WRITE, &data, &written));
    EXPECT_EQ(6u, written);
    std::vector<uint8_t> echoed;
    EXPECT_EQ(STATUS_SUCCESS, file_->Read(&echoed, 6)) << "the device did not send the written bytes back";
    EXPECT_TRUE(echoed == Pattern(3, 6));
}

} // namespace
} // namespace kelo::serial_test
