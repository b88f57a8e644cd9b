// GAUNEW as the optimizer set-up configures it (no column scaling, the curved
// least-squares step, the set-up's convergence defaults) on NIST regressions from their
// far starts: it must reach the certified minimum, or else end with a failure code, never
// with a convergence code at a point a step did not improve.
#include <cmath>
#include <string>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "tests/nlp_techniques/lsq_problems.h"

namespace {

class GaunewSetupTest : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// The optimizer set-up's GAUNEW: no column scaling and no scaling vector at all, the
// curved least-squares step, first derivatives.
void setup_config(LsqTestProblem &t, void *stream) {
    t.p.row_stream = stream;
    t.p.line_search = 11;
    nlp_line_search_install(&t.p);
    t.p.hescal = 0;
    t.p.hescal_d = nullptr;
    t.p.deriv_level = 2;
}

struct SetupCase {
    const char *problem;
    size_t start;
    double gconv;  // 1e-8 is the set-up's default
};

TEST_F(GaunewSetupTest, CertifiedMinimaFromFarStarts) {
    const SetupCase cases[] = {
        {"misra1a", 0, 1e-8}, {"misra1a", 0, 1e-10}, {"misra1a", 1, 1e-8},
        {"mgh10", 1, 1e-8},   {"mgh10", 1, 1e-10},
    };
    for (const SetupCase &c : cases) {
        const LsqProblem &q = lsq_problem(c.problem);
        for (JacobianSource src : {JacobianSource::Analytic, JacobianSource::Differences}) {
            SCOPED_TRACE(std::string(c.problem) + " start " + std::to_string(c.start + 1) + " gconv " +
                         std::to_string(c.gconv) + " source " + std::to_string(static_cast<int>(src)));
            LsqTestProblem t(q, kNlpGaunew, src, c.start);
            setup_config(t, stream);
            t.p.gconv = c.gconv;
            t.p.max_iter = 500;
            t.p.max_func = 5000;
            const int code = nlp_run(&t.p, 2, 0, 0, 0);
            const double ss = 2.0 * t.p.f;
            // At the default GCONV the run converges; a tighter one may end with "no further
            // decrease" instead, but only at the certified minimum.
            if (c.gconv >= 1e-8) {
                EXPECT_GT(code, 0);
                EXPECT_LT(code, 100);
            } else {
                EXPECT_TRUE((code > 0 && code < 100) || code == kNlpTermNoDecrease) << code;
            }
            EXPECT_LT(rel(ss, q.ss_star), 1e-6) << "code " << code << " ss " << ss;
            for (size_t i = 0; i < q.x_star.size(); ++i) EXPECT_LT(rel(t.x[i], q.x_star[i]), 1e-4) << i;
        }
    }
}

// A singularity tolerance so coarse that the factor keeps only Misra1a's first pivot:
// the technique's steps never move b1, they stop reducing the sum of squares. The
// Hessian's steps where the technique finds nothing lower move b1; the run must not report
// a criterion met anywhere but at the certified minimum: it says that it cannot go on, or
// the check's steps have taken it there.
TEST_F(GaunewSetupTest, NoConvergenceWhereAParameterCannotMove) {
    const LsqProblem &q = lsq_problem("misra1a");
    for (double gconv : {1e-8, 1e-10}) {
        LsqTestProblem t(q, kNlpGaunew, JacobianSource::Analytic, 0);
        setup_config(t, stream);
        t.p.hess_sing_tol = 0.9;
        t.p.gconv = gconv;
        const int code = nlp_run(&t.p, 2, 0, 0, 0);
        if (code > 0) {
            EXPECT_LT(rel(2.0 * t.p.f, q.ss_star), 1e-6) << "gconv " << gconv << " code " << code;
        } else {
            EXPECT_GT(2.0 * t.p.f, 10.0 * q.ss_star) << "gconv " << gconv;
        }
    }
}

// MGH10 from NIST's first start (2, 400000, 25000), far out on the exponential: the
// Gauss-Newton steps have no trust region to hold them and the line search ends on steps
// that change nothing. Whatever the run reaches, a criterion may be reported only at the
// certified minimum.
TEST_F(GaunewSetupTest, FarMeyerStartEndsOnACriterionOnlyAtTheMinimum) {
    const LsqProblem &q = lsq_problem("mgh10");
    for (JacobianSource src : {JacobianSource::Analytic, JacobianSource::Differences}) {
        LsqTestProblem t(q, kNlpGaunew, src, 0);
        setup_config(t, stream);
        const int code = nlp_run(&t.p, 2, 0, 0, 0);
        const double ss = 2.0 * t.p.f;
        if (code > 0) {
            EXPECT_LT(rel(ss, q.ss_star), 1e-6) << "code " << code << " ss " << ss;
        }
    }
}

}  // namespace
