// Naive dense references for the packed kernels: long double matrices, products,
// and a bound from the same computation on magnitudes (the sum of |terms|).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using Dense = std::vector<long double>;  // row-major

// Each draw advances the caller's generator, so a fixed seed gives fixed data only while the order
// and sizes of the calls stay the same.
inline std::vector<double> random_vec(std::mt19937_64 &rng, size_t count, double lo = -1.0,
                                      double hi = 1.0) {
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(count);
    for (double &x : v)
        x = u(rng);
    return v;
}

inline size_t packed_size(int n) { return static_cast<size_t>(n) * (n + 1) / 2; }

// Packed order is the lower triangle row by row, so k simply counts up: for n = 2, {1, 2, 3}
// becomes the rows (1, 2), (2, 3).
inline Dense unpack_sym(const double *p, int n) {
    Dense a(static_cast<size_t>(n) * n);
    for (int i = 0, k = 0; i < n; i++)
        for (int j = 0; j <= i; j++, k++)
            a[i * n + j] = a[j * n + i] = p[k];
    return a;
}

// The entries above the diagonal keep their initial zero, where unpack_sym mirrors them.
inline Dense unpack_tri(const double *p, int n) {
    Dense a(static_cast<size_t>(n) * n, 0.0L);
    for (int i = 0, k = 0; i < n; i++)
        for (int j = 0; j <= i; j++, k++)
            a[i * n + j] = p[k];
    return a;
}

inline Dense dense_of(const double *p, size_t count) { return Dense(p, p + count); }

// Lower triangle of a square dense matrix in packed order.
inline Dense pack_lower(const Dense &a, int n) {
    Dense p;
    for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
            p.push_back(a[i * n + j]);
    return p;
}

// a is m x k and b is k x n; the product is m x n.
inline Dense matmul(const Dense &a, const Dense &b, int m, int k, int n) {
    Dense c(static_cast<size_t>(m) * n, 0.0L);
    for (int i = 0; i < m; i++)
        for (int t = 0; t < k; t++)
            for (int j = 0; j < n; j++)
                c[i * n + j] += a[i * k + t] * b[t * n + j];
    return c;
}

// m and n are the shape of the input, so the result is n x m and its rows are m long.
inline Dense transpose(const Dense &a, int m, int n) {
    Dense t(a.size());
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            t[j * m + i] = a[i * n + j];
    return t;
}

inline Dense absd(Dense a) {
    for (long double &x : a)
        x = std::fabs(x);
    return a;
}

// |got - ref| <= units * 2^-52 * mag elementwise (mag: the computation on magnitudes).
inline void expect_near_dense(const double *got, const Dense &ref, const Dense &mag,
                              double units, const std::string &what) {
    // The length comes from ref, so got and mag must hold at least as many elements.
    for (size_t i = 0; i < ref.size(); i++) {
        // The 1e-300 is a floor for entries whose magnitude is zero: there the result has to be
        // zero to within that amount.
        long double tol = units * 2.220446049250313e-16L * mag[i] + 1e-300L;
        EXPECT_LE(std::fabs(got[i] - ref[i]), tol) << what << " element " << i;
    }
}
