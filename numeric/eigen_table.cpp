// Eigen-decomposition with vectors (Householder reduction with the transformation
// kept, then implicit QL), the reciprocal rule that turns eigenvalues into a
// generalized inverse, and the Eigenvalues table with its note.
#include "numeric/eigen_table.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/fp.h"
#include "numeric/packed.h"
#include "numeric/vector.h"

namespace {

// Looks only at the exponent bits, so both infinities count as missing along with every NaN.
inline bool tol_missing(double tol) { return ((num_bits(tol) >> 52) & 0x7FF) == 0x7FF; }

// Every writer call must succeed before the next one is made; the first failure ends the table
// without a report to the caller, whose inverse does not depend on it.
void write_table(int n, double tol, const double *ev, const double *lam, void *output) {
    bool missing = tol_missing(tol);
    ModTableWriter w = mod_table_writer(output, kNlpMsgs, mod_report_output_status);
    if (!mod_table_create(w, {.name = "Eigenvalues", .label = kNlpMsgTableEigenvalues, .create_option = true}))
        return;
    // number, star and value are the storage the columns point to, so they must outlive the row
    // loop, which fills them before each mod_table_row.
    int32_t number = 0;
    OutputTextCell star{0, 2, "  "};
    double value = 0.0;
    // The width follows the largest row number: 3 up to n = 999, 4 up to 9999, then 5.
    OutputAttr number_width = mod_attr_int(kOutKeyItemWidth, n > 9999 ? 5 : (n > 999 ? 4 : 3));
    if (!mod_table_column(w, {.type = kOutTypeInt, .name = "Number", .storage = &number, .more = &number_width,
                              .more_count = 1}) ||
        !mod_table_column(w, {kOutTypeCounted, "Asterisk", &star, 2}) ||
        !mod_table_column(w, {kOutTypeDouble, "Eigenvalue", &value}) || !mod_table_columns_end(w) ||
        !mod_table_template(w, "Lume.NLP.Eigenvalues"))
        return;
    int stars = 0;
    for (int k = 0; k < n; k++) {
        // Without a tolerance the choice was made by num_eigen_inverse_table, and a zero in lam is
        // its only trace; with one, the eigenvalue itself is compared.
        bool zero = missing ? lam[k] == 0.0 : tol >= std::fabs(ev[k]);
        stars += zero;
        number = k + 1;
        star.text = zero ? "* " : "  ";
        value = ev[k];
        if (!mod_table_row(w))
            return;
    }
    if (!mod_table_end(w) || !mod_table_publish(w))
        return;
    if (stars > 0)
        mod_output_note(w, {host_message_object(kNlpMsgs, kNlpMsgEigenZeroMarked, stars, stars == 1 ? "" : "s",
                                                stars == 1 ? "is" : "are"),
                            1, true, 'c'});
}

}  // namespace

// Fills lam by one of three rules, chosen by whether tol is missing and whether zero_count is
// positive. lam must be complete before the table is written, because the table reads its zeros.
int num_eigen_inverse_table(int table_flag, int n, int zero_count, double tol, const double *ev, double *lam,
                            void *output) {
    int zeros = 0;
    if (tol_missing(tol) && zero_count > 0) {
        for (int k = 0; k < n; k++)
            lam[k] = ev[k];
        int lo = 0;
        // The <= picks the last of equally small values as the start of the window.
        for (int k = 1; k < n; k++)
            if (std::fabs(ev[k]) <= std::fabs(ev[lo]))
                lo = k;
        int hi = lo;
        lam[lo] = 0.0;
        // In ordered eigenvalues the next smallest magnitude always lies beside the window, so
        // only its two neighbours are compared; a tie goes left. For 5, 2, 0.1, -0.3, -4 and
        // zero_count 2, the window starts at 0.1 and takes -0.3, giving lam = 0.2, 0.5, 0, 0,
        // -0.25.
        for (int c = 1; c < zero_count && hi - lo + 1 < n; c++) {
            bool left = hi == n - 1 || (lo > 0 && std::fabs(ev[lo - 1]) <= std::fabs(ev[hi + 1]));
            if (left)
                lam[--lo] = 0.0;
            else
                lam[++hi] = 0.0;
        }
        // Exact zeros outside the window are caught here too, so nothing is divided by zero and
        // the count may exceed zero_count.
        for (int k = 0; k < n; k++) {
            if (lam[k] == 0.0)
                zeros++;
            else
                lam[k] = 1.0 / ev[k];
        }
    } else if (tol_missing(tol)) {
        // Exact zeros have no reciprocal; they are counted like any other zero set.
        for (int k = 0; k < n; k++) {
            if (ev[k] == 0.0) {
                lam[k] = 0.0;
                zeros++;
            } else {
                lam[k] = 1.0 / ev[k];
            }
        }
    } else {
        // The floor keeps reciprocals finite when tol is zero or negative: 1 / 2.225e-307 is about
        // 4.5e306.
        double t = std::fmax(2.2250738585072014e-307, tol);
        for (int k = 0; k < n; k++) {
            if (std::fabs(ev[k]) <= t) {
                lam[k] = 0.0;
                zeros++;
            } else {
                lam[k] = 1.0 / ev[k];
            }
        }
    }
    if (table_flag)
        write_table(n, tol, ev, lam, output);
    return zeros;
}

// The first loop reduces rows from the bottom, leaving each vector u in its row and its h in d[i].
// The second loop multiplies the reflections together from the top and replaces those h values
// with the real diagonal.
void num_tridiagonalize_full(int n, double *V, double *d, double *e) {
    auto a = [V, n](int i, int j) -> double & { return V[(long)i * n + j]; };
    for (int i = n - 1; i >= 1; i--) {
        int l = i - 1;
        double h = 0.0;
        // Row 1 has a single element left of the diagonal and is tridiagonal already, so scale 0
        // sends it past the reflection with h = 0.
        double scale = i >= 2 ? num_asum(&a(i, 0), 1, i) : 0.0;
        if (scale == 0.0) {
            e[i] = a(i, l);
        } else {
            for (int k = 0; k < i; k++) {
                a(i, k) /= scale;
                h += a(i, k) * a(i, k);
            }
            double f = a(i, l);
            double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
            e[i] = scale * g;
            h -= f * g;
            a(i, l) = f - g;
            // p = A u / h over the leading block, kept in e[0..i-1] (not yet in use).
            const double *u = &a(i, 0);
            double K = 0.0;
            for (int j = 0; j < i; j++) {
                e[j] = num_dot_checked(&a(j, 0), u, i) / h;
                K += u[j] * e[j];
            }
            K /= h + h;
            for (int j = 0; j < i; j++)
                e[j] -= K * u[j];  // q = p - K u
            for (int j = 0; j < i; j++) {
                double uj = u[j], qj = e[j];
                // Both triangles are updated because the products above read whole rows of the
                // leading block.
                for (int k = 0; k <= j; k++) {
                    double v = a(j, k) - (uj * e[k] + qj * u[k]);
                    a(j, k) = v;
                    a(k, j) = v;
                }
            }
        }
        d[i] = h;
    }
    e[0] = 0.0;
    if (n > 0)
        d[0] = 0.0;
    for (int j = 0; j < n; j++) {
        // d[j + 1] still holds the h of the next reflection here; the next pass overwrites it with
        // the diagonal element.
        double h_next = j + 1 < n ? d[j + 1] : 0.0;
        d[j] = a(j, j);
        a(j, j) = 1.0;
        if (j + 1 < n && h_next > 0.0) {
            const double *u = &a(j + 1, 0);
            for (int r = 0; r <= j; r++) {
                double g = num_dot_checked(&a(r, 0), u, j + 1);
                num_axpy(&a(r, 0), u, j + 1, -g / h_next);
            }
        }
        // Row j + 1 held u, so it may be cleared only after the reflection was applied. With the 1
        // set in the next pass, this extends the transformation by an identity row and column.
        if (j + 1 < n) {
            for (int k = 0; k <= j; k++) {
                a(j + 1, k) = 0.0;
                a(k, j + 1) = 0.0;
            }
        }
    }
}

// Uses explicit shifts: each one is subtracted from all remaining diagonal entries and summed in
// f. An entry is therefore too small by f until its own turn ends and f is added back.
int num_tridiag_ql_vectors(int n, double *V, double *d, double *e, int vectors) {
    if (n < 1)
        return 0;
    for (int i = 0; i < n - 1; i++)
        e[i] = e[i + 1];
    e[n - 1] = 0.0;
    double f = 0.0, tst = 0.0;
    for (int l = 0; l < n; l++) {
        // tst only grows, so a coupling is judged against the largest row seen so far.
        tst = std::fmax(tst, (std::fabs(e[l]) + std::fabs(d[l])) * kNumEpsHalf);
        int m = l;
        while (m < n - 1 && std::fabs(e[m]) > tst)
            m++;
        if (m > l) {
            int iter = 0;
            do {
                if (++iter > 50)
                    return -(l + 1);
                double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
                double r = std::fabs(g) <= 1.0 ? std::sqrt(g * g + 1.0) : std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0);
                double old = d[l];
                // With d = (2, 2) and e = 1, g is 0, d[l] becomes 1 and h = 1. The shifted matrix
                // has all entries 1 and is singular, so its eigenvalue 0 plus f = 1 gives the true
                // eigenvalue 1.
                d[l] = g >= 0.0 ? e[l] / (g + r) : e[l] / (g - r);
                double h = old - d[l];
                // Runs to n, not just to m, because f is later added to every remaining entry,
                // including those of other blocks.
                for (int k = l + 1; k < n; k++)
                    d[k] -= h;
                f += h;
                double p = d[m], c = 1.0, s = 0.0;
                for (int i = m - 1; i >= l; i--) {
                    g = c * e[i];
                    h = c * p;
                    if (std::fabs(e[i]) > std::fabs(p)) {
                        c = p / e[i];
                        r = std::sqrt(c * c + 1.0);
                        e[i + 1] = s * e[i] * r;
                        s = 1.0 / r;
                        c = c / r;
                    } else {
                        c = e[i] / p;
                        r = std::sqrt(c * c + 1.0);
                        e[i + 1] = s * p * r;
                        s = c / r;
                        c = 1.0 / r;
                    }
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    // Vectors are kept as rows, so each rotation works on two contiguous stretches
                    // of V.
                    if (vectors)
                        num_rotate_pair(V + (long)(i + 1) * n, 1, V + (long)i * n, 1, n, c, s);
                }
                e[l] = s * p;
                d[l] = c * p;
            } while (std::fabs(e[l]) > tst);
        }
        d[l] += f;
    }
    for (int i = 0; i < n - 1; i++) {
        int k = i;
        for (int j = i + 1; j < n; j++)
            if (d[j] > d[k])
                k = j;
        if (k != i) {
            double t = d[i];
            d[i] = d[k];
            d[k] = t;
            if (vectors)
                for (int c = 0; c < n; c++) {
                    double v = V[(long)i * n + c];
                    V[(long)i * n + c] = V[(long)k * n + c];
                    V[(long)k * n + c] = v;
                }
        }
    }
    return 0;
}

int num_eigenvalue_table(int table_flag, int storage, int n, int zero_count, double tol, double *A, double *ev,
                         double *V, double *w, void *output) {
    if (n < 1)
        return 0;
    // In diagonal storage the values of A are the eigenvalues; lambda' goes to w, while A, ev and
    // V are left alone.
    if (storage == kNumStorageDiagonal)
        return num_eigen_inverse_table(table_flag, n, zero_count, tol, A, w, output);
    // All further work is done in V, so A is still intact if the QL iteration fails.
    num_unpack_symmetric(A, V, n);
    num_tridiagonalize_full(n, V, ev, w);
    if (num_tridiag_ql_vectors(n, V, ev, w, 1) != 0)
        return -1;
    int zeros = num_eigen_inverse_table(table_flag, n, zero_count, tol, ev, w, output);
    // Moves lambda' to ev only after the table has used the original eigenvalues, and frees w to
    // hold a column of V below.
    std::memcpy(ev, w, sizeof(double) * n);
    // Lower triangle of sum_m lambda'_m v_m v_m', column by column; column j is
    // copied first because its own elements are overwritten while it is read.
    for (int j = 0; j < n; j++) {
        for (int m = 0; m < n; m++)
            w[m] = V[(long)m * n + j];
        // Pass j writes column j only and reads columns from j onwards, so no eigenvector element
        // is lost before its last use.
        for (int k = j; k < n; k++) {
            double s = 0.0;
            for (int m = 0; m < n; m++)
                s += w[m] * ev[m] * (k == j ? w[m] : V[(long)m * n + k]);
            V[(long)k * n + j] = s;
        }
    }
    num_pack_trailing_block(V, A, 1, n, n);
    return zeros;
}
