// kelo_tun_rig: a test rig, not a driver feature. It carries the network driver's host side and the simulated
// module's network side to two Linux TUN devices, one in each of two network namespaces that already exist,
// so that the system's own tools (ping, iperf3) run between the namespaces through kelondis's send and
// receive paths and the module's bulk pipes:
//
//   kelohost0 (host namespace) -> miniport send -> USB transport -> bulk-out -> module -> kelonet0 (network
//   namespace), and back: kelonet0 -> module bulk-in -> USB transport -> miniport receive -> kelohost0.
//
//   kelo_tun_rig HOST_NETNS NET_NETNS READY_FILE
//
// The adapter comes up on the module, registers and connects; the TUN devices are made; READY_FILE then holds
// "ADDRESS GATEWAY PREFIX" of the connection for the caller to configure the devices with. Packets are carried
// until SIGINT or SIGTERM; then the adapter halts, the driver unloads and the counts are printed. Real time.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "mp_adapter.h"
#include "host_packets.h"
#include "kelo/kernel_host.h"
#include "kelo/ndis_host.h"
#include "mp_adapter.h"
#include "ndis_scene.h"
#include "tun_device.h"

namespace {

constexpr size_t kMaxPacket = 1500;           // the TUN devices' MTU: one IP packet per bulk transfer
constexpr int kSendsInFlight = 256;           // lists handed to the miniport and not yet completed
constexpr size_t kModuleQueueLimit = 1 << 20; // bytes waiting on the module's bulk-in pipe; more are dropped

// A namespace name as `ip netns` makes them: it becomes part of a path, so only these characters.
bool PlainName(const char* name)
{
    size_t n = std::strlen(name);
    if (n == 0 || n > 64) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string Dotted(ULONG networkOrder)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", networkOrder & 0xFF, (networkOrder >> 8) & 0xFF,
                  (networkOrder >> 16) & 0xFF, networkOrder >> 24);
    return text;
}

int PrefixLength(ULONG mask)
{
    int n = 0;
    for (; mask != 0; mask &= mask - 1) {
        n++;
    }
    return n;
}

// What the rig carried, for the closing report.
struct Counts {
    std::atomic<uint64_t> toModule{0}, toModuleBytes{0}, toHost{0}, toHostBytes{0}, dropped{0}, failedSends{0};
};

// The host side: packets the host namespace sends become send lists of the miniport; every list comes back
// through the send-complete sink, which frees it.
class HostSide {
public:
    HostSide(Counts& counts, const std::atomic<bool>& stop) : counts_(counts), stop_(stop) {}
    void Bind(kelo::ndis::AdapterId id) { id_ = id; }

    void Completed(PNET_BUFFER_LIST list, NDIS_STATUS status)
    {
        if (status != NDIS_STATUS_SUCCESS) {
            counts_.failedSends++;
        }
        delete HostPacket::FromList(list);
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_--;
        changed_.notify_all();
    }

    void Send(const uint8_t* data, size_t length)
    {
        {
            // A miniport that stops giving lists back must not hold the rig at its end.
            std::unique_lock<std::mutex> lock(mutex_);
            while (inFlight_ >= kSendsInFlight) {
                if (stop_.load()) {
                    counts_.dropped++;
                    return;
                }
                changed_.wait_for(lock, std::chrono::milliseconds(100));
            }
            inFlight_++;
        }
        HostPacket* packet = new HostPacket(data, length);
        counts_.toModule++;
        counts_.toModuleBytes += length;
        kelo::ndis::SendNetBufferLists(id_, packet->List());
    }

    // Waits (bounded) until the miniport has given every list back.
    bool Drained()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inFlight_ == 0; });
    }

private:
    kelo::ndis::AdapterId id_ = 0;
    Counts& counts_;
    const std::atomic<bool>& stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int inFlight_ = 0;
};

// Reads packets from `fd` until `stop`, handing each to `carry`.
template <class Carry>
void Pump(int fd, const std::atomic<bool>& stop, Carry carry)
{
    static thread_local uint8_t buffer[65536];
    while (!stop.load()) {
        size_t n = ReadPacket(fd, buffer, sizeof(buffer));
        if (n > 0) {
            carry(buffer, n);
        }
    }
}

void WriteReady(const char* path, PMP_ADAPTER adapter)
{
    std::string temporary = std::string(path) + ".part";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr) {
        std::perror("rig: ready file");
        return;
    }
    std::fprintf(f, "%s %s %d\n", Dotted(adapter->Ipv4Address).c_str(), Dotted(adapter->Ipv4Gateway).c_str(),
                 PrefixLength(adapter->Ipv4Mask));
    std::fclose(f);
    std::rename(temporary.c_str(), path);
}

int Carry(const char* hostNetns, const char* netNetns, const char* readyPath)
{
    using namespace kelo;
    const int hostTun = OpenTunIn(hostNetns, "kelohost0");
    const int netTun = OpenTunIn(netNetns, "kelonet0");
    if (hostTun < 0 || netTun < 0) {
        std::fprintf(stderr, "rig: cannot make the TUN devices in %s and %s: %s\n", hostNetns, netNetns,
                     std::strerror(errno));
        CloseTun(hostTun);
        CloseTun(netTun);
        return 1;
    }

    ndis::Reset();
    KeloDemoModule plugged(u"USB\\VID_2A1C&PID_0101&MI_00\\RIG", u"{5B33AC9D-1732-46D8-8861-317E1421B2A0}");
    sim::NetworkFunction& function = plugged.function;

    // What the driver's threads call back into lives until the adapter is halted.
    Counts counts;
    std::atomic<bool> stop{false};
    HostSide host(counts, stop);
    int result = 1;
    PDRIVER_OBJECT driver = nullptr;
    ndis::AdapterId id = 0;
    if (!NT_SUCCESS(kernel::LoadDriver(u"kelondis", DriverEntry, &driver))) {
        std::fprintf(stderr, "rig: the network driver did not load\n");
    } else if (ndis::InitializeAdapter(plugged.pdo, &id, 0x0006000000000001ull) != NDIS_STATUS_SUCCESS) {
        std::fprintf(stderr, "rig: the adapter did not initialise\n");
    } else {
        PMP_ADAPTER adapter = (PMP_ADAPTER)ndis::AdapterContext(id);
        if (!KeloDemoConnect(stdout, id, adapter, plugged.hcp)) {
            std::fprintf(stderr, "rig: no connection\n");
        } else {
            host.Bind(id);
            ndis::RecordReceiveData(false);
            ndis::SetSendCompleteSink(id, [&](PNET_BUFFER_LIST l, NDIS_STATUS s) { host.Completed(l, s); });
            ndis::SetReceiveSink(id, [&](const uint8_t* d, size_t n) {
                counts.toHost++;
                counts.toHostBytes += n;
                if (!WritePacket(hostTun, d, n)) {
                    counts.dropped++;
                }
            });
            function.SetNetworkSide([&](const uint8_t* d, size_t n) {
                if (!WritePacket(netTun, d, n)) {
                    counts.dropped++;
                }
            });
            std::thread fromHost([&] {
                Pump(hostTun, stop, [&](const uint8_t* d, size_t n) {
                    if (n > kMaxPacket) {
                        counts.dropped++;
                        return;
                    }
                    host.Send(d, n);
                });
            });
            std::thread fromNetwork([&] {
                Pump(netTun, stop, [&](const uint8_t* d, size_t n) {
                    if (n > kMaxPacket || function.BulkInQueued() > kModuleQueueLimit) {
                        counts.dropped++;
                        return;
                    }
                    function.PushBulkIn(sim::Bytes(d, d + n));
                });
            });
            WriteReady(readyPath, adapter);
            std::printf("rig: carrying kelohost0 (%s, %s) <-> kelonet0 (%s, %s) through the adapter %s\n", hostNetns,
                        Dotted(adapter->Ipv4Address).c_str(), netNetns, Dotted(adapter->Ipv4Gateway).c_str(),
                        adapter->Name);
            std::fflush(stdout);

            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            int signal = 0;
            sigwait(&signals, &signal);

            stop = true;
            fromHost.join();
            fromNetwork.join();
            const bool drained = host.Drained();
            function.SetNetworkSide({});
            ndis::SetReceiveSink(id, {});
            std::printf("rig: carried %llu packets (%llu bytes) to the module and %llu (%llu bytes) to the host; "
                        "%llu dropped, %llu sends failed%s\n",
                        (unsigned long long)counts.toModule, (unsigned long long)counts.toModuleBytes,
                        (unsigned long long)counts.toHost, (unsigned long long)counts.toHostBytes,
                        (unsigned long long)counts.dropped, (unsigned long long)counts.failedSends,
                        drained ? "" : "; sends still with the miniport");
            std::printf("rig: the adapter counted %llu frames sent, %llu send errors, %llu frames received, "
                        "%llu receive errors, %llu receives dropped\n",
                        (unsigned long long)adapter->FramesSent, (unsigned long long)adapter->SendErrors,
                        (unsigned long long)adapter->FramesReceived, (unsigned long long)adapter->ReceiveErrors,
                        (unsigned long long)adapter->ReceivesDropped);
            result = drained ? 0 : 1;
        }
        ndis::HaltAdapter(id);
        ndis::SetSendCompleteSink(id, {});
    }
    if (driver != nullptr) {
        kernel::UnloadReport report = kernel::UnloadDriver(driver);
        std::printf("rig: adapter halted, driver unloaded, %s\n",
                    report.clean() ? "nothing left allocated" : report.text().c_str());
        result = report.clean() ? result : 1;
    }
    CloseTun(hostTun);
    CloseTun(netTun);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || !PlainName(argv[1]) || !PlainName(argv[2])) {
        std::fprintf(stderr, "usage: kelo_tun_rig HOST_NETNS NET_NETNS READY_FILE (namespace names: letters, "
                             "digits, '-' and '_')\n");
        return 2;
    }
    // Every thread started from here on leaves SIGINT and SIGTERM to the main thread's sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    kelo::kernel::Reset();
    return Carry(argv[1], argv[2], argv[3]);
}
