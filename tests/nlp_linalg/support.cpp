// Helpers of the optimizer linear algebra tests (see support.h).
#include "tests/nlp_linalg/support.h"

#include <cmath>
#include <cstring>

#include "host/core/host_core.h"
#include "module/module.h"
#include "numeric/numeric.h"

// Builds the inputs and the reference results that the factor tests compare against. Symmetric and
// triangular matrices travel packed by lower rows, in the index order of pk, and are unpacked to
// dense row-major form for the plain triple-loop arithmetic. The random builders draw from the
// caller's generator, so the order of calls decides the data a seed gives. The LAPACK wrappers
// work on copies and return an empty vector on failure. The CPU feature word set here is global
// and keeps its value until the next change.
extern "C" void dsyev_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda,
                       double *w, double *work, const int *lwork, int *info);

// Passing false clears the whole feature word, not just the AVX2 bit.
void use_wide_build(bool wide) { mod_cpu_features = wide ? kCpuAvx2 : 0u; }

// pk swaps its indices above the diagonal, so both triangles read the same packed entry.
Mat unpack_sym(const Vec &A, int n) {
    Mat M(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M[i * n + j] = A[pk(i, j)];
    return M;
}
// The upper part stays 0, which lets matmul form L L' without special cases.
Mat unpack_lower(const Vec &L, int n) {
    Mat M(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) M[i * n + j] = L[pk(i, j)];
    return M;
}
// Reads only the lower triangle: for n = 2, {a, b, c, d} packs to {a, c, d} and b is ignored.
Vec pack_sym(const Mat &M, int n) {
    Vec A(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) A[pk(i, j)] = M[i * n + j];
    return A;
}
Mat matmul(const Mat &A, const Mat &B, int n) {
    Mat C(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) C[i * n + j] += A[i * n + k] * B[k * n + j];
    return C;
}
Mat transpose(const Mat &A, int n) {
    Mat T(A.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) T[j * n + i] = A[i * n + j];
    return T;
}
Vec matvec(const Mat &A, const Vec &x, int n) {
    Vec y(n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) y[i] += A[i * n + j] * x[j];
    return y;
}
double max_abs_diff(const Vec &a, const Vec &b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::fmax(m, std::fabs(a[i] - b[i]));
    // A size mismatch returns 1e300 so that it fails a tolerance check; this also catches the
    // empty vector of a failed LAPACK call.
    return a.size() == b.size() ? m : 1e300;
}
Vec random_vec(int n, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec v(n);
    for (auto &e : v) e = u(rng);
    return v;
}
Vec sym_with_eigenvalues(const Vec &eig, std::mt19937 &rng) {
    // Q from Gram-Schmidt of a random matrix; A = Q diag(eig) Q'.
    int n = static_cast<int>(eig.size());
    Mat Q(static_cast<size_t>(n) * n);
    for (int c = 0; c < n; ++c) {
        Vec v = random_vec(n, rng);
        // Each projection uses v as already reduced by the earlier columns, which keeps Q closer
        // to orthogonal under rounding than projecting the original v.
        for (int k = 0; k < c; ++k) {
            double s = 0.0;
            for (int r = 0; r < n; ++r) s += v[r] * Q[r * n + k];
            for (int r = 0; r < n; ++r) v[r] -= s * Q[r * n + k];
        }
        double nr = 0.0;
        for (double e : v) nr += e * e;
        nr = std::sqrt(nr);
        for (int r = 0; r < n; ++r) Q[r * n + c] = v[r] / nr;
    }
    Mat M(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) M[i * n + j] += Q[i * n + k] * eig[k] * Q[j * n + k];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) M[j * n + i] = M[i * n + j];
    return pack_sym(M, n);
}
Vec lapack_eigenvalues(const Vec &A, int n) {
    // LAPACK expects column-major storage; a full symmetric matrix reads the same either way.
    // dsyev overwrites this copy, not the caller's A.
    Mat M = unpack_sym(A, n);
    Vec w(n);
    // dsyev needs at least 3n - 1 work entries, which 8n + 8 covers.
    int lwork = 8 * n + 8, info = 0;
    Vec work(lwork);
    dsyev_("N", "U", &n, M.data(), &n, w.data(), work.data(), &lwork, &info);
    return info == 0 ? w : Vec();
}

// Filling both index arrays with n + 1 describes a matrix without off-diagonal entries: every row
// starts and ends at n + 1, as to_sparse would give for a diagonal M.
ProblemFixture::ProblemFixture(int n)
    : pivot(n), free_index(n), status(n), smap(n), spmap(n), sperm(n), sidx(n + 1, n + 1),
      sfidx(n + 1, n + 1), x(n), x0(n), g(n), work(n), lower(n, -kNumBig),
      upper(n, kNumBig), hescal_d(n, 1.0), proj(n), Z(static_cast<size_t>(n) * n) {
    p.n = n;
    p.packed_len = n * (n + 1) / 2;
    p.hess_sing_tol = 1e-8;
    p.feas_tol = 1e-8;
    for (int i = 0; i < n; ++i) {
        free_index[i] = i;
        pivot[i] = i;
        sperm[i] = i;
        Z[static_cast<size_t>(i) * n + i] = 1.0;
    }
    // The record points into this fixture's own vectors, so it must not outlive them, and a vector
    // that reallocates needs its pointer set again. A copy of p still shares these buffers.
    p.pivot_order = pivot.data();
    p.free_index = free_index.data();
    p.status = status.data();
    p.sparse_map = smap.data();
    p.sparse_perm_map = spmap.data();
    p.sparse_perm = sperm.data();
    p.sparse_index = sidx.data();
    p.sparse_factor_index = sfidx.data();
    p.x = x.data();
    p.x0 = x0.data();
    p.gradient = g.data();
    p.work = work.data();
    p.lower = lower.data();
    p.upper = upper.data();
    p.hescal_d = hescal_d.data();
    p.proj_gradient = proj.data();
    p.null_basis = Z.data();
}

extern "C" void dposv_(const char *uplo, const int *n, const int *nrhs, double *a, const int *lda,
                       double *b, const int *ldb, int *info);

// Row i's entries occupy idx[i] to idx[i + 1] - 1 in both arrays. For {4, 2, 0, 2, 5, 1, 0, 1, 3}
// with n = 3, idx = {4, 4, 5, 6, 0, 1} and val = {4, 5, 3, 0, 2, 1}.
SparseMat to_sparse(const Mat &M, int n) {
    SparseMat S;
    S.idx.assign(n + 1, 0);
    S.val.assign(n + 1, 0.0);
    S.idx[0] = n + 1;
    for (int i = 0; i < n; ++i) {
        S.val[i] = M[i * n + i];
        for (int j = 0; j < i; ++j)
            if (M[i * n + j] != 0.0) {
                S.idx.push_back(j);
                S.val.push_back(M[i * n + j]);
            }
        S.idx[i + 1] = static_cast<int>(S.idx.size());
    }
    return S;
}

SparseMat factor_pattern_of(const Mat &M, int n, const std::vector<int> &perm) {
    std::vector<char> B(static_cast<size_t>(n) * n, 0);
    for (int v = 0; v < n; ++v)
        for (int w = 0; w < n; ++w)
            if (M[v * n + w] != 0.0) B[perm[v] * n + perm[w]] = 1;
    // Eliminating k links every pair of later rows that have an entry in column k. k must ascend
    // because fill from one step causes more in the next. With the 3 x 3 matrix above and perm {2,
    // 0, 1}, column 0 holds rows 1 and 2, so (2, 1) is filled.
    for (int k = 0; k < n; ++k)
        for (int i = k + 1; i < n; ++i)
            if (B[i * n + k])
                for (int j = k + 1; j < n; ++j)
                    if (B[j * n + k]) B[i * n + j] = B[j * n + i] = 1;
    Mat S(static_cast<size_t>(n) * n, 0.0);
    // to_sparse drops zeros, so each position is marked 1.0 first and the values are cleared
    // afterwards.
    for (int i = 0; i < n * n; ++i) S[i] = B[i] ? 1.0 : 0.0;
    SparseMat P = to_sparse(S, n);
    for (auto &v : P.val) v = 0.0;
    return P;
}

Mat random_sparse_spd(int n, double density, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), pick(0.0, 1.0);
    Mat M(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            if (pick(rng) < density) M[i * n + j] = M[j * n + i] = u(rng);
    for (int i = 0; i < n; ++i) {
        // The diagonal exceeds the sum of its row's absolute off-diagonals by at least 0.5, and
        // this strict dominance makes M positive definite.
        double s = 0.5 + pick(rng);
        for (int j = 0; j < n; ++j)
            if (j != i) s += std::fabs(M[i * n + j]);
        M[i * n + i] = s;
    }
    return M;
}

Vec lapack_spd_solve(const Mat &M, const Vec &b, int n) {
    // dposv replaces the matrix by its factor and the right-hand side by the solution, hence both
    // copies.
    Mat A = M;
    Vec x = b;
    int one = 1, info = 0;
    dposv_("U", &n, &one, A.data(), &n, x.data(), &n, &info);
    return info == 0 ? x : Vec();
}
