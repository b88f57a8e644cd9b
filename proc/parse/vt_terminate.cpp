// Run termination: releases the run's objects in a fixed order and hands the
// status to the host. On a worker thread nothing of the main thread is touched.
// Every layer of the procedure may end a run, so termination sits in the lowest one, beside
// the context it releases, and reaches the releases of the layers above through the
// driver's step table that the context keeps.
#include "proc/parse/vt_terminate.h"

#include "module/module.h"
#include "proc/parse/vt_parse.h"

namespace {

// An optimizer instance is destroyed through its method table, which clears the pointer.
void destroy_instance(void **field) {
    auto *inst = static_cast<ZnloInstance *>(*field);
    if (!inst) return;
    if (inst->methods && inst->methods->destroy) inst->methods->destroy(&inst);
    *field = inst;
}

// Extension handles are released through their table.
void release_extension(void *handle) {
    auto *ext = static_cast<HostExtension *>(handle);
    if (ext && ext->ops->release) ext->ops->release(ext);
}

}  // namespace

void mod_terminate(int code, int flag, CompileArea *area) {
    ProcContext *ctx = area ? area->ctx : nullptr;
    // A worker's failure unwinds the worker only; the main thread owns the releases.
    if (!ctx || !mod_on_main_thread()) host_abort(code, flag);

    // The driver records its step table before the set-up; a context made without the
    // driver (a test of one layer) has none, and nothing of the layers above to release.
    const ProcSteps *steps = ctx->steps;
    if (!ctx->errors_reported) {
        host_program_wrapup(area);
        ctx->errors_reported = 1;
    }
    if (ctx->work_pool) {
        if (ctx->n_random > 1 && ctx->method == kVtMethodGauss &&
            (ctx->adaptive || ctx->n_predict != 0 || ctx->re_out[0])) {
            ctx->re_rebuild = 0;
            if (steps) steps->re_arrays_release(ctx);
        }
        host_pool_destroy(ctx->work_pool);
    }
    destroy_instance(&ctx->znlo_inst);
    release_extension(ctx->znlo_ext);
    destroy_instance(&ctx->znlo_nested_inst);
    release_extension(ctx->znlo_nested_ext);
    if (ctx->n_random > 1 && ctx->method == kVtMethodGauss && ctx->levels) {
        for (int i = 0; i < ctx->n_random; i++) {
            RandomLevel *level = ctx->levels[i];
            if (level && level->out_ds && !level->out_named) host_ds_release(level->out_ds, kDsReleaseDiscard);
        }
    }
    // A pool outlives threads_on when a BY group switched the threads off after its set-up.
    if (steps && (ctx->threads_on || ctx->worker_pool)) steps->threads_teardown(ctx);
    if (ctx->threads_on) release_extension(ctx->znlo_worker_ext);
    host_abort(code, flag);
}
