// The iteration hook every technique calls: history rows, the termination criteria
// with their successive-iteration runs, MINITER, the post-convergence checks, the
// iteration, function-call and time limits, and the forward-to-central switch.
#include <cmath>

#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/run/run_internal.h"

namespace {

// History columns (first, last) by technique; first 0 prints nothing.
void history_range(const NlpProblem *p, int *first, int *last) {
    int t = p->technique;
    bool nlc = p->has_nonlinear != 0;
    *first = 0;
    *last = 0;
    switch (t) {
    case kNlpTrureg: *first = 11; *last = 31; break;
    case kNlpLevmar: *first = 11; *last = 13; break;
    case kNlpGaunew: *first = 16; *last = 23; break;
    case kNlpNrridg: case kNlpNrlins: case kNlpOldrap: *first = 16; *last = 18; break;
    case kNlpQuanew10: case kNlpQuanew:
        if (nlc) { *first = 37; *last = 38; } else { *first = 21; *last = 23; }
        break;
    case kNlpNewrap: case kNlpHyquan: case kNlpCongra: case kNlpQuadas: *first = 21; *last = 23; break;
    case kNlpDbldog: *first = 11; *last = 15; break;
    case kNlpNmsimp: case kNlpNmsim2:
        if (nlc) { *first = 29; *last = 39; } else { *first = 26; *last = 28; }
        break;
    default: break;
    }
}

// One criterion with its successive-iteration run: entry k-1 the requirement, k+9 the run.
void criterion(int *runs, int k, bool holds, int *code) {
    VT_ASSERT(k >= 1 && k <= 10);   // entries k - 1 and k + 9 of the 20
    if (!runs) {
        if (holds) *code = k;
        return;
    }
    if (holds) {
        runs[k + 9] += 1;
        if (runs[k + 9] >= runs[k - 1]) *code = k;
    } else {
        runs[k + 9] = 0;
    }
}

// Largest relative parameter change of the XCONV test.
double relative_change(const NlpProblem *p) {
    double big = 0.0;
    for (int i = 0; i < p->n; ++i) {
        double xi = p->x[i], x0 = p->x0[i];
        double den = std::fmax(std::fmax(std::fabs(xi), std::fabs(x0)), p->xsize);
        double dx = std::fabs(xi - x0);
        double r;
        if (!(den > kNlpTiny304))
            r = dx > kNlpTiny304 ? kNumBig : 0.0;
        else if (den < 1.0 && dx > 1.0 && dx > 1.7976931348623158e304 * den)
            r = kNumBig;
        else
            r = dx / den;
        if (r > big || std::isnan(r)) big = r;
    }
    return big;
}

double euclid_step(const NlpProblem *p) {
    double s = 0.0, scale = 0.0;
    for (int i = 0; i < p->n; ++i) scale = std::fmax(scale, std::fabs(p->x[i] - p->x0[i]));
    if (!(scale > 0.0)) return scale;
    for (int i = 0; i < p->n; ++i) {
        double t = (p->x[i] - p->x0[i]) / scale;
        s += t * t;
    }
    return scale * std::sqrt(s);
}

// Forward to central differences: digit 1 becomes 2 in the four lowest places, and a
// thousands digit 3 becomes 4.
int central_code(int code) {
    int out = code, place = 1;
    for (int d = kNlpFdGradient; d <= kNlpFdHessian; ++d, place *= 10) {
        int digit = nlp_fd_digit(code, NlpFdKind(d));
        if (digit == 1 || (d == kNlpFdHessian && digit == 3)) out += place;
    }
    return out;
}

// A signal that came while the Newton check ran stops the run as a signal does anywhere
// else in it: the criterion met before is not its reason to end.
int interrupted_check(const NlpProblem *p, int code) { return p->job && nlp_interrupted(p) ? kNlpTermMaxTime : code; }

// What the tests of one hook call compare: the objective's change and its thresholds, the
// gradient and direction measures, and whether the point meets the constraints.
struct Measures {
    int technique;
    bool nlc;            // nonlinear constraints
    double tol;          // the feasibility tests' tolerance
    double dF;           // the decrease of the last step (kNumBig at the start)
    double fthr, gthr;   // FCONV and GCONV times the objective's size
    double gmax;         // the largest (projected, or Lagrangian) gradient component
    double gm, m2, mL;   // direction measure, scaled gradient measure, LEVMAR's measure
    bool feasible;
};

Measures measures_of(const NlpProblem *p, int event) {
    Measures m{};
    m.technique = p->technique;
    m.nlc = p->has_nonlinear != 0;
    m.tol = p->feas_tol;
    for (int k = 0; k < p->tol_exp; ++k) m.tol *= 10.0;
    double ref;
    if (!m.nlc && event != kNlpEventStart) {
        ref = p->prev_f;
        m.dF = p->prev_f - p->f;
    } else {
        ref = p->f;
        m.dF = kNumBig;
    }
    const double fref = std::fmax(std::fabs(ref), p->fsize);
    m.fthr = p->fconv * fref;
    m.gthr = p->gconv * fref;
    m.gmax = m.nlc ? p->max_lag_grad : p->max_proj_grad;
    // With nonlinear constraints a small gradient, step, predicted decrease or objective
    // says nothing about the constraints: ABSCONV and the criteria of the techniques with
    // derivatives do not end the run as converged at a point that violates them, and the
    // technique goes on towards a feasible one. The constrained simplex stops on its
    // radius, which bounds how closely it can meet them.
    m.feasible = !m.nlc || p->max_violation <= m.tol;
    if (event == kNlpEventStart) {
        m.gm = m.m2 = m.mL = kNumBig;
    } else {
        m.gm = std::fabs(p->dir_measure);
        m.m2 = p->scaled_grad_measure;
        m.mL = p->lm_gconv_measure;
    }
    return m;
}

// The code of a technique's failure event: a limit or a stall that cut a criterion's run of
// successive iterations short reports the criterion as met without it; where the technique
// found nothing lower, the Hessian at the point may take it further (the technique starts
// again from there), or confirm the optimum (a start at it, with curvatures far from one
// that the technique's first step cannot match: GCONV is met by the Hessian's own
// measure). Where a Newton move followed a met criterion and nothing more is to be had,
// that criterion stands.
int failure_code(NlpProblem *p, int event) {
    int code = event;
    const int *runs = p->crit_runs;
    if (event == kNlpTermMaxTime || event == kNlpTermMaxIter || event == kNlpTermNoDecrease) {
        for (int k = 2; k <= 9 && runs; ++k)
            if (runs[k - 1] != 0 && runs[k + 9] != 0) {
                code = nlp_term_unsustained(k);
                break;
            }
    }
    if (nlp_newton_stall(code)) {
        const int kept = p->newton_moves > 0 && p->newton_code > 0 ? p->newton_code : code;
        const NlpNewtonCheck c = nlp_newton_check(p, kept, true);
        if (c == kNlpNewtonMoved) code = kNlpTermRestart;
        else if (kept > 0 && c != kNlpNewtonStuck) code = kept;
        else if (c == kNlpNewtonAtOptimum) code = kNlpTermGconv;
        code = interrupted_check(p, code);
    }
    return code;
}

// Whether QUANEW's relative GCONV, met by default where |f| is large, also leaves the point
// where the Newton check will find what the Hessian still promises immaterial by its
// decrement's own bar: otherwise the check, with its Hessian, moves the point and the
// technique starts again from there, a Hessian and a line search at a converged point later
// (twice the passes of a large logistic fit). The technique's own measure is that of the
// iteration's start, half of it its model's promise; where the iteration realized that
// promise within a quarter, the model holds and the new point's promise is taken to fall at
// least at the rate of the last two. With differenced gradients, or an objective out of
// inner searches, the technique's measure cannot go below its own noise, and the criterion
// stays as it was; so it does where the check's bar is a share of |f|.
constexpr double kQnPromiseRealized = 0.25, kQnShareBelow = 0.1;
bool qn_promise_immaterial(NlpProblem *p, const Measures &m) {
    const int t = m.technique;
    if ((t != kNlpQuanew && t != kNlpQuanew10) || m.nlc || p->fd_code != 0 || p->noisy_objective != 0.0 ||
        (p->criteria_given & (1 << kNlpTermGconv)))
        return true;
    const double promise = 0.5 * m.gm, before = p->qn_promise;
    p->qn_promise = promise;
    const double bar = nlp_newton_immaterial(p, p->f);
    // Where the decrement's bar is close to the end's share (|f| near 1000), the check with
    // its Hessian judges the point as it always did: QUANEW's own model can promise little
    // on a plateau where the Hessian finds a long way down (sleepstudy from s2e=1e-6 met
    // GCONV at -log L 1005.4, and the check's move fell 35), and holding the criterion back
    // there sent QUANEW crawling to MAXITER.
    if (promise <= bar || !(bar < kQnShareBelow * nlp_newton_share(p, p->f))) return true;
    const double step = p->step, predicted = step * (1.0 - 0.5 * step) * m.gm;
    if (!(predicted > 0.0) || !(std::fabs(m.dF / predicted - 1.0) <= kQnPromiseRealized)) return false;
    return before > 0.0 && promise * std::fmin(1.0, promise / before) <= bar;
}

// The termination criteria with their successive-iteration runs: the last one met wins
// (0: none). *rose: the objective rose by more than ABSFCONV allows, which no criterion
// answers.
int criteria_met(NlpProblem *p, int event, const Measures &m, bool *rose) {
    int *runs = p->crit_runs;
    const int t = m.technique;
    int code = 0;
    *rose = false;
    if (t == kNlpNmsimp || t == kNlpNmsim2) {
        if (m.nlc) {
            criterion(runs, kNlpTermAbsxconv, p->absxconv >= p->radius, &code);
        } else if (m.dF < -p->absfconv) {
            *rose = true;
        } else {
            criterion(runs, kNlpTermAbsfconv, m.dF <= p->absfconv, &code);
            if (event != kNlpEventStart) {
                criterion(runs, kNlpTermAbsxconv, p->absxconv >= p->step || p->absxconv >= m.gmax, &code);
                criterion(runs, kNlpTermXconv, relative_change(p) <= p->xconv, &code);
            }
            criterion(runs, kNlpTermFconv, m.dF <= m.fthr, &code);
            criterion(runs, kNlpTermFconv2, m.gm <= p->fconv2, &code);
        }
    } else if (m.nlc) {
        criterion(runs, kNlpTermAbsgconv, m.gmax <= p->absgconv && m.feasible, &code);
        criterion(runs, kNlpTermGconv, m.gm <= m.gthr && m.feasible, &code);
        criterion(runs, kNlpTermFconv2, m.gm <= p->fconv2 && m.feasible, &code);
    } else if (m.dF < -p->absfconv) {
        *rose = true;
    } else {
        criterion(runs, kNlpTermAbsfconv, m.dF <= p->absfconv, &code);
        criterion(runs, kNlpTermAbsgconv, m.gmax <= p->absgconv, &code);
        if (event != kNlpEventStart) {
            criterion(runs, kNlpTermAbsxconv, euclid_step(p) <= p->absxconv, &code);
            criterion(runs, kNlpTermFconv, m.dF <= m.fthr, &code);
            const bool qn_met = qn_promise_immaterial(p, m);
            criterion(runs, kNlpTermGconv, nlp_gconv_measure(p) <= m.gthr && qn_met, &code);
            criterion(runs, kNlpTermXconv, relative_change(p) <= p->xconv, &code);
        } else {
            criterion(runs, kNlpTermFconv, m.dF <= m.fthr, &code);
        }
        if (p->least_squares) {
            criterion(runs, kNlpTermFconv2, p->fconv2 >= 0.5 * (t == kNlpLevmar ? m.mL : m.gm), &code);
            if (t >= kNlpTrureg && t <= kNlpLevmar) criterion(runs, kNlpTermGconv2, m.m2 <= p->gconv2, &code);
        }
    }
    return code;
}

// The post-convergence checks of a code that ends the run: OPTCHECK's (and the return to
// feasibility), then the Newton check of a criterion met by the technique's own measures,
// where the default criteria stopped the run: ABSCONV is the caller's own target, and a
// criterion the caller set ends the run where it holds (the end's judgement says how far
// short the result is). Neither is made at an event beyond 10 (NRLINS's solver iterations,
// whose point its closing event has). kNlpTermRestart where one moved the point. stalled:
// the code is the answer of a stall's Newton check at this point, made already.
int post_convergence_checks(NlpProblem *p, int event, int code, const Measures &m, bool stalled) {
    const bool optcheck = !nlp_is_missing_or_inf(p->optcheck_radius);
    if (std::abs(event) <= 10 && (p->eval_failed != 0.0 || optcheck)) {
        if (m.nlc && p->max_violation > 0.001) {
            if (nlp_restore_nonlinear_feasibility(p, 1) >= 0) code = kNlpTermRestart;
        } else {
            double phase = p->phase;
            p->phase = kNlpPhaseChecks;
            int r = nlp_perturbation_check(p, event != kNlpEventStart);
            if (r != 0) code = kNlpTermRestart;
            else if (m.tol > p->max_violation && nlp_descent_check(p, 1) == kDescentMoved) code = kNlpTermRestart;
            p->phase = phase;
        }
    }
    if (!stalled && event >= 0 && event <= 10 && code >= kNlpTermAbsfconv && code <= kNlpTermGconv2 &&
        !(p->criteria_given & (1 << code))) {
        const NlpNewtonCheck c = nlp_newton_check(p, code, false);
        if (c == kNlpNewtonMoved) code = kNlpTermRestart;
        else if (c == kNlpNewtonStuck) code = kNlpTermNoProgress;
        code = interrupted_check(p, code);
    }
    return code;
}

// Forward to central differences near the solution.
void switch_to_central(NlpProblem *p, int event, const Measures &m) {
    const int t = m.technique;
    if (p->fd_code == 0 || !(p->fd_switch > 0.0) || event == kNlpEventStart || t == kNlpNmsimp ||
        t == kNlpNmsim2 || t == kNlpQuadas)
        return;
    const double thr = (t == kNlpLevmar ? p->gconv : m.gthr) * p->fd_switch;
    if (p->fd_switch * p->absgconv >= m.gmax || std::fmax(1e-6, thr) >= m.gm) p->fd_code = central_code(p->fd_code);
}

}  // namespace

double nlp_gconv_measure(const NlpProblem *p) {
    if (p->has_nonlinear) return std::fabs(p->dir_measure);
    if (p->technique == kNlpCongra) return p->scaled_grad_measure;
    if (p->technique == kNlpLevmar) return p->lm_gconv_measure;
    return std::fabs(p->dir_measure);
}

int nlp_iteration_hook(NlpProblem *p, int event) {
    // 1. user callback, result ignored
    if (p->user_hook) p->user_hook(p, event);

    // 2. history
    if (p->print_level != 0.0) {
        int first, last;
        history_range(p, &first, &last);
        if (first != 0) nlp_iteration_history_table(p, event, first, last);
    }
    // An iterate: the start, or an event with a row of its own in the history (odd).
    if (event == kNlpEventStart || (event > 0 && event % 2 != 0)) p->last_iterate = p->iteration;
    // A Newton move of the check has its row, and nothing more: the check that made it
    // answers the hook call it runs in.
    if (event == kNlpEventNewtonMove) return 0;

    // After a signal a failed evaluation is one the signal cut short, not a failure of the
    // technique: the run stops where it stands, at its last iterate (a technique that had
    // counted an iteration it could not finish went back to that iterate's point).
    if ((event < 0 || event == kNlpEventLimits || p->eval_failed != 0.0) && p->job && nlp_interrupted(p)) {
        if (p->last_iterate >= 0) p->iteration = p->last_iterate;
        p->last_code = kNlpTermMaxTime;
        return kNlpTermMaxTime;
    }

    // 3. what the tests compare
    const Measures m = measures_of(p, event);
    const int t = m.technique;
    int code = 0;

    // 4. failures, a failed evaluation and every parameter held come before the criteria:
    // a technique that failed, or a model that cannot be evaluated, must not be reported
    // as converged (10)
    enum { kTests, kChecks, kLimits } next = kTests;
    if (event < 0) {
        code = failure_code(p, event);
        next = kChecks;
    } else if (p->eval_failed != 0.0) {
        code = kNlpTermFinalValues;
        next = kChecks;
    } else if (event != kNlpEventStart && p->n_active + p->n_active_bounds == p->n) {
        code = kNlpTermAllFixed;
        next = kChecks;
    } else if (event == kNlpEventLimits) {
        next = kLimits;
    }

    // 5. working-set rule
    if (next == kTests &&
        ((t == kNlpQuadas && p->ws_changes != 0) || (t != kNlpQuadas && p->ws_changes < 0 && m.dF > kNumMinNormal)))
        next = kLimits;
    if (next == kTests) {
        // 6. step warning
        if (event > 0 && event != kNlpEventStart && p->step >= p->step_warn)
            host_message(kNlpMsgs, p->maximize ? kNlpMsgMaximized : kNlpMsgMinimized);
        // 7. ABSCONV
        const double fv = p->maximize ? -p->f : p->f;
        if ((p->maximize ? fv >= p->absconv : p->f <= p->absconv) && m.feasible) {
            code = kNlpTermAbsconv;
            next = kChecks;
        }
    }
    bool stalled = false;   // a rise the stall's Newton check has answered already
    if (next == kTests) {
        // 8. criteria with runs; MINITER suppresses them
        bool rose = false;
        code = criteria_met(p, event, m, &rose);
        if (rose) {
            // An iteration that raised the objective found nothing lower, as a failed line
            // search does: where it rose by its noise alone (inner searches started
            // elsewhere give another last bit at the same point), the Hessian at the point
            // confirms the optimum or takes the run further, as after that failure. The
            // simplex techniques keep no gradient to check it with: theirs stays no decrease.
            code = t == kNlpNmsimp || t == kNlpNmsim2 ? kNlpTermNoDecrease : failure_code(p, kNlpTermNoDecrease);
            next = kChecks;
            stalled = true;
        } else if (p->min_iter > p->iteration) {
            code = 0;
            next = kLimits;
        } else {
            next = code == 0 ? kLimits : kChecks;
        }
    }

    // 9. post-convergence checks
    if (next == kChecks) code = post_convergence_checks(p, event, code, m, stalled);

    // 10. limits
    if (code == 0 || code == kNlpTermRestart) {
        if (p->iteration >= p->max_iter || p->func_calls >= p->max_func)
            code = kNlpTermMaxIter;
        else if (host_clock_seconds() - p->elapsed > p->max_time || nlp_interrupted(p))
            code = kNlpTermMaxTime;
        // A technique that stopped on the limit without evaluating again is answered as
        // its failure event with the limit would be, without that event's row.
        if (event == kNlpEventLimits && code < 0) code = failure_code(p, code);
    }

    // 11. forward to central differences near the solution
    if (code == 0) switch_to_central(p, event, m);

    // 12. Keep the code for the next call; a run that goes on clears the last release.
    if (code == 0) p->last_released = 0;
    p->last_code = code;
    return code;
}
