// The control-code table of a port as one table of cases: each code with its buffers, the status, the
// byte count (never above the output length) and the bytes answered.
#include "serial_fixture.h"

#include <algorithm>
#include <cstring>

namespace kelo::serial_test {
namespace {

// 38 characters with the braces, which fixes the lengths in the driver-id rows: 38 plus 5 for
// ":DATA" or ":DIAG" is 43, and 38 plus 8 for ":UNKNOWN" is 46. No terminating zero is counted, so
// 43 bytes of output are enough and 42 are refused.
const std::string kId = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}";

// Declared ahead because the rows hold pointers to functions that take the fixture, while the
// fixture itself is parameterised by the row type.
class ControlCodes;

// One row of the table. Rows are written as positional aggregates, so the order of the fields is
// part of every row: a new field belongs at the end, with a default, or the existing rows shift.
// The defaults mean "not checked" or "nothing to do", except deviceBreaks, whose 0 is checked.
struct IoctlCase {
    const char* label;
    // Compared with the port's own PortType before the request is sent, so a row cannot pass on a
    // port of another type. PlugAndOpen treats 0 and the unusable type specially.
    LONG portType;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outputLength;
    NTSTATUS status;
    // Compared exactly. The refused requests in the table expect 0 here, as do the codes that only
    // take input.
    ULONG_PTR information;
    // Bytes after the prefix are not compared, and an empty vector compares nothing.
    // GetCommStatusAbsent, for example, lists 17 bytes (four ULONGs and one byte) of the 20
    // answered.
    std::vector<uint8_t> output;  // prefix of the answered bytes
    // Counted as a difference around the request, so the default of 0 also makes each ordinary row
    // check that no break reached the device.
    int deviceBreaks = 0;                // SEND_BREAK requests the device must have seen
    // The "not checked" value is -1 because 0 is a real expectation: the break-off row wants a
    // last value of 0, the break-on row 0xFFFF.
    int breakValue = -1;                 // wValue of the last one, when it is checked
    // The port's state before the request, reached through requests on the open port or the device.
    void (*arrange)(ControlCodes* test, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION port) = nullptr;
    // The state the request leaves, read back through the port's answers; empty when it is as it was.
    ::testing::AssertionResult (*leaves)(ControlCodes* test) = nullptr;
    bool internal = false;               // sent as an internal device control
    // DTR is 1 and RTS is 2, so 3 means both raised. 0 is checked too: SetRtsDiagNoRequest expects
    // both lines raised in the port's answer but 0 at the device, which shows that no line request
    // was sent.
    int lineState = -1;                  // the device's DTR and RTS bits afterwards, when checked
};

class ControlCodes;
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IoctlCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const IoctlCase& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<uint8_t> Text(const std::string& s)
{
    // Copies the characters only, without a terminating zero, so the vector's size equals the
    // length the driver-id rows expect.
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Joins the parts in order with no padding or alignment, so a row can spell out a structure field
// by field. Cat({U32(1), {2}}) gives five bytes; any padding a structure has must be written as
// bytes.
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The fixture shared by the rows. The arrange and leaves functions are free functions so that
// their addresses fit in a row; they reach the port through the public members here, which the
// test body fills before it calls the first of them.
class ControlCodes : public SerialTest, public ::testing::WithParamInterface<IoctlCase> {
public:
    // Static, so it finds the fixture through current_ and may be called only after the test body
    // has set that pointer.
    static kelo::sim::SerialFunction* FaultOf(PDEVICE_OBJECT pdo) { return current_->SerialOf(pdo); }
    // The fixture of the row being run, assigned again by each row before its arrangement.
    static ControlCodes* current_;
    // The device goes away while the port stays open.
    void SurpriseRemove(PDEVICE_OBJECT pdo) { ASSERT_EQ(STATUS_SUCCESS, k::SurpriseRemoveDevice(pdo)); }
    // A control request on the open port, which must succeed.
    void Send(ULONG code, std::vector<uint8_t> input = {})
    {
        // A failed ASSERT returns from this function only, and the calling arrangement carries on.
        // The test body therefore checks HasFatalFailure after the arrangement. The output length
        // is 0, so this suits codes that answer no bytes.
        ASSERT_EQ(STATUS_SUCCESS, file_->Ioctl(code, input, 0)) << "arranging with code 0x" << std::hex << code;
    }
    // Borrowed from the unique_ptr in the test body, which keeps ownership and closes the file.
    k::DeviceFile* file_ = nullptr;
    // Kept for the leaves functions, which receive only the fixture but must fault or start the
    // device.
    PDEVICE_OBJECT pdo_ = nullptr;
    using SerialTest::Start;
    // Returns the device and hands the open file back through the pointer, which holds null when
    // the open failed; the caller has to check it.
    PDEVICE_OBJECT PlugAndOpen(LONG type, std::unique_ptr<k::DeviceFile>* file);
};

// Arrangements: a distinct value in each setting the code reads or must change.
void ThreeBytesSent(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Three bytes make the second counter of GET_STATS 3, as the GetStats row expects. For
    // ClearStats they ensure that there is something to clear, since a fresh port would pass with
    // zeros anyway.
    ASSERT_EQ(STATUS_SUCCESS, test->file_->Write({1, 2, 3}));
}
void LineCodingValid(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Gives the reset rows a stored coding to clear. 9600 differs from both rates a port can
    // answer after the reset, 0x200000 and 115200, so a coding left behind would show.
    test->Send(IOCTL_SERIAL_SET_BAUD_RATE, U32(9600));
}
void DtrRtsBoth(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Two separate requests, each of which must keep the other's line: 1 and then 2 have to read
    // back as 3.
    test->Send(IOCTL_SERIAL_SET_DTR);
    test->Send(IOCTL_SERIAL_SET_RTS);
}
void NoEventsMasked(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Needs an explicit request because a newly opened port has the mask 0xFFFF, as the
    // GetWaitMask row shows.
    test->Send(IOCTL_SERIAL_SET_WAIT_MASK, U32(0));
}
void DtrOnly(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    test->Send(IOCTL_SERIAL_SET_DTR);
}
void SevenBitsOddTwoStops(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // The bytes are stop bits, parity and word length in that order: 2 is two stop bits, 1 is odd
    // parity, 7 is the data bits. All three differ from the default answer {0, 0, 8}.
    test->Send(IOCTL_SERIAL_SET_LINE_CONTROL, {2, 1, 7});
}
void EightBitsMarkOneStop(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // The rate matters to LocalNineSixHundred, which reuses this arrangement; the line-control row
    // reads only the other three settings.
    test->Send(IOCTL_SERIAL_SET_BAUD_RATE, U32(9600));
    // 0 is one stop bit and 3 is mark parity. Parity is the only byte that differs from the
    // default {0, 0, 8}, so it is what proves the setting was stored.
    test->Send(IOCTL_SERIAL_SET_LINE_CONTROL, {0, 3, 8});
}
void CharsSet(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Six different values, none of them 0, so a swapped or dropped character shows in the answer.
    test->Send(IOCTL_SERIAL_SET_CHARS, {0x1A, 0x1B, 0x1C, 0x1D, 0x11, 0x13});
}
void DeviceGone(ControlCodes* test, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION)
{
    // The file stays open across the removal, so the request under test still reaches the port,
    // now without its device.
    test->SurpriseRemove(pdo);
}

void LocalNineSixHundred(ControlCodes* test, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION port)
{
    // The line-control request comes after the rate request, so the row that expects 9600 also
    // shows that setting the framing keeps the stored rate.
    EightBitsMarkOneStop(test, pdo, port);
}
void LineCodingFails(ControlCodes*, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION)
{
    kelo::sim::Fault fail;
    fail.target = kelo::sim::Target::Control;
    // GET_LINE_CODING in the USB CDC class. Only this control request is named, so the requests
    // that set lines or send breaks are left alone.
    fail.request = 0x21;
    // Keeps the fault in force for more than one request; LineCodingNotSet reads the coding twice.
    fail.count = -1;
    ControlCodes::FaultOf(pdo)->AddFault(fail);
}
void DeviceSevenEvenTwo(ControlCodes*, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION)
{
    // The seven bytes of a CDC line coding: the rate in little-endian order, 0x80 + 0x25 * 256 =
    // 9600, then stop bits 2, parity 2 (even) and 7 data bits. The row expects the last three back
    // as {2, 2, 7}.
    ControlCodes::FaultOf(pdo)->SetLineCoding({0x80, 0x25, 0, 0, 2, 2, 7});
}
void DeviceShortLineCoding(ControlCodes*, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION)
{
    kelo::sim::Fault cut;
    cut.kind = kelo::sim::Fault::Kind::Short;
    cut.target = kelo::sim::Target::Control;
    cut.request = 0x21;
    // Four of the seven bytes. They would hold a whole rate, so the row's expected 0x200000 shows
    // that a short answer is dropped entirely and its rate is not picked out.
    cut.length = 4;
    cut.count = -1;
    ControlCodes::FaultOf(pdo)->AddFault(cut);
}
void TimeoutsSet(ControlCodes* test, PDEVICE_OBJECT, PHVSER_PORT_EXTENSION)
{
    // Five ULONGs make exactly the 20 bytes the code accepts. The values all differ, so two
    // time-outs exchanged on the way in or out would be noticed.
    test->Send(IOCTL_SERIAL_SET_TIMEOUTS, Cat({U32(1), U32(2), U32(3), U32(4), U32(5)}));
}
// The device raises DSR (and with it CTS, their deltas set); done once the port answers it.
void DsrAndCtsWithDeltas(ControlCodes* test, PDEVICE_OBJECT pdo, PHVSER_PORT_EXTENSION)
{
    ControlCodes::FaultOf(pdo)->NotifySerialState(0x0002);
    // The notification reaches the port on its own schedule, so the status is polled until DSR
    // appears. Sending the row's request straight away could read the state from before it.
    ASSERT_TRUE(Eventually([&] {
        std::vector<uint8_t> status;
        return test->file_->Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, &status) == STATUS_SUCCESS &&
               (AsU32(status) & HVUSB_MSR_DSR) != 0;
    })) << "the port never answered the device's DSR";
}

// What a request leaves, read back through the port's own answers. The device's GET_LINE_CODING fails from here
// on, so a data port answers its stored coding (or, with none stored, the fallback rate) instead of the device's.
::testing::AssertionResult Answers(ControlCodes* test, ULONG code, ULONG length, const std::vector<uint8_t>& expected)
{
    // Must come before the request, or a data port would show the device's coding and hide what
    // was stored. The port argument is unused there, so null will do. Each call adds the fault
    // again, and nothing here removes it, so this belongs after the request under test.
    LineCodingFails(test, test->pdo_, nullptr);
    std::vector<uint8_t> out;
    const NTSTATUS status = test->file_->Ioctl(code, {}, length, &out);
    if (status != STATUS_SUCCESS) {
        return ::testing::AssertionFailure() << "code 0x" << std::hex << code << " answered 0x" << status;
    }
    // The size is tested first because std::equal walks the whole of expected and would otherwise
    // read past the end of a short answer. Extra answered bytes are accepted, as with the row's
    // output prefix.
    if (out.size() < expected.size() || !std::equal(expected.begin(), expected.end(), out.begin())) {
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "code 0x" << std::hex << code << " answered";
        for (uint8_t b : out) {
            // The cast prints the byte as a number; a uint8_t would be written as a character.
            failure << " " << (int)b;
        }
        return failure;
    }
    return ::testing::AssertionSuccess();
}

// 2097152 in decimal, which is neither the 115200 the simulated device answers nor the 9600 the
// rows set. The three sources of a rate can thus be told apart.
constexpr ULONG kFallbackRate = 0x200000;  // a data port's answer with no coding stored and no device answer
// What a port that keeps its coding locally answers before any rate is set, as in
// GetBaudRateDiagNeverSet.
constexpr ULONG kLocalDefaultRate = 115200;

::testing::AssertionResult RateIs9600(ControlCodes* test)
{
    // Reads the stored rate, since the device's own answer is disabled first. It serves data and
    // diag ports alike.
    return Answers(test, IOCTL_SERIAL_GET_BAUD_RATE, 4, U32(9600));
}
::testing::AssertionResult SevenEvenOneStored(ControlCodes* test)
{
    // One stop bit, even parity, seven data bits: the bytes SetLineControlSevenEven sent. Two of
    // them differ from the fallback {0, 0, 8}, so an unstored setting fails here.
    return Answers(test, IOCTL_SERIAL_GET_LINE_CONTROL, 3, {0, 2, 7});
}
::testing::AssertionResult LineCodingNotSet(ControlCodes* test)
{
    ::testing::AssertionResult rate = Answers(test, IOCTL_SERIAL_GET_BAUD_RATE, 4, U32(kFallbackRate));
    // Both answers must be the fallback. If the rate is wrong, its failure is returned as it
    // stands, so the message names the code that went wrong.
    return rate ? Answers(test, IOCTL_SERIAL_GET_LINE_CONTROL, 3, {0, 0, 8}) : rate;
}
// A port with no type answers no coding: it is read once a START has made it a data port.
::testing::AssertionResult NoCodingOnceStarted(ControlCodes* test)
{
    // The START comes after the refused SET_BAUD_RATE. If the port had kept the 9600 despite
    // refusing it, the rate would surface now in place of the fallback.
    if (test->Start(test->pdo_) != STATUS_SUCCESS) {
        return ::testing::AssertionFailure() << "the port did not start";
    }
    return LineCodingNotSet(test);
}
::testing::AssertionResult DtrOnlyRaised(ControlCodes* test)
{
    // Compares the whole ULONG, so the RTS bit must be clear as well as DTR set.
    return Answers(test, IOCTL_SERIAL_GET_DTRRTS, 4, U32(SERIAL_DTR_STATE));
}
::testing::AssertionResult RtsOnlyRaised(ControlCodes* test)
{
    return Answers(test, IOCTL_SERIAL_GET_DTRRTS, 4, U32(SERIAL_RTS_STATE));
}
::testing::AssertionResult BothLinesRaised(ControlCodes* test)
{
    return Answers(test, IOCTL_SERIAL_GET_DTRRTS, 4, U32(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
}
::testing::AssertionResult HandflowStored(ControlCodes* test)
{
    // Asks for all 16 bytes but compares the first 8, the two flag words; the two limits after
    // them are not checked.
    return Answers(test, IOCTL_SERIAL_GET_HANDFLOW, 16, Cat({U32(SERIAL_DTR_HANDSHAKE), U32(SERIAL_RTS_HANDSHAKE)}));
}
::testing::AssertionResult HandflowUntouched(ControlCodes* test)
{
    // Compares all 16 bytes, so a refused request must not have stored even part of its input.
    return Answers(test, IOCTL_SERIAL_GET_HANDFLOW, 16, std::vector<uint8_t>(16, 0));
}
::testing::AssertionResult StatisticsZero(ControlCodes* test)
{
    return Answers(test, IOCTL_SERIAL_GET_STATS, 24, std::vector<uint8_t>(24, 0));
}
::testing::AssertionResult LineCodingCleared(ControlCodes* test)
{
    // The reset clears the coding even on the unusable port, where the request itself fails. What
    // "cleared" looks like depends on the type: the fallback rate and framing on a data port, the
    // local default rate elsewhere.
    return test->GetParam().portType == HVUSB_PORT_DATA ? LineCodingNotSet(test)
                                                        : Answers(test, IOCTL_SERIAL_GET_BAUD_RATE, 4,
                                                                  U32(kLocalDefaultRate));
}
::testing::AssertionResult CharsStored(ControlCodes* test)
{
    // The values sent by the SetChars row, in the same order.
    return Answers(test, IOCTL_SERIAL_GET_CHARS, 6, {1, 2, 3, 4, 5, 6});
}
::testing::AssertionResult CharsUntouched(ControlCodes* test)
{
    // Three characters were sent in the short row; none of them may have been stored, so all six
    // must still be 0.
    return Answers(test, IOCTL_SERIAL_GET_CHARS, 6, {0, 0, 0, 0, 0, 0});
}

// An open port of the type: a layout's type as its START decides it; 0, a port opened by its device name before
// any START (no configuration chose a type); 0xFF, an open data port restarted on a device left with no bulk
// pipes, whose START fails.
PDEVICE_OBJECT ControlCodes::PlugAndOpen(LONG type, std::unique_ptr<k::DeviceFile>* file)
{
    PortOptions options;
    // Type 0 stands for a port that has not been started, so START is left out for it alone.
    options.start = type != 0;
    // An unusable port begins as an ordinary data port and opens as one; only the restart further
    // down changes its type.
    portType_ = type == HVUSB_PORT_UNUSABLE ? HVUSB_PORT_DATA : type;
    PDEVICE_OBJECT pdo = Plug(u"COM5", options);
    *file = Open(type == 0 ? u"\\Device\\HVUSB_COM5_1" : u"\\\\.\\COM5");
    // Skipped when the open failed, because the caller reports the null file. The port must
    // already be open here, since its handle has to live through the failing restart.
    if (*file != nullptr && type == HVUSB_PORT_UNUSABLE) {
        kelo::sim::SerialLayout interruptOnly = kelo::sim::ModemLayout();
        interruptOnly.bulkPipes = false;
        // The descriptors are replaced before the stop and start, so that the restart finds the
        // configuration without bulk pipes.
        FunctionOf(pdo)->SetDescriptors(module_->DeviceDescriptor(), kelo::sim::SerialConfiguration(interruptOnly));
        EXPECT_EQ(STATUS_SUCCESS, k::StopDevice(pdo));
        // The failing START is the wanted result, as it leaves the port with the unusable type.
        // EXPECT is used because the ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Start(pdo)) << "the restart on a device without bulk pipes";
    }
    return pdo;
}

// Runs one row: open a port of the type, arrange its state, send the request, compare the answer,
// then the device's side, and last the state left in the port.
TEST_P(ControlCodes, AnswerAsTheTableSays)
{
    const IoctlCase& c = GetParam();
    std::unique_ptr<k::DeviceFile> file;
    PDEVICE_OBJECT pdo = PlugAndOpen(c.portType, &file);
    ASSERT_NE(nullptr, file);
    PHVSER_PORT_EXTENSION port = Port(u"\\Device\\HVUSB_COM5_1");
    ASSERT_NE(nullptr, port);
    // Guards the table itself: if plugging gave a different type, the row's expectations would be
    // measured against the wrong port.
    ASSERT_EQ(c.portType, port->PortType) << "the port is not of the row's type";
    // This and the next two assignments must precede the arrangement, which uses all three through
    // Send, FaultOf and the leaves functions.
    current_ = this;
    file_ = file.get();
    pdo_ = pdo;
    if (c.arrange != nullptr) {
        c.arrange(this, pdo, port);
    }
    // Catches an ASSERT that failed inside an arrangement, which returned only from its own
    // function. Going on would test the code against a state that was never reached.
    ASSERT_FALSE(HasFatalFailure()) << "the arrangement failed";
    // Taken after the arrangement, so that only breaks caused by the request itself are counted.
    const int breaksBefore = SerialOf(pdo)->Breaks();

    // Sent asynchronously to get the request object, from which status, byte count and output are
    // read separately, and to pass the internal flag.
    k::RequestPtr request = file->IoctlAsync(c.code, c.input, c.outputLength, c.internal);
    ASSERT_TRUE(request->Wait());
    EXPECT_EQ(c.status, request->Status()) << std::hex << request->Status();
    EXPECT_EQ(c.information, request->Information());
    // Holds for refused requests too, and does not rely on the row: a row with a wrong byte count
    // above its own output length fails here as well.
    EXPECT_LE(request->Information(), c.outputLength);
    std::vector<uint8_t> out = request->Output();
    // Must be fatal, because the next line forms an iterator that far into the output and would
    // run past the end of a shorter one.
    ASSERT_GE(out.size(), c.output.size());
    EXPECT_EQ(c.output, std::vector<uint8_t>(out.begin(), out.begin() + c.output.size()));
    if (c.lineState >= 0) {
        EXPECT_EQ(c.lineState, SerialOf(pdo)->ControlLineState());
    }
    EXPECT_EQ(breaksBefore + c.deviceBreaks, SerialOf(pdo)->Breaks());
    if (c.breakValue >= 0) {
        EXPECT_EQ(c.breakValue, SerialOf(pdo)->LastBreakDuration());
    }
    // Kept to the end because these functions disturb what they look at: they make the device's
    // line-coding request fail, and NoCodingOnceStarted even starts the port.
    if (c.leaves != nullptr) {
        EXPECT_TRUE(c.leaves(this));
    }
    // Closing must succeed in every row, including those whose device was removed or whose restart
    // failed.
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
}

ControlCodes* ControlCodes::current_ = nullptr;

// The label becomes the test's name, so it must be unique and made of letters and digits. Many
// reading codes have a pair of rows, one with the exact output length and one a byte shorter, such
// as 20 and 19 for the time-outs: the short one must be refused with 0 bytes, not answered in
// part. Rows that end in a leaves function also check what a refused request left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlCodes,
    ::testing::Values(
        IoctlCase{"GetWaitMask", 1, IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, 4, U32(0xFFFF)},
        IoctlCase{"GetWaitMaskShort", 1, IOCTL_SERIAL_GET_WAIT_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"SetWaitMask", 1, IOCTL_SERIAL_SET_WAIT_MASK, U32(0x10), 0, STATUS_SUCCESS, 0, {}},
        IoctlCase{"SetWaitMaskShort", 1, IOCTL_SERIAL_SET_WAIT_MASK, {1, 0}, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        // A wait on no events could never end.
        IoctlCase{"WaitOnEmptyMask", 1, IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, STATUS_INVALID_PARAMETER, 0, {}, 0, -1,
                  NoEventsMasked},
        // Input-only codes answer no bytes, whatever output buffer comes with them.
        IoctlCase{"SetQueueSizeSmallOutput", 1, IOCTL_SERIAL_SET_QUEUE_SIZE, std::vector<uint8_t>(8, 0), 1,
                  STATUS_SUCCESS, 0, {}},
        IoctlCase{"SetQueueSizeShortInput", 1, IOCTL_SERIAL_SET_QUEUE_SIZE, {1, 2}, 8, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"SetQueueSize", 1, IOCTL_SERIAL_SET_QUEUE_SIZE, std::vector<uint8_t>(8, 0), 8, STATUS_SUCCESS, 0, {}},
        IoctlCase{"SetChars", 1, IOCTL_SERIAL_SET_CHARS, {1, 2, 3, 4, 5, 6}, 6, STATUS_SUCCESS, 0, {}, 0,
                  -1, nullptr, CharsStored},
        IoctlCase{"SetCharsShort", 1, IOCTL_SERIAL_SET_CHARS, {1, 2, 3}, 0, STATUS_BUFFER_TOO_SMALL, 0, {},
                  0, -1, nullptr, CharsUntouched},
        IoctlCase{"SetCharsNoBuffer", 1, IOCTL_SERIAL_SET_CHARS, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"GetChars", 1, IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, 6, {0x1A, 0x1B, 0x1C, 0x1D, 0x11, 0x13},
                  0, -1, CharsSet},
        IoctlCase{"GetCharsShort", 1, IOCTL_SERIAL_GET_CHARS, {}, 5, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"LsrMstInsert", 1, IOCTL_SERIAL_LSRMST_INSERT, {0x20}, 4, STATUS_SUCCESS, 0, {}},
        IoctlCase{"LsrMstInsertNoBuffer", 1, IOCTL_SERIAL_LSRMST_INSERT, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"GetDtrRts", 1, IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4, U32(0)},
        // Only the DTR and RTS bits are answered.
        IoctlCase{"GetDtrRtsMasked", 1, IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4, U32(3), 0, -1,
                  DtrRtsBoth},
        IoctlCase{"GetDtrRtsDtrOnly", 1, IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4, U32(1), 0, -1,
                  DtrOnly},
        IoctlCase{"GetDtrRtsShort", 1, IOCTL_SERIAL_GET_DTRRTS, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetLineControl", 3, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3, {0, 0, 8}},
        // Stop bits and parity as the coding holds them; the data-bits code 2 is 7 bits, any other 8.
        IoctlCase{"GetLineControlSevenBits", 3, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3, {2, 1, 7},
                  0, -1, SevenBitsOddTwoStops},
        IoctlCase{"GetLineControlEightBits", 3, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3, {0, 3, 8},
                  0, -1, EightBitsMarkOneStop},
        IoctlCase{"GetLineControlShort", 3, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"DriverIdData", 1, IOCTL_HVRNSER_DRIVER_ID, {}, 43, STATUS_SUCCESS, 43, Text(kId + ":DATA")},
        IoctlCase{"DriverIdDiag", 3, IOCTL_HVRNSER_DRIVER_ID, {}, 43, STATUS_SUCCESS, 43, Text(kId + ":DIAG")},
        IoctlCase{"DriverIdDiagShort", 3, IOCTL_HVRNSER_DRIVER_ID, {}, 42, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"DriverIdNoPipes", 4, IOCTL_HVRNSER_DRIVER_ID, {}, 60, STATUS_SUCCESS, 43, Text(kId + ":DIAG")},
        IoctlCase{"DriverIdUnknown", 0, IOCTL_HVRNSER_DRIVER_ID, {}, 46, STATUS_SUCCESS, 46, Text(kId + ":UNKNOWN")},
        IoctlCase{"SystemPowerUnknownSelector", 1, IOCTL_HVUSB_SYSTEM_POWER, {7}, 2, STATUS_SUCCESS, 2, {7, 0xFF}},
        IoctlCase{"SystemPowerState", 1, IOCTL_HVUSB_SYSTEM_POWER, {0}, 2, STATUS_SUCCESS, 2, {0, 1}},
        IoctlCase{"SystemPowerSleeping", 1, IOCTL_HVUSB_SYSTEM_POWER, {1}, 2, STATUS_SUCCESS, 2, {1, 0}},
        IoctlCase{"SystemPowerNoInput", 1, IOCTL_HVUSB_SYSTEM_POWER, {}, 2, STATUS_SUCCESS, 2, {0, 0xFF}},
        IoctlCase{"SystemPowerShort", 1, IOCTL_HVUSB_SYSTEM_POWER, {0}, 1, STATUS_UNSUCCESSFUL, 0, {}},
        IoctlCase{"DevicePower", 1, IOCTL_HVUSB_DEVICE_POWER, {}, 4, STATUS_SUCCESS, 4, U32(PowerDeviceD0)},
        IoctlCase{"DevicePowerShort", 1, IOCTL_HVUSB_DEVICE_POWER, {}, 3, STATUS_UNSUCCESSFUL, 0, {}},
        IoctlCase{"SetXoff", 1, IOCTL_SERIAL_SET_XOFF, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"SetXon", 1, IOCTL_SERIAL_SET_XON, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"XoffCounter", 1, IOCTL_SERIAL_XOFF_COUNTER, std::vector<uint8_t>(8, 0), 0, STATUS_SUCCESS, 0, {}},
        IoctlCase{"ResetDevice", 1, IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1,
                  LineCodingValid, LineCodingCleared},
        IoctlCase{"ResetDeviceUnusable", 0xFF, IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_UNSUCCESSFUL, 0, {},
                  0, -1, LineCodingValid, LineCodingCleared},
        IoctlCase{"ClearStats", 1, IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1,
                  ThreeBytesSent, StatisticsZero},
        IoctlCase{"Win2kDun", 1, IOCTL_WIN2K_DUN, {}, 0, STATUS_NOT_SUPPORTED, 0, {}},
        IoctlCase{"BreakOnDataPort", 1, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, 0, {}, 1, 0xFFFF},
        IoctlCase{"BreakOffDataPort", 1, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, 0, {}, 1, 0},
        // The device is gone and the port still open: nothing is sent.
        IoctlCase{"BreakOnAbsentDataPort", 1, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_DELETE_PENDING, 0, {},
                  0, -1, DeviceGone},
        IoctlCase{"BreakOffAbsentDataPort", 1, IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_DELETE_PENDING, 0, {},
                  0, -1, DeviceGone},
        IoctlCase{"BreakOnDiagPort", 3, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, 0, {}},
        IoctlCase{"BreakOnUnconfiguredPort", 0, IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_UNSUCCESSFUL, 0, {}},
                // Line coding: DATA ports ask the device, others keep it locally. Set codes answer no bytes.
        IoctlCase{"SetBaudRate", 1, IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0, STATUS_SUCCESS, 0, {}, 0, -1, nullptr,
                  RateIs9600},
        IoctlCase{"SetBaudRateOutputAnswersNothing", 1, IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 8, STATUS_SUCCESS, 0,
                  {}, 0, -1, nullptr, RateIs9600},
        IoctlCase{"SetBaudRateShort", 1, IOCTL_SERIAL_SET_BAUD_RATE, {0x80, 0x25}, 0, STATUS_BUFFER_TOO_SMALL, 0, {}, 0,
                  -1, nullptr, LineCodingNotSet},
        IoctlCase{"SetBaudRateDiag", 3, IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0, STATUS_SUCCESS, 0, {}, 0, -1, nullptr,
                  RateIs9600},
        IoctlCase{"SetBaudRateUnconfiguredPort", 0, IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0, STATUS_UNSUCCESSFUL, 0, {}, 0,
                  -1, nullptr, NoCodingOnceStarted},
        IoctlCase{"GetBaudRateDevice", 1, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4, U32(115200)},
        IoctlCase{"GetBaudRateDeviceFails", 1, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4, U32(0x200000), 0,
                  -1, LineCodingFails},
        IoctlCase{"GetBaudRateDiagNeverSet", 3, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4, U32(115200)},
        IoctlCase{"GetBaudRateDiagSet", 3, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4, U32(9600), 0, -1,
                  LocalNineSixHundred},
        IoctlCase{"GetBaudRateShort", 1, IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetLineControlDeviceSevenEvenTwo", 1, IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3,
                  {2, 2, 7}, 0, -1, DeviceSevenEvenTwo},
        // A short GET_LINE_CODING answer is not used: the fallback coding.
        IoctlCase{"GetBaudRateShortDeviceAnswer", 1, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4,
                  U32(0x200000), 0, -1, DeviceShortLineCoding},
        IoctlCase{"SetLineControlSevenEven", 1, IOCTL_SERIAL_SET_LINE_CONTROL, {0, 2, 7}, 0, STATUS_SUCCESS, 0, {}, 0,
                  -1, nullptr, SevenEvenOneStored},
        IoctlCase{"SetLineControlWordFive", 1, IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 5}, 0, STATUS_INVALID_PARAMETER, 0,
                  {}, 0, -1, nullptr, LineCodingNotSet},
        IoctlCase{"SetLineControlStopBitsThree", 1, IOCTL_SERIAL_SET_LINE_CONTROL, {3, 0, 8}, 0,
                  STATUS_INVALID_PARAMETER, 0, {}, 0, -1, nullptr, LineCodingNotSet},
        IoctlCase{"SetLineControlParityFive", 1, IOCTL_SERIAL_SET_LINE_CONTROL, {0, 5, 8}, 0, STATUS_INVALID_PARAMETER,
                  0, {}, 0, -1, nullptr, LineCodingNotSet},
        IoctlCase{"SetLineControlShort", 1, IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0}, 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        // Handflow: reserved bits refused; the handshake bits raise the lines.
        IoctlCase{"SetHandflow", 1, IOCTL_SERIAL_SET_HANDFLOW, Cat({U32(SERIAL_DTR_HANDSHAKE), U32(SERIAL_RTS_HANDSHAKE),
                  U32(0), U32(0)}), 0, STATUS_SUCCESS, 0, {}, 0, -1, nullptr, HandflowStored, false, 3},
        IoctlCase{"SetHandflowReservedBits", 1, IOCTL_SERIAL_SET_HANDFLOW, Cat({U32(0x4), U32(0), U32(0), U32(0)}), 0,
                  STATUS_INVALID_PARAMETER, 0, {}, 0, -1, nullptr, HandflowUntouched, false, 0},
        IoctlCase{"SetHandflowShort", 1, IOCTL_SERIAL_SET_HANDFLOW, U32(0), 0, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetHandflow", 1, IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, 16, std::vector<uint8_t>(16, 0)},
        IoctlCase{"GetHandflowShort", 1, IOCTL_SERIAL_GET_HANDFLOW, {}, 15, STATUS_BUFFER_TOO_SMALL, 0, {}},
        // Time-outs: exactly 20 bytes in.
        IoctlCase{"SetTimeouts", 1, IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(20, 0), 0, STATUS_SUCCESS, 0, {}},
        IoctlCase{"SetTimeoutsLong", 1, IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(24, 0), 0,
                  STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"GetTimeouts", 1, IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, STATUS_SUCCESS, 20,
                  Cat({U32(1), U32(2), U32(3), U32(4), U32(5)}), 0, -1, TimeoutsSet},
        IoctlCase{"GetTimeoutsShort", 1, IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, STATUS_BUFFER_TOO_SMALL, 0, {}},
        // Modem lines: the device's line state on a DATA port, the byte alone elsewhere.
        IoctlCase{"SetDtr", 1, IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1, nullptr, DtrOnlyRaised, false,
                  1},
        IoctlCase{"SetRts", 1, IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1, nullptr, RtsOnlyRaised, false,
                  2},
        IoctlCase{"ClrDtrKeepsRts", 1, IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1, DtrRtsBoth,
                  RtsOnlyRaised, false, 2},
        IoctlCase{"ClrRtsKeepsDtr", 1, IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1, DtrOnly, DtrOnlyRaised,
                  false, 1},
        IoctlCase{"SetRtsDiagNoRequest", 3, IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, 0, {}, 0, -1, DtrOnly,
                  BothLinesRaised, false, 0},
        IoctlCase{"SetDtrUnconfiguredPort", 0, IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_UNSUCCESSFUL, 0, {}},
        IoctlCase{"SetDtrAbsentDevice", 1, IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_UNSUCCESSFUL, 0, {}, 0, -1, DeviceGone},
        // Status blocks.
        IoctlCase{"GetModemStatus", 1, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4,
                  U32(HVUSB_MSR_DSR | HVUSB_MSR_CTS), 0, -1, DsrAndCtsWithDeltas},
        IoctlCase{"GetModemStatusShort", 1, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"GetModemStatusAbsent", 1, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4, U32(0), 0, -1,
                  DeviceGone},
        IoctlCase{"GetCommStatus", 1, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, 20,
                  Cat({U32(0), U32(0), U32(0), U32(0), {0, 0}})},
        IoctlCase{"GetCommStatusAbsent", 1, IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, 20,
                  Cat({U32(0x1F), U32(0), U32(0), U32(0), {1}}), 0, -1, DeviceGone},
        IoctlCase{"GetCommStatusShort", 1, IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetProperties", 1, IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64,
                  Cat({{64, 0, 2, 0}, U32(1), U32(0), U32(0), U32(81920), U32(0x10000000), U32(1), U32(0xCF), U32(0x7F),
                       U32(0x1003FFFF), {0x0F, 0, 0x07, 0x1F}, U32(0), U32(81920)})},
        IoctlCase{"GetPropertiesUnusablePort", 0xFF, IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64,
                  Cat({{64, 0, 2, 0}, U32(1), U32(0), U32(0), U32(81920), U32(0x10000000), U32(0)})},
        IoctlCase{"GetPropertiesShort", 1, IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetStats", 1, IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, 24,
                  Cat({U32(0), U32(3), U32(0), U32(0), U32(0), U32(0)}), 0, -1, ThreeBytesSent},
        IoctlCase{"GetStatsShort", 1, IOCTL_SERIAL_GET_STATS, {}, 23, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"GetServiceKeyShort", 1, IOCTL_HVSER_GET_SERVICE_KEY, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"ImmediateCharNoInput", 1, IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"Purge", 1, IOCTL_SERIAL_PURGE, U32(0xF), 0, STATUS_SUCCESS, 0, {}},
        IoctlCase{"ControlNotifyShortOutput", 1, IOCTL_HVUSB_HVDEV_NOTIFY, {}, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        IoctlCase{"UnknownCode", 1, 0x1B0FF0, {}, 4, STATUS_INVALID_PARAMETER, 0, {}},
        IoctlCase{"MethodNeither", 1, 0x22200B, {}, 4, STATUS_UNSUCCESSFUL, 0, {}},
        // Internal codes: the two settings codes are known and not supported, any other is invalid.
        IoctlCase{"InternalBasicSettings", 1, IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 0, STATUS_NOT_SUPPORTED, 0, {},
                  0, -1, nullptr, nullptr, true},
        IoctlCase{"InternalRestoreSettings", 1, IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, {}, 0, STATUS_NOT_SUPPORTED, 0,
                  {}, 0, -1, nullptr, nullptr, true},
        IoctlCase{"InternalOther", 1, IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_INVALID_PARAMETER, 0, {}, 0,
                  -1, nullptr, nullptr, true}),
    [](const ::testing::TestParamInfo<IoctlCase>& p) { return std::string(p.param.label); });

using IoctlTest = SerialTest;

// A second notify request while one is pending is refused; the first stays pending.
TEST_F(IoctlTest, SecondNotifyRequestIsRefused)
{
    Plug(u"COM5");
    auto file = Open(u"\\\\.\\COM5");
    ASSERT_NE(nullptr, file);
    // Stays pending because no event arrives in this test, which gives the second request
    // something to collide with.
    k::RequestPtr first = file->IoctlAsync(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, file->Ioctl(IOCTL_HVRNSER_WAIT_NOTIFY, {}, 4));
    // Checked after the refusal, to show that refusing the second request did not complete the
    // first.
    EXPECT_FALSE(first->Done());
    // Has to come before the wait: nothing else here completes the first request. Closing cancels
    // it, so it ends with STATUS_CANCELLED and no handle is left with a request outstanding.
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    ASSERT_TRUE(first->Wait());
    EXPECT_EQ(STATUS_CANCELLED, first->Status());
}

// Control requests on a port that is neither started nor open are refused.
TEST_F(IoctlTest, PortNeitherStartedNorOpenRefusesControlRequests)
{
    PortOptions options;
    options.start = false;
    Plug(u"COM5", options);
    // The port has no link before START; reach the named device directly.
    std::unique_ptr<k::DeviceFile> file;
    NTSTATUS status = k::DeviceFile::Open(u"\\Device\\HVUSB_COM5_1", &file);
    ASSERT_EQ(STATUS_SUCCESS, status);
    // Being open is enough, even without START. This makes the refusal further down the effect of
    // the close, since nothing else changes between the two requests.
    EXPECT_EQ(STATUS_SUCCESS, file->Ioctl(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4));
    EXPECT_EQ(STATUS_SUCCESS, file->Close());
    // Not open any more: a request from a kernel-mode caller without a handle of its own is refused.
    PDEVICE_OBJECT device = k::FindDevice(u"\\Device\\HVUSB_COM5_1");
    // The device object is still found by name after the close, so the request below reaches the
    // driver and is refused there.
    ASSERT_NE(nullptr, device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG mask = 0;
    // The FALSE before the event makes this an ordinary device control, not an internal one. The
    // I/O manager frees this IRP when it completes, so the result is read from iosb and the IRP is
    // not touched after the call.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_GET_WAIT_MASK, device, nullptr, 0, &mask, sizeof(mask), FALSE,
                                             &done, &iosb);
    ASSERT_NE(nullptr, irp);
    if (IoCallDriver(device, irp) == STATUS_PENDING) {
        // The event, status block and mask live on this stack frame, so a pending request has to
        // finish before the function may return.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(STATUS_DELETE_PENDING, iosb.Status);
}

} // namespace
} // namespace kelo::serial_test
