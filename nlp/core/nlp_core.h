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
#include "nlp/problem/nlp_problem.h"
#include "nlp/core/nlp_qn_update.h"
#include "nlp/core/nlp_stream.h"
#include "numeric/numeric.h"

// A threshold the optimizer's routines share (the kNlpTiny family sits with the record):
// a decimal literal the routines were tuned with, not a product of machine constants.
inline constexpr double kNlpRelEps14 = 1.110223024625157e-14;   // 100 half-epsilons: a relative
                                                                // change below it is no change

// x := x0 + t d. A component that the move takes to within the rounding of that sum of a
// bound it heads for is put on the bound: a step cut at a bound lands on it, also where
// the parameter's size makes the rounding larger than the tolerance that counts a bound
// as reached (a variance of 2e11 cut at 0 would land at 3e-5 and stay free).
inline void nlp_point_along(const NlpProblem *p, const double *x0, double t, const double *d, double *x) {
    const bool bounds = p->has_bounds && p->lower && p->upper;
    for (int i = 0; i < p->n; ++i) {
        const double from = x0[i], step = t * d[i], to = from + step;
        x[i] = to;   // x may be x0
        if (!bounds || !(step != 0.0)) continue;
        const double b = step < 0.0 ? p->lower[i] : p->upper[i];
        if (std::fabs(b) < kNumBig && std::fabs(to - b) <= 2.0 * kNumEps * (std::fabs(step) + std::fabs(from))) x[i] = b;
    }
}

// Calls a problem callback with the request word set; true when it succeeded (a zero
// result and no failure marked in eval_failed).
inline bool nlp_call(NlpProblem *p, NlpEvalFn fn, int what) {
    p->eval_what = what;
    if (!fn) return false;
    int r = fn(p);
    return r == 0 && p->eval_failed == 0.0;
}

// Whether a signal asked the run to stop (SIGINT, SIGTERM), tested by the iteration hook with
// the time limit: the main optimisation then ends as at MAXTIME, with the last iterate; a
// search nested inside its objective (a job that prints nothing) goes on, so that the
// evaluation in progress stays whole.
inline bool nlp_interrupted(const NlpProblem *p) { return !(p->job && p->job->noprint) && host_interrupted() != 0; }

// Whether the run has used up MAXFUNC evaluations of the objective or its MAXTIME (the
// run entry refuses limits that are not positive; a record without them has none), or a
// signal asked a job's run to stop: an evaluation the signal cut short is not tried again.
// A bare record (no job) belongs to no step and asks the host nothing.
inline bool nlp_limits_spent(const NlpProblem *p) {
    if (p->max_func > 0 && p->func_calls >= p->max_func) return true;
    if (p->job && nlp_interrupted(p)) return true;
    return p->max_time > 0 && p->max_time < kNumBig && host_clock_seconds() - p->elapsed > p->max_time;
}

// The writer of the optimizer's tables on the problem's output object, labels from its
// catalogue: a failed request is reported and the writer's later requests are skipped;
// the optimisation goes on.
inline ModTableWriter nlp_table_writer(const NlpProblem *p) {
    return mod_table_writer(p->output, kNlpMsgs, mod_report_output_status);
}
// The same, on the open iteration history: its table and template handle.
inline ModTableWriter nlp_history_writer(const NlpProblem *p) {
    ModTableWriter w = nlp_table_writer(p);
    w.table = p->history_table;
    w.handle = p->history_object;
    return w;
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
