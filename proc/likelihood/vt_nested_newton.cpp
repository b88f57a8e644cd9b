// The joint mode search of an outermost subject when a member's G is singular: Newton
// steps on the difference Hessian of the data term, with the step and the joint
// covariance formed from G itself by three sweeps, never from G^-1.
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

// Row-by-row Cholesky factor in place; pivots below SINGCHOL relative to the diagonal
// (saved in d first) are left out.
void factor_rows(ProcContext *ctx, double *C, int n, double *d) {
    for (int i = 0; i < n; i++) d[i] = C[num_packed_sym_index(i, i)];
    for (int i = 0; i < n; i++) num_chol_append_row(i, C, d[i] != 0.0 ? ctx->singchol * std::fabs(d[i]) : ctx->singchol);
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

}  // namespace

double vt_re_joint_sweep(ProcContext *ctx, int, int allow_ridge) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *A = S->joint->bordered, *step = S->joint->bordered + NP;
    const double *G = S->joint->joint_g;
    double *W1 = S->joint->dense_work, *W2 = W1 + size_t(N) * N, *W3 = W2 + size_t(N) * N;
    double *P1 = S->joint->packed_work, *P2 = P1 + NP, *P3 = P2 + NP;
    char *st = status_chars(ctx, S->joint->pivot_status, N);
    if (!st) return num_missing;
    double *work = S->joint->tri_product;
    double logdet = 0.0;
    // Pass 0: H^-, with one ridge when a pivot cannot be swept.
    if (allow_ridge) std::memcpy(S->joint->bordered_saved, A, size_t(NP) * sizeof(double));
    if (!vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, allow_ridge != 0, true, &logdet)) {
        std::memcpy(A, S->joint->bordered_saved, size_t(NP) * sizeof(double));
        double r = vt_eb_ridge(A, N, ctx->debug);
        if (!std::isfinite(r)) return num_missing;
        vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, false, true, &logdet);
    }
    std::memcpy(S->joint->swept_h, A, size_t(NP) * sizeof(double));
    for (int i = 0; i < NP; i++) A[i] += G[i];
    // Pass 1: X = (H^- + G)^-; W1 = I - G X, W2 = W1 G = (H + G^-1)^-1, the step
    // W1 (x - mu) + W2 g, and P1 = I - Lg' X Lg with its factor P3.
    vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, false, true, &logdet);
    std::memcpy(S->joint->swept_sum, A, size_t(NP) * sizeof(double));
    num_packed_product_full(G, S->joint->swept_sum, W1, N);
    num_dense_times_packed(W1, S->joint->swept_h, W3, N, N);
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) W1[size_t(i) * N + j] = (i == j ? 1.0 : 0.0) - W1[size_t(i) * N + j];
    num_dense_times_packed(W1, G, W2, N, N);
    const double *x = P->x, *g = P->gradient;
    for (int j = 0; j < N; j++) S->joint->sweep_vec[j] = x[j] - S->joint->joint_prior_mean[j];
    for (int i = 0; i < N; i++) {
        double s = 0.0;
        for (int j = 0; j < N; j++) s += W1[size_t(i) * N + j] * S->joint->sweep_vec[j] + W2[size_t(i) * N + j] * g[j];
        step[i] = s;
    }
    std::memcpy(P1, S->joint->swept_sum, size_t(NP) * sizeof(double));
    num_packed_tri_product(S->joint->joint_g_factor, P1, N, S->joint->tri_product);
    identity_minus(P1, N);
    std::memcpy(P3, P1, size_t(NP) * sizeof(double));
    factor_rows(ctx, P3, N, S->joint->sweep_diag);
    // Pass 2: log det P1; the packed part ends as W2.
    std::memcpy(A, P1, size_t(NP) * sizeof(double));
    vt_sweep_pivots(ctx, A, N, N, st, S->joint->sweep_diag, work, false, true, &logdet);
    std::memcpy(P2, A, size_t(NP) * sizeof(double));
    for (int i = 0; i < N; i++)
        for (int j = 0; j <= i; j++) A[num_packed_sym_index(i, j)] = W2[size_t(i) * N + j];
    return -logdet;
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
    factor_rows(ctx, M->joint->adj_factor, q, M->joint->block_diag);
    return logdet;
}

int vt_re_newton_search(ProcContext *ctx) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    int N = S->joint->n_joint, NP = N * (N + 1) / 2;
    double *x = P->x, *g = P->gradient;
    P->owner = ctx;
    vt_re_gather_start(ctx, S, x);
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
        vt_re_distribute(S, x);
        // Every row of the difference Hessian belongs to this iterate: a joint density
        // that cannot be evaluated here or at a differenced point fails the search rather
        // than leaving a row of an earlier iterate in the step.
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
        if (failed) {
            vt_re_distribute(S, x);
            return 1;
        }
        std::memcpy(g, S->joint->saved_grad, size_t(N) * sizeof(double));
        vt_re_distribute(S, x);
        off = 0;
        for (int m = 0; m < S->joint->n_members; m++) {
            SubjectRecord *M = S->joint->members[m];
            std::memcpy(M->joint->joint_grad, g + off, size_t(M->q) * sizeof(double));
            off += M->q;
        }
        const double *D = S->joint->fd_rows;
        for (int i = 0; i < N; i++)
            for (int j = 0; j <= i; j++)
                S->joint->joint_cov[num_packed_sym_index(i, j)] = 0.5 * (D[size_t(i) * N + j] + D[size_t(j) * N + i]);
        std::memcpy(S->joint->bordered, S->joint->joint_cov, size_t(NP) * sizeof(double));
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
                M->joint->hess_block[num_packed_sym_index(i, j)] = S->joint->joint_cov[num_packed_sym_index(off + i, off + j)];
        // Without its sweep the member's prior form would be another iterate's.
        if (M->g_singular && !std::isfinite(vt_re_member_sweep(ctx, M, 1))) return 1;
        off += q;
    }
    if (ctx->adaptive_scale) {
        std::memcpy(S->joint->joint_cov, S->joint->bordered, size_t(NP) * sizeof(double));
        std::memcpy(S->joint->joint_chol, S->joint->joint_cov, size_t(NP) * sizeof(double));
        factor_rows(ctx, S->joint->joint_chol, N, S->joint->sweep_diag);
    }
    return 0;
}
