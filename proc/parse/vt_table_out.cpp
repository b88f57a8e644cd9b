// The procedure's side of the output protocol: its table writer, and the blank-filled
// message texts its Description columns read.
#include "proc/parse/vt_parse.h"

#include <cstdio>
#include <cstring>

#include "module/module.h"

// Turns the current BY group into text and serves it to the output and the log. The label is kept
// in the context as a blank and the values in parentheses, or as an empty string, and its readers
// cut the values back out by position. Message numbers also depend on whether there are BY
// variables.
ModTableWriter vt_table_writer(const ProcContext *ctx) {
    return mod_table_writer(ctx->output_manager, kHostLabels, mod_check_output_status);
}

void vt_by_group_label(ProcContext *ctx) {
    ctx->by_label[0] = '\0';
    if (ctx->n_by <= 0) return;
    // The three bytes held back leave room for the blank and the two parentheses.
    char values[kVtByLabelSize - 3];
    if (host_ds_by_text(ctx->input_ds, values, int(sizeof values)) > 0)
        std::snprintf(ctx->by_label, sizeof ctx->by_label, " (%s)", values);
}

// Each pair holds the number used with BY variables, then its replacement without them; a number
// not listed comes back unchanged.
int vt_by_message(const ProcContext *ctx, int number) {
    static const int pairs[][2] = {
        {kVtMsgNoValidObs, kVtMsgNoValidObsData},
        {kVtMsgPredictEbFailed, kVtMsgPredictEbFailedData},
        {kVtMsgThreadsNoCache, kVtMsgThreadsNoCacheData},
        {kVtMsgThreadsCutSubjects, kVtMsgThreadsCutSubjectsData},
        {kVtMsgThreadsCutObservations, kVtMsgThreadsCutObservationsData},
        {kVtMsgInterruptedPredictions, kVtMsgInterruptedPredictionsData},
        {kVtMsgInterruptedSubjects, kVtMsgInterruptedSubjectsData},
        {kVtMsgParmsExcessParam, kVtMsgParmsExcessParamData},
        {kVtMsgParmsExcessValue, kVtMsgParmsExcessValueData},
        {kVtMsgParmsExcessValues, kVtMsgParmsExcessValuesData},
    };
    if (ctx->n_by > 0) return number;
    for (const auto &p : pairs)
        if (p[0] == number) return p[1];
    return number;
}

void vt_by_group_begin(ProcContext *ctx) {
    vt_by_group_label(ctx);
    if (!ctx->by_label[0]) return;
    // The label without its parentheses, set off by rules across the line; the log names
    // the group after the lines about it.
    const int len = int(std::strlen(ctx->by_label)) - 3;
    ModTableWriter w = vt_table_writer(ctx);
    // For " (A=1)" the length is 6 - 3 = 3 and offset 2 starts at "A=1"; the closing parenthesis
    // still follows, so the length must accompany the pointer.
    mod_output_note(w, {.text = host_make_string(ctx->by_label + 2, len), .align = kOutAlignRuled});
    host_log_by_group(ctx->by_label + 2, len);
}

// Tests n_by, not the label, so this call is made even when the group's label came out empty.
void vt_by_group_end(ProcContext *ctx) {
    if (ctx->n_by > 0) host_log_by_group(nullptr, 0);
}

void vt_by_groups_not_run(ProcContext *ctx) {
    vt_by_group_label(ctx);
    // An empty label gives length 0 and offset 0, which keeps the pointer from passing the
    // terminator.
    const int len = ctx->by_label[0] ? int(std::strlen(ctx->by_label)) - 3 : 0;
    host_message(kVtMsgs, kVtMsgInterruptedByGroups, len, ctx->by_label + (len ? 2 : 0));
    mod_raise_severity(&ctx->severity, kStatusError);
}

// The buffer must hold width bytes; blanks go in first, and no terminator is added here.
void vt_message_into(char *buffer, int width, int catalogue, int number) {
    std::memset(buffer, ' ', static_cast<size_t>(width));
    host_message_text(buffer, width, catalogue, number);
}
