// Finite-difference gradients, Hessians and constraint Jacobians against analytic
// derivatives: error order of forward and central differences, the bound shift,
// one-sided fallbacks, failure codes, storage forms and the terms of the objective.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "nlp/core/nlp_core.h"
#include "numeric/numeric.h"
#include "tests/nlp_core/fd_problem.h"
#include "tests/support/harness.h"

namespace {

double sum_sq(const double *x) { return x[0] * x[0] + x[1] * x[1]; }
double smooth(const double *x) { return std::exp(0.5 * x[0]) * std::sin(x[1]) + x[0] * x[0] * x[1]; }
void smooth_grad(const double *x, double *g) {
    g[0] = 0.5 * std::exp(0.5 * x[0]) * std::sin(x[1]) + 2 * x[0] * x[1];
    g[1] = std::exp(0.5 * x[0]) * std::cos(x[1]) + x[0] * x[0];
}
double quad(const double *x) { return x[0] * x[0] + 3 * x[0] * x[1] + 2 * x[1] * x[1]; }
void quad_grad(const double *x, double *g) {
    g[0] = 2 * x[0] + 3 * x[1];
    g[1] = 3 * x[0] + 4 * x[1];
}

TEST(FdGradient, ForwardAndCentralAgainstAnalytic) {
    FdProblem fp(2, sum_sq, {1, 2});
    fp.p.fdigits = 12;   // eta = 1e-6
    ASSERT_EQ(nlp_fd_gradient_forward(&fp.p), 0);
    EXPECT_NEAR(fp.g[0], 2, 1e-5);
    EXPECT_NEAR(fp.g[1], 4, 1e-5);
    ASSERT_EQ(nlp_fd_gradient_central(&fp.p), 0);
    EXPECT_NEAR(fp.g[0], 2, 1e-9);
    EXPECT_NEAR(fp.g[1], 4, 1e-9);
    EXPECT_EQ(fp.p.f, 5.0);
    EXPECT_EQ(fp.p.phase, 4.0);
    EXPECT_EQ(fp.p.grad_calls, 2);
    EXPECT_EQ(fp.x, (std::vector<double>{1, 2}));
    EXPECT_DOUBLE_EQ(nlp_fd_relative_step(0), std::sqrt(2.0 * kNumEps));   // no digits: sqrt(2 eps)
    EXPECT_NEAR(nlp_fd_relative_step(12), 1e-6, 1e-19);
}

TEST(FdGradient, ErrorOrder) {
    // Ten times smaller relative steps: forward errors fall about tenfold (first order),
    // central errors about 10^(4/3) times (second order in eta_c = eta^(2/3)).
    double exact[2];
    const double at[2] = {0.7, 1.1};
    smooth_grad(at, exact);
    auto err = [&](double digits, bool central) {
        FdProblem fp(2, smooth, {0.7, 1.1});
        fp.p.fdigits = digits;
        EXPECT_EQ(central ? nlp_fd_gradient_central(&fp.p) : nlp_fd_gradient_forward(&fp.p), 0);
        return std::fabs(fp.g[0] - exact[0]) + std::fabs(fp.g[1] - exact[1]);
    };
    double rf = err(6, false) / err(8, false);
    EXPECT_GT(rf, 7.0);
    EXPECT_LT(rf, 13.0);
    double rc = err(6, true) / err(8, true);
    EXPECT_GT(rc, 15.0);
    EXPECT_LT(rc, 30.0);
}

TEST(FdGradient, StepsFromTheSharedRules) {
    NlpProblem bare{};   // no scale kept: the parameter's size, or the unit at 0
    EXPECT_EQ(nlp_fd_absolute_step(&bare, 0, 0.0, 1e-6), 1e-6);
    double big = nlp_fd_absolute_step(&bare, 0, 1e20, 1e-8);
    EXPECT_GE(big, 1.110223024625157e-15 * 1e20);
    EXPECT_NEAR(big, (1 + 1e20) * 1e-8, 1e20 * 1e-8 * 1e-6);
    EXPECT_DOUBLE_EQ(nlp_fd_smallest_step(&bare, 0, 0.5), 0.5 * 1.110223024625157e-15);
    EXPECT_DOUBLE_EQ(nlp_fd_smallest_step(&bare, 0, 0.0), 1.110223024625157e-15);
    // Steps are relative to the parameter's own size, below 1 as above it.
    EXPECT_NEAR(nlp_fd_absolute_step(&bare, 0, 1e-7, 1e-6), 1e-13, 1e-13 * 1e-9);
    EXPECT_NEAR(nlp_fd_absolute_step(&bare, 0, -3e-12, 1e-6), 3e-18, 3e-18 * 1e-9);
    // A scale its curvature showed raises the step of a parameter that sits nearer 0.
    double kept = 1e-3;
    NlpProblem scaled{};
    scaled.fd_scale = &kept;
    EXPECT_NEAR(nlp_fd_absolute_step(&scaled, 0, -3e-12, 1e-6), 1e-9, 1e-9 * 1e-6);
    EXPECT_NEAR(nlp_fd_absolute_step(&scaled, 0, 5.0, 1e-6), 5e-6, 5e-6 * 1e-9);
    double s = 0;
    EXPECT_EQ(nlp_fd_guarded_add(&s, 1.7976931348623156e306), -1);
    EXPECT_EQ(s, kNumBig);
    s = -1;
    EXPECT_EQ(nlp_fd_guarded_add(&s, 1e300), 0);
    EXPECT_EQ(nlp_fd_accumulate_product(&s, 1e200, 1e200), -1);
}

// A step relative to a value next to 0 that rounding swallows is no derivative of 0: the
// component is taken again at longer steps until the objective changes. Behind a large
// constant, at 1e-9 and at 1e-300, the slope of (x - 1)^2 is -2 whichever rule differences
// it; at the optimum of a parameter of size 1, where f is flat to rounding over the usual
// step, the component stays next to 0.
TEST(FdGradient, AStepRoundingSwallowsIsTakenAgainLonger) {
    auto f = [](const double *x) { return 1e8 + (x[0] - 1.0) * (x[0] - 1.0) + (x[1] - 2.0) * (x[1] - 2.0); };
    for (double at : {1e-9, -1e-9, 1e-300})
        for (bool central : {false, true}) {
            FdProblem fp(2, f, {at, 2.0});
            fp.p.f = f(fp.x.data());
            ASSERT_EQ(central ? nlp_fd_gradient_central(&fp.p) : nlp_fd_gradient_forward(&fp.p), 0);
            EXPECT_NEAR(fp.g[0], -2.0, 1e-2) << at << " " << central;
            EXPECT_NEAR(fp.g[1], 0.0, 1e-2) << at << " " << central;
        }
}

TEST(FdGradient, BoundShiftMovesTheBaseAndComesBack) {
    FdProblem fp(2, sum_sq, {1, 2});
    fp.p.has_bounds = 1;
    fp.upper[0] = 1.0;
    ASSERT_EQ(nlp_fd_gradient_forward(&fp.p), 0);
    EXPECT_NEAR(fp.g[0], 2, 1e-5);
    EXPECT_LT(fp.points[0][0], 1.0);                     // shifted base below the bound
    for (const auto &pt : fp.points) EXPECT_LE(pt[0], 1.0);
    EXPECT_EQ(fp.points.back(), (std::vector<double>{1, 2}));   // evaluated again at x
    EXPECT_EQ(fp.x[0], 1.0);
    // Central rule: the upper test comes first even when the lower bound is then passed.
    FdProblem c(2, sum_sq, {1, 2});
    c.p.has_bounds = 1;
    c.upper[0] = 1.0;
    c.lower[0] = 1.0 - 1e-9;
    ASSERT_EQ(nlp_fd_gradient_central(&c.p), 0);
    EXPECT_LT(c.points[0][0], 1.0 - 1e-9);
}

TEST(FdGradient, OneSidedFallbackAndFailures) {
    FdProblem fp(2, sum_sq, {0, 2});
    fp.fails = [](const double *x) { return x[0] > 0; };
    ASSERT_EQ(nlp_fd_gradient_forward(&fp.p), 0);
    EXPECT_NEAR(fp.g[0], 0, 1e-5);   // backward quotient
    FdProblem both(2, sum_sq, {0, 2});
    both.fails = [](const double *x) { return x[0] != 0; };
    EXPECT_EQ(nlp_fd_gradient_forward(&both.p), -2);
    EXPECT_EQ(both.points.size(), 2u);   // no halving in a forward sweep
    EXPECT_EQ(both.x[0], 0.0);
    EXPECT_EQ(both.p.f, 4.0);
    // Central differences halve down to the smallest step, then give up.
    FdProblem c(2, sum_sq, {0, 2});
    c.fails = [](const double *x) { return x[0] != 0; };
    EXPECT_EQ(nlp_fd_gradient_central(&c.p), -2);
    EXPECT_GT(c.points.size(), 10u);
}

TEST(FdGradient, TheFailureValueIsNoValueForADifference) {
    // An objective that gives the failure value below x0 = 0 (a variance stepping below
    // its bound): at x0 = 0 both sweeps take the one-sided quotient of the side that has
    // a value; the gradient of (x0 - 1)^2 + x1^2 there is (-2, 4).
    auto f = [](const double *x) { return x[0] < 0 ? kNlpFailValue : (x[0] - 1) * (x[0] - 1) + x[1] * x[1]; };
    for (bool central : {false, true}) {
        FdProblem fp(2, f, {0, 2});
        ASSERT_EQ(central ? nlp_fd_gradient_central(&fp.p) : nlp_fd_gradient_forward(&fp.p), 0);
        EXPECT_NEAR(fp.g[0], -2.0, 1e-4) << central;
        EXPECT_NEAR(fp.g[1], 4.0, 1e-4) << central;
    }
    // The forward sweep meets it on its upper side and falls back to the lower one.
    auto g = [](const double *x) { return x[0] > 0 ? kNlpFailValue : (x[0] + 1) * (x[0] + 1); };
    FdProblem up(1, g, {0});
    ASSERT_EQ(nlp_fd_gradient_forward(&up.p), 0);
    EXPECT_NEAR(up.g[0], 2.0, 1e-4);   // backward quotient
}

TEST(FdGradient, FailedShiftedBaseIsAFailure) {
    // The base point moved away from the bound cannot be evaluated: no gradient can be
    // formed, so the routine must not report success with the previous gradient.
    FdProblem fp(2, sum_sq, {1, 2});
    fp.p.has_bounds = 1;
    fp.upper[0] = 1.0;
    fp.fails = [](const double *x) { return x[0] < 1.0; };
    fp.g = {123, 456};
    EXPECT_EQ(nlp_fd_gradient_forward(&fp.p), -2);
    EXPECT_EQ(fp.x[0], 1.0);
    EXPECT_EQ(fp.points.back(), (std::vector<double>{1, 2}));
    fp.fails = [](const double *x) { return x[0] < 1.0 || x[1] > 5; };
    fp.x[1] = 2;
}

TEST(FdGradient, TermsGiveJacobianProducts) {
    // r1 = x1 - 1, r2 = x1 x2 at (2, 3): J'r = (19, 12) for least squares, J'1 = (4, 2).
    auto r = [](const double *x, double *out) {
        out[0] = x[0] - 1;
        out[1] = x[0] * x[1];
    };
    FdProblem ls(2, nullptr, {2, 3});
    ls.with_terms(2, r);
    ls.p.least_squares = 1;
    ASSERT_EQ(nlp_fd_gradient_central(&ls.p), 0);
    EXPECT_NEAR(ls.g[0], 19, 1e-6);
    EXPECT_NEAR(ls.g[1], 12, 1e-6);
    EXPECT_EQ(ls.terms, (std::vector<double>{1, 6}));   // base terms restored
    FdProblem plain(2, nullptr, {2, 3});
    plain.with_terms(2, r);
    ASSERT_EQ(nlp_fd_gradient_forward(&plain.p), 0);
    EXPECT_NEAR(plain.g[0], 4, 1e-5);
    EXPECT_NEAR(plain.g[1], 2, 1e-5);
}

TEST(FdHessian, AllFourReproduceAQuadratic) {
    using Fn = int (*)(NlpProblem *);
    for (Fn fn : {&nlp_fd_hessian_values_forward, &nlp_fd_hessian_values_central,
                  &nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central}) {
        FdProblem fp(2, quad, {0.3, -0.7});
        fp.grad = quad_grad;
        ASSERT_EQ(fn(&fp.p), 0);
        EXPECT_NEAR(fp.h[0], 2, 1e-5);
        EXPECT_NEAR(fp.h[1], 3, 1e-5);
        EXPECT_NEAR(fp.h[2], 4, 1e-5);
        double g[2];
        quad_grad(fp.x.data(), g);
        EXPECT_NEAR(fp.g[0], g[0], 1e-5);   // forward sweep of the routines on values
        EXPECT_NEAR(fp.g[1], g[1], 1e-5);
        EXPECT_EQ(fp.x, (std::vector<double>{0.3, -0.7}));
        EXPECT_EQ(fp.p.hess_calls, 1);
        EXPECT_EQ(fp.p.phase, 4.0);
    }
}

TEST(FdHessian, NonQuadraticAgainstAnalytic) {
    // smooth: H = [[0.25 e^(x/2) sin y + 2y, 0.5 e^(x/2) cos y + 2x], [., -e^(x/2) sin y]].
    const double x = 0.7, y = 1.1, e = std::exp(0.5 * x);
    const double H[3] = {0.25 * e * std::sin(y) + 2 * y, 0.5 * e * std::cos(y) + 2 * x, -e * std::sin(y)};
    using Fn = int (*)(NlpProblem *);
    const Fn fns[5] = {&nlp_fd_hessian_values_forward, &nlp_fd_hessian_values_central,
                       &nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central,
                       &nlp_fd_hessian_differenced_gradients};
    const double tol[5] = {2e-4, 1e-6, 1e-6, 1e-8, 1e-6};
    for (int k = 0; k < 5; ++k) {
        FdProblem fp(2, smooth, {x, y});
        fp.grad = smooth_grad;
        // The last differences a gradient that is itself differenced.
        if (k == 4) fp.p.gradient_fn = &nlp_fd_gradient_central;
        ASSERT_EQ(fns[k](&fp.p), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(fp.h[i], H[i], tol[k]) << k << " " << i;
    }
}

// The same smooth function of x / c: its derivatives are those of smooth over c and c^2,
// and every routine finds them with the relative accuracy it has at c = 1, whatever the
// units (a (1 + |x|) step would be 70 units of a parameter of size 1e-7).
TEST(FdHessian, DerivativesAreTheSameInAnyUnits) {
    const double x = 0.7, y = 1.1, e = std::exp(0.5 * x);
    const double H[3] = {0.25 * e * std::sin(y) + 2 * y, 0.5 * e * std::cos(y) + 2 * x, -e * std::sin(y)};
    double G[2];
    const double at[2] = {x, y};
    smooth_grad(at, G);
    using Fn = int (*)(NlpProblem *);
    const Fn fns[5] = {&nlp_fd_hessian_values_forward, &nlp_fd_hessian_values_central,
                       &nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central,
                       &nlp_fd_hessian_differenced_gradients};
    const double tol[5] = {2e-4, 1e-6, 1e-6, 1e-8, 1e-6};
    for (double c : {1e-7, 1e-3, 1e4, 1e9}) {
        for (int k = 0; k < 5; ++k) {
            FdProblem fp(2, [c](const double *v) { const double u[2] = {v[0] / c, v[1] / c}; return smooth(u); },
                         {x * c, y * c});
            fp.grad = [c](const double *v, double *g) {
                const double u[2] = {v[0] / c, v[1] / c};
                smooth_grad(u, g);
                g[0] /= c;
                g[1] /= c;
            };
            if (k == 4) fp.p.gradient_fn = &nlp_fd_gradient_central;
            ASSERT_EQ(fns[k](&fp.p), 0) << c << " " << k;
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(fp.h[i] * c * c, H[i], tol[k]) << c << " " << k << " " << i;
        }
        FdProblem fg(2, [c](const double *v) { const double u[2] = {v[0] / c, v[1] / c}; return smooth(u); },
                     {x * c, y * c});
        ASSERT_EQ(nlp_fd_gradient_central(&fg.p), 0);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(fg.g[i] * c, G[i], 1e-8) << c << " " << i;
    }
}

// A convex, nonlinear function of (v - d) / c: at v = k c (the point k of its natural
// units from 0) its Hessian is that of conv at x0 over c^2. The gradient routines find it
// with their accuracy at x0 itself wherever the point sits (at 0, a hair off it, or a unit
// away) and in any units: the step follows the parameter's own scale, not |v|. The
// parameter that enters through a large constant (v + K, which rounding swallows small
// steps of) is found at its scale too.
double conv(const double *x) { return std::exp(0.5 * x[0]) + std::exp(-x[1]) + 0.3 * x[0] * x[1] + x[0] * x[0]; }
void conv_grad(const double *x, double *g) {
    g[0] = 0.5 * std::exp(0.5 * x[0]) + 0.3 * x[1] + 2 * x[0];
    g[1] = -std::exp(-x[1]) + 0.3 * x[0];
}

TEST(FdHessian, StepsFollowTheParametersOwnScaleWhereverTheySit) {
    const double x0[2] = {0.7, 1.1};
    const double H[3] = {0.25 * std::exp(0.35) + 2, 0.3, std::exp(-1.1)};
    using Fn = int (*)(NlpProblem *);
    const Fn fns[3] = {&nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central,
                       &nlp_fd_hessian_differenced_gradients};
    const double tol[3] = {1e-6, 1e-8, 1e-4};
    for (double c : {1e-7, 1e-3, 1.0, 1e4, 1e9})
        for (double k : {0.0, 1e-12, -1e-12, 1e-6, -1.0})
            for (double K : {0.0, 1e13}) {
                const double d[2] = {k * c - c * x0[0] + K, k * c - c * x0[1] + K};
                for (int f = 0; f < 3; ++f) {
                    char what[96];
                    std::snprintf(what, sizeof what, "c %g, %g from 0, K %g, routine %d", c, k, K, f);
                    // v + K keeps K's rounding, which must stay far below the steps.
                    if (K != 0.0 && c < 1e9) continue;
                    // A gradient that is itself differenced takes its own steps at |v| until
                    // the columns learn the scale: a point a trillionth of its scale from 0,
                    // in units that large, leaves it rounding alone there.
                    if (f == 2 && c > 1e4 && k != 0.0 && std::fabs(k) < 1e-9) continue;
                    auto arg = [c, d, K](const double *v, double *u) {
                        u[0] = ((v[0] + K) - d[0]) / c;
                        u[1] = ((v[1] + K) - d[1]) / c;
                    };
                    FdProblem fp(2, [arg](const double *v) { double u[2]; arg(v, u); return conv(u); }, {k * c, k * c});
                    fp.grad = [arg, c](const double *v, double *g) {
                        double u[2];
                        arg(v, u);
                        conv_grad(u, g);
                        g[0] /= c;
                        g[1] /= c;
                    };
                    std::vector<double> scale(2, 0.0);
                    fp.p.fd_scale = scale.data();
                    if (f == 2) fp.p.gradient_fn = &nlp_fd_gradient_central;
                    ASSERT_EQ(fns[f](&fp.p), 0) << what;
                    const double t = K == 0.0 ? tol[f] : 1e-4;
                    for (int i = 0; i < 3; ++i) EXPECT_NEAR(fp.h[i] * c * c, H[i], t * std::fabs(H[i])) << what << " " << i;
                }
            }
}

// At the largest doubles a step's trial point overflows: the step is still finite, and
// every routine, which halves a step that fails, ends (here with a failure code or a
// result) instead of halving an infinite step for ever.
TEST(FdHessian, EveryRoutineEndsAtTheLargestDouble) {
    for (double big : {kNumBig, -kNumBig, 0.9 * kNumBig}) {
        NlpProblem bare{};
        const double h = nlp_fd_absolute_step(&bare, 0, big, 6e-6);
        EXPECT_TRUE(std::isfinite(h) && h > 0) << big << " " << h;
        EXPECT_TRUE(std::isfinite(nlp_fd_absolute_step(&bare, 0, big, 1e-8))) << big;
    }
    using Fn = int (*)(NlpProblem *);
    const Fn fns[7] = {&nlp_fd_gradient_forward, &nlp_fd_gradient_central, &nlp_fd_hessian_values_forward,
                       &nlp_fd_hessian_values_central, &nlp_fd_hessian_gradients_forward,
                       &nlp_fd_hessian_gradients_central, &nlp_fd_hessian_differenced_gradients};
    for (int k = 0; k < 7; ++k) {
        FdProblem fp(2, quad, {1.0, kNumBig});
        fp.grad = [](const double *v, double *g) { g[0] = v[0]; g[1] = 0.0; };
        // The objective cannot be evaluated where a coordinate overflowed.
        fp.fails = [](const double *v) { return !std::isfinite(v[0]) || !std::isfinite(v[1]); };
        fp.f = [](const double *v) { return v[0] * v[0]; };
        if (k == 6) fp.p.gradient_fn = &nlp_fd_gradient_central;
        fns[k](&fp.p);
        EXPECT_LT(fp.points.size(), 1000u) << k;
        EXPECT_EQ(fp.x, (std::vector<double>{1.0, kNumBig})) << k;
    }
}

TEST(FdHessian, DiagonalStorageAndEvaluationCounts) {
    FdProblem fp(2, quad, {0.3, -0.7});
    fp.p.hess_storage = 2;
    fp.p.fd_code = 1;   // forward sweep: n more evaluations
    ASSERT_EQ(nlp_fd_hessian_values_forward(&fp.p), 0);
    EXPECT_NEAR(fp.h[0], 2, 1e-5);
    EXPECT_NEAR(fp.h[1], 4, 1e-5);
    EXPECT_EQ(fp.h[2], 0.0);
    EXPECT_EQ(fp.points.size(), 2u * 2 + 2);
    FdProblem c(2, quad, {0.3, -0.7});
    c.p.hess_storage = 2;
    c.p.fd_code = 3;    // FD without a value: central sweep, 2n more
    ASSERT_EQ(nlp_fd_hessian_values_central(&c.p), 0);
    EXPECT_EQ(c.points.size(), 4u * 2 + 4);
}

TEST(FdHessian, FailureAtTwiceTheStepRestartsWithHalfSteps) {
    FdProblem fp(2, quad, {0.3, -0.7});
    const double limit = 0.3 + 2e-4;
    fp.fails = [&](const double *x) { return x[0] > limit; };
    fp.p.fdigits = 6;   // eta_c = 1e-2: 2t passes the limit at first
    ASSERT_EQ(nlp_fd_hessian_values_central(&fp.p), 0);
    EXPECT_NEAR(fp.h[0], 2, 1e-4);
    EXPECT_NEAR(fp.h[1], 3, 1e-4);
}

// The result's Hessian beside a variance that ended just above 0, where nothing below 0 can
// be evaluated and its step (at the scale its curvature showed) reaches below: the variance
// takes its one-sided rule, and the others keep their steps. Halving both steps of each
// failed mixed difference took a mean's step to 1e-8, where its second difference is the
// objective's rounding and the standard errors came out several times too small. During
// the run the same holds for a variance whose step is many times its size (one started at
// 1e-9): its halved neighbours' curvature was rounding and the fit stopped short.
TEST(FdHessian, TheResultsHessianBesideAVarianceJustAboveZero) {
    // A mean, a variance v >= 0 and a residual variance, with the objective's size at 300.
    auto f = [](const double *x) {
        const double a = x[0] - 1.7, c = x[2] - 1.2;
        return 300.0 + 75.0 * a * a + 7.0 * x[1] + 5e3 * x[1] * x[1] + 2.0 * a * c + 30.0 * c * c + 4.0 * x[1] * c;
    };
    const double H[6] = {150.0, 0.0, 1e4, 2.0, 4.0, 60.0};
    struct Case {
        double v;
        bool result;
    };
    for (const Case &c : {Case{0.0, true}, Case{5e-9, true}, Case{1e-7, true}, Case{1e-9, false}, Case{1e-7, false}}) {
        const double v = c.v;
        FdProblem fp(3, f, {1.7, v, 1.2});
        fp.fails = [](const double *x) { return x[1] < 0.0; };
        std::vector<double> scale = {0.0, 1.0, 0.0};
        fp.p.fd_scale = scale.data();
        fp.p.fd_code = 2;
        if (c.result) fp.p.phase = kNlpPhaseFinal;
        fp.p.f = f(fp.p.x);
        ASSERT_EQ(nlp_fd_hessian_values_central(&fp.p), 0) << v << " " << c.result;
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(fp.h[k], H[k], 1e-3 * std::fmax(std::fabs(H[k]), 10.0)) << v << " " << c.result << " " << k;
        EXPECT_EQ(fp.p.x[1], v);
    }
}

// A scale grown at a far start, where the objective is 1e13 and its rounding hides a
// variance's curvature, must not stay once the objective has fallen to its optimum's size:
// the variance's steps would reach past 0, where nothing can be evaluated, and the halved
// steps that can be leave the second difference some percent off. f is a huge term in u
// (0 at the optimum) beside 50 (v - log v), whose Hessian is 50 / v^2.
TEST(FdHessian, AScaleGrownAtAFarStartComesBackNearTheOptimum) {
    auto f = [](const double *x) { return 1e13 * x[0] * x[0] + 50.0 * (x[1] - std::log(x[1])); };
    for (auto fn : {&nlp_fd_hessian_values_forward, &nlp_fd_hessian_values_central}) {
        std::vector<double> scale(2, 0.0);
        FdProblem far(2, f, {1.0, 1.0});
        far.fails = [](const double *x) { return !(x[1] > 0.0); };
        far.p.fd_scale = scale.data();
        far.p.f = f(far.p.x);
        ASSERT_EQ(fn(&far.p), 0);
        ASSERT_GT(scale[1], 1e3);   // grown for the rounding of 1e13
        for (double v : {0.5, 1.0, 2.0}) {
            std::vector<double> kept = scale;
            FdProblem near(2, f, {0.0, v});
            near.fails = far.fails;
            near.p.fd_scale = kept.data();
            near.p.fd_scale_f = far.p.fd_scale_f;
            near.p.f = f(near.p.x);
            ASSERT_EQ(fn(&near.p), 0) << v;
            EXPECT_NEAR(near.h[0], 2e13, 1e-6 * 2e13) << v;
            EXPECT_NEAR(near.h[1], 0.0, 1e-3) << v;
            EXPECT_NEAR(near.h[2], 50.0 / (v * v), 1e-5 * 50.0 / (v * v)) << v;
        }
    }
}

TEST(FdHessian, EveryEvaluationStaysWithinTheBounds) {
    // A parameter at a bound (a variance at 0, a bound away from 0, an upper bound) under
    // every difference rule, with steps long enough to be seen (fdigits 6): no evaluation
    // may leave the box, and the Hessian of the quadratic comes out exact. The values
    // rules once took their steps outside, the central one by its second step, both by
    // the longer step at the moved base; a failure value there gave a diagonal of 1e77/t^2.
    using Fn = int (*)(NlpProblem *);
    const Fn fns[4] = {&nlp_fd_hessian_values_forward, &nlp_fd_hessian_values_central,
                       &nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central};
    struct Case {
        double x0, lower, upper;
    };
    const Case cases[] = {{0.0, 0.0, kNumBig}, {2.5, 2.5, kNumBig}, {-3.0, -3.0, kNumBig}, {1.0, -kNumBig, 1.0},
                          {7.0, 0.0, 7.0}};
    for (int k = 0; k < 4; ++k)
        for (const Case &c : cases) {
            const double lo = c.lower, hi = c.upper;
            FdProblem fp(2, [&](const double *x) { return x[0] < lo || x[0] > hi ? kNlpFailValue : quad(x); },
                         {c.x0, -0.7});
            fp.grad = quad_grad;
            fp.p.has_bounds = 1;
            fp.lower[0] = lo;
            fp.upper[0] = hi;
            fp.p.fdigits = 6;
            ASSERT_EQ(fns[k](&fp.p), 0) << k << " at " << c.x0;
            for (const auto &pt : fp.points) {
                EXPECT_GE(pt[0], lo) << k << " at " << c.x0;
                EXPECT_LE(pt[0], hi) << k << " at " << c.x0;
            }
            EXPECT_NEAR(fp.h[0], 2, 1e-4) << k << " at " << c.x0;
            EXPECT_NEAR(fp.h[1], 3, 1e-4) << k << " at " << c.x0;
            EXPECT_NEAR(fp.h[2], 4, 1e-4) << k << " at " << c.x0;
            EXPECT_EQ(fp.x[0], c.x0);
        }
}

TEST(FdHessian, CentralOnGradientsIsTheHessianAtXNextToABound) {
    // x at a lower or an upper bound, or a step inside one: the one-sided columns are those
    // of x to the order of the central ones. A base moved inward by the step (1.7e-2 here)
    // gave every entry the Hessian of the moved point, 1e-2 off. Without a bound, where the
    // objective fails or gives its failure value below 0.7 (a variance below 0), the same.
    const double e = std::exp(0.35), y = 1.1;
    const double H[3] = {0.25 * e * std::sin(y) + 2 * y, 0.5 * e * std::cos(y) + 1.4, -e * std::sin(y)};
    struct Case {
        double lower, upper;
        int edge;   // 0 bounds, 1 a failed call below 0.7, 2 the failure value there
    };
    const Case cases[] = {{0.7, kNumBig, 0}, {-kNumBig, 0.7, 0}, {0.695, kNumBig, 0}, {0.7, 0.8, 0},
                          {0.7, kNumBig, 1}, {0.7, kNumBig, 2}};
    for (const Case &c : cases) {
        FdProblem fp(2, [&](const double *x) { return c.edge == 2 && x[0] < 0.7 ? kNlpFailValue : smooth(x); },
                     {0.7, y});
        fp.grad = smooth_grad;
        if (c.edge == 1) fp.fails = [](const double *x) { return x[0] < 0.7; };
        fp.p.has_bounds = c.edge == 0;
        if (c.edge == 0) fp.lower[0] = c.lower, fp.upper[0] = c.upper;
        fp.p.fdigits = 6;   // central steps 1e-2 (1 + |x|)
        ASSERT_EQ(nlp_fd_hessian_gradients_central(&fp.p), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(fp.h[i], H[i], 5e-4) << c.lower << " " << c.upper << " " << c.edge << " " << i;
        // Within bounds no step crosses them; without, the failed side is tried once.
        for (const auto &pt : fp.points) {
            if (c.edge != 0) continue;
            EXPECT_GE(pt[0], c.lower);
            EXPECT_LE(pt[0], c.upper);
        }
        EXPECT_EQ(fp.x[0], 0.7);
        double g[2];
        smooth_grad(fp.x.data(), g);
        EXPECT_EQ(fp.g[0], g[0]);   // the gradient of x, evaluated there last
    }
}

TEST(FdHessian, CentralOnGradientsReportsAMissingColumn) {
    FdProblem fp(2, quad, {0.3, -0.7});
    fp.grad = quad_grad;
    fp.fails = [](const double *x) { return x[1] != -0.7; };
    int r = nlp_fd_hessian_gradients_central(&fp.p);
    EXPECT_EQ(r, -3);
    EXPECT_EQ(fp.x, (std::vector<double>{0.3, -0.7}));
    FdProblem fw(2, quad, {0.3, -0.7});
    fw.grad = quad_grad;
    fw.fails = [](const double *x) { return x[1] != -0.7; };
    EXPECT_EQ(nlp_fd_hessian_gradients_forward(&fw.p), -3);
}

TEST(FdHessian, AColumnAtZeroHalvesBelowTheUnitsFloor) {
    // A covariance c at 0 between variances a = b = 1e-16 (a model in small units): the
    // objective is defined only while c^2 <= a b, so every step of c above 1e-16 fails, and
    // the unit's floor of 1.1e-15 lies above them all. f = 1e32 (a^2 + b^2 + c^2) / 2 has
    // the Hessian 1e32 I.
    auto f = [](const double *x) { return 0.5e32 * (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
    using Fn = int (*)(NlpProblem *);
    for (Fn fn : {&nlp_fd_hessian_gradients_forward, &nlp_fd_hessian_gradients_central}) {
        FdProblem fp(3, f, {1e-16, 1e-16, 0.0});
        fp.grad = [](const double *x, double *g) {
            for (int i = 0; i < 3; ++i) g[i] = 1e32 * x[i];
        };
        fp.fails = [](const double *x) { return x[2] * x[2] > x[0] * x[1]; };
        ASSERT_EQ(fn(&fp.p), 0);
        const double H[6] = {1e32, 0, 1e32, 0, 0, 1e32};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(fp.h[i] / 1e32, H[i] / 1e32, 1e-6) << i;
        EXPECT_EQ(fp.x, (std::vector<double>{1e-16, 1e-16, 0.0}));
    }
}

TEST(FdHessian, AColumnTakenStandsWhereALongerStepCannotBeEvaluated) {
    // A covariance c of 9e-17 beside the edge of c^2 <= a b with a = b = 1e-16: its first
    // column, at its own scale, shows no curvature (f is linear in c), and the rules take it
    // again at the unit's step. No step from 1e-15 up is inside, and the halvings stop at
    // the floor of that scale: the column at hand stands, where the matrix used to fail.
    auto f = [](const double *x) { return 0.5e32 * (x[0] * x[0] + x[1] * x[1]) + 1e16 * x[2]; };
    FdProblem fp(3, f, {1e-16, 1e-16, 9e-17});
    fp.grad = [](const double *x, double *g) {
        g[0] = 1e32 * x[0];
        g[1] = 1e32 * x[1];
        g[2] = 1e16;
    };
    fp.fails = [](const double *x) { return x[2] * x[2] > x[0] * x[1]; };
    std::vector<double> scale(3, 0.0);
    fp.p.fd_scale = scale.data();
    ASSERT_EQ(nlp_fd_hessian_gradients_central(&fp.p), 0);
    const double H[6] = {1e32, 0, 1e32, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(fp.h[i] / 1e32, H[i] / 1e32, 1e-6) << i;
    EXPECT_EQ(fp.x, (std::vector<double>{1e-16, 1e-16, 9e-17}));
    // The scale kept for c is the one its column was taken at, not the unit's.
    EXPECT_LT(scale[2], 1e-10);
}

TEST(FdJacobian, ConstraintsForward) {
    FdProblem fp(2, sum_sq, {2, 3});
    fp.with_constraints(2, [](const double *x, double *c) {
        c[0] = x[0] * x[0];
        c[1] = x[0] * x[1] - 1;
    });
    ASSERT_EQ(nlp_fd_constraint_jacobian_forward(&fp.p), 0);
    EXPECT_NEAR(fp.jac[0], 4, 1e-6);
    EXPECT_NEAR(fp.jac[1], 0, 1e-6);
    EXPECT_NEAR(fp.jac[2], 3, 1e-6);
    EXPECT_NEAR(fp.jac[3], 2, 1e-6);
    EXPECT_EQ(fp.nlc, (std::vector<double>{4, 5}));
    EXPECT_EQ(fp.p.nlc_jac_calls, 1);
    fp.fails = [](const double *x) { return x[1] != 3; };
    EXPECT_EQ(nlp_fd_constraint_jacobian_forward(&fp.p), -2);
}

class FdHessianHost : public NlpHostTest {};

int fd_signalled() { return SIGTERM; }

// A signal asks a job's run to stop: every differencing routine ends at its next column
// with the stop code, x as it was, instead of differencing every parameter (each with up
// to some fifty halvings) first. A search nested in an objective (a job that prints
// nothing) goes on, so that the evaluation it serves stays whole.
TEST_F(FdHessianHost, EveryRoutineLooksAtTheStopFlag) {
    void *const flag = host_service_get(host_interrupted_g, host_interrupted_s);
    HOST_REGISTER(host_interrupted, fd_signalled);
    using Fn = int (*)(NlpProblem *);
    const Fn fns[7] = {&nlp_fd_gradient_forward, &nlp_fd_gradient_central, &nlp_fd_hessian_values_forward,
                       &nlp_fd_hessian_values_central, &nlp_fd_hessian_gradients_forward,
                       &nlp_fd_hessian_gradients_central, &nlp_fd_hessian_differenced_gradients};
    for (int nested = 0; nested < 2; ++nested)
        for (int k = 0; k < 7; ++k) {
            NlpJob job{};
            job.noprint = nested;
            FdProblem fp(2, smooth, {0.7, 1.1});
            fp.grad = smooth_grad;
            fp.p.job = &job;
            if (k == 6) fp.p.gradient_fn = &nlp_fd_gradient_central;
            const int r = fns[k](&fp.p);
            if (nested) EXPECT_EQ(r, 0) << k;
            else EXPECT_EQ(r, int(kFdStopped)) << k;
            EXPECT_EQ(fp.x, (std::vector<double>{0.7, 1.1})) << k;
        }
    host_service_set(host_interrupted_g, host_interrupted_s, flag);
}

TEST_F(FdHessianHost, ScratchFromTheHostWhenTheRecordHasNone) {
    FdProblem fp(2, quad, {0.3, -0.7});
    fp.grad = quad_grad;
    fp.p.fd_work = nullptr;
    ASSERT_EQ(nlp_fd_hessian_gradients_forward(&fp.p), 0);
    EXPECT_NEAR(fp.h[1], 3, 1e-6);
}

}  // namespace

namespace {

// The least-squares Jacobian goes to the row stream: a WORK utility stream of the host.
class FdLeastSquares : public NlpStreamTest {};

TEST_F(FdLeastSquares, LeastSquaresJacobianGradientAndCrossproduct) {
    auto r = [](const double *x, double *out) {
        out[0] = x[0] - 1;
        out[1] = x[0] * x[1];
    };
    for (int storage : {0, 2}) {
        FdProblem fp(2, nullptr, {2, 3});
        fp.with_terms(2, r);
        fp.p.least_squares = 1;
        fp.p.hess_storage = storage;
        fp.p.row_stream = stream;
        ASSERT_EQ(nlp_fd_jacobian_forward(&fp.p), 0);
        EXPECT_NEAR(fp.g[0], 19, 1e-5);
        EXPECT_NEAR(fp.g[1], 12, 1e-5);
        if (storage == 2) {
            EXPECT_NEAR(fp.h[0], 10, 1e-5);
            EXPECT_NEAR(fp.h[1], 4, 1e-5);
        } else {
            EXPECT_NEAR(fp.h[0], 10, 1e-5);
            EXPECT_NEAR(fp.h[1], 6, 1e-5);
            EXPECT_NEAR(fp.h[2], 4, 1e-5);
        }
        // Column i of J is record i of the stream: J = [1 0; 3 2] by terms.
        std::vector<double> J(4, -1.0);
        nlp_rows_read_all(&fp.p, J.data());
        EXPECT_NEAR(J[0], 1, 1e-6);
        EXPECT_EQ(J[1], 0.0);
        EXPECT_NEAR(J[2], 3, 1e-6);
        EXPECT_NEAR(J[3], 2, 1e-6);
        // The zero entry is not written: the kind word, record 0 with two (index, value)
        // pairs and its end mark, record 1 with one pair and its end mark fill the stream.
        int32_t beyond;
        ASSERT_EQ(host_util_seek(stream, 4 + (2 * 12 + 4) + (12 + 4)), 0);
        EXPECT_NE(host_util_read(stream, &beyond, 4), 0);
        EXPECT_EQ(fp.terms, (std::vector<double>{1, 6}));
        EXPECT_EQ(fp.x, (std::vector<double>{2, 3}));
    }
}

TEST_F(FdLeastSquares, HalvingAndFailure) {
    auto r = [](const double *x, double *out) {
        out[0] = x[0] - 1;
        out[1] = x[0] * x[1];
    };
    FdProblem fp(2, nullptr, {2, 3});
    fp.with_terms(2, r);
    fp.p.least_squares = 1;
    fp.p.row_stream = stream;
    fp.fails = [](const double *x) { return x[0] > 2.0000001; };
    fp.p.fdigits = 4;   // eta 1e-2: halved until the trial stays below the limit
    ASSERT_EQ(nlp_fd_jacobian_forward(&fp.p), 0);
    EXPECT_GT(fp.points.size(), 10u);   // the failed trials with halved steps
    EXPECT_NEAR(fp.g[0], 19, 1e-4);
    fp.fails = [](const double *x) { return x[0] != 2; };
    EXPECT_EQ(nlp_fd_jacobian_forward(&fp.p), -2);
}

TEST_F(FdLeastSquares, ShiftedBaseLeavesTheTermsOfX) {
    FdProblem fp(2, nullptr, {2, 3});
    fp.with_terms(2, [](const double *x, double *out) {
        out[0] = x[0] - 1;
        out[1] = x[0] * x[1];
    });
    fp.p.least_squares = 1;
    fp.p.row_stream = stream;
    fp.p.has_bounds = 1;
    fp.upper[1] = 3;
    ASSERT_EQ(nlp_fd_jacobian_forward(&fp.p), 0);
    EXPECT_NEAR(fp.g[1], 12, 1e-5);
    EXPECT_EQ(fp.terms, (std::vector<double>{1, 6}));
    EXPECT_EQ(fp.x, (std::vector<double>{2, 3}));
}

}  // namespace
