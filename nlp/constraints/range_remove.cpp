// Removing one constraint from the second (range-space) working set: a general row
// leaves the range basis by a sweep of plane rotations, a released bound lets its
// variable rejoin the free set and adds one coordinate to the transformed space.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace {

using rs::c_of;
using rs::d_of;
using rs::u_of;

// Takes a constraint out of the working set while updating, rather than rebuilding, the range
// factor R, the columns and the vectors u, c and d. nlp_activeset_remove_constraint sends a
// general row to remove_general and a bound to release_bound; both first fold the step t into u
// through fold_u. Each plane rotation applied to R's columns is applied to the range columns and
// to c as well, so the three keep describing the same basis. The arrays rotations, work,
// basis_column and row_buffer are shared scratch, so their contents must be used before the next
// stage overwrites them. The counters change last because the loops rely on the old sizes.
void fold_u(NlpProblem *p, int nf, double t) {
    double *u = u_of(p), *d = d_of(p);
    if (t == 1.0)
        for (int i = 0; i < nf; ++i) u[i] += d[i];
    else if (t != 0.0)
        for (int i = 0; i < nf; ++i) u[i] += t * d[i];
}

// d := (1 - t) d - g q over count entries.
void finish_d(NlpProblem *p, int count, double t, double g, const double *q) {
    // d is minus the part of u orthogonal to the range columns. Folding t*d into u shrinks that
    // part by 1 - t, and a direction q that leaves the range, with coordinate g, adds -g*q. At t =
    // 1 the old d drops out entirely instead of being multiplied by zero.
    double *d = d_of(p);
    if (t == 1.0)
        for (int i = 0; i < count; ++i) d[i] = -g * q[i];
    else if (t == 0.0)
        for (int i = 0; i < count; ++i) d[i] -= g * q[i];
    else
        for (int i = 0; i < count; ++i) d[i] = (1.0 - t) * d[i] - g * q[i];
}

void singular_note() { host_message(kNlpMsgs, kNlpMsgSingularCholesky); }

void remove_general(NlpProblem *p, int pos, double t) {
    const int n = p->n, na = p->n_active, nf = n - p->n_active_bounds;
    // pos is a position among the active rows, not a row number; deferred rows lie at na and
    // beyond and are refused here.
    if (pos < 0 || pos >= na) ws::inconsistent();
    // c needs no matching update: d is orthogonal to the range columns, so adding a multiple of it
    // to u leaves their products with u unchanged.
    fold_u(p, nf, t);
    double *R = p->active_factor, *c = c_of(p), *keep = p->rotations;
    double *q;
    // The last row has no rows after it, so the triangle stays intact and its own column is the
    // direction set free.
    if (pos == na - 1) {
        q = rs::column(p, na - 1, p->basis_column);
    } else {
        // Row pos goes to the end; the later rows move up, each leaving its diagonal aside
        // (keep[n + i] for the row that lands at i), and rotations restore the triangle.
        for (int m = 0; m <= pos; ++m) keep[m] = R[num_packed_index(pos, m)];
        // Row i + 1 has one entry more than packed row i can hold, hence the diagonal set aside.
        // With na = 4 and pos = 1, rows 2 and 3 move to 1 and 2, their diagonals go to keep[n + 1]
        // and keep[n + 2], and the removed row returns as row 3 with two leading entries and two
        // zeros.
        for (int i = pos; i < na - 1; ++i) {
            for (int m = 0; m <= i; ++m) R[num_packed_index(i, m)] = R[num_packed_index(i + 1, m)];
            keep[n + i] = R[num_packed_index(i + 1, i + 1)];
        }
        for (int m = 0; m < na; ++m) R[num_packed_index(na - 1, m)] = m <= pos ? keep[m] : 0.0;
        // Two buffers alternate because a rotation needs neighbouring columns together. With a
        // file, column i is written once finished while column i + 1 stays in its buffer for the
        // next turn, so each column is read and written once.
        double *bufs[2] = {p->basis_column, p->row_buffer};
        int cur = 0;
        double *qi = rs::column(p, pos, bufs[cur]);
        for (int i = pos; i < na - 1; ++i) {
            double cs, sn;
            double a = R[num_packed_index(i, i)], b = keep[n + i];
            // The rotation folds the diagonal set aside into R(i, i). It must then pass through
            // columns i and i + 1 of all later rows, including the removed one at the end, before
            // the next i reads its diagonal.
            num_givens_make(&a, &b, &cs, &sn);
            R[num_packed_index(i, i)] = a;
            for (int k = i + 1; k < na; ++k)
                ws::rot(R[num_packed_index(k, i)], R[num_packed_index(k, i + 1)], cs, sn);
            ws::rot(c[i], c[i + 1], cs, sn);
            double *qn = rs::column(p, i + 1, bufs[1 - cur]);
            num_givens_apply(nf, 1, 1, cs, sn, qi, qn);
            rs::store_column(p, i, qi);
            cur = 1 - cur;
            qi = qn;
        }
        rs::store_column(p, na - 1, qi);
        q = qi;
    }
    // After the sweep the remaining rows have no part in the last column, so it is orthogonal to
    // them and becomes a free direction with coordinate c[na - 1].
    finish_d(p, nf, t, c[na - 1], q);
    p->n_active--;
    int *w = p->working_set;
    // Closes the gap through the deferred rows too, keeping them directly behind the active ones.
    // With na = 3, one deferred row and pos = 0, {4, 6, 8, 9} becomes {6, 8, 9}.
    for (int k = pos; k < na - 1 + p->n_dependent; ++k) w[k] = w[k + 1];
}

// Sparse placement of v; false when its pivot is not positive (the release is refused and
// every map and list is back as it was).
bool place_sparse(NlpProblem *p, int v, int old_pos, double *factor, double *h, int *place) {
    const int n = p->n, nf = n - p->n_active_bounds;
    int *map = p->sparse_map, *fi = p->free_index;
    int pp = 0;
    // The place is the number of free variables ahead of v in sparse_perm order. If the free ones
    // have 0, 3 and 7 there and v has 5, v enters at place 2.
    for (int i = 0; i < nf; ++i)
        if (p->sparse_perm[fi[i]] < p->sparse_perm[v]) pp++;
    const int old_map = map[v];
    for (int k = 0; k < n; ++k)
        if (k != v && (map[k] >= pp || map[k] < old_map)) map[k]++;
    map[v] = pp;
    for (int i = old_pos; i > pp; --i) fi[i] = fi[i - 1];
    fi[pp] = v;
    double diag = 0.0;
    int rc = nlp_sparse_enter_column(n, v, map, p->sparse_perm_map, p->sparse_index, p->sparse_factor_index,
                                     p->sparse_perm, p->hessian, factor, &diag, p->work);
    // The negated test also refuses a NaN pivot. u, d and the range columns have not been touched
    // by this function, so the list and the map are what it puts back here.
    if (rc != 0 || !(diag > kNumMinNormal)) {
        for (int i = pp; i < old_pos; ++i) fi[i] = fi[i + 1];
        fi[old_pos] = v;
        map[v] = old_map;
        // The bounds differ from those of the forward shift because the entries have already moved
        // by one: what was at least pp is now above pp, and what was below old_map is now at most
        // old_map.
        for (int k = 0; k < n; ++k)
            if (k != v && (map[k] > pp || map[k] <= old_map)) map[k]--;
        return false;
    }
    const double *u = u_of(p);
    double s = p->gradient[v];
    // sparse_perm_map must still hold the positions from before v entered, since u is in that
    // order; it is therefore brought up to date only after this sum.
    for (int m = 0; m < n; ++m)
        if (p->sparse_perm_map[m] >= 0) s -= p->work[m] * u[p->sparse_perm_map[m]];
    *h = s / diag;
    if (pp < nf) {
        nlp_sparse_rotate_eliminate(n, v, diag, map, p->sparse_perm_map, p->sparse_factor_index, p->sparse_perm,
                                    factor, p->rotations, p->work);
    } else {
        for (int m = 0; m < n; ++m) p->sparse_perm_map[p->sparse_perm[m]] = map[m];
    }
    *place = pp;
    return true;
}

void release_bound(NlpProblem *p, int v, double t, double *factor) {
    const int n = p->n, na = p->n_active, nf = n - p->n_active_bounds;
    int *fi = p->free_index;
    // Searches only the bound part of free_index, so a variable that is already free ends in the
    // inconsistency stop.
    const int old_pos = ws::find(fi, nf, n, v);
    if (old_pos < 0) ws::inconsistent();
    const bool sparse = factor && p->hess_storage == kNlpHessSparse;
    // -1 stands for no Hessian factor: the pivot is then 1 and the new component is simply the
    // gradient entry.
    const int storage = factor ? p->hess_storage : -1;
    double *u = u_of(p), *c = c_of(p), *d = d_of(p);

    double h = 0.0;
    int place = nf;
    bool noted = false;
    if (sparse) {
        fold_u(p, nf, t);
        // Has to come before place_sparse, which gives v a nonnegative map entry; the update would
        // then skip v's terms as those of a free variable.
        rs::update_bound_gradient_terms(p, 1, v);
        if (!place_sparse(p, v, old_pos, factor, &h, &place)) {
            // A variable whose pivot is not positive cannot join the factor: its bound
            // stays, the terms taken out above go back and u describes the point the
            // caller's step has not yet been folded into.
            rs::update_bound_gradient_terms(p, 0, v);
            if (t != 0.0)
                for (int i = 0; i < nf; ++i) u[i] -= t * d[i];
            singular_note();
            return;
        }
    } else {
        fold_u(p, nf, t);
        // Puts v directly behind the free variables and moves the bound ones in between up by one.
        // The factor must be reordered the same way before its row nf is read below.
        for (int i = old_pos; i > nf; --i) fi[i] = fi[i - 1];
        fi[nf] = v;
        if (old_pos > nf) {
            if (storage == kNlpHessDiagonal) rs::rotate_segment(1, nf, old_pos, factor);
            else if (storage == kNlpHessPacked)
                nlp_factor_column_shift(1, n, 0, 0, nf, old_pos, factor, nullptr, p->rotations);
        }
        double pivot = 1.0, s = p->gradient[v];
        if (storage == kNlpHessDiagonal) {
            pivot = factor[nf];
        } else if (storage == kNlpHessPacked) {
            const double *row = factor + num_packed_index(nf, 0);
            // Continues the forward substitution that produced u by one row. With row {3, 4}, u =
            // {2} and gradient 14, h = (14 - 3*2) / 4 = 2.
            for (int m = 0; m < nf; ++m) s -= row[m] * u[m];
            pivot = row[nf];
        }
        // A zero pivot gives the zero component, as every solve with the factor does.
        if (std::fabs(pivot) <= kNumMinNormal) {
            h = 0.0;
            singular_note();
            noted = true;
        } else {
            h = s / pivot;
        }
    }

    // e is the new coordinate's unit vector and acts as an extra column na; its product with u is
    // h, which is why c[na] starts with that value.
    double *e = p->work;
    for (int i = 0; i < n; ++i) e[i] = 0.0;
    e[nf] = 1.0;
    u[nf] = h;
    c[na] = h;
    d[nf] = 0.0;
    if (sparse && place < nf) {
        const double *cs = p->rotations, *sn = p->rotations + n;
        int r = 0;
        // Replays the stored rotations in order, from position nf down to place, so that the
        // vectors follow the reordered factor. This has to finish before rotations is reused for w
        // and tj below.
        for (int k = nf; k > place; --k, ++r) {
            ws::rot(u[k - 1], u[k], cs[r], sn[r]);
            ws::rot(d[k - 1], d[k], cs[r], sn[r]);
            // The new coordinate's direction turns with the rest: in the reordered factor
            // it is no longer the unit vector of position nf.
            ws::rot(e[k - 1], e[k], cs[r], sn[r]);
        }
        for (int j = 0; j < na; ++j) {
            double *col = rs::column(p, j, p->basis_column);
            col[nf] = 0.0;
            r = 0;
            for (int k = nf; k > place; --k, ++r) ws::rot(col[k - 1], col[k], cs[r], sn[r]);
            rs::store_column(p, j, col);
        }
    }

    if (na == 0) {
        if (t == 1.0)
            for (int i = 0; i < nf; ++i) d[i] = 0.0;
        else if (t != 0.0)
            for (int i = 0; i < nf; ++i) d[i] *= 1.0 - t;
        d[nf] = -u[nf];
    } else {
        // w solves with the transposed factor for e, so a row's product with w is its transformed
        // component along e, without transforming the whole row. With factor {2; 1, 2} and e = {0,
        // 1}, w = {-0.25, 0.5}, and row {4, 6} gives 2.
        double *w = p->rotations, *tj = p->rotations + n;
        for (int i = 0; i <= nf; ++i) w[i] = e[i];
        bool zero = false;
        if (storage == kNlpHessSparse) {
            nlp_sparse_solve_upper(1, n, p->sparse_perm_map, p->sparse_factor_index, factor, w);
        } else if (storage == kNlpHessDiagonal) {
            zero = rs::divide_by_diagonal(nf + 1, factor, w) != 0;
        } else if (storage == kNlpHessPacked) {
            // Back substitution from the last row up: once w[k] is known, its share is taken out
            // of all earlier entries. A zero pivot leaves w[k] at 0 and takes out nothing.
            for (int k = nf; k >= 0; --k) {
                const double *row = factor + num_packed_index(k, 0);
                if (std::fabs(row[k]) <= kNumMinNormal) {
                    zero = true;
                    w[k] = 0.0;
                    continue;
                }
                w[k] /= row[k];
                for (int i = 0; i < k; ++i) w[i] -= row[i] * w[k];
            }
        }
        // A zero pivot already reported while forming h is not reported a second time.
        if (zero && !noted) singular_note();
        for (int j = 0; j < na; ++j) {
            const double *row = ws::fetch_row(p, p->working_set[j]);
            double s = 0.0;
            for (int l = 0; l <= nf; ++l) s += row[fi[l]] * w[l];
            tj[j] = s;
        }
        double *R = p->active_factor;
        // Rotates each range column against e so that R's diagonal absorbs tj[j]. Later rows take
        // the same rotation in tj[k], so j must ascend; at the end e is orthogonal to the range
        // and c[na] is its coordinate.
        for (int j = 0; j < na; ++j) {
            if (tj[j] == 0.0) continue;
            double cs, sn;
            num_givens_make(&R[num_packed_index(j, j)], &tj[j], &cs, &sn);
            for (int k = j + 1; k < na; ++k) ws::rot(R[num_packed_index(k, j)], tj[k], cs, sn);
            double *col = rs::column(p, j, p->basis_column);
            if (!sparse || place == nf) col[nf] = 0.0;
            num_givens_apply(nf + 1, 1, 1, cs, sn, col, e);
            rs::store_column(p, j, col);
            ws::rot(c[j], c[na], cs, sn);
        }
        finish_d(p, nf, t, c[na], e);
        d[nf] -= c[na] * e[nf];
    }
    p->n_active_bounds--;
    p->status[v] = 0;
}

}  // namespace

// For status 0 index is a position in the working set, otherwise it is a variable number. The
// result is 0 even when a sparse release is refused; a caller can tell from status[index] and
// n_active_bounds, which then stay as they were.
int nlp_activeset_remove_constraint(NlpProblem *p, int status, int index, double step, double *hessian_factor) {
    if (status == 0) remove_general(p, index, step);
    else release_bound(p, index, step, hessian_factor);
    return 0;
}
