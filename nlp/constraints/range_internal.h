// Shared pieces of the second (range-space) working set: the range columns in memory or
// in the factor file, the segments of NlpProblem.range_vectors, the metric of the Hessian
// factor, and the small vector and triangular helpers of the add and remove operations.
#pragma once

#include "nlp/constraints/constraints_internal.h"

namespace rs {

// The four segments of NlpProblem.range_vectors.
inline double *u_of(NlpProblem *p) { return p->range_vectors; }
inline double *c_of(NlpProblem *p) { return p->range_vectors + p->n; }
inline double *d_of(NlpProblem *p) { return p->range_vectors + 2 * p->n; }
inline double *b_of(NlpProblem *p) { return p->range_vectors + 3 * p->n; }

inline bool in_file(const NlpProblem *p) { return p->factor_file != nullptr; }
inline HostUtilFile *file_of(NlpProblem *p) { return static_cast<HostUtilFile *>(p->factor_file); }

// A failed factor-file transfer ends the run with 1020 after the host's own message.
void check_io(int status);
// Positions the factor file at record j (byte j*n*8, formed in 64 bits so that a large
// basis does not wrap), or at its start.
void seek_record(NlpProblem *p, int j);
// Reads the next record into buf (n doubles) / writes buf as the next record.
void read_next(NlpProblem *p, double *buf);
void write_next(NlpProblem *p, const double *buf);
// Range column j: in memory its place in null_basis; in the file record j read into buf.
double *column(NlpProblem *p, int j, double *buf);
// Stores column j: in the file writes buf as record j; in memory nothing (buf is the column).
void store_column(NlpProblem *p, int j, const double *buf);

// Multiplies v (n_free entries in free_index order) by the inverse of the Hessian factor
// (null: nothing). Zero pivots of the diagonal and packed forms leave zero components.
void apply_inverse_factor(NlpProblem *p, const double *factor, double *v);

// Appends general row `row` to the working set: its free part (nf entries, times the
// inverse Hessian factor when there is one) orthogonalised against the range columns. A row
// dependent on them is kept behind the active rows as a deferred one.
void append_row(NlpProblem *p, int row, int nf, const double *factor);

// Factors NlpProblem.hessian into L in the order of free_index (identity without one);
// pivots that are not positive are left 0 and reported once.
void factor_hessian(NlpProblem *p, double *L);

// Cyclic shift of values[start..end]: direction 1 moves end to start, any other moves
// start to end.
void rotate_segment(int direction, int start, int end, double *values);
// values[i] /= diagonal[i]; 1 when some |diagonal[i]| <= DBL_MIN (that entry set to 0).
int divide_by_diagonal(int n, const double *diagonal, double *values);
// Forward substitution with a packed lower factor; 1 when some pivot counted as zero.
int triangular_solve_checked(int n, const double *factor, double *values);
// Bound gradient terms (segment 4) with sparse storage: variable k joins (remove 0) or
// leaves (remove != 0) the bound set.
void update_bound_gradient_terms(NlpProblem *p, int remove, int k);

// A new row is dependent on the range columns when the orthogonalisation fails or leaves
// no remainder; a remainder within LCSINGULAR of the row's length is rounding left of a
// dependent row (taking it would put noise on the diagonal of the range factor).
inline bool dependent_row(const NlpProblem *p, int rc, double remainder, double length) {
    return rc != 0 || remainder < kNumMinNormal || remainder <= p->lin_sing_tol * length;
}

// The sparse solves run mapped through sparse_perm_map when the problem has bounds.
inline bool sparse_mapped(const NlpProblem *p) { return p->has_bounds != 0; }

}  // namespace rs
