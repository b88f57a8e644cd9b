// CONTRAST and ESTIMATE through qal on fitted models. A normal sample has a closed-form
// fit (mean, variance and their covariance), so every Wald F, delta-method standard
// error, t test and confidence limit is computed here independently: p-values from the
// closed forms of the t and F(2, d) tails, limits from published t quantiles. The orange
// model with its random effect is checked against its own ParameterEstimates and
// covariance tables.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

// Two-sided p-value of t with an integer number of degrees of freedom: by the finite
// series of the t distribution function (Abramowitz and Stegun 26.7.3 and 26.7.4), or,
// in the far tail where 1 - A cancels, by integrating the incomplete beta I_x(df/2, 1/2),
// x = df / (df + t^2), with Simpson's rule after u = w^2 in long double.
double t_two_sided(double t, int df) {
    const double th = std::atan(std::fabs(t) / std::sqrt(static_cast<double>(df)));
    const double c = std::cos(th), s = std::sin(th);
    double A;
    if (df % 2) {
        double sum = 0, term = c;
        if (df > 1) {
            sum = term;
            for (int k = 3; k <= df - 2; k += 2) {
                term *= c * c * (k - 1) / k;
                sum += term;
            }
        }
        A = 2 / M_PI * (th + s * sum);
    } else {
        double sum = 1, term = 1;
        for (int k = 2; k <= df - 2; k += 2) {
            term *= c * c * (k - 1) / k;
            sum += term;
        }
        A = s * sum;
    }
    if (1 - A > 1e-6) return 1 - A;
    const long double top = std::sqrt(static_cast<long double>(df) / (df + static_cast<long double>(t) * t));
    const int steps = 20000;
    const long double h = top / steps;
    auto f = [&](long double w) { return 2 * std::pow(w, static_cast<long double>(df - 1)) / std::sqrt(1 - w * w); };
    long double sum = f(0) + f(top);
    for (int k = 1; k < steps; k++) sum += (k % 2 ? 4 : 2) * f(k * h);
    const long double beta = std::exp(std::lgamma(df / 2.0L) + std::lgamma(0.5L) - std::lgamma(df / 2.0L + 0.5L));
    return static_cast<double>(sum * h / 3 / beta);
}

// P(F(2, d) > f) = (1 + 2f/d)^(-d/2).
double f2_tail(double f, double d) { return std::pow(1 + 2 * f / d, -d / 2); }

// Published quantiles of Student's t.
constexpr double kT975_10 = 2.228138851986274, kT975_20 = 2.085963447265837, kT95_20 = 1.724718242920787,
                 kT975_4 = 2.776445105197799;

TEST(Reference, TailsAgreeWithPublishedQuantilesAndClosedForms) {
    EXPECT_NEAR(t_two_sided(kT975_10, 10), 0.05, 1e-14);
    EXPECT_NEAR(t_two_sided(kT975_20, 20), 0.05, 1e-14);
    EXPECT_NEAR(t_two_sided(kT95_20, 20), 0.10, 1e-14);
    EXPECT_NEAR(t_two_sided(kT975_4, 4), 0.05, 1e-14);
    EXPECT_NEAR(t_two_sided(12.70620473617471, 1), 0.05, 1e-14);
    // The far tail (the integral) against df = 2's cancellation-free form 2 / (r (r + t)).
    for (double t : {3e3, 1e4, 1e5}) {
        const double r = std::sqrt(2 + t * t);
        EXPECT_NEAR(t_two_sided(t, 2), 2 / (r * (r + t)), 1e-9 * 2 / (r * (r + t))) << t;
    }
    // F(2, d) at its 95% point for d = 10 (4.102821015130399).
    EXPECT_NEAR(f2_tail(4.102821015130399, 10), 0.05, 1e-13);
}

const std::vector<double> kY = {4.1, 5.3, 3.8, 6.2, 5.0, 4.4, 5.9, 6.8, 3.5, 4.9,
                                5.6, 4.7, 5.2, 6.0, 4.3, 5.5, 4.8, 5.1, 6.4, 3.9};

// Writes the sample as a CSV file of the work folder; returns its path.
std::string write_sample(const std::string &name) {
    std::vector<CsvLine> rows;
    for (double y : kY) rows.push_back({y});
    return write_csv(name, {"y"}, rows);
}

class NormalSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string csv = write_sample("inference_sample.csv");
        run_ = new QalRun(run_qal("proc vantrel data='" + csv + "' ecov ecorr eder lognote;\n"
                                  "  parms mu=4 s2=2;\n  model y ~ normal(mu, s2);\n"
                                  "  contrast 'mu5' mu - 5;\n"
                                  "  contrast 'joint' mu - 5, s2 - 1 df=8;\n"
                                  "  contrast 'dep' mu - s2, s2 - mu;\n"
                                  "  contrast 'expmu' exp(mu) - 100;\n"
                                  "  contrast 'const' 3;\n"
                                  "  contrast 'infderiv' sqrt(s2 - s2);\n"
                                  "  contrast 'overflow' exp(1000 * mu), mu - 5;\n"
                                  "  contrast 'bigvar' 1e200 * mu;\n"
                                  "  estimate 'expmu' exp(mu) df=10;\n"
                                  "  estimate 'mu90' mu alpha=0.1;\n"
                                  "  estimate 'ratio' mu / s2;\n"
                                  "  estimate 'infderiv' sqrt(s2 - s2);\n"
                                  "run;\n"));
    }
    static void TearDownTestSuite() { delete run_; }

    void SetUp() override {
        // The closed-form fit: the mean, the variance with divisor N, and the inverse
        // observed information at them, diag(s2 / N, 2 s2^2 / N). The optimizer stops
        // within its convergence criterion of that point: functions and derivatives are
        // checked at the printed estimates, and what rests on the covariance to the
        // accuracy the optimizer's Hessian has there (kCovTol).
        const double N = static_cast<double>(kY.size());
        for (double y : kY) mu += y / N;
        for (double y : kY) s2 += (y - mu) * (y - mu) / N;
        auto pe = table_values(run_->listing, "Parameter Estimates");
        ASSERT_EQ(pe["mu"].size(), 9u) << run_->listing;
        EXPECT_NEAR(pe["mu"][0], mu, 1e-5);
        EXPECT_NEAR(pe["s2"][0], s2, 1e-5);
        mu = pe["mu"][0];
        s2 = pe["s2"][0];
        vmu = s2 / N;
        vs2 = 2 * s2 * s2 / N;
    }

    static constexpr double kCovTol = 1e-4;
    static QalRun *run_;
    double mu = 0, s2 = 0, vmu = 0, vs2 = 0;
};
QalRun *NormalSample::run_ = nullptr;

TEST_F(NormalSample, ContrastsAreWaldTestsWithTheirRank) {
    ASSERT_NE(run_->listing.find("Contrasts"), std::string::npos) << run_->listing << run_->log;
    auto c = table_values(run_->listing, "Contrasts");
    struct Want {
        const char *label;
        double numdf, dendf, f;
    };
    const double f1 = (mu - 5) * (mu - 5) / vmu;
    const double f2 = ((mu - 5) * (mu - 5) / vmu + (s2 - 1) * (s2 - 1) / vs2) / 2;
    const double f3 = (mu - s2) * (mu - s2) / (vmu + vs2);
    const double f4 = (std::exp(mu) - 100) * (std::exp(mu) - 100) / (std::exp(2 * mu) * vmu);
    const Want want[] = {
        {"mu5", 1, 20, f1}, {"joint", 2, 8, f2}, {"dep", 1, 20, f3}, {"expmu", 1, 20, f4},
    };
    for (const Want &w : want) {
        ASSERT_EQ(c[w.label].size(), 4u) << w.label << run_->listing;
        EXPECT_EQ(c[w.label][0], w.numdf) << w.label;
        EXPECT_EQ(c[w.label][1], w.dendf) << w.label;
        expect_rel(c[w.label][2], w.f, kCovTol, std::string(w.label) + " F");
        // The tail at the printed F: the p-value is then checked to the print's precision.
        const double F = c[w.label][2];
        const double p = w.numdf == 2 ? f2_tail(F, w.dendf) : t_two_sided(std::sqrt(F), static_cast<int>(w.dendf));
        expect_rel(c[w.label][3], p, 1e-6, std::string(w.label) + " p");
    }
    // An expression free of the parameters: rank 0, F 0, no probability.
    EXPECT_EQ(c["const"], (std::vector<double>{0, 20, 0, kListingMissing}));
}

TEST_F(NormalSample, NonFiniteExpressionGivesAWarningAndMissingStatistics) {
    auto c = table_values(run_->listing, "Contrasts");
    auto e = table_values(run_->listing, "Additional Estimates");
    // An expression whose derivative is not finite leaves the test with a warning; the
    // others are tested alone: 'overflow' becomes the test of mu - 5.
    const double f1 = (mu - 5) * (mu - 5) / vmu;
    EXPECT_EQ(c["infderiv"], (std::vector<double>{0, 20, 0, kListingMissing}));
    ASSERT_EQ(c["overflow"].size(), 4u);
    EXPECT_EQ(c["overflow"][0], 1);
    expect_rel(c["overflow"][2], f1, kCovTol, "overflow F");
    expect_rel(c["overflow"][3], t_two_sided(std::sqrt(c["overflow"][2]), 20), 1e-6, "overflow p");
    for (const char *label : {"infderiv", "overflow"})
        EXPECT_NE(run_->log.find("WARNING: Expression 1 of the CONTRAST " + std::string(label) +
                                 " has a derivative that is not finite"),
                  std::string::npos)
            << run_->log;
    // A variance beyond the largest double leaves nothing to test.
    EXPECT_EQ(c["bigvar"], (std::vector<double>{kListingMissing, 20, kListingMissing, kListingMissing}));
    EXPECT_NE(run_->log.find("WARNING: The CONTRAST bigvar cannot be computed"), std::string::npos) << run_->log;
    EXPECT_NE(run_->log.find("WARNING: The ESTIMATE infderiv cannot be computed"), std::string::npos);
    EXPECT_EQ(e["infderiv"], (std::vector<double>{0, kListingMissing, 20, kListingMissing, kListingMissing, 0.05, kListingMissing, kListingMissing}));
    // The other statements are unharmed and the step ends with a warning, not a failure.
    EXPECT_EQ(run_->listing.find("nan"), std::string::npos);
    EXPECT_NE(run_->log.find("ended with status 4"), std::string::npos) << run_->log;
    EXPECT_NE(run_->log.find("NOTE: Computing the contrasts."), std::string::npos);
    EXPECT_NE(run_->log.find("NOTE: Computing the estimates."), std::string::npos);
}

TEST_F(NormalSample, EstimatesFollowTheDeltaMethod) {
    auto e = table_values(run_->listing, "Additional Estimates");
    struct Want {
        const char *label;
        double est, se, df, alpha, q;
    };
    const double ex = std::exp(mu);
    const Want want[] = {
        // exp(b) has the standard error exp(b) SE(b).
        {"expmu", ex, ex * std::sqrt(vmu), 10, 0.05, kT975_10},
        {"mu90", mu, std::sqrt(vmu), 20, 0.1, kT95_20},
        {"ratio", mu / s2, std::sqrt(vmu / (s2 * s2) + mu * mu * vs2 / std::pow(s2, 4)), 20, 0.05, kT975_20},
    };
    for (const Want &w : want) {
        const std::vector<double> &r = e[w.label];
        ASSERT_EQ(r.size(), 8u) << w.label << run_->listing;
        const std::string l = w.label;
        expect_rel(r[0], w.est, 1e-8, l + " estimate");
        expect_rel(r[1], w.se, kCovTol, l + " standard error");
        EXPECT_EQ(r[2], w.df) << l;
        expect_rel(r[3], w.est / w.se, kCovTol, l + " t");
        expect_rel(r[4], t_two_sided(r[3], static_cast<int>(w.df)), 1e-6, l + " p");
        EXPECT_EQ(r[5], w.alpha) << l;
        expect_rel(r[6], w.est - w.q * w.se, kCovTol, l + " lower");
        expect_rel(r[7], w.est + w.q * w.se, kCovTol, l + " upper");
    }
}

TEST_F(NormalSample, MatrixTablesOfTheEstimates) {
    const double ex = std::exp(mu);
    // Gradients in (mu, s2): exp(mu) (ex, 0), mu (1, 0), mu/s2 (1/s2, -mu/s2^2).
    const double g[3][2] = {{ex, 0}, {1, 0}, {1 / s2, -mu / (s2 * s2)}};
    auto cov = table_values(run_->listing, "Covariance Matrix of the Additional Estimates", 1);
    auto corr = table_values(run_->listing, "Correlation Matrix of the Additional Estimates", 1);
    auto der = table_values(run_->listing, "Derivatives of Additional Estimates", 1);
    const char *labels[3] = {"expmu", "mu90", "ratio"};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(cov[labels[i]].size(), 4u) << run_->listing;
        ASSERT_EQ(corr[labels[i]].size(), 4u);
        ASSERT_EQ(der[labels[i]].size(), 2u);
        for (int j = 0; j < 3; j++) {
            auto c = [&](int a, int b) { return g[a][0] * g[b][0] * vmu + g[a][1] * g[b][1] * vs2; };
            const std::string at = std::string(labels[i]) + "," + labels[j];
            expect_rel(cov[labels[i]][j], c(i, j), kCovTol, at + " cov");
            expect_rel(corr[labels[i]][j], c(i, j) / std::sqrt(c(i, i) * c(j, j)), kCovTol, at + " corr");
        }
        // The last statement's derivative is not finite: its covariances are missing.
        EXPECT_EQ(cov[labels[i]][3], kListingMissing);
        EXPECT_EQ(corr[labels[i]][3], kListingMissing);
        expect_rel(der[labels[i]][0], g[i][0], 1e-8, std::string(labels[i]) + " der mu");
        EXPECT_NEAR(der[labels[i]][1], g[i][1], 1e-8 * std::fabs(g[i][1]) + 1e-300);
    }
    // Functions of mu alone correlate perfectly, and rounding never shows beyond 1.
    EXPECT_EQ(corr["expmu"][1], 1.0);
    EXPECT_EQ(corr["infderiv"][3], 1.0);
}

// The orange-tree example with procedure options and inference statements.
std::string orange_program(const std::string &options, const std::string &statements) {
    return "proc vantrel data='" + std::string(E2E_SOURCE_DIR) + "/examples/orange.csv' " + options + ";\n"
           "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n"
           "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
           "  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree;\n" + statements + "run;\n";
}

// The orange model with its random effect: an ESTIMATE or one-row CONTRAST of a
// parameter repeats its ParameterEstimates row (F = t^2), and a joint contrast is the
// Wald test computed from the printed estimates and covariance matrix.
TEST(Orange, InferenceWithRandomEffectsAgreesWithTheParameterTables) {
    QalRun r = run_qal(orange_program("cov", "  contrast 'b1' b1;\n  contrast 'b13' b1 - 190, b3 - 350;\n"
                                             "  contrast 'dep' b1 - b2, b2 - b1;\n"
                                             "  estimate 'b1' b1;\n  estimate 'lb3' log(b3);\n"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto pe = table_values(r.listing, "Parameter Estimates");
    auto cv = table_values(r.listing, "Covariance Matrix of the Parameter Estimates", 1);
    auto c = table_values(r.listing, "Contrasts");
    auto e = table_values(r.listing, "Additional Estimates");
    ASSERT_EQ(pe["b1"].size(), 9u) << r.listing;
    ASSERT_EQ(cv["b1"].size(), 5u) << r.listing;
    const double df = pe["b1"][2];
    ASSERT_EQ(df, 4);  // five trees, one effect

    for (int k = 0; k < 8; k++) expect_rel(e["b1"][k], pe["b1"][k], 1e-9, "b1 column " + std::to_string(k));
    expect_rel(c["b1"][2], pe["b1"][3] * pe["b1"][3], 1e-8, "F = t^2");
    expect_rel(c["b1"][3], pe["b1"][4], 1e-6, "same p");

    const double b1 = pe["b1"][0], b2 = pe["b2"][0], b3 = pe["b3"][0];
    const double v11 = cv["b1"][0], v22 = cv["b2"][1], v33 = cv["b3"][2], v12 = cv["b1"][1], v13 = cv["b1"][2];
    // Two rows: g' A^-1 g / 2 with the 2 x 2 inverse written out.
    const double g1 = b1 - 190, g3 = b3 - 350, det = v11 * v33 - v13 * v13;
    const double f = (g1 * g1 * v33 - 2 * g1 * g3 * v13 + g3 * g3 * v11) / det / 2;
    EXPECT_EQ(c["b13"][0], 2);
    expect_rel(c["b13"][2], f, 1e-6, "b13 F");
    expect_rel(c["b13"][3], f2_tail(c["b13"][2], df), 1e-6, "b13 p");
    const double fd = (b1 - b2) * (b1 - b2) / (v11 + v22 - 2 * v12);
    EXPECT_EQ(c["dep"][0], 1);
    expect_rel(c["dep"][2], fd, 1e-6, "dep F");
    expect_rel(c["dep"][3], t_two_sided(std::sqrt(c["dep"][2]), 4), 1e-6, "dep p");

    // log(b3): standard error SE(b3) / b3, limits from the t quantile with 4 DF.
    const double se = pe["b3"][1] / b3;
    expect_rel(e["lb3"][0], std::log(b3), 1e-9, "lb3");
    expect_rel(e["lb3"][1], se, 1e-8, "lb3 se");
    expect_rel(e["lb3"][6], std::log(b3) - kT975_4 * se, 1e-8, "lb3 lower");
    expect_rel(e["lb3"][7], std::log(b3) + kT975_4 * se, 1e-8, "lb3 upper");
}


// With EMPIRICAL the statements use the sandwich covariance that ParameterEstimates
// shows, and the matrix tables say so.
TEST(Orange, EmpiricalCovarianceIsTheOneUsed) {
    QalRun r = run_qal(orange_program("empirical ecov", "  contrast 'b2' b2;\n  estimate 'b2' b2;\n"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto pe = table_values(r.listing, "Parameter Estimates");
    auto e = table_values(r.listing, "Additional Estimates");
    auto c = table_values(r.listing, "Contrasts");
    auto cov = table_values(r.listing, "Empirical Covariance Matrix of the Additional Estimates", 1);
    ASSERT_EQ(e["b2"].size(), 8u) << r.listing;
    for (int k = 0; k < 8; k++) expect_rel(e["b2"][k], pe["b2"][k], 1e-9, "b2 column " + std::to_string(k));
    expect_rel(c["b2"][2], pe["b2"][3] * pe["b2"][3], 1e-8, "F = t^2");
    ASSERT_EQ(cov["b2"].size(), 1u) << r.listing;
    expect_rel(cov["b2"][0], pe["b2"][1] * pe["b2"][1], 1e-8, "variance");
}

// A parameter the model does not use makes the Hessian singular: on both optimizer paths
// the covariance of the estimates is then its generalized inverse, whose zero row leaves
// the others' statistics as the model without that parameter has them.
TEST(NoCovariance, ASingularHessianGivesTheGeneralizedInverse) {
    const std::string csv = write_sample("inference_nocov.csv");
    for (const char *path : {"", " znlp"}) {
        QalRun r = run_qal("proc vantrel data='" + csv + "'" + path + ";\n  parms mu=4 s2=2 c=1;\n"
                           "  model y ~ normal(mu + 0 * c, s2);\n"
                           "  contrast 'mu' mu - 5;\n  estimate 'mu' mu;\nrun;\n");
        EXPECT_EQ(r.log.find("could not be computed at the solution"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("Moore-Penrose inverse"), std::string::npos) << r.log;
        auto e = table_values(r.listing, "Additional Estimates");
        auto pe = table_values(r.listing, "Parameter Estimates");
        ASSERT_EQ(e["mu"].size(), 8u) << r.listing;
        EXPECT_NEAR(e["mu"][0], 5.07, 1e-5);
        EXPECT_NE(e["mu"][1], kListingMissing) << r.listing;
        expect_rel(e["mu"][1], pe["mu"][1], 1e-9, "standard error");
    }
}

// A start at the largest double ends at once (ABSGCONV) with a covariance matrix of missing
// entries: a standard error there is missing too, on both optimizer paths, not 0 (which
// gave a p-value of 0).
TEST(NoCovariance, MissingVariancesGiveMissingStandardErrors) {
    std::string program = orange_program("", "");
    program.replace(program.find("s2e=60"), 6, "s2e=1.7976931348623157e308");
    for (const char *path : {"", " znlp"}) {
        std::string p = program;
        p.insert(p.find(";"), path);
        QalRun r = run_qal(p);
        ASSERT_NE(r.listing.find("ABSGCONV convergence criterion satisfied"), std::string::npos) << path << r.listing;
        auto pe = table_values(r.listing, "Parameter Estimates");
        auto cv = table_values(r.listing, "Covariance Matrix of the Parameter Estimates", 1);
        for (const char *name : {"b1", "b2", "b3", "s2u", "s2e"}) {
            ASSERT_EQ(cv[name].size(), 5u) << path << r.listing;
            EXPECT_EQ(cv[name], std::vector<double>(5, kListingMissing)) << path << name << r.listing;
            ASSERT_GE(pe[name].size(), 5u) << path << r.listing;
            EXPECT_EQ(pe[name][1], kListingMissing) << path << name << r.listing;
            EXPECT_EQ(pe[name][4], kListingMissing) << path << name << r.listing;
        }
    }
}

// A derivative so large that J V J' overflows: the statement is untestable (a warning and
// missing statistics), not a rank-0 test with F = 0.
TEST(Overflow, VarianceBeyondTheLargestDoubleIsReported) {
    const std::string csv = write_sample("inference_overflow.csv");
    QalRun r = run_qal("proc vantrel data='" + csv + "' ecov ecorr;\n  parms mu=4 s2=2;\n"
                       "  model y ~ normal(mu, s2);\n"
                       "  contrast 'huge' 1e200 * mu;\n  contrast 'mu' mu - 5;\n"
                       "  estimate 'huge' 1e200 * mu;\n  estimate 'mu' mu;\nrun;\n");
    EXPECT_NE(r.log.find("WARNING: The CONTRAST huge cannot be computed"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("WARNING: The ESTIMATE huge cannot be computed"), std::string::npos) << r.log;
    auto c = table_values(r.listing, "Contrasts");
    auto e = table_values(r.listing, "Additional Estimates");
    auto corr = table_values(r.listing, "Correlation Matrix of the Additional Estimates", 1);
    EXPECT_EQ(c["huge"], (std::vector<double>{kListingMissing, 20, kListingMissing, kListingMissing})) << r.listing;
    ASSERT_EQ(c["mu"].size(), 4u);
    EXPECT_EQ(c["mu"][0], 1);
    ASSERT_EQ(e["huge"].size(), 8u) << r.listing;
    EXPECT_EQ(e["huge"][1], kListingMissing);
    EXPECT_EQ(corr["huge"], (std::vector<double>{1, kListingMissing}));
    EXPECT_EQ(corr["mu"], (std::vector<double>{kListingMissing, 1}));
}

}  // namespace
