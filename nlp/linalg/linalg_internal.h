// Private helpers of the optimizer linear algebra: the thresholds the kernels share,
// the symmetric interchange and the internal-inconsistency exit.
#pragma once

#include <cstdint>
#include <utility>

#include "module/module.h"
#include "nlp/problem/nlp_problem.h"   // the kNlpTiny thresholds
#include "numeric/numeric.h"   // with the two builds of a kernel behind one selector: NUM_DISPATCH

// ln det reported for a dense factorisation that failed: ln of the smallest normal
// double to ten digits (num_exp gives 0 below it).
inline constexpr double kNlpFailLogdet = -708.3964185;

// Symmetric interchange of variables i < g (i and g 0-based) of a packed array of
// order n whose rows before i are finished factor rows and whose trailing part is
// still symmetric; element (g, i) stays in place.
inline void nlp_packed_swap(double *A, int n, int i, int g) {
    VT_ASSERT(0 <= i && i < g && g < n);
    for (int k = 0; k < i; ++k) std::swap(A[num_packed_index(i, k)], A[num_packed_index(g, k)]);
    for (int k = i + 1; k < g; ++k) std::swap(A[num_packed_index(k, i)], A[num_packed_index(g, k)]);
    for (int k = g + 1; k < n; ++k) std::swap(A[num_packed_index(k, i)], A[num_packed_index(k, g)]);
    std::swap(A[num_packed_index(i, i)], A[num_packed_index(g, g)]);
}

// An impossible mode or a broken permutation: the run ends with 9999.
[[noreturn]] inline void nlp_internal_abort() { host_abort(9999, 0); }
