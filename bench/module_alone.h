// The fair baseline of a driver's bulk path: the simulated module moving the same numbered packets alone,
// straight to a function of its own, with as many bulk transfers in flight as the network transport keeps
// (its eight writer slots, its eight bulk-in records), so that the driver's path is measured against the
// module at its best and not against one transfer at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kelo/sim/network_function.h"
#include "net_lists.h"
#include "usbdlib.h"

namespace kelo_bench {

constexpr int kAloneInFlight = 8;

// One bulk transfer, started again and again.
class AloneTransfer final : public kelo::usb::Transfer {
public:
    URB* Urb() override { return &urb_; }
    void Complete(USBD_STATUS status, NTSTATUS) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        done_ = true;
        doneCv_.notify_one();
    }
    void Start(kelo::sim::Function& function, USBD_PIPE_HANDLE pipe, ULONG length, bool in)
    {
        if (data.size() < length) {
            data.resize(length);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = false;
        }
        UsbBuildInterruptOrBulkTransferRequest(&urb_, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, data.data(),
                                               nullptr, length,
                                               (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK, nullptr);
        function.Submit(this);
    }
    // The bytes moved once it is done; 0 when it failed or did not end within ten seconds.
    ULONG Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!doneCv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; }) || !USBD_SUCCESS(status_)) {
            return 0;
        }
        return urb_.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    std::vector<uint8_t> data;

private:
    URB urb_{};
    std::mutex mutex_;
    std::condition_variable doneCv_;
    bool done_ = true;
    USBD_STATUS status_ = USBD_STATUS_SUCCESS;
};

class ModuleAlone {
public:
    // `packet` is the template of every packet; the function's network side feeds `atFunction`.
    ModuleAlone(kelo::sim::NetworkFunction& function, USBD_PIPE_HANDLE in, USBD_PIPE_HANDLE out, const Frame& packet)
        : function_(function), in_(in), out_(out), packet_(packet), transfers_(kAloneInFlight)
    {
    }

    // `count` numbered packets down the bulk-out pipe, eight in flight; the function's network side checks
    // them (`atFunction`).
    bool Send(int count, StreamCheck& atFunction)
    {
        const uint64_t first = atFunction.Next();
        for (int i = 0; i < count; i++) {
            AloneTransfer& t = transfers_[i % kAloneInFlight];
            if (i >= kAloneInFlight && t.Wait() != packet_.size()) {
                return false;
            }
            t.data.assign(packet_.begin(), packet_.end());
            Number(t.data.data(), packet_.size(), first + (uint64_t)i);
            t.Start(function_, out_, (ULONG)packet_.size(), false);
        }
        for (int i = count > kAloneInFlight ? count - kAloneInFlight : 0; i < count; i++) {
            if (transfers_[i % kAloneInFlight].Wait() != packet_.size()) {
                return false;
            }
        }
        return atFunction.WaitFor(first + (uint64_t)count);
    }

    // `count` numbered packets pushed on the bulk-in pipe `batch` at a time, read by eight transfers kept
    // posted, each checked as it completes (`atHost`).
    bool Receive(int count, int batch, StreamCheck& atHost)
    {
        const uint64_t first = atHost.Next();
        Frame numbered = packet_;
        int posted = 0;
        for (; posted < kAloneInFlight && posted < count; posted++) {
            transfers_[posted].Start(function_, in_, (ULONG)packet_.size(), true);
        }
        for (int pushed = 0; pushed < count;) {
            const int end = pushed + batch < count ? pushed + batch : count;
            for (int i = pushed; i < end; i++) {
                Number(numbered.data(), numbered.size(), first + (uint64_t)i);
                function_.PushBulkIn(numbered);
            }
            for (int i = pushed; i < end; i++) {
                AloneTransfer& t = transfers_[i % kAloneInFlight];
                const ULONG got = t.Wait();
                atHost.Take(t.data.data(), got);
                if (posted < count) {
                    t.Start(function_, in_, (ULONG)packet_.size(), true);
                    posted++;
                }
            }
            pushed = end;
        }
        return atHost.WaitFor(first + (uint64_t)count);
    }

private:
    kelo::sim::NetworkFunction& function_;
    USBD_PIPE_HANDLE in_;
    USBD_PIPE_HANDLE out_;
    const Frame packet_;
    std::vector<AloneTransfer> transfers_;
};

} // namespace kelo_bench
