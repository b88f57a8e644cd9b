// Post-convergence checks on constructed functions: the perturbation test finding a
// better point (directly, through its line search, after a failed evaluation, also
// when maximising), leaving an exact minimum alone; the descent test on the indefinite
// example, definite and semidefinite Hessians and a curvature that rounding reverses.
#include <cmath>

#include "tests/nlp_diagnostics/diag_fixture.h"

namespace {

class ChecksTest : public DiagTest {};

// f = x1^2 + x2^2 with its derivatives.
void bowl(DiagProblem &t) {
    t.set_function([](const double *x) { return x[0] * x[0] + x[1] * x[1]; },
                   [](const double *x, double *g) { g[0] = 2 * x[0]; g[1] = 2 * x[1]; },
                   [](const double *, double *h) { h[0] = 2; h[1] = 0; h[2] = 2; });
}

TEST_F(ChecksTest, PerturbationLeavesAnExactMinimumAlone) {
    DiagProblem t(2);
    bowl(t);
    t.set_start({0, 0});
    t.p.optcheck_radius = 0.1;
    t.p.f = 0;
    EXPECT_EQ(nlp_perturbation_check(&t.p, 1), 0);
    EXPECT_EQ(t.p.func_calls, 1 + 2 * 2 + 10);
    EXPECT_EQ(t.x[0], 0.0);
    EXPECT_EQ(t.x[1], 0.0);
    EXPECT_EQ(t.p.f, 0.0);
}

TEST_F(ChecksTest, PerturbationTakesALargeGainAtOnce) {
    DiagProblem t(2);
    bowl(t);
    t.set_start({0.5, 0});
    t.p.optcheck_radius = 0.1;                 // r = 0.1 at the start event
    t.p.gradient[0] = 1.0;
    t.p.gradient[1] = 0.0;
    EXPECT_EQ(nlp_perturbation_check(&t.p, 0), 1);
    EXPECT_DOUBLE_EQ(t.x[0], 0.4);             // the down move of parameter 1
    EXPECT_DOUBLE_EQ(t.p.f, 0.4 * 0.4);
    EXPECT_DOUBLE_EQ(t.p.prev_f, 0.25);
}

TEST_F(ChecksTest, PerturbationRefinesASmallGainByALineSearch) {
    DiagProblem t(2);
    bowl(t);
    t.set_start({0.5, 0});
    t.p.optcheck_radius = 0.1;
    t.p.gradient[0] = 10.0;                    // steep slope: a gain of 0.09 counts as small
    t.p.gradient[1] = 0.0;
    EXPECT_EQ(nlp_perturbation_check(&t.p, 0), 1);
    EXPECT_LT(t.p.f, 0.4 * 0.4);
    EXPECT_NEAR(t.x[0], 0.0, 0.05);
    EXPECT_EQ(t.x[1], 0.0);
}

TEST_F(ChecksTest, PerturbationRecoversFromAFailedEvaluationAlsoWhenMaximising) {
    for (int maximize : {0, 1}) {
        SCOPED_TRACE(maximize);
        DiagProblem t(2);
        bowl(t);
        t.p.maximize = maximize;
        t.set_start({0.5, 0.5});
        // The model cannot be evaluated at the stopping point only.
        t.custom = [inner = t.custom](NlpProblem &q, int what) {
            inner(q, what);
            q.eval_failed = (q.x[0] == 0.5 && q.x[1] == 0.5) ? 1.0 : 0.0;
        };
        EXPECT_EQ(nlp_perturbation_check(&t.p, 1), 1);
        EXPECT_EQ(t.p.eval_failed, 0.0);
        EXPECT_FALSE(t.x[0] == 0.5 && t.x[1] == 0.5);
        EXPECT_TRUE(std::isfinite(t.p.f));
    }
}

TEST_F(ChecksTest, PerturbationUpMoveAtAnUpperBoundIsNotEvaluated) {
    DiagProblem t(1);
    t.set_function([](const double *x) { return (x[0] - 5) * (x[0] - 5); }, nullptr, nullptr);
    t.p.has_bounds = 1;
    t.upper[0] = 1.0;
    t.set_start({1.0});
    t.p.optcheck_radius = 0.1;
    EXPECT_EQ(nlp_perturbation_check(&t.p, 1), 0);
    EXPECT_EQ(t.p.func_calls, 1 + 1 + 10);     // start, the down move, the random moves
    EXPECT_EQ(t.x[0], 1.0);
}

// f = 0.5 (x-c)'A(x-c) + 0.25 |x-c|^4 with A = [[1,2],[2,1]] (eigenvalues 3 and -1), c = (1,1).
void saddle(DiagProblem &t, bool flip_second_hessian = false) {
    static int calls;
    calls = 0;
    t.set_function(
        [](const double *x) {
            double a = x[0] - 1, b = x[1] - 1, r2 = a * a + b * b;
            return 0.5 * (a * a + 4 * a * b + b * b) + 0.25 * r2 * r2;
        },
        [](const double *x, double *g) {
            double a = x[0] - 1, b = x[1] - 1, r2 = a * a + b * b;
            g[0] = a + 2 * b + r2 * a;
            g[1] = 2 * a + b + r2 * b;
        },
        [flip_second_hessian](const double *x, double *h) {
            double a = x[0] - 1, b = x[1] - 1, r2 = a * a + b * b;
            h[0] = 1 + r2 + 2 * a * a;
            h[1] = 2 + 2 * a * b;
            h[2] = 1 + r2 + 2 * b * b;
            // A Hessian that changes between the two evaluations at one point.
            if (flip_second_hessian && ++calls == 2) h[1] = 0.0;
        });
}

TEST_F(ChecksTest, DescentMovesAlongNegativeCurvatureOfTheIndefiniteExample) {
    DiagProblem t(2);
    saddle(t);
    t.set_start({1, 1});
    EXPECT_EQ(nlp_descent_check(&t.p, 1), 0);
    EXPECT_LT(t.p.f, 0.0);
    // The direction (2, -1) of the pivoted factor: along it d'Ad = -3 |d|^2 / 5 < 0.
    double a = t.x[0] - 1, b = t.x[1] - 1;
    EXPECT_NEAR(a, -2 * b, 1e-12 * (1 + std::fabs(a)));
    EXPECT_NE(a, 0.0);
    EXPECT_EQ(t.p.x0[0], 1.0);
}

TEST_F(ChecksTest, DescentResultsOnDefiniteAndSemidefiniteHessians) {
    {
        DiagProblem t(2);
        bowl(t);
        t.set_start({0.3, -0.2});
        EXPECT_EQ(nlp_descent_check(&t.p, 1), 2);
        EXPECT_EQ(t.x[0], 0.3);
        EXPECT_DOUBLE_EQ(t.p.f, 0.13);
    }
    {
        DiagProblem t(2);
        bowl(t);
        t.p.deriv_level = 0;
        EXPECT_EQ(nlp_descent_check(&t.p, 1), -1);
        EXPECT_EQ(t.p.func_calls, 0);
    }
    struct DiagCase {
        std::vector<double> h;
        int result;
    };
    for (const DiagCase &c : {DiagCase{{2, 0, 5}, 1}, DiagCase{{2, -3, 5}, 0}}) {
        DiagProblem t(3);
        t.p.hess_storage = 2;
        std::vector<double> h = c.h;
        t.set_function([h](const double *x) { return 0.5 * (h[0] * x[0] * x[0] + h[1] * x[1] * x[1] + h[2] * x[2] * x[2]) + 0.1 * x[1] * x[1] * x[1] * x[1]; },
                       nullptr,
                       [h](const double *x, double *out) {
                           for (int i = 0; i < 3; ++i) out[i] = h[static_cast<size_t>(i)];
                           out[1] += 1.2 * x[1] * x[1];
                       });
        t.set_start({1, 0, 1});
        EXPECT_EQ(nlp_descent_check(&t.p, 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(t.x[0], 1.0);
            EXPECT_NE(t.x[1], 0.0);
        }
    }
}

TEST_F(ChecksTest, CurvatureReversedByRoundingEndsTheCheckNotTheRun) {
    DiagProblem t(2);
    saddle(t, true);
    t.set_start({1, 1});
    int code = abort_code([&] { EXPECT_EQ(nlp_descent_check(&t.p, 1), 3); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(t.x[0], 1.0);
    EXPECT_EQ(t.x[1], 1.0);
    EXPECT_EQ(t.p.f, 0.0);
}

}  // namespace

namespace {

class RestoreTest : public DiagTest {};

TEST_F(RestoreTest, BoundViolationRepairedInOneStep) {
    DiagProblem t(1);
    t.p.has_bounds = 1;
    t.upper[0] = 2.0;
    t.set_start({3.0});
    EXPECT_EQ(nlp_restore_nonlinear_feasibility(&t.p, 1), 0);
    EXPECT_EQ(t.x[0], 2.0);
    t.set_start({1.5});
    EXPECT_EQ(nlp_restore_nonlinear_feasibility(&t.p, 1), 0);
    EXPECT_EQ(t.x[0], 1.5);
}

// c(x) = x1 + x2^2 - 1 = 0 and the inequality x1 - x2 >= 0.
int circle_values(NlpProblem *p) {
    p->nlc_values[0] = p->x[0] + p->x[1] * p->x[1] - 1.0;
    p->nlc_values[1] = p->x[0] - p->x[1];
    return 0;
}
int circle_jacobian(NlpProblem *p) {
    p->nlc_jacobian[0] = 1.0;
    p->nlc_jacobian[1] = 2.0 * p->x[1];
    p->nlc_jacobian[2] = 1.0;
    p->nlc_jacobian[3] = -1.0;
    return 0;
}

TEST_F(RestoreTest, NonlinearConstraintsBroughtWithinTolerance) {
    DiagProblem t(2);
    std::vector<double> values(2), jac(4);
    t.p.has_nonlinear = 1;
    t.p.n_nlc = 2;
    t.p.n_nlc_eq = 1;
    t.p.nlc_values = values.data();
    t.p.nlc_jacobian = jac.data();
    t.p.nlc_fn = &circle_values;
    t.p.nlc_jacobian_fn = &circle_jacobian;
    t.set_start({-1.0, 2.0});
    EXPECT_EQ(nlp_restore_nonlinear_feasibility(&t.p, 1), 0);
    circle_values(&t.p);
    EXPECT_LE(std::fabs(values[0]), 1e-8);
    EXPECT_GE(values[1], -1e-8);
}

TEST_F(RestoreTest, FailingConstraintCallbackLeavesThePoint) {
    DiagProblem t(1);
    std::vector<double> values(1), jac(1);
    t.p.has_nonlinear = 1;
    t.p.n_nlc = 1;
    t.p.nlc_values = values.data();
    t.p.nlc_jacobian = jac.data();
    t.p.nlc_fn = [](NlpProblem *) { return 1; };
    t.set_start({0.7});
    EXPECT_EQ(nlp_restore_nonlinear_feasibility(&t.p, 1), -1);
    EXPECT_EQ(t.x[0], 0.7);
}

}  // namespace

namespace {

class LagrangianTest : public DiagTest {};

int curve_values(NlpProblem *p) {
    p->nlc_values[0] = p->x[0] + p->x[1] * p->x[1] - 1.0;
    return 0;
}
int curve_jacobian(NlpProblem *p) {
    p->nlc_jacobian[0] = 1.0;
    p->nlc_jacobian[1] = 2.0 * p->x[1];
    return 0;
}

TEST_F(LagrangianTest, ActiveConstraintCurvatureWeightedByItsMultiplier) {
    DiagProblem t(2);
    attach(t);
    t.set_function([](const double *x) { return x[0] * x[0] + x[1] * x[1]; },
                   [](const double *x, double *g) { g[0] = 2 * x[0]; g[1] = 2 * x[1]; }, nullptr);
    std::vector<double> values(1), jac(2), mult(2), gsave(2);
    std::vector<int> ws(2, 0);
    t.p.has_nonlinear = 1;
    t.p.n_nlc = t.p.n_nlc_eq = 1;
    t.p.nlc_values = values.data();
    t.p.nlc_jacobian = jac.data();
    t.p.nlc_fn = &curve_values;
    t.p.nlc_jacobian_fn = &curve_jacobian;
    t.p.working_set = ws.data();
    t.p.n_active = 1;
    mult[0] = 1.5;
    t.p.multipliers = mult.data();
    t.set_start({0.5, std::sqrt(0.5)});
    t.p.f = 7.0;
    t.p.phase = 4.0;
    std::vector<double> M = {2, 0, 2};
    std::vector<double> dir(20, -1);
    host_util_write(stream, dir.data(), 80);
    EXPECT_EQ(nlp_lagrangian_correction(&t.p, M.data(), 80), 0);
    // H - lambda * Hess(c) = diag(2, 2) - 1.5 diag(0, 2).
    EXPECT_NEAR(M[0], 2.0, 1e-7);
    EXPECT_NEAR(M[1], 0.0, 1e-7);
    EXPECT_NEAR(M[2], -1.0, 1e-6);
    EXPECT_EQ(t.p.f, 7.0);
    EXPECT_EQ(t.p.phase, 4.0);
    EXPECT_EQ(t.x[0], 0.5);
    EXPECT_EQ(jac[1], 2.0 * std::sqrt(0.5));
}

}  // namespace

namespace {

class HookChecksTest : public DiagTest {};

// The iteration hook runs the checks once a criterion holds: a better point found by
// the perturbation test, or by the descent test, turns the stop into a restart.
TEST_F(HookChecksTest, PerturbationTurnsConvergenceIntoARestart) {
    set_clock(0.0);
    DiagProblem t(2);
    bowl(t);
    t.set_start({0.5, 0});
    t.p.iteration = 5;
    t.p.prev_f = 0.2500001;
    t.p.f = 0.25;
    t.p.fconv = 0.6;                              // FCONV holds
    t.p.optcheck_radius = 0.1;
    t.p.gradient[0] = 1.0;
    t.p.gradient[1] = 0.0;
    t.p.max_proj_grad = 1.0;
    EXPECT_EQ(nlp_iteration_hook(&t.p, 1), 100);
    // The down move to 0.495 (r = 0.01 after an iteration) gains less than FCONV's
    // 0.6 * 0.25, so the line search from 0.5 along it refines the point.
    EXPECT_NEAR(t.x[0], 0.0, 1e-6);
    EXPECT_LT(t.p.f, 0.495 * 0.495);
}

TEST_F(HookChecksTest, DescentTurnsConvergenceAtASaddleIntoARestart) {
    set_clock(0.0);
    DiagProblem t(2);
    saddle(t);
    // No evaluation succeeds close to the saddle (but off it): the perturbation moves
    // find nothing, the negative-curvature search reaches beyond.
    t.custom = [inner = t.custom](NlpProblem &q, int what) {
        inner(q, what);
        double a = q.x[0] - 1, b = q.x[1] - 1, r = std::sqrt(a * a + b * b);
        q.eval_failed = (r > 0 && r < 0.05) ? 1.0 : 0.0;
    };
    t.set_start({1, 1});
    t.p.iteration = 5;
    t.p.prev_f = 1e-9;
    t.p.f = 0.0;
    t.p.fconv = 0.6;
    t.p.optcheck_radius = 0.1;
    t.p.max_proj_grad = 1.0;
    EXPECT_EQ(nlp_iteration_hook(&t.p, 1), 100);
    EXPECT_LT(t.p.f, 0.0);
    double a = t.x[0] - 1, b = t.x[1] - 1;
    EXPECT_NEAR(a, -2 * b, 1e-12 * (1 + std::fabs(a)));
}

}  // namespace
