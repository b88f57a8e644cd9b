// The linkage entries: one per numbered service, generated from the service table.
// Each marks its group used and hands the caller's arguments to the slot unchanged.
#include "module/module_data.h"

#include <cstdlib>

#define HOST_SERVICE(g, s, name, ret, params, args)                         \
    ret name params {                                                       \
        return reinterpret_cast<name##_fn>(mod_service_slot(g, s)) args;   \
    }
#define HOST_SERVICE_VA(g, s, name, ret, params, args)                      \
    ret name(HOST_UNPAREN params, ...) {                                    \
        va_list ap;                                                         \
        va_start(ap, HOST_VA_LAST args);                                    \
        auto fn = reinterpret_cast<name##_fn>(mod_service_slot(g, s));     \
        struct End { va_list &ap; ~End() { va_end(ap); } } end{ap};         \
        return fn(HOST_UNPAREN args, ap);                                   \
    }
#define HOST_SERVICE_NORETURN(g, s, name, params, args)                     \
    void name params {                                                      \
        reinterpret_cast<name##_fn>(mod_service_slot(g, s)) args;          \
        /* A host whose abort returns has broken the step's contract. */    \
        std::abort();                                                       \
    }
#define HOST_SERVICE_PENDING(g, s, name)
// The last fixed argument names where the variable arguments start.
#define HOST_VA_LAST(...) HOST_VA_LAST_(__VA_ARGS__)
#define HOST_VA_LAST_(...) HOST_LAST_OF(__VA_ARGS__)
#define HOST_LAST_OF(...) HOST_PICK(__VA_ARGS__, _8, _7, _6, _5, _4, _3, _2, _1, _0)(__VA_ARGS__)
#define HOST_PICK(a1, a2, a3, a4, a5, a6, a7, a8, n, ...) HOST_LAST##n
#define HOST_LAST_1(a) a
#define HOST_LAST_2(a, b) b
#define HOST_LAST_3(a, b, c) c
#define HOST_LAST_4(a, b, c, d) d
#define HOST_LAST_5(a, b, c, d, e) e
#define HOST_LAST_6(a, b, c, d, e, f) f
#define HOST_LAST_7(a, b, c, d, e, f, g) g
#define HOST_LAST_8(a, b, c, d, e, f, g, h) h
#include "module/host_service_table.def"
