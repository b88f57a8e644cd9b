// Packed congruence and sandwich transforms: the covariance of contrasts and
// estimates, the empirical Bayes step and the G-matrix check. Two-phase transforms
// form a full intermediate in the caller's work array, then overwrite the target.
#include "numeric/congruence.h"

#include "numeric/dispatch.h"
#include "numeric/packed.h"
#include "numeric/vector.h"

static inline void num_put(double *c, double value, bool add) { *c = add ? *c + value : value; }

// A row profile as the profile kernels take it: 1 <= widths[i] <= i + 1; with
// start_monotone, the start column i - widths[i] + 1 never decreases with i.
static bool num_profile_valid(const int *widths, int n, bool start_monotone) {
    // The start test reduces to widths[i] <= widths[i - 1] + 1. Widths 1, 1, 3 give start columns
    // 0, 1, 0, so they pass without start_monotone and fail with it.
    for (int i = 0; i < n; i++) {
        if (widths[i] < 1 || widths[i] > i + 1)
            return false;
        if (start_monotone && i > 0 && i - widths[i] < i - 1 - widths[i - 1])
            return false;
    }
    return true;
}

// Lower triangle of X A X' for the m rows of X, each n long, with A symmetric and packed. Each row
// i first puts A x_i into work (n entries), then dots it with rows 0 to i. A and X are read again
// for every row, so C must not overlap them. With m or n below 1, C stays as it was, even when not
// accumulating.
template <bool W>
NUM_BODY void num_packed_xtax_body(const double *A, int n, const double *X, int m, double *C,
                                   double *work, int accumulate) {
    if (m < 1 || n < 1)
        return;
    bool add = accumulate != 0;
    if (m == 1) {
        num_put(C, num_packed_quadform(X, A, n, 1), add);
        return;
    }
    double *c = C;
    for (int i = 0; i < m; i++) {
        const double *xi = X + static_cast<long>(i) * n;
        for (int r = 0; r < n; r++)
            work[r] = num_packed_row_dot(A + num_packed_index(r, 0), r, xi, n);
        for (int j = 0; j <= i; j++)
            num_put(c++, num_dot(work, X + static_cast<long>(j) * n, n), add);
    }
}
NUM_DISPATCH(void, num_packed_xtax,
             (const double *A, int n, const double *X, int m, double *C, double *work,
              int accumulate),
             (A, n, X, m, C, work, accumulate))

void num_packed_xtax_strided(const double *X, const double *A, double *C, int m, int n,
                             double *work, int alpha) {
    if (m < 1 || n < 1)
        return;
    // Here the columns of X are the vectors: C is the n by n triangle of X' A X, A has order m and
    // work holds m entries. An alpha of 0 means overwrite, not add nothing, so C may then be
    // uninitialised; -1 subtracts the product from C.
    double a = static_cast<double>(alpha);
    double *c = C;
    for (int i = 0; i < n; i++) {
        for (int r = 0; r < m; r++)
            work[r] = num_packed_row_dot_strided(A + num_packed_index(r, 0), r, X + i, n, m);
        for (int j = 0; j <= i; j++, c++) {
            double v = num_dot_strided(X + j, n, work, m);
            *c = alpha == 0 ? v : *c + a * v;
        }
    }
}

// X A X' over the rows of X with no work array: the products with A are formed anew for every pair
// (i, j). Zeros in row i skip their row of A, so a contrast with two nonzero entries costs two row
// products per pair.
void num_packed_xax_rows(const double *X, const double *A, double *C, int m, int n, int alpha) {
    if (m < 1 || n < 1)
        return;
    double a = static_cast<double>(alpha);
    double *c = C;
    for (int i = 0; i < m; i++) {
        const double *ri = X + static_cast<long>(i) * n;
        for (int j = 0; j <= i; j++, c++) {
            const double *rj = X + static_cast<long>(j) * n;
            double v = 0.0;
            for (int k = 0; k < n; k++)
                if (ri[k] != 0.0)
                    v += ri[k] * num_packed_row_dot(A + num_packed_index(k, 0), k, rj, n);
            *c = alpha == 0 ? v : *c + a * v;
        }
    }
}

template <bool W>
NUM_BODY void num_packed_congruence_body(const double *T, double *A, int n, double *work) {
    num_packed_congruence_n<0>(T, A, n, work);
}
NUM_DISPATCH(void, num_packed_congruence, (const double *T, double *A, int n, double *work),
             (T, A, n, work))

void num_packed_congruence_profile(const double *T, double *A, int n, double *work,
                                   const int *widths) {
    // Start columns may go back here, since the second phase sums each row of T over its own
    // range.
    VT_ASSERT(num_profile_valid(widths, n, false));
    num_packed_ta_rows_n<0>(T, A, n, work, widths);
    // work now holds T A in full, so A can be overwritten with T A T'. Row j of T counts only from
    // its start column to the diagonal: j = 4 with width 2 sums l = 3 and 4.
    double *a = A;
    for (int i = 0; i < n; i++) {
        const double *wi = work + static_cast<long>(i) * n;
        for (int j = 0; j <= i; j++) {
            const double *tj = T + num_packed_index(j, 0);
            double sum = 0.0;
            for (int l = j - widths[j] + 1; l <= j; l++)
                sum += wi[l] * tj[l];
            *a++ = sum;
        }
    }
}

void num_packed_tri_product(const double *T, double *A, int n, double *work) {
    num_packed_tri_product_n<0>(T, A, n, work);
}

void num_packed_tri_product_profile(const double *T, double *A, int n, double *work,
                                    const int *widths) {
    // Stricter than the congruence above: start columns must not decrease.
    VT_ASSERT(num_profile_valid(widths, n, true));
    num_packed_tri_product_n<0, true>(T, A, n, work, widths);
}

// B becomes A B A. The product A B is generally not symmetric, so work needs all n * n entries,
// and it is complete before the first entry of B is replaced.
void num_packed_sandwich(const double *A, double *B, int n, double *work) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            work[static_cast<long>(i) * n + j] =
                num_packed_rows_dot(A + num_packed_index(i, 0), i, B + num_packed_index(j, 0), j, n);
    double *b = B;
    for (int i = 0; i < n; i++)
        for (int k = 0; k <= i; k++)
            *b++ = num_packed_row_dot(A + num_packed_index(k, 0), k, work + static_cast<long>(i) * n, n);
}

// L becomes the lower triangle of L'L in place. Entry (i, j) reads only rows from i down, and the
// diagonal of row i, a factor of every entry in that row, is replaced last; both loops must
// therefore ascend. Rows (2), (1, 3) become (5), (3, 9).
void num_packed_tri_gram(double *L, int n) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            double sum = 0.0;
            long oi = num_packed_index(i, i), oj = num_packed_index(i, j);
            for (int k = i; k < n; k++) {
                sum += L[oi] * L[oj];
                // From row k to row k + 1 in the same column, the packed index grows by k + 1.
                oi += k + 1;
                oj += k + 1;
            }
            L[num_packed_index(i, j)] = sum;
        }
}

// L becomes L L' in place, so the loops must descend: entry (i, j) needs columns 0 to j of rows i
// and j, which are still unchanged then. Rows (2), (1, 3) become (4), (2, 10).
void num_packed_tri_outer(double *L, int n) {
    for (int i = n - 1; i >= 0; i--)
        for (int j = i; j >= 0; j--)
            L[num_packed_index(i, j)] =
                num_dot(L + num_packed_index(i, 0), L + num_packed_index(j, 0), j + 1);
}

// A times itself is symmetric for symmetric A, so the lower triangle suffices. C must be separate
// from A, whose rows are read throughout.
void num_packed_square(const double *A, double *C, int n) {
    double *c = C;
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            *c++ = num_packed_rows_dot(A + num_packed_index(i, 0), i, A + num_packed_index(j, 0), j, n);
}

// The sum A B + B A, not its half: with A = B it gives twice the square. On the diagonal both
// products agree, so one dot is doubled; elsewhere they differ and both are formed.
void num_packed_sym_product(const double *A, const double *B, double *C, int n) {
    double *c = C;
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++) {
            double ab = num_packed_rows_dot(A + num_packed_index(i, 0), i, B + num_packed_index(j, 0), j, n);
            if (i == j) {
                *c++ = 2.0 * ab;
            } else {
                double ba = num_packed_rows_dot(A + num_packed_index(j, 0), j, B + num_packed_index(i, 0), i, n);
                *c++ = ab + ba;
            }
        }
}
