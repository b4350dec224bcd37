// The stand-in's data protection service: a length-preserving keyed transform of a buffer. Its key is the
// machine's (the test sets it); drivers never see it. Not cryptographically strong: it only has to make the
// stored form differ from the secret and depend on the machine.
#include <atomic>

#include "internal.h"

namespace kelo::kernel {
namespace {

constexpr uint64_t kDefaultMachineKey = 0x6B656C6F2D6D6B31ull;
std::atomic<uint64_t> gMachineKey{kDefaultMachineKey};

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

NTSTATUS Transform(PVOID buffer, ULONG length)
{
    if (buffer == nullptr && length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint64_t key = gMachineKey.load();
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (ULONG i = 0; i < length; i++) {
        bytes[i] ^= static_cast<uint8_t>(Mix(key ^ (i / 8)) >> (8 * (i % 8)));
    }
    return STATUS_SUCCESS;
}

} // namespace

void SetMachineKey(uint64_t key) { gMachineKey.store(key); }

namespace detail {
void ResetProtection() { gMachineKey.store(kDefaultMachineKey); }
} // namespace detail

} // namespace kelo::kernel

NTSTATUS KeloProtectData(PVOID Buffer, ULONG Length) { return kelo::kernel::Transform(Buffer, Length); }

NTSTATUS KeloUnprotectData(PVOID Buffer, ULONG Length) { return kelo::kernel::Transform(Buffer, Length); }
