// Techniques reached through the run entry as a caller reaches them: the printout of
// QUANEW with nonlinear constraints, and the second QUADAS driver on a Hock-Schittkowski
// quadratic programme against its published optimum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "nlp/core/nlp_core.h"
#include "tests/nlp_techniques/nlc_problems.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"

namespace {

using namespace nlc_test;

std::vector<std::string> g_listing;
void capture(int, const char *text, size_t len, void *) { g_listing.emplace_back(text, len); }

class RunEntry : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
        g_listing.clear();
        host_listing_set_sink(&capture, nullptr);
    }
    static size_t count(const std::string &fragment) {
        size_t k = 0;
        for (const std::string &l : g_listing) k += l.find(fragment) != std::string::npos;
        return k;
    }
    // The lines of the last block of the printout (from its opening asterisks on).
    static std::vector<std::string> last_block() {
        const std::string stars(48, '*');
        size_t opening = 0, seen = 0;
        for (size_t i = 0; i < g_listing.size(); ++i)
            if (g_listing[i].find(stars) != std::string::npos && seen++ % 2 == 0) opening = i;
        return {g_listing.begin() + static_cast<long>(opening), g_listing.end()};
    }
};

// Above print level 10 the run prints one block before each line search and one at the
// end: the end block shows the run's result, the final objective, and no best-point rows.
// At level 10 the technique prints nothing of its own.
TEST_F(RunEntry, QuanewWithNonlinearConstraintsPrintsItsBlocks) {
    const NlcProblem &pr = nlc_problems()[3];   // HS43
    for (double level : {10.0, 11.0}) {
        SCOPED_TRACE(level);
        g_listing.clear();
        NlcRun r(pr, pr.start, kNlpQuanew);
        r.p.print_level = level;
        const int code = r.run();
        ASSERT_GT(code, 0);
        EXPECT_NEAR(r.p.f, pr.f_star, 1e-5 * (1 + std::fabs(pr.f_star)));
        if (level == 10.0) {
            EXPECT_EQ(count("ObjF="), 0u);
            continue;
        }
        const size_t blocks = count("PSIcur=");
        EXPECT_GE(blocks, 2u);
        EXPECT_EQ(count(std::string(48, '*')), 2 * blocks);
        EXPECT_EQ(count("The current values of f, x, and c are as follows:"), blocks - 1);
        EXPECT_EQ(count("VMCWD Return Code:"), 1u);
        std::vector<std::string> end = last_block();
        std::string text;
        for (const std::string &l : end) text += l + "\n";
        EXPECT_NE(text.find(" VMCWD Return Code: " + std::to_string(code)), std::string::npos) << text;
        EXPECT_NE(text.find("These values are also the optimal ones."), std::string::npos) << text;
        EXPECT_EQ(text.find("XOPT"), std::string::npos) << text;
        char objf[64];
        std::snprintf(objf, sizeof objf, " ObjF= %20.10f", r.p.f);
        EXPECT_NE(text.find(objf), std::string::npos) << text;
    }
}

// HS35 (Hock and Schittkowski 1981) posed as a quadratic programme for the second
// driver, from its published start (feasible): the run entry prepares it on the second
// working set and the driver reaches the published optimum 1/9 at (4/3, 7/9, 4/9).
TEST_F(RunEntry, SecondQuadasDriverReachesThePublishedOptimum) {
    const HsProblem &hs = hs_problem("HS35");
    LinearlyConstrained c(hs, kNlpQuadas);
    NlpProblem &p = c.t.p;
    const int n = hs.n;
    std::vector<double> zero(n, 0.0), H(static_cast<size_t>(n) * (n + 1) / 2), L(H.size(), 0.0), q(n),
        rv(4 * static_cast<size_t>(n), 0.0), col(n, 0.0);
    hs.hess(zero.data(), H.data());
    hs.grad(zero.data(), q.data());
    p.version = 1;
    p.quadratic = 1;
    p.conset_mode = kNlpConsetRange;
    p.hess_storage = kNlpHessPacked;
    p.hessian = H.data();
    p.hessian_factor = L.data();
    p.has_linear_term = 1;
    p.linear_term = q.data();
    p.const_term = hs.f(zero.data());
    p.range_vectors = rv.data();
    p.basis_column = col.data();
    p.max_iter = 500;
    p.max_func = 5000;
    c.t.set_start(hs.start);
    ASSERT_EQ(nlp_run(&p, 1, 0, 0, 0), 0);
    const int code = nlp_run(&p, 2, 0, 0, 0);
    EXPECT_GT(code, 0);
    EXPECT_NEAR(p.f, 1.0 / 9.0, 1e-8);
    const double x_star[] = {4.0 / 3.0, 7.0 / 9.0, 4.0 / 9.0};
    for (int j = 0; j < n; ++j) EXPECT_NEAR(c.t.x[j], x_star[j], 1e-6) << "x" << j;
}

}  // namespace

namespace {

// Techniques that cannot honour nonlinear constraints, on the Hock-Schittkowski problems
// that have them, posed as the set-up poses them (the first working set): each run is
// refused before the technique takes a step, saying which constraints it cannot honour
// and which techniques can; left to run, they end "converged" far from the published
// optimum with the constraints broken (HS71 under NRRIDG ended the process).
TEST_F(RunEntry, TechniquesThatCannotHonourNonlinearConstraintsAreRefused) {
    struct Case {
        const char *problem;
        int technique, version;
        int message;
        const char *text;
    } cases[] = {
        {"HS7", kNlpQuanew10, 2, kNlpMsgQuanewInverseRefusesNonlinear,
         "QUANEW optimization technique with the BFGS or DFP update cannot honour nonlinear constraints"},
        {"HS39", kNlpNrridg, 2, kNlpMsgTechRefusesNonlinear, "The NRRIDG optimization technique cannot honour nonlinear"},
        {"HS6", kNlpNmsim2, 2, kNlpMsgTechRefusesNonlinear, "The NMSIM2 optimization technique cannot honour nonlinear"},
        {"HS43", kNlpQuanew10, 2, kNlpMsgQuanewInverseRefusesNonlinear, "QUANEW with the DBFGS or DDFP update, NMSIMP and VMCWD handle them"},
        {"HS43", kNlpNrridg, 2, kNlpMsgTechRefusesNonlinear, "The NRRIDG optimization"},
        {"HS43", kNlpNmsim2, 2, kNlpMsgTechRefusesNonlinear, "The NMSIM2 optimization"},
        {"HS71", kNlpNrridg, 2, kNlpMsgTechRefusesNonlinear, "The NRRIDG optimization"},
        {"HS43", kNlpQuadas, 2, kNlpMsgTechRefusesNonlinear, "The QUADAS optimization technique cannot honour nonlinear"},
        {"HS43", kNlpQuadas, 1, kNlpMsgTechRefusesNonlinear, "The QUADAS optimization technique cannot honour nonlinear"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.problem << " technique " << c.technique << " version " << c.version);
        hm_issued_clear();
        const NlcProblem *pr = nullptr;
        for (const NlcProblem &q : nlc_problems())
            if (q.name == c.problem) pr = &q;
        ASSERT_NE(pr, nullptr);
        NlcRun r(*pr, pr->start, c.technique);
        r.use_first_working_set();
        r.p.version = c.version;
        if (c.technique == kNlpQuanew10) {
            r.p.update = 1;
            r.p.line_search = 2;
            nlp_qn_update_install(&r.p);
            nlp_line_search_install(&r.p);
        }
        ASSERT_EQ(nlp_run(&r.p, 1, 0, 0, 0), 0);
        const std::vector<double> prepared = r.x;
        EXPECT_EQ(nlp_run(&r.p, 2, 0, 0, 0), kNlpTermNotAvailable);
        EXPECT_TRUE(issued(kNlpMsgs, c.message));
        EXPECT_TRUE(log_has(c.text));
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgTechNotBuilt));
        EXPECT_EQ(r.x, prepared);
        EXPECT_EQ(r.p.iteration, 0.0);
    }
}

}  // namespace

namespace {

// HS35 from its published start with ABSXCONV=1e-8: the simplex searches snap to bounds
// and look at no other constraint, so left to run they stop "converged" at (1, 1, 1)
// with f near 0, a unit outside -x1 - x2 - 2x3 >= -3. The run entry refuses them before
// a step, naming the constraints and the techniques that honour them; a technique that
// keeps the rows (DBLDOG here) still reaches the published optimum 1/9.
TEST_F(RunEntry, SimplexSearchesRefuseLinearConstraints) {
    const HsProblem &hs = hs_problem("HS35");
    struct Case {
        int technique;
        bool refused;
        const char *text;
    } cases[] = {
        {kNlpNmsimp, true, "The NMSIMP optimization technique keeps bounds only and cannot honour linear constraints"},
        {kNlpNmsim2, true, "The NMSIM2 optimization technique keeps bounds only and cannot honour linear constraints"},
        {kNlpDbldog, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "technique " << c.technique);
        hm_issued_clear();
        LinearlyConstrained lc(hs, c.technique);
        NlpProblem &p = lc.t.p;
        p.absxconv = 1e-8;
        p.max_iter = 500;
        p.max_func = 5000;
        if (c.technique == kNlpDbldog) {
            p.update = 1;
            nlp_qn_update_install(&p);
        }
        lc.t.set_start(hs.start);
        ASSERT_EQ(nlp_run(&p, 1, 0, 0, 0), 0);
        const std::vector<double> prepared = lc.t.x;
        const int code = nlp_run(&p, 2, 0, 0, 0);
        if (!c.refused) {
            EXPECT_GT(code, 0);
            EXPECT_NEAR(p.f, hs.f_star, 1e-6);
            continue;
        }
        EXPECT_EQ(code, kNlpTermNotAvailable);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgSimplexRefusesLinear));
        EXPECT_TRUE(log_has(c.text));
        EXPECT_TRUE(log_has("every technique that uses derivatives except GAUNEW handles them"));
        EXPECT_EQ(lc.t.x, prepared);
        EXPECT_EQ(p.iteration, 0.0);
    }
}

}  // namespace
