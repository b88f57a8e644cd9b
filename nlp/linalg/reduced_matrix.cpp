// Packed reshaping, the free submatrix and the reduced-space matrices Z' H_FF Z and
// Z M Z'. Everything works on packed storage with caller-supplied vectors; a product
// of size n_free x n_red is never stored.
#include "nlp/linalg/reduced_matrix.h"

#include "nlp/linalg/linalg_internal.h"
#include "numeric/numeric.h"

namespace {

// y := A v for the packed symmetric A of order k and v[i * inc].
void sym_matvec(const double *A, int k, const double *v, long inc, double *y) {
    // y must not overlap v, which is read again for each row. The stride lets v be a row of Z (inc
    // 1) or a column (inc ld).
    for (int i = 0; i < k; ++i) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += A[num_packed_sym_index(i, j)] * v[j * inc];
        y[i] = s;
    }
}

// Opens a row and column for variable k in a packed matrix that holds only the variables with flag
// 0. flags[k] must still be nonzero on entry, or m would count k as already stored. values is
// indexed by variable number, not by packed position.
void reshape_insert(int mode, int n, int k, const int *flags, const double *values, double *A) {
    int m = 0, l = 0;
    for (int j = 0; j < n; ++j)
        if (flags[j] == 0) {
            ++m;
            if (j < k) ++l;
        }
    long o = static_cast<long>(l) * (l + 1) / 2;
    long t = static_cast<long>(m) * (m + 1) / 2;
    long shift = m + 1;
    // Growing from order m to m + 1 adds m + 1 entries, so everything after row k's place moves up
    // by that much. Copying from the top down is needed because the ranges overlap. With m = 2 and
    // l = 1, entries 1 and 2 move to 4 and 5.
    for (long q = t - 1; q >= o; --q) A[q + shift] = A[q];
    long w = o;
    long rd = o + shift;
    for (int j = 0; j < k; ++j)
        if (flags[j] == 0) A[w++] = mode == 5 ? 0.0 : values[j];
    A[w++] = mode == 5 ? values[0] : values[k];
    for (int r = k + 1; r < n; ++r) {
        if (flags[r] != 0) continue;
        for (int j = 0; j <= r; ++j) {
            if (j == k) {
                A[w++] = mode == 5 ? 0.0 : values[r];
            } else if (flags[j] == 0) {
                A[w++] = A[rd++];
            }
        }
    }
}

}  // namespace

// Modes 1 to 3 remove rows and columns, 4 resets one in place, 5 and 6 insert one, and other
// values do nothing. The removals compact forwards, which works because the write position never
// passes the read position.
void nlp_packed_reshape(int mode, int n, int k, const int *flags, const double *values,
                        double *A) {
    switch (mode) {
    case 1: {
        // When k is the last row, the leading triangle is already the result.
        if (k >= n - 1) return;
        // For n = 3 and k = 1 the write starts at 1 and the read at 3: a20 goes to slot 1, a21 is
        // skipped and a22 goes to slot 2.
        long w = num_packed_index(k, 0);
        long rd = num_packed_index(k + 1, 0);
        for (int r = k + 1; r < n; ++r) {
            for (int j = 0; j < k; ++j) A[w++] = A[rd++];
            ++rd;
            for (int j = k + 1; j <= r; ++j) A[w++] = A[rd++];
        }
        return;
    }
    case 2: {
        long w = 0, rd = 0;
        for (int i = 0; i < n; ++i) {
            if (i == k) {
                // A holds entries only for k and the variables with flag 0, so row k takes up one
                // entry per such variable before it, plus its diagonal. Flagged rows are not
                // stored and move neither position.
                for (int j = 0; j < k; ++j)
                    if (flags[j] == 0) ++rd;
                ++rd;
                continue;
            }
            if (flags[i] != 0) continue;
            for (int j = 0; j <= i; ++j) {
                if (j == k)
                    ++rd;
                else if (flags[j] == 0)
                    A[w++] = A[rd++];
            }
        }
        return;
    }
    case 3: {
        long w = 0, rd = 0;
        for (int i = 0; i < n; ++i) {
            if (flags[i] != 0) {
                // Here A is the full matrix of order n, so a dropped row still has i + 1 entries
                // to step over.
                rd += i + 1;
                continue;
            }
            for (int j = 0; j <= i; ++j, ++rd)
                if (flags[j] == 0) A[w++] = A[rd];
        }
        return;
    }
    case 4: {
        // Walks the same layout as mode 2 without moving anything: row and column k become 0 and
        // the diagonal becomes values[0].
        long pos = 0;
        for (int i = 0; i < n; ++i) {
            if (i == k) {
                for (int j = 0; j < k; ++j)
                    if (flags[j] == 0) A[pos++] = 0.0;
                A[pos++] = values[0];
                continue;
            }
            if (flags[i] != 0) continue;
            for (int j = 0; j <= i; ++j) {
                if (j == k)
                    A[pos++] = 0.0;
                else if (flags[j] == 0)
                    ++pos;
            }
        }
        return;
    }
    case 5:
    case 6:
        reshape_insert(mode, n, k, flags, values, A);
        return;
    default:
        return;
    }
}

void nlp_free_submatrix(int form, int n, int n_free, const int *fl, const double *H, double *out,
                        double *diag_out, double *work) {
    if (form == 2) {
        // The diagonal is saved first because out may be H, which the zero fill would destroy.
        // With fl = {2, 0} and H = (1, 2, 3), out becomes {3, 0, 1}.
        for (int v = 0; v < n; ++v) diag_out[v] = H[v];
        long len = static_cast<long>(n_free) * (n_free + 1) / 2;
        for (long q = 0; q < len; ++q) out[q] = 0.0;
        for (int i = 0; i < n_free; ++i) out[num_packed_index(i, i)] = diag_out[fl[i]];
        return;
    }
    if (out != H) {
        long w = 0;
        // The symmetric index is needed because fl may be out of order, so fl[k] can exceed fl[i].
        for (int i = 0; i < n_free; ++i)
            for (int k = 0; k <= i; ++k) out[w++] = H[num_packed_sym_index(fl[i], fl[k])];
        return;
    }
    // In place: bring variable fl[i] to position i by symmetric interchanges of the
    // whole matrix; diag_out tracks each variable's position, work each position's variable.
    for (int i = 0; i < n_free; ++i)
        if (fl[i] < 0 || fl[i] >= n) nlp_internal_abort();
    // Both arrays hold whole numbers stored as doubles, and each needs n entries.
    double *pos = diag_out;
    double *var = work;
    for (int v = 0; v < n; ++v) pos[v] = var[v] = v;
    for (int i = 0; i < n_free; ++i) {
        int v = fl[i];
        int p = static_cast<int>(pos[v]);
        if (p == i) continue;
        // A variable already placed would come from before i: the list repeats it.
        if (p < i) nlp_internal_abort();
        nlp_packed_swap(out, n, i, p);
        // The displaced variable's new position must be recorded, because fl may ask for it later.
        // With n = 3 and fl = {2, 0}, the order goes from 0, 1, 2 to 2, 1, 0 and then to 2, 0, 1.
        int u = static_cast<int>(var[i]);
        var[i] = v;
        var[p] = u;
        pos[v] = i;
        pos[u] = p;
    }
}

// Forms one column of H_FF Z at a time in work and takes its products with columns 0 to i of Z,
// which yields the packed rows in order. For n_red above 1, H is read again for each column, so
// out must not overlap it.
void nlp_reduced_hessian_z(int form, int n, int n_free, int n_red, int ld, const int *fl,
                           const double *H, const double *Z, double *out, double *work,
                           double *rowbuf) {
    if (n_red <= 0) return;
    auto z = [&](long j, long i) { return Z[j * ld + i]; };
    if (n_free <= 0) {
        long len = static_cast<long>(n_red) * (n_red + 1) / 2;
        for (long q = 0; q < len; ++q) out[q] = 0.0;
        return;
    }
    long w = 0;
    if (form == 2) {
        for (int i = 0; i < n_red; ++i) {
            for (int j = 0; j < n_free; ++j) work[j] = H[fl[j]] * z(j, i);
            for (int m = 0; m <= i; ++m) {
                double s = 0.0;
                for (int j = 0; j < n_free; ++j) s += work[j] * z(j, m);
                out[w++] = s;
            }
        }
        return;
    }
    // Symmetry lets each off-diagonal pair be counted once and doubled: z = (1, 2) and packed H =
    // {4, 1, 3} give 4 + 4 + 12 = 20.
    if (n_red == 1) {
        double q = 0.0;
        for (int j = 0; j < n_free; ++j) {
            double off = 0.0;
            for (int l = 0; l < j; ++l) off += z(l, 0) * z(j, 0) * H[num_packed_sym_index(fl[j], fl[l])];
            q += 2.0 * off + z(j, 0) * z(j, 0) * H[num_packed_sym_index(fl[j], fl[j])];
        }
        out[0] = q;
        return;
    }
    for (int i = 0; i < n_red; ++i) {
        for (int j = 0; j < n_free; ++j) {
            int fj = fl[j];
            double s = 0.0;
            if (rowbuf) {
                // Row fj whole: the stored part left of the diagonal, then down column fj.
                for (int v = 0; v < n; ++v) rowbuf[v] = H[num_packed_sym_index(fj, v)];
                for (int l = 0; l < n_free; ++l) s += rowbuf[fl[l]] * z(l, i);
            } else {
                for (int l = 0; l < n_free; ++l) s += H[num_packed_sym_index(fj, fl[l])] * z(l, i);
            }
            work[j] = s;
        }
        for (int m = 0; m <= i; ++m) {
            double s = 0.0;
            for (int j = 0; j < n_free; ++j) s += work[j] * z(j, m);
            out[w++] = s;
        }
    }
}

// Uses only the diagonal of H and overwrites H with the reduced matrix. The diagonal is therefore
// copied to work before anything is written.
void nlp_reduced_diag_hessian_z(int n_free, int n_red, int ld, const int *fl, double *H,
                                const double *Z, double *work) {
    for (int j = 0; j < n_free; ++j) work[j] = H[num_packed_index(fl[j], fl[j])];
    if (n_red <= 0) return;
    long w = 0;
    for (int i = 0; i < n_red; ++i)
        for (int m = 0; m <= i; ++m) {
            double s = 0.0;
            for (int j = 0; j < n_free; ++j) s += work[j] * Z[static_cast<long>(j) * ld + i] *
                                                 Z[static_cast<long>(j) * ld + m];
            H[w++] = s;
        }
}

// Computes Z M Z' and stores each entry at its variables' positions in out. Entries that involve a
// variable outside the list are left as they were, so the caller must set them.
void nlp_expand_reduced_matrix(int n_free, int n_red, int ld, const int *fl, const double *M,
                               const double *Z, double *out, double *work) {
    auto z = [&](long j, long i) { return Z[j * ld + i]; };
    for (int j = 0; j < n_free; ++j) {
        // work holds M times row j of Z and is needed only for n_red above 1; the smaller cases
        // are handled directly below.
        if (n_red > 1) sym_matvec(M, n_red, Z + static_cast<long>(j) * ld, 1, work);
        for (int l = 0; l <= j; ++l) {
            double v;
            if (n_red <= 0) {
                v = 0.0;
            } else if (n_red == 1) {
                v = M[0] * z(j, 0) * z(l, 0);
            } else {
                v = 0.0;
                for (int k = 0; k < n_red; ++k) v += work[k] * z(l, k);
            }
            out[num_packed_sym_index(fl[j], fl[l])] = v;
        }
    }
}

void nlp_packed_congruence(int mode, int m, int n, int ld, const double *A, const double *Z,
                           double *out, double *work) {
    // Out-of-range modes are folded into valid ones: above 3 acts as 2, below 0 as 1. Modes 0 and
    // 1 take A of order m and give order n, while 2 and 3 take order n and give order m; odd modes
    // add to out.
    if (mode > 3) mode = 2;
    if (mode < 0) mode = 1;
    const bool add = mode == 1 || mode == 3;
    long w = 0;
    if (mode <= 1) {
        // Z' A Z: column p of Z is Z[r * ld + p].
        for (int p = 0; p < n; ++p) {
            sym_matvec(A, m, Z + p, ld, work);
            for (int i = 0; i <= p; ++i, ++w) {
                double s = 0.0;
                for (int r = 0; r < m; ++r) s += work[r] * Z[static_cast<long>(r) * ld + i];
                out[w] = add ? out[w] + s : s;
            }
        }
        return;
    }
    // Z A Z': row o of Z is Z[o * ld + 0 .. n-1].
    for (int o = 0; o < m; ++o) {
        sym_matvec(A, n, Z + static_cast<long>(o) * ld, 1, work);
        for (int p = 0; p <= o; ++p, ++w) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += work[k] * Z[static_cast<long>(p) * ld + k];
            out[w] = add ? out[w] + s : s;
        }
    }
}

// Computes B A B for packed symmetric A and B, lower triangle only. It needs no work array, at the
// price of recomputing t for each j, so the cost grows as the fourth power of n. out must be
// separate from A and B, which are read throughout.
void nlp_packed_sandwich(int add, int n, const double *A, const double *B, double *out) {
    long w = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j, ++w) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) {
                double t = 0.0;
                for (int l = 0; l < n; ++l) t += B[num_packed_sym_index(i, l)] * A[num_packed_sym_index(k, l)];
                s += t * B[num_packed_sym_index(j, k)];
            }
            out[w] = add ? out[w] + s : s;
        }
}
