// Finite-difference gradients from objective values (forward with a backward fallback,
// or central with step halving), the differencing sweep they share with the Hessians
// on values, and the step and accumulation rules of every finite-difference routine.
#include <cmath>
#include <cstring>

#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_fdiff_internal.h"
#include "numeric/numeric.h"

double nlp_fd_relative_step(double digits) {
    return digits > 0.0 ? num_exp(-1.151292546497023 * digits) : 2.107342425544702e-8;
}

double nlp_fd_central_step(double eta) { return std::exp(2.0 * std::log(eta) / 3.0); }

// A step of (1 + |x|) s would be s for every parameter below 1 in size: a variance of 1e-7
// would be stepped by a hundred times itself, and its derivatives and standard errors
// would change with the units of the data. Nor will |x| alone do: a parameter that ends
// near 0 (a covariance, a centred mean) would be stepped by next to nothing, its
// differences lost in the objective's rounding, whatever its natural size. The step is
// taken relative to the larger of |x| and the parameter's own scale, 1/sqrt(h_ii) of the
// curvature a Hessian measured last (the square root of its variance were the others
// known): both follow a change of units, and the second does not move when the
// parameter is shifted. Where neither says anything (0, or a size no relative step of
// which is a normal number, and no curvature measured yet) the unit serves, and a
// Hessian's own differences then find the scale.
double nlp_fd_step_scale(const NlpProblem *p, int i, double x) {
    const double kept = p->fd_scale ? p->fd_scale[i] : 0.0;
    const double a = std::fmax(std::fabs(x), kept);
    return a >= kFdSmallestScale && a < kNumBig ? a : 1.0;
}

double nlp_fd_absolute_step(const NlpProblem *p, int i, double x, double s) {
    volatile double trial = x + nlp_fd_step_scale(p, i, x) * s;   // the representable trial point
    double h = std::fmax(trial - x, kFdStepFloor * std::fabs(x));
    // Near the largest double the trial point overflows and the difference is infinite,
    // which no halving makes finite: the floor's step is finite for any finite x (where
    // even it overflows, the evaluation there fails and the halving loops end at once).
    if (!(std::fabs(h) <= kNumBig)) h = kFdStepFloor * std::fabs(x);
    return h;
}

double nlp_fd_smallest_step(const NlpProblem *p, int i, double x) {
    return nlp_fd_step_scale(p, i, x) * kFdStepFloor;
}

int nlp_fd_guarded_add(double *s, double v) {
    if (v == 0.0) return kFdSumAdded;
    const double a = std::fabs(v);
    if ((*s == 0.0 || (v > 0.0) == (*s > 0.0)) && (a >= kFdAccLimit || a >= kFdAccLimit - std::fabs(*s))) {
        *s = std::copysign(kNumBig, v);
        return kFdSumOverflow;
    }
    *s += v;
    return kFdSumAdded;
}

int nlp_fd_accumulate_product(double *s, double a, double b) {
    if (std::fabs(a) > 1.0 && std::fabs(b) > 1.0 && std::fabs(a) >= kFdAccLimit / std::fabs(b)) return kFdSumOverflow;
    return nlp_fd_guarded_add(s, a * b);
}

// --- shared frame ---------------------------------------------------------------------

// The estimated intervals are stored relative to 1 + |x|, the scale their search starts
// from: converted to the parameter's own scale here, an estimated interval gives the step
// (1 + |x|) times itself, as it was estimated.
double nlp_fd_interval_step(const NlpProblem *p, int i, bool central) {
    const double xi = p->x[i];
    return (central ? p->fd_steps[p->n + i] : p->fd_steps[i]) * ((1.0 + std::fabs(xi)) / nlp_fd_step_scale(p, i, xi));
}

double nlp_fd_param_step(const NlpProblem *p, int i, bool central, double eta) {
    if ((p->fdint == kNlpFdintObjective || p->fdint == kNlpFdintAll) && p->fd_steps)
        return nlp_fd_interval_step(p, i, central);
    return eta;
}

bool nlp_fd_shift(NlpProblem *p, bool central, bool central_half, double eta, int reach) {
    if (!p->has_bounds) return false;
    std::memcpy(p->work, p->x, sizeof(double) * static_cast<size_t>(p->n));
    bool moved = false;
    for (int i = 0; i < p->n; ++i) {
        if (p->status && p->status[i] == kNlpBoundFixed) continue;
        const double xi = p->x[i], s = nlp_fd_param_step(p, i, central_half, eta);
        double t = nlp_fd_step_scale(p, i, xi) * s;
        if (central) {
            t = std::fabs(t);
            const double l = p->lower[i], u = p->upper[i];
            const bool low = xi - reach * t < l, high = xi + reach * t > u;
            if (!low && !high) continue;
            // The differences take their step at the moved point, where it is a little
            // longer than at xi: the base moves on, by twice what the farthest
            // evaluation (formed as the sweep forms it) lacks, until it lands on the
            // bound or inside.
            double b = high ? u - reach * t : l + reach * t;
            for (int k = 0; k < 8; ++k) {
                const double h = std::fabs(nlp_fd_absolute_step(p, i, b, s)) * reach;
                const double short_by = high ? (b + h) - u : l - (b - h);
                if (!(short_by > 0.0)) break;
                b += high ? -2.0 * short_by : 2.0 * short_by;
            }
            p->x[i] = b;
        } else if (t > 0.0 && xi + t > p->upper[i]) {
            p->x[i] = p->upper[i] - t;
        } else if (t < 0.0 && xi + t < p->lower[i]) {
            p->x[i] = p->lower[i] - t;
        }
        if (p->x[i] != xi) moved = true;
    }
    return moved;
}

int nlp_fd_unshift(NlpProblem *p, int result) {
    std::memcpy(p->x, p->work, sizeof(double) * static_cast<size_t>(p->n));
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kFdEndFailed;
    return result;
}

void nlp_fd_save_terms(NlpProblem *p) {
    if (!p->plain_objective && p->m > 0) std::memcpy(p->fd_work, p->residuals, sizeof(double) * static_cast<size_t>(p->m));
}
void nlp_fd_restore_terms(NlpProblem *p) {
    if (!p->plain_objective && p->m > 0) std::memcpy(p->residuals, p->fd_work, sizeof(double) * static_cast<size_t>(p->m));
}

// --- gradients ----------------------------------------------------------------------------

bool nlp_fd_difference_value(NlpProblem *p) {
    return nlp_call(p, p->objective_fn, kNlpEvalValue) && p->f < kNlpFailValue;
}

namespace {

// Component i's difference at step *h (forward with a backward fallback, which turns *h
// negative; or central, halving *h until both sides or one side can be evaluated) into
// *d: kFdDone, kFdNoStep or kFdStopped. x_i is put back.
int component_difference(NlpProblem *p, int i, bool central, double f_base, double *h, double *d) {
    const int m = p->m;
    const bool terms = !p->plain_objective;
    const double saved = p->x[i];
    if (!central) {
        p->x[i] = saved + *h;
        if (!nlp_fd_difference_value(p)) {
            p->x[i] = saved - *h;
            if (!nlp_fd_difference_value(p)) {
                p->x[i] = saved;
                return kFdNoStep;
            }
            *h = -*h;
        }
        p->x[i] = saved;
        *d = (p->f - f_base) / *h;
        return kFdDone;
    }
    for (;;) {
        p->x[i] = saved + *h;
        bool ok = nlp_fd_difference_value(p);
        double fp = p->f;
        if (ok && terms) std::memcpy(p->fd_work + m, p->residuals, sizeof(double) * static_cast<size_t>(m));
        p->x[i] = saved - *h;
        bool ok_minus = (ok || !terms) && nlp_fd_difference_value(p);
        if (ok && ok_minus) {
            *d = (fp - p->f) / (2.0 * *h);
            break;
        }
        // One side cannot be evaluated (a variance stepping below 0): the other
        // side's one-sided difference, when the base value is a value.
        if (!terms && (ok || ok_minus) && f_base < kNlpFailValue) {
            *d = ok ? (fp - f_base) / *h : (f_base - p->f) / *h;
            break;
        }
        if (!(*h > nlp_fd_smallest_step(p, i, saved)) || nlp_fd_stopped(p)) {
            p->x[i] = saved;
            return nlp_fd_stopped(p) ? kFdStopped : kFdNoStep;
        }
        *h *= 0.5;
    }
    p->x[i] = saved;
    return kFdDone;
}

// A difference that leaves the objective unchanged says nothing of its slope: the step is
// relative to a parameter's size (or to the scale a curvature showed), and a parameter
// near 0, or one that enters as a small change to a large term, can have a step that
// rounding swallows whole. Such a component is taken again at steps kFdGrowth times longer,
// within the bounds both ways, until the objective changes by kFdChanged of its rounding,
// up to kFdReach times the longer of the step and the unit's (rel): a change of a few
// rounding units is a difference of its own, no derivative (at an optimum f changes over
// the step by its curvature, so the step grows no further than a difference's error of
// the usual size). Where the reach ends first, the longest step's difference stands; the
// sweep sets the component to 0 only where that step changes the objective by less than
// one unit of its rounding (below_rounding): there the objective does not depend on the
// parameter. A change of one to kFdChanged units is still the parameter's, if coarse.
constexpr double kFdGrowth = 10.0;
constexpr double kFdReach = 1e8;
constexpr double kFdChanged = 1000.0;

void retake_unchanged(NlpProblem *p, int i, bool central, double f_base, double rel, double *h, double *d) {
    const double saved = p->x[i];
    double step = std::fabs(*h);
    const double reach = kFdReach * std::fmax(step, std::fabs(rel));
    const double changed = kFdChanged * kNumEps * std::fmax(std::fabs(f_base), 1.0);
    bool two_sided = central;
    auto change = [&](double hh, double dd) { return std::fabs(dd * hh) * (two_sided ? 2.0 : 1.0); };
    const bool bounded = p->has_bounds && p->lower && p->upper;
    while (!(change(*h, *d) >= changed) && !nlp_fd_stopped(p)) {
        volatile double trial = saved + kFdGrowth * step;
        double longer = trial - saved;
        if (!(longer > step) || !(longer <= reach)) break;
        // A longer step that would cross a bound on one side takes the other: a variance at
        // or just above its bound at 0 (a start below SINGVAR=, where the objective takes it
        // as 0 and every short step leaves it unchanged) has its slope inside.
        const bool low = bounded && saved - longer < p->lower[i], high = bounded && saved + longer > p->upper[i];
        if (low && high) break;
        step = longer;
        double dl = 0.0;
        if (low || high) {
            if (!(f_base < kNlpFailValue)) break;
            const double inward = low ? longer : -longer;
            p->x[i] = saved + inward;
            const bool ok = nlp_fd_difference_value(p);
            p->x[i] = saved;
            if (!ok) break;
            dl = (p->f - f_base) / inward;
            longer = inward;
            two_sided = false;
        } else {
            two_sided = central;
            if (component_difference(p, i, central, f_base, &longer, &dl) != kFdDone) break;
        }
        *h = longer;
        *d = dl;
    }
}

// A difference that changes the objective by less than one unit of its rounding is
// rounding's alone, whatever its sign and however large its quotient: a variance just
// above SINGVAR=, stepped by a part in 1e8 of itself, showed a slope of -2,866 where
// the objective's is 1.44, and the fit stopped there. The unit is the objective's own
// (an objective near 0 has differences far below 1 that are no rounding). Only a step
// shorter than the unit's is so taken again: one that a parameter's size below 1 made
// short. A large parameter on which the objective hardly depends (a dispersion that
// grows without bound) keeps its difference, whose longer steps would walk it farther.
bool below_rounding(bool central, double f_base, double h, double d) {
    return d == 0.0 || std::fabs(d * h) * (central ? 2.0 : 1.0) < kNumEps * std::fabs(f_base);
}

}  // namespace

int nlp_fd_gradient_sweep(NlpProblem *p, int central, double eta, double f_base, bool retake) {
    const int n = p->n, m = p->m;
    const bool terms = !p->plain_objective;
    double *g = p->gradient;
    for (int i = 0; i < n; ++i) g[i] = 0.0;
    for (int i = 0; i < n; ++i) {
        if (nlp_fd_stopped(p)) return kFdStopped;
        const double rel = nlp_fd_param_step(p, i, central != 0, eta);
        double h = nlp_fd_absolute_step(p, i, p->x[i], rel), d = 0.0;
        const int r = component_difference(p, i, central != 0, f_base, &h, &d);
        if (r != kFdDone) return r;
        if (!terms) {
            if (retake && (d == 0.0 || (std::fabs(h) < std::fabs(rel) && below_rounding(central != 0, f_base, h, d)))) {
                retake_unchanged(p, i, central != 0, f_base, rel, &h, &d);
                if (below_rounding(central != 0, f_base, h, d)) d = 0.0;
            }
            if (nlp_fd_guarded_add(&g[i], d) != kFdSumAdded) return kFdOverflow;
            continue;
        }
        for (int j = 0; j < m; ++j) {
            double tj = central ? (p->fd_work[m + j] - p->residuals[j]) / (2.0 * h)
                                : (p->residuals[j] - p->fd_work[j]) / h;
            double rj = p->fd_work[j];
            if (p->least_squares) tj *= rj;
            else if (p->form_flags[1]) tj *= rj > 0.0 ? 1.0 : (rj < 0.0 ? -1.0 : 0.0);
            if (nlp_fd_guarded_add(&g[i], tj) != kFdSumAdded) return kFdOverflow;
        }
    }
    return kFdDone;
}

namespace {

int fd_gradient(NlpProblem *p, bool central) {
    p->grad_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    p->phase = kNlpPhaseFdValues;
    double eta = nlp_fd_relative_step(p->fdigits);
    if (central) eta = nlp_fd_central_step(eta);
    double f_base = p->f;
    int result;
    bool moved = nlp_fd_shift(p, central, central, eta);
    if (moved && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
        // No base value at the shifted point: no gradient can be formed there.
        result = nlp_fd_unshift(p, kFdShiftedBaseFailed);
    } else {
        if (moved) f_base = p->f;
        nlp_fd_save_terms(p);
        // A Hessian's differences of such gradients search each parameter's steps themselves.
        const bool in_hessian = phase == kNlpPhaseFdHessianGradients || phase == kNlpPhaseFdHessianValues;
        result = nlp_fd_gradient_sweep(p, central ? 1 : 0, eta, f_base, !in_hessian);
        if (moved) result = nlp_fd_unshift(p, result);
        else nlp_fd_restore_terms(p);
    }
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}

}  // namespace

int nlp_fd_gradient_forward(NlpProblem *p) { return fd_gradient(p, false); }
int nlp_fd_gradient_central(NlpProblem *p) { return fd_gradient(p, true); }
int nlp_fd_gradient_by_code(NlpProblem *p) { return fd_gradient(p, nlp_fd_digit(p->fd_code, kNlpFdGradient) == 2); }
