// The iteration hook's termination tests as a table of cases: every criterion, the
// failure events, MINITER, the limits against an injected clock, the successive-
// iteration runs and the post-convergence checks (the diagnostics' own, on a bowl).
#include <cmath>
#include <functional>

#include "tests/support/harness.h"

namespace {

// The tests run no technique: they write a problem's state by hand, call nlp_iteration_hook on it
// and compare the returned code and the fields it changed. The fixture adds nothing of its own.
// Its tests set the injected clock first, so that time limits depend on the case and not on how
// fast the machine is.
class HookTest : public NlpHostTest {};

// The objective the post-convergence checks evaluate: 1 + |x - c|^2, with the gradient
// and Hessian the descent check asks for. c = (1, 1), the point of base_state, leaves
// nothing to find; the evaluation fails at (1, 1) when fail_at_point is set.
struct Bowl {
    double c0 = 1.0, c1 = 1.0;
    bool fail_at_point = false;
    void install(NlpTestProblem &t) const {
        // The closure takes its own copy of the bowl, so it stays valid when the object install
        // was called on is gone.
        Bowl b = *this;
        t.custom = [b](NlpProblem &p, int what) {
            const double d0 = p.x[0] - b.c0, d1 = p.x[1] - b.c1;
            // The exact comparison is intended: base_state stores 1.0 in both coordinates, so only
            // the unmoved point fails and a point a check has moved to can be evaluated. The flag
            // is written on every evaluation, so a failure does not stick.
            p.eval_failed = b.fail_at_point && p.x[0] == 1.0 && p.x[1] == 1.0 ? 1.0 : 0.0;
            p.f = 1.0 + d0 * d0 + d1 * d1;
            // The requests build on each other: the value is set every time, the gradient from 2
            // on, the Hessian only for 3.
            if (what >= 2) {
                p.gradient[0] = 2.0 * d0;
                p.gradient[1] = 2.0 * d1;
            }
            if (what == 3) {
                // One triangle of the symmetric 2 by 2 matrix: diagonal 2 and 2, off-diagonal 0,
                // hence positive definite everywhere.
                p.hessian[0] = 2.0;
                p.hessian[1] = 0.0;
                p.hessian[2] = 2.0;
            }
        };
    }
};
// A bowl whose centre lies 0.05 away along x1: the checks' moves of 0.01 find a lower value.
Bowl lower_nearby() { return Bowl{1.05, 1.0, false}; }

// An ordinary iteration: the objective fell from 2 to 1, the point moved by (1, 1),
// every measure is 1 and no criterion holds with the defaults.
void base_state(NlpProblem &p) {
    // The limit cases set max_iter to 5 and max_func to 10, exactly these counts, so reaching a
    // limit is enough for -8. The MINITER cases use 10, which iteration 5 has not reached.
    p.iteration = 5;
    p.func_calls = 10;
    // The decrease is 1, or 0.5 relative to the earlier value. The cases' absfconv of 1.5 and
    // fconv of 0.6 lie just above these, so changing either value here shifts their results.
    p.prev_f = 2.0;
    p.f = 1.0;
    // The step from (0, 0) has length sqrt(2), about 1.414, which the ABSXCONV case's 1.5 just
    // covers.
    p.x[0] = p.x[1] = 1.0;
    p.x0[0] = p.x0[1] = 0.0;
    // The ABSGCONV case lowers this to 1e-6 and leaves the tolerance at its default, while 1 must
    // not meet that default.
    p.max_proj_grad = 1.0;
    p.dir_measure = 1.0;
    p.scaled_grad_measure = 1.0;
    p.lm_gconv_measure = 1.0;
    p.elapsed = 0.0;
}

// Nonlinear constraints with the given largest violation; the Lagrangian gradient as
// large as the other measures.
void nonlinear(NlpProblem &p, double violation) {
    p.has_nonlinear = 1;
    // The nonlinear ABSGCONV cases lower only this value and leave max_proj_grad at 1, so a result
    // of 3 shows that the Lagrangian gradient is the one tested.
    p.max_lag_grad = 1.0;
    p.max_violation = violation;
}

struct HookCase {
    const char *name;
    // In the table 1 is an ordinary iteration, 10 the start, 0 a test of the limits only, and a
    // negative value a failure the technique reports.
    int event;
    // Runs after base_state, so a case states only what differs from the ordinary iteration.
    std::function<void(NlpProblem &)> setup;
    // 0 goes on, 1 to 10 name the criterion met, negative codes are limits or failures, and 100
    // means a check found a better point. A failure during an unfinished run of a criterion gives
    // 100 plus its code: -5 with FCONV at 1 of 2 gives 105.
    int expected;
    // A case that leaves this out gets the bowl centred on the current point, where the checks
    // have nothing lower to find.
    Bowl objective = Bowl{};
};

TEST_F(HookTest, TerminationCodes) {
    set_clock(0.0);
    const std::vector<HookCase> cases = {
        {"nothing holds", 1, [](NlpProblem &) {}, 0},
        {"ABSCONV", 1, [](NlpProblem &p) { p.absconv = 1.5; }, 1},
        {"ABSCONV maximising", 1, [](NlpProblem &p) { p.maximize = 1; p.f = -150; p.prev_f = -140; p.absconv = 100; }, 1},
        {"ABSFCONV", 1, [](NlpProblem &p) { p.absfconv = 1.5; }, 2},
        {"ABSGCONV", 1, [](NlpProblem &p) { p.max_proj_grad = 1e-6; }, 3},
        {"ABSXCONV", 1, [](NlpProblem &p) { p.absxconv = 1.5; }, 4},
        {"FCONV", 1, [](NlpProblem &p) { p.fconv = 0.6; }, 5},
        {"GCONV", 1, [](NlpProblem &p) { p.gconv = 0.6; }, 6},
        {"XCONV", 1, [](NlpProblem &p) { p.xconv = 1.0; }, 7},
        {"XCONV tested after FCONV", 1, [](NlpProblem &p) { p.xconv = 1.0; p.fconv = 0.6; }, 7},
        {"FCONV2 of least squares", 1, [](NlpProblem &p) { p.least_squares = 1; p.fconv2 = 0.5; }, 8},
        {"GCONV2 of least squares", 1, [](NlpProblem &p) { p.least_squares = 1; p.gconv2 = 1.0; }, 9},
        {"all parameters active", 1, [](NlpProblem &p) { p.n_active_bounds = 2; }, 10},
        {"all active does not end the start", 10, [](NlpProblem &p) { p.n_active_bounds = 2; }, 0},
        {"failure with all parameters active stays a failure", -5, [](NlpProblem &p) { p.n_active_bounds = 2; }, -5},
        {"failed evaluation with all parameters active", 1,
         [](NlpProblem &p) { p.n_active_bounds = 2; p.eval_failed = 1; }, -3},
        {"objective rose", 1, [](NlpProblem &p) { p.prev_f = 1.0; p.f = 1.5; }, -5},
        {"rise within ABSFCONV (FCONV holds for any rise)", 1, [](NlpProblem &p) { p.prev_f = 1.0; p.f = 1.5; p.absfconv = 1.0; }, 5},
        {"failed evaluation", 1, [](NlpProblem &p) { p.eval_failed = 1; }, -3},
        {"NaN marks a failed evaluation", 1, [](NlpProblem &p) { p.eval_failed = std::nan(""); }, -3},
        {"failed evaluation at the start", 10, [](NlpProblem &p) { p.eval_failed = 1; }, -3},
        {"technique failure -4", -4, [](NlpProblem &) {}, -4},
        {"technique failure -6", -6, [](NlpProblem &) {}, -6},
        {"-5 during an FCONV run of 2", -5, [](NlpProblem &p) { p.crit_runs[4] = 2; p.crit_runs[14] = 1; }, 105},
        {"-8 during an ABSGCONV run of 3", -8, [](NlpProblem &p) { p.crit_runs[2] = 3; p.crit_runs[12] = 2; }, 103},
        {"-4 ignores runs", -4, [](NlpProblem &p) { p.crit_runs[4] = 2; p.crit_runs[14] = 1; }, -4},
        {"MINITER suppresses FCONV", 1, [](NlpProblem &p) { p.min_iter = 10; p.fconv = 0.6; }, 0},
        {"MINITER does not suppress ABSCONV", 1, [](NlpProblem &p) { p.min_iter = 10; p.absconv = 1.5; }, 1},
        {"MINITER does not suppress a rise", 1, [](NlpProblem &p) { p.min_iter = 10; p.f = 3.0; }, -5},
        {"MAXITER", 1, [](NlpProblem &p) { p.max_iter = 5; }, -8},
        {"MAXFUNC", 1, [](NlpProblem &p) { p.max_func = 10; }, -8},
        {"MAXTIME", 1, [](NlpProblem &p) { p.max_time = 50; set_clock(50.5); }, -9},
        {"MAXTIME not yet", 1, [](NlpProblem &p) { p.max_time = 50; set_clock(50.0); }, 0},
        {"limits only", 0, [](NlpProblem &p) { p.fconv = 0.6; }, 0},
        {"limits only at MAXITER", 0, [](NlpProblem &p) { p.max_iter = 5; }, -8},
        {"start: ABSGCONV", 10, [](NlpProblem &p) { p.max_proj_grad = 1e-6; }, 3},
        {"start: FCONV cannot hold", 10, [](NlpProblem &p) { p.fconv = 0.6; p.xconv = 10; }, 0},
        {"start: ABSCONV", 10, [](NlpProblem &p) { p.absconv = 1.5; }, 1},
        {"released constraint with a decrease goes on", 1,
         [](NlpProblem &p) { p.ws_changes = -1; p.fconv = 0.6; }, 0},
        {"OPTCHECK finds a better point", 1,
         [](NlpProblem &p) { p.optcheck_radius = 0.1; p.fconv = 0.6; }, 100, lower_nearby()},
        {"OPTCHECK without a better point (the descent check finds a positive definite Hessian)", 1,
         [](NlpProblem &p) { p.optcheck_radius = 0.1; p.fconv = 0.6; }, 5},
        {"OPTCHECK restart meets MAXITER", 1,
         [](NlpProblem &p) { p.optcheck_radius = 0.1; p.fconv = 0.6; p.max_iter = 5; }, -8, lower_nearby()},
        {"failed evaluation rescued by a check", 1, [](NlpProblem &p) { p.eval_failed = 1; }, 100,
         Bowl{1.0, 1.0, true}},
        // With nonlinear constraints (violation 0 unless set; LCEPS 1e-8) every criterion
        // asks for a point within the feasibility tolerance.
        {"nonlinear: GCONV", 1, [](NlpProblem &p) { nonlinear(p, 0.0); p.gconv = 1.5; }, 6},
        {"nonlinear: GCONV at an infeasible point", 1, [](NlpProblem &p) { nonlinear(p, 1e-2); p.gconv = 1.5; }, 0},
        {"nonlinear: FCONV2", 1, [](NlpProblem &p) { nonlinear(p, 0.0); p.fconv2 = 1.5; }, 8},
        {"nonlinear: FCONV2 at an infeasible point", 1, [](NlpProblem &p) { nonlinear(p, 2e-8); p.fconv2 = 1.5; }, 0},
        {"nonlinear: FCONV2 within the raised tolerance", 1,
         [](NlpProblem &p) { nonlinear(p, 2e-8); p.tol_exp = 1; p.fconv2 = 1.5; }, 8},
        {"nonlinear: ABSGCONV", 1, [](NlpProblem &p) { nonlinear(p, 0.0); p.max_lag_grad = 1e-6; }, 3},
        {"nonlinear: ABSGCONV at an infeasible point", 1,
         [](NlpProblem &p) { nonlinear(p, 1e-2); p.max_lag_grad = 1e-6; }, 0},
        {"nonlinear: ABSCONV", 1, [](NlpProblem &p) { nonlinear(p, 0.0); p.absconv = 1.5; }, 1},
        {"nonlinear: ABSCONV at an infeasible point", 1, [](NlpProblem &p) { nonlinear(p, 1e-2); p.absconv = 1.5; }, 0},
        {"nonlinear: infeasible at MAXITER", 1,
         [](NlpProblem &p) { nonlinear(p, 1e-2); p.fconv2 = 1.5; p.max_iter = 5; }, -8},
    };
    for (const HookCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new problem for each case keeps run counters and working-set changes from reaching the
        // next one.
        NlpTestProblem t(2, kNlpNrridg);
        c.objective.install(t);
        base_state(t.p);
        // This must come before setup, because the MAXTIME cases move the clock themselves: 50.5
        // exceeds a limit of 50 and ends the run, while exactly 50.0 does not.
        set_clock(0.0);
        c.setup(t.p);
        int code = nlp_iteration_hook(&t.p, c.event);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(t.p.last_code, c.expected);
    }
}

TEST_F(HookTest, SuccessiveIterationRunRestartsAfterAFailingCall) {
    set_clock(0.0);
    NlpTestProblem t(2, kNlpNrridg);
    base_state(t.p);
    t.p.crit_runs[4] = 3;           // FCONV [3]
    std::vector<int> got;
    // The count of successive successes goes 1, 2, 0, 1, 2, 3: the 0.0 in third place fails and
    // wipes out the first two, so code 5 comes only on the sixth call.
    for (double fconv : {0.6, 0.6, 0.0, 0.6, 0.6, 0.6}) {
        t.p.fconv = fconv;
        got.push_back(nlp_iteration_hook(&t.p, 1));
    }
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 0, 5}));
    // A criterion's count is kept ten entries after its required length: FCONV, code 5, uses
    // entries 4 and 14.
    EXPECT_EQ(t.p.crit_runs[14], 3);
}

TEST_F(HookTest, StepWarningAndCentralSwitch) {
    set_clock(0.0);
    NlpTestProblem t(2, kNlpNrridg);
    base_state(t.p);
    t.p.step = 1e21;
    t.p.fd_code = 1011;
    t.p.absgconv = 0.5;             // 100 * 0.5 >= gmax 1: close to a solution
    // The criterion itself does not hold, since the gradient measure 1 is above 0.5, so the call
    // changes the difference code without ending the run.
    EXPECT_EQ(nlp_iteration_hook(&t.p, 1), 0);
    // Each digit 1 becomes 2 and the 0 in the hundreds place stays 0.
    EXPECT_EQ(t.p.fd_code, 2022);
    EXPECT_TRUE(log_has("minimized"));
    t.p.fd_code = 3002;             // thousands 3 becomes 4; central stays central
    nlp_iteration_hook(&t.p, 1);
    EXPECT_EQ(t.p.fd_code, 4002);
}

TEST_F(HookTest, UserHookIsCalledFirstAndLastReleasedIsCleared) {
    set_clock(0.0);
    NlpTestProblem t(2, kNlpNrridg);
    base_state(t.p);
    t.p.last_released = 2;
    static int seen_event;
    // The variable is static so that the lambda can reach it without a capture. It is reset here
    // because a static keeps its value if the test is repeated in one process.
    seen_event = 0;
    t.p.user_hook = [](NlpProblem *, int event) {
        seen_event = event;
        return 7;
    };
    // The 7 returned by the user hook is not taken as a termination code, although 7 is also the
    // code of XCONV.
    EXPECT_EQ(nlp_iteration_hook(&t.p, 1), 0);
    EXPECT_EQ(seen_event, 1);
    EXPECT_EQ(t.p.last_released, 0);
}

}  // namespace
