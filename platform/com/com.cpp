// Task allocator, GUID text form and new GUIDs, and creation of the stand-in's in-process classes.
#include "kelo_com.h"
#include "kelo_com_module.h"
#include "kelo_portable_device.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace kelo::com {
namespace {

// Implements the task allocator on the C heap, converts GUIDs to text and back, makes random GUIDs
// and creates in-process objects by class id. CoCreateInstance checks the request, then the
// failure countdown armed by FailCreateInstanceAt, then three built-in classes, and last the table
// behind FindInprocClass. The parser moves one shared position through the text with Expect and
// ReadHex. The countdown is atomic and the random generator sits behind a mutex, so threads can
// share both.
std::atomic<int> gFailCreateAt{0};

// Counts one creation against the armed number and tells whether this is the one to fail. Armed
// with 3, successive calls return false, false, true, and the counter then rests at 0.
bool TakeInjectedFailure()
{
    int nth = gFailCreateAt.load();
    while (nth > 0) {
        // A failed exchange reloads nth with the current count, so the loop retries on fresh data.
        // Just one thread can move the count from 1 to 0, so one arming fails one creation.
        if (gFailCreateAt.compare_exchange_weak(nth, nth - 1)) {
            return nth == 1;
        }
    }
    return false;
}

// Gives 0 to 15, or -1 for anything else. The terminator also gives -1, which stops a parse at the
// end of a short string.
int HexValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Reads `digits` hex digits at text[*pos], advancing *pos; false on a non-digit.
bool ReadHex(LPCOLESTR text, size_t* pos, int digits, uint64_t* value)
{
    *value = 0;
    // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then 0x1A. On a bad digit
    // *pos stays on it and *value keeps the digits read so far.
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(text[*pos]);
        if (v < 0) {
            return false;
        }
        *value = (*value << 4) | static_cast<uint64_t>(v);
        ++*pos;
    }
    return true;
}

// Steps over c if it is next; on a mismatch the position stays, so a parse never moves past the
// terminator.
bool Expect(LPCOLESTR text, size_t* pos, WCHAR c)
{
    if (text[*pos] != c) {
        return false;
    }
    ++*pos;
    return true;
}

} // namespace

// Replaces a countdown still running; a negative number disarms just as 0 does.
void FailCreateInstanceAt(int nth) { gFailCreateAt.store(nth < 0 ? 0 : nth); }

HRESULT CreatePortableDeviceValues(REFIID riid, void** ppv);
HRESULT CreatePortableDeviceKeyCollection(REFIID riid, void** ppv);
HRESULT CreatePortableDeviceValuesCollection(REFIID riid, void** ppv);

} // namespace kelo::com

// A request for 0 bytes becomes 1, because malloc(0) may return null and callers read null as out
// of memory.
LPVOID CoTaskMemAlloc(size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
// Rounding 0 up to 1 keeps this a resize, since realloc to size 0 may free the block. When it
// returns null, the old block is still valid and still the caller's.
LPVOID CoTaskMemRealloc(LPVOID pv, size_t cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    // 32 hex digits, 4 hyphens, 2 braces and the terminator make 39.
    constexpr int kChars = 39;
    if (lpsz == nullptr || cchMax < kChars) {
        return 0;
    }
    char text[kChars + 1];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
                  rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6],
                  rguid.Data4[7]);
    // Widens character by character; index 38 is the terminator snprintf wrote, so it is copied
    // too.
    for (int i = 0; i < kChars; ++i) {
        lpsz[i] = static_cast<WCHAR>(text[i]);
    }
    return kChars;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    if (lplpsz == nullptr) {
        return E_INVALIDARG;
    }
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (*lplpsz == nullptr) {
        return E_OUTOFMEMORY;
    }
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    using kelo::com::Expect;
    using kelo::com::ReadHex;
    if (lpsz == nullptr || pclsid == nullptr) {
        return E_INVALIDARG;
    }
    size_t pos = 0;
    uint64_t d1 = 0, d2 = 0, d3 = 0, b = 0;
    GUID g{};
    // The && chain stops at the first mismatch, so nothing is read beyond the terminator of a
    // short string.
    bool ok = Expect(lpsz, &pos, L'{') && ReadHex(lpsz, &pos, 8, &d1) && Expect(lpsz, &pos, L'-') &&
              ReadHex(lpsz, &pos, 4, &d2) && Expect(lpsz, &pos, L'-') && ReadHex(lpsz, &pos, 4, &d3) &&
              Expect(lpsz, &pos, L'-');
    // The last eight bytes are written as two, a hyphen, then six, hence the hyphen check before
    // byte 2.
    for (int i = 0; ok && i < 8; ++i) {
        if (i == 2) {
            ok = Expect(lpsz, &pos, L'-');
        }
        ok = ok && ReadHex(lpsz, &pos, 2, &b);
        g.Data4[i] = static_cast<uint8_t>(b);
    }
    // Requiring the terminator right after the brace rejects trailing text. The result is built in
    // g, so a failed parse leaves *pclsid untouched.
    ok = ok && Expect(lpsz, &pos, L'}') && lpsz[pos] == L'\0';
    if (!ok) {
        return CO_E_CLASSSTRING;
    }
    g.Data1 = static_cast<uint32_t>(d1);
    g.Data2 = static_cast<uint16_t>(d2);
    g.Data3 = static_cast<uint16_t>(d3);
    *pclsid = g;
    return NOERROR;
}

HRESULT CoCreateGuid(GUID* pguid)
{
    if (pguid == nullptr) {
        return E_INVALIDARG;
    }
    // The generator is not safe for concurrent use, so both draws happen under the lock; the bits
    // are unpacked after it is released.
    static std::mutex lock;
    static std::mt19937_64 generator{std::random_device{}()};
    uint64_t hi, lo;
    {
        std::lock_guard<std::mutex> guard(lock);
        hi = generator();
        lo = generator();
    }
    // The top 32 bits of hi fill Data1 and the next 16 fill Data2. Data3 keeps the low 12 bits,
    // and the version digit takes the place of bits 12 to 15.
    pguid->Data1 = static_cast<uint32_t>(hi >> 32);
    pguid->Data2 = static_cast<uint16_t>(hi >> 16);
    // Version 4 (random), variant 10xx.
    pguid->Data3 = static_cast<uint16_t>((hi & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) {
        // Takes lo from its highest byte down: the shift is 56 for byte 0 and 0 for byte 7.
        pguid->Data4[i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    }
    pguid->Data4[0] = static_cast<uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

// Clears *ppv before the other checks, so a request refused here leaves null rather than a stale
// pointer.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    // Tests a single bit, so a caller may combine the in-process flag with other contexts.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    // Comes after the argument checks and before the class lookup: a malformed request does not
    // use up the countdown, but one for an unknown class does.
    if (kelo::com::TakeInjectedFailure()) {
        return E_OUTOFMEMORY;
    }
    if (IsEqualCLSID(rclsid, CLSID_PortableDeviceValues)) {
        return kelo::com::CreatePortableDeviceValues(riid, ppv);
    }
    if (IsEqualCLSID(rclsid, CLSID_PortableDeviceKeyCollection)) {
        return kelo::com::CreatePortableDeviceKeyCollection(riid, ppv);
    }
    if (IsEqualCLSID(rclsid, CLSID_PortableDeviceValuesCollection)) {
        return kelo::com::CreatePortableDeviceValuesCollection(riid, ppv);
    }
    // Runs after the built-in classes, so registering one of their ids does not override them
    // here. The table's lock is already released when create runs, so create may itself register
    // or look up classes.
    if (const kelo::com::CreateFunction create = kelo::com::FindInprocClass(rclsid)) {
        return create(riid, ppv);
    }
    return REGDB_E_CLASSNOTREG;
}
