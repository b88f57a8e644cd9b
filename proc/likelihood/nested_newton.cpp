// Nested RANDOM levels with a singular G: the Newton search on the joint effects.
#include "module/status_codes.h"
#include "module/terminate.h"
#include "proc/likelihood/vt_likelihood.h"

int vt_re_newton_search(ProcContext *ctx) {
    host_internal_error("A singular G with nested RANDOM statements is not available in this build of the procedure.");
    mod_terminate(kStatusInternal, 0, ctx->compile_area);
}
