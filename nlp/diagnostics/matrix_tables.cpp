// The Hessian, crossproduct, Jacobian and covariance tables at the starting point and
// at the solution, read from the work stream; every summary computed here is written
// back into its block so that readers of the stream find it.
#include "nlp/diagnostics/diag_internal.h"

#include "module/module.h"

namespace {

// Reads the matrices stored in the work stream, prints them as tables and hands them to the job's
// output callback. nlp_matrix_tables_for first announces the call through an event, then decides
// which blocks to show, allocates one shared buffer and goes through Jacobian, crossproducts,
// Hessians and covariance. In the stream a MatrixSummary stands directly before its matrix values,
// at the byte offset the directory gives; a negative offset means there is no block. Matrices are
// kept in the sense of a minimisation, so signs are turned on the way out when the problem is a
// maximisation.
typedef int (*OutputFn)(NlpProblem *p, int event, const double *matrix);

OutputFn output_fn(const NlpProblem *p) {
    return p->job && p->job->output_fn ? reinterpret_cast<OutputFn>(p->job->output_fn) : nullptr;
}

// Negating a matrix turns the sign of every eigenvalue, so the two counts trade places while the
// zero count stays.
void swap_counts(MatrixSummary *s) {
    double t = s->positive;
    s->positive = s->negative;
    s->negative = t;
}

void negate(double *m, int64_t len) {
    for (int64_t e = 0; e < len; ++e) m[e] = -m[e];
}

// State shared by the blocks of one call. The buffer holds one matrix at a time, and each block
// shown overwrites the one before.
struct Tables {
    NlpProblem *p;
    void *file;
    int flag;
    int32_t dir[13];
    double *buffer;
};

// Shows one stored matrix of the given kind (Hessian kinds are negated for a
// maximisation before they are printed or handed over).
void show_block(Tables &t, int kind, int slot, int order, int form, bool print, bool emit, int event) {
    NlpProblem *p = t.p;
    const int64_t len = diag_matrix_len(order, form);
    // Kinds 8 and 9 are shown along with the crossproducts but turn sign like the Hessians; kinds
    // 3 and 4 keep theirs.
    const bool hessian_kind = kind == 1 || kind == 2 || kind == 6 || kind == 7 || kind == 8 || kind == 9;
    MatrixSummary s;
    nlp_stream_seek(t.file, t.dir[slot]);
    nlp_stream_read(t.file, &s, sizeof s);
    nlp_stream_read(t.file, t.buffer, 8 * len);
    const bool computed = !(s.negative < 0);
    const bool flip = p->maximize && hessian_kind;
    if (flip) {
        negate(t.buffer, len);
        if (computed) swap_counts(&s);
    }
    // Printing computes a missing summary as a side effect; without printing it is computed
    // silently, so that it can still be stored.
    if (print) nlp_matrix_kind_table(p, kind, t.flag, t.buffer, &s, 0);
    else if (!computed) nlp_matrix_summary(p, kind, t.flag, 0, t.buffer, &s);
    // Writes back only a summary that was missing before and exists now. If the computation was
    // switched off or failed, the marker is still negative and the block stays as it was.
    if (!computed && !(s.negative < 0)) {
        // The summary is stored in the minimised function's sense.
        MatrixSummary stored = s;
        if (flip) swap_counts(&stored);
        nlp_stream_seek(t.file, t.dir[slot]);
        nlp_stream_write(t.file, &stored, sizeof stored);
        // The stream stands right behind the summary just written, which is where the matrix
        // starts, so no seek is needed. The values come back in the stored sense and must be
        // negated again for the callback.
        nlp_stream_read(t.file, t.buffer, 8 * len);
        if (flip) negate(t.buffer, len);
    }
    OutputFn fn = output_fn(p);
    if (emit && fn) fn(p, event, t.buffer);
}

}  // namespace

int nlp_matrix_tables(NlpProblem *p, int flag) {
    NlpDerivRequests rq = nlp_job_requests(p);
    nlp_matrix_tables_for(p, flag, &rq);
    return 0;
}

// Flag -1 only sends event 10 to the callback, flag 1 marks the solution and flag 0 the starting
// point. Tables are skipped when there is neither a callback nor a print level.
void nlp_matrix_tables_for(NlpProblem *p, int flag, const NlpDerivRequests *rq) {
    OutputFn fn = output_fn(p);
    if (fn) {
        if (flag == -1) fn(p, 10, nullptr);
        else if (flag == 1) fn(p, 0, nullptr);
        else if (p->technique != kNlpNone) fn(p, -1, nullptr);
    }
    if (flag == -1) return;
    if (!fn && p->print_level == 0.0) return;
    if (!rq->need_jacobian && !rq->need_hessian && !rq->need_xprod && !rq->need_nlc_jacobian && !rq->need_covariance)
        return;
    void *file = diag_stream(p);
    if (!file) return;
    Tables t{p, file, flag, {}, nullptr};
    nlp_stream_read_directory(file, t.dir, 13);
    // Without an optimisation technique the call with flag 0 shows none of these matrices; a call
    // with flag 1 still does.
    const bool start_none = flag == 0 && p->technique == kNlpNone;
    const bool show_xprod = !start_none && rq->need_xprod && t.dir[kSlotXprod] >= 0 &&
                            (rq->print_xprod || rq->emit_xprod);
    const bool show_hess = !start_none && rq->need_hessian && t.dir[kSlotHessian] >= 0 &&
                           (rq->print_hessian || rq->emit_hessian);
    // Covariance exists only at the solution. Unlike the other matrices it has no emit switch: a
    // callback is enough to have it read.
    const bool show_cov = flag == 1 && t.dir[kSlotCovariance] >= 0 && rq->need_covariance && (rq->print_cov || fn);
    const bool show_jac = !start_none && rq->need_jacobian && t.dir[kSlotJacobian] >= 0 &&
                          (rq->print_jacobian || rq->emit_jacobian);

    // With n = 5, one active bound and one active constraint, a is 2 and the reduced matrices have
    // order nf = 3. They are shown only when a lies strictly between 0 and n.
    const int n = p->n, a = p->n_active_bounds + p->n_active, nf = n - a;
    const bool general = p->has_linear || p->has_nonlinear;
    bool reduced = a > 0 && a < n && p->conset_mode != kNlpConsetRange && (!general || p->conset_mode != kNlpConsetNone);
    if (a >= n) {
        // A note that fails is reported; the tables go on.
        if (rq->print_hessian) diag_note(p, host_message_object(kNlpMsgs, kNlpMsgMatrixAllActive, "Hessian"), true, 'c');
        if (rq->print_xprod) diag_note(p, host_message_object(kNlpMsgs, kNlpMsgMatrixAllActive, "Cross Product Jacobian"), true, 'c');
    }

    // One buffer for every matrix of the call: the largest packed, Jacobian or covariance size.
    int64_t doubles = static_cast<int64_t>(n) * (n + 1) / 2;
    // For n = 4 the packed size is 10, but a Jacobian of 5 rows needs 20 and decides the size.
    // Widening to 64 bits before multiplying avoids int overflow.
    if (show_jac && static_cast<int64_t>(p->m) * n > doubles) doubles = static_cast<int64_t>(p->m) * n;
    void *pool = diag_pool_create(8 * doubles + 64);
    t.buffer = static_cast<double *>(nlp_pool_alloc(pool, 8 * (doubles > 0 ? doubles : 1)));
    if (!pool || host_error_state() != 0 || !t.buffer) {
        diag_pool_destroy(pool);
        if (show_jac) nlp_message_note(p, kNlpMsgNoWorkMemory);
        return;
    }

    if (show_jac) {
        nlp_rows_read_all(p, t.buffer);
        // Negated before both uses, so table and callback see the derivatives of the function
        // being maximised.
        if (p->maximize) negate(t.buffer, static_cast<int64_t>(p->m) * n);
        if (rq->print_jacobian) nlp_print_matrix(p->output, "JacobianMat", p->m, n, t.buffer, p->param_names, kNlpMsgTitleJacobian, kNlpMsgTableJacobian);
        if (rq->emit_jacobian && fn) fn(p, 1, t.buffer);
        zmsgsav(0);
    }
    // This must agree with kind_form: show_block reads as many values as this form implies, while
    // the table is laid out by the form kind_form returns.
    const int red_hess = general ? 0 : rq->hess_out_form, red_xprod = general ? 0 : rq->xprod_out_form;
    if (show_xprod) {
        show_block(t, 3, kSlotXprod, n, rq->xprod_out_form, rq->print_xprod, rq->emit_xprod, 2);
        if (reduced && t.dir[kSlotXprodRed] >= 0)
            show_block(t, 4, kSlotXprodRed, nf, red_xprod, rq->print_xprod, rq->emit_xprod, 4);
        if (reduced && t.dir[kSlotLagXprod] >= 0) {
            show_block(t, 8, kSlotLagXprod, n, 0, rq->print_xprod, rq->emit_xprod, 11);
            show_block(t, 9, kSlotLagXprodRed, nf, 0, rq->print_xprod, rq->emit_xprod, 12);
        }
    }
    if (show_hess) {
        show_block(t, 1, kSlotHessian, n, rq->hess_out_form, rq->print_hessian, rq->emit_hessian, 3);
        if (reduced && t.dir[kSlotHessianRed] >= 0)
            show_block(t, 2, kSlotHessianRed, nf, red_hess, rq->print_hessian, rq->emit_hessian, 5);
        if (reduced && t.dir[kSlotLagHessian] >= 0) {
            show_block(t, 6, kSlotLagHessian, n, 0, rq->print_hessian, rq->emit_hessian, 7);
            show_block(t, 7, kSlotLagHessianRed, nf, 0, rq->print_hessian, rq->emit_hessian, 8);
        }
    }
    if (show_cov) {
        // The form follows from the block's length: the standard errors come right after it.
        const int64_t len = (static_cast<int64_t>(t.dir[kSlotStdErrors]) - t.dir[kSlotCovariance] - 40) / 8;
        // The 40 bytes taken off are the summary. For n = 3 a block of 64 bytes leaves 3 values,
        // hence diagonal, and one of 88 leaves 6, hence packed. At n = 1 both forms hold one
        // value, and packed is taken.
        const int form = (len == n && n > 1) ? kNumStorageDiagonal : 0;
        MatrixSummary s;
        nlp_stream_seek(file, t.dir[kSlotCovariance]);
        nlp_stream_read(file, &s, sizeof s);
        nlp_stream_read(file, t.buffer, 8 * diag_matrix_len(n, form));
        if (rq->print_cov) nlp_matrix_kind_table(p, 5, flag, t.buffer, &s, form);
        if (fn) {
            // Printing a packed covariance has turned the buffer into correlations, so the
            // covariance is read afresh for the callback.
            nlp_stream_seek(file, t.dir[kSlotCovariance]);
            nlp_stream_read(file, &s, sizeof s);
            nlp_stream_read(file, t.buffer, 8 * diag_matrix_len(n, form));
            fn(p, 6, t.buffer);
        }
    }
    diag_pool_destroy(pool);
}
