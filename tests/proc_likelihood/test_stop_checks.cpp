// A signal is looked for by the work a pass does: whatever the shape of the data (a few
// subjects of many observations, a grid of thousands of points, the data set read
// directly, the first data pass), the pass ends within kVtStopWork program runs of the
// signal, and never runs that many between two looks. The host's flag is replaced by one
// that counts its looks and turns on after a given number of runs (of looks, for the draws
// of importance sampling).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "tests/support/lk_fixture.h"

namespace {

struct Looks {
    int64_t signal_at = -1;          // the run count from which the flag is on; -1 never
    std::vector<int64_t> at;         // the run count at each look
} g_looks;

int counting_interrupted() {
    const int64_t runs = lk_current ? lk_current->runs : 0;
    g_looks.at.push_back(runs);
    return g_looks.signal_at >= 0 && runs >= g_looks.signal_at ? SIGTERM : 0;
}

void logistic(const double *row, const double *th, const double *u, int q, double *ll, double *d1, double *d2) {
    double eta = th[0] + th[1] * row[1];
    for (int j = 0; j < q; j++) eta += u[j] * (j == 0 ? 1.0 : row[1]);
    const double p = 1.0 / (1.0 + std::exp(-eta)), w = p * (1 - p);
    *ll = row[0] > 0 ? std::log(p) : std::log1p(-p);
    d1[0] = row[0] - p;
    d2[0] = -w;
    if (q == 2) {
        d1[1] = (row[0] - p) * row[1];
        d2[1] = -w * row[1];
        d2[2] = -w * row[1] * row[1];
    }
}
// Means 0, G diagonal with the last parameters as variances.
void diagonal_g(const double *th, const double *, double *out) {
    out[0] = out[1] = 0.0;
    out[2] = th[2];
    out[3] = 0.0;
    out[4] = th[3];
}
void intercept_g(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}

// The logistic model with a random intercept (q 1) or intercept and slope (q 2).
LkModel logistic_model(int q) {
    LkModel m;
    m.n_params = q == 1 ? 3 : 4;
    m.q = q;
    m.eval = logistic;
    m.exprs = q == 1 ? intercept_g : diagonal_g;
    return m;
}

struct Case {
    const char *what;
    int subjects, per_subject, q, Q;
    bool adaptive, data_set;
    bool first_pass;      // the signal during the first data pass, else during the objective
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class StopChecks : public ::testing::TestWithParam<Case> {};

TEST_P(StopChecks, APassEndsWithinBoundedWorkOfTheSignal) {
    const Case &c = GetParam();
    std::vector<LkRow> rows;
    for (int s = 1; s <= c.subjects; s++)
        for (int i = 0; i < c.per_subject; i++) {
            const double x = std::sin(0.37 * i + s);
            rows.push_back({std::sin(1.7 * i + 0.3 * s) > 0 ? 1.0 : 0.0, x, double(s), ""});
        }
    const LkModel m = logistic_model(c.q);
    LkHarness h;
    h.init(m, rows, c.q == 1 ? std::vector<double>{0.1, 0.5, 1.0} : std::vector<double>{0.1, 0.5, 1.0, 0.5});
    void *const flag = host_service_get(host_interrupted_g, host_interrupted_s);
    HOST_REGISTER(host_interrupted, counting_interrupted);
    h.ctx.adaptive = h.ctx.adaptive_scale = c.adaptive;
    h.ctx.nosortsub = c.data_set;
    g_looks = Looks{};
    const int64_t total = int64_t(rows.size());
    if (c.first_pass) g_looks.signal_at = total / 3;
    ASSERT_EQ(h.read_group(), 0);
    const int pass = vt_initial_data_pass(&h.ctx);
    if (c.first_pass) {
        EXPECT_EQ(pass, 1);
        const std::vector<int> msgs = h.messages();
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), kVtMsgInterruptedReading), msgs.end());
    } else {
        ASSERT_EQ(pass, 0);
        h.ctx.qpoints = h.ctx.qpoints_option = c.Q;
        vt_gauss_hermite_rule(&h.ctx);
        h.ctx.pass_stoppable = 1;   // as the start and the optimizer set it
        // Halfway into the first subject's share of the grid's runs.
        int64_t grid = 1;
        for (int j = 0; j < c.q; j++) grid *= c.Q;
        g_looks.signal_at = h.runs + grid * c.per_subject / 2;
        g_looks.at.clear();
        vt_objective(&h.ctx);
        EXPECT_EQ(h.ctx.objective_value, kVtFailValue) << c.what;
    }
    ASSERT_GE(h.runs, g_looks.signal_at) << c.what;
    EXPECT_LE(h.runs - g_looks.signal_at, kVtStopWork) << c.what << ": runs after the signal";
    ASSERT_FALSE(g_looks.at.empty()) << c.what;
    for (size_t k = 1; k < g_looks.at.size(); k++)
        EXPECT_LE(g_looks.at[k] - g_looks.at[k - 1], kVtStopWork) << c.what << ": runs between looks " << k;
    host_service_set(host_interrupted_g, host_interrupted_s, flag);
}

// The work of a grid's points besides the runs (zeroing the cells at the pass's start, the
// subject's integration over them after its last run) is looked through as well, at least
// once a block of points: a pass of one observation on 90,000 points has looks before its
// first run and after its last.
TEST(StopChecks, PerPointWorkBesidesTheRunsIsLookedThrough) {
    std::vector<LkRow> rows{{1.0, 0.4, 1.0, ""}};
    const LkModel m = logistic_model(2);
    LkHarness h;
    h.init(m, rows, {0.1, 0.5, 1.0, 0.5});
    void *const flag = host_service_get(host_interrupted_g, host_interrupted_s);
    HOST_REGISTER(host_interrupted, counting_interrupted);
    g_looks = Looks{};
    ASSERT_EQ(h.read_group(), 0);
    ASSERT_EQ(vt_initial_data_pass(&h.ctx), 0);
    const int Q = 300;
    h.ctx.qpoints = h.ctx.qpoints_option = Q;
    vt_gauss_hermite_rule(&h.ctx);
    h.ctx.pass_stoppable = 1;
    const int64_t before = h.runs, blocks = int64_t(Q) * Q / int64_t(kVtStopBlock);
    g_looks.at.clear();
    vt_objective(&h.ctx);
    ASSERT_LT(h.ctx.objective_value, kVtFailValue);
    EXPECT_GE(std::count(g_looks.at.begin(), g_looks.at.end(), before), blocks) << "zeroing the cells";
    EXPECT_GE(std::count(g_looks.at.begin(), g_looks.at.end(), h.runs), 2 * blocks) << "the subject's integration";
    // A signal after the last run ends the pass failed, within its integration.
    g_looks = Looks{};
    g_looks.signal_at = h.runs + Q * Q + 1;
    vt_objective(&h.ctx);
    EXPECT_EQ(h.ctx.objective_value, kVtFailValue);
    EXPECT_LE(std::count(g_looks.at.begin(), g_looks.at.end(), h.runs), 2) << "looks after the signal";
    host_service_set(host_interrupted_g, host_interrupted_s, flag);
}

// Importance sampling draws its points before the start's pass: a hundred million of them
// took seconds that no look cut short. The draws are looked through as the pass's work is,
// and a build that a signal cut keeps none of them.
TEST(StopChecks, ImportanceSamplingDrawsAreLookedThrough) {
    std::vector<LkRow> rows{{1.0, 0.4, 1.0, ""}, {0.0, -0.3, 2.0, ""}};
    const LkModel m = logistic_model(1);
    LkHarness h;
    h.init(m, rows, {0.1, 0.5, 1.0});
    ASSERT_EQ(h.read_group(), 0);
    ASSERT_EQ(vt_initial_data_pass(&h.ctx), 0);
    static int looks, signal_at;
    looks = 0;
    signal_at = 3;
    void *const flag = host_service_get(host_interrupted_g, host_interrupted_s);
    host_service_set(host_interrupted_g, host_interrupted_s,
                     reinterpret_cast<void *>(+[]() -> int { return ++looks >= signal_at ? SIGTERM : 0; }));
    h.ctx.method = kVtMethodIsamp;
    h.ctx.pass_stoppable = 1;   // as the start sets it
    h.ctx.qpoints = h.ctx.qpoints_option = 2000000;
    EXPECT_NE(vt_gauss_hermite_rule(&h.ctx), 0);
    EXPECT_EQ(looks, signal_at) << "draws made after the signal was seen";
    EXPECT_EQ(h.ctx.levels[0]->is_draws, nullptr);
    host_service_set(host_interrupted_g, host_interrupted_s, flag);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StopChecks,
    ::testing::Values(Case{"two subjects of 20000, adaptive", 2, 20000, 1, 3, true, false, false},
                      Case{"one subject, 3600 points a run", 1, 6, 2, 60, false, false, false},
                      Case{"one subject, 3600 points, adaptive", 1, 6, 2, 60, true, false, false},
                      Case{"three subjects of 8000, read from the data set", 3, 8000, 1, 5, true, true, false},
                      Case{"the first data pass", 2, 20000, 1, 1, true, false, true},
                      Case{"the first data pass, read from the data set", 2, 20000, 1, 1, true, true, true}));

}  // namespace
