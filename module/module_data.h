// What the module keeps from its host between calls: the service root, the session
// object and the processor-feature word, written by mcn_main and read everywhere.
#pragma once

#include <cstdint>

#include "module/host_services.h"

extern HostRoot *mod_root;
extern HostSession *mod_session;
extern void *mod_entry_second;
extern uint32_t mod_cpu_features;

// Reads the processor-feature word the root publishes.
void mod_load_cpu_features();

// Address of slot s of group g; used by the linkage entries. The flag is stored only
// while it is clear: worker threads call services on every program run, and a store,
// even of the value already there, takes the line from every other core that reads it.
inline void *mod_service_slot(int g, int s) {
    if (!__atomic_load_n(&mod_root->used[g], __ATOMIC_RELAXED))
        __atomic_store_n(&mod_root->used[g], static_cast<uint8_t>(1), __ATOMIC_RELAXED);
    return mod_root->groups[g][s];
}
