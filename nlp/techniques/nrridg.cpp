// NRRIDG, Newton-Raphson with ridging: the reduced Hessian is brought once per
// evaluation to tridiagonal form, then ridges are tried on (T + lambda I) y = r, each
// costing one tridiagonal factor and solve, until a step decreases the objective.
#include <cmath>
#include <cstring>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/eigen.h"
#include "numeric/packed.h"

namespace {

constexpr double kRidgeCeiling = 1.7976931348623157e298;
constexpr double kBlockedAtOnce = 1.491668147e-154;

// Blocks of n doubles in the technique's work area.
struct TriBlocks {
    double *diag, *sub, *ridged, *scratch, *ldiag, *lsub;
};

TriBlocks blocks_of(NlpProblem *p) {
    double *w = p->tech_work;
    const long n = p->n;
    return {w, w + n, w + 2 * n, w + 3 * n, w + 4 * n, w + 5 * n};
}

bool constrained(const NlpProblem *p) { return p->has_bounds || p->has_linear; }
bool diagonal_form(const NlpProblem *p) { return p->hess_storage == kNlpHessDiagonal && !p->has_linear; }
double *reduced_matrix(NlpProblem *p) { return p->has_linear ? p->reduced_hessian : p->hessian; }

void copy(double *dst, const double *src, int n) {
    if (n > 0) std::memmove(dst, src, sizeof(double) * static_cast<size_t>(n));
}

}  // namespace

int nlp_nrridg_evaluate(NlpProblem *p, int with_f, int with_hessian) {
    const int n = p->n;
    int form = p->hess_storage == kNlpHessDiagonal ? 2 : 0;
    p->ws_changes = 0;
    for (;;) {
        if (with_f) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return -1;
            p->prev_f = p->f;
            if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
        }
        if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) return -1;
        bool ok;
        if (with_hessian) {
            ok = nlp_call(p, p->hessian_fn, kNlpEvalHessian);
        } else {
            if (form == 2) {
                for (int i = 0; i < n; ++i) p->hessian[i] = 1.0;
            } else {
                std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
                for (long i = 0; i < n; ++i) p->hessian[i * (i + 1) / 2 + i] = 1.0;
            }
            ok = nlp_call(p, p->gradient_fn, kNlpEvalGradient);
        }
        if (!ok) return -2;
        if (!constrained(p)) break;
        if (with_f) {
            if (nlp_check_feasibility(p, 1, 0, 0) != 0) {
                if (nlp_find_feasible_start(p, -1) < 0) return -6;
                continue;   // evaluate again at the feasible point
            }
            nlp_init_working_set(p, 1, 0, 0, nullptr, nullptr, nullptr);
        } else {
            nlp_add_new_actives(p, 1, 0, nullptr, nullptr, nullptr);
            if (p->n_active_bounds + p->n_active > 0)
                nlp_release_constraint(p, 1, p->release_mode != 0, nullptr, nullptr, nullptr);
        }
        break;
    }
    const int e = n - p->n_active_bounds - p->n_active;
    if (!p->has_linear && p->hescal != 0) nlp_hescal_update(p, form, n, p->hessian);
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        p->scaled_grad_measure = 0.0;
        return 0;
    }
    double *A = reduced_matrix(p);
    nlp_reduce_hessian(p, 1, form, p->has_linear ? p->proj_gradient : p->step_vec, p->hessian, A);
    if (e == 0) return 0;
    if (p->has_linear) {
        form = 0;
        if (p->hescal != 0) nlp_hescal_update(p, 0, e, A);
    }
    nlp_hescal_scale_reduced(p, form, p->step_vec);
    TriBlocks b = blocks_of(p);
    if (form != 2) {
        num_packed_tridiagonalize(e, A, p->tech_work);
        for (int i = e - 1; i >= 0; --i) b.sub[i] = p->tech_work[e + i];
        nlp_packed_row_sweep(0, e, A, p->step_vec);
    } else {
        copy(b.diag, A, n);
    }
    int nonpos = 0;
    for (int i = 0; i < e; ++i)
        if (b.diag[i] <= kNumEpsHalf) ++nonpos;
    p->iter_flag = nonpos;
    return nonpos;
}

int nlp_nrridg(NlpProblem *p) {
    const int n = p->n;
    const bool diag = diagonal_form(p);
    TriBlocks b = blocks_of(p);
    double *A = nullptr;
    double *d = p->direction;

    p->iteration = 0.0;
    p->func_calls = 0;
    p->hess_calls = 0;
    p->restarts = 0;
    p->iter_flag = 0;
    p->dir_measure = 0.0;
    copy(p->x0, p->x, n);
    double c = 0.03125;              // ridge floor kept between iterations
    bool start_passed = false;
    int hess_flag = 1;
    double lambda = 0.0, h = 0.0, u = 0.0, s = 0.0, t = 1.0, dF = 0.0;
    bool has_u = false;
    int e = 0, code = 0, r;

    // Grows the ridge by m; false at the ceiling (inclusive: the short-step rule).
    auto increase = [&](double m, bool inclusive) {
        if (lambda == 0.0) {
            double mn = kNumBig;
            for (int i = 0; i < e; ++i) mn = std::fmin(mn, std::fabs(b.diag[i]));
            lambda = std::fmax(c, 1e-8 * (e > 0 ? mn : 0.0));
        } else {
            lambda *= m;
        }
        return inclusive ? !(lambda > kRidgeCeiling) : lambda < kRidgeCeiling;
    };
    auto restore = [&]() {
        copy(p->x, p->x0, n);
        p->f = p->prev_f;
    };

restart:
    p->ws_changes = 0;
    lambda = 0.0;
    p->iter_since_restart = 0;
    if (p->iteration != 0.0) p->restarts += 1;
    r = nlp_nrridg_evaluate(p, 1, hess_flag);
    if (r < 0 || p->eval_failed != 0.0) {
        // No point to report: the start (or the restart point) cannot be evaluated.
        if (r == -6) return -6;
        bool values = r == -1;
        if (p->iteration == 0.0) return values ? kNlpTermStartValues : kNlpTermStartDerivs;
        return values ? kNlpTermFinalValues : kNlpTermFinalDerivs;
    }
    e = n - p->n_active_bounds - p->n_active;
    A = reduced_matrix(p);
    if (!start_passed) {
        start_passed = true;
        code = p->iteration_hook(p, kNlpEventStart);
        if (code == kNlpTermRestart) goto restart;
        if (code != 0) return code;
    }

iterate:
    p->prev_f = p->f;
    copy(p->x0, p->x, n);
    h = 0.0;
    has_u = false;

step:
    p->ridge = lambda;
    for (int i = 0; i < e; ++i) b.ridged[i] = b.diag[i] + lambda;
    {
        int fail;
        if (diag) {
            double logdet = 0.0;
            copy(b.ldiag, b.ridged, n);
            fail = nlp_chol_factor(p, kNlpFactorDiagonal, e, p->hess_sing_tol, &logdet, b.ldiag, b.ldiag);
        } else {
            fail = nlp_tridiag_chol(e, p->hess_sing_tol, b.ridged, b.sub, b.ldiag, b.lsub);
        }
        if (fail != 0) {
            h = lambda;
            if (increase(4.0, false)) goto step;
            restore();
            if (p->iter_since_restart > 0) goto restart;
            code = -5;
            goto end;
        }
    }
    if (diag) {
        copy(d, p->step_vec, n);
        nlp_chol_solve(p, kNlpFactorDiagonal, e, b.ldiag, d);
    } else {
        nlp_tridiag_solve(e, b.ldiag, b.lsub, p->step_vec, d);
        nlp_packed_row_sweep(1, e, A, d);
    }
    nlp_hescal_unscale(p, d);
    copy(p->work, d, n);
    s = nlp_reduced_measure(p, 2, p->work, d);
    p->dir_measure = s;
    t = 1.0;
    if (p->has_linear) {
        double big = 0.0;
        for (int i = 0; i < n; ++i) big = std::fmax(big, std::fabs(d[i]));
        for (int i = 0; i < n; ++i)
            if (std::fabs(d[i]) <= kNlpRelEps14 * big) d[i] = 0.0;
        int blocking = -1;
        nlp_max_feasible_step(p, 0, 0, p->x0, d, &blocking, nullptr);
        t = blocking < 0 ? 1.0 : std::fmin(1.0, p->max_feasible_step);
        if (t <= kBlockedAtOnce && hess_flag == 1) {
            restore();
            hess_flag = 0;
            goto restart;
        } else if (t <= kNlpRelEps14 && hess_flag == 1) {
            h = lambda;
            if (increase(10.0, true)) goto step;
            restore();
            hess_flag = 0;
            goto restart;
        } else if (t <= kNumMinNormal) {
            code = -5;
            goto end;
        }
        s = (2.0 - t) * s;
        p->dir_measure = s;
    }
    p->max_feasible_step = t;

    // Trial point.
    for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + t * d[i];
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        h = lambda;
        if (increase(4.0, false)) goto step;
        restore();
        if (p->iter_since_restart > 0) goto restart;
        code = -3;
        goto end;
    }
    dF = p->prev_f - p->f;
    p->f_decrease = dF;
    if (dF < -kNumMinNormal) {
        h = std::fmax(h, lambda);
        if (increase(4.0, false)) goto step;
        // No ridge gives a decrease: never accept the restored point as an iteration.
        restore();
        if (p->iter_since_restart > 0) goto restart;
        code = -5;
        goto end;
    }
    if (!(std::fabs(dF) > kNlpRelEps14 * std::fmax(std::fabs(p->f), 1.0))) {
        // Negligible change: the slope at the trial point says whether the step was
        // too short or overshot. The gradient at x0 is kept aside for the next trial.
        copy(b.scratch, p->gradient, n);
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
            restore();
            copy(p->gradient, b.scratch, n);
            code = -4;
            goto end;
        }
        double sigma = 0.0;
        for (int i = 0; i < n; ++i) sigma += d[i] * p->gradient[i];
        if (sigma < -0.5 * s) {
            u = lambda;
            has_u = true;
            if (h >= 0.999999 * u) {
                code = -5;
                goto end;
            }
            lambda = h + (h != 0.0 ? 0.5 : 0.1) * (u - h);
            copy(p->gradient, b.scratch, n);
            goto step;
        }
        if (sigma > 0.5 * s) {
            h = lambda;
            if (has_u) {
                if (h >= 0.999999 * u) {
                    code = -5;
                    goto end;
                }
                lambda = h + 0.5 * (u - h);
                copy(p->gradient, b.scratch, n);
                goto step;
            }
            if (!increase(4.0, false)) {
                code = -5;
                goto end;
            }
            copy(p->gradient, b.scratch, n);
            goto step;
        }
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            code = -3;
            goto end;
        }
    }

    // Accept.
    {
        double rho = (dF < kNlpRelEps14 || s <= kNumMinNormal) ? 1.0 : dF / s;
        p->radius = rho;
        if (constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) {
                code = -6;
                goto end;
            }
            if (p->iter_since_restart > 0) goto restart;
            code = -5;
            goto end;
        }
        p->iteration += 1.0;
        hess_flag = 1;
        p->iter_since_restart += 1;
        r = nlp_nrridg_evaluate(p, 0, 1);
        if (r < 0 || p->eval_failed != 0.0) {
            // The failed evaluation has overwritten the derivatives and the tridiagonal
            // system of x0: bring them back before a larger ridge is tried from there.
            restore();
            bool ceiling = false;
            h = lambda;
            ceiling = !increase(4.0, false);
            if (!ceiling) {
                double keep = lambda;
                int rr = nlp_nrridg_evaluate(p, 1, 1);
                lambda = keep;
                if (rr >= 0 && p->eval_failed == 0.0) {
                    e = n - p->n_active_bounds - p->n_active;
                    A = reduced_matrix(p);
                    goto step;
                }
            }
            if (p->iter_since_restart > 1) goto restart;
            code = -4;
            goto end;
        }
        e = n - p->n_active_bounds - p->n_active;
        A = reduced_matrix(p);
        code = p->iteration_hook(p, kNlpEventIteration);
        if (p->ws_changes != 0) {
            lambda = 0.0;
        } else if (lambda > 0.0) {
            lambda *= 0.5;
            if (rho >= 2.0) lambda *= 0.25;
            else if (rho >= 1.0) lambda *= 0.5;
            else if (rho < 0.1) lambda *= 4.0;
            if (lambda < c) {
                lambda = 0.0;
                if (c > kNlpTiny306) c *= 0.1;
            }
        }
        if (code == 0) goto iterate;
        if (code == kNlpTermRestart) goto restart;
        return code;
    }

end:
    if (p->iteration != 0.0) {
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            code = kNlpTermFinalValues;
        } else {
            r = nlp_nrridg_evaluate(p, 1, hess_flag);
            if (r < 0 || p->eval_failed != 0.0) code = kNlpTermFinalDerivs;
        }
    }
    code = p->iteration_hook(p, code);
    if (code == kNlpTermRestart) goto restart;
    return code;
}
