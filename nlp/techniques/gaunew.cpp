// GAUNEW, the Gauss-Newton technique for least-squares problems under bounds: a pivoted
// QR factor of the scaled Jacobian at every point, full-rank, truncated or Newton
// directions, the curved least-squares step (or the installed line search), and retries
// on fewer columns after a step that the next factor rejects.
#include <cmath>
#include <cstring>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kRidgeTheta = 0.03125;
constexpr double kFirstStepLimit = 3.0;
constexpr double kSmallDirNumerator = 1.053671212772351e-08;
constexpr double kEps = 1.110223024625157e-16;
constexpr int kCurvedLineSearch = 11;
// A cosine of about 0.007 (0.4 degrees) between the residual and a Jacobian column.
constexpr double kLeaningResidual = 0.01;

// The hook reads the predicted reduction of the last accepted step, the kind of step in
// ridge_used and the value at the current point; before any value exists f is missing,
// so that no criterion can hold on a value that was never computed.
int send(NlpProblem *p, GaunewState *s, int event) {
    const double e = std::fmin(1.0, s->max_step_last);
    p->dir_measure = s->pred_red_last * e * (2.0 - e);
    p->iter_flag = s->step_type_last < 0 ? 1 : 0;
    p->f = s->have_f ? s->f : num_missing;
    return p->iteration_hook(p, event);
}

// Whether the iteration may go on with the last code `last`.
bool prestep_passes(NlpProblem *p, const GaunewState *s, int last) {
    const bool limit_fails = p->func_calls > p->max_func || p->iteration > p->max_iter;
    const bool code_fails = last == kGaunewObjectiveFailed || last == kGaunewRidgeLimit ||
                            last == kGaunewNewtonRefused || last == kGaunewStageFailed;
    if (s->retry != 0) return !code_fails;
    if (s->released_index >= 0 || (s->step_type_last == -1 && s->small_dir_ratio <= 0.25) ||
        (last < 0 && last != kGaunewDifferenceFailed))
        return !limit_fails && !code_fails;
    const bool converging = s->pred_red <= s->two_f * p->fconv * p->fconv || s->two_f <= p->absfconv ||
                            s->step_norm <= s->x_norm * p->xconv || s->small_dir_ratio > 0.25 ||
                            last == kGaunewDifferenceFailed;
    if (!converging) return !limit_fails && !code_fails;
    // A held parameter whose gradient would take it off its bound keeps the limits in force.
    if (p->has_bounds && p->status)
        for (int i = 0; i < p->n; ++i)
            if (std::fabs(p->gradient[i]) >= 0.001 && p->gradient[i] * p->status[i] < 0.0) return !limit_fails;
    return true;
}

// Largest step factor (at most 3) along d from x0 before a free parameter reaches a bound.
double feasible_step(const NlpProblem *p, bool bounded) {
    double a = kFirstStepLimit;
    if (!bounded) return a;
    for (int i = 0; i < p->n; ++i) {
        if (p->status[i] != kNlpBoundFree) continue;
        const double d = p->direction[i], x = p->x0[i];
        if (d > 0.0) {
            if (a * d >= p->upper[i] - x) a = (p->upper[i] - x) / d;
        } else if (d < 0.0) {
            if (a * d <= p->lower[i] - x) a = (p->lower[i] - x) / d;
        }
    }
    return a;
}

// Free parameters that a step left on (or within the bound tolerance of) a bound are put
// on it and become active. True when a parameter moved.
bool snap_to_bounds(NlpProblem *p) {
    double tol = p->feas_tol;
    for (int k = 0; k < p->tol_exp; ++k) tol *= 10.0;
    bool moved = false;
    for (int i = 0; i < p->n; ++i) {
        if (p->status[i] != kNlpBoundFree) continue;
        const double l = p->lower[i], u = p->upper[i], x = p->x[i];
        if (l > -kNumBig && x <= l + tol * (std::fabs(l) + 1.0)) {
            p->status[i] = kNlpBoundLower;
            moved = moved || x != l;
            p->x[i] = l;
            p->n_active_bounds += 1;
        } else if (u < kNumBig && x >= u - tol * (std::fabs(u) + 1.0)) {
            p->status[i] = kNlpBoundUpper;
            moved = moved || x != u;
            p->x[i] = u;
            p->n_active_bounds += 1;
        }
    }
    return moved;
}

// Steps 4-6: from x0 = x along the direction, a plain step when the direction is a
// ridged one (step type -2), else the curved least-squares step or the installed line
// search; parameters that reach a bound are put on it. On success f, the residuals and the
// step's length are those of the point reached; false when the step or its point failed.
bool take_step(NlpProblem *p, GaunewState *s, bool bounded) {
    const int n = p->n;
    const size_t nb = static_cast<size_t>(n) * sizeof(double);
    std::memcpy(p->x0, p->x, nb);
    const double alpha = feasible_step(p, bounded);
    p->max_feasible_step = alpha;
    std::memcpy(p->step_vec, p->gradient, nb);
    p->f = p->prev_f = s->f;
    if (s->step_type == -2) {
        p->step = std::fmin(1.0, alpha);
        for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + p->step * p->direction[i];
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return false;
    } else {
        int ls;
        if (p->line_search == kCurvedLineSearch) {
            const int m = p->m;
            std::memcpy(p->residual_work + m, p->residual_work, static_cast<size_t>(m) * sizeof(double));
            std::memcpy(p->residual_work, p->residuals, static_cast<size_t>(m) * sizeof(double));
            ls = nlp_gaunew_curved_step(p);
            if (ls != 0) {
                p->f = p->prev_f;
                ls = p->line_search_fn ? p->line_search_fn(p) : -1;
            }
        } else {
            ls = p->line_search_fn ? p->line_search_fn(p) : -1;
        }
        if (ls != 0) {
            s->step_norm = 0.0;
            return false;
        }
    }
    // A parameter put on its bound moves x: f and the residuals are those of the point
    // actually reached.
    if (bounded && snap_to_bounds(p) && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        std::memcpy(p->x, p->x0, nb);
        return false;
    }
    double dx[2] = {0.0, 0.0};
    s->step_norm = 0.0;
    for (int i = 0; i < n; ++i) {
        dx[0] = s->step_norm;
        dx[1] = p->x[i] - p->x0[i];
        s->step_norm = num_norm2(2, 1, dx);
    }
    s->f = p->f;
    p->f_decrease = p->prev_f - p->f;
    return true;
}

// Steps 10, 11: an accepted step becomes the last one, the factor at the new point (rank
// k2, predicted reduction pred2, right-hand side norm rhs2) the current one, and a ridge
// in use is halved, or dropped once below theta (which then shrinks for the next ridge).
void record_iteration(NlpProblem *p, GaunewState *s, int k2, double pred2, double rhs2, double *theta) {
    p->iteration += 1.0;
    p->iter_since_restart += 1;
    s->step_type_before = s->step_type_last;
    s->step_type_last = s->step_type;
    s->rank_last = s->rank;
    s->rhs_norm_last = s->rhs_norm;
    s->step_length_last = p->step;
    s->pred_red_last = s->pred_red;
    s->two_f_last = s->two_f;
    s->max_step_last = p->max_feasible_step;
    s->retries = 0;
    s->trial_rank = s->rank;
    s->pred_red = pred2;
    s->rhs_norm = rhs2;
    s->rank = k2;
    if (p->ridge > 0.0) {
        const double h = p->ridge / 2.0;
        if (h < *theta) {
            *theta /= 4.0;
            p->ridge = 0.0;
        } else {
            p->ridge = h;
        }
    }
}

}  // namespace

int nlp_gaunew(NlpProblem *p) {
    const int n = p->n;
    const size_t nb = static_cast<size_t>(n) * sizeof(double);
    // Start 1, 2.
    if (!(p->instep > 0.0) || p->instep > 1.0) p->instep = 1.0;
    if (!(p->ls_precision > 0.0)) p->ls_precision = 0.1;
    p->line_searches = p->grad_calls = p->hess_calls = p->func_calls = p->restarts = 0;
    p->iteration = 0.0;
    // 3. Parameters whose bounds coincide are fixed, those on a bound moved inside.
    const bool bounded = p->has_bounds != 0 && p->status != nullptr;
    if (bounded) {
        p->n_active_bounds = nlp_put_on_bounds(p, 2);
        if (p->n_active_bounds == n) return kNlpTermAllFixed;
    } else {
        p->n_active_bounds = 0;
        if (p->status)
            for (int i = 0; i < n; ++i) p->status[i] = kNlpBoundFree;
    }
    // 4. The state of a first iteration.
    std::memcpy(p->x0, p->x, nb);
    GaunewState s{};
    s.problem = p;
    s.released_index = -1;
    s.step_type = s.step_type_last = s.step_type_before = 1;
    s.step_length_last = 1.0;
    s.trial_rank = s.rank_last = n - p->n_active_bounds;
    s.step_norm = 2.0 * p->xconv * num_norm2(n, 1, p->x);
    double theta = kRidgeTheta;
    p->ridge = 0.0;

    enum class Next { Restart, Iterate, Failure } next = Next::Restart;
    bool started = false;
    int last = 0;
    // 5. The objective at the start point.
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        next = Next::Failure;
    } else {
        s.f = p->f;
        s.have_f = true;
        s.two_f_last = 2.0 * p->f;
        if (p->least_squares && !(p->f_decrease > 0.0)) p->f_decrease = std::fabs(p->f) / 20.0;
    }

    for (;;) {
        if (next == Next::Failure) {
            const int a = send(p, &s, kNlpTermNoDecrease);
            if (a != kNlpTermRestart) return a;
            next = Next::Restart;
        }
        if (next == Next::Restart) {
            p->step = p->instep;
            p->iter_since_restart = 0;
            if (p->iteration != 0.0) p->restarts += 1;
            p->prev_f = p->f;
            p->ridge = 0.0;
            int k = 0;
            double pred = 0.0, rhs = 0.0, gnorm = 0.0;
            last = nlp_gaunew_factor_step(&s, &k, &pred, &rhs, &gnorm);
            s.rank = k;
            s.pred_red = pred;
            s.rhs_norm = rhs;
            if (last < kGaunewLowestRetryCode) {
                next = Next::Failure;
                continue;
            }
            if (!started) {
                started = true;
                const int a = send(p, &s, kNlpEventStart);
                if (a == kNlpTermRestart) {
                    std::memcpy(p->x0, p->x, nb);
                    continue;
                }
                if (a != 0) return a;
                last = 0;
            }
            next = Next::Iterate;
        }

        // Iteration 1.
        s.x_norm = num_norm2(n, 1, p->x);
        s.dir_norm = num_norm2(n, 1, p->direction);
        s.small_dir_ratio = kSmallDirNumerator / (s.dir_norm + kEps);
        s.two_f = 2.0 * s.f;
        // 2, 3. The pre-step check and the step choice, sent back to the check while
        // the choice returns a retry code (a Newton matrix indefinite to the ridge limit,
        // a Newton step not allowed this time).
        int r = 0;
        for (;;) {
            if (!prestep_passes(p, &s, last)) {
                r = -100;
                break;
            }
            s.newton_allowed = 1;
            r = nlp_gaunew_step(&s);
            if (r < kGaunewLowestRetryCode || r > kGaunewRidgeLimit) break;
            last = r;
        }
        if (r < kGaunewLowestRetryCode) {
            next = Next::Failure;
            continue;
        }
        // 4-6. Take the step: whole (within the bounds), by the curved search or by a
        // line search.
        if (!take_step(p, &s, bounded)) {
            next = Next::Failure;
            continue;
        }
        // 7. The factor at the new point.
        int k2 = 0;
        double pred2 = 0.0, rhs2 = 0.0, gnorm2 = 0.0;
        const int r2 = nlp_gaunew_factor_step(&s, &k2, &pred2, &rhs2, &gnorm2);
        // An objective that fails at the new point leaves no factor to go on with.
        if (r2 < kGaunewLowestRetryCode || r2 == kGaunewObjectiveFailed) {
            next = Next::Failure;
            continue;
        }
        // A step that moved no parameter while the gradient still asks for a move, or one
        // that changed f by no more than the relative FCONV change while the residual still
        // leans on a Jacobian column (the scaled gradient measure is sqrt(2) times the
        // cosine of the angle between them, 0 at a minimum), made no progress: no criterion
        // may be read from it as if the technique had converged.
        const bool unmoved = s.step_norm == 0.0 && p->max_proj_grad > 0.0;
        const bool unreduced =
            std::fabs(p->f_decrease) <= std::fmax(p->fconv, kEps) * std::fabs(p->prev_f) &&
            p->scaled_grad_measure > kLeaningResidual;
        if (unmoved || unreduced) {
            next = Next::Failure;
            continue;
        }
        // 8. Accept or reject the step.
        bool accept;
        bool give_up = false;
        if (s.trial_rank == 0) {
            accept = true;
            // Every retry on fewer columns failed: a step that raises f is no progress.
            give_up = s.best_reduction <= 0.0 && s.f > p->prev_f;
        } else if (r2 == kGaunewRidgeLimit) {
            accept = true;
        } else if (r2 == kGaunewDifferenceFailed && p->max_feasible_step / 3000.0 >= p->step) {
            accept = false;
        } else if (!(std::isfinite(rhs2) && std::isfinite(s.f))) {
            accept = false;
        } else {
            accept = !(rhs2 >= s.rhs_norm && s.step_type == -2);
        }
        if (give_up) {
            std::memcpy(p->x, p->x0, nb);
            if (nlp_call(p, p->objective_fn, kNlpEvalValue)) s.f = p->f;
            nlp_gaunew_factor_step(&s, &k2, &pred2, &rhs2, &gnorm2);
            next = Next::Failure;
            continue;
        }
        if (!accept) {
            // 9. Rejected: back to x0 and a retry from the restart block.
            s.retry = 1;
            s.retries += 1;
            s.trial_rank = s.rank;
            s.f_rejected = s.f;
            std::memcpy(p->x, p->x0, nb);
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
                next = Next::Failure;
                continue;
            }
            s.f = p->f;
            p->max_feasible_step = s.max_step_last;
            next = Next::Restart;
            continue;
        }
        // 10, 11. Keep the iteration's measures for the tests and the history.
        record_iteration(p, &s, k2, pred2, rhs2, &theta);
        // 12. Report the iteration.
        const int a = send(p, &s, kNlpEventIteration);
        if (a == kNlpTermRestart) {
            next = Next::Restart;
            continue;
        }
        if (a != 0) return a;
        last = 0;
        next = Next::Iterate;
    }
}
