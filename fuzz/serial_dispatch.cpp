// Fuzzes the serial driver's request handling with short programs: each input is a sequence of operations on
// one started port (opens of the COM port and of control files, cleanups and closes, device-control and
// internal device-control requests with any code of the port's table or a raw one and any lengths and bytes,
// cancels, moves of the virtual clock). The port is plugged and started once. After each program every file
// is closed; then every request must have completed, none with more bytes than its output buffer, and the
// pool must be back at rest: what it held with the port closed, plus exactly the records the port keeps for
// reuse by design (dispatch entries, read and write requests), counted through the port per program. A verifier violation or a request
// left pending is a finding (abort).
// The COM port's open and close are most of a program's cost, so a program that leaves the port open, with
// none of its requests on the port pending and the port in the state a fresh open gives (DTR and RTS lowered
// through the port's own codes when the program raised them), hands the open file to the next program: its
// first open of the port takes it; its first step before that which could see the port open (opening a
// control file, moving the clock) closes it first. The pool is checked where the port is closed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial_rig.h"

namespace {

using namespace kelo;

const ULONG kCodes[] = {
    IOCTL_SERIAL_SET_BAUD_RATE,    IOCTL_SERIAL_SET_QUEUE_SIZE,     IOCTL_SERIAL_SET_LINE_CONTROL,
    IOCTL_SERIAL_SET_BREAK_ON,     IOCTL_SERIAL_SET_BREAK_OFF,      IOCTL_SERIAL_IMMEDIATE_CHAR,
    IOCTL_SERIAL_SET_TIMEOUTS,     IOCTL_SERIAL_GET_TIMEOUTS,       IOCTL_SERIAL_SET_DTR,
    IOCTL_SERIAL_CLR_DTR,          IOCTL_SERIAL_RESET_DEVICE,       IOCTL_SERIAL_SET_RTS,
    IOCTL_SERIAL_CLR_RTS,          IOCTL_SERIAL_SET_XOFF,           IOCTL_SERIAL_SET_XON,
    IOCTL_SERIAL_GET_WAIT_MASK,    IOCTL_SERIAL_SET_WAIT_MASK,      IOCTL_SERIAL_WAIT_ON_MASK,
    IOCTL_SERIAL_PURGE,            IOCTL_SERIAL_GET_BAUD_RATE,      IOCTL_SERIAL_GET_LINE_CONTROL,
    IOCTL_SERIAL_GET_CHARS,        IOCTL_SERIAL_SET_CHARS,          IOCTL_SERIAL_GET_HANDFLOW,
    IOCTL_SERIAL_SET_HANDFLOW,     IOCTL_SERIAL_GET_MODEMSTATUS,    IOCTL_SERIAL_GET_COMMSTATUS,
    IOCTL_SERIAL_XOFF_COUNTER,     IOCTL_SERIAL_GET_PROPERTIES,     IOCTL_SERIAL_GET_DTRRTS,
    IOCTL_SERIAL_LSRMST_INSERT,    IOCTL_SERIAL_GET_STATS,          IOCTL_SERIAL_CLEAR_STATS,
    IOCTL_WIN2K_DUN,               IOCTL_HVRNSER_WAIT_NOTIFY,       IOCTL_HVUSB_SYSTEM_POWER,
    IOCTL_HVUSB_DEVICE_POWER,      IOCTL_HVUSB_HVDEV_NOTIFY,        IOCTL_HVRNSER_DRIVER_ID,
    IOCTL_HVSER_GET_SERVICE_KEY,   IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE,
    IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr size_t kFiles = 3;           // file 0 the COM port's, 1 and 2 control files

using fuzz::Program;

struct Sent {
    kernel::RequestPtr request;
    ULONG outputLength;
    bool onPort;
};

// What an open sets and a program may change without closing: equal to the fresh open's, the open port
// stands for a new open.
struct OpenState {
    USHORT pnpFlags;
    UCHAR portOpen;
    UCHAR dtrRts;
    UCHAR suspended;
    UCHAR lowPower;
    LONG purgeSequence;
    LONG readsPendingCompletion;
    bool waitOnMask;
    bool notify;
    bool operator==(const OpenState& o) const
    {
        return pnpFlags == o.pnpFlags && portOpen == o.portOpen && dtrRts == o.dtrRts && suspended == o.suspended &&
               lowPower == o.lowPower && purgeSequence == o.purgeSequence &&
               readsPendingCompletion == o.readsPendingCompletion &&
               waitOnMask == o.waitOnMask && notify == o.notify;
    }
};

bool OpensPort(uint8_t op)
{
    return (op & 0x0F) == 0 && (op >> 4) % kFiles == 0;
}

class ProgramRig : public fuzz::PortRig {
public:
    ProgramRig() : PortRig("serial_dispatch")
    {
        Plug(&module_.AddSerial(sim::ModemLayout()));
        for (const auto& i : kernel::Interfaces()) {
            if (i.pdo == pdo_ && i.referenceString == u"HVDEV_XWDM100") {
                controlPath_ = i.linkName;
            }
        }
        std::unique_ptr<kernel::DeviceFile> file;
        if (kernel::DeviceFile::Open(kComPort, &file) != STATUS_SUCCESS) {
            fuzz::Finding(target_, "bring-up", "the COM port did not open");
        }
        port_ = file->TargetDevice();
        Settle();
        freshOpen_ = Snapshot();
        file->Close();
        Settle();
        poolBaseline_ = kernel::PoolOutstanding() - KeptRecords();
    }

    ~ProgramRig()
    {
        if (kept_ != nullptr) {
            kept_->Close();
            Settle();
        }
    }

    void Run(const uint8_t* data, size_t size)
    {
        Program program(data, size);
        std::unique_ptr<kernel::DeviceFile> files[kFiles];
        std::vector<Sent> sent;
        for (int steps = 0; program.More() && steps < 64; steps++) {
            if (kept_ != nullptr) {
                HandOver(program.Peek(), files);
            }
            Step(program, files, sent);
        }
        // A port left open is kept if at rest it can be; the control files close first then.
        const bool keepable = files[0] != nullptr && !cleaned_[0] && files[0]->IsOpen();
        for (auto& file : files) {
            if (file != nullptr && !(keepable && &file == &files[0])) {
                file->Close();
            }
        }
        Settle();
        if (keepable && !PortRequestPending(sent) && BackToFreshOpen(*files[0])) {
            kept_ = std::move(files[0]);
        } else if (keepable) {
            files[0]->Close();
            Settle();
        }
        for (const Sent& s : sent) {
            if (!s.request->Wait(std::chrono::seconds(10))) {
                fuzz::Finding(target_, "request left pending after its file closed",
                              std::to_string(s.request->Status()));
            }
            if (s.request->Information() > s.outputLength) {
                fuzz::Finding(target_, "Information above the output length",
                              std::to_string(s.request->Information()));
            }
        }
        sent.clear();
        if (kept_ == nullptr) {
            Settle();
            CheckPool();
        }
        kernel::ClearTrace();
    }

private:
    static constexpr const char16_t* kComPort = u"\\\\.\\COM5";

    // Before each step while the previous program's port is kept: the step that opens the port takes it, one
    // that could tell an open port from a closed one closes it; the rest (steps on files not open, settles of
    // a stand-in at rest) see no difference.
    void HandOver(uint8_t op, std::unique_ptr<kernel::DeviceFile> (&files)[kFiles])
    {
        const uint8_t kind = op & 0x0F;
        const bool onUnopened = files[(op >> 4) % kFiles] == nullptr;
        if (OpensPort(op)) {
            files[0] = std::move(kept_);
            cleaned_[0] = false;
        } else if ((kind == 0 && onUnopened) || kind == 6 || (kind <= 4 && !onUnopened)) {
            kept_->Close();
            kept_.reset();
            Settle();
            CheckPool();
        }
    }

    // At rest: the lines a program raised are lowered as a close would; true when the port is then as a
    // fresh open leaves it.
    bool BackToFreshOpen(kernel::DeviceFile& port)
    {
        const UCHAR raised = Snapshot().dtrRts;
        if (raised != freshOpen_.dtrRts) {
            if ((raised & SERIAL_DTR_STATE) && port.Ioctl(IOCTL_SERIAL_CLR_DTR, {}, 0) != STATUS_SUCCESS) {
                return false;
            }
            if ((raised & SERIAL_RTS_STATE) && port.Ioctl(IOCTL_SERIAL_CLR_RTS, {}, 0) != STATUS_SUCCESS) {
                return false;
            }
            Settle();
        }
        return Snapshot() == freshOpen_;
    }

    uint64_t KeptRecords() const { return fuzz::KeptRecords(port_); }

    void CheckPool()
    {
        const uint64_t kept = KeptRecords();
        if (kernel::PoolOutstanding() > poolBaseline_ + kept) {
            fuzz::Finding(target_, "pool not back at rest after the program",
                          std::to_string(kernel::PoolOutstanding()) + " outstanding, " +
                              std::to_string(poolBaseline_ + kept) + " at rest (" + std::to_string(kept) +
                              " records the port keeps)");
        }
    }

    static bool PortRequestPending(const std::vector<Sent>& sent)
    {
        for (const Sent& s : sent) {
            if (s.onPort && !s.request->Done()) {
                return true;
            }
        }
        return false;
    }

    // Read at rest (after a settle): no driver thread runs.
    OpenState Snapshot() const
    {
        const PHVSER_PORT_EXTENSION port = HVUSB_Port(port_);
        return {port->PnpFlags,          port->PortOpen,
                port->DtrRtsState,       port->Suspended,
                port->LowPower,          port->PurgeSequence,
                port->ReadsPendingCompletion,
                HVUSB_IrpQueueDepth(&port->WaitOnMaskQueue) != 0,
                HVUSB_IrpQueueDepth(&port->NotifyQueue) != 0};
    }

    void Step(Program& program, std::unique_ptr<kernel::DeviceFile> (&files)[kFiles], std::vector<Sent>& sent)
    {
        const uint8_t op = program.Byte();
        std::unique_ptr<kernel::DeviceFile>& file = files[(op >> 4) % kFiles];
        switch (op & 0x0F) {
        case 0:   // open
            if (file == nullptr) {
                cleaned_[&file - &files[0]] = false;
                const bool control = &file != &files[0] && !controlPath_.empty();
                kernel::DeviceFile::Open(control ? controlPath_ : std::u16string(kComPort), &file);
            }
            break;
        case 1:   // cleanup
            if (file != nullptr) {
                file->Cleanup();
                cleaned_[&file - &files[0]] = true;
            }
            break;
        case 2:   // close (cleanup first when still due)
            if (file != nullptr) {
                file->Close();
                file.reset();
            }
            break;
        case 3:   // device control
        case 4: { // internal device control
            const uint8_t pick = program.Byte();
            const ULONG code = pick == 0xFF ? program.U32() : kCodes[pick % kCodeCount];
            const uint8_t inLength = program.Byte() % 48;
            const ULONG outLength = program.Byte() % 80;
            std::vector<uint8_t> input(inLength);
            for (auto& b : input) {
                b = program.Byte();
            }
            // As a program can: no request on a handle after its cleanup (the handle is closed then).
            if (file != nullptr && file->IsOpen() && !cleaned_[&file - &files[0]]) {
                sent.push_back({file->IoctlAsync(code, std::move(input), outLength, (op & 0x0F) == 4), outLength,
                                &file == &files[0]});
            }
            break;
        }
        case 5:   // cancel the request sent n requests ago
            if (!sent.empty()) {
                sent[sent.size() - 1 - program.Byte() % sent.size()].request->Cancel();
            }
            break;
        case 6:   // move the clock (up to 2.55 s)
            kernel::AdvanceMsAndSettle((int64_t)program.Byte() * 10);
            break;
        default:  // let the driver's threads run
            Settle();
            break;
        }
    }

    std::u16string controlPath_;
    PDEVICE_OBJECT port_ = nullptr;
    OpenState freshOpen_ = {};
    std::unique_ptr<kernel::DeviceFile> kept_;   // the COM port's file, open in the fresh-open state
    bool cleaned_[kFiles] = {};
    uint64_t poolBaseline_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<ProgramRig>().Run(data, size);
    return 0;
}
