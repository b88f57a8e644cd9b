// Eigenvalues of packed symmetric matrices for the G-matrix check (the smallest
// eigenvalue) and the tridiagonal form that NRRIDG and LEVMAR apply to their vectors;
// the QL iteration with the eigenvectors' first row that gives the Gauss-Hermite rule.
// No allocation: the caller's 6n work array carries all intermediate data.
#include "numeric/eigen.h"

#include <cmath>

#include "numeric/dispatch.h"
#include "numeric/fp.h"
#include "numeric/packed.h"
#include "numeric/vector.h"

// Magnitudes at or below this count as zero before they serve as a scale or as the divisor of a
// rotation ratio.
static constexpr double kEigTiny = kNumTiny;
// An absolute limit: num_tridiag_ql treats a coupling this small as zero even when the
// neighbouring diagonal entries are smaller still.
static constexpr double kQlNegligible = kNumSqrtTiny;
static constexpr double kQlStagnation = kNumSqrtEpsHalf;
// Bisection of a finite interval of doubles ends long before this many halvings.
static constexpr int kBisectLimit = 4200;

// Works from the last row up. Row l gives the reflection vector u, and the leading l x l block
// then gets the two-sided update A - u q' - q u'. Because rows are finished from the bottom, the
// low ends of d and e stay free to hold u and q.
template <bool W>
NUM_BODY void num_packed_tridiagonalize_body(int n, double *A, double *dee) {
    double *d = dee, *e = dee + n, *e2 = dee + 2 * n;
    for (int l = n - 1; l >= 0; l--) {
        double *rowl = A + num_packed_index(l, 0);
        double h = 0.0, scale = 0.0;
        if (l == 0) {
            e[0] = 0.0;
            e2[0] = 0.0;
        } else {
            double *u = d;  // d[0 .. l-1] is free until those rows are reached
            for (int j = 0; j < l; j++) {
                u[j] = rowl[j];
                scale += std::fabs(u[j]);
            }
            // A row with nothing left of the diagonal needs no reflection. Setting scale to 0
            // makes the closing line store A(l, l) = 0, the mark for P_l = I.
            if (scale <= kEigTiny) {
                e[l] = 0.0;
                e2[l] = 0.0;
                scale = 0.0;
            } else {
                for (int j = 0; j < l; j++) {
                    u[j] /= scale;
                    h += u[j] * u[j];
                }
                double f = u[l - 1];
                e2[l] = scale * scale * h;
                // g takes the sign opposite to f, so f - g adds magnitudes and cannot cancel. For
                // the row (3, 4), scale is 7, f = 4/7, g = -5/7, e[l] = -5 and e2[l] = 25.
                double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
                e[l] = scale * g;
                u[l - 1] = f - g;
                rowl[l - 1] = (f - g) * scale;
                // h becomes half the squared length of the changed u, which makes I - u u'/h a
                // reflection. In the (3, 4) example u = (3/7, 9/7) and h = 45/49.
                h = h - f * g;
                // With l == 1 the reflection is only a sign change on a 1 x 1 block, which leaves
                // that block as it was.
                if (l >= 2) {
                    double *q = e;  // e[0 .. l-1] is free likewise
                    double uq = 0.0;
                    for (int j = 0; j < l; j++) {
                        q[j] = num_packed_row_dot(A + num_packed_index(j, 0), j, u, l) / h;
                        uq += u[j] * q[j];
                    }
                    // Taking kk * u out of A u / h folds both sides of the reflection into one
                    // symmetric rank-two update.
                    double kk = uq / (2.0 * h);
                    for (int j = 0; j < l; j++)
                        q[j] = q[j] - kk * u[j];
                    for (int r = 0; r < l; r++) {
                        double *rowr = A + num_packed_index(r, 0);
                        num_axpy(rowr, q, r + 1, -u[r]);
                        num_axpy(rowr, u, r + 1, -q[r]);
                    }
                }
            }
        }
        // d[l] can be written only now: until here it had to take the updates from all rows below,
        // and its slot was part of their u.
        d[l] = rowl[l];
        // The row keeps the unscaled vector v = scale * u, so the divisor v v' needs is scale^2 *
        // h, the square of this entry.
        rowl[l] = scale * std::sqrt(h);
    }
}
NUM_DISPATCH(void, num_packed_tridiagonalize, (int n, double *A, double *dee), (n, A, dee))

// Sturm count over rows p..q (1-based): the number of eigenvalues of the block below x.
static int num_sturm(const double *d, const double *e, const double *e2, int p, int q, double x) {
    // Counts the negative pivots u of the block minus x times the identity; by Sylvester's law of
    // inertia that is the number of eigenvalues below x. A pivot of exactly zero is not counted,
    // but the next row then divides as if it were tiny and positive. With d = (2, 2), e = 1 and x
    // = 2 the pivots are 0 and a huge negative number, so the count is 1.
    int s = 0;
    double u = 0.0;
    for (int i = p; i <= q; i++) {
        double v;
        if (i == p)
            v = 0.0;
        else if (u != 0.0)
            v = e2[i - 1] / u;
        else
            v = std::fabs(e[i - 1]) / kNumEpsHalf;
        u = d[i - 1] - x - v;
        if (u < 0.0)
            s++;
    }
    return s;
}

// Bisects [lo, hi] for a point with `target` eigenvalues below it. When the count
// jumps past the target (a cluster), the interval collapses onto the cluster: the
// point is moved by `shift` and *target becomes its count plus `adjust`.
static double num_bisect_bound(const double *d, const double *e, const double *e2, int n,
                               double lo, double hi, int *target, int adjust, double shift) {
    double x = (lo + hi) * 0.5;
    for (int it = 0; it < kBisectLimit; it++) {
        int s = num_sturm(d, e, e2, 1, n, x);
        // The midpoint has met an end of the interval, so no double lies strictly between them and
        // the count jumps at this point.
        if (x <= lo || x >= hi)
            break;
        // The wanted count is reached, and *target stays as the caller set it.
        if (s == *target - adjust)
            return x;
        if (s < *target - adjust) {
            lo = x;
            x = (x + hi) * 0.5;
        } else {
            hi = x;
            x = (x + lo) * 0.5;
        }
    }
    // For eigenvalues 1, 5, 5, 9 and k = 2 the lower search wants two values below the point, but
    // the count goes from 1 to 3 at 5. The point ends just under 5 with count 1, the target
    // changes from 3 to 2, and three values are delivered.
    double t = x + shift;
    *target = num_sturm(d, e, e2, 1, n, t) + adjust;
    return t;
}

// Inserts value v with tag among the first r entries of w (ascending), after equals.
static void num_merge_value(double *w, int *tags, int r, double v, int tag) {
    int l = r;
    // The strict comparison stops behind equal values, so those of an earlier block stay in front.
    // The caller must have room for entry r in both arrays.
    while (l > 0 && w[l - 1] > v) {
        w[l] = w[l - 1];
        tags[l] = tags[l - 1];
        l--;
    }
    w[l] = v;
    tags[l] = tag;
}

// Narrows the spectrum to an interval [t1, t2] that holds the wanted indices, then bisects each
// unreduced block on its own inside it and merges the results in ascending order. d and e are only
// read; e2 alone is changed, by the split marks.
int num_tridiag_bisect(int n, int k, double tol, double *dee, double *w, int *tags,
                       double *bounds) {
    double *d = dee, *e = dee + n, *e2 = dee + 2 * n;
    double *lower = bounds - 1, *upper = bounds + n - 1;  // 1-based by eigenvalue index
    VT_ASSERT(k != 0 && k >= -n && k <= n);
    int ak = k < 0 ? -k : k;
    // Indices count eigenvalues in ascending order from 1. With n = 5, k = 2 gives the range 4..5
    // and k = -2 gives 1..2.
    int m11 = k < 1 ? 1 : n - k + 1;
    int m22 = m11 + ak - 1;

    e2[0] = 0.0;
    // The split is stored as an exact zero because the block search below and num_tridiag_ql both
    // test e2 against 0.
    for (int i = 1; i < n; i++)
        if ((std::fabs(d[i]) + std::fabs(d[i - 1])) * kNumEpsHalf >= std::fabs(e[i]))
            e2[i] = 0.0;

    double xu = d[0], x0 = d[0];
    for (int i = 0; i < n; i++) {
        double r = (i > 0 ? std::fabs(e[i]) : 0.0) + (i + 1 < n ? std::fabs(e[i + 1]) : 0.0);
        xu = std::fmin(xu, d[i] - r);
        x0 = std::fmax(x0, d[i] + r);
    }
    // The Gerschgorin interval is widened by a rounding allowance so that eigenvalues at its very
    // ends still fall inside.
    double wid = n * kNumEpsHalf * std::fmax(std::fabs(xu), std::fabs(x0));
    xu -= wid;
    x0 += wid;

    // At most one of the two searches runs: k > 0 leaves m22 == n and k < 0 leaves m11 == 1. With
    // |k| == n the whole interval is kept.
    double t1 = xu, t2 = x0;
    if (m11 > 1)
        t1 = num_bisect_bound(d, e, e2, n, xu, x0, &m11, 1, -wid);
    if (m22 < n)
        t2 = num_bisect_bound(d, e, e2, n, t1, x0, &m22, 0, wid);
    int m = m22 - m11 + 1;
    if (m <= 0)
        return 0;

    int r = 0, tag = 0;
    for (int p = 1; p <= n && r < m;) {
        int q = p;
        while (q < n && e2[q] != 0.0)  // e2[q] couples rows q and q+1 (1-based)
            q++;
        tag++;
        // A block of one row is its own eigenvalue and needs no bisection, only the test against
        // the closed interval.
        if (p == q) {
            if (t1 <= d[p - 1] && d[p - 1] <= t2 && r < n)
                num_merge_value(w, tags, r++, d[p - 1], tag);
            p = q + 1;
            continue;
        }
        double bxu = d[p - 1], bx0 = d[p - 1];
        for (int i = p; i <= q; i++) {
            double rad = (i > p ? std::fabs(e[i - 1]) : 0.0) + (i < n ? std::fabs(e[i]) : 0.0);
            bxu = std::fmin(bxu, d[i - 1] - rad);
            bx0 = std::fmax(bx0, d[i - 1] + rad);
        }
        double h = kNumEpsHalf * std::fmax(std::fabs(bxu), std::fabs(bx0));
        double eps1 = tol > 0.0 ? tol : h;
        double lb = std::fmax(t1, bxu - h * (q - p + 1));
        double ub = std::fmin(t2, bx0 + h * (q - p + 1));
        // Adding p - 1 numbers a block's eigenvalues from its first row, so blocks use separate
        // parts of lower and upper. For rows 3..5 with none below lb and two below ub, m1 = 3 and
        // m2 = 4.
        int m1 = num_sturm(d, e, e2, p, q, lb) + p;
        int m2 = num_sturm(d, e, e2, p, q, ub) + p - 1;
        if (m1 <= m2) {
            for (int i = m1; i <= m2; i++) {
                lower[i] = lb;
                upper[i] = ub;
            }
            // bx is carried from one eigenvalue to the next: an upper bound for number kk also
            // bounds number kk - 1, which is why the loop runs downwards.
            double bx = ub;
            for (int kk = m2; kk >= m1; kk--) {
                double lo = lb;
                // A lower bound found for a smaller index also holds for kk, so the nearest index
                // with an improved bound gives the starting point.
                for (int i = kk; i >= m1; i--)
                    if (lower[i] > lb) {
                        lo = lower[i];
                        break;
                    }
                if (upper[kk] < bx)
                    bx = upper[kk];
                for (int it = 0; it < kBisectLimit &&
                                 bx - lo > (std::fabs(lo) + std::fabs(bx)) * kNumEps + std::fabs(eps1);
                     it++) {
                    double x1 = (lo + bx) * 0.5;
                    int s = num_sturm(d, e, e2, p, q, x1) + p - 1;
                    if (s < kk) {
                        lo = x1;
                        // Each count also serves the eigenvalues not yet reached. With kk = 5, m1
                        // = 3 and s = 3, x1 becomes a lower bound for number 4 and an upper bound
                        // for number 3.
                        if (s < m1) {
                            lower[m1] = x1;
                        } else {
                            lower[s + 1] = x1;
                            if (upper[s] > x1)
                                upper[s] = x1;
                        }
                    } else {
                        bx = x1;
                    }
                }
                double x1 = (lo + bx) * 0.5;
                // A final interval that straddles zero yields exactly 0 instead of a midpoint
                // whose sign would be accidental.
                if (lo < 0.0 && 0.0 < bx)
                    x1 = 0.0;
                upper[kk] = x1;
            }
            for (int i = m1; i <= m2 && r < n; i++)
                num_merge_value(w, tags, r++, upper[i], tag);
        }
        p = q + 1;
    }
    // At an exact tie with a diagonal value the Sturm counts that fixed the range and
    // the blocks' own counts can disagree; report what was delivered, so that a caller
    // never reads an entry that was not set (the driver then falls back to QL).
    m = r;
    if (k > 0) {
        for (int i = 0, j = m - 1; i < j; i++, j--) {
            double tv = w[i];
            w[i] = w[j];
            w[j] = tv;
            int tt = tags[i];
            tags[i] = tags[j];
            tags[j] = tt;
        }
    }
    return m;
}

// Works on copies in ev and f, so d and e stay intact. f is e moved down by one: f[i] couples i
// and i + 1, while the matching split mark is e2[i + 1].
int num_tridiag_ql(int n, double *dee, double *ev, int *tags, double *scratch) {
    double *d = dee, *e = dee + n, *e2 = dee + 2 * n;
    double *f = scratch;
    for (int i = 0; i < n; i++) {
        ev[i] = d[i];
        f[i] = i + 1 < n ? e[i + 1] : 0.0;
    }
    int block = 0, last_end = -1;
    for (int j = 0; j < n; j++) {
        int iter = 0;
        for (;;) {
            int m = j;
            for (; m < n - 1; m++) {
                double af = std::fabs(f[m]);
                if (af <= kNumEpsHalf * (std::fabs(ev[m]) + std::fabs(ev[m + 1])))
                    break;
                if (af <= kQlNegligible) {
                    e2[m + 1] = 0.0;
                    break;
                }
                if (e2[m + 1] == 0.0)
                    break;
            }
            // Deflation inside a block only gives smaller m, so a block number is used up only
            // when the end moves past the furthest one seen.
            if (m > last_end) {
                last_end = m;
                block++;
            }
            if (m == j)
                break;
            if (iter == 50)
                return -(j + 1);
            // The shift is the eigenvalue of the leading 2 x 2 block nearer to ev[j]; giving r the
            // sign of g avoids cancellation. For |g| > 1 the other form of the root still gives
            // |g| when g * g overflows.
            double g = (ev[j + 1] - ev[j]) / (2.0 * f[j]);
            double r = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0)
                                          : std::sqrt(g * g + 1.0);
            g = ev[m] - ev[j] + f[j] / (g < 0.0 ? g - r : g + r);
            double s = 1.0, c = 1.0, p = 0.0;
            for (int i = m - 1; i >= j; i--) {
                double a = s * f[i], b = c * f[i];
                // Dividing by the larger of a and g keeps the ratio within 1, and the tiny test
                // prevents 0 / 0 when both vanish.
                if (std::fabs(a) >= std::fabs(g)) {
                    double t = std::fabs(a) <= kEigTiny ? 0.0 : g / a;
                    double w = std::sqrt(t * t + 1.0);
                    f[i + 1] = a * w;
                    s = 1.0 / w;
                    c = t * s;
                } else {
                    double t = std::fabs(g) <= kEigTiny ? 0.0 : a / g;
                    double w = std::sqrt(t * t + 1.0);
                    f[i + 1] = g * w;
                    c = 1.0 / w;
                    s = t * c;
                }
                g = ev[i + 1] - p;
                r = (ev[i] - g) * s + 2.0 * c * b;
                p = s * r;
                ev[i + 1] = g + p;
                g = c * r - b;
            }
            double old_f = f[j];
            ev[j] = ev[j] - p;
            f[j] = g;
            // The first rotation wrote into f[m], which lies beyond the swept rows; clearing it
            // keeps the split.
            f[m] = 0.0;
            iter++;
            // The sweep changed nothing, so further sweeps cannot help. The coupling is accepted
            // if it is negligible, also relative to a tiny ev[j]; otherwise this is a failure.
            if (std::fabs(p) <= kEigTiny && std::fabs(f[j] - old_f) <= kEigTiny) {
                double af = std::fabs(f[j]), ae = std::fabs(ev[j]);
                if (af <= kQlNegligible || (ae <= kNumEpsHalf && af <= kQlStagnation * ae))
                    break;
                return -(j + 1);
            }
        }
        // Entries before j are already sorted, and shifting them never touches ev[j + 1] onwards,
        // which later steps still need in matrix order.
        double v = ev[j];
        int i = j;
        while (i > 0 && ev[i - 1] < v) {
            ev[i] = ev[i - 1];
            tags[i] = tags[i - 1];
            i--;
        }
        ev[i] = v;
        tags[i] = block;
    }
    return 0;
}

template <bool W>
NUM_BODY int num_packed_eigenvalues_body(int n, double *A, double *ev, int k, double *work) {
    if (k == 0)
        return 0;
    if (n < 1 || k < -n || k > n || !A || !ev || !work)
        return kNumEigenBadRequest;
    num_packed_tridiagonalize(n, A, work);
    for (int i = 0; i < 2 * n; i++) {
        // Bisection assumes finite bounds; a non-finite T has no usable eigenvalues.
        if (!std::isfinite(work[i])) {
            for (int j = 0; j < n; j++)
                ev[j] = num_missing;
            return kNumEigenFailed;
        }
    }
    // The n ints fit in the n doubles before work + 4n, where the bounds start.
    int *tags = reinterpret_cast<int *>(work + 3 * n);
    int m = num_tridiag_bisect(n, k, 0.0, work, ev, tags, work + 4 * n);
    if (m < 0)
        m = 0;
    for (int i = m; i < n; i++)
        ev[i] = num_missing;
    int ak = k < 0 ? -k : k;
    if (m >= ak)
        return 0;
    // Bisection came up short. It left d and e unchanged and its bounds are no longer needed, so
    // QL can start from the same T and reuse that space; it fills all n entries of ev.
    if (num_tridiag_ql(n, work, ev, tags, work + 4 * n) != 0)
        return kNumEigenFailed;
    if (k < 0)
        for (int i = 0, j = n - 1; i < j; i++, j--) {
            double t = ev[i];
            ev[i] = ev[j];
            ev[j] = t;
        }
    return 0;
}
NUM_DISPATCH(int, num_packed_eigenvalues, (int n, double *A, double *ev, int k, double *work),
             (n, A, ev, k, work))

int num_tridiag_ql_first_row(int n, double *d, double *e, double *z) {
    if (n < 1) return 0;
    e[n - 1] = 0.0;
    int failed = 0;
    for (int l = 0; l < n && !failed; l++) {
        int sweeps = 0;
        for (;;) {
            int m = l;
            // The negated >= makes a NaN coupling count as not negligible, so such a matrix runs
            // into the sweep limit instead of passing as converged.
            while (m < n - 1 && !(kNumEpsHalf * (std::fabs(d[m]) + std::fabs(d[m + 1])) >= std::fabs(e[m])))
                m++;
            if (m == l) break;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::sqrt(g * g + 1.0);
            g = d[m] - d[l] + e[l] / (g < 0.0 ? g - r : g + r);
            double s = 1.0, c = 1.0, p = 0.0;
            for (int i = m - 1; i >= l; i--) {
                double f = s * e[i], b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::sqrt(c * c + 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c = c * s;
                } else {
                    s = f / g;
                    r = std::sqrt(s * s + 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s = s * c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                // The same rotation acts on columns i and i + 1 of the row z. For d = (0, 0), e =
                // 1 and z = (1, 0), one sweep gives d = (-1, 1) and both entries of z about 0.707.
                double t = z[i + 1];
                z[i + 1] = s * z[i] + c * t;
                z[i] = c * z[i] - s * t;
            }
            d[l] = d[l] - p;
            e[l] = g;
            e[m] = 0.0;
            if (++sweeps == 30) {
                failed = l + 1;
                break;
            }
        }
    }
    // Sorting has to wait until all sweeps are done, since they rely on matrix order; z moves with
    // d to keep the pairs together.
    for (int i = 0; i < n - 1; i++) {
        int k = i;
        for (int j = i + 1; j < n; j++)
            if (d[j] < d[k]) k = j;
        if (k != i) {
            double t = d[i];
            d[i] = d[k];
            d[k] = t;
            t = z[i];
            z[i] = z[k];
            z[k] = t;
        }
    }
    return failed;
}
