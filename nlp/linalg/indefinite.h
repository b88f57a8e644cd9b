// Symmetric indefinite factorisation with 1 x 1 and 2 x 2 pivots (Bunch-Kaufman
// partial pivoting, from the last row upwards), its determinant and inertia summary,
// and the inverse and solves that use the factor.
#pragma once

// Determinant as mantissa x 10^exponent (1 <= |mantissa| < 10; mantissa 0 with
// exponent 1 when the running product vanished, 0 and 0 when it could not be formed)
// and the numbers of positive, negative and zero pivots, all held as doubles.
struct DeterminantInertia {
    double mantissa;
    double exponent;
    double positive;
    double negative;
    double zero;
};

// Factors the packed symmetric a (order n) in place. pivots[k] >= 0: a 1 x 1 pivot on
// row k interchanged with row pivots[k] (k itself: none, or a row left unfactored);
// pivots[k-1] = pivots[k] = ~p: a 2 x 2 block on rows k-1, k with row k-1 interchanged
// with p. The stored multipliers are negated. A row whose remaining entries are all
// within its tolerance is left unfactored and counted; the result is that count.
// tol: one tolerance per row, permuted with the rows (nlp_bk_factor), or one value.
// summary may be null.
int nlp_bk_factor(int n, double *tol, DeterminantInertia *summary, double *a, int *pivots);
int nlp_bk_factor_tol(int n, double tol, DeterminantInertia *summary, double *a, int *pivots);

// Replaces the factor by the inverse of the factored matrix (work: n doubles).
// Only after a factorisation that returned 0.
void nlp_bk_inverse(int n, double *a, const int *pivots, double *work);

// Solves A X = B in place; x[r * stride + c] is component r of right-hand side c.
// Only after a factorisation that returned 0.
void nlp_bk_solve(int n, int nrhs, int stride, const double *a, double *x, const int *pivots);
// The same using only the 1 x 1 pivots above tol; every other pivot and every 2 x 2
// block passes its components through (interchanges are still made).
void nlp_bk_solve_tol(int n, int nrhs, int stride, double tol, const double *a, double *x,
                      const int *pivots);

// Modified Cholesky: L L' = P A P' + E with E = diag(shift) >= 0, in place over the
// packed a; perm[k] is the input row at position k. tau1, tau2 relative tolerances
// (not above 0: 4.806217383937356e-6); shift optional (n doubles); work n doubles.
// Returns the largest diagonal modification (0 when A was safely positive definite).
double nlp_modified_cholesky(int n, int *perm, double tau1, double tau2, double *a, double *shift,
                             double *work);
