// Nested RANDOM levels inside the likelihood: a Poisson model with school and class
// intercepts, its joint modes against a long-double Newton solve written here, its
// Laplace value against the closed form at those modes, and its integral against a
// long-double nested trapezoid integration; the joint search's failures; the ridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "tests/support/lk_fixture.h"

namespace {

typedef long double LD;

// eta = b0 + u (school, column x) + v (class, column s), y ~ Poisson(exp(eta));
// theta = (b0, s2u, s2v).
struct TwoLevel {
    LkHarness h;
    RandomLevel outer{};
    RandomLevel *both[2] = {&h.level, &outer};
    ProgramSymbol *outer_subject[1] = {nullptr};
    std::vector<double> d1_cells, d2_cells, expr_cells;
    std::vector<double *> d1_ptrs, d2_ptrs, expr_ptrs;
    std::vector<int32_t> wrt, func, wrt2;
    DerivRequest d1{}, d2{};
    bool fail_all = false;
    // With mixed derivatives: d2 by (b0, s2u, s2v, u), and d s2u / d s2u = 1.
    bool mixed = false;
    bool varying = false;   // the class variance grows with the class number: s2v (1 + s/2)
    std::vector<double> mixed_cells, dx_cells{1.0};
    std::vector<double *> mixed_ptrs, dx_ptrs;
    std::vector<int32_t> mixed_wrt, mixed_func, dx_wrt{1}, dx_func{1};
    DerivRequest dx{};
};
TwoLevel *tl = nullptr;

void unused_eval(const double *, const double *, const double *, int, double *ll, double *, double *) { *ll = 0; }
void unused_d3(const double *, const double *, const double *, int, int, double *, double *) {}
void inner_dexprs(const double *, double *out) {
    for (int k = 0; k < 6; k++) out[k] = 0.0;
    out[1 * 3 + 2] = 1.0;   // d s2v / d s2v
}
void inner_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}

int two_level_run(int, int, int, int, int, int, int, int, int *failure, int *, CompileArea *) {
    LkHarness &h = tl->h;
    *failure = tl->fail_all || h.runs == h.fail_at_run ? 1 : 0;
    h.runs++;
    const double *th = h.ctx.x;
    double eta = th[0] + tl->outer.effects[0] + h.level.effects[0], mu = std::exp(eta), y = h.y_cell;
    h.ll_cell = y * eta - mu - std::lgamma(y + 1.0);
    h.d1_cells[0] = y - mu;
    h.d2_cells[0] = -mu;
    tl->d1_cells[0] = y - mu;
    tl->d2_cells[0] = -mu;
    h.expr_cells[0] = 0.0;
    h.expr_cells[1] = tl->varying ? th[2] * (1.0 + 0.5 * h.s_cell) : th[2];
    tl->expr_cells[0] = 0.0;
    tl->expr_cells[1] = th[1];
    if (tl->mixed) {
        h.mixed_cells[0] = -mu;   // d2 ll / dv db0
        tl->mixed_cells[0] = -mu;
        tl->mixed_cells[3] = -mu;  // d2 ll / du du
    }
    return 0;
}

// The outer level gets the arrays the harness gives its own level.
void equip(TwoLevel &t) {
    LkHarness &h = t.h;
    RandomLevel &lv = t.outer;
    int n = h.ctx.n_params, q = 1, qq = 1;
    lv.n_effects = q;
    lv.n_packed = qq;
    lv.n_exprs = 2;
    lv.n_point_arrays = q + n;
    lv.n_qp = q * n;
    lv.subject_type = 1;
    t.outer_subject[0] = &h.syms[1];
    lv.subject_list.count = 1;
    lv.subject_list.entries = t.outer_subject;
    t.d1_cells.assign(1, 0.0);
    t.d2_cells.assign(1, 0.0);
    t.expr_cells.assign(2, 0.0);
    t.d1_ptrs = {&t.d1_cells[0]};
    t.d2_ptrs = {&t.d2_cells[0]};
    t.expr_ptrs = {&t.expr_cells[0], &t.expr_cells[1]};
    t.wrt = {n};
    t.func = {0};
    t.d1.results.count = 1;
    t.d1.results.value_slots = t.d1_ptrs.data();
    t.d1.wrt = t.wrt.data();
    t.d1.func = t.func.data();
    // Second derivatives are numbered among the effects alone (no mixed derivatives).
    t.wrt2 = {0};
    t.d2 = t.d1;
    t.d2.results.value_slots = t.d2_ptrs.data();
    t.d2.wrt = t.wrt2.data();
    if (t.mixed) {
        t.mixed_cells.assign(4, 0.0);
        for (int c = 0; c <= n; c++) {
            t.mixed_ptrs.push_back(&t.mixed_cells[size_t(c)]);
            t.mixed_wrt.push_back(c);
            t.mixed_func.push_back(0);
        }
        t.d2.results.count = n + 1;
        t.d2.results.value_slots = t.mixed_ptrs.data();
        t.d2.wrt = t.mixed_wrt.data();
        t.d2.func = t.mixed_func.data();
        t.dx_ptrs = {&t.dx_cells[0]};
        t.dx.results.count = 1;
        t.dx.results.value_slots = t.dx_ptrs.data();
        t.dx.wrt = t.dx_wrt.data();
        t.dx.func = t.dx_func.data();
        lv.expr_deriv_request = &t.dx;
    }
    lv.d1_request = &t.d1;
    lv.d2_request = &t.d2;
    lv.expr_values = t.expr_ptrs.data();
    lv.effects = h.block(q);
    lv.z = h.block(q);
    lv.scaled_z = h.block(q);
    lv.saved_effects = h.block(q);
    double **qqs[] = {&lv.g_copy, &lv.g_factor, &lv.g_inv_factor, &lv.g_inverse, &lv.scale_factor,
                      &lv.h_inverse, &lv.hg_inverse, &lv.effect_hessian, &lv.data_hessian};
    for (double **p : qqs) *p = h.block(qq);
    lv.zero_pivots = reinterpret_cast<uint8_t *>(h.block(q));
    lv.g_const = reinterpret_cast<int32_t *>(h.block(n));
    lv.dg = h.block(n * qq);
    lv.dg_sandwich = h.block(n * qq);
    lv.dfactor = h.block(n * qq);
    lv.dlogdet_g = h.block(n);
    lv.q_work = h.block(q + 1);
    lv.diag_work = h.block(q + 1);
    lv.qq_work = h.block(q * q);
    lv.level_work = h.block(7 * q);
    lv.inner_hessian = h.block((q + 1) * (q + 2) / 2);
    lv.inner_hessian_copy = h.block((q + 1) * (q + 2) / 2);
    lv.gradient = h.block(q + n);
    lv.mixed_block = h.block(q * n);
    lv.mixed_last = h.block(q * n);
    lv.prior_grad = h.block(q);
    lv.prev_subject = h.block(2);
    lv.expr_saved = h.block(2);
    lv.subject_position = h.block(1);
    lv.mixed_sum = h.block(q * n);
    lv.third = h.block((n + q) * qq);
    lv.third_sum = h.block((n + q) * qq);
    lv.dlogdet_scale = h.block(n);
    lv.dscale_factor = h.block(n * qq);
    lv.zero_block = reinterpret_cast<int32_t *>(h.block(n));
    lv.sg_dmode_base = h.block(n * q);
    lv.n_pair = h.block(2 * n);
}

// Schools x = 1..6 with 2 or 3 classes s and 1 to 4 counts each.
std::vector<LkRow> poisson_rows() {
    std::vector<LkRow> rows;
    uint64_t g = 99;
    auto next = [&]() {
        g = g * 6364136223846793005ull + 1442695040888963407ull;
        return double(g >> 11) * (1.0 / 9007199254740992.0);
    };
    for (int x = 1; x <= 6; x++) {
        int classes = 2 + int(next() * 2);
        for (int s = 1; s <= classes; s++) {
            int m = 1 + int(next() * 4);
            for (int k = 0; k < m; k++) rows.push_back({double(int(next() * 6)), double(x), double(s), ""});
        }
    }
    return rows;
}

void setup(TwoLevel &t, const std::vector<LkRow> &rows, const std::vector<double> &theta, bool mixed = false) {
    tl = &t;
    t.mixed = mixed;
    LkModel m{3, 1, false, unused_eval, inner_exprs};
    if (mixed) {
        m.eval_d3 = unused_d3;
        m.dexprs = inner_dexprs;
    }
    t.h.init(m, rows, theta);
    host_ext_register_services();
    HOST_REGISTER(host_program_run, two_level_run);
    equip(t);
    t.h.ctx.levels = t.both;
    t.h.ctx.n_random = 2;
}

// Per school: the observations of its classes, in class order.
struct School {
    std::vector<std::vector<LD>> classes;
};
std::vector<School> schools(const std::vector<LkRow> &rows) {
    std::vector<School> out;
    for (const LkRow &r : rows) {
        if (out.size() < size_t(r.x)) out.resize(size_t(r.x));
        School &s = out[size_t(r.x) - 1];
        if (s.classes.size() < size_t(r.s)) s.classes.resize(size_t(r.s));
        s.classes[size_t(r.s) - 1].push_back(r.y);
    }
    return out;
}

// Newton's method on f(u, v) = -sum ll + u^2/(2 s2u) + sum v_j^2/(2 s2v): the joint mode
// and log det of the Hessian there, and f at the mode.
struct Mode {
    std::vector<LD> b;
    LD f, logdet;
};
Mode newton(const School &s, LD b0, LD s2u, LD s2v) {
    size_t J = s.classes.size(), N = J + 1;
    std::vector<LD> b(N, 0.0L);
    LD logdet = 0, f = 0;
    for (int it = 0; it < 100; it++) {
        // Gradient and Hessian: arrow-shaped, u first.
        std::vector<LD> g(N, 0.0L), hd(N, 0.0L), hu(N, 0.0L);
        g[0] = b[0] / s2u;
        hd[0] = 1 / s2u;
        f = b[0] * b[0] / (2 * s2u);
        for (size_t j = 0; j < J; j++) {
            g[j + 1] = b[j + 1] / s2v;
            hd[j + 1] = 1 / s2v;
            f += b[j + 1] * b[j + 1] / (2 * s2v);
            for (LD y : s.classes[j]) {
                LD eta = b0 + b[0] + b[j + 1], mu = std::exp(eta);
                f -= y * eta - mu - std::lgamma(y + 1.0L);
                g[0] -= y - mu;
                g[j + 1] -= y - mu;
                hd[0] += mu;
                hd[j + 1] += mu;
                hu[j + 1] += mu;
            }
        }
        // Solve by eliminating the class effects into the school's.
        LD a = hd[0], r = g[0];
        for (size_t j = 1; j < N; j++) {
            a -= hu[j] * hu[j] / hd[j];
            r -= hu[j] * g[j] / hd[j];
        }
        LD du = r / a;
        logdet = std::log(a);
        for (size_t j = 1; j < N; j++) logdet += std::log(hd[j]);
        b[0] -= du;
        LD step = std::fabs(du);
        for (size_t j = 1; j < N; j++) {
            LD dv = (g[j] - hu[j] * du) / hd[j];
            b[j] -= dv;
            step = std::max(step, std::fabs(dv));
        }
        if (step < 1e-15L) break;
    }
    return {b, f, logdet};
}

// -log of the school's integral by nested trapezoid rules over +-9 standard deviations.
LD trapezoid(const School &s, LD b0, LD s2u, LD s2v) {
    const int K = 401;
    LD su = std::sqrt(s2u), sv = std::sqrt(s2v), hu = 18 * su / (K - 1), hv = 18 * sv / (K - 1);
    const LD pi = 3.14159265358979323846264338327950288L;
    LD outer = 0;
    for (int a = 0; a < K; a++) {
        LD u = -9 * su + a * hu;
        LD lp = -u * u / (2 * s2u) - 0.5L * std::log(2 * pi * s2u);
        for (const auto &obs : s.classes) {
            LD inner = 0;
            for (int c = 0; c < K; c++) {
                LD v = -9 * sv + c * hv, l = -v * v / (2 * s2v) - 0.5L * std::log(2 * pi * s2v);
                for (LD y : obs) {
                    LD eta = b0 + u + v;
                    l += y * eta - std::exp(eta) - std::lgamma(y + 1.0L);
                }
                inner += (c == 0 || c == K - 1 ? 0.5L : 1.0L) * std::exp(l);
            }
            lp += std::log(inner * hv);
        }
        outer += (a == 0 || a == K - 1 ? 0.5L : 1.0L) * std::exp(lp);
    }
    return -std::log(outer * hu);
}

// -log of the whole data's integral at theta = (b0, s2u, s2v).
LD trapezoid_total(const std::vector<LkRow> &rows, const std::vector<double> &theta) {
    LD total = 0;
    for (const School &s : schools(rows)) total += trapezoid(s, theta[0], theta[1], theta[2]);
    return total;
}

TEST(NestedModes, JointModesAndLaplaceValueAgreeWithANewtonSolve) {
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.8, 0.3};
    TwoLevel t;
    setup(t, rows, theta);
    double obj = t.h.evaluate(1);
    ASSERT_EQ(t.h.last_read, 0);
    ASSERT_EQ(t.h.last_pass, 0);
    std::vector<School> sc = schools(rows);
    LD laplace = 0;
    const SubjectRecord *S = t.outer.subjects;
    for (const School &s : sc) {
        ASSERT_NE(S, nullptr);
        Mode m = newton(s, theta[0], theta[1], theta[2]);
        // -log integral = f + log det H / 2 + (log s2u + J log s2v) / 2
        laplace += m.f + 0.5L * m.logdet + 0.5L * (std::log(LD(theta[1])) + s.classes.size() * std::log(LD(theta[2])));
        ASSERT_EQ(S->joint->n_members, int(s.classes.size()) + 1);
        // The log-determinant moves with the mode to first order: both must be exact, not
        // left where the quasi-Newton search's gradient criteria stopped it.
        EXPECT_NEAR(S->eb_mode[0], double(m.b[0]), 1e-9) << "school " << S->value_num;
        for (size_t j = 0; j < s.classes.size(); j++)
            EXPECT_NEAR(S->joint->members[j + 1]->eb_mode[0], double(m.b[j + 1]), 1e-9) << "school " << S->value_num;
        EXPECT_NEAR(S->joint->joint_logdet, -double(m.logdet), 1e-8);
        S = S->next;
    }
    EXPECT_NEAR(obj, double(laplace), 1e-8);
    EXPECT_EQ(hxznlo_live_instances(), 0);
    tl = nullptr;
}

TEST(NestedModes, MorePointsApproachTheNestedIntegral) {
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.8, 0.3};
    const LD want = trapezoid_total(rows, theta);
    TwoLevel t;
    setup(t, rows, theta);
    double q3 = t.h.evaluate(3), q11 = t.h.evaluate(11);
    EXPECT_LT(std::fabs(q11 - double(want)), std::fabs(q3 - double(want)));
    EXPECT_NEAR(q11, double(want), 2e-8 * double(want));
    // The next evaluation starts from the stored modes and lands on the same value.
    double again = t.h.evaluate(11);
    EXPECT_NEAR(again, q11, 1e-8 * q11);
    tl = nullptr;
}

// Each class's points are formed at its first observation and read by the others: the
// same bits as forming them per observation (a grid without the table), with and without
// the outermost subject's joint scaling.
TEST(NestedModes, PointsReadFromTheTableAreThoseFormedPerObservation) {
    std::vector<LkRow> rows = poisson_rows();
    for (bool scaled : {true, false}) {
        SCOPED_TRACE(scaled ? "joint scaling" : "each level's G");
        // Two fixtures through the same evaluations, one then without its table: each pass
        // starts its mode searches where the last one left them.
        auto second_pass = [&](bool table) {
            TwoLevel t;
            setup(t, rows, {0.4, 0.8, 0.3});
            t.h.ctx.adaptive_scale = scaled;
            EXPECT_LT(t.h.evaluate(5), kVtFailValue);
            EXPECT_NE(t.h.level.point_table, nullptr);
            if (!table) t.h.level.point_table = nullptr;
            vt_objective(&t.h.ctx);
            tl = nullptr;
            return t.h.ctx.objective_value;
        };
        const double read = second_pass(true), formed = second_pass(false);
        ASSERT_LT(read, kVtFailValue);
        EXPECT_EQ(std::memcmp(&read, &formed, sizeof read), 0) << read << " " << formed;
    }
}

TEST(NestedModes, BlockIterationOverTheLevelsFindsTheSameModesAndIntegral) {
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.8, 0.3};
    const LD want = trapezoid_total(rows, theta);
    TwoLevel t;
    setup(t, rows, theta);
    t.h.ctx.nested_alt_search = 1;
    t.h.ctx.ebmtol = 1e-9;
    double q11 = t.h.evaluate(11);
    ASSERT_EQ(t.h.last_read, 0);
    ASSERT_EQ(t.h.last_pass, 0);
    EXPECT_NEAR(q11, double(want), 2e-8 * double(want));
    const SubjectRecord *S = t.outer.subjects;
    for (const School &s : schools(rows)) {
        Mode m = newton(s, theta[0], theta[1], theta[2]);
        EXPECT_NEAR(S->eb_mode[0], double(m.b[0]), 1e-8);
        for (size_t j = 0; j < s.classes.size(); j++) EXPECT_NEAR(S->joint->members[j + 1]->eb_mode[0], double(m.b[j + 1]), 1e-8);
        EXPECT_NEAR(S->joint->joint_logdet, -double(m.logdet), 1e-8);
        S = S->next;
    }
    EXPECT_EQ(hxznlo_live_instances(), 0);
    tl = nullptr;
}

TEST(NestedModes, TheGradientTestIteratesUntilTheModesAreStationary) {
    // EBMTOL$=0.5 lets the modes stop moving long before they are modes; with EBMGRADTERM$
    // the iteration goes on until no subject's gradient reaches 1e-5.
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.8, 0.3};
    for (int gradterm = 0; gradterm < 2; gradterm++) {
        SCOPED_TRACE(gradterm ? "EBMGRADTERM$" : "mode changes alone");
        TwoLevel t;
        setup(t, rows, theta);
        t.h.ctx.nested_alt_search = 1;
        t.h.ctx.ebmtol = 0.5;
        t.h.ctx.ebmgradterm = uint8_t(gradterm);
        ASSERT_LT(t.h.evaluate(1), kVtFailValue);
        double worst = 0.0;
        const SubjectRecord *S = t.outer.subjects;
        for (const School &s : schools(rows)) {
            Mode m = newton(s, theta[0], theta[1], theta[2]);
            worst = std::max(worst, std::fabs(S->eb_mode[0] - double(m.b[0])));
            for (size_t j = 0; j < s.classes.size(); j++)
                worst = std::max(worst, std::fabs(S->joint->members[j + 1]->eb_mode[0] - double(m.b[j + 1])));
            S = S->next;
        }
        if (gradterm)
            EXPECT_LT(worst, 1e-5);
        else
            EXPECT_GT(worst, 1e-3);   // the fixture does reach the early stop
        tl = nullptr;
    }
}

TEST(NestedModes, ABlockIterationThatNeverSettlesEndsAndKeepsItsModes) {
    // EBMTOL$=0 cannot be met (the measure is at least 1e-16): the iteration stops at its
    // bound, the evaluation fails and the modes are those it started from.
    std::vector<LkRow> rows = poisson_rows();
    TwoLevel t;
    setup(t, rows, {0.4, 0.8, 0.3});
    t.h.ctx.nested_alt_search = 1;
    t.h.ctx.ebmtol = 1e-9;
    ASSERT_LT(t.h.evaluate(3), kVtFailValue);
    std::vector<double> before;
    for (const SubjectRecord *s = t.h.level.subjects; s; s = s->next) before.push_back(s->eb_mode[0]);
    t.h.x[0] = 0.5;
    t.h.ctx.ebmtol = 0.0;
    vt_objective(&t.h.ctx);
    EXPECT_EQ(t.h.ctx.objective_value, kVtFailValue);
    size_t i = 0;
    for (const SubjectRecord *s = t.h.level.subjects; s; s = s->next) EXPECT_EQ(s->eb_mode[0], before[i++]);
    tl = nullptr;
}

TEST(NestedModes, ModeDerivativesOfAPredictionPassAgreeWithDifferences) {
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.8, 0.3};
    TwoLevel t;
    setup(t, rows, theta, true);
    ASSERT_LT(t.h.evaluate(3), kVtFailValue);
    ProcContext &ctx = t.h.ctx;
    auto modes = [&]() {
        std::vector<double> v;
        for (const SubjectRecord *S = t.outer.subjects; S; S = S->next)
            for (int m = 0; m < S->joint->n_members; m++) v.push_back(S->joint->members[m]->eb_mode[0]);
        return v;
    };
    ctx.prediction_pass = 1;
    ctx.deriv_order = 1;
    ASSERT_EQ(vt_re_mode_search(&ctx), 0);
    std::vector<std::vector<double>> deriv(3);
    for (const SubjectRecord *S = t.outer.subjects; S; S = S->next)
        for (int m = 0; m < S->joint->n_members; m++)
            for (int i = 0; i < 3; i++) deriv[size_t(i)].push_back(S->joint->members[m]->joint->mode_dparam[i]);
    ctx.prediction_pass = 0;
    ctx.ebzstart = 1;
    for (int i = 0; i < 3; i++) {
        const double h = 1e-3;
        t.h.x[size_t(i)] = theta[size_t(i)] + h;
        ASSERT_EQ(vt_re_mode_search(&ctx), 0);
        std::vector<double> up = modes();
        t.h.x[size_t(i)] = theta[size_t(i)] - h;
        ASSERT_EQ(vt_re_mode_search(&ctx), 0);
        std::vector<double> down = modes();
        t.h.x[size_t(i)] = theta[size_t(i)];
        for (size_t k = 0; k < up.size(); k++)
            EXPECT_NEAR(deriv[size_t(i)][k], (up[k] - down[k]) / (2 * h), 5e-3) << "parameter " << i << " effect " << k;
    }
    ctx.deriv_order = 0;
    tl = nullptr;
}

// A prediction pass whose search delivers no covariance fails: the mode derivatives
// would otherwise rest on the covariance of an earlier evaluation.
TEST(NestedModes, ASubjectWithoutACovarianceAtItsSettledModeFails) {
    std::vector<LkRow> rows = poisson_rows();
    TwoLevel t;
    setup(t, rows, {0.4, 0.8, 0.3}, true);
    ASSERT_LT(t.h.evaluate(3), kVtFailValue);
    ProcContext &ctx = t.h.ctx;
    // From the converged modes every search makes the same runs; the last one is the
    // evaluation at the last subject's settled mode, whose failure leaves it without the
    // covariance (and a prediction pass without its mode derivatives).
    const int before = t.h.runs;
    EXPECT_EQ(vt_re_mode_search(&ctx), 0);
    t.h.fail_at_run = 2 * t.h.runs - before - 1;
    EXPECT_EQ(vt_re_mode_search(&ctx), 1);
    t.h.fail_at_run = -1;
    ctx.prediction_pass = 1;
    ctx.deriv_order = 1;
    EXPECT_EQ(vt_re_mode_search(&ctx), 0);
    EXPECT_EQ(hxznlo_live_instances(), 0);
    ctx.prediction_pass = 0;
    ctx.deriv_order = 0;
    tl = nullptr;
}

TEST(NestedModes, ASingularSchoolVarianceKeepsEachClassItsOwnVariance) {
    // s2u = 0 takes the Newton search; the class variances differ, so a member given the G
    // of another subject would integrate the wrong prior. With u = 0 every class is its
    // own one-dimensional integral.
    std::vector<LkRow> rows = poisson_rows();
    const std::vector<double> theta = {0.4, 0.0, 0.3};
    LD want = 0;
    for (const School &s : schools(rows))
        for (size_t j = 0; j < s.classes.size(); j++) {
            School one;
            one.classes = {s.classes[j]};
            const int K = 401;
            LD s2v = LD(theta[2]) * (1.0L + 0.5L * LD(j + 1)), sv = std::sqrt(s2v), h = 18 * sv / (K - 1), sum = 0;
            for (int c = 0; c < K; c++) {
                LD v = -9 * sv + c * h, l = -v * v / (2 * s2v) - 0.5L * std::log(2 * 3.14159265358979323846L * s2v);
                for (LD y : one.classes[0]) l += y * (theta[0] + v) - std::exp(LD(theta[0]) + v) - std::lgamma(y + 1.0L);
                sum += (c == 0 || c == K - 1 ? 0.5L : 1.0L) * std::exp(l);
            }
            want -= std::log(sum * h);
        }
    TwoLevel t;
    t.varying = true;
    setup(t, rows, theta);
    double q21 = t.h.evaluate(21);
    EXPECT_NEAR(q21, double(want), 1e-9 * double(want));
    for (const SubjectRecord *S = t.outer.subjects; S; S = S->next) EXPECT_EQ(S->joint->singular_mode, 1);
    tl = nullptr;
}

TEST(NestedModes, FailuresGiveTheFailureValue) {
    std::vector<LkRow> rows = poisson_rows();
    struct Case {
        double s2u;
        bool fail_runs;
        int message;
    } cases[] = {
        {-0.8, false, 132},   // a negative variance: G indefinite
        {0.8, true, 72},      // every program run fails
    };
    for (const Case &c : cases) {
        TwoLevel t;
        setup(t, rows, {0.4, 0.8, 0.3});
        t.h.ctx.itdetails = 1;
        ASSERT_LT(t.h.evaluate(3), kVtFailValue);
        t.h.x[1] = c.s2u;
        t.fail_all = c.fail_runs;
        t.h.clear_messages();
        vt_objective(&t.h.ctx);
        EXPECT_EQ(t.h.ctx.objective_value, kVtFailValue);
        std::vector<int> msg = t.h.messages();
        EXPECT_NE(std::find(msg.begin(), msg.end(), c.message), msg.end()) << c.message;
        EXPECT_EQ(hxznlo_live_instances(), 0);
        tl = nullptr;
    }
}

// A memory object that counts the bytes taken through it and hands the blocks of another.
struct CountingMemory {
    HostMemory base;
    HostMemory *inner;
    size_t bytes;
    static void *take(HostMemory *self, size_t size, uint32_t flags) {
        auto *c = reinterpret_cast<CountingMemory *>(self);
        c->bytes += size;
        return c->inner->ops->alloc(c->inner, size, flags);
    }
    static int give(HostMemory *self, void *block, int64_t size, uint32_t flags) {
        auto *c = reinterpret_cast<CountingMemory *>(self);
        return c->inner->ops->free(c->inner, block, size, flags);
    }
};
const HostMemoryOps kCountingOps = {CountingMemory::take, CountingMemory::give};

// The bytes the first pass takes from the BY group's pool for one school of k classes of
// one pupil each: the subject's joint arrays among them.
size_t first_pass_bytes(int k) {
    std::vector<LkRow> rows;
    for (int c = 1; c <= k; c++) rows.push_back({double(c % 4), 1.0, double(c), ""});
    TwoLevel t;
    setup(t, rows, {0.4, 0.8, 0.3});
    t.h.ctx.qpoints = t.h.ctx.qpoints_option = 1;
    EXPECT_EQ(t.h.read_group(), 0);
    CountingMemory counting{{&kCountingOps}, t.h.ctx.work_pool, 0};
    t.h.ctx.work_pool = &counting.base;
    EXPECT_EQ(vt_initial_data_pass(&t.h.ctx), 0);
    t.h.ctx.work_pool = counting.inner;
    // The arrays serve: the objective at the school's joint mode.
    vt_gauss_hermite_rule(&t.h.ctx);
    vt_objective(&t.h.ctx);
    EXPECT_TRUE(std::isfinite(t.h.ctx.objective_value) && t.h.ctx.objective_value < kVtFailValue);
    tl = nullptr;
    return counting.bytes;
}

TEST(NestedMemory, TheArraysOfASchoolGrowWithItsClassesNotTheirSquare) {
    // Each doubling of the classes adds about what the last one added: arrays by the
    // square of the school's effects would add four times as much.
    const size_t b100 = first_pass_bytes(100), b200 = first_pass_bytes(200), b400 = first_pass_bytes(400);
    ASSERT_GT(b200, b100);
    ASSERT_GT(b400, b200);
    const double ratio = double(b400 - b200) / double(b200 - b100);
    EXPECT_LT(ratio, 2.2) << b100 << ", " << b200 << ", " << b400 << " bytes";
    // What a class costs the pass, its records and the school's arrays for it together.
    EXPECT_LT(double(b400 - b200) / 200.0, 400.0) << b100 << ", " << b200 << ", " << b400 << " bytes";
}

// A member's sweep on its own: an outermost subject with one member besides itself.
struct SweepCase {
    ProcContext ctx{};
    RandomLevel top{};
    RandomLevel *levels[1] = {&top};
    SubjectRecord S{}, M{};
    SubjectJoint SJ{}, MJ{};
    SubjectRecord *members[2] = {&S, &M};
    NlpProblem P{};
    std::vector<std::vector<double>> arrays;
    double *take(size_t n) {
        arrays.emplace_back(n + 1, 0.0);
        return arrays.back().data();
    }
    explicit SweepCase(int N) {
        host_core_init();
        host_msg_register_services();
        mod_root = host_root();
        mod_session = host_session();
        ctx.eval_pool = host_pool_create(0, 1024, 6);
        ctx.singsweep = ctx.singchol = 1.110223e-12;
        ctx.levels = levels;
        ctx.n_random = 1;
        S.joint = &SJ;
        M.joint = &MJ;
        top.cur_subject = &S;
        S.joint->n_joint = N;
        S.joint->n_members = 2;
        S.joint->members = members;
        S.joint->joint_problem = &P;
        P.n = N;
    }
};

TEST(NestedSweeps, AMemberWithoutVarianceHasTheUnitFactor) {
    SweepCase c(1);
    c.M.q = 1;
    double hess[2] = {3.0}, saved[4] = {}, diag[2] = {}, work[2] = {}, swept[1] = {}, addend[1] = {}, adj[3] = {},
           factor[1] = {}, square[1] = {}, gf[1] = {0.0};
    c.M.joint->hess_block = hess;
    c.M.joint->hess_block_saved = saved;
    c.M.joint->block_diag = diag;
    c.M.joint->block_work = work;
    c.M.joint->block_swept = swept;
    c.M.joint->block_addend = addend;
    c.M.joint->adj_work = adj;
    c.M.joint->adj_factor = factor;
    c.M.joint->square_work = square;
    c.M.g_factor = gf;
    vt_re_member_sweep(&c.ctx, &c.M, 1);
    EXPECT_NEAR(swept[0], 1.0 / 3.0, 1e-15);
    EXPECT_EQ(adj[0], 1.0);
    EXPECT_EQ(factor[0], 1.0);
}

TEST(EmpiricalBayes, ARidgeThatCannotWorkIsAFailure) {
    host_core_init();
    host_msg_register_services();
    mod_root = host_root();
    mod_session = host_session();
    double A[3] = {1.0, NAN, 1.0};
    double r = vt_eb_ridge(A, 2, 0);
    uint64_t bits;
    std::memcpy(&bits, &r, 8);
    EXPECT_EQ(bits, 0xFFFFD10000000000ull);
    EXPECT_EQ(A[0], 1.0);
    EXPECT_EQ(A[2], 1.0);
}

// Bits of a result, NaNs of any payload taken as one.
bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// An outermost subject and its members, each given by its level and its parent (the member
// it lies in; member 0 is the subject, at the outermost level), in member order, with the
// places and links the search's build gives them: positions in member order, each
// member's rows its parent's effects and then its parent's rows.
struct NestCase {
    ProcContext ctx{};
    std::vector<RandomLevel> levels;
    std::vector<RandomLevel *> level_ptrs;
    std::vector<SubjectRecord> recs;
    std::vector<SubjectJoint> joints;
    std::vector<SubjectRecord *> members;
    std::vector<int32_t> places, member_of, child_start, children;
    int N = 0, T = 0;
    int64_t Z = 0;
    // qs: effects per level, innermost first; tree: (level, parent) per member.
    NestCase(const std::vector<int> &qs, const std::vector<std::pair<int, int>> &tree)
        : levels(qs.size()), level_ptrs(qs.size()), recs(tree.size()), joints(tree.size()), members(tree.size()) {
        ctx.n_random = int(qs.size());
        for (size_t l = 0; l < qs.size(); l++) {
            levels[l].n_effects = qs[l];
            level_ptrs[l] = &levels[l];
            T += qs[l];
        }
        ctx.levels = level_ptrs.data();
        ctx.joint_size = T;
        const int M = int(tree.size());
        places.assign(size_t(M) * (2 + T), 0);
        std::vector<int> pos(M);
        for (int m = 0; m < M; m++) {
            SubjectRecord &R = recs[m];
            R.joint = &joints[m];
            R.level_index = tree[m].first;
            R.q = qs[size_t(tree[m].first)];
            members[m] = &R;
            pos[m] = N;
            N += R.q;
            int32_t *pl = places.data() + size_t(m) * (2 + T);
            pl[0] = pos[m];
            if (m == 0) continue;
            const int parent = tree[m].second;
            const int32_t *pp = places.data() + size_t(parent) * (2 + T);
            int k = 0;
            for (int j = 0; j < recs[parent].q; j++) pl[2 + k++] = pos[parent] + j;
            for (int r = 0; r < pp[1]; r++) pl[2 + k++] = pp[2 + r];
            pl[1] = k;
        }
        member_of.assign(size_t(N), -1);
        child_start.assign(size_t(M) + 1, 0);
        children.assign(size_t(M), 0);
        SubjectJoint &J = joints[0];
        J.n_joint = N;
        J.n_members = M;
        J.members = members.data();
        J.member_places = places.data();
        J.member_of = member_of.data();
        J.child_start = child_start.data();
        J.children = children.data();
        vt_re_member_links(&ctx, S());
        Z = J.profile_size;
    }
    SubjectRecord *S() { return &recs[0]; }
    // Whether joint entry (i, j) lies on the pattern.
    bool on(int i, int j) { return vt_re_entry(&ctx, S(), i, j) >= 0; }
    std::vector<double> nested(const std::vector<double> &D) {
        std::vector<double> A(static_cast<size_t>(Z));
        vt_re_profile_gather(&ctx, S(), D.data(), A.data());
        return A;
    }
};

// The arrow of an outermost subject with qt effects bordering k members of qi effects.
NestCase arrow(int qt, int qi, int k) {
    std::vector<std::pair<int, int>> tree = {{1, -1}};
    for (int m = 1; m <= k; m++) tree.push_back({0, 0});
    return NestCase({qi, qt}, tree);
}

// A school of q2 effects, classes of q1 and pupils of q0, the pupils of two classes met
// in turn (so that a class's pupils are not neighbours in the member list).
NestCase tree3(int q2, int q1, int q0) {
    return NestCase({q0, q1, q2}, {{2, -1}, {1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 3}, {0, 2}, {0, 1}});
}

// A joint Hessian positive definite on the pattern (zero off it), packed.
std::vector<double> pattern_hessian(NestCase &c, int unbordered) {
    const int N = c.N;
    std::vector<double> H(size_t(N) * (N + 1) / 2, 0.0);
    for (int i = 0; i < N; i++)
        for (int j = 0; j <= i; j++) {
            if (!c.on(i, j)) continue;
            const int mi = c.member_of[size_t(i)];
            if (i == j)
                H[size_t(num_packed_index(i, i))] = 3.0 + 0.37 * i;
            else if (mi == unbordered && c.member_of[size_t(j)] != mi)
                H[size_t(num_packed_index(i, j))] = 0.0;
            else
                H[size_t(num_packed_index(i, j))] = c.member_of[size_t(j)] == mi ? -0.17 + 0.05 * (i + j) : 0.29 - 0.11 * mi + 0.07 * (i - j) / N;
        }
    // The diagonal grows with each row's entries so that H stays positive definite.
    for (int i = 0; i < N; i++) {
        double s = 0.0;
        for (int j = 0; j < N; j++)
            if (j != i) s += std::fabs(H[size_t(num_packed_sym_index(i, j))]);
        H[size_t(num_packed_index(i, i))] += s;
    }
    return H;
}

// The factor as the loops wrote it for any shape on the whole packed matrix, before the
// nested storage; false at a pivot that is not positive.
bool general_factor(NestCase &c, double *A, double *logdet) {
    const SubjectJoint &J = c.joints[0];
    auto at = [&](int i, int j) -> double & { return A[num_packed_sym_index(i, j)]; };
    double ld = 0.0;
    for (int m = J.n_members - 1; m >= 0; m--) {
        const int32_t *place = J.member_places + size_t(m) * (2 + c.T), *rows = place + 2;
        const int p = place[0], nr = place[1], q = J.members[m]->q;
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) {
                double s = at(p + i, p + j);
                for (int k = 0; k < j; k++) s -= at(p + i, p + k) * at(p + j, p + k);
                if (i == j) {
                    if (!(s > 0.0) || !std::isfinite(s)) return false;
                    at(p + i, p + i) = std::sqrt(s);
                    ld += std::log(s);
                } else {
                    at(p + i, p + j) = s / at(p + j, p + j);
                }
            }
        for (int r = 0; r < nr; r++)
            for (int i = 0; i < q; i++) {
                double s = at(rows[r], p + i);
                for (int k = 0; k < i; k++) s -= at(p + i, p + k) * at(rows[r], p + k);
                at(rows[r], p + i) = s / at(p + i, p + i);
            }
        for (int a = 0; a < nr; a++)
            for (int b = 0; b <= a; b++) {
                double s = 0.0;
                for (int i = 0; i < q; i++) s += at(rows[a], p + i) * at(rows[b], p + i);
                at(rows[a], rows[b]) -= s;
            }
    }
    *logdet = ld;
    return true;
}

// The factor's solve as the loops wrote it on the whole packed factor F.
void general_solve(NestCase &c, const double *F, double *v) {
    const SubjectJoint &J = c.joints[0];
    auto at = [&](int i, int j) { return F[num_packed_sym_index(i, j)]; };
    for (int m = J.n_members - 1; m >= 0; m--) {
        const int32_t *place = J.member_places + size_t(m) * (2 + c.T), *rows = place + 2;
        const int p = place[0], nr = place[1], q = J.members[m]->q;
        for (int i = 0; i < q; i++) {
            double s = v[p + i];
            for (int k = 0; k < i; k++) s -= at(p + i, p + k) * v[p + k];
            v[p + i] = s / at(p + i, p + i);
        }
        for (int r = 0; r < nr; r++) {
            double s = 0.0;
            for (int i = 0; i < q; i++) s += at(rows[r], p + i) * v[p + i];
            v[rows[r]] -= s;
        }
    }
    for (int m = 0; m < J.n_members; m++) {
        const int32_t *place = J.member_places + size_t(m) * (2 + c.T), *rows = place + 2;
        const int p = place[0], nr = place[1], q = J.members[m]->q;
        for (int i = 0; i < q; i++)
            for (int r = 0; r < nr; r++) v[p + i] -= at(rows[r], p + i) * v[rows[r]];
        for (int i = q - 1; i >= 0; i--) {
            double s = v[p + i];
            for (int k = i + 1; k < q; k++) s -= at(p + k, p + i) * v[p + k];
            v[p + i] = s / at(p + i, p + i);
        }
    }
}

// The row-by-row factor of a packed matrix as the searches make it for the grid.
void factor_rows(double *C, int N, double singchol) {
    std::vector<double> d(static_cast<size_t>(N));
    for (int i = 0; i < N; i++) d[size_t(i)] = C[num_packed_index(i, i)];
    for (int i = 0; i < N; i++) num_chol_append_row(i, C, d[size_t(i)] != 0.0 ? singchol * std::fabs(d[size_t(i)]) : singchol);
}

// The search at a singular G on the nesting against the whole matrices in long double: the
// Newton step d - W (H d - g), -log det(I + G H), the covariance W = (I + G H)^-1 G on the
// pattern and each member's own block of H - H W H, with a school of zero variance, a class
// of zero variance, G's of rank one, and the data Hessian of intercepts that enter only
// through their sum (singular itself).
TEST(NestedSweeps, TheSearchAtASingularGOnTheNestingAgreesWithTheWholeMatrices) {
    host_core_init();
    host_msg_register_services();
    mod_root = host_root();
    mod_session = host_session();
    struct Case {
        const char *name;
        NestCase (*make)();
        bool intercepts;   // H of intercepts entering through their sum, else pattern_hessian's
    };
    const Case cases[] = {
        {"four one-effect classes, intercepts' H", [] { return arrow(1, 1, 4); }, true},
        {"four one-effect classes", [] { return arrow(1, 1, 4); }, false},
        {"two-effect school", [] { return arrow(2, 1, 3); }, false},
        {"two-effect classes", [] { return arrow(1, 2, 3); }, false},
        {"three levels of two, one and two effects", [] { return tree3(2, 1, 2); }, false},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        NestCase c = cs.make();
        const int N = c.N, M = int(c.members.size());
        std::vector<double> H = pattern_hessian(c, -1);
        if (cs.intercepts) {
            std::fill(H.begin(), H.end(), 0.0);
            for (int m = 1; m < M; m++) {
                const double w = 1.0 + 0.5 * m;
                H[size_t(num_packed_index(m, m))] = w;
                H[size_t(num_packed_index(m, 0))] = w;
                H[0] += w;
            }
        }
        // Member factors: the school's first effect without variance, every third member
        // without any, a two-effect member of rank one.
        std::vector<std::vector<double>> F(static_cast<size_t>(M)), adj(static_cast<size_t>(M));
        for (int m = 0; m < M; m++) {
            const int q = c.members[size_t(m)]->q;
            F[size_t(m)].assign(size_t(q) * (q + 1) / 2, 0.0);
            adj[size_t(m)].assign(3 * F[size_t(m)].size(), -1.0);
            for (int i = 0; i < q; i++)
                for (int j = 0; j <= i; j++) F[size_t(m)][size_t(num_packed_index(i, j))] = i == j ? 0.6 + 0.1 * (m + i) : 0.25;
            if (m == 0) F[0][0] = 0.0;
            if (m % 3 == 2) std::fill(F[size_t(m)].begin(), F[size_t(m)].end(), 0.0);
            if (q == 2 && m % 3 == 1) F[size_t(m)][2] = 0.0;
            c.members[size_t(m)]->g_factor = F[size_t(m)].data();
            c.members[size_t(m)]->joint->adj_work = adj[size_t(m)].data();
        }
        std::vector<double> A = c.nested(H), Mf(size_t(c.Z)), cov(size_t(c.Z)), inv(size_t(c.Z)), diag(size_t(N) + 1), sv(size_t(N) + 1),
            wv(static_cast<size_t>(N)), mu(static_cast<size_t>(N)), x(static_cast<size_t>(N)), g(static_cast<size_t>(N)), work(static_cast<size_t>(N), 0.0);
        for (int i = 0; i < N; i++) {
            mu[size_t(i)] = 0.1 * i;
            x[size_t(i)] = 0.1 * i + 0.3 * std::sin(1.0 + i);
            g[size_t(i)] = 0.2 * std::cos(0.5 + 2.0 * i);
        }
        NlpProblem P{};
        P.n = N;
        P.x = x.data();
        P.gradient = g.data();
        SubjectJoint &J = c.joints[0];
        J.joint_problem = &P;
        J.joint_hess = A.data();
        J.sing_factor = Mf.data();
        J.sweep_diag = diag.data();
        J.sweep_vec = sv.data();
        J.work_vec = wv.data();
        J.joint_prior_mean = mu.data();
        c.ctx.singsweep = 1.110223e-12;
        c.ctx.levels[c.ctx.n_random - 1]->cur_subject = c.S();
        const double v = vt_re_joint_sweep(&c.ctx, 1);
        // Reference: W by Gauss-Jordan with partial pivoting on [I + G H | G].
        std::vector<LD> G(size_t(N) * N, 0.0L), Hd(size_t(N) * N), B(size_t(N) * 2 * N, 0.0L);
        for (int m = 0; m < M; m++) {
            const int p = c.places[size_t(m) * (2 + c.T)], q = c.members[size_t(m)]->q;
            for (int i = 0; i < q; i++)
                for (int j = 0; j < q; j++) {
                    LD t = 0;
                    for (int k = 0; k <= std::min(i, j); k++)
                        t += LD(F[size_t(m)][size_t(num_packed_index(i, k))]) * F[size_t(m)][size_t(num_packed_index(j, k))];
                    G[size_t(p + i) * N + p + j] = t;
                }
        }
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) Hd[size_t(i) * N + j] = H[size_t(num_packed_sym_index(i, j))];
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                LD t = i == j ? 1.0L : 0.0L;
                for (int k = 0; k < N; k++) t += G[size_t(i) * N + k] * Hd[size_t(k) * N + j];
                B[size_t(i) * 2 * N + j] = t;
                B[size_t(i) * 2 * N + N + j] = G[size_t(i) * N + j];
            }
        LD logdet = 0;
        for (int k = 0; k < N; k++) {
            int piv = k;
            for (int r = k + 1; r < N; r++)
                if (std::fabs(B[size_t(r) * 2 * N + k]) > std::fabs(B[size_t(piv) * 2 * N + k])) piv = r;
            for (int j = 0; j < 2 * N; j++) std::swap(B[size_t(k) * 2 * N + j], B[size_t(piv) * 2 * N + j]);
            const LD p = B[size_t(k) * 2 * N + k];
            logdet += std::log(std::fabs(p));
            for (int j = 0; j < 2 * N; j++) B[size_t(k) * 2 * N + j] /= p;
            for (int r = 0; r < N; r++) {
                if (r == k) continue;
                const LD f = B[size_t(r) * 2 * N + k];
                for (int j = 0; j < 2 * N; j++) B[size_t(r) * 2 * N + j] -= f * B[size_t(k) * 2 * N + j];
            }
        }
        auto W = [&](int i, int j) { return B[size_t(i) * 2 * N + N + j]; };
        ASSERT_TRUE(std::isfinite(v));
        EXPECT_NEAR(v, double(-logdet), 1e-13);
        std::vector<LD> r(static_cast<size_t>(N));
        for (int i = 0; i < N; i++) {
            LD t = -LD(g[size_t(i)]);
            for (int j = 0; j < N; j++) t += Hd[size_t(i) * N + j] * (LD(x[size_t(j)]) - mu[size_t(j)]);
            r[size_t(i)] = t;
        }
        for (int i = 0; i < N; i++) {
            LD t = LD(x[size_t(i)]) - mu[size_t(i)];
            for (int j = 0; j < N; j++) t -= W(i, j) * r[size_t(j)];
            EXPECT_NEAR(wv[size_t(i)], double(t), 1e-13) << "step " << i;
        }
        // The covariance on the pattern, from M's factor.
        vt_re_profile_inverse(&c.ctx, c.S(), Mf.data(), inv.data(), work.data());
        vt_re_factor_congruence(&c.ctx, c.S(), inv.data(), cov.data(), false);
        for (int i = 0; i < N; i++)
            for (int j = 0; j <= i; j++) {
                const int64_t k = vt_re_entry(&c.ctx, c.S(), i, j);
                if (k >= 0) {
                    EXPECT_NEAR(cov[size_t(k)], double(W(i, j)), 1e-13) << "covariance " << i << ", " << j;
                }
            }
        // The own blocks of H - H W H.
        ASSERT_TRUE(vt_re_singular_blocks(&c.ctx, c.S(), A.data(), Mf.data()));
        for (int m = 0; m < M; m++) {
            const int p = c.places[size_t(m) * (2 + c.T)], q = c.members[size_t(m)]->q;
            for (int a = 0; a < q; a++)
                for (int b = 0; b <= a; b++) {
                    LD t = Hd[size_t(p + a) * N + p + b];
                    for (int k = 0; k < N; k++)
                        for (int l = 0; l < N; l++) t -= Hd[size_t(p + a) * N + k] * W(k, l) * Hd[size_t(l) * N + p + b];
                    EXPECT_NEAR(adj[size_t(m)][size_t(num_packed_index(a, b))], double(t), 1e-12) << "member " << m << " block " << a << ", " << b;
                }
        }
    }
}

// The joint Hessian's factor, its solves, its inverse on the pattern, the inverse's columns,
// its products and its factor, in nested storage against the loops on the whole packed
// matrix that the search ran before: bit for bit, and the inverse against Gauss-Jordan.
// Each case runs on the general paths and on the one-effect paths where its shape has
// them; the two give the same bits.
TEST(NestedJointFactor, NestedStorageKeepsTheWholeMatrixLoopsBits) {
    struct Case {
        const char *name;
        NestCase (*make)();
        int unbordered;   // a member whose border is zero, or -1
    };
    const Case cases[] = {
        {"four one-effect classes", [] { return arrow(1, 1, 4); }, -1},
        {"two-effect school", [] { return arrow(2, 1, 3); }, -1},
        {"two-effect classes", [] { return arrow(1, 2, 3); }, -1},
        {"two-effect school and classes", [] { return arrow(2, 2, 2); }, -1},
        {"a school alone with three effects", [] { return arrow(3, 1, 0); }, -1},
        {"one class", [] { return arrow(1, 1, 1); }, -1},
        {"an unbordered class", [] { return arrow(1, 1, 3); }, 2},
        {"three levels of intercepts", [] { return tree3(1, 1, 1); }, -1},
        {"three levels of two, one and two effects", [] { return tree3(2, 1, 2); }, -1},
        {"three levels, an unbordered pupil", [] { return tree3(1, 1, 1); }, 6},
        {"three levels of three, two and two effects", [] { return tree3(3, 2, 2); }, -1},
    };
    for (const Case &cs : cases) {
        std::vector<std::vector<double>> general_results;
        for (int general : {1, 0}) {
            SCOPED_TRACE(testing::Message() << cs.name << (general ? ", general paths" : ", one-effect paths"));
            NestCase c = cs.make();
            c.ctx.re_general_paths = uint8_t(general);
            const int N = c.N;
            const size_t NP = size_t(N) * (N + 1) / 2;
            std::vector<double> H = pattern_hessian(c, cs.unbordered);
            std::vector<double> A = c.nested(H), cov(size_t(c.Z), -1.0), chol(size_t(c.Z), -1.0), diag(size_t(N) + 1), work(size_t(N), 0.0);
            SubjectJoint &J = c.joints[0];
            J.joint_hess = A.data();
            J.cov_profile = cov.data();
            J.chol_profile = chol.data();
            J.sweep_diag = diag.data();
            c.ctx.singchol = 1e-12;
            double ld = 0.0, ref_ld = 0.0;
            std::vector<double> F = H;
            ASSERT_TRUE(general_factor(c, F.data(), &ref_ld));
            ASSERT_TRUE(vt_re_joint_factor(&c.ctx, c.S(), &ld));
            EXPECT_TRUE(same_bits(ld, ref_ld)) << "log det " << ld << " against " << ref_ld;
            std::vector<double> FA = c.nested(F);
            for (int64_t k = 0; k < c.Z; k++) EXPECT_TRUE(same_bits(A[size_t(k)], FA[size_t(k)])) << "factor entry " << k;
            // The loops wrote nothing off the pattern.
            for (int i = 0; i < N; i++)
                for (int j = 0; j <= i; j++)
                    if (!c.on(i, j)) {
                        EXPECT_EQ(F[size_t(num_packed_index(i, j))], 0.0) << i << ", " << j;
                    }
            // A general right-hand side, with a zero and a negative zero among its entries.
            std::vector<double> v(static_cast<size_t>(N)), w;
            for (int i = 0; i < N; i++) v[size_t(i)] = i == 1 ? 0.0 : i == 2 ? -0.0 : 0.3 * i - 0.7;
            w = v;
            vt_re_joint_solve(&c.ctx, c.S(), v.data());
            general_solve(c, F.data(), w.data());
            for (int i = 0; i < N; i++) EXPECT_TRUE(same_bits(v[size_t(i)], w[size_t(i)])) << "solve entry " << i;
            // H^-1: each column as the unit solves of the loops gave it, and against Gauss-Jordan
            // on H in long double.
            std::vector<double> C(NP);
            for (int col = 0; col < N; col++) {
                std::vector<double> e(size_t(N), 0.0);
                e[size_t(col)] = 1.0;
                general_solve(c, F.data(), e.data());
                for (int i = col; i < N; i++) C[size_t(num_packed_index(i, col))] = e[size_t(i)];
            }
            vt_re_joint_inverse(&c.ctx, c.S(), work.data());
            for (int i = 0; i < N; i++) EXPECT_EQ(work[size_t(i)], 0.0) << "work left " << i;
            std::vector<double> CA = c.nested(C);
            for (int64_t k = 0; k < c.Z; k++) EXPECT_TRUE(same_bits(cov[size_t(k)], CA[size_t(k)])) << "inverse entry " << k;
            std::vector<LD> G(size_t(N) * 2 * N, 0.0L);
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) G[size_t(i) * 2 * N + j] = H[size_t(num_packed_sym_index(i, j))];
                G[size_t(i) * 2 * N + N + i] = 1.0L;
            }
            for (int k = 0; k < N; k++) {
                const LD piv = G[size_t(k) * 2 * N + k];
                for (int j = 0; j < 2 * N; j++) G[size_t(k) * 2 * N + j] /= piv;
                for (int i = 0; i < N; i++) {
                    if (i == k) continue;
                    const LD f = G[size_t(i) * 2 * N + k];
                    for (int j = 0; j < 2 * N; j++) G[size_t(i) * 2 * N + j] -= f * G[size_t(k) * 2 * N + j];
                }
            }
            for (int i = 0; i < N; i++)
                for (int j = 0; j <= i; j++) {
                    const double ref = double(G[size_t(i) * 2 * N + N + j]);
                    EXPECT_NEAR(C[size_t(num_packed_index(i, j))], ref, 1e-14 * (1.0 + std::fabs(ref))) << i << ", " << j;
                }
            // The whole inverse from the factor's columns, and its products with vectors.
            std::vector<double> D(NP, -1.0);
            vt_re_cov_dense(&c.ctx, c.S(), D.data(), work.data());
            for (size_t k = 0; k < NP; k++) EXPECT_TRUE(same_bits(D[k], C[k])) << "whole inverse entry " << k;
            const int k_vec = 3;
            std::vector<double> X(size_t(k_vec) * N), Y(size_t(k_vec) * N, -1.0), ref(static_cast<size_t>(N));
            for (size_t k = 0; k < X.size(); k++) X[k] = k % 5 == 1 ? 0.0 : std::sin(0.7 * double(k)) - 0.2;
            vt_re_cov_times(&c.ctx, c.S(), X.data(), Y.data(), k_vec, work.data());
            for (int t = 0; t < k_vec; t++) {
                num_packed_matvec_strided(X.data() + size_t(t) * N, C.data(), ref.data(), 1, N);
                for (int i = 0; i < N; i++) EXPECT_TRUE(same_bits(Y[size_t(t) * N + i], ref[size_t(i)])) << "product " << t << " entry " << i;
            }
            // The inverse's factor for the grid, on the pattern.
            vt_re_cov_factor(&c.ctx, c.S());
            std::vector<double> L = C;
            factor_rows(L.data(), N, c.ctx.singchol);
            std::vector<double> LA = c.nested(L);
            for (int64_t k = 0; k < c.Z; k++) EXPECT_TRUE(same_bits(chol[size_t(k)], LA[size_t(k)])) << "inverse's factor entry " << k;
            // The columns as the grid's search visits them.
            std::vector<double> cols;
            std::pair<std::vector<double> *, int> sink{&cols, N};
            vt_re_cov_columns(&c.ctx, c.S(), work.data(), [](void *arg, int col, const double *column) {
                auto *out = static_cast<std::pair<std::vector<double> *, int> *>(arg);
                for (int i = col; i < out->second; i++) out->first->push_back(column[i]);
            }, &sink);
            const std::vector<std::vector<double>> results = {{ld}, A, v, cov, D, Y, chol, cols};
            if (general) {
                general_results = results;
                continue;
            }
            const char *what[] = {"log det", "factor", "solve", "inverse", "whole inverse", "products", "inverse's factor", "columns"};
            for (size_t r = 0; r < results.size(); r++) {
                ASSERT_EQ(results[r].size(), general_results[r].size()) << what[r];
                for (size_t k = 0; k < results[r].size(); k++)
                    EXPECT_TRUE(same_bits(results[r][k], general_results[r][k])) << what[r] << " entry " << k << " against the general path";
            }
        }
    }
}

TEST(NestedJointFactor, APivotThatIsNotPositiveFailsWhereTheGeneralLoopsFail) {
    // Member 2's pivot, then the subject's (after the members' updates), made not positive.
    for (int bad : {2, 0}) {
        for (int general : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "bad pivot " << bad << (general ? ", general paths" : ", one-effect paths"));
            NestCase c = arrow(1, 1, 3);
            c.ctx.re_general_paths = uint8_t(general);
            std::vector<double> H = pattern_hessian(c, -1);
            if (bad > 0)
                H[size_t(num_packed_index(bad, bad))] = -0.0;
            else
                H[0] = 0.01;
            std::vector<double> A = c.nested(H), F = H;
            c.joints[0].joint_hess = A.data();
            double ld = 0.0, ref_ld = 0.0;
            EXPECT_FALSE(general_factor(c, F.data(), &ref_ld));
            EXPECT_FALSE(vt_re_joint_factor(&c.ctx, c.S(), &ld));
            // What the elimination had done when it stopped is the same.
            std::vector<double> FA = c.nested(F);
            for (int64_t k = 0; k < c.Z; k++) EXPECT_TRUE(same_bits(A[size_t(k)], FA[size_t(k)])) << "entry " << k;
        }
    }
}

// The nested products of the carry and the traces against the packed kernels on the whole
// matrices, whose entries off the pattern are zero (T) or any finite number (C).
TEST(NestedJointFactor, NestedProductsKeepTheKernelsBits) {
    for (int shape = 0; shape < 3; shape++) {
        SCOPED_TRACE(testing::Message() << "shape " << shape);
        NestCase c = shape == 0 ? arrow(1, 1, 5) : shape == 1 ? arrow(2, 2, 3) : tree3(1, 2, 1);
        const int N = c.N;
        const size_t NP = size_t(N) * (N + 1) / 2;
        std::vector<double> T(NP, 0.0), C(NP), x(static_cast<size_t>(N)), y(static_cast<size_t>(N)), ref(static_cast<size_t>(N));
        for (int i = 0; i < N; i++) {
            x[size_t(i)] = i == 2 ? -0.0 : 0.4 - 0.13 * i;
            for (int j = 0; j <= i; j++) {
                const size_t k = size_t(num_packed_index(i, j));
                C[k] = 0.9 / (1.0 + double(k)) - 0.02 * j;
                if (c.on(i, j)) T[k] = (i + j) % 4 == 3 ? 0.0 : 0.3 - 0.07 * i + 0.05 * j;
            }
        }
        std::vector<double> TA = c.nested(T), CA = c.nested(C);
        vt_re_profile_matvec(&c.ctx, c.S(), TA.data(), x.data(), y.data());
        num_packed_matvec_strided(x.data(), T.data(), ref.data(), 1, N);
        for (int i = 0; i < N; i++) EXPECT_TRUE(same_bits(y[size_t(i)], ref[size_t(i)])) << "product entry " << i;
        EXPECT_TRUE(same_bits(vt_re_profile_quadform(&c.ctx, c.S(), TA.data(), x.data()), num_packed_quadform(x.data(), T.data(), N, 1)));
        EXPECT_TRUE(same_bits(vt_re_profile_trace_product(&c.ctx, c.S(), CA.data(), TA.data()), num_packed_trace_product(C.data(), T.data(), N)));
        // Nested back to whole: the pattern's entries, zero elsewhere.
        std::vector<double> back(NP, -1.0);
        vt_re_profile_expand(&c.ctx, c.S(), TA.data(), back.data());
        for (size_t k = 0; k < NP; k++) EXPECT_TRUE(same_bits(back[k], T[k])) << "entry " << k;
    }
}

// The carried third derivatives: rows of parameters that no observation reached are
// neither cleared nor read. Against the full sums over every row of the whole matrices,
// those rows zero, the covariance any finite number off the pattern.
struct CarryCase {
    NestCase nest;
    std::vector<double> sums, X, Tr, work, C;
    int n, N;
    size_t Z;
    CarryCase(int n_params, NestCase shape) : nest(std::move(shape)), n(n_params), N(nest.N), Z(static_cast<size_t>(nest.Z)) {
        nest.ctx.n_params = n;
        SubjectJoint &J = nest.joints[0];
        // The case's vectors would move with nest: the links are made again for this copy.
        J.members = nest.members.data();
        for (size_t m = 0; m < nest.recs.size(); m++) nest.recs[m].joint = &nest.joints[m], nest.members[m] = &nest.recs[m];
        J.member_places = nest.places.data();
        J.member_of = nest.member_of.data();
        J.child_start = nest.child_start.data();
        J.children = nest.children.data();
        nest.ctx.levels = nest.level_ptrs.data();
        for (size_t l = 0; l < nest.levels.size(); l++) nest.level_ptrs[l] = &nest.levels[l];
        sums.assign(2 * size_t(n) + N, 0.0);
        X.assign(size_t(n) * N, 0.0);
        Tr.assign(size_t(n) * Z, 0.0);
        work.assign(size_t(N), 0.0);
        C.assign(Z, 0.0);
        J.outer_sums = sums.data();
        J.cross_deriv = X.data();
        J.carry_third = Tr.data();
        J.work_vec = work.data();
        J.cov_profile = C.data();
    }
    SubjectRecord *S() { return nest.S(); }
};

TEST(NestedCarry, RowsWithoutEntriesGiveTheFullSumsBits) {
    struct Case {
        const char *name;
        int n;
        int shape;                  // 0 five classes, 1 three levels, 2 a school alone
        std::vector<int> reached;   // parameters with an entry
        bool step_inf, cov_nan;
    };
    const Case cases[] = {
        {"one variance reached", 5, 0, {4}, false, false},
        {"none reached", 5, 0, {}, false, false},
        {"all reached", 4, 2, {0, 1, 2, 3}, false, false},
        {"an infinite step", 5, 1, {1}, true, false},
        {"a covariance with a NaN", 5, 1, {0, 2}, false, true},
        {"rows past the 63rd share a bit", 70, 0, {2, 65}, false, false},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        auto shape = [&] { return cs.shape == 0 ? arrow(1, 1, 4) : cs.shape == 1 ? tree3(1, 1, 1) : arrow(3, 1, 0); };
        CarryCase got(cs.n, shape());
        const int n = cs.n, N = got.N;
        const size_t NP = size_t(N) * (N + 1) / 2, Z = got.Z;
        NestCase &c = got.nest;
        std::vector<bool> reached(size_t(n), false);
        for (int i : cs.reached) reached[size_t(i)] = true;
        std::vector<double> step(static_cast<size_t>(N));
        for (int k = 0; k < N; k++) step[size_t(k)] = 0.25 * k - 0.4;
        if (cs.step_inf) step[size_t(N) - 1] = INFINITY;
        // The whole matrices of the reference, and the nested ones.
        std::vector<double> C(NP), Tr(size_t(n) * NP, 0.0), X(size_t(n) * N), sums(2 * size_t(n), 0.0), work(static_cast<size_t>(N));
        for (size_t k = 0; k < NP; k++) C[k] = 0.9 / (1.0 + double(k));
        if (cs.cov_nan) C[2] = NAN;
        std::vector<double> CA = c.nested(C);
        std::copy(CA.begin(), CA.end(), got.C.begin());
        for (int i = 0; i < n; i++) {
            sums[size_t(i)] = got.sums[size_t(i)] = 0.1 * i - 1.0;
            for (int k = 0; k < N; k++) X[size_t(i) * N + k] = got.X[size_t(i) * N + k] = 0.05 * (i - k);
            double *T = Tr.data() + size_t(i) * NP;
            for (int a = 0; a < N && reached[size_t(i)]; a++)
                for (int b = 0; b <= a; b++)
                    if (c.on(a, b)) T[num_packed_index(a, b)] = 0.3 + 0.01 * i - 0.02 * double(num_packed_index(a, b));
            std::vector<double> TA = c.nested(std::vector<double>(T, T + NP));
            // Rows whose bit is clear hold what an earlier subject left.
            for (size_t k = 0; k < Z; k++) got.Tr[size_t(i) * Z + k] = reached[size_t(i)] ? TA[k] : NAN;
        }
        // The rows past the 63rd were cleared together when the first of them was reached.
        SubjectJoint &J = c.joints[0];
        J.carry_rows = 0;
        for (int i = 0; i < n; i++) {
            if (!reached[size_t(i)]) continue;
            J.carry_rows |= uint64_t(1) << (i < 63 ? i : 63);
            if (i >= 63)
                for (int j = 63; j < n; j++)
                    if (!reached[size_t(j)]) std::fill_n(got.Tr.begin() + long(j) * long(Z), Z, 0.0);
        }
        // The full sums, every row taken.
        for (int i = 0; i < n; i++) {
            const double *T = Tr.data() + size_t(i) * NP;
            double *row = X.data() + size_t(i) * N;
            sums[size_t(i)] += 0.5 * num_packed_quadform(step.data(), T, N, 1) - num_dot_same_stride(row, step.data(), N, 1);
            num_packed_matvec_strided(step.data(), T, work.data(), 1, N);
            for (int k = 0; k < N; k++) row[k] -= work[size_t(k)];
            sums[size_t(n + i)] = num_packed_trace_product(C.data(), T, N);
        }
        vt_re_carry_step(&c.ctx, got.S(), step.data());
        vt_re_carry_traces(&c.ctx, got.S());
        for (int i = 0; i < 2 * n; i++)
            EXPECT_TRUE(same_bits(got.sums[size_t(i)], sums[size_t(i)])) << "sum " << i << ": " << got.sums[size_t(i)] << " against " << sums[size_t(i)];
        for (size_t k = 0; k < X.size(); k++) EXPECT_TRUE(same_bits(got.X[k], X[k])) << "X entry " << k;
    }
}

// The members' prior terms of the outer gradient on the one-effect path, against the
// general path's kernels: the sums, the rows of X, the gradient and the work cells each
// member leaves, bit for bit. The whole covariance is dense (as a search that forms it so
// leaves it), or the factor's with its pattern's entries finite, when no third derivatives
// by three effects move the modes.
struct PriorCase {
    NestCase nest;
    std::vector<std::vector<double>> store;   // every member's and level's arrays
    std::vector<double> sums, X, C, CA, sweep, work;
    int n, N;
    double *take(size_t k) {
        store.emplace_back(k, 0.0);
        return store.back().data();
    }
    // Members by their q (the first the outermost, at level 1; the rest at level 0).
    static NestCase shape(const std::vector<int> &qs) {
        std::vector<std::pair<int, int>> tree = {{1, -1}};
        for (size_t m = 1; m < qs.size(); m++) tree.push_back({0, 0});
        return NestCase({qs.size() > 1 ? qs[1] : 1, qs[0]}, tree);
    }
    PriorCase(int n_params, const std::vector<int> &qs) : nest(shape(qs)), n(n_params) {
        store.reserve(8 * qs.size() + 8);
        nest.ctx.n_params = n;
        N = nest.N;
        for (int l = 0; l < 2; l++) {
            nest.levels[size_t(l)].q_work = take(16);
            nest.levels[size_t(l)].diag_work = take(16);
        }
        for (size_t m = 0; m < qs.size(); m++) {
            const int q = qs[m], qq = q * (q + 1) / 2;
            SubjectRecord &M = nest.recs[m];
            M.eb_mode = take(size_t(q));
            M.g_inv_factor = take(size_t(qq));
            M.dg_sandwich = take(size_t(n) * qq);
            nest.joints[m].prior_mean = take(size_t(q));
            nest.joints[m].adj_work = take(3 * size_t(qq));
        }
        SubjectJoint &J = nest.joints[0];
        sums.assign(2 * size_t(n) + N, 0.0);
        X.assign(size_t(n) * N, 0.0);
        C.assign(size_t(N) * (N + 1) / 2, 0.0);
        CA.assign(size_t(nest.Z), 0.0);
        sweep.assign(size_t(N), 0.0);
        work.assign(size_t(N), 0.0);
        J.outer_sums = sums.data();
        J.cross_deriv = X.data();
        J.cov_profile = CA.data();
        J.sweep_vec = sweep.data();
        J.work_vec = work.data();
    }
    SubjectRecord *S() { return nest.S(); }
};

TEST(NestedOuterTerms, OneEffectMembersKeepTheKernelsBits) {
    struct Case {
        const char *name;
        std::vector<int> qs;
        int special;   // 0 none; 1 a mode at its mean as -0; 2 a NaN covariance; 3 an infinite mode; 4 a -0 sandwich
    };
    const Case cases[] = {
        {"school and four classes", {1, 1, 1, 1, 1}, 0},
        {"a mode at its mean, -0", {1, 1, 1}, 1},
        {"a NaN in the covariance", {1, 1, 1}, 2},
        {"an infinite mode", {1, 1}, 3},
        {"a sandwich of -0 is passed over", {1, 1, 1}, 4},
        {"two-effect school over one-effect classes", {2, 1, 1}, 0},
        {"one-effect school over two-effect classes", {1, 2, 2}, 0},
    };
    for (const Case &cs : cases)
        for (bool dense : {true, false}) {
            // The factor's covariance needs its factor for a NaN: the dense one stands in.
            if (!dense && cs.special == 2) continue;
            SCOPED_TRACE(testing::Message() << cs.name << (dense ? ", dense covariance" : ", the factor's covariance"));
            const int n = 4;
            PriorCase got(n, cs.qs), ref(n, cs.qs);
            for (PriorCase *c : {&got, &ref}) {
                const int N = c->N;
                for (size_t m = 0; m < cs.qs.size(); m++) {
                    SubjectRecord &M = c->nest.recs[m];
                    const int q = M.q, qq = q * (q + 1) / 2;
                    for (int j = 0; j < q; j++) {
                        M.eb_mode[j] = 0.37 * (m + 1) - 0.11 * j - 0.5;
                        M.joint->prior_mean[j] = 0.05 * j - 0.02 * m;
                    }
                    for (int k = 0; k < qq; k++) M.g_inv_factor[k] = 0.8 + 0.13 * k + 0.07 * m;
                    // Parameter 1 is the school's variance, 2 the classes', 0 and 3 in neither.
                    for (int i = 0; i < n; i++)
                        for (int k = 0; k < qq; k++) M.dg_sandwich[size_t(i) * qq + k] = i == (m == 0 ? 1 : 2) ? -0.45 + 0.06 * k + 0.01 * m : 0.0;
                    for (int k = 0; k < 3 * qq; k++) M.joint->adj_work[k] = -7.0;
                }
                if (cs.special == 1) c->nest.recs[2].eb_mode[0] = -0.0, c->nest.recs[2].joint->prior_mean[0] = 0.0;
                if (cs.special == 3) c->nest.recs[1].eb_mode[0] = INFINITY;
                if (cs.special == 4) c->nest.recs[2].dg_sandwich[2] = -0.0, c->nest.recs[2].dg_sandwich[3] = 1.5;
                for (size_t k = 0; k < c->C.size(); k++) c->C[k] = 0.6 / (1.0 + double(k)) - 0.01 * double(k);
                if (cs.special == 2) c->C[2] = NAN;
                c->CA = c->nest.nested(c->C);
                c->nest.joints[0].cov_profile = c->CA.data();
                c->nest.joints[0].dense_cov = dense ? c->C.data() : nullptr;
                for (int i = 0; i < 2 * n + N; i++) c->sums[size_t(i)] = i < n ? 0.3 * i - 0.4 : i < 2 * n ? 0.02 * i : 0.0;
                for (size_t k = 0; k < c->X.size(); k++) c->X[k] = 0.01 * double(k) - 0.1;
            }
            std::vector<double> grad(n, 0.0), ref_grad(n, 0.0);
            ref.nest.ctx.re_general_paths = 1;
            vt_re_outer_end(&ref.nest.ctx, ref.S(), 1.0, ref_grad.data());
            vt_re_outer_end(&got.nest.ctx, got.S(), 1.0, grad.data());
            for (int i = 0; i < n; i++) EXPECT_TRUE(same_bits(grad[size_t(i)], ref_grad[size_t(i)])) << "gradient " << i;
            for (int i = 0; i < n; i++) EXPECT_TRUE(same_bits(got.sums[size_t(i)], ref.sums[size_t(i)])) << "sum " << i << ": " << got.sums[size_t(i)] << " against " << ref.sums[size_t(i)];
            for (size_t k = 0; k < ref.X.size(); k++) EXPECT_TRUE(same_bits(got.X[k], ref.X[k])) << "X entry " << k;
            for (size_t m = 0; m < cs.qs.size(); m++) {
                const int q = cs.qs[m], qq = q * (q + 1) / 2;
                for (int k = 0; k < 3 * qq; k++)
                    EXPECT_TRUE(same_bits(got.nest.recs[m].joint->adj_work[k], ref.nest.recs[m].joint->adj_work[k])) << "member " << m << " work " << k;
            }
            for (int l = 0; l < 2; l++)
                for (int k = 0; k < 2; k++) {
                    EXPECT_TRUE(same_bits(got.nest.levels[size_t(l)].q_work[k], ref.nest.levels[size_t(l)].q_work[k])) << "level " << l << " w " << k;
                    EXPECT_TRUE(same_bits(got.nest.levels[size_t(l)].diag_work[k], ref.nest.levels[size_t(l)].diag_work[k])) << "level " << l << " v " << k;
                }
        }
}

}  // namespace
