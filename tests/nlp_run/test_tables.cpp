// The option, problem-description, history and termination tables written straight
// from a problem record: which rows and items appear for which technique and state,
// the history flags, and the status, reason and log message of each termination code.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "nlp/run/run_internal.h"
#include "tests/support/harness.h"

namespace {

class TablesTest : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
    static std::string text(int number) {
        char buf[256] = {};
        int len = host_message_text(buf, 255, kNlpMsgs, number);
        return std::string(buf, static_cast<size_t>(len));
    }
    static std::vector<std::string> texts(std::initializer_list<int> numbers) {
        std::vector<std::string> out;
        for (int k : numbers) out.push_back(text(k));
        return out;
    }
};

TEST_F(TablesTest, InputOptsRowsByTechnique) {
    struct Case {
        const char *name;
        int technique;
        std::function<void(NlpProblem &)> setup;
        std::vector<int> rows;
    };
    const std::vector<int> common = {301, 302, 303, 306, 307};
    const std::vector<Case> cases = {
        {"NRRIDG", 4, [](NlpProblem &) {},
         {301, 302, 303, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 318}},
        {"NMSIMP ends after SINGHESS", 14, [](NlpProblem &) {},
         {301, 302, 303, 309, 310, 311, 312, 313, 314, 315, 316, 317, 318}},
        {"QUANEW 11 with INHESSIAN", 11, [](NlpProblem &p) { p.inhessian = 2.0; p.line_search = 2; },
         {301, 302, 303, 306, 307, 309, 310, 311, 312, 313, 314, 315, 316, 319, 320, 321, 322, 325, 318}},
        {"DBLDOG with INHESSIAN", 9, [](NlpProblem &p) { p.inhessian = 2.0; },
         {301, 302, 303, 306, 307, 309, 310, 311, 312, 313, 314, 315, 316, 324, 318}},
        {"NRRIDG with MAXTIME, differences and bounds", 4,
         [](NlpProblem &p) { p.max_time = 60; p.fd_code = 1; p.has_bounds = 1; },
         {301, 302, 303, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 326, 318, 329, 330, 331}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_output();
        NlpTestProblem t(2, c.technique);
        t.p.output = manager;
        t.p.print_level = 4;
        c.setup(t.p);
        nlp_input_tables(&t.p);
        auto opts = tables("InputOpts");
        ASSERT_EQ(opts.size(), 1u);
        std::vector<std::string> want;
        for (int k : c.rows) want.push_back(text(k));
        EXPECT_EQ(item_labels(*opts[0]), want);
        EXPECT_TRUE(opts[0]->ended);
    }
}

TEST_F(TablesTest, ProblemDescriptionAndNotes) {
    NlpTestProblem t(3, kNlpNrridg);
    t.p.output = manager;
    t.p.print_level = 3;
    t.p.m = 1;
    t.p.has_bounds = 1;
    t.lower[0] = 0.0;
    t.upper[1] = 5.0;
    t.upper[2] = 6.0;
    t.p.hess_storage = 2;
    t.p.hescal = 2;
    nlp_input_tables(&t.p);
    EXPECT_TRUE(tables("InputOpts").empty());
    auto desc = tables("ProblemDescription");
    ASSERT_EQ(desc.size(), 1u);
    EXPECT_EQ(item_labels(*desc[0]), texts({620, 622, 623, 628}));
    EXPECT_EQ(desc[0]->items[0].value.i, 3);
    EXPECT_EQ(desc[0]->items[1].value.i, 1);
    EXPECT_EQ(desc[0]->items[2].value.i, 2);
    std::vector<std::string> notes;
    for (const HoEvent &e : ho_capture().events)
        if (e.is_note) notes.push_back(e.text);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("NRRIDG"), std::string::npos);
    EXPECT_NE(notes[1].find("HESCAL=2"), std::string::npos);
}

TEST_F(TablesTest, HistoryRowFlagsAndUserSign) {
    NlpTestProblem t(2, kNlpNrridg);
    t.p.output = manager;
    t.p.print_level = 2;
    t.p.maximize = 1;
    t.p.f = -7.0;
    t.p.prev_f = -6.0;
    nlp_iteration_history_table(&t.p, 10, 16, 18);
    auto start = tables("IterStart");
    ASSERT_EQ(start.size(), 1u);
    double f0;
    std::memcpy(&f0, &start[0]->items[1].value.bits, 8);
    EXPECT_EQ(f0, 7.0);
    t.p.iteration = 1;
    t.p.iter_flag = 1;
    t.p.last_released = -3;
    t.p.ridge = 0.25;
    nlp_iteration_history_table(&t.p, 1, 16, 18);
    t.p.iteration = 2;
    t.p.iter_flag = 0;
    t.p.last_released = 2;
    nlp_iteration_history_table(&t.p, 1, 16, 18);
    nlp_iteration_history_table(&t.p, 10, 16, 18);   // an even event adds no row
    auto hist = tables("IterHist");
    ASSERT_EQ(hist.size(), 1u);
    ASSERT_EQ(hist[0]->rows.size(), 2u);
    const auto &r1 = hist[0]->rows[0];
    EXPECT_EQ(r1[1].text, "*");
    EXPECT_EQ(r1[5].text, text(43));
    double optcrit, ridge;
    std::memcpy(&optcrit, &r1[6].bits, 8);
    std::memcpy(&ridge, &r1[9].bits, 8);
    EXPECT_EQ(optcrit, 7.0);
    EXPECT_EQ(ridge, 0.25);
    EXPECT_EQ(hist[0]->rows[1][1].text, " ");
    EXPECT_EQ(hist[0]->rows[1][5].text, "'");
}

struct TermCase {
    const char *name;
    int code;
    std::function<void(NlpProblem &)> setup;
    double status;          // NaN: missing
    std::string reason;     // fragment of the reason
    std::string log;        // fragment of the log
};

TEST_F(TablesTest, ConvergenceStatusByCode) {
    const std::vector<TermCase> cases = {
        {"FCONV", 5, [](NlpProblem &) {}, 0, "FCONV convergence criterion satisfied", "FCONV convergence"},
        {"ABSGCONV run of 3", 103, [](NlpProblem &p) { p.crit_runs[2] = 3; }, 0,
         "ABSGCONV convergence criterion satisfied in 3 consecutive", "in 3 consecutive"},
        {"all parameters fixed", 10, [](NlpProblem &) {}, 1, "All parameters are fixed", "All parameters are fixed"},
        {"MAXITER at level 3", -8, [](NlpProblem &p) { p.iter_msg_level = 3; }, 2,
         "The NRRIDG optimization stopped at MAXITER=50 or MAXFUNC=500", "Level 3: the NRRIDG"},
        {"MAXTIME", -9, [](NlpProblem &p) { p.max_time = 60; }, 2, "time limit MAXTIME=60", "MAXTIME=60"},
        {"objective at the start", -1, [](NlpProblem &) {}, 3, "cannot be evaluated", "cannot be evaluated"},
        {"objective at the result", -3, [](NlpProblem &) {}, 3, "objective function cannot be evaluated at the result",
         "objective function cannot be evaluated at the result"},
        {"derivatives at the result", -4, [](NlpProblem &) {}, 3, "derivatives cannot be evaluated at the result",
         "derivatives cannot be evaluated at the result"},
        {"technique failure", -5, [](NlpProblem &) {}, 1, "cannot be completed", "NRRIDG optimization cannot"},
        {"no criterion after iterations", 0, [](NlpProblem &p) { p.iteration = 3; }, std::nan(""),
         "without a convergence criterion", "without a convergence criterion"},
    };
    for (const TermCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_output();
        NlpTestProblem t(2, kNlpNrridg);
        t.p.output = manager;
        t.p.print_level = 2;
        t.p.iteration = 5;
        c.setup(t.p);
        nlp_termination_tables(&t.p, c.code, 0);
        auto conv = tables("ConvergenceStatus");
        ASSERT_EQ(conv.size(), 1u);
        ASSERT_EQ(conv[0]->rows.size(), 1u);
        double status;
        std::memcpy(&status, &conv[0]->rows[0][0].bits, 8);
        if (std::isnan(c.status)) EXPECT_TRUE(std::isnan(status));
        else EXPECT_EQ(status, c.status);
        EXPECT_NE(conv[0]->rows[0][1].text.find(c.reason), std::string::npos) << conv[0]->rows[0][1].text;
        EXPECT_TRUE(log_has(c.log));
        EXPECT_EQ(tables("IterStop").size(), 1u);
    }
}

// The line that says a run cannot be completed ranks as the caller ranks the stop: a
// limit or a too small step leaves usable estimates and is a warning, a failure an error.
TEST_F(TablesTest, IncompleteRunLineRanksWithTheStop) {
    struct Case {
        int code;
        int number;
        const char *severity;
    } cases[] = {
        {kNlpTermMaxIter, kNlpMsgLevelIncompleteWarning, "%2z"},
        {kNlpTermStepTooSmall, kNlpMsgLevelIncompleteWarning, "%2z"},
        {kNlpTermNoProgress, kNlpMsgLevelIncomplete, "%1z"},
        {kNlpTermNoDecrease, kNlpMsgLevelIncomplete, "%1z"},
        {kNlpTermStartValues, kNlpMsgLevelIncomplete, "%1z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        t.p.iteration = 5;
        nlp_termination_tables(&t.p, c.code, 0);
        int found = 0;
        for (const HmIssued &m : hm_issued()) {
            if (m.catalogue != kNlpMsgs || (m.number != kNlpMsgLevelIncomplete && m.number != kNlpMsgLevelIncompleteWarning))
                continue;
            ++found;
            EXPECT_EQ(m.number, c.number);
            EXPECT_EQ(m.text.substr(0, 3), c.severity);
            EXPECT_NE(m.text.find("the QUANEW optimization cannot"), std::string::npos) << m.text;
        }
        EXPECT_EQ(found, 1);
    }
}

// A run whose job asks for no printed output at all (a search nested inside another
// run's objective) leaves the log alone however it ends; the same ending without the
// flag is logged, at print level 0 too.
TEST_F(TablesTest, NoPrintJobLeavesTheLogAlone) {
    auto said = [] {
        int k = 0;
        for (const HmIssued &m : hm_issued()) k += m.catalogue == kNlpMsgs;
        return k;
    };
    for (int code : {6, 103, 10, -8, -5, 0}) {
        for (int quiet = 0; quiet < 2; ++quiet) {
            SCOPED_TRACE(testing::Message() << "code " << code << (quiet ? " without printing" : ""));
            NlpTestProblem t(2, kNlpNrridg);
            t.job.noprint = static_cast<uint8_t>(quiet);
            t.p.print_level = 0;
            t.p.iteration = 5;
            t.p.tol_exp = 2;
            t.p.max_proj_grad = 1.0;
            t.p.last_released = 1;
            const int before = said();
            nlp_termination_tables(&t.p, code, 0);
            nlp_result_notes(&t.p, code, 0.0);
            if (quiet) EXPECT_EQ(said(), before);
            else EXPECT_GE(said() - before, 3);
        }
    }
}

// The end of a run with a gradient component above 0.001 left is judged by the decrease
// the Hessian at the result still promises, g'H^-1g / 2, against 1e-8 of |f| (or the
// objective's precision), whatever GCONV and the technique's own measure say: the note
// (immaterial), or the warnings on the gradient and on the decrease, in -2 log likelihood.
TEST_F(TablesTest, ResultJudgedByTheHessianAtIt) {
    struct Case {
        const char *name;
        int code;
        double q;           // g'H^-1g handed over by the caller
        std::function<void(NlpProblem &)> setup;
        int message;        // the gradient's note or warning; 0: neither
        bool short_of_optimum;
    };
    const Case cases[] = {
        {"FCONV at the optimum with a tight GCONV", 5, 1e-6, [](NlpProblem &p) { p.gconv = 1e-12; }, kNlpMsgProjGradLargeNote,
         false},
        {"GCONV met by the technique's own curvature short of the optimum", 6, 1e-3,
         [](NlpProblem &p) { p.dir_measure = 1e-9; }, kNlpMsgProjGradLarge, true},
        {"GCONV= loose does not excuse it", 6, 1e-3, [](NlpProblem &p) { p.gconv = 1e-2; }, kNlpMsgProjGradLarge, true},
        {"Hessian not positive definite", 6, kNumBig, [](NlpProblem &) {}, kNlpMsgProjGradLarge, false},
        // With FDIGITS=4 the objective is known to 0.1 at f = 1000: a promised 0.05 is noise.
        {"within the objective's precision", 6, 0.1, [](NlpProblem &p) { p.fdigits = 4; }, kNlpMsgProjGradLargeNote,
         false},
        {"FSIZE sets the scale near f = 0", 6, 1e-3, [](NlpProblem &p) { p.f = 0.0; p.fsize = 1e6; },
         kNlpMsgProjGradLargeNote, false},
        // Variances on the data's scale: a gradient far below 0.001 with a Newton step that
        // still gains 0.5 is judged, without the note on the gradient.
        {"small gradient short of the optimum", 6, 1.0, [](NlpProblem &p) { p.max_proj_grad = 1e-4; }, 0, true},
        {"small gradient at the optimum", 6, 1e-6, [](NlpProblem &p) { p.max_proj_grad = 1e-4; }, 0, false},
        {"no optimization asked for", 0, 1.0, [](NlpProblem &p) { p.technique = kNlpNone; }, 0, false},
        {"failed run", -5, 1.0, [](NlpProblem &) {}, 0, false},
        {"linear constraints keep the technique's measure", 6, 1.0,
         [](NlpProblem &p) { p.has_linear = 1; p.dir_measure = 1e-6; }, kNlpMsgProjGradLargeNote, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        t.p.f = 1000.0;
        t.p.gconv = 1e-8;
        t.p.max_proj_grad = 0.01;
        t.p.dir_measure = 1.0;   // far outside GCONV on the technique's own scale
        c.setup(t.p);
        nlp_result_notes(&t.p, c.code, c.q);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgProjGradLargeNote), c.message == kNlpMsgProjGradLargeNote);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgProjGradLarge), c.message == kNlpMsgProjGradLarge);
        // Nothing is evaluated here: the shortfall is the local model's estimate, no bound.
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgEndModelShortOfOptimum), c.short_of_optimum);
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgEndShortOfOptimum));
        EXPECT_EQ(t.p.func_calls, 0);
    }
}

// An objective out of inner searches carries their noise: the decrease a Hessian promises
// within the noise measured at the result is immaterial, one beyond it is not, and an
// objective without the flag is held to 1e-8 of |f| whatever its noise. The noise here is
// a hashed pattern within +-1e-3 over the points the measurement visits (f = 1000). Several
// levels whose objective is exact no longer loosen the bound (the last case).
TEST_F(TablesTest, NoiseOfInnerSearchesIsMeasuredAtTheResult) {
    struct Case {
        double noisy, q;
        bool short_of_optimum;
    } cases[] = {{1.0, 4e-4, false}, {1.0, 1.0, true}, {0.0, 4e-4, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "noisy " << c.noisy << " q " << c.q);
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        t.custom = [](NlpProblem &p, int what) {
            const double k = std::round((p.x[0] - 1.0) / 1e-6 - (p.x[1] - 2.0) / 2e-6);
            const double h = std::sin(12.9898 * k + 78.233) * 43758.5453;
            p.f = 1000.0 + 1e-3 * (2.0 * (h - std::floor(h)) - 1.0);
            if (what >= 2) p.gradient[0] = p.gradient[1] = 1e-4;
        };
        t.x[0] = 1.0;
        t.x[1] = 2.0;
        t.custom(t.p, 2);
        t.p.max_proj_grad = 0.01;
        t.p.noisy_objective = c.noisy;
        t.p.func_calls = 3;
        nlp_result_notes(&t.p, kNlpTermGconv, c.q);
        // No Hessian to step along: a shortfall is the local model's estimate.
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgEndModelShortOfOptimum), c.short_of_optimum);
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgEndShortOfOptimum));
        EXPECT_EQ(t.p.func_calls, 3);
        EXPECT_EQ(t.x[0], 1.0);
        EXPECT_EQ(t.x[1], 2.0);
    }
}

// Without a Hessian from the caller the judgement evaluates one at the result: on
// f = 1000 + x0^2 / 2e4 + x1^2 / 2 at (1, 0.01) the gradient is (1e-4, 0.01) and
// g'H^-1g = 1e-4 + 1e-4 (a material 1e-4 against 1e-5). With x1's lower bound at 0.01
// that component is held (the gradient points outwards): g'H^-1g = 1e-4, still material;
// with x0 = 0.1 as well it is 1e-6, not. The run's counts and point stay as they were.
TEST_F(TablesTest, ResultHessianEvaluatedWhenNoneWasHandedOver) {
    struct Case {
        double x0;
        bool bound;
        int message;
    } cases[] = {{1.0, false, kNlpMsgProjGradLarge}, {1.0, true, kNlpMsgProjGradLarge}, {0.1, true, kNlpMsgProjGradLargeNote},
                 {0.1, false, kNlpMsgProjGradLarge}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "x0 " << c.x0 << (c.bound ? " x1 at its bound" : ""));
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        t.custom = [](NlpProblem &p, int what) {
            p.f = 1000.0 + p.x[0] * p.x[0] / 2e4 + p.x[1] * p.x[1] / 2;
            if (what >= 2) p.gradient[0] = p.x[0] / 1e4, p.gradient[1] = p.x[1];
            if (what == 3) p.hessian[0] = 1e-4, p.hessian[1] = 0.0, p.hessian[2] = 1.0;
        };
        t.x[0] = c.x0;
        t.x[1] = 0.01;
        if (c.bound) {
            t.p.has_bounds = 1;
            t.lower[1] = 0.01;
        }
        t.custom(t.p, 2);
        t.p.max_proj_grad = 0.01;
        t.p.func_calls = 7;
        nlp_result_notes(&t.p, kNlpTermGconv, num_missing);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgProjGradLargeNote), c.message == kNlpMsgProjGradLargeNote);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgProjGradLarge), c.message == kNlpMsgProjGradLarge);
        EXPECT_EQ(t.p.func_calls, 7);
        EXPECT_EQ(t.x[0], c.x0);
        EXPECT_EQ(t.p.gradient[1], 0.01);
    }
}

// Where the gradient is not small the judgement also looks at the values along the Newton
// step, since the local model's verdict is only a guess there: f = 1000 + (x0^2 + x1^2) / 2
// at (0.01, 0.01) with a handed-over Hessian of 12 I promises 8.3e-6 against 1e-5, while
// the values fall by 1.6e-5 at the step and 8.9e-5 at eight times it. It does not look
// where the run's Newton check at the point already found the step's fall below its own
// bound, and it does not evaluate beyond a bound the step would cross (x0 >= 0.0096: the
// step stops there, where the fall, 1.19e-5, is still material, and cannot be doubled).
TEST_F(TablesTest, TheValuesAlongTheNewtonStepWhereTheCheckDidNotLook) {
    struct Case {
        const char *name;
        bool checked, bound;
        bool looks, short_of_optimum;
    } cases[] = {{"not checked", false, false, true, true},
                 {"the check found the step immaterial here", true, false, false, false},
                 {"a bound the step crosses", false, true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        int evaluations = 0;
        bool outside = false;
        t.custom = [&](NlpProblem &p, int what) {
            ++evaluations;
            outside = outside || (c.bound && p.x[0] < 0.0096);
            p.f = 1000.0 + (p.x[0] * p.x[0] + p.x[1] * p.x[1]) / 2;
            if (what >= 2) p.gradient[0] = p.x[0], p.gradient[1] = p.x[1];
        };
        t.x[0] = t.x[1] = 0.01;
        if (c.bound) {
            t.p.has_bounds = 1;
            t.lower[0] = 0.0096;
        }
        t.custom(t.p, 2);
        evaluations = 0;
        t.p.fdigits = 15;
        t.p.max_proj_grad = 0.01;
        t.p.func_calls = 5;
        t.p.newton_stay_point = c.checked ? nlp_point_key(&t.p) : 0;
        const double H[3] = {12.0, 0.0, 12.0};
        nlp_result_notes(&t.p, kNlpTermGconv, 2e-4 / 12.0, H);
        EXPECT_EQ(evaluations > 0, c.looks);
        EXPECT_FALSE(outside);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgEndShortOfOptimum), c.short_of_optimum);
        EXPECT_EQ(t.p.func_calls, 5);
        EXPECT_EQ(t.x[0], 0.01);
        EXPECT_EQ(t.p.f, 1000.0001);
    }
}

// A variance that a run let collapse to a sliver of what the data hold, with no Hessian to
// be had at the result: f = 1000 + 10 ((x0 - 1e6) / 1e6)^2 + (x1 - 2)^2 / 2, defined for
// x0 > 0 only, at x0 = 1 has a gradient of -2e-5 there, far below the note's 0.001 and
// tinier still times x0 itself. Taken over the size the data give x0 (1e6), it is not: the
// search along it finds the fall, and the note quotes one it evaluated, never more than
// the true distance to the optimum (2 x 9.99998 in -2 log likelihood). Without the data's
// size, or at the optimum, nothing is said. The point, value, gradient and counts stay.
TEST_F(TablesTest, AVarianceCollapsedBelowTheDataIsSearchedOnTheDataScale) {
    constexpr double kGap = 2.0 * 10.0 * (1.0 - 1e-6) * (1.0 - 1e-6);
    struct Case {
        const char *name;
        double x0, scale;
        bool short_of_optimum;
    } cases[] = {{"collapsed, the data's size known", 1.0, 1e6, true},
                 {"collapsed, no size from the data", 1.0, 0.0, false},
                 {"at the optimum", 1e6, 1e6, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hm_issued_clear();
        NlpTestProblem t(2, kNlpQuanew);
        t.custom = [](NlpProblem &p, int what) {
            const double u = (p.x[0] - 1e6) / 1e6;
            p.f = 1000.0 + 10.0 * u * u + 0.5 * (p.x[1] - 2.0) * (p.x[1] - 2.0);
            if (what >= 2) p.gradient[0] = 20.0 * u / 1e6, p.gradient[1] = p.x[1] - 2.0;
        };
        t.fail_objective = [](const NlpProblem &p) { return !(p.x[0] > 0.0); };
        std::vector<double> scale = {c.scale, 0.0};
        t.p.data_scale = scale.data();
        t.x[0] = c.x0;
        t.x[1] = 2.0;
        t.custom(t.p, 2);
        const double f0 = t.p.f, g0 = t.p.gradient[0];
        t.p.max_proj_grad = std::fabs(g0);
        t.p.func_calls = 4;
        nlp_result_notes(&t.p, kNlpTermGconv, kNumBig);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgEndShortWithoutHessian), c.short_of_optimum);
        EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgProjGradLarge));
        if (c.short_of_optimum) {
            const std::string line = log_line("falls by at least ");
            const double quoted = std::atof(line.c_str() + line.find("at least ") + 9);
            // The note prints six digits.
            EXPECT_LE(quoted, kGap * (1.0 + 5e-6));
            EXPECT_GE(quoted, 0.99 * kGap);
        }
        EXPECT_EQ(t.p.func_calls, 4);
        EXPECT_EQ(t.x[0], c.x0);
        EXPECT_EQ(t.p.f, f0);
        EXPECT_EQ(t.p.gradient[0], g0);
    }
}

// A parameter the feasibility tolerance holds on its bound while it sits off it (a
// variance of 2e-9 beside its bound at 0, inside LCEPS): where no Hessian was kept at the
// result (the run ended where its check could not be made), its value on the bound says
// whether putting it there would cost more than is immaterial. Where it would not, the
// bound still holds it only where the optimum lies beyond it, as the Newton step by the
// Hessian (evaluated for the purpose) says: with the minimum at 2e-9 itself, or between it
// and the bound, it is an estimate; with the minimum below 0, or no Hessian to tell, held.
// Freed, it stays an estimate; held, the estimates put it on the bound. The point, its
// value and gradient and the call counts are as they were.
TEST_F(TablesTest, AParameterHeldOffItsBoundIsFreedByItsValueOnIt) {
    struct Case {
        double curvature, minimum;
        bool hessian, freed;
    } cases[] = {{1e19, 2e-9, false, true}, {1.0, 2e-9, false, false}, {1.0, 2e-9, true, true},
                 {1.0, 1e-9, true, true},   {1.0, -1e-9, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "curvature " << c.curvature << ", minimum " << c.minimum
                                        << (c.hessian ? ", Hessian" : ""));
        NlpTestProblem t(2, kNlpNrridg);
        const double k = c.curvature, m = c.minimum;
        const bool hessian = c.hessian;
        t.custom = [k, m, hessian](NlpProblem &p, int what) {
            const double d = p.x[1] - m;
            p.f = 1000.0 + (p.x[0] - 1.0) * (p.x[0] - 1.0) / 2 + k * d * d / 2;
            if (what == 2) p.gradient[0] = p.x[0] - 1.0, p.gradient[1] = k * d;
            if (what == 3 && hessian) p.hessian[0] = 1.0, p.hessian[1] = 0.0, p.hessian[2] = k;
        };
        t.x[0] = 1.0;
        t.x[1] = 2e-9;
        t.p.has_bounds = 1;
        t.lower[1] = 0.0;
        t.status[1] = kNlpBoundLower;
        t.p.n_active_bounds = 1;
        t.custom(t.p, 2);
        const double f0 = t.p.f, g0 = t.p.gradient[1];
        t.p.fdigits = 15;
        t.p.func_calls = 9;
        nlp_result_bounds_held(&t.p);
        EXPECT_EQ(t.status[1], c.freed ? kNlpBoundFree : kNlpBoundLower);
        EXPECT_EQ(t.p.n_active_bounds, c.freed ? 0 : 1);
        EXPECT_EQ(t.x[1], 2e-9);
        EXPECT_EQ(t.p.f, f0);
        EXPECT_EQ(t.p.gradient[1], g0);
        EXPECT_EQ(t.p.func_calls, 9);
    }
}

TEST_F(TablesTest, NoTechniqueAndInfeasibleStart) {
    NlpTestProblem none(2, kNlpNone);
    none.p.output = manager;
    none.p.print_level = 2;
    nlp_termination_tables(&none.p, 0, 0);
    EXPECT_TRUE(tables("IterStop").empty());
    auto conv = tables("ConvergenceStatus");
    ASSERT_EQ(conv.size(), 1u);
    EXPECT_EQ(conv[0]->rows[0][1].text, text(59).substr(text(59).find('N')));
    EXPECT_TRUE(log_has("No optimization was carried out"));

    // The infeasible start stops after the tolerance notes: no 136 or 138.
    NlpTestProblem inf(2, kNlpNrridg);
    inf.p.print_level = 0;
    inf.p.max_proj_grad = 1.0;
    inf.p.last_released = 1;
    inf.p.tol_exp = 2;
    nlp_termination_tables(&inf.p, -10, 1);
    EXPECT_TRUE(log_has("relaxed to a tolerance of 1e-06"));
    EXPECT_FALSE(log_has("projected gradient is still larger"));
    EXPECT_FALSE(log_has("was released"));
}

TEST_F(TablesTest, IterationMessageLevelFromTheHostOption) {
    host_option_set("4163", "nlpitermsg=3");
    NlpTestProblem t(nlp_test_function("rosenbrock"), kNlpNrridg);
    t.p.max_iter = 0;
    ASSERT_EQ(nlp_run(&t.p, 1, 0, 0, 0), 0);
    EXPECT_EQ(nlp_run(&t.p, 2, 0, 0, 0), -8);
    EXPECT_EQ(t.p.iter_msg_level, 3);
    EXPECT_TRUE(log_has("Level 3:"));
    host_option_clear("4163");
    NlpTestProblem u(nlp_test_function("rosenbrock"), kNlpNrridg);
    nlp_run(&u.p, 1, 0, 0, 0);
    EXPECT_EQ(u.p.iter_msg_level, 1);
}

}  // namespace
