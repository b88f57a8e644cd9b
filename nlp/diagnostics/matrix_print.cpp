// The optimizer's matrices as tables: the one-request matrix print of the output
// object, the table of one matrix kind with its title and labels, and the summary of
// eigenvalue signs and determinant printed under it.
#include "nlp/diagnostics/diag_internal.h"

#include "module/module.h"
#include "nlp/linalg/nlp_linalg.h"
#include "numeric/numeric.h"

namespace {

// Turns a matrix into one attribute list, sends it to the output object as a table, and prints
// notes on its determinant and eigenvalue signs below it. nlp_matrix_kind_table picks storage
// form, labels and title for a kind, then calls nlp_print_matrix and summary_in_form in that
// order, so the notes follow their table. A negative count below zero in MatrixSummary means the
// summary is still to be computed; otherwise the stored figures are printed as they are. For the
// packed covariance, the caller's matrix and summary are overwritten with those of the correlation
// matrix.
OutputAttr word_attr(int key, int type, const void *p) {
    OutputAttr a = mod_attr_object(key, const_cast<void *>(p));
    a.type = static_cast<uint8_t>(type);
    return a;
}

void *make_string(const char *s) { return host_make_string(s, static_cast<int64_t>(std::strlen(s))); }

// A title of 0 gives the table no caption, since nlp_print_matrix then passes a null text.
struct KindInfo {
    int title, label;
    const char *table;
};
// Indexed directly by kind, so entry 0 is only a filler. Kind 5 has title 0 because
// covariance_title chooses its title at run time.
const KindInfo kKinds[10] = {
    {0, 0, ""},
    {kNlpMsgTitleHessian, kNlpMsgTableHessian, "HessianMat"},
    {kNlpMsgTitleProjHessian, kNlpMsgTableHessian, "HessianMat"},
    {kNlpMsgTitleCrossprod, kNlpMsgTitleCrossprod, "CrossJacobian"},
    {kNlpMsgTitleProjCrossprod, kNlpMsgTitleProjCrossprod, "CrossJacobian"},
    {0, kNlpMsgTableCovariance, "CovMat"},
    {kNlpMsgTitleLagrangeHessian, kNlpMsgTableHessian, "HessianMat"},
    {kNlpMsgTitleProjLagrangeHessian, kNlpMsgTableHessian, "HessianMat"},
    {kNlpMsgTitleLagrangeCrossprod, kNlpMsgTableJacobian, "HessianMat"},
    {kNlpMsgTitleProjLagrangeCrossprod, kNlpMsgTableJacobian, "HessianMat"}};

// These kinds have order n less the active bounds and constraints; the others have the full order
// n.
bool reduced_kind(int kind) { return kind == 2 || kind == 4 || kind == 7 || kind == 9; }

// Returns 2 for a diagonal matrix and 0 for a packed one where it decides itself. With bounds
// alone a reduced matrix keeps the form of the full one, but linear or nonlinear constraints force
// packed storage. Kinds 6 to 9 are packed.
int kind_form(const NlpProblem *p, int kind, int cov_form) {
    const NlpDerivRequests rq = nlp_job_requests(p);
    const bool general = p->has_linear || p->has_nonlinear;
    switch (kind) {
    case 1: return rq.hess_out_form;
    case 2: return general ? 0 : rq.hess_out_form;
    case 3: return rq.xprod_out_form;
    case 4: return general ? 0 : rq.xprod_out_form;
    case 5: return cov_form == 2 ? 2 : 0;
    }
    return 0;
}

int covariance_title(const NlpProblem *p, int t) {
    // Covariance types 1..6 (M, H, J, B, E, U); any other has the plain title.
    if (p->least_squares) {
        // Least-squares titles are looked up one by one, so their message numbers need not be
        // consecutive. Index 0 is never read, as t starts at 1.
        static const int ls[7] = {kNlpMsgTitleCovariance, kNlpMsgTitleCovMLsq, kNlpMsgTitleCovHLsq, kNlpMsgTitleCovJLsq,
                                  kNlpMsgTitleCovBLsq,    kNlpMsgTitleCovELsq, kNlpMsgTitleCovULsq};
        return t >= 1 && t <= 6 ? ls[t] : kNlpMsgTitleCovariance;
    }
    // The return below computes the title by offset: t = 3 gives kNlpMsgTitleCovM + 2, which is
    // the J title. Renumbering the messages must keep this run intact.
    static_assert(kNlpMsgTitleCovH == kNlpMsgTitleCovM + 1 && kNlpMsgTitleCovJ == kNlpMsgTitleCovM + 2 &&
                  kNlpMsgTitleCovB == kNlpMsgTitleCovM + 3 && kNlpMsgTitleCovE == kNlpMsgTitleCovM + 4 &&
                  kNlpMsgTitleCovU == kNlpMsgTitleCovM + 5);
    return t >= 1 && t <= 6 ? kNlpMsgTitleCovM + (t - 1) : kNlpMsgTitleCovariance;
}

// Notes of the summary; false once one failed.
bool summary_note(NlpProblem *p, void *text, bool with_280) { return diag_note(p, text, with_280, 99) >= 0; }

}  // namespace

// The shape selects the layout: 1 or more is a full matrix of that many rows, 0 a packed symmetric
// one, -1 a diagonal, -2 the two rows Parms and Grad, -3 the Parms row alone. Failures are
// reported to the host and not returned, so callers carry on.
void nlp_print_matrix(void *output, const char *name, int shape, int n, const double *values,
                      const NlpName *labels, int title, int label) {
    if (shape < -3) return;
    HostMemory *mem = mod_root ? mod_root->memory : nullptr;
    NlpName *made = nullptr;
    // The request names every column (and row): a block of at least 1000 labels, one per
    // row for a larger matrix.
    const int64_t made_bytes = static_cast<int64_t>(sizeof(NlpName)) * (n > 1000 ? n : 1000);
    if (!labels) {
        made = mem ? static_cast<NlpName *>(mod_alloc(mem, made_bytes, 0x2004)) : nullptr;
        if (!made) {
            host_report_status(nullptr, static_cast<int>(0x80000803u));
            return;
        }
        for (int k = 1; k <= n; ++k) {
            char buf[8];
            host_make_indexed_name(buf, "X", k);
            // "X" and the digits of k, as the indexed name keeps them (8 characters at most).
            int len = 2;
            // For k = 123 the loop counts at 123 and at 12, giving length 4. From k = 10000000 the
            // name would need nine characters and is cut to the eight that buf holds.
            for (int v = k; v >= 10; v /= 10) ++len;
            if (len > 8) len = 8;
            NlpName &e = made[k - 1];
            std::memset(e.text, 0, sizeof e.text);
            std::memcpy(e.text, buf, static_cast<size_t>(len));
            e.len = static_cast<int16_t>(len);
        }
        labels = made;
    }
    NlpName row_names[2];
    std::memset(row_names, 0, sizeof row_names);
    row_names[0].len = 5;
    std::memcpy(row_names[0].text, "Parms", 5);
    row_names[1].len = 4;
    std::memcpy(row_names[1].text, "Grad", 4);

    int rows = n;
    const char *storage = "sb";
    const NlpName *row_labels = labels;
    // A rectangular matrix goes without row names; the row-name attribute is then left out of the
    // request.
    if (shape >= 1) {
        rows = shape;
        storage = "rb";
        row_labels = nullptr;
    } else if (shape == -1) {
        storage = "db";
    } else if (shape == -2) {
        rows = 2;
        storage = "rb";
        row_labels = row_names;
    } else if (shape == -3) {
        rows = 1;
        storage = "rb";
        row_labels = row_names;
    }
    // Twelve is the exact count when row names are present, so another attribute needs a larger
    // array.
    OutputAttr a[12];
    int k = 0;
    a[k++] = mod_attr_text(kOutKeyTemplate, host_format_object("Lume.NLP.%*s", static_cast<int>(std::strlen(name)), name));
    a[k++] = mod_attr_text(kOutKeyName, make_string(name));
    a[k++] = mod_attr_text(kOutKeyLabel, host_label_text(kNlpMsgs, label));
    a[k++] = mod_attr_text(kOutKeyCaption, title ? host_label_text(kNlpMsgs, title) : nullptr);
    a[k++] = word_attr(kOutKeyMatrix, kAttrWord11, values);
    a[k++] = mod_attr_int(kOutKeyRows, rows);
    a[k++] = mod_attr_int(kOutKeyColumns, n);
    a[k++] = word_attr(kOutKeyColumnNames, kAttrWord7, labels);
    if (row_labels) a[k++] = word_attr(kOutKeyRowNames, kAttrWord7, row_labels);
    a[k++] = mod_attr_counted(kOutKeyStorageForm, storage, 2);
    a[k++] = mod_attr_int(kOutKeyLayout, 1);
    a[k++] = mod_attr_int(kOutKeyFullForm, 1);
    int st = output ? mod_invoke_method(output, nullptr, kOutMatrix, k, a) : -1;
    if (st < 0) host_report_status(nullptr, st);
    // The generated labels are referenced by the request, so they are released only after the
    // method has returned, with the size they were allocated with.
    if (made) mod_free(mem, made, made_bytes);
}

namespace {

// Computes the summary if it is missing, then prints it on request. When noeignum is set, the
// order is below 1 or memory runs out, s stays unchanged, and its negative marker tells the caller
// that nothing was computed.
void summary_in_form(NlpProblem *p, int kind, int flag, int print, double *matrix, MatrixSummary *s, int form) {
    if (p->job && p->job->noeignum) return;
    const int k = reduced_kind(kind) ? p->n - p->n_active_bounds - p->n_active : p->n;
    if (k < 1) return;
    if (s->negative < 0) {
        if (k == 1) {
            double v = matrix[0];
            if (std::fabs(v) <= kNumMinNormal) {
                *s = MatrixSummary{0.0, 1.0, 0.0, 0.0, 1.0};
                return;
            }
            // Splits the single value into a mantissa of size 1 to below 10 and a power of ten:
            // 250 becomes 2.5 and 2, -0.04 becomes -4 and -2. Zero was handled above because the
            // second loop would never end on it.
            double m = v, e = 0.0;
            while (std::fabs(m) >= 10.0) m /= 10.0, e += 1.0;
            while (std::fabs(m) < 1.0) m *= 10.0, e -= 1.0;
            *s = MatrixSummary{m, e, v > 0 ? 1.0 : 0.0, v < 0 ? 1.0 : 0.0, 0.0};
            return;
        }
        const NlpJob *job = p->job;
        // The inertia test factors its matrix: a copy, since the caller's matrix serves on
        // (the covariance becomes the correlation matrix).
        const int64_t len = diag_matrix_len(k, form);
        // 24 bytes per row cover the two double arrays and the int pivots, which take 20; the copy
        // adds 8 * len.
        void *pool = diag_pool_create(static_cast<int64_t>(k) * 24 + 8 * len + 64);
        double *scale = static_cast<double *>(nlp_pool_alloc(pool, 8 * static_cast<int64_t>(k)));
        double *tols = static_cast<double *>(nlp_pool_alloc(pool, 8 * static_cast<int64_t>(k)));
        int *piv = static_cast<int *>(nlp_pool_alloc(pool, 4 * static_cast<int64_t>(k)));
        double *copy = static_cast<double *>(nlp_pool_alloc(pool, 8 * len));
        if (!pool || host_error_state() != 0 || !scale || !tols || !piv || !copy) {
            diag_pool_destroy(pool);
            return;
        }
        std::memcpy(copy, matrix, 8 * static_cast<size_t>(len));
        // The cast writes the result straight into s, so MatrixSummary and DeterminantInertia must
        // keep the same layout. Without a job, fixed default tolerances apply.
        nlp_inertia_determinant(1, form, k,
                                job ? job->asingular : kDiagTiny154, job ? job->msingular : 1e-12,
                                job ? job->vsingular : 1e-8, copy, reinterpret_cast<DeterminantInertia *>(s),
                                scale, tols, piv);
        diag_pool_destroy(pool);
    }
    if (!print) return;
    // A double ends near 1.8e308, so from exponent 308 on, mantissa and exponent are printed
    // separately. Below that, 2.5 and 2 print as 250, and a zero eigenvalue makes the determinant
    // exactly 0.
    if (s->exponent < 308) {
        double value = s->zero > 0 ? 0.0 : s->mantissa * std::pow(10.0, s->exponent);
        if (!summary_note(p, host_message_object(kNlpMsgs, kNlpMsgDeterminant, value), false)) return;
    } else if (!summary_note(p, host_message_object(kNlpMsgs, kNlpMsgDeterminantExp, s->mantissa, s->exponent), false)) {
        return;
    }
    void *text;
    const bool xprod = kind == 3 || kind == 4;
    // A maximum wants negative curvature, so here the positive and zero eigenvalues are the ones
    // reported, and having neither means negative definite.
    if (p->maximize && !xprod) {
        if (s->positive > 0 && s->zero > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenPosZero, s->positive, s->zero);
        else if (s->positive > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenPos, s->positive);
        else if (s->zero > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenZero, s->zero);
        else text = host_message_object(kNlpMsgs, kNlpMsgNegativeDefinite);
    } else if (xprod) {
        // A crossproduct matrix has no negative eigenvalues in exact arithmetic, so those counted
        // come from rounding and are reported as zero: one zero and two negative give 3.
        double z = s->zero + s->negative;
        text = z > 0 ? host_message_object(kNlpMsgs, kNlpMsgEigenZero, z) : host_message_object(kNlpMsgs, kNlpMsgPositiveDefinite);
    } else {
        if (s->negative > 0 && s->zero > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenNegZero, s->negative, s->zero);
        else if (s->negative > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenNeg, s->negative);
        else if (s->zero > 0) text = host_message_object(kNlpMsgs, kNlpMsgEigenZero, s->zero);
        else text = host_message_object(kNlpMsgs, kNlpMsgPositiveDefinite);
    }
    if (!summary_note(p, text, true)) return;
    // Only the Hessian that governs the free directions is judged: the full one with nothing
    // active, or the projected one. Nonlinear constraints rule the note out, since their own
    // curvature then counts too.
    const bool hessian = (kind == 1 && p->n_active_bounds + p->n_active == 0) || kind == 2;
    const double wrong = p->maximize ? s->positive : s->negative;
    if (hessian && !p->has_nonlinear && wrong >= 1)
        summary_note(p, host_message_object(kNlpMsgs, flag == 1 ? kNlpMsgWrongCurvature : kNlpMsgStartWrongCurvature), true);
}

}  // namespace

void nlp_matrix_summary(NlpProblem *p, int kind, int flag, int print, double *matrix, MatrixSummary *s) {
    summary_in_form(p, kind, flag, print, matrix, s, kind_form(p, kind, 0));
}

// Prints the table and its notes for kinds 1 to 9 and ignores others. Kind 5 in packed form leaves
// correlations in matrix and their summary in s, so a caller that still needs the covariance must
// read it again.
void nlp_matrix_kind_table(NlpProblem *p, int kind, int flag, double *matrix, MatrixSummary *s, int cov_form) {
    if (kind < 1 || kind > 9) return;
    const int form = kind_form(p, kind, cov_form);
    const int shape = form == 2 ? -1 : 0;
    const bool reduced = reduced_kind(kind);
    const int k = reduced ? p->n - p->n_active_bounds - p->n_active : p->n;
    // Rows of a reduced matrix do not correspond to the full parameter list, so null labels make
    // nlp_print_matrix generate X1, X2 and so on.
    const NlpName *labels = reduced ? nullptr : p->param_names;
    const KindInfo &info = kKinds[kind];
    if (kind != 5) {
        nlp_print_matrix(p->output, info.table, shape, k, matrix, labels, info.title, info.label);
        summary_in_form(p, kind, flag, 1, matrix, s, form);
        zmsgsav(0);
        return;
    }
    NlpDerivRequests rq = nlp_job_requests(p);
    const int t = nlp_cov_resolved_type(p, &rq);
    nlp_print_matrix(p->output, "CovMat", shape, k, matrix, labels, covariance_title(p, t), info.label);
    double v, scale;
    nlp_cov_scale(p, t, &v, &scale, 0);
    if (diag_note(p, host_message_object(kNlpMsgs, kNlpMsgCovFactor, scale), true, 99) < 0) return;
    summary_in_form(p, kind, flag, 1, matrix, s, form);
    // A diagonal covariance has no off-diagonal entries to turn into correlations, so the second
    // table is skipped.
    if (form == 2) {
        zmsgsav(0);
        return;
    }
    const int n = p->n;
    // The variances are saved first because the loop below sets each diagonal to 1 while later
    // rows still need the earlier ones.
    for (int i = 0; i < n; ++i) p->work[i] = matrix[num_packed_index(i, i)];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            double cc = p->work[i] * p->work[j];
            // Variances 4 and 9 with covariance 3 give g = 1/6 and a correlation of 0.5. A product
            // that is zero, tiny or negative gives correlation 0 instead of a division by zero or
            // the root of a negative number.
            double g = cc <= kNumMinNormal ? 0.0 : 1.0 / std::sqrt(cc);
            matrix[num_packed_index(i, j)] *= g;
        }
        matrix[num_packed_index(i, i)] = 1.0;
    }
    // Marks the summary as missing again, so that the correlation matrix gets its own instead of
    // repeating that of the covariance.
    s->mantissa = s->exponent = 0.0;
    s->negative = -1.0;
    nlp_print_matrix(p->output, "CorrParm", 0, n, matrix, labels, kNlpMsgTitleApproxCorr, kNlpMsgTableCorrelation);
    summary_in_form(p, 5, flag, 1, matrix, s, 0);
    zmsgsav(0);
}
