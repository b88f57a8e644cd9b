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

// The frame of the two routines on values: steps, shift, attempts, gradient, ending.
// attempt(factor) fills one Hessian (gradient and Hessian start at zero) and returns 0
// or a code; a nonzero code comes with *halve telling whether the factor may be halved
// for a new attempt.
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
        nlp_fd_save_terms(p);
        for (;;) {
            bool halve = false;
            zero(p->gradient, p->n);
            zero(p->hessian, diag ? p->n : p->packed_len);
            result = attempt(factor, b, &halve);
            if (result == 0 || !halve) break;
            if (nlp_fd_stopped(p)) {
                result = kFdStopped;
                break;
            }
            factor *= 0.5;
        }
        if (result == 0) result = nlp_fd_gradient_sweep(p, sweep_central ? 1 : 0, sweep_central ? eta_c : eta, b);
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

}  // namespace

int nlp_fd_hessian_values_forward(NlpProblem *p) {
    const int n = p->n;
    const bool diag = diagonal_storage(p);
    double *H = p->hessian;
    return values_frame(p, diag, 1, [&](double factor, double b, bool *halve) -> int {
        for (int i = 0; i < n; ++i) {
            if (nlp_fd_stopped(p)) return kFdStopped;
            const double ti = value_step(p, i, factor);
            double fp, fm;
            int code = 0;
            if (!at(p, i, ti, -1, 0, &fp)) code = kFdHessianPlusFailed;
            else if (!at(p, i, -ti, -1, 0, &fm)) code = kFdHessianMinusFailed;
            if (code != 0) {
                *halve = factor > nlp_fd_smallest_step(p, i, p->x[i]);
                return code;
            }
            if (diag) {
                H[i] = (fm - b + (fp - b)) / (ti * ti);
                continue;
            }
            // f(x + t_i e_i) - b is taken off the later rows' column i in advance.
            for (int r = i + 1; r < n; ++r) H[num_packed_index(r, i)] -= fp - b;
            H[num_packed_index(i, i)] = (fm - b + (fp - b)) / (ti * ti);
            for (int j = 0; j < i; ++j) {
                const double tj = value_step(p, j, factor);
                double fpp;
                if (!at(p, i, ti, j, tj, &fpp)) {
                    *halve = factor > nlp_fd_smallest_step(p, j, p->x[j]);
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
    return values_frame(p, diag, 2, [&](double factor, double b, bool *halve) -> int {
        for (int i = 0; i < n; ++i) {
            if (nlp_fd_stopped(p)) return kFdStopped;
            const double t = value_step(p, i, factor);
            double fp, fm, fpp, fmm;
            int code = 0;
            if (!at(p, i, t, -1, 0, &fp)) code = kFdHessianPlusFailed;
            else if (!at(p, i, -t, -1, 0, &fm)) code = kFdHessianMinusFailed;
            else if (!at(p, i, 2 * t, -1, 0, &fpp)) code = kFdHessianPlusFailed;
            else if (!at(p, i, -2 * t, -1, 0, &fmm)) code = kFdHessianMinusFailed;
            if (code != 0) {
                *halve = factor > nlp_fd_smallest_step(p, i, p->x[i]);
                return code;
            }
            double h = 15.0 * (fp - 2.0 * b + fm);
            h = (fp + fm - fpp - fmm + h) / (12.0 * t) / t;
            if (diag) {
                H[i] = h;
                continue;
            }
            H[num_packed_index(i, i)] = h;
            for (int j = i + 1; j < n; ++j) {
                const double tj = value_step(p, j, factor);
                double a1, a2, a3, a4;
                code = 0;
                if (!at(p, i, t, j, tj, &a1) || !at(p, i, t, j, -tj, &a2)) code = kFdHessianPlusMixedFailed;
                else if (!at(p, i, -t, j, tj, &a3) || !at(p, i, -t, j, -tj, &a4)) code = kFdHessianMinusMixedFailed;
                if (code != 0) {
                    *halve = factor > nlp_fd_smallest_step(p, j, p->x[j]);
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

    // The step to take the column again with, or 0 where the column with step u stands.
    double again(double u, double hii) {
        if (done || !std::isfinite(hii)) return 0.0;
        const double a = std::fabs(u);
        if (first_u == 0.0) {
            first_u = u;
            kept0 = p->fd_scale ? p->fd_scale[i] : 0.0;
            known = kept0 > 0.0;
        }
        double want;
        if (hii > 0.0) {
            const double sigma = 1.0 / std::sqrt(hii);
            if (p->fd_scale && sigma < kNumBig) p->fd_scale[i] = sigma;
            const double scale = std::fmax(std::fabs(x), sigma);
            if (!(scale >= kFdSmallestScale && scale < kNumBig)) return 0.0;
            want = std::fabs(scale * s);
            if (want <= kScaleRatio * a && want * kScaleRatio >= a) return 0.0;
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
            if (known) return 0.0;
            want = kScaleGrowth * a;
        } else if (hii <= 0.5 * flat_h && 0.5 * hii >= flat_h) {
            // Two columns agree within a factor of 2: the first stands, and says nothing of
            // the parameter's scale.
            done = true;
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
        want = std::fmin(want, 0.5 * failed);
        want = nlp_fd_absolute_step(p, i, x, want / nlp_fd_step_scale(p, i, x));
        if (!(want > nlp_fd_smallest_step(p, i, x)) || std::fabs(want) == a) return 0.0;
        ++tries;
        // Without a curvature to measure it, the scale the new step stands for is the
        // parameter's until its column says more: a gradient that is itself differenced
        // takes component i at it.
        if (p->fd_scale && !(hii > 0.0)) p->fd_scale[i] = std::fabs(want / s);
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
            for (;;) {
                for (;;) {
                    p->x[i] = saved + v;
                    int code = value_and_gradient(p);
                    if (code == 0) break;
                    scale.failed = std::fmin(scale.failed, std::fabs(v));
                    if (!(v > nlp_fd_smallest_step(p, i, saved)) || nlp_fd_stopped(p)) {
                        result = nlp_fd_stopped(p) ? kFdStopped : code;
                        break;
                    }
                    v *= 0.5;
                }
                if (result != 0 || intervals) break;
                double w = scale.again(v, (p->gradient[i] - g0[i]) / v);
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
// three-point rule (-3 g(x) + 4 g(x + s u) into gp, g(x + 2 s u) in the gradient). 0, or
// the failed evaluation's code, with *failed the side that failed on both sides (1 plus,
// -1 minus).
int central_differences(NlpProblem *p, int i, double saved, double u, int s, double *gp, int *failed) {
    const int n = p->n;
    int code;
    *failed = 0;
    if (s == 0) {
        p->x[i] = saved + u;
        code = value_and_gradient(p);
        if (code != 0) {
            *failed = 1;
            return code;
        }
        std::memcpy(gp, p->gradient, sizeof(double) * static_cast<size_t>(n));
        p->x[i] = saved - u;
        code = value_and_gradient(p);
        if (code != 0) *failed = -1;
        return code;
    }
    p->x[i] = saved;
    code = value_and_gradient(p);
    if (code != 0) return code;
    for (int j = 0; j < n; ++j) gp[j] = -3.0 * p->gradient[j];
    p->x[i] = saved + s * u;
    code = value_and_gradient(p);
    if (code != 0) return code;
    for (int j = 0; j < n; ++j) gp[j] += 4.0 * p->gradient[j];
    p->x[i] = saved + 2.0 * s * u;
    return value_and_gradient(p);
}

// Central differences of the gradient with relative step eta, at x itself: a parameter
// whose central step would leave its bounds takes the three-point one-sided formula on
// the inner side, (-3 g(x) + 4 g(x + s u) - g(x + 2 s u)) / (2 s u), of the same order.
// Moving the base inward instead would give every entry the Hessian of another point,
// the free parameters' too. per_param: FDINT's central intervals serve as the steps
// where the objective's intervals were estimated (they are made for differences of
// values, not of a differenced gradient).
int gradients_central(NlpProblem *p, double eta, bool per_param) {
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
        int s = 0;
        for (;;) {
            int forced = 0;
            for (;;) {
                s = forced != 0 ? forced : one_side(p, i, saved, u);
                int failed = 0;
                const int code = central_differences(p, i, saved, u, s, gp, &failed);
                if (code == 0) break;
                // One side cannot be evaluated (a variance below 0 without a bound): the
                // one-sided rule on the other side at the same step, before a shorter step.
                if (failed != 0 && forced == 0) {
                    forced = -failed;
                    continue;
                }
                forced = 0;
                scale.failed = std::fmin(scale.failed, std::fabs(u));
                // No step works for this parameter: the matrix would lack its column.
                if (!(u > nlp_fd_smallest_step(p, i, saved)) || nlp_fd_stopped(p)) {
                    result = nlp_fd_stopped(p) ? kFdStopped : code;
                    break;
                }
                u *= 0.5;
            }
            if (result != 0 || intervals) break;
            const double w = scale.again(u, (gp[i] - p->gradient[i]) / (2.0 * (s == 0 ? 1 : s) * u));
            if (w == 0.0) break;
            u = w;
        }
        p->x[i] = saved;
        if (result == 0) add_column(p, diag, i, gp, p->gradient, 2.0 * (s == 0 ? 1 : s) * u);
    }
    result = gradients_end(p, entry, result);
    p->f = f_entry;
    p->phase = static_cast<double>(static_cast<int>(phase));
    return result;
}

}  // namespace

int nlp_fd_hessian_gradients_central(NlpProblem *p) {
    return gradients_central(p, nlp_fd_central_step(nlp_fd_relative_step(p->fdigits)), true);
}

int nlp_fd_hessian_differenced_gradients(NlpProblem *p) {
    // eta^(1/2) with eta = 10^(-fdigits/2): the optimal step of a second difference.
    const double eta = std::sqrt(nlp_fd_relative_step(p->fdigits));
    if (!p->fd_scale) return gradients_central(p, eta, false);
    // The differenced gradient takes every component at its parameter's scale, which the
    // columns learn one by one: where one they learned is far from the scale the gradients
    // before it were differenced at, the matrix is differenced again at the scales learned.
    const int n = p->n;
    std::vector<double> before(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) before[static_cast<size_t>(j)] = nlp_fd_step_scale(p, j, p->x[j]);
    const int r = gradients_central(p, eta, false);
    if (r != 0) return r;
    for (int j = 0; j < n; ++j) {
        const double now = nlp_fd_step_scale(p, j, p->x[j]), was = before[static_cast<size_t>(j)];
        if (now > kScaleRatio * was || was > kScaleRatio * now) return gradients_central(p, eta, false);
    }
    return r;
}
