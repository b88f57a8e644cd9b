// VMCWD's evaluations: the objective with every constraint value in the VMCWD order,
// the gradient row of one constraint, the gradient with the forward-difference Jacobian
// of the nonlinear constraints, and the labelled vector printout of its listing.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/module.h"
#include "nlp/core/nlp_core.h"
#include "nlp/techniques/vmcwd_internal.h"
#include "numeric/numeric.h"

namespace {

// Valid only while technique_record points to a VmcwdState, as nlp_vmcwd arranges for the length
// of its run.
VmcwdState *state_of(NlpProblem *p) { return static_cast<VmcwdState *>(p->technique_record); }

// Returns row times x minus the right-hand side, so zero means the row holds exactly. It
// overwrites p->work, and callers must not keep anything there.
double row_residual(NlpProblem *p, int k) {
    p->lincon_row_fn(p, k, p->work);
    double s = 0.0;
    for (int j = 0; j < p->n; ++j) s += p->work[j] * p->x[j];
    return s - p->lin_rhs[k];
}

// A bound at or beyond kNumBig in size counts as absent and yields no constraint.
bool has_lower(double l) { return l > -kNumBig; }
bool has_upper(double u) { return u < kNumBig; }

// The smallest relative difference step: below it halving the step gives up.
constexpr double kMinRelStep = 1.110223024625157e-16;

}  // namespace

// The objective runs first because, without a constraint callback, it is also what fills
// nlc_values. The line search calls this for each trial point, as no derivatives are computed.
int nlp_vmcwd_calcfg(NlpProblem *p) {
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kVmcwdValuesFailed;
    if (nlp_vmcwd_constraint_values(p) != kVmcwdEvalDone || p->eval_failed != 0.0) return kVmcwdValuesFailed;
    return kVmcwdEvalDone;
}

// Fills con_values with the equalities first (nonlinear, linear, fixed variables), then the
// inequalities (nonlinear, linear, bounds). nlp_vmcwd_constraint_gradient decodes its index by the
// same order, so the two must change together.
int nlp_vmcwd_constraint_values(NlpProblem *p) {
    VmcwdState *vs = state_of(p);
    double *c = vs->con_values;
    const int n = p->n;
    if (p->has_nonlinear && p->nlc_fn && !nlp_call(p, p->nlc_fn, kNlpEvalValue)) return kVmcwdValuesFailed;
    int pos = 0;
    for (int k = 0; k < p->n_nlc_eq; ++k) c[pos++] = p->nlc_values[k];
    // The copy in the state is tested because p->has_linear is 1 throughout the run, whatever the
    // caller set.
    if (vs->has_linear)
        for (int k = 0; k < p->n_lin_eq; ++k) c[pos++] = row_residual(p, k);
    if (p->has_bounds)
        for (int j = 0; j < n; ++j)
            if (p->status[j] == kNlpBoundFixed) c[pos++] = p->x[j] - p->lower[j];
    // A count that differs from n_eq would shift the inequalities against the multipliers and
    // gradients, so the run aborts.
    if (pos != p->n_eq) host_abort(9999, 0);
    for (int k = p->n_nlc_eq; k < p->n_nlc; ++k) c[pos++] = p->nlc_values[k];
    if (vs->has_linear)
        for (int k = p->n_lin_eq; k < p->n_lin; ++k) c[pos++] = row_residual(p, k);
    if (p->has_bounds)
        for (int j = 0; j < n; ++j) {
            if (p->status[j] == kNlpBoundFixed) continue;
            // Each finite bound is its own constraint, written so that feasible means at least
            // zero. For x = 2 in [0, 5] the two values are 2 and 3.
            if (has_lower(p->lower[j])) c[pos++] = p->x[j] - p->lower[j];
            if (has_upper(p->upper[j])) c[pos++] = p->upper[j] - p->x[j];
        }
    if (pos != p->n_con) host_abort(9999, 0);
    return kVmcwdEvalDone;
}

// Writes the gradient of constraint i into row, which needs room for n values. Nonlinear rows are
// copied from nlc_jacobian, so nlp_vmcwd_derivatives must have run at the current x.
void nlp_vmcwd_constraint_gradient(NlpProblem *p, int i, double *row) {
    const int n = p->n;
    for (int j = 0; j < n; ++j) row[j] = 0.0;
    auto jacobian_row = [&](int k) {
        std::memcpy(row, p->nlc_jacobian + static_cast<size_t>(k) * n, sizeof(double) * static_cast<size_t>(n));
    };
    const int n_lin_eq = state_of(p)->has_linear ? p->n_lin_eq : 0;
    const int n_lin_ineq = state_of(p)->has_linear ? p->n_lin - p->n_lin_eq : 0;
    if (i < p->n_nlc_eq) return jacobian_row(i);
    if (i < p->n_nlc_eq + n_lin_eq) {
        p->lincon_row_fn(p, i - p->n_nlc_eq, row);
        return;
    }
    if (i < p->n_eq) {
        int t = i - p->n_nlc_eq - n_lin_eq;
        for (int j = 0; j < n; ++j)
            if (p->status[j] == kNlpBoundFixed && t-- == 0) {
                row[j] = 1.0;
                return;
            }
        host_abort(9999, 0);
    }
    int t = i - p->n_eq;
    const int n_nlc_ineq = p->n_nlc - p->n_nlc_eq;
    if (t < n_nlc_ineq) return jacobian_row(p->n_nlc_eq + t);
    t -= n_nlc_ineq;
    if (t < n_lin_ineq) {
        p->lincon_row_fn(p, p->n_lin_eq + t, row);
        return;
    }
    t -= n_lin_ineq;
    for (int j = 0; j < n && p->has_bounds; ++j) {
        if (p->status[j] == kNlpBoundFixed) continue;
        // A finite lower bound takes one position and a finite upper bound the next. With t = 1
        // and both bounds on the first variable, the lower test leaves t at 0 and the upper one
        // matches, giving -1 for upper - x.
        if (has_lower(p->lower[j]) && t-- == 0) {
            row[j] = 1.0;
            return;
        }
        if (has_upper(p->upper[j]) && t-- == 0) {
            row[j] = -1.0;
            return;
        }
    }
    host_abort(9999, 0);
}

// Computes the objective's gradient and then, by forward differences, the Jacobian of the
// nonlinear constraints. Linear rows and bounds need no work here, since their gradients are built
// on request.
int nlp_vmcwd_derivatives(NlpProblem *p) {
    if (p->reeval_f && p->eval_what > kNlpEvalValue && !nlp_call(p, p->objective_fn, kNlpEvalValue))
        return kVmcwdReevalFailed;
    if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kVmcwdDerivsFailed;
    if (!p->has_nonlinear) return kVmcwdEvalDone;
    // Without a constraint callback the objective callback leaves the constraint values.
    NlpEvalFn fn = p->nlc_fn ? p->nlc_fn : p->objective_fn;
    const int n = p->n, m = p->n_nlc;
    // eta is the relative accuracy of the function values, 10 to the power -fdigits, or machine
    // precision if no digits are given. Its square root is the relative step: 8 digits give eta =
    // 1e-8 and h = 1e-4.
    const double eta = p->fdigits > 0 ? num_exp(-2.302585092994046 * p->fdigits) : 2.220446049250314e-16;
    double h = std::sqrt(eta);
    double *J = p->nlc_jacobian;
    for (;;) {
        p->eval_what = kNlpEvalValue;
        if (fn(p) != 0 || p->eval_failed != 0.0) return kVmcwdDerivsFailed;
        // Each entry first holds the constraint's base value, and the column loop below turns it
        // into the difference quotient in place.
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) J[static_cast<size_t>(i) * n + j] = p->nlc_values[i];
        bool again = false;
        for (int j = 0; j < n && !again; ++j) {
            const double xj = p->x[j];
            // The step grows with x but is never less than h. With h = 1e-4, x = 100 gives 0.01
            // and x = 0 gives 0.0001.
            const double s = std::fmax(h, std::fabs(xj) * h);
            p->x[j] = xj + s;
            p->eval_what = kNlpEvalValue;
            int r = fn(p);
            // x is restored before the result is checked, so a failed call does not leave it
            // shifted.
            p->x[j] = xj;
            if (r != 0) {
                if (h < kMinRelStep) return kVmcwdDerivsFailed;
                // After a failure the whole Jacobian starts over with half the step. Finished
                // columns already hold quotients, so the base values must be stored again.
                h *= 0.5;
                again = true;
                break;
            }
            for (int i = 0; i < m; ++i) {
                double &e = J[static_cast<size_t>(i) * n + j];
                e = (p->nlc_values[i] - e) / s;
            }
        }
        if (!again) break;
    }
    return p->eval_failed != 0.0 ? kVmcwdDerivsFailed : kVmcwdEvalDone;
}

// The values come first, and a failure there skips the derivatives. The return code tells callers
// which part failed, and they turn it into different termination codes.
int nlp_vmcwd_evaluate_all(NlpProblem *p) {
    if (nlp_vmcwd_calcfg(p) != kVmcwdEvalDone) return kVmcwdValuesFailed;
    return nlp_vmcwd_derivatives(p);
}

// Sends text to the host line by line. The last piece is also followed by a line end, so text that
// ends in a newline produces an extra empty line.
void nlp_print_lines(const char *text) {
    const char *s = text;
    for (;;) {
        const char *e = std::strchr(s, '\n');
        int len = e ? static_cast<int>(e - s) : static_cast<int>(std::strlen(s));
        if (len > 0) host_put_text(nullptr, s, len, 0);
        if (!e) break;
        host_end_line(nullptr);
        s = e + 1;
    }
    host_end_line(nullptr);
}

void nlp_print_vector_rows(const char *label, int count, const double *values) {
    host_end_line(nullptr);
    nlp_print_lines(label);
    char buf[32];
    for (int i = 0; i < count; i += 5) {
        host_put_text(nullptr, " ", 1, 5);
        for (int k = i; k < count && k < i + 5; ++k) {
            std::snprintf(buf, sizeof buf, "%11.4f", values[k]);
            host_put_text(nullptr, buf, -1, 0);
        }
        host_end_line(nullptr);
        // A full row of five is followed by a blank line, a shorter last row is not. Seven values
        // give five, a blank line, then two.
        if (i + 5 <= count) host_end_line(nullptr);
    }
    host_end_line(nullptr);
}
