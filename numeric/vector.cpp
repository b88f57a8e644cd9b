// Level-1 vector kernels: own loops for short vectors and for the walks of packed
// storage, the system BLAS under the checked-call protocol for longer updates, dot
// products and sums of magnitudes.
#include "numeric/vector.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "numeric/dispatch.h"
#include "numeric/fp.h"

extern "C" {
double ddot_(const int *n, const double *x, const int *incx, const double *y, const int *incy);
void daxpy_(const int *n, const double *alpha, const double *x, const int *incx, double *y,
            const int *incy);
double dasum_(const int *n, const double *x, const int *incx);
int idamax_(const int *n, const double *x, const int *incx);
}

// ---------------------------------------------------------------------------
// Checked calls. The vendor runs with every exception masked, round to nearest and the
// flags clear; afterwards the caller's control bits come back (masks, rounding,
// flush-to-zero), the vendor's flags stay, and the first pending exception is raised.
// Kept out of line so that no arithmetic of the caller moves across the MXCSR loads.

static inline uint32_t num_checked_enter() {
    uint32_t saved = _mm_getcsr();
    _mm_setcsr(kNumControlMasked);
    return saved;
}

static inline void num_checked_leave(uint32_t saved) {
    uint32_t now = _mm_getcsr();
    _mm_setcsr((saved & ~kNumFlagsAll) | (now & kNumFlagsAll));
    num_raise_pending(now);
}

__attribute__((noinline)) static void num_checked_daxpy(int n, double alpha, const double *x,
                                                        int incx, double *y, int incy) {
    uint32_t saved = num_checked_enter();
    daxpy_(&n, &alpha, x, &incx, y, &incy);
    num_checked_leave(saved);
}

__attribute__((noinline)) double num_dot_checked(const double *x, const double *y, int n) {
    if (n < 1)
        return 0.0;
    const int one = 1;
    uint32_t saved = num_checked_enter();
    double r = ddot_(&n, x, &one, y, &one);
    num_checked_leave(saved);
    return r;
}

__attribute__((noinline)) double num_asum(const double *x, int incx, int n) {
    if (n < 1)
        return 0.0;
    uint32_t saved = num_checked_enter();
    double r = dasum_(&n, x, &incx);
    num_checked_leave(saved);
    return r;
}

double num_maxabs(const double *x, int n) {
    if (n < 1)
        return 0.0;
    const int one = 1;
    int j = idamax_(&n, x, &one);
    return std::fabs(x[j - 1]);
}

// ---------------------------------------------------------------------------
// Updates.

static void num_copy(double *z, const double *y, int n) {
    if (n <= 12) {
        for (int i = 0; i < n; i++)
            z[i] = y[i];
    } else {
        std::memcpy(z, y, static_cast<size_t>(n) * sizeof(double));
    }
}

void num_axpy(double *y, const double *x, int n, double alpha) {
    if (n < 1 || alpha == 0.0)
        return;
    if (n == 1) {
        y[0] += alpha * x[0];
    } else if (n == 2) {
        y[0] += alpha * x[0];
        y[1] += alpha * x[1];
    } else {
        num_checked_daxpy(n, alpha, x, 1, y, 1);
    }
}

void num_axpy_to(double *z, const double *y, const double *x, int n, double alpha) {
    if (n < 1)
        return;
    if (z == y) {
        num_axpy(z, x, n, alpha);
        return;
    }
    num_axpy_to_plain(z, y, x, n, alpha);
}

void num_add_to(double *z, const double *y, const double *x, int n) {
    if (n < 1)
        return;
    if (z == y) {
        if (n <= 2) {
            z[0] += x[0];
            if (n == 2)
                z[1] += x[1];
        } else {
            num_checked_daxpy(n, 1.0, x, 1, z, 1);
        }
        return;
    }
    for (int i = 0; i < n; i++)
        z[i] = y[i] + x[i];
}

void num_axpy_from_strided(double *y, const double *x, int incx, int n, double alpha) {
    if (n < 1 || alpha == 0.0)
        return;
    if (n <= 2) {
        y[0] += alpha * x[0];
        if (n == 2)
            y[1] += alpha * x[incx];
        return;
    }
    num_checked_daxpy(n, alpha, x, incx, y, 1);
}

void num_axpy_to_strided(double *y, int incy, const double *x, int n, double alpha) {
    if (n < 1 || alpha == 0.0)
        return;
    if (n <= 2) {
        y[0] += alpha * x[0];
        if (n == 2)
            y[incy] += alpha * x[1];
        return;
    }
    num_checked_daxpy(n, alpha, x, 1, y, incy);
}

void num_axpy_to_plain(double *z, const double *y, const double *x, int n, double alpha) {
    if (n < 1)
        return;
    if (alpha == 0.0) {
        if (z != y)
            num_copy(z, y, n);
        return;
    }
    for (int i = 0; i < n; i++)
        z[i] = alpha * x[i] + y[i];
}

template <bool W>
NUM_BODY void num_scale_to_body(double *z, const double *x, int n, double alpha) {
    for (int i = 0; i < n; i++)
        z[i] = alpha * x[i];
}
NUM_DISPATCH(void, num_scale_to, (double *z, const double *x, int n, double alpha),
             (z, x, n, alpha))

template <bool W>
NUM_BODY void num_fill_strided_body(double *x, int inc, int n, double value) {
    if (inc == 1) {
        for (int i = 0; i < n; i++)
            x[i] = value;
    } else {
        for (int i = 0; i < n; i++)
            x[static_cast<long>(i) * inc] = value;
    }
}
NUM_DISPATCH(void, num_fill_strided, (double *x, int inc, int n, double value), (x, inc, n, value))

// ---------------------------------------------------------------------------
// Measures.

// Running maxima in independent lanes; a maximum does not depend on the order.
template <bool W>
NUM_BODY double num_maxabs_strided_body(const double *x, int inc, int n) {
    if (n < 1)
        return 0.0;
    if (inc == 0)
        return std::fabs(x[0]);
    constexpr int L = W ? 4 : 2;
    double m[L] = {};
    long step = inc;
    int i = 0;
    for (; i + L <= n; i += L)
        for (int l = 0; l < L; l++) {
            double v = std::fabs(x[(i + l) * step]);
            m[l] = v > m[l] ? v : m[l];
        }
    for (; i < n; i++) {
        double v = std::fabs(x[i * step]);
        m[0] = v > m[0] ? v : m[0];
    }
    double r = m[0];
    for (int l = 1; l < L; l++)
        r = m[l] > r ? m[l] : r;
    return r;
}
NUM_DISPATCH(double, num_maxabs_strided, (const double *x, int inc, int n), (x, inc, n))

template <bool W>
NUM_BODY double num_norm2_body(int n, int inc, const double *x) {
    if (n < 1)
        return 0.0;
    double m = inc == 1 ? num_maxabs(x, n) : num_maxabs_strided(x, inc, n);
    if (m == 0.0)
        return m;
    double c = m > 1.0 ? std::sqrt(m) : m;
    constexpr int L = W ? 4 : 2;
    double s[L] = {};
    long step = inc;
    int i = 0;
    for (; i + L <= n; i += L)
        for (int l = 0; l < L; l++) {
            double v = x[(i + l) * step];
            double t = std::fabs(v) + c == c ? 0.0 : v / m;
            s[l] += 1.0 + t != 1.0 ? t * t : 0.0;
        }
    for (; i < n; i++) {
        double v = x[i * step];
        double t = std::fabs(v) + c == c ? 0.0 : v / m;
        s[0] += 1.0 + t != 1.0 ? t * t : 0.0;
    }
    double sum = s[0];
    for (int l = 1; l < L; l++)
        sum += s[l];
    return m * std::sqrt(sum);
}
NUM_DISPATCH(double, num_norm2, (int n, int inc, const double *x), (n, inc, x))

// ---------------------------------------------------------------------------
// Dot products. Pairs: each pair of products is summed first and then added to the
// running sum; quads add the sum of two pairs. Both start from a given sum.

NUM_BODY double num_sum_pairs(double sum, const double *x, const double *y, int n) {
    int i = 0;
    for (; i + 2 <= n; i += 2)
        sum += x[i] * y[i] + x[i + 1] * y[i + 1];
    if (i < n)
        sum += x[i] * y[i];
    return sum;
}

NUM_BODY double num_sum_quads(double sum, const double *x, const double *y, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        sum += (x[i] * y[i] + x[i + 1] * y[i + 1]) + (x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3]);
    return num_sum_pairs(sum, x + i, y + i, n - i);
}

double num_dot(const double *x, const double *y, int n) { return num_sum_pairs(0.0, x, y, n); }

template <bool W>
NUM_BODY double num_dot_quads_body(const double *x, const double *y, int n) {
    return num_sum_quads(0.0, x, y, n);
}
NUM_DISPATCH(double, num_dot_quads, (const double *x, const double *y, int n), (x, y, n))

double num_dot_strided(const double *x, int incx, const double *y, int n) {
    double sum = 0.0;
    long step = incx;
    for (int i = 0; i < n; i++)
        sum += x[i * step] * y[i];
    return sum;
}

// ---------------------------------------------------------------------------
// Walks of packed storage. Below the diagonal, element (k+1, i) lies k+1 places
// after element (k, i).

// Sum over k = from .. n-1 of col[.] x[k], col pointing at element (from, i) of column
// i; the column is walked sequentially.
NUM_BODY double num_col_walk(double sum, const double *col, int from, const double *x, int n) {
    long o = 0;  // an offset, not a pointer: the walk's last step lands past the array
    for (int k = from; k < n; k++) {
        sum += col[o] * x[k];
        o += k + 1;
    }
    return sum;
}

template <bool W>
NUM_BODY double num_packed_row_dot_body(const double *row_i, int i, const double *x, int n) {
    if (n < 1)
        return 0.0;
    int r = i < n - 1 ? i : n - 1;
    double sum = row_i[0] * x[0];
    sum = W ? num_sum_quads(sum, row_i + 1, x + 1, r) : num_sum_pairs(sum, row_i + 1, x + 1, r);
    if (r + 1 < n)
        sum = num_col_walk(sum, row_i + i + (i + 1), i + 1, x, n);
    return sum;
}
NUM_DISPATCH(double, num_packed_row_dot, (const double *row_i, int i, const double *x, int n),
             (row_i, i, x, n))

double num_packed_row_dot_strided(const double *row_i, int i, const double *x, int incx, int n) {
    double sum = 0.0;
    long step = incx;
    int r = i < n - 1 ? i : n - 1;
    for (int j = 0; j <= r; j++)
        sum += row_i[j] * x[j * step];
    long o = i + (i + 1);  // element (i+1, i)
    for (int j = i + 1; j < n; j++) {
        sum += row_i[o] * x[j * step];
        o += j + 1;
    }
    return sum;
}

double num_packed_col_dot(const double *diag_j, int j, const double *x, int n) {
    if (n < 1 || j >= n)
        return 0.0;
    double sum = diag_j[0] * x[j];
    if (j + 1 >= n)
        return sum;
    return num_col_walk(sum, diag_j + (j + 1), j + 1, x, n);
}

// Row lo is walked as its stored row up to lo and down its column beyond; the row
// with the higher index likewise up to hi. Products commute exactly, so which of the
// two matrices holds the lower index does not matter.
template <bool W>
NUM_BODY double num_packed_rows_dot_body(const double *row_i, int i, const double *row_j, int j,
                                         int n) {
    if (n < 1)
        return 0.0;
    const double *a = row_i, *b = row_j;
    int lo = i, hi = j;
    if (j < i) {
        a = row_j;
        b = row_i;
        lo = j;
        hi = i;
    }
    double sum = 0.0;
    int k = 0;
    int end = lo < n - 1 ? lo : n - 1;
    for (; k <= end; k++)
        sum += a[k] * b[k];
    long oa = lo + (lo + 1);  // element (lo+1, lo), as an offset from a
    end = hi < n - 1 ? hi : n - 1;
    for (; k <= end; k++) {
        sum += a[oa] * b[k];
        oa += k + 1;
    }
    long ob = hi + (hi + 1);  // element (hi+1, hi), as an offset from b
    for (; k < n; k++) {
        sum += a[oa] * b[ob];
        oa += k + 1;
        ob += k + 1;
    }
    return sum;
}
NUM_DISPATCH(double, num_packed_rows_dot,
             (const double *row_i, int i, const double *row_j, int j, int n), (row_i, i, row_j, j, n))

// ---------------------------------------------------------------------------
// Reflectors and rotations.

static inline long num_householder_offset(int k, int n) {
    return static_cast<long>(k) * n - static_cast<long>(k) * (k - 1) / 2;
}

int num_householder_make(double *A, double *V, double *beta, int k, int stride, int n) {
    int m = n - k;
    double *x = A + static_cast<long>(k) * stride;
    double b = num_maxabs_strided(x, stride, m);
    if (b == 0.0) {
        *beta = 0.0;
        return 1;
    }
    double *v = V + num_householder_offset(k, n);
    for (int t = 0; t < m; t++)
        v[t] = 0.0;
    num_axpy_from_strided(v, x, stride, m, 1.0 / b);
    double s = num_norm2(m, 1, v);
    double d = v[0];
    if (!(d > 0.0))
        s = -s;
    num_fill_strided(x, stride, m, 0.0);
    x[0] = -(b * s);
    v[0] = d + s;
    *beta = s * (d + s);
    return 0;
}

int num_householder_apply(double *y, const double *V, int k, double beta, int incy, int n) {
    if (beta == 0.0)
        return 1;
    int m = n - k;
    const double *v = V + num_householder_offset(k, n);
    double *yk = y + static_cast<long>(k) * incy;
    double t = num_dot_strided(yk, incy, v, m) / -beta;
    num_axpy_to_strided(yk, incy, v, m, t);
    return 0;
}

void num_rotate_pair(double *p, int incp, double *q, int incq, int n, double c, double s) {
    long sp = incp, sq = incq;
    for (int i = 0; i < n; i++) {
        double a = p[i * sp], b = q[i * sq];
        p[i * sp] = c * a + s * b;
        q[i * sq] = c * b - s * a;
    }
}
