// The joint mode search of an outermost subject when a member's G is singular: Newton
// steps on the Hessian of the data term (from the effect-derivative lanes, else differenced),
// with the step and the joint covariance formed from G's factor, never from G^-1; and the
// outer gradient of such a subject in the same form.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

constexpr double kStep = 6.055454452393344e-6;   // cube root of 2^-52

RandomLevel *outermost(ProcContext *ctx) { return ctx->levels[ctx->n_random - 1]; }

char *status_chars(ProcContext *ctx, char *&field, int order) {
    if (!field) field = static_cast<char *>(mod_alloc(ctx->eval_pool, size_t(order) + 1, kMemPassWork));
    return field;
}

void identity_minus(double *P, int n) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            P[num_packed_sym_index(i, j)] = (i == j ? 1.0 : 0.0) - P[num_packed_sym_index(i, j)];
}

// G = L L' of a member's own factor: the subject's covariance, not that of whichever
// subject of its level was set up last.
void member_g(const SubjectRecord *M, double *G, int q) {
    const double *L = M->g_factor;
    for (int i = 0; i < q; i++)
        for (int j = 0; j <= i; j++) {
            double s = 0.0;
            for (int k = 0; k <= j; k++) s += L[num_packed_sym_index(i, k)] * L[num_packed_sym_index(j, k)];
            G[num_packed_sym_index(i, j)] = s;
        }
}

// The data term's gradient (also in the members' joint_grad) and its Hessian (symmetric,
// packed into dense_cov) at x, each observation run once for the effects' derivatives;
// false when the joint density cannot be evaluated there.
bool data_hessian(ProcContext *ctx, SubjectRecord *S) {
    vt_re_distribute(S, S->joint->joint_problem->x);
    if (vt_re_joint_data(ctx, S) != 0) return false;
    vt_re_profile_expand(ctx, S, S->joint->joint_hess, S->joint->dense_cov);
    return true;
}

// The same where the program gives no effect-derivative lanes: the Hessian by forward
// differences of the gradient, symmetrised. Every row belongs to this iterate: a joint
// density that cannot be evaluated here or at a differenced point fails the search rather
// than leaving a row of an earlier iterate in the step.
bool difference_hessian(ProcContext *ctx, SubjectRecord *S) {
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    double *x = P->x, *g = P->gradient;
    vt_re_distribute(S, x);
    bool failed = re_joint_logdens(ctx) != 0;
    std::memcpy(S->joint->saved_grad, g, size_t(N) * sizeof(double));
    for (int p = 0; p < N && !failed; p++) {
        double keep = x[p];
        x[p] = keep + kStep;
        vt_re_distribute(S, x);
        failed = re_joint_logdens(ctx) != 0;
        x[p] = keep;
        for (int j = 0; j < N && !failed; j++) S->joint->fd_rows[size_t(p) * N + j] = (g[j] - S->joint->saved_grad[j]) / kStep;
    }
    vt_re_distribute(S, x);
    if (failed) return false;
    std::memcpy(g, S->joint->saved_grad, size_t(N) * sizeof(double));
    int off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        std::memcpy(M->joint->joint_grad, g + off, size_t(M->q) * sizeof(double));
        off += M->q;
    }
    const double *D = S->joint->fd_rows;
    for (int i = 0; i < N; i++)
        for (int j = 0; j <= i; j++)
            S->joint->dense_cov[num_packed_sym_index(i, j)] = 0.5 * (D[size_t(i) * N + j] + D[size_t(j) * N + i]);
    return true;
}

}  // namespace

void vt_re_factor_rows(const ProcContext *ctx, double *C, int n, double *d) {
    for (int i = 0; i < n; i++) d[i] = C[num_packed_sym_index(i, i)];
    for (int i = 0; i < n; i++) num_chol_append_row(i, C, d[i] != 0.0 ? ctx->singchol * std::fabs(d[i]) : ctx->singchol);
}

double vt_re_joint_sweep(ProcContext *ctx, int, int allow_ridge) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *A = S->joint->bordered, *step = S->joint->bordered + NP;
    const double *Lg = S->joint->joint_g_factor;
    double *H = S->joint->swept_h, *work = S->joint->tri_product;
    char *st = status_chars(ctx, S->joint->pivot_status, N);
    if (!st) return num_missing;
    // M = I + Lg' H Lg, with G = Lg Lg': (H + G^-1)^-1 = Lg M^-1 Lg' and det M = det(I + G H),
    // so neither G^-1 nor H^-1 is formed. M is positive definite wherever H is semidefinite,
    // whatever the rank of G or H: the data Hessian of effects that enter the model only
    // through their sum (an intercept per school and per class) is singular at every point.
    std::memcpy(H, A, size_t(NP) * sizeof(double));
    auto form = [&]() {
        std::memcpy(A, H, size_t(NP) * sizeof(double));
        num_packed_tri_product(Lg, A, N, work);
        for (int i = 0; i < N; i++) A[num_packed_sym_index(i, i)] += 1.0;
    };
    form();
    double logdet = 0.0;
    // One ridge of H when a pivot of M cannot be swept.
    if (!vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, allow_ridge != 0, true, &logdet)) {
        double r = vt_eb_ridge(H, N, ctx->debug);
        if (!std::isfinite(r)) return num_missing;
        form();
        vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, false, true, &logdet);
    }
    // The packed part becomes W = Lg M^-1 Lg' = (H + G^-1)^-1; the Newton step of
    // -l(x) + (x - mu)' G^-1 (x - mu) / 2 is W (g + G^-1 (x - mu)) = d - W (H d - g) with
    // d = x - mu, as W G^-1 = I - W H.
    num_packed_congruence(Lg, A, N, work);
    const double *x = P->x, *g = P->gradient;
    double *d = S->joint->sweep_vec, *r = S->joint->dense_work;
    for (int j = 0; j < N; j++) d[j] = x[j] - S->joint->joint_prior_mean[j];
    num_packed_matvec_strided(d, H, r, 1, N);
    for (int j = 0; j < N; j++) r[j] -= g[j];
    num_packed_matvec_strided(r, A, step, 1, N);
    for (int j = 0; j < N; j++) step[j] = d[j] - step[j];
    // log det (H + G^-1)^-1 - log det G = -log det M.
    return logdet;
}

double vt_re_member_sweep(ProcContext *ctx, SubjectRecord *M, int allow_ridge) {
    int q = M->q, qq = q * (q + 1) / 2;
    double *B = M->joint->hess_block;
    char *st = status_chars(ctx, M->joint->block_pivots, q);
    if (!st) return num_missing;
    double logdet = 0.0;
    if (allow_ridge) std::memcpy(M->joint->hess_block_saved, B, size_t(qq) * sizeof(double));
    if (!vt_sweep_pivots(ctx, B, q, q, st, M->joint->block_diag, M->joint->block_work, allow_ridge != 0, true, &logdet)) {
        std::memcpy(B, M->joint->hess_block_saved, size_t(qq) * sizeof(double));
        double r = vt_eb_ridge(B, q, ctx->debug);
        if (!std::isfinite(r)) return num_missing;
        vt_sweep_pivots(ctx, B, q, q, st, M->joint->block_diag, M->joint->block_work, false, true, &logdet);
    }
    std::memcpy(M->joint->block_swept, B, size_t(qq) * sizeof(double));
    // What the joint sweep adds at this point: the member's G.
    member_g(M, M->joint->block_addend, q);
    for (int i = 0; i < qq; i++) B[i] += M->joint->block_addend[i];
    vt_sweep_pivots(ctx, B, q, q, st, M->joint->block_diag, M->joint->block_work, false, true, &logdet);
    double *Aj = M->joint->adj_work;
    std::memcpy(Aj, B, size_t(qq) * sizeof(double));
    num_packed_tri_product(M->g_factor, Aj, q, M->joint->square_work);
    identity_minus(Aj, q);
    std::memcpy(M->joint->adj_factor, Aj, size_t(qq) * sizeof(double));
    vt_re_factor_rows(ctx, M->joint->adj_factor, q, M->joint->block_diag);
    return logdet;
}

namespace {

// The search itself, on the dense work vt_re_newton_search took.
int newton_search(ProcContext *ctx, SubjectRecord *S) {
    NlpProblem *P = S->joint->joint_problem;
    int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *x = P->x, *g = P->gradient;
    std::memset(S->joint->joint_g, 0, size_t(NP) * sizeof(double));
    std::memset(S->joint->joint_g_factor, 0, size_t(NP) * sizeof(double));
    int off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        int q = M->q;
        double *G = M->joint->block_addend;   // the member's own G, placed at its offset below
        member_g(M, G, q);
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) {
                S->joint->joint_g[num_packed_sym_index(off + i, off + j)] = G[num_packed_sym_index(i, j)];
                S->joint->joint_g_factor[num_packed_sym_index(off + i, off + j)] = M->g_factor[num_packed_sym_index(i, j)];
            }
        off += q;
    }
    bool converged = false;
    for (int iter = 0; iter < ctx->ebsteps && !converged; iter++) {
        if (!(ctx->joint_lanes ? data_hessian(ctx, S) : difference_hessian(ctx, S))) return 1;
        std::memcpy(S->joint->bordered, S->joint->dense_cov, size_t(NP) * sizeof(double));
        std::memcpy(S->joint->bordered + NP, g, size_t(N) * sizeof(double));
        double v = vt_re_joint_sweep(ctx, 1, 1);
        if (!std::isfinite(v)) return 1;
        S->joint->joint_logdet = v;
        const double *d = S->joint->bordered + NP;
        double big = 0.0;
        for (int i = 0; i < N; i++) big = std::fmax(big, std::fabs(d[i]));
        std::memcpy(g, d, size_t(N) * sizeof(double));
        if (big < ctx->ebtol)
            converged = true;
        else
            num_axpy_to(x, x, d, N, -1.0);
    }
    if (!converged) return 1;
    off = 0;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        int q = M->q;
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++)
                M->joint->hess_block[num_packed_sym_index(i, j)] = S->joint->dense_cov[num_packed_sym_index(off + i, off + j)];
        // Without its sweep the member's prior form would be another iterate's.
        if (M->g_singular && !std::isfinite(vt_re_member_sweep(ctx, M, 1))) return 1;
        off += q;
    }
    if (ctx->adaptive_scale) std::memcpy(S->joint->dense_cov, S->joint->bordered, size_t(NP) * sizeof(double));
    return 0;
}

}  // namespace

int vt_re_newton_search(ProcContext *ctx) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *x = P->x;
    P->owner = ctx;
    vt_re_gather_start(ctx, S, x);
    // Dense work: G and its factor by members, the swept H, the bordered matrix, the
    // congruence's work, a vector and, differencing the gradient, the difference rows.
    const double n = N, np = NP;
    const bool rows = !ctx->joint_lanes;
    if (!vt_re_dense_cov_take(ctx, S)) return 1;
    double *block = vt_re_dense_take(ctx, S, 4 * np + n + 1 + n * n + n + (rows ? n * n : 0.0));
    if (!block) return 1;
    S->joint->dense_block = block;
    S->joint->joint_g = block;
    S->joint->joint_g_factor = block + NP;
    S->joint->swept_h = block + 2 * size_t(NP);
    S->joint->bordered = block + 3 * size_t(NP);
    S->joint->tri_product = S->joint->bordered + NP + N + 1;
    S->joint->dense_work = S->joint->tri_product + size_t(N) * N;
    S->joint->fd_rows = rows ? S->joint->dense_work + N : nullptr;
    const int r = newton_search(ctx, S);
    S->joint->joint_g = S->joint->joint_g_factor = S->joint->swept_h = S->joint->bordered = nullptr;
    S->joint->tri_product = S->joint->dense_work = S->joint->fd_rows = nullptr;
    vt_re_dense_give(&S->joint->dense_block);
    // The pattern's entries of what the search leaves: the covariance (H + G^-1)^-1 with
    // scaling, else the data Hessian.
    if (r == 0) {
        vt_re_profile_gather(ctx, S, S->joint->dense_cov, S->joint->cov_profile);
        if (ctx->adaptive_scale) vt_re_cov_factor(ctx, S);
    }
    return r;
}

// The outer gradient's end for a subject that took the search above, in the form that
// needs no G^-1: with W = (H + G^-1)^-1 = Lg M^-1 Lg' (dense_cov after the scaled search),
// H the data Hessian and g the data gradient at the modes (joint_hess and the members'
// joint_grad), the Laplace form is -l(b^) + g' G g / 2 + log det(I + G H) / 2, whose
// derivative by a parameter t is
//   -dl/dt - g' dG g / 2 + tr(dG (H - H W H)) / 2 + tr(W dH/dt) / 2 + tr(W dH/db_c) db^_c/dt / 2,
//   db^/dt = W x_t - (I - W H) dG g,
// x_t the mixed derivatives d2l/db dt, dG block-diagonal by the members. The sums over the
// observations are vt_re_outer_observation's, with W in place of H^-1. Dense work: H
// packed, H W, H - H W H packed and a vector; false when it cannot be taken.
bool vt_re_outer_end_singular(ProcContext *ctx, SubjectRecord *S, double r, double *grad) {
    const int n = ctx->n_params, N = S->joint->n_joint, NP = N * (N + 1) / 2;
    const double *dl = S->joint->outer_sums, *tr_t = dl + n, *tr_b = tr_t + n, *X = S->joint->cross_deriv;
    const double *W = S->joint->dense_cov;
    double *block = vt_re_dense_take(ctx, S, 2.0 * NP + double(N) * N + N);
    if (!block) return false;
    S->joint->dense_block = block;
    double *H = block, *HW = block + NP, *Q = HW + size_t(N) * N, *z = Q + NP;
    double *g = S->joint->saved_grad, *s = S->joint->sweep_vec;
    vt_re_profile_expand(ctx, S, S->joint->joint_hess, H);
    for (int m = 0, off = 0; m < S->joint->n_members; off += S->joint->members[m]->q, m++)
        std::memcpy(g + off, S->joint->members[m]->joint->joint_grad, size_t(S->joint->members[m]->q) * sizeof(double));
    // s = W tr_b, z = tr_b - H s, Q = H - H W H.
    num_packed_matvec_strided(tr_b, W, s, 1, N);
    num_packed_matvec_strided(s, H, z, 1, N);
    for (int i = 0; i < N; i++) z[i] = tr_b[i] - z[i];
    num_packed_product_full(H, W, HW, N);
    for (int i = 0; i < N; i++)
        for (int j = 0; j <= i; j++) {
            double t = 0.0;
            for (int k = 0; k < N; k++) t += HW[size_t(i) * N + k] * H[num_packed_sym_index(k, j)];
            Q[num_packed_sym_index(i, j)] = H[num_packed_sym_index(i, j)] - t;
        }
    for (int i = 0; i < n; i++) {
        double d = -dl[i] - 0.5 * tr_t[i] - 0.5 * num_dot_same_stride(s, X + size_t(i) * N, N, 1);
        for (int m = 0, off = 0; m < S->joint->n_members; m++) {
            SubjectRecord *M = S->joint->members[m];
            RandomLevel *lv = ctx->levels[M->level_index];
            const int q = M->q, qq = q * (q + 1) / 2;
            const double *dG = M->dg + size_t(i) * qq;
            double *u = lv->diag_work, *K = M->joint->adj_work;
            for (int a = 0; a < q; a++)
                for (int b = 0; b <= a; b++) K[num_packed_sym_index(a, b)] = Q[num_packed_sym_index(off + a, off + b)];
            num_packed_matvec_strided(g + off, dG, u, 1, q);
            for (int a = 0; a < q; a++) d += 0.5 * (z[off + a] - g[off + a]) * u[a];
            d += 0.5 * num_packed_trace_product(dG, K, q);
            off += q;
        }
        grad[i] += r * d;
    }
    vt_re_dense_give(&S->joint->dense_block);
    return true;
}
