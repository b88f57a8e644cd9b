// Tridiagonal factor and solve, the cycle permutation, the back recurrence, the
// triangular condition estimate and the packed row sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nlp/linalg/tridiag.h"
#include "numeric/numeric.h"
#include "tests/nlp_linalg/support.h"

namespace {

// Checks small dense and tridiagonal kernels against hand-worked numbers, naive reference loops
// and round trips. The tridiagonal tests feed the factor's Ld and Le straight into the solve, so a
// wrong factor shows up there too. Triangles are stored packed by rows, with pk(i, j) giving the
// position. In the permutation, back-column, condition and sweep calls the leading 0/1 argument
// selects the direction or variant, and several tests run one setting and then the other on the
// same data.
TEST(Tridiag, PublishedExamples) {
    double Ld[3] = {-1, -1, -1}, Le[3] = {-1, -1, -1};
    double d1[1] = {1e-9}, e1[1] = {0};
    // The pivot 1e-9 is smaller than the tolerance 1e-8 and still passes, so the tolerance is not
    // an absolute floor on pivots.
    EXPECT_EQ(nlp_tridiag_chol(1, 1e-8, d1, e1, Ld, Le), 0);
    EXPECT_DOUBLE_EQ(Ld[0], std::sqrt(1e-9));
    double d2[2] = {1, 1}, e2[2] = {0, 1};
    // The second pivot is 1 - 1 * 1 = 0. The result 2 is its 1-based position, and the first row
    // of the factor is already written.
    EXPECT_EQ(nlp_tridiag_chol(2, 1e-8, d2, e2, Ld, Le), 2);
    EXPECT_EQ(Ld[0], 1.0);
    EXPECT_EQ(Le[0], 0.0);
    // e[i] couples rows i - 1 and i, so e[0] is only a placeholder. Here Le[1] = 2 / 2 = 1 and
    // Ld[1] = sqrt(2 - 1) = 1.
    double d3[2] = {4, 2}, e3[2] = {0, 2};
    EXPECT_EQ(nlp_tridiag_chol(2, 1e-8, d3, e3, Ld, Le), 0);
    EXPECT_EQ(Ld[0], 2.0);
    EXPECT_EQ(Ld[1], 1.0);
    EXPECT_EQ(Le[1], 1.0);
    // Forward: 2 / 2 = 1, then (1 - 1 * 1) / 1 = 0. Backward: x[1] = 0, then x[0] = 1 / 2.
    double b[2] = {2, 1}, x[2];
    EXPECT_EQ(nlp_tridiag_solve(2, Ld, Le, b, x), 0);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[1], 0.0);
}

TEST(Tridiag, RandomSystemAndTinyDiagonal) {
    const int n = 9;
    std::mt19937 rng(2);
    Vec d(n), e = random_vec(n, rng), Ld(n), Le(n);
    for (int i = 0; i < n; ++i) d[i] = 3.0 + std::fabs(e[i]);
    ASSERT_EQ(nlp_tridiag_chol(n, 1e-8, d.data(), e.data(), Ld.data(), Le.data()), 0);
    Vec x = random_vec(n, rng), b(n);
    for (int i = 0; i < n; ++i)
        b[i] = d[i] * x[i] + (i > 0 ? e[i] * x[i - 1] : 0.0) + (i + 1 < n ? e[i + 1] * x[i + 1] : 0.0);
    Vec y = b;   // in place
    EXPECT_EQ(nlp_tridiag_solve(n, Ld.data(), Le.data(), y.data(), y.data()), 0);
    EXPECT_LT(max_abs_diff(y, x), 1e-13);
    // A subnormal pivot makes the solve return 1, a plain flag: the bad entry is the fifth, not
    // the first.
    Ld[4] = 1e-310;
    EXPECT_EQ(nlp_tridiag_solve(n, Ld.data(), Le.data(), b.data(), y.data()), 1);
    Ld[4] = kNumMinNormal;   // equal to the threshold passes
    EXPECT_EQ(nlp_tridiag_solve(n, Ld.data(), Le.data(), b.data(), y.data()), 0);
}

// An empty system reads and writes nothing (null arrays prove it).
TEST(Tridiag, EmptySystem) {
    EXPECT_EQ(nlp_tridiag_chol(0, 1e-8, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(nlp_tridiag_solve(0, nullptr, nullptr, nullptr, nullptr), 0);
    // A negative order counts as empty.
    EXPECT_EQ(nlp_tridiag_chol(-3, 1e-8, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(VecPermute, CyclesAndRoundTrip) {
    use_host_core();
    int p[3] = {2, 0, 1};
    double x[3] = {10, 20, 30};
    // Flag 0 gathers, x_new[i] = x[p[i]]: entry 0 takes x[2] = 30.
    nlp_vec_permute(0, 3, p, x);
    EXPECT_EQ(Vec(x, x + 3), (Vec{30, 10, 20}));
    // The permutation must come back intact, because the next call reads it again.
    EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{2, 0, 1}));
    double y[3] = {10, 20, 30};
    // Flag 1 scatters, y_new[p[i]] = y[i]: 10 goes to place 2, which inverts flag 0.
    nlp_vec_permute(1, 3, p, y);
    EXPECT_EQ(Vec(y, y + 3), (Vec{20, 30, 10}));
    nlp_vec_permute(1, 1, nullptr, y);   // n = 1 does not read p
    std::mt19937 rng(4);
    std::vector<int> q(11);
    for (int i = 0; i < 11; ++i) q[i] = i;
    std::shuffle(q.begin(), q.end(), rng);
    Vec v = random_vec(11, rng), w = v;
    nlp_vec_permute(0, 11, q.data(), w.data());
    for (int i = 0; i < 11; ++i) EXPECT_EQ(w[i], v[q[i]]);
    nlp_vec_permute(1, 11, q.data(), w.data());
    // Exact equality holds because values are only moved, never recomputed.
    EXPECT_EQ(w, v);
}

TEST(VecPermute, NotAPermutationAborts) {
    // Covers an index past the end, a negative index, and duplicates placed in different
    // positions.
    std::vector<std::vector<int>> bad = {{0, 1, 3}, {0, -1, 1}, {1, 1, 0}, {2, 2, 2}, {0, 0, 1}};
    for (auto &p : bad) {
        double x[3] = {1, 2, 3};
        EXPECT_EQ(abort_status([&] { nlp_vec_permute(0, 3, p.data(), x); }), 9999);
        auto q = p;
        EXPECT_EQ(abort_status([&] { nlp_vec_permute(1, 3, q.data(), x); }), 9999);
    }
}

TEST(BackColumn, RecurrenceAndScatter) {
    use_host_core();
    int p[3] = {2, 0, 1};
    Vec L = {2, 1, 4, 3, 5, 6}, out(3);
    nlp_chol_back_column(0, 3, 1, p, L.data(), out.data());
    EXPECT_EQ(out, (Vec{0, 0, 1}));   // unit vector at p_0
    // Entry i of the recurrence lands at out[p[i]], so o1 goes to out[0] and o0 to out[2]. The
    // terms are added, and the last diagonal, 6, is not used.
    nlp_chol_back_column(0, 3, 3, p, L.data(), out.data());
    // factor order: o2 = 1; o1 = L(2,1) o2 / L(1,1) = 5/4; o0 = (L(1,0) o1 + L(2,0) o2) / L(0,0)
    double o1 = 5.0 / 4.0, o0 = (1.0 * o1 + 3.0 * 1.0) / 2.0;
    EXPECT_EQ(out, (Vec{o1, 1.0, o0}));
    // Flag 1 leaves out the recurrence and gives just the unit vector at p[2] = 1.
    nlp_chol_back_column(1, 3, 3, p, L.data(), out.data());
    EXPECT_EQ(out, (Vec{0, 1, 0}));
}

// The estimate against the exact 1 / norm1(T^-1) of small triangles: never above it and
// within the factor that the estimator's theory promises for these sizes.
TEST(TriCondEstimate, AgainstExactInverseNorm) {
    Vec one = {2}, z(4);
    EXPECT_DOUBLE_EQ(nlp_tri_cond_estimate(0, 1, one.data(), z.data()), 2.0);
    Vec I = {1, 0, 1, 0, 0, 1};
    EXPECT_DOUBLE_EQ(nlp_tri_cond_estimate(1, 3, I.data(), z.data()), 1.0);
    EXPECT_DOUBLE_EQ(nlp_tri_cond_estimate(0, 3, I.data(), z.data()), 1.0);
    EXPECT_EQ(nlp_tri_cond_estimate(0, 0, nullptr, nullptr), 0.0);
    std::mt19937 rng(8);
    for (int flag : {0, 1}) {
        for (int trial = 0; trial < 5; ++trial) {
            const int n = 4;
            Vec L = random_vec(n * (n + 1) / 2, rng);
            // Diagonals of at least 0.5 keep the triangle invertible.
            for (int i = 0; i < n; ++i) L[pk(i, i)] = 0.5 + std::fabs(L[pk(i, i)]);
            // exact column sums of |T^-1| by solving T x = e_j
            Mat Ld = unpack_lower(L, n);
            Mat T = flag ? transpose(Ld, n) : Ld;
            double norm = 0.0;
            for (int j = 0; j < n; ++j) {
                Vec x(n, 0.0);
                for (int s = 0; s < n; ++s) {
                    // The lower triangle is solved from the top, its transpose from the bottom.
                    int i = flag ? n - 1 - s : s;
                    double r = (i == j) ? 1.0 : 0.0;
                    // Running over the full row is harmless: unsolved x[k] are still zero, and so
                    // is the other half of T.
                    for (int k = 0; k < n; ++k)
                        if (k != i) r -= T[i * n + k] * x[k];
                    x[i] = r / T[i * n + i];
                }
                double c = 0.0;
                for (double v : x) c += std::fabs(v);
                norm = std::fmax(norm, c);
            }
            Vec w(n);
            double est = nlp_tri_cond_estimate(flag, n, L.data(), w.data());
            // The norm of the inverse is estimated from below, so its reciprocal may not fall
            // under 1 / norm; the factor leaves room for rounding.
            EXPECT_GE(est, 1.0 / norm * (1 - 1e-12));
            EXPECT_LE(est, 1.0 / norm * n * 10);
        }
    }
}

// Reflections H_i = I - v v' / delta^2 with v'v = 2 delta^2 stored in packed rows.
TEST(RowSweep, ReflectionsAndInverse) {
    const int n = 5;
    std::mt19937 rng(12);
    Vec T(n * (n + 1) / 2, 0.0);
    // Row i holds a vector of length i that acts on the first i entries, so row 0 has no
    // reflection.
    for (int i = 1; i < n; ++i) {
        Vec v = random_vec(i, rng);
        double vv = 0.0;
        for (double e : v) vv += e * e;
        for (int j = 0; j < i; ++j) T[pk(i, j)] = v[j];
        T[pk(i, i)] = std::sqrt(vv / 2.0);
    }
    T[pk(3, 3)] = 0.0;   // a skipped row
    Vec q = random_vec(n, rng), r = q;
    EXPECT_EQ(nlp_packed_row_sweep(0, n, T.data(), r.data()), 1);
    // Reference: apply H_4, H_2, H_1 in that order (row 3 skipped).
    Vec ref = q;
    // Flag 0 runs from the last row down. The order matters because the reflections do not commute
    // in general.
    for (int i : {4, 2, 1}) {
        double s = 0.0;
        for (int j = 0; j < i; ++j) s += T[pk(i, j)] * ref[j];
        double dd = T[pk(i, i)] * T[pk(i, i)];
        for (int j = 0; j < i; ++j) ref[j] -= T[pk(i, j)] * s / dd;
    }
    EXPECT_LT(max_abs_diff(r, ref), 1e-14);
    // Each reflection is its own inverse, so flag 1 undoes the sweep by applying them in ascending
    // order, again passing over row 3.
    EXPECT_EQ(nlp_packed_row_sweep(1, n, T.data(), r.data()), 1);
    EXPECT_LT(max_abs_diff(r, q), 1e-14);
    // delta^2 = 0.045, so q[0] becomes 1 - 0.3 * 0.3 / 0.045 = -1. The leading 5.0 plays no part.
    Vec two = {5.0, 0.3, std::sqrt(0.3 * 0.3 / 2.0)}, q2 = {1.0, 7.0};   // n = 2: q[0] alone
    nlp_packed_row_sweep(1, 2, two.data(), q2.data());
    EXPECT_DOUBLE_EQ(q2[0], -1.0);
    EXPECT_EQ(q2[1], 7.0);
    EXPECT_EQ(nlp_packed_row_sweep(1, 1, two.data(), q2.data()), 0);
}

}  // namespace
