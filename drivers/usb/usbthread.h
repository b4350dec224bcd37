// The start and stop of the USB layer's system threads, the same for every thread of both drivers: the
// creator waits until the new thread says it runs, and keeps its object (or, failing that, its handle) for
// the stopper to wait on.
#pragma once

#include <wdm.h>

// PASSIVE_LEVEL. Creates a system thread that runs Routine(Context) and waits until it sets Started. *Object
// receives the referenced thread object. Where the object cannot be referenced the thread still runs: *Handle
// keeps its handle, for the joiner to wait on Exited (the thread's own exit event), and STATUS_SUCCESS is
// returned. A Handle slot is required (STATUS_INVALID_PARAMETER without one, nothing started): a running
// thread is never left without one. Otherwise the creation's status.
NTSTATUS HVUSB_CreateThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PKEVENT Exited, PKTHREAD* Object,
                            PHANDLE Handle);

// PASSIVE_LEVEL only: above it nothing starts and STATUS_UNSUCCESSFUL is returned. HVUSB_CreateThread, then
// the thread's own verdict: a thread that writes a failure to *StartStatus before it sets Started (and then
// ends) is joined (HVUSB_JoinThread) and that failure returned. The caller clears Started and any status first.
NTSTATUS HVUSB_StartThread(PKSTART_ROUTINE Routine, PVOID Context, PKEVENT Started, PKEVENT Exited,
                           const NTSTATUS* StartStatus, PKTHREAD* Object, PHANDLE Handle);

// Any level. Whether a thread kept by HVUSB_CreateThread is there to stop (acquire reads of both slots).
inline BOOLEAN HVUSB_ThreadKept(PKTHREAD const* Object, const HANDLE* Handle)
{
    return ReadPointerAcquire((PVOID const volatile*)Object) != NULL ||
           (Handle != NULL && ReadPointerAcquire((PVOID const volatile*)Handle) != NULL);
}

// The start gate of a thread that more than one caller may start at once: only the caller that passes it
// (TRUE) starts the thread, and ends its start with HVUSB_EndThreadStart; the others find a start under way
// and return. Starters counts the callers inside.
inline BOOLEAN HVUSB_BeginThreadStart(volatile LONG* Starters)
{
    if (InterlockedIncrement(Starters) != 1) {
        InterlockedDecrement(Starters);
        return FALSE;
    }
    return TRUE;
}

inline VOID HVUSB_EndThreadStart(volatile LONG* Starters)
{
    InterlockedDecrement(Starters);
}

// PASSIVE_LEVEL. Waits for a thread kept by HVUSB_CreateThread to end and lets it go: on its object, or, with
// only its handle, on Exited (the thread's own exit event). Both may be NULL already: nothing to wait for.
VOID HVUSB_JoinThread(PKTHREAD* Object, PHANDLE Handle, PKEVENT Exited);

// PASSIVE_LEVEL. Where a thread is kept (HVUSB_ThreadKept), sets its Stop event and joins it; TRUE if one was.
BOOLEAN HVUSB_StopThread(PKEVENT Stop, PKTHREAD* Object, PHANDLE Handle, PKEVENT Exited);
