// The estimation run through the optimizer extension and the procedure's result tables,
// on the output capture, with a hand-filled procedure context and an objective with a
// closed-form maximum-likelihood solution (a normal sample: mean and variance).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/core/host_core.h"
#include "host/ext/host_ext.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/parse/vt_parse.h"

namespace {

// Twenty values that sum to 101.4, so the mean is 5.07 and the variance with divisor N is 15.802 /
// 20 = 0.7901. Several tests below write the sample size as a literal 20, so adding a value here
// means changing them too.
const std::vector<double> kY = {4.1, 5.3, 3.8, 6.2, 5.0, 4.4, 5.9, 6.8, 3.5, 4.9,
                                5.6, 4.7, 5.2, 6.0, 4.3, 5.5, 4.8, 5.1, 6.4, 3.9};

// The storage behind one run. SetUp points the context and the problem into these members, so the
// object must stay where it is during a test, and a test that assigns x anew also sets p.x again,
// since an assignment may move a vector's elements.
struct Fixture {
    ProcContext ctx;
    NlpProblem p{};
    NlpJob job{};
    int crit_runs[20] = {};
    double nobs = 0;
    // The start is mu = 4, s2 = 2. kNumBig stands for no bound; the lower bound of 1e-8 on s2
    // keeps the logarithm and the divisions of the objective defined.
    std::vector<double> x{4.0, 2.0}, vec{std::vector<double>(12, 0.0)}, lower{-kNumBig, 1e-8},
        upper{kNumBig, kNumBig};
    std::vector<int> status{0, 0};
    NlpName names[2];
    // Calls are numbered from 0: fail_at = 0 fails the first evaluation, and -1 matches no call.
    int fail_at = -1, calls = 0;
    bool wrong_gradient = false;   // injected: the mean's derivative with a wrong sign
    RandomLevel level{};
    RandomLevel *levels[1] = {&level};
};

// The way from the callback, which receives just the problem, to the fixture with its counters and
// switches. Set in SetUp and cleared in TearDown, so it is valid during a test of EstimationTest.
Fixture *g_fx = nullptr;

// -log L of N(mu, s2) and its gradient.
int normal_objective(NlpProblem *p) {
    Fixture &f = *g_fx;
    // The count goes up even when the call fails, so the fault strikes once and the next
    // evaluation goes through unless calls is set back.
    if (f.calls++ == f.fail_at) return 1;
    double mu = p->x[0], s2 = p->x[1];
    // Written as a negation so that a NaN variance is refused along with zero and negative ones.
    if (!(s2 > 0)) return 1;
    double ss = 0, s = 0;
    for (double y : kY) {
        ss += (y - mu) * (y - mu);
        s += y - mu;
    }
    double N = static_cast<double>(kY.size());
    // The sum of squares is taken about the trial mu, not the sample mean. At the start (4, 2) it
    // is 15.802 + 20 * 1.07^2 = 38.7.
    p->f = 0.5 * (N * std::log(2 * M_PI * s2) + ss / s2);
    // The context's copy of the value must agree with the problem's, as it does after a pass of
    // the real likelihood.
    f.ctx.objective_value = p->f;
    // A value pass leaves the gradient as it was. At the start s = 21.4, so the derivatives are
    // -21.4 / 2 = -10.7 for the mean and 0.5 * (20 / 2 - 38.7 / 4) = 0.1625 for the variance.
    if (f.ctx.deriv_order == 1) {
        p->gradient[0] = -s / s2;
        p->gradient[1] = 0.5 * (N / s2 - ss / (s2 * s2));
        if (f.wrong_gradient) p->gradient[0] = -p->gradient[0];
    }
    return 0;
}

// Builds a context and an optimizer problem by hand, as the procedure's set-up would leave them,
// and gives the tests look-ups into the captured tables and messages. Each test gets a fresh
// Fixture, but the capture, the message list and the injected faults are shared by the whole
// process, so SetUp resets them.
class EstimationTest : public ::testing::Test {
protected:
    Fixture fx;

    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        host_output_register_services();
        host_ext_register_services();
        mod_root = host_root();
        mod_session = host_session();
        // Without these two resets, issued() and table() could find what an earlier test left
        // behind and let a check pass wrongly.
        hm_issued_clear();
        ho_reset();
        host_log_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        host_listing_set_sink([](int, const char *, size_t, void *) {}, nullptr);
        // Disarms the injected faults first, because a test may end, or stop at a failed ASSERT,
        // with one still armed.
        for (int k = 0; k < 3; ++k) hxznlo_fail_at(k, 0);
        qalnlopr_fail_load(false);
        g_fx = &fx;

        // Must come before the first assignment to a field: the context has no initializer in
        // Fixture, and the tests count on zero counts, null pointers and options that are off.
        std::memset(static_cast<void *>(&fx.ctx), 0, sizeof fx.ctx);
        ProcContext &c = fx.ctx;
        // The second attribute is an output: it goes in as null and holds the new manager after
        // the call. The 7 is the length of "manager".
        OutputAttr a[2] = {mod_attr_counted(kOutKeyClass, "manager", 7), mod_attr_object(kOutKeyCreated, nullptr)};
        ASSERT_GE(mod_invoke_method(host_output_root(), nullptr, kOutCreate, 2, a), 0);
        c.output_manager = a[1].value.p;
        vt_estimation_begin_run(&c);
        c.use_external_optimizer = 1;
        c.n_params = 2;
        c.n_obs_used = static_cast<int>(kY.size());
        c.n_obs_read = c.n_obs_used;
        c.alpha = 0.05;
        c.singvar = 1e-12;
        c.param_name_max = 2;
        c.optrec = &fx.p;
        c.nlp_job = &fx.job;
        // The run reports the number of observations through this pointer; it starts at 0, so the
        // 20 checked after a fit was written by the run.
        fx.job.nobs_block = &fx.nobs;

        const char *nm[2] = {"mu", "s2"};
        for (int i = 0; i < 2; ++i) {
            fx.names[i].len = 2;
            // A name is a 32-byte field padded with blanks and has no terminator; its length is
            // held apart in len.
            std::memset(fx.names[i].text, ' ', 32);
            std::memcpy(fx.names[i].text, nm[i], 2);
        }
        NlpProblem &p = fx.p;
        p.n = 2;
        // A packed symmetric matrix of n rows has n(n + 1) / 2 elements, 3 for two parameters.
        p.packed_len = 3;
        // Newton-Raphson with Ridging, as the specifications table prints it.
        p.technique = 4;
        p.x = fx.x.data();
        p.gradient = fx.vec.data();
        p.lower = fx.lower.data();
        p.upper = fx.upper.data();
        p.status = fx.status.data();
        p.param_names = fx.names;
        p.crit_runs = fx.crit_runs;
        // One function serves both callbacks, so calls and fail_at count value and gradient
        // requests together.
        p.objective_fn = &normal_objective;
        p.gradient_fn = &normal_objective;
        p.owner = &c;
        p.job = &fx.job;
        p.max_iter = 50;
        p.max_func = 500;
        p.max_time = kNumBig;
        p.min_iter = -1;
        p.aux_limit = 20;
        p.absconv = -1.3407807929942596e154;
        // Ten to the power of minus FDIGITS, about 2.2e-13. It has to follow fdigits below if that
        // changes.
        p.fconv = std::pow(10.0, -12.653559774527022);
        p.gconv = 1e-8;
        p.absgconv = 1e-5;
        p.feas_tol = 1e-8;
        p.hess_sing_tol = 1e-8;
        p.fdigits = 12.653559774527022;
        p.cdigits = 15.653559774527022;
        p.instep = 1;
        p.max_step = kNumBig;
        p.max_step_iters = 2147483647;
        p.restart = 2147483647;
        p.step_warn = 1e20;
        p.fd_switch = 100;
        p.release_tol = num_missing;
        p.damp_step = num_missing;
        p.ls_precision = num_missing;
        p.inhessian = num_missing;
        p.optcheck_radius = num_missing;
    }
    // The instance goes before the extension that made it. A test that puts a FakeInstance in
    // znlo_inst has to take it out again first, since that one has no methods to destroy it with
    // and lives on the test's stack.
    void TearDown() override {
        host_log_set_sink(nullptr, nullptr);
        host_listing_set_sink(nullptr, nullptr);
        if (fx.ctx.znlo_inst) {
            auto *inst = static_cast<ZnloInstance *>(fx.ctx.znlo_inst);
            inst->methods->destroy(&inst);
        }
        if (fx.ctx.znlo_ext) static_cast<HostExtension *>(fx.ctx.znlo_ext)->ops->release(static_cast<HostExtension *>(fx.ctx.znlo_ext));
        g_fx = nullptr;
    }

    // Gives the last table of that name, because a test may write the same table several times.
    // The pointer leads into the capture, so look the table up again after a further write instead
    // of keeping it.
    static const HoTable *table(const std::string &name) {
        const HoTable *found = nullptr;
        for (const HoTable &t : ho_capture().tables)
            if (t.name == name) found = &t;
        return found;
    }
    // Judges the last table of that name alone; an earlier one that was published does not count.
    static bool published(const std::string &name) {
        const HoTable *t = table(name);
        return t && t->published;
    }
    static int column(const HoTable &t, const std::string &name) {
        for (size_t k = 0; k < t.columns.size(); ++k)
            if (t.columns[k].name == name) return static_cast<int>(k);
        return -1;
    }
    // Reads a cell's eight bytes as a double, so it suits numeric columns; integer cells are read
    // through .i and texts through .text. An unknown column fails the test and gives NaN, which
    // then fails the caller's comparison as well.
    static double number(const HoTable &t, size_t row, const std::string &col) {
        int k = column(t, col);
        EXPECT_GE(k, 0) << col;
        if (k < 0) return NAN;
        double v;
        std::memcpy(&v, &t.rows[row][static_cast<size_t>(k)].bits, 8);
        return v;
    }
    // Looks through the messages since the last hm_issued_clear, so a loop over cases has to clear
    // them each time round.
    static bool issued(int cat, int num) {
        for (const HmIssued &m : hm_issued())
            if (m.catalogue == cat && m.number == num) return true;
        return false;
    }
};

// G = L L' and its Jacobian by L's elements, packed by rows. The Jacobian against central
// differences of the product (exact to rounding: G is quadratic in L), at a regular factor
// and at one with a zero pivot, where the map's Jacobian loses rank; the factor of a G on
// the edge against its closed form.
TEST(GFactorMap, JacobianAgainstDifferencesAndFactorOfAnEdge) {
    // Lower triangles by rows: {2.0, 0.7, 1.3} is L = [2; 0.7 1.3], whose G is {4, 1.4, 2.18}.
    const std::vector<std::vector<double>> factors = {
        {2.0, 0.7, 1.3},                       // q 2
        {2.0, 0.7, 0.0},                       // q 2, on the edge
        {1.5, -0.4, 0.9, 0.3, 1.1, 0.6},       // q 3
        {1.5, -0.4, 0.9, 0.3, 1.1, 0.0},       // q 3, the last pivot 0
    };
    for (const auto &L : factors) {
        const int qq = int(L.size()), q = qq == 3 ? 2 : 3;
        std::vector<double> J(size_t(qq) * qq), up(qq), dn(qq), Lp(L);
        vt_g_factor_jacobian(q, L.data(), J.data());
        for (int m = 0; m < qq; m++) {
            // Since the product is quadratic, a central difference has no truncation error and the
            // step can be large, which keeps cancellation small. For the first element of the
            // first factor: (2.001^2 - 1.999^2) / 0.002 = 4 = 2 * 2.
            const double h = 1e-3;
            Lp = L;
            Lp[m] += h;
            vt_g_from_factor(q, Lp.data(), up.data());
            // Twice h, because the element already carries the step upwards.
            Lp[m] -= 2 * h;
            vt_g_from_factor(q, Lp.data(), dn.data());
            // A row of J belongs to an element of G and a column to an element of L, both in
            // packed order.
            for (int i = 0; i < qq; i++)
                EXPECT_NEAR(J[size_t(i) * qq + m], (up[i] - dn[i]) / (2 * h), 1e-12) << "q " << q << " G " << i << " L " << m;
        }
        // Back to the factor: the same L (positive pivots), least share as the last pivot's.
        std::vector<double> G(qq), back(qq);
        vt_g_from_factor(q, L.data(), G.data());
        const double least = vt_g_factor_of(q, G.data(), back.data(), 0.0);
        for (int i = 0; i < qq; i++) EXPECT_NEAR(back[i], L[i], 1e-12) << "q " << q << " L " << i;
        // A pivot's share is its square over the diagonal of G, here 1.69 / 2.18 = 0.775 for the
        // first factor. The last pivot has the least share in each of the four factors; a new
        // factor with a smaller share earlier on would need another expected value.
        const double last = L[qq - 1] * L[qq - 1] / G[qq - 1];
        EXPECT_NEAR(least, last, 1e-12) << "q " << q;
    }
    // G = v v' with v = (2, 1): L = [2; 1 0]; a floor share raises the last pivot to it.
    const double G[] = {4.0, 2.0, 1.0};
    double L[3];
    EXPECT_NEAR(vt_g_factor_of(2, G, L, 0.0), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(L[0], 2.0);
    EXPECT_DOUBLE_EQ(L[1], 1.0);
    EXPECT_DOUBLE_EQ(L[2], 0.0);
    // The last diagonal of G is 1, so a floor share of 1e-10 makes the squared pivot 1e-10 and the
    // pivot 1e-5.
    vt_g_factor_of(2, G, L, 1e-10);
    EXPECT_NEAR(L[2], 1e-5, 1e-18);
}

// The record starts with the estimate, its standard error, the degrees of freedom and alpha; the
// call fills in the rest. With a standard error of 1 the limits are the estimate plus and minus
// the t quantile itself.
TEST(TTest, CasesAgainstPublishedValues) {
    TTestRecord t{2.0, 1.0, 10.0, 0.05, 0, 0, 0, 0};
    EXPECT_EQ(vt_t_test(&t), 0);
    EXPECT_DOUBLE_EQ(t.t_value, 2.0);
    EXPECT_NEAR(t.p_value, 0.073388034770741, 1e-12);   // two-sided t(10) at 2
    EXPECT_NEAR(t.lower, 2.0 - 2.228138851986273, 1e-10);
    EXPECT_NEAR(t.upper, 2.0 + 2.228138851986273, 1e-10);

    // Missing values are NaNs told apart by their bits, and a NaN compares unequal even to itself,
    // so they are compared as integers.
    auto bits = [](double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return u;
    };
    // A zero standard error under an estimate that is not zero still counts as a test: the result
    // is 0, p is exactly 0, and t and the lower limit get special values of their own instead of
    // the ordinary missing one.
    TTestRecord z{1.5, 0.0, 10.0, 0.05, 0, 0, 0, 0};
    EXPECT_EQ(vt_t_test(&z), 0);
    EXPECT_EQ(bits(z.t_value), 0xFFFFB60000000000ull);
    EXPECT_EQ(z.p_value, 0.0);
    EXPECT_EQ(bits(z.lower), 0xFFFFB20000000000ull);

    // Zero over zero decides nothing, and neither does a missing estimate: both give 1 and
    // ordinary missing results.
    TTestRecord both{0.0, 0.0, 10.0, 0.05, 0, 0, 0, 0};
    EXPECT_EQ(vt_t_test(&both), 1);
    EXPECT_EQ(bits(both.p_value), 0xFFFFD10000000000ull);
    TTestRecord nan{num_missing, 1.0, 10.0, 0.05, 0, 0, 0, 0};
    EXPECT_EQ(vt_t_test(&nan), 1);
    EXPECT_EQ(bits(nan.upper), 0xFFFFD10000000000ull);

    // A failed tail (DF 0) is no probability: p is missing, never negative.
    TTestRecord bad{2.0, 1.0, 0.0, 0.05, 0, 0, 0, 0};
    EXPECT_EQ(vt_t_test(&bad), 0);
    EXPECT_EQ(bits(bad.p_value), 0xFFFFD10000000000ull);
    EXPECT_EQ(bits(bad.lower), 0xFFFFD10000000000ull);
}

TEST(BoundSnapping, ToleranceAndFixedParameters) {
    // The last is within the tolerance but free: the optimizer found it off its bound on
    // its own scale (a variance in small units), and it stays an estimate.
    double x[4] = {1e-9, 1e-9, 5 - 1e-7, 1e-9};
    const double lo[4] = {0, 0, -kNumBig, 0}, up[4] = {kNumBig, kNumBig, 5, kNumBig};
    const int32_t st[4] = {1, 2, -1, 0};
    // The tolerance grows with the bound: 1e-8 * (1 + 5) = 6e-8 for the third element, less than
    // its distance of 1e-7. The first moves because its status says it is at its lower bound; the
    // second, of status 2, stays although it is just as near.
    vt_snap_to_bounds(4, x, lo, up, st, 1e-8, 0);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 1e-9);
    EXPECT_EQ(x[2], 5 - 1e-7);   // 1e-7 > 1e-8 * 6
    EXPECT_EQ(x[3], 1e-9);
    vt_snap_to_bounds(4, x, lo, up, st, 1e-8, 1);
    EXPECT_EQ(x[2], 5.0);        // B = 1e-7: 6e-7 > 1e-7
    EXPECT_EQ(x[3], 1e-9);
}

// Codes -7 and -8 are warnings, and a positive code is a success. Code -5 depends on the other two
// arguments: 2 against 5 gives 0, while 6 against 5 gives 1012.
TEST(FailureMapping, Codes) {
    EXPECT_EQ(vt_failure_severity(-7, 3, -1), 4);
    EXPECT_EQ(vt_failure_severity(-8, 3, -1), 4);
    EXPECT_EQ(vt_failure_severity(-5, 2, 5), 0);
    EXPECT_EQ(vt_failure_severity(-5, 6, 5), 1012);
    EXPECT_EQ(vt_failure_severity(-6, 0, -1), 1012);
    EXPECT_EQ(vt_failure_severity(-9, 0, -1), 1012);
    EXPECT_EQ(vt_failure_severity(3, 0, -1), 0);
}

TEST_F(EstimationTest, NormalSampleFitAgreesWithTheClosedForm) {
    fx.ctx.cov = fx.ctx.corr = 1;
    ASSERT_EQ(vt_optimize_external(&fx.ctx), 0);
    EXPECT_GT(fx.ctx.opt_status, 0);
    EXPECT_EQ(fx.nobs, 20.0);
    const double N = 20;
    double mean = 0, ss = 0;
    for (double y : kY) mean += y / N;
    for (double y : kY) ss += (y - mean) * (y - mean);
    const double s2 = ss / N;

    const HoTable *pe = table("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    ASSERT_TRUE(pe->published);
    ASSERT_EQ(pe->rows.size(), 2u);
    EXPECT_NEAR(number(*pe, 0, "Estimate"), mean, 1e-6 * mean);
    EXPECT_NEAR(number(*pe, 1, "Estimate"), s2, 1e-6 * s2);
    // The inverse of the Hessian at the optimum is diagonal, with s2 / N = 0.0395 and 2 s2^2 / N =
    // 0.0624, so the errors are about 0.199 and 0.250.
    EXPECT_NEAR(number(*pe, 0, "StandardError"), std::sqrt(s2 / N), 1e-5 * std::sqrt(s2 / N));
    EXPECT_NEAR(number(*pe, 1, "StandardError"), std::sqrt(2 * s2 * s2 / N), 1e-5 * std::sqrt(2 * s2 * s2 / N));
    EXPECT_EQ(number(*pe, 0, "DF"), N);   // no RANDOM statement: DF = N
    EXPECT_NEAR(number(*pe, 0, "tValue"), mean / std::sqrt(s2 / N), 1e-4);
    EXPECT_EQ(pe->rows[0][0].text, "mu");

    const HoTable *fs = table("FitStatistics");
    ASSERT_NE(fs, nullptr);
    // At the optimum ss / s2 is N, which reduces -2 log L to this form, about 52.05.
    const double m2ll = N * std::log(2 * M_PI * s2) + N;
    EXPECT_NEAR(number(*fs, 0, "Value"), m2ll, 1e-9 * std::fabs(m2ll));
    // The criteria follow in a fixed order, with p = 2 and N = 20: 2p = 4 is added for AIC, 2p *
    // 20 / 17 = 4.71 for AICC and p log N = 5.99 for BIC.
    EXPECT_NEAR(number(*fs, 1, "Value"), m2ll + 4, 1e-8);
    EXPECT_NEAR(number(*fs, 2, "Value"), m2ll + 2 * (2 * 20.0 / 17.0), 1e-8);
    EXPECT_NEAR(number(*fs, 3, "Value"), m2ll + 2 * std::log(N), 1e-8);

    ASSERT_TRUE(published("IterHistory"));
    const HoTable *history = table("IterHistory");
    ASSERT_GE(history->rows.size(), 1u);
    // The problem's count is the last row's, which the likelihood's messages quote.
    EXPECT_EQ(fx.p.iteration_count, history->rows.back()[static_cast<size_t>(column(*history, "Iter"))].i);
    EXPECT_GE(fx.p.iteration_count, 1);
    const HoTable *cs = table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr);
    // The second column is the status as a number: 0 for convergence, 1 for a failure or a limit
    // reached.
    EXPECT_EQ(cs->rows[0][1].i, 0);
    EXPECT_NE(cs->rows[0][0].text.find("convergence criterion satisfied"), std::string::npos);

    const HoTable *cov = table("CovMatParmEst");
    ASSERT_NE(cov, nullptr);
    EXPECT_NEAR(number(*cov, 0, "mu"), s2 / N, 1e-6 * s2 / N);
    // The mixed derivative of the objective is s / s2^2, which vanishes at the sample mean, hence
    // the absolute tolerance around zero.
    EXPECT_NEAR(number(*cov, 0, "s2"), 0.0, 1e-9);
    const HoTable *corr = table("CorrMatParmEst");
    ASSERT_NE(corr, nullptr);
    EXPECT_EQ(number(*corr, 1, "s2"), 1.0);
    EXPECT_FALSE(issued(kVtMsgs, kVtMsgExtUnavailable));
    EXPECT_EQ(qalnlopr_commands_seen(kBridgeJob) > 0, true);
}

TEST_F(EstimationTest, ExtensionThatCannotBeLoadedOrCreated) {
    for (int fault : {kHxznloFaultLoad, kHxznloFaultCreate}) {
        hm_issued_clear();
        // Severity only rises during a run, so without this the second fault would be checked
        // against what the first one left.
        fx.ctx.severity = 0;
        hxznlo_fail_at(fault, 1);
        EXPECT_EQ(vt_optimize_external(&fx.ctx), 1012);
        EXPECT_EQ(fx.ctx.severity, 1012);
        EXPECT_TRUE(issued(kVtMsgs, kVtMsgExtUnavailable));
        // A null instance also tells TearDown that there is nothing to destroy.
        EXPECT_EQ(fx.ctx.znlo_inst, nullptr);
    }
}

TEST_F(EstimationTest, StartThatCannotBeEvaluatedFailsTheGroupAndShowsWhy) {
    fx.fail_at = 0;
    int r = vt_optimize_external(&fx.ctx);
    EXPECT_LT(fx.ctx.opt_status, 0);
    // The failure stands in the run's severity; the step's own result lets the driver go on
    // to the gradient records and MCMC, which run whatever the fit's status.
    EXPECT_EQ(fx.ctx.severity, 1012) << "a failed fit is not reported as success";
    EXPECT_EQ(r, 0);
    // A failed start writes its convergence status but no fit statistics, which would have no
    // valid objective behind them.
    EXPECT_EQ(table("FitStatistics"), nullptr);
    const HoTable *cs = table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->rows[0][1].i, 1);
}

TEST_F(EstimationTest, StartAndHessOptionsWriteTheStartingAndFinalHessians) {
    fx.ctx.start = fx.ctx.hess = 1;
    ASSERT_EQ(vt_optimize_external(&fx.ctx), 0);
    for (const char *name : {"StartingValues", "StartingHessian", "Hessian", "ParameterEstimates"})
        EXPECT_TRUE(published(name)) << name;
    // d2/dmu2 of -log L is N / s2: 20 / 2 at the start.
    EXPECT_NEAR(number(*table("StartingHessian"), 0, "mu"), 10.0, 1e-5);
    const HoTable *sv = table("StartingValues");
    // The table must show the point before the optimizer moved it, 4 and not the final mean of
    // 5.07, and at the start there are no standard errors to print.
    EXPECT_EQ(number(*sv, 0, "Estimate"), 4.0);
    EXPECT_EQ(column(*sv, "StandardError"), -1);
}

TEST_F(EstimationTest, GroupFailingThenGroupFitting) {
    // Two BY groups on one context: the first cannot be evaluated, the second fits with
    // a fresh instance; the first group's instance is gone.
    fx.fail_at = 0;
    EXPECT_EQ(vt_optimize_external(&fx.ctx), 0);
    EXPECT_EQ(fx.ctx.severity, 1012);
    EXPECT_LT(fx.ctx.opt_status, 0);
    // Taken after the failed group, so that an equal count after the second shows that one
    // instance was freed for the one created.
    long live = hxznlo_live_instances();
    fx.fail_at = -1;
    fx.x = {4.0, 2.0};
    fx.p.x = fx.x.data();
    EXPECT_EQ(vt_optimize_external(&fx.ctx), 0);
    EXPECT_GT(fx.ctx.opt_status, 0);
    EXPECT_EQ(hxznlo_live_instances(), live);
    EXPECT_TRUE(published("ParameterEstimates"));
    EXPECT_TRUE(published("FitStatistics"));
    EXPECT_EQ(fx.ctx.severity, 1012);   // the run's severity only rises
}

TEST_F(EstimationTest, CovarianceAndBridgeFailuresAreWarnings) {
    // Both faults are armed in a single run to show that neither hides the other's message and
    // that the fit and its estimates outlive both.
    hxznlo_fail_at(kHxznloFaultCovariance, 1);
    qalnlopr_fail_load(true);
    EXPECT_EQ(vt_optimize_external(&fx.ctx), 4);
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgExtNoCovariance));
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgBridgeFailed));
    EXPECT_GT(fx.ctx.opt_status, 0);
    EXPECT_TRUE(published("ParameterEstimates"));
    qalnlopr_fail_load(false);
}

TEST_F(EstimationTest, FunctionDigitsAndConvergenceCriterionWithLevels) {
    struct Case {
        double fdigits;
        int levels;
        double want;
    };
    // The default FDIGITS is -log10(eps) - 3 = 12.65...: the run takes 3 digits more (all of
    // -log10(eps)) with one level and half of those with several; a value given stays.
    const Case cases[] = {{12.653559774527022, 1, 15.653559774527022},
                          {12.653559774527022, 2, 15.653559774527022 / 2},
                          {10.0, 2, 10.0}};
    RandomLevel a{}, b{};
    a.n_subjects = b.n_subjects = a.n_subjects_rep = b.n_subjects_rep = 10;
    a.n_effects = b.n_effects = 1;
    RandomLevel *lv[2] = {&a, &b};
    for (const Case &c : cases) {
        // Set again for each case along with the start, so that no case depends on what the run
        // before it left in the problem.
        fx.p.fdigits = c.fdigits;
        fx.ctx.n_random = c.levels;
        fx.ctx.levels = lv;
        fx.x = {4.0, 2.0};
        fx.p.x = fx.x.data();
        vt_optimize_external(&fx.ctx);
        auto *inst = static_cast<ZnloInstance *>(fx.ctx.znlo_inst);
        ASSERT_NE(inst, nullptr);
        // The adjusted digits are read from the instance's options, where the run puts them for
        // the optimizer.
        EXPECT_DOUBLE_EQ(inst->options->fdigits, c.want);
        if (c.levels > 1) {
            // FCONV has to follow the reduced digits: 15.65 / 2 = 7.83 digits give about 1.5e-8,
            // and the given 10 digits give 1e-10.
            EXPECT_NEAR(inst->options->fconv, std::pow(10.0, -c.want), 1e-12 * std::pow(10.0, -c.want));
        }
    }
}

TEST(HessianRecord, CountBeyondTheBufferIsRefused) {
    double values[4] = {1, 2, 3, 4}, out[4] = {0, 0, 0, 9};
    ZnloHessianRec h{};
    h.values = values;
    h.count = 4;   // n = 2 leaves room for 3
    EXPECT_FALSE(vt_copy_hessian_record(&h, out, 2));
    // A refused record leaves the target untouched; no part of it is copied.
    EXPECT_EQ(out[0], 0.0);
    h.count = 3;
    EXPECT_TRUE(vt_copy_hessian_record(&h, out, 2));
    EXPECT_EQ(out[2], 3.0);
    // The 9 stands just past the room for n = 2 and shows that the copy stops at 3 elements.
    EXPECT_EQ(out[3], 9.0);
    h.count = -1;
    EXPECT_FALSE(vt_copy_hessian_record(&h, out, 2));
}

TEST_F(EstimationTest, TimeLimitIsAFailureNotASuccess) {
    fx.p.max_time = 0;   // MAXTIME not positive: code -9 before any iteration
    int r = vt_optimize_external(&fx.ctx);
    EXPECT_EQ(fx.ctx.opt_status, -9);
    // As with a failed start, the step itself gives 0 and the failure is carried by the severity
    // and the status table.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fx.ctx.severity, 1012);
    const HoTable *cs = table("ConvergenceStatus");
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->rows[0][1].i, 1);
    EXPECT_NE(cs->rows[0][0].text.find("MAXTIME"), std::string::npos);
}

TEST_F(EstimationTest, IterationLimitPublishesTheHistoryWithAWarning) {
    fx.p.max_iter = 1;
    int r = vt_optimize_external(&fx.ctx);
    EXPECT_EQ(fx.ctx.opt_status, -8);
    EXPECT_EQ(r, 0);
    // The limit is a warning where the time limit is a failure, so the estimates reached so far
    // are still published.
    EXPECT_EQ(fx.ctx.severity, 4);
    ASSERT_TRUE(published("IterHistory"));
    // One iteration gives one row: the event at the start opens the table without adding to it.
    EXPECT_EQ(table("IterHistory")->rows.size(), 1u);
    EXPECT_EQ(table("ConvergenceStatus")->rows[0][1].i, 1);
    EXPECT_TRUE(published("ParameterEstimates"));
}

TEST_F(EstimationTest, MatrixTablesWithZeroAndBoundaryVariances) {
    // The fit comes first because it gives the estimation state its arrays; the covariance is then
    // overwritten by hand.
    ASSERT_EQ(vt_optimize_external(&fx.ctx), 0);
    VtEstimation *e = vt_estimation(&fx.ctx);
    fx.ctx.singvar = 0.5;
    // var(mu) = 0.5 exactly SINGVAR, var(s2) = 2, cov 1.2: correlation 1.2/1 > 1.
    e->cov_estimates[0] = 0.5;
    e->cov_estimates[1] = 1.2;
    e->cov_estimates[2] = 2.0;
    // Mode 1 writes the covariance matrix and mode 2 the correlations, from the same packed array.
    e->table_mode = 1;
    write_matrix_table_ext(&fx.ctx);
    e->table_mode = 2;
    write_matrix_table_ext(&fx.ctx);
    const HoTable *cov = table("CovMatParmEst");
    const HoTable *corr = table("CorrMatParmEst");
    ASSERT_NE(cov, nullptr);
    ASSERT_NE(corr, nullptr);
    EXPECT_EQ(number(*cov, 0, "s2"), 1.2);            // >= SINGVAR keeps the covariance
    EXPECT_TRUE(!std::isfinite(number(*corr, 0, "s2")));   // > SINGVAR needed for correlations
    // The diagonal stays 1 even where the variance is too small for the correlations beside it.
    EXPECT_EQ(number(*corr, 0, "mu"), 1.0);
    e->cov_estimates[0] = 0.7;
    e->table_mode = 2;
    write_matrix_table_ext(&fx.ctx);
    EXPECT_EQ(number(*table("CorrMatParmEst"), 1, "mu"), 1.0);   // 1.2/sqrt(1.4) bounded to 1
    // A variance below SINGVAR blanks its whole row and column, so the covariance with s2 is
    // missing as well.
    e->cov_estimates[0] = 0.0;
    e->table_mode = 1;
    write_matrix_table_ext(&fx.ctx);
    EXPECT_TRUE(!std::isfinite(number(*table("CovMatParmEst"), 0, "mu")));
    EXPECT_TRUE(!std::isfinite(number(*table("CovMatParmEst"), 1, "mu")));
}

TEST_F(EstimationTest, EmpiricalSandwichFromTheCrossproducts) {
    // C = [[2, 1], [1, 3]], crossproducts M = [[1, 0], [0, 4]]: C M C = [[8, 14], [14, 37]].
    double M[3] = {1, 0, 4};
    fx.ctx.empirical = 1;
    fx.ctx.empirical_done = 1;
    fx.ctx.empirical_matrix = M;
    fx.ctx.singvar = 1e-12;
    VtEstimation *e = vt_estimation(&fx.ctx);
    // No optimization runs in this test, so the arrays for two parameters have to be made here
    // before they are filled.
    ASSERT_EQ(vt_estimation_arrays(e, 2), 0);
    e->cov_estimates[0] = 2;
    e->cov_estimates[1] = 1;
    e->cov_estimates[2] = 3;
    vt_sandwich_errors(&fx.ctx, 2);
    // C M is [[2, 4], [1, 12]], and times C that gives 8, 14 and 37. The result replaces the
    // covariance in place, and the standard errors are taken from the new diagonal.
    EXPECT_DOUBLE_EQ(e->cov_estimates[0], 8);
    EXPECT_DOUBLE_EQ(e->cov_estimates[1], 14);
    EXPECT_DOUBLE_EQ(e->cov_estimates[2], 37);
    EXPECT_DOUBLE_EQ(e->std_errors[1], std::sqrt(37.0));
    EXPECT_TRUE(e->crossprod_ready);
    // Without finished crossproducts the sandwich is given up with a warning, not an error.
    fx.ctx.empirical_done = 0;
    vt_sandwich_errors(&fx.ctx, 2);
    EXPECT_TRUE(issued(kVtMsgs, kVtMsgSandwichFailed));
    EXPECT_EQ(fx.ctx.severity, 4);
}

// Records of an instance made by hand: the iteration tables read nothing else.
struct FakeInstance {
    ZnloInstance head{};
    ZnloProblemRec problem{};
    ZnloBoundsRec bounds{};
    ZnloTechniqueRec technique{};
    ZnloEventRec event{};
    ZnloIterateRec iterate{};
    double x[2] = {1, 2}, g[2] = {0.1, 0.2};
    int runs[20] = {};
    // The head points at the object's own members, so a FakeInstance must not be copied or moved
    // and must outlive its stay in znlo_inst.
    FakeInstance(int tech) {
        head.problem = &problem;
        head.bounds = &bounds;
        head.technique = &technique;
        head.event = &event;
        head.iterate = &iterate;
        technique.technique = tech;
        problem.n = 2;
        problem.gradient = g;
        iterate.x = x;
        event.crit_runs = runs;
    }
};

TEST_F(EstimationTest, HistoryIsPublishedWhenTheStartFailsAfterItOpened) {
    for (int code : {-1, -2, 105}) {
        FakeInstance fake(11);
        // The count that the status text for code 105, the FCONV criterion, has to quote.
        fake.runs[4] = 3;
        fx.ctx.znlo_inst = &fake.head;
        VtEstimation *e = vt_estimation(&fx.ctx);
        // The estimation state outlives each pass of the loop, so the mark left by the code before
        // must be cleared or the check at the end would prove nothing.
        e->status_written = 0;
        // The mode tells the writer which event it serves: 10 opens the tables at the start, 1
        // adds an iteration, and 1000 plus the code ends the run, so -1 becomes 999 and 105
        // becomes 1105.
        e->table_mode = 10;
        write_iteration_tables(&fx.ctx);
        fake.iterate.iteration = 1;
        fake.problem.f = 5;
        e->table_mode = 1;
        write_iteration_tables(&fx.ctx);
        fx.ctx.converged = 0;
        e->table_mode = 1000 + code;
        write_iteration_tables(&fx.ctx);
        // Convergence marks the point the likelihood's next evaluation sums the
        // subject-gradient outer products at; a failure does not.
        EXPECT_EQ(fx.ctx.converged, code > 0 ? 1 : 0) << code;
        EXPECT_TRUE(published("IterHistory")) << code;
        EXPECT_EQ(table("IterHistory")->rows.size(), 1u);
        const HoTable *cs = table("ConvergenceStatus");
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(cs->rows[0][1].i, code > 0 ? 0 : 1) << code;
        if (code == 105) {
            EXPECT_NE(cs->rows[0][0].text.find("FCONV"), std::string::npos);
            EXPECT_NE(cs->rows[0][0].text.find("3"), std::string::npos);
        }
        EXPECT_TRUE(e->status_written);
        // Taken out before the object goes out of scope at the end of the pass.
        fx.ctx.znlo_inst = nullptr;
    }
}

TEST_F(EstimationTest, IterationLayoutsByTechnique) {
    struct Case {
        int technique;
        std::vector<std::string> columns;
    } cases[] = {
        {4, {"Iter", "Flag1", "Calls", "NegLogLike", "Diff", "MaxGrad", "Rho"}},
        {11, {"Iter", "Flag1", "Calls", "NegLogLike", "Diff", "MaxGrad", "Slope"}},
        {14, {"Iter", "Flag1", "Calls", "NegLogLike", "Diff", "StdDev", "Delta", "Size"}},
        {2, {"Iter", "Flag1", "Calls", "NegLogLike", "Diff", "MaxGrad", "Radius"}},
    };
    for (const Case &c : cases) {
        FakeInstance fake(c.technique);
        fx.ctx.znlo_inst = &fake.head;
        VtEstimation *e = vt_estimation(&fx.ctx);
        e->table_mode = 10;
        write_iteration_tables(&fx.ctx);
        const HoTable *t = table("IterHistory");
        ASSERT_NE(t, nullptr);
        std::vector<std::string> names;
        for (const HoColumn &col : t->columns) names.push_back(col.name);
        EXPECT_EQ(names, c.columns) << c.technique;
        // TRUREG shows its radius sign-reversed; NMSIMP its StdDev unreversed.
        fake.iterate.iteration = 1;
        fake.iterate.slope = 2.5;
        e->table_mode = 1;
        write_iteration_tables(&fx.ctx);
        if (c.technique == 2) {
            EXPECT_EQ(e->row.slope, -2.5);
        }
        if (c.technique == 14) {
            EXPECT_EQ(e->row.slope, 2.5);
        }
        // Ends the run with code 1, so that the next technique opens a history with its own
        // columns.
        e->table_mode = 1001;
        write_iteration_tables(&fx.ctx);
        fx.ctx.znlo_inst = nullptr;
    }
    // NONE writes nothing.
    FakeInstance none(1);
    fx.ctx.znlo_inst = &none.head;
    // Counts the tables of every name, so a status or starting table written for technique 1 would
    // be noticed too.
    size_t before = ho_capture().tables.size();
    vt_estimation(&fx.ctx)->table_mode = 10;
    write_iteration_tables(&fx.ctx);
    EXPECT_EQ(ho_capture().tables.size(), before);
    fx.ctx.znlo_inst = nullptr;
}

TEST_F(EstimationTest, DegreesOfFreedomFromTheLevels) {
    // The subjects the first pass counted; reading the data set (NOSORTSUB) builds no
    // cached subject lists, whose count stays 0.
    fx.level.n_subjects = 0;
    fx.level.n_subjects_rep = 8;
    fx.level.n_effects = 2;
    fx.ctx.n_random = 1;
    fx.ctx.levels = fx.levels;
    vt_degrees_of_freedom(&fx.ctx, false);
    // Subjects less random effects: 8 - 2 = 6, stored in the context and in the level.
    EXPECT_EQ(fx.ctx.df, 6);
    EXPECT_EQ(fx.level.df, 6);
    // Now 2 - 2 = 0, which is no usable value, so the count of observations, 20, takes its place.
    fx.level.n_subjects_rep = 2;
    vt_degrees_of_freedom(&fx.ctx, false);
    EXPECT_EQ(fx.ctx.df, 20);
    // Cleared so that the 20 checked next must have been written by this call.
    fx.ctx.df = 0;
    vt_degrees_of_freedom(&fx.ctx, true);
    EXPECT_EQ(fx.ctx.df, 20);
}

TEST_F(EstimationTest, AiccWithOneObservationMoreThanParameters) {
    fx.ctx.n_obs_used = 3;   // p + 1: m = p + 2
    vt_fit_statistics(&fx.ctx, 10.0, false);
    const HoTable *fs = table("FitStatistics");
    ASSERT_NE(fs, nullptr);
    // The usual divisor n - p - 1 would be 3 - 2 - 1 = 0. With m = 4 the penalty is 2 * 2 * 4 / (4
    // - 3) = 16, and the objective of 10 is doubled, so the value is 36.
    EXPECT_DOUBLE_EQ(number(*fs, 2, "Value"), 20.0 + 2 * 2 * (2 + 2));
}

TEST_F(EstimationTest, SpecificationsWithoutRandomStatements) {
    fx.ctx.dist_code = kVtDistNormal;
    vt_specifications_table(&fx.ctx);
    const HoTable *t = table("Specifications");
    ASSERT_NE(t, nullptr);
    // Five rows without threads; switching them on adds a sixth below.
    ASSERT_EQ(t->rows.size(), 5u);
    EXPECT_EQ(t->rows[2][1].text.substr(0, 6), "Normal");
    EXPECT_EQ(t->rows[3][1].text.substr(0, 27), "Newton-Raphson with Ridging");
    EXPECT_EQ(t->rows[4][1].text.substr(0, 4), "None");
    vt_threads_switch(&fx.ctx, kVtThreadsOn);
    fx.ctx.thread_count = 4;
    vt_specifications_table(&fx.ctx);
    EXPECT_EQ(table("Specifications")->rows.size(), 6u);
}

// GRADCHECK on the procedure's extension path: no user statement can make an analytic
// derivative wrong, so one is injected; it alone draws the warning.
TEST_F(EstimationTest, GradcheckFlagsOnlyAnInjectedWrongGradient) {
    for (int check : {1, 2})
        for (bool wrong : {false, true}) {
            SCOPED_TRACE(std::to_string(check) + (wrong ? " wrong" : " exact"));
            hm_issued_clear();
            // The run before has moved x to its solution, where the mean's derivative is about
            // zero and a wrong sign would hardly show. At (4, 2) it is -10.7 against an injected
            // 10.7.
            fx.x = {4.0, 2.0};
            fx.p.x = fx.x.data();
            fx.calls = 0;
            fx.wrong_gradient = wrong;
            fx.p.grad_check = check;
            fx.ctx.method = kVtMethodGauss;   // the objective delivers its gradient
            // The result is not checked, since a fit led by a wrong gradient may well fail; the
            // messages are what counts.
            vt_optimize_external(&fx.ctx);
            int warnings = 0;
            // Adds 1 for each matching message, so a warning repeated within one run fails the
            // test too.
            for (const HmIssued &m : hm_issued()) warnings += m.catalogue == kNlpMsgs && m.number == kNlpMsgCheckDerivsDisagree;
            EXPECT_EQ(warnings, wrong ? 1 : 0);
            EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgGradcheckGradient));
        }
}

}  // namespace
