// The test side of the stand-in's named notification events, of the process a request comes from and of the
// end of a process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wdm.h"

namespace kelo::kernel {

// The state of the named event (full name, e.g. \BaseNamedObjects\X); nullopt when no such event exists.
std::optional<bool> NamedEventSignalled(std::u16string_view name);
std::vector<std::u16string> NamedEvents();
// Another program's event of that name (the handle keeps it; close it with ZwClose).
HANDLE CreateNamedEvent(std::u16string_view name);
// The end of a user-mode process, as its last thread exiting tells the registered process-notify routines: each
// is called on this thread at PASSIVE_LEVEL (close the process's files first, as the platform has by then).
void EndProcess(ULONG process);

namespace detail {
void NoteFileProcess(const void* file, ULONG process); // 0 forgets the file
void ResetNamedEvents();
} // namespace detail

} // namespace kelo::kernel
