// LEVMAR on least-squares problems with published or certified minima (through the run
// entry, with analytic, stored-row and difference Jacobians, with and without bounds),
// its ridged tridiagonal factor and Marquardt step, its restarts and failure codes.
#include <cmath>
#include <vector>

#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"
#include "tests/nlp_techniques/lsq_problems.h"

namespace {

class LevmarTest : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// Every problem and start of the catalogue, each Jacobian source: the run ends on a
// criterion at the published sum of squares (and the certified parameters).
TEST_F(LevmarTest, PublishedAndCertifiedMinima) {
    const JacobianSource sources[] = {JacobianSource::Analytic, JacobianSource::StoredRows,
                                      JacobianSource::Differences};
    for (const LsqProblem &q : lsq_problems()) {
        for (size_t s = 0; s < q.starts.size(); ++s) {
            for (JacobianSource src : sources) {
                SCOPED_TRACE(q.name + " start " + std::to_string(s + 1) + " source " +
                             std::to_string(static_cast<int>(src)));
                LsqTestProblem t(q, kNlpLevmar, src, s);
                t.p.row_stream = stream;
                t.p.restart = 60;
                // LEVMAR's default scaling; Brown-Dennis, a large-residual problem whose
                // first curvatures dwarf those near its minimum, creeps under the monotone
                // scaling and is solved unscaled.
                t.p.hescal = q.name == "brown_dennis" ? 0 : 1;
                t.p.max_iter = 3000;
                t.p.max_func = 30000;
                t.p.absgconv = 0.0;
                t.p.gconv = 1e-10;
                int code = nlp_run(&t.p, 2, 0, 0, 0);
                EXPECT_GT(code, 0);
                EXPECT_LT(code, 100);
                EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-5);
                for (size_t i = 0; i < q.x_star.size(); ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-4) << i;
            }
        }
    }
}

// With x1 <= 0.5 the minimum lies on the valley floor x2 = x1^2 at the bound: (0.5, 0.25),
// sum of squares (1 - 0.5)^2. A bound that stays inactive leaves Misra1a's certified fit.
TEST_F(LevmarTest, Bounds) {
    {
        LsqTestProblem t(lsq_rosenbrock(), kNlpLevmar, JacobianSource::Analytic);
        t.p.has_bounds = 1;
        t.upper[0] = 0.5;
        t.p.hescal = 1;
        t.p.absgconv = 0.0;
        int code = nlp_run(&t.p, 2, 0, 0, 0);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_EQ(t.x[0], 0.5);
        EXPECT_NEAR(t.x[1], 0.25, 1e-8);
        EXPECT_NEAR(2.0 * t.p.f, 0.25, 1e-12);
    }
    {
        // Every parameter fixed: no projected gradient, so the hook ends the run at its
        // start (ABSGCONV) or, with that criterion off, after a first iteration without a
        // step (the radius was never set: all fixed).
        LsqTestProblem t(lsq_rosenbrock(), kNlpLevmar, JacobianSource::Analytic);
        t.p.has_bounds = 1;
        t.lower = {-1.2, 1.0};
        t.upper = t.lower;
        t.p.lower = t.lower.data();
        t.p.upper = t.upper.data();
        EXPECT_EQ(nlp_levmar(&t.p), kNlpTermAbsgconv);
        EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0}));
        t.p.absgconv = -1.0;
        EXPECT_EQ(nlp_levmar(&t.p), kNlpTermAllFixed);
        EXPECT_EQ(t.p.iteration, 0.0);
        EXPECT_EQ(t.x, (std::vector<double>{-1.2, 1.0}));
    }
    {
        const LsqProblem &q = lsq_problem("misra1a");
        LsqTestProblem t(q, kNlpLevmar, JacobianSource::Differences, 1);
        t.p.has_bounds = 1;
        t.lower = {0.0, 0.0};
        t.upper = {1000.0, 1.0};
        t.p.lower = t.lower.data();
        t.p.upper = t.upper.data();
        t.p.hescal = 1;
        t.p.absgconv = 0.0;
        t.p.gconv = 1e-10;
        int code = nlp_run(&t.p, 2, 0, 0, 0);
        EXPECT_GT(code, 0);
        EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-6);
        for (int i = 0; i < 2; ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-5);
    }
}

// A RESTART count of 0 restarts after every iteration; the hook's termination answers
// still end the run (at the certified fit), and a restart asked for at the start repeats
// the evaluation without a second start event.
TEST_F(LevmarTest, RestartsKeepTheHooksAnswers) {
    const LsqProblem &q = lsq_problem("misra1a");
    for (double restart : {0.0, -1.0, 1.0}) {
        SCOPED_TRACE(restart);
        LsqTestProblem t(q, kNlpLevmar, JacobianSource::Analytic, 1);
        t.p.restart = restart;
        t.p.hescal = 1;
        t.p.absgconv = 0.0;
        t.p.gconv = 1e-10;
        int code = nlp_levmar(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_LT(code, 100);
        EXPECT_GT(t.p.restarts, 0);
        EXPECT_EQ(t.p.restarts, static_cast<int>(t.p.iteration) - 1 + (code == 0));
        EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-6);
    }
    {
        // MAXITER still ends a run that restarts at every iteration.
        LsqTestProblem t(lsq_problem("mgh10"), kNlpLevmar, JacobianSource::Analytic, 0);
        t.p.restart = 0;
        t.p.max_iter = 3;
        EXPECT_EQ(nlp_levmar(&t.p), kNlpTermMaxIter);
        EXPECT_EQ(t.p.iteration, 3.0);
    }
    LsqTestProblem t(q, kNlpLevmar, JacobianSource::Analytic, 1);
    t.record_hook();
    t.script[0] = kNlpTermRestart;
    t.p.hescal = 1;
    nlp_levmar(&t.p);
    ASSERT_GE(t.hook_calls.size(), 3u);
    EXPECT_EQ(t.hook_calls[0].event, kNlpEventStart);
    EXPECT_EQ(t.hook_calls[1].event, kNlpEventIteration);
    EXPECT_EQ(t.p.hess_calls, static_cast<int>(t.p.iteration) + 2);
}

TEST_F(LevmarTest, FailureCodes) {
    const LsqProblem &q = lsq_problem("misra1a");
    {
        // The start cannot be evaluated.
        LsqTestProblem t(q, kNlpLevmar, JacobianSource::Analytic, 1);
        t.fail_objective = [](const NlpProblem &) { return true; };
        EXPECT_EQ(nlp_levmar(&t.p), kNlpTermStartValues);
    }
    {
        // No crossproduct at the start.
        LsqTestProblem t(q, kNlpLevmar, JacobianSource::Analytic, 1);
        t.fail_hessian = [](const NlpProblem &) { return true; };
        EXPECT_EQ(nlp_levmar(&t.p), kNlpTermStartDerivs);
    }
    {
        // Every trial point fails: the radius shrinks until the failed evaluation (or, at
        // the smallest radii, the parameter search) ends the run; x stays at the start.
        LsqTestProblem t(q, kNlpLevmar, JacobianSource::Analytic, 1);
        t.fail_objective = [](const NlpProblem &p) { return p.func_calls > 1; };
        int code = nlp_levmar(&t.p);
        EXPECT_TRUE(code == kNlpTermFinalValues || code == kNlpTermNoDecrease) << code;
        EXPECT_EQ(t.x, q.starts[1]);
        EXPECT_EQ(t.p.iteration, 0.0);
    }
}

// The ridged bidiagonal factor reproduces T + r I; r is 0 for a positive definite T and
// the threshold times a power of four otherwise.
TEST_F(LevmarTest, RidgedTridiagonalFactor) {
    struct Case {
        std::vector<double> d, e;
        bool ridged;
    };
    const Case cases[] = {
        {{4, 5, 6}, {0, 1, -2}, false},
        {{1, -2, 1}, {0, 0.5, 0.5}, true},
        {{0, 0, 0}, {0, 1, 1}, true},
        {{-3}, {0}, true},
    };
    for (const Case &c : cases) {
        const int k = static_cast<int>(c.d.size());
        std::vector<double> d = c.d, l(static_cast<size_t>(k)), cc(static_cast<size_t>(k));
        double r = nlp_tridiag_factor(k, 1.110223024625157e-14, d.data(), c.e.data(), l.data(), cc.data());
        EXPECT_EQ(r > 0.0, c.ridged);
        if (c.ridged) {
            double power = std::log(r / 1.110223024625157e-14) / std::log(4.0);
            EXPECT_NEAR(power, std::round(power), 1e-9);
        }
        for (int i = 0; i < k; ++i) {
            double di = (i == 0 ? std::fmax(0.0, c.d[0]) : c.d[i]) + r;
            double lli = l[i] * l[i] + (i > 0 ? cc[i] * cc[i] : 0.0);
            EXPECT_NEAR(lli, di, 1e-12 * std::fmax(1.0, std::fabs(di))) << i;
            if (i > 0) {
                EXPECT_NEAR(cc[i] * l[i - 1], c.e[i], 1e-12) << i;
            }
        }
    }
}

// The Marquardt step on a tridiagonal T (no reflections stored, so Q = I): the
// Gauss-Newton step when it is short enough, otherwise (T + lambda I) p = s with |p|
// within ten per cent of the radius.
TEST_F(LevmarTest, MarquardtStep) {
    const std::vector<double> d = {2.0, 3.0, 4.0}, e = {0.0, 0.5, -1.0}, s = {1.0, -2.0, 0.5};
    for (double radius : {10.0, 0.5, 0.01}) {
        SCOPED_TRACE(radius);
        NlpTestProblem t(3, kNlpLevmar);
        for (int i = 0; i < 3; ++i) {
            t.p.tech_work[i] = d[static_cast<size_t>(i)];
            t.p.tech_work[3 + i] = e[static_cast<size_t>(i)];
            t.p.step_vec[i] = s[static_cast<size_t>(i)];
        }
        std::fill(t.hessian.begin(), t.hessian.end(), 0.0);
        t.p.trust_radius = radius;
        double q = 0.0, lgn = 0.0;
        ASSERT_EQ(nlp_levmar_step(&t.p, num_norm2(3, 1, s.data()), &q, &lgn), 0);
        const double lam = t.p.lambda;
        const double *p = t.p.direction;
        for (int i = 0; i < 3; ++i) {
            double row = (d[static_cast<size_t>(i)] + lam) * p[i];
            if (i > 0) row += e[static_cast<size_t>(i)] * p[i - 1];
            if (i < 2) row += e[static_cast<size_t>(i + 1)] * p[i + 1];
            EXPECT_NEAR(row, s[static_cast<size_t>(i)], 1e-12) << i;
        }
        double len = num_norm2(3, 1, p);
        if (radius == 10.0) {
            EXPECT_EQ(lam, 0.0);
            EXPECT_NEAR(lgn, len, 1e-15);
        } else {
            EXPECT_GT(lam, 0.0);
            EXPECT_GE(len, 0.9 * radius);
            EXPECT_LE(len, 1.1 * radius);
        }
        EXPECT_NEAR(q * q, p[0] * s[0] + p[1] * s[1] + p[2] * s[2], 1e-12);
    }
}

}  // namespace
