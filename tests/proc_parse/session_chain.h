// Test helper: the host records the module walks from its root to the procedure session
// (root, task, task link, procedure session), installed as mod_root while it lives.
#pragma once

#include "module/module.h"

struct SessionChain {
    ProcSession ps{};
    HostTaskLink link{};
    HostTask task{};
    HostRoot root{};
    HostRoot *saved;

    SessionChain() : saved(mod_root) {
        link.proc_session = &ps;
        task.link = &link;
        root.task = &task;
        mod_root = &root;
    }
    ~SessionChain() { mod_root = saved; }
    SessionChain(const SessionChain &) = delete;
    SessionChain &operator=(const SessionChain &) = delete;
};
