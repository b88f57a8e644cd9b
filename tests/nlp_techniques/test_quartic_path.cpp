// The quartic path minimiser against brute force: on a table of residual paths the
// candidates are local minimisers of phi(t) = |p + t v + t^2 w|^2 / 2 found on a fine
// grid, chosen by the side of t0, clipped to the interval, with phi at the returned steps.
#include <cmath>
#include <vector>

#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

struct Path {
    std::vector<double> p, v, w;
    double t0, lo, hi;
};

double phi(const Path &c, double t) {
    double s = 0.0;
    for (size_t i = 0; i < c.p.size(); ++i) {
        double r = (c.w[i] * t + c.v[i]) * t + c.p[i];
        s += r * r;
    }
    return 0.5 * s;
}

// Local minimisers of phi on [-50, 50]: grid points below both neighbours, refined by
// golden sections within one grid step.
std::vector<double> brute_force_minima(const Path &c) {
    const double h = 1e-3;
    std::vector<double> out;
    for (double t = -50.0 + h; t < 50.0 - h; t += h) {
        if (!(phi(c, t) < phi(c, t - h) && phi(c, t) <= phi(c, t + h))) continue;
        double a = t - h, b = t + h;
        for (int k = 0; k < 100; ++k) {
            double x1 = b - 0.618033988749895 * (b - a), x2 = a + 0.618033988749895 * (b - a);
            if (phi(c, x1) < phi(c, x2)) b = x2;
            else a = x1;
        }
        out.push_back(0.5 * (a + b));
    }
    return out;
}

struct PathResult {
    double sa, va, sb, vb;
};

PathResult minimize(const Path &c) {
    const int m = static_cast<int>(c.p.size());
    NlpTestProblem t(2, kNlpGaunew);
    std::vector<double> work(static_cast<size_t>(3 * m));
    for (int i = 0; i < m; ++i) {
        work[static_cast<size_t>(i)] = c.p[static_cast<size_t>(i)];
        work[static_cast<size_t>(m + i)] = c.v[static_cast<size_t>(i)];
        work[static_cast<size_t>(2 * m + i)] = c.w[static_cast<size_t>(i)];
    }
    t.p.m = m;
    t.p.residual_work = work.data();
    PathResult r{};
    nlp_quartic_path_minimize(&t.p, c.lo, c.hi, c.t0, &r.sa, &r.va, &r.sb, &r.vb, work.data() + m);
    // The vectors are scaled and multiplied back in place: unchanged to rounding.
    for (int i = 0; i < m; ++i) EXPECT_NEAR(work[static_cast<size_t>(m + i)], c.v[static_cast<size_t>(i)], 1e-15 * (1 + std::fabs(c.v[static_cast<size_t>(i)])));
    return r;
}

class QuarticPathTest : public ::testing::Test {
protected:
    void SetUp() override { use_host_core(); }
};

TEST_F(QuarticPathTest, CandidatesAreTheLocalMinimaOnT0sSide) {
    const Path cases[] = {
        {{1}, {-2}, {1}, 0.0, -100, 100},                    // phi' = 2 (t - 1)^3
        {{1}, {-1}, {0}, 0.5, -100, 100},                    // linear residuals
        {{5}, {-6}, {1}, 0.0, -100, 100},                    // minima 1 and 5, maximum 3
        {{5}, {-6}, {1}, 4.0, -100, 100},
        {{-5}, {-4}, {1}, 0.0, -100, 100},                   // minima -1 and 5: only 5
        {{-5}, {-4}, {1}, 6.0, -100, 100},
        {{2, -1, 0.5}, {-1, 3, 1}, {0.3, -0.2, 0.7}, 0.0, -100, 100},
        {{3, 1}, {-2, -1}, {0.25, 0.5}, 1.0, -100, 100},
        {{10, -4, 2}, {-3, 1, -2}, {0.1, 0.05, 0.2}, 0.5, -100, 100},
        {{1e3, -2e3}, {-5e2, 7e2}, {20, -30}, 0.0, -100, 100},
        {{0.5, 0.5}, {-1, -1}, {1e-9, 0}, 0.2, -100, 100},   // nearly linear: Newton
    };
    for (const Path &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p0 " << c.p[0] << " v0 " << c.v[0] << " w0 " << c.w[0] << " t0 " << c.t0);
        const std::vector<double> mins = brute_force_minima(c);
        ASSERT_FALSE(mins.empty());
        PathResult r = minimize(c);
        auto is_min = [&](double t) {
            for (double x : mins)
                if (std::fabs(t - x) <= 1e-5 * std::fmax(1.0, std::fabs(x))) return true;
            return false;
        };
        EXPECT_TRUE(is_min(r.sa)) << r.sa;
        EXPECT_TRUE(is_min(r.sb)) << r.sb;
        EXPECT_NEAR(r.va, phi(c, r.sa), 1e-12 * (1 + r.va));
        EXPECT_NEAR(r.vb, phi(c, r.sb), 1e-12 * (1 + r.vb));
        if (mins.size() == 2 && mins[0] >= 0.0) {
            // Two nonnegative minima: the first candidate lies on t0's side of the
            // maximum between them, the second is the other.
            const double mid = 0.5 * (mins[0] + mins[1]);
            EXPECT_NE(r.sa, r.sb);
            EXPECT_EQ(r.sa < mid, c.t0 < mid) << r.sa;
        } else if (mins.size() == 2) {
            // A negative minimum is never a step.
            EXPECT_NEAR(r.sa, mins[1], 1e-5 * std::fmax(1.0, std::fabs(mins[1])));
            EXPECT_EQ(r.sa, r.sb);
        } else {
            EXPECT_EQ(r.sa, r.sb);
        }
    }
}

TEST_F(QuarticPathTest, ClippingAndExactCases) {
    // phi' = 2 (t - 1)^3: closed form with P = Q = 0, minimum 1 with value 0.
    PathResult r = minimize({{1}, {-2}, {1}, 0.0, 0.0, 10.0});
    EXPECT_NEAR(r.sa, 1.0, 1e-12);
    EXPECT_EQ(r.sa, r.sb);
    EXPECT_NEAR(r.va, 0.0, 1e-24);
    // Linear residuals: one Newton update to -<p, v>/|v|^2 = 1.
    r = minimize({{1}, {-1}, {0}, 0.5, 0.0, 10.0});
    EXPECT_EQ(r.sa, 1.0);
    EXPECT_EQ(r.va, 0.0);
    // A minimiser beyond the interval is returned as its end; the value is phi there.
    r = minimize({{1}, {-1}, {0}, 0.5, 0.0, 0.25});
    EXPECT_EQ(r.sa, 0.25);
    EXPECT_EQ(r.va, 0.5 * 0.75 * 0.75);
    // Two minima (1 and 5) with the second beyond hi: step_b is hi and value_b phi(hi),
    // not the model's value at 5.
    r = minimize({{5}, {-6}, {1}, 0.0, 0.0, 4.0});
    EXPECT_NEAR(r.sa, 1.0, 1e-12);
    EXPECT_EQ(r.sb, 4.0);
    EXPECT_EQ(r.vb, 0.5 * 9.0);
    // No curvature at all: t0 clipped, phi constant.
    r = minimize({{2}, {0}, {0}, 3.0, 0.0, 1.0});
    EXPECT_EQ(r.sa, 1.0);
    EXPECT_EQ(r.va, 2.0);
}

}  // namespace
