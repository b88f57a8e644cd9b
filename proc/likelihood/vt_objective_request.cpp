// An evaluation of the objective with a request: the fit's state it borrows for the pass
// that serves the request, and gives back. A file of its own, so that a test that stands in
// for the plain objective keeps its stand-in under the request too.
#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

int vt_objective(ProcContext *ctx, VtEvalRequest *rq) {
    VT_ASSERT(rq->outer_products);
    // The pass sums the products where the fit sums EMPIRICAL's at the solution, into the
    // caller's matrix; what it borrows of the fit's state goes back as it was.
    double *const matrix = ctx->empirical_matrix;
    const uint8_t empirical = ctx->empirical, converged = ctx->converged, done = ctx->empirical_done;
    const uint8_t grad_out = ctx->grad_out;
    const int deriv_order = ctx->deriv_order;
    const double value = ctx->objective_value;
    const VtEvalRequest *const outer = ctx->eval_request;
    ctx->empirical_matrix = rq->outer_products;
    ctx->empirical = 1;
    ctx->converged = 1;
    ctx->empirical_done = 0;
    ctx->grad_out = 0;
    ctx->deriv_order = 1;
    ctx->eval_request = rq;
    const int r = vt_objective(ctx);
    rq->outer_formed = ctx->empirical_done != 0 && ctx->objective_value < kVtFailValue;
    ctx->eval_request = outer;
    ctx->empirical_matrix = matrix;
    ctx->empirical = empirical;
    ctx->converged = converged;
    ctx->empirical_done = done;
    ctx->grad_out = grad_out;
    ctx->deriv_order = deriv_order;
    ctx->objective_value = value;
    return r;
}
