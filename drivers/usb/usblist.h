// The entries of a doubly linked list, counted by whoever holds the lock that guards it.
#pragma once

#include <wdm.h>

FORCEINLINE ULONG HVUSB_ListLength(const LIST_ENTRY* Head)
{
    ULONG count = 0;

    for (const LIST_ENTRY* e = Head->Flink; e != Head; e = e->Flink) {
        count++;
    }
    return count;
}
