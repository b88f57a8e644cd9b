// Householder QR with column pivoting in place over a row-major matrix: pinned
// columns, largest-norm pivots with downdated norm estimates, deficient columns moved
// behind the others, and Q' applied to a right-hand block.
#include "nlp/linalg/qr.h"

#include <cmath>
#include <utility>

#include "numeric/numeric.h"

namespace {

// Brings the matrix to triangular form one column at a time, physically moving columns so that
// step l always works on the column at position l. Because the columns move, pivots, rdiag and
// work have to be moved along with them. place_pinned must run first, since it borrows rdiag for
// the pin values before the column norms overwrite them. Each step then chooses a column, sets
// small ones aside, builds a reflector and applies it to the columns on its right and to the
// right-hand block.
struct Cols {
    double *A;
    long lda;
    int m;
    double &at(long i, long j) const { return A[i * lda + j]; }
    void swap(int a, int b) const {
        for (int i = 0; i < m; ++i) std::swap(at(i, a), at(i, b));
    }
    // Column `from` to position `to` (from < to); columns from+1..to move one left.
    void move_to_end(int from, int to) const {
        for (int i = 0; i < m; ++i) {
            double *row = A + i * lda;
            double keep = row[from];
            for (int j = from; j < to; ++j) row[j] = row[j + 1];
            row[to] = keep;
        }
    }
};

// Puts the pinned columns in place; rdiag holds each column's pin value. Returns 0, or
// ~t for the first position t that no column claims.
int place_pinned(const Cols &a, int n, int *pivots, double *rdiag, int pl, int pu) {
    // Finds the column whose pin value is t + 1 and swaps it into position t. With n = 4 and entry
    // pivots {0, -4, 1, 0}, position 0 takes column 2, then position 3 takes column 1, leaving
    // pivots {2, 3, 0, 1}.
    auto claim = [&](int t, int from) {
        int c = from;
        while (c < n && rdiag[c] != t + 1) ++c;
        if (c == n) return false;
        if (c != t) {
            std::swap(rdiag[c], rdiag[t]);
            std::swap(pivots[c], pivots[t]);
            a.swap(c, t);
        }
        return true;
    };
    for (int t = 0; t < pl; ++t)
        if (!claim(t, 0)) return ~t;
    // Starting the search at pl leaves the leading columns already placed untouched.
    for (int t = pu; t < n; ++t)
        if (!claim(t, pl)) return ~t;
    return 0;
}

}  // namespace

int nlp_qr_column_pivot(int m, int n, int nb, int lda, int ldb, int *pivots, double tol,
                        double *A, double *B, double *rdiag, double *work) {
    if (B == nullptr) nb = 0;
    if (n < 1) return 0;
    const Cols a{A, lda, m};
    auto b = [&](long i, long c) -> double & { return B[i * ldb + c]; };
    int pl = 0, pu = n;
    if (pivots) {
        int trailing = 0;
        for (int j = 0; j < n; ++j) {
            int v = pivots[j];
            if (v > 0) ++pl;
            if (v < 0) ++trailing;
            rdiag[j] = std::fabs(static_cast<double>(v));
            pivots[j] = j;
        }
        pu = n - trailing;
        int r = place_pinned(a, n, pivots, rdiag, pl, pu);
        if (r != 0) return r;
    }
    for (int j = 0; j < n; ++j) {
        rdiag[j] = num_norm2(m, lda, A + j);
        if (pivots) work[j] = rdiag[j];
    }
    const int steps = m < n ? m : n;
    if (steps < 1) return 0;

    int deficient = 0, moved = 0;
    for (int l = 0; l < steps; ++l) {
        if (pivots && l >= pl && l < pu) {
            int p = l;
            double best = rdiag[l];
            // The >= gives a tie to the later column.
            for (int q = l + 1; q < pu; ++q)
                if (rdiag[q] >= best) {
                    best = rdiag[q];
                    p = q;
                }
            if (p != l) {
                std::swap(pivots[l], pivots[p]);
                // Slot l gets nothing back, because its entries are cleared and recomputed just
                // below.
                rdiag[p] = rdiag[l];
                work[p] = work[l];
                a.swap(l, p);
            }
        }
        double nrm;
        // The norm is measured afresh from row l down, not taken from the downdated estimate. Each
        // pass raises moved, so the loop ends once no untried column is left.
        for (;;) {
            rdiag[l] = 0.0;
            if (pivots) work[l] = 0.0;
            nrm = num_norm2(m - l, lda, &a.at(l, l));
            // A NaN norm is not small: it takes the Householder path.
            if (!(nrm <= tol) || !pivots || l >= n - 1 - moved) break;
            // Try the other columns here; the small one goes last.
            a.move_to_end(l, n - 1);
            int keep = pivots[l];
            for (int j = l; j < n - 1; ++j) {
                pivots[j] = pivots[j + 1];
                rdiag[j] = rdiag[j + 1];
                work[j] = work[j + 1];
            }
            pivots[n - 1] = keep;
            rdiag[n - 1] = 0.0;
            work[n - 1] = 0.0;
            ++moved;
        }
        if (nrm <= tol) {
            a.at(l, l) = 0.0;
            ++deficient;
            continue;
        }
        // Giving s the sign of the diagonal makes the scaled diagonal non-negative, so adding 1
        // cannot cancel. For a column (3, 4), s = 5, u = (1.6, 0.8), h = -0.625 and rdiag = -5.
        const double s = a.at(l, l) < 0.0 ? -nrm : nrm;
        for (int i = l; i < m; ++i) a.at(i, l) /= s;
        a.at(l, l) += 1.0;
        const double h = -1.0 / a.at(l, l);
        rdiag[l] = -s;
        if (pivots) work[l] = -a.at(l, l);
        for (int j = l + 1; j < n; ++j) {
            double t = 0.0;
            for (int i = l; i < m; ++i) t += a.at(i, l) * a.at(i, j);
            t *= h;
            for (int i = l; i < m; ++i) a.at(i, j) += t * a.at(i, l);
            // Row l now belongs to R, so its entry leaves the column's remaining norm: norm 5 with
            // alj = 3 gives q = 0.6, f = 0.64 and a new norm of 4. An entry as large as the
            // estimate shows that rounding has spoiled it, so the norm is recomputed.
            if (pivots && l < m - 1 && rdiag[j] != 0.0) {
                double alj = a.at(l, j);
                if (std::fabs(alj) >= std::fabs(rdiag[j])) {
                    rdiag[j] = num_norm2(m - l - 1, lda, &a.at(l + 1, j));
                    work[j] = rdiag[j];
                } else {
                    double q = alj / rdiag[j];
                    double f = 1.0 - q * q;
                    rdiag[j] *= std::sqrt(f > 0.0 ? f : 0.0);
                }
            }
        }
        for (int c = 0; c < nb; ++c) {
            double t = 0.0;
            for (int i = l; i < m; ++i) t += a.at(i, l) * b(i, c);
            t *= h;
            for (int i = l; i < m; ++i) b(i, c) += t * a.at(i, l);
        }
    }
    return deficient;
}
