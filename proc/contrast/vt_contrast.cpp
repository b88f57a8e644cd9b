// CONTRAST statements: the approximate Wald F test of each statement's expressions at
// the estimates, one row per statement in the table Contrasts.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

bool is_contrast(const ParsedStatement *s) { return std::memcmp(s->name, "CONTRAST", 8) == 0; }

void put_label(ProcContext *ctx, int width, const char *text, int len) {
    std::memset(ctx->label_buf, ' ', static_cast<size_t>(width));
    if (text && len > 0) std::memcpy(ctx->label_buf, text, static_cast<size_t>(len < width ? len : width));
}

}  // namespace

int vt_contrast_statements(ProcContext *ctx) {
    const int rows = ctx->n_contrast_rows, n = ctx->n_params, max_rows = ctx->contrast_rows_max;
    if (ctx->note_level) host_message(kVtMsgs, kVtMsgNoteComputing, rows == 1 ? "contrast" : "contrasts");
    if (vt_inference_evaluate(ctx, "CONTRAST") != 0) return 1;

    // Work of the tests: the xtax vector, the row marks and the pivots of the largest statement.
    const size_t bytes = sizeof(double) * static_cast<size_t>(n + 1) + static_cast<size_t>(rows) + static_cast<size_t>(max_rows) + 8;
    char *block = static_cast<char *>(mod_alloc(mod_root->memory, bytes, kMemDefault));
    if (!block) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusError);
        return 1;
    }
    VtWaldWork w{ctx->contrast_packed, ctx->contrast_work, reinterpret_cast<double *>(block), nullptr};
    uint8_t *bad = reinterpret_cast<uint8_t *>(block + sizeof(double) * static_cast<size_t>(n + 1));
    w.pivots = reinterpret_cast<char *>(bad + rows);
    double *J = ctx->contrast_gradients;
    vt_inference_jacobian(ctx->contrast_deps, ctx->contrast_dep_values, rows, n, J, bad);

    VtEstimation *e = vt_estimation(ctx);
    const double *V = vt_estimates_covariance(e);
    const int width = ctx->contrast_label_max > 0 ? ctx->contrast_label_max : 1;
    double numdf = 0, dendf = 0, fvalue = 0, probf = 0;
    ModTableWriter t = vt_table_writer(ctx);
    if (mod_table_create(t, {.name = "Contrasts", .label = kHostLabelContrasts, .create_option = true,
                             .table_flag = true, .table_count = rows})) {
        mod_table_column(t, {kOutTypeFixedText, "Label", ctx->label_buf, width,
                             host_label_text(kHostLabels, kHostLabelLabel)});
        mod_table_column(t, {kOutTypeDouble, "NumDF", &numdf, 0, host_label_text(kHostLabels, kHostLabelNumDf)});
        mod_table_column(t, {kOutTypeDouble, "DenDF", &dendf, 0, host_label_text(kHostLabels, kHostLabelDenDf)});
        mod_table_column(t, {kOutTypeDouble, "FValue", &fvalue, 0, host_label_text(kHostLabels, kHostLabelFValue)});
        mod_table_column(t, {kOutTypeDouble, "ProbF", &probf, 0, host_label_text(kHostLabels, kHostLabelProbF)});
        mod_table_columns_end(t);
    }

    int k = 0, first = 0;
    for (ParsedStatement *s = vt_parse_result()->first; s && k < ctx->n_contrast; s = s->next) {
        if (!is_contrast(s)) continue;
        const int m = ctx->contrast_rows[k];
        // The set-up sized the pivots for the largest statement and J for all their rows.
        VT_ASSERT(m <= max_rows && first + m <= rows);
        put_label(ctx, width, ctx->contrast_labels[k], ctx->contrast_label_len[k]);
        const OptionSlot *df = vt_slot(s, kVtContrastSlotDf);
        dendf = df && df->kind == kSlotNumber ? df->number : ctx->df;
        // An expression whose derivative is not finite is left out of the test, with a
        // warning naming it, so NumDF counts the others; its value goes with it, since a
        // rejected pivot must not carry an infinite value into the quadratic form.
        bool testable = V != nullptr;
        for (int i = 0; i < m; i++) {
            if (bad[first + i]) {
                w.vec[i] = 0;
                if (V) {
                    host_message(kVtMsgs, kVtMsgContrastRowDropped, i + 1, ctx->contrast_label_len[k], ctx->contrast_labels[k]);
                    mod_raise_severity(&ctx->severity, kStatusWarning);
                }
                continue;
            }
            w.vec[i] = *ctx->contrast_values[first + i];
            if (!std::isfinite(w.vec[i])) testable = false;
        }
        if (testable) {
            fvalue = vt_wald_f(J + static_cast<size_t>(first) * n, w.vec, m, n, V, ctx->singsweep, &w, &numdf);
            testable = std::isfinite(fvalue);
        }
        if (testable) {
            probf = num_f_upper_tail(fvalue, numdf, dendf);
            if (probf < 0) probf = num_missing;
        } else {
            if (V) {
                host_message(kVtMsgs, kVtMsgInferenceNotFinite, "CONTRAST", ctx->contrast_label_len[k], ctx->contrast_labels[k]);
                mod_raise_severity(&ctx->severity, kStatusWarning);
            }
            numdf = fvalue = probf = num_missing;
        }
        mod_table_row(t);
        first += m;
        k++;
    }
    mod_table_template(t, "Quen.VTR.Contrasts");
    mod_table_finish(t);
    mod_free_any(mod_root->memory, block);
    return 0;
}
