// Trapezoidal integration of a callback over the whole line, [a, inf) or [a, b] on a
// grid that is uniform in x (whole line) or geometric away from a starting point,
// refined by halving until two estimates agree; optional mantissa-exponent values.
#pragma once

typedef int (*IntegrandFn)(double x, void *data, double *value);

// The ranges (IntegralRequest.mode).
inline constexpr int kIntegralWholeLine = 1;   // the whole line, uniform grid
inline constexpr int kIntegralHalfLine = 2;    // [a, inf), geometric grid in x - a
inline constexpr int kIntegralInterval = 3;    // [a, b], geometric grid in (x - a)/(b - x)

// Built by the caller zero-filled on its own frame for one integration.
struct IntegralRequest {
    // The integral, set by the caller.
    int mode;            // kIntegralWholeLine, kIntegralHalfLine or kIntegralInterval
    double lower;        // a (half line and interval)
    double upper;        // b (interval)
    IntegrandFn integrand;  // returns 0 on success
    void *data;          // the integrand's data
    int log_scaled;      // values are mantissas with exponents (term_exp)
    double base;         // base of the exponents (log scaling)
    // The rule, set by the caller.
    double start;        // starting point (see the modes); work: grid value of it
    double step;         // initial step h
    double tol;          // relative tolerance
    int tol_marker;      // kTrapezoidTightTol selects tol^(3/4) instead of sqrt(tol)
    int test_kind;       // convergence test 0 or 1
    int small_ok;        // test kind 1 with log scaling also accepts |X| < tol
    int strict;          // a node on a limit with a non-negligible last term fails
    int max_levels;      // halvings allowed
    int node_cap;        // cap on the node counters during refinement (at least 32767)
    // Written by the integrand's side during the call.
    int term_exp;        // exponent of its latest value
    int failed;          // set by the integrand's side or on overflow
    // The outcome, besides the result.
    int level;           // halvings done
    double rel_change;   // relative change of the last halving
    int boundary_hit;    // a node fell on a limit
    double boundary_x;   // that node's x
    double boundary_last;  // the last term at that moment
    // Work; estimate, scale_exp and the node counters may be read afterwards.
    double estimate;     // current estimate
    int scale_exp;       // common exponent of all accumulated values
    int nodes_down;      // node limit, then count, of the decreasing sweep
    int nodes_up;        // likewise for the increasing sweep
    double sum;          // running sum of the current sweep
    double tol_third;    // tol / 3
    double last_term;    // last term formed
    double scale;        // reference magnitude of the boundary test
    double width;        // b - a (interval)
    double step_cur;     // current full step
    double step_half;    // current half step
    double ln_base;      // ln(base)
    double inv_ln_base;  // 1 / ln(base)
    // Set by the caller: an agreement of two estimates stands only when the next
    // halving's agrees too (the estimate returned is that one's).
    int confirm;
    // Set by the caller: the initial sweeps stop where their last three terms fall below
    // tail_tol of the sum (0: tol / 3); the halvings keep the range they cover.
    double tail_tol;
};

inline constexpr int kTrapezoidTightTol = 1234567;

// Integrates; returns 0 with the converged estimate in *result, or 1 on any failure
// (result untouched). A missing value from the integrand fails the integration.
int num_integrate_trapezoid(IntegralRequest *request, double *result);

// One trapezoidal sum at the request's current step (first nonzero: map the start
// and let the sweeps stop by their rule); 0, or 1 on failure. The caller prepares
// tol_third, the node limits and the log-base fields.
int num_trapezoid_pass(int first, IntegralRequest *request);
