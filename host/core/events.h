// Events, thread objects and the session operations that the message capture and
// the worker synchronisation rely on: create an event, wait on events through a thread
// object (waits do not consume a signal), the current thread object, named pools,
// option values by wide name, the last-error query, and the national-language object.
#pragma once

#include <cstdint>

#include "module/output_records.h"

struct HostEvent;
struct HostEventOps {
    void *reserved0[2];
    int (*release)(HostEvent *self);   // 2
    int (*set)(HostEvent *self);       // 3
    int (*reset)(HostEvent *self);     // 4
};
struct HostEvent {
    const HostEventOps *ops;
};

struct HostThreadObject;
struct HostThreadObjectOps {
    void *reserved0[14];
    ThreadWaitFn wait;                 // 14
};
struct HostThreadObject {
    const HostThreadObjectOps *ops;
    int index;
};

// Sets up the session's operations and fields of this file; called when the root is built.
void host_events_init(HostSession *session, HostSessionOps *ops);
// Puts an operation into a session slot (rooms that own an operation register it so).
void host_session_set_operation(int slot, void *fn);
// The calling thread's object; a thread the host did not create gets the main thread's.
HostThreadObject *host_thread_object();
// Makes the calling thread a host thread with this index (0 is the main thread).
void host_thread_enter(int index);

// Wait status when the time limit passed first.
inline constexpr int kWaitTimeout = 0x102;
