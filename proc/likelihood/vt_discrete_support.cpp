// The support of a discrete RANDOM level for the current subject: the rows from the
// statement's expressions with the last one implied, and their parameter derivatives.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "proc/likelihood/vt_likelihood.h"

namespace {

// Parameter derivatives of a discrete support, n blocks of its rows: those of the given
// rows from the expression derivatives, those of the implied last row from its mean-zero
// and sum-one conditions.
void support_derivatives(ProcContext *ctx, RandomLevel *lv) {
    int n = ctx->n_params, q = lv->n_effects, row = q + 1, K = lv->n_points, size = lv->support_size;
    double *D = lv->support_derivs;
    const double *sup = lv->support;
    std::memset(D, 0, size_t(n) * size * sizeof(double));
    if (const DerivRequest *x = lv->expr_deriv_request)
        for (int k = 0; k < x->results.count; k++)
            if (x->func[k] < lv->n_exprs && x->wrt[k] < n)
                D[size_t(x->wrt[k]) * size + x->func[k]] = *x->results.value_slots[k];
    const double *last = sup + size_t(K - 1) * row;
    for (int i = 0; i < n; i++) {
        double *Di = D + size_t(i) * size, *dlast = Di + size_t(K - 1) * row;
        double dpK = 0.0;
        for (int k = 0; k < K - 1; k++) dpK -= Di[k * row + q];
        for (int j = 0; j < q; j++) {
            double t = 0.0;
            for (int k = 0; k < K - 1; k++) t += sup[k * row + q] * Di[k * row + j] + Di[k * row + q] * sup[k * row + j];
            dlast[j] = (-t - last[j] * dpK) / last[q];
        }
        dlast[q] = dpK;
    }
}

}  // namespace

double vt_discrete_implied_probability(const RandomLevel *lv) {
    const int q = lv->n_effects, row = q + 1, K = lv->n_points;
    double psum = 0.0;
    for (int i = 0; i < lv->n_exprs; i++)
        if (!std::isfinite(*lv->expr_values[i])) return std::nan("");
    for (int k = 0; k < K - 1; k++) psum += *lv->expr_values[k * row + q];
    return 1.0 - psum;
}

int vt_discrete_bad_row(const RandomLevel *lv) {
    const int q = lv->n_effects, row = q + 1, K = lv->n_points;
    for (int k = 0; k < K - 1; k++) {
        const double p = *lv->expr_values[k * row + q];
        if (!(p >= 0.0 && p <= 1.0)) return k + 1;
    }
    return 0;
}

bool vt_discrete_support(ProcContext *ctx, RandomLevel *lv, bool derivs) {
    // K-1 rows given, the last implied so that the probabilities sum to one and the
    // support has mean zero. A listed probability outside [0, 1] is no distribution, even
    // where the implied one makes the sum one.
    const double pK = vt_discrete_implied_probability(lv);
    if (!(pK > 0.0 && pK < 1.0) || vt_discrete_bad_row(lv)) return false;
    int q = lv->n_effects, K = lv->n_points, row = q + 1;
    double *sup = lv->support;
    for (int i = 0; i < lv->n_exprs; i++) sup[i] = *lv->expr_values[i];
    double *last = sup + size_t(K - 1) * row;
    for (int j = 0; j < q; j++) last[j] = 0.0;
    for (int k = 0; k < K - 1; k++)
        for (int j = 0; j < q; j++) last[j] += sup[k * row + q] * sup[k * row + j];
    for (int j = 0; j < q; j++) last[j] = -last[j] / pK;
    last[q] = pK;
    if (derivs) support_derivatives(ctx, lv);
    return true;
}

