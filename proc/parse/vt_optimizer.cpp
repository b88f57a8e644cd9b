// The main optimisation's problem record as far as the statements decide it: the record
// and its job, the derivative modes that follow from the integration method, TECHNIQUE=,
// the parameter names, and the parameters' bounds from the BOUNDS statements.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/parse/vt_parse_internal.h"

namespace {

void fill_bounds(NlpProblem *p) {
    for (int i = 0; i < p->n; i++) {
        p->lower[i] = -kNumBig;
        p->upper[i] = kNumBig;
    }
}

}  // namespace

int vt_setup_optimizer(ProcContext *ctx) {
    const ParsedStatement *proc = vt_parse_result()->first;
    auto *p = static_cast<NlpProblem *>(vt_setup_alloc(sizeof(NlpProblem)));
    auto *job = static_cast<NlpJob *>(vt_setup_alloc(sizeof(NlpJob)));
    p->crit_runs = static_cast<int *>(vt_setup_alloc(20 * sizeof(int)));
    p->job = job;
    vt_optrec_defaults(p);
    // The objective delivers the negative log-likelihood alone, not terms of a sum.
    p->plain_objective = 1;
    p->owner = ctx;
    ctx->optrec = p;
    ctx->nlp_job = job;

    // FIRO, HARDY and several levels beyond the Laplace form deliver no analytic gradient.
    const bool chosen_differences =
        !vt_method_has_gradient(ctx->method) || (ctx->n_random > 1 && !vt_nested_gradient_for(ctx));
    if (chosen_differences)
        p->fd_code = ctx->fd_mode == kVtFdCentral ? kVtFdCentral : kVtFdForward;
    vt_optrec_copy_options(proc, p);
    // Not given, FDIGITS= holds a missing value until the check gives it its default.
    ctx->fdigits_given = std::isfinite(p->fdigits) ? 1 : 0;
    if (p->fd_code == 0) {
        p->fd_hessian = ctx->fdhessian_mode == kVtFdCentral ? kVtFdCentral : kVtFdForward;
    } else if (ctx->fdhessian_mode && (ctx->method == kVtMethodFiro || ctx->method == kVtMethodHardy)) {
        host_message(kVtMsgs, ctx->fd_mode ? kVtMsgFdhessianFd : kVtMsgFdhessianMethod, ctx->method == kVtMethodFiro ? "FIRO" : "HARDY");
        if (ctx->severity < kStatusWarning) ctx->severity = kStatusWarning;
        p->fd_hessian = 0;
    }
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
    if (p->technique == kNlpNone) ctx->technique_none = 1;
    job->want_cov = 1;
    if (job->covsing != 0 && ctx->use_external_optimizer) host_message(kVtMsgs, kVtMsgCovsingIgnored);

    BoundsRecord *bounds = vt_bounds_records(ctx);
    // NRLINS runs with bounds even when no BOUNDS statement gives any: infinite ones, set
    // before the allocation so that the status and free-index lists the feasibility checks
    // write come with them. A TECHNIQUE= given keeps its value through the check when
    // there are parameters.
    if (bounds || (p->technique == kNlpNrlins && n > 0)) p->has_bounds = 1;
    // Matrices that would outgrow the machine are refused before they are taken, saying
    // their size, rather than taken until the allocation fails.
    if (!vt_optrec_fits(p, ctx->use_external_optimizer)) vt_setup_exit(ctx, kStatusNoMemory);
    ctx->optrec_pool = host_pool_create(0, 1024, 4096);
    if (!ctx->optrec_pool || vt_optrec_alloc(ctx->optrec_pool, p) != 0) return kStatusNoMemory;
    if (p->has_bounds) fill_bounds(p);
    if (bounds) vt_bounds_apply(ctx, bounds, p->feas_tol, p->lower, p->upper);
    const double fd_switch_given = p->fd_switch;
    int check = vt_optrec_check(p);
    // The check keeps the kind of FD=FORWARD and FD=CENTRAL for the whole run. Differences
    // chosen here for want of a gradient are the procedure's, not the user's: they may
    // turn central near the solution as the library's hook decides.
    if (chosen_differences && ctx->fd_mode != kVtFdForward && ctx->fd_mode != kVtFdCentral && p->fd_code == kVtFdForward)
        p->fd_switch = std::isfinite(fd_switch_given) ? fd_switch_given : kVtFdSwitchDefault;
    if (check == kStatusWorkStream) vt_setup_exit(ctx, kStatusWorkStream);
    VT_ASSERT(p->technique != kNlpNrlins || p->has_bounds);
    // The estimation layer installs the problem's callbacks when its first step begins the
    // run (vt_install_problem_callbacks).
    return 0;
}

NlpProblem *vt_inner_problem(ProcContext *ctx, RandomLevel *lv) {
    const int q = lv->n_effects;
    auto *p = static_cast<NlpProblem *>(vt_setup_alloc(sizeof(NlpProblem)));
    auto *job = static_cast<NlpJob *>(vt_setup_alloc(sizeof(NlpJob)));
    p->crit_runs = static_cast<int *>(vt_setup_alloc(20 * sizeof(int)));
    p->job = job;
    vt_optrec_defaults(p);
    job->pnone = 1;
    p->owner = ctx;
    p->x = lv->effects;
    p->n = q;
    p->skip_residual_save = 1;
    p->absgconv = p->gconv = ctx->ebtol;
    p->param_names = static_cast<NlpName *>(vt_setup_alloc(sizeof(NlpName) * size_t(q ? q : 1)));
    for (int i = 0; i < q; i++) {
        const ProgramSymbol *sym = i < lv->effect_names.count ? lv->effect_names.entries[i] : nullptr;
        NlpName &nm = p->param_names[i];
        int len = sym ? (sym->name_len < 32 ? sym->name_len : 32) : 0;
        nm.len = static_cast<int16_t>(len);
        std::memset(nm.text, ' ', sizeof nm.text);
        if (len) std::memcpy(nm.text, sym->name, size_t(len));
        if (len > p->max_name_len) p->max_name_len = len;
    }
    p->output = ctx->output_manager;
    p->technique = kNlpNrridg;
    p->hescal = 2;
    if (!ctx->optrec_pool || vt_optrec_alloc(ctx->optrec_pool, p) != 0) return nullptr;
    vt_optrec_check(p);
    return p;
}
