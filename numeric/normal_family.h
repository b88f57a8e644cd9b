// A finite mixture of normal distributions driven by a request record, the inverse
// Gaussian distribution function and the probability of a normal interval.
#pragma once

// What a mixture request answers (NormalMixture.mode); any other mode gives the log
// probabilities at x.
inline constexpr int kMixtureQuantileP = 2;
inline constexpr int kMixtureQuantileQ = 4;

// Built zero-filled by the caller.
struct NormalMixture {
    // The components, set once: caller-owned arrays of count entries that the object
    // reads and never writes.
    int count;
    const double *weights;
    const double *means;
    const double *sds;
    // The request, set by the caller for each call.
    int mode;                // kMixtureQuantileP, kMixtureQuantileQ, other: log probabilities at x
    double x;                // the point of the log probabilities; out: the quantile
    double p, q;             // the probability of a quantile request
    // The answer.
    double log_p, log_q, log_density;
    // Set by the first call and kept: the prepared weights.
    unsigned char prepared;  // bit 0: the weights were validated and their scale found
    double weight_scale;     // normalising factor of the weights
    // Work of the quantile search.
    int phase;               // 1 Newton steps, 2 safeguarded secant and bisection
    double target;           // target log P
};

// Prepares the mixture once (validation; a negative weight at k returns n + k, a
// negative standard deviation 2n + k, a weight sum <= 0 returns 10n), then answers
// the mode. The caller's arrays are left as they are; the components may be given in
// any order, also after earlier requests of another mode.
int num_normal_mixture_eval(NormalMixture *m);
int num_normal_mixture_log_cdf(NormalMixture *m);
int num_normal_mixture_quantile(NormalMixture *m);

// Distribution function of the inverse Gaussian law with mean 1 and shape lambda.
double num_inverse_gaussian_cdf(double x, double lambda);
// Phi(u) - Phi(l); c = u - l is used by the narrow-interval series.
double num_normal_interval(double u, double l, double c);
