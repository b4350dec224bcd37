// Fixture of the control-device tests that hold a send in flight, which only the fake transport can do (the real
// transport's control transfer is synchronous): one adapter brought up against its module with the filter
// in its stack, and the user-mode side of the control device as the kernel stand-in's client opens and drives it
// (as the local-service account, which the control device's descriptor admits).
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "control_client.h"
#include "flt.h"
#include "kelo/kernel_client.h"
#include "kelo/kernel_named.h"
#include "kelo/sim/hcp_codec.h"
#include "miniport_fixture.h"
#include "mpioc.h"

namespace kelo::test {
namespace fake {

class ControlFakeTransportTest : public MiniportTest, protected ControlClient {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(kernel::LoadDriver(u"kelofilter", FltDriverEntry, &filter_), STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = NewPdo(1);
        ASSERT_EQ(kernel::AddDevice(filter_, pdo), STATUS_SUCCESS);
        filterDevice_ = pdo->AttachedDevice;
        fake_transport::SetForwardTarget(filterDevice_);
        ASSERT_EQ(Initialize(pdo, &id_), NDIS_STATUS_SUCCESS);
        adapter_ = (PMP_ADAPTER)ndis::AdapterContext(id_);
        ASSERT_NE(adapter_, nullptr);
        Settle();
    }

    void TearDown() override
    {
        Settle();
        for (ndis::AdapterId id : ndis::Adapters()) {
            ndis::HaltAdapter(id);
        }
        for (PDEVICE_OBJECT pdo : pdos_) {
            kernel::RemoveDevice(pdo);
        }
        pdos_.clear();
        UnloadDriver();
        if (filter_ != nullptr) {
            kernel::UnloadDriver(filter_);
        }
        MiniportTest::TearDown();
    }

    // Control devices the filter has now.
    size_t ControlDevices() const
    {
        size_t n = 0;
        for (PDEVICE_OBJECT d = filter_ != nullptr ? filter_->DeviceObject : nullptr; d != nullptr; d = d->NextDevice) {
            n += ((PFLT_CONTROL_DEVICE_EXTENSION)d->DeviceExtension)->Kind == FLT_KIND_CONTROL;
        }
        return n;
    }

    sim::HcpDevice& Device() { return Module(adapter_); }
    PDEVICE_OBJECT TransportDevice() { return adapter_->TransportDevice; }

    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDRIVER_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT filterDevice_ = nullptr;
};

} // namespace fake
} // namespace kelo::test
