// The noncentral chi-square distribution (a plain distribution function and a
// request-driven object) and the logarithm of the modified Bessel function I_nu.
#pragma once

struct NoncentralChiSquare {
    int request;          // flags of distributions.h
    double p, x, df, lambda;
    double log_p, log_q, log_density;
    double tolerance;     // relative; raised to at least kNumEpsTimes4
    double q;
    int far_lower;        // work: x lies far in the lower tail
    double nu;            // work: df/2 - 1
    double half_nu;       // work: nu / 2
    double sqrt_lambda;   // work
    double up, down;      // bracket multipliers of the quantile searches
    double log_scale;     // work: running largest exponent of the integrand
    int prepared;         // work: the two set-up values below are valid
    double mean;          // df + lambda
    double sd;            // sqrt(2 (df + 2 lambda))
    double x_floor;       // absolute floor of the x tolerance
};

struct BesselRequest {
    double x;
    double half_x;        // x / 2
    double half_x_sq;     // (x / 2)^2
    double order;         // nu
    double order_frac;    // fractional part of nu
    int order_int;        // integer part of nu
    double log_i;         // out: log I_nu(x)
    int status;           // out
};

// Answers the request flags (precedence 8, 4, then 1 and 2); 0 or 1. A failed
// quantile leaves the missing value in x.
int num_ncchisq_eval(NoncentralChiSquare *d);
// log P, log Q at x (and the log density in the central case); 0 or 1.
int num_ncchisq_log_cdf(NoncentralChiSquare *d);
// log P and log Q by the Poisson-weighted series; 0, 1 bad start index, -1 not converged.
int num_ncchisq_series(NoncentralChiSquare *d);
// P and Q of the noncentral chi-square at x. Returns 0; 1 for x < 0, df <= 0 or
// lambda < 0 (missing values out); -1 when the series did not converge in 999 terms.
int num_noncentral_chisq_cdf(double x, double df, double lambda, double *P, double *Q);
// log I_nu(x) into request->log_i; status 0, or 1 for nu < 0 or x < 0.
int num_log_bessel_i(BesselRequest *request);
