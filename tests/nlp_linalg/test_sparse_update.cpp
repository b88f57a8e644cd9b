// Sparse factor updates: a variable entering or leaving the factor agrees with
// factoring the new set afresh, over random sequences on matrices with fill; the edge
// cases of the entry and the removal; a value without a place in the pattern signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "nlp/linalg/sparse.h"
#include "nlp/linalg/sparse_ext.h"
#include "tests/nlp_linalg/support.h"

namespace {

struct Updating {
    int n;
    Mat M;
    std::vector<int> perm, map, pmap;
    std::vector<bool> in;
    SparseMat A, F;
    Vec L, R, w;

    Updating(int n_, double density, unsigned seed) : n(n_), in(n_, true) {
        std::mt19937 rng(seed);
        M = random_sparse_spd(n, density, rng);
        perm.resize(n);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        A = to_sparse(M, n);
        F = factor_pattern_of(M, n, perm);
        map.assign(n, 0);
        pmap.assign(n, 0);
        L.assign(F.idx[n], 0.0);
        R.assign(2 * n, 0.0);
        w.assign(n, 0.0);
    }
    void renumber() {
        for (int v = 0, r = 0; v < n; ++v) map[v] = in[v] ? r++ : -(v + 1);
    }
    int refactor(Vec &out) {
        renumber();
        std::vector<int> pm(n);
        return nlp_sparse_cholesky_mapped(1, map.data(), pm.data(), 0, n, 1e-10, A.idx.data(),
                                          F.idx.data(), perm.data(), A.val.data(), out.data());
    }
    double entry(const Vec &V, int i, int j) const {
        if (i == j) return 1.0 / V[i];
        for (int u = F.idx[i]; u < F.idx[i + 1]; ++u)
            if (F.idx[u] == j) return V[u];
        return 0.0;
    }
    // The largest difference between L and the fresh factor, column signs aside.
    double distance_to_refactored() {
        Vec fresh(F.idx[n]);
        EXPECT_EQ(refactor(fresh), 0);
        double e = 0.0;
        for (int j = 0; j < n; ++j) {
            if (pmap[j] < 0) continue;
            double sg = (1.0 / L[j]) * (1.0 / fresh[j]) < 0.0 ? -1.0 : 1.0;
            for (int i = j; i < n; ++i)
                if (pmap[i] >= 0) e = std::fmax(e, std::fabs(sg * entry(L, i, j) - entry(fresh, i, j)));
        }
        return e;
    }
    int enter(int k) {
        in[k] = true;
        renumber();
        double out = -1.0;
        int p = perm[k];
        bool later = false;
        for (int q = p + 1; q < n; ++q) later = later || pmap[q] >= 0;
        int r = nlp_sparse_enter_column(n, k, map.data(), pmap.data(), A.idx.data(), F.idx.data(),
                                        perm.data(), A.val.data(), L.data(), &out, w.data());
        if (r != 0) return r;
        if (later)
            nlp_sparse_rotate_eliminate(n, k, out, map.data(), pmap.data(), F.idx.data(),
                                        perm.data(), L.data(), R.data(), w.data());
        else
            for (int v = 0; v < n; ++v) pmap[perm[v]] = map[v];
        return 0;
    }
    void leave(int k) {
        in[k] = false;
        renumber();
        nlp_sparse_rotate_update(n, k, map.data(), pmap.data(), F.idx.data(), perm.data(),
                                 L.data(), R.data(), w.data());
    }
};

// Random sequences of entries and removals on matrices from denser to very sparse; the
// sparse ones leave rounding residue where the exact factor has a structural zero, which
// must be dropped without a signal.
TEST(SparseUpdate, EnteringAndLeavingAgreeWithRefactoring) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const int n = 10 + static_cast<int>(seed % 30);
        Updating u(n, 0.03 + (seed % 5) * 0.05, seed);
        ASSERT_EQ(u.refactor(u.L), 0);
        for (int v = 0; v < n; ++v) u.pmap[u.perm[v]] = u.map[v];
        std::mt19937 rng(seed + 50);
        std::uniform_int_distribution<int> pick(0, n - 1);
        for (int step = 0; step < 3 * n; ++step) {
            int k = pick(rng);
            int status = abort_status([&] {
                if (u.in[k])
                    u.leave(k);
                else
                    ASSERT_EQ(u.enter(k), 0);
            });
            ASSERT_EQ(status, -1) << "seed " << seed << " step " << step;
            ASSERT_LT(u.distance_to_refactored(), 1e-11) << "seed " << seed << " step " << step;
        }
    }
}

TEST(SparseUpdate, RemovalRecordsItsRotations) {
    Updating u(12, 0.3, 9);
    ASSERT_EQ(u.refactor(u.L), 0);
    for (int v = 0; v < u.n; ++v) u.pmap[u.perm[v]] = u.map[v];
    // The variable at factor position 0 has the most rows after it.
    int k = static_cast<int>(std::find(u.perm.begin(), u.perm.end(), 0) - u.perm.begin());
    u.leave(k);
    for (int j = 1; j < u.n; ++j) {
        int q = u.pmap[j];
        EXPECT_NEAR(u.R[q] * u.R[q] + u.R[u.n + q] * u.R[u.n + q], 1.0, 1e-15);
    }
    EXPECT_EQ(u.L[0], 0.0);
    EXPECT_LT(u.distance_to_refactored(), 1e-12);
}

TEST(SparseUpdate, EntryEdgeCases) {
    // Only variable 1 (factor position 1) takes part of diag(4, 9, 16) with
    // A(2, 1) = 2; the pattern holds (2, 1).
    std::vector<int> idx = {4, 4, 4, 5, 1}, perm = {0, 1, 2};
    Vec aval = {4, 9, 16, 0, 2};
    Vec L = {0, 1.0 / 3, 0, 0, 0}, w(3), R(6);
    std::vector<int> map = {-1, 0, -3}, pmap = map;
    // Entering variable 0: row 1 takes part after it, so the entry leaves the factor to
    // the elimination; without coupling the pivot is A(0, 0).
    double out = -1.0;
    map = {0, 1, -3};
    EXPECT_EQ(nlp_sparse_enter_column(3, 0, map.data(), pmap.data(), idx.data(), idx.data(),
                                      perm.data(), aval.data(), L.data(), &out, w.data()),
              0);
    EXPECT_EQ(out, 2.0);
    EXPECT_EQ(L, (Vec{0, 1.0 / 3, 0, 0, 0}));
    nlp_sparse_rotate_eliminate(3, 0, out, map.data(), pmap.data(), idx.data(), perm.data(),
                                L.data(), R.data(), w.data());
    EXPECT_EQ(pmap, map);
    EXPECT_EQ(L[0], 0.5);
    EXPECT_NEAR(std::fabs(L[1]), 1.0 / 3, 1e-16);
    // Entering variable 2 after every row taking part: written by the entry itself,
    // L(2, 1) = 2 / 3, pivot 16 - 4/9.
    map = {0, 1, 2};
    EXPECT_EQ(nlp_sparse_enter_column(3, 2, map.data(), pmap.data(), idx.data(), idx.data(),
                                      perm.data(), aval.data(), L.data(), &out, w.data()),
              0);
    EXPECT_NEAR(L[4], 2.0 / 3 * (L[1] > 0 ? 1 : -1), 1e-15);
    EXPECT_NEAR(L[2], 1.0 / std::sqrt(16.0 - 4.0 / 9), 1e-15);
    EXPECT_EQ(out, std::sqrt(16.0 - L[4] * L[4]));
    // A pivot of 0 gives p + 1, of -1 gives ~p, a NaN one p + 1; out keeps its value.
    for (auto [diag, want] : {std::pair{0.0, 3}, std::pair{-1.0, ~2},
                              std::pair{std::nan(""), 3}}) {
        std::vector<int> m0 = {0, 1, -3}, pm = m0, m1 = {0, 1, 2};
        Vec a2 = {4, 9, diag, 0, 0}, L2 = {0.5, 1.0 / 3, 7, 0, 7};
        out = 42.0;
        EXPECT_EQ(nlp_sparse_enter_column(3, 2, m1.data(), pm.data(), idx.data(), idx.data(),
                                          perm.data(), a2.data(), L2.data(), &out, w.data()),
                  want);
        EXPECT_EQ(out, 42.0);
        EXPECT_EQ(L2[2], 7.0);
    }
    // No row takes part: the pivot is A(k, k) and row p has no values written.
    std::vector<int> none = {-1, -2, -3}, m2 = {-1, 0, -3};
    Vec L3(5, 7.0);
    EXPECT_EQ(nlp_sparse_enter_column(3, 1, m2.data(), none.data(), idx.data(), idx.data(),
                                      perm.data(), aval.data(), L3.data(), &out, w.data()),
              0);
    EXPECT_EQ(out, 3.0);
    EXPECT_EQ(L3, (Vec{7, 1.0 / 3, 7, 7, 7}));
}

TEST(SparseUpdate, RemovalEdgeCases) {
    // Removing the last row taking part changes only its diagonal.
    Updating u(8, 0.3, 5);
    ASSERT_EQ(u.refactor(u.L), 0);
    for (int v = 0; v < u.n; ++v) u.pmap[u.perm[v]] = u.map[v];
    int k_last = static_cast<int>(std::find(u.perm.begin(), u.perm.end(), u.n - 1) - u.perm.begin());
    Vec before = u.L;
    u.leave(k_last);
    before[u.n - 1] = 0.0;
    EXPECT_EQ(u.L, before);
    // A column with no entries below its diagonal: rotations (0, 1), factor unchanged
    // apart from the diagonal.
    std::vector<int> idx = {4, 4, 5, 6, 0, 0}, perm = {0, 1, 2};   // rows 1, 2 hold column 0
    Vec L = {1, 0.5, 0.25, 0, 0.3, 0.7};
    std::vector<int> map = {0, -2, 1}, pmap(3);
    Vec R(6, -1.0), v(3);
    nlp_sparse_rotate_update(3, 1, map.data(), pmap.data(), idx.data(), perm.data(), L.data(),
                             R.data(), v.data());
    EXPECT_EQ(L, (Vec{1, 0, 0.25, 0, 0.3, 0.7}));
    EXPECT_EQ(R[1], 0.0);
    EXPECT_EQ(R[4], 1.0);
}

TEST(SparseUpdate, ValueWithoutAPlaceSignals) {
    // Position 0 couples with 1 and 2, but the pattern lacks the fill (2, 1): removing
    // position 0 rotates a non-zero value into it.
    std::vector<int> idx = {4, 4, 5, 6, 0, 0}, perm = {0, 1, 2};
    Vec L = {0.5, 0.5, 0.5, 0, 0.4, 0.6};
    std::vector<int> map = {-1, 0, 1}, pmap(3);
    Vec R(6), v(3);
    EXPECT_EQ(abort_status([&] {
                  nlp_sparse_rotate_update(3, 0, map.data(), pmap.data(), idx.data(), perm.data(),
                                           L.data(), R.data(), v.data());
              }),
              1012);
    // Entering position 2 when its solved column needs a place row 2 lacks: rows 0 and
    // 1 take part and couple through A(1, 0); A(2, 0) makes w[1] non-zero as well.
    std::vector<int> aidx = {4, 4, 5, 6, 0, 0}, lidx = {4, 4, 5, 6, 0, 0};
    Vec aval = {4, 4, 9, 0, 2, 2}, Lf = {0.5, 1.0 / std::sqrt(3.0), 0, 0, 1, 0};
    std::vector<int> m1 = {0, 1, 2}, pm = {0, 1, -3};
    double out = 0.0;
    Vec w(3);
    EXPECT_EQ(abort_status([&] {
                  nlp_sparse_enter_column(3, 2, m1.data(), pm.data(), aidx.data(), lidx.data(),
                                          perm.data(), aval.data(), Lf.data(), &out, w.data());
              }),
              1012);
}

}  // namespace
