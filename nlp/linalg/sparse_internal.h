// Private helpers of the sparse kernels: row walks of the row-indexed storage, the
// permuted map, and the signal for a value that has no place in the factor pattern.
#pragma once

#include <cmath>

#include "numeric/numeric.h"

// The position of column c in row r of idx (first match), or -1.
inline int nlp_sparse_find(const int *idx, int r, int c) {
    for (int u = idx[r]; u < idx[r + 1]; ++u)
        if (idx[u] == c) return u;
    return -1;
}

// pmap[perm[v]] := map[v].
inline void nlp_sparse_refresh_pmap(int n, const int *map, int *pmap, const int *perm) {
    for (int v = 0; v < n; ++v) pmap[perm[v]] = map[v];
}

// The largest factor position q > p with pmap[q] >= 0, or p when there is none.
inline int nlp_sparse_last_after(int n, const int *pmap, int p) {
    for (int q = n - 1; q > p; --q)
        if (pmap[q] >= 0) return q;
    return p;
}

// A value with no place in the factor pattern: the index structure is broken. Nothing
// is stored; the overflow condition ends the computation in the host's handler.
inline void nlp_sparse_no_slot() { num_overflow_missing(); }

// The rotations of the factor updates leave rounding residue, a few units of the last
// place of the row, where the exact factor has a structural zero; such a value is
// dropped. Anything larger than 2^-36 of the row's largest magnitude (scale) means the
// pattern lacks a position the update fills.
inline void nlp_sparse_drop(double value, double scale) {
    if (!(std::fabs(value) <= 0x1p-36 * scale)) nlp_sparse_no_slot();
}
