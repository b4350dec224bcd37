// The stand-in's IP Helper tables: unicast addresses and IP forward entries of every interface, kept by the
// NDIS host and changed only through the kernel-mode IP Helper calls (or seeded by a test).
#include <cstring>
#include <mutex>
#include <vector>

#include "kelo/ndis_host.h"
#include "netioapi.h"

namespace kelo::ndis {
namespace {

// Allocation in Snapshot and release in FreeMibTable must use the same tag, because
// ExFreePoolWithTag is given the tag to match against the block.
#define KELO_TAG_MIB_TABLE KELO_POOL_TAG("MibT")

// One mutex guards both vectors. It is not recursive, so code that holds it must not call another
// function here that takes it.
struct Tables {
    std::mutex mutex;
    std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
    std::vector<MIB_IPFORWARD_ROW2> routes;
};

Tables& T()
{
    // Built on first use, which C++ makes thread-safe, so the tables are ready even for a caller
    // that runs during static initialization.
    static Tables tables;
    return tables;
}

// Whatever is not AF_INET counts as 16 bytes, so the create and delete calls check the family
// before they rely on this.
size_t AddressBytes(ADDRESS_FAMILY family) { return family == AF_INET ? 4 : 16; }

const void* AddressOf(const SOCKADDR_INET& a)
{
    return a.si_family == AF_INET ? (const void*)&a.Ipv4.sin_addr : (const void*)&a.Ipv6.sin6_addr;
}

bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b)
{
    // Only family and address bytes count; port, flow information and scope ID are ignored. The
    // family is compared first, so both sides have the same length when memcmp runs.
    return a.si_family == b.si_family && std::memcmp(AddressOf(a), AddressOf(b), AddressBytes(a.si_family)) == 0;
}

bool SameAddressRow(const MIB_UNICASTIPADDRESS_ROW& a, const MIB_UNICASTIPADDRESS_ROW& b)
{
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value && SameAddress(a.Address, b.Address);
}

bool SameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b)
{
    return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
           SameAddress(a.DestinationPrefix.Prefix, b.DestinationPrefix.Prefix) &&
           a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength && SameAddress(a.NextHop, b.NextHop);
}

bool FamilyValid(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }

// The IP Helper's kernel routines run at PASSIVE_LEVEL only.
bool AtPassive(const char* routine)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        ReportProblem(std::string(routine) + " called above PASSIVE_LEVEL");
        return false;
    }
    return true;
}

// Copies the rows of `family` into a pool table of the MIB layout.
template <class Table, class Row, class FamilyOf>
NTSTATUS Snapshot(const std::vector<Row>& rows, ADDRESS_FAMILY family, Table** out, FamilyOf familyOf)
{
    // Reads the live vector, so the caller must hold the mutex.
    std::vector<Row> chosen;
    for (const Row& row : rows) {
        if (family == AF_UNSPEC || familyOf(row) == family) {
            chosen.push_back(row);
        }
    }
    // The MIB types already declare one row, so the size is counted from the start of the array:
    // three rows need that offset plus 3 * sizeof(Row). An empty result still gets room for one
    // row, with NumEntries 0, and is a success and not an error.
    size_t bytes = offsetof(Table, Table) + sizeof(Row) * (chosen.empty() ? 1 : chosen.size());
    auto* table = (Table*)ExAllocatePoolWithTag(NonPagedPool, bytes, KELO_TAG_MIB_TABLE);
    if (table == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memset(table, 0, bytes);
    table->NumEntries = (ULONG)chosen.size();
    for (size_t i = 0; i < chosen.size(); i++) {
        table->Table[i] = chosen[i];
    }
    *out = table;
    return STATUS_SUCCESS;
}

} // namespace

void ResetIpTables()
{
    // Tables already handed out are separate pool blocks, which this leaves alone; their holders
    // must still free them.
    std::lock_guard<std::mutex> lock(T().mutex);
    T().addresses.clear();
    T().routes.clear();
}

std::vector<MIB_UNICASTIPADDRESS_ROW> UnicastAddressRows()
{
    std::lock_guard<std::mutex> lock(T().mutex);
    // The return value is copied before the lock is released, so the caller can walk it while the
    // table changes.
    return T().addresses;
}

void AddUnicastAddressRow(const MIB_UNICASTIPADDRESS_ROW& row)
{
    std::lock_guard<std::mutex> lock(T().mutex);
    // Skips the checks of CreateUnicastIpAddressEntry, so a seeded row may be invalid or a
    // duplicate.
    T().addresses.push_back(row);
}

std::vector<MIB_IPFORWARD_ROW2> ForwardRows()
{
    std::lock_guard<std::mutex> lock(T().mutex);
    return T().routes;
}

void AddForwardRow(const MIB_IPFORWARD_ROW2& row)
{
    std::lock_guard<std::mutex> lock(T().mutex);
    T().routes.push_back(row);
}

} // namespace kelo::ndis

using namespace kelo::ndis;

NTSTATUS GetUnicastIpAddressTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table)
{
    // AF_UNSPEC asks for both families here, while the create and delete calls refuse it. Once
    // this check is passed, the output is null on a later failure.
    if (table == nullptr || !(family == AF_UNSPEC || FamilyValid(family))) {
        return STATUS_INVALID_PARAMETER;
    }
    *table = nullptr;
    if (!AtPassive("GetUnicastIpAddressTable")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    return Snapshot(T().addresses, family, table,
                    [](const MIB_UNICASTIPADDRESS_ROW& r) { return r.Address.si_family; });
}

VOID InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row)
{
    std::memset(row, 0, sizeof(*row));
    row->PrefixOrigin = IpPrefixOriginOther;
    row->SuffixOrigin = IpSuffixOriginOther;
    row->ValidLifetime = 0xFFFFFFFF;
    row->PreferredLifetime = 0xFFFFFFFF;
    // 255 is above the limit of both families (32 and 128), so CreateUnicastIpAddressEntry refuses
    // the row until the caller sets a real prefix length. The address family and the LUID, still
    // zero, must be set too.
    row->OnLinkPrefixLength = 0xFF;
}

NTSTATUS CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row)
{
    if (row == nullptr || !FamilyValid(row->Address.si_family) || row->InterfaceLuid.Value == 0 ||
        row->OnLinkPrefixLength > AddressBytes(row->Address.si_family) * 8) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!AtPassive("CreateUnicastIpAddressEntry")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    // Search and insertion share one lock, so two concurrent calls cannot both add the same
    // address.
    for (const auto& existing : T().addresses) {
        if (SameAddressRow(existing, *row)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    T().addresses.push_back(*row);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row)
{
    if (row == nullptr || !FamilyValid(row->Address.si_family)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!AtPassive("DeleteUnicastIpAddressEntry")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    auto& rows = T().addresses;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (SameAddressRow(*it, *row)) {
            // Erasing invalidates the iterator, so the loop must end here. If seeding left
            // duplicates, just the first goes.
            rows.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table)
{
    if (table == nullptr || !(family == AF_UNSPEC || FamilyValid(family))) {
        return STATUS_INVALID_PARAMETER;
    }
    *table = nullptr;
    if (!AtPassive("GetIpForwardTable2")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    return Snapshot(T().routes, family, table,
                    [](const MIB_IPFORWARD_ROW2& r) { return r.DestinationPrefix.Prefix.si_family; });
}

VOID InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row)
{
    std::memset(row, 0, sizeof(*row));
    row->ValidLifetime = 0xFFFFFFFF;
    row->PreferredLifetime = 0xFFFFFFFF;
    // Like the lifetimes, this starts at the largest ULONG. The prefix length stays 0, which is a
    // default route unless the caller changes it.
    row->Metric = 0xFFFFFFFF;
    row->Protocol = 3;    // MIB_IPPROTO_NETMGMT
    row->SitePrefixLength = 0xFF;
}

NTSTATUS CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    const SOCKADDR_INET* prefix = row != nullptr ? &row->DestinationPrefix.Prefix : nullptr;
    // The row test comes first because prefix is null when row is. The next hop must have the
    // family of the prefix, even when its address is zero.
    if (row == nullptr || !FamilyValid(prefix->si_family) || row->NextHop.si_family != prefix->si_family ||
        row->InterfaceLuid.Value == 0 || row->DestinationPrefix.PrefixLength > AddressBytes(prefix->si_family) * 8) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!AtPassive("CreateIpForwardEntry2")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    for (const auto& existing : T().routes) {
        if (SameRoute(existing, *row)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    T().routes.push_back(*row);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row)
{
    if (row == nullptr || !FamilyValid(row->DestinationPrefix.Prefix.si_family)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!AtPassive("DeleteIpForwardEntry2")) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(T().mutex);
    auto& rows = T().routes;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // The next hop is part of the key, so a row with the right prefix but another next hop
        // ends in STATUS_NOT_FOUND.
        if (SameRoute(*it, *row)) {
            rows.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

VOID FreeMibTable(PVOID memory)
{
    // Null is accepted, so a caller can free its table pointer without checking whether the get
    // call succeeded in filling it.
    if (memory != nullptr) {
        ExFreePoolWithTag(memory, KELO_TAG_MIB_TABLE);
    }
}
