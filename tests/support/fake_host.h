// A stand-in host for tests of module-side code: a root and a session whose
// exception entry records each raise and returns (so the values a routine gives
// after a raise can be checked), and a processor-feature word tests can switch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/module.h"

struct FakeRaise {
    uint32_t code;
    uint32_t flags;
    uint32_t nargs;
    uintptr_t first_arg;  // args[0] when nargs > 0
    uint32_t tag;
};

// The entry is a plain function pointer, so the record lives per thread.
inline std::vector<FakeRaise> &fake_raises() {
    thread_local std::vector<FakeRaise> raises;
    return raises;
}

// The codes raised so far on this thread, in order.
inline std::vector<uint32_t> fake_raised_codes() {
    std::vector<uint32_t> codes;
    for (const FakeRaise &r : fake_raises())
        codes.push_back(r.code);
    return codes;
}

inline void fake_raise_entry(uint32_t code, uint32_t flags, uint32_t nargs, const uintptr_t *args,
                             uint32_t tag) {
    fake_raises().push_back({code, flags, nargs, nargs && args ? args[0] : 0, tag});
}

struct FakeHost {
    HostRoot root{};
    HostSession session{};
    HostErrorHandling error_handling{};
    HostRaiseEntry raise_table[1] = {fake_raise_entry};
    HostSystemInfo sysinfo{};
    uint32_t features = 0;

    // Installs this host as the module's and selects the wide or the generic builds
    // (the wide ones only when the processor has them).
    void install(bool wide) {
        error_handling.raise_table = raise_table;
        session.error_handling = &error_handling;
        features = wide && __builtin_cpu_supports("avx2") ? kCpuAvx2 : 0;
        sysinfo.cpu_features = &features;
        root.sysinfo = &sysinfo;
        root.session = &session;
        mod_root = &root;
        mod_session = &session;
        mod_load_cpu_features();
        fake_raises().clear();
    }
    void uninstall() {
        mod_root = nullptr;
        mod_session = nullptr;
        mod_cpu_features = 0;
    }
};

// Base fixture: a fake host installed with the generic builds.
class NumHostTest : public ::testing::Test {
protected:
    FakeHost host;
    void SetUp() override { host.install(false); }
    void TearDown() override { host.uninstall(); }
    void use_wide(bool wide) { host.install(wide); }
    static bool wide_available() { return __builtin_cpu_supports("avx2"); }
    static std::vector<uint32_t> raised() { return fake_raised_codes(); }
    static void clear_raised() { fake_raises().clear(); }
};

// Names the instantiations of a test parameterised on the build (true: wide vectors).
inline std::string num_build_name(const ::testing::TestParamInfo<bool> &p) { return p.param ? "wide" : "generic"; }
