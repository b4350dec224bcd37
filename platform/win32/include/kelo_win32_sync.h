// Events, mutexes, waitable timers, critical sections and waits of the user-mode stand-in. Time-outs and
// relative timers run on the stand-in clock's interrupt time, absolute timers on its system time, so virtual
// time ends them and a clock set back delays only absolute timers. Alertable waits run the thread's queued
// asynchronous procedure calls (kelo_win32_thread.h) when no object is signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "kelo_win32_types.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0u;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
inline HANDLE CreateEvent(SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return CreateEventW(security, manualReset, initialState, name);
}
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A mutex owned by one thread at a time, recursively; a thread that ends while owning it abandons it, and the
// next wait that takes it answers WAIT_ABANDONED_0 + index (the taker owns it).
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initialOwner, LPCWSTR name);
inline HANDLE CreateMutex(SECURITY_ATTRIBUTES* security, BOOL initialOwner, LPCWSTR name)
{
    return CreateMutexW(security, initialOwner, name);
}
// FALSE with ERROR_NOT_OWNER when the caller does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef void (*PTIMERAPCROUTINE)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

// Manual-reset (notification) or auto-reset (synchronisation) timers. A due time below 0 is relative
// (100-ns units), otherwise absolute system time (FILETIME scale). Setting a timer clears its signal;
// cancelling it does not clear a signal it already gave. Completion routines are not supported
// (ERROR_NOT_SUPPORTED): waiters wait on the timer itself.
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* security, BOOL manualReset, LPCWSTR name);
inline HANDLE CreateWaitableTimer(SECURITY_ATTRIBUTES* security, BOOL manualReset, LPCWSTR name)
{
    return CreateWaitableTimerW(security, manualReset, name);
}
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Waits for one (the lowest signalled index is answered) or all of up to 64 objects.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);
// Alertable forms: when no object is signalled and the thread has queued calls, they all run (first queued
// first) and the wait answers WAIT_IO_COMPLETION.
DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds, BOOL alertable);
// 0, or WAIT_IO_COMPLETION when an alertable sleep ran queued calls.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
inline void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

// Critical sections: recursive, owned by one thread; the spin count is kept and has no effect.
typedef struct _CRITICAL_SECTION {
    void* Impl;
    DWORD SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

namespace kelo::win32 {

// Host side, for tests on virtual time. The threads now blocked in a timed wait of the stand-in (a wait with
// a time-out, a sleep) whose time-out has not yet come, each counted from its wait's first look that found
// nothing ready until the wait returns: a test that must move time only once a thread has gone to wait on
// it waits for this count instead of guessing.
size_t TimedWaiters();
// Waits (real time, at most `limit`) until TimedWaiters() reaches `count`, or until `stop` (asked at least every
// millisecond) holds; true only for the count.
bool WaitForTimedWaiters(size_t count, std::chrono::milliseconds limit, const std::function<bool()>& stop = {});

} // namespace kelo::win32
