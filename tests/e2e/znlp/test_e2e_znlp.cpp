// The module's own optimizer library (ZNLP) against the host's optimizer extension on
// the examples and a linear model: the same estimates, standard errors and -2 log
// likelihood, and the same run status when the optimisation fails. The subject tables
// of REOBSINFO against the data they were built from.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fit_reference.h"
#include "tests/support/e2e_kit.h"

namespace {

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

// Linear random-intercept data of uneven subjects: 30 subjects of 3 to 7 observations.
std::string linear_csv() {
    std::mt19937_64 rng(20261212);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 30; ++s) {
        const double u = 0.9 * z(rng);
        for (int j = 0; j < 3 + s % 5; ++j) {
            const double x = j - 2.0;
            rows.push_back({s, x, 4.0 + 0.5 * x + u + 0.6 * z(rng)});
        }
    }
    return write_csv("znlp_linear.csv", {"subject", "x", "y"}, rows);
}

struct PathCase {
    const char *name;
    std::string program;
    // Difference gradients (and, with nested levels, inner mode searches) stop the two
    // optimizers at points that agree only to the accuracy of the differences.
    double est_rel = 1e-6, se_rel = 1e-5, ll_rel = 1e-10;
};

TEST(E2eZnlp, BothOptimizerPathsGiveTheSameFit) {
    std::string orange = read_file("examples/orange.qal");
    std::vector<PathCase> cases = {
        {"orange", orange},
        {"orange nrridg", with_option(orange, "technique=nrridg")},
        {"orange empirical", with_option(orange, "empirical")},
        // Difference gradients: nested levels have no analytic gradient.
        {"orange fd", with_option(orange, "fd"), 1e-5, 1e-4, 1e-10},
        {"schools (nested)", read_file("examples/schools.qal"), 2e-3, 2e-3, 1e-7},
        {"clinics", read_file("examples/clinics.qal")},
        {"seizures", read_file("examples/seizures.qal")},
        {"linear", "proc vantrel data='" + linear_csv() + "' qpoints=1;\n  parms b0=3 b1=0 s2u=1 s2e=1;\n"
                   "  m = b0 + b1*x + u;\n  model y ~ normal(m, s2e);\n"
                   "  random u ~ normal(0, s2u) subject=subject;\nrun;\n"},
    };
    for (const PathCase &c : cases) {
        QalRun ext = run_qal(c.program, "znlp_ext.qal");
        QalRun own = run_qal(with_option(c.program, "znlp"), "znlp_own.qal");
        // A path may warn that its optimum is not sharp (status 4 ranks 1); neither fails.
        ASSERT_LE(ext.status, 1) << c.name << ext.log;
        ASSERT_LE(own.status, 1) << c.name << own.log;
        auto want = estimate_rows(ext.listing), got = estimate_rows(own.listing);
        ASSERT_FALSE(want.empty()) << c.name;
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (const auto &w : want) {
            const std::string what = std::string(c.name) + " " + w.first;
            ASSERT_EQ(got.count(w.first), 1u) << what;
            const EstimateRow &g = got[w.first];
            expect_rel(g.estimate, w.second.estimate, c.est_rel, what + " estimate");
            ASSERT_FALSE(std::isnan(g.std_error)) << what;
            expect_rel(g.std_error, w.second.std_error, c.se_rel, what + " standard error");
        }
        expect_rel(minus_two_ll(own.listing), minus_two_ll(ext.listing), c.ll_rel, std::string(c.name) + " -2LL");
    }
}

TEST(E2eZnlp, MatrixAndStartingTablesOnBothPaths) {
    const std::string program = with_option(read_file("examples/orange.qal"), "hess cov corr start");
    QalRun ext = run_qal(program, "znlp_ext.qal");
    QalRun own = run_qal(with_option(program, "znlp"), "znlp_own.qal");
    ASSERT_EQ(ext.status, 0) << ext.listing;
    ASSERT_EQ(own.status, 0) << own.listing;
    for (const char *title : {"Starting Values", "Starting Hessian", "Covariance Matrix of the Parameter Estimates",
                              "Correlation Matrix of the Parameter Estimates"}) {
        EXPECT_NE(ext.listing.find(title), std::string::npos) << title;
        EXPECT_NE(own.listing.find(title), std::string::npos) << title;
    }
    // Covariances agree as the standard errors do: both are inverses of difference
    // Hessians at the same optimum. Entries are compared on the scale of their
    // variances, which is where the differences of the two Hessians show.
    for (const char *title : {"Covariance Matrix of the Parameter Estimates", "Correlation Matrix of the Parameter Estimates"}) {
        auto a = table_lines(ext.listing, title), b = table_lines(own.listing, title);
        ASSERT_EQ(a.size(), 5u) << title;
        ASSERT_EQ(b.size(), a.size()) << title;
        auto at = [](const std::vector<std::vector<std::string>> &m, size_t i, size_t k) {
            return std::stod(m[i][k + 2]);
        };
        for (size_t i = 0; i < 5; ++i)
            for (size_t k = 0; k < 5; ++k) {
                const double scale = std::sqrt(std::fabs(at(a, i, i) * at(a, k, k)));
                EXPECT_NEAR(at(b, i, k), at(a, i, k), 1e-5 * scale) << title << " " << i << "," << k;
            }
    }
}

TEST(E2eZnlp, ActiveBoundOnBothPaths) {
    // No subject effect in the data: the random-effect variance ends at its bound 0,
    // where the model is an independent normal sample with closed-form estimates. The
    // standard errors come from the Hessian over the free parameters only: sqrt(s2e/N)
    // for mu and s2e*sqrt(2/N) for s2e, none for the bounded variance; both optimizer
    // paths must give them. With mirrored pairs in each subject the subject means are
    // all equal, so the full Hessian has negative curvature in s2u at 0: a covariance
    // taken across the bound fails there.
    for (bool mirrored : {false, true}) {
        std::mt19937_64 rng(5);
        std::normal_distribution<double> z(0.0, 1.0);
        std::vector<CsvLine> rows;
        double sum = 0, sumsq = 0;
        int N = 0;
        double last = 0;
        for (int s = 1; s <= 30; ++s)
            for (int j = 0; j < 4; ++j) {
                const double d = mirrored && j % 2 == 1 ? -last : z(rng);
                last = d;
                const double y = 5.0 + d;
                rows.push_back({s, y});
                sum += y;
                sumsq += y * y;
                ++N;
            }
        const std::string path = write_csv("znlp_bound.csv", {"subject", "y"}, rows);
        const double mean = sum / N, var = sumsq / N - mean * mean;
        // The Newton-family techniques must activate the bound as the default one does,
        // never crawl toward it until a relative criterion happens to pass.
        for (const char *technique : {"", " technique=nrridg", " technique=newrap", " technique=trureg"}) {
            const std::string program = "proc vantrel data='" + path + "' qpoints=1" + technique +
                                        ";\n  parms mu=5 s2u=0.5 s2e=1;\n"
                                        "  bounds s2u >= 0;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                                        "  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
            for (bool own : {false, true}) {
                const std::string what =
                    std::string(mirrored ? "mirrored " : "random ") + (own ? "own" : "extension") + technique;
                QalRun r = run_qal(own ? with_option(program, "znlp") : program, "znlp_bound.qal");
                ASSERT_EQ(r.status, 0) << what << r.listing;
                auto est = estimate_rows(r.listing);
                EXPECT_EQ(est["s2u"].estimate, 0.0) << what;
                EXPECT_TRUE(std::isnan(est["s2u"].std_error)) << what;
                expect_rel(est["mu"].estimate, mean, 1e-6, what + " mu");
                expect_rel(est["s2e"].estimate, var, 1e-5, what + " s2e");
                expect_rel(est["mu"].std_error, std::sqrt(var / N), 1e-4, what + " mu standard error");
                expect_rel(est["s2e"].std_error, var * std::sqrt(2.0 / N), 1e-4, what + " s2e standard error");
                EXPECT_NE(r.listing.find("Lower BC"), std::string::npos) << what;
                EXPECT_EQ((r.log + r.listing).find("covariance matrix of the estimates could not be computed"), std::string::npos) << what << r.log;
            }
        }
    }
}

// Data of a random-intercept model without a subject effect: the variance's maximum
// likelihood estimate is at its bound 0 whatever the technique.
std::string no_subject_effect_csv() {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 30; ++s)
        for (int j = 0; j < 4; ++j) rows.push_back({s, 5.0 + z(rng)});
    return write_csv("znlp_bound.csv", {"subject", "y"}, rows);
}

TEST(E2eZnlp, DifferenceKindsGiveTheSameFitOnBothPaths) {
    // Forward and central differences stop the optimizers at points that differ near
    // 1e-8 and form Hessians that differ near 1e-8: each kind must be the same kind on
    // both paths, the same estimates and gradients. A Hessian of differenced values
    // carries the noise of the random-effect searches over the square of its steps,
    // which the two paths leave in different states. Without a kind the covariance's
    // Hessian is the same one on both paths as well.
    const std::string orange = read_file("examples/orange.qal");
    const struct {
        const char *option;
        double se_rel;
    } cases[] = {{"fd=forward", 1e-3}, {"fd=central", 1e-5}, {"fdhessian=forward", 1e-9}, {"fdhessian=central", 1e-9},
                 {"", 1e-9}};
    for (const auto &c : cases) {
        QalRun ext = run_qal(with_option(orange, c.option), "znlp_ext.qal");
        QalRun own = run_qal(with_option(orange, std::string("znlp ") + c.option), "znlp_own.qal");
        ASSERT_EQ(ext.status, 0) << c.option << ext.log;
        ASSERT_EQ(own.status, 0) << c.option << own.log;
        auto want = table_values(ext.listing, "Parameter Estimates");
        auto got = table_values(own.listing, "Parameter Estimates");
        ASSERT_EQ(want.size(), 5u) << c.option;
        for (const auto &w : want) {
            const std::string what = std::string(c.option) + " " + w.first;
            ASSERT_EQ(got.count(w.first), 1u) << what;
            const std::vector<double> &g = got[w.first];
            expect_rel(g[0], w.second[0], 1e-10, what + " estimate");
            expect_rel(g[1], w.second[1], c.se_rel, what + " standard error");
            EXPECT_NEAR(g[8], w.second[8], 1e-6 * std::fabs(w.second[8])) << what << " gradient";
        }
    }
}

TEST(E2eZnlp, DifferenceGradientOfAVarianceAtItsBound) {
    // A difference across the bound would take the failure value of a negative variance
    // (a gradient of the order 1e79): it stays on the feasible side, on both paths.
    const std::string path = no_subject_effect_csv();
    for (const char *kind : {"fd=forward", "fd=central"}) {
        const std::string program = "proc vantrel data='" + path + "' qpoints=1 " + kind +
                                    ";\n  parms mu=5 s2u=0.5 s2e=1;\n"
                                    "  bounds s2u >= 0;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                                    "  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
        std::map<std::string, std::vector<double>> rows[2];
        for (bool own : {false, true}) {
            const std::string what = std::string(kind) + (own ? " own" : " extension");
            QalRun r = run_qal(own ? with_option(program, "znlp") : program, "znlp_bound.qal");
            ASSERT_LE(r.status, 1) << what << r.listing;
            rows[own] = table_values(r.listing, "Parameter Estimates");
            ASSERT_EQ(rows[own].count("s2u"), 1u) << what;
            EXPECT_EQ(rows[own]["s2u"][0], 0.0) << what;
            // The one-sided slope of -log L in s2u at 0, a value of the order of the data's.
            const double g = rows[own]["s2u"][8];
            EXPECT_TRUE(std::fabs(g) < 100.0) << what << " gradient " << g;
        }
        EXPECT_NEAR(rows[1]["s2u"][8], rows[0]["s2u"][8], 1e-3 * (1.0 + std::fabs(rows[0]["s2u"][8]))) << kind;
    }
}

TEST(E2eZnlp, FitStatisticsWhileTheOptimizerPrintsItsOwnTables) {
    // With PSHORT the optimizer writes its own history and the procedure's rows are
    // never filled: the fit statistics must still be those of the optimum.
    const std::string orange = read_file("examples/orange.qal");
    const double want = minus_two_ll(run_qal(orange, "znlp_ext.qal").listing);
    ASSERT_FALSE(std::isnan(want));
    for (const char *option : {"pshort", "znlp pshort"}) {
        QalRun r = run_qal(with_option(orange, option), "znlp_own.qal");
        EXPECT_EQ(r.status, 0) << option;
        expect_rel(minus_two_ll(r.listing), want, 1e-10, option);
    }
}

TEST(E2eZnlp, LinearModelMatchesTheClosedFormOnTheModulesOptimizer) {
    // The balanced one-way model's maximum likelihood has a closed form.
    std::mt19937_64 rng(77);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<RefObs> d;
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 25; ++s) {
        const double u = 1.2 * z(rng);
        for (int j = 0; j < 4; ++j) {
            const double y = 7.0 + u + 0.5 * z(rng);
            d.push_back({s, 0.0L, static_cast<long double>(y)});
            rows.push_back({s, y});
        }
    }
    const std::string path = write_csv("znlp_oneway.csv", {"subject", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + path + "' znlp technique=nrridg qpoints=1;\n"
                       "  parms mu=6 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject;\nrun;\n",
                       "znlp_oneway.qal");
    ASSERT_EQ(r.status, 0) << r.listing;
    auto closed = ref_one_way_ml(d);
    auto got = estimates(r.listing);
    const char *names[] = {"mu", "s2u", "s2e"};
    for (int i = 0; i < 3; ++i) expect_rel(got[names[i]], static_cast<double>(closed[i]), 1e-5, names[i]);
}

TEST(E2eZnlp, FailedOptimisationRaisesTheStatusOnBothPaths) {
    // MAXITER: a warning (the estimates stand); MAXTIME=0: an error, no estimates.
    const std::string orange = read_file("examples/orange.qal");
    const struct {
        const char *option;
        int status;
    } cases[] = {{"maxiter=1", 1}, {"maxtime=0", 2}};
    for (const auto &c : cases) {
        QalRun ext = run_qal(with_option(orange, c.option), "znlp_ext.qal");
        QalRun own = run_qal(with_option(orange, std::string("znlp ") + c.option), "znlp_own.qal");
        EXPECT_EQ(ext.status, c.status) << c.option;
        EXPECT_EQ(own.status, c.status) << c.option << own.listing;
        EXPECT_NE(own.listing.find("Convergence Status"), std::string::npos) << c.option;
    }
}

// A model without parameters has nothing to estimate and no covariance to form: no
// parameter is held by a bound either, so neither path may warn that all are. Its
// negative log likelihood is the closed form of an independent normal sample.
TEST(E2eZnlp, AModelWithoutParametersEndsAlikeOnBothPaths) {
    const std::vector<double> y = {1.5, 2.0, 4.25, 3.0, 0.5};
    std::vector<CsvLine> rows;
    long double want = 0;
    for (double v : y) {
        rows.push_back({v});
        want += 0.5L * (std::log(2 * 3.14159265358979323846L * 2.0L) + (v - 2.0L) * (v - 2.0L) / 2.0L);
    }
    const std::string data = write_csv("znlp_no_parms.csv", {"y"}, rows);
    for (const char *options : {"", "hess cov corr"}) {
        const std::string program =
            std::string("proc vantrel data='") + data + "' " + options + ";\n  model y ~ normal(2, 2);\nrun;\n";
        QalRun ext = run_qal(program, "znlp_ext.qal");
        QalRun own = run_qal(with_option(program, "znlp"), "znlp_own.qal");
        EXPECT_EQ(ext.status, 0) << options << ext.log;
        EXPECT_EQ(own.status, 0) << options << own.log;
        EXPECT_EQ(own.log.find("WARNING"), std::string::npos) << options << own.log;
        EXPECT_EQ(own.listing, ext.listing) << options;
        const auto start = table_lines(own.listing, "Parameters");
        ASSERT_EQ(start.size(), 1u) << own.listing;
        expect_rel(std::stod(start[0].back()), double(want), 1e-12, std::string(options) + " likelihood");
    }
}

// Subjects of a level in order of first appearance, each with its 1-based observation
// numbers, as the test wrote them.
struct Subject {
    int value;
    std::vector<int> obs;
};

std::vector<Subject> write_subject_data(std::string *path, int n_subjects) {
    std::vector<Subject> subjects;
    std::map<int, size_t> index;
    std::vector<CsvLine> rows;
    int obs = 0;
    // Rounds over the subjects, each present in its first (id mod 3) + 1 rounds, in an
    // order that is not sorted: the tables keep the order of first appearance.
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < n_subjects; ++k) {
            const int id = 100 + (k * 11) % n_subjects;
            if (round > id % 3) continue;
            ++obs;
            rows.push_back({id, 1.0 + 0.7 * (id % 5) + 0.3 * std::sin(1.7 * obs)});
            if (!index.count(id)) {
                index[id] = subjects.size();
                subjects.push_back({id, {}});
            }
            subjects[index[id]].obs.push_back(obs);
        }
    *path = write_csv("znlp_subjects.csv", {"id", "y"}, rows);
    return subjects;
}

TEST(E2eZnlp, SubjectTablesCountTheData) {
    for (int n : {20, 21}) {
        std::string path;
        const std::vector<Subject> subjects = write_subject_data(&path, n);
        QalRun r = run_qal("proc vantrel data='" + path + "' reobsinfo qpoints=1;\n"
                           "  parms mu=1 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                           "  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                           "znlp_subjects.qal");
        ASSERT_EQ(r.status, 0) << r.listing;

        auto params = table_lines(r.listing, "Random Effects Subjects");
        ASSERT_EQ(params.size(), 1u) << r.listing;
        const auto &p = params[0];
        EXPECT_EQ(p[0], "id");
        EXPECT_EQ(p[1], std::to_string(n));
        const size_t shown = n > 20 ? 20 : static_cast<size_t>(n);
        ASSERT_EQ(p.size(), 2 + shown + (n > 20 ? 1 : 0)) << n;
        for (size_t k = 0; k < shown; ++k) EXPECT_EQ(p[2 + k], std::to_string(subjects[k].value)) << k;
        if (n > 20) {
            EXPECT_EQ(p.back(), "...");
        }

        auto info = table_lines(r.listing, "Random Effects Observation Information");
        ASSERT_EQ(info.size(), shown + (n > 20 ? 1 : 0)) << r.listing;
        for (size_t k = 0; k < shown; ++k) {
            const auto &row = info[k];
            const Subject &s = subjects[k];
            ASSERT_EQ(row.size(), 3 + s.obs.size()) << k;
            EXPECT_EQ(row[0], "id");
            EXPECT_EQ(row[1], std::to_string(s.value));
            EXPECT_EQ(row[2], std::to_string(s.obs.size()));
            for (size_t j = 0; j < s.obs.size(); ++j) EXPECT_EQ(row[3 + j], std::to_string(s.obs[j])) << k;
        }
        if (n > 20) {
            const auto &more = info.back();
            ASSERT_EQ(more.size(), 4u);
            EXPECT_EQ(more[1], "...");
            EXPECT_EQ(more[2], ".");
            EXPECT_EQ(more[3], "...");
        }
    }
}

}  // namespace

namespace {

// GRADCHECK on both optimizer paths: the analytic gradients of the examples agree with
// their difference checks (no warning, nothing left unchecked) and the fit is the one
// without the check.
TEST(E2eZnlp, GradcheckPassesTheExamplesOnBothPaths) {
    for (const char *example : {"examples/orange.qal", "examples/clinics.qal", "examples/seizures.qal"}) {
        const std::string program = read_file(example);
        for (bool own : {false, true}) {
            const std::string base = own ? with_option(program, "znlp") : program;
            auto plain = estimate_rows(run_qal(base, "gradcheck_plain.qal").listing);
            for (const char *check : {"gradcheck=fast", "gradcheck=detail"}) {
                SCOPED_TRACE(std::string(example) + (own ? " znlp " : " ") + check);
                QalRun r = run_qal(with_option(base, check), "gradcheck.qal");
                EXPECT_EQ(r.status, 0) << r.log;
                EXPECT_EQ(r.log.find("do not agree"), std::string::npos) << r.log;
                EXPECT_EQ(r.log.find("could not be checked"), std::string::npos) << r.log;
                EXPECT_EQ(r.log.find("is zero at every point"), std::string::npos) << r.log;
                auto est = estimate_rows(r.listing);
                ASSERT_EQ(est.size(), plain.size());
                for (const auto &[name, row] : plain) expect_rel(est[name].estimate, row.estimate, 1e-6, name.c_str());
            }
        }
    }
}

}  // namespace
