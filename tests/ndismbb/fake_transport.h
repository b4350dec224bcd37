// Test-side control of the fake USB transport (fake_transport.cpp): an internal device that keeps the
// transport's promises (every request completed exactly once, control sends, control reads and data reads
// completed in arrival order, responses of at most 4,096 bytes) and lets a test play the device.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hvusb_transport.h"

namespace kelo::fake_transport {

using Frame = std::vector<uint8_t>;

// Forgets every device record and setting (devices must have been deleted).
void Reset();
// The next HVUSB_CreateDevice fails (returns null with nothing allocated).
void FailNextCreate();
// Called with every device created (under the transport's lock: set up the device, call nothing back).
void SetCreateHook(std::function<void(PDEVICE_OBJECT)> hook);

std::vector<PDEVICE_OBJECT> Devices();
PDEVICE_OBJECT LastDevice();

// Device state: not started makes every request fail with STATUS_DELETE_PENDING.
void SetStarted(PDEVICE_OBJECT device, bool started);
// The transport reports the device gone (HVUSB_IsDeviceGone).
void SetDeviceGone(PDEVICE_OBJECT device, bool gone);
// Control sends complete with this status (default STATUS_SUCCESS).
void SetSendStatus(PDEVICE_OBJECT device, NTSTATUS status);
// Held sends stay pending until CompleteHeldSends; later sends queue behind them.
void HoldSends(PDEVICE_OBJECT device, bool hold);
size_t HeldSends(PDEVICE_OBJECT device);
void CompleteHeldSends(PDEVICE_OBJECT device, NTSTATUS status, size_t count = SIZE_MAX);
// Control reads fail before the call returns with this status (0: queued as usual).
void FailReadsAtOnce(PDEVICE_OBJECT device, NTSTATUS status);
// Called after each control send has been accepted (outside the transport's locks): a device model.
using Responder = std::function<void(PDEVICE_OBJECT device, const Frame& frame)>;
void SetResponder(PDEVICE_OBJECT device, Responder responder);
// Called (outside the transport's locks) after each control read has been queued.
void SetControlReadQueued(PDEVICE_OBJECT device, std::function<void()> hook);
// Called (outside the transport's locks) when the adapter clears the control lines: the first thing its
// halt does once it has marked itself halting, while its control device and timers still stand.
void SetControlLineCleared(PDEVICE_OBJECT device, std::function<void()> hook);
// Called (outside the transport's locks) when the adapter closes the device: the first call to the transport
// its halt makes once it has stopped its threads.
void SetClosing(PDEVICE_OBJECT device, std::function<void()> hook);
// Called (outside the transport's locks) when a raw-IP adapter's connected work sets the packet header, the
// last thing it does before it marks the adapter connected and its worker posts the receive items.
void SetIpOnlyHeaderSet(PDEVICE_OBJECT device, std::function<void()> hook);
// The answer of the lower device to the register / deregister control-device requests.
void SetForwardReply(PDEVICE_OBJECT device, NTSTATUS status, ULONG_PTR information);
// Both requests go on to `lower` (the control-device filter below the transport) instead; null: answered as above.
void SetForwardDevice(PDEVICE_OBJECT device, PDEVICE_OBJECT lower);

// The device side of the control channel.
size_t PendingControlReads(PDEVICE_OBJECT device);
// Completes the oldest queued control read with the response (the first output-length bytes and
// STATUS_BUFFER_TOO_SMALL when it is shorter). A response above 4,096 bytes, or with no read queued, is lost.
// `information` overrides the reported length (to play a transport that lies), `status` the read's status.
// True when a read completed.
bool DeliverResponse(PDEVICE_OBJECT device, const Frame& response, ULONG_PTR* information = nullptr,
                     const NTSTATUS* status = nullptr);
std::vector<Frame> SentFrames(PDEVICE_OBJECT device);

// The data path. Requests the device finishes complete later, in order, from the transport's own context
// at DISPATCH_LEVEL (a DPC), as USB completions do; refusals in the dispatch routine complete at once.
size_t PendingDataReads(PDEVICE_OBJECT device);
// One bulk-in packet for the oldest queued data read (in IP-only mode behind the prepared Ethernet header,
// its EtherType by the packet's IP version). False when no read is queued: the packet is lost.
// `information` overrides the reported length (to play a transport that lies).
bool DeliverPacket(PDEVICE_OBJECT device, const Frame& packet, ULONG_PTR* information = nullptr);
// As DeliverPacket, the read completing with `status` (a warning or an error) and the packet's length.
bool DeliverPacketWithStatus(PDEVICE_OBJECT device, const Frame& packet, NTSTATUS status);
// A packet for the host that waits (in order) until a data read takes it.
void QueueInbound(PDEVICE_OBJECT device, const Frame& packet);
size_t WaitingPackets(PDEVICE_OBJECT device);
// Every write goes to the peer (a device model); what it answers is queued inbound.
using PacketPeer = std::function<std::vector<Frame>(const Frame& packet)>;
void SetPacketPeer(PDEVICE_OBJECT device, PacketPeer peer);
std::vector<Frame> Writes(PDEVICE_OBJECT device);
void RecordWrites(PDEVICE_OBJECT device, bool on);
// Writes complete with this status (default STATUS_SUCCESS).
void SetWriteStatus(PDEVICE_OBJECT device, NTSTATUS status);
// Held writes stay pending until CompleteHeldWrites, a cancel, or the device is closed.
void HoldWrites(PDEVICE_OBJECT device, bool hold);
size_t HeldWrites(PDEVICE_OBJECT device);
void CompleteHeldWrites(PDEVICE_OBJECT device, NTSTATUS status, size_t count = SIZE_MAX);

std::vector<UCHAR> PnpMinors(PDEVICE_OBJECT device);
struct Counters {
    int clearControlLine = 0;
    int close = 0;
    int notificationSlotsInit = 0;
    int powerHooked = 0;
    int unloadLayer = 0;
};
Counters GlobalCounters();
int CloseCalls(PDEVICE_OBJECT device);

} // namespace kelo::fake_transport
