// Cost of the probability routines on the paths the procedure takes per observation
// (normal distribution function, log-gamma) and per table row (tails and quantiles).
#include <benchmark/benchmark.h>

#include "numeric/numeric.h"

namespace {

// The argument climbs from -6 in steps of 0.013 and starts again once past 6, so about 925
// different points cover both tails and the centre instead of one repeated input.
void BM_NormalCdf(benchmark::State &s) {
    double x = -6.0;
    for (auto _ : s) {
        benchmark::DoNotOptimize(num_normal_cdf(x));
        x = x > 6.0 ? -6.0 : x + 0.013;
    }
}
BENCHMARK(BM_NormalCdf);

void BM_LogGamma(benchmark::State &s) {
    double x = 0.1;
    for (auto _ : s) {
        benchmark::DoNotOptimize(num_lgamma(x));
        x = x > 40.0 ? 0.1 : x + 0.37;
    }
}
BENCHMARK(BM_LogGamma);

// The restart keeps x strictly between 0 and 1: a value of at most 0.98 can still take one step,
// which ends at 0.9937 or less.
void BM_IncompleteBeta(benchmark::State &s) {
    double x = 0.01, I, d;
    for (auto _ : s) {
        num_incomplete_beta(x, 4.5, 12.0, &I, &d);
        benchmark::DoNotOptimize(I);
        x = x > 0.98 ? 0.01 : x + 0.0137;
    }
}
BENCHMARK(BM_IncompleteBeta);

void BM_GammaCdf(benchmark::State &s) {
    double x = 0.1, P, Q, d;
    for (auto _ : s) {
        num_gamma_cdf(x, 7.5, &P, &Q, &d);
        benchmark::DoNotOptimize(P);
        x = x > 30.0 ? 0.1 : x + 0.21;
    }
}
BENCHMARK(BM_GammaCdf);

void BM_FUpperTail(benchmark::State &s) {
    double f = 0.1;
    for (auto _ : s) {
        benchmark::DoNotOptimize(num_f_upper_tail(f, 3.0, 40.0));
        f = f > 20.0 ? 0.1 : f + 0.17;
    }
}
BENCHMARK(BM_FUpperTail);

// Start and step together keep p below 1: after 129 steps it is 0.6 + 129 * 0.0031 = 0.9999, which
// is used once and then reset. Recheck this when changing either number.
void BM_TQuantile(benchmark::State &s) {
    double p = 0.6, t;
    for (auto _ : s) {
        num_t_quantile(p, 17.0, &t);
        benchmark::DoNotOptimize(t);
        p = p > 0.999 ? 0.6 : p + 0.0031;
    }
}
BENCHMARK(BM_TQuantile);

void BM_Probit(benchmark::State &s) {
    double p = 1e-30;
    for (auto _ : s) {
        benchmark::DoNotOptimize(num_probit(p));
        p = p > 0.9 ? 1e-30 : p * 3.7;
    }
}
BENCHMARK(BM_Probit);

}  // namespace

BENCHMARK_MAIN();
