// Trapezoidal integration on the three grids and the bracketing secant root search,
// against closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/fp.h"
#include "numeric/root_search.h"
#include "numeric/special.h"
#include "numeric/trapezoid.h"

namespace {

struct Calls {
    int n = 0;
    int fail_at = -1;      // call number that reports failure
    int missing_at = -1;   // call number that returns the missing value
    IntegralRequest *req = nullptr;
    int exp_drop = 0;      // log-scaled test: exponent written on the second call
};

int normal_density(double x, void *data, double *v) {
    auto *c = static_cast<Calls *>(data);
    int k = c->n++;
    if (k == c->fail_at)
        return 1;
    *v = k == c->missing_at ? num_missing : 0.3989422804014327 * std::exp(-x * x / 2);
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
    r.mode = 1;
    r.start = 0;
    r.step = 1;
    r.tol = 1e-4;
    r.test_kind = 0;
    r.max_levels = 10;
    r.data = c;
    r.integrand = normal_density;
    c->req = &r;
    return r;
}

TEST(Trapezoid, NormalDensityOnTheWholeLine) {
    Calls c;
    IntegralRequest r = normal_request(&c);
    double v = 0;
    ASSERT_EQ(num_integrate_trapezoid(&r, &v), 0);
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

TEST(Trapezoid, FailuresLeaveTheResultUntouched) {
    double v = 42;
    IntegralRequest r{};
    r.mode = 1;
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
    r.mode = 2;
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
    b.mode = 3;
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
    double l = std::log10(0.3989422804014327) - x * x / 2 / std::log(10.0) - 400;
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
    r.mode = 1;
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

// Logistic distribution function: a closed form to invert.
struct Logistic {
    double value;
    double mu;
};
int logistic_eval(RootSearch *s) {
    auto *o = static_cast<Logistic *>(s->owner);
    o->value = 1 / (1 + std::exp(-(s->trial_x - o->mu)));
    return 0;
}
int logistic_start(RootSearch *s) {
    s->start_x = 1;
    s->up_factor = 2;
    s->down_factor = 0.5;
    return 0;
}

TEST(RootSearch, FindsTheQuantileOnTheWholeLine) {
    for (double p : {1e-9, 0.2, 0.5, 0.9, 1 - 1e-7}) {
        Logistic o{p, 3.0};
        RootSearch s{};
        s.scale = 0;
        s.step_mode = 1;
        s.tolerance = 1e-12;
        s.x_tolerance = 1e-13;
        s.value = &o.value;
        s.owner = &o;
        s.start = logistic_start;
        s.evaluate = logistic_eval;
        s.min_x = -1e300;
        ASSERT_EQ(num_root_search(&s), 0) << p;
        EXPECT_NEAR(s.trial_x, 3.0 + std::log(p / (1 - p)), 1e-6 * std::fmax(1, std::fabs(s.trial_x))) << p;
    }
}

// Exponential upper tail log Q = -x, searched in log x.
int exp_logq_eval(RootSearch *s) {
    *static_cast<double *>(s->owner) = -s->trial_x;
    return 0;
}

TEST(RootSearch, LogStepsOnAnUpperTailAndInvalidStarts) {
    double v = std::log(1e-30);
    RootSearch s{};
    s.scale = 2;
    s.step_mode = 2;
    s.x_tolerance = 1e-13;
    s.value = &v;
    s.owner = &v;
    s.start = [](RootSearch *r) {
        r->start_x = 1;
        r->up_factor = 1.5;
        r->down_factor = 0.7;
        return 0;
    };
    s.evaluate = exp_logq_eval;
    ASSERT_EQ(num_root_search(&s), 0);
    EXPECT_NEAR(s.trial_x, 30 * std::log(10.0), 1e-6);

    double miss = num_missing;
    RootSearch m = s;
    m.value = &miss;
    EXPECT_EQ(num_root_search(&m), 1);
    EXPECT_EQ(m.status, kRootSearchInvalidStart);

    v = std::log(0.5);
    RootSearch low = s;
    low.min_x = 2;
    EXPECT_EQ(num_root_search(&low), 1);
    EXPECT_EQ(low.status, kRootSearchInvalidStart);

    v = std::log(0.5);
    RootSearch never = s;
    never.evaluate = [](RootSearch *r) {
        *r->value = -1e-3;  // never crosses
        return 0;
    };
    EXPECT_EQ(num_root_search(&never), 1);
    EXPECT_EQ(never.status, 1);
}

}  // namespace
