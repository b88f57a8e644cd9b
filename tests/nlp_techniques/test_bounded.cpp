// QUANEW on a bounded problem through the working set of bounds and linear constraints:
// Rosenbrock with x1 <= 0.5 ends at (0.5, 0.25).
#include <gtest/gtest.h>

#include <cmath>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

class Bounded : public NlpHostTest {};

TEST_F(Bounded, RosenbrockWithAnUpperBoundOnX1) {
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    struct Case {
        int technique, update, line_search, fd;
    };
    std::vector<Case> cases;
    for (int technique : {kNlpQuanew10, kNlpQuanew})
        for (int update : {1, 2})
            for (int ls : {2, 6, 8}) cases.push_back({technique, update, ls, 0});
    cases.push_back({11, 1, 2, 2});
    cases.push_back({10, 1, 2, 2});
    for (const Case &c : cases) {
        NlpTestProblem t(fn, c.technique);
        t.p.has_bounds = 1;
        t.upper[0] = 0.5;
        t.p.update = c.update;
        t.p.line_search = c.line_search;
        t.p.max_iter = 2000;
        t.p.max_func = 20000;
        if (c.fd == 2) t.p.gradient_fn = &nlp_fd_gradient_central;
        t.p.fd_code = c.fd;
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        int code = c.technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        std::string what = "technique " + std::to_string(c.technique) + " update " + std::to_string(c.update) +
                           " line search " + std::to_string(c.line_search) + " fd " + std::to_string(c.fd);
        EXPECT_GT(code, 0) << what;
        EXPECT_NEAR(t.x[0], 0.5, 1e-8) << what;
        EXPECT_NEAR(t.x[1], 0.25, 1e-5) << what;
        EXPECT_NEAR(t.p.f, 0.25, 1e-9) << what;
        EXPECT_EQ(t.status[0], -1) << what;   // held at its upper bound
    }
}

TEST_F(Bounded, AStartAtTheMinimumOfItsFaceIsLeft) {
    // f = (x1 - 1)^2 + x2 with -2 <= x2 <= 0, from (1, 0): x2 sits on its upper bound with
    // a wrong-signed multiplier (f falls as x2 falls) while the projected gradient
    // vanishes. The bound is released at the start and the run ends at (1, -2).
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(2, technique);
        t.custom = [](NlpProblem &p, int what) {
            double d = p.x[0] - 1.0;
            p.f = d * d + p.x[1];
            if (what >= 2) {
                p.gradient[0] = 2.0 * d;
                p.gradient[1] = 1.0;
            }
        };
        t.x = {1.0, 0.0};
        t.p.has_bounds = 1;
        t.lower[1] = -2.0;
        t.upper[1] = 0.0;
        t.p.update = 1;
        t.p.line_search = 2;
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        int code = technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_GT(t.p.iteration, 0.0);
        EXPECT_NEAR(t.x[0], 1.0, 1e-8);
        EXPECT_EQ(t.x[1], -2.0);
        EXPECT_EQ(t.status[1], 1);   // held at its lower bound
    }
}

}  // namespace
