// The first-order and HARDY objectives against independent references: the exact normal
// likelihood with V = Z G Z' + R of the linearised model (long-double Cholesky), its
// best linear predictor, and a long-double Simpson integration of each subject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/numeric.h"
#include "tests/support/lk_fixture.h"

namespace {

typedef long double LD;

// ---- first-order models ----------------------------------------------------------

// Mean and variance of one observation and their derivatives: fu by the effects, fth and
// vth by the parameters, fuu the mean's second derivatives by the effects (packed).
typedef void (*FiroFn)(const double *row, const double *th, const double *u, double *mean, double *var, double *fu,
                       double *fth, double *vth, double *fuu);

// y = b0 + b1 x + u0 + u1 x + e, var s2e; theta (b0, b1, s2e, g11, g21, g22).
void linear2(const double *row, const double *th, const double *u, double *mean, double *var, double *fu,
             double *fth, double *vth, double *fuu) {
    double x = row[1];
    fuu[0] = fuu[1] = fuu[2] = 0.0;
    *mean = th[0] + th[1] * x + u[0] + u[1] * x;
    *var = th[2];
    fu[0] = 1.0;
    fu[1] = x;
    std::fill(fth, fth + 6, 0.0);
    std::fill(vth, vth + 6, 0.0);
    fth[0] = 1.0;
    fth[1] = x;
    vth[2] = 1.0;
}
void linear2_exprs(const double *th, const double *, double *out) {
    out[0] = out[1] = 0.0;
    out[2] = th[3];
    out[3] = th[4];
    out[4] = th[5];
}
void linear2_dexprs(const double *, double *out) {   // 5 expressions by 6 parameters
    std::fill(out, out + 30, 0.0);
    out[2 * 6 + 3] = out[3 * 6 + 4] = out[4 * 6 + 5] = 1.0;
}

// y = b0 + u + e, var s2e; theta (b0, s2e, g).
void intercept1(const double * /*row*/, const double *th, const double *u, double *mean, double *var, double *fu,
                double *fth, double *vth, double *fuu) {
    *mean = th[0] + u[0];
    *var = th[1];
    fu[0] = fth[0] = vth[1] = 1.0;
    fuu[0] = fth[1] = fth[2] = vth[0] = vth[2] = 0.0;
}
void intercept1_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}

// y = x exp(b0 + u) + b1 + e, var s2e (1 + x^2); theta (b0, b1, s2e, g).
void growth1(const double *row, const double *th, const double *u, double *mean, double *var, double *fu,
             double *fth, double *vth, double *fuu) {
    double x = row[1], e = std::exp(th[0] + u[0]);
    fuu[0] = x * e;
    *mean = x * e + th[1];
    *var = th[2] * (1.0 + x * x);
    fu[0] = x * e;
    fth[0] = x * e;
    fth[1] = 1.0;
    fth[2] = fth[3] = 0.0;
    vth[0] = vth[1] = vth[3] = 0.0;
    vth[2] = 1.0 + x * x;
}
void growth1_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[3];
}

// The harness for one of the two methods: a model of n parameters and q effects,
// non-adaptive, with the given QTOL.
void init_method(LkHarness &h, int method, int n, int q, decltype(LkModel::eval) eval,
                 decltype(LkModel::exprs) exprs, const std::vector<LkRow> &rows, const std::vector<double> &theta,
                 double qtol) {
    LkModel m;
    m.n_params = n;
    m.q = q;
    m.eval = eval;
    m.exprs = exprs;
    h.init(m, rows, theta);
    h.ctx.method = method;
    h.ctx.adaptive = 0;
    h.ctx.adaptive_scale = 0;
    h.ctx.qtol = qtol;
}

struct FiroRig;
FiroRig *rig = nullptr;

struct FiroRig {
    LkHarness h;
    FiroFn fn = nullptr;
    int n = 0, q = 0;
    std::vector<double> cells;      // mean, variance, then one cell per request entry
    std::vector<double *> value_ptrs, dptrs;
    std::vector<int32_t> wrt, func;
    DerivRequest req{};

    static void eval(const double *row, const double *th, const double *u, int q, double *ll, double *d1,
                     double *d2) {
        FiroRig &r = *rig;
        double mean, var, fu[4], fth[8], vth[8], fuu[10];
        r.fn(row, th, u, &mean, &var, fu, fth, vth, fuu);
        r.cells[0] = mean;
        r.cells[1] = var;
        double *c = r.cells.data() + 2;
        for (int j = 0; j < q; j++) *c++ = fu[j];
        for (int p = 0; p < r.n; p++) *c++ = fth[p];
        for (int p = 0; p < r.n; p++) *c++ = vth[p];
        // The normal log-likelihood for the empirical Bayes search (the variance does not
        // depend on the effects).
        double res = row[0] - mean;
        *ll = -0.5 * (std::log(2 * M_PI * var) + res * res / var);
        for (int j = 0; j < q; j++) d1[j] = res / var * fu[j];
        for (int a = 0; a < q; a++)
            for (int b = 0; b <= a; b++) {
                int k = a * (a + 1) / 2 + b;
                d2[k] = (-fu[a] * fu[b] + res * fuu[k]) / var;
            }
    }

    void init(FiroFn f, void (*exprs)(const double *, const double *, double *), int q_, const std::vector<LkRow> &rows,
              const std::vector<double> &theta) {
        rig = this;
        fn = f;
        n = int(theta.size());
        q = q_;
        init_method(h, 1, n, q, eval, exprs, rows, theta, 1e-4);
        int entries = q + 2 * n;
        cells.assign(size_t(2 + entries), 0.0);
        value_ptrs = {&cells[0], &cells[1]};
        h.ctx.firo_values = value_ptrs.data();
        for (int j = 0; j < q; j++) wrt.push_back(n + j), func.push_back(0);
        for (int p = 0; p < n; p++) wrt.push_back(p), func.push_back(0);
        for (int p = 0; p < n; p++) wrt.push_back(p), func.push_back(1);
        for (int k = 0; k < entries; k++) dptrs.push_back(&cells[size_t(2 + k)]);
        req.results.count = entries;
        req.results.value_slots = dptrs.data();
        req.wrt = wrt.data();
        req.func = func.data();
        h.level.firo_request = &req;
        h.level.firo_dvalues = dptrs.data();
        h.level.effect_hessian = h.block(size_t((q + 1) * (q + 2) / 2));
    }
    double evaluate() {
        rig = this;
        return h.evaluate(1);
    }
};

// ---- references ----------------------------------------------------------------------

// The mode of one effect's joint log density sum log N(y; f(u), v) - u^2 / (2 g), by
// Newton's method in long double.
LD mode_1d(FiroFn fn, const std::vector<LkRow> &rows, size_t a, size_t b, const double *th, double g) {
    LD u = 0;
    for (int it = 0; it < 200; it++) {
        LD grad = -u / g, hess = -1 / LD(g);
        for (size_t k = a; k < b; k++) {
            double row[3] = {rows[k].y, rows[k].x, rows[k].s}, uu[1] = {double(u)}, mean, var, fu[4], fth[8], vth[8], fuu[10];
            fn(row, th, uu, &mean, &var, fu, fth, vth, fuu);
            LD res = LD(rows[k].y) - mean;
            grad += res * fu[0] / var;
            hess += (-LD(fu[0]) * fu[0] + res * fuu[0]) / var;
        }
        LD step = grad / hess;
        u -= step;
        if (std::fabs(step) < 1e-15L) break;
    }
    return u;
}

// Minus the log-likelihood of the linearised model: per subject y ~ N(f(u0) - Z u0, Z G Z' + R)
// with Z = df/du at u0 (u0 = 0, or the subject's mode when at_mode), by a long-double
// Cholesky factor of V; NaN when V is not positive definite.
LD linearised_reference(FiroFn fn, int q, const std::vector<LkRow> &rows, const double *th, const double *G,
                        bool at_mode = false) {
    LD total = 0;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        int m = int(b - a);
        LD u0 = at_mode ? mode_1d(fn, rows, a, b, th, G[0]) : 0;
        std::vector<LD> V(size_t(m) * m), r(static_cast<size_t>(m)), Z(size_t(m) * q);
        std::vector<double> vars(static_cast<size_t>(m));
        for (int i = 0; i < m; i++) {
            const LkRow &o = rows[a + size_t(i)];
            double row[3] = {o.y, o.x, o.s}, u[4] = {double(u0), 0, 0, 0}, mean, var, fu[4], fth[8], vth[8], fuu[10];
            fn(row, th, u, &mean, &var, fu, fth, vth, fuu);
            r[size_t(i)] = LD(o.y) - mean + fu[0] * u0;
            vars[size_t(i)] = var;
            for (int j = 0; j < q; j++) Z[size_t(i) * q + j] = fu[j];
        }
        for (int i = 0; i < m; i++)
            for (int k = 0; k < m; k++) {
                LD s = i == k ? LD(vars[size_t(i)]) : 0;
                for (int c = 0; c < q; c++)
                    for (int d = 0; d < q; d++) {
                        int hi = std::max(c, d), lo = std::min(c, d);
                        s += Z[size_t(i) * q + c] * LD(G[hi * (hi + 1) / 2 + lo]) * Z[size_t(k) * q + d];
                    }
                V[size_t(i) * m + k] = s;
            }
        LD logdet = 0;
        for (int j = 0; j < m; j++) {
            for (int k = 0; k < j; k++) {
                LD s = V[size_t(j) * m + k];
                for (int l = 0; l < k; l++) s -= V[size_t(j) * m + l] * V[size_t(k) * m + l];
                V[size_t(j) * m + k] = s / V[size_t(k) * m + k];
            }
            LD s = V[size_t(j) * m + j];
            for (int l = 0; l < j; l++) s -= V[size_t(j) * m + l] * V[size_t(j) * m + l];
            if (!(s > 0)) return NAN;
            V[size_t(j) * m + j] = std::sqrt(s);
            logdet += 2 * std::log(V[size_t(j) * m + j]);
        }
        std::vector<LD> w(r);
        for (int j = 0; j < m; j++) {
            for (int l = 0; l < j; l++) w[size_t(j)] -= V[size_t(j) * m + l] * w[size_t(l)];
            w[size_t(j)] /= V[size_t(j) * m + j];
        }
        LD quad = 0;
        for (LD x : w) quad += x * x;
        total += 0.5L * (m * std::log(2 * M_PIl) + logdet + quad);
        a = b;
    }
    return total;
}

// Uniform deviates on [0, 1) from a fixed seed.
struct Uniform {
    std::mt19937_64 rng;
    explicit Uniform(uint64_t seed) : rng(seed) {}
    double next() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
};

// Subjects 1..m with 1..6 observations, x in (0, 2); y from a random intercept and slope.
std::vector<LkRow> firo_data(int m, uint64_t seed, bool growth) {
    Uniform g(seed);
    std::vector<LkRow> rows;
    for (int s = 1; s <= m; s++) {
        int n = 1 + int(g.next() * 6);
        double u0 = (g.next() - 0.5) * 1.5, u1 = (g.next() - 0.5) * 0.8;
        for (int j = 0; j < n; j++) {
            double x = g.next() * 2, e = (g.next() - 0.5) * 1.2;
            double y = growth ? x * std::exp(0.4 + 0.6 * u0) + 1.0 + e : 2.0 + 0.5 * x + u0 + u1 * x + e;
            rows.push_back({y, x, double(s), ""});
        }
    }
    return rows;
}

// ---- FIRO -------------------------------------------------------------------------------

TEST(Firo, LinearModelEqualsTheExactNormalLikelihood) {
    // Regular G, singular G (a zero slope variance, evaluated in the m x m form) and an
    // indefinite G whose V stays positive definite; both read modes.
    struct Case {
        const char *name;
        std::vector<double> theta;
    } cases[] = {
        {"regular", {1.8, 0.6, 0.35, 0.7, 0.1, 0.09}},
        {"regular, strong correlation", {2.1, 0.4, 0.2, 1.2, -0.5, 0.3}},
        {"singular", {1.8, 0.6, 0.35, 0.7, 0.0, 0.0}},
        {"indefinite, V positive definite", {1.8, 0.6, 0.5, 0.4, 0.0, -0.02}},
    };
    auto rows = firo_data(15, 7, false);
    for (const Case &c : cases) {
        const double G[3] = {c.theta[3], c.theta[4], c.theta[5]};
        LD want = linearised_reference(linear2, 2, rows, c.theta.data(), G);
        for (int read_data = 0; read_data < 2; read_data++) {
            FiroRig r;
            r.init(linear2, linear2_exprs, 2, rows, c.theta);
            r.h.ctx.nosortsub = uint8_t(read_data);
            double got = r.evaluate();
            ASSERT_EQ(r.h.last_pass, 0) << c.name;
            EXPECT_EQ(r.h.ctx.read_mode, read_data) << c.name;
            EXPECT_NEAR(got, double(want), 1e-10 * std::fabs(double(want))) << c.name << " read mode " << read_data;
        }
    }
}

TEST(Firo, NonlinearMeanIsLinearisedAtTheEffectMeans) {
    auto rows = firo_data(12, 11, true);
    const std::vector<double> theta = {0.35, 0.9, 0.3, 0.25};
    const double G[1] = {theta[3]};
    LD want = linearised_reference(growth1, 1, rows, theta.data(), G);
    FiroRig r;
    r.init(growth1, growth1_exprs, 1, rows, theta);
    EXPECT_NEAR(r.evaluate(), double(want), 1e-10 * std::fabs(double(want)));
}

TEST(Firo, FarFromTheDataTheQuadraticFormKeepsItsDigits) {
    // Residuals of 1e20 and 1e30 against variances of 1e30: the swept corner r'r - b'M^-1 b
    // of the bordered matrix cancels to noise there (once even to a negative form that the
    // optimizer chased). The reference splits a random-intercept subject's form without
    // cancellation: sum (y - ybar)^2 / s2 + m (ybar - b0)^2 / (s2 + m g).
    std::vector<LkRow> rows = {{2.5, 1, 1, ""}, {3.1, 2, 1, ""}, {1.9, 1, 2, ""}};
    for (std::vector<double> theta : {std::vector<double>{2.0, 0.5, 1.0}, {1e20, 0.4974633553, 1e30}, {1e30, 0.4974633553, 1e30}}) {
        LD want = 0, s2 = theta[1], g = theta[2];
        for (auto subject : {std::vector<LD>{2.5L, 3.1L}, std::vector<LD>{1.9L}}) {
            LD m = subject.size(), ybar = 0, ss = 0;
            for (LD y : subject) ybar += y / m;
            for (LD y : subject) ss += (y - ybar) * (y - ybar);
            want += 0.5L * (m * std::log(2 * M_PIl) + (m - 1) * std::log(s2) + std::log(s2 + m * g) + ss / s2 +
                            m * (ybar - theta[0]) * (ybar - theta[0]) / (s2 + m * g));
        }
        FiroRig r;
        r.init(intercept1, intercept1_exprs, 1, rows, theta);
        EXPECT_NEAR(r.evaluate(), double(want), 1e-10 * double(want)) << theta[0];
    }
}

TEST(Firo, LinearisationAtTheSubjectsModes) {
    // With LB a linear model keeps its exact likelihood; the nonlinear one is linearised
    // at each subject's mode, which differs from linearising at the means.
    struct Case {
        FiroFn fn;
        void (*exprs)(const double *, const double *, double *);
        int q;
        bool growth;
        std::vector<double> theta;
    } cases[] = {
        {linear2, linear2_exprs, 2, false, {1.7, 0.5, 0.4, 0.6, 0.05, 0.1}},
        {growth1, growth1_exprs, 1, true, {0.35, 0.9, 0.3, 0.25}},
    };
    for (const Case &c : cases) {
        auto rows = firo_data(12, 13, c.growth);
        const double G[3] = {c.theta[3], c.q > 1 ? c.theta[4] : 0.0, c.q > 1 ? c.theta[5] : 0.0};
        LD want = linearised_reference(c.fn, c.q, rows, c.theta.data(), G, c.growth);
        if (c.growth) {
            ASSERT_GT(std::fabs(double(want - linearised_reference(c.fn, c.q, rows, c.theta.data(), G))), 1e-3);
        }
        for (int read_data = 0; read_data < 2; read_data++) {
            FiroRig r;
            r.init(c.fn, c.exprs, c.q, rows, c.theta);
            r.h.ctx.lb = 1;
            r.h.ctx.nosortsub = uint8_t(read_data);
            EXPECT_NEAR(r.evaluate(), double(want), 1e-9 * std::fabs(double(want))) << c.q << " " << read_data;
        }
    }
}

TEST(Firo, FailuresGiveTheFailureValue) {
    auto rows = firo_data(6, 5, false);
    struct Case {
        const char *name;
        std::vector<double> theta;
    } cases[] = {
        {"variance below SINGVAR", {1.0, 0.5, 0.0, 0.5, 0.0, 0.1}},
        {"negative variance", {1.0, 0.5, -0.3, 0.5, 0.0, 0.1}},
        {"indefinite G with V not positive definite", {1.0, 0.5, 0.01, 0.5, 0.0, -2.0}},
    };
    for (const Case &c : cases) {
        FiroRig r;
        r.init(linear2, linear2_exprs, 2, rows, c.theta);
        EXPECT_EQ(r.evaluate(), kVtFailValue) << c.name;
    }
    // A covariance expression that stops being finite after the first pass, and a failed
    // program run (the first pass runs every observation once: the subjects are in data order).
    FiroRig r;
    r.init(linear2, linear2_exprs, 2, rows, {1.0, 0.5, 0.3, 0.5, 0.0, 0.1});
    r.evaluate();
    double good = r.h.ctx.objective_value;
    r.h.x[3] = INFINITY;
    vt_objective(&r.h.ctx);
    EXPECT_EQ(r.h.ctx.objective_value, kVtFailValue);
    // The next evaluation at a usable point is not held back by the failure before it.
    r.h.x[3] = 0.5;
    vt_objective(&r.h.ctx);
    EXPECT_EQ(r.h.ctx.objective_value, good);
    FiroRig f;
    f.init(linear2, linear2_exprs, 2, rows, {1.0, 0.5, 0.3, 0.5, 0.0, 0.1});
    f.h.fail_at_run = int(rows.size()) + 5;
    EXPECT_EQ(f.evaluate(), kVtFailValue);
}

TEST(Firo, ExcludedObservationsAndReplicateWeights) {
    auto rows = firo_data(8, 21, false);
    const std::vector<double> theta = {1.8, 0.6, 0.35, 0.7, 0.1, 0.09};
    const double G[3] = {theta[3], theta[4], theta[5]};
    // A missing response excludes the observation; a subject without usable observations adds 0.
    std::vector<LkRow> kept;
    auto with_missing = rows;
    for (size_t i = 0; i < rows.size(); i++) {
        bool drop = rows[i].s == 3 || i % 5 == 1;
        if (drop)
            with_missing[i].y = NAN;
        else
            kept.push_back(rows[i]);
    }
    LD want = linearised_reference(linear2, 2, kept, theta.data(), G);
    for (int read_data = 0; read_data < 2; read_data++) {
        FiroRig r;
        r.init(linear2, linear2_exprs, 2, with_missing, theta);
        r.h.ctx.nosortsub = uint8_t(read_data);
        EXPECT_NEAR(r.evaluate(), double(want), 1e-10 * std::fabs(double(want))) << read_data;
    }
    // REPLICATE multiplies each subject's half-deviance: the subject number as the weight.
    LD weighted = 0;
    for (int s = 1; s <= 8; s++) {
        std::vector<LkRow> one;
        for (const LkRow &o : rows)
            if (o.s == s) one.push_back(o);
        weighted += s * linearised_reference(linear2, 2, one, theta.data(), G);
    }
    FiroRig r;
    r.init(linear2, linear2_exprs, 2, rows, theta);
    r.h.ctx.replicate = 1;
    r.h.ctx.replicate_value = &r.h.s_cell;
    EXPECT_NEAR(r.evaluate(), double(weighted), 1e-10 * double(weighted));
}

// The one-subject pass: the best linear predictor G Z' V^-1 r, the covariance
// (G^-1 + Z' R^-1 Z)^-1 and the predictor's parameter derivatives by central differences
// of that closed form.
struct Blup {
    std::vector<LD> mode, cov;
};
// Any G: mode = G Z' V^-1 r and P = G - G Z' V^-1 Z G with V = Z G Z' + s2e I, Z = [1 x],
// by Gauss-Jordan elimination of V in long double.
Blup blup(const std::vector<LkRow> &subject, const double *th) {
    int m = int(subject.size());
    LD G[2][2] = {{th[3], th[4]}, {th[4], th[5]}};
    std::vector<LD> Z(size_t(m) * 2), V(size_t(m) * m), R(size_t(m) * 3);   // right sides r, Z
    for (int i = 0; i < m; i++) Z[size_t(i) * 2] = 1, Z[size_t(i) * 2 + 1] = subject[size_t(i)].x;
    for (int i = 0; i < m; i++) {
        for (int k = 0; k < m; k++) {
            LD v = i == k ? LD(th[2]) : 0;
            for (int c = 0; c < 2; c++)
                for (int d = 0; d < 2; d++) v += Z[size_t(i) * 2 + c] * G[c][d] * Z[size_t(k) * 2 + d];
            V[size_t(i) * m + k] = v;
        }
        R[size_t(i) * 3] = subject[size_t(i)].y - (th[0] + th[1] * subject[size_t(i)].x);
        R[size_t(i) * 3 + 1] = Z[size_t(i) * 2];
        R[size_t(i) * 3 + 2] = Z[size_t(i) * 2 + 1];
    }
    for (int p = 0; p < m; p++) {   // V is positive definite: no pivoting needed
        LD d = V[size_t(p) * m + p];
        for (int k = 0; k < m; k++) V[size_t(p) * m + k] /= d;
        for (int k = 0; k < 3; k++) R[size_t(p) * 3 + k] /= d;
        for (int i = 0; i < m; i++) {
            if (i == p) continue;
            LD f = V[size_t(i) * m + p];
            for (int k = 0; k < m; k++) V[size_t(i) * m + k] -= f * V[size_t(p) * m + k];
            for (int k = 0; k < 3; k++) R[size_t(i) * 3 + k] -= f * R[size_t(p) * 3 + k];
        }
    }
    LD zr[2] = {0, 0}, zz[2][2] = {{0, 0}, {0, 0}};   // Z'V^-1 r and Z'V^-1 Z
    for (int i = 0; i < m; i++)
        for (int c = 0; c < 2; c++) {
            zr[c] += Z[size_t(i) * 2 + c] * R[size_t(i) * 3];
            for (int d = 0; d < 2; d++) zz[c][d] += Z[size_t(i) * 2 + c] * R[size_t(i) * 3 + 1 + d];
        }
    Blup out;
    out.mode = {G[0][0] * zr[0] + G[0][1] * zr[1], G[1][0] * zr[0] + G[1][1] * zr[1]};
    LD P[2][2];
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) {
            LD t = 0;
            for (int c = 0; c < 2; c++)
                for (int d = 0; d < 2; d++) t += G[a][c] * zz[c][d] * G[d][b];
            P[a][b] = G[a][b] - t;
        }
    out.cov = {P[0][0], P[1][0], P[1][1]};
    return out;
}

TEST(Firo, OneSubjectPassGivesTheLinearPredictorAndItsDerivatives) {
    auto rows = firo_data(5, 9, false);
    // The subject with the most observations.
    int pick = 0;
    size_t most = 0;
    for (int s = 1; s <= 5; s++) {
        size_t k = size_t(std::count_if(rows.begin(), rows.end(), [s](const LkRow &o) { return o.s == s; }));
        if (k > most) most = k, pick = s;
    }
    std::vector<LkRow> subject;
    for (const LkRow &o : rows)
        if (o.s == pick) subject.push_back(o);
    ASSERT_GE(subject.size(), 3u);
    // A regular G (bordered form) and one with a zero slope variance (m x m form).
    for (const std::vector<double> &theta : {std::vector<double>{1.8, 0.6, 0.35, 0.7, 0.1, 0.09}, {1.8, 0.6, 0.35, 0.7, 0.0, 0.0}}) {
        FiroRig r;
        r.init(linear2, linear2_exprs, 2, rows, theta);
        r.h.ctx.mixed_derivs = 1;
        r.h.level.expr_deriv_request = &r.h.dx;
        std::vector<double> dx(30);
        linear2_dexprs(nullptr, dx.data());
        std::vector<double *> dxp;
        std::vector<int32_t> dxf, dxw;
        for (int e = 0; e < 5; e++)
            for (int p = 0; p < 6; p++)
                if (dx[size_t(e * 6 + p)] != 0) dxf.push_back(e), dxw.push_back(p), dxp.push_back(&dx[size_t(e * 6 + p)]);
        r.h.dx.results.count = int32_t(dxp.size());
        r.h.dx.results.value_slots = dxp.data();
        r.h.dx.func = dxf.data();
        r.h.dx.wrt = dxw.data();
        r.evaluate();
        ASSERT_EQ(r.h.last_pass, 0);
        SubjectRecord *s = r.h.level.subjects;
        while (s && s->value_num != double(pick)) s = s->next;
        ASSERT_NE(s, nullptr);
        r.h.level.cur_subject = s;
        r.h.ctx.firo_subject_pass = 1;
        vt_objective(&r.h.ctx);
        Blup want = blup(subject, theta.data());
        for (int j = 0; j < 2; j++) EXPECT_NEAR(s->eb_mode[j], double(want.mode[size_t(j)]), 1e-12) << theta[5] << " " << j;
        for (int j = 0; j < 3; j++) EXPECT_NEAR(r.h.level.inner_hessian[j], double(want.cov[size_t(j)]), 1e-12) << theta[5] << " " << j;
        // Its value is the subject's own term of the objective.
        const double G[3] = {theta[3], theta[4], theta[5]};
        EXPECT_NEAR(r.h.ctx.objective_value, double(linearised_reference(linear2, 2, subject, theta.data(), G)), 1e-11);
        for (int p = 0; p < 6; p++) {
            std::vector<double> up = theta, dn = theta;
            double step = 1e-5;
            up[size_t(p)] += step;
            dn[size_t(p)] -= step;
            Blup a = blup(subject, up.data()), b = blup(subject, dn.data());
            for (int j = 0; j < 2; j++) {
                double fd = double((a.mode[size_t(j)] - b.mode[size_t(j)]) / (2 * step));
                EXPECT_NEAR(r.h.level.mixed_sum[p * 2 + j], fd, 1e-7) << theta[5] << " parameter " << p << " effect " << j;
            }
        }
    }
}

// ---- HARDY ------------------------------------------------------------------------------

// Logistic random intercept: logit p = b0 + b1 x + u, u ~ N(0, g); theta (b0, b1, g).
LD logistic_ll_ld(LD y, LD eta) { return y * eta - (eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta))); }
void hardy_logistic(const double *row, const double *th, const double *u, int, double *ll, double *d1, double *d2) {
    double eta = th[0] + th[1] * row[1] + u[0], p = 1.0 / (1.0 + std::exp(-eta));
    *ll = double(logistic_ll_ld(row[0], eta));
    d1[0] = row[0] - p;
    d2[0] = -p * (1 - p);
}
void hardy_exprs(const double *th, const double *, double *out) {
    out[0] = 0.0;
    out[1] = th[2];
}

// Minus the log marginal likelihood by a composite Simpson rule in long double over
// +-16 prior standard deviations (the rule's error is far below double rounding).
LD hardy_reference(const std::vector<LkRow> &rows, const double *th) {
    LD g = th[2], sd = std::sqrt(g), total = 0;
    for (size_t a = 0; a < rows.size();) {
        size_t b = a;
        while (b < rows.size() && rows[b].s == rows[a].s) b++;
        auto logf = [&](LD u) {
            LD s = -u * u / (2 * g) - 0.5L * std::log(2 * M_PIl * g);
            for (size_t k = a; k < b; k++)
                if (!std::isnan(rows[k].y)) s += logistic_ll_ld(rows[k].y, th[0] + th[1] * rows[k].x + u);
            return s;
        };
        const int panels = 40000;
        LD lo = -16 * sd, h = 32 * sd / panels, peak = -INFINITY;
        std::vector<LD> lv(size_t(panels) + 1);
        for (int i = 0; i <= panels; i++) peak = std::max(peak, lv[size_t(i)] = logf(lo + i * h));
        LD sum = 0;
        for (int i = 0; i <= panels; i++) {
            LD w = (i == 0 || i == panels) ? 1 : (i % 2 ? 4 : 2);
            sum += w * std::exp(lv[size_t(i)] - peak);
        }
        total -= std::log(sum * h / 3) + peak;
        a = b;
    }
    return total;
}

std::vector<LkRow> binary_data(int m, uint64_t seed) {
    Uniform g(seed);
    std::vector<LkRow> rows;
    for (int s = 1; s <= m; s++) {
        int n = 1 + int(g.next() * 7);
        double u = (g.next() - 0.5) * 2.5;
        for (int j = 0; j < n; j++) {
            double x = g.next() * 2 - 1;
            rows.push_back({g.next() < 1 / (1 + std::exp(-(0.3 + x + u))) ? 1.0 : 0.0, x, double(s), ""});
        }
    }
    return rows;
}

struct HardyRig {
    LkHarness h;
    void init(const std::vector<LkRow> &rows, const std::vector<double> &theta, double qtol) {
        init_method(h, 2, 3, 1, hardy_logistic, hardy_exprs, rows, theta, qtol);
    }
};

TEST(Hardy, EqualsAOneDimensionalReferenceIntegration) {
    // Wide and narrow effect distributions. A narrow one is integrated in units of its
    // standard deviation: at sd 1e-4, on the effect's own grid of step 1, the refinement
    // reached the integrator's node limit before the integral stopped changing.
    auto rows = binary_data(14, 5);
    struct Case {
        std::vector<double> theta;
        double qtol, rel;
    } cases[] = {
        {{0.3, 1.0, 1.7}, 1e-4, 1e-7},
        {{0.3, 1.0, 1.7}, 1e-10, 1e-12},
        {{-0.2, 0.6, 0.01}, 1e-4, 1e-7},
        {{0.5, -0.4, 9.0}, 1e-8, 1e-11},
        {{-0.2, 0.6, 1e-8}, 1e-4, 1e-7},
    };
    for (const Case &c : cases) {
        LD want = hardy_reference(rows, c.theta.data());
        for (int read_data = 0; read_data < 2; read_data++) {
            HardyRig r;
            r.init(rows, c.theta, c.qtol);
            r.h.ctx.nosortsub = uint8_t(read_data);
            double got = r.h.evaluate(1);
            ASSERT_EQ(r.h.last_pass, 0);
            EXPECT_NEAR(got, double(want), c.rel * std::fabs(double(want)))
                << "g " << c.theta[2] << " qtol " << c.qtol << " read mode " << read_data;
        }
    }
}

TEST(Hardy, ExcludedObservationsSubjectsAndReplicate) {
    auto rows = binary_data(9, 8);
    const std::vector<double> theta = {0.3, 1.0, 1.2};
    // Subject 4 loses every observation, others some: the reference skips the same ones.
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].s == 4 || i % 4 == 2) rows[i].y = NAN;
    std::vector<LkRow> kept;
    for (const LkRow &o : rows)
        if (!std::isnan(o.y)) kept.push_back(o);
    LD want = hardy_reference(kept, theta.data());
    for (int read_data = 0; read_data < 2; read_data++) {
        HardyRig r;
        r.init(rows, theta, 1e-10);
        r.h.ctx.nosortsub = uint8_t(read_data);
        EXPECT_NEAR(r.h.evaluate(1), double(want), 1e-11 * double(want)) << read_data;
    }
    // REPLICATE multiplies the whole subject term, constants included.
    LD weighted = 0;
    for (int s = 1; s <= 9; s++) {
        std::vector<LkRow> one;
        for (const LkRow &o : kept)
            if (o.s == s) one.push_back(o);
        if (!one.empty()) weighted += s * hardy_reference(one, theta.data());
    }
    HardyRig r;
    r.init(rows, theta, 1e-10);
    r.h.ctx.replicate = 1;
    r.h.ctx.replicate_value = &r.h.s_cell;
    EXPECT_NEAR(r.h.evaluate(1), double(weighted), 1e-11 * double(weighted));
}

TEST(Hardy, ZeroVarianceIsTheLikelihoodAtTheMean) {
    auto rows = binary_data(7, 4);
    const std::vector<double> theta = {0.3, 1.0, 0.0};
    LD want = 0;
    for (const LkRow &o : rows) want -= logistic_ll_ld(o.y, theta[0] + theta[1] * o.x);
    for (int read_data = 0; read_data < 2; read_data++) {
        HardyRig r;
        r.init(rows, theta, 1e-4);
        r.h.ctx.nosortsub = uint8_t(read_data);
        EXPECT_NEAR(r.h.evaluate(1), double(want), 1e-12 * double(want)) << read_data;
    }
    // A negative variance is no distribution: the evaluation fails.
    HardyRig r;
    r.init(rows, {0.3, 1.0, -0.5}, 1e-4);
    EXPECT_EQ(r.h.evaluate(1), kVtFailValue);
}

TEST(Hardy, ALikelihoodBelowADoubleEverywhereFailsTheEvaluation) {
    // One response 1 at b0 = -1000: the joint density is below e^-999 everywhere, so every
    // node returns the floor 1 / (QTOL kNumBig). A sum of floors tells how far the sweeps
    // walked, not the likelihood (it gave each subject a term near 690, not the true 1000):
    // the evaluation fails, and ITDETAILS names the subject.
    std::vector<LkRow> rows = {{1, 0.0, 1, ""}, {1, 0.3, 2, ""}};
    HardyRig r;
    r.init(rows, {-1000.0, 1.0, 1.0}, 1e-4);
    r.h.ctx.itdetails = 1;
    r.h.clear_messages();
    EXPECT_EQ(r.h.evaluate(1), kVtFailValue);
    auto msgs = r.h.messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), kVtMsgHardyUnderflowNum), msgs.end());
}

TEST(Hardy, FailedIntegrationGivesTheFailureValueAndTheMessage) {
    // The program fails at the first node of the first subject: the integrand is 0 there,
    // so the integration cannot start; a failure inside the integrand elsewhere only
    // zeroes that node.
    auto rows = binary_data(5, 6);
    HardyRig r;
    r.init(rows, {0.3, 1.0, 1.2}, 1e-4);
    r.h.ctx.itdetails = 1;
    r.h.fail_at_run = int(rows.size());   // the first pass runs every observation once (subjects in data order)
    r.h.clear_messages();
    EXPECT_EQ(r.h.evaluate(1), kVtFailValue);
    auto msgs = r.h.messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), 352), msgs.end());
    // A variance expression that is not finite fails the evaluation; the next one at a
    // usable point is not held back by it.
    double good = [&] {
        HardyRig g;
        g.init(rows, {0.3, 1.0, 1.2}, 1e-4);
        return g.h.evaluate(1);
    }();
    HardyRig h;
    h.init(rows, {0.3, 1.0, 1.2}, 1e-4);
    h.h.evaluate(1);
    h.h.x[2] = INFINITY;
    vt_objective(&h.h.ctx);
    EXPECT_EQ(h.h.ctx.objective_value, kVtFailValue);
    h.h.x[2] = 1.2;
    vt_objective(&h.h.ctx);
    EXPECT_EQ(h.h.ctx.objective_value, good);
}

}  // namespace
