// QUANEW with nonlinear constraints through the run entry on Hock-Schittkowski problems
// (HS6, HS7, HS39, HS43, HS71, HS100) from their published and from infeasible starts,
// against the published optima, with the first-order conditions checked on our own.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/nlp_techniques/nlc_problems.h"
#include "tests/support/harness.h"

namespace {

using namespace nlc_test;

class QuanewNlc : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

// At FCONV2=0 and at the set-up's default of 1e-6 for problems with nonlinear
// constraints. The predicted decrease falls below 1e-6 before the constraints are met
// (on HS6 from the published start at (0.99992, 0.99850), 1.35e-2 off the equality;
// HS100 8e-6 off): a run ends only once the point is within the feasibility tolerance
// LCEPS=1e-8.
TEST_F(QuanewNlc, HockSchittkowskiNonlinearProgrammes) {
    for (double fconv2 : {0.0, 1e-6}) {
        for (const NlcProblem &pr : nlc_problems()) {
            for (int infeasible = 0; infeasible <= 1; ++infeasible) {
                SCOPED_TRACE(testing::Message() << pr.name << (infeasible ? " infeasible start" : " published start")
                                                << " FCONV2=" << fconv2);
                NlcRun r(pr, infeasible ? pr.infeasible_start : pr.start, kNlpQuanew);
                r.p.fconv2 = fconv2;
                const int code = r.run();
                EXPECT_GT(code, 0);
                EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + std::fabs(pr.f_star)));
                for (int j = 0; j < pr.n; ++j)
                    EXPECT_NEAR(r.x[j], pr.x_star[j], 1e-3 * (1 + std::fabs(pr.x_star[j])));
                std::vector<double> c(pr.n_eq + pr.n_ineq);
                pr.cons(r.x.data(), c.data());
                for (int i = 0; i < pr.n_eq + pr.n_ineq; ++i)
                    EXPECT_GE(i < pr.n_eq ? -std::fabs(c[i]) : c[i], -1e-8) << "constraint " << i;
            }
        }
    }
}

// Three constraints active at the optimum (1, 1) of (x0 - 2)^2 + (x1 - 2)^2 in the plane,
// 1 - x0^2 >= 0, 1 - x1^2 >= 0 and 2 - x0^2 - x1^2 >= 0 (the third the sum of the others):
// the working set of every sub-problem near it holds one of them as dependent.
const NlcProblem &vertex_problem() {
    static const NlcProblem pr{"vertex", 2, 0, 3,
                               [](const double *x) { return (x[0] - 2) * (x[0] - 2) + (x[1] - 2) * (x[1] - 2); },
                               [](const double *x, double *g) {
                                   g[0] = 2 * (x[0] - 2);
                                   g[1] = 2 * (x[1] - 2);
                               },
                               [](const double *x, double *c) {
                                   c[0] = 1 - x[0] * x[0];
                                   c[1] = 1 - x[1] * x[1];
                                   c[2] = 2 - x[0] * x[0] - x[1] * x[1];
                               },
                               {}, {}, {0.5, 0.2}, {3, 2.5}, {1, 1}, 2.0};
    return pr;
}

// Through the run entry, from starts where all three are violated (the slack relaxes them)
// and from inside, the run reaches the optimum.
TEST_F(QuanewNlc, DependentConstraintsInTheFinalWorkingSet) {
    const NlcProblem &pr = vertex_problem();
    for (const std::vector<double> &start : {std::vector<double>{3, 2.5}, {2, 3}, {2.5, 0.3}, {0.5, 0.2}}) {
        SCOPED_TRACE(testing::Message() << "from (" << start[0] << ", " << start[1] << ")");
        NlcRun r(pr, start, kNlpQuanew);
        const int code = r.run();
        EXPECT_GT(code, 0);
        EXPECT_NEAR(r.p.f, 2.0, 1e-6);
        EXPECT_NEAR(r.x[0], 1.0, 1e-5);
        EXPECT_NEAR(r.x[1], 1.0, 1e-5);
    }
}

}  // namespace

namespace {

int g_hessian_calls = 0;

// With an initial Hessian asked of the callback, the feasible start from HS71's
// infeasible start (violations far above 0.1) minimises the violation without it: the
// callback serves only the factor of the constrained run's first cycle.
TEST_F(QuanewNlc, FeasibleStartLeavesTheHessianCallbackAlone) {
    const NlcProblem &pr = nlc_problems()[4];   // HS71
    NlcRun r(pr, pr.infeasible_start, kNlpQuanew);
    g_hessian_calls = 0;
    r.p.inhess_flag = 1;
    r.p.hessian_fn = [](NlpProblem *p) {
        g_hessian_calls += 1;
        const int n = p->n;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) p->hessian[num_packed_index(i, j)] = i == j ? 1.0 : 0.0;
        return 0;
    };
    EXPECT_GT(r.run(), 0);
    EXPECT_EQ(g_hessian_calls, 1);
    EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + pr.f_star));
}

}  // namespace

#include <cstring>

#include "nlp/nlp.h"
#include "nlp/techniques/vmcwd_internal.h"

namespace {

// The sub-problem posed directly: f = 1/2 |x|^2 - g0'x style data (gradient g, factor L
// of B, constraint values in technique order) on a carved technique record.
struct QpFixture {
    NlcRun r;
    std::vector<double> block;
    VmcwdState vs{};
    QpFixture(const NlcProblem &pr, const std::vector<double> &x) : r(pr, x, kNlpQuanew) {
        EXPECT_EQ(nlp_run(&r.p, 1, 0, 0, 0), 0);
        vs.problem = &r.p;
        vs.has_linear = r.p.has_linear;
        vs.n = pr.n;
        block.assign(nlp_vmcwd_carve_state(&r.p, &vs, nullptr) / sizeof(double) + 2, 0.0);
        nlp_vmcwd_carve_state(&r.p, &vs, reinterpret_cast<char *>(block.data()));
        r.p.technique_record = &vs;
        r.p.has_linear = 1;
        // B = I, the constraint values at x, the objective's gradient.
        for (int i = 0; i < pr.n; ++i)
            for (int j = 0; j <= i; ++j) r.p.hessian[num_packed_index(i, j)] = i == j ? 1.0 : 0.0;
        EXPECT_EQ(nlp_vmcwd_calcfg(&r.p), 0);
        EXPECT_EQ(nlp_vmcwd_derivatives(&r.p), 0);
    }
    int solve() { return nlp_nlc_qp_subproblem(&r.p, 1); }
    double d(int i) const { return vs.direction[i]; }
};

NlcProblem two_equalities(const std::string &name, double a2, double b2) {
    // c1 = x0 + x1 - 1, c2 = a2 (x0 + x1) - b2; f = 0.
    return {name, 2, 2, 0, [](const double *) { return 0.0; },
            [](const double *, double *g) { g[0] = g[1] = 0.0; },
            [a2, b2](const double *x, double *c) {
                c[0] = x[0] + x[1] - 1.0;
                c[1] = a2 * (x[0] + x[1]) - b2;
            },
            {}, {}, {0, 0}, {}, {}, 0.0};
}

// Screening: a row that repeats another, or depends on the rows before it, with the same
// share of violation is dropped and the step is the one of the single row (d = (1/2, 1/2),
// its multiplier 1/2 on one row only); with a different share the rows ask s = 0, and the
// sub-problem says so (-2) instead of dropping one.
TEST_F(QuanewNlc, SubproblemScreensRowsButKeepsInconsistentOnes) {
    struct Case {
        double a2, b2;
        int result;
    };
    const Case cases[] = {{1, 1, 0}, {2, 2, 0}, {1, 2, -2}, {2, 3, -2}};
    for (const Case &cs : cases) {
        SCOPED_TRACE(testing::Message() << "c2 = " << cs.a2 << " (x0 + x1) - " << cs.b2);
        const NlcProblem pr = two_equalities("pair", cs.a2, cs.b2);
        QpFixture q(pr, {0, 0});
        q.vs.multipliers[0] = q.vs.multipliers[1] = 7.0;
        EXPECT_EQ(q.solve(), cs.result);
        if (cs.result == 0) {
            // to the feasibility tolerance the rows are met with
            EXPECT_NEAR(q.d(0), 0.5, 1e-8);
            EXPECT_NEAR(q.d(1), 0.5, 1e-8);
            EXPECT_EQ(q.d(2), 1.0);
            const double l0 = q.vs.multipliers[0], l1 = q.vs.multipliers[1];
            EXPECT_TRUE(l0 == 0.0 || l1 == 0.0) << l0 << " " << l1;
            // B d + g = lambda grad c over the row kept.
            EXPECT_NEAR(l0 + cs.a2 * l1, 0.5, 1e-8);
        } else {
            EXPECT_EQ(q.d(0), 0.0);
            EXPECT_EQ(q.d(1), 0.0);
            EXPECT_EQ(q.vs.multipliers[0], 0.0);
            EXPECT_EQ(q.vs.multipliers[1], 0.0);
        }
        // The caller's record is back.
        EXPECT_EQ(q.r.p.n, 2);
        EXPECT_EQ(q.r.p.x, q.r.x.data());
        EXPECT_EQ(q.r.p.n_lin, 0);
    }
}

// c = x0 - 2 from x0 = 1 under x0 <= 1.5: the linearisation d = 1 leaves the box, so no
// point exists with the slack at 1. The seeded random starts find one with the slack free,
// the solution s = d = 0.5 lies below the slack's bound 1, and the re-solve with the bound
// at 0.45 ends on it: d = s = 0.45.
TEST_F(QuanewNlc, SubproblemRelaxesTheSlackAndSolvesAgain) {
    static const NlcProblem pr{"box", 1, 1, 0, [](const double *) { return 0.0; },
                               [](const double *, double *g) { g[0] = 0.0; },
                               [](const double *x, double *c) { c[0] = x[0] - 2.0; },
                               {-kNo}, {1.5}, {1}, {}, {}, 0.0};
    QpFixture q(pr, {1});
    ASSERT_EQ(q.solve(), 0);
    EXPECT_NEAR(q.d(0), 0.45, 1e-8);
    EXPECT_NEAR(q.d(1), 0.45, 1e-8);
    EXPECT_EQ(q.r.p.n, 1);
}

// At x0 = x1 = 1.0004 the two single constraints are violated by 0.0008 (within 0.001: not
// relaxed) and their sum by 0.0016 (relaxed); the three linearisations meet at the step
// d = (-0.0004, -0.0004), where the solver holds the sum, which came last, as dependent.
// The multipliers belong to the relaxed constraint: the working set is rebuilt with it
// first, so it carries the whole multiplier 0.9994 and the other two none (the solver's
// own set gave 0.9994 to each of those and nothing to it).
TEST_F(QuanewNlc, SubproblemGivesTheMultipliersToTheRelaxedConstraintsFirst) {
    const double x = std::sqrt(1.0008);
    QpFixture q(vertex_problem(), {x, x});
    ASSERT_EQ(q.solve(), 0);
    EXPECT_NEAR(q.d(0), -0.0004 / x, 1e-10);
    EXPECT_NEAR(q.d(1), -0.0004 / x, 1e-10);
    // B d + g = sum of lambda_k grad c_k, with B = I and g = 2 (x - 2).
    const double r = q.d(0) + 2 * (x - 2), lambda = r / (-2 * x);
    EXPECT_EQ(q.vs.multipliers[0], 0.0);
    EXPECT_EQ(q.vs.multipliers[1], 0.0);
    EXPECT_NEAR(q.vs.multipliers[2], lambda, 1e-6);
}

// A step that only the artificial box stops (no bound behind it) is refused.
TEST_F(QuanewNlc, SubproblemRefusesAStepOnTheArtificialBox) {
    static const NlcProblem pr{"ray", 2, 0, 1, [](const double *x) { return -x[0]; },
                               [](const double *, double *g) {
                                   g[0] = -1.0;
                                   g[1] = 0.0;
                               },
                               [](const double *x, double *c) { c[0] = x[1]; },
                               {}, {}, {0, 1}, {}, {}, 0.0};
    QpFixture q(pr, {0, 1});
    // B with no curvature along x0: the programme runs down that ray to the box.
    q.r.p.hessian[0] = 0.0;
    EXPECT_EQ(q.solve(), -4);
    EXPECT_EQ(q.d(0), 0.0);
}

// A programme the solver did not finish (here: its hook stops it at the start with the
// iteration limit) gives no step, even from a feasible point: its multipliers would not
// be those of a solution, and the caller's convergence tests read them.
TEST_F(QuanewNlc, SubproblemRefusesAnUnfinishedSolve) {
    const NlcProblem pr = two_equalities("pair", 1, 1);
    QpFixture q(pr, {0, 0});
    q.r.record_hook();
    q.r.pass_through = true;
    q.r.script[0] = kNlpTermMaxIter;
    EXPECT_EQ(q.solve(), -5);
    EXPECT_EQ(q.d(0), 0.0);
    EXPECT_EQ(q.vs.multipliers[0], 0.0);
    EXPECT_FALSE(q.r.hook_calls.empty());
}

}  // namespace

namespace {

// A restart asked while x is worse than the best point, and the evaluation that opens the
// new cycle fails: the call ends with -1 at the best point met (a point evaluated before,
// with its value), not at the point it could not evaluate.
struct RestartProbe {
    bool armed = true, fail_next = false;
    std::vector<double> trigger_x;
};
RestartProbe g_probe;

int restart_when_worse(NlpProblem *p, int event) {
    const int a = nlp_iteration_hook(p, event);
    if (event == kNlpEventIteration && a == 0 && p->iter_flag == 1 && g_probe.armed) {
        g_probe.armed = false;
        g_probe.fail_next = true;
        g_probe.trigger_x.assign(p->x, p->x + p->n);
        return kNlpTermRestart;
    }
    return a;
}

TEST_F(QuanewNlc, FailedCycleStartEndsAtTheBestPoint) {
    int probed = 0;
    for (const NlcProblem &pr : nlc_problems()) {
        for (int infeasible = 0; infeasible <= 1; ++infeasible) {
            SCOPED_TRACE(pr.name + (infeasible ? " infeasible start" : " published start"));
            NlcRun r(pr, infeasible ? pr.infeasible_start : pr.start, kNlpQuanew);
            g_probe = RestartProbe{};
            std::vector<std::pair<std::vector<double>, double>> seen;
            auto value = r.custom;
            r.custom = [&](NlpProblem &q, int what) {
                value(q, what);
                if (what == 1) seen.emplace_back(std::vector<double>(q.x, q.x + q.n), q.f);
            };
            r.fail_objective = [&](const NlpProblem &) {
                const bool f = g_probe.fail_next;
                g_probe.fail_next = false;
                return f;
            };
            ASSERT_EQ(nlp_run(&r.p, 1, 0, 0, 0), 0);
            r.p.iteration_hook = &restart_when_worse;
            const int code = nlp_run(&r.p, 2, 0, 0, 0);
            if (g_probe.armed) continue;   // x was never worse than the best point
            ++probed;
            EXPECT_EQ(code, kNlpTermStartValues);
            EXPECT_NE(std::vector<double>(r.x.begin(), r.x.begin() + pr.n), g_probe.trigger_x);
            bool found = false;
            for (const auto &[x, f] : seen)
                if (std::equal(x.begin(), x.end(), r.x.begin()) && f == r.p.f) found = true;
            EXPECT_TRUE(found) << "the returned point was never evaluated with that value";
        }
    }
    EXPECT_GT(probed, 0);
}

}  // namespace
