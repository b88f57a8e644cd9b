// VMCWD's quadratic sub-problem: the step d and a slack s in [0, 1] that scales the
// violated linearised constraints, posed on the running record as an (n+1)-variable
// QUADAS problem, solved by NLPQAS from a feasible point, its multipliers mapped back to
// the VMCWD order; the record comes back as it was.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "nlp/techniques/vmcwd_internal.h"
#include "numeric/numeric.h"

namespace {

VmcwdState *state_of(NlpProblem *p) { return static_cast<VmcwdState *>(p->technique_record); }

// The step's box and the slack's floor and fill-in tests.
constexpr double kStepBox = 1e6;
constexpr double kSlackFloor = 1e-6;
constexpr double kSlackScaleLimit = 1.7976931348623156e300;
constexpr double kSlackWeight = 1e6;
// A violated-bound row holds a violated bound: its value cannot be positive beyond this.
constexpr double kBoundRowSlack = 0.001;

// 1/2 x'Bx + linear term + constant; the slack (last variable) has no quadratic term.
int qp_objective(NlpProblem *p) {
    VmcwdState *vs = state_of(p);
    p->eval_failed = 0.0;
    const int n = p->n, nd = n - 1;
    double f = vs->const_term;
    for (int i = 0; i < n; ++i) f += vs->linear_term[i] * p->x[i];
    double q = 0.0;
    for (int i = 0; i < nd; ++i) {
        double s = 0.0;
        for (int j = 0; j < i; ++j) s += p->hessian[num_packed_index(i, j)] * p->x[j];
        q += p->x[i] * (2.0 * s + p->hessian[num_packed_index(i, i)] * p->x[i]);
    }
    p->f = f + 0.5 * q;
    p->func_calls += 1;
    return 0;
}

// Linear term + B x over the leading n - 1 variables.
void qp_gradient_into(NlpProblem *p, const double *lt) {
    const int n = p->n, nd = n - 1;
    for (int i = 0; i < n; ++i) p->gradient[i] = lt[i];
    for (int i = 0; i < nd; ++i)
        for (int j = 0; j <= i; ++j) {
            const double h = p->hessian[num_packed_index(i, j)];
            p->gradient[i] += h * p->x[j];
            if (j != i) p->gradient[j] += h * p->x[i];
        }
}

int qp_gradient(NlpProblem *p) {
    p->eval_failed = 0.0;
    qp_gradient_into(p, state_of(p)->linear_term);
    p->grad_calls += 1;
    return 0;
}

}  // namespace

// B = L L' of the caller's factor, with a zero slack row and column.
void nlp_vmcwd_qp_form_b(NlpProblem *p, const double *L, int nd) {
    double *B = p->hessian;
    for (int i = 0; i < nd; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k <= j; ++k) s += L[num_packed_index(i, k)] * L[num_packed_index(j, k)];
            B[num_packed_index(i, j)] = s;
        }
    for (int j = 0; j <= nd; ++j) B[num_packed_index(nd, j)] = 0.0;
}

namespace {

int qp_hessian(NlpProblem *p) {
    VmcwdState *vs = state_of(p);
    p->eval_failed = 0.0;
    nlp_vmcwd_qp_form_b(p, vs->factor, p->n - 1);
    qp_gradient_into(p, vs->linear_term);
    p->hess_calls += 1;
    return 0;
}

int qp_row(NlpProblem *p, int k, double *row) {
    nlp_vmcwd_qp_row_at(p, state_of(p), k, row);
    return 0;
}

}  // namespace

void nlp_vmcwd_qp_row_at(NlpProblem *p, VmcwdState *vs, int k, double *row) {
    const int N = p->n, n = vs->n;
    for (int j = 0; j < N; ++j) row[j] = 0.0;
    const double *c = vs->con_values;
    auto jacobian_row = [&](int r) {
        std::memcpy(row, p->nlc_jacobian + static_cast<size_t>(r) * n, sizeof(double) * static_cast<size_t>(n));
    };
    // The caller's row callback sees the caller's n (its lin_rows stay in place).
    auto linear_row = [&](int r) {
        p->n = n;
        vs->saved_lincon_row_fn(p, r, row);
        p->n = N;
    };
    const int E = vs->qp_end_eq;
    if (k < vs->qp_end_nlc_eq) {
        jacobian_row(k);
        row[n] = c[k];
    } else if (k < vs->qp_end_lin_eq) {
        linear_row(k - vs->qp_end_nlc_eq);
        row[n] = c[k];
    } else if (k < E) {
        const int t = k - vs->qp_end_lin_eq;
        if (t >= vs->qp_n_fixed) host_abort(9999, 0);
        row[vs->qp_bound_vars[t]] = 1.0;
        row[n] = c[k];
    } else if (k < vs->qp_end_nlc_ineq) {
        jacobian_row(p->n_nlc_eq + (k - E));
        row[n] = std::fmin(c[k], 0.0);
    } else if (k < vs->qp_first_bound_row) {
        linear_row(vs->saved_n_lin_eq + (k - vs->qp_end_nlc_ineq));
        row[n] = std::fmin(c[k], 0.0);
    } else {
        const int t = k - vs->qp_first_bound_row;
        if (t >= vs->qp_n_bound_rows) host_abort(9999, 0);
        const int e = vs->qp_bound_vars[vs->qp_n_fixed + t];
        const double v = c[vs->qp_bound_pos[vs->qp_n_fixed + t]];
        if (v > kBoundRowSlack) host_abort(9999, 0);
        row[e > 0 ? e - 1 : -e - 1] = e > 0 ? 1.0 : -1.0;
        row[n] = std::fmin(v, 0.0);
    }
}

// The record of the sub-problem over the caller's: sizes, arrays with room for n + 1
// variables, options, criteria and callbacks.
void nlp_vmcwd_qp_pose(NlpProblem *p, VmcwdState *vs) {
    // What the caller's record holds and the sub-problem replaces, put back after the solve;
    // the caller's Hessian store becomes the sub-problem's factor.
    vs->saved_objective_fn = p->objective_fn;
    vs->saved_gradient_fn = p->gradient_fn;
    vs->saved_hessian_fn = p->hessian_fn;
    vs->saved_lincon_row_fn = p->lincon_row_fn;
    vs->saved_n_lin_eq = p->n_lin_eq;
    vs->factor = p->hessian;
    const int N = vs->n + 1;
    const VmcwdQpArrays &a = vs->qp;
    p->n = N;
    p->packed_len = N * (N + 1) / 2;
    p->x = vs->direction;
    p->lower = vs->qp_lower;
    p->upper = vs->qp_upper;
    p->lin_rhs = vs->qp_rhs;
    p->has_bounds = 1;
    p->has_linear = 1;
    p->has_nonlinear = 0;
    p->least_squares = 0;
    p->technique = kNlpQuadas;
    p->version = 2;
    p->deriv_level = 4;
    p->hess_storage = kNlpHessPacked;
    p->hescal = 0;
    p->fd_code = 0;
    p->conset_mode = kNlpConsetDense;
    p->max_iter = 200;
    p->max_func = 500;
    // VMCWD keeps the caller's time limit itself, between its steps.
    p->max_time = kNumBig;
    // The sub-problem writes no iteration history: a table it opened would be left
    // open when the caller's record comes back.
    p->print_level = 0.0;
    p->absgconv = 1e-6;
    p->absconv = p->maximize ? kNumBig : -kNumBig;
    p->gconv2 = p->absfconv = p->fconv = p->fconv2 = p->absxconv = p->xconv = p->fsize = p->xsize = 0.0;
    p->objective_fn = &qp_objective;
    p->gradient_fn = &qp_gradient;
    p->hessian_fn = &qp_hessian;
    p->lincon_row_fn = &qp_row;
    p->inhess_flag = 1;
    p->eval_failed = 0.0;
    p->vector_block = a.vector_block;
    p->x0 = a.vector_block;
    p->gradient = p->x0 + N;
    p->step_vec = p->gradient + N;
    p->direction = p->step_vec + N;
    p->work = p->direction + N;
    p->tech_work = a.tech_work;
    p->hessian = a.hessian;
    p->reduced_hessian = a.reduced_hessian;
    p->active_factor = a.active_factor;
    p->proj_gradient = a.proj_gradient;
    p->row_buffer = a.row_buffer;
    p->qn_vector = a.qn_vector;
    p->null_basis = a.null_basis;
    p->rotations = a.rotations;
    p->multipliers = a.multipliers;
    p->multipliers2 = a.multipliers2;
    p->status = a.status;
    p->free_index = a.free_index;
    p->pivot_order = a.pivot_order;
    p->working_set = a.working_set;
    p->working_set_saved = a.working_set_saved;
    p->int_work = a.int_work;
    p->n_active = p->n_active_bounds = p->ws_changes = 0;
    p->n_dependent = p->n_dependent_bounds = 0;
    p->ridge = 0.0;
}

namespace {

int count_active_bounds(const NlpProblem *p) {
    int k = 0;
    for (int j = 0; j < p->n; ++j)
        if (p->status[j] != kNlpBoundFree) ++k;
    return k;
}

// Slack of the solution against its upper bound; the result code of one NLPQAS call
// (0 go on, else -2 or -3).
int slack_test(int rc, double s) {
    if (rc < 0) return s <= kSlackFloor ? -2 : -3;
    return s <= kSlackFloor ? -2 : 0;
}

}  // namespace

// Multipliers of the sub-problem's working set into VMCWD order (out, n_con values); the
// working set names rows, row_order (when given) their positions.
int nlp_vmcwd_qp_bound_position(const VmcwdState *vs, const NlpProblem &caller, int j, bool lower) {
    int b = 0;
    for (int i = 0; i < j; ++i) {
        if (caller.status[i] == kNlpBoundFixed) continue;
        b += (caller.lower[i] > -kNumBig) + (caller.upper[i] < kNumBig);
    }
    if (!lower && caller.lower[j] > -kNumBig) b += 1;
    return vs->qp_first_bound_row + b;
}

void nlp_vmcwd_qp_map_multipliers(NlpProblem *p, VmcwdState *vs, const NlpProblem &caller, const int *row_order,
                                  double *out) {
    const int n = vs->n, N = n + 1;
    double *mu = p->multipliers;
    nlp_lagrange_multipliers(p, 0, p->gradient, mu);
    for (int t = 0; t < vs->qp_n_fixed; ++t) p->status[vs->qp_bound_vars[t]] = kNlpBoundFixed;
    const int m = caller.n_con;
    for (int k = 0; k < m; ++k) out[k] = 0.0;
    const int nab = p->n_active_bounds, n_free = N - nab;
    if (caller.has_bounds) {
        for (int l = 0; l < nab; ++l) {
            const int j = p->free_index[n_free + l];
            if (j == n || caller.status[j] == kNlpBoundFixed) continue;
            const int st = p->status[j];
            const bool lower = st == kNlpBoundLower;
            if (!(lower || st == kNlpBoundUpper)) continue;
            if (lower ? !(caller.lower[j] > -kNumBig) : !(caller.upper[j] < kNumBig)) continue;
            const int pos = nlp_vmcwd_qp_bound_position(vs, caller, j, lower);
            if (pos >= m) host_abort(9999, 0);
            out[pos] = mu[l];
        }
    }
    for (int l = 0; l < p->n_active; ++l) {
        const int r = row_order ? row_order[p->working_set[l]] : p->working_set[l];
        int pos = r;
        if (r >= vs->qp_first_bound_row) {
            const int j = r - vs->qp_first_bound_row;
            if (j >= vs->qp_n_bound_rows) host_abort(9999, 0);
            pos = vs->qp_bound_pos[vs->qp_n_fixed + j];
        }
        if (pos >= m) host_abort(9999, 0);
        out[pos] = mu[nab + l];
    }
}

int nlp_vmcwd_qp_equality_rows(NlpProblem *p, VmcwdState *vs, const NlpProblem &caller, bool hold_fixed,
                                int *n_fixed) {
    const int n = caller.n;
    const double *c = vs->con_values;
    int E = p->n_nlc_eq + (vs->has_linear ? caller.n_lin_eq : 0);
    int R = p->n_nlc + (vs->has_linear ? caller.n_lin : 0);
    vs->qp_end_nlc_eq = p->n_nlc_eq;
    vs->qp_end_lin_eq = E;
    *n_fixed = 0;
    if (caller.has_bounds)
        for (int j = 0; j < n; ++j)
            if (caller.status[j] == kNlpBoundFixed) {
                vs->qp_bound_vars[*n_fixed] = j;
                vs->qp_bound_pos[*n_fixed] = E;
                if (hold_fixed) p->status[j] = kNlpBoundFixed;
                ++*n_fixed;
                ++E;
            }
    if (E != caller.n_eq) host_abort(9999, 0);
    vs->qp_end_eq = E;
    R += *n_fixed;
    for (int k = 0; k < E; ++k) vs->qp_rhs[k] = 0.0;
    for (int k = E; k < R; ++k) vs->qp_rhs[k] = c[k] < 0.0 ? 0.0 : -c[k];
    vs->qp_end_nlc_ineq = E + (p->n_nlc - p->n_nlc_eq);
    vs->qp_first_bound_row = R;
    return R;
}

int nlp_vmcwd_qp_subproblem(NlpProblem *p, int first) {
    VmcwdState *vs = state_of(p);
    const int n = p->n;
    const NlpProblem caller = *p;
    nlp_vmcwd_qp_pose(p, vs);

    double *d = vs->direction;
    if (first) {
        vs->const_term = 0.0;
        for (int j = 0; j < n; ++j) d[j] = 0.0;
        d[n] = 1.0;
    }
    nlp_vmcwd_qp_form_b(p, vs->factor, n);
    for (int j = 0; j < n; ++j) vs->linear_term[j] = caller.gradient[j];

    // Slack weight: large against the model's gradient at the previous solution.
    double e = 0.0;
    for (int i = 0; i < n; ++i) {
        double s = caller.gradient[i];
        for (int j = 0; j < n; ++j) s += p->hessian[num_packed_sym_index(i, j)] * d[j];
        e = std::fmax(e, std::fabs(s));
    }
    if (e < kSlackScaleLimit) e *= kSlackWeight;
    const double cs = -std::fmax(kSlackWeight, e);
    vs->linear_term[n] = cs;
    // Relative to the objective's scale, which the slack weight sets.
    p->gconv = 1e-8 / std::fabs(cs);

    // Simple bounds of d and the rows.
    const double *c = vs->con_values;
    for (int j = 0; j < n; ++j) {
        vs->qp_lower[j] = -kStepBox;
        vs->qp_upper[j] = kStepBox;
        p->status[j] = kNlpBoundFree;
    }
    int n_fixed = 0, n_rows = 0;
    const int R = nlp_vmcwd_qp_equality_rows(p, vs, caller, true, &n_fixed);
    const int E = vs->qp_end_eq;
    if (caller.has_bounds) {
        int pos = R;
        for (int j = 0; j < n; ++j) {
            if (caller.status[j] == kNlpBoundFixed) continue;
            const double l = caller.lower[j], u = caller.upper[j], xj = caller.x[j];
            if (l > -kNumBig) {
                if (xj - l < -(std::fabs(l) + 1.0) * caller.feas_tol) {
                    vs->qp_bound_vars[n_fixed + n_rows] = j + 1;
                    vs->qp_bound_pos[n_fixed + n_rows] = pos;
                    vs->qp_rhs[R + n_rows] = c[pos] < 0.0 ? 0.0 : -c[pos];
                    ++n_rows;
                } else {
                    vs->qp_lower[j] = std::fmax(-kStepBox, l - xj);
                }
                ++pos;
            }
            if (u < kNumBig) {
                if (u - xj < -(std::fabs(u) + 1.0) * caller.feas_tol) {
                    vs->qp_bound_vars[n_fixed + n_rows] = -(j + 1);
                    vs->qp_bound_pos[n_fixed + n_rows] = pos;
                    vs->qp_rhs[R + n_rows] = c[pos] < 0.0 ? 0.0 : -c[pos];
                    ++n_rows;
                } else {
                    vs->qp_upper[j] = std::fmin(kStepBox, u - xj);
                }
                ++pos;
            }
        }
    }
    vs->qp_n_fixed = n_fixed;
    vs->qp_n_bound_rows = n_rows;
    p->n_lin_eq = E;
    p->n_lin = R + n_rows;

    // A feasible point with the slack at 1, then with the slack free.
    int result = 0;
    p->tol_exp = 0;
    d[n] = 1.0;
    vs->qp_lower[n] = vs->qp_upper[n] = 1.0;
    p->status[n] = kNlpBoundFixed;
    p->n_active_bounds = count_active_bounds(p);
    const int found = nlp_find_feasible_start(p, 1);
    d[n] = 1.0;
    vs->qp_lower[n] = 0.0;
    p->status[n] = kNlpBoundUpper;
    p->n_active_bounds = count_active_bounds(p);
    if (found < 0) {
        host_log_printf(" ***Second trial for feasible point.");
        if (nlp_find_feasible_start(p, 1) < 0) result = -1;
    }

    if (result == 0) {
        p->tol_exp = 1;
        int rc = nlp_nlpqas_run(p, 0);
        result = slack_test(rc, d[n]);
        if (result == 0 && std::fabs(d[n] - vs->qp_upper[n]) > 100.0 * caller.feas_tol) {
            char line[80];
            std::snprintf(line, sizeof line, " DO Second Call NLPQAS: x= %g", d[n]);
            host_log_printf("%s", line);
            vs->qp_upper[n] = 0.9 * d[n];
            for (int j = 0; j <= n; ++j)
                if (j == n || p->status[j] != kNlpBoundFixed) p->status[j] = kNlpBoundFree;
            p->n_active_bounds = count_active_bounds(p);
            p->n_active = 0;
            rc = nlp_nlpqas_run(p, 0);
            result = slack_test(rc, d[n]);
            if (result == 0 && std::fabs(d[n] - vs->qp_upper[n]) > 100.0 * caller.feas_tol) result = -4;
        }
        if (result == 0 || result == -4) nlp_vmcwd_qp_map_multipliers(p, vs, caller, nullptr, vs->multipliers);
    }

    // Everything of the caller's record comes back; its own arrays were never touched.
    *p = caller;
    p->n_active = p->n_active_bounds = p->ws_changes = 0;
    return result;
}
