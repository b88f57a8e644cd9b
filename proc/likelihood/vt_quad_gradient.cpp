// The analytic gradient of the quadrature objective: each cell's terms through the moving
// grid points and the prior, the subjects' gradients summed with their outer products, and
// the marks of the parameters whose gradient a singular G leaves to differences.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/likelihood/vt_quadrature_internal.h"

namespace vt_quad {

// Marks the parameters whose derivative of G reaches into G's null space: along them a zero
// pivot of G's factor (and of the mode search's scale) grows like the square root of the
// step, so the grid points move with an infinite derivative that the chain rule cannot
// carry; the objective itself stays smooth there and is differenced from the feasible side.
void mark_null_moves(Pass &ps) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    const int q = lv->n_effects, qq = q * (q + 1) / 2, n = ctx->n_params;
    if (!lv->null_moves) {
        lv->null_moves = static_cast<uint8_t *>(mod_alloc(mod_root->memory, size_t(n) + 1, kMemRecord));
        if (!lv->null_moves) return;
        std::memset(lv->null_moves, 0, size_t(n) + 1);
    }
    const double *L = lv->g_factor;
    for (int k = 0; k < n; k++) {
        if (lv->g_const[k] || lv->null_moves[k]) continue;
        const double *dG = lv->dg + size_t(k) * qq, *D = lv->dfactor + size_t(k) * qq;
        for (int r = 0; r < q; r++) {
            if (!lv->zero_pivots[r]) continue;
            // First-order change of the pivot's Schur complement: zero unless G leaves
            // its null space, and otherwise not small against its own terms, whatever the
            // units of G and of the parameter. A term's size is that of what its factor
            // derivative was made of: where that derivative is itself the rounding left of a
            // cancellation (a G written through its factor, moved along an element that
            // keeps it on the edge), the change is rounding of those terms, not a move.
            double s = dG[num_packed_sym_index(r, r)], size = std::fabs(s);
            for (int m = 0; m < r; m++) {
                const double Lrm = L[num_packed_sym_index(r, m)], t = 2.0 * Lrm * D[num_packed_sym_index(r, m)];
                s -= t;
                const double Lmm = L[num_packed_sym_index(m, m)];
                double made_of = std::fabs(dG[num_packed_sym_index(r, m)]);
                for (int j = 0; j < m; j++)
                    made_of += std::fabs(D[num_packed_sym_index(r, j)] * L[num_packed_sym_index(m, j)]) +
                               std::fabs(L[num_packed_sym_index(r, j)] * D[num_packed_sym_index(m, j)]);
                made_of += std::fabs(Lrm * D[num_packed_sym_index(m, m)]);
                size += std::fmax(std::fabs(t), Lmm > 0.0 ? 2.0 * std::fabs(Lrm) * made_of / Lmm : 0.0);
            }
            if (std::fabs(s) > kVtCancelled * size) {
                lv->null_moves[k] = 1;
                ps.null_moves = true;
                break;
            }
        }
    }
}

// A prediction pass whose cells cannot carry the gradient has no derivatives of the
// point weights to give: they read as missing, never as those of an earlier pass.
void weight_derivatives_missing(Pass &ps) {
    RandomLevel *lv = ps.lv;
    if (!lv->point_gradients) return;
    const size_t cells = size_t(ps.ctx->n_params) * size_t(lv->grid_size);
    for (size_t i = 0; i < cells; i++) lv->point_gradients[i] = num_missing;
}

namespace {

template <int Q>
void gradient_terms(Pass &ps, int k) {
    ProcContext *ctx = ps.ctx;
    RandomLevel *lv = ps.lv;
    const int q = Q > 0 ? Q : lv->n_effects, n = ctx->n_params, qq = q * (q + 1) / 2;
    double **pa = lv->point_arrays;
    if (lv->dist_kind != kVtDistNormal) {
        // The support row k moves with the parameters: its effects through d ll / du, its
        // probability through the log weight.
        int row = q + 1;
        double p = lv->support[size_t(k) * row + q];
        if (!(p > 0.0)) p = 1.0;
        for (int i = 0; i < n; i++) {
            const double *dr = lv->support_derivs + size_t(i) * lv->support_size + size_t(k) * row;
            double g = 0.0;
            for (int j = 0; j < q; j++)
                if (dr[j] != 0.0) g += dr[j] * pa[n + j][k];
            if (dr[q] != 0.0) g += dr[q] / p;
            pa[i][k] += g;
        }
        return;
    }
    bool adaptive = ctx->adaptive != 0, scaled = adaptive && ctx->adaptive_scale;
    bool prior = adaptive && ctx->mixed_derivs;
    bool singular = prior && lv->g_singular;      // then scaled (see subject_setup)
    const double *dF = scaled ? lv->dscale_factor : lv->dfactor;
    const double *w = lv->level_work;   // L^-1 (u - mu)
    double *gw = lv->level_work + q;    // G^-1 (u - mu) = L^-T w
    double *du = lv->level_work + 2 * q;
    double *d = lv->level_work + 3 * q; // d ll / du summed over the subject at this point
    for (int j = 0; j < q; j++) d[j] = pa[n + j][k];
    // Singular G: the prior term is -Q/2 with Q = c^2 |A z|^2 - m'(u - mu) - m'(S z), A the
    // factor the mode search left, m the data gradient at the mode.
    double *az = lv->level_work + 4 * q, *dev = lv->level_work + 5 * q;
    const double *A = singular ? lv->sg_packed + 2 * qq : nullptr, *m = lv->prior_grad;
    if (singular) {
        for (int r = 0; r < q; r++) {
            double t = 0.0;
            for (int j = 0; j <= r; j++) t += A[num_packed_sym_index(r, j)] * lv->z[j];
            az[r] = t;
            dev[r] = lv->effects[r] - *lv->expr_values[r] + lv->scaled_z[r];
        }
    }
    if (prior && !singular) {
        const double *Li = lv->g_inv_factor;
        for (int i = 0; i < q; i++) {
            double t = 0.0;
            for (int j = i; j < q; j++) t += Li[num_packed_sym_index(j, i)] * w[j];
            gw[i] = t;
        }
    }
    const double *z = lv->z;
    for (int i = 0; i < n; i++) {
        // du = c dF_i z, the deviation from the means moving with the factor; adaptively
        // also with the mode (the means' own movement is in the observation gradients).
        const double *F = dF + size_t(i) * qq;
        double g = 0.0, mf = 0.0;
        for (int r = 0; r < q; r++) {
            double t = 0.0;
            for (int j = 0; j <= r; j++) t += F[num_packed_sym_index(r, j)] * z[j];
            du[r] = ps.c * t;
            mf += m[r] * du[r];
            if (adaptive) du[r] += lv->mixed_sum[size_t(i) * q + r];
            g += du[r] * d[r];
        }
        if (singular) {
            if (!lv->skip_dfactor[i]) {
                const double *Bi = lv->sg_dmatrix + size_t(n + i) * qq;
                double s = 0.0;
                for (int r = 0; r < q; r++) {
                    double t = 0.0;
                    for (int j = 0; j <= r; j++) t += Bi[num_packed_sym_index(r, j)] * z[j];
                    s += az[r] * t;
                }
                g -= ps.c * ps.c * s;
            }
            const double *h = lv->sg_dmode_base + size_t(i) * q;
            double s = mf;
            for (int r = 0; r < q; r++) s += h[r] * dev[r] + m[r] * du[r];
            g += 0.5 * s;
        } else if (prior) {
            for (int r = 0; r < q; r++) g -= du[r] * gw[r];
            if (!lv->g_const[i]) g += 0.5 * num_packed_quadform(w, lv->dg_sandwich + size_t(i) * qq, q, 1);
        }
        pa[i][k] += g;
    }
}

}  // namespace

// Adds to cell k's parameter gradient what the subject's last usable observation brings
// on top of the summed observation gradients: the movement of the effects with the
// parameters (through the scale factor and, adaptively, the mode) and the prior's
// derivative. Needs subject_terms to have run for this point.
void subject_gradient_terms(Pass &ps, int k) {
    vt_small_order(ps.lv->n_effects, [&](auto Q) { gradient_terms<Q()>(ps, k); });
}

// Adds a subject's (or an observation's) gradient t of the objective to the total, with
// its outer product for the empirical covariance, both weighted by the REPLICATE value.
void add_subject_gradient(Pass &ps, double *t) {
    ProcContext *ctx = ps.ctx;
    int n = ctx->n_params;
    double r = ctx->replicate ? *ctx->replicate_value : 1.0;
    if (ps.outer) num_packed_rank1_scaled(t, n, r, ctx->empirical_matrix);
    for (int i = 0; i < n; i++) ps.grad[i] += r * t[i];
}

}  // namespace vt_quad

uint8_t *vt_null_moves_reset(ProcContext *ctx, RandomLevel *lv) {
    const size_t n = size_t(ctx->n_params);
    if (!lv->null_moves) lv->null_moves = static_cast<uint8_t *>(mod_alloc(mod_root->memory, n + 1, kMemRecord));
    if (lv->null_moves) std::memset(lv->null_moves, 0, n + 1);
    return lv->null_moves;
}
