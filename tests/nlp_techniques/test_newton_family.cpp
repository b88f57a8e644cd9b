// NEWRAP, TRUREG, DBLDOG, CONGRA and NRLINS through the run entry: Moré-Garbow-Hillstrom
// problems and bounded Hock-Schittkowski problems from their published starts, with
// analytic and finite-difference derivatives, against the published optima.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/data/host_data.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/nlp_techniques.h"
#include "numeric/numeric.h"
#include "tests/support/hs_problems.h"
#include "tests/support/harness.h"
#include "tests/nlp_techniques/newton_family_problems.h"

namespace {

class NewtonFamily : public NlpHostTest {
protected:
    void SetUp() override {
        NlpHostTest::SetUp();
        set_clock(0.0);
    }
};

const int kTechniques[] = {kNlpNewrap, kNlpTrureg, kNlpDbldog, kNlpCongra, kNlpNrlins};

std::string name_of(int technique) {
    switch (technique) {
    case kNlpNewrap: return "NEWRAP";
    case kNlpTrureg: return "TRUREG";
    case kNlpDbldog: return "DBLDOG";
    case kNlpCongra: return "CONGRA";
    case kNlpQuanew: return "QUANEW";
    case kNlpNrridg: return "NRRIDG";
    default: return "NRLINS";
    }
}

// The set-up's defaults of a technique on a test record, then prepare and run.
void configure(NlpTestProblem &t, int technique, bool fd) {
    t.p.max_iter = 20000;
    t.p.max_func = 200000;
    t.p.update = 1;
    t.p.line_search = 0;   // the technique's own (or none)
    if (technique == kNlpCongra) t.p.restart = 0;
    nlp_line_search_defaults(&t.p);
    nlp_qn_update_install(&t.p);
    if (fd) {
        t.p.gradient_fn = &nlp_fd_gradient_central;
        t.p.hessian_fn = &nlp_fd_hessian_gradients_central;
        t.p.fd_code = 2;
    }
}

// Stopping rules for a run that must reach the optimum itself rather than a point the
// default relative criteria accept.
void tighten(NlpTestProblem &t) {
    t.p.fconv = 1e-15;
    t.p.gconv = 1e-14;
    t.p.absgconv = 1e-9;
}

double distance(const std::vector<double> &x, const std::vector<double> &x_star) {
    double d = 0;
    for (size_t i = 0; i < x_star.size(); ++i)
        d = std::fmax(d, std::fabs(x[i] - x_star[i]) / std::fmax(1.0, std::fabs(x_star[i])));
    return d;
}

TEST_F(NewtonFamily, MoreGarbowHillstromFromPublishedStarts) {
    for (const NlpTestFunction &fn : newton_family_mgh_problems()) {
        for (int technique : kTechniques) {
            for (bool fd : {false, true}) {
                // NRLINS's ridged solver takes a pivot below 1e-6 of the largest diagonal
                // entry for singular and ridges the step by the Hessian's size; at Brown's
                // badly scaled problem the diagonal spans 2.5e11, so every Newton step is
                // ridged to about 1e-5 of its length and the run ends at MAXITER.
                if (fn.name == "brown_badly_scaled" && technique == kNlpNrlins) continue;
                SCOPED_TRACE(fn.name + " " + name_of(technique) + (fd ? " fd" : " analytic"));
                NlpTestProblem t(fn, technique);
                configure(t, technique, fd);
                // CONGRA's relative criteria, measured with its first-order curvature
                // estimate, are met at f = 2e9 on Brown's problem at the defaults.
                if (fn.name == "brown_badly_scaled" && technique == kNlpCongra) tighten(t);
                int code = run_prepared(&t.p);
                // Central differences cannot resolve the last digits of f near a zero
                // minimum: the run may end with no further decrease there.
                if (!(code == kNlpTermNoDecrease && t.p.f - fn.f_star < 1e-7)) {
                    EXPECT_GT(code, 0);
                }
                EXPECT_NEAR(t.p.f, fn.f_star, 1e-7 * std::fmax(1.0, std::fabs(fn.f_star)));
                if (fn.x_star.empty()) continue;
                double tol = fn.name == "powell_singular" ? 2e-2 : 1e-3;
                if (fn.name == "box3" && distance(t.x, fn.x_star) > tol) {
                    // The other minimisers of box3: x1 = x2 with x3 = 0.
                    EXPECT_NEAR(t.x[0], t.x[1], 1e-3);
                    EXPECT_NEAR(t.x[2], 0.0, 1e-4);
                } else {
                    EXPECT_LT(distance(t.x, fn.x_star), tol);
                }
            }
        }
    }
}

TEST_F(NewtonFamily, BoundedHockSchittkowskiFromPublishedStarts) {
    for (const BoundedProblem &bp : newton_family_hs_problems()) {
        for (int technique : kTechniques) {
            for (bool fd : {false, true}) {
                SCOPED_TRACE(bp.fn.name + " " + name_of(technique) + (fd ? " fd" : " analytic"));
                NlpTestProblem t(bp.fn, technique);
                t.lower = bp.lower;
                t.upper = bp.upper;
                t.p.lower = t.lower.data();
                t.p.upper = t.upper.data();
                t.p.has_bounds = 1;
                t.p.conset_mode = kNlpConsetDense;
                configure(t, technique, fd);
                // HS3 weighs x1 by 1e-5, so the default ABSGCONV of 1e-5 is already met
                // with x1 0.15 from its optimum (NRLINS stops there with analytic
                // derivatives): ask for the gradient the optimum has.
                if (bp.fn.name == "HS3") t.p.absgconv = 1e-12;
                // CONGRA's relative criteria, measured with its first-order curvature
                // estimate, are met 2e-2 short of HS5's optimum at the defaults.
                if (bp.fn.name == "HS5" && technique == kNlpCongra) tighten(t);
                int code = run_prepared(&t.p);
                if (!(code == kNlpTermNoDecrease && std::fabs(t.p.f - bp.fn.f_star) < 1e-6)) {
                    EXPECT_GT(code, 0);
                }
                EXPECT_NEAR(t.p.f, bp.fn.f_star, 1e-6 * std::fmax(1.0, std::fabs(bp.fn.f_star)));
                // HS3 leaves x1 nearly free (its weight is 1e-5): differences fix f, not x1.
                if (!(fd && bp.fn.name == "HS3")) {
                    EXPECT_LT(distance(t.x, bp.fn.x_star), 1e-3);
                }
                for (int i = 0; i < bp.fn.n; ++i) {
                    // Feasible within the working tolerance (|b| + 1) LCEPS.
                    EXPECT_GE(t.x[i], bp.lower[i] - 1e-8 * (1 + std::fabs(bp.lower[i])));
                    EXPECT_LE(t.x[i], bp.upper[i] + 1e-8 * (1 + std::fabs(bp.upper[i])));
                }
            }
        }
    }
}

// DBLDOG with either update family from the Moré-Garbow-Hillstrom starts, within the
// set-up's limits for the technique (MAXITER=200, MAXFUNC=500): each run ends on a
// criterion at the published minimum, where the exact gradient vanishes. Without a line
// search the DFP update let the model grow steeper than the function: Rosenbrock took
// 1,350 iterations, box3 never converged and Wood stopped "converged" at f = 7.88 with a
// gradient of 9e-3, short of the stationary point near there.
TEST_F(NewtonFamily, DbldogEitherUpdateReachesTheMinimum) {
    for (const char *name : {"rosenbrock", "wood", "box3"}) {
        for (int update : {1, 2}) {
            const NlpTestFunction &fn = nlp_test_function(name);
            SCOPED_TRACE(testing::Message() << name << (update == 1 ? " DBFGS" : " DDFP"));
            NlpTestProblem t(fn, kNlpDbldog);
            configure(t, kNlpDbldog, false);
            t.p.update = update;
            nlp_qn_update_install(&t.p);
            t.p.max_iter = 200;
            t.p.max_func = 500;
            const int code = run_prepared(&t.p);
            EXPECT_GT(code, 0);
            EXPECT_NEAR(t.p.f, 0.0, 1e-9);
            EXPECT_LT(distance(t.x, fn.x_star), 1e-3);
            std::vector<double> g(static_cast<size_t>(fn.n));
            nlp_test_gradient(fn, t.x.data(), g.data());
            for (double gi : g) EXPECT_LT(std::fabs(gi), 1e-4);
        }
    }
}

// Extended Rosenbrock (n = 10) with parameter i in units s_i (x_i = u_i / s_i), from the
// published start (-1.2, 1, ...): the minimum 0 lies at u = s. With units orders apart the
// curvatures lie farther apart still (1/(s_i s_j)), and the one-valued initial diagonal,
// capped at 100, lies orders below all of them: DBLDOG learned them a step at a time
// under a trust radius held to the diagonal's flat scale, and ran out of iterations or
// calls far from the minimum (f 0.46 to 9.2).
TEST_F(NewtonFamily, DbldogReachesTheMinimumWithParametersInUnitsFarApart) {
    constexpr int n = 10;
    const std::vector<std::vector<double>> units = {
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {1e-3, 1e-8, 1e-3, 1e-8, 1e-3, 1e-8, 1e-3, 1e-8, 1e-3, 1e-8},
        {1e-2, 1e-4, 1e-6, 1e-8, 1e-3, 1e-5, 1e-7, 1e-9, 1, 1e-4},
        {1e-3, 1e-3, 1e-3, 1e-3, 1e-8, 1e-8, 1e-8, 1e-8, 1e-9, 1e-9},
    };
    for (const std::vector<double> &s : units) {
        SCOPED_TRACE(testing::Message() << "units from " << s[0] << ", " << s[1] << ", " << s[2]);
        NlpTestProblem t(n, kNlpDbldog);
        t.custom = [s](NlpProblem &p, int what) {
            std::vector<double> u(p.x, p.x + n);
            for (int i = 0; i < n; ++i) p.x[i] = u[i] / s[i];
            nlp_test_extended_rosenbrock(p, what);
            for (int i = 0; i < n; ++i) p.x[i] = u[i];
            if (what >= 2)
                for (int i = 0; i < n; ++i) p.gradient[i] /= s[i];
            if (what >= 3)
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j <= i; ++j) p.hessian[num_packed_index(i, j)] /= s[i] * s[j];
        };
        std::vector<double> start(n);
        for (int i = 0; i < n; ++i) start[i] = (i % 2 == 0 ? -1.2 : 1.0) * s[i];
        t.set_start(start);
        configure(t, kNlpDbldog, false);
        t.p.max_iter = 200;
        t.p.max_func = 500;
        EXPECT_GT(run_prepared(&t.p), 0);
        EXPECT_LT(t.p.f, 1e-10);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(t.x[i] / s[i], 1.0, 1e-4) << "parameter " << i;
    }
}

// HS21 and HS35: linear constraints with bounds, from the published starts.
TEST_F(NewtonFamily, LinearlyConstrainedHockSchittkowski) {
    for (const char *name : {"HS21", "HS35"}) {
        const HsProblem &hs = hs_problem(name);
        for (int technique : kTechniques) {
            SCOPED_TRACE(std::string(name) + " " + name_of(technique));
            LinearlyConstrained c(hs, technique);
            configure(c.t, technique, false);
            c.t.set_start(hs.start);
            c.t.job.util_stream = nullptr;
            if (technique == kNlpNrlins) continue;   // rows mode needs the work stream: below
            int code = run_prepared(&c.t.p);
            EXPECT_GT(code, 0);
            EXPECT_NEAR(c.t.p.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
            EXPECT_LT(distance(c.t.x, hs.x_star), 1e-4);
        }
    }
}

// Extended Rosenbrock with 400 parameters: every update rule of CONGRA reaches (1, ..., 1).
TEST_F(NewtonFamily, CongraEveryUpdateRuleOnExtendedRosenbrock400) {
    const int n = 400;
    for (int update = 1; update <= 4; ++update) {
        SCOPED_TRACE(testing::Message() << "update " << update);
        NlpTestProblem t(n, kNlpCongra);
        t.custom = &nlp_test_extended_rosenbrock;
        std::vector<double> start(n);
        for (int i = 0; i < n; ++i) start[i] = i % 2 == 0 ? -1.2 : 1.0;
        t.set_start(start);
        configure(t, kNlpCongra, false);
        t.p.update = update;
        EXPECT_GT(run_prepared(&t.p), 0);
        EXPECT_LT(t.p.f, 1e-8);
        EXPECT_LT(distance(t.x, std::vector<double>(n, 1.0)), 1e-3);
        // RESTART: ignored by the Powell-Beale rule, 80 for the others at this size.
        EXPECT_EQ(t.p.restart, update == 1 ? 2147483647.0 : 80.0);
    }
}

// An ill-conditioned quadratic in units s: f = 1/2 sum_i w_i (x_i / s - 1)^2 with weights
// 1 to 1e5, minimum 0 at x = (s, ..., s). Its values are those of units 1; the gradient
// grows as 1/s and the curvature as 1/s^2, so a step along -g is about s^2 long.
void scaled_quadratic(NlpProblem &p, int what, double s) {
    p.f = 0.0;
    for (int i = 0; i < p.n; ++i) {
        const double w = std::pow(10.0, i), r = p.x[i] / s - 1.0;
        p.f += 0.5 * w * r * r;
        if (what >= 2) p.gradient[i] = w * r / s;
    }
}

// CONGRA from x = 0 reaches the minimum in every unit, and its line searches cost a few
// calls each there as in units 1. The first trial of every search was held to a step of
// at least 0.1 (and a smaller one stretched to move x by 1e-8), orders of magnitude from
// its steps of about s^2, and each search walked back one trial at a time: 9 calls an
// iteration in units 1e-4, 17 in units 1e-8 (in a mixed model in units 1e-8, 27, and the
// run ran out of calls short of the optimum).
TEST_F(NewtonFamily, CongraLineSearchesInSmallUnitsCostWhatTheyDoInUnits1) {
    for (double s : {1.0, 1e-2, 1e-4, 1e-6, 1e-8}) {
        SCOPED_TRACE(testing::Message() << "units " << s);
        NlpTestProblem t(6, kNlpCongra);
        t.custom = [s](NlpProblem &p, int what) { scaled_quadratic(p, what, s); };
        t.set_start(std::vector<double>(6, 0.0));
        configure(t, kNlpCongra, false);
        EXPECT_GT(run_prepared(&t.p), 0);
        EXPECT_LT(t.p.f, 1e-12);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(t.x[i] / s, 1.0, 1e-5);
        EXPECT_LE(t.p.func_calls, 8.0 * t.p.iteration);
    }
}

// A sparse Hessian store for a test problem: the lower pattern of the Hessian (union of
// its nonzeros at a few points), the factor pattern in a given order with its fill, and a
// Hessian callback that turns the catalogue's packed Hessian into the sparse values.
struct SparseStore {
    int n = 0;
    std::vector<int> index, factor_index, perm, map, perm_map;
    NlpEvalFn inner = nullptr;

    static SparseStore *active;

    // Row-indexed storage of a lower pattern (rows[i]: the columns j < i of row i).
    static std::vector<int> row_indexed(const std::vector<std::vector<int>> &rows) {
        const int m = static_cast<int>(rows.size());
        std::vector<int> idx(static_cast<size_t>(m) + 1);
        idx[0] = m + 1;
        for (int i = 0; i < m; ++i) idx[i + 1] = idx[i] + static_cast<int>(rows[i].size());
        for (const auto &r : rows) idx.insert(idx.end(), r.begin(), r.end());
        return idx;
    }

    SparseStore(const NlpTestFunction &fn, const std::vector<std::vector<double>> &points, bool reversed)
        : SparseStore(fn.n, [&fn](const double *x, double *h) { nlp_test_hessian(fn, x, h); }, points, reversed) {}

    SparseStore(int order, const std::function<void(const double *, double *)> &packed_hessian,
                const std::vector<std::vector<double>> &points, bool reversed)
        : n(order) {
        std::vector<std::vector<char>> nz(n, std::vector<char>(n, 0));
        std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2);
        for (const auto &pt : points) {
            packed_hessian(pt.data(), h.data());
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < i; ++j)
                    if (h[static_cast<size_t>(num_packed_index(i, j))] != 0.0) nz[i][j] = nz[j][i] = 1;
        }
        std::vector<std::vector<int>> rows(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j)
                if (nz[i][j]) rows[i].push_back(j);
        index = row_indexed(rows);
        // The factor pattern in factor order: symbolic elimination adds the fill.
        perm.resize(n);
        for (int v = 0; v < n; ++v) perm[v] = reversed ? n - 1 - v : v;
        std::vector<std::vector<char>> f(n, std::vector<char>(n, 0));
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                if (nz[a][b]) f[perm[a]][perm[b]] = 1;
        for (int k = 0; k < n; ++k)
            for (int i = k + 1; i < n; ++i)
                for (int j = k + 1; j < i; ++j)
                    if (f[i][k] && f[j][k]) f[i][j] = f[j][i] = 1;
        std::vector<std::vector<int>> frows(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j)
                if (f[i][j]) frows[i].push_back(j);
        factor_index = row_indexed(frows);
        map.assign(n, 0);
        perm_map.assign(n, 0);
    }

    // The wrapped callback leaves the packed Hessian in p->hessian (sized for it), then
    // the sparse values are gathered from a copy.
    static int hessian(NlpProblem *p) {
        const SparseStore &s = *active;
        int r = s.inner(p);
        std::vector<double> packed(p->hessian, p->hessian + p->packed_len);
        for (int i = 0; i < s.n; ++i) {
            p->hessian[i] = packed[static_cast<size_t>(num_packed_index(i, i))];
            for (int u = s.index[i]; u < s.index[i + 1]; ++u)
                p->hessian[u] = packed[static_cast<size_t>(num_packed_index(i, s.index[u]))];
        }
        return r;
    }

    void install(NlpTestProblem &t) {
        active = this;
        inner = t.p.hessian_fn;
        t.p.hessian_fn = &SparseStore::hessian;
        t.p.hess_storage = kNlpHessSparse;
        t.p.sparse_index = index.data();
        t.p.sparse_factor_index = factor_index.data();
        t.p.sparse_perm = perm.data();
        t.p.sparse_map = map.data();
        t.p.sparse_perm_map = perm_map.data();
        t.hessian2.assign(static_cast<size_t>(std::max(factor_index[n], t.p.packed_len)) + 1, 0.0);
        t.p.hessian2 = t.hessian2.data();
    }
};
SparseStore *SparseStore::active = nullptr;

// Points at which the sparse pattern is taken: the start, the optimum and two points
// off both, so that no entry is missed because it vanishes at one point.
std::vector<std::vector<double>> pattern_points(const NlpTestFunction &fn) {
    std::vector<std::vector<double>> pts{fn.start};
    if (!fn.x_star.empty()) pts.push_back(fn.x_star);
    for (double shift : {0.37, -1.13}) {
        std::vector<double> q(fn.start);
        for (int i = 0; i < fn.n; ++i) q[i] += shift * (1 + 0.1 * i);
        pts.push_back(q);
    }
    return pts;
}

// NEWRAP with the Hessian in sparse storage (factor modes 6 and, with bounds, 7; the
// factor in the variables' order and in the reversed order, which brings fill) reaches
// the optima the dense form reaches, with analytic and difference derivatives.
TEST_F(NewtonFamily, NewrapSparseHessianReachesTheDenseOptima) {
    struct Case {
        NlpTestFunction fn;
        std::vector<double> lower, upper;
    };
    std::vector<Case> cases;
    for (const NlpTestFunction &fn : newton_family_mgh_problems()) cases.push_back({fn, {}, {}});
    for (const BoundedProblem &bp : newton_family_hs_problems()) cases.push_back({bp.fn, bp.lower, bp.upper});
    for (const Case &c : cases) {
        for (bool fd : {false, true}) {
            for (bool reversed : {false, true}) {
                SCOPED_TRACE(c.fn.name + (fd ? " fd" : " analytic") + (reversed ? " reversed" : ""));
                auto setup = [&](NlpTestProblem &t) {
                    if (!c.lower.empty()) {
                        t.lower = c.lower;
                        t.upper = c.upper;
                        t.p.lower = t.lower.data();
                        t.p.upper = t.upper.data();
                        t.p.has_bounds = 1;
                        t.p.conset_mode = kNlpConsetDense;
                    }
                    configure(t, kNlpNewrap, fd);
                    if (c.fn.name == "HS3") t.p.absgconv = 1e-12;
                };
                NlpTestProblem dense(c.fn, kNlpNewrap);
                setup(dense);
                const int dense_code = run_prepared(&dense.p);
                NlpTestProblem sparse(c.fn, kNlpNewrap);
                setup(sparse);
                SparseStore store(c.fn, pattern_points(c.fn), reversed);
                store.install(sparse);
                const int code = run_prepared(&sparse.p);
                if (dense_code > 0) {
                    EXPECT_GT(code, 0);
                }
                const double f_tol = (c.lower.empty() ? 1e-7 : 1e-6) * std::fmax(1.0, std::fabs(c.fn.f_star));
                EXPECT_NEAR(sparse.p.f, c.fn.f_star, f_tol);
                EXPECT_NEAR(sparse.p.f, dense.p.f, f_tol);
                // Where the optimum is a point (box3 has a line of them, HS3 leaves x1
                // nearly free under differences), both forms must end at it.
                const bool point = !c.fn.x_star.empty() && c.fn.name != "box3" && !(fd && c.fn.name == "HS3");
                if (point) {
                    const double tol = c.fn.name == "powell_singular" ? 2e-2 : 1e-3;
                    EXPECT_LT(distance(sparse.x, c.fn.x_star), tol);
                    EXPECT_LT(distance(sparse.x, dense.x), tol);
                }
                for (size_t i = 0; i < c.lower.size(); ++i) {
                    EXPECT_GE(sparse.x[i], c.lower[i] - 1e-8 * (1 + std::fabs(c.lower[i])));
                    EXPECT_LE(sparse.x[i], c.upper[i] + 1e-8 * (1 + std::fabs(c.upper[i])));
                }
            }
        }
    }
}

// With linear constraints the sparse Hessian is reduced to the dense Z'HZ: HS21 and HS35
// reach their published optima as with the dense store.
TEST_F(NewtonFamily, NewrapSparseHessianWithLinearConstraints) {
    for (const char *name : {"HS21", "HS35"}) {
        SCOPED_TRACE(name);
        const HsProblem &hs = hs_problem(name);
        LinearlyConstrained c(hs, kNlpNewrap);
        configure(c.t, kNlpNewrap, false);
        c.t.set_start(hs.start);
        SparseStore store(hs.n, hs.hess, {hs.start, hs.x_star}, true);
        store.install(c.t);
        EXPECT_GT(run_prepared(&c.t.p), 0);
        EXPECT_NEAR(c.t.p.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
        EXPECT_LT(distance(c.t.x, hs.x_star), 1e-4);
    }
}

// The techniques without a sparse form end with a message and code -11 instead of
// reading the sparse values as a dense Hessian.
TEST_F(NewtonFamily, TechniquesWithoutASparseFormRefuseIt) {
    const NlpTestFunction &fn = newton_family_mgh_problems().front();
    for (int technique : {kNlpTrureg, kNlpNrlins, kNlpDbldog, kNlpNrridg, kNlpQuanew}) {
        SCOPED_TRACE(technique);
        NlpTestProblem t(fn, technique);
        configure(t, technique, false);
        SparseStore store(fn, pattern_points(fn), false);
        store.install(t);
        // DBLDOG and QUANEW read the store only as a starting Hessian.
        if (technique == kNlpDbldog || technique == kNlpQuanew) t.p.inhess_flag = 1;
        const std::vector<double> start = t.x;
        EXPECT_EQ(run_prepared(&t.p), kNlpTermNotAvailable);
        EXPECT_TRUE(issued(549, 900));
        EXPECT_EQ(t.x, start);
    }
}

class NrlinsRows : public NlpStreamTest {
protected:
    void SetUp() override {
        NlpStreamTest::SetUp();
        set_clock(0.0);
    }
};

// With linear constraints NRLINS runs the solver on the caller's rows and the bounds as
// rows; the caller's rows, right-hand sides, bounds and counts come back bit for bit.
TEST_F(NrlinsRows, CallersConstraintsComeBackBitForBit) {
    struct Case {
        const char *name;
        double fix_value;   // HS35 with x3 fixed at this value (NaN: not fixed)
    };
    for (const Case &k : {Case{"HS21", std::nan("")}, Case{"HS35", std::nan("")}, Case{"HS35", 0.5}}) {
        SCOPED_TRACE(testing::Message() << k.name << " fixed " << k.fix_value);
        const HsProblem &hs = hs_problem(k.name);
        LinearlyConstrained c(hs, kNlpNrlins);
        configure(c.t, kNlpNrlins, false);
        c.t.set_start(hs.start);
        if (!std::isnan(k.fix_value)) c.t.lower[2] = c.t.upper[2] = k.fix_value;
        c.t.job.util_stream = stream;
        // An empty directory at the head of the stream: the saved rows must not land on it.
        std::vector<int32_t> empty(kStreamSlots, -1), dir(kStreamSlots);
        host_util_seek(static_cast<HostUtilFile *>(stream), 0);
        ASSERT_EQ(host_util_write(static_cast<HostUtilFile *>(stream), empty.data(), kStreamDirectoryBytes), 0);
        const std::vector<double> rows = c.A, rhs = c.rhs, lower = c.t.lower, upper = c.t.upper;
        const NlpProblem before = c.t.p;
        int code = run_prepared(&c.t.p);
        EXPECT_GT(code, 0);
        nlp_stream_read_directory(stream, dir.data(), kStreamSlots);
        EXPECT_EQ(dir, empty);
        EXPECT_EQ(std::memcmp(c.A.data(), rows.data(), rows.size() * 8), 0);
        EXPECT_EQ(std::memcmp(c.rhs.data(), rhs.data(), rhs.size() * 8), 0);
        EXPECT_EQ(std::memcmp(c.t.lower.data(), lower.data(), lower.size() * 8), 0);
        EXPECT_EQ(std::memcmp(c.t.upper.data(), upper.data(), upper.size() * 8), 0);
        EXPECT_EQ(c.t.p.n_lin, before.n_lin);
        EXPECT_EQ(c.t.p.n_lin_eq, before.n_lin_eq);
        EXPECT_EQ(c.t.p.has_bounds, before.has_bounds);
        EXPECT_EQ(c.t.p.lin_rhs, before.lin_rhs);
        EXPECT_EQ(c.t.p.lincon_row_fn, before.lincon_row_fn);
        if (std::isnan(k.fix_value)) {
            EXPECT_NEAR(c.t.p.f, hs.f_star, 1e-6 * (1 + std::fabs(hs.f_star)));
            EXPECT_LT(distance(c.t.x, hs.x_star), 1e-4);
        } else {
            EXPECT_EQ(c.t.x[2], k.fix_value);
        }
    }
}

TEST_F(NrlinsRows, AWriteFailureEndsTheStepWith1020) {
    const HsProblem &hs = hs_problem("HS21");
    LinearlyConstrained c(hs, kNlpNrlins);
    configure(c.t, kNlpNrlins, false);
    c.t.set_start(hs.start);
    c.t.job.util_stream = stream;
    ASSERT_EQ(nlp_run(&c.t.p, 1, 0, 0, 0), 0);
    host_data_inject_fault(kFaultUtilWrite, 1);
    EXPECT_EQ(abort_code([&] { nlp_run(&c.t.p, 2, 0, 0, 0); }), 1020);
}

// An objective that delivers its gradient with every value (as the likelihood's own
// derivatives do) leaves each trial point's gradient in the record. Read there as x0's (a
// trust-region model's gradient at its step, the measures of an iteration reported
// without a step), the trial's gradient changed the radius rules: TRUREG took another
// path on Beale, Wood, Brown's badly scaled problem and Watson. Every technique must take
// the same path, value for value, as with an objective that leaves the gradient alone,
// and end at the published minimum.
TEST_F(NewtonFamily, AGradientDeliveredWithTheValueLeavesThePathAsItWas) {
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (int technique : {kNlpTrureg, kNlpDbldog, kNlpNewrap, kNlpQuanew, kNlpCongra}) {
        for (const NlpTestFunction &fn : newton_family_mgh_problems()) {
            SCOPED_TRACE(fn.name + " " + name_of(technique));
            NlpTestProblem plain(fn, technique), along(fn, technique);
            along.custom = [&fn](NlpProblem &p, int what) {
                p.f = fn.f(p.x);
                nlp_test_gradient(fn, p.x, p.gradient);
                if (what == 3) nlp_test_hessian(fn, p.x, p.hessian);
            };
            for (NlpTestProblem *t : {&plain, &along}) {
                configure(*t, technique, false);
                t->p.max_iter = 500;
                t->p.max_func = 5000;
                t->record_hook();
            }
            const int code = run_prepared(&plain.p);
            EXPECT_EQ(run_prepared(&along.p), code);
            EXPECT_NEAR(along.p.f, fn.f_star, 1e-7 * std::fmax(1.0, std::fabs(fn.f_star)));
            ASSERT_EQ(along.hook_calls.size(), plain.hook_calls.size());
            for (size_t k = 0; k < plain.hook_calls.size(); ++k) {
                const auto &a = plain.hook_calls[k], &b = along.hook_calls[k];
                ASSERT_TRUE(same(b.f, a.f) && same(b.radius, a.radius) && same(b.ridge, a.ridge) && b.x == a.x)
                    << "call " << k;
            }
            EXPECT_EQ(along.p.func_calls, plain.p.func_calls);
        }
    }
}

// Where every evaluation after the start fails, the technique gives up at its start
// without an iteration and does not evaluate the point again: the record it hands back
// (to its hook, and to the run's end, which evaluates no point after a failed evaluation)
// must hold the start's own gradient, not what the last failed evaluation left there (a
// likelihood that fails part way has written part of its gradient).
TEST_F(NewtonFamily, AGiveUpAtTheStartLeavesTheStartsGradient) {
    const NlpTestFunction &fn = nlp_test_function("rosenbrock");
    for (int technique : {kNlpTrureg, kNlpDbldog, kNlpNrridg}) {
        SCOPED_TRACE(name_of(technique));
        NlpTestProblem t(fn, technique);
        configure(t, technique, false);
        const std::vector<double> start = t.x;
        int values = 0;
        t.fail_objective = [&values](const NlpProblem &q) {
            if (values++ == 0) return false;
            for (int i = 0; i < q.n; ++i) q.gradient[i] = 1e300;
            return true;
        };
        const int code = technique == kNlpTrureg ? nlp_trureg(&t.p)
                         : technique == kNlpDbldog ? nlp_dbldog(&t.p)
                                                   : nlp_nrridg(&t.p);
        EXPECT_LT(code, 0);
        EXPECT_EQ(t.p.iteration, 0.0);
        EXPECT_EQ(t.x, start);
        std::vector<double> g(static_cast<size_t>(fn.n));
        nlp_test_gradient(fn, start.data(), g.data());
        for (int i = 0; i < fn.n; ++i) EXPECT_EQ(t.p.gradient[i], g[static_cast<size_t>(i)]) << i;
    }
}

}  // namespace
