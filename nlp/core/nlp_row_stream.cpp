// The row stream of a least-squares Jacobian: records by parameter (sparse or dense)
// or by function, written one at a time and streamed back for products,
// crossproducts and the whole matrix.
#include "module/module.h"
#include "nlp/core/nlp_internal.h"


namespace {

// Ceiling for a term or a running sum, one hundredth of the largest double (about 1.798e308), so
// the tests against it trip while the arithmetic is still finite.
constexpr double kBigTerm = 1.7976931348623156e306;
// Ten times 2^-53, relative to the largest entry of a record: when that entry is 1000, entries of
// magnitude up to about 1.11e-12 are not stored.
constexpr double kSparseRel = 1.110223024625157e-15;

bool all_ones_exponent(double v) { return nlp_is_missing_or_inf(v); }

// Calls visit(k, value) for each stored entry of the next record of a by-parameter
// stream of the given kind.
template <class Visit> void read_record(void *file, int kind, int m, double *buffer, Visit visit) {
    // The index is read alone first, because the negative end marker has no value behind it.
    // Reading it leaves the stream at the start of the next record. Entries dropped when the
    // record was written are not visited, so a visitor has to treat them as zero.
    if (kind == 0) {
        for (;;) {
            int32_t k;
            nlp_stream_read(file, &k, 4);
            if (k < 0) return;
            double v;
            nlp_stream_read(file, &v, 8);
            visit(k, v);
        }
    }
    // Dense records are read value by value: m may exceed every work vector.
    (void)buffer;
    for (int k = 0; k < m; ++k) {
        double v;
        nlp_stream_read(file, &v, 8);
        visit(k, v);
    }
}

// Rewinds and consumes the 4-byte kind, which leaves the stream at record 0. Every reader below
// starts here and then takes the records strictly in order.
int32_t read_kind(void *file) {
    int32_t kind;
    nlp_stream_seek(file, 0);
    nlp_stream_read(file, &kind, 4);
    return kind;
}

}  // namespace

// Record 0 rewinds the stream and writes the kind; later records go wherever the stream stands.
// Records must therefore be written in order, with one kind throughout and no seek or read of the
// stream in between.
void nlp_rows_write(NlpProblem *p, int kind, int record, int stride, double *values) {
    VT_ASSERT(kind >= 0 && kind <= 2);
    void *file = p->row_stream;
    if (record == 0) {
        int32_t k = kind;
        nlp_stream_seek(file, 0);
        nlp_stream_write(file, &k, 4);
    }
    // Both dense forms take their values as consecutive doubles, m for one parameter or n for one
    // function; stride is used by the sparse form only.
    if (kind == 1) {
        nlp_stream_write(file, values, 8 * static_cast<int64_t>(p->m));
        return;
    }
    if (kind == 2) {
        nlp_stream_write(file, values, 8 * static_cast<int64_t>(p->n));
        return;
    }
    // A first pass finds the scale of the record. Missing and infinite values are set to 0 in the
    // caller's array, so that they neither set the scale nor get stored.
    double largest = 0.0;
    for (int k = 0; k < p->m; ++k) {
        double &v = values[static_cast<int64_t>(k) * stride];
        if (all_ones_exponent(v)) v = 0.0;
        if (std::fabs(v) > largest) largest = std::fabs(v);
    }
    // An entry must exceed this to be stored. The lower limit keeps the threshold above zero when
    // the whole record is zero.
    double t = std::fmax(kSparseRel * largest, kNumMinNormal);
    for (int k = 0; k < p->m; ++k) {
        double v = values[static_cast<int64_t>(k) * stride];
        if (!(std::fabs(v) > t)) continue;
        int32_t index = k;
        nlp_stream_write(file, &index, 4);
        nlp_stream_write(file, &v, 8);
    }
    // The marker is written even when no entry passed the threshold, since the reader finds the
    // end of a sparse record only by it.
    int32_t end = -1;
    nlp_stream_write(file, &end, 4);
}

// Forms y[k] as the sum over i of J[k][i] * x[i], with x of length n and y of length m. x and y
// must not overlap, since y is written while x is still being read.
void nlp_rows_transpose_product(NlpProblem *p, const double *x, double *y) {
    void *file = p->row_stream;
    const int m = p->m, n = p->n;
    int32_t kind = read_kind(file);
    if (kind == 0 || kind == 1) {
        for (int k = 0; k < m; ++k) y[k] = 0.0;
        for (int i = 0; i < n; ++i)
            read_record(file, kind, m, p->work, [&](int k, double v) { y[k] += v * x[i]; });
        return;
    }
    // With function records each y[k] is finished from one record. The record is held in p->work,
    // so neither x nor y may be that vector, and it needs room for n doubles.
    for (int k = 0; k < m; ++k) {
        nlp_stream_read(file, p->work, 8 * static_cast<int64_t>(n));
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += p->work[i] * x[i];
        y[k] = s;
    }
}

// Fills A as m rows of n, entry (k, i) at A[k * n + i], whichever way the stream is ordered.
void nlp_rows_read_all(NlpProblem *p, double *A) {
    void *file = p->row_stream;
    const int m = p->m, n = p->n;
    int32_t kind = read_kind(file);
    if (kind == 2) {
        for (int k = 0; k < m; ++k) nlp_stream_read(file, A + static_cast<int64_t>(k) * n, 8 * static_cast<int64_t>(n));
        return;
    }
    // Sparse records leave out small entries, so the matrix has to start at zero.
    for (int64_t e = 0; e < static_cast<int64_t>(m) * n; ++e) A[e] = 0.0;
    for (int i = 0; i < n; ++i) {
        if (kind == 0) {
            read_record(file, 0, m, nullptr, [&](int k, double v) { A[static_cast<int64_t>(k) * n + i] = v; });
        } else {
            // Record i is column i, so its values land n apart: with n = 3 and i = 1 they go to
            // A[1], A[4] and A[7].
            for (int k = 0; k < m; ++k) nlp_stream_read(file, A + static_cast<int64_t>(k) * n + i, 8);
        }
    }
}

int nlp_rows_accumulate_term(NlpProblem *p, double *sum, double f_k, double s, double v_k, int xprod_mode) {
    double term;
    if (!xprod_mode) {
        // The product is tested by division before it is formed. With both factors above 1 the
        // quotient cannot overflow, and if either is at most 1 the product is no larger than the
        // other factor. For s = v_k = 1e200, 1e200 exceeds 1.8e306 / 1e200, so the term is refused
        // and *sum stays as it was.
        if (std::fabs(s) > 1 && std::fabs(v_k) > 1 && std::fabs(s) >= kBigTerm / std::fabs(v_k)) return kRowsOverflow;
        term = s * v_k;
    } else if (p->least_squares) {
        double a = s * f_k, b = f_k * v_k;
        if (std::fabs(a) > 1 && std::fabs(b) > 1 && std::fabs(a) >= kBigTerm / std::fabs(b)) return kRowsOverflow;
        term = a * b;
    } else {
        // A residual that is tiny in absolute terms or against |p->f| contributes nothing instead
        // of a huge quotient. The tests matter only for |f_k| below 1, because dividing by
        // anything larger cannot enlarge the product.
        double floor = std::fmax(std::fabs(p->f) * kNlpRelEps14, kNlpTiny304);
        if (std::fabs(f_k) < 1 && (std::fabs(f_k) <= floor || std::fabs(s * v_k) >= std::fabs(f_k) * kBigTerm))
            term = 0.0;
        else
            term = s * v_k / f_k;
    }
    if (term == 0.0) return kRowsDone;
    // Only a term with the sign of the sum can push it past the ceiling; opposite signs shrink it.
    // With a sum of 1e306 and a term of 1e306 the room left is about 0.8e306, so the sum becomes
    // kNumBig and the overflow is returned.
    if (term > 0 && *sum >= 0) {
        if (term >= kBigTerm || term >= kBigTerm - *sum) {
            *sum = kNumBig;
            return kRowsOverflow;
        }
    } else if (term < 0 && *sum <= 0) {
        if (-term >= kBigTerm || -term >= kBigTerm + *sum) {
            *sum = -kNumBig;
            return kRowsOverflow;
        }
    }
    *sum += term;
    return kRowsDone;
}

int nlp_rows_scan(NlpProblem *p, int last, const double *f, const double *v, double *out) {
    return nlp_rows_scan_mode(p, last, f, v, out, 0);
}

// Each call rewinds and reads records 0 to last, inclusive. On overflow in record q, out[0..q-1]
// are set and out[q] is not. Function records (kind 2) abort the run, as they do not hold one
// parameter's values together.
int nlp_rows_scan_mode(NlpProblem *p, int last, const double *f, const double *v, double *out, int xprod_mode) {
    void *file = p->row_stream;
    int32_t kind = read_kind(file);
    if (kind == 2) host_abort(9999, 0);
    for (int q = 0; q <= last; ++q) {
        double sum = 0.0;
        bool failed = false;
        // read_record has no early exit, so after a failure the visitor ignores the remaining
        // entries of the record.
        read_record(file, kind, p->m, p->work, [&](int k, double s) {
            if (!failed && nlp_rows_accumulate_term(p, &sum, f[k], s, v[k], xprod_mode) != kRowsDone) failed = true;
        });
        if (failed) return kRowsOverflow;
        out[q] = sum;
    }
    return kRowsDone;
}
