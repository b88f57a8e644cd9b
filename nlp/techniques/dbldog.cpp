// DBLDOG, double-dogleg steps on a quasi-Newton model kept as the Cholesky factor of the
// reduced Hessian approximation: each trial step lies on the path from the Cauchy point
// to the relaxed Newton point, its length the trust radius; the assessment decides on
// the step and the radius, and an accepted step updates the factor.
#include <cmath>
#include <cstring>

#include "module/module.h"
#include "nlp/constraints/nlp_constraints.h"
#include "nlp/core/nlp_core.h"
#include "nlp/linalg/nlp_linalg.h"
#include "nlp/techniques/nlp_techniques.h"
#include "nlp/techniques/search_direction.h"
#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kNoPeriodicRestart = 2147483647.0;
constexpr double kRidgeFirst = 1e-4;
constexpr double kRidgeGrowth = 4.0;
constexpr double kRidgeLimit = 1073741824.0;   // 2^30
// The relaxed Newton point lies at eta = 0.2 + 0.8 g^4 / ((g'Hg)(g'H^-1 g)) of the step.
constexpr double kRelax = 0.8;
constexpr double kCauchyTiny = kNlpTiny305;
constexpr double kRadiusCut = 0.1;
constexpr double kBlocked = 1e-6;
constexpr double kGiveUpShare = 1e-10;
constexpr double kRadiusSmallest = 1.232595164407832e-32;
constexpr double kCutByRatioTest = 0.001;
constexpr int kRadiusDecreasesGiveUp = -20;
constexpr double kScaleFloor = 0.001;
// The smallest factor the DFP curvature scaling applies to the Cholesky factor.
constexpr double kCurvatureScaleFloor = 0.01;
// How far the first step's curvature may lie above the initial diagonal's before that
// diagonal is taken from the Hessian's instead.
constexpr double kDiagonalUnderstated = 1e12;
// The Hessian's diagonal is taken only where its curvature along the first step lies within
// this factor of the step's own.
constexpr double kDiagonalAgrees = 0.1;

void fill(double *v, int n, double value) {
    for (int i = 0; i < n; ++i) v[i] = value;
}

// The reduced gradient: projected (linear constraints), the free components (bounds only)
// or g itself.
double reduced_gradient(const NlpProblem *p, int i) {
    if (p->has_linear) return p->proj_gradient[i];
    if (p->has_bounds) return p->gradient[p->free_index[i]];
    return p->gradient[i];
}

// block 3 := g_red / d and its norm.
double scaled_gradient(NlpProblem *p) {
    const int k = nlp_reduced_dim(p);
    if (k == 0) return 0.0;
    double *b3 = p->tech_work + 3 * p->n;
    for (int i = 0; i < k; ++i) b3[i] = reduced_gradient(p, i) / p->hescal_d[i];
    return num_norm2(k, 1, b3);
}

// The projected gradient and its scaled norm at a new point, and the radius back at 1
// (nothing to measure when every parameter sits at a bound): always 0.
int gradient_measures(DoglegState *S) {
    NlpProblem *p = S->problem;
    if (p->n == p->n_active_bounds) {
        p->max_proj_grad = 0.0;
        return 0;
    }
    nlp_projected_gradient(p, 0, nullptr);
    S->scaled_gnorm = scaled_gradient(p);
    p->trust_radius = 1.0;
    return 0;
}

}  // namespace

int nlp_dbldog_start_eval(DoglegState *S, int *have_hessian) {
    NlpProblem *p = S->problem;
    const int n = p->n;
    if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
    for (int searches = 0;; ++searches) {
        if (p->eval_failed != 0.0) return kNlpTermStartValues;
        p->prev_f = p->f;
        if (p->least_squares && nlp_is_missing_or_inf(p->f_decrease)) p->f_decrease = std::fabs(p->f / 20.0);
        bool ok = *have_hessian ? nlp_call(p, p->hessian_fn, kNlpEvalHessian) : nlp_call(p, p->gradient_fn, kNlpEvalGradient);
        if (!ok) return kNlpTermStartDerivs;
        const int ws = nlp_start_working_set(p, 1, searches);
        if (ws == 0) break;
        if (ws != 1) return ws;
        if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
    }
    if (*have_hessian && p->hess_storage == kNlpHessDiagonal) {
        nlp_copy(p->work, p->hessian, n);
        std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
        for (int i = 0; i < n; ++i) p->hessian[num_packed_index(i, i)] = p->work[i];
    }
    nlp_qn_matrix(p, 1, *have_hessian, p->hescal, 2, p->hessian);
    fill(p->hescal_d, n, 1.0);
    while (nlp_qn_matrix(p, 2, *have_hessian, p->hescal, 2, p->hessian) != 0) {
        *have_hessian = 0;
        p->ridge = p->ridge != 0.0 ? kRidgeGrowth * p->ridge : kRidgeFirst;
        if (!(p->ridge < kRidgeLimit)) return kNlpTermStartValues;
        nlp_qn_matrix(p, 1, 0, p->hescal, 2, p->hessian);
        fill(p->hescal_d, n, 1.0);
    }
    return gradient_measures(S);
}

int nlp_dbldog_step_eval(DoglegState *S) {
    NlpProblem *p = S->problem;
    if (p->reeval_f && p->eval_what > 1 && !nlp_call(p, p->objective_fn, kNlpEvalValue)) return kNlpTermStartValues;
    if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) return kNlpTermStartDerivs;
    if (nlp_constrained(p)) {
        int k = nlp_reduced_dim(p);
        nlp_add_new_actives(p, 1, 0, &k, nullptr, p->hessian);
        if (p->n_active_bounds + p->n_active > 0) nlp_release_constraint(p, 1, 0, &k, p->hessian, nullptr);
    }
    return gradient_measures(S);
}

namespace {

class Dbldog {
public:
    explicit Dbldog(NlpProblem *problem)
        : p(problem), n(problem->n), b0(problem->tech_work), b1(problem->tech_work + problem->n),
          b2(problem->tech_work + 2 * problem->n), b3(problem->tech_work + 3 * problem->n),
          b4(problem->tech_work + 4 * problem->n), d(problem->direction) {}

    int run() {
        have_hessian = p->inhess_flag != 0 ? 1 : 0;
        if (p->restart <= 0.0) p->restart = kNoPeriodicRestart;
        p->restarts = 0;
        p->line_searches = 0;
        p->updates = 0;
        p->grad_calls = 0;
        p->func_calls = 0;
        p->ridge = 0.0;
        p->iteration = 0.0;
        nlp_copy(p->x0, p->x, n);
        S = DoglegState{};
        S.problem = p;
        S.xconv_tol = 1.053671212772351e-12;
        S.relfun_tol = 1e-14;
        Next next = Next::Start;
        for (;;) {
            switch (next) {
            case Next::Start: next = start(); break;
            case Next::Iteration: next = iteration(); break;
            case Next::Step: next = step(); break;
            case Next::Trial: next = trial(); break;
            case Next::Accept: next = accept(); break;
            case Next::Report: next = report(); break;
            case Next::Done: return result;
            }
        }
    }

private:
    enum class Next { Start, Iteration, Step, Trial, Accept, Report, Done };

    NlpProblem *p;
    const int n;
    // blocks of tech_work: reduced trial step, Newton vector, best step (then H s), the
    // scaled gradient, update work
    double *const b0, *const b1, *const b2, *const b3, *const b4;
    double *const d;
    DoglegState S{};
    int have_hessian = 0;
    bool start_sent = false;
    double R0 = 0.0;
    bool evaluate_trial = true;
    int result = 0;
    // The run started from the one-valued initial diagonal (no Hessian or INHESSIAN value
    // given, and a Hessian to be had).
    bool diagonal_start = false;
    // The factor was built anew from the Hessian's diagonal: the next iteration's radius is
    // a start's, not the last step's, which the one-valued diagonal held to its scale.
    bool radius_anew = false;

    Next fail(int c) {
        if (p->iteration != 0.0) {
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) c = kNlpTermFinalValues;
            else if (!nlp_call(p, p->gradient_fn, kNlpEvalGradient)) c = kNlpTermFinalDerivs;
        }
        result = p->iteration_hook(p, c);
        return result == kNlpTermRestart ? Next::Start : Next::Done;
    }
    Next give_up() {
        if (p->iter_since_restart > 0) {
            have_hessian = 0;
            return Next::Start;
        }
        return fail(kNlpTermNoDecrease);
    }
    // Giving up on the trials of an iteration: the point the run goes on from (or ends at)
    // is the iteration's start unless the last trial lowered the objective. A rejected trial
    // may lie where the objective hardly moves but the derivatives cannot be taken (a
    // variance a rounding unit below 0).
    Next give_up_from_trial() {
        if (S.restore_action == 1 || !(p->f < p->prev_f)) nlp_back_to_x0(p, p->step_vec);
        return give_up();
    }
    // A trial objective that failed: a tenth of the radius, down to the smallest one.
    Next trial_failed() {
        nlp_back_to_x0(p, p->step_vec);
        p->trust_radius *= kRadiusCut;
        if (p->trust_radius > kRadiusSmallest) return Next::Step;
        if (p->iter_since_restart > 0) return Next::Start;
        return fail(kNlpTermFinalValues);
    }

    Next start() {
        S.radius_changes = 0;
        S.converged_code = 0;
        S.increase_factor = 2.0;
        S.singular_radius = 1.0;
        S.singular_tol = 1e-14;
        p->iter_since_restart = 0;
        if (p->iteration != 0.0) p->restarts += 1;
        p->ws_changes = 0;
        int r = nlp_dbldog_start_eval(&S, &have_hessian);
        if (r != 0) return fail(r);
        diagonal_start = !have_hessian && nlp_is_missing_or_inf(p->inhessian) && !p->has_linear &&
                         p->hess_storage != kNlpHessSparse && p->hessian_fn != nullptr;
        if (p->iteration == 0.0) p->trust_radius *= p->instep;
        if (!start_sent) {
            p->dir_measure = kNumBig;
            start_sent = true;
            result = p->iteration_hook(p, kNlpEventStart);
            if (result == kNlpTermRestart) return Next::Start;
            if (result != 0) return Next::Done;
        }
        return Next::Iteration;
    }

    Next iteration() {
        if (radius_anew) p->trust_radius = 1.0;
        else if (p->iter_since_restart > 0) p->trust_radius = S.radius_factor * S.step_norm;
        radius_anew = false;
        p->prev_f = p->f;
        nlp_copy(p->x0, p->x, n);
        nlp_copy(p->step_vec, p->gradient, n);
        S.assess_code = kAssessTake;
        S.newton_valid = 0;
        R0 = p->trust_radius;
        const int k = nlp_reduced_dim(p);
        if (k < 1) return fail(kNlpTermNoDecrease);
        newton_quantities(k);
        return Next::Step;
    }

    void newton_quantities(int k) {
        for (int i = 0; i < k; ++i) b1[i] = reduced_gradient(p, i);
        nlp_chol_solve_lower(p, kNlpFactorLlt, k, p->hessian, b1);
        double sum = 0.0;
        for (int i = 0; i < k; ++i)
            if (!(std::fabs(b1[i]) < kNlpSafeDotFloor)) sum += b1[i] * b1[i];
        p->dir_measure = sum;
        S.newton_reduction = 0.5 * sum;
        nlp_chol_solve_upper(p, kNlpFactorLlt, k, p->hessian, b1);
        for (int i = 0; i < k; ++i) {
            d[i] = p->hescal_d[i] * b1[i];
            b3[i] /= p->hescal_d[i];
        }
        S.newton_norm = num_norm2(k, 1, d);
        nlp_copy(d, b3, k);
        nlp_chol_multiply_upper(p, kNlpFactorLlt, k, p->hessian, d);
        S.curvature_norm = num_norm2(k, 1, d);
        S.newton_valid = 1;
    }

    // The double-dogleg step of the current radius, reduced, into block 0; then its
    // full-space form, cut by the ratio test with linear constraints.
    Next step() {
        const int k = nlp_reduced_dim(p);
        const double delta = p->trust_radius, N = S.newton_norm, G = S.scaled_gnorm, C = S.curvature_norm;
        const double P = 2.0 * S.newton_reduction;
        const double rho = N <= 0.0 ? 1.0 : delta / N;
        double pred;
        if (rho >= 1.0) {
            for (int i = 0; i < k; ++i) d[i] = -b1[i];
            p->lambda = 0.0;
            S.step_norm = N;
            S.step_slope = -P;
            pred = S.newton_reduction;
        } else {
            S.step_norm = delta;
            const double c = (G / C) * (G / C);
            const double Lc = G * c;
            const double eta = 1.0 - kRelax * (1.0 - G * Lc / P);
            if (rho >= eta) {
                for (int i = 0; i < k; ++i) d[i] = -rho * b1[i];
                p->lambda = 1.0 - (rho - eta) / (1.0 - eta);
                S.step_slope = -rho * P;
                pred = rho * (1.0 - 0.5 * rho) * P;
            } else if (Lc >= delta && delta > kCauchyTiny * Lc) {
                const double t = -delta / G;
                for (int i = 0; i < k; ++i) d[i] = t * b3[i];
                p->lambda = 1.0 + Lc / delta;
                S.step_slope = -delta * G;
                pred = delta * (G - 0.5 * delta * (C / G) * (C / G));
            } else {
                const double a = c * eta * P / G;
                const double b = a - G * c * c;
                const double t2 = delta * delta / G - G * c * c;
                const double q = (eta * N / G) * (eta * N) - a - b;
                const double tau = t2 / (b + std::sqrt(b * b + q * t2));
                const double u = (tau - 1.0) * c, w = -tau * eta;
                for (int i = 0; i < k; ++i) d[i] = u * b3[i] + w * b1[i];
                p->lambda = 2.0 - tau;
                S.step_slope = G * G * u + P * w;
                pred = -G * G * u * (1.0 + w) - 0.5 * (C * u) * (C * u) - P * w * (1.0 + 0.5 * w);
            }
        }
        p->dir_measure = pred;
        nlp_copy(b0, d, k);
        nlp_reduced_measure(p, 0, b0, d);
        p->max_feasible_step = 1.0;
        if (p->has_linear) {
            int blocking = -1;
            nlp_max_feasible_step(p, 0, 0, p->x0, d, &blocking, nullptr);
            const double alpha = blocking < 0 ? 1.0 : std::fmin(1.0, p->max_feasible_step);
            p->max_feasible_step = alpha;
            if (alpha <= kBlocked) {
                p->trust_radius *= kRadiusCut;
                if (p->trust_radius < kGiveUpShare * R0) return give_up();
                return Next::Step;
            }
            for (int i = 0; i < k; ++i) b0[i] *= alpha;
            for (int i = 0; i < n; ++i) d[i] *= alpha;
        }
        evaluate_trial = !(S.assess_code == kAssessReasonableStep || S.step_norm <= 0.0 ||
                           (S.assess_code == kAssessRetry && S.radius_factor > 1.0 && pred <= 1.2 * p->f_decrease));
        return Next::Trial;
    }

    Next trial() {
        if (evaluate_trial) {
            nlp_point_along(p, p->x0, 1.0, d, p->x);
            if (!nlp_call(p, p->objective_fn, kNlpEvalValue)) return trial_failed();
        }
        nlp_dbldog_assess(&S);
        if (S.rel_step <= kNumEpsHalf && S.radius_changes < kRadiusDecreasesGiveUp) return give_up_from_trial();
        // A parameter at 0 makes every step a whole step of itself, so the relative step
        // never falls to rounding: where no radius brings a decrease (the first quasi-Newton
        // matrix, the identity, far from a curvature of 1e11 beside a zero variance), the
        // radius was halved on into the subnormal numbers until the step came out NaN and
        // the fit ended with no estimates. Below the smallest radius a failed trial is cut
        // to, a retry gives up as a vanishing relative step does. The step's length counts as
        // well as the radius: where the model promises less than the singular test's
        // tolerance, each retry first probes a step of reasonable length, which sets the
        // radius back to 1, and the step alone went on shrinking.
        if (S.assess_code == kAssessRetry && std::fmin(p->trust_radius, S.step_norm) < kRadiusSmallest)
            return give_up_from_trial();
        if (S.assess_code == kAssessRetry && p->max_feasible_step <= kCutByRatioTest && p->iter_since_restart > 0) {
            have_hessian = 0;
            return Next::Start;
        }
        switch (S.restore_action) {
        case 1:
            nlp_copy(p->x, p->x0, n);
            break;
        case 2:
            nlp_copy(b2, d, n);
            break;
        case 3:
            nlp_copy(d, b2, n);
            nlp_to_reduced(p, d, b0);
            nlp_point_along(p, p->x0, 1.0, d, p->x);
            S.rel_step = nlp_relative_step(p);
            p->step = S.rel_step;
            break;
        default:
            break;
        }
        switch (S.assess_code) {
        case kAssessRetry:
            p->trust_radius = S.radius_factor * S.step_norm;
            return Next::Step;
        case kAssessReasonableStep:
            p->trust_radius = S.singular_radius;
            return Next::Step;
        case kAssessGood:
        case kAssessTake:
            return Next::Accept;
        default:
            S.converged_code = trust_convergence_kind(S.assess_code);
            if (p->f >= p->prev_f) {
                // Reported without a step: the measures and criteria read x0's gradient.
                nlp_copy(p->gradient, p->step_vec, n);
                return Next::Report;
            }
            return Next::Accept;
        }
    }

    Next accept() {
        const int k = nlp_reduced_dim(p);
        if (S.assess_code == kAssessGood) {
            nlp_copy(p->work, b0, k);
            nlp_chol_multiply(p, kNlpFactorLlt, k, p->hessian, p->work);
            nlp_from_reduced(p, p->work, b2);
        }
        p->ws_changes = 0;
        if (nlp_constrained(p) && nlp_check_feasibility(p, 0, 0, p->tol_exp) != 0) {
            if (nlp_find_feasible_start(p, -1) < 0) return fail(kNlpTermNoProgress);
            if (p->iter_since_restart > 0) return Next::Start;
            return fail(kNlpTermNoDecrease);
        }
        if (p->func_calls != S.best_calls && !nlp_call(p, p->objective_fn, kNlpEvalValue)) return trial_failed();
        p->iter_since_restart += 1;
        p->iteration += 1.0;
        if (nlp_dbldog_step_eval(&S) != 0) return fail(kNlpTermFinalDerivs);
        return Next::Report;
    }

    // The hook after a step (or after a convergence code without decrease), then the
    // update of the factor and the scaling.
    Next report() {
        result = p->iteration_hook(p, kNlpEventIteration);
        if (result == kNlpTermRestart) return Next::Start;
        if (result != 0) return Next::Done;
        if (S.converged_code != 0) {
            result = p->iteration_hook(p, kNlpTermNoDecrease);
            if (result == kNlpTermRestart) return Next::Start;
            if (result != 0) return Next::Done;
        }
        const int k = nlp_reduced_dim(p);
        if (nlp_constrained(p)) {
            for (int i = 0; i < n; ++i) {
                b0[i] = p->x[i] - p->x0[i];
                p->work[i] = p->gradient[i] - p->step_vec[i];
            }
            nlp_to_reduced(p, b0, p->x0);
            nlp_to_reduced(p, p->work, p->step_vec);
        } else {
            for (int i = 0; i < n; ++i) {
                p->x0[i] = p->x[i] - p->x0[i];
                p->step_vec[i] = p->gradient[i] - p->step_vec[i];
            }
        }
        if (S.assess_code == kAssessGood) {
            nlp_to_reduced(p, b2, p->work);
            for (int i = 0; i < k; ++i) p->work[i] = (p->work[i] - p->step_vec[i]) / p->hescal_d[i];
            if (num_norm2(k, 1, p->work) <= 0.5 * S.scaled_gnorm) S.radius_factor = S.increase_factor;
            if (nlp_safe_dot(n, p->gradient, d) < 0.75 * S.step_slope) S.radius_factor = S.increase_factor;
        }
        p->iter_flag = 0;
        if (p->ws_changes == 0) {
            if (diagonal_start && p->iteration == 1.0) diagonal_from_hessian(k);
            if (p->update == 2) scale_to_step_curvature(k);
            int r = nlp_qn_update_call(p, 3, 0, p->x0, p->step_vec, p->hessian, b1, b0, b4);
            if (r < 0) return Next::Start;
            if (r > 0) p->iter_flag = 1;
        }
        for (int i = 0; i < k; ++i) {
            const double t = std::fmax(std::sqrt(std::fabs(p->hessian[num_packed_index(i, i)])), kScaleFloor);
            double &di = p->hescal_d[i];
            if (p->hescal == 0) di = 1.0;
            else if (p->iter_since_restart == 0 || p->iter_since_restart == p->restart || p->ws_changes != 0) di = t;
            else if (p->hescal == 1) di = std::fmax(di, t);
            else if (p->hescal == 2) di = std::fmax(0.6 * di, t);
            else if (p->hescal == 3) di = t;
        }
        p->ridge = 0.0;
        if (p->iter_since_restart > p->restart) {
            p->instep = 1.0;
            return Next::Start;
        }
        return Next::Iteration;
    }

    // The initial diagonal has one value for every parameter, from the size of the gradient
    // and capped at 100. Parameters whose sizes lie orders apart (variances of 1e-8 beside
    // fixed effects of 1e-3, in small units) have curvatures that lie farther apart still,
    // all of them far above that value. Where the first step finds a curvature more than
    // 1e12 times the diagonal's, the updates learn the directions one step at a time while
    // the trust radius holds every step to the model's far too flat scale, and the run
    // creeps to its limits (a 3x3 G from 0 in units 1e-4: 200 iterations, 0.016 short in
    // -2 log likelihood). There the diagonal is taken from the Hessian's own diagonal at
    // the new point: the size of each parameter's curvature, whatever its sign (near a
    // singular G a variance's may be negative and still gives its scale), the one value
    // where it is 0. The step that found the misfit then updates it, and the next radius
    // is a start's, not one held to the old diagonal's scale. A smaller misfit is left to
    // the updates: one-way fits whose first steps found 1e9 to 1e11 reach their optima
    // along the updates' path, and the Hessian's diagonal only moved where they end. Only
    // the call's first update is so treated: a restart after giving up rebuilds the one
    // value, as before (a 3x3 G from s2e at 100 times its optimum, rebuilt from the
    // Hessian at each restart, stalled 1,400 short in -2 log likelihood).
    void diagonal_from_hessian(int k) {
        if (k < 1) return;
        nlp_copy(b1, p->x0, k);
        nlp_chol_multiply_upper(p, kNlpFactorLlt, k, p->hessian, b1);
        const double beta = nlp_safe_dot(k, b1, b1), rho = nlp_safe_dot(k, p->x0, p->step_vec);
        if (!(beta > 0.0 && rho > kDiagonalUnderstated * beta)) return;
        // The one value the factor was built from (its square on the diagonal).
        const double v = p->hessian[0] * p->hessian[0];
        // The point's value, gradient and evaluation state stay as they are: only the
        // diagonal is wanted.
        const double f = p->f, failed = p->eval_failed;
        const int what = p->eval_what;
        nlp_copy(b4, p->gradient, n);
        const bool ok = nlp_call(p, p->hessian_fn, kNlpEvalHessian);
        p->f = f;
        p->eval_failed = failed;
        p->eval_what = what;
        nlp_copy(p->gradient, b4, n);
        for (int i = 0; i < k; ++i) {
            double h = v;
            if (ok) {
                const int j = p->has_bounds ? p->free_index[i] : i;
                const double a = std::fabs(p->hess_storage == kNlpHessDiagonal ? p->hessian[j]
                                                                               : p->hessian[num_packed_index(j, j)]);
                if (a > 0.0 && a < kNumBig) h = a;
            }
            p->work[i] = h;
        }
        // The Hessian at the new point stands for the path only where it explains the
        // curvature the step itself found: after a long first step across curvatures that
        // change by orders (variances from far starts) it may lie orders below it, and a
        // diagonal from it sends the steps where the likelihood is far from quadratic.
        bool adopt = ok;
        if (adopt) {
            double sds = 0.0;
            for (int i = 0; i < k; ++i) sds += p->work[i] * p->x0[i] * p->x0[i];
            adopt = sds >= kDiagonalAgrees * rho && sds * kDiagonalAgrees <= rho;
        }
        // The call wrote its Hessian over the factor: rebuilt, from the one value where the
        // Hessian's diagonal is not taken.
        std::memset(p->hessian, 0, sizeof(double) * static_cast<size_t>(p->packed_len));
        for (int i = 0; i < k; ++i) p->hessian[num_packed_index(i, i)] = std::sqrt(adopt ? p->work[i] : v);
        radius_anew = adopt;
    }

    // The DFP update adds (1 + s'Bs/s'y) yy'/s'y: where the model overstates the curvature
    // along the step, B grows steeper still, and without a line search to lengthen the
    // step nothing takes that back. The steps then shrink with the model's Newton step
    // and the relative criteria are met short of a stationary point, or the run goes on
    // to its limits. The factor is first brought to the curvature the step found, as a
    // line search's step length scales it; a model that understates it is left to the
    // update.
    void scale_to_step_curvature(int k) {
        nlp_copy(b1, p->x0, k);
        nlp_chol_multiply_upper(p, kNlpFactorLlt, k, p->hessian, b1);
        const double beta = nlp_safe_dot(k, b1, b1), rho = nlp_safe_dot(k, p->x0, p->step_vec);
        if (!(rho > 0.0 && rho < beta)) return;
        const double c = std::fmax(std::sqrt(rho / beta), kCurvatureScaleFloor);
        for (long i = 0; i < num_packed_index(k, 0); ++i) p->hessian[i] *= c;
    }
};

}  // namespace

int nlp_dbldog(NlpProblem *p) {
    VT_ASSERT(p->packed_len == num_packed_index(p->n, 0));
    VT_ASSERT(p->hescal_d != nullptr && p->update_fn != nullptr);
    // Only a Hessian given as the start matrix is read in its storage form.
    if (p->inhess_flag != 0 && nlp_refuse_sparse_hessian(p, "DBLDOG")) return kNlpTermNotAvailable;
    Dbldog run(p);
    return run.run();
}
