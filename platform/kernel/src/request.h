// A request the stand-in sent (PnP manager, client): the final completion fills it and wakes its waiter.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"

namespace kelo::kernel::detail {

struct RequestState {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    bool returned = true; // false while a stand-in worker is still inside IoCallDriver
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;
    PIRP irp = nullptr;
    std::vector<uint8_t> system;   // system buffer, with its guard behind systemLength
    size_t systemLength = 0;
    std::vector<uint8_t> user;     // caller's buffer (direct and neither methods)
    std::vector<uint8_t> input;    // METHOD_NEITHER input
    PMDL mdl = nullptr;
    // Copies what the request returns out of the IRP's buffers (called before done is set).
    std::function<void(PIRP, RequestState&)> collect;
    std::function<void()> onDone;

    ~RequestState();
    // The system buffer holds `data`, sized to exactly `length` with its guard behind; returns the buffer the IRP
    // carries (none for a zero length).
    void* SetSystemBuffer(std::vector<uint8_t> data, size_t length);
    void Finish(PIRP done);
};

class RequestImpl : public Request {
public:
    explicit RequestImpl(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
    bool Wait(std::chrono::milliseconds limit) override;
    bool Done() const override;
    NTSTATUS Status() const override;
    ULONG_PTR Information() const override;
    std::vector<uint8_t> Output() const override;
    // The output moved out, for a caller that holds the only use of it.
    std::vector<uint8_t> TakeOutput();
    PIRP Irp() const override { return state_->irp; }
    BOOLEAN Cancel() override;
    const std::shared_ptr<RequestState>& State() const { return state_; }

private:
    std::shared_ptr<RequestState> state_;
};

// Makes a request around a fresh IRP for `top`; the caller fills the next stack location, then calls Send.
std::shared_ptr<RequestImpl> NewRequest(PDEVICE_OBJECT top, UCHAR major, bool checkInformation, ULONG outputLength);
// Sends on the calling thread (IoCallDriver), or on a stand-in worker thread.
void SendNow(PDEVICE_OBJECT top, const std::shared_ptr<RequestImpl>& request);
void SendOnWorker(PDEVICE_OBJECT top, const std::shared_ptr<RequestImpl>& request);

} // namespace kelo::kernel::detail
