// QUADAS (technique 16), the quadratic active-set solver: reduced Newton steps on a
// quadratic objective under bounds and linear constraints, shortened where a constraint
// blocks, with constraints added as they are met and released by their multipliers.
// It also solves the quadratic sub-problems of the sequential quadratic techniques.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

// Where the solver keeps what it names: the reduced direction (and, during a step, the
// full direction before it was bent) in tech_work, the reduced gradient in proj_gradient,
// the factor of the reduced Hessian in reduced_hessian, the iterations since the last
// (re)start in iter_since_restart, the non-plain-factor mark in iter_flag, the slope in
// dir_measure.

namespace {

// A diagonal below this is lifted to it before its square root is taken.
constexpr double kDiagFloor = 4.806217383937356e-6;
// A directional derivative above minus this is no descent.
constexpr double kNoDescent = kNlpTiny304;
// Below this the step length is zero.
constexpr double kStepFloor = kNlpTiny306;
// A trial point that differs from x0 by no more than this (relative) is x0 again.
constexpr double kNoChange = 1.110223024625157e-16;
// The sparse ridge starts here, grows fourfold after each failure, and gives up here.
constexpr double kSparseRidgeFirst = 1e-4;
constexpr double kSparseRidgeLimit = 1.7976931348623157e298;
// A ridge that no working-set change replaced decays by this at each iteration.
constexpr double kRidgeDecay = 0.25;
// Trial points shrink by this after a failed evaluation or a rise of f.
constexpr double kStepCut = 0.1;
// The tolerance exponent of the feasibility test is raised to at most this.
constexpr int kMaxTolExp = 3;

// Gill-Murray modified Cholesky of the packed m x m matrix C in place: L L' = C + E with
// the smallest diagonal E that keeps every pivot at least delta and bounds the factor's
// elements. Returns the largest diagonal increment.
double gill_murray(int m, double delta, double *C, double *d) {
    if (m <= 0) return 0.0;
    auto at = [C](int i, int j) -> double & { return C[num_packed_index(i, j)]; };
    double gamma = 1.110223024625157e-16, xi = 0.0;
    for (int i = 0; i < m; ++i) {
        gamma = std::fmax(gamma, std::fabs(at(i, i)));
        for (int j = 0; j < i; ++j) xi = std::fmax(xi, std::fabs(at(i, j)));
    }
    const double beta2 = m >= 2 ? std::fmax(gamma, xi / std::sqrt(static_cast<double>(m) * m - 1.0))
                                : std::fmax(gamma, xi);
    double E = 0.0;
    for (int k = 0; k < m; ++k) {
        double theta = 0.0;
        for (int j = k + 1; j < m; ++j) {
            double c = at(j, k);
            for (int s = 0; s < k; ++s) c -= at(j, s) * at(k, s) / d[s];
            at(j, k) = c;
            theta = std::fmax(theta, std::fabs(c));
        }
        const double ckk = at(k, k);
        d[k] = std::fmax(std::fmax(delta, std::fabs(ckk)), theta * theta / beta2);
        E = std::fmax(E, d[k] - ckk);
        for (int j = k + 1; j < m; ++j) at(j, j) -= at(j, k) * at(j, k) / d[k];
    }
    for (int k = 0; k < m; ++k) {
        const double r = std::sqrt(d[k]);
        at(k, k) = r;
        for (int j = k + 1; j < m; ++j) at(j, k) /= r;
    }
    return E;
}

// Z'HZ of a sparse Hessian store into the packed F (the reduction kernels read a packed
// or diagonal Hessian only): each column of the null-space basis goes through the sparse
// product in the full space. v, y: n doubles of scratch.
void sparse_null_space_matrix(NlpProblem *p, const double *H, double *F, double *v, double *y) {
    const int n = p->n, n_free = n - p->n_active_bounds, n_red = n_free - p->n_active;
    const int *fl = p->free_index;
    auto z = [p](int j, int i) { return p->null_basis[static_cast<long>(j) * p->n + i]; };
    for (int i = 0; i < n_red; ++i) {
        for (int k = 0; k < n; ++k) v[k] = 0.0;
        for (int j = 0; j < n_free; ++j) v[fl[j]] = z(j, i);
        nlp_hessian_symv(p, kNlpHessSparse, n, nullptr, H, v, y);
        for (int m = 0; m <= i; ++m) {
            double s = 0.0;
            for (int j = 0; j < n_free; ++j) s += y[fl[j]] * z(j, m);
            F[num_packed_index(i, m)] = s;
        }
    }
}

struct Nlpqas {
    NlpProblem *p;
    bool ws_factor;       // the working-set routines keep the factor (sub-problem re-posing)
    bool constrained;     // bounds or linear constraints
    int kind;             // kQpDense, kQpSparse, kQpDiagonal
    int mode;             // factor storage mode of the kind
    bool started = false; // event 10 sent
    int factor_dim = 0;
    int factor_result = 0;
    bool retry = false;
    bool bent = false;
    double U = 0.0;
    int saved_min_iter;

    double *rdir() const { return p->tech_work; }
    double *rgrad() const { return p->proj_gradient; }
    double *factor() const { return p->reduced_hessian; }
    int nfree() const { return p->n - p->n_active_bounds - p->n_active; }

    int factorize() { return nlp_nlpqas_step(p, kind, mode, 0, &factor_dim); }

    // The caller's MINITER comes back whatever the solver lowered it to.
    int finish(int result) {
        p->min_iter = saved_min_iter;
        return result;
    }

    // Relative change of x against x0 (0 for n = 0).
    double relative_change() const {
        double r = 0.0;
        for (int i = 0; i < p->n; ++i) {
            double den = std::fmax(1.0, std::fmax(std::fabs(p->x[i]), std::fabs(p->x0[i])));
            r = std::fmax(r, std::fabs(p->x[i] - p->x0[i]) / den);
        }
        return r;
    }

    // The largest step along direction from x0 that keeps bounds and linear constraints,
    // at most 1.
    double feasible_step() {
        int blocking = -1;
        nlp_max_feasible_step(p, 0, 0, p->x0, p->direction, &blocking, nullptr);
        return std::fmin(1.0, p->max_feasible_step);
    }

    enum class Next { Start, Iterate, WorkingSet, End };
    int code = 0;   // the code the ending reports
    int h = 0;      // the run's result when the hook ends it

    // Steps 1 - 12: start evaluation, working set, factor and event 10. Returns Iterate,
    // End (with code), or Start again after a restart asked by the hook. *done set when
    // the hook's answer is the result.
    Next start(bool *done) {
        p->ws_changes = 0;
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        int fail = 0;
        if (constrained && nlp_check_feasibility(p, 1, 0, p->tol_exp) != 0 && nlp_find_feasible_start(p, -1) < 0)
            fail = kNlpTermNoProgress;
        if (fail == 0 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) fail = kNlpTermStartValues;
        if (fail == 0 && !nlp_call(p, p->hessian_fn, kNlpEvalHessian)) fail = kNlpTermStartDerivs;
        if (fail == 0) {
            if (!constrained) {
                nlp_copy(rgrad(), p->gradient, p->n);
            } else if (!ws_factor) {
                nlp_init_working_set(p, 1, 0, 0, nullptr, nullptr, nullptr);
            } else {
                nlp_copy(rgrad(), p->gradient, p->n);
                nlp_init_working_set(p, 1, 0, 1, rgrad(), factor(), p->hessian);
            }
            if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
        }
        if (fail != 0 || (nfree() == 0 && !started)) {
            code = fail;
            if (started) return Next::End;
            started = true;
            int a = p->iteration_hook(p, kNlpEventStart);
            if (a == kNlpTermRestart) return Next::Start;
            if (a != 0) code = a;
            return Next::End;
        }
        factor_dim = nfree();
        factor_result = 0;
        p->ridge = 0.0;
        if (!ws_factor) factor_result = factorize();
        nlp_projected_gradient(p, 1, rgrad());
        p->iter_flag = (factor_dim < nfree() || p->ridge > 0.0) ? 1 : 0;
        if (!started) {
            started = true;
            h = p->iteration_hook(p, kNlpEventStart);
            if (h == kNlpTermRestart) return Next::Start;
            if (h != 0) {
                *done = true;
                return Next::End;
            }
        }
        return Next::Iterate;
    }

    // Steepest descent once per iteration when the Newton direction fails; false when the
    // retry was used already.
    bool steepest_retry() {
        if (retry) return false;
        retry = true;
        nlp_search_direction_restart(p, 0, 0, 0, 0, rdir(), p->direction, nullptr);
        return true;
    }

    // Steps 13 - 22: one step. Returns WorkingSet, End (code set), Start (restart) or, with
    // *done, the hook's answer in h.
    Next iterate(bool *done) {
        p->prev_f = p->f;
        p->max_feasible_step = 1.0;
        nlp_copy(p->x0, p->x, p->n);
        retry = false;
        nlp_search_direction_restart(p, 1, factor_result, mode, factor_dim, rdir(), p->direction, factor());
        for (;;) {
            U = nlp_reduced_dot(p, rdir(), rgrad(), p->direction, p->gradient);
            p->dir_measure = -U;
            if (U > -kNoDescent) {
                if (p->ws_changes > 0) return Next::WorkingSet;
                if (p->absgconv >= p->max_proj_grad) {
                    // The solver has nowhere to go: MINITER must not hold the
                    // projected-gradient criterion back.
                    p->min_iter = static_cast<int>(p->iteration);
                    h = p->iteration_hook(p, kNlpEventIteration);
                    if (h != 0) {
                        *done = true;
                        return Next::End;
                    }
                }
                if (!steepest_retry()) {
                    code = kNlpTermNoDecrease;
                    return Next::End;
                }
                continue;
            }
            p->step = 1.0;
            bent = false;
            if (constrained) {
                nlp_copy(rdir(), p->direction, p->n);
                if (p->has_bounds) {
                    bent = nlp_shrink_bound_step(p, 0, &U) != 0;
                    p->step = std::fmin(1.0, p->max_feasible_step);
                } else {
                    p->step = feasible_step();
                }
            }
            if (p->step <= kStepFloor) {
                if (!steepest_retry()) {
                    code = kNlpTermNoDecrease;
                    return Next::End;
                }
                continue;
            }
            break;
        }

        // Trial points.
        for (;;) {
            for (int i = 0; i < p->n; ++i) p->x[i] = p->x0[i] + p->step * p->direction[i];
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
                if (relative_change() > kNoChange) {
                    p->step *= kStepCut;
                    continue;
                }
                code = kNlpTermFinalValues;
                return Next::End;
            }
            p->f_decrease = p->prev_f - p->f;
            if (bent && p->f_decrease < 0.0) {
                nlp_copy(p->direction, rdir(), p->n);
                p->step = feasible_step();
                bent = false;
                continue;
            }
            if (U < -kNoDescent && p->f_decrease < 0.0) {
                if (p->step > kNoDescent) {
                    p->step *= kStepCut;
                    continue;
                }
                code = kNlpTermFinalDerivs;
                return Next::End;
            }
            if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
                if (relative_change() > kNoChange) {
                    p->step *= kStepCut;
                    continue;
                }
                code = kNlpTermFinalDerivs;
                return Next::End;
            }
            break;
        }

        if (constrained) {
            bool infeasible = nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0;
            if (infeasible && p->tol_exp < kMaxTolExp) {
                p->tol_exp += 1;
                infeasible = nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0;
            }
            if (infeasible) {
                if (p->iter_since_restart == 0 || nlp_find_feasible_start(p, -1) < 0) {
                    code = kNlpTermNoProgress;
                    return Next::End;
                }
                nlp_copy(p->x0, p->x, p->n);
                return Next::Start;
            }
        }
        p->iter_since_restart += 1;
        p->iteration += 1.0;
        return Next::WorkingSet;
    }

    // Steps 23 - 25: working-set update, projected gradient, event 1. Returns Iterate,
    // Start, or End with *done (the hook's answer, or an immediate failure in h).
    Next working_set(bool *done) {
        for (;;) {
            if (constrained) {
                p->ws_changes = 0;
                // The working-set routines extend a factor from a packed or diagonal
                // Hessian only: a sparse store is refactored after every change.
                const bool rebuild = kind == kQpSparse || p->hess_storage == kNlpHessSparse || p->iter_flag != 0;
                const int wmode = rebuild ? 0 : 1;
                double *F = rebuild ? nullptr : factor();
                nlp_add_new_actives(p, wmode, 0, &factor_dim, nullptr, F);
                const int active = p->n_active_bounds + p->n_active;
                int rc = 0;
                if (active == p->n || (p->ws_changes == 0 && active > 0))
                    rc = nlp_release_constraint(p, wmode, p->release_mode != 0, &factor_dim, F,
                                                rebuild ? nullptr : p->hessian);
                if (p->ws_changes != 0 && (rebuild || rc < 0)) {
                    p->ridge = 0.0;
                    if (!ws_factor) {
                        factor_result = factorize();
                        if (factor_result < 0) {
                            h = kNlpTermNoDecrease;
                            *done = true;
                            return Next::End;
                        }
                    } else {
                        factor_result = 0;
                        if (!nlp_call(p, p->hessian_fn, kNlpEvalHessian)) {
                            h = kNlpTermStartDerivs;
                            *done = true;
                            return Next::End;
                        }
                        nlp_check_feasibility(p, 1, 0, p->tol_exp);
                        nlp_init_working_set(p, 1, 0, 1, rgrad(), factor(), p->hessian);
                        factor_dim = nfree();
                    }
                } else if (p->ws_changes == 0 && p->ridge > 0.0) {
                    // The caller's factor has no ridge to decay.
                    if (ws_factor) host_abort(9999, 0);
                    p->ridge *= kRidgeDecay;
                    factor_result = factorize();
                    if (factor_result < 0) {
                        h = kNlpTermNoDecrease;
                        *done = true;
                        return Next::End;
                    }
                }
                p->iter_flag = (factor_dim < nfree() || p->ridge > 0.0) ? 1 : 0;
            }
            nlp_projected_gradient(p, 1, rgrad());
            if (constrained && p->absgconv >= p->max_proj_grad && p->ws_changes > 0) continue;
            break;
        }
        h = p->iteration_hook(p, kNlpEventIteration);
        if (h == kNlpTermRestart || (h == 0 && p->iter_since_restart > p->restart)) return Next::Start;
        if (h == 0) return Next::Iterate;
        *done = true;
        return Next::End;
    }

    // Steps 26 - 28: evaluation at the result and the final event. Start again when the
    // hook asks for a restart.
    Next ending(bool *done) {
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) code = kNlpTermFinalValues;
            else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) code = kNlpTermFinalDerivs;
        }
        if (code >= 0) code = 1;
        h = p->iteration_hook(p, code);
        if (h == kNlpTermRestart) return Next::Start;
        *done = true;
        return Next::End;
    }

    int run() {
        p->restarts = 0;
        p->grad_calls = 0;
        p->func_calls = 0;
        p->iteration = 0.0;
        p->ls_reduced_dir = rdir();
        nlp_copy(p->x0, p->x, p->n);
        Next next = Next::Start;
        for (;;) {
            bool done = false;
            switch (next) {
            case Next::Start: next = start(&done); break;
            case Next::Iterate: next = iterate(&done); break;
            case Next::WorkingSet: next = working_set(&done); break;
            case Next::End:
                next = ending(&done);
                break;
            }
            if (done) return finish(h);
        }
    }
};

}  // namespace

int nlp_nlpqas_step(NlpProblem *p, int kind, int mode, int unused, int *factor_dim) {
    VT_ASSERT(unused == 0);
    (void)unused;
    const int n = p->n;
    const int nfree = n - p->n_active_bounds - p->n_active;
    *factor_dim = nfree;
    double *F = p->reduced_hessian, *H = p->hessian;
    double logdet = 0.0;
    if (kind == kQpDiagonal) {
        double e = 0.0;
        const int m = p->has_bounds ? nfree : n;
        auto var = [&](int k) { return p->has_bounds ? p->free_index[k] : k; };
        for (int k = 0; k < m; ++k) e = std::fmax(e, kDiagFloor - H[var(k)]);
        for (int k = 0; k < m; ++k) F[k] = std::sqrt(H[var(k)] + e);
        p->ridge = e;
        return 0;
    }
    if (kind == kQpDense) {
        // A sparse store reaches the dense kind only with linear constraints.
        auto reduce = [&] {
            if (p->hess_storage == kNlpHessSparse)
                sparse_null_space_matrix(p, H, F, p->tech_work + n, p->tech_work + 2 * n);
            else
                nlp_reduce_matrix(p, 2, 0, p->hess_storage, p->proj_gradient, H, F);
        };
        reduce();
        if (p->ridge > 0.0)
            for (int k = 0; k < nfree; ++k) F[num_packed_index(k, k)] += p->ridge;
        if (nlp_chol_factor(p, kNlpFactorLlt, nfree, p->hess_sing_tol, &logdet, F, F) == 0) return 0;
        reduce();
        p->ridge = gill_murray(nfree, p->hess_sing_tol, F, p->work);
        return 0;
    }
    VT_ASSERT(kind == kQpSparse);
    nlp_reduce_matrix(p, 2, 0, kNlpHessSparse, p->proj_gradient, H, F);
    const bool mapped = p->has_bounds != 0;
    for (;;) {
        if (p->ridge > 0.0)
            for (int k = 0; k < n; ++k) F[k] += p->ridge;
        if (nlp_chol_factor(p, mode, n, p->hess_sing_tol, &logdet, H, F) == 0) return 1;
        p->ridge = p->ridge != 0.0 ? 4.0 * p->ridge : kSparseRidgeFirst;
        if (p->ridge >= kSparseRidgeLimit) return -1;
        nlp_sparse_load(mapped ? p->sparse_map : nullptr, mapped ? p->sparse_perm_map : nullptr, 0, n,
                        p->sparse_index, p->sparse_factor_index, p->sparse_perm, H, F);
    }
}

int nlp_nlpqas_run(NlpProblem *p, int ws_factor) {
    VT_ASSERT(p->hess_storage >= kNlpHessPacked && p->hess_storage <= kNlpHessDiagonal);
    VT_ASSERT(p->conset_mode != kNlpConsetRange);
    Nlpqas q{p, ws_factor != 0, p->has_bounds || p->has_linear, kQpDense, kNlpFactorLlt, false, 0, 0, false, false,
             0.0, p->min_iter};
    if (p->hess_storage == kNlpHessSparse && !p->has_linear) {
        q.kind = kQpSparse;
        q.mode = p->has_bounds ? kNlpFactorSparseMapped : kNlpFactorSparse;
    } else if (p->hess_storage == kNlpHessDiagonal && !p->has_linear) {
        q.kind = kQpDiagonal;
        q.mode = kNlpFactorDiagonal;
    }
    return q.run();
}

int nlp_nlpqas(NlpProblem *p) { return nlp_nlpqas_run(p, 0); }
