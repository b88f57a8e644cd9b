// The constrained simplex on Hock-Schittkowski problems with nonlinear constraints from
// their published starts against the published optima; its constraint functions and
// best-vertex choice; the linear-programming step against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/simplex_internal.h"
#include "tests/support/harness.h"

namespace {

// A problem with nonlinear constraints c(x) >= 0 (equalities first).
struct NlcCase {
    std::string name;
    int n, n_nlc, n_nlc_eq;
    double (*f)(const double *x);
    void (*c)(const double *x, double *out);
    std::vector<double> start, x_star;
    double f_star;
};

const NlcCase *g_case = nullptr;

// Hock and Schittkowski (1981), problems 6, 7 and 43.
const std::vector<NlcCase> &nlc_cases() {
    static const std::vector<NlcCase> all = {
        {"HS6", 2, 1, 1, [](const double *x) { return (1 - x[0]) * (1 - x[0]); },
         [](const double *x, double *o) { o[0] = 10 * (x[1] - x[0] * x[0]); }, {-1.2, 1}, {1, 1}, 0.0},
        {"HS7", 2, 1, 1, [](const double *x) { return std::log(1 + x[0] * x[0]) - x[1]; },
         [](const double *x, double *o) { o[0] = (1 + x[0] * x[0]) * (1 + x[0] * x[0]) + x[1] * x[1] - 4; },
         {2, 2}, {0, std::sqrt(3.0)}, -std::sqrt(3.0)},
        {"HS43", 4, 3, 0,
         [](const double *x) {
             return x[0] * x[0] + x[1] * x[1] + 2 * x[2] * x[2] + x[3] * x[3] - 5 * x[0] - 5 * x[1] - 21 * x[2] +
                    7 * x[3];
         },
         [](const double *x, double *o) {
             o[0] = 8 - x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - x[3] * x[3] - x[0] + x[1] - x[2] + x[3];
             o[1] = 10 - x[0] * x[0] - 2 * x[1] * x[1] - x[2] * x[2] - 2 * x[3] * x[3] + x[0] + x[3];
             o[2] = 5 - 2 * x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - 2 * x[0] + x[1] + x[3];
         },
         {0, 0, 0, 0}, {0, 1, 2, -1}, -44.0},
    };
    return all;
}

int case_constraints(NlpProblem *p) {
    g_case->c(p->x, p->nlc_values);
    return 0;
}

// A test record set up for the constrained simplex with the technique's option defaults
// (INSTEP 0.5, ABSXCONV 1e-4).
struct NlcRecord {
    NlpTestProblem t;
    std::vector<double> values, table, work;
    std::vector<int> order;
    explicit NlcRecord(const NlcCase &c) : t(c.n, kNlpNmsimp) {
        g_case = &c;
        t.set_start(c.start);
        t.custom = [](NlpProblem &p, int) { p.f = g_case->f(p.x); };
        NlpProblem &p = t.p;
        p.has_nonlinear = 1;
        p.n_nlc = c.n_nlc;
        p.n_nlc_eq = c.n_nlc_eq;
        p.nlc_fn = &case_constraints;
        p.instep = 0.5;
        p.absxconv = 1e-4;
        p.xconv = 1e-8;
        p.absgconv = p.gconv = p.gconv2 = 0;
        p.fconv2 = 1e-6;
        p.max_iter = 1000;
        p.max_func = 10000;
        size(constrained_simplex_function_count(&p));
    }
    void size(int m) {
        NlpProblem &p = t.p;
        const size_t n = static_cast<size_t>(p.n), um = static_cast<size_t>(m);
        p.n_con = m;
        values.assign(um + 2, 0.0);
        table.assign((um + 2) * (n + 1), 0.0);
        work.assign(nlp_nmsimp_nlc_work(n, um), 0.0);
        order.assign(um + 1, 0);
        p.nlc_values = values.data();
        p.nlc_jacobian = table.data();
        p.tech_work = work.data();
        p.working_set = order.data();
    }
};

double abs_distance(const double *x, const std::vector<double> &x_star) {
    double d = 0;
    for (size_t i = 0; i < x_star.size(); ++i) d = std::fmax(d, std::fabs(x[i] - x_star[i]));
    return d;
}

class ConstrainedSimplex : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

TEST_F(ConstrainedSimplex, HockSchittkowskiFromPublishedStarts) {
    for (const NlcCase &c : nlc_cases()) {
        for (double absxconv : {1e-4, 1e-8}) {
            SCOPED_TRACE(c.name + " ABSXCONV " + std::to_string(absxconv));
            NlcRecord r(c);
            r.t.p.absxconv = absxconv;
            r.t.p.eval_what = kNlpEvalValue;
            ASSERT_EQ(r.t.p.objective_fn(&r.t.p), 0);
            int code = nlp_nmsimp_nlc(&r.t.p);
            EXPECT_EQ(code, kNlpTermAbsxconv);
            EXPECT_LE(abs_distance(r.t.p.x, c.x_star), 100 * absxconv);
            EXPECT_NEAR(r.t.p.f, c.f_star, 100 * absxconv);
        }
    }
}

TEST_F(ConstrainedSimplex, HookEventsAndLimits) {
    const NlcCase &hs43 = nlc_cases()[2];
    {
        SCOPED_TRACE("event 10 after the first simplex; a restart asked for there goes on");
        NlcRecord r(hs43);
        r.t.record_hook();
        r.t.script[0] = kNlpTermRestart;
        int code = nlp_nmsimp_nlc(&r.t.p);
        ASSERT_GE(r.t.hook_calls.size(), 2u);
        EXPECT_EQ(r.t.hook_calls[0].event, kNlpEventStart);
        for (size_t k = 1; k < r.t.hook_calls.size(); ++k) EXPECT_EQ(r.t.hook_calls[k].event, kNlpEventIteration);
        EXPECT_EQ(code, kNlpTermAbsxconv);
        EXPECT_LE(abs_distance(r.t.p.x, hs43.x_star), 1e-2);
    }
    {
        SCOPED_TRACE("the evaluation budget holds for every evaluation");
        NlcRecord r(hs43);
        r.t.p.max_func = 12;
        int code = nlp_nmsimp_nlc(&r.t.p);
        EXPECT_EQ(code, kNlpTermMaxIter);
        EXPECT_LE(r.t.p.func_calls, 12 + 5 * 4);
    }
    {
        SCOPED_TRACE("values that are not numbers fail the point; the run goes on");
        NlcRecord r(hs43);
        r.t.custom = [](NlpProblem &p, int) { p.f = p.x[3] > 0.4 ? std::nan("") : g_case->f(p.x); };
        int code = 0;
        EXPECT_EQ(abort_code([&] { code = nlp_nmsimp_nlc(&r.t.p); }), -1);
        EXPECT_EQ(code, kNlpTermAbsxconv);
        EXPECT_LE(abs_distance(r.t.p.x, hs43.x_star), 1e-2);
    }
    {
        SCOPED_TRACE("a start that cannot be evaluated at the smallest radius");
        NlcRecord r(hs43);
        r.t.fail_objective = [](const NlpProblem &) { return true; };
        r.t.p.instep = 1e-4;
        EXPECT_EQ(nlp_nmsimp_nlc(&r.t.p), kNlpTermStartValues);
        EXPECT_EQ(r.t.p.func_calls, 1);
        EXPECT_EQ(r.t.p.x[0], 0.0);
    }
}

TEST_F(ConstrainedSimplex, ConstraintFunctionsInTheirOrder) {
    // x = (1, 1, 1): one nonlinear equality x0 - 1.3, bounds 0 <= x0 <= 5 and x1 <= 2,
    // a linear equality x0 = 1 and an inequality x0 + x1 + x2 >= 1.
    static const NlcCase c{"order", 3, 1, 1, [](const double *x) { return x[2]; },
                           [](const double *x, double *o) { o[0] = x[0] - 1.3; }, {1, 1, 1}, {}, 0.0};
    NlcRecord r(c);
    NlpProblem &p = r.t.p;
    p.has_bounds = 1;
    r.t.lower[0] = 0.0;
    r.t.upper[0] = 5.0;
    r.t.upper[1] = 2.0;
    static const double rows[2][3] = {{1, 0, 0}, {1, 1, 1}};
    static const double rhs[2] = {1, 1};
    p.has_linear = 1;
    p.n_lin = 2;
    p.n_lin_eq = 1;
    p.lin_rhs = const_cast<double *>(rhs);
    p.lincon_row_fn = [](NlpProblem *, int k, double *row) {
        for (int i = 0; i < 3; ++i) row[i] = rows[k][i];
        return 0;
    };
    r.size(constrained_simplex_function_count(&p));
    ASSERT_EQ(p.n_con, 8);
    ASSERT_EQ(constrained_simplex_evaluate(&p), 0);
    const std::vector<double> want = {-0.3, 1, 4, 1, 0, 0, 2, 0.3, 1.0};
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(r.values[k], want[k], 1e-15) << k;
    EXPECT_NEAR(r.values[9], 0.3, 1e-15);   // the violation: the equality counts with |c|
    // A set-up that counted otherwise is an internal inconsistency.
    p.n_con = 7;
    EXPECT_EQ(abort_code([&] { constrained_simplex_evaluate(&p); }), 9999);
}

TEST_F(ConstrainedSimplex, BestVertexByMerit) {
    // n = 2, no constraints: rows f and violation of the vertices 0, 1 and the pole.
    static const NlcCase c{"none", 2, 0, 0, [](const double *) { return 0.0; }, nullptr, {0, 0}, {}, 0.0};
    NlcRecord r(c);
    r.size(0);
    struct Case {
        double f[3], v[3], mu;
        int best;
    } cases[] = {
        {{1, 1, 1}, {0.5, 0.2, 0.3}, 0.0, 1},   // equal f, mu 0: the smaller violation
        {{1, 0.8, 1}, {0.6, 0.8, 0.6}, 1.0, 2},   // equal merit 1.6 with mu 1: the pole stays
        {{2, 0.5, 1}, {0, 0, 0}, 3.0, 1},
        {{0.5, 0.1, std::nan("")}, {0, 0, 0}, 0.0, 2},   // a NaN pole is never replaced
    };
    for (const Case &k : cases) {
        for (int j = 0; j < 3; ++j) {
            r.table[static_cast<size_t>(j)] = k.f[j];
            r.table[3 + static_cast<size_t>(j)] = k.v[j];
        }
        double phi = 0;
        EXPECT_EQ(constrained_simplex_best_vertex(&r.t.p, k.mu, &phi), k.best) << k.mu;
        EXPECT_EQ(r.t.p.max_proj_grad, k.mu);
        EXPECT_EQ(std::memcmp(&r.t.p.f, &k.f[k.best], sizeof(double)), 0);
    }
}

// The linear-programming step on a record with n variables and the rows given by
// variable (a[i * (m + 1) + k]).
struct LpCase {
    const char *name;
    int n, m;
    std::vector<double> a, b;
    double rho;
    int result;
    std::vector<double> d;
};

TEST_F(ConstrainedSimplex, LinearProgrammingStepClosedForms) {
    const std::vector<LpCase> cases = {
        // No constraints: along the objective row to the sphere.
        {"objective only", 3, 0, {1, 2, 2}, {}, 1.5, 1, {0.5, 1.0, 1.0}},
        // A violation that can be removed: stage 1 stops on the plane x0 = 0.3, stage 2
        // climbs along it to the sphere.
        {"violation removed", 2, 1, {1, 0, 0, 1}, {0.3}, 1.0, 1, {0.3, std::sqrt(0.91)}},
        // One that cannot: the whole step towards it.
        {"violation left", 2, 1, {1, 0, 0, 1}, {2.0}, 1.0, 1, {1.0, 0.0}},
        // Nothing to gain: no step.
        {"no objective", 2, 1, {1, 0, 0, 0}, {-1.0}, 1.0, 0, {0.0, 0.0}},
        // An inactive row blocks the climb: x1 <= 0.4 as -x1 >= -0.4.
        {"blocked", 2, 1, {0, 1, -1, 1}, {-0.4}, 1.0, 1, {std::sqrt(0.84), 0.4}},
    };
    for (const LpCase &c : cases) {
        SCOPED_TRACE(c.name);
        NlpTestProblem t(c.n, kNlpNmsimp);
        std::vector<double> b(static_cast<size_t>(c.m) + 2, 0.0), work(static_cast<size_t>(c.n * c.n + 3 * c.n + 2 * (c.m + 1)));
        std::vector<int> order(static_cast<size_t>(c.m) + 1);
        for (int k = 0; k < c.m; ++k) b[static_cast<size_t>(k)] = c.b[static_cast<size_t>(k)];
        t.p.n_con = c.m;
        t.p.nlc_values = b.data();
        t.p.working_set = order.data();
        EXPECT_EQ(constrained_simplex_lp_subproblem(&t.p, c.rho, c.a.data(), work.data()), c.result);
        for (int i = 0; i < c.n; ++i) EXPECT_NEAR(t.p.direction[i], c.d[static_cast<size_t>(i)], 1e-14) << i;
    }
}

TEST_F(ConstrainedSimplex, StepStaysInsideTheBall) {
    // A violated row with many small coefficients: stage 1 leaves d with components far
    // below 1e-6 rho, and stage 2 must count them in the room left inside the ball.
    const int n = 101, m = 1;
    std::vector<double> a(static_cast<size_t>(n) * (m + 1), 0.0);
    a[0] = 1.0;
    for (int i = 1; i < n; ++i) a[static_cast<size_t>(i) * (m + 1)] = 3e-6;
    a[1 * (m + 1) + 1] = 1.0;   // the objective climbs along x1
    NlpTestProblem t(n, kNlpNmsimp);
    std::vector<double> b = {0.3, 0, 0}, work(static_cast<size_t>(n * n + 3 * n + 2 * (m + 1)));
    std::vector<int> order(m + 1);
    t.p.n_con = m;
    t.p.nlc_values = b.data();
    t.p.working_set = order.data();
    for (double rho : {1.0, 1e-3, 10.0}) {
        constrained_simplex_lp_subproblem(&t.p, rho, a.data(), work.data());
        double ss = 0;
        for (int i = 0; i < n; ++i) ss += t.p.direction[i] * t.p.direction[i];
        EXPECT_LE(std::sqrt(ss), rho * (1 + 1e-14)) << rho;
        EXPECT_GT(std::sqrt(ss), rho * (1 - 1e-12)) << rho;
    }
}

}  // namespace

namespace {

// Through the run entry, as a caller poses it: constraint values only, no Jacobian
// callback. The preparation and the final evaluation have no derivatives of the
// constraints to take, and the technique reaches the published optima.
TEST_F(ConstrainedSimplex, RunsThroughTheRunEntryWithoutAConstraintJacobian) {
    for (const NlcCase &c : nlc_cases()) {
        SCOPED_TRACE(c.name);
        NlcRecord r(c);
        ASSERT_EQ(r.t.p.nlc_jacobian_fn, nullptr);
        ASSERT_EQ(nlp_run(&r.t.p, 1, 0, 0, 0), 0);
        EXPECT_EQ(nlp_run(&r.t.p, 2, 0, 0, 0), kNlpTermAbsxconv);
        EXPECT_LE(abs_distance(r.t.p.x, c.x_star), 100 * r.t.p.absxconv);
        EXPECT_NEAR(r.t.p.f, c.f_star, 100 * r.t.p.absxconv);
    }
}

}  // namespace
