// The driver's trace sink and level.
#include "location_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Filters driver traces by level, formats them and hands them to one replaceable sink. The level
// is atomic, so disabled traces return without taking gSinkLock, which guards only the sink
// pointer.
std::mutex gSinkLock;
std::shared_ptr<std::function<void(LocationTraceLevel, const std::string&)>> gSink;
std::atomic<int> gLevel{static_cast<int>(LocationTraceLevel::Information)};

} // namespace

bool LocationTraceEnabled(LocationTraceLevel level)
{
    // Larger numbers are more detailed: at Information (4), Error (2) passes and Verbose (5) stops
    // here.
    if (static_cast<int>(level) > gLevel.load()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(gSinkLock);
    return gSink != nullptr;
}

void LocationTrace(LocationTraceLevel level, const char* format, ...)
{
    if (static_cast<int>(level) > gLevel.load()) {
        return;
    }
    std::shared_ptr<std::function<void(LocationTraceLevel, const std::string&)>> sink;
    {
        std::lock_guard<std::mutex> guard(gSinkLock);
        // The shared copy keeps the sink alive if it is replaced meanwhile, and calling it
        // unlocked lets a sink trace without deadlock.
        sink = gSink;
    }
    if (!sink) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    (*sink)(level, text);
}

void SetLocationTraceSink(std::function<void(LocationTraceLevel, const std::string&)> sink)
{
    std::lock_guard<std::mutex> guard(gSinkLock);
    gSink = sink ? std::make_shared<std::function<void(LocationTraceLevel, const std::string&)>>(std::move(sink))
                 : nullptr;
}

void SetLocationTraceLevel(LocationTraceLevel level) { gLevel.store(static_cast<int>(level)); }
