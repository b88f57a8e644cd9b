// The minimiser of the quartic model of a least-squares objective along a curved path,
// phi(t) = |p + t v + t^2 w|^2 / 2: Newton steps from a start when the model is locally
// convex enough, otherwise the real roots of the cubic phi'(t) in closed form.
#include <cmath>
#include <utility>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"

namespace {

// Newton stops once its next update cannot change t by more than this share of the
// model's curvature scale; at most six updates in all.
constexpr double kNewtonSettled = 1e-4;
constexpr int kNewtonUpdates = 6;
// Newton is trusted when phi'' exceeds this multiple of the third-derivative bound.
constexpr double kNewtonMargin = 20.0;
// |Q| this small against sqrt(-discriminant) puts the angle at pi/2 exactly.
constexpr double kRightAngle = 2e-8;
constexpr double kHalfPi = 1.5707963267948966, kTwoPi = 6.283185307179586, kFourPi = 12.566370614359172;

struct Model {
    double A, B, C, D;
    double d1(double t) const { return ((2.0 * A * t + 3.0 * B) * t + C) * t + D; }
    double d2(double t) const { return (6.0 * A * t + 6.0 * B) * t + C; }
    double d3(double t) const { return 12.0 * A * t + 6.0 * B; }
};

double clip(double t, double lo, double hi) { return std::fmin(hi, std::fmax(lo, t)); }

double sgn_cbrt(double u) { return u >= 0.0 ? std::cbrt(u) : -std::cbrt(-u); }

}  // namespace

void nlp_quartic_path_minimize(NlpProblem *p, double lo, double hi, double t0, double *step_a, double *value_a,
                               double *step_b, double *value_b, double *vw) {
    const int m = p->m;
    double *pp = p->residual_work, *v = vw, *w = vw + m;
    const double np = num_norm2(m, 1, pp), nv = num_norm2(m, 1, v), nw = num_norm2(m, 1, w);
    // Inner products of the scaled elements, the norms factored out against overflow.
    double spv = 0.0, spw = 0.0, svw = 0.0;
    for (int i = 0; i < m; ++i) {
        double a = np > 0.0 ? pp[i] / np : pp[i];
        double b = nv > 0.0 ? v[i] / nv : v[i];
        double c = nw > 0.0 ? w[i] / nw : w[i];
        spv += a * b;
        spw += a * c;
        svw += b * c;
    }
    const double pv = (np > 0.0 ? np : 1.0) * (nv > 0.0 ? nv : 1.0) * spv;
    const double pw = (np > 0.0 ? np : 1.0) * (nw > 0.0 ? nw : 1.0) * spw;
    const double vwd = (nv > 0.0 ? nv : 1.0) * (nw > 0.0 ? nw : 1.0) * svw;
    const Model f{nw * nw, vwd, nv * nv + 2.0 * pw, pv};
    auto phi = [&](double t) {
        double s = 0.0;
        for (int i = 0; i < m; ++i) {
            double r = (w[i] * t + v[i]) * t + pp[i];
            s += r * r;
        }
        return 0.5 * s;
    };
    auto single = [&](double r) {
        *step_a = *step_b = clip(r, lo, hi);
        *value_a = *value_b = phi(*step_a);
    };

    const double g1 = f.d1(t0), g2 = f.d2(t0);
    if (nw == 0.0 && !(g2 > 0.0)) {
        // No curvature at all (v = w = 0): phi is constant along the path.
        single(t0);
        return;
    }
    const double dn = std::fabs(g1 / g2);
    const double K = 24.0 * f.A * dn + std::fabs(f.d3(t0));
    if (g2 > kNewtonMargin * std::fmax(dn, 1.0) * K) {
        double t = t0 + (-g1 / g2), delta = -g1 / g2, curv = std::fabs(g2);
        for (int k = 1; k < kNewtonUpdates && 2.0 * K * delta * delta / curv > kNewtonSettled; ++k) {
            double h2 = f.d2(t);
            if (h2 == 0.0) break;
            delta = -f.d1(t) / h2;
            curv = std::fabs(h2);
            t += delta;
        }
        single(t);
        return;
    }
    // phi'(t) / (2A) as a monic cubic, every division by A as two by |w|.
    const double a2 = 1.5 * f.B / nw / nw;
    const double a1 = 0.5 * (2.0 * pw / nw / nw + (nv / nw) * (nv / nw));
    const double a0 = 0.5 * f.D / nw / nw;
    const double P = a1 - a2 * a2 / 3.0;
    const double Q = a0 + 2.0 * a2 * a2 * a2 / 27.0 - a1 * a2 / 3.0;
    const double disc = (Q / 2.0) * (Q / 2.0) + (P / 3.0) * (P / 3.0) * (P / 3.0);
    if (disc >= 0.0) {
        const double S = std::sqrt(disc);
        single(sgn_cbrt(-Q / 2.0 + S) + sgn_cbrt(-Q / 2.0 - S) - a2 / 3.0);
        return;
    }
    const double s = std::sqrt(-disc);
    const double theta = kRightAngle * s >= std::fabs(Q) ? kHalfPi : std::atan(std::fabs(2.0 * s / Q));
    double rho = 2.0 * std::sqrt(-P / 3.0);
    if (Q > 0.0) rho = -rho;
    double r[3] = {rho * std::cos(theta / 3.0) - a2 / 3.0, rho * std::cos((theta + kTwoPi) / 3.0) - a2 / 3.0,
                   rho * std::cos((theta + kFourPi) / 3.0) - a2 / 3.0};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2 - i; ++j)
            if (r[j] > r[j + 1]) std::swap(r[j], r[j + 1]);
    if (r[0] < 0.0) {
        single(r[2]);
        return;
    }
    const double first = t0 <= r[1] ? r[0] : r[2], second = t0 <= r[1] ? r[2] : r[0];
    *step_a = clip(first, lo, hi);
    *value_a = phi(*step_a);
    *step_b = clip(second, lo, hi);
    // The value where the second candidate is actually taken: at its clipped step.
    *value_b = phi(*step_b);
}
