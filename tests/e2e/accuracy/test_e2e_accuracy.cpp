// Whole programs through qal against independent references (brute-force integrals in
// long double), and options of the optimizer that must run to their end with an honest
// account of how they ended.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

typedef long double LD;

// The objective at the starting values, the last column of the Parameters table.
double start_objective(const std::string &listing) {
    size_t at = listing.find("Negative Log Likelihood");
    if (at == std::string::npos) return NAN;
    std::istringstream in(listing.substr(at));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    std::getline(in, line);
    std::istringstream ls(line);
    std::string tok, last;
    while (ls >> tok) last = tok;
    return std::strtod(last.c_str(), nullptr);
}

// --- A retained accumulator that depends on the random effects ---

// Binary responses of subjects a (outer) and b within a (inner), j numbering the
// observations of an inner subject from 1.
struct BinObs {
    int a, b, j, y;
};

std::vector<BinObs> binary_data(int outer, int inner, int per, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<BinObs> d;
    for (int a = 1; a <= outer; a++)
        for (int b = 1; b <= inner; b++)
            for (int j = 1; j <= per; j++) d.push_back({a, b, j, int(rng() % 2)});
    return d;
}

std::string write_binary(const std::vector<BinObs> &d, const std::string &name) {
    std::vector<CsvLine> rows;
    for (const BinObs &o : d) rows.push_back({o.a, o.b, o.j, o.y});
    return write_csv(name, {"a", "b", "j", "y"}, rows);
}

// log of prod_j p_j^y (1-p_j)^(1-y) over one inner subject's observations, with
// eta = b0 + b1 s + e, p = 1 / (1 + exp(-eta)) and s the sum of the earlier p.
LD inner_loglik(const std::vector<BinObs> &d, size_t from, size_t to, LD b0, LD b1, LD e) {
    LD s = 0, ll = 0;
    for (size_t i = from; i < to; i++) {
        LD p = 1 / (1 + std::exp(-(b0 + b1 * s + e)));
        ll += d[i].y ? std::log(p) : std::log1p(-p);
        s += p;
    }
    return ll;
}

// The integral of f(e) N(e; 0, v) by the trapezoid rule over +-12 standard deviations:
// for these smooth integrands the rule's error lies far below double precision.
template <class F>
LD normal_integral(LD v, F f) {
    const int m = 400;
    const LD sd = std::sqrt(v), h = 24 * sd / m, pi = 3.14159265358979323846264338327950288L;
    LD sum = 0;
    for (int k = 0; k <= m; k++) {
        LD e = -12 * sd + k * h;
        LD w = (k == 0 || k == m) ? 0.5L : 1.0L;
        sum += w * f(e) * std::exp(-e * e / (2 * v));
    }
    return sum * h / std::sqrt(2 * pi * v);
}

// -log marginal likelihood: one level (random u per a; every b of an a is one run of j)
// or two levels (u per a, v per b within a).
LD brute_force(const std::vector<BinObs> &d, LD b0, LD b1, LD s2u, LD s2v) {
    LD total = 0;
    size_t start = 0;
    while (start < d.size()) {
        size_t end = start;
        while (end < d.size() && d[end].a == d[start].a) end++;
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = start; i < end; i++)
            if (d[i].j == 1) runs.push_back({i, i});
        for (size_t r = 0; r < runs.size(); r++) runs[r].second = r + 1 < runs.size() ? runs[r + 1].first : end;
        LD outer = normal_integral(s2u, [&](LD u) {
            LD prod = 1;
            for (const auto &r : runs)
                prod *= s2v > 0 ? normal_integral(s2v, [&](LD v) { return std::exp(inner_loglik(d, r.first, r.second, b0, b1, u + v)); })
                                : std::exp(inner_loglik(d, r.first, r.second, b0, b1, u));
            return prod;
        });
        total -= std::log(outer);
        start = end;
    }
    return total;
}

std::string retained_program(const std::string &csv, const std::string &options, bool nested) {
    std::ostringstream p;
    p << "proc vantrel data='" << csv << "' technique=none " << options << ";\n"
      << "  parms b0=-0.4 b1=0.7 s2u=1.3" << (nested ? " s2v=0.6" : "") << ";\n"
      << "  retain s 0;\n  if j = 1 then s = 0;\n"
      << "  eta = b0 + b1*s + u" << (nested ? " + v" : "") << ";\n"
      << "  p = 1 / (1 + exp(-eta));\n  model y ~ binary(p);\n  s = s + p;\n"
      << "  random u ~ normal(0, s2u) subject=a;\n";
    if (nested) p << "  random v ~ normal(0, s2v) subject=b(a);\n";
    p << "run;\n";
    return p.str();
}

TEST(RetainedState, EveryPointCarriesItsOwnRetainedValues) {
    std::vector<BinObs> d = binary_data(6, 2, 3, 7);
    std::string csv = write_binary(d, "retained.csv");
    const LD want = brute_force(d, -0.4L, 0.7L, 1.3L, 0.0L);
    struct Case {
        const char *options;
        double rel;
    };
    // The adaptive rule converges fast in the number of points; the plain rule needs many.
    // Worker threads carry the values through their own subjects, each started afresh at
    // its first observation (j = 1): the same reference.
    for (const Case &c : {Case{"qpoints=3", 2e-3}, Case{"qpoints=25", 1e-9}, Case{"noad qpoints=60", 1e-7},
                          Case{"qpoints=25 nthreads=2", 1e-9}, Case{"noad qpoints=60 nthreads=4", 1e-7}}) {
        QalRun r = run_qal(retained_program(csv, c.options, false), "retained.qal");
        ASSERT_LE(r.status, 1) << c.options << r.log;
        expect_rel(start_objective(r.listing), want, c.rel, c.options);
    }
}

TEST(RetainedState, NestedLevelsCarryTheRetainedValuesPerPoint) {
    std::vector<BinObs> d = binary_data(3, 2, 3, 19);
    std::string csv = write_binary(d, "retained_nested.csv");
    const LD want = brute_force(d, -0.4L, 0.7L, 1.3L, 0.6L);
    for (const char *options : {"qpoints=15", "noad qpoints=40", "qpoints=15 nthreads=2"}) {
        QalRun r = run_qal(retained_program(csv, options, true), "retained_nested.qal");
        ASSERT_LE(r.status, 1) << options << r.log;
        expect_rel(start_objective(r.listing), want, 1e-6, options);
    }
}

// --- Options of the optimizer ---

std::string with_option(std::string program, const std::string &option) {
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), option + " ");
    return program;
}

TEST(OptimizerOptions, FdintEstimatesItsIntervalsOnBothOptimizerPaths) {
    // The standard errors too: FDINT's intervals are made for differences of values, and
    // a Hessian that took them for the outer step of a differenced gradient was 0.7% off.
    const std::string orange = read_file("examples/orange.qal");
    auto want = estimate_rows(run_qal(orange, "fdint_base.qal").listing);
    ASSERT_FALSE(want.empty());
    for (const char *option : {"fdint=obj", "fdint=all", "fdint=obj znlp", "fdint=all znlp", "fdint=obj fd"}) {
        QalRun r = run_qal(with_option(orange, option), "fdint.qal");
        ASSERT_EQ(r.status, 0) << option << r.log;
        auto got = estimate_rows(r.listing);
        ASSERT_EQ(got.size(), want.size()) << option;
        for (auto &w : want) {
            expect_rel(got[w.first].estimate, w.second.estimate, 1e-4, std::string(option) + " " + w.first);
            expect_rel(got[w.first].std_error, w.second.std_error, 1e-4, std::string(option) + " SE " + w.first);
        }
    }
}

// A parameter the objective does not depend on has a constant gradient, which the interval
// estimation finds and confirms: the table of intervals marks its row in a column of its
// own (the column was never printed), on both paths, and has no such column without one.
TEST(OptimizerOptions, FdintMarksAConstantGradient) {
    const std::string title = "Finite Difference Intervals for the Objective Function";
    std::string orange = read_file("examples/orange.qal");
    const std::string plain = with_option(orange, "pall fd=forward fdint=obj");
    orange.replace(orange.find("s2e=60"), 6, "s2e=60 c=1");
    orange.replace(orange.find("s2e);"), 5, "s2e + 0*c);");
    for (const char *path : {"", "znlp "}) {
        for (const bool with_c : {true, false}) {
            const std::string program = with_c ? with_option(orange, std::string(path) + "pall fd=forward fdint=obj")
                                               : with_option(plain, path);
            const QalRun r = run_qal(program, "fdint_constant.qal");
            const std::string what = std::string(path) + (with_c ? "with c" : "without c");
            ASSERT_NE(r.log.find("ended with status"), std::string::npos) << what << r.log;
            const size_t at = r.listing.find(title);
            ASSERT_NE(at, std::string::npos) << what << r.listing;
            const size_t head = r.listing.find("Number", at);
            const std::string header = r.listing.substr(head, r.listing.find('\n', head) - head);
            EXPECT_EQ(header.find("Constant") != std::string::npos, with_c) << what << "\n" << header;
            const auto rows = table_lines(r.listing, title);
            ASSERT_EQ(rows.size(), with_c ? 6u : 5u) << what << r.listing;
            for (const auto &row : rows) {
                ASSERT_GE(row.size(), 5u) << what;
                const bool marked = row.size() == 7 && row[5] == "Constant" && row[6] == "Grd";
                EXPECT_EQ(marked, row[1] == "c") << what << " row " << row[1];
                if (!marked) {
                    EXPECT_EQ(row.size(), 5u) << what << " row " << row[1];
                }
            }
        }
    }
}

TEST(OptimizerOptions, EveryLineSearchEndsWithinMaxfunc) {
    // Twelve binary observations: the fit with the cubic extrapolating search used to go
    // round its recovery without end.
    std::vector<CsvLine> rows;
    const int y[12] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    for (int i = 0; i < 12; i++) rows.push_back({i / 3 + 1, i % 3 - 1, y[i]});
    const std::string csv = write_csv("logistic12.csv", {"id", "x", "y"}, rows);
    const std::string program = "proc vantrel data='" + csv +
                                "' qpoints=5 maxfunc=300;\n  parms b0=0 b1=0 s2u=1;\n"
                                "  p = 1/(1+exp(-(b0 + b1*x + u)));\n  model y ~ binary(p);\n"
                                "  random u ~ normal(0, s2u) subject=id;\nrun;\n";
    for (int method = 1; method <= 8; method++)
        for (const char *path : {"", "znlp "}) {
            const std::string option = std::string(path) + "linesearch=" + std::to_string(method);
            QalRun r = run_qal(with_option(program, option), "linesearch.qal");
            // Ends, with a result or a reported stop.
            EXPECT_NE(r.log.find("ended with status"), std::string::npos) << option << r.log;
        }
}

TEST(OptimizerOptions, NrridgClaimsNoGradientCriterionAwayFromTheSolution) {
    // From s2u = 0.01 the ridged Newton steps meet the points below s2u = 0, which cannot
    // be evaluated; the ridge grows and the steps shrink with b0's gradient near 2.6.
    std::vector<CsvLine> rows;
    const int y[12] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 12; i++) rows.push_back({i / 3 + 1, i % 3 - 1, y[i]});
    const std::string csv = write_csv("logistic_nrridg.csv", {"id", "x", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=5 technique=nrridg znlp;\n"
                       "  parms b0=0 b1=0 s2u=0.01;\n  p = 1/(1+exp(-(b0 + b1*x + u)));\n"
                       "  model y ~ binary(p);\n  random u ~ normal(0, s2u) subject=id;\nrun;\n",
                       "nrridg.qal");
    double largest = 0;
    for (const auto &line : table_values(r.listing, "Parameter Estimates"))
        largest = std::fmax(largest, std::fabs(line.second.back()));
    ASSERT_GT(largest, 0.0) << r.listing;
    if (largest > 1e-3) {
        EXPECT_EQ(r.log.find("GCONV convergence criterion satisfied"), std::string::npos) << r.log;
    }
}

// --- Importance sampling's number of draws ---

// QPOINTS= is a number of draws with METHOD=ISAMP, which no Gauss-Hermite limit bounds: the
// counts its own search asks for beyond 728 are taken, and the fit lands within the sample's
// error of the orange trees' -2 log likelihood, 263.1437702 (the exact marginal likelihood,
// normal in the effect, maximised in R; lme4's nlmer stops at 263.1437764). The spread of the fitted value over
// eight seeds is about 0.09 with 1000 draws and 0.05 with 5000; three of it are allowed. A
// seed keeps the test the same from run to run.
TEST(ImportanceSampling, AnyNumberOfDrawsFitsWithinItsError) {
    const std::string orange = read_file("examples/orange.qal");
    struct Case {
        const char *options;
        double within;
    };
    for (const Case &c : {Case{"method=isamp qpoints=1000 seed=20261215", 0.27},
                              Case{"method=isamp qpoints=5000 seed=20261215", 0.15}}) {
        QalRun r = run_qal(with_option(orange, c.options), "isamp_draws.qal");
        ASSERT_EQ(r.status, 0) << c.options << r.log;
        EXPECT_NEAR(minus_two_ll(r.listing), 263.1437702, c.within) << c.options;
    }
}

// --- Subjects of many observations ---

// A subject's sums of tens of thousands of terms carry rounding above the mode search's
// absolute bounds (EBSSTOL on the value, EBTOL on the step): the search must still find
// the mode, to within what the sums can tell.

// The logistic model with a random intercept per subject, from b0 = b1 = 0 and s2u = 1.
std::string logistic_intercepts(const std::string &csv, const std::string &options) {
    return "proc vantrel data='" + csv + "' " + options +
           ";\n  parms b0=0 b1=0 s2u=1;\n  p = 1/(1+exp(-(b0 + b1*x + u)));\n  model y ~ binary(p);\n"
           "  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
}

// One subject, i = 0..59999, x = sin(i), y = [sin(3.7 i + 1) > 0.02], at b0 = b1 = 0, s2u = 1:
// every observation's p is that of u alone, so the one-point adaptive rule (Laplace) is
//   f(u) + log(H(u)) / 2,  f(u) = n1 log(1 + e^-u) + n0 log(1 + e^u) + u^2 / 2,
// at the mode of f, H = n p (1 - p) + 1; found here by Newton's method in long double.
TEST(LargeSubjects, OneSubjectOfSixtyThousandIsEvaluatedAtTheStart) {
    std::vector<CsvLine> rows;
    long n1 = 0;
    const int n = 60000;
    for (int i = 0; i < n; i++) {
        const int y = std::sin(3.7 * i + 1) > 0.02 ? 1 : 0;
        n1 += y;
        rows.push_back({1, std::sin(double(i)), y});
    }
    QalRun r = run_qal(logistic_intercepts(write_csv("one_subject.csv", {"subject", "x", "y"}, rows),
                                           "qpoints=1 technique=none"),
                       "one_subject.qal");
    ASSERT_LE(r.status, 1) << r.log;
    const LD N1 = n1, N0 = n - n1;
    LD u = 0;
    for (int k = 0; k < 50; k++) {
        const LD p = 1 / (1 + std::exp(-u));
        u -= (-(N1 * (1 - p)) + N0 * p + u) / (n * p * (1 - p) + 1);
    }
    const LD p = 1 / (1 + std::exp(-u));
    const LD want = N1 * std::log1p(std::exp(-u)) + N0 * std::log1p(std::exp(u)) + u * u / 2 +
                    std::log(n * p * (1 - p) + 1) / 2;
    expect_rel(start_objective(r.listing), want, 1e-12, "Laplace value at the start");
}

// Two subjects of 60,000 binary observations (the generator below), fitted from the default
// start. Reference: lme4's glmer(y ~ x + (1|subject), family=binomial, nAGQ=1) on the same
// file: b0 -1.005339762847, b1 0.899944776396, s2u 0.359571596858, -2LL 129967.97280799;
// the two fits stop at their own tolerances, s2u being flat with two subjects.
TEST(LargeSubjects, TwoSubjectsOfSixtyThousandFitAsGlmerDoes) {
    uint64_t state = 20261215;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (double(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::vector<CsvLine> rows;
    long ones = 0;
    const double effects[2] = {-0.9, 0.3};
    for (int s = 1; s <= 2; s++)
        for (int i = 0; i < 60000; i++) {
            const double x = std::sin(i + 0.5 * s), p = 1 / (1 + std::exp(-(-0.7 + 0.9 * x + effects[s - 1])));
            const int y = uniform() < p ? 1 : 0;
            ones += y;
            rows.push_back({s, x, y});
        }
    ASSERT_EQ(ones, 35654);   // the file the reference was fitted to
    QalRun r = run_qal(logistic_intercepts(write_csv("two_subjects.csv", {"subject", "x", "y"}, rows), "qpoints=1"),
                       "two_subjects.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    auto est = estimates(r.listing);
    EXPECT_NEAR(minus_two_ll(r.listing), 129967.97280799, 1e-4);
    EXPECT_NEAR(est["b0"], -1.005339762847, 2e-4);
    EXPECT_NEAR(est["b1"], 0.899944776396, 1e-5);
    EXPECT_NEAR(est["s2u"], 0.359571596858, 1e-3);
}

// A random intercept and slope, 2,000 subjects of 10 (the generator below), by the default
// QUANEW from the default start, on both paths. Reference: lme4's lmer(y ~ x + (x | subject),
// REML = FALSE) on the same file, polished by one Newton step to the exact ML fit (lme4's own
// g11 lies 5e-4 of its standard error off). The objective's size (33,500) made the relative
// criterion and the Newton check's bar let the fit stop with b0 and g22 about 9e-4 of their
// standard errors off; every estimate must now lie within 3e-4 of its own.
TEST(LargeSubjects, RandomSlopeOfTwentyThousandReachesTheExactFit) {
    uint64_t state = 20261217;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (double(state >> 11) + 0.5) / 9007199254740992.0;
    };
    auto normal = [&uniform] {
        const double u1 = uniform(), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    std::vector<CsvLine> rows;
    for (int s = 1; s <= 2000; s++) {
        const double z0 = normal(), z1 = normal();
        const double u0 = z0, u1 = 0.3 * z0 + std::sqrt(0.5 - 0.09) * z1;
        for (int j = 0; j < 10; j++) {
            const double x = 5.0 * uniform();
            rows.push_back({s, x, 2.0 + u0 + (0.5 + u1) * x + normal()});
        }
    }
    const std::string csv = write_csv("random_slope.csv", {"subject", "x", "y"}, rows);
    struct Want {
        const char *name;
        double estimate, std_error;
    };
    const Want want[] = {{"b0", 2.0186439554, 0.02722958052},  {"b1", 0.5077494259, 0.01675569835},
                         {"g11", 1.0270606367, 0.04685665676}, {"g21", 0.2827713404, 0.02064752642},
                         {"g22", 0.5047629252, 0.01775046478}, {"s2e", 1.0197269425, 0.01138436157}};
    for (const char *path : {"", " znlp"}) {
        const QalRun r = run_qal("proc vantrel data='" + csv + "'" + path +
                                     ";\n"
                                     "  parms b0=0 b1=0 g11=1 g21=0 g22=1 s2e=1;\n"
                                     "  mean = b0 + u0 + (b1 + u1)*x;\n"
                                     "  model y ~ normal(mean, s2e);\n"
                                     "  random u0 u1 ~ normal([0, 0], [g11, g21, g22]) subject=subject;\n"
                                     "run;\n",
                                 "random_slope.qal");
        const std::string what = std::string(path) + "\n" + r.log + r.listing;
        ASSERT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 67075.614361, 1.5e-6) << what;
        const auto got = estimate_rows(r.listing);
        for (const Want &w : want) {
            ASSERT_TRUE(got.count(w.name)) << w.name << what;
            EXPECT_NEAR(got.at(w.name).estimate, w.estimate, 3e-4 * w.std_error) << w.name << what;
            EXPECT_NEAR(got.at(w.name).std_error, w.std_error, 1e-3 * w.std_error) << w.name << what;
        }
    }
}

}  // namespace
