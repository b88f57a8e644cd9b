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

// The data term's gradient (also in the members' joint_grad) and its Hessian (in nested
// storage, joint_hess) at x, each observation run once for the effects' derivatives;
// false when the joint density cannot be evaluated there.
bool data_hessian(ProcContext *ctx, SubjectRecord *S) {
    vt_re_distribute(S, S->joint->joint_problem->x);
    return vt_re_joint_data(ctx, S) == 0;
}

// The same where the program gives no effect-derivative lanes: the Hessian by forward
// differences of the gradient, symmetrised in dense_cov. Every row belongs to this iterate: a joint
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
    // The nesting's entries: the others are differences of zeros.
    vt_re_profile_gather(ctx, S, S->joint->dense_cov, S->joint->joint_hess);
    return true;
}

}  // namespace

void vt_re_factor_rows(const ProcContext *ctx, double *C, int n, double *d) {
    for (int i = 0; i < n; i++) d[i] = C[num_packed_sym_index(i, i)];
    for (int i = 0; i < n; i++) num_chol_append_row(i, C, d[i] != 0.0 ? ctx->singchol * std::fabs(d[i]) : ctx->singchol);
}

double vt_re_joint_sweep(ProcContext *ctx, int allow_ridge) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    double *Mf = S->joint->sing_factor, *floor = S->joint->sweep_diag;
    const double *H = S->joint->joint_hess;
    // M = I + Lg' H Lg, with G = Lg Lg' block-diagonal by the members: (H + G^-1)^-1 =
    // Lg M^-1 Lg' and det M = det(I + G H), so neither G^-1 nor H^-1 is formed. M is positive
    // definite wherever H is semidefinite, whatever the rank of G or H: the data Hessian of
    // effects that enter the model only through their sum (an intercept per school and per
    // class) is singular at every point. M keeps H's nesting, so its factor in nested storage
    // costs what H's does: linear in the members.
    auto form = [&](const double *from) {
        vt_re_factor_congruence(ctx, S, from, Mf, true);
        for (int m = 0; m < S->joint->n_members; m++) {
            const SubjectRecord *M = S->joint->members[m];
            for (int i = 0; i < M->q; i++) Mf[M->joint->profile_base + num_packed_index(i, i)] += 1.0;
        }
    };
    // A pivot below SINGSWEEP relative to its diagonal cannot be taken.
    auto factor = [&](double *logdet) {
        for (int m = 0, p = 0; m < S->joint->n_members; p += S->joint->members[m]->q, m++) {
            const SubjectRecord *M = S->joint->members[m];
            for (int i = 0; i < M->q; i++) {
                const double d = std::fabs(Mf[M->joint->profile_base + num_packed_index(i, i)]);
                floor[p + i] = d > kSweepScaleFloor ? ctx->singsweep * d : ctx->singsweep;
            }
        }
        return vt_re_profile_factor(ctx, S, Mf, floor, logdet);
    };
    form(H);
    double logdet = 0.0;
    void *ridged = nullptr;
    // One ridge of H when M cannot be factored: H's smallest shift on the ridge's ladder.
    if (!factor(&logdet)) {
        const double Z = double(S->joint->profile_size), NP = 0.5 * N * (N + 1.0);
        if (!allow_ridge || !(ridged = vt_re_dense_take(ctx, S, NP + Z))) return num_missing;
        double *D = static_cast<double *>(ridged), *R = D + size_t(NP);
        vt_re_profile_expand(ctx, S, H, D);
        const double r = vt_eb_ridge(D, N, ctx->debug);
        std::memcpy(R, H, size_t(Z) * sizeof(double));
        for (int m = 0; m < S->joint->n_members; m++) {
            const SubjectRecord *M = S->joint->members[m];
            for (int i = 0; i < M->q; i++) R[M->joint->profile_base + num_packed_index(i, i)] += r;
        }
        H = R;
        if (std::isfinite(r)) form(H);
        if (!std::isfinite(r) || !factor(&logdet)) {
            vt_re_dense_give(&ridged);
            return num_missing;
        }
    }
    // The Newton step of -l(x) + (x - mu)' G^-1 (x - mu) / 2 is W (g + G^-1 (x - mu)) =
    // d - W (H d - g) with W = (H + G^-1)^-1 and d = x - mu, as W G^-1 = I - W H.
    const double *x = P->x, *g = P->gradient;
    double *d = S->joint->sweep_vec, *step = S->joint->work_vec;
    for (int j = 0; j < N; j++) d[j] = x[j] - S->joint->joint_prior_mean[j];
    vt_re_profile_matvec(ctx, S, H, d, step);
    for (int j = 0; j < N; j++) step[j] -= g[j];
    vt_re_factor_solve(ctx, S, Mf, step);
    for (int j = 0; j < N; j++) step[j] = d[j] - step[j];
    vt_re_dense_give(&ridged);
    // log det (H + G^-1)^-1 - log det G = -log det M.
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
    vt_re_factor_rows(ctx, M->joint->adj_factor, q, M->joint->block_diag);
    return logdet;
}

namespace {

// The step below which effect a of member M is at its mode: EBTOL on the effect's own
// scale, the larger of its prior spread (the root of G's diagonal, which bounds the
// posterior's) and its size and its prior mean's (whose rounding the step carries), and
// at least EBTOL itself. In large units an effect's mode is not known to within EBTOL
// absolute: a step that small was never reached, and every search at a singular G failed.
double step_bound(const ProcContext *ctx, const SubjectRecord *M, int a, double x, double mean) {
    const double *L = M->g_factor;
    double g = 0.0;
    for (int k = 0; k <= a; k++) g += L[num_packed_sym_index(a, k)] * L[num_packed_sym_index(a, k)];
    return ctx->ebtol * std::fmax(std::fmax(1.0, std::sqrt(g)), std::fmax(std::fabs(x), std::fabs(mean)));
}

// The search itself: the data Hessian in joint_hess (differenced into the dense work that
// vt_re_newton_search took where the program gives no effect lanes), M's factor in
// sing_factor.
int newton_search(ProcContext *ctx, SubjectRecord *S) {
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    double *x = P->x, *g = P->gradient;
    bool converged = false;
    for (int iter = 0; iter < ctx->ebsteps && !converged; iter++) {
        if (!(ctx->joint_lanes ? data_hessian(ctx, S) : difference_hessian(ctx, S))) return 1;
        double v = vt_re_joint_sweep(ctx, 1);
        if (!std::isfinite(v)) return 1;
        S->joint->joint_logdet = v;
        const double *d = S->joint->work_vec;
        converged = true;
        for (int m = 0, off = 0; m < S->joint->n_members; off += S->joint->members[m]->q, m++) {
            const SubjectRecord *M = S->joint->members[m];
            for (int a = 0; a < M->q; a++) {
                const int i = off + a;
                if (!(std::fabs(d[i]) < step_bound(ctx, M, a, x[i], S->joint->joint_prior_mean[i]))) converged = false;
            }
        }
        std::memcpy(g, d, size_t(N) * sizeof(double));
        if (!converged) num_axpy_to(x, x, d, N, -1.0);
    }
    if (!converged) return 1;
    for (int m = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        std::memcpy(M->joint->hess_block, S->joint->joint_hess + M->joint->profile_base, size_t(M->q) * (M->q + 1) / 2 * sizeof(double));
        // Without its sweep the member's prior form would be another iterate's.
        if (M->g_singular && !std::isfinite(vt_re_member_sweep(ctx, M, 1))) return 1;
    }
    return 0;
}

}  // namespace

int vt_re_newton_search(ProcContext *ctx) {
    SubjectRecord *S = outermost(ctx)->cur_subject;
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    P->owner = ctx;
    vt_re_gather_start(ctx, S, P->x);
    vt_re_dense_cov_drop(S);
    // Differencing the gradient, its dense rows and the packed Hessian they give.
    if (!ctx->joint_lanes) {
        if (!vt_re_dense_cov_take(ctx, S)) return 1;
        double *block = vt_re_dense_take(ctx, S, double(N) * N);
        if (!block) return 1;
        S->joint->dense_block = block;
        S->joint->fd_rows = block;
    }
    const int r = newton_search(ctx, S);
    S->joint->fd_rows = nullptr;
    vt_re_dense_give(&S->joint->dense_block);
    if (r != 0) return r;
    // The pattern's entries of what the search leaves: with scaling the covariance
    // (H + G^-1)^-1 = Lg M^-1 Lg' and its factor, else the data Hessian, whole as well for
    // the predictions.
    if (ctx->adaptive_scale) {
        double *work = S->joint->sweep_vec;
        std::memset(work, 0, size_t(N) * sizeof(double));
        vt_re_profile_inverse(ctx, S, S->joint->sing_factor, S->joint->chol_profile, work);
        vt_re_factor_congruence(ctx, S, S->joint->chol_profile, S->joint->cov_profile, false);
        vt_re_dense_cov_drop(S);
        vt_re_cov_factor(ctx, S);
        return 0;
    }
    std::memcpy(S->joint->cov_profile, S->joint->joint_hess, size_t(S->joint->profile_size) * sizeof(double));
    if (!vt_re_dense_cov_take(ctx, S)) return 1;
    vt_re_profile_expand(ctx, S, S->joint->joint_hess, S->joint->dense_cov);
    return 0;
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
    const int n = ctx->n_params, N = S->joint->n_joint;
    const double *dl = S->joint->outer_sums, *tr_t = dl + n, *tr_b = tr_t + n, *X = S->joint->cross_deriv;
    const double *H = S->joint->joint_hess;
    double *g = S->joint->saved_grad, *s = S->joint->sweep_vec, *z = S->joint->work_vec;
    // The members' own blocks of H - H W H into their adj_work.
    if (!vt_re_singular_blocks(ctx, S, H, S->joint->sing_factor)) return false;
    for (int m = 0, off = 0; m < S->joint->n_members; off += S->joint->members[m]->q, m++)
        std::memcpy(g + off, S->joint->members[m]->joint->joint_grad, size_t(S->joint->members[m]->q) * sizeof(double));
    // s = W tr_b, z = tr_b - H s.
    std::memcpy(s, tr_b, size_t(N) * sizeof(double));
    vt_re_factor_solve(ctx, S, S->joint->sing_factor, s);
    vt_re_profile_matvec(ctx, S, H, s, z);
    for (int i = 0; i < N; i++) z[i] = tr_b[i] - z[i];
    for (int i = 0; i < n; i++) {
        double d = -dl[i] - 0.5 * tr_t[i] - 0.5 * num_dot_same_stride(s, X + size_t(i) * N, N, 1);
        for (int m = 0, off = 0; m < S->joint->n_members; m++) {
            SubjectRecord *M = S->joint->members[m];
            RandomLevel *lv = ctx->levels[M->level_index];
            const int q = M->q, qq = q * (q + 1) / 2;
            const double *dG = M->dg + size_t(i) * qq;
            double *u = lv->diag_work;
            num_packed_matvec_strided(g + off, dG, u, 1, q);
            for (int a = 0; a < q; a++) d += 0.5 * (z[off + a] - g[off + a]) * u[a];
            d += 0.5 * num_packed_trace_product(dG, M->joint->adj_work, q);
            off += q;
        }
        grad[i] += r * d;
    }
    return true;
}
