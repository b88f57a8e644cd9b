// The language's functions with closed-form derivatives f', f'', f''' (or the partial
// derivatives of two-argument functions). The jet code combines them by the chain rule.
#include "host/lang/functions.h"

#include <cmath>
#include <cstring>

#include "host/lang/missing_values.h"

// Computes the value of each built-in function together with its derivatives up to the requested
// order, at most three. Unary rules fill f[0] to f[order]; two-argument rules fill 1, 3, 6 or 10
// slots in the fixed order given above the binary rules. A rule returns kFnOk or a code for a
// domain error, overflow or division by zero, and after a failure f must not be used. The table
// near the end ties each name to its rules, and the lookups below it turn names into entries and
// entries into indices. The tables and constants are read-only, so the rules share no changing
// state.
static const double kPi = 3.14159265358979323846;
// 1 / sqrt(2 pi), the height of the standard normal density at 0.
static const double kInvSqrt2Pi = 0.39894228040143267794;

// ---------------------------------------------------------------------------
// Special functions.

double host_lang_polygamma(int n, double x) {
    // Zero and the negative integers are poles of every polygamma function, and the upward shift
    // below would divide by zero on reaching 0. Infinite and NaN arguments also return missing.
    if (lang_is_missing(x) || (x <= 0 && x == std::floor(x)) || !std::isfinite(x)) return lang_missing();
    // Shift upwards with psi^(n)(x) = psi^(n)(x+1) - (-1)^n n! / x^(n+1) until x is large.
    static const double fact[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800,
                                  39916800, 479001600, 6227020800.0, 87178291200.0,
                                  1307674368000.0, 20922789888000.0, 355687428096000.0,
                                  6402373705728000.0, 121645100408832000.0, 2432902008176640000.0};
    // The sign (-1)^n of the recurrence. Each step moves one term into acc and x up by 1, so x =
    // 0.5 takes 15 steps and reaches 15.5. A very negative x costs one step per unit of distance.
    double sign_n = (n % 2 == 0) ? 1.0 : -1.0;
    double acc = 0;
    while (x < 15) {
        acc -= sign_n * fact[n] / std::pow(x, n + 1);
        x += 1;
    }
    // The Bernoulli numbers B2, B4, ... B16 of the asymptotic series. With eight terms the largest
    // factorial needed is (n + 15)!, and fact ends at 20!, so n may be at most 5. The rules below
    // reach n = 4, for the third derivative of trigamma.
    static const double B[] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6,
                               -3617.0 / 510};
    double r;
    // Order 0 has its own series, since its leading term is log x and the general form would need
    // fact[-1].
    if (n == 0) {
        r = std::log(x) - 0.5 / x;
        double x2 = x * x, p = x2;
        for (int k = 1; k <= 8; k++) {
            r -= B[k - 1] / (2 * k * p);
            p *= x2;
        }
    } else {
        double s = fact[n - 1] / std::pow(x, n) + fact[n] / (2 * std::pow(x, n + 1));
        for (int k = 1; k <= 8; k++)
            s += B[k - 1] * fact[2 * k + n - 1] / (fact[2 * k] * std::pow(x, 2 * k + n));
        // The series s is positive in its leading terms; the function itself alternates in sign
        // with n, positive for odd n when x > 0.
        r = (n % 2 == 1) ? s : -s;
    }
    return r + acc;
}

// Going through erfc keeps the far lower tail accurate. At x = -10 the form (1 + erf) / 2 would
// cancel to 0, while this one returns a tiny positive number.
double host_lang_probnorm(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Inverse of host_lang_probnorm on the open interval (0, 1). The test is written in the negative
// so that NaN is turned away together with 0, 1 and everything outside.
double host_lang_probit(double p) {
    if (!(p > 0 && p < 1)) return lang_missing();
    // Rational start, then two Halley steps on the erfc form of the distribution function.
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    double x;
    // Three starting formulas: the two tails work in sqrt(-2 log of the tail probability), the
    // middle in p - 0.5. At p = 0.5 the middle form gives exactly 0.
    if (p < 0.02425) {
        double q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else if (p > 1 - 0.02425) {
        // log1p(-p) takes the logarithm of the upper tail without first rounding 1 - p.
        double q = std::sqrt(-2 * std::log1p(-p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else {
        double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    for (int it = 0; it < 2; it++) {
        // The error of the current x, measured on the smaller tail. For x > 0 both probabilities
        // are near 1 and their difference would lose digits, so the upper tails are subtracted
        // instead; the sign stays that of probnorm(x) - p.
        double e = (x <= 0) ? host_lang_probnorm(x) - p : (1 - p) - host_lang_probnorm(-x);
        // u is the Newton step, error over density. The next line adds Halley's correction, which
        // uses that the density's derivative is -x times the density.
        double u = e / (kInvSqrt2Pi * std::exp(-0.5 * x * x));
        x = x - u / (1 + 0.5 * x * u);
    }
    return x;
}

// ---------------------------------------------------------------------------
// Unary rules.

// Above these arguments the value is larger than the largest double: exp beyond
// log(DBL_MAX) (kLangExpArgMax); sinh and cosh beyond log(2 DBL_MAX); gamma beyond the x
// where gamma(x) = DBL_MAX.
static const double kHyperbolicArgMax = 710.4758600739439;
static const double kGammaArgMax = 171.6243769563027;

// Every derivative of exp is exp itself, so one library call serves all orders. The range test
// comes first, so an overflow leaves f untouched.
static int fn_exp(double x, int order, double *f) {
    if (x > kLangExpArgMax) return kFnOverflow;
    double e = std::exp(x);
    for (int k = 0; k <= order; k++) f[k] = e;
    return kFnOk;
}
// The negated test also rejects NaN. At x = 2 the slots are 0.693..., 0.5, -0.25 and 0.25.
static int fn_log(double x, int order, double *f) {
    if (!(x > 0)) return kFnDomain;
    f[0] = std::log(x);
    if (order >= 1) f[1] = 1 / x;
    if (order >= 2) f[2] = -1 / (x * x);
    if (order >= 3) f[3] = 2 / (x * x * x);
    return kFnOk;
}
// Borrows the domain test and the derivatives of fn_log and scales those by 1 / ln 10. The value
// is computed afresh by log10 instead of being scaled, which spares it an extra rounding.
static int fn_log10(double x, int order, double *f) {
    int rc = fn_log(x, order, f);
    if (rc) return rc;
    f[0] = std::log10(x);
    const double s = 1 / std::log(10.0);
    for (int k = 1; k <= order; k++) f[k] *= s;
    return kFnOk;
}
// At x = 4 the slots are 2, 0.25, -0.03125 and 0.01171875. Zero belongs to the domain: its value
// is 0, but the derivatives divide by s and come out infinite.
static int fn_sqrt(double x, int order, double *f) {
    if (x < 0) return kFnDomain;
    double s = std::sqrt(x);
    f[0] = s;
    if (order >= 1) f[1] = 0.5 / s;
    if (order >= 2) f[2] = -0.25 / (s * x);
    if (order >= 3) f[3] = 0.375 / (s * x * x);
    return kFnOk;
}
// At the kink x = 0 the first derivative is set to 0, midway between the slopes on either side.
static int fn_abs(double x, int order, double *f) {
    f[0] = std::fabs(x);
    if (order >= 1) f[1] = x > 0 ? 1 : (x < 0 ? -1 : 0);
    for (int k = 2; k <= order; k++) f[k] = 0;
    return kFnOk;
}
static int fn_sin(double x, int order, double *f) {
    double s = std::sin(x), c = std::cos(x);
    f[0] = s;
    if (order >= 1) f[1] = c;
    if (order >= 2) f[2] = -s;
    if (order >= 3) f[3] = -c;
    return kFnOk;
}
static int fn_cos(double x, int order, double *f) {
    double s = std::sin(x), c = std::cos(x);
    f[0] = c;
    if (order >= 1) f[1] = -s;
    if (order >= 2) f[2] = -c;
    if (order >= 3) f[3] = s;
    return kFnOk;
}
// All derivatives are polynomials in t = tan x, because t' = 1 + t * t = s; differentiating 2 t s
// once more gives (2 + 6 t^2) s.
static int fn_tan(double x, int order, double *f) {
    if (std::cos(x) == 0) return kFnDomain;
    double t = std::tan(x), s = 1 + t * t;
    f[0] = t;
    if (order >= 1) f[1] = s;
    if (order >= 2) f[2] = 2 * t * s;
    if (order >= 3) f[3] = (2 + 6 * t * t) * s;
    return kFnOk;
}
static int fn_atan(double x, int order, double *f) {
    double s = 1 + x * x;
    f[0] = std::atan(x);
    if (order >= 1) f[1] = 1 / s;
    if (order >= 2) f[2] = -2 * x / (s * s);
    if (order >= 3) f[3] = (6 * x * x - 2) / (s * s * s);
    return kFnOk;
}
// Derivatives shared by arcsine and arccosine, which differ only in sign since their sum is
// constant. The caller has checked the range and set f[0].
static int arc_common(double x, int order, double *f, double sign) {
    double s = 1 - x * x, r = 1 / std::sqrt(s);
    if (order >= 1) f[1] = sign * r;
    if (order >= 2) f[2] = sign * x * r / s;
    if (order >= 3) f[3] = sign * (1 + 2 * x * x) * r / (s * s);
    return kFnOk;
}
static int fn_arsin(double x, int order, double *f) {
    if (x < -1 || x > 1) return kFnDomain;
    f[0] = std::asin(x);
    return arc_common(x, order, f, 1.0);
}
static int fn_arcos(double x, int order, double *f) {
    if (x < -1 || x > 1) return kFnDomain;
    f[0] = std::acos(x);
    return arc_common(x, order, f, -1.0);
}
// Even orders are sinh and odd ones cosh; fn_cosh is the mirror image. The limit is tested on |x|
// because both grow in either direction.
static int fn_sinh(double x, int order, double *f) {
    if (std::fabs(x) > kHyperbolicArgMax) return kFnOverflow;
    double s = std::sinh(x), c = std::cosh(x);
    for (int k = 0; k <= order; k++) f[k] = (k % 2 == 0) ? s : c;
    return kFnOk;
}
static int fn_cosh(double x, int order, double *f) {
    if (std::fabs(x) > kHyperbolicArgMax) return kFnOverflow;
    double s = std::sinh(x), c = std::cosh(x);
    for (int k = 0; k <= order; k++) f[k] = (k % 2 == 0) ? c : s;
    return kFnOk;
}
// As for tan, everything follows from t, here with t' = 1 - t * t.
static int fn_tanh(double x, int order, double *f) {
    double t = std::tanh(x), s = 1 - t * t;
    f[0] = t;
    if (order >= 1) f[1] = s;
    if (order >= 2) f[2] = -2 * t * s;
    if (order >= 3) f[3] = (6 * t * t - 2) * s;
    return kFnOk;
}
static int fn_lgamma(double x, int order, double *f) {
    if (x <= 0 && x == std::floor(x)) return kFnDomain;
    int sg;
    // lgamma_r hands the sign of gamma back through sg, where plain lgamma would write a global
    // shared by all threads. The sign is not used: the value is log|gamma(x)|.
    f[0] = lgamma_r(x, &sg);
    if (!std::isfinite(f[0])) return kFnOverflow;
    // The first derivative of log gamma is digamma, polygamma of order 0, hence k - 1.
    for (int k = 1; k <= order; k++) f[k] = host_lang_polygamma(k - 1, x);
    return kFnOk;
}
// With p0, p1, p2 the polygamma values of order 0, 1, 2, gamma' = g p0, and repeated use of the
// product rule gives the higher orders. The nesting computes each polygamma only when the
// requested order needs it.
static int fn_gamma(double x, int order, double *f) {
    if (x <= 0 && x == std::floor(x)) return kFnDomain;
    if (x > kGammaArgMax) return kFnOverflow;
    double g = std::tgamma(x);
    f[0] = g;
    if (order >= 1) {
        double p0 = host_lang_polygamma(0, x);
        f[1] = g * p0;
        if (order >= 2) {
            double p1 = host_lang_polygamma(1, x);
            f[2] = g * (p0 * p0 + p1);
            if (order >= 3) f[3] = g * (p0 * p0 * p0 + 3 * p0 * p1 + host_lang_polygamma(2, x));
        }
    }
    return kFnOk;
}
// Differentiating polygamma n a further k times gives polygamma n + k, so no separate formulas are
// needed. n + order must stay within the limit of host_lang_polygamma.
static int polygamma_rule(int n, double x, int order, double *f) {
    if (x <= 0 && x == std::floor(x)) return kFnDomain;
    for (int k = 0; k <= order; k++) f[k] = host_lang_polygamma(n + k, x);
    return kFnOk;
}
static int fn_digamma(double x, int order, double *f) { return polygamma_rule(0, x, order, f); }
static int fn_trigamma(double x, int order, double *f) { return polygamma_rule(1, x, order, f); }
// The derivative is the density phi, and phi' = -x phi yields the rest.
static int fn_probnorm(double x, int order, double *f) {
    double phi = kInvSqrt2Pi * std::exp(-0.5 * x * x);
    f[0] = host_lang_probnorm(x);
    if (order >= 1) f[1] = phi;
    if (order >= 2) f[2] = -x * phi;
    if (order >= 3) f[3] = (x * x - 1) * phi;
    return kFnOk;
}
// Derivatives of an inverse function, expressed at the solution x: the first is 1 / phi(x), and
// each further one brings another factor 1 / phi. At p = 0.5 x is 0, so the first is sqrt(2 pi),
// about 2.507, and the second is 0.
static int fn_probit(double p, int order, double *f) {
    if (!(p > 0 && p < 1)) return kFnDomain;
    double x = host_lang_probit(p);
    double phi = kInvSqrt2Pi * std::exp(-0.5 * x * x);
    f[0] = x;
    if (order >= 1) f[1] = 1 / phi;
    if (order >= 2) f[2] = x / (phi * phi);
    if (order >= 3) f[3] = (1 + 2 * x * x) / (phi * phi * phi);
    return kFnOk;
}
static int fn_logistic(double x, int order, double *f) {
    // Two equal forms, chosen so that exp never gets a positive argument. At x = 800 the second
    // form would be inf / inf; the first gives 1.
    double l = x >= 0 ? 1 / (1 + std::exp(-x)) : std::exp(x) / (1 + std::exp(x));
    // The derivatives are polynomials in l times d = l (1 - l). At x = 0 the slots are 0.5, 0.25,
    // 0 and -0.125.
    double d = l * (1 - l);
    f[0] = l;
    if (order >= 1) f[1] = d;
    if (order >= 2) f[2] = d * (1 - 2 * l);
    if (order >= 3) f[3] = d * (1 - 6 * l + 6 * l * l);
    return kFnOk;
}
static int fn_erf(double x, int order, double *f) {
    double g = 2 / std::sqrt(kPi) * std::exp(-x * x);
    f[0] = std::erf(x);
    if (order >= 1) f[1] = g;
    if (order >= 2) f[2] = -2 * x * g;
    if (order >= 3) f[3] = (4 * x * x - 2) * g;
    return kFnOk;
}
// erfc = 1 - erf, so the derivatives are those of erf negated. The value is not formed by that
// subtraction: at x = 10 erf rounds to 1 and the difference would be 0.
static int fn_erfc(double x, int order, double *f) {
    int rc = fn_erf(x, order, f);
    f[0] = std::erfc(x);
    for (int k = 1; k <= order; k++) f[k] = -f[k];
    return rc;
}
// For step functions: derivatives are 0 everywhere, the jumps included, so no derivative passes
// through them.
static int zero_derivs(double v, int order, double *f) {
    f[0] = v;
    for (int k = 1; k <= order; k++) f[k] = 0;
    return kFnOk;
}
static int fn_floor(double x, int order, double *f) { return zero_derivs(std::floor(x), order, f); }
static int fn_ceil(double x, int order, double *f) { return zero_derivs(std::ceil(x), order, f); }
// Truncates toward zero, so -2.7 gives -2 where floor gives -3.
static int fn_int(double x, int order, double *f) { return zero_derivs(std::trunc(x), order, f); }
static int fn_sign(double x, int order, double *f) { return zero_derivs(x > 0 ? 1 : (x < 0 ? -1 : 0), order, f); }
// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
static int fn_round1(double x, int order, double *f) { return zero_derivs(std::round(x), order, f); }

// ---------------------------------------------------------------------------
// Binary rules: f = value, fx, fy, fxx, fxy, fyy, fxxx, fxxy, fxyy, fyyy.

static void zero_from(double *f, int order, int first) {
    // The number of slots in use at each order: the value, then 2 first, 3 second and 4 third
    // partials, making 1, 3, 6 and 10 in total.
    int n = order >= 3 ? 10 : (order == 2 ? 6 : (order == 1 ? 3 : 1));
    for (int k = first; k < n; k++) f[k] = 0;
}

int host_lang_div(double x, double y, int order, double *f) {
    if (y == 0) return kFnDivZero;
    double q = x / y;
    // A nonzero but tiny divisor can still overflow, as 1e300 / 1e-300 does. A NaN quotient ends
    // here too.
    if (!std::isfinite(q)) return kFnOverflow;
    f[0] = q;
    if (order >= 1) { f[1] = 1 / y; f[2] = -q / y; }
    if (order >= 2) { f[3] = 0; f[4] = -1 / (y * y); f[5] = 2 * q / (y * y); }
    if (order >= 3) { f[6] = 0; f[7] = 0; f[8] = 2 / (y * y * y); f[9] = -6 * q / (y * y * y); }
    return kFnOk;
}

// Falling factorial c (c-1) ... (c-k+1) times x^(c-k); exact zero when the factor vanishes,
// so that 0**2 has second derivative 2 and third derivative 0 rather than 0 * inf.
static double power_term(double x, double c, int k) {
    double coef = 1;
    for (int i = 0; i < k; i++) coef *= (c - i);
    if (coef == 0) return 0;
    return coef * std::pow(x, c - k);
}

// Power with an exponent that carries no derivatives, so f holds only f[0] to f[order] in x, not
// the ten slots of host_lang_pow. For x = 2 and c = 3 they are 8, 12, 12 and 6.
int host_lang_pow_const(double x, double c, int order, double *f) {
    // Squares are the common case (residuals, variances): the product is the correctly
    // rounded square, which pow does not promise, and it costs no library call.
    if (c == 2) {
        const double v = x * x;
        if (!std::isfinite(v)) return kFnOverflow;
        f[0] = v;
        if (order >= 1) f[1] = 2 * x;
        if (order >= 2) f[2] = 2;
        if (order >= 3) f[3] = 0;
        return kFnOk;
    }
    bool integral = (c == std::floor(c));
    // A negative base has a real power only for a whole exponent: (-2)**3 is -8, (-2)**0.5 is a
    // domain error. Zero to a negative power would divide by zero.
    if (x < 0 && !integral) return kFnDomain;
    if (x == 0 && c < 0) return kFnDomain;
    double v = std::pow(x, c);
    if (!std::isfinite(v)) return kFnOverflow;
    f[0] = v;
    for (int k = 1; k <= order; k++) f[k] = power_term(x, c, k);
    return kFnOk;
}

// Power where both arguments may carry derivatives. At x <= 0 the pure x partials stay usable
// while each one involving y becomes NaN: (-2)**3 gives f = -8, fx = 12, fxx = -12 and fxxx = 6.
int host_lang_pow(double x, double y, int order, double *f) {
    bool integral = (y == std::floor(y));
    if (x < 0 && !integral) return kFnDomain;
    if (x == 0 && y < 0) return kFnDomain;
    double v = std::pow(x, y);
    if (!std::isfinite(v)) return kFnOverflow;
    f[0] = v;
    if (order == 0) return kFnOk;
    // Partials in y need log x: at x <= 0 they do not exist, and the caller marks the lanes.
    double L = x > 0 ? std::log(x) : std::nan("");
    double p1 = power_term(x, y, 1), p2 = order >= 2 ? power_term(x, y, 2) : 0;
    // x^(y-1) without the factor y. For x <= 0 it is recovered from the first derivative, and the
    // divisor 1 at y = 0 avoids 0 / 0.
    double xm1 = x > 0 ? std::pow(x, y - 1) : power_term(x, y, 1) / (y == 0 ? 1 : y);
    f[1] = p1;
    f[2] = v * L;
    if (order >= 2) {
        f[3] = p2;
        // The y derivative of y x^(y-1): the factor y contributes 1 and the power contributes y L.
        // The third-order mixed partials come from the same product rule.
        f[4] = xm1 * (1 + y * L);
        f[5] = v * L * L;
    }
    if (order >= 3) {
        double xm2 = x > 0 ? std::pow(x, y - 2) : std::nan("");
        f[6] = power_term(x, y, 3);
        f[7] = xm2 * ((2 * y - 1) + y * (y - 1) * L);
        f[8] = xm1 * L * (2 + y * L);
        f[9] = v * L * L * L;
    }
    return kFnOk;
}

// min and max pick one argument: its partial is 1, everything else 0. Missing arguments are
// skipped; the caller has already dealt with the case where both are missing.
static int pick(double x, double y, bool take_x, int order, double *f) {
    // The unchosen argument adds nothing to the value or to the derivatives. All partials are
    // cleared first, then the single 1 is set in fx or fy.
    f[0] = take_x ? x : y;
    zero_from(f, order, 1);
    if (order >= 1) f[take_x ? 1 : 2] = 1;
    return kFnOk;
}
// On a tie the first argument wins and takes the whole derivative: min(3, 3) has fx = 1 and fy =
// 0. The missing tests come first, because the comparison must not decide between a number and a
// missing value.
int host_lang_min(double x, double y, int order, double *f) {
    if (lang_is_missing(x)) return pick(x, y, false, order, f);
    if (lang_is_missing(y)) return pick(x, y, true, order, f);
    return pick(x, y, x <= y, order, f);
}
int host_lang_max(double x, double y, int order, double *f) {
    if (lang_is_missing(x)) return pick(x, y, false, order, f);
    if (lang_is_missing(y)) return pick(x, y, true, order, f);
    return pick(x, y, x >= y, order, f);
}

// The first argument is y, so slots 1 and 3 are partials in y, and 2 and 5 in x. The function is
// harmonic away from the origin, hence f[5] = -f[3], f[8] = -f[6] and f[9] = -f[7].
static int fn_atan2(double y, double x, int order, double *f) {
    if (x == 0 && y == 0) return kFnDomain;
    double r = x * x + y * y, r2 = r * r, r3 = r2 * r;
    f[0] = std::atan2(y, x);
    if (order >= 1) { f[1] = x / r; f[2] = -y / r; }
    if (order >= 2) { f[3] = -2 * x * y / r2; f[4] = (y * y - x * x) / r2; f[5] = 2 * x * y / r2; }
    if (order >= 3) {
        f[6] = 2 * x * (3 * y * y - x * x) / r3;
        f[7] = 2 * y * (3 * x * x - y * y) / r3;
        f[8] = -2 * x * (3 * y * y - x * x) / r3;
        f[9] = 2 * y * (y * y - 3 * x * x) / r3;
    }
    return kFnOk;
}
static int fn_mod(double x, double y, int order, double *f) {
    if (y == 0) return kFnDivZero;
    // Between jumps mod is x - t y with t constant, which gives the partials 1 and -t. For mod(7,
    // 3): t = 2, value 1, partials 1 and -2. The value takes the sign of x, so mod(-7, 3) is -1.
    double t = std::trunc(x / y);
    f[0] = std::fmod(x, y);
    zero_from(f, order, 1);
    if (order >= 1) { f[1] = 1; f[2] = -t; }
    return kFnOk;
}
static int fn_round2(double x, double unit, int order, double *f) {
    if (unit <= 0) return kFnDomain;
    // Rounds to the nearest multiple of unit: 7.3 with unit 0.5 is 14.6 units, rounds to 15 and
    // gives 7.5. The result counts as constant in both arguments.
    f[0] = std::round(x / unit) * unit;
    zero_from(f, order, 1);
    return kFnOk;
}

// ---------------------------------------------------------------------------

static const LangFunction kFunctions[] = {
    {"EXP", kFnFormUnary, 1, fn_exp, nullptr},
    {"LOG", kFnFormUnary, 1, fn_log, nullptr},
    {"LOG10", kFnFormUnary, 1, fn_log10, nullptr},
    {"SQRT", kFnFormUnary, 1, fn_sqrt, nullptr},
    {"ABS", kFnFormUnary, 1, fn_abs, nullptr},
    {"SIN", kFnFormUnary, 1, fn_sin, nullptr},
    {"COS", kFnFormUnary, 1, fn_cos, nullptr},
    {"TAN", kFnFormUnary, 1, fn_tan, nullptr},
    {"ATAN", kFnFormUnary, 1, fn_atan, nullptr},
    {"ARSIN", kFnFormUnary, 1, fn_arsin, nullptr},
    {"ARCOS", kFnFormUnary, 1, fn_arcos, nullptr},
    {"SINH", kFnFormUnary, 1, fn_sinh, nullptr},
    {"COSH", kFnFormUnary, 1, fn_cosh, nullptr},
    {"TANH", kFnFormUnary, 1, fn_tanh, nullptr},
    {"LGAMMA", kFnFormUnary, 1, fn_lgamma, nullptr},
    {"GAMMA", kFnFormUnary, 1, fn_gamma, nullptr},
    {"DIGAMMA", kFnFormUnary, 1, fn_digamma, nullptr},
    {"TRIGAMMA", kFnFormUnary, 1, fn_trigamma, nullptr},
    {"PROBNORM", kFnFormUnary, 1, fn_probnorm, nullptr},
    {"PROBIT", kFnFormUnary, 1, fn_probit, nullptr},
    {"LOGISTIC", kFnFormUnary, 1, fn_logistic, nullptr},
    {"ERF", kFnFormUnary, 1, fn_erf, nullptr},
    {"ERFC", kFnFormUnary, 1, fn_erfc, nullptr},
    {"FLOOR", kFnFormUnary, 0, fn_floor, nullptr},
    {"CEIL", kFnFormUnary, 0, fn_ceil, nullptr},
    {"INT", kFnFormUnary, 0, fn_int, nullptr},
    {"SIGN", kFnFormUnary, 0, fn_sign, nullptr},
    {"ROUND", kFnFormRound, 0, fn_round1, fn_round2},
    {"ATAN2", kFnFormBinary, 1, nullptr, fn_atan2},
    {"MOD", kFnFormBinary, 1, nullptr, fn_mod},
    {"MIN", kFnFormFold, 1, nullptr, host_lang_min},
    {"MAX", kFnFormFold, 1, nullptr, host_lang_max},
};

// Finds a function by name, ignoring ASCII case; null if there is none. The name needs no
// terminator, since len bounds it. Only the input is folded, so names in the table must be upper
// case.
const LangFunction *host_lang_function(const char *name, size_t len) {
    for (const LangFunction &f : kFunctions) {
        size_t n = std::strlen(f.name);
        // Lengths must match exactly, or LOG would be found for the start of LOG10.
        if (n != len) continue;
        size_t i = 0;
        for (; i < n; i++) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != f.name[i]) break;
        }
        if (i == n) return &f;
    }
    return nullptr;
}

// Null outside the table, so a caller can count up from 0 until null to visit every function.
const LangFunction *host_lang_function_at(int index) {
    if (index < 0 || size_t(index) >= sizeof kFunctions / sizeof kFunctions[0]) return nullptr;
    return &kFunctions[index];
}

// Inverse of host_lang_function_at. The pointer must come from this table, as the subtraction
// means nothing otherwise. Indices follow table order, so inserting an entry shifts those after
// it.
int host_lang_function_index(const LangFunction *f) { return int(f - kFunctions); }
