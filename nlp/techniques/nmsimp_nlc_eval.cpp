// The constrained simplex's view of a problem: every constraint as a function c(x) >= 0
// in one fixed order (nonlinear constraints, bounds as slacks, linear rows, equalities
// twice), the objective and the largest violation, and the best vertex by merit.
#include <cmath>

#include "module/module.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/simplex_internal.h"
#include "numeric/numeric.h"

int constrained_simplex_function_count(const NlpProblem *p) {
    int m = p->has_nonlinear ? p->n_nlc + p->n_nlc_eq : 0;
    if (p->has_bounds && p->lower && p->upper)
        for (int i = 0; i < p->n; ++i) m += (p->lower[i] > -kNumBig) + (p->upper[i] < kNumBig);
    if (p->has_linear) m += p->n_lin + p->n_lin_eq;
    return m;
}

int constrained_simplex_evaluate(NlpProblem *p) {
    const int n = p->n, m = p->n_con;
    double *b = p->nlc_values;
    for (int k = 0; k < m + 2; ++k) b[k] = 0.0;
    p->eval_what = kNlpEvalValue;
    if (p->objective_fn(p) != 0 || p->eval_failed != 0.0) return kSimplexCallbackFailed;
    const int n_nlc = p->has_nonlinear ? p->n_nlc : 0;
    if (p->nlc_fn && n_nlc > 0) {
        if (p->nlc_fn(p) != 0 || p->eval_failed != 0.0) return kSimplexCallbackFailed;
    }
    int at = n_nlc;
    if (p->has_bounds && p->lower && p->upper) {
        for (int i = 0; i < n; ++i) {
            if (p->lower[i] > -kNumBig && at < m) b[at++] = p->x[i] - p->lower[i];
            if (p->upper[i] < kNumBig && at < m) b[at++] = p->upper[i] - p->x[i];
        }
    }
    if (p->has_linear) {
        for (int r = 0; r < p->n_lin; ++r) {
            p->lincon_row_fn(p, r, p->row_buffer);
            double g = -p->lin_rhs[r];
            for (int i = 0; i < n; ++i) g += p->row_buffer[i] * p->x[i];
            if (at < m) b[at++] = g;
            if (r < p->n_lin_eq && at < m) b[at++] = -g;
        }
    }
    const int n_eq = p->has_nonlinear ? p->n_nlc_eq : 0;
    for (int e = 0; e < n_eq && at < m; ++e) b[at++] = -b[e];
    // The set-up sized the table for its own count: any other count would read or write
    // past the rows it allocated.
    if (at != m || constrained_simplex_function_count(p) != m) host_abort(kStatusInternal, 0);
    // A value that is not a number cannot be modelled or compared: the point counts as
    // one the model cannot be evaluated at, and never enters the vertex table.
    if (std::isnan(p->f)) return kSimplexValueNotANumber;
    double v = 0.0;
    for (int k = 0; k < m; ++k) {
        if (std::isnan(b[k])) return kSimplexValueNotANumber;
        if (-b[k] > v) v = -b[k];
    }
    b[m] = p->f;
    b[m + 1] = v;
    return kSimplexEvalDone;
}

int constrained_simplex_best_vertex(NlpProblem *p, double mu, double *phi) {
    const int n = p->n, m = p->n_con;
    const double *F = p->nlc_jacobian + static_cast<size_t>(m) * (n + 1);
    const double *Vi = F + (n + 1);
    int best = n;
    double phi_best = F[n] + mu * Vi[n];
    for (int j = 0; j < n; ++j) {
        const double phj = F[j] + mu * Vi[j];
        if (phj < phi_best || (phj == phi_best && mu == 0.0 && Vi[j] < Vi[best])) {
            best = j;
            phi_best = phj;
        }
    }
    *phi = phi_best;
    p->f = F[best];
    p->max_violation = Vi[best];
    p->max_proj_grad = mu;
    p->dir_measure = phi_best;
    return best;
}
