// The bracketing secant root search against closed forms: the logistic quantile on the
// whole line, the exponential upper tail in log x, and the starts it must refuse.
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

namespace {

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
        s.scale = kRootOnProbability;
        s.step_mode = kRootStepLinear;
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
    s.scale = kRootOnLogQ;
    s.step_mode = kRootStepLog;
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
