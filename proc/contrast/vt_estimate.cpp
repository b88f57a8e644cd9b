// ESTIMATE statements: each expression at the estimates with its delta-method standard
// error, t test and confidence limits (AdditionalEstimates), and on request the
// covariance, correlation and derivative matrices over all statements.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/host_memory.h"
#include "module/message_numbers.h"
#include "module/module_data.h"
#include "module/output_methods.h"
#include "module/status_codes.h"
#include "numeric/congruence.h"
#include "numeric/fp.h"
#include "numeric/packed.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/parse/vt_parse.h"

namespace {

bool is_estimate(const ParsedStatement *s) { return std::memcmp(s->name, "ESTIMATE", 8) == 0; }

// Row number and label columns of the matrix tables.
void row_columns(VtTable &t, int32_t *row, char *label, int width) {
    vt_table_column(t, 3, "Row", 3, row, 0, host_label_text(kHostLabels, kHostLabelRow), nullptr);
    vt_table_column(t, 6, "Label", 5, label, width, host_label_text(kHostLabels, kHostLabelLabel), nullptr);
}

void matrix_table(ProcContext *ctx, VtTable &t, const char *name, int label, int title, const char *prefix,
                  const double *storage, int k, int32_t *row, int width) {
    const int attrs[] = {kOutKeyCreateOption, -1, kOutKeyTableFlag, 1, kOutKeyTableCount, k, 0};
    if (!vt_table_create(ctx->output_manager, t, name, label, attrs)) return;
    vt_table_title(t, host_label_text(kVtMsgs, title));
    row_columns(t, row, ctx->label_buf, width);
    for (int j = 0; j < k; j++) {
        char col[16];
        const int len = std::snprintf(col, sizeof col, "%s%d", prefix, j + 1);
        vt_table_column(t, 5, col, len, &storage[j], 0, host_make_string(col, len), prefix);
    }
    vt_table_columns_end(t);
}

}  // namespace

int vt_estimate_statements(ProcContext *ctx) {
    const int k = ctx->n_estimate, n = ctx->n_params;
    if (ctx->note_level) host_message(kVtMsgs, kVtMsgNoteComputing, k == 1 ? "estimate" : "estimates");
    if (vt_inference_evaluate(ctx, "ESTIMATE") != 0) return 1;

    // Work: the derivative row the DerAddEst columns read (also the product's work
    // vector), the row marks, and J when no parameter gave the set-up one.
    const size_t nd = static_cast<size_t>(n) + 1;
    const size_t jd = ctx->estimate_gradients ? 0 : static_cast<size_t>(k) * nd;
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
    for (int i = 0; i < k; i++)
        if (!std::isfinite(*ctx->estimate_values[i])) bad[i] = 1;

    VtEstimation *e = vt_estimation(ctx);
    const double *V = e->ext_cov_ready ? e->cov_estimates : nullptr;
    const bool matrices = (ctx->ecov || ctx->ecorr) && ctx->estimate_cov;
    double *cov_row = matrices ? ctx->estimate_cov : nullptr;
    double *corr_row = matrices ? ctx->estimate_cov + k : nullptr;
    double *C = matrices ? ctx->estimate_cov + 2 * k : nullptr;
    if (matrices && V) num_packed_xtax(V, n, J, k, C, deriv_row, 0);
    const bool S = ctx->empirical && e->crossprod_ready;

    const int width = ctx->estimate_label_max > 0 ? ctx->estimate_label_max : 1;
    TTestRecord tt{};
    int32_t row = 0;
    VtTable est, cov, corr, der;
    const int attrs[] = {kOutKeyCreateOption, -1, kOutKeyTableFlag, 1, kOutKeyTableCount, k, 0};
    if (vt_table_create(ctx->output_manager, est, "AdditionalEstimates", kHostLabelAdditionalEstimates, attrs)) {
        vt_table_column(est, 6, "Label", 5, ctx->label_buf, width, host_label_text(kHostLabels, kHostLabelLabel), nullptr);
        const struct {
            const char *name;
            double *at;
            int label;
        } cols[] = {{"Estimate", &tt.estimate, 201}, {"StandardError", &tt.std_error, 203}, {"DF", &tt.df, 205},
                    {"tValue", &tt.t_value, 206},    {"Probt", &tt.p_value, 207},           {"Alpha", &tt.alpha, 208},
                    {"Lower", &tt.lower, 209},       {"Upper", &tt.upper, 210}};
        for (const auto &c : cols)
            vt_table_column(est, 5, c.name, static_cast<int64_t>(std::strlen(c.name)), c.at, 0, host_label_text(kHostLabels, c.label),
                            nullptr);
        vt_table_columns_end(est);
    }
    if (matrices && ctx->ecov) matrix_table(ctx, cov, "CovMatAddEst", kHostLabelCovAdd, S ? kVtMsgTitleEcovAdd : kVtMsgTitleCovAdd, "Cov", cov_row, k, &row, width);
    if (matrices && ctx->ecorr) matrix_table(ctx, corr, "CorrMatAddEst", kHostLabelCorrAdd, S ? kVtMsgTitleEcorrAdd : kVtMsgTitleCorrAdd, "Corr", corr_row, k, &row, width);
    if (ctx->eder && vt_table_create(ctx->output_manager, der, "DerAddEst", kHostLabelDerAdd, attrs)) {
        row_columns(der, &row, ctx->label_buf, width);
        for (int j = 0; j < n; j++) {
            char col[50];
            const ParamInfo &p = ctx->params[j];
            int len = std::snprintf(col, sizeof col, "Der %.*s", p.name_len, p.name);
            len = len > 49 ? 49 : len;
            vt_table_column(der, 5, col, len, &deriv_row[j], 0, host_make_string(col, len), "Der");
        }
        vt_table_columns_end(der);
    }

    const double miss = num_missing;
    int i = 0;
    for (ParsedStatement *s = vt_parse_result()->first; s && i < k; s = s->next) {
        if (!is_estimate(s)) continue;
        std::memset(ctx->label_buf, ' ', static_cast<size_t>(width));
        const int len = ctx->estimate_label_len[i];
        if (len > 0) std::memcpy(ctx->label_buf, ctx->estimate_labels[i], static_cast<size_t>(len < width ? len : width));
        const double value = *ctx->estimate_values[i];
        tt.estimate = !std::isfinite(value) ? miss : value;
        const double *Ji = J + static_cast<size_t>(i) * n;
        double v;
        if (matrices) {
            row = i + 1;
            v = V && !bad[i] ? C[i * (i + 1) / 2 + i] : miss;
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
                    const double r = cij / std::sqrt(v) / std::sqrt(w);
                    corr_row[j] = r > 1 ? 1 : r < -1 ? -1 : r;
                }
            }
            if (ctx->ecov) vt_table_row(cov);
            if (ctx->ecorr) vt_table_row(corr);
        } else {
            v = V && !bad[i] ? num_packed_quadform(Ji, V, n, 1) : miss;
        }
        if (V && (bad[i] || std::isinf(v))) {
            host_message(kVtMsgs, kVtMsgInferenceNotFinite, "ESTIMATE", len, ctx->estimate_labels[i]);
            mod_raise_severity(&ctx->severity, kStatusWarning);
        }
        tt.std_error = std::isfinite(v) && v >= ctx->singvar ? std::sqrt(v) : miss;
        tt.alpha = vt_slot_number(s, kVtEstimateSlotAlpha, ctx->alpha);
        tt.df = vt_slot_number(s, kVtEstimateSlotDf, ctx->df);
        vt_t_test(&tt);
        vt_table_row(est);
        if (ctx->eder) {
            row = i + 1;
            for (int j = 0; j < n; j++) deriv_row[j] = bad[i] ? miss : Ji[j];
            vt_table_row(der);
        }
        i++;
    }

    VtTable *tables[4] = {&est, &cov, &corr, &der};
    static const char *const kPaths[4] = {"Quen.VTR.AdditionalEstimates", "Quen.VTR.CovMatAddEst",
                                          "Quen.VTR.CorrMatAddEst", "Quen.VTR.DerAddEst"};
    for (int t = 0; t < 4; t++) {
        if (!tables[t]->obj) continue;
        vt_table_template(ctx->output_manager, *tables[t], kPaths[t]);
        vt_table_finish(ctx->output_manager, *tables[t]);
    }
    mod_free_any(mod_root->memory, block);
    return 0;
}
