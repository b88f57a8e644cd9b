// Both optimizer paths through qal on the orange trees and on generated data: every
// inference statement gets its standard errors from the covariance either path left,
// and the two agree; a fit that fails still writes its per-subject gradients and runs
// MCMC with the failure's status standing; ParameterEstimates marks fixed and active
// bounds; a normal sample's -2 log likelihood equals its closed form; and tables wider
// than a listing line are written, cut on the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

std::string orange_path() { return std::string(E2E_SOURCE_DIR) + "/examples/orange.csv"; }

std::string orange(const std::string &options, const std::string &statements,
                   const std::string &parms = "b1=190 b2=700 b3=350 s2u=400 s2e=60") {
    return "proc vantrel data='" + orange_path() + "' " + options + ";\n  parms " + parms +
           ";\n  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n"
           "  den = 1 + ex;\n  model circumference ~ normal(num / den, s2e);\n"
           "  random u1 ~ normal(0, s2u) subject=tree" + statements + "\nrun;\n";
}

// The first cell of column name in every row of a CSV file.
std::vector<double> column(const std::string &path, const std::string &name) {
    auto cols = csv_columns(path);
    return cols.count(name) ? cols[name] : std::vector<double>{};
}

TEST(E2ePaths, InferenceStatementsHaveStandardErrorsOnBothPaths) {
    std::map<std::string, std::vector<double>> got[2];
    std::map<std::string, std::vector<double>> files[2];
    const char *path_option[2] = {"", "znlp"};
    for (int k = 0; k < 2; ++k) {
        const std::string tag = k ? "own" : "ext";
        const std::string re = work_path("paths_re_" + tag + ".csv"), pr = work_path("paths_pred_" + tag + ".csv");
        std::remove(re.c_str());
        std::remove(pr.c_str());
        QalRun r = run_qal(orange(path_option[k], " out='" + re + "';\n  contrast 'c' b1 - 190, b3 - 350;\n"
                                                  "  estimate 'ratio' b2 / b3;\n  predict num / den out='" + pr + "';"),
                           "paths_inference_" + tag + ".qal");
        ASSERT_EQ(r.status, 0) << tag << "\n" << r.log;
        got[k]["estimate"] = table_values(r.listing, "Additional Estimates")["ratio"];
        got[k]["contrast"] = table_values(r.listing, "Contrasts")["c"];
        ASSERT_GE(got[k]["estimate"].size(), 2u) << tag << r.listing;
        ASSERT_GE(got[k]["contrast"].size(), 4u) << tag << r.listing;
        files[k]["re"] = column(re, "StdErrPred");
        files[k]["pred"] = column(pr, "StdErrPred");
        ASSERT_EQ(files[k]["re"].size(), 5u) << tag;
        ASSERT_EQ(files[k]["pred"].size(), 35u) << tag;
    }
    // Standard error of the estimate, the contrast's F and p, and the data sets' standard
    // errors: present on both paths, and equal to the accuracy the two fits share.
    for (const char *what : {"estimate", "contrast"}) {
        const std::vector<double> &a = got[0][what], &b = got[1][what];
        for (size_t i = 0; i < a.size() && i < 4; ++i) {
            ASSERT_NE(b[i], kListingMissing) << what << " column " << i;
            EXPECT_NEAR(b[i], a[i], 1e-4 * (1 + std::fabs(a[i]))) << what << " column " << i;
        }
    }
    for (const char *what : {"re", "pred"}) {
        const std::vector<double> &a = files[0][what], &b = files[1][what];
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_FALSE(std::isnan(b[i])) << what << " row " << i;
            EXPECT_NEAR(b[i], a[i], 1e-4 * (1 + std::fabs(a[i]))) << what << " row " << i;
        }
    }
}

// The last field of the listing's first line that begins with label (NaN when none).
double row_value(const std::string &listing, const std::string &label) {
    for (size_t at = listing.find(label); at != std::string::npos; at = listing.find(label, at + 1)) {
        if (at > 0 && listing[at - 1] != '\n') continue;
        const std::string line = listing.substr(at, listing.find('\n', at) - at);
        return std::strtod(line.substr(line.find_last_of(' ') + 1).c_str(), nullptr);
    }
    return std::nan("");
}

TEST(E2ePaths, FunctionDigitsGivenAreTakenAsGiven) {
    // FIRO differences the objective: its options show FDIGITS and FCONV. The default is
    // raised by three digits for the objective's own precision; a value given stands, and
    // so does FCONV = 10^-FDIGITS.
    const struct {
        const char *option;
        double digits;
    } cases[] = {{"", 15.653559775}, {"fdigits=13", 13}, {"fdigits=14", 14}, {"fdigits=8", 8}};
    for (const char *path_option : {"", "znlp"}) {
        for (const auto &c : cases) {
            const std::string what = std::string(path_option) + " " + c.option;
            QalRun r = run_qal(orange(std::string(path_option) + " method=firo pall " + c.option, ";"), "paths_fdigits.qal");
            ASSERT_EQ(r.status, 0) << what << "\n" << r.log;
            EXPECT_NEAR(row_value(r.listing, "Relative Function Precision (FDIGITS)"), c.digits, 1e-8) << what;
            EXPECT_NE(r.listing.find("The gradient is computed by finite-difference approximations."), std::string::npos)
                << what;
            if (*c.option) {
                const double fconv = std::pow(10.0, -c.digits);
                EXPECT_NEAR(row_value(r.listing, "FCONV Function Criterion"), fconv, 1e-6 * fconv) << what;
            }
        }
    }
}

TEST(E2ePaths, OptimizerMatricesAreLabelledByTheParameters) {
    // The optimizer's own matrix tables name their rows and columns by the parameters.
    const std::vector<std::string> names = {"b1", "b2", "b3", "s2u", "s2e"};
    for (const char *path_option : {"", "znlp"}) {
        QalRun r = run_qal(orange(std::string(path_option) + " pcov phessian", ";"), "paths_labels.qal");
        ASSERT_EQ(r.status, 0) << path_option << "\n" << r.log;
        for (const char *title : {"Hessian", "Covariance Matrix", "Correlation Matrix"}) {
            const std::string what = std::string(path_option) + " " + title;
            auto rows = table_lines(r.listing, title);   // the matrix's rows, then its summary notes
            ASSERT_GE(rows.size(), names.size()) << what << "\n" << r.listing;
            for (size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(rows[i][0], names[i]) << what;
                EXPECT_EQ(rows[i].size(), names.size() + 1) << what;
            }
            // The column headers: the first line after the title's that is not blank.
            size_t at = r.listing.find('\n', r.listing.find(title));
            while (r.listing.compare(at, 2, "\n\n") == 0) ++at;
            const std::string header = r.listing.substr(at + 1, r.listing.find('\n', at + 1) - at - 1);
            EXPECT_NE(header.find("b1            b2            b3           s2u           s2e"), std::string::npos)
                << what << "\n" << header;
        }
    }
}

// The listing's tables in order, each as its title and its column headers: a title line,
// a blank line, the headers and a rule under them.
std::vector<std::string> table_heads(const std::string &listing) {
    std::vector<std::string> lines, heads;
    for (size_t at = 0; at < listing.size();) {
        const size_t end = listing.find('\n', at);
        lines.push_back(listing.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    auto trimmed = [](const std::string &l) {
        std::string out;
        for (size_t k = 0; k < l.size(); ++k)
            if (l[k] != ' ' || (!out.empty() && out.back() != ' ')) out += l[k];
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::string rule = trimmed(lines[i]);
        if (rule.size() < 10 || rule.find_first_not_of('-') != std::string::npos || !trimmed(lines[i - 2]).empty())
            continue;
        heads.push_back(trimmed(lines[i - 3]) + " | " + trimmed(lines[i - 1]));
    }
    return heads;
}

TEST(E2ePaths, PrintOptionsShowTheSameTablesOnBothPaths) {
    // With the optimizer's own printing the extension's path shows the tables the module's
    // own optimizer shows, table by table and column by column, and its results carry the
    // standard errors, t values and p-values (the procedure's estimates table is left out).
    const std::string singular = "b1=190 b4=0 b2=700 b3=350 s2u=400 s2e=60";
    const struct {
        const char *name, *options, *statements, *parms;
        bool results;   // the optimizer's results table of the optimum
    } cases[] = {
        {"phistory", "phistory", ";", nullptr, true},
        {"pinit", "pinit", ";", nullptr, true},
        {"pshort", "pshort", ";", nullptr, true},
        {"pall", "pall", ";", nullptr, true},
        {"phessian", "phessian", ";", nullptr, true},
        {"pcov", "pcov", ";", nullptr, true},
        {"peigval", "peigval", ";", nullptr, true},
        {"pall bounds", "pall", ";\n  bounds s2e >= 60;", nullptr, true},
        {"pall firo", "pall method=firo", ";", nullptr, false},
        {"pall none", "pall technique=none", ";", nullptr, false},
        {"gradcheck detail", "gradcheck=detail", ";", nullptr, false},
        // b1 + b4: a singular Hessian, whose covariance shows its linear dependency.
        {"peigval singular", "peigval pcov", ";", singular.c_str(), false},
    };
    for (const auto &c : cases) {
        std::string both[2], listing[2];
        for (int k = 0; k < 2; ++k) {
            std::string program = orange(std::string(k ? "znlp " : "") + c.options, c.statements);
            if (c.parms) {
                program = orange(std::string(k ? "znlp " : "") + c.options, c.statements, c.parms);
                program.replace(program.find("num = b1 + u1"), 13, "num = b1 + b4 + u1");
            }
            QalRun r = run_qal(program, "paths_print.qal");
            ASSERT_LE(r.status, 1) << c.name << (k ? " znlp" : "") << "\n" << r.log;
            listing[k] = r.listing;
        }
        const std::vector<std::string> ext = table_heads(listing[0]), own = table_heads(listing[1]);
        EXPECT_EQ(ext, own) << c.name << "\n" << listing[0];
        if (c.parms) {
            EXPECT_NE(listing[0].find("Linear Dependencies"), std::string::npos) << listing[0];
        }
        if (!c.results) continue;
        // The results' standard errors are those of the fit without the printing.
        const auto plain = estimate_rows(run_qal(orange("", c.statements), "paths_plain.qal").listing);
        ASSERT_EQ(plain.size(), 5u) << c.name;
        auto rows = table_values(listing[0], "Optimization Results Parameters", 1);
        for (const auto &[name, want] : plain) {
            ASSERT_GE(rows[name].size(), 2u) << c.name << " " << name << "\n" << listing[0];
            expect_rel(rows[name][1], want.std_error, 1e-8, std::string(c.name) + " " + name);
        }
    }
}

TEST(E2ePaths, TheOptimizersNotesOnTheCovarianceOnBothPaths) {
    // SIGSQ= has no effect on the covariance of a likelihood (note 549/184); with every
    // parameter held by a bound there is no covariance (warning 549/187, status 4).
    const struct {
        const char *options, *statements, *text;
        int status;
    } cases[] = {
        {"sigsq=2", ";", "NOTE: The SIGSQ= value has no effect on this covariance matrix type.", 0},
        {"", ";\n  bounds 190 <= b1 <= 190, 700 <= b2 <= 700, 350 <= b3 <= 350, 400 <= s2u <= 400, 60 <= s2e <= 60;",
         "WARNING: The covariance matrix is not computed: every parameter is held by an active bound or constraint.", 1},
    };
    for (const auto &c : cases)
        for (const char *path_option : {"", "znlp"}) {
            const std::string what = std::string(path_option) + " " + c.options + c.statements;
            QalRun r = run_qal(orange(std::string(path_option) + " " + c.options, c.statements), "paths_notes.qal");
            EXPECT_EQ(r.status, c.status) << what << "\n" << r.log;
            EXPECT_NE(r.log.find(c.text), std::string::npos) << what << "\n" << r.log;
        }
}

TEST(E2ePaths, ReleasedBoundsAreMarkedInTheHistoryOnBothPaths) {
    // s2e starts at its bound 60 and leaves it: the rows of the iterations that release it
    // carry the mark ' in Flag2, the same rows on both paths.
    std::vector<std::string> marked[2];
    for (int k = 0; k < 2; ++k) {
        QalRun r = run_qal(orange(k ? "znlp itdetails" : "itdetails", ";\n  bounds s2e >= 60;"), "paths_flag2.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        const size_t title = r.listing.find("Iteration History");
        ASSERT_NE(title, std::string::npos);
        const size_t header = r.listing.find("Iter ", title);
        const size_t column = r.listing.find("Flag2", header) - header;
        size_t at = r.listing.find('\n', r.listing.find('\n', header) + 1) + 1;   // past the rule
        for (size_t end = r.listing.find('\n', at); end != std::string::npos && end > at;
             at = end + 1, end = r.listing.find('\n', at)) {
            const std::string row = r.listing.substr(at, end - at);
            if (row.size() > column + 4 && row.substr(column, 5).find('\'') != std::string::npos)
                marked[k].push_back(row.substr(0, 5));
        }
    }
    EXPECT_FALSE(marked[1].empty());
    EXPECT_EQ(marked[0], marked[1]);
}

TEST(E2ePaths, FailedFitStillWritesGradientsAndSamples) {
    for (const char *path_option : {"", "znlp"}) {
        const std::string tag = *path_option ? "own" : "ext";
        const std::string sg = work_path("paths_sg_" + tag + ".csv"), mc = work_path("paths_mcmc_" + tag + ".csv");
        std::remove(sg.c_str());
        std::remove(mc.c_str());
        QalRun r = run_qal(orange(std::string(path_option) + " maxiter=1 seed=17 subgradient='" + sg + "'",
                                  ";\n  mcmc out='" + mc + "' nsamp=20 nburn=5;"),
                           "paths_failed_" + tag + ".qal");
        EXPECT_GE(r.status, 1) << tag << "\n" << r.log;   // the failed fit is not a success
        EXPECT_EQ(column(sg, "tree").size(), 5u) << tag << "\n" << r.log;
        EXPECT_EQ(column(mc, "Sample").size(), 20u) << tag << "\n" << r.log;
    }
}

TEST(E2ePaths, ActiveBoundsAreNamedInTheEstimates) {
    for (const char *path_option : {"", "znlp"}) {
        QalRun r = run_qal(orange(path_option, ";\n  bounds s2u <= 500, 60 <= s2e <= 60;",
                                  "b1=190 b2=700 b3=350 s2u=400 s2e=60"),
                           "paths_bounds.qal");
        ASSERT_LE(r.status, 1) << r.log;
        auto rows = table_lines(r.listing, "Parameter Estimates");
        std::map<std::string, std::string> last;
        for (const auto &f : rows)
            if (f.size() > 1) last[f[0]] = f.size() > 2 ? f[f.size() - 2] + " " + f.back() : f.back();
        EXPECT_EQ(last["s2u"], "Upper BC") << path_option << "\n" << r.listing;
        EXPECT_NE(last["s2e"].find("Fixed"), std::string::npos) << path_option << "\n" << r.listing;
        EXPECT_EQ(r.listing.find("Gradient  \n"), std::string::npos);
    }
}

TEST(E2ePaths, NormalSampleHasTheClosedFormLikelihood) {
    // y ~ normal(mu, s2): at the estimates -2 log L = n (log(2 pi s2) + 1), s2 the mean
    // squared deviation.
    std::mt19937_64 rng(20261213);
    std::normal_distribution<double> z(10.0, 2.0);
    const int n = 2000;
    std::vector<CsvLine> rows;
    std::vector<double> y;
    for (int i = 0; i < n; ++i) {
        y.push_back(z(rng));
        rows.push_back({y.back()});
    }
    long double mean = 0, ss = 0;
    for (double v : y) mean += v;
    mean /= n;
    for (double v : y) ss += (v - mean) * (v - mean);
    const long double s2 = ss / n;
    const long double want = n * (std::log(2 * 3.14159265358979323846264338327950288L * s2) + 1);
    const std::string data = write_csv("paths_normal.csv", {"y"}, rows);
    for (const char *method : {"", "method=firo"}) {
        const std::string program = "proc vantrel data='" + data + "' " + method +
                                    ";\n  parms mu=9 s2=3;\n  model y ~ normal(mu, s2);\nrun;\n";
        QalRun r = run_qal(program, "paths_normal.qal");
        if (*method && r.status != 0) continue;   // FIRO asks for a RANDOM statement
        ASSERT_EQ(r.status, 0) << r.log;
        expect_rel(minus_two_ll(r.listing), want, 1e-9, std::string("-2 log L ") + method);
    }
}

TEST(E2ePaths, TablesWiderThanALineAreWritten) {
    // 500 parameters of 32-character names: the Specifications table's Value column is
    // more than 16,000 characters wide.
    std::string names, sum;
    for (int k = 1; k <= 500; ++k) {
        char name[40];
        std::snprintf(name, sizeof name, "parameter_with_a_long_name_%05d", k);
        names += std::string(" ") + name + "=0";
        if (k <= 2) sum += std::string(k > 1 ? " + " : "") + name;
    }
    std::vector<CsvLine> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back({1, i % 7 - 3.0});
    for (int i = 0; i < 20; ++i) rows.push_back({2 + i / 4, i % 5 - 2.0});
    const std::string data = write_csv("paths_wide.csv", {"s", "y"}, rows);
    QalRun spec = run_qal("proc vantrel data='" + data + "' technique=none;\n  parms" + names + " s2=4;\n  m = " + sum +
                              ";\n  model y ~ normal(m, s2);\nrun;\n",
                          "paths_wide_spec.qal");
    EXPECT_LT(spec.status, 2) << spec.log;
    EXPECT_NE(spec.listing.find("Specifications"), std::string::npos);
    EXPECT_NE(spec.listing.find("parameter_with_a_long_name_00500"), std::string::npos);   // Parameter Estimates
    // The rule under the headers stops where the shown part of the Value column does.
    const size_t title = spec.listing.find("Specifications"), rule = spec.listing.find("---", title);
    ASSERT_NE(rule, std::string::npos);
    EXPECT_LE(spec.listing.find('\n', rule) - rule, 40u + 2 + 256);
    // A subject of 1,000 observations: REObsInfo lists its observation numbers.
    QalRun obs = run_qal("proc vantrel data='" + data + "' reobsinfo qpoints=1;\n  parms mu=0 s2u=1 s2=4;\n"
                         "  m = mu + u;\n  model y ~ normal(m, s2);\n  random u ~ normal(0, s2u) subject=s;\nrun;\n",
                         "paths_wide_obs.qal");
    EXPECT_LT(obs.status, 2) << obs.log;
    EXPECT_NE(obs.listing.find("1 2 3 4 5 6 7 8 9 10"), std::string::npos) << obs.listing.substr(0, 3000);
}

}  // namespace
