// Trapezoidal integration on the three grids against closed forms: the normal, exponential
// and Beta(2, 2) densities integrate to 1.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

namespace {

struct Calls {
    int n = 0;
    int fail_at = -1;      // call number that reports failure
    int missing_at = -1;   // call number that returns the missing value
};

int normal_density(double x, void *data, double *v) {
    auto *c = static_cast<Calls *>(data);
    int k = c->n++;
    if (k == c->fail_at)
        return 1;
    *v = k == c->missing_at ? num_missing : kNumInvSqrt2Pi * std::exp(-x * x / 2);
    return 0;
}

int zero_fn(double, void *, double *v) {
    *v = 0;
    return 0;
}

int exp_density(double x, void *, double *v) {  // e^-x on [0, inf)
    *v = std::exp(-x);
    return 0;
}

int beta22(double x, void *, double *v) {  // 6 x (1 - x) on [0, 1]
    *v = 6 * x * (1 - x);
    return 0;
}

IntegralRequest normal_request(Calls *c) {
    IntegralRequest r{};
    r.mode = kIntegralWholeLine;
    r.start = 0;
    r.step = 1;
    r.tol = 1e-4;
    r.test_kind = 0;
    r.max_levels = 10;
    r.data = c;
    r.integrand = normal_density;
    return r;
}

TEST(Trapezoid, NormalDensityOnTheWholeLine) {
    Calls c;
    IntegralRequest r = normal_request(&c);
    double v = 0;
    ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
    // With unit steps the first sweeps stop at node 7, where phi(5) + phi(6) + phi(7)
    // (about 1.5e-6) first falls below tol/3 times the running sum (about 0.30 / 3e4);
    // one halving already agrees, and each node counter grows by twice the sweep's count.
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.nodes_up, 21);
    EXPECT_EQ(r.nodes_down, 21);
    EXPECT_NEAR(v, 1.0, 1e-14);
    // Before refinement both sweeps stopped at their seventh node.
    Calls c2;
    IntegralRequest p = normal_request(&c2);
    p.nodes_up = p.nodes_down = 10000;
    p.tol_third = p.tol / 3;
    p.step_half = p.step;
    ASSERT_EQ(num_trapezoid_pass(1, &p), 0);
    EXPECT_EQ(p.nodes_up, 7);
    EXPECT_EQ(p.nodes_down, 7);
}

// The normal density's request for another integrand, judged between halvings by the
// relative test with room for twenty of them.
IntegralRequest whole_line_from_unit_steps(IntegrandFn integrand) {
    IntegralRequest r = normal_request(nullptr);
    r.test_kind = 1;
    r.max_levels = 20;
    r.integrand = integrand;
    return r;
}

// N(0.25, 0.2^2) from nodes at the integers: its mass a quarter step off them, the
// midpoints at the halves sum to the nodes' 0.915 exactly, and the first halving agrees
// with an estimate 0.085 short. Confirmed, the agreement waits for the next halving's: the
// grids of step 1/4 and 1/8 resolve the density and agree, and the estimate is exact.
int quarter_off_density(double x, void *, double *v) {
    const double z = (x - 0.25) / 0.2;
    *v = kNumInvSqrt2Pi / 0.2 * std::exp(-z * z / 2);
    return 0;
}

TEST(Trapezoid, AChanceAgreementWaitsForTheNextHalvingWhenConfirmed) {
    for (int confirm : {0, 1}) {
        SCOPED_TRACE(confirm);
        IntegralRequest r = whole_line_from_unit_steps(quarter_off_density);
        r.confirm = confirm;
        double v = 0;
        ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
        if (confirm) EXPECT_NEAR(v, 1.0, 1e-12);
        else EXPECT_NEAR(v, 0.915008411926956, 1e-12);
    }
}

// N(0, 3^2) on unit steps: the sweeps cut at tol/3 of the sum leave tails of 1.5e-7 that
// no halving recovers; with tail_tol 1e-8 they go on until what they leave is 4e-12.
int wide_density(double x, void *, double *v) {
    *v = kNumInvSqrt2Pi / 3 * std::exp(-x * x / 18);
    return 0;
}

TEST(Trapezoid, TailTolSetsWhereTheSweepsStop) {
    for (double tail : {0.0, 1e-8}) {
        SCOPED_TRACE(tail);
        IntegralRequest r = whole_line_from_unit_steps(wide_density);
        r.tail_tol = tail;
        double v = 0;
        ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
        // Unit steps resolve the density to 1e-30: what is missing is the tails'.
        if (tail == 0.0) EXPECT_NEAR(v, 1.0 - 1.47e-7, 1e-9);
        else EXPECT_NEAR(v, 1.0, 1e-11);
    }
}

TEST(Trapezoid, FailuresLeaveTheResultUntouched) {
    double v = 42;
    IntegralRequest r{};
    r.mode = kIntegralWholeLine;
    r.step = 1;
    r.tol = 1e-6;
    r.max_levels = 10;
    r.integrand = zero_fn;
    EXPECT_EQ(num_integrate_trapezoid(&r, &v), 1);  // starting value too small
    for (int at : {0, 3, 20}) {
        Calls c;
        c.fail_at = at;
        IntegralRequest q = normal_request(&c);
        EXPECT_EQ(num_integrate_trapezoid(&q, &v), 1) << at;
    }
    Calls c0;
    IntegralRequest q0 = normal_request(&c0);
    q0.max_levels = 0;
    EXPECT_EQ(num_integrate_trapezoid(&q0, &v), 1);
    EXPECT_EQ(v, 42);
}

TEST(Trapezoid, MissingIntegrandValueFailsInsteadOfEnteringTheSum) {
    for (int at : {0, 2, 12}) {
        Calls c;
        c.missing_at = at;
        IntegralRequest r = normal_request(&c);
        double v = 42;
        EXPECT_EQ(num_integrate_trapezoid(&r, &v), 1) << at;
        EXPECT_EQ(v, 42);
    }
}

TEST(Trapezoid, HalfLineAndIntervalModes) {
    IntegralRequest r{};
    r.mode = kIntegralHalfLine;
    r.lower = 0;
    r.start = -1;  // at or below a: starts at t = step
    r.step = 0.5;
    r.tol = 1e-10;
    r.max_levels = 20;
    r.integrand = exp_density;
    double v;
    ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
    EXPECT_EQ(r.start, 0.5);
    EXPECT_NEAR(v, 1.0, 1e-9);

    IntegralRequest b{};
    b.mode = kIntegralInterval;
    b.lower = 0;
    b.upper = 1;
    b.start = 2;  // outside [a, b]: the midpoint
    b.step = 0.5;
    b.tol = 1e-10;
    b.max_levels = 20;
    b.integrand = beta22;
    ASSERT_EQ(num_integrate_trapezoid(&b, &v), 0);
    EXPECT_EQ(b.start, 1.0);
    EXPECT_NEAR(v, 1.0, 1e-9);
}

// The standard normal density times 10^-400, returned as a mantissa and a base-10
// exponent that varies from node to node.
struct Scaled {
    IntegralRequest *req;
    int jump_at = -1;  // node at which the exponent jumps by `jump`
    int jump = 0;
    int n = 0;
};
int scaled_normal(double x, void *data, double *v) {
    auto *s = static_cast<Scaled *>(data);
    double l = std::log10(kNumInvSqrt2Pi) - x * x / 2 / std::log(10.0) - 400;
    int e = (int)std::floor(l);
    if (s->n++ == s->jump_at)
        e += s->jump;
    *v = std::pow(10.0, l - e);
    s->req->term_exp = e;
    return 0;
}

TEST(Trapezoid, LogScaledValuesKeepACommonExponent) {
    IntegralRequest r{};
    Scaled sc{&r};
    r.mode = kIntegralWholeLine;
    r.step = 1;
    r.tol = 1e-8;
    r.max_levels = 10;
    r.log_scaled = 1;
    r.base = 10;
    r.data = &sc;
    r.integrand = scaled_normal;
    double v;
    ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
    EXPECT_NEAR(std::log10(v) + r.scale_exp, -400.0, 1e-12);

    // An exponent 320 below the common one cannot be reached by rescaling: failure.
    IntegralRequest f{};
    Scaled down{&f, 3, -320};
    f = r;
    f.data = &down;
    EXPECT_EQ(num_integrate_trapezoid(&f, &v), 1);
}

}  // namespace
