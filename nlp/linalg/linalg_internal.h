// Private helpers of the optimizer linear algebra: packed-storage offsets, the
// thresholds the kernels share, the symmetric interchange and the
// internal-inconsistency exit.
#pragma once

#include <cstdint>
#include <utility>

#include "module/module_data.h"
// Two builds of a kernel behind one selector: NUM_BODY, NUM_DISPATCH.
#include "numeric/dispatch.h"

// Smallest normal double, and the tolerance that replaces anything below it.
inline constexpr double kNlpTinyNormal = 2.2250738585072014e-308;
inline constexpr double kNlpTolFloor = 2.2250738585072014e-306;
// One unit above the smallest normal double, as the indefinite and modified factors use it.
inline constexpr double kNlpTiny = 2.225073858507202e-308;
inline constexpr double kNlpBig = 1.7976931348623157e308;
inline constexpr double kNlpFailLogdet = -708.3964185;

// Offset of element (i, j), j <= i, in packed storage.
inline long nlp_pk(long i, long j) { return i * (i + 1) / 2 + j; }
// Offset of element (i, j) of a packed symmetric matrix for any order of i and j.
inline long nlp_pks(long i, long j) { return i >= j ? nlp_pk(i, j) : nlp_pk(j, i); }

// Symmetric interchange of variables i < g (i and g 0-based) of a packed array of
// order n whose rows before i are finished factor rows and whose trailing part is
// still symmetric; element (g, i) stays in place.
inline void nlp_packed_swap(double *A, int n, int i, int g) {
    for (int k = 0; k < i; ++k) std::swap(A[nlp_pk(i, k)], A[nlp_pk(g, k)]);
    for (int k = i + 1; k < g; ++k) std::swap(A[nlp_pk(k, i)], A[nlp_pk(g, k)]);
    for (int k = g + 1; k < n; ++k) std::swap(A[nlp_pk(k, i)], A[nlp_pk(k, g)]);
    std::swap(A[nlp_pk(i, i)], A[nlp_pk(g, g)]);
}

// An impossible mode or a broken permutation: the run ends with 9999.
[[noreturn]] inline void nlp_internal_abort() { host_abort(9999, 0); }
