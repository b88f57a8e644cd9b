// COVARIANCE= types on both optimizer paths, against matrices formed here from the closed
// form of a linear random-intercept model: its subjects' marginal log-likelihoods, their
// analytic gradients, and the Hessian differenced from the summed gradient in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e_kit.h"

namespace {

using LD = long double;
using Mat = std::vector<std::vector<LD>>;

// One subject's observations as parallel arrays: x[j] belongs to y[j], and both have the same
// length. They are long double so that the gradients formed from them keep the digits the
// differencing of the Hessian needs.
struct Subject {
    std::vector<LD> x, y;
};

// 30 subjects of 3 to 7 observations; y = 4 + 0.5 x + u + e.
std::vector<Subject> make_subjects() {
    std::mt19937_64 rng(20261212);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<Subject> out(30);
    for (int s = 0; s < 30; ++s) {
        const double u = 0.9 * z(rng);
        // The size cycles through 3, 4, 5, 6, 7, so the 30 subjects hold 6 * 25 = 150
        // observations. x starts at -2 in each subject: a subject of three has -2, -1, 0, one of
        // seven reaches 4.
        for (int j = 0; j < 3 + s % 5; ++j) {
            const double x = j - 2.0;
            out[s].x.push_back(x);
            out[s].y.push_back(4.0 + 0.5 * x + u + 0.6 * z(rng));
        }
    }
    return out;
}

std::string write_subjects(const std::vector<Subject> &subjects) {
    std::vector<CsvLine> rows;
    for (size_t s = 0; s < subjects.size(); ++s)
        for (size_t j = 0; j < subjects[s].x.size(); ++j)
            rows.push_back({static_cast<int>(s + 1), static_cast<double>(subjects[s].x[j]),
                            static_cast<double>(subjects[s].y[j])});
    return write_csv("covtypes_linear.csv", {"subject", "x", "y"}, rows);
}

// Gradient of the subject's -log-likelihood in (b0, b1, s2u, s2e): V = s2u 11' + s2e I,
// V^-1 = (I - c 11') / s2e with c = s2u / (s2e + n s2u).
std::vector<LD> subject_gradient(const Subject &S, const std::vector<LD> &t) {
    const LD b0 = t[0], b1 = t[1], s2u = t[2], s2e = t[3];
    const size_t n = S.x.size();
    // a is 1 / (s2e + n s2u), so that 1'V^-1 1 = n a and trace(V^-1) = n (1 - c) / s2e. With n = 3
    // and both variances 1, c = a = 1/4, and the two are 3/4 and 9/4.
    const LD c = s2u / (s2e + n * s2u), a = 1 / (s2e + n * s2u);
    std::vector<LD> r(n), w(n);
    LD sr = 0;
    // The sum of the residuals must be complete before the next loop, because every element of
    // V^-1 r uses it.
    for (size_t j = 0; j < n; ++j) sr += r[j] = S.y[j] - b0 - b1 * S.x[j];
    LD ww = 0, wx = 0, w1 = 0;
    for (size_t j = 0; j < n; ++j) {
        w[j] = (r[j] - c * sr) / s2e;  // V^-1 r
        ww += w[j] * w[j];
        wx += w[j] * S.x[j];
        w1 += w[j];
    }
    // The means' entries are -X'V^-1 r. Each variance's entry is half of a trace term less a
    // quadratic form: n a - (1'V^-1 r)^2 for s2u, trace(V^-1) - r'V^-2 r for s2e. The order is
    // that of kNames.
    return {-w1, -wx, 0.5L * (n * a - w1 * w1), 0.5L * (n * (1 - c) / s2e - ww)};
}

Mat zeros() { return Mat(4, std::vector<LD>(4, 0.0L)); }

Mat inverse(Mat A) {
    Mat I = zeros();
    for (int i = 0; i < 4; ++i) I[i][i] = 1;
    for (int k = 0; k < 4; ++k) {
        int piv = k;
        for (int i = k + 1; i < 4; ++i)
            if (std::fabs(A[i][k]) > std::fabs(A[piv][k])) piv = i;
        std::swap(A[k], A[piv]);
        std::swap(I[k], I[piv]);
        // The pivot is copied first because the loop overwrites A[k][k] at j = k; the later
        // columns would otherwise be divided by 1. The factor f below is copied for the same
        // reason.
        const LD d = A[k][k];
        for (int j = 0; j < 4; ++j) A[k][j] /= d, I[k][j] /= d;
        for (int i = 0; i < 4; ++i) {
            if (i == k) continue;
            const LD f = A[i][k];
            for (int j = 0; j < 4; ++j) A[i][j] -= f * A[k][j], I[i][j] -= f * I[k][j];
        }
    }
    return I;
}

Mat product(const Mat &A, const Mat &B) {
    Mat C = zeros();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) C[i][j] += A[i][k] * B[k][j];
    return C;
}

Mat scaled(Mat A, LD s) {
    for (auto &row : A)
        for (LD &v : row) v *= s;
    return A;
}

// One index serves theta, the gradient's entries, K, H and the rows of the printed matrix, so this
// order must stay that of the PARMS statement and of subject_gradient.
const char *const kNames[4] = {"b0", "b1", "s2u", "s2e"};

// One quadrature point is enough here: the model is linear in a normal u, so the Laplace
// approximation of the marginal likelihood is exact and the fit can be held against the closed
// form.
std::string program(const std::string &csv, const std::string &options) {
    return "proc vantrel data='" + csv + "' qpoints=1 cov " + options +
           ";\n  parms b0=3 b1=0 s2u=1 s2e=1;\n  m = b0 + b1*x + u;\n  model y ~ normal(m, s2e);\n"
           "  random u ~ normal(0, s2u) subject=subject;\nrun;\n";
}

TEST(E2eCovarianceTypes, EachTypeOnBothPathsMatchesTheClosedForm) {
    const std::vector<Subject> subjects = make_subjects();
    const std::string csv = write_subjects(subjects);
    // N counts observations, not subjects: 150 here. It is the divisor of types J and B below.
    LD N = 0;
    for (const Subject &S : subjects) N += S.x.size();

    struct TypeCase {
        const char *letter;
        int type;
    };
    for (const TypeCase &tc : std::vector<TypeCase>{{"m", 1}, {"h", 2}, {"j", 3}, {"b", 4}, {"e", 5}, {"u", 6}}) {
        for (bool own : {false, true}) {
            const std::string what = std::string("covariance=") + tc.letter + (own ? " znlp" : " extension");
            QalRun run = run_qal(program(csv, std::string("covariance=") + tc.letter + (own ? " znlp" : "")),
                                 "covtypes.qal");
            ASSERT_EQ(run.status, 0) << what << run.log;
            auto est = estimate_rows(run.listing);
            ASSERT_EQ(est.size(), 4u) << what;
            std::vector<LD> theta(4);
            for (int i = 0; i < 4; ++i) theta[i] = est[kNames[i]].estimate;

            // The matrices at the estimates as printed: the crossproduct of the subjects'
            // gradients, and the Hessian of the summed objective by central differences.
            Mat K = zeros(), H = zeros();
            for (const Subject &S : subjects) {
                const std::vector<LD> g = subject_gradient(S, theta);
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) K[i][j] += g[i] * g[j];
            }
            for (int j = 0; j < 4; ++j) {
                // The 1 + keeps the step from vanishing for an estimate near 0: an estimate of 4
                // is moved by 5e-5, one of 0.36 by 1.36e-5.
                const LD h = 1e-5L * (1 + std::fabs(theta[j]));
                std::vector<LD> up = theta, down = theta;
                up[j] += h;
                down[j] -= h;
                for (const Subject &S : subjects) {
                    const std::vector<LD> gu = subject_gradient(S, up), gd = subject_gradient(S, down);
                    // Moving parameter j fills column j of H. The subjects' differences add up in
                    // it, so H must start at zero.
                    for (int i = 0; i < 4; ++i) H[i][j] += (gu[i] - gd[i]) / (2 * h);
                }
            }
            const Mat Hi = inverse(H), Ki = inverse(K), sandwich = product(product(Hi, K), Hi);
            Mat want;
            switch (tc.type) {
                case 1: want = sandwich; break;
                case 2: want = Hi; break;
                // J is E's matrix over N, so its standard errors are smaller by sqrt(150), about
                // 12.2.
                case 3: want = scaled(Ki, 1 / N); break;
                case 4: want = scaled(sandwich, 1 / N); break;
                default: want = Ki; break;  // E, and U = K^-1 K K^-1
            }
            auto rows = table_lines(run.listing, "Covariance Matrix of the Parameter Estimates");
            ASSERT_EQ(rows.size(), 4u) << what << run.listing;
            for (int i = 0; i < 4; ++i) {
                expect_rel(est[kNames[i]].std_error, std::sqrt(want[i][i]), 1e-6, what + " SE " + kNames[i]);
                for (int k = 0; k < 4; ++k) {
                    // The tolerance is relative to the two parameters' standard errors, not to the
                    // entry itself, because a covariance can be close to 0. On the diagonal it
                    // comes to a relative 1e-6 of the variance.
                    const double scale = std::sqrt(static_cast<double>(want[i][i] * want[k][k]));
                    // The first two fields of a row are not matrix entries, hence k + 2.
                    EXPECT_NEAR(std::stod(rows[i][k + 2]), static_cast<double>(want[i][k]), 1e-6 * scale)
                        << what << " " << i << "," << k;
                }
            }
        }
    }
}

TEST(E2eCovarianceTypes, WithoutSubjectGradientsTheTypeIsRefusedWithAWarning) {
    // Difference gradients give no subject gradients to form the crossproduct from.
    const std::string csv = write_subjects(make_subjects());
    for (bool own : {false, true}) {
        QalRun run = run_qal(program(csv, std::string("covariance=b fd") + (own ? " znlp" : "")), "covtypes_fd.qal");
        EXPECT_EQ(run.status, 1) << run.log;
        EXPECT_NE(run.log.find("COVARIANCE=B needs the outer products"), std::string::npos) << run.log;
        auto est = estimate_rows(run.listing);
        // The refusal concerns the covariance matrix alone: the four estimates are still listed,
        // with their standard errors missing.
        ASSERT_EQ(est.size(), 4u);
        for (const auto &e : est) EXPECT_TRUE(std::isnan(e.second.std_error)) << e.first;
    }
}

}  // namespace
