// The starting grid through qal on the orange trees: the rows of a PARMS data set are
// the points tried, a starting value outside its bounds is skipped and the fit goes on
// from the valid point, OUTQ= holds the Gauss-Hermite rule of the chosen count (checked
// against the closed form of the three-point rule), and the importance sampler's trials
// of the point count keep their draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

const char kModel[] =
    "  num = b1 + u1;\n  ex = exp(-(age - b2) / b3);\n  den = 1 + ex;\n"
    "  model circumference ~ normal(num / den, s2e);\n  random u1 ~ normal(0, s2u) subject=tree;\nrun;\n";

std::string orange_path() { return std::string(E2E_SOURCE_DIR) + "/examples/orange.csv"; }

TEST(E2eStartValues, DataSetRowsAreThePointsTried) {
    const std::string parms = write_csv("start_rows.csv", {"b1", "b2", "b3", "s2u", "s2e"},
                                        {{150, 600, 300, 900, 50}, {200, 750, 350, 400, 60}});
    QalRun r = run_qal("proc vantrel data='" + orange_path() + "';\n  parms / data='" + parms + "';\n" + kModel,
                       "start_rows.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    auto rows = table_lines(r.listing, "Parameters");
    ASSERT_EQ(rows.size(), 2u) << r.listing;
    const std::vector<std::vector<std::string>> want = {{"150", "600", "300", "900", "50"},
                                                        {"200", "750", "350", "400", "60"}};
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_GE(rows[i].size(), 5u);
        for (size_t k = 0; k < 5; ++k) EXPECT_EQ(rows[i][k], want[i][k]) << "row " << i << " column " << k;
    }
}

// A single start that cannot be used was reported as point 1 of a starting-value grid the
// program does not have, skipped, and then as failing at any point of that grid. It is
// said of the starting values, with the same cause; a grid of two keeps its points.
TEST(E2eStartValues, ASingleStartIsNoGrid) {
    const struct {
        const char *parms, *bounds, *cause;
    } cases[] = {
        {"b1=190 b2=700 b3=350 s2u=400 s2e=-1", "",
         "at observation 1, with the random effects at zero, the variance s2e of the normal distribution is -1, "
         "and a variance must be positive."},
        {"b1=190 b2=700 b3=350 s2u=-4 s2e=60", "",
         "the variance of the random effect u1 is -4 at observation 1, and a variance must not be negative."},
        {"b1=190 b2=700 b3=350 s2u=400 s2e=60", "  bounds s2e > 100;\n",
         "the starting value 60 of s2e lies below its lower bound."},
    };
    for (const auto &c : cases) {
        const QalRun r = run_qal("proc vantrel data='" + orange_path() + "';\n  parms " + c.parms + ";\n" + c.bounds +
                                     kModel,
                                 "start_single.qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find(std::string("WARNING: The starting values cannot be used: ") + c.cause), std::string::npos)
            << r.log;
        EXPECT_NE(r.log.find("ERROR: The objective function cannot be evaluated at the starting values. (503/2340)"),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find("grid"), std::string::npos) << r.log;
    }
    const QalRun grid = run_qal("proc vantrel data='" + orange_path() +
                                    "';\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=-1 -2;\n" + kModel,
                                "start_two.qal");
    EXPECT_EQ(grid.status, 2) << grid.log;
    for (const char *k : {"1", "2"})
        EXPECT_NE(grid.log.find(std::string("WARNING: Point ") + k + " of the starting-value grid is skipped: at "
                                "observation 1"),
                  std::string::npos)
            << grid.log;
    EXPECT_NE(grid.log.find("The objective function cannot be evaluated at any point of the starting-value grid. "
                            "(503/232)"),
              std::string::npos)
        << grid.log;
}

TEST(E2eStartValues, PointOutsideItsBoundIsSkippedAndTheFitGoesOn) {
    QalRun r = run_qal("proc vantrel data='" + orange_path() +
                           "';\n  parms b1=190 b2=700 b3=350 s2u=-5 400 s2e=60;\n  bounds s2u >= 0;\n" + kModel,
                       "start_bounds.qal");
    EXPECT_EQ(r.status, 1) << r.log;   // the skipped point's warning
    // The point's fault is named: before, "has a missing value or a value outside the
    // parameter bounds", with no parameter.
    EXPECT_NE(r.log.find("WARNING: Point 1 of the starting-value grid is skipped: the starting value -5 of s2u lies "
                         "below its lower bound."),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("QMAX="), std::string::npos) << r.log;
    auto rows = table_lines(r.listing, "Parameters");
    ASSERT_EQ(rows.size(), 1u) << r.listing;
    EXPECT_EQ(rows[0].at(3), "400");
    // The same fit as from the valid point alone.
    QalRun valid = run_qal("proc vantrel data='" + orange_path() +
                               "';\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n  bounds s2u >= 0;\n" + kModel,
                           "start_valid.qal");
    ASSERT_EQ(valid.status, 0) << valid.log;
    EXPECT_EQ(estimates(r.listing), estimates(valid.listing));
    EXPECT_EQ(minus_two_ll(r.listing), minus_two_ll(valid.listing));
}

// A strict bound lies LCEPS= inside its constant: a start between the two is refused, and
// the note says where the bound lies and which option moves it (a smaller LCEPS= lets the
// same start through). A bound that is not strict has no such note.
TEST(E2eStartValues, AStrictBoundNamesItsValueAndLceps) {
    const std::string parms = "  parms b1=190 b2=700 b3=350 s2u=400 s2e=5.16e-9;\n";
    const QalRun r = run_qal("proc vantrel data='" + orange_path() + "';\n" + parms + "  bounds s2e > 0;\n" + kModel,
                             "start_strict.qal");
    EXPECT_EQ(r.status, 2) << r.log;
    EXPECT_NE(r.log.find("NOTE: The lower bound of s2e is 1e-08: BOUNDS takes the strict bound > 0 as >= 0 + LCEPS= "
                         "(1e-08). Give a start at or above 1e-08, or a smaller LCEPS=."),
              std::string::npos)
        << r.log;
    const QalRun loose = run_qal("proc vantrel data='" + orange_path() + "' lceps=1e-10 maxiter=0;\n" + parms +
                                     "  bounds s2e > 0;\n" + kModel,
                                 "start_strict_lceps.qal");
    EXPECT_EQ(loose.log.find("cannot be used"), std::string::npos) << loose.log;
    const QalRun plain = run_qal("proc vantrel data='" + orange_path() + "';\n" + parms +
                                     "  bounds s2e >= 1e-8;\n" + kModel,
                                 "start_not_strict.qal");
    EXPECT_EQ(plain.status, 2) << plain.log;
    EXPECT_EQ(plain.log.find("LCEPS="), std::string::npos) << plain.log;
}

TEST(E2eStartValues, OutqHoldsTheRuleOfTheChosenCount) {
    const std::string out = work_path("outq_rule.csv");
    std::remove(out.c_str());
    QalRun r = run_qal("proc vantrel data='" + orange_path() + "' qpoints=3 outq='" + out +
                           "';\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n" + kModel,
                       "outq_rule.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    auto cols = csv_columns(out);
    ASSERT_EQ(cols.count("Abscissa1"), 1u) << read_file(out);
    ASSERT_EQ(cols.count("LogWeight"), 1u) << read_file(out);
    const std::vector<double> &z = cols["Abscissa1"], &lw = cols["LogWeight"];
    ASSERT_EQ(z.size(), 3u);
    // The three-point rule for the weight exp(-x^2): nodes 0 and +-sqrt(3/2), weights
    // 2 sqrt(pi)/3 and sqrt(pi)/6.
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < 3; ++i) {
        const bool centre = std::fabs(z[i]) < 0.5;
        EXPECT_NEAR(std::fabs(z[i]), centre ? 0.0 : std::sqrt(1.5), 1e-14) << "row " << i;
        EXPECT_NEAR(lw[i], std::log(centre ? 2 * std::sqrt(pi) / 3 : std::sqrt(pi) / 6), 1e-14) << "row " << i;
    }
}

// The count the Dimensions table reports (0 when absent).
int listed_qpoints(const std::string &listing) {
    size_t at = listing.find("Quadrature Points");
    return at == std::string::npos ? 0 : std::atoi(listing.c_str() + at + 17);
}

// The clinics' logistic fit started at a variance of zero: there every count gives the same
// likelihood, the choice settled on one point, and the fit ended as a success at -2 log L
// 1244.454 against the optimum 1242.930 that five points reach. The log now says where the
// count was chosen; a start with a nonzero variance says nothing of it.
TEST(E2eStartValues, ACountChosenAtAZeroVarianceIsNoted) {
    const struct {
        const char *s2u;
        bool noted;
    } cases[] = {{"0", true}, {"1", false}};
    for (const auto &c : cases) {
        QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/clinics.csv' technique=nrridg;\n"
                           "  parms b0=0 b1=0 s2u=" + std::string(c.s2u) + ";\n  eta = b0 + b1*dose + u;\n"
                           "  p = 1 / (1 + exp(-eta));\n  model response ~ binary(p);\n"
                           "  random u ~ normal(0, s2u) subject=clinic;\nrun;\n",
                           "zero_variance_choice.qal");
        EXPECT_EQ(r.status, 0) << r.log;
        const std::string note = "NOTE: The number of quadrature points, " + std::to_string(listed_qpoints(r.listing)) +
                                 ", was chosen at starting values where the covariance matrix of the random effects "
                                 "is singular (a variance is zero)";
        EXPECT_EQ(r.log.find(note) != std::string::npos, c.noted) << "s2u=" << c.s2u << "\n" << r.log;
    }
}

// A G singular only through a covariance (both variances positive, a correlation of +1 or
// -1) was noted as having a variance of zero. The note now says which singular G the
// count was chosen at; a regular G gives none.
TEST(E2eStartValues, TheNoteOnASingularGSaysWhyItIsSingular) {
    const char *const zero = "is singular (a variance is zero)";
    const char *const combination = "is singular (an effect is a linear combination of the others)";
    const struct {
        const char *g;
        const char *note;   // nullptr: neither note
    } cases[] = {
        {"1, 1, 1", combination}, {"1, -0.5, 0.25", combination}, {"0, 0, 1", zero}, {"1, 0.5, 1", nullptr}};
    for (const auto &c : cases) {
        QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/clinics.csv' technique=none;\n"
                           "  parms b0=0 b1=0;\n  eta = b0 + u0 + (b1 + u1)*dose;\n"
                           "  p = 1 / (1 + exp(-eta));\n  model response ~ binary(p);\n"
                           "  random u0 u1 ~ normal([0, 0], [" + std::string(c.g) + "]) subject=clinic;\nrun;\n",
                           "singular_g_choice.qal");
        EXPECT_EQ(r.status, 0) << r.log;
        for (const char *text : {zero, combination}) {
            const std::string note = "NOTE: The number of quadrature points, " +
                                     std::to_string(listed_qpoints(r.listing)) +
                                     ", was chosen at starting values where the covariance matrix of the random "
                                     "effects " + text;
            EXPECT_EQ(r.log.find(note) != std::string::npos, c.note == text) << "G " << c.g << "\n" << r.log;
        }
    }
}

TEST(E2eStartValues, ImportanceSamplingTrialsKeepAndExtendTheirDraws) {
    // Each trial of the point count keeps the draws of the one before and adds its own, so
    // the chosen count integrates with the first draws of the seed's stream: the same rule,
    // the same starting value and the same fit as that count given with the same seed.
    // Drawing afresh at every trial, the values move by a whole new sample's error each
    // time and this seed's search ends without a count (503/270).
    const std::string auto_q = work_path("isamp_auto.csv"), given_q = work_path("isamp_given.csv");
    const std::string parms = ";\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n";
    QalRun a = run_qal("proc vantrel data='" + orange_path() + "' method=isamp seed=1 outq='" + auto_q + "'" +
                           parms + kModel,
                       "isamp_auto.qal");
    ASSERT_EQ(a.status, 0) << a.log;
    const int chosen = listed_qpoints(a.listing);
    ASSERT_GT(chosen, 10) << a.listing;   // a trial beyond the first, which extended its draws
    QalRun g = run_qal("proc vantrel data='" + orange_path() + "' method=isamp seed=1 qpoints=" +
                           std::to_string(chosen) + " outq='" + given_q + "'" + parms + kModel,
                       "isamp_given.qal");
    ASSERT_EQ(g.status, 0) << g.log;
    const std::vector<double> za = csv_columns(auto_q)["Abscissa1"], zg = csv_columns(given_q)["Abscissa1"];
    ASSERT_EQ(za.size(), size_t(chosen));
    EXPECT_EQ(za, zg);
    EXPECT_EQ(table_lines(a.listing, "Parameters"), table_lines(g.listing, "Parameters"));
    EXPECT_EQ(estimates(a.listing), estimates(g.listing));
}

// DISCRETE implies its last support point from the listed ones: listed probabilities that
// sum to 1 leave it none. Every point of the grid fails for that, and the log says so, point
// by point; a grid point whose probabilities leave room fits.
TEST(E2eStartValues, ADiscreteSupportWithoutRoomForItsLastPointIsNamed) {
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 8; ++s)
        for (int j = 0; j < 3; ++j) rows.push_back({s, 10.0 + (s % 3 == 0 ? 2.0 : -1.0) + 0.3 * (j - 1)});
    const std::string data = write_csv("discrete_full.csv", {"s", "y"}, rows);
    auto program = [&](const char *p) {
        return "proc vantrel data='" + data + "';\n  parms mu=10 d1=2 d2=-1 s2e=0.1 p=" + p +
               ";\n  model y ~ normal(mu + u, s2e);\n  random u ~ discrete([d1, p], [d2, 0.5]) subject=s;\nrun;\n";
    };
    QalRun full = run_qal(program("0.5"), "discrete_full.qal");
    EXPECT_EQ(full.status, 2) << full.log;
    for (const char *text :
         {"The log-likelihood or a discrete support value cannot be used at observation 1 in iteration 0.",
          "The starting values cannot be used: at observation 1 the listed probabilities of the DISCRETE "
          "support sum to 1, which leaves 0 for its last point.",
          "The objective function cannot be evaluated at the starting values."})
        EXPECT_NE(full.log.find(text), std::string::npos) << text << "\n" << full.log;
    QalRun grid = run_qal(program("0.5 0.2"), "discrete_grid.qal");
    EXPECT_LE(grid.status, 1) << grid.log;
    EXPECT_NE(grid.log.find("Point 1 of the starting-value grid is skipped"), std::string::npos) << grid.log;
    EXPECT_EQ(grid.log.find("Point 2 of the starting-value grid is skipped"), std::string::npos) << grid.log;
    EXPECT_TRUE(std::isfinite(minus_two_ll(grid.listing))) << grid.listing;
}

// Every listed probability of a DISCRETE support lies in [0, 1], even where the implied last
// one would make the sum one: a support with a negative or too large probability is no
// distribution, and the log names its row. (The seizure counts' fit with a probability of
// -0.2 ended with status 0 and -2 log likelihood 1747.98.)
TEST(E2eStartValues, ADiscreteProbabilityOutsideZeroToOneIsNamedByItsRow) {
    const struct {
        const char *support, *said;
    } cases[] = {
        {"[-1, -0.2], [1, 0.3]", "the probability of row 1 of the DISCRETE support is -0.2."},
        {"[-1, 0.3], [1, -0.1], [0.5, 0.2]", "the probability of row 2 of the DISCRETE support is -0.1."},
        {"[0.2, 1.3], [-1, -0.5]", "the probability of row 1 of the DISCRETE support is 1.3."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.support);
        QalRun r = run_qal(std::string("proc vantrel data='examples/seizures.csv';\n  parms b0=0 b1=0;\n"
                                       "  lambda = exp(b0 + b1*week + u);\n  model count ~ poisson(lambda);\n"
                                       "  random u ~ discrete(") +
                               c.support + ") subject=patient;\nrun;\n",
                           "discrete_probability.qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find(std::string("WARNING: The starting values cannot be used: at observation 1 ") +
                             c.said + " Every listed probability must lie between 0 and 1."),
                  std::string::npos)
            << r.log;
        EXPECT_NE(r.log.find("ERROR: The objective function cannot be evaluated at the starting values."),
                  std::string::npos)
            << r.log;
        EXPECT_TRUE(std::isnan(minus_two_ll(r.listing))) << r.listing;
    }
}

}  // namespace

// When every evaluation at a grid point fails, the point check names the cause with the
// random effects at zero, as its message says, whatever effects the failed evaluation's
// last quadrature point left behind. A log-likelihood that is impossible away from zero
// fails every point of the two-point rule without a cause at zero (no skip warning); one
// that is also impossible at zero for the second subject's first observation names it.
TEST(E2eStartValues, PointCheckJudgesWithTheEffectsAtZero) {
    const std::string data = write_csv("point_check_zero.csv", {"id", "y"}, {{1.5, 1}, {1.5, 2}, {2.25, 3}, {2.25, 1}});
    struct Case {
        const char *at_zero;   // a further statement making some observation impossible at zero
        const char *skipped;   // the skip warning expected, or null for none
    };
    const Case cases[] = {
        {"", nullptr},
        {"  if u = 0 and y = 3 then ll = -1e30;\n",
         "The starting values cannot be used: at observation 3, with the random effects at zero, the "
         "log-likelihood is -1e+30"},
    };
    for (const Case &c : cases) {
        QalRun r = run_qal("proc vantrel data='" + data +
                               "' noad qpoints=2 itdetails technique=none;\n  parms mu=0 s2=1;\n"
                               "  ll = -0.5*(y-mu-u)**2;\n  if u ne 0 then ll = -1e30;\n" +
                               c.at_zero + "  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=id;\nrun;\n",
                           "point_check_zero.qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find("(503/2340)"), std::string::npos) << r.log;
        if (c.skipped)
            EXPECT_NE(r.log.find(c.skipped), std::string::npos) << r.log;
        else
            EXPECT_EQ(r.log.find("cannot be used:"), std::string::npos) << r.log;
    }
}

// A response so large that its difference from any mean overflows when squared fails the
// normal log-likelihood at every point of every rule: the choice of the point count said that
// no count up to QMAX agreed, and a given count said nothing. The point is skipped with the
// observation and its value named, wherever the value stands in its subject, however the
// data are read and whatever the method.
TEST(E2eStartValues, AResponseTooLargeForTheLikelihoodIsNamed) {
    const CsvData orange = read_csv(orange_path());
    struct Case {
        int row;              // 0-based observation given the value
        const char *value, *options, *named;
    } cases[] = {
        {1, "1.7976931348623157e308", "", "at observation 2 the response 1.79769313486232e+308 is too large"},
        {1, "1.7976931348623157e308", "qpoints=3", "at observation 2 the response 1.79769313486232e+308"},
        {1, "1.7976931348623157e308", "method=isamp", "at observation 2 the response 1.79769313486232e+308"},
        {1, "1.7976931348623157e308", "method=hardy", "at observation 2 the response 1.79769313486232e+308"},
        {9, "-1e200", "nosortsub", "at observation 10 the response -1e+200 is too large in magnitude"},
        {7, "-1e200", "", "at observation 8 the response -1e+200 is too large in magnitude"},
    };
    for (const Case &c : cases) {
        std::vector<CsvLine> rows;
        for (size_t i = 0; i < orange.rows.size(); i++) {
            CsvLine line;
            for (const std::string &f : orange.rows[i]) line.push_back(f);
            if (int(i) == c.row) line[size_t(orange.col("circumference"))] = c.value;
            rows.push_back(line);
        }
        const std::string csv = write_csv("response_too_large.csv", orange.names, rows);
        QalRun r = run_qal("proc vantrel data='" + csv + "' " + c.options +
                               ";\n  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n" + kModel,
                           "response_too_large.qal");
        EXPECT_EQ(r.status, 2) << c.options << r.log;
        EXPECT_NE(r.log.find("The starting values cannot be used: " + std::string(c.named)),
                  std::string::npos)
            << c.options << r.log;
        EXPECT_EQ(r.log.find("(503/270)"), std::string::npos) << c.options << r.log;
    }
}

// A starting point where a subject's mode search fails names that subject, in one thread or
// with workers (whose shares meet the subjects in another order): one Newton step cannot
// reach the mode of a binary model, and the first subject of the data is the first to fail.
TEST(E2eStartValues, AFailedModeSearchNamesItsSubject) {
    std::vector<CsvLine> rows;
    const int y[12] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    for (int i = 0; i < 12; i++) rows.push_back({1.5 + i / 3, i % 3 - 1, y[i]});
    const std::string csv = write_csv("search_fails.csv", {"id", "x", "y"}, rows);
    for (const char *options : {"qpoints=5 ebsteps=1", "ebsteps=1 nthreads=2"}) {
        QalRun r = run_qal("proc vantrel data='" + csv + "' " + options +
                               ";\n  parms b0=0 b1=0 s2u=1;\n  p = 1/(1+exp(-(b0 + b1*x + u)));\n"
                               "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                           "search_fails.qal");
        EXPECT_EQ(r.status, 2) << options << r.log;
        EXPECT_NE(r.log.find("Point 1 of the starting values is skipped: the search for the mode of the random "
                             "effects of id=1.5 does not converge there (EBSTEPS=1"),
                  std::string::npos)
            << options << r.log;
    }
}

// A quadrature grid whose arrays outgrow half the machine's memory is refused before they
// are taken, with the size it would need: Gauss-Hermite points to the power of the effects
// (215^4 = 2.1e9 points a subject, a few hundred GB), or a count of importance-sampling draws.
TEST(E2eStartValues, AQuadratureGridBeyondMemoryIsRefusedBeforeItIsTaken) {
    const std::string four =
        "  parms b1=190 b2=700 b3=350 b4=0 s2u=1000 s2v=100 s2w=100 s2x=1 s2e=60;\n"
        "  num = b1 + u1 + b4 + u4;\n  ex = exp(-(age - b2 - u2) / (b3 + u3));\n  den = 1 + ex;\n"
        "  model circumference ~ normal(num / den, s2e);\n"
        "  random u1 u2 u3 u4 ~ normal([0,0,0,0], [s2u, 0, s2v, 0, 0, s2w, 0, 0, 0, s2x]) subject=tree;\nrun;\n";
    struct Case {
        std::string program;
        const char *points;
    };
    const Case cases[] = {
        {"proc vantrel data='" + orange_path() + "' qpoints=215 noad;\n" + four, "2136750625 points"},
        {"proc vantrel data='" + orange_path() + "' method=isamp qpoints=2000000000;\n" +
             "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n" + kModel,
         "2000000000 points"},
    };
    for (const Case &c : cases) {
        QalRun r = run_qal(c.program, "grid_memory.qal");
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find(std::string("The quadrature grid of ") + c.points + " a subject would need"),
                  std::string::npos)
            << r.log;
        EXPECT_NE(r.log.find("(503/1781)"), std::string::npos) << r.log;
    }
}

// BEST= kept its points in a sorted list, each point a walk of it: a grid of 400,000 points
// with BEST=400000 took a minute where BEST=1 took a second. The points kept are the BEST
// with the smallest -log L, listed by value and, where values are equal, in the grid's
// order: checked against -log L of the normal model without random effects, computed here
// for every point. The parameter c, which the model multiplies by 0, makes three points
// of equal value of each; s2e=-1 points are skipped; BEST= beyond the usable points lists
// them all.
TEST(E2eStartValues, BestListsTheSmallestPointsByValueThenByGridOrder) {
    const CsvData data = read_csv(orange_path());
    const std::vector<double> age = data.numbers("age"), y = data.numbers("circumference");
    ASSERT_EQ(age.size(), 35u);
    struct Point {
        double b1, b2, b3, c, f;
    };
    std::vector<Point> points;   // the usable ones, in the grid's order up to ties' order
    for (double b1 = 150; b1 <= 200; b1 += 5)
        for (double b2 = 650; b2 <= 750; b2 += 25)
            for (double b3 : {300.0, 350.0})
                for (double c : {1.0, 2.0, 3.0}) {
                    const double s2e = 60;
                    long double f = 0;
                    for (size_t i = 0; i < age.size(); i++) {
                        const long double r = y[i] - b1 / (1 + std::exp(-(age[i] - b2) / b3));
                        f += 0.5L * (std::log(2 * M_PIl * s2e) + r * r / s2e);
                    }
                    points.push_back({b1, b2, b3, c, double(f)});
                }
    // Equal values are those of one (b1, b2, b3): c ascending in either order of the grid.
    std::stable_sort(points.begin(), points.end(), [](const Point &a, const Point &b) { return a.f < b.f; });
    for (int best : {1, 7, 100, 400}) {
        const std::string program =
            "proc vantrel data='" + orange_path() +
            "' technique=none;\n"
            "  parms b1=150 to 200 by 5 b2=650 to 750 by 25 b3=300 350 c=1 2 3 s2e=60 -1 / best=" +
            std::to_string(best) +
            ";\n  model circumference ~ normal(b1 / (1 + exp(-(age - b2) / b3)) + 0*c, s2e);\nrun;\n";
        QalRun r = run_qal(program, "best_points.qal");
        EXPECT_LE(r.status, 1) << r.log;
        const auto rows = table_lines(r.listing, "Parameters");
        const size_t want = std::min<size_t>(size_t(best), points.size());
        ASSERT_EQ(rows.size(), want) << "BEST=" << best << "\n" << r.listing.substr(0, 3000);
        for (size_t k = 0; k < want; k++) {
            ASSERT_EQ(rows[k].size(), 6u);
            const Point &p = points[k];
            const std::vector<double> got = {std::atof(rows[k][0].c_str()), std::atof(rows[k][1].c_str()),
                                             std::atof(rows[k][2].c_str()), std::atof(rows[k][3].c_str())};
            EXPECT_EQ(got, (std::vector<double>{p.b1, p.b2, p.b3, p.c})) << "BEST=" << best << " row " << k + 1;
            expect_rel(std::atof(rows[k][5].c_str()), p.f, 1e-12, "-log L of row " + std::to_string(k + 1));
        }
    }
}
