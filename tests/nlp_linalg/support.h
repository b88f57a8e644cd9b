// Shared helpers of the optimizer linear algebra tests (the host core and the abort
// catcher come from the optimizer test kit): dense reference arithmetic, LAPACK eigenvalues and solves, sparse
// test matrices with their factor patterns, and switching the build of the dispatched
// kernels.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nlp/core/nlp_core.h"
#include "tests/support/harness.h"

// Registers the recording fakes of the host's utility-stream services (FakeStream).
void register_stream_fakes();
// Selects the wide (true) or the generic build of the dispatched kernels.
void use_wide_build(bool wide);

using Vec = std::vector<double>;
using Mat = std::vector<double>;   // dense row-major n x n

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
Mat unpack_sym(const Vec &A, int n);                // packed symmetric -> dense
Mat unpack_lower(const Vec &L, int n);              // packed lower -> dense lower
Vec pack_sym(const Mat &M, int n);                  // dense (lower part) -> packed
Mat matmul(const Mat &A, const Mat &B, int n);      // n x n
Mat transpose(const Mat &A, int n);
Vec matvec(const Mat &A, const Vec &x, int n);
double max_abs_diff(const Vec &a, const Vec &b);
// Random symmetric matrix with the given eigenvalues (packed), from a fixed seed.
Vec sym_with_eigenvalues(const Vec &eig, std::mt19937 &rng);
Vec random_vec(int n, std::mt19937 &rng);
// Eigenvalues (ascending) of a packed symmetric matrix through LAPACK dsyev.
Vec lapack_eigenvalues(const Vec &A, int n);
// A zero-filled problem record of order n with its vectors allocated in `store`.
struct ProblemFixture {
    NlpProblem p{};
    std::vector<int> pivot, free_index, status, smap, spmap, sperm, sidx, sfidx;
    Vec x, x0, g, work, lower, upper, hescal_d, proj, Z;
    explicit ProblemFixture(int n);
};

// Recording fakes of the host's utility-stream services (stream_fakes.cpp).
// In-memory utility stream of the fakes: a byte buffer, a position, a failing read.
struct FakeStream {
    std::vector<char> bytes;
    long pos = 0;
    int fail_read_status = 0;
    int reported = 0;
};

// Row-indexed sparse storage of a test matrix: idx (row starts, then columns) and val
// (diagonal first, value n unused, then the entries at their columns' positions).
struct SparseMat {
    std::vector<int> idx;
    Vec val;
};
// The lower-triangle non-zeros of the dense symmetric M (row-major), ascending columns.
SparseMat to_sparse(const Mat &M, int n);
// The pattern of the Cholesky factor of P M P' ((P x)[perm[v]] = x[v]) by symbolic
// elimination on the dense structure: every fill position included; values zero.
SparseMat factor_pattern_of(const Mat &M, int n, const std::vector<int> &perm);
// A random symmetric positive definite matrix of order n with about `density` of its
// off-diagonal pairs non-zero (dense, row-major).
Mat random_sparse_spd(int n, double density, std::mt19937 &rng);
// x := M^-1 b through LAPACK dposv (M dense symmetric positive definite).
Vec lapack_spd_solve(const Mat &M, const Vec &b, int n);
