// Events, thread objects and the session operations that the message capture and
// the worker synchronisation rely on: create an event, wait on events through a thread
// object (waits do not consume a signal), named pools,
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

// Sets up the session's operations and fields of this file; called when the root is built.
void host_events_init(HostSession *session, HostSessionOps *ops);
// Puts an operation into a session slot (rooms that own an operation register it so).
void host_session_set_operation(int slot, void *fn);
// Operations of a thread object (HostThread.ops): slot 14 waits on events.
const void *const *host_thread_ops();

// Wait status when the time limit passed first.
inline constexpr int kWaitTimeout = 0x102;
