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
    int level;        // the level of its inner effect, whose subject's part holds the entry
    int64_t within;   // the entry's place in that part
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

}  // namespace

int64_t vt_re_column_within(const ProcContext *ctx, int a, int b, int *level) {
    int col[16];
    level_columns(ctx, col);
    auto split = [&](int c, int *l, int *e) {
        for (int k = 0; k < ctx->n_random; k++)
            if (c >= col[k] && c < col[k] + ctx->levels[k]->n_effects) {
                *l = k;
                *e = c - col[k];
                return;
            }
    };
    int la = 0, ea = 0, lb = 0, eb = 0;
    split(a >= b ? a : b, &la, &ea);
    split(a >= b ? b : a, &lb, &eb);
    *level = la;
    return vt_re_within(ctx, la, ea, lb, eb);
}

namespace {

// The joint problem's value, gradient and (hessian) Hessian by the effects, in nested
// storage, from one run of each observation; with priors the members' normal priors are
// added, without them the terms are the data's alone (a singular G has no G^-1 to add).
// Each member's block of the gradient goes to its joint_grad. With carry the pass's sums
// are made on the same runs. The effects are set from the joint point P->x, which the
// callers have just distributed to the members' modes (the same values, without a walk
// from each observation to the records of its subjects).
int joint_eval(ProcContext *ctx, SubjectRecord *S, bool hessian, bool priors, int carry) {
    NlpProblem *P = S->joint->joint_problem;
    const int L = ctx->n_random, T = ctx->joint_size, N = S->joint->n_joint;
    const double *x = P->x;
    double *g = P->gradient, *H = S->joint->joint_hess;
    int col[16];
    level_columns(ctx, col);
    std::memset(g, 0, size_t(N) * sizeof(double));
    if (hessian) std::memset(H, 0, size_t(S->joint->profile_size) * sizeof(double));
    GradLane glanes[kTableLanes];
    HessLane hlanes[kTableLanes];
    const int n_grad = gradient_lanes(ctx, col, glanes, kTableLanes);
    const int n_hess = hessian ? ctx->n_joint_lanes : 0;
    const bool tables = n_grad >= 0 && n_hess <= kTableLanes;
    for (int k = 0; tables && k < n_hess; k++) {
        const int32_t *e = ctx->joint_lanes + 3 * k;
        hlanes[k].cell = ctx->joint_d2->results.value_slots[e[0]];
        hlanes[k].within = ctx->lane_within[k];
        hlanes[k].level = ctx->lane_level[k];
    }
    double *effects[16];
    int n_effects[16];
    bool one_each = true;   // every level has one effect (the usual random intercepts)
    for (int l = 0; l < L; l++) {
        effects[l] = ctx->levels[l]->effects;
        n_effects[l] = ctx->levels[l]->n_effects;
        one_each = one_each && n_effects[l] == 1;
    }
    double value = 0.0, weight = 1.0;
    bool failed = false;
    VtCarryCells cells;
    if (carry == kVtCarryGradient) {
        vt_re_carry_begin(ctx, S);
        vt_re_carry_cells(ctx, S, &cells);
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
        if (one_each)
            for (int l = 0; l < L; l++) effects[l][0] = x[map[col[l]]];
        else
            for (int l = 0; l < L; l++)
                for (int j = 0; j < n_effects[l]; j++) effects[l][j] = x[map[col[l] + j]];
        vt_run_program(ctx);
        const double v = *ctx->ll_value;
        if (ctx->run_failed || !std::isfinite(v) || vt_ll_failed(v, ctx->dist_code)) {
            if (ctx->run_failed) vt_run_failed(ctx, o);
            failed = true;
            break;
        }
        value -= v;
        // The pass takes the subject's weight after the run of its last observation.
        if (ctx->replicate) weight = *ctx->replicate_value;
        // Where each level's subject of this observation keeps its part.
        const int64_t *base = ctx->obs_part_bases + size_t(o) * L;
        if (carry == kVtCarryGradient) vt_re_carry_observation(ctx, S, o, &cells, base);
        if (tables) {
            for (int k = 0; k < n_grad; k++) g[map[glanes[k].column]] -= *glanes[k].cell;
            for (int k = 0; k < n_hess; k++) H[base[hlanes[k].level] + hlanes[k].within] -= *hlanes[k].cell;
            continue;
        }
        for (int l = 0; l < L; l++) {
            const DerivRequest *d1 = ctx->levels[l]->d1_request;
            if (!d1) continue;
            for (int k = 0; k < d1->results.count; k++)
                if (d1->wrt[k] >= ctx->n_params) g[map[col[l] + d1->wrt[k] - ctx->n_params]] -= *d1->results.value_slots[k];
        }
        for (int k = 0; k < n_hess; k++)
            H[base[ctx->lane_level[k]] + ctx->lane_within[k]] -= *ctx->joint_d2->results.value_slots[ctx->joint_lanes[3 * k]];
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
        if (hessian) {
            double *part = H + M->joint->profile_base;
            for (int a = 0; a < q; a++)
                for (int b = 0; b <= a; b++) part[num_packed_index(a, b)] += t->g_inverse[num_packed_sym_index(a, b)];
        }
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

namespace {

// A member's part of S's nested arrays: its own block and its border rows.
struct Part {
    int p, q, nr;
    const int32_t *rows;
    int64_t base;
    bool one;   // one effect, on its own path
    long own(int i, int j) const { return base + num_packed_index(i, j); }   // j <= i
    long border(int r, int i) const { return base + long(q) * (q + 1) / 2 + long(r) * q + i; }
};

inline Part part_of(const ProcContext *ctx, const SubjectRecord *S, int m) {
    const int32_t *place = member_place(ctx, S, m);
    const int q = S->joint->members[m]->q;
    return {place[0], q, place[1], place + 2, S->joint->members[m]->joint->profile_base, vt_re_one_effect(ctx, q)};
}

inline bool one_effect_arrow(const ProcContext *ctx, const SubjectRecord *S) { return vt_re_one_effect_arrow(ctx, S); }

inline long arrow_own(int m) { return m == 0 ? 0 : 2 * m - 1; }
inline long arrow_border(int m) { return 2 * m; }

}  // namespace

bool vt_re_joint_factor(ProcContext *ctx, SubjectRecord *S, double *logdet) {
    return vt_re_profile_factor(ctx, S, S->joint->joint_hess, nullptr, logdet);
}

bool vt_re_profile_factor(const ProcContext *ctx, const SubjectRecord *S, double *A, const double *floor, double *logdet) {
    auto low = [floor](int k, double s) { return !(s > (floor ? floor[k] : 0.0)) || !std::isfinite(s); };
    double ld = 0.0;
    if (one_effect_arrow(ctx, S)) {
        // The loops below for that shape, each operation in their order (vt_likelihood.h
        // says why the bits agree).
        for (int m = S->joint->n_joint - 1; m >= 0; m--) {
            const double s = A[arrow_own(m)];
            if (low(m, s)) return false;
            A[arrow_own(m)] = std::sqrt(s);
            ld += std::log(s);
            if (m == 0) break;
            A[arrow_border(m)] = A[arrow_border(m)] / A[arrow_own(m)];
            A[0] -= 0.0 + A[arrow_border(m)] * A[arrow_border(m)];
        }
        *logdet = ld;
        return true;
    }
    // Innermost members last in the list, eliminated first: a member's block then holds
    // what its inner members left, and its own elimination touches its ancestors alone.
    for (int m = S->joint->n_members - 1; m >= 0; m--) {
        const Part P = part_of(ctx, S, m);
        const int q = P.q, nr = P.nr;
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) {
                double s = A[P.own(i, j)];
                for (int k = 0; k < j; k++) s -= A[P.own(i, k)] * A[P.own(j, k)];
                if (i == j) {
                    if (low(P.p + i, s)) return false;
                    A[P.own(i, i)] = std::sqrt(s);
                    ld += std::log(s);
                } else {
                    A[P.own(i, j)] = s / A[P.own(j, j)];
                }
            }
        for (int r = 0; r < nr; r++)
            for (int i = 0; i < q; i++) {
                double s = A[P.border(r, i)];
                for (int k = 0; k < i; k++) s -= A[P.own(i, k)] * A[P.border(r, k)];
                A[P.border(r, i)] = s / A[P.own(i, i)];
            }
        // The update of the ancestors' rows among themselves: rows a >= b of the member lie
        // in ancestors ka (as far as kb or further) and kb, whose part holds the entry: its
        // own block when they are one, else its border row for row a.
        Part anc[16];
        int start[16], na = 0;
        for (int r = 0; r < nr; r += anc[na++].q) {
            anc[na] = part_of(ctx, S, S->joint->member_of[P.rows[r]]);
            start[na] = r;
        }
        for (int a = 0, ka = 0; a < nr; a++) {
            while (a >= start[ka] + anc[ka].q) ka++;
            for (int b = 0, kb = 0; b <= a; b++) {
                while (b >= start[kb] + anc[kb].q) kb++;
                double s = 0.0;
                for (int i = 0; i < q; i++) s += A[P.border(a, i)] * A[P.border(b, i)];
                const Part &B = anc[kb];
                const long e = ka == kb ? B.own(a - start[kb], b - start[kb]) : B.border(a - start[kb] - B.q, b - start[kb]);
                A[e] -= s;
            }
        }
    }
    *logdet = ld;
    return true;
}

namespace {

// One member's step of the forward solve with the factor, and of the backward one.
inline void forward_step(const double *A, const Part &P, double *v) {
    const int p = P.p, q = P.q, nr = P.nr;
    // One effect (the usual random intercept): the loops below with their bounds at 1.
    if (P.one) {
        const double x = v[p] / A[P.own(0, 0)];
        v[p] = x;
        for (int r = 0; r < nr; r++) v[P.rows[r]] -= 0.0 + A[P.border(r, 0)] * x;
        return;
    }
    for (int i = 0; i < q; i++) {
        double s = v[p + i];
        for (int k = 0; k < i; k++) s -= A[P.own(i, k)] * v[p + k];
        v[p + i] = s / A[P.own(i, i)];
    }
    for (int r = 0; r < nr; r++) {
        double s = 0.0;
        for (int i = 0; i < q; i++) s += A[P.border(r, i)] * v[p + i];
        v[P.rows[r]] -= s;
    }
}

inline void backward_step(const double *A, const Part &P, double *v) {
    const int p = P.p, q = P.q, nr = P.nr;
    if (P.one) {
        double x = v[p];
        for (int r = 0; r < nr; r++) x -= A[P.border(r, 0)] * v[P.rows[r]];
        v[p] = x / A[P.own(0, 0)];
        return;
    }
    for (int i = 0; i < q; i++)
        for (int r = 0; r < nr; r++) v[p + i] -= A[P.border(r, i)] * v[P.rows[r]];
    for (int i = q - 1; i >= 0; i--) {
        double s = v[p + i];
        for (int k = i + 1; k < q; k++) s -= A[P.own(k, i)] * v[p + k];
        v[p + i] = s / A[P.own(i, i)];
    }
}

inline bool zero_block(const Part &P, const double *v) {
    for (int i = 0; i < P.q; i++)
        if (!(v[P.p + i] == 0.0)) return false;
    return true;
}

// The solve with the factor; with sparse, a member whose block is still zero when the
// forward pass reaches it is passed over: its entries would stay +0 and its ancestors'
// lose +0 (the factor's entries being finite), so the result has the same bits.
void joint_solve(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *v, bool sparse) {
    const int members = S->joint->n_members;
    for (int m = members - 1; m >= 0; m--) {
        const Part P = part_of(ctx, S, m);
        if (sparse && zero_block(P, v)) continue;
        forward_step(A, P, v);
    }
    for (int m = 0; m < members; m++) backward_step(A, part_of(ctx, S, m), v);
}

// f(d, part, row) for every descendant d of member m, depth first, each after its
// ancestors, row being where effect e of m lies among its rows (its nearest ancestors'
// effects come first).
template <class F>
void each_descendant(const ProcContext *ctx, const SubjectRecord *S, int m, int e, F f) {
    struct Frame {
        int member, next, row;
    } stack[17];
    int top = 0;
    stack[0] = {m, S->joint->child_start[m], e};
    while (top >= 0) {
        Frame &fr = stack[top];
        if (fr.next == S->joint->child_start[fr.member + 1]) {
            top--;
            continue;
        }
        const int d = S->joint->children[fr.next++];
        const Part D = part_of(ctx, S, d);
        const int row = fr.member == m ? e : fr.row + part_of(ctx, S, fr.member).q;
        f(d, D, row);
        stack[++top] = {d, S->joint->child_start[d], row};
    }
}

// Column c of H^-1 for one_effect_arrow's shape, entries c and below into v (the rest
// untouched): the sparse unit solve with its operations in their order, written out for
// this shape, without the entries above the column, which that solve forms and drops.
void arrow_column(const SubjectRecord *S, int c, double *v) {
    const int N = S->joint->n_joint;
    const double *A = S->joint->joint_hess;
    const double a00 = A[0];
    // Forward: member c (a unit entry; the others zero and passed over), then the subject,
    // passed over where member c left it zero.
    double vc = 1.0, v0 = 1.0;
    if (c > 0) {
        vc = 1.0 / A[arrow_own(c)];
        v0 = 0.0;
        v0 -= 0.0 + A[arrow_border(c)] * vc;
    }
    if (!(v0 == 0.0)) v0 = v0 / a00;
    // Back: the subject, then the members from c on.
    v0 = v0 / a00;
    if (c == 0) v[0] = v0;
    for (int i = c > 0 ? c : 1; i < N; i++) {
        double x = i == c ? vc : 0.0;
        x -= A[arrow_border(i)] * v0;
        v[i] = x / A[arrow_own(i)];
    }
}

}  // namespace

void vt_re_joint_solve(ProcContext *ctx, SubjectRecord *S, double *v) { joint_solve(ctx, S, S->joint->joint_hess, v, false); }

void vt_re_profile_solve(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *v) { joint_solve(ctx, S, A, v, false); }

void vt_re_joint_inverse(const ProcContext *ctx, const SubjectRecord *S, double *work) {
    vt_re_profile_inverse(ctx, S, S->joint->joint_hess, S->joint->cov_profile, work);
}

void vt_re_profile_inverse(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *C, double *work) {
    const int N = S->joint->n_joint, members = S->joint->n_members;
    if (one_effect_arrow(ctx, S)) {
        // Column 0 holds the subject's entry and the members' borders; column c its own.
        const double a00 = A[0];
        double v0 = 1.0 / a00 / a00;
        C[0] = v0;
        for (int i = 1; i < N; i++) {
            double x = 0.0;
            x -= A[arrow_border(i)] * v0;
            C[arrow_border(i)] = x / A[arrow_own(i)];
        }
        for (int c = 1; c < N; c++) {
            const double vc = 1.0 / A[arrow_own(c)];
            double w0 = 0.0;
            w0 -= 0.0 + A[arrow_border(c)] * vc;
            if (!(w0 == 0.0)) w0 = w0 / a00;
            w0 = w0 / a00;
            double x = vc;
            x -= A[arrow_border(c)] * w0;
            C[arrow_own(c)] = x / A[arrow_own(c)];
        }
        return;
    }
    // Column c of member m by the sparse unit solve, restricted to what its entries on the
    // pattern need: the forward pass reaches only m and its ancestors (the other members
    // stay zero and are passed over), and the backward pass forms a member from its
    // ancestors alone, so m's ancestors, m and its descendants, each after its ancestors,
    // give the bits the whole solve gives. work: n_joint doubles, zero, left zero.
    int32_t chain[16];
    auto descendants = [&](int m, int e, auto f) {
        each_descendant(ctx, S, m, e, [&](int, const Part &D, int row) { f(D, row); });
    };
    for (int m = 0; m < members; m++) {
        const Part P = part_of(ctx, S, m);
        int depth = 0;
        for (int k = m;;) {
            chain[depth++] = k;
            const int32_t *place = member_place(ctx, S, k);
            if (place[1] == 0) break;
            k = S->joint->member_of[place[2]];
        }
        for (int e = 0; e < P.q; e++) {
            const int c = P.p + e;
            work[c] = 1.0;
            for (int k = 0; k < depth; k++) {
                const Part Q = part_of(ctx, S, chain[k]);
                if (!zero_block(Q, work)) forward_step(A, Q, work);
            }
            for (int k = depth - 1; k >= 0; k--) backward_step(A, part_of(ctx, S, chain[k]), work);
            for (int i = e; i < P.q; i++) C[P.own(i, e)] = work[P.p + i];
            // The descendants, depth first, each with the row of c among its rows; then the
            // column's entries zeroed again.
            descendants(m, e, [&](const Part &D, int row) {
                backward_step(A, D, work);
                for (int i = 0; i < D.q; i++) C[D.border(row, i)] = work[D.p + i];
            });
            for (int k = 0; k < depth; k++) {
                const Part Q = part_of(ctx, S, chain[k]);
                for (int i = 0; i < Q.q; i++) work[Q.p + i] = 0.0;
            }
            descendants(m, e, [&](const Part &D, int) {
                for (int i = 0; i < D.q; i++) work[D.p + i] = 0.0;
            });
        }
    }
}

void vt_re_cov_columns(const ProcContext *ctx, const SubjectRecord *S, double *work, void (*visit)(void *, int, const double *),
                       void *arg) {
    const int N = S->joint->n_joint;
    const bool arrow = one_effect_arrow(ctx, S);
    for (int c = 0; c < N; c++) {
        if (arrow) {
            arrow_column(S, c, work);
        } else {
            std::memset(work, 0, size_t(N) * sizeof(double));
            work[c] = 1.0;
            joint_solve(ctx, S, S->joint->joint_hess, work, true);
        }
        visit(arg, c, work);
    }
}

int vt_re_joint_newton(ProcContext *ctx, SubjectRecord *S, int carry) {
    VT_ASSERT(carry == kVtCarryNone || ctx->ll_quadratic);
    NlpProblem *P = S->joint->joint_problem;
    const int N = S->joint->n_joint;
    double *x = P->x, *g = P->gradient, *step = S->joint->sweep_vec, *start = S->joint->work_vec;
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
            // In small units EBTOL can exceed a good part of an effect's posterior spread:
            // a mode left that far off moves the outer gradient by as much, and the result's
            // Hessian with it. So the step, where it is exact, is also measured in those
            // spreads (g' H^-1 g is its squared length in them).
            if (big < ctx->ebtol && (!ctx->ll_quadratic || num_dot_same_stride(g, step, N, 1) < ctx->ebtol * ctx->ebtol)) {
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
    // log det H^-1, and H^-1 on the pattern from the factor; the covariance is the factor's.
    S->joint->joint_logdet = -logdet;
    std::memset(step, 0, size_t(N) * sizeof(double));
    vt_re_joint_inverse(ctx, S, step);
    vt_re_dense_cov_drop(S);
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

namespace {

// Entry (o, i) of F' (transposed) or F, F a member's lower G factor: F'(o, i) = F(i, o).
inline double side(const double *F, bool transposed, int o, int i) {
    if (transposed) return i >= o ? F[num_packed_index(i, o)] : 0.0;
    return i <= o ? F[num_packed_index(o, i)] : 0.0;
}

// The ancestors of a member's part, each with its first row among the part's border rows.
struct Ancestors {
    Part part[16];
    const double *factor[16];
    int start[16], count;
};

void ancestors_of(const ProcContext *ctx, const SubjectRecord *S, const Part &P, Ancestors *a) {
    a->count = 0;
    for (int r = 0; r < P.nr; r += a->part[a->count++].q) {
        const int k = S->joint->member_of[P.rows[r]];
        a->part[a->count] = part_of(ctx, S, k);
        a->factor[a->count] = S->joint->members[k]->g_factor;
        a->start[a->count] = r;
    }
}

// The column of S's nested array H at effect a of member m, scattered into v (zero on
// entry): m's own block, its ancestors' rows and every descendant's border row there.
// The descendants visited, depth first, each after its ancestors, go to list.
int column_of(const ProcContext *ctx, const SubjectRecord *S, const double *H, int m, int a, double *v, int32_t *list) {
    const Part P = part_of(ctx, S, m);
    for (int i = 0; i < P.q; i++) v[P.p + i] = H[i >= a ? P.own(i, a) : P.own(a, i)];
    for (int r = 0; r < P.nr; r++) v[P.rows[r]] = H[P.border(r, a)];
    int n = 0;
    each_descendant(ctx, S, m, a, [&](int d, const Part &D, int row) {
        for (int i = 0; i < D.q; i++) v[D.p + i] = H[D.border(row, i)];
        list[n++] = d;
    });
    return n;
}

// v's block of member k times its G factor, F' v (transposed) or F v, in place.
void factor_times(const SubjectRecord *S, const Part &P, int k, bool transposed, double *v) {
    const double *F = S->joint->members[k]->g_factor;
    double *x = v + P.p;
    if (transposed) {
        for (int i = 0; i < P.q; i++) {
            double s = 0.0;
            for (int j = i; j < P.q; j++) s += F[num_packed_index(j, i)] * x[j];
            x[i] = s;
        }
    } else {
        for (int i = P.q - 1; i >= 0; i--) {
            double s = 0.0;
            for (int j = 0; j <= i; j++) s += F[num_packed_index(i, j)] * x[j];
            x[i] = s;
        }
    }
}

}  // namespace

void vt_re_factor_congruence(const ProcContext *ctx, const SubjectRecord *S, const double *A, double *B, bool transposed) {
    for (int m = 0; m < S->joint->n_members; m++) {
        const Part P = part_of(ctx, S, m);
        const double *F = S->joint->members[m]->g_factor;
        const int q = P.q;
        auto own = [&](int s, int t) { return A[s >= t ? P.own(s, t) : P.own(t, s)]; };
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) {
                double sum = 0.0;
                for (int s = 0; s < q; s++)
                    for (int t = 0; t < q; t++) sum += side(F, transposed, i, s) * own(s, t) * side(F, transposed, j, t);
                B[P.own(i, j)] = sum;
            }
        Ancestors an;
        ancestors_of(ctx, S, P, &an);
        for (int k = 0; k < an.count; k++)
            for (int e = 0; e < an.part[k].q; e++)
                for (int i = 0; i < q; i++) {
                    double sum = 0.0;
                    for (int s = 0; s < an.part[k].q; s++)
                        for (int t = 0; t < q; t++)
                            sum += side(an.factor[k], transposed, e, s) * A[P.border(an.start[k] + s, t)] * side(F, transposed, i, t);
                    B[P.border(an.start[k] + e, i)] = sum;
                }
    }
}

void vt_re_factor_solve(const ProcContext *ctx, const SubjectRecord *S, const double *Mf, double *v) {
    const int members = S->joint->n_members;
    for (int m = 0; m < members; m++) factor_times(S, part_of(ctx, S, m), m, true, v);
    joint_solve(ctx, S, Mf, v, false);
    for (int m = 0; m < members; m++) factor_times(S, part_of(ctx, S, m), m, false, v);
}

bool vt_re_singular_blocks(ProcContext *ctx, SubjectRecord *S, const double *H, const double *Mf) {
    const int N = S->joint->n_joint, members = S->joint->n_members;
    int qmax = 1;
    for (int m = 0; m < members; m++) qmax = S->joint->members[m]->q > qmax ? S->joint->members[m]->q : qmax;
    // q columns of N, zero between members, and the list of a member's descendants.
    void *taken = vt_re_dense_take(ctx, S, double(qmax) * N + 0.5 * members + 1.0);
    if (!taken) return false;
    auto *block = static_cast<double *>(taken);
    double *Z = block;
    auto *list = reinterpret_cast<int32_t *>(block + size_t(qmax) * N);
    for (int m = 0; m < members; m++) {
        const Part P = part_of(ctx, S, m);
        const int q = P.q;
        int n = 0;
        // y = Lg' H e_c for each effect c of m, then z = F^-1 y with M = F F': y lies on m, its
        // ancestors and its descendants, and each forward step moves a member's entries into
        // its ancestors' alone, so the steps of m's descendants (each before its ancestors),
        // of m and of its ancestors give z on the same members.
        for (int a = 0; a < q; a++) {
            double *z = Z + size_t(a) * N;
            n = column_of(ctx, S, H, m, a, z, list);
            for (int k = n - 1; k >= 0; k--) factor_times(S, part_of(ctx, S, list[k]), list[k], true, z);
            factor_times(S, P, m, true, z);
            for (int c = 0; c < P.nr;) {
                const int k = S->joint->member_of[P.rows[c]];
                const Part A = part_of(ctx, S, k);
                factor_times(S, A, k, true, z);
                c += A.q;
            }
            for (int k = n - 1; k >= 0; k--) forward_step(Mf, part_of(ctx, S, list[k]), z);
            forward_step(Mf, P, z);
            for (int c = 0; c < P.nr;) {
                const Part A = part_of(ctx, S, S->joint->member_of[P.rows[c]]);
                // The ancestors' own steps, nearest first: each moves entries into the next.
                forward_step(Mf, A, z);
                c += A.q;
            }
        }
        // The own block of H - Y' M^-1 Y, Y = Lg' H: z_a . z_b over those members, then the
        // columns zeroed there again.
        double *K = S->joint->members[m]->joint->adj_work;
        auto span = [&](auto f) {
            for (int k = n - 1; k >= 0; k--) {
                const Part D = part_of(ctx, S, list[k]);
                for (int i = 0; i < D.q; i++) f(D.p + i);
            }
            for (int i = 0; i < q; i++) f(P.p + i);
            for (int r = 0; r < P.nr; r++) f(P.rows[r]);
        };
        for (int a = 0; a < q; a++)
            for (int b = 0; b <= a; b++) {
                const double *za = Z + size_t(a) * N, *zb = Z + size_t(b) * N;
                double s = 0.0;
                span([&](int k) { s += za[k] * zb[k]; });
                K[num_packed_index(a, b)] = H[P.own(a, b)] - s;
            }
        for (int a = 0; a < q; a++) {
            double *z = Z + size_t(a) * N;
            span([&](int k) { z[k] = 0.0; });
        }
    }
    vt_re_dense_give(&taken);
    return true;
}
