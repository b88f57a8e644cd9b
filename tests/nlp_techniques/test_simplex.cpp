// NMSIMP and NMSIM2 through the run entry on Moré-Garbow-Hillstrom problems with
// function values only, under bounds, and their hook-event traces; the vertex routines'
// snapping rule and the rounding-aware step measure.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/simplex_internal.h"
#include "tests/support/harness.h"

namespace {

class Simplex : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

// The set-up's simplex defaults (ABSXCONV and XCONV 1e-8, no gradient criteria).
void simplex_defaults(NlpTestProblem &t) {
    t.p.max_iter = 1000;
    t.p.max_func = 10000;
    t.p.absxconv = 1e-8;
    t.p.xconv = 1e-8;
    t.p.absgconv = t.p.gconv = t.p.gconv2 = 0;
    t.p.fconv2 = 1e-6;
}

double distance(const double *x, const std::vector<double> &x_star) {
    double d = 0;
    for (size_t i = 0; i < x_star.size(); ++i)
        d = std::fmax(d, std::fabs(x[i] - x_star[i]) / std::fmax(1.0, std::fabs(x_star[i])));
    return d;
}

TEST_F(Simplex, MoreGarbowHillstromWithValuesOnly) {
    for (const char *name : {"rosenbrock", "powell_singular", "wood", "helical_valley", "beale"}) {
        const NlpTestFunction &fn = nlp_test_function(name);
        for (int technique : {kNlpNmsimp, kNlpNmsim2}) {
            SCOPED_TRACE(std::string(name) + (technique == kNlpNmsimp ? " NMSIMP" : " NMSIM2"));
            NlpTestProblem t(fn, technique);
            simplex_defaults(t);
            t.p.fconv2 = 0;
            t.p.fconv = 0;
            int code = run_prepared(&t.p);
            EXPECT_GT(code, 0);
            EXPECT_LE(distance(t.p.x, fn.x_star), 1e-6) << code;
            EXPECT_EQ(t.p.f, fn.f(t.p.x));   // f belongs to the returned point
            EXPECT_EQ(t.p.grad_calls, 2);   // the start and the result: the technique asks for none
        }
    }
}

TEST_F(Simplex, ObjectiveThatFillsTheGradientToo) {
    // An objective may compute the gradient along with the value (the procedure's does):
    // the techniques keep nothing there across evaluations, so the run is the same.
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    for (int technique : {kNlpNmsimp, kNlpNmsim2}) {
        SCOPED_TRACE(technique);
        NlpTestProblem plain(fn, technique), filling(fn, technique);
        simplex_defaults(plain);
        simplex_defaults(filling);
        filling.custom = [](NlpProblem &p, int) {
            p.f = nlp_test_function("rosenbrock").f(p.x);
            for (int i = 0; i < p.n; ++i) p.gradient[i] = 0.0;
        };
        EXPECT_EQ(nlp_run(&plain.p, 2, 0, 0, 0), nlp_run(&filling.p, 2, 0, 0, 0));
        EXPECT_EQ(plain.x, filling.x);
        EXPECT_EQ(plain.p.func_calls, filling.p.func_calls);
    }
}

TEST_F(Simplex, BoundedRosenbrockStopsOnItsBound) {
    // With x1 <= 0.5 the minimum lies on the bound: x2 = x1^2, f = (1 - 0.5)^2.
    for (int technique : {kNlpNmsimp, kNlpNmsim2}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(nlp_test_function("rosenbrock"), technique);
        simplex_defaults(t);
        t.p.fconv = t.p.fconv2 = 0;
        t.p.has_bounds = 1;
        t.upper[0] = 0.5;
        int code = run_prepared(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_EQ(t.p.x[0], 0.5);
        EXPECT_NEAR(t.p.x[1], 0.25, 1e-6);
        EXPECT_NEAR(t.p.f, 0.25, 1e-10);
        EXPECT_EQ(t.p.status[0], kNlpBoundUpper);
    }
}

// Hook-event traces of both techniques called directly (the driver's start evaluation
// is not part of them).
struct TraceCase {
    const char *name;
    int technique;
    std::function<void(NlpTestProblem &)> setup;
    std::vector<int> events;
    int result;
    int func_calls;   // -1: not checked
};

TEST_F(Simplex, HookEventTraces) {
    auto constant = [](double v) {
        return [v](NlpTestProblem &t) { t.custom = [v](NlpProblem &p, int) { p.f = v; }; };
    };
    auto all_fixed = [](NlpTestProblem &t) {
        t.p.has_bounds = 1;
        for (int i = 0; i < 2; ++i) t.lower[i] = t.upper[i] = 0.5;
    };
    auto fail_after_start = [](NlpTestProblem &t) {
        t.fail_objective = [](const NlpProblem &p) { return p.func_calls > 1; };
    };
    const std::vector<TraceCase> cases = {
        {"NMSIMP all parameters fixed", kNlpNmsimp, all_fixed, {}, 10, 0},
        {"NMSIM2 all parameters fixed", kNlpNmsim2, all_fixed, {}, 10, 0},
        // Flat from the start: nineteen rebuilds, each ten times wider, until the scale
        // reaches the step warning (1e20); 1 + 20 * 2 evaluations.
        {"NMSIMP constant objective", kNlpNmsimp, constant(3.0), {10, -5}, -5, 41},
        {"NMSIMP start not evaluable", kNlpNmsimp, [](NlpTestProblem &t) { t.fail_objective = [](const NlpProblem &) { return true; }; }, {}, -1, 1},
        {"NMSIM2 start not evaluable", kNlpNmsim2, [](NlpTestProblem &t) { t.fail_objective = [](const NlpProblem &) { return true; }; }, {}, -1, 1},
        {"NMSIMP SINGHESS 1", kNlpNmsimp, [](NlpTestProblem &t) { t.p.hess_sing_tol = 1; }, {10, -11}, -5, 1},
        {"NMSIM2 SINGHESS 1", kNlpNmsim2, [](NlpTestProblem &t) { t.p.hess_sing_tol = 1; }, {10, -11}, -5, 1},
        // Each failed first vertex shrinks the scale tenfold; 0.1^9 is below SINGHESS.
        {"NMSIMP fails beyond the start", kNlpNmsimp, [&](NlpTestProblem &t) { fail_after_start(t); t.p.absxconv = 0; }, {10, -11}, -5, 10},
        {"NMSIM2 fails beyond the start", kNlpNmsim2, [&](NlpTestProblem &t) { fail_after_start(t); t.p.absxconv = 0; }, {10, -11}, -5, 10},
        // A tiny edge stops moving the point before SINGHESS is reached: event -3, and
        // a hook that answers 0 cannot make the failure a success.
        {"NMSIMP failure answered 0", kNlpNmsimp, [&](NlpTestProblem &t) { fail_after_start(t); t.p.instep = 1e-12; t.x[0] = t.x[1] = 1e6; }, {10, -3}, -3, -1},
        {"NMSIM2 failure answered 0", kNlpNmsim2, [&](NlpTestProblem &t) { fail_after_start(t); t.p.instep = 1e-12; t.x[0] = t.x[1] = 1e6; }, {10, -3}, -3, -1},
        // A restart asked for at the start is the start itself: the run goes on.
        {"NMSIMP restart at the start", kNlpNmsimp, [](NlpTestProblem &t) { t.script[0] = 100; t.script[1] = 7; }, {10, 1}, 7, -1},
        {"NMSIM2 restart at the start", kNlpNmsim2, [](NlpTestProblem &t) { t.script[0] = 100; t.script[1] = 7; }, {10, 1}, 7, -1},
        // A code at the start ends the run there, with f evaluated again at x.
        {"NMSIM2 stopped at the start", kNlpNmsim2, [](NlpTestProblem &t) { t.script[0] = 4; }, {10}, 4, 2},
        {"NMSIM2 failure code at the start", kNlpNmsim2, [](NlpTestProblem &t) { t.script[0] = -9; }, {10}, -9, 1},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(nlp_test_function("rosenbrock"), c.technique);
        simplex_defaults(t);
        t.record_hook();
        c.setup(t);
        // The scripted answers replace the library's; others pass its answers through,
        // except event -3, which a lenient hook answers with 0.
        if (std::string(c.name).find("answered 0") != std::string::npos) t.pass_through = false;
        const int code = c.technique == kNlpNmsimp ? nlp_nmsimp(&t.p) : nlp_nmsim2(&t.p);
        std::vector<int> events;
        for (const auto &h : t.hook_calls) events.push_back(h.event);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(code, c.result);
        if (c.func_calls >= 0) {
            EXPECT_EQ(t.p.func_calls, c.func_calls);
        }
        if (code >= 0 && c.func_calls != 0) {
            EXPECT_EQ(t.p.f, t.fn->f(t.p.x));
        }
        if (code == -1) {
            EXPECT_TRUE(nlp_is_missing_or_inf(t.p.f));
        }
    }
}

TEST_F(Simplex, NarrowRangeKeepsItsVertex) {
    // The second parameter's range is wider than the bound tolerance b (|l| + 1) = 3e-8 but
    // within twice it: it stays free at a bound with a vertex of its own; the first is
    // fixed and has none. The third reaches its minimum (0.5) of the separable quadratic.
    for (int technique : {kNlpNmsimp, kNlpNmsim2}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(nlp_test_function("quadratic"), technique);
        simplex_defaults(t);
        t.p.fconv = t.p.fconv2 = 0;
        t.p.has_bounds = 1;
        t.lower[0] = t.upper[0] = 1.0;
        t.lower[1] = -2.0;
        t.upper[1] = -2.0 + 4.5e-8;
        int code = run_prepared(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_EQ(t.p.x[0], 1.0);
        EXPECT_EQ(t.status[0], kNlpBoundFixed);
        EXPECT_NE(t.status[1], kNlpBoundFixed);
        EXPECT_GE(t.p.x[1], t.lower[1]);
        EXPECT_LE(t.p.x[1], t.upper[1]);
        EXPECT_NEAR(t.p.x[2], 0.5, 1e-6);
    }
}

TEST_F(Simplex, SnappingRuleAtTheTolerance) {
    NlpTestProblem t(3, kNlpNmsimp);
    t.p.has_bounds = 1;
    t.lower = {0.0, 0.0, -5.0};
    t.upper = {kNumBig, 2.0, -5.0};
    t.p.lower = t.lower.data();
    t.p.upper = t.upper.data();
    t.status = {0, 0, kNlpBoundFixed};
    t.p.status = t.status.data();
    struct Case {
        double x0, x1;
        int tol_exp;
        double want0, want1;
        int count, st0, st1;
    } cases[] = {
        {1e-8, 1.0, 0, 0.0, 1.0, 1, 1, 0},           // exactly b (|L| + 1) above: on the bound
        {1.01e-8, 1.0, 0, 1.01e-8, 1.0, 0, 0, 0},    // a little farther: free
        {-0.5, -3.0, 0, 0.0, 0.0, 2, 1, 1},          // beyond the bounds, whatever the distance
        {3.0, 2.5, 0, 3.0, 2.0, 1, 0, -1},
        {0.9e-6, 2.0 - 2.5e-6, 2, 0.0, 2.0, 2, 1, -1},  // tol_exp 2: b = 1e-6
        {1.5e-8, 1.0, -1, 1.5e-8, 1.0, 0, 0, 0},     // tol_exp -1 leaves 1e-8
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x0);
        t.p.tol_exp = c.tol_exp;
        double pt[3] = {c.x0, c.x1, 7.0};
        t.status[0] = t.status[1] = kNlpBoundLower;
        EXPECT_EQ(snap_and_set_status(&t.p, pt), c.count);
        EXPECT_EQ(pt[0], c.want0);
        EXPECT_EQ(pt[1], c.want1);
        EXPECT_EQ(pt[2], 7.0);                 // fixed: neither moved nor counted
        EXPECT_EQ(t.status[0], c.st0);
        EXPECT_EQ(t.status[1], c.st1);
        EXPECT_EQ(t.status[2], kNlpBoundFixed);
        EXPECT_EQ(t.p.ws_changes, (c.st0 != 1) + (c.st1 != 1));
    }
    // An objective that returns 0 but flags the point fails the evaluation.
    t.custom = [](NlpProblem &p, int) {
        p.f = 1.0;
        p.eval_failed = std::nan("");
    };
    t.x = {1.5, 1.0, -5.0};
    EXPECT_EQ(snap_x_and_evaluate(&t.p), -3);
}

TEST_F(Simplex, ScaledDifferenceSurvivesRounding) {
    const double a[] = {1e20, 1.0, -2.0}, b[] = {1.0, 1e-17, 0.5};
    EXPECT_EQ(max_scaled_difference(3, 0.0, a, b), 0.0);
    EXPECT_EQ(max_scaled_difference(0, 1.0, a, b), 0.0);
    EXPECT_EQ(max_scaled_difference(1, 1.0, a, b), 0.0);   // 1e20 + 1 rounds back to 1e20
    EXPECT_EQ(max_scaled_difference(2, 1.0, a, b), 0.0);   // 1 + 1e-17 rounds back to 1
    EXPECT_EQ(max_scaled_difference(3, 1.0, a, b), 0.5);
}

}  // namespace
