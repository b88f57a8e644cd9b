// Whole fits through qal against independent reference fits: a linear random-intercept
// model against its closed-form maximum likelihood and its empirical covariance against
// a sandwich of closed-form subject gradients and Hessian, and the logistic and Poisson
// examples against long-double trapezoid integration. The reference machinery itself
// is checked first against the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/fit_reference.h"
#include "tests/support/e2e_kit.h"

namespace {

// Balanced one-way data: 40 subjects of 6 observations, fixed seed.
std::vector<RefObs> one_way_data() {
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<RefObs> d;
    for (int s = 1; s <= 40; ++s) {
        double u = 1.5 * z(rng);
        for (int j = 0; j < 6; ++j) d.push_back({s, 0.0L, static_cast<long double>(10.0 + u + 0.8 * z(rng))});
    }
    return d;
}

TEST(FitReference, NewtonSearchReproducesTheClosedForm) {
    auto d = one_way_data();
    auto closed = ref_one_way_ml(d);
    auto fit = ref_fit(kRefNormal, d, {9.0L, 1.0L, 1.0L});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(fit[i]), static_cast<double>(closed[i]), 1e-8 * std::fabs(static_cast<double>(closed[i])));
}

TEST(FitReference, TrapezoidIntegralOfTheNormalConditionalIsExact) {
    // The Poisson reference with one observation and a flat conditional integrates the
    // normal density alone, whose integral is known.
    std::vector<RefObs> d = {{1, 0.0L, 0.0L}};
    const long double t[3] = {-50.0L, 0.0L, 0.7L};
    // y = 0 and eta far below 0: the conditional is exp(-exp(eta)) = 1 to within 1e-21;
    // what remains is the normal mass beyond the +-8 sd the rule covers (1.2e-15).
    EXPECT_NEAR(static_cast<double>(ref_neg_log_likelihood(kRefPoisson, d, t)), 1.22e-15, 2e-16);
}

// The procedure end to end. The examples let the procedure choose the number of
// quadrature points; against the exact integral the tests fix enough of them, so that
// what remains of the quadrature error is far inside the tolerance.
std::string with_qpoints(std::string program, int q) {
    size_t at = program.find("technique=");
    program.insert(at, "qpoints=" + std::to_string(q) + " ");
    return program;
}

TEST(E2eFits, LinearRandomInterceptMatchesClosedForm) {
    auto d = one_way_data();
    std::vector<CsvLine> rows;
    for (const RefObs &o : d) rows.push_back({o.subject, static_cast<double>(o.y)});
    const std::string csv_path = write_csv("e2e_oneway.csv", {"subject", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + csv_path + "' technique=nrridg qpoints=1;\n"
                    "  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                    "  random u ~ normal(0, s2u) subject=subject;\nrun;\n");
    EXPECT_EQ(r.status, 0) << r.listing;
    for (const char *t : {"Specifications", "Dimensions", "Parameters", "Iteration History", "Convergence Status",
                          "Fit Statistics", "Parameter Estimates"})
        EXPECT_NE(r.listing.find(t), std::string::npos) << t;
    auto closed = ref_one_way_ml(d);
    expect_close(estimates(r.listing), {{"mu", closed[0]}, {"s2u", closed[1]}, {"s2e", closed[2]}}, 1e-5);
}

// NOSORTSUB reads the data set at every pass instead of the observation cache: the fit,
// its degrees of freedom, its subject count and the fit statistics built on it are the
// same.
TEST(E2eFits, DataSetReadModeGivesTheCachedFit) {
    auto d = one_way_data();
    std::vector<CsvLine> rows;
    for (const RefObs &o : d) rows.push_back({o.subject, static_cast<double>(o.y)});
    const std::string csv_path = write_csv("e2e_oneway_nosort.csv", {"subject", "y"}, rows);
    std::string listing[2];
    for (int mode = 0; mode < 2; ++mode) {
        QalRun r = run_qal("proc vantrel data='" + csv_path + "' qpoints=1" + (mode ? " nosortsub" : "") +
                           ";\n  parms mu=9 s2u=1 s2e=1;\n  model y ~ normal(mu + u, s2e);\n"
                           "  random u ~ normal(0, s2u) subject=subject;\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.listing;
        listing[mode] = r.listing;
    }
    for (const char *title : {"Dimensions", "Fit Statistics", "Parameter Estimates"}) {
        auto cached = table_lines(listing[0], title), read = table_lines(listing[1], title);
        ASSERT_FALSE(cached.empty()) << title;
        EXPECT_EQ(read, cached) << title;
    }
    // 40 subjects, one effect.
    auto estimates_rows = table_lines(listing[1], "Parameter Estimates");
    ASSERT_GE(estimates_rows[0].size(), 4u);
    EXPECT_EQ(estimates_rows[0][3], "39");
}

// Rows of the named covariance table: each line "i name v1 .. vn" after its header.
std::vector<std::vector<double>> matrix_table(const std::string &listing, const std::string &title, int n) {
    std::vector<std::vector<double>> rows;
    for (const auto &fields : table_lines(listing, title)) {
        if (static_cast<int>(rows.size()) == n || static_cast<int>(fields.size()) != n + 2) break;
        std::vector<double> row;
        for (int k = 0; k < n; ++k) row.push_back(std::strtod(fields[static_cast<size_t>(k) + 2].c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

// Inverse of a symmetric positive definite 3 x 3 matrix by cofactors.
void invert3(const long double a[3][3], long double out[3][3]) {
    const long double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1], c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2],
                      c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const long double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    out[0][0] = c00 / det;
    out[1][0] = c01 / det;
    out[2][0] = c02 / det;
    out[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    out[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    out[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    out[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    out[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    out[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
}

TEST(E2eFits, LinearRandomInterceptEmpiricalCovarianceIsTheClosedFormSandwich) {
    // Per subject of m observations with residual sum s and within sum of squares W, and
    // lambda = s2e + m s2u, the negative log-likelihood is
    //   (m log 2pi + (m - 1) log s2e + log lambda + W / s2e + s^2 / (m lambda)) / 2,
    // whose gradient g_i and Hessian H_i in (mu, s2u, s2e) are written out below; the
    // empirical covariance is H^-1 (sum g_i g_i') H^-1 with H = sum H_i.
    auto d = one_way_data();
    // Every digit: the reference must see the very data the procedure reads.
    std::vector<CsvLine> rows;
    for (const RefObs &o : d) rows.push_back({o.subject, static_cast<double>(o.y)});
    const std::string csv_path = write_csv("e2e_oneway_emp.csv", {"subject", "y"}, rows);
    const std::string body = "  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                             "  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
    QalRun r = run_qal("proc vantrel empirical cov data='" + csv_path + "' qpoints=1;\n" + body);
    QalRun model = run_qal("proc vantrel cov data='" + csv_path + "' qpoints=1;\n" + body);
    ASSERT_EQ(r.status, 0) << r.listing;
    auto est = estimates(r.listing);
    ASSERT_TRUE(est.count("mu") && est.count("s2u") && est.count("s2e")) << r.listing;
    const long double mu = est["mu"], s2u = est["s2u"], s2e = est["s2e"];

    long double B[3][3] = {}, H[3][3] = {};
    for (int subj = 1; subj <= 40; ++subj) {
        long double m = 0, s = 0, ss = 0;
        for (const RefObs &o : d)
            if (o.subject == subj) {
                m += 1;
                s += o.y - mu;
                ss += (o.y - mu) * (o.y - mu);
            }
        const long double W = ss - s * s / m, lam = s2e + m * s2u, l2 = lam * lam, l3 = l2 * lam;
        const long double g[3] = {-s / lam, 0.5L * (m / lam - s * s / l2),
                                  0.5L * ((m - 1) / s2e + 1 / lam - W / (s2e * s2e) - s * s / (m * l2))};
        const long double h[3][3] = {
            {m / lam, s * m / l2, s / l2},
            {s * m / l2, 0.5L * (-m * m / l2 + 2 * s * s * m / l3), 0.5L * (-m / l2 + 2 * s * s / l3)},
            {s / l2, 0.5L * (-m / l2 + 2 * s * s / l3),
             0.5L * (-(m - 1) / (s2e * s2e) - 1 / l2 + 2 * W / (s2e * s2e * s2e) + 2 * s * s / (m * l3))}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                B[i][j] += g[i] * g[j];
                H[i][j] += h[i][j];
            }
    }
    long double Hi[3][3], C[3][3] = {};
    invert3(H, Hi);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l) C[i][j] += Hi[i][k] * B[k][l] * Hi[l][j];

    auto cov = matrix_table(r.listing, "Empirical Covariance Matrix of the Parameter Estimates", 3);
    ASSERT_EQ(cov.size(), 3u) << r.listing;
    auto base = matrix_table(model.listing, "Covariance Matrix of the Parameter Estimates", 3);
    ASSERT_EQ(base.size(), 3u) << model.listing;
    bool differs = false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double want = static_cast<double>(C[i][j]);
            const double scale = std::sqrt(static_cast<double>(C[i][i] * C[j][j]));
            EXPECT_NEAR(cov[size_t(i)][size_t(j)], want, 1e-7 * scale + 1e-9) << i << "," << j;
            // The model-based matrix H^-1 is not the sandwich: the check above has teeth.
            differs = differs || std::fabs(base[size_t(i)][size_t(j)] - want) > 1e-3 * scale;
        }
    EXPECT_TRUE(differs);
    const char *names[] = {"mu", "s2u", "s2e"};
    std::map<std::string, long double> se;
    for (int i = 0; i < 3; ++i) se[names[i]] = std::sqrt(C[i][i]);
    std::map<std::string, double> got_se;
    for (const auto &row : estimate_rows(r.listing)) got_se[row.first] = row.second.std_error;
    expect_close(got_se, se, 1e-6);
}

TEST(E2eFits, OrangeEmpiricalRunEndsWithStatusZero) {
    std::string program = read_file("examples/orange.qal");
    program.insert(program.find("data="), "empirical cov ");
    QalRun r = run_qal(program);
    EXPECT_EQ(r.status, 0) << r.listing;
    EXPECT_NE(r.listing.find("Empirical Covariance"), std::string::npos) << r.listing;
}

// The value of a row of the Specifications table, by its description.
std::string specification(const std::string &listing, const std::string &descr) {
    size_t at = listing.find("\n" + descr + " ");
    if (at == std::string::npos) return "";
    size_t end = listing.find('\n', at + 1);
    std::string value = listing.substr(at + 1 + descr.size(), end - at - 1 - descr.size());
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

// Each distribution is named by its own text.
TEST(E2eFits, SpecificationsNameTheDistributions) {
    const struct {
        const char *program, *dist;
    } cases[] = {{"examples/orange.qal", "Normal"}, {"examples/clinics.qal", "Binary"}, {"examples/seizures.qal", "Poisson"}};
    for (const auto &c : cases) {
        QalRun r = run_qal(read_file(c.program));
        EXPECT_EQ(specification(r.listing, "Distribution for Dependent Variable"), c.dist) << r.listing;
        EXPECT_EQ(specification(r.listing, "Distribution for Random Effects"), "Normal") << c.program;
    }
}

// The reference search starts from the procedure's estimates: Newton's method goes on to
// the reference optimum from any point near it, in a few iterations instead of many.
void expect_example_matches(RefModel model, const char *csv, const char *program) {
    QalRun r = run_qal(with_qpoints(read_file(program), 10));
    EXPECT_EQ(r.status, 0) << r.listing;
    auto got = estimates(r.listing);
    std::vector<long double> start = {0.0L, 0.0L, 1.0L};
    if (got.count("b0") && got.count("b1") && got.count("s2u")) start = {got["b0"], got["b1"], got["s2u"]};
    auto ref = ref_fit(model, ref_read_csv(csv, 0, 1, 2), start);
    std::printf("reference b0 %.10Lg b1 %.10Lg s2u %.10Lg\n", ref[0], ref[1], ref[2]);
    expect_close(got, {{"b0", ref[0]}, {"b1", ref[1]}, {"s2u", ref[2]}}, 1e-4);
}

TEST(E2eFits, LogisticExampleMatchesQuadrature) {
    expect_example_matches(kRefLogistic, "examples/clinics.csv", "examples/clinics.qal");
}

TEST(E2eFits, PoissonExampleMatchesQuadrature) {
    expect_example_matches(kRefPoisson, "examples/seizures.csv", "examples/seizures.qal");
}

// Two-point discrete random intercept: y = mu + u + e with u = d (probability p) or
// -p d / (1 - p). The marginal likelihood is a two-component mixture per subject, exact in
// closed form; its optimum is found here by Newton's method on central differences.
struct TwoPointMixture {
    std::vector<RefObs> data;
    long double nll(const std::vector<long double> &t) const {
        const long double log2pi = 1.8378770664093454835606594728112353L;
        long double total = 0;
        const long double u2 = -t[2] * t[1] / (1 - t[2]);
        for (size_t a = 0; a < data.size();) {
            long double l1 = 0, l2 = 0;
            size_t b = a;
            for (; b < data.size() && data[b].subject == data[a].subject; ++b) {
                const long double r1 = data[b].y - t[0] - t[1], r2 = data[b].y - t[0] - u2;
                l1 -= 0.5L * (log2pi + std::log(t[3]) + r1 * r1 / t[3]);
                l2 -= 0.5L * (log2pi + std::log(t[3]) + r2 * r2 / t[3]);
            }
            const long double m = std::max(l1, l2);
            total -= m + std::log(t[2] * std::exp(l1 - m) + (1 - t[2]) * std::exp(l2 - m));
            a = b;
        }
        return total;
    }
    std::vector<long double> optimum(std::vector<long double> t) const {
        const size_t n = t.size();
        for (int it = 0; it < 50; ++it) {
            std::vector<long double> g(n), H(n * n);
            const long double f0 = nll(t);
            auto at = [&](size_t i, long double hi, size_t j, long double hj) {
                auto x = t;
                x[i] += hi;
                x[j] += hj;
                return nll(x);
            };
            for (size_t i = 0; i < n; ++i) {
                const long double hi = 1e-5L * std::max(1.0L, std::fabs(t[i]));
                g[i] = (at(i, hi, i, 0) - at(i, -hi, i, 0)) / (2 * hi);
                H[i * n + i] = (at(i, hi, i, 0) - 2 * f0 + at(i, -hi, i, 0)) / (hi * hi);
                for (size_t j = 0; j < i; ++j) {
                    const long double hj = 1e-5L * std::max(1.0L, std::fabs(t[j]));
                    H[i * n + j] = H[j * n + i] =
                        (at(i, hi, j, hj) - at(i, hi, j, -hj) - at(i, -hi, j, hj) + at(i, -hi, j, -hj)) / (4 * hi * hj);
                }
            }
            // Solve H s = g by elimination with partial pivoting.
            std::vector<long double> s = g;
            for (size_t c = 0; c < n; ++c) {
                size_t piv = c;
                for (size_t r = c + 1; r < n; ++r)
                    if (std::fabs(H[r * n + c]) > std::fabs(H[piv * n + c])) piv = r;
                for (size_t k = 0; k < n; ++k) std::swap(H[c * n + k], H[piv * n + k]);
                std::swap(s[c], s[piv]);
                for (size_t r = c + 1; r < n; ++r) {
                    const long double f = H[r * n + c] / H[c * n + c];
                    for (size_t k = c; k < n; ++k) H[r * n + k] -= f * H[c * n + k];
                    s[r] -= f * s[c];
                }
            }
            long double step = 0;
            for (size_t c = n; c-- > 0;) {
                for (size_t k = c + 1; k < n; ++k) s[c] -= H[c * n + k] * s[k];
                s[c] /= H[c * n + c];
                t[c] -= s[c];
                step = std::max(step, std::fabs(s[c]) / std::max(1.0L, std::fabs(t[c])));
            }
            if (step < 1e-12L) break;
        }
        return t;
    }
};

TEST(E2eFits, DiscreteRandomInterceptWithAnalyticGradientMatchesTheMixtureOptimum) {
    std::mt19937_64 rng(2026);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    TwoPointMixture mix;
    for (int s = 1; s <= 30; ++s) {
        const double u = unif(rng) < 0.35 ? 2.0 : -2.0 * 0.35 / 0.65;
        for (int j = 0; j < 5; ++j) mix.data.push_back({s, 0.0L, static_cast<long double>(10.0 + u + 0.7 * z(rng))});
    }
    std::vector<CsvLine> rows;
    for (const RefObs &o : mix.data) rows.push_back({o.subject, static_cast<double>(o.y)});
    const std::string csv_path = write_csv("e2e_discrete.csv", {"subject", "y"}, rows);
    const std::string body = "  parms mu=9 d=1.5 p=0.5 s2e=1;\n  bounds 0 < p < 1;\n  model y ~ normal(mu + u, s2e);\n"
                             "  random u ~ discrete([d, p]) subject=subject;\nrun;\n";
    // The default technique with the analytic gradient, and Newton's technique with it;
    // the run on finite differences reaches the same optimum.
    const char *heads[] = {"", " technique=nrridg", " fd"};
    const char *names[] = {"mu", "d", "p", "s2e"};
    std::map<std::string, double> got[3];
    for (int k = 0; k < 3; ++k) {
        QalRun r = run_qal("proc vantrel data='" + csv_path + "'" + heads[k] + ";\n" + body);
        ASSERT_EQ(r.status, 0) << heads[k] << "\n" << r.listing;
        got[k] = estimates(r.listing);
        ASSERT_EQ(got[k].size(), 4u) << r.listing;
        EXPECT_GT(std::fabs(got[k]["mu"] - 9.0), 0.5) << heads[k] << ": the fit stayed at its start";
        std::vector<long double> start;
        for (const char *nm : names) start.push_back(got[k][nm]);
        if (k > 0) continue;
        auto ref = mix.optimum(start);
        std::printf("reference mu %.10Lg d %.10Lg p %.10Lg s2e %.10Lg\n", ref[0], ref[1], ref[2], ref[3]);
        std::map<std::string, long double> want;
        for (int i = 0; i < 4; ++i) want[names[i]] = ref[static_cast<size_t>(i)];
        expect_close(got[k], want, 1e-5);
        EXPECT_NEAR(minus_two_ll(r.listing), static_cast<double>(2 * mix.nll(ref)), 1e-6);
    }
    for (int k = 1; k < 3; ++k)
        for (const char *nm : names) EXPECT_NEAR(got[k][nm], got[0][nm], 1e-4 * std::fabs(got[0][nm])) << heads[k] << " " << nm;
}

// A support row whose probability is 0 is no point of the distribution: with the row
// (5, 0) added, the implied last row is the one of the two-point model and the fit is the
// two-point mixture's optimum, on the main thread and on workers. Counted with weight one
// the row used to pull the likelihood towards u = 5.
TEST(E2eFits, DiscreteSupportRowOfProbabilityZeroIsLeftOut) {
    std::mt19937_64 rng(77);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    TwoPointMixture mix;
    for (int s = 1; s <= 24; ++s) {
        const double u = unif(rng) < 0.4 ? 1.5 : -1.5 * 0.4 / 0.6;
        for (int j = 0; j < 4; ++j) mix.data.push_back({s, 0.0L, static_cast<long double>(3.0 + u + 0.5 * z(rng))});
    }
    std::vector<CsvLine> rows;
    for (const RefObs &o : mix.data) rows.push_back({o.subject, static_cast<double>(o.y)});
    const std::string csv_path = write_csv("e2e_discrete_zero.csv", {"subject", "y"}, rows);
    const char *names[] = {"mu", "d", "p", "s2e"};
    for (const char *threads : {"", " nthreads=2"}) {
        QalRun r = run_qal("proc vantrel data='" + csv_path + "' technique=nrridg" + threads +
                           ";\n  parms mu=2.5 d=1 p=0.5 s2e=1;\n  bounds 0 < p < 1;\n  model y ~ normal(mu + u, s2e);\n"
                           "  random u ~ discrete([d, p], [5, 0]) subject=subject;\nrun;\n");
        ASSERT_EQ(r.status, 0) << threads << "\n" << r.log;
        auto got = estimates(r.listing);
        std::vector<long double> start;
        for (const char *nm : names) start.push_back(got[nm]);
        auto ref = mix.optimum(start);
        std::map<std::string, long double> want;
        for (int i = 0; i < 4; ++i) want[names[i]] = ref[static_cast<size_t>(i)];
        expect_close(got, want, 1e-5);
        EXPECT_NEAR(minus_two_ll(r.listing), static_cast<double>(2 * mix.nll(ref)), 1e-6) << threads;
    }
}

TEST(E2eFits, OrangeGrowthMatchesClosedForm) {
    // The random asymptote enters the mean linearly: the marginal likelihood is exact.
    // The likelihood is nearly flat in s2u, so the estimates are compared on the Newton
    // technique's run; the default run must reach the same optimum's value.
    std::string program = read_file("examples/orange.qal");
    std::string newton = program;
    newton.insert(newton.find("data="), "technique=nrridg gconv=1e-14 absgconv=1e-9 ");
    QalRun r = run_qal(newton), dflt = run_qal(program);
    EXPECT_EQ(r.status, 0) << r.listing;
    EXPECT_EQ(dflt.status, 0) << dflt.listing;
    auto got = estimates(r.listing);
    const char *names[] = {"b1", "b2", "b3", "s2u", "s2e"};
    std::vector<long double> start = {190, 700, 350, 1000, 60};
    for (int i = 0; i < 5; ++i)
        if (got.count(names[i])) start[static_cast<size_t>(i)] = got[names[i]];
    auto d = ref_read_csv("examples/orange.csv", 0, 1, 2);
    auto ref = ref_fit(kRefGrowth, d, start);
    std::map<std::string, long double> want;
    for (int i = 0; i < 5; ++i) want[names[i]] = ref[static_cast<size_t>(i)];
    expect_close(got, want, 1e-5);
    const double best = static_cast<double>(2 * ref_neg_log_likelihood(kRefGrowth, d, ref.data()));
    EXPECT_NEAR(minus_two_ll(r.listing), best, 1e-7);
    EXPECT_NEAR(minus_two_ll(dflt.listing), best, 1e-5);
}

// NEGBIN(n, p) counts the failures before n successes of probability p: with n = theta and
// p = theta/(theta + mu) it is glmmTMB's nbinom2 and MASS's negative binomial of mean mu and
// variance mu + mu^2/theta. References: MASS's epil data (59 patients' seizure counts, the
// treatment, the log baseline count and the fourth visit), glmmTMB(y ~ treat + lbase + v4 +
// (1 | subject), family = nbinom2), which integrates by Laplace's approximation (QPOINTS=1),
// and MASS's glm.nb(y ~ treat + lbase + v4).
TEST(E2eFits, NegativeBinomialIsGlmmTmbsNbinom2AndMassGlmNb) {
    const std::string model = "  mu = exp(b0 + b1*treat + b2*lbase + b3*v4 + u);\n"
                              "  model y ~ negbin(theta, theta/(theta + mu));\n";
    QalRun mixed = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/fits/epil.csv' qpoints=1;\n"
                           "  parms b0=1 b1=0 b2=1 b3=0 theta=1 s2u=0.2;\n" + model +
                           "  random u ~ normal(0, s2u) subject=subject;\nrun;\n", "nbinom2.qal");
    ASSERT_EQ(mixed.status, 0) << mixed.log;
    EXPECT_NEAR(minus_two_ll(mixed.listing), 1253.57328458, 1e-5);
    const auto got = estimate_rows(mixed.listing);
    const struct {
        const char *name;
        double estimate, std_error;   // glmmTMB's (no standard error: the variance's is on its log scale)
    } tmb[] = {{"b0", 1.848710888924, 0.1098949056849}, {"b1", -0.334804987396, 0.1508877586335},
               {"b2", 1.010677216563, 0.1005308632991}, {"b3", -0.117436298689, 0.0871414427396},
               {"theta", 7.42212093382, NAN},          {"s2u", 0.237829060141, NAN}};
    for (const auto &t : tmb) {
        ASSERT_EQ(got.count(t.name), 1u) << t.name;
        EXPECT_NEAR(got.at(t.name).estimate, t.estimate, 1e-4 * (1 + std::fabs(t.estimate))) << t.name;
        if (!std::isnan(t.std_error)) {
            EXPECT_NEAR(got.at(t.name).std_error, t.std_error, 1e-4 * t.std_error) << t.name;
        }
    }
    std::string fixed = model;
    fixed.replace(fixed.find(" + u)"), 5, ")");
    QalRun glm = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/tests/e2e/fits/epil.csv';\n"
                         "  parms b0=1 b1=0 b2=1 b3=0 theta=1;\n" + fixed + "run;\n", "glm_nb.qal");
    ASSERT_EQ(glm.status, 0) << glm.log;
    EXPECT_NEAR(minus_two_ll(glm.listing), 1303.97391448, 1e-5);
    expect_close(estimates(glm.listing),
                 {{"b0", 1.932435236068L}, {"b1", -0.259610927458L}, {"b2", 1.042548315673L}, {"b3", -0.154273135757L},
                  {"theta", 2.56388622042L}},
                 2e-4);
}

// Without random effects the normal model's estimates are least squares: nls's, with the
// residual variance at its maximum-likelihood value, the residual sum of squares over n
// (nls's sigma^2 is the sum over n - p). References: nls(circumference ~ b1/(1 + exp(-(age -
// b2)/b3))) on the orange data, sigma^2 546.2572972 with n = 35 and p = 3. The standard errors
// are the observed information's, not nls's Gauss-Newton ones (20.24 for b1).
TEST(E2eFits, NormalWithoutRandomEffectsIsLeastSquares) {
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n"
                       "  parms b1=190 b2=700 b3=350 s2e=500;\n"
                       "  model circumference ~ normal(b1 / (1 + exp(-(age - b2) / b3)), s2e);\nrun;\n",
                       "orange_nls.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    expect_close(estimates(r.listing),
                 {{"b1", 192.6875278L}, {"b2", 728.7560605L}, {"b3", 353.5333948L}, {"s2e", 546.2572972L * 32 / 35}},
                 1e-5);
    EXPECT_NEAR(estimate_rows(r.listing).at("b1").std_error, 19.80, 0.005);
}

}  // namespace
