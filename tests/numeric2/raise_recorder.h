// Test helper: installs a session whose exception entry records each raised code and
// returns, so that the values a routine gives after a raise can be checked.
#pragma once

#include <cstdint>
#include <vector>

#include "module/module_data.h"

struct RaiseRecorder {
    HostSession session{};
    HostErrorHandling handling{};
    HostRaiseEntry table[1];
    HostSession *saved;
    static std::vector<uint32_t> &codes() {
        static std::vector<uint32_t> c;
        return c;
    }
    static void entry(uint32_t code, uint32_t, uint32_t, const uintptr_t *, uint32_t) { codes().push_back(code); }
    RaiseRecorder() {
        table[0] = &entry;
        handling.raise_table = table;
        session.error_handling = &handling;
        saved = mod_session;
        mod_session = &session;
        codes().clear();
    }
    ~RaiseRecorder() { mod_session = saved; }
};
