// The steps of subsystems that are not in this build yet. Each ends the run with
// an internal-error report, so a run never goes on past a missing piece; only the
// worker threads, which cost nothing but speed, are switched off with a warning.
#include "module/driver.h"
#include "module/message_numbers.h"
#include "module/status_codes.h"
#include "module/terminate.h"
#include "proc/contrast/vt_contrast.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/mcmc/vt_mcmc.h"
#include "proc/parse/vt_parse.h"
#include "proc/predict/vt_predict.h"

namespace {

[[noreturn]] void missing(ProcContext *ctx, const char *what) {
    host_internal_error("%s is not available in this build of the procedure.", what);
    mod_terminate(kStatusInternal, 0, ctx->compile_area);
}

// Worker threads are not in this build: the run goes on single-threaded with a warning.
int pending_threads_setup(ProcContext *ctx) {
    host_message(kVtMsgs, kVtMsgThreadsFailed);
    ctx->threads_on = 0;
    mod_raise_severity(&ctx->severity, kStatusWarning);
    return kStatusWarning;
}

#define VT_PENDING_STEP(name, what) \
    int name(ProcContext *ctx) { missing(ctx, what); }
VT_PENDING_STEP(pending_threads_partition, "Threaded evaluation")
VT_PENDING_STEP(pending_threads_merge_output, "Threaded gradient output")
VT_PENDING_STEP(pending_threads_sort_output, "Threaded gradient output")

// Releases during termination must not stop it: with nothing built there is nothing to release.
void no_release(ProcContext *) {}

}  // namespace

const ProcSteps mod_default_steps = {
    vt_parse_statements, pending_threads_setup, vt_specifications_table,
    vt_read_by_group, vt_initial_data_pass, pending_threads_partition,
    vt_start_tables, vt_optimize_external, vt_optimize,
    pending_threads_merge_output, vt_gradient_output, vt_contrast_statements,
    vt_estimate_statements, vt_predictions, vt_mcmc,
    vt_re_output_final_sort, pending_threads_sort_output, vt_re_arrays_release_step, no_release,
};
