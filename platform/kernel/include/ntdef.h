// Basic types of the kernel stand-in: integers, counted strings, lists, GUIDs, interlocked operations and
// object attributes, in the platform's names. WCHAR is char16_t: write wide literals as u"..." (or KTEXT("...")).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Calling-convention and annotation words the platform's prototypes carry; empty here.
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FASTCALL
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define FORCEINLINE inline __attribute__((always_inline))
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_(irql)
#define _Function_class_(name)
#define _Use_decl_annotations_

// The ## joins the prefix to the argument before macros are expanded, so KTEXT("ab") gives u"ab",
// but passing a macro that stands for a literal pastes u onto the macro's name.
#define KTEXT(s) u##s

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef signed char CCHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
// Fixed at 32 bits rather than spelled long, which is 64 bits wide on LP64 hosts and would change
// the layout of every structure that holds one.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
// The _PTR types are as wide as a pointer, so an address survives a round trip through them;
// through LONG or ULONG it would lose its upper half on a 64-bit host.
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
// One byte, not bool: a conversion keeps just the low 8 bits, so (BOOLEAN)(flags & 0x100) is 0
// even when the bit is set. Compare with 0 first.
typedef UCHAR BOOLEAN;
typedef int BOOL;
typedef char16_t WCHAR;
// Signed, so that error codes, which have the top bit set, test as negative.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef LONG KPRIORITY;
typedef CCHAR KPROCESSOR_MODE;
typedef UCHAR KIRQL;
typedef ULONG_PTR KSPIN_LOCK;
// A plain void pointer, so the compiler accepts any non-const object pointer where a handle is
// wanted.
typedef PVOID HANDLE;

typedef BOOLEAN* PBOOLEAN;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef UCHAR* PUCHAR;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef WCHAR* PWCH;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWCH;
typedef const WCHAR* PCWSTR;
typedef NTSTATUS* PNTSTATUS;
typedef HANDLE* PHANDLE;
typedef KIRQL* PKIRQL;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ACCESS_MASK* PACCESS_MASK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
// <cstddef> has already defined NULL by this point, so this fallback is normally skipped and NULL
// stays the library's own null constant.
#define NULL nullptr
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu
#define MAXLONG 0x7fffffff

// The halves overlay QuadPart on a little-endian host: QuadPart 0x100000002 reads as LowPart 2 and
// HighPart 1. HighPart carries the sign, so -1 is LowPart 0xffffffff with HighPart -1. Setting one
// half leaves the other as it was, so set both or use QuadPart.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// ---- GUIDs ----------------------------------------------------------------------------------------------
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

// An inline constexpr variable may be defined in a header that many sources include, and all of
// them share one object, so no single source has to supply the definition.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Comparing raw bytes is valid because the structure has no padding: 4 + 2 + 2 + 8 = 16 bytes.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool InlineIsEqualGUID(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

// ---- memory ---------------------------------------------------------------------------------------------
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
// The form to use when the two ranges may overlap; RtlCopyMemory is memcpy, whose behaviour is
// undefined then.
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset's order; swapped arguments still compile.
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
// Zeroes through volatile stores so that the clearing of a secret is never optimised away: a word at a time
// where the memory is word-aligned, the bytes before and after one at a time. The word type may alias any
// object, so a read of the wiped object after the wipe sees the zeroes.
typedef ULONG_PTR __attribute__((may_alias)) KELO_WIPE_WORD;
// With 8-byte words, an address ending in 5 and Length 20, the first loop clears 3 bytes, the
// second 2 words and the last 1 byte. A zero Length writes nothing.
inline PVOID RtlSecureZeroMemory(PVOID Destination, SIZE_T Length)
{
    volatile UCHAR* bytes = static_cast<volatile UCHAR*>(Destination);
    // Length is tested as well as the alignment because a short buffer can end before the first
    // word boundary.
    while (Length != 0 && (reinterpret_cast<ULONG_PTR>(bytes) & (sizeof(ULONG_PTR) - 1)) != 0) {
        *bytes++ = 0;
        Length--;
    }
    volatile KELO_WIPE_WORD* words = reinterpret_cast<volatile KELO_WIPE_WORD*>(bytes);
    // Going on only while a whole word remains keeps the unsigned Length from wrapping below zero
    // and leaves fewer than a word's bytes for the last loop.
    for (; Length >= sizeof(KELO_WIPE_WORD); Length -= sizeof(KELO_WIPE_WORD)) {
        *words++ = 0;
    }
    bytes = reinterpret_cast<volatile UCHAR*>(words);
    while (Length != 0) {
        *bytes++ = 0;
        Length--;
    }
    return Destination;
}
// Nonzero means equal, the opposite sense of memcmp's result.
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The operand of sizeof is not evaluated, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Works on true arrays only: given a PWCHAR on a 64-bit host it yields 8 / 2 = 4, whatever the
// buffer's size.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
// Steps back from a field to the structure holding it: a LIST_ENTRY at 0x1010 whose offset in the
// type is 0x10 gives 0x1000. Nothing checks that the address really is that field, so a bare list
// head passed here yields a meaningless pointer.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// The alignment must be a power of two for the mask to work. For 13 and 8, 20 & ~7 gives 16, while
// 16 stays 16. A length within alignment - 1 of the largest value wraps to 0.
#define ALIGN_UP_BY(length, alignment) (((ULONG_PTR)(length) + (alignment)-1) & ~((ULONG_PTR)(alignment)-1))
// The smaller argument is evaluated twice, so pass nothing with side effects.
#define min_kelo(a, b) (((a) < (b)) ? (a) : (b))

// ---- doubly and singly linked lists ---------------------------------------------------------------------
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Needed before any other use of the head: a merely zeroed head doesn't count as empty, and
// inserting into it would go through a null pointer. Calling it on a list in use drops the entries
// without unlinking them.
inline VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }
// Only the neighbours change; the removed entry keeps its old links. Removing it a second time
// would write through those stale pointers and can corrupt the list.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    // The neighbours are the same entry only when just the head is left, so TRUE means the list is
    // now empty.
    return (BOOLEAN)(Flink == Blink);
}
// On an empty list this returns the head itself, not null, so check IsListEmpty before passing the
// result to CONTAINING_RECORD.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
// An empty list needs no special case: its Blink is the head, so both of the head's links end up
// at Entry. Paired with RemoveHeadList this makes a first-in, first-out queue.
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// ListToAppend is spliced in as an ordinary entry, not skipped as a head. Appending the ring B, C
// to a head followed by A gives A, B, C. To move another list's contents, first unlink its head
// and pass its first entry.
inline VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend)
{
    // The old tail is saved because ListHead->Blink is overwritten before ListToAppend->Blink has
    // to receive it.
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}
// Returns null on an empty list, unlike RemoveHeadList. The head's Next must start as null, as
// that marks the end.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != nullptr) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}
inline VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// ---- counted strings ------------------------------------------------------------------------------------
// Length and MaximumLength are in bytes; Buffer need not be terminated.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, OEM_STRING, *PSTRING, *PANSI_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;

#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
// The largest even value a USHORT can hold, as each character takes two bytes: 32767 * 2 = 65534.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// Initialises a UNICODE_STRING from a u"" literal (or a WCHAR array).
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING{(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWCH)(s)}
// For u"abc", Length is 6 and MaximumLength 8, since only the latter counts the terminator. The
// string points into the buffer declared beside it, so a copy of it made in a function must not
// outlive that scope.
#define DECLARE_CONST_UNICODE_STRING(_var, _string) \
    const WCHAR _var##_buffer[] = _string;          \
    const UNICODE_STRING _var = {sizeof(_string) - sizeof(WCHAR), sizeof(_string), (PWCH)_var##_buffer}
// _size counts characters while MaximumLength is in bytes: 64 gives 128. A _size of 32768 would
// need 65536, which doesn't fit a USHORT, and the braces reject that narrowing at compile time.
#define DECLARE_UNICODE_STRING_SIZE(_var, _size) \
    WCHAR _var##_buffer[_size];                  \
    UNICODE_STRING _var = {0, (_size) * sizeof(WCHAR), _var##_buffer}

// BufferSize is in bytes, not characters. The buffer itself is not written, so it holds no
// terminator until something puts one there.
inline VOID RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCHAR Buffer, USHORT BufferSize)
{
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = BufferSize;
    UnicodeString->Buffer = Buffer;
}
inline VOID RtlInitEmptyAnsiString(PANSI_STRING AnsiString, PCHAR Buffer, USHORT BufferSize)
{
    AnsiString->Length = 0;
    AnsiString->MaximumLength = BufferSize;
    AnsiString->Buffer = Buffer;
}

// ---- interlocked operations (sequentially consistent) ---------------------------------------------------
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so exactly one of several threads dropping a reference sees 0.
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value from before the addition, while InterlockedAdd returns the sum: adding 3 to 5
// gives 5 here and 8 there.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns what Destination held; the exchange took place exactly when that equals Comparand.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    LONG expected = Comparand;
    // On failure the builtin overwrites expected with the value found, and on success leaves it
    // equal to Comparand, so returning it covers both cases. The false asks for the strong form,
    // which doesn't fail when the values match.
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
// The result is the previous value, which lets a caller see whether it was the one to set a bit.
// InterlockedAnd and InterlockedXor do the same.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand)
{
    LONG64 expected = Comparand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Only the address is compared, so an object freed and replaced by another at the same address
// still matches.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    PVOID expected = Comparand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
// Plain atomic reads and writes of shared words (ReadNoFence / WriteNoFence of the platform, made atomic).
inline LONG ReadNoFence(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline VOID WriteNoFence(LONG volatile* Destination, LONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
inline VOID WriteRelease(LONG volatile* Destination, LONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
// Publishes an object: fill it in first, then store its pointer here, and a reader that gets the
// pointer through ReadPointerAcquire sees the contents.
inline VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// As the platform does on x86: a locked read-modify-write of a local orders every earlier store before every
// later load (and the thread sanitizer, which takes no bare fence, accepts it).
inline VOID KeMemoryBarrier()
{
    LONG barrier = 0;
    __atomic_fetch_or(&barrier, 0, __ATOMIC_SEQ_CST);
}
// Restrains only the compiler; the processor may still reorder the accesses, so it can't replace
// KeMemoryBarrier between threads.
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)

// ---- object attributes ----------------------------------------------------------------------------------
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The loop makes the six assignments one statement, so the macro fits an unbraced if. It evaluates
// p six times, and it stores the name and descriptor as pointers, so both must stay valid as long
// as the attributes are used.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)
