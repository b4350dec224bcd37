// Per-thread last error and the handle table shared by every kind of kernel object of the stand-in.
#pragma once

#include "kelo_win32_types.h"

DWORD GetLastError();
void SetLastError(DWORD error);

// Closes any handle of the stand-in; a handle closed twice or never opened gives ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

namespace kelo::win32 {

// Number of handles currently open (tests check that nothing is leaked).
size_t OpenHandleCount();

} // namespace kelo::win32
