// Confidence limits computed by the whole driver after a run (nlp_run with the job's
// limit options): a normal sample with mean and log standard deviation, whose profile
// limits for the mean have a closed form and for the log standard deviation a
// one-dimensional equation solved here by bisection; the tables, the vectors handed to
// the output callback, the profile-point file and the problem record after the limits.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/data/host_data.h"
#include "module/module.h"
#include "nlp/nlp.h"
#include "nlp/profile/nlp_profile.h"
#include "nlp/profile/profile_internal.h"
#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

// The sample: n observations with mean ybar and sum of squares about it RSS.
constexpr double kN = 12.0, kYbar = -0.7, kRss = 8.4;
// Chi-square quantiles with 1 degree of freedom at 1 - alpha (squares of the published
// normal quantiles z(1 - alpha / 2)).
struct Level {
    double alpha, chi2;
};
const Level kLevels[] = {{0.5, 0.4549364231195724},
                         {0.1, 2.705543454095404},
                         {0.05, 3.841458820694124},
                         {0.01, 6.634896601021214}};

// -log L of the sample in (mu, t = log sigma), up to a constant, with its derivatives.
void normal_sample(NlpProblem &p, int what) {
    const double mu = p.x[0], t = p.x[1], e = std::exp(-2.0 * t), d = mu - kYbar;
    const double S = kRss + kN * d * d;
    p.f = kN * t + 0.5 * S * e;
    if (what >= 2) {
        p.gradient[0] = kN * d * e;
        p.gradient[1] = kN - S * e;
    }
    if (what == 3) {
        p.hessian[0] = kN * e;
        p.hessian[1] = -2.0 * kN * d * e;
        p.hessian[2] = 2.0 * S * e;
    }
}

// Closed forms at the estimate: mu-hat = ybar, sigma-hat^2 = RSS / n.
const double kThat = 0.5 * std::log(kRss / kN);

// Half-width of the likelihood-ratio interval of the mean: n log(RSS(mu) / RSS) = chi2.
double mean_half_width(double chi2) { return std::sqrt(kRss / kN * (std::exp(chi2 / kN) - 1.0)); }

// Limit of t on one side: 2n d + n (exp(-2d) - 1) = chi2 with d = t - t-hat, by bisection.
double log_sd_limit(double chi2, int lower) {
    auto g = [](double d) { return 2.0 * kN * d + kN * (std::exp(-2.0 * d) - 1.0); };
    double in = 0.0, out = lower ? -5.0 : 5.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (in + out);
        (g(mid) < chi2 ? in : out) = mid;
    }
    return kThat + 0.5 * (in + out);
}

double as_double(const HoCell &c) {
    double v;
    std::memcpy(&v, &c.bits, 8);
    return v;
}

struct Event {
    int event, side, k;
    double alpha, objective;
    std::vector<double> v;
};
std::vector<Event> g_events;

int record_event(NlpProblem *p, int event, double *v) {
    const int len = event == kPclEventPoints ? 2 * p->n : p->n;
    g_events.push_back({event, p->side_flag, p->func_calls, p->max_violation, p->lagrangian,
                        std::vector<double>(v, v + len)});
    return 0;
}

class PclDriver : public NlpStreamTest {
protected:
    std::vector<double> se{std::sqrt(kRss / kN / kN), std::sqrt(1.0 / (2.0 * kN))};
    double nobs = kN;
    PclOptions opt{};
    double alpha_room[4] = {};

    void SetUp() override {
        NlpStreamTest::SetUp();
        g_events.clear();
        // Options the owner does not give hold the missing value.
        opt.inner_max_iter = opt.range_factor = opt.obj_scale = NAN;
    }

    // The sample's problem, NRRIDG from (0, 0), with standard errors and N for the
    // variance factor (u = N / N = 1 with VARDEF=N).
    void pose(NlpTestProblem &t) {
        t.custom = normal_sample;
        t.p.max_iter = 200;
        t.p.cov_vector = se.data();
        t.job.nobs_block = &nobs;
        t.add_names({"mu", "logsd"});
        t.p.output = manager;
        t.p.job->pcl_options = &opt;
        t.job.output_fn = reinterpret_cast<void *>(&record_event);
    }
    std::vector<const Event *> events(int event, int side) const {
        std::vector<const Event *> out;
        for (const Event &e : g_events)
            if (e.event == event && e.side == side) out.push_back(&e);
        return out;
    }
};

TEST_F(PclDriver, DefaultSetMeetsTheClosedFormsInTablesAndVectors) {
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    opt.kind = 1;
    opt.defaults = 1;
    opt.alpha = alpha_room;
    ASSERT_GE(run_prepared(&t.p), 0);
    EXPECT_NEAR(t.x[0], kYbar, 1e-7);
    EXPECT_NEAR(t.x[1], kThat, 1e-7);

    // The table: both parameters, the four default levels, Wald columns beside the
    // profile limits because standard errors exist.
    const auto tabs = tables("WaldPLLimits");
    ASSERT_EQ(tabs.size(), 1u);
    const HoTable &tab = *tabs[0];
    EXPECT_EQ(column_names(tab), (std::vector<std::string>{"Number", "Parameter", "Estimate", "Alpha", "LowerPLI",
                                                           "UpperPLI", "LowerWald", "UpperWald"}));
    EXPECT_EQ(tab.template_path, "Lume.NLP.WaldPLLimits");
    ASSERT_EQ(tab.rows.size(), 8u);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(testing::Message() << "parameter " << k << " alpha " << kLevels[j].alpha);
            const auto &row = tab.rows[static_cast<size_t>(4 * k + j)];
            EXPECT_EQ(row[0].i, k + 1);
            EXPECT_EQ(std::isnan(as_double(row[2])), j > 0);   // the estimate on the first row only
            EXPECT_EQ(as_double(row[3]), kLevels[j].alpha);
            const double lo = as_double(row[4]), hi = as_double(row[5]);
            const double chi2 = kLevels[j].chi2, z = std::sqrt(chi2);
            // The search stops within 1e-4 of the threshold relative to the objective: a
            // band of the parameter as wide as that over the profile's slope.
            const double target = 2.0 * (kN * kThat + 0.5 * kN) + chi2;
            if (k == 0) {
                const double half = mean_half_width(chi2);
                const double slope = 2.0 * kN * kN * half / (kRss + kN * half * half);
                const double tol = 2e-4 * target / slope;
                EXPECT_NEAR(kYbar - lo, half, tol);
                EXPECT_NEAR(hi - kYbar, half, tol);
            } else {
                for (int side = 1; side >= 0; --side) {
                    const double ref = log_sd_limit(chi2, side);
                    const double slope = std::fabs(2.0 * kN - 2.0 * kRss * std::exp(-2.0 * ref));
                    EXPECT_NEAR(side ? lo : hi, ref, 2e-4 * target / slope);
                }
            }
            EXPECT_NEAR(as_double(row[6]), t.x[k] - z * se[static_cast<size_t>(k)], 1e-12);
            EXPECT_NEAR(as_double(row[7]), t.x[k] + z * se[static_cast<size_t>(k)], 1e-12);
        }

    // The vectors: one profile-likelihood vector per level and side holding the same
    // limits as the table; every limit found was reported on its own first (event -11).
    const auto lower = events(kPclEventVector, 3), upper = events(kPclEventVector, 4);
    ASSERT_EQ(lower.size(), 4u);
    ASSERT_EQ(upper.size(), 4u);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(lower[static_cast<size_t>(j)]->alpha, kLevels[j].alpha);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(lower[static_cast<size_t>(j)]->v[static_cast<size_t>(k)],
                      as_double(tab.rows[static_cast<size_t>(4 * k + j)][4]));
            EXPECT_EQ(upper[static_cast<size_t>(j)]->v[static_cast<size_t>(k)],
                      as_double(tab.rows[static_cast<size_t>(4 * k + j)][5]));
        }
        // The threshold is reported unscaled: f-hat + chi2 / 2 with obj_scale 2.
        const double f_hat = kN * kThat + 0.5 * kN;
        EXPECT_NEAR(lower[static_cast<size_t>(j)]->objective, f_hat + kLevels[j].chi2 / 2.0, 1e-9);
    }
    EXPECT_EQ(events(kPclEventLimit, 1).size() + events(kPclEventLimit, 0).size(), 16u);
    EXPECT_EQ(events(kPclEventVector, 1).size(), 12u);   // Wald vectors for every grid level
    const auto estimate = events(kPclEventPoints, -1);
    ASSERT_EQ(estimate.size(), 1u);
    EXPECT_EQ(estimate[0]->v[0], t.x[0]);
    EXPECT_GT(events(kPclEventPoints, 1).size(), 0u);
    // The options were normalised in place and the four default levels written back.
    EXPECT_EQ(opt.kind, 2);
    EXPECT_EQ(alpha_room[0], 0.5);
    EXPECT_EQ(alpha_room[3], 0.01);
    EXPECT_EQ(opt.state, nullptr);
}

TEST_F(PclDriver, TheProblemRecordIsUnchangedAfterTheLimits) {
    // The record byte for byte, and every array the caller can see, are as the run left
    // them; the termination requirement set aside for the re-optimisations is back.
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    t.p.job->pcl_options = nullptr;
    t.crit_runs[0] = 3;
    ASSERT_GE(run_prepared(&t.p), 0);
    std::vector<unsigned char> before(sizeof(NlpProblem));
    std::memcpy(before.data(), &t.p, sizeof(NlpProblem));
    const std::vector<double> x = t.x, lower = t.lower, upper = t.upper,
                              gradient(t.p.gradient, t.p.gradient + 2);
    const std::vector<int> status = t.status;
    // The requirements come back; the current runs of the ended run are cleared.
    std::vector<int> runs(t.crit_runs, t.crit_runs + 20);
    std::fill(runs.begin() + 10, runs.end(), 0);
    opt.kind = 3;
    double alphas[2] = {0.05, 0.1};
    opt.alpha = alphas;
    opt.n_alpha = 2;
    t.p.job->pcl_options = &opt;
    EXPECT_EQ(nlp_pcl(&t.p, [](NlpProblem *p) { return nlp_nrridg(p); }), 0);
    EXPECT_FALSE(issued(kNlpMsgs, kNlpMsgPclBadScale));
    EXPECT_EQ(tables("WaldPLLimits").size(), 1u);
    EXPECT_EQ(std::memcmp(before.data(), &t.p, sizeof(NlpProblem)), 0);
    EXPECT_EQ(t.x, x);
    EXPECT_EQ(t.lower, lower);
    EXPECT_EQ(t.upper, upper);
    EXPECT_EQ(t.status, status);
    EXPECT_EQ(std::vector<double>(t.p.gradient, t.p.gradient + 2), gradient);
    EXPECT_EQ(std::vector<int>(t.crit_runs, t.crit_runs + 20), runs);
    EXPECT_EQ(alphas[0], 0.1);   // sorted descending in place
}

TEST_F(PclDriver, LimitsTheSearchCannotReachAreSolvedAsTheLimitSystem) {
    // The problem's own technique cannot evaluate the upper side beyond ybar + 0.2, so
    // the walk stops short and only the 0.5 limit is bracketed there; the others are
    // solved by the refinement when its technique can evaluate there, and stay missing
    // (never a failed solve written as a limit) when it cannot. A failed
    // re-optimisation is never stored as a point.
    for (const bool refine_fails : {false, true}) {
        SCOPED_TRACE(refine_fails);
        reset_output();
        g_events.clear();
        NlpTestProblem t(2, kNlpNrridg);
        pose(t);
        if (refine_fails)
            t.fail_objective = [](const NlpProblem &p) { return p.x[0] > kYbar + 0.2; };
        else
            t.fail_objective = [](const NlpProblem &p) { return p.technique == kNlpNrridg && p.x[0] > kYbar + 0.2; };
        t.x[0] = kYbar - 0.3;
        opt = PclOptions{};
        opt.inner_max_iter = opt.range_factor = opt.obj_scale = NAN;
        opt.kind = 3;
        double alphas[4] = {0.5, 0.1, 0.05, 0.01};
        opt.alpha = alphas;
        opt.n_alpha = 4;
        opt.n_param = 1;
        int only_mean[1] = {0};
        opt.param_index = only_mean;
        t.p.job->pcl_options = &opt;
        ASSERT_GE(run_prepared(&t.p), 0);
        const auto tabs = tables("WaldPLLimits");
        ASSERT_EQ(tabs.size(), 1u);
        ASSERT_EQ(tabs[0]->rows.size(), 4u);
        for (int j = 0; j < 4; ++j) {
            SCOPED_TRACE(kLevels[j].alpha);
            const double half = mean_half_width(kLevels[j].chi2);
            const double slope = 2.0 * kN * kN * half / (kRss + kN * half * half);
            // The system's root: its objective 0.5 |r|^2 at most ABSCONV (1e-6) away.
            const double tol = 2.0 * std::sqrt(2e-6) / slope + 2e-4 * 12.0 / slope;
            EXPECT_NEAR(kYbar - as_double(tabs[0]->rows[static_cast<size_t>(j)][4]), half, tol);
            const double upper = as_double(tabs[0]->rows[static_cast<size_t>(j)][5]);
            if (refine_fails && j > 0) EXPECT_TRUE(std::isnan(upper));
            else EXPECT_NEAR(upper - kYbar, half, tol);
        }
        for (const Event *e : events(kPclEventPoints, 2)) EXPECT_LE(e->v[0], kYbar + 0.2);
    }
}

TEST_F(PclDriver, KnownSigmaGivesTheWaldLimitsAndAFixedParameterItsEstimate) {
    // log sigma held by equal bounds at its estimate: the mean's profile is a parabola,
    // so its limits are ybar -/+ z se exactly (up to the search's stopping band); the
    // fixed parameter's limits are its estimate, without any re-optimisation.
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    t.p.has_bounds = 1;
    t.lower[1] = t.upper[1] = t.x[1] = kThat;
    opt.kind = 1;
    opt.defaults = 1;
    ASSERT_GE(run_prepared(&t.p), 0);
    ASSERT_EQ(t.status[1], kNlpBoundFixed);
    const auto tabs = tables("WaldPLLimits");
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0]->rows.size(), 8u);
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(kLevels[j].alpha);
        const auto &mean = tabs[0]->rows[static_cast<size_t>(j)];
        const double w = std::sqrt(kLevels[j].chi2) * se[0];
        const double tol = 2e-4 * (2.0 * (kN * kThat + 0.5 * kN) + kLevels[j].chi2) / (2.0 * kN * w / (kRss / kN));
        EXPECT_NEAR(as_double(mean[4]), kYbar - w, tol);
        EXPECT_NEAR(as_double(mean[5]), kYbar + w, tol);
        EXPECT_NEAR(as_double(mean[4]), as_double(mean[6]), tol);   // beside the Wald column
        const auto &fixed = tabs[0]->rows[static_cast<size_t>(4 + j)];
        EXPECT_EQ(as_double(fixed[4]), kThat);
        EXPECT_EQ(as_double(fixed[5]), kThat);
    }
}

TEST_F(PclDriver, AnEstimateOnItsBoundIsItsOwnLimitOnThatSide) {
    // The mean bounded below at its unconstrained estimate: the lower side is not
    // walked and shows the estimate; the upper side is walked and meets the closed form.
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    t.p.has_bounds = 1;
    t.lower[0] = kYbar;
    t.x[0] = kYbar + 0.5;
    opt.kind = 3;
    double alphas[1] = {0.05};
    opt.alpha = alphas;
    opt.n_alpha = 1;
    opt.n_param = 1;
    int only_mean[1] = {0};
    opt.param_index = only_mean;
    ASSERT_GE(run_prepared(&t.p), 0);
    const auto tabs = tables("WaldPLLimits");
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0]->rows.size(), 1u);
    EXPECT_EQ(as_double(tabs[0]->rows[0][4]), t.x[0]);
    const double half = mean_half_width(3.841458820694124);
    EXPECT_NEAR(as_double(tabs[0]->rows[0][5]) - kYbar, half, 1e-3 * half);
    EXPECT_EQ(as_double(tabs[0]->rows[0][6]), kYbar);   // the Wald limit clamped to the bound
}

TEST_F(PclDriver, ThresholdsScaleWithTheVarianceFactor) {
    // VARDEF=DF with both parameters: u = N / (N - 2), every threshold distance u chi2.
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    std::memcpy(t.job.vardef, "DF      ", 8);
    t.job.n_params = 2;
    opt.kind = 3;
    double alphas[1] = {0.05};
    opt.alpha = alphas;
    opt.n_alpha = 1;
    ASSERT_GE(run_prepared(&t.p), 0);
    const auto tabs = tables("WaldPLLimits");
    ASSERT_EQ(tabs.size(), 1u);
    const double half = mean_half_width(kN / (kN - 2.0) * 3.841458820694124);
    EXPECT_NEAR(as_double(tabs[0]->rows[0][5]) - kYbar, half, 1e-3 * half);
    EXPECT_GT(half, mean_half_width(3.841458820694124) * 1.05);
}

TEST_F(PclDriver, WaldLimitsOnlyNeedStandardErrorsAndNoFile) {
    // The default set restricted to Wald limits: the table for the four default levels,
    // clamped to a bound, and the vectors; without standard errors a message and 1.
    struct Case {
        bool with_se;
        int result;
    } cases[] = {{true, 0}, {false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.with_se);
        reset_output();
        g_events.clear();
        NlpTestProblem t(2, kNlpNrridg);
        pose(t);
        t.p.job->pcl_options = nullptr;
        ASSERT_GE(run_prepared(&t.p), 0);
        t.p.has_bounds = 1;
        t.upper[0] = kYbar + 0.3;   // inside the 0.05 and 0.01 Wald intervals
        if (!c.with_se) t.p.cov_vector = nullptr;
        opt = PclOptions{};
        opt.obj_scale = NAN;
        opt.kind = 1;
        opt.defaults = 2;
        t.p.job->pcl_options = &opt;
        EXPECT_EQ(nlp_pcl(&t.p, [](NlpProblem *p) { return nlp_nrridg(p); }), c.result);
        EXPECT_EQ(issued(kNlpMsgs, kNlpMsgPclNoStdErrors), !c.with_se);
        EXPECT_TRUE(tables("WaldPLLimits").empty());
        const auto tabs = tables("WaldLimits");
        ASSERT_EQ(tabs.size(), c.with_se ? 1u : 0u);
        if (!c.with_se) continue;
        EXPECT_EQ(column_names(*tabs[0]), (std::vector<std::string>{"Number", "Parameter", "Estimate", "Alpha",
                                                                     "LowerWald", "UpperWald"}));
        ASSERT_EQ(tabs[0]->rows.size(), 8u);
        for (int j = 0; j < 4; ++j) {
            const auto &row = tabs[0]->rows[static_cast<size_t>(j)];
            const double w = std::sqrt(kLevels[j].chi2) * se[0];
            EXPECT_EQ(as_double(row[3]), kLevels[j].alpha);
            EXPECT_NEAR(as_double(row[4]), t.x[0] - w, 1e-12);
            EXPECT_EQ(as_double(row[5]), std::fmin(t.x[0] + w, kYbar + 0.3));
        }
        EXPECT_EQ(events(kPclEventVector, 2).size(), 4u);
        EXPECT_EQ(events(kPclEventVector, 2)[3]->v[0], kYbar + 0.3);
        EXPECT_TRUE(events(kPclEventVector, 3).empty());
    }
}

TEST_F(PclDriver, CallersLevelsAndALimitOnTheBound) {
    // Levels 0.3 and 0.001 (inserted and appended to the grid); the mean's upper bound
    // lies between the 0.3 limit and the 0.001 limit, so the latter is the bound, in the
    // table and in the vectors alike.
    NlpTestProblem t(2, kNlpNrridg);
    pose(t);
    const double bound = kYbar + 0.5;
    t.p.has_bounds = 1;
    t.upper[0] = bound;
    opt.kind = 3;
    double alphas[2] = {0.001, 0.3};
    opt.alpha = alphas;
    opt.n_alpha = 2;
    opt.n_param = 1;
    int only_mean[1] = {0};
    opt.param_index = only_mean;
    ASSERT_GE(run_prepared(&t.p), 0);
    const auto tabs = tables("WaldPLLimits");
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_EQ(tabs[0]->rows.size(), 2u);
    EXPECT_EQ(as_double(tabs[0]->rows[0][3]), 0.3);
    EXPECT_EQ(as_double(tabs[0]->rows[1][3]), 0.001);
    const double chi2_03 = 1.0741941708575035, chi2_0001 = 10.827566170662733;
    const double half = mean_half_width(chi2_03);
    EXPECT_NEAR(as_double(tabs[0]->rows[0][5]) - kYbar, half, 1e-3 * half);
    EXPECT_NEAR(kYbar - as_double(tabs[0]->rows[1][4]), mean_half_width(chi2_0001), 1e-3);
    EXPECT_EQ(as_double(tabs[0]->rows[1][5]), bound);
    const auto upper = events(kPclEventVector, 4);
    ASSERT_EQ(upper.size(), 2u);
    EXPECT_EQ(upper[0]->v[0], as_double(tabs[0]->rows[0][5]));
    EXPECT_EQ(upper[1]->v[0], bound);
    EXPECT_TRUE(std::isnan(upper[1]->v[1]));   // not listed
}

TEST_F(PclDriver, ProfilePointFileRoundTrip) {
    // Records of 28 + 8n bytes addressed by number; a record far beyond 2^31 bytes comes
    // back intact (64-bit offsets); a failing write ends the step as a work-stream failure.
    NlpProblem base{};
    base.n = 1;
    PclOptions o{};
    PclState st{};
    st.saved_problem = &base;
    st.options = &o;
    st.record_size = kPclRecordHead + 8;
    pcl_file_open(&o);
    ASSERT_NE(o.file, nullptr);
    const int64_t far = (int64_t{1} << 31) / 36 + 7;
    const double x1[1] = {2.5}, x2[1] = {-1.0};
    pcl_write_record(&st, 3, ProfilePoint{kPclRecFound, 0, -1, 2.5, 7.25}, x1);
    pcl_write_record(&st, far, ProfilePoint{kPclRecOpen, 0, 4, 0.05, 9.5}, x2);
    pcl_write_record(&st, 2, ProfilePoint{kPclRecAtLower, 0, 1, 0.1, 1.0}, x2);
    ProfilePoint h{};
    double x[1] = {0};
    pcl_read_record(&st, far, &h, x);
    EXPECT_EQ(h.status, kPclRecOpen);
    EXPECT_EQ(h.level, 4);
    EXPECT_EQ(h.value, 0.05);
    EXPECT_EQ(h.objective, 9.5);
    EXPECT_EQ(x[0], -1.0);
    pcl_read_record(&st, 3, &h, x);
    EXPECT_EQ(h.status, kPclRecFound);
    EXPECT_EQ(h.level, -1);
    EXPECT_EQ(h.objective, 7.25);
    EXPECT_EQ(x[0], 2.5);
    // Byte layout: record 3 starts at 3 * 36; its point at byte 28 of the record.
    HostUtilFile *f = static_cast<HostUtilFile *>(o.file);
    ASSERT_EQ(host_util_position(f, 3 * 36 + 28), 0);
    double raw = 0;
    ASSERT_EQ(host_util_read(f, &raw, 8), 0);
    EXPECT_EQ(raw, 2.5);
    host_data_inject_fault(kFaultUtilWrite, 1);
    EXPECT_EQ(abort_code([&] { pcl_write_record(&st, 0, ProfilePoint{}, x1); }), kStatusWorkStream);
    host_data_inject_fault(kFaultUtilWrite, 0);
    pcl_file_close(&o);
    EXPECT_EQ(o.file, nullptr);
}

}  // namespace
