// The limit search on stored profile points against intervals known independently:
// the Wald interval of a normal mean, the closed form for a normal mean with unknown
// variance, and likelihood-ratio intervals of exponential, Poisson and binomial
// parameters found here by plain bisection on the likelihood.
#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "nlp/profile/nlp_profile.h"

namespace {

using Profile = std::function<double(double)>;

struct Counted {
    Profile f;
    int calls = 0;
    int fail_code = 0;   // nonzero: every re-optimisation fails with it
};

int eval(void *ctx, double v, double, double, double *f) {
    auto *c = static_cast<Counted *>(ctx);
    ++c->calls;
    if (c->fail_code != 0) return c->fail_code;
    *f = c->f(v);
    return 0;
}

// Chi-square quantiles with 1 degree of freedom (squared normal quantiles).
constexpr double kChi95 = 3.841458820694124;

// Walks one side as the driver does: stored points at the planned starting values of
// the default levels, then the limit of one level through the search.
double side_limit(const Profile &prof, int lower, double xhat, double se, double lo, double hi,
                  double alpha, int *rc) {
    double room[4];
    PclOptions d{};
    d.defaults = 1;
    d.alpha = room;
    pcl_normalise_options(&d, nullptr, 1);
    std::vector<double> lv(d.n_alpha + kPclExtraLevels);
    std::vector<int> fl(lv.size());
    PclLevels l{lv.data(), fl.data(), 0, 0, 0};
    pcl_level_list(&d, &l);
    const int m = l.n_levels;
    std::vector<double> s(2 * m), F(2 * m);
    pcl_start_values(l, lower, xhat, se, lo, hi, NAN, s.data());
    // The walk's extension past the last planned value, in steps growing to twice its
    // mean spacing (the last planned value can lie on the threshold itself).
    const double e = (s[m - 1] - xhat) / m;
    for (int j = 0; j < m; ++j) s[m + j] = s[m + j - 1] + e * (1.0 + (j + 1.0) / m);
    for (int j = 0; j < 2 * m; ++j) F[j] = prof(s[j]);
    double target = 0.0;
    EXPECT_EQ(pcl_threshold(prof(xhat), 1.0, alpha, &target), 0);
    Counted c{prof};
    double lim = NAN, fl_ = NAN;
    *rc = pcl_side_limit(eval, &c, lower, target, xhat, prof(xhat), s.data(), F.data(),
                         2 * m, &lim, &fl_);
    if (*rc == 0) {
        EXPECT_NEAR(fl_, target, 1e-4 * std::fabs(target) + 1e-12);
    }
    return lim;
}

// How far a limit may lie from the crossing when the search stops at the relative
// objective tolerance 1e-4: that band of the objective over the profile's slope.
double limit_tol(const Profile &prof, double lim, double target) {
    const double h = 1e-6 * (std::fabs(lim) + 1.0);
    const double slope = std::fabs(prof(lim + h) - prof(lim - h)) / (2.0 * h);
    return 2e-4 * std::fabs(target) / slope;
}

// Independent reference: bisection for prof(x) = target between the estimate and far.
double bisect(const Profile &prof, double target, double in, double out) {
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (in + out);
        (prof(mid) < target ? in : out) = mid;
    }
    return 0.5 * (in + out);
}

const double kInf = 1.7976931348623157e308;

TEST(PclLimitSearch, NormalMeanKnownSigmaGivesTheWaldLimits) {
    const double ybar = 3.2, sigma = 1.5, n = 20.0, rss = 27.0;
    const double se = sigma / std::sqrt(n);
    const Profile prof = [&](double mu) { return (rss + n * (mu - ybar) * (mu - ybar)) / (sigma * sigma); };
    // Published normal quantiles z(1 - alpha / 2).
    const double table[][2] = {{0.5, 0.6744897501960817}, {0.1, 1.6448536269514722},
                               {0.05, 1.959963984540054}, {0.01, 2.5758293035489004}};
    for (const auto &row : table) {
        const double alpha = row[0], z = row[1];
        int rc = -9;
        const double lo = side_limit(prof, 1, ybar, se, -kInf, kInf, alpha, &rc);
        ASSERT_EQ(rc, 0);
        const double hi = side_limit(prof, 0, ybar, se, -kInf, kInf, alpha, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_NEAR(hi - ybar, ybar - lo, 1e-6);
        const double target = prof(ybar) + z * z;
        EXPECT_NEAR(hi, ybar + z * se, limit_tol(prof, hi, target)) << alpha;
        EXPECT_NEAR(lo, ybar - z * se, limit_tol(prof, lo, target)) << alpha;
    }
}

TEST(PclLimitSearch, NormalMeanAndVarianceMatchTheClosedForm) {
    // -2 log L profiled over sigma: n log(RSS(mu) / n) + n, RSS(mu) = RSS + n (mu - ybar)^2.
    const double ybar = -0.7, n = 12.0, rss = 8.4;
    const Profile prof = [&](double mu) { return n * std::log((rss + n * (mu - ybar) * (mu - ybar)) / n) + n; };
    const double half = std::sqrt(rss / n * (std::exp(kChi95 / n) - 1.0));
    int rc = -9;
    const double se = std::sqrt(rss / n / n);
    const double lo = side_limit(prof, 1, ybar, se, -kInf, kInf, 0.05, &rc);
    ASSERT_EQ(rc, 0);
    const double hi = side_limit(prof, 0, ybar, se, -kInf, kInf, 0.05, &rc);
    ASSERT_EQ(rc, 0);
    const double target = prof(ybar) + kChi95;
    EXPECT_NEAR(ybar - lo, half, limit_tol(prof, lo, target));
    EXPECT_NEAR(hi - ybar, half, limit_tol(prof, hi, target));
    EXPECT_GT(half, 1.96 * se);   // wider than Wald: the variance is estimated
}

TEST(PclLimitSearch, LikelihoodRatioIntervalsAgainstBisection) {
    struct Case {
        const char *name;
        Profile prof;
        double xhat, se, lo, hi;
    };
    const double n = 15.0, S = 42.0, x = 7.0;
    const Case cases[] = {
        // Exponential rate, n observations summing to S: -2 log L = 2 (lambda S - n log lambda).
        {"exponential", [&](double l) { return 2.0 * (l * S - n * std::log(l)); }, n / S,
         std::sqrt(n) / S, 0.0, kInf},
        // Poisson mean, n counts summing to S.
        {"poisson", [&](double l) { return 2.0 * (n * l - S * std::log(l)); }, S / n,
         std::sqrt(S) / n, 0.0, kInf},
        // Binomial proportion, x successes in n trials.
        {"binomial", [&](double p) { return -2.0 * (x * std::log(p) + (n - x) * std::log1p(-p)); },
         x / n, std::sqrt(x / n * (1.0 - x / n) / n), 0.0, 1.0},
    };
    for (const Case &c : cases) {
        const double target = c.prof(c.xhat) + kChi95;
        int rc = -9;
        const double lo = side_limit(c.prof, 1, c.xhat, c.se, c.lo, c.hi, 0.05, &rc);
        ASSERT_EQ(rc, 0) << c.name;
        const double hi = side_limit(c.prof, 0, c.xhat, c.se, c.lo, c.hi, 0.05, &rc);
        ASSERT_EQ(rc, 0) << c.name;
        const double ref_lo = bisect(c.prof, target, c.xhat, c.lo + 1e-12);
        const double ref_hi = bisect(c.prof, target, c.xhat, std::fmin(c.hi - 1e-12, c.xhat + 50 * c.se));
        EXPECT_NEAR(lo, ref_lo, limit_tol(c.prof, lo, target)) << c.name;
        EXPECT_NEAR(hi, ref_hi, limit_tol(c.prof, hi, target)) << c.name;
        EXPECT_LT(lo, c.xhat - c.se);   // asymmetric but on the right sides
        EXPECT_GT(hi, c.xhat + c.se);
    }
}

TEST(PclLimitSearch, FaultsEndTheSearchPlainly) {
    const Profile flat_jump = [](double v) { return v > 1.0 ? 10.0 : 0.0; };
    double lim = NAN, fv = NAN;
    // A profile that jumps over the target never meets it: the regula falsi is bounded.
    Counted jump{[](double) { return 10.0; }};
    EXPECT_EQ(pcl_secant_limit(eval, &jump, 0, 5.0, 0.0, 0.0, 2.0, 10.0, &lim, &fv), 1);
    EXPECT_LE(jump.calls, 200);
    // Bracket in the wrong order for the side: reported, no re-optimisation.
    Counted any{flat_jump};
    EXPECT_EQ(pcl_secant_limit(eval, &any, 1, 5.0, 0.0, 0.0, 2.0, 10.0, &lim, &fv), 2);
    EXPECT_EQ(any.calls, 0);
    // A failed re-optimisation is passed on, never taken for a limit.
    Counted fails{flat_jump, 0, -3};
    EXPECT_EQ(pcl_secant_limit(eval, &fails, 0, 5.0, 0.0, 0.0, 2.0, 10.0, &lim, &fv), -3);
    EXPECT_TRUE(std::isnan(lim));
    // No stored point (every walk level failed) or none reaching the target: no bracket.
    EXPECT_EQ(pcl_side_limit(eval, &any, 0, 5.0, 0.0, 0.0, nullptr, nullptr, 0, &lim, &fv), 3);
    const double v[2] = {0.5, 0.9}, F[2] = {0.0, 0.0};
    EXPECT_EQ(pcl_side_limit(eval, &any, 0, 5.0, 0.0, 0.0, v, F, 2, &lim, &fv), 3);
    // A secant step that would overflow takes the midpoint instead.
    Counted mid{[](double) { return 1.0; }};
    EXPECT_EQ(pcl_secant_limit(eval, &mid, 0, 1.0, 0.0, 1.0 - 1e300, 1e300, 1e300, &lim, &fv), 0);
    EXPECT_EQ(lim, 5e299);
}

}  // namespace
