// QUANEW on a bounded problem through the working set of bounds and linear constraints:
// Rosenbrock with x1 <= 0.5 ends at (0.5, 0.25). Runs when the working-set room is part
// of the build; skipped otherwise (the test kit's stand-ins keep no working set).
#include <gtest/gtest.h>

#include <cmath>

#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_line_search.h"
#include "nlp/core/nlp_qn_update.h"
#include "nlp/core/nlp_quanew.h"
#include "tests/nlp_core/harness.h"

namespace {

class Bounded : public NlpHostTest {};

#ifdef VT_WITH_WORKING_SET
// The arrays of the dense working set.
struct WsArrays {
    // Owns the storage while the problem record gets raw pointers into it, so an instance must
    // outlive the solver run it is attached to. Attaching again may reallocate the vectors and
    // sets new pointers.
    std::vector<int> lists, int_work, pivot;
    std::vector<double> Z, T, rot, mult, mult2, row;
    void attach(NlpProblem &p) {
        const size_t n = static_cast<size_t>(p.n);
        // One vector holds two lists: the first n entries are the current working set, the next n
        // its saved copy.
        lists.assign(2 * n, -7);
        int_work.assign(2 * n, 0);
        pivot.assign(n, 0);
        Z.assign(n * n, 0.0);
        // The null-space basis starts as the identity, which leaves all coordinates free.
        for (size_t j = 0; j < n; ++j) Z[j * n + j] = 1.0;
        T.assign(n * (n + 1) / 2 + 1, 0.0);
        rot.assign(2 * n, 0.0);
        mult.assign(2 * n, 0.0);
        mult2 = mult;
        row.assign(n, 0.0);
        p.working_set = lists.data();
        p.working_set_saved = lists.data() + n;
        p.null_basis = Z.data();
        p.active_factor = T.data();
        p.rotations = rot.data();
        p.multipliers = mult.data();
        p.multipliers2 = mult2.data();
        p.row_buffer = row.data();
        p.int_work = int_work.data();
        p.pivot_order = pivot.data();
        p.conset_mode = 1;
        p.has_bounds = 1;
    }
};
#endif

TEST_F(Bounded, RosenbrockWithAnUpperBoundOnX1) {
#ifndef VT_WITH_WORKING_SET
    GTEST_SKIP() << "the working set of bounds is not part of this build";
#else
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    struct Case {
        int technique, update, line_search, fd;
    };
    std::vector<Case> cases;
    // Two techniques, two updates and three line searches give 12 cases; the two finite-difference
    // cases below make 14.
    for (int technique : {10, 11})
        for (int update : {1, 2})
            for (int ls : {2, 6, 8}) cases.push_back({technique, update, ls, 0});
    cases.push_back({11, 1, 2, 2});
    cases.push_back({10, 1, 2, 2});
    for (const Case &c : cases) {
        NlpTestProblem t(fn, c.technique);
        WsArrays ws;
        ws.attach(t.p);
        // This cuts off the free minimum at (1, 1). Along x1 = 0.5 the term 100 (x2 - x1^2)^2
        // vanishes at x2 = 0.25, leaving f = (1 - 0.5)^2 = 0.25.
        t.upper[0] = 0.5;
        t.p.update = c.update;
        t.p.line_search = c.line_search;
        t.p.max_iter = 2000;
        t.p.max_func = 20000;
        if (c.fd == 2) t.p.gradient_fn = &nlp_fd_gradient_central;
        t.p.fd_code = c.fd;
        // Both installers receive only the problem record, so the update and line search choices
        // are stored in it beforehand.
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        int code = c.technique == 10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        std::string what = "technique " + std::to_string(c.technique) + " update " + std::to_string(c.update) +
                           " line search " + std::to_string(c.line_search) + " fd " + std::to_string(c.fd);
        EXPECT_GT(code, 0) << what;
        EXPECT_NEAR(t.x[0], 0.5, 1e-8) << what;
        EXPECT_NEAR(t.x[1], 0.25, 1e-5) << what;
        // This is stricter on x2 than the check above: an error of 1e-5 there would raise f by 100
        // * 1e-10 = 1e-8, over the limit.
        EXPECT_NEAR(t.p.f, 0.25, 1e-9) << what;
        EXPECT_EQ(t.status[0], -1) << what;   // held at its upper bound
    }
#endif
}

}  // namespace
