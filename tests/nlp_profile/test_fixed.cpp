// One re-optimisation with a parameter held fixed, the techniques it refuses, and the
// overflow-safe norm behind the re-posed limit system.
#include <cmath>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/profile/nlp_profile.h"
#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

class PclFixed : public NlpHostTest {
protected:
    // The state a re-optimisation reaches through the job: here only the technique runner.
    PclOptions opt{};
    PclState state{};
    void attach(NlpTestProblem &t) {
        state.technique_fn = [](NlpProblem *p) { return p->technique == kNlpNrridg ? nlp_nrridg(p) : -99; };
        opt.state = &state;
        t.p.job->pcl_options = &opt;
    }
};

TEST_F(PclFixed, RosenbrockWithTheFirstParameterHeldAtAHalf) {
    // min over x2 of (1 - 0.5)^2 + 100 (x2 - 0.25)^2: x2 = 0.25, f = 0.25.
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.p.has_bounds = 1;
    t.p.max_iter = 500;
    t.p.max_func = 5000;
    t.p.tol_exp = 2;
    attach(t);
    const int r = nlp_pcl_optimize_fixed(&t.p, 1, 0, 0.5);
    EXPECT_GE(r, 0);
    EXPECT_EQ(t.x[0], 0.5);
    EXPECT_NEAR(t.x[1], 0.25, 1e-6);
    EXPECT_NEAR(t.p.f, 0.25, 1e-10);
    EXPECT_EQ(t.status[0], kNlpBoundFixed);
    EXPECT_EQ(t.p.tol_exp, 2);   // the feasibility search's widening does not leak out
}

TEST_F(PclFixed, AFailedNoteDoesNotStandInForTheReoptimisation) {
    // Printing re-optimisations on an output object that refuses the note: the failure
    // is reported and the point is still re-optimised (its value is what gets stored).
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.add_names({"x1", "x2"});
    MethodEntry *const no_methods[1] = {nullptr};
    MethodClass refusing{};
    refusing.buckets = no_methods;
    const MethodClass *object = &refusing;
    t.p.output = &object;
    t.p.print_level = 2;
    t.p.has_bounds = 1;
    t.p.max_iter = 500;
    t.p.max_func = 5000;
    attach(t);
    EXPECT_GE(nlp_pcl_optimize_fixed(&t.p, 1, 0, 0.5), 0);
    EXPECT_NEAR(t.x[1], 0.25, 1e-6);
    EXPECT_NEAR(t.p.f, 0.25, 1e-10);
}

TEST_F(PclFixed, TechniquesThatCannotReoptimiseAreRefusedAfterTheFixing) {
    for (int technique : {kNlpOldrap, kNlpNmsimp, kNlpNmsim2, kNlpNone, kNlpQuadForm, kNlpVmcwd}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(nlp_test_function("rosenbrock"), technique);
        attach(t);
        EXPECT_EQ(nlp_pcl_optimize_fixed(&t.p, 1, 1, 3.0), -2);
        EXPECT_TRUE(issued(kNlpMsgs, kNlpMsgPclTechnique));
        EXPECT_EQ(t.status[1], kNlpBoundFixed);
        EXPECT_EQ(t.lower[1], 3.0);
        EXPECT_EQ(t.upper[1], 3.0);
        EXPECT_EQ(t.p.func_calls, 0);
    }
}

TEST(PclNorm, ZeroScaledAndSaturating) {
    const double zero[3] = {0, 0, 0}, pyth[2] = {3, -4}, tiny[2] = {3e-200, 4e-200},
                 big[2] = {1.5e308, 1.5e308};
    EXPECT_EQ(pcl_scaled_norm(zero, 3), 0.0);
    EXPECT_NEAR(pcl_scaled_norm(pyth, 2), 5.0, 1e-15);
    EXPECT_NEAR(pcl_scaled_norm(tiny, 2), 5e-200, 1e-214);
    EXPECT_EQ(pcl_scaled_norm(big, 2), 1.7976931348623157e308);
}

}  // namespace
