// One re-optimisation of a profile: the problem with a parameter held at a value (or the
// re-posed least-squares system of a limit), run by the problem's technique after the
// point is brought back into the feasible region; and the callbacks of that system.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/profile/profile_internal.h"

namespace {

constexpr double kHuge = 1.7976931348623157e308;
// The feasible-start search widens its own tolerance only up to this exponent; the
// retry count is bounded as well because a search failing for another reason (memory)
// leaves the exponent low.
constexpr int kMaxTolExp = 3;
constexpr int kMaxFeasibleRetries = 5;

// The note before and after a re-optimisation. Returns the output status (< 0 failed).
int note(NlpProblem *p, int number, int k, int fix, double v) {
    const NlpName &nm = p->param_names[k];
    void *msg = fix ? host_message_object(kNlpMsgs, number, static_cast<int>(nm.len), nm.text, p->x[k])
                          : host_message_object(kNlpMsgs, number, static_cast<int>(nm.len), nm.text, v, p->x[k]);
    OutputAttr a[4] = {mod_attr_text(kOutKeyNote, msg), mod_attr_int(kOutKeyLayout, 1),
                       mod_attr_int(kOutKeyFullForm, 1), mod_attr_char(kOutKeyAlign, 'c')};
    return mod_invoke_method(p->output, nullptr, kOutNote, 4, a);
}

bool admitted(int t) {
    return t == kNlpTrureg || t == kNlpNewrap || t == kNlpNrridg || t == kNlpNrlins || t == kNlpGaunew ||
           t == kNlpLevmar || t == kNlpDbldog || t == kNlpQuanew10 || t == kNlpQuanew || t == kNlpHyquan ||
           t == kNlpCongra || t == kNlpQuadas;
}

// The base problem's form for one evaluation, and back to the re-posed form.
void base_form(NlpProblem *p, const NlpProblem *b, bool derivs) {
    p->residuals = b->residuals;
    p->least_squares = b->least_squares;
    p->maximize = b->maximize;
    p->plain_objective = b->plain_objective;
    p->fd_code = b->fd_code;
    p->m = b->m;
    p->objective_fn = b->objective_fn;
    if (derivs) {
        p->gradient_fn = b->gradient_fn;
        p->hessian_fn = b->hessian_fn;
    }
}

struct PosedForm {
    double *residuals;
    int least_squares, maximize, plain_objective, fd_code;
    explicit PosedForm(const NlpProblem *p)
        : residuals(p->residuals), least_squares(p->least_squares), maximize(p->maximize),
          plain_objective(p->plain_objective), fd_code(p->fd_code) {}
    void restore(NlpProblem *p, const PclState *s, bool derivs) const {
        p->residuals = residuals;
        p->least_squares = least_squares;
        p->maximize = maximize;
        p->plain_objective = plain_objective;
        p->fd_code = fd_code;
        p->m = p->n;
        p->objective_fn = s->objective_fn;
        if (derivs) {
            p->gradient_fn = s->gradient_fn;
            p->hessian_fn = s->hessian_fn;
        }
    }
};

// The base gradient g (into s->grad_buffer) and Hessian H (into s->orig_hessian) at x,
// then p->gradient := J'r. J is the Jacobian of the system: row k is g, every other row
// j is row j of H. Returns false when a base derivative failed.
double jac(const PclState *s, int j, int i) {
    const double *H = s->orig_hessian;
    if (j == s->param) return s->grad_buffer[i];
    return j >= i ? H[j * (j + 1) / 2 + i] : H[i * (i + 1) / 2 + j];
}

bool system_derivatives(NlpProblem *p, PclState *s) {
    const int n = p->n;
    const PosedForm posed(p);
    double *hess = p->hessian;
    base_form(p, s->saved_problem, true);
    p->hessian = s->orig_hessian;
    // The base gradient is asked for explicitly rather than relied upon as a by-product
    // of the Hessian callback; derivative callbacks may leave the base objective in f,
    // while the system's value stays.
    const double f = p->f;
    const bool ok = nlp_call(p, p->gradient_fn, kNlpEvalGradient) && nlp_call(p, p->hessian_fn, kNlpEvalHessian);
    p->f = f;
    p->hessian = hess;
    posed.restore(p, s, true);
    if (!ok) {
        p->f = kHuge;
        return false;
    }
    std::memcpy(s->grad_buffer, p->gradient, sizeof(double) * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) sum += jac(s, j, i) * p->residuals[j];
        p->gradient[i] = sum;
    }
    return true;
}

}  // namespace

double pcl_scaled_norm(const double *v, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = std::fmax(s, std::fabs(v[i]));
    if (s == 0.0) return 0.0;
    const double w = s > 1.0 ? std::sqrt(s) : s;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = std::fabs(v[i]) + w == w ? 0.0 : v[i] / s;
        if (1.0 + t != 1.0) sum += t * t;
    }
    const double q = std::sqrt(sum);
    const double hi = std::fmax(s, q), lo = std::fmin(s, q);
    if (hi > 1.3407807929942596e154 && lo >= kHuge / hi) return kHuge;
    return hi * lo;
}

int nlp_pcl_optimize_fixed(NlpProblem *p, int fix, int k, double v) {
    const int n = p->n;
    int *runs = p->crit_runs;
    if (fix != 0) {
        p->status[k] = kNlpBoundFixed;
        p->lower[k] = p->upper[k] = p->x[k] = v;
        if (runs) std::memset(runs + 10, 0, 10 * sizeof(int));
    } else if (runs) {
        std::memset(runs, 0, 20 * sizeof(int));
    }
    const bool print = p->print_level >= 2 && p->param_names != nullptr;
    // A note that cannot be written is reported; the re-optimisation goes on, since its
    // result (not the note) is what the caller stores as a profile point.
    if (print) {
        const int st = note(p, fix ? kNlpMsgPclFixedBefore : kNlpMsgPclLimitBefore, k, fix, v);
        if (st < 0) host_report_status(nullptr, st);
    }
    const int tol_exp = p->tol_exp;
    if (p->has_bounds || p->has_linear) {
        p->tol_exp = 0;
        std::memcpy(p->x0, p->x, sizeof(double) * n);
        for (int tries = 0; nlp_find_feasible_start(p, -1) < 0; ++tries) {
            std::memcpy(p->x, p->x0, sizeof(double) * n);
            if (p->has_nonlinear && nlp_restore_nonlinear_feasibility(p, 1) < 0)
                std::memcpy(p->x, p->x0, sizeof(double) * n);
            if (p->tol_exp > kMaxTolExp || tries >= kMaxFeasibleRetries) {
                host_log_printf(" Error computing feasible point");
                p->tol_exp = tol_exp;
                p->f = kHuge;
                return kPclNoFeasibleStart;
            }
            p->tol_exp += 1;
        }
        // The widened tolerance served this search only; the caller's stays in force.
        p->tol_exp = tol_exp;
    }
    const PclState *s = pcl_state(p);
    if (!admitted(p->technique) || s == nullptr || s->technique_fn == nullptr) {
        host_message(kNlpMsgs, kNlpMsgPclTechnique, p->technique);
        return kPclTechniqueUnusable;
    }
    const int r = s->technique_fn(p);
    // The dispatch has said that this build lacks the technique: no point can be had.
    if (r == kNlpTermNotAvailable) return kPclTechniqueUnusable;
    if (print) {
        const int st = note(p, kNlpMsgPclFixedAfter, k, 1, v);
        if (st < 0) host_report_status(nullptr, st);
    }
    return r < 0 ? kPclTechniqueFailed : r;
}

int nlp_pcl_objective(NlpProblem *p) {
    PclState *s = pcl_state(p);
    if (++s->obj_calls > p->max_func) return kPclCallLimit;
    const int n = p->n, k = s->param;
    p->func_calls = 0;
    p->phase = kNlpPhaseRunning;
    const PosedForm posed(p);
    base_form(p, s->saved_problem, false);
    bool ok = nlp_call(p, p->objective_fn, kNlpEvalValue);
    posed.restore(p, s, false);
    if (!ok) {
        p->f = kHuge;
        return kPclObjectiveFailed;
    }
    double *grad = p->gradient;
    base_form(p, s->saved_problem, false);
    p->gradient = s->grad_buffer;
    p->gradient_fn = s->saved_problem->gradient_fn;
    ok = nlp_call(p, p->gradient_fn, kNlpEvalGradient);
    posed.restore(p, s, false);
    p->gradient = grad;
    p->gradient_fn = s->gradient_fn;
    if (!ok) {
        p->f = kHuge;
        return kPclGradientFailed;
    }
    std::memcpy(p->residuals, s->grad_buffer, sizeof(double) * n);
    p->residuals[k] = p->f - s->target / s->options->obj_scale;
    const double nrm = pcl_scaled_norm(p->residuals, n);
    p->f = 0.5 * nrm * nrm;
    return kPclCallbackDone;
}

int nlp_pcl_gradient(NlpProblem *p) {
    PclState *s = pcl_state(p);
    ++s->grad_calls;
    return system_derivatives(p, s) ? kPclCallbackDone : kPclDerivativesFailed;
}

int nlp_pcl_hessian(NlpProblem *p) {
    PclState *s = pcl_state(p);
    ++s->hess_calls;
    if (!system_derivatives(p, s)) return kPclDerivativesFailed;
    // J'J: the diagonal as the overflow-safe squared norm of a column of J.
    const int n = p->n;
    double *col = s->column;
    double *H = p->hessian;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) col[j] = jac(s, j, i);
        const double d = pcl_scaled_norm(col, n);
        H[i * (i + 1) / 2 + i] = d * d;
        for (int l = i + 1; l < n; ++l) {
            double dot = 0.0;
            for (int j = 0; j < n; ++j) dot += col[j] * jac(s, j, l);
            H[l * (l + 1) / 2 + i] = dot;
        }
    }
    return 0;
}
