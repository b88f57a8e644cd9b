// The analytic gradient of the nested objective in its Laplace form. Per outermost subject
// with joint effects b, joint mode b^ and H the Hessian of its joint negative log density
// h(b) = -l(b) + sum over members of (b - mu)' G^-1 (b - mu) / 2, the objective is
//   h(b^) + sum of log det G / 2 + log det H(b^) / 2 + constant,
// whose derivative by a parameter t is, b^ being stationary in h,
//   dh/dt + tr(G^-1 dG/dt) / 2 + tr(H^-1 (dH/dt + sum over c of dH/db_c db^_c/dt)) / 2,
//   db^/dt = H^-1 X, X = d2l/db dt + G^-1 dG/dt G^-1 (b^ - mu).
// The sums over the observations (d l/dt, d2l/db dt and the third derivatives contracted
// with H^-1) come from the pass's one run of each observation at the mode; the members'
// prior terms and the products with H^-1 follow at the subject's end.
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

// The sums of outer_sums: d l/dt (n), tr(H^-1 d2/db2 dl/dt) (n) and tr(H^-1 d2/db2 dl/db_c)
// by joint position c (m). cross_deriv holds X by parameter rows.
void vt_re_outer_begin(ProcContext *ctx, SubjectRecord *S) {
    const size_t n = size_t(ctx->n_params), N = size_t(S->joint->n_joint);
    std::memset(S->joint->outer_sums, 0, (2 * n + N) * sizeof(double));
    std::memset(S->joint->cross_deriv, 0, n * N * sizeof(double));
}

namespace {

// The lanes of an observation's outer sums, in their order, for a table of at most `cap`:
// first(cell, parameter) for each first derivative by a parameter, mixed(k, cell) for each
// mixed lane and third(k, cell, j) for each third-derivative lane (j its entry among the
// joint lanes' places), by a parameter alone unless by_effects. False, with nothing
// given, where they do not fit.
template <class First, class Mixed, class Third>
bool each_outer_lane(const ProcContext *ctx, bool by_effects, int cap, First first, Mixed mixed_lane, Third third_lane) {
    const int n = ctx->n_params, mixed = ctx->n_outer_mixed;
    const DerivRequest *d1 = ctx->levels[0]->d1_request;
    int k = 0;
    for (int r = 0; d1 && r < d1->results.count; r++)
        if (d1->wrt[r] < n && ++k > cap) return false;
    const int32_t *third = ctx->outer_lanes + 3 * mixed;
    int t = 0;
    while (t < ctx->n_outer_third && (by_effects || third[4 * t + 3] < n)) t++;
    if (mixed + t > cap) return false;
    for (int r = 0; d1 && r < d1->results.count; r++)
        if (d1->wrt[r] < n) first(d1->results.value_slots[r], d1->wrt[r]);
    for (int j = 0; j < mixed; j++) mixed_lane(j, ctx->joint_d2->results.value_slots[ctx->outer_lanes[3 * j]]);
    for (int j = 0; j < t; j++) third_lane(j, ctx->joint_d3->results.value_slots[third[4 * j]], ctx->n_joint_lanes + j);
    return true;
}

}  // namespace

void vt_re_outer_cells(const ProcContext *ctx, bool by_effects, VtOuterCells *cells) {
    int k = 0, lanes = 0;
    const int mixed = ctx->n_outer_mixed;
    cells->usable = each_outer_lane(
        ctx, by_effects, VtOuterCells::kCap,
        [&](const double *cell, int param) {
            cells->first[k] = cell;
            cells->first_param[k++] = param;
        },
        [&](int j, const double *cell) { cells->lane[j] = cell, lanes++; },
        [&](int j, const double *cell, int place) {
            cells->lane[mixed + j] = cell, lanes++;
            cells->within[j] = ctx->lane_within[place];
            cells->level[j] = ctx->lane_level[place];
        });
    cells->n_first = k;
    cells->n_lanes = lanes;
}

namespace {

// Where an observation's sums read their results: the table of cells, or (Requests) the
// requests themselves, for a model with more lanes than the table holds. Lane k of either
// is lane k of ProcContext.outer_lanes, mixed then third.
struct TableCells {
    static constexpr bool kTable = true;
    const VtOuterCells *c;
    int third_count(const ProcContext *ctx) const { return c->n_lanes - ctx->n_outer_mixed; }
    int first_count() const { return c->n_first; }
    int first_param(int k) const { return c->first_param[k]; }
    double first(int k) const { return *c->first[k]; }
    double mixed(int k, const int32_t *) const { return *c->lane[k]; }
    double third(int k, const int32_t *) const { return *c->lane[k]; }
    // Third lane t's place in the nested arrays, by the bases of the observation's subjects.
    int64_t place(const ProcContext *, int t, const int32_t *, const int64_t *base) const {
        return base[c->level[t]] + c->within[t];
    }
};
struct RequestCells {
    static constexpr bool kTable = false;
    const ProcContext *ctx;
    int third_count(const ProcContext *) const { return ctx->n_outer_third; }
    int first_count() const { return ctx->levels[0]->d1_request ? ctx->levels[0]->d1_request->results.count : 0; }
    int first_param(int k) const { return ctx->levels[0]->d1_request->wrt[k]; }
    double first(int k) const { return *ctx->levels[0]->d1_request->results.value_slots[k]; }
    double mixed(int, const int32_t *lane) const { return *ctx->joint_d2->results.value_slots[lane[0]]; }
    double third(int, const int32_t *lane) const { return *ctx->joint_d3->results.value_slots[lane[0]]; }
    int64_t place(const ProcContext *c, int k, const int32_t *, const int64_t *base) const {
        const int j = c->n_joint_lanes + k;
        return base[c->lane_level[j]] + c->lane_within[j];
    }
};

// Where each level's subject of observation o keeps its part of the nested arrays.
inline const int64_t *part_bases(const ProcContext *ctx, int o) {
    return ctx->obs_part_bases + size_t(o) * ctx->n_random;
}

// f on the table where it is usable, on the requests otherwise.
template <class F>
inline void with_cells(const ProcContext *ctx, const VtOuterCells *cells, F f) {
    if (cells->usable)
        f(TableCells{cells});
    else
        f(RequestCells{ctx});
}

// An observation's first derivatives by the parameters into dl and its mixed second
// derivatives into X; the lanes of the third derivatives, which follow.
template <class Cells>
const int32_t *add_first_and_mixed(const ProcContext *ctx, SubjectRecord *S, const int32_t *map, const Cells &cells) {
    const int n = ctx->n_params, N = S->joint->n_joint;
    double *dl = S->joint->outer_sums, *X = S->joint->cross_deriv;
    // Every parameter's first derivative is in each level's view; the innermost one's is read
    // (a table holds the parameters' alone).
    for (int k = 0, first = cells.first_count(); k < first; k++)
        if (Cells::kTable || cells.first_param(k) < n) dl[cells.first_param(k)] += cells.first(k);
    const int32_t *lane = ctx->outer_lanes;
    for (int k = 0, mixed = ctx->n_outer_mixed; k < mixed; k++, lane += 3) {
        const double y = cells.mixed(k, lane);
        if (std::isfinite(y)) X[size_t(lane[2]) * N + map[lane[1]]] += y;
    }
    return lane;
}

template <class Cells>
void outer_observation(ProcContext *ctx, SubjectRecord *S, int o, const Cells &cells) {
    const int n = ctx->n_params;
    const int32_t *map = ctx->joint_maps + size_t(o) * ctx->joint_size;
    double *tr_t = S->joint->outer_sums + n, *tr_b = tr_t + n;
    const double *C = S->joint->cov_profile;
    const int64_t *base = part_bases(ctx, o);
    const int32_t *lane = add_first_and_mixed(ctx, S, map, cells);
    for (int k = 0; k < ctx->n_outer_third; k++, lane += 4) {
        const double y = cells.third(ctx->n_outer_mixed + k, lane);
        if (!std::isfinite(y)) continue;
        const double t = C[cells.place(ctx, k, lane, base)] * y;
        if (lane[3] < n)
            tr_t[lane[3]] += t;
        else
            tr_b[map[lane[3] - n]] += t;
    }
}

}  // namespace

void vt_re_outer_observation(ProcContext *ctx, SubjectRecord *S, int o, const VtOuterCells *cells) {
    with_cells(ctx, cells, [&](const auto &c) { outer_observation(ctx, S, o, c); });
}

// A log-likelihood quadratic in the effects has third derivatives constant in the effects,
// and none by three effects: tr_b is zero and tr_t waits for the covariance, so the third
// derivatives by two effects and a parameter are summed instead. Most parameters have none
// (those of a mean linear in the effects): their rows are cleared only when first reached.
namespace {

inline uint64_t carry_bit(int i) { return uint64_t(1) << (i < 63 ? i : 63); }

bool all_finite(const double *x, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// Clears the rows of parameter i's bit (past the 63rd parameter the rows share one).
void clear_rows(const ProcContext *ctx, SubjectRecord *S, int i) {
    const size_t NP = size_t(S->joint->profile_size);
    const int first = i < 63 ? i : 63, rows = i < 63 ? 1 : ctx->n_params - 63;
    std::memset(S->joint->carry_third + size_t(first) * NP, 0, size_t(rows) * NP * sizeof(double));
    S->joint->carry_rows |= carry_bit(i);
}

// Every row not yet reached cleared, for products whose zeros are not known to be +0.
void clear_all_rows(const ProcContext *ctx, SubjectRecord *S) {
    for (int i = 0; i < ctx->n_params; i++)
        if (!(S->joint->carry_rows & carry_bit(i))) clear_rows(ctx, S, i);
}

}  // namespace

void vt_re_carry_begin(ProcContext *ctx, SubjectRecord *S) {
    vt_re_outer_begin(ctx, S);
    S->joint->carry_rows = 0;
}

namespace {

// An observation's carried sums: its first derivatives by the parameters into dl, its
// mixed second derivatives into X and its third derivatives by two effects and a parameter
// into T. Both orders of an entry off the diagonal are lanes of their own (or neither is
// anything but zero): each adds half, so that T is the symmetric matrix. Most third lanes
// are zero at most observations, so each is tested for it first. From the subject's table:
void carry_table(ProcContext *ctx, SubjectRecord *S, int o, const VtCarryCells &c, const int64_t *base) {
    const int32_t *map = ctx->joint_maps + size_t(o) * ctx->joint_size;
    SubjectJoint *J = S->joint;
    double *dl = J->outer_sums, *X = J->cross_deriv, *T = J->carry_third;
    // The counts and the rows' bits in locals: the compiler cannot rule out that the sums' stores write them.
    const int n_first = c.n_first, n_mixed = c.n_mixed, n_third = c.n_third;
    for (int k = 0; k < n_first; k++) dl[c.first[k].param] += *c.first[k].cell;
    for (int k = 0; k < n_mixed; k++) {
        const VtCarryCells::Mixed &m = c.mixed[k];
        const double y = *m.cell;
        if (std::isfinite(y)) X[m.row + map[m.column]] += y;
    }
    uint64_t rows = J->carry_rows;
    for (int k = 0; k < n_third; k++) {
        const VtCarryCells::Third &t = c.third[k];
        const double y = *t.cell;
        if (y == 0.0 || !std::isfinite(y)) continue;
        if (!(rows & carry_bit(t.param))) {
            clear_rows(ctx, S, t.param);
            rows = J->carry_rows;
        }
        const int a = map[t.column_a], b = map[t.column_b];
        T[t.offset + base[t.level]] += a == b ? y : 0.5 * y;
    }
}

// The same sums in the same order from the requests, for a model with more lanes than the
// table holds; the lanes by a parameter come first.
void carry_requests(ProcContext *ctx, SubjectRecord *S, int o, const int64_t *base) {
    const RequestCells cells{ctx};
    const int n = ctx->n_params;
    const size_t NP = size_t(S->joint->profile_size);
    const int32_t *map = ctx->joint_maps + size_t(o) * ctx->joint_size;
    double *T = S->joint->carry_third;
    const int32_t *lane = add_first_and_mixed(ctx, S, map, cells);
    const int mixed = ctx->n_outer_mixed, third = cells.third_count(ctx);
    for (int k = 0; k < third && lane[3] < n; k++, lane += 4) {
        const double y = cells.third(mixed + k, lane);
        if (y == 0.0 || !std::isfinite(y)) continue;
        const int i = lane[3];
        if (!(S->joint->carry_rows & carry_bit(i))) clear_rows(ctx, S, i);
        const int a = map[lane[1]], b = map[lane[2]];
        T[size_t(i) * NP + cells.place(ctx, k, lane, base)] += a == b ? y : 0.5 * y;
    }
}

}  // namespace

void vt_re_carry_cells(const ProcContext *ctx, const SubjectRecord *S, VtCarryCells *cells) {
    const size_t N = size_t(S->joint->n_joint), NP = size_t(S->joint->profile_size);
    const int32_t *lane = ctx->outer_lanes, *third = lane + 3 * ctx->n_outer_mixed;
    int k = 0;
    cells->n_mixed = cells->n_third = 0;
    cells->usable = each_outer_lane(
        ctx, false, VtCarryCells::kCap, [&](const double *cell, int param) { cells->first[k++] = {cell, param}; },
        [&](int j, const double *cell) {
            const int32_t *e = lane + 3 * j;
            cells->mixed[j] = {cell, int64_t(size_t(e[2]) * N), e[1]};
            cells->n_mixed++;
        },
        [&](int j, const double *cell, int place) {
            const int32_t *e = third + 4 * j;
            cells->third[j] = {cell, int64_t(size_t(e[3]) * NP) + ctx->lane_within[place], e[3], e[1], e[2],
                               ctx->lane_level[place]};
            cells->n_third++;
        });
    cells->n_first = k;
}

void vt_re_carry_observation(ProcContext *ctx, SubjectRecord *S, int o, const VtCarryCells *cells,
                             const int64_t *base) {
    if (cells->usable)
        carry_table(ctx, S, o, *cells, base);
    else
        carry_requests(ctx, S, o, base);
}

namespace {

// x'Tx and y = T x over every entry of a nested array T, zero off the pattern: the kernels'
// sums for an x that is not finite everywhere, where a zero times x is not a zero.
double whole_quadform(const ProcContext *ctx, const SubjectRecord *S, const double *T, const double *x) {
    const int N = S->joint->n_joint;
    double total = 0.0;
    for (int i = 0; i < N; i++) {
        double s = 0.0;
        for (int j = 0; j < i; j++) {
            const int64_t e = vt_re_entry(ctx, S, i, j);
            s += (e < 0 ? 0.0 : T[e]) * x[j];
        }
        const double xi = x[i];
        total += xi * (2.0 * s + T[vt_re_entry(ctx, S, i, i)] * xi);
    }
    return total;
}

void whole_matvec(const ProcContext *ctx, const SubjectRecord *S, const double *T, const double *x, double *y) {
    const int N = S->joint->n_joint;
    for (int i = 0; i < N; i++) {
        double s = 0.0;
        for (int j = 0; j < N; j++) {
            const int64_t e = vt_re_entry(ctx, S, i, j);
            s += (e < 0 ? 0.0 : T[e]) * x[j];
        }
        y[i] = s;
    }
}

}  // namespace

// With d = -step the move to the mode: d l/dt gains X_t d + d' T_t d / 2 and X_t gains T_t d.
// A row of T never reached is zero: with a finite step its products are +0, which leave
// every sum as it was.
void vt_re_carry_step(ProcContext *ctx, SubjectRecord *S, const double *step) {
    const int n = ctx->n_params, N = S->joint->n_joint;
    const size_t NP = size_t(S->joint->profile_size);
    double *dl = S->joint->outer_sums, *X = S->joint->cross_deriv, *Td = S->joint->work_vec;
    const bool finite = all_finite(step, size_t(N));
    if (!finite) clear_all_rows(ctx, S);
    for (int i = 0; i < n; i++) {
        const double *T = S->joint->carry_third + size_t(i) * NP;
        double *row = X + size_t(i) * N;
        const bool zero = !(S->joint->carry_rows & carry_bit(i));
        const double quad = zero ? 0.0 : finite ? vt_re_profile_quadform(ctx, S, T, step) : whole_quadform(ctx, S, T, step);
        dl[i] += 0.5 * quad - num_dot_same_stride(row, step, N, 1);
        if (zero) continue;
        if (finite)
            vt_re_profile_matvec(ctx, S, T, step, Td);
        else
            whole_matvec(ctx, S, T, step, Td);
        for (int c = 0; c < N; c++) row[c] -= Td[c];
    }
}

// The covariance is taken as finite where its entries on the pattern are: off it, its
// entries are the factor's solves, finite with the factor's.
void vt_re_carry_traces(ProcContext *ctx, SubjectRecord *S) {
    const int n = ctx->n_params;
    const size_t NP = size_t(S->joint->profile_size);
    double *tr_t = S->joint->outer_sums + n;
    const double *C = S->joint->cov_profile;
    if (!all_finite(C, NP)) clear_all_rows(ctx, S);
    for (int i = 0; i < n; i++)
        tr_t[i] = S->joint->carry_rows & carry_bit(i) ? vt_re_profile_trace_product(ctx, S, C, S->joint->carry_third + size_t(i) * NP) : 0.0;
}

namespace {

// The subject's gradient (before its weight) in place of dl.
void outer_terms(ProcContext *ctx, SubjectRecord *S) {
    const int n = ctx->n_params, N = S->joint->n_joint;
    double *dl = S->joint->outer_sums, *tr_t = dl + n, *tr_b = tr_t + n, *X = S->joint->cross_deriv;
    const double *C = S->joint->cov_profile;
    // The members' priors: dl collects -dh/dt - tr(G^-1 dG/dt) / 2 + tr(H^-1 G^-1 dG/dt G^-1) / 2,
    // X the prior's part of d/dt of the gradient in b. With F = G's inverse factor
    // (F' F = G^-1) and A_t = F dG/dt F', w = F (b^ - mu), K = F C_mm F':
    // (b^ - mu)' G^-1 dG G^-1 (b^ - mu) = w' A w, tr(G^-1 dG) = tr A, tr(C G^-1 dG G^-1) = tr(A K).
    for (int m = 0, off = 0; m < S->joint->n_members; m++) {
        SubjectRecord *M = S->joint->members[m];
        RandomLevel *lv = ctx->levels[M->level_index];
        const int q = M->q, qq = q * (q + 1) / 2;
        const double *F = M->g_inv_factor;
        double *w = lv->q_work, *v = lv->diag_work, *K = M->joint->adj_work, *work = K + qq;
        if (vt_re_one_effect(ctx, q)) {
            // One effect (the usual random intercept): the kernels below at order 1, each
            // operation as they make it and in their order, every work cell left as they
            // leave it (vt_likelihood.h says why the bits agree).
            const double f = F[0];
            double *row = X + off;
            v[0] = M->eb_mode[0] - M->joint->prior_mean[0];
            w[0] = 0.0 + f * v[0];
            work[0] = 0.0 + f * C[M->joint->profile_base];
            K[0] = 0.0 + work[0] * f;
            for (int i = 0; i < n; i++, row += N) {
                const double a = M->dg_sandwich[i];
                if (a == 0.0) continue;
                dl[i] += 0.5 * (0.0 + w[0] * (2.0 * 0.0 + a * w[0])) - 0.5 * (0.0 + a) + 0.5 * ((0.0 + a * K[0]) + 2.0 * 0.0);
                v[0] = 0.0 + a * w[0];
                work[0] = f * v[0];
                row[0] += work[0];
            }
            off += q;
            continue;
        }
        for (int i = 0; i < q; i++) v[i] = M->eb_mode[i] - M->joint->prior_mean[i];
        num_packed_tri_times_dense(F, v, w, q, 1);
        for (int a = 0; a < q; a++)
            for (int b = 0; b <= a; b++) K[num_packed_sym_index(a, b)] = C[M->joint->profile_base + num_packed_index(a, b)];
        num_packed_congruence(F, K, q, work);
        for (int i = 0; i < n; i++) {
            const double *A = M->dg_sandwich + size_t(i) * qq;
            // A parameter that G does not contain adds nothing (most of them, in most models).
            bool zero = true;
            for (int k = 0; k < qq && zero; k++) zero = A[k] == 0.0;
            if (zero) continue;
            dl[i] += 0.5 * num_packed_quadform(w, A, q, 1) - 0.5 * num_packed_trace(A, q) + 0.5 * num_packed_trace_product(A, K, q);
            // The row gains F' A w, as the row vector (A w)' F (work is free after the congruence).
            num_packed_matvec_strided(w, A, v, 1, q);
            num_dense_times_packed_tri(v, F, work, 1, q);
            double *row = X + size_t(i) * N + off;
            for (int j = 0; j < q; j++) row[j] += work[j];
        }
        off += q;
    }
    // tr(H^-1 dH/db_c) db^_c/dt summed over c: -(C tr_b)' X_t. Without third derivatives by
    // three effects (a log-likelihood quadratic in them) tr_b is zero, and so is C tr_b.
    double *s = S->joint->sweep_vec;
    bool zero = all_finite(C, size_t(S->joint->profile_size)) && !S->joint->dense_cov;
    for (int c = 0; c < N && zero; c++) zero = tr_b[c] == 0.0;
    if (zero)
        std::memset(s, 0, size_t(N) * sizeof(double));
    else
        vt_re_cov_times(ctx, S, tr_b, s, 1, S->joint->work_vec);
    for (int i = 0; i < n; i++) {
        const double move = num_dot_same_stride(s, X + size_t(i) * N, N, 1);
        dl[i] = -dl[i] - 0.5 * tr_t[i] - 0.5 * move;
    }
}

}  // namespace

void vt_re_outer_end(ProcContext *ctx, SubjectRecord *S, double r, double *grad) {
    outer_terms(ctx, S);
    vt_re_carried_gradient(ctx, S, r, grad);
}

void vt_re_carry_finish(ProcContext *ctx, SubjectRecord *S) {
    vt_re_carry_traces(ctx, S);
    outer_terms(ctx, S);
}

void vt_re_carried_gradient(const ProcContext *ctx, const SubjectRecord *S, double r, double *grad) {
    const double *c = S->joint->outer_sums;
    for (int i = 0; i < ctx->n_params; i++) grad[i] += r * c[i];
}
