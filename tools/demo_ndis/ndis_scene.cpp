// The network driver's scene of the demonstration program: the driver registers with NDIS, one adapter
// comes up against the fake USB transport, HCP frames travel within the send-credit limit, and the adapter
// halts and the driver unloads with nothing left behind.
#include "ndis_scene.h"

#include <chrono>
#include <thread>

#include "doubles.h"
#include "fake_transport.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "mp_adapter.h"

namespace {

template <class Done>
bool WaitFor(Done done)
{
    for (int i = 0; i < 2000; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

std::vector<uint8_t> AnswerTo(const std::vector<uint8_t>& request)
{
    std::vector<uint8_t> answer = {0x01, 19, 0, 0x80, request[4], request[5], HCP_SVC_KIND_RESPONSE, request[7],
                                   request[8], request[9], request[10], 7, 0, 0x02, 4, 0, 0, 0, 0, 0};
    return answer;
}

const char* MediumName(NDIS_MEDIUM medium) { return medium == NdisMediumWirelessWan ? "wireless WAN" : "802.3"; }

} // namespace

void KeloDemoNetworkScene(FILE* out)
{
    using namespace kelo;
    ndis::Reset();
    fake_transport::Reset();
    KeloDoublesReset();

    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = kernel::LoadDriver(u"kelondis", DriverEntry, &driver);
    if (!NT_SUCCESS(status)) {
        std::fprintf(out, "network driver: could not load (0x%08X)\n", (unsigned)status);
        return;
    }
    auto miniport = ndis::Miniport();
    std::fprintf(out, "network driver: loaded, registered with NDIS %u.%u (record revision %u, %u bytes)\n",
                 miniport->characteristics.MajorNdisVersion, miniport->characteristics.MinorNdisVersion,
                 miniport->characteristics.Header.Revision, miniport->characteristics.Header.Size);

    PDEVICE_OBJECT pdo = ndis::CreateAdapterPdo(u"USB\\VID_1234&PID_5678&MI_00\\DEMO");
    kernel::RegSetString(kernel::DriverKeyPath(pdo), u"NetCfgInstanceId", u"{5B33AC9D-1732-46D8-8861-317E1421B29E}");
    ndis::AdapterId id = 0;
    status = ndis::InitializeAdapter(pdo, &id);
    if (status != NDIS_STATUS_SUCCESS) {
        std::fprintf(out, "network adapter: initialisation failed (0x%08X)\n", (unsigned)status);
        kernel::UnloadDriver(driver);
        kernel::RemoveDevice(pdo);
        return;
    }
    PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
    const UCHAR* mac = adapter->PermanentAddress;
    std::fprintf(out, "adapter %s: initialised, MAC %02X-%02X-%02X-%02X-%02X-%02X, HCP instance slots %u and %u\n",
                 adapter->Name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], adapter->HcpInstanceId,
                 adapter->SecondInstanceSlot);
    std::fprintf(out, "adapter %s: settings: %u receive items, %u request slots, %u control reads of %u bytes\n",
                 adapter->Name, adapter->MPMaxDataReceives, adapter->MPMaxCtrlSends, adapter->MPMaxCtrlReceives,
                 adapter->MPCtrlReceiveSize + 8);
    auto general = ndis::GeneralAttributes(id);
    if (general) {
        std::fprintf(out, "adapter %s: presents the %s medium, interface type %u\n", adapter->Name,
                     MediumName(general->MediaType), general->IfType);
    }
    PDEVICE_OBJECT transport = adapter->TransportDevice;
    WaitFor([&] { return fake_transport::PendingControlReads(transport) == adapter->MPMaxCtrlReceives; });
    std::fprintf(out, "adapter %s: worker thread keeps %zu control reads posted at the USB transport\n", adapter->Name,
                 fake_transport::PendingControlReads(transport));
    for (const ndis::Indication& indication : ndis::Indications(id)) {
        if (indication.code == NDIS_STATUS_LINK_STATE) {
            std::fprintf(out, "adapter %s: link state indicated: media disconnected\n", adapter->Name);
        }
    }

    for (int i = 0; i < 5; i++) {
        HCP_SendRequest(adapter, nullptr, HCP_SVC_NAS, HCP_NAS_GET_SIGNAL_STRENGTH, nullptr, 1);
    }
    WaitFor([&] { return fake_transport::SentFrames(transport).size() == 3; });
    std::fprintf(out, "adapter %s: 5 HCP requests queued, %zu sent (at most 3 unanswered)\n", adapter->Name,
                 fake_transport::SentFrames(transport).size());
    for (size_t answered = 0; answered < 5; answered++) {
        WaitFor([&] { return fake_transport::SentFrames(transport).size() > answered; });
        auto sent = fake_transport::SentFrames(transport);
        if (sent.size() <= answered) {
            break;
        }
        fake_transport::DeliverResponse(transport, AnswerTo(sent[answered]));
    }
    WaitFor([&] { return ReadAcquire(&gKeloDoubles.RoutedCount) == 5; });
    std::fprintf(out, "adapter %s: the device answered; %ld responses routed on the worker, %zu requests sent\n",
                 adapter->Name, (long)ReadAcquire(&gKeloDoubles.RoutedCount), fake_transport::SentFrames(transport).size());

    ndis::HaltAdapter(id);
    std::fprintf(out, "network adapter: halted (threads stopped, timers cancelled, transport closed and removed)\n");
    kernel::UnloadReport report = kernel::UnloadDriver(driver);
    kernel::RemoveDevice(pdo);
    std::fprintf(out, "network driver: unloaded, %s\n", report.clean() ? "nothing left allocated" : report.text().c_str());
}
