// Trapezoidal integration of a callback over the whole line, [a, inf) or [a, b] on a
// grid that is uniform in x (whole line) or geometric away from a starting point,
// refined by halving until two estimates agree; optional mantissa-exponent values.
#pragma once

typedef int (*IntegrandFn)(double x, void *data, double *value);

// The ranges (IntegralRequest.mode).
inline constexpr int kIntegralWholeLine = 1;   // the whole line, uniform grid
inline constexpr int kIntegralHalfLine = 2;    // [a, inf), geometric grid in x - a
inline constexpr int kIntegralInterval = 3;    // [a, b], geometric grid in (x - a)/(b - x)

// Built by the caller zero-filled on its own frame; fields are inputs (in), working
// fields (work) or outputs (out).
struct IntegralRequest {
    double sum;          // work: running sum of the current sweep
    double tol;          // in: relative tolerance
    double tol_third;    // work: tol / 3
    double last_term;    // work: last term formed
    double scale;        // work: reference magnitude of the boundary test
    double lower;        // in: a (half line and interval)
    double upper;        // in: b (interval)
    double width;        // work: b - a (interval)
    double estimate;     // work/out: current estimate
    int nodes_down;      // work/out: node limit, then count, of the decreasing sweep
    int nodes_up;        // work/out: likewise for the increasing sweep
    int failed;          // set by the integrand's side or on overflow
    int strict;          // in: a node on a limit with a non-negligible last term fails
    double start;        // in: starting point (see the modes); work: grid value of it
    double step;         // in: initial step h
    double step_cur;     // work: current full step
    double step_half;    // work: current half step
    int max_levels;      // in: halvings allowed
    int level;           // out: halvings done
    int mode;            // in: kIntegralWholeLine, kIntegralHalfLine or kIntegralInterval
    int test_kind;       // in: convergence test 0 or 1
    double rel_change;   // out: relative change of the last halving
    double base;         // in: base of the exponents (log scaling)
    double inv_ln_base;  // work: 1 / ln(base)
    int scale_exp;       // work/out: common exponent of all accumulated values
    int term_exp;        // written by the integrand's side: exponent of its latest value
    int log_scaled;      // in: values are mantissas with exponents
    void *data;          // in: the integrand's data
    IntegrandFn integrand;  // in: returns 0 on success
    double ln_base;      // work: ln(base)
    int node_cap;        // in: cap on the node counters during refinement (at least 32767)
    int small_ok;        // in: test kind 1 with log scaling also accepts |X| < tol
    int tol_marker;      // in: 1234567 selects tol^(3/4) instead of sqrt(tol)
    int boundary_hit;    // out: a node fell on a limit
    double boundary_x;   // out: that node's x
    double boundary_last;  // out: the last term at that moment
};

inline constexpr int kTrapezoidTightTol = 1234567;

// Integrates; returns 0 with the converged estimate in *result, or 1 on any failure
// (result untouched). A missing value from the integrand fails the integration.
int num_integrate_trapezoid(IntegralRequest *request, double *result);

// One trapezoidal sum at the request's current step (first nonzero: map the start
// and let the sweeps stop by their rule); 0, or 1 on failure. The caller prepares
// tol_third, the node limits and the log-base fields.
int num_trapezoid_pass(int first, IntegralRequest *request);
