// The quadrature objective's cost per observation and grid point, beside the cost of
// loading the observation and running the model once for each of them (the floor).
// A Poisson random-intercept model with 400 subjects of 5 observations, also integrated by
// HARDY. Beside them, the grouping of a large BY group's observations into subjects.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/lk_fixture.h"

namespace {

void poisson_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double eta = th[0] + th[1] * row[1] + u[0], mu = std::exp(eta);
    *ll = row[0] * eta - mu;
    d1[0] = row[0] - mu;
    d2[0] = -mu;
}
void intercept_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}

std::vector<LkRow> data() {
    std::vector<LkRow> rows;
    uint64_t s = 7;
    for (int subj = 1; subj <= 400; subj++)
        for (int j = 0; j < 5; j++) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            double x = double(s >> 11) * (1.0 / 9007199254740992.0) * 2 - 1;
            rows.push_back({double((s >> 20) % 4), x, double(subj), ""});
        }
    return rows;
}

LkHarness *prepared(int Q, bool adaptive) {
    static LkHarness h;
    h.init(LkModel{3, 1, false, poisson_eval, intercept_exprs}, data(), {0.3, 0.2, 0.5});
    h.ctx.adaptive = adaptive;
    h.evaluate(Q);
    return &h;
}

void set_rate(benchmark::State &state, int points) {
    state.counters["ns_per_obs_point"] = benchmark::Counter(double(state.iterations()) * 2000.0 * points,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One pass of the objective, non-adaptive: the grid alone.
void BM_ObjectiveFixedGrid(benchmark::State &state) {
    int Q = int(state.range(0));
    LkHarness *h = prepared(Q, false);
    for (auto _ : state) {
        vt_objective(&h->ctx);
        benchmark::DoNotOptimize(h->ctx.objective_value);
    }
    set_rate(state, Q);
}
BENCHMARK(BM_ObjectiveFixedGrid)->Arg(1)->Arg(5)->Arg(20);

// One pass with the empirical Bayes search per subject (modes kept from the last pass).
void BM_ObjectiveAdaptive(benchmark::State &state) {
    int Q = int(state.range(0));
    LkHarness *h = prepared(Q, true);
    for (auto _ : state) {
        vt_objective(&h->ctx);
        benchmark::DoNotOptimize(h->ctx.objective_value);
    }
    set_rate(state, Q);
}
BENCHMARK(BM_ObjectiveAdaptive)->Arg(1)->Arg(5)->Arg(20);

// The floor: load each observation and run the model once per point.
void BM_ModelRunsOnly(benchmark::State &state) {
    int Q = int(state.range(0));
    LkHarness *h = prepared(Q, false);
    for (auto _ : state) {
        for (int o = 0; o < h->ctx.n_obs_read; o++) {
            vt_load_cached_obs(&h->ctx, o);
            for (int k = 0; k < Q; k++) vt_run_program(&h->ctx);
        }
        benchmark::DoNotOptimize(h->ll_cell);
    }
    set_rate(state, Q);
}
BENCHMARK(BM_ModelRunsOnly)->Arg(1)->Arg(5)->Arg(20);

// The same with a data variable the program assigns (x), which every run puts back to the
// observation's value from the cache first.
void BM_ModelRunsRestoring(benchmark::State &state) {
    int Q = int(state.range(0));
    LkHarness *h = prepared(Q, false);
    static VtInputRestore restore{&h->x_cell, 8, 1};   // x is the second data variable
    static uint8_t read_values[8];
    h->ctx.n_input_restore = 1;
    h->ctx.input_restore = &restore;
    h->ctx.input_read_values = read_values;
    for (auto _ : state) {
        for (int o = 0; o < h->ctx.n_obs_read; o++) {
            vt_load_cached_obs(&h->ctx, o);
            for (int k = 0; k < Q; k++) vt_run_program(&h->ctx);
        }
        benchmark::DoNotOptimize(h->ll_cell);
    }
    h->ctx.n_input_restore = 0;
    set_rate(state, Q);
}
BENCHMARK(BM_ModelRunsRestoring)->Arg(1)->Arg(5)->Arg(20);

// One HARDY pass over the 400 subjects with the effect's variance 10^-k: the nodes a subject
// takes, and so the pass's time, no longer grow as the variance goes to zero (at 10^-8 the
// effect's own grid of step 1 ran into the integrator's node limit, each subject at about
// 10^5 nodes, and failed).
void BM_ObjectiveHardy(benchmark::State &state) {
    static LkHarness h;
    h.init(LkModel{3, 1, false, poisson_eval, intercept_exprs}, data(), {0.3, 0.2, std::pow(10.0, -double(state.range(0)))});
    h.ctx.method = kVtMethodHardy;
    h.ctx.adaptive = 0;
    h.ctx.adaptive_scale = 0;
    h.ctx.qtol = 1e-4;
    h.evaluate(1);
    double value = 0;
    for (auto _ : state) {
        vt_objective(&h.ctx);
        // A copy: DoNotOptimize on the context's own field left a NaN there (gcc 12).
        value = h.ctx.objective_value;
        benchmark::DoNotOptimize(value);
    }
    if (!(h.ctx.objective_value < kVtFailValue)) state.SkipWithError("the evaluation failed");
}
BENCHMARK(BM_ObjectiveHardy)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// The subjects of a BY group of 100,000 observations with 20,000 subject values: read and
// grouped, by numbers in random order, by 8-character texts, and by
// numbers whose hash under a fixed mixer (the former one) collides, which a keyed hash
// groups as fast as any.
std::vector<LkRow> subject_rows(int kind) {
    std::vector<LkRow> rows;
    uint64_t s = 11;
    const uint64_t mix = 0xff51afd7ed558ccdull;
    uint64_t inverse = mix;
    for (int i = 0; i < 6; i++) inverse *= 2 - mix * inverse;
    std::vector<double> values;
    for (uint64_t t = 1; values.size() < 20000; t++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t bits = s >> 12;
        if (kind == 2) {
            // Every value's mixed hash a multiple of 2^18: one slot of any table up to 2^18.
            const uint64_t out = t << 18, y = (out ^ (out >> 33)) * inverse;
            bits = y ^ (y >> 33);
            if (((bits >> 52) & 0x7ff) == 0x7ff) continue;
        }
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(kind == 0 ? double(s >> 40) : v);
    }
    for (int i = 0; i < 100000; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const size_t k = size_t((s >> 33) % values.size());
        std::string text(8, ' ');
        for (int j = 0; j < 8; j++) text[size_t(j)] = char('a' + (k >> (2 * j)) % 26);
        rows.push_back({1.0, 0.0, values[k], kind == 1 ? text : ""});
    }
    return rows;
}

void BM_SubjectGrouping(benchmark::State &state) {
    const int kind = int(state.range(0));
    static LkHarness h;
    h.init(LkModel{3, 1, kind == 1, poisson_eval, intercept_exprs}, subject_rows(kind), {0.3, 0.2, 0.5});
    for (auto _ : state) {
        if (h.read_group() != 0) state.SkipWithError("the subjects were not formed");
        benchmark::DoNotOptimize(h.level.n_subjects);
    }
}
BENCHMARK(BM_SubjectGrouping)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
