// GAUNEW's evaluation stage: the Jacobian at x (stored rows or forward differences), its
// column scaling and gradient measures, the pivoted QR factor with the held parameters
// last, the numerical rank, the truncated Gauss-Newton direction and the bound release.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kFdFactor = 1.053671212772351e-08;
constexpr double kNegligibleColumn = kNumMinNormal;
constexpr double kBoundSpread = 1.0000000105367122;
constexpr double kReleaseGain = 1.1;

// Direction entries at pivoted positions back to parameter order, and with HESCAL back to
// unscaled parameters.
void unpivot_direction(NlpProblem *p) {
    const int n = p->n;
    for (int i = 0; i < n; ++i) p->work[p->pivot_order[i]] = p->direction[i];
    std::memcpy(p->direction, p->work, static_cast<size_t>(n) * sizeof(double));
    if (p->hescal != 0)
        for (int i = 0; i < n; ++i) p->direction[i] *= p->hescal_d[i];
}

// Forward differences of the residuals into the Jacobian; x, f and the residuals of the
// current point are put back in every case. False when an evaluation failed.
bool difference_jacobian(NlpProblem *p) {
    const int n = p->n, m = p->m;
    double *saved = p->residual_work;
    std::memcpy(saved, p->residuals, static_cast<size_t>(m) * sizeof(double));
    const double f = p->f;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const double xi = p->x[i];
        const double h = kFdFactor * std::fmax(std::fabs(xi), 1.0);
        p->x[i] = xi + h;
        ok = nlp_call(p, p->objective_fn, kNlpEvalValue);
        p->x[i] = xi;
        if (ok)
            for (int t = 0; t < m; ++t) p->jacobian[static_cast<size_t>(t) * n + i] = (p->residuals[t] - saved[t]) / h;
    }
    std::memcpy(p->residuals, saved, static_cast<size_t>(m) * sizeof(double));
    p->f = f;
    return ok;
}

}  // namespace

void nlp_gaunew_truncated_step(GaunewState *s, int *k, double *pred_red) {
    NlpProblem *p = s->problem;
    const int n = p->n, m = p->m;
    double *b0 = p->residual_work, *b1 = b0 + m, *R = p->tech_work;
    *pred_red = 0.0;
    for (int i = 0; i < m; ++i) b1[i] = -p->residuals[i];
    const int requested = *k;
    const int skipped = nlp_orth_decomp(3, m, requested, n, p->jacobian, b1, p->direction, b0, R);
    const double c = num_norm2(requested, 1, b1);
    *pred_red = c * c;
    int count = requested;
    if (skipped != 0) {
        int w = 0;
        while (w < requested && p->jacobian[static_cast<size_t>(w) * n + w] != 0.0) ++w;
        count = w;
        // Solve on the columns before the first skipped reflection; block 1 keeps c.
        if (w > 0 && nlp_triangular_kernel(1, w, 1, n, 1, 1, nullptr, p->jacobian, b1, p->direction, R, p->work) != 0)
            host_abort(kStatusInternal, 0);
    }
    *k = count;
    // With no usable column there is no step: a zero direction rather than whatever the
    // solve left in it.
    for (int i = count < 0 ? 0 : count; i < n; ++i) p->direction[i] = 0.0;
    if (count < 1) return;
    unpivot_direction(p);
}

int nlp_gaunew_factor_step(GaunewState *s, int *rank, double *pred_red, double *rhs_norm, double *gnorm) {
    NlpProblem *p = s->problem;
    const int n = p->n, m = p->m;
    double *J = p->jacobian, *R = p->tech_work, *work = p->work;
    double *b0 = p->residual_work, *b1 = b0 + m, *b2 = b1 + m;
    int *piv = p->pivot_order;

    // 1, 2. Keep the gradient of the last point; the objective again where the
    // caller needs its value.
    s->released_index = -1;
    std::memcpy(p->step_vec, p->gradient, static_cast<size_t>(n) * sizeof(double));
    if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue))
        return kGaunewObjectiveFailed;

    // 3. The Jacobian, from its callback or from differences.
    if (nlp_call(p, p->jacobian_fn, kNlpEvalGradient)) nlp_rows_read_all(p, J);
    else if (!difference_jacobian(p)) return kGaunewDifferenceFailed;
    // The gradient J'r at x, from the Jacobian just obtained: the callbacks of a
    // least-squares problem are not asked for it separately.
    for (int i = 0; i < n; ++i) {
        double g = 0.0;
        for (int t = 0; t < m; ++t) g += J[static_cast<size_t>(t) * n + i] * p->residuals[t];
        p->gradient[i] = g;
    }

    // 4, 5. Column lengths (HESCAL's scaling) and the projected gradient's measures.
    const int nab = p->n_active_bounds;
    const int nfree = n - nab;
    p->max_proj_grad = 0.0;
    p->scaled_grad_measure = 0.0;
    for (int i = 0; i < n; ++i) {
        double c = num_norm2(m, n, J + i);
        if (p->hescal != 0) {
            if (c == 0.0) c = 1.0;
            p->hescal_d[i] = 1.0 / c;
            for (int t = 0; t < m; ++t) J[static_cast<size_t>(t) * n + i] *= p->hescal_d[i];
        }
        if (nab <= 0 || p->status[i] == kNlpBoundFree) {
            const double g = std::fabs(p->gradient[i]);
            p->max_proj_grad = std::fmax(p->max_proj_grad, g);
            const double q = s->f * c * c;
            if (c > 0.0 && q > kNegligibleColumn) p->scaled_grad_measure = std::fmax(p->scaled_grad_measure, g / std::sqrt(q));
        }
    }
    *gnorm = num_norm2(n, 1, p->gradient);

    // 6, 7. The held parameters' columns go behind the free ones in increasing index
    // order and stay there: only the free columns are pivoted (a negligible free column
    // is moved last among them), and the held block is factored after them unpivoted.
    if (nab <= 0) {
        for (int i = 0; i < n; ++i) piv[i] = 0;
        nlp_qr_column_pivot(m, n, 0, n, 0, piv, kNegligibleColumn, J, nullptr, R, work);
    } else {
        int *order = p->int_work;
        int f = 0, h = nfree;
        for (int i = 0; i < n; ++i) order[p->status[i] == kNlpBoundFree ? f++ : h++] = i;
        for (int t = 0; t < m; ++t) {
            double *row = J + static_cast<size_t>(t) * n;
            for (int pos = 0; pos < n; ++pos) work[pos] = row[order[pos]];
            std::memcpy(row, work, static_cast<size_t>(n) * sizeof(double));
        }
        for (int pos = 0; pos < nfree; ++pos) piv[pos] = 0;
        if (nfree > 0) nlp_qr_column_pivot(m, nfree, nab, n, n, piv, kNegligibleColumn, J, J + nfree, R, work);
        for (int pos = 0; pos < nfree; ++pos) piv[pos] = order[piv[pos]];
        for (int pos = nfree; pos < n; ++pos) {
            piv[pos] = order[pos];
            R[pos] = 0.0;
        }
        if (m > nfree)
            nlp_qr_column_pivot(m - nfree, nab, 0, n, 0, nullptr, kNegligibleColumn,
                                J + static_cast<size_t>(nfree) * n + nfree, nullptr, R + nfree, work);
    }

    // 8. A pivot counts when it is not negligible against its own column: a column's
    // length is a matter of its parameter's units, and held against the first pivot,
    // without column scaling, a parameter of small units would never be moved. Column k's
    // length is that of column k of the factor (entries above the diagonal and R[k]); with
    // unit columns this is the first pivot's own test.
    const double tau = std::sqrt(static_cast<double>(n)) * p->hess_sing_tol;
    const int kmax = nfree < m ? nfree : m;
    int k = 0;
    while (k < kmax) {
        double above = 0.0;
        for (int l = 0; l < k; ++l) above += J[static_cast<size_t>(l) * n + k] * J[static_cast<size_t>(l) * n + k];
        const double len = std::sqrt(above + R[k] * R[k]);
        if (!(std::fabs(R[k]) > len * tau)) break;
        ++k;
    }
    *rank = k;

    // 9, 10. The step within the rank, and the right-hand side's norms the next
    // rank test compares with.
    nlp_gaunew_truncated_step(s, rank, pred_red);
    *rhs_norm = num_norm2(kmax, 1, b1);
    if (std::abs(s->step_type_last) == 1) {
        int q = s->rank_last - (s->step_length_last == s->max_step_last ? 2 : 1);
        if (q < 1) q = 1;
        if (q > m) q = m;
        s->rhs_norm_cut = num_norm2(q, 1, b1);
    } else {
        s->rhs_norm_cut = *rhs_norm;
    }

    // 11. The release test works on rows nfree..n-1 of the factor, which exist only for
    // n <= m.
    if (nab == 0 || *rank < nfree || m < n) return kGaunewReady;

    // 12. Choose the held bound whose release promises the largest reduction.
    for (int i = 0; i < m; ++i) b1[i] = -p->residuals[i];
    nlp_orth_decomp(3, m, n, n, J, b1, nullptr, nullptr, R);
    const double r00 = std::fabs(R[0]) * tau;
    double best = *pred_red, v_best = 0.0, u = 0.0, scratch = 0.0;
    int chosen = -1;
    auto column_of_r = [&](int pos) {
        for (int l = 0; l < n; ++l) work[l] = l < pos ? J[static_cast<size_t>(l) * n + pos] : (l == pos ? R[pos] : 0.0);
    };
    for (int pos = nfree; pos < n; ++pos) {
        // The parameter at a position is the factor's word, not an assumed index order.
        const int i = piv[pos];
        std::memcpy(b2, b1, static_cast<size_t>(m) * sizeof(double));
        column_of_r(pos);
        if (pos == nfree) {
            u = R[pos];
        } else {
            int one = 1;
            nlp_qr_column_pivot(nab, 1, 1, 1, 1, &one, kNegligibleColumn, work + nfree, b2 + nfree, &u, &scratch);
        }
        const double v = b2[nfree];
        // A fixed parameter is never released, whatever its bounds look like.
        if (p->status[i] == kNlpBoundFixed) continue;
        if (!(std::fabs(u) > r00)) continue;
        if (!(p->upper[i] > p->lower[i] * kBoundSpread)) continue;
        if (!(p->status[i] * (v / u) > 0.0)) continue;
        const double g = *pred_red + v * v;
        if (!(g > kReleaseGain * *pred_red) || !(g > best)) continue;
        best = g;
        chosen = pos;
        v_best = v;
        s->released_index = i;
    }
    if (chosen < 0) return kGaunewReady;

    // 13. Release it: bring its column into the factor and solve for the direction.
    const int i = s->released_index;
    std::memcpy(b2, b1, static_cast<size_t>(m) * sizeof(double));
    if (chosen > nfree) {
        column_of_r(chosen);
        int one = 1;
        nlp_qr_column_pivot(nab, 1, 0, 1, 0, &one, kNegligibleColumn, work + nfree, nullptr, &u, &scratch);
    }
    b2[nfree] = v_best;
    for (int l = nfree + 1; l < m; ++l) b2[l] = 0.0;
    if (chosen > nfree) nlp_orth_decomp(4, nab, 1, 1, work + nfree, b2 + nfree, nullptr, nullptr, nullptr);
    std::memcpy(b0, b2, static_cast<size_t>(m) * sizeof(double));
    nlp_orth_decomp(4, m, n, n, J, b0, nullptr, nullptr, nullptr);
    if (chosen > nfree) {
        R[nfree] = u;
        for (int l = 0; l < nfree; ++l) J[static_cast<size_t>(l) * n + nfree] = work[l];
        const int keep = piv[nfree];
        piv[nfree] = piv[chosen];
        piv[chosen] = keep;
    }
    s->released_status = p->status[i];
    p->status[i] = kNlpBoundFree;
    p->n_active_bounds -= 1;
    *rank = k + 1;
    for (int l = 0; l < nfree; ++l) b2[l] = b1[l];
    b2[nfree] = v_best;
    *rhs_norm = s->rhs_norm_cut = num_norm2(nfree + 1, 1, b2);
    *pred_red = best;
    const bool tiny_pivot = nlp_triangular_kernel(1, k + 1, 1, n, 1, 1, nullptr, J, b2, p->direction, R, work) != 0;
    int result = tiny_pivot ? kGaunewTinyPivot : kGaunewReady;
    for (int l = k + 1; l < n; ++l) p->direction[l] = 0.0;
    unpivot_direction(p);
    return result;
}
