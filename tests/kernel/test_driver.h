// A tiny WDM driver for the stand-in's own tests: a named device per PDO with a link \??\KTESTn, an echo
// buffer for read and write, a few control codes, one pending request with a cancel routine, PnP and a
// remove lock, written as driver code against wdm.h.
#pragma once

#include "wdm.h"

constexpr ULONG KTEST_TAG = KELO_POOL_TAG("KTst");
#define IOCTL_KTEST_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KTEST_OVERREPORT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KTEST_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_KTEST_DIRECT_FILL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_KTEST_FILENAME CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)

DEFINE_GUID(GUID_KTEST_INTERFACE, 0x1b3c1a0e, 0x5f1d, 0x4a53, 0x9a, 0x51, 0x0c, 0x6f, 0x4e, 0x3d, 0x2b, 0x10);

struct KTEST_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    IO_REMOVE_LOCK RemoveLock;
    KSPIN_LOCK Lock;
    PIRP PendingIrp; // under Lock
    UCHAR Echo[64];
    ULONG EchoLength;
    LONG Opens;
    LONG ClosedWithPending; // a close arrived while a request of the device was still pending
    UNICODE_STRING LinkName;
    UNICODE_STRING InterfaceName;
    WCHAR LinkBuffer[32];
    ULONG Number;
};

NTSTATUS KTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Completes the pending request (if the driver still owns it) with `status`; TRUE when it did.
BOOLEAN KTestCompletePending(PDEVICE_OBJECT Device, NTSTATUS Status);
// Characteristics and exclusivity of the next named device AddDevice creates.
void KTestSetNextDevice(ULONG Characteristics, BOOLEAN Exclusive, ULONG DoFlags);
