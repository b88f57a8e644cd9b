// GAUNEW on least-squares problems with published or certified minima (through the run
// entry, with analytic, stored-row and difference Jacobians, with bounds), its bound
// handling, retries and failure events, and the curved step's documented cases.
#include <cmath>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"
#include "tests/nlp_techniques/lsq_problems.h"

namespace {

class GaunewTest : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// GAUNEW's default step: the curved least-squares step, the installed line search after it.
void curved_steps(NlpProblem &p) {
    p.line_search = 11;
    nlp_line_search_install(&p);
}

// Every problem and start of the catalogue, each Jacobian source: the run ends on a
// criterion at the published sum of squares (and the certified parameters).
TEST_F(GaunewTest, PublishedAndCertifiedMinima) {
    const JacobianSource sources[] = {JacobianSource::Analytic, JacobianSource::StoredRows,
                                      JacobianSource::Differences};
    for (const LsqProblem &q : lsq_problems()) {
        for (size_t s = 0; s < q.starts.size(); ++s) {
            // MGH10's first start, NIST's far one, lies where the Gauss-Newton steps have no
            // trust region to hold them; the Levenberg-Marquardt technique covers it.
            if (q.name == "mgh10" && s == 0) continue;
            for (JacobianSource src : sources) {
                SCOPED_TRACE(q.name + " start " + std::to_string(s + 1) + " source " +
                             std::to_string(static_cast<int>(src)));
                LsqTestProblem t(q, kNlpGaunew, src, s);
                t.p.row_stream = stream;
                curved_steps(t.p);
                // Jennrich-Sampson's Jacobian turns singular at its minimum (x1 = x2); the
                // column scaling then keeps the steps from reaching it, and it is solved
                // unscaled.
                t.p.hescal = q.name == "jennrich_sampson" ? 0 : 1;
                t.p.max_iter = 500;
                t.p.max_func = 3000;
                t.p.absgconv = 0.0;
                t.p.gconv = 1e-10;
                int code = nlp_run(&t.p, 2, 0, 0, 0);
                EXPECT_GT(code, 0);
                EXPECT_LT(code, 100);
                // There, forward differences of a nearly singular Jacobian cost a digit.
                const bool rough = q.name == "jennrich_sampson" && src == JacobianSource::Differences;
                EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), rough ? 1e-4 : 1e-5);
                for (size_t i = 0; i < q.x_star.size(); ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-4) << i;
            }
        }
    }
}

// x1 does not enter the residuals (a zero Jacobian column) and x2 is held by equal bounds:
// x0 - 1, x2 - 3 and x0 + x2 - 4 at x2 = 2 are least at x0 = 1.5, sum of squares 1.5.
void held_r(const double *x, double *r) {
    r[0] = x[0] - 1.0;
    r[1] = x[2] - 3.0;
    r[2] = x[0] + x[2] - 4.0;
}
void held_j(const double *, double *J) {
    const double j[9] = {1, 0, 0, 0, 0, 1, 1, 0, 1};
    for (int i = 0; i < 9; ++i) J[i] = j[i];
}
const LsqProblem kHeld{"held", 3, 3, held_r, held_j, {{0.0, 7.0, 2.0}}, 1.5, {}};

// A residual that no parameter moves: nothing can be solved for.
void flat_r(const double *, double *r) { r[0] = 3.0; }
void flat_j(const double *, double *J) { J[0] = 0.0; }
const LsqProblem kFlat{"flat", 1, 1, flat_r, flat_j, {{0.25}}, 9.0, {}};

LsqTestProblem &gaunew_setup(LsqTestProblem &t, void *stream) {
    t.p.row_stream = stream;
    curved_steps(t.p);
    t.p.hescal = 1;
    t.p.absgconv = 0.0;
    t.p.gconv = 1e-10;
    return t;
}

// Bounds: Rosenbrock's valley floor at x1 = 0.5 (sum of squares 0.25), and Misra1a with
// b2 >= 0: its certified b2 = 5.5e-4 lies within a thousandth of that bound, where an
// absolute snap distance would pin it to 0.
TEST_F(GaunewTest, Bounds) {
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpGaunew, JacobianSource::Analytic);
        gaunew_setup(t, stream);
        t.p.has_bounds = 1;
        t.upper[0] = 0.5;
        int code = nlp_run(&t.p, 2, 0, 0, 0);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_EQ(t.x[0], 0.5);
        EXPECT_NEAR(t.x[1], 0.25, 1e-8);
        EXPECT_NEAR(2.0 * t.p.f, 0.25, 1e-12);
    }
    const LsqProblem &q = lsq_problem("misra1a");
    for (JacobianSource src : {JacobianSource::StoredRows, JacobianSource::Differences}) {
        for (size_t s = 0; s < q.starts.size(); ++s) {
            SCOPED_TRACE(s);
            LsqTestProblem t(q, kNlpGaunew, src, s);
            gaunew_setup(t, stream);
            t.p.has_bounds = 1;
            t.lower = {0.0, 0.0};
            t.upper = {1000.0, 1.0};
            t.p.lower = t.lower.data();
            t.p.upper = t.upper.data();
            int code = nlp_run(&t.p, 2, 0, 0, 0);
            EXPECT_GT(code, 0);
            EXPECT_LT(code, 100);
            EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-6);
            for (int i = 0; i < 2; ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-5) << i;
        }
    }
}

// A zero column among the free ones stays ahead of the held parameter: x2 keeps its fixed
// value, x1 (which nothing moves) its start, and x0 reaches the closed-form minimiser.
TEST_F(GaunewTest, HeldParameterBehindZeroColumn) {
    LsqTestProblem t(kHeld, kNlpGaunew, JacobianSource::Analytic);
    gaunew_setup(t, stream);
    t.p.has_bounds = 1;
    t.lower[2] = t.upper[2] = 2.0;
    int code = nlp_run(&t.p, 2, 0, 0, 0);
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100);
    EXPECT_NEAR(t.x[0], 1.5, 1e-10);
    EXPECT_EQ(t.x[1], 7.0);
    EXPECT_EQ(t.x[2], 2.0);
    EXPECT_NEAR(2.0 * t.p.f, 1.5, 1e-12);
}

// Start events: every parameter fixed ends at once with 10 and no call; an objective that
// fails at the start gives one failure event with f missing (no criterion can hold on it);
// a Jacobian without a usable column leaves x where it is.
TEST_F(GaunewTest, StartAndDegenerateCases) {
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpGaunew, JacobianSource::Analytic);
        gaunew_setup(t, stream);
        t.record_hook();
        t.p.has_bounds = 1;
        t.lower = {-1.2, 1.0};
        t.upper = t.lower;
        t.p.lower = t.lower.data();
        t.p.upper = t.upper.data();
        EXPECT_EQ(nlp_gaunew(&t.p), kNlpTermAllFixed);
        EXPECT_EQ(t.p.func_calls, 0);
        EXPECT_TRUE(t.hook_calls.empty());
    }
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpGaunew, JacobianSource::Analytic);
        gaunew_setup(t, stream);
        t.record_hook();
        t.fail_objective = [](const NlpProblem &) { return true; };
        EXPECT_EQ(nlp_gaunew(&t.p), kNlpTermNoDecrease);
        ASSERT_EQ(t.hook_calls.size(), 1u);
        EXPECT_EQ(t.hook_calls[0].event, kNlpTermNoDecrease);
        EXPECT_TRUE(nlp_is_missing_or_inf(t.hook_calls[0].f));
    }
    {
        LsqTestProblem t(kFlat, kNlpGaunew, JacobianSource::Analytic);
        gaunew_setup(t, stream);
        int code = nlp_run(&t.p, 2, 0, 0, 0);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_EQ(t.x[0], 0.25);
        EXPECT_EQ(t.p.f, 4.5);
    }
}

}  // namespace
