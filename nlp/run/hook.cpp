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

}  // namespace

double nlp_gconv_measure(const NlpProblem *p) {
    if (p->has_nonlinear) return std::fabs(p->dir_measure);
    if (p->technique == kNlpCongra) return p->scaled_grad_measure;
    if (p->technique == kNlpLevmar) return p->lm_gconv_measure;
    return std::fabs(p->dir_measure);
}

int nlp_iteration_hook(NlpProblem *p, int event) {
    // 1. tolerance of the feasibility tests
    double tol = p->feas_tol;
    for (int k = 0; k < p->tol_exp; ++k) tol *= 10.0;

    // 2. user callback, result ignored
    if (p->user_hook) p->user_hook(p, event);

    // 3. history
    if (p->print_level != 0.0) {
        int first, last;
        history_range(p, &first, &last);
        if (first != 0) nlp_iteration_history_table(p, event, first, last);
    }
    // A Newton move of the check has its row, and nothing more: the check that made it
    // answers the hook call it runs in.
    if (event == kNlpEventNewtonMove) return 0;

    // 4. reference values
    const int t = p->technique;
    const bool nlc = p->has_nonlinear != 0;
    const double fv = p->maximize ? -p->f : p->f;
    double ref, dF;
    if (!nlc && event != kNlpEventStart) {
        ref = p->prev_f;
        dF = p->prev_f - p->f;
    } else {
        ref = p->f;
        dF = kNumBig;
    }
    const double fref = std::fmax(std::fabs(ref), p->fsize);
    const double fthr = p->fconv * fref;
    const double gthr = p->gconv * fref;
    const double gmax = nlc ? p->max_lag_grad : p->max_proj_grad;
    // With nonlinear constraints a small gradient, step, predicted decrease or objective
    // says nothing about the constraints: ABSCONV and the criteria of the techniques with
    // derivatives do not end the run as converged at a point that violates them, and the
    // technique goes on towards a feasible one. The constrained simplex stops on its
    // radius, which bounds how closely it can meet them.
    const bool feasible = !nlc || p->max_violation <= tol;
    int *runs = p->crit_runs;
    int code = 0;
    double gm, m2, mL;

    enum { kTests, kChecks, kLimits } next = kTests;
    if (event == kNlpEventStart) {
        gm = m2 = mL = kNumBig;
        if (p->eval_failed != 0.0) {
            code = kNlpTermFinalValues;
            next = kChecks;
        }
    } else {
        gm = std::fabs(p->dir_measure);
        m2 = p->scaled_grad_measure;
        mL = p->lm_gconv_measure;
        // Failures come before the all-active test: a technique that failed, or a model
        // that cannot be evaluated, must not be reported as converged (10).
        if (event < 0) {
            code = event;
            if (event == kNlpTermMaxTime || event == kNlpTermMaxIter || event == kNlpTermNoDecrease) {
                for (int k = 2; k <= 9 && runs; ++k)
                    if (runs[k - 1] != 0 && runs[k + 9] != 0) {
                        code = nlp_term_unsustained(k);
                        break;
                    }
            }
            // Nothing lower found by the technique: the Hessian at the point may take it
            // further (the technique starts again from there), or confirm the optimum (a
            // start at it, with curvatures far from one that the technique's first step
            // cannot match: GCONV is met by the Hessian's own measure). Where a Newton move
            // followed a met criterion and nothing more is to be had, that criterion stands.
            if (nlp_newton_stall(code)) {
                const int kept = p->newton_moves > 0 && p->newton_code > 0 ? p->newton_code : code;
                const NlpNewtonCheck c = nlp_newton_check(p, kept, true);
                if (c == kNlpNewtonMoved) code = kNlpTermRestart;
                else if (kept > 0 && c != kNlpNewtonStuck) code = kept;
                else if (c == kNlpNewtonAtOptimum) code = kNlpTermGconv;
                code = interrupted_check(p, code);
            }
            next = kChecks;
        } else if (p->eval_failed != 0.0) {
            code = kNlpTermFinalValues;
            next = kChecks;
        } else if (p->n_active + p->n_active_bounds == p->n) {
            code = kNlpTermAllFixed;
            next = kChecks;
        } else if (event == kNlpEventLimits) {
            next = kLimits;
        }
    }

    if (next == kTests) {
        // 7. working-set rule
        if ((t == kNlpQuadas && p->ws_changes != 0) ||
            (t != kNlpQuadas && p->ws_changes < 0 && dF > kNumMinNormal)) {
            next = kLimits;
        }
    }
    if (next == kTests) {
        // 8. step warning
        if (event > 0 && event != kNlpEventStart && p->step >= p->step_warn)
            host_message(kNlpMsgs, p->maximize ? kNlpMsgMaximized : kNlpMsgMinimized);
        // 9. ABSCONV
        bool abs = p->maximize ? fv >= p->absconv : p->f <= p->absconv;
        if (abs && !feasible) abs = false;
        if (abs) {
            code = kNlpTermAbsconv;
            next = kChecks;
        }
    }
    if (next == kTests) {
        // 10. criteria with runs; the last one met wins
        bool rose = false;
        if (t == kNlpNmsimp || t == kNlpNmsim2) {
            if (nlc) {
                criterion(runs, kNlpTermAbsxconv, p->absxconv >= p->radius, &code);
            } else if (dF < -p->absfconv) {
                rose = true;
            } else {
                criterion(runs, kNlpTermAbsfconv, dF <= p->absfconv, &code);
                if (event != kNlpEventStart) {
                    criterion(runs, kNlpTermAbsxconv, p->absxconv >= p->step || p->absxconv >= gmax, &code);
                    criterion(runs, kNlpTermXconv, relative_change(p) <= p->xconv, &code);
                }
                criterion(runs, kNlpTermFconv, dF <= fthr, &code);
                criterion(runs, kNlpTermFconv2, gm <= p->fconv2, &code);
            }
        } else if (nlc) {
            criterion(runs, kNlpTermAbsgconv, gmax <= p->absgconv && feasible, &code);
            criterion(runs, kNlpTermGconv, gm <= gthr && feasible, &code);
            criterion(runs, kNlpTermFconv2, gm <= p->fconv2 && feasible, &code);
        } else if (dF < -p->absfconv) {
            rose = true;
        } else {
            criterion(runs, kNlpTermAbsfconv, dF <= p->absfconv, &code);
            criterion(runs, kNlpTermAbsgconv, gmax <= p->absgconv, &code);
            if (event != kNlpEventStart) {
                criterion(runs, kNlpTermAbsxconv, euclid_step(p) <= p->absxconv, &code);
                criterion(runs, kNlpTermFconv, dF <= fthr, &code);
                criterion(runs, kNlpTermGconv, nlp_gconv_measure(p) <= gthr, &code);
                criterion(runs, kNlpTermXconv, relative_change(p) <= p->xconv, &code);
            } else {
                criterion(runs, kNlpTermFconv, dF <= fthr, &code);
            }
            if (p->least_squares) {
                criterion(runs, kNlpTermFconv2, p->fconv2 >= 0.5 * (t == kNlpLevmar ? mL : gm), &code);
                if (t >= kNlpTrureg && t <= kNlpLevmar) criterion(runs, kNlpTermGconv2, m2 <= p->gconv2, &code);
            }
        }
        if (rose) {
            code = kNlpTermNoDecrease;
            next = kChecks;
        } else if (p->min_iter > p->iteration) {
            // 11. MINITER suppresses the criteria
            code = 0;
            next = kLimits;
        } else {
            next = code == 0 ? kLimits : kChecks;
        }
    }

    if (next == kChecks) {
        // 13. post-convergence checks
        bool optcheck = !nlp_is_missing_or_inf(p->optcheck_radius);
        if (std::abs(event) <= 10 && (p->eval_failed != 0.0 || optcheck)) {
            if (nlc && p->max_violation > 0.001) {
                if (nlp_restore_nonlinear_feasibility(p, 1) >= 0) code = kNlpTermRestart;
            } else {
                double phase = p->phase;
                p->phase = kNlpPhaseChecks;
                int r = nlp_perturbation_check(p, event != kNlpEventStart);
                if (r != 0) code = kNlpTermRestart;
                else if (tol > p->max_violation && nlp_descent_check(p, 1) == kDescentMoved) code = kNlpTermRestart;
                p->phase = phase;
            }
        }
        // A criterion met by the technique's own measures is checked by the Hessian at the
        // point, where the default criteria stopped the run: ABSCONV is the caller's own
        // target, and a criterion the caller set ends the run where it holds (the end's
        // judgement says how far short the result is). Like the checks above, not at an
        // event beyond 10 (NRLINS's solver iterations, whose point its closing event has).
        if (event >= 0 && event <= 10 && code >= kNlpTermAbsfconv && code <= kNlpTermGconv2 &&
            !(p->criteria_given & (1 << code))) {
            const NlpNewtonCheck c = nlp_newton_check(p, code, false);
            if (c == kNlpNewtonMoved) code = kNlpTermRestart;
            else if (c == kNlpNewtonStuck) code = kNlpTermNoProgress;
            code = interrupted_check(p, code);
        }
    }

    // 14. limits
    if (code == 0 || code == kNlpTermRestart) {
        if (p->iteration >= p->max_iter || p->func_calls >= p->max_func)
            code = kNlpTermMaxIter;
        else if (host_clock_seconds() - p->elapsed > p->max_time || nlp_interrupted(p))
            code = kNlpTermMaxTime;
    }

    // 15. forward to central differences near the solution
    if (p->fd_code != 0 && p->fd_switch > 0.0 && code == 0 && event != kNlpEventStart &&
        t != kNlpNmsimp && t != kNlpNmsim2 && t != kNlpQuadas) {
        double thr = (t == kNlpLevmar ? p->gconv : gthr) * p->fd_switch;
        if (p->fd_switch * p->absgconv >= gmax || std::fmax(1e-6, thr) >= gm)
            p->fd_code = central_code(p->fd_code);
    }

    // 16. Keep the code for the next call; a run that goes on clears the last release.
    if (code == 0) p->last_released = 0;
    p->last_code = code;
    return code;
}
