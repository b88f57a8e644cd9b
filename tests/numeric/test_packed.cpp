// Packed symmetric and triangular kernels against naive dense computations on random
// matrices, their stated edge cases, and bitwise agreement of the two builds.
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

namespace {

using PackedTest = NumHostTest;

constexpr double kUnits = 8.0;  // a few roundings per term, relative to the magnitudes

// Sums in long double and walks a.size() terms, so b must be at least as long as a. Called on
// absd() copies it yields the sum of the terms' magnitudes, which the scalar checks use as their
// error scale.
long double dot_ld(const Dense &a, const Dense &b) {
    long double s = 0;
    for (size_t i = 0; i < a.size(); i++)
        s += a[i] * b[i];
    return s;
}

// The tolerance scales with mag, the sum of absolute terms, and not with ref, so a result that
// nearly cancels is not held to an impossible bound. With mag = 10 the allowed error is 8 *
// 2.2e-16 * 10, about 1.8e-14. The added 1e-300 leaves a tiny allowance when mag is zero.
void expect_scalar(double got, long double ref, long double mag, const char *what, int n) {
    EXPECT_LE(std::fabs(got - ref), kUnits * 2.220446049250313e-16L * mag + 1e-300L)
        << what << " n=" << n;
}

class PackedRandom : public PackedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // The base fixture is set up before the build is chosen; keep this order, as use_wide acts
        // on the environment the fixture prepares.
        PackedTest::SetUp();
        use_wide(GetParam());
    }
};

TEST_P(PackedRandom, ScalarForms) {
    std::mt19937_64 rng(11);
    // At n = 1 the call with n / 2 elements further down becomes an empty dot product, so zero
    // length is covered as well.
    for (int n : {1, 2, 3, 5, 9, 16}) {
        auto A = random_vec(rng, packed_size(n)), B = random_vec(rng, packed_size(n));
        // x holds 2n values so that it can be read with stride 2 by some kernels and as n
        // contiguous values by others. X below holds 3n values, enough for the stride 3 read whose
        // last index is 3(n - 1).
        auto x = random_vec(rng, 2 * n), y = random_vec(rng, n);
        const int m = 3;
        auto X = random_vec(rng, static_cast<size_t>(n) * m);
        auto M = random_vec(rng, static_cast<size_t>(n) * n);
        Dense a = unpack_sym(A.data(), n), b = unpack_sym(B.data(), n);
        // Two dense views of the same x: xs takes every second element for the strided kernels, xc
        // the first n for the bilinear form. Mixing them up would compare different vectors.
        Dense xs(n), yv = dense_of(y.data(), n), xc(n);
        for (int i = 0; i < n; i++) {
            xs[i] = x[2 * i];
            xc[i] = x[i];
        }
        long double tr = 0, trm = 0;
        for (int i = 0; i < n; i++) {
            tr += a[i * n + i];
            trm += std::fabs(a[i * n + i]);
        }
        expect_scalar(num_packed_trace(A.data(), n), tr, trm, "trace", n);
        // For symmetric matrices trace(AB) is the sum of a_ij * b_ij over the full square, so a
        // plain dot product of the unpacked arrays is the reference. Each packed off-diagonal pair
        // therefore has to count twice in the kernel.
        expect_scalar(num_packed_trace_product(A.data(), B.data(), n), dot_ld(a, b),
                      dot_ld(absd(a), absd(b)), "trace_product", n);
        expect_scalar(num_packed_quadform(x.data(), A.data(), n, 2), dot_ld(xs, matmul(a, xs, n, n, 1)),
                      dot_ld(absd(xs), matmul(absd(a), absd(xs), n, n, 1)), "quadform", n);
        expect_scalar(num_packed_bilinear(x.data(), y.data(), A.data(), n),
                      dot_ld(xc, matmul(a, yv, n, n, 1)),
                      dot_ld(absd(xc), matmul(absd(a), absd(yv), n, n, 1)), "bilinear", n);
        // M is filled at random and is not symmetric, so its n * n elements are taken as they are,
        // with no unpacking.
        Dense md = dense_of(M.data(), M.size());
        expect_scalar(num_dense_quadform_strided(x.data(), M.data(), n, 2),
                      dot_ld(xs, matmul(md, xs, n, n, 1)),
                      dot_ld(absd(xs), matmul(absd(md), absd(xs), n, n, 1)), "dense_quadform", n);
        Dense xd = dense_of(X.data(), X.size());
        // Forms the whole m x m matrix X'(AX) although just its diagonal is summed below. The
        // arguments after the two matrices in matmul are rows, inner size and columns, so the
        // inner product is n x m and the outer one m x m.
        Dense xtax = matmul(transpose(xd, n, m), matmul(a, xd, n, n, m), m, n, m);
        Dense xtaxm = matmul(transpose(absd(xd), n, m), matmul(absd(a), absd(xd), n, n, m), m, n, m);
        long double t = 0, tm = 0;
        for (int i = 0; i < m; i++) {
            t += xtax[i * m + i];
            tm += xtaxm[i * m + i];
        }
        expect_scalar(num_packed_trace_xtax(X.data(), A.data(), n, m), t, tm, "trace_xtax", n);
        long double d1 = 0, d1m = 0, d2 = 0, d2m = 0;
        // With n / 2 terms at stride 2 the last index is at most n - 2. For n = 5 the terms use
        // elements 0 and 2.
        for (int i = 0; i < n / 2; i++) {
            d1 += static_cast<long double>(x[2 * i]) * X[2 * i];
            d1m += std::fabs(static_cast<long double>(x[2 * i]) * X[2 * i]);
        }
        for (int i = 0; i < n; i++) {
            d2 += static_cast<long double>(x[2 * i]) * X[3 * i];
            d2m += std::fabs(static_cast<long double>(x[2 * i]) * X[3 * i]);
        }
        expect_scalar(num_dot_same_stride(x.data(), X.data(), n / 2, 2), d1, d1m, "dot_same_stride", n);
        expect_scalar(num_dot_two_strides(x.data(), X.data(), n, 2, 3), d2, d2m, "dot_two_strides", n);
    }
}

TEST_P(PackedRandom, ProductsIntoFullArrays) {
    std::mt19937_64 rng(12);
    for (int n : {1, 2, 4, 7, 12}) {
        // Making m differ from n means that a kernel with its dimensions swapped gives wrong
        // numbers or a wrong layout. Am has order m for products from the left, A has order n for
        // products from the right.
        const int m = n + 2;
        auto A = random_vec(rng, packed_size(n)), B = random_vec(rng, packed_size(n));
        auto Am = random_vec(rng, packed_size(m));
        auto Xmn = random_vec(rng, static_cast<size_t>(m) * n);
        auto x = random_vec(rng, 3 * n);
        Dense a = unpack_sym(A.data(), n), b = unpack_sym(B.data(), n), am = unpack_sym(Am.data(), m);
        // The same packed buffers are read a second time as triangles, so the symmetric and
        // triangular kernels get identical input and differ in how they treat the other half.
        Dense lm = unpack_tri(Am.data(), m), tn = unpack_tri(A.data(), n);
        Dense xmn = dense_of(Xmn.data(), Xmn.size());
        Dense xs(n);
        for (int i = 0; i < n; i++)
            xs[i] = x[3 * i];

        // The stride of 3 applies to the input x alone; y is dense, with n consecutive results.
        std::vector<double> y(n);
        num_packed_matvec_strided(x.data(), A.data(), y.data(), 3, n);
        expect_near_dense(y.data(), matmul(a, xs, n, n, 1), matmul(absd(a), absd(xs), n, n, 1), kUnits,
                          "matvec_strided");

        // Y is reused by the following products without being cleared, and every reference is a
        // plain product. The checks therefore hold only if the kernels overwrite their output and
        // do not add to it.
        std::vector<double> Y(static_cast<size_t>(m) * n);
        num_packed_times_dense(Am.data(), Xmn.data(), Y.data(), m, n);
        expect_near_dense(Y.data(), matmul(am, xmn, m, m, n), matmul(absd(am), absd(xmn), m, m, n),
                          kUnits, "packed_times_dense");
        num_dense_times_packed(Xmn.data(), A.data(), Y.data(), m, n);
        expect_near_dense(Y.data(), matmul(xmn, a, m, n, n), matmul(absd(xmn), absd(a), m, n, n),
                          kUnits, "dense_times_packed");
        num_packed_tri_times_dense(Am.data(), Xmn.data(), Y.data(), m, n);
        expect_near_dense(Y.data(), matmul(lm, xmn, m, m, n), matmul(absd(lm), absd(xmn), m, m, n),
                          kUnits, "tri_times_dense");
        num_dense_times_packed_tri(Xmn.data(), A.data(), Y.data(), m, n);
        expect_near_dense(Y.data(), matmul(xmn, tn, m, n, n), matmul(absd(xmn), absd(tn), m, n, n),
                          kUnits, "dense_times_tri");

        // A third size keeps rows, inner dimension and columns distinct: n = 2 gives m = 4, k = 3
        // and n = 2.
        const int k = n + 1;
        auto P = random_vec(rng, static_cast<size_t>(m) * k), Q = random_vec(rng, static_cast<size_t>(k) * n);
        Dense p = dense_of(P.data(), P.size()), q = dense_of(Q.data(), Q.size());
        num_dense_product(P.data(), Q.data(), Y.data(), m, k, n);
        expect_near_dense(Y.data(), matmul(p, q, m, k, n), matmul(absd(p), absd(q), m, k, n), kUnits,
                          "dense_product");

        // Both results are stored as full n x n squares, because the product of two symmetric
        // matrices is in general not symmetric and cannot be packed. As with Y, the second call
        // must overwrite the first.
        std::vector<double> C(static_cast<size_t>(n) * n);
        num_packed_product_full(A.data(), B.data(), C.data(), n);
        expect_near_dense(C.data(), matmul(a, b, n, n, n), matmul(absd(a), absd(b), n, n, n), kUnits,
                          "product_full");
        Dense lb = unpack_tri(B.data(), n);
        num_packed_times_tri_full(A.data(), B.data(), C.data(), n);
        expect_near_dense(C.data(), matmul(a, lb, n, n, n), matmul(absd(a), absd(lb), n, n, n), kUnits,
                          "times_tri_full");
    }
}

TEST_P(PackedRandom, CrossProductsAndRankOneUpdates) {
    std::mt19937_64 rng(13);
    // With m fixed at 7, the sizes 1, 2 and 5 give tall matrices and 8 gives one with more columns
    // than rows.
    for (int p : {1, 2, 5, 8}) {
        const int m = 7;
        auto X = random_vec(rng, static_cast<size_t>(m) * p);
        auto C0 = random_vec(rng, packed_size(p));
        Dense xd = dense_of(X.data(), X.size());
        Dense c0 = unpack_sym(C0.data(), p);

        std::vector<double> C = C0;
        // The kernel adds X'X to what C already holds, so C starts from random values and the
        // reference is X'X + C0. The initial values also enter the magnitude, since they take part
        // in the rounding.
        num_crossprod_accumulate(X.data(), m, p, C.data());
        Dense ref = matmul(transpose(xd, m, p), xd, p, m, p), mag = matmul(transpose(absd(xd), m, p), absd(xd), p, m, p);
        for (size_t i = 0; i < ref.size(); i++) {
            ref[i] += c0[i];
            mag[i] += std::fabs(c0[i]);
        }
        expect_near_dense(C.data(), pack_lower(ref, p), pack_lower(mag, p), kUnits, "crossprod");

        auto Cm0 = random_vec(rng, packed_size(m));
        std::vector<double> Cm = Cm0;
        // The counterpart for rows adds XX', which is m x m, and so needs a packed target of order
        // m instead of p.
        num_crossprod_rows_accumulate(X.data(), m, p, Cm.data());
        Dense rr = matmul(xd, transpose(xd, m, p), m, p, m), rm = matmul(absd(xd), transpose(absd(xd), m, p), m, p, m);
        Dense cm0 = unpack_sym(Cm0.data(), m);
        for (size_t i = 0; i < rr.size(); i++) {
            rr[i] += cm0[i];
            rm[i] += std::fabs(cm0[i]);
        }
        expect_near_dense(Cm.data(), pack_lower(rr, m), pack_lower(rm, m), kUnits, "crossprod_rows");

        auto x = random_vec(rng, p);
        x[0] = 0.0;  // a zero row is left alone
        std::vector<double> A = C0;
        // For p = 1 the vector is just {0}, yet 1 is still expected: a zero x does not change the
        // return value. The case that returns 0 is alpha == 0, tested under the stated cases.
        EXPECT_EQ(num_packed_rank1_scaled(x.data(), p, -0.5, A.data()), 1);
        for (int i = 0; i < p; i++)
            for (int j = 0; j <= i; j++) {
                // Exact comparison is possible because an element receives one product and one
                // sum, and scaling by -0.5 is exact in binary. Row 0 is expected unchanged because
                // x[0] is zero.
                double want = i == 0 ? C0[num_packed_index(i, j)]
                                     : C0[num_packed_index(i, j)] + (-0.5 * x[i]) * x[j];
                EXPECT_EQ(A[num_packed_index(i, j)], want);
            }
        A = C0;
        EXPECT_EQ(num_packed_rank1(x.data(), p, A.data()), 1);
        // Column 0 is multiplied by x[0] = 0, so these elements have to keep their starting
        // values.
        for (int i = 1; i < p; i++)
            EXPECT_EQ(A[num_packed_index(i, 0)], C0[num_packed_index(i, 0)] + x[i] * x[0]);

        auto y = random_vec(rng, m);
        // The m * p values of X are reinterpreted here as p rows of m, so x supplies the factor
        // for a row and y the one for a column. Row 0 must stay as it was.
        std::vector<double> R = X;
        num_dense_rank1(x.data(), y.data(), R.data(), p, m);
        for (int i = 0; i < p; i++)
            for (int j = 0; j < m; j++)
                EXPECT_EQ(R[i * m + j], i == 0 ? X[i * m + j] : X[i * m + j] + x[i] * y[j]);
    }
}

TEST_P(PackedRandom, TransposeCopy) {
    std::mt19937_64 rng(14);
    // The shapes include a single row, a single column and sizes that are not multiples of four,
    // so leftover rows and columns are exercised.
    for (auto [rows, cols] : {std::pair{1, 5}, {5, 1}, {3, 4}, {9, 13}}) {
        auto src = random_vec(rng, static_cast<size_t>(rows) * cols);
        std::vector<double> dst(src.size());
        num_transpose_copy(src.data(), dst.data(), rows, cols);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                EXPECT_EQ(dst[j * rows + i], src[i * cols + j]);
        // Transposing a single row or column does not change the order in memory: for 1 x 5,
        // element (0, j) goes to index j again.
        if (rows == 1 || cols == 1) {
            EXPECT_EQ(dst, src);
        }
    }
}

// Runs each PackedRandom test once with use_wide(false) and once with use_wide(true).
INSTANTIATE_TEST_SUITE_P(Builds, PackedRandom, ::testing::Values(false, true), num_build_name);

TEST_F(PackedTest, StatedCases) {
    // A packs the symmetric matrix with rows (1, 2) and (2, 3). With a vector of ones the
    // quadratic form is the sum of all four elements, 1 + 2 + 2 + 3 = 8.
    const double A[3] = {1, 2, 3}, ones[2] = {1, 1};
    EXPECT_EQ(num_packed_quadform(ones, A, 2, 1), 8.0);
    // Its own product: the sum of the squares of the full matrix.
    EXPECT_EQ(num_packed_trace_product(A, A, 2), 1.0 + 4.0 + 4.0 + 9.0);
    // The 99s sit in the gaps of a stride 2 vector. Reading any of them would move the result away
    // from 8.
    double x4[4] = {1, 99, 1, 99};
    EXPECT_EQ(num_packed_quadform(x4, A, 2, 2), 8.0);
    // Zero and negative orders both count as empty and give 0, although the arrays passed in hold
    // data.
    for (int n : {0, -1}) {
        EXPECT_EQ(num_packed_trace(A, n), 0.0);
        EXPECT_EQ(num_packed_trace_product(A, A, n), 0.0);
        EXPECT_EQ(num_packed_quadform(ones, A, n, 1), 0.0);
        EXPECT_EQ(num_packed_bilinear(ones, ones, A, n), 0.0);
        EXPECT_EQ(num_dense_quadform_strided(ones, A, n, 1), 0.0);
    }
    EXPECT_EQ(num_packed_trace_xtax(ones, A, 2, 0), 0.0);

    double C[3] = {1, 2, 3}, C0[3] = {1, 2, 3};
    double X[4] = {1, 2, 3, 4};
    // Called twice to show accumulation. X has rows (1, 2) and (3, 4), so X'X packs to 10, 14, 20
    // and C ends at 1 + 20 = 21, 2 + 28 = 30 and 3 + 40 = 43.
    num_crossprod_accumulate(X, 2, 2, C);
    num_crossprod_accumulate(X, 2, 2, C);
    EXPECT_EQ(C[0], 1 + 2 * (1.0 + 9.0));
    EXPECT_EQ(C[1], 2 + 2 * (2.0 + 12.0));
    EXPECT_EQ(C[2], 3 + 2 * (4.0 + 16.0));

    // alpha == 0 touches nothing even with NaN in x; a NaN row is updated.
    double nanx[2] = {std::nan(""), 1.0};
    // The cross products above changed C, so it is restored before the byte comparison with C0.
    std::memcpy(C, C0, sizeof C);
    EXPECT_EQ(num_packed_rank1_scaled(nanx, 2, 0.0, C), 0);
    EXPECT_EQ(std::memcmp(C, C0, sizeof C), 0);
    // Negative zero compares equal to zero, so row 0 keeps its 1. Row 1 has a NaN factor, and NaN
    // * -0.0 is still NaN, which is why C[1] turns into NaN along with C[2].
    double zx[2] = {-0.0, std::nan("")};
    EXPECT_EQ(num_packed_rank1_scaled(zx, 2, 1.0, C), 1);
    EXPECT_EQ(C[0], 1.0);
    EXPECT_TRUE(std::isnan(C[1]) && std::isnan(C[2]));

    int row, col;
    // Each entry is a packed index, its row and its column, tied by index = row * (row + 1) / 2 +
    // col. Index 5 is 3 + 2, the end of row 2, and 6 starts row 3. The function returns the row
    // too, and takes the column pointer before the row pointer.
    const int split[][3] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0}};
    for (const auto &s : split) {
        EXPECT_EQ(num_packed_index_split(s[0], &col, &row), s[1]);
        EXPECT_EQ(row, s[1]);
        EXPECT_EQ(col, s[2]);
    }
}

TEST_F(PackedTest, EmptyProductsLeaveOutputsUntouched) {
    // Every call below has at least one zero dimension that makes the result empty, so the sevens
    // in Y must survive all of them.
    double A[3] = {1, 2, 3}, X[4] = {1, 2, 3, 4}, Y[4] = {7, 7, 7, 7};
    num_packed_matvec_strided(X, A, Y, 1, 0);
    num_packed_times_dense(A, X, Y, 0, 2);
    num_packed_times_dense(A, X, Y, 2, 0);
    num_dense_times_packed(X, A, Y, 0, 2);
    num_packed_tri_times_dense(A, X, Y, 2, 0);
    num_dense_times_packed_tri(X, A, Y, 0, 2);
    num_dense_product(X, X, Y, 0, 2, 2);
    num_packed_product_full(A, A, Y, 0);
    num_packed_times_tri_full(A, A, Y, 0);
    num_crossprod_accumulate(X, 2, 0, Y);
    num_crossprod_rows_accumulate(X, 0, 2, Y);
    num_dense_rank1(X, X, Y, 0, 2);
    num_transpose_copy(X, Y, 0, 3);
    for (double v : Y)
        EXPECT_EQ(v, 7.0);
}

// Kernels with two builds add in the same order in both: results agree bit for bit.
TEST_F(PackedTest, BuildsAgreeBitForBit) {
    if (!wide_available())
        GTEST_SKIP() << "no wide vectors on this processor";
    std::mt19937_64 rng(15);
    // Both sizes are odd, so a loop that handles two, four or eight elements at a time has a
    // remainder to finish.
    const int n = 13, m = 9;
    auto A = random_vec(rng, packed_size(n)), B = random_vec(rng, packed_size(n));
    auto X = random_vec(rng, static_cast<size_t>(n) * m), x = random_vec(rng, 2 * n);
    std::vector<double> out[2];
    for (int b = 0; b < 2; b++) {
        use_wide(b == 1);
        out[b].push_back(num_packed_trace_product(A.data(), B.data(), n));
        out[b].push_back(num_packed_quadform(x.data(), A.data(), n, 2));
        // C starts at 0.5 because the cross product adds to it; both builds need the same starting
        // values for the bytes to match.
        std::vector<double> R(static_cast<size_t>(n) * m), C(packed_size(m), 0.5), T(X.size());
        num_packed_tri_times_dense(A.data(), X.data(), R.data(), n, m);
        num_crossprod_accumulate(X.data(), n, m, C.data());
        num_transpose_copy(X.data(), T.data(), n, m);
        out[b].insert(out[b].end(), R.begin(), R.end());
        out[b].insert(out[b].end(), C.begin(), C.end());
        out[b].insert(out[b].end(), T.begin(), T.end());
    }
    // The sizes must match before memcmp, which reads the length of the first vector from both.
    ASSERT_EQ(out[0].size(), out[1].size());
    // Comparing bytes is stricter than ==: it tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0);
}

}  // namespace
