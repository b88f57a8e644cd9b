// Updates of a sparse Cholesky factor when one variable enters or leaves the set that
// takes part: the entering column is solved with the factor and folded in by plane
// rotations; a leaving column is absorbed into the later rows by rotations.
#include <cmath>
#include <utility>

#include "nlp/linalg/sparse_ext.h"
#include "nlp/linalg/sparse_internal.h"
#include "numeric/numeric.h"

namespace {

// Writes w[c] into the entries of row i at the columns c >= from that take part; diag
// is the row's diagonal element. A value at a column taking part that row i has no
// place for is dropped when it is rounding residue and signalled otherwise.
void store_row(int i, int from, const int *pmap, const int *Lidx, double *Lval, const double *w,
               double diag) {
    double scale = std::fabs(diag);
    for (int c = from; c < i; ++c)
        if (pmap[c] >= 0) scale = std::fmax(scale, std::fabs(w[c]));
    int u = Lidx[i];
    const int end = Lidx[i + 1];
    for (int c = from; c < i; ++c) {
        if (pmap[c] < 0) continue;
        while (u < end && Lidx[u] < c) ++u;
        if (u < end && Lidx[u] == c)
            Lval[u] = w[c];
        else if (w[c] != 0.0)
            nlp_sparse_drop(w[c], scale);
    }
}

// The next lower factor position with pmap >= 0 below j (or -1).
inline int lower_taking_part(const int *pmap, int j) {
    for (--j; j >= 0; --j)
        if (pmap[j] >= 0) return j;
    return -1;
}

}  // namespace

int nlp_sparse_enter_column(int n, int k, const int *map, const int *pmap, const int *Aidx,
                            const int *Lidx, const int *perm, const double *Aval, double *Lval,
                            double *out, double *w) {
    const int p = perm[k];
    double b = Aval[k];
    const int last = nlp_sparse_last_after(n, pmap, p);
    for (int i = 0; i < n; ++i) w[i] = 0.0;
    for (int t = Aidx[k]; t < Aidx[k + 1]; ++t)
        if (map[Aidx[t]] >= 0) w[perm[Aidx[t]]] = Aval[t];
    for (int j = k + 1; j < n; ++j) {
        if (map[j] < 0) continue;
        for (int t = Aidx[j]; t < Aidx[j + 1]; ++t)
            if (Aidx[t] == k) w[perm[j]] = Aval[t];
    }
    for (int j = 0; j < n; ++j) {
        if (pmap[j] < 0) continue;
        double s = 0.0;
        for (int u = Lidx[j]; u < Lidx[j + 1]; ++u)
            if (pmap[Lidx[u]] >= 0) s += w[Lidx[u]] * Lval[u];
        w[j] = (w[j] - s) * Lval[j];
        b -= w[j] * w[j];
    }
    // A NaN pivot fails as a near-zero one rather than entering the factor.
    if (!(b > 2.225073858507202e-302)) return b < -1e-8 ? ~p : p + 1;
    *out = std::sqrt(b);
    if (last != p) return 0;
    Lval[p] = 1.0 / *out;
    store_row(p, 0, pmap, Lidx, Lval, w, *out);
    return 0;
}

void nlp_sparse_rotate_eliminate(int n, int k, double x, const int *map, int *pmap,
                                 const int *Lidx, const int *perm, double *Lval, double *R,
                                 double *w) {
    const int p = perm[k];
    const int last = nlp_sparse_last_after(n, pmap, p);
    nlp_sparse_refresh_pmap(n, map, pmap, perm);
    if (last > p) {
        int t = 0;
        for (int j = last; j > p; j = lower_taking_part(pmap, j), ++t) {
            double a = w[j], b = x, c, s;
            num_givens_make(&a, &b, &c, &s);
            R[t] = c;
            R[n + t] = s;
            x = a;
        }
    }
    w[p] = x;
    Lval[p] = 1.0 / x;
    store_row(p, 0, pmap, Lidx, Lval, w, x);
    if (last <= p) return;
    int h = 0;
    for (int i = last; i > p; i = lower_taking_part(pmap, i)) {
        for (int j = 0; j < n; ++j) w[j] = 0.0;
        w[i] = 1.0 / Lval[i];
        for (int u = Lidx[i + 1] - 1; u >= Lidx[i] && Lidx[u] > p; --u)
            if (pmap[Lidx[u]] >= 0) w[Lidx[u]] = Lval[u];
        double m = 0.0;
        int t = h++;
        for (int j = i; j > p; j = lower_taking_part(pmap, j), ++t) {
            num_givens_apply(1, 1, 1, R[t], R[n + t], &w[j], &m);
            std::swap(w[j], m);   // x' goes on as m, y' stays in column j
        }
        w[p] = m;
        Lval[i] = 1.0 / w[i];
        store_row(i, p, pmap, Lidx, Lval, w, w[i]);
    }
}

void nlp_sparse_rotate_update(int n, int k, const int *map, int *pmap, const int *Lidx,
                              const int *perm, double *Lval, double *R, double *v) {
    const int p = perm[k];
    nlp_sparse_refresh_pmap(n, map, pmap, perm);
    Lval[p] = 0.0;
    for (int i = p + 1; i < n; ++i) {
        if (pmap[i] < 0) continue;
        v[i] = 0.0;
        int u = nlp_sparse_find(Lidx, i, p);
        if (u >= 0) {
            v[i] = Lval[u];
            Lval[u] = 0.0;
        }
    }
    for (int j = p + 1; j < n; ++j) {
        if (pmap[j] < 0) continue;
        const int q = pmap[j];
        if (v[j] == 0.0) {
            R[q] = 0.0;
            R[n + q] = 1.0;
            for (int i = j + 1; i < n; ++i)
                if (pmap[i] >= 0) v[i] = -v[i];
            continue;
        }
        double a = v[j], b = 1.0 / Lval[j], c, s;
        num_givens_make(&a, &b, &c, &s);
        R[q] = c;
        R[n + q] = s;
        Lval[j] = 1.0 / a;
        v[j] = 0.0;
        for (int i = j + 1; i < n; ++i) {
            if (pmap[i] < 0) continue;
            int u = nlp_sparse_find(Lidx, i, j);
            double y = u >= 0 ? Lval[u] : 0.0;
            double xr = c * v[i] + s * y;
            double yr = c * y - s * v[i];
            if (u >= 0) {
                Lval[u] = xr;
            } else if (xr != 0.0) {
                double scale = std::fmax(std::fabs(1.0 / Lval[i]), std::fabs(v[i]));
                for (int e = Lidx[i]; e < Lidx[i + 1]; ++e)
                    if (pmap[Lidx[e]] >= 0) scale = std::fmax(scale, std::fabs(Lval[e]));
                nlp_sparse_drop(xr, scale);
            }
            v[i] = yr;
        }
    }
}
