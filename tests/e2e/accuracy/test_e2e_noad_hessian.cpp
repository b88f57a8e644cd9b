// Standard errors of the non-adaptive Gauss-Hermite rule against the Hessian of that rule's
// own likelihood, written out here in long double: the 20-point marginal likelihood of
// the logistic random-intercept model of examples/clinics.qal, its maximum found by
// Newton steps and its Hessian by Richardson-extrapolated central differences. The rule's
// nodes and weights come from the orthonormal Hermite recurrence, not from the module.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

using LD = long double;
using Vec = std::array<LD, 3>;
using Mat = std::array<Vec, 3>;

struct Rule {
    std::vector<LD> x, w;   // nodes and weights for the weight exp(-x^2)
};

// p_n of the polynomials orthonormal under exp(-x^2), and the sum of p_0^2 .. p_{n-1}^2.
LD hermite(int n, LD x, LD *sum_sq = nullptr) {
    LD prev = 0.0L, p = 1.0L / std::sqrt(std::sqrt(3.14159265358979323846264338327950288L)), s = 0.0L;
    for (int k = 0; k < n; k++) {
        s += p * p;
        LD next = std::sqrt(2.0L / (k + 1)) * x * p - std::sqrt(LD(k) / (k + 1)) * prev;
        prev = p, p = next;
    }
    if (sum_sq) *sum_sq = s;
    return p;
}

// The roots by a scan for sign changes and bisection; the weight at a root is the inverse
// of the Christoffel sum.
Rule hermite_rule(int n) {
    Rule r;
    const LD top = std::sqrt(2.0L * n + 1.0L) + 1.0L, step = 1e-3L;
    LD a = -top, fa = hermite(n, a);
    for (LD b = a + step; b <= top; b += step) {
        const LD fb = hermite(n, b);
        if ((fa < 0) != (fb < 0)) {
            LD lo = b - step, hi = b, flo = fa;
            for (int i = 0; i < 200 && hi - lo > 0; i++) {
                const LD m = 0.5L * (lo + hi), fm = hermite(n, m);
                if ((fm < 0) == (flo < 0))
                    lo = m, flo = fm;
                else
                    hi = m;
            }
            LD s;
            hermite(n, 0.5L * (lo + hi), &s);
            r.x.push_back(0.5L * (lo + hi));
            r.w.push_back(1.0L / s);
        }
        a = b, fa = fb;
    }
    return r;
}

struct Clinic {
    std::vector<LD> dose;
    std::vector<int> response;
};

// Minus the log-likelihood of (b0, b1, s2u) under the rule, the effect at sqrt(2 s2u) x_k.
LD minus_ll(const std::vector<Clinic> &data, const Rule &rule, const Vec &t) {
    const LD pi = 3.14159265358979323846264338327950288L, scale = std::sqrt(2.0L * t[2]);
    std::vector<LD> terms(rule.x.size());
    LD total = 0.0L;
    for (const Clinic &c : data) {
        LD top = -INFINITY;
        for (size_t k = 0; k < rule.x.size(); k++) {
            LD s = std::log(rule.w[k] / std::sqrt(pi));
            for (size_t j = 0; j < c.dose.size(); j++) {
                const LD eta = t[0] + t[1] * c.dose[j] + scale * rule.x[k];
                // log p = -log(1 + e^-eta), log(1 - p) = -log(1 + e^eta)
                s -= std::log1p(std::exp(c.response[j] ? -eta : eta));
            }
            terms[k] = s;
            top = std::max(top, s);
        }
        LD sum = 0.0L;
        for (LD s : terms) sum += std::exp(s - top);
        total -= top + std::log(sum);
    }
    return total;
}

// Gradient and Hessian by central differences at steps h and h/2, Richardson-extrapolated.
void derivatives(const std::vector<Clinic> &data, const Rule &rule, const Vec &t, Vec &g, Mat &H) {
    auto f = [&](int i, LD di, int j, LD dj) {
        Vec u = t;
        u[i] += di, u[j] += dj;
        return minus_ll(data, rule, u);
    };
    const LD f0 = minus_ll(data, rule, t);
    auto extrapolate = [](LD coarse, LD fine) { return (4.0L * fine - coarse) / 3.0L; };
    for (int i = 0; i < 3; i++) {
        LD d1[2], d2[2];
        for (int s = 0; s < 2; s++) {
            const LD h = 1e-2L / (1 << s), fp = f(i, h, i, 0), fm = f(i, -h, i, 0);
            d1[s] = (fp - fm) / (2 * h);
            d2[s] = (fp - 2 * f0 + fm) / (h * h);
        }
        g[i] = extrapolate(d1[0], d1[1]);
        H[i][i] = extrapolate(d2[0], d2[1]);
        for (int j = 0; j < i; j++) {
            LD m[2];
            for (int s = 0; s < 2; s++) {
                const LD h = 1e-2L / (1 << s);
                m[s] = (f(i, h, j, h) - f(i, h, j, -h) - f(i, -h, j, h) + f(i, -h, j, -h)) / (4 * h * h);
            }
            H[i][j] = H[j][i] = extrapolate(m[0], m[1]);
        }
    }
}

Mat inverse(const Mat &A) {
    Mat B{};
    const LD det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) - A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                   A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            B[i][j] = (A[r0][c0] * A[r1][c1] - A[r0][c1] * A[r1][c0]) / det;
        }
    return B;
}

std::vector<Clinic> read_clinics() {
    std::vector<Clinic> data;
    auto cols = csv_columns("examples/clinics.csv");
    const auto &id = cols.at("clinic"), &dose = cols.at("dose"), &y = cols.at("response");
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 0 || id[i] != id[i - 1]) data.emplace_back();
        data.back().dose.push_back(dose[i]);
        data.back().response.push_back(int(y[i]));
    }
    return data;
}

// The rule's estimates and the standard errors from the inverse of its Hessian: Newton
// steps from the fit's printed estimates to the maximum of the written-out likelihood.
Vec reference_errors(const std::vector<Clinic> &data, const Rule &rule, Vec t) {
    Vec g;
    Mat H;
    for (int it = 0; it < 4; it++) {
        derivatives(data, rule, t, g, H);
        const Mat Hi = inverse(H);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) t[i] -= Hi[i][j] * g[j];
    }
    derivatives(data, rule, t, g, H);
    EXPECT_LT(std::fabs(static_cast<double>(g[0])) + std::fabs(static_cast<double>(g[1])) +
                  std::fabs(static_cast<double>(g[2])),
              1e-8);
    const Mat C = inverse(H);
    return {std::sqrt(C[0][0]), std::sqrt(C[1][1]), std::sqrt(C[2][2])};
}

TEST(NonAdaptiveRule, StandardErrorsAreThoseOfTheRulesOwnHessianOnAnyThreadCount) {
    const Rule rule = hermite_rule(20);
    ASSERT_EQ(rule.x.size(), 20u);
    LD weights = 0.0L;
    for (LD w : rule.w) weights += w;
    ASSERT_NEAR(static_cast<double>(weights), std::sqrt(3.14159265358979323846), 1e-15);
    const std::vector<Clinic> data = read_clinics();
    ASSERT_EQ(data.size(), 100u);

    std::string program = read_file("examples/clinics.qal");
    const std::string head = "proc vantrel ";
    program.insert(program.find(head) + head.size(), "noad qpoints=20 ");
    const char *names[] = {"b0", "b1", "s2u"};
    Vec want{};
    bool have_reference = false;
    for (const char *extra : {"nthreads=1", "nthreads=3", "nthreads=8", "nthreads=3 technique=newrap"}) {
        SCOPED_TRACE(extra);
        std::string p = program;
        p.insert(p.find(head) + head.size(), std::string(extra) + " ");
        QalRun r = run_qal(p, "noad_hessian.qal");
        ASSERT_EQ(r.status, 0) << r.log;
        auto rows = estimate_rows(r.listing);
        ASSERT_EQ(rows.size(), 3u) << r.listing;
        if (!have_reference) {
            want = reference_errors(data, rule, {rows["b0"].estimate, rows["b1"].estimate, rows["s2u"].estimate});
            have_reference = true;
        }
        for (int i = 0; i < 3; i++) expect_rel(rows[names[i]].std_error, want[i], 1e-5, names[i]);
    }
}

}  // namespace
