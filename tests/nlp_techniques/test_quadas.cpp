// QUADAS, the quadratic active-set solver, through the run entry: Hock-Schittkowski
// quadratic programmes with dense, diagonal and sparse Hessian storage against their
// published optima, with the Karush-Kuhn-Tucker conditions checked independently of the
// solver; then its events, restarts, ridges and failure codes on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"

namespace {

constexpr double kNo = kNumBig;

// HS51: equality-constrained, no bounds (Hock and Schittkowski 1981).
double f51(const double *x) {
    double a = x[0] - x[1], b = x[1] + x[2] - 2, c = x[3] - 1, d = x[4] - 1;
    return a * a + b * b + c * c + d * d;
}
void g51(const double *x, double *g) {
    double a = x[0] - x[1], b = x[1] + x[2] - 2;
    g[0] = 2 * a;
    g[1] = -2 * a + 2 * b;
    g[2] = 2 * b;
    g[3] = 2 * (x[3] - 1);
    g[4] = 2 * (x[4] - 1);
}
void h51(const double *, double *h) {
    // (0,0) (1,0) (1,1) (2,0) (2,1) (2,2) (3,*) (4,*)
    const double v[] = {2, -2, 4, 0, 2, 2, 0, 0, 0, 2, 0, 0, 0, 0, 2};
    for (int i = 0; i < 15; ++i) h[i] = v[i];
}

// HS118: 15 variables, separable quadratic, 29 linear inequalities and bounds.
const double kLin118[3] = {2.3, 1.7, 2.2}, kQuad118[3] = {0.0001, 0.0001, 0.00015};
double f118(const double *x) {
    double f = 0;
    for (int i = 0; i < 15; ++i) f += kLin118[i % 3] * x[i] + kQuad118[i % 3] * x[i] * x[i];
    return f;
}
void g118(const double *x, double *g) {
    for (int i = 0; i < 15; ++i) g[i] = kLin118[i % 3] + 2 * kQuad118[i % 3] * x[i];
}
void h118(const double *, double *h) {
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j <= i; ++j) h[num_packed_index(i, j)] = i == j ? 2 * kQuad118[i % 3] : 0.0;
}

HsProblem make_hs51() {
    return {"HS51", 5, 3, {{1, 3, 0, 0, 0}, {0, 0, 1, 1, -2}, {0, 1, 0, 0, -1}}, {4, 0, 0},
            std::vector<double>(5, -kNo), std::vector<double>(5, kNo), {2.5, 0.5, 2, -1, 0.5},
            std::vector<double>(5, 1.0), 0.0, f51, g51, h51};
}

HsProblem make_hs118() {
    HsProblem h{"HS118", 15, 0, {}, {}, {}, {}, {}, {}, 664.82045, f118, g118, h118};
    // 0 <= x(3j+k) - x(3j-3+k) + 7 <= 13 (14 for k = 1): two rows each.
    const double upper_gap[3] = {6, 7, 6};
    for (int j = 1; j <= 4; ++j)
        for (int k = 0; k < 3; ++k) {
            std::vector<double> r(15, 0.0);
            r[3 * j + k] = 1;
            r[3 * j - 3 + k] = -1;
            h.rows.push_back(r);
            h.rhs.push_back(-7);
            for (double &v : r) v = -v;
            h.rows.push_back(r);
            h.rhs.push_back(-upper_gap[k]);
        }
    const double demand[5] = {60, 50, 70, 85, 100};
    for (int j = 0; j < 5; ++j) {
        std::vector<double> r(15, 0.0);
        r[3 * j] = r[3 * j + 1] = r[3 * j + 2] = 1;
        h.rows.push_back(r);
        h.rhs.push_back(demand[j]);
    }
    h.lower = {8, 43, 3};
    h.upper = {21, 57, 16};
    for (int j = 1; j <= 4; ++j) {
        h.lower.insert(h.lower.end(), {0, 0, 0});
        h.upper.insert(h.upper.end(), {90, 120, 60});
    }
    h.start = {20, 55, 15, 0, 60, 0, 0, 60, 0, 0, 60, 0, 0, 60, 0};
    h.x_star = {8, 49, 3, 1, 56, 0, 1, 63, 6, 3, 70, 12, 5, 77, 18};
    return h;
}

// Karush-Kuhn-Tucker conditions at x, independent of the solver: feasibility, and a
// gradient that is a combination of the active constraints' gradients with multipliers of
// the right sign (inequalities and bounds: non-negative), by least squares on the
// active set. Returns the largest violation found.
double kkt_violation(const HsProblem &hs, const std::vector<double> &x, double active_tol) {
    const int n = hs.n;
    std::vector<double> g(n);
    hs.grad(x.data(), g.data());
    std::vector<std::vector<double>> A;   // active constraint gradients
    std::vector<bool> sign_free;
    double worst = 0;
    for (size_t k = 0; k < hs.rows.size(); ++k) {
        double r = -hs.rhs[k];
        for (int j = 0; j < n; ++j) r += hs.rows[k][j] * x[j];
        const bool eq = static_cast<int>(k) < hs.n_eq;
        worst = std::fmax(worst, eq ? std::fabs(r) : std::fmax(0.0, -r));
        if (eq || std::fabs(r) <= active_tol) {
            A.push_back(hs.rows[k]);
            sign_free.push_back(eq);
        }
    }
    for (int j = 0; j < n; ++j) {
        if (hs.lower[j] > -kNo) {
            worst = std::fmax(worst, hs.lower[j] - x[j]);
            if (x[j] - hs.lower[j] <= active_tol) {
                std::vector<double> e(n, 0.0);
                e[j] = 1;
                A.push_back(e);
                sign_free.push_back(false);
            }
        }
        if (hs.upper[j] < kNo) {
            worst = std::fmax(worst, x[j] - hs.upper[j]);
            if (hs.upper[j] - x[j] <= active_tol) {
                std::vector<double> e(n, 0.0);
                e[j] = -1;
                A.push_back(e);
                sign_free.push_back(false);
            }
        }
    }
    // Normal equations (A A') lambda = A g, solved by Gaussian elimination with pivoting.
    const size_t m = A.size();
    std::vector<std::vector<double>> M(m, std::vector<double>(m + 1, 0.0));
    for (size_t a = 0; a < m; ++a) {
        for (size_t b = 0; b < m; ++b)
            for (int j = 0; j < n; ++j) M[a][b] += A[a][j] * A[b][j];
        for (int j = 0; j < n; ++j) M[a][m] += A[a][j] * g[j];
    }
    for (size_t c = 0; c < m; ++c) {
        size_t piv = c;
        for (size_t r = c + 1; r < m; ++r)
            if (std::fabs(M[r][c]) > std::fabs(M[piv][c])) piv = r;
        std::swap(M[c], M[piv]);
        if (std::fabs(M[c][c]) < 1e-12) continue;   // dependent active rows
        for (size_t r = 0; r < m; ++r) {
            if (r == c) continue;
            double f = M[r][c] / M[c][c];
            for (size_t k = c; k <= m; ++k) M[r][k] -= f * M[c][k];
        }
    }
    std::vector<double> lambda(m, 0.0), res = g;
    for (size_t c = 0; c < m; ++c) {
        lambda[c] = std::fabs(M[c][c]) < 1e-12 ? 0.0 : M[c][m] / M[c][c];
        for (int j = 0; j < n; ++j) res[j] -= lambda[c] * A[c][j];
    }
    double gscale = 1.0;
    for (double v : g) gscale = std::fmax(gscale, std::fabs(v));
    for (double r : res) worst = std::fmax(worst, std::fabs(r) / gscale);
    for (size_t c = 0; c < m; ++c)
        if (!sign_free[c]) worst = std::fmax(worst, -lambda[c] / gscale);
    return worst;
}

// The packed Hessian of an HS problem in another storage of the record: the diagonal
// (n values) or the row-indexed sparse store with the full lower pattern.
void store_hessian(const HsProblem &hs, NlpProblem &q, std::vector<double> &packed) {
    const int n = hs.n;
    packed.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
    hs.hess(q.x, packed.data());
    if (q.hess_storage == kNlpHessDiagonal) {
        for (int i = 0; i < n; ++i) q.hessian[i] = packed[num_packed_index(i, i)];
    } else if (q.hess_storage == kNlpHessSparse) {
        for (int i = 0; i < n; ++i) q.hessian[i] = packed[num_packed_index(i, i)];
        q.hessian[n] = 0.0;
        for (int i = 0; i < n; ++i)
            for (int u = q.sparse_index[i]; u < q.sparse_index[i + 1]; ++u)
                q.hessian[u] = packed[num_packed_index(i, q.sparse_index[u])];
    } else {
        std::copy(packed.begin(), packed.end(), q.hessian);
    }
}

// Bounds only, closed-form minima: HS35's objective over a box that cuts off its
// unconstrained minimiser (1, 1, 1) in x2, so that x2 = 0.5 and x1 = 1.5, x3 = 0.5 solve
// the remaining stationarity equations; HS118's objective over its bounds alone, whose
// every term rises from its lower bound.
HsProblem make_box35() {
    HsProblem h = hs_problem("HS35");
    h.name = "box35";
    h.rows.clear();
    h.rhs.clear();
    h.lower = {0, 0, 0};
    h.upper = {2, 0.5, 2};
    h.start = {0.1, 0.1, 0.1};
    h.x_star = {1.5, 0.5, 0.5};
    h.f_star = 0.25;
    return h;
}

HsProblem make_box118() {
    HsProblem h = make_hs118();
    h.name = "box118";
    h.rows.clear();
    h.rhs.clear();
    h.x_star = h.lower;
    h.f_star = f118(h.lower.data());
    return h;
}

enum Storage { kDense, kDiagonal, kSparse };

// One QUADAS run of an HS problem from its start, with the Hessian in a given storage.
struct QpRun {
    HsProblem hs;
    LinearlyConstrained c;
    std::vector<double> packed;
    std::vector<int> sparse_idx, sparse_perm, sparse_map, sparse_pmap;
    QpRun(const HsProblem &h, Storage storage, bool bounds = true) : hs(h), c(hs, kNlpQuadas) {
        NlpProblem &q = c.t.p;
        q.quadratic = 1;
        q.deriv_level = 4;
        q.max_iter = 200;
        q.has_bounds = bounds ? 1 : 0;
        if (hs.rows.empty()) {
            q.has_linear = 0;
            q.n_lin = q.n_lin_eq = q.n_eq = q.n_con = 0;
        }
        c.t.set_start(hs.start);
        q.hess_storage = storage == kDense ? kNlpHessPacked : storage == kDiagonal ? kNlpHessDiagonal : kNlpHessSparse;
        if (storage == kSparse) {
            const int n = hs.n;
            sparse_idx.assign(1, n + 1);
            for (int i = 1; i <= n; ++i) sparse_idx.push_back(sparse_idx.back() + (i - 1));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < i; ++j) sparse_idx.push_back(j);
            sparse_perm.resize(n);
            for (int i = 0; i < n; ++i) sparse_perm[i] = i;
            sparse_map.assign(n, 0);
            sparse_pmap.assign(n, 0);
            q.sparse_index = sparse_idx.data();
            q.sparse_factor_index = sparse_idx.data();   // full lower pattern: no fill
            q.sparse_perm = sparse_perm.data();
            q.sparse_map = sparse_map.data();
            q.sparse_perm_map = sparse_pmap.data();
        }
        c.t.custom = [this](NlpProblem &p, int what) {
            if (what == 1) {
                p.f = hs.f(p.x);
            } else if (what == 2) {
                hs.grad(p.x, p.gradient);
            } else {
                hs.grad(p.x, p.gradient);
                store_hessian(hs, p, packed);
            }
        };
    }
    int run() { return run_prepared(&c.t.p); }
};

class Quadas : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

// The published optima of HS21, HS35, HS51, HS76 and HS118 and the box minima in every storage that fits the
// problem's Hessian; the KKT conditions hold at the result.
TEST_F(Quadas, HockSchittkowskiQuadraticProgrammes) {
    struct Case {
        HsProblem hs;
        Storage storage;
        bool bounds;
    };
    const HsProblem hs51 = make_hs51(), hs118 = make_hs118(), box35 = make_box35(), box118 = make_box118();
    const Case cases[] = {
        {hs_problem("HS21"), kDense, true},   {hs_problem("HS21"), kDiagonal, true},
        {hs_problem("HS21"), kSparse, true},  {hs_problem("HS35"), kDense, true},
        {hs_problem("HS35"), kSparse, true},  {hs_problem("HS76"), kDense, true},
        {hs_problem("HS76"), kSparse, true},  {hs51, kDense, false},
        {hs51, kDense, true},                 {hs51, kSparse, false},
        {hs118, kDense, true},                {hs118, kDiagonal, true},
        {hs118, kSparse, true},               {box35, kDense, true},
        {box35, kSparse, true},               {box118, kDiagonal, true},
        {box118, kSparse, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.hs.name + " storage " + std::to_string(k.storage) + (k.bounds ? " bounds" : ""));
        QpRun r(k.hs, k.storage, k.bounds);
        const int code = r.run();
        EXPECT_GT(code, 0);
        EXPECT_NEAR(r.c.t.p.f, k.hs.f_star, 1e-6 * (1 + std::fabs(k.hs.f_star)));
        for (int j = 0; j < k.hs.n; ++j) EXPECT_NEAR(r.c.t.x[j], k.hs.x_star[j], 1e-5 * (1 + std::fabs(k.hs.x_star[j])));
        EXPECT_LT(kkt_violation(k.hs, r.c.t.x, 1e-6), 1e-6);
    }
}

std::vector<int> events_of(const NlpTestProblem &t) {
    std::vector<int> e;
    for (const auto &c : t.hook_calls) e.push_back(c.event);
    return e;
}

// Every parameter fixed by equal bounds: event 10, then the final event 1, no iteration.
TEST_F(Quadas, AllFixedEndsWithoutIteration) {
    HsProblem hs = make_box35();
    hs.lower = hs.upper = hs.start = {0.5, 0.5, 0.5};
    QpRun r(hs, kDense);
    r.c.t.record_hook();
    EXPECT_GT(r.run(), 0);
    EXPECT_EQ(events_of(r.c.t), (std::vector<int>{kNlpEventStart, 1}));
    EXPECT_EQ(r.c.t.p.iteration, 0.0);
}

// Without constraints the first step is the full Newton step onto the minimiser (1, 1, 1)
// of HS35's objective; a hook answer 100 after it restarts without a second event 10.
TEST_F(Quadas, NewtonStepAndRestartByHook) {
    HsProblem hs = make_box35();
    hs.lower.assign(3, -kNo);
    hs.upper.assign(3, kNo);
    QpRun r(hs, kDense, false);
    r.c.t.record_hook();
    r.c.t.script[1] = kNlpTermRestart;   // the answer to the first iteration's event
    EXPECT_GT(r.run(), 0);
    const auto &calls = r.c.t.hook_calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1].event, kNlpEventIteration);
    EXPECT_EQ(calls[1].iteration, 1.0);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(calls[1].x[j], 1.0, 1e-14);
    const std::vector<int> events = events_of(r.c.t);
    EXPECT_EQ(std::count(events.begin(), events.end(), kNlpEventStart), 1);
    EXPECT_EQ(r.c.t.p.restarts, 1);
}

// An indefinite reduced Hessian diag(-2, 2): the modified factorisation lifts the negative
// pivot to |-2|, an increment of 4, and the solver still reaches the vertex minimum
// f(2, 0) = -4 of -x1^2 + x2^2 over [-1, 2] x [-1, 1].
TEST_F(Quadas, IndefiniteHessianGetsTheModifiedFactor) {
    HsProblem hs = make_box35();
    hs.name = "saddle";
    hs.n = 2;
    hs.f = [](const double *x) { return -x[0] * x[0] + x[1] * x[1]; };
    hs.grad = [](const double *x, double *g) {
        g[0] = -2 * x[0];
        g[1] = 2 * x[1];
    };
    hs.hess = [](const double *, double *h) {
        h[0] = -2;
        h[1] = 0;
        h[2] = 2;
    };
    hs.lower = {-1, -1};
    hs.upper = {2, 1};
    hs.start = {0.5, 0.5};
    QpRun r(hs, kDense);
    r.c.t.record_hook();
    EXPECT_GT(r.run(), 0);
    ASSERT_FALSE(r.c.t.hook_calls.empty());
    EXPECT_EQ(r.c.t.hook_calls[0].ridge, 4.0);
    EXPECT_NEAR(r.c.t.p.f, -4.0, 1e-12);
    EXPECT_NEAR(r.c.t.x[0], 2.0, 1e-12);
    EXPECT_NEAR(r.c.t.x[1], 0.0, 1e-12);
}

// An objective that fails at every trial point: the step shrinks tenfold until x no
// longer changes, then the run ends with -3.
TEST_F(Quadas, ObjectiveFailureAtTrialPoints) {
    QpRun r(hs_problem("HS35"), kDense);
    r.c.t.fail_objective = [](const NlpProblem &p) { return p.phase == kNlpPhaseRunning && p.func_calls >= 2; };
    r.c.t.record_hook();
    EXPECT_EQ(r.run(), kNlpTermFinalValues);
    EXPECT_EQ(r.c.t.hook_calls.back().event, kNlpTermFinalValues);
    // 1, 0.1, ... until the relative change of x is at most 1.11e-16.
    EXPECT_GE(r.c.t.p.func_calls, 15);
    EXPECT_LE(r.c.t.p.func_calls, 20);
}

// MINITER holds the criteria back until the solver finds no descent; it lowers the limit
// to end the run there, and the caller's value comes back. 2 (x1 - 1)^2 + (x2 - 2)^2 / 2
// from (0, 0): the factor diag(2, 1) is exact, so the Newton step lands exactly on the
// minimiser, where the gradient is 0.
TEST_F(Quadas, MiniterLoweredForTheRunOnly) {
    HsProblem hs = make_box35();
    hs.n = 2;
    hs.f = [](const double *x) { return 2 * (x[0] - 1) * (x[0] - 1) + 0.5 * (x[1] - 2) * (x[1] - 2); };
    hs.grad = [](const double *x, double *g) {
        g[0] = 4 * (x[0] - 1);
        g[1] = x[1] - 2;
    };
    hs.hess = [](const double *, double *h) {
        h[0] = 4;
        h[1] = 0;
        h[2] = 1;
    };
    hs.lower.assign(2, -kNo);
    hs.upper.assign(2, kNo);
    hs.start = {0, 0};
    QpRun r(hs, kDense, false);
    r.c.t.p.min_iter = 50;
    EXPECT_GT(r.run(), 0);
    EXPECT_EQ(r.c.t.p.iteration, 1.0);
    EXPECT_EQ(r.c.t.x[0], 1.0);
    EXPECT_EQ(r.c.t.x[1], 2.0);
    EXPECT_EQ(r.c.t.p.min_iter, 50);
}

}  // namespace
