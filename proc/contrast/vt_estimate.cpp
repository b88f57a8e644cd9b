// ESTIMATE statements: each expression at the estimates with its delta-method standard
// error, t test and confidence limits (AdditionalEstimates), and on request the
// covariance, correlation and derivative matrices over all statements.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

// The comparison reads eight bytes and is case-sensitive, so name must hold at least eight bytes,
// with the keyword in capitals.
bool is_estimate(const ParsedStatement *s) { return std::memcmp(s->name, "ESTIMATE", 8) == 0; }

// Row number and label columns of the matrix tables.
void row_columns(ModTableWriter &t, int32_t *row, char *label, int width) {
    // Both columns are bound to addresses: the row loop stores the next number and label there
    // before it writes a row, so the storage must outlive the table.
    mod_table_column(t, {kOutTypeInt, "Row", row, 0, host_label_text(kHostLabels, kHostLabelRow)});
    mod_table_column(t, {kOutTypeFixedText, "Label", label, width, host_label_text(kHostLabels, kHostLabelLabel)});
}

// A table with one row per statement: created with the statements' count.
bool create(ModTableWriter &t, const char *name, int label, int k) {
    return mod_table_create(t, {.name = name, .label = label, .create_option = true, .table_flag = true,
                                .table_count = k});
}

void matrix_table(ModTableWriter &t, ProcContext *ctx, const char *name, int label, int title, const char *prefix,
                  const double *storage, int k, int32_t *row, int width) {
    if (!create(t, name, label, k)) return;
    mod_table_title(t, "Title", host_label_text(kVtMsgs, title));
    row_columns(t, row, ctx->label_buf, width);
    for (int j = 0; j < k; j++) {
        // The longest name is Corr and the ten digits of a large int, 14 characters and a
        // terminator, so 16 bytes are enough.
        char col[16];
        const int len = std::snprintf(col, sizeof col, "%s%d", prefix, j + 1);
        // Column j is bound to storage[j], so storage holds a single row of the matrix, which the
        // row loop refills for each statement.
        mod_table_column(t, {.type = kOutTypeDouble, .name = col, .storage = &storage[j],
                             .label = host_make_string(col, len), .header = prefix, .name_len = len});
    }
    mod_table_columns_end(t);
}

}  // namespace

// Returns 1 when the evaluation or the work allocation fails, else 0, even if statements raised
// warnings. The columns are bound to shared storage (label_buf, tt, row, cov_row, corr_row,
// deriv_row) before the loop over the statements. Each pass overwrites that storage and then
// writes the rows, so a value must be in place before its mod_table_row call.
int vt_estimate_statements(ProcContext *ctx) {
    const int k = ctx->n_estimate, n = ctx->n_params;
    if (ctx->note_level) host_message(kVtMsgs, kVtMsgNoteComputing, k == 1 ? "estimate" : "estimates");
    if (vt_inference_evaluate(ctx, "ESTIMATE") != 0) return 1;

    // Work: the derivative row the DerAddEst columns read (also the product's work
    // vector), the row marks, and J when no parameter gave the set-up one.
    const size_t nd = static_cast<size_t>(n) + 1;
    const size_t jd = ctx->estimate_gradients ? 0 : static_cast<size_t>(k) * nd;
    // With n = 3, k = 2 and no gradients from the set-up, nd is 4 and jd is 8: twelve doubles,
    // then two mark bytes. The doubles come first because they need the block's alignment and the
    // marks do not.
    char *block = static_cast<char *>(mod_alloc(mod_root->memory, sizeof(double) * (nd + jd) + k + 8, kMemDefault));
    if (!block) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusError);
        return 1;
    }
    double *deriv_row = reinterpret_cast<double *>(block);
    double *J = ctx->estimate_gradients ? ctx->estimate_gradients : deriv_row + nd;
    uint8_t *bad = reinterpret_cast<uint8_t *>(deriv_row + nd + jd);
    vt_inference_jacobian(ctx->estimate_deps, ctx->estimate_dep_values, k, n, J, bad);
    // This must follow the Jacobian call, which clears bad when it starts. From here on a mark
    // means that either the value or one of its derivatives is not finite.
    for (int i = 0; i < k; i++)
        if (!std::isfinite(*ctx->estimate_values[i])) bad[i] = 1;

    VtEstimation *e = vt_estimation(ctx);
    const double *V = vt_estimates_covariance(e);
    const bool matrices = (ctx->ecov || ctx->ecorr) && ctx->estimate_cov;
    // estimate_cov holds the current covariance row, the current correlation row and then the
    // packed lower triangle C. For k = 3 these start at 0, 3 and 6, and the triangle takes six
    // more doubles.
    double *cov_row = matrices ? ctx->estimate_cov : nullptr;
    double *corr_row = matrices ? ctx->estimate_cov + k : nullptr;
    double *C = matrices ? ctx->estimate_cov + 2 * k : nullptr;
    // J V J' is formed for all statements at once, since the matrices pair each statement with the
    // others. It uses deriv_row as scratch, so it has to run before the loop puts derivatives
    // there.
    if (matrices && V) num_packed_xtax(V, n, J, k, C, deriv_row, 0);
    // S selects between the table titles and does not affect the numbers computed here.
    const bool S = ctx->empirical && e->crossprod_ready;

    const int width = ctx->estimate_label_max > 0 ? ctx->estimate_label_max : 1;
    TTestRecord tt{};
    int32_t row = 0;
    ModTableWriter est = vt_table_writer(ctx), cov = vt_table_writer(ctx), corr = vt_table_writer(ctx),
                   der = vt_table_writer(ctx);
    if (create(est, "AdditionalEstimates", kHostLabelAdditionalEstimates, k)) {
        mod_table_column(est, {kOutTypeFixedText, "Label", ctx->label_buf, width,
                               host_label_text(kHostLabels, kHostLabelLabel)});
        const struct {
            const char *name;
            double *at;
            int label;
        } cols[] = {{"Estimate", &tt.estimate, kHostLabelEstimate}, {"StandardError", &tt.std_error, kHostLabelStdErr},
                    {"DF", &tt.df, kHostLabelDf},                   {"tValue", &tt.t_value, kHostLabelTValue},
                    {"Probt", &tt.p_value, kHostLabelProbT},        {"Alpha", &tt.alpha, kHostLabelAlpha},
                    {"Lower", &tt.lower, kHostLabelLower},          {"Upper", &tt.upper, kHostLabelUpper}};
        for (const auto &c : cols)
            mod_table_column(est, {kOutTypeDouble, c.name, c.at, 0, host_label_text(kHostLabels, c.label)});
        mod_table_columns_end(est);
    }
    if (matrices && ctx->ecov)
        matrix_table(cov, ctx, "CovMatAddEst", kHostLabelCovAdd, S ? kVtMsgTitleEcovAdd : kVtMsgTitleCovAdd, "Cov",
                     cov_row, k, &row, width);
    if (matrices && ctx->ecorr)
        matrix_table(corr, ctx, "CorrMatAddEst", kHostLabelCorrAdd, S ? kVtMsgTitleEcorrAdd : kVtMsgTitleCorrAdd,
                     "Corr", corr_row, k, &row, width);
    if (ctx->eder && create(der, "DerAddEst", kHostLabelDerAdd, k)) {
        row_columns(der, &row, ctx->label_buf, width);
        for (int j = 0; j < n; j++) {
            char col[50];
            const ParamInfo &p = ctx->params[j];
            int len = std::snprintf(col, sizeof col, "Der %.*s", p.name_len, p.name);
            // snprintf returns the length before truncation: a 60-character name gives 64, while
            // col holds 49 characters and the terminator.
            len = len > 49 ? 49 : len;
            mod_table_column(der, {.type = kOutTypeDouble, .name = col, .storage = &deriv_row[j],
                                   .label = host_make_string(col, len), .header = "Der", .name_len = len});
        }
        mod_table_columns_end(der);
    }

    const double miss = num_missing;
    int i = 0;
    // The list mixes statement kinds, so i advances on ESTIMATE statements alone and stays the
    // index into the estimate arrays, J and bad.
    for (ParsedStatement *s = vt_parse_result()->first; s && i < k; s = s->next) {
        if (!is_estimate(s)) continue;
        // The blanks wipe the previous label, whose tail would otherwise show behind a shorter
        // one.
        std::memset(ctx->label_buf, ' ', static_cast<size_t>(width));
        const int len = ctx->estimate_label_len[i];
        if (len > 0) std::memcpy(ctx->label_buf, ctx->estimate_labels[i], static_cast<size_t>(len < width ? len : width));
        const double value = *ctx->estimate_values[i];
        tt.estimate = !std::isfinite(value) ? miss : value;
        const double *Ji = J + static_cast<size_t>(i) * n;
        double v;
        if (matrices) {
            row = i + 1;
            // The diagonal element i of the packed triangle is at i(i+1)/2 + i, so statement i = 2
            // reads C[5].
            v = V && !bad[i] ? C[i * (i + 1) / 2 + i] : miss;
            // A variance of zero or less becomes missing, which keeps it out of the square roots
            // and divisions below.
            if (std::isfinite(v) && v <= 0) v = miss;
            for (int j = 0; j < k; j++) {
                const double cij = V && !bad[i] && !bad[j] ? vt_packed_at(C, i, j) : miss;
                cov_row[j] = cij;
                if (j == i) {
                    corr_row[j] = 1.0;
                    continue;
                }
                double w = V && !bad[j] ? C[j * (j + 1) / 2 + j] : miss;
                if (std::isfinite(w) && w <= 0) w = miss;
                if (!std::isfinite(v) || !std::isfinite(w) || !std::isfinite(cij)) {
                    corr_row[j] = miss;
                } else {
                    // Dividing by the two roots in turn avoids the product v * w, which overflows
                    // when both are 1e200. With cij = 3, v = 4 and w = 9 the result is 3 / 2 / 3 =
                    // 0.5. The clamp on the next line removes rounding beyond 1 or -1.
                    const double r = cij / std::sqrt(v) / std::sqrt(w);
                    corr_row[j] = r > 1 ? 1 : r < -1 ? -1 : r;
                }
            }
            if (ctx->ecov) mod_table_row(cov);
            if (ctx->ecorr) mod_table_row(corr);
        } else {
            // Without the matrices just this statement's variance is needed, so C is not built and
            // the quadratic form is taken on its own row of J.
            v = V && !bad[i] ? num_packed_quadform(Ji, V, n, 1) : miss;
        }
        // Without a covariance matrix the missing results are expected for all statements, so no
        // warning is given for them.
        if (V && (bad[i] || std::isinf(v))) {
            host_message(kVtMsgs, kVtMsgInferenceNotFinite, "ESTIMATE", len, ctx->estimate_labels[i]);
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
        // The variance floor depends on the estimate, so tt.estimate must be set before this line.
        tt.std_error = std::isfinite(v) ? vt_std_error_above(v, vt_variance_floor(ctx->singvar, tt.estimate)) : miss;
        tt.alpha = vt_slot_number(s, kVtEstimateSlotAlpha, ctx->alpha);
        tt.df = vt_slot_number(s, kVtEstimateSlotDf, ctx->df);
        // The test works from the estimate, standard error, alpha and DF in tt, so these four are
        // set first.
        vt_t_test(&tt);
        mod_table_row(est);
        if (ctx->eder) {
            row = i + 1;
            // The Jacobian zeroes a row with a derivative that is not finite; writing missing
            // values keeps those zeros from passing for real derivatives.
            for (int j = 0; j < n; j++) deriv_row[j] = bad[i] ? miss : Ji[j];
            mod_table_row(der);
        }
        i++;
    }

    ModTableWriter *tables[4] = {&est, &cov, &corr, &der};
    static const char *const kPaths[4] = {"Quen.VTR.AdditionalEstimates", "Quen.VTR.CovMatAddEst",
                                          "Quen.VTR.CorrMatAddEst", "Quen.VTR.DerAddEst"};
    for (int t = 0; t < 4; t++) {
        if (!tables[t]->table) continue;
        mod_table_template(*tables[t], kPaths[t]);
        mod_table_finish(*tables[t]);
    }
    mod_free_any(mod_root->memory, block);
    return 0;
}
