// Prediction data sets of whole programs through qal: RANDOM OUT= of a linear random-
// intercept model against the closed-form best linear unbiased predictions and their
// prediction-error variances plus the delta-method term; PREDICT OUT= with and without
// RANDOM against closed forms; a failed program run at one observation; OUTR=; the standard
// error of a prediction beyond the square root of the double range; the log's notes of the
// data sets written, and WORK kept in a directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"
#include "tests/support/fit_reference.h"

namespace {

// Inverse of a symmetric positive definite matrix by Gauss-Jordan elimination.
std::vector<std::vector<long double>> inverse(std::vector<std::vector<long double>> a) {
    size_t n = a.size();
    std::vector<std::vector<long double>> b(n, std::vector<long double>(n, 0));
    for (size_t i = 0; i < n; i++) b[i][i] = 1;
    for (size_t c = 0; c < n; c++) {
        long double p = a[c][c];
        for (size_t j = 0; j < n; j++) a[c][j] /= p, b[c][j] /= p;
        for (size_t r = 0; r < n; r++) {
            if (r == c) continue;
            long double f = a[r][c];
            for (size_t j = 0; j < n; j++) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
        }
    }
    return b;
}

// Inverse Hessian of a function of three parameters at t by central differences.
template <typename F>
std::vector<std::vector<long double>> inverse_hessian(F f, std::vector<long double> t) {
    const size_t n = t.size();
    std::vector<long double> h(n);
    for (size_t i = 0; i < n; i++) h[i] = 1e-4L * std::max(std::fabs(t[i]), 1.0L);
    std::vector<std::vector<long double>> H(n, std::vector<long double>(n));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            long double s = 0;
            for (int a : {1, -1})
                for (int b : {1, -1}) {
                    auto u = t;
                    u[i] += a * h[i];
                    u[j] += b * h[j];
                    s += a * b * f(u);
                }
            H[i][j] = s / (4 * h[i] * h[j]);
        }
    return inverse(H);
}

long double quad(const std::vector<long double> &g, const std::vector<std::vector<long double>> &V) {
    long double s = 0;
    for (size_t i = 0; i < g.size(); i++)
        for (size_t j = 0; j < g.size(); j++) s += g[i] * V[i][j] * g[j];
    return s;
}

// t quantiles of published tables: t(0.975; 11) and t(0.95; 5).
constexpr double kT975df11 = 2.200985160082949;
constexpr double kT95df5 = 2.015048372669157;

// Twelve subjects of five observations, then a thirteenth whose responses are missing.
// Interleaved: the first observation of every subject, then the second, and so on.
struct OneWay {
    std::vector<RefObs> used;
    std::string csv;
};

// Rows in extra follow the data.
OneWay one_way(const std::string &name, bool interleaved = false, const std::vector<CsvLine> &extra = {}) {
    std::mt19937_64 rng(2468);
    std::normal_distribution<double> z(0.0, 1.0);
    OneWay d;
    std::vector<CsvLine> rows(60);
    for (int s = 1; s <= 12; s++) {
        double u = 1.6 * z(rng);
        for (int j = 0; j < 5; j++) {
            double y = 10.0 + u + 0.7 * z(rng);
            d.used.push_back({s, 0.0L, y});
            rows[size_t(interleaved ? j * 12 + s - 1 : (s - 1) * 5 + j)] = {s, j, y};
        }
    }
    rows.push_back({13, 0, NAN});
    rows.push_back({13, 1, NAN});
    rows.insert(rows.end(), extra.begin(), extra.end());
    d.csv = write_csv(name, {"subject", "x", "y"}, rows);
    return d;
}

// Per subject of the one-way model: the BLUP of the intercept's deviation from mu, its
// prediction-error variance and its derivatives by (mu, s2u, s2e); subject 13 has no data.
struct Ref {
    long double mode, P;
    std::vector<long double> d;
};

std::map<int, Ref> blups(const OneWay &data, long double mu, long double s2u, long double s2e) {
    std::map<int, Ref> ref;
    for (int s = 1; s <= 12; s++) {
        long double n = 0, sum = 0;
        for (const RefObs &o : data.used)
            if (o.subject == s) n++, sum += o.y;
        long double r0 = sum / n - mu, D = n * s2u + s2e;
        ref[s] = {s2u * n * r0 / D, s2u * s2e / D, {-s2u * n / D, n * r0 * s2e / (D * D), -s2u * n * r0 / (D * D)}};
    }
    ref[13] = {0, s2u, {0, 0, 0}};
    return ref;
}

// Subjects interleaved in the data: every PREDICT row takes its own subject's joint
// covariance, not the last subject's.
TEST(E2ePredict, RandomOutAndPredictMatchClosedFormPredictions) {
    OneWay d = one_way("oneway.csv", true);
    const std::string re = work_path("re.csv"), pred = work_path("pred.csv"), pred2 = work_path("pred2.csv");
    std::remove(re.c_str());
    std::remove(pred.c_str());
    QalRun r = run_qal("proc vantrel data='" + d.csv + "' technique=nrridg qpoints=1;\n"
                       "  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject out='" + re + "';\n"
                       "  predict m out='" + pred + "' der;\n"
                       "  predict mu * 2 out='" + pred2 + "' alpha=0.1 df=5;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;

    // The fit is the closed-form maximum; the predictions are taken at the estimates shown.
    auto est = estimates(r.listing);
    auto closed = ref_one_way_ml(d.used);
    ASSERT_EQ(est.size(), 3u) << r.listing;
    expect_rel(est["mu"], closed[0], 1e-5, "mu");
    expect_rel(est["s2u"], closed[1], 1e-5, "s2u");
    expect_rel(est["s2e"], closed[2], 1e-5, "s2e");
    const long double mu = est["mu"], s2u = est["s2u"], s2e = est["s2e"];
    auto V = inverse_hessian([&](const std::vector<long double> &t) {
        return ref_neg_log_likelihood(kRefNormal, d.used, t.data());
    }, {mu, s2u, s2e});

    auto ref = blups(d, mu, s2u, s2e);

    std::vector<std::string> header;
    auto rows = csv_rows(re, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"subject", "Effect", "Estimate", "StdErrPred", "DF", "tValue", "Probt",
                                                "Alpha", "Lower", "Upper"}));
    ASSERT_EQ(rows.size(), 13u);
    for (const CsvRow &row : rows) {
        int s = static_cast<int>(csv_number(row, "subject"));
        const Ref &x = ref.at(s);
        long double se = std::sqrt(x.P + quad(x.d, V));
        std::string what = "subject " + std::to_string(s);
        EXPECT_EQ(row.at("Effect"), "u");
        EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(x.mode), 1e-7) << what;
        expect_rel(csv_number(row, "StdErrPred"), se, 1e-5, what);
        // 12 subjects with usable observations (13 has none) less one effect.
        EXPECT_EQ(csv_number(row, "DF"), 11.0);
        EXPECT_EQ(csv_number(row, "Alpha"), 0.05);
        EXPECT_NEAR(csv_number(row, "Lower"), csv_number(row, "Estimate") - kT975df11 * csv_number(row, "StdErrPred"), 1e-9) << what;
        EXPECT_NEAR(csv_number(row, "Upper"), csv_number(row, "Estimate") + kT975df11 * csv_number(row, "StdErrPred"), 1e-9) << what;
    }

    // PREDICT m: one row per input observation (the missing responses too), every input
    // variable kept; m = mu + u with gradient (1 + du/dmu, du/ds2u, du/ds2e) and the
    // posterior variance of u.
    rows = csv_rows(pred, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"subject", "x", "y", "Pred", "StdErrPred", "DF", "tValue", "Probt",
                                                "Alpha", "Lower", "Upper", "Der_mu", "Der_s2u", "Der_s2e", "Der_u"}));
    ASSERT_EQ(rows.size(), 62u);
    for (size_t i = 0; i < rows.size(); i++) {
        const CsvRow &row = rows[i];
        int s = static_cast<int>(csv_number(row, "subject"));
        EXPECT_EQ(s, i < 60 ? static_cast<int>(i % 12) + 1 : 13);
        const Ref &x = ref.at(s);
        std::vector<long double> g = {1 + x.d[0], x.d[1], x.d[2]};
        std::string what = "observation " + std::to_string(i + 1);
        EXPECT_NEAR(csv_number(row, "Pred"), static_cast<double>(mu + x.mode), 1e-7) << what;
        expect_rel(csv_number(row, "StdErrPred"), std::sqrt(x.P + quad(g, V)), 1e-5, what);
        EXPECT_EQ(csv_number(row, "Der_mu"), 1.0);
        EXPECT_EQ(csv_number(row, "Der_u"), 1.0);
        EXPECT_EQ(csv_number(row, "Der_s2u"), 0.0);
    }
    EXPECT_TRUE(std::isnan(csv_number(rows[60], "y")));

    // The second statement's ALPHA= and DF= apply to its own data set only.
    rows = csv_rows(pred2, &header);
    ASSERT_EQ(rows.size(), 62u);
    for (const CsvRow &row : rows) {
        EXPECT_EQ(csv_number(row, "DF"), 5.0);
        EXPECT_EQ(csv_number(row, "Alpha"), 0.1);
        EXPECT_NEAR(csv_number(row, "Pred"), 2 * est["mu"], 1e-8);
        expect_rel(csv_number(row, "StdErrPred"), 2 * std::sqrt(V[0][0]), 1e-5, "2 mu");
        EXPECT_NEAR(csv_number(row, "Upper"), csv_number(row, "Pred") + kT95df5 * csv_number(row, "StdErrPred"), 1e-9);
    }
}

TEST(E2ePredict, PredictWithoutRandomMatchesRegressionCovariance) {
    const std::string pred = work_path("reg_pred.csv");
    std::mt19937_64 rng(97);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<long double> xs, ys;
    std::vector<CsvLine> data;
    for (int i = 0; i < 30; i++) {
        double x = i / 3.0, y = 2.0 + 0.5 * x + 0.4 * z(rng);
        xs.push_back(x);
        ys.push_back(y);
        data.push_back({x, y});
    }
    const std::string csv = write_csv("reg.csv", {"x", "y"}, data);
    // A parameter name of 30 characters gets a shortened derivative variable.
    const std::string b0_name = "interceptoftheregressionlinexx";
    QalRun r = run_qal("proc vantrel data='" + csv + "' technique=nrridg;\n  parms " + b0_name + "=1 b1=1 s2=1;\n"
                       "  model y ~ normal(" + b0_name + " + b1 * x, s2);\n  predict " + b0_name +
                       " + b1 * x out='" + pred + "' der;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<std::string> header;
    csv_rows(pred, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"x", "y", "Pred", "StdErrPred", "DF", "tValue", "Probt", "Alpha",
                                                "Lower", "Upper", "Der_interceptoftheregressionli_1", "Der_b1",
                                                "Der_s2"}));
    // Maximum likelihood: least squares, s2 = RSS / N; the covariance of (b0, b1) at the
    // maximum is s2 (X'X)^-1.
    long double N = xs.size(), sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (size_t i = 0; i < xs.size(); i++) sx += xs[i], sxx += xs[i] * xs[i], sy += ys[i], sxy += xs[i] * ys[i];
    long double det = N * sxx - sx * sx, b1 = (N * sxy - sx * sy) / det, b0 = (sy - b1 * sx) / N, rss = 0;
    for (size_t i = 0; i < xs.size(); i++) rss += (ys[i] - b0 - b1 * xs[i]) * (ys[i] - b0 - b1 * xs[i]);
    long double s2 = rss / N;
    auto rows = csv_rows(pred);
    ASSERT_EQ(rows.size(), xs.size());
    for (size_t i = 0; i < rows.size(); i++) {
        long double x = xs[i], v = s2 * (sxx - 2 * x * sx + x * x * N) / det;
        EXPECT_NEAR(csv_number(rows[i], "Pred"), static_cast<double>(b0 + b1 * x), 1e-6);
        expect_rel(csv_number(rows[i], "StdErrPred"), std::sqrt(v), 1e-5, "observation " + std::to_string(i + 1));
        EXPECT_EQ(csv_number(rows[i], "DF"), 30.0);
        EXPECT_EQ(csv_number(rows[i], "Der_b1"), csv_number(rows[i], "x")) << i;
    }
}

// The standard error of b0 * 1e300 is about 6e299, yet it was written as inf: the variance
// was formed by squaring the derivative past the range of a double. For a normal sample the
// maximum-likelihood variance of the mean is s2 / N with s2 the mean squared deviation.
TEST(E2ePredict, StandardErrorOfAHugePredictionIsFinite) {
    const std::vector<double> ys = {1, 2, 4, 3, 5, 2.5, 3.5};
    std::vector<CsvLine> data;
    long double mean = 0, ss = 0;
    for (double y : ys) data.push_back({y}), mean += y;
    mean /= ys.size();
    for (double y : ys) ss += (y - mean) * (y - mean);
    const long double se = std::sqrt(ss / ys.size() / ys.size());
    const std::string csv = write_csv("huge.csv", {"y"}, data);
    const std::string big = work_path("huge_big.csv"), small = work_path("huge_small.csv");
    QalRun r = run_qal("proc vantrel data='" + csv + "';\n  parms b0=1 s2=1;\n  model y ~ normal(b0, s2);\n"
                       "  predict b0 * 1e300 out='" + big + "';\n  predict b0 out='" + small + "';\nrun;\n",
                       "huge.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    auto rows = csv_rows(big), plain = csv_rows(small);
    ASSERT_EQ(rows.size(), ys.size());
    ASSERT_EQ(plain.size(), ys.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const double got = csv_number(rows[i], "StdErrPred");
        ASSERT_TRUE(std::isfinite(got)) << rows[i]["StdErrPred"];
        expect_rel(got, 1e300L * se, 1e-5, "StdErrPred of b0 * 1e300");
        expect_rel(got, 1e300L * csv_number(plain[i], "StdErrPred"), 1e-13, "against the one of b0");
        expect_rel(csv_number(rows[i], "Upper"), 1e300L * csv_number(plain[i], "Upper"), 1e-13, "Upper");
    }
}

// qal with `args` before the program, its temporary folder TMPDIR (where WORK is made) in the
// test's work folder: the exit status and the log.
QalRun run_qal_with(const std::string &args, const std::string &program, const std::string &name) {
    const std::string path = work_path(name), log = path + ".log", tmp = work_path("tmpdir");
    std::filesystem::create_directories(tmp);
    std::ofstream(path) << program;
    QalRun r;
    FILE *p = popen(("TMPDIR='" + tmp + "' " + QAL_PATH + " " + args + " " + path + " 2>" + log).c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.listing.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.log = read_file(log);
    return r;
}

// Output data sets named as members went to the temporary WORK, which goes at exit, without a
// word. The log now names each data set's file, rows and variables, says that WORK goes, and
// tells once how to keep such a data set; --library work=DIR keeps them in DIR.
TEST(E2ePredict, OutputDataSetsAreNotedAndWorkCanBeKept) {
    const std::string program = "proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n"
                                "  parms b1=190 b2=700 b3=350 s2u=400 s2e=60;\n  num = b1 + u1;\n"
                                "  den = 1 + exp(-(age - b2) / b3);\n  model circumference ~ normal(num / den, s2e);\n"
                                "  random u1 ~ normal(0, s2u) subject=tree out=owls_eb;\n"
                                "  predict num / den out=pred;\nrun;\n";
    QalRun r = run_qal_with("", program, "work_notes.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<std::string> files;
    for (const char *member : {"OWLS_EB", "PRED"}) {
        const std::string head = std::string("NOTE: Data set WORK.") + member + " was written to \"";
        const size_t at = r.log.find(head);
        ASSERT_NE(at, std::string::npos) << r.log;
        const size_t from = at + head.size(), to = r.log.find('"', from);
        files.push_back(r.log.substr(from, to - from));
        const std::string rest = r.log.substr(to, r.log.find('\n', to) - to);
        EXPECT_EQ(rest, std::string("\": ") + (*member == 'O' ? "5 observations, 10" : "35 observations, 11") +
                            " variables. WORK is a temporary library: it is removed when the run ends. (155)");
    }
    EXPECT_EQ(files[0].rfind(work_path("tmpdir/qalwork-"), 0), 0u) << files[0];
    for (const std::string &f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    const std::string hint = "NOTE: To keep a data set that goes to WORK, name a file in quotes (OUT='owls_eb.csv'), "
                             "or a library of your own (qal --library mylib=DIR, then OUT=mylib.owls_eb), or keep "
                             "WORK in a directory with qal --library work=DIR. (156)";
    const size_t once = r.log.find(hint);
    EXPECT_NE(once, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("(156)", once + hint.size()), std::string::npos) << r.log;

    const std::string keep = work_path("kept_work");
    std::filesystem::remove_all(keep);
    std::filesystem::create_directories(keep);
    QalRun kept = run_qal_with("--library work=" + keep, program, "work_kept.qal");
    ASSERT_EQ(kept.status, 0) << kept.log;
    EXPECT_NE(kept.log.find("Data set WORK.PRED was written to \"" + keep + "/pred.csv\": 35 observations, 11 "
                            "variables. (155)"), std::string::npos) << kept.log;
    EXPECT_EQ(kept.log.find("(156)"), std::string::npos) << kept.log;
    EXPECT_EQ(csv_rows(keep + "/owls_eb.csv").size(), 5u);
    EXPECT_EQ(csv_rows(keep + "/pred.csv").size(), 35u);
}

// The same model with the intercept's mean in the RANDOM statement: the effect is mu plus
// the deviation, so its rows carry mu + BLUP and the derivative 1 + d(BLUP)/d mu; a subject
// without data gets its prior mean mu and the variance s2u + Var(mu). The first-order
// method linearises about the mean and gives the deviation from it: its rows must carry the
// mean too.
TEST(E2ePredict, EffectWithAParameterMeanCarriesTheMeanAndItsDerivative) {
    for (const char *method : {"qpoints=1", "method=firo"}) {
        SCOPED_TRACE(method);
        OneWay d = one_way("mean.csv");
        const std::string re = work_path("mean_re.csv");
        std::remove(re.c_str());
        QalRun r = run_qal("proc vantrel data='" + d.csv + "' technique=nrridg " + method + ";\n"
                           "  parms mu=9 s2u=1 s2e=1;\n  model y ~ normal(u, s2e);\n"
                           "  random u ~ normal(mu, s2u) subject=subject out='" + re + "';\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.log;
        auto est = estimates(r.listing);
        ASSERT_EQ(est.size(), 3u) << r.listing;
        const long double mu = est["mu"], s2u = est["s2u"], s2e = est["s2e"];
        auto V = inverse_hessian([&](const std::vector<long double> &t) {
            return ref_neg_log_likelihood(kRefNormal, d.used, t.data());
        }, {mu, s2u, s2e});
        auto ref = blups(d, mu, s2u, s2e);
        auto rows = csv_rows(re);
        ASSERT_EQ(rows.size(), 13u);
        for (const CsvRow &row : rows) {
            int s = static_cast<int>(csv_number(row, "subject"));
            Ref x = ref.at(s);
            x.d[0] += 1;
            std::string what = "subject " + std::to_string(s);
            EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(mu + x.mode), 1e-7) << what;
            expect_rel(csv_number(row, "StdErrPred"), std::sqrt(x.P + quad(x.d, V)), 1e-5, what);
        }
    }
}

// Two-point discrete random intercept, points d (probability p) and -p d / (1 - p): the
// posterior of each subject's point, its mean and variance in closed form, derivatives by
// central differences, V from the Hessian of the mixture likelihood.
struct Mixture {
    const OneWay *data;
    // Negative log-likelihood; theta = (mu, d, p, s2e).
    long double nll(const std::vector<long double> &t) const {
        long double total = 0;
        for (int s = 1; s <= 12; s++) {
            long double l1 = 0, l2 = 0, u2 = -t[2] * t[1] / (1 - t[2]);
            for (const RefObs &o : data->used) {
                if (o.subject != s) continue;
                long double r1 = o.y - t[0] - t[1], r2 = o.y - t[0] - u2;
                l1 += -0.5L * std::log(2 * 3.141592653589793238462643383279502884L * t[3]) - r1 * r1 / (2 * t[3]);
                l2 += -0.5L * std::log(2 * 3.141592653589793238462643383279502884L * t[3]) - r2 * r2 / (2 * t[3]);
            }
            long double m = std::max(l1, l2);
            total -= m + std::log(t[2] * std::exp(l1 - m) + (1 - t[2]) * std::exp(l2 - m));
        }
        return total;
    }
    // Posterior probability of the first point for subject s (13: the prior).
    long double post1(const std::vector<long double> &t, int s) const {
        if (s == 13) return t[2];
        long double l1 = 0, l2 = 0, u2 = -t[2] * t[1] / (1 - t[2]);
        for (const RefObs &o : data->used) {
            if (o.subject != s) continue;
            l1 -= (o.y - t[0] - t[1]) * (o.y - t[0] - t[1]) / (2 * t[3]);
            l2 -= (o.y - t[0] - u2) * (o.y - t[0] - u2) / (2 * t[3]);
        }
        return 1 / (1 + (1 - t[2]) / t[2] * std::exp(l2 - l1));
    }
    long double mean(const std::vector<long double> &t, int s) const {
        long double p1 = post1(t, s);
        return p1 * t[1] + (1 - p1) * (-t[2] * t[1] / (1 - t[2]));
    }
};

template <typename F>
std::vector<long double> gradient(F f, const std::vector<long double> &t) {
    std::vector<long double> g(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        long double h = 1e-6L * std::max(std::fabs(t[i]), 1.0L);
        auto a = t, b = t;
        a[i] += h;
        b[i] -= h;
        g[i] = (f(a) - f(b)) / (2 * h);
    }
    return g;
}

TEST(E2ePredict, DiscreteEffectMatchesTheClosedFormPosterior) {
    OneWay d = one_way("discrete.csv");
    const std::string re = work_path("disc_re.csv"), outp = work_path("disc_outp.csv");
    QalRun r = run_qal("proc vantrel data='" + d.csv + "' technique=nrridg fd;\n"
                       "  parms mu=9 d=2 p=0.4 s2e=1;\n  bounds 0 < p < 1;\n  model y ~ normal(mu + u, s2e);\n"
                       "  random u ~ discrete([d, p]) subject=subject out='" + re + "' outp='" + outp + "';\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    auto est = estimates(r.listing);
    ASSERT_EQ(est.size(), 4u) << r.listing;
    const std::vector<long double> t = {est["mu"], est["d"], est["p"], est["s2e"]};
    Mixture mix{&d};
    auto V = inverse_hessian([&](const std::vector<long double> &x) { return mix.nll(x); }, t);
    const long double u1 = t[1], u2 = -t[2] * t[1] / (1 - t[2]);
    auto rows = csv_rows(re);
    ASSERT_EQ(rows.size(), 13u);
    for (const CsvRow &row : rows) {
        int s = static_cast<int>(csv_number(row, "subject"));
        long double p1 = mix.post1(t, s), m = p1 * u1 + (1 - p1) * u2;
        long double P = p1 * u1 * u1 + (1 - p1) * u2 * u2 - m * m;
        auto g = gradient([&](const std::vector<long double> &x) { return mix.mean(x, s); }, t);
        std::string what = "subject " + std::to_string(s);
        EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(m), 1e-9) << what;
        expect_rel(csv_number(row, "StdErrPred"), std::sqrt(P + quad(g, V)), 1e-5, what);
    }
    rows = csv_rows(outp);
    ASSERT_EQ(rows.size(), 26u);
    int clipped = 0;
    for (const CsvRow &row : rows) {
        int s = static_cast<int>(csv_number(row, "subject")), j = static_cast<int>(csv_number(row, "Point"));
        long double p1 = mix.post1(t, s);
        auto g = gradient([&](const std::vector<long double> &x) { return mix.post1(x, s); }, t);
        std::string what = "subject " + std::to_string(s) + " point " + std::to_string(j);
        EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(j == 1 ? p1 : 1 - p1), 1e-9) << what;
        long double se = std::sqrt(quad(g, V));
        if (se > 1e-6) expect_rel(csv_number(row, "StdErrPred"), se, 1e-5, what);
        else EXPECT_LT(csv_number(row, "StdErrPred"), 1e-6) << what;
        if (std::isfinite(csv_number(row, "Lower"))) {
            EXPECT_GE(csv_number(row, "Lower"), 0.0) << what;
        }
        if (std::isfinite(csv_number(row, "Upper"))) {
            EXPECT_LE(csv_number(row, "Upper"), 1.0) << what;
        }
        clipped += csv_number(row, "Lower") == 0.0 || csv_number(row, "Upper") == 1.0;
    }
    EXPECT_GT(clipped, 0);
}

// A three-point discrete intercept at given parameters (TECHNIQUE=NONE): mu = 10,
// s2e = 1, points 2 (probability 0.3), -1 (0.5) and the implied -(0.6 - 0.5)/0.2 = -0.5
// (0.2). Each subject's posterior probabilities by Bayes' rule from the normal densities,
// and its posterior mean, whatever the order of the data, the read mode and the threads.
TEST(E2ePredict, DiscretePosteriorOfEverySubjectByHand) {
    const long double mu = 10, s2e = 1, u[3] = {2, -1, -0.5L}, prior[3] = {0.3L, 0.5L, 0.2L};
    const std::map<int, std::vector<double>> y = {
        {1, {12.1, 11.8, 12.5}}, {2, {9.2, 8.7, 9.0}}, {3, {9.6, 9.4, 9.8}}, {4, {10.4, 9.1, 11.0}}};
    std::map<int, std::vector<long double>> post;
    for (const auto &[s, ys] : y) {
        std::vector<long double> w(3);
        long double total = 0;
        for (int j = 0; j < 3; j++) {
            long double ll = 0;
            for (double v : ys) ll -= (v - mu - u[j]) * (v - mu - u[j]) / (2 * s2e);
            total += w[j] = prior[j] * std::exp(ll);
        }
        for (long double &x : w) x /= total;
        post[s] = w;
    }
    // Subject by subject, and the subjects' observations interleaved.
    std::vector<CsvLine> sorted, interleaved;
    for (const auto &[s, ys] : y)
        for (double v : ys) sorted.push_back({s, v});
    for (size_t i = 0; i < 3; i++)
        for (const auto &[s, ys] : y) interleaved.push_back({s, ys[i]});
    const std::string by_subject = write_csv("disc3.csv", {"subject", "y"}, sorted),
                      mixed = write_csv("disc3_mixed.csv", {"subject", "y"}, interleaved);
    struct Case {
        const char *name;
        const std::string &data;
        const char *options;
    } cases[] = {
        {"cache", by_subject, ""},
        {"cache, interleaved", mixed, ""},
        {"reading the data set", by_subject, "nosortsub"},
        {"three threads", by_subject, "nthreads=3"},
        {"three threads, interleaved", mixed, "nthreads=3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string re = work_path("disc3_re.csv"), outp = work_path("disc3_outp.csv");
        std::remove(re.c_str());
        std::remove(outp.c_str());
        QalRun r = run_qal("proc vantrel data='" + c.data + "' technique=none " + c.options +
                           ";\n  parms mu=10 d1=2 p1=0.3 d2=-1 p2=0.5 s2e=1;\n  model y ~ normal(mu + u, s2e);\n"
                           "  random u ~ discrete([d1, p1], [d2, p2]) subject=subject out='" + re + "' outp='" + outp +
                           "';\nrun;\n");
        ASSERT_LE(r.status, 1) << r.log;
        auto rows = csv_rows(outp);
        ASSERT_EQ(rows.size(), 12u);
        for (const CsvRow &row : rows) {
            const int s = static_cast<int>(csv_number(row, "subject")), j = static_cast<int>(csv_number(row, "Point"));
            ASSERT_TRUE(post.count(s) && j >= 1 && j <= 3) << s << " " << j;
            EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(post[s][size_t(j - 1)]), 1e-14)
                << "subject " << s << " point " << j;
        }
        rows = csv_rows(re);
        ASSERT_EQ(rows.size(), 4u);
        for (const CsvRow &row : rows) {
            const int s = static_cast<int>(csv_number(row, "subject"));
            long double mean = 0;
            for (int j = 0; j < 3; j++) mean += post[s][size_t(j)] * u[j];
            EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(mean), 1e-14) << "subject " << s;
        }
    }
}

// A row whose StdErrPred is 0 (a tree's support point or effect known exactly at the
// estimates: the points 80 apart) is written with tValue and Upper .I and Lower .M, as the
// README tells an R user who reads them with na.strings; the other rows have numbers there.
TEST(E2ePredict, RowsKnownExactlyHaveInfiniteTestsAndLimits) {
    const std::string re = work_path("exact_re.csv"), outp = work_path("exact_outp.csv");
    QalRun r = run_qal("proc vantrel data='" E2E_SOURCE_DIR "/examples/orange.csv';\n"
                       "  parms b1=190 b2=700 b3=350 p1=0.3 p2=0.3 s2e=60;\n"
                       "  model circumference ~ normal((b1 + u1) / (1 + exp(-(age - b2) / b3)), s2e);\n"
                       "  random u1 ~ discrete([-40, p1], [40, p2]) subject=tree out='" + re + "' outp='" + outp +
                       "';\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    for (const std::string &file : {re, outp}) {
        int exact = 0;
        for (const CsvRow &row : csv_rows(file)) {
            const bool known = csv_number(row, "StdErrPred") == 0;
            exact += known;
            for (const char *c : {"tValue", "Lower", "Upper"}) {
                const std::string want = !known ? "" : std::string(c) == "Lower" ? ".M" : ".I";
                if (known) EXPECT_EQ(row.at(c), want) << file << " " << c;
                else EXPECT_TRUE(std::isfinite(csv_number(row, c))) << file << " " << c;
            }
        }
        EXPECT_GT(exact, 0) << file;
    }
}

// With NOSORTSUB the pass reads the data set subject by subject instead of the cache: the
// same predictions and standard errors.
TEST(E2ePredict, DataSetReadModeGivesTheCachedPredictions) {
    OneWay d = one_way("nosort.csv");
    std::vector<std::vector<CsvRow>> out[2];
    for (int mode = 0; mode < 2; mode++) {
        const std::string re = work_path("ns_re.csv"), pred = work_path("ns_pred.csv");
        QalRun r = run_qal("proc vantrel data='" + d.csv + "' technique=nrridg qpoints=1" +
                           (mode ? " nosortsub" : "") + ";\n  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n"
                           "  model y ~ normal(m, s2e);\n  random u ~ normal(0, s2u) subject=subject alpha=0.1 df=7 out='" +
                           re + "';\n  predict m out='" + pred + "';\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.log;
        out[mode] = {csv_rows(re), csv_rows(pred)};
    }
    // RANDOM ALPHA= and DF= belong to the random-effect rows alone.
    EXPECT_EQ(csv_number(out[0][0][0], "Alpha"), 0.1);
    EXPECT_EQ(csv_number(out[0][0][0], "DF"), 7.0);
    EXPECT_EQ(csv_number(out[0][1][0], "Alpha"), 0.05);
    EXPECT_EQ(csv_number(out[0][1][0], "DF"), 11.0);
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(out[0][k].size(), out[1][k].size());
        for (size_t i = 0; i < out[0][k].size(); i++)
            for (const char *c : {"subject", "Estimate", "Pred", "StdErrPred", "DF", "Lower", "Upper"})
                if (out[0][k][i].count(c)) {
                    EXPECT_EQ(out[0][k][i].at(c), out[1][k][i].at(c)) << c << " " << i;
                }
    }
}

// An observation excluded from the fit on which the program fails at the estimates: its
// PREDICT row is written with every result missing, never with the previous row's values.
TEST(E2ePredict, FailedRunWritesAMissingRow) {
    OneWay d = one_way("failing.csv", false, {{2, 99, NAN}});
    const std::string pred = work_path("fail_pred.csv");
    QalRun r = run_qal("proc vantrel data='" + d.csv + "' technique=nrridg qpoints=1;\n"
                       "  parms mu=9 s2u=1 s2e=1;\n  zero = 0;\n"
                       "  if x = 99 and mu > 9.5 then do k = 1 to 2 by zero; end;\n"
                       "  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject;\n"
                       "  predict m out='" + pred + "';\nrun;\n");
    // The failure's ERROR lines rank the step as an error; the pass still writes every row.
    EXPECT_EQ(r.status, 2) << r.log;
    EXPECT_NE(r.log.find("failed at observation 63"), std::string::npos) << r.log;
    auto rows = csv_rows(pred);
    ASSERT_EQ(rows.size(), 63u);
    const CsvRow &bad = rows[62];
    EXPECT_EQ(csv_number(bad, "x"), 99.0);
    for (const char *k : {"Pred", "StdErrPred", "tValue", "Probt", "Lower", "Upper"})
        EXPECT_TRUE(std::isnan(csv_number(bad, k))) << k;
    EXPECT_FALSE(std::isnan(csv_number(rows[61], "StdErrPred")));
}

// Rounding inside each observation's own value (here b1 + u1 + 1e6 - 1e6, which rounds the
// asymptote to 1.2e-10; a sum of 100,000 terms of the effect in a DO loop does the same)
// kept every Newton step of the prediction pass's mode search above its bounds, which see
// only the rounding of the sums over observations: where the fit, whose search takes the
// quadratic log-likelihood's one step, was right, PREDICT wrote no file and said only that
// "the empirical Bayes step failed". At its last chance the search now takes a step that
// promises less than the rounding of the objective as standing at the mode, and the
// predictions are those of the program without the constants; a search that still does not
// converge (rounding to 0.016 with 1e14) is named with its EBSTEPS=, its last step and
// EBTOL=, and a larger EBTOL= lets it end.
TEST(E2ePredict, RoundingInsideTheProgramStillGivesPredictions) {
    const std::string plain = read_file("examples/orange.qal");
    auto program = [&](const std::string &options, const std::string &mean, const std::string &out) {
        std::string p = plain;
        p.insert(p.find("proc vantrel ") + 13, options + " ");
        p.replace(p.find("num = b1 + u1;"), 14, "num = " + mean + ";");
        p.insert(p.find("run;"), "  predict num / den out='" + out + "';\n");
        return p;
    };
    const std::string want_csv = work_path("rounding_plain.csv"), got_csv = work_path("rounding_1e6.csv");
    QalRun want = run_qal(program("", "b1 + u1", want_csv), "rounding_plain.qal");
    ASSERT_EQ(want.status, 0) << want.log;
    QalRun got = run_qal(program("", "b1 + u1 + 1e6 - 1e6", got_csv), "rounding_1e6.qal");
    ASSERT_EQ(got.status, 0) << got.log;
    auto a = csv_columns(got_csv), b = csv_columns(want_csv);
    ASSERT_EQ(a["Pred"].size(), 35u);
    for (const char *k : {"Pred", "StdErrPred"})
        for (size_t i = 0; i < b[k].size(); i++) expect_rel(a[k][i], b[k][i], 1e-9, k);

    // 1e10 rounds the effect to 1.9e-6: the search ends within that rounding of the mode.
    const std::string coarse_csv = work_path("rounding_1e10.csv");
    QalRun coarse = run_qal(program("", "b1 + u1 + 1e10 - 1e10", coarse_csv), "rounding_1e10.qal");
    ASSERT_EQ(coarse.status, 0) << coarse.log;
    auto c = csv_columns(coarse_csv);
    ASSERT_EQ(c["Pred"].size(), 35u);
    for (size_t i = 0; i < b["Pred"].size(); i++) expect_rel(c["Pred"][i], b["Pred"][i], 1e-6, "Pred");

    // 1e14 rounds it to 0.016, which no step below EBTOL= can stand for.
    const std::string coarser_csv = work_path("rounding_1e14.csv");
    QalRun coarser = run_qal(program("", "b1 + u1 + 1e14 - 1e14", coarser_csv), "rounding_1e14.qal");
    EXPECT_EQ(coarser.status, 1) << coarser.log;
    EXPECT_NE(coarser.log.find("remaining predictions are not written.\nNOTE: The search for the mode of its random "
                               "effects did not converge: after EBSTEPS=50 Newton steps the largest entry of the "
                               "step was still "),
              std::string::npos)
        << coarser.log;
    EXPECT_NE(coarser.log.find(", above EBTOL=1.11e-12. A larger EBSTEPS= or EBTOL= lets such a search end."),
              std::string::npos)
        << coarser.log;
    QalRun wider = run_qal(program("ebtol=1e-3", "b1 + u1 + 1e14 - 1e14", coarser_csv), "rounding_1e14_ebtol.qal");
    EXPECT_EQ(wider.status, 0) << wider.log;
    EXPECT_EQ(csv_columns(coarser_csv)["Pred"].size(), 35u);
}

// OUTR=: the level's rows copied into OUTR= and sorted by BY and SUBJECT variables.
TEST(E2ePredict, OutrHoldsTheSortedLevelRows) {
    const std::string outr = work_path("outr_out.csv"), re = work_path("outr_re.csv");
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> data;
    // Subjects out of order within each BY group.
    for (int g = 1; g <= 2; g++)
        for (int s : {5, 2, 9, 1, 7, 3})
            for (int j = 0; j < 4; j++) data.push_back({g, s, 10 + s * 0.3 + 0.5 * z(rng)});
    const std::string csv = write_csv("outr.csv", {"g", "subject", "y"}, data);
    QalRun r = run_qal("proc vantrel data='" + csv + "' technique=nrridg qpoints=1 outr='" + outr + "';\n"
                       "  by g;\n  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                       "  random u ~ normal(0, s2u) subject=subject out='" + re + "';\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<std::string> header;
    auto merged = csv_rows(outr, &header);
    auto own = csv_rows(re);
    EXPECT_EQ(header, (std::vector<std::string>{"g", "subject", "Effect", "Estimate", "StdErrPred", "DF", "tValue",
                                                "Probt", "Alpha", "Lower", "Upper"}));
    ASSERT_EQ(merged.size(), 12u);
    ASSERT_EQ(own.size(), 12u);
    // OUT= keeps the order of the pass (subjects as they first appear); OUTR= is sorted.
    EXPECT_EQ(csv_number(own[0], "subject"), 5.0);
    std::vector<double> order;
    for (const CsvRow &row : merged) order.push_back(csv_number(row, "g") * 100 + csv_number(row, "subject"));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const CsvRow &row : merged) {
        bool found = false;
        for (const CsvRow &o : own)
            if (o.at("g") == row.at("g") && o.at("subject") == row.at("subject")) found = o == row;
        EXPECT_TRUE(found) << row.at("g") << " " << row.at("subject");
    }
}

// METHOD=FIRO is exact on a linear model: its predictions are the closed-form ones, in
// both read modes (the one-subject pass re-reads the subject from its saved position).
// HARDY integrates the same likelihood adaptively and predicts through the empirical
// Bayes step.
TEST(E2ePredict, FirstOrderAndHardyMethodsGiveTheClosedFormPredictions) {
    OneWay d = one_way("firo.csv");
    for (const char *method : {"method=firo", "method=hardy"})
    for (const char *opts : {"", " nosortsub"}) {
        SCOPED_TRACE(method);
        const std::string re = work_path("firo_re.csv"), pred = work_path("firo_pred.csv");
        std::remove(re.c_str());
        std::remove(pred.c_str());
        QalRun r = run_qal(std::string("proc vantrel data='") + d.csv + "' " + method + " technique=nrridg" + opts +
                           ";\n  parms mu=9 s2u=1 s2e=1;\n  m = mu + u;\n  model y ~ normal(m, s2e);\n"
                           "  random u ~ normal(0, s2u) subject=subject out='" + re + "';\n"
                           "  predict m out='" + pred + "' der;\nrun;\n");
        ASSERT_EQ(r.status, 0) << r.log;
        auto est = estimates(r.listing);
        auto closed = ref_one_way_ml(d.used);
        ASSERT_EQ(est.size(), 3u) << r.listing;
        expect_rel(est["mu"], closed[0], 1e-5, "mu");
        const long double mu = est["mu"], s2u = est["s2u"], s2e = est["s2e"];
        auto V = inverse_hessian([&](const std::vector<long double> &t) {
            return ref_neg_log_likelihood(kRefNormal, d.used, t.data());
        }, {mu, s2u, s2e});
        auto ref = blups(d, mu, s2u, s2e);
        auto rows = csv_rows(re);
        ASSERT_EQ(rows.size(), 13u) << opts;
        for (const CsvRow &row : rows) {
            int s = static_cast<int>(csv_number(row, "subject"));
            const Ref &x = ref.at(s);
            std::string what = std::string(opts) + " subject " + std::to_string(s);
            EXPECT_NEAR(csv_number(row, "Estimate"), static_cast<double>(x.mode), 1e-7) << what;
            expect_rel(csv_number(row, "StdErrPred"), std::sqrt(x.P + quad(x.d, V)), 1e-5, what);
        }
        rows = csv_rows(pred);
        ASSERT_EQ(rows.size(), 62u) << opts;
        for (size_t i = 0; i < rows.size(); i++) {
            const CsvRow &row = rows[i];
            int s = static_cast<int>(csv_number(row, "subject"));
            const Ref &x = ref.at(s);
            std::vector<long double> g = {1 + x.d[0], x.d[1], x.d[2]};
            std::string what = std::string(opts) + " observation " + std::to_string(i + 1);
            EXPECT_NEAR(csv_number(row, "Pred"), static_cast<double>(mu + x.mode), 1e-7) << what;
            expect_rel(csv_number(row, "StdErrPred"), std::sqrt(x.P + quad(g, V)), 1e-5, what);
        }
    }
}

}  // namespace

// Variables that no statement names are not held while the model is fitted, but every
// output that copies the input's variables still gets them: the PREDICT data set has every
// input column with the file's own values (a quoted text with a comma and a doubled quote,
// special missing values), a variable only the PREDICT expression uses is the file's, the
// BY variable splits the groups and RANDOM OUT= carries it; and the fit, the predictions
// and the effects are those of the same program on a file holding only the named variables.
TEST(E2ePredict, VariablesNoStatementNamesStillReachTheOutputs) {
    std::mt19937_64 rng(1357);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<CsvLine> wide, narrow;
    for (int g = 1; g <= 2; g++)
        for (int s = 1; s <= 8; s++) {
            const double u = 0.8 * z(rng);
            for (int j = 0; j < 4; j++) {
                const int x = j, row = int(wide.size());
                const double y = 2.0 + 0.5 * x + u + 0.3 * z(rng), x2 = 0.25 * row;
                std::string note = row % 3 == 0 ? "\"a, \"\"b\"\"\"" : row % 3 == 1 ? "plain" : "";
                CsvCell w = row % 4 == 3 ? CsvCell(".A") : CsvCell(1.0 / (row + 1));
                wide.push_back({note, g, w, s, x, y, 1e6 * row, x2});
                narrow.push_back({g, s, x, y, x2});
            }
        }
    const std::string wide_csv =
        write_csv("unused_wide.csv", {"note", "g", "w", "subject", "x", "y", "big", "x2"}, wide);
    const std::string narrow_csv = write_csv("unused_narrow.csv", {"g", "subject", "x", "y", "x2"}, narrow);
    auto program = [](const std::string &csv, const std::string &tag) {
        return "proc vantrel data='" + csv + "' qpoints=3;\n  by g;\n  parms b0=1 b1=0 s2u=1 s2e=1;\n"
               "  m = b0 + b1 * x + u;\n  model y ~ normal(m, s2e);\n"
               "  random u ~ normal(0, s2u) subject=subject out='" + work_path("unused_re_" + tag + ".csv") + "';\n"
               "  predict b0 + b1 * x2 + u out='" + work_path("unused_pred_" + tag + ".csv") + "';\nrun;\n";
    };
    QalRun rw = run_qal(program(wide_csv, "wide"), "unused_wide.qal");
    QalRun rn = run_qal(program(narrow_csv, "narrow"), "unused_narrow.qal");
    ASSERT_EQ(rw.status, 0) << rw.log;
    ASSERT_EQ(rn.status, 0) << rn.log;
    EXPECT_EQ(table_lines(rw.listing, "Parameter Estimates"), table_lines(rn.listing, "Parameter Estimates"));

    // The input's columns come first in the PREDICT data set, written as the file has them.
    auto lines = [](const std::string &path) {
        std::vector<std::string> out;
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // ... and the prediction columns after them are those of the narrow file's run.
    const std::vector<std::string> in = lines(wide_csv), pw = lines(work_path("unused_pred_wide.csv")),
                                   in_narrow = lines(narrow_csv), pn = lines(work_path("unused_pred_narrow.csv"));
    ASSERT_EQ(pw.size(), in.size());
    ASSERT_EQ(pn.size(), in.size());
    for (size_t r = 0; r < in.size(); r++) {
        EXPECT_EQ(pw[r].substr(0, in[r].size() + 1), in[r] + ",") << "line " << r + 1;
        if (r > 0) {
            EXPECT_EQ(pw[r].substr(in[r].size()), pn[r].substr(in_narrow[r].size())) << "line " << r + 1;
        }
    }

    const CsvData rew = read_csv(work_path("unused_re_wide.csv")), ren = read_csv(work_path("unused_re_narrow.csv"));
    EXPECT_EQ(rew.names, ren.names);
    EXPECT_EQ(rew.rows, ren.rows);
    ASSERT_EQ(rew.rows.size(), 16u);
    EXPECT_EQ(rew.rows.front()[size_t(rew.col("g"))], "1");
    EXPECT_EQ(rew.rows.back()[size_t(rew.col("g"))], "2");
}
