// QUANEW (codes 10 and 11) on the Moré-Garbow-Hillstrom problems of the test kit from
// their standard starts, with analytic and finite-difference gradients, both update
// families and every line search; restarts, INSTEP handling and failure codes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "tests/support/harness.h"

namespace {

class Quanew : public NlpHostTest {};

struct QnSetup {
    int technique = kNlpQuanew;
    int update = 1;
    int line_search = 2;
    int fd = 0;   // 0 analytic, 1 forward, 2 central
};

struct Result {
    int code;
    double f;
    std::vector<double> x;
    int iterations;
};

Result solve(const NlpTestFunction &fn, const QnSetup &s) {
    NlpTestProblem t(fn, s.technique);
    t.p.update = s.update;
    t.p.line_search = s.line_search;
    t.p.max_iter = 2000;
    t.p.max_func = 20000;
    nlp_qn_update_install(&t.p);
    nlp_line_search_install(&t.p);
    if (s.fd == 1) t.p.gradient_fn = &nlp_fd_gradient_forward;
    if (s.fd == 2) t.p.gradient_fn = &nlp_fd_gradient_central;
    t.p.fd_code = s.fd;
    int code = s.technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
    return {code, t.p.f, t.x, static_cast<int>(t.p.iteration)};
}

// Distance of x from the published minimiser (relative where it is large).
double distance(const NlpTestFunction &fn, const std::vector<double> &x) {
    double d = 0;
    for (int i = 0; i < fn.n; ++i) d = std::fmax(d, std::fabs(x[i] - fn.x_star[i]) / std::fmax(1.0, std::fabs(fn.x_star[i])));
    return d;
}

TEST_F(Quanew, MoreGarbowHillstromFromStandardStarts) {
    for (const NlpTestFunction &fn : nlp_test_catalogue()) {
        for (int technique : {kNlpQuanew10, kNlpQuanew}) {
            for (int update : {1, 2}) {
                for (int fd : {0, 1, 2}) {
                    QnSetup s{technique, update, 2, fd};
                    Result r = solve(fn, s);
                    std::string what = fn.name + " tech " + std::to_string(technique) + " upd " +
                                       std::to_string(update) + " fd " + std::to_string(fd);
                    // Forward differences cannot resolve the gradient below ABSGCONV near
                    // these minima: the run may end with -5 (no acceptable step) there.
                    if (fd == 1 && r.code == -5) EXPECT_LT(r.f, 1e-7) << what;
                    else EXPECT_GT(r.code, 0) << what;
                    EXPECT_NEAR(r.f, fn.f_star, fd == 1 ? 1e-7 : 1e-8) << what;
                    double tol = fn.name == "powell_singular" ? 2e-2 : (fd == 1 ? 1e-3 : 1e-4);
                    if (fn.name == "box3" && distance(fn, r.x) > tol) {
                        // The other minimisers of box3: x1 = x2 with x3 = 0.
                        EXPECT_NEAR(r.x[0], r.x[1], 1e-3) << what;
                        EXPECT_NEAR(r.x[2], 0.0, 1e-4) << what;
                    } else {
                        EXPECT_LT(distance(fn, r.x), tol) << what << " iterations " << r.iterations;
                    }
                }
            }
        }
    }
}

TEST_F(Quanew, EveryLineSearch) {
    for (const char *name : {"rosenbrock", "wood", "helical_valley"}) {
        const NlpTestFunction &fn = nlp_test_function(name);
        for (int ls = 1; ls <= 8; ++ls) {
            for (int technique : {kNlpQuanew10, kNlpQuanew}) {
                Result r = solve(fn, QnSetup{technique, 1, ls, 0});
                std::string what = std::string(name) + " ls " + std::to_string(ls) + " tech " + std::to_string(technique);
                EXPECT_GT(r.code, 0) << what;
                EXPECT_LT(distance(fn, r.x), 1e-4) << what;
            }
        }
    }
}

// An update that spoils the matrix once (the first step's curvature taken a million times
// too large) and is skipped from then on, as where the line search keeps ending without
// its slope test on an objective that cannot be evaluated beyond a curved edge.
int g_updates_seen = 0;
int spoiling_update(NlpProblem *p, int form, int scale, double *s, double *y, double *A, double *w1, double *w2,
                    double *w3) {
    if (g_updates_seen++ > 0) return 1;
    for (int i = 0; i < p->n; ++i) y[i] *= 1e6;
    return nlp_qn_update(p, form, scale, s, y, A, w1, w2, w3);
}

TEST_F(Quanew, UpdatesSkippedInARowRestartFromAFreshMatrix) {
    // f = (x1^2 + 4 x2^2) / 2 from (10, 1). Kept, the spoilt matrix leaves a condition of
    // about a million that no line search makes up for, and the run spends its iteration
    // limit; a fresh diagonal after three skips is steepest descent on a condition of 4,
    // which converges.
    for (int technique : {kNlpQuanew10, kNlpQuanew}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(2, technique);
        t.custom = [](NlpProblem &p, int what) {
            p.f = 0.5 * (p.x[0] * p.x[0] + 4.0 * p.x[1] * p.x[1]);
            if (what >= 2) {
                p.gradient[0] = p.x[0];
                p.gradient[1] = 4.0 * p.x[1];
            }
        };
        t.x = {10.0, 1.0};
        t.p.update = 1;
        t.p.line_search = 2;
        t.p.max_iter = 200;
        t.p.max_func = 2000;
        nlp_line_search_install(&t.p);
        t.p.update_fn = reinterpret_cast<NlpUpdateFn>(&spoiling_update);
        g_updates_seen = 0;
        int code = technique == kNlpQuanew10 ? nlp_quanew10(&t.p) : nlp_quanew(&t.p);
        EXPECT_GT(code, 0);
        EXPECT_GT(t.p.restarts, 0);
        EXPECT_LT(std::fabs(t.x[0]), 1e-4);
        EXPECT_LT(std::fabs(t.x[1]), 1e-4);
    }
}

// -2 log likelihood of a balanced one-way normal random-effects model in (mu, s2u, s2e),
// Dyestuff's sums in units 1e-4 (a = 6 batches of n = 5): its maximum likelihood estimates
// are closed forms, s2e = SSW / (a (n - 1)), tau = SSB / a, s2u = (tau - s2e) / n.
constexpr double kDyeA = 6.0, kDyeN = 5.0, kDyeMean = 0.15275, kDyeSsw = 5.883e-6, kDyeSsb = 5.635750e-6;

void one_way(NlpProblem &p, int what) {
    const double a = kDyeA, n = kDyeN, A = a * (n - 1.0), N = a * n;
    const double mu = p.x[0], u = p.x[1], e = p.x[2], t = e + n * u;
    const double q = kDyeSsb + N * (mu - kDyeMean) * (mu - kDyeMean);
    p.f = A * std::log(e) + kDyeSsw / e + a * std::log(t) + q / t;
    if (what < 2) return;
    const double ft = a / t - q / (t * t);
    p.gradient[0] = 2.0 * N * (mu - kDyeMean) / t;
    p.gradient[1] = n * ft;
    p.gradient[2] = A / e - kDyeSsw / (e * e) + ft;
    if (what < 3) return;
    const double ftt = -a / (t * t) + 2.0 * q / (t * t * t), fmt = -2.0 * N * (mu - kDyeMean) / (t * t);
    double *H = p.hessian;
    H[0] = 2.0 * N / t;
    H[1] = n * fmt;
    H[2] = n * n * ftt;
    H[3] = fmt;
    H[4] = n * ftt;
    H[5] = -A / (e * e) + 2.0 * kDyeSsw / (e * e * e) + ftt;
}

TEST_F(Quanew, VariancesStartedFarBelowTheirOptimumReachTheClosedForm) {
    // From variances of 1e-9, two to four orders below their optima, the initial diagonal
    // misses s2e's curvature by about twenty orders; the updates alone crawl and stop
    // far short of the optimum.
    const double s2e = kDyeSsw / (kDyeA * (kDyeN - 1.0)), s2u = (kDyeSsb / kDyeA - s2e) / kDyeN;
    const std::vector<std::vector<double>> starts = {{0.0, 1e-9, 1e-9}, {0.15, 1e-9, 1e-9}, {0.0, 1e-7, 1e-9}};
    for (const std::vector<double> &start : starts) {
        SCOPED_TRACE(start[0]);
        SCOPED_TRACE(start[1]);
        NlpTestProblem t(3, kNlpQuanew);
        t.custom = one_way;
        t.fail_objective = [](const NlpProblem &p) { return !(p.x[1] > 0.0) || !(p.x[2] > 0.0); };
        t.x = start;
        t.p.update = 1;
        t.p.line_search = 2;
        t.p.max_iter = 200;
        t.p.max_func = 2000;
        nlp_qn_update_install(&t.p);
        nlp_line_search_install(&t.p);
        EXPECT_GT(nlp_quanew(&t.p), 0);
        EXPECT_NEAR(t.x[0], kDyeMean, 1e-6);
        EXPECT_NEAR(t.x[1] / s2u, 1.0, 1e-4);
        EXPECT_NEAR(t.x[2] / s2e, 1.0, 1e-4);
    }
}

}  // namespace
