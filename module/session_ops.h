// Typed calls of the session object's operations, which the module reaches by slot.
#pragma once

#include "module/module_data.h"

// The thread object of the calling thread.
inline void *mod_current_thread() {
    auto fn = reinterpret_cast<void *(*)(HostSession *)>(mod_session->ops->slot[kSessionCurrentThread]);
    return fn(mod_session);
}

inline bool mod_on_main_thread() { return mod_current_thread() == mod_session->main_thread; }

// The per-procedure session record of the running task.
inline ProcSession *mod_proc_session() { return mod_root->task->link->proc_session; }
