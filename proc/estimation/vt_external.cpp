// Estimation of one BY group through the host's optimizer extension hxznlo: a fresh
// instance per group, the main problem posed to it, its callbacks, and the fit made of
// the result (the hand-over to the output bridge is vt_bridge.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

ProcContext *owner_of(ZnloInstance *inst) { return static_cast<ProcContext *>(inst->options->problem->owner); }

ZnloInstance *instance(ProcContext *ctx) { return static_cast<ZnloInstance *>(ctx->znlo_inst); }

void destroy_instance(ProcContext *ctx) {
    auto *inst = instance(ctx);
    if (inst && inst->methods && inst->methods->destroy) {
        ZnloInstance *p = inst;
        inst->methods->destroy(&p);
    }
    ctx->znlo_inst = nullptr;
}

void release_handle(void **field) {
    auto *h = static_cast<HostExtension *>(*field);
    if (h && h->ops && h->ops->release) h->ops->release(h);
    *field = nullptr;
}

HostExtension *load_extension() {
    auto fn = reinterpret_cast<HostLoadExtensionFn>(mod_session->ops->slot[kSessionLoadExtension]);
    static const char16_t kName[] = u"hxznlo";
    return fn ? fn(mod_session, kName, 6, 0) : nullptr;
}

// The options the main problem carries over; unlisted fields keep the extension's defaults.
void fill_options(ProcContext *ctx, NlpProblem *p, ZnloOptions *o) {
    o->flags &= ~1;
    o->print_level = static_cast<int>(p->print_level);
    o->grad_check = p->grad_check;
    o->fdint = p->fdint;
    o->has_bounds = static_cast<uint8_t>(p->has_bounds);
    o->has_linear = static_cast<uint8_t>(p->has_linear);
    o->has_nonlinear = static_cast<uint8_t>(p->has_nonlinear);
    o->maximize = static_cast<uint8_t>(p->maximize);
    o->least_squares = static_cast<uint8_t>(p->least_squares);
    o->form_flag2 = static_cast<uint8_t>(p->form_flags[1]);
    o->form_flag1 = static_cast<uint8_t>(p->form_flags[0]);
    // The kinds FD= and FDHESSIAN= name, as the module's own optimizer takes them.
    // Differences whose kind nobody named (a method without a gradient, FD alone, the
    // Hessian of an analytic gradient) keep the extension's default, central ones.
    if (p->fd_code != 0 && (ctx->fd_mode == kVtFdForward || ctx->fd_mode == kVtFdCentral))
        o->fd_gradient = ctx->fd_mode == kVtFdForward ? kZnloFdForward : kZnloFdCentral;
    if (p->fd_hessian != 0 && (ctx->fdhessian_mode == kVtFdForward || ctx->fdhessian_mode == kVtFdCentral))
        o->fd_hessian = ctx->fdhessian_mode == kVtFdForward ? kZnloFdHessianForward : kZnloFdHessianCentral;
    o->quadratic = p->quadratic;
    o->cov_type = p->job ? p->job->cov_type : 0;
    o->hescal = p->hescal;
    o->inhess_flag = p->inhess_flag;
    o->technique = p->technique;
    o->version = p->version;
    // CONGRA's decoded update back to the grammar's code.
    o->update = p->technique == kNlpCongra ? p->update + (kVtProcUpdatePb - 1) : p->update;
    o->line_search = p->line_search;
    o->max_step_iters = p->max_step_iters;
    o->n = p->n;
    o->min_iter = p->min_iter;
    o->n_lin = p->n_lin;
    o->n_lin_eq = p->n_lin_eq;
    o->n_nlc = p->n_nlc;
    o->n_nlc_eq = p->n_nlc_eq;
    o->one_a = o->one_b = 1;
    o->restart = p->restart;
    o->max_iter = p->max_iter;
    o->aux_limit = p->aux_limit;
    o->max_func = p->max_func;
    o->max_step = p->max_step;
    o->max_time = p->max_time;
    o->fd_switch = p->fd_switch;
    o->cdigits = p->cdigits;
    o->step_warn = p->step_warn;
    o->inhessian = p->inhessian;
    o->optcheck_radius = p->optcheck_radius;
    o->feas_tol = p->feas_tol;
    o->lin_sing_tol = p->lin_sing_tol;
    o->release_tol = p->release_tol;
    o->absconv = p->absconv;
    o->fconv2 = p->fconv2;
    o->gconv = p->gconv;
    o->gconv2 = p->gconv2;
    o->xconv = p->xconv;
    o->absfconv = p->absfconv;
    o->absgconv = p->absgconv;
    o->absxconv = p->absxconv;
    o->fsize = p->fsize;
    o->xsize = p->xsize;
    o->damp_step = p->damp_step;
    o->instep = p->instep;
    o->ls_precision = p->ls_precision;
    o->hess_sing_tol = p->hess_sing_tol;
    o->int_vector = p->int_work;
    o->x = p->x;
    o->passed_a = p->nlc_jacobian;
    o->lower = p->lower;
    o->upper = p->upper;
    o->status = p->status;
    o->problem = p;
    if (p->job) {
        o->cov_settings[3] = p->job->vsingular != 0 ? p->job->vsingular : 1e-8;
        o->cov_settings[4] = p->job->asingular != 0 ? p->job->asingular : 1.491668147e-154;
        o->cov_settings[5] = p->job->msingular != 0 ? p->job->msingular : 1e-12;
        o->cov_int = p->job->g4 != 0 ? p->job->g4 : 60;
    }
    o->singular_tol = 0.1 * ctx->singvar;
    for (int k = 0; k < 8 && p->crit_runs; ++k) o->crit_runs[k] = p->crit_runs[k + 1];
    o->param_names = p->param_names;

    o->criteria_given = p->criteria_given;
    vt_function_digits(ctx, p, &o->fdigits, &o->fconv);
    // The covariance's digits, which its Hessian takes at the result from the Newton check
    // at a met criterion on: the one Hessian there serves both.
    o->cov_fdigits = vt_covariance_digits(ctx, p->fdigits, o->fdigits);
}

int obtain_buffers(VtEstimation *e, int n) {
    if (e->ext_hessian && e->n_alloc >= n) return 0;
    const size_t bytes = static_cast<size_t>(n) * (n + 1) / 2 * sizeof(double) + 200;
    HostMemory *mem = mod_root->memory;
    e->ext_hessian = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
    e->ext_cov = static_cast<double *>(mod_alloc(mem, bytes, kMemRecord));
    e->ext_summary_a = static_cast<unsigned char *>(mod_alloc(mem, 232, kMemRecord));
    e->ext_summary_b = static_cast<unsigned char *>(mod_alloc(mem, 232, kMemRecord));
    return e->ext_hessian && e->ext_cov && e->ext_summary_a && e->ext_summary_b ? 0 : kStatusNoMemory;
}

// Processes an event as the iteration callback does (without its last step).
void process_event(ProcContext *ctx, VtEstimation *e, ZnloInstance *inst) {
    NlpProblem *p = ctx->optrec;
    const int M = inst->event->code, L = inst->status;
    ctx->converged = 0;
    vt_count_iteration(ctx, inst->iterate->iteration);
    if (p->print_level == 0) {
        const double iter = inst->iterate->iteration;
        if (iter == 0 && M == 10 && ctx->start) {
            e->table_mode = -1;
            write_parameter_estimates_ext(ctx);
            if (ctx->hess) write_matrix_table_ext(ctx);
        }
        e->table_mode = M;
        if (iter != 0) {
            p->prev_f = e->last_objective;
            if (M < 0 || (M % 2) != 0) e->last_objective = inst->problem->f;
        } else {
            p->prev_f = e->first_grid_value;
            e->last_objective = inst->problem->f;
        }
        write_iteration_tables(ctx);
    }
    // The next iteration begins only when the run goes on: the final event (a stop, a
    // signal, convergence) has no iteration after it, and TECHNIQUE=NONE has none at all.
    if (ctx->note_level != 0 && !ctx->technique_none && (L == 0 || L == kNlpTermRestart))
        host_message(kVtMsgs, kVtMsgNoteIterationBegins, e->row.iter + 1);
    if (p->print_level == 0 && L != 0 && L != 100 && (e->iter_table || !e->status_written)) {
        if (!(e->status_written && inst->technique->technique == kNlpNrlins)) {
            e->table_mode = 1000 + L;
            write_iteration_tables(ctx);
        }
        if (L < 0 && !ctx->hess) p->job = nullptr;
    }
}

}  // namespace

namespace {

// The problem's objective for a call of the extension, which counts the run's calls (number:
// this one's, 0 where it counts none); an objective installed in place of the procedure's
// is called as it stands.
int counted_objective(NlpProblem *p, int number) {
    if (p->objective_fn == vt_opt_objective || p->objective_fn == vt_opt_objective_traced)
        return vt_opt_objective_numbered(p, number);
    const int r = p->objective_fn(p);
    if (number > 0) p->func_calls = number;
    return r;
}

// The end of a run that went on in the coordinates of G's factor: the estimates, their
// covariance and standard errors, and the gradient shown in G's elements again. The
// gradient is the objective's own where it gives one (differences across G's edge would
// step where G is indefinite), else none for G's elements.
void g_factor_end(ProcContext *ctx, VtEstimation *e, ZnloInstance *inst, NlpProblem *p) {
    const int n = p->n;
    vt_g_factor_end(ctx, inst->iterate->x, inst->bounds->lower);
    std::memcpy(p->x, inst->iterate->x, sizeof(double) * n);
    if (e->cov_ready) {
        const bool diagonal = inst->hessian->storage == 2;
        e->cov_ready = vt_g_factor_covariance(ctx, e->ext_cov, n, diagonal);
        if (e->cov_ready) vt_g_factor_edge_errors(ctx);
        for (int j = 0; j < n; j++) {
            const double v = e->cov_ready ? e->ext_cov[diagonal ? j : j * (j + 1) / 2 + j] : num_missing;
            e->std_errors[j] = e->cov_ready && v >= 0 ? std::sqrt(v) : num_missing;
        }
    }
    if (inst->problem->gradient) vt_g_factor_shown_gradient(ctx, p, inst->problem->gradient);
}

}  // namespace

int vt_znlo_objective(ZnloInstance *inst) {
    ProcContext *ctx = owner_of(inst);
    NlpProblem *p = ctx->optrec;
    std::memcpy(p->x, inst->iterate->x, sizeof(double) * p->n);
    p->phase = inst->iterate->phase;
    if (!p->objective_fn) return 1;
    int r = counted_objective(p, inst->iterate->n_value);
    *inst->iterate->f_addr = p->f;
    inst->problem->f = p->f;
    return r;
}

int vt_znlo_objective_gradient(ZnloInstance *inst) {
    ProcContext *ctx = owner_of(inst);
    VtEstimation *e = vt_estimation(ctx);
    NlpProblem *p = ctx->optrec;
    std::memcpy(p->x, inst->iterate->x, sizeof(double) * p->n);
    p->phase = inst->iterate->phase;
    ctx->deriv_order = 1;
    if (e) e->in_gradient = 1;
    ctx->external_gradient_call = 1;
    int r = p->objective_fn ? counted_objective(p, inst->iterate->n_value) : 1;
    ctx->external_gradient_call = 0;
    if (e) e->in_gradient = 0;
    *inst->iterate->f_addr = p->f;
    inst->problem->f = p->f;
    if (inst->problem->gradient) std::memcpy(inst->problem->gradient, p->gradient, sizeof(double) * p->n);
    p->grad_calls += 1;
    // A nested pass that met a singular G differenced its gradient: the joint searches'
    // tolerance then shows in the objective, and from here on the extension differences
    // it itself, with its steps and its covariance, as for a fit that starts so.
    if (ctx->n_random > 1 && !vt_objective_gradient_for(ctx)) {
        inst->callbacks->value_gradient = nullptr;
        ctx->deriv_order = 0;
    }
    return r;
}

int vt_znlo_start(ZnloInstance *inst) {
    ProcContext *ctx = owner_of(inst);
    VtEstimation *e = vt_estimation(ctx);
    NlpProblem *p = ctx->optrec;
    if (ctx->hess && ctx->n_random > 0 && ctx->read_mode != kVtReadCache && p->objective_fn) p->objective_fn(p);
    // The optimization's start was noted when the run was set off: once is enough.
    if (ctx->start && ctx->hess && e && e->ext_hessian) {
        inst->cov_request = 1;
        if (inst->methods->covariance(inst) == 0 && vt_copy_hessian_record(inst->hessian, e->ext_hessian, p->n))
            std::memcpy(e->ext_summary_a, inst->iterate->summary_a, 32);
        else
            host_message(kVtMsgs, kVtMsgExtNoStartHessian);
    }
    return 0;
}

int vt_znlo_iteration(ZnloInstance *inst) {
    ProcContext *ctx = owner_of(inst);
    vt_stop_point_commit(ctx, inst->iterate->x);
    VtEstimation *e = vt_estimation(ctx);
    if (!e) return 0;
    // A run that ends with G on its edge goes on from its iterate in the coordinates of G's
    // factor: the event's row stands, without the end's status.
    const int L = inst->status;
    // A continuation that stops without a result keeps its point with the first run's end,
    // which the extension takes from the answer.
    const int stop = vt_g_factor_stop(ctx, L, inst->problem->f);
    if (stop != L) inst->status = stop;
    const bool goes_on = L != 0 && L != kNlpTermRestart && vt_g_factor_ends_due(L, inst->problem->f) &&
                         vt_g_factor_begin(ctx, ctx->optrec, L, inst->iterate->x, inst->bounds->lower, inst->bounds->upper);
    if (goes_on) {
        inst->status = kNlpTermRestart;
        // The procedure's problem holds the last point evaluated, which may be a trial
        // point: the end's objective is the iterate's.
        e->gf_first_f = inst->problem->f;
    }
    process_event(ctx, e, inst);
    ctx->optrec->prev_f = inst->problem->f;
    return goes_on ? kNlpTermRestart : stop != L ? stop : 0;
}

int vt_znlo_run(ProcContext *ctx, NlpProblem *p) {
    VtEstimation *e = vt_estimation(ctx);
    ZnloInstance *inst = instance(ctx);
    if (!e || vt_estimation_arrays(e, p->n) != 0) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        return kStatusNoMemory;
    }
    inst->methods->reset(inst);
    inst->callbacks->value = &vt_znlo_objective;
    // Without a gradient from the objective the extension differences the values itself.
    inst->callbacks->value_gradient = p->fd_code == 0 && vt_objective_gradient_for(ctx) ? &vt_znlo_objective_gradient : nullptr;
    inst->callbacks->hessian = nullptr;
    inst->callbacks->start = &vt_znlo_start;
    inst->callbacks->iteration = &vt_znlo_iteration;
    // The covariance types other than the inverse Hessian combine it with the crossproduct
    // of the subjects' gradients, which only the procedure can form.
    const int cov_type = p->job ? p->job->cov_type : 0;
    inst->callbacks->cross_product = nlp_cov_needs_xprod(cov_type) ? &vt_znlo_cross_product : nullptr;
    e->xprod_failed = 0;
    vt_g_factor_reset(ctx);
    inst->methods->get_defaults(inst, inst->options);
    fill_options(ctx, p, inst->options);
    e->in_gradient = 0;
    int result = 0;
    const int n = p->n;
    if (ctx->start && ctx->hess && obtain_buffers(e, n) != 0) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        return kStatusNoMemory;
    }
    e->status_written = 0;
    e->iter_table = nullptr;
    ctx->eb_search_trace = kVtSearchNone;
    int code = inst->methods->prepare(inst);
    if (code >= 0) code = inst->methods->run ? inst->methods->run(inst) : -100000;
    else {
        // The start could not be evaluated: the run ends with the preparation's code.
        inst->status = code;
        inst->event->code = code;
    }
    ctx->opt_status = code;
    // The passes after the run (covariance, inference, predictions) are not the optimizer's.
    ctx->pass_stoppable = 0;
    if (vt_cut_before_first_iterate(ctx)) {
        host_message(kVtMsgs, kVtMsgInterruptedStart);
        return kStatusError;
    }
    if (!e->status_written) process_event(ctx, e, inst);

    e->cov_ready = 0;
    if (p->job) {
        if (obtain_buffers(e, n) != 0) {
            host_message(kVtMsgs, kVtMsgResultsNoMemory);
            return kStatusNoMemory;
        }
        bool cov_ok = false, hess_ok = false;
        // The covariance step's passes look for a signal by work done, as the fit's do: a
        // signal seen before or during it leaves the estimates without a covariance, which a
        // pass it cut would have made wrong.
        if (!host_interrupted()) {
            ctx->pass_stoppable = 1;
            // The Hessian is differenced with each mode placed to its effect's spread, and
            // where that moves the evaluations at the result, the one the run's Newton check
            // kept there does not serve: the covariance takes it anew, as on the module's path.
            // Where every evaluation's modes followed from its point alone (none stopped
            // short of its spread), the values the check's differences had at a point are
            // the covariance's there to the digit, and serve (without the notes of each
            // call that LOGNOTE=3 writes, which a served call would not write).
            ctx->eb_spread_steps = 1;
            p->job->result_hessian_again = vt_result_hessian_again(ctx);
            const bool band = p->job->result_hessian_again && vt_g_hold_band(ctx);
            // The differences end with an evaluation at the result under the held G: the
            // gradient the listing shows is the one before them.
            std::vector<double> gradient;
            if (band) gradient.assign(inst->problem->gradient, inst->problem->gradient + n);
            // A held G moves the points the covariance evaluates, so the check's values
            // there are not its own.
            p->job->result_points_own = !band && ctx->method == kVtMethodGauss &&
                                        ctx->eb_search_trace == kVtSearchOwn && ctx->note_level < 3;
            inst->options->fdigits = vt_covariance_digits(ctx, p->fdigits, inst->options->fdigits);
            inst->options->fdigits = vt_g_factor_covariance_digits(ctx, p->fd_code != 0, inst->iterate->x, inst->options->fdigits);
            inst->cov_request = 2;
            if (inst->methods->covariance(inst) == 0 && vt_copy_hessian_record(inst->hessian, e->ext_cov, n)) {
                std::memcpy(e->ext_summary_a, inst->iterate->summary_a, 32);
                std::memcpy(e->ext_summary_b, inst->iterate->summary_b, 32);
                std::memcpy(e->std_errors, inst->result->std_errors, sizeof(double) * n);
                cov_ok = true;
            } else if (!host_interrupted()) {
                host_message(kVtMsgs, kVtMsgExtNoCovariance);
                if (e->xprod_failed) vt_crossproduct_message(ctx, cov_type);
                result = 4;
            }
            p->job->result_hessian_again = 0;
            p->job->result_points_own = 0;
            if (band) {
                vt_g_release_band(ctx);
                // The last evaluation kept is one of the held G's, not the result's.
                vt_last_point_clear(ctx);
                std::copy(gradient.begin(), gradient.end(), inst->problem->gradient);
            }
            inst->cov_request = 1;
            if (!host_interrupted() && inst->methods->covariance(inst) == 0 &&
                vt_copy_hessian_record(inst->hessian, e->ext_hessian, n)) {
                hess_ok = true;
            } else if (!host_interrupted()) {
                host_message(kVtMsgs, kVtMsgExtNoHessian);
                result = 4;
            }
            ctx->eb_spread_steps = 0;
            ctx->pass_stoppable = 0;
        }
        if (host_interrupted()) {
            cov_ok = hess_ok = false;
            for (int i = 0; i < n; i++) e->std_errors[i] = num_missing;
            host_message(kVtMsgs, kVtMsgInterruptedCovariance);
        }
        e->cov_ready = cov_ok && hess_ok;
    }
    if (vt_g_factor_active(ctx)) g_factor_end(ctx, e, inst, p);
    HostExtension *ext = static_cast<HostExtension *>(ctx->znlo_ext);
    int b = vt_run_bridge(ctx, p, ext);
    return result > b ? result : b;
}

int vt_optimize_external(ProcContext *ctx) {
    NlpProblem *p = ctx->optrec;
    VtEstimation *e = vt_estimation(ctx);
    if (!p || !e) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        mod_raise_severity(&ctx->severity, kStatusNoMemory);
        return kStatusNoMemory;
    }
    if (ctx->nlp_job && ctx->nlp_job->nobs_block) ctx->nlp_job->nobs_block[0] = ctx->n_obs_used;
    // Where the objective cannot give its gradient (nested levels beyond the Laplace form)
    // the extension differences the values itself.
    ctx->deriv_order = p->fd_code == 0 && vt_objective_gradient_for(ctx) ? 1 : 0;
    ctx->converged = 0;
    vt_last_point_begin_run(ctx);
    vt_first_iterate_begin(ctx);
    e->crossprod_ready = 0;
    ctx->empirical_done = 0;
    ctx->grad_recs_stored = 0;
    if (ctx->hess && ctx->nlp_job) ctx->nlp_job->phessian = 1;
    e->saved_job = ctx->nlp_job;

    destroy_instance(ctx);
    release_handle(&ctx->znlo_ext);
    int result = 0;
    HostExtension *ext = load_extension();
    ctx->znlo_ext = ext;
    if (ext) ctx->znlo_inst = ext->ops->create(ext, 0);
    if (!ext || !ctx->znlo_inst) {
        release_handle(&ctx->znlo_ext);
        host_message(kVtMsgs, kVtMsgExtUnavailable);
        mod_raise_severity(&ctx->severity, kStatusError);
        return kStatusError;
    }
    if (ctx->threads_on) {
        release_handle(&ctx->znlo_worker_ext);
        ctx->znlo_worker_ext = load_extension();
        if (!ctx->znlo_worker_ext) result = 4;
    }
    if (ctx->note_level > 0) host_message(kVtMsgs, kVtMsgNoteOptimizing);
    int r = vt_znlo_run(ctx, p);
    result = r > result ? r : result;
    if (result > 4) {
        ctx->severity = ctx->severity > result ? ctx->severity : result;
        return result;
    }
    ZnloInstance *inst = instance(ctx);
    // With the optimizer printing its own history no procedure row was written: the
    // fit statistics take the extension's final objective instead of a stale row.
    if (p->print_level != 0) e->row.neg_log_like = inst->problem->maximize ? -inst->problem->f : inst->problem->f;
    if (ctx->technique_none) {
        ctx->opt_status = 1;
        // A signal cut the passes after the run (the covariance's), whose last value stands
        // at the start otherwise: the run's own evaluation there stands instead.
        e->row.neg_log_like = host_interrupted() ? (inst->problem->maximize ? -inst->problem->f : inst->problem->f)
                                                 : ctx->objective_value;
        result = 0;
    }
    if (ctx->opt_status < 0 && !ctx->hess) p->job = e->saved_job;
    // A run that could not evaluate the likelihood says where and why, as the library's own
    // path does (the extension logs nothing of it); one that ended on the failure value is
    // no fit.
    if (ctx->opt_status >= kNlpTermFinalDerivs && ctx->opt_status <= kNlpTermStartValues) {
        vt_explain_failed_evaluation(ctx);
        host_message(kNlpMsgs, kNlpMsgFailObjective + (kNlpTermStartValues - ctx->opt_status));
    }
    vt_result_unevaluated(ctx, &ctx->opt_status, e->row.neg_log_like);
    vt_model_variance_at_singvar(ctx, vt_view_of_extension(inst));
    if (ctx->opt_status > 0) {
        const int F = inst->result->flags;
        int w = 0;
        bool not_pd = false;
        if ((F & kZnloHessianChecked) && !(F & kZnloHessianNoStop)) {
            if (F & kZnloHessianNotPd) {
                host_message(kVtMsgs, kVtMsgHessianNotPd);
                not_pd = true;
                w = 4;
            } else if (F & kZnloHessianIndefinite) {
                char text[256];
                vt_message_into(text, sizeof text, kVtMsgs, kVtMsgHessianSingular);
                host_message(kVtMsgs, kVtMsgWarningText, static_cast<int>(sizeof text), text);
                w = 4;
            }
        }
        if ((F & 0x2) && !(F & 0x10)) {
            if (F & 0x4) {
                host_message(kVtMsgs, kVtMsgHessianNotPd);
                not_pd = true;
                w = 4;
            } else if (F & 0x8) {
                char text[256];
                vt_message_into(text, sizeof text, kVtMsgs, kVtMsgHessianNegative);
                host_message(kVtMsgs, kVtMsgWarningText, static_cast<int>(sizeof text), text);
                w = 4;
            }
        }
        ctx->severity = ctx->severity > w ? ctx->severity : w;
        if (e->cov_ready) vt_flat_parameters(ctx, p->n, e->ext_hessian, inst->hessian->storage == 2);
        if (e->cov_ready && not_pd)
            vt_related_parameters(ctx, p->n, e->ext_hessian, inst->hessian->storage == 2, inst->iterate->x);
        vt_fit_statistics(ctx, e->row.neg_log_like, false);
    }
    const int n = p->n;
    if (inst->bounds->present) {
        vt_snap_to_bounds(n, inst->iterate->x, inst->bounds->lower, inst->bounds->upper, inst->bounds->status,
                          inst->bounds->tol_base, inst->iterate->exponent);
        // The inference steps read the problem's point: it carries the estimates shown.
        std::memcpy(p->x, inst->iterate->x, sizeof(double) * n);
    }
    if (e->cov_ready) {
        if (inst->hessian->storage == 2) {
            std::memset(e->cov_estimates, 0, sizeof(double) * (static_cast<size_t>(n) * (n + 1) / 2));
            for (int j = 0; j < n; ++j) e->cov_estimates[j * (j + 1) / 2 + j] = e->ext_cov[j];
        } else {
            std::memcpy(e->cov_estimates, e->ext_cov, sizeof(double) * (static_cast<size_t>(n) * (n + 1) / 2));
        }
    }
    if (ctx->empirical) vt_sandwich_errors(ctx, n);
    vt_degrees_of_freedom(ctx, ctx->df_given != 0);
    if (p->print_level == 0) {
        e->table_mode = 1;
        write_parameter_estimates_ext(ctx);
        if (ctx->hess) {
            e->table_mode = 0;
            write_matrix_table_ext(ctx);
        }
        if (ctx->opt_status > 0 && e->cov_ready) {
            const bool singular = (inst->result->flags & kZnloCovarianceSingular) != 0;
            if (ctx->cov || singular) {
                e->table_mode = 1;
                write_matrix_table_ext(ctx);
            }
            if (ctx->corr || singular) {
                e->table_mode = 2;
                write_matrix_table_ext(ctx);
            }
        }
    }
    if (ctx->opt_status < 0) {
        int s = vt_failure_severity(ctx->opt_status, inst->iterate->iteration, inst->event->min_iter);
        ctx->severity = ctx->severity > s ? ctx->severity : s;
        ctx->severity = ctx->severity > result ? ctx->severity : result;
        // The failure stands in the run's status; the result stays that of the run's own
        // machinery, so that the driver still writes the gradient records and runs MCMC,
        // which go on whatever the fit's status (the inference steps need estimates).
    }
    return result;
}
