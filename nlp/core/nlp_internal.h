// Private helpers of the optimizer core: the thresholds the routines share, the
// missing-value tests, output-object calls that stop at the first failed status,
// and the callback protocol (a nonzero result or eval_failed marks a failure).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/host_services.h"
#include "module/output_object.h"
#include "nlp/core/nlp_problem.h"

inline constexpr double kNlpBig = 1.7976931348623157e308;
inline constexpr double kNlpTinyNormal = 2.2250738585072014e-308;
inline constexpr double kNlpTiny304 = 2.2250738585072014e-304;
inline constexpr double kNlpTiny306 = 2.2250738585072014e-306;
inline constexpr double kNlpRelEps14 = 1.110223024625157e-14;
inline constexpr double kNlpRelEps16 = 1.110223024625157e-16;
inline constexpr uint64_t kNlpMissingBits = 0xFFFFD10000000000ull;
inline constexpr uint64_t kNlpSpecialMissingBits = 0xFFFFD20000000000ull;

inline double nlp_bits_double(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}
inline double nlp_missing() { return nlp_bits_double(kNlpMissingBits); }
// A field is missing when its exponent bits are all ones (NaN or infinity).
inline bool nlp_is_missing_or_inf(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return ((u >> 52) & 0x7FF) == 0x7FF;
}

// Calls a problem callback with the request word set; true when it succeeded.
inline bool nlp_call(NlpProblem *p, NlpEvalFn fn, int what) {
    p->eval_what = what;
    if (!fn) return false;
    int r = fn(p);
    return r == 0 && p->eval_failed == 0.0;
}

// Output requests of the table writers: the first negative status is reported and
// the writer gives up; the optimisation goes on.
struct NlpOut {
    bool failed = false;
    int call(void *object, int method, int count, OutputAttr *attrs) {
        // Without an output object (a problem built without one) nothing is written.
        if (failed || !object) {
            failed = true;
            return -1;
        }
        int st = mod_invoke_method(object, nullptr, method, count, attrs);
        if (st < 0) {
            failed = true;
            host_report_status(nullptr, st);
        }
        return st;
    }
};

// The fixed class entry of a host object, called directly.
inline int nlp_fixed_entry(void *object, int code, int count, OutputAttr *attrs) {
    const MethodClass *cls = *static_cast<const MethodClass *const *>(object);
    if (!cls || !cls->fixed) return 0;
    return cls->fixed(object, cls->fixed_context, static_cast<uint32_t>(code), count, attrs);
}
