// The gradient of the quadrature objective where the analytic one cannot be formed: forward
// differences of the whole objective, and one-sided differences for the parameters that
// move a singular G off its null space.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"

// The gradient by forward differences of the objective with steps of h relative to the
// parameters (at least 1 in size), for a pass whose analytic gradient could not be formed;
// a last pass at x leaves the subjects' modes and the objective as they belong to x.
static void difference_gradient(ProcContext *ctx, double step) {
    int n = ctx->n_params;
    double f0 = ctx->objective_value, *g = ctx->optrec->gradient, *x = ctx->x;
    ctx->deriv_order = 0;
    for (int i = 0; i < n; i++) {
        double xi = x[i], h = step * std::fmax(std::fabs(xi), 1.0);
        x[i] = xi + h;
        h = x[i] - xi;
        vt_objective(ctx);
        g[i] = (ctx->objective_value - f0) / h;
        x[i] = xi;
    }
    vt_objective(ctx);
    ctx->objective_value = f0;
    ctx->deriv_order = 1;
}

double vt_objective_digits(const ProcContext *ctx, double fdigits) {
    // Only the default is raised: a value the user gives is the precision the user knows.
    if (ctx->fdigits_given) return fdigits;
    if (fdigits >= kVtDefaultDigits) return ctx->n_random > 1 ? (fdigits + 3) * 0.5 : fdigits + 3;
    return fdigits;
}

void vt_objective_forward_differences(ProcContext *ctx) { difference_gradient(ctx, 1.4901161193847656e-08); }

void vt_objective_nested_differences(ProcContext *ctx) {
    difference_gradient(ctx, std::pow(10.0, -0.5 * vt_objective_digits(ctx, ctx->optrec->fdigits)));
}

int vt_failed_pass_gradient(ProcContext *ctx) {
    // No gradient exists at a point that cannot be evaluated. Inside the extension's
    // value-and-gradient callback, and at the solution without the differences' last
    // gradient, the caller is told so. While iterating, the failure value already rejects
    // the point; the gradient of ones keeps the line searches going with smaller steps
    // instead of sending them round.
    const NlpProblem *opt = ctx->optrec;
    const int n = ctx->n_params;
    double *g = opt->gradient;
    if (ctx->converged && opt->fd_work) {
        std::memcpy(g, opt->fd_work + std::max(opt->m, 0), size_t(n) * sizeof(double));
        return 0;
    }
    if (ctx->converged || ctx->external_gradient_call) {
        for (int i = 0; i < n; i++) g[i] = num_missing;
        return 1;
    }
    for (int i = 0; i < n; i++) g[i] = 1.0;
    return 0;
}

// Replaces the gradient entries of the parameters marked in lv->null_moves by one-sided
// three-point differences of the value, on the side where G stays positive semidefinite
// (both sides tried); a parameter with no feasible side keeps the analytic entry. A last
// pass at x leaves the subjects' modes and the objective as they belong to x.
void vt_null_moves_difference(ProcContext *ctx, const RandomLevel *lv) {
    const int n = ctx->n_params;
    const double f0 = ctx->objective_value;
    double *g = ctx->optrec->gradient, *x = ctx->x;
    // The value-only passes below leave the gradient alone.
    ctx->deriv_order = 0;
    for (int i = 0; i < n; i++) {
        if (!lv->null_moves[i]) continue;
        const double xi = x[i];
        for (double side : {1.0, -1.0}) {
            double h = 6.055454452393344e-6 * std::fmax(std::fabs(xi), 1.0);   // cube root of 2^-52
            x[i] = xi + side * h;
            h = side * (x[i] - xi);
            vt_objective(ctx);
            const double f1 = ctx->objective_value;
            x[i] = xi + 2.0 * side * h;
            vt_objective(ctx);
            const double f2 = ctx->objective_value;
            x[i] = xi;
            if (f1 < kVtFailValue && f2 < kVtFailValue) {
                g[i] = side * (4.0 * f1 - 3.0 * f0 - f2) / (2.0 * h);
                break;
            }
        }
    }
    vt_objective(ctx);
    ctx->objective_value = f0;
    ctx->deriv_order = 1;
}
