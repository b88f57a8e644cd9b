// Limit search on a stored profile: bracket the first crossing of a threshold between
// the estimate and the stored points of one side, then refine it by regula falsi, each
// trial value being a full re-optimisation with the parameter held there.
#include <cfloat>
#include <cmath>

#include "nlp/profile/nlp_profile.h"

namespace {

// Regula falsi converges linearly at worst; far fewer steps than this suffice for the
// relative tolerance below, and the bound keeps a stalled profile from spinning forever.
constexpr int kMaxSecantSteps = 200;
constexpr double kRelTol = 1e-4;

}  // namespace

int pcl_secant_limit(PclProfileFn fn, void *ctx, int lower, double target, double x_in,
                     double f_in, double x_out, double f_out, double *limit, double *f_limit) {
    // The outside point lies further from the estimate than the inside one.
    if (lower != 0 ? x_out > x_in : x_in > x_out) return 2;
    double d_in = f_in - target, d_out = f_out - target;
    double v = x_out, f = f_out;
    for (int step = 0; x_in != x_out; ++step) {
        if (step == kMaxSecantSteps) return 1;
        const double num = d_in * (x_in - x_out), den = d_in - d_out;
        const double cap = std::fabs(den) < 1.0 ? std::fabs(den) * DBL_MAX : DBL_MAX;
        v = std::fabs(num) >= cap ? 0.5 * (x_in + x_out) : x_in - num / den;
        const int r = fn(ctx, v, x_in, x_out, &f);
        if (r < 0) return r;
        const double scale = std::fabs(f) + std::fabs(target);
        if (scale <= 1.110223024625157e-16 || std::fabs(f - target) / scale <= kRelTol) break;
        if (target > f) {
            x_in = v;
            d_in = f - target;
        } else {
            x_out = v;
            d_out = f - target;
        }
        if (x_in == x_out) f = target + d_out;
    }
    *limit = v;
    *f_limit = f;
    return 0;
}

int pcl_bracket(double target, double f_hat, const double *F, int t) {
    double prev = f_hat;
    for (int j = 0; j < t; ++j) {
        if (pcl_is_missing(F[j])) continue;
        if (F[j] >= target && target >= prev) return j;
        prev = F[j];
    }
    return -1;
}

int pcl_side_limit(PclProfileFn fn, void *ctx, int lower, double target, double xhat,
                   double f_hat, const double *v, const double *F, int t, double *limit,
                   double *f_limit) {
    const int j = pcl_bracket(target, f_hat, F, t);
    if (j < 0) return 3;
    // The inside point is the nearest stored point before j with a value, else the estimate.
    double x_in = xhat, f_in = f_hat;
    for (int i = j - 1; i >= 0; --i)
        if (!pcl_is_missing(F[i])) {
            x_in = v[i];
            f_in = F[i];
            break;
        }
    return pcl_secant_limit(fn, ctx, lower, target, x_in, f_in, v[j], F[j], limit, f_limit);
}
