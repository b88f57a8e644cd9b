// The analytic gradient of the nested objective on an adaptive grid of several points per
// effect. Per outermost subject with joint effects b, joint mode m, H the Hessian of its
// joint negative log density at m and L the Cholesky factor of C = H^-1, the points are
// b = m + c L z and the subject's share of the objective is
//   -log sum over the grid of exp f(z) + sum of log det G / 2 - log det C / 2 + constant,
// f(z) the log-likelihood of the subject's observations at b(z), the members' log priors
// and the points' weight terms. Its derivative by a parameter t is
//   -E[df/dt] + tr(G^-1 dG/dt) / 2 - tr(C^-1 dC/dt) / 2,
// E the expectation under the normalised point weights: each inner subject's expectation
// given its enclosing point, folded outwards as the values are. A point's effects move by
//   db/dt = dm/dt + c dL/dt z = dm/dt + M_t (b - m),  M_t = dL/dt L^-1,
//   dm/dt = C X_t, X_t = d2l/db dt + G^-1 dG/dt G^-1 (m - mu) (as in the Laplace form),
//   dL/dt = L Psi_t, Psi_t the lower half (diagonal halved) of L^-1 dC/dt L^-T = -L' dH/dt L,
//   dH/dt = -d3l/db db dt - sum over c of d3l/db db db_c dm_c/dt - G^-1 dG/dt G^-1.
// M_t, like L, couples a member's effects with its own and its ancestors' alone, which are
// the ones an observation's row of the joint maps holds. One run of each observation at the
// modes with every derivative gives X and dH; the grid's runs need first derivatives only.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

inline double &at(double *A, int i, int j) { return A[num_packed_sym_index(i, j)]; }
inline double at(const double *A, int i, int j) { return A[num_packed_sym_index(i, j)]; }

// The parts of a subject's grid_moves: dm/dt (n rows of m), M_t (n packed m x m lower),
// the joint log-determinant's share of the derivative (n), then the third derivatives by
// three effects of the subject's runs at the modes, in run and lane order.
struct Moves {
    double *dm, *M, *dconst, *third;
};

Moves moves_of(const ProcContext *ctx, const SubjectRecord *S) {
    const size_t n = size_t(ctx->n_params), N = size_t(S->joint->n_joint), PN = N * (N + 1) / 2;
    Moves v;
    v.dm = S->joint->grid_moves;
    v.M = v.dm + n * N;
    v.dconst = v.M + n * PN;
    v.third = v.dconst + n;
    return v;
}

// Each level's first column in an observation's row of the joint maps, outermost first.
void columns(const ProcContext *ctx, int *col) {
    for (int l = ctx->n_random - 1, c = 0; l >= 0; c += ctx->levels[l]->n_effects, l--) col[l] = c;
}

// R = A B for packed lower-triangular A and B of order N (R packed lower, not A or B).
void lower_product(const double *A, const double *B, double *R, int N) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j <= i; j++) {
            double s = 0.0;
            for (int k = j; k <= i; k++) s += at(A, i, k) * at(B, k, j);
            at(R, i, j) = s;
        }
}

// The inverse of a packed lower-triangular L with a positive diagonal, by columns.
void lower_inverse(const double *L, double *R, int N) {
    for (int j = 0; j < N; j++) {
        at(R, j, j) = 1.0 / at(L, j, j);
        for (int i = j + 1; i < N; i++) {
            double s = 0.0;
            for (int k = j; k < i; k++) s += at(L, i, k) * at(R, k, j);
            at(R, i, j) = -s / at(L, i, i);
        }
    }
}

}  // namespace

size_t vt_nested_grid_size(const ProcContext *ctx, const SubjectRecord *S, int third_by_effects) {
    const size_t n = size_t(ctx->n_params), N = size_t(S->joint->n_joint);
    return n * N + n * N * (N + 1) / 2 + n + size_t(S->n_obs) * size_t(third_by_effects);
}

bool vt_nested_grid_usable(const ProcContext *ctx) {
    if (ctx->n_random < 2 || !ctx->outer_lanes || ctx->keeps_program_state) return false;
    for (int l = 0; l < ctx->n_random; l++)
        if (!ctx->levels[l]->point_arrays) return false;
    return true;
}

void vt_nested_grid_end(SubjectRecord *S) {
    S->joint->grid_moves = S->joint->packed_work = S->joint->dense_work = nullptr;
    vt_re_dense_give(&S->joint->grid_block);
}

namespace {

// The grid's work of S, dense (the movement is a dense product with the inverse of the
// covariance's factor, and the factor's entries off the pattern, which the whole
// factorisation leaves at rounding's size, enter its bits): the grid's movement, the whole
// covariance and its factor, three packed matrices and the congruence's work. For S's
// share of one pass; false when it cannot be taken.
bool grid_work(ProcContext *ctx, SubjectRecord *S, double **C, double **Lc) {
    const size_t n = size_t(ctx->n_params), N = size_t(S->joint->n_joint), PN = N * (N + 1) / 2;
    int by_effects = 0;
    const int32_t *third = ctx->outer_lanes + 3 * ctx->n_outer_mixed;
    for (int k = 0; k < ctx->n_outer_third; k++) by_effects += third[4 * k + 3] >= ctx->n_params;
    const size_t moves = vt_nested_grid_size(ctx, S, by_effects);
    vt_nested_grid_end(S);
    double *block = vt_re_dense_take(ctx, S, double(moves) + 5.0 * double(PN) + double(N) * double(N));
    if (!block) return false;
    S->joint->grid_block = block;
    S->joint->grid_moves = block;
    *C = block + moves;
    *Lc = *C + PN;
    S->joint->packed_work = *Lc + PN;
    S->joint->dense_work = S->joint->packed_work + 3 * PN;
    (void)n;
    return true;
}

}  // namespace

bool vt_nested_grid_begin(ProcContext *ctx, SubjectRecord *S) {
    const int n = ctx->n_params, N = S->joint->n_joint, PN = N * (N + 1) / 2, T = ctx->joint_size, L = ctx->n_random;
    double *C = nullptr, *Lc = nullptr;
    if (!grid_work(ctx, S, &C, &Lc)) return false;
    const Moves mv = moves_of(ctx, S);
    double *X = S->joint->cross_deriv, *dH = mv.M;
    std::memset(X, 0, size_t(n) * N * sizeof(double));
    std::memset(dH, 0, size_t(n) * PN * sizeof(double));
    // The cells' sums of every level start from zero (a failed pass may have left some).
    for (int l = 0; l < L; l++) {
        const RandomLevel *lv = ctx->levels[l];
        for (int i = 0; i < n; i++)
            if (!vt_zero_points(ctx, lv->point_arrays[i], size_t(lv->grid_size))) {
                vt_nested_grid_end(S);
                return false;
            }
    }
    const int32_t mode = ctx->exec_mode, variant = ctx->exec_variant;
    ctx->exec_mode = kProgramRunDerivatives;
    ctx->exec_variant = 0;
    const double *const *s2 = ctx->joint_d2->results.value_slots, *const *s3 = ctx->joint_d3->results.value_slots;
    const int32_t *third = ctx->outer_lanes + 3 * ctx->n_outer_mixed;
    double *kept = mv.third;
    bool ok = true;
    for (int r = 0; r < S->n_obs && ok; r++) {
        const int o = S->obs[r] - 1;
        if (ctx->obs_excluded[o]) continue;
        vt_load_cached_obs(ctx, o);
        for (int l = 0; l < L; l++) {
            RandomLevel *lv = ctx->levels[l];
            std::memcpy(lv->effects, lv->obs_subject[o]->eb_mode, size_t(lv->n_effects) * sizeof(double));
        }
        vt_run_program(ctx);
        if (ctx->run_failed) {
            vt_run_failed(ctx, o);
            vt_re_fail_message(ctx, kVtMsgProgramFailedIter, o);
            ok = false;
            break;
        }
        const int32_t *map = ctx->joint_maps + size_t(o) * T;
        const int32_t *lane = ctx->outer_lanes;
        for (int k = 0; k < ctx->n_outer_mixed; k++, lane += 3) {
            const double y = *s2[lane[0]];
            if (std::isfinite(y)) X[size_t(lane[2]) * N + map[lane[1]]] += y;
        }
        lane = third;
        for (int k = 0; k < ctx->n_outer_third; k++, lane += 4) {
            double y = *s3[lane[0]];
            if (!std::isfinite(y)) y = 0.0;
            if (lane[3] >= n)
                *kept++ = y;
            else if (lane[1] >= lane[2])   // the symmetric entry gives the rest
                at(dH + size_t(lane[3]) * PN, map[lane[1]], map[lane[2]]) -= y;
        }
    }
    ctx->exec_mode = mode;
    ctx->exec_variant = variant;
    if (!ok) {
        vt_nested_grid_end(S);
        return false;
    }
    // The members' priors: X gains G^-1 dG G^-1 (m - mu) = F' A w and dH gains -F' A F,
    // with F' F = G^-1, A = F dG F', w = F (m - mu).
    for (int m = 0, off = 0; m < S->joint->n_members; off += S->joint->members[m]->q, m++) {
        SubjectRecord *M = S->joint->members[m];
        RandomLevel *lv = ctx->levels[M->level_index];
        const int q = M->q, qq = q * (q + 1) / 2;
        const double *F = M->g_inv_factor;
        double *w = lv->q_work, *v = lv->diag_work, *K = M->joint->adj_work, *work = K + qq;
        for (int j = 0; j < q; j++) v[j] = M->eb_mode[j] - M->joint->prior_mean[j];
        num_packed_tri_times_dense(F, v, w, q, 1);
        for (int i = 0; i < n; i++) {
            const double *A = M->dg_sandwich + size_t(i) * qq;
            num_packed_matvec_strided(w, A, v, 1, q);
            num_dense_times_packed_tri(v, F, work, 1, q);
            for (int j = 0; j < q; j++) X[size_t(i) * N + off + j] += work[j];
            std::memcpy(K, A, size_t(qq) * sizeof(double));
            num_packed_tri_product(F, K, q, work);
            double *D = dH + size_t(i) * PN;
            for (int a = 0; a < q; a++)
                for (int b = 0; b <= a; b++) at(D, off + a, off + b) -= at(K, a, b);
        }
    }
    // The whole covariance, and its factor as the search's row-by-row factorisation makes it.
    vt_re_cov_dense(ctx, S, C, S->joint->work_vec);
    std::memcpy(Lc, C, size_t(PN) * sizeof(double));
    vt_re_factor_rows(ctx, Lc, N, S->joint->sweep_diag);
    for (int i = 0; i < n; i++) num_packed_matvec_strided(X + size_t(i) * N, C, mv.dm + size_t(i) * N, 1, N);
    // The modes' movement through the third derivatives by three effects.
    kept = mv.third;
    for (int r = 0; r < S->n_obs; r++) {
        const int o = S->obs[r] - 1;
        if (ctx->obs_excluded[o]) continue;
        const int32_t *map = ctx->joint_maps + size_t(o) * T;
        const int32_t *lane = third;
        for (int k = 0; k < ctx->n_outer_third; k++, lane += 4) {
            if (lane[3] < n) continue;
            const double y = *kept++;
            if (y == 0.0 || lane[1] < lane[2]) continue;
            const int a = map[lane[1]], b = map[lane[2]], c = map[lane[3] - n];
            for (int i = 0; i < n; i++) at(dH + size_t(i) * PN, a, b) -= y * mv.dm[size_t(i) * N + c];
        }
    }
    // Per parameter: Phi = -L' dH L, the log-determinant's share -tr(Phi) / 2, and
    // M = L Psi L^-1 in place of dH.
    double *Li = S->joint->packed_work, *Phi = Li + PN, *LP = Phi + PN, *work = S->joint->dense_work;
    lower_inverse(Lc, Li, N);
    for (int i = 0; i < n; i++) {
        double *D = dH + size_t(i) * PN;
        std::memcpy(Phi, D, size_t(PN) * sizeof(double));
        num_packed_tri_product(Lc, Phi, N, work);
        double tr = 0.0;
        for (int a = 0; a < N; a++) {
            for (int b = 0; b < a; b++) at(Phi, a, b) = -at(Phi, a, b);
            at(Phi, a, a) *= -0.5;
            tr += at(Phi, a, a);
        }
        mv.dconst[i] = -tr;   // -tr(Phi) / 2 with the diagonal already halved
        lower_product(Lc, Phi, LP, N);
        lower_product(LP, Li, D, N);
    }
    return true;
}

void vt_nested_grid_point(ProcContext *ctx, int o, int k, const bool *last) {
    const int n = ctx->n_params, T = ctx->joint_size, L = ctx->n_random;
    const SubjectRecord *S = ctx->levels[L - 1]->obs_subject[o];
    const int N = S->joint->n_joint, PN = N * (N + 1) / 2;
    const Moves mv = moves_of(ctx, S);
    const int32_t *map = ctx->joint_maps + size_t(o) * T;
    int col[16];
    columns(ctx, col);
    // Per column: the effect's distance from its mode (e), d ll / db (g) and, for the levels
    // whose subject ends here, w = F (b - mu) and G^-1 (b - mu) = F' w.
    double e[64], g[64], w[64], gw[64], D[64];
    double *const *pa = ctx->levels[0]->point_arrays;
    for (int l = 0; l < L; l++) {
        const RandomLevel *lv = ctx->levels[l];
        const int q = lv->n_effects;
        const double *mode = lv->obs_subject[o]->eb_mode;
        for (int j = 0; j < q; j++) e[col[l] + j] = lv->effects[j] - mode[j], g[col[l] + j] = 0.0;
        const DerivRequest *d1 = lv->d1_request;
        if (!d1) continue;
        for (int r = 0; r < d1->results.count; r++) {
            const int x = d1->wrt[r];
            if (x >= n)
                g[col[l] + x - n] += *d1->results.value_slots[r];
            else if (l == 0)
                pa[x][k] += *d1->results.value_slots[r];
        }
        if (!last[l]) continue;
        const double *F = lv->obs_subject[o]->g_inv_factor;
        double *v = lv->q_work;
        for (int j = 0; j < q; j++) v[j] = lv->effects[j] - *lv->expr_values[j];
        num_packed_tri_times_dense(F, v, w + col[l], q, 1);
        num_dense_times_packed_tri(w + col[l], F, gw + col[l], 1, q);
    }
    for (int i = 0; i < n; i++) {
        const double *M = mv.M + size_t(i) * PN, *dm = mv.dm + size_t(i) * N;
        double s = 0.0;
        for (int t = 0; t < T; t++) {
            // The map is increasing along the row, so M's entries lie in row map[t].
            const double *row = M + size_t(map[t]) * (map[t] + 1) / 2;
            double d = dm[map[t]];
            for (int j = 0; j <= t; j++) d += row[map[j]] * e[j];
            D[t] = d;
            s += g[t] * d;
        }
        for (int l = 0; l < L; l++) {
            if (!last[l]) continue;
            const SubjectRecord *Ml = ctx->levels[l]->obs_subject[o];
            const int q = Ml->q;
            for (int j = 0; j < q; j++) s -= gw[col[l] + j] * D[col[l] + j];
            s += 0.5 * num_packed_quadform(w + col[l], Ml->dg_sandwich + size_t(i) * q * (q + 1) / 2, q, 1);
        }
        pa[i][k] += s;
    }
}

bool vt_nested_grid_fold(ProcContext *ctx, int l, int o, int c0, int P, double top, double s, int chunk, double r,
                         double *grad) {
    const int n = ctx->n_params, L = ctx->n_random;
    const RandomLevel *lv = ctx->levels[l];
    const double *cell = lv->point_values;
    double *const *pa = lv->point_arrays;
    const SubjectRecord *M = lv->obs_subject[o];
    const int qq = M->q * (M->q + 1) / 2;
    const double *dconst = l == L - 1 ? moves_of(ctx, M).dconst : nullptr;
    for (int i = 0; i < n; i++) {
        double t = 0.0;
        if (!vt_points_stoppable(ctx, size_t(P), 3, [&](size_t b, size_t e) {
                for (int j = int(b); j < int(e); j++) {
                    const double x = cell[c0 + j] - top;
                    if (x >= kVtExpFloor) t += num_exp(x) * pa[i][c0 + j];
                    pa[i][c0 + j] = 0.0;
                }
            }))
            return false;
        double dV = -t / s + 0.5 * num_packed_trace(M->dg_sandwich + size_t(i) * qq, M->q);
        if (dconst) dV += dconst[i];
        dV *= r;
        if (l == L - 1)
            grad[i] += dV;
        else
            ctx->levels[l + 1]->point_arrays[i][chunk] -= dV;
    }
    return true;
}
