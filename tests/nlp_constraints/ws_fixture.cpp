// Test problem records and invariant checks of the working-set tests.
#include "tests/nlp_constraints/ws_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "host/core/host_core.h"
#include "module/module.h"
#include "numeric/numeric.h"

namespace {
// Builds a small constrained problem whose arrays all belong to the fixture, then recomputes the
// working-set algebra from scratch to compare with what the routines left behind. The constructor
// sizes the vectors and points the record p into them, so they must keep their storage afterwards.
// The row callback finds the fixture again through p->owner and copies out one row of A. The
// checks read the index lists in p together with Z and T, which the routines update in place
// through those pointers.
int row_fn(NlpProblem *p, int k, double *out) {
    auto *w = static_cast<WsProblem *>(p->owner);
    w->row_calls++;
    for (int j = 0; j < w->n; ++j) out[j] = w->a(k, j);
    return 0;
}
}  // namespace

WsProblem::WsProblem(int n_, const std::vector<Vec> &rows, const Vec &b, int n_eq, int technique)
    : n(n_), n_lin(static_cast<int>(rows.size())) {
    use_host_core();
    cap = std::max(n, n_lin);
    const size_t un = static_cast<size_t>(n), packed = un * (un + 1) / 2;
    x.assign(un, 0.0);
    // Copying x gives each of these vectors its own storage of n zeros.
    x0 = g = dir = work = proj = row = x;
    tech_work.assign(7 * un + 8, 0.0);
    lower.assign(un, -kNone);
    upper.assign(un, kNone);
    Z.assign(un * un, 0.0);
    // With every parameter free and no active row, the identity is an orthonormal Z, so the
    // invariants hold from the start.
    for (int j = 0; j < n; ++j) Z[static_cast<size_t>(j) * n + j] = 1.0;
    T.assign(packed + 1, 0.0);
    rot.assign(2 * un, 0.0);
    mult.assign(un + cap, 0.0);
    mult2 = mult;
    hess.assign(packed, 0.0);
    status.assign(un, 0);
    free_index.resize(un);
    for (int j = 0; j < n; ++j) free_index[j] = j;
    // The first cap slots are the current list and the next cap the saved one. No row has index
    // -7, and two unfilled slots inside the active range would be reported as a duplicate.
    lists.assign(2 * static_cast<size_t>(cap), -7);
    int_work.assign(un + cap, 0);
    pivot.assign(un, 0);
    // Rows are joined end to end, so each needs exactly n coefficients or a(k, j) reads shifted
    // values.
    for (auto &r : rows) A.insert(A.end(), r.begin(), r.end());
    rhs = b;
    // A missing or short b is padded with zeros.
    rhs.resize(static_cast<size_t>(n_lin), 0.0);

    p.n = n;
    p.packed_len = static_cast<int>(packed);
    p.technique = technique;
    p.has_linear = n_lin > 0;
    p.n_lin = n_lin;
    p.n_lin_eq = n_eq;
    p.n_eq = n_eq;
    // Equalities count twice here: 3 rows with 1 equality give 4.
    p.n_con = n_eq + n_lin;
    p.feas_tol = 1e-8;
    p.lin_sing_tol = 1e-8;
    p.release_tol = num_missing;
    p.absgconv = 1e-5;
    p.conset_mode = 1;
    p.deriv_level = 1;
    p.x = x.data();
    p.x0 = x0.data();
    p.gradient = g.data();
    p.direction = dir.data();
    p.work = work.data();
    p.tech_work = tech_work.data();
    p.lower = lower.data();
    p.upper = upper.data();
    p.status = status.data();
    p.free_index = free_index.data();
    p.working_set = lists.data();
    p.working_set_saved = lists.data() + cap;
    p.null_basis = Z.data();
    p.active_factor = T.data();
    p.rotations = rot.data();
    p.multipliers = mult.data();
    p.multipliers2 = mult2.data();
    p.proj_gradient = proj.data();
    p.row_buffer = row.data();
    p.lin_rhs = rhs.data();
    p.lincon_row_fn = row_fn;
    p.int_work = int_work.data();
    p.pivot_order = pivot.data();
    p.hessian = hess.data();
    p.owner = this;
}

// Assignment may reallocate the vectors, so the record's pointers are taken again. Both arguments
// need n entries.
void WsProblem::set_bounds(const Vec &l, const Vec &u) {
    lower = l;
    upper = u;
    p.lower = lower.data();
    p.upper = upper.data();
    p.has_bounds = 1;
}

// Copies in place to keep p.x valid; v must not exceed n entries.
void WsProblem::set_x(const Vec &v) { std::copy(v.begin(), v.end(), x.begin()); }

std::string ws_invariants(const WsProblem &w, double tol) {
    std::ostringstream err;
    const NlpProblem &p = w.p;
    const int n = w.n, nf = w.n_free(), na = p.n_active, nz = nf - na;
    std::vector<int> seen(n, 0);
    for (int j = 0; j < n; ++j) {
        int v = p.free_index[j];
        // The range test comes first so that seen is not indexed out of bounds; n distinct values
        // in range make a permutation.
        if (v < 0 || v >= n || seen[v]++) err << "free_index not a permutation; ";
    }
    int flagged_free = 0;
    for (int j = 0; j < nf; ++j)
        if (p.status[p.free_index[j]] != 0) ++flagged_free;
    if (flagged_free != p.n_dependent_bounds) err << "flagged free parameters " << flagged_free << " vs " << p.n_dependent_bounds << "; ";
    for (int j = nf; j < n; ++j) {
        int s = p.status[p.free_index[j]];
        if (s != 1 && s != -1 && s != 2) err << "bound part has status " << s << "; ";
    }
    if (na < 0 || nz < 0) err << "counts: n_active " << na << " n_free " << nf << "; ";
    // Dependent constraints follow the active ones directly in the same list, so together they
    // must fit in cap.
    if (na + p.n_dependent > w.cap) err << "list overflow; ";
    for (int i = 0; i < na; ++i)
        for (int k = i + 1; k < na + p.n_dependent; ++k)
            if (p.working_set[i] == p.working_set[k]) err << "constraint listed twice; ";
    // The products below index through these lists and counts, so they run only once the lists are
    // sound.
    if (!err.str().empty()) return err.str();
    // Orthonormal Z on the free block.
    double e = 0.0;
    for (int a = 0; a < nf; ++a)
        for (int b = 0; b < nf; ++b) {
            double s = 0.0;
            for (int r = 0; r < nf; ++r) s += w.z(r, a) * w.z(r, b);
            e = std::max(e, std::fabs(s - (a == b ? 1.0 : 0.0)));
        }
    if (e > tol) err << "Z not orthonormal (" << e << "); ";
    // A_active Z: zero on the columns before each row's own, T on the rest.
    for (int i = 0; i < na; ++i) {
        int k = p.working_set[i];
        for (int c = 0; c < nf; ++c) {
            double s = 0.0;
            for (int r = 0; r < nf; ++r) s += w.a(k, p.free_index[r]) * w.z(r, c);
            // Row i starts at column nf - 1 - i. With nf = 4 and i = 1, columns 0 and 1 must
            // vanish and columns 2 and 3 must equal t(1, 0) and t(1, 1). Over all active rows this
            // leaves the first nz columns zero.
            int own = nf - 1 - i;
            double want = c < own ? 0.0 : w.t(i, c - own);
            if (std::fabs(s - want) > tol * (1.0 + std::fabs(want)))
                err << "row " << i << " col " << c << ": A Z " << s << " vs " << want << "; ";
        }
        // Entry 0 of a packed row is its diagonal; a zero there would make T singular.
        if (std::fabs(w.t(i, 0)) <= 1e-300) err << "zero diagonal in T; ";
    }
    return err.str();
}

// vec is indexed by column of Z, but grad by original parameter, hence the lookup through
// free_index. With no free parameters the result is 0.
double reduced_vector_error(const WsProblem &w, const Vec &vec, const Vec &grad) {
    const int nf = w.n_free();
    double e = 0.0;
    for (int c = 0; c < nf; ++c) {
        double s = 0.0;
        for (int r = 0; r < nf; ++r) s += w.z(r, c) * grad[w.p.free_index[r]];
        e = std::max(e, std::fabs(s - vec[c]));
    }
    return e;
}

