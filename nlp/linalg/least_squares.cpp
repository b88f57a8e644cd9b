// The least-squares kernels: the ridged tridiagonal Cholesky factor of the
// Levenberg-Marquardt steps and the job-coded application of a stored Householder QR
// factor (Q'b with the least-squares solution and fit, Q b, Q itself).
#include "nlp/linalg/least_squares.h"

#include <cmath>

#include "nlp/linalg/linalg_internal.h"

namespace {

// A pivot or divisor at or below the smallest normal double counts as zero.
constexpr double kZeroPivot = kNumMinNormal;

}  // namespace

double nlp_tridiag_factor(int k, double eps, double *d, const double *e, double *l, double *c) {
    if (k < 1) return 0.0;
    if (!(d[0] > 0.0)) d[0] = 0.0;
    double big = d[0];
    for (int i = 1; i < k; ++i) big = std::fmax(big, std::fmax(std::fabs(d[i]), std::fabs(e[i])));
    double tau = (big > 0.0 && big < 1.0) ? eps * big : eps;
    if (tau < kZeroPivot) tau = kNlpTiny306;

    l[0] = c[0] = 0.0;
    double r = 0.0;
    if (d[0] > tau) {
        l[0] = std::sqrt(d[0]);
        int i = 1;
        for (; i < k; ++i) {
            c[i] = l[i - 1] > kZeroPivot ? e[i] / l[i - 1] : 0.0;
            double t = d[i] - c[i] * c[i];
            if (t <= tau) break;
            l[i] = std::sqrt(t);
        }
        if (i == k) return 0.0;
    }
    // T is not safely positive definite: a ridge from the threshold up, four times larger
    // at every pivot that still fails. The ridge grows geometrically, so the pass ends.
    r = tau;
    l[0] = std::sqrt(d[0] + r);
    for (int i = 1; i < k;) {
        c[i] = l[i - 1] > kZeroPivot ? e[i] / l[i - 1] : 0.0;
        double t = r + d[i] - c[i] * c[i];
        if (t <= tau) {
            r *= 4.0;
            l[0] = std::sqrt(d[0] + r);
            i = 1;
            continue;
        }
        l[i] = std::sqrt(t);
        ++i;
    }
    return r;
}

namespace {

// y := H_j y for the reflection stored in column j of A from the diagonal down; false
// for a skipped step (scale exactly 0), which leaves y alone.
template <bool W>
NUM_BODY bool reflect(int m, int lda, const double *A, int j, double *y) {
    const double *v = A + static_cast<long>(j) * lda + j;
    const double v0 = v[0];
    if (v0 == 0.0) return false;
    double s = 0.0;
    for (int t = 0; t < m - j; ++t) s += v[static_cast<long>(t) * lda] * y[j + t];
    const double f = s / -v0;
    for (int t = 0; t < m - j; ++t) y[j + t] += v[static_cast<long>(t) * lda] * f;
    return true;
}

// Column c of A (rows j..m-1) := H_j applied to it, with the reflection held in vj
// (vj[t] for row j + t).
template <bool W>
NUM_BODY void reflect_column(int m, int lda, double *A, int j, int c, const double *vj) {
    double *col = A + static_cast<long>(j) * lda + c;
    double s = 0.0;
    for (int t = 0; t < m - j; ++t) s += vj[t] * col[static_cast<long>(t) * lda];
    const double f = s / -vj[0];
    for (int t = 0; t < m - j; ++t) col[static_cast<long>(t) * lda] += vj[t] * f;
}

// Jobs 1 and 2: builds Q's first `cols` columns in place, from the last reflection to
// the first; column j starts as the unit column e_j.
template <bool W>
NUM_BODY int form_q(int m, int n, int cols, int lda, double *A, double *d) {
    const int k = m < n ? m : n;
    int skipped = 0;
    for (int j = k - 1; j >= 0; --j) {
        double *row = A + static_cast<long>(j) * lda;
        for (int t = j; t < m; ++t) d[t] = A[static_cast<long>(t) * lda + j];
        for (int c = j; c < cols; ++c) row[c] = 0.0;
        row[j] = 1.0;
        for (int t = j + 1; t < m; ++t) A[static_cast<long>(t) * lda + j] = 0.0;
        if (d[j] == 0.0) {
            ++skipped;
            continue;
        }
        for (int c = j; c < cols; ++c) reflect_column<W>(m, lda, A, j, c, d + j);
    }
    return skipped;
}

template <bool W>
NUM_BODY int nlp_orth_decomp_body(int job, int m, int n, int lda, double *A, double *b, double *x,
                                  double *fit, double *d) {
    const int k = m < n ? m : n;
    if (job == 5) job = 3;
    if (job == 6) job = 4;
    int skipped = 0;
    switch (job) {
    case 1:
        if (lda < n) return -1;
        // Columns m..n-1 of a wide matrix have no column of Q: they end as zeros.
        for (int i = 0; i < m; ++i)
            for (int c = k; c < n; ++c) A[static_cast<long>(i) * lda + c] = 0.0;
        return form_q<W>(m, n, k, lda, A, d);
    case 2:
        if (lda < m) return -1;
        for (int i = 0; i < m; ++i)
            for (int c = k; c < m; ++c) A[static_cast<long>(i) * lda + c] = c == i ? 1.0 : 0.0;
        return form_q<W>(m, n, m, lda, A, d);
    case 3:
        for (int j = 0; j < k; ++j)
            if (!reflect<W>(m, lda, A, j, b)) ++skipped;
        if (!x && !fit) return skipped;
        if (fit) {
            for (int j = 0; j < k; ++j) fit[j] = b[j];
            const int top = m > n ? m : n;
            for (int j = k; j < top; ++j) fit[j] = 0.0;
        }
        if (x) {
            // R's leading k x k block; a wide system gets its basic solution.
            for (int j = 0; j < k; ++j) x[j] = b[j];
            for (int j = k; j < n; ++j) x[j] = 0.0;
            for (int i = k - 1; i >= 0; --i) {
                if (d[i] == 0.0) {
                    x[i] = 0.0;
                    continue;
                }
                x[i] /= d[i];
                const double xi = x[i];
                for (int l = 0; l < i; ++l) x[l] -= A[static_cast<long>(l) * lda + i] * xi;
            }
        }
        if (fit)
            for (int j = k - 1; j >= 0; --j) reflect<W>(m, lda, A, j, fit);
        return skipped;
    case 4:
        for (int i = k; i < m; ++i) b[i] = 0.0;
        for (int j = k - 1; j >= 0; --j)
            if (!reflect<W>(m, lda, A, j, b)) ++skipped;
        return skipped;
    default:
        return 0;
    }
}

}  // namespace

NUM_DISPATCH(int, nlp_orth_decomp,
             (int job, int m, int n, int lda, double *A, double *b, double *x, double *fit, double *d),
             (job, m, n, lda, A, b, x, fit, d))
