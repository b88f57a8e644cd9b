// Special functions under every probability routine of the library: log1p, expm1,
// log-gamma and log-beta, the error-function family with the normal distribution
// function, and the regularized incomplete beta and gamma ratios with their densities.
#pragma once

// log(1 + x) without the cancellation of forming 1 + x for small x.
double num_log1p(double x);
// exp(x) - 1 without cancellation for small x.
double num_expm1(double x);
// log Gamma(x) - [(x - 1/2) log x - x + 1/2 log 2 pi], six terms of Stirling's series
// (meant for x >= 10).
double stirling_correction(double x);
// log Gamma(x); kNumLgammaOutOfRange for x <= kNumMinNormal (zero and negatives included).
inline constexpr double kNumLgammaOutOfRange = -99.0;
double num_lgamma(double x);
// log B(a, b); kNumLogBetaOutOfRange when a <= 0 or b <= 0.
inline constexpr double kNumLogBetaOutOfRange = 99.0;
double num_log_beta(double a, double b);
// log of the multivariate gamma function Gamma_p(x). Returns 0 and the value in *out,
// or 1 with the missing value in *out when x - (p - 1)/2 <= 0, p <= 0 or a log-gamma
// term is out of range.
int log_multivariate_gamma(double x, int p, double *out);

// erf(x), erfc(x) (rational Chebyshev approximations on three ranges).
double num_erf(double x);
double num_erfc(double x);
// exp(y^2) erfc(y) for y > 4 (no overflow of the exponential).
double num_erfcx_large(double y);
// The standard normal distribution function; 0 below about -37.6, 1 above about 8.3.
double num_normal_cdf(double x);

// I_x(a, b) and the Beta(a, b) density at x.
//   returns 0: *I and *density set;
//           1: a or b beyond 2147483647, outputs untouched;
//          -1: x outside [0, 1], a <= 0, b <= 0, or the fraction did not converge
//              (then *I = -1, *density = 0).
// A NaN argument raises invalid and returns -1 as for a bad argument.
int num_incomplete_beta(double x, double a, double b, double *I, double *density);

// P(a, x), Q(a, x) = 1 - P and the Gamma(a, 1) density at x.
//   returns 0 on success; 1 for a < 0, x < 0, a NaN argument (invalid raised) or a
//   series/fraction that did not converge (then *P = *Q = -2, *density = 0).
int num_gamma_cdf(double x, double a, double *P, double *Q, double *density);

// Shared kernels of the distribution routines (not for general use).
// Log of the Gamma(t, 1) density at x > 0, with the Stirling form near the mode.
double num_gamma_log_density_kernel(double x, double t);
// The continued fraction of the incomplete beta ratio for (p', q) at y (see the
// implementation); returns 0 and F, or 1 when 399 passes did not converge.
int num_beta_fraction(double y, double pp, double q, double tol, double *F);
// How an incomplete gamma tail was computed (GammaDistribution.method reports it too).
enum GammaMethod {
    kGammaBySeries = 0,
    kGammaByNormal = 2,          // corrected Wilson-Hilferty, for shapes from 1e9 on
    kGammaByUpperFraction = 3,
    kGammaByLowerFraction = 4,
};
// Incomplete gamma kernel: the computed tail's factor w (tail = w * density), which
// tail it is, and the GammaMethod used (series or one of the two fractions).
// Returns 0, or 1 when the series or fraction did not converge.
int num_gamma_tail_factor(double x, double t, double tol, double *w, int *lower, int *method);
