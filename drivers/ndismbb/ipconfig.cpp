// IP configuration of the wireless-WAN interface: with no DHCP on the link the driver writes the connection's
// DNS servers under the TCP/IP interface keys and sets its IPv4 address and default route itself.
#include <netioapi.h>

#include "mp_adapter.h"

// Turns the address settings held in the adapter record into interface state: registry text for
// the DNS servers, rows in the TCP/IP stack for the IPv4 address and default route. During
// connection-up the main thread calls MPWriteDnsServers first and, once the connection has been
// reported, MPConfigureIpInterface. Both leave bits in IpProgrammed for what they put in place,
// and MPUnconfigureIpInterface takes those bits to know what to undo. Address and route follow one
// pattern: prune the interface's rows down to the wanted one, and create it only if none was
// there.
#define MP_NAME_SERVER_TEXT 256

// Shared gate of set-up and undo, so both skip the same adapters.
static BOOLEAN MPConfiguresIp(PMP_ADAPTER adapter)
{
    return (BOOLEAN)(gMp.Ndis620 && adapter->RawIp && adapter->Medium == NdisMediumWirelessWan);
}

// The interface key paths live in buffers of their own; the registry call needs them terminated.
static PCWSTR MPTerminatedPath(PUNICODE_STRING path)
{
    // The terminator needs one WCHAR beyond Length: a path of 100 bytes needs a MaximumLength of
    // at least 102, and the zero goes to index 50.
    if (path->Buffer == NULL || path->Length == 0 || path->Length + sizeof(WCHAR) > path->MaximumLength) {
        return NULL;
    }
    path->Buffer[path->Length / sizeof(WCHAR)] = 0;
    return path->Buffer;
}

// Writes `text` as the NameServer value under `path`, which is relative to the Services key. An
// empty `text` blanks the value, which is how MPUnconfigureIpInterface takes a server list back.
// `programmed` is the IpProgrammed bit to leave behind.
static NTSTATUS MPWriteNameServerText(PMP_ADAPTER adapter, PUNICODE_STRING path, const char* text,
                                      LONG programmed)
{
    ANSI_STRING ansi;
    UNICODE_STRING wide;
    PCWSTR key = MPTerminatedPath(path);
    if (key == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlInitAnsiString(&ansi, text);
    // TRUE makes the routine allocate the wide buffer, so every path after this point must reach
    // RtlFreeUnicodeString.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE))) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, key, u"NameServer", REG_SZ, wide.Buffer,
                                            wide.Length + sizeof(WCHAR));
    MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "NameServer \"%s\": 0x%08X", text, (unsigned)status);
    RtlFreeUnicodeString(&wide);
    // Only a successful write of real servers is remembered; blanking the value must not mark the
    // interface as programmed again.
    if (NT_SUCCESS(status) && text[0] != '\0') {
        InterlockedOr(&adapter->IpProgrammed, programmed);
    }
    return status;
}

// The address is in network byte order, so its bytes in memory are already the octets from left to
// right: C0 A8 01 01 gives 192.168.1.1.
static void MPFormatIpv4(char* text, size_t size, const char* prefix, ULONG address)
{
    const UCHAR* b = (const UCHAR*)&address;
    RtlStringCbPrintfA(text, size, "%s%u.%u.%u.%u", prefix, (unsigned)b[0], (unsigned)b[1], (unsigned)b[2],
                       (unsigned)b[3]);
}

// Prints the eight groups as numbers in host order, without shortening runs of zeros, for example
// 2001:db8:0:0:0:0:0:1.
static void MPFormatIpv6(char* text, size_t size, const char* prefix, const USHORT* g)
{
    RtlStringCbPrintfA(text, size, "%s%x:%x:%x:%x:%x:%x:%x:%x", prefix, g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                       g[7]);
}

NTSTATUS MPWriteIpv4NameServer(PMP_ADAPTER adapter)
{
    char text[MP_NAME_SERVER_TEXT];
    char second[MP_NAME_SERVER_TEXT];
    // Zero in the first entry means there is no server, and the second entry is then not looked
    // at.
    if (adapter->TcpipInterfacePath.Length == 0 || adapter->Ipv4Dns[0] == 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "no IPv4 name server written");
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(text, sizeof(text));
    MPFormatIpv4(text, sizeof(text), "", adapter->Ipv4Dns[0]);
    if (adapter->Ipv4Dns[1] != 0) {
        MPFormatIpv4(second, sizeof(second), " ", adapter->Ipv4Dns[1]);
        // The servers form one list separated by a space, which `second` already carries as its
        // prefix. Two addresses take at most 31 characters.
        RtlStringCbCatA(text, sizeof(text), second);
    }
    return MPWriteNameServerText(adapter, &adapter->TcpipInterfacePath, text, MP_IP_PROGRAMMED_TCPIP);
}

void MPFormatIpv6NameServers(char* text, size_t size, const USHORT servers[2][8])
{
    char second[MP_NAME_SERVER_TEXT];
    RtlZeroMemory(text, size);
    MPFormatIpv6(text, size, "", servers[0]);
    // A server counts as present when its first group is nonzero.
    if (servers[1][0] != 0) {
        MPFormatIpv6(second, sizeof(second), " ", servers[1]);
        RtlStringCbCatA(text, size, second);
    }
}

NTSTATUS MPWriteIpv6NameServer(PMP_ADAPTER adapter)
{
    char text[MP_NAME_SERVER_TEXT];
    if (adapter->Tcpip6InterfacePath.Length == 0 || adapter->Ipv6Dns[0][0] == 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "no IPv6 name server written");
        return STATUS_UNSUCCESSFUL;
    }
    MPFormatIpv6NameServers(text, sizeof(text), adapter->Ipv6Dns);
    return MPWriteNameServerText(adapter, &adapter->Tcpip6InterfacePath, text, MP_IP_PROGRAMMED_TCPIP6);
}

// STATUS_SUCCESS means only that this medium is handled here; the results of the two writes are
// traced, not returned.
NTSTATUS MPWriteDnsServers(PMP_ADAPTER adapter)
{
    if (!MPConfiguresIp(adapter)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "DNS servers are not written on this medium");
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->Ipv4Valid) {
        MPWriteIpv4NameServer(adapter);
    }
    if (adapter->Ipv6Reported) {
        MPWriteIpv6NameServer(adapter);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MPTraceNetLuid(PMP_ADAPTER adapter)
{
    MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "interface LUID 0x%016llX",
            (unsigned long long)adapter->InterfaceLuid.Value);
    return STATUS_SUCCESS;
}

static UCHAR MPPrefixLength(ULONG mask)
{
    UCHAR bits = 0;
    for (; mask != 0; mask &= mask - 1) {
        bits++;
    }
    return bits;
}

static BOOLEAN MPIsOurs(PMP_ADAPTER adapter, const NET_LUID* luid)
{
    return (BOOLEAN)(luid->Value == adapter->InterfaceLuid.Value);
}

// Every IPv4 address of the interface goes except the first row of `keep` (0: keep none). TRUE when a row
// with `keep` stayed.
static BOOLEAN MPPruneAddresses(PMP_ADAPTER adapter, ULONG keep)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    BOOLEAN kept = FALSE;
    NTSTATUS status = GetUnicastIpAddressTable(AF_INET, &table);
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "unicast address table: 0x%08X", (unsigned)status);
        // FALSE also covers a table that could not be read, so the caller goes on to create its
        // row.
        return FALSE;
    }
    for (ULONG i = 0; i < table->NumEntries; i++) {
        PMIB_UNICASTIPADDRESS_ROW row = &table->Table[i];
        if (!MPIsOurs(adapter, &row->InterfaceLuid)) {
            continue;
        }
        // Once one row is kept, a further row with the same address falls through to the deletion.
        if (!kept && keep != 0 && row->Address.Ipv4.sin_addr.S_addr == keep) {
            kept = TRUE;
            continue;
        }
        // The table is a snapshot, so deleting an entry in the stack does not shift the rows being
        // walked.
        DeleteUnicastIpAddressEntry(row);
    }
    FreeMibTable(table);
    return kept;
}

NTSTATUS MPSetIpv4Address(PMP_ADAPTER adapter)
{
    MIB_UNICASTIPADDRESS_ROW row;
    // The wanted address is already there, so a reconnect with the same address neither removes
    // nor duplicates it.
    if (MPPruneAddresses(adapter, adapter->Ipv4Address)) {
        return STATUS_SUCCESS;
    }
    // Fills the row with defaults, so it has to run before the fields below are set.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = adapter->InterfaceLuid;
    row.Address.Ipv4.sin_family = AF_INET;
    row.Address.Ipv4.sin_addr.S_addr = adapter->Ipv4Address;
    row.OnLinkPrefixLength = MPPrefixLength(adapter->Ipv4Mask);
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    NTSTATUS status = CreateUnicastIpAddressEntry(&row);
    MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "IPv4 address created: 0x%08X", (unsigned)status);
    return status;
}

// Every IPv4 default route of the interface goes except the first one via `keepGateway` (when `keep`).
static BOOLEAN MPPruneDefaultRoutes(PMP_ADAPTER adapter, BOOLEAN keep, ULONG keepGateway)
{
    PMIB_IPFORWARD_TABLE2 table = NULL;
    BOOLEAN kept = FALSE;
    NTSTATUS status = GetIpForwardTable2(AF_INET, &table);
    if (!NT_SUCCESS(status)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_ERROR, "forward table: 0x%08X", (unsigned)status);
        return FALSE;
    }
    for (ULONG i = 0; i < table->NumEntries; i++) {
        PMIB_IPFORWARD_ROW2 row = &table->Table[i];
        if (!MPIsOurs(adapter, &row->InterfaceLuid) || row->DestinationPrefix.Prefix.Ipv4.sin_addr.S_addr != 0) {
            continue;
        }
        // `keep` is a flag of its own because a gateway of 0 is a next hop that can be matched,
        // whereas MPPruneAddresses can use address 0 for "none".
        if (!kept && keep && row->NextHop.Ipv4.sin_addr.S_addr == keepGateway) {
            kept = TRUE;
            continue;
        }
        DeleteIpForwardEntry2(row);
    }
    FreeMibTable(table);
    return kept;
}

NTSTATUS MPSetDefaultRoute(PMP_ADAPTER adapter)
{
    MIB_IPFORWARD_ROW2 row;
    if (MPPruneDefaultRoutes(adapter, TRUE, adapter->Ipv4Gateway)) {
        return STATUS_SUCCESS;
    }
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = adapter->InterfaceLuid;
    row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
    row.DestinationPrefix.Prefix.Ipv4.sin_addr.S_addr = 0;
    row.DestinationPrefix.PrefixLength = 0;
    row.NextHop.Ipv4.sin_family = AF_INET;
    row.NextHop.Ipv4.sin_addr.S_addr = adapter->Ipv4Gateway;
    NTSTATUS status = CreateIpForwardEntry2(&row);
    MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "default route created: 0x%08X", (unsigned)status);
    return status;
}

// Main thread, PASSIVE_LEVEL, once per connection-up. An IPv6-only connection leaves IPv4 alone.
void MPConfigureIpInterface(PMP_ADAPTER adapter)
{
    if (!MPConfiguresIp(adapter)) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "IP interface is not configured on this medium");
        return;
    }
    MPTraceNetLuid(adapter);
    if (!adapter->Ipv4Valid || adapter->Ipv4Address == 0) {
        MPTrace(adapter, MP_TRACE_INIT, MP_LEVEL_INFO, "no IPv4 address: IPv4 left alone");
        return;
    }
    // Set before the rows are touched, so that a set-up that fails halfway is still undone at the
    // session's end.
    InterlockedOr(&adapter->IpProgrammed, MP_IP_PROGRAMMED_ROWS);
    // The route is attempted only when the interface has its address.
    if (NT_SUCCESS(MPSetIpv4Address(adapter))) {
        MPSetDefaultRoute(adapter);
    }
}

// Once a session has ended (and at halt): what the driver put on the interface for it goes, the IPv4
// addresses and default routes of the interface and the NameServer values it wrote. An interface the
// driver never programmed is left as it is.
void MPUnconfigureIpInterface(PMP_ADAPTER adapter)
{
    // Reading and clearing in one step lets a session be undone once: a second call, such as the
    // one at thread stop after the session's end, finds 0 and returns.
    LONG programmed = InterlockedExchange(&adapter->IpProgrammed, 0);
    if (!MPConfiguresIp(adapter) || programmed == 0) {
        return;
    }
    if ((programmed & MP_IP_PROGRAMMED_ROWS) != 0) {
        // With nothing to keep, both calls remove every matching row of this interface, not just
        // those the driver created.
        MPPruneAddresses(adapter, 0);
        MPPruneDefaultRoutes(adapter, FALSE, 0);
    }
    if ((programmed & MP_IP_PROGRAMMED_TCPIP) != 0) {
        MPWriteNameServerText(adapter, &adapter->TcpipInterfacePath, "", 0);
    }
    if ((programmed & MP_IP_PROGRAMMED_TCPIP6) != 0) {
        MPWriteNameServerText(adapter, &adapter->Tcpip6InterfacePath, "", 0);
    }
}
