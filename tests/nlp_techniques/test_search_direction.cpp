// The quasi-Newton matrix preparation and directions (initial diagonal, INHESSIAN,
// reciprocals, the steepest-descent fallback) and QUANEW's restarts, INSTEP handling,
// ridge limit, failure codes and its start from a computed Hessian.
#include <gtest/gtest.h>

#include <cmath>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "tests/support/harness.h"

namespace {

// Checks how a quasi-Newton matrix is prepared, how a search direction is solved from it, and how
// whole QUANEW runs respond to options and failures. The direct tests write a gradient or matrix
// into a small NlpTestProblem, call one routine, then compare its return code and the arrays it
// changed with values worked out by hand. The run tests set options, install the update and
// line-search routines and call nlp_quanew10 or nlp_quanew. Matrices are packed lower triangles,
// so with two parameters the diagonal sits at indices 0 and 2.
class SearchDirection : public NlpHostTest {};

TEST_F(SearchDirection, InitialDiagonal) {
    NlpTestProblem t(2, kNlpQuanew);
    struct Case {
        double g0, inhessian, ridge, v;
    };
    // The loop overwrites p.inhessian, so the value of a fresh problem is saved first to stand for
    // an option that was not given.
    const double miss = t.p.inhessian;
    // Without INHESSIAN the expected diagonal fits 0.2 times the gradient: 3 gives 0.6, 1000 would
    // give 200 but is held to 100, and 1e-12 is raised to 0.01. A given INHESSIAN replaces that
    // estimate, and the ridge is added to it: 2 + 1e-4.
    for (Case c : {Case{1e-12, miss, 0, 0.01}, Case{1000, miss, 0, 100}, Case{3, miss, 0, 0.6},
                   Case{3, 2.0, 1e-4, 2.0001}}) {
        t.p.gradient[0] = c.g0;
        t.p.gradient[1] = 0.0;
        t.p.inhessian = c.inhessian;
        t.p.ridge = c.ridge;
        ASSERT_EQ(nlp_qn_matrix(&t.p, 1, 0, 0, 1, t.p.hessian), 0);
        EXPECT_DOUBLE_EQ(t.hessian[0], c.v);
        EXPECT_EQ(t.hessian[1], 0.0);
        EXPECT_DOUBLE_EQ(t.hessian[2], c.v);
    }
}

TEST_F(SearchDirection, FactorFormsOfTheDiagonal) {
    NlpTestProblem t(2, kNlpQuanew10);
    t.hessian = {4, 0, 0.5, 0};
    // A final mode of 0 asks for the inverse form: 1/4 and 1/0.5. A zero on the diagonal has no
    // reciprocal, hence the return code 1 below. Mode 2 asks for the Cholesky factor instead, the
    // square roots of 4 and 9.
    ASSERT_EQ(nlp_qn_matrix(&t.p, 2, 0, 0, 0, t.p.hessian), 0);
    EXPECT_EQ(t.hessian[0], 0.25);
    EXPECT_EQ(t.hessian[2], 2.0);
    t.hessian = {4, 0, 0, 0};
    EXPECT_EQ(nlp_qn_matrix(&t.p, 2, 0, 0, 0, t.p.hessian), 1);
    t.hessian = {4, 0, 9, 0};
    ASSERT_EQ(nlp_qn_matrix(&t.p, 2, 0, 0, 2, t.p.hessian), 0);
    EXPECT_EQ(t.hessian[0], 2.0);
    EXPECT_EQ(t.hessian[2], 3.0);
    // No free dimension: nothing happens.
    t.p.n_active_bounds = 2;
    t.hessian = {4, 1, 9, 0};
    EXPECT_EQ(nlp_qn_matrix(&t.p, 2, 1, 0, 2, t.p.hessian), 0);
    EXPECT_EQ(t.hessian, (std::vector<double>{4, 1, 9, 0}));
}

TEST_F(SearchDirection, FailedSolveFallsBackToSteepestDescent) {
    NlpTestProblem t(2, kNlpQuanew);
    t.p.gradient[0] = 1;
    t.p.gradient[1] = -2;
    std::vector<double> L = {0, 0, 1};   // L D L' with a zero pivot
    // The zero pivot rules out a solve, so the direction becomes -g = (-1, 2), and the code 251
    // tells the caller that it is a replacement.
    EXPECT_EQ(nlp_search_direction_restart(&t.p, 1, 0, 1, 2, t.p.tech_work, t.p.direction, L.data()), 251);
    EXPECT_EQ(t.p.direction[0], -1.0);
    EXPECT_EQ(t.p.direction[1], 2.0);
    std::vector<double> H = {2, 0, 0.5};   // inverse approximation
    // With -1 the matrix is multiplied, not solved with: -(2 * 1, 0.5 * -2) = (-2, 1).
    EXPECT_EQ(nlp_search_direction_restart(&t.p, -1, 0, 0, 2, t.p.tech_work, t.p.direction, H.data()), 0);
    EXPECT_EQ(t.p.direction[0], -2.0);
    EXPECT_EQ(t.p.direction[1], 1.0);
}

// Filled by a hook lambda that captures nothing and so cannot write to a local of the test.
std::vector<double> g_first_direction;

void install(NlpTestProblem &t) {
    nlp_qn_update_install(&t.p);
    nlp_line_search_install(&t.p);
}

TEST_F(SearchDirection, ComputedInitialHessianGivesTheNewtonDirection) {
    // With INHESSIAN the first direction is -H^-1 g for both codes; code 10 must invert
    // the factor it receives rather than multiply with it.
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        NlpTestProblem t(fn, technique);
        t.p.inhess_flag = 1;
        t.p.update = 1;
        install(t);
        t.record_hook();
        t.script[0] = 1;   // stop at the start event
        t.p.user_hook = [](NlpProblem *p, int event) {
            if (event == 10) g_first_direction.assign(p->direction, p->direction + 2);
            return 0;
        };
        EXPECT_EQ(technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p), 1);
        double g[2], h[3];
        const double x[2] = {-1.2, 1.0};
        nlp_test_gradient(fn, x, g);
        nlp_test_hessian(fn, x, h);
        double det = h[0] * h[2] - h[1] * h[1];
        // The 2 by 2 inverse written out, with h[1] as the off-diagonal element. For Rosenbrock at
        // (-1.2, 1) it gives about (0.0247, 0.3807); scaling the function would not change this,
        // since the factor cancels between g and H.
        double d0 = -(h[2] * g[0] - h[1] * g[1]) / det, d1 = -(-h[1] * g[0] + h[0] * g[1]) / det;
        EXPECT_NEAR(g_first_direction[0], d0, 1e-9 * std::fabs(d0)) << technique;
        EXPECT_NEAR(g_first_direction[1], d1, 1e-9 * std::fabs(d1)) << technique;
    }
    // The same start must also carry a full run to the minimum at (1, 1).
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        NlpTestProblem t(fn, technique);
        t.p.inhess_flag = 1;
        t.p.update = 1;
        install(t);
        int code = technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_NEAR(t.x[0], 1.0, 1e-4);
        EXPECT_NEAR(t.x[1], 1.0, 1e-4);
    }
}

TEST_F(SearchDirection, QuanewInstepAndRestartOptions) {
    const NlpTestFunction &fn = nlp_test_function("wood");
    NlpTestProblem big(fn, kNlpQuanew);
    big.p.instep = 5;
    install(big);
    big.p.max_iter = 2;
    nlp_quanew(&big.p);
    // A step factor above 1 is already back to 1 after a short run, while 0.3 below survives three
    // iterations and returns to 1 only in the longer run.
    EXPECT_EQ(big.p.instep, 1.0);
    NlpTestProblem small(fn, kNlpQuanew);
    small.p.instep = 0.3;
    install(small);
    small.p.max_iter = 3;
    nlp_quanew(&small.p);
    EXPECT_EQ(small.p.instep, 0.3);
    small.p.max_iter = 2000;
    // The short run moved x, so the long one needs the start point put back; instep is still 0.3
    // here.
    small.set_start(fn.start);
    EXPECT_GT(nlp_quanew(&small.p), 0);
    EXPECT_EQ(small.p.instep, 1.0);
    NlpTestProblem r(fn, kNlpQuanew);
    r.p.restart = 3;
    r.p.max_func = 20000;
    r.p.max_iter = 2000;
    install(r);
    EXPECT_GT(nlp_quanew(&r.p), 0);
    // A lower bound only, as other causes may add restarts: 20 iterations with restart = 3 require
    // at least 6 - 1 = 5.
    EXPECT_GE(r.p.restarts, static_cast<int>(r.p.iteration / 3) - 1);
    EXPECT_NEAR(r.x[0], 1.0, 1e-3);
}

TEST_F(SearchDirection, QuanewFailures) {
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    // The first line search fails: -5 through the hook, x at the start.
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        NlpTestProblem t(fn, technique);
        install(t);
        t.record_hook();
        // Fails wherever the first parameter has left its start value, so the start itself
        // evaluates and the trial steps do not.
        t.fail_objective = [](const NlpProblem &p) { return p.x[0] != -1.2; };
        int code = technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        EXPECT_EQ(code, -5);
        EXPECT_EQ(t.hook_calls.back().event, -5);
        EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0}));
    }
    // A negative initial diagonal: code 11's factorisations and code 10's directions
    // (reciprocals of the diagonal, not descent directions) fail until the ridge passes
    // its limit after 23 raises.
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        NlpTestProblem t(fn, technique);
        install(t);
        t.record_hook();
        t.p.inhessian = -2e9;
        int code = technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        EXPECT_EQ(code, -5);
        // The first raise sets 1e-4 and 22 more multiply it by 4, giving about 1.76e9. Added to
        // -2e9 that still leaves a negative diagonal, which is why the start value must be this
        // large.
        EXPECT_NEAR(t.p.ridge, 1e-4 * std::pow(4.0, 22), 1e-3);
    }
    // The start evaluation fails: -1 and -2.
    NlpTestProblem s(fn, kNlpQuanew);
    install(s);
    s.fail_gradient = [](const NlpProblem &) { return true; };
    EXPECT_EQ(nlp_quanew(&s.p), -2);
}

}  // namespace

#include "host/msg/host_msg.h"
#include "numeric/numeric.h"

namespace {

TEST_F(SearchDirection, LineSearchDefaultsAtSetUp) {
    struct Case {
        int technique, line_search, update;
        double ls_precision;
        int want_ls;
        double want_lsp;
        bool message;
    };
    const double miss = NlpTestProblem(1, 11).p.ls_precision;
    // Precisions of 0.0 and 1.0 give way to the technique's default, while 0.3 is kept. Line
    // search 9 is replaced silently; a choice of 3 for technique 2 is kept but reported.
    for (Case c : {Case{11, 0, 1, miss, 2, 0.4, false}, Case{10, 9, 2, 1.0, 2, 0.06, false},
                   Case{3, 0, 0, 0.0, 2, 0.9, false}, Case{2, 0, 0, miss, 0, 0.1, false},
                   Case{2, 3, 0, 0.3, 3, 0.3, true}, Case{7, 0, 0, miss, 11, 0.1, false},
                   Case{13, 0, 1, miss, 2, 0.1, false}}) {
        hm_issued_clear();
        NlpTestProblem t(2, c.technique);
        t.p.line_search = c.line_search;
        t.p.update = c.update;
        t.p.ls_precision = c.ls_precision;
        t.p.max_step = 5.0;
        t.p.max_step_iters = 0;
        t.p.damp_step = -1;
        nlp_line_search_defaults(&t.p);
        EXPECT_EQ(t.p.line_search, c.want_ls) << c.technique;
        EXPECT_EQ(t.p.ls_precision, c.want_lsp) << c.technique;
        EXPECT_EQ(issued(kOptMsgs, kOptMsgLinesearchIgnored), c.message) << c.technique;
        EXPECT_EQ(t.p.max_step, kNumBig);
        // Compares two truth values: damp_step must become 4 for NEWRAP and must not for the
        // others.
        EXPECT_EQ(t.p.damp_step == 4.0, c.technique == kNlpNewrap);
        EXPECT_EQ(t.p.line_search_fn, nlp_line_search_routine(c.want_ls));
    }
}

}  // namespace

namespace {

TEST_F(SearchDirection, NewtonDirectionFromAFactor) {
    NlpTestProblem t(2, kNlpNewrap);
    std::vector<double> L = {2, 0, 3};   // L L' = diag(4, 9)
    std::vector<double> rhs = {8, -9}, out(2);
    // Solves L L' d = rhs without changing the sign: 8/4 = 2 and -9/9 = -1.
    ASSERT_EQ(nlp_qn_search_direction(&t.p, 1, 0, 2, 2, out.data(), rhs.data(), L.data()), 0);
    EXPECT_EQ(t.p.direction[0], 2.0);
    EXPECT_EQ(t.p.direction[1], -1.0);
    // Only the leading row takes part: the rest of the result is 0.
    ASSERT_EQ(nlp_qn_search_direction(&t.p, 1, 0, 2, 1, out.data(), rhs.data(), L.data()), 0);
    EXPECT_EQ(t.p.direction[1], 0.0);
    std::vector<double> singular = {0, 0, 3};
    // On a singular factor both out and p.direction are left holding the right-hand side, so a
    // caller must check the code before using them.
    EXPECT_EQ(nlp_qn_search_direction(&t.p, 1, 0, 2, 2, out.data(), rhs.data(), singular.data()), -5);
    EXPECT_EQ(out, rhs);
    EXPECT_EQ(t.p.direction[0], 8.0);
}

TEST_F(SearchDirection, ScaledDiagonalAndUnblockedBoundStep) {
    NlpTestProblem t(2, kNlpDbldog);   // a technique with a HESCAL vector
    t.hessian = {4, 0, 0.25, 0};
    // The scale is the square root of the diagonal, and each entry is divided by its scale twice:
    // 4 / (2 * 2) = 1 and 0.25 / (0.5 * 0.5) = 1.
    ASSERT_EQ(nlp_qn_matrix(&t.p, 2, 0, 1, 1, t.p.hessian), 0);
    EXPECT_EQ(t.hescal_d[0], 2.0);
    EXPECT_EQ(t.hescal_d[1], 0.5);
    EXPECT_EQ(t.hessian[0], 1.0);
    EXPECT_EQ(t.hessian[2], 1.0);
    double slope = -1;
    EXPECT_EQ(nlp_shrink_bound_step(&t.p, 0, &slope), 0);   // no bounds
    EXPECT_EQ(t.p.max_feasible_step, kNumBig);
    t.p.has_bounds = 1;
    EXPECT_EQ(nlp_shrink_bound_step(&t.p, 0, &slope), 0);   // nothing blocks
    EXPECT_EQ(slope, -1.0);
}

}  // namespace
