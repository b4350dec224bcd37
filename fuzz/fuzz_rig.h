// Shared by the fuzz targets: how a finding is reported, and the one rig of a process, set up at the first
// input and torn down at exit (before the stand-ins' own statics go, so that drivers unload cleanly).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelo::fuzz {

[[noreturn]] inline void Finding(const char* target, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "%s: %s: %s\n", target, what, detail.c_str());
    std::abort();
}

// An input read as a program, once, front to back; past the end every read is 0.
class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Peek() const { return at_ < size_ ? data_[at_] : 0; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            v |= (uint32_t)Byte() << (8 * i);
        }
        return v;
    }
    std::vector<uint8_t> Bytes(size_t n)
    {
        std::vector<uint8_t> out(n);
        for (auto& b : out) {
            b = Byte();
        }
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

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
