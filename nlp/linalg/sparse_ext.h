// The sparse symmetric kernels beside those of sparse.h: building the storage and a
// factor pattern, the factor updates with rotations when a variable enters or leaves,
// and the projection V'AV and the residual b - Ax. Same storage conventions.
#pragma once

// Factor pattern from one list of neighbours per factor row: row i is list order[i]
// (count[l] links from head[l] through elem/next), keeping the positions pos[e] < i,
// sorted ascending. *total := Lidx[n]. Result 0, or 1 when the lists grew between the
// counting and the filling pass.
int nlp_sparse_factor_pattern(int n, int *total, const int *order, const int *pos,
                              const int *count, const int *head, const int *elem,
                              const int *next, int *Lidx);
// Row-indexed storage from triplets (lower triangle). mode 1 refills val in the pattern
// idx; 0 builds idx only; any other mode builds idx and val. Result 0; 1 a triplet above
// the diagonal; 2 a repeated off-diagonal element; 3 (mode 1) an element without a
// place in idx; ~i when diagonal i is zero (at most 2.225073858507202e-308 in magnitude).
int nlp_sparse_from_triplets(int mode, int n, int nnz, const int *rows, const int *cols,
                             const double *vals, int *idx, double *val);

// Entry of variable k (map[k] already >= 0, pmap still the old one): w := the solved
// column of k in factor order, *out := sqrt of the new pivot. When no row taking part
// follows k's factor position p, row p is written here. Result 0, p + 1 for a pivot at
// or below 2.225073858507202e-302 (also a NaN pivot), ~p for one below -1e-8; on
// failure neither out nor the factor is written.
int nlp_sparse_enter_column(int n, int k, const int *map, const int *pmap, const int *Aidx,
                            const int *Lidx, const int *perm, const double *Aval, double *Lval,
                            double *out, double *w);
// Completes the entry when rows taking part follow p: writes row p and rebuilds the
// later rows with rotations (cosines R[t], sines R[n + t]). Refreshes pmap.
void nlp_sparse_rotate_eliminate(int n, int k, double x, const int *map, int *pmap,
                                 const int *Lidx, const int *perm, double *Lval, double *R,
                                 double *w);
// Removal of variable k (map[k] already < 0): refreshes pmap, takes out row and column
// p and restores the factor of the rest; the rotation made at factor row j is stored
// at R[pmap[j]], R[n + pmap[j]]. v: n doubles of work space.
void nlp_sparse_rotate_update(int n, int k, const int *map, int *pmap, const int *Lidx,
                              const int *perm, double *Lval, double *R, double *v);
// The updates never add a position: a non-zero value for which the factor pattern has
// no place raises the floating-point overflow condition and is not stored.

// C := V'AV (packed lower by rows, m(m+1)/2), V n x m with row stride lda; w: n doubles.
void nlp_sparse_project(int n, int m, int lda, const int *Aidx, const double *Aval,
                        const double *V, double *C, double *w);
// r := b - Ax (r may be b, not x); returns ||r|| / sqrt(n), 0 for n < 1.
double nlp_sparse_residual(int n, const int *Aidx, const double *Aval, const double *x,
                           const double *b, double *r);
