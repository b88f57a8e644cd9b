// NRLINS with bounds and linear constraints through the run entry: a success code only at
// a Karush-Kuhn-Tucker point. Published optima of Hock-Schittkowski problems and bounded
// Rosenbrock, and random boxes on Moré-Garbow-Hillstrom problems, with the multipliers of
// the active constraints and the projected gradient computed here from the final point.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"
#include "tests/support/hs_problems.h"

namespace {

// A constraint a'x = b (equality) or a'x >= b.
struct Row {
    std::vector<double> a;
    double b;
    bool equality;
};

std::vector<Row> bounds_as_rows(const std::vector<double> &lower, const std::vector<double> &upper) {
    std::vector<Row> rows;
    const size_t n = lower.size();
    for (size_t i = 0; i < n; ++i) {
        std::vector<double> e(n, 0.0);
        if (lower[i] > -kNumBig) {
            e[i] = 1.0;
            rows.push_back({e, lower[i], false});
        }
        if (upper[i] < kNumBig) {
            e[i] = -1.0;
            rows.push_back({e, -upper[i], false});
        }
    }
    return rows;
}

struct Kkt {
    double min_multiplier = 0.0;    // smallest multiplier of an active inequality
    double projected_gradient = 0.0;   // largest component of g - A'lambda
    double max_violation = 0.0;
};

// First-order conditions at x: the active rows (equalities, and inequalities within 1e-7
// of their right-hand side) orthogonalised in turn, a row dependent on those before it
// dropped with a zero multiplier, and g = A'lambda solved in the least-squares sense.
Kkt kkt_at(const std::vector<double> &x, const std::vector<double> &g, const std::vector<Row> &rows) {
    const size_t n = x.size();
    Kkt out;
    std::vector<std::vector<double>> q;   // orthonormal directions of the kept rows
    std::vector<std::vector<double>> r;   // their coefficients on the kept rows before
    std::vector<const Row *> kept;
    for (const Row &row : rows) {
        double ax = 0.0;
        for (size_t j = 0; j < n; ++j) ax += row.a[j] * x[j];
        const double slack = ax - row.b, scale = std::fmax(1.0, std::fabs(row.b));
        out.max_violation = std::fmax(out.max_violation, row.equality ? std::fabs(slack) / scale : -slack / scale);
        if (!row.equality && slack > 1e-7 * scale) continue;
        std::vector<double> v = row.a, coef(kept.size() + 1, 0.0);
        const double norm0 = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        for (size_t k = 0; k < q.size(); ++k) {
            coef[k] = std::inner_product(q[k].begin(), q[k].end(), v.begin(), 0.0);
            for (size_t j = 0; j < n; ++j) v[j] -= coef[k] * q[k][j];
        }
        const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        if (norm <= 1e-10 * norm0) continue;
        for (double &e : v) e /= norm;
        coef[kept.size()] = norm;
        q.push_back(v);
        r.push_back(coef);
        kept.push_back(&row);
    }
    // lambda = R^-1 Q'g, R upper triangular with column k in r[k].
    const size_t m = kept.size();
    std::vector<double> qg(m), lambda(m);
    for (size_t k = 0; k < m; ++k) qg[k] = std::inner_product(q[k].begin(), q[k].end(), g.begin(), 0.0);
    for (size_t k = m; k-- > 0;) {
        double s = qg[k];
        for (size_t c = k + 1; c < m; ++c) s -= r[c][k] * lambda[c];
        lambda[k] = s / r[k][k];
    }
    std::vector<double> res = g;
    for (size_t k = 0; k < m; ++k) {
        for (size_t j = 0; j < n; ++j) res[j] -= lambda[k] * kept[k]->a[j];
        if (!kept[k]->equality) out.min_multiplier = std::fmin(out.min_multiplier, lambda[k]);
    }
    for (double e : res) out.projected_gradient = std::fmax(out.projected_gradient, std::fabs(e));
    return out;
}

void configure(NlpTestProblem &t) {
    t.p.max_iter = 2000;
    t.p.max_func = 20000;
    t.p.update = 1;
    t.p.line_search = 0;
    nlp_line_search_defaults(&t.p);
    nlp_qn_update_install(&t.p);
}

// The checks of a run that ended with a success code (tolerances relative to the
// gradient's size at the start, as the criteria are).
void expect_kkt(const std::vector<double> &x, const std::vector<double> &g, const std::vector<Row> &rows,
                double g_scale) {
    const Kkt k = kkt_at(x, g, rows);
    EXPECT_LT(k.max_violation, 1e-8);
    EXPECT_GT(k.min_multiplier, -1e-4 * g_scale);
    EXPECT_LT(k.projected_gradient, 1e-4 * g_scale);
}

class ActiveSetRelease : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// HS28, (x1 + x2)^2 + (x2 + x3)^2 on x1 + 2 x2 + 3 x3 = 1, its equality written twice.
double f28(const double *x) { return (x[0] + x[1]) * (x[0] + x[1]) + (x[1] + x[2]) * (x[1] + x[2]); }
void g28(const double *x, double *g) {
    g[0] = 2 * (x[0] + x[1]);
    g[1] = 2 * (x[0] + x[1]) + 2 * (x[1] + x[2]);
    g[2] = 2 * (x[1] + x[2]);
}
void h28(const double *, double *h) {
    const double v[] = {2, 2, 4, 0, 2, 2};
    for (int i = 0; i < 6; ++i) h[i] = v[i];
}
const HsProblem &hs28_twice() {
    static const HsProblem p{"HS28 twice", 3, 2, {{1, 2, 3}, {1, 2, 3}}, {1, 1}, {-kNumBig, -kNumBig, -kNumBig},
                             {kNumBig, kNumBig, kNumBig}, {-4, 1, 1}, {0.5, -0.5, 0.5}, 0.0, f28, g28, h28};
    return p;
}

TEST_F(ActiveSetRelease, LinearlyConstrainedProblemsReachTheirPublishedOptima) {
    std::vector<const HsProblem *> cases;
    for (const HsProblem &hs : hs_problems()) cases.push_back(&hs);
    cases.push_back(&hs28_twice());
    for (const HsProblem *hs : cases) {
        SCOPED_TRACE(hs->name);
        LinearlyConstrained c(*hs, kNlpNrlins);
        configure(c.t);
        c.t.set_start(hs->start);
        c.t.job.util_stream = stream;
        const int code = run_prepared(&c.t.p);
        EXPECT_GT(code, 0);
        EXPECT_NEAR(c.t.p.f, hs->f_star, 1e-6 * (1.0 + std::fabs(hs->f_star)));
        std::vector<Row> rows = bounds_as_rows(hs->lower, hs->upper);
        for (size_t k = 0; k < hs->rows.size(); ++k)
            rows.push_back({hs->rows[k], hs->rhs[k], static_cast<int>(k) < hs->n_eq});
        std::vector<double> g(hs->n);
        hs->grad(c.t.x.data(), g.data());
        expect_kkt(c.t.x, g, rows, 1.0);
    }
}

// Rosenbrock with 0 <= x2 <= 3 from (-1.2, 1): the first steps put x2 on its lower bound,
// which the minimum (1, 1) does not touch.
TEST_F(ActiveSetRelease, BoundedRosenbrockLeavesTheBound) {
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    NlpTestProblem t(fn, kNlpNrlins);
    t.lower = {-kNumBig, 0.0};
    t.upper = {kNumBig, 3.0};
    t.p.lower = t.lower.data();
    t.p.upper = t.upper.data();
    t.p.has_bounds = 1;
    t.p.conset_mode = kNlpConsetDense;
    configure(t);
    EXPECT_GT(run_prepared(&t.p), 0);
    EXPECT_NEAR(t.p.f, 0.0, 1e-10);
    EXPECT_NEAR(t.x[0], 1.0, 1e-5);
    EXPECT_NEAR(t.x[1], 1.0, 1e-5);
}

// Random boxes around the Moré-Garbow-Hillstrom problems' minimisers from random starts
// in the box: whatever point a run ends at with a success code must satisfy the
// first-order conditions of the box.
TEST_F(ActiveSetRelease, RandomBoxesEndAtKktPoints) {
    std::mt19937 gen(20261214);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const char *name : {"rosenbrock", "beale", "helical_valley", "wood", "box3"}) {
        const NlpTestFunction &fn = nlp_test_function(name);
        for (int trial = 0; trial < 12; ++trial) {
            SCOPED_TRACE(testing::Message() << name << " trial " << trial);
            NlpTestProblem t(fn, kNlpNrlins);
            std::vector<double> start(fn.n);
            for (int i = 0; i < fn.n; ++i) {
                const double c = fn.x_star[i], w = 0.5 + 2.0 * u(gen);
                // Each side of the box cuts the minimiser off with probability one half.
                t.lower[i] = c - w * (u(gen) < 0.5 ? -0.3 : 1.0);
                t.upper[i] = std::fmax(t.lower[i] + 0.2, c + w * (u(gen) < 0.5 ? -0.3 : 1.0));
                start[i] = t.lower[i] + (t.upper[i] - t.lower[i]) * u(gen);
            }
            t.p.lower = t.lower.data();
            t.p.upper = t.upper.data();
            t.p.has_bounds = 1;
            t.p.conset_mode = kNlpConsetDense;
            t.set_start(start);
            configure(t);
            // The criteria of a run that must reach the point itself: the relative ones
            // are met far from it where f is large.
            t.p.fconv = 1e-15;
            t.p.gconv = 1e-14;
            t.p.absgconv = 1e-9;
            std::vector<double> g(fn.n);
            const int code = run_prepared(&t.p);
            if (code <= 0) continue;
            nlp_test_gradient(fn, t.x.data(), g.data());
            expect_kkt(t.x, g, bounds_as_rows(t.lower, t.upper), 1.0);
        }
    }
}

}  // namespace
