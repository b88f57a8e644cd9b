// NRRIDG, Newton-Raphson with ridging: the reduced Hessian is brought once per
// evaluation to tridiagonal form, then ridges are tried on (T + lambda I) y = r, each
// costing one tridiagonal factor and solve, until a step decreases the objective.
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

// The ridge rules. The first ridge is the larger of a floor and 1e-8 (about the square
// root of the machine epsilon) times the smallest |T_ii|: a smaller ridge would hardly
// change the step.
constexpr double kFirstRidgeShare = 1e-8;
// The floor starts at 2^-5: small against the diagonal of a reduced Hessian of unit scale,
// and a power of two, so that the halvings and quarterings below stay exact. It falls
// tenfold each time an accepted step lets the ridge drop below it, so a problem that
// needed a ridge once starts lower the next time...
constexpr double kRidgeFloorStart = 0.03125;
constexpr double kRidgeFloorDrop = 0.1;
// ...but not below this (100 times the smallest normal double, kNlpTiny306).
// Growth of the ridge after a failed factorisation, failed evaluation or rise of the
// objective; tenfold when the constraints block the step.
constexpr double kRidgeGrowth = 4.0;
constexpr double kRidgeGrowthBlocked = 10.0;
// A feasible step below the square root of the smallest normal double (ASINGULAR's
// default): the Newton step runs straight into a constraint, so the next start drops
// the Hessian for the identity system of the gradient.
constexpr double kBlockedAtOnce = kNlpSqrtTiny;
// Ridges bracketing a negligible change of f: once the bracket [h, u] is this narrow
// (relatively) no ridge in it gives a different step.
constexpr double kBracketClosed = 0.999999;
// Where the next ridge lies in the bracket: the middle, or a tenth of the way up from a
// zero lower end (u is then a ridge that was far too large).
constexpr double kBracketMiddle = 0.5;
constexpr double kBracketFromZero = 0.1;
// The slope along d at the trial point against the predicted decrease s: beyond half of it
// either way the step was too long (slope up) or too short (slope still down).
constexpr double kSlopeShare = 0.5;
// The ridge after an accepted step with actual/predicted decrease rho: halved, then a
// quarter again for rho >= 2 (the model is too cautious), a half for rho >= 1, four times
// for rho < 0.1 (the model overstated the decrease).
constexpr double kRidgeRelax = 0.5;
constexpr double kRhoGood = 2.0, kRhoFair = 1.0, kRhoPoor = 0.1;
// A ridge kept between iterations is one multiple of the identity, so in poorly scaled
// units (a variance's curvature 1e8 times the mean's) the ridge that the large curvatures
// need leaves the small ones a step of next to nothing: the objective then falls by the
// step's first-order term, twice the model's (rho near 2), and at the halvings above the
// ridge would take dozens of iterations to come down to the small curvatures. Such a ridge
// falls faster: when it is more than a million times the smallest |T_ii| (and above the
// unit-scale floor's million, which well-scaled problems never need), still below the
// largest one, the model agreed (rho between 1 and 3) and the decrease was not down at the
// objective's last digits, where the model's agreement says nothing.
constexpr double kStallRidge = 1e6;
constexpr double kStallRelax = 1.0 / 256.0;
constexpr double kRhoStallTop = 3.0;
constexpr double kStallDecrease = 1e-10;
// A trial point that cannot be evaluated because the step takes a parameter through 0 (a
// variance the Newton step makes negative, where the optimum lies at or next to 0) only
// makes the ridge grow, and a ridge that is one multiple of the identity then holds back
// every other parameter too: from iteration to iteration the variance shrinks by a fixed
// share on its way to 0 while the rest crawl. When the step takes the same parameter
// furthest through 0 as a failed trial of the iteration before did, that parameter stops
// at this share of its value instead.
constexpr double kHoldShare = 0.0625;
// Where the parameters' units set the curvatures many orders apart (a mean and a variance
// in units 1e-8: the largest diagonal entry of the reduced Hessian more than 1e10 times the
// smallest nonzero one) and the Hessian comes from exact gradients, the system is brought
// to tridiagonal form in coordinates where each curvature is one: H as S H S with
// S = diag(|h_ii|^-1/2). The ridge then measures each parameter against its own curvature.
// Without this, from a mean started far off with the variances' Hessian indefinite, the
// ridge that the variances' negative curvature needs (1e25 in units 1e-8) leaves the mean
// (curvature 1e13) next to no step for the rest of MAXITER. The scaling is taken on only
// after an accepted ridge more than kStallRidge times the smallest curvature, where that
// curvature is positive: a parameter the ridge starves of its Newton step. Where the
// smallest curvature is negative (a variance far above its optimum, where the objective
// grows like its log), the ridge is what holds that parameter back, and in its own scale
// the ridge would let it fall by only a fixed share per iteration. Once on, the scaling
// stays while the diagonal is finite; a zero diagonal entry keeps scale 1.
constexpr double kWideCurvatures = 1e10;
// An accepted step whose decrease is this many times the model's (a quadratic model
// gives 1 at its Newton step, and at most 2 for a step the ridge has cut short) is
// doubled while the objective keeps falling. From a residual variance far below its
// optimum -log L falls like RSS / 2 s2e: rho stays between 4/3 (the Newton step) and 2,
// and each step multiplies s2e by at most 1.5, so that MAXITER runs out on the way.
constexpr double kRhoLonger = 1.3;
// Where that doubling along the step is refused because another parameter would move too
// far, the parameter that carries the fall may go on alone from x0 (nlp_push_variance). The
// Newton step on b / x multiplies x by 1.5: a step that multiplies it by 1.45 to 1.55 has
// that signature.
constexpr double kAloneGrowsLow = 1.45, kAloneGrowsHigh = 1.55;
// It must carry at least half of the step's slope, and it goes at most a thousand times
// its size in one step; the push is taken only where the fall goes on to 512 times the
// step.
constexpr double kAloneSlopeShare = 0.5, kAloneGrowth = 1000.0, kAloneLeast = 512.0;
// The others' steps must be at most a fifth of their size (leaving them out costs little)
// or more than their size (steps from a Hessian that RSS / s2e swamps); between, they
// share the fall. A parameter below 1e-8 of the largest has no size to measure its step
// against.
constexpr double kAloneOthersSmall = 0.2, kAloneNoSize = 1e-8;
// A fall that is orders below the model's (rho under a thousandth) from a step that moves a
// parameter more than ten times its own size is no Newton step. From a variance below
// SINGVAR, which the likelihood takes as 0, the objective is flat in it: the ridge alone
// sets its step, and the mean's curvature is that of a model without the random effect.
// Such a step can still lower the objective (a mean thrown from 1.5 to 4e4 and the variance
// from 2.5e-18 to 1e6 lower it because the residual variance's share falls), and from there
// the likelihood is flat in both and only the residual variance moves until MAXITER; a
// variance thrown from 2.5e-18 to 4 alone leaves the rest of the run to bring it back down.
// The ridge grows instead. A parameter at 0 has no size to measure its step against.
constexpr double kRhoWild = 1e-3, kWildMove = 10.0;

// Blocks of n doubles in the technique's work area. grad0 keeps the gradient at x0: an
// objective that delivers its gradient with the value overwrites the record's gradient at
// every trial point. scale holds S of the unit-curvature coordinates (all 1 while the
// system is not scaled), by position in the reduced system.
struct TriBlocks {
    double *diag, *sub, *ridged, *scratch, *ldiag, *lsub, *grad0, *scale;
};

TriBlocks blocks_of(NlpProblem *p) {
    double *w = p->tech_work;
    const long n = p->n;
    return {w, w + n, w + 2 * n, w + 3 * n, w + 4 * n, w + 5 * n, w + 6 * n, w + 7 * n};
}

bool is_scaled(const NlpProblem *p) {
    const double *scale = p->tech_work + 7 * static_cast<long>(p->n);
    for (int i = 0; i < p->n; ++i)
        if (scale[i] != 1.0) return true;
    return false;
}

// Where the diagonal of the dense reduced Hessian A of order e spans more than
// kWideCurvatures with its smallest entry h_kk positive, the decrease the Newton step of
// parameter k alone promises, r_k^2 / (2 h_kk); otherwise 0. Where it may (allowed), A and the negative reduced gradient r go into
// unit-curvature coordinates where it does, or, once scaled, where it spans more than 1
// still. A Hessian differenced from values, or at a step the user named, is not trusted to
// set the scale. Nor is one with bounds: a parameter held at its bound rejoins the system
// at its release with the curvature it has at the bound (a variance at 0 whose effect is in
// units 1e4, 1e10 beside the others' 1), which says little of its curvature a step away,
// and scaled by it the parameter crawls (a negative binomial's s2u released from 0 took
// the rest of MAXITER where the unscaled steps reach the optimum in a few).
double scale_wide_curvatures(NlpProblem *p, int e, double *A, double *r, bool allowed) {
    double *scale = blocks_of(p).scale;
    const bool was = is_scaled(p);
    for (int i = 0; i < p->n; ++i) scale[i] = 1.0;
    if (nlp_constrained(p) || p->hescal != 0 || e < 2) return 0.0;
    if (p->fd_code != 0 || (p->fd_hessian != 0 && !(p->job && p->job->hessian_of_exact_gradients))) return 0.0;
    double mn = kNumBig, mx = 0.0;
    int k = -1;
    for (int i = 0; i < e; ++i) {
        const double c = std::fabs(A[num_packed_index(i, i)]);
        if (!std::isfinite(c)) return 0.0;
        if (c == 0.0) continue;
        if (c < mn) k = i;
        mn = std::fmin(mn, c);
        mx = std::fmax(mx, c);
    }
    const bool wide = mx > 0.0 && mx > kWideCurvatures * mn && A[num_packed_index(k, k)] > 0.0;
    const double promise = wide ? r[k] * r[k] / (2.0 * mn) : 0.0;
    if (!allowed || !(wide || (was && mx > mn))) return promise;
    for (int i = 0; i < e; ++i) {
        const double c = std::fabs(A[num_packed_index(i, i)]);
        scale[i] = c == 0.0 ? 1.0 : 1.0 / std::sqrt(c);
    }
    for (int i = 0; i < e; ++i) {
        r[i] *= scale[i];
        for (int j = 0; j <= i; ++j) A[num_packed_index(i, j)] *= scale[i] * scale[j];
    }
    return promise;
}

bool diagonal_form(const NlpProblem *p) { return p->hess_storage == kNlpHessDiagonal && !p->has_linear; }
double *reduced_matrix(NlpProblem *p) { return p->has_linear ? p->reduced_hessian : p->hessian; }

}  // namespace

namespace {

// The evaluation and its tridiagonal system; scalable: the system may be taken in unit-
// curvature coordinates; *promise: as scale_wide_curvatures gives it.
int evaluate_system(NlpProblem *p, int with_f, int with_hessian, bool scalable, double *promise) {
    *promise = 0.0;
    const int n = p->n;
    int form = p->hess_storage == kNlpHessDiagonal ? 2 : 0;
    p->ws_changes = 0;
    for (;;) {
        if (with_f) {
            if (!nlp_start_value(p)) return kNlpTermStartValues;
            p->prev_f = p->f;
        }
        if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue))
            return kNlpTermStartValues;
        if (!nlp_start_derivatives(p, with_hessian)) return kNlpTermStartDerivs;
        if (!nlp_constrained(p)) break;
        if (with_f) {
            if (nlp_check_feasibility(p, 1, 0, 0) != 0) {
                if (nlp_find_feasible_start(p, -1) < 0) return kNlpTermNoProgress;
                continue;   // evaluate again at the feasible point
            }
            nlp_init_working_set(p, 1, 0, 0, nullptr, nullptr, nullptr);
        } else {
            nlp_add_new_actives(p, 1, 0, nullptr, nullptr, nullptr);
            if (p->n_active_bounds + p->n_active > 0)
                nlp_release_constraint(p, 1, p->release_mode != 0, nullptr, nullptr, nullptr);
        }
        break;
    }
    const int e = n - p->n_active_bounds - p->n_active;
    if (!p->has_linear && p->hescal != 0) nlp_hescal_update(p, form, n, p->hessian);
    if (p->n_active_bounds == n) {
        p->max_proj_grad = 0.0;
        p->scaled_grad_measure = 0.0;
        return 0;
    }
    double *A = reduced_matrix(p);
    nlp_reduce_hessian(p, 1, form, p->has_linear ? p->proj_gradient : p->step_vec, p->hessian, A);
    if (e == 0) return 0;
    if (p->has_linear) {
        form = 0;
        if (p->hescal != 0) nlp_hescal_update(p, 0, e, A);
    }
    nlp_hescal_scale_reduced(p, form, p->step_vec);
    TriBlocks b = blocks_of(p);
    if (form != 2) {
        *promise = scale_wide_curvatures(p, e, A, p->step_vec, scalable);
        num_packed_tridiagonalize(e, A, p->tech_work);
        for (int i = e - 1; i >= 0; --i) b.sub[i] = p->tech_work[e + i];
        nlp_packed_row_sweep(0, e, A, p->step_vec);
    } else {
        nlp_copy(b.diag, A, n);
    }
    int nonpos = 0;
    for (int i = 0; i < e; ++i)
        if (b.diag[i] <= kNumEpsHalf) ++nonpos;
    p->iter_flag = nonpos;
    return nonpos;
}

}  // namespace

int nlp_nrridg_evaluate(NlpProblem *p, int with_f, int with_hessian) {
    double promise = 0.0;
    return evaluate_system(p, with_f, with_hessian, false, &promise);
}

namespace {

// Doubling along a line while the objective keeps falling: the trial for factor m2 (2, 4,
// ...) is made where within(m2) holds and the limits leave room for it and for the lowest
// point's evaluation after it; put(m2) places its point in p->x. m is the last factor
// whose point was lowest (1: none), and last_is_best says p->x and p->f are that point's.
struct Doubling {
    double m;
    bool last_is_best;
};
template <class Within, class Put>
Doubling double_while_falling(NlpProblem *p, Within within, Put put) {
    Doubling r{1.0, true};
    double best = p->f;
    for (;;) {
        if (!within(2.0 * r.m)) break;
        if (p->max_func > 0 && p->func_calls + 2 > p->max_func) break;
        if (p->job && nlp_interrupted(p)) break;
        put(2.0 * r.m);
        const bool called = nlp_call(p, p->objective_fn, kNlpEvalValue);
        r.last_is_best = false;
        // A fall within the objective's rounding is no reason to go on.
        if (!called || !(p->f < best - kNlpRelEps14 * std::fmax(std::fabs(best), 1.0))) break;
        r.m *= 2.0;
        best = p->f;
        r.last_is_best = true;
    }
    return r;
}

}  // namespace

// The parameter that carries the fall of an accepted step x0 + t d alone. From a residual
// variance many orders below its optimum the objective falls like RSS / 2 s2e: the Newton
// step multiplies s2e by about 1.5, and the others' steps, next to a variance of 1e-9, come
// from a Hessian that RSS / s2e swamps and swing by hundreds of times their size
// (sleepstudy's b1 from 10 to -79, s2v from 33 to 1700). The doubling along d is refused
// there, and the fall is s2e's own: it goes on alone, from x0 with the others where they
// were, x0_k + 2^j t d_k, within a thousand times its size while the objective keeps
// falling, and is taken only where the fall goes on over orders of its size (then the
// lowest point); else the accepted point stays. Not where the others' steps are moderate
// (a fifth of their size up to their size: the fall is shared, as from a mean far off, whose fall a variance
// alone would chase past its optimum), nor where one of them has no size to measure
// against. Returns 1, or 0 when the point to keep could not be evaluated again.
double nlp_push_variance(NlpProblem *p, const double *x0, const double *g0, const double *d, double t) {
    if (nlp_constrained(p) || p->hescal != 0) return 1.0;
    const int n = p->n;
    int k = -1;
    double most = 0.0, slope = 0.0, largest = 0.0;
    for (int i = 0; i < n; ++i) {
        const double c = g0[i] * d[i];
        slope += c;
        largest = std::fmax(largest, std::fabs(x0[i]));
        if (c < most) {
            k = i;
            most = c;
        }
    }
    if (k < 0 || !(slope < 0.0) || !(most <= kAloneSlopeShare * slope)) return 1.0;
    const double from = x0[k], to = x0[k] + t * d[k];
    if (!(from > 0.0) || !(to >= kAloneGrowsLow * from) || !(to <= kAloneGrowsHigh * from) || p->x[k] != to)
        return 1.0;
    for (int i = 0; i < n; ++i) {
        if (i == k || d[i] == 0.0) continue;
        const double size = std::fabs(x0[i]), move = std::fabs(t * d[i]);
        if (!(size > kAloneNoSize * largest)) return 1.0;
        if (move > kAloneOthersSmall * size && move <= size) return 1.0;
    }
    const auto [m, last_is_best] = double_while_falling(
        p, [&](double m2) { return from + m2 * t * d[k] <= kAloneGrowth * from; },
        [&](double m2) {
            nlp_copy(p->x, x0, n);
            p->x[k] = from + m2 * t * d[k];
        });
    // p->x is the point evaluated last: no trial was made, or the last was the lowest.
    if (last_is_best && (m >= kAloneLeast || m == 1.0)) return 1.0;
    if (m >= kAloneLeast) {
        nlp_copy(p->x, x0, n);
        p->x[k] = from + m * t * d[k];
    } else {
        nlp_point_along(p, x0, t, d, p->x);
    }
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return 0.0;
    return 1.0;
}

namespace {

// One NRRIDG run as a loop over named steps. Each step returns the step to take next;
// the state that crosses steps lives in the record (p) and here.
class Nrridg {
public:
    explicit Nrridg(NlpProblem *problem)
        : p(problem), n(problem->n), diag(diagonal_form(problem)), b(blocks_of(problem)), d(problem->direction) {}

    int run() {
        p->iteration = 0.0;
        p->func_calls = 0;
        p->hess_calls = 0;
        p->restarts = 0;
        p->iter_flag = 0;
        p->dir_measure = 0.0;
        nlp_copy(p->x0, p->x, n);
        for (int i = 0; i < n; ++i) b.scale[i] = 1.0;
        Next next = Next::Restart;
        for (;;) {
            switch (next) {
            case Next::Restart: next = restart(); break;
            case Next::Iterate: next = iterate(); break;
            case Next::Step: next = step(); break;
            case Next::Trial: next = trial(); break;
            case Next::SlopeTest: next = slope_test(); break;
            case Next::Accept: next = accept(); break;
            case Next::End: next = end(); break;
            case Next::Done: return code;
            }
        }
    }

private:
    enum class Next { Restart, Iterate, Step, Trial, SlopeTest, Accept, End, Done };

    NlpProblem *p;
    const int n;
    const bool diag;
    const TriBlocks b;
    double *const d;
    double *A = nullptr;        // the reduced matrix the tridiagonal system came from
    int e = 0;                  // order of the reduced system
    double c = kRidgeFloorStart;
    bool start_passed = false;
    int hess_flag = 1;          // 0: the next start uses the identity system of the gradient
    double lambda = 0.0;        // the ridge of the current trial
    double h = 0.0, u = 0.0;    // ridges bracketing the step: h too small, u too large
    bool has_u = false;
    double s = 0.0;             // predicted decrease of the trial step
    double t = 1.0;             // step factor the constraints allow
    double dF = 0.0;            // actual decrease at the trial point
    int crossed = -1;           // the parameter this iteration's steps took furthest through
    int crossed_before = -1;    // 0 into points that cannot be evaluated; the last one's
    bool hold_failed = false;   // this iteration's held point could not be evaluated
    bool scaled_x0 = false;     // x0's system is in unit-curvature coordinates
    bool scalable = false;      // an accepted ridge swamped the smallest of wide curvatures
    bool unscaled_for_good = false;  // the scaled system found no step at its ceiling
    double starved_promise = 0.0;  // scale_wide_curvatures' at the last evaluation
    bool held = false;          // the trial point is the held one, off the line x0 + t d
    int code = 0;

    // Grows the ridge by m (the first ridge from the floor); false at the ceiling
    // (inclusive: the blocked-step rule).
    bool increase(double m, bool inclusive) {
        if (lambda == 0.0) {
            lambda = std::fmax(c, kFirstRidgeShare * (e > 0 ? smallest_curvature() : 0.0));
        } else {
            lambda *= m;
        }
        return inclusive ? !(lambda > kNlpRidgeCeiling) : lambda < kNlpRidgeCeiling;
    }
    // A failed trial: a larger ridge from x0; at the ceiling back to x0 and a restart when
    // iterations were made since the last one, else the run ends with `failure`.
    Next retry_larger_ridge(int failure) {
        if (increase(kRidgeGrowth, false)) return Next::Step;
        return no_ridge_helps(failure);
    }
    Next no_ridge_helps(int failure) {
        nlp_back_to_x0(p, b.grad0);
        if (scaled_x0) {
            // No ridge of the unit-curvature system gave a step the objective could take
            // (a variance pressed onto SINGVAR's floor): the rest of the run goes unscaled.
            scalable = false;
            unscaled_for_good = true;
            return Next::Restart;
        }
        if (p->iter_since_restart > 0) return Next::Restart;
        code = failure;
        return Next::End;
    }
    // The unridged diagonal of T, smallest and largest in magnitude.
    double smallest_curvature() const {
        double mn = kNumBig;
        for (int i = 0; i < e; ++i) mn = std::fmin(mn, std::fabs(b.diag[i]));
        return mn;
    }
    double largest_curvature() const {
        double mx = 0.0;
        for (int i = 0; i < e; ++i) mx = std::fmax(mx, std::fabs(b.diag[i]));
        return mx;
    }
    // After an accepted step: the (relaxed) ridge still stalls the small curvatures. HESCAL
    // scales the system so that no curvature is small; the inner problems of the random
    // effects run with it.
    bool ridge_stalls(double rho) const {
        if (p->hescal != 0 || rho < kRhoFair || rho > kRhoStallTop) return false;
        if (!(dF > kStallDecrease * std::fmax(std::fabs(p->f), 1.0))) return false;
        return lambda < largest_curvature() && lambda > kStallRidge * std::fmax(kRidgeFloorStart, smallest_curvature());
    }
    int evaluate(int with_f, int with_hessian) {
        return evaluate_system(p, with_f, with_hessian, scalable, &starved_promise);
    }
    void take_system() {
        e = n - p->n_active_bounds - p->n_active;
        A = reduced_matrix(p);
    }

    // Evaluation at x and its tridiagonal system; the start hook once per run.
    Next restart() {
        p->ws_changes = 0;
        lambda = 0.0;
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        int r = evaluate(1, hess_flag);
        if (r < 0 || p->eval_failed != 0.0) {
            // No point to report: the start (or the restart point) cannot be evaluated.
            bool values = r == kNlpTermStartValues;
            if (r == kNlpTermNoProgress) code = kNlpTermNoProgress;
            else if (p->iteration == 0.0) code = values ? kNlpTermStartValues : kNlpTermStartDerivs;
            else code = values ? kNlpTermFinalValues : kNlpTermFinalDerivs;
            return Next::Done;
        }
        take_system();
        scaled_x0 = is_scaled(p);
        if (!start_passed) {
            start_passed = true;
            code = p->iteration_hook(p, kNlpEventStart);
            if (code == kNlpTermRestart) return Next::Restart;
            if (code != 0) return Next::Done;
        }
        return Next::Iterate;
    }

    Next iterate() {
        p->prev_f = p->f;
        nlp_copy(p->x0, p->x, n);
        nlp_copy(b.grad0, p->gradient, n);
        h = 0.0;
        has_u = false;
        hold_failed = false;
        return Next::Step;
    }

    // (T + lambda I) y = r factored and solved; the direction and the step the
    // constraints allow.
    // (T + ridge I) y = r factored and solved, y back in the parameters' space in out;
    // false when the factorisation fails.
    bool solve_system(double ridge, double *out) {
        for (int i = 0; i < e; ++i) b.ridged[i] = b.diag[i] + ridge;
        int fail;
        if (diag) {
            double logdet = 0.0;
            nlp_copy(b.ldiag, b.ridged, n);
            fail = nlp_chol_factor(p, kNlpFactorDiagonal, e, p->hess_sing_tol, &logdet, b.ldiag, b.ldiag);
        } else {
            fail = nlp_tridiag_chol(e, p->hess_sing_tol, b.ridged, b.sub, b.ldiag, b.lsub);
        }
        if (fail != 0) return false;
        if (diag) {
            nlp_copy(out, p->step_vec, n);
            nlp_chol_solve(p, kNlpFactorDiagonal, e, b.ldiag, out);
        } else {
            nlp_tridiag_solve(e, b.ldiag, b.lsub, p->step_vec, out);
            nlp_packed_row_sweep(1, e, A, out);
            for (int i = 0; i < e; ++i) out[i] *= b.scale[i];
        }
        nlp_hescal_unscale(p, out);
        return true;
    }

    // The measure GCONV tests, g'H^-1 g of the Hessian itself: a ridge shrinks g'(H +
    // ridge I)^-1 g towards 0 however large the gradient, and steps cut short by points
    // that cannot be evaluated raise the ridge without end. Without a positive definite
    // Hessian there is no Newton decrement to test.
    double newton_measure() {
        if (!solve_system(0.0, b.scratch)) return kNumBig;
        nlp_copy(p->work, b.scratch, n);
        return nlp_reduced_measure(p, 2, p->work, b.scratch);
    }

    Next step() {
        // The decrease the step promises and the Newton measure GCONV tests are read
        // against x0's gradient; a trial made since by an objective that delivers its
        // gradient with the value (a failed point's, or a higher one's) left its own in
        // the record, which gave a retried ridge a promise of next to nothing or of the
        // wrong sign (rho then read 1 for a fall of thousands).
        nlp_copy(p->gradient, b.grad0, n);
        p->ridge = lambda;
        // The unridged system first: the ridged solve below leaves the factor and work
        // vectors as the trial needs them.
        const double newton = lambda == 0.0 ? 0.0 : newton_measure();
        if (!solve_system(lambda, d)) {
            h = lambda;
            return retry_larger_ridge(kNlpTermNoDecrease);
        }
        nlp_copy(p->work, d, n);
        s = nlp_reduced_measure(p, 2, p->work, d);
        p->dir_measure = lambda == 0.0 ? s : newton;
        t = 1.0;
        if (!p->has_linear) return Next::Trial;
        double big = 0.0;
        for (int i = 0; i < n; ++i) big = std::fmax(big, std::fabs(d[i]));
        for (int i = 0; i < n; ++i)
            if (std::fabs(d[i]) <= kNlpRelEps14 * big) d[i] = 0.0;
        int blocking = -1;
        nlp_max_feasible_step(p, 0, 0, p->x0, d, &blocking, nullptr);
        t = blocking < 0 ? 1.0 : std::fmin(1.0, p->max_feasible_step);
        if (t <= kBlockedAtOnce && hess_flag == 1) {
            nlp_back_to_x0(p);
            hess_flag = 0;
            return Next::Restart;
        } else if (t <= kNlpRelEps14 && hess_flag == 1) {
            h = lambda;
            if (increase(kRidgeGrowthBlocked, true)) return Next::Step;
            nlp_back_to_x0(p);
            hess_flag = 0;
            return Next::Restart;
        } else if (t <= kNumMinNormal) {
            code = kNlpTermNoDecrease;
            return Next::End;
        }
        // The model's decrease along the shortened step t d.
        s = (2.0 - t) * s;
        if (lambda == 0.0) p->dir_measure = s;
        return Next::Trial;
    }

    // The objective at x0 + t d against the prediction.
    Next trial() {
        held = false;
        p->max_feasible_step = t;
        nlp_point_along(p, p->x0, t, d, p->x);
        bool called = nlp_call(p, p->objective_fn, kNlpEvalValue);
        if (!called || !(p->f < kNlpFailValue)) {
            const int k = furthest_through_zero();
            if (k >= 0 && !hold_failed && k == crossed_before && hold_short_of_zero(k)) {
                held = true;
                called = nlp_call(p, p->objective_fn, kNlpEvalValue);
                // Where the held point cannot be evaluated either, 0 was not what stopped
                // the step: the ridge takes over again, this iteration and the next.
                hold_failed = !called || !(p->f < kNlpFailValue);
            }
            if (k >= 0) crossed = hold_failed ? -1 : k;
        }
        if (!called) {
            h = lambda;
            return retry_larger_ridge(kNlpTermFinalValues);
        }
        dF = p->prev_f - p->f;
        p->f_decrease = dF;
        const bool negligible = !(std::fabs(dF) > kNlpRelEps14 * std::fmax(std::fabs(p->f), 1.0));
        // A held point whose change is rounding: every larger ridge crosses 0 again and is held
        // at the same share (the step of the others only shrinks), so growing the ridge to its
        // ceiling, or bisecting a bracket on the slope there, costs a failed and a held
        // evaluation a trial, hundreds in all, for the end the ceiling reaches.
        if (held && negligible) return no_ridge_helps(kNlpTermNoDecrease);
        if (dF < -kNumMinNormal) {
            // No ridge gives a decrease: never accept the restored point as an iteration.
            h = std::fmax(h, lambda);
            return retry_larger_ridge(kNlpTermNoDecrease);
        }
        if (negligible) return Next::SlopeTest;
        if (!held && wild_step()) {
            // At the ridge's ceiling the step stands: the fall is real.
            const double tried = lambda;
            h = std::fmax(h, lambda);
            if (increase(kRidgeGrowth, false)) return Next::Step;
            lambda = tried;
        }
        return Next::Accept;
    }

    // The trial x0 + t d fell by orders less than predicted and took a parameter by orders
    // of its size. With derivatives differenced from values, any fall: where one parameter
    // carries it (a residual variance at 1e-9, -log L 5e13, whose Newton step multiplies it
    // by 1.5 and gives twice the model's fall), the others' steps come from differences at
    // the rounding of so large an objective, and the agreement of the fall says nothing of
    // them (sleepstudy's b1 thrown from 10.5 to 866 at rho 1.33, then to 4706, or from 54 to
    // 21866 on central differences, and MAXITER spent on the way back). There a variance or
    // covariance whose step stays within the data's variance is not thrown: one near the
    // edge of G (g22 at 2.5e-11 in units 1e-4, its optimum 3.3e-7) leaves it only by steps
    // of thousands of times its size, and refusing them held the run at the edge. Not with
    // bounds or constraints (they hold the step in range), nor in the inner problems of the
    // random effects (HESCAL).
    bool wild_step() const {
        if (nlp_constrained(p) || p->hescal != 0 || !(s > kNumMinNormal)) return false;
        const bool poor = dF < kRhoWild * s;
        if (!poor && p->fd_code == 0) return false;
        for (int i = 0; i < n; ++i) {
            const double move = std::fabs(t * d[i]);
            if (p->x0[i] == 0.0 || !(move > kWildMove * std::fabs(p->x0[i]))) continue;
            if (poor || !p->data_scale || !(move <= p->data_scale[i])) return true;
        }
        return false;
    }

    // The parameter that the trial point puts furthest through 0 (relative to its value at
    // x0), or -1. Only without bounds and constraints: those hold parameters in range
    // themselves. The inner problems of the random effects (HESCAL) keep their rules.
    int furthest_through_zero() const {
        if (nlp_constrained(p) || p->hescal != 0) return -1;
        int k = -1;
        double most = 0.0;
        for (int i = 0; i < n; ++i) {
            const double from = p->x0[i], to = p->x[i];
            if (from == 0.0) continue;
            const double beyond = std::isnan(to) ? kNumBig : -to / from;
            if (beyond >= 0.0 && (k < 0 || beyond > most)) {
                k = i;
                most = beyond;
            }
        }
        return k;
    }
    // Parameter k stops at kHoldShare of its value. The rest of the step stands where it
    // goes downhill on its own; where it does not, it leaned on k's move, and the others
    // take the ridged Newton step given k's instead: the minimum of the ridged model with
    // d_k fixed, d + a w where w = (T + lambda I)^-1 e_k from the factor the trial used.
    // (That step reads the Hessian's coupling of k with the rest, which next to k = 0 in
    // small units can be far off; the step that stands does not.) Only where the Hessian
    // at x0 is positive definite (with a direction of non-positive curvature the step
    // through 0 says nothing of where the minimum lies). d and s become the held step's.
    bool hold_short_of_zero(int k) {
        if (p->iter_flag != 0) return false;
        const double delta = (kHoldShare - 1.0) * p->x0[k];
        double rest = 0.0;
        for (int i = 0; i < n; ++i)
            if (i != k) rest += d[i] * b.grad0[i];
        double slope = rest + delta * b.grad0[k];
        double s_held = -0.5 * slope;
        if (rest < 0.0) {
            d[k] = delta;
        } else {
            double *w = b.ridged, *unit = b.scratch;
            for (int i = 0; i < n; ++i) unit[i] = 0.0;
            unit[k] = 1.0;
            if (diag) {
                nlp_copy(w, unit, n);
                nlp_chol_solve(p, kNlpFactorDiagonal, e, b.ldiag, w);
            } else {
                unit[k] = b.scale[k];
                nlp_packed_row_sweep(0, e, A, unit);
                nlp_tridiag_solve(e, b.ldiag, b.lsub, unit, w);
                nlp_packed_row_sweep(1, e, A, w);
                for (int i = 0; i < e; ++i) w[i] *= b.scale[i];
            }
            if (!(w[k] > 0.0)) return false;
            const double a = (delta - d[k]) / w[k];
            slope = 0.0;
            for (int i = 0; i < n; ++i) slope += (i == k ? delta : d[i] + a * w[i]) * b.grad0[i];
            if (!(slope < 0.0)) return false;
            for (int i = 0; i < n; ++i) d[i] = i == k ? delta : d[i] + a * w[i];
            // The ridged model's decrease along d: (T + lambda I) d = -g + a e_k.
            s_held = -0.5 * (slope + a * delta);
        }
        t = 1.0;
        p->max_feasible_step = t;
        nlp_point_along(p, p->x0, t, d, p->x);
        p->x[k] = kHoldShare * p->x0[k];
        s = s_held;
        return true;
    }

    // Negligible change: the slope at the trial point says whether the step was too
    // short or overshot. The gradient at x0 is kept aside for the next trial.
    Next slope_test() {
        nlp_copy(b.scratch, p->gradient, n);
        if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) {
            nlp_back_to_x0(p, b.grad0);
            code = kNlpTermFinalDerivs;
            return Next::End;
        }
        double sigma = 0.0;
        for (int i = 0; i < n; ++i) sigma += d[i] * p->gradient[i];
        if (sigma < -kSlopeShare * s) {
            u = lambda;
            has_u = true;
            if (h >= kBracketClosed * u) {
                code = kNlpTermNoDecrease;
                return Next::End;
            }
            lambda = h + (h != 0.0 ? kBracketMiddle : kBracketFromZero) * (u - h);
            nlp_copy(p->gradient, b.scratch, n);
            return Next::Step;
        }
        if (sigma > kSlopeShare * s) {
            h = lambda;
            if (has_u) {
                if (h >= kBracketClosed * u) {
                    code = kNlpTermNoDecrease;
                    return Next::End;
                }
                lambda = h + kBracketMiddle * (u - h);
                nlp_copy(p->gradient, b.scratch, n);
                return Next::Step;
            }
            if (!increase(kRidgeGrowth, false)) {
                code = kNlpTermNoDecrease;
                return Next::End;
            }
            nlp_copy(p->gradient, b.scratch, n);
            return Next::Step;
        }
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
            code = kNlpTermFinalValues;
            return Next::End;
        }
        return Next::Accept;
    }

    // The trial point becomes the iterate: the system at it, the hook, the next ridge.
    Next accept() {
        double rho = (dF < kNlpRelEps14 || s <= kNumMinNormal) ? 1.0 : dF / s;
        p->radius = rho;
        if (rho >= kRhoLonger && !held && dF > kStallDecrease * std::fmax(std::fabs(p->f), 1.0)) {
            double m = nlp_newton_longer_step(p, p->x0, b.grad0, d, t);
            if (m == 1.0) m = nlp_push_variance(p, p->x0, b.grad0, d, t);
            if (m == 0.0) {
                nlp_back_to_x0(p, b.grad0);
                code = kNlpTermFinalValues;
                return Next::End;
            }
            dF = p->prev_f - p->f;
            p->f_decrease = dF;
        }
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) {
                code = kNlpTermNoProgress;
                return Next::End;
            }
            if (p->iter_since_restart > 0) return Next::Restart;
            code = kNlpTermNoDecrease;
            return Next::End;
        }
        p->iteration += 1.0;
        // Scaled, an unridged step is the Newton step of any scale: the starving is over, and
        // the end game goes unscaled, as the fits that never needed the scale do.
        if (scaled_x0 && lambda == 0.0) scalable = false;
        if (!unscaled_for_good && starved_promise > dF &&
            lambda > kStallRidge * std::fmax(kRidgeFloorStart, smallest_curvature()))
            scalable = true;
        crossed_before = crossed;
        crossed = -1;
        hess_flag = 1;
        p->iter_since_restart += 1;
        int r = evaluate(0, 1);
        if (r < 0 || p->eval_failed != 0.0) return evaluation_failed();
        take_system();
        // A ridge of the other coordinates measures nothing in these.
        const bool rescaled = is_scaled(p) != scaled_x0;
        scaled_x0 = is_scaled(p);
        code = p->iteration_hook(p, kNlpEventIteration);
        if (p->ws_changes != 0 || rescaled) {
            lambda = 0.0;
        } else if (lambda > 0.0) {
            lambda *= kRidgeRelax;
            if (rho >= kRhoGood) lambda *= 0.25;
            else if (rho >= kRhoFair) lambda *= 0.5;
            else if (rho < kRhoPoor) lambda *= 4.0;
            if (ridge_stalls(rho)) lambda *= kStallRelax;
            if (lambda < c) {
                lambda = 0.0;
                if (c > kNlpTiny306) c *= kRidgeFloorDrop;
            }
        }
        if (code == 0) return Next::Iterate;
        if (code == kNlpTermRestart) return Next::Restart;
        return Next::Done;
    }

    // The evaluation at the accepted point failed and has overwritten the derivatives
    // and the tridiagonal system of x0: bring them back before a larger ridge is tried
    // from there.
    Next evaluation_failed() {
        nlp_back_to_x0(p);
        h = lambda;
        bool ceiling = !increase(kRidgeGrowth, false);
        if (!ceiling) {
            double keep = lambda;
            int rr = evaluate(1, 1);
            lambda = keep;
            if (rr >= 0 && p->eval_failed == 0.0) {
                take_system();
                if (is_scaled(p) != scaled_x0) lambda = 0.0;
                scaled_x0 = is_scaled(p);
                nlp_copy(b.grad0, p->gradient, n);
                return Next::Step;
            }
        }
        if (p->iter_since_restart > 1) return Next::Restart;
        code = kNlpTermFinalDerivs;
        return Next::End;
    }

    // The run stops: the point is evaluated again once iterations were made, and the hook
    // has the last word.
    Next end() {
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) {
                code = kNlpTermFinalValues;
            } else {
                int r = evaluate(1, hess_flag);
                if (r < 0 || p->eval_failed != 0.0) code = kNlpTermFinalDerivs;
            }
        }
        code = p->iteration_hook(p, code);
        if (code == kNlpTermRestart) return Next::Restart;
        return Next::Done;
    }
};

}  // namespace

double nlp_newton_longer_step(NlpProblem *p, const double *x0, const double *g0, const double *d, double t) {
    if (nlp_constrained(p) || p->hescal != 0) return 1.0;
    // The parameter that the step moves furthest for its size leads. The fall a doubling
    // chases is that of a parameter far short of its optimum in size, which the step takes
    // a quarter or more away from 0; a step that moves its lead towards 0, or by less, is
    // left to the technique. The lead moves at most a thousand times its size in one step,
    // so that the others' steps are taken again from a Hessian on the way, and every other
    // parameter moves at most a fifth of its size in all: their steps come from a Hessian
    // that may have lost its digits (difference derivatives at an objective of 1e13), and
    // their line leads far off (sleepstudy's b1 from 10 to 4e4, g11 from 566 to 6.7e5). A
    // parameter at 0 that the step moves has no size to measure against: no doubling.
    constexpr double kLeadShare = 0.5, kLeadGrows = 1.25, kLeadGrowth = 1000.0, kOthersShare = 0.2, kLeastFactor = 512.0;
    const int n = p->n;
    int lead = -1;
    double most = 0.0;
    for (int i = 0; i < n; ++i) {
        if (d[i] == 0.0) continue;
        if (x0[i] == 0.0) return 1.0;
        const double r = std::fabs(t * d[i] / x0[i]);
        if (lead < 0 || r > most) {
            lead = i;
            most = r;
        }
    }
    if (lead < 0 || !(std::fabs(x0[lead] + t * d[lead]) >= kLeadGrows * std::fabs(x0[lead]))) return 1.0;
    // The fall along the line must be the lead's own: where another parameter's small
    // relative move carries most of the slope (a mean far off in large units beside a
    // variance the ridge lets grow), doubling would throw the lead past its optimum.
    double slope = 0.0;
    for (int i = 0; i < n; ++i) slope += g0[i] * d[i];
    if (!(std::fabs(g0[lead] * d[lead]) >= kLeadShare * std::fabs(slope))) return 1.0;
    auto [m, last_is_best] = double_while_falling(
        p,
        [&](double m2) {
            bool within = true;
            for (int i = 0; i < n && within; ++i)
                within = i == lead ? std::fabs(x0[i] + m2 * t * d[i]) <= kLeadGrowth * std::fabs(x0[i])
                                   : std::fabs(m2 * t * d[i]) <= kOthersShare * std::fabs(x0[i]);
            return within;
        },
        [&](double m2) { nlp_point_along(p, x0, m2 * t, d, p->x); });
    // A fall that stops within a few doublings saves the technique a few iterations at
    // most, and takes the path somewhere its own steps would not have gone: the step stays
    // as it was. Only a fall that goes on over orders of the lead's size is taken.
    if (m < kLeastFactor) m = 1.0;
    else if (last_is_best) return m;
    nlp_point_along(p, x0, m * t, d, p->x);
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return 0.0;
    return m;
}

int nlp_nrridg(NlpProblem *p) {
    // The option check has brought these into range; anything else is a fault here.
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->hess_storage >= kNlpHessPacked && p->hess_storage <= kNlpHessDiagonal);
    VT_ASSERT(p->conset_mode >= kNlpConsetNone && p->conset_mode <= kNlpConsetRange);
    VT_ASSERT(p->hescal >= 0 && p->hescal <= 3);
    // Its ridged factor reads the Hessian as packed or diagonal: a library caller's sparse
    // store would be read as something it is not.
    if (nlp_refuse_sparse_hessian(p, "NRRIDG")) return kNlpTermNotAvailable;
    Nrridg run(p);
    return run.run();
}
