// HYQUAN on least-squares problems with published or certified minima (through the run
// entry, with analytic, stored-row and difference Jacobians, with bounds and linear
// constraints), its options, its curved step, and its failure and restart paths.
#include <cmath>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"
#include "tests/nlp_techniques/lsq_problems.h"

namespace {

class HyquanTest : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// HYQUAN's defaults: the curved step (12), the BFGS update, the set-up's line search
// behind it. GCONV is off: its measure g'H^-1 g is tiny on the plateaus that MGH09's and
// Eckerle4's far starts cross long before their minima. XCONV 1e-10 ends the runs that
// have settled but whose f still changes by about 1e-12 of itself per step (MGH10's
// ill-conditioned minimum), above the default FCONV.
LsqTestProblem &hyquan_setup(LsqTestProblem &t, void *stream) {
    t.p.row_stream = stream;
    t.p.line_search = 12;
    t.p.update = 0;
    nlp_qn_update_install(&t.p);
    nlp_line_search_install(&t.p);
    t.p.absgconv = 0.0;
    t.p.gconv = 0.0;
    t.p.xconv = 1e-10;
    return t;
}

void expect_converged(int code) {
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100);
}

// Every problem and start of the catalogue, each Jacobian source: the run ends on a
// criterion at the published sum of squares (and the certified parameters).
TEST_F(HyquanTest, PublishedAndCertifiedMinima) {
    const JacobianSource sources[] = {JacobianSource::Analytic, JacobianSource::StoredRows,
                                      JacobianSource::Differences};
    for (const LsqProblem &q : lsq_problems()) {
        for (size_t s = 0; s < q.starts.size(); ++s) {
            // Thurber's far start leads into the basin of a local minimum (sum of squares
            // 7682.24), where the Levenberg-Marquardt technique stops as well.
            if (q.name == "thurber" && s == 0) continue;
            for (JacobianSource src : sources) {
                // Rat43's far start sends b4 to 3e-5 on the second step, where the model's
                // power 1/b4 leaves forward differences no correct digit.
                if (q.name == "rat43" && s == 0 && src == JacobianSource::Differences) continue;
                SCOPED_TRACE(q.name + " start " + std::to_string(s + 1) + " source " +
                             std::to_string(static_cast<int>(src)));
                LsqTestProblem t(q, kNlpHyquan, src, s);
                hyquan_setup(t, stream);
                t.p.max_iter = 1000;
                t.p.max_func = 3000;
                expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
                EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-5);
                for (size_t i = 0; i < q.x_star.size(); ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-4) << i;
            }
        }
    }
}

// Bounds: Rosenbrock's valley floor at x1 = 0.5 (sum of squares 0.25); Misra1a with
// 0 <= b2 <= 1 (inactive at the certified fit) with every Jacobian source, and with a
// diagonal crossproduct, whose factor is the diagonal one.
TEST_F(HyquanTest, Bounds) {
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.p.has_bounds = 1;
        t.upper[0] = 0.5;
        expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
        EXPECT_EQ(t.x[0], 0.5);
        EXPECT_NEAR(t.x[1], 0.25, 1e-7);
        EXPECT_NEAR(2.0 * t.p.f, 0.25, 1e-12);
    }
    const LsqProblem &q = lsq_problem("misra1a");
    struct Case {
        JacobianSource src;
        int storage;
    };
    for (Case c : {Case{JacobianSource::Analytic, kNlpHessPacked}, Case{JacobianSource::StoredRows, kNlpHessPacked},
                   Case{JacobianSource::Differences, kNlpHessPacked}, Case{JacobianSource::Analytic, kNlpHessDiagonal}}) {
        for (size_t s = 0; s < q.starts.size(); ++s) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.src)) + " storage " + std::to_string(c.storage) +
                         " start " + std::to_string(s + 1));
            LsqTestProblem t(q, kNlpHyquan, c.src, s);
            hyquan_setup(t, stream);
            t.p.hess_storage = c.storage;
            t.p.has_bounds = 1;
            t.lower = {0.0, 0.0};
            t.upper = {1000.0, 1.0};
            t.p.lower = t.lower.data();
            t.p.upper = t.upper.data();
            t.p.max_iter = 1000;
            t.p.max_func = 3000;
            expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
            EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-6);
            for (int i = 0; i < 2; ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-5) << i;
        }
    }
}

// Projection of c = (1, 2, 3) onto {x0 = x1, x0 + x1 + x2 >= 9}: residuals x - c, both
// constraints active at (2.5, 2.5, 4) (multipliers 0.5 and 1), sum of squares 3.5.
void projection_r(const double *x, double *r) {
    for (int i = 0; i < 3; ++i) r[i] = x[i] - (i + 1.0);
}
void projection_j(const double *, double *J) {
    for (int i = 0; i < 9; ++i) J[i] = i % 4 == 0 ? 1.0 : 0.0;
}
const LsqProblem kProjection{"projection", 3, 3, projection_r, projection_j, {{4.0, 4.0, 4.0}}, 3.5, {2.5, 2.5, 4.0}};

TEST_F(HyquanTest, LinearConstraints) {
    static const double rows[2][3] = {{1, -1, 0}, {1, 1, 1}};
    static const double rhs[2] = {0, 9};
    for (JacobianSource src : {JacobianSource::Analytic, JacobianSource::Differences}) {
        SCOPED_TRACE(static_cast<int>(src));
        LsqTestProblem t(kProjection, kNlpHyquan, src);
        hyquan_setup(t, stream);
        NlpProblem &p = t.p;
        p.has_linear = 1;
        p.n_lin = 2;
        p.n_lin_eq = 1;
        p.n_eq = 1;
        p.n_con = 3;
        p.conset_mode = kNlpConsetDense;
        p.lin_rhs = const_cast<double *>(rhs);
        p.lin_rows = const_cast<double *>(&rows[0][0]);
        p.lincon_row_fn = [](NlpProblem *, int k, double *row) {
            for (int i = 0; i < 3; ++i) row[i] = rows[k][i];
            return 0;
        };
        t.size_working_set(p.n_con);
        expect_converged(nlp_run(&p, 2, 0, 0, 0));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.x[i], kProjection.x_star[i], 1e-7) << i;
        EXPECT_NEAR(2.0 * p.f, 3.5, 1e-9);
    }
}

// What the hook sees at each event, for the tests that follow the technique's state.
struct Seen {
    int event;
    double iteration, instep;
    int mode;
};
std::vector<Seen> g_seen;
int watch(NlpProblem *p, int event) {
    g_seen.push_back({event, p->iteration, p->instep, p->iter_flag});
    return 0;
}

// VERSION 1, 2 and 3 reach Bard's minimum; 0 and 4 run exactly as 2. With INHESSIAN the
// first step is a Gauss-Newton step (mode 1 at the start event). Options outside their
// range are brought into it: INSTEP 0 or 5 becomes 1 (0.5 stays, and the record keeps it
// after the run), RESTART 0 means none, LSPRECISION not given becomes 0.1 (0.06 for DFP).
TEST_F(HyquanTest, Options) {
    const LsqProblem &q = lsq_problem("bard");
    struct Case {
        int version, inhess, update;
        double instep, restart;
        double want_instep, want_restart, want_precision;
    };
    const Case cases[] = {
        {1, 0, 0, 1.0, 0.0, 1.0, 2147483647.0, 0.1},   {2, 0, 0, 0.0, -1.0, 1.0, 2147483647.0, 0.1},
        {3, 0, 2, 5.0, 50.0, 1.0, 50.0, 0.06},          {0, 0, 0, 1.0, 0.0, 1.0, 2147483647.0, 0.1},
        {4, 0, 0, 1.0, 0.0, 1.0, 2147483647.0, 0.1},    {2, 1, 0, 0.5, 0.0, 0.5, 2147483647.0, 0.1},
    };
    std::vector<double> x_v2;
    int calls_v2 = -1;
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " inhess " + std::to_string(c.inhess));
        LsqTestProblem t(q, kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.p.version = c.version;
        t.p.inhess_flag = c.inhess;
        t.p.update = c.update;
        nlp_qn_update_install(&t.p);
        t.p.instep = c.instep;
        t.p.restart = c.restart;
        t.p.user_hook = &watch;
        g_seen.clear();
        expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
        EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-5);
        EXPECT_EQ(t.p.instep, c.want_instep);
        EXPECT_EQ(t.p.restart, c.want_restart);
        EXPECT_EQ(t.p.ls_precision, c.want_precision);
        ASSERT_FALSE(g_seen.empty());
        EXPECT_EQ(g_seen[0].event, kNlpEventStart);
        EXPECT_EQ(g_seen[0].mode, c.inhess);
        if (c.version == 2 && c.inhess == 0) {
            x_v2 = t.x;
            calls_v2 = t.p.func_calls;
        } else if (c.version == 0 || c.version == 4) {
            EXPECT_EQ(t.x, x_v2);
            EXPECT_EQ(t.p.func_calls, calls_v2);
        }
    }
}

// A restart after the fifth iteration starts again from the caller's INSTEP (not from 1),
// and the record keeps that INSTEP for the next run.
TEST_F(HyquanTest, RestartKeepsTheCallersInstep) {
    LsqTestProblem t(lsq_problem("osborne1"), kNlpHyquan, JacobianSource::Analytic);
    hyquan_setup(t, stream);
    t.p.instep = 0.5;
    t.p.user_hook = &watch;
    t.record_hook();
    t.script[7] = kNlpTermRestart;   // the start event, then the events of iterations 1..7
    g_seen.clear();
    expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
    EXPECT_EQ(t.p.restarts, 1);
    ASSERT_GT(g_seen.size(), 9u);
    EXPECT_EQ(g_seen[6].instep, 1.0);    // iteration 6: the first INSTEP is over
    EXPECT_EQ(g_seen[8].iteration, 8.0);
    EXPECT_EQ(g_seen[8].instep, 0.5);    // the first iteration after the restart
    EXPECT_EQ(t.p.instep, 0.5);
}

// Every parameter fixed: no direction exists. The start event ends the run on ABSGCONV
// (no projected gradient); with that criterion off the technique ends with 10 at once
// instead of stepping along a direction left from before.
TEST_F(HyquanTest, NothingFreeToMove) {
    for (double absgconv : {0.0, -1.0}) {
        LsqTestProblem t(lsq_rosenbrock(), kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.p.has_bounds = 1;
        t.lower = {-1.2, 1.0};
        t.upper = t.lower;
        t.p.lower = t.lower.data();
        t.p.upper = t.upper.data();
        t.p.absgconv = absgconv;
        EXPECT_EQ(nlp_hyquan(&t.p), absgconv == 0.0 ? kNlpTermAbsgconv : kNlpTermAllFixed);
        EXPECT_EQ(t.p.iteration, 0.0);
        EXPECT_EQ(t.p.line_searches, 0);
        EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0}));
    }
}

// x1 does not enter the residuals x0 - 1 and x0 - 2: J'J is singular, so there is no
// Gauss-Newton direction and every step goes through the installed line search.
void singular_r(const double *x, double *r) {
    r[0] = x[0] - 1.0;
    r[1] = x[0] - 2.0;
}
void singular_j(const double *, double *J) {
    J[0] = 1.0;
    J[1] = 0.0;
    J[2] = 1.0;
    J[3] = 0.0;
}
const LsqProblem kSingular{"singular", 2, 2, singular_r, singular_j, {{0.0, 3.0}}, 0.5, {1.5, 3.0}};

int g_installed_searches = 0;
int counting_search(NlpProblem *p) {
    g_installed_searches += 1;
    return nlp_line_search_routine(2)(p);
}

// With INHESSIAN the singular J'J cannot start the quasi-Newton factor either: the flag
// drops and B starts from the diagonal with a ridge of 1e-4 (quasi-Newton mode).
TEST_F(HyquanTest, SingularCrossproductUsesTheInstalledLineSearch) {
    for (int inhess : {0, 1}) {
        SCOPED_TRACE(inhess);
        LsqTestProblem t(kSingular, kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.p.line_search_fn = &counting_search;
        t.p.inhess_flag = inhess;
        t.p.user_hook = &watch;
        t.record_hook();
        g_installed_searches = 0;
        g_seen.clear();
        expect_converged(nlp_run(&t.p, 2, 0, 0, 0));
        EXPECT_NEAR(t.x[0], 1.5, 1e-8);
        EXPECT_EQ(t.x[1], 3.0);
        EXPECT_NEAR(2.0 * t.p.f, 0.5, 1e-12);
        EXPECT_GT(g_installed_searches, 0);
        EXPECT_EQ(g_installed_searches, t.p.line_searches);
        ASSERT_FALSE(t.hook_calls.empty());
        EXPECT_EQ(t.hook_calls[0].ridge, inhess ? 1e-4 : 0.0);
        EXPECT_EQ(g_seen[0].mode, 0);
    }
}

// Failures: an objective failing at the start is reported once (event -1); a model that
// can be evaluated nowhere but at the start makes the first step fail in both directions,
// which right after a (re)start ends the run with -5 at the start point; the second
// working set is an internal error.
TEST_F(HyquanTest, Failures) {
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.record_hook();
        t.fail_objective = [](const NlpProblem &) { return true; };
        EXPECT_EQ(nlp_hyquan(&t.p), kNlpTermStartValues);
        ASSERT_EQ(t.hook_calls.size(), 1u);
        EXPECT_EQ(t.hook_calls[0].event, kNlpTermStartValues);
    }
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.record_hook();
        t.fail_objective = [](const NlpProblem &p) { return p.x[0] != -1.2 || p.x[1] != 1.0; };
        EXPECT_EQ(nlp_hyquan(&t.p), kNlpTermNoDecrease);
        ASSERT_EQ(t.hook_calls.size(), 2u);
        EXPECT_EQ(t.hook_calls[1].event, kNlpTermNoDecrease);
        EXPECT_EQ(t.p.iteration, 0.0);
        EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0}));
    }
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpHyquan, JacobianSource::Analytic);
        hyquan_setup(t, stream);
        t.p.conset_mode = kNlpConsetRange;
        EXPECT_EQ(abort_code([&] { nlp_hyquan(&t.p); }), 9999);
    }
}

// --- the curved step on one residual r = a - x from x0 = 0 along d = 1, set up as the
// technique leaves the record before a step.
void line_r(const double *x, double *r) { r[0] = 100.0 - x[0]; }
void line_j(const double *, double *J) { J[0] = -1.0; }
const LsqProblem kLine{"line", 1, 1, line_r, line_j, {{0.0}}, 0.0, {100.0}};

struct CurvedCase {
    LsqTestProblem t;
    std::vector<double> trials;   // x of every objective call
    CurvedCase(void *stream, double R) : t(kLine, kNlpHyquan, JacobianSource::Analytic) {
        hyquan_setup(t, stream);
        NlpProblem &p = t.p;
        t.fail_objective = [this](const NlpProblem &q) {
            trials.push_back(q.x[0]);
            return false;
        };
        p.ls_precision = 0.1;
        p.eval_what = kNlpEvalHessian;
        p.hessian_fn(&p);
        p.prev_f = p.f;
        p.x0[0] = p.x[0];
        p.step_vec[0] = p.gradient[0];
        p.direction[0] = 1.0;
        p.ls_reduced_dir = p.tech_work;
        p.tech_work[0] = 1.0;
        nlp_projected_gradient(&p, 0, nullptr);
        p.residual_work[0] = p.residuals[0];
        p.residual_work[1] = -1.0;   // J d
        p.max_feasible_step = R;
    }
};

TEST_F(HyquanTest, CurvedStep) {
    {
        // Nothing evaluated above the trial yet: each next trial is at most ten times the
        // last (0.1, 1, 10), and the fourth lands on the minimiser 100.
        CurvedCase c(stream, kNumBig);
        EXPECT_EQ(nlp_hyquan_curved_step(&c.t.p), 0);
        EXPECT_EQ(c.trials, (std::vector<double>{0.1, 1.0, 10.0, 100.0}));
        EXPECT_EQ(c.t.p.step, 100.0);
        EXPECT_EQ(c.t.p.f, 0.0);
        EXPECT_EQ(c.t.p.line_searches, 1);
    }
    {
        // The bound at 0.05 closes the bracket while the slope is still steep: the step
        // stops on the bound, at the best point seen.
        CurvedCase c(stream, 0.05);
        EXPECT_EQ(nlp_hyquan_curved_step(&c.t.p), 0);
        EXPECT_EQ(c.t.p.step, 0.05);
        EXPECT_EQ(c.t.x[0], 0.05);
        EXPECT_EQ(c.t.p.f, 0.5 * 99.95 * 99.95);
    }
    {
        // A trial where the model fails becomes the upper end and the next trial halves
        // the way to it: 0.1, 1 (fails), 0.55.
        CurvedCase c(stream, kNumBig);
        c.t.fail_objective = [&c](const NlpProblem &q) {
            c.trials.push_back(q.x[0]);
            return q.x[0] > 0.6;
        };
        EXPECT_EQ(nlp_hyquan_curved_step(&c.t.p), 0);
        ASSERT_GE(c.trials.size(), 3u);
        EXPECT_EQ(c.trials[1], 1.0);
        EXPECT_EQ(c.trials[2], 0.55);
        EXPECT_LE(c.t.x[0], 0.6);
        EXPECT_LT(c.t.p.f, 5000.0);
    }
    {
        // Nothing to gain: the projected gradient is within ABSGCONV, or the direction
        // is uphill; no evaluation, x at x0.
        CurvedCase c(stream, kNumBig);
        c.t.p.absgconv = 1e3;
        EXPECT_EQ(nlp_hyquan_curved_step(&c.t.p), 0);
        c.t.p.absgconv = 0.0;
        c.t.p.direction[0] = -1.0;
        EXPECT_EQ(nlp_hyquan_curved_step(&c.t.p), -1);
        EXPECT_TRUE(c.trials.empty());
        EXPECT_EQ(c.t.x[0], 0.0);
        EXPECT_EQ(c.t.p.step, 0.0);
        EXPECT_EQ(c.t.p.f, 5000.0);
    }
}

}  // namespace
