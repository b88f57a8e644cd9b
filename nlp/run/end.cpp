// The end of a run: the Hessian at its result, which one routine owns, the Newton check
// that a met criterion gets from it, and the judgement of the result with its notes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "module/module.h"
#include "nlp/diagnostics/nlp_diagnostics.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/run/run_internal.h"

namespace {

void *label(int number) { return host_label_text(kNlpMsgs, number); }

// The advice that ends a note of the end, as its text for a %.*s.
struct Advice {
    char text[160];
    int len;
    explicit Advice(int number) {
        len = host_message_text(text, int(sizeof text), kNlpMsgs, number);
        len = len < 0 ? 0 : len;
    }
};

// What takes a run that stopped short further: room where its limits ended it, else
// tighter criteria, and NRRIDG only to a run by another technique.
int further_advice(const NlpProblem *p) {
    const bool limited =
        (p->max_iter > 0 && p->iteration >= p->max_iter) || (p->max_func > 0 && p->func_calls >= p->max_func);
    if (limited) return kNlpMsgFurtherByLimits;
    return p->technique == kNlpNrridg ? kNlpMsgFurtherByCriteria : kNlpMsgFurtherByCriteriaOrNrridg;
}

// What takes a result that is no minimum on: other starts, and NRRIDG only to a run by
// another technique.
int other_starts_advice(const NlpProblem *p) {
    return p->technique == kNlpNrridg ? kNlpMsgOtherStarts : kNlpMsgOtherStartsOrNrridg;
}

// The simplex techniques keep no gradient of their own: their projected-gradient field
// holds the simplex size. Unconstrained or bounded, the gradient at the result is what
// the end of the run judges them by.
bool judged_by_end_gradient(const NlpProblem *p) {
    return (p->technique == kNlpNmsimp || p->technique == kNlpNmsim2) && !p->has_linear && !p->has_nonlinear &&
           p->gradient;
}

double end_gradient_max(const NlpProblem *p) {
    if (!judged_by_end_gradient(p)) return p->max_proj_grad;
    double m = 0.0;
    for (int i = 0; i < p->n; ++i) {
        if (nlp_is_missing_or_inf(p->gradient[i])) return kNumBig;
        if (!nlp_held_at_bound(p, p->gradient, i)) m = std::fmax(m, std::fabs(p->gradient[i]));
    }
    return m;
}

// Unconstrained or bounded, a run's end is judged by the Hessian at its result rather
// than by the curvature its technique kept (a quasi-Newton approximation, a collapsed
// trust region's model, CONGRA's scaled gradient): those stop a run short of the optimum
// and call it converged. With general constraints the technique's projected measure stays.
bool judged_by_hessian(const NlpProblem *p) { return !p->has_linear && !p->has_nonlinear && p->gradient; }

// A check of the result: what the run left (point, value, gradient and phase) is put back
// when the check ends, after one more evaluation of the objective at the result, so that
// the model's state is the result's again. The checks after the run leave its counts as
// they were; the Newton check inside the run is part of it, and its evaluations count. The
// run evaluates the point again after the Newton check whatever it finds (at the result, or
// at the point it moves to), which makes that evaluation its own.
class ResultCheck {
public:
    explicit ResultCheck(NlpProblem *p, bool in_run = false)
        : p_(p), x_(p->x, p->x + p->n), g_(p->gradient, p->gradient + p->n), f_(p->f), phase_(p->phase),
          in_run_(in_run), func_calls_(p->func_calls), grad_calls_(p->grad_calls), hess_calls_(p->hess_calls) {
        p->phase = kNlpPhaseChecks;
    }
    ~ResultCheck() {
        std::copy(x_.begin(), x_.end(), p_->x);
        p_->eval_what = kNlpEvalValue;
        if (!in_run_ || evaluate_) p_->objective_fn(p_);
        p_->phase = phase_;
        p_->f = f_;
        if (!in_run_) p_->func_calls = func_calls_, p_->grad_calls = grad_calls_, p_->hess_calls = hess_calls_;
        std::copy(g_.begin(), g_.end(), p_->gradient);
    }
    ResultCheck(const ResultCheck &) = delete;
    ResultCheck &operator=(const ResultCheck &) = delete;
    // A check in the run that moves the point puts the model's state back at the old one
    // first, so that the new point is evaluated from it as after any other step.
    void evaluate_on_exit() { evaluate_ = true; }
    const std::vector<double> &x() const { return x_; }
    const std::vector<double> &gradient() const { return g_; }
    double f() const { return f_; }

private:
    NlpProblem *p_;
    std::vector<double> x_, g_;
    double f_, phase_;
    bool in_run_, evaluate_ = false;
    decltype(NlpProblem::func_calls) func_calls_;
    decltype(NlpProblem::grad_calls) grad_calls_;
    decltype(NlpProblem::hess_calls) hess_calls_;
};

size_t packed_count(const NlpProblem *p) { return static_cast<size_t>(p->n) * (p->n + 1) / 2; }

// The packed Hessian at the result, for a run whose caller kept none: empty when the
// problem keeps no packed Hessian to evaluate it in or it failed.
std::vector<double> end_hessian(NlpProblem *p) {
    if (!p->hessian || p->hess_storage != kNlpHessPacked) return {};
    std::vector<double> H(packed_count(p));
    ResultCheck check(p);
    if (nlp_result_hessian(p, H.data()) != 0) return {};
    return H;
}

// The noise an objective whose value comes out of inner searches (nested levels that are
// not normal) leaves in f at the result, measured rather than assumed: f along a direction
// from the result at nine equally spaced points, and the noise level its difference table
// settles on (the orders whose scaled root mean squares agree within a factor of 4, with
// differences of both signs). Too wide a spacing (f changes by a tenth) or too narrow a
// one (half the differences vanish) is retried a hundredfold narrower or wider; without a
// level the orders agree on, the smallest of the higher orders' levels stands. The run's
// point, state, gradient and counts are left as they were.
double end_objective_noise(NlpProblem *p) {
    constexpr int kPoints = 9;
    const int n = p->n;
    ResultCheck check(p);
    const std::vector<double> &x0 = check.x();
    std::vector<double> d(n, 0.0);
    // A fixed direction of mixed signs, scaled to each parameter, pointing away from a
    // bound the parameter sits near; a parameter a bound holds stays.
    for (int i = 0; i < n; ++i) {
        if (nlp_held_at_bound(p, check.gradient().data(), i)) continue;
        double s = ((i * 7 + 3) % 5) < 2 ? -1.0 : 1.0;
        const double size = std::fmax(std::fabs(x0[i]), 1e-3);
        if (p->has_bounds && p->lower && s < 0 && x0[i] - 1e-2 * size <= p->lower[i]) s = 1.0;
        if (p->has_bounds && p->upper && s > 0 && x0[i] + 1e-2 * size >= p->upper[i]) s = -1.0;
        d[i] = s * size;
    }
    double noise = 0.0, h = 1e-6;
    for (int attempt = 0; attempt < 3; ++attempt) {
        double v[kPoints];
        bool ok = true;
        for (int k = 0; k < kPoints && ok; ++k) {
            for (int i = 0; i < n; ++i) p->x[i] = x0[i] + k * h * d[i];
            ok = k == 0 ? true : nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f);
            v[k] = k == 0 ? check.f() : p->f;
        }
        if (!ok) break;
        double lo = v[0], hi = v[0];
        for (double e : v) lo = std::fmin(lo, e), hi = std::fmax(hi, e);
        if (hi - lo > 0.1 * std::fmax(std::fabs(lo), std::fabs(hi))) {
            h /= 100.0;
            continue;
        }
        double level[kPoints - 1];
        bool both_signs[kPoints - 1];
        double gamma = 1.0;
        int zeros = 0;
        for (int j = 0; j < kPoints - 1; ++j) {
            const int len = kPoints - 1 - j;
            double sum = 0.0, emin = 0.0, emax = 0.0;
            for (int i = 0; i < len; ++i) {
                v[i] = v[i + 1] - v[i];
                if (j == 0 && v[i] == 0.0) ++zeros;
                sum += v[i] * v[i];
                emin = std::fmin(emin, v[i]);
                emax = std::fmax(emax, v[i]);
            }
            gamma *= 0.5 * (j + 1.0) / (2.0 * (j + 1.0) - 1.0);
            level[j] = std::sqrt(gamma * sum / len);
            both_signs[j] = emin < 0.0 && emax > 0.0;
        }
        if (zeros >= (kPoints - 1) / 2) {
            h *= 100.0;
            continue;
        }
        noise = level[kPoints - 2];
        for (int j = 2; j < kPoints - 1; ++j) noise = std::fmin(noise, level[j]);
        for (int j = 0; j + 2 < kPoints - 1; ++j) {
            const double a = std::fmin(level[j], std::fmin(level[j + 1], level[j + 2]));
            const double b = std::fmax(level[j], std::fmax(level[j + 1], level[j + 2]));
            if (both_signs[j] && b <= 4.0 * a) {
                noise = level[j];
                break;
            }
        }
        break;
    }
    return noise;
}

// The decrease below which what the Hessian at the result still promises is immaterial,
// whatever the number of levels; for an objective out of inner searches the noise
// measured at the result where that is coarser.
double immaterial_decrease(NlpProblem *p) {
    const double t = nlp_precision_decrease(p, p->f);
    return p->noisy_objective ? std::fmax(t, end_objective_noise(p)) : t;
}

// How far the objective falls along a direction in which the Hessian at the result has
// no positive curvature (nlp_result_step): from the step the direction is scaled to (or
// its reach, where a bound comes first), doubled while the values fall, or halved until
// they have fallen below the result's and risen again, or until even a linear fall over
// the step would be immaterial; then a golden-section search between the best step's
// neighbours. A point that cannot be evaluated counts as no fall. 0 when the gradient
// along the direction is negligible.
struct FallAlong {
    double fall = 0.0;              // how far f falls at the best point found
    double t = 0.0;                 // that point's multiple of the direction
    std::vector<double> direction;  // the direction searched (with a variance at zero held)
};

FallAlong end_fall_along_once(NlpProblem *p, const NlpResultStep &s, double immaterial) {
    const int n = p->n;
    ResultCheck check(p);
    const std::vector<double> &x0 = check.x();
    const double sense = p->maximize ? -1.0 : 1.0;
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += sense * check.gradient()[i] * s.descent[i];
    std::vector<std::pair<double, double>> tried{{0.0, check.f()}};
    auto value = [&](double t) {
        nlp_point_along(p, x0.data(), t, s.descent.data(), p->x);
        const bool ok = nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f);
        const double f = ok ? p->f : kNumBig;
        tried.emplace_back(t, f);
        return f;
    };
    auto best = [&] {
        size_t b = 0;
        for (size_t k = 1; k < tried.size(); ++k)
            if (tried[k].second < tried[b].second) b = k;
        return tried[b];
    };
    double t = std::fmin(1.0, s.reach);
    if (!(-slope * t > immaterial)) return {};
    if (value(t) < check.f()) {
        for (int k = 0; k < 10 && t < s.reach; ++k) {
            const double f = tried.back().second;
            t = std::fmin(2.0 * t, s.reach);
            if (!(value(t) < f)) break;
        }
    } else {
        bool fell = false;
        for (int k = 0; k < 60; ++k) {
            t *= 0.5;
            if (!(-slope * t > immaterial)) break;
            const double before = best().second;
            if (value(t) < before) fell = true;
            else if (fell) break;
        }
    }
    const auto [tb, fb] = best();
    if (tb == 0.0) return {};
    double lo = 0.0, hi = kNumBig;
    for (const auto &[tk, fk] : tried) {
        if (tk < tb) lo = std::fmax(lo, tk);
        if (tk > tb) hi = std::fmin(hi, tk);
    }
    if (hi == kNumBig) hi = tb;
    constexpr double kGolden = 0.3819660112501051;
    double a = lo, b = hi;
    for (int k = 0; k < 30 && b - a > 1e-6 * tb; ++k) {
        const auto [tc, fc] = best();
        // The larger side of the best point is cut.
        const double u = tc - a > b - tc ? tc - kGolden * (tc - a) : tc + kGolden * (b - tc);
        const double fu = value(u);
        if (fu < fc) {
            (u < tc ? b : a) = tc;
        } else {
            (u < tc ? a : b) = u;
        }
    }
    const auto [t_best, f_best] = best();
    return {check.f() - f_best, t_best, s.descent};
}


// Without a fall along the direction, a parameter it moves from zero (a variance there,
// which cannot go below) is held at zero and the rest looked at once more. For the end's
// judgement (at_edge) so is, after that, a parameter whose own share of the shortest trial
// along the direction leaves the region where the objective can be evaluated: a normal
// variance held at SINGVAR, far past its optimum, where the objective is concave in it and
// in the random effects' variance beside it, took every trial out of the region, and the
// fall along the other's share went unseen.
FallAlong end_fall_along(NlpProblem *p, const NlpResultStep &s, double immaterial, bool at_edge = false) {
    FallAlong fall = end_fall_along_once(p, s, immaterial);
    if (fall.fall > 0.0) return fall;
    NlpResultStep rest = s;
    bool held = false;
    for (int i = 0; i < p->n; ++i) {
        if (nlp_at_zero_against(p->x[i], s.descent[i])) {
            rest.descent[i] = 0.0;
            held = true;
        }
    }
    if (held) {
        fall = end_fall_along_once(p, rest, immaterial);
        if (fall.fall > 0.0) return fall;
    }
    if (!at_edge || nlp_limits_spent(p)) return fall;
    int left = 0;
    bool edge = false;
    {
        ResultCheck check(p);
        const std::vector<double> &x0 = check.x();
        for (int i = 0; i < p->n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (rest.descent[k] == 0.0) continue;
            std::copy(x0.begin(), x0.end(), p->x);
            p->x[i] = x0[k] + std::ldexp(rest.descent[k], -kNlpZeroHalvings);
            if (nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) && p->f < kNlpFailValue) {
                ++left;
                continue;
            }
            rest.descent[k] = 0.0;
            edge = true;
        }
    }
    return edge && left > 0 ? end_fall_along_once(p, rest, immaterial) : fall;
}

// A parameter's size for the searches of the end: |x|, or the size the data give it where
// that is larger (a variance collapsed to a sliver of the data's, whose gradient is tiny
// beside |x| and not beside what the data hold).
double search_size(const NlpProblem *p, int i) {
    const double x = std::fabs(p->x[i]), d = p->data_scale ? p->data_scale[i] : 0.0;
    return d > x && d < kNumBig ? d : x;
}

// Whether the gradient at the result says more than the note's 0.001 once each component
// is taken over the parameter's size as the data give it.
bool data_gradient_due(const NlpProblem *p) {
    if (!p->data_scale || !p->gradient) return false;
    for (int i = 0; i < p->n; ++i) {
        const double g = p->gradient[i];
        if (nlp_is_missing_or_inf(g) || nlp_held_at_bound(p, p->gradient, i)) continue;
        if (std::fabs(g) * search_size(p, i) > 0.001) return true;
    }
    return false;
}

// Without a Hessian at the result (its differences leave the region where the objective
// can be evaluated: a covariance matrix at the edge of the definite ones, where a run can
// stall far short of the optimum), how far the objective falls against the gradient: each
// parameter moved by its relative gradient g_i s_i times its size s_i, at most by its size
// (the steepest descent in relative changes, which the data's units do not move, cut
// where the edge's own terms make a few components orders larger than the rest), with the
// parameters held that a bound stops or whose own share leaves that region. The size is
// |x_i|, or the data's where that is larger. 0 where nothing falls by more than is
// immaterial.
double fall_along_gradient(NlpProblem *p, double immaterial) {
    const int n = p->n;
    const double sense = p->maximize ? -1.0 : 1.0;
    NlpResultStep s;
    s.descent.assign(static_cast<size_t>(n), 0.0);
    bool any = false;
    for (int i = 0; i < n; ++i) {
        const double size = search_size(p, i), g = sense * p->gradient[i];
        if (size == 0.0 || nlp_is_missing_or_inf(g) || nlp_held_at_bound(p, p->gradient, i)) continue;
        const double relative = std::fmax(-1.0, std::fmin(1.0, -g * size));
        s.descent[static_cast<size_t>(i)] = relative * size;
        any = any || relative != 0.0;
    }
    if (!any) return 0.0;
    // A bound within a thousandth of the unit multiple holds its parameter, and the first
    // one met is its reach.
    for (int i = 0; i < n && p->has_bounds && p->lower && p->upper; ++i) {
        double &d = s.descent[static_cast<size_t>(i)];
        const double room = d < 0.0 ? (p->x[i] - p->lower[i]) / -d : d > 0.0 ? (p->upper[i] - p->x[i]) / d : kNumBig;
        if (room < 1e-3) d = 0.0;
        else s.reach = std::fmin(s.reach, room);
    }
    return end_fall_along(p, s, immaterial, true).fall;
}

// Along one parameter alone in which the objective has no positive curvature (a variance far
// past its optimum, where -log L is concave in it): such a parameter is a direction without
// positive curvature of its own, which the Hessian's eigenvectors can bury under the scales
// of the others (the random effects' variances at the edge of their definite matrices, whose
// every trial leaves the region). The largest fall found, searched as end_fall_along_once
// searches; none where no parameter is so.
FallAlong fall_along_concave_parameter(NlpProblem *p, const std::vector<double> &g, const double *H, double immaterial) {
    FallAlong best;
    if (!H) return best;
    const double sense = p->maximize ? -1.0 : 1.0;
    for (int i = 0; i < p->n && !nlp_limits_spent(p); ++i) {
        const size_t k = static_cast<size_t>(i);
        const double h = sense * H[num_packed_index(i, i)], gi = sense * g[k];
        if (!(h <= 0.0) || !(gi != 0.0) || nlp_is_missing_or_inf(gi) || nlp_held_at_bound(p, g.data(), i)) continue;
        const double size = std::fmax(std::fabs(p->x[i]), std::fabs(h) > 1e-153 ? 1.0 / std::sqrt(std::fabs(h)) : 0.0);
        if (!(size > 0.0 && size < kNumBig)) continue;
        NlpResultStep c;
        c.descent.assign(static_cast<size_t>(p->n), 0.0);
        c.descent[k] = gi > 0.0 ? -size : size;
        if (p->has_bounds) {
            if (p->lower && gi > 0.0 && p->lower[i] > -kNumBig) c.reach = (p->x[i] - p->lower[i]) / size;
            if (p->upper && gi < 0.0 && p->upper[i] < kNumBig) c.reach = (p->upper[i] - p->x[i]) / size;
            if (!(c.reach > 0.0)) continue;
        }
        FallAlong f = end_fall_along_once(p, c, immaterial);
        if (!(f.fall > best.fall)) continue;
        // A fall that ends against points the objective cannot be evaluated at (a variance
        // pressed onto a floor of the model's) found the region's edge, not the optimum
        // along the parameter: the move would hold it there, move after move.
        bool inside = false;
        {
            ResultCheck check(p);
            std::copy(check.x().begin(), check.x().end(), p->x);
            p->x[i] = check.x()[k] + 1.01 * f.t * c.descent[k];
            inside = nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) &&
                     p->f < kNlpFailValue;
        }
        if (inside) best = std::move(f);
    }
    return best;
}

// The Newton step with the parameters held that hold(k) names, or none where it names none.
template <class Hold>
NlpResultStep step_held_where(NlpProblem *p, std::vector<double> g, std::vector<double> H, Hold hold) {
    std::vector<char> held(static_cast<size_t>(p->n), 0);
    bool any = false;
    for (int i = 0; i < p->n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!hold(k)) continue;
        held[k] = 1;
        any = true;
    }
    return any ? nlp_result_step_held(p, std::move(g), std::move(H), held) : NlpResultStep{};
}

// The Newton step with the parameters that sit at 0 (next to nothing against the step) and
// that it would take below 0 held there: a variance at its boundary without a bound,
// whose negative values the model cannot evaluate, keeps the other parameters' step from
// every trial. Empty where no parameter is held. The share the eigenvectors give a held
// parameter is the others' rounding on the scaled matrix, of their scale, not its own:
// where it would take the parameter from 0 or above to below 0 it is dropped (a variance
// of 1e-29 beside a residual of 1e-15 was sent to -4e-22 by it, and no trial of the step
// could be evaluated); one that leaves it on its side of 0 is left to the trials.
NlpResultStep step_held_at_zero(NlpProblem *p, const std::vector<double> &x0, std::vector<double> g,
                                std::vector<double> H, const std::vector<double> &newton) {
    auto at_zero = [&](size_t k) { return newton[k] < 0.0 && nlp_at_zero_against(x0[k], newton[k]); };
    NlpResultStep s = step_held_where(p, std::move(g), std::move(H), at_zero);
    for (size_t k = 0; k < s.newton.size(); ++k)
        if (at_zero(k) && x0[k] >= 0.0 && x0[k] + s.newton[k] < 0.0) s.newton[k] = 0.0;
    return s;
}

// Whether the objective rises with every parameter that sits at 0 against a Newton step
// that would take it below 0 (those step_held_at_zero holds): the optimum's condition for
// a parameter on its lower boundary, which an unbounded variance meets at 0.
bool rises_off_zero(const NlpProblem *p, const std::vector<double> &x0, const std::vector<double> &g,
                    const std::vector<double> &newton) {
    const double sense = p->maximize ? -1.0 : 1.0;
    for (int i = 0; i < p->n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (newton[k] < 0.0 && nlp_at_zero_against(x0[k], newton[k]) && !(sense * g[k] > 0.0)) return false;
    }
    return true;
}

// Where the optimum on the boundary at 0 lies at 0 itself: a parameter that sits at 0 only
// next to the Newton step, above it, is still short of it by its slope times its value. A
// variance at a thousandth of the residual whose optimum is 0, in units 1e4 and 1e8, has a
// slope of 5e-9 that no criterion sees, and stayed at its start 0.007 above the optimum. The
// step takes it towards 0 by factors of 2^-10 until what its slope leaves is immaterial; the
// others are at their optimum there already. Not onto 0 itself: a variance whose optimum lies
// just above 0 (1e-12 of the residual) has derivatives at 0 that are not the limit of those
// beside it, and its Hessian there came out singular. Empty where no parameter is so above 0.
std::vector<double> step_toward_zero(const NlpProblem *p, const std::vector<double> &x0, const std::vector<double> &g,
                                     const std::vector<double> &newton, double immaterial) {
    const double sense = p->maximize ? -1.0 : 1.0;
    std::vector<double> toward_zero(static_cast<size_t>(p->n), 0.0);
    bool above = false;
    for (int i = 0; i < p->n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!(newton[k] < 0.0 && x0[k] > 0.0 && nlp_at_zero_against(x0[k], newton[k]))) continue;
        const double rise = sense * g[k];
        double keep = std::ldexp(1.0, -kNlpZeroHalvings);
        while (rise * keep * x0[k] > 0.5 * immaterial && keep > 1e-290) keep = std::ldexp(keep, -kNlpZeroHalvings);
        toward_zero[k] = -(1.0 - keep) * x0[k];
        above = true;
    }
    return above ? toward_zero : std::vector<double>{};
}

// A Newton step cut short because it takes parameters from 0 or above to below 0 (a
// variance whose optimum lies at 0 to well within its standard error, below which the
// model cannot be evaluated) brings a fraction of what it promises, move after move.
// Conjugate gradients keep no curvature of their own and reach the optimum through
// these moves alone: each cut move left them to meet their criterion again short of
// it, and the fit ended short with a warning or, once the moves were spent, at status
// 0 a few thousandths of a standard error off. With those parameters held where they
// are, the others go to their optimum at once. (The techniques that keep a matrix
// take their own steps from the moved point, and their paths are left as they were.)
NlpResultStep step_held_short_of_zero(NlpProblem *p, const std::vector<double> &x0, const std::vector<double> &g,
                                      const std::vector<double> &H, const std::vector<double> &newton) {
    return step_held_where(p, g, H, [&](size_t k) { return x0[k] >= 0.0 && x0[k] + newton[k] < 0.0; });
}

// The Newton step with the parameters held whose own share of its shortest trial leaves
// the region where the model can be evaluated: a covariance matrix at the edge of its
// definite ones (a variance at 0 beside a covariance, a correlation of 1) is left by
// each of the parameters that would take it past the edge, and the others' step, along
// the edge, is what remains to be had. The step with them held is looked at again, as
// it moves the others otherwise. Empty where no parameter is held, or every one.
NlpResultStep step_held_at_edge(NlpProblem *p, const std::vector<double> &x0, const std::vector<double> &g,
                                const std::vector<double> &H, const std::vector<double> &newton) {
    const int n = p->n;
    std::vector<char> held(static_cast<size_t>(n), 0);
    NlpResultStep step;
    const std::vector<double> *d = &newton;
    int count = 0;
    for (int round = 0; round < n && !nlp_limits_spent(p); ++round) {
        bool more = false;
        for (int i = 0; i < n && !nlp_limits_spent(p); ++i) {
            const size_t k = static_cast<size_t>(i);
            if (held[k] || (*d)[k] == 0.0) continue;
            std::copy(x0.begin(), x0.end(), p->x);
            p->x[i] = x0[k] + std::ldexp((*d)[k], -kNlpZeroHalvings);
            if (nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) && p->f < kNlpFailValue)
                continue;
            held[k] = 1;
            ++count;
            more = true;
        }
        std::copy(x0.begin(), x0.end(), p->x);
        if (!more || count == n) break;
        step = nlp_result_step_held(p, g, H, held);
        if (step.newton.empty()) break;
        // The step comes from the eigenvectors of a matrix with unit rows for the held
        // parameters, which mix them into the others' to rounding: one that its share alone
        // takes out of the region stays where it is where that share is such rounding (1e-8
        // of the parameter or less: 4e-10 at a 3x3 G's edge) or the parameter is held below 0 (a variance
        // held at -1e-20 moved by -1e-17, past SINGVAR's band, where no trial of the step
        // could be evaluated). A share of its own keeps: at the edge of the definite
        // covariance matrices (a variance of 3e-14 moved by 8e-18 beside a covariance that
        // leaves a determinant of 1e-33) it leaves them alone, but without it the step
        // moves only the others, by next to nothing, iteration after iteration.
        for (int i = 0; i < n && !nlp_limits_spent(p); ++i) {
            const size_t k = static_cast<size_t>(i);
            if (!held[k] || step.newton[k] == 0.0) continue;
            std::copy(x0.begin(), x0.end(), p->x);
            p->x[i] = x0[k] + step.newton[k];
            if (nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) && p->f < kNlpFailValue)
                continue;
            if (x0[k] < 0.0 || std::fabs(step.newton[k]) <= kNumSqrtEpsHalf * std::fabs(x0[k])) step.newton[k] = 0.0;
        }
        std::copy(x0.begin(), x0.end(), p->x);
        d = &step.newton;
    }
    return count > 0 && count < n ? step : NlpResultStep{};
}

// The decrease a Newton step from the result promises where it would take a parameter that
// sits at 0 below it, and the objective cannot be evaluated a little below 0 along the step
// (a variance at its boundary without a bound): the decrease with such parameters held at
// 0, which is what remains to be had. A parameter sits at 0 where even the shortest of the
// check's trials would take it across, or where it is below 0 and the objective takes it
// for 0 (a variance within SINGVAR's band: set to 0, the value moves by no more than is
// immaterial). decrease where no parameter is so held, or where no Hessian at the result
// is at hand.
double decrease_within_boundaries(NlpProblem *p, double decrease, double immaterial, const double *given) {
    const int n = p->n;
    // The caller's Hessian, or the one kept at the result: nothing is evaluated for it.
    std::vector<double> H(packed_count(p));
    if (given) std::copy(given, given + H.size(), H.begin());
    else if (!nlp_result_hessian_kept(p, H.data())) return decrease;
    const std::vector<double> g(p->gradient, p->gradient + n);
    const NlpResultStep s = nlp_result_step(p, g.data(), H.data());
    if (s.newton.empty()) return decrease;
    std::vector<char> held(static_cast<size_t>(n), 0);
    bool any = false;
    {
        ResultCheck check(p);
        const std::vector<double> &x0 = check.x();
        auto value_with = [&](int i, double v) {
            std::copy(x0.begin(), x0.end(), p->x);
            p->x[i] = v;
            const bool ok = nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) &&
                            p->f < kNlpFailValue;
            return ok ? p->f : kNumBig;
        };
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            const double d = s.newton[k];
            if (!(d < 0.0)) continue;
            if (!nlp_at_zero_against(x0[k], d) &&
                !(x0[k] < 0.0 && std::fabs(value_with(i, 0.0) - check.f()) <= immaterial))
                continue;
            // Evaluable a little below 0: the parameter is free to go there.
            if (value_with(i, x0[k] + 1e-3 * d) < kNumBig) continue;
            held[k] = 1;
            any = true;
        }
    }
    if (!any) return decrease;
    const NlpResultStep rest = nlp_result_step_held(p, g, H, held);
    return rest.newton.empty() || !(rest.q < kNumBig) ? decrease : std::fmin(decrease, 0.5 * rest.q);
}

// The note on the gradient left at the end is due: the largest component grows with the
// number of observations and the 0.001 does not, so it says no more than that.
bool gradient_note_due(const NlpProblem *p) { return end_gradient_max(p) > 0.001; }

// How far the objective falls along the Newton step of the Hessian at the result (the
// caller's, the one kept there, or step's; within the bounds): at the step, doubled while
// the values fall by more than is immaterial and the bounds allow; 0 where nothing falls or
// no Hessian is at hand. Shorter steps are not tried: on a quadratic the fall along the
// step is largest at the step itself or less than the decrease it promises, so they would
// only cost passes. The run's point, state, gradient and counts are left as they were.
double newton_fall(NlpProblem *p, const double *given, const NlpResultStep *step, double immaterial) {
    const int n = p->n;
    NlpResultStep s;
    if (step) {
        s = *step;
    } else {
        std::vector<double> H(packed_count(p));
        if (given) std::copy(given, given + H.size(), H.begin());
        else if (!nlp_result_hessian_kept(p, H.data())) return 0.0;
        const std::vector<double> g(p->gradient, p->gradient + n);
        s = nlp_result_step(p, g.data(), H.data());
    }
    if (s.newton.empty()) return 0.0;
    ResultCheck check(p);
    const std::vector<double> &x0 = check.x();
    const double sense = p->maximize ? -1.0 : 1.0;
    auto inside = [&](double t) {
        if (!p->has_bounds || !p->lower || !p->upper) return true;
        for (int i = 0; i < n; ++i) {
            const double v = x0[static_cast<size_t>(i)] + t * s.newton[static_cast<size_t>(i)];
            if (v < p->lower[i] || v > p->upper[i]) return false;
        }
        return true;
    };
    auto fall_at = [&](double t) {
        for (int i = 0; i < n; ++i) p->x[i] = x0[static_cast<size_t>(i)] + t * s.newton[static_cast<size_t>(i)];
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f) || !(p->f < kNlpFailValue))
            return -kNumBig;
        return sense * (check.f() - p->f);
    };
    double t = 1.0;
    double best = fall_at(t);
    for (int m = 0; best > immaterial && m < 30 && inside(2.0 * t); ++m) {
        t *= 2.0;
        const double f = fall_at(t);
        if (!(f > best)) break;
        best = f;
    }
    return std::fmax(best, 0.0);
}

// The parameters off their bounds that a thousandth of themselves one way or the other
// takes out of the region where the objective can be evaluated (value: the fall at a
// point, kNumBig where it cannot be evaluated).
template <class Value>
std::vector<char> edge_members(const NlpProblem *p, const std::vector<double> &x0, Value value) {
    std::vector<char> edge(static_cast<size_t>(p->n), 0);
    for (int i = 0; i < p->n; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (x0[k] == 0.0) continue;
        if (p->has_bounds && ((p->lower && x0[k] <= p->lower[i]) || (p->upper && x0[k] >= p->upper[i]))) continue;
        std::vector<double> x = x0;
        for (const double t : {-1e-3, 1e-3}) {
            x[k] = x0[k] * (1.0 + t);
            if (value(x) >= kNumBig) edge[k] = 1;
        }
    }
    return edge;
}

struct FallNearby {
    double fall = 0.0;        // how far f falls at the best point found
    std::vector<double> x;    // that point: empty where nothing falls
};

// How far the objective falls at points near the result, for a run whose derivatives are
// differenced, where the Hessian's verdict finds nothing to be had: each parameter moved
// by shares of itself both ways, and together the parameters that a thousandth of
// themselves takes out of the region where the objective can be evaluated (a covariance
// matrix at the edge of the definite ones: those of its entries that make it singular,
// scaled together, stay on the edge). There the objective loses digits to the matrix's
// inverse, the differences see rounding for slopes, and a quasi-Newton run meets its
// criterion with the optimum tens to thousands lower, where the Hessian, differenced
// across the edge, promises nothing or cannot be had. Only a fall the values show counts;
// a direction ends at its first point that cannot be evaluated. edge_only: looked at only
// where some parameter is at such an edge (the gradient at the result is small). 0 where
// nothing falls. The run's point, gradient and value are left as they were; out of the run
// (in_run false) its state and counts too.
FallNearby end_fall_nearby(NlpProblem *p, bool edge_only, bool in_run = false) {
    static constexpr double kShares[] = {1e-3, 1e-2, 0.1, 0.5};
    static constexpr double kGrowths[] = {1e-3, 1e-2, 0.1, 1.0};
    const int n = p->n;
    ResultCheck check(p, in_run);
    const std::vector<double> &x0 = check.x();
    const double sense = p->maximize ? -1.0 : 1.0;
    auto value = [&](const std::vector<double> &x) {
        if (in_run && nlp_limits_spent(p)) return kNumBig;
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(i);
            if (p->has_bounds && ((p->lower && x[k] < p->lower[i]) || (p->upper && x[k] > p->upper[i])))
                return kNumBig;
            p->x[i] = x[k];
        }
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f) || !(p->f < kNlpFailValue))
            return kNumBig;
        return sense * (check.f() - p->f);
    };
    // Each member of moved scaled by 1 - share (down) or 1 + growth (up).
    FallNearby best;
    auto along = [&](const std::vector<char> &moved) {
        for (int side = 0; side < 2; ++side) {
            for (const double t : side == 0 ? std::span<const double>(kShares) : std::span<const double>(kGrowths)) {
                std::vector<double> x = x0;
                for (size_t k = 0; k < x.size(); ++k)
                    if (moved[k]) x[k] *= side == 0 ? 1.0 - t : 1.0 + t;
                const double fall = value(x);
                if (fall >= kNumBig) break;
                if (fall > best.fall) best.fall = fall, best.x = x;
            }
        }
    };
    const std::vector<char> edge = edge_members(p, x0, value);
    const auto on_edge = std::count(edge.begin(), edge.end(), 1);
    if (edge_only && on_edge == 0) return best;
    for (int i = 0; i < n; ++i) {
        if (x0[static_cast<size_t>(i)] == 0.0) continue;
        std::vector<char> one(static_cast<size_t>(n), 0);
        one[static_cast<size_t>(i)] = 1;
        along(one);
    }
    if (on_edge > 1) along(edge);
    return best;
}

bool fall_nearby_due(const NlpProblem *p) { return judged_by_hessian(p) && p->fd_code != 0; }

// The judgement of a run's end. Unconstrained or bounded, the decrease a Newton step from
// the result would bring, g'H^-1g / 2 with the Hessian there and the bounds respected,
// against immaterial_decrease, whatever criterion stopped the run and whatever GCONV says;
// where that Hessian has directions without positive curvature, also how far the
// objective falls along them. With general constraints, or without a Hessian to evaluate,
// the technique's measure against GCONV (the simplex techniques have none that means
// anything).
struct EndVerdict {
    bool converged;
    double decrease;     // g'H^-1g / 2, missing where the Hessian gave none
    double immaterial;   // the decrease's bound
    double fall;         // the fall along the directions without positive curvature, missing without them
    double fallen;       // how far the values along the Newton step fell: 0 where none was looked at
    double nearby = 0.0; // the fall at points near the result (end_fall_nearby): 0 where none was looked at
    double short_bar = 0.0; // where the run's check could not move from the result, and the values
                            // along the Newton step fall by more: the bar they pass (0: none)
};

// The Newton decrement g'H^-1g / 2 of -log L bounds every estimate's distance from the
// optimum in its own standard errors: |dx_i| / SE_i <= sqrt(g'H^-1g). It does not move
// with the data's units or with the parameters' scales, where f does; 1e-7 leaves each
// estimate within 5e-4 of its standard error. Above it, f's own rounding (about
// 1e3 eps |f| for a sum over many observations) is what no step can resolve.
constexpr double kNewtonDecrementMax = 1e-7;
constexpr double kNewtonRoundingUnits = 1e3;

EndVerdict judge_end_by_hessian(NlpProblem *p, double q, const double *H) {
    const double scale = std::fmax(std::fabs(p->f), p->fsize);
    EndVerdict v{false, num_missing, num_missing, num_missing, 0.0};
    if (!judged_by_hessian(p)) {
        v.converged = nlp_gconv_measure(p) <= p->gconv * scale;
        return v;
    }
    NlpResultStep along;
    const bool can_evaluate = p->hessian && p->hess_storage == kNlpHessPacked;
    if ((nlp_is_missing_or_inf(q) && can_evaluate) || q == kNlpResultNotDefinite) {
        // The caller's Hessian where q came from it; evaluated here otherwise.
        const std::vector<double> g(p->gradient, p->gradient + p->n);
        const double *given = q == kNlpResultNotDefinite ? H : nullptr;
        std::vector<double> h;
        if (!given) h = end_hessian(p);
        along = nlp_result_step(p, g.data(), given ? given : h.empty() ? nullptr : h.data());
        q = along.q;
    }
    if (nlp_is_missing_or_inf(q)) {
        v.converged = !judged_by_end_gradient(p) && nlp_gconv_measure(p) <= p->gconv * scale;
        return v;
    }
    // A Hessian that could not be evaluated vouches for nothing; where the gradient is not
    // small, the values along it say whether the run stopped short. Only where the notes
    // come at the run's end: a caller that takes them later may have let its objective go.
    if (q >= kNumBig) {
        if (!(p->job && p->job->result_notes_later) && (gradient_note_due(p) || data_gradient_due(p)) && p->gradient) {
            v.immaterial = immaterial_decrease(p);
            v.fallen = fall_along_gradient(p, v.immaterial);
        }
        return v;
    }
    v.decrease = 0.5 * q;
    v.immaterial = immaterial_decrease(p);
    if (v.decrease > v.immaterial) v.decrease = decrease_within_boundaries(p, v.decrease, v.immaterial, H);
    if (!along.descent.empty()) v.fall = end_fall_along(p, along, v.immaterial, true).fall;
    // Where the run's check found the decrement at this very point above its own bar and could
    // not move, the share of |f| above does not vouch for the estimates, as |f| carries the
    // data's units: the values along the Newton step say whether they stopped short by more
    // than leaves each estimate within 5e-4 of its standard error.
    const double bar = std::fmax(nlp_newton_immaterial(p, p->f), kNewtonDecrementMax);
    const bool check_short =
        p->newton_short_point != 0 && p->newton_short_point == nlp_point_key(p) && v.decrease > bar;
    // The local model's figure is an estimate, which far from the optimum can fall short of
    // the distance or overshoot it by orders of magnitude, and its verdict of an immaterial
    // decrease only a guess where the gradient is not small: the values along its Newton
    // step say how far the optimum lies below at least.
    if (v.decrease > v.immaterial || check_short ||
        (gradient_note_due(p) && p->newton_stay_point != nlp_point_key(p)))
        v.fallen = newton_fall(p, H, along.newton.empty() ? nullptr : &along, v.immaterial);
    v.converged = v.decrease <= v.immaterial && !(v.fallen > v.immaterial) && !(v.fall > v.immaterial);
    if (check_short && v.fallen > bar) v.short_bar = bar;
    return v;
}

// Where the Hessian's verdict finds nothing to be had (or no Hessian) for a run with
// differenced derivatives, the values near the result are looked at as well: wherever the
// gradient note is due, and otherwise where a parameter is at the edge of the region the
// objective can be evaluated in (a run stopped at status 0 there, 200 short, with a
// gradient of 1e-9 in units of 1e4).
EndVerdict judge_end_nearby(NlpProblem *p, EndVerdict v) {
    if (!fall_nearby_due(p) || v.fall > v.immaterial || v.fallen > v.immaterial) return v;
    if (!v.converged && !nlp_is_missing_or_inf(v.decrease)) return v;
    if (nlp_is_missing_or_inf(v.immaterial)) v.immaterial = immaterial_decrease(p);
    v.nearby = end_fall_nearby(p, !gradient_note_due(p)).fall;
    if (v.nearby > v.immaterial) v.converged = false;
    return v;
}

// A result the verdicts above pass, where the run's check could not move and the values along
// the Newton step fall by more than its bar, is short by that fall.
EndVerdict judge_end(NlpProblem *p, double q, const double *H) {
    EndVerdict v = judge_end_nearby(p, judge_end_by_hessian(p, q, H));
    if (v.converged && v.short_bar > 0.0) {
        v.converged = false;
        v.immaterial = v.short_bar;
    }
    return v;
}

// Whether the notes on the result reach anyone: the log, unless the job asks for no
// printed output (a search inside another run's objective), or the library's tables.
bool result_notes_wanted(const NlpProblem *p) { return !(p->job && p->job->noprint) || p->print_level != 0.0; }

// Every run that ends with a result is judged, whatever its gradient: variances on the
// data's scale have small gradients and small curvature, so a gradient gate would pass
// fits that stopped far short. TECHNIQUE=NONE asks for the fit at the given values:
// nothing stopped short there.
bool judgement_due(const NlpProblem *p, int code) {
    return code >= 0 && p->technique != kNlpNone && result_notes_wanted(p);
}

// A criterion met where the Hessian still promises a material decrease: the point is
// moved by the Newton step it gives (halved until the objective falls by more than is
// immaterial) and the technique starts again from there. Quasi-Newton curvature, and an
// absolute ABSGCONV against a gradient in the data's units, stop runs short of the
// optimum; the Hessian at the point says so in any units. Without such a fall, or where
// the Hessian is not positive definite there (the end's judgement looks at that), the
// point, its value and gradient and the model's state stay as they were. The check is
// part of the run: its evaluations count, and a move is an iteration with its own row.
constexpr int kNewtonMovesMax = 20;
constexpr int kNewtonHalvings = 10;
constexpr double kNewtonShare = 0.01;
constexpr double kNewtonConverging = 0.5;

}  // namespace

double nlp_newton_share(const NlpProblem *p, double f) { return kNewtonShare * nlp_precision_decrease(p, f); }

double nlp_newton_immaterial(const NlpProblem *p, double f) {
    return std::fmin(nlp_newton_share(p, f),
                     std::fmax(kNewtonDecrementMax, kNewtonRoundingUnits * kNumEps * std::fabs(f)));
}

namespace {

// Whether the run's own objective, unconstrained or bounded, with a gradient kept by its
// technique, can have its point checked by the Hessian there.
bool newton_checkable(const NlpProblem *p) {
    if (p->phase != kNlpPhaseRunning || !p->objective_fn || p->objective_fn != p->newton_objective) return false;
    if (!judged_by_hessian(p) || !p->hessian || p->hess_storage != kNlpHessPacked) return false;
    if (p->technique == kNlpNmsimp || p->technique == kNlpNmsim2 || p->technique == kNlpNone) return false;
    if (p->job && p->job->noprint) return false;
    if (p->fd_code != 0 && !p->fd_work) return false;
    // The check's evaluations are the run's calls: a MAXFUNC= that leaves no room for
    // its Hessian (central differences: two points a parameter, and the point's own
    // evaluations before and after) leaves the criterion to stand, and the end's
    // judgement says how far short it is.
    return p->func_calls + 2.0 * p->n + 3.0 <= p->max_func;
}

// The parameter the check's step would take a quarter of its own magnitude or more
// further from 0 (the Newton step, or a direction without positive curvature, which is
// searched from the step it is scaled to) where it may grow without bound; -1 where none.
constexpr double kOutwardShare = 0.25;
int pushed_outward(const NlpProblem *p, const std::vector<double> &g, const std::vector<double> &H,
                   const NlpResultStep &s) {
    const int i = nlp_unbounded_candidate(p, g.data(), H.data());
    if (i < 0) return -1;
    const size_t k = static_cast<size_t>(i);
    auto outward = [&](const std::vector<double> &d) {
        return !d.empty() && d[k] * p->x[i] > 0.0 && std::fabs(d[k]) >= kOutwardShare * std::fabs(p->x[i]);
    };
    return outward(s.newton) || outward(s.descent) ? i : -1;
}

// The Newton step of the Hessian at x with the gradient g there (f the value); the
// technique's own matrices stay untouched, as the Hessian goes to an array of its own.
NlpResultStep newton_step_here(NlpProblem *p, double f, const std::vector<double> &g, std::vector<double> &H) {
    H.assign(packed_count(p), 0.0);
    if (nlp_result_hessian(p, H.data(), true) != 0) return NlpResultStep{};
    p->f = f;
    std::copy(g.begin(), g.end(), p->gradient);
    return nlp_result_step(p, g.data(), H.data());
}


}  // namespace

namespace {

// Whether a limit leaves room for a move and the iteration the technique needs after it
// to meet a criterion again: a move that a limit would stop at once would turn the
// criterion met into a failure.
bool room_to_move(const NlpProblem *p) {
    if (!(p->iteration + 2 <= p->max_iter) || !(p->func_calls < p->max_func)) return false;
    return !nlp_limits_spent(p);
}

// The move's row in the iteration history: every column from the new point (its value and
// gradient, the decrease from the old one, the step taken and how the decrease compares
// with the model's), through the run's own hook, which tests nothing at it. The fields the
// row is made of are the technique's own measures, which it finds as it left them.
void move_row(NlpProblem *p, double f_old, double slope, double t, double predicted) {
    const double prev_f = p->prev_f, gmax_kept = p->max_proj_grad, dir = p->dir_measure, step = p->step,
                 radius = p->radius;
    const int flag = p->iter_flag;
    double gmax = 0.0;
    for (int i = 0; i < p->n; ++i)
        if (!nlp_held_at_bound(p, p->gradient, i)) gmax = std::fmax(gmax, std::fabs(p->gradient[i]));
    p->iteration += 1;
    p->prev_f = f_old;
    p->max_proj_grad = gmax;
    p->dir_measure = slope;
    p->step = t;
    p->iter_flag = 0;
    p->radius = predicted > 0.0 ? (p->maximize ? p->f - f_old : f_old - p->f) / predicted : num_missing;
    if (p->iteration_hook) p->iteration_hook(p, kNlpEventNewtonMove);
    p->prev_f = prev_f, p->max_proj_grad = gmax_kept, p->dir_measure = dir, p->step = step, p->radius = radius;
    p->iter_flag = flag;
}

uint64_t point_key(const double *x, int n) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < n; ++i) {
        const uint64_t b = std::bit_cast<uint64_t>(x[i]);
        for (int k = 0; k < 64; k += 8) h = (h ^ ((b >> k) & 0xffu)) * 1099511628211ull;
    }
    return h | 1u;
}

}  // namespace

uint64_t nlp_point_key(const NlpProblem *p) { return point_key(p->x, p->n); }

// A move of the end's check to the point now in p->x: evaluated again, with its gradient,
// so that the model's state is its own when the technique starts from it (f_found where the
// value cannot be had again), counted, and shown in its row.
static void record_move(NlpProblem *p, int code, double f0, double f_found, double slope, double t, double predicted) {
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f)) p->f = f_found;
    const double f_new = p->f;
    nlp_call(p, p->gradient_fn, kNlpEvalGradient);
    p->f = f_new;
    p->newton_moves += 1;
    p->newton_code = code;
    move_row(p, f0, slope, t, predicted);
}

// What the Newton step here promises (on the directions with positive curvature) is
// within GCONV and below the objective's precision.
static bool newton_promises_nothing(const NlpProblem *p, const NlpResultStep &s, double f0) {
    return s.q <= p->gconv * std::fmax(std::fabs(f0), p->fsize) && !(0.5 * s.q > nlp_precision_decrease(p, f0));
}

// The Newton step here meets the optimum's own test: no direction without positive
// curvature, and what it promises is within GCONV and below the objective's precision.
static bool newton_at_optimum(const NlpProblem *p, const NlpResultStep &s, double f0) {
    return s.offending == 0 && newton_promises_nothing(p, s, f0);
}

// Past kNewtonMovesMax the moves go on while they converge (what they promise has halved
// since the moves' midpoint), up to kNewtonMovesLast: a variance near 0 cuts each Newton
// step short, and the moves close in on the optimum by a factor of two to four each (DBLDOG
// in units 1e-8 was still 1.3e-3 of a standard error off after twenty). Moves past them that
// stop converging leave the criterion to stand, as the moves spent did: the stop below is
// the verdict on the first twenty alone.
constexpr int kNewtonMovesLast = 2 * kNewtonMovesMax;
static bool moves_left(const NlpProblem *p, double q) {
    return p->newton_moves < kNewtonMovesMax ||
           (p->newton_moves < kNewtonMovesLast && q <= kNewtonConverging * p->newton_mid_q);
}

// Moved as often as it may, with a material decrease still promised and no sign of the
// moves converging (what they promise has not halved over the second half of them): the
// technique does not go on from where the moves take it. Records the code and what the
// message quotes (twice the decrease: -2 log L).
static bool newton_moves_stuck(NlpProblem *p, double q, double f0) {
    if (!(p->newton_moves == kNewtonMovesMax && 0.5 * q > nlp_precision_decrease(p, f0) &&
          q > kNewtonConverging * p->newton_mid_q))
        return false;
    p->newton_code = kNlpTermNoProgress;
    p->newton_mid_q = q;
    return true;
}

// A technique that found nothing lower at a point where this Hessian promises nothing
// but has a direction without positive curvature takes it again with the caller's
// inner searches taken to their ends, as the covariance takes it: in small units the
// run's searches stop short of the modes by more than the differences' steps move
// them (Dyestuff in units 1e-8 started at its optimum: s2u's curvature came out
// -2.6e27 for 1.25e27), and the first trial step, far below the objective's rounding,
// showed no fall. Where that Hessian shows the optimum, the point is the result;
// otherwise the check goes on with the first. A variance exactly at 0 takes part: its
// effects sit at their means there, the limit of the modes beside it, so that its
// gradient is the limit from above and the differences on its feasible side show its
// curvature (Dyestuff in units 1e-8 started at s2u = 0 with SINGVAR=1e-40 now ends
// there with SE(s2u) 3.16455e-14, the closed form's). Differenced gradients are left
// out: their Hessian loses its digits to their rounding, not to the modes (sleepstudy
// in units 1e-4 with FD=CENTRAL was taken for the optimum 41 short of it).
// Returns whether it does; otherwise the point and the first Hessian are put back.
static bool optimum_with_modes_placed(NlpProblem *p, const std::vector<double> &x, const NlpResultStep &s, double f0,
                                      const std::vector<double> &g, const std::vector<double> &H) {
    if (!p->job || p->fd_code != 0 || !(s.offending > 0) || !newton_promises_nothing(p, s, f0)) return false;
    std::vector<double> H_placed;
    nlp_result_hessian_forget(p);
    p->job->result_modes_placed = 1;
    const NlpResultStep placed = newton_step_here(p, f0, g, H_placed);
    p->job->result_modes_placed = 0;
    if (newton_at_optimum(p, placed, f0)) {
        p->newton_stay_point = point_key(x.data(), p->n);
        return true;
    }
    std::copy(x.begin(), x.end(), p->x);
    nlp_result_hessian_keep(p, H.data());
    return false;
}

static NlpNewtonCheck newton_check_by_hessian(NlpProblem *p, int code, bool at_failure) {
    if (!newton_checkable(p)) return kNlpNewtonNone;
    // NRLINS returns what its hook answers at a failure as its result: where it found
    // nothing lower it is only asked whether the point is the optimum.
    const bool may_move = !at_failure || p->technique != kNlpNrlins;
    const int n = p->n;
    double best_t = 0.0, best_f = 0.0, f0 = 0.0, slope = 0.0, predicted = 0.0, promised_q = 0.0;
    bool alone_taken = false;
    std::vector<double> step, H;
    {
        ResultCheck check(p, true);
        // The point's own value and gradient come first: after a failure the technique's
        // last evaluations were at the points it tried, and a model with inner searches
        // then starts the Hessian's differences from the point's own state.
        if (!(nlp_call(p, p->objective_fn, kNlpEvalValue) && nlp_call(p, p->gradient_fn, kNlpEvalGradient)))
            return kNlpNewtonNone;
        f0 = p->f;
        const std::vector<double> g(p->gradient, p->gradient + n);
        NlpResultStep s = newton_step_here(p, f0, g, H);
        if (at_failure && optimum_with_modes_placed(p, check.x(), s, f0, g, H)) return kNlpNewtonAtOptimum;
        // Where the Hessian has directions without positive curvature, the step is the
        // Newton step on the others; the end's judgement looks along those directions.
        if (!(s.q < kNumBig) || s.newton.empty()) return kNlpNewtonNone;
        // A parameter that grows without bound is not followed step by step (each Newton
        // step takes it a share of itself further and promises less, until the model can no
        // longer be evaluated so far out): it is taken at once to where what is left of its
        // fall is immaterial, and held there for the rest of the run.
        if (p->unbounded_param == 0 && may_move && room_to_move(p)) {
            const int i = pushed_outward(p, g, H, s);
            const NlpUnbounded u = i < 0 ? NlpUnbounded{} : nlp_unbounded_along(p, i, f0, nlp_precision_decrease(p, f0));
            if (u.found) {
                p->unbounded_param = i + 1;
                p->unbounded_fall = u.fall;
                step.assign(static_cast<size_t>(n), 0.0);
                step[static_cast<size_t>(i)] = u.to - check.x()[static_cast<size_t>(i)];
                best_t = 1.0;
                best_f = u.f_to;
                slope = -(p->maximize ? -1.0 : 1.0) * g[static_cast<size_t>(i)] * step[static_cast<size_t>(i)];
                promised_q = s.q;
                check.evaluate_on_exit();
                goto move;
            }
        }
        if (p->unbounded_param > 0) {
            std::vector<char> held(static_cast<size_t>(n), 0);
            held[static_cast<size_t>(p->unbounded_param - 1)] = 1;
            s = nlp_result_step_held(p, g, H, held);
            if (!(s.q < kNumBig) || s.newton.empty()) return kNlpNewtonNone;
        }
        const double sense = p->maximize ? -1.0 : 1.0;
        // A hundredth of the end's judgement's bound: that bound is relative to f, which
        // carries the data's units (n log c for responses times c), and a fit stopped
        // within it can still differ from the optimum by a few thousandths of a standard
        // error (a 3x3 G in units 1e-8, where |f| is nine times its size in units 1). Where
        // the Hessian is positive definite, the Newton decrement says that distance in
        // standard errors, and no more than kNewtonDecrementMax is immaterial; at a saddle
        // the searches along the directions without positive curvature keep the share.
        // An objective out of inner searches is moved only by what stands above its noise.
        double immaterial =
            s.offending == 0 ? nlp_newton_immaterial(p, f0) : nlp_newton_share(p, f0);
        const NlpNewtonCheck stays = newton_at_optimum(p, s, f0) ? kNlpNewtonAtOptimum : kNlpNewtonNone;
        if (may_move && newton_moves_stuck(p, s.q, f0)) return kNlpNewtonStuck;
        // The end's judgement need not look along the Newton step again where the check
        // found what the exact Hessian here promises, or what the values along the step
        // fall, below its own bound (a hundredth of the judgement's): with so small a
        // Newton decrement the quadratic model holds the shortfall within twice what it
        // promises.
        auto seen_stay = [&] {
            p->newton_stay_point = point_key(check.x().data(), n);
            return stays;
        };
        p->newton_stay_point = 0;
        p->newton_short_point = 0;
        // At a saddle the Newton step on the directions with positive curvature can promise
        // nothing while the objective still falls along the others (far past the optimum of
        // a variance, in units where its gradient is tiny): those are looked along as well.
        const bool along_negative = s.offending > 0 && !s.descent.empty();
        bool newton_material = 0.5 * s.q > immaterial;
        if (!newton_material && s.offending == 0) return seen_stay();
        if (!may_move || !(newton_material || along_negative) || !moves_left(p, s.q) || !room_to_move(p)) {
            // The end's own bar is a share of |f|, which carries the data's units: where no
            // move can take the point further, the end is told that the decrement is above the
            // check's (a variance of 1e-10 of the residual in units 1e-8 ended 1.3e-3 of a
            // standard error off, at status 0, its twenty moves spent or MAXITER one away).
            if (may_move && newton_material && s.offending == 0 && !p->noisy_objective)
                p->newton_short_point = point_key(check.x().data(), n);
            return stays;
        }
        if (p->noisy_objective) {
            immaterial = immaterial_decrease(p);
            newton_material = 0.5 * s.q > immaterial;
            if (!(newton_material || along_negative)) return stays;
        }
        const std::vector<double> &x0 = check.x();
        // The step, halved until the objective falls by more than is immaterial: the
        // multiple taken and the value there (0 and f0 where none is).
        bool newton_seen = false;   // the Newton step itself evaluated, and its fall immaterial
        auto trials = [&](const std::vector<double> &d) {
            double t = 1.0;
            for (int k = 0; k <= kNewtonHalvings && !nlp_limits_spent(p); ++k, t *= 0.5) {
                nlp_point_along(p, x0.data(), t, d.data(), p->x);
                if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f)) continue;
                if (sense * (f0 - p->f) > immaterial) return std::make_pair(t, p->f);
                if (k == 0 && &d == &s.newton) newton_seen = true;
            }
            return std::make_pair(0.0, f0);
        };
        // Of the candidates, the step that lowers the objective most is taken: the Newton
        // step; where it brings nothing, with the parameters held that sit at 0 against it,
        // or whose own share of it leaves the region where the model can be evaluated (the
        // edge of the definite covariance matrices); and along a direction without positive
        // curvature.
        double step_q = s.q;
        auto take = [&](double t, double f, const std::vector<double> &d, double q) {
            if (t == 0.0 || (best_t != 0.0 && !(sense * (best_f - f) > 0.0))) return;
            best_t = t, best_f = f, step = d, step_q = q;
        };
        if (newton_material) {
            const auto [t, f] = trials(s.newton);
            take(t, f, s.newton, s.q);
        }
        // Where the Newton step found nothing lower and, with the parameters held that sit
        // at 0 against it, promises no more than the optimum's own test allows, the point is
        // the optimum on that boundary, if the objective rises with each of them there.
        bool optimum_at_zero = false;
        for (int kind = 0; kind < 2 && newton_material && best_t == 0.0 && !nlp_limits_spent(p); ++kind) {
            const NlpResultStep held = kind == 0 ? step_held_at_zero(p, x0, g, H, s.newton) : step_held_at_edge(p, x0, g, H, s.newton);
            if (kind == 0 && nlp_result_optimum_held(p, held, f0))
                optimum_at_zero = rises_off_zero(p, x0, g, s.newton);
            if (held.newton.empty() || !(held.q < kNumBig) || !(0.5 * held.q > immaterial)) continue;
            const auto [t, f] = trials(held.newton);
            take(t, f, held.newton, held.q);
        }
        if (optimum_at_zero && best_t == 0.0 && !nlp_limits_spent(p)) {
            const std::vector<double> toward_zero = step_toward_zero(p, x0, g, s.newton, immaterial);
            if (!toward_zero.empty()) {
                nlp_point_along(p, x0.data(), 1.0, toward_zero.data(), p->x);
                if (nlp_call(p, p->objective_fn, kNlpEvalValue) && !nlp_is_missing_or_inf(p->f) &&
                    sense * (f0 - p->f) > immaterial)
                    take(1.0, p->f, toward_zero, 0.0);
            }
        }
        if (p->technique == kNlpCongra && best_t > 0.0 && best_t < 1.0 && !nlp_limits_spent(p)) {
            const NlpResultStep held = step_held_short_of_zero(p, x0, g, H, s.newton);
            if (!held.newton.empty() && held.q < kNumBig && 0.5 * held.q > immaterial) {
                const auto [t, f] = trials(held.newton);
                take(t, f, held.newton, held.q);
            }
        }
        // (Far past the optimum of a variance, -log L is concave in it, and the Newton step
        // only crawls along the rest.)
        if (s.offending > 0 && !s.descent.empty() && !nlp_limits_spent(p)) {
            std::copy(x0.begin(), x0.end(), p->x);
            p->f = f0;
            std::copy(g.begin(), g.end(), p->gradient);
            const FallAlong fall = end_fall_along(p, s, immaterial);
            if (fall.fall > immaterial) take(fall.t, f0 - fall.fall, fall.direction, 0.0);
            // Where no candidate brings a material fall, a parameter in which the objective is
            // concave on its own, searched alone: from s2e at 100 times its optimum in units
            // 1e4, the direction above carried the random effects' variances to the edge of
            // their definite matrices, and from there found nothing while s2e alone fell 290.
            // (Tried beside the others, it took paths that had reached the optimum elsewhere.)
            std::copy(x0.begin(), x0.end(), p->x);
            const FallAlong alone =
                best_t != 0.0 ? FallAlong{} : fall_along_concave_parameter(p, g, H.data(), immaterial);
            if (alone.fall > immaterial) take(alone.t, f0 - alone.fall, alone.direction, 0.0);
            alone_taken = !alone.direction.empty() && step == alone.direction;
        }
        if (best_t == 0.0 && optimum_at_zero && !nlp_limits_spent(p)) return kNlpNewtonAtOptimum;
        // A limit or a signal that came during the trials stops the move.
        if (best_t == 0.0 && newton_seen && s.offending == 0) return seen_stay();
        if (best_t == 0.0 || nlp_limits_spent(p)) return stays;
        check.evaluate_on_exit();
        for (int i = 0; i < n; ++i) slope -= sense * g[static_cast<size_t>(i)] * best_t * step[static_cast<size_t>(i)];
        // The decrease the Hessian's model promised for the step taken (the Newton step's
        // t (1 - t / 2) q; none for a fall along a direction without positive curvature).
        if (step == s.newton || step_q != s.q) predicted = best_t * (1.0 - 0.5 * best_t) * step_q;
        promised_q = s.q;
    }
move:
    // The check put the model back at the old point; the new one is evaluated again, with
    // its gradient, so that the model's state is its own when the technique starts from it
    // and the move's row shows it.
    nlp_point_along(p, p->x, best_t, step.data(), p->x);
    if (p->newton_moves == kNewtonMovesMax / 2) p->newton_mid_q = promised_q;
    record_move(p, code, f0, best_f, slope, best_t, predicted);
    // A quasi-Newton technique starts again from the curvature the check measured, not from
    // a diagonal guess: with the old matrix or a guess it crawls on along the parameters
    // whose scale it has not learned, and meets its criterion again short of the optimum.
    // After a move along one concave parameter that curvature belongs to a point far
    // behind (the parameter's own went from negative to positive on the way), and with it
    // the technique stalled a few iterations on.
    if (!alone_taken && (p->technique == kNlpQuanew || p->technique == kNlpQuanew10) && p->hessian && p->hess_storage == kNlpHessPacked && H.size() == packed_count(p)) {
        std::copy(H.begin(), H.end(), p->hessian);
        p->newton_matrix = 1;
    }
    return kNlpNewtonMoved;
}

// A quasi-Newton run on differenced derivatives whose criterion is met where the Hessian
// finds nothing to be had, at the edge of the region the objective can be evaluated in or
// with a gradient left above the note's 0.001, is moved to the lowest of the points near
// it that the end's judgement would look at (end_fall_nearby), where that is lower by more
// than is immaterial (whatever the Hessian's check said, as its differences there cross
// the edge), and starts again from there with a matrix of its own: its curvature
// and the differences at the edge of the definite covariance matrices point it out of
// them, and it stopped there tens to thousands short of the optimum. The probes of a move
// count as the run's calls, and the move is an iteration with its own row; without a move
// the run's counts stay as they were.
NlpNewtonCheck nlp_newton_check(NlpProblem *p, int code, bool at_failure) {
    const NlpNewtonCheck c = newton_check_by_hessian(p, code, at_failure);
    if ((c != kNlpNewtonNone && c != kNlpNewtonAtOptimum) || p->fd_code == 0 ||
        (p->technique != kNlpQuanew && p->technique != kNlpQuanew10))
        return c;
    if (!newton_checkable(p) || p->newton_moves >= kNewtonMovesMax || !room_to_move(p)) return c;
    const int n = p->n;
    const double sense = p->maximize ? -1.0 : 1.0;
    const double f0 = p->f;
    const std::vector<double> x0(p->x, p->x + n), g(p->gradient, p->gradient + n);
    const auto func_calls = p->func_calls, grad_calls = p->grad_calls, hess_calls = p->hess_calls;
    const FallNearby near = end_fall_nearby(p, !gradient_note_due(p), true);
    if (!(near.fall > nlp_precision_decrease(p, f0)) || nlp_limits_spent(p)) {
        // Without a move the run goes on as the Hessian's check left it, its counts too.
        p->func_calls = func_calls, p->grad_calls = grad_calls, p->hess_calls = hess_calls;
        return c;
    }
    // The model's state is put back at the old point first, as after any other step.
    p->eval_what = kNlpEvalValue;
    p->objective_fn(p);
    std::copy(near.x.begin(), near.x.end(), p->x);
    double slope = 0.0;
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        slope -= sense * g[k] * (near.x[k] - x0[k]);
    }
    p->newton_matrix = 0;
    record_move(p, code, f0, f0 - sense * near.fall, slope, 1.0, 0.0);
    return kNlpNewtonMoved;
}

void nlp_result_bounds_held(NlpProblem *p) {
    if (!p->has_bounds || !p->status || !p->gradient || !p->lower || !p->upper) return;
    std::vector<double> H(packed_count(p));
    const bool kept = nlp_result_hessian_kept(p, H.data());
    const double sense = p->maximize ? -1.0 : 1.0, immaterial = nlp_precision_decrease(p, p->f);
    // Without a Hessian kept at the result (a run ended where its check could not be
    // made), the value with the parameter on its bound says what putting it there would
    // cost; the model's state is put back at the result after.
    auto rise_on_bound = [&](int j, double bound) {
        ResultCheck check(p);
        std::copy(check.x().begin(), check.x().end(), p->x);
        p->x[j] = bound;
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue) || nlp_is_missing_or_inf(p->f)) return 0.0;
        return sense * (p->f - check.f());
    };
    // Where putting it on the bound costs nothing material, the bound still holds it only
    // where the optimum lies beyond it: a variance of 1.6e-11 beside 0 in data of units
    // 1e-4 (its standard error 3.8e-8), within LCEPS, was held there, and the residual
    // variance's standard error, taken with it held, was 18% below that of the same fit in
    // units 1. The Newton step over the free parameters and this one, from the result,
    // says which side of the bound the optimum lies on; the Hessian it needs is evaluated
    // where none was kept (and kept: it is the one the covariance takes). Without a
    // positive definite one the parameter stays held.
    std::vector<double> newton_H;
    bool newton_tried = false;
    auto optimum_inside = [&](int j, double bound) {
        if (!newton_tried) {
            newton_tried = true;
            if (kept) newton_H = H;
            else newton_H = end_hessian(p);
        }
        if (newton_H.empty()) return false;
        std::vector<int> S;
        for (int i = 0; i < p->n; ++i)
            if (i == j || p->status[i] == kNlpBoundFree) S.push_back(i);
        const int m = static_cast<int>(S.size());
        // The step solves H_SS s = -g_S (of the objective as minimized), scaled by the
        // diagonal so that parameters of very different sizes factor alike.
        const size_t ms = static_cast<size_t>(m);
        std::vector<double> root(ms), L(ms * (ms + 1) / 2), y(ms);
        int at = -1;
        for (int a = 0; a < m; ++a) {
            const double h = sense * newton_H[static_cast<size_t>(num_packed_index(S[a], S[a]))];
            if (!(h > 0.0) || !std::isfinite(h)) return false;
            root[a] = std::sqrt(h);
            if (S[a] == j) at = a;
        }
        for (int a = 0; a < m; ++a) {
            for (int b = 0; b <= a; ++b)
                L[static_cast<size_t>(num_packed_index(a, b))] =
                    sense * newton_H[static_cast<size_t>(num_packed_sym_index(S[a], S[b]))] / (root[a] * root[b]);
            if (!(num_chol_append_row(a, L.data(), 0.0) > 0.0)) return false;
            y[a] = -sense * p->gradient[S[a]] / root[a];
        }
        num_packed_forward_solve(m, L.data(), y.data());
        num_packed_backward_solve(m, L.data(), y.data());
        const double to = p->x[j] + y[at] / root[at];
        return std::isfinite(to) && (p->status[j] == kNlpBoundLower ? to > bound : to < bound);
    };
    for (int j = 0; j < p->n; ++j) {
        const int st = p->status[j];
        if (st != kNlpBoundLower && st != kNlpBoundUpper) continue;
        const double bound = st == kNlpBoundLower ? p->lower[j] : p->upper[j], d = bound - p->x[j];
        // Past the bound within the tolerance: as the tolerance says.
        if (st == kNlpBoundLower ? d > 0.0 : d < 0.0) continue;
        if (d != 0.0) {
            const double rise = kept ? sense * (p->gradient[j] * d + 0.5 * H[num_packed_index(j, j)] * d * d)
                                     : rise_on_bound(j, bound);
            if (!(rise > immaterial) && !optimum_inside(j, bound)) continue;
        } else if (!optimum_inside(j, bound)) {
            continue;
        }
        p->status[j] = kNlpBoundFree;
        p->n_active_bounds--;
    }
}

bool nlp_result_needs_hessian(const NlpProblem *p, int code) { return judgement_due(p, code) && judged_by_hessian(p); }

namespace {

// A parameter at the result that grows without bound (found by the run's check, or here)
// is judged held where it stands: what the rest of its fall brings is the warning's.
// held_H: the Hessian with its row and column those of the unit matrix, where one is.
int end_unbounded(NlpProblem *p, const double *H, std::vector<double> &held_H) {
    if (!judged_by_hessian(p) || !p->hessian || p->hess_storage != kNlpHessPacked) return -1;
    std::vector<double> h(packed_count(p));
    if (H) std::copy(H, H + h.size(), h.begin());
    else if (!nlp_result_hessian_kept(p, h.data())) return -1;
    // What is left of the fall is measured from the result, where the run's check took the
    // parameter further already; a parameter the check took out to where what was left was
    // immaterial is held at most that far from its limit.
    int i = p->unbounded_param > 0 ? p->unbounded_param - 1 : nlp_unbounded_candidate(p, p->gradient, h.data());
    NlpUnbounded u;
    if (i >= 0) {
        ResultCheck check(p);
        u = nlp_unbounded_along(p, i, check.f(), nlp_precision_decrease(p, check.f()));
    } else {
        for (int k = nlp_unbounded_differenced_candidate(p, 0); k >= 0 && !u.found;
             k = nlp_unbounded_differenced_candidate(p, k + 1)) {
            ResultCheck check(p);
            u = nlp_unbounded_along(p, k, check.f(), nlp_precision_decrease(p, check.f()));
            if (u.found) i = k;
        }
        if (i < 0) return -1;
    }
    if (!u.found && p->unbounded_param == 0) return -1;
    p->unbounded_param = i + 1;
    p->unbounded_fall = u.found ? u.fall : nlp_precision_decrease(p, p->f);
    for (int j = 0; j < p->n; ++j) h[static_cast<size_t>(i > j ? num_packed_index(i, j) : num_packed_index(j, i))] = 0.0;
    h[static_cast<size_t>(num_packed_index(i, i))] = 1.0;
    held_H = std::move(h);
    return i;
}

}  // namespace

void nlp_result_notes(NlpProblem *p, int code, double q, const double *H) {
    if (judgement_due(p, code)) {
        std::vector<double> held_H;
        const int unbounded = end_unbounded(p, H, held_H);
        double g_unbounded = 0.0;
        if (unbounded >= 0) {
            g_unbounded = p->gradient[unbounded];
            p->gradient[unbounded] = 0.0;
            q = kNlpResultNotDefinite;
            H = held_H.data();
        }
        const EndVerdict v = judge_end(p, q, H);
        if (unbounded >= 0) {
            p->gradient[unbounded] = g_unbounded;
            nlp_unbounded_note(p, nlp_precision_decrease(p, p->f));
        }
        // At a nonzero print level the library's tables carry the notes too.
        auto as_note = [p](void *text) {
            if (p->print_level == 0.0) return;
            ModTableWriter w = nlp_history_writer(p);
            mod_output_note(w, {.text = text, .full = true, .align = 'c'});
        };
        const Advice further(further_advice(p)), starts(other_starts_advice(p));
        if (gradient_note_due(p)) {
            const int m = v.converged ? kNlpMsgProjGradLargeNote : kNlpMsgProjGradLarge;
            nlp_log_note(p, m);
            as_note(label(m));
        }
        // Not a minimum: how much -2 log likelihood (twice the objective) is still to be
        // had along a direction without positive curvature. Otherwise, short of the
        // optimum by a material decrease: how much the Hessian at the result still
        // promises, and what reaches it.
        if (v.fall > v.immaterial) {
            nlp_log_note(p, kNlpMsgEndNotMinimum, 2.0 * v.fall, 2.0 * v.immaterial, starts.len, starts.text);
            if (p->print_level != 0.0)
                as_note(host_message_object(kNlpMsgs, kNlpMsgEndNotMinimum, 2.0 * v.fall, 2.0 * v.immaterial,
                                            starts.len, starts.text));
        } else if (!v.converged && v.fallen > v.immaterial) {
            // A fall the run evaluated: the optimum lies at least that much lower. Without a
            // decrease, the fall is along the gradient, as no Hessian could be had.
            if (nlp_is_missing_or_inf(v.decrease)) {
                nlp_log_note(p, kNlpMsgEndShortWithoutHessian, 2.0 * v.fallen, 2.0 * v.immaterial);
                if (p->print_level != 0.0)
                    as_note(host_message_object(kNlpMsgs, kNlpMsgEndShortWithoutHessian, 2.0 * v.fallen,
                                                2.0 * v.immaterial));
            } else {
                nlp_log_note(p, kNlpMsgEndShortOfOptimum, 2.0 * v.fallen, 2.0 * v.immaterial, further.len,
                             further.text);
                if (p->print_level != 0.0)
                    as_note(host_message_object(kNlpMsgs, kNlpMsgEndShortOfOptimum, 2.0 * v.fallen,
                                                2.0 * v.immaterial, further.len, further.text));
            }
        } else if (v.nearby > v.immaterial) {
            nlp_log_note(p, kNlpMsgEndLowerNearby, 2.0 * v.nearby, 2.0 * v.immaterial);
            if (p->print_level != 0.0)
                as_note(host_message_object(kNlpMsgs, kNlpMsgEndLowerNearby, 2.0 * v.nearby, 2.0 * v.immaterial));
        } else if (!v.converged && !nlp_is_missing_or_inf(v.decrease)) {
            // Only the local model's promise: an estimate, no bound.
            nlp_log_note(p, kNlpMsgEndModelShortOfOptimum, 2.0 * v.decrease, 2.0 * v.immaterial, further.len,
                         further.text);
            if (p->print_level != 0.0)
                as_note(host_message_object(kNlpMsgs, kNlpMsgEndModelShortOfOptimum, 2.0 * v.decrease,
                                            2.0 * v.immaterial, further.len, further.text));
        }
    }
    if (p->last_released != 0) nlp_log_note(p, kNlpMsgConstraintReleased);
}
