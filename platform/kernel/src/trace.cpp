// The tracing sink: KeloTrace and DbgPrint lines kept for the tests, echoed to stderr on request.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "internal.h"

namespace {

// Formats each trace or debug print into one line and keeps it in a bounded queue that tests can
// copy, search or clear. The print functions all go through Add, which drops the message early
// when keeping is off and otherwise appends it under this lock. The switch and its counter are
// atomics, so the early exit takes no lock.
std::mutex& gLock = *new std::mutex;
std::deque<kelo::kernel::TraceLine>& gLines = *new std::deque<kelo::kernel::TraceLine>;
bool gEcho = std::getenv("KELO_TRACE") != nullptr;
std::atomic<bool> gKept{true};
// Counts messages that reached Add while keeping was off, which callers could have avoided by
// asking KeloTraceEnabled first.
std::atomic<uint64_t> gInVain{0};
constexpr size_t kMaxLines = 200000;

void Add(ULONG level, ULONG flags, PCSTR format, va_list args)
{
    if (!gKept.load(std::memory_order_relaxed)) {
        gInVain.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Longer messages are cut to fit the buffer and its terminating null.
    char buffer[2048];
    RtlStringCbVPrintfA(buffer, sizeof(buffer), format, args);
    std::string text(buffer);
    // Trailing line ends go, so a message sent as "done\r\n" is kept as "done" and echoed with a
    // single newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::lock_guard<std::mutex> guard(gLock);
    if (gEcho) {
        // The echo must precede the push below, which moves the text away.
        std::fprintf(stderr, "[trace %u %08x] %s\n", level, flags, text.c_str());
    }
    gLines.push_back(kelo::kernel::TraceLine{level, flags, std::move(text)});
    // The oldest line gives way once the limit is passed, so a long run keeps its latest 200000
    // lines.
    if (gLines.size() > kMaxLines) {
        gLines.pop_front();
    }
}

} // namespace

namespace kelo::kernel {

std::vector<TraceLine> TraceLines()
{
    std::lock_guard<std::mutex> guard(gLock);
    return std::vector<TraceLine>(gLines.begin(), gLines.end());
}

std::vector<std::string> TraceTexts()
{
    std::lock_guard<std::mutex> guard(gLock);
    std::vector<std::string> texts;
    for (auto& l : gLines) {
        texts.push_back(l.text);
    }
    return texts;
}

bool TraceContains(std::string_view fragment)
{
    std::lock_guard<std::mutex> guard(gLock);
    for (auto& l : gLines) {
        if (l.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void ClearTrace()
{
    std::lock_guard<std::mutex> guard(gLock);
    gLines.clear();
}

void SetTracesKept(bool kept) { gKept.store(kept, std::memory_order_relaxed); }

uint64_t TracesFormattedInVain() { return gInVain.load(std::memory_order_relaxed); }

void SetTraceEcho(bool echo)
{
    std::lock_guard<std::mutex> guard(gLock);
    gEcho = echo;
}

namespace detail {
// ClearTrace takes and releases gLock itself, so it must not be called with that lock held. The
// echo setting survives a reset.
void ResetTrace()
{
    ClearTrace();
    SetTracesKept(true);
    gInVain.store(0, std::memory_order_relaxed);
}
} // namespace detail
} // namespace kelo::kernel

BOOLEAN KeloTraceEnabled(ULONG) { return gKept.load(std::memory_order_relaxed) ? TRUE : FALSE; }

VOID KeloTraceV(ULONG Level, ULONG Flags, PCSTR Format, va_list Args) { Add(Level, Flags, Format, Args); }

VOID KeloTrace(ULONG Level, ULONG Flags, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    Add(Level, Flags, Format, args);
    va_end(args);
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    Add(0, 0, Format, args);
    va_end(args);
    return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // The component id is stored in the flags field of the line.
    Add(Level, ComponentId, Format, args);
    va_end(args);
    return 0;
}
