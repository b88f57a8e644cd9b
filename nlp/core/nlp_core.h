// The optimizer core's public header for the other optimizer folders: the problem
// record with the callback protocol, thresholds and output helpers every folder shares,
// and the core's routines (finite differences and their intervals, line searches,
// quasi-Newton and factor updates, Lagrange multipliers, HESCAL scaling, the work and
// row streams). Callers outside nlp/ include nlp/nlp.h instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_line_search.h"
#include "nlp/core/nlp_multipliers.h"
#include "nlp/core/nlp_problem.h"
#include "nlp/core/nlp_qn_update.h"
#include "nlp/core/nlp_stream.h"
#include "numeric/numeric.h"

// Thresholds the optimizer's routines share (kNlpTiny304 is the record's). Each is a
// decimal literal the routines were tuned with, not a product of machine constants (which
// would round differently).
inline constexpr double kNlpTiny306 = 2.2250738585072014e-306;  // 100 above the smallest normal
inline constexpr double kNlpRelEps14 = 1.110223024625157e-14;   // 100 half-epsilons: a relative
                                                                // change below it is no change

// Calls a problem callback with the request word set; true when it succeeded (a zero
// result and no failure marked in eval_failed).
inline bool nlp_call(NlpProblem *p, NlpEvalFn fn, int what) {
    p->eval_what = what;
    if (!fn) return false;
    int r = fn(p);
    return r == 0 && p->eval_failed == 0.0;
}

// Output requests of the table writers: the first negative status is reported and the
// writer gives up; the optimisation goes on.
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

// --- HESCAL scaling of the Newton-type steps
// Updates d from the diagonal of H (form 0 packed, 1 sparse, 2 diagonal); returns the
// version.
int nlp_hescal_update(NlpProblem *p, int form, int count, const double *H);
// out := scaled negative reduced gradient, reduced Hessian scaled in place; returns the
// norm of out.
double nlp_hescal_scale_reduced(NlpProblem *p, int form, double *out);
// v := v / d over the reduced coordinates.
void nlp_hescal_unscale(NlpProblem *p, double *v);
