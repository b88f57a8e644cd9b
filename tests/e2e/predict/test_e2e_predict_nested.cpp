// Predictions of a two-level nested normal model (pupils in classes in schools) through
// qal against the closed forms computed here in long double: the best linear unbiased
// predictions u = G Z'V^-1 (y - X b) of both levels, their prediction-error covariance
// G - G Z'V^-1 Z G plus the delta-method term, the PREDICT rows, and OUTR= sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

typedef long double LD;
typedef std::vector<std::vector<LD>> Matrix;

Matrix inverse(Matrix a) {
    size_t n = a.size();
    Matrix b(n, std::vector<LD>(n, 0));
    for (size_t i = 0; i < n; i++) b[i][i] = 1;
    for (size_t c = 0; c < n; c++) {
        LD p = a[c][c];
        for (size_t j = 0; j < n; j++) a[c][j] /= p, b[c][j] /= p;
        for (size_t r = 0; r < n; r++) {
            if (r == c) continue;
            LD f = a[r][c];
            for (size_t j = 0; j < n; j++) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
        }
    }
    return b;
}

LD log_det(Matrix a) {
    LD s = 0;
    for (size_t c = 0; c < a.size(); c++) {
        s += std::log(a[c][c]);
        for (size_t r = c + 1; r < a.size(); r++) {
            LD f = a[r][c] / a[c][c];
            for (size_t j = c; j < a.size(); j++) a[r][j] -= f * a[c][j];
        }
    }
    return s;
}

struct Pupil {
    int school, cls;
    double y;   // NaN: missing response, excluded from the fit
};

// Six schools of 2 to 4 classes of 2 to 4 pupils; school 3 has a class without a single
// response and school 7 none at all.
std::vector<Pupil> schools_data() {
    std::mt19937_64 rng(97);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<Pupil> d;
    for (int s = 1; s <= 6; s++) {
        double us = 1.5 * z(rng);
        int nc = 2 + int(rng() % 3);
        for (int c = 1; c <= nc; c++) {
            double uc = 1.1 * z(rng);
            int np = 2 + int(rng() % 3);
            for (int p = 0; p < np; p++) d.push_back({s, c, std::round((40 + us + uc + z(rng)) * 1e4) / 1e4});
        }
        if (s == 3) d.push_back({3, nc + 1, NAN}), d.push_back({3, nc + 1, NAN});
    }
    d.push_back({7, 1, NAN});
    d.push_back({7, 2, NAN});
    return d;
}

// Closed forms at t = (b0, s2s, s2c, s2e), or (b0, s2s, s2e) with s2c = 0. Per school with responses: its classes with
// responses (in order of appearance) and, over (school effect, class effects), the BLUPs
// and their prediction-error covariance.
struct School {
    std::vector<int> classes;
    std::vector<LD> u;
    Matrix C;
};

struct Closed {
    LD nll = 0;
    std::map<int, School> schools;
};

Closed closed_form(const std::vector<Pupil> &d, const std::vector<LD> &t) {
    // Three values: the model without class variance, (b0, s2s, s2e).
    const LD b0 = t[0], s2s = t[1], s2c = t.size() == 4 ? t[2] : 0, s2e = t.back();
    Closed out;
    for (int s = 1; s <= 7; s++) {
        std::vector<const Pupil *> obs;
        School sc;
        for (const Pupil &p : d)
            if (p.school == s && !std::isnan(p.y)) {
                obs.push_back(&p);
                if (std::find(sc.classes.begin(), sc.classes.end(), p.cls) == sc.classes.end()) sc.classes.push_back(p.cls);
            }
        if (obs.empty()) continue;
        size_t n = obs.size(), k = sc.classes.size() + 1;
        // Z: column 0 the school, column 1 + j class j.
        Matrix Z(n, std::vector<LD>(k, 0)), V(n, std::vector<LD>(n, 0));
        for (size_t i = 0; i < n; i++) {
            Z[i][0] = 1;
            Z[i][1 + size_t(std::find(sc.classes.begin(), sc.classes.end(), obs[i]->cls) - sc.classes.begin())] = 1;
        }
        std::vector<LD> g(k, s2c);
        g[0] = s2s;
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < n; j++) {
                LD v = i == j ? s2e : 0;
                for (size_t c = 0; c < k; c++) v += Z[i][c] * g[c] * Z[j][c];
                V[i][j] = v;
            }
        Matrix Vi = inverse(V);
        std::vector<LD> r(n), w(n, 0);
        for (size_t i = 0; i < n; i++) r[i] = obs[i]->y - b0;
        LD quad = 0;
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < n; j++) w[i] += Vi[i][j] * r[j];
            quad += r[i] * w[i];
        }
        out.nll += 0.5L * (LD(n) * 1.8378770664093454835606594728112353L + log_det(V) + quad);
        sc.u.assign(k, 0);
        sc.C.assign(k, std::vector<LD>(k, 0));
        for (size_t c = 0; c < k; c++)
            for (size_t i = 0; i < n; i++) sc.u[c] += g[c] * Z[i][c] * w[i];
        for (size_t a = 0; a < k; a++)
            for (size_t b = 0; b < k; b++) {
                LD zvz = 0;
                for (size_t i = 0; i < n; i++)
                    for (size_t j = 0; j < n; j++) zvz += Z[i][a] * Vi[i][j] * Z[j][b];
                sc.C[a][b] = (a == b ? g[a] : 0) - g[a] * zvz * g[b];
            }
        out.schools[s] = sc;
    }
    return out;
}

// Inverse Hessian of the closed-form negative log-likelihood at t by central differences.
Matrix cov_estimates(const std::vector<Pupil> &d, const std::vector<LD> &t) {
    const size_t n = t.size();
    std::vector<LD> h(n);
    for (size_t i = 0; i < n; i++) h[i] = 1e-4L * std::max(std::fabs(t[i]), 1.0L);
    Matrix H(n, std::vector<LD>(n));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) {
            LD s = 0;
            for (int a : {1, -1})
                for (int b : {1, -1}) {
                    auto u = t;
                    u[i] += a * h[i];
                    u[j] += b * h[j];
                    s += a * b * closed_form(d, u).nll;
                }
            H[i][j] = s / (4 * h[i] * h[j]);
        }
    return inverse(H);
}

// Derivative by each parameter of the BLUP (school s, effect c) by central differences.
std::vector<LD> blup_gradient(const std::vector<Pupil> &d, const std::vector<LD> &t, int s, size_t c) {
    std::vector<LD> g(t.size());
    for (size_t i = 0; i < t.size(); i++) {
        LD h = 1e-6L * std::max(std::fabs(t[i]), 1.0L);
        auto a = t, b = t;
        a[i] += h;
        b[i] -= h;
        g[i] = (closed_form(d, a).schools[s].u[c] - closed_form(d, b).schools[s].u[c]) / (2 * h);
    }
    return g;
}

// The covariance matrix of the n estimates as the listing shows it (COV option).
Matrix printed_covariance(const std::string &listing, size_t n) {
    Matrix V;
    for (const auto &f : table_lines(listing, "Covariance Matrix of the Parameter Estimates")) {
        if (V.size() == n || f.size() != n + 2) break;
        V.push_back({});
        for (size_t k = 2; k < n + 2; k++) V.back().push_back(std::strtold(f[k].c_str(), nullptr));
    }
    return V;
}

LD quad(const std::vector<LD> &g, const Matrix &V) {
    LD s = 0;
    for (size_t i = 0; i < g.size(); i++)
        for (size_t j = 0; j < g.size(); j++) s += g[i] * V[i][j] * g[j];
    return s;
}

// One fit with the given search options. tol_mode: the modes' accuracy (the block
// iteration stops at its mode tolerance); tol: the standard errors' relative accuracy
// against the printed covariance (the block iteration's joint covariance is the inverse of
// a differenced Hessian).
void check_nested(const std::string &search, double tol_mode, double tol) {
    const std::vector<Pupil> d = schools_data();
    std::vector<CsvLine> rows;
    for (const Pupil &p : d) rows.push_back({p.school, p.cls, p.y});
    const std::string csv = write_csv("schools.csv", {"school", "class", "y"}, rows);
    const std::string res = work_path("n_school.csv"), rec = work_path("n_class.csv"), pred = work_path("n_pred.csv"),
                      outr = work_path("n_outr.csv");
    for (const std::string &f : {res, rec, pred, outr}) std::remove(f.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1 gconv=1e-12 cov " + search + " outr='" + outr + "';\n"
                       "  parms b0=38 s2s=2 s2c=1 s2e=1;\n  m = b0 + us + uc;\n  model y ~ normal(m, s2e);\n"
                       "  random us ~ normal(0, s2s) subject=school out='" + res + "';\n"
                       "  random uc ~ normal(0, s2c) subject=class(school) out='" + rec + "';\n"
                       "  predict m out='" + pred + "' der;\nrun;\n",
                       "nested_" + (search.empty() ? std::string("joint") : search) + ".qal");
    ASSERT_EQ(r.status, 0) << search << r.log;
    auto est = estimates(r.listing);
    ASSERT_EQ(est.size(), 4u) << r.listing;
    const std::vector<LD> t = {est["b0"], est["s2s"], est["s2c"], est["s2e"]};
    Closed cf = closed_form(d, t);
    // The delta-method term with the covariance of the estimates the fit printed (its
    // Hessian is differenced) and with the closed form's inverse Hessian: the standard
    // errors agree with the first to the digits printed, with the second as far as the
    // fit's Hessian does.
    const Matrix Vc = cov_estimates(d, t);
    const Matrix Vp = printed_covariance(r.listing, 4);
    ASSERT_EQ(Vp.size(), 4u) << r.listing;
    auto expect_se = [&](double got, LD pev, const std::vector<LD> &g, const std::string &what) {
        expect_rel(got, std::sqrt(pev + quad(g, Vp)), tol, search + " " + what + " (printed covariance)");
        expect_rel(got, std::sqrt(pev + quad(g, Vc)), 2e-3, search + " " + what + " (closed-form covariance)");
    };

    // Schools: 1..6 with responses, 7 without (its prior: 0 and sqrt(s2s)).
    std::vector<std::string> header;
    auto sch = csv_rows(res, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"school", "Effect", "Estimate", "StdErrPred", "DF", "tValue", "Probt",
                                                "Alpha", "Lower", "Upper"}));
    ASSERT_EQ(sch.size(), 7u);
    for (const CsvRow &row : sch) {
        int s = int(csv_number(row, "school"));
        EXPECT_EQ(row.at("Effect"), "us");
        std::string what = "school " + std::to_string(s);
        if (s == 7) {
            EXPECT_NEAR(csv_number(row, "Estimate"), 0.0, 1e-12) << what;
            expect_rel(csv_number(row, "StdErrPred"), std::sqrt(t[1]), 1e-7, what);
            continue;
        }
        const School &sc = cf.schools.at(s);
        EXPECT_NEAR(csv_number(row, "Estimate"), double(sc.u[0]), tol_mode) << what;
        expect_se(csv_number(row, "StdErrPred"), sc.C[0][0], blup_gradient(d, t, s, 0), what);
    }
    // Level sort: by school.
    for (size_t i = 1; i < sch.size(); i++) EXPECT_LT(csv_number(sch[i - 1], "school"), csv_number(sch[i], "school"));

    auto cls = csv_rows(rec, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"school", "class", "Effect", "Estimate", "StdErrPred", "DF", "tValue",
                                                "Probt", "Alpha", "Lower", "Upper"}));
    size_t n_classes = 0;
    for (const Pupil &p : d)
        if (&p == &d[0] || p.school != (&p)[-1].school || p.cls != (&p)[-1].cls) n_classes++;
    ASSERT_EQ(cls.size(), n_classes);
    for (size_t i = 0; i < cls.size(); i++) {
        const CsvRow &row = cls[i];
        int s = int(csv_number(row, "school")), c = int(csv_number(row, "class"));
        std::string what = "school " + std::to_string(s) + " class " + std::to_string(c);
        EXPECT_EQ(row.at("Effect"), "uc");
        if (i > 0) {
            double a = csv_number(cls[i - 1], "school") * 100 + csv_number(cls[i - 1], "class");
            EXPECT_LT(a, s * 100 + c) << what;
        }
        const School *sc = cf.schools.count(s) ? &cf.schools.at(s) : nullptr;
        auto at = sc ? std::find(sc->classes.begin(), sc->classes.end(), c) : std::vector<int>::const_iterator();
        if (!sc || at == sc->classes.end()) {
            EXPECT_NEAR(csv_number(row, "Estimate"), 0.0, 1e-12) << what;
            expect_rel(csv_number(row, "StdErrPred"), std::sqrt(t[2]), 1e-7, what);
            continue;
        }
        size_t k = 1 + size_t(at - sc->classes.begin());
        EXPECT_NEAR(csv_number(row, "Estimate"), double(sc->u[k]), tol_mode) << what;
        expect_se(csv_number(row, "StdErrPred"), sc->C[k][k], blup_gradient(d, t, s, k), what);
    }

    // PREDICT m = b0 + us + uc: one row per input observation with every input variable;
    // its gradient e_b0 + d(us + uc)/dt and the prediction-error variance of us + uc (the
    // prior's for effects outside every joint problem).
    auto pr = csv_rows(pred, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"school", "class", "y", "Pred", "StdErrPred", "DF", "tValue", "Probt",
                                                "Alpha", "Lower", "Upper", "Der_b0", "Der_s2s", "Der_s2c", "Der_s2e",
                                                "Der_us", "Der_uc"}));
    ASSERT_EQ(pr.size(), d.size());
    for (size_t i = 0; i < pr.size(); i++) {
        const Pupil &p = d[i];
        std::string what = "observation " + std::to_string(i + 1);
        EXPECT_EQ(csv_number(pr[i], "school"), p.school) << what;
        EXPECT_EQ(csv_number(pr[i], "class"), p.cls) << what;
        EXPECT_EQ(csv_number(pr[i], "Der_us"), 1.0);
        EXPECT_EQ(csv_number(pr[i], "Der_uc"), 1.0);
        EXPECT_EQ(csv_number(pr[i], "Der_b0"), 1.0);
        LD want = t[0], var = t[1] + t[2];
        std::vector<LD> g = {1, 0, 0, 0};
        if (cf.schools.count(p.school)) {
            const School &sc = cf.schools.at(p.school);
            auto gs = blup_gradient(d, t, p.school, 0);
            for (size_t j = 0; j < 4; j++) g[j] += gs[j];
            want += sc.u[0];
            var = sc.C[0][0] + t[2];
            auto at = std::find(sc.classes.begin(), sc.classes.end(), p.cls);
            if (at != sc.classes.end()) {
                size_t k = 1 + size_t(at - sc.classes.begin());
                auto gc = blup_gradient(d, t, p.school, k);
                for (size_t j = 0; j < 4; j++) g[j] += gc[j];
                want += sc.u[k];
                var = sc.C[0][0] + sc.C[k][k] + 2 * sc.C[0][k];
            }
        }
        EXPECT_NEAR(csv_number(pr[i], "Pred"), double(want), tol_mode) << what;
        expect_se(csv_number(pr[i], "StdErrPred"), var, g, what);
    }

    // OUTR=: the rows of both levels, sorted by school and class, school rows (class
    // missing) first within their school; each row as in its level's own data set.
    auto merged = csv_rows(outr, &header);
    EXPECT_EQ(header, (std::vector<std::string>{"school", "class", "Effect", "Estimate", "StdErrPred", "DF", "tValue",
                                                "Probt", "Alpha", "Lower", "Upper"}));
    ASSERT_EQ(merged.size(), sch.size() + cls.size());
    for (size_t i = 1; i < merged.size(); i++) {
        auto key = [](const CsvRow &row) {
            double c = csv_number(row, "class");
            return csv_number(row, "school") * 1000 + (std::isnan(c) ? -1 : c);
        };
        EXPECT_LT(key(merged[i - 1]), key(merged[i])) << i;
    }
    for (const CsvRow &row : merged) {
        const auto &own = csv_missing(row.at("class")) ? sch : cls;
        bool found = false;
        for (const CsvRow &o : own)
            if (o.at("school") == row.at("school") && (!o.count("class") || o.at("class") == row.at("class")))
                found = o.at("Estimate") == row.at("Estimate") && o.at("StdErrPred") == row.at("StdErrPred");
        EXPECT_TRUE(found) << row.at("school") << " " << row.at("class");
    }
}

// Both nested searches: the joint one and the block iteration over the levels.
TEST(E2ePredictNested, BothLevelsAndPredictMatchTheClosedForm) {
    check_nested("", 1e-7, 1e-5);
    check_nested("ebiter", 1e-4, 1e-4);
}

// A class level with G = 0: the joint search with a singular G. The schools' predictions
// are those of the model without classes, with their prediction-error variance and the
// delta-method term over (b0, s2s, s2e); the classes' effects are 0 with no error.
TEST(E2ePredictNested, SingularGGivesTheModelWithoutTheLevel) {
    const std::vector<Pupil> d = schools_data();
    std::vector<CsvLine> rows;
    for (const Pupil &p : d) rows.push_back({p.school, p.cls, p.y});
    const std::string csv = write_csv("schools0.csv", {"school", "class", "y"}, rows);
    const std::string res = work_path("z_school.csv"), rec = work_path("z_class.csv"), pred = work_path("z_pred.csv");
    for (const std::string &f : {res, rec, pred}) std::remove(f.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1 gconv=1e-12 cov;\n"
                       "  parms b0=38 s2s=2 s2e=1;\n  m = b0 + us + uc;\n  model y ~ normal(m, s2e);\n"
                       "  random us ~ normal(0, s2s) subject=school out='" + res + "';\n"
                       "  random uc ~ normal(0, 0) subject=class(school) out='" + rec + "';\n"
                       "  predict m out='" + pred + "';\nrun;\n",
                       "nested_singular.qal");
    ASSERT_EQ(r.status, 0) << r.log;
    auto est = estimates(r.listing);
    ASSERT_EQ(est.size(), 3u) << r.listing;
    const std::vector<LD> t = {est["b0"], est["s2s"], est["s2e"]};
    Closed cf = closed_form(d, t);
    const Matrix Vp = printed_covariance(r.listing, 3);
    ASSERT_EQ(Vp.size(), 3u) << r.listing;
    auto sch = csv_rows(res);
    ASSERT_EQ(sch.size(), 7u);
    for (const CsvRow &row : sch) {
        int s = int(csv_number(row, "school"));
        if (s == 7) continue;
        const School &sc = cf.schools.at(s);
        EXPECT_NEAR(csv_number(row, "Estimate"), double(sc.u[0]), 1e-6) << s;
        expect_rel(csv_number(row, "StdErrPred"), std::sqrt(sc.C[0][0] + quad(blup_gradient(d, t, s, 0), Vp)), 1e-5,
                   "school " + std::to_string(s));
    }
    for (const CsvRow &row : csv_rows(rec)) {
        EXPECT_EQ(csv_number(row, "Estimate"), 0.0);
        EXPECT_EQ(csv_number(row, "StdErrPred"), 0.0);
    }
    auto pr = csv_rows(pred);
    ASSERT_EQ(pr.size(), d.size());
    for (size_t i = 0; i < pr.size(); i++) {
        if (d[i].school == 7) continue;
        const School &sc = cf.schools.at(d[i].school);
        std::vector<LD> g = blup_gradient(d, t, d[i].school, 0);
        g[0] += 1;
        EXPECT_NEAR(csv_number(pr[i], "Pred"), double(t[0] + sc.u[0]), 1e-6) << i;
        expect_rel(csv_number(pr[i], "StdErrPred"), std::sqrt(sc.C[0][0] + quad(g, Vp)), 1e-5,
                   "observation " + std::to_string(i + 1));
    }
}

// The program fails at the estimates on the observations of school 7, which take no part
// in the fit: their rows are written with missing results, the failure is reported, and
// the other rows stand.
TEST(E2ePredictNested, FailedRunWritesMissingRows) {
    const std::vector<Pupil> d = schools_data();
    std::vector<CsvLine> rows;
    for (const Pupil &p : d) rows.push_back({p.school, p.cls, p.y});
    const std::string csv = write_csv("schools_fail.csv", {"school", "class", "y"}, rows);
    const std::string res = work_path("f_school.csv"), rec = work_path("f_class.csv"), pred = work_path("f_pred.csv");
    for (const std::string &f : {res, rec, pred}) std::remove(f.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1;\n"
                       "  parms b0=38 s2s=2 s2c=1 s2e=1;\n  zero = 0;\n"
                       "  if school = 7 and b0 > 39 then do k = 1 to 2 by zero; end;\n"
                       "  m = b0 + us + uc;\n  model y ~ normal(m, s2e);\n"
                       "  random us ~ normal(0, s2s) subject=school out='" + res + "';\n"
                       "  random uc ~ normal(0, s2c) subject=class(school) out='" + rec + "';\n"
                       "  predict m out='" + pred + "';\nrun;\n",
                       "nested_failing.qal");
    // The failures' ERROR lines rank the step as an error; the passes still write their rows.
    EXPECT_EQ(r.status, 2) << r.log;
    const std::string first7 = "failed at observation " + std::to_string(d.size() - 1);
    EXPECT_NE(r.log.find(first7), std::string::npos) << r.log;
    for (const std::string &f : {res, rec}) {
        auto out = csv_rows(f);
        ASSERT_FALSE(out.empty()) << f;
        for (const CsvRow &row : out) {
            bool bad = row.at("school") == "7";
            EXPECT_EQ(std::isnan(csv_number(row, "Estimate")), bad) << f << " " << row.at("school");
            EXPECT_EQ(std::isnan(csv_number(row, "StdErrPred")), bad) << f << " " << row.at("school");
        }
    }
    auto pr = csv_rows(pred);
    ASSERT_EQ(pr.size(), d.size());
    for (size_t i = 0; i < pr.size(); i++) {
        bool bad = d[i].school == 7;
        EXPECT_EQ(std::isnan(csv_number(pr[i], "Pred")), bad) << i;
        EXPECT_EQ(std::isnan(csv_number(pr[i], "StdErrPred")), bad) << i;
    }
}

// Character SUBJECT variables of different widths: each level's data set and OUTR= keep
// both values whole, and OUTR= is sorted by them, the school rows first.
TEST(E2ePredictNested, CharacterSubjectsKeepTheirWidths) {
    const std::vector<Pupil> d = schools_data();
    std::vector<CsvLine> rows;
    auto cls_name = [](int c) { return "classroom-" + std::to_string(c) + "-x"; };
    for (const Pupil &p : d) rows.push_back({"S" + std::to_string(p.school), cls_name(p.cls), p.y});
    const std::string csv = write_csv("schools_chr.csv", {"school", "class", "y"}, rows);
    const std::string rec = work_path("c_class.csv"), outr = work_path("c_outr.csv");
    for (const std::string &f : {rec, outr}) std::remove(f.c_str());
    QalRun r = run_qal("proc vantrel data='" + csv + "' qpoints=1 outr='" + outr + "';\n"
                       "  parms b0=38 s2s=2 s2c=1 s2e=1;\n  m = b0 + us + uc;\n  model y ~ normal(m, s2e);\n"
                       "  random us ~ normal(0, s2s) subject=school;\n"
                       "  random uc ~ normal(0, s2c) subject=class(school) out='" + rec + "';\nrun;\n",
                       "nested_character.qal");
    ASSERT_LE(r.status, 1) << r.log;   // QPOINTS=1 may leave the optimum not sharp: a warning
    std::vector<std::pair<std::string, std::string>> want;
    for (const Pupil &p : d) {
        std::pair<std::string, std::string> k{"S" + std::to_string(p.school), cls_name(p.cls)};
        if (std::find(want.begin(), want.end(), k) == want.end()) want.push_back(k);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const CsvRow &row : csv_rows(rec)) got.push_back({row.at("school"), row.at("class")});
    EXPECT_EQ(got, want);
    std::vector<std::pair<std::string, std::string>> merged;
    for (const CsvRow &row : csv_rows(outr)) merged.push_back({row.at("school"), row.at("class")});
    for (int s = 1; s <= 7; s++) want.push_back({"S" + std::to_string(s), ""});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(merged, want);
}

}  // namespace
