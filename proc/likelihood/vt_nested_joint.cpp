// The joint problem of an outermost subject from the effect-derivative lanes: its negative
// log density, gradient and Hessian by the effects from one run of each observation, the
// Hessian factored by the nesting (each inner subject's block borders only the blocks of
// the subjects that contain it), and Newton's method on it from the stored modes.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// Newton steps from the stored modes: two or three suffice near the last evaluation's
// modes; the bound only stops a search that the line search cannot settle, which the
// quasi-Newton search then takes over.
constexpr int kNewtonSteps = 50;
constexpr int kHalvings = 30;

inline double &at(double *A, int i, int j) { return A[num_packed_sym_index(i, j)]; }
inline double at(const double *A, int i, int j) { return A[num_packed_sym_index(i, j)]; }

// Each level's first column in an observation's row of the joint maps: outermost first.
void level_columns(const ProcContext *ctx, int *col) {
    int c = 0;
    for (int l = ctx->n_random - 1; l >= 0; l--) {
        col[l] = c;
        c += ctx->levels[l]->n_effects;
    }
}

// A member's place in its subject's joint vector and the places of the subjects that
// contain it (the ancestors' rows, one per effect), as vt_re_member_places kept them.
inline const int32_t *member_place(const ProcContext *ctx, const SubjectRecord *S, int m) {
    return S->joint->member_places + size_t(m) * (2 + ctx->joint_size);
}

// The column of joint effect e (levels innermost first, as the requests count them) in an
// observation's row of the joint maps, or -1.
int joint_column(const ProcContext *ctx, const int *col, int e) {
    for (int l = 0; l < ctx->n_random; l++) {
        const RandomLevel *lv = ctx->levels[l];
        if (e >= lv->effect_offset && e < lv->effect_offset + lv->n_effects) return col[l] + e - lv->effect_offset;
    }
    return -1;
}

// The joint effect whose first derivative function f of the second-derivative request is,
// or -1.
int function_effect(const ProcContext *ctx, int f) {
    const DerivRequest *d1 = ctx->joint_d1;
    const ExprList *fn = ctx->joint_d1_effect_exprs;
    if (!fn || f >= fn->count) return -1;
    for (int t = 0; t < d1->results.count; t++)
        if (d1->results.entries[t] == fn->entries[f]) return d1->wrt[t] - ctx->n_params;
    return -1;
}

}  // namespace

bool vt_re_joint_lanes(ProcContext *ctx, int32_t *lanes, int *count) {
    const int n = ctx->n_params, L = ctx->n_random;
    const DerivRequest *d1 = ctx->joint_d1, *d2 = ctx->joint_d2;
    *count = 0;
    if (!d1 || !d2 || !d2->results.value_slots || L > 16) return false;
    int col[16];
    level_columns(ctx, col);
    const int o = ctx->mixed_derivs ? n : 0;
    int k = 0;
    for (int r = 0; r < d2->results.count; r++) {
        const int w = d2->wrt[r] - o, f = d2->func[r];
        if (w < 0 || !ctx->joint_d1_effect_exprs || f >= ctx->joint_d1_effect_exprs->count) continue;
        const int e = function_effect(ctx, f);
        const int a = e >= 0 ? joint_column(ctx, col, e) : -1, b = joint_column(ctx, col, w);
        if (a < 0 || b < 0) return false;
        if (a < b) continue;   // the symmetric entry gives it
        if (lanes) lanes[3 * k] = r, lanes[3 * k + 1] = a, lanes[3 * k + 2] = b;
        k++;
    }
    *count = k;
    return true;
}

bool vt_re_outer_lanes(ProcContext *ctx, int32_t *lanes, int *n_mixed, int *n_third) {
    const int n = ctx->n_params, L = ctx->n_random;
    const DerivRequest *d2 = ctx->joint_d2, *d3 = ctx->joint_d3;
    *n_mixed = *n_third = 0;
    if (!ctx->joint_d1 || !d2 || !d3 || !d2->results.value_slots || !d3->results.value_slots || !ctx->mixed_derivs ||
        L > 16)
        return false;
    // The levels' means must not move with the parameters: the modes are then the effects'
    // own, and no entry takes terms through the means.
    for (int l = 0; l < L; l++) {
        const RandomLevel *lv = ctx->levels[l];
        const DerivRequest *x = lv->expr_deriv_request;
        for (int t = 0; x && t < x->results.count; t++)
            if (x->func[t] < lv->n_effects && x->wrt[t] < n) return false;
    }
    int col[16];
    level_columns(ctx, col);
    // Columns of a second-derivative entry: its function's effect and its variable, a
    // parameter i as i, an effect as n + its column.
    auto entry = [&](int r, int *a, int *x) {
        const int e = function_effect(ctx, d2->func[r]), w = d2->wrt[r];
        *a = e >= 0 ? joint_column(ctx, col, e) : -1;
        *x = w < n ? w : (joint_column(ctx, col, w - n) >= 0 ? n + joint_column(ctx, col, w - n) : -1);
        return *a >= 0 && *x >= 0;
    };
    int k = 0;
    for (int r = 0; r < d2->results.count; r++) {
        int a, x;
        if (!entry(r, &a, &x)) return false;
        if (x >= n) continue;
        if (lanes) lanes[3 * k] = r, lanes[3 * k + 1] = a, lanes[3 * k + 2] = x;
        k++;
    }
    *n_mixed = k;
    int32_t *third = lanes ? lanes + 3 * k : nullptr;
    k = 0;
    // The entries by a parameter first, then those by three effects, each in the requests'
    // order: a carried search reads the first kind alone and stops at the second.
    for (int by_effect = 0; by_effect < 2; by_effect++)
        for (int r = 0; r < d3->results.count; r++) {
            int a, x;
            if (!entry(d3->func[r], &a, &x)) return false;
            const int b = joint_column(ctx, col, d3->wrt[r]);
            if (b < 0) return false;
            if ((x >= n) != (by_effect == 1)) continue;
            if (third) third[4 * k] = r, third[4 * k + 1] = a, third[4 * k + 2] = b, third[4 * k + 3] = x;
            k++;
        }
    *n_third = k;
    return true;
}

namespace {

// The lanes an observation's run leaves for the joint gradient and Hessian, with their
// result cells looked up once per subject rather than once per observation.
struct GradLane {
    const double *cell;
    int column;   // in an observation's row of the joint maps
};
struct HessLane {
    const double *cell;
    int a, b;     // columns in an observation's row of the joint maps
};
// A subject's table lives on the stack; more lanes than this (many effects at one level)
// read the requests directly.
constexpr int kTableLanes = 32;

// The effects' first-derivative lanes, levels innermost first and each level's in its
// request's order (the order the gradient adds them); -1 when there are more than cap.
int gradient_lanes(const ProcContext *ctx, const int *col, GradLane *out, int cap) {
    const int n = ctx->n_params;
    int k = 0;
    for (int l = 0; l < ctx->n_random; l++) {
        const DerivRequest *d1 = ctx->levels[l]->d1_request;
        if (!d1) continue;
        for (int r = 0; r < d1->results.count; r++) {
            if (d1->wrt[r] < n) continue;
            if (k == cap) return -1;
            out[k++] = {d1->results.value_slots[r], col[l] + d1->wrt[r] - n};
        }
    }
    return k;
}

// The joint problem's value, gradient and (hessian) packed Hessian by the effects from one
// run of each observation; with priors the members' normal priors are added, without them
// the terms are the data's alone (a singular G has no G^-1 to add). Each member's block of
// the gradient goes to its joint_grad. With carry the pass's sums are made on the same runs.
// The effects are set from the joint point P->x, which the callers have just distributed
// to the members' modes (the same values, without a walk from each observation to the
// records of its subjects).
int joint_eval(ProcContext *ctx, SubjectRecord *S, bool hessian, bool priors, int carry) {
    NlpProblem *P = S->joint->joint_problem;
    const int L = ctx->n_random, T = ctx->joint_size, N = S->joint->n_joint;
    const double *x = P->x;
    double *g = P->gradient, *H = S->joint->spare_packed;
    int col[16];
    level_columns(ctx, col);
    std::memset(g, 0, size_t(N) * sizeof(double));
    if (hessian) std::memset(H, 0, size_t(N) * (N + 1) / 2 * sizeof(double));
    GradLane glanes[kTableLanes];
    HessLane hlanes[kTableLanes];
    const int n_grad = gradient_lanes(ctx, col, glanes, kTableLanes);
    const int n_hess = hessian ? ctx->n_joint_lanes : 0;
    const bool tables = n_grad >= 0 && n_hess <= kTableLanes;
    for (int k = 0; tables && k < n_hess; k++) {
        const int32_t *e = ctx->joint_lanes + 3 * k;
        hlanes[k] = {ctx->joint_d2->results.value_slots[e[0]], e[1], e[2]};
    }
    double *effects[16];
    for (int l = 0; l < L; l++) effects[l] = ctx->levels[l]->effects;
    double value = 0.0, weight = 1.0;
    bool failed = false;
    VtOuterCells cells;
    if (carry == kVtCarryGradient) {
        vt_re_carry_begin(ctx, S);
        vt_re_outer_cells(ctx, false, &cells);
    }
    for (int i = 0; i < S->n_obs && !failed; i++) {
        if (vt_pass_stopped(ctx)) {
            failed = true;
            break;
        }
        const int o = S->obs[i] - 1;
        vt_load_cached_obs(ctx, o);
        if (ctx->obs_excluded[o]) continue;
        const int32_t *map = ctx->joint_maps + size_t(o) * T;
        for (int l = 0; l < L; l++)
            for (int j = 0, q = ctx->levels[l]->n_effects; j < q; j++) effects[l][j] = x[map[col[l] + j]];
        vt_run_program(ctx);
        const double v = *ctx->ll_value;
        if (ctx->run_failed || !std::isfinite(v) || v <= -1e20) {
            if (ctx->run_failed) vt_run_failed(ctx, o);
            failed = true;
            break;
        }
        value -= v;
        // The pass takes the subject's weight after the run of its last observation.
        if (ctx->replicate) weight = *ctx->replicate_value;
        if (carry == kVtCarryGradient) vt_re_carry_observation(ctx, S, o, &cells);
        if (tables) {
            for (int k = 0; k < n_grad; k++) g[map[glanes[k].column]] -= *glanes[k].cell;
            for (int k = 0; k < n_hess; k++) at(H, map[hlanes[k].a], map[hlanes[k].b]) -= *hlanes[k].cell;
            continue;
        }
        for (int l = 0; l < L; l++) {
            const DerivRequest *d1 = ctx->levels[l]->d1_request;
            if (!d1) continue;
            for (int k = 0; k < d1->results.count; k++)
                if (d1->wrt[k] >= ctx->n_params) g[map[col[l] + d1->wrt[k] - ctx->n_params]] -= *d1->results.value_slots[k];
        }
        for (int k = 0; k < n_hess; k++) {
            const int32_t *e = ctx->joint_lanes + 3 * k;
            at(H, map[e[1]], map[e[2]]) -= *ctx->joint_d2->results.value_slots[e[0]];
        }
    }
    for (int m = 0, off = 0; m < S->joint->n_members && !failed && !priors; m++) {
        SubjectRecord *M = S->joint->members[m];
        vt_copy_few(M->joint->joint_grad, g + off, M->q);
        off += M->q;
    }
    // The priors of the members: (b - mu)' G^-1 (b - mu) / 2, its gradient and G^-1.
    for (int m = 0, off = 0; m < S->joint->n_members && !failed && priors; m++) {
        SubjectRecord *M = S->joint->members[m];
        RandomLevel *t = ctx->levels[M->level_index];
        const int q = M->q;
        double *d = t->q_work, *w = t->diag_work;
        for (int j = 0; j < q; j++) d[j] = M->eb_mode[j] - M->joint->prior_mean[j];
        vt_copy_few(t->g_inverse, M->g_inv_factor, q * (q + 1) / 2);
        num_packed_tri_gram(t->g_inverse, q);
        double Qd = 0.0;
        for (int a = 0; a < q; a++) {
            double s = 0.0;
            for (int b = 0; b < q; b++) s += t->g_inverse[num_packed_sym_index(a, b)] * d[b];
            w[a] = s;
            Qd += d[a] * s;
        }
        value += 0.5 * Qd;
        for (int j = 0; j < q; j++) {
            g[off + j] += w[j];
            M->joint->joint_grad[j] = g[off + j];
        }
        if (hessian)
            for (int a = 0; a < q; a++)
                for (int b = 0; b <= a; b++) at(H, off + a, off + b) += t->g_inverse[num_packed_sym_index(a, b)];
        off += q;
    }
    if (failed || !(value < kVtFailValue)) value = kVtFailValue;
    P->f = value;
    S->joint->carried_weight = weight;
    return value < kVtFailValue ? 0 : 1;
}

}  // namespace

int vt_re_joint_eval(ProcContext *ctx, SubjectRecord *S, bool hessian, int carry) {
    return joint_eval(ctx, S, hessian, true, carry);
}

int vt_re_joint_data(ProcContext *ctx, SubjectRecord *S) {
    const int32_t mode = ctx->exec_mode, variant = ctx->exec_variant;
    ctx->exec_mode = kProgramRunDerivatives;
    ctx->exec_variant = kProgramRunEffectDerivatives;
    const int r = joint_eval(ctx, S, true, false, kVtCarryNone);
    ctx->exec_mode = mode;
    ctx->exec_variant = variant;
    return r;
}

void vt_re_member_places(const ProcContext *ctx, SubjectRecord *S) {
    int col[16];
    level_columns(ctx, col);
    const int T = ctx->joint_size;
    for (int m = 0; m < S->joint->n_members; m++) {
        const SubjectRecord *M = S->joint->members[m];
        const int32_t *map = ctx->joint_maps + size_t(vt_re_first_usable(ctx, M)) * T;
        int32_t *place = S->joint->member_places + size_t(m) * (2 + T);
        int k = 0;
        for (int l = M->level_index + 1; l < ctx->n_random; l++)
            for (int j = 0; j < ctx->levels[l]->n_effects; j++) place[2 + k++] = map[col[l] + j];
        place[0] = map[col[M->level_index]];
        place[1] = k;
    }
}

namespace {

// The subject and each member have one effect and every member borders the subject alone
// (two levels of random intercepts, the usual case): member m at position m, bordering 0.
bool one_effect_arrow(const ProcContext *ctx, const SubjectRecord *S) {
    const int N = S->joint->n_joint;
    if (S->joint->n_members != N) return false;
    for (int m = 0; m < N; m++) {
        const int32_t *place = member_place(ctx, S, m);
        if (place[0] != m || place[1] != (m == 0 ? 0 : 1) || (m > 0 && place[2] != 0)) return false;
    }
    return true;
}

}  // namespace

bool vt_re_joint_factor(ProcContext *ctx, SubjectRecord *S, double *logdet) {
    double *A = S->joint->spare_packed;
    double ld = 0.0;
    if (one_effect_arrow(ctx, S)) {
        // The loops below for that shape, each operation in their order.
        for (int m = S->joint->n_joint - 1; m >= 0; m--) {
            const double s = at(A, m, m);
            if (!(s > 0.0) || !std::isfinite(s)) return false;
            at(A, m, m) = std::sqrt(s);
            ld += std::log(s);
            if (m == 0) break;
            at(A, m, 0) = at(A, m, 0) / at(A, m, m);
            A[0] -= 0.0 + at(A, m, 0) * at(A, m, 0);
        }
        *logdet = ld;
        return true;
    }
    // Innermost members last in the list, eliminated first: a member's block then holds
    // what its inner members left, and its own elimination touches its ancestors alone.
    for (int m = S->joint->n_members - 1; m >= 0; m--) {
        const SubjectRecord *M = S->joint->members[m];
        const int q = M->q;
        const int32_t *place = member_place(ctx, S, m), *rows = place + 2;
        const int p = place[0], nr = place[1];
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) {
                double s = at(A, p + i, p + j);
                for (int k = 0; k < j; k++) s -= at(A, p + i, p + k) * at(A, p + j, p + k);
                if (i == j) {
                    if (!(s > 0.0) || !std::isfinite(s)) return false;
                    at(A, p + i, p + i) = std::sqrt(s);
                    ld += std::log(s);
                } else {
                    at(A, p + i, p + j) = s / at(A, p + j, p + j);
                }
            }
        for (int r = 0; r < nr; r++)
            for (int i = 0; i < q; i++) {
                double s = at(A, rows[r], p + i);
                for (int k = 0; k < i; k++) s -= at(A, p + i, p + k) * at(A, rows[r], p + k);
                at(A, rows[r], p + i) = s / at(A, p + i, p + i);
            }
        for (int a = 0; a < nr; a++)
            for (int b = 0; b <= a; b++) {
                double s = 0.0;
                for (int i = 0; i < q; i++) s += at(A, rows[a], p + i) * at(A, rows[b], p + i);
                at(A, rows[a], rows[b]) -= s;
            }
    }
    *logdet = ld;
    return true;
}

namespace {

// The solve with the factor; with sparse, a member whose block is still zero when the
// forward pass reaches it is passed over: its entries would stay +0 and its ancestors'
// lose +0 (the factor's entries being finite), so the result has the same bits.
void joint_solve(const ProcContext *ctx, const SubjectRecord *S, double *v, bool sparse) {
    const double *A = S->joint->spare_packed;
    const int members = S->joint->n_members;
    for (int m = members - 1; m >= 0; m--) {
        const int32_t *place = member_place(ctx, S, m), *rows = place + 2;
        const int p = place[0], nr = place[1], q = S->joint->members[m]->q;
        if (sparse) {
            bool zero = true;
            for (int i = 0; i < q && zero; i++) zero = v[p + i] == 0.0;
            if (zero) continue;
        }
        // One effect (the usual random intercept): the loops below with their bounds at 1.
        if (q == 1) {
            const double x = v[p] / at(A, p, p);
            v[p] = x;
            for (int r = 0; r < nr; r++) v[rows[r]] -= 0.0 + at(A, rows[r], p) * x;
            continue;
        }
        for (int i = 0; i < q; i++) {
            double s = v[p + i];
            for (int k = 0; k < i; k++) s -= at(A, p + i, p + k) * v[p + k];
            v[p + i] = s / at(A, p + i, p + i);
        }
        for (int r = 0; r < nr; r++) {
            double s = 0.0;
            for (int i = 0; i < q; i++) s += at(A, rows[r], p + i) * v[p + i];
            v[rows[r]] -= s;
        }
    }
    for (int m = 0; m < members; m++) {
        const int32_t *place = member_place(ctx, S, m), *rows = place + 2;
        const int p = place[0], nr = place[1], q = S->joint->members[m]->q;
        if (q == 1) {
            double x = v[p];
            for (int r = 0; r < nr; r++) x -= at(A, rows[r], p) * v[rows[r]];
            v[p] = x / at(A, p, p);
            continue;
        }
        for (int i = 0; i < q; i++)
            for (int r = 0; r < nr; r++) v[p + i] -= at(A, rows[r], p + i) * v[rows[r]];
        for (int i = q - 1; i >= 0; i--) {
            double s = v[p + i];
            for (int k = i + 1; k < q; k++) s -= at(A, p + k, p + i) * v[p + k];
            v[p + i] = s / at(A, p + i, p + i);
        }
    }
}

// H^-1 for one_effect_arrow's shape. Each column is the sparse unit solve below with its
// operations in their order, written out for this shape; the entries above the column,
// which that solve forms and drops, are not formed. False for any other shape.
bool arrow_inverse(const ProcContext *ctx, const SubjectRecord *S, double *C) {
    if (!one_effect_arrow(ctx, S)) return false;
    const int N = S->joint->n_joint;
    const double *A = S->joint->spare_packed;
    const double a00 = A[0];
    for (int c = 0; c < N; c++) {
        // Forward: member c (a unit entry; the others zero and passed over), then the
        // subject, passed over where member c left it zero.
        double vc = 1.0, v0 = 1.0;
        if (c > 0) {
            vc = 1.0 / at(A, c, c);
            v0 = 0.0;
            v0 -= 0.0 + at(A, c, 0) * vc;
        }
        if (!(v0 == 0.0)) v0 = v0 / a00;
        // Back: the subject, then the members from c on.
        v0 = v0 / a00;
        if (c == 0) C[0] = v0;
        for (int i = c > 0 ? c : 1; i < N; i++) {
            double x = i == c ? vc : 0.0;
            x -= at(A, i, 0) * v0;
            C[num_packed_sym_index(i, c)] = x / at(A, i, i);
        }
    }
    return true;
}

}  // namespace

void vt_re_joint_solve(ProcContext *ctx, SubjectRecord *S, double *v) { joint_solve(ctx, S, v, false); }

void vt_re_joint_inverse(const ProcContext *ctx, const SubjectRecord *S, double *C, double *work) {
    if (arrow_inverse(ctx, S, C)) return;
    const int N = S->joint->n_joint;
    for (int c = 0; c < N; c++) {
        std::memset(work, 0, size_t(N) * sizeof(double));
        work[c] = 1.0;
        joint_solve(ctx, S, work, true);
        for (int i = c; i < N; i++) C[num_packed_sym_index(i, c)] = work[i];
    }
}

int vt_re_joint_newton(ProcContext *ctx, SubjectRecord *S, int carry) {
    VT_ASSERT(carry == kVtCarryNone || ctx->ll_quadratic);
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    double *x = P->x, *g = P->gradient, *step = S->joint->sweep_vec, *start = S->joint->dense_work;
    const int32_t mode = ctx->exec_mode, variant = ctx->exec_variant;
    ctx->exec_mode = kProgramRunDerivatives;
    // The effects' lanes alone, unless the runs also make the outer gradient's sums: then
    // every lane (no variant), whose effect lanes are the variant's to the bit.
    ctx->exec_variant = carry == kVtCarryGradient ? 0 : kProgramRunEffectDerivatives;
    auto evaluate = [&]() {
        vt_re_distribute(S, x);
        return vt_re_joint_eval(ctx, S, true, carry) == 0;
    };
    bool solved = false;
    double logdet = 0.0;
    S->joint->carried = 0;
    if (evaluate()) {
        S->joint->carried_value = P->f;
        for (int iter = 0; iter < kNewtonSteps; iter++) {
            if (!vt_re_joint_factor(ctx, S, &logdet)) break;
            std::memcpy(step, g, size_t(N) * sizeof(double));
            vt_re_joint_solve(ctx, S, step);
            double big = 0.0;
            for (int i = 0; i < N; i++) big = std::fmax(big, std::fabs(step[i]));
            if (!(big == big)) break;
            if (big < ctx->ebtol) {
                solved = true;
                break;
            }
            // A log-likelihood quadratic in the effects has its mode one step away, where the
            // Hessian and so its factor are the ones at hand and the gradient is zero.
            // The density there is its value here less half the gradient times the step.
            if (ctx->ll_quadratic) {
                for (int i = 0; i < N; i++) x[i] -= step[i];
                vt_re_distribute(S, x);
                for (int m = 0; m < S->joint->n_members; m++) {
                    SubjectRecord *M = S->joint->members[m];
                    std::memset(M->joint->joint_grad, 0, size_t(M->q) * sizeof(double));
                }
                S->joint->carried_value = P->f - 0.5 * num_dot_same_stride(g, step, N, 1);
                if (carry == kVtCarryGradient) vt_re_carry_step(ctx, S, step);
                solved = true;
                break;
            }
            // Halve the step until the density does not rise beyond its rounding.
            const double f0 = P->f, allow = 1e-12 * std::fmax(1.0, std::fabs(f0));
            std::memcpy(start, x, size_t(N) * sizeof(double));
            double t = 1.0;
            bool moved = false;
            for (int h = 0; h <= kHalvings && !moved; h++, t *= 0.5) {
                for (int i = 0; i < N; i++) x[i] = start[i] - t * step[i];
                moved = evaluate() && P->f <= f0 + allow;
            }
            if (!moved) {
                std::memcpy(x, start, size_t(N) * sizeof(double));
                vt_re_distribute(S, x);
                break;
            }
        }
    }
    ctx->exec_mode = mode;
    ctx->exec_variant = variant;
    if (!solved) return 1;
    // log det H^-1, and H^-1 itself column by column from the factor.
    S->joint->joint_logdet = -logdet;
    vt_re_joint_inverse(ctx, S, S->joint->joint_cov, step);
    S->joint->carried = carry != kVtCarryNone;
    if (carry == kVtCarryGradient) vt_re_carry_finish(ctx, S);
    if (carry != kVtCarryNone) vt_re_carried_value(ctx, S);
    return 0;
}

// With the effect lanes the search at a singular G takes the analytic data Hessian as well.
bool vt_re_joint_smooth(const ProcContext *ctx) { return ctx->n_random >= 2 && ctx->joint_lanes && !ctx->nested_alt_search; }

bool vt_re_any_singular(const ProcContext *ctx) {
    for (int l = 0; l < ctx->n_random; l++)
        for (const SubjectRecord *T = ctx->levels[l]->subjects; T; T = T->next)
            if (T->g_singular) return true;
    return false;
}
