// The crossproduct of the subjects' gradients that the covariance types other than the
// inverse Hessian combine with it: formed by one pass at the estimates, and handed to the
// module's optimizer library (as its crossproduct callback) and to the extension.
#include <algorithm>
#include <cstring>
#include <vector>

#include "module/module.h"
#include "nlp/nlp.h"
#include "proc/estimation/vt_estimation.h"
#include "proc/estimation/vt_estimation_internal.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

ProcContext *owner_of(NlpProblem *p) { return static_cast<ProcContext *>(p->owner); }

// The pass sums the outer products only where it has each subject's analytic gradient:
// one RANDOM level or none, integrated by points, without difference gradients.
bool pass_forms_products(const ProcContext *ctx) {
    const NlpProblem *p = ctx->optrec;
    if (!p || !p->gradient || p->fd_code != 0 || ctx->n_random > 1) return false;
    return ctx->method == kVtMethodGauss || ctx->method == kVtMethodIsamp || ctx->method == kVtMethodDiscrete;
}

}  // namespace

namespace {

bool form_crossproduct(ProcContext *ctx, double *out) {
    if (!pass_forms_products(ctx)) return false;
    const int n = ctx->n_params;
    const size_t bytes = sizeof(double) * (static_cast<size_t>(n) * (n + 1) / 2 + 1);
    HostMemory *mem = mod_root->memory;
    auto *sum = static_cast<double *>(mod_alloc(mem, static_cast<int64_t>(bytes), kMemRecord));
    if (!sum) return false;
    // Into a matrix of its own: the fit's sum, if any, stays as it is.
    VtEvalRequest rq{sum, false};
    vt_objective(ctx, &rq);
    if (rq.outer_formed) std::memcpy(out, sum, bytes - sizeof(double));
    mod_free(mem, sum, static_cast<int64_t>(bytes));
    // The pass left the modes and the gradient of this point; the last point kept for
    // the objective may be another.
    vt_last_point_clear(ctx);
    return rq.outer_formed;
}

}  // namespace

bool vt_gradient_crossproduct(ProcContext *ctx, double *out) {
    if (form_crossproduct(ctx, out)) return true;
    if (VtEstimation *e = vt_estimation(ctx)) e->xprod_failed = 1;
    return false;
}

int vt_opt_crossproduct(NlpProblem *p) { return vt_gradient_crossproduct(owner_of(p), p->hessian) ? 0 : 1; }

namespace {

// At the solution the Hessian of the covariance is differenced as the optimizer extension
// differences it, so that both paths give one set of standard errors: the extension's rule
// where no kind was named, and the covariance's digits. The start's Hessian and the
// iterations keep theirs: the rule holds while a record of this lives.
class CovarianceRule {
public:
    explicit CovarianceRule(NlpProblem *p)
        : p_(p), fdigits_(p->fdigits), fd_code_(p->fd_code), hessian_fn_(p->job ? p->job->saved_hessian_fn : nullptr) {
        ProcContext *ctx = owner_of(p);
        VtEstimation *e = vt_estimation(ctx);
        if (!p->job || !e) return;
        p->fdigits = vt_covariance_digits(ctx, e->user_fdigits, fdigits_);
        if (NlpEvalFn fn = vt_unnamed_hessian_fn(ctx, p)) {
            p->job->saved_hessian_fn = fn;
            // The differenced gradient the routine differences again is a central one.
            if (fd_code_ != 0) p->fd_code = fd_code_ - nlp_fd_digit(fd_code_, kNlpFdGradient) + 2;
        }
    }
    ~CovarianceRule() {
        p_->fdigits = fdigits_;
        p_->fd_code = fd_code_;
        if (p_->job) p_->job->saved_hessian_fn = hessian_fn_;
    }
    CovarianceRule(const CovarianceRule &) = delete;
    CovarianceRule &operator=(const CovarianceRule &) = delete;

private:
    NlpProblem *p_;
    double fdigits_;
    int fd_code_;
    NlpEvalFn hessian_fn_;
};

}  // namespace

bool vt_result_hessian_again(const ProcContext *ctx) {
    if (!ctx || ctx->n_random != 1 || !ctx->ll_quadratic || ctx->levels[0]->dist_kind != kVtDistNormal) return false;
    // A variance that is 0 at the result, as written, pins every mode there at 0: the
    // differences then step across the variance's zero, where the modes placed to their
    // spreads follow no limit, and the Hessian the run's Newton check kept stands. (G as the
    // last evaluation, the result's, left it.)
    const RandomLevel *lv = ctx->levels[0];
    const int q = lv->n_effects;
    for (int k = 0; k < q; ++k)
        if (*lv->expr_values[q + k * (k + 1) / 2 + k] == 0.0) return false;
    return true;
}

int vt_final_derivatives(NlpProblem *p, int flag) {
    NlpDerivRequests rq = nlp_job_requests(p);
    // The procedure's problem is never least squares: both crossproducts of the table of
    // covariance types are the one sum of the subjects' gradient outer products.
    if (!p->least_squares && nlp_cov_needs_xprod(rq.cov_type)) {
        rq.need_xprod = 1;
        rq.xprod_fn = &vt_opt_crossproduct;
    }
    if (flag != 1) {
        nlp_final_derivatives_for(p, flag, &rq);
        return 0;
    }
    const bool differenced = p->fd_code != 0;
    CovarianceRule rule(p);
    // After the run: the Hessian of the judgement and the covariance is differenced again with
    // the modes placed to the effects' spreads. The iterations and their Newton checks keep
    // the search as it was, and with it their path.
    ProcContext *ctx = owner_of(p);
    // After a run in the coordinates of G's factor the covariance's differences take the
    // digits of that objective, as on the extension's path; the Hessian the run's checks kept
    // had the run's own.
    const double digits = vt_g_factor_covariance_digits(ctx, differenced, p->x, p->fdigits);
    if (digits != p->fdigits) {
        p->fdigits = digits;
        nlp_result_hessian_forget(p);
    }
    const bool spread = vt_result_hessian_again(ctx);
    const bool band = spread && vt_g_hold_band(ctx);
    // The differences end with an evaluation at the result under the held G: the gradient
    // the listing shows is the one before them.
    std::vector<double> gradient;
    if (band) gradient.assign(p->gradient, p->gradient + p->n);
    if (spread) {
        nlp_result_hessian_forget(p);
        ctx->eb_spread_steps = 1;
    }
    nlp_final_derivatives_for(p, flag, &rq);
    if (spread) ctx->eb_spread_steps = 0;
    if (band) {
        vt_g_release_band(ctx);
        // The last evaluation kept is one of the held G's, not the result's.
        vt_last_point_clear(ctx);
        std::copy(gradient.begin(), gradient.end(), p->gradient);
    }
    return 0;
}

int vt_result_hessian(NlpProblem *p) {
    CovarianceRule rule(p);
    NlpEvalFn fn = p->job && p->job->saved_hessian_fn ? p->job->saved_hessian_fn : p->hessian_fn;
    return fn ? fn(p) : 1;
}

int vt_znlo_cross_product(ZnloInstance *inst) {
    auto *ctx = static_cast<ProcContext *>(inst->options->problem->owner);
    NlpProblem *p = ctx->optrec;
    if (inst->hessian->count < static_cast<int64_t>(p->n) * (p->n + 1) / 2 || !inst->hessian->values) return 1;
    std::memcpy(p->x, inst->iterate->x, sizeof(double) * static_cast<size_t>(p->n));
    return vt_gradient_crossproduct(ctx, inst->hessian->values) ? 0 : 1;
}

void vt_crossproduct_message(ProcContext *ctx, int cov_type) {
    static const char kLetters[] = "MHJBEU";
    const char letter[2] = {cov_type >= 1 && cov_type <= 6 ? kLetters[cov_type - 1] : '?', 0};
    host_message(kVtMsgs, kVtMsgCovTypeNoCrossproduct, letter);
    mod_raise_severity(&ctx->severity, kStatusWarning);
}
