// The main optimisation's problem record as far as the statements decide it: the record
// and its job, the derivative modes that follow from the integration method, TECHNIQUE=,
// the parameter names, and the parameters' bounds from the BOUNDS statements.
#include <cfloat>
#include <cstring>

#include "module/status_codes.h"
#include "proc/parse/vt_setup.h"

namespace {

enum { kSlotTechnique = 11, kSlotLceps = 18 };

// Statements whose set-up is not in this build end the run rather than being ignored.
void refuse_unbuilt(ProcContext *ctx) {
    static const char *const kNames[3] = {"CONTRAST", "ESTIMATE", "PREDICT"};
    ParsedStatement *node = nullptr;
    for (const char *name : kNames)
        if (vt_statements(name, &node) > 0) {
            host_internal_error("The %s statement is not available in this build of the procedure.", name);
            vt_setup_exit(ctx, kStatusInternal);
        }
}

}  // namespace

int vt_setup_optimizer(ProcContext *ctx) {
    const ParsedStatement *proc = vt_parse_result()->first;
    auto *p = static_cast<NlpProblem *>(vt_setup_alloc(sizeof(NlpProblem)));
    auto *job = static_cast<NlpJob *>(vt_setup_alloc(sizeof(NlpJob)));
    p->crit_runs = static_cast<int *>(vt_setup_alloc(20 * sizeof(int)));
    p->job = job;
    p->owner = ctx;
    ctx->optrec = p;
    ctx->nlp_job = job;

    // FIRO, HARDY and several levels deliver no analytic gradient.
    if ((ctx->method != 0 && ctx->method != 3 && ctx->method != 4) || ctx->n_random > 1)
        p->fd_code = ctx->fd_mode == 2 ? 2 : 1;
    if (vt_stmt_flag(proc, 5)) p->fd_code = ctx->fd_mode;
    if (p->fd_code == 0) {
        p->fd_hessian = ctx->fdhessian_mode == 2 ? 2 : 1;
    } else if (ctx->fdhessian_mode && (ctx->method == 1 || ctx->method == 2)) {
        host_message(503, ctx->fd_mode ? 361 : 362, ctx->method == 1 ? "FIRO" : "HARDY");
        if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
        p->fd_hessian = 0;
    }
    p->technique = static_cast<int>(vt_slot_number(proc, kSlotTechnique, 0));
    p->feas_tol = vt_slot_number(proc, kSlotLceps, 1e-8);

    int n = ctx->n_params;
    p->x = ctx->x;
    p->n = n;
    p->skip_residual_save = 1;
    p->param_names = static_cast<NlpName *>(vt_setup_alloc(sizeof(NlpName) * (n ? n : 1)));
    for (int i = 0; i < n; i++) {
        NlpName &nm = p->param_names[i];
        int len = ctx->params[i].name_len < 32 ? ctx->params[i].name_len : 32;
        nm.len = static_cast<int16_t>(len);
        std::memcpy(nm.text, ctx->params[i].name, 32);
        if (len > p->max_name_len) p->max_name_len = len;
    }
    p->output = ctx->output_manager;
    p->iteration_count = -1;
    if (p->technique == 1) ctx->technique_none = 1;
    job->want_cov = 1;

    BoundsRecord *bounds = vt_bounds_records(ctx);
    if (bounds) {
        p->has_bounds = 1;
        p->lower = static_cast<double *>(vt_setup_alloc(sizeof(double) * (n ? n : 1)));
        p->upper = static_cast<double *>(vt_setup_alloc(sizeof(double) * (n ? n : 1)));
        for (int i = 0; i < n; i++) {
            p->lower[i] = -DBL_MAX;
            p->upper[i] = DBL_MAX;
        }
        vt_bounds_apply(ctx, bounds, p->feas_tol, p->lower, p->upper);
    }

    size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    ctx->hessian_block = static_cast<double *>(vt_setup_alloc(sizeof(double) * (5 + 2 * packed)));
    ctx->hessian_a = ctx->hessian_block + 5;
    ctx->hessian_b = ctx->hessian_a + packed;

    refuse_unbuilt(ctx);
    return 0;
}
