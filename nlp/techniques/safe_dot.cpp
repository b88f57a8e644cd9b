// Helpers the Newton, trust-region, dogleg and conjugate-gradient techniques share: the
// underflow-safe inner product, the relative step of a trial point, the refusal of a
// Hessian storage a technique has no form for, and the evaluation at a start.
#include <cmath>
#include <cstring>

#include "module/module.h"

#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

// Skips terms too small to count in an inner product, measures how far a trial point moved, and
// prepares f, the derivatives and the working set at a start. The routines share their state
// through NlpProblem. nlp_start_iteration reads p->direction and saves x in x0, so it belongs
// after the direction is computed and before x moves; nlp_relative_step then compares the two
// points.
double nlp_safe_dot(int m, const double *x, const double *y) {
    double sum = 0.0;
    for (int i = 0; i < m; ++i) {
        const double ax = std::fabs(x[i]), ay = std::fabs(y[i]);
        const double mu = ax > ay ? ax : ay;
        if (!(mu >= kNlpSafeDotFloor)) continue;
        // Dividing by the floor first compares |x y| with the floor squared without underflow; a
        // factor above 1 cannot shrink the other, so it needs no test.
        if (mu > 1.0 || std::fabs((x[i] / kNlpSafeDotFloor) * y[i]) >= kNlpSafeDotFloor) sum += x[i] * y[i];
    }
    return sum;
}

double nlp_relative_step(const NlpProblem *p) {
    double r = 0.0;
    for (int i = 0; i < p->n; ++i) {
        const double dx = std::fabs(p->x[i] - p->x0[i]);
        // xsize keeps the scale from vanishing near zero: a move from 0 to 0.001 measures 1 with
        // xsize 0, but 0.001 with xsize 1.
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

bool nlp_start_value(NlpProblem *p) {
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return false;
    if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
    return true;
}

// Without a Hessian evaluation the matrix becomes the identity, in diagonal or packed form, before
// the gradient is evaluated.
bool nlp_start_derivatives(NlpProblem *p, int with_hessian) {
    if (with_hessian) return nlp_call(p, p->hessian_fn, kNlpEvalHessian);
    const int n = p->n;
    if (p->hess_storage == kNlpHessDiagonal) {
        for (int i = 0; i < n; ++i) p->hessian[i] = 1.0;
    } else {
        std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
        for (int i = 0; i < n; ++i) p->hessian[num_packed_index(i, i)] = 1.0;
    }
    return nlp_call(p, p->gradient_fn, kNlpEvalGradient);
}

// Returns 0 when the iteration can go on, 1 when a new feasible start was searched for and no
// working set was initialised, or kNlpTermNoProgress when the searches are used up or fail.
int nlp_start_working_set(NlpProblem *p, int start, int searches) {
    if (!nlp_constrained(p)) return 0;
    if (start) {
        if (nlp_check_feasibility(p, 1, 0, nlp_start_test_exponent(p, searches)) != 0) {
            // A point the search calls feasible but the test does not cannot loop.
            if (searches + 1 >= kNlpFeasibleSearches || nlp_find_feasible_start(p, -1) < 0) return kNlpTermNoProgress;
            return 1;
        }
        nlp_init_working_set(p, 1, 0, 0, nullptr, nullptr, nullptr);
        return 0;
    }
    nlp_add_new_actives(p, 1, 0, nullptr, nullptr, nullptr);
    if (p->n_active_bounds + p->n_active > 0)
        nlp_release_constraint(p, 1, p->release_mode != 0, nullptr, nullptr, nullptr);
    return 0;
}

void nlp_start_iteration(NlpProblem *p) {
    p->prev_f = p->f;
    nlp_copy(p->x0, p->x, p->n);
    nlp_copy(p->step_vec, p->gradient, p->n);
    p->max_feasible_step = kNumBig;
    if (!nlp_constrained(p)) return;
    int blocking = -1;
    nlp_max_feasible_step(p, 1, 0, p->x0, p->direction, &blocking, nullptr);
    // With nothing blocking, the step is unbounded whatever the call left in the field.
    if (blocking < 0) p->max_feasible_step = kNumBig;
}
