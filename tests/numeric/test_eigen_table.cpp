// Eigen-decomposition against LAPACK, the generalized inverse of the small examples,
// the reciprocal rule and the Eigenvalues table on the captured output.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "module/module.h"
#include "numeric/numeric.h"
#include "tests/support/frame_fixture.h"

// Follows a symmetric matrix from its eigen-decomposition to its generalized inverse and the
// printed table. The decomposition is tested on full storage with num_tridiagonalize_full followed
// by num_tridiag_ql_vectors, the second continuing from the arrays the first fills. The other
// tests use num_eigen_inverse_table and num_eigenvalue_table, which return the number of
// eigenvalues treated as zero and give those a reciprocal of 0. Purely numeric tests pass 0 first
// and a null output object; the table tests pass 1 and the object from manager(), then read what
// the host captured.
extern "C" void dsyev_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *w,
                       double *work, const int *lwork, int *info);

namespace {

class EigenTableTest : public FrameTest {
protected:
    void *manager() {
        // The numbers 3 and 7 are the lengths of the counted strings. The third attribute starts
        // null and receives the created object, which is why setup and the return value read
        // create[2].
        OutputAttr create[] = {mod_attr_counted(kOutKeyKind, "rvx", 3), mod_attr_counted(kOutKeyClass, "manager", 7),
                               mod_attr_object(kOutKeyCreated, nullptr), mod_attr_int(kOutKeyCreateOption, -1), mod_attr_int(kOutKeyCatalogue, 503)};
        // A function that returns a value cannot use ASSERT_EQ, so a failed creation is recorded
        // and execution carries on.
        EXPECT_EQ(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 5, create), 0);
        EXPECT_EQ(mod_output_manager_setup(create[2].value.p), 0);
        return create[2].value.p;
    }
};

TEST(EigenDecomposition, MatchesLapackAndReconstructs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1, 2, 5, 9}) {
        std::vector<double> full(n * n), V(n * n), d(n), e(n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j <= i; j++)
                full[i * n + j] = full[j * n + i] = u(rng);
        // V enters as the matrix and leaves as the eigenvectors, so full is kept for the residual
        // check and LAPACK gets its own copy.
        V = full;
        num_tridiagonalize_full(n, V.data(), d.data(), e.data());
        ASSERT_EQ(num_tridiag_ql_vectors(n, V.data(), d.data(), e.data(), 1), 0);
        std::vector<double> a = full, wl(n), work(64 * n);
        int lwork = 64 * n, info;
        dsyev_("N", "U", &n, a.data(), &n, wl.data(), work.data(), &lwork, &info);
        ASSERT_EQ(info, 0);
        for (int k = 0; k < n; k++) {
            EXPECT_NEAR(d[k], wl[n - 1 - k], 1e-14) << n << " " << k;  // largest first
            // Row k is a unit eigenvector: A v = lambda v.
            double norm = 0;
            for (int i = 0; i < n; i++) {
                // The vectors are tested through A v = lambda v rather than against LAPACK's,
                // since an eigenvector's sign is arbitrary. The norm check is needed as well,
                // because a zero vector would satisfy the equation.
                double s = 0;
                for (int j = 0; j < n; j++)
                    s += full[i * n + j] * V[k * n + j];
                EXPECT_NEAR(s, d[k] * V[k * n + i], 1e-13);
                norm += V[k * n + i] * V[k * n + i];
            }
            EXPECT_NEAR(norm, 1.0, 1e-14);
        }
    }
}

TEST(EigenDecomposition, GeneralizedInverseOfTheSmallExamples) {
    double A1[1] = {4}, ev1[1], V1[1], w1[1];
    EXPECT_EQ(num_eigenvalue_table(0, 0, 1, 0, 0.0, A1, ev1, V1, w1, nullptr), 0);
    EXPECT_EQ(A1[0], 0.25);
    EXPECT_EQ(ev1[0], 0.25);
    // At order 1 V comes back as 0.25 too, not as the unit vector 1.
    EXPECT_EQ(V1[0], 0.25);

    // [[2 1] [1 2]]: eigenvalues 3 and 1, inverse [[2 -1] [-1 2]] / 3; ev returns the
    // reciprocals in the order of the eigenvalues, largest first.
    double A2[3] = {2, 1, 2}, ev2[2], V2[4], w2[2];
    EXPECT_EQ(num_eigenvalue_table(0, 0, 2, 0, 0.0, A2, ev2, V2, w2, nullptr), 0);
    // The eigenvalue 3 contributes 1/3 * 1/2 = 1/6 to each entry, and 1 contributes 1/2 on the
    // diagonal and -1/2 off it: 1/6 + 1/2 = 2/3 and 1/6 - 1/2 = -1/3.
    EXPECT_NEAR(A2[0], 2.0 / 3, 1e-15);
    EXPECT_NEAR(A2[1], -1.0 / 3, 1e-15);
    EXPECT_NEAR(A2[2], 2.0 / 3, 1e-15);
    EXPECT_NEAR(ev2[0], 1.0 / 3, 1e-15);
    EXPECT_NEAR(ev2[1], 1.0, 1e-15);

    double none = num_missing;
    // [[1 1] [1 1]]: eigenvalues 2 and 0; with one zero expected the generalized inverse
    // is [[1 1] [1 1]] / 4.
    double A3[3] = {1, 1, 1}, ev3[2], V3[4], w3[2];
    // The fourth argument is the number of zeros expected, used here with a missing tolerance.
    // Only the eigenvalue 2 contributes, giving 1/2 * 1/2 = 1/4 in each entry.
    EXPECT_EQ(num_eigenvalue_table(0, 0, 2, 1, none, A3, ev3, V3, w3, nullptr), 1);
    EXPECT_NEAR(A3[0], 0.25, 1e-15);
    EXPECT_NEAR(A3[1], 0.25, 1e-15);
    EXPECT_NEAR(A3[2], 0.25, 1e-15);
    EXPECT_NEAR(ev3[0], 0.5, 1e-15);
    EXPECT_EQ(ev3[1], 0.0);

    double A0[1] = {7};
    // Order 0 returns without touching the matrix and accepts null for the other arrays.
    EXPECT_EQ(num_eigenvalue_table(0, 0, 0, 0, 0.0, A0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(A0[0], 7);
}

TEST(EigenDecomposition, ReciprocalRule) {
    double none = num_missing;
    double lam[5];
    double ev[2] = {5, 1e-12};
    // With a tolerance of 1e-10 and no expected count, 1e-12 is taken as zero and 5 is inverted.
    EXPECT_EQ(num_eigen_inverse_table(0, 2, 0, 1e-10, ev, lam, nullptr), 1);
    EXPECT_EQ(lam[0], 0.2);
    EXPECT_EQ(lam[1], 0);
    // The zero window grows toward the neighbour of smaller magnitude.
    double ev5[5] = {9, 3, -0.001, 0.002, -4};
    // After -0.001 and 0.002 one more zero is required. The neighbours are 3 and -4, and 3 is
    // smaller in magnitude, so its reciprocal becomes 0 while -4 still yields -0.25.
    EXPECT_EQ(num_eigen_inverse_table(0, 5, 3, none, ev5, lam, nullptr), 3);
    EXPECT_EQ(lam[0], 1.0 / 9);
    EXPECT_EQ(lam[1], 0);
    EXPECT_EQ(lam[2], 0);
    EXPECT_EQ(lam[3], 0);
    EXPECT_EQ(lam[4], -0.25);
    // Exact zeros with no zero count expected are counted, not reported as 0.
    double diag[3] = {2, 0, 4};
    EXPECT_EQ(num_eigen_inverse_table(0, 3, 0, none, diag, lam, nullptr), 1);
    // The values are not sorted, and each reciprocal stays at the position of its eigenvalue.
    EXPECT_EQ(lam[0], 0.5);
    EXPECT_EQ(lam[1], 0);
    EXPECT_EQ(lam[2], 0.25);
}

TEST_F(EigenTableTest, TableMarksTheZerosAndAddsTheNote) {
    void *out = manager();
    double A[3] = {1, 1, 1}, ev[2], V[4], w[2];
    ASSERT_EQ(num_eigenvalue_table(1, 0, 2, 1, num_missing, A, ev, V, w, out), 1);
    const HoCapture &cap = ho_capture();
    ASSERT_EQ(cap.tables.size(), 1u);
    const HoTable &t = cap.tables[0];
    EXPECT_EQ(t.name, "Eigenvalues");
    EXPECT_EQ(t.template_path, "Lume.NLP.Eigenvalues");
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0][0].i, 1);
    // Both markers are two characters wide, blank or asterisk.
    EXPECT_EQ(t.rows[0][1].text, "  ");
    EXPECT_EQ(t.rows[1][1].text, "* ");
    double e0, e1;
    // Cells keep a double as its raw 64 bits, so the value is copied out bytewise.
    std::memcpy(&e0, &t.rows[0][2].bits, 8);
    std::memcpy(&e1, &t.rows[1][2].bits, 8);
    // The table shows the eigenvalues 2 and 0 themselves, not the reciprocals that ev returns.
    EXPECT_NEAR(e0, 2.0, 1e-15);
    EXPECT_NEAR(e1, 0.0, 1e-15);
    ASSERT_EQ(cap.events.size(), 2u);
    EXPECT_TRUE(cap.events[1].is_note);
    EXPECT_EQ(cap.events[1].text, "1 eigenvalue marked with an asterisk is treated as zero.");
}

TEST_F(EigenTableTest, DiagonalStorageKeepsTheValuesAndMarksTheZero) {
    void *out = manager();
    double A[3] = {2, 0, 4}, w[3];
    // Here 2 as the second argument selects diagonal storage: A holds just the three diagonal
    // values, where a packed matrix of order 3 would need six. The reciprocals arrive in w, so ev
    // and V may be null.
    ASSERT_EQ(num_eigenvalue_table(1, 2, 3, 0, num_missing, A, nullptr, nullptr, w, out), 1);
    EXPECT_EQ(w[0], 0.5);
    EXPECT_EQ(w[1], 0.0);
    EXPECT_EQ(w[2], 0.25);
    EXPECT_EQ(A[1], 0.0);
    const HoTable &t = ho_capture().tables.at(0);
    ASSERT_EQ(t.rows.size(), 3u);
    // The asterisk is on the middle row, so rows follow storage order; sorting by size would have
    // put the zero last.
    EXPECT_EQ(t.rows[1][1].text, "* ");
    EXPECT_EQ(t.rows[2][1].text, "  ");
    EXPECT_NE(listing_text().find("Eigenvalues"), std::string::npos);
}

}  // namespace
