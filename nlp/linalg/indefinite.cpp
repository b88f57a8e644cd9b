// Bunch-Kaufman factorisation of a packed symmetric matrix with its determinant and
// inertia summary, the inverse and the two solves from that factor.
#include "nlp/linalg/indefinite.h"

#include <cmath>
#include <utility>

#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

namespace {

// Balances 1 x 1 against 2 x 2 pivots: with a largest off-diagonal of 1.5, a diagonal of 1 is kept
// as pivot because 0.64 * 1.5 = 0.96.
constexpr double kAlpha = 0.6403882032022076;   // (1 + sqrt 17) / 8

// A const view that still writes through vec, so the caller's tolerance vector comes back in
// pivoted row order, in step with the factor.
struct TolSource {
    double *vec;   // per-row tolerances, permuted with the rows; null: one value
    double one;
    double at(int k) const { return vec ? vec[k] : one; }
    void swap(int i, int p) const {
        if (vec) std::swap(vec[i], vec[p]);
    }
};

// Only the lower triangle is stored, so callers pass i >= j.
inline double &A(double *a, long i, long j) { return a[num_packed_index(i, j)]; }

// Running determinant, normalised to a decimal mantissa after every factor.
struct DetAccumulator {
    double m = 1.0;
    double x = 0.0;
    // Multiplies in one factor and stores the result at once. From m = 1, x = 0, a factor 250
    // gives m = 2.5, x = 2.
    void mul(double e, DeterminantInertia *s) {
        m *= e;
        // Must precede the scaling loops: a zero mantissa would stay below 1 however often it is
        // multiplied by 10. With finite factors the product then stays at mantissa 0, exponent 1.
        if (std::fabs(m) <= kNumTiny) {
            m = 0.0;
            x = 1.0;
            s->mantissa = 0.0;
            s->exponent = 1.0;
            return;
        }
        // A non-finite product cannot be normalised; it is stored as it is.
        if (std::isfinite(m)) {
            while (std::fabs(m) < 1.0) {
                m *= 10.0;
                x -= 1.0;
            }
            while (std::fabs(m) >= 10.0) {
                m /= 10.0;
                x += 1.0;
            }
        }
        s->mantissa = m;
        s->exponent = x;
    }
};

void count_value(DeterminantInertia *s, double e, double tol) {
    // A value equal to its tolerance counts as zero; a NaN passes all three tests and is not
    // counted.
    if (tol >= std::fabs(e))
        s->zero += 1.0;
    else if (e > 0.0)
        s->positive += 1.0;
    else if (e < 0.0)
        s->negative += 1.0;
}

// Walks the diagonal blocks from the top. The inertia is counted even for a singular matrix, while
// the determinant is accumulated only when no pivot was skipped.
void summarise(int n, int result, const TolSource &tol, const double *a, const int *pivots,
               DeterminantInertia *s) {
    s->mantissa = 1.0;
    s->exponent = 0.0;
    s->positive = s->negative = s->zero = 0.0;
    DetAccumulator det;
    int j = 0;
    while (j < n) {
        // Skipped rows carry non-negative pivots, even when a 2 x 2 block was chosen for them, so
        // they are counted one by one by their diagonal entries.
        if (pivots[j] >= 0) {
            double e = a[num_packed_index(j, j)];
            if (result == 0) det.mul(e, s);
            count_value(s, e, tol.at(j));
            j += 1;
        } else {
            // A 2 x 2 block is represented by e0 and q, whose product is its determinant. They are
            // not its eigenvalues, but the pivot test makes that determinant negative, so one
            // value of each sign is right. Diagonals 1 and 1 with off-diagonal 2 give q = 2, e0 =
            // 0.5 - 2 = -1.5 and the product -3 = 1 - 4. Dividing by q first avoids forming the
            // full product of the diagonals.
            double q = std::fabs(a[num_packed_index(j + 1, j)]);
            double e0 = q > kNumTiny ? (a[num_packed_index(j, j)] / q) * a[num_packed_index(j + 1, j + 1)] - q : 0.0;
            if (result == 0) {
                det.mul(e0, s);
                det.mul(q, s);
            }
            count_value(s, e0, tol.at(j));
            count_value(s, q, tol.at(j + 1));
            j += 2;
        }
    }
    // Singular is reported as mantissa 0 with exponent 0, distinct from a product that vanished,
    // which has exponent 1.
    if (result != 0) {
        s->mantissa = 0.0;
        s->exponent = 0.0;
    }
}

// Eliminates from the last row up, so the leading block of order k + 1 is what remains to be
// factored. Row k ends up holding the negated multipliers, which is why the inverse and the solves
// add where one would expect a subtraction. The result is the number of skipped rows.
template <bool W>
NUM_BODY int bk_factor_body(int n, const TolSource &tol, DeterminantInertia *summary, double *a,
                            int *pivots) {
    int result = 0;
    int k = n - 1;
    while (k >= 0) {
        // The last single row has no off-diagonal entries to scan; the search below needs k >= 1.
        if (k == 0) {
            pivots[0] = 0;
            if (tol.at(0) >= std::fabs(A(a, 0, 0))) result += 1;
            break;
        }
        double absakk = std::fabs(A(a, k, k));
        int imax = 0;
        double colmax = std::fabs(A(a, k, 0));
        for (int j = 1; j < k; ++j) {
            double v = std::fabs(A(a, k, j));
            if (v > colmax) {
                colmax = v;
                imax = j;
            }
        }
        int kstep = 1;
        bool interchange = false;
        // Here colmax exceeds zero for finite input, since a zero colmax passes the first test.
        // With a diagonal of 0.1 and colmax = rowmax = 1, a diagonal of 2 at imax is swapped in as
        // a 1 x 1 pivot, whereas a 0 there leads to a 2 x 2 block.
        if (!(absakk >= kAlpha * colmax)) {
            double rowmax = 0.0;
            for (int j = 0; j < imax; ++j) rowmax = std::fmax(rowmax, std::fabs(A(a, imax, j)));
            // The rest of row imax lies in column imax below its diagonal. Running to j = k
            // includes the colmax entry, so rowmax >= colmax and the division below is by a
            // nonzero value.
            for (int j = imax + 1; j <= k; ++j) rowmax = std::fmax(rowmax, std::fabs(A(a, j, imax)));
            if (std::fabs(A(a, imax, imax)) >= kAlpha * rowmax) {
                interchange = true;
            } else if (absakk >= kAlpha * colmax * (colmax / rowmax)) {
                // 1 x 1 on row k without an interchange
            } else {
                kstep = 2;
                interchange = imax != k - 1;
            }
        }
        // The tolerance decides only whether the chosen block is used.
        if (tol.at(k) >= std::fmax(absakk, colmax)) {
            pivots[k] = k;
            if (kstep == 2) pivots[k - 1] = k - 1;
            result += kstep;
            k -= kstep;
            continue;
        }
        if (interchange) {
            int i = kstep == 1 ? k : k - 1;
            // The swap covers only the leading block of order k + 1. Multipliers of rows already
            // eliminated are not rearranged, so the inverse and the solves must apply each
            // interchange at its own step.
            nlp_packed_swap(a, k + 1, imax, i);
            tol.swap(i, imax);
        }
        if (kstep == 1) {
            double r = 1.0 / A(a, k, k);
            double *rowk = a + num_packed_index(k, 0);
            // Descending j matters: row j needs the original rowk[0..j], and rowk[j] is
            // overwritten only afterwards. With row k = (2, 4) and a(0,0) = 3, g = -0.5 and a(0,0)
            // becomes 2.
            for (int j = k - 1; j >= 0; --j) {
                double g = -r * rowk[j];
                double *rowj = a + num_packed_index(j, 0);
                for (int l = 0; l <= j; ++l) rowj[l] = rowk[l] * g + rowj[l];
                rowk[j] = g;
            }
            pivots[k] = interchange ? imax : k;
            k -= 1;
        } else {
            // The top block has no rows left to update; -1 decodes to row 0, which means no
            // interchange.
            if (k == 1) {
                pivots[0] = pivots[1] = -1;
                break;
            }
            double *rowk = a + num_packed_index(k, 0);
            double *rowk1 = a + num_packed_index(k - 1, 0);
            // Scaling by the off-diagonal entry keeps the block solve well conditioned: the pivot
            // test bounds |u * v| by about kAlpha squared, 0.41, so 1 - u * v stays away from
            // zero.
            double G = 1.0 / rowk[k - 1];
            double u = rowk[k] * G;
            double v = rowk1[k - 1] * G;
            double t = 1.0 / (1.0 - u * v);
            for (int j = k - 2; j >= 0; --j) {
                double y = rowk[j] * G;
                double z = rowk1[j] * G;
                double wk = (v * y - z) * t;
                double wk1 = (z * u - y) * t;
                double *rowj = a + num_packed_index(j, 0);
                for (int l = 0; l <= j; ++l) rowj[l] = rowk[l] * wk + rowk1[l] * wk1 + rowj[l];
                rowk[j] = wk;
                rowk1[j] = wk1;
            }
            // Both rows of a block store -(p + 1), where p is the row exchanged with k - 1; the
            // added 1 keeps row 0 distinguishable. For k = 5, imax = 2 gives -3, and no
            // interchange gives -5, decoding to 4.
            pivots[k] = pivots[k - 1] = interchange ? -(imax + 1) : -k;
            k -= 2;
        }
    }
    if (summary) summarise(n, result, tol, a, pivots, summary);
    return result;
}

// y := B w for the packed leading block B of order k, into out (distinct from w).
inline void leading_product(const double *a, int k, const double *w, double *out) {
    for (int i = 0; i < k; ++i) {
        const double *rowi = a + num_packed_index(i, 0);
        double s = 0.0;
        for (int j = 0; j <= i; ++j) s += w[j] * rowi[j];
        // Assigning here, before later rows add to out[i], means out needs no clearing.
        out[i] = s;
        for (int j = 0; j < i; ++j) out[j] = rowi[j] * w[i] + out[j];
    }
}

// Grows the inverse from the top: on reaching k, the leading block of order k already holds its
// own inverse. Needs a factor with result 0, because skipped rows hold no multipliers and their
// pivots are divided by unchecked. work takes up to n - 1 values.
template <bool W>
NUM_BODY void nlp_bk_inverse_body(int n, double *a, const int *pivots, double *work) {
    int k = 0;
    while (k < n) {
        int size;
        if (pivots[k] >= 0) {
            size = 1;
            double *rowk = a + num_packed_index(k, 0);
            rowk[k] = 1.0 / rowk[k];
            if (k > 0) {
                // The multipliers are saved because the product overwrites their row, and the
                // diagonal correction needs both old and new values.
                for (int j = 0; j < k; ++j) work[j] = rowk[j];
                leading_product(a, k, work, rowk);
                double s = 0.0;
                for (int j = 0; j < k; ++j) s += work[j] * rowk[j];
                rowk[k] += s;
            }
        } else {
            size = 2;
            double *rowk = a + num_packed_index(k, 0);
            double *rowk1 = a + num_packed_index(k + 1, 0);
            // Inverts the block scaled by |Q|, c being |Q| over its determinant. P = R = 1, Q = 2
            // give c = -2/3, diagonals -1/3 and off-diagonal 2/3.
            double P = rowk[k], Q = rowk1[k], R = rowk1[k + 1];
            double r = 1.0 / std::fabs(Q);
            double c = r / ((P * r) * R * r - 1.0);
            rowk[k] = R * r * c;
            rowk1[k] = -(r * Q * c);
            rowk1[k + 1] = c * P * r;
            if (k > 0) {
                for (int j = 0; j < k; ++j) work[j] = rowk1[j];
                leading_product(a, k, work, rowk1);
                double s = 0.0;
                for (int j = 0; j < k; ++j) s += work[j] * rowk1[j];
                rowk1[k + 1] += s;
                s = 0.0;
                // Row k must still hold its multipliers here, so it is transformed only after this
                // cross term.
                for (int j = 0; j < k; ++j) s += rowk[j] * rowk1[j];
                rowk1[k] += s;
                for (int j = 0; j < k; ++j) work[j] = rowk[j];
                leading_product(a, k, work, rowk);
                s = 0.0;
                for (int j = 0; j < k; ++j) s += work[j] * rowk[j];
                rowk[k] += s;
            }
        }
        // The interchange is undone last, on the block including the rows just finished; both
        // pivot signs decode to the exchanged row.
        int kp = pivots[k] >= 0 ? pivots[k] : -(pivots[k] + 1);
        if (kp != k) nlp_packed_swap(a, k + size, kp, k);
        k += size;
    }
}

// Forward and backward phases; with use_tol only 1 x 1 pivots above tol are used.
template <bool W>
NUM_BODY void bk_solve_body(int n, int nrhs, int stride, bool use_tol, double tol, const double *a,
                            double *x, const int *pivots) {
    for (int c = 0; c < nrhs; ++c) {
        // Right-hand sides are the columns of x, stored by rows, and are solved one at a time.
        auto X = [&](long r) -> double & { return x[r * stride + c]; };
        int k = n - 1;
        while (k >= 0) {
            const double *rowk = a + num_packed_index(k, 0);
            if (pivots[k] >= 0) {
                double d = rowk[k];
                // The test is signed, so with use_tol negative pivots are left out too: such a row
                // is not divided and contributes nothing, but its interchanges still happen.
                bool used = !use_tol || d > tol;
                if (k > 0) {
                    if (pivots[k] != k) std::swap(X(k), X(pivots[k]));
                    if (used) {
                        double xk = X(k);
                        for (int j = 0; j < k; ++j) X(j) = rowk[j] * xk + X(j);
                    }
                }
                if (used) X(k) = X(k) / d;
                k -= 1;
            } else {
                const double *rowk1 = a + num_packed_index(k - 1, 0);
                if (k > 1) {
                    int p = -(pivots[k] + 1);
                    if (p != k - 1) std::swap(X(k - 1), X(p));
                    if (!use_tol) {
                        double xk = X(k), xk1 = X(k - 1);
                        for (int j = 0; j <= k - 2; ++j) X(j) = rowk[j] * xk + rowk1[j] * xk1 + X(j);
                    }
                }
                if (!use_tol) {
                    double h = 1.0 / rowk[k - 1];
                    double g = rowk[k] * h;
                    double o = rowk1[k - 1] * h;
                    double t = 1.0 / (g * o - 1.0);
                    // Both right-hand values are read before either unknown is stored.
                    double bk = X(k) * h;
                    double bk1 = X(k - 1) * h;
                    X(k) = (o * bk - bk1) * t;
                    X(k - 1) = (g * bk1 - bk) * t;
                }
                k -= 2;
            }
        }
        // The transposed factor is applied in the opposite order, from the top, with each
        // interchange after its product instead of before.
        k = 0;
        while (k < n) {
            const double *rowk = a + num_packed_index(k, 0);
            if (pivots[k] >= 0) {
                bool used = !use_tol || rowk[k] > tol;
                if (k > 0) {
                    if (used) {
                        double s = X(k);
                        for (int j = 0; j < k; ++j) s += rowk[j] * X(j);
                        X(k) = s;
                    }
                    if (pivots[k] != k) std::swap(X(k), X(pivots[k]));
                }
                k += 1;
            } else {
                if (k > 0) {
                    if (!use_tol) {
                        // Only columns below k are multipliers; rowk1[k] belongs to the diagonal
                        // block and was used in the first phase.
                        const double *rowk1 = a + num_packed_index(k + 1, 0);
                        double s0 = X(k), s1 = X(k + 1);
                        for (int j = 0; j < k; ++j) s0 += rowk[j] * X(j);
                        for (int j = 0; j < k; ++j) s1 += rowk1[j] * X(j);
                        X(k) = s0;
                        X(k + 1) = s1;
                    }
                    // k is now the first row of the pair, the same row the first phase exchanged
                    // as k - 1. The swap is made even when the block is left out, to restore the
                    // order of x.
                    int p = -(pivots[k] + 1);
                    if (p != k) std::swap(X(k), X(p));
                }
                k += 2;
            }
        }
    }
}

template <bool W>
NUM_BODY int nlp_bk_factor_body(int n, double *tol, DeterminantInertia *summary, double *a,
                                int *pivots) {
    return bk_factor_body<W>(n, TolSource{tol, 0.0}, summary, a, pivots);
}
template <bool W>
NUM_BODY int nlp_bk_factor_tol_body(int n, double tol, DeterminantInertia *summary, double *a,
                                    int *pivots) {
    return bk_factor_body<W>(n, TolSource{nullptr, tol}, summary, a, pivots);
}
template <bool W>
NUM_BODY void nlp_bk_solve_body(int n, int nrhs, int stride, const double *a, double *x,
                                const int *pivots) {
    bk_solve_body<W>(n, nrhs, stride, false, 0.0, a, x, pivots);
}
template <bool W>
NUM_BODY void nlp_bk_solve_tol_body(int n, int nrhs, int stride, double tol, const double *a,
                                    double *x, const int *pivots) {
    bk_solve_body<W>(n, nrhs, stride, true, tol, a, x, pivots);
}

}  // namespace

NUM_DISPATCH(int, nlp_bk_factor,
             (int n, double *tol, DeterminantInertia *summary, double *a, int *pivots),
             (n, tol, summary, a, pivots))
NUM_DISPATCH(int, nlp_bk_factor_tol,
             (int n, double tol, DeterminantInertia *summary, double *a, int *pivots),
             (n, tol, summary, a, pivots))
NUM_DISPATCH(void, nlp_bk_inverse, (int n, double *a, const int *pivots, double *work),
             (n, a, pivots, work))
NUM_DISPATCH(void, nlp_bk_solve,
             (int n, int nrhs, int stride, const double *a, double *x, const int *pivots),
             (n, nrhs, stride, a, x, pivots))
NUM_DISPATCH(void, nlp_bk_solve_tol,
             (int n, int nrhs, int stride, double tol, const double *a, double *x,
              const int *pivots),
             (n, nrhs, stride, tol, a, x, pivots))
