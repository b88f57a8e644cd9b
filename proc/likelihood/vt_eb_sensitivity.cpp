// How the subject's empirical Bayes mode, the log-determinant of the inverse inner
// Hessian and its Cholesky factor move with the parameters: the mixed and third
// derivatives summed over the subject at the mode, then the implicit-function formulas.
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// Sums the observation's mixed block (q rows of n) into mixed_sum; the third
// derivatives were added to third_sum by the gathering itself.
void add_mixed(ProcContext *ctx, RandomLevel *lv, bool ran, void *) {
    if (!ran) return;
    ctx->gather_bits = ctx->adaptive_scale ? kVtGatherMixed | kVtGatherThird : kVtGatherMixed;
    vt_gather_derivatives(ctx);
    int qn = lv->n_effects * ctx->n_params;
    for (int i = 0; i < qn; i++) lv->mixed_sum[i] += lv->mixed_block[i];
}

// y = A x for packed symmetric A (of order Q, or q when Q is 0).
template <int Q>
void symv(const double *A, const double *x, double *y, int q_any) {
    const int q = Q > 0 ? Q : q_any;
    for (int i = 0; i < q; i++) {
        double t = 0.0;
        for (int j = 0; j < q; j++) t += A[num_packed_sym_index(i, j)] * x[j];
        y[i] = t;
    }
}

template <int Q>
bool total_block(ProcContext *ctx, RandomLevel *lv, int k) {
    const int q = Q > 0 ? Q : lv->n_effects, n = ctx->n_params, m = q * (q + 1) / 2;
    const double *d = lv->mixed_sum + size_t(k) * q;
    double *B = lv->third_sum + size_t(k) * m;
    // An entry is zero when it is what is left of the cancellation of the terms that formed
    // it, not when it is small against 1: a variance of 1e7 puts the entries of its block
    // near 1e-14, which an absolute tolerance would drop, and with them the log-determinant's
    // share of that variance's gradient.
    double *mag = lv->qq_work;
    for (int e = 0; e < m; e++) mag[e] = std::fabs(B[e]);
    for (int i = 0; i < q; i++) {
        const double *Bi = lv->third_sum + size_t(n + i) * m;
        for (int e = 0; e < m; e++) {
            B[e] += d[i] * Bi[e];
            mag[e] += std::fabs(d[i] * Bi[e]);
        }
    }
    bool zero = true;
    for (int e = 0; e < m && zero; e++)
        if (std::fabs(B[e]) > kVtCancelled * mag[e]) zero = false;
    lv->zero_block[k] = zero;
    return zero;
}

template <int Q>
void sensitivities(ProcContext *ctx, RandomLevel *lv) {
    const int q = Q > 0 ? Q : lv->n_effects, n = ctx->n_params, m = q * (q + 1) / 2;
    bool scale = ctx->adaptive_scale != 0;
    vt_level_matrix_work(lv);
    // The search's last walk, at the mode, may have gathered the sums already.
    const bool walked = (lv->walk_sums & kVtWalkSensitivity) != 0 && lv->walk_gathered;
    if (!walked) std::memset(lv->mixed_sum, 0, size_t(q) * n * sizeof(double));
    if (scale) {
        if (!walked) std::memset(lv->third_sum, 0, size_t(n + q) * m * sizeof(double));
        std::memset(lv->dlogdet_scale, 0, size_t(n) * sizeof(double));
    }
    if (lv->single_point) {
        for (int k = 0; k < n; k++) {
            if (lv->g_const[k]) continue;
            const double *dG = lv->dg + size_t(k) * m;
            symv<Q>(dG, lv->prior_grad, lv->mixed_sum + size_t(k) * q, q);
            if (scale) {
                double s = 0.0;
                for (int i = 0; i < q; i++)
                    for (int j = 0; j < q; j++)
                        s += lv->data_hessian[num_packed_sym_index(i, j)] * dG[num_packed_sym_index(i, j)];
                lv->dlogdet_scale[k] = -s;
            }
        }
        if (scale) std::memset(lv->dscale_factor, 0, size_t(n) * m * sizeof(double));
        return;
    }
    if (!walked) vt_eb_subject_walk(ctx, lv, add_mixed, nullptr);

    // c_k, row k of a full n x q array.
    double *c = lv->sg_dmode_base;
    for (int k = 0; k < n; k++)
        for (int i = 0; i < q; i++) c[size_t(k) * q + i] = lv->mixed_sum[size_t(i) * n + k];
    const double *T = lv->g_inv_factor;
    double *w = lv->q_work, *t = lv->diag_work, *W = lv->sg_work;
    if (!lv->g_singular) {
        for (int j = 0; j < q; j++) w[j] = lv->effects[j] - *lv->expr_values[j];
        for (int i = 0; i < q; i++) {
            double s = 0.0;
            for (int j = 0; j <= i; j++) s += T[num_packed_sym_index(i, j)] * w[j];
            t[i] = s;
        }
        for (int k = 0; k < n; k++) {
            if (lv->g_const[k]) continue;
            const double *A = lv->dg_sandwich + size_t(k) * m;
            symv<Q>(A, t, w, q);
            for (int i = 0; i < q; i++) {
                double s = 0.0;
                for (int j = i; j < q; j++) s += T[num_packed_sym_index(j, i)] * w[j];
                c[size_t(k) * q + i] += s;
            }
            if (scale) {
                // G^-1 dG G^-1 = T' A T: vt_g_matrix forms it with A, once per G.
                const double *D = lv->dg_inverse_sandwich ? lv->dg_inverse_sandwich + size_t(k) * m : lv->sg_packed;
                if (!lv->dg_inverse_sandwich) {
                    std::memcpy(lv->sg_packed, A, size_t(m) * sizeof(double));
                    num_packed_tri_product_n<Q>(T, lv->sg_packed, q, W);
                }
                double *B = lv->third_sum + size_t(k) * m;
                for (int e = 0; e < m; e++) B[e] += D[e];
            }
        }
    }
    // Mode derivatives: row k = c_k' H^-1 (W2 for a singular G, left in the same place).
    const double *Hi = lv->inner_hessian;
    for (int k = 0; k < n; k++) symv<Q>(Hi, c + size_t(k) * q, lv->mixed_sum + size_t(k) * q, q);
    if (lv->g_singular) {
        for (int i = 0; i < n * q; i++) c[i] = -c[i];
        const double *W1 = lv->sg_work;
        for (int k = 0; k < n; k++) {
            if (lv->g_const[k]) continue;
            symv<Q>(lv->dg + size_t(k) * m, lv->prior_grad, w, q);
            for (int i = 0; i < q; i++) {
                double s = 0.0;
                for (int j = 0; j < q; j++) s += W1[i * q + j] * w[j];
                lv->mixed_sum[size_t(k) * q + i] -= s;
            }
        }
    }
    if (!scale) return;
    if (lv->g_singular) {
        vt_eb_singular_sensitivities(ctx, lv);
        return;
    }

    const double *C = lv->scale_factor;
    for (int k = 0; k < n; k++) {
        double *B = lv->third_sum + size_t(k) * m;
        if (!total_block<Q>(ctx, lv, k)) {
            num_packed_tri_product_n<Q>(C, B, q, W);
            lv->dlogdet_scale[k] += num_packed_trace_n<Q>(B, q);
            num_packed_congruence_n<Q>(C, B, q, W);
        }
        if (ctx->debug) host_log_printf("sub=%d dlogdetsi[%d] = %16.12f", lv->subject_count, k, lv->dlogdet_scale[k]);
    }
    vt_chol_derivative(q, n, C, lv->third_sum, lv->zero_block, ctx->singchol, lv->qq_work, lv->dscale_factor);
    if (ctx->debug)
        for (int j = 0; j < (n + q) * m; j++)
            host_log_printf("sub=%d triu[%d] = %16.12f", lv->subject_count, j, lv->third_sum[j]);
}

}  // namespace

bool vt_eb_total_block(ProcContext *ctx, RandomLevel *lv, int k) {
    return vt_small_order(lv->n_effects, [&](auto Q) { return total_block<Q()>(ctx, lv, k); });
}

void vt_eb_sensitivities(ProcContext *ctx) {
    RandomLevel *lv = vt_eb_level(ctx);
    vt_small_order(lv->n_effects, [&](auto Q) { sensitivities<Q()>(ctx, lv); });
}
