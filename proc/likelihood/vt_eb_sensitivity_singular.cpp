// How the adaptive scale of a subject moves with the parameters when G is singular: the
// derivatives of the inverse Hessian W2, of log det(I - Lg' X Lg) and of the factor A of
// that matrix, from the third derivatives summed over the subject and from dG.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// Scratch of the formulas: one packed matrix and six full q x q matrices, taken from the
// run's memory on first use and kept for the run.
double *scratch(RandomLevel *lv) {
    int q = lv->n_effects;
    if (!lv->sg_dwork)
        lv->sg_dwork = static_cast<double *>(
            mod_alloc(mod_root->memory, (size_t(q) * (q + 1) / 2 + 6 * size_t(q) * q) * sizeof(double), kMemRecord));
    return lv->sg_dwork;
}

}  // namespace

void vt_eb_singular_sensitivities(ProcContext *ctx, RandomLevel *lv) {
    const int q = lv->n_effects, n = ctx->n_params, m = q * (q + 1) / 2, qq2 = q * q;
    double *E = scratch(lv), *M = E + m, *N = M + qq2, *F = N + qq2, *K = F + qq2, *work = K + qq2;
    double *W3 = work + qq2;
    const double *W1 = lv->sg_work;
    const double *P1 = lv->sg_packed, *P3 = P1 + 2 * m;
    const double *G = lv->g_copy, *Lg = lv->g_factor, *Hd = lv->data_hessian;
    const double *Hm = lv->h_inverse, *X = lv->hg_inverse;
    std::memset(lv->sg_dmatrix, 0, 2 * size_t(n) * m * sizeof(double));
    // W3 = G X H^- (the mode search used its place as scratch afterwards).
    num_packed_product_full(G, X, M, q);
    num_dense_times_packed(M, Hm, W3, q, q);
    // K = G Hd + I does not depend on the parameter.
    num_packed_product_full(G, Hd, K, q);
    for (int i = 0; i < q; i++) K[i * q + i] += 1.0;
    for (int k = 0; k < n; k++) {
        const double *dG = lv->dg + size_t(k) * m;
        double *B = lv->third_sum + size_t(k) * m, *S = lv->sg_dmatrix + size_t(k) * m;
        const bool varies = !lv->g_const[k];
        const bool zero = vt_eb_total_block(ctx, lv, k);
        if (!zero) {
            std::memcpy(E, B, size_t(m) * sizeof(double));
            std::memcpy(S, B, size_t(m) * sizeof(double));
            num_packed_tri_product(Lg, S, q, work);
            num_packed_xax_rows(W3, E, B, q, q, 0);
        }
        if (varies) {
            num_packed_times_tri_full(Hd, lv->dfactor + size_t(k) * m, M, q);
            for (int i = 0; i < q; i++)
                for (int j = 0; j < q; j++) {
                    double s = 0.0;
                    for (int l = j; l < q; l++) s += M[l * q + i] * Lg[num_packed_sym_index(l, j)];
                    N[i * q + j] = s;
                }
            for (int i = 0; i < q; i++)
                for (int j = 0; j <= i; j++) S[num_packed_sym_index(i, j)] -= N[i * q + j] + N[j * q + i];
            num_packed_xax_rows(W1, dG, B, q, q, 1);
        }
        lv->skip_dfactor[k] = zero && !varies;
        if (!lv->skip_dfactor[k]) {
            num_packed_sandwich(P1, S, q, work);
            if (zero) {
                std::memcpy(E, dG, size_t(m) * sizeof(double));
            } else {
                num_packed_sandwich(Hm, E, q, work);
                for (int e = 0; e < m; e++) E[e] += dG[e];
            }
            num_packed_sandwich(X, E, q, work);
            num_packed_product_full(E, G, F, q);
            if (varies) {
                num_packed_product_full(X, dG, M, q);
                for (int e = 0; e < qq2; e++) F[e] -= M[e];
            }
            double s = 0.0;
            for (int e = 0; e < qq2; e++) s += K[e] * F[e];
            lv->dlogdet_scale[k] += s;
        }
        if (ctx->debug) host_log_printf("sub=%d dlogdetsi[%d] = %16.12f", lv->subject_count, k, lv->dlogdet_scale[k]);
    }
    // How the data gradient at the mode moves: the mode's movement through the data Hessian.
    for (int k = 0; k < n; k++) {
        const double *d = lv->mixed_sum + size_t(k) * q;
        double *h = lv->sg_dmode_base + size_t(k) * q;
        for (int i = 0; i < q; i++) {
            double s = 0.0;
            for (int j = 0; j < q; j++) s += d[j] * Hd[num_packed_sym_index(j, i)];
            h[i] += s;
        }
    }
    vt_chol_derivative(q, n, P3, lv->sg_dmatrix, lv->skip_dfactor, ctx->singchol, work,
                       lv->sg_dmatrix + size_t(n) * m);
    // W2's derivative also moves with G where the data do not: its factor's derivative is
    // skipped only where neither does.
    vt_chol_derivative(q, n, lv->scale_factor, lv->third_sum, lv->skip_dfactor, ctx->singchol, work,
                       lv->dscale_factor);
    if (ctx->debug)
        for (int j = 0; j < (n + q) * m; j++)
            host_log_printf("sub=%d triu[%d] = %16.12f", lv->subject_count, j, lv->third_sum[j]);
}
