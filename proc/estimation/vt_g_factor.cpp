// A run that continues in the Cholesky coordinates of a normal level's G. A G whose
// elements are parameters has its optimum, at a correlation of +1 or -1, on the edge of
// the semidefinite cone, where the optimizer cannot follow the curved edge and every
// trial point beyond it fails. In the coordinates of G's factor (G = L L') the cone has
// no edge, and such an optimum (a pivot of 0) is an ordinary stationary point: the
// objective is even in the pivot. The optimizer's variables for G's elements become the
// factor's; the objective evaluates G = L L' and the ordinary likelihood, and the
// gradient comes by the chain rule. At the run's end the estimates are G = L L' again,
// and the covariance of the estimates J S J' (J the map's Jacobian, S the factor's).
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/nlp.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

// Packed lower-triangular index of (a, b), a >= b.
inline int at(int a, int b) { return a * (a + 1) / 2 + b; }

// The row of packed index i.
inline int row_of(int i) {
    int a = 0;
    while ((a + 1) * (a + 2) / 2 <= i) a++;
    return a;
}

// A share of an effect's variance below which its factor's pivot^2 marks G's edge: the
// share of the end's warning of a G singular through its covariances, for a run that met
// a criterion. A run that stopped without one (a limit, no progress, a failed step) was
// often still crawling toward the edge, its steps cut each time they crossed it: 1e-3
// (|corr| above 0.9995 for two effects), where such runs were seen to stop at 4e-5 and
// 4e-4 of the variance. In the factor's coordinates an interior optimum stays one, so a
// run that goes on from further inside loses nothing.
constexpr double kEdgeShare = 1e-5, kEdgeShareStopped = 1e-3;
// A run that used up its iterations or function calls with G this close to its edge was
// crawling along it: TRUREG and NRRIDG, their steps cut at every crossing, were seen to
// stop at MAXITER with 2e-3 to 6e-2 of a variance left (|corr| 0.97 to 0.999), still
// falling by 1e-3 an iteration toward an optimum on the edge.
constexpr double kEdgeShareLimit = 1e-1;
// A variance at or below this many SINGVAR, which the likelihood takes as zero, is left to
// the band's handling. Just above it the edge is still G's: sleepstudy in units 1e-4 ends
// with g22 at 2.4e-11, 21 times the default SINGVAR, and a correlation of -1 on the way to an interior
// optimum that the factor's coordinates reach.
constexpr double kAwayFromZero = 1.0;
// The pivot^2 a factor starts from, as a share of its variance, where the end left G on the
// edge or a hair beyond it: a pivot of exactly 0 is a stationary point of every direction
// that moves it, so it would never leave it should the optimum lie inside.
constexpr double kStartShare = 1e-10;
// The function digits of a Hessian differenced from values at the end of a run in the
// factor's coordinates, on G's edge. There a binary fit's value at one point moved by 1e-12
// to 4e-12 (of -LL near 170) with the modes its search started from, 30 to 100 times a
// double's rounding, which the steps of the full digits (6e-6 of a parameter's size, 9e-7
// for an intercept of -0.14) do not allow for: the second differences of the fixed effects
// near 0 were that noise over steps squared (b0's 40.6 for 22.9), and their standard errors
// came out up to a third too small. Ten digits step by 5e-4 of the size, where that noise
// is 2e-4 of the curvature and the differences' truncation far below it.
constexpr double kFactorHessianDigits = 10.0;

// The first effect past the first whose factor's pivot^2 at y (the optimizer's point in the
// factor's coordinates) is at most share of its variance: G on its edge there; -1 if none.
int edge_effect(const VtEstimation *e, const double *y, double share) {
    const int q = e->gf_q;
    double L[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2] = {};
    for (int i = 0; i < q * (q + 1) / 2; i++) L[i] = y[e->gf_param[i]];
    for (int k = 1; k < q; k++) {
        double g = 0.0;
        for (int m = 0; m <= k; m++) g += L[at(k, m)] * L[at(k, m)];
        const double pivot = L[at(k, k)] * L[at(k, k)];
        if (g > 0.0 && pivot <= share * g) return k;
    }
    return -1;
}

}  // namespace

double vt_g_factor_of(int q, const double *G, double *L, double floor_share) {
    double least = kNumBig;
    for (int a = 0; a < q; a++) {
        for (int b = 0; b < a; b++) {
            double s = G[at(a, b)];
            for (int k = 0; k < b; k++) s -= L[at(a, k)] * L[at(b, k)];
            const double d = L[at(b, b)];
            L[at(a, b)] = d > 0.0 ? s / d : 0.0;
        }
        double s = G[at(a, a)];
        for (int k = 0; k < a; k++) s -= L[at(a, k)] * L[at(a, k)];
        const double g = G[at(a, a)];
        if (g > 0.0) least = std::fmin(least, s / g);
        L[at(a, a)] = std::sqrt(std::fmax(s, floor_share * std::fmax(g, 0.0)));
    }
    return least;
}

void vt_g_factor_jacobian(int q, const double *L, double *J) {
    const int qq = q * (q + 1) / 2;
    std::memset(J, 0, sizeof(double) * size_t(qq) * size_t(qq));
    // G(a,b) = sum over k <= b of L(a,k) L(b,k), a >= b: its derivative by L(a,k) is L(b,k)
    // and by L(b,k) is L(a,k) (twice L(a,k) on the diagonal).
    for (int a = 0; a < q; a++)
        for (int b = 0; b <= a; b++) {
            double *row = J + size_t(at(a, b)) * size_t(qq);
            for (int k = 0; k <= b; k++) {
                row[at(a, k)] += L[at(b, k)];
                row[at(b, k)] += L[at(a, k)];
            }
        }
}

bool vt_g_factor_active(const ProcContext *ctx) {
    const VtEstimation *e = ctx->estimation;
    return e && e->gf_on;
}

void vt_g_factor_reset(ProcContext *ctx) {
    if (VtEstimation *e = vt_estimation(ctx)) e->gf_on = e->gf_done = 0;
    for (int l = 0; ctx->levels && l < ctx->n_random; l++) {
        ctx->levels[l]->pivot_form = 0;
        ctx->levels[l]->factor_param = nullptr;
        ctx->levels[l]->factor_point = nullptr;
    }
}

bool vt_g_factor_ends_due(int code, double f) {
    if (!(f < kVtFailValue)) return false;
    if (code > 0) return code != kNlpTermRestart;
    return code == kNlpTermFinalValues || code == kNlpTermFinalDerivs || code == kNlpTermNoDecrease ||
           code == kNlpTermNoProgress || code == kNlpTermStepTooSmall || code == kNlpTermMaxIter;
}

bool vt_g_factor_begin(ProcContext *ctx, const NlpProblem *p, int code, double *x, double *lower, const double *upper) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || e->gf_on || e->gf_done || !p || !x || ctx->technique_none || host_interrupted()) return false;
    // A criterion the program gives ends the run where it holds, as the end's checks take it.
    if (code > 0 && code < 32 && (p->criteria_given & (1u << code))) return false;
    // One level of normal effects whose every element of G is a parameter of its own,
    // free of bounds and constraints; the covariance types that combine the subjects'
    // gradients take them in G's coordinates, which the map does not give.
    if (ctx->n_random != 1 || !ctx->levels || ctx->empirical || p->has_linear || p->has_nonlinear) return false;
    if (p->job && nlp_cov_needs_xprod(p->job->cov_type)) return false;
    if (!e->gf_y || e->n_alloc < ctx->n_params) return false;
    const RandomLevel *lv = ctx->levels[0];
    if (lv->dist_kind != kVtDistNormal || !lv->expr_values) return false;
    const int q = lv->n_effects, qq = q * (q + 1) / 2;
    if (q < 2 || q > kVtGFactorMaxEffects) return false;
    int32_t param[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
    double G[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2], L[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
    for (int i = 0; i < qq; i++) {
        const int j = vt_g_element_param(ctx, lv, i);
        if (j < 0 || j >= p->n) return false;
        for (int k = 0; k < i; k++)
            if (param[k] == j) return false;
        // A variance's lower bound at or below 0 holds for every factor (a diagonal element
        // of L L' is a sum of squares), and is lifted while the factor's coordinates last:
        // on the factor's own element it would bound the factor.
        const bool diag = i == at(row_of(i), row_of(i));
        if (p->has_bounds && (upper[j] < kNumBig || (lower[j] > -kNumBig && !(diag && lower[j] <= 0.0)))) return false;
        param[i] = j;
        G[i] = x[j];
        if (!std::isfinite(G[i])) return false;
    }
    for (int k = 0; k < q; k++)
        if (!(G[at(k, k)] > kAwayFromZero * ctx->singvar)) return false;
    // On the edge: some effect all but a tiny share a combination of those before it.
    const double least = vt_g_factor_of(q, G, L, kStartShare);
    const double share = code > 0 ? kEdgeShare : code == kNlpTermMaxIter ? kEdgeShareLimit : kEdgeShareStopped;
    if (!(least <= share)) return false;
    for (int i = 0; i < qq; i++) {
        e->gf_param[i] = param[i];
        x[param[i]] = L[i];
    }
    for (int k = 0; k < q; k++) {
        const int j = param[at(k, k)];
        e->gf_lower[k] = p->has_bounds ? lower[j] : -kNumBig;
        if (p->has_bounds) lower[j] = -kNumBig;
    }
    e->gf_q = q;
    e->gf_first_code = code;
    e->gf_first_f = p->f;
    e->gf_on = 1;
    ctx->levels[0]->pivot_form = 1;
    // The evaluations differentiate G along the factor's elements themselves. Through G's
    // elements and the chain rule, the slopes of a G next to singular that move it off its
    // edge (differenced one-sided there) reached the factor's gradient and the Hessian
    // differenced from it: the standard errors of non-normal fits ended 0.1 to 3 percent off.
    ctx->levels[0]->factor_param = e->gf_param;
    ctx->levels[0]->factor_point = e->gf_y;
    ctx->levels[0]->factor_differenced = 0;
    e->gf_done = 1;
    const ProgramSymbol *sub = lv->subject_list.count > 0 ? lv->subject_list.entries[0] : nullptr;
    host_message(kVtMsgs, kVtMsgNoteGFactorCoordinates, int(p->iteration_count), sub ? int(sub->name_len) : 0,
                 sub ? sub->name : "");
    return true;
}

int vt_g_factor_stop(ProcContext *ctx, int code, double f) {
    const VtEstimation *e = ctx->estimation;
    if (!vt_g_factor_active(ctx) || !(code == kNlpTermNoDecrease || code == kNlpTermNoProgress)) return code;
    if (!(e->gf_first_code > 0) || !(f < kVtFailValue) || !(f <= e->gf_first_f)) return code;
    host_message(kVtMsgs, kVtMsgEndGFactorStopped, 2.0 * (e->gf_first_f - f));
    if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
    return e->gf_first_code;
}

void vt_g_factor_shown_gradient(ProcContext *ctx, NlpProblem *p, double *shown) {
    const VtEstimation *e = ctx->estimation;
    bool own = false;
    if (vt_objective_gradient_for(ctx) && p->objective_fn) {
        const int32_t order = ctx->deriv_order;
        ctx->deriv_order = 1;
        own = p->objective_fn(p) == 0;
        ctx->deriv_order = order;
    }
    if (own) {
        if (shown != p->gradient) std::memcpy(shown, p->gradient, sizeof(double) * size_t(p->n));
        return;
    }
    for (int i = 0; i < e->gf_q * (e->gf_q + 1) / 2; i++) shown[e->gf_param[i]] = num_missing;
}

void vt_g_factor_edge_errors(ProcContext *ctx) {
    const VtEstimation *e = ctx->estimation;
    if (!vt_g_factor_continued(ctx) || !ctx->levels) return;
    // With the likelihood's own derivatives along the factor's elements the standard errors
    // at the edge agree with the exact likelihood's (normal, binary and Poisson fits), and so
    // do the optimizer's differences of values with kFactorHessianDigits; a pass that could
    // not form its gradient and differenced it itself gave them 0.1 to 50 percent off at the
    // same points.
    const RandomLevel *lv = ctx->levels[0];
    if (!lv->factor_differenced) return;
    const int k = edge_effect(e, e->gf_y, kEdgeShare);
    if (k < 0) return;
    const ProgramSymbol *sub = lv->subject_list.count > 0 ? lv->subject_list.entries[0] : nullptr;
    const ProgramSymbol *eff = lv->effect_names.entries[k];
    host_message(kVtMsgs, kVtMsgEndGFactorEdgeErrors, sub ? int(sub->name_len) : 0, sub ? sub->name : "",
                 int(eff->name_len), eff->name);
    if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
}

double vt_g_factor_covariance_digits(const ProcContext *ctx, bool differenced, const double *x, double fdigits) {
    if (!differenced || !vt_g_factor_active(ctx) || !x || !(fdigits > kFactorHessianDigits)) return fdigits;
    // Only on the edge, or a hair off it where a run stopped short of it (pivot^2 at 1e-5 to
    // 5e-5 of the variance): a continuation that went on to an interior optimum (a false edge
    // on the way) keeps the steps its Hessian had.
    if (edge_effect(ctx->estimation, x, kEdgeShareStopped) < 0) return fdigits;
    return kFactorHessianDigits;
}

void vt_g_factor_to_g(const ProcContext *ctx, double *x) {
    const VtEstimation *e = ctx->estimation;
    const int q = e->gf_q, qq = q * (q + 1) / 2;
    double L[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2] = {}, G[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2] = {};
    for (int i = 0; i < qq; i++) L[i] = x[e->gf_param[i]];
    vt_g_from_factor(q, L, G);
    for (int i = 0; i < qq; i++) x[e->gf_param[i]] = G[i];
}

void vt_g_factor_end(ProcContext *ctx, double *x, double *lower) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || !e->gf_on) return;
    for (int k = 0; k < e->gf_q && lower; k++) lower[e->gf_param[at(k, k)]] = e->gf_lower[k];
    std::memcpy(e->gf_y, x, sizeof(double) * size_t(ctx->n_params));
    vt_g_factor_to_g(ctx, x);
    e->gf_on = 0;
    ctx->levels[0]->factor_param = nullptr;
    ctx->levels[0]->factor_point = nullptr;
}

bool vt_g_factor_continued(const ProcContext *ctx) {
    const VtEstimation *e = ctx->estimation;
    return e && e->gf_done && !e->gf_on;
}

bool vt_g_factor_covariance(ProcContext *ctx, double *cov, int n, bool diagonal) {
    VtEstimation *e = vt_estimation(ctx);
    if (!e || !e->gf_done || e->gf_on || !cov) return false;
    const int q = e->gf_q, qq = q * (q + 1) / 2;
    double L[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2] = {};
    for (int i = 0; i < qq; i++) L[i] = e->gf_y[e->gf_param[i]];
    // The covariance of the factor's elements S to G's: J S J', the other parameters'
    // rows through the identity. Only G's rows and columns change.
    HostMemory *mem = mod_root->memory;
    const size_t bytes = sizeof(double) * (size_t(qq) * size_t(qq) + size_t(n) * size_t(qq) + 1);
    auto *J = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
    if (!J) return false;
    double *T = J + size_t(qq) * size_t(qq);   // T = S J' as n x qq
    vt_g_factor_jacobian(q, L, J);
    const auto S = [&](int r, int c) {
        if (diagonal) return r == c ? cov[r] : 0.0;
        return r >= c ? cov[at(r, c)] : cov[at(c, r)];
    };
    for (int r = 0; r < n; r++)
        for (int i = 0; i < qq; i++) {
            double s = 0.0;
            for (int m = 0; m < qq; m++) s += S(r, e->gf_param[m]) * J[size_t(i) * qq + m];
            T[size_t(r) * qq + i] = s;
        }
    // Rows of G's elements: (J S J')(i, k) = sum over m of J(i, m) T(param m, k); against
    // another parameter r: T(r, i).
    for (int i = 0; i < qq; i++) {
        const int pi = e->gf_param[i];
        if (diagonal) {
            double s = 0.0;
            for (int m = 0; m < qq; m++) s += J[size_t(i) * qq + m] * T[size_t(e->gf_param[m]) * qq + i];
            cov[pi] = s;
            continue;
        }
        for (int r = 0; r < n; r++) {
            int k = -1;
            for (int m = 0; m < qq && k < 0; m++)
                if (e->gf_param[m] == r) k = m;
            double s;
            if (k < 0) {
                s = T[size_t(r) * qq + i];
            } else {
                if (k > i) continue;   // the pair's other visit writes it
                s = 0.0;
                for (int m = 0; m < qq; m++) s += J[size_t(i) * qq + m] * T[size_t(e->gf_param[m]) * qq + k];
            }
            if (pi >= r) cov[at(pi, r)] = s;
            else cov[at(r, pi)] = s;
        }
    }
    mod_free(mem, J, int64_t(bytes));
    return true;
}
