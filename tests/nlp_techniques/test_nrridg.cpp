// NRRIDG against problems with known minima (a convex quadratic, the Rosenbrock
// function and further problems of the More-Garbow-Hillstrom set), its ridge rules,
// its failure codes, its restart protocol, and a run started inside a callback.
#include <cmath>

#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

class NrridgTest : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

TEST_F(NrridgTest, FirstIterationOnAConvexQuadraticIsTheNewtonStep) {
    const NlpTestFunction &q = nlp_test_function("quadratic");
    NlpTestProblem t(q, kNlpNrridg);
    t.record_hook();
    int code = nlp_nrridg(&t.p);
    ASSERT_GE(t.hook_calls.size(), 2u);
    EXPECT_EQ(t.hook_calls[0].event, 10);
    const auto &first = t.hook_calls[1];
    EXPECT_EQ(first.event, 1);
    EXPECT_EQ(first.iteration, 1.0);
    EXPECT_EQ(first.ridge, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(first.x[i], q.x_star[i], 1e-13);
    EXPECT_NEAR(first.f, 5.0, 1e-14);
    // The model predicts the decrease of a quadratic exactly.
    EXPECT_NEAR(first.radius, 1.0, 1e-10);
    EXPECT_GT(code, 0);
    EXPECT_EQ(t.p.iteration, 1.0);
}

TEST_F(NrridgTest, RosenbrockFromTheStandardStart) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    int code = nlp_nrridg(&t.p);
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100);
    EXPECT_NEAR(t.x[0], 1.0, 1e-6);
    EXPECT_NEAR(t.x[1], 1.0, 1e-6);
    EXPECT_LT(t.p.f, 1e-12);
    EXPECT_EQ(t.p.hess_calls, static_cast<int>(t.p.iteration) + 1);
}

struct MghCase {
    const char *name;
    double x_tol;       // distance to the published minimiser
    double f_tol;       // distance to the published minimum
};

TEST_F(NrridgTest, MoreGarbowHillstromProblems) {
    const MghCase cases[] = {
        {"rosenbrock", 1e-6, 1e-12},
        {"beale", 1e-6, 1e-12},
        {"helical_valley", 1e-6, 1e-12},
        {"wood", 1e-6, 1e-12},
        {"powell_singular", 1e-3, 1e-12},  // singular Hessian at the minimum: linear convergence
        {"box3", 1e-6, 1e-12},
    };
    for (const MghCase &c : cases) {
        SCOPED_TRACE(c.name);
        const NlpTestFunction &fn = nlp_test_function(c.name);
        NlpTestProblem t(fn, kNlpNrridg);
        t.p.absgconv = 1e-9;
        t.p.max_iter = 200;
        t.p.max_func = 2000;
        int code = nlp_nrridg(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_NEAR(t.p.f, fn.f_star, c.f_tol);
        for (size_t i = 0; i < fn.x_star.size(); ++i) EXPECT_NEAR(t.x[i], fn.x_star[i], c.x_tol);
    }
}

// -log L of 180 normal observations with mean b and variance s whose mean is 3 and whose
// residual sum of squares about it is 180 * 655: 90 log s + (180 * 655 + 180 (b - 3)^2) / (2 s),
// least at b = 3, s = 655 (the closed form of the normal's ML fit), f = 90 log 655 + 90.
constexpr double kNormalObs = 180.0, kNormalRss = 180.0 * 655.0;
Hd log_hd(Hd a) { return Hd(std::log(a.v), a.d1 / a.v, a.d2 / a.v, a.d12 / a.v - a.d1 * a.d2 / (a.v * a.v)); }
double normal_nll(const double *x) {
    return 0.5 * kNormalObs * std::log(x[1]) + (kNormalRss + kNormalObs * (x[0] - 3.0) * (x[0] - 3.0)) / (2.0 * x[1]);
}
Hd normal_nll_hd(const Hd *x) {
    const Hd dev = x[0] - Hd(3.0);
    return Hd(0.5 * kNormalObs) * log_hd(x[1]) + (Hd(kNormalRss) + Hd(kNormalObs) * dev * dev) / (Hd(2.0) * x[1]);
}

// From a variance 1e-9 to 1e-20 of its optimum's size with the mean at 0.01, where -log L
// falls like RSS / 2s and each Newton step multiplies s by about 1.5 (from 1e-15 and 1e-20
// the run stopped at MAXITER=50 short of the optimum): s goes on alone while the fall
// continues, and the run ends at the closed form.
TEST_F(NrridgTest, FromAVarianceFarBelowItsOptimum) {
    for (double share : {1e-9, 1e-15, 1e-20}) {
        SCOPED_TRACE(share);
        const NlpTestFunction fn{"normal_far_below", 2, normal_nll, normal_nll_hd, {0.01, 655.0 * share},
                                 0.5 * kNormalObs * std::log(655.0) + 0.5 * kNormalObs, {3.0, 655.0}};
        NlpTestProblem t(fn, kNlpNrridg);
        const int code = nlp_nrridg(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_NEAR(t.p.f, fn.f_star, 1e-9 * fn.f_star);
        EXPECT_NEAR(t.x[0], 3.0, 1e-6);
        EXPECT_NEAR(t.x[1], 655.0, 1e-4 * 655.0);   // GCONV stops within a thousandth of its SE
    }
}

// An objective that delivers its gradient with every value (as the likelihood's own
// derivatives do) leaves the gradient of each trial point in the record. A trial that
// rises is retried with a larger ridge from x0, whose promise and Newton measure are
// x0's: the run must take the same path, ridge for ridge and rho for rho, as with an
// objective that leaves the gradient alone. (Read against the trial's gradient, a retried
// ridge promised next to nothing or a rise, rho read 1, and the ridge rules went astray.)
TEST_F(NrridgTest, AGradientDeliveredWithTheValueLeavesThePathAsItWas) {
    int rises = 0;   // trials above their x0: each is retried with a larger ridge
    for (const char *name : {"rosenbrock", "beale", "helical_valley", "wood", "box3"}) {
        SCOPED_TRACE(name);
        const NlpTestFunction &fn = nlp_test_function(name);
        NlpTestProblem plain(fn, kNlpNrridg), along(fn, kNlpNrridg);
        along.custom = [&fn, &rises](NlpProblem &p, int what) {
            p.f = fn.f(p.x);
            if (what == 1 && p.func_calls > 1 && p.f > p.prev_f) ++rises;
            nlp_test_gradient(fn, p.x, p.gradient);
            if (what == 3) nlp_test_hessian(fn, p.x, p.hessian);
        };
        for (NlpTestProblem *t : {&plain, &along}) {
            t->p.absgconv = 1e-9;
            t->p.max_iter = 200;
            t->p.max_func = 2000;
            t->record_hook();
        }
        const int code = nlp_nrridg(&plain.p);
        EXPECT_EQ(nlp_nrridg(&along.p), code);
        EXPECT_NEAR(along.p.f, fn.f_star, 1e-12);
        ASSERT_EQ(along.hook_calls.size(), plain.hook_calls.size());
        for (size_t k = 0; k < plain.hook_calls.size(); ++k) {
            const auto &a = plain.hook_calls[k], &b = along.hook_calls[k];
            EXPECT_EQ(b.ridge, a.ridge) << "call " << k;
            EXPECT_EQ(b.radius, a.radius) << "call " << k;
            EXPECT_EQ(b.f, a.f) << "call " << k;
            EXPECT_EQ(b.x, a.x) << "call " << k;
        }
        EXPECT_EQ(along.p.func_calls, plain.p.func_calls);
    }
    EXPECT_GT(rises, 0);
}

TEST_F(NrridgTest, LimitsDuringARun) {
    struct Case {
        const char *name;
        double max_iter, max_func, max_time;
        int expected;
        double iterations;
    } cases[] = {
        {"MAXITER 3", 3, 500, 1e300, -8, 3},
        {"MAXFUNC 5", 50, 5, 1e300, -8, -1},
        {"MAXTIME 4.5 s, one second per evaluation", 50, 500, 4.5, -9, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
        t.p.max_iter = c.max_iter;
        t.p.max_func = c.max_func;
        t.p.max_time = c.max_time;
        set_clock(0.0);
        double clock = 0.0;
        t.fail_objective = [&clock](const NlpProblem &) {
            set_clock(clock += 1.0);
            return false;
        };
        EXPECT_EQ(nlp_nrridg(&t.p), c.expected);
        if (c.iterations >= 0) {
            EXPECT_EQ(t.p.iteration, c.iterations);
        }
        if (c.max_func < 500) {
            EXPECT_GE(t.p.func_calls, 5);
        }
        if (c.max_time < 100) {
            EXPECT_GT(clock, 4.5);
        }
    }
}

TEST_F(NrridgTest, MaximisationStopsAtAbsconvInTheUsersSign) {
    // The user maximises u = 10 - (x - 1)^2 - (y + 2)^2; the record holds -u.
    NlpTestProblem t(2, kNlpNrridg);
    t.p.maximize = 1;
    t.p.absconv = 9.999;
    t.custom = [](NlpProblem &p, int what) {
        double a = p.x[0] - 1.0, b = p.x[1] + 2.0;
        p.f = -(10.0 - a * a - b * b);
        if (what >= 2) {
            p.gradient[0] = 2.0 * a;
            p.gradient[1] = 2.0 * b;
        }
        if (what == 3) {
            p.hessian[0] = p.hessian[2] = 2.0;
            p.hessian[1] = 0.0;
        }
    };
    EXPECT_EQ(nlp_nrridg(&t.p), 1);
    EXPECT_EQ(t.p.iteration, 1.0);
    EXPECT_DOUBLE_EQ(t.p.f, -10.0);
}

TEST_F(NrridgTest, IndefiniteStartRidgesFromTheFloorByFactorsOfFour) {
    // f = x^4/4 - x^2 at x = 0.1: the Hessian is -1.97, so lambda = 0 fails and the
    // first ridge is max(0.03125, 1e-8 * 1.97).
    NlpTestProblem t(1, kNlpNrridg);
    t.x[0] = 0.1;
    t.custom = [](NlpProblem &p, int what) {
        double x = p.x[0];
        p.f = 0.25 * x * x * x * x - x * x;
        if (what >= 2) p.gradient[0] = x * x * x - 2.0 * x;
        if (what == 3) p.hessian[0] = 3.0 * x * x - 2.0;
    };
    t.record_hook();
    nlp_nrridg(&t.p);
    ASSERT_GE(t.hook_calls.size(), 2u);
    double k = std::log(t.hook_calls[1].ridge / 0.03125) / std::log(4.0);
    EXPECT_GE(k, 1.0);
    EXPECT_NEAR(k, std::round(k), 1e-12);
    EXPECT_NEAR(std::fabs(t.x[0]), std::sqrt(2.0), 1e-8);
}

TEST_F(NrridgTest, RidgeCarriedBetweenIterationsFollowsTheRatioRule) {
    // Between iterations the ridge is halved, then scaled by 1/4 (rho >= 2), 1/2
    // (1 <= rho < 2) or 4 (rho < 0.1); below the floor c it becomes 0 and c drops
    // tenfold. Within the next iteration it can only grow by factors of 4, starting
    // from c when it was 0 (the Hessian of this run is never tiny).
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.record_hook();
    nlp_nrridg(&t.p);
    double c = 0.03125;
    int checked = 0;
    for (size_t k = 1; k + 1 < t.hook_calls.size(); ++k) {
        const auto &a = t.hook_calls[k], &b = t.hook_calls[k + 1];
        if (a.event != 1 || b.event != 1) continue;
        double carried = a.ridge;
        if (carried > 0) {
            carried *= 0.5 * (a.radius >= 2 ? 0.25 : a.radius >= 1 ? 0.5 : a.radius < 0.1 ? 4.0 : 1.0);
            if (carried < c) {
                carried = 0;
                c *= 0.1;
            }
        }
        if (b.ridge == 0) {
            EXPECT_EQ(carried, 0.0) << "iteration " << b.iteration;
            continue;
        }
        double j = std::log(b.ridge / (carried > 0 ? carried : c)) / std::log(4.0);
        EXPECT_NEAR(j, std::round(j), 1e-9) << "iteration " << b.iteration;
        EXPECT_GE(std::round(j), 0.0);
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

TEST_F(NrridgTest, AStepAcrossABoundLandsOnIt) {
    // (x - 5)^2 with x <= 3 from 0: the Newton step of 5 is cut to end exactly on the
    // bound; the predicted decrease is that of the uncut step.
    NlpTestProblem t(1, kNlpNrridg);
    t.custom = [](NlpProblem &p, int what) {
        double d = p.x[0] - 5.0;
        p.f = d * d;
        if (what >= 2) p.gradient[0] = 2.0 * d;
        if (what == 3) p.hessian[0] = 2.0;
    };
    t.p.has_bounds = 1;
    t.upper[0] = 3.0;
    t.record_hook();
    nlp_nrridg(&t.p);
    ASSERT_GE(t.hook_calls.size(), 2u);
    EXPECT_EQ(t.hook_calls[1].x[0], 3.0);
    EXPECT_DOUBLE_EQ(t.hook_calls[1].radius, 21.0 / 25.0);   // actual 25 - 4 over predicted 25
    EXPECT_EQ(t.x[0], 3.0);
}

TEST_F(NrridgTest, RidgeCeilingWithoutAnAcceptedIterationEndsWithMinus5) {
    // Every trial point rises above the start: no ridge can help. The technique must
    // give up with -5 at the start point, not report a convergence criterion.
    NlpTestProblem t(2, kNlpNrridg);
    t.x[0] = t.x[1] = 0.5;
    t.custom = [](NlpProblem &p, int what) {
        p.f = p.func_calls == 1 ? 1.0 : 2.0;
        if (what >= 2) p.gradient[0] = p.gradient[1] = 1.0;
        if (what == 3) {
            p.hessian[0] = p.hessian[2] = 1.0;
            p.hessian[1] = 0.0;
        }
    };
    t.p.max_func = 1e9;
    t.record_hook();
    int code = nlp_nrridg(&t.p);
    EXPECT_EQ(code, -5);
    EXPECT_EQ(t.p.iteration, 0.0);
    EXPECT_EQ(t.x[0], 0.5);
    EXPECT_EQ(t.p.f, 1.0);
    ASSERT_EQ(t.hook_calls.size(), 2u);
    EXPECT_EQ(t.hook_calls[1].event, -5);
}

TEST_F(NrridgTest, FailuresOfTheStartEvaluationReturnFailureCodes) {
    struct Case {
        const char *name;
        bool objective;
        int expected;
    } cases[] = {{"objective", true, -1}, {"derivatives", false, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
        if (c.objective) t.fail_objective = [](const NlpProblem &) { return true; };
        else t.fail_hessian = [](const NlpProblem &) { return true; };
        t.record_hook();
        EXPECT_EQ(nlp_nrridg(&t.p), c.expected);
        EXPECT_TRUE(t.hook_calls.empty());
    }
}

TEST_F(NrridgTest, ObjectiveFailingAtEveryTrialEndsWithMinus3) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.fail_objective = [](const NlpProblem &p) { return p.func_calls > 1; };
    t.p.max_func = 1e9;
    EXPECT_EQ(nlp_nrridg(&t.p), -3);
    EXPECT_EQ(t.x[0], -1.2);
}

TEST_F(NrridgTest, FailedDerivativesAtANewPointRetryFromTheOldOne) {
    // The Hessian fails once at the first accepted point: the step is retried from the
    // start with a larger ridge and the run still reaches the minimum.
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    int calls = 0;
    t.fail_hessian = [&calls](const NlpProblem &) { return ++calls == 2; };
    int code = nlp_nrridg(&t.p);
    EXPECT_GT(code, 0);
    EXPECT_NEAR(t.x[0], 1.0, 1e-6);
}

TEST_F(NrridgTest, StartEventOnceAcrossRestarts) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.record_hook();
    t.script[1] = 100;              // restart after the first iteration
    t.script[3] = 100;              // and again after the next
    nlp_nrridg(&t.p);
    int starts = 0;
    for (const auto &c : t.hook_calls) starts += c.event == 10;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(t.p.restarts, 2);
    EXPECT_NEAR(t.x[0], 1.0, 1e-6);
}

TEST_F(NrridgTest, DiagonalHessianAndHescalVariants) {
    struct Case {
        const char *name;
        int storage, hescal;
    } cases[] = {{"diagonal storage", 2, 0}, {"HESCAL 1", 0, 1}, {"HESCAL 2", 0, 2}, {"HESCAL 3", 0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A separable function, so that the diagonal is the whole Hessian.
        NlpTestProblem t(3, kNlpNrridg);
        t.x[0] = 2.0, t.x[1] = -3.0, t.x[2] = 0.5;
        t.custom = [](NlpProblem &p, int what) {
            static const double w[3] = {1.0, 100.0, 0.01};
            p.f = 0.0;
            for (int i = 0; i < 3; ++i) {
                double d = p.x[i] - (i + 1);
                p.f += w[i] * (d * d + d * d * d * d);
                if (what >= 2) p.gradient[i] = w[i] * (2 * d + 4 * d * d * d);
                double h = w[i] * (2 + 12 * d * d);
                if (what == 3) {
                    if (p.hess_storage == 2) p.hessian[i] = h;
                    else {
                        for (int j = 0; j <= i; ++j) p.hessian[i * (i + 1) / 2 + j] = 0.0;
                        p.hessian[i * (i + 3) / 2] = h;
                    }
                }
            }
        };
        t.p.hess_storage = c.storage;
        t.p.hescal = c.hescal;
        t.p.absgconv = 1e-10;
        int code = nlp_nrridg(&t.p);
        EXPECT_GT(code, 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.x[i], i + 1.0, 1e-6);
    }
}

TEST_F(NrridgTest, RunInsideACallbackOfAnotherRun) {
    // Outer objective a^2/11 + (a-2)^2, where a^2/11 is the minimum over y of
    // (y - a)^2 + 0.1 y^2, found by an inner NRRIDG run in every outer evaluation.
    NlpTestProblem outer(1, kNlpNrridg);
    int inner_runs = 0;
    outer.custom = [&inner_runs](NlpProblem &p, int what) {
        double a = p.x[0];
        NlpTestProblem inner(1, kNlpNrridg);
        inner.custom = [a](NlpProblem &q, int w) {
            double y = q.x[0];
            q.f = (y - a) * (y - a) + 0.1 * y * y;
            if (w >= 2) q.gradient[0] = 2 * (y - a) + 0.2 * y;
            if (w == 3) q.hessian[0] = 2.2;
        };
        inner.p.absgconv = 1e-12;
        int code = nlp_nrridg(&inner.p);
        ++inner_runs;
        double y = inner.x[0];
        p.f = (code > 0 ? inner.p.f : 1e300) + (a - 2) * (a - 2);
        if (what >= 2) p.gradient[0] = -2 * (y - a) + 2 * (a - 2);
        if (what == 3) p.hessian[0] = 2.0 / 11.0 + 2.0;
    };
    outer.p.absgconv = 1e-10;
    int code = nlp_nrridg(&outer.p);
    EXPECT_GT(code, 0);
    EXPECT_NEAR(outer.x[0], 11.0 / 6.0, 1e-9);
    EXPECT_NEAR(outer.p.f, (121.0 / 36.0) / 11.0 + (1.0 / 36.0), 1e-12);
    EXPECT_GT(inner_runs, 2);
}

}  // namespace
