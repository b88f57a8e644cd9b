// HESCAL: the scaling vector's update rules by version, the floor for zero and
// negative diagonals, and scaling and unscaling of the reduced problem.
#include <cmath>

#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "tests/support/harness.h"

namespace {

// The candidate b is the square root of the diagonal's magnitude, with a floor for 0 and NaN.
// Version 1 keeps the larger of the old entry and b, version 2 the larger of 0.6 times the old
// entry and b, and version 3 takes b. For old 10 and diagonal 1 this gives 10, 6 and 1.
TEST(Hescal, UpdateRules) {
    struct Case {
        const char *name;
        int version, since_restart, flag;
        double old_d, h, expected;
    } cases[] = {
        {"version 0 gives ones", 0, 3, 0, 5.0, 16.0, 1.0},
        {"flagged iteration gives ones", 2, 3, 1, 5.0, 16.0, 1.0},
        {"fresh start writes b", 1, 0, 0, 50.0, 16.0, 4.0},
        {"version 1 never shrinks", 1, 3, 0, 10.0, 1.0, 10.0},
        {"version 1 grows", 1, 3, 0, 1.0, 16.0, 4.0},
        {"version 2 shrinks by 0.6", 2, 3, 0, 10.0, 1.0, 6.0},
        {"version 3 replaces", 3, 3, 0, 10.0, 1.0, 1.0},
        {"zero diagonal gives the floor", 3, 3, 0, 10.0, 0.0, 1.053671212772351e-8},
        {"negative diagonal uses its magnitude", 3, 3, 0, 10.0, -9.0, 3.0},
        {"NaN diagonal gives the floor", 3, 3, 0, 10.0, std::nan(""), 1.053671212772351e-8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(1, kNlpNrridg);
        t.p.hescal = c.version;
        t.p.iter_since_restart = c.since_restart;
        t.p.iter_flag = c.flag;
        t.hescal_d[0] = c.old_d;
        double H[1] = {c.h};
        // The call returns the version in use, also when the entries are reset to ones.
        EXPECT_EQ(nlp_hescal_update(&t.p, 0, 1, H), c.version);
        EXPECT_DOUBLE_EQ(t.hescal_d[0], c.expected);
    }
}

TEST(Hescal, VersionTwoShrinksStepByStep) {
    NlpTestProblem t(1, kNlpNrridg);
    t.p.hescal = 2;
    // A count of 0 would be a fresh start and write b = 1 at once, hiding the gradual decrease.
    t.p.iter_since_restart = 1;
    t.hescal_d[0] = 10.0;
    double H[1] = {1.0};
    nlp_hescal_update(&t.p, 0, 1, H);
    EXPECT_DOUBLE_EQ(t.hescal_d[0], 6.0);
    // The second call starts from the stored 6, so 0.6 * 6 = 3.6, still above b = 1.
    nlp_hescal_update(&t.p, 0, 1, H);
    EXPECT_DOUBLE_EQ(t.hescal_d[0], 3.6);
}

TEST(Hescal, PackedDiagonalPositions) {
    NlpTestProblem t(3, kNlpNrridg);
    t.p.hescal = 3;
    // Diagonal i of the packed triangle sits at i(i + 1)/2 + i, so at 0, 2 and 5. A wrong index
    // would pick up a 99 and give a root near 9.95.
    double H[6] = {4.0, 99.0, 9.0, 99.0, 99.0, 16.0};
    nlp_hescal_update(&t.p, 0, 3, H);
    EXPECT_EQ(t.hescal_d[0], 2.0);
    EXPECT_EQ(t.hescal_d[1], 3.0);
    EXPECT_EQ(t.hescal_d[2], 4.0);
}

TEST(Hescal, ScaleAndUnscaleWithoutConstraints) {
    NlpTestProblem t(2, kNlpNrridg);
    t.p.hescal = 3;
    t.hescal_d[0] = 2.0;
    t.hescal_d[1] = 4.0;
    t.p.gradient[0] = 2.0;
    t.p.gradient[1] = -8.0;
    double *H = t.p.hessian;
    H[0] = 4.0, H[1] = 8.0, H[2] = 16.0;
    double out[2];
    // Each gradient entry is negated and divided by its d, and H[i][j] is divided in place by d[i]
    // d[j]: the off-diagonal 8 becomes 8 / (2 * 4) = 1. The result is the norm of the scaled
    // vector (-1, 2).
    double norm = nlp_hescal_scale_reduced(&t.p, 0, out);
    EXPECT_EQ(out[0], -1.0);
    EXPECT_EQ(out[1], 2.0);
    EXPECT_DOUBLE_EQ(norm, std::sqrt(5.0));
    EXPECT_EQ(H[0], 1.0);
    EXPECT_EQ(H[1], 1.0);
    EXPECT_EQ(H[2], 1.0);
    double v[2] = {2.0, 8.0};
    // Unscaling divides by d once more, 2 / 2 and 8 / 4, which takes a solution of the scaled
    // system back to the original variables.
    nlp_hescal_unscale(&t.p, v);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[1], 2.0);
}

TEST(Hescal, VersionZeroOnlyNegatesAndAllFixedDoesNothing) {
    NlpTestProblem t(2, kNlpNrridg);
    t.p.gradient[0] = 3.0;
    t.p.gradient[1] = -4.0;
    t.p.hessian[0] = 7.0;
    double out[2];
    EXPECT_EQ(nlp_hescal_scale_reduced(&t.p, 0, out), 5.0);
    EXPECT_EQ(out[0], -3.0);
    EXPECT_EQ(out[1], 4.0);
    EXPECT_EQ(t.p.hessian[0], 7.0);
    t.p.hescal = 2;
    t.hescal_d[0] = t.hescal_d[1] = 2.0;
    t.p.has_bounds = 1;
    // As many active bounds as variables leaves no free variable, so unscaling keeps v and scaling
    // returns a norm of 0.
    t.p.n_active_bounds = 2;
    double v[2] = {1.0, 1.0};
    nlp_hescal_unscale(&t.p, v);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(nlp_hescal_scale_reduced(&t.p, 0, out), 0.0);
}

TEST(Hescal, BothBuildsGiveTheSameBits) {
    // Seven is not a multiple of the four doubles in an AVX2 register, so full-width steps alone
    // cannot cover a vector of this length.
    const int n = 7;
    std::vector<double> results[2];
    const uint32_t saved = mod_cpu_features;
    for (int build = 0; build < 2; ++build) {
        mod_cpu_features = build ? kCpuAvx2 : 0;
        // Each pass needs a fresh problem because scaling overwrites the Hessian.
        NlpTestProblem t(n, kNlpNrridg);
        t.p.hescal = 2;
        for (int k = 0; k < t.p.packed_len; ++k) t.p.hessian[k] = std::sin(1.0 + k) * (k % 3 + 1);
        for (int i = 0; i < n; ++i) t.p.gradient[i] = std::cos(2.0 * i);
        nlp_hescal_update(&t.p, 0, n, t.p.hessian);
        double out[n];
        double norm = nlp_hescal_scale_reduced(&t.p, 0, out);
        nlp_hescal_unscale(&t.p, out);
        results[build].assign(t.p.hessian, t.p.hessian + t.p.packed_len);
        results[build].insert(results[build].end(), out, out + n);
        results[build].push_back(norm);
    }
    // The feature word is global, so it is restored before the assertion below, which leaves the
    // test on failure.
    mod_cpu_features = saved;
    ASSERT_EQ(results[0].size(), results[1].size());
    // Comparing bytes is stricter than comparing values: it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), sizeof(double) * results[0].size()), 0);
}

}  // namespace
