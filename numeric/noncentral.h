// The noncentral chi-square distribution (a plain distribution function and a
// request-driven object) and the logarithm of the modified Bessel function I_nu.
#pragma once

// Built zero-filled by the caller, who sets the request and its inputs.
struct NoncentralChiSquare {
    // The request, set by the caller for each call.
    int request;          // flags of distributions.h; only kDistRequestBits are read
    double df, lambda;    // degrees of freedom and noncentrality
    double x;             // the point (log probabilities, density); out: the quantile
    double p, q;          // the lower- or upper-tail probability of a quantile request
    double tolerance;     // relative; raised to at least kNumEpsTimes4 (kept raised)
    double x_floor;       // absolute floor of the x tolerance; raised to kNumMinNormal / tolerance
    // The answer.
    double log_p, log_q, log_density;
    // Derived from the parameters at each call.
    double nu;            // df/2 - 1
    double half_nu;       // nu / 2
    double sqrt_lambda;
    // Set on the first call and kept for the record's life.
    int prepared;         // mean and sd are set
    double mean;          // df + lambda
    double sd;            // sqrt(2 (df + 2 lambda))
    // Work, rewritten by each call.
    int far_lower;        // x lies far in the lower tail
    double up, down;      // bracket multipliers of the quantile searches
    double log_scale;     // running largest exponent of the integrand
};

// One evaluation of log I_nu(x): the caller sets x and order, the routine the rest.
struct BesselRequest {
    // In.
    double x;
    double order;         // nu
    // Out.
    double log_i;         // log I_nu(x)
    int status;           // also returned
    // Derived by the routine.
    double half_x;        // x / 2
    double half_x_sq;     // (x / 2)^2
    double order_frac;    // fractional part of nu
    int order_int;        // integer part of nu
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
