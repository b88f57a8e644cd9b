// TRUREG, trust-region Newton steps on the exact Hessian: each iteration solves the
// trust-region problem for the current radius, cuts the step back to the feasible region
// with linear constraints, and lets the assessment decide whether to take the step, try
// another radius or take back the best trial; the radius follows the model's accuracy.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kConvTol = 1.0000000000000002e-14;
constexpr double kXConvTol = 1.053671212772351e-12;
// An iteration whose first radius is below this cannot move x.
constexpr double kRadiusTiny = kNlpSqrtTiny;
// The radius is cut tenfold after a failed evaluation or a blocked step, down to this
// share of the iteration's first radius.
constexpr double kRadiusCut = 0.1;
constexpr double kRadiusExhausted = kNumEpsHalf;
// A feasible fraction below this is a blocked step.
constexpr double kBlocked = kNlpRelEps14;
// A component change below this is no change of x.
constexpr double kVisibleChange = 1.232595164407832e-32;
// Floor of a new radius: kFloor when the radius exceeds kFloorAbove.
constexpr double kFloor = 1.4916681469999999e-151;
constexpr double kFloorAbove = 1.491668147e-148;
constexpr double kRadiusShrinkLimit = 1e-4;
constexpr double kGradTestShare = 0.5;
constexpr double kSlopeTestShare = 0.75;
constexpr double kFdHessianFloor = 1e-6;
constexpr double kLn10 = 2.302585092994046;
// Trials of one iteration: far beyond the few a radius search takes (each trial at least
// halves or doubles the radius, or takes the best step back).
constexpr int kTrialLimit = 200;
// The driver marks a step taken after a convergence-type code.
constexpr int kTakenAfterConvergence = 14;
// The technique's own scale: taken on after this many iterations without a restart, where
// the square roots of the Hessian's diagonal differ by more than kOwnScaleSpread; a diagonal
// below kOwnScaleFloor of the largest (a parameter the objective does not curve in) is raised
// to it. Once on, a factor falls by at most kOwnScaleFall per Hessian.
constexpr int kOwnScaleAfter = 15;
constexpr double kOwnScaleSpread = 1e4;
// A one-way fit in units 1e-4 with its between-group variance at about 0 spreads the roots
// only a thousand times or so, and a radius that fits the variances moves the mean by next
// to nothing while every step still gains: up to kOwnScaleEarlyUntil iterations without a
// restart the scale is also taken on where they differ by more than kOwnScaleSpreadEarly and
// the last step lowered the objective by more than kOwnScaleGain of its size. The same fits
// in units 1 spread them at most about 250 times and reach their optimum unscaled. Where the
// steps have stopped gaining (sleepstudy in units 1e-4 started at s2e 150 times, which the
// end's checks move on from) a scale this close to even takes the fit elsewhere, and later
// in a fit (Dyestuff in units 1e-4 from 10 times) it comes too close to MAXITER, where the
// wide spread takes the scale on a few iterations on.
constexpr int kOwnScaleEarlyUntil = 20;
constexpr double kOwnScaleSpreadEarly = 1e3;
// Before kOwnScaleAfter the early rule alone takes the scale on, from the first step of a run
// on, where the largest root moved by less than kOwnScaleSteady either way since the last
// Hessian and the step gained more than kOwnScaleGainFirst of the objective's size. Dyestuff in
// units 1e-4 or 1e-8 started at ten times its mean and residual variance spreads the roots about
// 1e4 times with an indefinite Hessian from its first step, a largest root that holds still and
// steps that take off a good share of -log L: the unscaled radius, set by the residual
// variance, moved the mean a thousandth of its way at an iteration until the wide spread took
// the scale on at iteration 20, too late to end before MAXITER=50. A residual variance far below
// its optimum (sleepstudy from s2e 1e-9 or 1e-6, with difference derivatives in units 1 and 1e4)
// has the objective run like 1/s2e, whose curvature falls tenfold or more at every step: a
// scale read there is out of date at the next point, and those fits reach their optimum by the
// unscaled steps. Sleepstudy in units 1e-4 from s2e 150 times, with the Hessian differenced,
// spreads the roots about 1,600 times but gains less than 1e-3 of -log L at a step: a scale
// taken on there crawled on until MAXITER. Nor is a scale read at a (re)start: the end's checks
// restart the run where they moved the point, and the last step's gain belongs to the run before.
constexpr double kOwnScaleSteady = 2.0;
constexpr double kOwnScaleGainFirst = 1e-2;
constexpr double kOwnScaleGain = 1e-4;
constexpr double kOwnScaleFloor = 1e-8;
constexpr double kOwnScaleFall = 0.6;
// A step that lowered the objective by more than kExtendBeyond times the model's promise
// is tried again at 2, 4, 8, ... times its length while the objective keeps falling, at
// most kExtendLimit times. Far below a residual variance's optimum the objective runs like
// 1/variance, whose curvature the model takes as it is at the step's start: each step
// gains about 4/3 of its promise, the region grows about 1.5 times an iteration, and a
// variance started at 1e-9 of its optimum is still far from it at MAXITER. Near an optimum
// the gain meets the promise. A lengthened step takes no parameter beyond kExtendGrowth
// times its size, nor one it moves toward 0 below kExtendKeep of it. Only a run whose every
// step so far gained that much is lengthened: once a step meets its model, the model is
// trusted, and a fit that only passes through such steps (Dyestuff in units 1e-8 from ten
// times its mean, whose steps then crawl along the mean) keeps its own path.
constexpr double kExtendBeyond = 1.25;
constexpr int kExtendLimit = 60;
constexpr double kExtendKeep = 0.5;
constexpr double kExtendGrowth = 10.0;
// Difference steps grown where the objective's rounding swamped its second differences
// (|f| of 5e13 there) are far too long once lengthened steps have taken |f| below this
// share of the |f| they were measured at: a forward difference of 100 in a variance of 30
// then stalls the fit. They are measured again at the next Hessian.
constexpr double kExtendStaleScales = 1e-2;

// The HESCAL factor of a reduced or full index: 1 while HESCAL is off (the vector is
// then never filled).
double scale_of(const NlpProblem *p, int i) { return p->hescal != 0 ? p->hescal_d[i] : 1.0; }

// The square root of the i-th diagonal element of the full Hessian.
double diagonal_root(const NlpProblem *p, int form, int i) {
    return std::sqrt(std::fabs(form == 2 ? p->hessian[i] : p->hessian[num_packed_index(i, i)]));
}

// The technique's own scale from the full Hessian, taken on where the problem is badly
// scaled and then read again at every Hessian: a scale that only grows (HESCAL=1) holds a
// parameter still once its curvature has fallen, and HESCAL drops to no scale where the
// Hessian is indefinite, which badly scaled problems far from the optimum are.
// It is taken on only after a step whose Hessian was not positive definite: there every
// step lies on the edge of the trust region, whose shape the scale sets, and a radius that
// fits the stiffest parameter holds the others still. Where the Hessian is positive
// definite the steps become Newton steps as the radius grows, the same in any scale. A
// restart (as where the end's checks moved the point) counts the iterations again.
// A factor falls at most kOwnScaleFall at a time, as HESCAL=2's does: the radius carried
// over was measured in the last scale, and where a curvature collapses (a covariance matrix
// of the random effects near singular) a factor read afresh would let that radius take a
// parameter many times its own size, out of the region where the objective is defined.
// False while it stays off.
bool update_own_scale(TruregState *S, int form) {
    NlpProblem *p = S->problem;
    const int n = p->n;
    double big = 0.0, small = kNumBig;
    for (int i = 0; i < n; ++i) {
        const double b = diagonal_root(p, form, i);
        if (!std::isfinite(b)) return S->own_scale;
        big = std::fmax(big, b);
        small = std::fmin(small, b);
    }
    const bool early = p->iter_since_restart <= kOwnScaleEarlyUntil &&
                       p->prev_f - p->f > kOwnScaleGain * std::fmax(1.0, std::fabs(p->f));
    const double last_big = S->own_scale_big;
    S->own_scale_big = big;
    const bool early_spread = early && big > kOwnScaleSpreadEarly * small;
    const bool spread =
        p->iter_since_restart >= kOwnScaleAfter
            ? big > kOwnScaleSpread * small || early_spread
            : p->iter_since_restart > 0 && early_spread && big <= kOwnScaleSteady * last_big &&
                  kOwnScaleSteady * big >= last_big &&
                  p->prev_f - p->f > kOwnScaleGainFirst * std::fmax(1.0, std::fabs(p->f));
    if (!S->own_scale && (p->iter_flag == 0 || !spread)) return false;
    if (!(big > 0.0)) return S->own_scale;
    for (int i = 0; i < n; ++i) {
        const double b = std::fmax(diagonal_root(p, form, i), kOwnScaleFloor * big);
        p->hescal_d[i] = S->own_scale ? std::fmax(kOwnScaleFall * p->hescal_d[i], b) : b;
    }
    S->own_scale = true;
    p->hescal = 1;
    return true;
}

}  // namespace

int nlp_trureg_evaluate(TruregState *S, int evaluate_f, int with_hessian) {
    NlpProblem *p = S->problem;
    const int n = p->n;
    int form = p->hess_storage == kNlpHessDiagonal ? 2 : 0;
    double *G = p->has_linear ? p->proj_gradient : p->step_vec;
    double *R = p->has_linear ? p->reduced_hessian : p->hessian;
    for (int searches = 0;; ++searches) {
        if (evaluate_f && !nlp_start_value(p)) return kNlpTermStartValues;
        if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue))
            return kNlpTermStartValues;
        const double f = p->f;
        if (!nlp_start_derivatives(p, with_hessian)) return kNlpTermStartDerivs;
        if (with_hessian && S->user_hescal != 0 && p->fd_code >= 1000 && p->fd_code <= 4000) {
            const double u = p->fdigits > 0.0 ? num_exp(-kLn10 * p->fdigits) : kNumEps;
            const double v = num_exp(std::log(u) / 3.0);
            const double h = (kNumEpsHalf / v) * 100.0 * (std::fmax(1.0, std::fabs(f)) / v);
            for (int i = 0; i < n; ++i) {
                if (form == 2) {
                    if (std::fabs(p->hessian[i]) < h) p->hessian[i] = std::fmin(h, kFdHessianFloor);
                    continue;
                }
                for (int j = 0; j <= i; ++j) {
                    double &e = p->hessian[num_packed_index(i, j)];
                    if (std::fabs(e) < h) e = i == j ? std::fmin(h, kFdHessianFloor) : 0.0;
                }
            }
        }
        const int ws = nlp_start_working_set(p, evaluate_f, searches);
        if (ws == 1) continue;
        if (ws != 0) return ws;
        break;
    }
    if (!p->has_linear && S->user_hescal != 0) nlp_hescal_update(p, form, n, p->hessian);
    else if (!p->has_linear && with_hessian)
        update_own_scale(S, form);
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        p->scaled_grad_measure = 0.0;
        return 0;
    }
    nlp_reduce_hessian(p, 1, form, G, p->hessian, R);
    const int nr = nlp_reduced_dim(p);
    if (nr == 0) return 0;
    if (p->has_linear) {
        form = 0;
        if (S->user_hescal != 0) nlp_hescal_update(p, 0, nr, R);
    }
    if (evaluate_f) {
        if (p->least_squares) {
            double *w = p->tech_work + 2 * n;
            for (int i = 0; i < nr; ++i) {
                const double rii = form == 2 ? R[i] : R[num_packed_index(i, i)];
                w[i] = std::sqrt(std::fabs(rii)) * G[i];
            }
            p->trust_radius = std::fmax(1.0, num_norm2(nr, 1, w));
        } else {
            p->trust_radius = 1.0;
        }
    }
    S->grad_norm = nlp_hescal_scale_reduced(p, form, p->step_vec);
    if (p->has_linear && p->hess_storage == kNlpHessPacked) nlp_copy(p->hessian, p->reduced_hessian, nr * (nr + 1) / 2);
    return 0;
}

namespace {

class Trureg {
public:
    explicit Trureg(NlpProblem *problem)
        : p(problem), n(problem->n), block(problem->tech_work), best(problem->tech_work + problem->n),
          w(problem->tech_work + 4 * problem->n), g0(problem->tech_work + 5 * problem->n), d(problem->direction) {}

    int run() {
        p->restarts = 0;
        p->hess_calls = 0;
        p->func_calls = 0;
        p->dir_measure = 0.0;
        p->lambda = 0.0;
        p->iteration = 0.0;
        nlp_copy(p->x0, p->x, n);
        S = TruregState{};
        S.problem = p;
        S.user_hescal = p->hescal;
        Next next = Next::Start;
        for (;;) {
            switch (next) {
            case Next::Start: next = start(); break;
            case Next::Iteration: next = iteration(); break;
            case Next::Trial: next = trial(); break;
            case Next::Take: next = take(); break;
            case Next::Done: p->hescal = S.user_hescal; return result;
            }
        }
    }

private:
    enum class Next { Start, Iteration, Trial, Take, Done };

    NlpProblem *p;
    const int n;
    double *const block;   // [0, n): the reduced step
    double *const best;    // [n, 2n): the best step, then the model gradient
    double *const w;       // [4n, 5n): the scaled Hessian times the scaled step
    double *const g0;      // [5n, 6n): the gradient at x0, which an objective that delivers
                           //     its gradient with the value overwrites at every trial
    double *const d;
    TruregState S{};
    bool use_hessian = true;
    bool start_sent = false;
    int ka = -1;
    int trials = 0;
    double ell = 0.0, best_ell = 0.0, cap = kNumBig, rho0 = 0.0;
    double scales_f = kNumBig;   // |f| where the difference steps were last measured afresh
    bool far = true;             // every step of the run so far gained well beyond its promise
    int result = 0;

    // The caller sees its own HESCAL while the technique scales its steps itself.
    int hook(int code) {
        const int own = p->hescal;
        p->hescal = S.user_hescal;
        const int r = p->iteration_hook(p, code);
        p->hescal = own;
        return r;
    }
    double floor_of(double radius) const { return radius > kFloorAbove ? kFloor : 0.0; }
    void set_radius(double length) {
        p->trust_radius = std::fmin(cap, std::fmax(std::fmax(S.radius_factor * length, kRadiusShrinkLimit * p->trust_radius),
                                                   floor_of(p->trust_radius)));
    }
    // A cut radius caps the rest of the iteration; false when it is exhausted.
    bool cut_radius() {
        p->trust_radius *= kRadiusCut;
        cap = p->trust_radius;
        return p->trust_radius > kRadiusExhausted * rho0;
    }

    // The closing report: the point evaluated again after iterations, then the hook.
    Next closing(int c) {
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) c = kNlpTermFinalValues;
            else if (nlp_trureg_evaluate(&S, 1, use_hessian) != 0) c = kNlpTermFinalDerivs;
        }
        if (c >= 0) c = kNlpEventIteration;
        result = hook(c);
        return result == kNlpTermRestart ? Next::Start : Next::Done;
    }
    // Event -5 after a step that changed nothing or a convergence code without decrease.
    Next no_progress() {
        result = hook(kNlpTermNoDecrease);
        return result == kNlpTermRestart ? Next::Start : Next::Done;
    }

    Next start() {
        S.converged = 0;
        S.prev_radius = 0.0;
        S.radius_changes = 0;
        S.decrease_factor = 0.5;
        S.increase_factor = 2.0;
        S.reasonable_step = 1.0;
        S.singular_tol = S.f_conv_tol = kConvTol;
        S.x_conv_tol = kXConvTol;
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        p->ws_changes = 0;
        int r = nlp_trureg_evaluate(&S, 1, use_hessian);
        if (r < 0) return closing(r);
        if (p->iteration == 0.0) {
            p->trust_radius *= p->instep;
            scales_f = std::fabs(p->f);
        }
        if (!start_sent) {
            start_sent = true;
            result = hook(kNlpEventStart);
            if (result == kNlpTermRestart) return Next::Start;
            if (result != 0) return Next::Done;
        }
        return Next::Iteration;
    }

    Next iteration() {
        p->prev_f = p->f;
        nlp_copy(p->x0, p->x, n);
        nlp_copy(g0, p->gradient, n);
        S.code = kAssessTake;
        ka = -1;
        rho0 = p->trust_radius;
        cap = kNumBig;
        trials = 0;
        return Next::Trial;
    }

    Next trial() {
        // An iteration whose assessment keeps asking for another radius makes no progress.
        if (++trials > kTrialLimit) {
            nlp_back_to_x0(p, g0);
            if (p->iter_since_restart > 0) return Next::Start;
            return closing(kNlpTermNoDecrease);
        }
        if (rho0 < kRadiusTiny) {
            result = kNlpTermNoDecrease;
            return Next::Done;
        }
        const int nr = nlp_reduced_dim(p);
        if (nr < 1) return closing(kNlpTermNoDecrease);
        if (nlp_trureg_step(&S, &ka) != 0)
            return closing(p->iteration != 0.0 ? kNlpTermFinalDerivs : kNlpTermStartDerivs);
        nlp_copy(block, d, n);
        ell = nlp_reduced_measure(p, 1, block, d);
        p->max_feasible_step = 1.0;
        double alpha = 1.0;
        if (p->has_linear) {
            double big = 0.0;
            for (int i = 0; i < n; ++i) big = std::fmax(big, std::fabs(d[i]));
            for (int i = 0; i < n; ++i)
                if (std::fabs(d[i]) <= kNlpRelEps14 * big) d[i] = 0.0;
            int blocking = -1;
            nlp_max_feasible_step(p, 0, 0, p->x0, d, &blocking, nullptr);
            alpha = blocking < 0 ? 1.0 : std::fmin(1.0, p->max_feasible_step);
            p->max_feasible_step = alpha;
            if (alpha <= kBlocked && use_hessian) {
                if (cut_radius()) return Next::Trial;
                nlp_back_to_x0(p);
                use_hessian = false;
                return Next::Start;
            }
            if (alpha <= kNumMinNormal) {
                result = kNlpTermNoDecrease;
                return Next::Done;
            }
            ell *= alpha;
            for (int i = 0; i < nr; ++i) block[i] *= alpha;
        }
        int visible = 0;
        for (int i = 0; i < n; ++i) {
            d[i] *= alpha;
            if (std::fabs((p->x0[i] + d[i]) - p->x0[i]) > kVisibleChange) ++visible;
        }
        S.step_length *= alpha;
        if (visible == 0) {
            S.code = kAssessStepConverged;
            S.converged = trust_convergence_kind(kAssessStepConverged);
            // The last assessment took back the iteration's best trial, lower than x0, and
            // the point stands there: that trial is the iteration's step. Ended as no
            // progress, the run reported x0's value with the trial's point as its estimates.
            if (S.restore == 3 && S.best_f < p->prev_f && S.saved_code != kTakenAfterConvergence &&
                !std::equal(p->x, p->x + n, p->x0)) {
                p->f = S.best_f;
                S.saved_code = kTakenAfterConvergence;
                return Next::Take;
            }
            p->f = p->prev_f;
            return no_progress();
        }
        const bool evaluated = !(S.code == kAssessReasonableStep || S.step_length <= 0.0 ||
                                 (S.code == kAssessRetry && S.radius_factor > 1.0 && p->dir_measure <= 1.2 * p->f_decrease));
        if (evaluated) {
            nlp_point_along(p, p->x0, 1.0, d, p->x);
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
                nlp_back_to_x0(p, g0);
                if (cut_radius()) return Next::Trial;
                if (p->iter_since_restart > 0) return Next::Start;
                return closing(kNlpTermStartValues);
            }
        }
        S.rel_step = nlp_relative_step(p);
        p->step = S.rel_step;
        nlp_trureg_assess(&S);
        switch (S.restore) {
        case 1:
            nlp_copy(p->x, p->x0, n);
            break;
        case 2:
            nlp_copy(best, d, n);
            best_ell = ell;
            break;
        case 3:
            nlp_copy(d, best, n);
            ell = best_ell;
            nlp_point_along(p, p->x0, 1.0, d, p->x);
            S.rel_step = nlp_relative_step(p);
            p->step = S.rel_step;
            break;
        default:
            break;
        }
        if (S.code == kAssessRetry) {
            set_radius(S.step_length);
            return Next::Trial;
        }
        if (S.code == kAssessReasonableStep) {
            p->trust_radius = S.reasonable_step;
            return Next::Trial;
        }
        if (S.code >= kAssessStepConverged) {
            far = false;
            S.converged = trust_convergence_kind(S.code);
            if (p->f >= p->prev_f || S.saved_code == kTakenAfterConvergence) return no_progress();
            S.saved_code = kTakenAfterConvergence;
            return Next::Take;
        }
        far = far && evaluated && S.restore == 0 && (S.code == kAssessGood || S.code == kAssessTake) && extend();
        if (S.code == kAssessGood) model_gradient();
        return Next::Take;
    }

    // The lengthening of a step, evaluated in this trial, that the model much underrated
    // (kExtendBeyond). Where the last point evaluated is the one kept, take() need not
    // evaluate it again.
    // False where the step gained no more than its model promised.
    bool extend() {
        const double gain = p->prev_f - p->f;
        if (p->has_linear || !(p->dir_measure > 0.0) || !(gain > kExtendBeyond * p->dir_measure) || !std::isfinite(p->f))
            return false;
        double best_f = p->f, best_t = 1.0, t = 1.0;
        bool last_kept = false;
        for (int k = 0; k < kExtendLimit && !nlp_limits_spent(p); ++k) {
            t *= 2.0;
            if (!within_bounds(t)) break;
            nlp_point_along(p, p->x0, t, d, p->x);
            last_kept = nlp_call(p, p->objective_fn, kNlpEvalValue) && p->f < best_f;
            if (!last_kept) break;
            best_f = p->f;
            best_t = t;
        }
        if (best_t == 1.0 && t == 1.0) return true;
        for (int i = 0; i < n; ++i) {
            d[i] *= best_t;
            block[i] *= best_t;
        }
        ell *= best_t;
        if (p->fd_scale && best_t > 1.0 && std::fabs(best_f) < kExtendStaleScales * scales_f) {
            std::memset(p->fd_scale, 0, sizeof(double) * static_cast<size_t>(n));
            scales_f = std::fabs(best_f);
        }
        nlp_point_along(p, p->x0, 1.0, d, p->x);
        p->f = best_f;
        p->eval_failed = 0.0;
        if (last_kept) S.best_calls = p->func_calls;
        S.rel_step = nlp_relative_step(p);
        p->step = S.rel_step;
        return true;
    }
    // Whether x0 + t d keeps within the bounds, takes no parameter beyond kExtendGrowth times
    // its size, and none that the step moves toward 0 below kExtendKeep of it. The line's
    // lowest point need not lie near the optimum: Dyestuff in units 1e-4 started at a tenth
    // of both variances had its residual variance taken 86 times up and the other down to
    // 1e-4 of its optimum, a corner the fit then crawled out of until MAXITER.
    bool within_bounds(double t) const {
        const bool bounds = p->has_bounds && p->lower && p->upper;
        for (int i = 0; i < n; ++i) {
            const double to = p->x0[i] + t * d[i];
            if (bounds && (to < p->lower[i] || to > p->upper[i])) return false;
            if (p->x0[i] == 0.0) continue;
            if (std::fabs(to) > kExtendGrowth * std::fabs(p->x0[i])) return false;
            if (d[i] * p->x0[i] < 0.0 && !(to * p->x0[i] > 0.0 && std::fabs(to) >= kExtendKeep * std::fabs(p->x0[i])))
                return false;
        }
        return true;
    }

    // The gradient of the quadratic model at the step, kept for the tests after it: H s
    // plus x0's gradient (the record's may be the trial's by now).
    void model_gradient() {
        const int nr = nlp_reduced_dim(p);
        const bool bounds_only = p->has_bounds && !p->has_linear;
        const int count = p->has_linear ? nr : (bounds_only ? n - p->n_active_bounds : n);
        auto index = [&](int i) { return bounds_only ? p->free_index[i] : i; };
        double *v = p->work;
        for (int i = 0; i < count; ++i) {
            const int k = index(i);
            v[i] = scale_of(p, k) * (p->has_linear ? block[i] : d[k]);
        }
        if (p->hess_storage == kNlpHessDiagonal && !p->has_linear) {
            for (int i = 0; i < count; ++i) w[i] = v[i] * p->hessian[i];
        } else {
            const double *H = p->has_linear && p->hess_storage != kNlpHessPacked ? p->reduced_hessian : p->hessian;
            nlp_packed_symv(count, nullptr, H, v, w);
        }
        for (int i = 0; i < count; ++i) {
            const int k = index(i);
            const double g = p->has_linear ? p->proj_gradient[i] : g0[k];
            v[i] = scale_of(p, k) * w[i] + g;
        }
        nlp_from_reduced(p, v, best);
    }

    Next take() {
        p->ws_changes = 0;
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) return closing(kNlpTermNoProgress);
            if (p->iter_since_restart > 0) return Next::Start;
            return closing(kNlpTermNoDecrease);
        }
        if (p->func_calls != S.best_calls && !nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            nlp_back_to_x0(p, g0);
            if (cut_radius()) return Next::Trial;
            if (p->iter_since_restart > 0) return Next::Start;
            return closing(kNlpTermStartValues);
        }
        p->iteration += 1.0;
        use_hessian = true;
        p->iter_since_restart += 1;
        const bool scaled_before = S.own_scale;
        int r = nlp_trureg_evaluate(&S, 0, 1);
        if (r < 0 && r != kNlpTermNoProgress && forget_scales()) {
            const double radius = p->trust_radius;
            r = nlp_trureg_evaluate(&S, 1, 1);
            p->trust_radius = radius;
        }
        if (r == 0 && S.own_scale && !scaled_before) measure_in_own_scale();
        if (r == kNlpTermNoProgress) return closing(kNlpTermNoProgress);
        if (r < 0) return evaluation_failed();
        result = hook(kNlpEventIteration);
        if (result == kNlpTermRestart) return Next::Start;
        if (result != 0) return Next::Done;
        if (S.converged != 0) {
            result = hook(kNlpTermNoDecrease);
            if (result == kNlpTermRestart) return Next::Start;
            if (result != 0) return Next::Done;
        }
        if (S.code == kAssessGood) gradient_tests();
        set_radius(ell);
        return Next::Iteration;
    }

    // The step just taken measured in the scale taken on at its end, so that the next
    // radius follows it as before; the last shift belongs to the unscaled problem.
    void measure_in_own_scale() {
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double v = p->hescal_d[i] * d[i];
            sum += v * v;
        }
        ell = std::sqrt(sum);
        S.prev_radius = 0.0;
        p->lambda = 0.0;
    }

    // Difference steps grown where the objective's rounding was large can reach, at the next
    // point, out of the region where the objective can be evaluated (sleepstudy from
    // s2e=1e-9 with FD=central, after a first step to 9e-9), and the derivatives then count
    // as failed there and at x0 alike. They are measured afresh once
    // before that verdict; false when there were none.
    bool forget_scales() {
        if (!p->fd_scale) return false;
        bool any = false;
        for (int i = 0; i < n; ++i) any = any || p->fd_scale[i] != 0.0;
        if (any) {
            std::memset(p->fd_scale, 0, sizeof(double) * static_cast<size_t>(n));
            scales_f = std::fabs(p->f);
        }
        return any;
    }

    // The evaluation at the taken point failed and overwrote the system of x0: back to x0
    // with its system evaluated afresh and a smaller radius.
    Next evaluation_failed() {
        nlp_back_to_x0(p);
        const double radius = p->trust_radius;
        if (cut_radius()) {
            const double keep = p->trust_radius;
            if (nlp_trureg_evaluate(&S, 1, 1) == 0) {
                p->trust_radius = keep;
                nlp_copy(g0, p->gradient, n);
                ka = -1;
                return Next::Trial;
            }
        }
        p->trust_radius = radius;
        if (p->iter_since_restart > 1) return Next::Start;
        return closing(kNlpTermFinalDerivs);
    }

    // After a code-3 step: a model gradient that predicted the new gradient well, or a
    // slope still well downhill, lets the radius grow.
    void gradient_tests() {
        const int nr = nlp_reduced_dim(p);
        const bool bounds_only = p->has_bounds && !p->has_linear;
        const int count = p->has_linear ? nr : (bounds_only ? n - p->n_active_bounds : n);
        double *v = p->work;
        nlp_to_reduced(p, best, v);
        for (int i = 0; i < count; ++i) {
            const int k = bounds_only ? p->free_index[i] : i;
            const double g = p->has_linear ? p->proj_gradient[i] : p->gradient[k];
            const double D = scale_of(p, k);
            v[i] = D != 0.0 ? (v[i] - g) / D : v[i] - g;
        }
        if (num_norm2(nr, 1, v) <= kGradTestShare * S.grad_norm) S.radius_factor = S.increase_factor;
        if (nlp_safe_dot(n, p->gradient, d) < kSlopeTestShare * S.step_slope) S.radius_factor = S.increase_factor;
    }
};

}  // namespace

int nlp_trureg(NlpProblem *p) {
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->hessian2 != nullptr);
    if (nlp_refuse_sparse_hessian(p, "TRUREG")) return kNlpTermNotAvailable;
    VT_ASSERT(p->hess_storage == kNlpHessPacked || p->hess_storage == kNlpHessDiagonal);
    Trureg run(p);
    return run.run();
}
