// The main problem's callbacks, installed on the problem the real set-up made, with the
// likelihood stood in for: the gradient served from the last evaluation, a fresh
// evaluation at a moved point, and the procedure's own history around the library's hook.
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

// Stands in for the likelihood, whose objective the callbacks run: a fixed value.
int vt_objective(ProcContext *ctx) {
    g_objective_calls++;
    ctx->objective_value = 7.5;
    return 0;
}

namespace {

const char *kStep = "proc vantrel data='cb.csv'; parms b0=1 s2=1; model y ~ normal(b0, s2);";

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
