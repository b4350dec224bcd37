// The connection of the fake transport to the module's HCP device (fake_transport_hcp.h).
#include "fake_transport_hcp.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace kelo::fake_transport {
namespace {

struct Link {
    PDEVICE_OBJECT device = nullptr;
    kelo::sim::HcpDevice* hcp = nullptr;
    std::mutex pumpMutex;           // one pump at a time keeps the device's order
    std::deque<Frame> backlog;      // taken from the device, not yet delivered
};

std::mutex gLinksMutex;
std::map<PDEVICE_OBJECT, std::shared_ptr<Link>> gLinks;

std::shared_ptr<Link> Find(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(gLinksMutex);
    auto it = gLinks.find(device);
    return it != gLinks.end() ? it->second : nullptr;
}

// Moves available frames into queued control reads, oldest first, while both are there.
void Pump(const std::shared_ptr<Link>& link)
{
    std::lock_guard<std::mutex> lock(link->pumpMutex);
    for (;;) {
        if (link->backlog.empty()) {
            Frame frame(HVUSB_MAX_CONTROL_RESPONSE);
            size_t length = link->hcp->TakeResponse(frame.data(), frame.size());
            if (length == 0) {
                return;
            }
            frame.resize(length);
            link->backlog.push_back(std::move(frame));
        }
        if (PendingControlReads(link->device) == 0 || !DeliverResponse(link->device, link->backlog.front())) {
            return;
        }
        link->backlog.pop_front();
    }
}

} // namespace

void ConnectHcpDevice(PDEVICE_OBJECT device, kelo::sim::HcpDevice* hcp)
{
    auto link = std::make_shared<Link>();
    link->device = device;
    link->hcp = hcp;
    {
        std::lock_guard<std::mutex> lock(gLinksMutex);
        gLinks[device] = link;
    }
    std::weak_ptr<Link> weak = link;
    hcp->SetResponseAvailableSink([weak] {
        if (auto l = weak.lock()) {
            Pump(l);
        }
    });
    SetControlReadQueued(device, [weak] {
        if (auto l = weak.lock()) {
            Pump(l);
        }
    });
    // No pump here: the caller may hold the transport's lock, and the device has nothing to say yet.
    SetResponder(device, [hcp](PDEVICE_OBJECT, const Frame& frame) { hcp->OnEncapsulatedCommand(frame.data(), frame.size()); });
}

void DisconnectHcpDevice(PDEVICE_OBJECT device)
{
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(gLinksMutex);
        auto it = gLinks.find(device);
        if (it == gLinks.end()) {
            return;
        }
        link = it->second;
        gLinks.erase(it);
    }
    SetResponder(device, {});
    SetControlReadQueued(device, {});
    link->hcp->SetResponseAvailableSink({});
}

size_t WaitingResponses(PDEVICE_OBJECT device)
{
    std::shared_ptr<Link> link = Find(device);
    if (link == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(link->pumpMutex);
    return link->backlog.size() + link->hcp->AvailableResponses();
}

} // namespace kelo::fake_transport
