// Plane rotations for the optimizer's factor updates (working set, quasi-Newton
// factor, sparse row elimination).
#include "numeric/rotation.h"

#include <cmath>

#include "numeric/dispatch.h"

// With a = 3 and b = 4, r is 5, c = 0.6 and s = 0.8, and the result is 1/c, about 1.67; the pair
// (4, 3) has s = 0.6 and returns 0.6.
double num_givens_make(double *a, double *b, double *c, double *s) {
    double av = *a, bv = *b;
    if (bv == 0.0) {
        *c = 1.0;
        *s = 0.0;
        return 0.0;
    }
    if (av == 0.0) {
        *a = bv;
        *b = 0.0;
        *c = 0.0;
        *s = 1.0;
        return 1.0;
    }
    // The quotients by sigma are at most 1 in size, so their squares cannot overflow as a * a
    // would for a near 1e200.
    double sigma = std::fabs(av) + std::fabs(bv);
    double rho = std::fabs(av) > std::fabs(bv) ? av : bv;
    double qa = av / sigma, qb = bv / sigma;
    double r = sigma * std::sqrt(qa * qa + qb * qb);
    // r takes the sign of the larger element, which makes that element's own factor positive: (-4,
    // 3) gives r = -5, c = 0.8, s = -0.6.
    if (rho < 0.0)
        r = -r;
    double cv = av / r, sv = bv / r;
    *c = cv;
    *s = sv;
    *a = r;
    *b = 0.0;
    if (std::fabs(av) > std::fabs(bv))
        return sv;
    if (std::fabs(cv) > 2.225073858507202e-305)
        return 1.0 / cv;
    return 1.0;
}

template <bool W>
NUM_BODY void num_givens_apply_body(int n, int incx, int incy, double c, double s, double *x,
                                    double *y) {
    if (s == 0.0 || n <= 0)
        return;
    if (incx == 1 && incy == 1) {
        if (c == 0.0) {
            for (int i = 0; i < n; i++) {
                double t = x[i];
                x[i] = y[i];
                y[i] = -t;
            }
        } else {
            for (int i = 0; i < n; i++) {
                // Both old values are loaded before either store, because each new value needs
                // both.
                double xi = x[i], yi = y[i];
                x[i] = c * xi + s * yi;
                y[i] = c * yi - s * xi;
            }
        }
        return;
    }
    // A negative increment starts at the far end: n = 3 with incx = -2 visits x[4], x[2], x[0].
    long ix = incx < 0 ? static_cast<long>(1 - n) * incx : 0;
    long iy = incy < 0 ? static_cast<long>(1 - n) * incy : 0;
    for (int i = 0; i < n; i++, ix += incx, iy += incy) {
        double xi = x[ix], yi = y[iy];
        if (c == 0.0) {
            x[ix] = yi;
            y[iy] = -xi;
        } else {
            x[ix] = c * xi + s * yi;
            y[iy] = c * yi - s * xi;
        }
    }
}
NUM_DISPATCH(void, num_givens_apply,
             (int n, int incx, int incy, double c, double s, double *x, double *y),
             (n, incx, incy, c, s, x, y))
