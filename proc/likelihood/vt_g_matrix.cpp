// The covariance G of a normal RANDOM level for the current subject: its Cholesky factor,
// log-determinant, inverse factor with the singular directions removed, and the parameter
// derivatives of G and of its factor. Whether G is singular or indefinite is judged on its
// correlations, and a small variance against G's others where they are small too, so that
// G in the small units of rescaled data is judged as in any other.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

template <int Q>
void chol_derivative(int q_any, int n, const double *L, const double *dG, const int32_t *skip, double tol, double *out) {
    const int q = Q > 0 ? Q : q_any, qq = q * (q + 1) / 2;
    std::memset(out, 0, size_t(n) * qq * sizeof(double));
    for (int j = 0; j < n; j++) {
        if (skip && skip[j]) continue;
        const double *g = dG + size_t(j) * qq;
        double *D = out + size_t(j) * qq;
        for (int r = 0; r < q; r++) {
            const double *Lr = L + r * (r + 1) / 2;
            double *Dr = D + r * (r + 1) / 2;
            for (int c = 0; c < r; c++) {
                const double *Lc = L + c * (c + 1) / 2;
                const double *Dc = D + c * (c + 1) / 2;
                if (!(Lc[c] >= tol)) continue;
                double s = g[r * (r + 1) / 2 + c];
                for (int m = 0; m < c; m++) s -= Dr[m] * Lc[m] + Lr[m] * Dc[m];
                s -= Lr[c] * Dc[c];
                Dr[c] = s / Lc[c];
            }
            if (!(Lr[r] >= tol)) continue;
            double s = g[r * (r + 1) / 2 + r];
            for (int m = 0; m < r; m++) s -= 2.0 * Lr[m] * Dr[m];
            Dr[r] = 0.5 * s / Lr[r];
        }
    }
}

}  // namespace

// dL for each parameter: the lower-triangular solution of dL L' + L dL' = dG_j, by
// differentiating the factor's recursion row by row. Columns whose pivot is below tol
// stay 0, as the factor itself has no entries there. work is not needed by this form.
int vt_chol_derivative(int q, int n, const double *L, const double *dG, const int32_t *skip,
                       double tol, double *, double *out) {
    vt_small_order(q, [&](auto Q) { chol_derivative<Q()>(q, n, L, dG, skip, tol, out); });
    return 0;
}

namespace {

// The factor's dropped pivots are exactly 0 and its kept ones at least the square root of
// the smallest double: a kept pivot is one that passes this bound, however small the
// variances' units make it.
constexpr double kKeptPivot = std::numeric_limits<double>::min();

// Whether G, with a zero pivot in its factor, is positive semidefinite: an effect without
// variance must have no covariance, and the others' correlation matrix (G scaled to a unit
// diagonal, so that its eigenvalues carry no units) no eigenvalue below -SINGVAR. scaled
// holds q(q+1)/2 doubles, root q and work the eigenvalues and their solver's 7q.
bool g_semidefinite(const double *G, int q, double singvar, double *scaled, double *root, double *work) {
    for (int k = 0; k < q; k++) {
        const double g = G[k * (k + 1) / 2 + k];
        root[k] = g > 0.0 ? std::sqrt(g) : 0.0;
    }
    for (int i = 0; i < q; i++)
        for (int j = 0; j <= i; j++) {
            const double v = G[i * (i + 1) / 2 + j];
            if (root[i] == 0.0 || root[j] == 0.0) {
                if (i != j && v != 0.0) return false;
                scaled[i * (i + 1) / 2 + j] = 0.0;
            } else {
                scaled[i * (i + 1) / 2 + j] = i == j ? 1.0 : v / root[i] / root[j];
            }
        }
    return num_packed_eigenvalues(q, scaled, work, -1, work + q) == 0 && work[0] >= -singvar;
}

// The variance of effect k: the level's expression of G's diagonal element.
inline double level_variance(const RandomLevel *lv, int k) {
    return *lv->expr_values[lv->n_effects + k * (k + 1) / 2 + k];
}

// How small a variance of G is taken as none: SINGVAR, and where G's other variances are
// small, SINGVAR times the largest of them. A variance so small against the data that the
// regular form of the likelihood loses its derivatives to rounding counts as zero; in data
// of small units, where every variance is small, it is judged against the others, which
// does not depend on the units.
double variance_floor(const RandomLevel *lv, int k, double singvar) {
    const int q = lv->n_effects;
    double others = q > 1 ? 0.0 : 1.0;
    for (int j = 0; j < q; j++)
        if (j != k) others = std::fmax(others, std::fabs(level_variance(lv, j)));
    return singvar * std::fmin(1.0, others);
}

// Whether effect k has a covariance with another: then its variance, however small its
// units make it, is one the effect has (one without variance has no covariance), and
// taking it as zero would only make G indefinite.
bool covaries(const double *G, int q, int k) {
    for (int j = 0; j < q; j++)
        if (j != k && G[j >= k ? j * (j + 1) / 2 + k : k * (k + 1) / 2 + j] != 0.0) return true;
    return false;
}

// Whether the model gives effect k a covariance with another, whatever its value now: a
// covariance parameter at 0 (a start, or a step through it) still makes the variance the
// effect's own. Taken as none there, it would come back at every point off that 0: the
// objective would have a step at it, and no line search from it could go down.
bool may_covary(const RandomLevel *lv, int n, int k) {
    const DerivRequest *r = lv->expr_deriv_request;
    if (!r) return false;
    const int q = lv->n_effects;
    for (int m = 0; m < r->results.count; m++) {
        const int e = r->func[m] - q;
        if (e < 0 || r->wrt[m] >= n) continue;
        int i = 0;
        while ((i + 1) * (i + 2) / 2 <= e) i++;
        const int j = e - i * (i + 1) / 2;
        if (i != j && (i == k || j == k)) return true;
    }
    return false;
}

// Where a subject's data tell an effect's variance from zero by less than this (the
// variance times the data's curvature in the effect), the terms of the regular form's
// derivatives cancel to this fraction of their size: it loses more than four of a
// double's digits there.
constexpr double kSmallAgainstData = 1e-4;
// How far below the band's upper edge, as a share of it, the differences of a variance at
// the result may step across it.
constexpr double kBandEdge = 0.5;
// How far above the band's upper edge, as a multiple of it, a variance at the result may
// end with differences that still step across it (their steps go by the variance's
// standard error, which in such fits is many times the variance).
constexpr double kAboveBand = 100.0;

}  // namespace

int vt_g_variance_negative(const RandomLevel *lv, double singvar) {
    for (int k = 0; k < lv->n_effects; k++)
        if (level_variance(lv, k) < -variance_floor(lv, k, singvar)) return k;
    return -1;
}

bool vt_g_hold_band(ProcContext *ctx) {
    if (ctx->n_random != 1) return false;
    RandomLevel *lv = ctx->levels[0];
    if (lv->dist_kind != kVtDistNormal || !lv->band_base) return false;
    const int q = lv->n_effects;
    bool any = false;
    for (int k = 0; k < q; k++) {
        const double v = level_variance(lv, k), floor = variance_floor(lv, k, ctx->singvar);
        // Only a variance in the band's upper part, its edge included: its differences step
        // across the edge, from the form at 0 on one side to the regular form on the other.
        // One deeper in the band, or below 0, steps out of it at lengths the steps' search
        // finds.
        const bool near = v >= kBandEdge * floor && v <= floor;
        const bool alone = !may_covary(lv, ctx->n_params, k) && !covaries(lv->g_copy, q, k);
        const bool in_band = near && alone;
        // One above the edge is evaluated by the regular form, and so are the differences
        // that stay above it; those that step below it would take the form at 0 (a
        // gradient a whole curvature times their distance from 0 away) into a column of
        // the regular form's. While held, the regular form goes on below the edge, where
        // it is as accurate as at the result a few steps away, and a step to 0 or below
        // fails: the differences then take the one-sided rule on the variance's own side.
        const bool above = v > floor && v <= kAboveBand * floor && alone;
        lv->band_base[k] = in_band ? v : 0.0;
        lv->band_regular[k] = above ? 1 : 0;
        any = any || in_band || above;
    }
    lv->band_held = any ? 1 : 0;
    return any;
}

namespace {

// Packed lower-triangular index of (a, b), a >= b.
inline int packed_at(int a, int b) { return a * (a + 1) / 2 + b; }

// dG by each element of G's factor, into the column of dg of the parameter that carries it:
// G(a,b) = sum over k <= b of L(a,k) L(b,k), whose slope by L(a,k) is L(b,k) and by L(b,k)
// is L(a,k) (twice L(a,k) on the diagonal).
void factor_columns(RandomLevel *lv, int q, double *dg, int32_t *g_const) {
    const int qq = q * (q + 1) / 2;
    const int32_t *param = lv->factor_param;
    const double *y = lv->factor_point;
    for (int m = 0; m < qq; m++) {
        std::memset(dg + size_t(param[m]) * qq, 0, size_t(qq) * sizeof(double));
        g_const[param[m]] = 0;
    }
    for (int a = 0; a < q; a++)
        for (int b = 0; b <= a; b++)
            for (int k = 0; k <= b; k++) {
                dg[size_t(param[packed_at(a, k)]) * qq + packed_at(a, b)] += y[param[packed_at(b, k)]];
                dg[size_t(param[packed_at(b, k)]) * qq + packed_at(a, b)] += y[param[packed_at(a, k)]];
            }
}

}  // namespace

void vt_g_from_factor(int q, const double *L, double *G) {
    for (int a = 0; a < q; a++)
        for (int b = 0; b <= a; b++) {
            double s = 0.0;
            for (int k = 0; k <= b; k++) s += L[packed_at(a, k)] * L[packed_at(b, k)];
            G[packed_at(a, b)] = s;
        }
}

bool vt_g_factor_moved(const RandomLevel *lv, double *x, int j, double h) {
    if (!lv->factor_param) return false;
    const int q = lv->n_effects, qq = q * (q + 1) / 2;
    int at = -1;
    for (int m = 0; m < qq && at < 0; m++)
        if (lv->factor_param[m] == j) at = m;
    if (at < 0) return false;
    double L[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2], G[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
    for (int m = 0; m < qq; m++) L[m] = lv->factor_point[lv->factor_param[m]];
    L[at] += h;
    vt_g_from_factor(q, L, G);
    for (int m = 0; m < qq; m++) x[lv->factor_param[m]] = G[m];
    return true;
}

void vt_g_release_band(ProcContext *ctx) {
    if (ctx->n_random != 1) return;
    RandomLevel *lv = ctx->levels[0];
    lv->band_held = 0;
    if (lv->band_base)
        for (int k = 0; k < lv->n_effects; k++) lv->band_base[k] = 0.0, lv->band_regular[k] = 0;
}

bool vt_g_small_against_data(const RandomLevel *lv) {
    if (lv->g_singular || lv->g_indefinite) return false;
    const int q = lv->n_effects;
    const double *G = lv->g_copy;
    for (int k = 0; k < q; k++) {
        const int kk = k * (k + 1) / 2 + k;
        const double g = G[kk], d = lv->data_hessian[kk];
        if (g > 0.0 && d > 0.0 && g * d < kSmallAgainstData && !covaries(G, q, k)) return true;
        // With covariances G can be near singular with every variance large: the square
        // of the factor's pivot is the variance effect k has beyond what the effects
        // before it carry, and G^-1 holds its inverse. Taken while a run goes on in the
        // coordinates of G's factor, which walks to that edge and along it: the regular
        // form's value and slope there lose their digits to the cancellation. So does a run
        // whose G the program writes through expressions (its factor, say) at every point.
        // The runs in G's own elements keep the form they had.
        if (!lv->pivot_form && !lv->g_through_exprs) continue;
        const double c = lv->g_factor[kk] * lv->g_factor[kk];
        if (c > 0.0 && d > 0.0 && c * d < kSmallAgainstData && covaries(G, q, k)) return true;
    }
    return false;
}

bool vt_g_small_against_posterior(const double *L, int q, const double *w) {
    // Entry (i, j) of G = L L'.
    auto entry = [&](int i, int j) {
        double s = 0.0;
        for (int k = 0; k <= std::min(i, j); k++) s += L[i * (i + 1) / 2 + k] * L[j * (j + 1) / 2 + k];
        return s;
    };
    for (int k = 0; k < q; k++) {
        const double g = entry(k, k);
        if (!(g > 0.0 && g - w[k] < kSmallAgainstData * g)) continue;
        bool alone = true;
        for (int j = 0; j < q && alone; j++) alone = j == k || entry(j, k) == 0.0;
        if (alone) return true;
    }
    return false;
}

void vt_g_without_inverse(ProcContext *ctx, RandomLevel *lv) {
    const int q = lv->n_effects, n = ctx->n_params;
    VT_ASSERT(!lv->g_singular && !lv->g_indefinite);
    lv->g_singular = 1;
    lv->logdet_g = 0.0;
    if (ctx->deriv_order == 0) return;
    // The regular form with adaptive scaling had no use for the factor's derivatives.
    if (ctx->adaptive_scale)
        vt_chol_derivative(q, n, lv->g_factor, lv->dg, lv->g_const, kKeptPivot, lv->qq_work, lv->dfactor);
    if (ctx->mixed_derivs && ctx->adaptive_scale) std::memset(lv->dlogdet_g, 0, size_t(n) * sizeof(double));
}

int vt_g_matrix(ProcContext *ctx) {
    RandomLevel *lv = ctx->levels[ctx->current_level];
    int q = lv->n_effects;
    if (q == 0) return 0;
    int qq = q * (q + 1) / 2, n = ctx->n_params;
    // A normal level's expressions are its q means, then the q(q+1)/2 elements of G.
    VT_ASSERT(lv->dist_kind == kVtDistNormal && lv->n_packed == qq && lv->n_exprs == q + qq);
    double singvar = ctx->singvar, singchol = ctx->singchol;
    // Each evaluation judges G afresh: a failure at one point must not fail the next.
    lv->g_indefinite = lv->g_singular = lv->g_failed = lv->g_singular_covariance = 0;
    double *G = lv->g_copy;
    for (int i = 0; i < qq; i++) {
        double v = *lv->expr_values[q + i];
        if (!std::isfinite(v)) {
            lv->g_failed = 1;
            return 1;
        }
        G[i] = v;
    }
    if (lv->band_held)
        for (int k = 0; k < q; k++) G[k * (k + 1) / 2 + k] -= lv->band_base[k];
    for (int k = 0; k < q; k++) {
        const double floor = variance_floor(lv, k, singvar);
        double &g = G[k * (k + 1) / 2 + k];
        const bool held = lv->band_held && lv->band_regular[k], regular = held && g > 0.0;
        if (g < -floor || (held && !regular))
            lv->g_indefinite = 1;
        else if (g < floor && !regular && !(g > 0.0 && (covaries(G, q, k) || may_covary(lv, ctx->n_params, k))))
            g = 0.0;
    }
    lv->single_point = 0;

    double *L = lv->g_factor;
    std::memcpy(L, G, size_t(qq) * sizeof(double));
    for (int k = 0; k < q; k++) {
        double gkk = G[k * (k + 1) / 2 + k];
        // A G the program writes through expressions (its Cholesky factor, say) keeps every
        // pivot above 0, however small: the form without G^-1 takes such a pivot with its
        // digits. Dropped at SINGCHOL's share, a fit that ends a hair from the edge (l22 at
        // 1e-8 of its scale, where l22^2 is a few roundings of G's element) has its Hessian
        // from the singular form, whose columns along the factor are a percent off there.
        // A SINGCHOL= the program gives holds for it as for any G.
        const bool keep_small = lv->g_through_exprs && !ctx->singchol_given;
        const double tol = keep_small ? 0.0 : gkk != 0.0 ? singchol * std::fabs(gkk) : singchol;
        num_chol_append_row(k, L, tol);
    }
    double logsum = 0.0;
    bool any_zero = false;
    for (int k = 0; k < q; k++) {
        double lkk = L[k * (k + 1) / 2 + k];
        if (lkk >= kKeptPivot) {
            lv->zero_pivots[k] = 0;
            logsum += std::log(lkk);
        } else {
            lv->zero_pivots[k] = 1;
            any_zero = true;
        }
    }
    if (!any_zero) {
        lv->logdet_g = 2.0 * logsum;
    } else {
        lv->logdet_g = 0.0;
        if (ctx->debug) host_log_printf("%2zNonpositive definite G matrix %s.", "encountered during optimization");
        if (!lv->g_indefinite) {
            if (g_semidefinite(G, q, singvar, lv->qq_work, lv->diag_work, lv->level_work)) {
                lv->g_singular = 1;
                // No variance at zero (after its floor): the null space lies in the covariances.
                bool variances_positive = true;
                for (int k = 0; k < q; k++) variances_positive = variances_positive && G[k * (k + 1) / 2 + k] > 0.0;
                lv->g_singular_covariance = variances_positive;
            } else
                lv->g_indefinite = 1;
        }
    }

    double *Li = lv->g_inv_factor;
    std::memcpy(Li, L, size_t(qq) * sizeof(double));
    if (lv->g_singular) {
        for (int k = 0; k < q; k++) {
            if (!lv->zero_pivots[k]) continue;
            for (int j = 0; j < q; j++) Li[j >= k ? j * (j + 1) / 2 + k : k * (k + 1) / 2 + j] = 0.0;
            Li[k * (k + 1) / 2 + k] = 1.0;
        }
    }
    num_packed_pivot_test(Li, q, lv->diag_work, 0.0);
    if (lv->g_singular)
        for (int k = 0; k < q; k++)
            if (lv->zero_pivots[k]) Li[k * (k + 1) / 2 + k] = 0.0;

    if (ctx->deriv_order == 0) return 0;

    std::memset(lv->dg, 0, size_t(n) * qq * sizeof(double));
    std::memset(lv->dg_sandwich, 0, size_t(n) * qq * sizeof(double));
    for (int j = 0; j < n; j++) lv->g_const[j] = 1;
    if (const DerivRequest *r = lv->expr_deriv_request) {
        for (int k = 0; k < r->results.count; k++) {
            int e = r->func[k], j = r->wrt[k];
            if (e < q || j >= n) continue;
            lv->dg[size_t(j) * qq + (e - q)] = *r->results.value_slots[k];
            lv->g_const[j] = 0;
        }
    }
    if (lv->factor_param) factor_columns(lv, q, lv->dg, lv->g_const);
    if (!ctx->adaptive_scale || lv->g_singular)
        vt_chol_derivative(q, n, L, lv->dg, lv->g_const, kKeptPivot, lv->qq_work, lv->dfactor);
    if (ctx->mixed_derivs) {
        if (ctx->adaptive_scale) std::memset(lv->dlogdet_g, 0, size_t(n) * sizeof(double));
        if (lv->g_singular) return 0;
        for (int j = 0; j < n; j++) {
            if (lv->g_const[j]) continue;
            double *S = lv->dg_sandwich + size_t(j) * qq;
            std::memcpy(S, lv->dg + size_t(j) * qq, size_t(qq) * sizeof(double));
            num_packed_congruence(Li, S, q, lv->qq_work);
            if (ctx->adaptive_scale) lv->dlogdet_g[j] = num_packed_trace(S, q);
            if (ctx->adaptive_scale && lv->dg_inverse_sandwich) {
                double *D = lv->dg_inverse_sandwich + size_t(j) * qq;
                std::memcpy(D, S, size_t(qq) * sizeof(double));
                num_packed_tri_product(Li, D, q, lv->qq_work);
            }
        }
    }
    return 0;
}
