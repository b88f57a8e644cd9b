// The ridge of the empirical Bayes Newton step: the smallest shift of the inner Hessian's
// diagonal, on a ladder of shifts, after which its tridiagonal form has positive pivots.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// A row whose off-diagonal sum reaches 2^512 (the square root of the largest double) would
// overflow the sum of squares of its scaled entries: the ridge fails instead.
constexpr double kRidgeScaleLimit = 1.3407807929942596e154;
// A pivot must exceed the square root of half the machine epsilon: a matrix that passes is
// positive definite by a margin that rounding in the step that follows cannot undo.
constexpr double kRidgePivotFloor = 1.053671212772351e-8;
// The shifts tried: 1e-8 (about the pivot floor) first, each four times the last, summed,
// until one passes or the next would pass half the largest double (2^1023).
constexpr double kRidgeFirstStep = 1e-8;
constexpr double kRidgeGrowth = 4.0;
constexpr double kRidgeStepLimit = 8.988465674311578e307;
// The ridge added is 5% above the shift that passed, so that the sweep that follows does not
// meet a pivot on the edge of the tolerance.
constexpr double kRidgeMargin = 1.05;

}  // namespace

// The reduction to tridiagonal form is Householder's, last row first, kept here rather than
// numeric's num_packed_tridiagonalize: that one groups its rank-two update and row products
// differently (and has two builds), so its pivots, and at a step's edge the ridge, could
// differ in the last bits.
double vt_eb_ridge(double *A, int n, int debug) {
    VT_ASSERT(n >= 1);
    int nn = n * (n + 1) / 2;
    double *blk = static_cast<double *>(mod_alloc(mod_root->memory, size_t(nn + 4 * n) * sizeof(double), kMemRecord));
    if (!blk) return num_missing;
    double *a = blk, *d = blk + nn, *e = d + n, *u = e + n, *pq = u + n;
    std::memcpy(a, A, size_t(nn) * sizeof(double));
    // Householder reduction to tridiagonal form, last row first.
    for (int i = n - 1; i >= 1; i--) {
        double scale = 0.0;
        for (int k = 0; k < i; k++) scale += std::fabs(a[num_packed_sym_index(i, k)]);
        if (scale <= kNumMinNormal) {
            e[i] = 0.0;
            continue;
        }
        if (scale > kRidgeScaleLimit) {
            mod_free_any(mod_root->memory, blk);
            return num_missing;
        }
        double sigma = 0.0;
        for (int k = 0; k < i; k++) {
            u[k] = a[num_packed_sym_index(i, k)] / scale;
            sigma += u[k] * u[k];
        }
        double f = u[i - 1];
        double g = f >= 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
        double h = sigma - f * g;
        e[i] = scale * g;
        u[i - 1] = f - g;
        double K = 0.0;
        for (int r = 0; r < i; r++) {
            double s = 0.0;
            for (int c = 0; c < i; c++) s += a[num_packed_sym_index(r, c)] * u[c];
            pq[r] = s / h;
            K += u[r] * pq[r];
        }
        K /= 2.0 * h;
        for (int r = 0; r < i; r++) pq[r] -= K * u[r];
        for (int r = 0; r < i; r++)
            for (int c = 0; c <= r; c++) a[num_packed_sym_index(r, c)] -= u[r] * pq[c] + pq[r] * u[c];
    }
    for (int i = 0; i < n; i++) d[i] = a[num_packed_sym_index(i, i)];
    e[0] = 0.0;
    auto positive = [&](const double *dd) {
        double piv = dd[0];
        if (!(piv > kRidgePivotFloor)) return false;
        for (int i = 1; i < n; i++) {
            double s = e[i] / std::sqrt(piv);
            piv = dd[i] - s * s;
            if (!(piv > kRidgePivotFloor)) return false;
        }
        return true;
    };
    if (positive(d)) {
        mod_free_any(mod_root->memory, blk);
        return 0.0;
    }
    double step = kRidgeFirstStep / kRidgeGrowth, total = 0.0;
    bool passed = false;
    while (step < kRidgeStepLimit && !passed) {
        step *= kRidgeGrowth;
        for (int i = 0; i < n; i++) d[i] += step;
        total += step;
        passed = positive(d);
    }
    mod_free_any(mod_root->memory, blk);
    // No shift made the matrix positive definite (a NaN entry, say): a ridge that does not
    // work is a failure, not a step.
    if (!passed) return num_missing;
    double r = kRidgeMargin * total;
    if (debug) host_log_printf("Ridge value is %12.85f", r);
    for (int i = 0; i < n; i++) A[num_packed_sym_index(i, i)] += r;
    return r;
}
