// QUANEW with nonlinear constraints through the run entry on Hock-Schittkowski problems
// (HS6, HS7, HS39, HS43, HS71, HS100) from their published and from infeasible starts,
// against the published optima, with the first-order conditions checked on our own.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/nlp_techniques/nlc_problems.h"
#include "tests/support/harness.h"

namespace {

using namespace nlc_test;

class QuanewNlc : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

TEST_F(QuanewNlc, HockSchittkowskiNonlinearProgrammes) {
    for (const NlcProblem &pr : nlc_problems()) {
        for (int infeasible = 0; infeasible <= 1; ++infeasible) {
            SCOPED_TRACE(pr.name + (infeasible ? " infeasible start" : " published start"));
            NlcRun r(pr, infeasible ? pr.infeasible_start : pr.start, kNlpQuanew);
            const int code = r.run();
            EXPECT_GT(code, 0);
            EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + std::fabs(pr.f_star)));
            for (int j = 0; j < pr.n; ++j) EXPECT_NEAR(r.x[j], pr.x_star[j], 1e-3 * (1 + std::fabs(pr.x_star[j])));
            std::vector<double> c(pr.n_eq + pr.n_ineq);
            pr.cons(r.x.data(), c.data());
            for (int i = 0; i < pr.n_eq + pr.n_ineq; ++i)
                EXPECT_GT(i < pr.n_eq ? -std::fabs(c[i]) : c[i], -1e-5);
        }
    }
}

}  // namespace

namespace {

int g_hessian_calls = 0;

// With an initial Hessian asked of the callback, the feasible start from HS71's
// infeasible start (violations far above 0.1) minimises the violation without it: the
// callback serves only the factor of the constrained run's first cycle.
TEST_F(QuanewNlc, FeasibleStartLeavesTheHessianCallbackAlone) {
    const NlcProblem &pr = nlc_problems()[4];   // HS71
    NlcRun r(pr, pr.infeasible_start, kNlpQuanew);
    g_hessian_calls = 0;
    r.p.inhess_flag = 1;
    r.p.hessian_fn = [](NlpProblem *p) {
        g_hessian_calls += 1;
        const int n = p->n;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) p->hessian[num_packed_index(i, j)] = i == j ? 1.0 : 0.0;
        return 0;
    };
    EXPECT_GT(r.run(), 0);
    EXPECT_EQ(g_hessian_calls, 1);
    EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + pr.f_star));
}

}  // namespace
