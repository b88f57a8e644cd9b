// x to the y with a status instead of a raise: the power for sizes and counts
// that a caller must see fail (a grid of Q^n points) rather than stop the step. Whole
// exponents of moderate results multiply by squaring; the rest go to num_pow.
#include <cmath>

#include "numeric/numeric.h"

double mod_pow_status(double x, double y, int *status) {
    *status = kPowOk;
    if (y > 0) {
        if (x == 0) return 0;
        if (y == 1) return x;
    } else {
        if (x == 0) {
            *status = kPowPole;
            return num_missing;
        }
        if (y == 0) return 1;
    }
    double d = std::fabs(x), c = std::fabs(y);
    bool whole = c == std::floor(c) && c < 2147483647.0;
    bool odd = whole && std::fmod(c, 2.0) == 1.0;
    if (!whole) {
        if (x < 0) {
            *status = kPowDomain;
            return num_missing;
        }
        if (d == 1) return 1;
    } else {
        if (x < 0 && d == 1) return odd ? -1 : 1;
        if (d == 1) return 1;
    }
    if (c >= kNumSqrtBig) {
        if ((d > 1) == (y > 0)) {
            *status = kPowOverflow;
            return num_missing;
        }
        return 0;
    }
    // The log of the result, enlarged by three units so that the range tests below err
    // towards reporting overflow rather than missing it.
    double l = 1.0000000000000007 * y * std::log(d);
    if (l >= kNumLogBig) {
        *status = kPowOverflow;
        return num_missing;
    }
    if (l <= kNumExpUnderflow) return 0;
    double r;
    // Whole powers between 2^-104 and 2^104 (72.087... = 104 ln 2) multiply by squaring.
    if (whole && std::fabs(l) < 72.0873067782343) {
        r = 1;
        double base = d;
        for (unsigned long e = static_cast<unsigned long>(c); e; e >>= 1) {
            if (e & 1) r *= base;
            base *= base;
        }
        if (y < 0) r = 1 / r;
    } else {
        r = num_pow(d, y);
    }
    if (x < 0 && odd) r = -r;
    return r;
}
