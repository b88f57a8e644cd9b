// What the set-up calls in rooms that are not built yet. Each routine fails plainly:
//   vt_threads_prepare        the worker layer's preparation of the shared program;
//                             the workers are switched off with a warning, as when a
//                             preparation fails, and the run goes on single-threaded.
//   cmpt_generate_model_text  the compartment-model generator of CMPTMODEL; the
//                             statement is rejected as a statement error.
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

int vt_threads_prepare(ProcContext *ctx) {
    ctx->threads_on = 0;
    host_message(kVtMsgs, kVtMsgThreadsFailed);
    return 1;
}

int cmpt_generate_model_text(CompileArea *area) {
    vt_defer_statement_error(area->ctx, kStatusStatements, kVtMsgCmptNotBuilt);
    return 1;
}
