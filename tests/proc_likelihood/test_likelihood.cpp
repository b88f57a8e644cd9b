// The marginal likelihood against independent references: published Gauss-Hermite
// rules, the closed-form likelihood of a linear random-intercept model, and long-double
// integrations of logistic and Poisson random-effect models; subjects and the first pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "host/core/host_core.h"
#include "host/data/host_data.h"
#include "host/msg/host_msg.h"
#include "module/module.h"
#include "tests/proc_likelihood/lk_normal_model.h"
#include "tests/support/lk_fixture.h"

namespace {

typedef long double LD;

// ---- models ---------------------------------------------------------------------

LD logistic_ll(LD y, LD eta) { return y * eta - (eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta))); }
void logistic_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double eta = th[0] + th[1] * row[1] + u[0];
    double p = 1.0 / (1.0 + std::exp(-eta));
    *ll = double(logistic_ll(row[0], eta));
    d1[0] = row[0] - p;
    d2[0] = -p * (1 - p);
}
void poisson_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double eta = th[0] + th[1] * row[1] + u[0], mu = std::exp(eta);
    *ll = row[0] * eta - mu - std::lgamma(row[0] + 1.0);
    d1[0] = row[0] - mu;
    d2[0] = -mu;
}
void slope_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double x = row[1], eta = th[0] + th[1] * x + u[0] + u[1] * x;
    double p = 1.0 / (1.0 + std::exp(-eta)), w = p * (1 - p);
    *ll = double(logistic_ll(row[0], eta));
    d1[0] = row[0] - p;
    d1[1] = (row[0] - p) * x;
    d2[0] = -w;
    d2[1] = -w * x;
    d2[2] = -w * x * x;
}
void slope_exprs(const double *th, const double *, double *out) {
    out[0] = out[1] = 0.0;
    out[2] = th[2];
    out[3] = th[3];
    out[4] = th[4];
}

// ---- data -------------------------------------------------------------------------

struct Lcg {
    uint64_t s;
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Subjects 1..m with 2..7 observations each, x in (-1, 1); y by kind: 0 normal, 1 binary, 2 counts.
std::vector<LkRow> make_data(int m, int kind, uint64_t seed) {
    Lcg g{seed};
    std::vector<LkRow> rows;
    for (int s = 1; s <= m; s++) {
        int n = 2 + int(g.next() * 6);
        double u = (g.next() - 0.5) * 2.0;
        for (int j = 0; j < n; j++) {
            double x = g.next() * 2 - 1, y;
            if (kind == 0)
                y = 1.0 + u + 0.7 * (g.next() - 0.5) * 3;
            else if (kind == 1)
                y = g.next() < 1 / (1 + std::exp(-(0.3 + x + u))) ? 1 : 0;
            else
                y = std::floor(std::exp(0.5 + 0.4 * x + u) * 2 * g.next());
            rows.push_back({y, x, double(s), ""});
        }
    }
    return rows;
}

// ---- references -------------------------------------------------------------------

// Minus the log-likelihood of y_i ~ N(b0, s2 I + g J), summed over subjects.
LD normal_closed_form(const std::vector<LkRow> &rows, LD b0, LD s2, LD g) {
    LD total = 0;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        LD n = LD(b - a), sr = 0, srr = 0;
        for (size_t k = a; k < b; k++) {
            LD r = rows[k].y - b0;
            sr += r;
            srr += r * r;
        }
        LD logdet = (n - 1) * std::log(s2) + std::log(s2 + n * g);
        LD quad = (srr - g / (s2 + n * g) * sr * sr) / s2;
        total += 0.5L * (n * std::log(2 * M_PIl) + logdet + quad);
        a = b;
    }
    return total;
}

// Adaptive Simpson in long double.
LD simpson(const std::function<LD(LD)> &f, LD a, LD b, LD fa, LD fm, LD fb, LD whole, LD tol, int depth) {
    LD m = (a + b) / 2, lm = (a + m) / 2, rm = (m + b) / 2;
    LD flm = f(lm), frm = f(rm);
    LD left = (m - a) / 6 * (fa + 4 * flm + fm), right = (b - m) / 6 * (fm + 4 * frm + fb);
    if (depth <= 0 || std::fabs(left + right - whole) <= 15 * tol) return left + right + (left + right - whole) / 15;
    return simpson(f, a, m, fa, flm, fm, left, tol / 2, depth - 1) + simpson(f, m, b, fm, frm, fb, right, tol / 2, depth - 1);
}
LD integrate(const std::function<LD(LD)> &f, LD a, LD b, int panels, LD tol) {
    LD sum = 0, h = (b - a) / panels;
    for (int i = 0; i < panels; i++) {
        LD x0 = a + i * h, x1 = x0 + h, fa = f(x0), fb = f(x1), fm = f((x0 + x1) / 2);
        sum += simpson(f, x0, x1, fa, fm, fb, h / 6 * (fa + 4 * fm + fb), tol, 30);
    }
    return sum;
}

typedef LD (*ObsLl)(const LkRow &, const double *th, LD u0, LD u1);
LD logistic_obs(const LkRow &r, const double *th, LD u, LD) { return logistic_ll(r.y, th[0] + th[1] * r.x + u); }
LD poisson_obs(const LkRow &r, const double *th, LD u, LD) {
    LD eta = th[0] + th[1] * r.x + u;
    return r.y * eta - std::exp(eta) - std::lgamma((LD)r.y + 1);
}
LD slope_obs(const LkRow &r, const double *th, LD u0, LD u1) { return logistic_ll(r.y, th[0] + th[1] * r.x + u0 + u1 * r.x); }

// Minus the log marginal likelihood with u ~ N(0, g), one adaptive integral per subject.
LD one_dim_reference(const std::vector<LkRow> &rows, const double *th, ObsLl ll, LD g) {
    LD total = 0, sd = std::sqrt(g);
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        auto h = [&](LD u) {
            LD s = -0.5L * u * u / g - 0.5L * std::log(2 * M_PIl * g);
            for (size_t k = a; k < b; k++) s += ll(rows[k], th, u, 0);
            return s;
        };
        LD hmax = -1e300L;
        for (int i = -400; i <= 400; i++) hmax = std::max(hmax, h(i * 0.03L * sd));
        auto f = [&](LD u) { return std::exp(h(u) - hmax); };
        LD I = integrate(f, -14 * sd, 14 * sd, 56, 1e-15L);
        total -= std::log(I) + hmax;
        a = b;
    }
    return total;
}

// The same for two effects with G = [[g11, g21], [g21, g22]], by the trapezoid rule on
// the standardised plane (spectrally accurate for these smooth, fast-decaying integrands).
LD two_dim_reference(const std::vector<LkRow> &rows, const double *th, ObsLl ll) {
    LD l11 = std::sqrt((LD)th[2]), l21 = th[3] / l11, l22 = std::sqrt(th[4] - l21 * l21);
    LD total = 0, h = 0.08L;
    int K = 150;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        std::vector<LD> vals;
        LD hmax = -1e300L;
        for (int i = -K; i <= K; i++)
            for (int j = -K; j <= K; j++) {
                LD w0 = i * h, w1 = j * h, u0 = l11 * w0, u1 = l21 * w0 + l22 * w1;
                LD s = -0.5L * (w0 * w0 + w1 * w1) - std::log(2 * M_PIl);
                for (size_t k = a; k < b; k++) s += ll(rows[k], th, u0, u1);
                vals.push_back(s);
                hmax = std::max(hmax, s);
            }
        LD I = 0;
        for (LD v : vals) I += std::exp(v - hmax);
        I *= h * h;
        total -= std::log(I) + hmax;
        a = b;
    }
    return total;
}

// ---- Gauss-Hermite rule -------------------------------------------------------------

class GaussHermite : public ::testing::Test {
protected:
    ProcContext ctx{};
    void SetUp() override {
        host_core_init();
        host_msg_register_services();
        mod_root = host_root();
        mod_session = host_session();
    }
};

struct GhCase {
    int Q;
    std::vector<double> x, w;   // positive abscissas ascending and their weights
};

TEST_F(GaussHermite, NodesAndWeightsAgreeWithPublishedTables) {
    // Abramowitz and Stegun, table 25.10.
    const GhCase cases[] = {
        {2, {0.707106781186548}, {0.886226925452758}},
        {3, {0.0, 1.224744871391589}, {1.181635900603677, 0.295408975150919}},
        {4, {0.524647623275290, 1.650680123885785}, {0.804914090005513, 0.081312835447245}},
        {5, {0.0, 0.958572464613819, 2.020182870456086}, {0.945308720482942, 0.393619323152241, 0.019953242059046}},
        {10,
         {0.342901327223705, 1.036610829789514, 1.756683649299882, 2.532731674232790, 3.436159118837738},
         {0.610862633735326, 0.240138611082315, 0.033874394455481, 0.001343645746781, 0.000007640432856}},
    };
    for (const GhCase &c : cases) {
        ctx.qpoints = c.Q;
        vt_gauss_hermite_rule(&ctx);
        int half = c.Q / 2, m = int(c.x.size());
        for (int k = 0; k < m; k++) {
            int i = c.Q - m + k;   // positive side
            SCOPED_TRACE(testing::Message() << "Q=" << c.Q << " k=" << k);
            EXPECT_NEAR(ctx.gh_abscissas[i], c.x[size_t(k)], 1e-14);
            EXPECT_NEAR(ctx.gh_abscissas[c.Q - 1 - i], -c.x[size_t(k)], 1e-14);
            EXPECT_NEAR(std::exp(ctx.gh_log_weights[i]), c.w[size_t(k)], 2e-15);
            EXPECT_NEAR(std::exp(ctx.gh_log_weights[c.Q - 1 - i]), c.w[size_t(k)], 2e-15);
        }
        (void)half;
    }
}

TEST_F(GaussHermite, RulesIntegrateEvenMomentsExactly) {
    // The Q-point rule is exact for x^(2k), 2k <= 2Q-1: sqrt(pi) (2k-1)!! / 2^k.
    for (int Q : {1, 2, 7, 20, 40}) {
        ctx.qpoints = Q;
        vt_gauss_hermite_rule(&ctx);
        for (int k = 0; 2 * k <= 2 * Q - 1 && k <= 8; k++) {
            LD s = 0, ref = std::sqrt(M_PIl);
            for (int j = 1; j <= k; j++) ref *= (2 * j - 1) / 2.0L;
            for (int i = 0; i < Q; i++) s += std::exp((LD)ctx.gh_log_weights[i]) * std::pow((LD)ctx.gh_abscissas[i], 2 * k);
            EXPECT_NEAR(double(s / ref), 1.0, 1e-13) << "Q=" << Q << " k=" << k;
        }
        for (int i = 1; i < Q; i++) EXPECT_LT(ctx.gh_abscissas[i - 1], ctx.gh_abscissas[i]);
    }
    ctx.qpoints = 1;
    vt_gauss_hermite_rule(&ctx);
    EXPECT_EQ(ctx.gh_abscissas[0], 0.0);
    // The one-point rule: log sqrt(pi), the integral of exp(-x^2).
    EXPECT_EQ(ctx.gh_log_weights[0], 0.5723649429247001);
}

TEST_F(GaussHermite, ImportanceDrawsAreKeptAndExtended) {
    RandomLevel a{}, b{};
    RandomLevel *lv[2] = {&a, &b};
    a.n_effects = 1;
    b.n_effects = 2;
    ctx.levels = lv;
    ctx.n_random = 2;
    ctx.method = kVtMethodIsamp;
    ctx.seed = 4711;
    ctx.qpoints = 10;
    vt_gauss_hermite_rule(&ctx);
    std::vector<double> first(b.is_draws, b.is_draws + 20);
    ctx.prev_qpoints = 10;
    ctx.qpoints = 12;
    vt_gauss_hermite_rule(&ctx);
    for (int i = 0; i < 20; i++) EXPECT_EQ(b.is_draws[i], first[size_t(i)]);
    EXPECT_EQ(a.grid_size, 12 * 12);
    EXPECT_EQ(b.grid_size, 12);
    int seed = ctx.seed;
    ctx.prev_qpoints = 12;
    ctx.qpoints = 10;
    vt_gauss_hermite_rule(&ctx);
    EXPECT_EQ(ctx.seed, seed);
    // Grid sizes of two Gauss-Hermite levels with 1 and 2 effects at Q = 3.
    ctx.method = kVtMethodGauss;
    ctx.qpoints = 3;
    vt_gauss_hermite_rule(&ctx);
    EXPECT_EQ(b.n_points, 9);
    EXPECT_EQ(b.grid_size, 9);
    EXPECT_EQ(a.n_points, 3);
    EXPECT_EQ(a.grid_size, 27);
}

// ---- the objective against references ---------------------------------------------------

TEST(QuadratureObjective, LinearRandomInterceptEqualsClosedFormAtAnyPointCount) {
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = make_data(9, 0, 11);
    const double thetas[][3] = {{1.0, 0.8, 0.5}, {0.2, 2.0, 3.0}, {1.5, 0.05, 10.0}};
    for (const auto &th : thetas) {
        LkHarness h;
        h.init(m, rows, {th[0], th[1], th[2]});
        LD ref = normal_closed_form(rows, th[0], th[1], th[2]);
        for (int Q : {1, 2, 3, 5, 11}) {
            double v = h.evaluate(Q);
            EXPECT_NEAR(v, double(ref), 1e-11 * std::fabs(double(ref))) << "Q=" << Q << " g=" << th[2];
        }
    }
}

struct OneDimCase {
    const char *name;
    void (*eval)(const double *, const double *, const double *, int, double *, double *, double *);
    ObsLl ll;
    int kind;
    double th[3];
};

TEST(QuadratureObjective, LogisticAndPoissonInterceptsMatchLongDoubleIntegration) {
    const OneDimCase cases[] = {
        {"logistic", logistic_eval, logistic_obs, 1, {0.3, 1.0, 1.2}},
        {"logistic, large variance", logistic_eval, logistic_obs, 1, {-0.5, 2.0, 6.0}},
        {"poisson", poisson_eval, poisson_obs, 2, {0.5, 0.4, 0.6}},
        {"poisson, small variance", poisson_eval, poisson_obs, 2, {0.2, -0.3, 0.05}},
    };
    for (const OneDimCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LkRow> rows = make_data(10, c.kind, 29);
        LkModel m{3, 1, false, c.eval, intercept_exprs};
        LkHarness h;
        h.init(m, rows, {c.th[0], c.th[1], c.th[2]});
        LD ref = one_dim_reference(rows, c.th, c.ll, c.th[2]);
        double v = h.evaluate(30);
        EXPECT_NEAR(v, double(ref), 1e-8 * std::fabs(double(ref)));
    }
}

TEST(QuadratureObjective, NonAdaptiveRuleConvergesToTheSameIntegral) {
    std::vector<LkRow> rows = make_data(6, 1, 5);
    LkModel m{3, 1, false, logistic_eval, intercept_exprs};
    LkHarness h;
    h.init(m, rows, {0.3, 1.0, 0.8});
    h.ctx.adaptive = 0;
    const double th[3] = {0.3, 1.0, 0.8};
    LD ref = one_dim_reference(rows, th, logistic_obs, 0.8);
    EXPECT_NEAR(h.evaluate(60), double(ref), 1e-8 * std::fabs(double(ref)));
}

TEST(QuadratureObjective, TwoRandomEffectsMatchLongDoubleTensorIntegration) {
    std::vector<LkRow> rows = make_data(8, 1, 3);
    const double th[5] = {0.2, 0.8, 1.0, 0.3, 0.7};
    LkModel m{5, 2, false, slope_eval, slope_exprs};
    LkHarness h;
    h.init(m, rows, {th[0], th[1], th[2], th[3], th[4]});
    LD ref = two_dim_reference(rows, th, slope_obs);
    EXPECT_NEAR(h.evaluate(20), double(ref), 1e-8 * std::fabs(double(ref)));
}

void discrete_exprs(const double *, const double *, double *out) {
    out[0] = -1.0;   // support point 1 and its probability
    out[1] = 0.3;
    out[2] = 0.5;    // support point 2
    out[3] = 0.5;
}

TEST(QuadratureObjective, SingularGDropsTheDirectionWithoutVariance) {
    // G = diag(g, 0): the slope effect is fixed at zero and the model is the random
    // intercept model with variance g, adaptive (with or without adaptive scaling) or not.
    std::vector<LkRow> rows = make_data(6, 1, 13);
    const double th[5] = {0.3, 1.0, 1.2, 0.0, 0.0};
    LD ref = one_dim_reference(rows, th, logistic_obs, th[2]);
    for (int mode : {2, 1, 0}) {
        LkModel m{5, 2, false, slope_eval, slope_exprs};
        LkHarness h;
        h.init(m, rows, {th[0], th[1], th[2], th[3], th[4]});
        h.ctx.adaptive = uint8_t(mode > 0);
        h.ctx.adaptive_scale = uint8_t(mode == 2);
        double v = h.evaluate(mode == 2 ? 20 : mode ? 40 : 60);
        EXPECT_TRUE(h.level.g_singular);
        EXPECT_NEAR(v, double(ref), 1e-8 * std::fabs(double(ref))) << "mode " << mode;
    }
}

TEST(QuadratureObjective, DiscreteEffectSumsOverTheSupportWithItsImpliedLastPoint) {
    std::vector<LkRow> rows = make_data(7, 1, 41);
    LkModel m{3, 1, false, logistic_eval, discrete_exprs, nullptr, nullptr, 4, 3};
    LkHarness h;
    h.init(m, rows, {0.3, 1.0, 0.0});
    // The implied point: probability 0.2 and mean zero over the support.
    const LD xs[3] = {-1.0L, 0.5L, 0.25L}, ps[3] = {0.3L, 0.5L, 0.2L};
    const double th[3] = {0.3, 1.0, 0.0};
    LD ref = 0;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        LD sum = 0;
        for (int k = 0; k < 3; k++) {
            LD l = 0;
            for (size_t i = a; i < b; i++) l += logistic_obs(rows[i], th, xs[k], 0);
            sum += ps[k] * std::exp(l);
        }
        ref -= std::log(sum);
        a = b;
    }
    EXPECT_NEAR(h.evaluate(1), double(ref), 1e-12 * std::fabs(double(ref)));
}

TEST(QuadratureObjective, ImportanceSamplingApproachesTheIntegral) {
    // Many draws around each mode: the estimate lies within sampling error of the
    // integral, for one and for two effects per subject (a constant missing from the
    // weights would show as log(2 pi)/2 per subject and effect).
    {
        std::vector<LkRow> rows = make_data(8, 2, 23);
        const double th[3] = {0.5, 0.4, 0.6};
        LkModel m{3, 1, false, poisson_eval, intercept_exprs};
        LkHarness h;
        h.init(m, rows, {th[0], th[1], th[2]});
        h.ctx.method = kVtMethodIsamp;
        LD ref = one_dim_reference(rows, th, poisson_obs, th[2]);
        EXPECT_NEAR(h.evaluate(80000), double(ref), 0.03);
    }
    {
        std::vector<LkRow> rows = make_data(8, 1, 3);
        const double th[5] = {0.2, 0.8, 1.0, 0.3, 0.7};
        LkModel m{5, 2, false, slope_eval, slope_exprs};
        LkHarness h;
        h.init(m, rows, {th[0], th[1], th[2], th[3], th[4]});
        h.ctx.method = kVtMethodIsamp;
        LD ref = two_dim_reference(rows, th, slope_obs);
        EXPECT_NEAR(h.evaluate(80000), double(ref), 0.03);
    }
}

TEST(QuadratureObjective, ReadingTheDataSetGivesTheCachedValue) {
    std::vector<LkRow> rows = make_data(7, 2, 17);
    LkModel m{3, 1, false, poisson_eval, intercept_exprs};
    LkHarness cached, read;
    cached.init(m, rows, {0.5, 0.4, 0.6});
    double v0 = cached.evaluate(9);
    EXPECT_EQ(cached.ctx.read_mode, kVtReadCache);
    read.init(m, rows, {0.5, 0.4, 0.6});
    read.ctx.nosortsub = 1;
    read.ctx.subject_modes = nullptr;
    double v1 = read.evaluate(9);
    EXPECT_EQ(read.ctx.read_mode, kVtReadDataSet);
    EXPECT_NEAR(v1, v0, 1e-12 * std::fabs(v0));
    // A second evaluation starts from the stored modes and gives the same value.
    EXPECT_NEAR(read.evaluate(9), v0, 1e-12 * std::fabs(v0));
}

TEST(QuadratureObjective, CharacterSubjectsGiveTheNumericValue) {
    std::vector<LkRow> rows = make_data(6, 2, 19);
    for (LkRow &r : rows) r.t = "id" + std::to_string(int(r.s));
    LkHarness num;
    num.init(LkModel{3, 1, false, poisson_eval, intercept_exprs}, rows, {0.5, 0.4, 0.6});
    double v0 = num.evaluate(7);
    for (bool read_data : {false, true}) {
        LkHarness chr;
        chr.init(LkModel{3, 1, true, poisson_eval, intercept_exprs}, rows, {0.5, 0.4, 0.6});
        chr.ctx.nosortsub = read_data;
        EXPECT_NEAR(chr.evaluate(7), v0, 1e-12 * std::fabs(v0)) << (read_data ? "reading the data set" : "cache");
        EXPECT_EQ(chr.level.n_subjects_used, 6);
    }
}

TEST(QuadratureObjective, KeepingPointWeightsCoversOneSubject) {
    // The prediction pass: from the cache the level's current subject (the third of five,
    // not the first the pass would start a full walk with), reading the data set the
    // subject whose start was saved last; the value is that subject's contribution.
    std::vector<LkRow> rows = make_data(5, 2, 37);
    auto of_subject = [&](int s) {
        std::vector<LkRow> r;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(r), [s](const LkRow &row) { return row.s == s; });
        return r;
    };
    LkModel m{3, 1, false, poisson_eval, intercept_exprs};
    for (bool read_data : {false, true}) {
        SCOPED_TRACE(read_data ? "reading the data set" : "cache");
        LkHarness one;
        one.init(m, of_subject(read_data ? 5 : 3), {0.5, 0.4, 0.6});
        double ref = one.evaluate(7);
        LkHarness h;
        h.init(m, rows, {0.5, 0.4, 0.6});
        h.ctx.nosortsub = read_data;
        h.evaluate(7);
        if (!read_data) h.level.cur_subject = h.level.subjects->next->next;
        std::vector<double> weights(7);
        h.level.point_weights = weights.data();
        h.ctx.keep_point_weights = 1;
        vt_objective(&h.ctx);
        EXPECT_NEAR(h.ctx.objective_value, ref, 1e-12 * std::fabs(ref));
        double sum = 0;
        for (double w : weights) sum += w;
        EXPECT_NEAR(sum, 1.0, 1e-15);
    }
}

TEST(QuadratureObjective, WithoutRandomEffectsSumsTheObservations) {
    std::vector<LkRow> rows = make_data(4, 0, 8);
    LkModel m{3, 1, false, normal_eval, nullptr};
    LkHarness h;
    h.init(m, rows, {1.0, 0.8, 0.0}, 0);
    LD ref = 0;
    for (const LkRow &r : rows) ref += 0.5L * (std::log(2 * M_PIl * 0.8L) + (r.y - 1.0L) * (r.y - 1.0L) / 0.8L);
    EXPECT_NEAR(h.evaluate(1), double(ref), 1e-12 * double(ref));
}

TEST(QuadratureObjective, AllPointsDeadFailsTheEvaluation) {
    // With y = 1 and the model returning -1e30 the subject's integral is empty.
    LkModel m{3, 1, false,
              [](const double *row, const double *, const double *, int, double *ll, double *d1, double *d2) {
                  *ll = row[0] > 0.5 ? -1e30 : -1.0;
                  d1[0] = 0.0;
                  d2[0] = -1.0;
              },
              intercept_exprs};
    std::vector<LkRow> rows = {{0, 0, 1, ""}, {0, 0, 1, ""}, {0, 0, 2, ""}, {1, 0, 2, ""}};
    LkHarness h;
    h.init(m, rows, {0, 1, 1});
    h.ctx.dist_code = kVtDistGeneral;   // the model writes its own "impossible"
    h.ctx.adaptive = 0;
    h.ctx.itdetails = 1;
    EXPECT_EQ(h.evaluate(3), kVtFailValue);
    std::vector<int> msgs = h.messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 354), msgs.end());
}

// ---- empirical Bayes pieces ---------------------------------------------------------------

TEST(EmpiricalBayes, OneObservationNewtonStepAndLogDeterminant) {
    // f(b) = -ll + b^2/(2G); the step is g/H with H = -d2ll + 1/G, the result -log H.
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{2.0, 0, 1, ""}};
    LkHarness h;
    h.init(m, rows, {0.5, 0.25, 2.0});
    h.evaluate(1);
    RandomLevel &lv = h.level;
    double H = 1 / 0.25 + 1 / 2.0;
    // The mode solves (y - b0 - b)/s2 = b/G.
    double mode = (2.0 - 0.5) / 0.25 / H;
    EXPECT_NEAR(lv.subjects->eb_mode[0], mode, 1e-12);
    EXPECT_NEAR(lv.logdet_scale, -std::log(H) + 2 * std::log(std::sqrt(2.0)), 1e-12);
}

// Mixed and third derivatives of the two-effect logistic model (parameters b0, b1 and
// the three elements of G, on which the log-likelihood does not depend).
// dv: d eta / d (the n parameters, u0, u1).
void slope_derivs(const double *row, const double *th, const double *u, int n, const double *dv, double *mixed,
                  double *third) {
    double x = row[1], eta = th[0] + th[1] * x + u[0] + u[1] * x;
    double p = 1.0 / (1.0 + std::exp(-eta)), w = p * (1 - p), w3 = -w * (1 - 2 * p);
    const double du[2] = {1.0, x};
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < n; c++) mixed[r * n + c] = -w * du[r] * dv[c];
    for (int v = 0; v < n + 2; v++) {
        third[v * 3 + 0] = w3 * dv[v];
        third[v * 3 + 1] = w3 * x * dv[v];
        third[v * 3 + 2] = w3 * x * x * dv[v];
    }
}
void slope_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    const double x = row[1], dv[7] = {1.0, x, 0, 0, 0, 1.0, x};   // (b0 b1 g g g u0 u1)
    slope_derivs(row, th, u, n, dv, mixed, third);
}
void slope_dexprs(const double *, double *out) {
    std::fill(out, out + 5 * 5, 0.0);
    out[2 * 5 + 2] = out[3 * 5 + 3] = out[4 * 5 + 4] = 1.0;
}

TEST(EmpiricalBayes, SensitivitiesAgreeWithDifferencesOfTheMode) {
    std::vector<LkRow> rows = make_data(3, 1, 3);
    std::vector<double> th = {0.2, 0.8, 1.0, 0.3, 0.7};
    LkModel m{5, 2, false, slope_eval, slope_exprs, slope_d3, slope_dexprs};
    LkHarness h;
    h.init(m, rows, th);
    h.ctx.deriv_order = 1;
    h.evaluate(3);
    RandomLevel &lv = h.level;
    auto last_mode = [&lv]() {
        const SubjectRecord *s = lv.subjects;
        while (s->next) s = s->next;
        return s->eb_mode;
    };
    std::vector<double> dmode(lv.mixed_sum, lv.mixed_sum + 10), dlog(lv.dlogdet_scale, lv.dlogdet_scale + 5),
        dC(lv.dscale_factor, lv.dscale_factor + 15);
    const double c = std::sqrt(2.0), step = 1e-5;
    for (int k = 0; k < 5; k++) {
        double mode[2][2], logdet[2], C[2][3];
        for (int side = 0; side < 2; side++) {
            h.x[size_t(k)] = th[size_t(k)] + (side ? step : -step);
            h.evaluate(3);
            for (int i = 0; i < 2; i++) mode[side][i] = last_mode()[i];
            logdet[side] = lv.logdet_scale;
            for (int i = 0; i < 3; i++) C[side][i] = lv.scale_factor[i] / c;
        }
        h.x[size_t(k)] = th[size_t(k)];
        SCOPED_TRACE(testing::Message() << "parameter " << k);
        for (int i = 0; i < 2; i++) EXPECT_NEAR(dmode[size_t(k * 2 + i)], (mode[1][i] - mode[0][i]) / (2 * step), 1e-6);
        EXPECT_NEAR(dlog[size_t(k)], (logdet[1] - logdet[0]) / (2 * step), 1e-6);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(dC[size_t(k * 3 + i)], (C[1][i] - C[0][i]) / (2 * step), 1e-6);
    }
}

TEST(EmpiricalBayes, AModeCloserThanEbtolIsPlacedWhereItsSpreadIsTinier) {
    // The linear model in units 1e-8 (s2 about 6e-17, residuals about 1e-7) with the
    // effects' variance 1e-24: each mode lies about 1e-14 from the effects' mean 0, below
    // EBTOL, yet some hundredths of its posterior spread (1e-12). A search that left that
    // step untaken gave each subject's value (1e-2)^2 / 2 too large, the objective 1e-7 of
    // itself off the closed form. In units 1 with g of the residual's size the step
    // below EBTOL changes nothing the value can show.
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    for (double c : {1e-8, 1.0}) {
        SCOPED_TRACE(c);
        std::vector<LkRow> rows = make_data(9, 0, 11);
        for (LkRow &r : rows) r.y *= c;
        const double b0 = -9.0 * c, s2 = 0.6 * c * c, g = c == 1.0 ? 1.0 : 1e-24;
        LkHarness h;
        h.init(m, rows, {b0, s2, g});
        h.ctx.ll_quadratic = 1;
        h.ctx.singvar = 1e-40;
        // The first evaluation searches from the effects' mean, the others from its modes.
        for (double moved : {0.0, 1e-3, -2e-3}) {
            h.x[2] = g * (1.0 + moved);
            const LD ref = normal_closed_form(rows, b0, s2, h.x[2]);
            EXPECT_NEAR(h.evaluate(1), double(ref), 1e-12 * std::fabs(double(ref))) << "g moved by " << moved;
        }
    }
}

TEST(EmpiricalBayes, WithoutNewtonStepsEveryModeSearchFails) {
    LkHarness h;
    h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, make_data(3, 0, 2), {1, 1, 1});
    h.ctx.ebsteps = 0;
    EXPECT_EQ(h.evaluate(3), kVtFailValue);
}

TEST(EmpiricalBayes, TheFallbackSearchFindsTheModesTheNewtonSearchMissed) {
    // With EBOPT the ridged Newton technique takes over where the Newton search gave up
    // (after one step) or never ran (no steps at all): the adaptive rule centred and scaled
    // at its modes integrates to the long-double reference as the Newton modes do.
    const OneDimCase cases[] = {
        {"logistic", logistic_eval, logistic_obs, 1, {0.3, 1.0, 1.2}},
        {"poisson", poisson_eval, poisson_obs, 2, {0.5, 0.4, 0.6}},
    };
    for (const OneDimCase &c : cases)
        for (int steps : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << ", EBSTEPS " << steps);
            std::vector<LkRow> rows = make_data(10, c.kind, 29);
            LkModel m{3, 1, false, c.eval, intercept_exprs};
            LkHarness h;
            h.init(m, rows, {c.th[0], c.th[1], c.th[2]});
            // The inner problem keeps a utility stream, as every optimizer job does.
            for (int i = 0; i < host_data_service_count; i++)
                if (host_data_service_list[i].group == host_util_open_g && host_data_service_list[i].slot != host_io_report_status_s &&
                    host_data_service_list[i].slot != host_ds_var_info_s)
                    host_service_set(host_data_service_list[i].group, host_data_service_list[i].slot,
                                     host_data_service_list[i].fn);
            h.ctx.optrec_pool = host_pool_create(0, 1024, 4096);
            h.ctx.ebsteps = steps;
            h.ctx.ebopt = 1;
            LD ref = one_dim_reference(rows, c.th, c.ll, c.th[2]);
            EXPECT_NEAR(h.evaluate(30), double(ref), 1e-8 * std::fabs(double(ref)));
            ASSERT_NE(h.level.inner_problem, nullptr);
            EXPECT_NE(h.level.inner_problem->job, nullptr);
        }
}


TEST(EmpiricalBayes, RidgeMakesAnIndefiniteMatrixPositiveDefinite) {
    host_core_init();
    host_msg_register_services();
    mod_root = host_root();
    mod_session = host_session();
    double pd[3] = {2.0, 0.5, 1.0};
    EXPECT_EQ(vt_eb_ridge(pd, 2, 0), 0.0);
    double A[6] = {1.0, 2.0, 1.0, 0.0, 0.0, 3.0};   // eigenvalues -1, 3, 3
    double r = vt_eb_ridge(A, 3, 0);
    EXPECT_GT(r, 1.0);
    EXPECT_LT(r, 1.05 * 4.0 * 1.0 + 1e-8);
    EXPECT_NEAR(A[0], 1.0 + r, 0.0);
    EXPECT_NEAR(A[2], 1.0 + r, 0.0);
}

// ---- subjects and the first pass ------------------------------------------------------------

TEST(Subjects, InOrderOfFirstAppearance) {
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{1, 0, 5, ""}, {2, 0, 3, ""}, {1, 0, 5, ""}, {3, 0, 9, ""}, {2, 0, 3, ""}};
    LkHarness h;
    h.init(m, rows, {1, 1, 1});
    h.evaluate(3);
    const SubjectRecord *s = h.level.subjects;
    const double values[] = {5, 3, 9};
    const std::vector<std::vector<int>> obs = {{1, 3}, {2, 5}, {4}};
    for (int k = 0; k < 3; k++, s = s->next) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->value_num, values[k]);
        EXPECT_EQ(std::vector<int>(s->obs, s->obs + s->n_obs), obs[size_t(k)]);
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(h.level.n_subjects_used, 3);
    std::vector<int> msgs = h.messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 753), msgs.end());
    EXPECT_EQ(std::string(h.level.subjects->value_text, size_t(h.level.subjects->value_text_len)), "5");
}

TEST(Subjects, CharacterValuesGroupByBytes) {
    LkModel m{3, 1, true, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{1, 0, 0, "b"}, {2, 0, 0, "a"}, {1, 0, 0, "b"}, {3, 0, 0, "A"}};
    LkHarness h;
    h.init(m, rows, {1, 1, 1});
    h.evaluate(2);
    std::vector<std::string> got;
    for (const SubjectRecord *s = h.level.subjects; s; s = s->next) got.push_back(std::string(s->value_text, 1));
    EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "A"}));
}

// Levels above the harness's own (subject s, or the text t): x, then y.
struct OuterLevels {
    RandomLevel mid{}, top{};
    ProgramSymbol *mid_subject[1] = {}, *top_subject[1] = {};
    RandomLevel *all[3] = {};
    void attach(LkHarness &h, int levels) {
        mid_subject[0] = &h.syms[1];
        top_subject[0] = &h.syms[0];
        for (RandomLevel *lv : {&mid, &top}) {
            lv->n_effects = 1;
            lv->subject_type = 1;
            lv->subject_list.count = 1;
        }
        mid.subject_list.entries = mid_subject;
        top.subject_list.entries = top_subject;
        all[0] = &h.level, all[1] = &mid, all[2] = &top;
        h.ctx.levels = all;
        h.ctx.n_random = levels;
    }
};

TEST(Subjects, InnerSubjectsAreSplitAndNamedByTheirOuterSubject) {
    // Inner subject s nested in outer subject x: an inner value under two outer values
    // becomes two subjects.
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{0, 10, 1, ""}, {0, 20, 1, ""}, {0, 10, 2, ""}, {0, 10, 1, ""}, {0, 20, 2, ""}};
    LkHarness h;
    h.init(m, rows, {1, 1, 1});
    OuterLevels up;
    up.attach(h, 2);
    const RandomLevel &outer = up.mid;
    ASSERT_EQ(h.read_group(), 0);
    EXPECT_EQ(h.ctx.read_mode, kVtReadCache);
    std::vector<std::string> names;
    std::vector<std::vector<int>> obs;
    for (const SubjectRecord *s = h.level.subjects; s; s = s->next) {
        names.push_back(std::string(s->nested_name, size_t(s->nested_name_len)));
        obs.push_back(std::vector<int>(s->obs, s->obs + s->n_obs));
        for (int k : obs.back()) EXPECT_EQ(h.level.obs_subject[k - 1], s);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"10-1", "20-1", "10-2", "20-2"}));
    EXPECT_EQ(obs, (std::vector<std::vector<int>>{{1, 4}, {2}, {3}, {5}}));
    EXPECT_EQ(h.level.n_subjects, 4);
    std::vector<std::vector<int>> outer_obs;
    for (const SubjectRecord *s = outer.subjects; s; s = s->next) outer_obs.push_back(std::vector<int>(s->obs, s->obs + s->n_obs));
    EXPECT_EQ(outer_obs, (std::vector<std::vector<int>>{{1, 4, 3}, {2, 5}}));
}

// Subjects by value in order of first appearance, each with its observations ascending,
// against a map: values that repeat in a cycle (class numbers within schools, counted down
// in every other school) and many observations, on which the former sort was quadratic.
TEST(Subjects, CyclingValuesFormSubjectsInOrderOfFirstAppearance) {
    std::vector<LkRow> rows;
    for (int school = 0; school < 1500; school++)
        for (int c = 0; c < 4; c++)
            for (int k = 0; k < 3; k++) rows.push_back({1.0, 0.0, double(school % 2 ? 4 - c : c + 1) + (school % 7 == 0 ? 10 : 0), ""});
    std::vector<double> first_seen;
    std::map<double, std::vector<int>> by_value;
    for (size_t i = 0; i < rows.size(); i++) {
        if (!by_value.count(rows[i].s)) first_seen.push_back(rows[i].s);
        by_value[rows[i].s].push_back(int(i) + 1);
    }
    LkHarness h;
    h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, rows, {1, 1, 1});
    ASSERT_EQ(h.read_group(), 0);
    size_t k = 0;
    for (const SubjectRecord *s = h.level.subjects; s; s = s->next, k++) {
        ASSERT_LT(k, first_seen.size());
        EXPECT_EQ(s->value_num, first_seen[k]);
        EXPECT_EQ(std::vector<int>(s->obs, s->obs + s->n_obs), by_value[first_seen[k]]);
    }
    EXPECT_EQ(k, first_seen.size());
    EXPECT_EQ(h.level.n_subjects, int(first_seen.size()));
}

// The subject structure of one to three levels against a direct construction from its
// definition: per level, subjects by value (numbers by ==, texts by their bytes) in order
// of first appearance with their observations ascending; an inner subject split by its
// outer subjects (its observations ordered by their nested names, stably, outer subjects
// of equal names in their order), each part named "outer-value"; an outer subject's
// observations listed inner subject by inner subject. Levels: s (or the text t) within x
// within y. A number's text is the shortest that reads back as the same double.
struct RefSubject {
    std::string name;
    std::vector<int> obs;
};

std::string value_text(const LkRow &r, int level, bool character) {
    // A text is its bytes without the blanks that pad it to the declared length (8): a long
    // value among short ones must not widen every subject's name.
    if (level == 0 && character) {
        std::string t = r.t.substr(0, 8);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    }
    const double v = level == 0 ? r.s : level == 1 ? r.x : r.y;
    char buf[40];
    if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    for (int p = 1; p <= 17; p++) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

bool same_value(const LkRow &a, const LkRow &b, int level, bool character) {
    if (level == 0 && character) return value_text(a, 0, true) == value_text(b, 0, true);
    return level == 0 ? a.s == b.s : level == 1 ? a.x == b.x : a.y == b.y;
}

// Blank-padded comparison of names, as unsigned bytes.
bool name_less(const std::string &a, const std::string &b) {
    const size_t n = std::max(a.size(), b.size());
    std::string x = a + std::string(n - a.size(), ' '), y = b + std::string(n - b.size(), ' ');
    return std::memcmp(x.data(), y.data(), n) < 0;
}

std::vector<std::vector<RefSubject>> reference_structure(const std::vector<LkRow> &rows, int levels, bool character) {
    std::vector<std::vector<RefSubject>> by_level(static_cast<size_t>(levels));
    for (int l = 0; l < levels; l++)
        for (size_t i = 0; i < rows.size(); i++) {
            auto &list = by_level[size_t(l)];
            auto it = std::find_if(list.begin(), list.end(), [&](const RefSubject &s) {
                return same_value(rows[size_t(s.obs[0] - 1)], rows[i], l, character);
            });
            if (it == list.end()) list.push_back({value_text(rows[i], l, character), {int(i) + 1}});
            else it->obs.push_back(int(i) + 1);
        }
    auto subject_of = [](const std::vector<RefSubject> &list, int obs) {
        for (const RefSubject &s : list)
            if (std::find(s.obs.begin(), s.obs.end(), obs) != s.obs.end()) return &s;
        return static_cast<const RefSubject *>(nullptr);
    };
    for (int l = levels - 2; l >= 0; l--) {
        const auto &outer = by_level[size_t(l) + 1];
        auto outer_less = [&](const RefSubject *a, const RefSubject *b) {
            return name_less(a->name, b->name) || (a->name == b->name && a < b);
        };
        std::vector<RefSubject> split;
        for (RefSubject s : by_level[size_t(l)]) {
            std::stable_sort(s.obs.begin(), s.obs.end(),
                             [&](int a, int b) { return outer_less(subject_of(outer, a), subject_of(outer, b)); });
            for (size_t i = 0; i < s.obs.size(); i++) {
                const RefSubject *o = subject_of(outer, s.obs[i]);
                if (i == 0 || o != subject_of(outer, s.obs[i - 1])) split.push_back({o->name + "-" + s.name, {}});
                split.back().obs.push_back(s.obs[i]);
            }
        }
        by_level[size_t(l)] = split;
    }
    for (int l = 1; l < levels; l++)
        for (RefSubject &s : by_level[size_t(l)]) {
            std::vector<int> order;
            for (int k : s.obs)
                if (std::find(order.begin(), order.end(), k) == order.end())
                    for (int j : subject_of(by_level[size_t(l) - 1], k)->obs) order.push_back(j);
            s.obs = order;
        }
    return by_level;
}

TEST(Subjects, StructureOfDataOrdersAndLevelsAgainstItsDefinition) {
    struct Case {
        const char *what;
        int levels;
        bool character;
        std::vector<LkRow> rows;
    };
    Lcg lcg{7};
    std::vector<LkRow> schools, shuffled, unsorted;
    for (int school = 1; school <= 12; school++)
        for (int c = 1; c <= 3; c++)
            for (int k = 0; k < 2; k++) schools.push_back({double(school % 2), double(school), double(c), ""});
    shuffled = schools;
    for (size_t i = shuffled.size() - 1; i > 0; i--) std::swap(shuffled[i], shuffled[size_t(lcg.next() * double(i + 1))]);
    for (const LkRow &r : schools) unsorted.push_back({r.y, double(13 - r.x) * 7.0, r.s, ""});
    std::vector<LkRow> text;
    for (size_t i = 0; i < shuffled.size(); i++)
        text.push_back({0, shuffled[i].x, 0, std::string(1, char('a' + int(shuffled[i].s))) + (i % 5 == 0 ? "z" : "")});
    const std::vector<Case> cases = {
        {"one level, values cycling", 1, false, schools},
        {"two levels, outer sorted, inner cycling", 2, false, schools},
        {"two levels, rows shuffled", 2, false, shuffled},
        {"two levels, outer numbers out of text order", 2, false, unsorted},
        {"two levels, inner numbers unique", 2, false,
         {{0, 2, 5, ""}, {0, 10, 6, ""}, {0, 2, 5, ""}, {0, 1, 7, ""}, {0, 10, 6, ""}}},
        {"two levels, -0 and 0 one subject, one name", 2, false,
         {{0, 1, 0.0, ""}, {0, 2, -0.0, ""}, {0, 1, -0.0, ""}, {0, -0.0, 3, ""}, {0, 0.0, 3, ""}}},
        {"two levels, text inner values", 2, true, text},
        {"three levels, rows shuffled", 3, false, shuffled},
        {"three levels, sorted", 3, false, schools},
        {"one level, numbers as printed", 1, false,
         {{0, 0, 5, ""}, {0, 0, -3, ""}, {0, 0, 999999, ""}, {0, 0, -999999, ""}, {0, 0, 1e6, ""}, {0, 0, 0.5, ""},
          {0, 0, -0.0, ""}, {0, 0, 1e-7, ""}, {0, 0, 100000, ""}, {0, 0, 2.5e10, ""}, {0, 0, -1234567, ""},
          {0, 0, 4503599627370497.0, ""}, {0, 0, 120, ""}, {0, 0, 0.1, ""}, {0, 0, 1.0000001, ""}, {0, 0, 1e300, ""},
          {0, 0, 5e-324, ""}, {0, 0, -2.5e-5, ""}}},
        // Outer values that "%g" prints alike (1e+06, 1.23457e+16, 1) are as many subjects
        // as there are values, each with inner subjects of its own.
        {"two levels, seven-digit outer values", 2, false,
         {{0, 1000001, 1, ""}, {0, 1000001, 2, ""}, {0, 1000002, 1, ""}, {0, 1000002, 2, ""}, {0, 1000002, 3, ""},
          {0, 2, 1, ""}, {0, 1000001, 1, ""}, {0, 1000002, 3, ""}}},
        {"two levels, seventeen-digit outer values", 2, false,
         {{0, 12345678901234568.0, 1, ""}, {0, 12345678901234566.0, 1, ""}, {0, 12345678901234568.0, 2, ""},
          {0, 12345678901234566.0, 1, ""}}},
        {"two levels, outer values 1 and 1.0000001", 2, false,
         {{0, 1, 1, ""}, {0, 1.0000001, 1, ""}, {0, 1, 2, ""}, {0, 1.0000001, 2, ""}, {0, 1, 1, ""}}},
        {"three levels, middle values 1 and 1.0000001", 3, false,
         {{1, 1, 1, ""}, {1, 1.0000001, 1, ""}, {2, 1, 1, ""}, {2, 1.0000001, 2, ""}, {1, 1, 2, ""},
          {2, 1.0000001, 2, ""}, {1, 1.0000001, 1, ""}}},
    };
    for (const Case &c : cases) {
        for (bool shown : {true, false}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(shown ? "values from the host's columns" : "values read");
            LkModel m{3, 1, c.character, normal_eval, intercept_exprs};
            LkHarness h;
            h.init(m, c.rows, {1, 1, 1});
            h.show_columns = shown;
            OuterLevels up;
            up.attach(h, c.levels);
            ASSERT_EQ(h.read_group(), 0);
            const auto want = reference_structure(c.rows, c.levels, c.character);
            for (int l = 0; l < c.levels; l++) {
                SCOPED_TRACE(l);
                const RandomLevel *lv = up.all[l];
                std::vector<std::string> names;
                std::vector<std::vector<int>> obs;
                for (const SubjectRecord *s = lv->subjects; s; s = s->next) {
                    names.push_back(c.levels > 1 ? std::string(s->nested_name, size_t(s->nested_name_len))
                                                 : std::string(s->value_text, size_t(s->value_text_len)));
                    obs.push_back(std::vector<int>(s->obs, s->obs + s->n_obs));
                    for (int k : obs.back()) EXPECT_EQ(lv->obs_subject[k - 1], s);
                    // The value where it first occurs in the data (a part of a split subject keeps
                    // the whole subject's).
                    const LkRow &mine = c.rows[size_t(obs.back()[0] - 1)];
                    const LkRow &first = *std::find_if(c.rows.begin(), c.rows.end(),
                                                       [&](const LkRow &r) { return same_value(r, mine, l, c.character); });
                    if (l == 0 && c.character) EXPECT_EQ(std::string(s->value_chr, size_t(s->value_len)), value_text(first, 0, true));
                    else EXPECT_EQ(std::signbit(s->value_num), std::signbit(l == 0 ? first.s : l == 1 ? first.x : first.y));
                }
                std::vector<std::string> want_names;
                std::vector<std::vector<int>> want_obs;
                for (const RefSubject &s : want[size_t(l)]) {
                    want_names.push_back(s.name);
                    want_obs.push_back(s.obs);
                }
                EXPECT_EQ(names, want_names);
                EXPECT_EQ(obs, want_obs);
                EXPECT_EQ(lv->n_subjects, int(want_names.size()));
            }
        }
    }
}

// Numeric subject values in messages: the level's display format holds the decimals and
// width of its values, whether the subjects are formed up front or while the data set is
// read (NOSORTSUB), the first subject's value included.
TEST(Subjects, MessagesShowNumericValuesAsTheyAre) {
    struct Case {
        std::vector<double> values;
        int width, decimals;
        const char *shown;   // the first value, as the message shows it
    };
    const Case cases[] = {
        {{1.5, 1.5, 2.25, 2.25}, 4, 2, "s=1.50."},
        {{1.5, 2, 2}, 3, 1, "s=1.5."},
        {{3, 1000001, 3}, 7, 0, "s=      3."},
        {{1.0000001, 1}, 9, 7, "s=1.0000001."},
    };
    for (const Case &c : cases)
        for (bool read_data : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.shown << (read_data ? " NOSORTSUB" : ""));
            std::vector<LkRow> rows;
            for (double v : c.values) rows.push_back({1, 0, v, ""});
            LkHarness h;
            h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, rows, {1, 1, 1});
            h.ctx.nosortsub = uint8_t(read_data);
            h.evaluate(3);
            ASSERT_EQ(h.last_read, 0);
            EXPECT_EQ(h.ctx.read_mode, read_data ? kVtReadDataSet : kVtReadCache);
            EXPECT_EQ(h.level.subject_width, c.width);
            EXPECT_EQ(h.level.subject_decimals, c.decimals);
            h.s_cell = c.values[0];
            hm_issued_clear();
            vt_subject_message(&h.ctx, &h.level, kVtMsgEbIntegralZeroNum, kVtMsgEbIntegralZeroChar);
            const std::vector<HmIssued> told = hm_issued();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_NE(told[0].text.find(c.shown), std::string::npos) << told[0].text;
        }
}

// A signal while the subjects are grouped stops the grouping at its next look, with its own
// message alone; the BY group then ends before its fit. The flag turns on at the third look
// after the reading has counted the group's observations, well inside the grouping.
int g_looks_after_read = 0;
int interrupt_in_grouping() {
    if (!lk_current || lk_current->ctx.n_obs_read == 0) return 0;
    return ++g_looks_after_read >= 3 ? 15 : 0;
}

TEST(Subjects, ASignalStopsTheGrouping) {
    std::vector<LkRow> rows;
    for (int i = 0; i < 4000; i++) rows.push_back({1, 0, double(i % 1500) + 0.5, ""});
    for (int levels : {1, 2}) {
        SCOPED_TRACE(levels);
        LkHarness h;
        h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, rows, {1, 1, 1});
        OuterLevels up;
        up.attach(h, levels);
        void *const real = host_service_get(host_interrupted_g, host_interrupted_s);
        host_service_set(host_interrupted_g, host_interrupted_s, reinterpret_cast<void *>(&interrupt_in_grouping));
        g_looks_after_read = 0;
        h.clear_messages();
        const int read = h.read_group();
        host_service_set(host_interrupted_g, host_interrupted_s, real);
        EXPECT_NE(read, 0);
        EXPECT_EQ(h.ctx.n_obs_read, 4000);
        EXPECT_EQ(g_looks_after_read, 3);
        std::vector<int> msgs = h.messages();
        // Without BY groups the message speaks of the input data set.
        EXPECT_EQ(std::count(msgs.begin(), msgs.end(), kVtMsgInterruptedSubjectsData), 1);
        EXPECT_EQ(std::count(msgs.begin(), msgs.end(), kVtMsgInterruptedReading), 0);
        EXPECT_EQ(h.ctx.pass_stoppable, 0);
        EXPECT_GE(h.ctx.severity, kStatusError);
    }
}

// A missing subject value stops the structure at its observation, at any level, and the
// message names the level's variable.
TEST(Subjects, MissingValueOfAnyLevelIsNamedByItsObservation) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        int row;
        double y, x, s;
        const char *t;
        bool character;
        const char *variable;   // the level's SUBJECT= variable the message names
    };
    for (const Case &c : {Case{2, 0, 1, nan, "a", false, "s"}, Case{4, 0, inf, 1, "a", false, "x"},
                          Case{3, 0, 1, 1, " ", true, "t"}, Case{0, 0, 1, -inf, "a", false, "s"}}) {
        std::vector<LkRow> rows;
        for (int i = 0; i < 6; i++) rows.push_back({0, double(i / 2), double(i % 2), "b"});
        rows[size_t(c.row)] = {c.y, c.x, c.s, c.t};
        LkModel m{3, 1, c.character, normal_eval, intercept_exprs};
        LkHarness h;
        h.init(m, rows, {1, 1, 1});
        OuterLevels up;
        up.attach(h, 2);
        h.clear_messages();
        EXPECT_NE(h.read_group(), 0) << c.row;
        const std::string want = "Observation " + std::to_string(c.row + 1) +
                                 " has a missing value of the SUBJECT= variable " + c.variable + ".";
        int told = 0;
        for (const HmIssued &msg : hm_issued())
            if (msg.catalogue == kVtMsgs && msg.number == kVtMsgSubjectMissing) {
                told++;
                EXPECT_NE(msg.text.find(want), std::string::npos) << msg.text;
            }
        EXPECT_EQ(told, 1) << c.row;
    }
}

TEST(Subjects, JointProblemsOfNestedLevels) {
    // Plants s within blocks x: block 10 holds plants 1, 2, 3; block 20 plants 1 and 2,
    // the second of them without a usable observation; block 30 has none at all.
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{0, 10, 1, ""}, {0, 10, 2, ""}, {0, 10, 1, ""}, {0, 10, 3, ""},
                               {0, 20, 1, ""}, {0, 20, 2, ""}, {0, 30, 4, ""}};
    LkHarness h;
    h.init(m, rows, {1, 1, 1});
    RandomLevel outer{};
    outer.n_effects = 1;
    outer.subject_type = 1;
    ProgramSymbol *outer_subject[1] = {&h.syms[1]};
    outer.subject_list.count = 1;
    outer.subject_list.entries = outer_subject;
    RandomLevel *both[2] = {&h.level, &outer};
    h.ctx.levels = both;
    h.ctx.n_random = 2;
    ASSERT_EQ(h.read_group(), 0);
    uint8_t excluded[7] = {0, 0, 0, 0, 0, 1, 1}, inner_last[7] = {0, 1, 1, 1, 1, 0, 0}, outer_last[7] = {};
    h.ctx.obs_excluded = excluded;
    h.level.last_used_in_subject = inner_last;
    outer.last_used_in_subject = outer_last;
    h.ctx.re_rebuild = 1;
    ASSERT_EQ(vt_re_arrays_release(&h.ctx), 0);
    EXPECT_EQ(h.ctx.joint_size, 2);
    const SubjectRecord *b10 = outer.subjects, *b20 = b10->next, *b30 = b20->next;
    EXPECT_EQ(b10->joint->n_joint, 4);
    ASSERT_EQ(b10->joint->n_members, 4);
    std::vector<std::string> members;
    for (int i = 1; i < 4; i++) members.push_back(std::string(b10->joint->members[i]->nested_name, size_t(b10->joint->members[i]->nested_name_len)));
    EXPECT_EQ(b10->joint->members[0], b10);
    EXPECT_EQ(members, (std::vector<std::string>{"10-1", "10-2", "10-3"}));
    const int expected_maps[5][2] = {{0, 1}, {0, 2}, {0, 1}, {0, 3}, {0, 1}};
    for (int o = 0; o < 5; o++)
        for (int c = 0; c < 2; c++) EXPECT_EQ(h.ctx.joint_maps[o * 2 + c], expected_maps[o][c]) << "obs " << o + 1;
    EXPECT_EQ(b20->joint->n_joint, 2);
    EXPECT_EQ(b20->joint->joint_problem->n, 2);
    EXPECT_EQ(b30->none_used, 1);
    EXPECT_EQ(b30->joint->members, nullptr);
    // Releasing clears every pointer; a second release is harmless.
    h.ctx.re_rebuild = 0;
    EXPECT_EQ(vt_re_arrays_release(&h.ctx), 0);
    EXPECT_EQ(h.ctx.joint_maps, nullptr);
    EXPECT_EQ(b10->joint->members, nullptr);
    EXPECT_EQ(b10->joint->joint_problem, nullptr);
    EXPECT_EQ(vt_re_arrays_release(&h.ctx), 0);
    h.ctx.obs_excluded = nullptr;
}

TEST(Subjects, SizeChecksOfTheJointArrays) {
    LkHarness h;
    h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, {{0, 0, 1, ""}}, {1, 1, 1});
    EXPECT_EQ(vt_re_size_check(268435455.0), 0);
    EXPECT_EQ(vt_re_size_check(268435456.0), 1016);
    EXPECT_EQ(vt_re_size_check(2147483648.0), 1016);
    EXPECT_EQ(h.messages(), (std::vector<int>{519, 518}));
}

TEST(FirstPass, ReadingUnsortedSubjectsWarnsOnceAndSplitsRuns) {
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> rows = {{1, 0, 1, ""}, {1, 0, 1, ""}, {1, 0, 2, ""}, {1, 0, 1, ""}, {1, 0, 0, ""}};
    LkHarness h;
    h.init(m, rows, {1, 1, 1});
    h.ctx.nosortsub = 1;
    h.evaluate(3);
    EXPECT_EQ(h.level.n_subjects_used, 4);
    std::vector<int> msgs = h.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), 337), 1);
    EXPECT_EQ(h.ctx.severity, 4);
}

struct PassCase {
    const char *name;
    std::vector<LkRow> rows;
    int result;
    int used;
    int message;
};

TEST(FirstPass, ExclusionsAndErrors) {
    const double nan = std::nan("");
    const PassCase cases[] = {
        {"missing response excluded", {{1, 0, 1, ""}, {nan, 0, 1, ""}, {2, 0, 2, ""}}, 0, 2, 0},
        {"every response missing", {{nan, 0, 1, ""}, {nan, 0, 2, ""}}, 1, 0, kVtMsgNoValidObsData},
        {"missing subject", {{1, 0, 1, ""}, {1, 0, nan, ""}}, 2, 0, 28},
    };
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.name);
        LkHarness h;
        h.init(m, c.rows, {1, 1, 1});
        h.evaluate(3);
        int result = h.last_read ? 2 : h.last_pass;
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(h.ctx.n_obs_used, c.used);
        }
        if (c.message) {
            std::vector<int> msgs = h.messages();
            EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.message), msgs.end());
            EXPECT_EQ(h.ctx.severity, 1012);
        }
    }
}

void varying_exprs(const double *th, const double *row, double *out) {
    out[0] = 0.0;
    out[1] = th[2] + row[1];   // G depends on a variable that changes within subject 1
}

// The layout of the set-up's list of variables that must stay constant within a subject.
struct ConstantEntry {
    ConstantEntry *next;
    double number;
    char *text;
    int32_t length;
    ProgramSymbol *symbol;
};

TEST(FirstPass, ValuesThatMustNotChangeWithinASubject) {
    std::vector<LkRow> rows = {{1, 0, 1, ""}, {1, 0, 1, ""}, {1, 0.5, 1, ""}, {1, 0, 2, ""}};
    for (bool read_data : {false, true}) {
        SCOPED_TRACE(read_data ? "reading the data set" : "from the cache");
        {
            LkHarness h;
            h.init(LkModel{3, 1, false, normal_eval, varying_exprs}, rows, {1, 1, 1});
            h.ctx.nosortsub = read_data;
            h.evaluate(3);
            EXPECT_EQ(h.last_pass, 1);
            EXPECT_EQ(h.messages(), std::vector<int>{137});
            EXPECT_EQ(h.ctx.severity, 1012);
        }
        {
            LkHarness h;
            h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, rows, {1, 1, 1});
            ConstantEntry c{nullptr, 0.0, nullptr, 8, &h.syms[1]};
            h.level.subject_constants = &c;
            h.ctx.nosortsub = read_data;
            h.evaluate(3);
            EXPECT_EQ(h.last_pass, 1);
            ASSERT_EQ(h.messages(), std::vector<int>{146});
            EXPECT_NE(hm_issued().back().text.find("variable x changes within a subject at observation 3"), std::string::npos);
        }
    }
}

// With the one level's subjects in data order, the subject-by-subject checks use the
// data-order walk's runs instead of running every usable observation again; what the
// second walk left stays: the subjects' counts and marks, the runs that leave a trace (a
// note, PUT output) as many times, the message of a subject whose expressions change, and
// the last usable observation's values in the program. A program that keeps values between
// runs takes both walks, the reference here.
TEST(FirstPass, SubjectsInDataOrderAreCheckedOnTheFirstWalk) {
    const double nan = std::nan("");
    const std::vector<LkRow> sorted = make_data(6, 0, 23);
    std::vector<LkRow> gaps = sorted;
    gaps[1].y = gaps[4].y = gaps.back().y = nan;   // the last observation left out too
    for (LkRow &r : gaps)
        if (r.s == 3) r.y = nan;                   // and a whole subject
    std::vector<LkRow> scattered = sorted;
    std::swap(scattered[0], scattered.back());
    std::vector<LkRow> varying = sorted;
    for (LkRow &r : varying)
        if (r.s == 4) r.x = r.y;                   // G changes within subject 4 (varying_exprs)
    struct Case {
        const char *name;
        std::vector<LkRow> rows;
        bool vary;
        bool in_order;
    } cases[] = {
        {"every observation usable", sorted, false, true},
        {"observations and a subject left out", gaps, false, true},
        {"subjects not in data order", scattered, false, false},
        {"expressions change within a subject", varying, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            int result, runs, traced, used, rep, max_used;
            std::vector<int> messages, first_used, none_used;
            std::vector<uint8_t> ends;
            double y, x;
        } out[2];
        for (int keeps = 0; keeps < 2; keeps++) {
            LkHarness h;
            h.init(LkModel{3, 1, false, normal_eval, c.vary ? varying_exprs : intercept_exprs}, c.rows, {1, 1, 1});
            h.ctx.keeps_program_state = keeps;
            h.trace_above = 0.3;
            ASSERT_EQ(h.read_group(), 0);
            Outcome &o = out[keeps];
            o.result = vt_initial_data_pass(&h.ctx);
            o.runs = h.runs, o.traced = h.traced;
            o.messages = h.messages();
            o.y = h.y_cell, o.x = h.x_cell;
            if (o.result != 0) continue;
            const RandomLevel &lv = h.level;
            o.used = lv.n_subjects_used, o.rep = lv.n_subjects_rep, o.max_used = lv.max_subject_used;
            for (const SubjectRecord *s = lv.subjects; s; s = s->next) {
                o.first_used.push_back(s->none_used ? -1 : s->first_used);
                o.none_used.push_back(s->none_used);
            }
            const size_t N = c.rows.size();
            o.ends.assign(lv.subject_end, lv.subject_end + 2 * N);   // subject_end, last_used_in_subject
        }
        const Outcome &a = out[0], &b = out[1];
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.messages, b.messages);
        EXPECT_EQ(a.traced, b.traced);
        EXPECT_EQ(a.used, b.used);
        EXPECT_EQ(a.rep, b.rep);
        EXPECT_EQ(a.max_used, b.max_used);
        EXPECT_EQ(a.first_used, b.first_used);
        EXPECT_EQ(a.none_used, b.none_used);
        EXPECT_EQ(a.ends, b.ends);
        if (a.result == 0) {
            EXPECT_EQ(std::memcmp(&a.y, &b.y, sizeof a.y), 0);
            EXPECT_EQ(a.x, b.x);
        }
        if (c.in_order)
            EXPECT_LT(a.runs, b.runs);
        else
            EXPECT_EQ(a.runs, b.runs);
    }
}

TEST(FirstPass, AFailedProgramRunEndsTheGroup) {
    LkHarness h;
    h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, {{1, 0, 1, ""}, {1, 0, 1, ""}, {1, 0, 2, ""}}, {1, 1, 1});
    h.fail_at_run = 1;
    h.evaluate(3);
    EXPECT_EQ(h.last_pass, 1);
    ASSERT_EQ(h.messages(), std::vector<int>{70});
    EXPECT_NE(hm_issued().back().text.find("observation 2"), std::string::npos);
    EXPECT_EQ(h.ctx.severity, 1012);
}

TEST(FirstPass, LaterByGroupsTakeTheirStartingValuesFromThePARMSDataSet) {
    std::vector<LkRow> rows = make_data(4, 0, 31);
    struct Case {
        std::vector<std::vector<double>> parms;
        double b0;
        std::vector<int> messages;
    } cases[] = {{{{2.5}}, 2.5, {}}, {{{2.5}, {3.0}}, 2.5, {kVtMsgParmsExcessValueData}}, {{{std::nan("")}}, 1.0, {}}};
    for (const Case &c : cases) {
        LkHarness h;
        h.init(LkModel{3, 1, false, normal_eval, intercept_exprs}, rows, {0.0, 0.8, 0.5});
        h.use_parms(c.parms);
        h.evaluate(3);   // the first group keeps the statement's values
        EXPECT_EQ(h.ctx.x[0], 0.0);
        h.clear_messages();
        double v = h.evaluate(3);
        EXPECT_EQ(h.ctx.x[0], c.b0);
        EXPECT_NEAR(v, double(normal_closed_form(rows, c.b0, 0.8, 0.5)), 1e-11 * std::fabs(v));
        EXPECT_EQ(h.messages(), c.messages);
    }
}

TEST(FirstPass, ExcludedObservationLeavesTheObjective) {
    // An excluded observation contributes nothing: the objective equals that of the data
    // without it.
    const double nan = std::nan("");
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    std::vector<LkRow> with = {{1.2, 0, 1, ""}, {nan, 0, 1, ""}, {0.4, 0, 1, ""}, {2.0, 0, 2, ""}};
    std::vector<LkRow> without = {{1.2, 0, 1, ""}, {0.4, 0, 1, ""}, {2.0, 0, 2, ""}};
    LkHarness a, b;
    a.init(m, with, {1, 0.7, 0.9});
    double va = a.evaluate(5);
    b.init(m, without, {1, 0.7, 0.9});
    double vb = b.evaluate(5);
    EXPECT_NEAR(va, vb, 1e-13 * std::fabs(vb));
    EXPECT_NEAR(vb, double(normal_closed_form(without, 1, 0.7, 0.9)), 1e-11);
}

// ---- G matrix -------------------------------------------------------------------------------

TEST(GMatrix, SingularIndefiniteAndDerivativeOfTheFactor) {
    LkModel m{5, 2, false, slope_eval, slope_exprs};
    LkHarness h;
    h.init(m, {{1, 0, 1, ""}}, {0, 0, 1, 0, 0});
    RandomLevel &lv = h.level;
    double cells[5] = {0, 0, 1, 0, 0};
    for (int i = 0; i < 5; i++) h.expr_cells[size_t(i)] = cells[i];
    EXPECT_EQ(vt_g_matrix(&h.ctx), 0);
    EXPECT_TRUE(lv.g_singular);
    EXPECT_FALSE(lv.g_indefinite);
    EXPECT_EQ(lv.logdet_g, 0.0);
    EXPECT_EQ(lv.g_inv_factor[0], 1.0);
    EXPECT_EQ(lv.g_inv_factor[2], 0.0);
    double ind[5] = {0, 0, 1, 2, 1};
    for (int i = 0; i < 5; i++) h.expr_cells[size_t(i)] = ind[i];
    vt_g_matrix(&h.ctx);
    EXPECT_TRUE(lv.g_indefinite);
    h.expr_cells[2] = std::nan("");
    EXPECT_EQ(vt_g_matrix(&h.ctx), 1);
    EXPECT_TRUE(lv.g_failed);
    // The next usable G is not held back by the failure.
    for (int i = 0; i < 5; i++) h.expr_cells[size_t(i)] = cells[i];
    EXPECT_EQ(vt_g_matrix(&h.ctx), 0);
    EXPECT_FALSE(lv.g_failed);
    // dL against central differences of the factor of G + t dG.
    const double G[3] = {2.0, 0.6, 1.5}, dG[3] = {0.3, -0.2, 0.5};
    auto chol = [](const double *A, double *L) {
        L[0] = std::sqrt(A[0]);
        L[1] = A[1] / L[0];
        L[2] = std::sqrt(A[2] - L[1] * L[1]);
    };
    double L[3], Lp[3], Lm[3], Gp[3], Gm[3], out[3], work[3];
    chol(G, L);
    for (int i = 0; i < 3; i++) Gp[i] = G[i] + 1e-6 * dG[i], Gm[i] = G[i] - 1e-6 * dG[i];
    chol(Gp, Lp);
    chol(Gm, Lm);
    vt_chol_derivative(2, 1, L, dG, nullptr, 1e-12, work, out);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(out[i], (Lp[i] - Lm[i]) / 2e-6, 1e-8);
}

// A slope's variance per minute is far below SINGVAR against an intercept's in the data's
// units; with a covariance it is the effect's own, and G is regular (Orthodont's ML G with
// age in minutes). Without one it counts as none, as before.
TEST(GMatrix, AVarianceSmallInItsUnitsIsKeptWhereItHasACovariance) {
    LkModel m{5, 2, false, slope_eval, slope_exprs};
    LkHarness h;
    h.init(m, {{1, 0, 1, ""}}, {0, 0, 1, 0, 0});
    RandomLevel &lv = h.level;
    const struct {
        double g00, g10, g11;
        bool singular;
    } cases[] = {{4.813973475, -0.2741955514 / 525960, 0.0461896424 / (525960.0 * 525960.0), false},
                 {4.813973475, 0.0, 1e-13, true}};
    for (const auto &c : cases) {
        const double cells[5] = {0, 0, c.g00, c.g10, c.g11};
        for (int i = 0; i < 5; i++) h.expr_cells[size_t(i)] = cells[i];
        EXPECT_EQ(vt_g_matrix(&h.ctx), 0);
        EXPECT_FALSE(lv.g_indefinite) << c.g11;
        EXPECT_EQ(bool(lv.g_singular), c.singular) << c.g11;
        if (!c.singular) {
            EXPECT_NEAR(lv.logdet_g, std::log(c.g00 * c.g11 - c.g10 * c.g10), 1e-9) << c.g11;
        }
    }
}

}  // namespace

// ---- the analytic gradient against central differences ----------------------------------
//
// Random-intercept models with their partial derivatives by the parameters, the mixed
// derivatives by effect and parameter and the third derivatives the adaptive rule needs.
// Parameters: normal (mean, residual variance, G); logistic and Poisson (b0, b1, G).

// The linear predictor's derivatives by (b0, b1, G, u).
void eta_derivs(const double *row, double *dv) {
    dv[0] = 1.0;
    dv[1] = row[1];
    dv[2] = 0.0;
    dv[3] = 1.0;
}
void logistic_dp(const double *row, const double *th, const double *u, int, double *out) {
    double p = 1.0 / (1.0 + std::exp(-(th[0] + th[1] * row[1] + u[0]))), dv[4];
    eta_derivs(row, dv);
    for (int k = 0; k < 3; k++) out[k] = (row[0] - p) * dv[k];
}
void logistic_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double p = 1.0 / (1.0 + std::exp(-(th[0] + th[1] * row[1] + u[0]))), w = p * (1 - p), dv[4];
    eta_derivs(row, dv);
    for (int c = 0; c < n; c++) mixed[c] = -w * dv[c];
    for (int v = 0; v < n + 1; v++) third[v] = -w * (1 - 2 * p) * dv[v];
}
void poisson_dp(const double *row, const double *th, const double *u, int, double *out) {
    double mu = std::exp(th[0] + th[1] * row[1] + u[0]), dv[4];
    eta_derivs(row, dv);
    for (int k = 0; k < 3; k++) out[k] = (row[0] - mu) * dv[k];
}
void poisson_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double mu = std::exp(th[0] + th[1] * row[1] + u[0]), dv[4];
    eta_derivs(row, dv);
    for (int c = 0; c < n; c++) mixed[c] = -mu * dv[c];
    for (int v = 0; v < n + 1; v++) third[v] = -mu * dv[v];
}
// G is the third parameter; the means are 0.
// A random intercept whose mean is the first parameter (the normal model's mean then
// enters through the effect only): the chain rule through the means.
void mean_exprs(const double *th, const double *, double *out) {
    out[0] = th[0];
    out[1] = th[2];
}
void mean_dexprs(const double *, double *out) {
    std::fill(out, out + 2 * 3, 0.0);
    out[0] = 1.0;
    out[1 * 3 + 2] = 1.0;
}
void shifted_eval(const double *row, const double *th, const double *u, int q, double *ll, double *d1, double *d2) {
    const double v[1] = {u[0] - th[0]};
    normal_eval(row, th, v, q, ll, d1, d2);
}
void shifted_dp(const double *row, const double *th, const double *u, int, double *out) {
    double r = row[0] - u[0];
    out[0] = 0.0;
    out[1] = -0.5 / th[1] + 0.5 * r * r / (th[1] * th[1]);
    out[2] = 0.0;
}
void shifted_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double r = row[0] - u[0], s2 = th[1];
    mixed[0] = 0.0;
    mixed[1] = -r / (s2 * s2);
    mixed[2] = 0.0;
    for (int v = 0; v < n + 1; v++) third[v] = v == 1 ? 1.0 / (s2 * s2) : 0.0;
}

// A discrete intercept whose first support point and two given probabilities move with
// the third parameter; the last point is implied.
void moving_support(const double *th, const double *, double *out) {
    out[0] = th[2] - 1.0;
    out[1] = 0.3 + 0.2 * th[2];
    out[2] = 0.5;
    out[3] = 0.5 - 0.1 * th[2];
}
void moving_support_d(const double *, double *out) {
    std::fill(out, out + 4 * 3, 0.0);
    out[0 * 3 + 2] = 1.0;
    out[1 * 3 + 2] = 0.2;
    out[3 * 3 + 2] = -0.1;
}

// A random intercept and slope: G = [g11 g21; g21 g22] from the last three parameters.
void slope_dp(const double *row, const double *th, const double *u, int, double *out) {
    double x = row[1], p = 1.0 / (1.0 + std::exp(-(th[0] + th[1] * x + u[0] + u[1] * x)));
    out[0] = row[0] - p;
    out[1] = (row[0] - p) * x;
    out[2] = out[3] = out[4] = 0.0;
}
// The intercept and slope with a G of rank one at every parameter value: G = v v' with
// v = (a, b), the last two parameters, so the singular-G forms carry every evaluation.
void rank1_exprs(const double *th, const double *, double *out) {
    out[0] = out[1] = 0.0;
    out[2] = th[2] * th[2];
    out[3] = th[2] * th[3];
    out[4] = th[3] * th[3];
}
void rank1_dexprs(const double *th, double *out) {
    std::fill(out, out + 5 * 4, 0.0);
    out[2 * 4 + 2] = 2 * th[2];
    out[3 * 4 + 2] = th[3];
    out[3 * 4 + 3] = th[2];
    out[4 * 4 + 3] = 2 * th[3];
}
void rank1_dp(const double *row, const double *th, const double *u, int, double *out) {
    double x = row[1], p = 1.0 / (1.0 + std::exp(-(th[0] + th[1] * x + u[0] + u[1] * x)));
    out[0] = row[0] - p;
    out[1] = (row[0] - p) * x;
    out[2] = out[3] = 0.0;
}
void rank1_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    const double x = row[1], dv[6] = {1.0, x, 0, 0, 1.0, x};   // (b0 b1 a b u0 u1)
    slope_derivs(row, th, u, n, dv, mixed, third);
}

// The linear model with a random intercept and slope under the same G of rank one;
// parameters (b0, s2, a, b). Its third derivatives by the effects vanish.
void lin_slope_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double x = row[1], r = row[0] - th[0] - u[0] - u[1] * x;
    *ll = -0.5 * (1.8378770664093453 + std::log(th[1]) + r * r / th[1]);
    d1[0] = r / th[1];
    d1[1] = r * x / th[1];
    d2[0] = -1.0 / th[1];
    d2[1] = -x / th[1];
    d2[2] = -x * x / th[1];
}
void lin_slope_dp(const double *row, const double *th, const double *u, int n, double *out) {
    double r = row[0] - th[0] - u[0] - u[1] * row[1];
    out[0] = r / th[1];
    out[1] = -0.5 / th[1] + 0.5 * r * r / (th[1] * th[1]);
    for (int p = 2; p < n; p++) out[p] = 0.0;
}
void lin_slope_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double x = row[1], r = row[0] - th[0] - u[0] - u[1] * x, s2 = th[1];
    const double du[2] = {1.0, x};
    for (int rr = 0; rr < 2; rr++)
        for (int c = 0; c < n; c++) mixed[rr * n + c] = c == 0 ? -du[rr] / s2 : c == 1 ? -r * du[rr] / (s2 * s2) : 0.0;
    for (int v = 0; v < n + 2; v++) {
        double f = v == 1 ? 1.0 / (s2 * s2) : 0.0;
        third[v * 3 + 0] = f;
        third[v * 3 + 1] = f * x;
        third[v * 3 + 2] = f * x * x;
    }
}

struct GradCase {
    const char *name;
    LkModel model;
    int kind;                       // data of make_data
    bool adaptive;
    int Q;
    std::vector<std::vector<double>> points;
    int method = 0;                 // 3: importance sampling with Q kept draws
    bool noadscale = false;         // adaptive centring without adaptive scaling
    double qscalefac = 1.0;
    bool read_data = false;         // read mode 1: the data set read at every pass
};

// A model with its analytic third derivatives, expression derivatives and parameter derivatives.
static LkModel with(LkModel m, void (*d3)(const double *, const double *, const double *, int, int, double *, double *),
                    void (*dexprs)(const double *, double *),
                    void (*dp)(const double *, const double *, const double *, int, double *)) {
    m.eval_d3 = d3;
    m.dexprs = dexprs;
    m.eval_dp = dp;
    return m;
}

// The one-effect models the quadrature tests share, with all their derivative routines.
static LkModel logistic_model() {
    return with({3, 1, false, logistic_eval, intercept_exprs}, logistic_d3, intercept_dexprs, logistic_dp);
}
static LkModel poisson_model() {
    return with({3, 1, false, poisson_eval, intercept_exprs}, poisson_d3, intercept_dexprs, poisson_dp);
}
static LkModel shifted_model() { return with({3, 1, false, shifted_eval, mean_exprs}, shifted_d3, mean_dexprs, shifted_dp); }
// Two effects: a random slope, and the same with a G of rank one.
static LkModel slope_model() { return with({5, 2, false, slope_eval, slope_exprs}, slope_d3, slope_dexprs, slope_dp); }
static LkModel rank1_model() { return with({4, 2, false, slope_eval, rank1_exprs}, rank1_d3, rank1_dexprs, rank1_dp); }
// A discrete level whose support moves with the parameters.
static LkModel discrete_model() {
    LkModel m{3, 1, false, logistic_eval, moving_support, nullptr, moving_support_d, 4, 3};
    m.eval_dp = logistic_dp;
    return m;
}

TEST(QuadratureGradient, AgreesWithCentralDifferencesOfTheObjective) {
    const LkModel normal = with({3, 1, false, normal_eval, intercept_exprs}, normal_d3, intercept_dexprs, normal_dp);
    const LkModel shifted = shifted_model();
    const LkModel logistic = logistic_model();
    const LkModel poisson = poisson_model();
    LkModel discrete = discrete_model();
    LkModel discrete_poisson = discrete;
    discrete_poisson.eval = poisson_eval;
    discrete_poisson.eval_dp = poisson_dp;
    const std::vector<std::vector<double>> normal_points = {{1.0, 0.8, 0.5}, {0.2, 2.0, 3.0}, {1.5, 0.3, 0.05}};
    const std::vector<std::vector<double>> glm_points = {{0.3, 1.0, 1.2}, {-0.5, 2.0, 4.0}, {0.2, -0.3, 0.1}};
    const LkModel slope = slope_model();
    const std::vector<std::vector<double>> slope_points = {{0.3, 1.0, 1.2, 0.3, 0.5}, {-0.2, 0.6, 0.5, -0.2, 0.9}};
    const LkModel rank1 = rank1_model();
    const std::vector<std::vector<double>> rank1_points = {{0.3, 1.0, 1.1, 0.4}, {-0.2, 0.6, 0.7, -0.5}};
    const LkModel lin_rank1 = with({4, 2, false, lin_slope_eval, rank1_exprs}, lin_slope_d3, rank1_dexprs, lin_slope_dp);
    const std::vector<std::vector<double>> lin_points = {{1.0, 0.8, 0.9, 0.3}, {0.5, 1.5, 0.4, -0.7}};
    const GradCase cases[] = {
        {"normal, adaptive Laplace", normal, 0, true, 1, normal_points},
        {"normal, adaptive", normal, 0, true, 5, normal_points},
        {"normal, non-adaptive", normal, 0, false, 7, normal_points},
        {"normal with a mean, adaptive", shifted, 0, true, 3, normal_points},
        {"normal with a mean, non-adaptive", shifted, 0, false, 7, normal_points},
        {"logistic, adaptive Laplace", logistic, 1, true, 1, glm_points},
        {"logistic, adaptive", logistic, 1, true, 5, glm_points},
        {"logistic, non-adaptive", logistic, 1, false, 9, glm_points},
        {"poisson, adaptive", poisson, 2, true, 4, glm_points},
        {"poisson, non-adaptive", poisson, 2, false, 9, glm_points},
        {"logistic, importance sampling", logistic, 1, true, 50, glm_points, 3},
        {"poisson, non-adaptive importance sampling", poisson, 2, false, 50, glm_points, 3},
        {"logistic, discrete", discrete, 1, false, 1, {{0.3, 1.0, 0.0}, {-0.2, 0.5, 0.4}}, 4},
        {"poisson, discrete", discrete_poisson, 2, false, 1, {{0.5, 0.4, 0.2}}, 4},
        {"logistic, adaptive without adaptive scaling", logistic, 1, true, 5, glm_points, 0, true},
        {"poisson, adaptive, QSCALEFAC 1.5", poisson, 2, true, 4, glm_points, 0, false, 1.5},
        {"poisson, adaptive, reading the data set", poisson, 2, true, 4, glm_points, 0, false, 1.0, true},
        {"logistic intercept and slope, adaptive", slope, 1, true, 3, slope_points},
        {"logistic intercept and slope, Laplace", slope, 1, true, 1, slope_points},
        {"logistic intercept and slope, non-adaptive", slope, 1, false, 8, slope_points},
        {"logistic, singular G of rank one, adaptive", rank1, 1, true, 3, rank1_points},
        {"logistic, singular G of rank one, Laplace", rank1, 1, true, 1, rank1_points},
        {"normal, singular G of rank one, adaptive", lin_rank1, 0, true, 3, lin_points},
    };
    for (const GradCase &c : cases) {
        std::vector<LkRow> rows = make_data(7, c.kind, 41);
        for (const std::vector<double> &th : c.points) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << th[0] << ", " << th[1] << ", " << th[2] << " ...");
            LkHarness h;
            h.init(c.model, rows, th);
            h.ctx.adaptive = c.adaptive;
            h.ctx.adaptive_scale = c.adaptive && !c.noadscale;
            h.ctx.method = c.method;
            h.ctx.qscalefac = c.qscalefac;
            if (c.read_data) {
                h.ctx.nosortsub = 1;
                h.ctx.subject_modes = nullptr;
            }
            std::vector<double> grad;
            double f = h.evaluate_gradient(c.Q, grad);
            ASSERT_LT(f, kVtFailValue);
            // Later values on the same rule (and the same importance draws).
            auto value = [&h]() {
                vt_objective(&h.ctx);
                return h.ctx.objective_value;
            };
            EXPECT_NEAR(value(), f, 1e-12 * std::fabs(f));
            if (c.read_data) {
                EXPECT_EQ(h.ctx.read_mode, kVtReadDataSet);
            }
            for (int k = 0; k < c.model.n_params; k++) {
                double step = 1e-5 * std::max(1.0, std::fabs(th[size_t(k)])), fs[2];
                for (int side = 0; side < 2; side++) {
                    h.x[size_t(k)] = th[size_t(k)] + (side ? step : -step);
                    fs[side] = value();
                }
                h.x[size_t(k)] = th[size_t(k)];
                double fd = (fs[1] - fs[0]) / (2 * step);
                EXPECT_NEAR(grad[size_t(k)], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
        }
    }
}

// The mode search's last walk, at the mode, gathers the sensitivities' sums and, on a
// one-point grid, the point's cell and gradient arrays. A program that keeps values
// between runs takes the separate walk and runs the point: both ways give the same bits,
// the first with fewer runs.
TEST(QuadratureGradient, TheWalkAtTheModeServesTheSensitivitiesAndTheOnePoint) {
    const LkModel logistic = logistic_model();
    const LkModel slope = slope_model();
    const LkModel rank1 = rank1_model();
    struct Case {
        const char *name;
        LkModel model;
        int Q;
        std::vector<double> theta;
        bool read_data;
    } cases[] = {
        {"logistic, Laplace", logistic, 1, {0.3, 1.0, 1.2}, false},
        {"logistic, Laplace, reading the data set", logistic, 1, {0.3, 1.0, 1.2}, true},
        {"logistic, five points", logistic, 5, {-0.5, 2.0, 4.0}, false},
        {"intercept and slope, Laplace", slope, 1, {0.3, 1.0, 1.2, 0.3, 0.5}, false},
        {"singular G of rank one, Laplace", rank1, 1, {0.3, 1.0, 1.1, 0.4}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double f[2];
        std::vector<double> grad[2];
        int runs[2];
        for (int keeps = 0; keeps < 2; keeps++) {
            LkHarness h;
            h.init(c.model, make_data(7, 1, 41), c.theta);
            h.ctx.keeps_program_state = keeps;
            if (c.read_data) {
                h.ctx.nosortsub = 1;
                h.ctx.subject_modes = nullptr;
            }
            f[keeps] = h.evaluate_gradient(c.Q, grad[keeps]);
            runs[keeps] = h.runs;
        }
        ASSERT_LT(f[0], kVtFailValue);
        EXPECT_EQ(std::memcmp(&f[0], &f[1], sizeof(double)), 0) << f[0] << " " << f[1];
        ASSERT_EQ(grad[0].size(), grad[1].size());
        for (size_t k = 0; k < grad[0].size(); k++)
            EXPECT_EQ(std::memcmp(&grad[0][k], &grad[1][k], sizeof(double)), 0) << "parameter " << k;
        EXPECT_LT(runs[0], runs[1]);
    }
}

// A normal response linear in the effects has its mode one Newton step from anywhere: once
// a search has ended on the walk after its first step, the next subject's search gathers
// on that walk, which then serves the sensitivities and the one point. From the modes of
// the last evaluation, an evaluation at moved parameters runs each observation twice (a
// lean walk and the walk at the mode) and once more per subject for its set-up, with the
// bits of the separate walks a program that keeps values between runs takes.
TEST(QuadratureGradient, AModeOneStepAwayIsGatheredOnTheWalkAfterTheStep) {
    const LkModel lin_slope = with({5, 2, false, lin_slope_eval, slope_exprs}, lin_slope_d3, slope_dexprs, lin_slope_dp);
    const std::vector<LkRow> rows = make_data(9, 0, 17);
    const std::vector<double> start = {1.0, 0.8, 0.9, 0.3, 0.5}, moved = {1.2, 0.6, 1.4, -0.2, 0.7};
    double f[2];
    std::vector<double> grad[2];
    int runs[2];
    for (int keeps = 0; keeps < 2; keeps++) {
        LkHarness h;
        h.init(lin_slope, rows, start);
        h.ctx.keeps_program_state = keeps;
        std::vector<double> g;
        ASSERT_LT(h.evaluate_gradient(1, g), kVtFailValue);
        std::copy(moved.begin(), moved.end(), h.x.begin());
        h.runs = 0;
        h.ctx.deriv_order = 1;
        vt_objective(&h.ctx);
        h.ctx.deriv_order = 0;
        f[keeps] = h.ctx.objective_value;
        grad[keeps].assign(h.optrec.gradient, h.optrec.gradient + 5);
        runs[keeps] = h.runs;
        EXPECT_TRUE(h.messages().empty());
    }
    ASSERT_LT(f[0], kVtFailValue);
    EXPECT_EQ(std::memcmp(&f[0], &f[1], sizeof(double)), 0) << f[0] << " " << f[1];
    ASSERT_EQ(grad[0].size(), grad[1].size());
    for (size_t k = 0; k < grad[0].size(); k++)
        EXPECT_EQ(std::memcmp(&grad[0][k], &grad[1][k], sizeof(double)), 0) << "parameter " << k;
    EXPECT_EQ(runs[0], 2 * int(rows.size()) + 9);
}

// Each subject's points are formed once, at its set-up, and read back by its observations:
// the same bits as a level without the table, which forms them at every observation, for
// the value, the gradient and the prediction pass's weights and their derivatives, also
// with dead points (an abscissa whose weight underflowed) on the grid.
TEST(QuadratureGradient, PointsReadFromTheSubjectsTableAreThoseFormedPerObservation) {
    const LkModel logistic = logistic_model();
    const LkModel poisson = poisson_model();
    const LkModel shifted = shifted_model();
    const LkModel slope = slope_model();
    const LkModel rank1 = rank1_model();
    LkModel discrete = discrete_model();
    struct Case {
        const char *name;
        LkModel model;
        int kind;
        std::vector<double> theta;
        int Q;
        bool adaptive;
        int method = kVtMethodGauss;
        bool noadscale = false;
        bool read_data = false;
    } cases[] = {
        {"intercept and slope, adaptive", slope, 1, {0.3, 1.0, 1.2, 0.3, 0.5}, 5, true},
        {"intercept and slope, without adaptive scaling", slope, 1, {0.3, 1.0, 1.2, 0.3, 0.5}, 5, true, kVtMethodGauss, true},
        {"intercept and slope, non-adaptive", slope, 1, {-0.2, 0.6, 0.5, -0.2, 0.9}, 6, false},
        {"normal with a mean, non-adaptive", shifted, 0, {1.0, 0.8, 0.5}, 7, false},
        {"singular G of rank one, adaptive", rank1, 1, {0.3, 1.0, 1.1, 0.4}, 3, true},
        {"logistic, Laplace", logistic, 1, {0.3, 1.0, 1.2}, 1, true},
        {"intercept and slope, importance sampling", slope, 1, {0.3, 1.0, 1.2, 0.3, 0.5}, 20, true, kVtMethodIsamp},
        {"poisson, non-adaptive importance sampling", poisson, 2, {0.5, 0.4, 0.6}, 20, false, kVtMethodIsamp},
        {"logistic, discrete", discrete, 1, {0.3, 1.0, 0.0}, 1, false, kVtMethodDiscrete},
        {"poisson, adaptive, reading the data set", poisson, 2, {0.5, 0.4, 0.6}, 4, true, kVtMethodGauss, false, true},
    };
    for (const Case &c : cases) {
        const bool can_kill = c.method == kVtMethodGauss && c.Q > 1;
        double alive = 0.0;
        for (bool dead : {false, true}) {
            if (dead && !can_kill) continue;
            SCOPED_TRACE(testing::Message() << c.name << (dead ? ", dead points" : ""));
            // Two harnesses through the same evaluations, one then without its table: each
            // pass starts its mode searches where the last one left them.
            auto passes = [&](bool table) {
                LkHarness h;
                h.init(c.model, make_data(7, c.kind, 41), c.theta);
                h.ctx.adaptive = c.adaptive;
                h.ctx.adaptive_scale = c.adaptive && !c.noadscale;
                h.ctx.method = c.method;
                if (c.read_data) {
                    h.ctx.nosortsub = 1;
                    h.ctx.subject_modes = nullptr;
                }
                std::vector<double> grad, out;
                out.push_back(h.evaluate_gradient(c.Q, grad));
                EXPECT_NE(h.level.point_table, nullptr);
                if (!table) h.level.point_table = nullptr;
                if (dead) h.ctx.gh_log_weights[0] = -kNumBig;
                const int n = c.model.n_params, G = h.level.grid_size;
                std::vector<double> weights(static_cast<size_t>(G)), weight_grads(static_cast<size_t>(n) * G);
                // Value and gradient, then (predicting) the point weights and their derivatives.
                for (bool predict : {false, true}) {
                    h.level.point_weights = predict ? weights.data() : nullptr;
                    h.level.point_gradients = predict ? weight_grads.data() : nullptr;
                    h.ctx.keep_point_weights = predict;
                    h.ctx.deriv_order = 1;
                    vt_objective(&h.ctx);
                    h.ctx.deriv_order = 0;
                    out.push_back(h.ctx.objective_value);
                    out.insert(out.end(), h.optrec.gradient, h.optrec.gradient + n);
                }
                h.ctx.keep_point_weights = 0;
                out.insert(out.end(), weights.begin(), weights.end());
                out.insert(out.end(), weight_grads.begin(), weight_grads.end());
                return out;
            };
            const std::vector<double> read = passes(true), formed = passes(false);
            ASSERT_EQ(read.size(), formed.size());
            ASSERT_LT(read[1], kVtFailValue);
            for (size_t i = 0; i < read.size(); i++)
                EXPECT_EQ(std::memcmp(&read[i], &formed[i], sizeof(double)), 0) << "entry " << i << ": " << read[i] << " " << formed[i];
            if (!dead) alive = read[1];
            if (dead) {
                EXPECT_NE(read[1], alive) << "no point died";
            }
        }
    }
}

// A pass asked for the gradient whose set-up left out the subject-gradient work vector
// cannot carry it cell by cell: the gradient it hands back is the differenced one, never
// the zeros it started from.
TEST(QuadratureGradient, WithoutItsWorkArraysIsDifferencedNotLeftAtZero) {
    LkModel discrete = discrete_model();
    const std::vector<double> th = {0.3, 1.0, 0.0};
    LkHarness h;
    h.init(discrete, make_data(7, 1, 41), th);
    h.ctx.method = kVtMethodDiscrete;
    h.ctx.adaptive = h.ctx.adaptive_scale = 0;
    h.level.n_pair = nullptr;
    std::vector<double> got;
    const double f = h.evaluate_gradient(1, got);
    ASSERT_LT(f, kVtFailValue);
    auto value = [&h]() {
        vt_objective(&h.ctx);
        return h.ctx.objective_value;
    };
    EXPECT_NEAR(value(), f, 1e-12 * std::fabs(f));
    for (int k = 0; k < 3; k++) {
        const double step = 1e-5 * std::max(1.0, std::fabs(th[size_t(k)]));
        double fs[2];
        for (int side = 0; side < 2; side++) {
            h.x[size_t(k)] = th[size_t(k)] + (side ? step : -step);
            fs[side] = value();
        }
        h.x[size_t(k)] = th[size_t(k)];
        const double fd = (fs[1] - fs[0]) / (2 * step);
        EXPECT_NE(got[size_t(k)], 0.0) << "parameter " << k;
        EXPECT_NEAR(got[size_t(k)], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
    }
}

TEST(QuadratureGradient, ReplicateWeightsAndOuterProductsOfTheSubjectGradients) {
    // The weight is the subject number (a variable of the data); each subject's gradient
    // comes from a pass over that subject alone.
    LkModel m{3, 1, false, logistic_eval, intercept_exprs};
    m.eval_d3 = logistic_d3;
    m.dexprs = intercept_dexprs;
    m.eval_dp = logistic_dp;
    const std::vector<double> th = {0.3, 1.0, 1.2};
    std::vector<LkRow> rows = make_data(5, 1, 17);
    std::vector<double> total(3, 0.0), outer(6, 0.0);
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        LkHarness one;
        one.init(m, std::vector<LkRow>(rows.begin() + long(a), rows.begin() + long(b)), th);
        std::vector<double> t;
        one.evaluate_gradient(3, t);
        double r = rows[b - 1].s;
        for (int i = 0; i < 3; i++) {
            total[size_t(i)] += r * t[size_t(i)];
            for (int j = 0; j <= i; j++) outer[size_t(i * (i + 1) / 2 + j)] += r * t[size_t(i)] * t[size_t(j)];
        }
        a = b;
    }
    LkHarness h;
    h.init(m, rows, th);
    h.ctx.replicate = 1;
    h.ctx.replicate_value = &h.s_cell;
    h.ctx.empirical = 1;
    h.ctx.converged = 1;
    h.ctx.empirical_matrix = h.block(6);
    std::vector<double> grad;
    h.evaluate_gradient(3, grad);
    EXPECT_EQ(h.ctx.empirical_done, 1);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(grad[size_t(i)], total[size_t(i)], 1e-12);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(h.ctx.empirical_matrix[i], outer[size_t(i)], 1e-12);
    // A later evaluation at the converged point leaves the outer products alone.
    std::vector<double> kept(h.ctx.empirical_matrix, h.ctx.empirical_matrix + 6);
    h.x[0] = 0.5;
    h.evaluate_gradient(3, grad);
    EXPECT_EQ(std::vector<double>(h.ctx.empirical_matrix, h.ctx.empirical_matrix + 6), kept);
}

// A prediction pass over one subject with derivatives: its normalised point weights
// and their parameter derivatives (n per point).
struct WeightPass {
    std::vector<double> w, dw;
};
WeightPass prediction_pass(LkHarness &h, int n) {
    const size_t G = size_t(h.level.grid_size);
    WeightPass r{std::vector<double>(G, 0.0), std::vector<double>(G * size_t(n), 0.0)};
    h.level.point_weights = r.w.data();
    h.level.point_gradients = r.dw.data();
    h.level.cur_subject = h.level.subjects;
    h.ctx.keep_point_weights = 1;
    h.ctx.deriv_order = 1;
    vt_objective(&h.ctx);
    h.level.point_weights = h.level.point_gradients = nullptr;
    return r;
}

TEST(QuadratureGradient, DerivativesOfThePredictionPassPointWeights) {
    // The normalised point weights of one subject, differenced against the derivatives the
    // pass leaves after them: a discrete support that moves with the parameters, a rule
    // whose points move with G's factor and, adaptively, points that move with the mode
    // and with the factor of the inverse Hessian there (one and two effects, a G of rank
    // one among them).
    LkModel discrete = discrete_model();
    LkModel poisson{3, 1, false, poisson_eval, intercept_exprs, poisson_d3, intercept_dexprs};
    poisson.eval_dp = poisson_dp;
    LkModel slope{5, 2, false, slope_eval, slope_exprs, slope_d3, slope_dexprs};
    slope.eval_dp = slope_dp;
    LkModel rank1{4, 2, false, slope_eval, rank1_exprs, rank1_d3, rank1_dexprs};
    rank1.eval_dp = rank1_dp;
    const std::vector<double> glm = {0.5, 0.4, 0.6}, two = {0.3, 1.0, 1.2, 0.3, 0.5}, one = {0.3, 1.0, 1.1, 0.4};
    struct Case {
        const char *name;
        const LkModel *m;
        int kind, Q, method;
        std::vector<double> th;
        bool adaptive = false, scaled = false;
    } cases[] = {
        {"discrete", &discrete, 1, 1, kVtMethodDiscrete, {0.3, 1.0, 0.4}},
        {"non-adaptive Gauss-Hermite", &poisson, 2, 5, kVtMethodGauss, glm},
        {"adaptive, one point", &poisson, 2, 1, kVtMethodGauss, glm, true, true},
        {"adaptive, three points", &poisson, 2, 3, kVtMethodGauss, glm, true, true},
        {"adaptive, five points", &poisson, 2, 5, kVtMethodGauss, glm, true, true},
        {"adaptive centring alone, five points", &poisson, 2, 5, kVtMethodGauss, glm, true, false},
        {"two effects, adaptive, 2 x 2 points", &slope, 1, 2, kVtMethodGauss, two, true, true},
        {"two effects, adaptive, 5 x 5 points", &slope, 1, 5, kVtMethodGauss, two, true, true},
        {"two effects, G of rank one, adaptive, 3 x 3 points", &rank1, 1, 3, kVtMethodGauss, one, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LkRow> rows = make_data(3, c.kind, 43);
        rows.resize(size_t(std::count_if(rows.begin(), rows.end(), [](const LkRow &r) { return r.s == 1; })));
        LkHarness h;
        h.init(*c.m, rows, c.th);
        h.ctx.method = c.method;
        h.ctx.adaptive = c.adaptive;
        h.ctx.adaptive_scale = c.scaled;
        // The differences re-run the mode search at every x, starting from the mode of the
        // pass before; it stops once its Newton step is below EBTOL, so each mode is off by
        // up to EBTOL, differently at each x. At the default (about 1e-12) that error over
        // the 2h of a small step swamps the quotient (1e-3 relative at h = 1e-4); a tight
        // EBTOL and a fourth-order difference over a wider step leave the reference good
        // to about 1e-11.
        h.ctx.ebtol = 1e-14;
        std::vector<double> grad;
        ASSERT_LT(h.evaluate_gradient(c.Q, grad), kVtFailValue);
        const int G = h.level.grid_size, n = c.m->n_params;
        const WeightPass at = prediction_pass(h, n);
        EXPECT_EQ(h.ctx.deriv_order, 1);
        h.ctx.deriv_order = 0;
        std::vector<double> w(size_t(G), 0.0);
        h.level.point_weights = w.data();
        for (int k = 0; k < n; k++) {
            const double step = 1e-3, offsets[4] = {-2.0, -1.0, 1.0, 2.0};
            std::vector<double> side[4];
            for (int sd = 0; sd < 4; sd++) {
                h.x[size_t(k)] = c.th[size_t(k)] + offsets[sd] * step;
                vt_objective(&h.ctx);
                side[sd] = w;
            }
            h.x[size_t(k)] = c.th[size_t(k)];
            for (int j = 0; j < G; j++) {
                const size_t p = size_t(j);
                const double fd = (8.0 * (side[2][p] - side[1][p]) - (side[3][p] - side[0][p])) / (12.0 * step);
                EXPECT_NEAR(at.dw[p * size_t(n) + size_t(k)], fd, 1e-8 * std::max(1.0, std::fabs(fd)))
                    << "point " << j << ", parameter " << k;
            }
        }
    }
}

TEST(QuadratureGradient, AdaptiveWeightsOfALinearModelAreTheRulesOwn) {
    // With a normal response the joint density is exactly normal in the effects, so the
    // adaptive rule standardises it exactly: the normalised weights are the Gauss-Hermite
    // weights over sqrt(pi) (published five-point values) at every parameter value, and
    // their derivatives vanish although the mode and the scale move with the parameters.
    LkModel normal{3, 1, false, normal_eval, intercept_exprs, normal_d3, intercept_dexprs};
    normal.eval_dp = normal_dp;
    const double sqrt_pi = 1.7724538509055160273;
    std::vector<double> rule = {0.01995324205904591 / sqrt_pi, 0.3936193231522412 / sqrt_pi, 0.9453087204829419 / sqrt_pi,
                                0.3936193231522412 / sqrt_pi, 0.01995324205904591 / sqrt_pi};
    std::sort(rule.begin(), rule.end());
    std::vector<LkRow> rows = make_data(2, 0, 29);
    rows.resize(size_t(std::count_if(rows.begin(), rows.end(), [](const LkRow &r) { return r.s == 1; })));
    for (const std::vector<double> &th : {std::vector<double>{1.0, 0.8, 0.5}, std::vector<double>{-0.4, 2.5, 3.0}}) {
        SCOPED_TRACE(testing::Message() << "at " << th[0] << ", " << th[1] << ", " << th[2]);
        LkHarness h;
        h.init(normal, rows, th);
        std::vector<double> grad;
        ASSERT_LT(h.evaluate_gradient(5, grad), kVtFailValue);
        WeightPass at = prediction_pass(h, 3);
        std::sort(at.w.begin(), at.w.end());
        for (size_t j = 0; j < rule.size(); j++) EXPECT_NEAR(at.w[j], rule[j], 1e-14) << "weight " << j;
        for (double d : at.dw) EXPECT_NEAR(d, 0.0, 1e-13);
    }
}

TEST(QuadratureGradient, PointWeightDerivativesThePassCannotFormAreMissing) {
    // A singular G under adaptive centring without adaptive scaling, and a discrete level
    // set up without the cells' gradient arrays: the weights come, their derivatives are
    // missing (not what an earlier pass left), and the pass keeps asking for derivatives.
    LkModel rank1{4, 2, false, slope_eval, rank1_exprs, rank1_d3, rank1_dexprs};
    rank1.eval_dp = rank1_dp;
    LkModel discrete = discrete_model();
    struct Case {
        const char *name;
        const LkModel *m;
        int Q, method;
        std::vector<double> th;
    } cases[] = {
        {"singular G, adaptive centring alone", &rank1, 3, kVtMethodGauss, {0.3, 1.0, 1.1, 0.4}},
        {"discrete, no gradient arrays", &discrete, 1, kVtMethodDiscrete, {0.3, 1.0, 0.4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LkRow> rows = make_data(3, 1, 43);
        rows.resize(size_t(std::count_if(rows.begin(), rows.end(), [](const LkRow &r) { return r.s == 1; })));
        LkHarness h;
        h.init(*c.m, rows, c.th);
        h.ctx.method = c.method;
        h.ctx.adaptive = c.method == kVtMethodGauss;
        h.ctx.adaptive_scale = 0;
        ASSERT_LT(h.evaluate(c.Q), kVtFailValue);
        h.level.cur_subject = h.level.subjects;
        if (c.method == kVtMethodDiscrete) h.level.n_pair = nullptr;
        const int G = h.level.grid_size, n = c.m->n_params;
        std::vector<double> w(size_t(G), 0.0), dw(size_t(G) * size_t(n), 7.0);   // 7: left by an earlier pass
        h.level.point_weights = w.data();
        h.level.point_gradients = dw.data();
        h.ctx.keep_point_weights = 1;
        h.ctx.deriv_order = 1;
        ASSERT_LT(vt_objective(&h.ctx), 1);
        EXPECT_LT(h.ctx.objective_value, kVtFailValue);
        EXPECT_EQ(h.ctx.deriv_order, 1);
        double sum = 0.0;
        for (double v : w) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-15);
        for (size_t i = 0; i < dw.size(); i++) EXPECT_TRUE(num_is_missing(dw[i])) << "entry " << i << ": " << dw[i];
    }
}

TEST(QuadratureGradient, WithoutRandomEffectsTheObservationsOwnGradients) {
    std::vector<LkRow> rows = make_data(4, 0, 8);
    LkModel m{3, 1, false, normal_eval, nullptr};
    m.eval_dp = normal_dp;
    LkHarness h;
    h.init(m, rows, {1.0, 0.8, 0.0}, 0);
    std::vector<double> grad;
    h.evaluate_gradient(1, grad);
    LD g0 = 0, g1 = 0;
    for (const LkRow &r : rows) {
        LD e = r.y - 1.0L;
        g0 -= e / 0.8L;
        g1 -= -0.5L / 0.8L + 0.5L * e * e / (0.8L * 0.8L);
    }
    EXPECT_NEAR(grad[0], double(g0), 1e-12 * std::fabs(double(g0)));
    EXPECT_NEAR(grad[1], double(g1), 1e-12 * std::fabs(double(g1)));
    EXPECT_EQ(grad[2], 0.0);
}

TEST(QuadratureGradient, AFailedEvaluationGivesTheGradientOfItsCaller) {
    LkModel m{3, 1, false,
              [](const double *row, const double *, const double *, int, double *ll, double *d1, double *d2) {
                  *ll = row[0] > 0.5 ? -1e30 : -1.0;
                  d1[0] = 0.0;
                  d2[0] = -1.0;
              },
              intercept_exprs};
    m.dexprs = intercept_dexprs;
    std::vector<LkRow> rows = {{0, 0, 1, ""}, {0, 0, 1, ""}, {0, 0, 2, ""}, {1, 0, 2, ""}};
    LkHarness h;
    h.init(m, rows, {0, 1, 1});
    h.ctx.dist_code = kVtDistGeneral;   // the model writes its own "impossible"
    h.ctx.adaptive = h.ctx.adaptive_scale = 0;
    auto bits = [](double g) {
        uint64_t u;
        std::memcpy(&u, &g, sizeof u);
        return u;
    };
    std::vector<double> grad;
    // While iterating, outside the extension's value-and-gradient callback: the failure
    // value rejects the point, and a gradient of ones keeps the searches going.
    EXPECT_EQ(h.evaluate_gradient(3, grad), kVtFailValue);
    for (double g : grad) EXPECT_EQ(g, 1.0);
    const double *g = h.ctx.optrec->gradient;
    h.ctx.deriv_order = 1;
    EXPECT_EQ(vt_objective(&h.ctx), 0);
    // Inside that callback the failure is reported, with no made-up gradient.
    h.ctx.external_gradient_call = 1;
    EXPECT_EQ(vt_objective(&h.ctx), 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bits(g[i]), 0xFFFFD10000000000ull);
    h.ctx.external_gradient_call = 0;
    // At the solution: the differences' last gradient when there is one, else a failure.
    h.ctx.converged = 1;
    EXPECT_EQ(vt_objective(&h.ctx), 1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bits(g[i]), 0xFFFFD10000000000ull);
    std::vector<double> fd_work = {9, 0.5, -2, 7};
    h.ctx.optrec->fd_work = fd_work.data();
    h.ctx.optrec->m = 1;
    EXPECT_EQ(vt_objective(&h.ctx), 0);
    EXPECT_EQ(std::vector<double>(g, g + 3), (std::vector<double>{0.5, -2, 7}));
    h.ctx.optrec->fd_work = nullptr;
    h.ctx.optrec->m = 0;
    // The value alone is not a failure of the call: the failure value says it.
    h.ctx.deriv_order = 0;
    EXPECT_EQ(vt_objective(&h.ctx), 0);
    EXPECT_EQ(h.ctx.objective_value, kVtFailValue);
}

TEST(QuadratureGradient, ASingularGUnderAdaptiveQuadratureMatchesTheClosedForm) {
    // G = 0: the linear model's marginal likelihood in closed form, differenced in long
    // double (the closed form holds for small negative G too). With adaptive scaling the
    // singular-G forms give the gradient; without it the objective is differenced.
    LkModel m{3, 1, false, normal_eval, intercept_exprs};
    m.eval_d3 = normal_d3;
    m.dexprs = intercept_dexprs;
    m.eval_dp = normal_dp;
    std::vector<LkRow> rows = make_data(6, 0, 11);
    const std::vector<double> th = {1.0, 0.8, 0.0};
    for (int scaled = 0; scaled < 2; scaled++) {
        SCOPED_TRACE(scaled ? "adaptive scaling" : "no adaptive scaling");
        LkHarness h;
        h.init(m, rows, th);
        h.ctx.adaptive_scale = scaled;
        std::vector<double> grad;
        double f = h.evaluate_gradient(3, grad);
        EXPECT_NEAR(f, double(normal_closed_form(rows, 1.0, 0.8, 0.0)), 1e-10 * std::fabs(f));
        const LD step = 1e-6L;
        for (int k = 0; k < 3; k++) {
            LD a[3] = {1.0L, 0.8L, 0.0L}, b[3] = {1.0L, 0.8L, 0.0L};
            a[k] -= step;
            b[k] += step;
            double ref = double(
                (normal_closed_form(rows, b[0], b[1], b[2]) - normal_closed_form(rows, a[0], a[1], a[2])) / (2 * step));
            EXPECT_NEAR(grad[size_t(k)], ref, (scaled ? 1e-8 : 1e-5) * std::max(1.0, std::fabs(ref))) << "parameter " << k;
        }
    }
}

// ---- a singular G whose null space the parameter moves ----------------------------------
//
// Linear models with q random effects on (1, x, x^2) and a free G (parameters b0, s2, then
// G's q(q+1)/2 elements). A zero variance is a zero pivot of G's factor; raising it makes G
// regular, and the factor then moves like the square root of the step.
namespace {

int q_of(int n) { return n == 5 ? 2 : 3; }
void design(double x, int q, double *z) {
    z[0] = 1.0;
    z[1] = x;
    if (q > 2) z[2] = x * x;
}
void linq_eval(const double *row, const double *th, const double *u, int q, double *ll, double *d1, double *d2) {
    double z[3], r = row[0] - th[0];
    design(row[1], q, z);
    for (int j = 0; j < q; j++) r -= u[j] * z[j];
    *ll = -0.5 * (1.8378770664093453 + std::log(th[1]) + r * r / th[1]);
    for (int i = 0; i < q; i++) {
        d1[i] = r * z[i] / th[1];
        for (int j = 0; j <= i; j++) d2[i * (i + 1) / 2 + j] = -z[i] * z[j] / th[1];
    }
}
void linq_exprs2(const double *th, const double *, double *out) {
    std::fill(out, out + 2, 0.0);
    std::copy(th + 2, th + 5, out + 2);
}
void linq_exprs3(const double *th, const double *, double *out) {
    std::fill(out, out + 3, 0.0);
    std::copy(th + 2, th + 8, out + 3);
}
void linq_dexprs2(const double *, double *out) {
    std::fill(out, out + 5 * 5, 0.0);
    for (int e = 0; e < 3; e++) out[(2 + e) * 5 + 2 + e] = 1.0;
}
void linq_dexprs3(const double *, double *out) {
    std::fill(out, out + 9 * 8, 0.0);
    for (int e = 0; e < 6; e++) out[(3 + e) * 8 + 2 + e] = 1.0;
}
void linq_dp(const double *row, const double *th, const double *u, int n, double *out) {
    int q = q_of(n);
    double z[3], r = row[0] - th[0];
    design(row[1], q, z);
    for (int j = 0; j < q; j++) r -= u[j] * z[j];
    std::fill(out, out + n, 0.0);
    out[0] = r / th[1];
    out[1] = -0.5 / th[1] + 0.5 * r * r / (th[1] * th[1]);
}
void linq_d3(const double *row, const double *th, const double *u, int q, int n, double *mixed, double *third) {
    double z[3], r = row[0] - th[0], s2 = th[1];
    design(row[1], q, z);
    for (int j = 0; j < q; j++) r -= u[j] * z[j];
    const int qq = q * (q + 1) / 2;
    for (int i = 0; i < q; i++)
        for (int c = 0; c < n; c++) mixed[i * n + c] = c == 0 ? -z[i] / s2 : c == 1 ? -r * z[i] / (s2 * s2) : 0.0;
    for (int v = 0; v < n + q; v++)
        for (int i = 0; i < q; i++)
            for (int j = 0; j <= i; j++) third[v * qq + i * (i + 1) / 2 + j] = v == 1 ? z[i] * z[j] / (s2 * s2) : 0.0;
}

// Minus the log-likelihood of y_i ~ N(b0, s2 I + Z G Z'), in long double.
LD linq_closed_form(const std::vector<LkRow> &rows, int q, const LD *th) {
    LD total = 0;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        const size_t n = b - a;
        std::vector<LD> V(n * n), r(n);
        for (size_t i = 0; i < n; i++) {
            r[i] = rows[a + i].y - th[0];
            double zi[3];
            design(rows[a + i].x, q, zi);
            for (size_t j = 0; j < n; j++) {
                double zj[3];
                design(rows[a + j].x, q, zj);
                LD v = i == j ? th[1] : 0;
                for (int k = 0; k < q; k++)
                    for (int l = 0; l < q; l++) v += zi[k] * th[2 + (k >= l ? k * (k + 1) / 2 + l : l * (l + 1) / 2 + k)] * zj[l];
                V[i * n + j] = v;
            }
        }
        LD logdet = 0;
        for (size_t j = 0; j < n; j++) {   // in-place Cholesky, then the forward solve
            for (size_t k = 0; k < j; k++)
                for (size_t i = j; i < n; i++) V[i * n + j] -= V[i * n + k] * V[j * n + k];
            LD d = std::sqrt(V[j * n + j]);
            logdet += 2 * std::log(d);
            for (size_t i = j; i < n; i++) V[i * n + j] /= d;
        }
        LD quad = 0;
        for (size_t i = 0; i < n; i++) {
            for (size_t k = 0; k < i; k++) r[i] -= V[i * n + k] * r[k];
            r[i] /= V[i * n + i];
            quad += r[i] * r[i];
        }
        total += 0.5L * (LD(n) * std::log(2 * M_PIl) + logdet + quad);
        a = b;
    }
    return total;
}

// The two-effect Poisson model with G free: parameters b0, b1, g11, g21, g22.
void poisson2_eval(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double x = row[1], mu = std::exp(th[0] + th[1] * x + u[0] + u[1] * x);
    *ll = row[0] * std::log(mu) - mu - std::lgamma(row[0] + 1.0);
    d1[0] = row[0] - mu;
    d1[1] = (row[0] - mu) * x;
    d2[0] = -mu;
    d2[1] = -mu * x;
    d2[2] = -mu * x * x;
}
void poisson2_dp(const double *row, const double *th, const double *u, int, double *out) {
    double x = row[1], mu = std::exp(th[0] + th[1] * x + u[0] + u[1] * x);
    std::fill(out, out + 5, 0.0);
    out[0] = row[0] - mu;
    out[1] = (row[0] - mu) * x;
}
void poisson2_d3(const double *row, const double *th, const double *u, int, int n, double *mixed, double *third) {
    double x = row[1], mu = std::exp(th[0] + th[1] * x + u[0] + u[1] * x);
    const double dv[7] = {1.0, x, 0, 0, 0, 1.0, x}, du[2] = {1.0, x};
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < n; c++) mixed[r * n + c] = -mu * du[r] * dv[c];
    for (int v = 0; v < n + 2; v++) {
        third[v * 3 + 0] = -mu * dv[v];
        third[v * 3 + 1] = -mu * x * dv[v];
        third[v * 3 + 2] = -mu * x * x * dv[v];
    }
}

}  // namespace

// A log-likelihood quadratic in the effects has its mode one Newton step from any point: one
// walk there gathers what the step carries to the mode exactly, so an evaluation runs each
// observation once (and each subject once more for its set-up). Value and gradient against
// the closed form and its long-double differences, and against the search that walks at the
// mode; and the same bits whatever evaluation came before (differences of the objective must
// not see where the last one left the modes).
TEST(QuadratureGradient, AQuadraticLogLikelihoodRunsEachObservationOnce) {
    const LkModel lin_slope = with({5, 2, false, lin_slope_eval, slope_exprs}, lin_slope_d3, slope_dexprs, lin_slope_dp);
    const std::vector<LkRow> rows = make_data(9, 0, 17);
    const std::vector<double> start = {1.0, 0.8, 0.9, 0.3, 0.5}, moved = {1.2, 0.6, 1.4, -0.2, 0.7};
    const int subjects = 9, n = 5;
    // Evaluations: the first, at moved parameters, and there again after one elsewhere.
    const std::vector<double> elsewhere = {0.7, 1.1, 0.6, 0.1, 0.9};
    double f[2][3];
    std::vector<double> grad[2][3];
    int runs[2][3];
    for (int quadratic = 0; quadratic < 2; quadratic++) {
        LkHarness h;
        h.init(lin_slope, rows, start);
        h.ctx.ll_quadratic = uint8_t(quadratic);
        f[quadratic][0] = h.evaluate_gradient(1, grad[quadratic][0]);
        runs[quadratic][0] = h.runs;
        for (int e = 1; e < 3; e++) {
            if (e == 2) {
                std::copy(elsewhere.begin(), elsewhere.end(), h.x.begin());
                vt_objective(&h.ctx);
            }
            std::copy(moved.begin(), moved.end(), h.x.begin());
            h.runs = 0;
            h.ctx.deriv_order = 1;
            vt_objective(&h.ctx);
            h.ctx.deriv_order = 0;
            f[quadratic][e] = h.ctx.objective_value;
            grad[quadratic][e].assign(h.optrec.gradient, h.optrec.gradient + n);
            runs[quadratic][e] = h.runs;
        }
        EXPECT_TRUE(h.messages().empty());
    }
    for (int e = 1; e < 3; e++) {
        EXPECT_EQ(runs[1][e], int(rows.size()) + subjects) << "evaluation " << e;
        EXPECT_GT(runs[0][e], runs[1][e]) << "evaluation " << e;
    }
    EXPECT_EQ(std::memcmp(&f[1][1], &f[1][2], sizeof(double)), 0) << f[1][1] << " " << f[1][2];
    for (int k = 0; k < n; k++)
        EXPECT_EQ(std::memcmp(&grad[1][1][size_t(k)], &grad[1][2][size_t(k)], sizeof(double)), 0) << "parameter " << k;
    for (int e = 0; e < 3; e++) {
        const std::vector<double> &at = e ? moved : start;
        std::vector<LD> th(at.begin(), at.end());
        const LD ref = linq_closed_form(rows, 2, th.data());
        EXPECT_NEAR(f[1][e], double(ref), 1e-11 * double(ref)) << "evaluation " << e;
        EXPECT_NEAR(f[1][e], f[0][e], 1e-12 * std::fabs(f[0][e])) << "evaluation " << e;
        for (int k = 0; k < n; k++) {
            const LD hk = 1e-5L;
            std::vector<LD> up = th, down = th;
            up[size_t(k)] += hk, down[size_t(k)] -= hk;
            const double fd = double((linq_closed_form(rows, 2, up.data()) - linq_closed_form(rows, 2, down.data())) / (2 * hk));
            EXPECT_NEAR(grad[1][e][size_t(k)], fd, 1e-7 * (1 + std::fabs(fd))) << "evaluation " << e << " parameter " << k;
            EXPECT_NEAR(grad[1][e][size_t(k)], grad[0][e][size_t(k)], 1e-10 * (1 + std::fabs(fd)))
                << "evaluation " << e << " parameter " << k;
        }
    }
}

// G from the parameters, and from the data where shifted_g is set: subjects 5 and on add
// 0.25 to the intercept's variance. With mark_g, the second subject's set-up run leaves a
// mark in the level's log det G, which a set-up that forms G again overwrites.
bool shifted_g = false, mark_g = false;
void marked_slope_exprs(const double *th, const double *row, double *out) {
    slope_exprs(th, row, out);
    if (shifted_g && row[2] >= 5) out[2] += 0.25;
    if (mark_g && row[2] == 2) {
        lk_current->level.logdet_g += 1.0;
        mark_g = false;
    }
}

// A subject whose G has the bits of the last subject's takes that G, its factors and
// derivatives as they stand: with G from the parameters alone, G is formed at the first
// subject's set-up only, and the mark left before the second one's stays to the last (each
// of the 8 later subjects adds half of it). Where the data move G, each subject whose
// covariance differs forms its own: value and gradient against the closed form.
TEST(QuadratureGradient, SubjectsWhoseGHasTheSameBitsShareOneFormOfIt) {
    const LkModel model = with({5, 2, false, lin_slope_eval, marked_slope_exprs}, lin_slope_d3, slope_dexprs, lin_slope_dp);
    const std::vector<LkRow> rows = make_data(9, 0, 17);
    const std::vector<double> at = {1.2, 0.6, 1.4, -0.2, 0.7};
    const int n = 5;
    for (int c = 0; c < 4; c++) {
        const int quadratic = c % 2;
        shifted_g = c >= 2;
        LkHarness h;
        h.init(model, rows, at);
        h.ctx.ll_quadratic = uint8_t(quadratic);
        std::vector<double> grad;
        const double f = h.evaluate_gradient(1, grad);
        if (!shifted_g) {
            mark_g = true;
            h.ctx.deriv_order = 1;
            vt_objective(&h.ctx);
            h.ctx.deriv_order = 0;
            EXPECT_FALSE(mark_g);
            mark_g = false;
            EXPECT_NEAR(h.ctx.objective_value - f, 4.0, 1e-9) << "quadratic " << quadratic;
            EXPECT_TRUE(h.messages().empty());
            continue;
        }
        auto closed = [&](std::vector<LD> th) {
            std::vector<LkRow> first, rest;
            for (const LkRow &r : rows) (r.s < 5 ? first : rest).push_back(r);
            const LD a = linq_closed_form(first, 2, th.data());
            th[2] += 0.25L;
            return a + linq_closed_form(rest, 2, th.data());
        };
        const std::vector<LD> th(at.begin(), at.end());
        const LD ref = closed(th);
        EXPECT_NEAR(f, double(ref), 1e-11 * double(ref)) << "quadratic " << quadratic;
        for (int k = 0; k < n; k++) {
            const LD hk = 1e-5L;
            std::vector<LD> up = th, down = th;
            up[size_t(k)] += hk, down[size_t(k)] -= hk;
            const double fd = double((closed(up) - closed(down)) / (2 * hk));
            EXPECT_NEAR(grad[size_t(k)], fd, 1e-7 * (1 + std::fabs(fd))) << "quadratic " << quadratic << " parameter " << k;
        }
        EXPECT_TRUE(h.messages().empty());
    }
    shifted_g = false;
}

// Every subject's set-up run is made in the pass's own mode, for the first derivatives,
// also where the means and G read the parameters alone and a later subject takes G as the
// first one formed it: a worker sets a subject up by itself, and its runs must be the ones
// one thread makes (a run with derivatives counts notes a run for values does not). G^-1
// dG G^-1, which the sensitivities read per subject, is formed with G (or, without a place
// for it, per subject). Value and gradient keep their bits, at the first evaluation and at
// one from the modes it left.
TEST(QuadratureGradient, EverySubjectSetsUpInThePassModeWhereGReadsTheParametersAlone) {
    const LkModel model = with({5, 2, false, lin_slope_eval, slope_exprs}, lin_slope_d3, slope_dexprs, lin_slope_dp);
    const std::vector<LkRow> rows = make_data(9, 0, 17);
    const int n = 5, subjects = 9;
    double f[2][2][2];
    std::vector<double> grad[2][2][2];
    for (int from = 0; from < 2; from++)
        for (int kept = 0; kept < 2; kept++) {
            LkHarness h;
            h.init(model, rows, {1.2, 0.6, 1.4, -0.2, 0.7});
            h.ctx.ll_quadratic = 1;
            h.level.g_from_parameters = uint8_t(from);
            if (!kept) h.level.dg_inverse_sandwich = nullptr;
            for (int e = 0; e < 2; e++) {
                std::fill(std::begin(h.runs_by_mode), std::end(h.runs_by_mode), 0);
                f[from][kept][e] = h.evaluate_gradient(1, grad[from][kept][e]);
                EXPECT_EQ(h.runs_by_mode[kProgramRunFirstDerivatives], subjects) << from << kept << e;
                EXPECT_EQ(h.runs_by_mode[kProgramRunValues], 0) << from << kept << e;
            }
            EXPECT_TRUE(h.messages().empty());
        }
    for (int c = 1; c < 4; c++)
        for (int e = 0; e < 2; e++) {
            EXPECT_EQ(std::memcmp(&f[c / 2][c % 2][e], &f[0][0][e], sizeof(double)), 0) << c << " " << e;
            for (int k = 0; k < n; k++)
                EXPECT_EQ(std::memcmp(&grad[c / 2][c % 2][e][size_t(k)], &grad[0][0][e][size_t(k)], sizeof(double)), 0)
                    << c << " " << e << " parameter " << k;
        }
}

// A pass for the value alone runs its grid points and the subjects' set-ups for values,
// although each subject's mode search before them runs for derivatives: the points of a
// pass with a gradient need the first derivatives, a value pass none.
TEST(QuadratureGradient, AValuePassRunsItsPointsForValuesAlone) {
    const LkModel lin_slope = with({5, 2, false, lin_slope_eval, slope_exprs}, lin_slope_d3, slope_dexprs, lin_slope_dp);
    const std::vector<LkRow> rows = make_data(9, 0, 17);
    const int subjects = 9, points = 9;   // three points per effect
    LkHarness h;
    h.init(lin_slope, rows, {1.0, 0.8, 0.9, 0.3, 0.5});
    const double first = h.evaluate(3);
    std::fill(std::begin(h.runs_by_mode), std::end(h.runs_by_mode), 0);
    vt_objective(&h.ctx);
    EXPECT_EQ(std::memcmp(&first, &h.ctx.objective_value, sizeof(double)), 0) << first << " " << h.ctx.objective_value;
    EXPECT_EQ(h.runs_by_mode[kProgramRunValues], subjects + points * int(rows.size()));
    EXPECT_EQ(h.runs_by_mode[kProgramRunDerivatives], 0);
    EXPECT_EQ(h.runs_by_mode[kProgramRunFirstDerivatives], 0);
    EXPECT_GT(h.runs_by_mode[kProgramRunEffectDerivatives], 0);
    EXPECT_TRUE(h.messages().empty());
}

TEST(EmpiricalBayes, NoFallbackSearchAtASingularG) {
    // At a singular G the inner objective is the joint density only at the mode: a general
    // search must not stand in for the Newton search there, so without Newton steps the
    // mode search fails even with EBOPT.
    LkModel lin2{5, 2, false, linq_eval, linq_exprs2, linq_d3, linq_dexprs2};
    lin2.eval_dp = linq_dp;
    LkHarness h;
    h.init(lin2, make_data(6, 0, 23), {1.0, 0.8, 0.5, 0.0, 0.0});
    h.ctx.optrec_pool = host_pool_create(0, 1024, 4096);
    h.ctx.ebsteps = 0;
    h.ctx.ebopt = 1;
    EXPECT_EQ(h.evaluate(3), kVtFailValue);
    EXPECT_TRUE(h.level.g_singular);
    EXPECT_TRUE(h.level.inner_problem == nullptr || h.level.inner_problem->job == nullptr);
}

TEST(QuadratureGradient, ASingularGThatTheParametersMakeRegular) {
    LkModel lin2{5, 2, false, linq_eval, linq_exprs2, linq_d3, linq_dexprs2};
    LkModel lin3{8, 3, false, linq_eval, linq_exprs3, linq_d3, linq_dexprs3};
    lin2.eval_dp = lin3.eval_dp = linq_dp;
    const std::vector<LkRow> rows = make_data(6, 0, 23);
    // The linear models: every point count integrates them exactly, and the closed form is
    // smooth in G through the boundary (central differences in long double).
    // A covariance between an effect without variance and another one makes G indefinite
    // on both sides: the objective has no derivative there to compare (`none`).
    struct Case {
        const char *name;
        const LkModel *m;
        std::vector<double> th;
        int Q;
        std::vector<int> none;
    } cases[] = {
        {"q 2, the slope without variance, Laplace", &lin2, {1.0, 0.8, 0.5, 0.0, 0.0}, 1, {}},
        {"q 2, the slope without variance, 3 points", &lin2, {1.0, 0.8, 0.5, 0.0, 0.0}, 3, {}},
        {"q 2, the intercept without variance, 3 points", &lin2, {1.0, 0.8, 0.0, 0.0, 0.4}, 3, {3}},
        {"q 3, the quadratic term without variance, 3 points", &lin3, {1.0, 0.8, 0.5, 0.1, 0.3, 0.0, 0.0, 0.0}, 3, {5, 6}},
        // An effect without variance before one with variance: subjects whose data do not
        // reach the last effect leave the data Hessian singular at the mode.
        {"q 3, the slope without variance, small g33, Laplace", &lin3, {1.0, 0.8, 0.5, 0.0, 0.0, 0.0, 0.0, 0.001}, 1, {3, 6}},
        {"q 3, the slope without variance, 2 points", &lin3, {1.0, 0.8, 0.5, 0.0, 0.0, 0.0, 0.0, 0.001}, 2, {3, 6}},
        {"q 3, the slope without variance, 3 points", &lin3, {1.0, 0.8, 0.5, 0.0, 0.0, 0.1, 0.0, 0.2}, 3, {3, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.m->n_params, q = c.m->q;
        LkHarness h;
        h.init(*c.m, rows, c.th);
        std::vector<double> grad;
        const double f = h.evaluate_gradient(c.Q, grad);
        ASSERT_TRUE(h.level.g_singular);
        std::vector<LD> t(c.th.begin(), c.th.end());
        EXPECT_NEAR(f, double(linq_closed_form(rows, q, t.data())), 1e-9 * std::fabs(f));
        for (int k = 0; k < n; k++) {
            if (std::count(c.none.begin(), c.none.end(), k)) continue;
            std::vector<LD> a(t), b(t);
            a[size_t(k)] -= 1e-7L;
            b[size_t(k)] += 1e-7L;
            const double ref = double((linq_closed_form(rows, q, b.data()) - linq_closed_form(rows, q, a.data())) / 2e-7L);
            EXPECT_NEAR(grad[size_t(k)], ref, 2e-6 * std::max(1.0, std::fabs(ref))) << "parameter " << k;
        }
    }
    // The Poisson model: the derivative at g22 = 0 is the limit of the regular-G gradient
    // (a path of its own) as g22 falls to 0. A g22 of 1e-6 is too small against the data
    // for the regular form, whose terms of size 1/g22 cancel: the form without G^-1 gives
    // the same limit.
    LkModel pois{5, 2, false, poisson2_eval, slope_exprs, poisson2_d3, slope_dexprs};
    pois.eval_dp = poisson2_dp;
    const std::vector<LkRow> counts = make_data(6, 2, 29);
    for (int Q : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "poisson, QPOINTS " << Q);
        std::vector<double> at_zero, near[3], tiny;
        LkHarness h;
        h.init(pois, counts, {0.3, 0.4, 0.5, 0.0, 0.0});
        h.evaluate_gradient(Q, at_zero);
        ASSERT_TRUE(h.level.g_singular);
        for (int i = 0; i < 3; i++) {
            LkHarness r;
            r.init(pois, counts, {0.3, 0.4, 0.5, 0.0, (i + 1) * 1e-3});
            r.evaluate_gradient(Q, near[i]);
            ASSERT_FALSE(r.level.g_singular);
        }
        LkHarness t;
        t.init(pois, counts, {0.3, 0.4, 0.5, 0.0, 1e-6});
        t.evaluate_gradient(Q, tiny);
        ASSERT_TRUE(t.level.g_singular);
        for (int k = 0; k < 5; k++) {
            // Quadratic extrapolation to 0 from g22 = 1e-3, 2e-3, 3e-3.
            const size_t j = size_t(k);
            const double limit = 3 * near[0][j] - 3 * near[1][j] + near[2][j];
            EXPECT_NEAR(at_zero[j], limit, 1e-5 * std::max(1.0, std::fabs(limit))) << "parameter " << k;
            EXPECT_NEAR(tiny[j], limit, 1e-5 * std::max(1.0, std::fabs(limit))) << "parameter " << k;
        }
    }
}

// G regular but next to singular through its covariance: every variance is large, and the
// factor's last pivot is a tiny share of its variance (correlation 1 - 1e-9 and the like).
// G^-1 then holds terms of size 1/pivot^2 that cancel in the regular form, whose value and
// gradient lose digits in proportion; V = s2 I + Z G Z' stays well conditioned, so the
// closed form in long double and its central differences are the reference.
TEST(QuadratureGradient, AGNextToSingularThroughItsCovarianceAgainstTheClosedForm) {
    LkModel lin2{5, 2, false, linq_eval, linq_exprs2, linq_d3, linq_dexprs2};
    LkModel lin3{8, 3, false, linq_eval, linq_exprs3, linq_d3, linq_dexprs3};
    lin2.eval_dp = lin3.eval_dp = linq_dp;
    const std::vector<LkRow> rows = make_data(6, 0, 23);
    // g22 = g21^2 / g11 (1 + share), and for q 3 g33 likewise against the first two.
    auto edge2 = [](double g11, double g21, double share) { return g21 * g21 / g11 * (1.0 + share); };
    struct Case {
        const char *name;
        const LkModel *m;
        std::vector<double> th;
        int Q;
    } cases[] = {
        {"q 2, correlation next to 1, Laplace", &lin2, {1.0, 0.8, 0.5, 0.3, edge2(0.5, 0.3, 1e-9)}, 1},
        {"q 2, correlation next to 1, 3 points", &lin2, {1.0, 0.8, 0.5, 0.3, edge2(0.5, 0.3, 1e-9)}, 3},
        {"q 2, correlation next to -1, small variances", &lin2, {1.0, 0.05, 2e-3, -4e-4, edge2(2e-3, -4e-4, 1e-8)}, 1},
        // g33 next to the part the first two effects carry: (g31, g32) = (g11, g21) * 0.6.
        {"q 3, the third effect next to a multiple of the first", &lin3,
         {1.0, 0.8, 0.5, 0.1, 0.4, 0.3, 0.06, 0.18 * (1.0 + 1e-9)}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.m->n_params, q = c.m->q;
        LkHarness h;
        h.init(*c.m, rows, c.th);
        // The form a run in the coordinates of G's factor takes.
        h.level.pivot_form = 1;
        std::vector<double> grad;
        const double f = h.evaluate_gradient(c.Q, grad);
        ASSERT_FALSE(h.level.g_indefinite);
        std::vector<LD> t(c.th.begin(), c.th.end());
        const LD ref = linq_closed_form(rows, q, t.data());
        EXPECT_NEAR(f, double(ref), 1e-12 * std::fabs(double(ref)));
        for (int k = 0; k < n; k++) {
            // Steps of 1e-7 of each parameter's size: the closed form is smooth through
            // G's boundary, so a step across it is as good as one inside.
            const LD step = 1e-7L * std::max(LD(1e-3), std::fabs(t[size_t(k)]));
            std::vector<LD> a(t), b(t);
            a[size_t(k)] -= step;
            b[size_t(k)] += step;
            const double fd = double((linq_closed_form(rows, q, b.data()) - linq_closed_form(rows, q, a.data())) / (2 * step));
            EXPECT_NEAR(grad[size_t(k)], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
        }
    }
}

// ---- the observation cache ------------------------------------------------------------------

// The cache reads the columns the data set shows where they lie and copies only the rest (the
// character variable t here): the objective and its gradient are those of a cache that
// copies every variable, bit for bit, -0 included, and no copy of the shown columns is taken.
TEST(ObservationCache, ShownColumnsGiveTheObjectiveAndGradientOfTheCopy) {
    auto bits = [](double v) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        return b;
    };
    const LkModel slope = slope_model();
    std::vector<LkRow> rows = make_data(9, 1, 23);
    for (LkRow &r : rows) r.t = "s" + std::to_string(int(r.s));
    rows[3].x = -0.0;
    double f[2];
    std::vector<double> grad[2];
    for (int shown = 0; shown < 2; shown++) {
        LkHarness h;
        h.init(slope, rows, {0.3, 1.0, 1.2, 0.3, 0.5});
        h.show_columns = shown == 1;
        f[shown] = h.evaluate_gradient(5, grad[shown]);
        EXPECT_EQ(h.ctx.read_mode, kVtReadCache);
        EXPECT_EQ(h.ctx.cache_numeric == nullptr, shown == 1);
        EXPECT_NE(h.ctx.cache_char, nullptr);
    }
    EXPECT_EQ(bits(f[1]), bits(f[0]));
    ASSERT_EQ(grad[1].size(), grad[0].size());
    for (size_t k = 0; k < grad[0].size(); k++) EXPECT_EQ(bits(grad[1][k]), bits(grad[0][k])) << "parameter " << k;
}
