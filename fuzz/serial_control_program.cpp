// Fuzzes the serial driver's request handling with short programs: each input is a sequence of operations on
// one started port (opens of the COM port and of control files, cleanups and closes, device-control and
// internal device-control requests with any code of the port's table or a raw one and any lengths and bytes,
// cancels, moves of the virtual clock). The port is plugged and started once. After each program every file
// is closed; then every request must have completed, none with more bytes than its output buffer, and the
// pool must be back at rest (within the dispatch queue's kept entries). A verifier violation or a request
// left pending is a finding (abort).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serial_rig.h"

namespace {

using namespace kelo;

// Pool a program may leave for good: the dispatch queue keeps its entries for reuse, at most one per request
// queued at once; a leak per program passes this within a short run.
constexpr uint64_t kPoolSlack = 96;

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

// The program's bytes, read once; past the end every read is 0.
class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    ULONG U32()
    {
        ULONG v = 0;
        for (int i = 0; i < 4; i++) {
            v |= (ULONG)Byte() << (8 * i);
        }
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Sent {
    kernel::RequestPtr request;
    ULONG outputLength;
};

class ProgramRig : public fuzz::PortRig {
public:
    ProgramRig() : PortRig("serial_control_program")
    {
        Plug(&module_.AddSerial(sim::ModemLayout()));
        for (const auto& i : kernel::Interfaces()) {
            if (i.pdo == pdo_ && i.referenceString == u"HVDEV_XWDM100") {
                controlPath_ = i.linkName;
            }
        }
        poolBaseline_ = kernel::PoolOutstanding();
    }

    void Run(const uint8_t* data, size_t size)
    {
        Program program(data, size);
        std::unique_ptr<kernel::DeviceFile> files[kFiles];
        std::vector<Sent> sent;
        for (int steps = 0; program.More() && steps < 64; steps++) {
            Step(program, files, sent);
        }
        for (auto& file : files) {
            if (file != nullptr) {
                file->Close();
            }
        }
        Settle();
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
        Settle();
        if (kernel::PoolOutstanding() > poolBaseline_ + kPoolSlack) {
            fuzz::Finding(target_, "pool grows from program to program",
                          std::to_string(kernel::PoolOutstanding()) + " outstanding, " + std::to_string(poolBaseline_) +
                              " at rest");
        }
        kernel::ClearTrace();
    }

private:
    void Step(Program& program, std::unique_ptr<kernel::DeviceFile> (&files)[kFiles], std::vector<Sent>& sent)
    {
        const uint8_t op = program.Byte();
        std::unique_ptr<kernel::DeviceFile>& file = files[(op >> 4) % kFiles];
        switch (op & 0x0F) {
        case 0:   // open
            if (file == nullptr) {
                cleaned_[&file - &files[0]] = false;
                const bool control = &file != &files[0] && !controlPath_.empty();
                kernel::DeviceFile::Open(control ? controlPath_ : std::u16string(u"\\\\.\\COM5"), &file);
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
                sent.push_back({file->IoctlAsync(code, std::move(input), outLength, (op & 0x0F) == 4), outLength});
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
    bool cleaned_[kFiles] = {};
    uint64_t poolBaseline_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::TheRig<ProgramRig>().Run(data, size);
    return 0;
}
