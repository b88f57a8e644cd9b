// The starting evaluation: the quadrature-point search against a scripted objective
// whose value depends on QPOINTS, the grid with invalid points and BEST=, and the
// Dimensions and Parameters tables. The likelihood is stood in for here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {
std::vector<int> g_tried;                       // QPOINTS of every rule build
std::function<double(ProcContext *)> g_value;   // objective by context
std::vector<int> g_orders;                      // deriv_order of every evaluation
}  // namespace

// Test doubles of the marginal likelihood: the rule build records its QPOINTS and, as a
// one-effect rule does, makes that the level's number of points; the objective is the
// scripted g_value.
int vt_gauss_hermite_rule(ProcContext *ctx) {
    g_tried.push_back(ctx->qpoints);
    ctx->levels[0]->grid_size = ctx->qpoints;
    return 0;
}
int vt_objective(ProcContext *ctx) {
    ctx->pass_serial++;
    g_orders.push_back(ctx->deriv_order);
    ctx->objective_value = g_value(ctx);
    // A pass with derivatives fills the main problem's gradient, as the likelihood's does.
    if (ctx->deriv_order == 1 && ctx->optrec && ctx->optrec->gradient)
        for (int k = 0; k < ctx->n_params; k++) ctx->optrec->gradient[k] = ctx->x[k] + ctx->qpoints;
    return ctx->objective_value >= 1e77 ? 1 : 0;
}

namespace {

class StartTablesTest : public ::testing::Test {
protected:
    ProcContext ctx;
    RandomLevel level{};
    RandomLevel *levels[1] = {&level};
    ParamInfo params[2]{};
    std::vector<double> x = std::vector<double>(3, 0.0), a_values, b_values;

    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        mod_root = host_root();
        mod_session = host_session();
        hm_issued_clear();
        ho_reset();
        host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        host_listing_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        g_tried.clear();
        std::memset(static_cast<void *>(&ctx), 0, sizeof ctx);
        OutputAttr at[2] = {mod_attr_counted(kOutKeyClass, "manager", 7), mod_attr_object(kOutKeyCreated, nullptr)};
        ASSERT_GE(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 2, at), 0);
        ctx.output_manager = at[1].value.p;
        vt_estimation_begin_run(&ctx);
        ctx.n_params = 2;
        ctx.x = x.data();
        ctx.params = params;
        ctx.n_random = 1;
        ctx.levels = levels;
        ctx.method = kVtMethodGauss;
        ctx.qpoints_option = -1;
        ctx.qfac = 10;
        ctx.qmax = 31;
        ctx.qtol = 1e-4;
        ctx.n_obs_used = 30;
        ctx.n_obs_read = 32;
        level.n_subjects = level.n_subjects_rep = 6;
        level.max_subject_used = 5;
        const char *names[2] = {"a", "b"};
        a_values = {1.0};
        b_values = {2.0};
        for (int k = 0; k < 2; ++k) {
            params[k].name_len = 1;
            std::memset(params[k].name, ' ', 32);
            params[k].name[0] = names[k][0];
            params[k].n_start = 1;
            params[k].lower = -kNumBig;
            params[k].upper = kNumBig;
        }
        params[0].start_values = a_values.data();
        params[1].start_values = b_values.data();
    }
    void TearDown() override {
        host_log_set_sink(nullptr, nullptr);
        host_listing_set_sink(nullptr, nullptr);
    }
    static const HoTable *table(const std::string &name) {
        const HoTable *found = nullptr;
        for (const HoTable &t : ho_capture().tables)
            if (t.name == name) found = &t;
        return found;
    }
    static double cell(const HoTable &t, size_t row, size_t col) {
        double v;
        std::memcpy(&v, &t.rows[row][col].bits, 8);
        return v;
    }
    static bool issued(int cat, int num) {
        for (const HmIssued &m : hm_issued())
            if (m.catalogue == cat && m.number == num) return true;
        return false;
    }
};

TEST_F(StartTablesTest, GaussSearchStopsWhenTwoCountsAgree) {
    // The value settles from 9 points on: 9 and 11 agree.
    g_value = [](ProcContext *c) { return 100.0 + (c->qpoints < 9 ? 1.0 / c->qpoints : 0.0); };
    ASSERT_EQ(vt_start_tables(&ctx), 0);
    EXPECT_EQ(g_tried, (std::vector<int>{1, 3, 5, 7, 9, 11, 9}));
    EXPECT_EQ(ctx.qpoints, 9);
    EXPECT_EQ(ctx.objective_value, 100.0);
    const HoTable *dim = table("Dimensions");
    ASSERT_NE(dim, nullptr);
    ASSERT_EQ(dim->rows.size(), 7u);
    EXPECT_EQ(cell(*dim, 1, 1), 2.0);    // not used
    EXPECT_EQ(cell(*dim, 3, 1), 6.0);    // subjects
    EXPECT_EQ(cell(*dim, 6, 1), 9.0);    // quadrature points
    const HoTable *par = table("Parameters");
    ASSERT_NE(par, nullptr);
    ASSERT_EQ(par->rows.size(), 1u);
    EXPECT_EQ(cell(*par, 0, 2), 100.0);
}

TEST_F(StartTablesTest, GaussSearchKeepsOnePointWhereTheRuleIsExact) {
    // A log-likelihood quadratic in normal effects under the adaptive rule: one point is
    // exact, so no larger count is tried. The scripted values would otherwise go on to 9.
    g_value = [](ProcContext *c) { return 100.0 + (c->qpoints < 9 ? 1.0 / c->qpoints : 0.0); };
    const std::vector<int> searched{1, 3, 5, 7, 9, 11, 9};
    struct Case {
        const char *what;
        uint8_t quadratic, adaptive, scale;
        int32_t dist, keeps;
        bool singular;
        double qtol;
        std::vector<int> tried;
    } cases[] = {
        {"exact", 1, 1, 1, kVtDistNormal, 0, false, 1e-4, {1}},
        {"not quadratic", 0, 1, 1, kVtDistNormal, 0, false, 1e-4, searched},
        {"not adaptive", 1, 0, 0, kVtDistNormal, 0, false, 1e-4, searched},
        {"centred, not scaled", 1, 1, 0, kVtDistNormal, 0, false, 1e-4, searched},
        {"discrete level", 1, 1, 1, kVtDistDiscrete, 0, false, 1e-4, searched},
        {"program keeps state", 1, 1, 1, kVtDistNormal, 1, false, 1e-4, searched},
        {"singular G", 1, 1, 1, kVtDistNormal, 0, true, 1e-4, searched},
        {"QTOL within rounding", 1, 1, 1, kVtDistNormal, 0, false, 1e-12, searched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_tried.clear();
        ctx.ll_quadratic = c.quadratic, ctx.adaptive = c.adaptive, ctx.adaptive_scale = c.scale;
        ctx.keeps_program_state = c.keeps, ctx.qtol = c.qtol;
        level.dist_kind = c.dist, level.g_singular = c.singular;
        ASSERT_EQ(vt_start_tables(&ctx), 0);
        EXPECT_EQ(g_tried, c.tried);
        EXPECT_EQ(ctx.qpoints, c.tried.back());
        EXPECT_EQ(ctx.objective_value, c.tried.size() == 1 ? 101.0 : 100.0);
    }
}

TEST_F(StartTablesTest, ObjectiveNearZeroIsReportedAsComputedNotAsTheTolerance) {
    // |v| < QTOL: the reference is QTOL, but the reported value is the objective itself.
    g_value = [](ProcContext *c) { return c->qpoints < 3 ? 5e-5 : 1e-4 + 1e-9; };
    ASSERT_EQ(vt_start_tables(&ctx), 0);
    EXPECT_EQ(ctx.qpoints, 1);
    EXPECT_EQ(ctx.objective_value, 5e-5);
}

TEST_F(StartTablesTest, GaussSearchBeyondQmaxEndsTheGroup) {
    g_value = [](ProcContext *c) { return 100.0 + 1.0 / c->qpoints; };
    ctx.qtol = 1e-12;
    EXPECT_EQ(vt_start_tables(&ctx), 1);
    EXPECT_EQ(g_tried, (std::vector<int>{1, 3, 5, 7, 9, 11, 21, 31}));
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgQpointsNotFound));
    EXPECT_EQ(ctx.severity, 1012);
}

// The choice never builds a Gauss-Hermite rule larger than the largest whose weights all
// hold: a step beyond it tries that rule instead, with a note, and the choice ends there.
// Importance sampling's counts are draws and go on as QFAC and QMAX say.
TEST_F(StartTablesTest, ChoiceStopsAtTheLargestRule) {
    const std::vector<int> start{1, 3, 5, 7, 9, 11, 411};
    const struct Case {
        const char *what;
        int method;
        double qmax;
        int settles;   // counts from this one on give one value
        std::vector<int> tail;   // the counts tried after 411 (10 and 410 for ISAMP)
        int qpoints, severity, message;
    } cases[] = {
        {"settles at 411", kVtMethodGauss, 1000, 411, {728, 411}, 411, 0, kVtMsgQpointsChoiceCapped},
        {"never settles", kVtMethodGauss, 1000, 100000, {728}, 728, 1012, kVtMsgQpointsRuleLimit},
        {"QMAX below the rule", kVtMethodGauss, 700, 100000, {}, 411, 1012, kVtMsgQpointsNotFound},
        {"QMAX at the rule", kVtMethodGauss, 728, 100000, {728}, 728, 1012, kVtMsgQpointsRuleLimit},
        {"draws", kVtMethodIsamp, 1000, 100000, {810}, 810, 1012, kVtMsgQpointsNotFound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_tried.clear();
        hm_issued_clear();
        ctx.severity = 0;
        ctx.method = c.method;
        ctx.qmax = c.qmax;
        ctx.qfac = 400;
        ctx.qtol = 1e-9;
        const int settles = c.settles;
        g_value = [settles](ProcContext *k) { return 100.0 + (k->qpoints < settles ? 1.0 / k->qpoints : 0.0); };
        std::vector<int> want = c.method == kVtMethodIsamp ? std::vector<int>{10, 410} : start;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        vt_start_tables(&ctx);
        EXPECT_EQ(g_tried, want);
        EXPECT_EQ(ctx.qpoints, c.qpoints);
        EXPECT_EQ(ctx.severity, c.severity);
        EXPECT_TRUE(issued(kVtMsgs, c.message));
        EXPECT_EQ(issued(kVtMsgs, kVtMsgQpointsChoiceCapped), c.method == kVtMethodGauss && c.qmax >= 728);
        for (int q : g_tried) EXPECT_TRUE(c.method != kVtMethodGauss || q <= 728) << q;
    }
}

TEST_F(StartTablesTest, GridWithInvalidPointAndBest) {
    // a in {1, 2, 3, .}, b in {0, 4, 5}: twelve points, three with a missing value.
    a_values = {1.0, 2.0, 3.0, num_missing};
    b_values = {0.0, 4.0, 5.0};
    params[0].start_values = a_values.data();
    params[0].n_start = 4;
    params[1].start_values = b_values.data();
    params[1].n_start = 3;
    ctx.grid_size = 12;
    ctx.n_best = 3;
    ctx.best_given = 1;
    ctx.qpoints_option = 5;
    // Ties between (1, 4) and (3, 4): grid order is kept.
    g_value = [](ProcContext *c) { return std::fabs(c->x[0] - 2.0) + std::fabs(c->x[1] - 4.0); };
    ASSERT_EQ(vt_start_tables(&ctx), 0);
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgGridPointMissing));
    EXPECT_EQ(ctx.severity, 4);
    const HoTable *par = table("Parameters");
    ASSERT_NE(par, nullptr);
    ASSERT_EQ(par->rows.size(), 3u);
    EXPECT_EQ(cell(*par, 0, 0), 2.0);
    EXPECT_EQ(cell(*par, 0, 1), 4.0);
    EXPECT_EQ(cell(*par, 1, 0), 1.0);   // value 1, first in grid order
    EXPECT_EQ(cell(*par, 2, 0), 3.0);   // value 1, later
    EXPECT_EQ(ctx.x[0], 2.0);
    EXPECT_EQ(ctx.x[1], 4.0);
}

TEST_F(StartTablesTest, EveryEvaluationFailing) {
    g_value = [](ProcContext *) { return kVtFailValue; };
    ctx.method = kVtMethodFiro;   // FIRO: evaluated once, no search
    EXPECT_EQ(vt_start_tables(&ctx), 1);
    EXPECT_TRUE(g_tried.empty());
    // One start, no grid: the message speaks of the starting values.
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgStartAllFailed));
    EXPECT_FALSE(issued(kVtMsgs, kVtMsgGridAllFailed));
    EXPECT_TRUE(table("Parameters")->published);
}

}  // namespace

namespace {

TEST_F(StartTablesTest, DataSetRowsArePointsNotAGrid) {
    // Three rows, b given on two: the rows are the points (150, 600), (200, 750) and an
    // invalid third one; never the mixed-radix grid (150, 750), (200, 600).
    a_values = {150.0, 200.0, 120.0};
    b_values = {600.0, 750.0};
    params[0].start_values = a_values.data();
    params[0].n_start = 3;
    params[1].start_values = b_values.data();
    params[1].n_start = 2;
    ParmsData pd{};
    ctx.parms_data = &pd;
    ctx.grid_size = 3;
    ctx.qpoints_option = 5;
    g_value = [](ProcContext *c) { return std::fabs(c->x[0] - 205.0) + c->x[1] / 1000.0; };
    ASSERT_EQ(vt_start_tables(&ctx), 0);
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgGridPointSkipped));
    const HoTable *par = table("Parameters");
    ASSERT_NE(par, nullptr);
    ASSERT_EQ(par->rows.size(), 2u);
    const double want[2][2] = {{150, 600}, {200, 750}};
    for (size_t r = 0; r < 2; ++r)
        for (size_t k = 0; k < 2; ++k) EXPECT_EQ(cell(*par, r, k), want[r][k]) << "row " << r << " column " << k;
    EXPECT_EQ(ctx.x[0], 200.0);
    EXPECT_EQ(ctx.x[1], 750.0);
}

}  // namespace

namespace {

TEST_F(StartTablesTest, BestPointsModesAreTheFitsStart) {
    // Each evaluation leaves its subjects' modes behind (here 10 a and -a); the best point
    // is the second of three, so the modes of the third must not be the fit's start.
    a_values = {1.0, 2.0, 3.0};
    params[0].start_values = a_values.data();
    params[0].n_start = 3;
    ctx.grid_size = 3;
    ctx.qpoints_option = 5;
    level.n_effects = 1;
    double mode1 = 0, mode2 = 0;
    SubjectRecord s1{}, s2{};
    s1.eb_mode = &mode1;
    s2.eb_mode = &mode2;
    s1.next = &s2;
    level.subjects = &s1;
    g_value = [&](ProcContext *c) {
        mode1 = 10 * c->x[0];
        mode2 = -c->x[0];
        return std::fabs(c->x[0] - 2.0);
    };
    ASSERT_EQ(vt_start_tables(&ctx), 0);
    EXPECT_EQ(ctx.x[0], 2.0);
    EXPECT_EQ(mode1, 20.0);
    EXPECT_EQ(mode2, -2.0);
}

// Where the grid has one point and the optimizer takes the objective's gradient, the pass
// whose value stands for the start takes the gradient too, and the optimizer's first ask
// there (its value and gradient) is served without a pass of its own. Elsewhere the start's
// passes are values alone and the optimizer's first ask makes a pass.
TEST_F(StartTablesTest, TheStartsPassServesTheOptimizersFirstAsk) {
    double gradient[2] = {0, 0}, saved_x[2] = {0, 0};
    ctx.saved_x = saved_x;
    NlpProblem problem{};
    problem.n = 2;
    problem.owner = &ctx;
    problem.gradient = gradient;
    ctx.optrec = &problem;
    const std::vector<int> search(7, 0);
    struct Case {
        const char *what;
        int grid, qpoints, fd_code;
        bool exact;
        double fail_with_gradient;   // the value a pass with the gradient gives (0: as without)
        std::vector<int> orders;     // of the start's evaluations
        bool served;
    } cases[] = {
        {"QPOINTS given", 1, 5, 0, false, 0, {1}, true},
        {"one point exact", 1, -1, 0, true, 0, {1}, true},
        {"the search's count evaluated again", 1, -1, 0, false, 0, {0, 0, 0, 0, 0, 0, 1}, true},
        {"two grid points", 2, 5, 0, false, 0, {0, 0}, false},
        {"finite-difference gradient", 1, 5, 1, false, 0, {0}, false},
        {"the gradient's pass fails", 1, 5, 0, false, 1.1579208923731618e77, {1, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ctx.grid_size = c.grid;
        a_values = {1.0, 3.0};
        params[0].start_values = a_values.data();
        params[0].n_start = c.grid;
        ctx.qpoints_option = c.qpoints;
        ctx.qpoints = -1;
        problem.fd_code = c.fd_code;
        ctx.ll_quadratic = ctx.adaptive = ctx.adaptive_scale = c.exact;
        level.dist_kind = kVtDistNormal;
        // The second grid point is the worse; the search settles from 9 points on.
        g_value = [&c](ProcContext *p) {
            if (p->deriv_order && c.fail_with_gradient != 0) return c.fail_with_gradient;
            return 100.0 + p->x[0] + (p->qpoints < 9 ? 1.0 / p->qpoints : 0.0);
        };
        g_orders.clear();
        ASSERT_EQ(vt_start_tables(&ctx), 0);
        EXPECT_EQ(g_orders, c.orders);
        const double start = ctx.objective_value;
        // The optimizer's run begins and asks for the value and gradient at the start.
        vt_last_point_begin_run(&ctx);
        g_orders.clear();
        gradient[0] = gradient[1] = -1;
        ctx.deriv_order = 1;
        const int failed = vt_opt_objective(&problem);
        ctx.deriv_order = 0;
        EXPECT_EQ(g_orders.size(), c.served ? 0u : 1u);
        // The start's value is that of its pass of values alone, which the failed one repeats.
        if (c.fail_with_gradient != 0) {
            EXPECT_EQ(start, 101.2);
            EXPECT_EQ(failed, 1);
            continue;
        }
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(problem.f, start);
        EXPECT_EQ(gradient[0], 1.0 + ctx.qpoints);
        EXPECT_EQ(gradient[1], 2.0 + ctx.qpoints);
    }
}

}  // namespace

namespace {

TEST_F(StartTablesTest, LongEvaluationIsNotedOnceAndEachIterationLogged) {
    // The search tries 1, 3, ..., 11, 21 points and keeps 11. With a million observations
    // the evaluations from 11 points on run the program more than ten million times: one
    // note, at the first of them, and from then on a log line per iteration. Thirty
    // observations stay far below: neither.
    struct Want {
        int obs;
        const char *note;   // null: no note
    };
    const Want cases[] = {{1000000, "about 1.1e+07 times (1000000 observations, 11 integration points each)"},
                          {30, nullptr}};
    for (const Want &w : cases) {
        hm_issued_clear();
        ctx.qpoints_option = -1;
        ctx.n_obs_used = w.obs;
        g_value = [](ProcContext *c) { return 100.0 + (c->qpoints < 11 ? 1.0 / c->qpoints : 0.0); };
        ASSERT_EQ(vt_start_tables(&ctx), 0);
        EXPECT_EQ(ctx.qpoints, 11);
        std::vector<std::string> notes, lines;
        for (const HmIssued &m : hm_issued()) {
            if (m.catalogue == kVtMsgs && m.number == kVtMsgNoteLongEvaluation) notes.push_back(m.text);
        }
        // The optimizer's start event, then its first iteration.
        VtRunView v{};
        v.technique = kNlpQuanew;
        v.f = 100.0;
        v.calls = 3;
        vt_estimation(&ctx)->table_mode = 10;
        vt_iteration_rows(&ctx, v);
        v.iteration = 1;
        v.f = 99.5;
        vt_estimation(&ctx)->table_mode = 1;
        vt_iteration_rows(&ctx, v);
        for (const HmIssued &m : hm_issued())
            if (m.catalogue == kVtMsgs && m.number == kVtMsgNoteIteration) lines.push_back(m.text);
        if (!w.note) {
            EXPECT_TRUE(notes.empty()) << w.obs;
            EXPECT_TRUE(lines.empty()) << w.obs;
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(w.note), std::string::npos) << notes[0];
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Iteration 1: 3 function calls"), std::string::npos) << lines[0];
    }
}

}  // namespace
