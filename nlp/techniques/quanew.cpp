// QUANEW (codes 10 and 11): one skeleton of start evaluation, quasi-Newton direction,
// line search, working-set step, iteration hook and update, with restarts; code 11
// solves with a factor of the Hessian approximation, code 10 multiplies with an
// approximation of its inverse.
#include <cmath>
#include <cstring>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/congruence.h"
#include "numeric/sweep.h"
#include "numeric/vector.h"
#include "numeric/packed.h"

namespace {

constexpr double kRidgeLimit = 1073741824.0;   // 2^30

struct Quanew {
    NlpProblem *p;
    bool code10;
    int chol;            // factor form of code 11 (1 L D L', 2 L L'); code 10 uses 0
    bool inhess;
    bool constrained;

    void copy(double *dst, const double *src) {
        std::memcpy(dst, src, sizeof(double) * static_cast<size_t>(p->n));
    }
    int reduced() const { return p->n - p->n_active_bounds - p->n_active; }
    void raise_ridge() { p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge; }

    // Code 10 multiplies with its matrix as with an inverse. ZNLPHIN gives reciprocals
    // only for a diagonal; a full matrix (a computed initial Hessian, or a reduced
    // matrix with linear constraints) comes back as an L L' factor, which is turned
    // into the inverse (L^-1)'(L^-1) here.
    int prepare_matrix(bool have_matrix) {
        double *H = p->hessian;
        int r = ZNLPHIN(p, 2, have_matrix ? 1 : 0, 0, code10 ? 0 : chol, H);
        if (r != 0 || !code10 || !(have_matrix || p->has_linear)) return r;
        const int m = reduced();
        if (m <= 0) return 0;
        if (num_packed_pivot_test(H, m, p->work, kNumMinNormal) != 0) return 1;
        num_packed_tri_gram(H, m);
        return 0;
    }

    // Matrix at a (re)start: the initial diagonal, or the Hessian while inhess holds,
    // with ridges raised while the preparation fails.
    int build_matrix() {
        ZNLPHIN(p, 1, inhess ? 1 : 0, 0, code10 ? 0 : chol, p->hessian);
        while (prepare_matrix(inhess) != 0) {
            inhess = false;
            raise_ridge();
            if (!code10 && !(p->ridge < kRidgeLimit)) return -5;
            if (code10 && p->ridge >= kRidgeLimit) return -1;
            ZNLPHIN(p, 1, 0, 0, code10 ? 0 : chol, p->hessian);
        }
        return 0;
    }

    int start_evaluation() {
        for (;;) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return -1;
            p->prev_f = p->f;
            if (p->least_squares && !std::isfinite(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
            bool ok = inhess ? nlp_call(p, p->hessian_fn, kNlpEvalHessian) : nlp_call(p, p->gradient_fn, kNlpEvalGradient);
            if (!ok) return -2;
            if (!constrained) break;
            if (nlp_check_feasibility(p, 1, 0, p->tol_exp) == 0) {
                // A constraint whose multiplier has the wrong sign is released here:
                // kept, it could pin the start (a vertex, or the minimum of its face)
                // and the start would pass the gradient test as converged.
                nlp_init_working_set(p, 1, p->ws_init_mode ? 2 : 1, 0, nullptr, nullptr, nullptr);
                break;
            }
            if (nlp_find_feasible_start(p, 2) < 0) return -6;
        }
        if (inhess && p->hess_storage == kNlpHessDiagonal) {
            // Spread the diagonal over the packed matrix, last element first.
            for (long i = p->n - 1; i >= 0; --i) {
                double d = p->hessian[i];
                for (long j = 0; j <= i; ++j) p->hessian[num_packed_index(i, j)] = 0.0;
                p->hessian[num_packed_index(i, i)] = d;
            }
        }
        int r = build_matrix();
        if (r != 0) return r;
        if (p->n_active_bounds == p->n) p->max_proj_grad = 0.0;
        else nlp_projected_gradient(p, 0, nullptr);
        return 0;
    }

    // Direction over the reduced space and its slope; 251 after a failed solve.
    int direction(double *slope) {
        int r = nlp_search_direction_restart(p, code10 ? -1 : 1, 0, chol, reduced(), p->tech_work, p->direction,
                                             p->hessian);
        *slope = nlp_reduced_dot(p, p->tech_work, p->proj_gradient, p->direction, p->gradient);
        return r;
    }

    // Working set after a step: 0, or a negative code.
    int after_step() {
        int r = 0;
        int m = reduced();
        if (constrained) {
            if (!code10) {
                nlp_add_new_actives(p, 1, 0, &m, nullptr, p->hessian);
                if (p->n_active_bounds + p->n_active > 0) nlp_release_constraint(p, 1, 0, &m, p->hessian, nullptr);
            } else {
                // With linear constraints a changed working set rebuilds the matrix below,
                // so the working-set routines get none to carry along.
                double *M = p->has_linear ? nullptr : p->hessian;
                nlp_add_new_actives(p, 0, 0, &m, nullptr, M);
                if (p->n_active_bounds + p->n_active > 0) nlp_release_constraint(p, 0, 0, &m, M, nullptr);
                if (p->has_linear && p->ws_changes != 0) {
                    bool keep = inhess;
                    inhess = false;
                    r = build_matrix() != 0 ? -2 : 0;
                    inhess = keep;
                }
            }
        }
        if (p->n_active_bounds == p->n) p->max_proj_grad = 0.0;
        else nlp_projected_gradient(p, 0, nullptr);
        return r;
    }

    // Failure exit with code c: a re-evaluation at x once iterations were made, then
    // the hook decides.
    int failure(int c) {
        if (p->iteration == 0.0) {
            if (c >= 0) c = 1;
        } else if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            c = -3;
        } else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
            c = -4;
        } else if (c >= 0) {
            c = 1;
        }
        return p->iteration_hook(p, c);
    }

    int run() {
        const int n = p->n;
        p->ridge = 0.0;
        if (!(p->restart > 0)) p->restart = 2147483647.0;
        if (!(p->instep > 0) || p->instep > 1) p->instep = 1.0;
        if (!std::isfinite(p->ls_precision)) p->ls_precision = p->update == 2 ? 0.06 : 0.4;
        p->restarts = 0;
        p->line_searches = 0;
        p->updates = 0;
        p->grad_calls = 0;
        p->func_calls = 0;
        p->iteration = 0.0;
        p->ls_reduced_dir = p->tech_work;
        copy(p->x0, p->x);
        bool started = false;
        double I0 = p->instep, t = 0.0;
        int h;

    restart:
        p->step = p->instep;
        I0 = p->instep;
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        p->ws_changes = 0;
        {
            int r = start_evaluation();
            if (r < 0 || p->eval_failed != 0.0) {
                h = failure(r);
                if (h == kNlpTermRestart) goto restart;
                return h;
            }
        }
        if (reduced() > 0) {
            int r = direction(&t);
            if ((!code10 && r == 251) || t > kNlpTiny304) {
                raise_ridge();
                if (p->ridge < kRidgeLimit) goto restart;
                h = failure(-5);
                if (h == kNlpTermRestart) goto restart;
                return h;
            }
            p->dir_measure = -t;
        }
        if (!started) {
            started = true;
            h = p->iteration_hook(p, kNlpEventStart);
            if (h == kNlpTermRestart) goto restart;
            if (h != 0) return h;
        }

        for (;;) {
            // 1, 2: start of the step and the ratio test.
            p->prev_f = p->f;
            copy(p->x0, p->x);
            copy(p->step_vec, p->gradient);
            p->max_feasible_step = kNumBig;
            if (constrained) {
                int blocking = -1;
                nlp_max_feasible_step(p, 1, 0, p->x0, p->direction, &blocking, nullptr);
                if (blocking < 0) p->max_feasible_step = kNumBig;
                if (p->max_feasible_step <= kNlpTiny306 && p->iter_since_restart > 0) {
                    inhess = false;
                    goto restart;
                }
            }
            // 3: line search.
            {
                int r = p->line_search_fn(p);
                p->f_decrease = p->prev_f - p->f;
                if (r != 0 || p->step <= kNumMinNormal) {
                    p->f = p->prev_f;
                    copy(p->x, p->x0);
                    if (p->iter_since_restart > 0) goto restart;
                    h = failure(-5);
                    if (h == kNlpTermRestart) goto restart;
                    return h;
                }
            }
            // 4: feasibility of the new point.
            p->ws_changes = 0;
            if (constrained && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
                int r = nlp_find_feasible_start(p, 2);
                int c = r < 0 ? -6 : -5;
                if (r >= 0 && p->iter_since_restart > 0) goto restart;
                h = failure(c);
                if (h == kNlpTermRestart) goto restart;
                return h;
            }
            // 5: counts and the working set.
            p->iteration += 1.0;
            p->iter_since_restart += 1;
            {
                int r = after_step();
                if (r != 0 || p->eval_failed != 0.0) {
                    p->f = p->prev_f;
                    copy(p->x, p->x0);
                    if (p->iter_since_restart <= 1) {
                        h = failure(r);
                        if (h == kNlpTermRestart) goto restart;
                        return h;
                    }
                    goto restart;
                }
            }
            // 6, 7: the hook and periodic restarts.
            const int active = p->n_active_bounds + p->n_active;
            h = p->iteration_hook(p, kNlpEventIteration);
            if (h == kNlpTermRestart) goto restart;
            if (h != 0) return h;
            if (p->iter_since_restart >= p->restart) {
                p->instep = 1.0;
                goto restart;
            }
            // 8: update.
            if (!(p->ws_changes != 0 && p->has_linear)) {
                if (!constrained) {
                    for (int i = 0; i < n; ++i) {
                        p->x0[i] = p->x[i] - p->x0[i];
                        p->step_vec[i] = p->gradient[i] - p->step_vec[i];
                    }
                } else {
                    for (int i = 0; i < n; ++i) p->work[i] = p->x[i] - p->x0[i];
                    nlp_to_reduced(p, p->work, p->x0);
                    for (int i = 0; i < n; ++i) p->work[i] = p->gradient[i] - p->step_vec[i];
                    nlp_to_reduced(p, p->work, p->step_vec);
                }
                int scale = !inhess && n > 10 &&
                            (p->iter_since_restart == 1 || (p->iter_since_restart == 2 && p->step > 1.0));
                int form = code10 ? 1 : (constrained ? 3 : 2);
                double *w1 = code10 ? p->work : p->tech_work;
                int r = nlp_qn_update_call(p, form, scale, p->x0, p->step_vec, p->hessian, p->direction, w1, p->work);
                if (r < 0) goto restart;
                p->iter_flag = r > 0 ? 1 : 0;
            }
            // 9 - 12: the new direction and its tests.
            if (n - active > 0) {
                int r = direction(&t);
                if (!code10 && r == 251) goto restart;
            } else {
                t = 0.0;
            }
            p->dir_measure = -t;
            if (t > -kNumMinNormal) goto restart;
            {
                double tol = 1e-6 * p->prev_f >= p->f_decrease ? 1e-4 : 1e-8;
                bool flat = code10 ? std::fabs(t) <= tol * p->max_proj_grad * p->max_proj_grad
                                   : std::sqrt(std::fabs(t)) <= tol;
                if (flat && p->iter_since_restart > 50) goto restart;
            }
            if (t == 0.0 || num_norm2(n, 1, p->direction) == 0.0) goto restart;
            p->instep = p->iteration >= 5.0 ? 1.0 : I0;
            p->ridge = 0.0;
        }
    }
};

}  // namespace

int nlp_quanew(NlpProblem *p) {
    const bool constrained = p->has_bounds || p->has_linear;
    Quanew q{p, false, constrained ? 2 : 1, p->inhess_flag != 0, constrained};
    return q.run();
}

int nlp_quanew10(NlpProblem *p) {
    const bool constrained = p->has_bounds || p->has_linear;
    Quanew q{p, true, 0, p->inhess_flag != 0, constrained};
    return q.run();
}
