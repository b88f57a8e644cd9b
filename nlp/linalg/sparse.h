// Row-indexed sparse symmetric kernels of the optimizer (loading into a factor
// pattern, sparse Cholesky, solves and products with the sparse factor). Storage: an
// int array of n + 1 row starts (the first is n + 1) followed by the column indices
// (lower triangle, ascending), and a double array with the diagonal in its first n
// places; a factor keeps 1 / L(i, i) on its diagonal.
#pragma once

// perm: factor position of each variable; map: variable map (negative = left out);
// pmap: the map in factor order, pmap[perm[v]] = map[v].
void nlp_sparse_load(const int *map, int *pmap, int start, int end, const int *Aidx,
                     const int *Lidx, const int *perm, const double *Aval, double *Lval);
// Result 0; i+1 for a pivot near zero at factor row i; ~i for a clearly negative one.
int nlp_sparse_cholesky(int load, int start, int end, double tol, const int *Aidx,
                        const int *Lidx, const int *perm, const double *Aval, double *Lval);
int nlp_sparse_cholesky_mapped(int load, const int *map, int *pmap, int start, int end,
                               double tol, const int *Aidx, const int *Lidx, const int *perm,
                               const double *Aval, double *Lval);
void nlp_sparse_solve(int n, const int *perm, const int *Lidx, const double *Lval, double *x);
void nlp_sparse_solve_mapped(int n, const int *pmap, const int *Lidx, const double *Lval, double *x);
// Half operations: x := L^-1 x, L'^-1 x, L x, L' x. Mapped (pp = pmap): reduced
// coordinates, no permutation. Otherwise pp is perm (or null) and x is in variable
// order: scattered into factor order first and gathered back, as in the full solve.
void nlp_sparse_solve_lower(int mapped, int n, const int *pp, const int *Lidx, const double *Lval,
                            double *x);
void nlp_sparse_solve_upper(int mapped, int n, const int *pp, const int *Lidx, const double *Lval,
                            double *x);
void nlp_sparse_multiply_lower(int mapped, int n, const int *pp, const int *Lidx,
                               const double *Lval, double *x);
void nlp_sparse_multiply_upper(int mapped, int n, const int *pp, const int *Lidx,
                               const double *Lval, double *x);
// y := A x (y cleared over n entries first); with a map, reduced coordinates.
double nlp_sparse_symv(const int *map, int n, const int *Aidx, const double *Aval,
                       const double *x, double *y);
