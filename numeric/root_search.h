// Bracketing secant search for the point where a monotone distribution function
// reaches a target probability, on the log-odds scale so that both tails stay well
// conditioned. The distribution objects hand it a start and an evaluation callback.
#pragma once

struct RootSearch;
typedef int (*RootSearchFn)(RootSearch *search);

inline constexpr int kRootSearchInvalidStart = 12345677;

// What the monitored value V is (RootSearch.scale), and how the search steps in x.
enum RootSearchScale { kRootOnProbability = 0, kRootOnLogP = 1, kRootOnLogQ = 2 };
enum RootSearchStep { kRootStepLinear = 1, kRootStepLog = 2 };

// Built zero-filled by the calling distribution object for one search.
struct RootSearch {
    // The problem, set by the caller.
    int scale;          // a RootSearchScale: V is a probability u, log P or log Q
    double *value;      // holds the target on entry; evaluate stores V at trial_x here
    void *owner;        // the calling distribution object
    RootSearchFn start;     // may be null; sets start_x and the factors; nonzero ends with 1
    RootSearchFn evaluate;  // evaluates at trial_x; nonzero return ends the search with 1
    // How to search, set by the caller or by start.
    int step_mode;      // kRootStepLinear: secant steps in x (whole line); kRootStepLog: in log x
    double tolerance;   // relative tolerance on the log odds; at least kNumSqrtEpsHalf
    double x_tolerance; // relative tolerance on x for the interpolation steps
    double start_x;     // first point of the bracket expansion
    double min_x;       // a start below it is invalid
    double up_factor, down_factor;  // bracket expansion multipliers
    int bracket_given;  // nonzero: lower_x and upper_x are given and not expanded
    unsigned char bisect_guard;  // check each interpolated point against the midpoint
    // The outcome.
    int status;         // 0 found, 1 bracket or iteration limit, kRootSearchInvalidStart
    unsigned char converged;
    double trial_x;     // the point evaluate must evaluate; the result on success
    // The bracket and the target on the log-odds scale (work).
    double lower_x, lower_odds;
    double upper_x, upper_odds;
    double target, log_odds_target;
};

// Returns 0 when x was found (in trial_x), 1 otherwise with status telling why.
int num_root_search(RootSearch *search);

// Upper-tail quantile: searches in log x for the x whose log Q is log q, with the
// tolerances the distribution objects share. *log_q is the owner's log Q field, which
// evaluate updates and which holds log q again on return. Returns 0 with *x set, else 1
// with *x untouched.
int num_root_search_log_q(void *owner, double q, double *log_q, RootSearchFn start, RootSearchFn evaluate,
                          double *x);
