// The quadratic sub-problem of QUANEW with nonlinear constraints: VMCWD's slack-relaxed
// programme in (d, s), with rows that carry nothing screened out first, seeded random
// starts when no feasible point exists with the slack at 1, and re-solves with a lowered
// slack bound while the slack stays below it.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "nlp/techniques/vmcwd_internal.h"
#include "numeric/numeric.h"

namespace {

VmcwdState *state_of(NlpProblem *p) { return static_cast<VmcwdState *>(p->technique_record); }

constexpr double kStepBoxLimit = 1e6;    // the step's box: at least this wide, bounds clipped to it
constexpr double kBoxPerX = 1e4;         // and this many times the largest |x_i|
constexpr double kSlackWeightFloor = 1e6;
constexpr double kSlackWeightPerGrad = 1000.0;
constexpr double kSlackFloor = 1e-6;
constexpr double kTauRel = 1.110223024625157e-14;
constexpr double kNullRel = 1.110223024625157e-15;
constexpr double kNullAbs = kNlpTiny307;
constexpr int kMaxResolves = 5;
constexpr int kRandomStarts = 3;

// Row k of the screened programme: the row at its position.
int screened_row(NlpProblem *p, int k, double *row) {
    VmcwdState *vs = state_of(p);
    nlp_vmcwd_qp_row_at(p, vs, vs->qp_row_order[k], row);
    return 0;
}

// Two values equal within the relative tolerance of the first.
bool same(double u, double v) {
    const double t = std::fmax(kNullAbs, kNullRel * std::fabs(u));
    return !(u - t > v) && !(v > u + t);
}

// Screening of the rows. The slack coefficient takes part in every comparison: two
// equalities with one gradient but different values ask s = 0, which the solve must
// report, and a dropped row would hide it.
void screen_rows(NlpProblem *p, VmcwdState *vs, int rows, int n_eq) {
    const int N = p->n;
    int *order = vs->qp_row_order, *mark = vs->qp_marks;
    double *a = p->row_buffer, *b = p->work;
    const double *rhs = vs->qp_rhs;
    for (int k = 0; k < rows; ++k) order[k] = k, mark[k] = 0;
    // Null rows: nothing on d or s beyond rounding of the right-hand side.
    for (int k = 0; k < rows; ++k) {
        nlp_vmcwd_qp_row_at(p, vs, k, a);
        const double t = std::fmax(kNullAbs, kNullRel * std::fabs(rhs[k]));
        bool null = true;
        for (int i = 0; i < N && null; ++i) null = std::fabs(a[i]) <= t;
        // 0 >= rhs holds for every step: only such an inequality says nothing.
        if (null && (k < n_eq ? rhs[k] == 0.0 : rhs[k] <= 0.0)) mark[k] = 1;
    }
    // Duplicates: the later of two equal rows goes.
    for (int k1 = 0; k1 < rows; ++k1) {
        if (mark[k1]) continue;
        nlp_vmcwd_qp_row_at(p, vs, k1, a);
        for (int k2 = k1 + 1; k2 < rows; ++k2) {
            if (mark[k2] || !same(rhs[k1], rhs[k2])) continue;
            nlp_vmcwd_qp_row_at(p, vs, k2, b);
            bool eq = true;
            for (int i = 0; i < N && eq; ++i) eq = same(a[i], b[i]);
            if (eq) mark[k2] = 1;
        }
    }
    // Dependent equalities: each row is orthogonalised (twice, for rounding) against the
    // ones kept, whose unit residuals fill the rows of null_basis; the row goes when its
    // residual is within lin_sing_tol of the largest residual kept.
    double *Q = p->null_basis, *r = p->work;
    int kept = 0;
    double biggest = 0.0;
    for (int k = 0; k < n_eq; ++k) {
        if (mark[k]) continue;
        if (kept == N) {
            mark[k] = 1;
            continue;
        }
        nlp_vmcwd_qp_row_at(p, vs, k, r);
        for (int pass = 0; pass < 2; ++pass)
            for (int q = 0; q < kept; ++q) {
                const double *u = Q + static_cast<size_t>(q) * N;
                double dot = 0.0;
                for (int i = 0; i < N; ++i) dot += u[i] * r[i];
                for (int i = 0; i < N; ++i) r[i] -= dot * u[i];
            }
        double norm = 0.0;
        for (int i = 0; i < N; ++i) norm += r[i] * r[i];
        norm = std::sqrt(norm);
        const double tol = kept == 0 ? kNumMinNormal : p->lin_sing_tol * std::fmax(kNumMinNormal, biggest);
        if (!(norm > tol)) {
            mark[k] = 1;
            continue;
        }
        double *u = Q + static_cast<size_t>(kept) * N;
        for (int i = 0; i < N; ++i) u[i] = r[i] / norm;
        biggest = std::fmax(biggest, norm);
        ++kept;
    }
    // Compaction, keeping the order of the rows left.
    int left = 0, eq_left = 0;
    for (int k = 0; k < rows; ++k) {
        if (mark[k]) continue;
        order[left] = k;
        vs->qp_rhs[left] = vs->qp_rhs[k];
        if (k < n_eq) ++eq_left;
        ++left;
    }
    p->n_lin = left;
    p->n_lin_eq = eq_left;
}

// A feasible start of the programme: with the slack as it is, then from seeded random
// points with the slack free (the first keeps it at 0.1 or more); false when none is
// found. The search's own failure ends with its tolerance widened as far as it goes, so
// only a search that could not run at all (no work memory) skips the random starts.
bool feasible_start(NlpProblem *p, VmcwdState *vs) {
    const int n = vs->n;
    double *d = vs->direction;
    p->tol_exp = 0;
    const int rc0 = nlp_find_feasible_start(p, -1);
    if (rc0 >= 0) return true;
    if (rc0 == kFeasibleNoMemory) return false;
    p->status[n] = kNlpBoundUpper;
    vs->qp_lower[n] = 0.1;
    for (int t = 1; t <= kRandomStarts; ++t) {
        int seed = t;
        d[n] = 0.5;
        for (int i = 0; i < n; ++i) d[i] = 2.0 * (num_uniform(&seed) - 0.5);
        for (int i = 0; i < n; ++i) p->status[i] = kNlpBoundFree;
        p->tol_exp = 0;
        const int rc = nlp_find_feasible_start(p, -1);
        vs->qp_lower[n] = 0.0;
        if (rc >= 0) return true;
    }
    return false;
}

// The technique-order position of screened row k: rows below the first bound row keep
// their position, a violated bound's row has the position of that bound.
int row_position(const VmcwdState *vs, int k) {
    const int r = vs->qp_row_order[k];
    if (r < vs->qp_first_bound_row) return r;
    const int t = r - vs->qp_first_bound_row;
    if (t >= vs->qp_n_bound_rows) host_abort(9999, 0);
    return vs->qp_bound_pos[vs->qp_n_fixed + t];
}

constexpr double kRelaxedLevel = 0.001;

// A parameter of the step whose outer bound on its side is violated by more than the
// relaxed level.
bool relaxed_bound(const VmcwdState *vs, const NlpProblem &caller, int j, int st) {
    if (!caller.has_bounds || caller.status[j] == kNlpBoundFixed) return false;
    const bool lower = st != kNlpBoundUpper;
    if (lower ? !(caller.lower[j] > -kNumBig) : !(caller.upper[j] < kNumBig)) return false;
    return vs->con_values[nlp_vmcwd_qp_bound_position(vs, caller, j, lower)] < -kRelaxedLevel;
}

// The working set of the solution rebuilt with the slack and the constraints the slack
// takes part in first: the multipliers then belong to them rather than to constraints
// that depend on them and that a rebuild in plain order would have taken instead. Only
// when such a constraint is held aside as dependent (or a bound is): otherwise the set
// stays as the solve left it. The list is kept in int_work, which the sub-problem's record
// sizes for every row and every variable at once.
void relaxed_first(NlpProblem *p, VmcwdState *vs, const NlpProblem &caller) {
    const int n = vs->n, N = n + 1;
    const int n_act = p->n_active, n_dep = p->n_dependent, n_bnd = p->n_active_bounds;
    const int n_free = N - n_bnd;
    int *list = p->int_work;
    int count = 0;
    // Entries: a row k as k, a parameter j as -(j + 1).
    auto listed = [&](int e) {
        for (int t = 0; t < count; ++t)
            if (list[t] == e) return true;
        return false;
    };
    auto held_aside = [&](int j) {
        for (int t = 0; t < n_free; ++t)
            if (p->free_index[t] == j) return true;
        return false;
    };
    auto relaxed_row = [&](int k) {
        const int q = row_position(vs, k);
        const double c = vs->con_values[q];
        return k < p->n_lin_eq ? std::fabs(c) > kRelaxedLevel : c < -kRelaxedLevel;
    };
    if (p->status[n] != kNlpBoundFree && held_aside(n)) list[count++] = -(n + 1);
    for (int l = n_act; l < n_act + n_dep; ++l)
        if (relaxed_row(p->working_set[l])) list[count++] = p->working_set[l];
    if (p->n_dependent_bounds != 0 || count > 0)
        for (int j = 0; j < n; ++j)
            if (p->status[j] != kNlpBoundFree && held_aside(j) && relaxed_bound(vs, caller, j, p->status[j]))
                list[count++] = -(j + 1);
    if (count == 0) return;
    if (p->status[n] != kNlpBoundFree && !listed(-(n + 1))) {
        for (int t = count; t > 0; --t) list[t] = list[t - 1];
        list[0] = -(n + 1);
        ++count;
    }
    for (int l = 0; l < n_act + n_dep; ++l)
        if (!listed(p->working_set[l])) list[count++] = p->working_set[l];
    for (int j = 0; j < n; ++j)
        if (p->status[j] != kNlpBoundFree && !listed(-(j + 1))) list[count++] = -(j + 1);
    if (count != n_act + n_dep + n_bnd + p->n_dependent_bounds) host_abort(9999, 0);

    for (long i = 0; i < static_cast<long>(N) * N; ++i) p->null_basis[i] = 0.0;
    for (int j = 0; j < N; ++j) p->null_basis[static_cast<long>(j) * N + j] = 1.0;
    for (long i = 0; i < num_packed_index(N, 0); ++i) p->active_factor[i] = 0.0;
    for (int j = 0; j < N; ++j) p->free_index[j] = j;
    p->n_active_nlc = p->n_active = p->n_active_bounds = p->n_dependent = p->n_dependent_bounds = 0;
    // The add routine counts a parameter as newly held only from the free status.
    int *status = p->status;
    for (int t = 0; t < count; ++t) {
        const int e = list[t];
        if (e >= 0) {
            nlp_add_to_working_set(p, 0, 0, 0, 0, e, nullptr, nullptr, nullptr);
            continue;
        }
        const int j = -e - 1, kind = status[j];
        status[j] = kNlpBoundFree;
        nlp_add_to_working_set(p, 0, 0, 0, kind, j, nullptr, nullptr, nullptr);
    }
}

}  // namespace

int nlp_nlc_qp_subproblem(NlpProblem *p, int first) {
    VmcwdState *vs = state_of(p);
    const int n = p->n;
    const NlpProblem caller = *p;
    int saved_runs[10];
    std::memcpy(saved_runs, p->crit_runs, sizeof saved_runs);
    nlp_vmcwd_qp_pose(p, vs);
    p->max_iter = 500;
    p->max_func = 1000;
    p->min_iter = 2;
    p->gconv = kNumMinNormal;
    p->user_hook = nullptr;
    for (int k = 0; k < 10; ++k) p->crit_runs[k] = 0;
    p->lincon_row_fn = &screened_row;

    double *d = vs->direction;
    if (first) {
        vs->const_term = 0.0;
        for (int j = 0; j < n; ++j) d[j] = 0.0;
    }
    nlp_vmcwd_qp_form_b(p, vs->factor, n);
    for (int j = 0; j < n; ++j) vs->linear_term[j] = caller.gradient[j];
    vs->linear_term[n] = 0.0;

    // Weights: the box grows with x, the slack's weight with the model's gradient at d.
    double xmax = 0.0, gmax = 0.0;
    for (int i = 0; i < n; ++i) {
        xmax = std::fmax(xmax, std::fabs(caller.x[i]));
        double g = caller.gradient[i];
        for (int j = 0; j < n; ++j) g += p->hessian[num_packed_sym_index(i, j)] * d[j];
        gmax = std::fmax(gmax, std::fabs(g));
    }
    const double A = std::fmax(kStepBoxLimit, kBoxPerX * xmax);
    vs->linear_term[n] = -std::fmax(kSlackWeightFloor, kSlackWeightPerGrad * gmax);
    for (int i = 0; i < n; ++i) {
        vs->qp_lower[i] = -A;
        vs->qp_upper[i] = A;
        p->status[i] = kNlpBoundFree;
    }

    // Rows in constraint order: fixed parameters are equalities d_j + c s = 0; a bound
    // violated beyond feas_tol is a row, a satisfied one a simple bound on d.
    const double ft = caller.feas_tol;
    const double tau = kTauRel > ft ? kTauRel : std::sqrt(kTauRel * ft);
    const double *c = vs->con_values;
    // Fixed parameters are equality rows here, not held bounds.
    int n_fixed = 0, n_rows = 0;
    const int R = nlp_vmcwd_qp_equality_rows(p, vs, caller, false, &n_fixed);
    const int E = vs->qp_end_eq;
    int pos = R;
    if (caller.has_bounds) {
        auto violated = [&](int sign, int j, double delta, double bound) {
            if (!(delta < -ft * (std::fabs(bound) + 1.0))) return false;
            vs->qp_bound_vars[n_fixed + n_rows] = sign * (j + 1);
            vs->qp_bound_pos[n_fixed + n_rows] = pos;
            vs->qp_rhs[R + n_rows] = c[pos] < 0.0 ? 0.0 : -c[pos];
            ++n_rows;
            return true;
        };
        for (int j = 0; j < n; ++j) {
            if (caller.status[j] == kNlpBoundFixed) continue;
            const double l = caller.lower[j], u = caller.upper[j], xj = caller.x[j];
            if (l > -kNumBig) {
                if (!violated(1, j, xj - l, l)) vs->qp_lower[j] = std::fmax(-kStepBoxLimit, -std::fmax(tau, xj - l));
                ++pos;
            }
            if (u < kNumBig) {
                if (!violated(-1, j, u - xj, u)) vs->qp_upper[j] = std::fmin(kStepBoxLimit, std::fmax(tau, u - xj));
                ++pos;
            }
        }
    }
    if (pos != caller.n_con || R + n_rows > caller.n_con) host_abort(9999, 0);
    vs->qp_n_fixed = n_fixed;
    vs->qp_n_bound_rows = n_rows;

    // The first solve has the slack fixed at 1.
    d[n] = 1.0;
    vs->qp_lower[n] = vs->qp_upper[n] = 1.0;
    p->status[n] = kNlpBoundFixed;
    p->n_lin = R + n_rows;
    p->n_lin_eq = E;
    screen_rows(p, vs, R + n_rows, E);
    p->n_active = p->n_active_bounds = 0;

    int result = 0;
    for (int retry = 0;; ++retry) {
        if (!feasible_start(p, vs)) {
            result = -1;
            break;
        }
        p->eval_failed = 0.0;
        const int rc = nlp_nlpqas_run(p, 0);
        const double s = d[n];
        // An unsolved programme has no multipliers to speak of: its point is no step.
        if (rc < 0) {
            result = -5;
            break;
        }
        // No re-solve can help here: each one only lowers the slack's bound.
        if (s <= kSlackFloor) {
            result = -2;
            break;
        }
        if (std::fabs(s - vs->qp_upper[n]) <= 100.0 * ft || retry >= kMaxResolves) break;
        p->status[n] = kNlpBoundUpper;
        vs->qp_lower[n] = 0.0;
        d[n] = vs->qp_upper[n] = 0.9 * s;
        for (int i = 0; i < n; ++i) p->status[i] = kNlpBoundFree;
        p->n_active = p->n_active_bounds = 0;
    }

    // A step resting on the artificial box: the programme is unbounded that way.
    if (result == 0)
        for (int j = 0; j < n; ++j) {
            const int st = p->status[j];
            if (st != kNlpBoundLower && st != kNlpBoundUpper) continue;
            const bool outer = caller.has_bounds && (st == kNlpBoundLower ? caller.lower[j] > -kNumBig
                                                                             : caller.upper[j] < kNumBig);
            if (!outer) {
                result = -4;
                break;
            }
        }
    if (result == 0) {
        relaxed_first(p, vs, caller);
        nlp_vmcwd_qp_map_multipliers(p, vs, caller, vs->qp_row_order, vs->multipliers);
    }

    *p = caller;
    std::memcpy(p->crit_runs, saved_runs, sizeof saved_runs);
    p->n_active = p->n_active_bounds = p->ws_changes = 0;
    if (result < 0) {
        for (int j = 0; j < n; ++j) d[j] = 0.0;
        for (int k = 0; k < caller.n_con; ++k) vs->multipliers[k] = 0.0;
    }
    return result;
}
