// Two builds of a hot kernel behind one selector: the body is written once as a
// template on the build and compiled for wide vectors and for the generic processor.
// Used by numeric/'s kernels and the optimizer's; callers of a kernel see only the
// selector.
#pragma once

#include "module/module.h"

#define NUM_WIDE_TARGET __attribute__((target("avx2")))
#define NUM_BODY static inline __attribute__((always_inline))

// Read at every call: a test or a reloaded host may change the feature word.
inline bool num_use_wide() { return (mod_cpu_features & kCpuAvx2) != 0; }

// Defines `name` as the selector over name_body<true> (wide) and name_body<false>.
#define NUM_DISPATCH(ret, name, params, args)                                          \
    static NUM_WIDE_TARGET __attribute__((noinline)) ret name##_wide params {          \
        return name##_body<true> args;                                                 \
    }                                                                                  \
    static __attribute__((noinline)) ret name##_generic params {                       \
        return name##_body<false> args;                                                \
    }                                                                                  \
    ret name params { return num_use_wide() ? name##_wide args : name##_generic args; }
