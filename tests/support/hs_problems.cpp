// Hock-Schittkowski problems 21, 35, 44 and 76 (Hock and Schittkowski, Test Examples for
// Nonlinear Programming Codes, 1981): quadratic objectives with bounds and linear
// inequalities, and their published solutions.
#include "numeric/numeric.h"
#include "tests/support/hs_problems.h"

#include <stdexcept>

namespace {

// Holds four small quadratic problems as a table and turns one of them into a test record that can
// be evaluated. Each problem pairs plain objective, gradient and Hessian functions with its
// constraint data. hs_problem finds an entry by name, and LinearlyConstrained copies its rows and
// bounds into vectors that the NlpProblem then points at.
constexpr double kNo = kNumBig;

double f21(const double *x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100.0; }
void g21(const double *x, double *g) {
    g[0] = 0.02 * x[0];
    g[1] = 2.0 * x[1];
}
void h21(const double *, double *h) {
    h[0] = 0.02;
    h[1] = 0.0;
    h[2] = 2.0;
}

double f35(const double *x) {
    return 9 - 8 * x[0] - 6 * x[1] - 4 * x[2] + 2 * x[0] * x[0] + 2 * x[1] * x[1] + x[2] * x[2] +
           2 * x[0] * x[1] + 2 * x[0] * x[2];
}
void g35(const double *x, double *g) {
    g[0] = -8 + 4 * x[0] + 2 * x[1] + 2 * x[2];
    g[1] = -6 + 4 * x[1] + 2 * x[0];
    g[2] = -4 + 2 * x[2] + 2 * x[0];
}
// The Hessian is constant, so x is unused: the squares double to the diagonal 4, 4, 2, and the
// cross terms 2*x0*x1 and 2*x0*x2 leave 2 at (1,0) and (2,0).
void h35(const double *, double *h) {
    const double v[] = {4, 2, 4, 2, 0, 2};
    for (int i = 0; i < 6; ++i) h[i] = v[i];
}

// The second-order terms are products of different variables, so the Hessian has a zero diagonal
// and is indefinite. At the optimum (0, 3, 0, 4) the value is -3 - 12 = -15.
double f44(const double *x) {
    return x[0] - x[1] - x[2] - x[0] * x[2] + x[0] * x[3] + x[1] * x[2] - x[1] * x[3];
}
void g44(const double *x, double *g) {
    g[0] = 1 - x[2] + x[3];
    g[1] = -1 + x[2] - x[3];
    g[2] = -1 - x[0] + x[1];
    g[3] = x[0] - x[1];
}
void h44(const double *, double *h) {
    // (0,0) (1,0) (1,1) (2,0) (2,1) (2,2) (3,0) (3,1) (3,2) (3,3)
    const double v[] = {0, 0, 0, -1, 1, 0, 1, -1, 0, 0};
    for (int i = 0; i < 10; ++i) h[i] = v[i];
}

double f76(const double *x) {
    return x[0] * x[0] + 0.5 * x[1] * x[1] + x[2] * x[2] + 0.5 * x[3] * x[3] - x[0] * x[2] + x[2] * x[3] -
           x[0] - 3 * x[1] + x[2] - x[3];
}
void g76(const double *x, double *g) {
    g[0] = 2 * x[0] - x[2] - 1;
    g[1] = x[1] - 3;
    g[2] = 2 * x[2] - x[0] + x[3] + 1;
    g[3] = x[3] + x[2] - 1;
}
void h76(const double *, double *h) {
    const double v[] = {2, 0, 1, -1, 0, 2, 0, 0, 1, 1};
    for (int i = 0; i < 10; ++i) h[i] = v[i];
}

}  // namespace

const std::vector<HsProblem> &hs_problems() {
    // Less-or-equal rows are stored negated to fit a'x >= b: in HS35, x0 + x1 + 2*x2 <= 3 becomes
    // {-1, -1, -2} with -3, and the optimum meets it exactly, 4/3 + 7/9 + 8/9 = 3.
    static const std::vector<HsProblem> all = {
        {"HS21", 2, 0, {{10, -1}}, {10}, {2, -50}, {50, 50}, {-1, -1}, {2, 0}, -99.96, f21, g21, h21},
        {"HS35", 3, 0, {{-1, -1, -2}}, {-3}, {0, 0, 0}, {kNo, kNo, kNo}, {0.5, 0.5, 0.5},
         {4.0 / 3.0, 7.0 / 9.0, 4.0 / 9.0}, 1.0 / 9.0, f35, g35, h35},
        {"HS44", 4, 0,
         {{-1, -2, 0, 0}, {-4, -1, 0, 0}, {-3, -4, 0, 0}, {0, 0, -2, -1}, {0, 0, -1, -2}, {0, 0, -1, -1}},
         {-8, -12, -12, -8, -8, -5}, {0, 0, 0, 0}, {kNo, kNo, kNo, kNo}, {0, 0, 0, 0}, {0, 3, 0, 4}, -15.0,
         f44, g44, h44},
        {"HS76", 4, 0, {{-1, -2, -1, -1}, {-3, -1, -2, 1}, {0, 1, 4, 0}}, {-5, -4, 1.5}, {0, 0, 0, 0},
         {kNo, kNo, kNo, kNo}, {0.5, 0.5, 0.5, 0.5}, {0.2727273, 2.090909, 0.0, 0.5454545}, -4.681818181, f76,
         g76, h76},
    };
    return all;
}

// The match is exact and an unknown name throws. The reference points into the static table, so
// LinearlyConstrained can keep it.
const HsProblem &hs_problem(const std::string &name) {
    for (const auto &p : hs_problems())
        if (p.name == name) return p;
    throw std::runtime_error("no such problem " + name);
}

int LinearlyConstrained::row_fn(NlpProblem *p, int k, double *out) {
    // Rows lie end to end, n values each: with n = 4, row 2 starts at element 8.
    for (int j = 0; j < p->n; ++j) out[j] = p->lin_rows[static_cast<size_t>(k) * p->n + j];
    return 0;
}

LinearlyConstrained::LinearlyConstrained(const HsProblem &h, int technique) : hs(h), t(h.n, technique) {
    const int n_lin = static_cast<int>(h.rows.size());
    rhs = h.rhs;
    for (const auto &r : h.rows) A.insert(A.end(), r.begin(), r.end());
    t.size_working_set(h.n_eq + n_lin);
    t.lower = h.lower;
    t.upper = h.upper;
    NlpProblem &p = t.p;
    p.lower = t.lower.data();
    p.upper = t.upper.data();
    p.has_bounds = 1;
    p.has_linear = 1;
    p.n_lin = n_lin;
    p.n_lin_eq = h.n_eq;
    p.n_eq = h.n_eq;
    p.n_con = h.n_eq + n_lin;
    p.conset_mode = kNlpConsetDense;
    p.lin_rhs = rhs.data();
    p.lincon_row_fn = &row_fn;
    p.lin_rows = A.data();
    // The record's pointers and this captured `this` refer to the object being built, so it must
    // stay at its address. Code 1 writes only f, 2 only the gradient, and any other code the
    // gradient and Hessian without f.
    t.custom = [this](NlpProblem &q, int what) {
        if (what == 1) {
            q.f = hs.f(q.x);
        } else if (what == 2) {
            hs.grad(q.x, q.gradient);
        } else {
            hs.grad(q.x, q.gradient);
            hs.hess(q.x, q.hessian);
        }
    };
}
