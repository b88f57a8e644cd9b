// The objective of the main optimisation: the negative marginal log-likelihood of the BY
// group by the integration method, each method's routine taken from one table.
#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

using VtObjectiveFn = int (*)(ProcContext *);

// By VtMethod. Quadrature, importance sampling and a discrete level share one pass over
// the grid of points; with several levels it is the nested pass.
const VtObjectiveFn kObjectiveByMethod[] = {
    vt_objective_quadrature,   // kVtMethodGauss
    vt_objective_firo,         // kVtMethodFiro
    vt_objective_hardy,        // kVtMethodHardy
    vt_objective_quadrature,   // kVtMethodIsamp
    vt_objective_quadrature,   // kVtMethodDiscrete
};
static_assert(sizeof kObjectiveByMethod / sizeof kObjectiveByMethod[0] == kVtMethodDiscrete + 1,
              "one objective per integration method");

}  // namespace

int vt_objective(ProcContext *ctx) {
    ctx->pass_serial++;
    // Once per step, before any worker copies the levels.
    if (!vt_gather_maps(ctx)) mod_terminate(kStatusNoMemory, 0, ctx->compile_area);
    if (ctx->program_view)
        vt_view_begin_pass(ctx);
    else
        host_program_begin_pass(1, 0, 0, ctx->compile_area);
    if (ctx->method < kVtMethodGauss || ctx->method > kVtMethodDiscrete) {
        host_internal_error("This integration method is not available in this build of the procedure.");
        mod_terminate(kStatusInternal, 0, ctx->compile_area);
    }
    // The worker pool evaluates the methods whose passes it divides by subject.
    // The pool walks the cached observations; a prediction pass over one subject, a group
    // read from the data set, and an evaluation with a request, stay on the main thread.
    if (ctx->threads_on && ctx->objective_threaded && !ctx->eval_request && ctx->read_mode == kVtReadCache &&
        !ctx->keep_point_weights &&
        (ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp || ctx->method == kVtMethodDiscrete))
        return ctx->objective_threaded(ctx);
    return kObjectiveByMethod[ctx->method](ctx);
}
