// LinearlyConstrained optimisation through the working set: Hock-Schittkowski problems with
// bounds and linear constraints, started from infeasible points, made feasible by the
// feasible-start search and solved by NRRIDG and QUANEW to their published optima.
#include <cmath>
#include <random>

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"

namespace {

class ConstrainedOptimisation : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

int run_technique(LinearlyConstrained &c, int technique) {
    if (technique == kNlpNrridg) return nlp_nrridg(&c.t.p);
    c.t.p.update = 1;
    c.t.p.line_search = 2;
    c.t.p.max_iter = 2000;
    c.t.p.max_func = 20000;
    nlp_qn_update_install(&c.t.p);
    nlp_line_search_install(&c.t.p);
    return technique == kNlpQuanew10 ? nlp_quanew10(&c.t.p) : nlp_quanew(&c.t.p);
}

void expect_optimum(LinearlyConstrained &c, int technique) {
    const HsProblem &hs = c.hs;
    ASSERT_GT(nlp_find_feasible_start(&c.t.p, 2), 0);   // the start was infeasible
    int code = run_technique(c, technique);
    EXPECT_GT(code, 0);
    EXPECT_NEAR(c.t.p.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
    for (int j = 0; j < hs.n; ++j) EXPECT_NEAR(c.t.x[j], hs.x_star[j], 1e-5) << "x" << j;
}

TEST_F(ConstrainedOptimisation, NrridgFromRandomInfeasibleStarts) {
    // HS44 is not convex: besides its minimum -15 it has local vertices (f = -13 among
    // them), so its starts are infeasible points of the minimum's basin.
    const std::vector<std::vector<double>> hs44_starts = {
        {-1, 3, -1, 4}, {-1, 5, -1, 5}, {0, 10, 0, 10}, {-5, 2, -5, 3}, {-3, 6, -3, 6}, {-1, -1, -1, -1}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> U(-10.0, 10.0);
    for (const auto &hs : hs_problems()) {
        const int trials = hs.name == "HS44" ? static_cast<int>(hs44_starts.size()) : 8;
        for (int trial = 0; trial < trials; ++trial) {
            SCOPED_TRACE(testing::Message() << hs.name << " trial " << trial);
            LinearlyConstrained c(hs, kNlpNrridg);
            std::vector<double> start(hs.n);
            if (hs.name == "HS44") {
                start = hs44_starts[trial];
            } else {
                do {
                    for (auto &v : start) v = U(rng);
                    c.t.set_start(start);
                } while (nlp_check_feasibility(&c.t.p, 0, 0, 0) == 0);
            }
            c.t.set_start(start);
            expect_optimum(c, kNlpNrridg);
        }
    }
}

// Infeasible starts: the feasible-start search moves them onto the constraints.
TEST_F(ConstrainedOptimisation, QuanewFromInfeasibleStarts) {
    const struct {
        const char *name;
        std::vector<std::vector<double>> starts;
    } cases[] = {
        {"HS21", {{-9, 7}, {-3, 10}, {-8, -2}, {-8, -6}, {0, 0}}},
        {"HS35", {{7, 8, 9}, {2, 1, -3}, {-10, 4, 3}, {2, -9, -6}, {-1, -9, -4}}},
        {"HS44", {{-2, -4, -6, 5}, {-6, -7, 7, 7}, {-7, -4, -8, -3}, {0, 0, -9, -5}}},
        {"HS76", {{6, 7, -5, 7}, {3, -6, -2, 0}, {4, -4, 5, 4}, {8, 5, 8, 7}, {-7, 2, -3, 5}}},
    };
    for (const auto &cs : cases)
        for (const auto &start : cs.starts) {
            SCOPED_TRACE(testing::Message() << cs.name << " from " << start[0] << ", " << start[1]);
            LinearlyConstrained c(hs_problem(cs.name), kNlpQuanew);
            c.t.set_start(start);
            expect_optimum(c, kNlpQuanew);
        }
}

// HS44 is not convex. From its published start both wrong-signed bounds (x2, x3 in the
// published numbering) have the multiplier -1; the tie goes to the bound met first in the
// bound part of the free list, x3, and NRRIDG ends at the vertex (3, 0, 4, 0) with
// f = -13, a strict local minimum (every multiplier positive).
TEST_F(ConstrainedOptimisation, Hs44FromItsPublishedStartEndsAtALocalVertex) {
    LinearlyConstrained c(hs_problem("HS44"), kNlpNrridg);
    c.t.set_start(c.hs.start);
    ASSERT_EQ(nlp_find_feasible_start(&c.t.p, 2), 0);
    EXPECT_EQ(nlp_nrridg(&c.t.p), 10);
    EXPECT_EQ(c.t.p.f, -13.0);
    EXPECT_EQ(c.t.x, (std::vector<double>{3, 0, 4, 0}));
}

// HS44's published start, the origin, is a vertex of its bounds with no free direction,
// and the gradient (1, -1, -1, 0) there gives x2 and x3 wrong-signed multipliers. QUANEW
// must leave the vertex (releasing one of them at its start) rather than take the
// vanishing projected gradient there for convergence.
TEST_F(ConstrainedOptimisation, QuanewLeavesANonOptimalStartVertex) {
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        SCOPED_TRACE(testing::Message() << "technique " << technique);
        LinearlyConstrained c(hs_problem("HS44"), technique);
        c.t.set_start(c.hs.start);
        ASSERT_EQ(nlp_find_feasible_start(&c.t.p, 2), 0);
        // It ends where NRRIDG does from there: the vertex (3, 0, 4, 0), a strict local
        // minimum with f = -13 (every parameter or constraint active).
        EXPECT_EQ(run_technique(c, technique), 10);
        EXPECT_GT(c.t.p.iteration, 0.0);
        EXPECT_NEAR(c.t.p.f, -13.0, 1e-12);
        const double vertex[4] = {3, 0, 4, 0};
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(c.t.x[j], vertex[j], 1e-12) << "x" << j;
    }
}

}  // namespace
