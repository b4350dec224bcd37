// The test side of the stand-in's named notification events and of the process a request comes from.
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

namespace detail {
void NoteFileProcess(const void* file, ULONG process); // 0 forgets the file
void ResetNamedEvents();
} // namespace detail

} // namespace kelo::kernel
