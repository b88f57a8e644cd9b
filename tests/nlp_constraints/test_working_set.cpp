// Tests of the dense working set: feasibility test, placing on bounds, random sequences
// of add, delete, ratio test and newly active constraints against the invariants,
// dependent constraints, the ratio test's cases, release and rebuild.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/nlp_constraints/ws_fixture.h"

namespace {

struct FeasCase {
    const char *name;
    double l, u, x;
    int exponent, status_before;
    int result, status, nb;
};

TEST(Feasibility, BoundTolerances) {
    const FeasCase cases[] = {
        {"violated by 5e-6 at exponent 3 is active", 0, kNone, -5e-6, 3, 0, 0, 1, 1},
        {"violated by 5e-6 at exponent 0", 0, kNone, -5e-6, 0, 0, -1, 1, 1},
        {"bounds 1e-9 apart are fixed", 1, 1 + 1e-9, 1, 0, 0, 0, 2, 1},
        {"narrow box meets both tests, counted once", 0, 1e-6, 5e-7, 2, 0, 0, -1, 1},
        {"fixed stays fixed after bounds move apart", 0, 5, 3, 0, 2, -1, 2, 1},
        {"strictly inside clears an old flag", 0, 5, 3, 0, 1, 0, 0, 0},
        // Crossed bounds are not a fixed parameter: x on the lower one violates the upper.
        {"crossed bounds are violated", 3, 1, 3, 0, 0, -1, -1, 1},
    };
    for (const auto &c : cases) {
        WsProblem w(1);
        w.set_bounds({c.l}, {c.u});
        w.set_x({c.x});
        w.status[0] = c.status_before;
        EXPECT_EQ(nlp_check_feasibility(&w.p, 1, 0, c.exponent), c.result) << c.name;
        EXPECT_EQ(w.status[0], c.status) << c.name;
        EXPECT_EQ(w.p.n_active_bounds, c.nb) << c.name;
    }
}

TEST(Feasibility, RowsListsAndTestOnly) {
    // x0 + x1 = 2 (equality), x0 >= 1, x1 >= 5.
    WsProblem w(2, {{1, 1}, {1, 0}, {0, 1}}, {2, 1, 5}, kNlpNone);
    w.set_x({1.0 + 1e-8, 1.0 - 1e-8});   // within (1+|b|) tol of the first two rows
    w.p.max_violation = 42;
    EXPECT_EQ(nlp_check_feasibility(&w.p, 0, 0, 0), -1);
    EXPECT_EQ(w.p.max_violation, 42);   // test only: nothing written
    EXPECT_EQ(nlp_check_feasibility(&w.p, 1, 0, 0), -1);
    EXPECT_EQ(w.p.n_active, 3);
    EXPECT_EQ(w.lists[0], 0);
    EXPECT_EQ(w.lists[1], 1);
    EXPECT_EQ(w.lists[2], 2);
    EXPECT_NEAR(w.p.max_violation, 4.0 + 1e-8, 1e-15);
    // An inequality within its band is active; just above it is not.
    w.set_x({1.0 + 1e-8, 1.0});
    nlp_check_feasibility(&w.p, 1, 0, 0);
    EXPECT_EQ(w.p.n_active, 3);
    w.set_x({1.0 + 3e-8, 1.0});
    w.rhs[2] = -1e300;
    nlp_check_feasibility(&w.p, 1, 0, 0);
    EXPECT_EQ(w.p.n_active, 1);
    // Without constraints nothing is touched.
    WsProblem bare(2);
    bare.p.has_linear = 0;
    bare.p.n_active = 9;
    EXPECT_EQ(nlp_check_feasibility(&bare.p, 1, 0, 0), 0);
    EXPECT_EQ(bare.p.n_active, 9);
}

struct PutCase {
    const char *name;
    double l, u, x;
    int mode;
    double x_after, u_after;
    int status, result;
};

TEST(PutOnBounds, Examples) {
    const PutCase cases[] = {
        {"onto the lower bound", 0, 10, -3, 0, 0, 10, 1, 1},
        {"mode 1 moves 0.001 of the box inside", 0, 10, -3, 1, 0.01, 10, 0, 0},
        {"mode 2 moves 0.1 of the box inside", 0, 10, -3, 2, 1, 10, 0, 0},
        {"narrow box: half the width", 0, 3, 0, 2, 1.5, 3, 0, 0},
        {"no upper bound, mode 1", 5, kNone, 5, 1, 6, kNone, 0, 0},
        {"no upper bound, mode 2, large bound", 5000, kNone, 5000, 2, 5500, kNone, 0, 0},
        {"coincident bounds are fixed", 2, 2, 7, 0, 2, 2, 2, 1},
        {"bounds within the tolerance are fixed", 2, 2 + 1e-9, 7, 0, 2, 2, 2, 1},
        {"inside keeps its value", 0, 10, 4, 0, 4, 10, 0, 0},
        // Crossed bounds are the caller's error: not fixed, not rewritten, x untouched.
        {"crossed bounds are left alone", 3, 1, 0.5, 0, 0.5, 1, 0, 0},
    };
    for (const auto &c : cases) {
        WsProblem w(1);
        w.set_bounds({c.l}, {c.u});
        w.set_x({c.x});
        w.status[0] = 1;
        EXPECT_EQ(nlp_put_on_bounds(&w.p, c.mode), c.result) << c.name;
        EXPECT_DOUBLE_EQ(w.x[0], c.x_after) << c.name;
        EXPECT_EQ(w.upper[0], c.u_after) << c.name;
        EXPECT_EQ(w.status[0], c.status) << c.name;
    }
    // Both bands met in mode 0 (wide tolerance): placed on the upper bound, counted once.
    WsProblem wide(1);
    wide.p.feas_tol = 0.1;
    wide.set_bounds({0}, {0.105});
    wide.set_x({0.05});
    EXPECT_EQ(nlp_put_on_bounds(&wide.p, 0), 1);
    EXPECT_EQ(wide.x[0], 0.105);
    EXPECT_EQ(wide.status[0], -1);
    WsProblem none(1);
    none.set_x({-3});
    EXPECT_EQ(nlp_put_on_bounds(&none.p, 0), 0);
    EXPECT_EQ(none.x[0], -3);
}

// ---------------------------------------------------------------------------
// Random sequences against the invariants.

struct Tracker {
    Vec vec;     // reduced gradient carried through every update
    Vec fac;     // Cholesky factor of Z_N' H Z_N carried through every update
    int dim = 0;
};

// Max |L L' - Z_N' H_FF Z_N| of the carried factor.
double factor_error(const WsProblem &w, const Tracker &t) {
    const int nf = w.n_free(), nz = w.n_z(), n = w.n;
    if (t.dim != nz) return 1e300;
    double e = 0.0;
    auto H = [&](int i, int j) { return i >= j ? w.hess[i * (i + 1) / 2 + j] : w.hess[j * (j + 1) / 2 + i]; };
    for (int a = 0; a < nz; ++a)
        for (int b = 0; b <= a; ++b) {
            double m = 0.0;
            for (int r = 0; r < nf; ++r)
                for (int s = 0; s < nf; ++s)
                    m += w.z(r, a) * H(w.p.free_index[r], w.p.free_index[s]) * w.z(s, b);
            double l = 0.0;
            for (int k = 0; k <= b; ++k) l += t.fac[a * (a + 1) / 2 + k] * t.fac[b * (b + 1) / 2 + k];
            e = std::max(e, std::fabs(m - l));
        }
    (void)n;
    return e;
}

void run_random_sequence(int technique, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    const int n = 6;
    std::vector<Vec> rows;
    for (int k = 0; k < 5; ++k) {
        Vec r(n);
        for (auto &v : r) v = U(rng);
        rows.push_back(r);
    }
    Vec dep(n);
    for (int j = 0; j < n; ++j) dep[j] = rows[0][j] + 2.0 * rows[1][j];
    rows.push_back(dep);                       // dependent on rows 0 and 1
    Vec unit(n, 0.0);
    unit[2] = 3.0;
    rows.push_back(unit);                      // a bound in disguise
    WsProblem w(n, rows, Vec(rows.size(), -1.0), 0, technique);
    w.set_bounds(Vec(n, -1.0), Vec(n, 1.0));
    for (auto &v : w.g) v = U(rng);
    // Positive definite Hessian.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) w.hess[i * (i + 1) / 2 + j] = (i == j ? 4.0 : 0.3 * U(rng));
    Tracker t;
    t.vec = w.g;
    t.dim = n;
    t.fac.assign(n * (n + 1) / 2, 0.0);
    {   // Cholesky of H
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = w.hess[i * (i + 1) / 2 + j];
                for (int k = 0; k < j; ++k) s -= t.fac[i * (i + 1) / 2 + k] * t.fac[j * (j + 1) / 2 + k];
                t.fac[i * (i + 1) / 2 + j] = i == j ? std::sqrt(s) : s / t.fac[j * (j + 1) / 2 + j];
            }
    }
    int ops[5] = {0, 0, 0, 0, 0};
    for (int step = 0; step < 300; ++step) {
        int op = static_cast<int>(rng() % 5);
        const int nf = w.n_free();
        if (op == 0) {   // add a bound of a free parameter
            if (nf == 0) continue;
            int q = static_cast<int>(rng() % nf);
            int j = w.free_index[q];
            if (w.status[j] != 0) continue;
            nlp_add_to_working_set(&w.p, 0, 1, 0, rng() % 2 ? 1 : -1, j, &t.dim, t.vec.data(), t.fac.data());
        } else if (op == 1) {   // add a general constraint
            int k = static_cast<int>(rng() % rows.size());
            bool listed = false;
            for (int i = 0; i < w.p.n_active + w.p.n_dependent; ++i) listed |= w.lists[i] == k;
            if (listed) continue;
            nlp_add_to_working_set(&w.p, 0, 1, 0, 0, k, &t.dim, t.vec.data(), t.fac.data());
        } else if (op == 2) {   // free a bound parameter
            if (w.p.n_active_bounds == 0) continue;
            int j = w.free_index[nf + static_cast<int>(rng() % w.p.n_active_bounds)];
            ASSERT_EQ(nlp_delete_from_working_set(&w.p, 1, 1, j, &t.dim, t.vec.data(), t.fac.data(), w.hess.data()), 0);
        } else if (op == 3) {   // remove a general constraint
            if (w.p.n_active == 0) continue;
            int k = w.lists[rng() % w.p.n_active];
            ASSERT_EQ(nlp_delete_from_working_set(&w.p, 1, 0, k, &t.dim, t.vec.data(), t.fac.data(), w.hess.data()), 0);
        } else {   // ratio test along a direction of the null space; the blocker is reached
            const int nz = w.n_z();
            if (nz == 0) continue;
            Vec r(nz), d(n, 0.0);
            for (auto &v : r) v = U(rng);
            for (int i = 0; i < nf; ++i) {
                double s = 0.0;
                if (technique == kNlpNrridg && w.p.n_active == 0) s = i < nz ? r[i] : 0.0;
                else
                    for (int c = 0; c < nz; ++c) s += w.z(i, c) * r[c];
                d[w.free_index[i]] = s;
            }
            int block = 0;
            Vec before = w.x;
            int res = nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), d.data(), &block, nullptr);
            ASSERT_GE(res, -1);
            ASSERT_EQ(res > 0, false) << "violations at a feasible point";
            if (res != 0 || block < 0 || w.p.max_feasible_step > 1e6) continue;
            for (int j = 0; j < n; ++j) w.x[j] += w.p.max_feasible_step * d[j];
            ASSERT_EQ(nlp_check_feasibility(&w.p, 0, 0, 1), 0) << "step left the feasible set";
            int nb = w.p.n_active_bounds, na = w.p.n_active;
            nlp_add_new_actives(&w.p, 1, 0, &t.dim, t.vec.data(), t.fac.data());
            bool taken = w.p.n_active_bounds + w.p.n_active > nb + na || w.p.n_dependent_bounds > 0 ||
                         w.p.n_dependent > 0;
            ASSERT_TRUE(taken) << "the blocking constraint did not enter";
            (void)before;
        }
        ops[op]++;
        std::string inv = ws_invariants(w);
        ASSERT_EQ(inv, "") << "after op " << op << " at step " << step;
        ASSERT_LT(reduced_vector_error(w, t.vec, w.g), 1e-10) << "vector after op " << op;
        // The identity form resets Z when its last general constraint leaves, which a
        // carried factor cannot follow: the factor is checked in the null-space form.
        if (technique == kNlpQuanew) {
            ASSERT_LT(factor_error(w, t), 1e-9) << "factor after op " << op << " at step " << step;
        }
    }
    for (int o = 0; o < 5; ++o) EXPECT_GT(ops[o], 5) << "op " << o << " seldom exercised";
}

TEST(WorkingSet, RandomSequencesKeepTheInvariants) {
    for (int technique : {kNlpNrridg, kNlpQuanew})
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(testing::Message() << "technique " << technique << " seed " << seed);
            run_random_sequence(technique, seed);
            if (HasFatalFailure()) return;
        }
}

TEST(WorkingSet, DependentConstraintsAreParked) {
    // Equality a'x = 1 and twice it; a row that is a multiple of e_1.
    WsProblem w(3, {{1, 2, 0}, {2, 4, 0}, {0, 5, 0}}, {1, 2, 0}, 2, kNlpNrridg);
    w.set_bounds(Vec(3, -10), Vec(3, 10));
    EXPECT_EQ(nlp_add_to_working_set(&w.p, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(nlp_add_to_working_set(&w.p, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.p.n_active, 1);
    EXPECT_EQ(w.p.n_dependent, 1);
    EXPECT_EQ(w.lists[1], 1);
    EXPECT_NEAR(std::fabs(w.t(0, 0)), std::sqrt(5.0), 1e-15);
    EXPECT_EQ(nlp_add_to_working_set(&w.p, 0, 0, 0, 0, 2, nullptr, nullptr, nullptr), 0);
    // Bound of parameter 1: its row is e_1 up to the active span.
    EXPECT_EQ(nlp_add_to_working_set(&w.p, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.status[1], 1);
    EXPECT_EQ(w.p.n_dependent_bounds, 1);
    EXPECT_EQ(ws_invariants(w), "");
    // Offering the parked ones again changes nothing and counts nothing twice.
    EXPECT_EQ(nlp_resync_working_set(&w.p, 0), 0);
    EXPECT_EQ(w.p.n_dependent, 1);
    EXPECT_EQ(w.p.n_dependent_bounds, 1);
    EXPECT_EQ(ws_invariants(w), "");
    // Once the null space is empty every general constraint is parked.
    WsProblem full(1, {{1}, {2}}, {0, 0}, 0, kNlpNrridg);
    EXPECT_EQ(nlp_add_to_working_set(&full.p, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(nlp_add_to_working_set(&full.p, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(full.p.n_dependent, 1);
}

// A full list: every constraint active or parked. Offering the parked ones again must not
// write a second copy past the list's end (here into the saved list behind it).
TEST(WorkingSet, ResyncOfAFullListStaysInside) {
    WsProblem w(2, {{1, 0}, {2, 0}}, {0, 0}, 0, kNlpNrridg);
    ASSERT_EQ(w.cap, 2);
    nlp_add_to_working_set(&w.p, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    nlp_add_to_working_set(&w.p, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr);
    w.lists[w.cap] = -99;   // first entry of the saved list
    EXPECT_EQ(nlp_resync_working_set(&w.p, 0), 0);
    EXPECT_EQ(w.lists[w.cap], -99);
    EXPECT_EQ(w.p.n_active + w.p.n_dependent, 2);
    // And a taken parked constraint leaves the parked block.
    WsProblem v(2, {{1, 0}, {1, 1e-3}}, {0, 0}, 0, kNlpNrridg);
    v.p.lin_sing_tol = 0.1;
    nlp_add_to_working_set(&v.p, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(nlp_add_to_working_set(&v.p, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr), 1);
    v.p.lin_sing_tol = 1e-8;
    EXPECT_EQ(nlp_resync_working_set(&v.p, 0), 1);
    EXPECT_EQ(v.p.n_active, 2);
    EXPECT_EQ(v.p.n_dependent, 0);
    EXPECT_EQ(ws_invariants(v), "");
}

TEST(WorkingSet, DeleteRestoresTheIdentityFormAndKeepsOrder) {
    WsProblem w(3, {{1, 1, 0}, {0, 1, 1}, {1, 0, 1}}, {0, 0, 0}, 0, kNlpNrridg);
    for (auto &v : w.g) v = 1.0 + (&v - w.g.data());
    Vec vec = w.g;
    for (int k = 0; k < 3; ++k) nlp_add_to_working_set(&w.p, 0, 0, 0, 0, k, nullptr, vec.data(), nullptr);
    EXPECT_EQ(w.p.n_active, 3);
    EXPECT_EQ(nlp_delete_from_working_set(&w.p, 0, 0, 0, nullptr, vec.data(), nullptr, nullptr), 0);
    EXPECT_EQ(w.lists[0], 1);
    EXPECT_EQ(w.lists[1], 2);
    EXPECT_EQ(ws_invariants(w), "");
    EXPECT_LT(reduced_vector_error(w, vec, w.g), 1e-12);
    EXPECT_EQ(nlp_delete_from_working_set(&w.p, 0, 0, 7, nullptr, vec.data(), nullptr, nullptr), 1);
    nlp_delete_from_working_set(&w.p, 0, 0, 2, nullptr, vec.data(), nullptr, nullptr);
    nlp_delete_from_working_set(&w.p, 0, 0, 1, nullptr, vec.data(), nullptr, nullptr);
    EXPECT_EQ(w.Z[0], 1.0);
    EXPECT_EQ(w.Z[1], 0.0);
    EXPECT_EQ(w.T[0], 0.0);
    EXPECT_EQ(vec, w.g);
}

TEST(WorkingSet, FreeingAParameterExtendsTheFactorFromTheHessian) {
    WsProblem w(1);
    w.set_bounds({0}, {1});
    w.status[0] = 1;
    w.p.n_active_bounds = 1;
    Vec L(1, 0.0);
    int dim = 0;
    w.hess[0] = 4.0;
    EXPECT_EQ(nlp_delete_from_working_set(&w.p, 1, 1, 0, &dim, nullptr, L.data(), w.hess.data()), 0);
    EXPECT_EQ(L[0], 2.0);
    EXPECT_EQ(dim, 1);
    w.status[0] = 1;
    w.p.n_active_bounds = 1;
    dim = 0;
    w.hess[0] = -1.0;
    EXPECT_EQ(nlp_delete_from_working_set(&w.p, 1, 1, 0, &dim, nullptr, L.data(), w.hess.data()), 2);
    EXPECT_EQ(L[0], 1.0);
    w.status[0] = 1;
    w.p.n_active_bounds = 1;
    dim = 0;
    EXPECT_EQ(nlp_delete_from_working_set(&w.p, 0, 1, 0, &dim, nullptr, L.data(), w.hess.data()), 1);
    EXPECT_EQ(abort_status([&] { nlp_delete_from_working_set(&w.p, 0, 1, 0, nullptr, nullptr, nullptr, nullptr); }),
              9999);
}

// ---------------------------------------------------------------------------

TEST(RatioTest, Cases) {
    WsProblem w(2, {{1, 1}, {1, -1}}, {0, -5}, 0, kNlpNrridg);
    w.set_bounds({0, -kNone}, {kNone, 10});
    w.set_x({1, 1});
    int block = 0;
    Vec zero(2, 0.0);
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 0, 0, w.x.data(), zero.data(), &block, nullptr), 0);
    EXPECT_EQ(w.p.max_feasible_step, 1.0);
    EXPECT_EQ(block, -1);
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), zero.data(), &block, nullptr), 0);
    EXPECT_EQ(w.p.max_feasible_step, kNone);
    // Lower bound of parameter 0 at distance 1, row 0 (x0 + x1 >= 0) at step 2 along (-1, 0).
    Vec d = {-1, 0};
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), d.data(), &block, nullptr), 0);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(w.p.max_feasible_step, 1.0);
    // Along (-1, -1): row 0 at step 1 ties the bound at step 1: the bound (scanned first).
    d = {-1, -1};
    nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), d.data(), &block, nullptr);
    EXPECT_EQ(block, 0);
    // Only bounds with limit n + n_lin_eq.
    d = {0, -1};
    nlp_max_feasible_step(&w.p, 1, 2, w.x.data(), d.data(), &block, nullptr);
    EXPECT_EQ(block, -1);
    nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), d.data(), &block, nullptr);
    EXPECT_EQ(block, 4);   // 2n + 0
    // On the lower bound, moving out: blocked at once; without a list the rows are skipped
    // (so row 0, violated here, is not counted).
    w.set_x({0, -3});
    d = {-1, -1};
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 0, 0, w.x.data(), d.data(), &block, nullptr), -1);
    w.set_x({0, 0});
    w.row_calls = 0;
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 0, 0, w.x.data(), d.data(), &block, nullptr), -1);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(w.row_calls, 0);
    // With a list every at-once blocker is listed and block is the count.
    int list[4] = {-1, -1, -1, -1};
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 0, 0, w.x.data(), d.data(), &block, list), -1);
    EXPECT_EQ(block, 2);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 4);
    // A rate negligible against the distance never blocks.
    w.set_x({1e20, 0});
    d = {-1e-30, 0};
    EXPECT_EQ(nlp_max_feasible_step(&w.p, 1, 0, w.x.data(), d.data(), &block, nullptr), 0);
    EXPECT_EQ(w.p.max_feasible_step, kNone);
}

// The direction of a reduced step followed by the ratio test from x: the bounds and rows
// met decide whether any positive step remains.
TEST(RatioTest, ExpandedDirection) {
    WsProblem w(2, {{1, 1}}, {-100}, 0, kNlpNrridg);
    w.set_bounds({-kNone, -kNone}, {kNone, kNone});
    w.set_x({1, 1});
    int block = 5;
    Vec s = {6, 8};   // norm 10: the direction is -s itself
    EXPECT_EQ(nlp_expand_direction(&w.p, s.data(), &block, nullptr), 0);
    EXPECT_EQ(w.work, (Vec{-6, -8}));
    EXPECT_EQ(block, -1);
    EXPECT_EQ(w.p.max_feasible_step, 1.0);   // x1 + x2 >= -100 is far: the step is capped at 1
    w.set_bounds({1, -kNone}, {kNone, kNone});   // on the lower bound of x1 and leaving it
    EXPECT_EQ(nlp_expand_direction(&w.p, s.data(), &block, nullptr), 1);
    EXPECT_EQ(block, 0);
    w.set_bounds({1.5, -kNone}, {kNone, kNone});   // violated and pushed further: no step
    EXPECT_EQ(nlp_expand_direction(&w.p, s.data(), &block, nullptr), 1);
    EXPECT_EQ(w.p.max_feasible_step, 0.0);
}

// More at-once blockers than the list holds is an internal inconsistency, found before
// anything is written past the list.
TEST(RatioTest, ListOverflowAborts) {
    WsProblem w(2, {{1, 0}, {0, 1}, {1, 1}}, {0, 0, 0}, 0, kNlpNrridg);
    w.p.n_con = 1;   // capacity max(n, n_con) = 2
    w.set_bounds({0, 0}, {kNone, kNone});
    w.set_x({0, 0});
    Vec d = {-1, -1};
    int list[3] = {-1, -1, -77};
    int block;
    EXPECT_EQ(abort_status([&] { nlp_max_feasible_step(&w.p, 0, 0, w.x.data(), d.data(), &block, list); }), 9999);
    EXPECT_EQ(list[2], -77);
}

TEST(NewActives, BoundsOnlyShortcutAndViolations) {
    WsProblem w(3);
    w.set_bounds({0, 0, 0}, {kNone, 1e-9 + 5, kNone});
    w.p.has_linear = 0;
    w.set_x({0, 5, -1});
    nlp_check_feasibility(&w.p, 1, 0, 0);
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    std::fill(w.status.begin(), w.status.end(), 0);
    w.p.n_active_bounds = 0;
    for (int j = 0; j < 3; ++j) w.free_index[j] = j;
    EXPECT_EQ(nlp_add_new_actives(&w.p, 1, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(w.status[0], 1);
    EXPECT_EQ(w.status[1], -1);   // the upper hit wins
    EXPECT_EQ(w.status[2], 0);
    EXPECT_EQ(w.p.ws_changes, 2);
    EXPECT_EQ(w.free_index[0], 2);
}

TEST(NewActives, FactorLosesTheRowOfTheBoundParameter) {
    WsProblem w(3);
    w.set_bounds({0, -kNone, -kNone}, {kNone, kNone, kNone});
    w.p.has_linear = 0;
    // H = [[4,2,0],[2,5,1],[0,1,3]] and its Cholesky factor.
    Vec H = {4, 2, 5, 0, 1, 3};
    Vec L = {2, 1, 2, 0, 0.5, std::sqrt(3 - 0.25)};
    int dim = 3;
    w.set_x({0, 1, 1});
    nlp_add_new_actives(&w.p, 1, 0, &dim, nullptr, L.data());
    EXPECT_EQ(dim, 2);
    // Leading block: factor of [[5,1],[1,3]].
    EXPECT_NEAR(L[0] * L[0], 5, 1e-14);
    EXPECT_NEAR(L[1] * L[0], 1, 1e-14);
    EXPECT_NEAR(L[1] * L[1] + L[2] * L[2], 3, 1e-14);
}

TEST(NewActives, PivotedFactorOfAnUnlistedPositionStaysAlone) {
    // Parameter 0 meets its bound at free position 0, which the pivot order of the
    // 2 x 2 factor does not list: the free list changes, the factor does not.
    WsProblem w(3);
    w.set_bounds({0, -kNone, -kNone}, {kNone, kNone, kNone});
    w.p.has_linear = 0;
    w.pivot = {1, 2, 0};
    Vec L = {2, 1, 2};
    int dim = 2;
    w.set_x({0, 1, 1});
    nlp_add_new_actives(&w.p, 2, 0, &dim, nullptr, L.data());
    EXPECT_EQ(dim, 2);
    EXPECT_EQ(L, (Vec{2, 1, 2}));
    EXPECT_EQ(w.free_index[2], 0);
    EXPECT_EQ(w.status[0], 1);
}

// ---------------------------------------------------------------------------

TEST(Release, BoundsOnly) {
    struct Case {
        double g3;
        int expect;
    };
    for (const Case c : {Case{-0.5, 4}, Case{-0.0005, 0}}) {
        WsProblem w(4);
        w.set_bounds(Vec(4, 0), Vec(4, kNone));
        w.p.has_linear = 0;
        w.set_x({1, 1, 1, 0});
        nlp_check_feasibility(&w.p, 1, 0, 0);
        nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
        w.p.release_tol = 0.001;
        w.g[3] = c.g3;
        w.p.ws_changes = 0;
        EXPECT_EQ(nlp_release_constraint(&w.p, 0, 0, nullptr, nullptr, nullptr), c.expect);
        EXPECT_EQ(w.p.last_released, c.expect);
        EXPECT_EQ(w.p.ws_changes, c.expect ? -1 : 0);
        EXPECT_EQ(w.status[3], c.expect ? 0 : 1);
        if (c.expect) {
            EXPECT_EQ(w.free_index[w.n_free() - 1], 3);
        }
    }
    // Ties go to the lower index; fixed parameters are never released; the tolerance.
    WsProblem w(3);
    w.set_bounds({0, 0, 0}, {kNone, kNone, 0});
    w.p.has_linear = 0;
    nlp_check_feasibility(&w.p, 1, 0, 0);
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    w.g = {-1, -1, -5};
    w.p.release_tol = 0.0 / 0.0;
    w.p.max_proj_grad = 0.5;
    EXPECT_EQ(nlp_release_constraint(&w.p, 0, 0, nullptr, nullptr, nullptr), 1);
    // Diagonal Hessian entry -2: unit row and -1.
    WsProblem dh(1);
    dh.set_bounds({0}, {kNone});
    dh.p.has_linear = 0;
    nlp_check_feasibility(&dh.p, 1, 0, 0);
    nlp_init_working_set(&dh.p, 0, 0, 0, nullptr, nullptr, nullptr);
    dh.g[0] = -1;
    dh.p.hess_storage = 2;
    dh.hess[0] = -2;
    Vec L(1, 0.0);
    int dim = 0;
    EXPECT_EQ(nlp_release_constraint(&dh.p, 1, 0, &dim, L.data(), dh.hess.data()), -1);
    EXPECT_EQ(L[0], 1.0);
    EXPECT_EQ(dim, 1);
}

TEST(Release, GeneralConstraintsByMultiplier) {
    // min over x >= 0 with rows x0 + x1 >= 1 (active) and x0 - x1 >= -1: gradient (1, -1)
    // points along the second row's normal, so the first has the wrong sign.
    WsProblem w(2, {{1, 1}, {1, -1}}, {1, -1}, 0, kNlpNrridg);
    w.set_x({0, 1});
    w.g = {1, -1};
    w.p.release_tol = 1e-6;
    nlp_check_feasibility(&w.p, 1, 0, 0);
    ASSERT_EQ(w.p.n_active, 2);
    nlp_init_working_set(&w.p, 0, 1, 0, nullptr, nullptr, nullptr);
    // g = mu0 a0 + mu1 a1: mu0 = 0, mu1 = 1? (1,-1) = mu1 (1,-1): mu0 = 0, mu1 = 1.
    EXPECT_NEAR(w.mult[0], 0.0, 1e-14);
    EXPECT_NEAR(w.mult[1], 1.0, 1e-14);
    EXPECT_EQ(w.p.last_released, 0);
    w.g = {-1, 0};   // g = -0.5 a0 - 0.5 a1: both wrong-signed
    nlp_init_working_set(&w.p, 0, 1, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(w.p.last_released, -1);
    EXPECT_EQ(nlp_release_constraint(&w.p, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.p.n_active, 1);
    EXPECT_EQ(ws_invariants(w), "");
    // Only equalities active: nothing to release.
    WsProblem e(2, {{1, 1}}, {1}, 1, kNlpNrridg);
    e.set_x({0.5, 0.5});
    e.g = {-1, -1};
    nlp_check_feasibility(&e.p, 1, 0, 0);
    nlp_init_working_set(&e.p, 0, 0, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(nlp_release_constraint(&e.p, 0, 0, nullptr, nullptr, nullptr), 0);
}

TEST(Release, BlockedCandidateIsPutBack) {
    // Working set: x0 >= 0 and row 0 (x1 >= 0); row 1 (x1 - x0 >= 0) is on its boundary
    // outside it. Releasing x0 (multiplier -2) is blocked at once by row 1, so it is put
    // back; row 0 (multiplier -1) is then released.
    WsProblem w(2, {{0, 1}, {-1, 1}}, {0, 0}, 0, kNlpNrridg);
    w.set_bounds({0, -kNone}, {kNone, kNone});
    w.set_x({0, 0});
    w.status[0] = 1;
    w.p.n_active_bounds = 1;
    w.lists[0] = 0;
    w.p.n_active = 1;
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    w.g = {-2, -1};
    w.p.release_tol = 1e-6;
    EXPECT_EQ(nlp_release_constraint(&w.p, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.p.last_released, 2 + 0 + 1);
    EXPECT_EQ(w.status[0], 1);
    EXPECT_EQ(w.p.n_active, 0);
    EXPECT_EQ(ws_invariants(w), "");
}

TEST(Release, SeveralTogetherWhenEachAloneIsBlocked) {
    // Both bounds at the origin; x1 - x0 >= 0 blocks freeing x0 alone, x0 - x1 >= 0 blocks
    // freeing x1 alone; freed together the direction (1, 1) is free.
    WsProblem w(2, {{-1, 1}, {1, -1}}, {0, 0}, 0, kNlpNrridg);
    w.set_bounds({0, 0}, {kNone, kNone});
    w.set_x({0, 0});
    w.status = {1, 1};
    w.p.n_active_bounds = 2;
    w.p.n_active = 0;
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    w.g = {-1, -1};
    w.p.release_tol = 1e-6;
    EXPECT_EQ(nlp_release_constraint(&w.p, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w.p.last_released, 2147483647);
    EXPECT_EQ(w.p.n_active_bounds, 0);
    EXPECT_EQ(ws_invariants(w), "");
}

TEST(Release, ListedConstraintsTogether) {
    // Both bounds at the origin and x0 - x1 >= 0, parked behind them.
    WsProblem w(2, {{1, -1}}, {0}, 0, kNlpNrridg);
    w.set_bounds({0, 0}, {kNone, kNone});
    w.set_x({0, 0});
    w.g = {-1, -1};
    nlp_check_feasibility(&w.p, 1, 0, 0);
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(w.p.n_active_bounds, 2);
    ASSERT_EQ(w.p.n_dependent, 1);
    EXPECT_EQ(nlp_release_listed_constraints(&w.p, 0, 0, nullptr, w.proj.data(), nullptr, nullptr), 0);
    w.lists[w.cap] = 0;
    w.lists[w.cap + 1] = 1;
    w.p.ws_changes = 0;
    EXPECT_EQ(nlp_release_listed_constraints(&w.p, 0, 2, nullptr, w.proj.data(), nullptr, nullptr), 0);
    // The parked row entered; along it the direction (1, 1) is free.
    EXPECT_EQ(w.p.n_active_bounds, 0);
    EXPECT_EQ(w.p.n_active, 1);
    EXPECT_EQ(w.p.last_released, 2147483647);
    EXPECT_EQ(w.p.ws_changes, -1);
    EXPECT_EQ(ws_invariants(w), "");
}

TEST(Init, OrderDecidesWhichDependentConstraintStays) {
    // Fixed parameter 0 and an equality on parameter 0 alone: the fixed bound stays.
    WsProblem w(2, {{2, 0}, {1, 1}}, {2, 0}, 1, kNlpNrridg);
    w.set_bounds({1, -kNone}, {1, kNone});
    w.set_x({1, 3});
    nlp_check_feasibility(&w.p, 1, 0, 0);
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(w.status[0], 2);
    EXPECT_EQ(w.p.n_active_bounds, 1);
    EXPECT_EQ(w.p.n_active, 0);
    EXPECT_EQ(w.p.n_dependent, 1);
    EXPECT_EQ(ws_invariants(w), "");
    WsProblem m(2, {{1, 0}}, {0}, 0, kNlpNrridg);
    m.p.conset_mode = 2;
    EXPECT_EQ(abort_status([&] { nlp_init_working_set(&m.p, 0, 0, 0, nullptr, nullptr, nullptr); }), 9999);
}

TEST(Restore, NearestPointOnTheWorkingSet) {
    WsProblem w(3, {{1, 2, 2}}, {9}, 1, kNlpNrridg);
    w.set_bounds({-kNone, -kNone, 0}, {kNone, kNone, kNone});
    w.set_x({1, 1, 0});
    nlp_check_feasibility(&w.p, 1, 0, 0);
    nlp_init_working_set(&w.p, 0, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(w.status[2], 1);
    Vec g(3);
    for (int i = 0; i < 3; ++i) g[i] = -2 * w.x[i];
    EXPECT_EQ(nlp_restore_active_constraints(&w.p, 1, 1, 2.0, g.data(), nullptr, nullptr), 0);
    // Held x2 = 0; x0 + 2 x1 = 9 nearest to (1, 1): (1, 1) + t (1, 2), t = 6/5.
    EXPECT_NEAR(w.x[0], 2.2, 1e-14);
    EXPECT_NEAR(w.x[1], 3.4, 1e-14);
    EXPECT_EQ(w.x[2], 0.0);
    Vec before = w.x;
    EXPECT_EQ(nlp_restore_active_constraints(&w.p, 1, 1, 0.0 / 0.0, g.data(), nullptr, nullptr), -1);
    EXPECT_EQ(w.x, before);
}

}  // namespace
