// The empirical Bayes mode of one subject: the inner objective (minus the log joint
// density of the subject's data and effects) with its gradient and Hessian, the swept
// Newton step with one ridged retry (the ridge is vt_eb_ridge.cpp), and the damped Newton
// search.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// A Newton step below this makes the next walk the full one, which gathers the sums at
// the mode. On binary data the step before a search's last is below it in 95% of the
// searches; a smaller bound leaves more searches to the separate runs than it saves.
constexpr double kGatherStep = 1e-5;

char *sweep_status(ProcContext *ctx, RandomLevel *lv) {
    if (!lv->sweep_status)
        lv->sweep_status = static_cast<char *>(mod_alloc(ctx->eval_pool, size_t(lv->n_effects) + 2, kMemPassWork));
    return lv->sweep_status;
}

// Sweeps pivots 0..q-1 of the order-m matrix A in place (see vt_sweep_pivots).
bool sweep_block(ProcContext *ctx, RandomLevel *lv, double *A, int q, int m, bool ridge_exit, bool negate_tol,
                 double *logdet) {
    return vt_sweep_pivots(ctx, A, q, m, sweep_status(ctx, lv), lv->diag_work, lv->q_work, ridge_exit, negate_tol,
                           logdet);
}

// The singular-G form: H holds the data Hessian. The posterior covariance is Lg P Lg'
// with P = (I + Lg' H Lg)^-1, which needs no inverse of H: a subject whose data say nothing
// about a direction that G spans leaves H singular, and (H^- + G)^- would then treat that
// direction as known exactly. X = H - H Lg P Lg' H is (H^-1 + G)^-1 wherever H is regular.
double newton_singular(ProcContext *ctx, RandomLevel *lv, int with_gradient) {
    int q = lv->n_effects, qq = q * (q + 1) / 2;
    vt_level_matrix_work(lv);
    double *A = lv->inner_hessian, logdet = 0.0;
    const double *G = lv->g_copy;
    double *W1 = lv->sg_work, *W2 = W1 + q * q, *W3 = W2 + q * q;
    double *P1 = lv->sg_packed, *P2 = P1 + qq, *P3 = P2 + qq;
    // P2 = I + Lg' H Lg; its inverse P1 = P, and the log-determinant of P from the sweep.
    std::memcpy(P2, A, size_t(qq) * sizeof(double));
    num_packed_tri_product(lv->g_factor, P2, q, W3);
    for (int i = 0; i < q; i++) P2[num_packed_sym_index(i, i)] += 1.0;
    std::memcpy(P1, P2, size_t(qq) * sizeof(double));
    sweep_block(ctx, lv, P1, q, q, false, true, &logdet);
    // H^- for the parameter sensitivities (they meet it only through X H^-, whose range
    // stays in that of H).
    std::memcpy(lv->h_inverse, A, size_t(qq) * sizeof(double));
    double unused;
    sweep_block(ctx, lv, lv->h_inverse, q, q, false, true, &unused);
    // W2 = Lg P Lg', then X = H - H W2 H and W1 = I - G X.
    double *C = P3;
    std::memcpy(C, P1, size_t(qq) * sizeof(double));
    num_packed_congruence(lv->g_factor, C, q, W3);
    for (int i = 0; i < q; i++)
        for (int j = 0; j <= i; j++) W2[i * q + j] = W2[j * q + i] = C[num_packed_sym_index(i, j)];
    num_packed_product_full(A, C, W1, q);      // H W2
    num_dense_times_packed(W1, A, W3, q, q);   // H W2 H
    for (int i = 0; i < q; i++)
        for (int j = 0; j <= i; j++)
            lv->hg_inverse[num_packed_sym_index(i, j)] = A[num_packed_sym_index(i, j)] - 0.5 * (W3[i * q + j] + W3[j * q + i]);
    num_packed_product_full(G, lv->hg_inverse, W1, q);
    for (int i = 0; i < q; i++)
        for (int j = 0; j < q; j++) W1[i * q + j] = (i == j ? 1.0 : 0.0) - W1[i * q + j];
    if (with_gradient) {
        const double *b = lv->effects;
        double *step = A + qq;
        for (int i = 0; i < q; i++) {
            double s = 0.0;
            for (int j = 0; j < q; j++)
                s += W1[i * q + j] * (b[j] - *lv->expr_values[j]) + W2[i * q + j] * lv->prior_grad[j];
            step[i] = s;
        }
    }
    std::memcpy(P3, P1, size_t(qq) * sizeof(double));
    for (int i = 0; i < q; i++) {
        double di = std::fabs(P1[num_packed_sym_index(i, i)]);
        num_chol_append_row(i, P3, di != 0.0 ? ctx->singchol * di : ctx->singchol);
    }
    for (int i = 0; i < q; i++)
        for (int j = 0; j <= i; j++) A[num_packed_sym_index(i, j)] = W2[i * q + j];
    return logdet;
}

// The objective fills the gradient and the Hessian: their callbacks only count.
int count_calls(NlpProblem *p) {
    p->grad_calls++;
    return 0;
}
int count_hessian_calls(NlpProblem *p) {
    p->hess_calls++;
    return 0;
}

// A walk's further sums start at zero (the mixed and third sums, the one-point cell and
// its gradient arrays), and the gathering asks for what they need.
void start_walk_sums(ProcContext *ctx, RandomLevel *lv, int *bits) {
    const int w = lv->walk_sums;
    if (!w) return;
    const int q = lv->n_effects, n = ctx->n_params, m = q * (q + 1) / 2;
    if (w & kVtWalkSensitivity) {
        *bits |= ctx->adaptive_scale ? kVtGatherMixed | kVtGatherThird : kVtGatherMixed;
        std::memset(lv->mixed_sum, 0, size_t(q) * n * sizeof(double));
        if (ctx->adaptive_scale) std::memset(lv->third_sum, 0, size_t(n + q) * m * sizeof(double));
    }
    if (w & kVtWalkPassCell) lv->point_values[0] = 0.0;
    if (w & kVtWalkPassGradient)
        for (int i = 0; i < lv->n_point_arrays; i++) lv->point_arrays[i][0] = 0.0;
    lv->walk_failed_obs = -1;
}

// An observation's share of the further sums, in the order and form of the passes that
// would otherwise make them: the sensitivities' walk and the quadrature's one point.
void add_walk_sums(ProcContext *ctx, RandomLevel *lv) {
    const int w = lv->walk_sums;
    if (w & kVtWalkSensitivity) {
        const int qn = lv->n_effects * ctx->n_params;
        for (int i = 0; i < qn; i++) lv->mixed_sum[i] += lv->mixed_block[i];
    }
    if ((w & kVtWalkPassCell) && vt_cell_add(lv->point_values[0], ctx->obs_ll, ctx->dist_code) && (w & kVtWalkPassGradient))
        for (int i = 0; i < lv->n_point_arrays; i++) lv->point_arrays[i][0] += lv->gradient[i];
}

// How a search takes a log-likelihood quadratic in the effects, whose mode is one Newton
// step from any point: not at all (0: the search as for any model), with a lean walk and
// the step (1: no caller wants sums of the walk at the mode), or with one walk that gathers
// and the step, the sums then carried to the mode (2). Carrying a parameter's gradient and
// the mixed sums needs the third sums, which only the walk for adaptive scaling gathers.
int one_step_search(const ProcContext *ctx, const RandomLevel *lv) {
    if (!ctx->ll_quadratic || lv->dist_kind != kVtDistNormal || lv->g_singular || ctx->keeps_program_state) return 0;
    const int w = lv->walk_sums;
    if (w == 0) return 1;
    const bool third = (w & kVtWalkSensitivity) && ctx->adaptive_scale && lv->d3_request;
    return (w & (kVtWalkSensitivity | kVtWalkPassGradient)) && !third ? 0 : 2;
}

// The swept Newton step of the bordered matrix without the ridge: false, the matrix as it
// was, when a pivot fails. The matrix before the sweep stays in inner_hessian_copy.
bool exact_newton_step(ProcContext *ctx, RandomLevel *lv, double *logdet) {
    const int q = lv->n_effects, mm = (q + 1) * (q + 2) / 2;
    std::memcpy(lv->inner_hessian_copy, lv->inner_hessian, size_t(mm) * sizeof(double));
    if (sweep_block(ctx, lv, lv->inner_hessian, q, q + 1, true, false, logdet)) return true;
    std::memcpy(lv->inner_hessian, lv->inner_hessian_copy, size_t(mm) * sizeof(double));
    return false;
}

// Carries the sums of a walk at the effects u0 to the mode u0 - s, exactly when the
// log-likelihood is quadratic in the effects: the data's effect gradient is linear there, each
// parameter's gradient quadratic (its slopes the mixed sums, its curvature the third sums),
// the mixed sums linear and the third sums and the Hessian constant. The data's gradient and
// Hessian at u0 are the objective's (in inner_hessian_copy) less the prior's.
template <int Q>
void carry_walk_sums(ProcContext *ctx, RandomLevel *lv, const double *u0, const double *s) {
    const int q = Q > 0 ? Q : lv->n_effects, n = ctx->n_params, m = q * (q + 1) / 2, w = lv->walk_sums;
    const double *Hf = lv->inner_hessian_copy, *gf = Hf + m, *Gi = lv->g_inverse;
    double dll = 0.0;
    for (int r = 0; r < q; r++) {
        double hd = 0.0, prior = 0.0;   // the data Hessian times the step, the prior's gradient
        for (int c = 0; c < q; c++) {
            const size_t rc = num_packed_sym_index(r, c);
            hd -= (Gi[rc] - Hf[rc]) * s[c];
            prior += Gi[rc] * (u0[c] - *lv->expr_values[c]);
        }
        dll -= s[r] * ((prior - gf[r]) + 0.5 * hd);
        if ((w & kVtWalkPassGradient) && n + r < lv->n_point_arrays) lv->point_arrays[n + r][0] += hd;
    }
    if (w & kVtWalkPassCell) lv->point_values[0] += dll;
    for (int k = 0; k < n && (w & (kVtWalkPassGradient | kVtWalkSensitivity)); k++) {
        const double *T = lv->third_sum + size_t(k) * m;
        double dk = 0.0;
        for (int r = 0; r < q; r++) {
            double t = 0.0;
            for (int c = 0; c < q; c++) t -= T[num_packed_sym_index(r, c)] * s[c];
            double &mixed = lv->mixed_sum[size_t(r) * n + k];
            dk -= s[r] * (mixed + 0.5 * t);
            if (w & kVtWalkSensitivity) mixed += t;
        }
        if (w & kVtWalkPassGradient) lv->point_arrays[k][0] += dk;
    }
}

// How many times the magnitude of the subject's terms at the mode the inner objective at a
// walk may reach for a step from that walk to stand for the mode: a value carried over the
// step keeps what rounding leaves of the walk's sums, up to 2^40 times the rounding of a
// walk at the mode (twelve of a double's sixteen digits). Starts far from the optimum (a
// residual variance orders of magnitude too small) lose fewer and keep the one step, whose
// values start from the effects' means and so follow from the parameters alone, as
// difference derivatives need; at 2^20 such fits from s2e = 1e-6 no longer ended.
constexpr double kOneStepReach = 1099511627776.0;

// The objective's fall g's/2 along the exact step s, its gradient in inner_hessian_copy:
// exact for a log-likelihood quadratic in the effects.
template <int Q>
double exact_step_fall(const RandomLevel *lv, const double *s) {
    const int q = Q > 0 ? Q : lv->n_effects;
    const double *g = lv->inner_hessian_copy + q * (q + 1) / 2;
    double fall = 0.0;
    for (int k = 0; k < q; k++) fall += g[k] * s[k];
    return 0.5 * fall;
}

// Whether the one step s from the walk whose inner objective is f0 keeps the digits of the
// value at the mode.
template <int Q>
bool one_step_keeps_digits(const RandomLevel *lv, double f0, const double *s) {
    const double fall = exact_step_fall<Q>(lv, s);
    return std::fabs(f0) + std::fabs(fall) <= kOneStepReach * (std::fabs(f0 - fall) + lv->walk_terms);
}

// The subject's stored mode: the record (cache) or the per-subject array (data set).
double *stored_mode(ProcContext *ctx, RandomLevel *lv) {
    if (ctx->read_mode == kVtReadCache) return lv->cur_subject->eb_mode;
    return ctx->subject_modes + size_t(lv->n_effects) * lv->subject_count;
}

// Whether the subject's search is expected to end on the walk after its first step. A
// cached subject remembers its own last search: a worker evaluating it has not seen the
// subject one thread took before it, and the walks (with the notes their runs count)
// must be one thread's. A group read from the data set, which no worker evaluates, goes by
// the level's last search.
bool one_step_expected(const ProcContext *ctx, const RandomLevel *lv) {
    return ctx->read_mode == kVtReadCache ? lv->cur_subject->walk_one_step != 0 : lv->walk_one_step != 0;
}
void expect_one_step(const ProcContext *ctx, RandomLevel *lv, bool expected) {
    if (ctx->read_mode == kVtReadCache)
        lv->cur_subject->walk_one_step = expected;
    else
        lv->walk_one_step = expected;
}

// Whether a search's mode followed from the parameters alone: its one exact step from the
// effects' means (or from the means where no mode was stored), kept to the end. A search
// from the mode the subject's last evaluation left, or one that went on by iterations,
// ends where that start leads, within EBTOL: the same point evaluated after other points
// then gives other digits.
void trace_search(ProcContext *ctx, bool own) {
    if (!own) ctx->eb_search_trace = kVtSearchFromState;
    else if (ctx->eb_search_trace == kVtSearchNone) ctx->eb_search_trace = kVtSearchOwn;
}

}  // namespace

bool vt_sweep_pivots(ProcContext *ctx, double *A, int q, int m, char *st, double *d, double *work, bool ridge_exit,
                     bool negate_tol, double *logdet) {
    VT_ASSERT(q >= 0 && q <= m);
    for (int k = 0; k < q; k++) d[k] = A[num_packed_sym_index(k, k)];
    for (int k = 0; k <= q; k++) st[k] = '0';
    *logdet = 0.0;
    for (int k = 0; k < q; k++) {
        double ad = std::fabs(d[k]);
        double tol = ad > kSweepScaleFloor ? ctx->singsweep * ad : ctx->singsweep;
        double akk = A[num_packed_sym_index(k, k)];
        host_sweep_pivot(A, k, m, st, work, negate_tol ? -tol : tol);
        if (st[k] == '1') {
            *logdet -= std::log(std::fabs(akk));
        } else if (ridge_exit) {
            return false;
        } else {
            for (int j = 0; j < m; j++) A[num_packed_sym_index(k, j)] = 0.0;
        }
    }
    return true;
}

namespace {

template <int Q>
int eb_objective(NlpProblem *p, ProcContext *ctx, RandomLevel *lv) {
    const int q = Q > 0 ? Q : lv->n_effects, qq = q * (q + 1) / 2;
    p->func_calls++;
    double f = 0.0;
    double *grad = p->gradient;
    std::memset(grad, 0, size_t(q) * sizeof(double));
    std::memset(lv->inner_hessian, 0, size_t(qq) * sizeof(double));

    // A lean walk computes the effects' derivatives alone and gathers no further sums;
    // a walk at the mode whose sums are the one point's value alone runs lean as well.
    struct Sums {
        double f;
        double *grad;
        int bits;   // gather bits
        int o;      // observations visited
        bool gather;
        bool direct;   // one level: the walk's gathering straight into the sums
    } sums{0.0, grad, kVtGatherValue | kVtGatherGradient | kVtGatherEffectHessian, 0,
           lv->walk_sums != 0 && !lv->walk_lean, false};
    const int32_t variant = ctx->exec_variant;
    if (sums.gather) start_walk_sums(ctx, lv, &sums.bits);
    if (lv->walk_lean || (sums.gather && !(lv->walk_sums & (kVtWalkSensitivity | kVtWalkPassGradient)))) {
        sums.bits |= kVtGatherEffectsOnly;
        ctx->exec_variant = kProgramRunEffectDerivatives;
    }
    // The magnitudes need each run's effect gradient, which the direct gathering does not
    // form: such a walk gathers as for any level, to the same sums bit for bit.
    const bool magnitudes = lv->walk_magnitudes != 0;
    sums.direct = ctx->n_random == 1 && lv->gather_map && !(sums.bits & kVtGatherEffectsOnly) && !magnitudes;
    lv->walk_abs_ll = lv->walk_abs_grad = 0.0;
    vt_eb_subject_walk_with(ctx, lv, [ctx, lv, &sums, magnitudes](bool ran) {
        const int visit = sums.o++;
        if (!ran) {
            sums.f = kVtFailValue;
            if (lv->walk_failed_obs < 0) lv->walk_failed_obs = visit;
            return;
        }
        ctx->gather_bits = sums.bits;
        if (sums.direct && vt_gather_walk(ctx, lv, sums.grad, sums.gather ? lv->walk_sums : 0)) {
            sums.f = !vt_ll_failed(ctx->obs_ll, ctx->dist_code) ? sums.f - ctx->obs_ll : kVtFailValue;
            return;
        }
        vt_gather_derivatives(ctx);
        sums.f = !vt_ll_failed(ctx->obs_ll, ctx->dist_code) ? sums.f - ctx->obs_ll : kVtFailValue;
        const double *g = lv->gradient + ctx->n_params;
        for (int k = 0; k < lv->n_effects; k++) sums.grad[k] -= g[k];
        if (sums.gather) add_walk_sums(ctx, lv);
        if (magnitudes) {
            lv->walk_abs_ll += std::fabs(ctx->obs_ll);
            for (int k = 0; k < lv->n_effects; k++) lv->walk_abs_grad += std::fabs(g[k]);
        }
    });
    lv->walk_terms = sums.o;
    ctx->exec_variant = variant;
    lv->walk_gathered = sums.gather;
    f = sums.f;
    for (int k = 0; k < qq; k++) p->hessian[k] = -lv->inner_hessian[k];

    if (lv->dist_kind == kVtDistNormal) {
        double *w = lv->diag_work;
        for (int k = 0; k < q; k++) w[k] = lv->effects[k] - *lv->expr_values[k];
        double quad = 0.0;
        if (!lv->g_singular) {
            // The data's own Hessian tells whether G is small against it (vt_quadrature.cpp).
            std::memcpy(lv->data_hessian, p->hessian, size_t(qq) * sizeof(double));
            for (int i = 0; i < q; i++) {
                double t = 0.0;
                for (int j = 0; j < q; j++) t += lv->g_inverse[num_packed_sym_index(i, j)] * w[j];
                quad += w[i] * t;
                grad[i] += t;
                if (magnitudes) lv->walk_abs_grad += std::fabs(t);
            }
            for (int k = 0; k < qq; k++) p->hessian[k] += lv->g_inverse[k];
        } else {
            for (int k = 0; k < q; k++) quad -= w[k] * grad[k];
            std::memcpy(lv->prior_grad, grad, size_t(q) * sizeof(double));
            std::memcpy(lv->data_hessian, p->hessian, size_t(qq) * sizeof(double));
        }
        if (f < kVtFailValue) f += 0.5 * quad;
        if (magnitudes) lv->walk_abs_ll += std::fabs(0.5 * quad);
    }
    p->f = f;
    return 0;
}

}  // namespace

int vt_eb_objective(NlpProblem *p) {
    ProcContext *ctx = static_cast<ProcContext *>(p->owner);
    RandomLevel *lv = vt_eb_level(ctx);
    return vt_small_order(lv->n_effects, [&](auto Q) { return eb_objective<Q()>(p, ctx, lv); });
}

double vt_eb_newton_step(ProcContext *ctx, int with_gradient, int allow_ridge) {
    RandomLevel *lv = vt_eb_level(ctx);
    if (lv->g_singular) return newton_singular(ctx, lv, with_gradient);
    int q = lv->n_effects, m = q + with_gradient, mm = m * (m + 1) / 2;
    double *A = lv->inner_hessian;
    for (;;) {
        if (allow_ridge) std::memcpy(lv->inner_hessian_copy, A, size_t(mm) * sizeof(double));
        double logdet;
        if (sweep_block(ctx, lv, A, q, m, allow_ridge != 0, false, &logdet)) return logdet;
        std::memcpy(A, lv->inner_hessian_copy, size_t(mm) * sizeof(double));
        double r = vt_eb_ridge(A, q, ctx->debug);
        if (!std::isfinite(r)) return num_missing;
        allow_ridge = 0;
    }
}

namespace {

// How a Newton search of the mode ended: at the mode; or not, with within_bounds when no
// step failed to form (its iterations or halvings ran out, which a bound the sums' rounding
// cannot meet explains); after iter iterations.
struct NewtonEnd {
    bool found = false;
    bool within_bounds = true;
    int iter = 0;
};

// The most the recursive sum of `terms` terms whose magnitudes add to `magnitude` can be off
// by rounding, each term allowed a few roundings of its own.
inline double sum_rounding(int terms, double magnitude) { return (double(terms) + 16.0) * kNumEpsHalf * magnitude; }

// Whether the objective's fall along the exact step s (g's/2, its gradient in
// inner_hessian_copy) is below the rounding of its value f: a step below EBTOL that the
// search leaves untaken then changes nothing the objective can show. An effect whose
// posterior spread is far below EBTOL (a tiny variance) is not so: there the step left
// untaken is a good part of the spread, and the value and the parameters' gradient
// at the point the search stops are not the likelihood's.
template <int Q>
bool one_step_below_rounding(const RandomLevel *lv, double f, const double *s) {
    return std::fabs(exact_step_fall<Q>(lv, s)) <= sum_rounding(lv->walk_terms, std::fabs(f));
}

// The largest row sum of magnitudes of a packed symmetric q x q matrix: what it can make
// of an error of that size in each entry of a vector.
template <int Q>
double packed_row_norm(const double *A, int q_any) {
    const int q = Q > 0 ? Q : q_any;
    double most = 0.0;
    for (int i = 0; i < q; i++) {
        double row = 0.0;
        for (int j = 0; j < q; j++) row += std::fabs(A[num_packed_sym_index(i, j)]);
        most = std::fmax(most, row);
    }
    return most;
}

// Whether the Newton step s (after the sweep: H^-1 in the leading block of inner_hessian)
// has come within its bounds on the effects' own scale. The step is H^-1 times the
// gradient, whose sum is off by its rounding (the walk summed its magnitudes); and EBTOL
// in the units of each effect's posterior spread (the root of H^-1's diagonal) ends the
// search at the same precision whatever the data's units, where rounding in the model's
// own terms keeps the step above EBTOL itself. *widest: the largest bound of an effect.
template <int Q>
bool step_within_scale(const ProcContext *ctx, const RandomLevel *lv, const double *s, double *widest) {
    const int q = Q > 0 ? Q : lv->n_effects;
    const double step_rounding =
        sum_rounding(lv->walk_terms, lv->walk_abs_grad) * packed_row_norm<Q>(lv->inner_hessian, q);
    const double bound = std::fmax(ctx->ebtol, step_rounding);
    bool within = true;
    *widest = bound;
    for (int k = 0; k < q; k++) {
        const double spread = std::sqrt(lv->inner_hessian[num_packed_sym_index(k, k)]);
        const double bound_k = std::fmax(bound, ctx->ebtol * spread);
        *widest = std::fmax(*widest, bound_k);
        within = within && std::fabs(s[k]) < bound_k;
    }
    return within;
}

// A Newton search whose steps no longer shrink but turn back, each a hundred-millionth of
// the effect's posterior spread or less, goes back and forth between two points its
// gradient's rounding cannot tell apart from the mode (1 - p of a p next to 1 in the
// model's terms, whose rounding the magnitudes of the sums do not show): it stands at
// the mode there, which another step would only leave again. A search that converges
// shrinks its steps far faster than by half.
constexpr double kCycleSpread = 1e-8;
constexpr double kCycleShrink = 0.5;
constexpr int kCycleEffects = 16;

// The damped Newton search from the effects b (and, with halving, saved_effects = b). With
// on_scale, after the search as given has failed, the walks sum their magnitudes
// (walk_magnitudes set by the caller) and the accepted value's slack and the step's bound
// are EBSSTOL and EBTOL or, where that is larger, the rounding of the walk's sums and (for
// the step) EBTOL times the effect's posterior spread; a first walk whose bounds are those
// given would only repeat the failed search, and ends it.
template <int Q>
NewtonEnd newton_search(ProcContext *ctx, RandomLevel *lv, NlpProblem *P, int &one_step, bool on_scale) {
    const int q = Q > 0 ? Q : lv->n_effects, qq = q * (q + 1) / 2;
    double *b = lv->effects;
    NewtonEnd end;
    double fbest = kNumBig;
    bool failed = false;
    // Walks far from the mode run lean; after a small step the next walk may be the
    // one at the mode, and gathers what the search's callers want there. When the
    // search ends on a lean walk they make those sums themselves, the same ones.
    // A search like the subject's last one, ended by the walk after its first step,
    // stands at the mode on that walk however long the step was.
    double last_step = kNumBig;
    // The last step, for the test of a search turning back at its gradient's rounding.
    double prev[Q > 0 ? Q : kCycleEffects] = {};
    bool have_prev = false;
    int iter = 0;
    for (; iter < ctx->ebsteps && !end.found && !failed; iter++) {
        const bool at_mode = last_step < kGatherStep || (iter == 1 && one_step_expected(ctx, lv)) || one_step == 2;
        lv->walk_lean = lv->walk_sums == 0 || !at_mode;
        vt_eb_objective(P);
        double slack = ctx->ebsstol;
        if (ctx->ebsubsteps != 0 && !lv->g_singular) {
            if (P->f > fbest) {
                bool better = false;
                for (int h = 0; h < ctx->ebsubsteps && !better; h++) {
                    for (int k = 0; k < q; k++)
                        b[k] = ctx->ebssfrac * b[k] + (1.0 - ctx->ebssfrac) * lv->saved_effects[k];
                    vt_eb_objective(P);
                    better = P->f < fbest;
                }
                if (!better) {
                    if (ctx->debug) vt_subject_message(ctx, lv, kVtMsgEbHalvingFailedNum, kVtMsgEbHalvingFailedChar);
                    failed = true;
                    break;
                }
            }
            if (on_scale) slack = std::fmax(slack, sum_rounding(lv->walk_terms, lv->walk_abs_ll));
            fbest = P->f + slack;
            std::memcpy(lv->saved_effects, b, size_t(q) * sizeof(double));
        }
        if (P->job) {
            std::memcpy(lv->inner_hessian, P->hessian, size_t(qq) * sizeof(double));
            std::memcpy(lv->inner_hessian + qq, P->gradient, size_t(q) * sizeof(double));
        }
        lv->inner_hessian[qq + q] = 0.0;
        // Only a step of the unridged Hessian from a walk without a failed run lands on
        // the mode.
        double r;
        if (one_step && !(P->f < kVtFailValue)) one_step = 0;
        if (one_step && !exact_newton_step(ctx, lv, &r)) one_step = 0;
        if (!one_step) r = vt_eb_newton_step(ctx, 1, 1);
        if (!std::isfinite(r)) {
            failed = true;
            end.within_bounds = false;
            break;
        }
        lv->logdet_scale = r;
        const double *s = lv->inner_hessian + qq;
        double big = 0.0;
        for (int k = 0; k < q; k++) big = std::fmax(big, std::fabs(s[k]));
        bool within = big < ctx->ebtol;
        if (within && one_step) {
            // The covariance's Hessian differences the gradient over a small part of each
            // variance's spread, and the gradient of a variance follows the mode to its own
            // spread: where an effect's posterior spread is below 1 (effects in small units),
            // a step below EBTOL that is not below it in units of that spread too would leave
            // the mode off by a good part of its spread, and the differences would see that
            // instead of the curvature. The exact step lands on the mode and costs no walk.
            // The iterations keep EBTOL as given; a search there that the covariance's would
            // take further is traced (the Hessian kept from the run's differences is not the
            // covariance's). The Newton check at a technique's failure may take its Hessian
            // again as the covariance's is taken (NlpJob.result_modes_placed).
            bool tight = true;
            for (int k = 0; k < q && tight; k++) {
                const double spread = std::sqrt(std::fabs(lv->inner_hessian[num_packed_sym_index(k, k)]));
                tight = std::fabs(s[k]) < ctx->ebtol * std::fmin(1.0, spread);
            }
            if (!tight) {
                ctx->eb_search_trace = kVtSearchFromState;
                within = !ctx->eb_spread_steps && !(ctx->optrec && ctx->optrec->job && ctx->optrec->job->result_modes_placed);
                // A step whose fall the value can still show (a spread far below EBTOL, a
                // tiny variance) is taken in the iterations too: left out, it would leave the
                // value and the parameters' gradient off the likelihood's.
                if (within && !one_step_below_rounding<Q>(lv, P->f, s)) within = false;
            }
        }
        if (on_scale) {
            double widest;
            within = step_within_scale<Q>(ctx, lv, s, &widest);
            if (iter == 0 && !(widest > ctx->ebtol) && !(slack > ctx->ebsstol)) {
                failed = true;
                break;
            }
            // Rounding inside each observation's own terms (a program that sums many terms
            // of the effects) can keep every step above the bounds, which see only the
            // sums over observations: at the search's last chance, a step whose promised
            // decrease of the objective is below the rounding of its value finds nothing
            // the objective can tell, and the point stands at the mode.
            if (!within && iter == ctx->ebsteps - 1) {
                const double *g = lv->inner_hessian_copy + qq;
                double promise = 0.0;
                for (int k = 0; k < q; k++) promise += s[k] * g[k];
                within = std::fabs(0.5 * promise) <= sum_rounding(lv->walk_terms, lv->walk_abs_ll);
            }
        }
        // A step from a walk far from the mode, where the data's terms dwarf what is left of
        // them there, lands on the mode and carries its sums only to their rounding: the
        // search goes on from where it lands, as for any model.
        if (one_step && !within && !one_step_keeps_digits<Q>(lv, P->f, s)) one_step = 0;
        if (!within && have_prev) {
            double turn = 0.0, before = 0.0;
            bool tiny = true;
            for (int k = 0; k < q; k++) {
                turn += s[k] * prev[k];
                before = std::fmax(before, std::fabs(prev[k]));
                tiny = tiny && std::fabs(s[k]) <= kCycleSpread * std::sqrt(std::fabs(lv->inner_hessian[num_packed_sym_index(k, k)]));
            }
            within = tiny && turn < 0.0 && big >= kCycleShrink * before;
        }
        have_prev = q <= (Q > 0 ? Q : kCycleEffects);
        if (have_prev) std::memcpy(prev, s, size_t(q) * sizeof(double));
        if (within) {
            end.found = true;
        } else {
            if (one_step == 2) carry_walk_sums<Q>(ctx, lv, b, s);
            for (int k = 0; k < q; k++) b[k] -= s[k];
            end.found = one_step != 0;
        }
        last_step = big;
        lv->search_last_step = big;
    }
    end.iter = iter;
    return end;
}

// The slope along a step, as a share of the slope at its start, within which the
// bracketed search below takes a point short of the line's minimum.
constexpr double kSlopeShare = 0.5;
// Trial points of one step of that search: bisection alone narrows the bracket to
// neighbouring doubles of an effect of the step's size within them.
constexpr int kBracketTrials = 64;

// Whether every effect at t_a and t_b along the line from b0 by dir is the same double
// or neighbouring ones: the bracket between them cannot be narrowed.
bool bracket_closed(const double *b0, const double *dir, double t_a, double t_b, int q) {
    for (int k = 0; k < q; k++) {
        const double a = b0[k] + t_a * dir[k], c = b0[k] + t_b * dir[k];
        if (a != c && std::nextafter(a, c) != c) return false;
    }
    return true;
}

// The search after the halving has failed. The halving compares values, and a program may
// compute the log-likelihood with less precision than its derivatives: log(1 - p) for p
// near 1 carries the rounding of 1 - p (relative 1e-4 at p = 1 - 1e-12), its derivative
// -p does not, and the halving then refuses steps toward a mode the gradient shows plainly.
// Here each Newton step goes as far along its line as the slope says the objective falls:
// the whole step where the slope at its end is not positive; else a point between its
// start and its end, bracketed by the slope's sign, where the slope is not positive and
// has risen to within kSlopeShare of its start's, or where it is positive but small and
// the value agrees. Where the objective is convex, as a log-concave joint density makes
// it, the value falls along a line while the slope there is negative, and the search
// converges from any start. A trial point where a run fails closes the bracket from above.
// The search ends at a step within the bounds on the effects' scale (step_within_scale),
// or where the slope along the step changes sign between the start and its neighbouring
// doubles: the gradient's own rounding (1 - p again, in a term's derivative) then hides
// the mode's place any closer. Each walk is lean: the callers make the sums at the mode.
template <int Q>
NewtonEnd bracketed_search(ProcContext *ctx, RandomLevel *lv, NlpProblem *P) {
    const int q = Q > 0 ? Q : lv->n_effects, qq = q * (q + 1) / 2;
    double *b = lv->effects, *b0 = lv->saved_effects;
    vt_level_matrix_work(lv);
    double *dir = lv->sg_work, *g0 = dir + q;   // 3 q^2 doubles hold both
    NewtonEnd end;
    lv->walk_lean = 1;
    lv->walk_magnitudes = 1;
    auto walk_at = [&](double t) {
        for (int k = 0; k < q; k++) b[k] = b0[k] + t * dir[k];
        vt_eb_objective(P);
        if (P->job) std::memcpy(lv->inner_hessian, P->hessian, size_t(qq) * sizeof(double));
        std::memcpy(g0, P->gradient, size_t(q) * sizeof(double));
    };
    vt_eb_objective(P);
    if (P->job) std::memcpy(lv->inner_hessian, P->hessian, size_t(qq) * sizeof(double));
    std::memcpy(g0, P->gradient, size_t(q) * sizeof(double));
    // The rounding of the slope along a step, per unit of the step's length, where a
    // bracket has closed on a change of its sign.
    double noise = 0.0;
    int iter = 0;
    for (; iter < ctx->ebsteps && P->f < kVtFailValue; iter++) {
        std::memcpy(lv->inner_hessian + qq, g0, size_t(q) * sizeof(double));
        lv->inner_hessian[qq + q] = 0.0;
        const double r = vt_eb_newton_step(ctx, 1, 1);
        if (!std::isfinite(r)) {
            end.within_bounds = false;
            break;
        }
        lv->logdet_scale = r;
        const double *s = lv->inner_hessian + qq;
        double widest;
        if (step_within_scale<Q>(ctx, lv, s, &widest)) {
            end.found = true;
            break;
        }
        // The slope at the start along -s, -g'H^-1 g: negative unless the ridge or a
        // pivot left out has lost the direction.
        double start_slope = 0.0;
        for (int k = 0; k < q; k++) {
            dir[k] = -s[k];
            start_slope += g0[k] * dir[k];
        }
        if (!(start_slope < 0.0)) break;
        double len = 0.0;
        for (int k = 0; k < q; k++) len += dir[k] * dir[k];
        len = std::sqrt(len);
        if (-start_slope <= noise * len) {
            end.found = true;
            break;
        }
        std::memcpy(b0, b, size_t(q) * sizeof(double));
        const double f0 = P->f;
        const double slack = std::fmax(ctx->ebsstol, sum_rounding(lv->walk_terms, lv->walk_abs_ll));
        double lo = 0.0, hi = 1.0, lo_slope = start_slope, hi_slope = 0.0, t = 1.0;
        bool taken = false, hi_known = false, narrowed = true;
        for (int trial = 0; trial < kBracketTrials && !taken; trial++) {
            walk_at(t);
            double d = 0.0;
            for (int k = 0; k < q; k++) d += P->gradient[k] * dir[k];
            const bool ran = P->f < kVtFailValue && std::isfinite(d);
            const double width = hi - lo;
            if (ran && d <= 0.0 && (t == 1.0 || d >= kSlopeShare * start_slope)) {
                taken = true;
            } else if (ran && d > 0.0 && d <= -kSlopeShare * start_slope && P->f <= f0 + slack) {
                taken = true;
            } else if (ran && d <= 0.0) {
                lo = t, lo_slope = d;
            } else {
                hi = t, hi_slope = d, hi_known = ran;
            }
            if (taken || bracket_closed(b0, dir, lo, hi, q)) break;
            // The secant's root of the slope where the end's slope is known, kept off the
            // bracket's ends; the bracket's middle where it is not, or where the last trial
            // did not halve the bracket.
            const double w = hi - lo;
            const bool halve = !hi_known || !narrowed;
            narrowed = w <= 0.5 * width;
            t = lo + 0.5 * w;
            if (!halve) {
                const double root = lo + w * (-lo_slope) / (hi_slope - lo_slope);
                t = std::fmin(std::fmax(root, lo + 0.1 * w), hi - 0.1 * w);
            }
        }
        if (taken) continue;
        // A slope that changes sign between neighbouring doubles shows its own rounding.
        if (hi_known && bracket_closed(b0, dir, lo, hi, q)) noise = std::fmax(noise, (hi_slope - lo_slope) / len);
        // Short of a point within the bounds, the last point where the slope was still
        // negative: the value fell all the way there. Where that is the start itself, the
        // start is the mode if its slope is within that rounding.
        bool moved = false;
        for (int k = 0; k < q; k++) moved = moved || b0[k] + lo * dir[k] != b0[k];
        if (moved) {
            walk_at(lo);
            continue;
        }
        if (!(-start_slope <= noise * len)) break;
        walk_at(0.0);
    }
    lv->walk_magnitudes = 0;
    end.iter = iter;
    return end;
}

// Whether row k of the packed symmetric q x q matrix G is all zero.
bool zero_row(const double *G, int q, int k) {
    for (int j = 0; j < q; j++)
        if (G[num_packed_sym_index(k, j)] != 0.0) return false;
    return true;
}

}  // namespace

int vt_eb_step(ProcContext *ctx) {
    RandomLevel *lv = vt_eb_level(ctx);
    int q = lv->n_effects, qq = q * (q + 1) / 2;
    NlpProblem *P = lv->inner_problem;
    if (!P) {
        P = static_cast<NlpProblem *>(mod_alloc(mod_root->memory, sizeof(NlpProblem), kMemRecord));
        std::memset(P, 0, sizeof *P);
        P->owner = ctx;
        P->n = q;
        lv->inner_problem = P;
    }
    double *b = lv->effects;
    double *mode = stored_mode(ctx, lv);
    // No mode stored yet is all zeros: a stored mode whose first effect is 0 still counts.
    bool stored = false;
    for (int k = 0; k < q && !stored; k++) stored = !(mode[k] == 0.0);
    const bool from_stored = !ctx->ebzstart && stored;
    if (from_stored)
        std::memcpy(b, mode, size_t(q) * sizeof(double));
    else
        for (int k = 0; k < q; k++) b[k] = *lv->expr_values[k];

    // The walk at the mode gathers what the sensitivities need, instead of a walk of its
    // own after the search. A program that keeps values between runs would see other
    // values in a later walk: it keeps the walk of its own.
    const int caller_sums = lv->walk_sums;
    lv->walk_gathered = 0;
    if (ctx->deriv_order != 0 && ctx->mixed_derivs && !lv->single_point && !ctx->keeps_program_state)
        lv->walk_sums |= kVtWalkSensitivity;
    // A log-likelihood quadratic in the effects stands at the mode after the first step from
    // anywhere. A step whose walk's sums are carried to the mode starts from the effects'
    // means: what it carries then follows from the parameters alone, not from where the last
    // evaluation left the modes, and differences of the objective see no trace of the order
    // in which the parameters came.
    int one_step = ctx->ebsteps > 0 ? one_step_search(ctx, lv) : 0;
    if (one_step == 2)
        for (int k = 0; k < q; k++) b[k] = *lv->expr_values[k];
    // An effect whose variance and covariances are all zero sits at its mean: a mode stored
    // at a point where its variance was positive would otherwise stay, when the step back
    // is below EBTOL, and the value and gradient at the zero variance would depend on the
    // point evaluated before it.
    if (lv->g_singular)
        for (int k = 0; k < q; k++)
            if (zero_row(lv->g_copy, q, k)) b[k] = *lv->expr_values[k];
    bool found = false;
    lv->search_last_step = num_missing;
    if (ctx->ebsteps <= 0) ctx->eb_search_trace = kVtSearchFromState;
    if (ctx->ebsteps > 0) {
        if (!P->job) {
            P->hessian = lv->inner_hessian;
            P->gradient = lv->inner_hessian + qq;
        }
        if (ctx->ebsubsteps != 0) std::memcpy(lv->saved_effects, b, size_t(q) * sizeof(double));
        P->func_calls = P->grad_calls = P->hess_calls = 0;
        // EBSSTOL and EBTOL bound the value and the step absolutely, which the rounding of
        // a subject's sums of many or large terms can exceed: the halving then answers the
        // value's rounding and the steps stay at the gradient's, and the search fails where
        // it stands at the mode to within what its sums can tell; an effect in large units
        // cannot meet EBTOL at all. Such a search goes on from its last accepted point with
        // each bound raised to its sums' rounding, and the step's to EBTOL in units of the
        // effect's posterior spread. A search that meets the bounds as given is the same as
        // ever, and EBTOL=0 still never converges.
        auto search = [&](int &one, bool on_scale) {
            return vt_small_order(q, [&](auto Q) { return newton_search<Q()>(ctx, lv, P, one, on_scale); });
        };
        const int first_way = one_step;
        NewtonEnd end = search(one_step, false);
        trace_search(ctx, end.found && one_step == first_way && (first_way == 2 || (first_way == 1 && !from_stored)));
        if (!end.found && end.within_bounds && ctx->ebtol > 0.0) {
            if (ctx->ebsubsteps != 0) std::memcpy(b, lv->saved_effects, size_t(q) * sizeof(double));
            int plain = 0;
            lv->walk_magnitudes = 1;
            end = search(plain, true);
            lv->walk_magnitudes = 0;
        }
        if (!end.found && end.within_bounds && ctx->ebtol > 0.0 && ctx->ebsubsteps != 0 && !lv->g_singular) {
            std::memcpy(b, lv->saved_effects, size_t(q) * sizeof(double));
            end = vt_small_order(q, [&](auto Q) { return bracketed_search<Q()>(ctx, lv, P); });
        }
        found = end.found;
        if (found || !end.within_bounds || end.iter < ctx->ebsteps) lv->search_last_step = num_missing;
        lv->walk_lean = 0;
        // A search that found the mode where it started says nothing of the step's reach.
        if (!found || end.iter != 1) expect_one_step(ctx, lv, found && end.iter == 2);
        if (!found && ctx->itdetails && ctx->ebtol > 0.0) vt_subject_message(ctx, lv, kVtMsgEbNewtonFailedNum, kVtMsgEbNewtonFailedChar);
    }
    // The fallback: NRRIDG from where the Newton search stopped. A singular G is left out:
    // its inner objective is minus the joint density only at the mode (the prior enters
    // through the data gradient there), so a general search would follow the data alone.
    if (!found && ctx->ebopt && !lv->g_singular) {
        if (!P->job) {
            NlpProblem *full = vt_inner_problem(ctx, lv);
            if (full) {
                full->objective_fn = vt_eb_objective;
                full->gradient_fn = count_calls;
                full->hessian_fn = count_hessian_calls;
                full->iteration_hook = nlp_iteration_hook;
                lv->inner_problem = P = full;
            }
        }
        if (P->job) {
            if (P->job->nobs_block)
                P->job->nobs_block[0] = ctx->read_mode == kVtReadCache ? double(lv->cur_subject->n_obs) : 0.0;
            P->func_calls = P->grad_calls = P->hess_calls = 0;
            int eb_code = nlp_nrridg(P);
            // A search that can no longer lower the objective may stand at the mode already:
            // near it the objective's decrease falls below its own rounding while the
            // gradient test still waits for the next iteration. The GCONV test at the final
            // point decides, with the Newton step there.
            if (eb_code < 0 && vt_eb_objective(P) == 0) {
                std::memcpy(lv->inner_hessian, P->hessian, size_t(qq) * sizeof(double));
                std::memcpy(lv->inner_hessian + qq, P->gradient, size_t(q) * sizeof(double));
                lv->inner_hessian[qq + q] = 0.0;
                if (std::isfinite(vt_eb_newton_step(ctx, 1, 0))) {
                    double decrement = 0.0;
                    for (int k = 0; k < q; k++) decrement += P->gradient[k] * lv->inner_hessian[qq + k];
                    if (std::fabs(decrement) <= ctx->ebtol * std::fmax(std::fabs(P->f), P->fsize)) eb_code = 0;
                }
            }
            if (eb_code < 0) {
                if (ctx->report_eb_failures) vt_subject_message(ctx, lv, kVtMsgEbOptFailedNum, kVtMsgEbOptFailedChar);
            } else {
                found = true;
                // The search's last walk may have been at a trial point it refused: walk
                // at the mode once more, so that the sums the walk gathers are the mode's.
                vt_eb_objective(P);
                if (ctx->adaptive_scale) {
                    std::memcpy(lv->inner_hessian, P->hessian, size_t(qq) * sizeof(double));
                    double r = vt_eb_newton_step(ctx, 0, 0);
                    if (std::isfinite(r))
                        lv->logdet_scale = r;
                    else
                        found = false;
                }
            }
        }
    }

    if (!found && ctx->search_failure_point > 0) {
        // The starting point this evaluation checks fails here: the subject is its cause.
        char text[64];
        const int len = vt_subject_value_text(lv, text, int(sizeof text));
        const ProgramSymbol *sv = lv->subject_list.entries[0];
        host_message(kVtMsgs, kVtMsgStartSearchFailed, ctx->search_failure_point, int(sv->name_len), sv->name, len, text,
                     ctx->ebsteps, ctx->ebtol);
        ctx->search_failure_point = -1;
    }
    if (found) {
        std::memcpy(mode, b, size_t(q) * sizeof(double));
        if (ctx->debug)
            for (int k = 0; k < q; k++) host_log_printf("sub=%d ran[%d] = %16.12f", lv->subject_count, k, b[k]);
        if (ctx->adaptive_scale) {
            double *C = lv->scale_factor;
            std::memcpy(C, lv->inner_hessian, size_t(qq) * sizeof(double));
            double *d = lv->diag_work;
            for (int i = 0; i < q; i++) d[i] = C[num_packed_sym_index(i, i)];
            for (int i = 0; i < q; i++)
                num_chol_append_row(i, C, d[i] != 0.0 ? ctx->singchol * std::fabs(d[i]) : ctx->singchol);
        }
        if (ctx->deriv_order != 0 && ctx->mixed_derivs) vt_eb_sensitivities(ctx);
    }
    lv->walk_sums = caller_sums;

    if (ctx->read_mode == kVtReadCache) {
        const SubjectRecord *s = lv->cur_subject;
        vt_load_cached_obs(ctx, ctx->keeps_program_state ? s->obs[0] - 1 : s->first_used);
    } else {
        vt_point_subject(ctx, lv);
        vt_read_next_obs(ctx, 1);
    }
    return found ? 0 : 1;
}
