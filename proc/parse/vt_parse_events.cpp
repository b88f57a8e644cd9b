// The host parser's calls back into the procedure: at the ends of the statements that
// generate program text, and the exit callback that reports the compiler's errors.
#include <cstring>

#include "cmpt/cmpt.h"
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

int vt_parse_event(void *, void *, const uint16_t *event, CompileArea *area) {
    VT_ASSERT(*event >= kVtEventCmpt && *event <= kVtEventReplicate);
    if (*event == kVtEventCmpt) {
        // A statement error ends the run after the parse through the parse result's status.
        int r = cmpt_generate_model_text(area);
        if (r == kStatusWarning) mod_raise_severity(&area->ctx->severity, kStatusWarning);
        return r;
    }
    if (*event == kVtEventModel) return vt_distribution_code(area->ctx);
    // The other events need no work here: this host marks the statement node itself
    // (kStatementEventPassed) when it passes an event.
    return 0;
}

void vt_defer_statement_error(ProcContext *ctx, VtPlace at, int status, int number, int arg1, int arg2,
                              const char *text) {
    VtDeferredError &e = ctx->parse_error;
    if (e.number && e.status > status) return;
    e = VtDeferredError{number, arg1, arg2, status, at.line, at.column, text};
}

void vt_parse_error(void) {
    HostTask *task = mod_root ? mod_root->task : nullptr;
    ProcSession *ps = task && task->link ? task->link->proc_session : nullptr;
    ProcContext *ctx = ps ? ps->ctx : nullptr;
    if (!ctx || ctx->errors_reported) return;
    host_program_wrapup(ctx->compile_area);
    ctx->errors_reported = 1;
}
