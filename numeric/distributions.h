// Request-driven beta and gamma distribution objects: the caller fills a record with
// parameters, a point or probability and request flags; the object answers in the
// record with log probabilities, the log density or a quantile.
#pragma once

#include "numeric/trapezoid.h"

// Request flags shared by the distribution objects.
inline constexpr int kDistLogCdf = 1;       // log P and log Q at x
inline constexpr int kDistLogDensity = 2;   // log density at x
inline constexpr int kDistQuantileP = 4;    // x from the lower-tail probability p
inline constexpr int kDistQuantileQ = 8;    // x from the upper-tail probability q
inline constexpr int kDistRequestBits = 15; // the four flags; other bits are not read
// The largest lower-tail probability the quantile searches from p take (1 - kNumSqrtEpsHalf).
inline constexpr double kDistPMax = 0.9999999894632878;

// The records are built zero-filled by the caller, who sets the request and its inputs;
// one record may serve several requests in turn.
struct BetaDistribution {
    // The request, set by the caller for each call.
    int request;          // flags; 0 means kDistLogCdf; only kDistRequestBits are read
    double a, b;          // the shape parameters
    double x;             // the point (log probabilities, density); out: the quantile
    double p, q;          // the lower- or upper-tail probability of a quantile request
    double tolerance;     // relative; raised to at least kNumEpsTimes4 (kept raised)
    // The answer.
    double log_p, log_q, log_density;
    // Set on the first call and kept for the record's life.
    int stats_ready;      // mean and sd are set
    double mean, sd;
    // Work of the quantile searches, rewritten by each of them.
    double lower_bound, upper_bound;   // search bounds of the quantile
    double log_p_lower, log_p_upper;   // log P at those bounds
    double target;                     // target log P of a quantile search
    double start;                      // starting x of the secant search
};

struct GammaDistribution {
    // The request, set by the caller for each call.
    int request;          // flags; only kDistRequestBits are read
    double a;             // the shape (scale 1)
    double x;             // the point (log probabilities, density); out: the quantile
    double p, q;          // the lower- or upper-tail probability of a quantile request
    double tolerance;     // relative; raised to at least kNumEpsTimes4 (kept raised)
    double x_floor;       // absolute floor of the x tolerance; raised to 2.225e-305 / tolerance
    // The answer.
    double log_p, log_q, log_density;
    int method;           // the GammaMethod of the last tail (3 also for the asymptotic series)
    // Work, rewritten by each call.
    double shape_m1;      // a - 1
    double up, down;      // bracket multipliers of the quantile searches
    double log_scale;     // running largest exponent of the integrand
};

// Status 0 on success, 1 for an invalid request or failure; a failed quantile stores
// the missing value in x. The request word is restored before returning.
int num_beta_dist_eval(BetaDistribution *d);
int num_beta_log_cdf(BetaDistribution *d);
int num_beta_quantile_secant(BetaDistribution *d);

int num_gamma_dist_eval(GammaDistribution *d);
int num_gamma_log_cdf(GammaDistribution *d);
int num_gamma_log_integral(GammaDistribution *d);
// Log density of Gamma(a, 1) at x; status 1 when x < 0 or a <= 0. At x = 0: 0 when
// a = 1, else the missing value.
int num_gamma_log_density(double x, double a, double *out);

// Quantile search shared by the objects: tails(owner, x, log P, log Q) evaluates the
// distribution; the bracket grows from x0 by up or down (at most max_expand times)
// until log P crosses log p, then secant steps in log x on the log odds run until x
// changes by less than kNumSqrtEpsHalf * max(|x|, x_floor). Returns 0 or 1.
typedef int (*LogTailsFn)(void *owner, double x, double *log_p, double *log_q);
int num_log_secant_quantile(LogTailsFn tails, void *owner, double p, double x0, double up, double down,
                            int max_expand, double x_floor, double *x);

// Integration of a density given by its log, shared by the objects' far tails: the
// request gets the relative tolerance (at least 1e-12), the step, the halvings and base
// e of the log-scaled trapezoidal rule; the integrand returns each value through
// num_density_scaled_value with the object's running scale.
void num_density_integral_setup(IntegralRequest *r, double tolerance, double log_scale, void *data,
                                IntegrandFn integrand);
// exp(ld - M) for the running scale M = *log_scale, which rises to floor(ld) when ld
// passes M + 1; the request's term_exp follows M. Values below the exponential's
// range are 0.
double num_density_scaled_value(IntegralRequest *r, double *log_scale, double ld);

// log(exp(u) + exp(v)) and log(exp(u) - exp(v)) (u > v), without overflow.
double num_log_add(double u, double v);
double num_log_sub(double u, double v);
