// What the set-up calls in rooms that are not built yet. Each routine fails plainly:
//   vt_threads_prepare        the worker layer's preparation of the shared program;
//                             the workers are switched off with a warning, as when a
//                             preparation fails, and the run goes on single-threaded.
#include "module/module.h"
#include "proc/parse/vt_parse_internal.h"

int vt_threads_prepare(ProcContext *ctx) {
    ctx->threads_on = 0;
    host_message(kVtMsgs, kVtMsgThreadsFailed);
    return 1;
}
