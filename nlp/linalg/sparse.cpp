// Row-indexed sparse symmetric storage: loading a matrix into the pattern of its
// factor, building a factor pattern or a matrix from triplets, and the row-by-row
// sparse Cholesky factorisation in place (plain and through the variable map).
#include "nlp/linalg/sparse.h"

#include <cmath>
#include <utility>

#include "nlp/linalg/sparse_ext.h"
#include "nlp/linalg/sparse_internal.h"

namespace {

// Shell's sort of keys[0..k) ascending; vals (or null) move with their keys.
void shell_sort(int *keys, double *vals, int k) {
    for (int g = k / 2; g > 0; g /= 2)
        for (int i = g; i < k; ++i)
            for (int j = i; j >= g && keys[j - g] > keys[j]; j -= g) {
                std::swap(keys[j - g], keys[j]);
                if (vals) std::swap(vals[j - g], vals[j]);
            }
}

// Loads the factor rows start..end-1; with map, excluded variables are left out and
// pmap is refreshed over all variables.
void load(const int *map, int *pmap, int start, int end, const int *Aidx, const int *Lidx,
          const int *perm, const double *Aval, double *Lval) {
    const int n = Lidx[0] - 1;
    for (int r = start; r < end; ++r) {
        Lval[r] = 0.0;
        for (int u = Lidx[r]; u < Lidx[r + 1]; ++u) Lval[u] = 0.0;
    }
    if (map) nlp_sparse_refresh_pmap(n, map, pmap, perm);
    for (int j = 0; j < n; ++j) {
        if (map && map[j] < 0) continue;
        const int p = perm[j];
        if (p >= start && p < end) Lval[p] = Aval[j];
        for (int t = Aidx[j]; t < Aidx[j + 1]; ++t) {
            const int c = Aidx[t];
            if (map && map[c] < 0) continue;
            const int q = perm[c];
            const int r = p > q ? p : q, s = p > q ? q : p;
            if (r < start || r >= end) continue;
            int u = nlp_sparse_find(Lidx, r, s);
            if (u < 0)
                nlp_sparse_no_slot();
            else
                Lval[u] = Aval[t];
        }
    }
}

// The factorisation proper. Row i's entry in column j is finished from the rows j
// before it (merging the two ascending column lists); an entry of row i can only be
// reached through its own column, so visiting the columns of row i in ascending order
// gives the same sums, in the same order, as merging with every earlier row.
template <bool Mapped>
int factor(const int *pmap, int start, int end, double tol, const int *Lidx, double *Lval) {
    // A NaN tolerance would let any pivot through; judge against 0 instead.
    const double t = std::isnan(tol) ? 0.0 : tol;
    auto in = [&](int c) { return !Mapped || pmap[c] >= 0; };
    int result = 0;
    for (int i = start; i < end; ++i) {
        if (!in(i)) continue;
        double b = Lval[i];
        const int i0 = Lidx[i], i1 = Lidx[i + 1];
        if (i0 < i1) {
            for (int k0 = i0; k0 < i1; ++k0) {
                const int j = Lidx[k0];
                if (!in(j)) continue;
                double sum = 0.0;
                int k = i0;
                for (int l = Lidx[j]; l < Lidx[j + 1]; ++l) {
                    const int c = Lidx[l];
                    if (!in(c)) continue;
                    while (Lidx[k] < c && k < k0) ++k;
                    if (Lidx[k] == c) sum += Lval[l] * Lval[k];
                }
                Lval[k0] = (Lval[k0] - sum) * Lval[j];
            }
            for (int u = i0; u < i1; ++u)
                if (in(Lidx[u])) b -= Lval[u] * Lval[u];
        }
        if (b > t) {
            Lval[i] = 1.0 / std::sqrt(b);
        } else {
            // Failed, and a NaN pivot fails too: the row and column drop out of the
            // factor instead of spreading NaN through the later rows.
            Lval[i] = 0.0;
            if (result >= 0) result = b < -t ? ~i : i + 1;
        }
    }
    return result;
}

}  // namespace

void nlp_sparse_load(const int *map, int *pmap, int start, int end, const int *Aidx,
                     const int *Lidx, const int *perm, const double *Aval, double *Lval) {
    load(map, pmap, start, end, Aidx, Lidx, perm, Aval, Lval);
}

int nlp_sparse_cholesky(int load_first, int start, int end, double tol, const int *Aidx,
                        const int *Lidx, const int *perm, const double *Aval, double *Lval) {
    if (load_first) load(nullptr, nullptr, start, end, Aidx, Lidx, perm, Aval, Lval);
    return factor<false>(nullptr, start, end, tol, Lidx, Lval);
}

int nlp_sparse_cholesky_mapped(int load_first, const int *map, int *pmap, int start, int end,
                               double tol, const int *Aidx, const int *Lidx, const int *perm,
                               const double *Aval, double *Lval) {
    if (load_first) load(map, pmap, start, end, Aidx, Lidx, perm, Aval, Lval);
    return factor<true>(pmap, start, end, tol, Lidx, Lval);
}

int nlp_sparse_factor_pattern(int n, int *total, const int *order, const int *pos,
                              const int *count, const int *head, const int *elem,
                              const int *next, int *Lidx) {
    for (int i = 0; i <= n; ++i) Lidx[i] = 0;
    auto walk = [&](int i, auto &&take) {
        const int l = order[i];
        int link = head[l];
        for (int c = 0; c < count[l]; ++c, link = next[link])
            if (pos[elem[link]] < i)
                if (!take(pos[elem[link]])) return false;
        return true;
    };
    for (int i = 0; i < n; ++i)
        walk(i, [&](int) {
            ++Lidx[i + 1];
            return true;
        });
    Lidx[0] = n + 1;
    for (int i = 1; i <= n; ++i) Lidx[i] += Lidx[i - 1];
    *total = Lidx[n];
    for (int i = 0; i < n; ++i) {
        int at = Lidx[i];
        bool ok = walk(i, [&](int col) {
            if (at >= *total) return false;
            Lidx[at++] = col;
            return true;
        });
        if (!ok) return 1;
    }
    for (int i = 0; i < n; ++i) shell_sort(Lidx + Lidx[i], nullptr, Lidx[i + 1] - Lidx[i]);
    return 0;
}

int nlp_sparse_from_triplets(int mode, int n, int nnz, const int *rows, const int *cols,
                             const double *vals, int *idx, double *val) {
    const double tiny = kNumTiny;
    if (mode == 1) {
        for (int t = 0; t < nnz; ++t) {
            const int r = rows[t], c = cols[t];
            if (r < c) return 1;
            if (r == c) {
                val[r] = vals[t];
                continue;
            }
            int u = nlp_sparse_find(idx, r, c);
            if (u < 0) return 3;
            val[u] = vals[t];
        }
        for (int i = 0; i < n; ++i)
            if (std::fabs(val[i]) <= tiny) return ~i;
        return 0;
    }
    const bool values = mode != 0;
    for (int i = 0; i <= n; ++i) {
        idx[i] = 0;
        if (values) val[i] = 0.0;
    }
    for (int t = 0; t < nnz; ++t) {
        if (rows[t] < cols[t]) return 1;
        if (rows[t] > cols[t]) ++idx[rows[t] + 1];
    }
    idx[0] = n + 1;
    for (int i = 1; i <= n; ++i) idx[i] += idx[i - 1];
    if (values) val[n] = static_cast<double>(idx[n] - idx[0]);
    for (int i = 0; i < n; ++i) {
        int at = idx[i];
        for (int t = 0; t < nnz; ++t) {
            if (rows[t] != i) continue;
            if (cols[t] == i) {
                if (values) val[i] = vals[t];
            } else {
                if (values) val[at] = vals[t];
                idx[at++] = cols[t];
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const int a = idx[i], k = idx[i + 1] - idx[i];
        shell_sort(idx + a, values ? val + a : nullptr, k);
        for (int u = a + 1; u < a + k; ++u)
            if (idx[u] == idx[u - 1]) return 2;
        if (values && std::fabs(val[i]) <= tiny) return ~i;
    }
    return 0;
}
