// Nested RANDOM levels: the block iteration of one-level empirical Bayes steps over the
// levels with its trace records, and the joint log-determinant of an outermost subject.
#include "module/status_codes.h"
#include "module/terminate.h"
#include "proc/likelihood/vt_likelihood.h"

int vt_eb_estimates_record(ProcContext *ctx) {
    host_internal_error("EBITER$ is not available in this build of the procedure.");
    mod_terminate(kStatusInternal, 0, ctx->compile_area);
}
