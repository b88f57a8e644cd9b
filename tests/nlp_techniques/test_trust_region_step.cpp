// The trust-region step against an independent solution: the eigen-decomposition of H in
// long double and the secular equation |q(lambda)| = r solved by bisection, including the
// hard case; restarts with another radius for the same b and H.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace {

using LD = long double;

struct Eigen {
    std::vector<LD> values;   // ascending
    std::vector<LD> vectors;  // column j at j*n
};

// Cyclic Jacobi on the full symmetric matrix.
Eigen jacobi(int n, const std::vector<double> &packed) {
    std::vector<LD> a(static_cast<size_t>(n) * n), v(static_cast<size_t>(n) * n, 0.0L);
    for (int i = 0; i < n; ++i) {
        v[i * n + i] = 1.0L;
        for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = packed[num_packed_index(i, j)];
    }
    for (int sweep = 0; sweep < 100; ++sweep) {
        LD off = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
        if (off < 1e-40L) break;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) {
                if (a[p * n + q] == 0.0L) continue;
                LD theta = (a[q * n + q] - a[p * n + p]) / (2 * a[p * n + q]);
                LD t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                LD c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < n; ++k) {
                    LD akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    LD apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < n; ++k) {
                    LD vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](int x, int y) { return a[x * n + x] < a[y * n + y]; });
    Eigen e{std::vector<LD>(n), std::vector<LD>(static_cast<size_t>(n) * n)};
    for (int j = 0; j < n; ++j) {
        e.values[j] = a[order[j] * n + order[j]];
        for (int k = 0; k < n; ++k) e.vectors[j * n + k] = v[k * n + order[j]];
    }
    return e;
}

// The minimiser of -b'q + q'Hq/2 over |q| <= r: its model value and shift.
struct Reference {
    LD model, lambda;
    bool hard;
};

Reference solve_exactly(int n, const std::vector<double> &H, const std::vector<double> &b, double r) {
    Eigen e = jacobi(n, H);
    std::vector<LD> c(n);   // b in the eigenbasis
    for (int j = 0; j < n; ++j) {
        c[j] = 0;
        for (int k = 0; k < n; ++k) c[j] += e.vectors[j * n + k] * b[k];
    }
    auto norm_at = [&](LD lambda) {
        LD s = 0;
        for (int j = 0; j < n; ++j)
            if (c[j] != 0) s += (c[j] / (e.values[j] + lambda)) * (c[j] / (e.values[j] + lambda));
        return std::sqrt(s);
    };
    auto model_at = [&](LD lambda, LD tau2) {
        // q_j = c_j / (mu_j + lambda), plus tau along the first eigenvector in the hard case.
        LD m = 0;
        for (int j = 0; j < n; ++j) {
            LD denom = e.values[j] + lambda;
            if (c[j] == 0) continue;
            LD q = c[j] / denom;
            m += -c[j] * q + 0.5L * e.values[j] * q * q;
        }
        return m + 0.5L * e.values[0] * tau2;
    };
    const LD low = std::max(0.0L, -e.values[0]);
    if (e.values[0] > 0 && norm_at(0) <= r) return {model_at(0, 0), 0, false};
    if (c[0] == 0 && norm_at(low) <= r) {
        LD s = norm_at(low);
        return {model_at(low, r * r - s * s), low, true};
    }
    LD lo = low, hi = low + 1;
    while (norm_at(hi) > r) hi = low + 2 * (hi - low);
    for (int k = 0; k < 400; ++k) {
        LD mid = 0.5L * (lo + hi);
        if (norm_at(mid) > r) lo = mid;
        else hi = mid;
    }
    return {model_at(hi, 0), hi, false};
}

struct StepCase {
    int n;
    std::vector<double> H, b;   // packed H
    double r;
};

struct Outcome {
    double length, model, lambda;
    std::vector<double> q;
};

Outcome our_step(const StepCase &c, TruregState &S, int &k, NlpTestProblem &t) {
    std::copy(c.H.begin(), c.H.end(), t.p.hessian);
    std::copy(c.b.begin(), c.b.end(), t.p.step_vec);
    t.p.trust_radius = c.r;
    EXPECT_EQ(nlp_trureg_step(&S, &k), 0);
    Outcome o;
    o.q.assign(t.p.direction, t.p.direction + c.n);
    double s = 0, m = 0;
    for (int i = 0; i < c.n; ++i) {
        s += o.q[i] * o.q[i];
        double hq = 0;
        for (int j = 0; j < c.n; ++j) hq += c.H[num_packed_index(std::max(i, j), std::min(i, j))] * o.q[j];
        m += -c.b[i] * o.q[i] + 0.5 * o.q[i] * hq;
    }
    o.length = std::sqrt(s);
    o.model = m;
    o.lambda = t.p.lambda;
    return o;
}

// The step's model value is within the accuracy the step promises of the optimal one at
// its own length (the window [0.9 r, 1.1 r], or the Newton step), and H + |lambda| I is
// positive semidefinite.
void expect_trust_region_solution(const StepCase &c, const Outcome &o, bool hard_expected) {
    Reference ref = solve_exactly(c.n, c.H, c.b, o.length);
    Eigen e = jacobi(c.n, c.H);
    EXPECT_GE(std::fabs(o.lambda) + static_cast<double>(e.values[0]), -1e-8 * (1 + std::fabs(o.lambda)));
    if (o.lambda == 0.0) {
        EXPECT_LE(o.length, 1.1 * c.r);
    } else {
        EXPECT_GE(o.length, 0.9 * c.r * (1 - 1e-12));
        EXPECT_LE(o.length, 1.1 * c.r * (1 + 1e-12));
    }
    if (hard_expected) {
        EXPECT_TRUE(ref.hard);
        EXPECT_LT(o.lambda, 0.0);   // the hard case reports its shift negated
    }
    if (o.lambda < 0.0) {
        // A step extended along the approximate eigenvector is accurate to 10 per cent
        // of the optimal reduction.
        EXPECT_LE(o.model, 0.9 * static_cast<double>(ref.model)) << "lambda " << o.lambda;
    } else {
        EXPECT_NEAR(o.model, static_cast<double>(ref.model), 1e-9 * (1 + std::fabs(static_cast<double>(ref.model))))
            << "lambda " << o.lambda;
    }
}

class TrustRegionStep : public NlpHostTest {};

TEST_F(TrustRegionStep, HardCaseOfDiagMinusOneOne) {
    // H = diag(-1, 1), g = (0, 1): b = -g is orthogonal to the eigenvector of -1, and
    // q(lambda) = (0, -1/(1 + lambda)) stays inside any radius above 1/2 at lambda = 1.
    for (double r : {1.0, 2.0, 5.0}) {
        SCOPED_TRACE(r);
        StepCase c{2, {-1.0, 0.0, 1.0}, {0.0, -1.0}, r};
        NlpTestProblem t(2, kNlpTrureg);
        t.p.hess_sing_tol = 1e-8;
        TruregState S{};
        S.problem = &t.p;
        int k = -1;
        Outcome o = our_step(c, S, k, t);
        EXPECT_EQ(t.p.iter_flag, 1);   // the unshifted H is not positive definite
        expect_trust_region_solution(c, o, true);
        EXPECT_NEAR(o.length, r, 1e-12 * r);
        EXPECT_NEAR(std::fabs(o.lambda), 1.0, 0.1);
    }
}

TEST_F(TrustRegionStep, RandomMatricesAgainstTheEigenDecomposition) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 1 + trial % 7;
        StepCase c{n, std::vector<double>(num_packed_length(n)), std::vector<double>(n), 0.0};
        // Half the matrices positive definite (a shifted Gram matrix), half indefinite.
        std::vector<double> B(static_cast<size_t>(n) * n);
        for (double &v : B) v = U(rng);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k) s += B[i * n + k] * B[j * n + k];
                c.H[num_packed_index(i, j)] = trial % 2 == 0 ? s + (i == j ? 0.1 : 0.0) : s - (i == j ? 1.0 : 0.0);
            }
        for (double &v : c.b) v = U(rng);
        c.r = std::pow(10.0, U(rng) * 2.0);
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " r " << c.r);
        NlpTestProblem t(n, kNlpTrureg);
        t.p.hess_sing_tol = 1e-8;
        TruregState S{};
        S.problem = &t.p;
        int k = -1;
        Outcome o = our_step(c, S, k, t);
        expect_trust_region_solution(c, o, false);
        // A restart for the same b and H with another radius solves that one.
        c.r *= trial % 3 == 0 ? 4.0 : 0.25;
        Outcome again = our_step(c, S, k, t);
        expect_trust_region_solution(c, again, false);
    }
}

TEST_F(TrustRegionStep, NonFiniteHessianEndsTheSearch) {
    StepCase c{2, {1.0, std::nan(""), 1.0}, {1.0, 1.0}, 1.0};
    NlpTestProblem t(2, kNlpTrureg);
    std::copy(c.H.begin(), c.H.end(), t.p.hessian);
    std::copy(c.b.begin(), c.b.end(), t.p.step_vec);
    t.p.trust_radius = 1.0;
    t.p.hess_sing_tol = 1e-8;
    TruregState S{};
    S.problem = &t.p;
    int k = -1;
    EXPECT_EQ(nlp_trureg_step(&S, &k), -1);
}

}  // namespace
