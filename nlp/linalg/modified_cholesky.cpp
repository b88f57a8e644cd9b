// Modified Cholesky factorisation (Schnabel and Eskow, 1990): L L' = P A P' + E with a
// non-negative diagonal E that is zero for a safely positive definite A. Phase one is
// pivoted Cholesky; phase two shifts by Gershgorin bounds; the last 2 x 2 block is
// shifted through its eigenvalues.
#include <cmath>

#include "nlp/linalg/indefinite.h"
#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kDefaultTau = 4.806217383937356e-6;
constexpr double kZeroDiag = kNlpSqrtTiny;

inline double &E(double *a, long i, long j) { return a[num_packed_index(i, j)]; }

// Negated Gershgorin lower bounds of rows from..n-1 over the columns from..n-1.
void gershgorin(int n, int from, double *a, double *work) {
    // Sets only entries from..n-1 of work. The smallest entry marks the row with the largest lower
    // bound, which phase two takes as its next pivot.
    for (int i = from; i < n; ++i) {
        double s = 0.0;
        for (int l = from; l < n; ++l)
            if (l != i) s += std::fabs(a[num_packed_sym_index(i, l)]);
        work[i] = s - E(a, i, i);
    }
}

// Step j of the factorisation on the packed trailing matrix.
void factor_step(int n, int j, double *a) {
    // Needs a positive diagonal entry j, which phase one tests for and phase two produces by
    // shifting. Column j is scaled first because the trailing update subtracts products of the
    // scaled entries.
    double r = std::sqrt(E(a, j, j));
    E(a, j, j) = r;
    for (int i = j + 1; i < n; ++i) E(a, i, j) /= r;
    for (int i = j + 1; i < n; ++i) {
        double aij = E(a, i, j);
        double *rowi = a + num_packed_index(i, 0);
        for (int k = j + 1; k <= i; ++k) rowi[k] -= aij * E(a, k, j);
    }
}

}  // namespace

double nlp_modified_cholesky(int n, int *perm, double tau1, double tau2, double *a, double *shift,
                             double *work) {
    if (tau1 <= 0.0) tau1 = kDefaultTau;
    if (tau2 <= 0.0) tau2 = kDefaultTau;
    for (int i = 0; i < n; ++i) {
        perm[i] = i;
        work[i] = 0.0;
        if (shift) shift[i] = 0.0;
    }
    if (n <= 0) return 0.0;
    double gamma = 0.0;
    bool negative = false;
    for (int i = 0; i < n; ++i) {
        double d = E(a, i, i);
        if (std::fabs(d) > gamma) gamma = std::fabs(d);
        if (d < 0.0) negative = true;
    }
    double e = tau1 * gamma;
    if (!(e > kNumTiny)) e = kNumTiny;
    // A negligible diagonal does not make the matrix negligible, so the off-diagonal entries are
    // scanned too. With rows (0, 1) and (1, 0), gamma is 0 but big is 1: the matrix stays as it
    // is, the first pivot test fails, and the last-block code shifts both diagonal entries by just
    // over 1.
    if (gamma <= kNumTiny) {
        double big = 0.0;
        long len = num_packed_index(n, 0);
        for (long k = 0; k < len; ++k)
            if (std::fabs(a[k]) > big) big = std::fabs(a[k]);
        if (big <= kNumTiny) {
            for (long k = 0; k < len; ++k) a[k] = 0.0;
            for (int i = 0; i < n; ++i) {
                E(a, i, i) = kZeroDiag;
                if (shift) shift[i] = kNumTiny;
            }
        }
    }
    if (n == 1) {
        double v = a[0];
        // For v = -2 the shift is 2 + 2 tau2, leaving 2 tau2 under the root; for v = 3 it would be
        // negative and is clamped to 0.
        double s = tau2 * std::fabs(v) - v;
        if (!(s > 0.0)) s = 0.0;
        a[0] = std::sqrt(v + s);
        if (shift) shift[0] = s;
        return s;
    }

    int j = 0;
    if (negative) {
        gershgorin(n, 0, a, work);
    } else {
        for (j = 0; j <= n - 2; ++j) {
            int p = j;
            for (int i = j + 1; i < n; ++i)
                if (E(a, i, i) > E(a, p, p)) p = i;
            if (p != j) {
                nlp_packed_swap(a, n, j, p);
                std::swap(perm[j], perm[p]);
            }
            double ajj = E(a, j, j);
            if (!(ajj > 0.0)) break;
            // Looks ahead at the smallest diagonal entry this step would leave, before anything is
            // written, so that phase two can take over at row j with the trailing matrix intact.
            // With rows (1, 2) and (2, 1), v = 1 - 4 = -3 and the phase stops.
            double m = 0.0;
            bool first = true;
            for (int i = j + 1; i < n; ++i) {
                double aij = E(a, i, j);
                double v = E(a, i, i) - (aij * aij) / ajj;
                if (first || v < m) m = v;
                first = false;
            }
            if (m < e) break;
            factor_step(n, j, a);
            // The look-ahead has just shown the remaining diagonal entry to be at least e, so its
            // root is real.
            if (j == n - 2) {
                E(a, n - 1, n - 1) = std::sqrt(E(a, n - 1, n - 1));
                return 0.0;
            }
        }
        gershgorin(n, j, a, work);
    }

    double delta = 0.0;
    for (int k = j; k <= n - 3; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (work[i] < work[p]) p = i;
        if (p != k) {
            nlp_packed_swap(a, n, k, p);
            std::swap(perm[k], perm[p]);
            // The bounds must follow their rows, as they are updated from here on and not
            // recomputed.
            std::swap(work[k], work[p]);
        }
        double normk = 0.0;
        for (int i = k + 1; i < n; ++i) normk += std::fabs(E(a, i, k));
        double need = (normk > e ? normk : e) - E(a, k, k);
        if (need < 0.0) need = 0.0;
        // The shift never decreases from one pivot to the next, so the last delta is also the
        // largest and can be returned. If one pivot needs 2 and the next only 0.5, both get 2.
        if (need > delta) delta = need;
        if (shift) shift[k] = delta;
        E(a, k, k) += delta;
        double akk = E(a, k, k);
        // The shifted pivot is at least normk, so r is not positive and the negated bounds can
        // only fall: normk 3 and akk 4 lower the bound of a row with entry 2 by 0.5. This has to
        // precede factor_step, which rescales column k.
        if (akk != normk) {
            double r = normk / akk - 1.0;
            for (int i = k + 1; i < n; ++i) work[i] += std::fabs(E(a, i, k)) * r;
        }
        factor_step(n, k, a);
    }

    // The last 2 x 2 block through its eigenvalues.
    double aa = E(a, n - 2, n - 2), b = E(a, n - 1, n - 2), c = E(a, n - 1, n - 1);
    double s = std::sqrt((aa - c) * (aa - c) + 4.0 * b * b);
    double lo = (aa + c - s) * 0.5;
    double hi = 0.5 * (aa + c + s);
    if (hi < lo) std::swap(lo, hi);
    // If spread governs, the shifted eigenvalues become tau2 * spread and spread, which holds
    // their ratio at 1 / tau2. If gamma is larger, the smaller eigenvalue is raised to tau2 *
    // gamma instead. The division needs tau2 below 1.
    double spread = (hi - lo) / (1.0 - tau2);
    double want = tau2 * (gamma > spread ? gamma : spread) - lo;
    double floor = delta > 0.0 ? delta : 0.0;
    delta = want > floor ? want : floor;
    if (delta > 0.0) {
        E(a, n - 2, n - 2) += delta;
        E(a, n - 1, n - 1) += delta;
        if (shift) shift[n - 2] = shift[n - 1] = delta;
    }
    double r = std::sqrt(E(a, n - 2, n - 2));
    E(a, n - 2, n - 2) = r;
    E(a, n - 1, n - 2) = r <= kNumTiny ? 0.0 : b / r;
    double l = E(a, n - 1, n - 2);
    E(a, n - 1, n - 1) = std::sqrt(E(a, n - 1, n - 1) - l * l);
    return delta;
}
