// The second QUADAS driver: a primal active-set method for c + q'x + x'Hx/2 under bounds
// and linear constraints, on the Cholesky factor of H over the free variables and the
// range vectors of the second working set. A step costs one triangular solve and one
// product: f is predicted and the gradient updated by recurrence, and the exact quadratic
// is evaluated only when the prediction shows a rise.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace {

using rs::b_of;
using rs::d_of;
using rs::u_of;

bool eval_ok(NlpProblem *p, NlpEvalFn fn) {
    p->eval_failed = 0.0;
    int rc = fn(p);
    return rc == 0 && p->eval_failed == 0.0;
}

// Euclidean length with the scaling and the tiny-term rule of the driver.
double scaled_norm(int m, const double *w) {
    double M = 0.0;
    for (int i = 0; i < m; ++i) M = std::fmax(M, std::fabs(w[i]));
    if (M == 0.0) return 0.0;
    const double c = M > 1.0 ? std::sqrt(M) : M;
    double S = 0.0;
    for (int i = 0; i < m; ++i) {
        if (std::fabs(w[i]) + c == c) continue;
        const double u = w[i] / M;
        if (1.0 + u == 1.0) continue;
        S += u * u;
    }
    const double rs_ = std::sqrt(S), hi = std::fmax(M, rs_), lo = std::fmin(M, rs_);
    if (hi > 1.3407807929942596e154 && lo >= kNumBig / hi) return kNumBig;
    return M * rs_;
}

// Factor and range vectors without constraints: L = chol(H), u = L^-1 g, d = -u.
void unconstrained_setup(NlpProblem *p) {
    const int n = p->n;
    rs::factor_hessian(p, p->hessian_factor);
    double *u = u_of(p), *d = d_of(p);
    for (int i = 0; i < n; ++i) u[i] = p->gradient[i];
    rs::apply_inverse_factor(p, p->hessian_factor, u);
    for (int i = 0; i < n; ++i) d[i] = -u[i];
}

int hook(NlpProblem *p, int event) { return p->iteration_hook(p, event); }

// f := c + q'x + x'Hx/2 from the factor (packed, diagonal) or the sparse store.
double exact_value(NlpProblem *p) {
    const int n = p->n;
    const double *x = p->x, *L = p->hessian_factor;
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };
    double f = p->const_term;
    if (p->has_linear_term) f += ws::dot(p->linear_term, x, n);
    double Q = 0.0;
    switch (p->hess_storage) {
    case kNlpHessSparse: {
        const int *idx = p->sparse_index;
        const double *H = p->hessian;
        for (int i = 0; i < n; ++i) {
            Q += 0.5 * H[i] * x[i] * x[i];
            for (int q = idx[i]; q < idx[i + 1]; ++q) Q += H[q] * x[i] * x[idx[q]];
        }
        break;
    }
    case kNlpHessDiagonal:
        for (int i = 0; i < n; ++i) {
            const double v = L[i] * x[F(i)];
            Q += 0.5 * v * v;
        }
        break;
    default:
        for (int i = 0; i < n; ++i) {
            double v = 0.0;
            for (int k = i; k < n; ++k) v += L[num_packed_index(k, i)] * x[F(k)];
            Q += 0.5 * v * v;
        }
        break;
    }
    return f + Q;
}

// g := q + Hx.
void exact_gradient(NlpProblem *p) {
    const int n = p->n;
    const double *x = p->x, *L = p->hessian_factor;
    double *g = p->gradient;
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };
    for (int i = 0; i < n; ++i) g[i] = p->has_linear_term ? p->linear_term[i] : 0.0;
    switch (p->hess_storage) {
    case kNlpHessSparse: {
        const int *idx = p->sparse_index;
        const double *H = p->hessian;
        for (int i = 0; i < n; ++i) {
            g[i] += H[i] * x[i];
            for (int q = idx[i]; q < idx[i + 1]; ++q) {
                g[i] += H[q] * x[idx[q]];
                g[idx[q]] += H[q] * x[i];
            }
        }
        break;
    }
    case kNlpHessDiagonal:
        for (int i = 0; i < n; ++i) g[F(i)] += x[F(i)] * L[i] * L[i];
        break;
    default: {
        double *v = p->work;
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int k = i; k < n; ++k) s += L[num_packed_index(k, i)] * x[F(k)];
            v[i] = s;
        }
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k <= j; ++k) s += L[num_packed_index(j, k)] * v[k];
            g[F(j)] += s;
        }
        break;
    }
    }
}

// g := g0 + t P L [r; 0].
void gradient_recurrence(NlpProblem *p, int nf, double t) {
    const int n = p->n;
    const double *L = p->hessian_factor, *r = d_of(p), *g0 = p->step_vec;
    double *g = p->gradient;
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };
    switch (p->hess_storage) {
    case kNlpHessDiagonal:
        for (int i = 0; i < n; ++i) g[F(i)] = i < nf ? g0[F(i)] + t * L[i] * r[i] : g0[F(i)];
        break;
    case kNlpHessSparse: {
        double *w = p->work;
        for (int i = 0; i < nf; ++i) w[i] = r[i];
        const bool mapped = rs::sparse_mapped(p);
        nlp_sparse_multiply_lower(mapped, n, mapped ? p->sparse_perm_map : nullptr, p->sparse_factor_index, L, w);
        for (int i = 0; i < nf; ++i) g[F(i)] = g0[F(i)] + t * w[i];
        if (p->n_active_bounds > 0) {
            if (!p->has_bounds) ws::inconsistent();
            const int *idx = p->sparse_index, *map = p->sparse_map;
            const double *H = p->hessian, *x = p->x, *b = b_of(p);
            for (int i = nf; i < n; ++i) {
                const int k = F(i);
                double s = b[k];
                for (int q = idx[k]; q < idx[k + 1]; ++q)
                    if (map[idx[q]] >= 0) s += x[idx[q]] * H[q];
                g[k] = s;
            }
            for (int i = 0; i < nf; ++i) {
                const int k = F(i);
                for (int q = idx[k]; q < idx[k + 1]; ++q)
                    if (map[idx[q]] < 0) g[idx[q]] += x[k] * H[q];
            }
        }
        break;
    }
    default:
        for (int i = 0; i < n; ++i) {
            double v = 0.0;
            const int top = i + 1 < nf ? i + 1 : nf;
            for (int j = 0; j < top; ++j) v += L[num_packed_index(i, j)] * r[j];
            g[F(i)] = g0[F(i)] + t * v;
        }
        break;
    }
}

// A Hessian that is singular where the equality rows hold it still, as in a programme
// whose objective is flat along directions the equalities forbid, has no Cholesky factor,
// yet the programme has a unique solution. The driver stays on the equalities, so it can
// work with H + sigma A'A, q - sigma A'b and c + sigma b'b/2 instead: on A x = b the
// objective and its gradient are unchanged, and that matrix is positive definite wherever
// H is positive definite on the null space of A. A sparse store takes the term only when
// its pattern already holds every entry the term fills.
struct EqualityAugmentation {
    NlpProblem *p = nullptr;
    HostMemory *mem = nullptr;
    double *block = nullptr;
    size_t bytes = 0;
    double *saved_hessian = nullptr, *saved_linear = nullptr, saved_const = 0.0;
    int saved_has_linear = 0;

    ~EqualityAugmentation() { release(); }

    // The problem's own Hessian and linear term again.
    void release() {
        if (!block) return;
        p->hessian = saved_hessian;
        p->linear_term = saved_linear;
        p->const_term = saved_const;
        p->has_linear_term = saved_has_linear;
        mod_free(mem, block, static_cast<int64_t>(bytes));
        block = nullptr;
    }

    // A Cholesky pivot at or below this share of the largest diagonal counts as none.
    static constexpr double kPivotShare = 1e-10;

    static double diag(const NlpProblem *p, int i) {
        return p->hess_storage == kNlpHessSparse ? p->hessian[i] : p->hessian[num_packed_index(i, i)];
    }

    static bool packed_positive_definite(int n, double *C, double floor) {
        for (int j = 0; j < n; ++j) {
            double *rj = C + num_packed_index(j, 0);
            double s = rj[j];
            for (int k = 0; k < j; ++k) s -= rj[k] * rj[k];
            if (!(s > floor)) return false;
            const double piv = std::sqrt(s);
            rj[j] = piv;
            for (int i = j + 1; i < n; ++i) {
                double *ri = C + num_packed_index(i, 0);
                double t = ri[j];
                for (int k = 0; k < j; ++k) t -= ri[k] * rj[k];
                ri[j] = t / piv;
            }
        }
        return true;
    }

    // Where entry (i, j), i != j, of the sparse store lives; kNoSlot when the pattern lacks it.
    static constexpr int kNoSlot = -1;
    static int sparse_slot(const NlpProblem *p, int i, int j) {
        const int *idx = p->sparse_index;
        for (int q = idx[i]; q < idx[i + 1]; ++q)
            if (idx[q] == j) return q;
        for (int q = idx[j]; q < idx[j + 1]; ++q)
            if (idx[q] == i) return q;
        return kNoSlot;
    }

    enum ApplyResult : int {
        kApplied = 0,     // the problem carries the penalty, or has no use for it
        kNoMemory = -1,
    };
    int apply(NlpProblem *problem) {
        p = problem;
        const int n = p->n, E = p->has_linear ? p->n_lin_eq : 0;
        const bool sparse = p->hess_storage == kNlpHessSparse;
        if (E <= 0 || n <= 0 || !(sparse || p->hess_storage == kNlpHessPacked)) return kApplied;
        double big = 0.0;
        for (int i = 0; i < n; ++i) big = std::fmax(big, std::fabs(diag(p, i)));
        const double floor = std::fmax(kNumMinNormal, kPivotShare * big);
        const size_t len = sparse ? static_cast<size_t>(p->sparse_index[n]) : num_packed_length(n);
        mem = mod_root ? mod_root->memory : nullptr;
        bytes = sizeof(double) * ((sparse ? 1 : 2) * len + static_cast<size_t>(n));
        double *b = mem ? static_cast<double *>(mod_alloc(mem, bytes, kMemOptimizerWork)) : nullptr;
        if (!b) return kNoMemory;
        double *H = b, *q = b + len, *trial = b + len + n;
        bool definite;
        if (sparse) {
            // The trial factor goes where the driver's own will go.
            definite = nlp_sparse_cholesky(1, 0, n, floor, p->sparse_index, p->sparse_factor_index, p->sparse_perm,
                                           p->hessian, p->hessian_factor) == 0;
        } else {
            for (size_t k = 0; k < len; ++k) trial[k] = p->hessian[k];
            definite = packed_positive_definite(n, trial, floor);
        }
        bool fits = !definite;
        for (int k = 0; k < E && fits && sparse; ++k) {
            const double *a = ws::fetch_row(p, k);
            for (int i = 0; i < n && fits; ++i)
                for (int j = 0; j < i && fits; ++j)
                    if (a[i] != 0.0 && a[j] != 0.0 && sparse_slot(p, i, j) == kNoSlot) fits = false;
        }
        if (!fits) {
            mod_free(mem, b, static_cast<int64_t>(bytes));
            return kApplied;
        }
        // sigma matches the rows' scale to the Hessian's.
        double amax = 0.0;
        for (int k = 0; k < E; ++k) {
            const double *a = ws::fetch_row(p, k);
            amax = std::fmax(amax, ws::dot(a, a, n));
        }
        const double sigma = amax > 0.0 ? std::fmax(big, 1.0) / amax : 0.0;
        for (size_t k = 0; k < len; ++k) H[k] = p->hessian[k];
        for (int i = 0; i < n; ++i) q[i] = p->has_linear_term ? p->linear_term[i] : 0.0;
        double c = p->const_term;
        for (int k = 0; k < E; ++k) {
            const double *a = ws::fetch_row(p, k);
            const double bk = p->lin_rhs[k];
            for (int i = 0; i < n; ++i) {
                if (a[i] == 0.0) continue;
                q[i] -= sigma * bk * a[i];
                for (int j = 0; j <= i; ++j) {
                    if (a[j] == 0.0) continue;
                    const double v = sigma * a[i] * a[j];
                    if (!sparse) H[num_packed_index(i, j)] += v;
                    else H[j == i ? i : sparse_slot(p, i, j)] += v;
                }
            }
            c += 0.5 * sigma * bk * bk;
        }
        block = b;
        saved_hessian = p->hessian;
        saved_linear = p->linear_term;
        saved_const = p->const_term;
        saved_has_linear = p->has_linear_term;
        p->hessian = H;
        p->linear_term = q;
        p->const_term = c;
        p->has_linear_term = 1;
        return kApplied;
    }
};

// Whether the driver reads the stored Hessian back: a caller may keep it from doing so
// (the matrix in memory is then the programme's); without a stored copy there is none.
bool reads_stored_copy(const NlpProblem *p) { return p->hessian_stream && !p->no_hessian_restore; }

// How a run ended: codes returned at once leave the problem's arrays as they stand, the
// others read the stored Hessian back first.
struct RunEnd {
    int code;
    bool read_back;
};

RunEnd run(NlpProblem *p, EqualityAugmentation &aug);

}  // namespace

int nlp_quadas2(NlpProblem *p) {
    // The driver keeps its own working set, the second, whichever one the record was
    // prepared on: the run entry rebuilds the record's own at the result.
    const int mode = p->conset_mode;
    p->conset_mode = kNlpConsetRange;
    EqualityAugmentation aug;
    const RunEnd end = run(p, aug);
    aug.release();
    p->conset_mode = mode;
    // The problem ends holding the stored Hessian and linear term, unless its start mode
    // had the run take a Hessian the caller set up or the caller keeps the copy unread.
    if (end.read_back && reads_stored_copy(p) && p->inhess_flag == 0) nlp_hessian_restore(p);
    const int result = end.code;
    // A factor that was not positive definite (the singular-factor message said so) can
    // carry the steps off the constraints: such an end is no solution.
    if (result > 0 && (p->has_bounds || p->has_linear) && nlp_check_feasibility(p, 0, 0, p->tol_exp + 1) != 0)
        return kNlpTermNoProgress;
    return result;
}

namespace {

// The direction's free components: w (the negated reduced gradient on entry) solved with
// the transposed factor L in the Hessian's storage. True when a pivot had no usable
// reciprocal.
bool solve_direction(NlpProblem *p, int nf, double *L, double *w) {
    const int n = p->n;
    bool failed = false;
    switch (p->hess_storage) {
    case kNlpHessSparse: {
        const bool mapped = rs::sparse_mapped(p);
        nlp_sparse_solve_upper(mapped, n, mapped ? p->sparse_perm_map : nullptr, p->sparse_factor_index, L, w);
        // The sparse solve reports nothing: a pivot without a usable reciprocal
        // shows as a component that is not a finite number.
        for (int i = 0; i < nf; ++i)
            if (!std::isfinite(w[i])) failed = true;
        break;
    }
    case kNlpHessDiagonal:
        failed = rs::divide_by_diagonal(nf, L, w) != 0;
        break;
    default:
        for (int i = nf - 1; i >= 0; --i) {
            const double *row = L + num_packed_index(i, 0);
            if (std::fabs(row[i]) <= kNumMinNormal) {
                failed = true;
                continue;
            }
            w[i] /= row[i];
            for (int j = 0; j < i; ++j) w[j] -= row[j] * w[i];
        }
        break;
    }
    return failed;
}

// The ratio test along d from x0 over the free bounds and the inequality rows not in the
// working set: the largest step t (at most its value on entry) that keeps them, blocked
// when one of them limits it, infeasible when one is already violated or an active one
// would be left.
void ratio_test(NlpProblem *p, int nf, double tol, double *t_io, bool *blocked_io, bool *infeasible_io) {
    const int n = p->n;
    const double *d = p->direction;
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };
    double t = *t_io;
    bool blocked = *blocked_io, infeasible = *infeasible_io;
    double dmax = 0.0;
    for (int i = 0; i < n; ++i) dmax = std::fmax(dmax, std::fabs(d[i]));
    const double dtol = std::fmax(1e-8 * dmax, tol);
    bool done = false;
    const double *x0 = p->x0;
    for (int i = 0; p->has_bounds && i < nf && !done && !infeasible; ++i) {
        const int k = F(i);
        if (std::fabs(d[k]) <= dtol) continue;
        const double l = p->lower[k], up = p->upper[k];
        if (ws::has_lo(l) && d[k] < -dtol) {
            const double a = (std::fabs(l) + 1.0) * tol, rho = x0[k] - l;
            if (std::fabs(rho) <= a) {
                t = 0.0;
                blocked = done = true;
            } else if (rho <= a) {
                infeasible = true;
            } else if (-rho / d[k] < t) {
                t = -rho / d[k];
                blocked = true;
            }
        }
        if (!done && !infeasible && ws::has_hi(up) && d[k] > 0) {
            const double a = (std::fabs(up) + 1.0) * tol, rho = up - x0[k];
            if (std::fabs(rho) <= a) {
                t = 0.0;
                blocked = done = true;
            } else if (rho <= a) {
                infeasible = true;
            } else if (rho / d[k] < t) {
                t = rho / d[k];
                blocked = true;
            }
        }
    }
    const bool none_pending = p->n_dependent == 0 && p->n_dependent_bounds == 0;
    if (!done && !infeasible && p->has_bounds && none_pending)
        for (int i = 0; i < n; ++i)
            if (p->status[i] != 0 && std::fabs(d[i]) > dtol) infeasible = true;
    for (int i = p->n_lin_eq; p->has_linear && i < p->n_lin && !done && !infeasible; ++i) {
        const double *a = ws::fetch_row(p, i);
        const double sigma = ws::dot(a, d, n);
        if (sigma >= -dtol) continue;
        if (none_pending && ws::find(p->working_set, 0, p->n_active, i) >= 0) {
            infeasible = true;
            break;
        }
        const double band = ws::row_band(tol, p->lin_rhs[i]);
        const double rho = ws::dot(a, x0, n) - p->lin_rhs[i];
        if (std::fabs(rho) <= band) {
            t = 0.0;
            blocked = done = true;
        } else if (rho <= band) {
            infeasible = true;
        } else if (-rho / sigma < t) {
            t = -rho / sigma;
            blocked = true;
        }
    }
    *t_io = t;
    *blocked_io = blocked;
    *infeasible_io = infeasible;
}

RunEnd run(NlpProblem *p, EqualityAugmentation &aug) {
    const int n = p->n;
    const bool constrained = p->has_bounds || p->has_linear;
    double *L = p->hessian_factor, *x = p->x, *g = p->gradient, *d = p->direction;
    p->func_calls = 0;
    p->grad_calls = 0;
    p->restarts = 0;
    p->iteration = 0;
    for (int i = 0; i < n; ++i) p->x0[i] = x[i];
    bool started = false;
    int mode = p->inhess_flag;
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };

    for (;;) {  // one pass
        p->restart_iter = 0;
        p->last_released = 0;
        p->ws_changes = 0;
        if (p->iteration != 0) p->restarts++;
        bool evaluate = mode < 2, moved = false;
        if (constrained) {
            const int e = mode != 0 ? p->tol_exp + 1 : 0;
            if (nlp_check_feasibility(p, 0, 0, e) != 0) {
                if (nlp_feasible_start_point(p) < 0) return {kNlpTermNoProgress, false};
                evaluate = moved = true;
            }
            // A point that holds at the plain tolerance is worked from at that tolerance:
            // a tolerance the feasible-start search had to widen would take constraints
            // with a real slack into the working set, and the steps, which keep every
            // working constraint's residual, would end at a vertex of the shifted
            // constraints instead of the programme's.
            if (p->tol_exp != 0 && nlp_check_feasibility(p, 0, 0, 0) == 0) {
                p->tol_exp = 0;
                evaluate = true;
            }
        }
        // A pass works from the stored Hessian, except a first pass from a feasible point
        // whose start mode takes the Hessian as the caller left it.
        const bool read_back = reads_stored_copy(p) && (moved || mode == 0);
        if (read_back) {
            aug.release();
            nlp_hessian_restore(p);
        }
        if (read_back || !started) {
            if (aug.apply(p) != EqualityAugmentation::kApplied) {
                host_message(kNlpMsgs, kNlpMsgNoWorkMemory);
                return {kNlpTermStartValues, false};
            }
        }
        if (evaluate) {
            if (!eval_ok(p, p->objective_fn)) return {kNlpTermStartValues, false};
            if (!eval_ok(p, p->gradient_fn)) return {kNlpTermStartDerivs, false};
            if (constrained) nlp_activeset_init(p, 1, 1, L);
            else unconstrained_setup(p);
        }
        int m = n - p->n_active_bounds - p->n_active;
        if (m == 0) {
            nlp_activeset_drop_by_multiplier(p, 0.0, L);
            m = n - p->n_active_bounds - p->n_active;
        }
        if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
        if (!started && p->print_level != 0.0) {
            int a = hook(p, kNlpEventStart);
            if (a != 0) return {a, false};
        }
        started = true;
        mode = 0;
        if (m == 0) return {kNlpTermAllFixed, true};

        bool restart = false;
        while (!restart) {  // one step
            const int nf = n - p->n_active_bounds;
            const double tol = ws::tol_of(p);
            p->step = 0.0;
            p->prev_f = p->f;
            const double prev_f = p->f;
            for (int i = 0; i < n; ++i) {
                p->x0[i] = x[i];
                p->step_vec[i] = g[i];
            }
            double *w = p->work, *r = d_of(p), *u = u_of(p);
            for (int i = 0; i < nf; ++i) w[i] = r[i];
            const bool failed = solve_direction(p, nf, L, w);
            if (failed) ws::inconsistent();
            double xmax = 0.0;
            for (int i = 0; i < n; ++i) {
                d[F(i)] = i < nf ? w[i] : 0.0;
                xmax = std::fmax(xmax, std::fabs(x[i]));
            }
            double sl = -0.0;
            for (int i = 0; i < nf; ++i) sl += w[i] * g[F(i)];
            p->slope = -0.5 * sl;
            const double s = scaled_norm(nf, w);

            double t = 1.0;
            bool blocked = false, move = true, skip_to_release = false;
            if (p->ws_changes != 0) {
                p->ws_changes = 0;
                p->last_released = 0;
                if (s <= 1e-8 * std::fmax(1.0, xmax)) {
                    t = 0.0;
                    skip_to_release = true;
                }
            } else {
                p->ws_changes = 0;
                p->last_released = 0;
                if (s <= p->absxconv) move = false;
            }
            int event = kNlpEventIteration;
            if (move && !skip_to_release) {
                p->step = 1.0;
                p->max_feasible_step = 1.0;
                bool infeasible = false;
                if (constrained) ratio_test(p, nf, tol, &t, &blocked, &infeasible);
                if (infeasible) {
                    p->step = 0.0;
                    if (p->restart_iter != 0) {
                        restart = true;
                        continue;
                    }
                    return {kNlpTermNoDecrease, true};
                }
                p->step = t;
                for (int i = 0; i < n; ++i) x[i] = p->x0[i] + t * d[i];
                p->restart_iter++;
                p->func_calls++;
                p->grad_calls++;
                p->eval_failed = 0.0;
                p->iteration += 1.0;
                gradient_recurrence(p, nf, t);
                const double pr = scaled_norm(nf, r);
                const double f_pred = p->f - 2.0 * t * p->slope + 0.5 * t * t * pr * pr;
                const double thr = -1e-6 * std::fmax(1.0, std::fabs(prev_f));
                if (prev_f - f_pred >= thr) {
                    p->f = f_pred;
                } else {
                    p->func_calls++;
                    p->eval_failed = 0.0;
                    p->f = exact_value(p);
                    if (prev_f - p->f < thr) {
                        for (int i = 0; i < n; ++i) x[i] = p->x0[i];
                        if (p->restart_iter == 1) return {kNlpTermStartValues, true};
                        restart = true;
                        continue;
                    }
                    p->grad_calls++;
                    p->eval_failed = 0.0;
                    exact_gradient(p);
                }
                p->f_decrease = prev_f - p->f;
                p->ws_changes = 0;
                p->last_released = 0;
                if (!constrained) {
                    int a = hook(p, event);
                    if (a != 0) return {a, true};
                    continue;
                }
            }
            if (move) {
                bool changed = false;
                if (blocked && !skip_to_release) {
                    nlp_activeset_add_new_actives(p, t, L);
                    changed = p->ws_changes != 0;
                    // At a vertex the iteration hook ends the run as "all parameters fixed
                    // or at active constraints": the multipliers decide first whether one
                    // of them is to be released (the step is folded in already).
                    if (changed && p->n_active + p->n_active_bounds == n) nlp_activeset_drop_by_multiplier(p, 0.0, L);
                }
                if (!changed) {
                    nlp_activeset_drop_by_multiplier(p, t, L);
                    changed = p->last_released != 0;
                }
                if (!changed) {
                    if (t == 1.0) {
                        for (int i = 0; i < nf; ++i) {
                            u[i] += r[i];
                            r[i] = 0.0;
                        }
                    } else if (t != 0.0) {
                        for (int i = 0; i < nf; ++i) {
                            u[i] += t * r[i];
                            r[i] *= 1.0 - t;
                        }
                    }
                }
            }
            int a = hook(p, event);
            if (a != 0) return {a, true};
        }
    }
}

}  // namespace
