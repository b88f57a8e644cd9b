// Test problem records for the working-set routines: a problem of n parameters with
// bounds and dense linear-constraint rows, every working-set array allocated, and checks
// of the working-set invariants (the host core and the abort catcher come from the kit).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nlp/constraints/nlp_constraints.h"
#include "numeric/numeric.h"
#include "tests/support/harness.h"

using Vec = std::vector<double>;

constexpr double kNone = kNumBig;


struct WsProblem {
    NlpProblem p{};
    int n, n_lin, cap;
    Vec x, x0, g, dir, work, tech_work, lower, upper, Z, T, rot, mult, mult2, proj, row, rhs, A, hess;
    std::vector<int> status, free_index, lists, int_work, pivot;
    int row_calls = 0;

    // rows: n_lin rows of n coefficients, the first n_eq equalities.
    WsProblem(int n, const std::vector<Vec> &rows = {}, const Vec &b = {}, int n_eq = 0, int technique = kNlpNrridg);
    WsProblem(const WsProblem &) = delete;
    void set_bounds(const Vec &l, const Vec &u);
    void set_x(const Vec &v);
    double a(int k, int j) const { return A[static_cast<size_t>(k) * n + j]; }
    double z(int r, int c) const { return Z[static_cast<size_t>(r) * n + c]; }
    double t(int i, int m) const { return T[static_cast<size_t>(i) * (i + 1) / 2 + m]; }
    int n_free() const { return n - p.n_active_bounds; }
    int n_z() const { return n_free() - p.n_active; }
};

// Invariants of the working set: an empty string when they hold, else what failed.
std::string ws_invariants(const WsProblem &w, double tol = 1e-10);
// Max |vector - Z'g| over the free block for a vector carried through the updates.
double reduced_vector_error(const WsProblem &w, const Vec &vec, const Vec &grad);
