// Helpers the Newton, trust-region, dogleg and conjugate-gradient techniques share: the
// underflow-safe inner product, the relative step of a trial point and the refusal of a
// Hessian storage a technique has no form for.
#include <cmath>

#include "module/module.h"

#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

double nlp_safe_dot(int m, const double *x, const double *y) {
    double sum = 0.0;
    for (int i = 0; i < m; ++i) {
        const double ax = std::fabs(x[i]), ay = std::fabs(y[i]);
        const double mu = ax > ay ? ax : ay;
        if (!(mu >= kNlpSafeDotFloor)) continue;
        if (mu > 1.0 || std::fabs((x[i] / kNlpSafeDotFloor) * y[i]) >= kNlpSafeDotFloor) sum += x[i] * y[i];
    }
    return sum;
}

double nlp_relative_step(const NlpProblem *p) {
    double r = 0.0;
    for (int i = 0; i < p->n; ++i) {
        const double dx = std::fabs(p->x[i] - p->x0[i]);
        const double c = std::fmax(std::fmax(std::fabs(p->x[i]), std::fabs(p->x0[i])), p->xsize);
        double t;
        if (c > kNumMinNormal) t = dx / c;
        else t = dx > kNumMinNormal ? kNumBig : 0.0;
        r = std::fmax(r, t);
    }
    return r;
}

bool nlp_refuse_sparse_hessian(const NlpProblem *p, const char *name) {
    if (p->hess_storage != kNlpHessSparse) return false;
    host_message(kNlpMsgs, kNlpMsgSparseHessianNotBuilt, name);
    return true;
}
