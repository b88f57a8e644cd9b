// Gram-Schmidt orthogonalisation against columns in memory or in a utility stream,
// and the packed symmetric and Hessian products on an index subset.
#include <cmath>

#include "module/module.h"
#include "nlp/linalg/linalg_internal.h"
#include "nlp/linalg/reduced.h"
#include "nlp/linalg/sparse.h"
#include "numeric/numeric.h"

namespace {

// Columns one at a time, from memory or read in turn from the stream.
struct ColumnSource {
    bool stream;
    void *cols;
    int m;
    int col_stride;
    // Used only for a stream, and must hold the larger of m and col_stride doubles, because whole
    // records are read into it.
    double *buf;
    int next = 0;

    // Call before each sweep over the columns: stream records are read in sequence, with no seek
    // per column.
    void rewind() {
        next = 0;
        if (stream) check(host_util_seek(static_cast<HostUtilFile *>(cols), 0));
    }
    // In stream mode the returned pointer is good only until the next call, which overwrites buf.
    const double *column() {
        int j = next++;
        if (!stream) return static_cast<const double *>(cols) + static_cast<long>(j) * col_stride;
        // A record holds col_stride values (the first m are the column) when the caller
        // keeps longer records than the columns it orthogonalises against.
        const int64_t len = col_stride > m ? col_stride : m;
        check(host_util_read(static_cast<HostUtilFile *>(cols), buf, 8 * len));
        return buf;
    }
    // A failed seek or read ends the run, so callers get no status to test.
    static void check(int status) {
        if (status != 0) {
            host_report_status(nullptr, status);
            host_abort(1020, 0);
        }
    }
};

template <bool W>
NUM_BODY int nlp_orthogonalize_vector_body(int from_stream, int m, int k, int col_stride,
                                           int v_stride, int coef_stride, void *cols, double *v,
                                           double *coef, double *r, double *work, double *buf) {
    auto V = [&](long l) -> double & { return v[l * v_stride]; };
    auto scale_v = [&](double s) {
        for (int l = 0; l < m; ++l) V(l) *= s;
    };
    *r = 0.0;
    // This return and the next leave v and coef untouched; only r is set.
    if (m < k) return -1;
    double a0 = num_norm2(m, v_stride, v);
    if (a0 <= kNumMinNormal) {
        *r = a0;
        return -2;
    }
    if (k <= 0 || cols == nullptr) {
        scale_v(1.0 / a0);
        *r = a0;
        return 0;
    }
    *r = a0;
    // Cleared once, because each pass adds its own correction to the coefficients.
    for (int j = 0; j < k; ++j) coef[static_cast<long>(j) * coef_stride] = 0.0;
    ColumnSource src{from_stream != 0, cols, m, col_stride, buf};
    double a = a0;
    int passes = 0;
    bool replaced = false, unit = false;
    int result = 0;
    double f = 0.0;
    for (;;) {
        ++passes;
        // The projection is gathered in work and subtracted only after the sweep, so every
        // coefficient of a pass comes from the same v and the columns are read just once per pass.
        for (int l = 0; l < m; ++l) work[l] = 0.0;
        double s2 = 0.0;
        src.rewind();
        for (int j = 0; j < k; ++j) {
            const double *c = src.column();
            double s = 0.0;
            for (int l = 0; l < m; ++l) s += c[l] * V(l);
            if (!unit) coef[static_cast<long>(j) * coef_stride] += s;
            for (int l = 0; l < m; ++l) work[l] += s * c[l];
            s2 += s * s;
        }
        if (k == m) {
            // v lies in the span of the columns by dimension.
            for (int l = 0; l < m; ++l) V(l) = 0.0;
            f = 0.0;
            break;
        }
        for (int l = 0; l < m; ++l) V(l) -= work[l];
        f = num_norm2(m, v_stride, v);
        // Accepts the pass if v kept more than about 0.71 of its norm; a larger loss means
        // cancellation may have spoiled orthogonality. From a = 1, f = 0.8 is accepted (1.13 > 1),
        // while f = 0.6 gives 0.85 and forces another pass with a = 0.6, which then removes almost
        // nothing and is accepted.
        if (1.4142135623730951 * f > a + 1e-8 * std::sqrt(s2)) break;
        // Even with -3 the code below still scales v and sets r. The count restarts after a
        // replacement, which happens at most once, so the loop is bounded.
        if (passes >= 10) {
            result = -3;
            break;
        }
        if (replaced || f > 1.110223024625157e-17 * a0) {
            a = f;
            continue;
        }
        // v collapsed into the span: restart from the least-weighted coordinate.
        for (int l = 0; l < m; ++l) work[l] = 0.0;
        // For orthonormal columns, work[l] becomes the squared length of coordinate vector l's
        // projection onto their span, so the smallest entry marks the one lying furthest outside
        // it. Ties go to the last index: with m = 3 and the single column (1, 0, 0), the sums are
        // 1, 0, 0 and w is 2.
        src.rewind();
        for (int j = 0; j < k; ++j) {
            const double *c = src.column();
            for (int l = 0; l < m; ++l) work[l] += c[l] * c[l];
        }
        int w = 0;
        double least = kNumBig;
        for (int l = 0; l < m; ++l)
            if (work[l] <= least) {
                least = work[l];
                w = l;
            }
        for (int l = 0; l < m; ++l) V(l) = 0.0;
        // With nothing left of v, a unit entry takes its place; the flag then stops further
        // additions to coef and makes r 0, since the new direction is no part of the input.
        // Otherwise the entry keeps the size f, so r still reflects the remainder.
        if (f <= kNumMinNormal) {
            V(w) = 1.0;
            unit = true;
        } else {
            V(w) = f;
        }
        a = V(w);
        replaced = true;
        passes = 0;
    }
    if (f <= kNumMinNormal || unit) {
        *r = 0.0;
    } else {
        scale_v(1.0 / f);
        *r = f;
    }
    return result;
}

template <bool W>
NUM_BODY void nlp_packed_symv_body(int k, const int *idx, const double *A, const double *x,
                                   double *y) {
    // Each off-diagonal element is read from one triangle and used for both y[i] and y[j]. Since
    // y[i] is assigned before later rows add to it, y needs no clearing, but it must not overlap
    // x. For packed A = (2, 1, 3) and x = (1, 2), y goes from (2, -) to (4, 7).
    for (int i = 0; i < k; ++i) {
        double s = 0.0;
        if (idx) {
            // idx picks rows of the full matrix while x and y are compact; its order is free
            // because the symmetric index accepts either triangle.
            for (int j = 0; j < i; ++j) s += A[num_packed_sym_index(idx[i], idx[j])] * x[j];
            double d = A[num_packed_index(idx[i], idx[i])];
            y[i] = s + d * x[i];
            for (int j = 0; j < i; ++j) y[j] += A[num_packed_sym_index(idx[i], idx[j])] * x[i];
        } else {
            const double *row = A + num_packed_index(i, 0);
            for (int j = 0; j < i; ++j) s += row[j] * x[j];
            y[i] = s + row[i] * x[i];
            for (int j = 0; j < i; ++j) y[j] += row[j] * x[i];
        }
    }
}

}  // namespace

NUM_DISPATCH(int, nlp_orthogonalize_vector,
             (int from_stream, int m, int k, int col_stride, int v_stride, int coef_stride,
              void *cols, double *v, double *coef, double *r, double *work, double *buf),
             (from_stream, m, k, col_stride, v_stride, coef_stride, cols, v, coef, r, work, buf))
NUM_DISPATCH(void, nlp_packed_symv,
             (int k, const int *idx, const double *A, const double *x, double *y),
             (k, idx, A, x, y))

void nlp_hessian_symv(NlpProblem *p, int form, int k, const int *idx, const double *H,
                      const double *x, double *y) {
    VT_ASSERT(form >= kNlpHessPacked && form <= kNlpHessDiagonal);
    if (form == 1) {
        nlp_sparse_symv(idx, k, p->sparse_index, H, x, y);
    } else if (form == 2) {
        // H holds one value per variable here, and idx is required, unlike in the packed form.
        for (int i = 0; i < k; ++i) y[i] = H[idx[i]] * x[i];
    } else {
        nlp_packed_symv(k, idx, H, x, y);
    }
}
