// Determinant and inertia summary of diagonal and packed symmetric matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "module/module.h"
#include "nlp/linalg/determinant.h"

namespace {

// Checks the status, the determinant as mantissa times a power of ten, and the sign counts from
// nlp_inertia_determinant, for diagonal and packed input. The fields start at -7 so that an
// untouched summary shows.
struct Summary {
    DeterminantInertia s{-7, -7, -7, -7, -7};
    double value() const { return s.mantissa * std::pow(10.0, s.exponent); }
};

TEST(Determinant, DiagonalForm) {
    Summary a;
    EXPECT_EQ(nlp_inertia_determinant(1, 2, 0, 0, 0, 0, nullptr, &a.s, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(a.s.mantissa, -7);  // n = 0 writes nothing

    // 2 * 5 = 10 is held as 1 times 10^1, and this call also replaces the entries by their
    // reciprocals.
    double v[2] = {2, 5};
    ASSERT_EQ(nlp_inertia_determinant(0, 2, 2, 0, 0, 0, v, &a.s, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(a.s.mantissa, 1);
    EXPECT_EQ(a.s.exponent, 1);
    EXPECT_EQ(a.s.positive, 2);
    EXPECT_EQ(v[0], 0.5);
    EXPECT_EQ(v[1], 0.2);

    // With a zero entry the status is -1 and the input is not inverted, while the signs are still
    // counted.
    double w[3] = {3, 0, -2};
    EXPECT_EQ(nlp_inertia_determinant(0, 2, 3, 0, 0, 0, w, &a.s, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(a.s.mantissa, 0);
    EXPECT_EQ(a.s.exponent, 0);
    EXPECT_EQ(a.s.positive, 1);
    EXPECT_EQ(a.s.negative, 1);
    EXPECT_EQ(a.s.zero, 1);
    EXPECT_EQ(w[0], 3);
    EXPECT_EQ(w[1], 0);

    // 0.5 counts as zero although it is not 0: with 0.01 passed, 0.01 * 100 = 1 exceeds it.
    double r[2] = {100, 0.5};
    EXPECT_EQ(nlp_inertia_determinant(1, 2, 2, 0, 0.01, 0, r, &a.s, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(a.s.zero, 1);

    // An underflowed product gives mantissa 0 but status 0, unlike a zero entry.
    double tiny[2] = {2, 1e-309};  // the running product underflows
    EXPECT_EQ(nlp_inertia_determinant(1, 2, 2, 0, 0, 0, tiny, &a.s, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(a.s.mantissa, 0);
    EXPECT_EQ(a.s.exponent, 1);
}

TEST(Determinant, PackedFormScaledAndUnscaled) {
    for (uint32_t feat : {0u, 0xFFFFFFFFu}) {
        mod_cpu_features = feat;
        Summary a;
        // Packed [[4, 2], [2, 9]], with determinant 36 - 4 = 32.
        double A[3] = {4, 2, 9};
        double sc[2], tl[2];
        int piv[2];
        ASSERT_EQ(nlp_inertia_determinant(1, 0, 2, 0, 0, 0, A, &a.s, sc, sc, piv), 1);
        EXPECT_NEAR(a.value(), 32.0, 1e-12);
        EXPECT_EQ(a.s.positive, 2);

        double B[3] = {4, 2, 9};
        ASSERT_EQ(nlp_inertia_determinant(0, 0, 2, 0, 0, 0, B, &a.s, sc, tl, piv), 1);
        // The inverse overwrites B in packed order: [[9, -2], [-2, 4]] / 32.
        EXPECT_NEAR(B[0], 9.0 / 32, 1e-15);
        EXPECT_NEAR(B[1], -2.0 / 32, 1e-15);
        EXPECT_NEAR(B[2], 4.0 / 32, 1e-15);

        // A zero diagonal element: no scaling, tolerances in the matrix's own units.
        double C[3] = {0, 1, 1};
        // [[0, 1], [1, 1]] has determinant -1, so its eigenvalues have opposite signs.
        ASSERT_EQ(nlp_inertia_determinant(1, 0, 2, 0, 0, 0, C, &a.s, sc, tl, piv), 0);
        EXPECT_NEAR(a.value(), -1.0, 1e-15);
        EXPECT_EQ(a.s.positive, 1);
        EXPECT_EQ(a.s.negative, 1);
    }
    mod_cpu_features = 0;
}

}  // namespace
