// Nested RANDOM levels by block iteration: one-level empirical Bayes steps for every
// subject of every level with the other levels held at their modes, until the modes stop
// moving; then the joint Hessian of each outermost subject by central differences of the
// joint gradient, its log-determinant and the joint scaling of the quadrature grid.
#include <cmath>
#include <cstring>

#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr double kStep = 6.055454452393344e-6;   // cube root of 2^-52
// Without a bound a block iteration that oscillates would never end; the same bound
// applies whichever optimizer runs the main problem.
constexpr int kMaxIterations = 1000;

RandomLevel *outermost(ProcContext *ctx) { return ctx->levels[ctx->n_random - 1]; }

// The level's results of the subject's step, kept in its record.
void keep_results(ProcContext *ctx, RandomLevel *lv, SubjectRecord *T) {
    int q = lv->n_effects, qq = q * (q + 1) / 2, n = ctx->n_params;
    // The step's G is the subject's own: the arrays a set-up shared are another's.
    if (T->g_shared) {
        vt_record_own_g(ctx, lv, T, true);
        T->g_shared = 0;
    }
    std::memcpy(T->g_inv_factor, lv->g_inv_factor, size_t(qq) * sizeof(double));
    std::memcpy(T->g_factor, lv->g_factor, size_t(qq) * sizeof(double));
    std::memcpy(T->scale_factor, lv->scale_factor, size_t(qq) * sizeof(double));
    if (lv->sg_packed) std::memcpy(T->joint->adj_work, lv->sg_packed, 3 * size_t(qq) * sizeof(double));
    std::memcpy(T->joint->joint_grad, lv->prior_grad, size_t(q) * sizeof(double));
    T->logdet_g = lv->logdet_g;
    T->joint->joint_logdet = lv->logdet_scale;
    T->single_point = lv->single_point;
    T->g_singular = lv->g_singular;
    if (lv->mixed_sum) std::memcpy(T->joint->mode_dparam, lv->mixed_sum, size_t(n) * q * sizeof(double));
}

void restore_modes(ProcContext *ctx) {
    for (int l = 0; l < ctx->n_random; l++) {
        RandomLevel *lv = ctx->levels[l];
        for (SubjectRecord *T = lv->subjects; T; T = T->next)
            std::memcpy(T->eb_mode, T->joint->saved_mode, size_t(lv->n_effects) * sizeof(double));
    }
}

// The gradient test of EBMGRADTERM$: every subject of every level at a stationary point of
// its inner objective, the other levels at their stored modes (no component of the
// gradient at 1e-5 or more).
bool modes_stationary(ProcContext *ctx) {
    const int L = ctx->n_random, n = ctx->n_params;
    const int32_t mode = ctx->exec_mode;
    ctx->exec_mode = kProgramRunDerivatives;
    bool stationary = true;
    for (int l = 0; l < L && stationary; l++) {
        RandomLevel *lv = ctx->levels[l];
        const int q = lv->n_effects, qq = q * (q + 1) / 2;
        for (SubjectRecord *T = lv->subjects; T && stationary; T = T->next) {
            std::memcpy(lv->effects, T->eb_mode, size_t(q) * sizeof(double));
            double *work = lv->joint_grad_work;
            std::memset(work, 0, size_t(q) * sizeof(double));
            bool ran = false;
            for (int k = 0; k < T->n_obs; k++) {
                const int p = T->obs[k] - 1;
                vt_load_cached_obs(ctx, p);
                if (ctx->obs_excluded[p]) continue;
                for (int j = 0; j < L; j++) {
                    if (j == l) continue;
                    RandomLevel *other = ctx->levels[j];
                    std::memcpy(other->effects, other->obs_subject[p]->eb_mode, size_t(other->n_effects) * sizeof(double));
                }
                vt_run_program(ctx);
                if (ctx->run_failed) {
                    vt_run_failed(ctx, p);
                    continue;
                }
                ran = true;
                ctx->gather_bits = kVtGatherGradient;
                vt_gather_derivatives(ctx);
                for (int j = 0; j < q; j++) work[j] -= lv->gradient[n + j];
            }
            if (!ran) continue;
            if (lv->dist_kind == kVtDistNormal && !T->g_singular) {
                double *w = lv->q_work;
                for (int j = 0; j < q; j++) w[j] = lv->effects[j] - *lv->expr_values[j];
                std::memcpy(lv->g_inverse, T->g_inv_factor, size_t(qq) * sizeof(double));
                num_packed_tri_gram(lv->g_inverse, q);
                for (int a = 0; a < q; a++)
                    for (int b = 0; b < q; b++) work[a] += lv->g_inverse[num_packed_sym_index(a, b)] * w[b];
            }
            for (int j = 0; j < q; j++)
                if (!(std::fabs(work[j]) < 1e-5)) stationary = false;
        }
    }
    ctx->exec_mode = mode;
    return stationary;
}

}  // namespace

int vt_eb_joint_gradient(ProcContext *ctx, int c) {
    SubjectRecord *R = outermost(ctx)->cur_subject;
    int L = ctx->n_random, n = ctx->n_params, m = R->joint->n_joint;
    int col = 0;
    for (int l = L - 1; l >= 0; l--) {
        RandomLevel *lv = ctx->levels[l];
        int q = lv->n_effects;
        for (int i = 0; i < R->n_obs; i++) {
            int o = R->obs[i] - 1;
            if (ctx->obs_excluded[o] || ctx->nested_obs_mark2[o]) continue;
            SubjectRecord *S = lv->obs_subject[o];
            std::memcpy(lv->effects, S->eb_mode, size_t(q) * sizeof(double));
            double *work = lv->joint_grad_work;
            std::memset(work, 0, size_t(q) * sizeof(double));
            for (int k = 0; k < S->n_obs; k++) {
                int p = S->obs[k] - 1;
                ctx->nested_obs_mark2[p] = 1;
                vt_load_cached_obs(ctx, p);
                if (ctx->obs_excluded[p]) continue;
                for (int j = 0; j < L; j++) {
                    if (j == l) continue;
                    RandomLevel *other = ctx->levels[j];
                    std::memcpy(other->effects, other->obs_subject[p]->eb_mode, size_t(other->n_effects) * sizeof(double));
                }
                vt_run_program(ctx);
                if (ctx->run_failed) {
                    vt_run_failed(ctx, p);
                    continue;
                }
                ctx->gather_bits = kVtGatherGradient;
                vt_gather_derivatives(ctx);
                for (int j = 0; j < q; j++) work[j] -= lv->gradient[n + j];
            }
            double *block = c < 0 ? S->joint->joint_grad : S->joint->joint_grad_perturbed;
            std::memcpy(block, work, size_t(q) * sizeof(double));
            if (lv->dist_kind == kVtDistNormal && !S->g_singular) {
                double *w = lv->q_work;
                for (int j = 0; j < q; j++) w[j] = lv->effects[j] - *lv->expr_values[j];
                std::memcpy(lv->g_inverse, S->g_inv_factor, size_t(q) * (q + 1) / 2 * sizeof(double));
                num_packed_tri_gram(lv->g_inverse, q);
                for (int a = 0; a < q; a++)
                    for (int b = 0; b < q; b++) block[a] += lv->g_inverse[num_packed_sym_index(a, b)] * w[b];
            }
            if (c >= 0 && col + q <= m)
                for (int j = 0; j < q; j++) R->joint->fd_rows[size_t(c) * m + col + j] = (block[j] - S->joint->joint_grad[j]) / kStep;
            col += q;
        }
        vt_re_clear_marks(ctx, lv, R, ctx->nested_obs_mark2);
    }
    return 0;
}

namespace {
double joint_logdet(ProcContext *ctx, SubjectRecord *R);
}  // namespace

double vt_eb_joint_logdet(ProcContext *ctx) {
    SubjectRecord *R = outermost(ctx)->cur_subject;
    const int m = R->joint->n_joint;
    if (vt_re_first_usable(ctx, R) < 0) return 0.0;
    // Dense work: the difference rows, the Hessian and its pivots and tolerances.
    const double dm = m;
    double *block = vt_re_dense_take(ctx, R, dm * dm + dm * (dm + 1) / 2 + 2 * dm);
    if (!block) return num_missing;
    R->joint->dense_block = block;
    R->joint->fd_rows = block;
    R->joint->joint_hessian = block + size_t(m) * m;
    R->joint->joint_tols = R->joint->joint_hessian + size_t(m) * (m + 1) / 2;
    R->joint->joint_pivots = reinterpret_cast<int32_t *>(R->joint->joint_tols + m);
    const double result = joint_logdet(ctx, R);
    R->joint->fd_rows = R->joint->joint_hessian = R->joint->joint_tols = nullptr;
    R->joint->joint_pivots = nullptr;
    vt_re_dense_give(&R->joint->dense_block);
    return result;
}

namespace {

double joint_logdet(ProcContext *ctx, SubjectRecord *R) {
    RandomLevel *top = outermost(ctx);
    const int L = ctx->n_random, m = R->joint->n_joint;
    int first = vt_re_first_usable(ctx, R);
    vt_eb_joint_gradient(ctx, -1);
    int c = 0;
    // Central differences: a forward difference at this step is wrong in the sixth digit,
    // and the log-determinant enters the objective directly.
    auto perturb = [&](SubjectRecord *S, int q) {
        double *row = R->joint->fd_rows + size_t(c) * m, *plus = R->joint->alt_vector;
        for (int i = 0; i < q && c < m; i++, c++, row += m) {
            double keep = S->eb_mode[i];
            S->eb_mode[i] = keep + kStep;
            vt_eb_joint_gradient(ctx, c);
            std::memcpy(plus, row, size_t(m) * sizeof(double));
            S->eb_mode[i] = keep - kStep;
            vt_eb_joint_gradient(ctx, c);   // (g(-h) - g) / h
            S->eb_mode[i] = keep;
            for (int j = 0; j < m; j++) row[j] = 0.5 * (plus[j] - row[j]);
        }
    };
    perturb(top->obs_subject[first], top->n_effects);
    for (int l = L - 2; l >= 0; l--) {
        RandomLevel *lv = ctx->levels[l];
        for (int i = 0; i < R->n_obs; i++) {
            int o = R->obs[i] - 1;
            if (ctx->obs_excluded[o] || ctx->nested_obs_mark[o]) continue;
            SubjectRecord *S = lv->obs_subject[o];
            perturb(S, lv->n_effects);
            for (int k = 0; k < S->n_obs; k++) ctx->nested_obs_mark[S->obs[k] - 1] = 1;
        }
        vt_re_clear_marks(ctx, lv, R, ctx->nested_obs_mark);
    }
    double *H = R->joint->joint_hessian;
    const double *D = R->joint->fd_rows;
    for (int i = 0; i < m; i++)
        for (int j = 0; j <= i; j++)
            H[num_packed_sym_index(i, j)] = 0.5 * (D[size_t(i) * m + j] + D[size_t(j) * m + i]);
    for (int i = 0; i < m; i++) R->joint->joint_tols[i] = 1e-12;
    auto *det = static_cast<DeterminantInertia *>(ctx->nested_small_work);
    int skipped = nlp_bk_factor(m, R->joint->joint_tols, det, H, R->joint->joint_pivots);
    double result = num_missing;
    if (skipped == 0 && det->mantissa > 0.0) result = -(std::log(det->mantissa) + det->exponent * 2.302585092994046);
    if (skipped != 0) return result;
    // The joint inverse: the variances of the estimates and, for the grid, its factor.
    nlp_bk_inverse(m, H, R->joint->joint_pivots, R->joint->alt_vector);
    int off = 0;
    for (int mb = 0; mb < R->joint->n_members; mb++) {
        SubjectRecord *M = R->joint->members[mb];
        for (int j = 0; j < M->q; j++) M->joint->joint_var[j] = H[num_packed_sym_index(off + j, off + j)];
        off += M->q;
    }
    // The pass reads the covariance on the pattern; the modes' derivatives of predictions
    // read the whole of it.
    vt_re_profile_gather(ctx, R, H, R->joint->cov_profile);
    vt_re_dense_cov_drop(R);
    if (ctx->prediction_pass) {
        if (!vt_re_dense_cov_take(ctx, R)) return num_missing;
        std::memcpy(R->joint->dense_cov, H, size_t(m) * (m + 1) / 2 * sizeof(double));
    }
    if (ctx->adaptive_scale) vt_re_cov_factor(ctx, R);
    return result;
}

}  // namespace

int vt_eb_estimates_record(ProcContext *ctx) {
    int L = ctx->n_random;
    for (int l = 0; l < L; l++) {
        RandomLevel *lv = ctx->levels[l];
        for (SubjectRecord *T = lv->subjects; T; T = T->next)
            std::memcpy(T->joint->saved_mode, T->eb_mode, size_t(lv->n_effects) * sizeof(double));
    }
    for (int iter = 1;; iter++) {
        double d = 1e-16;
        for (int l = 0; l < L; l++) {
            RandomLevel *lv = ctx->levels[l];
            int q = lv->n_effects, qq = q * (q + 1) / 2;
            ctx->eb_level_index = ctx->current_level = l;
            for (SubjectRecord *T = lv->subjects; T; T = T->next) {
                int o = vt_re_first_usable(ctx, T);
                if (o < 0) continue;
                vt_load_cached_obs(ctx, o);
                if (!vt_re_zero_run(ctx, o) || !vt_re_level_g(ctx, l, o)) {
                    restore_modes(ctx);
                    return 1;
                }
                if (lv->g_singular) {
                    // Its difference Hessian leaves G out, so the joint log-determinant
                    // cannot be formed here: the joint search takes over.
                    restore_modes(ctx);
                    return 2;
                }
                std::memcpy(lv->g_inverse, lv->g_inv_factor, size_t(qq) * sizeof(double));
                num_packed_tri_gram(lv->g_inverse, q);
                lv->cur_subject = T;
                std::memcpy(T->joint->prev_mode, T->eb_mode, size_t(q) * sizeof(double));
                if (vt_eb_step(ctx) != 0) {
                    restore_modes(ctx);
                    return 1;
                }
                keep_results(ctx, lv, T);
                for (int j = 0; j < q; j++) d = std::fmax(d, std::fabs(T->eb_mode[j] - T->joint->prev_mode[j]));
            }
        }
        // With EBMGRADTERM$ the modes must be stationary, not merely have stopped moving: a
        // failed gradient test starts another iteration, within the same bound.
        const bool settled = ctx->ebmgradterm ? modes_stationary(ctx) : d <= ctx->ebmtol;
        vt_outri_trace(ctx);
        if (settled) break;
        if (iter >= kMaxIterations) {
            restore_modes(ctx);
            return 1;
        }
    }
    RandomLevel *top = outermost(ctx);
    for (SubjectRecord *S = top->subjects; S; S = S->next) {
        if (S->none_used) continue;
        top->cur_subject = S;
        int32_t mode = ctx->exec_mode;
        ctx->exec_mode = kProgramRunDerivatives;
        double r = vt_eb_joint_logdet(ctx);
        ctx->exec_mode = mode;
        if (num_is_missing(r) || !std::isfinite(r)) {
            restore_modes(ctx);
            return 1;
        }
        S->joint->joint_logdet = r;
    }
    return 0;
}
