// Packed reshaping, the free submatrix and the reduced-space matrices against dense
// products with an explicit null-space basis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nlp/linalg/reduced_matrix.h"
#include "tests/nlp_linalg/support.h"

namespace {

// The packed matrix of A restricted to the index list idx (in list order).
Vec restrict_to(const Vec &A, const std::vector<int> &idx) {
    int m = static_cast<int>(idx.size());
    Vec out(static_cast<size_t>(m) * (m + 1) / 2);
    // The list may be unsorted: for idx = {4, 1} entry (1, 0) is A at (1, 4), so pk has to accept
    // either argument order.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j <= i; ++j) out[pk(i, j)] = A[pk(idx[i], idx[j])];
    return out;
}

// Ascending positions whose flag is zero, plus extra even if its own flag is set. Flags {0, 1, 0,
// 0, 2, 0} with extra 4 give 0, 2, 3, 4, 5; the default -1 matches no position.
std::vector<int> where(const std::vector<int> &flags, int extra = -1) {
    std::vector<int> r;
    for (int j = 0; j < static_cast<int>(flags.size()); ++j)
        if (flags[j] == 0 || j == extra) r.push_back(j);
    return r;
}

TEST(PackedReshape, Modes) {
    const int n = 6;
    std::mt19937 rng(1);
    Vec A = random_vec(n * (n + 1) / 2, rng);
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    // First, inner and last index cover the cases of nothing before and nothing after the gap.
    for (int k : {0, 2, n - 1}) {   // mode 1 deletes row and column k
        Vec B = A;
        nlp_packed_reshape(1, n, k, nullptr, nullptr, B.data());
        std::vector<int> keep = all;
        keep.erase(keep.begin() + k);
        Vec want = restrict_to(A, keep);
        // Only the leading 5 * 6 / 2 = 15 entries are defined after the deletion; what remains
        // behind them is not compared.
        EXPECT_EQ(Vec(B.begin(), B.begin() + want.size()), want) << k;
    }
    // The values 1 and 2 both drop their variable, since only zero or non-zero counts.
    std::vector<int> flags = {0, 1, 0, 0, 2, 0};   // S = {0, 2, 3, 5}
    {   // mode 3 compresses; all-zero flags keep the matrix; all non-zero empty it
        Vec B = A;
        nlp_packed_reshape(3, n, 0, flags.data(), nullptr, B.data());
        Vec want = restrict_to(A, where(flags));
        EXPECT_EQ(Vec(B.begin(), B.begin() + want.size()), want);
        std::vector<int> zeros(n, 0);
        B = A;
        nlp_packed_reshape(3, n, 0, zeros.data(), nullptr, B.data());
        EXPECT_EQ(B, A);
    }
    for (int k : {1, 4}) {   // k outside S
        Vec Sk = restrict_to(A, where(flags, k));   // compressed to S plus k
        Vec S = restrict_to(A, where(flags));
        // mode 2 drops k
        Vec B = Sk;
        // The compressed matrix goes back into storage of full length, as the kernel is called
        // with the full order n.
        B.resize(A.size());
        nlp_packed_reshape(2, n, k, flags.data(), nullptr, B.data());
        EXPECT_EQ(Vec(B.begin(), B.begin() + S.size()), S) << k;
        // mode 6 with the full matrix's row k rebuilds S plus k
        Vec row(n);
        // The row is indexed by the full variable numbers, so the kernel itself has to pick out
        // the entries that belong to S plus k.
        for (int j = 0; j < n; ++j) row[j] = A[pk(k, j)];
        B = S;
        B.resize(A.size(), -1.0);
        nlp_packed_reshape(6, n, k, flags.data(), row.data(), B.data());
        EXPECT_EQ(Vec(B.begin(), B.begin() + Sk.size()), Sk) << k;
        // mode 5 inserts a zero row with values[0] on the diagonal; mode 2 undoes it
        B = S;
        B.resize(A.size(), -1.0);
        // A single double is enough because modes 4 and 5 may read only values[0].
        double d = 9.5;
        nlp_packed_reshape(5, n, k, flags.data(), &d, B.data());
        Vec C = Sk;
        // Mode 4 clears the existing row and column k and puts d on the diagonal, while mode 5 has
        // to make room first. Starting from S plus k and from S, both have to arrive at the same
        // matrix.
        nlp_packed_reshape(4, n, k, flags.data(), &d, C.data());   // mode 4 on S plus k
        EXPECT_EQ(Vec(B.begin(), B.begin() + C.size()), C);
        nlp_packed_reshape(2, n, k, flags.data(), nullptr, B.data());
        EXPECT_EQ(Vec(B.begin(), B.begin() + S.size()), S);
    }
    Vec B = A;
    // A mode outside 1 to 6 leaves the matrix as it is.
    nlp_packed_reshape(7, n, 1, flags.data(), nullptr, B.data());
    EXPECT_EQ(B, A);
}

TEST(FreeSubmatrix, SeparateAndInPlace) {
    const int n = 6;
    std::mt19937 rng(3);
    Vec H = random_vec(n * (n + 1) / 2, rng);
    // The order is deliberately not ascending. Written in place, H(4, 4) goes to packed position
    // 0, where H(0, 0) still stands, and that entry is needed later for list position 3. A simple
    // forward copy would destroy it.
    std::vector<int> fl = {4, 1, 5, 0, 2, 3};
    for (int n_free : {0, 1, 4, 6}) {
        std::vector<int> idx(fl.begin(), fl.begin() + n_free);
        Vec want = restrict_to(H, idx);
        Vec out(H.size(), -1.0), diag(n), work(n);
        nlp_free_submatrix(0, n, n_free, fl.data(), H.data(), out.data(), nullptr, nullptr);
        EXPECT_EQ(Vec(out.begin(), out.begin() + want.size()), want);
        Vec in = H;
        // Input and output are the same array, so this call gets the scratch vectors that the
        // separate one can do without.
        nlp_free_submatrix(0, n, n_free, fl.data(), in.data(), in.data(), diag.data(), work.data());
        EXPECT_EQ(Vec(in.begin(), in.begin() + want.size()), want) << n_free;
    }
    std::vector<int> ident = {0, 1, 2, 3, 4, 5};
    Vec in = H, diag(n), work(n);
    nlp_free_submatrix(0, n, n, ident.data(), in.data(), in.data(), diag.data(), work.data());
    EXPECT_EQ(in, H);
    // diagonal form, in place and separate alike
    Vec d = {1, 2, 3, 4, 5, 6}, out(21, -1.0), dcopy(n);
    nlp_free_submatrix(2, n, 3, fl.data(), d.data(), out.data(), dcopy.data(), nullptr);
    // The list 4, 1, 5 selects 5, 2 and 6, which go to the packed diagonal positions 0, 2 and 5.
    EXPECT_EQ(Vec(out.begin(), out.begin() + 6), (Vec{5, 0, 2, 0, 0, 6}));
    // The in-place diagonal needs room for the packed result, not just the 6 input values. The
    // output overwrites the input as it grows, so the same values as above have to survive that.
    Vec dd(21, 0.0);
    std::copy(d.begin(), d.end(), dd.begin());
    nlp_free_submatrix(2, n, 3, fl.data(), dd.data(), dd.data(), dcopy.data(), nullptr);
    EXPECT_EQ(Vec(dd.begin(), dd.begin() + 6), (Vec{5, 0, 2, 0, 0, 6}));
    // an entry outside 0..n-1 in the in-place dense form ends the run
    std::vector<int> bad = {4, 7, 0, 1, 2, 3};
    EXPECT_EQ(abort_status([&] {
                  nlp_free_submatrix(0, n, 3, bad.data(), in.data(), in.data(), diag.data(), work.data());
              }),
              9999);
    // Variable 4 appears twice among the first three entries, so the list is no permutation even
    // though each entry is within range.
    std::vector<int> dup = {4, 1, 4, 0, 2, 3};
    EXPECT_EQ(abort_status([&] {
                  nlp_free_submatrix(0, n, 3, dup.data(), in.data(), in.data(), diag.data(), work.data());
              }),
              9999);
}

// Z' H_FF Z, Z' D Z, Z M Z' against dense products with an explicit basis.
TEST(ReducedMatrices, AgainstDenseProducts) {
    const int n = 6, ld = n;
    std::mt19937 rng(8);
    Vec H = random_vec(n * (n + 1) / 2, rng);
    Vec hd = random_vec(n, rng);
    std::vector<int> fl = {5, 2, 0, 3, 1, 4};
    const int n_free = 4;
    // The last value makes n_red equal to n_free, the case without active linear constraints.
    for (int n_red : {1, 2, 3, 4}) {
        Vec Z(static_cast<size_t>(n) * n, 0.0);
        for (int j = 0; j < n_free; ++j)
            for (int i = 0; i < n_red; ++i) Z[j * ld + i] = random_vec(1, rng)[0];
        for (int form : {0, 2}) {
            // dense reference
            Vec want(static_cast<size_t>(n_red) * (n_red + 1) / 2, 0.0);
            for (int i = 0; i < n_red; ++i)
                for (int m = 0; m <= i; ++m) {
                    double s = 0.0;
                    for (int j = 0; j < n_free; ++j)
                        for (int l = 0; l < n_free; ++l) {
                            // Form 2 reads hd by variable number, so the list position j has to be
                            // mapped through fl first.
                            double h = form == 2 ? (j == l ? hd[fl[j]] : 0.0) : H[pk(fl[j], fl[l])];
                            s += Z[j * ld + i] * h * Z[l * ld + m];
                        }
                    want[pk(i, m)] = s;
                }
            const Vec &Hin = form == 2 ? hd : H;
            Vec out(want.size()), out2(want.size()), work(n_free), rowbuf(n);
            nlp_reduced_hessian_z(form, n, n_free, n_red, ld, fl.data(), Hin.data(), Z.data(),
                                  out.data(), work.data(), nullptr);
            // The row buffer may change how the entries of H are fetched but not a single bit of
            // the result.
            nlp_reduced_hessian_z(form, n, n_free, n_red, ld, fl.data(), Hin.data(), Z.data(),
                                  out2.data(), work.data(), rowbuf.data());
            EXPECT_LT(max_abs_diff(out, want), 1e-12) << n_red << " " << form;
            EXPECT_EQ(out, out2);
        }
        // Z' D Z from the packed diagonal, written over H
        Vec Hd = H, work(n_free);
        nlp_reduced_diag_hessian_z(n_free, n_red, ld, fl.data(), Hd.data(), Z.data(), work.data());
        for (int i = 0; i < n_red; ++i)
            for (int m = 0; m <= i; ++m) {
                double s = 0.0;
                for (int j = 0; j < n_free; ++j)
                    s += Z[j * ld + i] * H[pk(fl[j], fl[j])] * Z[j * ld + m];
                EXPECT_NEAR(Hd[pk(i, m)], s, 1e-12);
            }
        // Z M Z' back to the free block
        Vec M = random_vec(n_red * (n_red + 1) / 2, rng);
        // The 77 fill marks what must stay. With 4 free variables 10 of the 21 packed entries
        // belong to the free block, and the other 11 have to keep it.
        Vec out(n * (n + 1) / 2, 77.0), w(n_red);
        nlp_expand_reduced_matrix(n_free, n_red, ld, fl.data(), M.data(), Z.data(), out.data(), w.data());
        std::vector<bool> touched(out.size(), false);
        for (int j = 0; j < n_free; ++j)
            for (int l = 0; l <= j; ++l) {
                double s = 0.0;
                for (int a = 0; a < n_red; ++a)
                    for (int b = 0; b < n_red; ++b) s += Z[j * ld + a] * M[pk(a, b)] * Z[l * ld + b];
                EXPECT_NEAR(out[pk(fl[j], fl[l])], s, 1e-12);
                touched[pk(fl[j], fl[l])] = true;
            }
        for (size_t q = 0; q < out.size(); ++q)
            if (!touched[q]) {
                EXPECT_EQ(out[q], 77.0);
            }
    }
    // Z = identity gives H_FF in free-list order
    Vec I(static_cast<size_t>(n) * n, 0.0);
    // The identity basis reduces the product to the free submatrix, and with zeros and ones no
    // rounding occurs, which allows the exact comparison.
    for (int j = 0; j < n; ++j) I[j * n + j] = 1.0;
    Vec out(10), work(4);
    nlp_reduced_hessian_z(0, n, 4, 4, n, fl.data(), H.data(), I.data(), out.data(), work.data(), nullptr);
    EXPECT_EQ(out, restrict_to(H, {5, 2, 0, 3}));
}

// With no free variable the reduced order is n_red = -n_active <= 0: nothing is
// written; a caller-given positive order receives the zero matrix of the empty product.
TEST(ReducedMatrices, NoFreeVariables) {
    std::vector<int> fl = {0, 1, 2};
    Vec H = {1, 2, 3, 4, 5, 6}, Z(9, 1.0), out(6, 5.0), work(3);
    nlp_reduced_hessian_z(0, 3, 0, 0, 3, fl.data(), H.data(), Z.data(), out.data(), work.data(), nullptr);
    EXPECT_EQ(out, Vec(6, 5.0));
    nlp_reduced_hessian_z(0, 3, 0, 2, 3, fl.data(), H.data(), Z.data(), out.data(), work.data(), nullptr);
    // Order 2 has 2 * 3 / 2 = 3 packed entries; they lose the fill of 5 even though no term is
    // summed.
    EXPECT_EQ(Vec(out.begin(), out.begin() + 3), Vec(3, 0.0));
    Vec Hd = H;
    nlp_reduced_diag_hessian_z(0, 2, 3, fl.data(), Hd.data(), Z.data(), work.data());
    EXPECT_EQ(Vec(Hd.begin(), Hd.begin() + 3), Vec(3, 0.0));
    Vec M = {2}, o(6, 8.0);
    nlp_expand_reduced_matrix(0, 1, 3, fl.data(), M.data(), Z.data(), o.data(), work.data());
    EXPECT_EQ(o, Vec(6, 8.0));
    // Here the free block exists but the reduced matrix is empty. Z M Z' is then zero, so the
    // three entries for variables 0 and 1 are cleared and those of variable 2 keep their 8.
    nlp_expand_reduced_matrix(2, 0, 3, fl.data(), M.data(), Z.data(), o.data(), work.data());
    EXPECT_EQ(o, (Vec{0, 0, 0, 8, 8, 8}));
}

TEST(ReducedMatrices, CongruenceAndSandwich) {
    std::mt19937 rng(10);
    // Rows of Z are 5 apart with only 3 columns in use, and m differs from n, so swapped
    // dimensions or a wrong stride change the result.
    const int m = 4, n = 3, ld = 5;
    Vec Am = random_vec(m * (m + 1) / 2, rng), An = random_vec(n * (n + 1) / 2, rng);
    Vec Z(static_cast<size_t>(m) * ld);
    for (auto &z : Z) z = random_vec(1, rng)[0];
    auto zz = [&](int r, int c) { return Z[r * ld + c]; };
    Vec base = random_vec(std::max(m, n) * (std::max(m, n) + 1) / 2, rng);
    // Modes 0, 1 and negative ones form Z' A Z of order n = 3; the others form Z A Z' of order m =
    // 4. Modes 1, 3 and negative ones add to the output and the rest replace it, with 5 acting
    // like 2.
    for (int mode : {0, 1, 2, 3, 5, -2}) {
        bool zaz = mode == 0 || mode == 1 || mode < 0;
        bool add = mode == 1 || mode == 3 || mode < 0;
        int k = zaz ? n : m;
        // The output starts with random content in each mode, so a replacing mode that fails to
        // clear it gives a wrong sum.
        Vec out(base.begin(), base.begin() + k * (k + 1) / 2), work(std::max(m, n));
        nlp_packed_congruence(mode, m, n, ld, zaz ? Am.data() : An.data(), Z.data(), out.data(), work.data());
        for (int i = 0; i < k; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = 0.0;
                if (zaz) {
                    for (int r = 0; r < m; ++r)
                        for (int c = 0; c < m; ++c) s += zz(r, i) * Am[pk(r, c)] * zz(c, j);
                } else {
                    for (int r = 0; r < n; ++r)
                        for (int c = 0; c < n; ++c) s += zz(i, r) * An[pk(r, c)] * zz(j, c);
                }
                EXPECT_NEAR(out[pk(i, j)], s + (add ? base[pk(i, j)] : 0.0), 1e-12) << mode;
            }
    }
    Vec A = random_vec(6, rng), B = random_vec(6, rng), out(6, 1.0);
    // Mode 1 adds B A B to the output, which is why the ones it started with appear in the
    // expected values.
    nlp_packed_sandwich(1, 3, A.data(), B.data(), out.data());
    Mat BAB = matmul(matmul(unpack_sym(B, 3), unpack_sym(A, 3), 3), unpack_sym(B, 3), 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_NEAR(out[pk(i, j)], BAB[i * 3 + j] + 1.0, 1e-12);
}

}  // namespace
