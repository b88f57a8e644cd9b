// The symmetric sweep with per-pivot flags, the packed triangular inverse with a
// pivot test, and the Cholesky row. Inner loops run along stored rows.
#include "numeric/sweep.h"

#include <cmath>

#include "numeric/dispatch.h"
#include "numeric/packed.h"
#include "numeric/vector.h"

template <bool W>
NUM_BODY void num_sweep_body(double *A, int k, int n, char *flags, double *work, double tol) {
    VT_ASSERT(k >= 0 && k < n);
    double *rowk = A + num_packed_index(k, 0);
    double d = rowk[k];
    if (tol >= 0.0 ? d <= tol : std::fabs(d) <= -tol)
        return;
    double p = 1.0 / d;
    rowk[k] = p;
    bool fk = flags[k] == '1';
    flags[k] = fk ? '0' : '1';

    for (int i = 0; i < k; i++) {
        work[i] = rowk[i];
        rowk[i] = fk != (flags[i] == '1') ? -(rowk[i] * p) : rowk[i] * p;
    }
    work[k] = 0.0;
    long o = k + (k + 1);  // element (k+1, k), as an offset from row k
    for (int j = k + 1; j < n; j++) {
        work[j] = (flags[j] == '1') == fk ? rowk[o] : -rowk[o];
        rowk[o] = rowk[o] * p;
        o += j + 1;
    }
    // Leading block, then trailing rows: each stored row gets a multiple of work.
    double *row = A;
    for (int i = 0; i < k; i++) {
        double f = rowk[i];
        for (int j = 0; j <= i; j++)
            row[j] -= f * work[j];
        row += i + 1;
    }
    row = rowk + k + 1;  // row k+1
    for (int j = k + 1; j < n; j++) {
        double f = row[k];
        for (int t = 0; t <= j; t++)
            row[t] -= f * work[t];
        row += j + 1;
    }
    for (int i = 0; i < k; i++)
        if (fk == (flags[i] == '1'))
            rowk[i] = -rowk[i];
}
NUM_DISPATCH(void, num_sweep, (double *A, int k, int n, char *flags, double *work, double tol),
             (A, k, n, flags, work, tol))

int num_packed_pivot_test(double *L, int n, double *work, double tol) {
    for (int i = 0; i < n; i++) {
        double *rowi = L + num_packed_index(i, 0);
        for (int j = 0; j <= i; j++)
            work[j] = rowi[j];
        double d = work[i];
        if (std::fabs(d) <= tol)
            return 1;
        long o = i + (i + 1);  // element (i+1, i), as an offset from row i
        for (int t = i + 1; t < n; t++) {
            work[t] = rowi[o];
            o += t + 1;
        }
        for (int j = 0; j < i; j++) {
            double f = work[j] / d;
            for (int t = i + 1; t < n; t++)
                L[num_packed_index(t, j)] -= work[t] * f;
        }
        num_scale_to(rowi, rowi, i, -1.0 / d);
        rowi[i] = 1.0 / d;
        o = i + (i + 1);
        for (int t = i + 1; t < n; t++) {
            rowi[o] /= d;
            o += t + 1;
        }
    }
    return 0;
}

double num_chol_append_row(int k, double *L, double tol) {
    VT_ASSERT(k >= 0);
    double *rowk = L + num_packed_index(k, 0);
    double r = 0.0;
    const double *rowi = L;
    for (int i = 0; i <= k; i++) {
        r = rowk[i] - num_dot(rowi, rowk, i);
        if (i < k)
            rowk[i] = rowi[i] != 0.0 ? r / rowi[i] : 0.0;
        rowi += i + 1;
    }
    rowk[k] = r <= tol ? 0.0 : std::sqrt(r);
    return r;
}
