// The triangular kernel (sixteen solve and product modes over full upper or packed
// lower storage) and the solve with the working-set factor, whose rows are stored
// diagonal first in descending column order.
#include "nlp/linalg/triangular.h"

#include <cmath>

#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

namespace {

// Each right-hand side is handled on its own: the mode is decoded into shape, storage and layout
// flags, the accessors M, D and c hide those choices, and one solve or product loop runs over
// them. Results build up in factor order, directly in x or, for a scattering mode with perm, in
// work until the vector is complete.
template <bool W>
NUM_BODY int nlp_triangular_kernel_body(int mode, int n, int nrhs, int ld, int bstride,
                                        int xstride, const int *perm, const double *T,
                                        const double *b, double *x, const double *diag,
                                        double *work) {
    const bool solve = mode >= 1 && mode <= 8;
    const bool product = mode >= 11 && mode <= 18;
    if (!solve && !product) return -1;
    if (n < 1 || nrhs < 1) return 0;
    const int base = solve ? mode : mode - 10;
    const bool packed = base >= 5;
    // Layout alternates in pairs of modes: base 3 gives (3-1)/2 = 1, contiguous, while base 5
    // gives 2, interleaved.
    const bool contiguous = ((base - 1) / 2) % 2 == 1;
    const bool upper = (base % 2) == 1;   // odd modes apply R or L'; they also scatter
    const bool scatter = upper && perm != nullptr;
    const bool gather = !upper && perm != nullptr;

    // Element (i, j) of the applied matrix M, off the diagonal of its shape.
    auto M = [&](long i, long j) -> double {
        if (packed) return upper ? T[num_packed_index(j, i)] : T[num_packed_index(i, j)];
        // The lower shape over full storage is R', so the indices swap and only the upper triangle
        // of T is read.
        return upper ? T[i * ld + j] : T[j * ld + i];
    };
    auto D = [&](long i) -> double {
        if (diag) return diag[i];
        return packed ? T[num_packed_index(i, i)] : T[i * ld + i];
    };

    int zeros = 0;
    for (int k = 0; k < nrhs; ++k) {
        auto c = [&](int i) -> double {
            int pos = gather ? perm[i] : i;
            return contiguous ? b[static_cast<long>(k) * bstride + pos]
                              : b[k + static_cast<long>(pos) * bstride];
        };
        double *xk = x + static_cast<long>(k) * (nrhs > 1 ? xstride : 0);
        double *y = scatter ? work : xk;
        if (solve) {
            for (int step = 0; step < n; ++step) {
                // Substitution starts at the row with no off-diagonal terms, the last for upper
                // and the first for lower, so each y[j] used below is already final.
                int i = upper ? n - 1 - step : step;
                double s = c(i);
                if (upper) {
                    for (int j = i + 1; j < n; ++j) s -= M(i, j) * y[j];
                } else {
                    for (int j = 0; j < i; ++j) s -= M(i, j) * y[j];
                }
                double d = D(i);
                if (d == 0.0) {
                    y[i] = 0.0;
                    ++zeros;
                } else {
                    y[i] = s / d;
                }
            }
        } else {
            for (int step = 0; step < n; ++step) {
                // Opposite order to the solve: row i needs only components not yet overwritten, so
                // an unpermuted contiguous product also works with x equal to b.
                int i = upper ? step : n - 1 - step;
                double s = D(i) * c(i);
                if (upper) {
                    for (int j = i + 1; j < n; ++j) s += M(i, j) * c(j);
                } else {
                    for (int j = 0; j < i; ++j) s += M(i, j) * c(j);
                }
                y[i] = s;
            }
        }
        // Scattering waits until here because the recurrence reads y by factor position, which
        // perm would have displaced.
        if (scatter)
            for (int i = 0; i < n; ++i) xk[perm[i]] = work[i];
    }
    // Every right-hand side meets the same zero divisors, so the division is exact: two zeros with
    // nrhs 3 count 6 and return 2.
    return solve ? zeros / nrhs : 0;
}

template <bool W>
NUM_BODY int nlp_active_factor_solve_body(int mode, int n, double tol, const double *T,
                                          const double *b, double *x) {
    // L(i, j), j <= i, at i(i+1)/2 + (i - j).
    auto L = [&](long i, long j) { return T[num_packed_index(i, 0) + (i - j)]; };
    if (mode == 1) {
        for (int i = 0; i < n; ++i) {
            double d = L(i, i);
            if (std::fabs(d) <= tol) return i + 1;
            double s = b[i];
            // y_j is read back from its reversed slot; with n = 3, row 1 subtracts L(1,0) * x[2].
            for (int j = 0; j < i; ++j) s -= L(i, j) * x[n - 1 - j];
            x[n - 1 - i] = s / d;
        }
        return 0;
    }
    for (int i = n - 1; i >= 0; --i) {
        double d = L(i, i);
        // On this early return x[i+1..n-1] are already written and the rest of x is untouched.
        if (std::fabs(d) <= tol) return i + 1;
        // The reversed read matches the order mode 1 stores, so its output can be passed as b
        // unchanged.
        double s = b[n - 1 - i];
        for (int j = i + 1; j < n; ++j) s -= L(j, i) * x[j];
        x[i] = s / d;
    }
    return 0;
}

}  // namespace

NUM_DISPATCH(int, nlp_triangular_kernel,
             (int mode, int n, int nrhs, int ld, int bstride, int xstride, const int *perm,
              const double *T, const double *b, double *x, const double *diag, double *work),
             (mode, n, nrhs, ld, bstride, xstride, perm, T, b, x, diag, work))
NUM_DISPATCH(int, nlp_active_factor_solve,
             (int mode, int n, double tol, const double *T, const double *b, double *x),
             (mode, n, tol, T, b, x))
