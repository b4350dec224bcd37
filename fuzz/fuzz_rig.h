// Shared by the fuzz targets: how a finding is reported, and the one rig of a process, set up at the first
// input and torn down at exit (before the stand-ins' own statics go, so that drivers unload cleanly).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelo::fuzz {

[[noreturn]] inline void Finding(const char* target, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s: %s: %s\n", target, what, detail.c_str());
    std::abort();
}

template <class Rig>
Rig& TheRig()
{
    static Rig* rig = nullptr;
    if (rig == nullptr) {
        rig = new Rig();
        std::atexit([] {
            delete rig;
            rig = nullptr;
        });
    }
    return *rig;
}

} // namespace kelo::fuzz
