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
    // While a run goes on in the coordinates of G's factor its gradient is by the factor's
    // elements: G is moved through them, and stays semidefinite on either side.
    const RandomLevel *lv = ctx->n_random == 1 && ctx->levels ? ctx->levels[0] : nullptr;
    double kept[kVtGFactorMaxEffects * (kVtGFactorMaxEffects + 1) / 2];
    const int qq = lv && lv->factor_param ? lv->n_effects * (lv->n_effects + 1) / 2 : 0;
    for (int m = 0; m < qq; m++) kept[m] = x[lv->factor_param[m]];
    if (qq > 0) ctx->levels[0]->factor_differenced = 1;
    for (int i = 0; i < n; i++) {
        if (qq > 0) {
            const double li = lv->factor_point[i], h = step * std::fmax(std::fabs(li), 1.0);
            const double moved = (li + h) - li;
            if (vt_g_factor_moved(lv, x, i, moved)) {
                vt_objective(ctx);
                g[i] = (ctx->objective_value - f0) / moved;
                for (int m = 0; m < qq; m++) x[lv->factor_param[m]] = kept[m];
                continue;
            }
        }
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

namespace {

// The null moves' steps: the cube root of 2^-52 relative to the parameter's size, or to 1;
// a step whose first point changes the objective (-log L, whose changes have no units) by
// less than kNullLost times its size is lost in its rounding, and one that changes it by
// more than kNullFar is no longer a local one: such a step is taken again, up to
// kNullTries times, at the length that would change it by kNullAim (a thousandfold
// longer where it changed nothing), so that a parameter at 0 is differenced on its own
// scale whatever the units of the data.
constexpr double kNullStep = 6.055454452393344e-6;
constexpr double kNullLost = 1e6 * kNumEps;
constexpr double kNullFar = 0.1;
constexpr double kNullAim = 1e-4;
constexpr int kNullTries = 8;

// The objective at x with x[i] moved by side times h (h then the step as the point holds
// it); the failure value where it cannot be evaluated.
double value_moved(ProcContext *ctx, int i, double xi, double side, double *h) {
    double *x = ctx->x;
    x[i] = xi + side * *h;
    *h = side * (x[i] - xi);
    vt_objective(ctx);
    x[i] = xi;
    return ctx->objective_value;
}

}  // namespace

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
            double h = kNullStep * std::fmax(std::fabs(xi), 1.0);
            double f1 = value_moved(ctx, i, xi, side, &h);
            // A step taken again where the objective cannot be evaluated leaves the last one.
            for (int tries = 0; tries < kNullTries && f1 < kVtFailValue; tries++) {
                const double change = std::fabs(f1 - f0);
                if (change >= kNullLost * std::fmax(std::fabs(f0), 1.0) && change <= kNullFar) break;
                double again = h * (change > 0.0 ? kNullAim / change : 1e3);
                if (!std::isfinite(again) || !(again > 0.0)) break;
                const double f = value_moved(ctx, i, xi, side, &again);
                if (!(f < kVtFailValue)) break;
                h = again, f1 = f;
            }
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
