// Moving one element of the ordering of a packed Cholesky factor: shift the rows,
// then restore the lower triangle with rotations of adjacent column pairs, applied
// also to the rows of an optional companion table.
#include "nlp/linalg/column_shift.h"

#include <cstring>

#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

namespace {

inline double *row(double *L, long i) { return L + num_packed_index(i, 0); }

// One rotation of the adjacent pair (x, y) of a factor row.
inline void rotate_pair(double c, double s, double *x, double *y) {
    num_givens_apply(1, 1, 1, c, s, x, y);
}

void rotate_companion(int count, int stride, double *C, int r0, int r1, double c, double s) {
    num_givens_apply(count, 1, 1, c, s, C + static_cast<long>(r0) * stride,
                     C + static_cast<long>(r1) * stride);
}

void move_last_to_first(int n, int count, int stride, int first, int last, double *L, double *C,
                        double *work) {
    const int m = last - first;
    double *v = work + n;   // v[t] = L(last, last - t)
    for (int t = 0; t <= last; ++t) v[t] = row(L, last)[last - t];
    for (int i = last; i > first; --i) {
        std::memcpy(row(L, i), row(L, i - 1), sizeof(double) * i);
        row(L, i)[i] = 0.0;
    }
    for (int j = 0; j < first; ++j) row(L, first)[j] = v[last - j];
    double rho = v[0];
    for (int t = 0; t < m; ++t) {
        double a = v[t + 1], b = rho, c, s;
        num_givens_make(&a, &b, &c, &s);
        work[t] = c;
        work[n + t] = s;   // v[t] is no longer needed
        rho = a;
    }
    row(L, first)[first] = rho;
    for (int i = first + 1; i < n; ++i) {
        double *li = row(L, i);
        for (int t = last - i > 0 ? last - i : 0; t < m; ++t)
            rotate_pair(work[t], work[n + t], li + last - 1 - t, li + last - t);
    }
    if (count > 0)
        for (int t = 0; t < m; ++t)
            rotate_companion(count, stride, C, last - 1 - t, last - t, work[t], work[n + t]);
}

void move_first_to_last(int n, int count, int stride, int first, int last, double *L, double *C,
                        double *work) {
    const int m = last - first;
    double *e = work + n;        // e[t]: the entry left above the diagonal of row first + t
    double *v = work + n + m;    // v[t] = L(first, t)
    for (int t = 0; t <= first; ++t) v[t] = row(L, first)[t];
    for (int i = first; i < last; ++i) {
        std::memcpy(row(L, i), row(L, i + 1), sizeof(double) * (i + 1));
        e[i - first] = row(L, i + 1)[i + 1];
    }
    double *ll = row(L, last);
    for (int t = 0; t <= first; ++t) ll[t] = v[t];
    for (int t = first + 1; t <= last; ++t) ll[t] = 0.0;
    for (int i = first; i < n; ++i) {
        double *li = row(L, i);
        if (i > first) {
            int upto = (i < last ? i : last) - first;
            for (int t = 0; t < upto; ++t)
                rotate_pair(work[t], work[n + t], li + first + t, li + first + t + 1);
        }
        if (i < last) {
            int t = i - first;
            double a = li[i], b = e[t], c, s;
            num_givens_make(&a, &b, &c, &s);
            li[i] = a;
            work[t] = c;
            work[n + t] = s;
        }
    }
    if (count > 0)
        for (int t = 0; t < m; ++t)
            rotate_companion(count, stride, C, first + t, first + t + 1, work[t], work[n + t]);
}

}  // namespace

void nlp_factor_column_shift(int mode, int n, int count, int stride, int first, int last,
                             double *L, double *C, double *work) {
    if (last <= first) {
        // An empty range means the caller's bookkeeping is broken.
        num_overflow_missing();
        return;
    }
    if (mode == 1)
        move_last_to_first(n, count, stride, first, last, L, C, work);
    else
        move_first_to_last(n, count, stride, first, last, L, C, work);
}
