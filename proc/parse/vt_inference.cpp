// CONTRAST, ESTIMATE and PREDICT: their expressions collected into lists in statement
// order with labels and PREDICT's OUT= data sets, and the arrays the result routines fill.
#include <cstring>

#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

// A missing slot adds nothing. Compile errors are checked after each item, not once at the end, so
// a bad expression is noticed before the next one is added.
void add_items(ProcContext *ctx, ExprList *list, const OptionSlot *slot) {
    const SlotItem *items = slot ? static_cast<const SlotItem *>(slot->items) : nullptr;
    for (int i = 0; items && i < slot->count; i++) {
        host_list_add(list, &items[i], ctx->compile_area);
        vt_check_compile_error(ctx);
    }
}

// Compares only the first len bytes, so "PRED" matches any statement name that begins that way.
// The name field must have at least len readable bytes.
bool named(const ParsedStatement *s, const char *name, size_t len) { return std::memcmp(s->name, name, len) == 0; }

}  // namespace

// Each block counts its statements, sizes its arrays by that count and then walks the parse list
// in statement order, so index k means the same statement in all arrays of the block. The block
// for PREDICT reads n_params and the RANDOM levels, which must be set before this runs.
void vt_inference_statements(ProcContext *ctx) {
    ParsedStatement *node = nullptr;
    ParsedStatement *first = vt_parse_result()->first;

    ctx->n_contrast = vt_statements("CONTRAST", &node);
    if (ctx->n_contrast) {
        int c = ctx->n_contrast;
        ctx->contrast_labels = static_cast<char **>(vt_setup_alloc(sizeof(char *) * c));
        ctx->contrast_label_len = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * c));
        ctx->contrast_rows = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * c));
        int k = 0;
        for (ParsedStatement *s = first; s; s = s->next) {
            if (!named(s, "CONTRAST", 8)) continue;
            const OptionSlot *label = vt_slot(s, kVtContrastSlotLabel);
            const OptionSlot *rows = vt_slot(s, kVtContrastSlotRows);
            // The label pointer goes straight into the parsed slot and no text is copied, so the
            // parse result must outlive the labels. The length is kept beside it; a missing label
            // is null with length 0.
            ctx->contrast_labels[k] = label ? const_cast<char *>(static_cast<const char *>(label->items)) : nullptr;
            ctx->contrast_label_len[k] = label ? label->count : 0;
            ctx->contrast_rows[k] = rows ? rows->count : 0;
            if (ctx->contrast_label_len[k] > ctx->contrast_label_max) ctx->contrast_label_max = ctx->contrast_label_len[k];
            if (ctx->contrast_rows[k] > ctx->contrast_rows_max) ctx->contrast_rows_max = ctx->contrast_rows[k];
            ctx->n_contrast_rows += ctx->contrast_rows[k];
            k++;
        }
        // The list is sized by the total number of rows, known only after the first walk, hence
        // the second one. Rows lie end to end: with row counts 2 and 3, the second contrast starts
        // at entry 2 of 5.
        ctx->contrast_list = vt_new_list(ctx, ctx->n_contrast_rows);
        for (ParsedStatement *s = first; s; s = s->next)
            if (named(s, "CONTRAST", 8)) add_items(ctx, ctx->contrast_list, vt_slot(s, kVtContrastSlotRows));
        // Work space fits the largest contrast and is shared by all. For at most 3 rows that is 9
        // doubles of work and a packed triangle of 6.
        size_t r = static_cast<size_t>(ctx->contrast_rows_max);
        ctx->contrast_work = vt_doubles(3 * r);
        ctx->contrast_packed = vt_doubles(r * (r + 1) / 2);
    }

    ctx->n_estimate = vt_statements("ESTIMATE", &node);
    if (ctx->n_estimate) {
        int c = ctx->n_estimate;
        ctx->estimate_list = vt_new_list(ctx, c);
        ctx->estimate_labels = static_cast<char **>(vt_setup_alloc(sizeof(char *) * c));
        ctx->estimate_label_len = static_cast<int32_t *>(vt_setup_alloc(sizeof(int32_t) * c));
        int k = 0;
        for (ParsedStatement *s = first; s; s = s->next) {
            if (!named(s, "ESTIMATE", 8)) continue;
            const OptionSlot *expr = vt_slot(s, kVtEstimateSlotExpression);
            // Exactly one expression per statement keeps entry k of the list in step with label k.
            if (!expr || expr->count != 1) vt_setup_fail_at(ctx, vt_place(s), kStatusError, kVtMsgEstimateExprCount);
            const OptionSlot *label = vt_slot(s, kVtEstimateSlotLabel);
            ctx->estimate_labels[k] = label ? const_cast<char *>(static_cast<const char *>(label->items)) : nullptr;
            ctx->estimate_label_len[k] = label ? label->count : 0;
            if (ctx->estimate_label_len[k] > ctx->estimate_label_max) ctx->estimate_label_max = ctx->estimate_label_len[k];
            add_items(ctx, ctx->estimate_list, expr);
            k++;
        }
        // A packed triangle for c estimates plus two vectors of length c: 3 estimates take 6 + 6 =
        // 12 doubles.
        if (ctx->ecov || ctx->ecorr) ctx->estimate_cov = vt_doubles(static_cast<size_t>(c) * (c + 1) / 2 + 2 * c);
    }

    ctx->n_predict = vt_statements("PRED", &node);
    if (ctx->n_predict) {
        int c = ctx->n_predict;
        ctx->predict_list = vt_new_list(ctx, c);
        ctx->predict_info = vt_setup_alloc(80 * static_cast<size_t>(c));
        int k = 0;
        for (ParsedStatement *s = first; s; s = s->next) {
            if (!named(s, "PRED", 4)) continue;
            const OptionSlot *expr = vt_slot(s, kVtPredictSlotExpression);
            if (!expr || expr->count != 1) vt_setup_fail_at(ctx, vt_place(s), kStatusError, kVtMsgPredictExprCount);
            add_items(ctx, ctx->predict_list, expr);
            // Records are 80 bytes apart, the same stride as the allocation above; only the
            // leading data set pointer is filled here.
            auto **rec = reinterpret_cast<HostDataSet **>(static_cast<char *>(ctx->predict_info) + 80 * k);
            rec[0] = vt_slot_data_set(s, kVtPredictSlotOut);
            k++;
        }
        size_t t = static_cast<size_t>(ctx->n_params);
        // The matrix covers the parameters and the effects of all levels: 4 parameters and 2
        // effects give t = 6 and 21 doubles.
        for (int l = 0; l < ctx->n_random; l++) t += static_cast<size_t>(ctx->levels[l]->n_effects);
        ctx->predict_cov = vt_doubles(t * (t + 1) / 2);
    }
}
