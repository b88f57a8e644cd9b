// The descent and curvature test at convergence: the Hessian at the stopping point,
// reduced to the free space, factored with symmetric pivoting; a negative pivot gives
// a direction of negative curvature along which a line search looks for a lower value.
#include "nlp/diagnostics/diag_internal.h"

#include <algorithm>
#include <initializer_list>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

bool any_constraints(const NlpProblem *p) { return p->has_bounds || p->has_linear || p->has_nonlinear; }

// Exchanges rows and columns i < j of the packed symmetric R of order m.
void symmetric_swap(double *R, int m, int i, int j) {
    if (i == j) return;
    for (int r = 0; r < m; ++r) {
        // The entry between i and j maps onto itself when both its row and its column are
        // exchanged, so it stays where it is. The two diagonal entries are exchanged after the
        // loop.
        if (r == i || r == j) continue;
        double t = R[num_packed_sym_index(r, i)];
        R[num_packed_sym_index(r, i)] = R[num_packed_sym_index(r, j)];
        R[num_packed_sym_index(r, j)] = t;
    }
    double t = R[num_packed_sym_index(i, i)];
    R[num_packed_sym_index(i, i)] = R[num_packed_sym_index(j, j)];
    R[num_packed_sym_index(j, j)] = t;
}

// Borrowed arrays of one call, put back on every return.
struct Borrow {
    NlpProblem *p;
    double *hessian, *hessian2, *fd_work;
    int *perm;
    void *pool = nullptr;
    // Runs on each return of nlp_descent_check. The problem gets its own pointers back before the
    // pool goes, so nothing in p is left pointing into freed blocks. The int work array is not put
    // back because p->int_work itself is not changed.
    ~Borrow() {
        p->hessian = hessian;
        p->hessian2 = hessian2;
        p->fd_work = fd_work;
        diag_pool_destroy(pool);
    }
};

}  // namespace

// Leaves the objective in p->f and the Hessian in p->hessian. The objective's own nonzero code
// ends the call before the Hessian is attempted. The Hessian callback is passed over for least
// squares, which goes through finite differences instead.
int nlp_eval_f_hessian(NlpProblem *p) {
    p->eval_what = kNlpEvalValue;
    int r = p->objective_fn(p);
    if (r != 0) return r;
    if (p->hessian_fn && !p->least_squares) {
        p->eval_what = kNlpEvalHessian;
        return p->hessian_fn(p);
    }
    // Digit 0 leaves the choice to the derivative level: differences of gradients from level 1 up,
    // of function values below it. Digit 1 and any digit not listed fall through to forward
    // differences of values.
    switch (nlp_fd_digit(p->fd_code, kNlpFdHessian)) {
    case 0: return p->deriv_level < 1 ? nlp_fd_hessian_values_forward(p) : nlp_fd_hessian_gradients_forward(p);
    case 2: return nlp_fd_hessian_values_central(p);
    case 3: return nlp_fd_hessian_gradients_forward(p);
    case 4: return nlp_fd_hessian_gradients_central(p);
    }
    return nlp_fd_hessian_values_forward(p);
}

int nlp_reevaluate_point(NlpProblem *p, int rebuild) {
    int r = nlp_eval_f_hessian(p);
    if (r != 0) return r;
    if (any_constraints(p)) {
        // Kept as the baseline against which nlp_descent_check later compares the violation at a
        // new point.
        p->max_violation = diag_general_violation(p);
        if (rebuild) nlp_init_working_set(p, 1, 1, 0, 0, 0, 0);
        nlp_reduce_matrix(p, 1, rebuild ? 1 : 0, p->hess_storage, p->proj_gradient, p->hessian, p->hessian2);
    }
    return 0;
}

// Re-evaluates the point, looks for a negative pivot in the reduced Hessian and, if there is one,
// searches along the direction built from it. The verdict is positive, singular, moved, no move,
// not run or no memory. The arrays p->work, p->direction and p->x0 are overwritten on the way.
int nlp_descent_check(NlpProblem *p, int rebuild) {
    if (p->deriv_level == 0) return kDescentNotRun;
    const bool general = p->has_linear || p->has_nonlinear;
    if (general) {
        // Nonlinear constraints are tested only with a rebuilt working set. A rebuild is dropped
        // when no constraint set is in use, and linear constraints then go on with the set as it
        // stands.
        if (!rebuild && p->has_nonlinear) return kDescentNotRun;
        if (rebuild && p->conset_mode == kNlpConsetNone) {
            rebuild = 0;
            if (p->has_nonlinear) return kDescentNotRun;
        }
    }
    if (rebuild && any_constraints(p)) nlp_check_feasibility(p, 1, 1, p->tol_exp);

    const int n = p->n;
    const int64_t packed = p->packed_len;
    // Must come before the first change to the problem's pointers, since these copies are what the
    // destructor puts back.
    Borrow b{p, p->hessian, p->hessian2, p->fd_work, p->int_work};
    // Hessian array: the problem's own matrices first; the reduced Hessian needs a
    // second one only with general constraints (the reduction then writes elsewhere).
    double *own[3] = {p->matrix_flags[0] ? p->hessian : nullptr, p->matrix_flags[2] ? p->hessian2 : nullptr,
                      p->matrix_flags[1] ? p->reduced_hessian : nullptr};
    // Takes the first array the problem owns. With hessian2 and reduced_hessian but no hessian, H
    // becomes hessian2 and, under general constraints, R becomes reduced_hessian.
    double *H = own[0] ? own[0] : own[1] ? own[1] : own[2];
    double *R = H;
    if (general) {
        R = nullptr;
        for (double *c : {own[1], own[2]})
            if (c && c != H && !R) R = c;
    }
    int64_t need = 0;
    if (!H) need += 8 * (p->hess_storage == kNlpHessDiagonal ? n : packed);
    if (!R) need += 8 * packed;
    // The length here has to match the allocation below. With n = 4 and m = 10 it is max(20, 14) +
    // 1 = 21 doubles, or 168 bytes.
    if (p->fd_code != 0 && !p->fd_work) need += 8 * (std::max(2 * p->m, n + p->m) + 1);
    if (!b.perm) need += 4 * static_cast<int64_t>(n);
    if (need > 0) {
        b.pool = diag_pool_create(need + 64);
        if (!b.pool) return kDescentNoMemory;
        if (!H) H = static_cast<double *>(nlp_pool_alloc(b.pool, 8 * (p->hess_storage == kNlpHessDiagonal ? n : packed)));
        if (!R) R = static_cast<double *>(nlp_pool_alloc(b.pool, 8 * packed));
        if (p->fd_code != 0 && !p->fd_work)
            p->fd_work = static_cast<double *>(nlp_pool_alloc(b.pool, 8 * (std::max(2 * p->m, n + p->m) + 1)));
        if (!b.perm) b.perm = static_cast<int *>(nlp_pool_alloc(b.pool, 4 * static_cast<int64_t>(n)));
        if (host_error_state() != 0 || !H || !R || !b.perm) return kDescentNoMemory;
    }
    p->hessian = H;
    p->hessian2 = R;

    if (nlp_reevaluate_point(p, rebuild) != 0) return kDescentNotRun;
    // Counted after the re-evaluation, because a rebuild may change the working set. With no free
    // dimension left there is nothing to factor.
    const int a = p->n_active_bounds + p->n_active, nf = n - a;
    if (a == n) return kDescentPositive;
    const double fkeep = p->f;
    std::memcpy(p->x0, p->x, sizeof(double) * static_cast<size_t>(n));
    // The reduced Hessian: in place in H for bounds only, in R with general constraints.
    double *Rd = general ? R : H;
    // With active constraints d is a vector of the reduced space and is expanded into p->direction
    // later, so it has to be built in another array.
    double *d = a > 0 ? p->work : p->direction;

    if (p->hess_storage == kNlpHessDiagonal && !general) {
        int k = -1;
        bool zero = false;
        for (int i = 0; i < nf; ++i) {
            double v = Rd[i];
            // Keeps the most negative entry: for 3, -2, -5 it ends at k = 2. Entries within the
            // smallest normal double of zero count as zero and make the result singular if no
            // negative one is found.
            if (v < -kNumMinNormal && (k < 0 || v < Rd[k])) k = i;
            if (v >= -kNumMinNormal && v < kNumMinNormal) zero = true;
        }
        if (k < 0) return zero ? kDescentSingular : kDescentPositive;
        for (int i = 0; i < nf; ++i) d[i] = 0.0;
        d[k] = -1.0;
    } else {
        int *perm = b.perm;
        for (int j = 0; j < nf; ++j) perm[j] = j;
        int k0 = nf;
        for (int k = 0; k < nf; ++k) {
            // The largest remaining diagonal becomes the pivot. Once even that one is not
            // positive, the leading k0 rows hold a Cholesky factor and the rest holds what could
            // not be factored.
            int j = k;
            for (int i = k + 1; i < nf; ++i)
                if (Rd[num_packed_sym_index(i, i)] > Rd[num_packed_sym_index(j, j)]) j = i;
            if (Rd[num_packed_sym_index(j, j)] <= kNumMinNormal) {
                k0 = k;
                break;
            }
            symmetric_swap(Rd, nf, k, j);
            std::swap(perm[k], perm[j]);
            const double l = std::sqrt(Rd[num_packed_sym_index(k, k)]);
            Rd[num_packed_sym_index(k, k)] = l;
            for (int r = k + 1; r < nf; ++r) Rd[num_packed_sym_index(r, k)] /= l;
            for (int r = k + 1; r < nf; ++r)
                for (int c = k + 1; c <= r; ++c) Rd[num_packed_sym_index(r, c)] -= Rd[num_packed_sym_index(r, k)] * Rd[num_packed_sym_index(c, k)];
        }
        if (k0 == nf) return kDescentPositive;
        int j = k0;
        for (int i = k0 + 1; i < nf; ++i)
            if (Rd[num_packed_sym_index(i, i)] < Rd[num_packed_sym_index(j, j)]) j = i;
        symmetric_swap(Rd, nf, k0, j);
        std::swap(perm[k0], perm[j]);
        // The smallest remaining diagonal was moved to k0. If it is not clearly negative, the
        // others are not either, and the matrix counts as singular.
        if (!(Rd[num_packed_sym_index(k0, k0)] < -kNumMinNormal)) return kDescentSingular;
        // y solves L11' y = l, l being the first k0 entries of row k0.
        double *y = p->direction == d ? p->work : p->direction;
        for (int jj = k0 - 1; jj >= 0; --jj) {
            double s = Rd[num_packed_sym_index(k0, jj)];
            for (int i = jj + 1; i < k0; ++i) s -= Rd[num_packed_sym_index(i, jj)] * y[i];
            double ljj = Rd[num_packed_sym_index(jj, jj)];
            y[jj] = ljj != 0.0 ? s / ljj : 0.0;
        }
        for (int i = 0; i < nf; ++i) d[i] = 0.0;
        // Undoes the pivoting and gives a direction whose curvature equals the negative pivot. For
        // rows (4, 2) and (2, -1) the factor entries are 2 and 1, the pivot is -1 - 1 = -2, y =
        // 0.5 and d = (0.5, -1); the curvature is 1 - 2 - 1 = -2.
        for (int i = 0; i < k0; ++i) d[perm[i]] = y[i];
        d[perm[k0]] = -1.0;
    }
    if (a > 0) {
        nlp_from_reduced(p, d, p->direction);
    }

    // The factorisation used the Hessian's array: evaluate it again for the curvature.
    if (nlp_eval_f_hessian(p) != 0) {
        std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
        p->f = fkeep;
        return kDescentNotRun;
    }
    double *dir = p->direction, *w = p->work;
    if (p->hess_storage == kNlpHessDiagonal) {
        for (int i = 0; i < n; ++i) w[i] = p->hessian[i] * dir[i];
    } else {
        nlp_packed_symv(n, nullptr, p->hessian, dir, w);
    }
    double c = 0.0;
    for (int i = 0; i < n; ++i) {
        double m = std::fmax(std::fabs(dir[i]), std::fabs(w[i]));
        // Leaves out products too small to matter before they can underflow. Dividing first keeps
        // the test itself from underflowing, and the limit m <= 1 keeps that division from
        // overflowing.
        if (m < kDiagTiny153 || (m <= 1.0 && std::fabs((dir[i] / kDiagTiny153) * w[i]) < kDiagTiny153)) continue;
        c += dir[i] * w[i];
    }
    // The pivot said negative; a curvature that comes out otherwise is rounding (or a
    // Hessian that changed between evaluations): no move is made.
    if (c >= 0.0) {
        p->f = fkeep;
        return kDescentNoMove;
    }
    const double dn = num_norm2(n, 1, dir);
    if (dn <= kNumMinNormal) return kDescentNoMove;
    const double xn = num_norm2(n, 1, p->x);
    // Gives the direction the length of x, so a step of 1 is as long as the point itself: norms 5
    // and 0.1 give a factor of 50.
    for (int i = 0; i < n; ++i) dir[i] *= xn / dn;

    if (!any_constraints(p)) {
        p->max_feasible_step = kNumBig;
    } else {
        int blocking = -1;
        nlp_max_feasible_step(p, 0, 1, p->x0, dir, &blocking, nullptr);
        if (blocking == -1) p->max_feasible_step = kNumBig;
        // A constraint blocks at once, so there is no room to search.
        if (p->max_feasible_step <= kNlpTiny306) return kDescentNoMove;
    }
    const double damp = p->damp_step, step = p->step, instep = p->instep;
    const int level = p->deriv_level;
    p->damp_step = 2.0;
    p->deriv_level = 0;
    p->step = 1.0;
    p->instep = 1.0;
    // The Hessian evaluation may have left another value in p->f; the search has to start from
    // that of the stopping point.
    p->f = fkeep;
    int ls = p->has_nonlinear ? nlp_line_search_direct(p) : nlp_line_search_6(p);
    p->deriv_level = level;
    p->instep = instep;
    p->damp_step = damp;
    // The search reports its step in p->step, so the caller's step is put back only after this
    // test.
    if (ls != 0 || p->step <= kNumMinNormal) {
        p->f = fkeep;
        std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(n));
        p->step = step;
        return kDescentNoMove;
    }
    p->step = step;
    if (!p->has_nonlinear) return kDescentMoved;
    double v = diag_general_violation(p);
    // With nonlinear constraints a lower objective counts as a move only if the violation has not
    // grown beyond the stored baseline.
    if (v <= p->max_violation) {
        p->max_violation = v;
        return kDescentMoved;
    }
    return kDescentNoMove;
}
