// Threads and asynchronous procedure calls of the user-mode stand-in. Threads are real threads; a call queued
// to a thread runs only on that thread, inside one of its alertable waits. There is no TerminateThread: a
// thread ends by returning from its routine.
#pragma once

#include "kelo_win32_types.h"

constexpr DWORD STILL_ACTIVE = 259;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
typedef void (*PAPCFUNC)(ULONG_PTR parameter);

// Flags other than 0 are refused (ERROR_INVALID_PARAMETER). The handle is signalled when the thread ends.
HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then the value its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
// 0 (with ERROR_INVALID_HANDLE or ERROR_GEN_FAILURE) when the handle is no thread or the thread has ended.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data);
