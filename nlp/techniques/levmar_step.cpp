// The Levenberg-Marquardt step for the current trust radius: (T + lambda I) p = s on the
// tridiagonal (or diagonal) matrix T that the evaluation left, lambda found by a
// safeguarded Newton iteration on |p(lambda)| - radius, each trial one bidiagonal factor.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"

namespace {

// Relative pivot threshold of the factorisations (100 half-epsilons).
constexpr double kPivotEps = 1.110223024625157e-14;
// Divisors at or below the smallest normal double give zero components.
constexpr double kZeroPivot = kNumMinNormal;
// The step is accepted when its length lies within this band around the radius.
constexpr double kBandLow = 0.9, kBandHigh = 1.1;
// A Gauss-Newton step this short (the square root of the smallest normal double) has no
// usable derivative of its length.
constexpr double kTinyStep = kNlpSqrtTiny;
// A trial step at or below this length moves lambda halfway towards the upper bracket.
constexpr double kVanishedStep = 1.232595164407832e-32;
// A derivative of the length below this cannot drive a Newton update.
constexpr double kFlatDerivative = 2.0041683600089719e-292;
constexpr int kMaxNewtonUpdates = 100;

struct StepBlocks {
    double *d, *e, *shifted, *p, *l, *c;
};

StepBlocks blocks(NlpProblem *p) {
    double *w = p->tech_work;
    const long n = p->n;
    return {w, w + n, w + 2 * n, w + 3 * n, w + 4 * n, w + 5 * n};
}

// Factor of a diagonal matrix: ridge tau when an entry is at or below the threshold.
double diagonal_factor(int k, const double *d, double *l) {
    double big = 0.0;
    for (int i = 0; i < k; ++i) big = std::fmax(big, std::fabs(d[i]));
    double tau = (big > 0.0 && big < 1.0) ? kPivotEps * big : kPivotEps;
    if (tau < kZeroPivot) tau = kNlpTiny306;
    double r = 0.0;
    for (int i = 0; i < k; ++i)
        if (!(d[i] > tau)) r = tau;
    for (int i = 0; i < k; ++i) l[i] = d[i] > tau ? std::sqrt(d[i] + r) : std::sqrt(r);
    return r;
}

double safe_div(double a, double b) { return std::fabs(b) <= kZeroPivot ? 0.0 : a / b; }

// x := (L L')^-1 b with the bidiagonal factor (l, c); x may be b.
void tridiag_solve(int k, const double *l, const double *c, const double *b, double *x) {
    if (k < 1) return;
    x[0] = safe_div(b[0], l[0]);
    for (int i = 1; i < k; ++i) x[i] = safe_div(b[i] - c[i] * x[i - 1], l[i]);
    x[k - 1] = safe_div(x[k - 1], l[k - 1]);
    for (int i = k - 2; i >= 0; --i) x[i] = safe_div(x[i] - c[i + 1] * x[i + 1], l[i]);
}

void diagonal_solve(int k, const double *l, const double *b, double *x) {
    for (int i = 0; i < k; ++i) {
        double q = l[i] * l[i];
        x[i] = std::fabs(b[i]) * kZeroPivot >= q ? 0.0 : b[i] / q;
    }
}

double dot(int k, const double *a, const double *b) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

int nlp_levmar_step(NlpProblem *p, double gnorm, double *q, double *lgn) {
    const int k = p->n - p->n_active_bounds - p->n_active;
    const bool diag = p->hess_storage == kNlpHessDiagonal && !p->has_linear;
    const double *reflectors = p->has_linear ? p->reduced_hessian : p->hessian;
    const double *s = p->step_vec;
    StepBlocks b = blocks(p);
    const double delta = p->trust_radius;

    auto factor = [&](const double *dd, double *dmod) -> double {
        if (diag) {
            if (k > 0) std::memset(b.c, 0, sizeof(double) * static_cast<size_t>(k));
            return diagonal_factor(k, dd, b.l);
        }
        return nlp_tridiag_factor(k, kPivotEps, dmod, b.e, b.l, b.c);
    };
    auto solve = [&](const double *rhs, double *x) {
        if (diag) diagonal_solve(k, b.l, rhs, x);
        else tridiag_solve(k, b.l, b.c, rhs, x);
    };
    // The step of the current factor back in the reduced parameter space.
    auto finish = [&](double lambda) {
        if (k > 0) std::memcpy(p->direction, b.p, sizeof(double) * static_cast<size_t>(k));
        if (!diag) nlp_packed_row_sweep(1, k, reflectors, p->direction);
        if (p->hescal != 0) nlp_hescal_unscale(p, p->direction);
        p->lambda = lambda;
        return 0;
    };

    // 1-3. the Gauss-Newton step (ridged when T is not safely positive definite)
    const double r = factor(b.d, b.d);
    solve(s, b.p);
    if (k > 0) std::memcpy(p->direction, b.p, sizeof(double) * static_cast<size_t>(k));
    if (!diag) nlp_packed_row_sweep(1, k, reflectors, p->direction);
    p->iter_flag = r > 0.0;
    p->ridge = r;
    double U = num_norm2(k, 1, b.p);
    p->lm_gconv_measure = dot(k, b.p, s);
    *q = std::sqrt(std::fmax(0.0, p->lm_gconv_measure));
    if (p->hescal != 0) nlp_hescal_unscale(p, p->direction);
    *lgn = num_norm2(k, 1, p->direction);
    // 4. The Gauss-Newton step already lies within the radius band: take it.
    if (U <= kBandHigh * delta) {
        p->lambda = r;
        return kLevmarStepDone;
    }
    // 5-7. the bracket [lower, upper] of lambda
    double upper = gnorm / delta, lower, lambda;
    int count = 0;
    bool newton_now;
    if (r > 0.0) {
        lower = lambda = r;
        newton_now = true;
    } else {
        solve(b.p, b.shifted);
        double sigma = dot(k, b.p, b.shifted);
        if (U <= kTinyStep) {
            p->lambda = 0.0;
            return kLevmarStepTooShort;
        }
        double dphi = -sigma / U;
        if (std::fabs(dphi) <= kFlatDerivative) return finish(0.0);
        lower = -(U - delta) / dphi;
        lambda = 0.0;
        newton_now = false;
    }
    for (;;) {
        if (!newton_now) {
            // 8-10. Stop when the bracket on lambda has closed; else keep it ordered
            // and lambda inside it.
            if (std::fabs(upper - lower) / upper <= kPivotEps) return finish(lambda);
            if (lower >= upper) {
                if (U < kBandLow * delta) lower = 0.5 * upper;
                if (U > kBandHigh * delta) upper = 2.0 * lower;
            }
            if (lambda < lower || lambda > upper)
                lambda = std::fmax(std::sqrt(lower / upper) * upper, 0.001 * upper);
            // 11. trial factor of T + lambda I; its own extra ridge is not kept
            for (int i = 0; i < k; ++i) b.shifted[i] = b.d[i] + lambda;
            factor(b.shifted, b.shifted);
            solve(s, b.p);
            *q = std::sqrt(std::fmax(0.0, dot(k, b.p, s)));
            U = num_norm2(k, 1, b.p);
            if (U >= kBandLow * delta && U <= kBandHigh * delta) return finish(lambda);
            if (U <= kVanishedStep) {
                // Halving towards the upper end counts as an update too: with an
                // unbounded bracket it would never close.
                lower = lambda;
                lambda = 0.5 * (lambda + upper);
                if (++count > kMaxNewtonUpdates || !std::isfinite(lambda)) {
                    p->lambda = lambda;
                    return kLevmarStepUnsettled;
                }
                continue;
            }
        }
        newton_now = false;
        // 12. Newton update of lambda on phi = |p| - radius
        solve(b.p, b.shifted);
        double sigma = dot(k, b.p, b.shifted);
        double phi = U - delta, dphi = -sigma / U;
        if (std::fabs(dphi) <= kFlatDerivative) return finish(lambda);
        ++count;
        double step = phi / dphi;
        lower = std::fmax(lower, lambda - step);
        if (phi < 0.0) upper = lambda;
        lambda -= (U / delta) * step;
        // 13. Give up after too many Newton updates of lambda.
        if (count > kMaxNewtonUpdates) {
            p->lambda = lambda;
            return kLevmarStepUnsettled;
        }
    }
}
