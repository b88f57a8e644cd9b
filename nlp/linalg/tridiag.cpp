// Tridiagonal Cholesky factor and solve, the in-place cycle permutation, the back
// recurrence on a packed factor, the triangular condition estimate and the packed
// row sweep of stored Householder reflections.
#include "nlp/linalg/tridiag.h"

#include <cmath>
#include <utility>

#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

int nlp_tridiag_chol(int n, double tol, const double *d, const double *e, double *Ld, double *Le) {
    // An empty system is trivially factored; nothing is read.
    if (n < 1) return 0;
    double s = std::fabs(d[0]);
    for (int i = 1; i < n; ++i) {
        double a = std::fabs(d[i]);
        if (a > s) s = a;
        a = std::fabs(e[i]);
        if (a > s) s = a;
    }
    double t = tol * (s < 1.0 ? s : 1.0);
    if (t < kNumMinNormal) t = kNlpTiny306;
    if (d[0] <= t) return 1;
    Ld[0] = std::sqrt(d[0]);
    Le[0] = 0.0;
    for (int i = 1; i < n; ++i) {
        double l = e[i] / Ld[i - 1];
        double q = d[i] - l * l;
        if (q <= t) return i + 1;
        Ld[i] = std::sqrt(q);
        Le[i] = l;
    }
    return 0;
}

int nlp_tridiag_solve(int n, const double *Ld, const double *Le, const double *b, double *x) {
    if (n < 1) return 0;
    if (std::fabs(Ld[0]) < kNumMinNormal) return 1;
    x[0] = b[0] / Ld[0];
    for (int i = 1; i < n; ++i) {
        if (std::fabs(Ld[i]) < kNumMinNormal) return 1;
        x[i] = (b[i] - x[i - 1] * Le[i]) / Ld[i];
    }
    x[n - 1] = x[n - 1] / Ld[n - 1];
    for (int i = n - 2; i >= 0; --i) x[i] = (x[i] - x[i + 1] * Le[i + 1]) / Ld[i];
    return 0;
}

void nlp_vec_permute(int direction, int n, int *p, double *x) {
    if (n < 2) return;
    // Every entry must be a valid index before any is used as one.
    for (int c = 0; c < n; ++c)
        if (p[c] < 0 || p[c] >= n) nlp_internal_abort();
    // Marks live in the sign: ~p while unvisited, p + 1 once the walk has reached it.
    for (int c = 0; c < n; ++c) p[c] = ~p[c];
    for (int j = 0; j < n; ++j) {
        if (p[j] >= 0) continue;
        int cur = j;
        for (;;) {
            int next = ~p[cur];
            p[cur] = next + 1;
            if (next == j) break;
            // Reaching a visited entry that is not the start: p repeats an entry.
            if (p[next] >= 0) nlp_internal_abort();
            if (direction == 0)
                std::swap(x[cur], x[next]);
            else
                std::swap(x[j], x[next]);
            cur = next;
        }
    }
    for (int c = 0; c < n; ++c) p[c] -= 1;
}

void nlp_chol_back_column(int flag, int n, int k, int *p, const double *L, double *out) {
    for (int i = 0; i < n; ++i) out[i] = 0.0;
    out[k - 1] = 1.0;
    if (flag == 0 && k >= 2) {
        for (int r = k - 2; r >= 0; --r) {
            double s = 0.0;
            for (int m = r + 1; m <= k - 1; ++m) s += L[num_packed_index(m, r)] * out[m];
            out[r] = s / L[num_packed_index(r, r)];
        }
    }
    if (n >= 2) nlp_vec_permute(1, n, p, out);
}

namespace {

inline double asum(const double *z, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += std::fabs(z[i]);
    return s;
}
inline void scale(double *z, int n, double s) {
    for (int i = 0; i < n; ++i) z[i] *= s;
}

template <bool W>
NUM_BODY double nlp_tri_cond_estimate_body(int flag, int n, const double *L, double *z) {
    if (n == 0) return 0.0;
    const bool upper = flag != 0;
    // T(k, j) of the applied triangle, read from the packed lower L.
    auto T = [&](int k, int j) { return upper ? L[num_packed_index(j, k)] : L[num_packed_index(k, j)]; };
    for (int i = 0; i < n; ++i) z[i] = 0.0;
    double ek = 1.0;
    // First pass: solve T'y = e, choosing the signs of e to make y large.
    for (int step = 0; step < n; ++step) {
        int k = upper ? step : n - 1 - step;
        if (z[k] != 0.0) ek = std::copysign(std::fabs(ek), -z[k]);
        double tkk = T(k, k);
        if (std::fabs(ek - z[k]) > std::fabs(tkk)) {
            double s = std::fabs(tkk) / std::fabs(ek - z[k]);
            scale(z, n, s);
            ek = s * ek;
        }
        double wk = ek - z[k];
        double wkm = -ek - z[k];
        double s = std::fabs(wk);
        double sm = std::fabs(wkm);
        if (tkk != 0.0) {
            wk /= tkk;
            wkm /= tkk;
        } else {
            wk = 1.0;
            wkm = 1.0;
        }
        if (step != n - 1) {
            int j1 = upper ? k + 1 : 0;
            int j2 = upper ? n : k;
            for (int j = j1; j < j2; ++j) {
                double tkj = T(k, j);
                sm += std::fabs(z[j] + wkm * tkj);
                z[j] += wk * tkj;
                s += std::fabs(z[j]);
            }
            if (s < sm) {
                double w = wkm - wk;
                wk = wkm;
                for (int j = j1; j < j2; ++j) z[j] += w * T(k, j);
            }
        }
        z[k] = wk;
    }
    scale(z, n, 1.0 / asum(z, n));
    double ynorm = 1.0;
    // Second pass: solve T z = y.
    for (int step = 0; step < n; ++step) {
        int k = upper ? n - 1 - step : step;
        double tkk = T(k, k);
        if (std::fabs(z[k]) > std::fabs(tkk)) {
            double s = std::fabs(tkk) / std::fabs(z[k]);
            scale(z, n, s);
            ynorm = s * ynorm;
        }
        if (tkk != 0.0)
            z[k] = z[k] / tkk;
        else
            z[k] = 1.0;
        int j1 = upper ? 0 : k + 1;
        int j2 = upper ? k : n;
        double zk = z[k];
        for (int j = j1; j < j2; ++j) z[j] = z[j] - zk * T(j, k);
    }
    double s = 1.0 / asum(z, n);
    scale(z, n, s);
    return s * ynorm;
}

}  // namespace

NUM_DISPATCH(double, nlp_tri_cond_estimate, (int flag, int n, const double *L, double *z),
             (flag, n, L, z))

int nlp_packed_row_sweep(int order, int n, const double *T, double *q) {
    int skipped = 0;
    for (int step = 1; step < n; ++step) {
        int i = order != 0 ? step : n - step;
        const double *v = T + num_packed_index(i, 0);
        double delta = v[i];
        if (std::fabs(delta) < kNlpSqrtTiny) {
            ++skipped;
            continue;
        }
        double pr = num_dot(v, q, i);
        double alpha = (pr / (-delta)) / delta;
        num_axpy_to(q, q, v, i, alpha);
    }
    return skipped;
}
