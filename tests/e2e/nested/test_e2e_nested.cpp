// Nested RANDOM levels end to end through qal: the marginal likelihood of nested normal
// intercept models against the multivariate-normal density computed here in long double,
// the fit of a balanced two-level model against its closed-form maximum likelihood, and
// the block iteration's OUTRI$= trace on the schools example against the closed-form BLUPs,
// and subjects whose values print alike against lmer's fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

typedef long double LD;

// One observation: its subject at every level (outermost first, each a path that names
// the outer subjects too) and its response.
struct Obs {
    std::vector<int> path;
    LD y;
};

// -log of the marginal density of y under y = b0 + sum of the level intercepts + e, the
// intercept of level l with variance var[l] (outermost first), e with variance s2e.
LD closed_form(const std::vector<Obs> &d, LD b0, const std::vector<LD> &var, LD s2e) {
    const LD log2pi = 1.8378770664093454835606594728112353L;
    LD total = 0;
    size_t start = 0;
    while (start < d.size()) {
        size_t end = start;
        while (end < d.size() && d[end].path[0] == d[start].path[0]) end++;
        size_t n = end - start;
        std::vector<LD> V(n * n), L(n * n, 0.0L), z(n);
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < n; j++) {
                LD v = i == j ? s2e : 0.0L;
                for (size_t l = 0; l < var.size(); l++) {
                    bool same = true;
                    for (size_t k = 0; k <= l; k++) same = same && d[start + i].path[k] == d[start + j].path[k];
                    if (same) v += var[l];
                }
                V[i * n + j] = v;
            }
        LD logdet = 0, quad = 0;
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j <= i; j++) {
                LD s = V[i * n + j];
                for (size_t k = 0; k < j; k++) s -= L[i * n + k] * L[j * n + k];
                L[i * n + j] = i == j ? std::sqrt(s) : s / L[j * n + j];
            }
            logdet += 2 * std::log(L[i * n + i]);
            LD s = d[start + i].y - b0;
            for (size_t k = 0; k < i; k++) s -= L[i * n + k] * z[k];
            z[i] = s / L[i * n + i];
            quad += z[i] * z[i];
        }
        total += 0.5L * (LD(n) * log2pi + logdet + quad);
        start = end;
    }
    return total;
}

// Nested data, outermost subjects in sorted order; counts[l] gives the range of the number
// of subjects of level l within one of level l-1 (level 0 counted at the top), the last
// entry the range of observations per innermost subject.
std::vector<Obs> nested_data(const std::vector<std::pair<int, int>> &counts, const std::vector<double> &sd, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<Obs> d;
    std::vector<int> path;
    std::function<void(size_t, double)> grow = [&](size_t l, double mean) {
        int lo = counts[l].first, hi = counts[l].second;
        int m = lo + int(rng() % uint64_t(hi - lo + 1));
        for (int i = 1; i <= m; i++) {
            if (l + 1 == counts.size()) {
                d.push_back({path, LD(std::round((mean + 0.6 * z(rng)) * 1e4) / 1e4)});
                continue;
            }
            path.push_back(i);
            grow(l + 1, mean + sd[l] * z(rng));
            path.pop_back();
        }
    };
    grow(0, 10.0);
    return d;
}

// How many lines of the log hold the fragment.
int log_lines_with(const std::string &log, const std::string &fragment) {
    std::istringstream in(log);
    std::string line;
    int k = 0;
    while (std::getline(in, line)) k += line.find(fragment) != std::string::npos;
    return k;
}

const char *kLevelVars[] = {"school", "class", "pupil"};

std::string write_data(const std::vector<Obs> &d, const std::string &name) {
    std::vector<std::string> header(kLevelVars, kLevelVars + d[0].path.size());
    header.push_back("y");
    std::vector<CsvLine> rows;
    for (const Obs &o : d) {
        CsvLine row(o.path.begin(), o.path.end());
        row.push_back(double(o.y));
        rows.push_back(row);
    }
    return write_csv(name, header, rows);
}

// A nested intercept model with its own exact normal log-likelihood; levels outermost
// first, each SUBJECT naming its outer subjects.
std::string program(const std::string &csv, size_t L, const std::string &options, const std::vector<double> &start) {
    const char *var_names[] = {"s2u", "s2v", "s2w"};
    const char *effects[] = {"u", "v", "w"};
    std::ostringstream p;
    p.precision(17);
    p << "proc vantrel data='" << csv << "' " << options << ";\n  parms b0=" << start[0];
    for (size_t l = 0; l < L; l++) p << " " << var_names[l] << "=" << start[l + 1];
    p << " s2e=" << start[L + 1] << ";\n  r = y - b0";
    for (size_t l = 0; l < L; l++) p << " - " << effects[l];
    p << ";\n  ll = -0.5*(1.8378770664093453 + log(s2e) + r*r/s2e);\n  model y ~ general(ll);\n";
    for (size_t l = 0; l < L; l++) {
        p << "  random " << effects[l] << " ~ normal(0, " << var_names[l] << ") subject=" << kLevelVars[l];
        if (l > 0) {
            p << "(";
            for (size_t k = l; k-- > 0;) p << kLevelVars[k] << (k > 0 ? " " : "");
            p << ")";
        }
        p << ";\n";
    }
    p << "run;\n";
    return p.str();
}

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

TEST(NestedLikelihood, TwoLevelsEqualTheMultivariateNormalAtAnyPointCount) {
    // Unbalanced: 2 to 4 classes per school, 1 to 4 pupils per class.
    std::vector<Obs> d = nested_data({{7, 7}, {2, 4}, {1, 4}}, {1.2, 0.7}, 11);
    std::string csv = write_data(d, "two_levels.csv");
    // The last two have a zero variance at one level: G singular, whose Newton search
    // must give the one-level model's likelihood.
    const std::vector<std::vector<double>> thetas = {
        {10.0, 1.0, 0.5, 0.3}, {9.2, 2.5, 0.05, 0.6}, {10.0, 0.0, 0.5, 0.3}, {10.0, 1.0, 0.0, 0.3}};
    for (const auto &t : thetas) {
        double want = double(closed_form(d, t[0], {t[1], t[2]}, t[3]));
        // Centred at the joint modes and scaled by the joint covariance, the rule is exact
        // for a normal model with any number of points.
        for (const char *opt : {"qpoints=1", "qpoints=3", "qpoints=5", "qpoints=3 ebiter"}) {
            QalRun r = run_qal(program(csv, 2, std::string("technique=none ") + opt, t));
            // The block iteration's joint Hessian is differenced. With a zero variance the
            // data Hessian of nested intercepts is singular (the school's and its classes'
            // intercepts enter only through their sums): the Newton search must need no
            // ridge for it, which one point at the mode would see.
            double tol = std::strstr(opt, "ebiter") ? 1e-9 : 1e-10;
            EXPECT_NEAR(start_objective(r.listing), want, tol * want) << opt << " " << t[1] << " " << t[2];
            // At a zero variance the covariance comes from differences the Hessian can stand
            // on: on a grid of several points, with a singular G, the objective's own.
            if ((t[1] == 0.0 || t[2] == 0.0) && !std::strstr(opt, "ebiter")) {
                EXPECT_EQ(r.status, 0) << opt << " " << t[1] << " " << t[2] << r.log;
            }
        }
    }
}

TEST(NestedLikelihood, ThreeLevelsEqualTheMultivariateNormal) {
    std::vector<Obs> d = nested_data({{4, 4}, {1, 3}, {1, 3}, {1, 3}}, {1.0, 0.8, 0.5}, 5);
    std::string csv = write_data(d, "three_levels.csv");
    std::vector<double> t = {10.0, 1.1, 0.6, 0.4, 0.35};
    double want = double(closed_form(d, t[0], {t[1], t[2], t[3]}, t[4]));
    QalRun r = run_qal(program(csv, 3, "technique=none qpoints=1", t));
    EXPECT_NEAR(start_objective(r.listing), want, 1e-10 * want);
    // Several levels are listed under a label of their own.
    EXPECT_NE(r.listing.find("Subject Variables                         school, class, pupil"), std::string::npos)
        << r.listing;
}

TEST(NestedLikelihood, NonAdaptiveRuleApproachesTheIntegral) {
    std::vector<Obs> d = nested_data({{3, 3}, {2, 2}, {2, 2}}, {1.0, 0.5}, 3);
    std::string csv = write_data(d, "plain_rule.csv");
    std::vector<double> t = {10.0, 1.0, 0.5, 0.3};
    double want = double(closed_form(d, t[0], {t[1], t[2]}, t[3]));
    QalRun r = run_qal(program(csv, 2, "technique=none noad qpoints=40", t));
    EXPECT_NEAR(start_objective(r.listing), want, 1e-6 * want);
}

TEST(NestedFit, BalancedTwoLevelModelReachesTheClosedFormMaximum) {
    // a schools, b classes each, n pupils each: with b0 at the mean the likelihood splits
    // into the within-class, between-class and between-school sums of squares, whose
    // expected values give the estimates.
    const int a = 8, b = 3, n = 4;
    std::vector<Obs> d = nested_data({{a, a}, {b, b}, {n, n}}, {1.3, 0.8}, 21);
    LD grand = 0;
    for (const Obs &o : d) grand += o.y;
    grand /= LD(d.size());
    LD sse = 0, ssb = 0, ssa = 0;
    for (int i = 0; i < a; i++) {
        LD mi = 0;
        for (int j = 0; j < b; j++) {
            LD mij = 0;
            for (int k = 0; k < n; k++) mij += d[size_t((i * b + j) * n + k)].y;
            mij /= n;
            for (int k = 0; k < n; k++) sse += std::pow(d[size_t((i * b + j) * n + k)].y - mij, 2);
            mi += mij;
        }
        mi /= b;
        for (int j = 0; j < b; j++) {
            LD mij = 0;
            for (int k = 0; k < n; k++) mij += d[size_t((i * b + j) * n + k)].y;
            mij /= n;
            ssb += n * std::pow(mij - mi, 2);
        }
        ssa += b * n * std::pow(mi - grand, 2);
    }
    LD l1 = sse / (a * b * (n - 1)), l2 = ssb / (a * (b - 1)), l3 = ssa / a;
    ASSERT_TRUE(l1 < l2 && l2 < l3);
    LD s2e = l1, s2v = (l2 - l1) / n, s2u = (l3 - l2) / (b * n);
    std::string csv = write_data(d, "balanced.csv");
    // Both nested searches: the joint one and the block iteration over the levels.
    for (const char *opt : {"qpoints=1 gconv=1e-12", "qpoints=1 gconv=1e-12 ebiter"}) {
        QalRun r = run_qal(program(csv, 2, opt, {9.0, 1.0, 1.0, 1.0}));
        auto est = estimates(r.listing);
        ASSERT_EQ(est.size(), 4u) << r.listing;
        EXPECT_NEAR(est["b0"], double(grand), 1e-5) << opt;
        EXPECT_NEAR(est["s2u"], double(s2u), 1e-4 * double(s2u));
        EXPECT_NEAR(est["s2v"], double(s2v), 1e-4 * double(s2v));
        EXPECT_NEAR(est["s2e"], double(s2e), 1e-4 * double(s2e));
        // The per-subject mode searches run inside every evaluation and say nothing in
        // the log; the one termination note is the main estimation's.
        EXPECT_EQ(log_lines_with(r.log, "convergence criterion satisfied"), 1) << opt << "\n" << r.log.substr(0, 2000);
        EXPECT_EQ(log_lines_with(r.log, "projected gradient"), 0) << opt;
        EXPECT_NE(r.log.find("ended with status 0"), std::string::npos) << r.log.substr(0, 2000);
        // The maximum itself.
        double want = double(closed_form(d, grand, {s2u, s2v}, s2e));
        const double m2ll = minus_two_ll(r.listing);
        ASSERT_FALSE(std::isnan(m2ll)) << r.listing;
        EXPECT_NEAR(m2ll, 2 * want, 1e-7 * want) << opt;
    }
}

// The BLUPs of the schools example's nested intercepts at given parameters: per school the
// mixed-model equations of its intercept and its classes' intercepts, solved in long double.
// Keys "school<s>" and "class<s>_<c>".
std::map<std::string, LD> school_blups(const std::vector<CsvRow> &rows, LD b0, LD b1, LD s2s, LD s2c, LD s2e) {
    std::map<std::string, LD> out;
    size_t start = 0;
    while (start < rows.size()) {
        const std::string school = rows[start].at("school");
        size_t end = start;
        std::vector<std::string> classes;
        for (; end < rows.size() && rows[end].at("school") == school; end++)
            if (std::find(classes.begin(), classes.end(), rows[end].at("class")) == classes.end())
                classes.push_back(rows[end].at("class"));
        const size_t m = classes.size() + 1;
        std::vector<LD> A(m * m, 0.0L), rhs(m, 0.0L);
        A[0] = 1 / s2s;
        for (size_t c = 1; c < m; c++) A[c * m + c] = 1 / s2c;
        for (size_t i = start; i < end; i++) {
            const size_t c = size_t(std::find(classes.begin(), classes.end(), rows[i].at("class")) - classes.begin()) + 1;
            const LD r = csv_number(rows[i], "score") - b0 - b1 * csv_number(rows[i], "hours");
            for (size_t a : {size_t(0), c}) {
                rhs[a] += r / s2e;
                for (size_t b : {size_t(0), c}) A[a * m + b] += 1 / s2e;
            }
        }
        for (size_t k = 0; k < m; k++)
            for (size_t i = k + 1; i < m; i++) {
                const LD f = A[i * m + k] / A[k * m + k];
                for (size_t j = k; j < m; j++) A[i * m + j] -= f * A[k * m + j];
                rhs[i] -= f * rhs[k];
            }
        std::vector<LD> x(m);
        for (size_t k = m; k-- > 0;) {
            LD t = rhs[k];
            for (size_t j = k + 1; j < m; j++) t -= A[k * m + j] * x[j];
            x[k] = t / A[k * m + k];
        }
        out["school" + school] = x[0];
        for (size_t c = 1; c < m; c++) out["class" + school + "_" + classes[c - 1]] = x[c];
        start = end;
    }
    return out;
}

TEST(NestedTrace, OutriHasARowPerBlockIterationWithTheParametersAndEveryFirstEffect) {
    // The schools example with the block iteration and its trace on the first RANDOM
    // statement.
    std::string text = read_file(std::string(E2E_SOURCE_DIR) + "/examples/schools.qal");
    const std::string trace = work_path("schools_trace.csv");
    std::remove(trace.c_str());
    size_t at = text.find("gconv=1e-12;");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 11, " ebiter");
    at = text.find("subject=school;");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 14, " outri='" + trace + "'");
    QalRun r = run_qal(text, "schools_trace.qal");
    ASSERT_EQ(r.status, 0) << r.log;

    std::vector<std::string> header;
    std::vector<CsvRow> rows = csv_rows(trace, &header);
    std::vector<CsvRow> data = csv_rows(std::string(E2E_SOURCE_DIR) + "/examples/schools.csv");
    // The parameters in their order, then the 80 classes (the inner level comes first),
    // each named by its school and its own value, then the 20 schools.
    ASSERT_EQ(header.size(), 5u + 80u + 20u) << read_file(trace).substr(0, 2000);
    const std::vector<std::string> params = {"b0", "b1", "s2s", "s2c", "s2e"};
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 5), params);
    std::set<std::string> want_names;
    std::map<std::string, LD> blup = school_blups(data, 40, 1, 5, 5, 10);
    for (const auto &kv : blup) want_names.insert("Est" + kv.first);
    EXPECT_EQ(std::set<std::string>(header.begin() + 5, header.end()), want_names);
    EXPECT_EQ(header[5], "Estclass1_1");
    EXPECT_EQ(header[85], "Estschool1");
    // Every evaluation runs the iteration until the modes stop moving: many rows. The
    // rows at the starting values end with the converged modes, the BLUPs there; the
    // iteration stops once no mode moves by more than EBMTOL (1e-5), and a linear
    // iteration's remaining distance is a few of its last steps.
    ASSERT_GT(rows.size(), 10u);
    const CsvRow *last_start = nullptr;
    for (const CsvRow &row : rows) {
        for (const std::string &h : header) EXPECT_FALSE(std::isnan(csv_number(row, h))) << h;
        if (csv_number(row, "b0") == 40 && csv_number(row, "b1") == 1 && csv_number(row, "s2s") == 5 &&
            csv_number(row, "s2c") == 5 && csv_number(row, "s2e") == 10)
            last_start = &row;
    }
    ASSERT_NE(last_start, nullptr);
    for (const auto &kv : blup)
        EXPECT_NEAR(csv_number(*last_start, "Est" + kv.first), double(kv.second), 1e-4) << kv.first;
    // The last rows come from the fit's end: the estimates, to the listing's digits.
    auto est = estimates(r.listing);
    for (const std::string &p : params) EXPECT_NEAR(csv_number(rows.back(), p), est[p], 1e-3 * std::fabs(est[p])) << p;
}

}  // namespace

namespace {

// The Hessian of f at t by central differences with one Richardson extrapolation, in long
// double: steps h and h/2 per pair of parameters.
std::vector<LD> richardson_hessian(const std::function<LD(const std::vector<LD> &)> &f, const std::vector<LD> &t) {
    const size_t p = t.size();
    std::vector<LD> H(p * p);
    auto second = [&](size_t i, size_t j, LD hi, LD hj) {
        auto at = [&](LD a, LD b) {
            std::vector<LD> u = t;
            u[i] += a;
            u[j] += b;
            return f(u);
        };
        if (i == j) return (at(hi, 0) - 2 * f(t) + at(-hi, 0)) / (hi * hi);
        return (at(hi, hj) - at(hi, -hj) - at(-hi, hj) + at(-hi, -hj)) / (4 * hi * hj);
    };
    for (size_t i = 0; i < p; i++)
        for (size_t j = 0; j <= i; j++) {
            LD hi = 1e-3L * std::max(std::fabs(t[i]), 0.1L), hj = 1e-3L * std::max(std::fabs(t[j]), 0.1L);
            LD d1 = second(i, j, hi, hj), d2 = second(i, j, hi / 2, hj / 2);
            H[i * p + j] = H[j * p + i] = (4 * d2 - d1) / 3;
        }
    return H;
}

// Standard errors from the Hessian of the negative log likelihood: the square roots of the
// diagonal of its inverse (Gauss-Jordan, long double).
std::vector<LD> standard_errors(std::vector<LD> H) {
    const size_t p = size_t(std::sqrt(double(H.size())) + 0.5);
    std::vector<LD> I(p * p, 0.0L);
    for (size_t i = 0; i < p; i++) I[i * p + i] = 1;
    for (size_t c = 0; c < p; c++) {
        LD piv = H[c * p + c];
        for (size_t k = 0; k < p; k++) H[c * p + k] /= piv, I[c * p + k] /= piv;
        for (size_t r = 0; r < p; r++) {
            if (r == c) continue;
            LD m = H[r * p + c];
            for (size_t k = 0; k < p; k++) H[r * p + k] -= m * H[c * p + k], I[r * p + k] -= m * I[c * p + k];
        }
    }
    std::vector<LD> se(p);
    for (size_t i = 0; i < p; i++) se[i] = std::sqrt(I[i * p + i]);
    return se;
}

struct CountObs {
    int school, cls;
    LD x;
    int y;
};

// Solves A s = s in place by Gaussian elimination without pivoting (A small, its pivots
// positive), leaving A's upper triangle eliminated.
void eliminate(std::vector<LD> &A, std::vector<LD> &s, size_t N) {
    for (size_t k = 0; k < N; k++)
        for (size_t r = k + 1; r < N; r++) {
            LD m = A[r * N + k] / A[k * N + k];
            for (size_t j = k; j < N; j++) A[r * N + j] -= m * A[k * N + j];
            s[r] -= m * s[k];
        }
    for (size_t k = N; k-- > 0;) {
        for (size_t j = k + 1; j < N; j++) s[k] -= A[k * N + j] * s[j];
        s[k] /= A[k * N + k];
    }
}

// One school of the Poisson model with log mean b0 + b1 x + u + v, u ~ N(0, s2u) per school
// and v ~ N(0, s2v) per class within school, in long double: the joint mode b of (u, v_1..v_C)
// by Newton's method on the exact Hessian H (both returned, H at the mode, N x N) and the
// negative log density at the mode less the determinants' terms,
// -l(b) + b' G^-1 b / 2 + log det G / 2.
struct SchoolMode {
    std::vector<LD> b, H;
    LD nll;
};

SchoolMode poisson_school_mode(const std::vector<CountObs> &d, size_t start, size_t end, const std::vector<LD> &t) {
    const LD b0 = t[0], b1 = t[1], s2u = t[2], s2v = t[3];
    const int C = d[end - 1].cls;   // classes numbered 1..C within the school
    const size_t N = size_t(C) + 1;
    std::vector<LD> b(N, 0.0L), g(N), H(N * N);
    auto eta = [&](const CountObs &o) { return b0 + b1 * o.x + b[0] + b[size_t(o.cls)]; };
    for (int it = 0; it < 200; it++) {
        std::fill(H.begin(), H.end(), 0.0L);
        g[0] = b[0] / s2u;
        H[0] = 1 / s2u;
        for (size_t c = 1; c < N; c++) g[c] = b[c] / s2v, H[c * N + c] = 1 / s2v;
        for (size_t i = start; i < end; i++) {
            const size_t c = size_t(d[i].cls);
            const LD lam = std::exp(eta(d[i])), r = lam - d[i].y;
            g[0] += r, g[c] += r;
            H[0] += lam, H[c * N + c] += lam, H[c] += lam, H[c * N] += lam;
        }
        // Solve H s = g (H is small and positive definite).
        std::vector<LD> A = H, s = g;
        eliminate(A, s, N);
        LD big = 0;
        for (size_t k = 0; k < N; k++) b[k] -= s[k], big = std::max(big, std::fabs(s[k]));
        if (big < 1e-17L) break;
    }
    // At the mode: H again and the value.
    std::fill(H.begin(), H.end(), 0.0L);
    H[0] = 1 / s2u;
    for (size_t c = 1; c < N; c++) H[c * N + c] = 1 / s2v;
    LD nll = 0.5L * b[0] * b[0] / s2u + 0.5L * std::log(s2u);
    for (size_t c = 1; c < N; c++) nll += 0.5L * b[c] * b[c] / s2v + 0.5L * std::log(s2v);
    for (size_t i = start; i < end; i++) {
        const size_t c = size_t(d[i].cls);
        const LD e = eta(d[i]), lam = std::exp(e);
        nll += lam - d[i].y * e + std::lgamma(LD(d[i].y) + 1);
        H[0] += lam, H[c * N + c] += lam, H[c] += lam, H[c * N] += lam;
    }
    return {b, H, nll};
}

// The Laplace approximation of -log L of a Poisson model with log mean b0 + b1 x + u + v,
// u ~ N(0, s2u) per school and v ~ N(0, s2v) per class within school, in long double: per
// school the joint mode b of (u, v_1..v_C), the root of b + G g(b) = 0 (g the gradient of
// -l, G = diag(s2u, s2v, ..)) by Newton's method, then -l(b) + (g' G g + log det(I + G H))
// / 2 with H the Hessian of -l: the Laplace form (b' G^-1 b + log det G + log det(H +
// G^-1)) / 2 written without G^-1, so that it holds at a zero variance and goes on smoothly
// through it, as central differences there need.
LD poisson_laplace(const std::vector<CountObs> &d, const std::vector<LD> &t) {
    const LD b0 = t[0], b1 = t[1], s2u = t[2], s2v = t[3];
    LD total = 0;
    size_t start = 0;
    while (start < d.size()) {
        size_t end = start;
        while (end < d.size() && d[end].school == d[start].school) end++;
        const int C = d[end - 1].cls;   // classes numbered 1..C within the school
        const size_t N = size_t(C) + 1;
        std::vector<LD> b(N, 0.0L), g(N), H(N * N), J(N * N), G(N, s2v);
        G[0] = s2u;
        auto eta = [&](const CountObs &o) { return b0 + b1 * o.x + b[0] + b[size_t(o.cls)]; };
        // g, H and J = I + G H at b.
        auto derivatives = [&]() {
            std::fill(g.begin(), g.end(), 0.0L);
            std::fill(H.begin(), H.end(), 0.0L);
            for (size_t i = start; i < end; i++) {
                const size_t c = size_t(d[i].cls);
                const LD lam = std::exp(eta(d[i])), r = lam - d[i].y;
                g[0] += r, g[c] += r;
                H[0] += lam, H[c * N + c] += lam, H[c] += lam, H[c * N] += lam;
            }
            for (size_t i = 0; i < N; i++)
                for (size_t j = 0; j < N; j++) J[i * N + j] = (i == j ? 1.0L : 0.0L) + G[i] * H[i * N + j];
        };
        for (int it = 0; it < 200; it++) {
            derivatives();
            std::vector<LD> s(N);
            for (size_t k = 0; k < N; k++) s[k] = b[k] + G[k] * g[k];
            eliminate(J, s, N);   // pivots near 1 + G_i H_ii
            LD big = 0;
            for (size_t k = 0; k < N; k++) b[k] -= s[k], big = std::max(big, std::fabs(s[k]));
            if (big < 1e-17L) break;
        }
        derivatives();
        std::vector<LD> unused(N, 0.0L);
        eliminate(J, unused, N);
        LD nll = 0;
        for (size_t k = 0; k < N; k++) nll += 0.5L * G[k] * g[k] * g[k] + 0.5L * std::log(J[k * N + k]);
        for (size_t i = start; i < end; i++) {
            const LD e = eta(d[i]);
            nll += std::exp(e) - d[i].y * e + std::lgamma(LD(d[i].y) + 1);
        }
        total += nll;
        start = end;
    }
    return total;
}

// The adaptive Gauss-Hermite rule of Q points per effect (Q = 2 or 3) for that model, in long
// double: per school the points b = mode + sqrt(2) L z over the tensor grid of the rule's
// abscissas z, L the Cholesky factor of H^-1 at the mode (school first: a class's row has
// entries in the school's column and its own), and -log of
//   2^(N/2) det L * sum over the grid of prod(w_i exp(z_i^2)) * exp(l(b)) N(b; 0, G).
// The classes' sums given the school's point multiply, so the grid is summed nested.
LD poisson_agq(const std::vector<CountObs> &d, const std::vector<LD> &t, int Q) {
    const LD pi = 3.1415926535897932384626433832795029L, root2 = std::sqrt(2.0L);
    std::vector<LD> x, w;
    if (Q == 2) x = {-std::sqrt(0.5L), std::sqrt(0.5L)}, w = {std::sqrt(pi) / 2, std::sqrt(pi) / 2};
    if (Q == 3) x = {-std::sqrt(1.5L), 0.0L, std::sqrt(1.5L)}, w = {std::sqrt(pi) / 6, 2 * std::sqrt(pi) / 3, std::sqrt(pi) / 6};
    const LD b0 = t[0], b1 = t[1], s2u = t[2], s2v = t[3];
    auto log_normal = [&](LD u, LD v) { return -0.5L * (std::log(2 * pi * v) + u * u / v); };
    LD total = 0;
    size_t start = 0;
    while (start < d.size()) {
        size_t end = start;
        while (end < d.size() && d[end].school == d[start].school) end++;
        const SchoolMode sm = poisson_school_mode(d, start, end, t);
        const size_t N = sm.b.size();
        // C = H^-1 by Gauss-Jordan, then its Cholesky factor.
        std::vector<LD> A = sm.H, C(N * N, 0.0L), L(N * N, 0.0L);
        for (size_t i = 0; i < N; i++) C[i * N + i] = 1;
        for (size_t c = 0; c < N; c++) {
            const LD piv = A[c * N + c];
            for (size_t k = 0; k < N; k++) A[c * N + k] /= piv, C[c * N + k] /= piv;
            for (size_t r = 0; r < N; r++) {
                if (r == c) continue;
                const LD m = A[r * N + c];
                for (size_t k = 0; k < N; k++) A[r * N + k] -= m * A[c * N + k], C[r * N + k] -= m * C[c * N + k];
            }
        }
        LD logdet_l = 0;
        for (size_t i = 0; i < N; i++)
            for (size_t j = 0; j <= i; j++) {
                LD s = C[i * N + j];
                for (size_t k = 0; k < j; k++) s -= L[i * N + k] * L[j * N + k];
                L[i * N + j] = i == j ? std::sqrt(s) : s / L[j * N + j];
                if (i == j) logdet_l += std::log(L[i * N + i]);
            }
        LD outer = 0;
        for (size_t a = 0; a < x.size(); a++) {
            const LD u = sm.b[0] + root2 * L[0] * x[a];
            LD log_term = std::log(w[a]) + x[a] * x[a] + log_normal(u, s2u);
            for (size_t c = 1; c < N; c++) {
                LD inner = 0;
                for (size_t k = 0; k < x.size(); k++) {
                    const LD v = sm.b[c] + root2 * (L[c * N] * x[a] + L[c * N + c] * x[k]);
                    LD ll = log_normal(v, s2v);
                    for (size_t i = start; i < end; i++) {
                        if (size_t(d[i].cls) != c) continue;
                        const LD e = b0 + b1 * d[i].x + u + v;
                        ll += d[i].y * e - std::exp(e) - std::lgamma(LD(d[i].y) + 1);
                    }
                    inner += w[k] * std::exp(x[k] * x[k] + ll);
                }
                log_term += std::log(inner);
            }
            outer += std::exp(log_term);
        }
        total -= std::log(outer) + LD(N) * std::log(root2) + logdet_l;
        start = end;
    }
    return total;
}

// 10 schools of 2 to 4 classes of 3 to 5 pupils: counts with a covariate, and the model
// (b0, b1, s2u, s2v) of poisson_laplace with the given options and starting values.
std::vector<CountObs> count_data() {
    std::mt19937_64 rng(53);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CountObs> d;
    for (int s = 1; s <= 10; s++) {
        const double u = 0.6 * z(rng);
        const int C = 2 + int(rng() % 3);
        for (int c = 1; c <= C; c++) {
            const double v = 0.4 * z(rng);
            const int n = 3 + int(rng() % 3);
            for (int k = 0; k < n; k++) {
                const double x = std::round(z(rng) * 1e3) / 1e3;
                std::poisson_distribution<int> pois(std::exp(0.8 + 0.3 * x + u + v));
                d.push_back({s, c, LD(x), pois(rng)});
            }
        }
    }
    return d;
}

std::string count_program(const std::vector<CountObs> &d, const std::string &options, const std::vector<double> &start) {
    std::vector<CsvLine> rows;
    for (const CountObs &o : d) rows.push_back({o.school, o.cls, double(o.x), o.y});
    std::string csv = write_csv("nested_counts.csv", {"school", "class", "x", "y"}, rows);
    std::ostringstream p;
    p.precision(17);
    p << "proc vantrel data='" << csv << "' " << options << ";\n"
      << "  parms b0=" << start[0] << " b1=" << start[1] << " s2u=" << start[2] << " s2v=" << start[3]
      << ";\n  bounds s2u >= 0, s2v >= 0;\n"
      << "  model y ~ poisson(exp(b0 + b1*x + u + v));\n"
      << "  random u ~ normal(0, s2u) subject=school;\n  random v ~ normal(0, s2v) subject=class(school);\nrun;\n";
    return p.str();
}

TEST(NestedFit, PoissonStandardErrorsAgreeWithTheLaplaceHessian) {
    const std::vector<CountObs> d = count_data();
    QalRun r = run_qal(count_program(d, "qpoints=1 gconv=1e-12", {0.5, 0, 0.3, 0.3}), "nested_counts.qal");
    auto rows_est = estimate_rows(r.listing);
    ASSERT_EQ(rows_est.size(), 4u) << r.listing << r.log;
    const char *names[] = {"b0", "b1", "s2u", "s2v"};
    std::vector<LD> t;
    for (const char *n : names) t.push_back(LD(rows_est[n].estimate));
    auto f = [&](const std::vector<LD> &u) { return poisson_laplace(d, u); };
    // The same Laplace value, and standard errors from its Hessian to 1e-4.
    EXPECT_NEAR(minus_two_ll(r.listing), double(2 * f(t)), 1e-8 * double(2 * f(t)));
    std::vector<LD> se = standard_errors(richardson_hessian(f, t));
    for (size_t i = 0; i < 4; i++)
        EXPECT_NEAR(rows_est[names[i]].std_error, double(se[i]), 1e-4 * double(se[i])) << names[i];
    // At those estimates the module's own optimizer gives the same standard errors to 1e-5
    // (the two paths' fits stop at points 1e-4 apart, which would move them more).
    std::vector<double> at;
    for (const char *n : names) at.push_back(rows_est[n].estimate);
    auto ext = estimate_rows(run_qal(count_program(d, "qpoints=1 technique=none", at), "nested_counts_at.qal").listing);
    QalRun own_run = run_qal(count_program(d, "qpoints=1 technique=none znlp", at), "nested_counts_own.qal");
    auto own = estimate_rows(own_run.listing);
    ASSERT_EQ(own.size(), 4u) << own_run.listing << own_run.log;
    for (const char *n : names) EXPECT_NEAR(own[n].std_error, ext[n].std_error, 1e-5 * ext[n].std_error) << n;
}

// The first derivatives of f at t by central differences with one Richardson
// extrapolation, in long double: steps h and h/2.
// Each step is a thousandth of the parameter's size, or of its scale where that is larger
// (0.1 where no scales are given).
std::vector<LD> richardson_gradient(const std::function<LD(const std::vector<LD> &)> &f, const std::vector<LD> &t,
                                    const std::vector<LD> &scales = {}) {
    std::vector<LD> g(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        auto central = [&](LD h) {
            std::vector<LD> a = t, b = t;
            a[i] += h;
            b[i] -= h;
            return (f(a) - f(b)) / (2 * h);
        };
        const LD h = 1e-3L * std::max(std::fabs(t[i]), scales.empty() ? 0.1L : scales[i]);
        g[i] = (4 * central(h / 2) - central(h)) / 3;
    }
    return g;
}

// A fit at one point (MAXITER=0): its program, parameters in the listing's order, the
// objective it is to give as a function of the parameters, and the point.
struct GradientCase {
    std::string name, program;
    std::vector<std::string> params;
    std::function<LD(const std::vector<LD> &)> f;
    std::vector<double> t;
};

// The exact marginal likelihood of nested normal intercepts (L levels) as such a function.
std::function<LD(const std::vector<LD> &)> normal_marginal(const std::vector<Obs> &d, size_t L) {
    return [&d, L](const std::vector<LD> &u) {
        return closed_form(d, u[0], std::vector<LD>(u.begin() + 1, u.begin() + 1 + long(L)), u[L + 1]);
    };
}

// Each case's objective at its point and the gradient listed beside the parameters, against
// f and its derivatives.
void expect_gradients(const std::vector<GradientCase> &cases) {
    for (const GradientCase &c : cases) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.t[c.t.size() - 2]) + ", " + std::to_string(c.t.back()));
        QalRun r = run_qal(c.program, "nested_gradient.qal");
        ASSERT_LE(r.status, 1) << r.log;
        const std::vector<LD> t(c.t.begin(), c.t.end());
        const double want_f = double(c.f(t));
        EXPECT_NEAR(start_objective(r.listing), want_f, 1e-10 * want_f);
        auto rows = table_values(r.listing, "Parameter Estimates");
        ASSERT_EQ(rows.size(), c.params.size()) << r.listing;
        const std::vector<LD> want = richardson_gradient(c.f, t);
        for (size_t i = 0; i < c.params.size(); i++) {
            // The count model bounds its variances: one on its bound is listed without one.
            if (c.name == "poisson" && c.t[i] == 0.0) continue;
            const double got = rows[c.params[i]].back(), w = double(want[i]);
            EXPECT_NEAR(got, w, 1e-6 * std::max(std::fabs(w), 1.0)) << c.params[i];
        }
    }
}

// At one point the gradient the objective gives the optimizer against the derivatives of
// the exact marginal likelihood (normal: the Laplace form is exact) and of the Laplace form
// computed here (Poisson), each at an interior point, with the class variance small, and
// with the school's or the class's variance zero (a singular G, whose gradient needs no G^-1).
TEST(NestedFit, GradientAtAPointIsTheDerivativeOfTheLaplaceForm) {
    const std::vector<Obs> two = nested_data({{9, 9}, {2, 4}, {1, 4}}, {1.1, 0.6}, 31);
    const std::vector<Obs> three = nested_data({{4, 4}, {1, 3}, {1, 3}, {1, 3}}, {1.0, 0.8, 0.5}, 5);
    const std::vector<CountObs> counts = count_data();
    const std::string two_csv = write_data(two, "gradient_two.csv"), three_csv = write_data(three, "gradient_three.csv");
    std::vector<GradientCase> cases;
    for (const std::vector<double> &t : {std::vector<double>{9.7, 1.4, 0.4, 0.33}, std::vector<double>{10.2, 0.9, 0.02, 0.4},
                                         std::vector<double>{9.7, 0.0, 0.4, 0.33}, std::vector<double>{10.2, 0.9, 0.0, 0.4}})
        cases.push_back({"two normal levels", program(two_csv, 2, "maxiter=0 qpoints=1", t), {"b0", "s2u", "s2v", "s2e"},
                         normal_marginal(two, 2), t});
    cases.push_back({"three normal levels", program(three_csv, 3, "maxiter=0 qpoints=1", {9.8, 1.2, 0.5, 0.3, 0.4}),
                     {"b0", "s2u", "s2v", "s2w", "s2e"}, normal_marginal(three, 3), {9.8, 1.2, 0.5, 0.3, 0.4}});
    for (const std::vector<double> &t : {std::vector<double>{0.6, 0.2, 0.35, 0.2}, std::vector<double>{0.9, 0.35, 0.3, 0.01},
                                         std::vector<double>{0.6, 0.2, 0.0, 0.2}, std::vector<double>{0.9, 0.35, 0.3, 0.0}})
        cases.push_back({"poisson", count_program(counts, "maxiter=0 qpoints=1", t), {"b0", "b1", "s2u", "s2v"},
                         [&counts](const std::vector<LD> &u) { return poisson_laplace(counts, u); }, t});
    expect_gradients(cases);
}

// The same on a grid of several points per effect, whose points move with the joint modes
// and the factor of the joint covariance: against the exact marginal likelihood (normal: the
// rule is exact for any point count) and against the rule computed here (Poisson).
TEST(NestedFit, GradientOnAGridIsTheDerivativeOfTheQuadrature) {
    const std::vector<Obs> two = nested_data({{9, 9}, {2, 4}, {1, 4}}, {1.1, 0.6}, 31);
    const std::vector<Obs> three = nested_data({{4, 4}, {1, 3}, {1, 3}, {1, 3}}, {1.0, 0.8, 0.5}, 5);
    const std::vector<CountObs> counts = count_data();
    const std::string two_csv = write_data(two, "grid_gradient_two.csv"), three_csv = write_data(three, "grid_gradient_three.csv");
    std::vector<GradientCase> cases;
    for (const std::vector<double> &t : {std::vector<double>{9.7, 1.4, 0.4, 0.33}, std::vector<double>{10.2, 0.9, 0.02, 0.4}})
        cases.push_back({"two normal levels, 3 points", program(two_csv, 2, "maxiter=0 qpoints=3", t), {"b0", "s2u", "s2v", "s2e"},
                         normal_marginal(two, 2), t});
    cases.push_back({"three normal levels, 2 points", program(three_csv, 3, "maxiter=0 qpoints=2", {9.8, 1.2, 0.5, 0.3, 0.4}),
                     {"b0", "s2u", "s2v", "s2w", "s2e"}, normal_marginal(three, 3), {9.8, 1.2, 0.5, 0.3, 0.4}});
    for (int Q : {2, 3})
        for (const std::vector<double> &t : {std::vector<double>{0.6, 0.2, 0.35, 0.2}, std::vector<double>{0.9, 0.35, 0.3, 0.01}})
            cases.push_back({"poisson, " + std::to_string(Q) + " points",
                             count_program(counts, "maxiter=0 qpoints=" + std::to_string(Q), t), {"b0", "b1", "s2u", "s2v"},
                             [&counts, Q](const std::vector<LD> &u) { return poisson_agq(counts, u, Q); }, t});
    expect_gradients(cases);
}

TEST(NestedFit, NormalStandardErrorsAgreeWithTheExactHessian) {
    // Unbalanced normal data: the exact marginal likelihood's Hessian at the fitted point.
    std::vector<Obs> d = nested_data({{12, 12}, {2, 4}, {2, 5}}, {1.2, 0.8}, 29);
    std::string csv = write_data(d, "normal_se.csv");
    QalRun r = run_qal(program(csv, 2, "qpoints=1 gconv=1e-12", {9.0, 1.0, 1.0, 1.0}), "normal_se.qal");
    auto rows_est = estimate_rows(r.listing);
    ASSERT_EQ(rows_est.size(), 4u) << r.listing << r.log;
    const char *names[] = {"b0", "s2u", "s2v", "s2e"};
    std::vector<LD> t;
    for (const char *n : names) t.push_back(LD(rows_est[n].estimate));
    auto f = [&](const std::vector<LD> &u) { return closed_form(d, u[0], {u[1], u[2]}, u[3]); };
    std::vector<LD> se = standard_errors(richardson_hessian(f, t));
    for (size_t i = 0; i < 4; i++)
        EXPECT_NEAR(rows_est[names[i]].std_error, double(se[i]), 1e-4 * double(se[i])) << names[i];
}

// The two-level data in units c (responses times c): a school's variance from 0 to 1e-4 of
// its size in the data's own units gives the derivatives of the exact marginal likelihood
// in units 1 and 1e4 alike (in units 1 the two smallest are below SINGVAR=, and zero). In
// the form with G^-1 the variance's terms of the size of its inverse cancelled: at 1e-18 of
// its size in units 1e4 its derivative read 7.6e-6 for -1.0e-6, at 1e-11 in units 1 it was
// 4e-7 off.
TEST(NestedFit, DerivativesOfASmallVarianceHoldInLargeUnits) {
    const std::vector<Obs> two = nested_data({{9, 9}, {2, 4}, {1, 4}}, {1.1, 0.6}, 31);
    for (const double c : {1.0, 1e4}) {
        std::vector<Obs> d = two;
        for (Obs &o : d) o.y *= LD(c);
        const std::string csv = write_data(d, "small_variance_" + std::to_string(int(c)) + ".csv");
        const std::vector<LD> scales = {LD(c), LD(c * c), LD(c * c), LD(c * c)};
        for (const double rel : {0.0, 1e-18, 1e-15, 1e-11, 1e-4}) {
            const std::vector<double> t = {9.7 * c, rel * c * c, 0.4 * c * c, 0.33 * c * c};
            SCOPED_TRACE("units " + std::to_string(c) + ", school variance " + std::to_string(rel));
            QalRun r = run_qal(program(csv, 2, "technique=none qpoints=1", t), "small_variance.qal");
            ASSERT_EQ(r.status, 0) << r.log;
            auto rows = table_values(r.listing, "Parameter Estimates");
            const std::vector<LD> want = richardson_gradient(normal_marginal(d, 2), std::vector<LD>(t.begin(), t.end()), scales);
            const char *names[] = {"b0", "s2u", "s2v", "s2e"};
            for (size_t i = 0; i < 4; i++) {
                ASSERT_TRUE(rows.count(names[i])) << r.listing;
                const double got = rows[names[i]].back(), w = double(want[i]);
                EXPECT_NEAR(got, w, 1e-5 * std::fabs(w)) << names[i];
            }
        }
    }
}

// lme4's Pastes (strength of 60 pastes, 3 casks in each of 10 batches, 2 assays each) in
// units 1e4, its variances started ten times lmer's ML fit, or the batch's at 0: NEWRAP on
// both paths reaches that fit (-2LL 247.994465863 + 120 log 1e4, batch 1.199179, cask
// 8.433617, residual 0.678002, mean 60.053333). On the module's path it had gone to a batch
// variance of 1.1e-12, whose derivative read 0 there, and ended at status 0, 0.41 short;
// from 0 the search for the modes at the singular G never met EBTOL (1.1e-12 absolute, below
// the rounding of effects of size 1e4), and the start could not be evaluated.
TEST(NestedFit, PastesInLargeUnitsReachesLmerFit) {
    const double strength[60] = {62.8, 62.6, 60.1, 62.3, 62.7, 63.1, 60, 61.4, 57.5, 56.9, 61.1, 58.9, 58.7, 57.5, 63.9,
                                 63.1, 65.4, 63.7, 57.1, 56.4, 56.9, 58.6, 64.7, 64.5, 55.1, 55.1, 54.7, 54.2, 58.8, 57.5,
                                 63.4, 64.9, 59.3, 58.1, 60.5, 60,   62.5, 62.6, 61,   58.7, 56.9, 57.7, 59.2, 59.4, 65.2,
                                 66,   64.8, 64.1, 54.8, 54.8, 64,   64,   57.7, 56.8, 58.3, 59.3, 59.2, 59.2, 58.9, 56.6};
    const double c = 1e4;
    std::vector<CsvLine> rows;
    for (int i = 0; i < 60; i++)
        rows.push_back({std::string(1, char('A' + i / 6)), std::string(1, char('a' + i % 6 / 2)), strength[i] * c});
    const std::string csv = write_csv("pastes_1e4.csv", {"batch", "cask", "y"}, rows);
    for (const char *path : {"", "znlp "})
      for (const char *s2a : {"1.2e+09", "0"}) {
        QalRun r = run_qal("proc vantrel data='" + csv + "' technique=newrap " + path +
                               ";\n  parms mu=6.01e+05 s2a=" + s2a + " s2b=8.43e+09 s2e=6.78e+08;\n"
                               "  model y ~ normal(mu + ua + ub, s2e);\n  random ua ~ normal(0, s2a) subject=batch;\n"
                               "  random ub ~ normal(0, s2b) subject=cask(batch);\nrun;\n",
                           "pastes_1e4.qal");
        const std::string what = std::string(path) + "s2a=" + s2a + "\n" + r.log;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NEAR(minus_two_ll(r.listing), 247.994465863 + 120 * std::log(c), 1e-6) << what;
        auto est = estimates(r.listing);
        EXPECT_NEAR(est["mu"] / c, 60.053333, 1e-6 * 60.053333) << what;
        EXPECT_NEAR(est["s2a"] / (c * c), 1.199179, 1e-4 * 1.199179) << what;
        EXPECT_NEAR(est["s2b"] / (c * c), 8.433617, 1e-4 * 8.433617) << what;
        EXPECT_NEAR(est["s2e"] / (c * c), 0.678002, 1e-4 * 0.678002) << what;
      }
}

TEST(NestedFit, SchoolsOfTenThousandClassesWithoutClassVarianceFitAsOneLevel) {
    // Class intercepts of variance 0 make every class's G singular, which takes the search
    // that never forms G^-1 through schools of 10,001 effects each: its work and memory must
    // grow with the classes, not their square or cube. The fit is then the one-level model's,
    // whose maximum is closed: b0 the grand mean, s2e the within-school mean square on
    // a(n - 1) degrees, s2e + n s2u the between-school sum of squares over a.
    const int a = 3, n = 10000;
    std::vector<Obs> d = nested_data({{a, a}, {n, n}, {1, 1}}, {1.3, 0.0}, 37);
    LD grand = 0, ssw = 0, ssa = 0;
    for (const Obs &o : d) grand += o.y;
    grand /= LD(d.size());
    for (int i = 0; i < a; i++) {
        LD mi = 0;
        for (int k = 0; k < n; k++) mi += d[size_t(i * n + k)].y;
        mi /= n;
        for (int k = 0; k < n; k++) ssw += std::pow(d[size_t(i * n + k)].y - mi, 2);
        ssa += n * std::pow(mi - grand, 2);
    }
    const LD s2e = ssw / (a * (n - 1)), between = ssa / a, s2u = (between - s2e) / n;
    ASSERT_GT(s2u, 0.0L);
    const LD log2pi = 1.8378770664093454835606594728112353L;
    const LD m2ll = a * (n * log2pi + (n - 1) * std::log(s2e) + std::log(between)) + ssw / s2e + ssa / between;
    std::string csv = write_data(d, "zero_classes.csv");
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1 gconv=1e-12;\n  parms b0=9 s2u=1 s2e=1;\n"
                       "  bounds s2u >= 0, s2e >= 1e-4;\n  r = y - b0 - u - v;\n"
                       "  ll = -0.5*(1.8378770664093453 + log(s2e) + r*r/s2e);\n  model y ~ general(ll);\n"
                       "  random u ~ normal(0, s2u) subject=school;\n  random v ~ normal(0, 0) subject=class(school);\nrun;\n",
                       "zero_classes.qal");
    EXPECT_NE(r.log.find("ended with status 0"), std::string::npos) << r.log.substr(0, 2000);
    auto est = estimates(r.listing);
    ASSERT_EQ(est.size(), 3u) << r.listing << r.log.substr(0, 2000);
    // Three schools leave the likelihood flat in b0 and s2u (standard errors near 0.4): the
    // maximum's value is the sharp test.
    EXPECT_NEAR(minus_two_ll(r.listing), double(m2ll), 1e-9 * double(m2ll));
    EXPECT_NEAR(est["b0"], double(grand), 1e-3);
    EXPECT_NEAR(est["s2u"], double(s2u), 1e-2 * double(s2u));
    EXPECT_NEAR(est["s2e"], double(s2e), 1e-4 * double(s2e));
}

}  // namespace

namespace {

// Subjects are the same subject only where their values are equal: outer values that print
// alike (1000001 and 1000002 as 1e+06 under "%g", 1 and 1.0000001 as 1) keep their inner
// subjects apart. The data and program of each case differ only in the outer values; the
// references are lmer's maximum likelihood fits (lme4, REML=FALSE) of the same data with
// the values read as texts.

// Schools with 2, 3, 2 and 2 classes, 2 or 3 pupils each.
const double kTwoLevelY[] = {13.291, 12.201, 13.162, 12.288, 13.368, 9.789,  10.175, 10.473, 10.783, 10.002, 9.224,
                             8.777,  9.531,  10.225, 10.258, 11.21,  10.508, 10.163, 10.42,  9.308,  8.5,    9.256};
const int kTwoLevelSchool[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
const int kTwoLevelClass[] = {1, 1, 1, 2, 2, 1, 1, 2, 2, 2, 3, 3, 1, 1, 1, 2, 2, 1, 1, 2, 2, 2};
// lmer(y ~ 1 + (1|school) + (1|school:class), REML=FALSE): -2 log likelihood and variances.
const double kTwoLevelM2ll = 51.4962561533984, kTwoLevelS2s = 1.4384668024, kTwoLevelS2c = 0.3585296676,
             kTwoLevelS2e = 0.2151089730, kTwoLevelB0 = 10.6704056398;

// The Dimensions table's count of subjects of a level.
int subjects_of(const std::string &listing, const std::string &var) {
    const std::string label = "Subjects (" + var + ")";
    size_t at = listing.find(label);
    if (at == std::string::npos) return -1;
    return std::atoi(listing.c_str() + listing.find_first_not_of(' ', at + label.size()));
}

const char *kNormalNested =
    "  mean = b0 + us + uc;\n  model y ~ normal(mean, s2e);\n"
    "  random us ~ normal(0, s2s) subject=school;\n  random uc ~ normal(0, s2c) subject=class(school);\nrun;\n";

TEST(NestedSubjects, OuterValuesThatPrintAlikeKeepTheirInnerSubjectsApart) {
    struct Case {
        const char *what;
        std::vector<std::string> schools;   // the four schools' values
        const char *options;
    };
    const std::vector<Case> cases = {
        {"small numbers", {"1", "4", "2", "3"}, ""},
        {"seven digits", {"1000001", "1000002", "2", "3"}, ""},
        {"seven digits, two threads", {"1000001", "1000002", "2", "3"}, "nthreads=2"},
        {"seven digits, the module's optimizer", {"1000001", "1000002", "2", "3"}, "znlp"},
        {"twelve digits", {"100000000001", "100000000002", "2", "3"}, ""},
        {"sixteen digits", {"1000000000000001", "1000000000000002", "2", "3"}, ""},
        {"seventeen digits", {"12345678901234566", "12345678901234568", "2", "3"}, ""},
        {"seven significant digits", {"1", "1.0000001", "2", "3"}, "qpoints=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CsvLine> rows;
        for (size_t i = 0; i < std::size(kTwoLevelY); i++)
            rows.push_back({c.schools[size_t(kTwoLevelSchool[i])], kTwoLevelClass[i], kTwoLevelY[i]});
        const std::string csv = write_csv("long_ids.csv", {"school", "class", "y"}, rows);
        QalRun r = run_qal("proc vantrel data='" + csv + "' " + c.options +
                           ";\n  parms b0=10 s2s=1 s2c=0.5 s2e=0.5;\n  bounds s2s s2c s2e >= 0;\n" + kNormalNested);
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(subjects_of(r.listing, "school"), 4);
        EXPECT_EQ(subjects_of(r.listing, "class"), 9) << r.listing.substr(0, 3000);
        EXPECT_NEAR(minus_two_ll(r.listing), kTwoLevelM2ll, 1e-7 * kTwoLevelM2ll);
        auto est = estimates(r.listing);
        EXPECT_NEAR(est["b0"], kTwoLevelB0, 1e-4);
        EXPECT_NEAR(est["s2s"], kTwoLevelS2s, 1e-3 * kTwoLevelS2s);
        EXPECT_NEAR(est["s2c"], kTwoLevelS2c, 1e-3 * kTwoLevelS2c);
        EXPECT_NEAR(est["s2e"], kTwoLevelS2e, 1e-3 * kTwoLevelS2e);
    }
}

// The two-level schools in units c, shifted by 1e4 units or not, fitted from each start
// with each of the options (a path or a technique): the exact maximum likelihood fit
// rescaled. The references are the exact fit of the data's 22 x 22 covariance matrix (40
// digits, the Hessian of -2 log L by differences of high order): -2 log L, the estimates
// and their standard errors from the inverse Hessian. Below units 1e-5 the program gives
// the SINGVAR= the README advises for data that small. Starts: the optimum written in full
// ("optimum") and to four digits ("rounded"), the variances 0.1 and 10 times theirs, and
// both effects' variances at 0 ("zero").
void expect_exact_in_units(std::initializer_list<double> units, std::initializer_list<const char *> starts,
                           std::initializer_list<const char *> options) {
    const double b0 = 10.6704056341347, s2s = 1.43846589108155, s2c = 0.358529196830603, s2e = 0.215109094437124;
    const double se[4] = {0.641031650066541, 1.17892409758623, 0.288177814662329, 0.0841998566343401};
    const double m2ll = 51.496256153393274;
    const char *names[4] = {"b0", "s2s", "s2c", "s2e"};
    for (double c : units)
        for (double shift : {0.0, 1e4 * c}) {
            std::vector<CsvLine> rows;
            for (size_t i = 0; i < std::size(kTwoLevelY); i++)
                rows.push_back({kTwoLevelSchool[i], kTwoLevelClass[i], kTwoLevelY[i] * c + shift});
            const std::string csv = write_csv("units_nested.csv", {"school", "class", "y"}, rows);
            for (const char *start : starts)
                for (const char *path : options) {
                    const double k = start[0] == '0' ? 0.1 : start[0] == '1' ? 10.0 : 1.0, c2 = c * c;
                    const double z = start[0] == 'z' ? 0.0 : k;   // the effects' variances
                    auto written = [&](double v) {
                        char b[40];
                        std::snprintf(b, sizeof b, start[0] == 'r' ? "%.4g" : "%.17g", v);
                        return std::string(b);
                    };
                    const std::string program =
                        "proc vantrel data='" + csv + "' " + path + (c < 1e-5 ? " singvar=1e-40" : "") +
                        ";\n  parms b0=" + written(b0 * c + shift) + " s2s=" + written(z * s2s * c2) +
                        " s2c=" + written(z * s2c * c2) + " s2e=" + written(k * s2e * c2) +
                        ";\n  bounds s2s s2c s2e >= 0;\n" + kNormalNested;
                    char what[96];
                    std::snprintf(what, sizeof what, "c %g, shift %g, %s, %s", c, shift, start, path);
                    const QalRun r = run_qal(program, "units_nested.qal");
                    EXPECT_EQ(r.status, 0) << what << r.log;
                    const double want = m2ll + 44.0 * std::log(c);
                    EXPECT_NEAR(minus_two_ll(r.listing), want, 1e-9 * std::fabs(want) + 1e-7) << what;
                    const auto got = estimate_rows(r.listing);
                    const double est[4] = {b0 * c + shift, s2s * c2, s2c * c2, s2e * c2};
                    for (int j = 0; j < 4; j++) {
                        const double unit = j == 0 ? c : c2;
                        if (!got.count(names[j])) {
                            ADD_FAILURE() << what << " " << names[j];
                            continue;
                        }
                        EXPECT_NEAR(got.at(names[j]).estimate, est[j], 1e-3 * se[j] * unit) << what << " " << names[j];
                        EXPECT_NEAR(got.at(names[j]).std_error, se[j] * unit, 1e-3 * se[j] * unit) << what << " " << names[j];
                    }
                }
        }
}

// Units 1e-8 to 1e8 on both paths. In units 1e-7 a mode step below EBTOL (absolute) was a
// tenth of an effect's posterior spread: skipped, it left the outer gradient off by as much
// and the standard errors 2 to 25% off, with status 0. From zero variances in large units,
// shifted, the differenced Hessian's column of a variance at 0 took a step of 1e308 and
// halved it a thousand times, the run spent MAXFUNC there and ended 157 above the optimum
// in -2 log L with a warning. Shifted data in units 1e-7, from the optimum itself: the
// variances sit inside LCEPS of their bounds, the line search took a step of 1e-25 along
// b0 on which the objective rose by its noise (1.6e-12, the inner searches' last bits),
// and the run ended with 549/4 and no estimates.
TEST(NestedSubjects, TheStandardErrorsOfANestedNormalFitHoldInAnyUnits) {
    expect_exact_in_units({1e-8, 1e-7, 1e-6, 1e-4, 1.0, 1e4, 1e8}, {"optimum", "rounded", "0.1x", "10x", "zero"},
                          {"", "znlp"});
}

// In units 1e-4 and below the variances start or end within LCEPS of their bounds, where
// they count as on them during the run: NRRIDG's step took s2e onto 0 at every ridge, and
// DBLDOG crawled to the edge of the band, both ending with errors. The smaller LCEPS= the
// README gives such data takes both to the exact fit.
TEST(NestedSubjects, NrridgAndDbldogReachTheExactFitInSmallUnitsWithASmallerLceps) {
    expect_exact_in_units({1e-7, 1e-4}, {"optimum", "0.1x", "10x"},
                          {"technique=nrridg lceps=1e-30", "technique=dbldog lceps=1e-30"});
}

TEST(NestedSubjects, MiddleValuesThatPrintAlikeKeepTheirInnerSubjectsApart) {
    // Four top subjects with two middle subjects each, 1 and 1.0000001, each with inner
    // subjects 1 and 2 of two observations.
    const double y[] = {20.836, 19.65,  20.268, 21.611, 22.974, 23.335, 21.895, 22.249, 17.26,  17.004, 17.824,
                        16.971, 17.617, 17.672, 18.331, 17.529, 21.952, 21.055, 21.356, 19.782, 21.62,  20.326,
                        19.114, 18.641, 18.956, 18.983, 18.847, 18.933, 18.948, 18.846, 18.117, 18.721};
    // lmer(y ~ 1 + (1|a) + (1|a:b) + (1|a:b:c), REML=FALSE).
    const double m2ll = 88.2549840708022, s2a = 2.0796439084, s2b = 0.4803284999, s2c = 0.2931816342,
                 s2e = 0.3271522127;
    const char *tops[] = {"1000001", "1000002", "3", "4"}, *middles[] = {"1", "1.0000001"};
    std::vector<CsvLine> rows;
    for (size_t i = 0; i < std::size(y); i++) rows.push_back({tops[i / 8], middles[(i / 4) % 2], int((i / 2) % 2) + 1, y[i]});
    const std::string csv = write_csv("three_alike.csv", {"a", "b", "c", "y"}, rows);
    QalRun r = run_qal("proc vantrel data='" + csv +
                       "' qpoints=1;\n  parms b0=20 s2a=1 s2b=0.5 s2c=0.5 s2e=0.5;\n  bounds s2a s2b s2c s2e >= 0;\n"
                       "  model y ~ normal(b0 + ua + ub + uc, s2e);\n  random ua ~ normal(0, s2a) subject=a;\n"
                       "  random ub ~ normal(0, s2b) subject=b(a);\n  random uc ~ normal(0, s2c) subject=c(b a);\nrun;\n");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(subjects_of(r.listing, "b"), 8);
    EXPECT_EQ(subjects_of(r.listing, "c"), 16);
    EXPECT_NEAR(minus_two_ll(r.listing), m2ll, 1e-7 * m2ll);
    auto est = estimates(r.listing);
    EXPECT_NEAR(est["s2a"], s2a, 1e-3 * s2a);
    EXPECT_NEAR(est["s2b"], s2b, 1e-3 * s2b);
    EXPECT_NEAR(est["s2c"], s2c, 1e-3 * s2c);
    EXPECT_NEAR(est["s2e"], s2e, 1e-3 * s2e);
}

// A subject message names a numeric subject by its value with the decimals the level's
// values need, whether the subjects are formed up front or as the data set is read.
TEST(NestedSubjects, MessagesNameFractionalSubjectsByTheirValues) {
    const std::string csv = write_csv("fractional_ids.csv", {"id", "y"}, {{1.5, 1}, {1.5, 2}, {2.25, 3}, {2.25, 1}});
    for (const char *nosortsub : {"", " nosortsub"}) {
        QalRun r = run_qal("proc vantrel data='" + csv + "' noad qpoints=2 itdetails technique=none" + nosortsub +
                           ";\n  parms mu=0 s2=1;\n  ll = -0.5*(y-mu-u)**2;\n  if u ne 0 then ll = -1e30;\n"
                           "  model y ~ general(ll);\n  random u ~ normal(0, s2) subject=id;\nrun;\n");
        EXPECT_NE(r.log.find("the integral is zero for every quadrature point of id=1.50."), std::string::npos)
            << nosortsub << "\n" << r.log;
    }
}

}  // namespace
