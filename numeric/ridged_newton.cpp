// Ridged Newton solver: Newton steps on the Hessian reduced to the free variables
// (or to the null space of the active constraints), a geometric ridge on the
// diagonal until the Cholesky factor exists, a ratio test and backtracking steps.
#include "numeric/ridged_newton.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/fp.h"
#include "numeric/packed.h"
#include "numeric/sweep.h"
#include "numeric/vector.h"

namespace {

// Arrays carved from the work area and the state of one solve.
struct Ridge {
    NlpProblem *problem;
    RidgeSolverState *st;
    RidgeSolverSettings *set;
    RidgeObjectiveFn objective;
    double *dir;    // Newton direction
    double *work2;  // second work vector
    double ridge;
    int m;          // linear mode: number of constraint rows
};

long ints_as_doubles(long k) { return (k * (long)sizeof(int) + sizeof(double) - 1) / sizeof(double); }

// Splits the work area in an order whose total num_ridge_work_size must match; the active list is
// counted in bounds mode even when the caller supplied its own.
void carve(Ridge *r) {
    RidgeSolverState *st = r->st;
    int n = r->set->n;
    long c = num_packed_length(n);
    double *w = st->work;
    if (r->set->bounds_mode) {
        st->factor = w;
        w += c;
        r->dir = w;
        w += n;
        st->free = w;
        w += n;
        r->work2 = w;
        w += n;
        if (!st->active)
            st->active = reinterpret_cast<int *>(w);
    } else {
        long m = r->m;
        st->factor = w;
        // reduce unpacks a full n x n matrix here, while direction needs the packed factor plus n
        // doubles: for n = 2 the second is larger (5 against 4), for n = 4 the first (16 against
        // 14).
        w += std::max((long)n * n, n + c);
        r->dir = w;
        w += n;
        st->vectors = w;
        w += m * n;
        st->betas = w;
        w += m;
        st->free = w;
        w += n;
        st->active = reinterpret_cast<int *>(w);
        // work2 overlaps the tail of the unpacked matrix, so its contents survive only until the
        // next reduce.
        r->work2 = st->factor + c;
    }
    // The carved arrays and the active list fill exactly the size the caller was told.
    VT_ASSERT((w - st->work) + ints_as_doubles(r->set->bounds_mode ? n : r->m) == num_ridge_work_size(r->set));
}

// Objective at x0 + a s, with x left there.
double value_at(Ridge *r, double a) {
    num_axpy_to_plain(r->st->x, r->st->x0, r->dir, r->set->n, a);
    return r->objective(r->problem);
}

// Rebuilds the unfactored reduced Hessian in st->factor and leaves st->hessian intact, so it can
// be repeated after a failed factorisation.
void reduce(Ridge *r) {
    RidgeSolverState *st = r->st;
    int n = r->set->n, na = r->set->n_active;
    long c = num_packed_length(n);
    if (na == 0) {
        std::memcpy(st->factor, st->hessian, sizeof(double) * c);
        return;
    }
    if (r->set->bounds_mode) {
        long pos = 0;
        for (int i = 0; i < n; i++) {
            if (st->free[i] == 0.0)
                continue;
            for (int k = 0; k <= i; k++)
                if (st->free[k] != 0.0)
                    st->factor[pos++] = st->hessian[num_packed_index(i, k)];
        }
        return;
    }
    double *full = st->factor;
    std::memcpy(full, st->hessian, sizeof(double) * c);
    num_unpack_symmetric(full, full, n);
    // Forms Q'HQ. The first pass must reflect all columns because the second mixes them along the
    // rows; the second can skip the first na rows, since only the trailing block is kept.
    for (int col = 0; col < n; col++)
        for (int i = 0; i < na; i++)
            num_householder_apply(full + col, st->vectors, i, st->betas[i], n, n);
    for (int row = na; row < n; row++)
        for (int i = 0; i < na; i++)
            num_householder_apply(full + (long)row * n, st->vectors, i, st->betas[i], 1, n);
    num_pack_trailing_block(full, st->factor, na + 1, n, n);
}

// Ridge shift on the reduced diagonal; returns the pivot threshold.
double shift(Ridge *r, double ridge) {
    int m = r->set->n - r->set->n_active;
    long d = num_packed_length(m);
    double s = 0.0;
    if (ridge > 0.0) {
        double q = num_dot(r->st->factor, r->st->factor, (int)d);
        // The ridge is scaled by the norm of the packed entries over their count: entries 3, 0, 4
        // with ridge 0.3125 give 0.3125 * 5 / 3, about 0.52. A shift below tol becomes 1, so a
        // zero matrix still gets a positive diagonal.
        s = ridge * std::sqrt(q) / d;
        if (r->set->tol > s)
            s = 1.0;
    }
    double dmax = 0.0;
    for (int i = 0; i < m; i++) {
        double &e = r->st->factor[num_packed_index(i, i)];
        e += s;
        dmax = std::fmax(dmax, e);
    }
    return dmax * r->set->tol;
}

void direction(Ridge *r) {
    RidgeSolverState *st = r->st;
    int n = r->set->n, na = r->set->n_active, m = n - na;
    if (r->set->bounds_mode) {
        int t = 0;
        for (int i = 0; i < n; i++)
            if (st->free[i] != 0.0)
                r->work2[t++] = st->gradient[i];
        std::memcpy(st->reduced, r->work2, sizeof(double) * t);
        num_packed_forward_solve(m, st->factor, r->work2);
        num_packed_backward_solve(m, st->factor, r->work2);
        t = 0;
        for (int i = 0; i < n; i++)
            r->dir[i] = st->free[i] != 0.0 ? -r->work2[t++] : 0.0;
        return;
    }
    double *w = r->work2;
    std::memcpy(w, st->gradient, sizeof(double) * n);
    for (int i = 0; i < na; i++)
        num_householder_apply(w, st->vectors, i, st->betas[i], 1, n);
    // After the reflections the active rows involve only the first na components; zeroing those
    // keeps the step in their null space, so active constraints keep their values.
    for (int i = 0; i < na; i++)
        w[i] = 0.0;
    num_packed_forward_solve(m, st->factor, w + na);
    num_packed_backward_solve(m, st->factor, w + na);
    std::memcpy(st->reduced, w + na, sizeof(double) * m);
    // Reverse order undoes the forward pass, as each reflection is its own inverse.
    for (int i = na - 1; i >= 0; i--)
        num_householder_apply(w, st->vectors, i, st->betas[i], 1, n);
    for (int i = 0; i < n; i++)
        r->dir[i] = -w[i];
}

// Row i of the constraints, positioned by the current row order.
inline double *row_of(Ridge *r, int i) { return r->st->rows + (long)i * r->set->n; }

// Row, right-hand side and constraint number move together, so active[i] continues to name the
// constraint stored in row i.
void swap_rows(Ridge *r, int a, int b) {
    if (a == b)
        return;
    int n = r->set->n;
    double *ra = row_of(r, a), *rb = row_of(r, b);
    for (int j = 0; j < n; j++) {
        double t = ra[j];
        ra[j] = rb[j];
        rb[j] = t;
    }
    double t = r->st->rhs[a];
    r->st->rhs[a] = r->st->rhs[b];
    r->st->rhs[b] = t;
    int u = r->st->active[a];
    r->st->active[a] = r->st->active[b];
    r->st->active[b] = u;
}

// Reflector `at` from row `at`, after the reflectors before it.
void make_reflector(Ridge *r, int at) {
    // The row first passes through reflectors 0 to at - 1, so a change to an earlier active row
    // invalidates every later reflector.
    int n = r->set->n;
    double *w = r->st->free;  // the work row in linear mode
    std::memcpy(w, row_of(r, at), sizeof(double) * n);
    for (int i = 0; i < at; i++)
        num_householder_apply(w, r->st->vectors, i, r->st->betas[i], 1, n);
    num_householder_make(w, r->st->vectors, &r->st->betas[at], at, 1, n);
}

// k is a variable in bounds mode but a row position in linear mode, where the row is swapped to
// the end of the active block. With the ridge cleared, a solve that the hook stops right after
// this reports ridge 0 and skips the unridged check.
void add_constraint(Ridge *r, int k) {
    r->ridge = 0.0;
    RidgeSolverSettings *set = r->set;
    if (set->bounds_mode) {
        r->st->free[k] = 0.0;
        r->st->active[set->n_active] = k;
        set->n_active++;
        return;
    }
    swap_rows(r, k, set->n_active);
    make_reflector(r, set->n_active);
    set->n_active++;
}

// Releases bound k (bounds mode) or constraint number k (linear mode).
void drop_constraint(Ridge *r, int k) {
    r->ridge = 0.0;
    RidgeSolverSettings *set = r->set;
    // The hook names a variable (bounds mode) or a constraint number (linear mode).
    VT_ASSERT(k >= 0 && k < (set->bounds_mode ? set->n : r->m));
    RidgeSolverState *st = r->st;
    if (set->bounds_mode) {
        int at = -1;
        for (int i = 0; i < set->n_active; i++)
            if (st->active[i] == k)
                at = i;
        if (at < 0)
            return;
        for (int i = at; i + 1 < set->n_active; i++)
            st->active[i] = st->active[i + 1];
        st->active[set->n_active - 1] = -1;
        st->free[k] = 1.0;
        set->n_active--;
        return;
    }
    int at = -1;
    for (int i = 0; i < set->n_active; i++)
        if (st->active[i] == k)
            at = i;
    if (at < 0)
        return;
    // The dropped row becomes the first inactive one. With five active rows and position 1
    // dropped, rows 1 and 4 trade places and reflectors 1 to 3 are rebuilt; reflector 0 stays
    // valid.
    set->n_active--;
    swap_rows(r, at, set->n_active);
    for (int i = at; i < set->n_active; i++)
        make_reflector(r, i);
}

int init_bounds(Ridge *r) {
    RidgeSolverState *st = r->st;
    int n = r->set->n;
    r->set->n_active = 0;
    for (int i = 0; i < n; i++) {
        st->free[i] = 1.0;
        st->active[i] = -1;
    }
    // This test has no tolerance. A start lying on a bound passes with its variable still free;
    // the ratio test in step can activate that bound later.
    for (int i = 0; i < n; i++)
        if (st->x[i] < st->lower[i] || st->x[i] > st->upper[i])
            return kRidgeInfeasibleStart;
    return 0;
}

int init_linear(Ridge *r) {
    RidgeSolverSettings *set = r->set;
    int n = set->n;
    set->n_active = 0;
    for (int i = 0; i < r->m; i++)
        r->st->active[i] = i;
    // Equalities become active first and so take the leading rows. The allowance is relative for
    // large values: a row value of 1000 may miss its right-hand side by 1e-9.
    for (int i = 0; i < set->n_equal; i++) {
        double v = num_dot(row_of(r, i), r->st->x, n);
        if (std::fabs(v - r->st->rhs[i]) > std::fmax(1.0, std::fabs(v)) * 1e-12)
            return kRidgeInfeasibleStart;
        add_constraint(r, i);
    }
    for (int i = set->n_equal; i < r->m; i++) {
        double v = num_dot(row_of(r, i), r->st->x, n);
        if (r->st->rhs[i] - std::fmax(1.0, std::fabs(v)) * 1e-12 > v)
            return kRidgeInfeasibleStart;
    }
    return 0;
}

// Ratio test, trial steps and backtracking along dir; returns the step taken or 0.
double step(Ridge *r) {
    RidgeSolverState *st = r->st;
    RidgeSolverSettings *set = r->set;
    int n = set->n;
    const double *s = r->dir;
    double f_start = st->f;
    int b = -1;
    double amax = 10.0, emin = 1.110223024625157e-13;
    if (std::sqrt(num_dot(st->x, st->x, n)) * 1.110223024625157e-13 >= std::sqrt(num_dot(s, s, n))) {
        st->f_prev = st->f;
        return 0.0;
    }
    if (set->bounds_mode) {
        for (int i = 0; i < n; i++) {
            if (st->free[i] == 0.0)
                continue;
            double h = -s[i];
            if (std::fabs(h) < kNumEpsHalf || (h < 0.0 && st->upper[i] >= kNumBig) ||
                (h > 0.0 && st->lower[i] <= -kNumBig))
                continue;
            // With x = 2, an upper bound of 5 and s = 6, h is -6 and the ratio is (2 - 5) / -6 =
            // 0.5. Of two tied bounds the later one is recorded.
            double ratio = h < 0.0 ? (st->x[i] - st->upper[i]) / h : (st->x[i] - st->lower[i]) / h;
            if (amax >= ratio) {
                amax = std::fmax(ratio, 0.0);
                b = i;
                emin = std::fmin(emin, amax);
            }
        }
    } else {
        for (int i = set->n_active; i < r->m; i++) {
            double h = -num_dot(row_of(r, i), s, n);
            if (!(h > 0.0))
                continue;
            double ratio = (num_dot(row_of(r, i), st->x, n) - st->rhs[i]) / h;
            if (amax >= ratio) {
                amax = ratio;
                b = i;
                emin = std::fmin(emin, ratio);
            }
        }
    }
    // slope is 5 percent of the decrease predicted per unit step; a negligible or negative value
    // means no usable descent, and x has not moved yet.
    double slope = -0.05 * num_dot(st->gradient, s, n);
    if (1.110223024625157e-13 * std::fabs(f_start) > slope)
        return 0.0;
    // Without a blocking constraint amax is 10 and alpha is the full Newton step 1; with amax =
    // 0.6 it is 0.3.
    double alpha = std::fmin(amax, 2.0) * 0.5;
    double a = alpha, fa = 0.0;
    bool accepted = false;
    if (b >= 0) {
        num_axpy_to_plain(st->x, st->x0, s, n, amax);
        // A constraint this close is made active after the tiny move, without evaluating the
        // objective. The zero return together with the larger n_active sends the solver to its
        // next iteration without update or hook.
        if (amax <= 1e-05) {
            add_constraint(r, b);
            return 0.0;
        }
        double v = r->objective(r->problem);
        double w = value_at(r, alpha);
        double fbest = std::fmin(v, w);
        double abest = w > v ? amax : alpha;
        if (f_start - fbest > slope * abest) {
            if (abest == amax) {
                // The last trial left x at alpha, so the objective is evaluated again to bring x
                // to amax. Only this full step reaches the constraint and activates it.
                fbest = value_at(r, amax);
                add_constraint(r, b);
            }
            st->f_prev = st->f;
            st->f = fbest;
            return abest;
        }
    }
    if (a <= emin) {
        std::memcpy(st->x, st->x0, sizeof(double) * n);
        return 0.0;
    }
    // Unblocked, this tries 1, 1/2, 1/4 and so on down to 2^-43, since 2^-44 is below emin.
    for (;;) {
        fa = value_at(r, a);
        if (f_start - fa >= slope * a) {
            accepted = true;
            break;
        }
        a = a / 2.0;
        if (a <= emin)
            break;
    }
    if (!accepted) {
        // No acceptable point: the iteration keeps its starting point.
        std::memcpy(st->x, st->x0, sizeof(double) * n);
        return 0.0;
    }
    if (set->no_extrapolation == 0) {
        while (amax > 1.2 * a) {
            double fn = value_at(r, 1.2 * a);
            if (slope * a >= fa - fn)
                break;
            a = 1.2 * a;
            fa = fn;
        }
        // A rejected trial leaves x at 1.2 a, so x is put back at the accepted step.
        num_axpy_to_plain(st->x, st->x0, s, n, a);
    }
    st->f_prev = st->f;
    st->f = fa;
    return a;
}

}  // namespace

// For n = 3 with 4-byte ints, bounds mode needs 6 + 9 + 2 = 17 doubles; linear mode with m = 2
// needs 9 + 3 + 6 + 2 + 3 + 1 = 24.
long num_ridge_work_size(const RidgeSolverSettings *set) {
    long n = set->n, c = num_packed_length(set->n);
    if (set->bounds_mode)
        return c + 3 * n + ints_as_doubles(n);
    long m = set->n_equal + set->n_inequal;
    return std::max(n * n, n + c) + n + m * n + m + n + ints_as_doubles(m);
}

int num_ridge_newton_solve(NlpProblem *problem, RidgeSolverState *st, RidgeSolverSettings *set, double *ridge_out,
                           RidgeObjectiveFn objective, RidgeUpdateFn update, RidgeHookFn hook) {
    if (set->defaults) {
        set->max_iter = 50;
        set->tol = 1e-6;
        set->ridge_max = 1024;
        set->ridge_start = 0.3125;
        set->ridge_factor = 4;
        set->reupdate = 0;
        set->no_extrapolation = 1;
    }
    Ridge r{problem, st, set, objective, nullptr, nullptr, 0.0, set->n_equal + set->n_inequal};
    VT_ASSERT(set->n >= 1 && set->n_equal >= 0 && set->n_inequal >= 0);
    int n = set->n;
    // Both callbacks run before the feasibility test, so they are called even for an infeasible
    // start, in which case *ridge_out is not written.
    st->f = objective(problem);
    update(problem);
    carve(&r);
    int rc = set->bounds_mode ? init_bounds(&r) : init_linear(&r);
    if (rc > 0)
        return rc;
    *ridge_out = 0.0;
    if (set->max_iter <= 0)
        return kRidgeIterationLimit;
    int stall = 0;
    double e = 0.0;
    for (int j = 0; j < set->max_iter; j++) {
        r.ridge = 0.0;
        std::memcpy(st->x0, st->x, sizeof(double) * n);
        reduce(&r);
        // A failed factorisation has overwritten the factor, so the matrix is rebuilt before a
        // larger shift. With the defaults the ridge runs 0, 0.3125, 1.25, 5, 20, 80, 320, and the
        // next value, 1280, exceeds 1024.
        for (;;) {
            e = shift(&r, r.ridge);
            int m = n - set->n_active;
            bool failed = false;
            for (int k = 0; k < m; k++) {
                double piv = num_chol_append_row(k, st->factor, e);
                if (e >= piv) {
                    failed = true;
                    break;
                }
            }
            if (!failed)
                break;
            r.ridge = r.ridge == 0.0 ? set->ridge_start : r.ridge * set->ridge_factor;
            if (r.ridge > set->ridge_max) {
                std::memcpy(st->x, st->x0, sizeof(double) * n);
                *ridge_out = r.ridge;
                return kRidgeTooLarge;
            }
            std::memcpy(st->x0, st->x, sizeof(double) * n);
            reduce(&r);
        }
        *ridge_out = r.ridge;
        direction(&r);
        int before = set->n_active;
        double t = step(&r);
        if (t == 0.0) {
            // Zero steps in a row are tolerated n + 1 times, which leaves room for activating
            // bounds one at a time; the next one ends the solve.
            if (stall > n)
                return kRidgeIterationLimit;
            stall++;
            if (set->n_active > before)
                continue;
        } else {
            stall = 0;
        }
        // The derivatives must be refreshed at the new x before the hook runs, and the next reduce
        // uses the same Hessian.
        update(problem);
        int h = hook(problem);
        if (h > 0)
            continue;
        if (h < 0) {
            drop_constraint(&r, -h - 1);
            continue;
        }
        // Finished: after ridged iterations the unridged Hessian is checked.
        *ridge_out = r.ridge;
        if (!(r.ridge > 0.0))
            return kRidgeFinished;
        if (set->reupdate)
            update(problem);
        // The check factors the whole n x n Hessian, not the reduced one, against the threshold of
        // the last factorisation, and leaves its own factor in st->factor.
        std::memcpy(st->factor, st->hessian, sizeof(double) * num_packed_length(n));
        for (int k = 0; k < n; k++) {
            num_chol_append_row(k, st->factor, e);
            if (e > st->factor[num_packed_index(k, k)])
                return kRidgeUnridgedSingular;
        }
        return kRidgeFinished;
    }
    return kRidgeIterationLimit;
}
