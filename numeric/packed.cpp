// Packed symmetric and triangular matrix kernels: the toolbox of the likelihood code
// for covariance matrices, their factors, per-subject Hessians and derivative blocks.
// Full rows of packed symmetric operands come from the walks of numeric/vector.h.
#include "numeric/packed.h"

#include "numeric/dispatch.h"
#include "numeric/vector.h"

double num_packed_trace(const double *A, int n) { return num_packed_trace_n<0>(A, n); }

// Each stored off-diagonal element stands for two equal entries of the full matrix, so its product
// is summed once and doubled at the end. With A = (1, 2, 3) and B = (4, 5, 6), diag is 4 + 18 =
// 22, off is 10 and the trace is 42.
template <bool W>
NUM_BODY double num_packed_trace_product_body(const double *A, const double *B, int n) {
    double diag = 0.0, off = 0.0;
    long p = 0;
    for (int i = 0; i < n; i++) {
        // p runs on through both loops and stands on the diagonal (i, i) when the inner loop ends,
        // so the diagonal product must come before the extra increment.
        for (int j = 0; j < i; j++, p++)
            off += A[p] * B[p];
        diag += A[p] * B[p];
        p++;
    }
    return diag + 2.0 * off;
}
NUM_DISPATCH(double, num_packed_trace_product, (const double *A, const double *B, int n),
             (A, B, n))

template <bool W>
NUM_BODY double num_packed_quadform_body(const double *x, const double *A, int n, int incx) {
    double total = 0.0;
    long step = incx;
    const double *row = A;
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int j = 0; j < i; j++)
            s += row[j] * x[j * step];
        double xi = x[i * step];
        // s covers j < i only; doubling it adds the mirrored entries. With A = (1, 2, 3) and x =
        // (1, 2) the rows add 1 and 2 * (4 + 6) = 20, giving 21.
        total += xi * (2.0 * s + row[i] * xi);
        // Packed row i holds i + 1 elements, so this lands on the start of the next row.
        row += i + 1;
    }
    return total;
}
NUM_DISPATCH(double, num_packed_quadform, (const double *x, const double *A, int n, int incx),
             (x, A, n, incx))

double num_packed_bilinear(const double *x, const double *y, const double *A, int n) {
    double total = 0.0;
    for (int i = 0; i < n; i++) {
        // The row product is not formed at all here, so an infinity or NaN in it is not turned
        // into a NaN term by the zero factor.
        if (x[i] == 0.0)
            continue;
        total += x[i] * num_packed_row_dot(A + num_packed_index(i, 0), i, y, n);
    }
    return total;
}

// Both triangles of M are read, so M need not be symmetric.
double num_dense_quadform_strided(const double *x, const double *M, int n, int incx) {
    double total = 0.0;
    long step = incx;
    for (int i = 0; i < n; i++) {
        const double *row = M + static_cast<long>(i) * n;
        double s = 0.0;
        for (int j = 0; j < n; j++)
            s += row[j] * x[j * step];
        total += x[i * step] * s;
    }
    return total;
}

// Column c of X starts at X + c and its elements lie m apart, hence m as the increment: with m =
// 3, column 1 is X[1], X[4], X[7].
double num_packed_trace_xtax(const double *X, const double *A, int n, int m) {
    double total = 0.0;
    for (int c = 0; c < m; c++)
        total += num_packed_quadform(X + c, A, n, m);
    return total;
}

double num_dot_same_stride(const double *x, const double *y, int n, int inc) {
    return num_dot_two_strides(x, y, n, inc, inc);
}

double num_dot_two_strides(const double *x, const double *y, int n, int incx, int incy) {
    double sum = 0.0;
    long sx = incx, sy = incy;
    for (int i = 0; i < n; i++)
        sum += x[i * sx] * y[i * sy];
    return sum;
}

// ---------------------------------------------------------------------------
// Products into full arrays.

void num_packed_matvec_strided(const double *x, const double *A, double *y, int incx, int n) {
    // Later rows still read the whole of x after y[i] is written, so y must not overlap x.
    for (int i = 0; i < n; i++)
        y[i] = num_packed_row_dot_strided(A + num_packed_index(i, 0), i, x, incx, n);
}

void num_packed_times_dense(const double *A, const double *X, double *Y, int m, int n) {
    if (n < 1)
        return;
    for (int i = 0; i < m; i++) {
        const double *row = A + num_packed_index(i, 0);
        for (int j = 0; j < n; j++)
            Y[static_cast<long>(i) * n + j] = num_packed_row_dot_strided(row, i, X + j, n, m);
    }
}

// Column j of a symmetric A equals its row j, so the row walk serves the product from the right as
// well. Y must not overlap X, whose row i is read again for each j.
void num_dense_times_packed(const double *X, const double *A, double *Y, int m, int n) {
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            Y[static_cast<long>(i) * n + j] =
                num_packed_row_dot(A + num_packed_index(j, 0), j, X + static_cast<long>(i) * n, n);
}

// Row i of R is built as a running sum of the rows of X, which adds the products of
// each element in the order k = 0..i as the definition does, and vectorises.
template <bool W>
NUM_BODY void num_packed_tri_times_dense_body(const double *L, const double *X, double *R, int m,
                                              int n) {
    if (n < 1)
        return;
    for (int i = 0; i < m; i++) {
        const double *row = L + num_packed_index(i, 0);
        double *r = R + static_cast<long>(i) * n;
        for (int j = 0; j < n; j++)
            r[j] = 0.0;
        // k stops at i because L is zero above the diagonal. Row i of R needs rows 0..i of X, so R
        // must not share storage with X: its first rows would replace input that later rows read.
        for (int k = 0; k <= i; k++) {
            double lik = row[k];
            const double *xk = X + static_cast<long>(k) * n;
            for (int j = 0; j < n; j++)
                r[j] += lik * xk[j];
        }
    }
}
NUM_DISPATCH(void, num_packed_tri_times_dense,
             (const double *L, const double *X, double *R, int m, int n), (L, X, R, m, n))

void num_dense_times_packed_tri(const double *X, const double *T, double *R, int m, int n) {
    for (int i = 0; i < m; i++) {
        const double *xi = X + static_cast<long>(i) * n;
        // Column j of T is zero above the diagonal, so the walk begins at (j, j).
        for (int j = 0; j < n; j++)
            R[static_cast<long>(i) * n + j] = num_packed_col_dot(T + num_packed_index(j, j), j, xi, n);
    }
}

void num_dense_product(const double *A, const double *B, double *C, int m, int k, int n) {
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            C[static_cast<long>(i) * n + j] = num_dot_strided(B + j, n, A + static_cast<long>(i) * k, k);
}

// The product of two symmetric matrices is in general not symmetric, so all n * n elements are
// computed. A = (1, 0, 2) and B = (0, 1, 0) give C(0, 1) = 1 but C(1, 0) = 2.
void num_packed_product_full(const double *A, const double *B, double *C, int n) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            C[static_cast<long>(i) * n + j] =
                num_packed_rows_dot(A + num_packed_index(i, 0), i, B + num_packed_index(j, 0), j, n);
}

void num_packed_times_tri_full(const double *A, const double *L, double *C, int n) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double sum = 0.0;
            long o = num_packed_index(j, j);
            // L(k, j) is zero for k < j, so the sum starts at the diagonal. Going down a column
            // from row k to k + 1 moves the packed offset by k + 1: for j = 1 the offsets are 2,
            // 4, 7.
            for (int k = j; k < n; k++) {
                sum += A[num_packed_sym_index(i, k)] * L[o];
                o += k + 1;
            }
            C[static_cast<long>(i) * n + j] = sum;
        }
}

// ---------------------------------------------------------------------------
// Cross products and rank-one updates.

template <bool W>
NUM_BODY void num_crossprod_accumulate_body(const double *X, int m, int p, double *C) {
    long q = 0;
    for (int i = 0; i < p; i++)
        for (int j = 0; j <= i; j++, q++) {
            // The products are summed apart and added to C once, so C must hold valid values on
            // entry; zeros start a new total, and repeated calls accumulate blocks of rows.
            double sum = 0.0;
            for (int k = 0; k < m; k++)
                sum += X[static_cast<long>(k) * p + i] * X[static_cast<long>(k) * p + j];
            C[q] += sum;
        }
}
NUM_DISPATCH(void, num_crossprod_accumulate, (const double *X, int m, int p, double *C),
             (X, m, p, C))

void num_crossprod_rows_accumulate(const double *X, int m, int n, double *C) {
    long q = 0;
    for (int i = 0; i < m; i++)
        for (int j = 0; j <= i; j++, q++)
            C[q] += num_dot(X + static_cast<long>(i) * n, X + static_cast<long>(j) * n, n);
}

int num_packed_rank1_scaled(const double *x, int n, double alpha, double *A) {
    if (alpha == 0.0)
        return 0;
    for (int i = 0; i < n; i++) {
        if (x[i] == 0.0)
            continue;
        double *row = A + num_packed_index(i, 0);
        // Row i gains alpha * x[i] times the first i + 1 elements of x. With alpha = 2 and x = (1,
        // 3) the packed additions are 2, 6, 18.
        num_axpy_to(row, row, x, i + 1, alpha * x[i]);
    }
    return 1;
}

// alpha = 1 multiplies exactly, so the update is the scaled one's to the bit.
int num_packed_rank1(const double *x, int n, double *A) { return num_packed_rank1_scaled(x, n, 1.0, A); }

void num_dense_rank1(const double *x, const double *y, double *R, int n, int m) {
    for (int i = 0; i < n; i++)
        if (x[i] != 0.0)
            num_axpy(R + static_cast<long>(i) * m, y, m, x[i]);
}

// ---------------------------------------------------------------------------
// Layout utilities.

template <bool W>
NUM_BODY void num_transpose_copy_body(const double *src, double *dst, int rows, int cols) {
    // Source and destination must be separate arrays, since elements are written in a different
    // order from the one they are read in.
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            dst[static_cast<long>(j) * rows + i] = src[static_cast<long>(i) * cols + j];
}
NUM_DISPATCH(void, num_transpose_copy, (const double *src, double *dst, int rows, int cols),
             (src, dst, rows, cols))

int num_packed_index_split(int k, int *col, int *row) {
    VT_ASSERT(k >= 0);
    int i = 0, s = 0;
    // s is the offset where row i starts and i + s that of its diagonal, the last element of the
    // row, so the loop stops at the first row reaching k. For k = 4 it passes diagonals 0 and 2
    // and stops at 5: row 2, column 4 - 3 = 1.
    while (i + s < k) {
        s += i + 1;
        i++;
    }
    *row = i;
    *col = k - s;
    return i;
}

// ---------------------------------------------------------------------------
// Triangular solves and conversions between packed and full storage.

void num_packed_forward_solve(int m, const double *L, double *y) {
    // Rows must run upwards: y[0..i-1] already hold the solution when row i uses them. With L =
    // (2, 1, 4) and y = (4, 10), y[0] = 2 and y[1] = (10 - 2) / 4 = 2.
    for (int i = 0; i < m; i++) {
        const double *row = L + num_packed_index(i, 0);
        double d = row[i];
        y[i] = d != 0.0 ? (y[i] - num_dot(row, y, i)) / d : 0.0;
    }
}

void num_packed_backward_solve(int m, const double *L, double *y) {
    // L' is upper triangular, so the last unknown is solved first. With L = (2, 1, 4) and y = (4,
    // 8), y[1] = 2, then y[0] becomes 4 - 2 = 2 and, divided by 2, gives 1.
    for (int i = m - 1; i >= 0; i--) {
        double d = L[num_packed_index(i, i)];
        if (d == 0.0) {
            y[i] = 0.0;
            continue;
        }
        y[i] /= d;
        // Column i of L' is row i of L: subtract its contribution from earlier elements.
        num_axpy(y, L + num_packed_index(i, 0), i, -y[i]);
    }
}

void num_unpack_symmetric(const double *packed, double *full, int n) {
    // Walking from the last element to the first makes in-place use work: the full offset of an
    // element is at or beyond its packed one, so a write does not hit a packed element still to be
    // read.
    for (int i = n - 1; i >= 0; i--)
        for (int j = i; j >= 0; j--)
            full[(long)i * n + j] = packed[num_packed_index(i, j)];
    // The upper triangle has to wait for the first pass. In place with n = 3, element (0, 2) lands
    // on offset 2, where packed (1, 1) was stored.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            full[(long)i * n + j] = full[(long)j * n + i];
}

void num_pack_trailing_block(const double *full, double *packed, int first1, int n, int ld) {
    // first1 counts from 1. With first1 = 2 and n = ld = 3 the elements at 4, 7, 8 go to 0, 1, 2;
    // the write position stays at or behind the read position, which is what in-place use relies
    // on.
    int k = first1 - 1;
    long pos = 0;
    for (int i = k; i < n; i++)
        for (int j = k; j <= i; j++)
            packed[pos++] = full[(long)i * ld + j];
}
