// The run entry with the tables on the host's capture: one NRRIDG run at PALL, the
// print levels, QUANEW through the dispatch, the limits before a technique runs, FDINT at the start and at the result, failed start
// evaluations and the history print at level 6.
#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/profile/nlp_profile.h"
#include "nlp/run/run_internal.h"
#include "tests/support/harness.h"

namespace {

class RunTest : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

TEST_F(RunTest, NrridgRunWritesItsTablesAtPall) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.p.output = manager;
    t.p.print_level = 4;
    t.job.pall = 1;
    int code = run_prepared(&t.p);
    ASSERT_GT(code, 0);
    EXPECT_EQ(t.p.last_code, code);
    EXPECT_NEAR(t.x[0], 1.0, 1e-6);

    auto opts = tables("InputOpts");
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0]->template_path, "Lume.NLP.InputOpts");
    ASSERT_FALSE(opts[0]->items.empty());
    EXPECT_EQ(opts[0]->items.front().label, "Minimum Iterations");
    EXPECT_EQ(opts[0]->items.back().label, "Singularity Tolerance (SINGHESS)");

    auto desc = tables("ProblemDescription");
    ASSERT_EQ(desc.size(), 1u);
    ASSERT_EQ(desc[0]->items.size(), 1u);
    EXPECT_EQ(desc[0]->items[0].value.i, 2);

    auto start = tables("IterStart");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(item_labels(*start[0]),
              (std::vector<std::string>{"Active Constraints", "Objective Function", "Max Abs Gradient Element"}));
    EXPECT_EQ(start[0]->items[0].place, 1);
    EXPECT_EQ(start[0]->items[1].place, 2);
    double f0;
    std::memcpy(&f0, &start[0]->items[1].value.bits, 8);
    EXPECT_DOUBLE_EQ(f0, 24.2);

    auto hist = tables("IterHist");
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(column_names(*hist[0]), (std::vector<std::string>{"Iter", "Ac1", "Rest", "NFun", "Act", "Ac2", "OptCrit",
                                                                  "DifCrit", "MaxGrad", "Ridge", "Rho"}));
    EXPECT_EQ(hist[0]->rows.size(), static_cast<size_t>(t.p.iteration));
    EXPECT_TRUE(hist[0]->published);
    EXPECT_EQ(hist[0]->template_path, "Lume.NLP.IterHist");
    const auto &last = hist[0]->rows.back();
    EXPECT_EQ(last[0].i, static_cast<int>(t.p.iteration));

    auto stop = tables("IterStop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(item_labels(*stop[0]),
              (std::vector<std::string>{"Iterations", "Function Calls", "Hessian Calls", "Active Constraints",
                                        "Objective Function", "Max Abs Gradient Element", "Ridge",
                                        "Trust Region Radius"}));

    auto conv = tables("ConvergenceStatus");
    ASSERT_EQ(conv.size(), 1u);
    ASSERT_EQ(conv[0]->rows.size(), 1u);
    double status;
    std::memcpy(&status, &conv[0]->rows[0][0].bits, 8);
    EXPECT_EQ(status, 0.0);
    EXPECT_NE(conv[0]->rows[0][1].text.find("convergence criterion satisfied"), std::string::npos);
    EXPECT_TRUE(conv[0]->published);
    EXPECT_TRUE(log_has("convergence criterion satisfied"));
}

TEST_F(RunTest, PrintLevels) {
    struct Case {
        double level;
        bool opts, desc, hist_rows, conv;
    } cases[] = {{0, false, false, false, false}, {1, false, true, false, true}, {3, false, true, true, true},
                 {4, true, true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        reset_output();
        NlpTestProblem t(nlp_test_function("beale"), kNlpNrridg);
        t.p.output = manager;
        t.p.print_level = c.level;
        EXPECT_GT(run_prepared(&t.p), 0);
        EXPECT_EQ(tables("InputOpts").size(), c.opts ? 1u : 0u);
        EXPECT_EQ(tables("ProblemDescription").size(), c.desc ? 1u : 0u);
        EXPECT_EQ(tables("ConvergenceStatus").size(), c.conv ? 1u : 0u);
        auto hist = tables("IterHist");
        if (c.level == 0) {
            EXPECT_TRUE(hist.empty());
        } else {
            ASSERT_EQ(hist.size(), 1u);
            EXPECT_EQ(hist[0]->rows.empty(), !c.hist_rows);
        }
        EXPECT_TRUE(log_has("convergence criterion satisfied"));
    }
}

TEST_F(RunTest, QuanewThroughTheRunEntry) {
    // Both codes, each with an update of its own family: the run ends on a convergence
    // criterion at the published minimum (1, 1) of Rosenbrock's function. With GCONV=0.1 a
    // criterion is met by the technique's own curvature short of (1, 1), where the Hessian
    // still promises a material decrease: its Newton step takes the run on to the minimum
    // (QUANEW and DBLDOG). The check at the end finds the minimum, so the end's judgement
    // need not look along the Newton step again.
    struct Case {
        int technique, update;
        double gconv;
    } cases[] = {{11, 1, 1e-8}, {11, 2, 1e-8}, {10, 1, 1e-8}, {10, 2, 1e-8}, {11, 1, 0.1}, {kNlpDbldog, 1, 0.1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "technique " << c.technique << " update " << c.update << " gconv " << c.gconv);
        NlpTestProblem t(nlp_test_function("rosenbrock"), c.technique);
        t.p.update = c.update;
        t.p.line_search = 2;
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        t.p.gconv = c.gconv;
        int code = run_prepared(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_GT(t.p.iteration, 0.0);
        EXPECT_NEAR(t.x[0], 1.0, 1e-6);
        EXPECT_NEAR(t.x[1], 1.0, 1e-6);
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgTechNotBuilt));
        EXPECT_EQ(t.p.newton_stay_point, nlp_point_key(&t.p));
    }
}

// Rosenbrock's QUANEW run with GCONV=0.1 meets it short of (1, 1) by its own curvature,
// where the Newton check moves it on to the minimum (above). A limit that leaves no room
// for the move and an iteration after it, or a criterion the caller set, keeps the
// criterion met where it holds: never a failure, and the point as the technique left it.
TEST_F(RunTest, TheCheckNeverMakesAFailureOfAMetCriterion) {
    auto quanew = [](NlpTestProblem &t, double max_iter, int given) {
        t.p.update = 1;
        t.p.line_search = 2;
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        t.p.gconv = 0.1;
        t.p.max_iter = max_iter;
        t.p.criteria_given = given;
        return run_prepared(&t.p);
    };
    NlpTestProblem first(nlp_test_function("rosenbrock"), 11);
    ASSERT_EQ(quanew(first, 500, 1 << kNlpTermGconv), kNlpTermGconv);
    const double met_at = first.p.iteration;
    EXPECT_GT(std::fabs(first.x[0] - 1.0), 1e-3);
    struct Case {
        double max_iter;
        bool moves;
    } cases[] = {{met_at, false}, {met_at + 1, false}, {met_at + 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MAXITER " << c.max_iter << " with GCONV met at " << met_at);
        NlpTestProblem t(nlp_test_function("rosenbrock"), 11);
        const int code = quanew(t, c.max_iter, 0);
        if (!c.moves) {
            EXPECT_EQ(code, kNlpTermGconv);
            EXPECT_EQ(t.x, first.x);
        } else {
            // The move is an iteration; the run goes on from it while its limit allows.
            EXPECT_TRUE(code == kNlpTermMaxIter || (code > 0 && code < 100)) << code;
            EXPECT_LT(t.p.f, first.p.f);
        }
    }
}

// A signal that comes while the Newton check at a met criterion differences its Hessian
// ends the run as a signal anywhere in it does: interrupted, not converged.
int checks_signalled = 0;
int signal_in_checks() { return checks_signalled; }

TEST_F(RunTest, ASignalDuringTheCheckIsAnInterruption) {
    void *const flag = host_service_get(host_interrupted_g, host_interrupted_s);
    HOST_REGISTER(host_interrupted, signal_in_checks);
    checks_signalled = 0;
    NlpTestProblem t(nlp_test_function("rosenbrock"), 11);
    t.p.update = 1;
    t.p.line_search = 2;
    nlp_qn_update_install(&t.p);
    nlp_line_search_install(&t.p);
    t.fail_objective = [](const NlpProblem &q) {
        if (q.phase == kNlpPhaseChecks || q.phase == kNlpPhaseFdHessianGradients) checks_signalled = 15;
        return false;
    };
    const int code = run_prepared(&t.p);
    host_service_set(host_interrupted_g, host_interrupted_s, flag);
    EXPECT_EQ(checks_signalled, 15);
    EXPECT_EQ(code, kNlpTermMaxTime);
}

TEST_F(RunTest, ConstraintsATechniqueCannotHonourRefuseTheRun) {
    // These techniques work in the working set of bounds and linear constraints (GAUNEW in
    // that of bounds): run on such a problem they would leave its other constraints
    // unchecked and report the result as converged.
    struct Case {
        int technique;
        bool linear;
        const char *text;
    } cases[] = {
        {kNlpNewrap, false, "The NEWRAP optimization technique cannot honour nonlinear constraints"},
        {kNlpTrureg, false, "The TRUREG optimization"},
        {kNlpCongra, false, "The CONGRA optimization"},
        {kNlpDbldog, false, "The DBLDOG optimization"},
        {kNlpNrlins, false, "The NRLINS optimization"},
        {kNlpLevmar, false, "The LEVMAR optimization"},
        {kNlpHyquan, false, "The HYQUAN optimization"},
        {kNlpGaunew, false, "The GAUNEW optimization technique cannot honour nonlinear constraints"},
        {kNlpGaunew, true, "The GAUNEW optimization technique cannot honour linear constraints"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hm_issued_clear();
        NlpTestProblem t(nlp_test_function("rosenbrock"), c.technique);
        (c.linear ? t.p.has_linear : t.p.has_nonlinear) = 1;
        const std::vector<double> start = t.x;
        EXPECT_EQ(nlp_run(&t.p, 2, 0, 0, 0), kNlpTermNotAvailable);
        EXPECT_TRUE(issued(kNlpMsgs, c.linear ? kNlpMsgTechRefusesLinear : kNlpMsgTechRefusesNonlinear));
        EXPECT_TRUE(log_has(c.text));
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgTechNotBuilt));
        EXPECT_EQ(t.x, start);
        EXPECT_EQ(t.p.func_calls, 0);
    }
}

TEST_F(RunTest, FdintIntervalsAtTheStartAndAtTheResult) {
    // f = x^2, eps_R = 10^-FDIGITS. At x = 1 (S = 2) the first trial interval is accepted
    // and the forward interval is 2 sqrt(eps_R) / S. At the minimum x = 0 (S = 1) the
    // forward quotient h differs from the central one, 0, by more than half itself: the
    // estimate is unreliable and the base interval 2 sqrt(eps_R) serves. The second
    // interval is 20 sqrt(eps_R) both times (the trial interval, then ten times the base).
    const double root = std::sqrt(std::pow(10.0, -12.653559774527022));
    for (int fdint : {0, 1}) {
        SCOPED_TRACE(fdint);
        NlpTestProblem t(1, kNlpNrridg);
        t.x[0] = 1.0;
        t.custom = [](NlpProblem &p, int what) {
            p.f = p.x[0] * p.x[0];
            if (what >= 2) p.gradient[0] = 2.0 * p.x[0];
            if (what == 3) p.hessian[0] = 2.0;
        };
        std::vector<double> steps = {-7.0, -7.0};
        std::vector<uint8_t> marks(2, 0xFF);
        t.p.fd_steps = steps.data();
        t.p.fd_marks = marks.data();
        t.p.fdint = fdint;
        ASSERT_EQ(nlp_run(&t.p, 1, 0, 0, 0), 0);
        if (fdint == 0) {
            EXPECT_EQ(steps, (std::vector<double>{-7.0, -7.0}));
        } else {
            EXPECT_NEAR(steps[0], root, 1e-5 * root);
            EXPECT_NEAR(steps[1], 20.0 * root, 1e-12 * root);
            EXPECT_EQ(marks[0], 0);
        }
        EXPECT_EQ(t.p.f, 1.0);
        EXPECT_EQ(t.p.gradient[0], 2.0);
        EXPECT_GT(nlp_run(&t.p, 2, 0, 0, 0), 0);
        EXPECT_NEAR(t.x[0], 0.0, 1e-12);
        if (fdint == 0) {
            EXPECT_EQ(steps, (std::vector<double>{-7.0, -7.0}));
        } else {
            EXPECT_NEAR(steps[0], 2.0 * root, 1e-12 * root);
            EXPECT_NEAR(steps[1], 20.0 * root, 1e-12 * root);
        }
        EXPECT_NEAR(t.p.f, 0.0, 1e-24);
    }
}

TEST_F(RunTest, LimitsBeforeTheTechniqueAndTechniqueNone) {
    struct Case {
        const char *name;
        int technique;
        double max_iter, max_time;
        int expected;
        const char *message;
    } cases[] = {
        {"MAXITER=0", 4, 0, 1e300, -8, "MAXITER"},
        {"MAXTIME=0", 4, 50, 0, -9, "MAXTIME"},
        {"NONE", 1, 50, 1e300, 0, "No optimization was carried out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(nlp_test_function("rosenbrock"), c.technique);
        t.p.max_iter = c.max_iter;
        t.p.max_time = c.max_time;
        EXPECT_EQ(run_prepared(&t.p), c.expected);
        EXPECT_EQ(t.p.func_calls, 2);     // start and final evaluation
        EXPECT_EQ(t.x[0], -1.2);
        EXPECT_TRUE(log_has(c.message));
    }
}

TEST_F(RunTest, ConfidenceLimitsAfterTheRunLeaveItsResult) {
    // A request after a successful run reaches the limit driver (which normalises the
    // options in place); after a failed one it gets its own message instead; without a
    // request neither happens. The messages count from the start of the test, so the
    // expectations accumulate.
    struct Case {
        double max_iter;
        int kind, want_driver, want_failure;
    } cases[] = {{50, 0, 0, 0}, {0, 1, 0, 1}, {50, 1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "MAXITER " << c.max_iter << " kind " << c.kind);
        NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
        t.p.max_iter = c.max_iter;
        PclOptions opt{};
        opt.kind = c.kind;
        t.p.job->pcl_options = &opt;
        const int code = run_prepared(&t.p);
        EXPECT_EQ(code >= 0, c.max_iter > 0);
        EXPECT_EQ(opt.sigma_mode == 1, c.want_driver != 0);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgPclAfterFailure), c.want_failure != 0);
    }
}

TEST_F(RunTest, FailedStartEvaluations) {
    NlpTestProblem a(nlp_test_function("rosenbrock"), kNlpNrridg);
    a.fail_objective = [](const NlpProblem &) { return true; };
    EXPECT_EQ(nlp_run(&a.p, 1, 0, 0, 0), -1);
    EXPECT_TRUE(std::isnan(a.p.f));
    NlpTestProblem b(nlp_test_function("rosenbrock"), kNlpNrridg);
    b.fail_gradient = [](const NlpProblem &) { return true; };
    EXPECT_EQ(nlp_run(&b.p, 1, 0, 0, 0), -2);
    EXPECT_TRUE(std::isnan(b.p.gradient[0]));
}

// The second working set in the preparation: a start outside the box is put on its
// bound (549/10) and the set is rebuilt there with the bound in its free list.
TEST_F(RunTest, SecondWorkingSetPreparesTheStart) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNone);
    t.size_working_set(0);
    std::vector<double> rv(4 * t.p.n), col(t.p.n);
    t.p.range_vectors = rv.data();
    t.p.basis_column = col.data();
    t.p.conset_mode = 2;
    t.p.has_bounds = 1;
    t.lower[0] = 0.5;
    t.set_start({-1.2, 1.0});
    EXPECT_EQ(nlp_run(&t.p, 1, 0, 0, 0), 0);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgStartMoved));
    EXPECT_EQ(t.x[0], 0.5);
    EXPECT_EQ(t.p.n_active_bounds, 1);
    EXPECT_EQ(t.p.free_index[0], 1);
    EXPECT_EQ(t.p.free_index[1], 0);
    // u is the free part of the gradient at the moved start (identity metric):
    // df/dx2 = 200 (x2 - x1^2) = 150 at (0.5, 1).
    EXPECT_NEAR(rv[0], 150.0, 1e-9);
}

// GRADCHECK in the preparation: the exact gradient passes the fast check, and with the
// detailed test, without a warning; a check that cannot be made (a parameter fixed at
// zero) is reported and the preparation goes on.
TEST_F(RunTest, DerivativeChecksInThePreparation) {
    struct Case {
        const char *name;
        int grad_check;
        bool fixed_at_zero;
        int expected;
        bool reported;
    } cases[] = {
        {"fast", 1, false, 0, false},
        {"detailed", 2, false, 0, false},
        {"not possible", 1, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hm_issued_clear();
        NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
        t.p.grad_check = c.grad_check;
        if (c.fixed_at_zero) {
            t.p.has_bounds = 1;
            t.x[1] = t.lower[1] = t.upper[1] = 0.0;
            t.status[1] = kNlpBoundFixed;
        }
        EXPECT_EQ(nlp_run(&t.p, 1, 0, 1, 0), c.expected);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgGradcheckGradient), c.reported);
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgCheckDerivsDisagree));
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgGradtestZero));
        EXPECT_EQ(t.x[0], -1.2);
    }
}

TEST_F(RunTest, AFailedNoteDoesNotSkipTheStartEvaluation) {
    // An output object whose class has no methods: every request fails.
    static MethodEntry *const no_buckets[1] = {nullptr};
    static MethodClass bare{};
    bare.buckets = no_buckets;
    bare.mask = 0;
    struct {
        const MethodClass *cls;
    } broken{&bare};
    // x1 >= -1 moves the start (-1.2, 1) into the box, to x1 = -1 + 1: the note is due.
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.p.has_bounds = 1;
    t.lower[0] = -1.0;
    t.p.print_level = 2;
    t.p.output = &broken;
    EXPECT_EQ(nlp_run(&t.p, 1, 0, 0, 0), 0);
    EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgStartMoved));
    EXPECT_EQ(t.x[0], 0.0);
    EXPECT_EQ(t.p.func_calls, 1);
    EXPECT_DOUBLE_EQ(t.p.f, 101.0);
    EXPECT_DOUBLE_EQ(t.p.gradient[0], -2.0);
}

TEST_F(RunTest, HistoryPrintAtLevelSixLeavesThePointVectorAlone) {
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.p.output = manager;
    t.p.print_level = 6;
    // The point vector is the caller's: exactly n doubles, with a guard behind it.
    t.x.resize(3);
    t.x[2] = 12345.0;
    t.p.x = t.x.data();
    EXPECT_GT(run_prepared(&t.p), 0);
    EXPECT_EQ(t.x[2], 12345.0);
    // One matrix print per iteration row: the parameters and the gradient by name.
    auto prints = tables("Grad");
    ASSERT_EQ(prints.size(), static_cast<size_t>(t.p.iteration));
    EXPECT_EQ(prints.back()->rows.size(), 2u);
}

}  // namespace
