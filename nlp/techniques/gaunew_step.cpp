// GAUNEW's step choice: keep the full-rank Gauss-Newton direction, truncate it to fewer
// pivoted columns by the reduction and length profiles of Q'(-r), or take a Newton step
// with a second-order term from differences of the residuals; and the retries after a
// rejected step.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kSecondOrderStep = 4.806217383937356e-06;
constexpr double kRidgeStart = 0.03125;
constexpr double kRidgeLimit = 1073741824.0;

int truncated(GaunewState *s, int count) {
    NlpProblem *p = s->problem;
    const int k = s->rank;
    nlp_gaunew_truncated_step(s, &count, &s->pred_red);
    s->dir_norm = num_norm2(p->n, 1, p->direction);
    s->step_type = count == k ? 1 : -1;
    s->rank = count;
    s->retry = 0;
    return kGaunewReady;
}

int keep_full(GaunewState *s) {
    s->step_type = 1;
    s->retry = 0;
    return kGaunewReady;
}

// Reduction profile W (in work) and length profile L (in block 1) over the first k
// pivoted columns.
void profiles(GaunewState *s, int k) {
    NlpProblem *p = s->problem;
    const int m = p->m;
    double *c = p->residual_work + m, *W = p->work, *R = p->tech_work;
    for (int i = 0; i < m; ++i) c[i] = -p->residuals[i];
    nlp_orth_decomp(3, m, k, p->n, p->jacobian, c, nullptr, nullptr, R);
    double pair[2];
    for (int i = 0; i < k; ++i) {
        const double si = p->hescal != 0 ? p->hescal_d[p->pivot_order[i]] : 1.0;
        const double li = R[i] != 0.0 ? c[i] * si / R[i] : 0.0;
        if (i == 0) {
            W[0] = std::fabs(c[0]);
            c[0] = std::fabs(li);
        } else {
            pair[0] = W[i - 1];
            pair[1] = c[i];
            W[i] = num_norm2(2, 1, pair);
            pair[0] = c[i - 1];
            pair[1] = li;
            c[i] = num_norm2(2, 1, pair);
        }
    }
}

int rank_rule(GaunewState *s, int t) {
    NlpProblem *p = s->problem;
    const int k = s->rank;
    // Without a usable column there is nothing to profile.
    if (k < 1) return truncated(s, 0);
    profiles(s, k);
    const double *W = p->work, *L = p->residual_work + p->m;
    int g = k;
    for (int i = 0; i < k; ++i)
        if (W[i] > 0.1 * W[k - 1]) {
            g = i + 1;
            break;
        }
    int count;
    if (t == 1) {
        count = -1;
        for (int j = k - 1; j >= g && count < 0; --j)
            if (L[j] < 0.2 * L[k - 1] && W[j] > 0.5 * W[k - 1]) count = j;
        if (count < 0) count = k - 1 > g ? k - 1 : g;
    } else {
        // The last step may have used more columns than this factor offers.
        int pl = s->rank_last < k ? s->rank_last : k;
        const double d2 = s->two_f_last - s->two_f;
        const double delta = d2 >= 0.0 ? std::sqrt(d2) : NAN;
        if (s->step_length_last < 0.2 && delta <= 0.3 * std::sqrt(s->pred_red_last) && delta <= 0.1 * s->rhs_norm_last &&
            pl > 1 && W[pl - 2] > 0.1 * W[k - 1]) {
            count = pl - 1;
        } else if (pl == k || pl < 1) {
            count = k;
        } else if (W[pl - 1] > 0.7 * W[k - 1] && L[pl] > 2.0 * L[pl - 1]) {
            count = pl;
        } else {
            count = k;
            for (int q = pl + 1; q <= k; ++q)
                if (W[q - 1] > 0.7 * W[k - 1]) {
                    count = q;
                    break;
                }
        }
    }
    return truncated(s, count);
}

int retry_reduction(GaunewState *s) {
    const double b = s->two_f / 2.0 - s->f_rejected;
    if (s->retries <= 1 || b > s->best_reduction) {
        s->best_reduction = b;
        s->best_rank = s->trial_rank;
    }
    int count;
    if (s->trial_rank > 1) {
        count = s->trial_rank - 1;
    } else {
        count = s->best_rank;
        s->trial_rank = 0;
    }
    return truncated(s, count);
}

int newton(GaunewState *s) {
    NlpProblem *p = s->problem;
    const int nfree0 = p->n - p->n_active_bounds;
    // Without a residual per free parameter the Newton matrix cannot be formed from the
    // factor: the Gauss-Newton direction stands.
    if (nfree0 > p->m) return keep_full(s);
    if (s->newton_allowed == 0) {
        s->step_type = -2;
        s->retry = 0;
        return kGaunewNewtonRefused;
    }
    const int n = p->n, m = p->m, nfree = n - p->n_active_bounds;
    double *J = p->jacobian, *R = p->tech_work, *b0 = p->residual_work, *b1 = b0 + m, *d = p->direction;
    double *H = p->hessian, *work = p->work;
    const int *piv = p->pivot_order;
    auto A = [&](int i, int j) -> double & { return J[static_cast<size_t>(i) * n + j]; };

    // 2, 3. The scaled gradient R'Q'r in pivoted order.
    std::memcpy(b1, p->residuals, static_cast<size_t>(m) * sizeof(double));
    nlp_orth_decomp(3, m, nfree, n, J, b1, nullptr, nullptr, R);
    nlp_triangular_kernel(12, nfree, 1, n, 1, 1, nullptr, J, b1, d, R, work);
    // 4. R'R over both triangles; the factor is not needed afterwards.
    for (int j = nfree - 1; j >= 0; --j) {
        for (int l = 0; l < nfree; ++l) work[l] = l < j ? A(l, j) : (l == j ? R[j] : 0.0);
        for (int i = 0; i <= j; ++i) {
            double sum = 0.0;
            for (int l = 0; l <= i; ++l) {
                const double ri = l < i ? A(l, i) : R[i];
                sum += ri * work[l];
            }
            A(i, j) = sum;
            A(j, i) = sum;
        }
        A(j, j) = num_norm2(j + 1, 1, work) * num_norm2(j + 1, 1, work);
    }
    // 5, 6. Second-order term S_ij = sum_l r_l d2 r_l / dx_i dx_j from central differences.
    std::memcpy(b1, p->residuals, static_cast<size_t>(m) * sizeof(double));
    const double f_keep = p->f;
    for (int i = 0; i < n; ++i) {
        const double hi = kSecondOrderStep * std::fmax(std::fabs(p->x[i]), 1.0);
        for (int j = 0; j <= i; ++j) {
            const double hj = kSecondOrderStep * std::fmax(std::fabs(p->x[j]), 1.0);
            for (int l = 0; l < m; ++l) b0[l] = 0.0;
            const double xi = p->x[i], xj = p->x[j];
            const double si[4] = {1, 1, -1, -1}, sj[4] = {1, -1, 1, -1};
            for (int c = 0; c < 4; ++c) {
                p->x[i] += si[c] * hi;
                p->x[j] += sj[c] * hj;
                const bool ok = nlp_call(p, p->objective_fn, kNlpEvalValue);
                p->x[i] = xi;
                p->x[j] = xj;
                if (!ok) {
                    std::memcpy(p->residuals, b1, static_cast<size_t>(m) * sizeof(double));
                    p->f = f_keep;
                    return kGaunewSecondOrderFailed;
                }
                const double w = si[c] * sj[c];
                for (int l = 0; l < m; ++l) b0[l] += w * p->residuals[l];
            }
            double sum = 0.0;
            for (int l = 0; l < m; ++l) sum += b0[l] * b1[l];
            H[num_packed_index(i, j)] = sum / (4.0 * hi * hj);
        }
    }
    // 7, 8. The residuals and value at x back; S in the scaled parameters.
    std::memcpy(p->residuals, b1, static_cast<size_t>(m) * sizeof(double));
    p->f = f_keep;
    if (p->hescal != 0)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) H[num_packed_index(i, j)] *= p->hescal_d[i] * p->hescal_d[j];
    // 9. Add S to R'R on the free parameters, in pivoted order.
    for (int i = 0; i < nfree; ++i)
        for (int j = 0; j <= i; ++j) {
            const int a = piv[i], b = piv[j];
            A(i, j) += H[a >= b ? num_packed_index(a, b) : num_packed_index(b, a)];
        }
    // 10. Ridge until R'R + S + ridge I factors.
    for (;;) {
        for (int i = 0; i < nfree; ++i)
            for (int j = 0; j <= i; ++j) H[num_packed_index(i, j)] = A(i, j) + (i == j ? p->ridge : 0.0);
        double logdet = 0.0;
        if (nlp_chol_factor(p, 2, nfree, p->hess_sing_tol, &logdet, H, H) == 0) break;
        p->ridge = p->ridge == 0.0 ? kRidgeStart : 4.0 * p->ridge;
        if (p->ridge >= kRidgeLimit) return kGaunewRidgeLimit;
    }
    // 11. The Newton direction, back in parameter order and scale.
    const int r = nlp_chol_solve(p, 2, nfree, H, d) != 0 ? kGaunewTinyPivot : kGaunewReady;
    for (int i = 0; i < nfree; ++i) d[i] = -d[i];
    for (int i = nfree; i < n; ++i) d[i] = 0.0;
    for (int i = 0; i < n; ++i) work[piv[i]] = d[i];
    std::memcpy(d, work, static_cast<size_t>(n) * sizeof(double));
    if (p->hescal != 0)
        for (int i = 0; i < n; ++i) d[i] *= p->hescal_d[i];
    // 12. Record the Newton step.
    s->step_type = -2;
    s->rank = p->n_active_bounds - n;
    s->dir_norm = num_norm2(n, 1, d);
    s->retry = 0;
    return r;
}

}  // namespace

int nlp_gaunew_step(GaunewState *s) {
    NlpProblem *p = s->problem;
    const int t = s->step_type;
    // 1. A retry after a rejected Newton step takes the full-rank direction.
    if (t == -2 && s->retry != 0) {
        s->step_type_last = -2;
        return keep_full(s);
    }
    // 2. A fresh step: the kind of the last step and the reductions decide.
    if (s->retry == 0) {
        if (p->iteration == 0.0 || s->released_index >= 0) return keep_full(s);
        if (t == -2) return newton(s);
        if (t == -1) {
            if (s->step_type_before == -2) return rank_rule(s, -1);
            if (s->step_length_last < 0.016 * s->max_step_last && s->rhs_norm_cut < 0.1 * s->rhs_norm) return newton(s);
            return rank_rule(s, -1);
        }
        const double e = std::fmin(1.0, s->max_step_last);
        if ((s->two_f_last - s->two_f > 0.1 * e * (2.0 - e) * s->pred_red_last && 4.0 * s->rhs_norm > std::sqrt(s->two_f)) ||
            0.5 * s->rhs_norm_last > s->rhs_norm)
            return keep_full(s);
        if (10.0 * s->rhs_norm >= std::sqrt(s->two_f) || s->step_type_before == -2) return rank_rule(s, 1);
        return newton(s);
    }
    // 3. A retry after a rejected step.
    if (s->step_type_before == -2) return retry_reduction(s);
    if (s->retries == 1 && s->released_index >= 0) {
        if (p->status) p->status[s->released_index] = s->released_status;
        s->released_index = -1;
        p->n_active_bounds += 1;
    }
    if (s->rhs_norm_cut < 0.1 * s->rhs_norm) return newton(s);
    return retry_reduction(s);
}
