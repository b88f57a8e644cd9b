// Packed congruence and sandwich transforms against dense computations on random
// matrices, with the stated identities (identity, diagonal and inverse factors).
#include <cmath>
#include <cstring>

#include "numeric/numeric.h"
#include "tests/numeric/dense_ref.h"
#include "tests/support/fake_host.h"

namespace {

// The allowance is 16 * 2^-52, about 3.6e-15, times the sum of |terms|, not times the result, so
// an entry that cancels to nearly zero is not held to an impossible relative accuracy.
constexpr double kUnits = 16.0;

// The parameter picks the kernel build through use_wide, so each TEST_P body runs once per build
// on the same seeded data.
class CongruenceRandom : public NumHostTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        NumHostTest::SetUp();
        use_wide(GetParam());
    }
};

// Packed lower triangle of ref and of the magnitude computation.
void expect_packed(const std::vector<double> &got, const Dense &ref, const Dense &mag, int n,
                   const char *what) {
    // Both references are packed the same way as got, so element i means the same entry in all
    // three; what lies above the diagonal of ref is not compared.
    expect_near_dense(got.data(), pack_lower(ref, n), pack_lower(mag, n), kUnits, what);
}

// Three layouts of X are checked: vectors stored one after another, vectors as strided columns,
// and the row form X A X'. The first two give X'AX, in which the order of A is the length of a
// vector and the order of C is their number.
TEST_P(CongruenceRandom, XtaxFamily) {
    std::mt19937_64 rng(41);
    for (int n : {1, 2, 5, 9}) {
        for (int m : {1, 2, 4}) {
            auto A = random_vec(rng, packed_size(n));
            auto X = random_vec(rng, static_cast<size_t>(n) * m);  // m vectors one after another
            Dense a = unpack_sym(A.data(), n);
            // As stored, X is m rows of length n, one vector per row; transposing it puts the
            // vectors in columns, so that X'AX comes out m x m.
            Dense xc = transpose(dense_of(X.data(), X.size()), m, n);  // n x m, columns = vectors
            Dense ref = matmul(transpose(xc, n, m), matmul(a, xc, n, n, m), m, n, m);
            // This is the same product with absolute values throughout, which gives the rounding
            // bound for each entry of ref.
            Dense mag = matmul(transpose(absd(xc), n, m), matmul(absd(a), absd(xc), n, n, m), m, n, m);
            std::vector<double> C(packed_size(m), 0.0), work(n);
            num_packed_xtax(A.data(), n, X.data(), m, C.data(), work.data(), 0);
            expect_packed(C, ref, mag, m, "xtax");
            // With the last argument 1 the product is added to what C2 holds. It starts as the
            // first result, so the sum is twice that.
            std::vector<double> C2 = C;
            num_packed_xtax(A.data(), n, X.data(), m, C2.data(), work.data(), 1);
            for (size_t i = 0; i < C.size(); i++)
                EXPECT_NEAR(C2[i], 2 * C[i], 1e-14 * (1 + std::fabs(C[i])));

            // Columns of an n x m row-major X (here A is m x m and C is n x n).
            auto Am = random_vec(rng, packed_size(m));
            // Xs is read as m rows of n, so a vector is a column of length m whose components lie
            // n apart.
            auto Xs = random_vec(rng, static_cast<size_t>(m) * n);
            Dense am = unpack_sym(Am.data(), m), xs = dense_of(Xs.data(), Xs.size());
            Dense rs = matmul(transpose(xs, m, n), matmul(am, xs, m, m, n), n, m, n);
            Dense ms = matmul(transpose(absd(xs), m, n), matmul(absd(am), absd(xs), m, m, n), n, m, n);
            // The ones are there to be overwritten: with the last argument 0 the old content of Cs
            // must not show in the result.
            std::vector<double> Cs(packed_size(n), 1.0), ws(m);
            num_packed_xtax_strided(Xs.data(), Am.data(), Cs.data(), m, n, ws.data(), 0);
            expect_packed(Cs, rs, ms, n, "xtax_strided");
            std::vector<double> Cs3 = Cs;
            // A last argument of 3 adds three times the product to the one already there, hence
            // the factor 4 below.
            num_packed_xtax_strided(Xs.data(), Am.data(), Cs3.data(), m, n, ws.data(), 3);
            for (size_t i = 0; i < Cs.size(); i++)
                EXPECT_NEAR(Cs3[i], 4 * Cs[i], 1e-13 * (1 + std::fabs(Cs[i])));

            // Rows: C = X A X' for X m x n.
            Xs[0] = 0.0;  // zero components are skipped
            // The dense copy has to be rebuilt after the change to Xs[0], or the reference would
            // describe another matrix. When n is 1 the whole first row of X is now zero, and so
            // are the first row and column of the result.
            xs = dense_of(Xs.data(), Xs.size());
            // A is the n x n matrix from the top of the loop again, not Am, because here the rows
            // of X have length n.
            Dense rr = matmul(xs, matmul(a, transpose(xs, m, n), n, n, m), m, n, m);
            Dense mr = matmul(absd(xs), matmul(absd(a), transpose(absd(xs), m, n), n, n, m), m, n, m);
            std::vector<double> Cr(packed_size(m), 0.0);
            num_packed_xax_rows(Xs.data(), A.data(), Cr.data(), m, n, 0);
            expect_packed(Cr, rr, mr, m, "xax_rows");
        }
    }
}

// The congruence kernels form T A T' and the tri_product kernels T' A T, both in place over A.
// Each is run with a full triangle T and with a banded Tp, and the profile forms must match the
// same references on Tp.
TEST_P(CongruenceRandom, TriangularCongruencesAndProfiles) {
    std::mt19937_64 rng(42);
    for (int n : {1, 2, 4, 8, 11}) {
        auto A = random_vec(rng, packed_size(n)), T = random_vec(rng, packed_size(n));
        // A banded profile whose start never moves left: row i reaches back w_i columns.
        std::vector<int> widths(n);
        // The widths count the diagonal and run 1, 2, 3, 3, ..., so row i begins at column i -
        // widths[i] + 1: rows 0 to 4 begin at columns 0, 0, 0, 1, 2.
        for (int i = 0; i < n; i++)
            widths[i] = std::min(i + 1, 3);
        std::vector<double> Tp = T;
        // Entries left of the profile are set to zero so that the dense reference, which uses the
        // whole triangle, describes the same matrix as the profile kernels. In row 4 columns 0 and
        // 1 are cleared and 2 to 4 stay.
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i - widths[i]; j++)
                Tp[num_packed_index(i, j)] = 0.0;
        Dense a = unpack_sym(A.data(), n);
        std::vector<double> work(static_cast<size_t>(n) * n);
        for (const std::vector<double> *tri : {&T, &Tp}) {
            Dense t = unpack_tri(tri->data(), n), tt = transpose(t, n, n);
            Dense tat = matmul(t, matmul(a, tt, n, n, n), n, n, n);
            Dense tatm = matmul(absd(t), matmul(absd(a), absd(tt), n, n, n), n, n, n);
            Dense tta = matmul(tt, matmul(a, t, n, n, n), n, n, n);
            Dense ttam = matmul(absd(tt), matmul(absd(a), absd(t), n, n, n), n, n, n);
            // The kernels overwrite their matrix argument, so B is loaded from A again before
            // every call.
            std::vector<double> B = A;
            num_packed_congruence(tri->data(), B.data(), n, work.data());
            expect_packed(B, tat, tatm, n, "congruence");
            B = A;
            num_packed_tri_product(tri->data(), B.data(), n, work.data());
            expect_packed(B, tta, ttam, n, "tri_product");
            // T is left out because it has nonzero entries outside the widths, so its reference
            // would not match a profile result.
            if (tri == &Tp) {
                B = A;
                num_packed_congruence_profile(Tp.data(), B.data(), n, work.data(), widths.data());
                expect_packed(B, tat, tatm, n, "congruence_profile");
                B = A;
                num_packed_tri_product_profile(Tp.data(), B.data(), n, work.data(), widths.data());
                expect_packed(B, tta, ttam, n, "tri_product_profile");
            }
        }
        // Full profiles reproduce the plain congruence exactly.
        std::vector<int> full(n);
        // A width of i + 1 reaches back to column 0, so no entry of T is left out.
        for (int i = 0; i < n; i++)
            full[i] = i + 1;
        std::vector<double> B1 = A, B2 = A;
        num_packed_congruence(T.data(), B1.data(), n, work.data());
        num_packed_congruence_profile(T.data(), B2.data(), n, work.data(), full.data());
        for (size_t i = 0; i < B1.size(); i++)
            EXPECT_NEAR(B1[i], B2[i], 1e-15 * (1 + std::fabs(B1[i])));
    }
}

TEST_P(CongruenceRandom, SandwichGramAndSquares) {
    std::mt19937_64 rng(43);
    for (int n : {1, 2, 3, 6, 10}) {
        auto A = random_vec(rng, packed_size(n)), B = random_vec(rng, packed_size(n));
        // The same packed numbers in B are read in two ways: as the symmetric b for the sandwich
        // and the products, and as the lower triangle l for the Gram forms.
        Dense a = unpack_sym(A.data(), n), b = unpack_sym(B.data(), n), l = unpack_tri(B.data(), n);
        std::vector<double> work(static_cast<size_t>(n) * n);

        // S holds B on entry and A B A on return.
        std::vector<double> S = B;
        num_packed_sandwich(A.data(), S.data(), n, work.data());
        expect_packed(S, matmul(a, matmul(b, a, n, n, n), n, n, n),
                      matmul(absd(a), matmul(absd(b), absd(a), n, n, n), n, n, n), n, "sandwich");

        Dense lt = transpose(l, n, n);
        std::vector<double> G = B;
        // tri_gram turns the packed factor L into L'L in place, and tri_outer below turns it into
        // LL'.
        num_packed_tri_gram(G.data(), n);
        expect_packed(G, matmul(lt, l, n, n, n), matmul(absd(lt), absd(l), n, n, n), n, "tri_gram");
        G = B;
        num_packed_tri_outer(G.data(), n);
        expect_packed(G, matmul(l, lt, n, n, n), matmul(absd(l), absd(lt), n, n, n), n, "tri_outer");

        std::vector<double> C(packed_size(n));
        num_packed_square(A.data(), C.data(), n);
        expect_packed(C, matmul(a, a, n, n, n), matmul(absd(a), absd(a), n, n, n), n, "square");
        // C still holds the square of A here, so the check also shows that sym_product replaces
        // the content of C and does not add to it.
        num_packed_sym_product(A.data(), B.data(), C.data(), n);
        // AB alone is not symmetric in general, but AB + BA is, so it can be returned as a packed
        // triangle.
        Dense ab = matmul(a, b, n, n, n), ba = matmul(b, a, n, n, n);
        Dense abm = matmul(absd(a), absd(b), n, n, n);
        for (size_t i = 0; i < ab.size(); i++) {
            ab[i] += ba[i];
            abm[i] *= 2;
        }
        expect_packed(C, ab, abm, n, "sym_product");
    }
}

// false and true are the values handed to use_wide in SetUp.
INSTANTIATE_TEST_SUITE_P(Builds, CongruenceRandom, ::testing::Values(false, true), num_build_name);

using CongruenceTest = NumHostTest;

// The inputs are small integers and halves, so the products and sums are exact in double and the
// results can be compared with EXPECT_EQ and memcmp without a tolerance.
TEST_F(CongruenceTest, StatedIdentities) {
    const double I2[3] = {1, 0, 1}, X[4] = {1, 0, 0, 1};
    // The nines would show up in the result if a last argument of 0 did not overwrite C.
    double C[3] = {9, 9, 9}, work[4];
    num_packed_xtax(I2, 2, X, 2, C, work, 0);
    EXPECT_EQ(C[0], 1.0);
    EXPECT_EQ(C[1], 0.0);
    EXPECT_EQ(C[2], 1.0);

    // Unpacked, A has the rows (4, 2, 1), (2, 5, 3), (1, 3, 6), and x'Ax = 1 + 5 + 24 - 2 + 2 - 12
    // = 18. The second call adds another 18 to q, giving 36.
    const double A[6] = {4, 2, 5, 1, 3, 6}, x[3] = {0.5, -1, 2};
    double q[1] = {0}, w3[9];
    num_packed_xtax(A, 3, x, 1, q, w3, 0);
    EXPECT_EQ(q[0], num_packed_quadform(x, A, 3, 1));
    num_packed_xtax(A, 3, x, 1, q, w3, 1);
    EXPECT_EQ(q[0], 2 * num_packed_quadform(x, A, 3, 1));

    const double I3[6] = {1, 0, 1, 0, 0, 1}, D3[6] = {2, 0, 3, 0, 0, 5};
    double B[6];
    std::memcpy(B, A, sizeof B);
    num_packed_congruence(I3, B, 3, w3);
    EXPECT_EQ(std::memcmp(B, A, sizeof B), 0);
    num_packed_sandwich(I3, B, 3, w3);
    EXPECT_EQ(std::memcmp(B, A, sizeof B), 0);
    // This step relies on B still being equal to A after the two identity transforms. Entry (2,
    // 1), for instance, becomes 3 * 5 * 3 = 45.
    num_packed_congruence(D3, B, 3, w3);
    const double d[3] = {2, 3, 5};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j <= i; j++)
            EXPECT_EQ(B[num_packed_index(i, j)], A[num_packed_index(i, j)] * d[i] * d[j]);

    // L has the rows (2, 0) and (3, 5). L'L is therefore (4 + 9, 15, 25) in packed order, while
    // LL' is (4, 6, 9 + 25).
    double L[3] = {2, 3, 5};  // (a, b, c)
    num_packed_tri_gram(L, 2);
    EXPECT_EQ(L[0], 4.0 + 9.0);
    EXPECT_EQ(L[1], 15.0);
    EXPECT_EQ(L[2], 25.0);
    double M[3] = {2, 3, 5};
    num_packed_tri_outer(M, 2);
    EXPECT_EQ(M[0], 4.0);
    EXPECT_EQ(M[1], 6.0);
    EXPECT_EQ(M[2], 9.0 + 25.0);

    double untouched[6];
    std::memcpy(untouched, A, sizeof untouched);
    // An order of zero must leave the matrix alone. For xtax that holds for a zero vector length
    // as well as for zero vectors, even with the overwriting argument 0: the output is not
    // cleared.
    num_packed_congruence(I3, untouched, 0, w3);
    num_packed_tri_product(I3, untouched, 0, w3);
    num_packed_sandwich(I3, untouched, 0, w3);
    num_packed_tri_gram(untouched, 0);
    num_packed_tri_outer(untouched, 0);
    num_packed_xtax(A, 0, x, 1, untouched, w3, 0);
    num_packed_xtax(A, 3, x, 0, untouched, w3, 0);
    EXPECT_EQ(std::memcmp(untouched, A, sizeof untouched), 0);
}

// With T = L^-1 from the triangular inverse: L^-1 (L L') L^-T = I and
// L' (L^-T L^-1) L = I.
TEST_F(CongruenceTest, InverseFactorGivesTheIdentity) {
    std::mt19937_64 rng(44);
    const int n = 6;
    auto L = random_vec(rng, packed_size(n));
    // Diagonal entries of 2 and 3 replace the random ones, which could be close to zero, so the
    // factor is invertible and the absolute tolerance of 1e-14 can be met.
    for (int i = 0; i < n; i++)
        L[num_packed_index(i, i)] = 2.0 + i % 2;
    Dense l = unpack_tri(L.data(), n);
    Dense llt = pack_lower(matmul(l, transpose(l, n, n), n, n, n), n);
    std::vector<double> Linv = L, work(static_cast<size_t>(n) * n);
    // The inverse is left in Linv, and a return of 0 is needed before it can be used, hence
    // ASSERT.
    ASSERT_EQ(num_packed_pivot_test(Linv.data(), n, work.data(), 0.0), 0);
    // The product is formed in long double and rounded to double once, here.
    std::vector<double> A(llt.begin(), llt.end());
    num_packed_congruence(Linv.data(), A.data(), n, work.data());
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            EXPECT_NEAR(A[num_packed_index(i, j)], i == j ? 1.0 : 0.0, 1e-14);
    // The inverse as computed, not an exact one, enters this second reference, so its rounding
    // error is part of what the tolerance has to cover.
    Dense li = unpack_tri(Linv.data(), n);
    Dense ltl = pack_lower(matmul(transpose(li, n, n), li, n, n, n), n);
    std::vector<double> B(ltl.begin(), ltl.end());
    num_packed_tri_product(L.data(), B.data(), n, work.data());
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            EXPECT_NEAR(B[num_packed_index(i, j)], i == j ? 1.0 : 0.0, 1e-14);
}

// The forms for an order known where the caller is compiled (a random-effect level's one to
// three effects) give the kernels' bits, whichever build the kernels run.
template <int N>
void expect_small_order_bits(std::mt19937_64 &rng) {
    // One draw of A and T serves all three comparisons; got and want start as equal copies because
    // both forms work in place.
    auto A = random_vec(rng, packed_size(N)), T = random_vec(rng, packed_size(N));
    std::vector<double> work(N * N), got = A, want = A;
    num_packed_congruence_n<N>(T.data(), got.data(), N, work.data());
    num_packed_congruence(T.data(), want.data(), N, work.data());
    // memcmp is stricter than comparing values: it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "congruence, order " << N;
    got = want = A;
    num_packed_tri_product_n<N>(T.data(), got.data(), N, work.data());
    num_packed_tri_product(T.data(), want.data(), N, work.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "tri_product, order " << N;
    const double trace = num_packed_trace_n<N>(A.data(), N), kernel = num_packed_trace(A.data(), N);
    EXPECT_EQ(std::memcmp(&trace, &kernel, sizeof trace), 0) << "trace, order " << N;
}

TEST_P(CongruenceRandom, SmallOrdersGiveTheKernelsBits) {
    std::mt19937_64 rng(46);
    // The generator is passed by reference and keeps advancing, so each draw and each order sees
    // new matrices.
    for (int draw = 0; draw < 20; draw++) {
        expect_small_order_bits<1>(rng);
        expect_small_order_bits<2>(rng);
        expect_small_order_bits<3>(rng);
    }
}

TEST_F(CongruenceTest, BuildsAgree) {
    if (!wide_available())
        GTEST_SKIP() << "no wide vectors on this processor";
    std::mt19937_64 rng(45);
    const int n = 12;
    auto A = random_vec(rng, packed_size(n)), T = random_vec(rng, packed_size(n));
    std::vector<double> out[2], work(static_cast<size_t>(n) * n);
    for (int b = 0; b < 2; b++) {
        // The switch applies to the kernel calls that follow it, so it is set anew in each pass:
        // out[0] comes from the narrow build and out[1] from the wide one.
        use_wide(b == 1);
        out[b] = A;
        num_packed_congruence(T.data(), out[b].data(), n, work.data());
    }
    // Unlike X'AX below, the triangular congruence has to give identical bits in both builds.
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0);

    // X'AX takes its rows through the row walk, whose builds may differ in the last bits.
    const int m = 5;
    auto X = random_vec(rng, static_cast<size_t>(n) * m);
    std::vector<double> C[2];
    for (int b = 0; b < 2; b++) {
        use_wide(b == 1);
        C[b].assign(packed_size(m), 0.0);
        num_packed_xtax(A.data(), n, X.data(), m, C[b].data(), work.data(), 0);
    }
    Dense xc = transpose(dense_of(X.data(), X.size()), m, n);
    // The same product on magnitudes scales the allowed difference: 4 * 2^-52 of the sum of
    // |terms| for each entry.
    Dense mag = pack_lower(matmul(transpose(absd(xc), n, m),
                                  matmul(absd(unpack_sym(A.data(), n)), absd(xc), n, n, m), m, n, m), m);
    for (size_t i = 0; i < C[0].size(); i++)
        EXPECT_NEAR(C[0][i], C[1][i], static_cast<double>(4 * 2.220446049250313e-16L * mag[i]));
}

}  // namespace
