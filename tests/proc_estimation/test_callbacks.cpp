// The main problem's callbacks, installed on the problem the real set-up made, with the
// likelihood stood in for: the gradient served from the last evaluation, a fresh
// evaluation at a moved point, the last point served again without a pass, and the
// procedure's own history around the library's hook.
#include <gtest/gtest.h>

#include <cstring>

#include "host/output/host_output.h"
#include "proc/estimation/vt_estimation.h"
#include "tests/support/setup_fixture.h"

namespace {
int g_objective_calls = 0;

// Tables of that name the output system received, and the rows of the last one.
int tables_named(const char *name, size_t *rows = nullptr) {
    int count = 0;
    for (const HoTable &t : ho_capture().tables)
        if (t.name == name) {
            ++count;
            if (rows) *rows = t.rows.size();
        }
    return count;
}
}  // namespace

// Stands in for the likelihood, whose objective the callbacks run: a fixed value, unless a
// test asks for one that follows the point (with its gradient) or for a failed pass.
bool g_follow_point = false;
int g_fail_next = 0;
int vt_objective(ProcContext *ctx) {
    g_objective_calls++;
    ctx->pass_serial++;
    ctx->objective_value = g_follow_point ? ctx->x[0] * ctx->x[0] + 3.0 * ctx->x[1] : 7.5;
    if (g_follow_point && ctx->deriv_order && ctx->optrec && ctx->optrec->gradient) {
        ctx->optrec->gradient[0] = 2.0 * ctx->x[0];
        ctx->optrec->gradient[1] = 3.0;
    }
    if (g_fail_next > 0 && g_fail_next-- == 1) return 1;
    return 0;
}

namespace {

const char *kStep = "proc vantrel data='cb.csv'; parms b0=1 s2=1; model y ~ normal(b0, s2);";

// The callbacks installed with no point kept, the objective following the point.
void serve_from_scratch(ProcContext *c, NlpProblem *p) {
    vt_install_problem_callbacks(c, p);
    ASSERT_EQ(vt_estimation_arrays(vt_estimation(c), p->n), 0);
    vt_last_point_clear(c);
    g_follow_point = true;
    g_objective_calls = 0;
}

// The objective at (x0, x1) with derivatives of that order, the gradient first spoiled.
int call_at(ProcContext *c, NlpProblem *p, double x0, double x1, int order) {
    c->x[0] = x0, c->x[1] = x1;
    c->deriv_order = order;
    p->gradient[0] = p->gradient[1] = -1.0;
    return p->objective_fn(p);
}

TEST(MainProblemCallbacks, GradientComesFromTheLastEvaluationUnlessThePointMoved) {
    setup_write_csv("cb.csv", "y\n1\n2\n");
    SetupRun r = setup_inspect(kStep, [](const ProcContext *cc) {
        auto *c = const_cast<ProcContext *>(cc);
        NlpProblem *p = c->optrec;
        vt_install_problem_callbacks(c, p);
        ASSERT_EQ(p->objective_fn, &vt_opt_objective);
        ASSERT_EQ(p->gradient_fn, &vt_opt_parameter_check);
        ASSERT_EQ(p->iteration_hook, &vt_opt_event);
        g_objective_calls = 0;
        c->deriv_order = 1;
        EXPECT_EQ(p->objective_fn(p), 0);
        EXPECT_EQ(p->f, 7.5);
        EXPECT_EQ(std::memcmp(c->saved_x, c->x, 2 * sizeof(double)), 0);
        EXPECT_EQ(p->gradient_fn(p), 0);
        EXPECT_EQ(g_objective_calls, 1);
        EXPECT_EQ(c->severity, 0);
        c->x[0] += 0.5;   // moved: evaluated again, twice when asked twice
        EXPECT_EQ(p->gradient_fn(p), 0);
        EXPECT_EQ(p->gradient_fn(p), 0);
        EXPECT_EQ(g_objective_calls, 3);
        EXPECT_EQ(c->severity, 4);
        EXPECT_EQ(p->func_calls, 1);
        EXPECT_EQ(p->grad_calls, 3);
    });
    size_t first = r.log.find("the objective is evaluated again");
    ASSERT_NE(first, std::string::npos) << r.log;
    EXPECT_NE(r.log.find("the objective is evaluated again", first + 1), std::string::npos);
}

TEST(MainProblemCallbacks, TheLastPointIsServedAgainWithoutAPass) {
    setup_write_csv("cb.csv", "y\n1\n2\n");
    setup_inspect(kStep, [](const ProcContext *cc) {
        auto *c = const_cast<ProcContext *>(cc);
        NlpProblem *p = c->optrec;
        ASSERT_NO_FATAL_FAILURE(serve_from_scratch(c, p));
        auto call = [&](double x0, double x1, int order) { return call_at(c, p, x0, x1, order); };
        // A value pass serves the value again but not a gradient; a gradient pass serves both.
        EXPECT_EQ(call(1.0, 2.0, 0), 0);
        EXPECT_EQ(call(1.0, 2.0, 0), 0);
        EXPECT_EQ(g_objective_calls, 1);
        EXPECT_EQ(call(1.0, 2.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 2);
        EXPECT_EQ(call(1.0, 2.0, 1), 0);
        EXPECT_EQ(call(1.0, 2.0, 0), 0);
        EXPECT_EQ(g_objective_calls, 2);
        EXPECT_EQ(p->f, 7.0);
        c->deriv_order = 1;
        EXPECT_EQ(call(1.0, 2.0, 1), 0);
        EXPECT_EQ(p->gradient[0], 2.0);
        EXPECT_EQ(p->gradient[1], 3.0);
        // Only the last point is kept: a point left and come back to is evaluated again.
        EXPECT_EQ(call(1.5, 2.0, 1), 0);
        EXPECT_EQ(call(1.0, 2.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 4);
        EXPECT_EQ(p->f, 7.0);
        // A failed pass is not kept; a cleared point is not served.
        g_fail_next = 1;
        EXPECT_EQ(call(0.0, 0.0, 1), 1);
        EXPECT_EQ(call(0.0, 0.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 6);
        vt_last_point_clear(c);
        EXPECT_EQ(call(0.0, 0.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 7);
        // Passes that write per-subject gradient records always run.
        c->grad_out = 1;
        EXPECT_EQ(call(0.0, 0.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 8);
        c->grad_out = 0;
        EXPECT_EQ(p->func_calls, 12);
        g_follow_point = false;
    });
}

// Nested levels keep more than their modes between passes, so their last point is served
// only while the pass that left it is the last one: the optimizer's value-and-gradient call
// at the point its line search just accepted, never a point come back to.
TEST(MainProblemCallbacks, NestedLevelsServeTheLastPointOnlyWhileNoPassRanSince) {
    setup_write_csv("cb.csv", "y\n1\n2\n");
    setup_inspect(kStep, [](const ProcContext *cc) {
        auto *c = const_cast<ProcContext *>(cc);
        NlpProblem *p = c->optrec;
        ASSERT_NO_FATAL_FAILURE(serve_from_scratch(c, p));
        const int levels = c->n_random;
        c->n_random = 2;
        auto call = [&](double x0, int order) { return call_at(c, p, x0, 2.0, order); };
        EXPECT_EQ(call(1.0, 1), 0);
        EXPECT_EQ(call(1.0, 1), 0);   // served: value and gradient
        EXPECT_EQ(g_objective_calls, 1);
        EXPECT_EQ(p->f, 7.0);
        EXPECT_EQ(p->gradient[0], 2.0);
        // A pass outside the callbacks (a difference step, the start's trials) moved what
        // the searches keep: the same point runs again.
        c->pass_serial++;
        EXPECT_EQ(call(1.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 2);
        EXPECT_EQ(call(1.5, 1), 0);
        EXPECT_EQ(call(1.0, 1), 0);   // come back to: runs
        EXPECT_EQ(g_objective_calls, 4);
        // Without effects (or with one level, whose modes the last point restores) the same
        // intervening pass does not stop it.
        c->n_random = levels;
        c->pass_serial++;
        EXPECT_EQ(call(1.0, 1), 0);
        EXPECT_EQ(g_objective_calls, 4);
        g_follow_point = false;
    });
}

TEST(MainProblemCallbacks, EventKeepsTheProcedureHistory) {
    setup_write_csv("cb.csv", "y\n1\n2\n");
    setup_inspect("proc vantrel data='cb.csv' start; parms b0=1 s2=1; model y ~ normal(b0, s2);", [](const ProcContext *cc) {
        auto *c = const_cast<ProcContext *>(cc);
        NlpProblem *p = c->optrec;
        vt_install_problem_callbacks(c, p);
        const int starts = tables_named("StartingValues"), histories = tables_named("IterHistory");
        int32_t index = 0;
        double best = 11.0;
        std::memcpy(c->best_points, &index, sizeof index);
        std::memcpy(static_cast<char *>(c->best_points) + 8, &best, sizeof best);
        p->print_level = 0;
        // Far from any criterion, so that the library's hook lets the run go on.
        p->max_proj_grad = p->dir_measure = p->scaled_grad_measure = p->lm_gconv_measure = 1e3;
        p->iteration = 0;
        p->f = 9.0;
        c->converged = 1;
        vt_opt_event(p, 10);
        EXPECT_EQ(c->converged, 0);
        EXPECT_EQ(tables_named("StartingValues"), starts + 1);
        EXPECT_EQ(tables_named("IterHistory"), histories + 1);
        EXPECT_EQ(vt_estimation(c)->table_mode, 10);
        EXPECT_EQ(p->prev_f, 11.0);
        EXPECT_EQ(c->prev_objective, 9.0);
        p->iteration = 1;
        p->f = 8.0;
        vt_opt_event(p, 1);
        EXPECT_EQ(p->prev_f, 9.0);
        EXPECT_EQ(c->prev_objective, 8.0);
        // With the library printing, the procedure writes nothing.
        p->print_level = 2;
        vt_opt_event(p, 1);
        size_t rows = 0;
        tables_named("IterHistory", &rows);
        EXPECT_EQ(rows, 1u);
    });
}

TEST(MainProblemCallbacks, EventsCountTheIterationsTheLogQuotes) {
    // The start event, two iterations, then a stop whose last evaluation failed (the
    // likelihood's failure value) while the iterate is that of iteration 2. The count
    // follows the events whether the procedure or the library prints the history.
    setup_write_csv("cb.csv", "y\n1\n2\n");
    SetupRun r = setup_inspect(
        "proc vantrel data='cb.csv' lognote=2; parms b0=1 s2=1; model y ~ normal(b0, s2);", [](const ProcContext *cc) {
            auto *c = const_cast<ProcContext *>(cc);
            NlpProblem *p = c->optrec;
            vt_install_problem_callbacks(c, p);
            EXPECT_EQ(p->iteration_count, -1);
            p->print_level = 0;
            p->max_proj_grad = p->dir_measure = p->scaled_grad_measure = p->lm_gconv_measure = 1e3;
            p->func_calls = 3;
            p->iteration = 0;
            p->f = 9.0;
            vt_opt_event(p, 10);
            EXPECT_EQ(p->iteration_count, 0);
            p->iteration = 1;
            p->f = 8.0;
            vt_opt_event(p, 1);
            EXPECT_EQ(p->iteration_count, 1);
            p->print_level = 2;
            p->iteration = 2;
            p->f = 7.25;
            vt_opt_event(p, 1);
            EXPECT_EQ(p->iteration_count, 2);
            p->print_level = 0;
            c->objective_value = 1.15792e77;
            vt_opt_event(p, kNlpTermNoProgress);
        });
    for (const char *line : {"Iteration 1 begins.", "Iteration 2 begins.", "Iteration 3 begins.",
                             "Iteration 2: 3 function calls, objective 7.25"})
        EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
    EXPECT_EQ(r.log.find("Iteration 0 begins."), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("e+77"), std::string::npos) << r.log;
}

TEST(MainProblemCallbacks, TracedObjectiveWithLognote3) {
    setup_write_csv("cb.csv", "y\n1\n2\n");
    SetupRun r = setup_inspect("proc vantrel data='cb.csv' lognote=3; parms b0=1 s2=1; model y ~ normal(b0, s2);",
                               [](const ProcContext *cc) {
                                   NlpProblem *p = cc->optrec;
                                   vt_install_problem_callbacks(const_cast<ProcContext *>(cc), p);
                                   EXPECT_EQ(p->objective_fn, &vt_opt_objective_traced);
                                   p->objective_fn(p);
                               });
    EXPECT_NE(r.log.find("Objective call 1: 7.5"), std::string::npos) << r.log;
}

}  // namespace
