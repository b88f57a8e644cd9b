// The assessment of a trust-region trial point: actual against predicted reduction,
// the factor of the next radius, whether to try again with another radius or take back
// the best trial of the iteration, and the technique's own convergence tests.
#include <cmath>

#include "nlp/techniques/techniques_internal.h"
#include "numeric/numeric.h"

namespace {

constexpr double kTrivialShare = 1e-4;   // a decrease below this share of the prediction
constexpr double kSmallShare = 0.1;      // much less than predicted
constexpr double kSlopeGood = -0.75;     // decrease beyond 3/4 of the slope: radius kept
// At 7/8 of the slope the quotient 0.5 * slope / (slope + fdif) has just reached kRadiusGrow:
// slope -1 and fdif 0.875 give 0.5 / 0.125 = 4, so the growth factor does not jump there.
constexpr double kSlopeExtrapolate = -0.875;
constexpr double kRadiusGrow = 4.0;
constexpr double kNewtonLonger = 2.0;
constexpr double kNewtonReduction = 1.2;
constexpr double kRadiusFloorFactor = 0.1;

}  // namespace

// Called once per trial, with the previous verdict in S->code. The branches before the loop turn
// that verdict into a starting state, and the loop then runs to Finish on local copies. These are
// written back at the end, so f, pred, slope and len may come back as those of an earlier, better
// trial. The radius tests rely on slope being negative.
void nlp_trureg_assess(TruregState *S) {
    NlpProblem *p = S->problem;
    double f = p->f;
    const double f0 = p->prev_f;
    double pred = p->dir_measure, len = S->step_length, slope = S->step_slope;
    const double dst0 = S->newton_length, lam = p->lambda;
    double nred = S->newton_reduction;
    double fdif = f0 - f, r1 = 1.0;
    bool good = true;
    int calls = p->func_calls, rest = 0, code = S->code;
    enum class At { Reduction, Best, BackToBest, Decrease, Save, Tail, Finish } at = At::Finish;

    if (code == kAssessGood || code == kAssessTake) {
        S->best_f = f0;
        // The first trial of the iteration could not be evaluated. The negative stage remembers
        // this, and saved_code keeps the entry verdict so that the next successful evaluation is
        // still judged as a first trial.
        if (p->eval_failed != 0.0) {
            S->saved_code = code;
            S->stage = -1;
            S->radius_factor = S->decrease_factor;
            S->radius_changes = -1;
            rest = 1;
            code = kAssessRetry;
        } else {
            S->stage = 1;
            S->radius_changes = 0;
            at = At::Reduction;
        }
    } else if (code == kAssessRetry) {
        if (S->stage <= 0) {
            if (p->eval_failed > 0.0) {
                S->radius_changes -= 1;
                S->radius_factor = S->decrease_factor;
                rest = 1;
                code = kAssessRetry;
            } else {
                S->stage = -S->stage;
                // An evaluation has succeeded after failures. If they began with the first trial
                // there is no best trial to compare with, so the state is Reduction; if they began
                // during a retry, saved_code is kAssessRetry and Best compares the two.
                at = (S->saved_code == kAssessGood || S->saved_code == kAssessTake) ? At::Reduction : At::Best;
            }
        } else if (p->eval_failed > 0.0) {
            // The failure came after the radius was enlarged, so an acceptable shorter trial is
            // already on record and is taken back instead of shrinking again.
            if (S->radius_changes > 0) {
                at = At::BackToBest;
            } else {
                S->saved_code = kAssessRetry;
                S->stage = -S->stage;
                S->radius_factor = S->decrease_factor;
                S->radius_changes -= 1;
                rest = 1;
                code = kAssessRetry;
            }
        } else {
            at = At::Best;
        }
    } else if (code == kAssessReasonableStep) {
        nred = -pred;
        slope = S->best_slope;
        len = S->best_length;
        // On this entry dir_measure holds the prediction for the step requested at the end of
        // Tail. The prediction, slope and length saved with that request are put back, so the
        // caller sees the original trial again.
        code = pred <= S->f_conv_tol * std::fabs(f0) ? kAssessSingular : S->saved_code;
        pred = S->best_pred;
        rest = 3;
    } else {
        code = S->saved_code;
        // No new trial to judge: a zero reduction lets Tail run just the convergence tests.
        fdif = 0.0;
        at = At::Tail;
    }

    while (at != At::Finish) {
        switch (at) {
        case At::Best:
            at = f < S->best_f ? At::Reduction : At::BackToBest;
            break;
        case At::BackToBest:
            if (S->best_f < f0) {
                f = S->best_f;
                pred = S->best_pred;
                slope = S->best_slope;
                // Refers the radius factor to the best length instead of the last one. With a last
                // length of 1 and a best length of 2, r1 is 0.5, so a halving becomes 0.25 of the
                // best length, which is half of the last.
                r1 = len / S->best_length;
                len = S->best_length;
                calls = S->best_calls;
                good = false;
                rest = 1;
            }
            at = At::Reduction;
            break;
        case At::Reduction:
            fdif = f0 - f;
            p->f_decrease = fdif;
            // After an enlargement radius_changes is positive and this retry is skipped, so a poor
            // result there cannot start a new round of shrinking.
            if (fdif <= kTrivialShare * pred && S->radius_changes <= 0) {
                if (f >= f0) {
                    rest = 1;
                    // best_f records the failed value, which is not below f0, so BackToBest will
                    // not return to it. fdif was computed before f is reset and still carries the
                    // real increase into Decrease.
                    S->best_f = f;
                    f = f0;
                } else {
                    S->best_calls = calls;
                }
                code = kAssessRetry;
                S->radius_changes -= 1;
                at = At::Decrease;
                break;
            }
            r1 = 1.0;
            if (fdif <= kSmallShare * pred) {
                code = kAssessTake;
                S->best_length = len;
                S->best_calls = calls;
                at = At::Decrease;
            } else if (fdif < kSlopeGood * slope || S->radius_changes < 0 || rest == 1) {
                S->best_length = len;
                S->best_calls = calls;
                S->radius_factor = 1.0;
                code = S->saved_code = kAssessGood;
                at = At::Tail;
            } else {
                // With slope -1 and fdif 0.8 the quotient is 0.5 / 0.2 = 2.5, which is used unless
                // increase_factor is larger.
                S->radius_factor = fdif < kSlopeExtrapolate * slope
                                       ? std::fmax(S->increase_factor, 0.5 * slope / (slope + fdif))
                                       : kRadiusGrow;
                // Another trial with a larger radius is not worth its evaluation when the step is
                // already the full Newton step, or when that step is less than twice as long or
                // promises less than 1.2 times the decrease just obtained. The larger factor is
                // still passed on.
                if (lam == 0.0 || (dst0 >= 0.0 && (dst0 < kNewtonLonger * len || nred < kNewtonReduction * fdif))) {
                    code = S->saved_code = kAssessTake;
                    S->best_length = len;
                    S->best_calls = calls;
                    at = At::Tail;
                } else {
                    S->radius_changes += 1;
                    code = kAssessRetry;
                    at = At::Save;
                }
            }
            break;
        case At::Decrease:
            // The first form applies when f rose. With slope -1 and fdif -1 it gives 0.5 / 2 =
            // 0.25, and a rise of 9 gives 0.05, which the floor lifts to 0.1.
            S->radius_factor = slope + fdif < slope ? r1 * std::fmax(kRadiusFloorFactor, 0.5 * slope / (slope + fdif))
                                                    : 0.5 * r1;
            if (f < f0) {
                at = At::Save;
            } else {
                S->saved_code = code;
                at = At::Tail;
            }
            break;
        case At::Save:
            S->best_f = f;
            if (rest != 1) rest = 2;
            S->best_length = len;
            S->best_calls = calls;
            S->best_pred = pred;
            S->best_slope = slope;
            S->saved_code = code;
            at = At::Tail;
            break;
        case At::Tail: {
            at = At::Finish;
            if (fdif >= p->step_warn) {
                code = kAssessTake;
                rest = 0;
                break;
            }
            // The trial is given up although an earlier one improved on f0, so 3 asks for that one
            // instead of the start.
            if (rest == 1 && S->best_f < f0) rest = 3;
            // An actual decrease above twice the prediction shows that the model is poor here, so
            // tests built on the prediction would mean little.
            if (0.5 * fdif > pred) break;
            const double emaxs = S->singular_tol * std::fabs(f0), emax = S->f_conv_tol * std::fabs(f0);
            bool tests = true;
            if (len > S->reasonable_step && pred <= emaxs) {
                code = kAssessSingular;
                if (dst0 < 0.0) break;
            } else if (dst0 < 0.0) {
                // A negative Newton length marks a Hessian that was not positive definite, where a
                // small Newton reduction proves nothing.
                tests = false;
            }
            if (tests) {
                int k = ((nred > 0.0 && nred <= emax) || (nred == 0.0 && pred == 0.0)) ? kAssessReductionTest : 0;
                // good is false after a return to the best trial, because rel_step is not updated
                // here to match it.
                if (lam == 0.0 && S->rel_step <= S->x_conv_tol && good) k += kAssessStepTest;
                if (k > 0) code = kAssessConvergenceBase + k;
            }
            if (code > kAssessLastTrial) break;
            const double rs = S->reasonable_step;
            if (len > rs) {
                if (0.5 * len <= rs) break;
                const double t = rs / len;
                // t * (2 - t) is the share of the predicted decrease left when a Newton step is
                // shortened to t of its length: rs 3 and len 4 give 0.75 * 1.25 = 0.9375.
                if (t * (2.0 - t) * pred > emaxs) break;
            } else {
                if (pred >= emaxs) break;
                if (dst0 > 0.0 && rs >= 0.5 * dst0) break;
            }
            if (nred >= 0.0) {
                // The trial's own values are parked here while the caller computes the requested
                // step, and the kAssessReasonableStep branch brings them back.
                S->best_slope = slope;
                S->best_length = len;
                S->best_pred = pred;
                rest = rest == 3 ? 0 : 2;
                code = kAssessReasonableStep;
            } else if (-nred <= S->f_conv_tol * std::fabs(f0)) {
                code = kAssessSingular;
            }
            break;
        }
        case At::Finish:
            break;
        }
    }
    S->code = code;
    S->restore = rest;
    p->f = f;
    p->dir_measure = pred;
    S->step_slope = slope;
    S->step_length = len;
}
