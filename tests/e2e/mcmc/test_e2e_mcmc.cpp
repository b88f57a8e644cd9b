// The MCMC statement through qal: the OUT= rows are reproducible for a seed, the samples
// follow posteriors known in closed form (a normal mean with known variance; a one-way
// random-intercept model with known variances, jointly and with the effects integrated
// out), and the statement's options, failures and data sets behave as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/bad_input/bad_program_kit.h"
#include "tests/support/e2e_kit.h"

namespace {

const std::string kWork = E2E_WORK_DIR;

double mean(const std::vector<double> &v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / v.size();
}

double variance(const std::vector<double> &v) {
    double m = mean(v), s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return s / (v.size() - 1);
}

// Monte Carlo standard error of the mean by 50 batch means (the chain is autocorrelated).
double mc_error(const std::vector<double> &v) {
    const size_t B = 50, len = v.size() / B;
    std::vector<double> means;
    for (size_t b = 0; b < B; b++) means.push_back(mean(std::vector<double>(v.begin() + b * len, v.begin() + (b + 1) * len)));
    return std::sqrt(variance(means) / B);
}

// The values of the AcceptanceRates row, in column order.
std::vector<double> acceptance_rates(const std::string &listing) {
    std::vector<double> out;
    auto lines = table_lines(listing, "Acceptance Rates");
    if (lines.empty()) return out;
    char *end;
    for (const std::string &f : lines[0]) {
        const double v = std::strtod(f.c_str(), &end);
        if (*end || end == f.c_str()) break;
        out.push_back(v);
    }
    return out;
}

// Acceptance rate of a random-walk Metropolis step on a normal target with a normal
// proposal whose standard deviation is 2.4 times the target's: (2/pi) atan(2/2.4).
const double kRate24 = 2.0 / M_PI * std::atan(2.0 / 2.4);

// 20 draws of N(3, 1): with variance 1 known and a flat prior, mu | y ~ N(ybar, 1/20).
const std::string &normal_csv(double *ybar) {
    static std::string path;
    static double m = 0.0;
    if (path.empty()) {
        std::mt19937_64 rng(2024);
        std::normal_distribution<double> z(3.0, 1.0);
        std::vector<CsvLine> rows;
        for (int i = 0; i < 20; i++) {
            double y = z(rng);
            m += y / 20;
            rows.push_back({y});
        }
        path = write_csv("mcmc_normal.csv", {"y"}, rows);
    }
    *ybar = m;
    return path;
}

std::string normal_program(const std::string &data, const std::string &mcmc) {
    return "proc vantrel data='" + data + "' seed=4711;\n  parms mu=0;\n  model y ~ normal(mu, 1);\n  mcmc " + mcmc +
           ";\nrun;\n";
}

TEST(E2eMcmc, SameSeedGivesTheSameRowsBitForBitAndAnotherSeedOthers) {
    double ybar;
    const std::string data = normal_csv(&ybar);
    const std::string a = kWork + "/mcmc_a.csv", b = kWork + "/mcmc_b.csv", c = kWork + "/mcmc_c.csv";
    const std::string opts = " nsamp=300 nburn=20 adjscale=100 adjincr=25";
    ASSERT_EQ(run_qal(normal_program(data, "out='" + a + "'" + opts)).status, 0);
    ASSERT_EQ(run_qal(normal_program(data, "out='" + b + "'" + opts)).status, 0);
    std::string other = normal_program(data, "out='" + c + "'" + opts);
    other.replace(other.find("seed=4711"), 9, "seed=4712");
    ASSERT_EQ(run_qal(other).status, 0);
    const std::string ta = read_file(a);
    ASSERT_FALSE(ta.empty());
    EXPECT_EQ(ta, read_file(b));
    EXPECT_NE(ta, read_file(c));
    auto cols = csv_columns(a);
    ASSERT_EQ(cols["Sample"].size(), 300u);
    for (size_t i = 0; i < 300; i++) ASSERT_EQ(cols["Sample"][i], double(i + 1));
}

TEST(E2eMcmc, WithoutBurnInTheEstimatesAreTheFirstOfNsampRows) {
    double ybar;
    const std::string data = normal_csv(&ybar);
    const std::string out = kWork + "/mcmc_noburn.csv";
    QalRun r = run_qal(normal_program(data, "out='" + out + "' nsamp=40"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto cols = csv_columns(out);
    ASSERT_EQ(cols["mu"].size(), 40u);
    EXPECT_EQ(cols["Sample"].front(), 1.0);
    EXPECT_EQ(cols["Sample"].back(), 40.0);
    EXPECT_NEAR(cols["mu"].front(), ybar, 1e-5);
    // LogPost is the log-likelihood of the row's mu.
    double ll = 0.0;
    double mu = cols["mu"][7];
    const std::vector<double> ys = read_csv(data).numbers("y");
    ASSERT_EQ(ys.size(), 20u);
    for (double y : ys) ll += -0.5 * (std::log(2 * M_PI) + (y - mu) * (y - mu));
    // The generated normal log-likelihood carries log(2 pi) to six digits.
    EXPECT_NEAR(cols["LogPost"][7], ll, 20 * 1e-5);
}

// The posterior of a normal mean with known variance, for block and single-parameter
// proposals and with adapted proposals.
TEST(E2eMcmc, NormalMeanMatchesItsClosedFormPosterior) {
    double ybar;
    const std::string data = normal_csv(&ybar);
    const std::string out = kWork + "/mcmc_post.csv";
    const struct {
        const char *opts;
        bool scale_from_fit;  // adaptation moves the proposal away from the fit's scale
    } cases[] = {{"", true}, {" single", true}, {" adjscale=2000 adjincr=100", false}};
    for (const auto &[opts, scale_from_fit] : cases) {
        QalRun r = run_qal(normal_program(data, "out='" + out + "' nsamp=40000 nburn=500" + std::string(opts)));
        ASSERT_EQ(r.status, 0) << opts << r.log;
        EXPECT_NE(r.listing.find("Acceptance Rates"), std::string::npos);
        auto mu = csv_columns(out)["mu"];
        ASSERT_EQ(mu.size(), 40000u);
        EXPECT_NEAR(mean(mu), ybar, 4 * mc_error(mu)) << opts;
        EXPECT_NEAR(variance(mu), 1.0 / 20, 0.1 / 20) << opts;
        // The proposal is 2.4 times the estimates' standard error, here the posterior's.
        auto rates = acceptance_rates(r.listing);
        ASSERT_EQ(rates.size(), 2u) << r.listing;
        EXPECT_EQ(rates[0], 1.0);
        if (scale_from_fit) {
            EXPECT_NEAR(rates[1], kRate24, 0.01) << opts;
        }
    }
}

// One-way data: 8 subjects of 5 observations; u ~ N(0, 2) and e ~ N(0, 1) known. With a flat
// prior on mu: mu | y ~ N(mean of subject means, (2 + 1/5)/8), and u_i | y has mean
// w (ybar_i - ybar) and variance w/5 + w^2 Var(mu | y), w = 2 / (2 + 1/5).
struct OneWay {
    std::string path;
    std::vector<double> subject_means;
    double grand = 0.0;
};

const OneWay &one_way() {
    static OneWay d;
    if (d.path.empty()) {
        std::mt19937_64 rng(77);
        std::normal_distribution<double> z(0.0, 1.0);
        std::vector<CsvLine> rows;
        for (int s = 1; s <= 8; s++) {
            double u = std::sqrt(2.0) * z(rng), sum = 0.0;
            for (int j = 0; j < 5; j++) {
                double y = 5.0 + u + z(rng);
                sum += y;
                rows.push_back({s, y});
            }
            d.subject_means.push_back(sum / 5);
            d.grand += sum / 40;
        }
        d.path = write_csv("mcmc_oneway.csv", {"s", "y"}, rows);
    }
    return d;
}

std::string one_way_program(const std::string &mcmc) {
    return "proc vantrel data='" + one_way().path + "' seed=99 qpoints=5;\n  parms mu=4;\n  m = mu + u;\n"
           "  model y ~ normal(m, 1);\n  random u ~ normal(0, 2) subject=s;\n  mcmc " + mcmc + ";\nrun;\n";
}

TEST(E2eMcmc, RandomInterceptJointPosteriorMatchesTheClosedForm) {
    const OneWay &d = one_way();
    const std::string out = kWork + "/mcmc_joint.csv";
    QalRun r = run_qal(one_way_program("out='" + out + "' nsamp=60000 nburn=2000 nointegrate adjscale=2000 adjincr=200"));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.listing.find("Random Effects"), std::string::npos);
    auto cols = csv_columns(out);
    const double var_mu = (2.0 + 0.2) / 8, w = 2.0 / 2.2;
    EXPECT_NEAR(mean(cols["mu"]), d.grand, 4 * mc_error(cols["mu"]));
    EXPECT_NEAR(variance(cols["mu"]), var_mu, 0.1 * var_mu);
    for (int s : {1, 4, 8}) {
        const auto &u = cols["u_" + std::to_string(s)];
        ASSERT_EQ(u.size(), 60000u) << s;
        EXPECT_NEAR(mean(u), w * (d.subject_means[s - 1] - d.grand), 4 * mc_error(u)) << s;
        const double var_u = w / 5 + w * w * var_mu;
        EXPECT_NEAR(variance(u), var_u, 0.1 * var_u) << s;
    }
}

TEST(E2eMcmc, RandomInterceptMarginalPosteriorOfTheMean) {
    const OneWay &d = one_way();
    const std::string out = kWork + "/mcmc_marginal.csv";
    QalRun r = run_qal(one_way_program("out='" + out + "' nsamp=20000 nburn=500"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto mu = csv_columns(out)["mu"];
    const double var_mu = (2.0 + 0.2) / 8;
    EXPECT_NEAR(mean(mu), d.grand, 4 * mc_error(mu));
    EXPECT_NEAR(variance(mu), var_mu, 0.1 * var_mu);
}

// The effects' columns u_1 to u_k number the subjects in the order of their first
// observations in the data, as RANDOM OUT= lists them, not by their SUBJECT= values: four
// subjects named c, a, d, b in that order of first rows, their rows interleaved, their means
// 40 apart. The mean of the samples' mu + u_k is subject k's mean, far nearer it than any
// other subject's (the short chain, without adapted proposals, is within a few units).
TEST(E2eMcmc, EffectColumnsNumberTheSubjectsInTheOrderOfTheirFirstRows) {
    const std::vector<std::string> names = {"c", "a", "d", "b"};
    const std::map<std::string, double> level = {{"c", -60}, {"a", -20}, {"d", 20}, {"b", 60}};
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    std::map<std::string, double> sum;
    for (int j = 0; j < 6; j++)
        for (int k = 0; k < 4; k++) {
            const std::string &name = names[size_t(j % 2 ? 3 - k : k)];
            const double y = level.at(name) + z(rng);
            sum[name] += y;
            rows.push_back({name, y});
        }
    const std::string data = write_csv("mcmc_subject_order.csv", {"name", "y"}, rows);
    const std::string re = kWork + "/mcmc_subject_order_re.csv", out = kWork + "/mcmc_subject_order_chain.csv";
    QalRun r = run_qal("proc vantrel data='" + data + "' seed=5;\n  parms mu=0 s2u=1000 s2e=1;\n"
                       "  bounds s2u >= 0, s2e >= 0;\n  model y ~ normal(mu + u, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=name out='" + re + "';\n"
                       "  mcmc nsamp=400 out='" + out + "';\nrun;\n",
                       "mcmc_subject_order.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    const CsvData listed = read_csv(re);
    ASSERT_EQ(listed.rows.size(), 4u);
    auto cols = csv_columns(out);
    ASSERT_EQ(cols["mu"].size(), 400u);
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(listed.rows[k][size_t(listed.col("name"))], names[k]);
        const std::vector<double> &u = cols["u_" + std::to_string(k + 1)];
        ASSERT_EQ(u.size(), 400u) << k;
        std::vector<double> at(u.size());
        for (size_t i = 0; i < u.size(); i++) at[i] = cols["mu"][i] + u[i];
        EXPECT_NEAR(mean(at), sum[names[k]] / 6, 10.0) << "u_" << k + 1 << " is subject " << names[k];
    }
}

TEST(E2eMcmc, WithoutOutTheChainRunsAndOnlyTheTablesAreWritten) {
    double ybar;
    QalRun r = run_qal(normal_program(normal_csv(&ybar), "nsamp=50"));
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.listing.find("MCMC Specifications"), std::string::npos);
    EXPECT_NE(r.listing.find("Acceptance Rates"), std::string::npos);
}

// COVDATA= columns are bound by parameter name: here the data set names b before a and
// gives a no variance, so a stays at its estimate while b moves.
TEST(E2eMcmc, CovdataColumnsAreBoundByParameterName) {
    double ybar;
    const std::string data = normal_csv(&ybar), cov = kWork + "/mcmc_cov.csv", out = kWork + "/mcmc_cov_out.csv";
    std::ofstream(cov) << "b,a\n0.01,0\n0,0\n";
    const std::string program = "proc vantrel data='" + data + "' seed=3;\n  parms a=0 b=1;\n  model y ~ normal(a, b);\n"
                                "  mcmc out='" + out + "' nsamp=200 covdata='" + cov + "';\nrun;\n";
    QalRun r = run_qal(program);
    ASSERT_EQ(r.status, 0) << r.log;
    auto cols = csv_columns(out);
    ASSERT_EQ(cols["a"].size(), 200u);
    for (double a : cols["a"]) ASSERT_EQ(a, cols["a"].front());
    EXPECT_GT(variance(cols["b"]), 0.0);

    std::ofstream(cov) << "a\n1\n";
    r = run_qal(program);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.log.find("The COVDATA= data set has no numeric variable for the parameter b."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("ended with status 1012"), std::string::npos) << r.log;
}

TEST(E2eMcmc, TooManyBoundaryViolationsStopTheSamplerKeepingItsRows) {
    double ybar;
    const std::string data = normal_csv(&ybar), out = kWork + "/mcmc_bounds.csv";
    const struct {
        int maxbviol;
        const char *message;
    } cases[] = {{5, "stopped after 6 proposals outside the parameter bounds"},
                 {0, "stopped after 1 proposal outside the parameter bounds"}};
    for (const auto &c : cases) {
        std::remove(out.c_str());
        QalRun r = run_qal("proc vantrel data='" + data + "' seed=5;\n  parms mu=0;\n  bounds mu <= " +
                           std::to_string(ybar + 0.01) + ";\n  model y ~ normal(mu, 1);\n  mcmc out='" + out +
                           "' nsamp=500 maxbviol=" + std::to_string(c.maxbviol) + ";\nrun;\n");
        EXPECT_EQ(r.status, 1);  // the run's warning status
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("ended with status 4"), std::string::npos) << r.log;
        EXPECT_EQ(r.listing.find("Acceptance Rates"), std::string::npos);
        auto mu = csv_columns(out)["mu"];
        EXPECT_GT(mu.size(), 0u) << c.maxbviol;
        EXPECT_LT(mu.size(), 500u);
        for (double x : mu) EXPECT_LE(x, ybar + 0.01);
    }
}

TEST(E2eMcmc, LognoteCountsBurnInAndSamplesApart) {
    double ybar;
    QalRun r = run_qal(normal_program(normal_csv(&ybar), "nsamp=300 nburn=100 lognote=100"));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("MCMC burn-in iteration 100."), std::string::npos) << r.log;
    for (int k : {100, 200, 300}) EXPECT_NE(r.log.find("MCMC sample " + std::to_string(k) + "."), std::string::npos) << k;
    EXPECT_EQ(r.log.find("MCMC sample 400."), std::string::npos);
}

}  // namespace

namespace {

// Each BY group runs its own chain into the one OUT= data set, its rows carrying the
// group's BY value; the effects' columns are those of the first group's subjects.
TEST(E2eMcmc, ByGroupsWriteTheirOwnRowsWithTheirByValues) {
    const std::string out = kWork + "/mcmc_by_out.csv";
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int g = 1; g <= 2; g++)
        for (int s = 1; s <= 2 + g; s++)
            for (int j = 0; j < 4; j++) rows.push_back({g, s, 5.0 * g + z(rng)});
    const std::string data = write_csv("mcmc_by.csv", {"g", "s", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + data + "' seed=9 qpoints=3;\n  by g;\n  parms mu=4;\n  m = mu + u;\n"
                          "  model y ~ normal(m, 1);\n  random u ~ normal(0, 2) subject=s;\n  mcmc out='" + out +
                          "' nsamp=30;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    auto cols = csv_columns(out);
    ASSERT_EQ(cols["g"].size(), 60u);
    for (size_t i = 0; i < 60; i++) {
        EXPECT_EQ(cols["g"][i], i < 30 ? 1.0 : 2.0) << i;
        EXPECT_EQ(cols["Sample"][i], double(i % 30 + 1)) << i;
    }
    EXPECT_EQ(cols.count("u_3"), 1u);
    EXPECT_EQ(cols.count("u_4"), 0u);
    EXPECT_NEAR(mean(std::vector<double>(cols["mu"].begin() + 30, cols["mu"].end())), 10.0, 1.5);
}

}  // namespace

namespace {

// With worker threads the marginal likelihood of every parameter step is the one thread's
// to the bit (the fit's estimates and covariance, which start the chain, too), whichever
// of the workers and the main thread the sampler finds faster: with a SEED= the rows are
// the same at every thread count, with random effects (the orange trees) and without.
TEST(E2eMcmc, SamplesWithASeedAreTheSameAtEveryThreadCount) {
    double ybar;
    const std::string normal = normal_csv(&ybar);
    const std::string programs[] = {
        "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv' seed=1234 NT;\n"
        "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n  num = b1 + u1;\n  den = 1 + exp(-(age - b2) / b3);\n"
        "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\n"
        "  mcmc out='OUT' nsamp=400 nburn=20;\nrun;\n",
        "proc vantrel data='" + normal + "' seed=4711 NT;\n  parms mu=0;\n  model y ~ normal(mu, 1);\n"
        "  mcmc out='OUT' nsamp=400 adjscale=200 adjincr=50;\nrun;\n",
    };
    for (const std::string &program : programs) {
        std::string first;
        for (int T : {0, 1, 2, 8}) {
            SCOPED_TRACE(T);
            const std::string out = kWork + "/mcmc_threads_" + std::to_string(T) + ".csv";
            std::string p = program;
            p.replace(p.find("NT"), 2, "nthreads=" + std::to_string(T));
            p.replace(p.find("OUT"), 3, out);
            // Eight processors, so that eight workers are made on any machine.
            std::string listing, log;
            const int st = wait_child(start_qal(p, "mcmc_threads.qal", &listing, &log, {"host.cpucount=8"}), 300);
            ASSERT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(log);
            const std::string rows = read_file(out);
            ASSERT_FALSE(rows.empty());
            if (T == 0) first = rows;
            EXPECT_EQ(rows, first);
        }
    }
}

// NOSORTSUB makes the passes read the data set instead of the cache: the sampler walks
// the subjects by their saved positions and must give the very same chain.
TEST(E2eMcmc, DataSetReadsGiveTheSameChainAsTheCache) {
    for (const char *mode : {"", " nointegrate"}) {
        std::string rows[2];
        for (int k = 0; k < 2; k++) {
            const std::string out = kWork + "/mcmc_read" + std::to_string(k) + ".csv";
            std::string program = one_way_program("out='" + out + "' nsamp=1000 nburn=10" + std::string(mode));
            if (k == 1) program.replace(program.find("qpoints=5"), 9, "qpoints=5 nosortsub");
            QalRun r = run_qal(program);
            ASSERT_EQ(r.status, 0) << mode << r.log;
            rows[k] = read_file(out);
        }
        EXPECT_FALSE(rows[0].empty());
        EXPECT_EQ(rows[0], rows[1]) << mode;
    }
}

}  // namespace

namespace {

// The effects' density is taken about the RANDOM statement's means: with u ~ N(mu, 2) and
// y ~ N(u, 1), u_i | y has mean ybar + w (ybar_i - ybar) and variance w/5 + (1 - w)^2 Var(mu | y).
TEST(E2eMcmc, EffectsAreCentredOnTheirRandomMeans) {
    const OneWay &d = one_way();
    const std::string out = kWork + "/mcmc_means.csv";
    QalRun r = run_qal("proc vantrel data='" + d.path + "' seed=99 qpoints=5;\n  parms mu=4;\n"
                          "  model y ~ normal(u, 1);\n  random u ~ normal(mu, 2) subject=s;\n  mcmc out='" + out +
                          "' nsamp=60000 nburn=2000 nointegrate adjscale=2000 adjincr=200;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    auto cols = csv_columns(out);
    const double var_mu = 2.2 / 8, w = 2.0 / 2.2;
    for (int s : {2, 7}) {
        const auto &u = cols["u_" + std::to_string(s)];
        ASSERT_EQ(u.size(), 60000u) << s;
        EXPECT_NEAR(mean(u), d.grand + w * (d.subject_means[s - 1] - d.grand), 4 * mc_error(u)) << s;
        const double var_u = w / 5 + (1 - w) * (1 - w) * var_mu;
        EXPECT_NEAR(variance(u), var_u, 0.1 * var_u) << s;
    }
}

}  // namespace

namespace {

// Each subject's effects are proposed with 2.4 times the factor of the inverse inner Hessian
// at its mode, which for this model is the effects' conditional standard deviation.
TEST(E2eMcmc, EffectProposalsFollowTheirConditionalScale) {
    const std::string out = kWork + "/mcmc_re_rate.csv";
    QalRun r = run_qal(one_way_program("out='" + out + "' nsamp=20000 nburn=200 nointegrate"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto rates = acceptance_rates(r.listing);
    ASSERT_EQ(rates.size(), 3u) << r.listing;
    EXPECT_NEAR(rates[2], kRate24, 0.01);
}

}  // namespace

namespace {

// A proposal far too wide (COVDATA= variance 10^4 against a posterior variance of 1/20)
// accepts nothing in the first adaptation windows. Those windows' states are all equal;
// rebuilding the proposal from their covariance would make it zero and freeze the chain
// for good. The proposal shrinks instead, and the chain samples the posterior.
TEST(E2eMcmc, AdaptationWindowsWithoutAcceptanceShrinkTheProposal) {
    double ybar;
    const std::string data = normal_csv(&ybar), cov = kWork + "/mcmc_widecov.csv", out = kWork + "/mcmc_wide.csv";
    std::ofstream(cov) << "mu\n10000\n";
    QalRun r = run_qal(normal_program(data, "out='" + out + "' nsamp=20000 nburn=30 adjscale=30 adjincr=10 covdata='" +
                                                   cov + "'"));
    ASSERT_EQ(r.status, 0) << r.log;
    auto rates = acceptance_rates(r.listing);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_LT(rates[1], 0.5);
    auto mu = csv_columns(out)["mu"];
    ASSERT_EQ(mu.size(), 20000u);
    EXPECT_NEAR(variance(mu), 1.0 / 20, 0.5 / 20);
}

}  // namespace

namespace {

// Without parameters only the effects are sampled, from their joint density with the
// data: u_i | y ~ N(w (ybar_i - 5), w/5).
TEST(E2eMcmc, ModelWithoutParametersSamplesTheEffects) {
    const OneWay &d = one_way();
    const std::string out = kWork + "/mcmc_noparms.csv";
    QalRun r = run_qal("proc vantrel data='" + d.path + "' seed=17 qpoints=3;\n  model y ~ normal(5 + u, 1);\n"
                          "  random u ~ normal(0, 2) subject=s;\n  mcmc out='" + out + "' nsamp=20000;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    auto rates = acceptance_rates(r.listing);
    ASSERT_EQ(rates.size(), 1u) << r.listing;
    auto cols = csv_columns(out);
    EXPECT_EQ(cols.count("mu"), 0u);
    const double w = 2.0 / 2.2;
    for (int s : {3, 6}) {
        const auto &u = cols["u_" + std::to_string(s)];
        ASSERT_EQ(u.size(), 20000u);
        EXPECT_NEAR(mean(u), w * (d.subject_means[s - 1] - 5.0), 4 * mc_error(u)) << s;
        EXPECT_NEAR(variance(u), w / 5, 0.1 * w / 5) << s;
    }
}

}  // namespace
