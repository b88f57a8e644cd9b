// FDINT intervals (the published x^2 example, an objective that ignores a parameter,
// negative intervals at an upper bound) and the Lagrange multipliers of active bounds,
// the singular second-order case and the Lagrangian.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nlp/core/nlp_multipliers.h"
#include "tests/nlp_core/fd_problem.h"

namespace {

// Adds the FDINT buffers to the base problem: two mark bytes and seven work doubles per parameter.
// The problem holds raw pointers into these vectors, so a copied fixture would still point at the
// buffers of its source.
struct FdintProblem : FdProblem {
    std::vector<uint8_t> marks;
    std::vector<double> tech;
    FdintProblem(int n, std::function<double(const double *)> fn, std::vector<double> start)
        : FdProblem(n, fn, start) {
        // Marks start at 0xFF, so an entry that was not written reads as 65535 and cannot pass for
        // the expected 0 or 1.
        marks.assign(static_cast<size_t>(2 * n), 0xFF);
        tech.assign(static_cast<size_t>(7 * n), 0);
        p.fd_marks = marks.data();
        p.tech_work = tech.data();
        p.fdint = 1;
    }
    // Joins the two bytes of parameter i, low byte first; bytes 1 and 0 give 1.
    int mark(int i) const { return marks[2 * i] | (marks[2 * i + 1] << 8); }
};

TEST(Fdint, PublishedSquareExample) {
    FdintProblem fp(1, [](const double *x) { return x[0] * x[0]; }, {1.0});
    ASSERT_EQ(nlp_fd_intervals(&fp.p, 1), 0);
    // Independent computation of the first trial, which is accepted.
    const double epsR = std::pow(10.0, -12.653559774527022), hbar = 2 * 2 * std::sqrt(epsR), h = 10 * hbar;
    const double F0 = 1, F1 = (1 + h) * (1 + h), F2 = (1 + 2 * h) * (1 + 2 * h);
    // The second difference of x^2 is 2 up to rounding, whatever h is.
    const double phi = (F2 - 2 * F1 + F0) / (h * h), epsA = 2 * epsR;
    EXPECT_NEAR(hbar, 1.885e-6, 1e-9);
    // With hbar = 4 sqrt(epsR), h^2 is 1600 epsR, so the ratio is 2 epsR / (400 epsR * 2) =
    // 0.0025.
    EXPECT_NEAR(epsA / (h * h / 4 * std::fabs(phi)), 0.0025, 1e-4);
    // A forward quotient of x^2 at 1 is 2 plus the step, so one taken with h, about 1.9e-5, would
    // miss this tolerance.
    EXPECT_NEAR(fp.g[0], 2.0, 1e-6);
    const double hF = 2 * std::sqrt(epsA) / std::sqrt(std::fabs(phi));
    EXPECT_NEAR(hF, 9.42e-7, 1e-9);
    // Intervals are stored relative to 1 + |x|, which is 2 here. The first n entries come from hF
    // and the next n from the trial step h.
    EXPECT_NEAR(fp.fd_steps[0], hF / 2, 1e-15);
    EXPECT_NEAR(fp.fd_steps[0], 4.71e-7, 1e-9);
    EXPECT_NEAR(fp.fd_steps[1], h / 2, 1e-15);
    EXPECT_EQ(fp.mark(0), 0);
    EXPECT_EQ(fp.x[0], 1.0);
    EXPECT_EQ(fp.p.f, 1.0);
    EXPECT_EQ(fp.points.size(), 3u);   // one trial pair and the final evaluation
}

TEST(Fdint, ParameterWithoutInfluenceIsMarked) {
    FdintProblem fp(2, [](const double *x) { return x[0] * x[0]; }, {1.0, 3.0});
    ASSERT_EQ(nlp_fd_intervals(&fp.p, 1), 0);
    const double hbar = 2 * 4 * std::sqrt(std::pow(10.0, -12.653559774527022));
    EXPECT_EQ(fp.g[1], 0.0);
    // Without influence there is no curvature to derive an interval from, so the expected entries
    // are hbar and 10 hbar themselves, divided by 1 + |3| = 4.
    EXPECT_NEAR(fp.fd_steps[1], hbar / 4, 1e-18);
    EXPECT_NEAR(fp.fd_steps[3], 10 * hbar / 4, 1e-17);
    EXPECT_EQ(fp.mark(1), 1);   // the quotient at the perturbed point is 0 as well
    EXPECT_EQ(fp.mark(0), 0);
    EXPECT_EQ(fp.x, (std::vector<double>{1.0, 3.0}));
}

TEST(Fdint, NothingWithoutTheOptionAndNegativeIntervalsAtAnUpperBound) {
    FdintProblem none(1, [](const double *x) { return x[0] * x[0]; }, {1.0});
    // The second argument decides: with 0 the call succeeds without evaluating the objective,
    // although the fixture sets p.fdint to 1.
    EXPECT_EQ(nlp_fd_intervals(&none.p, 0), 0);
    EXPECT_TRUE(none.points.empty());
    FdintProblem fp(1, [](const double *x) { return std::exp(x[0]); }, {1.0});
    fp.p.has_bounds = 1;
    fp.upper[0] = 1.0;
    fp.lower[0] = -5.0;
    ASSERT_EQ(nlp_fd_intervals(&fp.p, 1), 0);
    // The start lies on the upper bound, so a positive trial step would leave the feasible range;
    // the first point evaluated has to lie below 1.
    EXPECT_LT(fp.points[0][0], 1.0);
    EXPECT_NEAR(fp.g[0], std::exp(1.0), 1e-6);
}

// Bounds-only working set on a problem that also has linear constraints (none active).
struct Working {
    NlpProblem p{};
    std::vector<int> status, free_index;
    std::vector<double> work, x, lower, upper, g;
    // Builds free_index with the free variables (status 0) first and the bound-held ones after
    // them, each group in ascending order. Statuses {-1, 0, 1, 2} give {1, 0, 2, 3} and three
    // active bounds.
    Working(std::vector<int> st) : status(st) {
        const int n = static_cast<int>(st.size());
        p.n = n;
        p.has_linear = 1;
        p.conset_mode = 1;
        int k = 0;
        free_index.resize(st.size());
        for (int i = 0; i < n; ++i)
            if (st[i] == 0) free_index[k++] = i;
        for (int i = 0; i < n; ++i)
            if (st[i] != 0) free_index[k++] = i;
        p.n_active_bounds = n - static_cast<int>(std::count(st.begin(), st.end(), 0));
        p.status = status.data();
        p.free_index = free_index.data();
        work.assign(st.size(), 0);
        p.work = work.data();
    }
};

// Status -1 flips the sign of the value, while 1 and 2 keep it. The 7 belongs to the free variable
// and would show up in dst if the held part of the list were read from the wrong place.
TEST(Multipliers, ActiveBoundsSigns) {
    Working w({-1, 0, 1, 2});
    const double v[4] = {2.5, 7, 2.5, 2.5};
    double dst[3] = {0, 0, 0};
    nlp_lagrange_multipliers(&w.p, 0, v, dst);
    // Bound-held variables in free-list order: 0 (upper), 2 (lower), 3 (fixed).
    EXPECT_EQ(dst[0], -2.5);
    EXPECT_EQ(dst[1], 2.5);
    EXPECT_EQ(dst[2], 2.5);
    Working none({0, 0});
    double keep[2] = {9, 9};
    // With no active bound there is nothing to write, so the destination keeps its old contents.
    nlp_lagrange_multipliers(&none.p, 0, v, keep);
    EXPECT_EQ(keep[0], 9);
}

TEST(Multipliers, SingularReducedHessianGivesMissingEstimates) {
    NlpProblem p{};
    // The packed triangle {1, 1, 1} is the 2 by 2 matrix of ones, whose determinant is 0.
    std::vector<double> H = {1, 1, 1}, R(3), g = {1, 2}, pg(2), work(2), m2(2);
    std::vector<int> fl = {0, 1}, piv(2);
    p.n = 2;
    p.packed_len = 3;
    p.technique = kNlpNewrap;
    p.hessian = H.data();
    p.reduced_hessian = R.data();
    p.gradient = g.data();
    p.proj_gradient = pg.data();
    p.work = work.data();
    p.multipliers2 = m2.data();
    p.free_index = fl.data();
    p.int_work = piv.data();
    p.hess_sing_tol = 1e-8;
    // Singularity is reported through the return value 3, and both estimates become NaN instead of
    // keeping the zeros they start with.
    EXPECT_EQ(nlp_second_order_multipliers(&p), 3);
    EXPECT_TRUE(std::isnan(m2[0]) && std::isnan(m2[1]));
}

TEST(Multipliers, LagrangianOfAnActiveBound) {
    NlpProblem p{};
    // x[0] stays 0.5 above its lower bound although the bound counts as active; at x[0] = 1 the
    // multiplier term would vanish and the Lagrangian would equal f.
    std::vector<double> x = {1.5, 2}, lower = {1, -1e308}, upper = {1e308, 1e308}, g = {3, 4}, lag(2), mult = {3};
    std::vector<int> status = {1, 0}, fl = {1, 0};
    p.n = 2;
    p.x = x.data();
    p.lower = lower.data();
    p.upper = upper.data();
    p.gradient = g.data();
    p.nlc_vector = lag.data();
    p.multipliers = mult.data();
    p.status = status.data();
    p.free_index = fl.data();
    p.n_active_bounds = 1;
    p.f = 10;
    nlp_nonlinear_multipliers(&p, 1);   // no nonlinear constraints: nothing happens
    EXPECT_EQ(p.lagrangian, 0.0);
    p.has_nonlinear = 1;
    nlp_nonlinear_multipliers(&p, 1);
    EXPECT_DOUBLE_EQ(p.lagrangian, 10 - 0.5 * 3);
    // The multiplier 3 cancels the gradient component of the held variable, 3 - 3 = 0, and the
    // free component 4 is left over.
    EXPECT_EQ(lag, (std::vector<double>{0, 4}));
    EXPECT_EQ(p.nlc_stat, 4.0);
}

}  // namespace
