// One function of the simulated composite device: the USB engine behind one PDO. It serves its descriptors,
// selects configurations (pipe handles from its own descriptors), moves bulk and interrupt data through
// test-visible queues, hands class and vendor requests to the concrete function, and misbehaves on demand
// (faults). Every transfer is completed from the module's scheduler thread, as a host controller would,
// or by a cancel, an abort or the device's disappearance.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kelo/sim/descriptors.h"
#include "kelo/sim/scheduler.h"
#include "kelo/usb_function.h"

namespace kelo::sim {

// What a fault applies to.
enum class Target : uint8_t {
    Any,
    Descriptor,           // GET_DESCRIPTOR_FROM_DEVICE
    SelectConfiguration,  // SELECT_CONFIGURATION
    Control,              // class and vendor requests (filtered by Fault::request)
    BulkIn,
    BulkOut,
    InterruptIn,
    PipeRequest,          // resets and aborts
    Feature,              // set and clear feature
};

// A scripted misbehaviour for the next `count` matching requests (-1: every one until cleared).
struct Fault {
    enum class Kind : uint8_t {
        Delay,   // answer normally after delayMs of clock time
        Fail,    // complete with status (and irpStatus, default mapped); a bulk-out one has taken `length` bytes
        Stall,   // the endpoint stalls: a pipe stays stalled until its stall is cleared; a control request fails once
        Hang,    // never complete until cancelled, aborted or the device goes (a bulk-out one has taken
                 // `length` bytes by then)
        Short,   // return at most `length` bytes of the data stage
        Vanish,  // the device disappears (surprise removal); the request fails as the device is gone
        FailAtCancel,  // as Hang, but the cancel finds it failed with status: a device error that crossed it
        TotalLength,   // a configuration descriptor answered with wTotalLength = length, its other bytes as they are
    };
    Kind kind = Kind::Fail;
    Target target = Target::Any;
    int request = -1;  // bRequest of a control request, type of a descriptor request; -1: any
    int count = 1;
    int64_t delayMs = 0;
    USBD_STATUS status = USBD_STATUS_REQUEST_FAILED;
    NTSTATUS irpStatus = kelo::usb::kMapStatus;
    uint32_t length = 0;
    int endpoint = -1;  // endpoint address of a transfer, pipe or endpoint-feature request; -1: any
    int after = 0;      // matching requests that pass untouched before the fault applies
};

// One class or vendor control request as the device saw it.
struct ControlRecord {
    uint8_t requestType = 0;  // bmRequestType rebuilt from the URB function and direction
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    Bytes data;  // host-to-device data stage
};

class Function : public kelo::usb::Function {
public:
    Function(Scheduler& scheduler, Bytes deviceDescriptor, Bytes configuration);
    ~Function() override;

    // kelo::usb::Function
    void Submit(kelo::usb::Transfer* transfer) override;
    void Cancel(kelo::usb::Transfer* transfer) override;
    void Disconnect() override;
    ULONG PortStatus() override;
    bool ResetPort() override;

    // Raw mode: serve these bytes from now on (the next select-configuration parses them).
    void SetDescriptors(Bytes deviceDescriptor, Bytes configuration);
    const Bytes& Configuration() const { return configuration_; }

    void AddFault(const Fault& fault);
    void ClearFaults();

    // Data the device has for the host on its bulk-in pipe: each push is one transfer's worth (a read takes
    // at most its buffer; the rest stays first in the queue).
    void PushBulkIn(const Bytes& data);
    void PushBulkIn(Bytes&& data);  // the data is moved in, not copied
    // Data sent as full packets without a closing short packet: it goes into the oldest waiting bulk-in read,
    // which completes only when its buffer is full, or on cancel with the bytes it holds so far (the rest
    // of the data waits for the next read). Nothing waiting: queued as PushBulkIn.
    void PushBulkInUnterminated(const Bytes& data);
    // Several transfers' worth at once: the waiting reads take them in submission order, and the bus reports
    // those reads finished in the reverse order (completion order on a pipe is not promised to the host).
    void PushBulkInCompletingInReverse(const std::vector<Bytes>& packets);
    // Parked transfers on one endpoint (reads waiting for data).
    size_t ParkedOn(uint8_t endpointAddress) const;
    // The device fails the reads parked on one endpoint with status (an error while the host waits for data).
    void FailParked(uint8_t endpointAddress, USBD_STATUS status);
    // Everything the host has written to the bulk-out pipe, in order; taking empties it.
    Bytes TakeBulkOut();
    // The length of every bulk-out transfer the device took (zero-length packets included), in order.
    std::vector<uint32_t> BulkOutTransfers() const;
    size_t BulkInQueued() const;
    // One notification for the interrupt pipe (delivered whole, cut to the reader's buffer).
    void PushNotification(const Bytes& notification);
    void PushNotification(Bytes&& notification);  // moved in, not copied
    // A CDC notification (header and data) built in the room of one delivered before: no allocation.
    void PushCdcNotification(uint8_t code, uint16_t value, uint16_t index, const Bytes& data);
    size_t NotificationsQueued() const;

    std::vector<ControlRecord> ControlLog() const;
    void ClearControlLog();
    bool Configured() const;
    // The device descriptor the device answers with.
    Bytes DeviceDescriptor() const;
    // What the host's last select-configuration chose, as the device took it: each interface in the order
    // the host named it, with its alternate setting, class and endpoints. Empty while unconfigured.
    struct SelectedEndpoint {
        uint8_t address = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
        uint16_t maxPacket = 0;
    };
    struct SelectedInterface {
        uint8_t number = 0;
        uint8_t alternateSetting = 0;
        uint8_t interfaceClass = 0;
        std::vector<SelectedEndpoint> endpoints;
    };
    std::vector<SelectedInterface> SelectedInterfaces() const;
    bool RemoteWakeupEnabled() const;
    // The device's remote-wakeup feature as an earlier host left it.
    void SetRemoteWakeupEnabled(bool enabled);
    bool EndpointStalled(uint8_t endpointAddress) const;
    // Transfers the device holds: parked reads, delayed and hung requests.
    size_t HeldTransfers() const;
    // Requests whose delayed answer is still to come (Delay faults).
    size_t DelayedAnswers() const;
    bool Gone() const;

    // Called (once, outside the function's lock) when a Vanish fault fires; the module reports the removal.
    void SetVanishHandler(std::function<void()> handler);

protected:
    struct ControlRequest {
        uint8_t requestType;  // bit 7 direction, bits 6..5 type (1 class, 2 vendor), bits 4..0 recipient
        uint8_t request;
        uint16_t value;
        uint16_t index;
        uint8_t* data;    // the data stage buffer
        uint32_t length;  // its size (wLength)
    };
    // A class or vendor request of the function; runs without the function's lock. Returns the USBD status
    // and, for device-to-host requests, the bytes written into data (at most length).
    virtual USBD_STATUS OnControl(const ControlRequest& request, uint32_t* transferred);
    // Bytes the host wrote to a bulk-out pipe; runs without the function's lock. Default: the bulk-out queue.
    virtual void OnBulkOut(const uint8_t* data, size_t length);
    // The configuration was selected (true) or dropped (false); runs without the function's lock.
    virtual void OnConfigurationChanged(bool configured) {}

    Scheduler& scheduler_;

private:
    struct Pipe {
        uint8_t endpoint = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
        uint16_t maxPacket = 0;
        bool stalled = false;
        kelo::clock::Ticks lastDue = 0;  // keeps completions of one pipe in submission order
    };
    struct Held {
        Scheduler::Id action = 0;  // a scheduled answer not yet run
        bool delayed = false;      // that answer waits for a fault's delay, not only for its turn
        USBD_PIPE_HANDLE pipe = nullptr;
        bool parked = false;  // a read waiting for data
        bool notification = false;  // parked on the notifications' queue (parked_[1])
        bool busy = false;    // being answered outside the lock; a cancel leaves it alone
        uint32_t shortLimit = UINT32_MAX;
        uint32_t partial = 0;  // bytes an unterminated transfer holds so far
        USBD_STATUS cancelStatus = USBD_STATUS_CANCELED;  // what a cancel finds (FailAtCancel: a failure)
        int32_t totalLength = -1;  // a configuration descriptor's wTotalLength as answered (-1: its own)
    };
    using Completion = std::pair<kelo::usb::Transfer*, USBD_STATUS>;

    bool MatchFault(URB* urb, Fault* out);
    int EndpointOf(URB* urb);
    void Schedule(kelo::usb::Transfer* t, Held& held, int64_t delayMs);
    void Process(kelo::usb::Transfer* t);
    USBD_STATUS GetDescriptor(URB* urb, uint32_t limit, int32_t totalLength);
    USBD_STATUS SelectConfiguration(URB* urb);
    USBD_STATUS PipeRequest(URB* urb, std::vector<Completion>* done);
    USBD_STATUS FeatureRequest(URB* urb);
    bool TakeInData(kelo::usb::Transfer* t, uint32_t limit, uint32_t offset);
    void ServeParked(std::vector<Completion>* done);
    using HeldMap = std::map<kelo::usb::Transfer*, Held>;
    // Answer a transfer outside the lock. Its held entry, marked busy, stays where it is until they drop it.
    // A control request was read from its URB and logged (when valid) before the lock was released.
    void RunControl(kelo::usb::Transfer* t, HeldMap::iterator held, uint32_t limit, ControlRequest request,
                    bool valid);
    static ControlRequest ControlRequestOf(kelo::usb::Transfer* t);
    static bool ValidControl(const ControlRequest& request);
    void LogControlLocked(const ControlRequest& request);
    void RunBulkOut(kelo::usb::Transfer* t, HeldMap::iterator held, uint32_t limit);
    void Release(kelo::usb::Transfer* t, std::vector<Completion>* done, USBD_STATUS status);
    // The held entry of t, set to held; its map node comes from the spare ones when there is one. Lock held.
    Held& Hold(kelo::usb::Transfer* t, const Held& held);
    // Takes a held entry off; its node is kept as a spare, so a transfer costs no allocation. Lock held.
    void Drop(HeldMap::iterator it);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    Pipe* FindEndpoint(uint8_t address);
    static void CompleteAll(const std::vector<Completion>& done);

    mutable Lock mutex_;
    Bytes deviceDescriptor_;
    Bytes configuration_;
    std::vector<Fault> faults_;
    HeldMap held_;
    std::vector<HeldMap::node_type> spareHeld_;
    // Reads waiting for data, in submission order: those of the bulk-in data [0] and those of the
    // notifications [1] apart, so that a look for reads to serve passes only over those whose queue has data.
    std::deque<kelo::usb::Transfer*> parked_[2];
    std::map<USBD_PIPE_HANDLE, Pipe> pipes_;
    std::vector<SelectedInterface> selected_;
    uintptr_t nextHandle_ = 0x10000;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::deque<Bytes> bulkIn_;
    Bytes bulkOut_;
    std::vector<uint32_t> bulkOutTransfers_;
    std::deque<Bytes> notifications_;
    static constexpr size_t kSpareNotifications = 4;
    std::vector<Bytes> spareNotifications_;  // delivered notifications, kept for their room
    std::vector<ControlRecord> controlLog_;
    bool remoteWakeup_ = false;
    bool gone_ = false;
    std::function<void()> onVanish_;
};

} // namespace kelo::sim
