// The assessment of a double-dogleg trial point: actual against predicted reduction,
// the factor of the next radius, a longer step or the best trial of the iteration taken
// back, and the technique's own convergence tests.
#include <cmath>

#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kTrivialShare = 1e-4;
constexpr double kSmallShare = 0.1;
constexpr double kReferenceCap = 1000.0;   // above it the mean |f| may be the reference
constexpr double kSlopeGood = -0.75;
constexpr double kSlopeExtrapolate = -0.875;
constexpr double kRadiusGrow = 4.0;

void save_best(DoglegState *S, double f, double pred, int calls) {
    S->best_f = f;
    // Action 1 means the current trial lost to the stored one; changing it to 2 would make the
    // caller overwrite the stored step with the losing one.
    if (S->restore_action != 1) S->restore_action = 2;
    S->best_norm = S->step_norm;
    S->best_calls = calls;
    S->best_pred = pred;
    S->best_slope = S->step_slope;
}

}  // namespace

// Judges the trial from p->f, p->prev_f and the predicted reduction in p->dir_measure; the
// incoming assess_code tells what kind of trial it was. The caller acts on the new code and on
// restore_action: 1 puts x0 back into x, 2 stores the step d, 3 brings the stored step back.
void nlp_dbldog_assess(DoglegState *S) {
    NlpProblem *p = S->problem;
    S->rel_step = nlp_relative_step(p);
    p->step = S->rel_step;
    S->restore_action = 0;
    const double f0 = p->prev_f;
    double rfac = 1.0;
    int calls = p->func_calls;
    bool evaluated = true;
    const bool full_newton = p->lambda == 0.0;

    // The probe at the singular radius was not evaluated; only its predicted reduction counts, for
    // the singular test. The values set aside at the request then come back.
    if (S->assess_code == kAssessReasonableStep) {
        S->newton_reduction = p->dir_measure;
        S->step_slope = S->best_slope;
        S->assess_code = S->saved_code;
        S->step_norm = std::fabs(S->best_norm);
        p->dir_measure = S->best_pred;
        S->restore_action = 3;
        if (S->newton_reduction <= S->relfun_tol * std::fabs(f0)) S->assess_code = kAssessSingular;
        return;
    }
    // The caller sets this code when an iteration begins, so it marks the first trial.
    if (S->assess_code == kAssessTake) {
        S->radius_changes = 0;
        S->best_f = f0;
    } else if (S->assess_code == kAssessRetry && !(p->f < S->best_f) && S->best_f < f0) {
        S->restore_action = 1;
        p->f = S->best_f;
        p->dir_measure = S->best_pred;
        S->step_slope = S->best_slope;
        // Keeps the next radius relative to the step that failed: with a stored length of 1 and a
        // failed one of 0.5, the factor becomes 0.5 * 0.5 and the radius 0.25.
        rfac = S->step_norm / S->best_norm;
        S->step_norm = S->best_norm;
        calls = S->best_calls;
        evaluated = false;
    }

    double f = p->f;
    const double pred = p->dir_measure;
    const double fdif = f0 - f;
    p->f_decrease = fdif;
    double r = pred;
    const double mean = std::fmin(pred, 0.5 * (std::fabs(f0) + std::fabs(f)));
    if (mean > kReferenceCap) r = mean;
    const double slope = S->step_slope;
    bool radius_from_decrease = false;
    if (fdif <= kTrivialShare * r && S->radius_changes <= 0) {
        if (f > f0) {
            S->best_f = f;
            f = f0;
            p->f = f0;
            S->restore_action = 1;
        } else {
            S->best_calls = calls;
        }
        S->assess_code = kAssessRetry;
        // Negative counts are cuts of the radius within the iteration, positive ones extensions.
        S->radius_changes -= 1;
        radius_from_decrease = true;
    } else if (fdif <= kSmallShare * r) {
        S->assess_code = kAssessTake;
        S->best_norm = S->step_norm;
        S->best_calls = calls;
        rfac = 1.0;
        radius_from_decrease = true;
    } else {
        rfac = 1.0;
        if (fdif < kSlopeGood * slope || S->radius_changes < 0 || S->restore_action == 1) {
            S->assess_code = kAssessGood;
            S->radius_factor = 1.0;
            S->best_norm = S->step_norm;
            S->best_calls = calls;
            S->saved_code = kAssessGood;
        } else {
            // With slope -1 and a decrease of 0.8 the interpolated factor is 0.5 / 0.2 = 2.5; at
            // 0.875 it reaches 4, where the constant takes over.
            S->radius_factor = fdif < kSlopeExtrapolate * slope
                                   ? std::fmax(S->increase_factor, 0.5 * slope / (slope + fdif))
                                   : kRadiusGrow;
            S->assess_code = kAssessTake;
            if (full_newton || (S->newton_norm >= 0.0 && S->newton_norm < 2.0 * S->step_norm) ||
                S->newton_reduction < 1.2 * fdif) {
                S->best_norm = S->step_norm;
                S->best_calls = calls;
                S->saved_code = kAssessTake;
            } else {
                S->assess_code = kAssessRetry;
                S->radius_changes += 1;
                save_best(S, f, pred, calls);
                S->saved_code = kAssessRetry;
            }
        }
    }
    if (radius_from_decrease) {
        const double e = slope + fdif;
        // After an increase in f, the minimizer of the parabola through both values and the slope:
        // slope -1 and fdif -1 give 0.25, and the floor is 0.1. Otherwise the radius is halved.
        S->radius_factor = e < slope ? rfac * std::fmax(0.1, 0.5 * slope / e) : 0.5 * rfac;
        if (f < f0) save_best(S, f, pred, calls);
        S->saved_code = S->assess_code;
    }
    // The stored trial still beats the iteration's start, so go back to it rather than to x0.
    if (S->restore_action == 1 && S->best_f < f0) S->restore_action = 3;

    // Convergence tests, skipped when the model underestimated the decrease by half.
    if (0.5 * fdif > pred) return;
    const double s_tol = S->singular_tol * std::fabs(f0), r_tol = S->relfun_tol * std::fabs(f0);
    if (S->step_norm > S->singular_radius && pred <= s_tol) S->assess_code = kAssessSingular;
    int i = 0;
    if ((S->newton_reduction > 0.0 && S->newton_reduction <= r_tol) || (S->newton_reduction == 0.0 && pred == 0.0))
        i = kAssessReductionTest;
    // After a trial is taken back, rel_step still belongs to the rejected point and must not
    // count.
    if (full_newton && S->rel_step <= S->xconv_tol && evaluated) i += kAssessStepTest;
    if (i > 0) S->assess_code = kAssessConvergenceBase + i;
    if (S->assess_code > kAssessLastTrial) return;

    bool request;
    if (S->step_norm > S->singular_radius) {
        const double t = S->singular_radius / S->step_norm;
        // Under a quadratic model, a fraction t of a Newton step yields t(2 - t) of its reduction:
        // 0.4375 for t = 0.25.
        request = 0.5 * S->step_norm > S->singular_radius && t * (2.0 - t) * pred <= s_tol;
    } else {
        request = pred < s_tol && (S->newton_norm <= 0.0 || 0.5 * S->newton_norm > S->singular_radius);
    }
    if (request) {
        S->best_slope = S->step_slope;
        S->best_norm = S->step_norm;
        S->best_pred = pred;
        // With action 3 the stored step is already the one to keep, and saving d would overwrite
        // it.
        S->restore_action = S->restore_action == 3 ? 0 : 2;
        S->assess_code = kAssessReasonableStep;
    }
}
