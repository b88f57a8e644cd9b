// Line searches on one-dimensional objectives: the exact trial sequences of the
// bracketing methods, the acceptance tests of every method, the contract's no-step and
// failure paths, the selection table and the first trial step.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "nlp/core/nlp_core.h"
#include "numeric/numeric.h"
#include "tests/nlp_core/line1d.h"

namespace {

using Seq = std::vector<double>;

void expect_seq(const Seq &got, const Seq &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "trial " << i;
}

double sq(double t) { return t * t; }

TEST(LineSearch6, ParabolaFromExpansionAndGoldenSection) {
    Line1D l([](double t) { return t * t - 2 * t; }, [](double t) { return 2 * t - 2; });
    ASSERT_EQ(l.run(6), 0);
    expect_seq(l.trials, {1, 2, 1.381966011250105, 1.618033988749895, 1.2360679774997898, 1.0});
    EXPECT_DOUBLE_EQ(l.p.step, 1.0);
    EXPECT_DOUBLE_EQ(l.p.f, -1.0);
    EXPECT_EQ(l.gradient_calls, 1);
    EXPECT_NEAR(l.g, 0.0, 1e-14);
}

TEST(LineSearch6, TrialSequences) {
    struct Case {
        const char *name;
        std::function<double(double)> f;
        double max_feasible, step_warn;
        Seq trials;
        double step;
    };
    const double big = kNumBig;
    std::vector<Case> cases = {
        {"golden on [0,1]", [](double t) { return sq(t - 0.1) - 0.01; }, big, 1e20,
         {1, 0.3819660112501051, 0.6180339887498949, 0.2360679774997897, 0.14589803375031546, 0.1}, 0.1},
        {"linear", [](double t) { return -t; }, big, 1e20, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, 512},
        {"step limit", [](double t) { return -t; }, 3, 1e20, {1, 2, 3, 3}, 3},
        {"step warn", [](double t) { return -t; }, big, 5, {1, 2, 4, 8}, 8},
    };
    for (const Case &c : cases) {
        Line1D l(c.f, [](double) { return -1.0; });
        l.p.max_feasible_step = c.max_feasible;
        l.p.step_warn = c.step_warn;
        ASSERT_EQ(l.run(6), 0) << c.name;
        expect_seq(l.trials, c.trials);
        EXPECT_NEAR(l.p.step, c.step, 1e-15) << c.name;
    }
}

TEST(LineSearch6, StopsByCountWithoutInterpolation) {
    Line1D l([](double t) { return sq(t - 100) - 1e4; }, [](double t) { return 2 * (t - 100); });
    ASSERT_EQ(l.run(6), 0);
    // Doubling from 1 brackets the minimum in [128, 256] after nine trials; golden
    // sections at 128 + 128/phi^2 and 128 + 128/phi both rise, the third trial lands at
    // 128 + 128/phi^3 = 128 (sqrt(5) - 1), and the count of twelve evaluations stops there.
    EXPECT_EQ(l.trials.size(), 12u);
    EXPECT_DOUBLE_EQ(l.p.step, 128.0 * (std::sqrt(5.0) - 1.0));
}

TEST(LineSearch6, BackOffAndFallback) {
    Line1D l([](double t) { return -t; }, [](double) { return -1.0; });
    l.fails = [](double t) { return t > 0.5; };
    ASSERT_EQ(l.run(6), 0);
    // 0.4 is evaluated once more before the gradient (it was not the last point evaluated).
    expect_seq(Seq(l.trials.begin(), l.trials.begin() + 6), {1, 0.1, 0.2, 0.4, 0.8, 0.4});
    EXPECT_DOUBLE_EQ(l.p.step, 0.4);
}

TEST(LineSearch6, NoImprovementFailsAfterSixteenGoldenSteps) {
    Line1D l([](double t) { return t == 0 ? 0.0 : 1.0; }, [](double) { return -1.0; });
    EXPECT_EQ(l.run(6), 1);
    EXPECT_EQ(l.trials.size(), 19u);
    EXPECT_EQ(l.x, 0.0);
    EXPECT_EQ(l.p.f, 0.0);
    EXPECT_EQ(l.p.step, 0.0);
}

TEST(LineSearch6, WithoutDerivativesTheTenPercentRule) {
    Line1D l([](double t) { return sq(t - 0.9) - 10; }, nullptr);
    l.p.deriv_level = 0;
    ASSERT_EQ(l.run(6), 0);
    // Without slopes the golden sections of [1, 2] close in on its left end: the k-th
    // interior trial is 1 + phi^-k, and the search stops at 1 + phi^-10, whose decrease
    // from the trial before is within ten per cent.
    const double phi = 0.5 * (1.0 + std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(l.p.step, 1.0 + std::pow(phi, -10.0));
    EXPECT_DOUBLE_EQ(l.p.f, sq(l.p.step - 0.9) - 10);
    EXPECT_EQ(l.gradient_calls, 0);
}

TEST(LineSearch6, InstepResetOnlyByTheFifthSearch) {
    for (int before : {4, 5}) {
        Line1D l([](double t) { return t * t - 2 * t; }, [](double t) { return 2 * t - 2; });
        l.p.line_searches = before;
        l.p.instep = 0.5;
        ASSERT_EQ(l.run(6), 0);
        EXPECT_EQ(l.p.instep, before == 4 ? 1.0 : 0.5);
    }
}

TEST(LineSearch8, TrialSequences) {
    struct Case {
        std::function<double(double)> f, df;
        Seq trials;
        double step;
    };
    std::vector<Case> cases = {
        {[](double t) { return t * t - 2 * t; }, [](double t) { return 2 * t - 2; }, {1, 2, 2, 0.5, 1.0}, 1.0},
        {[](double t) { return sq(t - 0.1) - 0.01; }, [](double t) { return 2 * (t - 0.1); },
         {1, 1, 0.25, 0.0625, 0.1}, 0.1},
        {[](double t) { return sq(t - 100) - 1e4; }, [](double t) { return 2 * (t - 100); },
         {1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 64, 100}, 100},
    };
    for (const Case &c : cases) {
        Line1D l(c.f, c.df);
        ASSERT_EQ(l.run(8), 0);
        expect_seq(l.trials, c.trials);
        EXPECT_NEAR(l.p.step, c.step, 1e-15);
        EXPECT_EQ(l.gradient_calls, 1);
    }
    Line1D l([](double t) { return -t; }, [](double) { return -1.0; });
    l.fails = [](double t) { return t > 0.5; };
    ASSERT_EQ(l.run(8), 0);
    expect_seq(l.trials, {1, 0.1, 1.1, 0.1});
    EXPECT_DOUBLE_EQ(l.p.step, 0.1);
}

TEST(LineSearch7, GoldsteinTrials) {
    struct Case {
        std::function<double(double)> f, df;
        double max_feasible;
        Seq trials;
    };
    const double big = kNumBig;
    std::vector<Case> cases = {
        {[](double t) { return t * t - 2 * t; }, [](double t) { return 2 * t - 2; }, big, {1}},
        {[](double t) { return sq(t - 0.1) - 0.01; }, [](double t) { return 2 * (t - 0.1); }, big,
         {1, 0.5, 0.25, 0.125}},
        {[](double t) { return sq(t - 100) - 1e4; }, [](double t) { return 2 * (t - 100); }, big, {1, 5, 21}},
        {[](double t) { return t <= 1.5 ? -2 * t : -3 + 10 * sq(t - 1.5); }, [](double) { return -2.0; }, big,
         {1, 5, 3, 2}},
        {[](double t) { return -t; }, [](double) { return -1.0; }, 3, {1, 3}},
    };
    for (const Case &c : cases) {
        Line1D l(c.f, c.df);
        l.p.max_feasible_step = c.max_feasible;
        ASSERT_EQ(l.run(7), 0);
        expect_seq(l.trials, c.trials);
        EXPECT_EQ(l.p.step, c.trials.back());
        EXPECT_EQ(l.gradient_calls, 1);
    }
}

TEST(LineSearch7, ExpansionEndsAtTheStepWarning) {
    // An objective without a lower bound: without a limit the fourfold expansion would
    // run to the largest double.
    Line1D l([](double t) { return -t; }, [](double) { return -1.0; });
    l.p.step_warn = 1e6;
    ASSERT_EQ(l.run(7), 0);
    EXPECT_GE(l.p.step, 1e6);
    EXPECT_LT(l.p.step, 5e6);
    EXPECT_LT(l.trials.size(), 12u);
}

TEST(LineSearchDirect, TrialSequences) {
    struct Case {
        std::function<double(double)> f;
        double max_feasible, step_warn;
        Seq trials;
    };
    const double big = kNumBig;
    std::vector<Case> cases = {
        {[](double t) { return t * t - 2 * t; }, big, 1e20, {1, 2, 1.618033988749895}},
        {[](double t) { return sq(t - 3) - 9; }, big, 1e20, {1, 2, 6, 4.47213595499958}},
        {[](double t) { return sq(t - 0.1) - 0.01; }, big, 1e20,
         {1, 0.6180339887498949, 0.3819660112501052, 0.23606797749978975, 0.14589803375031551}},
        {[](double t) { return -t; }, 3, 1e20, {1, 2, 3, 3}},
        {[](double t) { return -t; }, big, 5, {1, 2, 6}},
    };
    for (const Case &c : cases) {
        Line1D l(c.f, nullptr);
        l.p.deriv_level = 0;
        l.p.max_feasible_step = c.max_feasible;
        l.p.step_warn = c.step_warn;
        l.prepare();
        l.p.max_violation = 0;
        ASSERT_EQ(nlp_line_search_direct(&l.p), 0);
        expect_seq(l.trials, c.trials);
        EXPECT_EQ(l.p.step, c.trials.back());
    }
    Line1D l([](double t) { return -t; }, nullptr);
    l.prepare();
    l.p.max_violation = 0;
    ASSERT_EQ(nlp_line_search_direct(&l.p), 0);
    ASSERT_EQ(l.trials.size(), 13u);
    EXPECT_DOUBLE_EQ(l.p.step, (std::pow(4.0, 12) + 2) / 3);
}

// One nonlinear constraint c(t) along the line.
struct Constrained1D : Line1D {
    double c = 0;
    std::function<double(double)> con;
    int con_calls = 0;
    static int nlc(NlpProblem *p) {
        Constrained1D *t = static_cast<Constrained1D *>(static_cast<Line1D *>(p->owner));
        t->con_calls += 1;
        t->c = t->con(p->x[0]);
        return 0;
    }
    Constrained1D(std::function<double(double)> fn, std::function<double(double)> cn, int eq)
        : Line1D(std::move(fn), nullptr), con(std::move(cn)) {
        p.has_nonlinear = 1;
        p.n_nlc = 1;
        p.n_nlc_eq = eq;
        p.nlc_values = &c;
        p.nlc_fn = &nlc;
        p.deriv_level = 0;
    }
};

TEST(LineSearchDirect, ConstraintViolationDecides) {
    Constrained1D l([](double t) { return sq(t - 3) - 9; }, [](double t) { return 1.5 - t; }, 0);
    l.prepare();
    l.p.max_violation = 0;
    ASSERT_EQ(nlp_line_search_direct(&l.p), 0);
    expect_seq(l.trials, {1, 2, 1.618033988749895, 1.618033988749895 * 0.6180339887498949});
    EXPECT_EQ(l.con_calls, 5);   // once per trial and once more at the accepted point

    Constrained1D e([](double t) { return -t; }, [](double t) { return t; }, 1);
    e.prepare();
    e.p.max_violation = 0;
    EXPECT_EQ(nlp_line_search_direct(&e.p), 1);
    EXPECT_EQ(e.trials.size(), 13u);
    EXPECT_EQ(e.x, 0.0);
    EXPECT_EQ(e.p.max_violation, 0.0);
}

// Objectives with a minimum along the line on which every method must find a step
// that passes its own acceptance test.
struct Shape1D {
    const char *name;
    std::function<double(double)> f, df;
};
std::vector<Shape1D> shapes() {
    return {
        {"quadratic", [](double t) { return sq(t - 3) - 9; }, [](double t) { return 2 * (t - 3); }},
        {"near", [](double t) { return sq(t - 0.05); }, [](double t) { return 2 * (t - 0.05); }},
        {"quartic", [](double t) { return sq(sq(t - 2)) - 2 * t; }, [](double t) { return 4 * std::pow(t - 2, 3) - 2; }},
        {"exponential", [](double t) { return std::exp(t - 4) - t; }, [](double t) { return std::exp(t - 4) - 1; }},
    };
}

TEST(LineSearchAll, AcceptedStepsPassTheirOwnTests) {
    for (int method = 1; method <= 8; ++method) {
        for (const Shape1D &s : shapes()) {
            for (double lsp : {0.1, 0.4, 0.9}) {
                Line1D l(s.f, s.df);
                l.p.ls_precision = lsp;
                int r = l.run(method);
                ASSERT_EQ(r, 0) << "method " << method << " " << s.name << " " << lsp;
                const double f0 = s.f(0), d = s.df(0), t = l.p.step, ft = l.p.f;
                ASSERT_GT(t, 0.0);
                EXPECT_EQ(l.x, t);
                EXPECT_EQ(ft, s.f(t));
                EXPECT_EQ(l.g, s.df(t)) << "gradient at the accepted point";
                EXPECT_LT(ft, f0);
                const double M = s.df(t);
                if (method <= 3) {
                    double mu = lsp > 0.2 ? 0.1 : 0.5 * lsp;
                    EXPECT_LE(ft - f0, mu * d * t) << method << s.name;
                    if (lsp >= 0.1) {
                        EXPECT_GE(M, lsp * d) << method << s.name;
                    }
                } else if (method == 7) {
                    double sigma = lsp < 0.2 ? 0.5 * lsp : 0.1, D = f0 - ft;
                    EXPECT_GE(D + sigma * d * t, 0.0) << s.name;
                    EXPECT_LE(D + (1 - sigma) * d * t, 0.0) << s.name;
                }
            }
        }
    }
}

TEST(LineSearchAll, ContractOnBadDirectionsAndBlockedSteps) {
    for (int method = 1; method <= 8; ++method) {
        // Ascent direction: no callback except the recovery of methods 4 and 5.
        Line1D up([](double t) { return t * t + t; }, [](double t) { return 2 * t + 1; });
        int r = up.run(method);
        EXPECT_NE(r, 0) << method;
        EXPECT_EQ(up.x, 0.0);
        EXPECT_EQ(up.p.step, 0.0);
        EXPECT_EQ(up.p.f, 0.0);
        EXPECT_EQ(up.p.line_searches, 1);
        if (method != 4 && method != 5) {
            EXPECT_TRUE(up.trials.empty()) << method;
        }
        // A step cap of 0: methods 1-5 fail, 6-8 return 0 with step 0; no callback.
        Line1D blocked([](double t) { return -t; }, [](double) { return -1.0; });
        blocked.p.max_feasible_step = 0.0;
        r = blocked.run(method);
        EXPECT_EQ(r != 0, method <= 5) << method;
        EXPECT_EQ(blocked.p.step, 0.0);
        EXPECT_TRUE(blocked.trials.empty()) << method;
    }
    EXPECT_EQ(Line1D([](double t) { return t; }, [](double) { return 1.0; }).run(2), -1);
}

TEST(LineSearchAll, SelectionTable) {
    EXPECT_EQ(nlp_line_search_routine(1), &nlp_line_search_1);
    EXPECT_EQ(nlp_line_search_routine(5), &nlp_line_search_5);
    EXPECT_EQ(nlp_line_search_routine(8), &nlp_line_search_8);
    for (int v : {0, 2, 9, 11, 12, -3}) EXPECT_EQ(nlp_line_search_routine(v), &nlp_line_search_2);
}

// Objective calls counted as the procedure's callbacks count them.
int counted_objective(NlpProblem *p) {
    p->func_calls += 1;
    return Line1D::objective(p);
}

TEST(LineSearchAll, NoEvaluationBeyondMaxfunc) {
    // The gradient cannot be evaluated anywhere along the line: the searches fall back to
    // their recoveries, which would go on trying; MAXFUNC ends them all.
    for (int method = 1; method <= 8; ++method) {
        for (int budget : {1, 4}) {
            Line1D l([](double t) { return (t - 3) * (t - 3); }, [](double t) { return 2 * (t - 3); });
            l.prepare();
            l.p.gradient_fn = [](NlpProblem *) { return 1; };
            l.p.objective_fn = &counted_objective;
            l.p.max_func = budget;
            nlp_line_search_routine(method)(&l.p);
            EXPECT_LE(int(l.trials.size()), budget) << "method " << method;
        }
    }
}

TEST(StepShrink, NoStepAndSharpRise) {
    Line1D l([](double t) { return t * t + 1; }, [](double t) { return 2 * t; });
    l.prepare();
    EXPECT_EQ(nlp_step_shrink(&l.p, 1.0, -1.0, 1.0, 0.0), -1);
    EXPECT_TRUE(l.trials.empty());
    // Values above 1000 f0 divide the next step by 1000 (and then by 10 again).
    Line1D r([](double t) { return t > 1e-3 ? 1e6 : 1.0 - t; }, [](double) { return -1.0; });
    r.prepare();
    ASSERT_EQ(nlp_step_shrink(&r.p, 1.0, -1.0, 1.0, 1.0), 0);
    EXPECT_DOUBLE_EQ(r.trials[0], 0.1);
    EXPECT_DOUBLE_EQ(r.trials[1], 0.1 * 0.01 * 0.1);
    EXPECT_LT(r.p.f, 1.0);
}

TEST(InitialStep, RulesOfTheFirstTrial) {
    Line1D l([](double t) { return t; }, nullptr);
    l.p.damp_step = num_missing;
    l.p.line_searches = 1;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -4), 0.1);   // no previous decrease
    l.p.f_decrease = 0.5;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -0.1), 1.0);   // 12.5 -> 10, INSTEP 1
    l.p.line_searches = 6;
    l.p.iter_since_restart = 3;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -0.1), 10.0);
    l.p.f_decrease = 1e-3;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 0.1);
    l.p.damp_step = 4;
    l.p.step = 0.05;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 0.2);
    l.p.max_step = 0.15;
    l.p.max_step_iters = 6;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 0.15);
    l.p.max_step_iters = 5;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 0.2);
    // A direction too short to move a coordinate by 1e-8 relative is stretched.
    l.x0 = 100;
    l.d = 1e-12;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 1e-8 * 100 / 1e-12);
    l.p.max_feasible_step = 3;
    EXPECT_DOUBLE_EQ(nlp_initial_step_length(&l.p, -1), 3.0);
}

}  // namespace

namespace {

TEST(LineSearch2, FlatObjectiveEndsAtTheThirdFlatTrial) {
    Line1D l([](double) { return 1.0; }, [](double) { return -1.0; });
    ASSERT_EQ(l.run(2), 0);
    ASSERT_EQ(l.trials.size(), 4u);   // three flat trials, then the best step once more
    const double t = 2.2250738585072014e-304;
    EXPECT_DOUBLE_EQ(l.trials[1], t + 0.25 * (1 - t));
    EXPECT_DOUBLE_EQ(l.trials[2], t + 0.0625 * (1 - t));
    EXPECT_DOUBLE_EQ(l.p.step, t + 0.0625 * (1 - t));
    EXPECT_EQ(l.p.f, 1.0);
    // Method 1 on the same objective fails: no trial improved on f0.
    Line1D m([](double) { return 1.0; }, [](double) { return -1.0; });
    EXPECT_EQ(m.run(1), 1);
    EXPECT_EQ(m.trials.size(), 3u);
    EXPECT_EQ(m.p.step, 0.0);
}

TEST(LineSearch2, SmallPrecisionBracketsTheSlope) {
    // sigma 0.06: the accepted slope lies in [0.06 d, -0.06 d].
    for (int method : {2, 3}) {
        Line1D l([](double t) { return std::pow(t - 2, 4) - 16 + 32 * t - 3 * t; },
                 [](double t) { return 4 * std::pow(t - 2, 3) + 29; });
        l.p.ls_precision = 0.06;
        ASSERT_EQ(l.run(method), 0);
        const double d = 4 * std::pow(-2.0, 3) + 29;
        EXPECT_GE(l.g, 0.06 * d) << method;
        EXPECT_LE(l.g, -0.06 * d) << method;
    }
}

// A step cut where a parameter meets its bound, t = (x0 - l) / -d as the ratio test makes
// it: x0 + t d lands on l, at any scale, although the plain sum can miss it by the rounding
// of x0 (3.05e-5 for a variance of 2.2e11, far above the 1e-8 that counts it as reached). A
// step that stops materially short, or moves away from the bound, is the plain sum.
TEST(PointAlong, AStepCutAtABoundLandsOnIt) {
    double lower[2] = {0.0, -kNumBig}, upper[2] = {kNumBig, kNumBig};
    NlpProblem p{};
    p.n = 2;
    p.has_bounds = 1;
    p.lower = lower;
    p.upper = upper;
    bool misses = false;
    for (double scale : {1e-8, 1.0, 1e4, 220612500000.0 / 2.2, 1e15})
        for (double m : {1.0, 2.2, 3.7, 9.9})
            for (double slope : {0.37, 1.0, 5.5e-9}) {
                const double x0[2] = {m * scale, 1.0}, d[2] = {-slope * m * scale / 3.0, 1.0};
                const double t = (x0[0] - lower[0]) / -d[0];
                misses = misses || x0[0] + t * d[0] != 0.0;
                double x[2];
                nlp_point_along(&p, x0, t, d, x);
                EXPECT_EQ(x[0], 0.0) << scale << " " << m << " " << slope;
                EXPECT_EQ(x[1], 1.0 + t);
                nlp_point_along(&p, x0, 0.999 * t, d, x);
                EXPECT_EQ(x[0], x0[0] + 0.999 * t * d[0]);
                const double up[2] = {-d[0], 1.0};
                nlp_point_along(&p, x0, t, up, x);
                EXPECT_EQ(x[0], x0[0] + t * up[0]);
            }
    EXPECT_TRUE(misses);   // the fixture shows the fault
    // An upper bound the same way, and x0 itself as the result.
    lower[0] = -kNumBig;
    upper[0] = 220612500000.0;
    double x[2] = {3.0e-5, 1.0};
    const double d[2] = {1.0, 0.0};
    nlp_point_along(&p, x, (upper[0] - x[0]) / d[0], d, x);
    EXPECT_EQ(x[0], upper[0]);
    EXPECT_EQ(x[1], 1.0);
}

}  // namespace
