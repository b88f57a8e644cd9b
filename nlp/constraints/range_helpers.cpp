// The second working set's access to its range columns (memory or factor file), the
// metric of the Hessian factor, and the vector and triangular helpers of its updates.
#include <cmath>

#include "nlp/constraints/range_internal.h"

namespace rs {

// Gives the range-space working set one way to reach its columns, whether they sit in null_basis
// or in fixed-length file records, and keeps the Hessian factor they are expressed in.
// factor_hessian must run first, because append_row passes a row's free part through
// apply_inverse_factor before orthogonalising it against the columns already held. free_index ties
// everything together: its first n - n_active_bounds entries are the free variables, and the
// factor, the columns and the transformed vectors follow that order. File transfers all end in
// check_io, which aborts on a nonzero status, so callers carry on without testing anything.
void check_io(int status) {
    if (status != 0) {
        host_report_status(nullptr, status);
        host_abort(1020, 0);
    }
}

// Records always span n doubles, even when fewer variables are free, so a record's place does not
// move as bounds come and go. With n = 20000, record 20000 starts at byte 3200000000, already past
// 2^31.
void seek_record(NlpProblem *p, int j) {
    // The stream's 32-bit seek wraps once j*n*8 reaches 2^31; the double-valued
    // positioning service carries the whole offset.
    double offset = static_cast<double>(j) * static_cast<double>(p->n) * 8.0;
    check_io(host_util_position(file_of(p), offset));
}

// Works from the current file position, so after one seek_record consecutive calls walk through
// consecutive columns.
void read_next(NlpProblem *p, double *buf) {
    check_io(host_util_read(file_of(p), buf, static_cast<int64_t>(p->n) * 8));
}

void write_next(NlpProblem *p, const double *buf) {
    check_io(host_util_write(file_of(p), buf, static_cast<int64_t>(p->n) * 8));
}

// In memory the result points into null_basis and buf is ignored, so changes to it take effect at
// once. With a file the result is buf, and changes are lost unless store_column follows before buf
// is reused.
double *column(NlpProblem *p, int j, double *buf) {
    if (!in_file(p)) return p->null_basis + static_cast<long>(j) * p->n;
    seek_record(p, j);
    read_next(p, buf);
    return buf;
}

void store_column(NlpProblem *p, int j, const double *buf) {
    if (!in_file(p)) return;
    seek_record(p, j);
    write_next(p, buf);
}

void apply_inverse_factor(NlpProblem *p, const double *factor, double *v) {
    if (!factor) return;
    // The leading nf rows of the diagonal and packed factors belong to the free variables, so
    // solving with that block alone is enough; the sparse solver gets the full n and finds its
    // positions through the map.
    const int nf = p->n - p->n_active_bounds;
    switch (p->hess_storage) {
    case kNlpHessSparse:
        if (sparse_mapped(p))
            nlp_sparse_solve_lower(1, p->n, p->sparse_perm_map, p->sparse_factor_index, factor, v);
        else
            nlp_sparse_solve_lower(0, p->n, nullptr, p->sparse_factor_index, factor, v);
        break;
    case kNlpHessDiagonal: divide_by_diagonal(nf, factor, v); break;
    default: triangular_solve_checked(nf, factor, v); break;
    }
}

// Factors NlpProblem.hessian into the caller's factor in the order of free_index. The
// packed form factors the whole reordered Hessian (its leading n_free rows belong to the
// free variables); a pivot that is not positive is left 0 with its column, so that the
// solves give that component 0, and is reported once.
void factor_hessian(NlpProblem *p, double *L) {
    // Without constraints the record may have no free list: the identity order then.
    auto F = [p](int i) { return p->free_index ? p->free_index[i] : i; };
    const int n = p->n, nf = n - p->n_active_bounds;
    const double *H = p->hessian;
    bool singular = false;
    switch (p->hess_storage) {
    case kNlpHessDiagonal:
        // All n entries are factored, not just the free ones, so that a bound released later finds
        // its pivot already there. Only a bad pivot among the first nf counts as singular now.
        for (int i = 0; i < n; ++i) {
            const double h = H[F(i)];
            if (h > kNumMinNormal) {
                L[i] = std::sqrt(h);
            } else {
                L[i] = 0.0;
                singular = singular || i < nf;
            }
        }
        break;
    case kNlpHessSparse: {
        int *map = p->sparse_map;
        // Free variables get their list position and bound ones a negative code. With n = 5, nf =
        // 3 and free_index {4, 0, 2, 1, 3}, map[4], map[0] and map[2] become 0, 1 and 2, while
        // map[1] = -4 and map[3] = -5.
        for (int l = 0; l < n; ++l) map[F(l)] = l < nf ? l : -(l + 1);
        int rc = nlp_sparse_cholesky_mapped(1, map, p->sparse_perm_map, 0, n, kNumMinNormal, p->sparse_index,
                                            p->sparse_factor_index, p->sparse_perm, H, L);
        singular = rc != 0;
        break;
    }
    default:
        // Copies the lower triangle in free_index order; the symmetric index is needed because
        // F(i) may be smaller than F(j).
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) L[num_packed_index(i, j)] = H[num_packed_sym_index(F(i), F(j))];
        for (int j = 0; j < n; ++j) {
            double *rj = L + num_packed_index(j, 0);
            double s = rj[j];
            for (int k = 0; k < j; ++k) s -= rj[k] * rj[k];
            // Written as a negated comparison so that a NaN also counts as a bad pivot. Clearing
            // the column from the diagonal down makes it add nothing to the sums of later columns.
            if (!(s > kNumMinNormal)) {
                for (int i = j; i < n; ++i) L[num_packed_index(i, j)] = 0.0;
                singular = singular || j < nf;
                continue;
            }
            const double piv = std::sqrt(s);
            rj[j] = piv;
            // Column j is finished for the rows below before the next pivot is formed. For H = {4;
            // 2, 5} this gives L = {2; 1, 2}, the last pivot being sqrt(5 - 1*1).
            for (int i = j + 1; i < n; ++i) {
                double *ri = L + num_packed_index(i, 0);
                double t = ri[j];
                for (int k = 0; k < j; ++k) t -= ri[k] * rj[k];
                ri[j] = t / piv;
            }
        }
        break;
    }
    if (singular) host_message(kNlpMsgs, kNlpMsgSingularCholesky);
}

// Both ends are inclusive. On {a, b, c, d} with start 1 and end 3, direction 1 gives {a, d, b, c}
// and any other gives {a, c, d, b}.
void rotate_segment(int direction, int start, int end, double *values) {
    if (start >= end) return;
    if (direction == 1) {
        double t = values[end];
        for (int i = end; i > start; --i) values[i] = values[i - 1];
        values[start] = t;
    } else {
        double t = values[start];
        for (int i = start; i < end; ++i) values[i] = values[i + 1];
        values[end] = t;
    }
}

int divide_by_diagonal(int n, const double *diagonal, double *values) {
    int zero = 0;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(diagonal[i]) <= kNumMinNormal) {
            values[i] = 0.0;
            zero = 1;
        } else {
            values[i] /= diagonal[i];
        }
    }
    return zero;
}

int triangular_solve_checked(int n, const double *factor, double *values) {
    int zero = 0;
    for (int i = 0; i < n; ++i) {
        const double *row = factor + num_packed_index(i, 0);
        double t = values[i];
        // values[m] is already solved for m < i, so the solve runs in place; a component set to 0
        // adds nothing to later rows. Factor {2; 1, 2} with values {4, 6} gives 2 and then (6 - 2)
        // / 2 = 2.
        for (int m = 0; m < i; ++m) t -= row[m] * values[m];
        if (std::fabs(row[i]) <= kNumMinNormal) {
            values[i] = 0.0;
            zero = 1;
        } else {
            values[i] = t / row[i];
        }
    }
    return zero;
}

// Variable k must sit in the bound part of free_index with a negative map entry during the call,
// whether it joins or leaves, since both tests below depend on that.
void update_bound_gradient_terms(NlpProblem *p, int remove, int k) {
    if (!p->has_bounds || p->hess_storage != kNlpHessSparse) return;
    const int n = p->n, nf = n - p->n_active_bounds;
    double *b = b_of(p);
    const double *x = p->x, *H = p->hessian;
    const int *idx = p->sparse_index, *map = p->sparse_map;
    if (remove == 0) {
        // An assignment, not an addition: whatever b[k] held before is discarded and rebuilt here
        // and in the loop. That is why leaving need not take the coupling terms out of b[k].
        b[k] = (p->has_linear_term ? p->linear_term[k] : 0.0) + H[k] * x[k];
    } else {
        b[k] -= H[k] * x[k];
    }
    for (int l = nf; l < n; ++l) {
        const int r = p->free_index[l];
        for (int q = idx[r]; q < idx[r + 1]; ++q) {
            const int c = idx[q];
            if (map[c] >= 0) continue;
            const double h = H[q];
            if (remove == 0) {
                if (r == k) {
                    b[c] += h * x[k];
                    b[k] += h * x[c];
                } else if (c == k) {
                    b[r] += h * x[k];
                    b[k] += h * x[r];
                }
            } else {
                if (r == k) b[c] -= h * x[k];
                else if (c == k) b[r] -= h * x[k];
            }
        }
    }
}

void append_row(NlpProblem *p, int row, int nf, const double *factor) {
    const int n = p->n;
    const int k = p->n_active;
    void *cols = in_file(p) ? p->factor_file : static_cast<void *>(p->null_basis);
    const double *r = ws::fetch_row(p, row);
    // In memory the vector is built directly in column slot k, so accepting it needs no copy; if
    // the row proves dependent, n_active stays put and the next append overwrites the slot.
    double *v = in_file(p) ? p->basis_column : p->null_basis + static_cast<long>(k) * n;
    for (int q = 0; q < nf; ++q) v[q] = r[p->free_index[q]];
    for (int q = nf; q < n; ++q) v[q] = 0.0;
    apply_inverse_factor(p, factor, v);
    double *R = p->active_factor + num_packed_index(k, 0);
    // Taken after the inverse factor but before the orthogonalisation, so the dependence test
    // compares two lengths in the same metric.
    const double length = num_norm2(nf, 1, v);
    double norm = 0.0;
    int rc = nlp_orthogonalize_vector(in_file(p) ? 1 : 0, nf, k, n, 1, 1, cols, v, R, &norm, p->row_buffer, p->work);
    R[k] = norm;
    int *w = p->working_set;
    if (dependent_row(p, rc, norm, length)) {
        w[k + p->n_dependent] = row;
        p->n_dependent++;
        return;
    }
    store_column(p, k, v);
    // Moves the deferred rows up one to open slot k. With active rows {5, 7}, deferred row 9 and
    // new row 3, the list becomes {5, 7, 3, 9}.
    for (int q = k + p->n_dependent; q > k; --q) w[q] = w[q - 1];
    w[k] = row;
    p->n_active++;
}

}  // namespace rs
