// Ridged Newton solver: a bounded and an unbounded Rosenbrock problem, a convex
// quadratic, an indefinite Hessian, an infeasible start and linear constraints.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/numeric.h"

namespace {

// The test's problem: state, settings and call counts; passed as the problem pointer.
struct Problem {
    RidgeSolverSettings set{};
    RidgeSolverState st{};
    // These vectors own the storage that st refers to through raw pointers, so they have to
    // outlive the solve and keep their buffers.
    std::vector<double> work, hess, grad, reduced, x0, x, lower, upper, rows, rhs;
    int objective_calls = 0, update_calls = 0, hook_calls = 0;
    int kind = 0;  // 0 Rosenbrock, 1 convex quadratic, 2 indefinite quadratic
    double gtol = 1e-10;

    // Fills the settings, sizes the vectors and then stores their data() pointers in st. A copy of
    // a Problem would still point into the original's buffers. Tests may assign values such as p.x
    // = {5, 5} afterwards because they fit the existing capacity.
    Problem(int n, int kind_, int bounds_mode = 1, int ne = 0, int ni = 0) : kind(kind_) {
        set.n = n;
        set.bounds_mode = bounds_mode;
        set.n_equal = ne;
        set.n_inequal = ni;
        set.max_iter = 200;
        set.no_extrapolation = 1;
        set.tol = 1e-6;
        set.ridge_max = 1024;
        set.ridge_start = 0.3125;
        set.ridge_factor = 4;
        // The work size is computed from set, so the dimensions and constraint counts have to be
        // filled in first.
        work.assign(num_ridge_work_size(&set), 0);
        // The Hessian is a packed lower triangle: for n = 2 it has three elements, h11, h21 and
        // h22.
        hess.assign(n * (n + 1) / 2, 0);
        grad.assign(n, 0);
        reduced.assign(n, 0);
        x0.assign(n, 0);
        x.assign(n, 0);
        lower.assign(n, -kNumBig);
        upper.assign(n, kNumBig);
        // The extra element keeps rows and rhs nonempty when there are no linear constraints.
        rows.assign((ne + ni) * n + 1, 0);
        rhs.assign(ne + ni + 1, 0);
        st.work = work.data();
        st.hessian = hess.data();
        st.gradient = grad.data();
        st.reduced = reduced.data();
        st.x0 = x0.data();
        st.x = x.data();
        st.lower = lower.data();
        st.upper = upper.data();
        st.rows = rows.data();
        st.rhs = rhs.data();
    }
    // The solver passes this pointer through to the callbacks, where of() casts it back to the
    // same Problem.
    NlpProblem *as_problem() { return reinterpret_cast<NlpProblem *>(this); }
};

Problem *of(NlpProblem *p) { return reinterpret_cast<Problem *>(p); }

double objective(NlpProblem *pp) {
    Problem *p = of(pp);
    p->objective_calls++;
    const double *x = p->st.x;
    if (p->kind == 0)
        return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
    // Kinds 1 and 2 share one formula; the sign turns the curvature in x2 from +4 to -4, which
    // makes the Hessian indefinite.
    double sign = p->kind == 2 ? -1 : 1;
    return (x[0] - 1) * (x[0] - 1) + 2 * (x[1] + 2) * (x[1] + 2) * sign + (x[0] - 1) * (x[1] + 2);
}

void update(NlpProblem *pp) {
    Problem *p = of(pp);
    p->update_calls++;
    const double *x = p->st.x;
    double *g = p->st.gradient, *h = p->st.hessian;
    if (p->kind == 0) {
        g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
        g[1] = 200 * (x[1] - x[0] * x[0]);
        // At the start (-1.2, 1) the gradient is (-215.6, -88) and the packed Hessian is 1330,
        // 480, 200. update() must stay in step with objective(), or the Newton steps no longer
        // belong to the function being minimized.
        h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
        h[1] = -400 * x[0];
        h[2] = 200;
        return;
    }
    double sign = p->kind == 2 ? -1 : 1;
    g[0] = 2 * (x[0] - 1) + (x[1] + 2);
    g[1] = 4 * sign * (x[1] + 2) + (x[0] - 1);
    h[0] = 2;
    h[1] = 1;
    h[2] = 4 * sign;
}

// Stops when the gradient of the free variables vanishes; releases a held bound
// whose gradient points into the feasible region.
int hook(NlpProblem *pp) {
    Problem *p = of(pp);
    p->hook_calls++;
    double gn = 0;
    if (!p->set.bounds_mode) {  // the linear test's constraint x1 + x2 = 0: Z = (1, -1)
        // With the constraint held, only the slope along (1, -1) matters. At (1.75, -1.75) both
        // gradient components are 1.75, so the difference is 0 although the gradient is not.
        double zg = p->st.gradient[0] - p->st.gradient[1];
        return std::fabs(zg) < p->gtol ? 0 : 1;
    }
    for (int i = 0; i < p->set.n; i++) {
        bool held = p->set.bounds_mode && p->st.free[i] == 0.0;
        if (held) {
            bool at_lower = p->st.x[i] <= p->st.lower[i] + 1e-12;
            // Returns 0 to stop, 1 to go on and -i - 1 to release variable i; the offset keeps
            // variable 0 apart from the stop code. At a lower bound a negative gradient means that
            // f falls as x rises, so holding the variable there is no longer right.
            if ((at_lower && p->st.gradient[i] < 0) || (!at_lower && p->st.gradient[i] > 0))
                return -i - 1;
            continue;
        }
        gn += p->st.gradient[i] * p->st.gradient[i];
    }
    return std::sqrt(gn) < p->gtol ? 0 : 1;
}

int solve(Problem &p, double *ridge) {
    return num_ridge_newton_solve(p.as_problem(), &p.st, &p.set, ridge, objective, update, hook);
}

TEST(RidgedNewton, RosenbrockWithoutBounds) {
    Problem p(2, 0);
    p.x = {-1.2, 1};
    double ridge = -1;
    ASSERT_EQ(solve(p, &ridge), kRidgeFinished);
    EXPECT_NEAR(p.x[0], 1, 1e-8);
    EXPECT_NEAR(p.x[1], 1, 1e-8);
    EXPECT_NEAR(p.st.f, 0, 1e-16);
}

TEST(RidgedNewton, RosenbrockWithAnActiveUpperBound) {
    Problem p(2, 0);
    p.x = {-1.2, 1};
    p.lower = {-2, -1};
    p.upper = {0.5, 2};
    double ridge = -1;
    ASSERT_EQ(solve(p, &ridge), kRidgeFinished);
    // Known solution: x1 held at 0.5, x2 = x1^2 = 0.25, f = 0.25.
    EXPECT_EQ(p.x[0], 0.5);
    EXPECT_NEAR(p.x[1], 0.25, 1e-9);
    EXPECT_NEAR(p.st.f, 0.25, 1e-12);
    // At the solution the gradient in x1 is -2 * (1 - 0.5) = -1. It points out of the region at an
    // upper bound, so the hook keeps the variable held.
    EXPECT_EQ(p.set.n_active, 1);
    EXPECT_EQ(p.st.active[0], 0);
}

TEST(RidgedNewton, ConvexQuadraticInOneIteration) {
    Problem p(2, 1);
    p.x = {5, 5};
    double ridge = -1;
    ASSERT_EQ(solve(p, &ridge), kRidgeFinished);
    // The ridge starts at -1, so reading 0 shows that the solver stored it. From (5, 5) the
    // gradient is (15, 32) and the Hessian has rows (2, 1) and (1, 4); the full step of (-4, -7)
    // lands on (1, -2).
    EXPECT_EQ(ridge, 0.0);
    EXPECT_EQ(p.hook_calls, 1);
    EXPECT_NEAR(p.x[0], 1, 1e-12);
    EXPECT_NEAR(p.x[1], -2, 1e-12);
}

TEST(RidgedNewton, IndefiniteHessianExhaustsTheRidge) {
    Problem p(2, 2);
    p.x = {0.5, 0.5};
    double ridge = -1;
    p.set.ridge_max = 1;  // ridge 0.3125 does not make it positive definite; 1.25 > 1
    ASSERT_EQ(solve(p, &ridge), kRidgeTooLarge);
    // When no acceptable ridge is found, x must still be the starting point.
    EXPECT_EQ(p.x[0], 0.5);
    EXPECT_EQ(p.x[1], 0.5);
}

TEST(RidgedNewton, RidgedFinishWithAnIndefiniteHessian) {
    Problem p(2, 2);
    p.x = {0.5, 0.5};
    p.gtol = 1e300;  // the hook stops after the first (ridged) iteration
    double ridge = -1;
    ASSERT_EQ(solve(p, &ridge), kRidgeUnridgedSingular);
    // Adding 1.25 to the diagonal of the Hessian with rows (2, 1) and (1, -4) leaves -2.75 in the
    // corner; adding 5 gives rows (7, 1) and (1, 1), with determinant 6.
    EXPECT_EQ(ridge, 5.0);  // 0.3125 and 1.25 fail, 5 succeeds
    EXPECT_LT(p.st.f, p.st.f_prev);
}

TEST(RidgedNewton, InfeasibleStartAndNoIterations) {
    Problem p(2, 1);
    p.x = {3, 0};
    p.upper = {2, 2};
    double ridge;
    EXPECT_EQ(solve(p, &ridge), kRidgeInfeasibleStart);
    // The functions are evaluated once at the start even when it violates a bound, here x1 = 3
    // above 2.
    EXPECT_EQ(p.objective_calls, 1);
    EXPECT_EQ(p.update_calls, 1);
    Problem q(2, 1);
    q.set.max_iter = 0;
    EXPECT_EQ(solve(q, &ridge), kRidgeIterationLimit);
    EXPECT_EQ(q.objective_calls, 1);
    EXPECT_EQ(q.update_calls, 1);
}

TEST(RidgedNewton, LinearEqualityConstraint) {
    // Bounds are switched off and one equality row is given, x1 + x2 = 0. The start (0, 0)
    // satisfies it.
    Problem p(2, 1, 0, 1, 0);
    p.rows = {1, 1};
    p.rhs = {0};
    p.x = {0, 0};
    double ridge;
    ASSERT_EQ(solve(p, &ridge), kRidgeFinished);
    // f(t, -t) = (t-1)^2 + 2(2-t)^2 + (t-1)(2-t): f' = 2(t-1) - 4(2-t) + (3 - 2t) = 0 -> t = 7/4.
    EXPECT_NEAR(p.x[0], 1.75, 1e-10);
    EXPECT_NEAR(p.x[1], -1.75, 1e-10);
    EXPECT_EQ(p.set.n_active, 1);
}

}  // namespace
