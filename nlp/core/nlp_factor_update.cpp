// Rank-one modifications of factors in place: the L D L' update and downdate with an
// announced loss or regain of one rank, and the Cholesky correction
// (L + v u')(L + v u')' re-triangularised by plane rotations.
#include <cmath>

#include "nlp/core/nlp_qn_update.h"
#include "numeric/numeric.h"

namespace {
}  // namespace

// F packs D on its diagonal and the unit lower triangle L below it, and becomes the factors of L D
// L' + sigma z z'. A column with D <= 0 counts as absent. b carries the rank, and b <= 0 announces
// a change of one: -3 with sigma < 0 returns 2, -2 with sigma > 0 can return 3. Beyond order 1, z
// is overwritten.
int nlp_chol_rank1_update(int n, int b, double target, double sigma, double *F, double *z, double *work) {
    if (sigma == 0.0) return b < 0 ? -b : b;
    if (n == 1) {
        F[0] += sigma * z[0] * z[0];
        return b < 0 ? -b : b;
    }
    double t = 1.0 / sigma;
    bool backward = false;
    if (sigma < 0.0) {
        // p = L^-1 z, skipping absent columns.
        double acc = 1.0 / sigma;
        for (int i = 0; i < n; ++i) {
            double d = F[num_packed_index(i, i)];
            if (d <= 0.0) {
                work[i] = 0.0;
                continue;
            }
            double s = z[i];
            for (int j = 0; j < i; ++j)
                if (F[num_packed_index(j, j)] > 0.0) s -= F[num_packed_index(i, j)] * work[j];
            work[i] = s;
            // acc ends as 1/sigma + sum of p_i^2/d_i; for sigma < 0 it stays negative while the
            // result is positive definite.
            acc += s * s / d;
        }
        double t_end = 0.0;
        if (b <= 0) {
            b = -b - 1;
            backward = true;
        } else if (acc > 0.0) {
            // The downdated matrix would be indefinite.
            t_end = target / sigma;
            if (target == 0.0) b -= 1;
            backward = true;
        }
        if (backward) {
            // Here work[i] changes from p_i to the t that holds after column i, found from the
            // fixed end value so that rounding cannot move it. With p = (1, 2), D = (1, 4) and
            // t_end = 0, work becomes (-1, 0) and t starts at -2, so the last pivot becomes
            // exactly 0.
            double tt = t_end;
            for (int i = n - 1; i >= 0; --i) {
                double pi = work[i], d = F[num_packed_index(i, i)];
                work[i] = tt;
                if (d != 0.0) tt -= pi * pi / d;
            }
            t = tt;
        }
    }
    for (int i = 0; i < n; ++i) {
        const double f = z[i];
        const double d = F[num_packed_index(i, i)];
        if (d <= 0.0) {
            if (sigma > 0.0 && b <= 0 && f != 0.0) {
                // The absent column takes up all that is left of the update, (1/t) z z', so later
                // columns stay as they are.
                F[num_packed_index(i, i)] = f * f / t;
                for (int r = i + 1; r < n; ++r) F[num_packed_index(r, i)] = z[r] / f;
                return 1 - b;
            }
            continue;
        }
        // With d = 4, f = 2, t = 1: g = 2, h = 2, and the pivot becomes 8 = d + f^2/t.
        const double g = backward ? work[i] : t + f * f / d;
        const double h = g / t;
        F[num_packed_index(i, i)] = d * h;
        // A vanished pivot means g = 0, which beta would divide by.
        if (h == 0.0 || i == n - 1) break;
        const double beta = (f / d) / g;
        if (h <= 4.0) {
            for (int r = i + 1; r < n; ++r) {
                double &L = F[num_packed_index(r, i)];
                z[r] -= L * f;
                L += beta * z[r];
            }
        } else {
            // Same result as the branch above, since 1 - beta f = t/g, but both lines need the old
            // L.
            const double tg = t / g;
            for (int r = i + 1; r < n; ++r) {
                double &L = F[num_packed_index(r, i)];
                const double old = L;
                L = tg * old + beta * z[r];
                z[r] -= old * f;
            }
        }
        t = g;
    }
    return b < 0 ? -b : b;
}

void nlp_chol_rank1_givens(NlpProblem *p, double *L, double *u, const double *v, double *work) {
    const int k = p->n - p->n_active_bounds - p->n_active;
    if (k <= 0) return;
    // Columns past the last nonzero of u need no rotation.
    int m = k - 1;
    while (m > 0 && u[m] == 0.0) --m;
    for (int i = 0; i < k; ++i) work[i] = 0.0;
    auto rotate_rows = [&](int j, double c, double s) {
        for (int g = j + 1; g < k; ++g) {
            double a = L[num_packed_index(g, j)], bb = L[num_packed_index(g, j + 1)];
            L[num_packed_index(g, j)] = c * a + s * bb;
            L[num_packed_index(g, j + 1)] = c * bb - s * a;
        }
    };
    // Folds u into u[0] from the bottom up; each rotation leaves one entry above the diagonal, (j,
    // j+1), kept in work[j+1].
    for (int j = m - 1; j >= 0; --j) {
        double c, s;
        num_givens_make(&u[j], &u[j + 1], &c, &s);
        work[j + 1] = -s * L[num_packed_index(j, j)];
        L[num_packed_index(j, j)] *= c;
        rotate_rows(j, c, s);
    }
    // With u reduced to its first entry, v u' touches column 0 alone.
    for (int i = 0; i < k; ++i) L[num_packed_index(i, 0)] += u[0] * v[i];
    // Going down, each rotation clears work[j+1] against the diagonal, making L triangular again.
    for (int j = 0; j < m; ++j) {
        double c, s;
        num_givens_make(&L[num_packed_index(j, j)], &work[j + 1], &c, &s);
        rotate_rows(j, c, s);
    }
}
