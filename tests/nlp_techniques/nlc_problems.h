// Hock-Schittkowski problems with nonlinear constraints (HS6, HS7, HS39, HS43, HS71,
// HS100) with their published starts, infeasible starts and published optima, and a
// test record that carries one of them through the run entry.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

namespace nlc_test {

// A bound at or beyond this size counts as absent: the NlcRun constructor counts only lower bounds
// above -kNo and upper bounds below kNo.
inline constexpr double kNo = kNumBig;

// A problem with nonlinear constraints c(x) (equalities first: c = 0, then c >= 0),
// bounds, a published start and optimum (Hock and Schittkowski 1981).
struct NlcProblem {
    std::string name;
    int n, n_eq, n_ineq;
    std::function<double(const double *)> f;
    // grad must write all n entries, zeros included, because the caller's array is not cleared
    // first; cons must write n_eq + n_ineq values.
    std::function<void(const double *, double *)> grad, cons;
    // lower and upper are either both empty (no bounds) or both of length n: NlcRun tests only
    // lower before it reads the two.
    std::vector<double> lower, upper, start, infeasible_start, x_star;
    double f_star;
};

// The table is built on the first call and lives until the program ends, so NlcRun can keep a
// reference to an entry.
inline const std::vector<NlcProblem> &nlc_problems() {
    static const std::vector<NlcProblem> all = {
        {"HS6", 2, 1, 0, [](const double *x) { return (1 - x[0]) * (1 - x[0]); },
         [](const double *x, double *g) {
             g[0] = -2 * (1 - x[0]);
             g[1] = 0;
         },
         [](const double *x, double *c) { c[0] = 10 * (x[1] - x[0] * x[0]); }, {}, {}, {-1.2, 1}, {3, -2}, {1, 1},
         0.0},
        {"HS7", 2, 1, 0, [](const double *x) { return std::log(1 + x[0] * x[0]) - x[1]; },
         [](const double *x, double *g) {
             g[0] = 2 * x[0] / (1 + x[0] * x[0]);
             g[1] = -1;
         },
         [](const double *x, double *c) {
             double a = 1 + x[0] * x[0];
             c[0] = a * a + x[1] * x[1] - 4;
         },
         {}, {}, {2, 2}, {-1, 3}, {0, std::sqrt(3.0)}, -std::sqrt(3.0)},
        {"HS39", 4, 2, 0, [](const double *x) { return -x[0]; },
         [](const double *, double *g) {
             g[0] = -1;
             g[1] = g[2] = g[3] = 0;
         },
         [](const double *x, double *c) {
             // The squares of x[2] and x[3] act as slacks: they turn x[1] >= x[0]^3 and x[0]^2 >=
             // x[1] into equalities. Both are zero at the optimum (1, 1, 0, 0), where their
             // constraint derivatives vanish too.
             c[0] = x[1] - x[0] * x[0] * x[0] - x[2] * x[2];
             c[1] = x[0] * x[0] - x[1] - x[3] * x[3];
         },
         {}, {}, {2, 2, 2, 2}, {-1, 0.5, 1, 1}, {1, 1, 0, 0}, -1.0},
        {"HS43", 4, 0, 3,
         [](const double *x) {
             return x[0] * x[0] + x[1] * x[1] + 2 * x[2] * x[2] + x[3] * x[3] - 5 * x[0] - 5 * x[1] - 21 * x[2] +
                    7 * x[3];
         },
         [](const double *x, double *g) {
             g[0] = 2 * x[0] - 5;
             g[1] = 2 * x[1] - 5;
             g[2] = 4 * x[2] - 21;
             g[3] = 2 * x[3] + 7;
         },
         [](const double *x, double *c) {
             // At the optimum (0, 1, 2, -1) the values are 0, 1 and 0, so the first and third
             // constraints are active and the second is not.
             c[0] = 8 - x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - x[3] * x[3] - x[0] + x[1] - x[2] + x[3];
             c[1] = 10 - x[0] * x[0] - 2 * x[1] * x[1] - x[2] * x[2] - 2 * x[3] * x[3] + x[0] + x[3];
             c[2] = 5 - 2 * x[0] * x[0] - x[1] * x[1] - x[2] * x[2] - 2 * x[0] + x[1] + x[3];
         },
         {}, {}, {0, 0, 0, 0}, {2, 2, 2, 2}, {0, 1, 2, -1}, -44.0},
        {"HS71", 4, 1, 1, [](const double *x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; },
         [](const double *x, double *g) {
             g[0] = x[3] * (2 * x[0] + x[1] + x[2]);
             g[1] = x[0] * x[3];
             g[2] = x[0] * x[3] + 1;
             g[3] = x[0] * (x[0] + x[1] + x[2]);
         },
         [](const double *x, double *c) {
             // The start (1, 5, 5, 1) gives 52 - 40 = 12 here and 25 - 25 = 0 below: it breaks the
             // equality and sits exactly on the edge of the inequality.
             c[0] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3] - 40;
             c[1] = x[0] * x[1] * x[2] * x[3] - 25;
         },
         {1, 1, 1, 1}, {5, 5, 5, 5}, {1, 5, 5, 1}, {4, 4, 4, 4}, {1, 4.7429994, 3.8211503, 1.3794082}, 17.0140173},
        {"HS100", 7, 0, 4,
         [](const double *x) {
             return (x[0] - 10) * (x[0] - 10) + 5 * (x[1] - 12) * (x[1] - 12) + std::pow(x[2], 4) +
                    3 * (x[3] - 11) * (x[3] - 11) + 10 * std::pow(x[4], 6) + 7 * x[5] * x[5] + std::pow(x[6], 4) -
                    4 * x[5] * x[6] - 10 * x[5] - 8 * x[6];
         },
         [](const double *x, double *g) {
             g[0] = 2 * (x[0] - 10);
             g[1] = 10 * (x[1] - 12);
             g[2] = 4 * std::pow(x[2], 3);
             g[3] = 6 * (x[3] - 11);
             g[4] = 60 * std::pow(x[4], 5);
             g[5] = 14 * x[5] - 4 * x[6] - 10;
             g[6] = 4 * std::pow(x[6], 3) - 4 * x[5] - 8;
         },
         [](const double *x, double *c) {
             // The published start gives 13, 265, 171 and 4, all feasible. The infeasible one
             // gives -234 here and -12 in the last constraint.
             c[0] = 127 - 2 * x[0] * x[0] - 3 * std::pow(x[1], 4) - x[2] - 4 * x[3] * x[3] - 5 * x[4];
             c[1] = 282 - 7 * x[0] - 3 * x[1] - 10 * x[2] * x[2] - x[3] + x[4];
             c[2] = 196 - 23 * x[0] - x[1] * x[1] - 6 * x[5] * x[5] + 8 * x[6];
             c[3] = -4 * x[0] * x[0] - x[1] * x[1] + 3 * x[0] * x[1] - 2 * x[2] * x[2] - 5 * x[5] + 11 * x[6];
         },
         {}, {}, {1, 2, 0, 4, 0, 1, 1}, {3, 3, 0, 5, 0, 1, 1},
         {2.330499, 1.951372, -0.4775414, 4.365726, -0.6244870, 1.038131, 1.594227}, 680.6300573},
    };
    return all;
}

// A test record carrying an NLC problem: the constraint callback, a difference Jacobian
// for the run entry's own evaluations, and the counts in the technique's order.
struct NlcRun : NlpTestProblem {
    const NlcProblem &prob;
    std::vector<double> nlc_values, nlc_jacobian;
    // Counts calls of the constraint callback only; the 2n evaluations of each difference Jacobian
    // go straight to prob.cons and are not included.
    int nlc_calls = 0;
    std::function<bool(const NlpProblem &)> fail_constraints;

    // The cast holds only for a problem whose owner is an NlcRun; a plain NlpTestProblem must not
    // be given these callbacks.
    static NlcRun &of(NlpProblem *p) { return static_cast<NlcRun &>(*static_cast<NlpTestProblem *>(p->owner)); }
    static int constraints(NlpProblem *p) {
        NlcRun &r = of(p);
        r.nlc_calls += 1;
        // A forced failure comes after the count and before the evaluation, so it is counted and
        // leaves the previous constraint values in place.
        if (r.fail_constraints && r.fail_constraints(*p)) return 1;
        r.prob.cons(p->x, p->nlc_values);
        return 0;
    }
    // Central differences on a copy of x, so neither p->x nor p->nlc_values changes.
    // fail_constraints is not consulted here.
    static int jacobian(NlpProblem *p) {
        NlcRun &r = of(p);
        const int n = p->n, m = p->n_nlc;
        std::vector<double> xp(p->x, p->x + n), cp(m), cm(m);
        for (int j = 0; j < n; ++j) {
            // The step grows with the variable but never falls below 1e-6: x = 0 gives 1e-6, x =
            // -20 gives 2e-5.
            const double h = 1e-6 * std::fmax(1.0, std::fabs(xp[j]));
            xp[j] += h;
            r.prob.cons(xp.data(), cp.data());
            xp[j] -= 2 * h;
            r.prob.cons(xp.data(), cm.data());
            xp[j] += h;
            // Stored by rows, one constraint after another: with n = 4, constraint 1 and variable
            // 2 go to index 6.
            for (int i = 0; i < m; ++i) p->nlc_jacobian[static_cast<size_t>(i) * n + j] = (cp[i] - cm[i]) / (2 * h);
        }
        return 0;
    }

    // The problem record points into this object's vectors and custom captures this, so an NlcRun
    // must stay where it was built. pr is held by reference and must outlive it.
    NlcRun(const NlcProblem &pr, const std::vector<double> &start, int technique = kNlpVmcwd)
        : NlpTestProblem(pr.n, technique), prob(pr) {
        const int m = pr.n_eq + pr.n_ineq;
        nlc_values.assign(m + 1, 0.0);
        nlc_jacobian.assign(static_cast<size_t>(m) * pr.n + 1, 0.0);
        p.has_nonlinear = 1;
        p.n_nlc = m;
        p.n_nlc_eq = pr.n_eq;
        p.nlc_values = nlc_values.data();
        p.nlc_jacobian = nlc_jacobian.data();
        p.nlc_fn = &constraints;
        p.nlc_jacobian_fn = &jacobian;
        int bounds = 0;
        if (!pr.lower.empty()) {
            lower = pr.lower;
            upper = pr.upper;
            p.lower = lower.data();
            p.upper = upper.data();
            p.has_bounds = 1;
            // Each finite side is a constraint of its own: HS71 has 4 lower and 4 upper bounds,
            // which with its 2 nonlinear constraints make n_con 10.
            for (int j = 0; j < pr.n; ++j) bounds += (lower[j] > -kNo) + (upper[j] < kNo);
        }
        p.n_eq = pr.n_eq;
        p.n_con = m + bounds;
        // Has to follow the assignment of n_con, which sets the size.
        size_working_set(p.n_con);
        p.max_iter = 200;
        p.max_func = 5000;
        custom = [this](NlpProblem &q, int what) {
            // A request of 1 writes the value alone; any other writes the gradient and leaves q.f
            // as it was.
            if (what == 1) q.f = prob.f(q.x);
            else prob.grad(q.x, q.gradient);
        };
        set_start(start);
    }

    // The first working set as the set-up keeps it for nonlinear constraints: their rows
    // come through the row callback, from the constraint Jacobian.
    std::vector<double> ws_nlc_vector;
    std::vector<uint8_t> ws_marks;
    std::vector<int> ws_nlc_index;
    // Call it before run(); the sizes come from the counts the constructor has set.
    void use_first_working_set() {
        ws_nlc_vector.assign(static_cast<size_t>(p.n) + 1, 0.0);
        ws_marks.assign(10 * static_cast<size_t>(p.n_nlc) + 1, 0);
        ws_nlc_index.assign(static_cast<size_t>(p.n_con + p.n) + 1, 0);
        p.nlc_vector = ws_nlc_vector.data();
        p.nlc_marks = ws_marks.data();
        p.nlc_index = ws_nlc_index.data();
        p.conset_mode = kNlpConsetDense;
        p.lincon_row_fn = [](NlpProblem *q, int k, double *row) {
            // Row numbers count linear constraints first, so n_lin is taken off to find the
            // Jacobian row. The copy is whatever the Jacobian callback stored last, so that must
            // have run at the current point.
            std::memcpy(row, q->nlc_jacobian + static_cast<size_t>(k - q->n_lin) * q->n, sizeof(double) * q->n);
            return 0;
        };
    }

    int run() { return run_prepared(&p); }
};

}  // namespace nlc_test
