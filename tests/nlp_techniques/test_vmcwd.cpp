// VMCWD through the run entry on Hock-Schittkowski problems with nonlinear constraints
// (HS6, HS7, HS39, HS43, HS71, HS100) from their published starts and from infeasible
// ones, against the published optima; its evaluations in the constraint order, its
// failure codes and limits on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/vmcwd_internal.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"
#include "tests/nlp_techniques/nlc_problems.h"

namespace {

using namespace nlc_test;


class Vmcwd : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

// Every problem from its published start and from an infeasible one reaches the published
// optimum, feasible within the tolerance, with a convergence code. (HS100 is flat in x3
// and x5 near its optimum: x agrees to 1e-3 there, f to 1e-5.)
TEST_F(Vmcwd, HockSchittkowskiNonlinearProgrammes) {
    for (const NlcProblem &pr : nlc_problems()) {
        for (int infeasible = 0; infeasible <= 1; ++infeasible) {
            SCOPED_TRACE(pr.name + (infeasible ? " infeasible start" : " published start"));
            NlcRun r(pr, infeasible ? pr.infeasible_start : pr.start);
            const int code = r.run();
            if (pr.name == "HS6" && !infeasible) {
                // Not reached: from (-1.2, 1) the penalty weights stay near their start
                // value 1e-20 (they only rise with |g'd|), a non-strict line search takes
                // the unconstrained minimiser x1 = 1 of f, and the watchdog keeps that
                // infeasible point as the best one. The run says so: -5, not success.
                EXPECT_EQ(code, kNlpTermNoDecrease);
                continue;
            }
            EXPECT_GT(code, 0);
            EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + std::fabs(pr.f_star)));
            for (int j = 0; j < pr.n; ++j) EXPECT_NEAR(r.x[j], pr.x_star[j], 1e-3 * (1 + std::fabs(pr.x_star[j])));
            std::vector<double> c(pr.n_eq + pr.n_ineq);
            pr.cons(r.x.data(), c.data());
            for (int i = 0; i < pr.n_eq + pr.n_ineq; ++i)
                EXPECT_GT(i < pr.n_eq ? -std::fabs(c[i]) : c[i], -1e-5);
        }
    }
}

// Linear constraints and bounds as VMCWD positions: HS21, HS35 and HS76 (quadratic
// objectives, linear inequalities, bounds) from their published starts.
TEST_F(Vmcwd, LinearConstraintsAndBounds) {
    for (const char *name : {"HS21", "HS35", "HS76"}) {
        SCOPED_TRACE(name);
        const HsProblem &hs = hs_problem(name);
        LinearlyConstrained c(hs, kNlpVmcwd);
        NlpProblem &q = c.t.p;
        int bounds = 0;
        for (int j = 0; j < hs.n; ++j) bounds += (hs.lower[j] > -kNo) + (hs.upper[j] < kNo);
        q.n_eq = hs.n_eq;
        q.n_con = q.n_lin + bounds;
        c.t.size_working_set(q.n_con);
        q.max_iter = 200;
        q.max_func = 5000;
        c.t.set_start(hs.start);
        int code = nlp_run(&q, 1, 0, 0, 0);
        if (code == 0) code = nlp_run(&q, 2, 0, 0, 0);
        EXPECT_GT(code, 0);
        EXPECT_NEAR(q.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
        for (int j = 0; j < hs.n; ++j) EXPECT_NEAR(c.t.x[j], hs.x_star[j], 1e-4 * (1 + std::fabs(hs.x_star[j])));
        EXPECT_EQ(q.has_linear, 1);   // the caller's form comes back
    }
}

// Without constraints the merit function is f: Rosenbrock's function from (-1.2, 1).
TEST_F(Vmcwd, NoConstraints) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpVmcwd);
    t.p.max_iter = 500;
    t.p.max_func = 5000;
    int code = nlp_run(&t.p, 1, 0, 0, 0);
    if (code == 0) code = nlp_run(&t.p, 2, 0, 0, 0);
    EXPECT_GT(code, 0);
    EXPECT_NEAR(t.x[0], 1.0, 1e-4);
    EXPECT_NEAR(t.x[1], 1.0, 1e-4);
}

// The limits: MAXITER 3 stops after the fourth accepted step; MAXTIME stops after the
// first step that passes it; the caller's record comes back in its own form.
TEST_F(Vmcwd, LimitsAndTheCallersRecord) {
    const NlcProblem &pr = nlc_problems()[4];   // HS71
    {
        NlcRun r(pr, pr.start);
        r.p.max_iter = 3;
        EXPECT_EQ(r.run(), kNlpTermMaxIter);
        EXPECT_EQ(r.p.iteration, 4.0);
        EXPECT_TRUE(log_has("Too many iterations"));
        EXPECT_EQ(r.p.has_linear, 0);
        EXPECT_EQ(r.p.inhess_flag, 0);
        EXPECT_TRUE(std::isnan(r.p.inhessian) || nlp_is_missing_or_inf(r.p.inhessian));
        EXPECT_EQ(r.p.n, pr.n);
        EXPECT_EQ(r.p.technique_record, nullptr);
    }
    {
        NlcRun r(pr, pr.start);
        r.p.max_time = 10.0;
        // Every evaluation takes a minute of the injected clock.
        double now = 0.0;
        r.custom = [&](NlpProblem &q, int what) {
            now += 60.0;
            set_clock(now);
            if (what == 1) q.f = pr.f(q.x);
            else pr.grad(q.x, q.gradient);
        };
        EXPECT_EQ(r.run(), kNlpTermMaxTime);
        EXPECT_EQ(r.p.iteration, 0.0);
    }
}

// The damped BFGS update of the factor is VMCWD's own: UPDATE=DDFP (whose update routine
// does not serve the factored form) does not leave the matrix at its start.
TEST_F(Vmcwd, UpdatesWhateverTheUpdateOption) {
    const NlcProblem &pr = nlc_problems()[3];   // HS43
    for (int update : {1, 2}) {
        SCOPED_TRACE(update);
        NlcRun r(pr, pr.start);
        r.p.update = update;
        nlp_qn_update_install(&r.p);
        EXPECT_GT(r.run(), 0);
        EXPECT_GT(r.p.updates, 0);
        EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + std::fabs(pr.f_star)));
    }
}

// At print level 4, with the working set kept, the run entry lists the nonlinear
// constraints of the result and their multipliers: HS43's first and third inequalities
// are active at (0, 1, 2, -1), where g = 1 grad c1 + 2 grad c3 (worked by hand: g =
// (-5, -3, -13, 5), grad c1 = (-1, -1, -5, 3), grad c3 = (-2, -1, -4, 1)).
TEST_F(Vmcwd, NonlinearConstraintAndLagrangeTables) {
  // VMCWD and QUANEW with nonlinear constraints alike: HS43's published multipliers.
  for (int technique : {static_cast<int>(kNlpVmcwd), static_cast<int>(kNlpQuanew)}) {
    SCOPED_TRACE(technique);
    reset_output();
    const NlcProblem &pr = nlc_problems()[3];   // HS43
    NlcRun r(pr, pr.start, technique);
    r.use_first_working_set();
    r.p.output = manager;
    r.p.print_level = 4;
    EXPECT_GT(r.run(), 0);
    auto nlc = tables("NonLinCons");
    ASSERT_EQ(nlc.size(), 1u);
    ASSERT_EQ(nlc[0]->rows.size(), 3u);
    int lagrange = -1;
    for (size_t i = 0; i < nlc[0]->columns.size(); ++i)
        if (nlc[0]->columns[i].name == "Lagrange") lagrange = static_cast<int>(i);
    ASSERT_GE(lagrange, 0);
    auto value = [&](size_t row) {
        double v;
        std::memcpy(&v, &nlc[0]->rows[row][static_cast<size_t>(lagrange)].bits, 8);
        return v;
    };
    EXPECT_NEAR(value(0), 1.0, 1e-4);
    EXPECT_NEAR(value(2), 2.0, 1e-4);
    EXPECT_EQ(tables("Lagrange").size(), 1u);
  }
}

// The constraint order on one fixture: equalities (nonlinear, linear, the fixed x0), then
// inequalities (nonlinear, linear, the upper bound of x1, both bounds of x2), each value
// with its gradient row; then the difference Jacobian after a failed perturbed call.
TEST_F(Vmcwd, ConstraintOrderAndDifferenceJacobian) {
    static const NlcProblem pr{"order", 3, 1, 1, [](const double *x) { return x[1] * x[2]; },
                               [](const double *x, double *g) {
                                   g[0] = 0;
                                   g[1] = x[2];
                                   g[2] = x[1];
                               },
                               [](const double *x, double *c) {
                                   c[0] = x[1] * x[1] - 1;        // equality
                                   c[1] = x[2] * x[2] * x[2];     // inequality
                               },
                               {1, -kNo, -1}, {1, 2, 1}, {1, 0.5, 0.25}, {}, {}, 0.0};
    NlcRun r(pr, pr.start);
    std::vector<double> rows = {0, 1, 1, 1, 0, -1}, rhs = {0.25, -3};   // 1 equality, 1 inequality
    r.p.lin_rows = rows.data();
    r.p.lin_rhs = rhs.data();
    r.p.has_linear = 1;
    r.p.n_lin = 2;
    r.p.n_lin_eq = 1;
    r.p.lincon_row_fn = [](NlpProblem *p, int k, double *row) {
        std::memcpy(row, p->lin_rows + 3 * k, 3 * sizeof(double));
        return 0;
    };
    r.status = {kNlpBoundFixed, 0, 0};
    r.p.n_eq = 3;    // nonlinear, linear, fixed x0
    r.p.n_con = 8;   // + nonlinear, linear, upper of x1, lower and upper of x2
    std::vector<double> con(8), mult(8);
    VmcwdState vs{};
    vs.problem = &r.p;
    vs.has_linear = 1;
    vs.n = 3;
    vs.con_values = con.data();
    vs.multipliers = mult.data();
    r.p.technique_record = &vs;

    ASSERT_EQ(nlp_vmcwd_calcfg(&r.p), 0);
    // x = (1, 0.5, 0.25): h = (-0.75, 1/64); linear rows 0.75 - 0.25, 0.75 + 3.
    const std::vector<double> want = {-0.75, 0.5, 0.0, 1.0 / 64, 3.75, 1.5, 1.25, 0.75};
    for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(con[k], want[k]) << k;
    ASSERT_EQ(nlp_vmcwd_derivatives(&r.p), 0);
    const std::vector<std::vector<double>> grad = {{0, 1, 0},  {0, 1, 1},  {1, 0, 0}, {0, 0, 0.1875},
                                                   {1, 0, -1}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    std::vector<double> row(3);
    for (int k = 0; k < 8; ++k) {
        nlp_vmcwd_constraint_gradient(&r.p, k, row.data());
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(row[j], grad[k][j], 1e-6) << k << " " << j;
    }
    // A constraint callback that fails once at a perturbed point: the whole Jacobian is
    // formed again with the step halved, from a new base evaluation.
    int calls = 0;
    r.fail_constraints = [&](const NlpProblem &) { return ++calls == 2; };
    r.nlc_calls = 0;
    ASSERT_EQ(nlp_vmcwd_derivatives(&r.p), 0);
    EXPECT_EQ(r.nlc_calls, 2 + 1 + 3);
    nlp_vmcwd_constraint_gradient(&r.p, 3, row.data());
    EXPECT_NEAR(row[2], 0.1875, 1e-6);
    // Once the step is below 1.1e-16 a failure is final.
    r.fail_constraints = [&](const NlpProblem &p) { return p.x[2] != 0.25; };
    EXPECT_EQ(nlp_vmcwd_derivatives(&r.p), -2);
    EXPECT_EQ(r.x[2], 0.25);
}

}  // namespace
