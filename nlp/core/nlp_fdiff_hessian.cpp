// Finite-difference Hessians: from objective values (forward mixed differences with
// central second differences, or central five- and four-point formulas; both also
// deliver the gradient) and from analytic gradients (forward or central).
#include <cmath>
#include <cstring>
#include <vector>

#include "module/module.h"
#include "nlp/core/nlp_fdiff.h"
#include "nlp/core/nlp_fdiff_internal.h"
#include "numeric/numeric.h"

namespace {

// The result's storage: the job's code for a least-squares problem, else hess_storage;
// 2 is diagonal.
bool diagonal_storage(const NlpProblem *p) {
    int code = p->least_squares && p->job ? p->job->diag_storage[0] : p->hess_storage;
    return code == 2;
}

void zero(double *v, long count) {
    if (count > 0) std::memset(v, 0, sizeof(double) * static_cast<size_t>(count));
}

bool objective_at(NlpProblem *p) { return nlp_call(p, p->objective_fn, kNlpEvalValue); }

// A step relative to a parameter's size (or to a scale kept for it) can be far below the
// parameter's own scale, where it sits near 0: the second difference of values over it is
// then rounding, and a Hessian of any size. After an attempt, each parameter's second
// difference (its diagonal entry times the square of its step) is held against the
// rounding of f (a double's, over the three values: FDIGITS says what an objective's own
// noise may be, and its steps are made for that already): where the rounding is above
// kValuesRounding of the difference, the parameter's kept scale, and with it the step, grows as the
// rounding asks (it falls with the square of the step) until it is within ten times
// kValuesTarget, within the bounds, and the Hessian is taken again, at most kValuesTries
// times. Elsewhere the attempt's own values serve: nothing more is evaluated. A parameter
// whose steps failed (their factor was halved) does not grow back towards them.
constexpr double kValuesRounding = 0.02;
constexpr double kValuesTarget = 1e-4;
constexpr int kValuesTries = 8;
constexpr double kValuesGrowth = 1e4;
constexpr double kValuesShrink = 10.0;
// A second difference whose rounding is below this share of it was taken at a step some
// thousand times longer than the rounding asks.
constexpr double kValuesOvershoot = 1e-8;
// During the run, a parameter whose central step reaches this many times its own size
// below 0 takes the one-sided rule rather than shortening its steps (below).
constexpr double kOneSidedReach = 10.0;

// A scale grown for the rounding of a large objective (a far start, where -LL is 1e13) makes
// the steps it gives far too long once the objective has fallen by orders: the rounding it
// answered falls with |f|. Kept as it was, a variance's step outgrows the variance itself,
// its points leave the definite matrices, and every Hessian halves its way back at some
// twenty attempts. Shrunk by the fall alone, a scale that was long already at the far point
// stays past its parameter, and a mixed step with it fails whatever its partner's step.
// Once |f| is below kValuesStale of the largest |f| a scale kept now was set at (the steps
// it gives are then a thousand times what the rounding asks, which falls with the square
// root of |f|), they are measured afresh: every kept scale is forgotten, the parameter's
// size (or the unit at 0) stands for it again, as before anything grew, and the attempts
// grow it anew where the rounding at the present |f| still asks. Nearer falls keep them: a fit
// from a far start whose Hessians were measured again at every fall by a hundred took
// another route and ran out of iterations. A scale grown later for another parameter, at
// an |f| already fallen, does not renew the |f| the others were set at: from a residual
// variance at 1e-6 or 1e-9 in units 1e4 (-LL 5e18, 5e21) the variances' scales grown there
// (1e33 for a variance of 5.7e10) were kept while the objective fell by many orders, each
// Hessian renewing the mark by growing another's, and G's columns were differenced far
// past G.
constexpr double kValuesStale = 1e-6;

void forget_stale_scales(NlpProblem *p, double b) {
    if (!p->fd_scale || !(p->fd_scale_f > 0.0)) return;
    if (!(std::fmax(std::fabs(b), 1.0) < kValuesStale * std::fmax(p->fd_scale_f, 1.0))) return;
    std::memset(p->fd_scale, 0, sizeof(double) * static_cast<size_t>(p->n));
    p->fd_scale_f = 0.0;
}

double value_step(const NlpProblem *p, int i, double factor);

// Whether a scale grew; grown[i] marks the parameters that have grown before (2: whose grown
// steps failed and which shrink back, 3: back at the scale before; neither grows again), factors[i] is
// parameter i's factor and factor0 the one the attempts started from.
bool value_scales(NlpProblem *p, bool diag, const double *factors, double factor0, double b, int reach,
                  std::vector<char> &grown) {
    if (!p->fd_scale) return false;
    const double noise = 4.0 * kNumEps * std::fmax(std::fabs(b), 1.0);
    bool any = false;
    for (int i = 0; i < p->n; ++i) {
        if (p->status && p->status[i] == kNlpBoundFixed) continue;
        if (grown[static_cast<size_t>(i)] >= 2) continue;
        const double factor = factors[i];
        if (factor < factor0) continue;
        const double t = value_step(p, i, factor);
        const double d2 = p->hessian[diag ? i : num_packed_index(i, i)] * t * t;
        const double rounding = noise / std::fabs(d2);
        if (!(rounding > (grown[static_cast<size_t>(i)] ? 10.0 * kValuesTarget : kValuesRounding))) {
            // A kept scale far past what the rounding asks (grown at a point where the
            // parameter's column showed nothing, and kept since) makes every later step
            // long on the parameter's own scale: the curvature then carries the step's
            // remainder, not rounding. It shrinks back to the step the rounding asks,
            // never below |x|.
            const double kept = p->fd_scale[i], x = std::fabs(p->x[i]);
            if (grown[static_cast<size_t>(i)] != 0 || !(kept > x) || !(rounding < kValuesOvershoot)) continue;
            p->fd_scale[i] = std::fmax(x, kept * std::sqrt(rounding / kValuesTarget));
            grown[static_cast<size_t>(i)] = 3;
            any = true;
            continue;
        }
        const double grow = std::isfinite(rounding) ? std::fmin(std::sqrt(rounding / kValuesTarget), kValuesGrowth) : kValuesGrowth;
        const double saved = p->x[i], scale = nlp_fd_step_scale(p, i, saved) * grow;
        if (!(scale < kNumBig)) continue;
        if (p->has_bounds && p->lower && p->upper &&
            (saved - reach * scale * factor < p->lower[i] || saved + reach * scale * factor > p->upper[i]))
            continue;
        p->fd_scale[i] = scale;
        grown[static_cast<size_t>(i)] = 1;
        any = true;
    }
    if (any) p->fd_scale_f = std::fmax(p->fd_scale_f, std::fabs(b));
    return any;
}

// The frame of the two routines on values: steps, shift, attempts, gradient, ending.
// attempt(factors, sides) fills one Hessian at each parameter's factor (gradient and
// Hessian start at zero) and returns 0 or a code; a nonzero code comes with the parameters
// whose steps failed (*fi, and *fj for a mixed step, or -1), and for a step of one
// parameter alone the side that failed (*fside, 1 plus or -1 minus, else 0). A parameter
// whose steps failed on one side only takes them on the other (sides[i], the side its
// one-sided rule steps to, or 0 for both sides): a variance without a bound that sits
// where the objective can be evaluated on one side of it alone (at -SINGVAR). Else the
// failed parameters' factors are halved for a new attempt, each while its steps are longer
// than its smallest. Only theirs: the others' steps stand, where a covariance at the edge
// of the definite matrices fails at all but the shortest steps and its neighbours' would
// be rounding at those.
// reach: the largest multiple of a step the formula takes from the base point.
template <class Attempt>
int values_frame(NlpProblem *p, bool diag, int reach, Attempt attempt) {
    p->hess_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    p->phase = kNlpPhaseFdHessianValues;
    const double eta = nlp_fd_relative_step(p->fdigits);
    const double eta_c = nlp_fd_central_step(eta);
    const bool per_param = (p->fdint == kNlpFdintObjective || p->fdint == kNlpFdintAll) && p->fd_steps;
    double factor = per_param ? 1.0 : eta_c;
    const bool sweep_central = nlp_fd_digit(p->fd_code, kNlpFdGradient) != 1;
    int result;
    bool moved = nlp_fd_shift(p, true, true, factor, reach);
    double b = p->f;
    if (moved && !objective_at(p)) {
        result = nlp_fd_unshift(p, kFdHessianShiftedBaseFailed);
    } else {
        b = p->f;
        forget_stale_scales(p, b);
        nlp_fd_save_terms(p);
        std::vector<char> grown(static_cast<size_t>(p->n), 0);
        std::vector<double> factors(static_cast<size_t>(p->n), factor);
        std::vector<int> sides(static_cast<size_t>(p->n), 0);
        int rescaled = 0;
        // What the last attempt that succeeded stepped by: a scale grown past it whose steps
        // fail shrinks back towards it (below).
        std::vector<double> kept_scales, kept_factors;
        std::vector<int> kept_sides;
        for (;;) {
            int fi = -1, fj = -1, fside = 0;
            zero(p->gradient, p->n);
            zero(p->hessian, diag ? p->n : p->packed_len);
            result = attempt(factors.data(), sides.data(), b, &fi, &fj, &fside);
            if (result == 0 && !per_param && rescaled < kValuesTries) {
                if (p->fd_scale) kept_scales.assign(p->fd_scale, p->fd_scale + p->n);
                kept_factors = factors;
                kept_sides = sides;
                if (value_scales(p, diag, factors.data(), factor, b, reach, grown)) {
                    ++rescaled;
                    continue;
                }
            }
            if (result == 0) break;
            if (fi >= 0 && fj < 0 && fside != 0 && sides[static_cast<size_t>(fi)] == 0) {
                sides[static_cast<size_t>(fi)] = -fside;
                continue;
            }
            bool halved = false;
            for (const int k : {fi, fj}) {
                if (k < 0 || !(factors[static_cast<size_t>(k)] > nlp_fd_smallest_step(p, k, p->x[k]))) continue;
                factors[static_cast<size_t>(k)] *= 0.5;
                halved = true;
            }
            if (!halved) {
                // A scale grown for rounding whose steps cannot be evaluated however they are
                // taken (a covariance stepped past the edge of the definite matrices, where the
                // objective's size at a far start hid its curvature under rounding) shrinks
                // back towards the steps the attempt before it evaluated, by kValuesShrink a
                // time, and grows no more: the longest steps that can be taken keep the most
                // of the curvature above rounding, where a failure is no Hessian at all.
                bool back = false;
                for (const int k : {fi, fj}) {
                    const size_t u = static_cast<size_t>(k);
                    if (k < 0 || grown[u] == 0 || grown[u] == 3 || kept_scales.empty()) continue;
                    const double shrunk = p->fd_scale[k] / kValuesShrink;
                    if (shrunk > kept_scales[u]) {
                        p->fd_scale[k] = shrunk;
                        grown[u] = 2;
                    } else {
                        p->fd_scale[k] = kept_scales[u];
                        factors[u] = kept_factors[u];
                        grown[u] = 3;
                    }
                    sides[u] = kept_sides[u];
                    back = true;
                }
                if (!back) break;
            }
            if (nlp_fd_stopped(p)) {
                result = kFdStopped;
                break;
            }
        }
        if (result == 0) result = nlp_fd_gradient_sweep(p, sweep_central ? 1 : 0, sweep_central ? eta_c : eta, b, true);
        if (moved) result = nlp_fd_unshift(p, result);
        else nlp_fd_restore_terms(p);
    }
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}

// Step for parameter i in the value-based Hessians at the attempt's factor.
double value_step(const NlpProblem *p, int i, double factor) {
    return nlp_fd_absolute_step(p, i, p->x[i], nlp_fd_param_step(p, i, true, factor));
}

// Objective with x_i and x_j moved by a and c (j < 0: x_i only); x is restored.
bool at(NlpProblem *p, int i, double a, int j, double c, double *out) {
    const double si = p->x[i], sj = j >= 0 ? p->x[j] : 0.0;
    p->x[i] = si + a;
    if (j >= 0) p->x[j] = sj + c;
    bool ok = nlp_fd_difference_value(p);
    p->x[i] = si;
    if (j >= 0) p->x[j] = sj;
    *out = p->f;
    return ok;
}

// The mixed second difference of parameters i and j at steps ti and tj: on both sides of
// each (s 0), or on side s of a parameter that steps one way only, from x itself.
bool mixed_difference(NlpProblem *p, int i, double ti, int si, int j, double tj, int sj, double b, double *out) {
    const double ai[2] = {si == 0 ? ti : si * ti, si == 0 ? -ti : 0.0};
    const double aj[2] = {sj == 0 ? tj : sj * tj, sj == 0 ? -tj : 0.0};
    const double di = si == 0 ? 2.0 * ti : si * ti, dj = sj == 0 ? 2.0 * tj : sj * tj;
    double f[2][2];
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c) {
            if (ai[a] == 0.0 && aj[c] == 0.0) f[a][c] = b;
            else if (!at(p, i, ai[a], j, aj[c], &f[a][c])) return false;
        }
    *out = (f[0][0] - f[0][1] - f[1][0] + f[1][1]) / (di * dj);
    return true;
}

}  // namespace

int nlp_fd_hessian_values_forward(NlpProblem *p) {
    const int n = p->n;
    const bool diag = diagonal_storage(p);
    double *H = p->hessian;
    return values_frame(p, diag, 1, [&](const double *factors, const int *sides, double b, int *fi, int *fj,
                                        int *fside) -> int {
        // The forward points of a parameter that steps one way only are on its side.
        auto forward = [&](int i) { return sides[i] < 0 ? -value_step(p, i, factors[i]) : value_step(p, i, factors[i]); };
        for (int i = 0; i < n; ++i) {
            if (nlp_fd_stopped(p)) return kFdStopped;
            const double ti = forward(i);
            double fp, fm;
            if (!at(p, i, ti, -1, 0, &fp)) {
                *fi = i, *fside = sides[i] < 0 ? -1 : 1;
                return sides[i] < 0 ? kFdHessianMinusFailed : kFdHessianPlusFailed;
            }
            // One way only, the second difference is that of x, x + t and x + 2t.
            if (!at(p, i, sides[i] == 0 ? -ti : 2.0 * ti, -1, 0, &fm)) {
                *fi = i, *fside = sides[i] == 0 ? -1 : sides[i];
                return sides[i] == 0 || sides[i] > 0 ? kFdHessianMinusFailed : kFdHessianPlusFailed;
            }
            const double hii = sides[i] == 0 ? (fm - b + (fp - b)) / (ti * ti) : (fm - fp - (fp - b)) / (ti * ti);
            if (diag) {
                H[i] = hii;
                continue;
            }
            // f(x + t_i e_i) - b is taken off the later rows' column i in advance.
            for (int r = i + 1; r < n; ++r) H[num_packed_index(r, i)] -= fp - b;
            H[num_packed_index(i, i)] = hii;
            for (int j = 0; j < i; ++j) {
                const double tj = forward(j);
                double fpp;
                if (!at(p, i, ti, j, tj, &fpp)) {
                    *fi = i, *fj = j;
                    return kFdHessianPlusMixedFailed;
                }
                H[num_packed_index(i, j)] = (fpp - fp + H[num_packed_index(i, j)]) / (ti * tj);
            }
        }
        return 0;
    });
}

int nlp_fd_hessian_values_central(NlpProblem *p) {
    const int n = p->n;
    const bool diag = diagonal_storage(p);
    double *H = p->hessian;
    const bool for_result = p->phase == kNlpPhaseFinal;
    return values_frame(p, diag, 2, [&](const double *factors, const int *sides, double b, int *fi, int *fj,
                                        int *fside) -> int {
        for (int i = 0; i < n; ++i) {
            if (nlp_fd_stopped(p)) return kFdStopped;
            const double t = value_step(p, i, factors[i]);
            double h;
            if (sides[i] == 0) {
                double fp, fm, fpp, fmm;
                int code = 0, side = 0;
                if (!at(p, i, t, -1, 0, &fp)) code = kFdHessianPlusFailed, side = 1;
                else if (!at(p, i, -t, -1, 0, &fm)) code = kFdHessianMinusFailed, side = -1;
                else if (!at(p, i, 2 * t, -1, 0, &fpp)) code = kFdHessianPlusFailed, side = 1;
                else if (!at(p, i, -2 * t, -1, 0, &fmm)) code = kFdHessianMinusFailed, side = -1;
                if (code != 0) {
                    *fi = i, *fside = side;
                    return code;
                }
                h = 15.0 * (fp - 2.0 * b + fm);
                h = (fp + fm - fpp - fmm + h) / (12.0 * t) / t;
            } else {
                // One way only: 2 f(x) - 5 f(x + t) + 4 f(x + 2t) - f(x + 3t), of the second
                // order as the central rule is.
                double f1, f2, f3;
                const double u = sides[i] * t;
                if (!at(p, i, u, -1, 0, &f1) || !at(p, i, 2.0 * u, -1, 0, &f2) || !at(p, i, 3.0 * u, -1, 0, &f3)) {
                    *fi = i;
                    return sides[i] > 0 ? kFdHessianPlusFailed : kFdHessianMinusFailed;
                }
                h = (2.0 * b - 5.0 * f1 + 4.0 * f2 - f3) / (t * t);
            }
            if (diag) {
                H[i] = h;
                continue;
            }
            H[num_packed_index(i, i)] = h;
            for (int j = i + 1; j < n; ++j) {
                const double tj = value_step(p, j, factors[j]);
                if (sides[i] != 0 || sides[j] != 0) {
                    if (!mixed_difference(p, i, t, sides[i], j, tj, sides[j], b, &H[num_packed_index(j, i)])) {
                        *fi = i, *fj = j;
                        return kFdHessianPlusMixedFailed;
                    }
                    continue;
                }
                double a1, a2, a3, a4;
                int code = 0;
                if (!at(p, i, t, j, tj, &a1) || !at(p, i, t, j, -tj, &a2)) code = kFdHessianPlusMixedFailed;
                else if (!at(p, i, -t, j, tj, &a3) || !at(p, i, -t, j, -tj, &a4)) code = kFdHessianMinusMixedFailed;
                if (code != 0) {
                    // For the result's Hessian, where one of the two steps below 0 and cannot
                    // step that far by itself (a variance without a bound at 0, held just below
                    // it inside SINGVAR's band or ended a little above it), it takes its
                    // one-sided rule, and nobody's step is shortened: the shortened steps of
                    // both would be rounding long before the failing one's fit its side (a
                    // variance at 5e-9 took its neighbours' steps down to 1e-8 and their
                    // curvature six times too large), and the standard errors were wrong.
                    // During the run and its checks the same holds for a positive parameter
                    // whose step is more than kOneSidedReach times its size (a variance started
                    // at 1e-9 with a step of 6e-7 or longer): fitting its side would take the
                    // steps of both down by that much and more, their differences were lost in
                    // rounding, and the fit stopped short of its optimum. It must still step
                    // down by half its size: one that cannot (G at the edge of the definite
                    // matrices, whose covariance may stand below 0) is no variance crossing 0.
                    // Elsewhere the steps are shortened as before: the techniques' paths depend
                    // on them, and a variance a few steps above 0 keeps them as they were.
                    for (const int k : {j, i}) {
                        const double tk = k == i ? t : tj;
                        double v;
                        const bool crossing = for_result ? p->x[k] - tk < 0.0
                                                         : p->x[k] > 0.0 && kOneSidedReach * p->x[k] < tk;
                        if (!crossing || at(p, k, -tk, -1, 0, &v)) continue;
                        if (!for_result && !at(p, k, -0.5 * p->x[k], -1, 0, &v)) continue;
                        *fi = k, *fside = -1;
                        return kFdHessianMinusFailed;
                    }
                    *fi = i, *fj = j;
                    return code;
                }
                H[num_packed_index(j, i)] = (a1 - a2 - a3 + a4) / (4.0 * tj * t);
            }
        }
        return 0;
    });
}

namespace {

// Scratch of m + n doubles: the record's, or a block from the host released on return.
struct Scratch {
    double *v = nullptr;
    size_t bytes = 0;
    bool owned = false;
    explicit Scratch(NlpProblem *p) {
        if (p->fd_work) {
            v = p->fd_work;
            return;
        }
        bytes = sizeof(double) * static_cast<size_t>(p->m + p->n);
        if (mod_root && mod_root->memory) v = static_cast<double *>(mod_alloc(mod_root->memory, bytes, kMemRecord));
        owned = v != nullptr;
    }
    ~Scratch() {
        if (owned) mod_free(mod_root->memory, v, static_cast<int64_t>(bytes));
    }
};

// Adds column i of the Hessian from the gradient difference dg / v.
void add_column(NlpProblem *p, bool diag, int i, const double *gp, const double *gm, double v) {
    double *H = p->hessian;
    if (diag) {
        H[i] += (gp[i] - gm[i]) / v;
        return;
    }
    for (int j = 0; j < p->n; ++j) {
        double q = (gp[j] - gm[j]) / v;
        if (j == i) H[num_packed_index(i, i)] += q;
        else H[j > i ? num_packed_index(j, i) : num_packed_index(i, j)] += 0.5 * q;
    }
}

// Objective and gradient at x: kFdHessianDone, kFdHessianObjectiveFailed or
// kFdHessianGradientFailed.
// The failure value an objective gives where it cannot be evaluated counts as a failure:
// the gradient that came with it is none.
int value_and_gradient(NlpProblem *p) {
    if (!objective_at(p) || !(p->f < kNlpFailValue)) return kFdHessianObjectiveFailed;
    if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kFdHessianGradientFailed;
    return kFdHessianDone;
}

// The point the Hessian is wanted at, kept apart from p->work: a finite-difference gradient
// called for each column shifts off the bounds itself and leaves p->work holding the
// last displaced point, which would otherwise become the caller's x.
struct EntryPoint {
    // Without the module's memory (a bare record) p->work serves, as it always can unbounded.
    double *x = nullptr;
    size_t bytes = 0;
    bool owned = false;
    explicit EntryPoint(const NlpProblem *p) {
        bytes = sizeof(double) * static_cast<size_t>(p->n);
        if (mod_root && mod_root->memory) x = static_cast<double *>(mod_alloc(mod_root->memory, bytes, kMemRecord));
        owned = x != nullptr;
        if (!owned) x = p->work;
        if (x) std::memcpy(x, p->x, bytes);
    }
    ~EntryPoint() {
        if (owned) mod_free(mod_root->memory, x, static_cast<int64_t>(bytes));
    }
};

int gradients_end(NlpProblem *p, const EntryPoint &entry, int result) {
    std::memcpy(p->x, entry.x, entry.bytes);
    // A stopped run evaluates nothing more: the stop is what it reports.
    if (result == kFdStopped) return result;
    if (!objective_at(p)) return kFdHessianEndObjectiveFailed;
    if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kFdHessianEndGradientFailed;
    return result;
}

// A column's step against the parameter's own scale. The step a parameter starts from is
// relative to |x| (or to the scale its curvature showed before): where it sits near 0,
// that can be orders of magnitude off its natural size, and the column differences
// rounding alone. Its diagonal entry h_ii says what the scale is: a step off the
// relative step times max(|x|, 1/sqrt(h_ii)) by more than kScaleRatio is taken again at
// that step (at most kScaleTries times, never as long as a step whose evaluation
// failed). A column without any difference is taken again at a longer step (below).
// One with negative curvature, of a parameter whose scale no Hessian measured before, may
// be rounding too, whose curvature falls with the step where a true one stays: it is taken
// again at kScaleGrowth times the step, and stands (at its own step) where the two agree;
// where they do not, it is taken at the unit's step, as one at 0 is, and where that
// settles nothing either the first column stands. The scale a positive curvature shows is
// kept for the problem's next differences.
constexpr double kScaleRatio = 8.0;
constexpr double kScaleGrowth = 100.0;
constexpr double kScaleLeap = 1e8;
constexpr int kScaleTries = 5;
// At a floor: how closely the curvatures of gradients and values must agree (beside the
// values' rounding), the rounding of values (against their second difference) below which
// a step is not too short, the share of the parameter's scale a step is taken at and how
// far from it one stands, the share below which a step is not past the scale, and the
// most columns taken again.
constexpr double kFloorAgree = 1e-3;
constexpr double kFloorRounding = 1e-3;
constexpr double kFloorReach = 3e-5;
constexpr double kFloorRatio = 4.0;
constexpr double kFloorNear = 1e-2;
constexpr int kFloorTries = 14;

// The shortest step a column's halvings after failed evaluations go down to. Elsewhere the
// step is relative to the parameter's scale and a shorter one is lost to rounding; at 0,
// with no scale measured, the unit stands in for the scale, yet every step is exact there,
// and a covariance at 0 between variances of 1e-16 (data in units of 1e-8) keeps its
// matrix semidefinite only for steps below 3e-16, under the unit's floor. The halvings
// then go on to kFdSmallestScale.
double failure_floor(const NlpProblem *p, int i, double x) {
    const double kept = p->fd_scale ? p->fd_scale[i] : 0.0;
    if (x == 0.0 && !(kept >= kFdSmallestScale)) return kFdSmallestScale;
    return nlp_fd_smallest_step(p, i, x);
}

struct ScaleSearch {
    NlpProblem *p;
    int i;
    double x, s;               // the parameter's value and relative step
    int tries = 0;
    double failed = kNumBig;   // the shortest step whose evaluations failed
    double flat_u = 0.0;       // the last step whose column showed no positive curvature
    double flat_h = 0.0;       //     and its curvature
    double first_u = 0.0;      // the step of the first column
    double kept0 = 0.0;        // the scale kept for it before (0: none)
    bool known = false;        // a Hessian measured its scale before
    bool unit_tried = false;
    bool leapt = false;
    bool done = false;
    // At or beside a floor (see floor_again): the longest step known too short (its values
    // at rounding) and the shortest known too long, and whether the column being taken
    // stands.
    bool floors = false;         // the floor's search may take the column
    bool floor_mode = false;
    bool assume_floor = false;   // no column reached a floor: one is taken at 0 on x's other side
    double last_h = 0.0;         // the last column's curvature
    bool settled = false;        // the rules away from the floor let the last column stand
    int floor_tries = 0;
    double floor_lo = 0.0;
    double floor_hi = kNumBig;

    // The step to take the column again with, or 0 where the column with step u stands.
    // at_floor: the column was taken on one side of a floor the parameter sits on or just
    // above (where the objective cannot be evaluated, or a bound).
    // values: at a floor, the objective at the column's three points, nearest first, then
    // the parameter's own gradient component there;
    // floor_kind: the column was taken by the floor's rule (see floor_again).
    double again(double u, double hii, bool at_floor = false, const double *values = nullptr, bool floor_kind = false,
                 const double *central = nullptr) {
        if (done && !floor_mode && !(floors && !settled && last_h != 0.0)) return 0.0;
        last_h = hii;
        const double a = std::fabs(u);
        if (first_u == 0.0) {
            first_u = u;
            kept0 = p->fd_scale ? p->fd_scale[i] : 0.0;
            known = kept0 > 0.0;
        }
        if (floor_mode) return floor_again(a, hii, values, floor_kind);
        if (!done) settled = false;
        const double w = done ? 0.0 : scale_again(u, a, hii);
        if (!floors || (w != 0.0 && !done)) return w;
        // The rules below end here: with the column at hand, or with the first. Where a column
        // had to be one-sided, the parameter may be on or near a floor, and that column may be
        // one of the gradient's errors there: unless it is a two-sided column their rules
        // settled on (a one-sided column at a long step met a condition far from the
        // parameter, an overflow), the search turns to the floor's (floor_again), from a
        // one-sided column at the step at hand. A parameter near a floor its steps did not
        // reach shows the same errors where the rules did not settle: unless the
        // curvature of the objective's values over a two-sided column agrees with it (or
        // the column shows no difference at all: the objective does not depend on the
        // parameter), the floor's search takes it too, from the side away from 0.
        if (!at_floor) {
            if (settled || last_h == 0.0 || (!done && central && curvatures_agree_central(a, hii, central))) return w;
            assume_floor = true;
        } else if (settled && !values) {
            return w;
        }
        floor_mode = true;
        if (values) return floor_again(a, hii, values, floor_kind);
        ++floor_tries;
        return u;
    }

    // A two-sided column's curvature against its values' (f(x + u), f(x), f(x - u)), where
    // those are above their rounding.
    static bool curvatures_agree_central(double a, double h, const double *f) {
        const double d2 = f[0] - 2.0 * f[1] + f[2], hv = d2 / (a * a);
        const double size = std::fmax(std::fabs(f[0]), std::fmax(std::fabs(f[1]), std::fabs(f[2])));
        const double rounding = 4.0 * kNumEps * size / std::fabs(d2);
        return std::isfinite(h) && std::isfinite(hv) && h != 0.0 && (h > 0.0) == (hv > 0.0) &&
               rounding <= kFloorRounding && std::fabs(h - hv) <= (kFloorAgree + 3.0 * rounding) * std::fabs(h);
    }

    // The rules away from a floor (the step to take the column again with, or 0).
    double scale_again(double u, double a, double hii) {
        if (!std::isfinite(hii)) return 0.0;
        double want;
        if (hii > 0.0) {
            const double sigma = 1.0 / std::sqrt(hii);
            if (p->fd_scale && sigma < kNumBig) p->fd_scale[i] = sigma;
            const double scale = std::fmax(std::fabs(x), sigma);
            if (!(scale >= kFdSmallestScale && scale < kNumBig)) return 0.0;
            want = std::fabs(scale * s);
            if (want <= kScaleRatio * a && want * kScaleRatio >= a) {
                settled = true;
                return 0.0;
            }
        } else if (hii == 0.0) {
            // Not a difference at all: rounding swallowed the step (a parameter that enters
            // as a small change to a large term), or the objective does not depend on the
            // parameter. A step below the unit's is taken again at the unit's; one at or
            // beyond it once kScaleLeap times longer. Where even that leaves the parameter's
            // own slope unchanged, nothing is to be found, and the first column stands:
            // what so long a step changed elsewhere (a condition on the parameter that it
            // crossed) is no derivative.
            if (!unit_tried && a < std::fabs(s)) {
                unit_tried = true;
                want = std::fabs(s);
            } else if (!leapt) {
                leapt = true;
                want = kScaleLeap * a;
            } else {
                done = true;
                if (p->fd_scale) p->fd_scale[i] = kept0;
                return first_u != u ? first_u : 0.0;
            }
        } else if (flat_u == 0.0) {
            // A parameter of a scale known is differenced above rounding: its negative
            // curvature is the objective's own.
            if (known) {
                settled = true;
                return 0.0;
            }
            want = kScaleGrowth * a;
        } else if (hii <= 0.5 * flat_h && 0.5 * hii >= flat_h) {
            // Two columns agree within a factor of 2: the first stands, and says nothing of
            // the parameter's scale.
            done = true;
            settled = true;
            if (p->fd_scale) p->fd_scale[i] = kept0;
            return flat_u;
        } else if (!unit_tried) {
            // Rounding at both steps: the unit's step, as at 0.
            unit_tried = true;
            want = std::fabs(s);
        } else {
            // Nothing the steps showed settles it: the first column stands.
            done = true;
            if (p->fd_scale) p->fd_scale[i] = kept0;
            return first_u != u ? first_u : 0.0;
        }
        if (hii < 0.0) flat_u = u, flat_h = hii;
        if (tries >= kScaleTries) return 0.0;
        return retake(want, a, hii);
    }

    // A parameter on or just above a floor (a variance at or near 0) may have a gradient
    // whose terms grow like 1/x and cancel beside it, or whose information about it is
    // lost in sums it is a small part of: the gradient's error then falls as the points
    // move away from the floor, and a column of such errors can show any curvature, a
    // plausible positive one too. The objective's values do not cancel so, and their
    // rounding is known: the column's three values give a second curvature, (f1 - 2 f2 +
    // f3) / u^2, which agrees with the gradients' where both are the objective's own, and
    // with neither past the parameter's scale, where the objective stops being quadratic
    // over the step. A column stands where the two agree within kFloorAgree: at the step
    // kFloorReach of the scale its curvature shows (long enough for neither rounding nor
    // the gradient's errors to matter, short enough for the rule's remainder not to), or
    // within kFloorRatio of it, taken again there otherwise. Where they disagree, values at
    // their rounding mean a step too short: it grows as their rounding asks (it falls with
    // the square of the step); values above it mean a step past the scale: it shrinks to
    // kFloorReach of the scale the values show, or by kScaleGrowth. Never back into a
    // range known too short or too long: the middle of what remains between them (on a
    // log scale), and where nothing remains, the column at hand stands.
    double floor_again(double a, double h, const double *f, bool floor_kind) {
        if (!f) return 0.0;
        // Both curvatures at the middle point: the values' second difference, and the
        // gradients' central difference, which the trapezoid rule ties to it.
        const double d2 = f[0] - 2.0 * f[1] + f[2];
        const double hv = d2 / (a * a), hg = (f[5] - f[3]) / (2.0 * a);
        const double size = std::fmax(std::fabs(f[0]), std::fmax(std::fabs(f[1]), std::fabs(f[2])));
        const double rounding = 4.0 * kNumEps * size / std::fabs(d2);
        const bool agree = std::isfinite(hg) && std::isfinite(hv) && hg != 0.0 && (hg > 0.0) == (hv > 0.0) &&
                           rounding <= kFloorRounding && std::fabs(hg - hv) <= (kFloorAgree + 3.0 * rounding) * std::fabs(hg);
        double want;
        if (agree && floor_kind) {
            // A negative curvature the two agree on is the objective's own.
            if (h < 0.0) return 0.0;
            const double sigma = 1.0 / std::sqrt(h);
            if (p->fd_scale && sigma < kNumBig) p->fd_scale[i] = sigma;
            want = kFloorReach * std::fmax(std::fabs(x), sigma);
            if (!(want < kNumBig) || (a <= kFloorRatio * want && a * kFloorRatio >= want)) return 0.0;
        } else if (agree || !(rounding <= kFloorRounding)) {
            // Values at their rounding; or a column of the rules away from the floor, taken
            // again by the floor's at the step the two agree on.
            if (agree) {
                want = a;
            } else {
                // Values all rounding say only that the step is short: by how much, nothing.
                floor_lo = std::fmax(floor_lo, a);
                const double grow = rounding < 1.0 ? std::sqrt(rounding / kFloorRounding) : kScaleGrowth * kScaleGrowth;
                want = a * std::fmax(grow, 2.0);
            }
        } else if (hv > 0.0 && a < kFloorNear / std::sqrt(hv)) {
            // Values above rounding at a step far below the scale they show: the gradient's
            // errors, which fall as the step grows.
            floor_lo = std::fmax(floor_lo, a);
            want = std::fmax(kFloorRatio * a, kFloorReach / std::sqrt(hv));
        } else {
            floor_hi = std::fmin(floor_hi, a);
            want = hv > 0.0 ? std::fmin(kFloorReach / std::sqrt(hv), a / kScaleGrowth) : a / kScaleGrowth;
        }
        if (!(want > floor_lo && want < floor_hi) && want != a) {
            // Without a step known too long the range has no middle (its log-scale middle
            // with the largest double would be a step of 1e159 and more, which no model
            // evaluates, and the halvings back from it cost a thousand evaluations): the
            // column at hand stands, as where nothing remains.
            if (!(floor_hi > 4.0 * floor_lo) || !(floor_hi < kNumBig)) return 0.0;
            want = floor_lo > 0.0 ? std::sqrt(floor_lo * floor_hi) : floor_hi / kScaleGrowth;
        }
        if (floor_tries >= kFloorTries) return 0.0;
        ++floor_tries;
        if (p->fd_scale) p->fd_scale[i] = std::fabs(want / s);
        return want != a ? retake(want, a, h) : a;
    }

    // The representable step for a wanted length (never as long as a failed step), or 0
    // where there is none other than a.
    double retake(double want, double a, double hii) {
        want = std::fmin(want, 0.5 * failed);
        want = nlp_fd_absolute_step(p, i, x, want / nlp_fd_step_scale(p, i, x));
        if (!(want > nlp_fd_smallest_step(p, i, x)) || std::fabs(want) == a) return 0.0;
        ++tries;
        // Without a curvature to measure it, the scale the new step stands for is the
        // parameter's until its column says more: a gradient that is itself differenced
        // takes component i at it.
        if (p->fd_scale && !(hii > 0.0) && !floor_mode) p->fd_scale[i] = std::fabs(want / s);
        return want;
    }
};

}  // namespace

int nlp_fd_hessian_gradients_forward(NlpProblem *p) {
    const int n = p->n, m = p->plain_objective ? 0 : p->m;
    p->hess_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    Scratch scratch(p);
    EntryPoint entry(p);
    // Without a scratch block nothing can be differenced; the caller sees a failure.
    if (!scratch.v || !entry.x) return kFdHessianNoScratch;
    p->phase = kNlpPhaseFdHessianGradients;
    const double eta = nlp_fd_relative_step(p->fdigits);
    // FDINT's intervals are the objective's own scales already.
    const bool intervals = (p->fdint == kNlpFdintObjective || p->fdint == kNlpFdintAll) && p->fd_steps;
    const bool diag = diagonal_storage(p);
    double *g0 = scratch.v + m;
    bool moved = nlp_fd_shift(p, false, false, eta);
    int result = 0;
    if (value_and_gradient(p) != 0) {
        result = kFdHessianBaseFailed;
    } else {
        if (m > 0) std::memcpy(scratch.v, p->residuals, sizeof(double) * static_cast<size_t>(m));
        std::memcpy(g0, p->gradient, sizeof(double) * static_cast<size_t>(n));
        zero(p->hessian, diag ? n : p->packed_len);
        for (int i = 0; i < n && result == 0; ++i) {
            if (nlp_fd_stopped(p)) {
                result = kFdStopped;
                break;
            }
            const double saved = p->x[i];
            const double rel = nlp_fd_param_step(p, i, false, eta);
            double v = nlp_fd_absolute_step(p, i, saved, rel);
            ScaleSearch scale{p, i, saved, rel};
            // A parameter in a band where the objective takes it as its floor (a variance
            // below SINGVAR, taken as 0) has the same gradient throughout the band: a column
            // whose step stays inside shows no curvature at all, though a longer step showed
            // it. The scale that curvature asks for may again lie inside the band, and the
            // search then ends on a flat column, a zero on the diagonal that the optimizer
            // must ridge as though the parameter had no curvature. Where an earlier Hessian
            // measured the parameter's curvature, such a column is taken again at steps
            // kBandGrowth times longer until one leaves the band, and once more at a step
            // kBandGrowth times that (never past the shortest step known to leave it): the
            // band's edge, a little way along the first, then counts for little in the
            // difference.
            constexpr double kBandGrowth = 10.0;
            double left_band = 0.0;
            int band = 0;   // 1: growing out of the band, 2: the column at hand stands
            for (;;) {
                for (;;) {
                    p->x[i] = saved + v;
                    int code = value_and_gradient(p);
                    if (code == 0) break;
                    scale.failed = std::fmin(scale.failed, std::fabs(v));
                    if (!(v > failure_floor(p, i, saved)) || nlp_fd_stopped(p)) {
                        result = nlp_fd_stopped(p) ? kFdStopped : code;
                        break;
                    }
                    v *= 0.5;
                }
                if (result != 0 || intervals || band == 2) break;
                const double dg = p->gradient[i] - g0[i], hii = dg / v;
                const bool flat = std::fabs(dg) <= 4.0 * kNumEps * std::fabs(g0[i]);
                if (band == 1) {
                    const double w = std::fmin(kBandGrowth * v, left_band);
                    if (!flat) band = 2;
                    if (!(w > v)) break;
                    v = w;
                    continue;
                }
                if (hii > 0.0 && std::isfinite(hii) && (left_band == 0.0 || v < left_band)) left_band = v;
                double w = scale.again(v, hii);
                if (scale.known && w == 0.0 && left_band > v && flat) {
                    band = 1;
                    w = std::fmin(kBandGrowth * v, left_band);
                }
                // A step that would leave the upper bound is not taken: the column stands.
                if (w == 0.0 || (p->has_bounds && p->upper && saved + w > p->upper[i])) break;
                v = w;
            }
            p->x[i] = saved;
            if (result == 0) add_column(p, diag, i, p->gradient, g0, v);
        }
    }
    if (moved) {
        result = gradients_end(p, entry, result);
    } else {
        // A failure at the base point leaves no base values to put back.
        if (result != kFdHessianBaseFailed) {
            std::memcpy(p->gradient, g0, sizeof(double) * static_cast<size_t>(n));
            if (m > 0) std::memcpy(p->residuals, scratch.v, sizeof(double) * static_cast<size_t>(m));
        }
    }
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}

namespace {

// Which way parameter i's step u may go: 0 both ways; +1 or -1 only inward, from a
// bound the central step would cross while the other side has room for 2u.
int one_side(const NlpProblem *p, int i, double saved, double u) {
    if (!p->has_bounds || !p->lower || !p->upper) return 0;
    if (p->status && p->status[i] == kNlpBoundFixed) return 0;
    const bool low = saved - u < p->lower[i], high = saved + u > p->upper[i];
    if (low && !high && saved + 2.0 * u <= p->upper[i]) return 1;
    if (high && !low && saved - 2.0 * u >= p->lower[i]) return -1;
    return 0;
}

// The gradients column i of a central Hessian differences, at step u from x_i = saved:
// on both sides (s 0: g(x + u) into gp, g(x - u) in the gradient), or on side s by the
// three-point rule (-3 g(x) + 4 g(x + s u) into gp, g(x + 2 s u) in the gradient); the
// column is (gp - gradient) / (2 s u) either way. Displaced, the one-sided rule leaves x
// out: -5 g(x + s u) + 8 g(x + 2 s u) into gp, 3 g(x + 3 s u) in the gradient, the
// derivative at x of the parabola through the three, of the same order. values: the
// objective at the three points, nearest x first, then component i of the gradient there
// (before the displaced rule's weight); on both sides, f(x + u) and f(x - u) in the first
// and third. 0, or the failed
// evaluation's code, with *failed the side that failed on both sides (1 plus, -1 minus).
int central_differences(NlpProblem *p, int i, double saved, double u, int s, bool displaced, double *gp,
                        int *failed, double *values) {
    const int n = p->n;
    int code;
    *failed = 0;
    if (displaced) {
        for (int k = 1; k <= 3; ++k) {
            p->x[i] = saved + k * s * u;
            code = value_and_gradient(p);
            if (code != 0) return code;
            const double c = k == 1 ? -5.0 : 8.0;
            if (k < 3)
                for (int j = 0; j < n; ++j) gp[j] = k == 1 ? c * p->gradient[j] : gp[j] + c * p->gradient[j];
            if (values) values[k - 1] = p->f, values[k + 2] = p->gradient[i];
        }
        for (int j = 0; j < n; ++j) p->gradient[j] *= 3.0;
        return 0;
    }
    if (s == 0) {
        p->x[i] = saved + u;
        code = value_and_gradient(p);
        if (code != 0) {
            *failed = 1;
            return code;
        }
        if (values) values[0] = p->f;
        std::memcpy(gp, p->gradient, sizeof(double) * static_cast<size_t>(n));
        p->x[i] = saved - u;
        code = value_and_gradient(p);
        if (code != 0) *failed = -1;
        else if (values) values[2] = p->f;
        return code;
    }
    p->x[i] = saved;
    code = value_and_gradient(p);
    if (code != 0) return code;
    if (values) values[0] = p->f, values[3] = p->gradient[i];
    for (int j = 0; j < n; ++j) gp[j] = -3.0 * p->gradient[j];
    p->x[i] = saved + s * u;
    code = value_and_gradient(p);
    if (code != 0) return code;
    if (values) values[1] = p->f, values[4] = p->gradient[i];
    for (int j = 0; j < n; ++j) gp[j] += 4.0 * p->gradient[j];
    p->x[i] = saved + 2.0 * s * u;
    code = value_and_gradient(p);
    if (values) values[2] = p->f, values[5] = p->gradient[i];
    return code;
}

// Whether parameter i's one-sided column (side s, at step u) is taken beside a floor the
// parameter sits just above, not on: a bound of side -s that it does not sit on, or, where
// the other side could not be evaluated (forced), any value but 0 (a variance without a
// bound is evaluated at 0 itself without cancellation). Such a column leaves x out, where
// room is left for its third step.
bool beside_floor(const NlpProblem *p, int i, double saved, double u, int s, bool forced) {
    const bool bounded = p->has_bounds && p->lower && p->upper;
    if (forced ? saved == 0.0 : (!bounded || saved == (s > 0 ? p->lower[i] : p->upper[i]))) return false;
    if (!bounded) return true;
    return s > 0 ? saved + 3.0 * u <= p->upper[i] : saved - 3.0 * u >= p->lower[i];
}

// The columns of one parameter a central Hessian has differenced, by their step and rule:
// the scale's search may settle on a column it took before (the first stands where a
// longer step confirmed its negative curvature, or where nothing settles), which its
// gradients then give again without a second evaluation of each.
struct TakenColumn {
    double u;
    int s;
    bool displaced;
    size_t at;   // where its gradients and values start in the store
};
struct TakenColumns {
    int n;
    std::vector<TakenColumn> columns;
    std::vector<double> store;   // per column: gp, the gradient, the six values
    explicit TakenColumns(int count) : n(count) {}
    void clear() {
        columns.clear();
        store.clear();
    }
    const TakenColumn *find(double u, int s, bool displaced) const {
        for (const TakenColumn &c : columns)
            if (c.u == u && c.s == s && c.displaced == displaced) return &c;
        return nullptr;
    }
    void keep(double u, int s, bool displaced, const double *gp, const double *g, const double *values) {
        const size_t at = store.size();
        store.insert(store.end(), gp, gp + n);
        store.insert(store.end(), g, g + n);
        store.insert(store.end(), values, values + 6);
        columns.push_back({u, s, displaced, at});
    }
    int restore(const TakenColumn &c, double *gp, double *g, double *values) const {
        const double *v = store.data() + c.at;
        std::memcpy(gp, v, sizeof(double) * static_cast<size_t>(n));
        std::memcpy(g, v + n, sizeof(double) * static_cast<size_t>(n));
        std::memcpy(values, v + 2 * n, sizeof(double) * 6);
        return 0;
    }
};

// Central differences of the gradient with relative step eta, at x itself: a parameter
// whose central step would leave its bounds takes the three-point one-sided formula on
// the inner side, (-3 g(x) + 4 g(x + s u) - g(x + 2 s u)) / (2 s u), of the same order.
// Moving the base inward instead would give every entry the Hessian of another point,
// the free parameters' too. per_param: FDINT's central intervals serve as the steps
// where the objective's intervals were estimated (they are made for differences of
// values, not of a differenced gradient). floors: a parameter on or near a floor is
// differenced by the floor's search (ScaleSearch::floor_again), which a gradient of its
// own (not differenced) needs.
int gradients_central(NlpProblem *p, double eta, bool per_param, bool floors) {
    const int n = p->n, m = p->plain_objective ? 0 : p->m;
    p->hess_calls += 1;
    const double phase = p->phase, f_entry = p->f;
    Scratch scratch(p);
    EntryPoint entry(p);
    if (!scratch.v || !entry.x) return kFdHessianNoScratch;
    p->phase = kNlpPhaseFdHessianGradients;
    const bool diag = diagonal_storage(p);
    // FDINT's intervals are the objective's own scales already.
    const bool intervals = per_param && (p->fdint == kNlpFdintObjective || p->fdint == kNlpFdintAll) && p->fd_steps;
    double *gp = scratch.v + m;
    zero(p->hessian, diag ? n : p->packed_len);
    // The columns of parameters differenced beside their floor (row i of the store for
    // column i), empty while there is none.
    std::vector<double> floor_columns;
    std::vector<char> beside;
    TakenColumns taken(n);
    int result = 0;
    for (int i = 0; i < n && result == 0; ++i) {
        if (nlp_fd_stopped(p)) {
            result = kFdStopped;
            break;
        }
        const double saved = p->x[i];
        const double rel = intervals ? nlp_fd_param_step(p, i, true, eta) : eta;
        double u = nlp_fd_absolute_step(p, i, saved, rel);
        ScaleSearch scale{p, i, saved, rel};
        scale.floors = floors;
        int s = 0;
        // at_floor: a column was one-sided, at or beside a floor; beside it: the parameter
        // sits strictly above that floor, where its own gradient may be rounding.
        bool displaced = false, at_floor = false, beside_it = false, floor_kind = false;
        double values[6] = {};
        // The side of the last one-sided column, and whether a failure chose it: the floor's
        // search stays on it (it compares one-sided columns).
        int floor_side = 0;
        bool side_forced = false;
        taken.clear();
        // The last column taken of this parameter (stood_u 0: none yet), and the scale kept
        // with it.
        double stood_u = 0.0, stood_scale = 0.0;
        int stood_s = 0;
        bool stood_displaced = false, restored = false;
        for (;;) {
            int forced = 0;
            for (;;) {
                if (scale.assume_floor && floor_side == 0) floor_side = saved < 0.0 ? -1 : 1, side_forced = true;
                s = forced != 0 ? forced : scale.floor_mode ? floor_side : one_side(p, i, saved, u);
                const bool by_failure = forced != 0 || (scale.floor_mode && side_forced);
                const bool above = s != 0 && beside_floor(p, i, saved, u, s, by_failure);
                displaced = scale.floor_mode && above;
                // Beside a floor only the displaced rule is the floor's.
                floor_kind = s != 0 && (displaced || !above);
                at_floor = at_floor || s != 0;
                beside_it = beside_it || displaced;
                int failed = 0;
                const TakenColumn *again = taken.find(u, s, displaced);
                const int code = again ? taken.restore(*again, gp, p->gradient, values)
                                       : central_differences(p, i, saved, u, s, displaced, gp, &failed, values);
                if (code == 0 && !again) taken.keep(u, s, displaced, gp, p->gradient, values);
                if (code == 0) {
                    if (s != 0 && !scale.floor_mode) floor_side = s, side_forced = by_failure;
                    break;
                }
                // One side cannot be evaluated (a variance below 0 without a bound): the
                // one-sided rule on the other side at the same step, before a shorter step.
                if (failed != 0 && forced == 0) {
                    forced = -failed;
                    continue;
                }
                forced = 0;
                scale.failed = std::fmin(scale.failed, std::fabs(u));
                if (!(u > failure_floor(p, i, saved)) && stood_u != 0.0 && !nlp_fd_stopped(p)) {
                    // A step the scale's rules asked for again cannot be evaluated at any
                    // length down to the floor (at the unit's scale, a covariance of 1e-16
                    // beside the edge of a semidefinite G): the column taken before stands.
                    u = stood_u, s = stood_s, displaced = stood_displaced;
                    taken.restore(*taken.find(u, s, displaced), gp, p->gradient, values);
                    if (p->fd_scale) p->fd_scale[i] = stood_scale;
                    restored = true;
                    break;
                }
                // No step works for this parameter: the matrix would lack its column.
                if (!(u > failure_floor(p, i, saved)) || nlp_fd_stopped(p)) {
                    result = nlp_fd_stopped(p) ? kFdStopped : code;
                    break;
                }
                u *= 0.5;
            }
            if (restored) break;
            if (result == 0) {
                stood_u = u, stood_s = s, stood_displaced = displaced;
                stood_scale = p->fd_scale ? p->fd_scale[i] : 0.0;
            }
            if (result != 0 || intervals) break;
            const double hii = (gp[i] - p->gradient[i]) / (2.0 * (s == 0 ? 1 : s) * u);
            // A two-sided column's values: f(x + u), f(x) and f(x - u).
            double central[3] = {values[0], f_entry, values[2]};
            const double w = scale.again(u, hii, floors && at_floor, s != 0 ? values : nullptr, floor_kind,
                                         s == 0 ? central : nullptr);
            if (w == 0.0) break;
            u = w;
        }
        p->x[i] = saved;
        if (result != 0) break;
        const double v = 2.0 * (s == 0 ? 1 : s) * u;
        add_column(p, diag, i, gp, p->gradient, v);
        if (beside_it && !diag) {
            if (floor_columns.empty()) {
                floor_columns.assign(static_cast<size_t>(n) * n, 0.0);
                beside.assign(static_cast<size_t>(n), 0);
            }
            beside[static_cast<size_t>(i)] = 1;
            for (int j = 0; j < n; ++j) floor_columns[static_cast<size_t>(i) * n + j] = (gp[j] - p->gradient[j]) / v;
        }
    }
    // A gradient component of a parameter beside its floor carries the rounding of its
    // terms wherever that parameter stays there, as it does in the other columns; its
    // cross entries with a parameter that moves freely come from its own column alone.
    if (result == 0 && !floor_columns.empty()) {
        for (int i = 0; i < n; ++i) {
            if (!beside[static_cast<size_t>(i)]) continue;
            for (int j = 0; j < n; ++j)
                if (!beside[static_cast<size_t>(j)])
                    p->hessian[j > i ? num_packed_index(j, i) : num_packed_index(i, j)] =
                        floor_columns[static_cast<size_t>(i) * n + j];
        }
    }
    result = gradients_end(p, entry, result);
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}

}  // namespace

int nlp_fd_hessian_gradients_central(NlpProblem *p) {
    return gradients_central(p, nlp_fd_central_step(nlp_fd_relative_step(p->fdigits)), true, true);
}

int nlp_fd_hessian_differenced_gradients(NlpProblem *p) {
    // eta^(1/2) with eta = 10^(-fdigits/2): the optimal step of a second difference.
    const double eta = std::sqrt(nlp_fd_relative_step(p->fdigits));
    if (!p->fd_scale) return gradients_central(p, eta, false, false);
    // The differenced gradient takes every component at its parameter's scale, which the
    // columns learn one by one: where one they learned is far from the scale the gradients
    // before it were differenced at, the matrix is differenced again at the scales learned.
    const int n = p->n;
    std::vector<double> before(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) before[static_cast<size_t>(j)] = nlp_fd_step_scale(p, j, p->x[j]);
    const int r = gradients_central(p, eta, false, false);
    if (r != 0) return r;
    for (int j = 0; j < n; ++j) {
        const double now = nlp_fd_step_scale(p, j, p->x[j]), was = before[static_cast<size_t>(j)];
        if (now > kScaleRatio * was || was > kScaleRatio * now) return gradients_central(p, eta, false, false);
    }
    return r;
}
