// The fast checks of analytic first derivatives at the start point: one forward
// difference along a direction scaled by the parameters, compared with the analytic
// directional derivative of the objective, of every residual or of every constraint.
#include "nlp/diagnostics/diag_internal.h"

#include <cmath>
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"

namespace {

constexpr double kFdigitsToStep = 1.151292546497023;   // ln(10) / 2: exp(-k fdigits) = 10^(-fdigits/2)
constexpr double kDefaultStep = 2.107342425544702e-8;  // without a positive FDIGITS
constexpr double kConstraintStep = 1.053671212772351e-8;
constexpr double kConstraintLog = -7.977294885095501;  // log10 of kConstraintStep
constexpr double kNearZero = 0.001;                    // a parameter this close to 0 is moved off it

// Measures from which a function counts as disagreeing.
constexpr double kObjectiveThreshold = 0.75;
constexpr double kConstraintThreshold = 0.8;

// Moves components near zero away from it and keeps the step inside the upper bounds.
// kCheckRan when the check point is set; kCheckNotPlaced or bound_fail when a parameter
// cannot be moved.
int place_check_point(NlpProblem *p, double h, NlpCheckResult bound_fail) {
    const int n = p->n;
    double *x = p->x;
    for (int i = 0; i < n; ++i) {
        if (!(std::fabs(x[i]) <= kNearZero)) continue;
        if (p->has_linear) return kCheckNotPlaced;
        if (!p->has_bounds) {
            x[i] += 1.0;
        } else if (p->status[i] == kNlpBoundFixed) {
            return kCheckNotPlaced;
        } else if (p->upper[i] >= x[i] + 0.8) {
            x[i] += 0.5;
        } else if (p->lower[i] <= x[i] - 0.8) {
            x[i] -= 0.5;
        } else {
            return kCheckNotPlaced;
        }
    }
    if (!p->has_bounds) return kCheckRan;
    for (int i = 0; i < n; ++i) {
        if (p->status[i] == kNlpBoundFixed) continue;
        double hh = h * std::fabs(x[i]);
        if (hh < h) hh = h;
        if (x[i] + hh > p->upper[i]) {
            double y = p->upper[i] - 10.0 * hh;
            if (y <= p->lower[i]) return bound_fail;
            x[i] = y;
        }
    }
    return kCheckRan;
}

// The forward displacement of every parameter, and the direction it stands for.
void displace(NlpProblem *p, double h) {
    for (int i = 0; i < p->n; ++i) {
        double s = h * std::fabs(p->x[i]);
        p->x[i] += s == 0.0 ? h : s;
    }
}

double direction(double x) { return x == 0.0 ? 1.0 : std::fabs(x); }

// The measure of disagreement of one function: a at the check point, b at the displaced
// point, D the analytic directional derivative; near 0 for agreement, 1 for none.
double measure(double a, double b, double D, double h, double L) {
    if (std::fabs(a) <= kNumMinNormal || std::fabs(b) <= kNumMinNormal) return 0.0;
    double F = 0.0;
    if (std::fabs(b - a) >= kNlpRelEps14 * std::fabs(a)) F = std::fabs((b - a) / h - D) * h / (std::fabs(a) + std::fabs(b));
    if (F >= h) return 1.0;
    if (F > kNumEpsHalf) return 1.0 - (std::log10(F) - L) / L;
    return 0.0;
}

// Restores the start point and evaluates the values there once more: result, or -4
// when that evaluation fails; warns when the objective moved.
int finish(NlpProblem *p, NlpEvalFn fn, double f_entry, int result) {
    std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(p->n));
    p->eval_what = kNlpEvalValue;
    if (!fn || fn(p) != 0) return kCheckRestoreFailed;
    if (diag_start_drifted(f_entry, p->f)) host_message(kNlpMsgs, kNlpMsgCheckStartMoved);
    return result;
}

// The warning of the first disagreeing function; false when its note failed (the
// check then ends without the final evaluation).
bool warn(NlpProblem *p, int number) {
    if (nlp_message_note(p, number)) return true;
    std::memcpy(p->x, p->x0, sizeof(double) * static_cast<size_t>(p->n));
    p->eval_what = kNlpEvalValue;
    return false;
}

}  // namespace

int nlp_check_derivatives_fast(NlpProblem *p, int mode, double *values) {
    const int n = p->n;
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    std::memcpy(p->x0, p->x, bytes);
    const double f_entry = p->f;
    const double h = p->fdigits > 0.0 ? num_exp(-kFdigitsToStep * p->fdigits) : kDefaultStep;
    const double L = std::log10(h);

    int result = place_check_point(p, h, kCheckNotPlacedAtBound);
    if (result == 0) {
        std::memcpy(p->work, p->x, bytes);
        displace(p, h);
        auto fail = [&](int code) {
            std::memcpy(p->x, p->x0, bytes);
            p->eval_what = kNlpEvalValue;
            return code;
        };
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return fail(kCheckDisplacedFailed);
        const double b0 = p->f;
        if (mode != 0) std::memcpy(values, p->residuals, sizeof(double) * static_cast<size_t>(p->m));
        std::memcpy(p->x, p->work, bytes);
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return fail(kCheckPointFailed);
        const double a0 = p->f;
        if (!nlp_call(p, mode == 0 ? p->gradient_fn : p->jacobian_fn, kNlpEvalGradient)) {
            result = kCheckDerivativesFailed;
        } else if (mode == 0) {
            double D = 0.0;
            for (int i = 0; i < n; ++i) D += direction(p->x[i]) * p->gradient[i];
            if (measure(a0, b0, D, h, L) >= kObjectiveThreshold && !warn(p, kNlpMsgCheckDerivsDisagree)) return kCheckRan;
        } else {
            VT_ASSERT(p->residual_work && values);
            const int m = p->m;
            for (int k = 0; k < m; ++k) p->residual_work[k] = 0.0;
            for (int i = 0; i < n; ++i) p->x[i] = direction(p->x[i]);
            nlp_rows_transpose_product(p, p->x, p->residual_work);
            int first = -1;
            for (int k = 0; k < m; ++k) {
                p->residual_work[k] = measure(p->residuals[k], values[k], p->residual_work[k], h, L);
                if (first < 0 && p->residual_work[k] >= kObjectiveThreshold) first = k;
            }
            if (first >= 0 && !warn(p, kNlpMsgCheckDerivsDisagree)) return kCheckRan;
        }
    }
    return finish(p, p->objective_fn, f_entry, result);
}

int nlp_check_constraint_derivatives_fast(NlpProblem *p, double *measures, double *values_plus) {
    if (!p->has_nonlinear) return kCheckRan;
    const int n = p->n, m = p->n_nlc;
    const size_t bytes = sizeof(double) * static_cast<size_t>(n);
    std::memcpy(p->x0, p->x, bytes);
    const double f_entry = p->f;
    const double h = kConstraintStep, L = kConstraintLog;
    NlpEvalFn values_fn = p->nlc_fn ? p->nlc_fn : p->objective_fn;

    int result = place_check_point(p, h, kCheckNotPlaced);
    if (result == 0) {
        std::memcpy(p->work, p->x, bytes);
        displace(p, h);
        if (!nlp_call(p, values_fn, kNlpEvalValue)) {
            result = kCheckDisplacedFailed;
        } else {
            std::memcpy(values_plus, p->nlc_values, sizeof(double) * static_cast<size_t>(m));
            std::memcpy(p->x, p->work, bytes);
            if (!nlp_call(p, values_fn, kNlpEvalValue)) result = kCheckPointFailed;
            else if (!nlp_call(p, p->nlc_jacobian_fn, kNlpEvalValue)) result = kCheckDerivativesFailed;
        }
    }
    if (result == 0) {
        for (int j = 0; j < n; ++j) p->work[j] = direction(p->x[j]);
        for (int i = 0; i < m; ++i) {
            const double *row = p->nlc_jacobian + static_cast<size_t>(i) * static_cast<size_t>(n);
            double s = 0.0;
            for (int j = 0; j < n; ++j) s += row[j] * p->work[j];
            measures[i] = s;
        }
        int first = -1;
        for (int i = 0; i < m; ++i) {
            measures[i] = measure(p->nlc_values[i], values_plus[i], measures[i], h, L);
            if (first < 0 && measures[i] >= kConstraintThreshold) first = i;
        }
        if (first >= 0 && !warn(p, kNlpMsgCheckNlcDisagree)) return kCheckRan;
    }
    return finish(p, values_fn, f_entry, result);
}
