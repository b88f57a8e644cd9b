// Tests of the feasible-start search and its phase-1 methods: Hock-Schittkowski
// constraint sets from infeasible points, the stages and their results, the work pool,
// and the rebuild of the seeded working set.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/support/hs_problems.h"
#include "tests/nlp_constraints/ws_fixture.h"

namespace {

std::unique_ptr<WsProblem> make(const HsProblem &hs) {
    auto w = std::make_unique<WsProblem>(hs.n, hs.rows, hs.rhs, hs.n_eq, 4);
    w->set_bounds(hs.lower, hs.upper);
    w->set_x(hs.start);
    return w;
}

// Independent check: every bound and row holds within tol (1 + |b|).
bool feasible(const WsProblem &w, double tol) {
    for (int j = 0; j < w.n; ++j) {
        if (w.x[j] < w.lower[j] - tol * (1 + std::fabs(w.lower[j]))) return false;
        if (w.x[j] > w.upper[j] + tol * (1 + std::fabs(w.upper[j]))) return false;
    }
    for (int k = 0; k < w.n_lin; ++k) {
        double r = -w.rhs[k];
        for (int j = 0; j < w.n; ++j) r += w.a(k, j) * w.x[j];
        double band = tol * (1 + std::fabs(w.rhs[k]));
        if (k < w.p.n_lin_eq ? std::fabs(r) > band : r < -band) return false;
    }
    return true;
}

TEST(FeasibleStart, HockSchittkowskiFromInfeasiblePoints) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> U(-20.0, 20.0);
    for (const auto &hs : hs_problems()) {
        for (int conset : {1, 0}) {
            for (int trial = 0; trial < 25; ++trial) {
                auto w = make(hs);
                w->p.conset_mode = conset;
                Vec x0(hs.n);
                for (auto &v : x0) v = U(rng);
                w->set_x(x0);
                bool was_feasible = feasible(*w, 1e-8);
                int r = nlp_find_feasible_start(&w->p, 2);
                SCOPED_TRACE(testing::Message() << hs.name << " conset " << conset << " trial " << trial);
                ASSERT_GE(r, 0);
                if (was_feasible) {
                    EXPECT_EQ(r, 0);
                }
                double tol = 1e-8;
                for (int k = 0; k < w->p.tol_exp; ++k) tol *= 10;
                EXPECT_TRUE(feasible(*w, tol)) << "result " << r;
                if (r > 0) {
                    EXPECT_EQ(w->x0, x0);
                }
                if (conset == 0 && r >= 2) {   // the phase-1 pool was lent and taken back
                    EXPECT_EQ(w->p.null_basis, nullptr);
                    EXPECT_EQ(w->p.active_factor, nullptr);
                    EXPECT_EQ(w->p.rotations, nullptr);
                }
            }
        }
    }
}

TEST(FeasibleStart, Stages) {
    // No constraints: 0 at once, nothing touched.
    WsProblem none(2);
    none.p.has_linear = 0;
    none.p.tol_exp = 4;
    EXPECT_EQ(nlp_find_feasible_start(&none.p, 2), 0);
    EXPECT_EQ(none.p.tol_exp, 4);
    // Bounds only: the push repairs it and no pool is made.
    WsProblem b(2);
    b.p.has_linear = 0;
    b.p.conset_mode = 0;
    b.set_bounds({0, 0}, {10, 10});
    b.set_x({-3, 4});
    EXPECT_EQ(nlp_find_feasible_start(&b.p, 2), 1);
    EXPECT_EQ(b.x[0], 1.0);
    EXPECT_EQ(b.p.null_basis, b.Z.data());
    // Crossed bounds: the widening gives up after five raises and restores x.
    WsProblem c(1);
    c.p.has_linear = 0;
    c.set_bounds({3}, {1});
    c.set_x({2});
    EXPECT_EQ(nlp_find_feasible_start(&c.p, 0), -2);
    EXPECT_EQ(c.x[0], 2.0);
    EXPECT_EQ(c.upper[0], 1.0);
    EXPECT_EQ(c.p.tol_exp, 5);
    // A feasible start with linear constraints: 0, exponent 0.
    auto hs = make(hs_problem("HS35"));
    EXPECT_EQ(nlp_find_feasible_start(&hs->p, 2), 0);
    EXPECT_EQ(hs->p.tol_exp, 0);
    // Infeasible linear constraints: -2 and x restored.
    WsProblem inf(2, {{1, 1}, {-1, -1}}, {1, 0}, 0, kNlpNrridg);
    inf.set_x({0.25, 0.25});
    EXPECT_EQ(nlp_find_feasible_start(&inf.p, 2), -2);
    EXPECT_EQ(inf.x, (Vec{0.25, 0.25}));
}

TEST(FeasibleStart, PhaseOneMinimisationFromASeed) {
    for (const auto &hs : hs_problems()) {
        auto w = make(hs);
        w->set_x(Vec(hs.n, 60.0));
        nlp_check_feasibility(&w->p, 1, 0, 0);
        std::fill(w->status.begin(), w->status.end(), 0);
        w->p.n_active_bounds = 0;
        w->p.n_active = 0;
        // Seed as the feasible-start search does: the first violated bound, else the first
        // violated inequality.
        for (int j = 0; j < w->n && w->p.n_active_bounds == 0; ++j)
            if (w->x[j] > w->upper[j]) {
                w->status[j] = -1;
                w->p.n_active_bounds = 1;
            }
        for (int k = 0; k < w->n_lin && w->p.n_active_bounds == 0; ++k) {
            double r = -w->rhs[k];
            for (int j = 0; j < w->n; ++j) r += w->a(k, j) * w->x[j];
            if (r < 0) {
                w->lists[w->cap] = k;
                w->p.n_active = 1;
                break;
            }
        }
        ASSERT_EQ(w->p.n_active + w->p.n_active_bounds, 1) << hs.name;
        EXPECT_EQ(nlp_phase1_minimize(&w->p, 2, -1), 0) << hs.name;
        EXPECT_TRUE(feasible(*w, 1e-8)) << hs.name;
        EXPECT_EQ(ws_invariants(*w), "") << hs.name;
    }
}

TEST(FeasibleStart, RebuildOfTheSeededWorkingSet) {
    // One seed equality: x moves to its orthogonal projection.
    WsProblem w(3, {{1, 2, 2}, {1, 2, 2}}, {9, 9}, 2, kNlpNrridg);
    w.set_x({1, 1, 1});
    w.lists[w.cap] = 0;
    w.p.n_active = 1;
    EXPECT_EQ(nlp_phase1_rebuild_working_set(&w.p, 1), 0);
    EXPECT_NEAR(w.x[0], 1 + 4.0 / 9.0, 1e-14);
    EXPECT_NEAR(w.x[1], 1 + 8.0 / 9.0, 1e-14);
    EXPECT_NEAR(w.x[2], 1 + 8.0 / 9.0, 1e-14);
    // Two identical seed equalities: the second is parked.
    w.set_x({1, 1, 1});
    w.lists[w.cap + 1] = 1;
    w.p.n_active = 2;
    nlp_phase1_rebuild_working_set(&w.p, 1);
    EXPECT_EQ(w.p.n_active, 1);
    EXPECT_EQ(w.p.n_dependent, 1);
    EXPECT_NEAR(w.x[0], 1 + 4.0 / 9.0, 1e-14);
    // No seed, mode 0: the least-norm point puts free parameters at 0, bound ones on bounds.
    WsProblem z(2);
    z.set_bounds({-5, 2}, {5, 3});
    z.set_x({4, 7});
    z.status[1] = -1;
    z.p.n_active_bounds = 1;
    z.p.n_active = 0;
    nlp_phase1_rebuild_working_set(&z.p, 0);
    EXPECT_EQ(z.x, (Vec{0, 3}));
    EXPECT_EQ(z.free_index[0], 0);
}

TEST(FeasibleStart, SumOfInfeasibilities) {
    WsProblem w(2, {{1, 1}}, {4}, 0, kNlpNrridg);
    w.set_bounds({0, -kNone}, {kNone, 1});
    w.set_x({-1, 2});
    double s;
    Vec g(2);
    EXPECT_EQ(nlp_sum_infeasibilities(&w.p, 1, &s, g.data()), 1);
    EXPECT_DOUBLE_EQ(s, 1 + 1 + 3);
    EXPECT_EQ(g, (Vec{-1 - 1, 1 - 1}));
    w.status[0] = 1;   // a parameter on a bound never contributes
    nlp_sum_infeasibilities(&w.p, 0, &s, nullptr);
    EXPECT_DOUBLE_EQ(s, 1 + 3);
    w.set_x({3, 1});
    EXPECT_EQ(nlp_sum_infeasibilities(&w.p, 0, &s, nullptr), 0);
    EXPECT_EQ(s, 0.0);
}

}  // namespace

namespace {

// Phase 1 in a record whose technique keeps no working set (conset_mode 0): the release
// forms its multipliers from the dense factor that phase 1 filled.
TEST(PhaseOne, ReleaseWithoutTheTechniquesWorkingSet) {
    WsProblem w(2, {{1, 0}, {0, 1}}, {0, 0}, 0, kNlpNrridg);
    w.p.conset_mode = 0;
    w.set_x({0, 0});
    for (int k = 0; k < 2; ++k) nlp_add_to_working_set(&w.p, 0, 0, 0, 0, k, nullptr, nullptr, nullptr);
    // Phase-1 gradient (1, -2): row 0 holds it with multiplier 1, row 1 with -2.
    Vec g = {1, -2}, U(2);
    for (int c = 0; c < 2; ++c) U[c] = w.z(0, c) * g[0] + w.z(1, c) * g[1];
    w.g = g;
    EXPECT_EQ(nlp_phase1_release(&w.p, -1, U.data()), 0);
    EXPECT_NEAR(w.mult[0], 1.0, 1e-15);
    EXPECT_NEAR(w.mult[1], -2.0, 1e-15);
    EXPECT_EQ(w.p.n_active, 1);
    EXPECT_EQ(w.lists[0], 0);
    EXPECT_EQ(ws_invariants(w), "");
    // A multiplier above the threshold is not released.
    U[0] = -1e-14 * w.z(0, 0);
    EXPECT_EQ(nlp_phase1_release(&w.p, -1, U.data()), 1);
}

TEST(PhaseOne, ProjectionGivesUpOnContradictoryEqualities) {
    // a'x = 1 and 2a'x = 4: the second is parked, then cannot be met.
    WsProblem w(2, {{1, 1}, {2, 2}}, {1, 4}, 2, kNlpNrridg);
    w.set_x({5, 5});
    w.lists[w.cap] = 0;
    w.lists[w.cap + 1] = 1;
    w.p.n_active = 2;
    EXPECT_EQ(nlp_phase1_project(&w.p, 2, -1), -3);
    // A point the rebuild makes feasible returns 0 without a walk.
    WsProblem ok(2, {{1, 1}, {1, -1}}, {1, -10}, 1, kNlpNrridg);
    ok.set_x({5, 5});
    ok.lists[ok.cap] = 0;
    ok.p.n_active = 1;
    EXPECT_EQ(nlp_phase1_project(&ok.p, 2, -1), 0);
    EXPECT_NEAR(ok.x[0] + ok.x[1], 1.0, 1e-15);
}

TEST(PhaseOne, StepReachesItsTargetOrGivesUp) {
    // Target x0 + x1 >= 4 from the origin with x1 <= 1 watched: one move, then it holds.
    WsProblem w(2, {{1, 1}}, {4}, 0, kNlpNrridg);
    w.set_bounds({-kNone, -kNone}, {kNone, 1});
    w.set_x({0, 0});
    w.p.n_active = 0;
    w.lists[w.cap] = 0;
    nlp_phase1_rebuild_working_set(&w.p, 1);
    EXPECT_EQ(nlp_phase1_step(&w.p, 2 * 2 + 0, -1), 0);
    EXPECT_GE(w.x[0] + w.x[1], 4.0 - 5e-8);
    EXPECT_LE(w.x[1], 1.0 + 2e-8);
    // Only an equality active and the target beyond it: nothing can be released.
    WsProblem e(1, {{1}, {1}}, {0, 3}, 1, kNlpNrridg);
    e.set_x({0});
    e.lists[e.cap] = 0;
    e.p.n_active = 1;
    nlp_phase1_rebuild_working_set(&e.p, 1);
    EXPECT_EQ(nlp_phase1_step(&e.p, 2 * 1 + 1, -1), -2);
}

}  // namespace
