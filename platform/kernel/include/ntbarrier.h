// Sized shared-word reads and writes as the platform spells them: ReadXxxAcquire / WriteXxxRelease order
// against surrounding accesses, the NoFence forms are single untorn accesses without ordering. The LONG and
// pointer forms are in ntdef.h.
#pragma once

#include "ntdef.h"

// Name is pasted between Read or Write and the suffix, so UShort yields ReadUShortAcquire,
// ReadUShortNoFence, WriteUShortRelease and WriteUShortNoFence. Stores made before a Release write
// are visible to a thread whose Acquire read returns the value written. The NoFence forms give no
// such guarantee, so they can't publish other data.
#define KELO_BARRIER_ACCESSORS(Name, Type)                                                                     \
    inline Type Read##Name##Acquire(Type const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); } \
    inline Type Read##Name##NoFence(Type const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); } \
    inline VOID Write##Name##Release(Type volatile* Destination, Type Value)                                   \
    {                                                                                                          \
        __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);                                                \
    }                                                                                                          \
    inline VOID Write##Name##NoFence(Type volatile* Destination, Type Value)                                   \
    {                                                                                                          \
        __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                                                \
    }

// These names don't clash with the LONG forms in ntdef.h, which carry no type word (ReadAcquire,
// WriteRelease). A further type needs its line before the #undef.
KELO_BARRIER_ACCESSORS(UChar, UCHAR)
KELO_BARRIER_ACCESSORS(Boolean, BOOLEAN)
KELO_BARRIER_ACCESSORS(UShort, USHORT)
KELO_BARRIER_ACCESSORS(ULong, ULONG)
KELO_BARRIER_ACCESSORS(Long64, LONG64)

#undef KELO_BARRIER_ACCESSORS

inline PVOID ReadPointerNoFence(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// Use WritePointerRelease instead when the object pointed to has just been filled in, since
// another thread may see this store before those.
inline VOID WritePointerNoFence(PVOID volatile* Destination, PVOID Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
